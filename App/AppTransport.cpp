/*
 * Implements the app's own play head. The message thread posts play and tempo requests to atomics,
 * and the audio thread applies them in takeRequests from prepare and advance, so a request takes
 * effect only between blocks. getPosition reports either the last followed block or a position
 * counted from anchorPpq plus samplesFromAnchor. Tempo and rate changes re-anchor, so the position
 * stays continuous; play and stop reset it to zero.
 */
#include "AppTransport.h"

#include <cmath>

namespace zivo::app
{
void AppTransport::setTempo (double bpm) noexcept
{
    // NaN is ignored; anything else, infinities included, is clamped to 20–300.
    if (! std::isnan (bpm))
        requestedTempo.store (juce::jlimit (kMinimumTempo, kMaximumTempo, bpm));
}

double AppTransport::ppqAt (std::int64_t samples) const noexcept
{
    // The song clock's arithmetic, from the anchor: the plug-in counts the same.
    return clock::SongCurve { anchorPpq, tempo, sampleRate }.positionAt (samples);
}

// On its own transport this flips the request. While following, it only asks the followed
// transport through onPlayRequested and changes nothing locally.
void AppTransport::togglePlaying()
{
    if (! isFollowing())
        return setPlaying (! isPlaying());
    if (onPlayRequested != nullptr)
        onPlayRequested (! isPlaying());
}

void AppTransport::follow (const FollowedBlock& block) noexcept
{
    followed = block;
    following.store (true);
    followedPlaying.store (block.playing);
    tempoFollowed.store (! block.tempoIsOwn);
    followedTempo.store (block.bpm);

    const double barLength = block.beatsPerBar * 4.0 / block.beatType;
    const double inBar = block.ppq - block.barStartPpq;
    // Scaled to the beat type's units: in 6/8 the bar is 3 quarters, and inBar 1.5 is stored as 3.
    // It is -1 while stopped or before 0.
    positionInBar.store (block.playing && block.ppq >= 0.0 ? juce::jlimit (0.0, barLength, inBar) * block.beatType / 4.0 : -1.0,
                         std::memory_order_relaxed);
}

void AppTransport::stopFollowing() noexcept
{
    // exchange makes only the switch back apply the requests that piled up while following.
    if (following.exchange (false))
        takeRequests();
}

juce::Optional<juce::AudioPlayHead::PositionInfo> AppTransport::getPosition() const
{
    if (following.load (std::memory_order_relaxed))
    {
        PositionInfo info;
        info.setIsPlaying (followed.playing);
        info.setBpm (followed.bpm);
        info.setTimeSignature (juce::AudioPlayHead::TimeSignature { followed.beatsPerBar, followed.beatType });
        info.setPpqPosition (followed.ppq);
        info.setPpqPositionOfLastBarStart (followed.barStartPpq);
        if (followed.frame.has_value())
            info.setTimeInSamples (*followed.frame);
        return info;
    }

    const double ppq = ppqAt (samplesFromAnchor);
    const double barStart = std::floor (ppq / kBeatsPerBar) * kBeatsPerBar;

    PositionInfo info;
    info.setIsPlaying (playing);
    info.setBpm (tempo);
    info.setTimeSignature (juce::AudioPlayHead::TimeSignature { kBeatsPerBar, 4 });
    info.setPpqPosition (ppq);
    info.setPpqPositionOfLastBarStart (barStart);
    info.setBarCount (static_cast<std::int64_t> (barStart) / kBeatsPerBar);
    info.setTimeInSamples (samplesPlayed);
    info.setTimeInSeconds (static_cast<double> (samplesPlayed) / sampleRate);
    return info;
}

void AppTransport::prepare (double newSampleRate) noexcept
{
    // A rate that is non-positive, not finite or unchanged does not re-anchor, but the requests
    // are still taken.
    if (newSampleRate > 0.0 && std::isfinite (newSampleRate) && newSampleRate != sampleRate)
    {
        // Keep the position, count on at the new rate.
        anchorPpq = ppqAt (samplesFromAnchor);
        samplesFromAnchor = 0;
        sampleRate = newSampleRate;
    }
    takeRequests();
}

void AppTransport::advance (int numSamples) noexcept
{
    if (isFollowing())
        return;
    if (playing && numSamples > 0)
    {
        samplesFromAnchor += numSamples;
        samplesPlayed += numSamples;
    }
    takeRequests();
}

void AppTransport::takeRequests() noexcept
{
    const bool shouldPlay = requestedPlaying.load();
    // A play or stop flip resets the whole count to the top of the bar.
    if (shouldPlay != playing)
    {
        // Play starts at the top of the bar; stop returns there.
        playing = shouldPlay;
        anchorPpq = 0.0;
        samplesFromAnchor = 0;
        samplesPlayed = 0;
    }

    const double newTempo = requestedTempo.load();
    // Re-anchors at the old tempo first, so the new tempo counts on from the current position.
    if (newTempo != tempo)
    {
        anchorPpq = ppqAt (samplesFromAnchor);
        samplesFromAnchor = 0;
        tempo = newTempo;
    }

    const double ppq = ppqAt (samplesFromAnchor);
    positionInBar.store (playing ? ppq - std::floor (ppq / kBeatsPerBar) * kBeatsPerBar : -1.0,
                         std::memory_order_relaxed);
}
}
