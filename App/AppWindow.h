#pragma once

#include "AppTransport.h"
#include "ExportPanel.h"
#include "KitDocument.h"
#include "TransportBar.h"

#include <juce_audio_devices/juce_audio_devices.h>
#include <juce_audio_processors/juce_audio_processors.h>

#include <functional>
#include <memory>

namespace zivo::app
{
// What the app's window shows: the transport bar above the plug-in's own editor, and
// the space bar to play and stop.
class AppContent final : public juce::Component, private juce::ChangeListener
{
public:
    AppContent (juce::AudioProcessor& processor, juce::AudioDeviceManager& deviceManager, AppTransport& transport,
                std::function<void()> showAudioSettings);
    ~AppContent() override;

    // What the status line says about the device manager's current device.
    static juce::String describeDevice (const juce::AudioDeviceManager& deviceManager);

    TransportBar& getTransportBar() { return bar; }
    AppTransport& getTransport() { return transport; }
    juce::AudioProcessorEditor* getEditor() { return editor.get(); }

    bool keyPressed (const juce::KeyPress& key) override;
    void resized() override;

private:
    void changeListenerCallback (juce::ChangeBroadcaster*) override;
    void showDeviceStatus();

    juce::AudioDeviceManager& deviceManager;
    AppTransport& transport;
    TransportBar bar;
    std::unique_ptr<juce::AudioProcessorEditor> editor;

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (AppContent)
};

// The app's main window: a "Kit" menu (Open kit... Ctrl+O, the recent kits, the
// programs, the factory kits by style and the user's kits as the plug-in's preset menu
// lists them, Save kit Ctrl+S, Save kit as... Shift+Ctrl+S), an "Export" menu (the loop Ctrl+E, the pattern
// as MIDI, the one-shots, each through the export dialog), the kit's name and an
// unsaved-changes mark in the title, and a question before closing it with unsaved
// changes. Closing it quits the app.
class AppWindow final : public juce::DocumentWindow,
                        public juce::MenuBarModel,
                        public juce::ApplicationCommandTarget,
                        private juce::Timer
{
public:
    static constexpr int kMenuBarHeight = 24;

    // `quit` ends the app (the app's own quit; tests give theirs).
    AppWindow (std::unique_ptr<AppContent> content, KitDocument& document, std::function<void()> quit);
    ~AppWindow() override;

    enum CommandIds
    {
        openKitCommand = 0x2001,
        saveKitCommand,
        saveKitAsCommand,
        exportLoopCommand,
        exportPatternCommand,
        exportOneShotsCommand,
    };

    void closeButtonPressed() override;

    AppContent& getAppContent() { return *static_cast<AppContent*> (getContentComponent()); }
    juce::ApplicationCommandManager& getCommandManager() { return commandManager; }
    // The question asked before closing with unsaved changes, while it shows.
    bool isAskingToSave() const { return askingToSave; }
    // Answers it as the user would: 1 save, 2 discard the changes, 0 cancel.
    void answerSaveQuestion (int answer);

    juce::StringArray getMenuBarNames() override;
    juce::PopupMenu getMenuForIndex (int index, const juce::String& name) override;
    void menuItemSelected (int itemId, int topLevelMenuIndex) override;

    juce::ApplicationCommandTarget* getNextCommandTarget() override { return nullptr; }
    void getAllCommands (juce::Array<juce::CommandID>& commands) override;
    void getCommandInfo (juce::CommandID id, juce::ApplicationCommandInfo& info) override;
    bool perform (const InvocationInfo& info) override;

    // Shows the export dialog with this kind of export chosen.
    void showExportDialog (ExportKind kind);
    // The export dialog's content while it shows, or null.
    ExportPanel* getExportPanel();

    // Updates the title now (a timer does it too, as parameters change).
    void refreshTitle();

    // Opens a kit file as Kit > Open kit... does.
    void openKitFile (const juce::File& file);
    // A kit's tempo, for the app's own transport: ignored while the tempo follows
    // JACK or MIDI clock.
    void takeTempo (std::optional<double> tempo);

private:
    static constexpr int kFirstRecentKitId = 0x3001;

    void timerCallback() override { refreshTitle(); }
    // Into the kit's file, or, for a kit not saved yet, where the user chooses; then
    // calls `then` with whether it was saved.
    void saveKit (std::function<void (bool)> then = {});

    KitDocument& document;
    std::function<void()> quit;
    juce::ApplicationCommandManager commandManager;
    juce::ScopedMessageBox saveQuestion;
    juce::Component::SafePointer<juce::DialogWindow> exportDialog;
    bool askingToSave = false;

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (AppWindow)
};
}
