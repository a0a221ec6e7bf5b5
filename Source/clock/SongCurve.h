#pragma once

#include <cmath>
#include <cstdint>
#include <functional>

namespace zivo::clock
{
// Quarter notes in a number of samples at a tempo. Every count of the song, the
// plug-in's and the app's, carries a position on with this arithmetic, so that the
// same tempo from the same place lands on the same sample everywhere.
inline double quartersIn (double samples, double bpm, double sampleRate) noexcept
{
    return samples * bpm / 60.0 / sampleRate;
}

// Tempi, rates and growths are compared exactly: the same told value is the same song.
inline bool same (double a, double b) noexcept
{
    return std::equal_to<double>() (a, b);
}

// The song's position as time goes on from an anchor: a position, the pace there (as a
// tempo) and how the pace changes as the song moves, as through a tempo ramp linear in
// quarter notes (Ardour's): dp/dt = pace + growth (p - ppq), so that
// p = ppq + pace (e^(growth t) - 1) / growth. At a steady pace the position is the
// anchor's plus quartersIn(), exactly.
struct SongCurve
{
    double ppq = 0.0;        // quarter notes at the anchor
    double bpm = 0.0;        // the pace at the anchor
    double sampleRate = 0.0;
    double growth = 0.0;     // change of the pace (quarter notes per sample) per quarter note moved

    // A ramp is followed until its pace has doubled or halved, then held: the count
    // carries a ramp on over the stretches a host tells nothing about, not for ever.
    static constexpr double kMostPaceChange = 0.6931471805599453; // ln 2

    bool hasPace() const noexcept
    {
        return std::isfinite (bpm) && bpm > 0.0 && std::isfinite (sampleRate) && sampleRate > 0.0;
    }

    double positionAt (std::int64_t samplesFromAnchor) const noexcept
    {
        if (samplesFromAnchor == 0)
            return ppq;
        const auto samples = static_cast<double> (samplesFromAnchor);
        if (same (growth, 0.0))
            return ppq + quartersIn (samples, bpm, sampleRate);

        const double pace = quartersIn (1.0, bpm, sampleRate);
        const double rampSamples = std::fmin (samples, rampLength());
        const double ramped = pace * std::expm1 (growth * rampSamples) / growth;
        const double held = (samples - rampSamples) * pace * std::exp (growth * rampSamples);
        return ppq + ramped + held;
    }

    // The tempo the song moves at, samplesFromAnchor on.
    double bpmAt (std::int64_t samplesFromAnchor) const noexcept
    {
        if (same (growth, 0.0))
            return bpm;
        return bpm * std::exp (growth * std::fmin (static_cast<double> (samplesFromAnchor), rampLength()));
    }

    // The same song, anchored samplesFromAnchor on.
    SongCurve movedOn (std::int64_t samplesFromAnchor) const noexcept
    {
        const bool stillRamps = static_cast<double> (samplesFromAnchor) < rampLength();
        return { positionAt (samplesFromAnchor), bpmAt (samplesFromAnchor), sampleRate, stillRamps ? growth : 0.0 };
    }

private:
    double rampLength() const noexcept { return kMostPaceChange / std::abs (growth); }
};
}
