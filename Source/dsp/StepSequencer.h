#pragma once

#include "../clock/LoopPoints.h"
#include "../clock/SongClock.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>
#include <optional>
#include <utility>

namespace zivo::dsp
{
// The sixteen-step loop follows the song's position: one step per sixteenth note,
// anchored at position 0. Steps come in pairs on an eighth note; swing (0 to 1) starts
// the odd step of each pair up to half a sixteenth late.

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

// Where the steps of one block (or part of one) begin: the step counts of its samples.
struct BlockSteps
{
    clock::BlockPositions positions;
    float swing = 0.0f;

    // A step boundary counts as reached this close before it (in quarter notes).
    // Positions are computed with rounding: a boundary that falls on a sample (every
    // sixteenth at 120 BPM and 48 kHz) may come out an ulp early or late depending on
    // where the count started, and a hit would move by a sample. The tolerance is far
    // below the spacing of samples (about 1e-6 quarter notes at 20 BPM and 384 kHz)
    // and far above the rounding.
    static constexpr double kBoundaryTolerance = 1e-9;

    int numSamples() const noexcept { return positions.numSamples; }

    double stepCountAt (int sample) const noexcept
    {
        return stepCountAtPosition (positions.positionAt (sample) + kBoundaryTolerance, swing);
    }

    // True when the block's steps can be located sample by sample: a known pace, and
    // every position of the block countable. Otherwise they are taken at its start.
    bool canLocateSteps() const noexcept
    {
        return positions.hasPace() && ! std::isnan (stepCountAt (positions.numSamples - 1));
    }

    // True when the first sample is the first of its step: the sample before it lies in
    // an earlier step. Without a pace, a position exactly on a step's start.
    bool startsAStep() const noexcept
    {
        const double countBefore = canLocateSteps() ? stepCountAt (-1)
                                                    : stepCountAtPosition (positions.positionAt (0) - kBoundaryTolerance, swing);
        return countBefore < stepCountAt (0);
    }

    // The first sample after `sample` at which another step count begins, or
    // numSamples when none does. Positions only grow within a block, and so do step
    // counts, so a bisection finds it in a few look-ups (two when no step begins).
    int nextStepChange (int sample) const noexcept
    {
        const double count = stepCountAt (sample);
        const auto isSameCount = [count] (double other) { return ! (other > count); };

        int last = numSamples() - 1;
        if (sample >= last || isSameCount (stepCountAt (last)))
            return numSamples();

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

// Decides which steps fire as the song moves, from the step counts it reaches. The
// count entered last is kept through stops, so the sequencer knows the step it last
// entered wherever play starts again.
//  - Rolling on or corrected, a step fires when its count is greater than the count
//    entered last: a step that has played in this pass never fires again, whether the
//    song steps back a little or swing moves an odd step's start past the song. A
//    correction forward (a faster tempo told late) fires the steps it passed over too,
//    at once, so that none is lost.
//  - Started or relocated, the step landed in fires when the song lands on its first
//    sample (play from the top, a loop back to a step's start), or when it is not the
//    step entered last (a loop from the last step back to the first fires the first; a
//    loop that keeps landing inside the step entered last fires it once).
// A count before the song start (a count-in) clears the entered step, so the first
// step fires when the song reaches it.
class StepTracker
{
public:
    // The most steps a correction catches up on: a bar's worth would be no song.
    static constexpr double kMostStepsCaughtUp = 4.0;

    // The step (0 to 15) entered last, or -1.
    int currentStep() const noexcept { return stepOfCount (enteredCount); }

    // Enters the count reached by a move of the transport; true when its step fires.
    bool enter (double stepCount, clock::TransportMove move, bool onStepStart = false) noexcept
    {
        using clock::TransportMove;
        skipped = 0.0;
        if (std::isnan (stepCount))
            return false;
        if (stepCount < 0.0)
        {
            enteredCount = -1.0;
            return false;
        }

        const bool rolledOn = move == TransportMove::continued || move == TransportMove::corrected;
        const bool fires = rolledOn ? ! (stepCount <= enteredCount) : onStepStart || stepOfCount (stepCount) != currentStep();
        if (fires && move == TransportMove::corrected && enteredCount >= 0.0)
            skipped = std::min (stepCount - enteredCount - 1.0, kMostStepsCaughtUp);
        if (fires || ! rolledOn)
            enteredCount = stepCount;
        return fires;
    }

    // The steps a correction passed over before the one it entered, oldest first: how
    // many there are, and the step of each.
    int stepsPassedOver() const noexcept { return static_cast<int> (skipped); }
    int stepPassedOver (int index) const noexcept { return stepOfCount (enteredCount - skipped + index); }

private:
    double enteredCount = -1.0;
    double skipped = 0.0;
};

// The sixteen-step loop as it plays along with the host's transport: block by block,
// which steps fire, and at which sample of the block. The song's clock follows the
// host; the sequencer enters the steps the song reaches.
//
// Nothing past a told loop's end fires, and the step at the loop's start fires on the
// sample the song returns to it.
class StepSequencer
{
public:
    static constexpr int kNoStep = -1;

    // Follows the host through one block. With playsSteps, enters the step at the
    // block's first sample and returns it when it fires; without (the sequencer switched
    // off, the song followed all the same) enters none.
    int startBlock (const clock::HostReport& report, float swingNow, bool playsSteps = true) noexcept
    {
        loop = clock::LoopPoints::usable (report);
        const bool wrapUndone = loop.has_value() && undoesTheWrap (report);
        const auto told = loop.has_value() ? alongTheLoop (report) : report;
        if (report.told)
            returnedByTelling = told.ppq != report.ppq;
        const auto block = songClock.follow (told);
        if (! block.has_value() || ! playsSteps)
        {
            // Played again, the sequencer starts where the song is.
            resumes = true;
            nextStep = kNever;
            returnFiredEarly = false;
            return kNoStep;
        }

        swing = swingNow;
        auto move = resumes ? clock::TransportMove::started : block->move;
        resumes = false;
        if (wrapUndone && move != clock::TransportMove::started)
        {
            // The pass goes on where it was: its steps have played, and so has the
            // loop's start, early.
            tracker = trackerBeforeWrap;
            move = clock::TransportMove::corrected;
            returnFiredEarly = true;
        }
        else if (move != clock::TransportMove::continued && move != clock::TransportMove::corrected)
            returnFiredEarly = false;
        return enterSegment (block->positions, move, 0);
    }

    // The sample of the block at which the next step begins (or the song loops back);
    // past the block's end when none does.
    int nextStepSample() const noexcept { return nextStep; }

    // Enters the step that begins at nextStepSample(), or the one the loop returns to
    // there. Returns it when it fires, or kNoStep.
    int enterNextStep() noexcept
    {
        if (queued < numQueued)
            return takeQueued();

        if (nextStep >= segmentStart + steps.numSamples())
        {
            if (loopReturn == kNever || nextStep != loopReturn || ! loop.has_value())
                return kNoStep;
            // The song reaches the loop's end: the rest of the block counts from its start.
            const double overshoot = steps.positions.positionAt (loopReturn - segmentStart) - loop->second;
            const auto rest = songClock.wrap (loop->first + std::max (overshoot, 0.0), loopReturn, blockLength - loopReturn);
            trackerBeforeWrap = tracker;
            const bool firedEarly = std::exchange (returnFiredEarly, false);
            const int step = enterSegment (rest, clock::TransportMove::relocated, loopReturn);
            return firedEarly ? kNoStep : step;
        }

        const int sample = nextStep - segmentStart;
        const bool fires = tracker.enter (steps.stepCountAt (sample), clock::TransportMove::continued);
        findNextStep (sample);
        return fires ? tracker.currentStep() : kNoStep;
    }

private:
    static constexpr int kNever = std::numeric_limits<int>::max();
    static constexpr int kMostQueued = static_cast<int> (StepTracker::kMostStepsCaughtUp) + 1;

    clock::SongClock songClock;
    StepTracker tracker;
    float swing = 0.0f;
    bool resumes = true;
    // The part of the block being played: all of it, or the part up to the loop's end,
    // or after it.
    BlockSteps steps;
    int segmentStart = 0;
    int blockLength = 0;
    int nextStep = kNever;
    std::optional<std::pair<double, double>> loop;
    int loopReturn = kNever; // the sample of the block where the song reaches the loop's end
    // Steps that fire together at the segment's first sample after a correction: those it
    // passed over, then the one it landed in; and where the next step begins after them.
    std::array<int, kMostQueued> queue {};
    int numQueued = 0, queued = 0;
    int nextStepAfterQueue = kNever;
    // The steps entered before the song last returned to the loop's start; and whether
    // that return was the count's alone, told against by the host, so that its step has
    // played before the song's own return.
    StepTracker trackerBeforeWrap;
    bool returnFiredEarly = false;
    // The last position told was the loop's end, taken for its start.
    bool returnedByTelling = false;

    // The count reached the loop's end before the song did (a slower tempo the host
    // told late, from the block after it began): the host tells a position between its
    // last one before the return and the loop's end, away from the count.
    bool undoesTheWrap (const clock::HostReport& report) const noexcept
    {
        if (! report.told || ! report.ppq.has_value() || ! songClock.isRolling() || ! songClock.wrappedSinceTold())
            return false;
        const double window = clock::HostResolution::evidence (report.bpm);
        const double told = *report.ppq;
        return told >= songClock.lastToldBeforeWrap() - window && told < loop->second - window
               && std::abs (told - songClock.countOfNextBlock()) > window;
    }

    // A looping host that tells the loop's end as the song rolls on to it (rounded, or a
    // hair late), or a hair before it just after the song returned to the loop's start
    // (here, or by a position told so), tells the loop's start: its sample clock, at the
    // end, says nothing of that. A locate to the loop's end is a locate.
    clock::HostReport alongTheLoop (const clock::HostReport& report) const noexcept
    {
        if (! report.told || ! report.ppq.has_value() || ! songClock.isRolling())
            return report;
        const double end = loop->second, told = *report.ppq;
        const double window = clock::HostResolution::evidence (report.bpm);
        // Rolled up to the end, not landed on it: a song that a locate put at the loop's
        // end plays on from there.
        const bool returned = songClock.wrappedSinceTold() || returnedByTelling;
        const bool rolledToTheEnd = returned || (songClock.countOfLastBlock() < end && std::abs (songClock.countOfNextBlock() - end) <= window);
        if (rolledToTheEnd && ! returned && told < loop->first && told >= loop->first - window)
        {
            // Back at the loop's start, told a hair before it: the start.
            auto atTheStart = report;
            atTheStart.ppq = loop->first;
            return atTheStart;
        }
        if (! rolledToTheEnd || told > end + window || told < end - (returned ? window : 0.0))
            return report;
        auto folded = report;
        folded.ppq = loop->first + std::max (told - end, 0.0); // never before the start: no count-in
        folded.frame.reset();
        return folded;
    }

    int takeQueued() noexcept
    {
        const int step = queue[(size_t) queued++];
        if (queued == numQueued)
            nextStep = nextStepAfterQueue;
        return step;
    }

    // Enters a part of the block, from block sample `start` to the block's end or the
    // loop's end: fires the step at its first sample when it does, finds the next.
    int enterSegment (const clock::BlockPositions& positions, clock::TransportMove move, int start) noexcept
    {
        steps = { positions, swing };
        segmentStart = start;
        if (start == 0)
            blockLength = positions.numSamples;
        loopReturn = kNever;
        numQueued = queued = 0;

        const bool fires = tracker.enter (steps.stepCountAt (0), move, steps.startsAStep());

        if (! steps.canLocateSteps())
            nextStep = kNever;
        else
        {
            if (loop.has_value())
                if (const int end = clock::LoopPoints::endWithin (positions, loop->second); end < positions.numSamples)
                {
                    steps.positions.numSamples = end;
                    loopReturn = segmentStart + end;
                }
            findNextStep (0);
        }

        if (! fires)
            return kNoStep;
        if (tracker.stepsPassedOver() == 0)
            return tracker.currentStep();

        // A correction forward: the steps it passed over fire first, then the landed one.
        for (int i = 0; i < tracker.stepsPassedOver(); ++i)
            queue[(size_t) numQueued++] = tracker.stepPassedOver (i);
        queue[(size_t) numQueued++] = tracker.currentStep();
        nextStepAfterQueue = nextStep;
        nextStep = segmentStart;
        return takeQueued();
    }

    void findNextStep (int sample) noexcept
    {
        nextStep = segmentStart + steps.nextStepChange (sample);
        if (nextStep >= segmentStart + steps.numSamples())
            nextStep = loopReturn;
    }
};
}
