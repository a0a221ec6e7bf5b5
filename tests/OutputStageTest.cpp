#include "ProcessorFixture.h"

#include "dsp/DriveStage.h"

using zivo::dsp::DriveStage;

namespace
{
constexpr double kRate = 44100.0;

// A prepared drive stage whose gain ramp has settled at the given drive.
DriveStage settledDrive (float drive)
{
    DriveStage stage;
    stage.prepare (kRate, drive);
    juce::AudioBuffer<float> silence (2, 2048);
    silence.clear();
    stage.process (silence, drive);
    return stage;
}

// Output for a constant input, after the shaper has seen it for a few samples.
float steadyOutput (DriveStage& stage, float drive, float input)
{
    juce::AudioBuffer<float> buffer (2, 8);
    for (int ch = 0; ch < 2; ++ch)
        juce::FloatVectorOperations::fill (buffer.getWritePointer (ch), input, 8);
    stage.process (buffer, drive);
    EXPECT_EQ (buffer.getSample (0, 7), buffer.getSample (1, 7));
    return buffer.getSample (0, 7);
}
}

TEST (DriveStage, SmallSignalGainsAndAsymptotes)
{
    struct Case { float drive, smallGain, positiveLimit, negativeLimit; };
    const Case cases[] {
        { 0.0f, 1.2016f, 0.9305f, -1.6955f },
        { 0.12f, 3.4446f, 0.7095f, -1.2927f },
        { 1.0f, 21.963f, (float) ((1 - std::tanh (0.3)) / std::tanh (24.0)), (float) ((-1 - std::tanh (0.3)) / std::tanh (24.0)) },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.drive);
        auto stage = settledDrive (c.drive);
        EXPECT_NEAR (steadyOutput (stage, c.drive, 1e-5f) / 1e-5f, c.smallGain, c.smallGain * 2e-3f);
        EXPECT_NEAR (steadyOutput (stage, c.drive, 50.0f), c.positiveLimit, 1e-4f);
        EXPECT_NEAR (steadyOutput (stage, c.drive, -50.0f), c.negativeLimit, 1e-4f);
    }
}

TEST (DriveStage, EqualInputsTakeTheTanhBranch)
{
    auto stage = settledDrive (0.0f);
    const float out = steadyOutput (stage, 0.0f, 0.25f);
    const double x = 0.25 + DriveStage::bias;
    EXPECT_EQ (out, (float) (std::tanh (x) - std::tanh (DriveStage::bias)) * (float) (1.0 / std::tanh (1.0)));
}

TEST (DriveStage, SilenceAfterPrepareIsExactSilenceAndAFirstSoundIsShapedAsAfterSilence)
{
    const double b = DriveStage::bias;
    const float makeUp = (float) (1.0 / std::tanh (1.0));
    DriveStage stage;
    for (const char* when : { "fresh", "prepared again after playing" })
    {
        SCOPED_TRACE (when);
        stage.prepare (kRate, 0.0f);
        juce::AudioBuffer<float> buffer (2, 256);
        buffer.clear();
        stage.process (buffer, 0.0f);
        EXPECT_EQ (buffer.getMagnitude (0, 0, 256), 0.0f);
        EXPECT_EQ (buffer.getMagnitude (1, 0, 256), 0.0f);

        // The first sound after a prepare: the mean of tanh from the bias to its input.
        stage.prepare (kRate, 0.0f);
        buffer.clear();
        buffer.setSample (0, 0, 0.5f);
        stage.process (buffer, 0.0f);
        const double x = 0.5 + b;
        const double meanOfTanh = (std::log (std::cosh (x)) - std::log (std::cosh (b))) / (x - b);
        EXPECT_NEAR (buffer.getSample (0, 0), (float) (meanOfTanh - std::tanh (b)) * makeUp, 1e-6f);
        EXPECT_EQ (buffer.getSample (1, 0), 0.0f);
    }
}

TEST (DriveStage, GainRampsOverTwentyMillisecondsTheSameOnEveryChannel)
{
    auto stage = settledDrive (0.0f);
    // Small equal inputs: the output follows the gain's ramp to drive 1.
    juce::AudioBuffer<float> buffer (2, 1000);
    for (int ch = 0; ch < 2; ++ch)
        juce::FloatVectorOperations::fill (buffer.getWritePointer (ch), 1e-5f, 1000);
    stage.process (buffer, 1.0f);
    for (int i = 0; i < 1000; ++i)
        ASSERT_EQ (buffer.getSample (0, i), buffer.getSample (1, i)) << i;
    EXPECT_LT (buffer.getSample (0, 440) / 1e-5f, 15.0f);
    EXPECT_NEAR (buffer.getSample (0, 900) / 1e-5f, 21.963f, 0.05f);
}

// ------------------------------------------------------------------ volume, at the processor
namespace
{
using VolumeTest = ProcessorFixture;
}

TEST_F (VolumeTest, DecibelGains)
{
    const std::pair<float, float> cases[] { { -6.0f, 0.5011872f }, { 6.0f, 1.9952624f }, { -60.0f, 0.001f }, { 0.0f, 1.0f } };
    for (const auto& [decibels, gain] : cases)
        EXPECT_NEAR (juce::Decibels::decibelsToGain (decibels), gain, gain * 1e-6f) << decibels;
}

TEST_F (VolumeTest, AChangeRampsLinearlyOver882SamplesAndTheMeterFollows)
{
    // Twin instances hear the same notes; only the volume differs from one block on.
    ZivoProcessor quiet;
    quiet.prepareToPlay (kSampleRate, 512);
    for (int block = 0; block < 4; ++block)
    {
        process (512);
        juce::AudioBuffer<float> buffer (2, 512);
        juce::MidiBuffer none;
        quiet.processBlock (buffer, none);
    }

    setParameter ("volume", 0.0f);
    const auto notes = noteOn (36, 127, 0);
    const auto loud = process (1024, notes);
    juce::AudioBuffer<float> reference (2, 1024);
    auto midi = notes;
    quiet.processBlock (reference, midi);

    const float target = 1.0f / 0.5011872f;
    for (int i = 0; i < 1024; ++i)
    {
        if (std::abs (reference.getSample (0, i)) < 1e-3f)
            continue;
        const float ratio = loud.getSample (0, i) / reference.getSample (0, i);
        EXPECT_NEAR (ratio, loud.getSample (1, i) / reference.getSample (1, i), 1e-4f);
        const float expected = i < 882 ? 1.0f + (target - 1.0f) * (float) (i + 1) / 882.0f : target;
        ASSERT_NEAR (ratio, expected, 2e-3f) << i;
    }

    // Once the ramp is over, the published peak follows the volume.
    process (1024);
    juce::MidiBuffer none;
    quiet.processBlock (reference, none);
    EXPECT_NEAR (processor->meterLevels.output.load() / quiet.meterLevels.output.load(), target, 1e-4f);
}

TEST_F (VolumeTest, PrepareResetsTheOutputStageButNotTheVoices)
{
    process (512);
    process (512, noteOn (45, 127, 0));
    processor->prepareToPlay (48000.0, 512);
    const auto after = process (4096);
    // The tom goes on ringing after the new prepare; only its pitch follows the new rate.
    EXPECT_GT (after.getMagnitude (0, 1000, 3000), 0.05f);
}

// Two inputs closer than 1e-6 (but not equal) take tanh of their midpoint: the
// difference quotient of log(cosh) would lose most of its digits to cancellation
// (visible for inputs one float step apart). Further apart, the quotient.
TEST (DriveStage, NearlyEqualInputsTakeTheMidpointBranch)
{
    const std::pair<float, float> cases[] { { 1.0e-3f, std::nextafter (1.0e-3f, 1.0f) },
                                            { 0.25f, 0.25f + 9.0e-7f },
                                            { 0.25f, 0.25f + 2.0e-6f } };
    for (const auto& [first, second] : cases)
    {
        SCOPED_TRACE (second - first);
        auto stage = settledDrive (0.0f);
        (void) steadyOutput (stage, 0.0f, first);
        juce::AudioBuffer<float> buffer (1, 1);
        buffer.setSample (0, 0, second);
        stage.process (buffer, 0.0f);

        const double before = (double) first + DriveStage::bias;
        const double now = (double) second + DriveStage::bias;
        const double y = std::abs (now - before) < DriveStage::nearEqualThreshold
                             ? std::tanh ((before + now) * 0.5)
                             : (std::log (std::cosh (now)) - std::log (std::cosh (before))) / (now - before);
        EXPECT_EQ (buffer.getSample (0, 0), (float) (y - std::tanh (DriveStage::bias)) * (float) (1.0 / std::tanh (1.0)));
    }
}

// ------------------------------------------------------------------ starting a stream
TEST (OutputStageStart, FreshAndPreparedAgainInstancesAreSilentFromTheFirstSampleAtEveryRate)
{
    for (const double rate : { 8000.0, 22050.0, 44100.0, 48000.0, 96000.0, 192000.0, 384000.0 })
    {
        SCOPED_TRACE (rate);
        ZivoProcessor processor;
        juce::MidiBuffer none;
        juce::AudioBuffer<float> buffer (2, 512);
        for (const double preparedRate : { rate, rate == 48000.0 ? 44100.0 : 48000.0, rate })
        {
            processor.prepareToPlay (preparedRate, 512);
            for (int block = 0; block < 3; ++block)
            {
                processor.processBlock (buffer, none);
                ASSERT_EQ (buffer.getMagnitude (0, 0, 512), 0.0f) << "prepared at " << preparedRate << ", block " << block;
                ASSERT_EQ (buffer.getMagnitude (1, 0, 512), 0.0f) << "prepared at " << preparedRate << ", block " << block;
            }
        }
    }
}

TEST (OutputStageStart, AFreshInstancePlaysItsFirstHitAtTheKitsDriveAndVolume)
{
    // The same kick, played by a fresh instance on its first sample and by one that
    // has been running for a bar: nothing glides towards the kit's values.
    const auto kickAfter = [] (int silentSamples)
    {
        ZivoProcessor processor;
        Params::setValueNotifyingHost (processor.apvts, "volume", -20.0f);
        Params::setValueNotifyingHost (processor.apvts, "drive", 0.8f);
        processor.prepareToPlay (48000.0, 96000);
        juce::MidiBuffer none;
        juce::AudioBuffer<float> silence (2, std::max (silentSamples, 1));
        if (silentSamples > 0)
            processor.processBlock (silence, none);

        juce::MidiBuffer kick;
        kick.addEvent (juce::MidiMessage::noteOn (10, 36, (juce::uint8) 127), 0);
        juce::AudioBuffer<float> hit (2, 960); // 20 ms
        processor.processBlock (hit, kick);
        return hit;
    };

    const auto fresh = kickAfter (0);
    const auto aBarLater = kickAfter (96000);
    EXPECT_GT (aBarLater.getMagnitude (0, 960), 0.01f);
    for (int ch = 0; ch < 2; ++ch)
        for (int i = 0; i < 960; ++i)
            ASSERT_EQ (fresh.getSample (ch, i), aBarLater.getSample (ch, i)) << "channel " << ch << ", sample " << i;
}
