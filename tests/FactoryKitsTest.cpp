// The factory kits: the library in the source tree (each kit loads, plays at its tempo
// without clipping, as loud as the others, and is a kit of its own), and the service
// that finds a library (its search folders, damaged files, never writing into it).
#include "ProcessorFixture.h"
#include "ScopedEnvironment.h"

#include "kit/FactoryKits.h"
#include "kit/KitTransfer.h"

#include <algorithm>
#include <cmath>
#include <map>
#include <set>

using namespace zivo::kit;

namespace
{
const juce::File kLibraryFolder { ZIVO_FACTORY_KITS_DIR };

// Loudness: the RMS of both channels over the second of two bars played from the
// start (the first bar's tails ring into it, as in a loop), in dBFS. Every kit's is
// within this many dB of the library's median.
constexpr double kLoudnessWindowDb = 6.0;
// No kit clips at its own volume: its sample peak over both bars stays below this.
constexpr double kMostPeakDbfs = -0.3;
// A sound kit's grid is empty: it is heard with every voice hit once, at this tempo.
constexpr double kAuditionTempo = 120.0;

struct Measured
{
    double peakDbfs = -200.0;
    double loudnessDbfs = -200.0;
};

bool hasEmptyGrid (const Kit& kit)
{
    const auto& table = parameterTable();
    for (size_t i = 0; i < table.size(); ++i)
        if (table[i].isSwitch && table[i].id != "seqon" && kit.values[i] > 0.5f)
            return false;
    return true;
}

// Two bars of the kit in the processor, at 48 kHz in blocks of 512, its transport
// playing from the bar line at the kit's tempo.
Measured play (const FactoryKit& factoryKit)
{
    constexpr double sampleRate = 48000.0;
    constexpr int blockSize = 512;
    ZivoProcessor processor;
    const auto loaded = loadKitSource (processor, factoryKit.file);
    EXPECT_TRUE (loaded.loaded) << loaded.error;
    EXPECT_TRUE (loaded.notes.isEmpty()) << loaded.notes.joinIntoString ("\n");

    double tempo = loaded.tempo.value_or (kAuditionTempo);
    if (hasEmptyGrid (captureKit (processor)))
    {
        for (int voice = 0; voice < kNumVoices; ++voice)
            Params::setValueNotifyingHost (processor.apvts, Params::stepId (voice, 2 * voice), 1.0f);
        tempo = kAuditionTempo;
    }

    TestPlayHead head;
    head.bpm = tempo;
    processor.setPlayHead (&head);
    processor.prepareToPlay (sampleRate, blockSize);

    const auto barSamples = (juce::int64) std::llround (4.0 * 60.0 / tempo * sampleRate);
    juce::AudioBuffer<float> buffer (2, blockSize);
    double peak = 0.0, secondBarSquares = 0.0;
    juce::int64 secondBarCount = 0;
    for (juce::int64 start = 0; start < 2 * barSamples; start += blockSize)
    {
        head.ppq = (double) start / sampleRate * tempo / 60.0;
        juce::MidiBuffer midi;
        buffer.clear();
        processor.processBlock (buffer, midi);
        const int length = (int) std::min ((juce::int64) blockSize, 2 * barSamples - start);
        for (int i = 0; i < length; ++i)
            for (int channel = 0; channel < 2; ++channel)
            {
                const double x = buffer.getSample (channel, i);
                peak = std::max (peak, std::abs (x));
                if (start + i >= barSamples)
                {
                    secondBarSquares += x * x;
                    ++secondBarCount;
                }
            }
    }
    processor.setPlayHead (nullptr);
    return { 20.0 * std::log10 (std::max (peak, 1.0e-10)),
             10.0 * std::log10 (std::max (secondBarSquares / (double) std::max<juce::int64> (secondBarCount, 1), 1.0e-20)) };
}

Kit readOrFail (const juce::File& file)
{
    const auto read = readKitFile (file);
    EXPECT_TRUE (read.kit.has_value()) << file.getFullPathName() << ": " << read.error;
    return read.kit.value_or (defaultKit());
}

// The kit's pattern (every step switch) and its sound (every tune and decay).
std::pair<std::vector<float>, std::vector<float>> patternAndSound (const Kit& kit)
{
    std::vector<float> pattern, sound;
    const auto& table = parameterTable();
    for (size_t i = 0; i < table.size(); ++i)
    {
        if (table[i].isSwitch && table[i].id != "seqon")
            pattern.push_back (kit.values[i]);
        if (table[i].id.endsWith ("_tune") || table[i].id.endsWith ("_decay"))
            sound.push_back (kit.values[i]);
    }
    return { pattern, sound };
}

float valueOf (const Kit& kit, const juce::String& id)
{
    return kit.values[(size_t) parameterIndex (id)];
}

juce::File writeText (const juce::File& file, const juce::String& text)
{
    file.getParentDirectory().createDirectory();
    file.replaceWithText (text);
    return file;
}
}

// ------------------------------------------------------------------ the library
TEST (FactoryLibrary, HoldsAtLeast32KitsInTheirStylesEveryOneWhole)
{
    const auto library = factoryKitsIn (kLibraryFolder);
    EXPECT_TRUE (library.skipped.isEmpty()) << library.skipped.joinIntoString ("\n");
    EXPECT_GE (library.kits.size(), 32u);

    for (const auto* style : { "House", "Techno", "Electro", "Hip-Hop", "Trap", "Drum and Bass", "Breakbeat",
                               "Dub and Reggae", "Latin", "Pop and Rock", "Minimal", "Lo-Fi", "Industrial", "Sound Kits" })
        EXPECT_TRUE (library.styles().contains (style)) << style;

    std::set<juce::String> names;
    for (const auto& kit : library.kits)
    {
        SCOPED_TRACE (kit.file.getFullPathName());
        EXPECT_TRUE (names.insert (kit.name.toLowerCase()).second) << "two kits are named " << kit.name;
        // As ZIVO writes it: every parameter, no notes, nothing else.
        const auto read = readKitFile (kit.file);
        ASSERT_TRUE (read.kit.has_value()) << read.error;
        EXPECT_TRUE (read.notes.isEmpty()) << read.notes.joinIntoString ("\n");
        EXPECT_EQ (writeKit (*read.kit), kit.file.loadFileAsString());
        // Sound kits leave the tempo to the user; every kit with a pattern names one.
        EXPECT_EQ (kit.tempo.has_value(), kit.style != "Sound Kits");
        EXPECT_EQ (hasEmptyGrid (*read.kit), kit.style == "Sound Kits");
    }
}

TEST (FactoryLibrary, NoTwoKitsShareTheirSoundAndPatternAndNoHatsMaskEachOther)
{
    std::map<std::pair<std::vector<float>, std::vector<float>>, juce::String> seen;
    for (const auto& factoryKit : factoryKitsIn (kLibraryFolder).kits)
    {
        const auto kit = readOrFail (factoryKit.file);
        const auto [where, isNew] = seen.emplace (patternAndSound (kit), factoryKit.name);
        EXPECT_TRUE (isNew) << factoryKit.name << " sounds and plays as " << where->second;

        // The closed hat chokes the open one: on one step together they would mask
        // each other. Where both play, they are tuned apart, so that their metal and
        // their high-pass (6 to 9 kHz with the tune) differ by 150 Hz or more.
        bool closedPlays = false, openPlays = false;
        for (int step = 0; step < kNumSteps; ++step)
        {
            const bool closed = valueOf (kit, "chat_s" + juce::String (step)) > 0.5f;
            const bool open = valueOf (kit, "ohat_s" + juce::String (step)) > 0.5f;
            EXPECT_FALSE (closed && open) << factoryKit.name << ": both hats on step " << step + 1;
            closedPlays = closedPlays || closed;
            openPlays = openPlays || open;
        }
        if (closedPlays && openPlays)
            EXPECT_GE (std::abs (valueOf (kit, "chat_tune") - valueOf (kit, "ohat_tune")), 0.05f) << factoryKit.name;
    }
}

TEST (FactoryLibrary, EveryKitPlaysAtItsTempoWithoutClippingAndAsLoudAsTheOthers)
{
    const auto library = factoryKitsIn (kLibraryFolder);
    std::vector<std::pair<juce::String, Measured>> measured;
    for (const auto& kit : library.kits)
        measured.emplace_back (kit.style + "/" + kit.name, play (kit));
    ASSERT_FALSE (measured.empty());

    std::vector<double> loudness;
    for (const auto& entry : measured)
        loudness.push_back (entry.second.loudnessDbfs);
    std::sort (loudness.begin(), loudness.end());
    const double median = loudness.size() % 2 == 1 ? loudness[loudness.size() / 2]
                                                   : 0.5 * (loudness[loudness.size() / 2 - 1] + loudness[loudness.size() / 2]);

    for (const auto& [name, m] : measured)
    {
        // The numbers the library's documentation gives, printed with every run.
        std::printf ("%-40s peak %6.2f dBFS, loudness %6.2f dBFS (%+.1f dB from the median)\n", name.toRawUTF8(),
                     m.peakDbfs, m.loudnessDbfs, m.loudnessDbfs - median);
        EXPECT_LE (m.peakDbfs, kMostPeakDbfs) << name;
        EXPECT_NEAR (m.loudnessDbfs, median, kLoudnessWindowDb) << name;
    }
}

// ------------------------------------------------------------------ finding a library
class FactoryKitFolders : public ::testing::Test
{
protected:
    juce::TemporaryFile root;
    juce::File chosen = root.getFile().getChildFile ("chosen");
    juce::File dataHome = root.getFile().getChildFile ("home");
    juce::File systemShare = root.getFile().getChildFile ("share");
    ScopedEnvironment environment { { "ZIVO_FACTORY_KITS", chosen.getFullPathName().toStdString() },
                                    { "XDG_DATA_HOME", dataHome.getFullPathName().toStdString() },
                                    { "XDG_DATA_DIRS", ("relative/ignored:" + systemShare.getFullPathName()).toStdString() } };

    ~FactoryKitFolders() override { root.getFile().deleteRecursively(); }

    static juce::File kitIn (const juce::File& library, const juce::String& styleAndName, const Kit& kit = defaultKit())
    {
        return writeText (library.getChildFile (styleAndName + kFileExtension), writeKit (kit));
    }
};

TEST_F (FactoryKitFolders, AreSearchedInOrderAndTheFirstThatExistsWins)
{
    const juce::Array<juce::File> expected { chosen, dataHome.getChildFile ("QEL ZIVO/Factory Kits"),
                                             systemShare.getChildFile ("qel-zivo/kits") };
    EXPECT_EQ (factoryKitSearchFolders(), expected);
    EXPECT_EQ (factoryKits().folder, juce::File());
    EXPECT_TRUE (factoryKits().kits.empty());

    for (int i = expected.size(); --i >= 0;)
    {
        kitIn (expected[i], "Style/Kit " + juce::String (i));
        const auto library = factoryKits();
        EXPECT_EQ (library.folder, expected[i]);
        ASSERT_EQ (library.kits.size(), 1u);
        EXPECT_EQ (library.kits[0].name, "Kit " + juce::String (i));
        EXPECT_EQ (library.find ("kit " + juce::String (i)), &library.kits[0]);
        EXPECT_EQ (library.find ("STYLE/Kit " + juce::String (i)), &library.kits[0]);
        EXPECT_EQ (library.find ("Style"), nullptr);
    }
}

TEST_F (FactoryKitFolders, DamagedFilesAreSkippedWithALineEachAndTheRestRead)
{
    auto timed = defaultKit();
    timed.tempo = 96.0;
    kitIn (chosen, "Beats/Good 2", timed);
    kitIn (chosen, "Beats/Good 10");
    const auto good = writeKit (defaultKit());
    writeText (chosen.getChildFile ("Beats/Cut.zivokit"), good.substring (0, good.length() / 2));
    writeText (chosen.getChildFile ("Beats/Noise.zivokit"), "\x01\x02 not a kit");
    writeText (chosen.getChildFile ("Beats/notes.txt"), "not listed: not a kit file");
    kitIn (chosen, "Above/Loose"); // a style's folder holds the kits
    chosen.getChildFile ("Loose.zivokit").replaceWithText (good);

    const auto library = factoryKits();
    ASSERT_EQ (library.kits.size(), 3u);
    EXPECT_EQ (library.styles(), juce::StringArray ({ "Above", "Beats" }));
    EXPECT_EQ (library.kits[1].name, "Good 2"); // as people sort numbers
    EXPECT_EQ (library.kits[1].tempo, std::optional (96.0));
    EXPECT_EQ (library.kits[2].name, "Good 10");
    EXPECT_FALSE (library.kits[2].tempo.has_value());
    ASSERT_EQ (library.skipped.size(), 2);
    EXPECT_TRUE (library.skipped[0].startsWith ("Beats/Cut.zivokit: the file ends")) << library.skipped[0];
    EXPECT_TRUE (library.skipped[1].startsWith ("Beats/Noise.zivokit: ")) << library.skipped[1];
    for (const auto& line : library.skipped)
        EXPECT_FALSE (line.containsAnyOf ("\r\n"));

    // Mended, or gone since the folder was listed: read again, never a crash.
    chosen.getChildFile ("Beats/Cut.zivokit").replaceWithText (good + "\n");
    chosen.getChildFile ("Beats/Good 2.zivokit").deleteFile();
    const auto again = factoryKits();
    EXPECT_EQ (again.kits.size(), 3u);
    EXPECT_EQ (again.skipped.size(), 1);
}

TEST_F (FactoryKitFolders, AFactoryKitIsNeverWritten)
{
    for (const auto& folder : factoryKitSearchFolders())
    {
        const auto file = kitIn (folder, "Style/Kept");
        const auto before = file.loadFileAsString();
        auto changed = defaultKit();
        changed.values[0] = 0.1f;
        EXPECT_EQ (writeKitFile (changed, file), "\"Kept\" is in the factory kits, which are never changed: save it under a new name");
        EXPECT_EQ (writeKitFile (changed, folder.getChildFile ("Style/New.zivokit")).contains ("factory kits"), true);
        EXPECT_EQ (file.loadFileAsString(), before);
        EXPECT_TRUE (isFactoryKit (file));
    }
    EXPECT_FALSE (isFactoryKit (userKitFolder().getChildFile ("Mine.zivokit")));
    EXPECT_EQ (writeKitFile (defaultKit(), userKitFolder().getChildFile ("Mine.zivokit")), "");
}
