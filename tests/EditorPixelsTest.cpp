// The window's pixels, compared with pictures of it recorded from an earlier build:
// drawing less often must never draw differently. Set ZIVO_RECORD_EDITOR_PICTURES
// to a folder to write the pictures there instead (only when the look changes on
// purpose).
#include "GuiTestUtilities.h"
#include "ProcessorFixture.h"

#include "plugin/PluginEditor.h"

namespace
{
// setUp runs on a fresh processor before the editor opens. The meter level is set afterwards, and
// the snapshot is taken at the given scale.
struct Picture
{
    const char* name;
    float scale;
    std::function<void (ZivoProcessor&)> setUp;
    float meterLevel;
};

// There are seven 16-character rows, one per voice; each 'x' switches that step on. The loops
// index them by kNumVoices and kNumSteps.
void programAPattern (ZivoProcessor& processor)
{
    const char* patterns[] { "x...x...x...x...", "....x.......x...", "............x..x", "x.x.x.x.x.x.x.x.",
                             "..x...x...x...x.", ".......x.....x..", "...x......x....." };
    for (int v = 0; v < kNumVoices; ++v)
        for (int s = 0; s < kNumSteps; ++s)
            Params::setValueNotifyingHost (processor.apvts, Params::stepId (v, s), patterns[v][s] == 'x' ? 1.0f : 0.0f);
}

void turnKnobs (ZivoProcessor& processor)
{
    Params::setValueNotifyingHost (processor.apvts, "kick_level", 0.35f);
    Params::setValueNotifyingHost (processor.apvts, "rim_decay", 0.9f);
    Params::setValueNotifyingHost (processor.apvts, "swing", 0.42f);
    Params::setValueNotifyingHost (processor.apvts, "volume", -20.0f);
}

// Each entry is recorded and compared as "<name>.png" in the reference folder.
const Picture kPictures[] {
    { "editor-fresh", 1.0f, [] (ZivoProcessor&) {}, 0.0f },
    { "editor-programmed", 1.0f, [] (ZivoProcessor& p) { programAPattern (p); p.setCurrentProgram (2); turnKnobs (p); }, 0.3f },
    { "editor-hot", 1.0f, [] (ZivoProcessor& p) { programAPattern (p); p.setCurrentProgram (3); }, 1.0f },
    { "editor-programmed-2x", 2.0f, [] (ZivoProcessor& p) { programAPattern (p); p.setCurrentProgram (1); turnKnobs (p); }, 0.5f },
    // The fresh window at the scales hosts ask for: what every format's window must
    // show at that scale (the hosted-window tests compare their windows with these).
    { "editor-fresh-1.25x", 1.25f, [] (ZivoProcessor&) {}, 0.0f },
    { "editor-fresh-1.5x", 1.5f, [] (ZivoProcessor&) {}, 0.0f },
    { "editor-fresh-2x", 2.0f, [] (ZivoProcessor&) {}, 0.0f },
};

// ZIVO_TEST_SOURCE_DIR is the test sources' folder, given at build time.
juce::File referenceFolder() { return juce::File (ZIVO_TEST_SOURCE_DIR).getChildFile ("reference"); }
}

TEST (EditorPixels, TheWindowDrawsExactlyAsRecorded)
{
    // Empty unless the variable is set; empty means comparing.
    const auto recordInto = juce::SystemStats::getEnvironmentVariable ("ZIVO_RECORD_EDITOR_PICTURES", {});
    for (const auto& picture : kPictures)
    {
        SCOPED_TRACE (picture.name);
        // A new processor per picture, so no state carries from one picture to the next.
        ZivoProcessor processor;
        picture.setUp (processor);
        std::unique_ptr<ZivoEditor> editor (static_cast<ZivoEditor*> (processor.createEditor()));
        // Handling pending messages first lets the editor take up what setUp changed. The meter's
        // timer callback is then called by hand, so it shows the level at once instead of waiting
        // for a tick.
        dispatchPendingMessages();
        processor.meterLevels.output = picture.meterLevel;
        editor->getMeter().timerCallback();

        // The image's size is the bounds times the scale: 980 x 760 at 1.25 gives 1225 x 950.
        const auto shot = editor->createComponentSnapshot (editor->getLocalBounds(), true, picture.scale);
        const auto fileName = juce::String (picture.name) + ".png";
        if (recordInto.isNotEmpty())
        {
            const auto file = juce::File (recordInto).getChildFile (fileName);
            // The old picture is deleted first, because FileOutputStream appends to an existing
            // file.
            file.deleteFile();
            juce::FileOutputStream stream (file);
            ASSERT_TRUE (stream.openedOk() && juce::PNGImageFormat().writeImageToStream (shot, stream));
            continue;
        }

        const auto recorded = juce::ImageFileFormat::loadFrom (referenceFolder().getChildFile (fileName));
        ASSERT_TRUE (recorded.isValid()) << fileName;
        // The sizes must match before the loop, which reads both images at the same coordinates.
        ASSERT_EQ (shot.getBounds(), recorded.getBounds());
        int differing = 0;
        for (int y = 0; y < shot.getHeight(); ++y)
            for (int x = 0; x < shot.getWidth(); ++x)
                differing += shot.getPixelAt (x, y).getARGB() != recorded.getPixelAt (x, y).getARGB() ? 1 : 0;
        EXPECT_EQ (differing, 0) << "pixels differ from " << fileName;
    }
}
