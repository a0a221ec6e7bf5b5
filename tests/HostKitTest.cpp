// VST 3 preset files written by a host through JUCE's VST 3 hosting, of QEL ZIVO and
// of QEL ZIVO Multi, rendered by zivo-render --kit: the same sound as the instance
// that wrote them.
#include "LoadBundle.h"
#include "RendererTransport.h"

#include <juce_audio_formats/juce_audio_formats.h>
#include <juce_audio_processors/juce_audio_processors.h>

#include <gtest/gtest.h>

namespace
{
constexpr double kRate = 48000.0;
constexpr int kBlock = 512;
constexpr double kTempo = 120.0;

// The samples of a WAV file zivo-render wrote, through JUCE's reader.
juce::AudioBuffer<float> readWav (const juce::File& file)
{
    juce::WavAudioFormat wav;
    std::unique_ptr<juce::AudioFormatReader> reader (wav.createReaderFor (file.createInputStream().release(), true));
    if (reader == nullptr)
        return {};
    juce::AudioBuffer<float> audio ((int) reader->numChannels, (int) reader->lengthInSamples);
    reader->read (&audio, 0, audio.getNumSamples(), 0, true, true);
    return audio;
}

// The instance played as zivo-render plays a kit: 0.1 s stopped, then `samples`
// samples from the top of the bar, in blocks of kBlock.
juce::AudioBuffer<float> playAsTheRendererDoes (juce::AudioPluginInstance& instance, int samples)
{
    RendererTransport transport (kRate, kTempo);
    instance.setPlayHead (&transport);
    instance.prepareToPlay (kRate, kBlock);

    juce::MidiBuffer midi;
    const int settle = (int) (0.1 * kRate);
    for (int start = 0; start < settle; start += kBlock)
    {
        juce::AudioBuffer<float> block (2, std::min (kBlock, settle - start));
        block.clear();
        instance.processBlock (block, midi);
    }

    juce::AudioBuffer<float> output (2, samples);
    transport.playing = true;
    for (int start = 0; start < samples; start += kBlock)
    {
        const int length = std::min (kBlock, samples - start);
        juce::AudioBuffer<float> block (2, length);
        block.clear();
        instance.processBlock (block, midi);
        for (int ch = 0; ch < 2; ++ch)
            output.copyFrom (ch, start, block, ch, 0, length);
        transport.samplePosition += length;
    }
    instance.releaseResources();
    instance.setPlayHead (nullptr);
    return output;
}

// A kit made in the host: a program, then a pattern and edits on top.
void editAsAUserWould (juce::AudioPluginInstance& instance)
{
    instance.setCurrentProgram (1);
    auto& parameters = instance.getParameters();
    const auto set = [&] (int index, float normalised) { parameters[index]->setValueNotifyingHost (normalised); };
    for (int step : { 0, 3, 6, 10, 12 })
        set (21 + step, 1.0f); // kick
    for (int step : { 4, 12 })
        set (21 + 16 + step, 1.0f); // snare
    for (int step = 2; step < 16; step += 4)
        set (21 + 16 * 4 + step, 1.0f); // open hat
    set (1, 0.333f);  // kick tune
    set (134, 0.2f);  // swing
    set (135, 0.55f); // drive
    set (136, parameters[136]->getValueForText ("-9.5 dB"));
}

std::unique_ptr<juce::AudioPluginInstance> loadVst3 (const char* bundle)
{
    juce::VST3PluginFormat format;
    return loadBundle (format, bundle, kRate, kBlock);
}

juce::AudioBuffer<float> renderKit (const juce::File& kit, const juce::File& rendered)
{
    juce::ChildProcess renderer;
    EXPECT_TRUE (renderer.start (juce::StringArray { ZIVO_RENDER_PATH, "--kit", kit.getFullPathName(), "--float", "--bars", "1",
                                                     "--tempo", "120", "--rate", "48000", "--block", "512", "--quiet",
                                                     "--out", rendered.getFullPathName() }));
    const auto output = renderer.readAllProcessOutput();
    renderer.waitForProcessToFinish (60000);
    EXPECT_EQ (renderer.getExitCode(), 0u) << output;
    return readWav (rendered);
}

void expectSameSamples (const juce::AudioBuffer<float>& a, const juce::AudioBuffer<float>& b)
{
    ASSERT_EQ (a.getNumSamples(), b.getNumSamples());
    ASSERT_GT (b.getMagnitude (0, b.getNumSamples()), 0.1f);
    for (int ch = 0; ch < 2; ++ch)
    {
        float largestDifference = 0.0f;
        for (int i = 0; i < a.getNumSamples(); ++i)
            largestDifference = std::max (largestDifference, std::abs (a.getSample (ch, i) - b.getSample (ch, i)));
        EXPECT_EQ (largestDifference, 0.0f) << "channel " << ch;
    }
}
}

// Either plug-in's preset: the two hold the same parameters and state, so zivo-render
// (and the app and the other plug-in, which read presets through the same code) takes
// a preset of either.
TEST (HostedKit, APresetOfEitherPlugInRendersAsTheInstanceThatWroteIt)
{
    for (const auto* bundle : { ZIVO_VST3_BUNDLE, ZIVO_MULTI_VST3_BUNDLE })
    {
        SCOPED_TRACE (bundle);
        auto instance = loadVst3 (bundle);
        ASSERT_NE (instance, nullptr);
        editAsAUserWould (*instance);

        const juce::TemporaryFile folderName;
        const auto folder = folderName.getFile();
        ASSERT_TRUE (folder.createDirectory());
        const auto presetFile = folder.getChildFile ("Host Saved.vstpreset");
        const auto preset = vst3PresetOf (*instance);
        ASSERT_GT (preset.getSize(), 48u);
        ASSERT_TRUE (presetFile.replaceWithData (preset.getData(), preset.getSize()));

        const auto fromPreset = renderKit (presetFile, folder.getChildFile ("rendered.wav"));
        ASSERT_EQ (fromPreset.getNumSamples(), (int) (2.0 * kRate));
        expectSameSamples (fromPreset, playAsTheRendererDoes (*instance, fromPreset.getNumSamples()));
        folder.deleteRecursively();
    }
}

// Another plug-in's preset is refused by name.
TEST (HostedKit, AnotherPlugInsPresetIsRefusedByItsClass)
{
    auto instance = loadVst3 (ZIVO_VST3_BUNDLE);
    ASSERT_NE (instance, nullptr);
    const auto preset = vst3PresetOf (*instance);
    ASSERT_GT (preset.getSize(), 48u);
    const juce::TemporaryFile folderName;
    const auto folder = folderName.getFile();
    ASSERT_TRUE (folder.createDirectory());

    auto foreign = preset;
    std::memcpy (static_cast<char*> (foreign.getData()) + 8, "0123456789ABCDEF0123456789ABCDEF", 32);
    const auto foreignFile = folder.getChildFile ("Other.vstpreset");
    ASSERT_TRUE (foreignFile.replaceWithData (foreign.getData(), foreign.getSize()));
    juce::ChildProcess refused;
    ASSERT_TRUE (refused.start (juce::StringArray { ZIVO_RENDER_PATH, "--kit", foreignFile.getFullPathName(), "--out",
                                                    folder.getChildFile ("never.wav").getFullPathName() }));
    const auto message = refused.readAllProcessOutput();
    refused.waitForProcessToFinish (60000);
    EXPECT_EQ (refused.getExitCode(), 1u);
    EXPECT_TRUE (message.contains ("it is a VST 3 preset of another plug-in (class 0123456789ABCDEF0123456789ABCDEF), not of QEL ZIVO or QEL ZIVO Multi"))
        << message;
    folder.deleteRecursively();
}

