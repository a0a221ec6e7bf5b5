/*
 * Covers factory presets, program selection and saving and loading state. Presets are checked for
 * shape and for each designed value. Selecting a program must write only that preset's 15 tune,
 * decay and drive values, and tell the host about them in order. Saved state is the parameter tree
 * plus a "program" property; loading must restore values and program number and give defaults to
 * missing or non-finite values. zivo::isWellFormedValueTree must reject damaged or crafted bytes
 * before they reach the processor. Fixture subclasses add helpers that read every raw value and
 * save or load blocks.
 */
#include "ProcessorFixture.h"

#include "plugin/Presets.h"
#include "plugin/StateGuard.h"

#include <limits>
#include <random>

// ------------------------------------------------------------------ factory presets
TEST (FactoryPresets, FourPresetsOfFifteenValuesInOrder)
{
    const auto& presets = Presets::getFactoryPresets();
    // The address comparison requires every call to return the same object, so references kept
    // across calls stay valid.
    EXPECT_EQ (&presets, &Presets::getFactoryPresets());
    ASSERT_EQ (presets.size(), 4u);

    const char* names[] { "808 Kit", "909 Punch", "Deep Sub", "Tight & Dry" };
    juce::StringArray order;
    // Each preset lists tune then decay for each voice in layout order, 7 × 2 = 14 values,
    // followed by drive, for 15 in all. Levels, steps, swing and volume are never part of a
    // preset.
    for (auto* stem : { "kick", "snare", "clap", "chat", "ohat", "tom", "rim" })
        order.addArray ({ juce::String (stem) + "_tune", juce::String (stem) + "_decay" });
    order.add ("drive");

    for (size_t p = 0; p < presets.size(); ++p)
    {
        EXPECT_EQ (presets[p].name, names[p]);
        ASSERT_EQ (presets[p].values.size(), 15u);
        for (size_t i = 0; i < 15; ++i)
        {
            EXPECT_EQ (presets[p].values[i].first, order[(int) i]);
            const float value = presets[p].values[i].second;
            EXPECT_TRUE (value >= 0.0f && value <= 1.0f);
            // Each value must sit on the 0.001 grid, the same grid these parameters' interval
            // uses.
            EXPECT_NEAR (value * 1000.0f, std::round (value * 1000.0f), 1e-3f);
        }
    }
}

// Every value of every preset, written out as the sound was designed: one row per value.
TEST (FactoryPresets, EveryValueIsTheDesignedOne)
{
    struct Row { int preset; const char* id; float value; };
    // 4 presets × 15 rows = 60. Each row is found by ID, not by position, so this test checks
    // values independently of the order test above.
    const Row table[] {
        { 0, "kick_tune", 0.25f }, { 0, "kick_decay", 0.75f }, { 0, "snare_tune", 0.45f }, { 0, "snare_decay", 0.40f },
        { 0, "clap_tune", 0.50f }, { 0, "clap_decay", 0.45f }, { 0, "chat_tune", 0.50f }, { 0, "chat_decay", 0.25f },
        { 0, "ohat_tune", 0.50f }, { 0, "ohat_decay", 0.55f }, { 0, "tom_tune", 0.35f }, { 0, "tom_decay", 0.50f },
        { 0, "rim_tune", 0.50f }, { 0, "rim_decay", 0.40f }, { 0, "drive", 0.15f },

        { 1, "kick_tune", 0.40f }, { 1, "kick_decay", 0.45f }, { 1, "snare_tune", 0.55f }, { 1, "snare_decay", 0.50f },
        { 1, "clap_tune", 0.60f }, { 1, "clap_decay", 0.40f }, { 1, "chat_tune", 0.60f }, { 1, "chat_decay", 0.20f },
        { 1, "ohat_tune", 0.60f }, { 1, "ohat_decay", 0.50f }, { 1, "tom_tune", 0.50f }, { 1, "tom_decay", 0.45f },
        { 1, "rim_tune", 0.55f }, { 1, "rim_decay", 0.35f }, { 1, "drive", 0.30f },

        { 2, "kick_tune", 0.10f }, { 2, "kick_decay", 0.95f }, { 2, "snare_tune", 0.35f }, { 2, "snare_decay", 0.55f },
        { 2, "clap_tune", 0.40f }, { 2, "clap_decay", 0.60f }, { 2, "chat_tune", 0.40f }, { 2, "chat_decay", 0.30f },
        { 2, "ohat_tune", 0.40f }, { 2, "ohat_decay", 0.70f }, { 2, "tom_tune", 0.25f }, { 2, "tom_decay", 0.70f },
        { 2, "rim_tune", 0.45f }, { 2, "rim_decay", 0.50f }, { 2, "drive", 0.20f },

        { 3, "kick_tune", 0.50f }, { 3, "kick_decay", 0.30f }, { 3, "snare_tune", 0.60f }, { 3, "snare_decay", 0.25f },
        { 3, "clap_tune", 0.55f }, { 3, "clap_decay", 0.25f }, { 3, "chat_tune", 0.70f }, { 3, "chat_decay", 0.12f },
        { 3, "ohat_tune", 0.70f }, { 3, "ohat_decay", 0.30f }, { 3, "tom_tune", 0.55f }, { 3, "tom_decay", 0.30f },
        { 3, "rim_tune", 0.60f }, { 3, "rim_decay", 0.20f }, { 3, "drive", 0.10f },
    };

    const auto& presets = Presets::getFactoryPresets();
    ASSERT_EQ (presets.size(), 4u);
    int checked = 0;
    for (const auto& row : table)
    {
        const auto& values = presets[(size_t) row.preset].values;
        const auto found = std::find_if (values.begin(), values.end(), [&] (const auto& pair) { return pair.first == row.id; });
        ASSERT_NE (found, values.end()) << row.preset << " " << row.id;
        // The comparison is exact, so the table's literal and the preset's value must be the same
        // float.
        EXPECT_EQ (found->second, row.value) << presets[(size_t) row.preset].name << " " << row.id;
        ++checked;
    }
    // The count confirms the table really holds all 60 rows, one per value of every preset.
    EXPECT_EQ (checked, 60);
}

// ------------------------------------------------------------------ programs
namespace
{
class ProgramsTest : public ProcessorFixture
{
protected:
    // Returns every parameter's value in its own units, in host index order. The cast is
    // dereferenced without a null check, relying on every parameter being ranged, which the layout
    // test asserts.
    std::vector<float> rawValues() const
    {
        std::vector<float> values;
        for (auto* parameter : processor->getParameters())
            values.push_back (dynamic_cast<juce::RangedAudioParameter*> (parameter)->convertFrom0to1 (parameter->getValue()));
        return values;
    }
};

// Records the parameter changes the host is told about, in order.
struct HostNotifications final : juce::AudioProcessorListener
{
    std::vector<int> indices;
    // The index is the parameter's position in the host list, recorded in the order the
    // notifications arrive.
    void audioProcessorParameterChanged (juce::AudioProcessor*, int index, float) override { indices.push_back (index); }
    void audioProcessorChanged (juce::AudioProcessor*, const ChangeDetails&) override {}
};
}

TEST_F (ProgramsTest, NamesAndCount)
{
    EXPECT_EQ (processor->getNumPrograms(), 4);
    EXPECT_EQ (processor->getProgramName (0), "808 Kit");
    EXPECT_EQ (processor->getProgramName (3), "Tight & Dry");
    // Every out-of-range index, including the smallest int, gives an empty name.
    for (const int index : { -1, 4, 1000, std::numeric_limits<int>::min() })
        EXPECT_EQ (processor->getProgramName (index), juce::String()) << index;

    // Renaming is ignored; program names stay fixed.
    processor->changeProgramName (0, "My Kit");
    EXPECT_EQ (processor->getProgramName (0), "808 Kit");
}

TEST_F (ProgramsTest, AFreshInstanceReportsProgramZeroWithTheLayoutDefaults)
{
    // A fresh instance reports program 0, but its parameters keep the layout defaults: kick_tune
    // stays 0.5, not the 808 Kit's 0.25.
    EXPECT_EQ (processor->getCurrentProgram(), 0);
    EXPECT_EQ (parameterValue ("kick_tune"), 0.5f);
    EXPECT_EQ (parameterValue ("kick_decay"), 0.5f);
    EXPECT_FLOAT_EQ (parameterValue ("drive"), 0.12f);
}

TEST_F (ProgramsTest, SelectingAProgramSetsItsFifteenValuesAndNothingElse)
{
    // Parameters the preset does not own get non-default values first, so the "nothing else" check
    // below can detect them being overwritten.
    setParameter ("kick_level", 0.3f);
    setParameter ("snare_s4", 1.0f);
    setParameter ("seqon", 0.0f);
    setParameter ("swing", 0.25f);
    setParameter ("volume", -12.0f);
    const auto before = rawValues();

    HostNotifications notifications;
    // The listener is attached only around the call, so only notifications caused by the program
    // change are recorded.
    processor->addListener (&notifications);
    processor->setCurrentProgram (2);
    processor->removeListener (&notifications);

    EXPECT_EQ (processor->getCurrentProgram(), 2);
    EXPECT_NEAR (parameterValue ("kick_tune"), 0.1f, 1e-6f);
    EXPECT_NEAR (parameterValue ("kick_decay"), 0.95f, 1e-6f);
    EXPECT_NEAR (parameterValue ("drive"), 0.2f, 1e-6f);
    EXPECT_NEAR (parameterValue ("rim_decay"), 0.5f, 1e-6f);

    // The host hears of all 15 values, in the preset's order.
    std::vector<int> expected;
    // Voice v's tune is at index 3v + 1 and its decay at 3v + 2 (kick 1 and 2, snare 4 and 5);
    // drive is index 135.
    for (int v = 0; v < kNumVoices; ++v)
        expected.insert (expected.end(), { 3 * v + 1, 3 * v + 2 });
    expected.push_back (135);
    EXPECT_EQ (notifications.indices, expected);

    // Levels, steps, "seqon", "swing" and "volume" keep their values.
    const auto after = rawValues();
    for (size_t i = 0; i < after.size(); ++i)
    {
        // Mirrors the layout: indices below 21 that are not levels (i % 3 == 0), plus drive at
        // 135.
        const bool setByPreset = (i < 21 && i % 3 != 0) || i == 135;
        if (! setByPreset)
            EXPECT_EQ (after[i], before[i]) << processor->getParameters()[(int) i]->getName (50);
    }
}

TEST_F (ProgramsTest, OutOfRangeIndicesAndLaterEditsKeepTheProgramNumber)
{
    processor->setCurrentProgram (1);
    const auto before = rawValues();
    for (const int index : { 4, -1, 99 })
    {
        // Indices 4, -1 and 99 are ignored: both the program number and every value stay as
        // program 1 left them.
        processor->setCurrentProgram (index);
        EXPECT_EQ (processor->getCurrentProgram(), 1);
        EXPECT_EQ (rawValues(), before);
    }

    // Editing a parameter afterwards does not reset the reported program number.
    setParameter ("kick_tune", 0.9f);
    EXPECT_EQ (processor->getCurrentProgram(), 1);
}

// ------------------------------------------------------------------ state
namespace
{
class StateTest : public ProgramsTest
{
protected:
    juce::MemoryBlock save() const
    {
        juce::MemoryBlock block;
        processor->getStateInformation (block);
        return block;
    }

    void load (const juce::MemoryBlock& block) { processor->setStateInformation (block.getData(), (int) block.getSize()); }

    // Serialises a hand-built tree in the same binary format the state uses, so tests can load
    // trees that getStateInformation would never write.
    static juce::MemoryBlock bytesOf (const juce::ValueTree& tree)
    {
        juce::MemoryOutputStream stream;
        tree.writeToStream (stream);
        return stream.getMemoryBlock();
    }

    // Gives every parameter a value other than its default.
    void setEveryParameter()
    {
        // The fixed seed makes the values repeat from run to run. Switches are set to the opposite
        // of their default; every other parameter gets a uniform random normalised value.
        std::mt19937 random (7);
        for (auto* parameter : processor->getParameters())
        {
            const float normalised = std::uniform_real_distribution<float> (0.0f, 1.0f) (random);
            parameter->setValueNotifyingHost (parameter->isBoolean() ? (parameter->getDefaultValue() > 0.5f ? 0.0f : 1.0f) : normalised);
        }
    }
};

// A thin wrapper over JUCE's variable-length int writer, used by the crafted inputs below.
void appendCompressedInt (juce::MemoryOutputStream& out, int value) { out.writeCompressedInt (value); }

// Appends only the first byte of each int's storage; the callers here pass only zeros.
juce::MemoryBlock bytes (std::initializer_list<int> values)
{
    juce::MemoryBlock block;
    for (const int v : values)
        block.append (&v, 1);
    return block;
}
}

TEST_F (StateTest, AFreshSaveIsTheParameterTree)
{
    const auto block = save();
    // The saved root must be "PARAMETERS" with 137 "PARAM" children holding values in raw units,
    // such as -6 for volume. The same bytes must pass the well-formedness check.
    const auto tree = juce::ValueTree::readFromData (block.getData(), block.getSize());
    EXPECT_EQ (tree.getType().toString(), "PARAMETERS");
    ASSERT_EQ (tree.getNumChildren(), 137);
    for (const auto& child : tree)
        EXPECT_EQ (child.getType().toString(), "PARAM");
    EXPECT_FLOAT_EQ ((float) tree.getChildWithProperty ("id", "kick_level")["value"], 0.8f);
    EXPECT_FLOAT_EQ ((float) tree.getChildWithProperty ("id", "volume")["value"], -6.0f);
    EXPECT_FLOAT_EQ ((float) tree.getChildWithProperty ("id", "seqon")["value"], 1.0f);
    EXPECT_TRUE (zivo::isWellFormedValueTree (block.getData(), block.getSize()));
}

TEST_F (StateTest, SaveAndLoadRestoresEveryParameterExactly)
{
    setEveryParameter();
    // The program is selected after the random values, so program 3 overwrites its 15 values. The
    // saved snapshot is taken after that.
    processor->setCurrentProgram (3);
    const auto saved = rawValues();
    const auto block = save();

    // A new instance, so nothing but the block carries over into the comparison.
    processor = std::make_unique<ZivoProcessor>();
    load (block);
    EXPECT_EQ (rawValues(), saved);
    EXPECT_EQ (processor->getCurrentProgram(), 3);
    // seqon defaults to 1, so setEveryParameter flipped it to 0.
    EXPECT_EQ (parameterValue ("seqon"), 0.0f);
}

TEST_F (StateTest, TheSavedProgramNumberComesBackWithTheState)
{
    // What a loaded state does to the program number, whatever the project file holds.
    struct Case { const char* what; juce::var program; int expected; bool hostTold; };
    // Only an integer program number in range 0 to 3 is restored and announced to the host. A
    // missing value, an out-of-range number, the string "2" or a 64-bit value past int range all
    // leave program 1, which was selected before the load.
    const Case cases[] {
        { "a program", 2, 2, true },
        { "no program (states saved by earlier versions)", juce::var(), 1, false },
        { "a number past the last program", 4, 1, false },
        { "a negative number", -1, 1, false },
        { "not a whole number", juce::var ("2"), 1, false },
        { "a huge number", juce::var ((juce::int64) 1 << 40), 1, false },
    };

    struct ProgramWatcher final : juce::AudioProcessorListener
    {
        int programChanges = 0;
        void audioProcessorParameterChanged (juce::AudioProcessor*, int, float) override {}
        // Counts only change notices that have programChanged set.
        void audioProcessorChanged (juce::AudioProcessor*, const ChangeDetails& details) override { programChanges += details.programChanged ? 1 : 0; }
    };

    for (const auto& c : cases)
    {
        // The old instance holds kick_tune 0.8 when its state is copied, so the tree carries 0.8.
        setParameter ("kick_tune", 0.8f);
        auto tree = processor->apvts.copyState();
        if (! c.program.isVoid())
            tree.setProperty ("program", c.program, nullptr);

        processor = std::make_unique<ZivoProcessor>();
        // The new instance is set to program 1 and kick_tune 0.3 before loading, so kept values
        // can be told apart from loaded ones. The watcher is attached only after that program
        // change.
        processor->setCurrentProgram (1);
        ProgramWatcher watcher;
        processor->addListener (&watcher);
        setParameter ("kick_tune", 0.3f);
        load (bytesOf (tree));
        processor->removeListener (&watcher);

        EXPECT_EQ (processor->getCurrentProgram(), c.expected) << c.what;
        EXPECT_EQ (watcher.programChanges > 0, c.hostTold) << c.what;
        // Parameter values load in every case, whatever the program property holds.
        EXPECT_NEAR (parameterValue ("kick_tune"), 0.8f, 1e-6f) << c.what;
        // The number is the plug-in's to keep, not part of the parameter tree.
        EXPECT_FALSE (processor->apvts.copyState().hasProperty ("program")) << c.what;
    }
}

TEST_F (StateTest, SavingReplacesWhatTheBlockHeld)
{
    // The block starts with 100000 zero bytes. After saving it must equal exactly the tree's
    // bytes, so saving replaces the block's contents rather than appending to them.
    juce::MemoryBlock block (100000, true);
    processor->getStateInformation (block);
    auto expected = processor->apvts.copyState();
    // The saved tree is the apvts state plus a "program" property, which is 0 for a fresh
    // instance.
    expected.setProperty ("program", 0, nullptr);
    EXPECT_EQ (block, bytesOf (expected));
}

TEST_F (StateTest, ForeignOrPartialTreesLoadWithDefaultsForWhatIsMissing)
{
    setParameter ("swing", 0.5f);
    setParameter ("kick_level", 0.2f);
    // createCopy detaches the tree, so editing it does not touch the live state: kick_level is
    // changed to 0.4 and the swing child is removed.
    auto tree = processor->apvts.copyState().createCopy();
    tree.getChildWithProperty ("id", "kick_level").setProperty ("value", 0.4f, nullptr);
    tree.removeChild (tree.getChildWithProperty ("id", "swing"), nullptr);

    setParameter ("swing", 0.9f);
    load (bytesOf (tree));
    // The missing swing goes to its default 0, neither 0.9 from before the load nor 0.5 from the
    // copied state.
    EXPECT_EQ (parameterValue ("swing"), 0.0f);
    EXPECT_NEAR (parameterValue ("kick_level"), 0.4f, 1e-6f);

    // A child without a value, under a root of another type.
    juce::ValueTree foreign ("SOMETHING_ELSE");
    foreign.appendChild (juce::ValueTree ("PARAM", { { "id", "swing" } }), nullptr);
    foreign.appendChild (juce::ValueTree ("PARAM", { { "id", "drive" }, { "value", 0.7f } }), nullptr);
    setParameter ("swing", 0.9f);
    load (bytesOf (foreign));
    EXPECT_EQ (parameterValue ("swing"), 0.0f);
    EXPECT_NEAR (parameterValue ("drive"), 0.7f, 1e-6f);
    EXPECT_NEAR (parameterValue ("kick_level"), 0.8f, 1e-6f);
}

TEST_F (StateTest, BytesThatDoNotDecodeChangeNothing)
{
    setEveryParameter();
    // Values and program 2 form the baseline that every rejected input must leave unchanged.
    processor->setCurrentProgram (2);
    const auto before = rawValues();
    const auto good = save();

    std::vector<juce::MemoryBlock> damaged;

    damaged.push_back ({});
    damaged.push_back (bytes ({ 0 }));                       // an empty type name
    damaged.push_back (bytes ({ 0, 0, 0, 0 }));

    // Every truncation of a real save.
    for (size_t length = 1; length < good.getSize(); length += 1)
        damaged.emplace_back (good.getData(), length);

    // Counts and lengths far beyond the bytes that follow them.
    const auto crafted = [] (auto&& write)
    {
        // Each crafted block begins with the expected "PARAMETERS" type name and then whatever the
        // lambda writes.
        juce::MemoryOutputStream out;
        out.writeString ("PARAMETERS");
        write (out);
        return out.getMemoryBlock();
    };
    const int huge = std::numeric_limits<int>::max();
    // The first two claim a huge number of children or properties with nothing after them; the
    // next two write negative counts.
    damaged.push_back (crafted ([&] (auto& out) { appendCompressedInt (out, 0); appendCompressedInt (out, huge); }));
    damaged.push_back (crafted ([&] (auto& out) { appendCompressedInt (out, huge); }));
    damaged.push_back (crafted ([&] (auto& out) { appendCompressedInt (out, -5); appendCompressedInt (out, 0); }));
    damaged.push_back (crafted ([&] (auto& out) { appendCompressedInt (out, 0); appendCompressedInt (out, -3); }));
    damaged.push_back (crafted ([&] (auto& out) {   // a string value claiming 2 GB
        appendCompressedInt (out, 1); out.writeString ("id"); appendCompressedInt (out, huge); out.writeByte (5); }));
    damaged.push_back (crafted ([&] (auto& out) {   // a binary value claiming 2 GB
        appendCompressedInt (out, 1); out.writeString ("blob"); appendCompressedInt (out, huge); out.writeByte (8); }));
    damaged.push_back (crafted ([&] (auto& out) {   // an array claiming 2 billion items
        appendCompressedInt (out, 1); out.writeString ("list"); appendCompressedInt (out, 6); out.writeByte (7);
        appendCompressedInt (out, huge); appendCompressedInt (out, 0); }));
    damaged.push_back (crafted ([&] (auto& out) {   // a compressed int of more than four bytes
        out.writeByte (0x05); out.writeInt (1); out.writeByte (0); }));
    damaged.push_back (crafted ([&] (auto& out) {   // 200000 levels of nested children
        // Each level writes no properties and one child named "T", so reading it as written would
        // nest 200000 deep.
        for (int i = 0; i < 200000; ++i) { appendCompressedInt (out, 0); appendCompressedInt (out, 1); out.writeString ("T"); }
        appendCompressedInt (out, 0); appendCompressedInt (out, 0); }));
    // Names and strings that are not UTF-8 (a four-byte lead without its continuation
    // bytes): JUCE's strings made of them read and write past their memory.
    damaged.push_back (crafted ([&] (auto& out) {
        appendCompressedInt (out, 1); out.write ("id\xf0", 3); out.writeByte (0); appendCompressedInt (out, 2); out.writeByte (5); out.writeByte (0);
        appendCompressedInt (out, 0); }));
    damaged.push_back (crafted ([&] (auto& out) {
        appendCompressedInt (out, 1); out.writeString ("id"); appendCompressedInt (out, 4); out.writeByte (5); out.write ("\xf0<", 2);
        out.writeByte (0); appendCompressedInt (out, 0); }));
    damaged.push_back (crafted ([&] (auto& out) {
        appendCompressedInt (out, 0); appendCompressedInt (out, 1); out.write ("PARAM\xed\xa0\x80", 8); out.writeByte (0);
        appendCompressedInt (out, 0); appendCompressedInt (out, 0); }));
    damaged.push_back (crafted ([&] (auto& out) {   // 200000 levels of nested arrays
        appendCompressedInt (out, 1); out.writeString ("deep");
        for (int i = 0; i < 200000; ++i) { appendCompressedInt (out, 0x7fff); out.writeByte (7); appendCompressedInt (out, 1); } }));

    // Every input so far must fail the check before it reaches the tree reader.
    const size_t numCrafted = damaged.size();
    // Each crafted or truncated input must be rejected by the checker alone, before any loading.
    for (size_t i = 0; i < numCrafted; ++i)
        EXPECT_FALSE (zivo::isWellFormedValueTree (damaged[i].getData(), damaged[i].getSize())) << "input " << i;

    // Random bytes, some behind a valid-looking type name.
    std::mt19937 random (1234);
    // 2000 seeded random inputs, half of them behind the real type name. These are not asserted to
    // be ill-formed, because random bytes can decode.
    for (int i = 0; i < 2000; ++i)
    {
        juce::MemoryOutputStream out;
        if (i % 2 == 0)
            out.writeString ("PARAMETERS");
        const int length = std::uniform_int_distribution<int> (1, 300) (random);
        for (int b = 0; b < length; ++b)
            out.writeByte ((char) std::uniform_int_distribution<int> (0, 255) (random));
        damaged.push_back (out.getMemoryBlock());
    }

    for (size_t i = 0; i < damaged.size(); ++i)
    {
        const auto& block = damaged[i];
        // The check runs before the load, and its result decides which outcome the load must have.
        const bool wellFormed = zivo::isWellFormedValueTree (block.getData(), block.getSize());
        load (block);
        if (! wellFormed)
        {
            // A rejected input must leave every value and the program number exactly as the
            // baseline.
            ASSERT_EQ (rawValues(), before) << "input " << i;
            ASSERT_EQ (processor->getCurrentProgram(), 2);
        }
        else
        {
            // A random tree that happens to be well formed loads like any other; start over.
            load (good);
        }
    }
}

TEST_F (StateTest, WellFormedLimitsAcceptWhatJuceWritesAndRejectTooDeepNesting)
{
    // Builds a chain of depth "N" nodes under a root, each with an array property and a 3-byte
    // binary property, written by JUCE's own writer.
    const auto nested = [] (int depth)
    {
        juce::ValueTree root ("ROOT");
        auto node = root;
        for (int i = 0; i < depth; ++i)
        {
            juce::ValueTree child ("N", { { "v", juce::Array<juce::var> { 1, "two", 3.0 } }, { "b", juce::MemoryBlock (3, true) } });
            node.appendChild (child, nullptr);
            node = child;
        }
        juce::MemoryOutputStream out;
        root.writeToStream (out);
        return out.getMemoryBlock();
    };
    // A depth under the limit must pass and a depth past it must fail, so real trees pass and
    // over-deep ones are rejected.
    const auto shallow = nested (zivo::kMaxStateNesting - 2);
    EXPECT_TRUE (zivo::isWellFormedValueTree (shallow.getData(), shallow.getSize()));
    const auto deep = nested (zivo::kMaxStateNesting + 1);
    EXPECT_FALSE (zivo::isWellFormedValueTree (deep.getData(), deep.getSize()));
}

TEST_F (StateTest, NonFiniteValuesFallBackToTheirDefaults)
{
    setEveryParameter();
    auto tree = processor->apvts.copyState().createCopy();
    // Drive gets NaN, kick_tune gets infinity and volume gets the string "-inf".
    tree.getChildWithProperty ("id", "drive").setProperty ("value", std::numeric_limits<double>::quiet_NaN(), nullptr);
    tree.getChildWithProperty ("id", "kick_tune").setProperty ("value", std::numeric_limits<double>::infinity(), nullptr);
    tree.getChildWithProperty ("id", "volume").setProperty ("value", "-inf", nullptr);
    const auto block = bytesOf (tree);
    const auto stored = rawValues();

    processor = std::make_unique<ZivoProcessor>();
    processor->prepareToPlay (kSampleRate, 512);
    // The prepared instance holds 0.9 for drive and kick_tune, so a fallback shows the default
    // rather than the earlier value.
    setParameter ("drive", 0.9f);
    setParameter ("kick_tune", 0.9f);
    load (block);

    EXPECT_FLOAT_EQ (parameterValue ("drive"), 0.12f);
    EXPECT_FLOAT_EQ (parameterValue ("kick_tune"), 0.5f);
    EXPECT_FLOAT_EQ (parameterValue ("volume"), -6.0f);
    const auto loaded = rawValues();
    // Indices 1 (kick_tune), 135 (drive) and 136 (volume) are skipped; every other value must load
    // as stored.
    for (size_t i = 0; i < loaded.size(); ++i)
        if (i != 1 && i != 135 && i != 136)
            EXPECT_EQ (loaded[i], stored[i]) << i;

    juce::MidiBuffer notes;
    // Seven notes start together after the load, and the output must stay finite on every sample
    // while still being audible.
    for (const int note : { 36, 37, 38, 39, 42, 45, 46 })
        notes.addEvent (juce::MidiMessage::noteOn (1, note, (juce::uint8) 127), 0);
    const auto audio = process (4096, notes);
    for (int ch = 0; ch < 2; ++ch)
        for (int i = 0; i < 4096; ++i)
            ASSERT_TRUE (std::isfinite (audio.getSample (ch, i)));
    EXPECT_GT (audio.getMagnitude (0, 4096), 0.1f);
}
