#include "DriveStage.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace zivo::dsp
{
namespace
{
    double runtimeTanh (double x)
    {
        // Keeps the compiler from folding tanh of a constant at build time, which can
        // round differently from the library's tanh in the last place.
        volatile double argument = x;
        return std::tanh (argument);
    }
}

DriveStage::DriveStage() : tanhBias (runtimeTanh (bias))
{
    driveGain.setCurrentAndTargetValue (1.0f);
}

void DriveStage::prepare (double newSampleRate)
{
    sampleRate = newSampleRate;
    driveGain.reset (sampleRate, rampSeconds);
    lastGain = std::numeric_limits<float>::quiet_NaN();
    prevX.fill (0.0);
    prevF.fill (0.0);
}

void DriveStage::recoverIfNotFinite() noexcept
{
    const auto isFinite = [] (double value) { return std::isfinite (value); };
    if (std::all_of (prevX.begin(), prevX.end(), isFinite) && std::all_of (prevF.begin(), prevF.end(), isFinite))
        return;
    prevX.fill (0.0);
    prevF.fill (0.0);
}

void DriveStage::process (juce::AudioBuffer<float>& buffer, float drive)
{
    driveGain.setTargetValue (1.0f + 23.0f * drive);

    const auto numChannels = std::min (static_cast<size_t> (buffer.getNumChannels()), prevX.size());
    const int numSamples = buffer.getNumSamples();
    float* const* channels = buffer.getArrayOfWritePointers();

    for (int i = 0; i < numSamples; ++i)
    {
        const float g = driveGain.getNextValue();
        if (! juce::exactlyEqual (g, lastGain))
        {
            // The make-up gain changes only while the drive ramps.
            lastGain = g;
            makeUp = static_cast<float> (1.0 / std::tanh (static_cast<double> (g)));
        }

        for (size_t ch = 0; ch < numChannels; ++ch)
            channels[ch][i] = shape (ch, channels[ch][i], g);
    }
}

float DriveStage::shape (size_t ch, float sample, float g)
{
    const double x = static_cast<double> (sample) * static_cast<double> (g) + bias;
    double f, y;

    if (juce::exactlyEqual (x, prevX[ch]))
    {
        // The same input again (silence, mostly): log(cosh(x)) is what it was, and
        // the mean of tanh over a zero-length step is tanh(x), which is tanh(bias)
        // itself for silent input.
        f = prevF[ch];
        y = juce::exactlyEqual (x, bias) ? tanhBias : std::tanh (x);
    }
    else
    {
        f = std::log (std::cosh (x));
        const double dx = x - prevX[ch];
        y = std::abs (dx) < nearEqualThreshold ? std::tanh ((prevX[ch] + x) * 0.5) : (f - prevF[ch]) / dx;
    }

    prevX[ch] = x;
    prevF[ch] = f;
    return static_cast<float> (y - tanhBias) * makeUp;
}
}
