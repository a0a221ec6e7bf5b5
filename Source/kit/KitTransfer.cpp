#include "KitTransfer.h"

#include "PluginProcessor.h"
#include "StateGuard.h"
#include "UntrustedText.h"

#include <cstring>
#include <limits>
#include <string_view>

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

bool isVstPreset (const std::uint8_t* data, size_t size)
{
    return size >= 4 && std::memcmp (data, "VST3", 4) == 0;
}

// A four-character plug-in or maker code as JUCE's VST 3 identifiers take it.
juce::uint32 fourCharacterCode (const char* code)
{
    jassert (std::strlen (code) == 4);
    return (juce::uint32) juce::ByteOrder::bigEndianInt (code);
}

juce::String classIdText (const char* pluginCode)
{
    const auto id = juce::VST3ClientExtensions::convertJucePluginId (fourCharacterCode (ZIVO_MANUFACTURER_CODE), fourCharacterCode (pluginCode),
                                                                     juce::VST3ClientExtensions::InterfaceType::component);
    return juce::String::toHexString (id.data(), (int) id.size(), 0).toUpperCase();
}

juce::MemoryBlock componentStateOfPreset (const std::uint8_t* data, size_t size)
{
    if (size < kPresetHeaderSize)
        throw Refusal { "it is a VST 3 preset cut short (its header is incomplete)" };

    // Proved to be hexadecimal digits before it becomes text.
    const std::string_view classBytes (reinterpret_cast<const char*> (data + 8), 32);
    if (classBytes.find_first_not_of ("0123456789abcdefABCDEF") != std::string_view::npos)
        throw Refusal { "it is a damaged VST 3 preset (its class identifier is not 32 hexadecimal digits)" };
    const auto classId = juce::String (classBytes.data(), classBytes.size()).toUpperCase();
    if (! vst3ClassIdTexts().contains (classId))
        throw Refusal { "it is a VST 3 preset of another plug-in (class " + classId + "), not of QEL ZIVO or QEL ZIVO Multi" };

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
juce::MemoryBlock stateOfAppSettings (const XmlNode& root)
{
    for (const auto& value : root.children)
    {
        const auto* name = value.attribute ("name");
        if (value.tag != "VALUE" || name == nullptr || *name != "filterState")
            continue;
        const auto* encoded = value.attribute ("val");
        juce::MemoryBlock state;
        if (encoded == nullptr || ! state.fromBase64Encoding (*encoded) || state.isEmpty())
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

juce::MemoryBlock checkedState (juce::MemoryBlock state, const juce::String& whose)
{
    if (! isZivoState (state))
        throw Refusal { whose + " holds no ZIVO state: it belongs to another plug-in or is damaged" };
    return state;
}

// The kit a well-formed ZIVO state holds: its values and program, as an instance
// that restores the state takes them.
Kit kitOfState (const juce::MemoryBlock& state)
{
    ZivoProcessor holder;
    holder.setStateInformation (state.getData(), (int) state.getSize());
    return captureKit (holder);
}

void readSource (const void* data, size_t size, SourceContent& content)
{
    const auto* bytes = static_cast<const std::uint8_t*> (data);
    if (bytes == nullptr || size == 0)
        throw Refusal { "the file is empty" };

    if (isVstPreset (bytes, size))
    {
        content.kind = SourceKind::vstPreset;
        content.state = checkedState (componentStateOfPreset (bytes, size), "the VST 3 preset");
        return;
    }
    if (looksLikeKit (data, size))
    {
        content.kind = SourceKind::kit;
        auto read = readKit (data, size);
        if (! read.kit.has_value())
            throw Refusal { read.error };
        content.kit = std::move (read.kit);
        content.notes = read.notes;
        return;
    }

    juce::String xmlError;
    const auto xml = size <= (size_t) kMaxFileBytes ? parseXml (data, size, xmlError) : std::nullopt;
    if (xml.has_value() && xml->tag == "PROPERTIES")
    {
        content.kind = SourceKind::appSettings;
        content.state = checkedState (stateOfAppSettings (*xml), "the settings file");
        return;
    }
    if (isZivoState (juce::MemoryBlock (data, size)))
        throw Refusal { "it is a raw saved plug-in state (zivo-render reads those with --state), not a kit" };
    throw Refusal { "it is neither a kit (.zivokit), a VST 3 preset (.vstpreset) nor the app's settings file" };
}
}

SourceContent readKitSource (const void* data, size_t numBytes)
{
    SourceContent content;
    try
    {
        readSource (data, numBytes, content);
    }
    catch (const Refusal& refusal)
    {
        content = {};
        content.error = refusal.message;
    }
    return content;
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

        auto content = readKitSource (bytes.getData(), bytes.getSize());
        if (content.error.isNotEmpty())
            throw Refusal { content.error };
        result.kind = content.kind;
        result.notes = content.notes;
        // A saved state is applied as the kit it holds: each parameter inside a gesture,
        // so that a host records the change.
        applyKit (processor, content.kit.has_value() ? *content.kit : kitOfState (content.state));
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

const juce::StringArray& vst3ClassIdTexts()
{
    static const juce::StringArray ids { classIdText (ZIVO_PLUGIN_CODE), classIdText (ZIVO_MULTI_PLUGIN_CODE) };
    return ids;
}
}
