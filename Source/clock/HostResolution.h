#pragma once

#include <algorithm>
#include <cmath>

namespace zivo::clock
{
// How precisely hosts tell where the song is. Many round the position to ticks
// (Ardour and JACK timebase masters to 1/1920 of a quarter note: a dozen samples at
// 120 BPM, almost 75 at 20 BPM); others tell it with a jitter of up to half a
// millisecond either way.
struct HostResolution
{
    static constexpr double kTickQuarterNotes = 1.0 / 1920.0;
    static constexpr double kJitterSeconds = 0.0005;

    // How far (in quarter notes) a told position may lie from the count and the count
    // still be kept: a little over a tick at this tempo, what rounding explains. A
    // position further off becomes the count; one that jitters is within half a
    // millisecond of the song all the same.
    static double window (double) noexcept { return 1.25 * kTickQuarterNotes; }

    // The furthest a host's resolution puts a told position from the song: a position
    // on a whole tick may have been cut down to it (a JACK timebase master's bar, beat
    // and tick), a tick; any other, rounded or jittered, half a tick. Told positions off
    // the count by more, on the same side twice running, show the count is off (a change
    // of pace found a block late), not the host's resolution.
    static double resolutionAt (double ppq) noexcept
    {
        const double ticks = ppq / kTickQuarterNotes;
        const bool wholeTicks = std::abs (ticks - std::round (ticks)) < 1.0e-6;
        return wholeTicks ? kTickQuarterNotes : 0.5 * kTickQuarterNotes;
    }

    // How far (in quarter notes) told positions must leave a line, or each other, to show
    // more than the host's resolution (a pace of their own, a jump): a little over a tick
    // at this tempo or twice the jitter, whichever is longer.
    static double evidence (double bpm) noexcept
    {
        return std::max (1.25 * kTickQuarterNotes, 2.2 * kJitterSeconds * bpm / 60.0);
    }
};
}
