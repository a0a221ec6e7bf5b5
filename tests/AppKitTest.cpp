// The app's window and its kit: the Kit menu and its shortcuts, the recent kits, a
// dropped kit, the title and the question before closing with unsaved changes; the
// Export menu, whose files equal zivo-render's for the kit the app saves.
#include "AppEngine.h"
#include "AppTransport.h"
#include "AppWindow.h"
#include "FileChooserDriver.h"
#include "JackServer.h"
#include "KitDocument.h"
#include "ScopedEnvironment.h"
#include "plugin/PluginEditor.h"
#include "plugin/PluginProcessor.h"
#include "Vst3PresetFile.h"
#include "kit/KitTransfer.h"

#include <juce_audio_utils/juce_audio_utils.h>

#include <gtest/gtest.h>

#include <tuple>

using zivo::app::AppContent;
using zivo::app::AppWindow;
using zivo::app::KitDocument;

namespace
{
class AppKitTest : public ::testing::Test
{
protected:
    juce::TemporaryFile folderName;
    juce::File folder = folderName.getFile();
    juce::String savedDataHome;
    bool dataHomeWasSet = std::getenv ("XDG_DATA_HOME") != nullptr;
    // The factory kits are the source tree's, whatever is installed.
    ScopedEnvironment factoryKits { { "ZIVO_FACTORY_KITS", ZIVO_FACTORY_KITS_DIR }, { "XDG_DATA_DIRS", folder.getFullPathName().toStdString() } };

    ZivoProcessor processor;
    juce::AudioDeviceManager deviceManager; // never opened: no audio device
    zivo::app::AppTransport transport;
    std::unique_ptr<juce::PropertiesFile> settings;
    std::unique_ptr<KitDocument> document;
    std::unique_ptr<AppWindow> window;
    int quits = 0;

    void SetUp() override
    {
        ASSERT_TRUE (folder.createDirectory());
        savedDataHome = juce::SystemStats::getEnvironmentVariable ("XDG_DATA_HOME", {});
        ::setenv ("XDG_DATA_HOME", folder.getChildFile ("data").getFullPathName().toRawUTF8(), 1);
        openWindow();
    }

    void TearDown() override
    {
        closeWindow();
        if (dataHomeWasSet)
            ::setenv ("XDG_DATA_HOME", savedDataHome.toRawUTF8(), 1);
        else
            ::unsetenv ("XDG_DATA_HOME");
        folder.deleteRecursively();
    }

    // As the app starts: its settings, the kit document, the window.
    void openWindow()
    {
        settings = std::make_unique<juce::PropertiesFile> (folder.getChildFile ("app.settings"), juce::PropertiesFile::Options {});
        document = std::make_unique<KitDocument> (processor, settings.get());
        auto content = std::make_unique<AppContent> (processor, deviceManager, transport, [] {});
        window = std::make_unique<AppWindow> (std::move (content), *document, [this] { ++quits; });
        window->setVisible (true);
        dispatchPendingMessages();
    }

    void closeWindow()
    {
        window = nullptr;
        document = nullptr;
        settings = nullptr;
        dispatchPendingMessages();
    }

    ZivoEditor& editor() { return *dynamic_cast<ZivoEditor*> (window->getAppContent().getEditor()); }

    // The kit as the app saves it: the processor's, at the app's tempo.
    zivo::kit::Kit savedByTheApp()
    {
        auto kit = zivo::kit::captureKit (processor);
        kit.tempo = transport.getTempo();
        return kit;
    }

    void setParameter (const juce::String& id, float value)
    {
        ASSERT_TRUE (Params::setValueNotifyingHost (processor.apvts, id, value)) << id;
    }

    juce::File writeKit (const juce::String& name, float swing)
    {
        auto kit = zivo::kit::defaultKit();
        kit.program = 1;
        kit.values[(size_t) zivo::kit::parameterIndex ("swing")] = swing;
        const auto file = folder.getChildFile (name + ".zivokit");
        EXPECT_EQ (zivo::kit::writeKitFile (kit, file), "");
        return file;
    }

    // Presses keys as the window's key listeners receive them.
    bool press (const juce::KeyPress& key)
    {
        const bool used = window->getCommandManager().getKeyMappings()->keyPressed (key, window.get());
        dispatchPendingMessages();
        return used;
    }

    static bool dialogsAreJuces() { return ! juce::FileChooser::isPlatformDialogAvailable(); }

    // Opens the export dialog through the Export menu's command, with this export chosen.
    zivo::app::ExportPanel& exportDialog (AppWindow::CommandIds command)
    {
        EXPECT_TRUE (window->getCommandManager().invokeDirectly (command, false));
        dispatchPendingMessages();
        auto* panel = window->getExportPanel();
        EXPECT_NE (panel, nullptr);
        return *panel;
    }

    // Lets the message loop run (the app's window stays responsive) until the export ends.
    static void waitForExport (zivo::app::ExportPanel& panel)
    {
        for (int i = 0; i < 6000 && panel.isExporting(); ++i)
        {
            dispatchPendingMessages();
            juce::Thread::sleep (10);
        }
        ASSERT_FALSE (panel.isExporting());
    }

    // zivo-render as a user runs it; its exit code and output.
    static std::pair<int, juce::String> runRenderer (const juce::StringArray& arguments)
    {
        juce::StringArray command { juce::String (ZIVO_RENDER_PATH) };
        command.addArray (arguments);
        juce::ChildProcess process;
        EXPECT_TRUE (process.start (command, juce::ChildProcess::wantStdOut | juce::ChildProcess::wantStdErr));
        const auto output = process.readAllProcessOutput();
        process.waitForProcessToFinish (120000);
        return { (int) process.getExitCode(), output };
    }

    static bool sameBytes (const juce::File& a, const juce::File& b)
    {
        juce::MemoryBlock first, second;
        return a.loadFileAsData (first) && b.loadFileAsData (second) && first.getSize() > 100 && first == second;
    }

    // A kit unlike the default one: another program, its own pattern, swing and drive.
    void designAKit()
    {
        processor.setCurrentProgram (2);
        for (const auto& id : { "kick_s1", "kick_s9", "snare_s5", "snare_s13", "chat_s3", "ohat_s15", "clap_s13" })
            setParameter (id, 1.0f);
        setParameter ("swing", 0.35f);
        setParameter ("drive", 0.4f);
        setParameter ("snare_decay", 0.3f);
    }
};

const auto ctrl = juce::ModifierKeys::commandModifier;
const auto shift = juce::ModifierKeys::shiftModifier;
}

TEST_F (AppKitTest, TheTitleShowsTheKitsNameAndWhetherItHasUnsavedChanges)
{
    EXPECT_EQ (window->getName(), "Untitled kit - QEL ZIVO");
    setParameter ("kick_s2", 1.0f);
    window->refreshTitle();
    EXPECT_EQ (window->getName(), "Untitled kit* - QEL ZIVO");

    const auto kit = writeKit ("Night Drive", 0.3f);
    editor().filesDropped ({ kit.getFullPathName() }, 5, 5);
    EXPECT_EQ (window->getName(), "Night Drive - QEL ZIVO");
    EXPECT_FLOAT_EQ (processor.apvts.getRawParameterValue ("swing")->load(), 0.3f);

    setParameter ("swing", 0.5f);
    window->refreshTitle();
    EXPECT_EQ (window->getName(), "Night Drive* - QEL ZIVO");
    setParameter ("swing", 0.3f);
    window->refreshTitle();
    EXPECT_EQ (window->getName(), "Night Drive - QEL ZIVO");

    // The next run remembers the kit and the changes left unsaved.
    setParameter ("swing", 0.6f);
    closeWindow();
    openWindow();
    EXPECT_EQ (window->getName(), "Night Drive* - QEL ZIVO");
}

// A VST 3 preset of QEL ZIVO or of QEL ZIVO Multi, dropped onto the window, as a host
// writes one (its header, the plug-in's state, the chunk list): the kit the state
// holds. A preset is no kit file, so the kit stays untitled and "Save" asks where.
TEST_F (AppKitTest, APresetOfEitherPlugInDroppedOntoTheWindowOpensItsKit)
{
    ZivoProcessor source;
    source.setCurrentProgram (3);
    Params::setValueNotifyingHost (source.apvts, "swing", 0.45f);
    Params::setValueNotifyingHost (source.apvts, "kick_s3", 1.0f);
    juce::MemoryBlock state;
    source.getStateInformation (state);

    for (const auto& classId : zivo::kit::vst3ClassIdTexts())
    {
        SCOPED_TRACE (classId);
        const auto preset = vst3PresetFile (classId, state);
        const auto file = folder.getChildFile ("Crossing.vstpreset");
        ASSERT_TRUE (file.replaceWithData (preset.getData(), preset.getSize()));

        processor.setCurrentProgram (0);
        editor().filesDropped ({ file.getFullPathName() }, 5, 5);
        dispatchPendingMessages();
        EXPECT_EQ (zivo::kit::captureKit (processor), zivo::kit::captureKit (source));
        EXPECT_EQ (document->getName(), "Untitled kit");
    }
}

TEST_F (AppKitTest, TheKitMenuAndItsShortcuts)
{
    auto menu = window->getMenuForIndex (0, "Kit");
    auto* mappings = window->getCommandManager().getKeyMappings();
    juce::StringArray texts;
    for (juce::PopupMenu::MenuItemIterator items (menu); items.next();)
    {
        // The shortcut as the menu shows it beside the item.
        const auto keys = mappings->getKeyPressesAssignedToCommand (items.getItem().itemID);
        texts.add (items.getItem().text + (keys.isEmpty() || items.getItem().commandManager == nullptr ? juce::String() : " [" + keys[0].getTextDescription() + "]"));
    }
    EXPECT_EQ (window->getMenuBarNames(), juce::StringArray ({ "Kit", "Export" }));
    EXPECT_EQ (texts.joinIntoString ("|").upToFirstOccurrenceOf ("|Factory kits|", false, false),
               "Open kit... [ctrl + O]|Recent kits||808 Kit|909 Punch|Deep Sub|Tight & Dry|");
    EXPECT_TRUE (texts.joinIntoString ("|").endsWith ("|Trap||Save kit [ctrl + S]|Save kit as... [ctrl + shift + S]")) << texts.joinIntoString ("|");

    EXPECT_TRUE (mappings->containsMapping (AppWindow::openKitCommand, juce::KeyPress ('o', ctrl, 0)));
    EXPECT_TRUE (mappings->containsMapping (AppWindow::saveKitCommand, juce::KeyPress ('s', ctrl, 0)));
    EXPECT_TRUE (mappings->containsMapping (AppWindow::saveKitAsCommand, juce::KeyPress ('s', ctrl | shift, 0)));

    if (! dialogsAreJuces())
        GTEST_SKIP() << "a desktop file dialog program is installed: the dialogs are not JUCE's";

    // Ctrl+O opens a kit; Ctrl+S saves the kit into its own file at once.
    const auto kit = writeKit ("Opened", 0.2f);
    ASSERT_TRUE (press (juce::KeyPress ('o', ctrl, 0)));
    ASSERT_TRUE (answerFileChooser (kit));
    EXPECT_EQ (window->getName(), "Opened - QEL ZIVO");
    EXPECT_EQ (processor.getCurrentProgram(), 1);

    setParameter ("clap_s7", 1.0f);
    ASSERT_TRUE (press (juce::KeyPress ('s', ctrl, 0)));
    EXPECT_EQ (findFileChooserDialog(), nullptr) << "a kit with a file saves without asking";
    EXPECT_EQ (window->getName(), "Opened - QEL ZIVO");
    EXPECT_EQ (zivo::kit::readKitFile (kit).kit, savedByTheApp());

    // Shift+Ctrl+S saves under a new name, which becomes the kit's, starting in the
    // user's kit folder.
    setParameter ("clap_s8", 1.0f);
    ASSERT_TRUE (press (juce::KeyPress ('s', ctrl | shift, 0)));
    juce::File startFolder;
    ASSERT_TRUE (answerFileChooser (folder.getChildFile ("Copy.zivokit"), &startFolder));
    EXPECT_EQ (startFolder, zivo::kit::userKitFolder());
    EXPECT_EQ (window->getName(), "Copy - QEL ZIVO");
    EXPECT_EQ (zivo::kit::readKitFile (folder.getChildFile ("Copy.zivokit")).kit, savedByTheApp());

    // Both are recent kits, the newest first; choosing one from the menu opens it.
    EXPECT_EQ (document->getRecentKits().getNumFiles(), 2);
    EXPECT_EQ (document->getRecentKits().getFile (0), folder.getChildFile ("Copy.zivokit"));
    auto withRecent = window->getMenuForIndex (0, "Kit");
    int openedId = 0;
    for (juce::PopupMenu::MenuItemIterator items (withRecent, true); items.next();)
        if (items.getItem().text == "Opened.zivokit" || items.getItem().text == "Opened")
            openedId = items.getItem().itemID;
    ASSERT_NE (openedId, 0);
    window->menuItemSelected (openedId, 0);
    EXPECT_EQ (window->getName(), "Opened - QEL ZIVO");
    EXPECT_EQ (processor.apvts.getRawParameterValue ("clap_s8")->load(), 0.0f);
}

TEST_F (AppKitTest, ClosingWithUnsavedChangesAsksFirst)
{
    // Nothing changed: closing quits at once.
    window->closeButtonPressed();
    EXPECT_EQ (quits, 1);
    EXPECT_FALSE (window->isAskingToSave());

    // Changed: it asks; Cancel keeps the app open, "Don't save" quits.
    setParameter ("tom_s1", 1.0f);
    window->closeButtonPressed();
    dispatchPendingMessages();
    EXPECT_TRUE (window->isAskingToSave());
    EXPECT_NE (juce::Component::getCurrentlyModalComponent(), nullptr) << "the question shows";
    window->answerSaveQuestion (0);
    EXPECT_EQ (quits, 1);
    EXPECT_FALSE (window->isAskingToSave());

    window->closeButtonPressed();
    window->answerSaveQuestion (2);
    EXPECT_EQ (quits, 2);

    // "Save" saves into the kit's file, then quits.
    const auto kit = writeKit ("Keep", 0.1f);
    editor().filesDropped ({ kit.getFullPathName() }, 5, 5);
    setParameter ("tom_s2", 1.0f);
    window->closeButtonPressed();
    window->answerSaveQuestion (1);
    EXPECT_EQ (quits, 3);
    EXPECT_EQ (zivo::kit::readKitFile (kit).kit, savedByTheApp());

    if (! dialogsAreJuces())
        GTEST_SKIP() << "a desktop file dialog program is installed: the dialogs are not JUCE's";

    // An untitled kit asks where to save it; cancelling that keeps the app open.
    closeWindow();
    folder.getChildFile ("app.settings").deleteFile();
    openWindow();
    setParameter ("tom_s3", 1.0f);
    window->closeButtonPressed();
    window->answerSaveQuestion (1);
    ASSERT_TRUE (cancelFileChooser());
    EXPECT_EQ (quits, 3);
}

// What the app exports is what zivo-render renders from the kit the app saved, file
// for file: the loop in each format, the pattern as MIDI, the stems and the one-shots.
TEST_F (AppKitTest, AnExportFromTheAppEqualsZivoRendersForTheKitTheAppSaved)
{
    designAKit();
    const auto kit = folder.getChildFile ("Designed.zivokit");
    ASSERT_TRUE (editor().saveKit (kit));

    EXPECT_EQ (window->getMenuForIndex (1, "Export").getNumItems(), 3);
    const std::tuple<const char*, bool, int, int> loops[] {
        // file, FLAC, bits, sample rate
        { "loop24.wav", false, 24, 48000 },
        { "loop16.wav", false, 16, 44100 }, // dithered: the same noise in both
        { "loop32.wav", false, 32, 96000 },
        { "loop16.flac", true, 16, 48000 },
        { "loop24.flac", true, 24, 88200 },
    };
    for (const auto& [name, flac, bits, rate] : loops)
    {
        SCOPED_TRACE (name);
        auto& panel = exportDialog (AppWindow::exportLoopCommand);
        EXPECT_EQ (panel.getKind(), zivo::app::ExportKind::loop);
        panel.setFormat (flac, bits);
        panel.setBars (3);
        const auto settings = panel.getSettings();
        ASSERT_EQ (settings.bits, bits);
        ASSERT_EQ (settings.tempo, transport.getTempo());
        // The rate box offers these rates; choose one as the user would.
        auto* rateBox = [&panel]
        {
            for (auto* child : panel.getChildren())
                if (auto* box = dynamic_cast<juce::ComboBox*> (child); box != nullptr && box->getText().endsWith (" Hz"))
                    return box;
            return (juce::ComboBox*) nullptr;
        }();
        ASSERT_NE (rateBox, nullptr);
        rateBox->setSelectedId (rate);

        const auto fromApp = folder.getChildFile (juce::String ("app-") + name);
        panel.exportTo (fromApp);
        waitForExport (panel);
        EXPECT_TRUE (panel.getStatus().startsWith ("Exported")) << panel.getStatus();

        const auto fromTool = folder.getChildFile (juce::String ("tool-") + name);
        const auto [code, output] = runRenderer ({ "--kit", kit.getFullPathName(), "--bars", "3", "--tempo",
                                                   juce::String (transport.getTempo()), "--bits", juce::String (bits),
                                                   "--rate", juce::String (rate), "--out", fromTool.getFullPathName() });
        ASSERT_EQ (code, 0) << output;
        EXPECT_TRUE (sameBytes (fromApp, fromTool));
    }

    auto& midiPanel = exportDialog (AppWindow::exportPatternCommand);
    midiPanel.setBars (2);
    midiPanel.exportTo (folder.getChildFile ("app.mid"));
    waitForExport (midiPanel);
    EXPECT_TRUE (midiPanel.getStatus().startsWith ("Exported")) << midiPanel.getStatus();
    const auto [midiCode, midiOutput] = runRenderer ({ "--kit", kit.getFullPathName(), "--bars", "2", "--tempo", juce::String (transport.getTempo()), "--export-midi",
                                                       folder.getChildFile ("tool.mid").getFullPathName() });
    ASSERT_EQ (midiCode, 0) << midiOutput;
    EXPECT_TRUE (sameBytes (folder.getChildFile ("app.mid"), folder.getChildFile ("tool.mid")));

    auto& oneShotPanel = exportDialog (AppWindow::exportOneShotsCommand);
    oneShotPanel.setFormat (false, 24);
    oneShotPanel.exportTo (folder.getChildFile ("app-hits"));
    waitForExport (oneShotPanel);
    EXPECT_TRUE (oneShotPanel.getStatus().startsWith ("Exported")) << oneShotPanel.getStatus();
    // Stems from the dialog's last choice of kind: each voice's output and the mix.
    auto& stemsPanel = *window->getExportPanel();
    stemsPanel.setKind (zivo::app::ExportKind::stems);
    stemsPanel.setFormat (true, 16);
    stemsPanel.setBars (2);
    stemsPanel.exportTo (folder.getChildFile ("app-stems"));
    waitForExport (stemsPanel);
    EXPECT_TRUE (stemsPanel.getStatus().startsWith ("Exported the stems")) << stemsPanel.getStatus();
    const auto stemsRate = juce::String (juce::roundToInt (stemsPanel.getSettings().sampleRate));
    const auto [stemsCode, stemsOutput] = runRenderer ({ "--kit", kit.getFullPathName(), "--rate", stemsRate, "--bars", "2",
                                                         "--tempo", juce::String (transport.getTempo()), "--bits", "16",
                                                         "--out", "stems.flac", "--stems",
                                                         folder.getChildFile ("tool-stems").getFullPathName() });
    ASSERT_EQ (stemsCode, 0) << stemsOutput;
    for (const auto* name : { "Mix", "Kick", "Snare", "Clap", "Closed Hat", "Open Hat", "Tom", "Rim" })
        EXPECT_TRUE (sameBytes (folder.getChildFile ("app-stems").getChildFile (juce::String (name) + ".flac"),
                                folder.getChildFile ("tool-stems").getChildFile (juce::String (name) + ".flac"))) << name;

    // The dialog keeps the last rate chosen.
    const auto hitsRate = juce::String (juce::roundToInt (oneShotPanel.getSettings().sampleRate));
    EXPECT_EQ (hitsRate, "88200");
    const auto [hitsCode, hitsOutput] = runRenderer ({ "--kit", kit.getFullPathName(), "--rate", hitsRate, "--one-shots",
                                                       folder.getChildFile ("tool-hits").getFullPathName() });
    ASSERT_EQ (hitsCode, 0) << hitsOutput;
    for (const auto* name : Drum::outputName)
        EXPECT_TRUE (sameBytes (folder.getChildFile ("app-hits").getChildFile (juce::String (name) + ".wav"),
                                folder.getChildFile ("tool-hits").getChildFile (juce::String (name) + ".wav"))) << name;
}

// A long export runs on its own thread while the window goes on; cancelling it, or
// closing the dialog, leaves no file behind, not even a temporary one.
// The app goes on playing through its audio device while it exports: the export
// renders on its own thread from a copy of the kit, beside the device's callbacks.
TEST_F (AppKitTest, TheAppKeepsPlayingThroughJackWhileItExports)
{
    JackServer jack ("zivo-test-export-" + std::to_string (::getpid()), 48000, 256);
    ASSERT_TRUE (jack.waitUntilReady());
    ::setenv ("JACK_DEFAULT_SERVER", jack.getName().c_str(), 1);

    // The device and the engine as the app sets them up, playing its own transport;
    // and a count of the device's blocks.
    struct BlockCounter final : juce::AudioIODeviceCallback
    {
        std::atomic<int> blocks { 0 };
        void audioDeviceIOCallbackWithContext (const float* const*, int, float* const*, int, int,
                                               const juce::AudioIODeviceCallbackContext&) override { ++blocks; }
        void audioDeviceAboutToStart (juce::AudioIODevice*) override {}
        void audioDeviceStopped() override {}
    } counter;
    processor.setPlayHead (&transport);
    auto engine = std::make_unique<zivo::app::AppEngine> (processor, transport);
    engine->setSyncMode (zivo::app::SyncMode::internal);
    engine->start (nullptr);
    auto& devices = engine->getDeviceManager();
    ASSERT_NE (dynamic_cast<zivo::app::JackDevice*> (devices.getCurrentAudioDevice()), nullptr);
    devices.addAudioCallback (&counter);
    designAKit();
    transport.setPlaying (true);

    auto& panel = exportDialog (AppWindow::exportLoopCommand);
    panel.setBars (256);
    const auto destination = folder.getChildFile ("while-playing.wav");
    const int blocksBefore = counter.blocks.load();
    float loudest = 0.0f;
    panel.exportTo (destination);
    for (int i = 0; i < 12000 && panel.isExporting(); ++i)
    {
        dispatchPendingMessages();
        loudest = std::max (loudest, processor.meterLevels.output.load());
        juce::Thread::sleep (5);
    }
    const int blocksDuring = counter.blocks.load() - blocksBefore;

    transport.setPlaying (false);
    devices.removeAudioCallback (&counter);
    engine = nullptr;
    processor.setPlayHead (nullptr);
    ::unsetenv ("JACK_DEFAULT_SERVER");

    EXPECT_FALSE (panel.isExporting());
    EXPECT_TRUE (panel.getStatus().startsWith ("Exported")) << panel.getStatus();
    EXPECT_TRUE (destination.existsAsFile());
    EXPECT_GT (blocksDuring, 20) << "the device's callbacks stopped during the export";
    EXPECT_GT (loudest, 0.05f) << "the beat was not heard during the export";
}

TEST_F (AppKitTest, ACancelledExportLeavesNoFile)
{
    const auto exportsFolder = folder.getChildFile ("exports");
    ASSERT_TRUE (exportsFolder.createDirectory());
    const auto startLongExport = [&] (const juce::String& name) -> zivo::app::ExportPanel&
    {
        auto& panel = exportDialog (AppWindow::exportLoopCommand);
        panel.setBars (256);
        panel.exportTo (exportsFolder.getChildFile (name));
        // The window's messages go on being handled while it exports, and the
        // progress bar moves.
        for (int i = 0; i < 500 && panel.getProgress() <= 0.0; ++i)
        {
            dispatchPendingMessages();
            juce::Thread::sleep (2);
        }
        EXPECT_GT (panel.getProgress(), 0.0);
        EXPECT_TRUE (panel.isExporting()) << "256 bars take longer than this";
        return panel;
    };

    auto& panel = startLongExport ("long.wav");
    panel.cancel();
    EXPECT_FALSE (panel.isExporting());
    EXPECT_TRUE (panel.getStatus().startsWith ("Export cancelled")) << panel.getStatus();
    EXPECT_EQ (exportsFolder.findChildFiles (juce::File::findFilesAndDirectories, false, "*", juce::File::FollowSymlinks::no).size(), 0);

    startLongExport ("closed.flac");
    closeWindow(); // the window, and its export dialog with it
    EXPECT_EQ (exportsFolder.findChildFiles (juce::File::findFilesAndDirectories, false, "*", juce::File::FollowSymlinks::no).size(), 0);
}

// Shift+Ctrl+S with the name of a kit that is there, typed without its extension:
// the app asks before replacing it, as the file dialog does for a full name.
TEST_F (AppKitTest, SaveKitAsAsksBeforeReplacingAKitTypedWithoutItsExtension)
{
    if (! dialogsAreJuces())
        GTEST_SKIP() << "a desktop file dialog program is installed: the dialogs are not JUCE's";

    const auto existing = writeKit ("Existing", 0.2f);
    setParameter ("swing", 0.45f);
    ASSERT_TRUE (press (juce::KeyPress ('s', ctrl | shift, 0)));
    ASSERT_TRUE (answerFileChooser (folder.getChildFile ("Existing")));
    dispatchPendingMessages();
    auto* question = dynamic_cast<juce::AlertWindow*> (juce::Component::getCurrentlyModalComponent());
    ASSERT_NE (question, nullptr);
    EXPECT_EQ (question->getName(), "Replace the kit?");
    EXPECT_FLOAT_EQ (zivo::kit::readKitFile (existing).kit->values[(size_t) zivo::kit::parameterIndex ("swing")], 0.2f);

    question->triggerButtonClick ("Replace");
    dispatchPendingMessages();
    EXPECT_EQ (zivo::kit::readKitFile (existing).kit, savedByTheApp());
    EXPECT_EQ (window->getName(), "Existing - QEL ZIVO");
}

// An export that cannot be written says why in the dialog, and the dialog can export again.
TEST_F (AppKitTest, AnExportThatCannotBeWrittenSaysWhy)
{
    auto& panel = exportDialog (AppWindow::exportLoopCommand);
    panel.setBars (1);
    panel.exportTo (juce::File ("/nonexistent-folder/loop.wav"));
    waitForExport (panel);
    EXPECT_EQ (panel.getStatus(), "Export failed: cannot write to '/nonexistent-folder/loop.wav'");

    panel.exportTo (folder.getChildFile ("loop.wav"));
    waitForExport (panel);
    EXPECT_TRUE (panel.getStatus().startsWith ("Exported 2.00 s")) << panel.getStatus();
    EXPECT_TRUE (folder.getChildFile ("loop.wav").existsAsFile());
}

// A factory kit from the Kit menu (the programs, the factory kits by style, the user's
// kits): the app plays at its tempo and never saves into it.
TEST_F (AppKitTest, AFactoryKitOpensFromTheKitMenuAtItsTempoAndIsSavedUnderANewName)
{
    const auto mine = zivo::kit::userKitFolder().getChildFile ("Mine.zivokit");
    ASSERT_EQ (zivo::kit::writeKitFile (zivo::kit::defaultKit(), mine), "");
    transport.setTempo (120.0);

    auto menu = window->getMenuForIndex (0, "Kit");
    juce::StringArray texts;
    int boomBapId = 0;
    for (juce::PopupMenu::MenuItemIterator items (menu, true); items.next();)
    {
        texts.add (items.getItem().text);
        if (items.getItem().text == "Boom Bap 92")
            boomBapId = items.getItem().itemID;
    }
    const auto order = [&texts] (const char* text) { return texts.indexOf (text); };
    EXPECT_LT (order ("Tight & Dry"), order ("Factory kits"));
    EXPECT_LT (order ("Factory kits"), order ("Hip-Hop"));
    EXPECT_LT (order ("Hip-Hop"), order ("Boom Bap 92"));
    EXPECT_LT (order ("Boom Bap 92"), order ("Mine"));
    ASSERT_NE (boomBapId, 0);

    const auto factoryFile = juce::File (ZIVO_FACTORY_KITS_DIR).getChildFile ("Hip-Hop/Boom Bap 92.zivokit");
    const auto factoryText = factoryFile.loadFileAsString();
    window->menuItemSelected (boomBapId, 0);
    dispatchPendingMessages();
    EXPECT_EQ (window->getName(), "Boom Bap 92 (factory kit) - QEL ZIVO");
    EXPECT_DOUBLE_EQ (transport.getTempo(), 92.0);
    auto expected = *zivo::kit::readKitFile (factoryFile).kit;
    expected.tempo.reset();
    const auto played = zivo::kit::captureKit (processor);
    for (size_t i = 0; i < expected.values.size(); ++i)
        EXPECT_NEAR (played.values[i], expected.values[i], 1e-3f) << zivo::kit::parameterTable()[i].id;

    // Not even unchanged: "Save" asks for a name, in the user's kit folder.
    if (! dialogsAreJuces())
        GTEST_SKIP() << "a desktop file dialog program is installed: the dialogs are not JUCE's";
    setParameter ("clap_s7", 1.0f);
    ASSERT_TRUE (press (juce::KeyPress ('s', ctrl, 0)));
    juce::File startFolder;
    ASSERT_TRUE (answerFileChooser (zivo::kit::userKitFolder().getChildFile ("My Boom Bap.zivokit"), &startFolder));
    EXPECT_EQ (startFolder, zivo::kit::userKitFolder());
    EXPECT_EQ (window->getName(), "My Boom Bap - QEL ZIVO");
    EXPECT_EQ (factoryFile.loadFileAsString(), factoryText);
    // Saved at the app's tempo, the kit opens at it again.
    const auto saved = zivo::kit::readKitFile (zivo::kit::userKitFolder().getChildFile ("My Boom Bap.zivokit"));
    ASSERT_TRUE (saved.kit.has_value()) << saved.error;
    EXPECT_EQ (saved.kit->tempo, std::optional<double> (92.0));

    // A kit without a tempo leaves the app's as it is.
    window->openKitFile (mine);
    EXPECT_DOUBLE_EQ (transport.getTempo(), 92.0);
}
