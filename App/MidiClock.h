#pragma once

#include "clock/SongCurve.h"

#include <array>
#include <cmath>
#include <cstdint>
#include <utility>
#include <algorithm>

namespace zivo::app
{
// MIDI clock: 24 ticks to the quarter note, with Start, Stop, Continue and the Song
// Position Pointer (in sixteenth notes) to say where the song is.
namespace midiclock
{
constexpr std::uint8_t kTick = 0xF8, kStart = 0xFA, kContinue = 0xFB, kStop = 0xFC, kSongPosition = 0xF2;
constexpr int kTicksPerQuarter = 24;
constexpr int kTicksPerSixteenth = 6;
// The largest song position a pointer can say (14 bits of sixteenth notes).
constexpr int kLargestSongPosition = 0x3FFF;
}

// Sends MIDI clock for the transport the app plays, block by block: each tick on the
// first sample at or after its position, Start when play begins at the top, Stop when
// it stops, Continue when it goes on from where it stopped, and a Song Position Pointer
// first when it goes on from somewhere else (a locate, a loop). A song position points
// at a sixteenth note, so the clock resumes at the next one.
class ClockSender
{
public:
    // `write (frame, bytes, size)` sends one message; frames come in order.
    template <typename Write>
    void block (bool playing, double ppq, double bpm, double sampleRate, int numSamples, Write&& write) noexcept
    {
        using namespace midiclock;
        if (! playing || ! (bpm > 0.0) || ! (sampleRate > 0.0) || ! std::isfinite (ppq))
        {
            // A Start or Continue not sent yet needs no Stop.
            if (running && pending == 0)
                send (write, 0, kStop);
            running = false;
            pending = 0;
            return;
        }

        const double ticksPerSample = clock::quartersIn (1.0, bpm, sampleRate) * kTicksPerQuarter;
        const double tickAtStart = ppq * kTicksPerQuarter;
        const auto firstTickInBlock = static_cast<std::int64_t> (std::ceil (tickAtStart - kTolerance));

        if (running && std::abs (ppq - expectedPpq) * kTicksPerQuarter > 1.0)
        {
            // Moved by more than a tick while rolling: the receiver must stop to take
            // the new position.
            send (write, 0, kStop);
            running = false;
        }

        if (! running)
        {
            running = true;
            if (firstTickInBlock <= 0 && tickAtStart > -kTolerance)
            {
                nextTick = 0;
                pending = kStart;
                songPositionDue = false;
            }
            else
            {
                if (firstTickInBlock != nextTick)
                {
                    nextTick = roundUpToSixteenth (firstTickInBlock);
                    songPositionDue = true;
                }
                pending = kContinue;
            }
        }
        else if (firstTickInBlock > nextTick)
        {
            nextTick = firstTickInBlock; // a small step forward: no tick twice, none in the past
        }

        for (;; ++nextTick)
        {
            const double exactFrame = (static_cast<double> (nextTick) - tickAtStart) / ticksPerSample;
            const int frame = std::max (0, static_cast<int> (std::ceil (exactFrame - kFrameTolerance)));
            if (frame >= numSamples)
                break;
            if (songPositionDue)
            {
                const int sixteenths = static_cast<int> (std::min<std::int64_t> (nextTick / kTicksPerSixteenth, kLargestSongPosition));
                const std::uint8_t message[] { kSongPosition, static_cast<std::uint8_t> (sixteenths & 0x7F),
                                               static_cast<std::uint8_t> ((sixteenths >> 7) & 0x7F) };
                write (frame, message, sizeof (message));
                songPositionDue = false;
            }
            // Start or Continue goes right before the first tick, which the receiver
            // takes as the song position.
            if (pending != 0)
                send (write, frame, std::exchange (pending, std::uint8_t {}));
            send (write, frame, kTick);
        }

        expectedPpq = ppq + clock::quartersIn (numSamples, bpm, sampleRate);
    }

private:
    // A position this close before a tick counts as on it (quarter notes are computed
    // with rounding); a frame this close above a whole number is that frame.
    static constexpr double kTolerance = 1e-7;
    static constexpr double kFrameTolerance = 1e-6;

    template <typename Write>
    static void send (Write& write, int frame, std::uint8_t status) noexcept
    {
        write (frame, &status, std::size_t { 1 });
    }

    static std::int64_t roundUpToSixteenth (std::int64_t tick) noexcept
    {
        const std::int64_t sixteenth = midiclock::kTicksPerSixteenth;
        return tick <= 0 ? 0 : (tick + sixteenth - 1) / sixteenth * sixteenth;
    }

    bool running = false;
    bool songPositionDue = false;
    std::uint8_t pending = 0; // Start or Continue, sent with the next tick
    std::int64_t nextTick = 0; // the next tick to send, counted from the song start
    double expectedPpq = 0.0;
};

// Follows MIDI clock coming in: Start, Stop, Continue, the Song Position Pointer, and
// the tempo from the spacing of the ticks. The ticks of a USB MIDI interface wander by a
// millisecond either way, so the follower fits a straight line through the last two
// beats of ticks (their frames against their count): the line's slope is the tempo, and
// the song's position between ticks lies on it. When the ticks leave the line for good
// (two in a row more than 2 ms off, the same way) the tempo has changed, and the fit
// starts again from the newest ticks, so a change is followed within a beat.
// The song stops when the clock does: no tick for a beat at the last tempo.
class ClockFollower
{
public:
    struct Position
    {
        bool playing = false;
        double ppq = 0.0;
        double bpm = 120.0;
    };

    // The rate frames are counted at, and a tempo to start from before ticks have told one.
    void prepare (double newSampleRate, double initialBpm) noexcept
    {
        sampleRate = newSampleRate;
        if (count == 0)
            framesPerTick = framesPerTickAt (initialBpm);
    }

    // One message of the clock, at a frame of the app's running frame count; messages
    // come in order. Other messages are ignored.
    void handle (const std::uint8_t* data, int size, std::int64_t frame) noexcept
    {
        using namespace midiclock;
        if (size < 1)
            return;
        switch (data[0])
        {
            case kStart:    running = true; nextTick = 0; forgetTicksButTempo(); break;
            case kContinue: running = true; forgetTicksButTempo(); break;
            case kStop:     running = false; break;
            case kSongPosition:
                if (size >= 3 && ! running)
                    nextTick = static_cast<std::int64_t> ((data[1] & 0x7F) | ((data[2] & 0x7F) << 7)) * kTicksPerSixteenth;
                break;
            case kTick:     addTick (frame); break;
            default:        break;
        }
    }

    // Where the song is at a frame after the messages handed in so far.
    Position positionAt (std::int64_t frame) const noexcept
    {
        Position position;
        position.bpm = 60.0 * sampleRate / (midiclock::kTicksPerQuarter * framesPerTick);
        position.playing = running && count > 0
                           && static_cast<double> (frame - newestFrame()) < framesPerTick * midiclock::kTicksPerQuarter;
        position.ppq = tickAt (frame) / midiclock::kTicksPerQuarter;
        return position;
    }

private:
    static constexpr int kWindow = 2 * midiclock::kTicksPerQuarter;

    struct Tick
    {
        std::int64_t index;
        std::int64_t frame;
    };

    double framesPerTickAt (double bpm) const noexcept
    {
        return 60.0 * sampleRate / (std::max (bpm, 1.0) * midiclock::kTicksPerQuarter);
    }

    std::int64_t newestFrame() const noexcept { return ticks[(first + count - 1) % kWindow].frame; }

    // The tick count at a frame, on the fitted line.
    double tickAt (std::int64_t frame) const noexcept
    {
        if (count == 0)
            return static_cast<double> (nextTick);
        return lineTick + static_cast<double> (frame - lineFrame) / framesPerTick;
    }

    void forgetTicksButTempo() noexcept
    {
        count = 0;
        first = 0;
        offLine = 0;
    }

    void addTick (std::int64_t frame) noexcept
    {
        // After a pause without Stop, the clock goes on from the tick it reached.
        if (count > 0)
        {
            const double expectedFrame = static_cast<double> (lineFrame) + (static_cast<double> (nextTick) - lineTick) * framesPerTick;
            const double miss = static_cast<double> (frame) - expectedFrame;
            const double allowed = 0.002 * sampleRate;
            offLine = std::abs (miss) > allowed ? (offLine != 0 && (miss > 0) == (offLineSign > 0) ? offLine + 1 : 1) : 0;
            offLineSign = miss > 0 ? 1 : -1;
            if (offLine >= 2)
            {
                // The tempo changed: keep the tick before this one, the first off the line.
                const Tick kept = ticks[(first + count - 1) % kWindow];
                forgetTicksButTempo();
                append (kept);
            }
        }
        append ({ nextTick++, frame });
        fit();
    }

    void append (Tick tick) noexcept
    {
        if (count == kWindow)
        {
            first = (first + 1) % kWindow;
            --count;
        }
        ticks[(first + count) % kWindow] = tick;
        ++count;
    }

    // Least squares of the ticks' frames against their count.
    void fit() noexcept
    {
        const Tick& origin = ticks[first];
        if (count == 1)
        {
            lineTick = static_cast<double> (origin.index);
            lineFrame = origin.frame;
            return;
        }

        double meanIndex = 0.0, meanFrame = 0.0;
        for (int i = 0; i < count; ++i)
        {
            const Tick& tick = ticks[(first + i) % kWindow];
            meanIndex += static_cast<double> (tick.index - origin.index);
            meanFrame += static_cast<double> (tick.frame - origin.frame);
        }
        meanIndex /= count;
        meanFrame /= count;

        double covariance = 0.0, variance = 0.0;
        for (int i = 0; i < count; ++i)
        {
            const Tick& tick = ticks[(first + i) % kWindow];
            const double x = static_cast<double> (tick.index - origin.index) - meanIndex;
            covariance += x * (static_cast<double> (tick.frame - origin.frame) - meanFrame);
            variance += x * x;
        }
        if (variance > 0.0 && covariance > 0.0)
            framesPerTick = covariance / variance;

        // The line passes through the means.
        lineFrame = origin.frame + static_cast<std::int64_t> (std::llround (meanFrame));
        lineTick = static_cast<double> (origin.index) + meanIndex
                   - (meanFrame - static_cast<double> (lineFrame - origin.frame)) / framesPerTick;
    }

    double sampleRate = 48000.0;
    double framesPerTick = 1000.0;
    bool running = false;
    std::int64_t nextTick = 0; // the count of the next tick to come

    std::array<Tick, kWindow> ticks {};
    int first = 0, count = 0;
    int offLine = 0, offLineSign = 0;

    // A point of the fitted line: the tick count at a frame.
    double lineTick = 0.0;
    std::int64_t lineFrame = 0;
};
}
