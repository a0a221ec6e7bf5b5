// zivo-snapshot: paints ZIVO's window and widgets into PNG files, for looking at the
// interface without a host (documentation, reviews, visual checks).
//
//   zivo-snapshot OUTPUT_FOLDER
//
// writes editor-fresh.png, editor-programmed.png, knobs.png and meters.png.

#include "DemoBeat.h"
#include "plugin/PluginEditor.h"
#include "plugin/PluginProcessor.h"
#include "ui/LabeledKnob.h"
#include "ui/MeterComponent.h"
#include "ui/QelLookAndFeel.h"
#include "ui/Theme.h"

#include <iostream>

namespace
{
// Writes next to the file first and renames it when every byte has reached the disk,
// so a failed write never leaves a partial PNG under the file's name.
bool writePng (const juce::Image& image, const juce::File& file)
{
    // The temporary file is created next to the target, so the final rename stays on the same file
    // system.
    const juce::TemporaryFile temporary (file, juce::TemporaryFile::useHiddenFile);
    {
        juce::FileOutputStream stream (temporary.getFile());
        juce::PNGImageFormat png;
        if (! stream.openedOk() || ! png.writeImageToStream (image, stream))
            return false;
        // Flushes first, so that write errors still held in the buffer show up in the status check
        // before the file replaces the target.
        stream.flush();
        if (stream.getStatus().failed())
            return false;
    }
    return temporary.overwriteTargetFileWithTemporary();
}

juce::Image snapshot (juce::Component& component)
{
    // Starts as a cleared, transparent ARGB image of the component's size, so any area the
    // component leaves unpainted stays transparent in the PNG.
    juce::Image image (juce::Image::ARGB, component.getWidth(), component.getHeight(), true);
    juce::Graphics g (image);
    component.paintEntireComponent (g, true);
    return image;
}

// A dark panel with the kit's look-and-feel, for showing single widgets.
struct Panel : juce::Component
{
    qel::ui::QelLookAndFeel lookAndFeel;
    Panel() { setLookAndFeel (&lookAndFeel); }
    // Detaches the look-and-feel before the member is destroyed, so the component never points at
    // a destroyed object.
    ~Panel() override { setLookAndFeel (nullptr); }
    void paint (juce::Graphics& g) override { g.fillAll (qel::ui::mutableTheme().background); }
};

juce::Image knobs (ZivoProcessor& processor)
{
    Panel panel;
    // There are three knobs in 100-pixel columns, each inset 6 pixels.
    panel.setSize (3 * 100, 96);
    std::vector<std::unique_ptr<qel::ui::LabeledKnob>> knobs;
    // Sets the minimum, the middle and the maximum of the normalised range, so one image shows a
    // knob at both ends and in the middle.
    const std::pair<const char*, float> settings[] { { "kick_level", 0.0f }, { "kick_tune", 0.5f }, { "kick_decay", 1.0f } };
    int x = 0;
    for (const auto& [id, value] : settings)
    {
        // Sets the value before the knob is built, so the knob starts out showing it.
        Params::setValueNotifyingHost (processor.apvts, id, value);
        // The label is the id's text after the first underscore, in capitals: "kick_tune" shows as
        // "TUNE".
        knobs.push_back (std::make_unique<qel::ui::LabeledKnob> (processor.apvts, id, juce::String (id).fromFirstOccurrenceOf ("_", false, false).toUpperCase()));
        panel.addAndMakeVisible (*knobs.back());
        knobs.back()->setBounds (x + 6, 6, 88, 84);
        x += 100;
    }
    return snapshot (panel);
}

juce::Image meters()
{
    Panel panel;
    const float levels[] { 0.0f, 0.05f, 0.3f, 0.5f, 0.8f, 1.0f };
    panel.setSize (60 * (int) std::size (levels), 60);
    // The meters hold references to these records, so the records must outlive them; both vectors
    // last until the snapshot is taken.
    std::vector<std::unique_ptr<MeterLevels>> records;
    std::vector<std::unique_ptr<qel::ui::MeterComponent>> meters;
    int x = 0;
    for (const float level : levels)
    {
        records.push_back (std::make_unique<MeterLevels>());
        records.back()->output = level;
        meters.push_back (std::make_unique<qel::ui::MeterComponent> (*records.back(), 1, "OUT"));
        panel.addAndMakeVisible (*meters.back());
        meters.back()->setBounds (x + 4, 8, 52, 44);
        // Called directly because no message loop runs the meter's timer here; this makes each
        // meter take in its level before it is painted.
        meters.back()->timerCallback();
        x += 60;
    }
    return snapshot (panel);
}

juce::Image editorWindow (ZivoProcessor& processor)
{
    std::unique_ptr<juce::AudioProcessorEditor> editor (processor.createEditor());
    auto* zivo = dynamic_cast<ZivoEditor*> (editor.get());
    if (zivo != nullptr)
        zivo->getMeter().timerCallback();
    return snapshot (*editor);
}

void programBeat (ZivoProcessor& processor)
{
    for (const auto& [voice, steps] : kDemoBeat)
        for (int s = 0; s < kNumSteps; ++s)
            Params::setValueNotifyingHost (processor.apvts, Params::stepId (voice, s), steps[s] == 'x' ? 1.0f : 0.0f);
    // Program index 2 is zero-based here, so this selects the third factory preset.
    processor.setCurrentProgram (2);
    Params::setValueNotifyingHost (processor.apvts, "swing", 0.35f);
    processor.meterLevels.output = 0.6f;
}
}

int main (int argc, char* argv[])
{
    if (argc != 2)
    {
        std::cerr << "usage: zivo-snapshot OUTPUT_FOLDER" << std::endl;
        return 2;
    }

    const juce::ScopedJuceInitialiser_GUI juceRuntime;
    const auto folder = juce::File::getCurrentWorkingDirectory().getChildFile (juce::String::fromUTF8 (argv[1]));
    // Also accepted when the folder already exists.
    if (! folder.createDirectory())
    {
        std::cerr << "zivo-snapshot: cannot create '" << folder.getFullPathName() << "'" << std::endl;
        return 1;
    }

    // Each result is AND-ed in, so every image is still attempted after one fails.
    bool ok = true;
    {
        ZivoProcessor processor;
        ok &= writePng (editorWindow (processor), folder.getChildFile ("editor-fresh.png"));
        programBeat (processor);
        ok &= writePng (editorWindow (processor), folder.getChildFile ("editor-programmed.png"));
    }
    {
        // A second, fresh processor, so the knob and meter images do not show the programmed
        // beat's settings.
        ZivoProcessor processor;
        ok &= writePng (knobs (processor), folder.getChildFile ("knobs.png"));
        ok &= writePng (meters(), folder.getChildFile ("meters.png"));
    }

    if (! ok)
    {
        std::cerr << "zivo-snapshot: cannot write the images into '" << folder.getFullPathName() << "'" << std::endl;
        return 1;
    }
    std::cout << folder.getFullPathName() << std::endl;
    return 0;
}
