#pragma once

#include "VectorMath.h"

#include <juce_audio_basics/juce_audio_basics.h>

#include <array>
#include <limits>

namespace zivo::dsp
{
// Biased tanh saturation with first-order antiderivative anti-aliasing: each output
// is the mean of tanh over the step from the previous input to this one, computed
// from log(cosh). The bias adds even harmonics; subtracting tanh(bias) keeps silence
// silent, and dividing by tanh(gain) keeps loud signals at a similar level.
class DriveStage
{
public:
    DriveStage();

    // Resets the stage for a new stream, its gain set for the given drive (0 to 1).
    void prepare (double newSampleRate, float drive);

    // Runs over the first two channels of the buffer; "drive" is 0 to 1.
    void process (juce::AudioBuffer<float>& buffer, float drive);

    // Once per block: memory that is no longer a finite number is forgotten, as prepare
    // forgets it, so one bad block cannot silence the output for good.
    void recoverIfNotFinite() noexcept;

    static constexpr double bias = static_cast<double> (0.3f);
    static constexpr double nearEqualThreshold = 1e-6;
    static constexpr double rampSeconds = 0.02;

private:
    static float gainForDrive (float drive) noexcept { return 1.0f + 23.0f * drive; }
    void forgetHistory() noexcept;
    void processRun (float* const* channels, size_t numChannels, int start, int length);
    float shape (size_t channel, double x, double logCoshOfX, float makeUpGain);

    // tanh(bias), evaluated by the same library function as the shaper itself so that
    // silence comes out as exact zeros.
    double tanhBias;

    double sampleRate = 44100.0;
    std::array<double, 2> prevX {};
    std::array<double, 2> prevF {};
    juce::SmoothedValue<float> driveGain;

    // 1 / tanh(g) for the last gain g (NaN: none yet).
    float lastGain = std::numeric_limits<float>::quiet_NaN();
    float makeUp = 1.0f;
};
}
