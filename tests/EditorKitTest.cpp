// Kits in the plug-in's window: the preset selector's menu, its file choosers and
// files dropped onto the window.
#include "FileChooserDriver.h"
#include "ProcessorFixture.h"
#include "ScopedEnvironment.h"

#include "plugin/PluginEditor.h"
#include "kit/FactoryKits.h"
#include "kit/KitFile.h"
#include "kit/KitTransfer.h"

namespace
{
// Points the user's kit folder into a temporary folder for one test.
class EditorKitTest : public ProcessorFixture
{
protected:
    // The TemporaryFile only names an unused path; it is used as a folder, and TearDown deletes
    // it. The members below are built from it, so it must stay declared first.
    juce::TemporaryFile dataHomeName;
    juce::File dataHome = dataHomeName.getFile();
    // A factory library of the test's own, none until a test makes one.
    juce::File factoryFolder = dataHome.getChildFile ("Factory");
    // The library and data folder variables point into dataHome for the fixture's lifetime, so the
    // menu only ever lists kits the test itself writes.
    ScopedEnvironment factoryKits { { "ZIVO_FACTORY_KITS", factoryFolder.getFullPathName().toStdString() },
                                    { "XDG_DATA_DIRS", dataHome.getFullPathName().toStdString() } };
    juce::File kitFolder;
    std::unique_ptr<ZivoEditor> editor;
    juce::String savedDataHome;
    bool dataHomeWasSet = false;

    // XDG_DATA_HOME is set before userKitFolder() is asked and before the editor opens, so the kit
    // folder lands under dataHome and the editor's menu reads it. If the folder can't be made,
    // ASSERT_TRUE returns from SetUp early.
    void SetUp() override
    {
        ProcessorFixture::SetUp();
        // getenv tells an unset variable from one set to empty, which the JUCE call with an empty
        // default cannot; TearDown uses this to either restore the old value or unset it.
        dataHomeWasSet = std::getenv ("XDG_DATA_HOME") != nullptr;
        savedDataHome = juce::SystemStats::getEnvironmentVariable ("XDG_DATA_HOME", {});
        ::setenv ("XDG_DATA_HOME", dataHome.getFullPathName().toRawUTF8(), 1);
        kitFolder = zivo::kit::userKitFolder();
        ASSERT_TRUE (kitFolder.createDirectory());
        // createEditor hands back a new editor that the fixture then owns; the cast gives the
        // tests ZivoEditor's accessors.
        editor.reset (static_cast<ZivoEditor*> (processor->createEditor()));
    }

    // The editor goes first, and its pending messages are handled, before the environment is
    // restored and the folder is deleted.
    void TearDown() override
    {
        editor.reset();
        dispatchPendingMessages();
        if (dataHomeWasSet)
            ::setenv ("XDG_DATA_HOME", savedDataHome.toRawUTF8(), 1);
        else
            ::unsetenv ("XDG_DATA_HOME");
        dataHome.deleteRecursively();
    }

    // A kit unlike the defaults, with program 4, saved under a name in the kit folder.
    juce::File writeKit (const juce::String& name, float swing)
    {
        // Program 3 is the fourth program, "Tight & Dry", as the loading test below reads back.
        // Swing, one kick step and the volume are moved off their defaults so that loading the kit
        // is seen.
        auto kit = zivo::kit::defaultKit();
        kit.program = 3;
        kit.values[(size_t) zivo::kit::parameterIndex ("swing")] = swing;
        kit.values[(size_t) zivo::kit::parameterIndex ("kick_s5")] = 1.0f;
        kit.values[(size_t) zivo::kit::parameterIndex ("volume")] = -12.5f;
        const auto file = kitFolder.getChildFile (name + ".zivokit");
        // writeKitFile answers with an error message, empty on success.
        EXPECT_EQ (zivo::kit::writeKitFile (kit, file), "");
        return file;
    }

    // Only the top level is walked (the iterator is not recursive), so a style's submenu shows as
    // its one title; separators become "--".
    static juce::StringArray menuTexts (juce::PopupMenu& menu)
    {
        juce::StringArray texts;
        for (juce::PopupMenu::MenuItemIterator items (menu); items.next();)
            texts.add (items.getItem().isSeparator ? "--" : items.getItem().text);
        return texts;
    }
};
}

TEST_F (EditorKitTest, TheMenuListsTheProgramsThenTheUsersKitsThenTheKitActions)
{
    writeKit ("Techno 2", 0.1f);
    writeKit ("Broken Beat", 0.2f);
    writeKit ("techno 10", 0.3f);
    // A file without the kit extension is left out of the menu.
    kitFolder.getChildFile ("notes.txt").replaceWithText ("not a kit");

    // The menu is built on each call, so kits written after the editor opened still appear.
    auto menu = editor->getPresetBox().buildMenu();
    // User kits come in natural, case-blind order: "Techno 2" before "techno 10".
    EXPECT_EQ (menuTexts (menu), juce::StringArray ({ "808 Kit", "909 Punch", "Deep Sub", "Tight & Dry", "--", "Broken Beat",
                                                      "Techno 2", "techno 10", "--", "Open kit...", "Save kit as..." }));
    // The selector itself still holds the four programs: the host's list, unchanged.
    EXPECT_EQ (editor->getPresetBox().getNumItems(), 4);
    // Building the menu leaves the selection as it was.
    EXPECT_EQ (editor->getPresetBox().getText(), "808 Kit");

    // Without kits, only the actions follow the programs.
    kitFolder.deleteRecursively();
    // Once the folder is gone, its separator and section go too.
    auto bare = editor->getPresetBox().buildMenu();
    EXPECT_EQ (menuTexts (bare), juce::StringArray ({ "808 Kit", "909 Punch", "Deep Sub", "Tight & Dry", "--", "Open kit...", "Save kit as..." }));
}

TEST_F (EditorKitTest, TheFactoryKitsAreListedByStyleBetweenTheProgramsAndTheUsersKits)
{
    writeKit ("Mine", 0.1f);
    auto kit = zivo::kit::defaultKit();
    kit.values[(size_t) zivo::kit::parameterIndex ("swing")] = 0.4f;
    kit.tempo = 100.0;
    // The empty files are made first, so the style subfolders exist; the loop below then fills
    // every file found, recursively, with one valid kit (swing 0.4, tempo 100).
    for (const auto* name : { "Latin/Tresillo 100", "Latin/Son 96", "House/Deep 122" })
        ASSERT_TRUE (factoryFolder.getChildFile (juce::String (name) + ".zivokit").create());
    for (const auto& file : factoryFolder.findChildFiles (juce::File::findFiles, true))
        ASSERT_TRUE (file.replaceWithText (zivo::kit::writeKit (kit)));
    // The damaged kit is written after that loop, so it stays cut short. It must not show in
    // Latin's submenu.
    factoryFolder.getChildFile ("Latin/Damaged.zivokit").replaceWithText ("<zivokit format=\"1\"");

    auto menu = editor->getPresetBox().buildMenu();
    // A "Factory kits" title is followed by one submenu per style, in alphabetical order, between
    // the programs and the user's kits.
    EXPECT_EQ (menuTexts (menu), juce::StringArray ({ "808 Kit", "909 Punch", "Deep Sub", "Tight & Dry", "--", "Factory kits",
                                                      "House", "Latin", "--", "Mine", "--", "Open kit...", "Save kit as..." }));
    juce::StringArray latin;
    for (juce::PopupMenu::MenuItemIterator items (menu); items.next();)
        if (items.getItem().text == "Latin")
            latin = menuTexts (*items.getItem().subMenu);
    // Within a style, kits are listed by name.
    EXPECT_EQ (latin, juce::StringArray ({ "Son 96", "Tresillo 100" }));

    // The second factory kit in the menu's order: Latin's first.
    editor->getPresetBox().handleMenuResult (PresetSelector::kFirstFactoryKitId + 1);
    // Messages the choice posted are handled before the parameters are read.
    dispatchPendingMessages();
    EXPECT_FLOAT_EQ (parameterValue ("swing"), 0.4f);
    EXPECT_EQ (editor->getKitMessage(), "");

    // Saving over it is refused, and says why.
    EXPECT_FALSE (editor->saveKit (factoryFolder.getChildFile ("Latin/Son 96.zivokit")));
    // The message is streamed into the failure output, so a different wording shows what was said.
    EXPECT_TRUE (editor->getKitMessage().contains ("is in the factory kits, which are never changed")) << editor->getKitMessage();
}

TEST_F (EditorKitTest, ChoosingAKitLoadsEveryValueAndShowsItsProgram)
{
    // Listed by name, "Slow" is kFirstKitId and "Swung" is kFirstKitId + 1, the one chosen below.
    writeKit ("Slow", 0.25f);
    writeKit ("Swung", 0.75f);
    auto& box = editor->getPresetBox();
    // The menu is built first, as a click would build it, before its result is handled.
    box.buildMenu();
    box.handleMenuResult (PresetSelector::kFirstKitId + 1);
    dispatchPendingMessages();

    EXPECT_FLOAT_EQ (parameterValue ("swing"), 0.75f);
    EXPECT_FLOAT_EQ (parameterValue ("volume"), -12.5f);
    EXPECT_EQ (parameterValue ("kick_s5"), 1.0f);
    EXPECT_EQ (processor->getCurrentProgram(), 3);
    // The selector's ids are the program number plus one: program 3 is id 4.
    EXPECT_EQ (box.getSelectedId(), 4);
    EXPECT_EQ (box.getText(), "Tight & Dry");
    EXPECT_NEAR (editor->getSwingKnob().getSlider().getValue(), 0.75, 1e-6);
    // The kit's values, not the program's: the kit was made with the default tunes.
    EXPECT_FLOAT_EQ (parameterValue ("kick_tune"), 0.5f);
    EXPECT_EQ (editor->getKitMessage(), "");

    // Programs are still chosen from the same menu.
    box.handleMenuResult (2);
    dispatchPendingMessages();
    EXPECT_EQ (processor->getCurrentProgram(), 1);
}

TEST_F (EditorKitTest, SaveKitAsWritesTheKitWhereTheUserSaysStartingInTheKitFolder)
{
    // answerFileChooser answers JUCE's own dialog; a platform dialog would be another program that
    // the test cannot drive.
    if (juce::FileChooser::isPlatformDialogAvailable())
        GTEST_SKIP() << "a desktop file dialog program is installed: the dialog is not JUCE's";

    setParameter ("snare_s4", 1.0f);
    setParameter ("drive", 0.66f);
    // The program is chosen between the parameter changes, so the saved kit must hold program 2
    // together with the values as they stand after it, including rim_decay set afterwards.
    processor->setCurrentProgram (2);
    setParameter ("rim_decay", 0.123f);

    editor->getPresetBox().handleMenuResult (PresetSelector::kSaveKitAsId);
    juce::File startFolder;
    // The chooser reports the folder it opened in through startFolder, so the test can check it
    // starts in the kit folder.
    ASSERT_TRUE (answerFileChooser (kitFolder.getChildFile ("My Groove"), &startFolder));
    EXPECT_EQ (startFolder, kitFolder);

    // The extension is added to a name typed without it.
    const auto saved = kitFolder.getChildFile ("My Groove.zivokit");
    const auto read = zivo::kit::readKitFile (saved);
    ASSERT_TRUE (read.kit.has_value()) << read.error;
    // A saved kit equals a fresh capture of the processor: nothing is lost or added on the way to
    // the file.
    EXPECT_EQ (*read.kit, zivo::kit::captureKit (*processor));
    EXPECT_EQ (read.kit->program, 2);

    // It is listed in the menu at once, and opens into another instance whole.
    auto menu = editor->getPresetBox().buildMenu();
    EXPECT_TRUE (menuTexts (menu).contains ("My Groove"));

    // A second processor with its own editor opens the file through the Open kit action. Every
    // parameter must match, and the selector must show id 3 (program 2 + 1).
    ZivoProcessor other;
    std::unique_ptr<ZivoEditor> otherEditor (static_cast<ZivoEditor*> (other.createEditor()));
    otherEditor->getPresetBox().handleMenuResult (PresetSelector::kOpenKitId);
    ASSERT_TRUE (answerFileChooser (saved));
    for (int i = 0; i < Params::kNumParameters; ++i)
        EXPECT_EQ (other.getParameters()[i]->getValue(), processor->getParameters()[i]->getValue()) << i;
    EXPECT_EQ (other.getCurrentProgram(), 2);
    EXPECT_EQ (otherEditor->getPresetBox().getSelectedId(), 3);
}

// The file dialog asks before overwriting the name as typed; a name typed without the
// extension is another file, so the editor asks itself.
TEST_F (EditorKitTest, SaveKitAsAsksBeforeReplacingAKitNamedWithoutItsExtension)
{
    if (juce::FileChooser::isPlatformDialogAvailable())
        GTEST_SKIP() << "a desktop file dialog program is installed: the dialog is not JUCE's";

    const auto existing = writeKit ("Groove", 0.25f);
    const auto swingIn = [] (const juce::File& file)
    {
        const auto read = zivo::kit::readKitFile (file);
        // An unreadable or missing file gives -1, which no expected swing equals.
        return read.kit.has_value() ? read.kit->values[(size_t) zivo::kit::parameterIndex ("swing")] : -1.0f;
    };
    // A failing ASSERT here returns from the lambda only. An empty answer means no question is
    // expected.
    const auto saveAsTypedAndAnswer = [this] (const juce::String& typed, const juce::String& answer)
    {
        editor->getPresetBox().handleMenuResult (PresetSelector::kSaveKitAsId);
        ASSERT_TRUE (answerFileChooser (kitFolder.getChildFile (typed)));
        dispatchPendingMessages();
        // After the dispatch, the question is whatever modal AlertWindow is open; otherwise the
        // cast gives nullptr.
        auto* question = dynamic_cast<juce::AlertWindow*> (juce::Component::getCurrentlyModalComponent());
        if (answer.isEmpty())
        {
            EXPECT_EQ (question, nullptr) << "nothing to replace: no question";
            return;
        }
        ASSERT_NE (question, nullptr) << "the editor asks before replacing " << typed;
        EXPECT_EQ (question->getName(), "Replace the kit?");
        // The answer picks the alert's button by its text, so it must match the editor's button
        // names.
        question->triggerButtonClick (answer);
        dispatchPendingMessages();
    };

    // Swing 0.7 differs from the saved 0.25, so the file shows whether it was replaced.
    setParameter ("swing", 0.7f);
    saveAsTypedAndAnswer ("Groove", "Cancel");
    EXPECT_FLOAT_EQ (swingIn (existing), 0.25f) << "cancelled: the kit stays as it was";
    saveAsTypedAndAnswer ("Groove", "Replace");
    EXPECT_FLOAT_EQ (swingIn (existing), 0.7f);

    // The extension is added to the whole name, not in place of a dot's part of it.
    saveAsTypedAndAnswer ("Groove 1.5", "");
    EXPECT_FLOAT_EQ (swingIn (kitFolder.getChildFile ("Groove 1.5.zivokit")), 0.7f);
    EXPECT_FALSE (kitFolder.getChildFile ("Groove 1.zivokit").exists());
}

TEST_F (EditorKitTest, ADroppedKitOpensAndADamagedOneIsRefusedChangingNothing)
{
    const auto good = writeKit ("Dropped", 0.4f);
    // Only a single kit file is welcome: two files, or a file of another kind, are refused.
    EXPECT_TRUE (editor->isInterestedInFileDrag ({ good.getFullPathName() }));
    EXPECT_FALSE (editor->isInterestedInFileDrag ({ good.getFullPathName(), good.getFullPathName() }));
    EXPECT_FALSE (editor->isInterestedInFileDrag ({ "/tmp/beat.wav" }));

    // The drop is handled at once; no message dispatch is needed before reading.
    editor->filesDropped ({ good.getFullPathName() }, 10, 10);
    EXPECT_FLOAT_EQ (parameterValue ("swing"), 0.4f);
    EXPECT_EQ (processor->getCurrentProgram(), 3);

    const auto damaged = kitFolder.getChildFile ("Damaged.zivokit");
    // The damage relies on writeKit writing swing exactly as "0.4"; the rest of the file stays
    // valid.
    damaged.replaceWithText (good.loadFileAsString().replace ("\"swing\" value=\"0.4\"", "\"swing\" value=\"lots\""));
    // Program 0 differs from the dropped kit's 3, so a refused drop is seen to leave the program
    // alone too.
    processor->setCurrentProgram (0);
    std::vector<float> before;
    for (auto* parameter : processor->getParameters())
        before.push_back (parameter->getValue());

    editor->filesDropped ({ damaged.getFullPathName() }, 10, 10);
    EXPECT_EQ (editor->getKitMessage(), "\"Damaged\": the value of swing is 'lots', not a number.");
    for (int i = 0; i < Params::kNumParameters; ++i)
        EXPECT_EQ (processor->getParameters()[i]->getValue(), before[(size_t) i]) << i;
    EXPECT_EQ (processor->getCurrentProgram(), 0);

    // A hand-written kit with a value out of range opens and says what it changed.
    const auto clamped = kitFolder.getChildFile ("Loud.zivokit");
    // The kit gives only program 1 and a volume of 12, above the range's top of 6. It still opens,
    // and the volume is read as 6.
    clamped.replaceWithText ("<zivokit format=\"1\" program=\"1\"><param id=\"volume\" value=\"12\"/></zivokit>");
    editor->filesDropped ({ clamped.getFullPathName() }, 10, 10);
    EXPECT_FLOAT_EQ (parameterValue ("volume"), 6.0f);
    EXPECT_TRUE (editor->getKitMessage().contains ("volume: 12 is outside its range (-60 to 6): read as 6")) << editor->getKitMessage();
}
