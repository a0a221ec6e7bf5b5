#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>

// Building blocks shared by the drum voices. Oscillator phases and filters run in
// double precision; envelopes and samples in single precision.
namespace zivo::dsp
{
constexpr double kTwoPi = 6.283185307179586476925286766559;

// Per-sample multiplier that lowers a value by 60 dB (to a thousandth) in the given
// time. Times below 0.1 ms are treated as 0.1 ms.
inline float envelopeCoefficient (double sampleRate, float seconds)
{
    return static_cast<float> (std::exp (-6.90775527898 / (sampleRate * std::max (static_cast<double> (seconds), 0.0001))));
}

// Advances an oscillator phase (in cycles, 0 to just under 1) by one sample.
inline void advancePhase (double& phase, double increment)
{
    phase += increment;
    if (phase >= 1.0)
        phase -= 1.0;
}

inline float sineAt (double phase)
{
    return static_cast<float> (std::sin (kTwoPi * phase));
}

// True when every value is a finite number.
template <typename... Values>
bool allFinite (Values... values) noexcept
{
    return (std::isfinite (static_cast<double> (values)) && ...);
}

// One second-order section in transposed direct form II. Its memory is never cleared:
// a new trigger or new coefficients carry on from where the filter was.
struct Biquad
{
    double b0 = 1.0, b1 = 0.0, b2 = 0.0, a1 = 0.0, a2 = 0.0;
    double z1 = 0.0, z2 = 0.0;

    // The highest frequency a section is set to, as a share of the sample rate. These
    // sections are stable only below half the rate (at it their poles reach the unit
    // circle, beyond it they leave it). Held at 0.45, the least damped section (the
    // rim's band-pass, Q 3) keeps its poles at a radius of 0.95, so it settles within
    // a few hundred samples. Every frequency the voices ask for lies below this at
    // 22.05 kHz and above (the hats' high-pass reaches 9 kHz): only lower rates hold.
    static constexpr double kHighestFrequencyRatio = 0.45;

    static double heldBelowNyquist (double sampleRate, double frequency) noexcept
    {
        return std::min (frequency, sampleRate * kHighestFrequencyRatio);
    }

    void setHighPass (double sampleRate, double frequency, double q)
    {
        const double w = kTwoPi * heldBelowNyquist (sampleRate, frequency) / sampleRate;
        const double cosW = std::cos (w);
        const double alpha = std::sin (w) / (2.0 * q);
        const double a0 = 1.0 + alpha;
        b0 = (1.0 + cosW) / 2.0 / a0;
        b1 = -(1.0 + cosW) / a0;
        b2 = b0;
        a1 = -2.0 * cosW / a0;
        a2 = (1.0 - alpha) / a0;
    }

    // Band-pass with unity gain at its centre frequency.
    void setBandPass (double sampleRate, double frequency, double q)
    {
        const double w = kTwoPi * heldBelowNyquist (sampleRate, frequency) / sampleRate;
        const double cosW = std::cos (w);
        const double alpha = std::sin (w) / (2.0 * q);
        const double a0 = 1.0 + alpha;
        b0 = alpha / a0;
        b1 = 0.0;
        b2 = -alpha / a0;
        a1 = -2.0 * cosW / a0;
        a2 = (1.0 - alpha) / a0;
    }

    bool isFinite() const noexcept { return allFinite (z1, z2); }
    void clear() noexcept { z1 = z2 = 0.0; }

    double process (double x)
    {
        const double y = b0 * x + z1;
        z1 = b1 * x - a1 * y + z2;
        z2 = b2 * x - a2 * y;
        return y;
    }
};

// White noise from a 32-bit linear congruential generator, in [-1, 1 - 2^-23].
struct NoiseSource
{
    std::uint32_t state;

    explicit constexpr NoiseSource (std::uint32_t seed) noexcept : state (seed) {}

    float next()
    {
        state = state * 1664525u + 1013904223u;
        return static_cast<float> (state >> 8) * (1.0f / 8388608.0f) - 1.0f;
    }
};
}
