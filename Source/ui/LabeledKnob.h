#pragma once

#include "ParameterAttachments.h"

#include <juce_audio_processors/juce_audio_processors.h>

namespace qel::ui
{
// A rotary knob with a caption above it and a value box below, bound to one
// parameter of a parameter tree. The tree must outlive the knob.
class LabeledKnob : public juce::Component
{
public:
    LabeledKnob (juce::AudioProcessorValueTreeState& state, const juce::String& parameterID, const juce::String& labelText);
    ~LabeledKnob() override;

    void lookAndFeelChanged() override;
    void resized() override;
    void parentHierarchyChanged() override;

    juce::Slider& getSlider() noexcept { return slider; }
    juce::Label& getLabel() noexcept { return label; }

private:
    juce::Slider slider;
    juce::Label label;
    // Declared last, so it is destroyed first: no parameter callback reaches a half-destroyed knob.
    std::unique_ptr<SliderAttachment> attachment;

    void styleCaption();

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (LabeledKnob)
};
}
