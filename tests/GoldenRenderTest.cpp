// Guards the sound itself: a fixed performance (sequencer, MIDI, audition, tune and
// decay sweeps, drive and volume ramps, two block sizes) must render to exactly the
// same samples as it always has. Speed work must never change a sample.
#include "ProcessorFixture.h"

namespace
{
// FNV-1a over the bit patterns of every sample, channel by channel.
struct SampleHash
{
    // The hash starts from this fixed value, so a run with no blocks still returns the same known
    // number.
    std::uint64_t value = 1469598103934665603ull;

    // Channel 0's whole block is hashed before channel 1's, with each sample's four bytes fed
    // least significant first; any changed bit, even 0.0 against -0.0, changes the result.
    void add (const juce::AudioBuffer<float>& buffer)
    {
        for (int ch = 0; ch < buffer.getNumChannels(); ++ch)
            for (int i = 0; i < buffer.getNumSamples(); ++i)
            {
                std::uint32_t bits;
                const float sample = buffer.getSample (ch, i);
                // The float's bits are copied out with memcpy rather than read through a cast
                // pointer, which keeps the read well defined.
                std::memcpy (&bits, &sample, sizeof bits);
                for (int b = 0; b < 4; ++b)
                {
                    value ^= (bits >> (8 * b)) & 0xFFu;
                    value *= 1099511628211ull;
                }
            }
    }
};

std::uint64_t renderPerformance (int blockSize, double sampleRate)
{
    ZivoProcessor processor;
    TestPlayHead head;
    processor.setPlayHead (&head);
    processor.prepareToPlay (sampleRate, blockSize);

    const auto set = [&] (const juce::String& id, float value) { Params::setValueNotifyingHost (processor.apvts, id, value); };
    // One 16-character pattern per voice, 'x' marking a step that is on; the loops read
    // patterns[v][s], so kNumVoices must not exceed 7 and kNumSteps must not exceed 16.
    const char* patterns[] { "x.....x...x.....", "....x.......x...", "............x..x", "x.x.x.x.x.x.x...",
                             "..............x.", ".......x.....x..", "...x......x....." };
    for (int v = 0; v < kNumVoices; ++v)
        for (int s = 0; s < kNumSteps; ++s)
            set (Params::stepId (v, s), patterns[v][s] == 'x' ? 1.0f : 0.0f);
    set ("swing", 0.3f);

    SampleHash hash;
    juce::AudioBuffer<float> buffer (2, blockSize);
    // Six seconds, truncated to whole blocks: 44100 × 6 / 64 gives 4134 blocks, and 48000 × 6 /
    // 1000 gives 288.
    const int numBlocks = (int) (sampleRate * 6.0) / blockSize;
    for (int block = 0; block < numBlocks; ++block)
    {
        // t ramps from 0 up to just below 1 over the performance.
        const float t = (float) block / (float) numBlocks;
        set ("kick_tune", t);
        set ("snare_decay", 1.0f - t);
        set ("chat_tune", t * 0.7f);
        set ("ohat_decay", t);
        if (block % 50 == 0)
            set ("drive", block % 100 == 0 ? 0.9f : 0.05f);
        if (block % 70 == 0)
            set ("volume", block % 140 == 0 ? 4.0f : -20.0f);
        if (block % 33 == 0)
            processor.pendingTrigger[(size_t) (block % kNumVoices)].store (100);

        juce::MidiBuffer midi;
        if (block % 17 == 0)
        {
            midi.addEvent (juce::MidiMessage::noteOn (1, 45, (juce::uint8) 90), blockSize / 3);
            midi.addEvent (juce::MidiMessage::noteOn (1, 39, (juce::uint8) 127), blockSize / 2);
        }

        // Two beats per second at 120 BPM; for example, block 100 at 64 samples and 44100 Hz sits
        // at 6400 / 44100 × 2 ≈ 0.29 ppq.
        head.ppq = (double) block * blockSize / sampleRate * 2.0; // 120 BPM
        processor.processBlock (buffer, midi);
        hash.add (buffer);
    }
    processor.setPlayHead (nullptr);
    return hash.value;
}
}

TEST (GoldenRender, ThePerformanceRendersToTheSameSamples)
{
    // Each expected value is the hash of the output as it renders now; any sample change at either
    // size or rate fails its line.
    EXPECT_EQ (renderPerformance (64, 44100.0), 902268192945560200ull);
    EXPECT_EQ (renderPerformance (1000, 48000.0), 5239136594532924527ull);
}
