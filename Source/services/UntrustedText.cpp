/*
 * Checks raw bytes for well-formed UTF-8 one encoded character at a time, and turns a string into
 * one safe line for a message by escaping control and layout characters and cutting it short;
 * quoted only wraps the result of escaped in single quotes.
 */
#include "UntrustedText.h"

namespace zivo
{
bool isWellFormedUtf8 (const void* data, size_t numBytes) noexcept
{
    const auto* bytes = static_cast<const unsigned char*> (data);
    size_t i = 0;
    while (i < numBytes)
    {
        const unsigned char lead = bytes[i];
        if (lead < 0x80)
        {
            ++i;
            continue;
        }

        size_t extra = 0;
        // Narrowing the first continuation byte rules out the bad cases: E0 80 80 would spell
        // U+0000 in three bytes, and low 0xa0 rejects it.
        unsigned char low = 0x80, high = 0xbf; // the range of the first continuation byte
        if (lead >= 0xc2 && lead <= 0xdf)
            extra = 1;
        else if (lead >= 0xe0 && lead <= 0xef)
        {
            extra = 2;
            low = lead == 0xe0 ? 0xa0 : 0x80;  // no overlong forms
            high = lead == 0xed ? 0x9f : 0xbf; // no surrogates
        }
        else if (lead >= 0xf0 && lead <= 0xf4)
        {
            extra = 3;
            low = lead == 0xf0 ? 0x90 : 0x80;
            high = lead == 0xf4 ? 0x8f : 0xbf; // nothing past U+10FFFF
        }
        else
            return false;

        // Checked before bytes[i + 1] is read, so a sequence cut off by the end of the data is
        // rejected without reading past it; F0 with three bytes left gives 3 <= 3 and fails.
        if (numBytes - i <= extra || bytes[i + 1] < low || bytes[i + 1] > high)
            return false;
        // Later continuation bytes only need the 10xxxxxx pattern.
        for (size_t k = 2; k <= extra; ++k)
            if ((bytes[i + k] & 0xc0) != 0x80)
                return false;
        i += extra + 1;
    }
    return true;
}

namespace
{
// Characters that move or hide text on a terminal or in a dialog without being
// control characters: line and paragraph separators, bidirectional overrides.
bool isLayoutControl (juce::juce_wchar c) noexcept
{
    return c == 0x2028 || c == 0x2029 || (c >= 0x202a && c <= 0x202e) || (c >= 0x2066 && c <= 0x2069);
}
}

juce::String escaped (const juce::String& text, int maxCharacters)
{
    juce::String inner;
    int shown = 0;
    for (auto p = text.getCharPointer(); ! p.isEmpty(); ++shown)
    {
        // A text of exactly maxCharacters characters gets no "..."; "abcdef" with 4 gives
        // "abcd...".
        if (shown == maxCharacters)
        {
            inner << "...";
            break;
        }
        const auto c = p.getAndAdvance();
        if (c == '\n')
            inner << "\\n";
        else if (c == '\r')
            inner << "\\r";
        else if (c == '\t')
            inner << "\\t";
        else if (c == '\\')
            inner << "\\\\";
        else if (c < 0x20 || c == 0x7f || (c >= 0x80 && c < 0xa0))
            inner << "\\x" << juce::String::toHexString ((int) c).paddedLeft ('0', 2);
        else if (isLayoutControl (c))
            inner << "\\u" << juce::String::toHexString ((int) c).paddedLeft ('0', 4);
        else
            inner << juce::String::charToString (c);
    }
    return inner;
}

juce::String quoted (const juce::String& text, int maxCharacters)
{
    return "'" + escaped (text, maxCharacters) + "'";
}
}
