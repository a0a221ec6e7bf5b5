#include "KitTransfer.h"

#include "PluginProcessor.h"
#include "StateGuard.h"

#include <cstring>
#include <limits>

namespace zivo::kit
{
namespace
{
// Larger than any file a kit can come from (an app settings file holds the audio
// device's set-up too).
constexpr juce::int64 kMaxSourceBytes = 4 << 20;

struct Refusal
{
    juce::String message;
};

// ------------------------------------------------------------------ VST 3 presets
// A .vstpreset: "VST3", a 32-bit version, the component's class identifier as 32
// ASCII hex digits, the 64-bit offset of the chunk list; at that offset "List", a
// 32-bit count and per chunk a 4-character identifier, a 64-bit offset and a 64-bit
// size. All little-endian. The "Comp" chunk holds the component's state.
constexpr size_t kPresetHeaderSize = 4 + 4 + 32 + 8;

bool isVstPreset (const juce::MemoryBlock& bytes)
{
    return bytes.getSize() >= 4 && std::memcmp (bytes.getData(), "VST3", 4) == 0;
}

juce::MemoryBlock componentStateOfPreset (const juce::MemoryBlock& bytes)
{
    const auto* data = static_cast<const std::uint8_t*> (bytes.getData());
    const size_t size = bytes.getSize();
    if (size < kPresetHeaderSize)
        throw Refusal { "it is a VST 3 preset cut short (its header is incomplete)" };

    const juce::String classId (juce::CharPointer_ASCII (reinterpret_cast<const char*> (data + 8)), 32);
    if (! classId.equalsIgnoreCase (vst3ClassIdText()))
        throw Refusal { "it is a VST 3 preset of another plug-in (class " + classId.retainCharacters ("0123456789abcdefABCDEF")
                        + "), not of QEL ZIVO" };

    const auto listOffset = (juce::uint64) juce::ByteOrder::littleEndianInt64 (data + 40);
    if (listOffset > size || size - listOffset < 8 || std::memcmp (data + listOffset, "List", 4) != 0)
        throw Refusal { "it is a damaged VST 3 preset (its chunk list is missing)" };

    const auto count = (juce::uint32) juce::ByteOrder::littleEndianInt (data + listOffset + 4);
    constexpr size_t entrySize = 4 + 8 + 8;
    if (count > (size - listOffset - 8) / entrySize)
        throw Refusal { "it is a damaged VST 3 preset (its chunk list runs past the end)" };

    for (juce::uint32 i = 0; i < count; ++i)
    {
        const auto* entry = data + listOffset + 8 + i * entrySize;
        if (std::memcmp (entry, "Comp", 4) != 0)
            continue;
        const auto offset = (juce::uint64) juce::ByteOrder::littleEndianInt64 (entry + 4);
        const auto chunkSize = (juce::uint64) juce::ByteOrder::littleEndianInt64 (entry + 12);
        if (offset > size || chunkSize > size - offset)
            throw Refusal { "it is a damaged VST 3 preset (its state runs past the end)" };
        return { data + offset, (size_t) chunkSize };
    }
    throw Refusal { "it is a VST 3 preset without the plug-in's state" };
}

// ------------------------------------------------------------------ the app's settings
// JUCE's properties file: <PROPERTIES><VALUE name="filterState" val="BASE64"/>...
juce::MemoryBlock stateOfAppSettings (const juce::XmlElement& root)
{
    for (const auto* value : root.getChildWithTagNameIterator ("VALUE"))
        if (value->getStringAttribute ("name") == "filterState")
        {
            juce::MemoryBlock state;
            if (! state.fromBase64Encoding (value->getStringAttribute ("val")) || state.isEmpty())
                throw Refusal { "it is a settings file whose saved state is damaged" };
            return state;
        }
    throw Refusal { "it is a settings file without a saved plug-in state" };
}

// A saved ZIVO state: a well-formed parameter tree of ZIVO's type whose parameters
// are ZIVO's.
bool isZivoState (const juce::MemoryBlock& state)
{
    if (state.getSize() > (size_t) std::numeric_limits<int>::max())
        return false;
    const auto tree = readSavedState (state.getData(), (int) state.getSize());
    if (! tree.hasType ("PARAMETERS") || tree.getNumChildren() == 0)
        return false;
    for (const auto& child : tree)
        if (parameterIndex (child.getProperty ("id").toString()) < 0)
            return false;
    return true;
}

void loadState (ZivoProcessor& processor, const juce::MemoryBlock& state, const juce::String& whose)
{
    if (! isZivoState (state))
        throw Refusal { whose + " holds no ZIVO state: it belongs to another plug-in or is damaged" };
    processor.setStateInformation (state.getData(), (int) state.getSize());
}
}

Kit captureKit (ZivoProcessor& processor)
{
    Kit kit;
    kit.program = processor.getCurrentProgram();
    for (const auto& info : parameterTable())
    {
        const auto* value = processor.apvts.getRawParameterValue (info.id);
        kit.values.push_back (value != nullptr ? value->load() : info.defaultValue);
    }
    return kit;
}

void applyKit (ZivoProcessor& processor, const Kit& kit)
{
    const auto& table = parameterTable();
    for (size_t i = 0; i < table.size() && i < kit.values.size(); ++i)
        if (auto* parameter = processor.apvts.getParameter (table[i].id))
        {
            parameter->beginChangeGesture();
            parameter->setValueNotifyingHost (parameter->convertTo0to1 (kit.values[i]));
            parameter->endChangeGesture();
        }
    processor.recordCurrentProgram (kit.program);
}

LoadResult loadKitSource (ZivoProcessor& processor, const juce::File& file)
{
    LoadResult result;
    try
    {
        if (file.isDirectory())
            throw Refusal { "it is a folder" };
        if (! file.existsAsFile())
            throw Refusal { "there is no such file" };
        if (file.getSize() > kMaxSourceBytes)
            throw Refusal { "the file is " + juce::File::descriptionOfSizeInBytes (file.getSize())
                            + ", larger than any kit, preset or settings file" };

        juce::MemoryBlock bytes;
        if (! file.loadFileAsData (bytes))
            throw Refusal { "the file cannot be read" };

        if (isVstPreset (bytes))
        {
            result.kind = SourceKind::vstPreset;
            loadState (processor, componentStateOfPreset (bytes), "the VST 3 preset");
        }
        else if (looksLikeKit (bytes.getData(), bytes.getSize()))
        {
            result.kind = SourceKind::kit;
            auto read = readKit (bytes.getData(), bytes.getSize());
            if (! read.kit.has_value())
                throw Refusal { read.error };
            applyKit (processor, *read.kit);
            result.notes = read.notes;
        }
        else
        {
            juce::String xmlError;
            const auto xml = bytes.getSize() <= (size_t) kMaxFileBytes ? parseGuardedXml (bytes.getData(), bytes.getSize(), xmlError)
                                                                      : nullptr;
            if (xml != nullptr && xml->hasTagName ("PROPERTIES"))
            {
                result.kind = SourceKind::appSettings;
                loadState (processor, stateOfAppSettings (*xml), "the settings file");
            }
            else if (isZivoState (bytes))
                throw Refusal { "it is a raw saved plug-in state (zivo-render reads those with --state), not a kit" };
            else
                throw Refusal { "it is neither a kit (.zivokit), a VST 3 preset (.vstpreset) nor the app's settings file" };
        }
        result.loaded = true;
    }
    catch (const Refusal& refusal)
    {
        result.loaded = false;
        result.notes.clear();
        result.error = refusal.message;
    }
    return result;
}

juce::String vst3ClassIdText()
{
    const auto id = juce::VST3ClientExtensions::convertJucePluginId (JucePlugin_ManufacturerCode, JucePlugin_PluginCode,
                                                                     juce::VST3ClientExtensions::InterfaceType::component);
    return juce::String::toHexString (id.data(), (int) id.size(), 0).toUpperCase();
}
}
