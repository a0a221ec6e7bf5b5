#include "DriveStage.h"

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
        const auto makeUp = static_cast<float> (1.0 / std::tanh (static_cast<double> (g)));

        for (size_t ch = 0; ch < numChannels; ++ch)
        {
            const double x = static_cast<double> (channels[ch][i]) * static_cast<double> (g) + bias;
            const double f = std::log (std::cosh (x));
            const double dx = x - prevX[ch];
            const double y = std::abs (dx) < nearEqualThreshold ? std::tanh ((prevX[ch] + x) * 0.5)
                                                                : (f - prevF[ch]) / dx;
            channels[ch][i] = static_cast<float> (y - tanhBias) * makeUp;
            prevX[ch] = x;
            prevF[ch] = f;
        }
    }
}
}
