#pragma once

#include <clap/events.h>
#include <clap/fixedpoint.h>

#include <juce_audio_processors/juce_audio_processors.h>

#include <cmath>

namespace zivo::clap
{
// The host's transport as JUCE's play head tells it: what the processor reads for
// its song clock, as from a VST 3 or LV2 host. Filled and read on the audio thread;
// a block split at an event moves the position on by the samples played before it.
class ClapPlayHead final : public juce::AudioPlayHead
{
public:
    juce::Optional<PositionInfo> getPosition() const override
    {
        if (! told)
            return {};
        return position;
    }

    // A block the host tells nothing about (it has no transport): the song goes on as
    // the processor counts it.
    void tellNothing() noexcept { told = false; }

    void take (const clap_event_transport_t& transport, double sampleRate) noexcept
    {
        told = true;
        position = {};
        const auto flags = transport.flags;
        position.setIsPlaying ((flags & CLAP_TRANSPORT_IS_PLAYING) != 0);
        position.setIsRecording ((flags & CLAP_TRANSPORT_IS_RECORDING) != 0);
        if ((flags & CLAP_TRANSPORT_HAS_TEMPO) != 0 && std::isfinite (transport.tempo) && transport.tempo > 0.0)
            position.setBpm (transport.tempo);
        if ((flags & CLAP_TRANSPORT_HAS_BEATS_TIMELINE) != 0)
        {
            position.setPpqPosition (beats (transport.song_pos_beats));
            position.setPpqPositionOfLastBarStart (beats (transport.bar_start));
            position.setBarCount (transport.bar_number);
            const bool looping = (flags & CLAP_TRANSPORT_IS_LOOP_ACTIVE) != 0;
            position.setIsLooping (looping);
            if (looping)
                position.setLoopPoints (LoopPoints { beats (transport.loop_start_beats), beats (transport.loop_end_beats) });
        }
        if ((flags & CLAP_TRANSPORT_HAS_SECONDS_TIMELINE) != 0 && sampleRate > 0.0)
        {
            const double seconds = (double) transport.song_pos_seconds / (double) CLAP_SECTIME_FACTOR;
            position.setTimeInSeconds (seconds);
            position.setTimeInSamples ((juce::int64) std::llround (seconds * sampleRate));
        }
        if ((flags & CLAP_TRANSPORT_HAS_TIME_SIGNATURE) != 0 && transport.tsig_num > 0 && transport.tsig_denom > 0)
            position.setTimeSignature (TimeSignature { transport.tsig_num, transport.tsig_denom });
    }

    // The position the given number of samples later, while the transport plays.
    void advance (int numSamples, double sampleRate) noexcept
    {
        if (! told || ! position.getIsPlaying() || sampleRate <= 0.0)
            return;
        const double seconds = numSamples / sampleRate;
        if (const auto ppq = position.getPpqPosition(); ppq.hasValue() && position.getBpm().hasValue())
            position.setPpqPosition (*ppq + seconds * (*position.getBpm() / 60.0));
        if (const auto samples = position.getTimeInSamples(); samples.hasValue())
            position.setTimeInSamples (*samples + numSamples);
        if (const auto time = position.getTimeInSeconds(); time.hasValue())
            position.setTimeInSeconds (*time + seconds);
    }

private:
    static double beats (clap_beattime fixed) noexcept { return (double) fixed / (double) CLAP_BEATTIME_FACTOR; }

    PositionInfo position;
    bool told = false;
};
}
