#pragma once

#include "BlockPositions.h"
#include "HostReport.h"

#include <cmath>
#include <optional>
#include <utility>

namespace zivo::clock
{
// A host that loops without ending its block at the loop's end (most VST 3 hosts) says
// that it loops and where: the song returns to the loop's start on the sample it
// reaches the loop's end, inside the block.
struct LoopPoints
{
    // Loops shorter than this many samples are not followed inside a block.
    static constexpr double kShortestLoopSamples = 32.0;
    // A loop's end counts as reached this close before it (in quarter notes): positions
    // are computed with rounding.
    static constexpr double kTolerance = 1e-9;

    // The loop the host tells, when it can be followed.
    static std::optional<std::pair<double, double>> usable (const HostReport& report) noexcept
    {
        if (! report.loop.has_value())
            return std::nullopt;
        const auto [start, end] = *report.loop;
        const double samplesPerQuarter = report.sampleRate * 60.0 / report.bpm;
        const bool usable = std::isfinite (start) && std::isfinite (end) && start >= 0.0 && std::isfinite (samplesPerQuarter)
                            && samplesPerQuarter > 0.0 && (end - start) * samplesPerQuarter >= kShortestLoopSamples;
        return usable ? report.loop : std::nullopt;
    }

    // The first sample after the first at which the song reaches the loop's end, or
    // numSamples when it does not (or is past its end already).
    static int endWithin (const BlockPositions& block, double loopEnd) noexcept
    {
        const auto reached = [&] (int sample) { return block.positionAt (sample) + kTolerance >= loopEnd; };
        int last = block.numSamples - 1;
        if (last < 1 || reached (0) || ! reached (last))
            return block.numSamples;

        int first = 0; // not reached at `first`, reached at `last`
        while (last - first > 1)
        {
            const int middle = first + (last - first) / 2;
            (reached (middle) ? last : first) = middle;
        }
        return last;
    }
};
}
