#include "KitFile.h"

#include "Parameters.h"
#include "Presets.h"

#include <algorithm>
#include <charconv>
#include <cstring>
#include <cmath>
#include <unordered_map>

namespace zivo::kit
{
namespace
{
// Deeper than any kit (which needs two levels): JUCE's XML reader recurses once per
// level, so a file of nothing but opening tags must not reach it.
constexpr int kMaxNesting = 8;

const char* const kRootTag = "zivokit";
const char* const kParamTag = "param";

// Reasons for refusing, carried out of the checks below.
struct Refusal
{
    juce::String message;
};

// ------------------------------------------------------------------ the text itself
// Well-formed UTF-8 (RFC 3629): every lead byte followed by exactly its continuation
// bytes, no overlong forms, no surrogates, nothing past U+10FFFF. JUCE's own check
// takes a lead byte followed by another lead byte for a character, and its XML reader
// then counts characters differently from where the bytes end, reading past them.
bool isWellFormedUtf8 (const unsigned char* bytes, size_t size) noexcept
{
    size_t i = 0;
    while (i < size)
    {
        const unsigned char lead = bytes[i];
        if (lead < 0x80)
        {
            ++i;
            continue;
        }

        int extra = 0;
        unsigned char low = 0x80, high = 0xbf;  // the range of the first continuation byte
        if (lead >= 0xc2 && lead <= 0xdf)
            extra = 1;
        else if (lead >= 0xe0 && lead <= 0xef)
        {
            extra = 2;
            low = lead == 0xe0 ? 0xa0 : 0x80;
            high = lead == 0xed ? 0x9f : 0xbf;
        }
        else if (lead >= 0xf0 && lead <= 0xf4)
        {
            extra = 3;
            low = lead == 0xf0 ? 0x90 : 0x80;
            high = lead == 0xf4 ? 0x8f : 0xbf;
        }
        else
            return false;

        if (size - i <= (size_t) extra || bytes[i + 1] < low || bytes[i + 1] > high)
            return false;
        for (int k = 2; k <= extra; ++k)
            if ((bytes[i + (size_t) k] & 0xc0) != 0x80)
                return false;
        i += (size_t) extra + 1;
    }
    return true;
}

// Checks the raw bytes before JUCE's XML reader sees them: valid UTF-8 without zero
// bytes, no DTD (whose entities JUCE would expand, and whose SYSTEM files it would
// read), only character references that stand for a character, and nesting within
// kMaxNesting. One pass, in time linear in the size.
class TextScanner
{
public:
    TextScanner (const char* text, size_t size) : data (text), end (size) {}

    void scan()
    {
        while (pos < end)
        {
            const char c = data[pos];
            if (c == '<')
                scanMarkup();
            else if (c == '&')
                scanReference();
            else
                advance();
        }
        if (depth > 0)
            throw Refusal { "the file ends before its elements are closed: it looks truncated" };
    }

private:
    const char* data;
    size_t end;
    size_t pos = 0;
    int line = 1;
    int depth = 0;
    // The names of the open elements, innermost last (at most kMaxNesting).
    std::vector<std::string> open;

    juce::String where() const { return "line " + juce::String (line) + ": "; }

    void advance()
    {
        if (data[pos] == '\n')
            ++line;
        ++pos;
    }

    bool startsWith (const char* text) const
    {
        const size_t length = std::strlen (text);
        return end - pos >= length && std::memcmp (data + pos, text, length) == 0;
    }

    // Moves past the next occurrence of the terminator, or refuses as truncated.
    void skipPast (const char* terminator, const char* what)
    {
        const size_t length = std::strlen (terminator);
        while (pos < end)
        {
            if (startsWith (terminator))
            {
                pos += length;
                return;
            }
            advance();
        }
        throw Refusal { juce::String ("the file ends inside ") + what + ": it looks truncated" };
    }

    void scanMarkup()
    {
        if (startsWith ("<!--"))
            return skipPast ("-->", "a comment");
        if (startsWith ("<![CDATA["))
            return skipPast ("]]>", "a CDATA section");
        if (startsWith ("<!"))
            throw Refusal { where() + "declarations such as <!DOCTYPE> or <!ENTITY> have no place in a kit" };
        if (startsWith ("<?"))
        {
            // Before the kit only: inside an element, JUCE's reader loops for ever on a
            // processing instruction followed by text.
            if (depth > 0)
                throw Refusal { where() + "a processing instruction (<?...?>) has no place inside the kit" };
            return skipPast ("?>", "the XML declaration");
        }

        const bool closing = startsWith ("</");
        const int tagLine = line;
        bool selfClosing = false;
        advance();
        const size_t nameStart = pos + (closing ? 1 : 0);
        size_t nameEnd = nameStart;
        while (nameEnd < end && std::strchr (" \t\r\n/><\"'=&", data[nameEnd]) == nullptr)
            ++nameEnd;
        const std::string name (data + nameStart, data + nameEnd);
        if (name.empty() && nameEnd < end)
            throw Refusal { where() + "a tag without a name" };
        pos = nameEnd;
        // Attributes as XML writes them, name="value" or name='value', each after white
        // space: JUCE's reader takes other text in a tag for something else, and can then
        // loop for ever.
        for (;;)
        {
            const bool spaced = skipSpace();
            if (pos >= end)
                throw Refusal { "the file ends inside a tag: it looks truncated" };
            const char c = data[pos];
            if (c == '/' && pos + 1 >= end)
                throw Refusal { "the file ends inside a tag: it looks truncated" };
            if (c == '>' || (c == '/' && ! closing && data[pos + 1] == '>'))
            {
                selfClosing = c == '/';
                pos += selfClosing ? 2 : 1;
                break;
            }
            if (c == '<')
                throw Refusal { where() + "a tag is not closed before the next one opens" };
            if (closing || ! spaced)
                throw Refusal { where() + "<" + juce::String (name) + "> holds something that is not an attribute" };
            scanAttribute (name);
        }

        if (closing)
        {
            if (open.empty())
                throw Refusal { "line " + juce::String (tagLine) + ": </" + juce::String (name) + "> closes no element" };
            if (open.back() != name)
                throw Refusal { "line " + juce::String (tagLine) + ": <" + juce::String (open.back()) + "> is not closed before </"
                                + juce::String (name) + ">" };
            open.pop_back();
            --depth;
        }
        else if (! selfClosing)
        {
            if (++depth > kMaxNesting)
                throw Refusal { "line " + juce::String (tagLine) + ": elements are nested more than " + juce::String (kMaxNesting) + " deep" };
            open.push_back (name);
        }
    }

    // Moves past white space; says whether there was any.
    bool skipSpace()
    {
        const size_t from = pos;
        while (pos < end && std::strchr (" \t\r\n", data[pos]) != nullptr)
            advance();
        return pos != from;
    }

    // name="value" or name='value': no '<' in the value, as XML says.
    void scanAttribute (const std::string& element)
    {
        const size_t nameStart = pos;
        while (pos < end && std::strchr (" \t\r\n=/<>\"'&", data[pos]) == nullptr)
            ++pos;
        const bool named = pos > nameStart;
        skipSpace();
        if (pos < end && data[pos] == '=')
            ++pos;
        else if (pos < end || ! named)
            throw Refusal { where() + "<" + juce::String (element) + "> holds something that is not an attribute" };
        skipSpace();
        if (pos >= end)
            throw Refusal { "the file ends inside a tag: it looks truncated" };
        const char quote = data[pos];
        if (! named || (quote != '"' && quote != '\''))
            throw Refusal { where() + "<" + juce::String (element) + "> holds something that is not an attribute" };
        advance();
        while (pos < end && data[pos] != quote)
        {
            if (data[pos] == '<')
                throw Refusal { where() + "an attribute's value holds a '<' (write &lt;)" };
            if (data[pos] == '&')
                scanReference();
            else
                advance();
        }
        if (pos >= end)
            throw Refusal { "the file ends inside an attribute's value: it looks truncated" };
        advance();
    }

    // "&amp;", "&lt;", "&gt;", "&quot;", "&apos;" and "&#N;" / "&#xN;" for a character
    // that XML allows.
    void scanReference()
    {
        size_t semicolon = pos + 1;
        while (semicolon < end && semicolon - pos <= 12 && data[semicolon] != ';')
            ++semicolon;
        if (semicolon >= end || data[semicolon] != ';')
            throw Refusal { where() + "an '&' that starts no character reference (write &amp;)" };

        const std::string name (data + pos + 1, data + semicolon);
        const bool named = name == "amp" || name == "lt" || name == "gt" || name == "quot" || name == "apos";
        if (! named && ! isAllowedCharacter (numericReference (name)))
            throw Refusal { where() + "'&" + juce::String (name) + ";' is not a character reference a kit may hold" };
        pos = semicolon + 1;
    }

    // The character a "#N" or "#xN" reference stands for, or -1.
    static long numericReference (const std::string& name)
    {
        if (name.size() < 2 || name[0] != '#')
            return -1;
        const bool hex = name[1] == 'x';
        const char* first = name.data() + (hex ? 2 : 1);
        const char* last = name.data() + name.size();
        long value = -1;
        const auto [stop, error] = std::from_chars (first, last, value, hex ? 16 : 10);
        return error == std::errc() && stop == last && first != last ? value : -1;
    }

    static bool isAllowedCharacter (long c)
    {
        return c == 0x9 || c == 0xA || c == 0xD || (c >= 0x20 && c <= 0xD7FF) || (c >= 0xE000 && c <= 0xFFFD)
               || (c >= 0x10000 && c <= 0x10FFFF);
    }
};

// ------------------------------------------------------------------ numbers
// A whole number as people write one: digits with an optional sign.
std::optional<int> parseWhole (const juce::String& text)
{
    const auto trimmed = text.trim().toStdString();
    const char* first = trimmed.data() + (trimmed.size() > 1 && trimmed[0] == '+' ? 1 : 0);
    const char* last = trimmed.data() + trimmed.size();
    int value = 0;
    const auto [stop, error] = std::from_chars (first, last, value);
    if (error != std::errc() || stop != last || first == last)
        return std::nullopt;
    return value;
}

// A decimal number ("0.8", "-6", "1e-3"). Both forms are read: the double to judge
// the range, the float (the parameters' own type) as the value, so that every value
// the writer wrote reads back as the very same float.
struct ParsedNumber
{
    double wide = 0.0;
    float value = 0.0f;
};

std::optional<ParsedNumber> parseDecimal (const juce::String& text)
{
    const auto trimmed = text.trim().toStdString();
    const char* first = trimmed.data() + (trimmed.size() > 1 && trimmed[0] == '+' ? 1 : 0);
    const char* last = trimmed.data() + trimmed.size();
    ParsedNumber number;
    const auto [stop, error] = std::from_chars (first, last, number.wide, std::chars_format::general);
    if (stop != last || first == last || (error != std::errc() && error != std::errc::result_out_of_range))
        return std::nullopt;
    if (error == std::errc::result_out_of_range)
    {
        // Too large (an infinity) or too small (zero) for a double: tell by the exponent.
        const auto exponent = trimmed.find_first_of ("eE");
        const bool tiny = exponent != std::string::npos && exponent + 1 < trimmed.size() && trimmed[exponent + 1] == '-';
        const bool negative = *first == '-';
        number.wide = tiny ? 0.0 : (negative ? -HUGE_VAL : HUGE_VAL);
        number.value = (float) number.wide;
        return number;
    }
    if (std::isfinite (number.wide) && std::abs (number.wide) < 1.0e30)
        std::from_chars (first, last, number.value, std::chars_format::general);
    else
        number.value = (float) number.wide;
    return number;
}

juce::String formatFloat (float value)
{
    char buffer[32];
    const auto [stop, error] = std::to_chars (buffer, buffer + sizeof (buffer), value);
    jassert (error == std::errc());
    juce::ignoreUnused (error);
    return juce::String (buffer, (size_t) (stop - buffer));
}

// ------------------------------------------------------------------ the document
int programCount() { return (int) Presets::getFactoryPresets().size(); }

void checkAttributes (const juce::XmlElement& element, std::initializer_list<const char*> allowed, const juce::String& what)
{
    for (int i = 0; i < element.getNumAttributes(); ++i)
    {
        const auto name = element.getAttributeName (i);
        if (std::none_of (allowed.begin(), allowed.end(), [&] (const char* a) { return name == a; }))
            throw Refusal { what + " has an attribute '" + name + "' that kits do not have" };
    }
}

int readFormat (const juce::XmlElement& root)
{
    if (! root.hasAttribute ("format"))
        throw Refusal { "<zivokit> has no format version (format=\"" + juce::String (kFormatVersion) + "\")" };

    const auto text = root.getStringAttribute ("format");
    const auto format = parseWhole (text);
    if (! format.has_value() || *format < 1)
        throw Refusal { "the format version '" + text + "' is not a version number (1 or more)" };
    if (*format > kFormatVersion)
        throw Refusal { "the kit is of format version " + juce::String (*format)
                        + ", from a newer ZIVO; this version reads format " + juce::String (kFormatVersion)
                        + " and older" };
    return *format;
}

int readProgram (const juce::XmlElement& root, juce::StringArray& notes)
{
    if (! root.hasAttribute ("program"))
    {
        notes.add ("no program given: program 1 (\"" + Presets::getFactoryPresets().front().name + "\")");
        return 0;
    }

    const auto text = root.getStringAttribute ("program");
    const auto number = parseWhole (text);
    if (! number.has_value())
        throw Refusal { "the program '" + text + "' is not a number (1 to " + juce::String (programCount()) + ")" };

    const int clamped = juce::jlimit (1, programCount(), *number);
    if (clamped != *number)
        notes.add ("program " + juce::String (*number) + " does not exist (1 to " + juce::String (programCount())
                   + "): read as " + juce::String (clamped));
    return clamped - 1;
}

float readValue (const juce::XmlElement& param, const ParameterInfo& info, juce::StringArray& notes)
{
    if (! param.hasAttribute ("value"))
        throw Refusal { "the <param> for " + info.id + " has no value" };

    const auto text = param.getStringAttribute ("value");
    const auto number = parseDecimal (text);
    if (! number.has_value())
        throw Refusal { "the value of " + info.id + " is '" + text + "', not a number" };
    if (! std::isfinite (number->wide))
        throw Refusal { "the value of " + info.id + " is '" + text + "', not a finite number" };

    const auto range = [&] { return juce::String (info.minimum) + " to " + juce::String (info.maximum); };
    if (number->wide < info.minimum || number->wide > info.maximum)
    {
        const float clamped = number->wide < info.minimum ? info.minimum : info.maximum;
        notes.add (info.id + ": " + text.trim() + " is outside its range (" + range() + "): read as " + formatFloat (clamped));
        return clamped;
    }
    if (info.isSwitch && ! juce::exactlyEqual (number->value, 0.0f) && ! juce::exactlyEqual (number->value, 1.0f))
    {
        const float read = number->value > 0.5f ? 1.0f : 0.0f;
        notes.add (info.id + " is a switch (0 or 1): " + text.trim() + " read as " + formatFloat (read));
        return read;
    }
    return number->value;
}

Kit readDocument (const juce::XmlElement& root, juce::StringArray& notes)
{
    if (! root.hasTagName (kRootTag))
        throw Refusal { "it is not a ZIVO kit: its outermost element is <" + root.getTagName() + ">, not <zivokit>" };

    readFormat (root);
    checkAttributes (root, { "format", "program" }, "<zivokit>");

    Kit kit;
    kit.program = readProgram (root, notes);

    const auto& table = parameterTable();
    std::vector<bool> given (table.size(), false);
    kit.values.resize (table.size());

    for (const auto* child : root.getChildIterator())
    {
        if (child->isTextElement())
        {
            const auto text = child->getText().trim();
            if (text.isNotEmpty())
                throw Refusal { "unexpected text in <zivokit>: '" + text.substring (0, 40) + "'" };
            continue;
        }
        if (! child->hasTagName (kParamTag))
            throw Refusal { "unexpected element <" + child->getTagName() + "> in <zivokit> (only <param> belongs there)" };

        if (! child->hasAttribute ("id"))
            throw Refusal { "a <param> has no id" };
        const auto id = child->getStringAttribute ("id");
        const int index = parameterIndex (id);
        if (index < 0)
            throw Refusal { "unknown parameter '" + id.substring (0, 40) + "'" };
        checkAttributes (*child, { "id", "value" }, "the <param> for " + id);
        if (given[(size_t) index])
            throw Refusal { "the parameter " + id + " is given twice" };

        given[(size_t) index] = true;
        kit.values[(size_t) index] = readValue (*child, table[(size_t) index], notes);
    }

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
    static const std::vector<ParameterInfo> table = buildParameterTable();
    return table;
}

int parameterIndex (const juce::String& id)
{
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
    for (const auto& info : parameterTable())
        kit.values.push_back (info.defaultValue);
    return kit;
}

namespace
{
std::unique_ptr<juce::XmlElement> parseOrRefuse (const void* data, size_t numBytes)
{
    if (data == nullptr || numBytes == 0)
        throw Refusal { "the file is empty" };
    if ((juce::int64) numBytes > kMaxFileBytes)
        throw Refusal { "the file is " + juce::File::descriptionOfSizeInBytes ((juce::int64) numBytes)
                        + ", far larger than any kit" };

    const auto* text = static_cast<const char*> (data);
    if (std::memchr (text, 0, numBytes) != nullptr)
        throw Refusal { "it is not a text file (it holds zero bytes)" };
    if (! isWellFormedUtf8 (reinterpret_cast<const unsigned char*> (text), numBytes))
        throw Refusal { "it is not UTF-8 text" };

    TextScanner (text, numBytes).scan();

    juce::XmlDocument document (juce::String::fromUTF8 (text, (int) numBytes));
    auto root = document.getDocumentElement();
    if (root == nullptr)
    {
        const auto error = document.getLastParseError();
        throw Refusal { "it is not well-formed XML (" + (error.isNotEmpty() ? error : juce::String ("no element found")) + ")" };
    }
    return root;
}
}

std::unique_ptr<juce::XmlElement> parseGuardedXml (const void* data, size_t numBytes, juce::String& error)
{
    try
    {
        return parseOrRefuse (data, numBytes);
    }
    catch (const Refusal& refusal)
    {
        error = refusal.message;
        return nullptr;
    }
}

ReadResult readKit (const void* data, size_t numBytes)
{
    ReadResult result;
    try
    {
        const auto root = parseOrRefuse (data, numBytes);
        juce::StringArray notes;
        result.kit = readDocument (*root, notes);
        result.notes = notes;
    }
    catch (const Refusal& refusal)
    {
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
    const int program = juce::jlimit (0, (int) presets.size() - 1, kit.program);

    juce::String text;
    text << "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
         << "<!-- A QEL ZIVO kit. Values are in the parameters' own units (docs/kit-format.md). -->\n"
         << "<zivokit format=\"" << kFormatVersion << "\" program=\"" << (program + 1) << "\">\n"
         << "  <!-- program " << (program + 1) << ": " << presets[(size_t) program].name.replace ("--", "- -") << " -->\n";
    for (size_t i = 0; i < table.size() && i < kit.values.size(); ++i)
        text << "  <param id=\"" << table[i].id << "\" value=\"" << formatFloat (kit.values[i]) << "\"/>\n";
    text << "</zivokit>\n";
    return text;
}

juce::String writeKitFile (const Kit& kit, const juce::File& destination)
{
    if (destination.isDirectory())
        return "'" + destination.getFullPathName() + "' is a folder";
    if (! destination.getParentDirectory().createDirectory())
        return "cannot make the folder '" + destination.getParentDirectory().getFullPathName() + "'";

    const juce::TemporaryFile temporary (destination, juce::TemporaryFile::useHiddenFile);
    const auto text = writeKit (kit);
    {
        juce::FileOutputStream stream (temporary.getFile());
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
    // The root element's opening, after the declaration and any comments.
    const auto head = juce::String::fromUTF8 (static_cast<const char*> (data), (int) std::min (numBytes, (size_t) 4096));
    int searchFrom = 0;
    for (;;)
    {
        const int open = head.indexOfChar (searchFrom, '<');
        if (open < 0)
            return false;
        if (head.substring (open).startsWith ("<?"))
            searchFrom = head.indexOf (open, "?>");
        else if (head.substring (open).startsWith ("<!--"))
            searchFrom = head.indexOf (open, "-->");
        else
            return head.substring (open + 1).startsWith (kRootTag);
        if (searchFrom < 0)
            return false;
    }
}

juce::File userKitFolder()
{
    const auto dataHome = juce::SystemStats::getEnvironmentVariable ("XDG_DATA_HOME", {});
    // The XDG rules: a relative path in the variable is to be ignored.
    const auto base = juce::File::isAbsolutePath (dataHome) ? juce::File (dataHome)
                                                             : juce::File ("~/.local/share");
    return base.getChildFile ("QEL ZIVO").getChildFile ("Kits");
}

juce::Array<juce::File> userKits()
{
    auto kits = userKitFolder().findChildFiles (juce::File::findFiles, false, juce::String ("*") + kFileExtension);
    std::sort (kits.begin(), kits.end(), [] (const juce::File& a, const juce::File& b)
               { return kitName (a).compareNatural (kitName (b)) < 0; });
    return kits;
}

juce::String kitName (const juce::File& file)
{
    return file.getFileNameWithoutExtension();
}
}
