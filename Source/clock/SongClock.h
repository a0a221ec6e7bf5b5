#pragma once

#include "BlockPositions.h"
#include "HostReport.h"
#include "HostResolution.h"
#include "PaceEstimator.h"
#include "SongCurve.h"
#include "TransportMove.h"

#include <cmath>
#include <cstdint>
#include <optional>

namespace zivo::clock
{
// The song's clock: from what the host says each block, where the song is at every
// sample of the block, and how it got there.
//
// It counts the song on by itself (a SongCurve, in its own samples) and holds the count
// against each position the host tells:
//  - Each told position is first judged against the last one the host told. The song
//    jumped (relocated) when the host's sample clock jumped, when the song is further
//    back than the host's jitter explains, or further on than any tempo near the told
//    ones takes it. Otherwise it went on.
//  - Having gone on, a told position within a tick of the count keeps the count
//    (continued: the host's rounding never moves a hit); one further off becomes the
//    count (corrected: a tempo change told late, or a host's jitter, which leaves the
//    count within half a millisecond of the song).
//  - The pace to count on at comes from PaceEstimator: the told tempo while the host's
//    positions keep to it, else the pace they move at.
// A host that tells no musical position (or one whose musical fields were refused)
// is counted from its sample clock: on from the count while that clock runs on, and
// from the last musical position it told (or the song's start) at the told tempo when
// it jumps. Its musical position is believed again when it agrees with that count,
// comes with a jump, or is told twice running in agreement with itself.
class SongClock
{
public:
    struct Block
    {
        BlockPositions positions;
        TransportMove move;
    };

    // The tempo a host that tells none is counted at, where counting needs one.
    static constexpr double kDefaultTempo = 120.0;
    // A song that stood still while the count went on by this much (in quarter notes)
    // went back: a sixteenth note.
    static constexpr double kLeastStepBack = 0.25;

    // Follows the host through one block. Nothing while the song does not play or its
    // position is not known.
    std::optional<Block> follow (const HostReport& report) noexcept
    {
        blockStart = nextBlockStart;
        nextBlockStart += std::max (report.numSamples, 0);

        if (report.numSamples <= 0 || ! (std::isfinite (report.sampleRate) && report.sampleRate > 0.0))
            return stopped();
        if (! report.told)
            return rolling && same (report.sampleRate, curve.sampleRate) ? std::optional<Block> { countedOn (report.numSamples) } : std::nullopt;
        if (! report.playing)
            return stopped();

        const double bpm = toldTempo (report);
        const auto ppq = toldPosition (report, bpm);
        if (! ppq.has_value() || ! std::isfinite (*ppq))
            return stopped();

        const TransportMove move = rolling ? judge (*ppq, bpm, report) : start (*ppq, bpm, report.sampleRate);
        remember (*ppq, bpm, report);
        return Block { positionsFor (report.numSamples, blockStart), move };
    }

    // The host's loop took the song back to loopPpq at a sample of the block: the rest
    // of the block, numSamples long, counts on from there at the same pace.
    BlockPositions wrap (double loopPpq, int sample, int numSamples) noexcept
    {
        const std::int64_t at = blockStart + sample;
        curve = curve.movedOn (at - anchor);
        curve.ppq = loopPpq;
        anchor = at;
        // The host's next position counts from the loop's start; its sample clock may
        // have followed the loop back or not.
        toldBeforeWrap = last.ppq;
        last = { at, loopPpq, last.bpm, std::nullopt };
        wrapped = true;
        return positionsFor (numSamples, at);
    }

    bool isRolling() const noexcept { return rolling; }
    // True when the song returned to a loop's start since the host last told a position.
    bool wrappedSinceTold() const noexcept { return wrapped; }
    // The last position the host told before the song returned to the loop's start.
    double lastToldBeforeWrap() const noexcept { return toldBeforeWrap; }
    // Where the count put the song at the last block's first sample, and where it puts
    // it at the next block's.
    double countOfLastBlock() const noexcept { return counted(); }
    double countOfNextBlock() const noexcept { return curve.positionAt (nextBlockStart - anchor); }

private:
    struct Told
    {
        std::int64_t sample = 0; // in the clock's samples
        double ppq = 0.0;
        double bpm = 0.0;
        std::optional<std::int64_t> frame;
    };
    struct MusicalBase
    {
        std::int64_t frame = 0;
        double ppq = 0.0;
    };

    bool rolling = false;
    bool wrapped = false;
    double toldBeforeWrap = 0.0;
    std::int64_t blockStart = 0, nextBlockStart = 0;
    SongCurve curve;
    std::int64_t anchor = 0; // the clock's sample at the curve's anchor
    Told last;
    PaceEstimator pace;
    double lastToldTempo = kDefaultTempo;
    // The told position less the count when last judged, where it lay past the host's
    // resolution; else 0.
    double lastOffset = 0.0;

    // Counting from the host's sample clock.
    bool countingFrames = false;
    MusicalBase musicalBase;
    std::optional<Told> musicalCandidate;

    std::optional<Block> stopped() noexcept
    {
        rolling = false;
        return std::nullopt;
    }

    static bool isTempo (double bpm) noexcept { return std::isfinite (bpm) && bpm > 0.0; }

    double counted() const noexcept { return curve.positionAt (blockStart - anchor); }

    BlockPositions positionsFor (int numSamples, std::int64_t from) const noexcept
    {
        return { curve, from - anchor, numSamples };
    }

    Block countedOn (int numSamples) const noexcept { return { positionsFor (numSamples, blockStart), TransportMove::continued }; }

    // The told tempo; a host that tells only its sample clock is counted at the last
    // tempo it told, or at the default.
    double toldTempo (const HostReport& report) noexcept
    {
        if (isTempo (report.bpm))
            return lastToldTempo = report.bpm;
        return report.ppq.has_value() ? 0.0 : lastToldTempo;
    }

    bool framesRanOn (const HostReport& report) const noexcept
    {
        return rolling && report.frame.has_value() && last.frame.has_value() && *report.frame - *last.frame == blockStart - last.sample;
    }

    bool framesJumped (const HostReport& report) const noexcept
    {
        return report.frame.has_value() && last.frame.has_value() && ! framesRanOn (report);
    }

    // Where the song is by the host's sample clock alone.
    double positionByFrames (const HostReport& report, double bpm) const noexcept
    {
        if (framesRanOn (report) && curve.hasPace())
            return counted();
        return musicalBase.ppq + quartersIn (static_cast<double> (*report.frame - musicalBase.frame), bpm, report.sampleRate);
    }

    std::optional<double> toldPosition (const HostReport& report, double bpm) noexcept
    {
        if (! report.ppq.has_value())
        {
            if (! report.frame.has_value())
                return std::nullopt;
            countingFrames = true;
            musicalCandidate.reset();
            return positionByFrames (report, bpm);
        }

        const double ppq = *report.ppq;
        if (countingFrames && report.frame.has_value() && rolling && ! believesMusicalAgain (ppq, bpm, report))
            return positionByFrames (report, bpm);

        countingFrames = false;
        musicalCandidate.reset();
        if (report.frame.has_value() && std::isfinite (ppq))
            musicalBase = { *report.frame, ppq };
        return ppq;
    }

    bool believesMusicalAgain (double ppq, double bpm, const HostReport& report) noexcept
    {
        const double window = HostResolution::evidence (bpm);
        if (framesJumped (report) || std::abs (ppq - positionByFrames (report, bpm)) <= window)
            return true;
        const bool agreesWithCandidate = musicalCandidate.has_value()
                                         && std::abs (ppq - (musicalCandidate->ppq + quartersIn (static_cast<double> (blockStart - musicalCandidate->sample), bpm, report.sampleRate))) <= window;
        if (agreesWithCandidate)
            return true;
        musicalCandidate = Told { blockStart, ppq, bpm, report.frame };
        return false;
    }

    TransportMove start (double ppq, double bpm, double sampleRate) noexcept
    {
        anchorAtTold (ppq, { bpm, 0.0 }, sampleRate);
        if (isTempo (bpm))
            pace.restart (blockStart, ppq, bpm, sampleRate);
        return TransportMove::started;
    }

    TransportMove relocate (double ppq, double bpm, double sampleRate) noexcept
    {
        start (ppq, bpm, sampleRate);
        return TransportMove::relocated;
    }

    // The count goes on from a told position: it lies on the count from now.
    void anchorAtTold (double ppq, PaceEstimator::Pace newPace, double sampleRate) noexcept
    {
        anchorAt (ppq, newPace, sampleRate);
        lastOffset = 0.0;
    }

    void anchorAt (double ppq, PaceEstimator::Pace newPace, double sampleRate) noexcept
    {
        curve = { ppq, newPace.bpm, sampleRate, newPace.growth };
        anchor = blockStart;
    }

    void remember (double ppq, double bpm, const HostReport& report) noexcept
    {
        rolling = true;
        wrapped = false;
        last = { blockStart, ppq, bpm, report.frame };
    }

    // The one decision for a told block of a rolling song.
    TransportMove judge (double ppq, double bpm, const HostReport& report) noexcept
    {
        const double sampleRate = report.sampleRate;
        // Without a tempo, now or before, where the song should be is unknown.
        if (! isTempo (bpm) || ! isTempo (last.bpm) || ! same (sampleRate, curve.sampleRate))
            return relocate (ppq, bpm, sampleRate);

        // Judged with room for the host's jitter: rounding and jitter are no jump.
        const double window = HostResolution::evidence (std::max (bpm, last.bpm));
        const auto sinceTold = static_cast<double> (blockStart - last.sample);
        const double fastest = 1.5 * std::max ({ bpm, last.bpm, pace.pace().bpm, curve.bpmAt (blockStart - anchor) });
        // Behind the last told position by more than the host's jitter: no tempo takes the
        // song there, so it jumped (a locate, a loop). So it did, too, when it hardly moved
        // since the last told position (slower than a quarter of the tempo: a loop as long
        // as the host's telling) while a sixteenth note or more behind the count.
        const bool clockRanOn = framesRanOn (report);
        const double count = counted();
        const bool wentBack = ppq < last.ppq - window
                              || (! clockRanOn && ppq - last.ppq < quartersIn (sinceTold, 0.25 * std::min (bpm, last.bpm), sampleRate)
                                  && ppq <= count - std::max (window, kLeastStepBack));
        const bool tooFar = ppq - last.ppq > quartersIn (sinceTold, fastest, sampleRate) + window;
        if (framesJumped (report) || wentBack || tooFar)
            return relocate (ppq, bpm, sampleRate);

        const double offset = ppq - count;
        const bool onTheCount = std::abs (offset) <= HostResolution::window (bpm);
        const bool pastResolution = std::abs (offset) > HostResolution::resolutionAt (ppq);
        const bool countIsOff = pastResolution && lastOffset != 0.0 && (offset > 0.0) == (lastOffset > 0.0);
        lastOffset = pastResolution ? offset : 0.0;
        if (wrapped || ! pace.isTold (bpm, sampleRate))
        {
            // A new tempo, believed at once, from the told position. After the count's own
            // return to the loop's start, which no host told, the pace is measured anew
            // from the first position told, and the tempo before the return is no trend.
            const PaceEstimator::Pace before { last.bpm, curve.growth };
            pace.restart (blockStart, ppq, bpm, sampleRate, wrapped ? nullptr : &before);
            anchorAtTold (ppq, pace.pace(), sampleRate);
        }
        else
        {
            const auto newPace = pace.told (blockStart, ppq, clockRanOn);
            // A drifting position's pace is only as good as the host's positions: each
            // one told is where the count goes on from.
            if (pace.isDrifting() || ! onTheCount || countIsOff)
                anchorAtTold (ppq, newPace, sampleRate);
            else if (! same (newPace.bpm, curve.bpm) || ! same (newPace.growth, curve.growth))
                anchorAt (count, newPace, sampleRate);
        }
        return onTheCount ? TransportMove::continued : TransportMove::corrected;
    }
};
}
