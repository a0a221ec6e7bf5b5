#pragma once

constexpr int kNumVoices = 7;

namespace Drum
{
    // The seven voices in their one fixed order. Parameters, voices, levels, the note
    // map, audition slots, editor rows, presets and the mix are all indexed by it.
    enum Voice : int { kick, snare, clap, closedHat, openHat, tom, rim };
}
