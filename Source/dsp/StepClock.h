#pragma once

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <functional>
#include <limits>
#include <optional>
#include <utility>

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
    corrected,  // the song went on, at another place or pace than counted (a tempo change told late)
    relocated   // it jumped: a locate, a loop, or a move whose cause is unknown
};

// The transport at a block's first sample, as the host tells it.
struct HostTransport
{
    double ppq = 0.0;        // quarter notes since the song start
    double bpm = 0.0;        // the tempo the host tells; 0 when it tells none
    double sampleRate = 0.0;
    float swing = 0.0f;
    int numSamples = 0;
    // The host's own sample clock at the block's first sample, when it tells one.
    std::optional<std::int64_t> samplePosition;
    // The loop the host plays, in quarter notes, when it loops and tells where.
    std::optional<std::pair<double, double>> loop;
    // False when the host told nothing for this block, and the position is the last one
    // it told, carried forward at its tempo (LV2 hosts tell it only now and then).
    bool told = true;
};

// The pace a host's position moves at, measured from the positions it tells while it
// tells the same tempo. While the positions keep to the count at that tempo (within
// what rounding to Ardour's ticks of 1/1920 of a quarter note explains) the told
// tempo holds. Once they drift from it (through a tempo ramp Ardour tells the ramp's
// first tempo), the pace is measured between told positions a tenth of a second or
// more apart, and how it changes from one such stretch to the one before: a pace that
// changes in step with the position, as through a ramp whose tempo is linear in
// quarter notes (Ardour's). It follows a ramp from hosts that tell every block and
// from hosts that tell once a beat alike.
class PaceModel
{
public:
    // A position that drifts further than this from the count at the told tempo moves
    // at a pace of its own. Two of Ardour's positions differ from an exact count by
    // less than one tick.
    static constexpr double kDriftQuarterNotes = 1.25 / 1920.0;
    // The shortest time between the positions the curve goes through: long enough for
    // the ticks to matter little, short enough to follow a ramp.
    static constexpr double kSpanSeconds = 0.1;

    void reset() noexcept
    {
        count = 0;
        lastOnCount = 0;
        elapsed = 0;
        drifting = false;
        curve.reset();
    }

    // Starts anew from a position told at a tempo.
    void start (double ppq, double bpm, double sampleRate) noexcept
    {
        reset();
        tempo = { bpm, sampleRate };
        add (ppq);
    }

    bool isEmpty() const noexcept { return count == 0; }
    bool isDrifting() const noexcept { return drifting; }
    const std::pair<double, double>& toldTempo() const noexcept { return tempo; }

    // Adds the position told for the block that starts now, numSamples long; returns
    // the tempo to count it at.
    double told (double ppq, int numSamples) noexcept
    {
        add (ppq);
        const auto& first = points[0];
        drifting = drifting || std::abs (ppq - (first.ppq + toldPace() * static_cast<double> (elapsed - first.sample))) > kDriftQuarterNotes;
        if (! drifting)
        {
            lastOnCount = count - 1;
            return tempo.first;
        }

        fitCurve();
        return bpmOver (numSamples);
    }

    // While the position drifts: where the curve puts the song now, and the tempo to
    // count the next numSamples at. Only once a position has been told since the start.
    bool hasCurve() const noexcept { return curve.has_value(); }
    double positionNow() const noexcept { return curve->positionAt (elapsed); }
    double bpmOver (int numSamples) const noexcept
    {
        const double bpm = curve->paceAt (static_cast<double> (elapsed) + 0.5 * numSamples) * 60.0 * tempo.second;
        return std::isfinite (bpm) && bpm > 0.0 ? bpm : tempo.first;
    }

    // Time goes on by a block.
    void advance (int numSamples) noexcept { elapsed += numSamples; }

private:
    struct Point
    {
        std::int64_t sample;
        double ppq;
    };

    // The song's position from the latest told one on, with a pace that changes by
    // `growth` (per sample) for each quarter note the song moves:
    // dp/dt = pace + growth (p - lastPpq), so p = lastPpq + pace (e^(growth t) - 1) / growth.
    struct Curve
    {
        double lastSample, lastPpq, pace, growth;

        double positionAt (double sample) const noexcept
        {
            const double t = sample - lastSample;
            return lastPpq + (std::abs (growth * t) < 1e-12 ? pace * t : pace * std::expm1 (growth * t) / growth);
        }
        double paceAt (double sample) const noexcept { return pace * std::exp (growth * (sample - lastSample)); }
    };

    static constexpr int kCapacity = 256;

    // points[0] is the first position since the start; the others are a ring of the latest.
    std::array<Point, kCapacity> points {};
    int count = 0;
    int lastOnCount = 0; // the latest point still on the count at the told tempo
    std::int64_t elapsed = 0;
    bool drifting = false;
    std::pair<double, double> tempo { 0.0, 0.0 };
    std::optional<Curve> curve;

    double toldPace() const noexcept { return tempo.first / 60.0 / tempo.second; }

    const Point& fromLatest (int back) const noexcept
    {
        const int index = count - 1 - back;
        return index == 0 ? points[0] : points[(size_t) (1 + (index - 1) % (kCapacity - 1))];
    }

    void add (double ppq) noexcept
    {
        const Point point { elapsed, ppq };
        if (count == 0)
            points[0] = point;
        else
            points[(size_t) (1 + (count - 1) % (kCapacity - 1))] = point;
        ++count;
    }

    // The latest point at least kSpanSeconds before the one `back` from the latest, from
    // those still kept; -1 when there is none.
    int pointBefore (int back) const noexcept
    {
        const auto span = static_cast<std::int64_t> (kSpanSeconds * tempo.second);
        const auto before = fromLatest (back).sample - span;
        // The ring keeps the latest kCapacity - 1 points, and points[0].
        const int kept = std::min (count, kCapacity - 1);
        for (int earlier = back + 1; earlier < kept; ++earlier)
            if (fromLatest (earlier).sample <= before)
                return earlier;
        return -1;
    }

    void fitCurve() noexcept
    {
        if (count < 2)
        {
            curve.reset();
            return;
        }
        const auto paceBetween = [] (const Point& from, const Point& to)
        {
            return (to.ppq - from.ppq) / static_cast<double> (to.sample - from.sample);
        };

        const auto& last = fromLatest (0);
        int middleBack = pointBefore (0);
        if (middleBack < 0)
            middleBack = 1;
        const auto& middle = fromLatest (middleBack);
        const double latePace = paceBetween (middle, last);

        // Each stretch's pace is the pace at its middle quarter note, closely enough. Where
        // the drift began after the middle position, the pace there was the told one
        // (the ramp's start: the stretch before it knows nothing of the ramp).
        double growth = 0.0;
        const double lateMiddle = 0.5 * (last.ppq - middle.ppq);
        if (count - 1 - middleBack <= lastOnCount)
        {
            if (lateMiddle > 0.0)
                growth = (latePace - toldPace()) / lateMiddle;
        }
        else if (const int firstBack = pointBefore (middleBack); firstBack > middleBack)
        {
            const auto& first = fromLatest (firstBack);
            const double moved = 0.5 * (last.ppq - first.ppq);
            if (moved > 0.0)
                growth = (latePace - paceBetween (first, middle)) / moved;
        }
        const double paceAtLast = latePace + growth * lateMiddle;
        curve = Curve { static_cast<double> (last.sample), last.ppq, paceAtLast, growth };
    }
};

// Follows the host's transport from block to block. Hosts round the position they
// give for a block's first sample to a resolution of their own (Ardour to 1/1920 of a
// quarter note, a dozen samples), so positions taken one block at a time would move
// hits by a few samples, differently at every block size. While the transport rolls
// on at a steady tempo and each position the host gives lies within a millisecond of
// where the count from the anchor puts it, the count goes on from the anchor.
// Otherwise the host's position becomes the new anchor, and the move is named:
//  - with the host's sample clock running on from the last block, the song went on:
//    a correction, whatever its size (a tempo change inside the host's block, told
//    only at the next one), unless the song is now before the last block's start,
//    where no tempo can take it; with the clock jumping, a relocation;
//  - without a sample clock, a step back of a sixteenth note or more is a relocation
//    (a locate, a loop), any other move a correction: the song has not left its pass.
// Without a tempo in the block before, where the song should be is unknown, and any
// move counts as a relocation.
//
// The tempo a host tells is not always the pace its position moves at: through a
// tempo ramp Ardour tells the ramp's first tempo for every block while its position
// follows the ramp. A host that tells a new tempo is believed at once; while it tells
// the same one, the pace comes from its positions (PaceModel).
class TransportFollower
{
public:
    struct Block
    {
        BlockClock clock;
        TransportMove move;
    };

    // A sixteenth note: without a sample clock, a step back by this much or more leaves
    // the pass.
    static constexpr double kRelocationQuarterNotes = 0.25;

    // The clock of a block, and how the transport got there.
    Block follow (const HostTransport& now) noexcept
    {
        // A block the host tells nothing about goes on from the count.
        if (rolling && ! now.told && anchor.canLocateSteps())
            return remember (countOn (now), now);

        const auto move = moveTo (now);
        const double bpm = paceFor (now, move);
        Block block { { now.ppq, 0, bpm, now.sampleRate, now.swing, now.numSamples }, move };
        if (block.move == TransportMove::continued)
        {
            // A drifting position's pace is only as good as the host's positions: each
            // block it tells counts from there.
            const std::equal_to<double> same;
            if (! pace.isDrifting() && same (bpm, anchor.bpm) && same (now.sampleRate, anchor.sampleRate))
                block.clock = continuedClock (now.swing, now.numSamples);
            else
                block.move = TransportMove::corrected; // on time, at a new tempo or rate
        }
        return remember (block, now);
    }

    // The host's loop took the song back to loopPpq at a sample of the block: the rest
    // of the block, numSamples long, counts on from there at the same pace.
    Block wrap (double loopPpq, int numSamples) noexcept
    {
        Block block { { loopPpq, 0, anchor.bpm, anchor.sampleRate, anchor.swing, numSamples }, TransportMove::relocated };
        anchor = block.clock;
        nextFirstSample = numSamples;
        lastBlockStart = loopPpq;
        // The host's next position counts from the loop's start, not from the block's.
        lastSamplePosition.reset();
        pace.reset();
        return block;
    }

    // The transport stopped, or its position is not known: the next block starts anew.
    void stop() noexcept { rolling = false; }

private:
    BlockClock anchor;
    std::int64_t nextFirstSample = 0;
    bool rolling = false;
    double lastBlockStart = 0.0;
    std::optional<std::int64_t> lastSamplePosition;
    int lastNumSamples = 0;
    PaceModel pace;

    Block remember (const Block& block, const HostTransport& now) noexcept
    {
        rolling = true;
        anchor = block.clock;
        nextFirstSample = block.clock.firstSample + now.numSamples;
        lastBlockStart = block.clock.positionAt (0);
        lastSamplePosition = now.samplePosition;
        lastNumSamples = now.numSamples;
        return block;
    }

    // The anchor's count carried on to the block after the last one.
    BlockClock continuedClock (float swing, int numSamples) const noexcept
    {
        BlockClock clock = anchor;
        clock.firstSample = nextFirstSample;
        clock.swing = swing;
        clock.numSamples = numSamples;
        return clock;
    }

    // A block the host told nothing about: the count goes on, along the pace's curve
    // while the position drifts.
    Block countOn (const HostTransport& now) noexcept
    {
        Block block { continuedClock (now.swing, now.numSamples), TransportMove::continued };
        if (pace.isDrifting() && pace.hasCurve())
            block = { { pace.positionNow(), 0, pace.bpmOver (now.numSamples), now.sampleRate, now.swing, now.numSamples },
                      TransportMove::corrected };
        pace.advance (now.numSamples);
        return block;
    }

    TransportMove moveTo (const HostTransport& now) const noexcept
    {
        if (! rolling)
            return TransportMove::started;
        if (! anchor.canLocateSteps())
            return TransportMove::relocated;

        const double expected = continuedClock (anchor.swing, 1).positionAt (0);
        const double allowed = anchor.bpm / 60.0 * 0.001;
        if (std::abs (now.ppq - expected) <= allowed)
            return TransportMove::continued;

        if (clockRanOn (now))
            return now.ppq >= lastBlockStart - allowed ? TransportMove::corrected : TransportMove::relocated;
        if (now.samplePosition.has_value() && lastSamplePosition.has_value())
            return TransportMove::relocated;
        return now.ppq <= expected - kRelocationQuarterNotes ? TransportMove::relocated : TransportMove::corrected;
    }

    bool clockRanOn (const HostTransport& now) const noexcept
    {
        return now.samplePosition.has_value() && lastSamplePosition.has_value()
               && *now.samplePosition == *lastSamplePosition + lastNumSamples;
    }

    // The tempo to count the block at: the told one, or the pace the host's position
    // moves at while it drifts from the told one.
    double paceFor (const HostTransport& now, TransportMove move) noexcept
    {
        const bool toldTempoValid = std::isfinite (now.bpm) && now.bpm > 0.0 && std::isfinite (now.sampleRate) && now.sampleRate > 0.0;
        const std::pair<double, double> toldTempo { now.bpm, now.sampleRate };
        // The measure goes on while the song does at the same told tempo: on the count,
        // or off it with the host's sample clock running on (a host that tells its
        // position once a beat through a ramp). A new tempo, a locate, or a correction
        // the host's clock does not explain starts it anew.
        const bool songWentOn = move == TransportMove::continued || (move == TransportMove::corrected && clockRanOn (now));
        const bool goesOn = songWentOn && ! pace.isEmpty() && pace.toldTempo() == toldTempo;

        double bpm = now.bpm;
        if (! toldTempoValid)
            pace.reset();
        else if (goesOn)
            bpm = pace.told (now.ppq, now.numSamples);
        else
            pace.start (now.ppq, now.bpm, now.sampleRate);

        pace.advance (now.numSamples);
        return bpm;
    }
};

// Decides which steps fire as the song moves, from the step counts it reaches. The
// count entered last is kept through stops, so the sequencer knows the step it last
// entered wherever play starts again.
//  - Rolling on or corrected, a step fires when its count is greater than the count
//    entered last: a step that has played in this pass never fires again, whether the
//    song steps back a little or swing moves an odd step's start past the song.
//  - Started or relocated, the step landed in fires when the song lands on its first
//    sample (play from the top, a loop back to a step's start), or when it is not the
//    step entered last (a loop from the last step back to the first fires the first; a
//    loop that keeps landing inside the step entered last fires it once).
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
                               : onStepStart || stepOfCount (stepCount) != currentStep();
        if (fires || move == TransportMove::started || move == TransportMove::relocated)
            enteredCount = stepCount;
        return fires;
    }

private:
    double enteredCount = -1.0;
};

// The sixteen-step loop as it plays along with the host's transport: block by block,
// which steps fire, and at which sample of the block.
//
// A host that loops without ending its block at the loop's end (most VST 3 hosts)
// says that it loops and where: the song returns to the loop's start on the sample it
// reaches the loop's end, inside the block. Nothing past the loop's end fires, and the
// step at the loop's start fires on the sample the song returns to it.
class StepSequencer
{
public:
    static constexpr int kNoStep = -1;

    // Starts a block of the rolling transport. Returns the step that fires at the
    // block's first sample, or kNoStep.
    int startBlock (const HostTransport& now) noexcept
    {
        loop = usableLoop (now);
        return enterSegment (follower.follow (now), 0);
    }

    // A block in which the sequencer does not play: the transport stopped, its
    // position unknown, or the sequencer switched off.
    void skipBlock() noexcept
    {
        follower.stop();
        nextStep = kNever;
    }

    // The sample of the block at which the next step begins (or the song loops back);
    // past the block's end when none does.
    int nextStepSample() const noexcept { return nextStep; }

    // Enters the step that begins at nextStepSample(), or the one the loop returns to
    // there. Returns it when it fires, or kNoStep.
    int enterNextStep() noexcept
    {
        if (nextStep >= segmentStart + clock.numSamples)
        {
            if (loopReturn == kNever || nextStep != loopReturn || ! loop.has_value())
                return kNoStep;
            // The song reaches the loop's end: the rest of the block counts from its start.
            const double overshoot = clock.positionAt (loopReturn - segmentStart) - loop->second;
            const int remaining = blockLength - loopReturn;
            return enterSegment (follower.wrap (loop->first + std::max (overshoot, 0.0), remaining), loopReturn);
        }

        const int sample = nextStep - segmentStart;
        const bool fires = tracker.enter (clock.stepCountAt (sample), TransportMove::continued);
        nextStep = segmentStart + clock.nextStepChange (sample);
        if (nextStep >= segmentStart + clock.numSamples)
            nextStep = loopReturn;
        return fires ? tracker.currentStep() : kNoStep;
    }

private:
    static constexpr int kNever = std::numeric_limits<int>::max();
    // Loops shorter than this many samples are not followed inside a block.
    static constexpr double kShortestLoopSamples = 32.0;

    TransportFollower follower;
    StepTracker tracker;
    // The clock of the part of the block being played: all of it, or the part up to
    // the loop's end, or after it.
    BlockClock clock;
    int segmentStart = 0;
    int blockLength = 0;
    int nextStep = kNever;
    std::optional<std::pair<double, double>> loop;
    int loopReturn = kNever; // the sample of the block where the song reaches the loop's end

    static std::optional<std::pair<double, double>> usableLoop (const HostTransport& now) noexcept
    {
        if (! now.loop.has_value())
            return std::nullopt;
        const auto [start, end] = *now.loop;
        const double samplesPerQuarter = now.sampleRate * 60.0 / now.bpm;
        const bool usable = std::isfinite (start) && std::isfinite (end) && start >= 0.0 && std::isfinite (samplesPerQuarter)
                            && samplesPerQuarter > 0.0 && (end - start) * samplesPerQuarter >= kShortestLoopSamples;
        return usable ? now.loop : std::nullopt;
    }

    // Enters a part of the block, from block sample `start` to the block's end or the
    // loop's end: fires the step at its first sample when it does, finds the next.
    int enterSegment (const TransportFollower::Block& block, int start) noexcept
    {
        clock = block.clock;
        segmentStart = start;
        if (start == 0)
            blockLength = block.clock.numSamples;
        loopReturn = kNever;

        const bool fires = tracker.enter (clock.stepCountAt (0), block.move, startsAStep (clock));

        // Without a usable tempo the block's steps are taken at its start only.
        if (! clock.canLocateSteps())
        {
            nextStep = kNever;
            return fires ? tracker.currentStep() : kNoStep;
        }

        if (const int end = loopEndWithin (clock); end < clock.numSamples)
        {
            clock.numSamples = end;
            loopReturn = segmentStart + end;
        }
        nextStep = segmentStart + clock.nextStepChange (0);
        if (nextStep >= segmentStart + clock.numSamples)
            nextStep = loopReturn;
        return fires ? tracker.currentStep() : kNoStep;
    }

    // The first sample after the segment's first at which the song reaches the loop's
    // end, or numSamples when it does not (no loop, or the song is past its end).
    int loopEndWithin (const BlockClock& segment) const noexcept
    {
        if (! loop.has_value())
            return segment.numSamples;
        const double end = loop->second;
        const auto reached = [&] (int sample) { return segment.positionAt (sample) + BlockClock::kBoundaryTolerance >= end; };
        int last = segment.numSamples - 1;
        if (reached (0) || ! reached (last))
            return segment.numSamples;

        int first = 0; // not reached at `first`, reached at `last`
        while (last - first > 1)
        {
            const int middle = first + (last - first) / 2;
            (reached (middle) ? last : first) = middle;
        }
        return last;
    }

    // True when the clock's first sample is the first of its step: the sample before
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
