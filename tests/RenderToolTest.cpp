// Runs the zivo-render command as a user would and reads back what it wrote.
#include <juce_audio_formats/juce_audio_formats.h>
#include <juce_core/juce_core.h>
#include <juce_data_structures/juce_data_structures.h>

#include <gtest/gtest.h>

#include <sys/resource.h>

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

TEST_F (RenderTool, BadUsageAndFailuresExitWithAMessageAndWriteNothing)
{
    const auto out = folder.getChildFile ("never.wav").getFullPathName();
    const auto garbage = folder.getSiblingFile ("zivo-garbage-state.bin");
    ASSERT_TRUE (garbage.replaceWithText ("not a saved state"));
    const auto otherTree = folder.getSiblingFile ("zivo-other-tree.bin");
    {
        juce::MemoryOutputStream stream;
        juce::ValueTree ("SOMETHING_ELSE").writeToStream (stream);
        ASSERT_TRUE (otherTree.replaceWithData (stream.getData(), stream.getDataSize()));
    }

    struct Case { juce::StringArray arguments; int exitCode; juce::String message; };
    const Case cases[] {
        // Bad usage: exit 2.
        { { "--bogus" }, 2, "unknown option '--bogus'" },
        { { "--pattern", "kick=x...x" }, 2, "sixteen steps" },
        { { "--pattern", "kick=x...x...x...x..o" }, 2, "sixteen steps" },
        { { "--pattern", "cowbell=x...x...x...x..." }, 2, "unknown voice 'cowbell'" },
        { { "--pattern", "kick" }, 2, "VOICE=STEPS" },
        { { "--tempo", "0" }, 2, "--tempo takes a number" },
        { { "--tempo", "fast" }, 2, "--tempo takes a number" },
        { { "--bars", "2.5" }, 2, "whole number" },
        { { "--swing", "1.5" }, 2, "--swing takes a number" },
        { { "--volume", "nan" }, 2, "--volume takes a number" },
        { { "--rate", "4000" }, 2, "--rate takes a number" },
        { { "--preset", "Cowbell Heaven" }, 2, "unknown preset" },
        { { "--rate" }, 2, "--rate needs a value" },
        // Failures while working: exit 1, naming what failed.
        { { "--state", "/nonexistent/state.bin" }, 1, "cannot read the state file '/nonexistent/state.bin'" },
        { { "--state", garbage.getFullPathName() }, 1, "'" + garbage.getFullPathName() + "' does not hold a saved ZIVO state" },
        { { "--state", otherTree.getFullPathName() }, 1, "does not hold a saved ZIVO state" },
    };

    for (const auto& c : cases)
    {
        juce::StringArray arguments { "--out", out };
        arguments.addArray (c.arguments);
        const auto result = runRenderer (arguments);
        EXPECT_EQ (result.exitCode, c.exitCode) << arguments.joinIntoString (" ");
        EXPECT_TRUE (result.output.contains (c.message)) << result.output;
        EXPECT_EQ (result.output.trim().indexOf ("\n"), result.exitCode == 2 ? result.output.trim().indexOf ("\n(zivo-render --help") : -1)
            << "one line: " << result.output;
    }
    garbage.deleteFile();
    otherTree.deleteFile();

    const auto unwritable = runRenderer ({ "--bars", "1", "--out", "/nonexistent-folder/demo.wav" });
    EXPECT_EQ (unwritable.exitCode, 1);
    EXPECT_TRUE (unwritable.output.contains ("cannot write")) << unwritable.output;

    const auto intoAFolder = runRenderer ({ "--bars", "1", "--out", folder.getFullPathName() });
    EXPECT_EQ (intoAFolder.exitCode, 1);
    EXPECT_TRUE (intoAFolder.output.contains ("is a folder")) << intoAFolder.output;

    EXPECT_EQ (folder.getNumberOfChildFiles (juce::File::findFilesAndDirectories | juce::File::ignoreHiddenFiles, "*"), 0);
    EXPECT_EQ (folder.getNumberOfChildFiles (juce::File::findFilesAndDirectories, "*"), 0);
}

// The whole supported range of rates renders, the lowest included.
TEST_F (RenderTool, RendersAtTheLowestAndHighestRates)
{
    for (const char* rate : { "8000", "384000" })
    {
        const auto out = folder.getChildFile (juce::String ("rate-") + rate + ".wav");
        const auto result = runRenderer ({ "--float", "--bars", "1", "--rate", rate, "--out", out.getFullPathName() });
        ASSERT_EQ (result.exitCode, 0) << result.output;
        double sampleRate = 0;
        int bits = 0;
        const auto audio = readWav (out, sampleRate, bits);
        ASSERT_NE (audio, nullptr);
        EXPECT_EQ (sampleRate, juce::String (rate).getDoubleValue());
        bool finite = true;
        for (int ch = 0; ch < audio->getNumChannels(); ++ch)
            for (int i = 0; i < audio->getNumSamples(); ++i)
                finite = finite && std::isfinite (audio->getSample (ch, i));
        EXPECT_TRUE (finite) << rate;
        EXPECT_GT (audio->getMagnitude (0, audio->getNumSamples()), 0.1f) << rate;
    }
}

// The render streams to disk: a long render needs no more memory than a short one.
// 256 bars at 20 BPM and 8 kHz are 24.6 million frames, 197 MB as float samples.
TEST_F (RenderTool, ALongRenderStreamsToDiskInSmallMemory)
{
    const auto out = folder.getChildFile ("long.wav");
    const auto result = runRenderer ({ "--float", "--bars", "256", "--tempo", "20", "--rate", "8000", "--block", "4096",
                                       "--out", out.getFullPathName() });
    ASSERT_EQ (result.exitCode, 0) << result.output;
    juce::WavAudioFormat wav;
    const std::unique_ptr<juce::AudioFormatReader> reader (wav.createReaderFor (out.createInputStream().release(), true));
    ASSERT_NE (reader, nullptr);
    EXPECT_EQ (reader->lengthInSamples, 24576000);

    rusage usage {};
    ASSERT_EQ (getrusage (RUSAGE_CHILDREN, &usage), 0);
    EXPECT_LT (usage.ru_maxrss, 100 * 1024) << "largest child's resident size in kB";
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
