// The audio thread must not allocate, lock or wait. These tests count heap
// allocations and mutex locks made on the thread that runs processBlock, through
// hooks on operator new and pthread_mutex_lock, and run processBlock against a
// message thread that is busy with everything a host and the editor do.
#include "ProcessorFixture.h"

#include <dlfcn.h>
#include <pthread.h>

#include <atomic>
#include <cstdlib>
#include <new>
#include <thread>

#if ! ZIVO_SANITIZED // the sanitizers hook allocation and locking themselves
namespace
{
thread_local bool watchingThisThread = false;
std::atomic<int> allocationsSeen { 0 };
std::atomic<int> locksSeen { 0 };

// Counts what happens on this thread while it lives.
struct AudioThreadWatch
{
    AudioThreadWatch() { allocationsSeen = 0; locksSeen = 0; watchingThisThread = true; }
    ~AudioThreadWatch() { watchingThisThread = false; }
};
}

void* operator new (std::size_t size)
{
    if (watchingThisThread)
        ++allocationsSeen;
    if (void* memory = std::malloc (size == 0 ? 1 : size))
        return memory;
    throw std::bad_alloc();
}

void* operator new[] (std::size_t size) { return operator new (size); }
void operator delete (void* memory) noexcept { std::free (memory); }
void operator delete[] (void* memory) noexcept { std::free (memory); }
void operator delete (void* memory, std::size_t) noexcept { std::free (memory); }
void operator delete[] (void* memory, std::size_t) noexcept { std::free (memory); }

extern "C" int pthread_mutex_lock (pthread_mutex_t* mutex)
{
    using Lock = int (*) (pthread_mutex_t*);
    static const auto realLock = reinterpret_cast<Lock> (dlsym (RTLD_NEXT, "pthread_mutex_lock"));
    if (watchingThisThread)
        ++locksSeen;
    return realLock (mutex);
}

#endif

namespace
{
class RealtimeTest : public ProcessorFixture
{
protected:
    TestPlayHead head;

    void SetUp() override
    {
        ProcessorFixture::SetUp();
        processor->setPlayHead (&head);
        for (int v = 0; v < kNumVoices; ++v)
            for (int s = 0; s < kNumSteps; s += 1 + v % 3)
                setParameter (Params::stepId (v, s), 1.0f);
    }

    // Everything processBlock can meet in one block: sequencer steps, MIDI of every
    // kind, audition requests, parameter changes and ramps.
    void busyBlock (juce::AudioBuffer<float>& buffer, juce::MidiBuffer& midi, int block)
    {
        head.ppq = block * 0.0625;
        processor->pendingTrigger[(size_t) (block % kNumVoices)].store (100);
        processor->processBlock (buffer, midi);
    }
};
}

#if ! ZIVO_SANITIZED
TEST_F (RealtimeTest, ProcessBlockNeitherAllocatesNorLocks)
{
    juce::AudioBuffer<float> buffer (2, 512);
    juce::MidiBuffer midi;
    for (const int note : { 36, 37, 38, 39, 42, 45, 46, 60 })
        midi.addEvent (juce::MidiMessage::noteOn (1 + note % 16, note, (juce::uint8) 100), note * 5);
    midi.addEvent (juce::MidiMessage::noteOff (1, 36), 300);
    midi.addEvent (juce::MidiMessage::controllerEvent (1, 7, 90), 301);
    const juce::uint8 sysex[] { 0xF0, 0x7E, 0x7F, 0x06, 0x01, 0xF7 };
    midi.addEvent (sysex, (int) sizeof sysex, 302);

    busyBlock (buffer, midi, 0); // warm up outside the watch

    {
        const AudioThreadWatch watch;
        for (int block = 1; block < 64; ++block)
        {
            if (block % 8 == 0)
            {
                // Parameter changes as a host's automation makes them, between blocks.
                processor->apvts.getParameter ("drive")->setValueNotifyingHost ((float) (block % 16) / 16.0f);
                processor->apvts.getParameter ("volume")->setValueNotifyingHost ((float) (block % 24) / 24.0f);
            }
            const int allocationsBefore = allocationsSeen, locksBefore = locksSeen;
            busyBlock (buffer, midi, block);
            EXPECT_EQ (allocationsSeen - allocationsBefore, 0) << "block " << block;
            EXPECT_EQ (locksSeen - locksBefore, 0) << "block " << block;
        }
    }

    // The hooks do see what they should.
    std::mutex mutex;
    mutex.lock();
    mutex.unlock();
    {
        const AudioThreadWatch watch;
        static int* volatile escaped = nullptr;
        escaped = new int (3);
        delete escaped;
        mutex.lock();
        mutex.unlock();
        EXPECT_EQ (allocationsSeen.load(), 1);
        EXPECT_EQ (locksSeen.load(), 1);
    }
}

#endif

TEST_F (RealtimeTest, AudioThreadRunsWhileTheHostAndEditorChangeEverything)
{
    std::atomic<bool> running { true };
    std::atomic<int> blocks { 0 };
    std::atomic<bool> allFinite { true };

    std::thread audio ([&]
    {
        juce::AudioBuffer<float> buffer (2, 256);
        juce::MidiBuffer midi;
        midi.addEvent (juce::MidiMessage::noteOn (1, 42, (juce::uint8) 100), 10);
        while (running)
        {
            processor->processBlock (buffer, midi);
            for (int ch = 0; ch < 2; ++ch)
                if (! std::isfinite (buffer.getMagnitude (ch, 0, 256)))
                    allFinite = false;
            ++blocks;
        }
    });

    juce::MemoryBlock state;
    processor->getStateInformation (state);
    for (int round = 0; round < 200; ++round)
    {
        processor->setCurrentProgram (round % 4);
        processor->apvts.getParameter (Params::stepId (round % kNumVoices, round % kNumSteps))->setValueNotifyingHost ((float) (round % 2));
        processor->apvts.getParameter ("swing")->setValueNotifyingHost ((float) (round % 10) / 10.0f);
        processor->pendingTrigger[(size_t) (round % kNumVoices)].store (100);
        juce::MemoryBlock saved;
        processor->getStateInformation (saved);
        processor->setStateInformation (round % 3 == 0 ? state.getData() : saved.getData(), (int) (round % 3 == 0 ? state.getSize() : saved.getSize()));
        (void) processor->meterLevels.output.load (std::memory_order_relaxed);
    }

    while (blocks < 50)
        std::this_thread::yield();
    running = false;
    audio.join();
    EXPECT_TRUE (allFinite);
}
