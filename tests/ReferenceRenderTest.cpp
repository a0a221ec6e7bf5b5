// Guards the sound itself: a fixed performance (sequencer, MIDI, audition, tune and
// decay sweeps, drive and volume ramps) at three rates and block sizes must render to
// the recorded reference within 1e-6, with the scalar maths and with the vector maths.
// Speed work must not move the sound. Set ZIVO_RECORD_REFERENCE_RENDERS to a folder
// to write the references there instead, from the scalar maths (only when the sound
// changes on purpose).
#include "ProcessorFixture.h"
#include "dsp/VectorMath.h"

#include <juce_audio_formats/juce_audio_formats.h>

namespace
{
// Describes one rendering setup; its rate and block size name the reference file.
struct Performance
{
    double sampleRate;
    int blockSize;
    double seconds;

    juce::String referenceName() const
    {
        // For example, 44100 Hz with 64-sample blocks gives performance-44100-64.wav.
        return "performance-" + juce::String (juce::roundToInt (sampleRate)) + "-" + juce::String (blockSize) + ".wav";
    }
};

const Performance kPerformances[] { { 44100.0, 64, 3.0 }, { 48000.0, 1000, 3.0 }, { 96000.0, 256, 2.0 } };

juce::AudioBuffer<float> renderPerformance (const Performance& performance)
{
    const int blockSize = performance.blockSize;
    const double sampleRate = performance.sampleRate;
    ZivoProcessor processor;
    TestPlayHead head;
    processor.setPlayHead (&head);
    processor.prepareToPlay (sampleRate, blockSize);

    const auto set = [&] (const juce::String& id, float value) { Params::setValueNotifyingHost (processor.apvts, id, value); };
    // Holds one 16-step pattern per voice, with x for a step that is on. Character s of pattern v
    // sets voice v's step s, so each string needs kNumSteps characters.
    const char* patterns[] { "x.....x...x.....", "....x.......x...", "............x..x", "x.x.x.x.x.x.x...",
                             "..............x.", ".......x.....x..", "...x......x....." };
    for (int v = 0; v < kNumVoices; ++v)
        for (int s = 0; s < kNumSteps; ++s)
            set (Params::stepId (v, s), patterns[v][s] == 'x' ? 1.0f : 0.0f);
    set ("swing", 0.3f);

    juce::AudioBuffer<float> buffer (2, blockSize);
    // Only whole blocks are rendered. For example, 44100 × 3 = 132300 samples over 64 gives 2067
    // blocks, or 132288 samples, and the remainder is dropped.
    const int numBlocks = (int) (sampleRate * performance.seconds) / blockSize;
    juce::AudioBuffer<float> result (2, numBlocks * blockSize);
    for (int block = 0; block < numBlocks; ++block)
    {
        // t rises from 0 towards 1 over the performance and sweeps the tunes and decays with it.
        const float t = (float) block / (float) numBlocks;
        set ("kick_tune", t);
        set ("snare_decay", 1.0f - t);
        set ("chat_tune", t * 0.7f);
        set ("ohat_decay", t);
        // The drive changes every 50 blocks, to 0.9 at multiples of 100 and 0.05 between them; the
        // volume alternates likewise every 70 blocks between 4 and -20.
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

        // At 120 BPM a quarter note lasts half a second, so ppq is the block's start time in
        // seconds times 2. For example, block 100 at 64 samples and 44.1 kHz starts at 0.145 s,
        // which is ppq 0.290.
        head.ppq = (double) block * blockSize / sampleRate * 2.0; // 120 BPM
        processor.processBlock (buffer, midi);
        for (int ch = 0; ch < 2; ++ch)
            result.copyFrom (ch, block * blockSize, buffer, ch, 0, blockSize);
    }
    // The play head is a local, so it is detached before the function returns.
    processor.setPlayHead (nullptr);
    return result;
}

juce::File referenceFolder()
{
    return juce::File (ZIVO_TEST_SOURCE_DIR).getChildFile ("reference");
}

juce::AudioBuffer<float> readReference (const Performance& performance)
{
    juce::WavAudioFormat wav;
    std::unique_ptr<juce::AudioFormatReader> reader (
        wav.createReaderFor (referenceFolder().getChildFile (performance.referenceName()).createInputStream().release(), true));
    if (reader == nullptr)
        return {};
    juce::AudioBuffer<float> buffer (2, (int) reader->lengthInSamples);
    reader->read (&buffer, 0, buffer.getNumSamples(), 0, true, true);
    return buffer;
}

void writeReference (const juce::File& folder, const Performance& performance, const juce::AudioBuffer<float>& render)
{
    const auto file = folder.getChildFile (performance.referenceName());
    // A file output stream writes after any existing contents, so the old file is removed first.
    file.deleteFile();
    juce::WavAudioFormat wav;
    std::unique_ptr<juce::AudioFormatWriter> writer (
        wav.createWriterFor (file.createOutputStream().release(), performance.sampleRate, 2, 32, {}, 0));
    ASSERT_NE (writer, nullptr);
    writer->writeFromAudioSampleBuffer (render, 0, render.getNumSamples());
}

struct Comparison
{
    int differing = 0;
    float largestDifference = 0.0f;
};

Comparison compare (const juce::AudioBuffer<float>& render, const juce::AudioBuffer<float>& reference)
{
    Comparison result;
    for (int ch = 0; ch < 2; ++ch)
        for (int i = 0; i < reference.getNumSamples(); ++i)
        {
            const float difference = std::abs (render.getSample (ch, i) - reference.getSample (ch, i));
            // differing counts any inequality, however small, while largestDifference keeps the
            // size of the biggest one.
            if (render.getSample (ch, i) != reference.getSample (ch, i))
                ++result.differing;
            if (! (difference <= result.largestDifference))
                result.largestDifference = difference; // NaN included
        }
    return result;
}

// Restores the process's choice of maths when a test ends.
struct MathsChoice
{
    // Captures the choice in force when the guard is made; the destructor puts it back even if an
    // assertion ends the test early.
    const bool initial = zivo::dsp::vectormath::usingVectorCode();
    ~MathsChoice() { zivo::dsp::vectormath::useVectorCode (initial); }
};
}

TEST (ReferenceRender, ThePerformancesRenderAsRecordedWithScalarAndVectorMaths)
{
    const MathsChoice restore;
    const auto recordInto = juce::SystemStats::getEnvironmentVariable ("ZIVO_RECORD_REFERENCE_RENDERS", {});
    for (const auto& performance : kPerformances)
    {
        SCOPED_TRACE (performance.referenceName());
        // The scalar render comes first because references are recorded from it and the vector
        // render is compared with it.
        zivo::dsp::vectormath::useVectorCode (false);
        const auto scalar = renderPerformance (performance);
        if (recordInto.isNotEmpty())
        {
            writeReference (juce::File (recordInto), performance, scalar);
            // While recording, no comparison runs and nothing is asserted.
            continue;
        }

        const auto reference = readReference (performance);
        ASSERT_EQ (reference.getNumSamples(), scalar.getNumSamples()) << "no reference recorded";
        // A near-silent reference would match a silent render, so the reference must peak above
        // 0.3.
        ASSERT_GT (reference.getMagnitude (0, reference.getNumSamples()), 0.3f);

        const auto scalarAgainstReference = compare (scalar, reference);
        EXPECT_LE (scalarAgainstReference.largestDifference, 1e-6f);

        // Where no vector code is available, only the scalar render is checked and its result is
        // printed.
        if (! zivo::dsp::vectormath::vectorCodeAvailable())
        {
            std::cout << performance.referenceName() << ": scalar maths (the only maths on this processor) differs from the reference in "
                      << scalarAgainstReference.differing << " samples (largest " << scalarAgainstReference.largestDifference
                      << ") of " << 2 * scalar.getNumSamples() << "\n";
            continue;
        }
        zivo::dsp::vectormath::useVectorCode (true);
        const auto vector = renderPerformance (performance);
        const auto vectorAgainstReference = compare (vector, reference);
        const auto vectorAgainstScalar = compare (vector, scalar);
        EXPECT_LE (vectorAgainstReference.largestDifference, 1e-6f);
        // The vector maths rounds differently from the scalar maths in the last place
        // now and then: it may move a sample, rarely.
        EXPECT_LE (vectorAgainstScalar.differing, scalar.getNumSamples() / 1000);
        std::cout << performance.referenceName() << ": scalar maths differs from the reference in "
                  << scalarAgainstReference.differing << " samples (largest " << scalarAgainstReference.largestDifference
                  << "), vector maths in " << vectorAgainstReference.differing << " (largest "
                  << vectorAgainstReference.largestDifference << "), vector from scalar in " << vectorAgainstScalar.differing
                  << " of " << 2 * scalar.getNumSamples() << "\n";
    }
}
