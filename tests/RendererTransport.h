#pragma once

#include <juce_audio_processors/juce_audio_processors.h>

// The transport zivo-render plays with: a fixed tempo in 4/4, counted in samples from
// the top of the song; stopped until the test starts it.
struct RendererTransport final : juce::AudioPlayHead
{
    RendererTransport (double sampleRateToUse, double tempoToUse) : sampleRate (sampleRateToUse), tempo (tempoToUse) {}

    juce::int64 samplePosition = 0;
    bool playing = false;

    juce::Optional<PositionInfo> getPosition() const override
    {
        const double seconds = (double) samplePosition / sampleRate;
        PositionInfo info;
        info.setIsPlaying (playing);
        info.setBpm (tempo);
        info.setTimeInSamples (samplePosition);
        info.setTimeInSeconds (seconds);
        info.setPpqPosition (seconds * tempo / 60.0);
        info.setTimeSignature (TimeSignature { 4, 4 });
        return info;
    }

private:
    double sampleRate, tempo;
};
