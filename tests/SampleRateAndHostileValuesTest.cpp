// The sound stays finite and bounded whatever rate a host prepares with and whatever
// values it sends: every supported rate with every preset, rates that are not
// supported, and parameter values that are not numbers.
#include "ProcessorFixture.h"

#include "plugin/Presets.h"
#include "dsp/Voices.h"

#include <cmath>
#include <limits>

namespace
{
constexpr double kSupportedRates[] { 8000.0, 11025.0, 16000.0, 22050.0, 44100.0, 48000.0,
                                     88200.0, 96000.0, 176400.0, 192000.0, 384000.0 };

// The drive stage's output is the mean of tanh over a step, less tanh(0.3), times
// 1 / tanh(g) with g >= 1: at most (1 + tanh 0.3) / tanh 1 = 1.696 before the volume,
// whatever reaches it. Anything that is not finite or beyond that is a fault.
constexpr float kDriveStageBound = 1.7f;

struct Verdict
{
    bool finite = true;
    bool denormal = false;
    float peak = 0.0f;

    void add (const juce::AudioBuffer<float>& buffer)
    {
        for (int ch = 0; ch < buffer.getNumChannels(); ++ch)
            for (const float sample : juce::Span (buffer.getReadPointer (ch), (size_t) buffer.getNumSamples()))
            {
                finite = finite && std::isfinite (sample);
                denormal = denormal || std::fpclassify (sample) == FP_SUBNORMAL;
                peak = std::max (peak, std::abs (sample));
            }
    }
};

juce::MidiBuffer everyVoiceAt (int sample)
{
    juce::MidiBuffer midi;
    for (const int key : { 36, 37, 38, 39, 42, 45, 46 })
        midi.addEvent (juce::MidiMessage::noteOn (10, key, (juce::uint8) 127), sample);
    return midi;
}

// Every step of every voice on, the transport playing at 140 BPM, and every voice
// hit by MIDI at the start of each second as well.
Verdict playBusyKit (ZivoProcessor& processor, TestPlayHead& head, double rate, double seconds)
{
    constexpr int blockSize = 512;
    const auto numBlocks = (int) (seconds * rate / blockSize);
    const auto blocksPerSecond = (int) (rate / blockSize);
    Verdict verdict;
    juce::AudioBuffer<float> buffer (2, blockSize);
    for (int block = 0; block < numBlocks; ++block)
    {
        auto midi = block % blocksPerSecond == 0 ? everyVoiceAt (block % blockSize) : juce::MidiBuffer();
        head.ppq = (double) block * blockSize / rate * 140.0 / 60.0;
        processor.processBlock (buffer, midi);
        verdict.add (buffer);
    }
    return verdict;
}

// Calls check (voice, name) with a fresh voice of every kind.
template <typename Check>
void forEveryVoiceKind (Check&& check)
{
    check (zivo::dsp::KickVoice(), "kick");
    check (zivo::dsp::SnareVoice(), "snare");
    check (zivo::dsp::ClapVoice(), "clap");
    check (zivo::dsp::HatVoice::closed(), "closed hat");
    check (zivo::dsp::HatVoice::open(), "open hat");
    check (zivo::dsp::TomVoice(), "tom");
    check (zivo::dsp::RimVoice(), "rim");
}

void switchEveryStepOn (ZivoProcessor& processor)
{
    for (int v = 0; v < kNumVoices; ++v)
        for (int s = 0; s < kNumSteps; ++s)
            Params::setValueNotifyingHost (processor.apvts, Params::stepId (v, s), 1.0f);
}
}

TEST (SampleRates, EveryRateAndPresetStaysFiniteAndBounded)
{
    for (const double rate : kSupportedRates)
        for (int program = 0; program < (int) Presets::getFactoryPresets().size(); ++program)
        {
            SCOPED_TRACE (juce::String (rate) + " Hz, " + Presets::getFactoryPresets()[(size_t) program].name);
            ZivoProcessor processor;
            TestPlayHead head;
            head.bpm = 140.0;
            processor.setPlayHead (&head);
            processor.setCurrentProgram (program);
            switchEveryStepOn (processor);
            Params::setValueNotifyingHost (processor.apvts, "volume", 0.0f);
            processor.prepareToPlay (rate, 512);

            const auto verdict = playBusyKit (processor, head, rate, 10.0);
            EXPECT_TRUE (verdict.finite);
            EXPECT_FALSE (verdict.denormal);
            EXPECT_LE (verdict.peak, kDriveStageBound);
            EXPECT_GT (verdict.peak, 0.1f);
            processor.setPlayHead (nullptr);
        }
}

// The filters are the part of a voice that a rate can break: each voice alone, at its
// brightest and longest, hit again and again, stays within a few times a hit's level.
TEST (SampleRates, EveryVoiceAloneStaysBoundedAtItsBrightestSetting)
{
    const auto check = [] (auto voice, const char* name)
    {
        for (const double rate : kSupportedRates)
        {
            SCOPED_TRACE (juce::String (name) + " at " + juce::String (rate) + " Hz");
            voice.prepare (rate);
            voice.update (1.0f, 1.0f);
            float peak = 0.0f;
            for (int i = 0; i < (int) rate * 2; ++i)
            {
                if (i % (int) (rate / 8) == 0)
                    voice.trigger (1.0f);
                peak = std::max (peak, std::abs (voice.render()));
            }
            EXPECT_TRUE (std::isfinite (peak));
            EXPECT_LE (peak, 4.0f);
        }
    };
    forEveryVoiceKind (check);
}

TEST (SampleRates, AnUnsupportedRateGivesSilenceUntilASupportedOneArrives)
{
    const double badRates[] { 0.0, -44100.0, 4000.0, 7999.0, 384001.0, 1.0e9,
                              std::numeric_limits<double>::quiet_NaN(), std::numeric_limits<double>::infinity(),
                              -std::numeric_limits<double>::infinity() };
    for (const bool preparedBefore : { false, true })
        for (const double rate : badRates)
        {
            SCOPED_TRACE (juce::String (rate) + (preparedBefore ? " after 44.1 kHz" : " on a fresh instance"));
            ZivoProcessor processor;
            TestPlayHead head;
            processor.setPlayHead (&head);
            switchEveryStepOn (processor);
            if (preparedBefore)
                processor.prepareToPlay (44100.0, 512);

            processor.prepareToPlay (rate, 512);
            const auto silent = playBusyKit (processor, head, 44100.0, 0.5);
            EXPECT_TRUE (silent.finite);
            EXPECT_EQ (silent.peak, 0.0f);
            EXPECT_EQ (processor.meterLevels.output.load(), 0.0f);

            processor.prepareToPlay (48000.0, 512);
            const auto playing = playBusyKit (processor, head, 48000.0, 0.5);
            EXPECT_TRUE (playing.finite);
            EXPECT_GT (playing.peak, 0.1f);
            EXPECT_LE (playing.peak, kDriveStageBound);
            processor.setPlayHead (nullptr);
        }
}

// A host can send a value that is not a number; the parameter classes pass it on. It
// must sound as the parameter's default does.
TEST (HostileValues, ANaNParameterValueSoundsAsItsDefault)
{
    const auto render = [] (bool sendNaNs)
    {
        ZivoProcessor processor;
        TestPlayHead head;
        processor.setPlayHead (&head);
        processor.prepareToPlay (44100.0, 512);
        if (sendNaNs)
            for (auto* parameter : processor.getParameters())
                parameter->setValueNotifyingHost (std::numeric_limits<float>::quiet_NaN());

        Verdict verdict;
        std::vector<float> samples;
        juce::AudioBuffer<float> buffer (2, 512);
        for (int block = 0; block < 200; ++block)
        {
            auto midi = block % 40 == 0 ? everyVoiceAt (100) : juce::MidiBuffer();
            head.ppq = block * 512 / 44100.0 * 2.0;
            processor.processBlock (buffer, midi);
            verdict.add (buffer);
            samples.insert (samples.end(), buffer.getReadPointer (0), buffer.getReadPointer (0) + 512);
        }
        processor.setPlayHead (nullptr);
        EXPECT_TRUE (verdict.finite);
        return samples;
    };

    const auto withDefaults = render (false);
    const auto withNaNs = render (true);
    EXPECT_TRUE (withDefaults == withNaNs);
}

TEST (HostileValues, InfiniteParameterValuesStayFiniteAndBounded)
{
    for (const float value : { std::numeric_limits<float>::infinity(), -std::numeric_limits<float>::infinity() })
    {
        ZivoProcessor processor;
        TestPlayHead head;
        processor.setPlayHead (&head);
        processor.prepareToPlay (44100.0, 512);
        for (auto* parameter : processor.getParameters())
            parameter->setValueNotifyingHost (value);
        const auto verdict = playBusyKit (processor, head, 44100.0, 2.0);
        EXPECT_TRUE (verdict.finite) << value;
        EXPECT_LE (verdict.peak, kDriveStageBound * juce::Decibels::decibelsToGain (6.0f)) << value;
        processor.setPlayHead (nullptr);
    }
}

// Defence in depth: a voice whose state has stopped being a number starts afresh at
// the next block instead of sounding NaN for good.
TEST (HostileValues, AVoiceWhoseStateIsNotFiniteRecovers)
{
    const auto check = [] (auto voice, const char* name)
    {
        SCOPED_TRACE (name);
        voice.prepare (44100.0);
        voice.update (std::numeric_limits<float>::quiet_NaN(), std::numeric_limits<float>::quiet_NaN());
        voice.trigger (1.0f);
        for (int i = 0; i < 64; ++i)
            voice.render();

        voice.recoverIfNotFinite();
        voice.update (0.5f, 0.5f);
        float peak = 0.0f;
        bool finite = true;
        for (int i = 0; i < 4410; ++i)
        {
            if (i == 100)
                voice.trigger (1.0f);
            const float y = voice.render();
            finite = finite && std::isfinite (y);
            peak = std::max (peak, std::abs (y));
        }
        EXPECT_TRUE (finite);
        EXPECT_GT (peak, 0.01f);
    };
    forEveryVoiceKind (check);
}
