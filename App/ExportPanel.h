#pragma once

#include "render/Render.h"

#include <juce_gui_basics/juce_gui_basics.h>

#include <atomic>
#include <memory>

class ZivoProcessor;

namespace zivo::app
{
// What the app exports, as zivo-render does: the loop as audio, the pattern as MIDI,
// one hit of each voice, the loop as stems.
enum class ExportKind
{
    loop,
    patternMidi,
    oneShots,
    stems,
};

// One export on a thread of its own, from processors that hold a copy of the kit
// (the app's own processor keeps playing). Stopping it leaves no file.
class ExportJob final : private juce::Thread
{
public:
    // Message thread: copies the processor's kit into the processors the job plays.
    // `flac` chooses the stems' format (the loop's is its file's extension).
    ExportJob (juce::AudioProcessor& source, ExportKind kind, const render::Settings& settings, const juce::File& destination,
               bool flac);
    ~ExportJob() override;

    void start() { startThread(); }
    // Asks the job to stop, and waits until it has.
    void cancel();

    bool isFinished() const { return finished.load(); }
    double getProgress() const { return progress.load(); }
    // When finished: what was written, or why nothing was.
    juce::String getOutcome() const;
    bool succeeded() const { return success.load(); }

private:
    class ThreadProgress;
    void run() override;
    void exportNow();

    const ExportKind kind;
    const render::Settings settings;
    const juce::File destination;
    const bool flac;
    std::vector<std::unique_ptr<ZivoProcessor>> processors; // one, or one per voice
    std::atomic<double> progress { 0.0 };
    std::atomic<bool> finished { false }, success { false };
    juce::String outcome; // written by the job before `finished`
};

// The export dialog's content: what to export (the Export menu's items, and stems), the format, bit depth, sample rate,
// bars and tempo, then the file; while it exports, a progress bar and a Cancel button.
class ExportPanel final : public juce::Component, private juce::Timer
{
public:
    ExportPanel (ZivoProcessor& processor, double tempo);
    ~ExportPanel() override;

    void setKind (ExportKind kind);
    ExportKind getKind() const;
    // The choices the dialog shows, as the settings of an export.
    render::Settings getSettings() const;
    void setBars (int bars) { barsSlider.setValue (bars); }
    void setFormat (bool flac, int bits);

    // Asks for the file (or folder, for the one-shots), then exports into it.
    void chooseFileAndExport();
    // Exports into this file (or folder) at once.
    void exportTo (const juce::File& destination);
    bool isExporting() const { return job != nullptr; }
    // How far the export under way is, as its progress bar shows it (0 to 1).
    double getProgress() const { return shownProgress; }
    void cancel();
    juce::String getStatus() const { return status.getText(); }
    // Called when an export has ended, with whether it wrote its files.
    std::function<void (bool)> onFinished;

    void resized() override;

private:
    void timerCallback() override;
    void refreshChoices();
    juce::String defaultFileName() const;

    ZivoProcessor& processor;
    juce::Label kindLabel { {}, "Export" }, formatLabel { {}, "Format" }, rateLabel { {}, "Sample rate" },
        barsLabel { {}, "Bars" }, tempoLabel { {}, "Tempo" };
    juce::ComboBox kindBox, formatBox, rateBox;
    juce::Slider barsSlider { juce::Slider::IncDecButtons, juce::Slider::TextBoxLeft },
        tempoSlider { juce::Slider::IncDecButtons, juce::Slider::TextBoxLeft };
    juce::TextButton exportButton { "Export..." }, cancelButton { "Cancel" };
    double shownProgress = 0.0;
    juce::ProgressBar progressBar { shownProgress };
    juce::Label status;
    std::unique_ptr<juce::FileChooser> chooser;
    std::unique_ptr<ExportJob> job;

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (ExportPanel)
};
}
