// The audio thread must not allocate, free, lock or wait. This program counts heap
// calls (malloc, calloc, realloc and free, which operator new and delete and JUCE's
// own buffers go through) and mutex locks made on the thread that runs processBlock.
// Its hooks replace the C library's for the whole process, so it is a program of
// its own: no other test runs under them.
#include "BusyProcessorFixture.h"

#include "GuiTestUtilities.h"
#include "plugin/PluginEditor.h"

#ifdef ZIVO_CLAP_BUNDLE
#include "ClapHost.h"
#endif

#include <dlfcn.h>
#include <pthread.h>

#include <atomic>
#include <cstdlib>
#include <limits>
#include <mutex>
#include <thread>

namespace
{
thread_local bool watchingThisThread = false;
std::atomic<int> heapCallsSeen { 0 };
std::atomic<int> locksSeen { 0 };

// Counts what happens on this thread while it lives.
struct AudioThreadWatch
{
    AudioThreadWatch() { heapCallsSeen = 0; locksSeen = 0; watchingThisThread = true; }
    ~AudioThreadWatch() { watchingThisThread = false; }
};

void noteHeapCall() noexcept
{
    if (watchingThisThread)
        ++heapCallsSeen;
}
}

// glibc's own entry points, which its malloc and friends are aliases of.
extern "C" void* __libc_malloc (std::size_t);
extern "C" void* __libc_calloc (std::size_t, std::size_t);
extern "C" void* __libc_realloc (void*, std::size_t);
extern "C" void __libc_free (void*);

extern "C" void* malloc (std::size_t size)
{
    noteHeapCall();
    return __libc_malloc (size);
}

extern "C" void* calloc (std::size_t count, std::size_t size)
{
    noteHeapCall();
    return __libc_calloc (count, size);
}

extern "C" void* realloc (void* memory, std::size_t size)
{
    noteHeapCall();
    return __libc_realloc (memory, size);
}

extern "C" void free (void* memory)
{
    if (memory != nullptr)
        noteHeapCall();
    __libc_free (memory);
}

extern "C" int pthread_mutex_lock (pthread_mutex_t* mutex)
{
    using Lock = int (*) (pthread_mutex_t*);
    static const auto realLock = reinterpret_cast<Lock> (dlsym (RTLD_NEXT, "pthread_mutex_lock"));
    if (watchingThisThread)
        ++locksSeen;
    return realLock (mutex);
}

namespace
{
using AudioThreadTest = BusyProcessorFixture;

// Calls through a pointer the compiler cannot see through, so that a matched
// allocation and release is not optimised away.
void* (*volatile callMalloc) (std::size_t) = std::malloc;
void* (*volatile callCalloc) (std::size_t, std::size_t) = std::calloc;
void* (*volatile callRealloc) (void*, std::size_t) = std::realloc;
void (*volatile callFree) (void*) = std::free;
}

TEST_F (AudioThreadTest, ProcessBlockNeitherAllocatesNorLocks)
{
    juce::MidiBuffer midi;
    for (const int note : { 36, 37, 38, 39, 42, 45, 46, 60 })
        midi.addEvent (juce::MidiMessage::noteOn (1 + note % 16, note, (juce::uint8) 100), note * 5);
    midi.addEvent (juce::MidiMessage::noteOff (1, 36), 300);
    midi.addEvent (juce::MidiMessage::controllerEvent (1, 7, 90), 301);
    const juce::uint8 sysex[] { 0xF0, 0x7E, 0x7F, 0x06, 0x01, 0xF7 };
    midi.addEvent (sysex, (int) sizeof sysex, 302);

    // The main output alone, then with every voice output switched on.
    for (const bool voiceOutputs : { false, true })
    {
        SCOPED_TRACE (voiceOutputs ? "every output" : "main output");
        if (voiceOutputs)
        {
            processor = std::make_unique<ZivoProcessor> (ZivoProcessor::OutputBuses::mainAndVoices);
            ASSERT_TRUE (processor->enableAllBuses());
            SetUp();
            ASSERT_EQ (processor->getTotalNumOutputChannels(), 2 + 2 * kNumVoices);
        }
        juce::AudioBuffer<float> buffer (processor->getTotalNumOutputChannels(), 512);
        busyBlock (buffer, midi, 0); // warm up outside the watch

        const AudioThreadWatch watch;
        for (int block = 1; block < 64; ++block)
        {
            if (block % 8 == 0)
            {
                // Parameter changes as a host's automation makes them, between blocks,
                // a value that is not a number among them.
                processor->apvts.getParameter ("drive")->setValueNotifyingHost ((float) (block % 16) / 16.0f);
                processor->apvts.getParameter ("volume")->setValueNotifyingHost ((float) (block % 24) / 24.0f);
                processor->apvts.getParameter ("swing")->setValueNotifyingHost (std::numeric_limits<float>::quiet_NaN());
            }
            const int heapCallsBefore = heapCallsSeen, locksBefore = locksSeen;
            busyBlock (buffer, midi, block);
            EXPECT_EQ (heapCallsSeen - heapCallsBefore, 0) << "block " << block;
            EXPECT_EQ (locksSeen - locksBefore, 0) << "block " << block;
        }
    }

    // The hooks do see what they should: one of each heap call, and a lock.
    std::mutex mutex;
    mutex.lock();
    mutex.unlock();
    {
        const AudioThreadWatch watch;
        void* memory = callMalloc (16);
        memory = callRealloc (memory, 4096);
        callFree (memory);
        callFree (callCalloc (4, 4));
        static int* volatile escaped = nullptr;
        escaped = new int (3);
        delete escaped;
        mutex.lock();
        mutex.unlock();
        EXPECT_EQ (heapCallsSeen.load(), 7);
        EXPECT_EQ (locksSeen.load(), 1);
    }
}

TEST_F (AudioThreadTest, TheFirstBlocksAfterARestoreNeitherAllocateNorLock)
{
    // A host that chooses the project's program and then restores the project's
    // state (Ardour does, from a thread of its own): the restored values are reported
    // to the host again, never from the audio thread. With and without the editor open.
    juce::MemoryBlock state;
    setParameter ("kick_tune", 0.8f);
    processor->getStateInformation (state);

    juce::AudioBuffer<float> buffer (2, 512);
    juce::MidiBuffer midi;
    for (const bool editorOpen : { false, true })
    {
        SCOPED_TRACE (editorOpen ? "editor open" : "no editor");
        std::unique_ptr<juce::AudioProcessorEditor> editor (editorOpen ? processor->createEditor() : nullptr);
        busyBlock (buffer, midi, 0);

        std::thread hostThread ([&] { processor->setCurrentProgram (2); processor->setStateInformation (state.getData(), (int) state.getSize()); });
        hostThread.join();

        for (int block = 1; block < 4; ++block)
        {
            {
                const AudioThreadWatch watch;
                busyBlock (buffer, midi, block);
            }
            EXPECT_EQ (heapCallsSeen.load(), 0) << "block " << block;
            EXPECT_EQ (locksSeen.load(), 0) << "block " << block;
            // The message thread reports the restored values between blocks.
            for (int i = 0; i < 4; ++i)
            {
                juce::Thread::sleep (10);
                dispatchPendingMessages();
            }
        }
        EXPECT_NEAR (parameterValue ("kick_tune"), 0.8f, 1e-6f);
    }
}

TEST_F (AudioThreadTest, AProgramChosenOffTheMessageThreadIsHeardAndSavedFromTheNextBlock)
{
    // A kick at the block's first sample through a processor whose program "Deep Sub"
    // (kick tune 0.1, decay 0.95) was chosen on the message thread: the reference.
    juce::MidiBuffer kick;
    kick.addEvent (juce::MidiMessage::noteOn (10, 36, (juce::uint8) 100), 0);
    const auto playKick = [&kick] (ZivoProcessor& p)
    {
        juce::AudioBuffer<float> buffer (2, 2048);
        buffer.clear();
        juce::MidiBuffer midi (kick);
        p.processBlock (buffer, midi);
        return buffer;
    };
    ZivoProcessor reference;
    reference.prepareToPlay (kSampleRate, 2048);
    reference.setCurrentProgram (2);
    const auto expected = playKick (reference);

    // A host's worker thread and its audio thread (automation) choose it while the
    // message thread is busy elsewhere: nothing is dispatched before the block and the
    // save.
    for (const bool onTheAudioThread : { false, true })
    {
        SCOPED_TRACE (onTheAudioThread ? "chosen on the audio thread" : "chosen on a worker thread");
        ZivoProcessor chosen;
        chosen.prepareToPlay (kSampleRate, 2048);
        juce::AudioBuffer<float> played;
        std::thread host ([&]
        {
            const AudioThreadWatch watch;
            chosen.setCurrentProgram (2);
            if (onTheAudioThread)
            {
                EXPECT_EQ (heapCallsSeen.load(), 0);
                EXPECT_EQ (locksSeen.load(), 0);
            }
            played = playKick (chosen);
        });
        host.join();

        EXPECT_EQ (chosen.getCurrentProgram(), 2);
        for (int i = 0; i < expected.getNumSamples(); ++i)
            ASSERT_EQ (played.getSample (0, i), expected.getSample (0, i)) << "sample " << i;

        juce::MemoryBlock saved;
        chosen.getStateInformation (saved);
        ZivoProcessor reopened;
        reopened.setStateInformation (saved.getData(), (int) saved.getSize());
        for (const auto* id : { "kick_tune", "kick_decay", "drive" })
            EXPECT_EQ (reopened.apvts.getRawParameterValue (id)->load(), reference.apvts.getRawParameterValue (id)->load()) << id;
        EXPECT_EQ (reopened.getCurrentProgram(), 2);
    }
}

TEST_F (AudioThreadTest, AutomationOnTheAudioThreadCostsNothingMoreWithTheWindowOpen)
{
    // A VST 3 host's automation reaches the parameters on the audio thread (JUCE's
    // wrapper sets them there, telling every listener). The parameters themselves take
    // their listener locks whether a window is open or not; an open window must add
    // nothing: no lock, no allocation, no message posted from the audio thread.
    auto* tune = processor->apvts.getParameter ("kick_tune");
    const auto automateOnAnAudioThread = [&]
    {
        int heapCalls = 0, locks = 0;
        std::thread audioThread ([&]
        {
            const AudioThreadWatch watch;
            for (int change = 0; change < 32; ++change)
                tune->setValueNotifyingHost ((float) (change % 8) / 8.0f + 0.05f);
            heapCalls = heapCallsSeen;
            locks = locksSeen;
        });
        audioThread.join();
        return std::pair { heapCalls, locks };
    };

    const auto closed = automateOnAnAudioThread();
    std::unique_ptr<ZivoEditor> editor (dynamic_cast<ZivoEditor*> (processor->createEditor()));
    ASSERT_NE (editor, nullptr);
    dispatchPendingMessages();
    const auto open = automateOnAnAudioThread();
    EXPECT_EQ (open.first, 0);
    EXPECT_EQ (open.first, closed.first);
    EXPECT_EQ (open.second, closed.second);

    // The window still shows the automated value, from the message thread.
    const auto& knob = editor->getRow (Drum::kick).tune->getSlider();
    for (int wait = 0; wait < 50 && ! juce::approximatelyEqual (knob.getValue(), 0.925); ++wait)
    {
        juce::Thread::sleep (10);
        dispatchPendingMessages();
    }
    EXPECT_NEAR (knob.getValue(), 0.925, 1e-6);
}

#ifdef ZIVO_CLAP_BUNDLE
// The CLAP plug-ins' process, loaded as a host loads them, on a thread of the host's
// own: notes in both dialects, parameter changes inside blocks (a value that is not a
// number and one out of range among them), the transport told at the block's start
// and jumping inside it.
TEST (ClapAudioThread, ProcessNeitherAllocatesNorLocks)
{
    for (const char* path : { ZIVO_CLAP_BUNDLE, ZIVO_MULTI_CLAP_BUNDLE })
    {
        SCOPED_TRACE (path);
        clap_test::Bundle bundle (path);
        clap_test::Host host (bundle);
        ASSERT_NE (host.plugin, nullptr);
        ASSERT_TRUE (host.activate (48000.0, 512));
        const auto* params = host.extension<clap_plugin_params_t> (CLAP_EXT_PARAMS);
        const auto idOf = [&] (std::uint32_t index)
        {
            clap_param_info_t info {};
            params->get_info (host.plugin, index, &info);
            return info.id;
        };

        constexpr int kBlocks = 64;
        std::vector<clap_test::EventList> events (kBlocks);
        std::vector<clap_event_transport_t> transports;
        for (int block = 0; block < kBlocks; ++block)
        {
            const double ppq = block * 512 / 48000.0 * 2.0;
            transports.push_back (clap_test::transport (0, ppq, 120.0, block * 512, 48000.0));
            auto& list = events[(size_t) block];
            list.add (clap_test::paramValue (0, idOf (21 + block % 16), 1.0));
            list.add (clap_test::noteOn (10, 36 + block % 11, 0.8));
            list.add (clap_test::midiNoteOn (100, 38, 100));
            list.add (clap_test::paramValue (128, idOf (135), (block % 16) / 16.0));
            list.add (clap_test::paramValue (200, idOf (136), block % 2 == 0 ? std::numeric_limits<double>::quiet_NaN() : 1e9));
            list.add (clap_test::transport (300, 3.5, 133.0, block * 512 + 300, 48000.0));
            list.add (clap_test::noteOn (400, 42, 1.0));
            list.add (clap_test::paramValue (511, idOf (1), 0.3));
        }
        std::vector<clap_test::Host::Block> blocks;
        for (int block = 0; block < kBlocks; ++block)
            blocks.push_back (host.prepare (512, events[(size_t) block], &transports[(size_t) block]));
        host.plugin->process (host.plugin, &blocks[0].process); // warm up outside the watch

        std::vector<std::pair<int, int>> seen (kBlocks);
        std::thread audioThread ([&]
        {
            const AudioThreadWatch watch;
            for (int block = 1; block < kBlocks; ++block)
            {
                const int heapCallsBefore = heapCallsSeen, locksBefore = locksSeen;
                host.plugin->process (host.plugin, &blocks[(size_t) block].process);
                seen[(size_t) block] = { heapCallsSeen - heapCallsBefore, locksSeen - locksBefore };
            }
        });
        audioThread.join();
        for (int block = 1; block < kBlocks; ++block)
        {
            EXPECT_EQ (seen[(size_t) block].first, 0) << "heap calls, block " << block;
            EXPECT_EQ (seen[(size_t) block].second, 0) << "locks, block " << block;
        }
        float loudest = 0.0f;
        for (const auto& block : blocks)
            for (const auto& channel : block.channels)
                for (const float sample : channel)
                    loudest = std::max (loudest, std::abs (sample));
        EXPECT_GT (loudest, 0.1f) << "the blocks must sound";
    }
}
#endif
