#pragma once

constexpr int kNumVoices = 7;

namespace Drum
{
    // The seven voices in their one fixed order. Parameters, voices, levels, the note
    // map, audition slots, editor rows, presets and the mix are all indexed by it.
    enum Voice : int { kick, snare, clap, closedHat, openHat, tom, rim };

    // The General MIDI percussion key that plays each voice, in voice order.
    constexpr int midiKey[kNumVoices] { 36, 38, 39, 42, 46, 45, 37 };
}
