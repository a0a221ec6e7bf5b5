#pragma once

#include <juce_data_structures/juce_data_structures.h>

namespace zivo
{
// Saved state comes from project files, which get truncated, corrupted or edited by
// hand. JUCE's value-tree reader trusts every count and length in the bytes, so a
// damaged block could make it allocate gigabytes, loop for billions of steps or run
// out of stack. These checks walk the same binary form first, in time linear in its
// size, without allocating.

// True when the bytes hold one complete value tree whose counts and lengths all fit
// in the bytes, whose names and strings are well-formed UTF-8 and whose nesting stays
// within kMaxStateNesting levels. Bytes after
// the tree are allowed, as JUCE's reader ignores them.
bool isWellFormedValueTree (const void* data, size_t numBytes);

constexpr int kMaxStateNesting = 64;

// The saved state: the parameter tree ("PARAMETERS", a "PARAM" child per parameter
// with its "id" and "value" in the parameter's own units), with the chosen program as
// a property of its root. Restoring a state whose program is in range makes that the
// current program without applying its values.
inline const juce::Identifier kProgramProperty { "program" };

// Reads a saved parameter tree, or returns an invalid tree when the bytes are not a
// well-formed value tree (or its type is empty). A "value" that is not a finite
// number is removed, so that parameter falls back to its default.
juce::ValueTree readSavedState (const void* data, int sizeInBytes);
}
