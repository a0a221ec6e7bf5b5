/*
 * Gives processor tests a ZivoProcessor prepared at 44.1 kHz with 512-sample blocks, a play head
 * whose transport fields the test writes, and helpers to set and read parameters, render one block
 * and measure peaks. A test sets parameters with setParameter and builds MIDI with noteOn. It then
 * calls process, which renders one block into a fresh cleared buffer and returns it, and peakOf
 * measures that buffer. A TestPlayHead is read by whatever processor it is attached to, so a test
 * can change its fields between blocks to move the transport.
 */
#pragma once

#include "plugin/PluginProcessor.h"

#include <gtest/gtest.h>

#include <optional>

// A play head whose transport the test sets directly.
struct TestPlayHead final : juce::AudioPlayHead
{
    // When false, getPosition returns an empty Optional, so the processor sees no transport at
    // all.
    bool hasPosition = true;
    bool playing = true;
    // An empty ppq or bpm leaves that field unset in the returned PositionInfo.
    std::optional<double> ppq = 0.0;
    std::optional<double> bpm = 120.0;

    juce::Optional<PositionInfo> getPosition() const override
    {
        if (! hasPosition)
            return {};

        PositionInfo info;
        info.setIsPlaying (playing);
        if (bpm.has_value())
            info.setBpm (*bpm);
        if (ppq.has_value())
            info.setPpqPosition (*ppq);
        return info;
    }
};

// A prepared processor and the helpers most processor tests need.
class ProcessorFixture : public ::testing::Test
{
protected:
    static constexpr double kSampleRate = 44100.0;

    // Tests may replace this instance, and the replacement must be prepared again, because SetUp
    // runs only once per test.
    std::unique_ptr<ZivoProcessor> processor = std::make_unique<ZivoProcessor>();

    void SetUp() override { processor->prepareToPlay (kSampleRate, 512); }

    void setParameter (const juce::String& id, float value)
    {
        // ASSERT_TRUE in a void helper ends only this helper on failure, not the calling test; the
        // failing id is printed.
        ASSERT_TRUE (Params::setValueNotifyingHost (processor->apvts, id, value)) << id;
    }

    float parameterValue (const juce::String& id) const
    {
        return processor->apvts.getRawParameterValue (id)->load();
    }

    // Processes one block of n samples with the given MIDI and returns it.
    juce::AudioBuffer<float> process (int numSamples, const juce::MidiBuffer& midiIn = {}, int numChannels = 2)
    {
        // Each call gets its own cleared buffer, so no earlier output leaks in; the processor's
        // own state carries over between calls.
        juce::AudioBuffer<float> buffer (numChannels, numSamples);
        buffer.clear();
        // processBlock may change the MIDI it is given, so it works on a copy of the caller's
        // buffer.
        juce::MidiBuffer midi (midiIn);
        processor->processBlock (buffer, midi);
        return buffer;
    }

    static juce::MidiBuffer noteOn (int note, int velocity, int samplePosition, int channel = 1)
    {
        juce::MidiBuffer midi;
        midi.addEvent (juce::MidiMessage::noteOn (channel, note, static_cast<juce::uint8> (velocity)), samplePosition);
        return midi;
    }

    // Sets every voice's level to 0 except the given one.
    void soloVoice (int voice)
    {
        for (int v = 0; v < kNumVoices; ++v)
            setParameter (Params::levelId (v), v == voice ? 1.0f : 0.0f);
    }

    static float peakOf (const juce::AudioBuffer<float>& buffer, int channel, int start = 0, int length = -1)
    {
        // A negative length means up to the buffer's end. For example, start 100 in a 512-sample
        // buffer measures 412 samples.
        if (length < 0)
            length = buffer.getNumSamples() - start;
        return buffer.getMagnitude (channel, start, length);
    }
};
