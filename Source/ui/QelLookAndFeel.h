#pragma once

#include <juce_gui_basics/juce_gui_basics.h>

namespace qel::ui
{
// The editor's look-and-feel: JUCE's V4 look recoloured from the theme, with rotary
// sliders drawn as arc gauges (track, haloed value arc, knob body, pill pointer).
class QelLookAndFeel : public juce::LookAndFeel_V4
{
public:
    QelLookAndFeel();
    ~QelLookAndFeel() override = default;

    void drawRotarySlider (juce::Graphics& g, int x, int y, int width, int height, float sliderPosProportional,
                           float rotaryStartAngle, float rotaryEndAngle, juce::Slider& slider) override;
};
}
