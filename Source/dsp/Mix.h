#pragma once

#include "VoiceOrder.h"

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

inline StereoSample mixVoices (const std::array<float, kNumVoices>& y) noexcept
{
    const float kick = y[Drum::kick], snare = y[Drum::snare], clap = y[Drum::clap], closedHat = y[Drum::closedHat],
                openHat = y[Drum::openHat], tom = y[Drum::tom], rim = y[Drum::rim];
    return { (((((kick + snare) + clap) + 0.75f * closedHat) + 0.75f * openHat) + tom) + rim,
             (((((kick + snare) + clap) + closedHat) + openHat) + tom) + 0.8f * rim };
}
}
