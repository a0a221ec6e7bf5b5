#include "LabeledKnob.h"

#include "Theme.h"

namespace qel::ui
{
LabeledKnob::LabeledKnob (juce::AudioProcessorValueTreeState& state, const juce::String& parameterID, const juce::String& labelText)
{
    slider.setSliderStyle (juce::Slider::RotaryHorizontalVerticalDrag);
    slider.setTextBoxStyle (juce::Slider::TextBoxBelow, false, 72, 16);
    addAndMakeVisible (slider);

    label.setText (labelText, juce::dontSendNotification);
    label.setJustificationType (juce::Justification::centred);
    styleCaption();
    addAndMakeVisible (label);

    attachment = std::make_unique<SliderAttachment> (*state.getParameter (parameterID), slider);
}

LabeledKnob::~LabeledKnob() = default;

void LabeledKnob::styleCaption()
{
    const auto& t = mutableTheme();
    label.setFont (monoFont (t.labelSize));
    label.setColour (juce::Label::textColourId, t.textDim);
}

void LabeledKnob::lookAndFeelChanged()
{
    styleCaption();
}

void LabeledKnob::parentHierarchyChanged()
{
    // The slider copies its value box's colours from the look-and-feel when it makes
    // the box. A knob built before it joins its window would keep the default colours
    // (a white outline around the value), so take the window's look on joining it.
    sendLookAndFeelChange();
}

void LabeledKnob::resized()
{
    const int w = getWidth();
    const int h = getHeight();
    const int captionHeight = std::min (h, 16);
    label.setBounds (0, 0, w, captionHeight);
    slider.setBounds (0, captionHeight, w, h - captionHeight);
}
}
