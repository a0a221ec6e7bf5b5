/*
 * Builds the app's window. AppContent stacks the transport bar above the plug-in's editor, updates
 * the device status whenever the device manager changes, and toggles play on the space bar.
 * AppWindow hosts that content under a Kit and Export menu bar backed by a command manager. It
 * wires the editor's kit open and save callbacks into KitDocument and the transport's tempo, and
 * opens a non-modal export dialog. On close it asks whether to save unsaved changes before
 * quitting.
 */
#include "AppWindow.h"

#include "plugin/PluginEditor.h"
#include "plugin/PluginProcessor.h"
#include "ui/Theme.h"

namespace zivo::app
{
// The editor comes from createEditorIfNeeded and may be null. The content is then 640 wide and
// only as tall as the bar; otherwise it takes the editor's own size plus the bar.
AppContent::AppContent (juce::AudioProcessor& processor, juce::AudioDeviceManager& manager, AppTransport& transportToShow,
                        std::function<void()> showAudioSettings)
    : deviceManager (manager), transport (transportToShow), bar (transportToShow)
{
    setOpaque (true);
    bar.onShowAudioSettings = std::move (showAudioSettings);
    addAndMakeVisible (bar);

    editor.reset (processor.createEditorIfNeeded());
    if (editor != nullptr)
        addAndMakeVisible (*editor);

    // Listens so the status line follows device changes; the destructor removes the listener.
    deviceManager.addChangeListener (this);
    showDeviceStatus();

    setWantsKeyboardFocus (true);
    const int editorWidth = editor != nullptr ? editor->getWidth() : 640;
    const int editorHeight = editor != nullptr ? editor->getHeight() : 0;
    setSize (editorWidth, TransportBar::kHeight + editorHeight);
}

AppContent::~AppContent()
{
    deviceManager.removeChangeListener (this);
}

juce::String AppContent::describeDevice (const juce::AudioDeviceManager& manager)
{
    auto* const device = manager.getCurrentAudioDevice();
    if (device == nullptr)
        return "No audio device";

    const juce::String separator (juce::CharPointer_UTF8 (" \xc2\xb7 "));
    // Joins the device type, device name, rate rounded to whole hertz, and buffer size.
    return device->getTypeName() + separator + device->getName() + separator
           + juce::String (juce::roundToInt (device->getCurrentSampleRate())) + " Hz" + separator
           + juce::String (device->getCurrentBufferSizeSamples()) + " samples";
}

void AppContent::showDeviceStatus()
{
    // The second argument is true when there is no device.
    bar.setStatus (describeDevice (deviceManager), deviceManager.getCurrentAudioDevice() == nullptr);
}

void AppContent::changeListenerCallback (juce::ChangeBroadcaster*)
{
    showDeviceStatus();
}

bool AppContent::keyPressed (const juce::KeyPress& key)
{
    // Any key other than space returns false, so it goes on to the window's key listeners and
    // commands.
    if (key != juce::KeyPress (juce::KeyPress::spaceKey))
        return false;

    transport.togglePlaying();
    // Refreshed at once so the bar shows the new play state.
    bar.refresh();
    return true;
}

void AppContent::resized()
{
    auto area = getLocalBounds();
    bar.setBounds (area.removeFromTop (TransportBar::kHeight));
    // The editor keeps its own size, placed directly under the bar.
    if (editor != nullptr)
        editor->setBounds (area.withSize (editor->getWidth(), editor->getHeight()));
}

AppWindow::AppWindow (std::unique_ptr<AppContent> content, KitDocument& kitDocument, std::function<void()> quitApp)
    : juce::DocumentWindow (kitDocument.getWindowTitle(), qel::ui::mutableTheme().background,
                            juce::DocumentWindow::closeButton | juce::DocumentWindow::minimiseButton),
      document (kitDocument), quit (std::move (quitApp))
{
    setUsingNativeTitleBar (true);
    setResizable (false, false);

    // These hooks are set only when the editor is a ZivoEditor; with any other editor the window's
    // kit state is left alone.
    if (auto* editor = dynamic_cast<ZivoEditor*> (content->getEditor()))
    {
        // Kits opened or saved from the plug-in's own menu, or dropped onto it, are the
        // window's kit too.
        editor->onKitOpened = [this] (const juce::File& file, std::optional<double> tempo)
        {
            // The file is recorded first, then the kit's tempo is applied, then the title is
            // updated from the document.
            document.opened (file);
            takeTempo (tempo);
            refreshTitle();
        };
        editor->onKitSaved = [this] (const juce::File& file) { document.saved (file); refreshTitle(); };
        // A kit saved from the app plays at the app's tempo when opened again; one
        // followed from JACK or MIDI clock belongs to the other program's song.
        editor->tempoOfSavedKits = [this]() -> std::optional<double>
        {
            // Returning nullopt while the tempo is followed makes the kit save without a tempo.
            const auto& transport = getAppContent().getTransport();
            if (transport.isTempoFollowed())
                return std::nullopt;
            return transport.getTempo();
        };
    }
    // The menu bar first, so the window grows to hold it and the content keeps its size.
    setMenuBar (this, kMenuBarHeight);
    // Passing true makes the window size itself to the content, under the menu bar that was
    // already set.
    setContentOwned (content.release(), true);

    // This window is the command target; the key listener gives the commands their default
    // shortcuts.
    commandManager.registerAllCommandsForTarget (this);
    commandManager.setFirstCommandTarget (this);
    addKeyListener (commandManager.getKeyMappings());
    centreWithSize (getWidth(), getHeight());
    startTimer (250);
}

AppWindow::~AppWindow()
{
    stopTimer();
    // Deletes the export dialog, if one is open, before the window goes.
    delete exportDialog.getComponent(); // stops an export under way
    // Clears the menu bar, because this window is its model.
    setMenuBar (nullptr);
}

void AppWindow::refreshTitle()
{
    const auto title = document.getWindowTitle();
    // setName runs only when the title actually changed.
    if (getName() != title)
        setName (title);
}

juce::StringArray AppWindow::getMenuBarNames()
{
    return { "Kit", "Export" };
}

juce::PopupMenu AppWindow::getMenuForIndex (int index, const juce::String&)
{
    juce::PopupMenu menu;
    // Index 1 is Export; every other index builds the Kit menu.
    if (index == 1)
    {
        menu.addCommandItem (&commandManager, exportLoopCommand);
        menu.addCommandItem (&commandManager, exportPatternCommand);
        menu.addCommandItem (&commandManager, exportOneShotsCommand);
        return menu;
    }
    menu.addCommandItem (&commandManager, openKitCommand);
    juce::PopupMenu recent;
    auto& recentKits = document.getRecentKits();
    for (int i = 0; i < recentKits.getNumFiles(); ++i)
        recent.addItem (kFirstRecentKitId + i, kit::kitName (recentKits.getFile (i)), recentKits.getFile (i).existsAsFile());
    // The submenu is disabled when it is empty.
    menu.addSubMenu ("Recent kits", recent, recent.getNumItems() > 0);
    menu.addSeparator();
    if (auto* editor = dynamic_cast<ZivoEditor*> (getAppContent().getEditor()))
    {
        editor->getPresetBox().addKitList (menu);
        menu.addSeparator();
    }
    menu.addCommandItem (&commandManager, saveKitCommand);
    menu.addCommandItem (&commandManager, saveKitAsCommand);
    return menu;
}

void AppWindow::menuItemSelected (int itemId, int)
{
    const int recentIndex = itemId - kFirstRecentKitId;
    // Ids in the recent-kit range open that file; any other id goes to the preset box.
    if (juce::isPositiveAndBelow (recentIndex, document.getRecentKits().getNumFiles()))
        openKitFile (document.getRecentKits().getFile (recentIndex));
    else if (auto* editor = dynamic_cast<ZivoEditor*> (getAppContent().getEditor()))
        editor->getPresetBox().handleMenuResult (itemId); // the programs and kits it listed
}

void AppWindow::getAllCommands (juce::Array<juce::CommandID>& commands)
{
    commands.addArray ({ openKitCommand, saveKitCommand, saveKitAsCommand, exportLoopCommand, exportPatternCommand,
                         exportOneShotsCommand });
}

void AppWindow::getCommandInfo (juce::CommandID id, juce::ApplicationCommandInfo& info)
{
    // commandModifier is Ctrl on Linux. Export pattern and export one-shots have no shortcut.
    const auto ctrl = juce::ModifierKeys::commandModifier;
    switch (id)
    {
        case openKitCommand:
            info.setInfo ("Open kit...", "Opens a kit file", "Kit", 0);
            info.addDefaultKeypress ('o', ctrl);
            break;
        case saveKitCommand:
            info.setInfo ("Save kit", "Saves the kit into its file", "Kit", 0);
            info.addDefaultKeypress ('s', ctrl);
            break;
        case saveKitAsCommand:
            info.setInfo ("Save kit as...", "Saves the kit into a new file", "Kit", 0);
            info.addDefaultKeypress ('s', ctrl | juce::ModifierKeys::shiftModifier);
            break;
        case exportLoopCommand:
            info.setInfo ("Export loop...", "Renders the loop into a WAV or FLAC file", "Export", 0);
            info.addDefaultKeypress ('e', ctrl);
            break;
        case exportPatternCommand:
            info.setInfo ("Export pattern as MIDI...", "Writes the pattern as a MIDI file", "Export", 0);
            break;
        case exportOneShotsCommand:
            info.setInfo ("Export one-shots...", "Writes one hit of each voice as a WAV file", "Export", 0);
            break;
        default:
            break;
    }
}

bool AppWindow::perform (const InvocationInfo& info)
{
    auto* editor = dynamic_cast<ZivoEditor*> (getAppContent().getEditor());
    // Every command needs a ZivoEditor; without one, nothing is performed.
    if (editor == nullptr)
        return false;

    switch (info.commandID)
    {
        case openKitCommand:   editor->chooseKitToOpen(); return true;
        case saveKitCommand:   saveKit(); return true;
        case saveKitAsCommand: editor->chooseWhereToSaveKit(); return true;
        case exportLoopCommand:     showExportDialog (ExportKind::loop); return true;
        case exportPatternCommand:  showExportDialog (ExportKind::patternMidi); return true;
        case exportOneShotsCommand: showExportDialog (ExportKind::oneShots); return true;
        default:               return false;
    }
}

void AppWindow::showExportDialog (ExportKind kind)
{
    // With a dialog already open, it is brought to the front instead of opening another. Its kind
    // changes only while no export is running.
    if (auto* panel = getExportPanel())
    {
        if (! panel->isExporting())
            panel->setKind (kind);
        exportDialog->toFront (true);
        return;
    }

    auto* editor = getAppContent().getEditor();
    auto* processor = editor != nullptr ? dynamic_cast<ZivoProcessor*> (editor->getAudioProcessor()) : nullptr;
    if (processor == nullptr)
        return;

    // The panel gets the transport's requested tempo at the moment it opens.
    auto panel = std::make_unique<ExportPanel> (*processor, getAppContent().getTransport().getTempo());
    panel->setKind (kind);
    juce::DialogWindow::LaunchOptions options;
    options.dialogTitle = "Export";
    options.dialogBackgroundColour = qel::ui::mutableTheme().background;
    options.content.setOwned (panel.release());
    options.componentToCentreAround = this;
    options.escapeKeyTriggersCloseButton = true;
    options.useNativeTitleBar = true;
    options.resizable = false;
    // exportDialog is tested against null before reuse, so a closed dialog is opened fresh next
    // time.
    exportDialog = options.launchAsync(); // not modal: the app goes on playing and can be used
}

ExportPanel* AppWindow::getExportPanel()
{
    return exportDialog != nullptr ? dynamic_cast<ExportPanel*> (exportDialog->getContentComponent()) : nullptr;
}

void AppWindow::openKitFile (const juce::File& file)
{
    if (auto* editor = dynamic_cast<ZivoEditor*> (getAppContent().getEditor()))
        editor->openKit (file);
}

void AppWindow::takeTempo (std::optional<double> tempo)
{
    auto& content = getAppContent();
    // Ignored when the kit carries no tempo or the tempo is followed from elsewhere.
    if (! tempo.has_value() || content.getTransport().isTempoFollowed())
        return;
    content.getTransport().setTempo (*tempo);
    content.getTransportBar().refresh();
}

void AppWindow::saveKit (std::function<void (bool)> then)
{
    auto* editor = dynamic_cast<ZivoEditor*> (getAppContent().getEditor());
    if (editor == nullptr)
        return;
    // With no file yet, or a read-only one, this becomes Save As and the continuation is passed
    // along.
    if (document.getFile() == juce::File() || document.isReadOnly())
        return editor->chooseWhereToSaveKit (std::move (then));

    // Otherwise it saves in place and reports the result to then.
    const bool saved = editor->saveKit (document.getFile());
    if (then != nullptr)
        then (saved);
}

void AppWindow::closeButtonPressed()
{
    // With nothing unsaved, it quits at once.
    if (! document.hasUnsavedChanges())
        return quit();

    // Set before the box opens; answerSaveQuestion acts only while it is true.
    askingToSave = true;
    const auto options = juce::MessageBoxOptions::makeOptionsYesNoCancel (
        juce::MessageBoxIconType::QuestionIcon, "Save the kit?",
        "\"" + document.getName() + "\" has changes that are not saved in a kit file. Save them before quitting?",
        "Save", "Don't save", "Cancel", this);
    saveQuestion = juce::AlertWindow::showScopedAsync (options, [this] (int answer) { answerSaveQuestion (answer); });
}

void AppWindow::answerSaveQuestion (int answer)
{
    // exchange lets one answer through; any repeat returns here.
    if (! std::exchange (askingToSave, false))
        return;
    saveQuestion.close();

    // Answer 2 is Don't save; 1 is Save; anything else, such as Cancel, keeps the app open.
    if (answer == 2)
        return quit();
    if (answer != 1)
        return;

    // Quits once the kit is saved; a save that fails or is cancelled keeps the app open.
    saveKit ([this] (bool saved)
    {
        if (saved)
            quit();
    });
}
}
