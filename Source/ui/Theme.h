#pragma once

#include <juce_graphics/juce_graphics.h>

namespace qel::ui
{
// The kit's palette and metrics. One process-wide record, read by everything that paints.
struct Theme
{
    juce::Colour background, panel, knobBody, track, outline;
    juce::Colour accent, accentBright, accentDeep, brick, teal, tealBright;
    juce::Colour text, textDim, textFaint, hot, green;

    float spare1;
    float arcThickness; // knob arc thickness as a fraction of the knob radius
    float spare2;
    float titleSize;
    float spare3;
    float labelSize;
    float spare4;
    float smallSize;
};

// The obsidian theme: near-black surfaces, an amber accent, a teal second accent,
// warm grey text.
Theme obsidianTheme();

// The shared theme, initialised from obsidianTheme() on first use.
Theme& mutableTheme();

// Monospaced text of the kit is always bold; the flag is accepted for symmetry.
juce::Font monoFont (float height, bool bold = true);
juce::Font sansFont (float height, bool bold = false);
}
