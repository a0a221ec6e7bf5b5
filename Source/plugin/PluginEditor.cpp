/*
 * Shows the drum machine: per voice an audition button, level, tune and decay knobs and a
 * sixteen-step toggle row, plus drive, volume and swing knobs, a preset box and an output meter.
 * Controls are bound to the processor's value tree state, so the editor keeps no parameter values
 * of its own, and a timer only keeps the preset box on the processor's current program. Kits are
 * opened by dropping a file or through a chooser and loadKitSource, and saved through captureKit
 * and writeKitFile. The file chooser and message box are kept as members so the asynchronous
 * dialogs outlive the calls that launched them. The backdrop is painted once into a cached image.
 */
#include "PluginEditor.h"

#include "Presets.h"
#include "kit/KitTransfer.h"
#include "ui/Theme.h"

ZivoEditor::ZivoEditor (ZivoProcessor& p)
    : juce::AudioProcessorEditor (p),
      processorRef (p),
      meter (p.meterLevels, 1, "OUT")
{
    setLookAndFeel (&lookAndFeel);
    buildRows();
    buildStepGrid();
    buildGlobalControls();
    buildPresetSelector();
    addAndMakeVisible (meter);
    setOpaque (true);
    startTimer (kRepaintPeriodMs);
    // setSize comes last because it triggers resized, which dereferences knobs that the build
    // steps have made by then.
    setSize (kWidth, kHeight);
}

ZivoEditor::~ZivoEditor()
{
    stopTimer();
    // The look and feel is a member destroyed along with the editor, so it is detached first; JUCE
    // asserts when a LookAndFeel still in use is deleted.
    setLookAndFeel (nullptr);
}

void ZivoEditor::buildRows()
{
    auto& state = processorRef.apvts;
    for (int v = 0; v < kNumVoices; ++v)
    {
        auto& row = rows[(size_t) v];
        row.nameButton.setButtonText (Drum::shortName[v]);
        // v is captured by value, so each name button auditions its own voice.
        row.nameButton.onClick = [this, v] { audition (v); };
        addAndMakeVisible (row.nameButton);

        row.level = std::make_unique<qel::ui::LabeledKnob> (state, Params::levelId (v), "LEVEL");
        row.tune = std::make_unique<qel::ui::LabeledKnob> (state, Params::tuneId (v), "TUNE");
        row.decay = std::make_unique<qel::ui::LabeledKnob> (state, Params::decayId (v), "DECAY");
        addAndMakeVisible (*row.level);
        addAndMakeVisible (*row.tune);
        addAndMakeVisible (*row.decay);
    }
}

void ZivoEditor::buildStepGrid()
{
    stepAttachments.reserve ((size_t) (kNumVoices * kNumSteps));
    for (int v = 0; v < kNumVoices; ++v)
    {
        for (int s = 0; s < kNumSteps; ++s)
        {
            auto& button = stepButtons[(size_t) v][(size_t) s];
            button.setClickingTogglesState (true);
            addAndMakeVisible (button);
            // getParameter's result is dereferenced unchecked, so every id Params::stepId builds
            // must exist in the state.
            stepAttachments.push_back (std::make_unique<qel::ui::ButtonAttachment> (
                *processorRef.apvts.getParameter (Params::stepId (v, s)), button));
        }
    }
}

void ZivoEditor::buildGlobalControls()
{
    auto& state = processorRef.apvts;
    driveKnob = std::make_unique<qel::ui::LabeledKnob> (state, "drive", "DRIVE");
    volumeKnob = std::make_unique<qel::ui::LabeledKnob> (state, "volume", "VOLUME");
    swingKnob = std::make_unique<qel::ui::LabeledKnob> (state, "swing", "SWING");
    addAndMakeVisible (*driveKnob);
    addAndMakeVisible (*volumeKnob);
    addAndMakeVisible (*swingKnob);
    addAndMakeVisible (presetBox);
}

void ZivoEditor::buildPresetSelector()
{
    // Cleared without notification, so refilling the box never calls onChange.
    presetBox.clear (juce::dontSendNotification);
    const auto& presets = Presets::getFactoryPresets();
    // Item ids are the preset index plus one, because id 0 means nothing is selected: the first
    // preset is id 1 and program 0.
    for (size_t i = 0; i < presets.size(); ++i)
        presetBox.addItem (presets[i].name, (int) i + 1);

    // Showing the current program must not load it again.
    showCurrentProgram();
    presetBox.onChange = [this]
    {
        const int id = presetBox.getSelectedId();
        // An id of 0 means the box shows nothing, which must not change the program.
        if (id >= 1)
            processorRef.setCurrentProgram (id - 1);
    };
    presetBox.onKitChosen = [this] (const juce::File& file) { openKit (file); };
    presetBox.onOpenKit = [this] { chooseKitToOpen(); };
    presetBox.onSaveKitAs = [this] { chooseWhereToSaveKit(); };
}

// ------------------------------------------------------------------ kits
bool ZivoEditor::isInterestedInFileDrag (const juce::StringArray& files)
{
    // hasFileExtension takes a semicolon-separated list, so either a kit or a .vstpreset passes; a
    // drop of several files is ignored.
    return files.size() == 1 && juce::File (files[0]).hasFileExtension (juce::String (zivo::kit::kFileExtension) + ";.vstpreset");
}

void ZivoEditor::filesDropped (const juce::StringArray& files, int, int)
{
    if (isInterestedInFileDrag (files))
        openKit (juce::File (files[0]));
}

// A kit, or a VST 3 preset of either plug-in (they hold the same parameters and
// state). Only a kit file becomes the kit that "Save" writes back to.
void ZivoEditor::openKit (const juce::File& file)
{
    const auto result = zivo::kit::loadKitSource (processorRef, file);
    // loadKitSource leaves the processor unchanged when it refuses, so returning here needs
    // nothing undone.
    if (! result.loaded)
        return tellUser ("Cannot open the kit", "\"" + zivo::kit::kitName (file) + "\": " + result.error + ".");

    // applyKit records the kit's program, so the box is brought up to date now rather than at the
    // next timer tick.
    showCurrentProgram();
    kitMessage.clear();
    // kitMessage was just cleared; tellUser sets it again when there are notes to report.
    if (! result.notes.isEmpty())
        tellUser ("Kit opened", "\"" + zivo::kit::kitName (file) + "\" was read with changes:\n" + result.notes.joinIntoString ("\n"),
                  juce::MessageBoxIconType::InfoIcon);
    // Presets and settings files are not kits, so only a kit file is reported as opened, with its
    // tempo when it names one.
    if (onKitOpened != nullptr && result.kind == zivo::kit::SourceKind::kit)
        onKitOpened (file, result.tempo);
}

bool ZivoEditor::saveKit (const juce::File& file)
{
    auto kit = zivo::kit::captureKit (processorRef);
    // Without that callback the kit keeps the tempo captureKit gave it.
    if (tempoOfSavedKits != nullptr)
        kit.tempo = tempoOfSavedKits();
    const auto error = zivo::kit::writeKitFile (kit, file);
    // writeKitFile reports failure as a non-empty message; an empty one means the file was
    // written.
    if (error.isNotEmpty())
    {
        tellUser ("Cannot save the kit", error + ".");
        return false;
    }
    kitMessage.clear();
    if (onKitSaved != nullptr)
        onKitSaved (file);
    return true;
}

void ZivoEditor::chooseKitToOpen()
{
    // The chooser is held in a member because launchAsync returns at once and the chooser must
    // live until its callback runs.
    kitChooser = std::make_unique<juce::FileChooser> ("Open kit", zivo::kit::userKitFolder(),
                                                      juce::String ("*") + zivo::kit::kFileExtension + ";*.vstpreset");
    kitChooser->launchAsync (juce::FileBrowserComponent::openMode | juce::FileBrowserComponent::canSelectFiles,
                             [this] (const juce::FileChooser& chooser)
                             {
                                 const auto file = chooser.getResult();
                                 // A default File is what a cancelled dialog returns.
                                 if (file != juce::File())
                                     openKit (file);
                             });
}

void ZivoEditor::chooseWhereToSaveKit (std::function<void (bool)> then)
{
    const auto folder = zivo::kit::userKitFolder();
    // Made first so the dialog can open inside it.
    folder.createDirectory();
    kitChooser = std::make_unique<juce::FileChooser> ("Save kit as", folder.getChildFile (juce::String ("New Kit") + zivo::kit::kFileExtension),
                                                      juce::String ("*") + zivo::kit::kFileExtension);
    kitChooser->launchAsync (juce::FileBrowserComponent::saveMode | juce::FileBrowserComponent::canSelectFiles
                                 | juce::FileBrowserComponent::warnAboutOverwriting,
                             [this, then = std::move (then)] (const juce::FileChooser& chooser)
                             {
                                 auto file = chooser.getResult();
                                 // Cancelling still calls then, with false, so a caller waiting on
                                 // the outcome hears of it on every path.
                                 if (file == juce::File())
                                 {
                                     if (then != nullptr)
                                         then (false);
                                     return;
                                 }
                                 // A name that already has the extension was checked for
                                 // overwriting by the dialog itself.
                                 if (file.hasFileExtension (zivo::kit::kFileExtension))
                                     return finishSavingKit (file, then);

                                 // The dialog checked the name as typed; the kit file
                                 // is another, which may be there already.
                                 file = file.getSiblingFile (file.getFileName() + zivo::kit::kFileExtension);
                                 // Only the derived name needs the editor's own overwrite
                                 // question.
                                 if (! file.exists())
                                     return finishSavingKit (file, then);
                                 askBeforeReplacing (file, then);
                             });
}

void ZivoEditor::askBeforeReplacing (const juce::File& file, std::function<void (bool)> then)
{
    const auto options = juce::MessageBoxOptions::makeOptionsOkCancel (
        juce::MessageBoxIconType::WarningIcon, "Replace the kit?",
        "\"" + file.getFileName() + "\" already exists in \"" + file.getParentDirectory().getFileName() + "\". Replace it?",
        "Replace", "Cancel", this);
    // Kept in messageBox, a member, so the box stays open after this returns and is dismissed if
    // the editor goes first.
    messageBox = juce::AlertWindow::showScopedAsync (options, [this, file, then = std::move (then)] (int answer)
    {
        // With ok-cancel options the first button, Replace, answers 1 and Cancel answers 0.
        if (answer == 1)
            return finishSavingKit (file, then);
        if (then != nullptr)
            then (false);
    });
}

void ZivoEditor::finishSavingKit (const juce::File& file, const std::function<void (bool)>& then)
{
    const bool saved = saveKit (file);
    if (then != nullptr)
        then (saved);
}

void ZivoEditor::tellUser (const juce::String& title, const juce::String& message, juce::MessageBoxIconType icon)
{
    kitMessage = message;
    // The message is also kept in kitMessage; the box itself has no callback.
    messageBox = juce::AlertWindow::showScopedAsync (juce::MessageBoxOptions::makeOptionsOk (icon, title, message)
                                                         .withAssociatedComponent (this),
                                                     nullptr);
}

void ZivoEditor::audition (int voice)
{
    // Keeps an index outside 0 to kNumVoices - 1 from reaching the array.
    if (juce::isPositiveAndBelow (voice, kNumVoices))
        processorRef.pendingTrigger[(size_t) voice].store (100);
}

// Nothing the editor paints itself depends on the processor, and every widget
// repaints itself when its value changes: the tick only follows the program.
void ZivoEditor::timerCallback()
{
    showCurrentProgram();
}

// A program can change behind the window's back: the host chooses one, or a project
// restores its state.
void ZivoEditor::showCurrentProgram()
{
    // Ids are programs plus one, as buildPresetSelector numbered them; the check avoids resetting
    // a selection that is already right.
    const int id = processorRef.getCurrentProgram() + 1;
    if (presetBox.getSelectedId() != id)
        presetBox.setSelectedId (id, juce::dontSendNotification);
}

// The backdrop never changes while the window is open: it is drawn once into an image
// at the scale of the screen it is shown on, and copied from there when a part of the
// window needs painting again (a knob, a button, the meter).
void ZivoEditor::paint (juce::Graphics& g)
{
    // The ratio of physical to logical pixels, for example 2 on a high-density screen.
    const float scale = g.getInternalContext().getPhysicalPixelScaleFactor();
    const juce::Rectangle<int> imageBounds (juce::roundToInt ((float) getWidth() * scale),
                                            juce::roundToInt ((float) getHeight() * scale));
    // Rebuilt only when the window's size or the screen's scale changes: a 700 by 500 window moved
    // to a scale-2 screen needs a 1400 by 1000 image.
    if (background.isNull() || background.getBounds() != imageBounds || ! juce::exactlyEqual (scale, backgroundScale))
    {
        // At least one pixel each way, so a window of zero size still gets a valid image.
        background = juce::Image (juce::Image::RGB, std::max (imageBounds.getWidth(), 1), std::max (imageBounds.getHeight(), 1), true);
        backgroundScale = scale;
        juce::Graphics imageGraphics (background);
        // The transform lets paintBackground draw in the window's own coordinates while filling
        // every physical pixel.
        imageGraphics.addTransform (juce::AffineTransform::scale (scale));
        paintBackground (imageGraphics);
    }
    // At other scales the image is drawn into the logical bounds, which the context maps back onto
    // the same physical pixels.
    if (juce::exactlyEqual (scale, 1.0f))
        g.drawImageAt (background, 0, 0); // a plain copy of the pixels that need painting
    else
        g.drawImage (background, getLocalBounds().toFloat());
}

void ZivoEditor::paintBackground (juce::Graphics& g) const
{
    const auto& t = qel::ui::mutableTheme();
    const auto w = (float) getWidth();

    g.fillAll (t.background);

    // A radial glow, as the final true asks, centred at half the width and 120 px down, fading to
    // transparent 300 px out.
    const juce::ColourGradient glow (t.teal.withAlpha ((juce::uint8) 0x1A), w * 0.5f, 120.0f,
                                     t.background.withAlpha ((juce::uint8) 0), w * 0.5f, 420.0f, true);
    g.setGradientFill (glow);
    g.fillRect (getLocalBounds());

    g.setColour (t.accent);
    g.setFont (qel::ui::monoFont (t.smallSize + 1.0f));
    // resized leaves the left part of the header to these painted texts.
    g.drawText ("QEL", juce::Rectangle<float> (20.0f, 16.0f, 60.0f, 14.0f), juce::Justification::left, true);

    g.setColour (t.text);
    g.setFont (qel::ui::sansFont (t.titleSize, true));
    g.drawText ("ZIVO", juce::Rectangle<float> (20.0f, 28.0f, 420.0f, 30.0f), juce::Justification::left, true);

    g.setColour (t.textFaint);
    g.setFont (qel::ui::sansFont (t.smallSize + 1.0f, false));
    g.drawText ("Drum machine + step sequencer", juce::Rectangle<float> (20.0f, 58.0f, 420.0f, 16.0f),
                juce::Justification::left, true);
}

void ZivoEditor::resized()
{
    // Layout peels strips off an area inset by 18 px: a 56 px header, a 96 px strip of global
    // knobs at the bottom, a 6 px gap, then one band per voice.
    auto area = getLocalBounds().reduced (18);

    auto header = area.removeFromTop (56);
    header.removeFromLeft (300); // the painted texts
    presetBox.setBounds (header.removeFromRight (160).reduced (4, 14));
    meter.setBounds (header.removeFromRight (60).reduced (4, 6));

    auto bottom = area.removeFromBottom (96);
    for (auto* knob : { driveKnob.get(), volumeKnob.get(), swingKnob.get() })
        knob->setBounds (bottom.removeFromLeft (100).reduced (6));

    area.removeFromTop (6);
    // Integer division: 370 px over 7 voices gives 52 px rows, and the 6 px left over stays empty
    // at the bottom.
    const int rowHeight = area.getHeight() / kNumVoices;

    for (int v = 0; v < kNumVoices; ++v)
    {
        auto band = area.removeFromTop (rowHeight).reduced (0, 3);
        auto& row = rows[(size_t) v];

        // Each band gives 80 px to the name, 82 px to each knob and an 8 px gap, 334 px in all,
        // before the steps.
        row.nameButton.setBounds (band.removeFromLeft (80).reduced (3, 10));
        for (auto* knob : { row.level.get(), row.tune.get(), row.decay.get() })
            knob->setBounds (band.removeFromLeft (82).reduced (3, 0));
        band.removeFromLeft (8);

        // The steps share what is left: a 654 px remainder gives 40 px per step with 14 px unused,
        // and each button is inset by a quarter of the band's height.
        const int stepWidth = band.getWidth() / kNumSteps;
        const int stepInset = band.getHeight() / 4;
        for (auto& button : stepButtons[(size_t) v])
            button.setBounds (band.removeFromLeft (stepWidth).reduced (2, stepInset));
    }
}
