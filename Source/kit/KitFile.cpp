/*
 * Reads and writes kit files. Reading goes through parseOrRefuse, which checks size, zero bytes
 * and UTF-8 before Expat builds an XmlNode tree, refusing document type declarations and nesting
 * deeper than kMaxNesting. readDocument then checks the root and each <param> against the
 * parameter table, clamping out-of-range values with a note and giving absent ones their defaults.
 * Every refusal is thrown as a Refusal and caught at the public entry points, which turn it into
 * an error string. Writing emits the parameters in table order and replaces the destination
 * through a temporary file.
 */
#include "KitFile.h"

#include "FactoryKits.h"

#include "plugin/Parameters.h"
#include "plugin/Presets.h"
#include "services/UntrustedText.h"

#include <expat.h>

#include <cctype>
#include <string>

#include <algorithm>
#include <charconv>
#include <cstring>
#include <cmath>
#include <string_view>
#include <unordered_map>

namespace zivo::kit
{
namespace
{
// Deeper than any kit (which needs two levels): nothing a kit holds is nested, and the
// tree built from a file stays shallow.
constexpr int kMaxNesting = 8;

// The root element's name, matched exactly and with case by both readDocument and looksLikeKit.
const char* const kRootTag = "zivokit";
const char* const kParamTag = "param";
// What editors that write a byte-order mark put before UTF-8 text.
constexpr std::string_view kUtf8ByteOrderMark { "\xef\xbb\xbf" };

// Reasons for refusing, carried out of the checks below.
struct Refusal
{
    // Shown to people as the reason a file was refused; stop and describeError put the line in
    // front of it where they can.
    juce::String message;
};

juce::String lineText (XML_Size line) { return "line " + juce::String ((juce::uint64) line) + ": "; }

// The bytes after a byte-order mark, if the text starts with one.
std::string_view withoutByteOrderMark (std::string_view text)
{
    // Text shorter than the mark compares unequal and is returned whole.
    return text.substr (text.substr (0, kUtf8ByteOrderMark.size()) == kUtf8ByteOrderMark ? kUtf8ByteOrderMark.size() : 0);
}

// ------------------------------------------------------------------ the XML parser
// Expat reads the bytes (well-formed UTF-8, proved before, whatever the document's
// own declaration says) into a tree of XmlNode. A document type declaration stops it:
// kits have no use for one, and its entities are what an XML bomb is made of.
// Expat's own strings are proved well-formed UTF-8 by the parser before they reach
// the handlers below.
class ExpatTreeBuilder
{
public:
    // Naming the encoding here makes Expat read the bytes as UTF-8 whatever the document's own
    // declaration says.
    ExpatTreeBuilder() : parser (XML_ParserCreate ("UTF-8"))
    {
        // A throw from the constructor skips the destructor, so a null parser is never freed.
        if (parser == nullptr)
            throw Refusal { "there is not enough memory to read it" };
        XML_SetUserData (parser, this);
        XML_SetElementHandler (parser, onStart, onEnd);
        XML_SetCharacterDataHandler (parser, onText);
        XML_SetStartDoctypeDeclHandler (parser, onDoctype);
        XML_SetEntityDeclHandler (parser, onEntity);
        // Parameter entities, internal or external, are never parsed.
        XML_SetParamEntityParsing (parser, XML_PARAM_ENTITY_PARSING_NEVER);
    }

    ~ExpatTreeBuilder() { XML_ParserFree (parser); }
    ExpatTreeBuilder (const ExpatTreeBuilder&) = delete;
    ExpatTreeBuilder& operator= (const ExpatTreeBuilder&) = delete;

    XmlNode parse (std::string_view text)
    {
        // The whole text goes in one final call and the tree is moved out, so each builder parses
        // once.
        if (XML_Parse (parser, text.data(), (int) text.size(), XML_TRUE) == XML_STATUS_OK)
            return std::move (root);
        // Stopping the parser makes XML_Parse fail, so a handler's own reason is thrown in place
        // of Expat's.
        if (refusal.has_value())
            throw *refusal;
        throw Refusal { describeError (text) };
    }

    // The bytes from the start of the text through the end of the root element's start
    // tag, once parsed.
    size_t getRootStartTagEnd() const noexcept { return rootStartTagEnd; }

private:
    XML_Parser parser;
    XmlNode root;
    // Tells a file with no root at all from one whose root was opened and never closed.
    bool rootStarted = false;
    size_t rootStartTagEnd = 0;
    // These pointers stay valid because children are only ever added to the innermost open
    // element, and no ancestor's list changes while a descendant is open.
    std::vector<XmlNode*> open; // innermost last
    // Expat may hand over one run of text in several pieces; they are gathered here and become one
    // node at the next tag.
    std::string pendingText;    // text since the last tag, in UTF-8
    std::optional<Refusal> refusal;

    static ExpatTreeBuilder& self (void* data) { return *static_cast<ExpatTreeBuilder*> (data); }

    // Only the first reason is kept; XML_FALSE makes the stop final rather than resumable.
    void stop (const juce::String& message)
    {
        if (! refusal.has_value())
            refusal = Refusal { lineText (XML_GetCurrentLineNumber (parser)) + message };
        XML_StopParser (parser, XML_FALSE);
    }

    void flushText()
    {
        // Text outside the root is dropped, and an empty run adds no node.
        if (! open.empty() && ! pendingText.empty())
        {
            XmlNode text;
            text.text = juce::String::fromUTF8 (pendingText.data(), (int) pendingText.size());
            open.back()->children.push_back (std::move (text));
        }
        pendingText.clear();
    }

    static void XMLCALL onStart (void* data, const XML_Char* name, const XML_Char** attributes)
    {
        auto& builder = self (data);
        // Depth is checked before the element is added: with eight elements open, a ninth is
        // refused.
        if ((int) builder.open.size() >= kMaxNesting)
            return builder.stop ("elements are nested more than " + juce::String (kMaxNesting) + " deep");
        builder.flushText();

        XmlNode element;
        element.tag = juce::String::fromUTF8 (name);
        // Expat passes the attributes as name and value pairs ending in a null.
        for (auto* attribute = attributes; *attribute != nullptr; attribute += 2)
            element.attributes.emplace_back (juce::String::fromUTF8 (attribute[0]), juce::String::fromUTF8 (attribute[1]));

        if (builder.open.empty())
        {
            builder.root = std::move (element);
            builder.rootStarted = true;
            // Where the start tag begins plus its length in bytes, counted in the text given to
            // parse, so after any byte-order mark.
            builder.rootStartTagEnd = (size_t) XML_GetCurrentByteIndex (builder.parser) + (size_t) XML_GetCurrentByteCount (builder.parser);
            builder.open.push_back (&builder.root);
        }
        else
        {
            auto& children = builder.open.back()->children;
            children.push_back (std::move (element));
            // The pointer goes to the element just pushed, now the innermost open one.
            builder.open.push_back (&children.back());
        }
    }

    static void XMLCALL onEnd (void* data, const XML_Char*)
    {
        auto& builder = self (data);
        builder.flushText();
        if (! builder.open.empty())
            builder.open.pop_back();
    }

    static void XMLCALL onText (void* data, const XML_Char* text, int length)
    {
        auto& builder = self (data);
        // Whitespace before or after the root never reaches the tree.
        if (! builder.open.empty())
            builder.pendingText.append (text, (size_t) length);
    }

    static void XMLCALL onDoctype (void* data, const XML_Char*, const XML_Char*, const XML_Char*, int)
    {
        // Refused at the start of the declaration, before anything inside it is read.
        self (data).stop ("declarations such as <!DOCTYPE> or <!ENTITY> have no place in a kit");
    }

    static void XMLCALL onEntity (void* data, const XML_Char*, int, const XML_Char*, int, const XML_Char*,
                                  const XML_Char*, const XML_Char*, const XML_Char*)
    {
        // Entity declarations get the same refusal.
        self (data).stop ("declarations such as <!DOCTYPE> or <!ENTITY> have no place in a kit");
    }

    // Expat's reason, said as the kit reader says it where it can tell more: where the
    // file ends early, which elements are crossed, what an '&' was meant to be.
    juce::String describeError (std::string_view text) const
    {
        const auto code = XML_GetErrorCode (parser);
        const auto where = lineText (XML_GetCurrentLineNumber (parser));
        // Expat's index can be -1 when it has none; that is read as 0.
        const auto index = (size_t) std::max ((XML_Index) 0, XML_GetCurrentByteIndex (parser));
        const auto at = index < text.size() ? text.substr (index) : std::string_view();

        // Expat points at the name of a crossed end tag, and at the character after
        // a '<' or '&' that starts nothing.
        const auto before = index > 0 && index <= text.size() ? text[index - 1] : '\0';
        // Expat reports no elements both when there is no root and when the input ends with the
        // root still open; rootStarted picks the second case.
        if (code == XML_ERROR_NO_ELEMENTS && rootStarted)
            return "the file ends before its elements are closed: it looks truncated";
        if (code == XML_ERROR_UNCLOSED_CDATA_SECTION)
            return "the file ends inside a CDATA section: it looks truncated";
        if (code == XML_ERROR_UNCLOSED_TOKEN || code == XML_ERROR_PARTIAL_CHAR)
            return "the file ends inside " + unclosedTokenKind (at) + ": it looks truncated";
        // Names the innermost open element and the end tag that crossed it, as in "<a> is not
        // closed before </b>".
        if (code == XML_ERROR_TAG_MISMATCH && ! open.empty())
            return where + "<" + escaped (open.back()->tag) + "> is not closed before </" + nameAt (at) + ">";
        // An end tag met after the root has already closed.
        if (code == XML_ERROR_INVALID_TOKEN && before == '<' && at.starts_with ("/") && rootStarted && open.empty())
            return where + "</" + nameAt (at.substr (1)) + "> closes no element";
        if (code == XML_ERROR_UNDEFINED_ENTITY || code == XML_ERROR_BAD_CHAR_REF)
        {
            if (! at.starts_with ("&"))
                return where + "a reference that is not a character reference a kit may hold";
            // Shows the reference through its ';', at most 16 bytes of it.
            return where + quoted (fromUtf8 (at.substr (0, std::min (at.find (';') + 1, (size_t) 16))))
                   + " is not a character reference a kit may hold";
        }
        if (code == XML_ERROR_INVALID_TOKEN && (before == '&' || at.starts_with ("&")))
            return where + "an '&' that starts no character reference (write &amp;)";

        // Expat counts columns from 0; the message counts them from 1.
        const auto column = (juce::uint64) XML_GetCurrentColumnNumber (parser) + 1;
        return "it is not well-formed XML (line " + juce::String ((juce::uint64) XML_GetCurrentLineNumber (parser)) + ", column "
               + juce::String (column) + ": " + juce::String (XML_ErrorString (code)) + ")";
    }

    // What an unclosed token at the end of the file is, from its first bytes.
    static juce::String unclosedTokenKind (std::string_view token)
    {
        // The specific openings are tried before the bare '<' below, since each of them starts
        // with one.
        if (token.substr (0, 4) == "<!--")
            return "a comment";
        if (token.substr (0, 9) == "<![CDATA[")
            return "a CDATA section";
        if (token.substr (0, 2) == "<?")
            return "a processing instruction";
        if (token.substr (0, 1) != "<")
            return "a character";
        // Inside a tag: in a value when a quote is still open at the end.
        char quote = 0;
        // An apostrophe inside a double-quoted value leaves that value open: in `<param
        // value="it's` the double quote is still unmatched, so the token ends in a value.
        for (const char c : token)
            if (quote == 0 && (c == '"' || c == '\''))
                quote = c;
            else if (c == quote)
                quote = 0;
        return quote != 0 ? "an attribute's value" : "a tag";
    }

    // The element name at the start of the bytes, for a message.
    static juce::String nameAt (std::string_view text)
    {
        // The name runs to the first whitespace, '/' or '>', and is cut at 64 bytes.
        const auto end = text.find_first_of (" \t\r\n/>");
        return escaped (fromUtf8 (text.substr (0, std::min (end, (size_t) 64))));
    }

    // Bytes of the file, proved well-formed before parsing; a cut through a character
    // is dropped.
    static juce::String fromUtf8 (std::string_view bytes)
    {
        // Drops trailing bytes until the rest is well-formed, so only a character cut in two is
        // lost.
        while (! bytes.empty() && ! isWellFormedUtf8 (bytes.data(), bytes.size()))
            bytes.remove_suffix (1);
        return juce::String::fromUTF8 (bytes.data(), (int) bytes.size());
    }
};

// ------------------------------------------------------------------ numbers
// A whole number as people write one: digits with an optional sign.
std::optional<int> parseWhole (const juce::String& text)
{
    const auto trimmed = text.trim().toStdString();
    // std::from_chars takes no leading '+', so one is skipped, unless it is the whole text, which
    // then fails.
    const char* first = trimmed.data() + (trimmed.size() > 1 && trimmed[0] == '+' ? 1 : 0);
    const char* last = trimmed.data() + trimmed.size();
    int value = 0;
    const auto [stop, error] = std::from_chars (first, last, value);
    // Trailing characters, empty text and numbers beyond int's range all fail: " 12 " reads as 12,
    // while "12a" and "3000000000" read as nothing.
    if (error != std::errc() || stop != last || first == last)
        return std::nullopt;
    return value;
}

// A decimal number ("0.8", "-6", "1e-3"). Both forms are read: the double to judge
// the range, the float (the parameters' own type) as the value, so that every value
// the writer wrote reads back as the very same float.
struct ParsedNumber
{
    // Used for the range and finiteness checks.
    double wide = 0.0;
    // Read straight from the text, so it is rounded only once.
    float value = 0.0f;
};

std::optional<ParsedNumber> parseDecimal (const juce::String& text)
{
    const auto trimmed = text.trim().toStdString();
    const char* first = trimmed.data() + (trimmed.size() > 1 && trimmed[0] == '+' ? 1 : 0);
    const char* last = trimmed.data() + trimmed.size();
    ParsedNumber number;
    // The general format takes both "0.8" and "1e-3".
    const auto [stop, error] = std::from_chars (first, last, number.wide, std::chars_format::general);
    // An out-of-range read still counts as a number; it is resolved below.
    if (stop != last || first == last || (error != std::errc() && error != std::errc::result_out_of_range))
        return std::nullopt;
    if (error == std::errc::result_out_of_range)
    {
        // Too large (an infinity) or too small (zero) for a double: tell by the exponent.
        const auto exponent = trimmed.find_first_of ("eE");
        // "1e-400" becomes 0, "1e400" infinity and "-1e400" minus infinity.
        const bool tiny = exponent != std::string::npos && exponent + 1 < trimmed.size() && trimmed[exponent + 1] == '-';
        const bool negative = *first == '-';
        number.wide = tiny ? 0.0 : (negative ? -HUGE_VAL : HUGE_VAL);
        number.value = (float) number.wide;
        return number;
    }
    // Reading the float from the text, instead of converting the double, avoids rounding twice, so
    // a float written by formatFloat reads back bit for bit; magnitudes of 1e30 and over, and
    // values that are not finite, are converted instead.
    if (std::isfinite (number.wide) && std::abs (number.wide) < 1.0e30)
        std::from_chars (first, last, number.value, std::chars_format::general);
    else
        number.value = (float) number.wide;
    return number;
}

// The shortest text that reads back as the same number.
template <typename Number>
juce::String formatNumber (Number value)
{
    // Comfortably longer than the shortest form of any float or double.
    char buffer[32];
    // std::to_chars gives the shortest form that reads back as the same value, so 0.8f is written
    // "0.8" rather than its full decimal expansion.
    const auto [stop, error] = std::to_chars (buffer, buffer + sizeof (buffer), value);
    jassert (error == std::errc());
    juce::ignoreUnused (error);
    return juce::String (buffer, (size_t) (stop - buffer));
}

juce::String formatFloat (float value) { return formatNumber (value); }

// ------------------------------------------------------------------ the document
int programCount() { return (int) Presets::getFactoryPresets().size(); }

// Names are compared exactly; the first unknown attribute refuses the whole element.
void checkAttributes (const XmlNode& element, std::initializer_list<const char*> allowed, const juce::String& what)
{
    for (const auto& attribute : element.attributes)
    {
        const auto& name = attribute.first;
        if (std::none_of (allowed.begin(), allowed.end(), [&name] (const char* a) { return name == a; }))
            throw Refusal { what + " has an attribute " + quoted (name) + " that kits do not have" };
    }
}

int readFormat (const XmlNode& root)
{
    const auto* text = root.attribute ("format");
    if (text == nullptr)
        throw Refusal { "<zivokit> has no format version (format=\"" + juce::String (kFormatVersion) + "\")" };

    const auto format = parseWhole (*text);
    // "0", "-1" or "two" are refused; only a whole number of 1 or more is a version.
    if (! format.has_value() || *format < 1)
        throw Refusal { "the format version " + quoted (*text) + " is not a version number (1 or more)" };
    // A newer version is refused outright rather than read in part.
    if (*format > kFormatVersion)
        throw Refusal { "the kit is of format version " + juce::String (*format)
                        + ", from a newer ZIVO; this version reads format " + juce::String (kFormatVersion)
                        + " and older" };
    return *format;
}

int readProgram (const XmlNode& root, juce::StringArray& notes)
{
    const auto* text = root.attribute ("program");
    if (text == nullptr)
    {
        // Needs at least one factory preset; an absent program gives index 0, with a note.
        notes.add ("no program given: program 1 (\"" + Presets::getFactoryPresets().front().name + "\")");
        return 0;
    }

    const auto number = parseWhole (*text);
    if (! number.has_value())
        throw Refusal { "the program " + quoted (*text) + " is not a number (1 to " + juce::String (programCount()) + ")" };

    // Out-of-range programs are clamped with a note: "0" reads as program 1, and a number past the
    // last as the last. The index returned counts from 0.
    const int clamped = juce::jlimit (1, programCount(), *number);
    if (clamped != *number)
        notes.add ("program " + juce::String (*number) + " does not exist (1 to " + juce::String (programCount())
                   + "): read as " + juce::String (clamped));
    return clamped - 1;
}

// The optional tempo: a number of BPM, clamped into the tempos a kit may name.
std::optional<double> readTempo (const XmlNode& root, juce::StringArray& notes)
{
    const auto* text = root.attribute ("tempo");
    if (text == nullptr)
        return std::nullopt;

    const auto number = parseDecimal (*text);
    // Infinite and NaN tempos, "1e400" among them, are refused here rather than clamped.
    if (! number.has_value() || ! std::isfinite (number->wide))
        throw Refusal { "the tempo " + quoted (*text) + " is not a number of beats per minute" };

    const double clamped = juce::jlimit (kSlowestKitTempo, kFastestKitTempo, number->wide);
    // The note shows the text as written, trimmed, next to the value kept.
    if (! juce::exactlyEqual (clamped, number->wide))
        notes.add ("tempo: " + text->trim() + " is outside its range (" + formatTempo (kSlowestKitTempo) + " to "
                   + formatTempo (kFastestKitTempo) + " BPM): read as " + formatTempo (clamped));
    return clamped;
}

float readValue (const XmlNode& param, const ParameterInfo& info, juce::StringArray& notes)
{
    const auto* value = param.attribute ("value");
    if (value == nullptr)
        throw Refusal { "the <param> for " + info.id + " has no value" };

    const auto& text = *value;
    const auto number = parseDecimal (text);
    if (! number.has_value())
        throw Refusal { "the value of " + info.id + " is " + quoted (text) + ", not a number" };
    if (! std::isfinite (number->wide))
        throw Refusal { "the value of " + info.id + " is " + quoted (text) + ", not a finite number" };

    const auto range = [&] { return juce::String (info.minimum) + " to " + juce::String (info.maximum); };
    // The range check comes first, so a switch given 5 reads as its maximum and not as a rounded
    // switch.
    if (number->wide < info.minimum || number->wide > info.maximum)
    {
        // The bound itself is returned, on the side the value overshot.
        const float clamped = number->wide < info.minimum ? info.minimum : info.maximum;
        notes.add (info.id + ": " + text.trim() + " is outside its range (" + range() + "): read as " + formatFloat (clamped));
        return clamped;
    }
    if (info.isSwitch && ! juce::exactlyEqual (number->value, 0.0f) && ! juce::exactlyEqual (number->value, 1.0f))
    {
        // Anything over 0.5 is on and 0.5 itself is off: 0.7 reads as 1 and 0.3 as 0, each with a
        // note.
        const float read = number->value > 0.5f ? 1.0f : 0.0f;
        notes.add (info.id + " is a switch (0 or 1): " + text.trim() + " read as " + formatFloat (read));
        return read;
    }
    // The float read from the text, so a written value comes back unchanged.
    return number->value;
}

Kit readDocument (const XmlNode& root, juce::StringArray& notes)
{
    // The root tag is checked before any attribute.
    if (root.tag != kRootTag)
        throw Refusal { "it is not a ZIVO kit: its outermost element is <" + escaped (root.tag) + ">, not <zivokit>" };

    // The version is checked before the attribute list, so a newer file that also has new
    // attributes is refused for its version.
    readFormat (root);
    checkAttributes (root, { "format", "program", "tempo" }, "<zivokit>");

    Kit kit;
    kit.program = readProgram (root, notes);
    kit.tempo = readTempo (root, notes);

    const auto& table = parameterTable();
    // One flag per table entry, which catches both duplicates and values left out.
    std::vector<bool> given (table.size(), false);
    kit.values.resize (table.size());

    for (const auto& child : root.children)
    {
        // Whitespace between <param> elements is allowed, but any other text refuses the file.
        // Comments build no node, so they pass.
        if (child.isText())
        {
            const auto text = child.text.trim();
            if (text.isNotEmpty())
                throw Refusal { "unexpected text in <zivokit>: " + quoted (text) };
            continue;
        }
        if (child.tag != kParamTag)
            throw Refusal { "unexpected element <" + escaped (child.tag) + "> in <zivokit> (only <param> belongs there)" };

        const auto* id = child.attribute ("id");
        if (id == nullptr)
            throw Refusal { "a <param> has no id" };
        // Ids are matched exactly, case included.
        const int index = parameterIndex (*id);
        if (index < 0)
            throw Refusal { "unknown parameter " + quoted (*id) };
        // A known id is one of the table's: plain text, safe to show as it is.
        checkAttributes (child, { "id", "value" }, "the <param> for " + *id);
        if (given[(size_t) index])
            throw Refusal { "the parameter " + *id + " is given twice" };

        given[(size_t) index] = true;
        kit.values[(size_t) index] = readValue (child, table[(size_t) index], notes);
    }

    // With 10 values missing, the note names the first 8 and ends with ", ...".
    juce::StringArray missing;
    for (size_t i = 0; i < table.size(); ++i)
        if (! given[i])
        {
            kit.values[i] = table[i].defaultValue;
            missing.add (table[i].id);
        }
    if (! missing.isEmpty())
    {
        const int shown = std::min (missing.size(), 8);
        notes.add (juce::String (missing.size()) + (missing.size() == 1 ? " value is" : " values are")
                   + " missing and take their defaults: " + missing.joinIntoString (", ", 0, shown)
                   + (missing.size() > shown ? ", ..." : ""));
    }
    return kit;
}

// One entry per plugin parameter, in the order createParameters gives them, which is the order of
// the kit's values and of the written file. The default is turned from its 0-to-1 value into the
// parameter's own units.
std::vector<ParameterInfo> buildParameterTable()
{
    std::vector<ParameterInfo> table;
    for (const auto& parameter : Params::createParameters())
    {
        const auto& range = parameter->getNormalisableRange();
        table.push_back ({ parameter->getParameterID(), range.start, range.end,
                           parameter->convertFrom0to1 (parameter->getDefaultValue()), parameter->isBoolean() });
    }
    return table;
}
}

const std::vector<ParameterInfo>& parameterTable()
{
    // Built once, on first use.
    static const std::vector<ParameterInfo> table = buildParameterTable();
    return table;
}

int parameterIndex (const juce::String& id)
{
    // Built once; if two entries shared an id, emplace would keep the first. An unknown id gives
    // -1.
    static const auto indices = []
    {
        std::unordered_map<std::string, int> map;
        const auto& table = parameterTable();
        for (size_t i = 0; i < table.size(); ++i)
            map.emplace (table[i].id.toStdString(), (int) i);
        return map;
    }();
    const auto found = indices.find (id.toStdString());
    return found != indices.end() ? found->second : -1;
}

Kit defaultKit()
{
    Kit kit;
    // Values follow the table's order, each at its default.
    for (const auto& info : parameterTable())
        kit.values.push_back (info.defaultValue);
    return kit;
}

const juce::String* XmlNode::attribute (const char* name) const
{
    // The first attribute of that name, or null when there is none; Expat refuses a repeated
    // attribute anyway.
    for (const auto& [attributeName, value] : attributes)
        if (attributeName == name)
            return &value;
    return nullptr;
}

namespace
{
// `rootStartTagEnd`, if given, receives the number of the file's bytes (a byte-order
// mark's included) through the end of the root element's start tag.
XmlNode parseOrRefuse (const void* data, size_t numBytes, size_t* rootStartTagEnd = nullptr)
{
    // The cheapest checks run first: empty and oversized input are refused before any byte is
    // scanned.
    if (data == nullptr || numBytes == 0)
        throw Refusal { "the file is empty" };
    if ((juce::int64) numBytes > kMaxFileBytes)
        throw Refusal { "the file is " + juce::File::descriptionOfSizeInBytes ((juce::int64) numBytes)
                        + ", far larger than any kit" };

    const auto text = withoutByteOrderMark ({ static_cast<const char*> (data), numBytes });
    // Zero bytes are looked for after the mark is removed and before the UTF-8 check.
    if (text.find ('\0') != std::string_view::npos)
        throw Refusal { "it is not a text file (it holds zero bytes)" };
    if (! isWellFormedUtf8 (text.data(), text.size()))
        throw Refusal { "it is not UTF-8 text" };

    ExpatTreeBuilder builder;
    auto root = builder.parse (text);
    if (rootStartTagEnd != nullptr)
        *rootStartTagEnd = numBytes - text.size() + builder.getRootStartTagEnd();
    return root;
}
}

std::optional<XmlNode> parseXml (const void* data, size_t numBytes, juce::String& error)
{
    try
    {
        return parseOrRefuse (data, numBytes);
    }
    catch (const Refusal& refusal)
    {
        error = refusal.message;
        return std::nullopt;
    }
}

// Rewrites each one- or two-digit reference to a control character other than tab, newline and
// carriage return, with no leading zero, into a tab or a space written with as many digits. Expat
// then accepts it, and every byte keeps its offset: "&#7;" becomes "&#9;", "&#27;" becomes "&#32;"
// and "&#x1F;" becomes "&#x20;". Only a lowercase 'x' marks hex.
std::string withJucesControlReferencesAllowed (const void* data, size_t numBytes)
{
    std::string text (static_cast<const char*> (data), data != nullptr ? numBytes : 0);
    for (auto at = text.find ("&#"); at != std::string::npos; at = text.find ("&#", at + 2))
    {
        const bool hex = at + 2 < text.size() && text[at + 2] == 'x';
        const auto first = at + (hex ? 3 : 2);
        auto end = first;
        // At most three digits are counted; three mean a value too large for a control character,
        // and such a reference is left alone.
        while (end < text.size() && end - first < 3 && (hex ? std::isxdigit ((unsigned char) text[end]) : std::isdigit ((unsigned char) text[end])))
            ++end;
        const auto digits = end - first;
        // Also skips references with no ';' right after the digits, and ones such as "&#09;".
        if (digits == 0 || digits > 2 || end >= text.size() || text[end] != ';' || text[first] == '0')
            continue;
        const auto value = std::stoi (text.substr (first, digits), nullptr, hex ? 16 : 10);
        if (value >= 0x20 || value == 0x09 || value == 0x0a || value == 0x0d)
            continue;
        // A tab or a space, written with as many digits: every byte keeps its place.
        text.replace (first, digits, digits == 1 ? "9" : (hex ? "20" : "32"));
    }
    return text;
}

// Empty when the bytes pass, otherwise the reason. Beyond the usual checks, the root's start tag
// must end within the first kJuceXmlFirstReadBytes bytes, byte-order mark included.
juce::String checkXmlForJuceReader (const void* data, size_t numBytes)
{
    try
    {
        size_t rootStartTagEnd = 0;
        const auto text = withJucesControlReferencesAllowed (data, numBytes);
        parseOrRefuse (text.data(), text.size(), &rootStartTagEnd);
        if (rootStartTagEnd > (size_t) kJuceXmlFirstReadBytes)
            return "its root element's start tag runs past its first " + juce::String (kJuceXmlFirstReadBytes / 1024) + " kB";
        return {};
    }
    catch (const Refusal& refusal)
    {
        return refusal.message;
    }
}

ReadResult readKit (const void* data, size_t numBytes)
{
    ReadResult result;
    try
    {
        const auto root = parseOrRefuse (data, numBytes);
        juce::StringArray notes;
        result.kit = readDocument (root, notes);
        result.notes = notes;
    }
    catch (const Refusal& refusal)
    {
        // On a refusal the result holds the error alone, with no kit and no notes.
        result.kit.reset();
        result.notes.clear();
        result.error = refusal.message;
    }
    return result;
}

ReadResult readKitFile (const juce::File& file)
{
    if (! file.existsAsFile())
        return { {}, "there is no such file", {} };
    // The size is checked before loading, so an oversized file is never read into memory;
    // parseOrRefuse checks it again on the bytes.
    if (file.getSize() > kMaxFileBytes)
        return { {}, "the file is " + juce::File::descriptionOfSizeInBytes (file.getSize()) + ", far larger than any kit", {} };

    juce::MemoryBlock bytes;
    if (! file.loadFileAsData (bytes))
        return { {}, "the file cannot be read", {} };
    return readKit (bytes.getData(), bytes.getSize());
}

juce::String writeKit (const Kit& kit)
{
    const auto& table = parameterTable();
    jassert (kit.values.size() == table.size());
    const auto& presets = Presets::getFactoryPresets();
    // An out-of-range program is clamped into the presets and written counting from 1.
    const int program = juce::jlimit (0, (int) presets.size() - 1, kit.program);

    juce::String text;
    // "--" may not appear inside an XML comment, hence the replacement in the preset's name; the
    // tempo attribute appears only when the kit has a tempo.
    text << "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
         << "<!-- A QEL ZIVO kit. Values are in the parameters' own units (docs/kit-format.md). -->\n"
         << "<zivokit format=\"" << kFormatVersion << "\" program=\"" << (program + 1) << "\""
         << (kit.tempo.has_value() ? " tempo=\"" + formatTempo (*kit.tempo) + "\"" : juce::String()) << ">\n"
         << "  <!-- program " << (program + 1) << ": " << presets[(size_t) program].name.replace ("--", "- -") << " -->\n";
    // Lines follow the table's order and stop at the shorter of the table and the values.
    for (size_t i = 0; i < table.size() && i < kit.values.size(); ++i)
        text << "  <param id=\"" << table[i].id << "\" value=\"" << formatFloat (kit.values[i]) << "\"/>\n";
    text << "</zivokit>\n";
    return text;
}

juce::String formatTempo (double bpm)
{
    // The shortest text that reads back: 120.0 is written "120", 122.5 is written "122.5".
    return formatNumber (bpm);
}

// Empty on success, otherwise the reason; a folder or a factory kit is refused before anything is
// written.
juce::String writeKitFile (const Kit& kit, const juce::File& destination)
{
    if (destination.isDirectory())
        return "'" + destination.getFullPathName() + "' is a folder";
    if (isFactoryKit (destination))
        return "\"" + kitName (destination) + "\" is in the factory kits, which are never changed: save it under a new name";
    if (! destination.getParentDirectory().createDirectory())
        return "cannot make the folder '" + destination.getParentDirectory().getFullPathName() + "'";

    // A hidden temporary file beside the destination takes the text, and the destination is
    // replaced only once the whole text is written, so a failed write leaves the old kit as it
    // was. The temporary file object deletes its file when it goes out of scope.
    const juce::TemporaryFile temporary (destination, juce::TemporaryFile::useHiddenFile);
    const auto text = writeKit (kit);
    {
        // The stream closes at the end of this block, before the temporary file replaces the
        // target.
        juce::FileOutputStream stream (temporary.getFile());
        // Written as UTF-8 with no byte-order mark and with line endings kept; the flush comes
        // before the status check so that errors appearing only on flushing are caught.
        if (! stream.openedOk() || ! stream.writeText (text, false, false, nullptr)
            || (stream.flush(), stream.getStatus().failed()))
            return "cannot write the kit '" + destination.getFullPathName() + "'";
    }
    if (! temporary.overwriteTargetFileWithTemporary())
        return "cannot write to '" + destination.getFullPathName() + "'";
    return {};
}

bool looksLikeKit (const void* data, size_t numBytes)
{
    if (data == nullptr || numBytes == 0)
        return false;
    // The root element's opening, after the declaration and any comments, looked for
    // in the bytes themselves: they are not yet known to be text.
    const auto head = withoutByteOrderMark ({ static_cast<const char*> (data), std::min (numBytes, (size_t) 4096) });
    // Only the first 4096 bytes are looked at. Declarations and comments are skipped, and anything
    // else, a DOCTYPE included, decides the answer.
    for (size_t from = 0;;)
    {
        const auto open = head.find ('<', from);
        if (open == std::string_view::npos)
            return false;
        const auto rest = head.substr (open);
        if (rest.starts_with ("<?"))
            from = head.find ("?>", open);
        else if (rest.starts_with ("<!--"))
            from = head.find ("-->", open);
        else
        {
            const auto name = rest.substr (1, std::string_view (kRootTag).size());
            const auto after = rest.substr (1 + name.size(), 1);
            // The name must be followed by whitespace, '/', '>' or the end of the bytes looked at,
            // so "<zivokits>" does not match.
            return name == kRootTag && (after.empty() || after.find_first_of (" \t\r\n/>") == 0);
        }
        if (from == std::string_view::npos)
            return false;
    }
}

juce::File userDataFolder()
{
    const auto dataHome = juce::SystemStats::getEnvironmentVariable ("XDG_DATA_HOME", {});
    // The XDG rules: a relative path in the variable is to be ignored.
    const auto base = juce::File::isAbsolutePath (dataHome) ? juce::File (dataHome)
                                                             : juce::File ("~/.local/share");
    // An unset or empty variable also falls back to ~/.local/share.
    return base.getChildFile ("QEL ZIVO");
}

juce::File userKitFolder()
{
    return userDataFolder().getChildFile ("Kits");
}

juce::Array<juce::File> userKits()
{
    // Only files lying directly in the folder and ending in the kit extension are listed.
    auto kits = userKitFolder().findChildFiles (juce::File::findFiles, false, juce::String ("*") + kFileExtension);
    // Sorted in the natural order of their kit names, so "Kit 2" comes before "Kit 10".
    std::sort (kits.begin(), kits.end(), [] (const juce::File& a, const juce::File& b)
               { return kitName (a).compareNatural (kitName (b)) < 0; });
    return kits;
}

juce::String kitName (const juce::File& file)
{
    // "Deep Shuffle 122.zivokit", for one, gives "Deep Shuffle 122".
    return file.getFileNameWithoutExtension();
}
}
