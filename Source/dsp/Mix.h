#pragma once

#include <array>

namespace zivo::dsp
{
// The stereo mix of the seven voice outputs (already scaled by their levels), in
// voice order. Both hats sit at 0.75 on the left, the rim at 0.8 on the right,
// the rest in the centre. The order of the additions is part of the sound.
struct StereoSample
{
    float left, right;
};

inline StereoSample mixVoices (const std::array<float, 7>& y) noexcept
{
    const float kick = y[0], snare = y[1], clap = y[2], closedHat = y[3], openHat = y[4], tom = y[5], rim = y[6];
    return { (((((kick + snare) + clap) + 0.75f * closedHat) + 0.75f * openHat) + tom) + rim,
             (((((kick + snare) + clap) + closedHat) + openHat) + tom) + 0.8f * rim };
}
}
