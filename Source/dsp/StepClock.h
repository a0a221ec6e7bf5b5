#pragma once

#include <cmath>
#include <cstdint>
#include <functional>

namespace zivo::dsp
{
// The sixteen-step loop follows the host's musical position: one step per sixteenth
// note, anchored at position 0. Steps come in pairs on an eighth note; swing (0 to 1)
// starts the odd step of each pair up to half a sixteenth late.

// How many steps have begun since the song start at a position in quarter notes,
// swing included: 0 inside the first step, and never smaller at a later position.
// -1 for a position before the song start (a pre-roll or count-in); NaN for one that
// is not finite or too large to count sixteenths in.
inline double stepCountAtPosition (double ppqPosition, float swing) noexcept
{
    const double u = ppqPosition * 4.0;
    if (! std::isfinite (u))
        return std::nan ("");
    if (u < 0.0)
        return -1.0;

    const double pair = std::floor (u * 0.5);
    const double r = u - 2.0 * pair;
    const double split = static_cast<double> (swing) * 0.5 + 1.0;
    return 2.0 * pair + (r >= split ? 1.0 : 0.0);
}

// The step (0 to 15) a step count falls on, or -1 when the count has no step.
inline int stepOfCount (double stepCount) noexcept
{
    if (! (stepCount >= 0.0))
        return -1;

    // The counts are whole numbers held exactly in double, so the remainder is exact;
    // doing it in double keeps positions far beyond any integer range safe.
    const int index = static_cast<int> (std::fmod (stepCount, 16.0));
    return index >= 0 && index < 16 ? index : 0;
}

// Returns the step (0 to 15) at a position in quarter notes, or -1 for a position
// before the song start or one that is not finite or too large to count steps in.
inline int stepAtPosition (double ppqPosition, float swing) noexcept
{
    return stepOfCount (stepCountAtPosition (ppqPosition, swing));
}

// The musical positions of the samples of one audio block, counted from an anchor:
// a position the host gave, at or before the block's first sample. Also finds where
// inside the block new steps begin.
struct BlockClock
{
    double anchorPpq = 0.0;        // quarter notes at the anchor
    std::int64_t firstSample = 0;  // samples from the anchor to the block's first sample
    double bpm = 0.0;              // quarter notes per minute
    double sampleRate = 0.0;
    float swing = 0.0f;
    int numSamples = 0;

    // A step boundary counts as reached this close before it (in quarter notes).
    // Positions are computed with rounding: a boundary that falls on a sample (every
    // sixteenth at 120 BPM and 48 kHz) may come out an ulp early or late depending on
    // where the count started, and a hit would move by a sample. The tolerance is far
    // below the spacing of samples (about 1e-6 quarter notes at 20 BPM and 384 kHz)
    // and far above the rounding.
    static constexpr double kBoundaryTolerance = 1e-9;

    // True when the block's steps can be located sample by sample: a positive, finite
    // tempo and rate, and every position of the block countable. Otherwise the
    // block's steps can only be taken at its start.
    bool canLocateSteps() const noexcept
    {
        return std::isfinite (bpm) && bpm > 0.0 && std::isfinite (sampleRate) && sampleRate > 0.0
               && numSamples > 0 && ! std::isnan (stepCountAt (numSamples - 1));
    }

    double positionAt (int sample) const noexcept
    {
        const auto fromAnchor = firstSample + sample;
        return fromAnchor == 0 ? anchorPpq : anchorPpq + static_cast<double> (fromAnchor) * bpm / 60.0 / sampleRate;
    }

    double stepCountAt (int sample) const noexcept
    {
        return stepCountAtPosition (positionAt (sample) + kBoundaryTolerance, swing);
    }

    // The first sample after `sample` at which another step count begins, or
    // numSamples when none does. Positions only grow within a block, and so do step
    // counts, so a bisection finds it in a few look-ups (two when no step begins).
    int nextStepChange (int sample) const noexcept
    {
        // Counts are whole numbers, held exactly, and never decrease: a count that is
        // not greater is the same.
        const double count = stepCountAt (sample);
        const auto isSameCount = [count] (double other) { return ! (other > count); };

        int last = numSamples - 1;
        if (sample >= last || isSameCount (stepCountAt (last)))
            return numSamples;

        // Invariant: the count at `sample` is still the old one, at `last` a new one.
        while (last - sample > 1)
        {
            const int middle = sample + (last - sample) / 2;
            if (isSameCount (stepCountAt (middle)))
                sample = middle;
            else
                last = middle;
        }
        return last;
    }
};

// Follows the host's transport from block to block. Hosts round the position they
// give for a block's first sample to a resolution of their own (Ardour to 1/1920 of a
// quarter note, a dozen samples), so positions taken one block at a time would move
// hits by a few samples, differently at every block size. While the transport rolls
// on at a steady tempo and each position the host gives lies within a millisecond of
// where the count from the anchor puts it, the count goes on from the anchor. A jump
// (a locate, a loop), a new tempo or rate, or a restart takes the host's position as
// the new anchor.
class TransportFollower
{
public:
    // The clock of a block whose first sample the host puts at hostPpq.
    BlockClock clockFor (double hostPpq, double bpm, double sampleRate, float swing, int numSamples) noexcept
    {
        BlockClock clock { hostPpq, 0, bpm, sampleRate, swing, numSamples };
        const std::equal_to<double> same;
        if (following && same (bpm, anchor.bpm) && same (sampleRate, anchor.sampleRate))
        {
            BlockClock continued = anchor;
            continued.firstSample = nextFirstSample;
            continued.swing = swing;
            continued.numSamples = numSamples;
            const double allowed = bpm / 60.0 * 0.001;
            if (std::abs (continued.positionAt (0) - hostPpq) <= allowed)
                clock = continued;
        }

        following = clock.canLocateSteps();
        anchor = clock;
        nextFirstSample = clock.firstSample + numSamples;
        return clock;
    }

    // The transport stopped, or its position is not known: the next block anchors anew.
    void stop() noexcept { following = false; }

private:
    BlockClock anchor;
    std::int64_t nextFirstSample = 0;
    bool following = false;
};
}
