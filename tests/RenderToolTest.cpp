// Runs the zivo-render command as a user would and reads back what it wrote.
#include <juce_audio_formats/juce_audio_formats.h>
#include <juce_audio_basics/juce_audio_basics.h>
#include <juce_core/juce_core.h>
#include <juce_data_structures/juce_data_structures.h>

#include "plugin/PluginProcessor.h"
#include "RendererTransport.h"
#include "ScopedEnvironment.h"
#include "kit/FactoryKits.h"
#include "render/Render.h"
#include "dsp/DriveStage.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>

#include <csignal>
#include <filesystem>
#include <functional>
#include <map>

namespace
{
// Exit code and text of one run of the tool. Because both streams are captured together, the text
// holds standard output and standard error interleaved.
struct RunResult
{
    // The tests read this as 0 for success, 1 for a failure while working, 2 for bad usage, and
    // 128 plus the signal's number when a signal stopped the tool.
    int exitCode;
    juce::String output;
};

// Puts the tool's path (ZIVO_RENDER_PATH) in front of the arguments and starts it with both
// streams captured. It reads everything the tool writes until the tool closes its streams, then
// waits up to 60 s and returns the exit code with that text.
RunResult runRenderer (const juce::StringArray& arguments)
{
    juce::StringArray command { juce::String (ZIVO_RENDER_PATH) };
    command.addArray (arguments);
    juce::ChildProcess process;
    // EXPECT rather than ASSERT, because a helper that returns a value cannot use gtest's fatal
    // assertions. A failed start still returns, with an exit code the caller's check then rejects.
    EXPECT_TRUE (process.start (command, juce::ChildProcess::wantStdOut | juce::ChildProcess::wantStdErr));
    // Reads to the end of the output first, so the wait that follows mostly just collects the exit
    // code.
    const auto output = process.readAllProcessOutput();
    process.waitForProcessToFinish (60000);
    return { (int) process.getExitCode(), output };
}

// Decodes a whole audio file into a new buffer of its own channel and sample counts, and reports
// the rate and bit depth through the two references. It returns nullptr, leaving both references
// untouched, when no registered format can read the file.
std::unique_ptr<juce::AudioBuffer<float>> readWav (const juce::File& file, double& sampleRate, int& bits)
{
    juce::AudioFormatManager formats;
    // The basic formats include WAV and FLAC, so the same helper reads the .wav and .flac renders.
    formats.registerBasicFormats();
    std::unique_ptr<juce::AudioFormatReader> reader (formats.createReaderFor (file));
    if (reader == nullptr)
        return nullptr;
    sampleRate = reader->sampleRate;
    bits = (int) reader->bitsPerSample;
    // Lengths are cast to int, so this suits files under 2^31 frames. The long render's 24.6
    // million frames is checked through a reader instead.
    auto audio = std::make_unique<juce::AudioBuffer<float>> ((int) reader->numChannels, (int) reader->lengthInSamples);
    // Reads from sample 0 of the file into sample 0 of the buffer, taking both the left and right
    // channels.
    reader->read (audio.get(), 0, (int) reader->lengthInSamples, 0, true, true);
    return audio;
}

// A one-track MIDI file at 960 ticks per quarter note, written to `file`.
void writeMidiFile (const juce::MidiMessageSequence& track, const juce::File& file)
{
    // The tests place notes at multiples of 960, so tick 960 is one beat and tick 1920 is the
    // start of beat 3.
    juce::MidiFile midi;
    midi.setTicksPerQuarterNote (960);
    midi.addTrack (track);
    // A JUCE FileOutputStream on an existing file writes after its end, so the old file is removed
    // first. Otherwise, a reused name such as note.mid would keep the earlier file's bytes in
    // front.
    file.deleteFile();
    juce::FileOutputStream stream (file);
    // A fatal assertion here only ends this helper: the calling test goes on and then fails when
    // the tool cannot read the file.
    ASSERT_TRUE (stream.openedOk() && midi.writeTo (stream)) << file.getFullPathName();
}

// A MIDI file of one track as raw bytes, for files JUCE's writer would not make: a
// header with this division, then the track's events, delta times included.
juce::MemoryBlock rawMidiFile (juce::uint16 division, const std::vector<juce::uint8>& events)
{
    // A header chunk (its length 6, then format, track count and division), then one track chunk
    // whose length is the byte count of `events`. No End of Track is added, so callers append one
    // when they want it.
    juce::MemoryOutputStream stream;
    stream.write ("MThd", 4);
    stream.writeIntBigEndian (6);
    stream.writeShortBigEndian (0); // type 0
    stream.writeShortBigEndian (1); // one track
    // The cast keeps the bit pattern, so a division of 0xe700, above the range of short, is
    // written as those two bytes.
    stream.writeShortBigEndian ((short) division);
    stream.write ("MTrk", 4);
    // The chunk length is the events' size exactly; the header says nothing else about where the
    // track ends.
    stream.writeIntBigEndian ((int) events.size());
    stream.write (events.data(), events.size());
    return stream.getMemoryBlock();
}

// Samples where a kick starts: its click makes the output jump (by about 0.25) far
// more than the ringing of an earlier hit moves it between two samples.
std::vector<int> kickOnsets (const juce::AudioBuffer<float>& audio)
{
    // Reads only channel 0. An onset is a step of more than 0.15 between neighbouring samples, and
    // the next one counts only more than 100 samples later, so the several steep samples of one
    // click give one onset. For example, jumps at samples 500, 503 and 530 give just 500.
    std::vector<int> onsets;
    for (int i = 1; i < audio.getNumSamples(); ++i)
        if (std::abs (audio.getSample (0, i) - audio.getSample (0, i - 1)) > 0.15f && (onsets.empty() || i - onsets.back() > 100))
            onsets.push_back (i);
    // Sample 0 has no earlier sample to step from, so a hit that starts the file is found by its
    // absolute level and put first.
    if (audio.getNumSamples() > 0 && std::abs (audio.getSample (0, 0)) > 0.15f)
        onsets.insert (onsets.begin(), 0);
    return onsets;
}

// Each test gets its own empty folder at a unique path, made in SetUp and removed with all its
// contents in TearDown. Files some tests make beside it (inputs, bad states) are removed by those
// tests.
class RenderTool : public ::testing::Test
{
protected:
    // Gives a unique path in the temporary folder; a directory is made at that path instead of a
    // file.
    juce::TemporaryFile folderName;
    // Declared after folderName, so folderName is already constructed when this initializer reads
    // it.
    juce::File folder = folderName.getFile();

    // If the folder cannot be made, the test body does not run.
    void SetUp() override { ASSERT_TRUE (folder.createDirectory()); }
    // Removes whatever a failing test left behind as well.
    void TearDown() override { folder.deleteRecursively(); }

    // Renders with the options into the test's folder and reads the file back.
    std::unique_ptr<juce::AudioBuffer<float>> renderToWav (juce::StringArray options, const juce::String& name) const
    {
        // The output goes into the test's folder under the given name, so each call of one test
        // can keep its own file.
        const auto out = folder.getChildFile (name);
        // options is a copy, so adding --out here leaves the caller's list as it was.
        options.addArray ({ "--out", out.getFullPathName() });
        const auto result = runRenderer (options);
        // EXPECT, since this returns a value. A failed render still reads back, and readWav then
        // gives nullptr, which callers assert against.
        EXPECT_EQ (result.exitCode, 0) << result.output;
        double rate = 0;
        int bits = 0;
        // Rate and bit depth are read and dropped; tests that check them call readWav directly.
        return readWav (out, rate, bits);
    }
};
}

// One bar at 120 BPM and 48 kHz, with a hit on every fourth step, checked for hit placement,
// silence between hits, format and the summary line.
TEST_F (RenderTool, PatternHitsLandOnTheirSteps)
{
    const auto out = folder.getChildFile ("rim.wav");
    const auto result = runRenderer ({ "--pattern", "rim=x...x...x...x...", "--tempo", "120", "--bars", "1",
                                       "--rate", "48000", "--block", "64", "--out", out.getFullPathName() });
    // The tool's output is printed on failure, so a usage message shows up in the test log.
    ASSERT_EQ (result.exitCode, 0) << result.output;
    // One bar of four beats at 120 BPM is 2 s; the summary reports it with two decimals and the
    // level in dBFS.
    EXPECT_TRUE (result.output.contains ("2.00 s")) << result.output;
    EXPECT_TRUE (result.output.contains ("dBFS")) << result.output;

    double rate = 0;
    int bits = 0;
    const auto audio = readWav (out, rate, bits);
    ASSERT_NE (audio, nullptr);
    EXPECT_EQ (rate, 48000.0);
    // No --bits or --float was given, so this is the depth the tool writes by default.
    EXPECT_EQ (bits, 24);
    ASSERT_EQ (audio->getNumChannels(), 2);
    // 4 beats × 0.5 s × 48000 = 96000 frames, two channels.
    ASSERT_EQ (audio->getNumSamples(), 96000);

    // A sixteenth lasts 6000 samples at 120 BPM: hits every 24000 samples, and silence
    // before each one.
    for (const int onset : { 0, 24000, 48000, 72000 })
    {
        SCOPED_TRACE (onset);
        // The first 128 samples from each onset must carry the hit.
        EXPECT_GT (audio->getMagnitude (onset, 128), 0.05f);
        // The first onset has nothing before it; for the others, the half step before the hit must
        // hold only the dying tail of the previous one.
        if (onset > 0)
            EXPECT_LT (audio->getMagnitude (onset - 12000, 12000), 1e-4f);
    }
    // Samples 12000 to 17999, two to three steps after the first hit, must already be below 1e-4,
    // about −80 dBFS.
    EXPECT_LT (audio->getMagnitude (12000, 6000), 1e-4f);
    // After a render that succeeds, no file named like the target with a leading dot is left
    // beside it.
    EXPECT_FALSE (out.getSiblingFile (".rim.wav").exists());
}

// Without --pattern the tool still plays a beat of its own; --float makes it 32-bit.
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
    // A peak above 0.3 over the whole bar shows the beat is actually heard.
    EXPECT_GT (audio->getMagnitude (0, audio->getNumSamples()), 0.3f);
}

// Each bad argument must exit with its code and one message line, and nothing may appear in the
// test's folder.
TEST_F (RenderTool, BadUsageAndFailuresExitWithAMessageAndWriteNothing)
{
    const auto out = folder.getChildFile ("never.wav").getFullPathName();
    // A text file beside the test's folder, so the final count of the folder's contents stays 0.
    const auto garbage = folder.getSiblingFile ("zivo-garbage-state.bin");
    ASSERT_TRUE (garbage.replaceWithText ("not a saved state"));
    // A well-formed JUCE ValueTree of another type: it can be read, but it is not a saved state.
    const auto otherTree = folder.getSiblingFile ("zivo-other-tree.bin");
    {
        juce::MemoryOutputStream stream;
        // Written in the ValueTree binary stream form, as a saved state would be.
        juce::ValueTree ("SOMETHING_ELSE").writeToStream (stream);
        ASSERT_TRUE (otherTree.replaceWithData (stream.getData(), stream.getDataSize()));
    }

    struct Case { juce::StringArray arguments; int exitCode; juce::String message; };
    // Exit 2 covers argument problems found before any work starts; exit 1 covers files that
    // cannot be read or do not hold a ZIVO state.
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
        // --out comes first and each case's arguments after it, so a render would target never.wav
        // if the case were not refused.
        juce::StringArray arguments { "--out", out };
        arguments.addArray (c.arguments);
        const auto result = runRenderer (arguments);
        // The full command line is printed on failure, to tell the cases apart.
        EXPECT_EQ (result.exitCode, c.exitCode) << arguments.joinIntoString (" ");
        EXPECT_TRUE (result.output.contains (c.message)) << result.output;
        // The first line break in the trimmed output must be the one before the --help pointer for
        // usage errors. For failures there must be none at all, so a failure is one line.
        EXPECT_EQ (result.output.trim().indexOf ("\n"), result.exitCode == 2 ? result.output.trim().indexOf ("\n(zivo-render --help") : -1)
            << "one line: " << result.output;
    }
    // These files lie beside the folder, so TearDown would not remove them.
    garbage.deleteFile();
    otherTree.deleteFile();

    // The parent folder does not exist, so the file cannot be created.
    const auto unwritable = runRenderer ({ "--bars", "1", "--out", "/nonexistent-folder/demo.wav" });
    EXPECT_EQ (unwritable.exitCode, 1);
    EXPECT_TRUE (unwritable.output.contains ("cannot write")) << unwritable.output;

    // --out naming an existing folder must not replace that folder.
    const auto intoAFolder = runRenderer ({ "--bars", "1", "--out", folder.getFullPathName() });
    EXPECT_EQ (intoAFolder.exitCode, 1);
    EXPECT_TRUE (intoAFolder.output.contains ("is a folder")) << intoAFolder.output;

    // The first count skips hidden files and the second includes them, so a dot-named temporary
    // file left behind fails only the second.
    EXPECT_EQ (folder.getNumberOfChildFiles (juce::File::findFilesAndDirectories | juce::File::ignoreHiddenFiles, "*"), 0);
    EXPECT_EQ (folder.getNumberOfChildFiles (juce::File::findFilesAndDirectories, "*"), 0);
}

// The whole supported range of rates renders, the lowest included.
TEST_F (RenderTool, RendersAtTheLowestAndHighestRates)
{
    // The lowest rate the tool takes and the highest: 4000 is refused above, 8000 renders here.
    for (const char* rate : { "8000", "384000" })
    {
        // A separate file per rate in the same folder.
        const auto out = folder.getChildFile (juce::String ("rate-") + rate + ".wav");
        const auto result = runRenderer ({ "--float", "--bars", "1", "--rate", rate, "--out", out.getFullPathName() });
        ASSERT_EQ (result.exitCode, 0) << result.output;
        double sampleRate = 0;
        int bits = 0;
        const auto audio = readWav (out, sampleRate, bits);
        ASSERT_NE (audio, nullptr);
        // The header must carry the requested rate, parsed from the same string given to the tool.
        EXPECT_EQ (sampleRate, juce::String (rate).getDoubleValue());
        bool finite = true;
        // A NaN or infinite sample at either extreme rate turns finite false; the loop goes on,
        // but finite stays false.
        for (int ch = 0; ch < audio->getNumChannels(); ++ch)
            for (int i = 0; i < audio->getNumSamples(); ++i)
                finite = finite && std::isfinite (audio->getSample (ch, i));
        EXPECT_TRUE (finite) << rate;
        // Audible at both rates, so filters that fall silent at the extremes would fail.
        EXPECT_GT (audio->getMagnitude (0, audio->getNumSamples()), 0.1f) << rate;
    }
}

// The render streams to disk: a long render needs no more memory than a short one.
// 256 bars at 20 BPM and 8 kHz are 24.6 million frames, 197 MB as float samples.
TEST_F (RenderTool, ALongRenderStreamsToDiskInSmallMemory)
{
    // 256 bars × 4 beats × 3 s at 20 BPM is 3072 s, times 8000 gives 24,576,000 frames.
    const auto out = folder.getChildFile ("long.wav");
    const auto result = runRenderer ({ "--float", "--bars", "256", "--tempo", "20", "--rate", "8000", "--block", "4096",
                                       "--out", out.getFullPathName() });
    ASSERT_EQ (result.exitCode, 0) << result.output;
    // ChildProcess gives the tool pipes, not a terminal, so no text with the time left may appear.
    EXPECT_FALSE (result.output.contains ("left")) << "no progress bar when not on a terminal";
    juce::WavAudioFormat wav;
    // Only the header is needed, so a reader is opened without loading 24.6 million frames into
    // this process. The stream is handed over and deleted if opening fails.
    const std::unique_ptr<juce::AudioFormatReader> reader (wav.createReaderFor (out.createInputStream().release(), true));
    ASSERT_NE (reader, nullptr);
    // 3072 s × 8000 Hz.
    EXPECT_EQ (reader->lengthInSamples, 24576000);

#if ! ZIVO_SANITIZED // AddressSanitizer's shadow memory makes any program large
    // Resident sizes are measured on the child processes, not this one.
    rusage usage {};
    // RUSAGE_CHILDREN gives the largest peak of all child processes waited for so far. That
    // includes renders from earlier tests in this process, so the limit holds for all of them.
    ASSERT_EQ (getrusage (RUSAGE_CHILDREN, &usage), 0);
    // At kB units, 100 × 1024 is 100 MB, about half of the 197 MB the whole render would fill if
    // it were held in memory.
    EXPECT_LT (usage.ru_maxrss, 100 * 1024) << "largest child's resident size in kB";
#endif
}

TEST_F (RenderTool, TheBlockSizeDoesNotChangeASample)
{
    // Two bars at 131 BPM with swing, so steps fall between whole samples and the swing moves odd
    // steps, rendered at the given block size.
    const auto renderAt = [this] (const char* blockSize)
    {
        // The block size is also in the file name, so each render keeps its own file.
        return renderToWav ({ "--float", "--bars", "2", "--tempo", "131", "--swing", "0.4", "--block", blockSize },
                            juce::String ("block-") + blockSize + ".wav");
    };

    // 4096 serves as the reference; each other block size must match it.
    const auto reference = renderAt ("4096");
    ASSERT_NE (reference, nullptr);
    // A loud reference, so two equally silent renders cannot pass the comparison.
    ASSERT_GT (reference->getMagnitude (0, reference->getNumSamples()), 0.3f);
    // 1 puts every sample in its own block, 37 divides no step length, and 64 and 1000 are
    // ordinary sizes.
    for (const char* blockSize : { "1", "37", "64", "1000" })
    {
        SCOPED_TRACE (blockSize);
        // A render that fails returns nullptr, which the next line catches before it is
        // dereferenced.
        const auto audio = renderAt (blockSize);
        ASSERT_NE (audio, nullptr);
        // The length must not depend on the block size either.
        ASSERT_EQ (audio->getNumSamples(), reference->getNumSamples());
        // memcmp compares the float bits, so even a difference in the last bit fails.
        for (int ch = 0; ch < 2; ++ch)
            ASSERT_EQ (std::memcmp (audio->getReadPointer (ch), reference->getReadPointer (ch),
                                    sizeof (float) * (size_t) audio->getNumSamples()), 0) << "channel " << ch;
    }
}

// A drum track with a tempo change: each note on its exact sample, the sequencer off,
// and the render ends where the kit's tail has died away.
TEST_F (RenderTool, AMidiFilePlaysEachNoteOnItsSampleThroughTheTempoMap)
{
    // A tempo change partway through, and a note on each beat, each on its own channel.
    juce::MidiMessageSequence track;
    track.addEvent (juce::MidiMessage::tempoMetaEvent (500000), 0);       // 120 BPM
    track.addEvent (juce::MidiMessage::tempoMetaEvent (1000000), 1920);   // 60 BPM from beat 3
    // Ticks 0, 960, 1920 and 2880 on channels 1 to 4. The onsets below show that key 36 plays
    // whatever the channel.
    for (const int tick : { 0, 960, 1920, 2880 })
        track.addEvent (juce::MidiMessage::noteOn (1 + tick / 960, 36, (juce::uint8) 127), tick);
    // Key 60 at tick 480 must give no onset.
    track.addEvent (juce::MidiMessage::noteOn (1, 60, (juce::uint8) 127), 480); // not a kit key
    const auto midiFile = folder.getChildFile ("tempo.mid");
    // Written at 960 ticks a quarter note, so tick 1920 is the third beat where the tempo halves.
    writeMidiFile (track, midiFile);

    const auto out = folder.getChildFile ("tempo.wav");
    // No --tempo or --bars: the tempo map and length come from the file.
    const auto result = runRenderer ({ "--midi", midiFile.getFullPathName(), "--rate", "48000", "--float", "--out", out.getFullPathName() });
    ASSERT_EQ (result.exitCode, 0) << result.output;
    double rate = 0;
    int bits = 0;
    const auto audio = readWav (out, rate, bits);
    ASSERT_NE (audio, nullptr);

    // 0, 0.5 and 1 s at 120 BPM, then a beat of a second at 60 BPM.
    EXPECT_EQ (kickOnsets (*audio), (std::vector<int> { 0, 24000, 48000, 96000 }));
    // The last kick is at sample 96000; the render then runs on while the kit's tail sounds.
    const int length = audio->getNumSamples();
    // At least half a second of tail at 48 kHz.
    EXPECT_GT (length, 96000 + 24000);
    // Less than four seconds of tail.
    EXPECT_LT (length, 96000 + 4 * 48000);
    // 3.1e-5 is about −90 dBFS. The last 48 samples are still above it, so the render ends where
    // the sound crosses that level, with no silence added.
    EXPECT_GT (audio->getMagnitude (length - 48, 48), 3.1e-5f); // it ends where the sound falls below -90 dBFS
}

// Files timed in SMPTE frames count seconds: frames per second times ticks per frame
// ticks to the second, and "29" is 30 frames drop-frame, 30000/1001 frames a second.
TEST_F (RenderTool, AMidiFileTimedInSmpteFramesPlaysInSeconds)
{
    // Frames per second for the header, the second kick's tick, and the sample where it must land
    // at 48 kHz.
    struct Case { int framesPerSecond, secondKickTick, secondKickSample; };
    // At 25 fps × 40 ticks a frame, 1000 ticks is 1 s, so sample 48000. At 30000/1001 fps × 40, a
    // second is 1198.8 ticks, so tick 1200 is 1.001 s, or sample 48048.
    for (const auto& c : { Case { 25, 1000, 48000 }, Case { 29, 1200, 48048 } })
    {
        SCOPED_TRACE (c.framesPerSecond);
        juce::MidiMessageSequence track;
        for (const int tick : { 0, c.secondKickTick })
            track.addEvent (juce::MidiMessage::noteOn (10, 36, (juce::uint8) 127), tick);
        juce::MidiFile midi;
        // 40 ticks per frame for both cases.
        midi.setSmpteTimeFormat (c.framesPerSecond, 40);
        midi.addTrack (track);
        const auto midiFile = folder.getChildFile ("smpte.mid");
        // The same file name serves both cases, and the stream would write after the old bytes.
        midiFile.deleteFile();
        juce::FileOutputStream stream (midiFile);
        ASSERT_TRUE (stream.openedOk() && midi.writeTo (stream));
        // Flushed so the tool reads the whole file; the stream stays open until the end of this
        // iteration.
        stream.flush();

        const auto out = folder.getChildFile ("smpte.wav");
        const auto result = runRenderer ({ "--midi", midiFile.getFullPathName(), "--rate", "48000", "--float", "--out", out.getFullPathName() });
        ASSERT_EQ (result.exitCode, 0) << result.output;
        double rate = 0;
        int bits = 0;
        const auto audio = readWav (out, rate, bits);
        ASSERT_NE (audio, nullptr);
        // The second kick must land on its exact sample: rounding the drop-frame rate to 30 fps
        // would put it elsewhere.
        EXPECT_EQ (kickOnsets (*audio), (std::vector<int> { 0, c.secondKickSample }));
    }
}

// A MIDI file whose tempo changes fall inside blocks, with the sequencer playing
// along on every step: the play head tells each block the position the file's tempo
// map gives, so every block size renders the same samples. At 120 BPM and 48 kHz a
// tick is 25 samples: the slowdown at tick 1188 lands on sample 29700, 4 samples into
// a block of 256 or 1024 and 1028 into one of 4096, 12 ticks before step 5 begins;
// the speed-up at tick 2397 lands 38 samples into a block, 3 ticks before step 10.
TEST_F (RenderTool, TempoChangesInsideBlocksRenderTheSameAtEveryBlockSize)
{
    // Tempo changes at ticks that are not multiples of a step, so they fall inside blocks and
    // between steps.
    juce::MidiMessageSequence track;
    track.addEvent (juce::MidiMessage::tempoMetaEvent (500000), 0);     // 120 BPM
    track.addEvent (juce::MidiMessage::tempoMetaEvent (1000000), 1188); // 60 BPM
    track.addEvent (juce::MidiMessage::tempoMetaEvent (250000), 2397);  // 240 BPM
    // Kicks exactly at both changes, and one at tick 3360.
    for (const int tick : { 0, 1188, 2397, 3360 })
        track.addEvent (juce::MidiMessage::noteOn (10, 36, (juce::uint8) 110), tick);
    const auto midiFile = folder.getChildFile ("tempo-changes.mid");
    writeMidiFile (track, midiFile);

    // The file's notes and the sequencer playing the rim on all sixteen steps together; any error
    // in the position the play head reports would move the rim.
    const auto renderAt = [&] (const char* blockSize)
    {
        // --pattern is taken alongside --midi when rendering, as the option table in the refusal
        // test also lists.
        return renderToWav ({ "--midi", midiFile.getFullPathName(), "--pattern", "rim=xxxxxxxxxxxxxxxx", "--rate", "48000",
                              "--float", "--block", blockSize },
                            juce::String ("block-") + blockSize + ".wav");
    };

    // Blocks of one sample put each tempo change at a block's start, so this render never splits a
    // change within a block.
    const auto reference = renderAt ("1");
    ASSERT_NE (reference, nullptr);
    // 37 is prime, and 256, 1024 and 4096 place the changes at the in-block offsets worked out
    // above.
    for (const char* blockSize : { "37", "256", "1024", "4096" })
    {
        SCOPED_TRACE (blockSize);
        const auto audio = renderAt (blockSize);
        ASSERT_NE (audio, nullptr);
        // Lengths must match before samples can be compared one by one.
        ASSERT_EQ (audio->getNumSamples(), reference->getNumSamples());
        // The first mismatch stops the test and names the channel and sample.
        for (int ch = 0; ch < 2; ++ch)
            for (int i = 0; i < audio->getNumSamples(); ++i)
                ASSERT_EQ (audio->getSample (ch, i), reference->getSample (ch, i)) << "channel " << ch << ", sample " << i;
    }
}

// A pattern exported as MIDI and rendered back puts every hit on the sample where the
// sequencer puts it, swung odd steps and all.
TEST_F (RenderTool, AnExportedPatternRendersBackOnTheSequencersSamples)
{
    // The same pattern, swing, tempo and length both go to the MIDI export and are rendered
    // directly.
    const juce::StringArray pattern { "--pattern", "kick=x..x...x.x..x...", "--swing", "0.37", "--tempo", "131", "--bars", "2" };
    const auto midiFile = folder.getChildFile ("pattern.mid");
    // Export takes no --rate, --float or --out, so only --export-midi is added.
    auto exportArguments = pattern;
    exportArguments.addArray ({ "--export-midi", midiFile.getFullPathName() });
    const auto exported = runRenderer (exportArguments);
    ASSERT_EQ (exported.exitCode, 0) << exported.output;

    const auto sequencerOut = folder.getChildFile ("sequencer.wav");
    auto renderArguments = pattern;
    // The rate and format options belong to the render only.
    renderArguments.addArray ({ "--rate", "44100", "--float", "--out", sequencerOut.getFullPathName() });
    // A failure here gives no output to print; the exit code is enough to stop the test.
    ASSERT_EQ (runRenderer (renderArguments).exitCode, 0);

    const auto midiOut = folder.getChildFile ("midi.wav");
    // The MIDI render gets only the file: its tempo and length come from the exported file.
    const auto fromMidi = runRenderer ({ "--midi", midiFile.getFullPathName(), "--rate", "44100", "--float", "--out", midiOut.getFullPathName() });
    ASSERT_EQ (fromMidi.exitCode, 0) << fromMidi.output;

    double rate = 0;
    int bits = 0;
    // Both reads write into the same rate and bits, which are not checked here.
    const auto sequencer = readWav (sequencerOut, rate, bits);
    const auto midi = readWav (midiOut, rate, bits);
    ASSERT_NE (sequencer, nullptr);
    ASSERT_NE (midi, nullptr);
    const auto expected = kickOnsets (*sequencer);
    // The pattern has hits on steps 0, 3, 7, 9 and 12: five a bar, ten over two bars.
    EXPECT_EQ (expected.size(), 10u);
    // The MIDI file's onsets must be the sequencer's, including the swung odd steps 3, 7 and 9.
    EXPECT_EQ (kickOnsets (*midi), expected);
}

TEST_F (RenderTool, BadMidiFilesAreErrorsThatLeaveNoFile)
{
    // One kick at tick 0, written to memory; its bytes also serve for the truncated, good and
    // too-large files.
    juce::MidiMessageSequence notes;
    notes.addEvent (juce::MidiMessage::noteOn (1, 36, (juce::uint8) 100), 0);
    juce::MidiFile valid;
    valid.setTicksPerQuarterNote (960);
    valid.addTrack (notes);
    juce::MemoryOutputStream validBytes;
    ASSERT_TRUE (valid.writeTo (validBytes));

    // A file that is valid but whose only note is key 60, which the kit does not play.
    juce::MidiMessageSequence otherNotes;
    otherNotes.addEvent (juce::MidiMessage::noteOn (1, 60, (juce::uint8) 100), 0);
    juce::MidiFile noKitNotes;
    noKitNotes.setTicksPerQuarterNote (960);
    noKitNotes.addTrack (otherNotes);
    juce::MemoryOutputStream noKitBytes;
    ASSERT_TRUE (noKitNotes.writeTo (noKitBytes));

    // Inputs live beside the test's folder, so the folder's final count shows only what the tool
    // wrote.
    const auto inputs = folder.getSiblingFile ("zivo-midi-inputs");
    ASSERT_TRUE (inputs.createDirectory());
    // Writes the bytes under the inputs folder and returns the path for the case table.
    const auto write = [&] (const char* name, const void* data, size_t size)
    {
        const auto file = inputs.getChildFile (name);
        EXPECT_TRUE (file.replaceWithData (data, size));
        return file.getFullPathName();
    };
    const auto emptyFile = inputs.getChildFile ("empty.mid");
    // create() makes a file of zero bytes.
    ASSERT_TRUE (emptyFile.create());
    const auto empty = emptyFile.getFullPathName();
    // The first 20 bytes of the valid file: a complete header, then the track chunk cut short.
    const auto truncated = write ("truncated.mid", validBytes.getData(), 20);
    // 18 is the string's length without its terminator. It starts like a header but holds no valid
    // one.
    const auto text = write ("text.mid", "MThd is not enough", 18);
    const auto withoutKit = write ("piano.mid", noKitBytes.getData(), noKitBytes.getDataSize());
    // The valid file, for cases that fail for reasons other than the MIDI data.
    const auto good = write ("good.mid", validBytes.getData(), validBytes.getDataSize());

    // Hostile files. The slowest tempo (16.8 s a quarter note) at 1 tick per quarter
    // note and the largest delta time (2^28 - 1 ticks) put a note 143 years away.
    const std::vector<juce::uint8> slowestTempo { 0x00, 0xff, 0x51, 0x03, 0xff, 0xff, 0xff };
    // Appended to the hostile tracks, since rawMidiFile adds no End of Track itself.
    const std::vector<juce::uint8> endOfTrack { 0x00, 0xff, 0x2f, 0x00 };
    // Joins the byte vectors in the given order into one track body.
    const auto concat = [] (std::initializer_list<std::vector<juce::uint8>> parts)
    {
        std::vector<juce::uint8> all;
        for (const auto& part : parts)
            all.insert (all.end(), part.begin(), part.end());
        return all;
    };
    // Writes a raw one-track file with the given division into the inputs folder and returns its
    // path.
    const auto writeRaw = [&] (const char* name, juce::uint16 division, const std::vector<juce::uint8>& events)
    {
        const auto bytes = rawMidiFile (division, events);
        return write (name, bytes.getData(), bytes.getSize());
    };
    // Division 1, so each tick is a whole quarter note at the slowest tempo; the message expects
    // 4503599342.2 s.
    const auto hugeDelta = writeRaw ("huge-delta.mid", 1, concat ({ slowestTempo, { 0xff, 0xff, 0xff, 0x7f, 0x99, 0x24, 0x64 }, endOfTrack }));
    // 200,000 such delta times (before note-offs, in running status) and then a note:
    // its time in samples lies beyond any 64-bit integer.
    std::vector<juce::uint8> manyDeltas { 0xff, 0xff, 0xff, 0x7f, 0x89, 0x24, 0x00 };
    // Together with the first delta, 200,000 of the largest delta times, each before a
    // running-status event with no status byte.
    for (int i = 1; i < 200000; ++i)
        manyDeltas.insert (manyDeltas.end(), { 0xff, 0xff, 0xff, 0x7f, 0x24, 0x00 });
    // A note at delta 0 after all of them, whose time the tool must report in seconds rather than
    // overflow on.
    const auto overflowing = writeRaw ("overflowing.mid", 1, concat ({ slowestTempo, manyDeltas, { 0x00, 0x99, 0x24, 0x64 }, endOfTrack }));
    const std::vector<juce::uint8> twoKicks { 0x00, 0x99, 0x24, 0x64, 0x87, 0x68, 0x24, 0x64 }; // at ticks 0 and 1000
    // The division word marks SMPTE timing with 0 ticks per frame, which would make each tick last
    // forever.
    const auto smpteWithoutTicks = writeRaw ("smpte-0.mid", 0xe700, concat ({ twoKicks, endOfTrack })); // 25 frames a second, 0 ticks a frame
    // A metrical division of 0, which leaves the length of a tick undefined.
    const auto divisionZero = writeRaw ("division-0.mid", 0, concat ({ twoKicks, endOfTrack }));
    // Kicks at ticks 0 and 1000 with a tempo event between them, at tick 480.
    const auto kicksAround = [&] (std::vector<juce::uint8> tempoEvent)
    {
        // The first kick at delta 0, then the tempo event, then the second kick; the error must
        // name tick 480.
        return concat ({ { 0x00, 0x99, 0x24, 0x64, 0x83, 0x60 }, tempoEvent, { 0x84, 0x08, 0x99, 0x24, 0x64 }, endOfTrack });
    };
    // A tempo event with the tempo of 0 that the expected message names.
    const auto tempoZero = writeRaw ("tempo-0.mid", 960, kicksAround ({ 0xff, 0x51, 0x03, 0x00, 0x00, 0x00 }));
    // A tempo event whose length byte is 0, with no data following it.
    const auto tempoWithoutData = writeRaw ("tempo-empty.mid", 960, kicksAround ({ 0xff, 0x51, 0x00 }));
    // End of Track first: the kicks after it are not read, so the file has no note the kit plays.
    const auto notesAfterTheEnd = writeRaw ("after-the-end.mid", 960, concat ({ endOfTrack, twoKicks }));
    // Larger than any drum track: refused before it is read (a sparse file of 33 MB).
    const auto tooLarge = inputs.getChildFile ("too-large.mid");
    // Starts from valid bytes, so only the size can be why the file is refused.
    ASSERT_TRUE (tooLarge.replaceWithData (validBytes.getData(), validBytes.getDataSize()));
    // 33 << 20 is 34,603,008 bytes, which the message gives as 33.0 MB in units of 2^20 bytes.
    // Extending with resize_file makes a sparse file on most file systems, without writing 33 MB.
    std::filesystem::resize_file (tooLarge.getFullPathName().toStdString(), 33 << 20);
    // Targets inside the folder that must never be created by these refused runs.
    const auto exported = folder.getChildFile ("never.mid").getFullPathName();
    const auto shots = folder.getChildFile ("shots").getFullPathName();
    const auto stems = folder.getChildFile ("stems").getFullPathName();

    // Without a MIDI file or a file to write, `midi` or `out` is empty; `extra` are more options.
    struct Case { juce::String midi, out; int exitCode; juce::String message; juce::StringArray extra = {}; };
    // Every case writes to never.wav, so any file written would show up in the final count.
    const auto out = folder.getChildFile ("never.wav").getFullPathName();
    // The first sixteen cases are failures (exit 1), each naming the file and its problem; the
    // last nine are usage errors (exit 2).
    const Case cases[] {
        { inputs.getChildFile ("missing.mid").getFullPathName(), out, 1, "cannot read the MIDI file" },
        { inputs.getFullPathName(), out, 1, "cannot read the MIDI file" },
        { empty, out, 1, "is not a Standard MIDI File" },
        { truncated, out, 1, "is not a Standard MIDI File" },
        { text, out, 1, "is not a Standard MIDI File" },
        { withoutKit, out, 1, "has no note the kit plays" },
        { good, folder.getFullPathName(), 1, "is a folder" },
        { good, "/nonexistent-folder/x.wav", 1, "cannot write" },
        { hugeDelta, out, 1, "'" + hugeDelta + "' has a note at 4503599342.2 s; a render lasts at most 3072 s" },
        { overflowing, out, 1, "'" + overflowing + "' has a note at 900719868431565.1 s; a render lasts at most 3072 s" },
        { smpteWithoutTicks, out, 1, "'" + smpteWithoutTicks + "' is timed in SMPTE frames with 0 ticks per frame" },
        { divisionZero, out, 1, "'" + divisionZero + "' has a division of 0 ticks per quarter note" },
        { tempoZero, out, 1, "'" + tempoZero + "' has a tempo of 0 at tick 480" },
        { tempoWithoutData, out, 1, "'" + tempoWithoutData + "' has a tempo event without its three data bytes at tick 480" },
        { notesAfterTheEnd, out, 1, "has no note the kit plays" }, // a track ends at its End of Track
        { tooLarge.getFullPathName(), out, 1, "'" + tooLarge.getFullPathName() + "' is 33.0 MB, larger than any drum track (32 MB at most)" },
        // Options of which one would be ignored: usage errors.
        { good, {}, 2, "--midi and --export-midi cannot go together", { "--export-midi", exported } },
        { good, {}, 2, "--midi and --one-shots cannot go together", { "--one-shots", shots } },
        { {}, {}, 2, "--one-shots and --export-midi cannot go together", { "--export-midi", exported, "--one-shots", shots } },
        { {}, out, 2, "--out and --export-midi cannot go together", { "--export-midi", exported } },
        { {}, out, 2, "--out and --one-shots cannot go together", { "--one-shots", shots } },
        { good, out, 2, "--midi and --tempo cannot go together", { "--tempo", "90" } },
        { good, out, 2, "--midi and --bars cannot go together", { "--bars", "2" } },
        { {}, {}, 2, "--stems and --export-midi cannot go together", { "--export-midi", exported, "--stems", stems } },
        { {}, {}, 2, "--stems and --one-shots cannot go together", { "--stems", stems, "--one-shots", shots } },
    };
    for (const auto& c : cases)
    {
        juce::StringArray arguments;
        // An empty midi or out leaves that option out entirely.
        if (c.midi.isNotEmpty())
            arguments.addArray ({ "--midi", c.midi });
        if (c.out.isNotEmpty())
            arguments.addArray ({ "--out", c.out });
        // Extra options come last, after --midi and --out.
        arguments.addArray (c.extra);
        const auto result = runRenderer (arguments);
        EXPECT_EQ (result.exitCode, c.exitCode) << arguments.joinIntoString (" ");
        // The command line and the tool's output are both printed on failure.
        EXPECT_TRUE (result.output.contains (c.message)) << arguments.joinIntoString (" ") << ": " << result.output;
        // A failure is one line; a usage error is its message plus the line pointing to --help.
        EXPECT_EQ (juce::StringArray::fromLines (result.output.trim()).size(), c.exitCode == 2 ? 2 : 1)
            << "one line, and the pointer to --help for usage: " << result.output;
    }
    // --export-midi naming an existing folder is a failure while working (exit 1), not a usage
    // error.
    const auto exportIntoFolder = runRenderer ({ "--export-midi", folder.getFullPathName() });
    EXPECT_EQ (exportIntoFolder.exitCode, 1);
    EXPECT_TRUE (exportIntoFolder.output.contains ("is a folder")) << exportIntoFolder.output;

    // Only the inputs folder is removed here; the test's folder must already be empty.
    inputs.deleteRecursively();
    // Hidden files count too, so no temporary MIDI or audio file may be left.
    EXPECT_EQ (folder.getNumberOfChildFiles (juce::File::findFilesAndDirectories, "*"), 0);
}

// Every option that the chosen mode would ignore is a usage error naming both, and
// nothing is written: rendering (to --out or as --stems), --export-midi, --one-shots
// and --save-kit each take only the options they use.
TEST_F (RenderTool, EveryOptionTheChosenModeDoesNotUseIsRefused)
{
    // Inputs beside the test's folder, so the folder itself must stay empty.
    const auto inputs = folder.getSiblingFile ("zivo-option-inputs");
    ASSERT_TRUE (inputs.createDirectory());
    const auto kit = inputs.getChildFile ("a.zivokit");
    // The smallest kit file: format 1 and no values.
    ASSERT_TRUE (kit.replaceWithText ("<zivokit format=\"1\"/>"));
    const auto midi = inputs.getChildFile ("a.mid");
    juce::MidiMessageSequence notes;
    notes.addEvent (juce::MidiMessage::noteOn (10, 36, (juce::uint8) 100), 0);
    // One kick, so --midi points at a file the kit can play.
    writeMidiFile (notes, midi);

    // Each option with a value, and the modes that use it.
    struct Option { juce::StringArray words; juce::String modes; };
    // modes is a space-separated list, checked with contains(); no mode name is part of another.
    const Option options[] {
        { { "--tempo", "90" }, "render stems export save" },
        { { "--bars", "2" }, "render stems export" },
        { { "--pattern", "kick=x..............." }, "render stems export save" },
        { { "--swing", "0.2" }, "render stems export save" },
        { { "--preset", "2" }, "render stems shots save" },
        { { "--drive", "0.3" }, "render stems shots save" },
        { { "--volume", "-3" }, "render stems shots save" },
        { { "--kit", kit.getFullPathName() }, "render stems export shots save" },
        { { "--rate", "44100" }, "render stems shots" },
        { { "--block", "256" }, "render stems shots" },
        { { "--bits", "16" }, "render stems shots" },
        { { "--float" }, "render stems shots" },
        { { "--midi", midi.getFullPathName() }, "render stems" },
        { { "--quiet" }, "render stems" },
        { { "--out", folder.getChildFile ("x.wav").getFullPathName() }, "render stems" },
        { { "--velocity", "100" }, "shots" },
        { { "--stems", folder.getChildFile ("stems").getFullPathName() }, "stems" },
        { { "--one-shots", folder.getChildFile ("shots").getFullPathName() }, "shots" },
        { { "--export-midi", folder.getChildFile ("x.mid").getFullPathName() }, "export" },
        { { "--save-kit", folder.getChildFile ("x.zivokit").getFullPathName() }, "save" },
    };
    // The option that chooses each mode, the first of them in this order winning.
    const std::pair<juce::String, juce::String> modes[] {
        { "save", "--save-kit" }, { "export", "--export-midi" }, { "shots", "--one-shots" }, { "stems", "--stems" }, { "render", "" },
    };

    // Counts the pairs actually run. The table gives 41: 12 under save, 14 under export, 10 under
    // shots, 4 under stems and 1 under render.
    int refused = 0;
    // Each mode is tried with each option in the table.
    for (const auto& chosen : modes)
        for (const auto& option : options)
        {
            const auto& mode = chosen.first;
            const auto& modeOption = chosen.second;
            const auto& name = option.words[0];
            // True for --save-kit, --export-midi, --one-shots and --stems, the options that choose
            // a mode.
            const bool choosesAMode = std::any_of (std::begin (modes), std::end (modes), [&name] (const auto& m) { return m.second == name; });
            // Skipped when the mode uses the option, when the option is the mode's own, or in
            // render mode when the option would choose another mode rather than be refused. In
            // render mode, that leaves only --velocity.
            if (option.modes.contains (mode) || name == modeOption || (modeOption.isEmpty() && choosesAMode))
                continue;
            // The mode's own option with its value from the table, then the option under test.
            // Render mode has no mode option, so only the option goes in.
            juce::StringArray arguments;
            for (const auto& other : options)
                if (other.words[0] == modeOption)
                    arguments.addArray (other.words);
            // The tested option comes after the mode's option on the command line, though the
            // message order below does not depend on this.
            arguments.addArray (option.words);
            // Another mode's own option: the first in the list above chooses.
            const auto first = std::find_if (std::begin (modes), std::end (modes), [&] (const auto& m)
                                             { return m.second == name || m.second == modeOption; });
            // The other option wins when its mode comes first in the modes list. For example,
            // export mode with --save-kit: save comes first, so the message is "--export-midi and
            // --save-kit". Save mode with --export-midi gives the same text, with the losing
            // option named first.
            const bool otherWins = first->second == name && modeOption.isNotEmpty();
            // In render mode only --velocity reaches here, so that message is fixed.
            const auto expected = modeOption.isEmpty() ? name + " does nothing without --one-shots"
                                                       : (otherWins ? modeOption + " and " + name : name + " and " + modeOption)
                                                             + " cannot go together";
            const auto result = runRenderer (arguments);
            // Every refusal is bad usage.
            EXPECT_EQ (result.exitCode, 2) << arguments.joinIntoString (" ");
            // The whole output must be exactly these two lines, so a second message would also
            // fail.
            EXPECT_EQ (result.output.trim(), "zivo-render: " + expected + "\n(zivo-render --help lists the options)")
                << arguments.joinIntoString (" ");
            // Makes sure the skip rules above did not skip nearly everything.
            ++refused;
        }
    // Guards the count: a change to the skip rules that drops most pairs fails here.
    EXPECT_GT (refused, 40);
    // None of the refused runs may have created anything in the folder.
    EXPECT_EQ (folder.getNumberOfChildFiles (juce::File::findFilesAndDirectories, "*"), 0);

    // A MIDI file brings its own tempo map and length.
    for (const auto* option : { "--tempo", "--bars" })
    {
        // In render mode with a MIDI file, these two options are refused by name rather than
        // ignored.
        const auto result = runRenderer ({ "--midi", midi.getFullPathName(), option, "90", "--out", folder.getChildFile ("x.wav").getFullPathName() });
        EXPECT_EQ (result.exitCode, 2);
        // startsWith, because the help pointer follows on the next line.
        EXPECT_TRUE (result.output.startsWith ("zivo-render: --midi and " + juce::String (option) + " cannot go together")) << result.output;
    }
    // The inputs folder lies outside the test's folder, so TearDown would not remove it.
    inputs.deleteRecursively();
}

// WAV at 16 (dithered), 24 or 32-bit float, and FLAC at 16 or 24, by --bits and the
// file's extension; FLAC is lossless, so its 24-bit samples are the WAV file's.
TEST_F (RenderTool, WritesWavAndFlacAtEachBitDepth)
{
    // Output name, the --bits argument, and the depth the file must read back as.
    struct Case { const char* name; const char* bits; int expectedBits; };
    // The extension chooses WAV or FLAC; --bits chooses the depth.
    const Case cases[] { { "out16.wav", "16", 16 }, { "out24.wav", "24", 24 }, { "out32.wav", "32", 32 },
                         { "out16.flac", "16", 16 }, { "out24.flac", "24", 24 } };
    // Keyed by file name, so the comparisons below can pick renders by name.
    std::map<juce::String, std::unique_ptr<juce::AudioBuffer<float>>> rendered;
    for (const auto& c : cases)
    {
        const auto out = folder.getChildFile (c.name);
        // One kick on step 4, one beat into the bar, so the start of the file must be silent.
        const auto result = runRenderer ({ "--pattern", "kick=....x...........", "--bars", "1", "--bits", c.bits,
                                           "--out", out.getFullPathName() });
        // The file name is printed along with the output.
        ASSERT_EQ (result.exitCode, 0) << c.name << ": " << result.output;
        double rate = 0;
        int bits = 0;
        auto audio = readWav (out, rate, bits);
        ASSERT_NE (audio, nullptr) << c.name;
        EXPECT_EQ (bits, c.expectedBits) << c.name;
        // Moved into the map; audio is empty after this.
        rendered[c.name] = std::move (audio);
    }

    // Before the first hit: exact silence, except for the dither of 16-bit files (at
    // most two steps of 1/32768).
    const int beforeTheHit = 20000;
    // At 24 bits, no dither is added, so silence stays exactly 0.
    EXPECT_EQ (rendered["out24.wav"]->getMagnitude (0, beforeTheHit), 0.0f);
    // The 16-bit file's silence must carry dither, but only a little of it.
    const float dither = rendered["out16.wav"]->getMagnitude (0, beforeTheHit);
    EXPECT_GT (dither, 0.0f);
    // At most two steps of the 16-bit grid.
    EXPECT_LE (dither, 2.0f / 32768.0f);

    const auto& wav24 = *rendered["out24.wav"];
    const auto& flac24 = *rendered["out24.flac"];
    // Same length before comparing the samples one by one.
    ASSERT_EQ (wav24.getNumSamples(), flac24.getNumSamples());
    // Every 24-bit FLAC sample must equal the WAV's, as a lossless format promises.
    for (int ch = 0; ch < 2; ++ch)
        for (int i = 0; i < wav24.getNumSamples(); ++i)
            ASSERT_EQ (wav24.getSample (ch, i), flac24.getSample (ch, i)) << i;

    // A .flac target with 32 bits is refused as bad usage, before any file is written.
    const auto flac32 = runRenderer ({ "--bits", "32", "--out", folder.getChildFile ("never.flac").getFullPathName() });
    EXPECT_EQ (flac32.exitCode, 2);
    EXPECT_TRUE (flac32.output.contains ("FLAC files hold 16 or 24 bits")) << flac32.output;
}

// Seven one-shots that start with the hit, end below -90 dBFS, and are the voice as
// the kit plays it: the same samples as a MIDI file with that one note (up to the
// fade at the cut).
TEST_F (RenderTool, OneShotsAreEachVoiceAsTheKitPlaysIt)
{
    // One-shots at velocity 100 from the Deep Sub preset, into a folder the tool makes.
    const auto shots = folder.getChildFile ("shots");
    const auto result = runRenderer ({ "--one-shots", shots.getFullPathName(), "--preset", "Deep Sub", "--velocity", "100" });
    ASSERT_EQ (result.exitCode, 0) << result.output;

    // Index v pairs each file name with its MIDI key: Kick with 36, Rim with 37, and so on.
    const char* names[] { "Kick", "Snare", "Clap", "Closed Hat", "Open Hat", "Tom", "Rim" };
    const int keys[] { 36, 38, 39, 42, 46, 45, 37 };
    // Exactly seven files, one per voice.
    EXPECT_EQ (shots.getNumberOfChildFiles (juce::File::findFiles, "*"), 7);
    for (int v = 0; v < 7; ++v)
    {
        SCOPED_TRACE (names[v]);
        double rate = 0;
        int bits = 0;
        const auto shot = readWav (shots.getChildFile (juce::String (names[v]) + ".wav"), rate, bits);
        ASSERT_NE (shot, nullptr);
        const int length = shot->getNumSamples();
        // More than 240 samples, the fade at the end, so some unfaded samples remain to compare.
        ASSERT_GT (length, 240);
        // The shot starts at its first sample: the first 8 samples already exceed 0.001.
        EXPECT_GT (shot->getMagnitude (0, 8), 0.001f); // no leading silence
        // The last 8 samples are below 3.2e-5, about −90 dBFS.
        EXPECT_LT (shot->getMagnitude (length - 8, 8), 3.2e-5f);

        juce::MidiMessageSequence note;
        // The same key at the same velocity on channel 10, at tick 0.
        note.addEvent (juce::MidiMessage::noteOn (10, keys[v], (juce::uint8) 100), 0);
        const auto midiFile = folder.getChildFile ("note.mid");
        // note.mid is rewritten for each voice; writeMidiFile removes the old file first.
        writeMidiFile (note, midiFile);
        const auto direct = folder.getChildFile ("direct.wav");
        // The same preset with no other options, so only the one note differs from the shot.
        ASSERT_EQ (runRenderer ({ "--midi", midiFile.getFullPathName(), "--preset", "Deep Sub", "--out", direct.getFullPathName() }).exitCode, 0);
        const auto reference = readWav (direct, rate, bits);
        ASSERT_NE (reference, nullptr);
        // 48000 / 200 = 240 samples, 5 ms at 48 kHz, left out at the end, where the shot fades.
        const int unfaded = length - 48000 / 200;
        // The reference must reach at least as far as the compared part.
        ASSERT_GE (reference->getNumSamples(), unfaded);
        // The shot and the MIDI render must be the same floats up to the fade.
        for (int ch = 0; ch < 2; ++ch)
            for (int i = 0; i < unfaded; ++i)
                ASSERT_EQ (shot->getSample (ch, i), reference->getSample (ch, i)) << "sample " << i;
    }

    // direct.wav is an existing file, so a folder cannot be made at that path.
    const auto intoAFile = runRenderer ({ "--one-shots", folder.getChildFile ("direct.wav").getFullPathName() });
    EXPECT_EQ (intoAFile.exitCode, 1);
    EXPECT_TRUE (intoAFile.output.contains ("cannot make the folder")) << intoAFile.output;
}

// On a terminal a long render shows its progress and the time left; --quiet hides it.
TEST_F (RenderTool, ALongRenderShowsItsProgressOnATerminal)
{
    // Runs a long render under a pseudo-terminal and returns everything the terminal showed.
    const auto runOnATerminal = [this] (const juce::String& extra)
    {
        // script(1) runs the command with a pseudo-terminal as its standard streams.
        const auto command = juce::String (ZIVO_RENDER_PATH).quoted() + " --bars 256 --tempo 20 --rate 8000 --block 4096 --out "
                             + folder.getChildFile ("long.wav").getFullPathName().quoted() + " " + extra;
        // Only script is started directly; it starts the tool itself.
        juce::ChildProcess process;
        // script's -q drops its own messages, -e returns the command's exit code, -c gives the
        // command, and /dev/null discards the typescript file.
        EXPECT_TRUE (process.start (juce::StringArray { "script", "-qec", command, "/dev/null" }));
        const auto output = process.readAllProcessOutput();
        // Twice runRenderer's wait, because the render is long and shows progress as it goes.
        process.waitForProcessToFinish (120000);
        return output;
    };
    const auto shown = runOnATerminal ({});
    // With a terminal, the progress text reports the time left.
    EXPECT_TRUE (shown.contains ("s left")) << shown;
    // The summary gives the length: 256 bars of 3 s at 20 BPM.
    EXPECT_TRUE (shown.contains ("3072.00 s")) << shown;
    const auto quiet = runOnATerminal ("--quiet");
    // --quiet hides the progress but not the summary line.
    EXPECT_FALSE (quiet.contains ("left")) << quiet;
    EXPECT_TRUE (quiet.contains ("3072.00 s")) << quiet;
}

// ------------------------------------------------------------------ stems
namespace
{
// In the order of the processor's voice outputs, which the sample-for-sample stems test reads as
// channel pairs 2, 4, and so on.
const char* const kStemNames[] { "Kick", "Snare", "Clap", "Closed Hat", "Open Hat", "Tom", "Rim" };

// The drive value the plug-in holds for a setting (its parameter keeps a grid).
float driveAsHeld (float setting)
{
    // A fresh processor, so no other settings affect the value read.
    ZivoProcessor processor;
    Params::setValueNotifyingHost (processor.apvts, "drive", setting);
    return processor.apvts.getRawParameterValue ("drive")->load();
}

// The stems summed in the voices' order, then driven as the plug-in drives its mix.
juce::AudioBuffer<float> drivenSumOf (const std::vector<std::unique_ptr<juce::AudioBuffer<float>>>& stems, float drive,
                                      double sampleRate, int blockSize)
{
    // Every stem must have the first one's length, as the stems test checks before calling.
    const int length = stems.front()->getNumSamples();
    // The sum starts at zero and the stems are added in kStemNames order. Float addition is not
    // associative, so this order is what makes the sum exact.
    juce::AudioBuffer<float> sum (2, length);
    sum.clear();
    for (const auto& stem : stems)
        for (int ch = 0; ch < 2; ++ch)
            sum.addFrom (ch, 0, *stem, ch, 0, length);

    // Prepared with the render's rate and drive, then run over the sum in place.
    zivo::dsp::DriveStage stage;
    stage.prepare (sampleRate, drive);
    // Blocks of the render's size, the last one shorter, so block-based state in the drive matches
    // the tool's.
    for (int start = 0; start < length; start += blockSize)
    {
        // This AudioBuffer refers to sum's own memory from `start` on, so processing it changes
        // sum without a copy.
        juce::AudioBuffer<float> block (sum.getArrayOfWritePointers(), 2, start, std::min (blockSize, length - start));
        stage.process (block, drive);
    }
    // The sum, driven in place.
    return sum;
}
}

// Each stem is its voice alone after its level and the volume; the mix is their sum
// through the drive. At 0 dB the volume multiplies by exactly 1, so the drive of the
// stems' sum is the mix sample for sample, and the mix is what --out writes.
TEST_F (RenderTool, StemsAreTheVoicesAndTheMixIsTheirSumDriven)
{
    // One track at 120 BPM that plays every voice, with two Closed Hat notes.
    juce::MidiMessageSequence track;
    track.addEvent (juce::MidiMessage::tempoMetaEvent (500000), 0); // 120 BPM
    // Tick and key pairs at 960 ticks a beat: the Tom (key 45) at tick 1200 makes sure no stem
    // from the MIDI source is silent.
    const std::pair<int, int> notes[] { { 0, 36 }, { 240, 42 }, { 480, 38 }, { 720, 46 }, { 960, 39 },
                                        { 1200, 45 }, { 1300, 42 }, { 1440, 37 }, { 1920, 36 } };
    // All notes on channel 10 at velocity 110.
    for (const auto& [tick, key] : notes)
        track.addEvent (juce::MidiMessage::noteOn (10, key, (juce::uint8) 110), tick);
    const auto midiFile = folder.getChildFile ("beat.mid");
    writeMidiFile (track, midiFile);

    // The same pattern from the command line and from a kit file.
    const juce::StringArray pattern { "--swing", "0.2", "--pattern", "kick=x...x...x...x...", "--pattern", "chat=..x...x...x...x.",
                                      "--pattern", "ohat=......x.......x.", "--pattern", "rim=...x......x.....", "--pattern",
                                      "clap=.............x..", "--pattern", "snare=....x.......x..." };
    // A kit file saved from the same pattern, as a third source of the same notes.
    const auto kitFile = folder.getChildFile ("pattern.zivokit");
    auto saveKit = pattern;
    // Saving a kit takes the pattern, swing and preset, and renders nothing.
    saveKit.addArray ({ "--preset", "Deep Sub", "--save-kit", kitFile.getFullPathName() });
    ASSERT_EQ (runRenderer (saveKit).exitCode, 0);

    // Options common to every source: at 0 dB the volume multiplies by exactly 1, and the block of
    // 300 is repeated in drivenSumOf.
    const juce::StringArray common { "--bits", "32", "--volume", "0", "--drive", "0.5", "--rate", "44100", "--block", "300" };
    // Name for the trace, the options that give the notes, and the stem that must be exactly
    // silent (none for the MIDI file).
    struct Source { const char* name; juce::StringArray arguments; const char* silentStem; };
    // The pattern and kit sources render one bar; the MIDI source takes its length from the file.
    auto onePatternBar = pattern;
    onePatternBar.addArray ({ "--bars", "1" });
    const Source sources[] {
        { "pattern", onePatternBar, "Tom" },
        { "MIDI file", { "--midi", midiFile.getFullPathName() }, nullptr },
        { "kit", { "--kit", kitFile.getFullPathName(), "--bars", "1" }, "Tom" },
    };

    // Each source is rendered as stems, then as a plain mix, and compared.
    for (const auto& source : sources)
    {
        SCOPED_TRACE (source.name);
        auto arguments = common;
        arguments.addArray (source.arguments);

        // A folder per source, with spaces replaced: "MIDI-file".
        const auto stemsFolder = folder.getChildFile (juce::String (source.name).replace (" ", "-"));
        auto stemsArguments = arguments;
        stemsArguments.addArray ({ "--stems", stemsFolder.getFullPathName() });
        const auto result = runRenderer (stemsArguments);
        ASSERT_EQ (result.exitCode, 0) << result.output;
        // Seven voice stems and Mix.
        EXPECT_EQ (stemsFolder.getNumberOfChildFiles (juce::File::findFiles, "*"), 8);

        // mix.wav is reused for each source and replaced each time.
        const auto mixFile = folder.getChildFile ("mix.wav");
        auto mixArguments = arguments;
        mixArguments.addArray ({ "--out", mixFile.getFullPathName() });
        ASSERT_EQ (runRenderer (mixArguments).exitCode, 0);

        double rate = 0;
        int bits = 0;
        const auto out = readWav (mixFile, rate, bits);
        const auto mix = readWav (stemsFolder.getChildFile ("Mix.wav"), rate, bits);
        // Both must read before any sample comparison.
        ASSERT_TRUE (out != nullptr && mix != nullptr);
        EXPECT_EQ (rate, 44100.0);
        EXPECT_EQ (bits, 32);
        // Mix.wav and the --out file must match sample for sample.
        ASSERT_EQ (mix->getNumSamples(), out->getNumSamples());
        for (int ch = 0; ch < 2; ++ch)
            for (int i = 0; i < mix->getNumSamples(); ++i)
                ASSERT_EQ (mix->getSample (ch, i), out->getSample (ch, i)) << "Mix.wav against --out, sample " << i;

        std::vector<std::unique_ptr<juce::AudioBuffer<float>>> stems;
        for (const auto* name : kStemNames)
        {
            SCOPED_TRACE (name);
            stems.push_back (readWav (stemsFolder.getChildFile (juce::String (name) + ".wav"), rate, bits));
            ASSERT_NE (stems.back(), nullptr);
            EXPECT_EQ (rate, 44100.0);
            EXPECT_EQ (bits, 32);
            ASSERT_EQ (stems.back()->getNumChannels(), 2);
            // Every stem runs the mix's length, silent ones included.
            ASSERT_EQ (stems.back()->getNumSamples(), mix->getNumSamples());
            const float peak = stems.back()->getMagnitude (0, mix->getNumSamples());
            // The pattern has no tom line, so that stem is exactly zero. The other voices must
            // reach at least 0.01.
            if (source.silentStem != nullptr && juce::String (name) == source.silentStem)
                EXPECT_EQ (peak, 0.0f);
            else
                EXPECT_GT (peak, 0.01f);
        }

        // The same drive value the tool holds, and the same rate and block size.
        const auto driven = drivenSumOf (stems, driveAsHeld (0.5f), 44100.0, 300);
        // The driven sum must equal Mix.wav in every sample of both channels.
        for (int ch = 0; ch < 2; ++ch)
            for (int i = 0; i < mix->getNumSamples(); ++i)
                ASSERT_EQ (driven.getSample (ch, i), mix->getSample (ch, i)) << "sample " << i;
        // The drive is heard: the mix is not the plain sum.
        float furthestFromTheSum = 0.0f;
        // Channel 0 only: the largest distance between the mix and the plain sum of the stems.
        for (int i = 0; i < mix->getNumSamples(); ++i)
        {
            float sum = 0.0f;
            for (const auto& stem : stems)
                sum += stem->getSample (0, i);
            furthestFromTheSum = std::max (furthestFromTheSum, std::abs (mix->getSample (0, i) - sum));
        }
        // More than 0.1 apart somewhere, so the drive is not a no-op at 0.5.
        EXPECT_GT (furthestFromTheSum, 0.1f);
    }
}

// The stems are the processor's outputs: a processor with voice outputs, playing the
// pattern as the renderer does (its rate and block size, the transport stopped for a
// tenth of a second, then playing from the start), puts out the stems' samples on
// every output.
TEST_F (RenderTool, StemsAreTheProcessorsVoiceOutputsSampleForSample)
{
    // Constants shared by the command line and the processor run here.
    static constexpr int bars = 1, blockSize = 512;
    static constexpr double tempo = 120.0, rate = 48000.0;
    // In voice index order: patterns[v] sets voice v's steps below, so this order must match the
    // processor's voices and kStemNames.
    const juce::StringArray patterns { "kick=x...x...x...x...", "snare=....x.......x...", "clap=............x...",
                                       "chat=x.x.x.x.x.x.x.x.", "ohat=..............x.", "tom=.......x........",
                                       "rim=...x......x....." };
    const auto stemsFolder = folder.getChildFile ("stems");
    // The command line takes the same rate, block size, length and tempo as the processor run
    // below.
    juce::StringArray arguments { "--stems", stemsFolder.getFullPathName(), "--bits", "32", "--rate", juce::String (rate),
                                  "--block", juce::String (blockSize), "--bars", juce::String (bars), "--tempo", juce::String (tempo),
                                  "--quiet" };
    for (const auto& pattern : patterns)
        arguments.addArray ({ "--pattern", pattern });
    const auto result = runRenderer (arguments);
    // The stems must exist before being compared with the processor's outputs.
    ASSERT_EQ (result.exitCode, 0) << result.output;

    // The processor, as the renderer sets it up.
    ZivoProcessor processor (ZivoProcessor::OutputBuses::mainAndVoices);
    // Each voice's sixteen steps from its pattern: 'x' on, anything else off.
    for (int v = 0; v < kNumVoices; ++v)
    {
        // The text after '=', one character per step.
        const auto steps = patterns[v].fromFirstOccurrenceOf ("=", false, false);
        for (int s = 0; s < kNumSteps; ++s)
            Params::setValueNotifyingHost (processor.apvts, Params::stepId (v, s), steps[s] == 'x' ? 1.0f : 0.0f);
    }
    // Turns the sequencer on, so the steps play without MIDI input.
    Params::setValueNotifyingHost (processor.apvts, "seqon", 1.0f);
    // Voice outputs count only when every bus is enabled.
    ASSERT_TRUE (processor.enableAllBuses());
    const int numChannels = processor.getTotalNumOutputChannels();
    // The main pair plus one pair per voice.
    ASSERT_EQ (numChannels, 2 + 2 * kNumVoices);

    // The renderer's own play head, at the same rate and tempo.
    RendererTransport transport (rate, tempo);
    // Set before prepareToPlay, so the processor has its play head from the first block.
    processor.setPlayHead (&transport);
    processor.prepareToPlay (rate, blockSize);
    // No MIDI events: the sequencer alone makes the notes.
    juce::MidiBuffer midi;
    // 0.1 s at 48 kHz is 4800 samples: nine blocks of 512 and a last one of 192.
    const int settle = (int) (0.1 * rate);
    // Blocks while the transport is stopped; their output is thrown away and the position is not
    // advanced.
    for (int start = 0; start < settle; start += blockSize)
    {
        juce::AudioBuffer<float> block (numChannels, std::min (blockSize, settle - start));
        processor.processBlock (block, midi);
    }
    // Playing starts at the transport's current sample position, which the stopped blocks did not
    // move.
    transport.playing = true;
    // 1 bar × 4 beats × 0.5 s × 48000 = 96000 samples.
    const int total = (int) std::llround (bars * 4 * 60.0 / tempo * rate);
    juce::AudioBuffer<float> played (numChannels, total);
    for (int start = 0; start < total; start += blockSize)
    {
        const int length = std::min (blockSize, total - start);
        juce::AudioBuffer<float> block (numChannels, length);
        // Cleared, so each output starts from zero before the processor writes to it.
        block.clear();
        // The transport is read during processBlock, so the position is advanced only after the
        // block.
        processor.processBlock (block, midi);
        for (int channel = 0; channel < numChannels; ++channel)
            played.copyFrom (channel, start, block, channel, 0, length);
        // The next block's position is this block's start plus its length.
        transport.samplePosition += length;
    }
    // The transport was declared after the processor and is destroyed before it, so the processor
    // must stop pointing at it.
    processor.releaseResources();
    processor.setPlayHead (nullptr);

    // Mix first, then the voices, matching output index to channel pair 2 × index.
    juce::StringArray files { "Mix" };
    for (const auto* name : kStemNames)
        files.add (name);
    // One output pair is compared with one file.
    for (int output = 0; output < files.size(); ++output)
    {
        SCOPED_TRACE (files[output]);
        double fileRate = 0;
        int bits = 0;
        // A stem file named for its output.
        const auto stem = readWav (stemsFolder.getChildFile (files[output] + ".wav"), fileRate, bits);
        ASSERT_NE (stem, nullptr);
        ASSERT_EQ (stem->getNumChannels(), 2);
        // Same length as the processor's run.
        ASSERT_EQ (stem->getNumSamples(), total);
        // The main output first, then each voice output.
        const int firstChannel = 2 * output;
        // Each output must be audible, so a silent output cannot pass against a silent file.
        EXPECT_GT (played.getMagnitude (firstChannel, 0, total), 0.01f);
        // Every sample of both channels must equal the processor's output.
        for (int ch = 0; ch < 2; ++ch)
            for (int i = 0; i < total; ++i)
                ASSERT_EQ (stem->getSample (ch, i), played.getSample (firstChannel + ch, i)) << "channel " << ch << ", sample " << i;
    }
}

// With --stems, --out gives only the format, by its extension, and is never written itself.
TEST_F (RenderTool, StemsTakeTheChosenRateDepthAndFormat)
{
    // Target file, depth, rate, and the extension and depth the stems must have.
    struct Case { const char* out; const char* bits; const char* rate; const char* extension; int expectedBits; };
    // 16-bit WAV at 22050 Hz, and 24-bit FLAC at 96 kHz.
    const Case cases[] { { "x.wav", "16", "22050", ".wav", 16 }, { "x.flac", "24", "96000", ".flac", 24 } };
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.out);
        // A separate folder for each case.
        const auto stemsFolder = folder.getChildFile (juce::String ("stems") + c.extension);
        // The relative --out names a file in the working directory, which must not be created.
        const auto result = runRenderer ({ "--stems", stemsFolder.getFullPathName(), "--out", c.out, "--bits", c.bits,
                                           "--rate", c.rate, "--bars", "1", "--quiet" });
        ASSERT_EQ (result.exitCode, 0) << result.output;
        // The relative name resolves against the working directory, where it must not appear.
        EXPECT_FALSE (juce::File::getCurrentWorkingDirectory().getChildFile (c.out).exists());

        // The seven voice names plus Mix.
        juce::StringArray names (kStemNames, kNumVoices);
        names.add ("Mix");
        // The first file sets the length every other must match.
        int length = -1;
        for (const auto& name : names)
        {
            double rate = 0;
            int bits = 0;
            const auto audio = readWav (stemsFolder.getChildFile (name + c.extension), rate, bits);
            ASSERT_NE (audio, nullptr) << name;
            EXPECT_EQ (rate, juce::String (c.rate).getDoubleValue()) << name;
            EXPECT_EQ (bits, c.expectedBits) << name;
            if (length < 0)
                length = audio->getNumSamples();
            EXPECT_EQ (audio->getNumSamples(), length) << name;
        }
        // One bar at 120 BPM is 2 s: 44100 samples at 22050 Hz, and 192000 at 96 kHz.
        EXPECT_EQ (length, juce::String (c.rate).getIntValue() * 2); // a bar at 120 BPM
    }

    // A plain file where the stems folder would go.
    ASSERT_TRUE (folder.getChildFile ("taken").replaceWithText ("a file"));
    // The stems folder cannot be made where a file stands.
    const auto intoAFile = runRenderer ({ "--stems", folder.getChildFile ("taken").getFullPathName(), "--bars", "1" });
    EXPECT_EQ (intoAFile.exitCode, 1);
    EXPECT_TRUE (intoAFile.output.contains ("cannot make the folder")) << intoAFile.output;
}

// SIGINT (Ctrl-C) and SIGTERM during a render: the tool removes its temporary file,
// says so in one line and exits with 128 + the signal's number; the file it was to
// replace keeps what it held.
// zivo-render started as from a terminal, with the arguments, stopped by the signal
// once `started` holds: its exit status and what it wrote on standard error.
RunResult runAndStop (const juce::StringArray& options, int signal, const std::function<bool()>& started)
{
    // Starts the tool with stderr in a temporary file and stdout discarded. It waits until
    // `started` returns true or 60 s pass, sends the signal, and reaps the child. It returns −1
    // when the tool was not started or did not exit by itself.
    juce::StringArray arguments { ZIVO_RENDER_PATH };
    arguments.addArray (options);
    // Deleted when this function returns, after its text has been read.
    const juce::TemporaryFile errors;
    std::vector<char*> argv;
    // The pointers are into `arguments`, which lives until the end of this function, past the
    // spawn.
    for (const auto& argument : arguments)
        argv.push_back (const_cast<char*> (argument.toRawUTF8()));
    argv.push_back (nullptr);
    posix_spawn_file_actions_t files;
    posix_spawn_file_actions_init (&files);
    // Standard output is discarded; only standard error is kept.
    posix_spawn_file_actions_addopen (&files, 1, "/dev/null", O_WRONLY, 0);
    // Standard error goes to the temporary file, created or truncated.
    posix_spawn_file_actions_addopen (&files, 2, errors.getFile().getFullPathName().toRawUTF8(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    // As from a terminal: the signals' default actions, even when the tests run
    // as a background job, which starts with SIGINT ignored.
    posix_spawnattr_t attributes;
    // Attributes to set the two signals back to their default handling.
    posix_spawnattr_init (&attributes);
    sigset_t defaults;
    sigemptyset (&defaults);
    sigaddset (&defaults, SIGINT);
    sigaddset (&defaults, SIGTERM);
    // The set takes effect only with the POSIX_SPAWN_SETSIGDEF flag set next.
    posix_spawnattr_setsigdefault (&attributes, &defaults);
    // setflags replaces the flags, so the set of default signals applies.
    posix_spawnattr_setflags (&attributes, POSIX_SPAWN_SETSIGDEF);
    pid_t pid = 0;
    // posix_spawn, not posix_spawnp: ZIVO_RENDER_PATH must be a path, not a name looked up in
    // PATH. The child inherits this process's environment.
    const bool spawned = posix_spawn (&pid, ZIVO_RENDER_PATH, &files, &attributes, argv.data(), environ) == 0;
    // The spawn has copied what it needs, so both objects can be destroyed right away.
    posix_spawn_file_actions_destroy (&files);
    posix_spawnattr_destroy (&attributes);
    // −1 never equals 128 plus a signal, so the caller's check fails.
    if (! spawned)
        return { -1, "not started" };

    // The poll ends when the work is seen to begin or after 60 s.
    const auto start = juce::Time::getMillisecondCounter();
    while (! started() && juce::Time::getMillisecondCounter() - start < 60000)
        juce::Thread::sleep (5);
    // The test is told when the work never began, but the signal is sent anyway so the child does
    // not run on.
    EXPECT_TRUE (started()) << "the work did not begin";
    // Sent once, to the tool alone.
    kill (pid, signal);

    int status = 0;
    // A child ended by the signal's default action has no exit status; the tool must catch the
    // signal and exit itself.
    if (waitpid (pid, &status, 0) != pid || ! WIFEXITED (status))
        return { -1, "ended by the signal itself" };
    // Exit status and all of standard error.
    return { WEXITSTATUS (status), errors.getFile().loadFileAsString() };
}

// SIGINT and SIGTERM in turn against an existing target, then SIGTERM against a stems folder the
// tool makes.
TEST_F (RenderTool, ASignalStopsARenderAndLeavesTheTargetAsItWas)
{
    // Holds text before each run; the tool must leave that text as it was.
    const auto out = folder.getChildFile ("long.wav");
    // 256 bars at 20 BPM: a render of many seconds.
    const juce::StringArray longRender { "--bars", "256", "--tempo", "20", "--rate", "8000", "--quiet" };
    // SIGINT is 2 and SIGTERM 15 on Linux, so the expected exits there are 130 and 143.
    for (const int signal : { SIGINT, SIGTERM })
    {
        SCOPED_TRACE (signal);
        // Rewritten before each signal, so each run starts from the same file.
        ASSERT_TRUE (out.replaceWithText ("an earlier render"));
        auto arguments = longRender;
        // The target replaces nothing unless the render finishes.
        arguments.addArray ({ "--out", out.getFullPathName() });
        // The render has begun when its temporary file stands beside the target.
        const auto result = runAndStop (arguments, signal, [this] { return folder.getNumberOfChildFiles (juce::File::findFiles, "*") == 2; });
        // The exit status tells which signal stopped it.
        EXPECT_EQ (result.exitCode, 128 + signal);
        // One line of standard error and no more.
        EXPECT_EQ (juce::StringArray::fromLines (result.output.trim()).size(), 1) << result.output;
        // The message names the signal.
        EXPECT_TRUE (result.output.startsWith (juce::String ("zivo-render: stopped by ") + (signal == SIGINT ? "SIGINT" : "SIGTERM")))
            << result.output;
        // The target still holds its earlier text, unchanged by the stopped render.
        EXPECT_EQ (out.loadFileAsString(), "an earlier render");
        // Hidden files count too, so the temporary file must be gone.
        EXPECT_EQ (folder.getNumberOfChildFiles (juce::File::findFilesAndDirectories, "*"), 1) << "no temporary file left";
    }

    // Stems: the folder made for them goes again, and the message names it.
    out.deleteFile();
    // The stems folder does not exist yet, so the tool makes it.
    const auto stems = folder.getChildFile ("stems");
    auto arguments = longRender;
    arguments.addArray ({ "--stems", stems.getFullPathName() });
    // The render has begun when all eight stem files are being written into the folder.
    const auto result = runAndStop (arguments, SIGTERM, [&stems] { return stems.getNumberOfChildFiles (juce::File::findFiles, "*") == 8; });
    EXPECT_EQ (result.exitCode, 128 + SIGTERM);
    // Exact text, naming the folder that held no finished stems.
    EXPECT_EQ (result.output.trim(), "zivo-render: stopped by SIGTERM; no stem was written into '" + stems.getFullPathName() + "'");
    // The folder the tool made is removed again.
    EXPECT_FALSE (stems.exists());
    // With long.wav deleted before this run, the test's folder must now be empty.
    EXPECT_EQ (folder.getNumberOfChildFiles (juce::File::findFilesAndDirectories, "*"), 0);
}

namespace
{
// Asks the work to stop at its nth question (counted from 0), or, given something to
// do there instead, does it and lets the work go on.
class StopAtQuestion final : public zivo::render::Progress
{
public:
    // `question` counts calls to shouldStop from 0; without `insteadOfStopping` the work stops at
    // that call.
    StopAtQuestion (int question, std::function<void()> insteadOfStopping = {})
        : stopAt (question), instead (std::move (insteadOfStopping)) {}

    // Only call number stopAt acts; every other call returns false. With stopAt 2, calls 0 and 1
    // go on, call 2 stops or runs `instead`, and calls 3 onward go on.
    bool shouldStop() override
    {
        // Post-increment: `asked` is the number of this call.
        if (asked++ != stopAt)
            return false;
        if (instead == nullptr)
            return true;
        // The action runs at its call, and the work goes on afterwards.
        instead();
        return false;
    }

private:
    // Calls so far.
    int asked = 0;
    const int stopAt;
    // Empty unless given; empty means stop.
    const std::function<void()> instead;
};

// Every file in the folder, hidden ones included, by name with its bytes.
std::map<juce::String, juce::MemoryBlock> contentsOf (const juce::File& folder)
{
    // Keys are paths relative to the folder. Subfolders are included, so "Snare.wav/keep" is a
    // key.
    std::map<juce::String, juce::MemoryBlock> contents;
    // Recursive; files and folders alike.
    for (const auto& file : folder.findChildFiles (juce::File::findFilesAndDirectories, true, "*"))
    {
        juce::MemoryBlock bytes;
        // A folder reads as no bytes, so it maps to an empty block, as the expectation at the end
        // of the stems-failure test uses.
        file.loadFileAsData (bytes);
        contents[file.getRelativePathFrom (folder)] = bytes;
    }
    // A folder that does not exist gives an empty map.
    return contents;
}
}

// Stems stopped at every question the render asks (while rendering, finishing the
// files, moving them into place), or failing as they are moved into place: none of the
// set is left, an earlier set stays as it was, and a folder made for them goes again.
TEST_F (RenderTool, StemsStoppedOrFailingAtAnyStageLeaveNothing)
{
    // Settings for renderStems, called in-process rather than through the tool.
    zivo::render::Settings settings;
    // One bar at the default tempo is 2 s: 16000 samples at 8 kHz, one block of 8192 and one of
    // 7808.
    settings.bars = 1;
    settings.sampleRate = 8000.0;
    settings.blockSize = 8192; // two blocks
    const auto stems = folder.getChildFile ("stems");
    // A fresh processor for each call, so no run carries state into the next.
    const auto render = [&] (zivo::render::Progress& progress)
    {
        ZivoProcessor processor (ZivoProcessor::OutputBuses::mainAndVoices);
        // The same folder for every run; `progress` decides where it stops.
        return zivo::render::renderStems (processor, settings, stems, false, nullptr, progress);
    };

    // Once into a new folder, then over an earlier set of the eight files.
    for (const bool earlierSet : { false, true })
    {
        SCOPED_TRACE (earlierSet ? "over an earlier set" : "into a new folder");
        // Starts each round without the folder.
        stems.deleteRecursively();
        // The earlier set: eight small text files with the stems' names.
        if (earlierSet && stems.createDirectory())
            for (const auto* name : { "Mix.wav", "Kick.wav", "Snare.wav", "Clap.wav", "Closed Hat.wav", "Open Hat.wav", "Tom.wav", "Rim.wav" })
                ASSERT_TRUE (stems.getChildFile (name).replaceWithText (juce::String ("earlier ") + name));
        // The folder's files before any render; an empty map when the folder is new.
        const auto before = contentsOf (stems);

        // Counts the stops, which must equal the number of questions the render asks.
        int stops = 0;
        // Stops at question 0, then 1, and so on; the loop ends at the first number the render
        // never reaches, when it finishes.
        for (int question = 0;; ++question)
        {
            StopAtQuestion stopping (question);
            try
            {
                // A stop surfaces as zivo::render::Stopped, thrown out of renderStems.
                render (stopping);
            }
            catch (const zivo::render::Stopped& stopped)
            {
                // This question was asked and the render stopped there.
                ++stops;
                // The exception names the folder that was not written and marks it as a set of
                // stems.
                EXPECT_EQ (stopped.unwritten, stems);
                EXPECT_TRUE (stopped.isSetOfStems);
                // A folder made for this render goes again; an earlier folder stays.
                ASSERT_EQ (stems.exists(), earlierSet) << "stopped at question " << question;
                // Byte for byte as before, wherever the stop came.
                ASSERT_EQ (contentsOf (stems), before) << "stopped at question " << question;
                // On to the next question.
                continue;
            }
            // Not stopped: the whole new set.
            EXPECT_EQ (stems.getNumberOfChildFiles (juce::File::findFiles, "*"), 8);
            // No file may still hold an earlier set's text.
            for (const auto& file : stems.findChildFiles (juce::File::findFiles, false, "*"))
                EXPECT_FALSE (file.loadFileAsString().startsWith ("earlier")) << file.getFileName();
            // The full set is written, so there are no more questions to try.
            break;
        }

        // A folder in place of the Snare stem, appearing while the stems are rendered,
        // finished, or moved into place before the Snare stem (the set's third): a
        // failure, found when the set is moved into place, which takes back the stems
        // already moved. The questions: two blocks of eight files, finishing eight,
        // moving eight.
        ASSERT_EQ (stops, 2 * 8 + 8 + 8);
        // 0 and 7 are the first and last questions of the first block, 16 is the first file's
        // finishing, and 24, 25 and 26 come before the first, second and third moves, the third
        // being the Snare stem's.
        for (const int question : { 0, 7, 16, 24, 25, 26 })
        {
            // Each case starts from the same folder as the stop cases did.
            stems.deleteRecursively();
            // The earlier set is restored from its snapshot.
            if (earlierSet && stems.createDirectory())
                for (const auto& [name, bytes] : before)
                    stems.getChildFile (name).replaceWithData (bytes.getData(), bytes.getSize());
            // The Snare stem's place in the folder.
            const auto inTheWay = stems.getChildFile ("Snare.wav");
            // At that question, the earlier Snare file becomes a folder holding an empty file
            // named keep; the render goes on.
            StopAtQuestion failing (question, [&inTheWay] { inTheWay.deleteFile(); inTheWay.getChildFile ("keep").create(); });
            // The failure is expected as zivo::render::Failure.
            try
            {
                render (failing);
                // Reached only when the render did not fail.
                ADD_FAILURE() << "written with a folder in the way, question " << question;
            }
            catch (const zivo::render::Failure& failure)
            {
                // The message names the stems folder and the folder standing in the Snare stem's
                // place.
                EXPECT_EQ (failure.message, "the stems were not written into '" + stems.getFullPathName() + "': '"
                                                + inTheWay.getFullPathName() + "' is a folder");
            }
            // As before, but for the folder the test made.
            auto expected = before;
            // The test's own folder in place of the earlier Snare file, as an empty entry; in the
            // new-folder round, it also keeps the stems folder in existence.
            expected["Snare.wav"] = {};
            // The empty file the test put in that folder.
            expected["Snare.wav/keep"] = {};
            // Every stem already moved has been taken back: apart from the test's folder, the
            // contents are as before.
            EXPECT_EQ (contentsOf (stems), expected) << "question " << question;
        }
    }
}

// A kit started on the command line, saved and rendered from: the same samples as the
// direct render; and kit files that cannot be used are refused by name.
TEST_F (RenderTool, ASavedKitRendersAsTheOptionsThatDescribedIt)
{
    // A preset, two patterns, swing, drive and volume, to be saved as a kit.
    const juce::StringArray kitOptions { "--preset", "Deep Sub", "--pattern", "kick=x..x..x...x.x...", "--pattern",
                                         "ohat=..x...x...x...x.", "--swing", "0.3", "--drive", "0.45", "--volume", "-9.5" };
    // Rendering options only, so they do not go into the saved kit.
    const juce::StringArray renderOptions { "--float", "--bars", "2", "--tempo", "128" };

    // Renders the given kit options with the rendering options in front.
    const auto render = [&] (const juce::StringArray& options, const juce::String& name)
    {
        auto arguments = renderOptions;
        arguments.addArray (options);
        return renderToWav (arguments, name);
    };

    // Saved from the kit options alone.
    const auto kitFile = folder.getChildFile ("groove.zivokit");
    auto saveArguments = kitOptions;
    saveArguments.addArray ({ "--save-kit", kitFile.getFullPathName() });
    // Saving renders nothing, so only this message is printed.
    const auto saved = runRenderer (saveArguments);
    ASSERT_EQ (saved.exitCode, 0) << saved.output;
    // The whole output: "kit, " and the file's path.
    EXPECT_EQ (saved.output.trim(), "kit, " + kitFile.getFullPathName());
    // The file records the chosen preset as program="3".
    EXPECT_TRUE (kitFile.loadFileAsString().contains ("program=\"3\""));
    // The volume is kept exactly as given, -9.5.
    EXPECT_TRUE (kitFile.loadFileAsString().contains ("<param id=\"volume\" value=\"-9.5\"/>"));

    // Rendered straight from the options, for comparison.
    const auto direct = render (kitOptions, "direct.wav");
    // From the saved kit only, with the same rendering options.
    const auto fromKit = render ({ "--kit", kitFile.getFullPathName() }, "kit.wav");
    ASSERT_NE (direct, nullptr);
    ASSERT_NE (fromKit, nullptr);
    // A loud render, so the comparison means something.
    ASSERT_GT (direct->getMagnitude (0, direct->getNumSamples()), 0.1f);
    ASSERT_EQ (fromKit->getNumSamples(), direct->getNumSamples());
    // Each channel's float bits must be identical.
    for (int ch = 0; ch < 2; ++ch)
        EXPECT_EQ (std::memcmp (fromKit->getReadPointer (ch), direct->getReadPointer (ch), sizeof (float) * (size_t) direct->getNumSamples()), 0);

    // Later options change the kit's values; a hand-written kit is read with notes.
    const auto handWritten = folder.getChildFile ("hand.zivokit");
    // A kit with one step set and a swing of 3, outside the parameter's range; no other values are
    // given.
    handWritten.replaceWithText ("<zivokit format=\"1\"><param id=\"kick_s0\" value=\"1\"/><param id=\"swing\" value=\"3\"/></zivokit>");
    // Read and saved again, so the tool reports what it did with the file.
    const auto noted = runRenderer ({ "--kit", handWritten.getFullPathName(), "--save-kit", folder.getChildFile ("full.zivokit").getFullPathName() });
    // Notes about the file do not make the run fail.
    EXPECT_EQ (noted.exitCode, 0) << noted.output;
    // The note names the file, parameter, value, range, and the value read instead.
    EXPECT_TRUE (noted.output.contains ("zivo-render: hand.zivokit: swing: 3 is outside its range (0 to 1): read as 1")) << noted.output;
    // Every parameter the file leaves out takes its default, and the note counts them.
    EXPECT_TRUE (noted.output.contains ("135 values are missing and take their defaults")) << noted.output;

    const auto newer = folder.getChildFile ("newer.zivokit");
    // A kit of format version 2.
    newer.replaceWithText ("<zivokit format=\"2\" program=\"1\"/>");
    // A text file with a .txt name.
    const auto text = folder.getChildFile ("notes.txt");
    text.replaceWithText ("kick on one");
    // Each pair is a command line and text its output must contain.
    const std::pair<juce::StringArray, juce::String> refusals[] {
        { { "--kit", newer.getFullPathName() }, "cannot use '" + newer.getFullPathName() + "' as a kit: the kit is of format version 2, from a newer ZIVO" },
        { { "--kit", text.getFullPathName() }, "as a kit: it is neither a kit (.zivokit), a VST 3 preset (.vstpreset) nor the app's settings file" },
        { { "--kit", "/nonexistent/a.zivokit" }, "cannot use '/nonexistent/a.zivokit' as a kit: there is no such file" },
        { { "--save-kit", folder.getFullPathName() }, "is a folder" },
        { { "--save-kit" }, "--save-kit needs a value" },
    };
    for (const auto& [arguments, message] : refusals)
    {
        const auto result = runRenderer (arguments);
        // Any nonzero code, since these include failures and a usage error.
        EXPECT_NE (result.exitCode, 0);
        EXPECT_TRUE (result.output.contains (message)) << result.output;
    }
}

// Factory kits are listed, found by name or path, and played at their own tempo unless --tempo is
// given.
TEST_F (RenderTool, AFactoryKitIsNamedAsWellAsGivenByPathAndPlaysAtItsOwnTempo)
{
    // The tool, started as a child, finds the factory kits through this variable while `library`
    // lives.
    const ScopedEnvironment library { { "ZIVO_FACTORY_KITS", ZIVO_FACTORY_KITS_DIR } };
    // --list-kits on its own.
    const auto listed = runRenderer ({ "--list-kits" });
    ASSERT_EQ (listed.exitCode, 0) << listed.output;
    // One line per kit that factoryKitsIn finds in the same folder.
    EXPECT_EQ (juce::StringArray::fromLines (listed.output.trim()).size(),
               (int) zivo::kit::factoryKitsIn (juce::File (ZIVO_FACTORY_KITS_DIR)).kits.size());
    // Category and name, then a tab and the tempo for kits that have one.
    EXPECT_TRUE (listed.output.contains ("\nHip-Hop/Boom Bap 92\t92 BPM\n")) << listed.output;
    // A kit without a tempo has nothing after its name.
    EXPECT_TRUE (listed.output.contains ("\nSound Kits/Punchy Kit\n")) << listed.output;

    // The same kit by full path.
    const auto path = juce::File (ZIVO_FACTORY_KITS_DIR).getChildFile ("Hip-Hop/Boom Bap 92.zivokit").getFullPathName();
    // One bar in float, with no tempo of its own.
    const juce::StringArray bar { "--bars", "1", "--float" };
    const auto render = [&] (const juce::StringArray& kitOptions, const juce::String& name)
    {
        auto options = bar;
        options.addArray (kitOptions);
        return renderToWav (options, name);
    };
    // Played at the kit's own tempo.
    const auto byPath = render ({ "--kit", path }, "path.wav");
    // --tempo equal to the kit's own tempo must not change a sample.
    const auto atItsTempo = render ({ "--kit", path, "--tempo", "92" }, "tempo.wav");
    ASSERT_NE (byPath, nullptr);
    ASSERT_NE (atItsTempo, nullptr);
    // A loud render, so the comparisons below mean something.
    ASSERT_GT (byPath->getMagnitude (0, byPath->getNumSamples()), 0.1f);
    // By name alone, and by category and name in another case.
    for (const auto* name : { "Boom Bap 92", "hip-hop/boom bap 92" })
    {
        // The same file name for both; each render replaces the last.
        const auto byName = render ({ "--kit", name }, "name.wav");
        ASSERT_NE (byName, nullptr) << name;
        ASSERT_EQ (byName->getNumSamples(), byPath->getNumSamples()) << name;
        // Both channels must match the render by path.
        for (int ch = 0; ch < 2; ++ch)
            EXPECT_EQ (std::memcmp (byName->getReadPointer (ch), byPath->getReadPointer (ch), sizeof (float) * (size_t) byPath->getNumSamples()), 0);
    }
    // Same length as the path render, as 92 BPM must give.
    ASSERT_EQ (atItsTempo->getNumSamples(), byPath->getNumSamples());
    // Channel 0 only, compared bit for bit.
    EXPECT_EQ (std::memcmp (atItsTempo->getReadPointer (0), byPath->getReadPointer (0), sizeof (float) * (size_t) byPath->getNumSamples()), 0);
    // --tempo wins over the kit's.
    EXPECT_EQ (render ({ "--kit", path, "--tempo", "120" }, "fast.wav")->getNumSamples(), 96000);

    // A saved copy keeps the tempo; a kit without one stays without.
    const auto copy = folder.getChildFile ("copy.zivokit");
    // Saving a factory kit by name into the test's folder.
    ASSERT_EQ (runRenderer ({ "--kit", "Boom Bap 92", "--save-kit", copy.getFullPathName() }).exitCode, 0);
    // The copy keeps the kit's 92 BPM.
    EXPECT_EQ (zivo::kit::readKitFile (copy).kit->tempo, std::optional (92.0));
    // Punchy Kit has no tempo; its copy replaces the same file.
    ASSERT_EQ (runRenderer ({ "--kit", "Punchy Kit", "--save-kit", copy.getFullPathName() }).exitCode, 0);
    // No tempo is written for a kit without one.
    EXPECT_FALSE (copy.loadFileAsString().contains ("tempo"));

    // A name that matches no kit, an option beside --list-kits, and saving over a factory kit's
    // file.
    const std::pair<juce::StringArray, juce::String> refusals[] {
        { { "--kit", "Boom Bap 93" }, "as a kit: there is no such file (nor is it a factory kit's name: --list-kits lists them)" },
        { { "--list-kits", "--tempo", "90" }, "--list-kits takes no other option" },
        { { "--kit", "Boom Bap 92", "--save-kit", path }, "is in the factory kits, which are never changed" },
    };
    for (const auto& [arguments, message] : refusals)
    {
        const auto result = runRenderer (arguments);
        // Any nonzero code; these mix failures and usage errors.
        EXPECT_NE (result.exitCode, 0);
        // The output must contain the expected text.
        EXPECT_TRUE (result.output.contains (message)) << result.output;
    }
}
