/*
 * Exports the plug-in's kit while the app's own processor keeps playing. ExportPanel gathers the
 * choices into render::Settings and asks for a destination, then creates an ExportJob that copies
 * the kit into fresh processors on the message thread and renders on its own thread. The job
 * publishes progress and its end through atomics; the panel polls them with a 20 Hz timer, shows
 * the outcome, drops the job and calls onFinished.
 */
#include "ExportPanel.h"

#include "plugin/PluginProcessor.h"
#include "kit/KitTransfer.h"

namespace zivo::app
{
namespace
{
// The format choices: id -> (FLAC, bits).
struct FormatChoice
{
    int id;
    const char* text;
    bool flac;
    int bits;
};

// Ids double as the format box's item ids.
constexpr FormatChoice kFormats[] {
    { 1, "WAV, 16 bit", false, 16 },
    { 2, "WAV, 24 bit", false, 24 },
    { 3, "WAV, 32 bit float", false, 32 },
    { 4, "FLAC, 16 bit", true, 16 },
    { 5, "FLAC, 24 bit", true, 24 },
};

// Each rate is also its item id in the rate box, so getSettings reads the rate straight from the
// selected id.
constexpr int kRates[] { 44100, 48000, 88200, 96000 };

const FormatChoice& formatWithId (int id)
{
    for (const auto& format : kFormats)
        if (format.id == id)
            return format;
    // An unknown id, such as 0 when nothing is selected, falls back to WAV 24 bit.
    return kFormats[1];
}
}

// The job's progress, and its thread asked to stop.
class ExportJob::ThreadProgress final : public render::Progress
{
public:
    explicit ThreadProgress (ExportJob& jobToTell) : job (jobToTell) {}
    bool shouldStop() override { return job.threadShouldExit(); }
    // Stored in an atomic that the panel's timer reads on the message thread.
    void update (double fraction) override { job.progress.store (fraction); }

private:
    ExportJob& job;
};

ExportJob::ExportJob (juce::AudioProcessor& source, ExportKind kindToExport, const render::Settings& settingsToUse,
                      const juce::File& destinationFile, bool flacStems)
    : juce::Thread ("ZIVO export"), kind (kindToExport), settings (settingsToUse), destination (destinationFile),
      flac (flacStems)
{
    // Set up here, on the message thread, as the processors' parameters expect.
    const auto kit = kit::captureKit (source);
    // One-shots get one processor per voice; the other kinds use a single processor, with
    // per-voice output buses only for stems.
    const int count = kind == ExportKind::oneShots ? kNumVoices : 1;
    for (int i = 0; i < count; ++i)
    {
        processors.push_back (std::make_unique<ZivoProcessor> (kind == ExportKind::stems ? ZivoProcessor::OutputBuses::mainAndVoices
                                                                                          : ZivoProcessor::OutputBuses::mainOnly));
        kit::applyKit (*processors.back(), kit);
    }
}

ExportJob::~ExportJob()
{
    cancel();
}

void ExportJob::cancel()
{
    // A negative timeout waits without limit, so when this returns the thread has ended.
    stopThread (-1);
}

juce::String ExportJob::getOutcome() const
{
    // outcome is a plain string written by the thread; it is read only once finished is true,
    // which run() sets after the string is complete.
    return finished.load() ? outcome : juce::String();
}

void ExportJob::run()
{
    exportNow();
    // Set after exportNow whatever its result, including cancellation and failure, so the panel's
    // timer always sees the end.
    finished.store (true);
}

void ExportJob::exportNow()
{
    ThreadProgress progressToTell (*this);
    try
    {
        switch (kind)
        {
            case ExportKind::loop:
            {
                const auto summary = render::renderToFile (*processors[0], settings, destination, nullptr, progressToTell);
                // Only integer formats clip; 32 bit float keeps samples above full scale.
                const bool clipped = summary.peak > 1.0f && settings.bits != 32;
                // Example: 384000 samples at 48000 Hz reads 8.00 s, and a peak of 1.12 reads 1.0
                // dBFS with the clipped note; a silent render shows -200.0 dBFS.
                outcome = "Exported " + juce::String ((double) summary.numSamples / settings.sampleRate, 2) + " s, peak "
                          + juce::String (juce::Decibels::gainToDecibels (summary.peak, -200.0f), 1) + " dBFS"
                          + (clipped ? " (clipped: lower the volume or export 32 bit float)" : "") + ", to "
                          + destination.getFileName();
                break;
            }
            case ExportKind::stems:
            {
                const auto summary = render::renderStems (*processors[0], settings, destination, flac, nullptr, progressToTell);
                outcome = "Exported the stems, " + juce::String ((double) summary.numSamples / settings.sampleRate, 2)
                          + " s, to " + destination.getFileName();
                break;
            }
            case ExportKind::patternMidi:
                render::exportPattern (*processors[0], settings, destination, progressToTell);
                outcome = "Exported the pattern, " + juce::String (settings.bars) + (settings.bars == 1 ? " bar" : " bars")
                          + ", to " + destination.getFileName();
                break;
            case ExportKind::oneShots:
                render::writeOneShots (destination, settings,
                                       [this] (int voice) -> ZivoProcessor& { return *processors[(size_t) voice]; },
                                       progressToTell);
                outcome = "Exported the one-shots to " + destination.getFileName();
                break;
        }
        // Reached only when the switch ran without throwing, so success stays false on
        // cancellation or failure.
        progress.store (1.0);
        success.store (true);
    }
    catch (const render::Stopped& stopped)
    {
        // The exception names the file that was left unwritten.
        outcome = "Export cancelled: \"" + stopped.unwritten.getFileName() + "\" was not written";
    }
    catch (const render::Failure& failure)
    {
        outcome = "Export failed: " + failure.message;
    }
    catch (const std::exception& error)
    {
        outcome = "Export failed: " + juce::String (error.what());
    }
}

ExportPanel::ExportPanel (ZivoProcessor& processorToExport, double tempo) : processor (processorToExport)
{
    // Item ids are the ExportKind value plus one (loop is 1, stems 4), and getKind subtracts the
    // one back.
    kindBox.addItem ("Loop (audio)", 1 + (int) ExportKind::loop);
    kindBox.addItem ("Pattern (MIDI)", 1 + (int) ExportKind::patternMidi);
    kindBox.addItem ("One-shots (a WAV file per voice)", 1 + (int) ExportKind::oneShots);
    kindBox.addItem ("Stems (each voice's output and the mix)", 1 + (int) ExportKind::stems);
    kindBox.setSelectedId (1, juce::dontSendNotification);
    kindBox.onChange = [this] { refreshChoices(); };

    for (const auto& format : kFormats)
        formatBox.addItem (format.text, format.id);
    // Defaults: WAV 24 bit, 48000 Hz, 4 bars, and the caller's tempo clamped to the slider's
    // range.
    formatBox.setSelectedId (2, juce::dontSendNotification);

    for (const int rate : kRates)
        rateBox.addItem (juce::String (rate) + " Hz", rate);
    rateBox.setSelectedId (48000, juce::dontSendNotification);

    barsSlider.setRange (1.0, render::kMostBars, 1.0);
    barsSlider.setValue (4.0, juce::dontSendNotification);
    tempoSlider.setRange (render::kSlowestTempo, render::kFastestTempo, 0.1);
    tempoSlider.setValue (tempo, juce::dontSendNotification);
    tempoSlider.setTextValueSuffix (" BPM");

    exportButton.onClick = [this] { chooseFileAndExport(); };
    cancelButton.onClick = [this] { cancel(); };
    cancelButton.setEnabled (false);

    for (auto* component : std::initializer_list<juce::Component*> { &kindLabel, &formatLabel, &rateLabel, &barsLabel,
                                                                    &tempoLabel, &kindBox, &formatBox, &rateBox,
                                                                    &barsSlider, &tempoSlider, &exportButton,
                                                                    &cancelButton, &progressBar, &status })
        addAndMakeVisible (component);
    refreshChoices();
    setSize (420, 250);
}

ExportPanel::~ExportPanel()
{
    stopTimer();
    // Runs ~ExportJob, which waits for the thread to end before the job and its processors are
    // freed.
    job = nullptr; // stops an export under way, which leaves no file
}

void ExportPanel::setKind (ExportKind kind)
{
    kindBox.setSelectedId (1 + (int) kind, juce::sendNotificationSync);
}

ExportKind ExportPanel::getKind() const
{
    return (ExportKind) (kindBox.getSelectedId() - 1);
}

void ExportPanel::setFormat (bool flac, int bits)
{
    // A flac and bits pair with no entry, such as FLAC with 32 bits, leaves the selection
    // unchanged.
    for (const auto& format : kFormats)
        if (format.flac == flac && format.bits == bits)
            formatBox.setSelectedId (format.id, juce::sendNotificationSync);
}

render::Settings ExportPanel::getSettings() const
{
    render::Settings settings;
    settings.tempo = tempoSlider.getValue();
    settings.bars = (int) barsSlider.getValue();
    settings.sampleRate = rateBox.getSelectedId();
    // Only the bit depth comes from the format; whether it is FLAC goes to ExportJob separately.
    settings.bits = formatWithId (formatBox.getSelectedId()).bits;
    return settings;
}

// The one-shots are WAV files, and the MIDI export has no sound: the choices that do
// not apply are greyed out.
void ExportPanel::refreshChoices()
{
    const auto kind = getKind();
    for (const auto& format : kFormats)
        formatBox.setItemEnabled (format.id, ! (format.flac && kind == ExportKind::oneShots));
    // Moves a FLAC choice to WAV at the same depth: FLAC 24 bit (id 5) becomes WAV 24 bit (id 2).
    if (kind == ExportKind::oneShots && formatWithId (formatBox.getSelectedId()).flac)
        setFormat (false, formatWithId (formatBox.getSelectedId()).bits);

    // While a job runs, every choice and Export are disabled and only Cancel is enabled.
    const bool idle = job == nullptr;
    kindBox.setEnabled (idle);
    formatBox.setEnabled (idle && kind != ExportKind::patternMidi);
    rateBox.setEnabled (idle && kind != ExportKind::patternMidi);
    barsSlider.setEnabled (idle && kind != ExportKind::oneShots);
    tempoSlider.setEnabled (idle && kind != ExportKind::oneShots);
    exportButton.setEnabled (idle);
    cancelButton.setEnabled (! idle);
}

juce::String ExportPanel::defaultFileName() const
{
    switch (getKind())
    {
        case ExportKind::loop:        return formatWithId (formatBox.getSelectedId()).flac ? "Loop.flac" : "Loop.wav";
        case ExportKind::patternMidi: return "Pattern.mid";
        case ExportKind::oneShots:    return "One-shots";
        case ExportKind::stems:       return "Stems";
    }
    return {};
}

void ExportPanel::chooseFileAndExport()
{
    const auto start = juce::File::getSpecialLocation (juce::File::userMusicDirectory).getChildFile (defaultFileName());
    const bool folder = getKind() == ExportKind::oneShots || getKind() == ExportKind::stems;
    const auto patterns = getKind() == ExportKind::patternMidi ? "*.mid"
                          : folder ? "" : (formatWithId (formatBox.getSelectedId()).flac ? "*.flac" : "*.wav");
    // Kept as a member so the chooser lives on after this call while its dialog is open.
    chooser = std::make_unique<juce::FileChooser> ("Export to", start, patterns);
    const auto flags = juce::FileBrowserComponent::saveMode | juce::FileBrowserComponent::warnAboutOverwriting
                       | (folder ? juce::FileBrowserComponent::canSelectDirectories : juce::FileBrowserComponent::canSelectFiles);
    chooser->launchAsync (flags, [this, safe = juce::Component::SafePointer<ExportPanel> (this)] (const juce::FileChooser& chosen)
    {
        // The SafePointer catches the panel being deleted while the chooser was open; an empty
        // File means the user cancelled.
        if (safe == nullptr || chosen.getResult() == juce::File())
            return;
        exportTo (chosen.getResult());
    });
}

void ExportPanel::exportTo (const juce::File& destination)
{
    // A second export while one is running is ignored.
    if (job != nullptr)
        return;
    status.setText ({}, juce::dontSendNotification);
    shownProgress = 0.0;
    job = std::make_unique<ExportJob> (processor, getKind(), getSettings(), destination,
                                       formatWithId (formatBox.getSelectedId()).flac);
    job->start();
    refreshChoices();
    startTimerHz (20);
}

void ExportPanel::cancel()
{
    if (job != nullptr)
        job->cancel();
    // cancel() has already waited for the thread, so this finds the job finished and reports at
    // once; with no job it just stops the timer.
    timerCallback();
}

void ExportPanel::timerCallback()
{
    if (job == nullptr)
        return stopTimer();

    // progressBar was given shownProgress by reference, so assigning it moves the bar.
    shownProgress = job->getProgress();
    if (! job->isFinished())
        return;

    stopTimer();
    // Read before the job is destroyed; onFinished runs last, once the controls are idle again.
    const bool written = job->succeeded();
    status.setText (job->getOutcome(), juce::dontSendNotification);
    job = nullptr;
    refreshChoices();
    if (onFinished != nullptr)
        onFinished (written);
}

void ExportPanel::resized()
{
    // Each row is 26 px high with a 100 px label and a 6 px gap: in the 250 px panel, 226 px after
    // the margin, the five rows take 160, the buttons 26 and a gap 6, leaving 34 for the status.
    auto area = getLocalBounds().reduced (12);
    const auto row = [&area] (juce::Label& label, juce::Component& control)
    {
        auto line = area.removeFromTop (26);
        label.setBounds (line.removeFromLeft (100));
        control.setBounds (line);
        area.removeFromTop (6);
    };
    row (kindLabel, kindBox);
    row (formatLabel, formatBox);
    row (rateLabel, rateBox);
    row (barsLabel, barsSlider);
    row (tempoLabel, tempoSlider);

    auto buttons = area.removeFromTop (26);
    cancelButton.setBounds (buttons.removeFromRight (90));
    buttons.removeFromRight (6);
    exportButton.setBounds (buttons.removeFromRight (90));
    progressBar.setBounds (buttons.withTrimmedRight (6));
    area.removeFromTop (6);
    status.setBounds (area);
}
}
