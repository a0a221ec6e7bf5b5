#pragma once

#include <juce_core/juce_core.h>

// Text from files that come from anywhere (kits, presets, saved states, settings):
// proved well-formed before it becomes a juce::String, and quoted safely in messages.
namespace zivo
{
// Well-formed UTF-8 (RFC 3629): every lead byte followed by exactly its continuation
// bytes, no overlong forms, no surrogates, nothing past U+10FFFF. JUCE's strings
// assume it: made from malformed bytes, a string counts characters differently from
// where its bytes end, and reads and writes past them.
bool isWellFormedUtf8 (const void* data, size_t numBytes) noexcept;

// The text between single quotes for a one-line message: control characters escaped
// (\n, \t, \x1b) so that a quote can neither break the line nor reach a terminal as a
// control sequence, and shortened to about `maxCharacters` with "..." when longer.
juce::String quoted (const juce::String& text, int maxCharacters = 40);

// The same without the quotes, for text a message frames itself (a tag's name in <>).
juce::String escaped (const juce::String& text, int maxCharacters = 40);
}
