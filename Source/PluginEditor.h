#pragma once

#include "PluginProcessor.h"
#include "ui/LabeledKnob.h"
#include "ui/MeterComponent.h"
#include "ui/QelLookAndFeel.h"

#include <juce_audio_processors/juce_audio_processors.h>

// The plug-in window: a header with the maker mark, the title, the preset selector
// and the output meter; one row per voice with its name button (which plays the
// voice), level, tune and decay knobs and sixteen step buttons; and the drive,
// volume and swing knobs at the bottom. Fixed at 980 × 760.
class ZivoEditor final : public juce::AudioProcessorEditor, private juce::Timer
{
public:
    explicit ZivoEditor (ZivoProcessor&);
    ~ZivoEditor() override;

    void paint (juce::Graphics&) override;
    void resized() override;

    static constexpr int kWidth = 980;
    static constexpr int kHeight = 760;
    static constexpr int kRepaintPeriodMs = 66;

    struct Row
    {
        juce::TextButton nameButton;
        std::unique_ptr<qel::ui::LabeledKnob> level;
        std::unique_ptr<qel::ui::LabeledKnob> tune;
        std::unique_ptr<qel::ui::LabeledKnob> decay;
    };

    // For tests and tools that look inside the window.
    Row& getRow (int voice) { return rows[(size_t) voice]; }
    juce::TextButton& getStepButton (int voice, int step) { return stepButtons[(size_t) voice][(size_t) step]; }
    qel::ui::LabeledKnob& getDriveKnob() { return *driveKnob; }
    qel::ui::LabeledKnob& getVolumeKnob() { return *volumeKnob; }
    qel::ui::LabeledKnob& getSwingKnob() { return *swingKnob; }
    juce::ComboBox& getPresetBox() { return presetBox; }
    qel::ui::MeterComponent& getMeter() { return meter; }

private:
    void timerCallback() override;

    void buildRows();
    void buildStepGrid();
    void buildGlobalControls();
    void buildPresetSelector();
    void showCurrentProgram();
    void audition (int voice);
    void paintBackground (juce::Graphics&) const;

    ZivoProcessor& processorRef;
    // Declared before every widget, so it outlives them all.
    qel::ui::QelLookAndFeel lookAndFeel;
    std::array<Row, kNumVoices> rows;
    std::unique_ptr<qel::ui::LabeledKnob> driveKnob;
    std::unique_ptr<qel::ui::LabeledKnob> volumeKnob;
    std::unique_ptr<qel::ui::LabeledKnob> swingKnob;
    std::array<std::array<juce::TextButton, kNumSteps>, kNumVoices> stepButtons;
    // Declared after the buttons they listen to, so they go first.
    std::vector<std::unique_ptr<juce::AudioProcessorValueTreeState::ButtonAttachment>> stepAttachments;
    juce::ComboBox presetBox { juce::String() };
    qel::ui::MeterComponent meter;
    // The backdrop as last drawn, and the display scale it was drawn at.
    juce::Image background;
    float backgroundScale = 0.0f;

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (ZivoEditor)
};
