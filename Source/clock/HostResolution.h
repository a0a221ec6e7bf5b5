#pragma once

#include <algorithm>

namespace zivo::clock
{
// How precisely hosts tell where the song is. Many round the position to ticks
// (Ardour and JACK timebase masters to 1/1920 of a quarter note, a dozen samples at
// 120 BPM and almost 75 at 20 BPM); others tell it with a jitter of up to half a
// millisecond either way. Two told positions, or a told one and a count anchored on a
// told one, can differ by a tick or a millisecond for that alone.
struct HostResolution
{
    static constexpr double kTickQuarterNotes = 1.0 / 1920.0;
    static constexpr double kJitterSeconds = 0.0005;

    // How far (in quarter notes) a told position may lie from where the song should be
    // and still be the same song: a little over a tick at this tempo or twice the
    // jitter, whichever is longer.
    static double window (double bpm) noexcept
    {
        return std::max (1.25 * kTickQuarterNotes, 2.2 * kJitterSeconds * bpm / 60.0);
    }
};
}
