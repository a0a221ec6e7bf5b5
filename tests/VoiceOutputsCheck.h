#pragma once

// The voice outputs heard: one performance played through instances of the
// instrument (the processor itself, or hosted VST 3 or LV2 plug-ins), with the voice
// outputs absent, off or on and with one voice alone audible, and the checks that tie
// what they play together.
#include "dsp/DriveStage.h"

#include <juce_audio_processors/juce_audio_processors.h>

#include <gtest/gtest.h>


namespace voiceOutputs
{
constexpr int kVoices = 7;
constexpr double kSampleRate = 48000.0;
constexpr int kMaxBlockSize = 512;

// The outputs after the main one, as hosts list them.
const char* const kOutputNames[kVoices] { "Kick", "Snare", "Clap", "Closed Hat", "Open Hat", "Tom", "Rim" };
const char* const kLabels[kVoices] { "KICK", "SNARE", "CLAP", "C.HAT", "O.HAT", "TOM", "RIM" };

// The instrument's parameters by name (LV2 hosting lists JUCE's ports too).
inline juce::AudioProcessorParameter* parameterNamed (juce::AudioProcessor& instance, const juce::String& name)
{
    for (auto* parameter : instance.getParameters())
        if (parameter->getName (100) == name)
            return parameter;
    ADD_FAILURE() << "no parameter " << name;
    return nullptr;
}

inline void setParameter (juce::AudioProcessor& instance, const juce::String& name, float normalised)
{
    if (auto* parameter = parameterNamed (instance, name))
        parameter->setValueNotifyingHost (normalised);
}

struct Transport final : juce::AudioPlayHead
{
    double ppq = 0.0;
    bool playing = false;
    juce::Optional<PositionInfo> getPosition() const override
    {
        PositionInfo info;
        info.setIsPlaying (playing);
        info.setBpm (120.0);
        info.setPpqPosition (ppq);
        info.setTimeSignature (TimeSignature { 4, 4 });
        return info;
    }
};

// What one performance played: every channel the instance put out, and the lengths
// of the blocks it was played in.
struct Played
{
    juce::AudioBuffer<float> audio;
    std::vector<int> blockLengths;
};

// A pattern on every voice from the sequencer, with swing, and MIDI notes between the
// steps (a closed hat that chokes a ringing open hat among them), in blocks of varying
// size. The volume at 0 dB, so that it multiplies by exactly 1, and the drive at 0.
// `onlyVoice` >= 0 leaves that voice alone audible (every other level at 0).
inline Played playPerformance (juce::AudioProcessor& instance, int onlyVoice, bool voiceOutputsActive)
{
    const char* patterns[kVoices] { "x.....x...x.....", "....x.......x...", "............x..x", "x.x.x.x.x.x.x...",
                                    "..x...........x.", ".......x.....x..", "...x......x....." };
    for (int v = 0; v < kVoices; ++v)
    {
        for (int s = 0; s < 16; ++s)
            setParameter (instance, juce::String (kLabels[v]) + " S" + juce::String (s + 1), patterns[v][s] == 'x' ? 1.0f : 0.0f);
        if (onlyVoice >= 0 && v != onlyVoice)
            setParameter (instance, juce::String (kLabels[v]) + " Level", 0.0f);
    }
    setParameter (instance, "Swing", 0.3f);
    setParameter (instance, "Drive", 0.0f);
    if (auto* volume = parameterNamed (instance, "Volume"))
        volume->setValueNotifyingHost (volume->getValueForText ("0"));

    if (voiceOutputsActive)
        EXPECT_TRUE (instance.enableAllBuses());

    Transport transport;
    instance.setPlayHead (&transport);
    instance.prepareToPlay (kSampleRate, kMaxBlockSize);
    const int numChannels = instance.getTotalNumOutputChannels();
    {
        // Hosts hand parameter changes over with a block: two silent blocks first,
        // longer than the ramps, while the transport stands still.
        juce::AudioBuffer<float> settle (numChannels, kMaxBlockSize);
        juce::MidiBuffer none;
        for (int i = 0; i < 2; ++i)
            instance.processBlock (settle, none);
    }
    transport.playing = true;

    const std::vector<std::pair<int, int>> notes { { 3000, 45 }, { 9000, 46 }, { 14000, 42 }, { 22500, 39 },
                                                   { 40001, 37 }, { 60000, 36 }, { 70000, 38 } };
    const int total = 2 * (int) kSampleRate;
    const int sizes[] { 512, 37, 256, 100 };
    Played played { juce::AudioBuffer<float> (numChannels, total), {} };
    for (int start = 0, b = 0; start < total; ++b)
    {
        const int length = std::min (sizes[b % 4], total - start);
        juce::MidiBuffer midi;
        for (const auto& [at, note] : notes)
            if (at >= start && at < start + length)
                midi.addEvent (juce::MidiMessage::noteOn (10, note, (juce::uint8) 100), at - start);

        juce::AudioBuffer<float> block (numChannels, length);
        block.clear();
        instance.processBlock (block, midi);
        for (int channel = 0; channel < numChannels; ++channel)
            played.audio.copyFrom (channel, start, block, channel, 0, length);
        played.blockLengths.push_back (length);

        transport.ppq += length * 120.0 / 60.0 / kSampleRate;
        start += length;
    }
    instance.releaseResources();
    instance.setPlayHead (nullptr);
    return played;
}

// The drive (at 0) over two channels of a performance, block by block as the plug-in
// runs it.
inline juce::AudioBuffer<float> driven (const Played& played, int firstChannel)
{
    juce::AudioBuffer<float> result (2, played.audio.getNumSamples());
    for (int channel = 0; channel < 2; ++channel)
        result.copyFrom (channel, 0, played.audio, firstChannel + channel, 0, played.audio.getNumSamples());

    zivo::dsp::DriveStage drive;
    drive.prepare (kSampleRate, 0.0f);
    int start = 0;
    for (const int length : played.blockLengths)
    {
        juce::AudioBuffer<float> block (result.getArrayOfWritePointers(), 2, start, length);
        drive.process (block, 0.0f);
        start += length;
    }
    return result;
}

// Samples of two channels that differ, with the first that does.
inline ::testing::AssertionResult sameSamples (const juce::AudioBuffer<float>& a, int firstChannelOfA,
                                               const juce::AudioBuffer<float>& b, int firstChannelOfB)
{
    if (a.getNumSamples() != b.getNumSamples())
        return ::testing::AssertionFailure() << a.getNumSamples() << " samples against " << b.getNumSamples();
    int differing = 0;
    juce::String first;
    for (int channel = 0; channel < 2; ++channel)
        for (int i = 0; i < a.getNumSamples(); ++i)
            if (a.getSample (firstChannelOfA + channel, i) != b.getSample (firstChannelOfB + channel, i))
            {
                if (differing++ == 0)
                    first << "channel " << channel << ", sample " << i << ": " << a.getSample (firstChannelOfA + channel, i)
                          << " against " << b.getSample (firstChannelOfB + channel, i);
            }
    if (differing == 0)
        return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << differing << " samples differ, first at " << first;
}

inline float peakOf (const juce::AudioBuffer<float>& audio, int firstChannel)
{
    return std::max (audio.getMagnitude (firstChannel, 0, audio.getNumSamples()),
                     audio.getMagnitude (firstChannel + 1, 0, audio.getNumSamples()));
}

// The main output of an instrument with voice outputs, off or all on, is the main
// output of the instrument without them, and each voice output carries its voice
// alone: the drive of it is the main output of a performance where only that voice is
// audible. `loadWithVoiceOutputs` and `loadWithout` make fresh instances.
template <typename LoadWith, typename LoadWithout>
void checkVoiceOutputs (LoadWith loadWithVoiceOutputs, LoadWithout loadWithout)
{
    auto withoutInstance = loadWithout();
    ASSERT_TRUE (withoutInstance != nullptr);
    const auto reference = playPerformance (*withoutInstance, -1, false);
    ASSERT_EQ (reference.audio.getNumChannels(), 2);
    EXPECT_GT (peakOf (reference.audio, 0), 0.3f);

    Played everyOutput;
    for (const bool switchedOn : { false, true })
    {
        SCOPED_TRACE (switchedOn ? "voice outputs on" : "voice outputs off");
        auto instance = loadWithVoiceOutputs();
        ASSERT_TRUE (instance != nullptr);
        auto played = playPerformance (*instance, -1, switchedOn);
        ASSERT_EQ (played.audio.getNumChannels(), switchedOn ? 2 + 2 * kVoices : 2);
        EXPECT_TRUE (sameSamples (played.audio, 0, reference.audio, 0)) << "main output";
        if (switchedOn)
            everyOutput = std::move (played);
    }

    for (int v = 0; v < kVoices; ++v)
    {
        SCOPED_TRACE (kOutputNames[v]);
        auto soloInstance = loadWithout();
        ASSERT_TRUE (soloInstance != nullptr);
        const auto alone = playPerformance (*soloInstance, v, false);
        EXPECT_GT (peakOf (everyOutput.audio, 2 + 2 * v), 0.01f);
        EXPECT_TRUE (sameSamples (driven (everyOutput, 2 + 2 * v), 0, alone.audio, 0));
    }
}
}
