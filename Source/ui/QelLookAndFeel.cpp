/*
 * Sets the editor's colours from the theme once, when constructed, and draws rotary sliders from
 * the theme on every paint: a full-sweep track arc, a value arc over a translucent halo, a round
 * knob body, and a pointer pill rotated to the value's angle.
 */
#include "QelLookAndFeel.h"

#include "Theme.h"

namespace qel::ui
{
QelLookAndFeel::QelLookAndFeel()
{
    const auto& t = mutableTheme();
    setColour (juce::ResizableWindow::backgroundColourId, t.background);
    setColour (juce::Slider::textBoxTextColourId, t.text);
    // The value box of a slider gets no visible outline.
    setColour (juce::Slider::textBoxOutlineColourId, juce::Colours::transparentBlack);
    setColour (juce::Label::textColourId, t.text);
    setColour (juce::ComboBox::backgroundColourId, t.background);
    setColour (juce::ComboBox::textColourId, t.text);
    setColour (juce::ComboBox::outlineColourId, t.outline);
    setColour (juce::ComboBox::arrowColourId, t.accent);
    setColour (juce::PopupMenu::backgroundColourId, t.panel);
    setColour (juce::PopupMenu::highlightedBackgroundColourId, t.accent.withAlpha ((juce::uint8) 0x40));
    setColour (juce::TextButton::buttonColourId, t.panel);
    setColour (juce::TextButton::buttonOnColourId, t.accent);
    setColour (juce::TextButton::textColourOffId, t.textDim);
    setColour (juce::TextButton::textColourOnId, t.background);
}

void QelLookAndFeel::drawRotarySlider (juce::Graphics& g, int x, int y, int width, int height, float position,
                                       float startAngle, float endAngle, juce::Slider&)
{
    const auto& t = mutableTheme();

    const auto area = juce::Rectangle<float> ((float) x, (float) y, (float) width, (float) height).reduced (6.0f);
    const float cx = area.getCentreX();
    const float cy = area.getCentreY();
    const float radius = std::min (area.getWidth(), area.getHeight()) * 0.5f;
    const float thickness = radius * t.arcThickness;
    // The arc runs through the middle of the stroke, so its outer edge touches radius: with radius
    // 50 and thickness 8, the arc is at 46 and the stroke spans 42 to 50.
    const float arcRadius = radius - thickness * 0.5f;
    const juce::PathStrokeType stroke (thickness, juce::PathStrokeType::curved, juce::PathStrokeType::rounded);

    juce::Path track;
    track.addCentredArc (cx, cy, arcRadius, arcRadius, 0.0f, startAngle, endAngle, true);
    g.setColour (t.track);
    g.strokePath (track, stroke);

    // Position runs from 0 to 1 across the sweep; 0.5 puts the value angle midway between the two
    // ends.
    const float valueAngle = startAngle + position * (endAngle - startAngle);
    juce::Path valueArc;
    valueArc.addCentredArc (cx, cy, arcRadius, arcRadius, 0.0f, startAngle, valueAngle, true);

    // The halo is twice as thick at about a quarter opacity and is drawn first, so the solid arc
    // lies on top of it.
    g.setColour (t.accent.withAlpha ((juce::uint8) 0x40));
    g.strokePath (valueArc, juce::PathStrokeType (thickness * 2.0f, juce::PathStrokeType::curved, juce::PathStrokeType::rounded));
    g.setColour (t.accent);
    g.strokePath (valueArc, stroke);

    // The arc's inner edge is at radius minus thickness; the body stops 0.7 of a thickness inside
    // it, leaving a gap.
    const float knobRadius = radius - thickness * 1.7f;
    const juce::Rectangle<float> body (cx - knobRadius, cy - knobRadius, 2.0f * knobRadius, 2.0f * knobRadius);
    g.setColour (t.knobBody.brighter (0.1f));
    g.fillEllipse (body);
    g.setColour (t.outline);
    g.drawEllipse (body, 1.0f);

    // A pill from 0.88 K towards the centre, pointing at the value.
    juce::Path pointer;
    const float pointerWidth = 0.64f * thickness;
    const float corner = 0.32f * thickness;
    // Built upright about the origin, centred across x, from 0.88 K up to 0.396 K; rotating by the
    // value angle and then moving it to the centre lines it up with the end of the value arc.
    pointer.addRoundedRectangle (-0.32f * thickness, -0.88f * knobRadius, pointerWidth, 0.55f * 0.88f * knobRadius,
                                 corner, corner, true, true, true, true);
    pointer.applyTransform (juce::AffineTransform::rotation (valueAngle).translated (cx, cy));
    g.setColour (t.accentBright);
    g.fillPath (pointer);
}
}
