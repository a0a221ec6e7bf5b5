#pragma once

#include <juce_audio_basics/juce_audio_basics.h>

#include "clock/SongCurve.h"

#include <atomic>
#include <cstdint>
#include <functional>
#include <optional>

namespace zivo::app
{
// The app's own transport: play and stop, a tempo, and the position of the one bar the
// drum machine loops over, handed to the plug-in as its host's play head.
//
// The message thread asks for changes (play, stop, a tempo); the audio thread takes
// them between two blocks, so a block never sees the transport change inside it. The
// app's engine calls advance() after the plug-in has processed a block, which moves
// the position on by that block's length.
//
// The position counts quarter notes from the start of play without ever jumping: the
// pattern is one bar, so counting on loops over it exactly, and a hit on the bar line
// lands on its sample.
//
// When the app follows another transport (JACK's, or MIDI clock), the audio thread
// hands each block's position in instead (follow()), and play and stop go to that
// transport (onPlayRequested).
class AppTransport final : public juce::AudioPlayHead
{
public:
    static constexpr double kMinimumTempo = 20.0;
    static constexpr double kMaximumTempo = 300.0;
    static constexpr double kDefaultTempo = 120.0;
    static constexpr int kBeatsPerBar = 4;

    // ---- message thread
    void setPlaying (bool shouldPlay) noexcept { requestedPlaying.store (shouldPlay); }
    // Whether it plays: the app's own transport, or the one it follows.
    bool isPlaying() const noexcept { return isFollowing() ? followedPlaying.load() : requestedPlaying.load(); }
    // Play or stop as the user asks it (the play button, the space bar).
    void togglePlaying();

    // While the app follows another transport, the user's play and stop go here (to
    // start or stop JACK's transport); unset, they do nothing.
    std::function<void (bool shouldPlay)> onPlayRequested;

    bool isFollowing() const noexcept { return following.load(); }
    // True while the tempo comes from elsewhere (another JACK timebase master, MIDI
    // clock): the user cannot change it then.
    bool isTempoFollowed() const noexcept { return isFollowing() && tempoFollowed.load(); }
    // The tempo it plays at: its own, or the one it follows.
    double getShownTempo() const noexcept { return isTempoFollowed() ? followedTempo.load() : getTempo(); }

    // Clamped to the transport's range; a value that is not a number is ignored.
    void setTempo (double bpm) noexcept;
    double getTempo() const noexcept { return requestedTempo.load(); }

    // Where the audio thread last was inside the bar, in quarter notes from its start
    // (0 to 4); -1 while stopped.
    double getPositionInBar() const noexcept { return positionInBar.load (std::memory_order_relaxed); }

    // ---- audio thread
    juce::Optional<PositionInfo> getPosition() const override;

    // The rate the position is counted at; takes the pending requests.
    void prepare (double sampleRate) noexcept;
    // Moves the position on by a block just processed, then takes the pending requests.
    void advance (int numSamples) noexcept;

    // This block's position comes from another transport: playing, quarter notes at
    // the block's first sample, tempo. tempoIsOwn says the tempo is the app's own.
    struct FollowedBlock
    {
        bool playing = false;
        double ppq = 0.0;
        double bpm = kDefaultTempo;
        bool tempoIsOwn = false;
        int beatsPerBar = kBeatsPerBar;
        int beatType = 4;
        double barStartPpq = 0.0;
        // The followed transport's sample clock at the block's first sample (JACK's
        // frame, or the app's own count under MIDI clock): the plug-in tells a locate
        // from a tempo told late by it.
        std::optional<std::int64_t> frame;
    };
    void follow (const FollowedBlock& block) noexcept;
    // Back to the app's own transport.
    void stopFollowing() noexcept;

private:
    void takeRequests() noexcept;
    double ppqAt (std::int64_t samplesFromAnchor) const noexcept;

    std::atomic<bool> requestedPlaying { false };
    std::atomic<double> requestedTempo { kDefaultTempo };
    std::atomic<double> positionInBar { -1.0 };
    std::atomic<bool> following { false }, followedPlaying { false }, tempoFollowed { false };
    std::atomic<double> followedTempo { kDefaultTempo };

    // Audio thread only.
    double sampleRate = 48000.0;
    bool playing = false;
    double tempo = kDefaultTempo;
    double anchorPpq = 0.0;              // the position where the tempo last changed
    std::int64_t samplesFromAnchor = 0;  // samples played since then
    std::int64_t samplesPlayed = 0;      // samples since play started
    FollowedBlock followed;
};
}
