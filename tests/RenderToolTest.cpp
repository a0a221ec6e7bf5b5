// Runs the zivo-render command as a user would and reads back what it wrote.
#include <juce_audio_formats/juce_audio_formats.h>
#include <juce_core/juce_core.h>

#include <gtest/gtest.h>

namespace
{
struct RunResult
{
    int exitCode;
    juce::String output;
};

RunResult runRenderer (const juce::StringArray& arguments)
{
    juce::StringArray command { juce::String (ZIVO_RENDER_PATH) };
    command.addArray (arguments);
    juce::ChildProcess process;
    EXPECT_TRUE (process.start (command, juce::ChildProcess::wantStdOut | juce::ChildProcess::wantStdErr));
    const auto output = process.readAllProcessOutput();
    process.waitForProcessToFinish (60000);
    return { (int) process.getExitCode(), output };
}

std::unique_ptr<juce::AudioBuffer<float>> readWav (const juce::File& file, double& sampleRate, int& bits)
{
    juce::WavAudioFormat wav;
    std::unique_ptr<juce::AudioFormatReader> reader (wav.createReaderFor (file.createInputStream().release(), true));
    if (reader == nullptr)
        return nullptr;
    sampleRate = reader->sampleRate;
    bits = (int) reader->bitsPerSample;
    auto audio = std::make_unique<juce::AudioBuffer<float>> ((int) reader->numChannels, (int) reader->lengthInSamples);
    reader->read (audio.get(), 0, (int) reader->lengthInSamples, 0, true, true);
    return audio;
}

class RenderTool : public ::testing::Test
{
protected:
    juce::TemporaryFile folderName;
    juce::File folder = folderName.getFile();

    void SetUp() override { ASSERT_TRUE (folder.createDirectory()); }
    void TearDown() override { folder.deleteRecursively(); }
};
}

TEST_F (RenderTool, PatternHitsLandOnTheirSteps)
{
    const auto out = folder.getChildFile ("rim.wav");
    const auto result = runRenderer ({ "--pattern", "rim=x...x...x...x...", "--tempo", "120", "--bars", "1",
                                       "--rate", "48000", "--block", "64", "--out", out.getFullPathName() });
    ASSERT_EQ (result.exitCode, 0) << result.output;
    EXPECT_TRUE (result.output.contains ("2.00 s")) << result.output;
    EXPECT_TRUE (result.output.contains ("dBFS")) << result.output;

    double rate = 0;
    int bits = 0;
    const auto audio = readWav (out, rate, bits);
    ASSERT_NE (audio, nullptr);
    EXPECT_EQ (rate, 48000.0);
    EXPECT_EQ (bits, 24);
    ASSERT_EQ (audio->getNumChannels(), 2);
    ASSERT_EQ (audio->getNumSamples(), 96000);

    // A sixteenth lasts 6000 samples at 120 BPM: hits every 24000 samples, and silence
    // before each one.
    for (const int onset : { 0, 24000, 48000, 72000 })
    {
        SCOPED_TRACE (onset);
        EXPECT_GT (audio->getMagnitude (onset, 128), 0.05f);
        if (onset > 0)
            EXPECT_LT (audio->getMagnitude (onset - 12000, 12000), 1e-4f);
    }
    EXPECT_LT (audio->getMagnitude (12000, 6000), 1e-4f);
    EXPECT_FALSE (out.getSiblingFile (".rim.wav").exists());
}

TEST_F (RenderTool, DemoBeatInFloat)
{
    const auto out = folder.getChildFile ("demo.wav");
    const auto result = runRenderer ({ "--float", "--bars", "1", "--out", out.getFullPathName() });
    ASSERT_EQ (result.exitCode, 0) << result.output;

    double rate = 0;
    int bits = 0;
    const auto audio = readWav (out, rate, bits);
    ASSERT_NE (audio, nullptr);
    EXPECT_EQ (bits, 32);
    EXPECT_GT (audio->getMagnitude (0, audio->getNumSamples()), 0.3f);
}

TEST_F (RenderTool, BadArgumentsExitWithAMessageAndWriteNothing)
{
    const auto out = folder.getChildFile ("never.wav").getFullPathName();
    struct Case { juce::StringArray arguments; const char* message; };
    const Case cases[] {
        { { "--bogus" }, "unknown option '--bogus'" },
        { { "--pattern", "kick=x...x" }, "sixteen steps" },
        { { "--pattern", "kick=x...x...x...x..o" }, "sixteen steps" },
        { { "--pattern", "cowbell=x...x...x...x..." }, "unknown voice 'cowbell'" },
        { { "--pattern", "kick" }, "VOICE=STEPS" },
        { { "--tempo", "0" }, "--tempo takes a number" },
        { { "--tempo", "fast" }, "--tempo takes a number" },
        { { "--bars", "2.5" }, "whole number" },
        { { "--swing", "1.5" }, "--swing takes a number" },
        { { "--volume", "nan" }, "--volume takes a number" },
        { { "--preset", "Cowbell Heaven" }, "unknown preset" },
        { { "--state", "/nonexistent/state.bin" }, "cannot read the state file" },
        { { "--rate" }, "--rate needs a value" },
    };

    for (const auto& c : cases)
    {
        juce::StringArray arguments { "--out", out };
        arguments.addArray (c.arguments);
        const auto result = runRenderer (arguments);
        EXPECT_NE (result.exitCode, 0) << arguments.joinIntoString (" ");
        EXPECT_TRUE (result.output.contains (c.message)) << result.output;
    }

    const auto unwritable = runRenderer ({ "--bars", "1", "--out", "/nonexistent-folder/demo.wav" });
    EXPECT_NE (unwritable.exitCode, 0);
    EXPECT_TRUE (unwritable.output.contains ("cannot write")) << unwritable.output;

    EXPECT_EQ (folder.getNumberOfChildFiles (juce::File::findFilesAndDirectories | juce::File::ignoreHiddenFiles, "*"), 0);
    EXPECT_EQ (folder.getNumberOfChildFiles (juce::File::findFilesAndDirectories, "*"), 0);
}

TEST_F (RenderTool, TheBlockSizeDoesNotChangeASample)
{
    const auto renderAt = [this] (const char* blockSize)
    {
        const auto out = folder.getChildFile (juce::String ("block-") + blockSize + ".wav");
        const auto result = runRenderer ({ "--float", "--bars", "2", "--tempo", "131", "--swing", "0.4",
                                           "--block", blockSize, "--out", out.getFullPathName() });
        EXPECT_EQ (result.exitCode, 0) << result.output;
        double rate = 0;
        int bits = 0;
        return readWav (out, rate, bits);
    };

    const auto reference = renderAt ("4096");
    ASSERT_NE (reference, nullptr);
    ASSERT_GT (reference->getMagnitude (0, reference->getNumSamples()), 0.3f);
    for (const char* blockSize : { "1", "37", "64", "1000" })
    {
        SCOPED_TRACE (blockSize);
        const auto audio = renderAt (blockSize);
        ASSERT_NE (audio, nullptr);
        ASSERT_EQ (audio->getNumSamples(), reference->getNumSamples());
        for (int ch = 0; ch < 2; ++ch)
            ASSERT_EQ (std::memcmp (audio->getReadPointer (ch), reference->getReadPointer (ch),
                                    sizeof (float) * (size_t) audio->getNumSamples()), 0) << "channel " << ch;
    }
}
