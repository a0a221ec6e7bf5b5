#pragma once

#include <cmath>
#include <cstdint>
#include <functional>
#include <limits>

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

// How the transport moved since the block before, as the sequencer sees it.
enum class TransportMove
{
    started,    // it starts to play (after a stop, with the sequencer switched on, or at first)
    continued,  // it rolls on as the count from the anchor says
    corrected,  // it moved forward, changed tempo, or stepped back by less than a step
    relocated   // it moved back by a step or more (a locate, a loop), or its move is unknown
};

// Follows the host's transport from block to block. Hosts round the position they
// give for a block's first sample to a resolution of their own (Ardour to 1/1920 of a
// quarter note, a dozen samples), so positions taken one block at a time would move
// hits by a few samples, differently at every block size. While the transport rolls
// on at a steady tempo and each position the host gives lies within a millisecond of
// where the count from the anchor puts it, the count goes on from the anchor.
// Otherwise the host's position becomes the new anchor, and the move is named:
//  - a step back of less than a sixteenth note is a correction, as clocks make (a
//    tempo change inside the host's block, told only at the next one; a host
//    adjusting its clock): the song has not left the pass it is in;
//  - a step back of a sixteenth note or more is a relocation (a locate, a loop);
//  - a move forward, or a new tempo or rate, is a correction too: the song goes on.
// Without a tempo in the block before, where the song should be is unknown, and any
// move counts as a relocation.
class TransportFollower
{
public:
    struct Block
    {
        BlockClock clock;
        TransportMove move;
    };

    // A sixteenth note: a step back by this much or more leaves the pass.
    static constexpr double kRelocationQuarterNotes = 0.25;

    // The clock of a block whose first sample the host puts at hostPpq, and how the
    // transport got there.
    Block follow (double hostPpq, double bpm, double sampleRate, float swing, int numSamples) noexcept
    {
        Block block { { hostPpq, 0, bpm, sampleRate, swing, numSamples }, moveTo (hostPpq) };
        if (block.move == TransportMove::continued)
        {
            const std::equal_to<double> same;
            if (same (bpm, anchor.bpm) && same (sampleRate, anchor.sampleRate))
                block.clock = continuedClock (swing, numSamples);
            else
                block.move = TransportMove::corrected; // on time, at a new tempo or rate
        }

        rolling = true;
        anchor = block.clock;
        nextFirstSample = block.clock.firstSample + numSamples;
        return block;
    }

    // The transport stopped, or its position is not known: the next block starts anew.
    void stop() noexcept { rolling = false; }

private:
    BlockClock anchor;
    std::int64_t nextFirstSample = 0;
    bool rolling = false;

    // The anchor's count carried on to the block after the last one.
    BlockClock continuedClock (float swing, int numSamples) const noexcept
    {
        BlockClock clock = anchor;
        clock.firstSample = nextFirstSample;
        clock.swing = swing;
        clock.numSamples = numSamples;
        return clock;
    }

    TransportMove moveTo (double hostPpq) const noexcept
    {
        if (! rolling)
            return TransportMove::started;
        if (! anchor.canLocateSteps())
            return TransportMove::relocated;

        const double expected = continuedClock (anchor.swing, 1).positionAt (0);
        const double allowed = anchor.bpm / 60.0 * 0.001;
        if (std::abs (hostPpq - expected) <= allowed)
            return TransportMove::continued;
        return hostPpq <= expected - kRelocationQuarterNotes ? TransportMove::relocated : TransportMove::corrected;
    }
};

// Decides which steps fire as the song moves, from the step counts it reaches. The
// count entered last is kept through stops, so the sequencer knows the step it last
// entered wherever play starts again.
//  - Rolling on or corrected, a step fires when its count is greater than the count
//    entered last: a step that has played in this pass never fires again, whether the
//    song steps back a little or swing moves an odd step's start past the song.
//  - Relocated, the step landed in fires unless it is the step entered last (a loop
//    from the last step back to the first fires the first; a loop that keeps landing
//    in the step entered last fires it once).
//  - Started, the same, except that a start on a step's first sample always fires it
//    (play from the top after a stop inside the first step).
// A count before the song start (a count-in) clears the entered step, so the first
// step fires when the song reaches it.
class StepTracker
{
public:
    // The step (0 to 15) entered last, or -1.
    int currentStep() const noexcept { return stepOfCount (enteredCount); }

    // Enters the count reached by a move of the transport; true when its step fires.
    bool enter (double stepCount, TransportMove move, bool onStepStart = false) noexcept
    {
        if (std::isnan (stepCount))
            return false;
        if (stepCount < 0.0)
        {
            enteredCount = -1.0;
            return false;
        }

        const bool fires = (move == TransportMove::continued || move == TransportMove::corrected)
                               ? ! (stepCount <= enteredCount)
                               : (move == TransportMove::started && onStepStart) || stepOfCount (stepCount) != currentStep();
        if (fires || move == TransportMove::started || move == TransportMove::relocated)
            enteredCount = stepCount;
        return fires;
    }

private:
    double enteredCount = -1.0;
};

// The sixteen-step loop as it plays along with the host's transport: block by block,
// which steps fire, and at which sample of the block.
class StepSequencer
{
public:
    static constexpr int kNoStep = -1;

    // Starts a block whose first sample the rolling transport puts at hostPpq (a bpm
    // of 0: the host gives no tempo). Returns the step that fires at the block's first
    // sample, or kNoStep.
    int startBlock (double hostPpq, double bpm, double sampleRate, float swing, int numSamples) noexcept
    {
        const auto [blockClock, move] = follower.follow (hostPpq, bpm, sampleRate, swing, numSamples);
        const bool fires = tracker.enter (blockClock.stepCountAt (0), move, startsAStep (blockClock));

        // Without a usable tempo the block's steps are taken at its start only.
        clock = blockClock;
        nextStep = blockClock.canLocateSteps() ? blockClock.nextStepChange (0) : kNever;
        return fires ? tracker.currentStep() : kNoStep;
    }

    // A block in which the sequencer does not play: the transport stopped, its
    // position unknown, or the sequencer switched off.
    void skipBlock() noexcept
    {
        follower.stop();
        nextStep = kNever;
    }

    // The sample of the block at which the next step begins; past the block's end when
    // none does.
    int nextStepSample() const noexcept { return nextStep; }

    // Enters the step that begins at nextStepSample(). Returns it when it fires, or kNoStep.
    int enterNextStep() noexcept
    {
        if (nextStep >= clock.numSamples)
            return kNoStep;

        const int sample = nextStep;
        const bool fires = tracker.enter (clock.stepCountAt (sample), TransportMove::continued);
        nextStep = clock.nextStepChange (sample);
        return fires ? tracker.currentStep() : kNoStep;
    }

private:
    static constexpr int kNever = std::numeric_limits<int>::max();

    TransportFollower follower;
    StepTracker tracker;
    BlockClock clock;
    int nextStep = kNever;

    // True when the block's first sample is the first of its step: the sample before
    // it lies in an earlier step. Without a tempo, a position exactly on a step's start.
    static bool startsAStep (const BlockClock& blockClock) noexcept
    {
        const double countBefore = blockClock.canLocateSteps()
                                       ? blockClock.stepCountAt (-1)
                                       : stepCountAtPosition (blockClock.anchorPpq - BlockClock::kBoundaryTolerance, blockClock.swing);
        return countBefore < blockClock.stepCountAt (0);
    }
};
}
