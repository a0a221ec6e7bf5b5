#pragma once

#include "SongCurve.h"

#include <cmath>
#include <cstdint>

namespace zivo::clock
{
// The song's position at every sample of one block, or of the part of it up to where
// the host's loop returns.
struct BlockPositions
{
    SongCurve curve;
    std::int64_t fromAnchor = 0; // samples from the curve's anchor to the first sample
    int numSamples = 0;

    double positionAt (int sample) const noexcept { return curve.positionAt (fromAnchor + sample); }

    // True when the song's pace through the block is known: a tempo and a rate.
    // Otherwise only its first sample's position is.
    bool hasPace() const noexcept { return curve.hasPace() && numSamples > 0; }
};
}
