/*
 * Builds the obsidian palette and metrics as a Theme value, keeps one shared copy made from it on
 * the first call to mutableTheme, and makes the kit's monospaced and sans fonts at a given height.
 */
#include "Theme.h"

namespace qel::ui
{
Theme obsidianTheme()
{
    // Aggregate initialisation fills Theme's fields in declaration order, so reordering its
    // members or these entries silently swaps colours or sizes.
    return {
        juce::Colour (0xFF0C0C0Eu), // background
        juce::Colour (0xFF141417u), // panel
        juce::Colour (0xFF1A1A1Eu), // knobBody
        juce::Colour (0xFF26262Bu), // track
        juce::Colour (0xFF34343Bu), // outline
        juce::Colour (0xFFE8B24Cu), // accent
        juce::Colour (0xFFF3D38Au), // accentBright
        juce::Colour (0xFFC9922Fu), // accentDeep
        juce::Colour (0xFF8A2F1Cu), // brick
        juce::Colour (0xFF37B9A8u), // teal
        juce::Colour (0xFF7FE6D6u), // tealBright
        juce::Colour (0xFFECEAE6u), // text
        juce::Colour (0xFFA6988Au), // textDim
        juce::Colour (0xFF6F6357u), // textFaint
        juce::Colour (0xFFFF5C4Du), // hot
        juce::Colour (0xFF8FCB6Eu), // green
        12.0f,                      // spare1
        0.16f,                      // arcThickness
        6.0f,                       // spare2
        22.0f,                      // titleSize
        15.0f,                      // spare3
        12.0f,                      // labelSize
        11.0f,                      // spare4
        10.0f,                      // smallSize
    };
}

Theme& mutableTheme()
{
    // A function-local static is built once, on the first call, and thread-safely; every later
    // call returns that same object, so changes through the reference reach all callers.
    static Theme theme = obsidianTheme();
    return theme;
}

juce::Font monoFont (float height, bool)
{
    return juce::Font (juce::FontOptions()
                           .withName (juce::Font::getDefaultMonospacedFontName())
                           .withHeight (height)
                           .withStyle ("Bold"));
}

juce::Font sansFont (float height, bool bold)
{
    // Uses the default typeface; the flag picks bold or plain.
    return juce::Font (juce::FontOptions (height, bold ? juce::Font::bold : juce::Font::plain));
}
}
