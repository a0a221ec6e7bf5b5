#include "KitTransfer.h"

#include "plugin/StateGuard.h"
#include "services/UntrustedText.h"

#include <juce_audio_processors/juce_audio_processors.h>

#include <algorithm>
#include <cstring>
#include <limits>
#include <memory>
#include <string_view>
#include <vector>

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

LoadResult refusedLoad (const juce::String& why)
{
    LoadResult result;
    result.error = why;
    return result;
}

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

// ------------------------------------------------------------------ the processor
// The processor's parameters in the kit's order, found by their ids; null where the
// processor has no parameter of that id.
std::vector<juce::RangedAudioParameter*> kitParameters (juce::AudioProcessor& processor)
{
    std::vector<juce::RangedAudioParameter*> found (parameterTable().size(), nullptr);
    for (auto* parameter : processor.getParameters())
        if (auto* ranged = dynamic_cast<juce::RangedAudioParameter*> (parameter))
            if (const int index = parameterIndex (ranged->getParameterID()); index >= 0)
                found[(size_t) index] = ranged;
    return found;
}

// The parameter's value in its own units: what the parameter tree, and with it the
// audio thread, takes from it.
float valueInOwnUnits (const juce::RangedAudioParameter& parameter)
{
    return parameter.convertFrom0to1 (parameter.getValue());
}

// Makes `program` the processor's current one without applying the program's values:
// the saved state records the program, and the processor's own state, restored with
// that program, gives every parameter the value it holds already.
void recordProgram (juce::AudioProcessor& processor, int program)
{
    juce::MemoryBlock state;
    processor.getStateInformation (state);
    auto tree = readSavedState (state.getData(), (int) std::min (state.getSize(), (size_t) std::numeric_limits<int>::max()));
    if (! tree.isValid())
        return;
    tree.setProperty (kProgramProperty, program, nullptr);

    juce::MemoryBlock recorded;
    {
        juce::MemoryOutputStream stream (recorded, false);
        tree.writeToStream (stream);
    }
    processor.setStateInformation (recorded.getData(), (int) recorded.getSize());
}

// The kit a well-formed ZIVO state holds: its values and program, as an instance
// that restores the state takes them (a fresh instance of the plug-in's processor:
// both plug-ins restore a state alike).
Kit kitOfState (const juce::MemoryBlock& state)
{
    const std::unique_ptr<juce::AudioProcessor> holder (createPluginFilter());
    holder->setStateInformation (state.getData(), (int) state.getSize());
    return captureKit (*holder);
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

Kit captureKit (juce::AudioProcessor& processor)
{
    auto kit = defaultKit();
    kit.program = processor.getCurrentProgram();
    const auto parameters = kitParameters (processor);
    for (size_t i = 0; i < parameters.size(); ++i)
        if (const auto* parameter = parameters[i])
            kit.values[i] = valueInOwnUnits (*parameter);
    return kit;
}

void applyKit (juce::AudioProcessor& processor, const Kit& kit)
{
    const auto parameters = kitParameters (processor);
    for (size_t i = 0; i < parameters.size() && i < kit.values.size(); ++i)
        if (auto* parameter = parameters[i])
        {
            parameter->beginChangeGesture();
            parameter->setValueNotifyingHost (parameter->convertTo0to1 (kit.values[i]));
            parameter->endChangeGesture();
        }
    recordProgram (processor, kit.program);
}

LoadResult loadKitSource (juce::AudioProcessor& processor, const void* data, size_t numBytes)
{
    const auto content = readKitSource (data, numBytes);
    if (content.error.isNotEmpty())
        return refusedLoad (content.error);

    // A saved state is applied as the kit it holds: each parameter inside a gesture,
    // so that a host records the change.
    applyKit (processor, content.kit.has_value() ? *content.kit : kitOfState (content.state));
    LoadResult result;
    result.loaded = true;
    result.kind = content.kind;
    result.notes = content.notes;
    if (content.kit.has_value())
        result.tempo = content.kit->tempo;
    return result;
}

LoadResult loadKitSource (juce::AudioProcessor& processor, const juce::File& file)
{
    if (file.isDirectory())
        return refusedLoad ("it is a folder");
    if (! file.existsAsFile())
        return refusedLoad ("there is no such file");
    // Told before a byte is read.
    if (file.getSize() > kMaxSourceBytes)
        return refusedLoad ("the file is " + juce::File::descriptionOfSizeInBytes (file.getSize())
                            + ", larger than any kit, preset or settings file");

    juce::MemoryBlock bytes;
    if (! file.loadFileAsData (bytes))
        return refusedLoad ("the file cannot be read");
    return loadKitSource (processor, bytes.getData(), bytes.getSize());
}

const juce::StringArray& vst3ClassIdTexts()
{
    static const juce::StringArray ids { classIdText (ZIVO_PLUGIN_CODE), classIdText (ZIVO_MULTI_PLUGIN_CODE) };
    return ids;
}
}
