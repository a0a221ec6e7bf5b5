// The app's window and its kit: the Kit menu and its shortcuts, the recent kits, a
// dropped kit, the title and the question before closing with unsaved changes.
#include "AppTransport.h"
#include "AppWindow.h"
#include "FileChooserDriver.h"
#include "KitDocument.h"
#include "PluginEditor.h"
#include "PluginProcessor.h"
#include "kit/KitTransfer.h"

#include <gtest/gtest.h>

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
    EXPECT_EQ (window->getMenuBarNames(), juce::StringArray ({ "Kit" }));
    EXPECT_EQ (texts.joinIntoString ("|"), "Open kit... [ctrl + O]|Recent kits||Save kit [ctrl + S]|Save kit as... [ctrl + shift + S]");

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
    EXPECT_EQ (zivo::kit::readKitFile (kit).kit, zivo::kit::captureKit (processor));

    // Shift+Ctrl+S saves under a new name, which becomes the kit's, starting in the
    // user's kit folder.
    setParameter ("clap_s8", 1.0f);
    ASSERT_TRUE (press (juce::KeyPress ('s', ctrl | shift, 0)));
    juce::File startFolder;
    ASSERT_TRUE (answerFileChooser (folder.getChildFile ("Copy.zivokit"), &startFolder));
    EXPECT_EQ (startFolder, zivo::kit::userKitFolder());
    EXPECT_EQ (window->getName(), "Copy - QEL ZIVO");
    EXPECT_EQ (zivo::kit::readKitFile (folder.getChildFile ("Copy.zivokit")).kit, zivo::kit::captureKit (processor));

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
    EXPECT_EQ (zivo::kit::readKitFile (kit).kit, zivo::kit::captureKit (processor));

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
