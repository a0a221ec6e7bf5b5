#pragma once

#include <juce_core/juce_core.h>

// A .vstpreset file as VST 3 hosts write one: "VST3", the format version, the
// component's class identifier as 32 hexadecimal digits, the offset of the chunk
// list; the component's state; the list with its one "Comp" chunk. Little-endian.
inline juce::MemoryBlock vst3PresetFile (const juce::String& classId, const juce::MemoryBlock& state)
{
    constexpr juce::int64 headerSize = 4 + 4 + 32 + 8;
    juce::MemoryOutputStream preset;
    preset.write ("VST3", 4);
    preset.writeInt (1);
    preset.write (classId.toRawUTF8(), 32);
    preset.writeInt64 (headerSize + (juce::int64) state.getSize());
    preset.write (state.getData(), state.getSize());
    preset.write ("List", 4);
    preset.writeInt (1);
    preset.write ("Comp", 4);
    preset.writeInt64 (headerSize);
    preset.writeInt64 ((juce::int64) state.getSize());
    return preset.getMemoryBlock();
}
