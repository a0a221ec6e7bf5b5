#pragma once

#include "VoiceOrder.h"

#include <array>
#include <cstddef>

namespace zivo::dsp
{
// The stereo mix of the seven voice outputs (already scaled by their levels), in
// voice order. Both hats sit at 0.75 on the left, the rim at 0.8 on the right,
// the rest in the centre. The order of the additions is part of the sound.
struct StereoSample
{
    float left, right;
};

// Each voice's gain on the left and on the right of the mix.
constexpr std::array<StereoSample, kNumVoices> kVoicePan { { { 1.0f, 1.0f },   // kick
                                                             { 1.0f, 1.0f },   // snare
                                                             { 1.0f, 1.0f },   // clap
                                                             { 0.75f, 1.0f },  // closed hat
                                                             { 0.75f, 1.0f },  // open hat
                                                             { 1.0f, 1.0f },   // tom
                                                             { 1.0f, 0.8f } } }; // rim

// One voice as it enters the mix: its own output. The mix below is the sum of these,
// sample for sample (a gain of 1 changes no sample).
inline StereoSample panVoice (int voice, float y) noexcept
{
    return { kVoicePan[(std::size_t) voice].left * y, kVoicePan[(std::size_t) voice].right * y };
}

inline StereoSample mixVoices (const std::array<float, kNumVoices>& y) noexcept
{
    const float kick = y[Drum::kick], snare = y[Drum::snare], clap = y[Drum::clap], closedHat = y[Drum::closedHat],
                openHat = y[Drum::openHat], tom = y[Drum::tom], rim = y[Drum::rim];
    constexpr float closedHatLeft = kVoicePan[Drum::closedHat].left, openHatLeft = kVoicePan[Drum::openHat].left,
                    rimRight = kVoicePan[Drum::rim].right;
    return { (((((kick + snare) + clap) + closedHatLeft * closedHat) + openHatLeft * openHat) + tom) + rim,
             (((((kick + snare) + clap) + closedHat) + openHat) + tom) + rimRight * rim };
}
}
