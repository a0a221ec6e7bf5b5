#pragma once

#include "HostResolution.h"
#include "SongCurve.h"

#include <array>
#include <cmath>
#include <cstdint>

namespace zivo::clock
{
// The pace the song moves at, from what the host tells.
//
// A host's told tempo is believed while its positions keep to it. Some hosts tell a
// tempo other than the pace their positions move at: through a tempo ramp Ardour tells
// the ramp's first tempo with every position. Once the told positions move off the
// told tempo by more than the host's resolution over two stretches running, the pace is
// measured from the positions themselves (over stretches long enough for the host's
// rounding to matter little), together with how it changes, as it does through a ramp.
// That evidence expires when the positions keep to the told tempo again.
//
// A host that tells the tempo right tells a ramp as a tempo that changes from one told
// position to the next: when it changes by similar steps twice running, the pace is
// taken to go on changing so.
//
// Time is counted in the clock's own samples.
class PaceEstimator
{
public:
    struct Pace
    {
        double bpm = 0.0;
        double growth = 0.0; // change of the pace per quarter note moved, as in SongCurve
    };

    // The steepest ramp a change of the told tempo is taken for, in BPM per quarter note
    // (60 to 180 BPM over a bar).
    static constexpr double kSteepestRamp = 30.0;
    // The shortest stretch the pace is measured over.
    static constexpr double kSpanSeconds = 0.1;

    // Starts a new run of positions told at one tempo. `previous` is the pace the run
    // before was told at, when the host went on from it (a new tempo, not a jump).
    void restart (std::int64_t sample, double ppq, double bpm, double sampleRate, const Pace* previous = nullptr) noexcept
    {
        double trend = 0.0;
        if (previous != nullptr)
            trend = tempoTrend (sample, bpm, sampleRate, *previous);
        else
            lastSlope = 0.0;
        run = { bpm, sampleRate, trend };
        positionsInRun = 1;
        drifting = false;
        count = 0;
        reference = { sample, ppq };
        latest = reference;
        keep (latest);
    }

    bool isTold (double bpm, double sampleRate) const noexcept { return same (run.bpm, bpm) && same (run.sampleRate, sampleRate); }
    bool isDrifting() const noexcept { return drifting; }

    // The pace from the latest told position on, before any other is told.
    Pace pace() const noexcept { return drifting ? measured : Pace { run.bpm, run.trend }; }

    // A position told at the run's tempo, the song having gone on since the last;
    // clockRanOn when the host's sample clock ran on with it.
    Pace told (std::int64_t sample, double ppq, bool clockRanOn) noexcept
    {
        latest = { sample, ppq };
        keep (latest);
        ++positionsInRun;
        // The told tempo held since the run began: whatever trend it had has ended.
        run.trend = 0.0;

        const double window = HostResolution::evidence (run.bpm);
        if (! drifting)
            drifting = leavesTheToldLine (window, clockRanOn);
        else if (keepsToTheToldTempo (window))
            drifting = false;

        if (drifting)
            measure();
        return pace();
    }

private:
    struct Point
    {
        std::int64_t sample = 0;
        double ppq = 0.0;
    };
    struct Run
    {
        double bpm = 0.0, sampleRate = 0.0, trend = 0.0;
    };

    static constexpr int kCapacity = 64;
    // Kept positions lie at least this far apart, so that the ring reaches back far enough
    // at any block size.
    static constexpr double kSpacingSeconds = 0.01;

    Run run;
    bool drifting = false;
    Point reference, latest;
    Pace measured;
    std::array<Point, kCapacity> kept {};
    int count = 0; // positions kept so far; the ring holds the latest kCapacity of them

    double toldPace() const noexcept { return quartersIn (1.0, run.bpm, run.sampleRate); }

    double offTheToldLine (const Point& from, const Point& to) const noexcept
    {
        return to.ppq - (from.ppq + quartersIn (static_cast<double> (to.sample - from.sample), run.bpm, run.sampleRate));
    }

    const Point& keptBack (int back) const noexcept { return kept[(size_t) ((count - 1 - back) % kCapacity)]; }

    void keep (const Point& point) noexcept
    {
        const auto spacing = static_cast<std::int64_t> (kSpacingSeconds * run.sampleRate);
        if (count > 0 && point.sample - keptBack (0).sample < spacing)
            return;
        kept[(size_t) (count % kCapacity)] = point;
        ++count;
    }

    // The latest kept position at least a span before `sample`, if one is kept.
    const Point* keptBefore (std::int64_t sample) const noexcept
    {
        const auto latestAllowed = sample - static_cast<std::int64_t> (kSpanSeconds * run.sampleRate);
        for (int back = 0; back < std::min (count, kCapacity); ++back)
            if (keptBack (back).sample <= latestAllowed)
                return &keptBack (back);
        return nullptr;
    }

    // The positions leave the told tempo's line for a pace of their own when the last
    // stretch moved off it by more than the host's resolution while the host's sample
    // clock ran on. Without a sample clock, a position off the line may be a clock that
    // stepped: the stretch before must have moved off it the same way too.
    bool leavesTheToldLine (double window, bool clockRanOn) const noexcept
    {
        const Point* middle = keptBefore (latest.sample);
        if (middle == nullptr)
            middle = &reference;
        const double late = offTheToldLine (*middle, latest);
        if (std::abs (late) <= window)
            return false;
        if (clockRanOn)
            return true;
        const Point* first = keptBefore (middle->sample);
        if (first == nullptr)
            return false;
        const double early = offTheToldLine (*first, *middle);
        return late * early > 0.0 && std::abs (early) > 0.25 * window
               && ! steeperThanAnyRamp (std::abs (early) + window, std::abs (late) - window, *first, *middle);
    }

    // True when no ramp that began within the early stretch explains how far both
    // stretches moved off the told line: a position that jumped (a locate a host without
    // a sample clock does not show), not a pace of its own. A ramp's offset from the told
    // line grows with the square of the time since it began: k t^2, k in quarter notes
    // per second squared, a slope of k x 7200 / tempo BPM per quarter note.
    bool steeperThanAnyRamp (double early, double late, const Point& first, const Point& middle) const noexcept
    {
        if (! (late > 0.0))
            return false;
        const double earlySeconds = static_cast<double> (middle.sample - first.sample) / run.sampleRate;
        const double lateSeconds = static_cast<double> (latest.sample - middle.sample) / run.sampleRate;
        // How long before the middle position the ramp began, for both offsets to fit.
        const double began = std::min (lateSeconds * (early + std::sqrt (early * early + late * early)) / late, earlySeconds);
        const double k = late / (2.0 * began * lateSeconds + lateSeconds * lateSeconds);
        return k * 7200.0 / run.bpm > kSteepestRamp;
    }

    // The kept position nearest a sample, strictly between the run's first and the latest.
    const Point* keptNear (std::int64_t sample) const noexcept
    {
        const Point* nearest = nullptr;
        for (int back = 0; back < std::min (count, kCapacity); ++back)
        {
            const Point& point = keptBack (back);
            if (point.sample > reference.sample && point.sample < latest.sample
                && (nearest == nullptr || std::abs (point.sample - sample) < std::abs (nearest->sample - sample)))
                nearest = &point;
        }
        return nearest;
    }

    // The told tempo holds again when the last two stretches both keep to it.
    bool keepsToTheToldTempo (double window) noexcept
    {
        const Point* middle = keptBefore (latest.sample);
        const Point* first = middle != nullptr ? keptBefore (middle->sample) : nullptr;
        if (first == nullptr || std::abs (offTheToldLine (*middle, latest)) > 0.5 * window
            || std::abs (offTheToldLine (*first, *middle)) > 0.5 * window)
            return false;
        reference = *first;
        return true;
    }

    // The pace at the latest position, from the paces of the last two stretches, each
    // taken at its middle, and the change between them.
    void measure() noexcept
    {
        const Point* middle = keptBefore (latest.sample);
        // While the run is young (at least a span old), two shorter stretches from its
        // first position.
        const bool young = middle == nullptr || middle->sample <= reference.sample;
        const auto span = static_cast<std::int64_t> (kSpanSeconds * run.sampleRate);
        if (young)
            middle = latest.sample - reference.sample >= span ? keptNear ((reference.sample + latest.sample) / 2) : nullptr;
        if (middle == nullptr)
            middle = &reference;
        if (middle->sample >= latest.sample)
        {
            measured = { run.bpm, 0.0 };
            return;
        }
        const auto paceBetween = [] (const Point& a, const Point& b)
        { return (b.ppq - a.ppq) / static_cast<double> (b.sample - a.sample); };

        // Each stretch's pace is the pace at its middle quarter note, closely enough, and
        // the pace changes in step with the position.
        const double latePace = paceBetween (*middle, latest);
        const double lateHalf = 0.5 * (latest.ppq - middle->ppq);
        const Point* first = young && middle->sample > reference.sample ? &reference : keptBefore (middle->sample);
        double growth = 0.0, pace = latePace;
        if (first != nullptr && first->sample < middle->sample && lateHalf > 0.0)
        {
            const double earlyPace = paceBetween (*first, *middle);
            const double earlyLength = middle->ppq - first->ppq;
            // Where the pace left the told tempo, quarter notes before the middle position:
            // the early stretch's pace is the told one for its part before that and grows
            // from there, the late stretch's all along.
            const double late = latePace - toldPace(), early = earlyPace - toldPace();
            const double share = young || same (late, 0.0) ? -1.0 : early / late;
            const double leftBefore = share <= 0.0 ? 0.0 : earlyLength * share + std::sqrt (earlyLength * share * (earlyLength * share + 2.0 * lateHalf));
            if (! young && leftBefore <= earlyLength)
            {
                growth = late / (lateHalf + leftBefore);
                pace = toldPace() + growth * (2.0 * lateHalf + leftBefore);
            }
            else if (const double between = 0.5 * (latest.ppq - first->ppq); between > 0.0)
            {
                // The pace changed all through both stretches.
                growth = (latePace - earlyPace) / between;
                pace = latePace + growth * lateHalf;
            }
        }

        // A pace changing faster than any ramp a song has is noise the stretches did not
        // average out.
        if (std::abs (growth) * 60.0 * run.sampleRate > kSteepestRamp)
        {
            growth = 0.0;
            pace = latePace;
        }
        if (std::isfinite (pace) && pace > 0.0 && std::isfinite (growth))
            measured = { pace * 60.0 * run.sampleRate, growth };
        else
            measured = { run.bpm, 0.0 };
    }

    // A told tempo that changed by similar steps twice running changes on at that rate.
    // The first change may be a step as well as a ramp's start: it sets no trend of its
    // own, but the next change is compared with it. The rate is taken over the clock's
    // own samples, which are exact, not over positions a host may have rounded.
    double tempoTrend (std::int64_t sample, double bpm, double sampleRate, const Pace& previous) noexcept
    {
        const auto samples = static_cast<double> (sample - latest.sample);
        if (! (samples > 0.0) || ! same (sampleRate, run.sampleRate))
            return 0.0;
        // The pace's change per sample, as a share of the pace, is SongCurve's growth.
        // Through a ramp linear in quarter notes the pace grows by the same factor in equal
        // times: the logarithm of the change, per sample, is the growth exactly.
        const double slope = std::log (bpm / previous.bpm) / samples;
        const double before = positionsInRun == 1 ? lastSlope : 0.0;
        lastSlope = std::isfinite (slope) ? slope : 0.0;
        const bool similar = ! same (before, 0.0) && slope / before >= 0.5 && slope / before <= 2.0;
        // Steeper than any ramp a song has, two changes are two steps.
        const double perQuarterNote = std::abs (slope) * 60.0 * sampleRate;
        return similar && perQuarterNote <= kSteepestRamp ? lastSlope : 0.0;
    }

    // How the told tempo changed where this run began, and how many positions the run has.
    double lastSlope = 0.0;
    int positionsInRun = 0;
};
}
