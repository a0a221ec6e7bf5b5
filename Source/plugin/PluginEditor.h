#pragma once

#include "PluginProcessor.h"
#include "PresetSelector.h"
#include "ui/LabeledKnob.h"
#include "ui/MeterComponent.h"
#include "ui/QelLookAndFeel.h"

#include <juce_audio_processors/juce_audio_processors.h>

// The plug-in window: a header with the maker mark, the title, the preset selector
// and the output meter; one row per voice with its name button (which plays the
// voice), level, tune and decay knobs and sixteen step buttons; and the drive,
// volume and swing knobs at the bottom. Fixed at 980 × 760. The preset selector's menu
// also opens and saves kit files, and a kit file dropped onto the window opens it.
class ZivoEditor final : public juce::AudioProcessorEditor,
                         public juce::FileDragAndDropTarget,
                         private juce::Timer
{
public:
    explicit ZivoEditor (ZivoProcessor&);
    ~ZivoEditor() override;

    void paint (juce::Graphics&) override;
    void resized() override;

    bool isInterestedInFileDrag (const juce::StringArray& files) override;
    void filesDropped (const juce::StringArray& files, int x, int y) override;

    // Loads a kit file into the plug-in, every parameter through the host, or tells
    // the user why it cannot.
    void openKit (const juce::File& file);
    // Writes the plug-in's kit into a file, or tells the user why it cannot. True
    // when it was written.
    bool saveKit (const juce::File& file);
    // Told after a kit file was opened or saved (from the menu, a drop or the calls
    // above), for a window that keeps track of its kit (the app's), with the tempo of
    // an opened kit that names one.
    std::function<void (const juce::File&, std::optional<double> tempo)> onKitOpened;
    std::function<void (const juce::File&)> onKitSaved;
    // The tempo a saved kit records, for a window that keeps one of its own (the app
    // playing its own transport); none in a plug-in, whose host keeps the song's tempo.
    std::function<std::optional<double>()> tempoOfSavedKits;
    // Asks where to save the kit, starting in the user's kit folder; then saves it and
    // calls `then` with whether it was saved.
    void chooseWhereToSaveKit (std::function<void (bool)> then = {});
    // Asks for a kit file to open, starting in the user's kit folder; then opens it.
    void chooseKitToOpen();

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
    PresetSelector& getPresetBox() { return presetBox; }
    // What the last kit action told the user (empty when it succeeded without notes),
    // and the file chooser it has open, if any.
    const juce::String& getKitMessage() const { return kitMessage; }
    juce::FileChooser* getKitChooser() { return kitChooser.get(); }
    qel::ui::MeterComponent& getMeter() { return meter; }

private:
    void timerCallback() override;

    void buildRows();
    void buildStepGrid();
    void buildGlobalControls();
    void buildPresetSelector();
    void showCurrentProgram();
    void tellUser (const juce::String& title, const juce::String& message,
                   juce::MessageBoxIconType icon = juce::MessageBoxIconType::WarningIcon);
    void audition (int voice);
    // Before saving over a kit file the file chooser did not ask about.
    void askBeforeReplacing (const juce::File& file, std::function<void (bool)> then);
    void finishSavingKit (const juce::File& file, const std::function<void (bool)>& then);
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
    std::vector<std::unique_ptr<qel::ui::ButtonAttachment>> stepAttachments;
    PresetSelector presetBox;
    std::unique_ptr<juce::FileChooser> kitChooser;
    juce::String kitMessage;
    juce::ScopedMessageBox messageBox;
    qel::ui::MeterComponent meter;
    // The backdrop as last drawn, and the display scale it was drawn at.
    juce::Image background;
    float backgroundScale = 0.0f;

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (ZivoEditor)
};
