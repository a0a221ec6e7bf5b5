// processBlock runs against a message thread that is busy with everything a host and
// the editor do: programs, parameter changes, auditions, saving and loading state.
#include "BusyProcessorFixture.h"

#include <atomic>
#include <thread>

using RealtimeTest = BusyProcessorFixture;

TEST_F (RealtimeTest, AudioThreadRunsWhileTheHostAndEditorChangeEverything)
{
    // The flags shared with the audio thread are atomics, so the loop and the final check see that
    // thread's writes.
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
        // The step, the swing and the audited voice change every round, so values keep moving
        // under the audio thread.
        processor->apvts.getParameter (Params::stepId (round % kNumVoices, round % kNumSteps))->setValueNotifyingHost ((float) (round % 2));
        processor->apvts.getParameter ("swing")->setValueNotifyingHost ((float) (round % 10) / 10.0f);
        processor->pendingTrigger[(size_t) (round % kNumVoices)].store (100);
        juce::MemoryBlock saved;
        processor->getStateInformation (saved);
        // One round in three restores the state saved before the loop; the other rounds restore
        // the state just saved.
        processor->setStateInformation (round % 3 == 0 ? state.getData() : saved.getData(), (int) (round % 3 == 0 ? state.getSize() : saved.getSize()));
        (void) processor->meterLevels.output.load (std::memory_order_relaxed);
    }

    // The wait makes sure at least 50 blocks were rendered, even if the message-thread loop
    // finished first.
    while (blocks < 50)
        std::this_thread::yield();
    running = false;
    audio.join();
    EXPECT_TRUE (allFinite);
}
