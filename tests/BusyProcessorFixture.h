#pragma once

#include "ProcessorFixture.h"

// A processor with a pattern on every voice and a play head, and one block of
// everything processBlock can meet.
class BusyProcessorFixture : public ProcessorFixture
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
