#pragma once

#include <juce_audio_basics/juce_audio_basics.h>

#include <cmath>

// Some hosts tell the transport's position only when it changes: an LV2 host sends a
// time message when the transport starts, stops, locates or changes tempo, not with
// every block. A block the host tells nothing about continues from the last position
// told, carried forward by the blocks played since. Hosts that tell every block (VST 3)
// pass through unchanged.
//
// A host that tells only its sample clock and that it plays (jalv under a JACK
// transport without a timebase master: time:frame and time:speed, nothing musical)
// counts from sample 0 at the last tempo it told, or at 120 BPM, as a host's missing
// tempo is taken elsewhere.
class HeldTransportPosition
{
public:
    using PositionInfo = juce::AudioPlayHead::PositionInfo;

    // The position of a block of numSamples: the one the host's play head tells, or
    // the last one told carried forward. Nothing when the host has no play head or has
    // told nothing yet.
    juce::Optional<PositionInfo> positionFor (juce::AudioPlayHead* hostPlayHead, int numSamples, double sampleRate)
    {
        told = false;
        if (hostPlayHead == nullptr)
            held.reset();
        else if (const auto position = hostPlayHead->getPosition())
        {
            held = withMusicalPosition (*position, sampleRate);
            told = true;
        }
        else if (held.hasValue())
            carryForward (*held, lengthOfLastBlock, sampleRate);

        lengthOfLastBlock = numSamples;
        return held;
    }

    // True when the host told the position of the last block asked for; false when it
    // is the last one told, carried forward.
    bool wasTold() const noexcept { return told; }

    // The tempo a host without one is counted at.
    static constexpr double kDefaultTempo = 120.0;

private:
    PositionInfo withMusicalPosition (PositionInfo position, double sampleRate) noexcept
    {
        if (const auto bpm = position.getBpm(); bpm.hasValue() && std::isfinite (*bpm) && *bpm > 0.0)
            lastToldTempo = *bpm;

        const auto samples = position.getTimeInSamples();
        if (! position.getPpqPosition().hasValue() && samples.hasValue() && sampleRate > 0.0)
        {
            position.setBpm (lastToldTempo);
            position.setPpqPosition (static_cast<double> (*samples) * lastToldTempo / 60.0 / sampleRate);
        }
        return position;
    }

    static void carryForward (PositionInfo& position, int numSamples, double sampleRate) noexcept
    {
        if (! position.getIsPlaying() || numSamples <= 0 || ! (sampleRate > 0.0))
            return;

        if (const auto samples = position.getTimeInSamples())
            position.setTimeInSamples (*samples + numSamples);
        if (const auto seconds = position.getTimeInSeconds())
            position.setTimeInSeconds (*seconds + numSamples / sampleRate);

        const auto ppq = position.getPpqPosition();
        const auto bpm = position.getBpm();
        if (ppq.hasValue() && bpm.hasValue() && std::isfinite (*bpm) && *bpm > 0.0)
            position.setPpqPosition (*ppq + static_cast<double> (numSamples) * *bpm / 60.0 / sampleRate);
    }

    juce::Optional<PositionInfo> held;
    int lengthOfLastBlock = 0;
    bool told = false;
    double lastToldTempo = kDefaultTempo;
};
