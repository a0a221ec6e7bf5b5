/*
 * Tests the plug-in window: its fixed size and layout, what opening it leaves untouched, how each
 * control reaches its parameter and follows the host, and how often it asks to be painted. The
 * fixture opens the editor only when a test calls openEditor, so parameters and programs can be
 * set first, and its TearDown destroys the editor. RepaintRecorder takes the place of the editor's
 * image cache, collecting every area the window is asked to repaint. Meanwhile runMessageLoopFor
 * runs the message loop, timers included, in real time.
 */
#include "GuiTestUtilities.h"
#include "ProcessorFixture.h"

#include "plugin/PluginEditor.h"
#include "ui/Theme.h"

namespace
{
class EditorTest : public ProcessorFixture
{
protected:
    std::unique_ptr<ZivoEditor> editor;

    void openEditor() { editor.reset (static_cast<ZivoEditor*> (processor->createEditor())); }

    void TearDown() override { editor.reset(); }

    // Values come in the processor's parameter order, as getValue gives them (normalised to 0..1),
    // so two snapshots compare element by element.
    std::vector<float> allParameterValues() const
    {
        std::vector<float> values;
        for (auto* parameter : processor->getParameters())
            values.push_back (parameter->getValue());
        return values;
    }
};

using Rect = juce::Rectangle<int>;
}

TEST_F (EditorTest, OpensAtItsFixedSizeWithTheLayoutInPlace)
{
    openEditor();
    EXPECT_EQ (editor->getWidth(), 980);
    EXPECT_EQ (editor->getHeight(), 760);
    EXPECT_FALSE (editor->isResizable());

    EXPECT_EQ (editor->getPresetBox().getBounds(), Rect (806, 32, 152, 28));
    EXPECT_EQ (editor->getMeter().getBounds(), Rect (746, 24, 52, 44));
    EXPECT_EQ (editor->getDriveKnob().getBounds(), Rect (24, 652, 88, 84));
    EXPECT_EQ (editor->getVolumeKnob().getBounds(), Rect (124, 652, 88, 84));
    EXPECT_EQ (editor->getSwingKnob().getBounds(), Rect (224, 652, 88, 84));

    for (int v = 0; v < kNumVoices; ++v)
    {
        SCOPED_TRACE (v);
        auto& row = editor->getRow (v);
        // Rows are 80 pixels apart and steps 38 apart. For voice 6, step 15: x = 354 + 38 × 15 =
        // 924 and y = 101 + 80 × 6 = 581, as checked after the loop.
        const int y = 83 + 80 * v;
        EXPECT_EQ (row.nameButton.getBounds(), Rect (21, 93 + 80 * v, 74, 54));
        EXPECT_EQ (row.nameButton.getButtonText(), Drum::shortName[v]);
        EXPECT_EQ (row.level->getBounds(), Rect (101, y, 76, 74));
        EXPECT_EQ (row.tune->getBounds(), Rect (183, y, 76, 74));
        EXPECT_EQ (row.decay->getBounds(), Rect (265, y, 76, 74));
        for (int s = 0; s < kNumSteps; ++s)
            EXPECT_EQ (editor->getStepButton (v, s).getBounds(), Rect (354 + 38 * s, 101 + 80 * v, 34, 38)) << s;
    }
    EXPECT_EQ (editor->getStepButton (6, 15).getBounds(), Rect (924, 581, 34, 38));
}

TEST_F (EditorTest, KnobValueBoxesTakeTheWindowsLook)
{
    openEditor();
    auto* valueBox = findValueBox (editor->getVolumeKnob().getSlider());
    ASSERT_NE (valueBox, nullptr);
    EXPECT_EQ (valueBox->findColour (juce::Label::outlineColourId), juce::Colours::transparentBlack);
    EXPECT_EQ (valueBox->findColour (juce::Label::textColourId), qel::ui::mutableTheme().text);
}

TEST_F (EditorTest, TinySizesGiveEveryChildAnEmptyRectangle)
{
    openEditor();
    // The sizes run down to zero: every child must get an empty rectangle, never a negative width
    // or height.
    for (const auto& [w, h] : { std::pair { 36, 36 }, std::pair { 980, 36 }, std::pair { 36, 760 }, std::pair { 10, 5 }, std::pair { 0, 0 } })
    {
        editor->setSize (w, h);
        for (auto* child : editor->getChildren())
        {
            const auto bounds = child->getBounds();
            EXPECT_GE (bounds.getWidth(), 0);
            EXPECT_GE (bounds.getHeight(), 0);
            EXPECT_TRUE (bounds.isEmpty()) << w << "x" << h << ": " << bounds.toString();
        }
    }
}

TEST_F (EditorTest, OpeningChangesNoParameterAndShowsTheCurrentProgram)
{
    setParameter ("kick_s3", 1.0f);
    processor->setCurrentProgram (3);
    // kick_tune is changed after the program is chosen, so the editor must show 0.77, not the
    // program's tune.
    setParameter ("kick_tune", 0.77f);
    const auto before = allParameterValues();

    openEditor();
    dispatchPendingMessages();
    EXPECT_EQ (allParameterValues(), before);
    EXPECT_EQ (processor->getCurrentProgram(), 3);

    auto& box = editor->getPresetBox();
    ASSERT_EQ (box.getNumItems(), 4);
    const char* names[] { "808 Kit", "909 Punch", "Deep Sub", "Tight & Dry" };
    for (int i = 0; i < 4; ++i)
    {
        EXPECT_EQ (box.getItemText (i), names[i]);
        EXPECT_EQ (box.getItemId (i), i + 1);
    }
    // Program 3 shows as id 4, since ids are the program number plus one.
    EXPECT_EQ (box.getSelectedId(), 4);
    EXPECT_TRUE (editor->getStepButton (0, 3).getToggleState());
    EXPECT_FALSE (editor->getStepButton (0, 4).getToggleState());
    EXPECT_NEAR (editor->getRow (0).tune->getSlider().getValue(), 0.77, 1e-6);
}

TEST_F (EditorTest, AFreshInstanceShowsTheFirstPresetWithoutApplyingIt)
{
    openEditor();
    dispatchPendingMessages();
    EXPECT_EQ (editor->getPresetBox().getSelectedId(), 1);
    // The first preset is shown but not applied: kick_tune and drive keep their defaults.
    EXPECT_EQ (parameterValue ("kick_tune"), 0.5f);
    EXPECT_FLOAT_EQ (parameterValue ("drive"), 0.12f);
}

TEST_F (EditorTest, StepButtonsFlipExactlyTheirParameterAndFollowTheHost)
{
    openEditor();
    const auto before = allParameterValues();

    editor->getStepButton (3, 9).triggerClick();
    dispatchPendingMessages();
    EXPECT_EQ (parameterValue ("chat_s9"), 1.0f);
    auto after = allParameterValues();
    // Counts the parameters whose value moved; the click must have changed exactly one.
    int changed = 0;
    for (size_t i = 0; i < after.size(); ++i)
        changed += after[i] != before[i] ? 1 : 0;
    EXPECT_EQ (changed, 1);

    editor->getStepButton (3, 9).triggerClick();
    dispatchPendingMessages();
    EXPECT_EQ (parameterValue ("chat_s9"), 0.0f);

    // The host's change reaches the button once the pending messages are handled.
    setParameter ("rim_s15", 1.0f);
    dispatchPendingMessages();
    EXPECT_TRUE (editor->getStepButton (6, 15).getToggleState());
}

TEST_F (EditorTest, NameButtonPlaysTheVoiceOnceAtVelocity100)
{
    openEditor();
    soloVoice (5);
    // A block is processed first, so the processor is prepared and the later block holds only the
    // hit.
    process (512);
    const auto before = allParameterValues();

    auto& tomButton = editor->getRow (5).nameButton;
    EXPECT_FALSE (tomButton.getClickingTogglesState());
    tomButton.triggerClick();
    // Two clicks still leave a trigger of 100, not a sum: a pending hit is set, not added to.
    tomButton.triggerClick();
    dispatchPendingMessages();
    EXPECT_EQ (processor->pendingTrigger[5].load(), 100);
    EXPECT_EQ (allParameterValues(), before);

    // Processing takes the pending trigger (back to 0), and the first 16 samples of channel 0 are
    // not silent.
    const auto hit = process (512);
    EXPECT_EQ (processor->pendingTrigger[5].load(), 0);
    EXPECT_GT (hit.getMagnitude (0, 0, 16), 0.0f);
    EXPECT_FALSE (tomButton.getToggleState());
}

TEST_F (EditorTest, ChoosingAPresetMovesTheKnobs)
{
    // Swing set before opening must survive the preset: presets don't set swing.
    setParameter ("swing", 0.3f);
    openEditor();
    // Id 3 picks program 2.
    editor->getPresetBox().setSelectedId (3);
    dispatchPendingMessages();

    EXPECT_EQ (processor->getCurrentProgram(), 2);
    EXPECT_NEAR (editor->getRow (0).tune->getSlider().getValue(), 0.1, 1e-6);
    EXPECT_NEAR (editor->getRow (0).decay->getSlider().getValue(), 0.95, 1e-6);
    EXPECT_NEAR (editor->getDriveKnob().getSlider().getValue(), 0.2, 1e-6);
    EXPECT_NEAR (editor->getSwingKnob().getSlider().getValue(), 0.3, 1e-6);
    EXPECT_NEAR (editor->getRow (0).level->getSlider().getValue(), 0.8, 1e-6);
}

TEST_F (EditorTest, NoControlTouchesTheSequencerSwitch)
{
    openEditor();
    setParameter ("seqon", 0.0f);
    for (int v = 0; v < kNumVoices; ++v)
    {
        editor->getRow (v).nameButton.triggerClick();
        for (int s = 0; s < kNumSteps; ++s)
            editor->getStepButton (v, s).triggerClick();
        for (auto* knob : { editor->getRow (v).level.get(), editor->getRow (v).tune.get(), editor->getRow (v).decay.get() })
            knob->getSlider().setValue (knob->getSlider().getMaximum());
    }
    for (auto* knob : { &editor->getDriveKnob(), &editor->getVolumeKnob(), &editor->getSwingKnob() })
        knob->getSlider().setValue (knob->getSlider().getMaximum());
    editor->getPresetBox().setSelectedId (2);
    dispatchPendingMessages();

    EXPECT_EQ (parameterValue ("seqon"), 0.0f);
    // rim_s15 at 1 shows that the step clicks did reach their parameters.
    EXPECT_EQ (parameterValue ("rim_s15"), 1.0f);
}

TEST_F (EditorTest, PaintsAndClosesWhileItsTimersRun)
{
    openEditor();
    EXPECT_TRUE (editor->getMeter().isTimerRunning());
    processor->meterLevels.output = 0.5f;
    for (int i = 0; i < 3; ++i)
    {
        editor->getMeter().timerCallback();
        // Painting runs between meter updates while the timers run; the editor is then closed, and
        // the processor must still process a block without it.
        paintToImage (*editor, 980, 760);
    }
    editor.reset();
    dispatchPendingMessages();
    process (512);
}

TEST_F (EditorTest, TypingIntoAValueBoxSetsWhatItShows)
{
    openEditor();
    struct Case { qel::ui::LabeledKnob* knob; const char* id; const char* text; float value; };
    const Case cases[] {
        { editor->getRow (0).level.get(), "kick_level", "45", 0.45f },
        { editor->getRow (2).decay.get(), "clap_decay", "30 %", 0.3f },
        { &editor->getVolumeKnob(), "volume", "-12dB", -12.0f },
    };
    for (const auto& c : cases)
    {
        auto* box = findValueBox (c.knob->getSlider());
        ASSERT_NE (box, nullptr);
        // Synchronous notification, so the parameter is set before it is read.
        box->setText (c.text, juce::sendNotificationSync);
        EXPECT_NEAR (parameterValue (c.id), c.value, 1e-4f) << c.text;
    }
}

namespace
{
// Takes the place of the window's image cache to record every area of the window that
// anything in it asks to have painted again (a component's repaint reaches its
// window as such a request).
struct RepaintRecorder final : juce::CachedComponentImage
{
    std::vector<juce::Rectangle<int>> requested;

    // Nothing is drawn; only the requested areas matter here.
    void paint (juce::Graphics&) override {}
    // A full invalidation is recorded as a rectangle far larger than the meter, so it fails the
    // containment check below.
    bool invalidateAll() override { requested.push_back ({ 0, 0, 1 << 20, 1 << 20 }); return true; }
    bool invalidate (const juce::Rectangle<int>& area) override { requested.push_back (area); return true; }
    void releaseResources() override {}
};

// Runs the message loop (the timers included) for a while, as a host's does.
void runMessageLoopFor (int milliseconds)
{
    // Sleeping 2 ms between dispatches lets the timers fire in real time instead of spinning.
    const auto end = juce::Time::getMillisecondCounter() + (juce::uint32) milliseconds;
    while (juce::Time::getMillisecondCounter() < end)
    {
        dispatchPendingMessages();
        juce::Thread::sleep (2);
    }
}
}

// A window that shows a still picture asks for no painting at all; a new level asks
// for the meter's own bounds and nothing else.
TEST_F (EditorTest, AStillWindowPaintsNothingAndTheMeterOnlyItself)
{
    openEditor();
    // The editor is made visible first: JUCE ignores repaints of an invisible component.
    editor->setVisible (true);
    auto* recorder = new RepaintRecorder();
    editor->setCachedComponentImage (recorder); // the editor owns it
    // The first 200 ms let the paints from opening settle; they are then cleared.
    runMessageLoopFor (200);

    recorder->requested.clear();
    runMessageLoopFor (1000);
    EXPECT_TRUE (recorder->requested.empty()) << recorder->requested.size() << " repaints of a still window";

    processor->meterLevels.output = 0.5f;
    // Polls in 20 ms steps, for at most 100 × 20 = 2000 ms, until the first request arrives.
    for (int i = 0; i < 100 && recorder->requested.empty(); ++i)
        runMessageLoopFor (20);
    // Bounds in the editor's coordinates, the same ones the recorder is given.
    const auto meterBounds = editor->getMeter().getBoundsInParent();
    EXPECT_FALSE (recorder->requested.empty());
    for (const auto& area : recorder->requested)
        EXPECT_TRUE (meterBounds.contains (area)) << area.toString() << " outside the meter " << meterBounds.toString();

    // The level steady, the meter holds its bar: still again.
    runMessageLoopFor (100);
    recorder->requested.clear();
    runMessageLoopFor (500);
    EXPECT_TRUE (recorder->requested.empty()) << recorder->requested.size() << " repaints with a steady meter";

    // The editor deletes the recorder here, before the fixture destroys the editor.
    editor->setCachedComponentImage (nullptr);
}
