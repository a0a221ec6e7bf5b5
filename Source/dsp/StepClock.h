#pragma once

#include <cmath>

namespace zivo::dsp
{
// The sixteen-step loop follows the host's musical position: one step per sixteenth
// note, anchored at position 0. Steps come in pairs on an eighth note; swing (0 to 1)
// starts the odd step of each pair up to half a sixteenth late.
//
// Returns the step (0 to 15) at a position in quarter notes, or -1 for a position
// before the song start (a pre-roll or count-in) or one too large to count steps in.
inline int stepAtPosition (double ppqPosition, float swing) noexcept
{
    const double u = ppqPosition * 4.0;
    if (! std::isfinite (u) || u < 0.0)
        return -1;

    const double pair = std::floor (u * 0.5);
    const double r = u - 2.0 * pair;
    const double split = static_cast<double> (swing) * 0.5 + 1.0;
    const double step = 2.0 * pair + (r >= split ? 1.0 : 0.0);

    // The counts are whole numbers held exactly in double, so the remainder is exact;
    // doing it in double keeps positions far beyond any integer range safe.
    const int index = static_cast<int> (std::fmod (step, 16.0));
    return index >= 0 && index < 16 ? index : 0;
}
}
