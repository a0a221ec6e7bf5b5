#pragma once

#include <juce_core/juce_core.h>

#include <optional>
#include <string>
#include <vector>

// The kit file (.zivokit): a whole kit, its sound and its pattern, as a small XML
// document that people can read, write by hand and keep under version control:
//
//   <zivokit format="1" program="1" tempo="92">
//     <param id="kick_level" value="0.8"/>
//     ...
//   </zivokit>
//
// One reader and one writer, shared by the plug-ins, the app and zivo-render. Kit
// files come from anywhere (mail, the web, an editor): the reader refuses anything
// it cannot read whole, saying what is wrong, and never returns half a kit.
namespace zivo::kit
{
// The format this build writes, and the newest it reads.
constexpr int kFormatVersion = 1;
// With its dot, as juce::File::hasFileExtension and file choosers take it.
constexpr const char* kFileExtension = ".zivokit";
// Files larger than this are not kits (a kit written by ZIVO takes about 6 kB).
constexpr juce::int64 kMaxFileBytes = 1 << 20;
// The tempos a kit may name, in BPM: those the app's own transport plays.
constexpr double kSlowestKitTempo = 20.0;
constexpr double kFastestKitTempo = 300.0;

struct Kit
{
    // The program the kit was made from (0 to 3), as the host's program list numbers it.
    int program = 0;
    // Every parameter's value in its own units (dB for "volume", 0 or 1 for the
    // switches), in the parameters' host order. Always all of them.
    std::vector<float> values;
    // The tempo the kit is meant to be played at, in BPM, for a kit that names one (the
    // factory kits do). Not a parameter: a plug-in plays at its host's tempo, and the
    // app and zivo-render take it when they set the tempo themselves. A kit without
    // one is written exactly as before tempos existed.
    std::optional<double> tempo;

    bool operator== (const Kit&) const = default;
};

struct ReadResult
{
    // Empty when the file was refused.
    std::optional<Kit> kit;
    // Why it was refused: one line, for a person.
    juce::String error;
    // What was read other than as written (a value clamped into its range, values
    // missing and given their defaults), one line each; the kit is usable.
    juce::StringArray notes;
};

// The parameters a kit holds, in host order: their identifiers, ranges and defaults
// as the plug-in's parameter layout declares them.
struct ParameterInfo
{
    juce::String id;
    float minimum = 0.0f, maximum = 1.0f, defaultValue = 0.0f;
    bool isSwitch = false;
};
const std::vector<ParameterInfo>& parameterTable();
// The index of a parameter in the table, or -1.
int parameterIndex (const juce::String& id);
// A kit of every parameter's default and program 0.
Kit defaultKit();

ReadResult readKit (const void* data, size_t numBytes);
ReadResult readKitFile (const juce::File& file);

juce::String writeKit (const Kit& kit);
// A tempo as kit files write it: "92", "87.5".
juce::String formatTempo (double bpm);
// Writes through a temporary file beside the destination, so a failure never leaves a
// half-written kit under its name. Returns an error message, empty on success.
juce::String writeKitFile (const Kit& kit, const juce::File& destination);

// An XML element as the reader gives it: its tag, its attributes in their order and
// its children, the text between them as children without a tag.
struct XmlNode
{
    juce::String tag;  // empty for text
    juce::String text; // a text node's
    std::vector<std::pair<juce::String, juce::String>> attributes;
    std::vector<XmlNode> children;

    bool isText() const { return tag.isEmpty(); }
    // The attribute's value, or null when the element has no such attribute.
    const juce::String* attribute (const char* name) const;
};

// Parses XML from bytes as the kit reader does (expat, at most kMaxFileBytes of UTF-8
// text, an optional byte-order mark, no document type declaration, nesting within
// eight levels), for other XML files read from anywhere (the app's settings). Empty,
// with the one-line reason in `error`, when the bytes are refused.
std::optional<XmlNode> parseXml (const void* data, size_t numBytes, juce::String& error);

// JUCE's own XML reader, which reads the app's settings file (a properties file), first
// reads a file's first 8 kB alone, for its root element's name, cut wherever they end:
// cut inside a character, it reads on past the cut. So it is given only what parseXml
// accepts and whose root element's start tag ends within those bytes. Empty when it may
// be given the bytes; otherwise why not, in one line.
juce::String checkXmlForJuceReader (const void* data, size_t numBytes);
constexpr int kJuceXmlFirstReadBytes = 8192;
// JUCE's XML writer writes a control character in a value (a kit's file name may hold
// one) as a character reference, &#1; to &#31;, which XML 1.0 forbids and expat
// refuses; JUCE's reader takes it back. The bytes with each such reference read as a
// tab or a space, written with as many digits, so that every byte keeps its place:
// what checkXmlForJuceReader parses.
std::string withJucesControlReferencesAllowed (const void* data, size_t numBytes);

// True for the bytes of a kit file: an XML document whose root is <zivokit>, whatever
// else is wrong with it. Used to tell kits from other files by content, before they
// are known to be text.
bool looksLikeKit (const void* data, size_t numBytes);

// ZIVO's folder among the user's data: $XDG_DATA_HOME/QEL ZIVO, by default
// ~/.local/share/QEL ZIVO. Not created here.
juce::File userDataFolder();
// Where the user's kits live: $XDG_DATA_HOME/QEL ZIVO/Kits, by default
// ~/.local/share/QEL ZIVO/Kits. Not created here.
juce::File userKitFolder();
// The kit files directly in the user's kit folder, sorted by name.
juce::Array<juce::File> userKits();
// A kit's name as menus and titles show it: its file name without the extension.
juce::String kitName (const juce::File& file);
}
