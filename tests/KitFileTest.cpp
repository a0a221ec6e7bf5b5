// The kit file: what the writer writes, what the reader accepts, and what it refuses
// with which message.
#include "ProcessorFixture.h"

#include "services/UntrustedText.h"
#include "kit/KitFile.h"
#include "kit/KitTransfer.h"

#include <cmath>
#include <cstring>
#include <functional>

using namespace zivo::kit;

namespace
{
ReadResult readText (const juce::String& text)
{
    const auto utf8 = text.toStdString();
    return readKit (utf8.data(), utf8.size());
}

// A kit written by the writer with one line replaced (found by its start).
juce::String writtenKitWith (const juce::String& lineStart, const juce::String& replacement)
{
    // Every line whose text, after its leading spaces, begins with lineStart is replaced, not only
    // the first. The match trims first because the writer indents each <param>. When no line
    // matches, the written kit comes back unchanged, and a case built on it would then read as a
    // whole kit.
    auto lines = juce::StringArray::fromLines (writeKit (defaultKit()));
    for (auto& line : lines)
        if (line.trimStart().startsWith (lineStart))
            line = replacement;
    // Joined with plain \n, the line end the writer uses, so the replaced line is the only
    // difference from what writeKit produced.
    return lines.joinIntoString ("\n");
}

// A kit with every value different from its default and from its neighbours'.
Kit unusualKit()
{
    Kit kit;
    // Program index 2 is written as program="3", because files count programs from 1.
    kit.program = 2;
    const auto& table = parameterTable();
    // Switches flip their default where i % 3 == 0: index 0 with a default of 0 gives 1. Other
    // values take the fraction ((i * 37) % 97) / 97 of their range. Index 1 gets 37/97, and index
    // 3 gets 111 % 97 = 14, so 14/97. Since 37 and 97 share no factor, indices below 97 all get
    // different fractions.
    for (size_t i = 0; i < table.size(); ++i)
    {
        const auto& info = table[i];
        if (info.isSwitch)
            kit.values.push_back ((i % 3 == 0) != (info.defaultValue > 0.5f) ? 1.0f : 0.0f);
        else
            kit.values.push_back (info.minimum + (info.maximum - info.minimum) * (float) ((i * 37) % 97) / 97.0f);
    }
    return kit;
}
}

TEST (KitFile, TheTableHoldsEveryParameterInHostOrderWithItsDefault)
{
    const auto& table = parameterTable();
    // The table must line up one for one with the processor's parameters; the index checks below
    // and in the KitTransfer tests rely on that.
    ASSERT_EQ ((int) table.size(), Params::kNumParameters);
    EXPECT_EQ (table.front().id, "kick_level");
    EXPECT_FLOAT_EQ (table.front().defaultValue, 0.8f);
    EXPECT_EQ (table.back().id, "volume");
    EXPECT_FLOAT_EQ (table.back().defaultValue, -6.0f);
    EXPECT_FLOAT_EQ (table.back().minimum, -60.0f);
    // Lookup by id gives the host index, here 21, and gives -1 for an id that is not in the table.
    EXPECT_EQ (parameterIndex ("kick_s0"), 21);
    EXPECT_TRUE (table[21].isSwitch);
    EXPECT_EQ (parameterIndex ("nope"), -1);
}

TEST (KitFile, WrittenKitsReadBackExactly)
{
    // Both the default kit and one far from it must survive writing and reading unchanged and with
    // no notes. Any note would mean the reader altered or filled in something the writer had put
    // down.
    for (const auto& kit : { defaultKit(), unusualKit() })
    {
        const auto text = writeKit (kit);
        // The program is written counting from 1, so kit.program + 1 must appear in the root tag.
        EXPECT_TRUE (text.contains ("<zivokit format=\"1\" program=\"" + juce::String (kit.program + 1) + "\">")) << text;
        const auto read = readText (text);
        ASSERT_TRUE (read.kit.has_value()) << read.error;
        EXPECT_TRUE (read.notes.isEmpty()) << read.notes.joinIntoString ("\n");
        EXPECT_EQ (*read.kit, kit);
    }
}

// The tempo is optional: a kit without one is written as before tempos existed, byte
// for byte; one with a tempo names it on <zivokit> and reads back the same.
TEST (KitFile, ATempoIsWrittenOnlyWhenTheKitHasOne)
{
    // Without a tempo, no tempo attribute is written at all. Reading such a text then leaves the
    // tempo empty rather than filling in a default.
    EXPECT_FALSE (writeKit (defaultKit()).contains ("tempo"));
    EXPECT_FALSE (readText (writeKit (defaultKit())).kit->tempo.has_value());

    // Whole tempos are written without a decimal point, and others with only the digits they need.
    // 20 and 300 are the ends of the accepted range, so they must read back without being clamped.
    const std::pair<double, const char*> tempos[] { { 92.0, "92" }, { 87.5, "87.5" }, { 20.0, "20" }, { 300.0, "300" },
                                                    { 123.456, "123.456" } };
    for (const auto& [tempo, written] : tempos)
    {
        auto kit = unusualKit();
        kit.tempo = tempo;
        const auto text = writeKit (kit);
        EXPECT_TRUE (text.contains ("<zivokit format=\"1\" program=\"3\" tempo=\"" + juce::String (written) + "\">")) << text;
        const auto read = readText (text);
        ASSERT_TRUE (read.kit.has_value()) << read.error;
        EXPECT_TRUE (read.notes.isEmpty());
        EXPECT_EQ (*read.kit, kit);
        EXPECT_NE (*read.kit, unusualKit()); // the tempo is part of the kit
    }
}

TEST (KitFile, WrittenKitsAreReadableByPeople)
{
    const auto text = writeKit (defaultKit());
    EXPECT_TRUE (text.startsWith ("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"));
    EXPECT_TRUE (text.contains ("<!-- program 1: 808 Kit -->"));
    EXPECT_TRUE (text.contains ("\n  <param id=\"kick_level\" value=\"0.8\"/>\n"));
    EXPECT_TRUE (text.contains ("\n  <param id=\"kick_s0\" value=\"0\"/>\n"));
    EXPECT_TRUE (text.contains ("\n  <param id=\"volume\" value=\"-6\"/>\n"));
    // After trimming the final line end, the text is one line per parameter plus five others. A
    // parameter split over two lines, or an extra line, changes the count.
    EXPECT_EQ (juce::StringArray::fromLines (text.trimEnd()).size(), 4 + Params::kNumParameters + 1);
}

// What a person writing a kit by hand may leave out or get slightly wrong: read, with
// a note that says what was done.
TEST (KitFile, HandWrittenKitsReadWithNotes)
{
    struct Case
    {
        const char* text;
        const char* id;
        float value;
        const char* note; // a part of the one note expected
    };
    // Each case gives one value and checks it along with its one note. A value out of range is
    // clamped to the nearer end, and a switch value of 0.7 reads as 1. A program past the last
    // reads as the last. Spaces around a number, and a leading plus with an exponent, are
    // accepted. Where the text gives no drive value, drive is expected at its default of 0.12.
    const Case cases[] {
        { R"(<zivokit format="1" program="2"><param id="kick_tune" value=" 0.3 "/></zivokit>)", "kick_tune", 0.3f,
          "136 values are missing and take their defaults: kick_level, kick_decay, snare_level," },
        { R"(<zivokit format="1"><param id="swing" value="2.5"/></zivokit>)", "swing", 1.0f,
          "swing: 2.5 is outside its range (0 to 1): read as 1" },
        { R"(<zivokit format="1"><param id="volume" value="-90"/></zivokit>)", "volume", -60.0f,
          "volume: -90 is outside its range (-60 to 6): read as -60" },
        { R"(<zivokit format="1"><param id="rim_s15" value="0.7"/></zivokit>)", "rim_s15", 1.0f,
          "rim_s15 is a switch (0 or 1): 0.7 read as 1" },
        { R"(<zivokit format="1" program="9"/>)", "drive", 0.12f, "program 9 does not exist (1 to 4): read as 4" },
        { R"(<zivokit format="1" tempo="400"/>)", "drive", 0.12f, "tempo: 400 is outside its range (20 to 300 BPM): read as 300" },
        { R"(<?xml version="1.0"?><!-- mine --><zivokit format="1" program="1"><param id="drive" value="+1e-1"/></zivokit>)",
          "drive", 0.1f, "136 values are missing" },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.text);
        const auto read = readText (c.text);
        ASSERT_TRUE (read.kit.has_value()) << read.error;
        // The value is looked up by id, so the check does not depend on where the parameter sits
        // in the table.
        EXPECT_FLOAT_EQ (read.kit->values[(size_t) parameterIndex (c.id)], c.value);
        // The notes are joined before searching because StringArray::contains compares whole
        // elements, while c.note is only part of one note.
        EXPECT_TRUE (read.notes.joinIntoString ("\n").contains (c.note)) << read.notes.joinIntoString ("\n");
    }

    const auto noProgram = readText (R"(<zivokit format="1"/>)");
    ASSERT_TRUE (noProgram.kit.has_value());
    // A missing program means the first one, index 0, with a note naming it. program="2" maps to
    // index 1.
    EXPECT_EQ (noProgram.kit->program, 0);
    // Here the whole note must match exactly, since StringArray::contains compares entire
    // elements.
    EXPECT_TRUE (noProgram.notes.contains ("no program given: program 1 (\"808 Kit\")"));
    EXPECT_EQ (readText (R"(<zivokit format="1" program="2"/>)").kit->program, 1);
}

// Damaged, truncated, hostile and wrongly edited files: refused whole, with a message
// that says what is wrong.
TEST (KitFile, DamagedFilesAreRefusedWithWhatIsWrong)
{
    const auto written = writeKit (defaultKit());
    struct Case
    {
        juce::String text;
        juce::String message;
    };
    // The first cut ends at the index of <param id="swing" plus 9, the length of '<param id', so
    // the file stops inside that tag. The second stops just before the first <param>, where every
    // tag is complete but the root is still open. Nine nested <a> go one past the depth of 8.
    // 400000 copies make 1.2 million bytes.
    const Case cases[] {
        { "", "the file is empty" },
        { written.substring (0, written.indexOf ("<param id=\"swing\"") + 9), "the file ends inside a tag: it looks truncated" },
        { written.substring (0, written.indexOf ("<param") ), "the file ends before its elements are closed: it looks truncated" },
        { written.replace ("</zivokit>", ""), "the file ends before its elements are closed: it looks truncated" },
        { "<zivokit format=\"1\"><!-- a note", "the file ends inside a comment: it looks truncated" },
        { "<zivokit format=\"1\"><param id=\"swing", "the file ends inside an attribute's value: it looks truncated" },
        { "just some words", "it is not well-formed XML (" },
        { "<zivokit format=\"1\">\n<param id=\"swing\" value=\"0\">\n</zivokit>", "line 3: <param> is not closed before </zivokit>" },
        { "<zivokit format=\"1\"/></zivokit>", "line 1: </zivokit> closes no element" },
        { "<zivokit format=\"1\" <param/></zivokit>", "it is not well-formed XML (line 1, column 21: not well-formed (invalid token))" },
        { "<?xml version=\"1.0\"?>\n<preset name=\"x\"/>", "it is not a ZIVO kit: its outermost element is <preset>, not <zivokit>" },
        { "<zivokit program=\"1\"/>", "<zivokit> has no format version (format=\"1\")" },
        { "<zivokit format=\"one\"/>", "the format version 'one' is not a version number (1 or more)" },
        { "<zivokit format=\"0\"/>", "the format version '0' is not a version number (1 or more)" },
        { "<zivokit format=\"2\" program=\"1\"/>",
          "the kit is of format version 2, from a newer ZIVO; this version reads format 1 and older" },
        { "<zivokit format=\"1\" program=\"two\"/>", "the program 'two' is not a number (1 to 4)" },
        { "<zivokit format=\"1\" bpm=\"120\"/>", "<zivokit> has an attribute 'bpm' that kits do not have" },
        { "<zivokit format=\"1\" tempo=\"fast\"/>", "the tempo 'fast' is not a number of beats per minute" },
        { "<zivokit format=\"1\" tempo=\"nan\"/>", "the tempo 'nan' is not a number of beats per minute" },
        { writtenKitWith ("<param id=\"swing\"", "<param id=\"swing\" value=\"fast\"/>"), "the value of swing is 'fast', not a number" },
        { writtenKitWith ("<param id=\"swing\"", "<param id=\"swing\" value=\"0.5x\"/>"), "the value of swing is '0.5x', not a number" },
        { writtenKitWith ("<param id=\"swing\"", "<param id=\"swing\" value=\"\"/>"), "the value of swing is '', not a number" },
        { writtenKitWith ("<param id=\"drive\"", "<param id=\"drive\" value=\"nan\"/>"), "the value of drive is 'nan', not a finite number" },
        { writtenKitWith ("<param id=\"drive\"", "<param id=\"drive\" value=\"-inf\"/>"), "the value of drive is '-inf', not a finite number" },
        { writtenKitWith ("<param id=\"drive\"", "<param id=\"drive\" value=\"1e999\"/>"), "the value of drive is '1e999', not a finite number" },
        { writtenKitWith ("<param id=\"drive\"", "<param id=\"drive\"/>"), "the <param> for drive has no value" },
        { writtenKitWith ("<param id=\"drive\"", "<param id=\"drive\" vaule=\"0.2\"/>"), "the <param> for drive has an attribute 'vaule' that kits do not have" },
        { writtenKitWith ("<param id=\"drive\"", "<param id=\"drive\" value=\"0.2\" unit=\"%\"/>"),
          "the <param> for drive has an attribute 'unit' that kits do not have" },
        { writtenKitWith ("<param id=\"drive\"", "<param id=\"drvie\" value=\"0.2\"/>"), "unknown parameter 'drvie'" },
        { writtenKitWith ("<param id=\"drive\"", "<param id=\"swing\" value=\"0.2\"/>"), "the parameter swing is given twice" },
        { writtenKitWith ("<param id=\"drive\"", "<param value=\"0.2\"/>"), "a <param> has no id" },
        { writtenKitWith ("<param id=\"drive\"", "<value id=\"drive\">0.2</value>"),
          "unexpected element <value> in <zivokit> (only <param> belongs there)" },
        { writtenKitWith ("<param id=\"drive\"", "drive = 0.2"), "unexpected text in <zivokit>: 'drive = 0.2'" },
        { "<!DOCTYPE z [<!ENTITY a \"aaaa\">]><zivokit format=\"1\">&a;</zivokit>",
          "line 1: declarations such as <!DOCTYPE> or <!ENTITY> have no place in a kit" },
        { "<zivokit format=\"1\">\n\n&a;</zivokit>", "line 3: '&a;' is not a character reference a kit may hold" },
        { "<zivokit format=\"1\">&#0;</zivokit>", "line 1: '&#0;' is not a character reference a kit may hold" },
        { "<zivokit format=\"&#x110000;\"/>", "line 1: '&#x110000;' is not a character reference a kit may hold" },
        { "<zivokit format=\"1\">fish & chips</zivokit>", "line 1: an '&' that starts no character reference (write &amp;)" },
        { "<zivokit format=\"1\"><![CDATA[ x", "the file ends inside a CDATA section: it looks truncated" },
        { juce::String::repeatedString ("<a>", 9), "line 1: elements are nested more than 8 deep" },
        { juce::String::repeatedString ("<a>", 400000), "far larger than any kit" },
    };

    for (const auto& c : cases)
    {
        // Only the first 200 characters are traced, so the 1.2-million-byte case does not flood
        // the output.
        SCOPED_TRACE (c.text.substring (0, 200));
        const auto read = readText (c.text);
        // A refused file gives the error alone: no kit, and none of the notes a readable file
        // could carry.
        EXPECT_FALSE (read.kit.has_value());
        EXPECT_TRUE (read.notes.isEmpty());
        // Messages are matched by their start, since several go on with details after it. The size
        // refusal is the one case matched anywhere in the error; it is picked out by its expected
        // message starting with 'far'.
        EXPECT_TRUE (read.error.startsWith (c.message) || (c.message.startsWith ("far") && read.error.contains (c.message)))
            << "got: " << read.error;
    }
}

TEST (KitFile, BinaryAndForeignBytesAreRefused)
{
    const char withZero[] = "<zivokit format=\"1\">\0</zivokit>";
    // sizeof - 1 drops only the literal's final zero, so the embedded zero byte stays inside the
    // length readKit is given; strlen would have stopped at it.
    EXPECT_EQ (readKit (withZero, sizeof (withZero) - 1).error, "it is not a text file (it holds zero bytes)");
    const char notUtf8[] = "<zivokit format=\"1\" program=\"\xff\xfe\"/>";
    EXPECT_EQ (readKit (notUtf8, sizeof (notUtf8) - 1).error, "it is not UTF-8 text");
    // Lead bytes without their continuation bytes, in a comment the XML reader skips:
    // it once read past the end of such a file. Also overlong forms and surrogates.
    for (const char* bytes : { "<!-- \xd6\xd6\xd6 -->", "<!-- \xc0\xaf -->", "<!-- \xed\xa0\x80 -->",
                               "<!-- \xf4\x90\x80\x80 -->", "<!-- \xe2\x82 -->" })
        EXPECT_EQ (readKit (bytes, std::strlen (bytes)).error, "it is not UTF-8 text") << bytes;
    // Inside the kit, a processing instruction is no part of it, and skipped.
    const char instruction[] = "<zivokit format=\"1\">\n<?xml-stylesheet v?>\n</zivokit>";
    EXPECT_TRUE (readKit (instruction, sizeof (instruction) - 1).kit.has_value());
    // Tags that are not XML, the hang the fuzzer once found in JUCE's reader among them.
    for (const char* text : { "<zivokit format=\"1\"><param id=\"a<b\" value=\"1\"/></zivokit>",
                              "<zivokit format=\"1\"><param idvalue/></zivokit>", "<zivokit format=\"1\"><param id=1/></zivokit>",
                              "<zivokit format=\"1\"><param id=\"a\"value=\"1\"/></zivokit>", "<zivokit format=\"1\"></zivokit x>",
                              "<zivokit format=\"1\">< /></zivokit>",
                              "<zivokit format=\"1\"><param id=\"kick_s0v\"e lau=%\"1\"/><param id=\"<?x\" value=\"?>5\"/></zivokit>" })
        EXPECT_TRUE (readKit (text, std::strlen (text)).error.startsWith ("it is not well-formed XML (line 1, column ")) << text;
    // Line breaks, tabs and spaces around '=', single quotes, and a space before '>' or '/>' are
    // all plain XML, and the kit must read.
    const char spaced[] = "<zivokit\n  format = '1'\tprogram=\"2\" ><param id=\"swing\"\nvalue=\"0.5\" /></zivokit >";
    const auto read = readKit (spaced, sizeof (spaced) - 1);
    ASSERT_TRUE (read.kit.has_value()) << read.error;
    const char accented[] = "<!-- caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\xa5\x81 --><zivokit format=\"1\"/>";
    // Well-formed multi-byte characters in a comment pass, so the UTF-8 check refuses only
    // malformed sequences.
    EXPECT_TRUE (readKit (accented, sizeof (accented) - 1).kit.has_value());
    // A null pointer with a non-zero size is treated as an empty file.
    EXPECT_EQ (readKit (nullptr, 10).error, "the file is empty");
    const char doubled[] = "<zivokit format=\"1\" format=\"1\"/>";
    // A repeated attribute is left to the XML reader, whose message gives the line and column.
    EXPECT_EQ (readKit (doubled, sizeof (doubled) - 1).error, "it is not well-formed XML (line 1, column 21: duplicate attribute)");

    // Every cut of a written kit is refused or, when the cut only loses the end of the
    // file after the kit, read whole: never half a kit.
    const auto written = writeKit (unusualKit()).toStdString();
    // Every seventh prefix length from 0 is tried. Each is shorter than the whole text, and none
    // may give a kit.
    for (size_t length = 0; length < written.size(); length += 7)
    {
        const auto read = readKit (written.data(), length);
        EXPECT_FALSE (read.kit.has_value()) << length;
    }
}

// Random damage to a written kit (bytes changed, dropped, doubled): every result is a
// refusal with a reason or a whole kit within its ranges, never anything between.
TEST (KitFile, RandomlyDamagedKitsAreReadWholeOrRefused)
{
    const auto written = writeKit (unusualKit()).toStdString();
    const auto& table = parameterTable();
    // A fixed seed makes the 3000 rounds the same on every run, so a failing damaged text can be
    // reproduced from the printed bytes.
    juce::Random random (0x21F0);
    int refused = 0;
    for (int round = 0; round < 3000; ++round)
    {
        auto damaged = written;
        // One to four hits per round, each at a random position. A hit overwrites one byte with
        // any value, erases up to 39 bytes (erase stops at the end), or inserts a copy of up to 39
        // of the bytes that follow.
        for (int hits = 1 + random.nextInt (4); --hits >= 0;)
        {
            const auto at = (size_t) random.nextInt ((int) damaged.size());
            switch (random.nextInt (3))
            {
                case 0:  damaged[at] = (char) random.nextInt (256); break;
                case 1:  damaged.erase (at, (size_t) random.nextInt (40)); break;
                default: damaged.insert (at, damaged.substr (at, (size_t) random.nextInt (40))); break;
            }
            // An empty string would give nextInt a range of zero for the next position. A lone '<'
            // keeps at least one byte.
            if (damaged.empty())
                damaged = "<";
        }

        const auto read = readKit (damaged.data(), damaged.size());
        // Exactly one of kit and error must be present. A kit that also has an error, or a result
        // with neither, fails at once.
        ASSERT_NE (read.kit.has_value(), read.error.isNotEmpty()) << damaged;
        if (! read.kit.has_value())
        {
            ++refused;
            continue;
        }
        ASSERT_EQ (read.kit->values.size(), table.size());
        // A kit that gets through must have every value, each inside its parameter's range. Damage
        // to a value therefore either is refused or ends up in range.
        for (size_t i = 0; i < table.size(); ++i)
            ASSERT_TRUE (read.kit->values[i] >= table[i].minimum && read.kit->values[i] <= table[i].maximum) << damaged;
    }
    // Most damage is found; some lands in a comment or changes a value to another.
    EXPECT_GT (refused, 1500);
}

// Files as editors and damage leave them, each with the exact line the user reads:
// text quoted from the file never breaks the line, nor reaches a terminal as a control
// sequence, nor runs on for ever.
TEST (KitFile, RefusalsAreOneLineWithTheFilesTextQuotedSafely)
{
    const auto written = writeKit (defaultKit()).toStdString();
    // Replaces only the text between the quotes of swing's value, so each error comes from that
    // one value. The rest of the written kit is left as it is.
    const auto withSwing = [&written] (const std::string& value)
    {
        auto text = written;
        const auto at = text.find ("<param id=\"swing\" value=\"") + std::strlen ("<param id=\"swing\" value=\"");
        return text.replace (at, text.find ('"', at) - at, value);
    };
    const auto withRoot = [&written] (const std::string& root)
    {
        auto text = written;
        // Replaces the seven characters 'zivokit' where 'zivokit format' first appears, which is
        // the root's start tag. The closing tag keeps its name.
        return text.replace (text.find ("zivokit format"), 7, root);
    };
    const std::string bom = "\xef\xbb\xbf";

    // The expected messages show the escaping. A reference to a line break reads as a real line
    // break and is quoted as \n. A backslash in the text is doubled, so it cannot pass for an
    // escape. Three hundred sevens are cut to 40 followed by '...'.
    const std::pair<std::string, juce::String> cases[] {
        { withSwing ("0.5&#10;half"), "the value of swing is '0.5\\nhalf', not a number" },
        { withSwing ("&#9;&#13;\\x"), "the value of swing is '\\t\\r\\\\x', not a number" },
        // Line breaks and tabs written as they are: XML reads them as spaces.
        { withSwing ("0.5\nhalf\t"), "the value of swing is '0.5 half ', not a number" },
        // Control characters other than those: not XML.
        { withSwing ("\x1b[2J\x1b[31mred"), "it is not well-formed XML (line 139, column 28: not well-formed (invalid token))" },
        { withSwing ("&#27;[2J"), "line 139: '&#27;' is not a character reference a kit may hold" },
        { withSwing ("\xe2\x80\xae" "1.0"), "the value of swing is '\\u202e1.0', not a number" },
        { withSwing (std::string (300, '7') + "x"), "the value of swing is '" + juce::String::repeatedString ("7", 40) + "...', not a number" },
        { withRoot ("kit\x1b"), "it is not well-formed XML (line 3, column 5: not well-formed (invalid token))" },
        { bom + "<zivokit format=\"1\" program=\"\x0c\"/>", "it is not well-formed XML (line 1, column 30: not well-formed (invalid token))" },
        { "<zivokit format=\"1\"><param id=\"x\ny\"/></zivokit>", "unknown parameter 'x y'" },
        { "<zivokit format=\"1\"><param id=\"kick&#13;\"/></zivokit>", "unknown parameter 'kick\\r'" },
        { "<zivokit format=\"1\">\n  line one\n  line two\n</zivokit>", "unexpected text in <zivokit>: 'line one\\n  line two'" },
        // Malformed UTF-8 at the start, in a name and in a value.
        { "\xf0<zivokit format=\"1\"/>", "it is not UTF-8 text" },
        { "<zivokit format=\"1\"><param id=\"kick\xf0_level\" value=\"1\"/></zivokit>", "it is not UTF-8 text" },
        { withSwing ("0.\xc3"), "it is not UTF-8 text" },
    };
    for (const auto& [bytes, message] : cases)
    {
        const auto read = readKit (bytes.data(), bytes.size());
        EXPECT_EQ (read.error, message) << bytes;
        EXPECT_FALSE (read.kit.has_value());
        // Beyond the exact message, no refusal may hold a line feed, carriage return or escape
        // byte.
        EXPECT_FALSE (read.error.containsAnyOf ("\n\r\x1b")) << read.error;
    }

    // A byte-order mark, as editors on Windows write one, and CRLF line ends: read.
    auto windows = bom + juce::String (written).replace ("\n", "\r\n").toStdString();
    // With the mark in front and every \n turned into \r\n, the text must still equal the default
    // kit and must still be recognised by looksLikeKit.
    const auto read = readKit (windows.data(), windows.size());
    ASSERT_TRUE (read.kit.has_value()) << read.error;
    EXPECT_EQ (*read.kit, defaultKit());
    EXPECT_TRUE (looksLikeKit (windows.data(), windows.size()));
}

TEST (KitFile, IsToldApartFromOtherFilesByItsContent)
{
    const auto written = writeKit (defaultKit()).toStdString();
    EXPECT_TRUE (looksLikeKit (written.data(), written.size()));
    const std::string bare = "<zivokit format=\"7\"/>";
    // The sniff accepts a zivokit root whatever its format number. Version checks are left to the
    // reader, which reads only format 1 and older.
    EXPECT_TRUE (looksLikeKit (bare.data(), bare.size()));
    // Empty input, a root name that only begins with zivokit, the name inside a comment, and a
    // name after a malformed byte are all turned away.
    for (const std::string other : { "<PROPERTIES/>", "VST3....", "", "<!-- <zivokit> -->", "<zivokitten/>", "\xf0zivokit" })
        EXPECT_FALSE (looksLikeKit (other.data(), other.size())) << other;
}

// The app's settings reach JUCE's XML reader only when it reads them safely: it reads
// the first 8 kB alone first, so the root element's start tag must end within them
// (a character cut at the boundary made it read past its buffer). What passes, JUCE's
// properties file reads whole.
// Whatever JUCE's own writer puts in the app's settings file, the check lets through and
// JUCE reads back: a file the app wrote is never set aside as damaged.
TEST (KitFile, SettingsJuceWroteAlwaysPassTheCheckAndReadBack)
{
    juce::StringArray values;
    // Each control character from 1 to 31 goes into a value of its own, so each one passes through
    // JUCE's writer and then the check.
    for (juce::juce_wchar c = 1; c < 0x20; ++c)
        values.add (juce::String ("Kit ") + juce::String::charToString (c) + " name");
    values.add (juce::String::fromUTF8 ("\xe2\x80\x8e\xd7\xa9\xd7\x9c\xd7\x95\xd7\x9d \xe2\x80\xae mark \xe2\x80\xac")); // bidirectional marks
    values.add (juce::String::repeatedString ("long \xc3\xa9 ", 5000));
    // A value that puts a control character's reference right at the first 8 kB's end.
    for (int padding = 8150; padding < 8200; padding += 7)
        values.add (juce::String::repeatedString ("p", padding) + juce::String::charToString (1));

    // One temporary file is rewritten for each value in turn.
    const juce::TemporaryFile file ("settings");
    for (const auto& value : values)
    {
        {
            // This PropertiesFile lives only in the inner block, so it is gone before the bytes
            // are loaded and before the file is read back.
            juce::PropertiesFile written (file.getFile(), {});
            written.setValue ("recentKit", value);
            written.setValue ("filterState", "abc");
            ASSERT_TRUE (written.save());
        }
        juce::MemoryBlock bytes;
        ASSERT_TRUE (file.getFile().loadFileAsData (bytes));
        // An empty string from the check means the file passes. The quoted start of the value
        // names the case that failed.
        EXPECT_EQ (checkXmlForJuceReader (bytes.getData(), bytes.getSize()), "") << value.substring (0, 40).quoted();
        const juce::PropertiesFile read (file.getFile(), {});
        EXPECT_EQ (read.getValue ("recentKit"), value) << value.substring (0, 40).quoted();
        EXPECT_EQ (read.getValue ("filterState"), "abc");
    }

    // Forbidden references JUCE never writes stay refused: zero, and leading zeros.
    for (const auto* reference : { "&#0;", "&#01;", "&#x0;" })
    {
        // A minimal properties file that differs only in the reference inside the value, so only
        // that reference can cause the refusal.
        const std::string text = std::string ("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<PROPERTIES><VALUE name=\"a\" val=\"") + reference + "\"/></PROPERTIES>\n";
        EXPECT_NE (checkXmlForJuceReader (text.data(), text.size()), "") << reference;
    }
}

TEST (KitFile, SettingsReachJucesXmlReaderOnlyWhenItReadsThemSafely)
{
    const std::string declaration = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n";
    const std::string value = "<VALUE name=\"filterState\" val=\"abc\"/></PROPERTIES>\n";
    // A root start tag that ends after `length` bytes of the file, its attribute padded
    // with `padding` and ended by a four-byte character.
    const auto rootEndingAt = [&] (size_t length, char padding)
    {
        std::string text = declaration + "<PROPERTIES note=\"";
        // The last 6 bytes are a four-byte character, the closing quote and '>'. The padding is
        // therefore length minus the prefix minus 6, and '>' is byte number length. For 8196, the
        // character fills bytes 8191 to 8194 counting from 1, straddling the 8192 boundary.
        text.append (length - text.size() - 6, padding);
        return text + "\xf0\x9f\xa5\x81\">" + value;
    };
    const auto longRootMessage = "its root element's start tag runs past its first 8 kB";
    const struct
    {
        const char* name;
        std::string text;
        const char* error;
    } cases[] {
        { "as JUCE writes it", declaration + "<PROPERTIES>\n  " + value, "" },
        { "with a byte-order mark", "\xef\xbb\xbf" + declaration + "<PROPERTIES>" + value, "" },
        { "a long value after the root's start tag", declaration + "<PROPERTIES><VALUE name=\"long\" val=\"" + std::string (20000, 'y') + "\xc3\xa9\"/>" + value, "" },
        { "a root start tag that ends at 8 kB", rootEndingAt (8192, 'x'), "" },
        { "a root start tag that ends a byte later", rootEndingAt (8193, 'x'), longRootMessage },
        { "a character cut at 8 kB", rootEndingAt (8196, 'x'), longRootMessage },
        { "a comment before the root past 8 kB", declaration + "<!-- " + std::string (9000, 'z') + " --><PROPERTIES>" + value, longRootMessage },
        { "not UTF-8", declaration + "<PROPERTIES note=\"\xf0\">" + value, "it is not UTF-8 text" },
    };
    const juce::TemporaryFile file ("settings");
    for (const auto& [name, text, error] : cases)
    {
        EXPECT_EQ (checkXmlForJuceReader (text.data(), text.size()), error) << name;
        // Only files the check passes go on to JUCE's properties file, which must then find
        // filterState in them.
        if (*error != 0)
            continue;
        ASSERT_TRUE (file.getFile().replaceWithData (text.data(), text.size()));
        juce::PropertiesFile settings (file.getFile(), {});
        EXPECT_EQ (settings.getValue ("filterState"), "abc") << name;
    }
}

// Text quoted in a message: one line whatever it holds, escapes told apart from the
// text, and long text shortened.
TEST (KitFile, QuotedTextIsEscapedAndShortened)
{
    // Escapes start with a backslash, and a backslash in the text is doubled, so '\n' in the
    // output can only come from a line break. Accented letters stay as they are. Sixty characters
    // of 'ab' keep 40 at the default limit, with '...' placed inside the quotes.
    const std::pair<juce::String, juce::String> cases[] {
        { "plain", "'plain'" },
        { "two\nlines\r\n", "'two\\nlines\\r\\n'" },
        { "\x1b[31mred\x07", "'\\x1b[31mred\\x07'" },
        { "tab\there", "'tab\\there'" },
        { "back\\slash", "'back\\\\slash'" },
        { juce::String::fromUTF8 ("caf\xc3\xa9 \xe2\x80\xae" "evil \xc2\x9b"), juce::String::fromUTF8 ("'caf\xc3\xa9 \\u202eevil \\x9b'") },
        { juce::String::repeatedString ("ab", 30), "'" + juce::String::repeatedString ("ab", 20) + "...'" },
    };
    for (const auto& [text, expected] : cases)
        EXPECT_EQ (zivo::quoted (text), expected);
    // A limit of 3 keeps 'abc'.
    EXPECT_EQ (zivo::quoted ("abcdef", 3), "'abc...'");
}

// The damage that once corrupted memory: sniffed, read and opened as a source (every
// path a file's bytes take), each shape is refused or read whole.
TEST (KitFile, DamagedShapesAreSniffedAndRefusedSafely)
{
    const auto written = writeKit (defaultKit()).toStdString();
    const auto firstParam = written.find ("<param");
    std::vector<std::string> shapes;
    // For each of five bytes there are three shapes: the first <param>'s '<' replaced by the byte,
    // the text cut just after that byte, and the same text with the root's '<' replaced as well.
    for (const char lead : { '\xf0', '\xe0', '\xc3', '\xff', '\x80' })
    {
        auto replaced = written;
        replaced[firstParam] = lead;
        shapes.push_back (replaced);
        shapes.push_back (replaced.substr (0, firstParam + 1));
        replaced[written.find ("<zivokit")] = lead;
        shapes.push_back (replaced);
    }
    // About nine more prefixes, one every ninth of the file, starting at a single byte.
    for (size_t cut = 1; cut < written.size(); cut += written.size() / 9)
        shapes.push_back (written.substr (0, cut));
    auto repeated = written;
    // A kit with 300 of its own bytes from the first <param> repeated in place, which may split a
    // tag in the middle.
    repeated.insert (firstParam, written.substr (firstParam, 300));
    shapes.push_back (repeated);

    for (const auto& shape : shapes)
    {
        // The sniff's answer is ignored; it only has to return on each shape.
        juce::ignoreUnused (looksLikeKit (shape.data(), shape.size()));
        const auto read = readKit (shape.data(), shape.size());
        // readKit and readKitSource must each give exactly one of a kit or an error.
        // readKitSource's error must also stay on one line.
        EXPECT_NE (read.kit.has_value(), read.error.isNotEmpty());
        const auto source = readKitSource (shape.data(), shape.size());
        EXPECT_NE (source.kit.has_value(), source.error.isNotEmpty());
        EXPECT_FALSE (source.error.containsAnyOf ("\n\r")) << source.error;
    }
    auto flipped = written;
    flipped[firstParam] = '\xf0';
    // Through readKitSource, the byte in place of the first <param>'s '<' gives the same 'not
    // UTF-8' message that readKit gives.
    EXPECT_EQ (readKitSource (flipped.data(), flipped.size()).error, "it is not UTF-8 text");
}

TEST (KitFile, WritingReplacesTheFileWholeAndNamesFailures)
{
    // TemporaryFile only supplies an unused path. Neither folder is created by the test, so
    // writeKitFile must make both itself.
    const juce::TemporaryFile folderName;
    const auto folder = folderName.getFile();
    const auto file = folder.getChildFile ("sub").getChildFile ("My Kit.zivokit");

    EXPECT_EQ (writeKitFile (unusualKit(), file), "");
    // A kit's name is its file name without the extension.
    EXPECT_EQ (kitName (file), "My Kit");
    const auto read = readKitFile (file);
    ASSERT_TRUE (read.kit.has_value()) << read.error;
    EXPECT_EQ (*read.kit, unusualKit());
    // Only the kit is left in the folder, so writing leaves no side file behind.
    EXPECT_EQ (folder.getChildFile ("sub").getNumberOfChildFiles (juce::File::findFilesAndDirectories | juce::File::ignoreHiddenFiles), 1);

    // A path that is a folder is not replaced; the error names it as a folder.
    EXPECT_TRUE (writeKitFile (defaultKit(), folder.getChildFile ("sub")).contains ("is a folder"));
    EXPECT_EQ (readKitFile (folder.getChildFile ("absent.zivokit")).error, "there is no such file");
    folder.deleteRecursively();
}

TEST (KitFile, TheUserKitFolderFollowsXdgDataHome)
{
    const auto saved = juce::SystemStats::getEnvironmentVariable ("XDG_DATA_HOME", {});
    // JUCE's getter gives the same empty default whether the variable is unset or empty. getenv
    // records whether it was set, and only then is the saved value put back at the end.
    const bool wasSet = std::getenv ("XDG_DATA_HOME") != nullptr;

    ::setenv ("XDG_DATA_HOME", "/tmp/zivo-data", 1);
    // An absolute XDG_DATA_HOME is used as the data folder.
    EXPECT_EQ (userKitFolder().getFullPathName(), "/tmp/zivo-data/QEL ZIVO/Kits");
    ::setenv ("XDG_DATA_HOME", "relative/ignored", 1);
    // A relative value is ignored, and the folder falls back to ~/.local/share, as when the
    // variable is unset.
    EXPECT_EQ (userKitFolder(), juce::File ("~/.local/share/QEL ZIVO/Kits"));
    ::unsetenv ("XDG_DATA_HOME");
    EXPECT_EQ (userKitFolder(), juce::File ("~/.local/share/QEL ZIVO/Kits"));

    if (wasSet)
        ::setenv ("XDG_DATA_HOME", saved.toRawUTF8(), 1);
}

// ------------------------------------------------------------------ kits and the processor
TEST (KitTransfer, AKitAppliedToAnotherInstanceGivesEveryValueAndTheProgram)
{
    ZivoProcessor first;
    // Program 3 is set first, so applyKit must change it to the kit's 2.
    first.setCurrentProgram (3);
    const auto kit = unusualKit();
    applyKit (first, kit);
    EXPECT_EQ (first.getCurrentProgram(), 2);

    const auto captured = captureKit (first);
    EXPECT_EQ (captured.program, 2);
    // The kit goes through text, so the second instance receives what a saved file would carry.
    const auto read = readText (writeKit (captured));
    ASSERT_TRUE (read.kit.has_value());

    ZivoProcessor second;
    applyKit (second, *read.kit);
    EXPECT_EQ (second.getCurrentProgram(), 2);
    // The normalised values the host sees must match one by one.
    for (int i = 0; i < Params::kNumParameters; ++i)
        EXPECT_EQ (second.getParameters()[i]->getValue(), first.getParameters()[i]->getValue()) << i;
    EXPECT_EQ (captureKit (second), captured);
}

// A kit holds what the processor plays: every value exactly as the audio thread reads
// it, whatever set it (its defaults, a program, a kit, a saved state, one edited by
// hand with values off the parameters' grids and out of their ranges, or one that lacks
// some values).
TEST (KitTransfer, ACapturedKitHoldsTheValuesTheAudioThreadPlays)
{
    // Builds a PARAMETERS tree with one PARAM child per index. A NaN from valueOf leaves that
    // parameter out, which is how the last step leaves out every even index.
    const auto stateWith = [] (const std::function<float (int)>& valueOf)
    {
        juce::ValueTree tree ("PARAMETERS");
        for (int i = 0; i < Params::kNumParameters; ++i)
            if (const float value = valueOf (i); ! std::isnan (value))
                tree.appendChild (juce::ValueTree ("PARAM", { { "id", parameterTable()[(size_t) i].id }, { "value", value } }), nullptr);
        juce::MemoryBlock state;
        juce::MemoryOutputStream stream (state, false);
        tree.writeToStream (stream);
        return state;
    };
    const auto restore = [] (const juce::MemoryBlock& state)
    { return [state] (ZivoProcessor& processor) { processor.setStateInformation (state.getData(), (int) state.getSize()); }; };

    // The steps run one after another on the same processor, each starting from what the one
    // before left. The hand-edited values are (i % 7) * 0.3456789 - 0.61 plus a tiny per-index
    // offset. Index 0 gives -0.61, and index 1 gives about -0.2643.
    const std::pair<const char*, std::function<void (ZivoProcessor&)>> steps[] {
        { "fresh", [] (ZivoProcessor&) {} },
        { "program 1", [] (ZivoProcessor& processor) { processor.setCurrentProgram (1); } },
        { "program 3", [] (ZivoProcessor& processor) { processor.setCurrentProgram (3); } },
        { "unusual kit", [] (ZivoProcessor& processor) { applyKit (processor, unusualKit()); } },
        { "default kit", [] (ZivoProcessor& processor) { applyKit (processor, defaultKit()); } },
        { "hand-edited state", restore (stateWith ([] (int i) { return (float) (i % 7) * 0.3456789f - 0.61f + (float) i * 1.0e-7f; })) },
        { "state lacking values", restore (stateWith ([] (int i) { return i % 2 == 0 ? std::nanf ("") : 0.123456f; })) },
    };
    ZivoProcessor processor;
    for (const auto& [name, step] : steps)
    {
        step (processor);
        const auto kit = captureKit (processor);
        EXPECT_EQ (kit.program, processor.getCurrentProgram()) << name;
        for (int i = 0; i < Params::kNumParameters; ++i)
        {
            const auto& id = parameterTable()[(size_t) i].id;
            // getRawParameterValue is what the audio thread reads. EXPECT_EQ demands the identical
            // float, with no tolerance.
            EXPECT_EQ (kit.values[(size_t) i], processor.apvts.getRawParameterValue (id)->load()) << name << ": " << id;
        }
    }
}

// Loading a kit tells the host about every parameter inside a gesture of its own.
TEST (KitTransfer, EveryParameterChangesInsideAGesture)
{
    // Logs each listener call as a short string, in the order the processor makes the calls.
    struct Recorder final : juce::AudioProcessorListener
    {
        std::vector<std::string> events;
        void audioProcessorParameterChanged (juce::AudioProcessor*, int index, float) override { events.push_back ("set " + std::to_string (index)); }
        void audioProcessorChanged (juce::AudioProcessor*, const ChangeDetails& details) override { if (details.programChanged) events.push_back ("program"); }
        void audioProcessorParameterChangeGestureBegin (juce::AudioProcessor*, int index) override { events.push_back ("begin " + std::to_string (index)); }
        void audioProcessorParameterChangeGestureEnd (juce::AudioProcessor*, int index) override { events.push_back ("end " + std::to_string (index)); }
    };

    ZivoProcessor processor;
    Recorder recorder;
    processor.addListener (&recorder);
    applyKit (processor, unusualKit());
    processor.removeListener (&recorder);

    // One begin, set and end per parameter, plus a single program change, gives 3 × parameters + 1
    // events.
    ASSERT_EQ (recorder.events.size(), (size_t) Params::kNumParameters * 3 + 1);
    for (int i = 0; i < Params::kNumParameters; ++i)
    {
        // For index i the three events sit at 3i, 3i + 1 and 3i + 2. Each parameter's gesture
        // therefore closes before the next one opens, in host order.
        EXPECT_EQ (recorder.events[(size_t) i * 3], "begin " + std::to_string (i));
        EXPECT_EQ (recorder.events[(size_t) i * 3 + 1], "set " + std::to_string (i));
        EXPECT_EQ (recorder.events[(size_t) i * 3 + 2], "end " + std::to_string (i));
    }
    EXPECT_EQ (recorder.events.back(), "program");
}

TEST (KitTransfer, LoadsKitsAppSettingsAndRefusesOtherFiles)
{
    const juce::TemporaryFile folderName;
    const auto folder = folderName.getFile();
    // The folder is created here, because the settings and kit files are written straight into it.
    folder.createDirectory();

    ZivoProcessor source;
    applyKit (source, unusualKit());

    // The app's settings file, as JUCE's properties file writes it.
    juce::MemoryBlock state;
    source.getStateInformation (state);
    juce::PropertiesFile::Options options;
    options.applicationName = "settings";
    options.filenameSuffix = ".settings";
    options.folderName = folder.getFullPathName();
    juce::PropertiesFile settings (folder.getChildFile ("app.settings"), options);
    // The processor's state goes into the settings file as Base64 under filterState, as the
    // foreign settings case below also lays it out.
    settings.setValue ("filterState", state.toBase64Encoding());
    ASSERT_TRUE (settings.save());

    const auto kitFile = folder.getChildFile ("a.zivokit");
    ASSERT_EQ (writeKitFile (captureKit (source), kitFile), "");

    // A kit file and the settings file must both load and report their kind. Each must leave a
    // fresh target holding the same kit as the source.
    for (const auto& [file, kind] : { std::pair { kitFile, SourceKind::kit }, std::pair { folder.getChildFile ("app.settings"), SourceKind::appSettings } })
    {
        ZivoProcessor target;
        const auto result = loadKitSource (target, file);
        ASSERT_TRUE (result.loaded) << result.error;
        EXPECT_EQ (result.kind, kind);
        EXPECT_EQ (captureKit (target), captureKit (source));
    }

    const auto write = [&] (const juce::String& name, const juce::String& text)
    {
        const auto file = folder.getChildFile (name);
        file.replaceWithText (text);
        return file;
    };
    const auto writeBytes = [&] (const juce::String& name, const std::string& bytes)
    {
        const auto file = folder.getChildFile (name);
        file.replaceWithData (bytes.data(), bytes.size());
        return file;
    };
    // Built with an explicit length of 8, because the literal holds zero bytes that the
    // char-pointer constructor would stop at.
    const std::string presetStart ("VST3\x01\0\0\0", 8);
    juce::MemoryBlock foreignState;
    {
        // Same tree shape as a real state, but with only the id cutoff. It decodes, yet holds no
        // ZIVO values.
        juce::ValueTree foreign ("PARAMETERS");
        foreign.appendChild (juce::ValueTree ("PARAM", { { "id", "cutoff" }, { "value", 1.0 } }), nullptr);
        juce::MemoryOutputStream stream (foreignState, false);
        foreign.writeToStream (stream);
    }
    const auto rawState = folder.getChildFile ("raw.state");
    // The state bytes exactly as getStateInformation gave them, with no wrapping.
    rawState.replaceWithData (state.getData(), state.getSize());

    // Among the preset cases, 32 'A's are hex digits that name no known class, and a four-byte
    // character in their place fails the hex check. A known class id reaches the missing chunk
    // list in either letter case.
    const std::pair<juce::File, juce::String> refusals[] {
        { folder.getChildFile ("absent"), "there is no such file" },
        { folder, "it is a folder" },
        { write ("notes.txt", "hello"), "it is neither a kit (.zivokit), a VST 3 preset (.vstpreset) nor the app's settings file" },
        { write ("other.settings", "<PROPERTIES><VALUE name=\"filterState\" val=\"" + foreignState.toBase64Encoding() + "\"/></PROPERTIES>"),
          "the settings file holds no ZIVO state: it belongs to another plug-in or is damaged" },
        { write ("empty.settings", "<PROPERTIES><VALUE name=\"tempo\" val=\"120\"/></PROPERTIES>"), "it is a settings file without a saved plug-in state" },
        { write ("bad.zivokit", "<zivokit format=\"3\"/>"), "the kit is of format version 3, from a newer ZIVO" },
        { write ("short.vstpreset", "VST3\x01"), "it is a VST 3 preset cut short (its header is incomplete)" },
        { writeBytes ("other.vstpreset", presetStart + std::string (32, 'A') + "xxxxxxxx"),
          "it is a VST 3 preset of another plug-in (class AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA), not of QEL ZIVO or QEL ZIVO Multi" },
        { writeBytes ("unicode.vstpreset", presetStart + "\xf0\x9f\xa5\x81" + std::string (28, 'A') + "xxxxxxxx"),
          "it is a damaged VST 3 preset (its class identifier is not 32 hexadecimal digits)" },
        { writeBytes ("nolist.vstpreset", presetStart + vst3ClassIdTexts()[0].toStdString() + "xxxxxxxx"), "it is a damaged VST 3 preset (its chunk list is missing)" },
        { writeBytes ("nolist-multi.vstpreset", presetStart + vst3ClassIdTexts()[1].toLowerCase().toStdString() + "xxxxxxxx"),
          "it is a damaged VST 3 preset (its chunk list is missing)" },
        { rawState, "it is a raw saved plug-in state (zivo-render reads those with --state), not a kit" },
    };
    for (const auto& [file, message] : refusals)
    {
        ZivoProcessor target;
        // Each target is moved off its default program first. A refused load that still reset the
        // program, or any value, would then change the captured kit.
        target.setCurrentProgram (1);
        const auto before = captureKit (target);
        const auto result = loadKitSource (target, file);
        EXPECT_FALSE (result.loaded) << file.getFileName();
        EXPECT_TRUE (result.error.startsWith (message)) << file.getFileName() << ": " << result.error;
        EXPECT_EQ (captureKit (target), before) << file.getFileName();
    }
    // Removes the folder along with every file the test wrote into it.
    folder.deleteRecursively();
}
