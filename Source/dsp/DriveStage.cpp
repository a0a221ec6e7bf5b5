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

void DriveStage::prepare (double newSampleRate, float drive)
{
    sampleRate = newSampleRate;
    driveGain.reset (sampleRate, rampSeconds);
    // The gain starts where the drive is: only later changes glide.
    driveGain.setCurrentAndTargetValue (gainForDrive (drive));
    lastGain = std::numeric_limits<float>::quiet_NaN();
    forgetHistory();
}

// The history silent input leaves: the shaper's input rests at the bias. Silence then
// comes out as exact zeros from the first sample, and a first sound is shaped as if
// silence came before it.
void DriveStage::forgetHistory() noexcept
{
    double logCoshOfBias = 0.0;
    vectormath::logCosh (&bias, &logCoshOfBias, 1);
    prevX.fill (bias);
    prevF.fill (logCoshOfBias);
}

void DriveStage::recoverIfNotFinite() noexcept
{
    const auto isFinite = [] (double value) { return std::isfinite (value); };
    if (std::all_of (prevX.begin(), prevX.end(), isFinite) && std::all_of (prevF.begin(), prevF.end(), isFinite))
        return;
    forgetHistory();
}

void DriveStage::process (juce::AudioBuffer<float>& buffer, float drive)
{
    driveGain.setTargetValue (gainForDrive (drive));

    const auto numChannels = std::min (static_cast<size_t> (buffer.getNumChannels()), prevX.size());
    const int numSamples = buffer.getNumSamples();
    float* const* channels = buffer.getArrayOfWritePointers();

    for (int start = 0; start < numSamples; start += kRunLength)
        processRun (channels, numChannels, start, std::min (kRunLength, numSamples - start));
}

// A run of samples in three passes: the gains and the shaper's inputs; log(cosh) of
// the inputs, all at once; then the sequential part, the mean of tanh over each step.
void DriveStage::processRun (float* const* channels, size_t numChannels, int start, int length)
{
    std::array<float, kRunLength> makeUps;
    std::array<std::array<double, kRunLength>, 2> x;
    // Zero where a run of repeated inputs skips it: shape() is handed it and ignores it.
    std::array<std::array<double, kRunLength>, 2> logCoshX {};

    for (int i = 0; i < length; ++i)
    {
        const float g = driveGain.getNextValue();
        if (! juce::exactlyEqual (g, lastGain))
        {
            // The make-up gain changes only while the drive ramps.
            lastGain = g;
            makeUp = static_cast<float> (1.0 / std::tanh (static_cast<double> (g)));
        }
        makeUps[(size_t) i] = makeUp;

        for (size_t ch = 0; ch < numChannels; ++ch)
            x[ch][(size_t) i] = static_cast<double> (channels[ch][start + i]) * static_cast<double> (g) + bias;
    }

    for (size_t ch = 0; ch < numChannels; ++ch)
    {
        // An input equal to the one before reuses its log(cosh): in silence the whole
        // run does, and then none is computed.
        bool anyNewInput = false;
        for (int i = 0; i < length && ! anyNewInput; ++i)
            anyNewInput = ! juce::exactlyEqual (x[ch][(size_t) i], i == 0 ? prevX[ch] : x[ch][(size_t) i - 1]);
        if (anyNewInput)
            vectormath::logCosh (x[ch].data(), logCoshX[ch].data(), length);

        for (int i = 0; i < length; ++i)
            channels[ch][start + i] = shape (ch, x[ch][(size_t) i], logCoshX[ch][(size_t) i], makeUps[(size_t) i]);
    }
}

float DriveStage::shape (size_t ch, double x, double logCoshOfX, float makeUpGain)
{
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
        f = logCoshOfX;
        const double dx = x - prevX[ch];
        y = std::abs (dx) < nearEqualThreshold ? std::tanh ((prevX[ch] + x) * 0.5) : (f - prevF[ch]) / dx;
    }

    prevX[ch] = x;
    prevF[ch] = f;
    return static_cast<float> (y - tanhBias) * makeUpGain;
}
}
