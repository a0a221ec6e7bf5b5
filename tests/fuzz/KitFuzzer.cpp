// libFuzzer target: files as they come from mail, the web and text editors, damaged,
// truncated, hostile or edited by hand, through every function that reads a file's
// bytes: the kit's sniffing and reader; the XML parser and the check that guard the
// app's settings, and JUCE's reading of the settings they let through; the reader of
// kits, presets and settings together, and the loading of what it reads into a
// processor; and the MIDI drum track reader. Each must refuse or read every input
// whole, quickly, with a one-line reason, and what the kit reader reads must be a kit
// the plug-in can take.
#include "kit/KitFile.h"
#include "kit/KitTransfer.h"
#include "render/MidiDrumTrack.h"

#include "plugin/Parameters.h"
#include "plugin/PluginProcessor.h"
#include "ThreadCpuClock.h"

#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>

namespace
{
void check (bool condition)
{
    if (! condition)
        __builtin_trap();
}

double slowestMilliseconds = 0.0;
bool firstInput = true;

void reportSlowest()
{
    std::fprintf (stderr, "slowest read: %.3f ms\n", slowestMilliseconds);
}

// What files are loaded into. Built once (a new instance per input would spend the run
// constructing parameters) and never destroyed: libFuzzer ends the process with
// exit(), and JUCE must not be shut down from a static destructor after its own statics.
ZivoProcessor* processor = nullptr;
}

extern "C" int LLVMFuzzerInitialize (int*, char***)
{
    static auto* const juceRuntime = new juce::ScopedJuceInitialiser_GUI();
    juce::ignoreUnused (juceRuntime);
    processor = new ZivoProcessor();
    return 0;
}

namespace
{
bool isOneLine (const juce::String& message)
{
    return ! message.containsAnyOf ("\n\r\x1b");
}

bool holdsValuesInRange (const zivo::kit::Kit& kit)
{
    const auto& table = zivo::kit::parameterTable();
    if (kit.values.size() != table.size() || kit.program < 0 || kit.program >= 4)
        return false;
    for (size_t i = 0; i < table.size(); ++i)
    {
        const float value = kit.values[i];
        if (! std::isfinite (value) || value < table[i].minimum || value > table[i].maximum)
            return false;
        if (table[i].isSwitch && value != 0.0f && value != 1.0f)
            return false;
    }
    return true;
}

// The bytes an input source hands JUCE's XML reader, as a file's would be.
class BytesSource final : public juce::InputSource
{
public:
    BytesSource (const void* bytes, size_t numBytes) : data (bytes), size (numBytes) {}
    juce::InputStream* createInputStream() override { return new juce::MemoryInputStream (data, size, false); }
    juce::InputStream* createInputStreamFor (const juce::String&) override { return nullptr; }
    juce::int64 hashCode() const override { return (juce::int64) size; }

private:
    const void* data;
    size_t size;
};

// The app's settings as JUCE's properties file reads them, once the app has let them
// through (checkXmlForJuceReader): the first 8 kB for the root element, then the whole
// document, then every value.
void readAsJuceReadsSettings (const std::uint8_t* data, size_t size)
{
    juce::XmlDocument document (juce::String {});
    document.setInputSource (new BytesSource (data, size));
    if (const auto xml = document.getDocumentElementIfTagMatches ("PROPERTIES"))
        for (const auto* value : xml->getChildWithTagNameIterator ("VALUE"))
            if (const auto* child = value->getFirstChildElement())
                juce::ignoreUnused (child->toString (juce::XmlElement::TextFormat().singleLine().withoutHeader()));
}

// The other readers: a reason or a result, never both, and every reason one line.
void readAsEveryOtherFile (const std::uint8_t* data, size_t size)
{
    juce::String xmlError;
    const auto xml = zivo::kit::parseXml (data, size, xmlError);
    check (xml.has_value() != xmlError.isNotEmpty() && isOneLine (xmlError));
    // What JUCE's reader is given parses, once the control characters' references its
    // writer writes are allowed.
    const auto juceError = zivo::kit::checkXmlForJuceReader (data, size);
    const auto allowed = zivo::kit::withJucesControlReferencesAllowed (data, size);
    check (allowed.size() == size);
    juce::String allowedError;
    check (isOneLine (juceError) && (juceError.isNotEmpty() || zivo::kit::parseXml (allowed.data(), allowed.size(), allowedError).has_value()));
    if (juceError.isEmpty())
        readAsJuceReadsSettings (data, size);

    const auto source = zivo::kit::readKitSource (data, size);
    check (source.error.isEmpty() == (source.kit.has_value() || ! source.state.isEmpty()) && isOneLine (source.error));

    // Loaded into a processor: the kit a file holds, or the one its saved state holds.
    const auto load = zivo::kit::loadKitSource (*processor, data, size);
    check (load.loaded == source.error.isEmpty() && load.error == source.error);
    if (load.loaded)
        check (holdsValuesInRange (zivo::kit::captureKit (*processor)));

    juce::String midiError;
    const auto track = zivo::render::MidiDrumTrack::fromBytes (data, size, "the file", midiError);
    check (midiError.isNotEmpty() || ! track.getHits().empty());
    check (isOneLine (midiError));
}
}

extern "C" int LLVMFuzzerTestOneInput (const std::uint8_t* data, size_t size)
{
    const auto start = ThreadCpuClock::now();
    juce::ignoreUnused (zivo::kit::looksLikeKit (data, size));
    const auto read = zivo::kit::readKit (data, size);
    readAsEveryOtherFile (data, size);

    // Refused with a reason, or read whole: every value finite and in its range.
    check (read.kit.has_value() != read.error.isNotEmpty() && isOneLine (read.error));
    if (read.kit.has_value())
    {
        check (holdsValuesInRange (*read.kit));

        // What was read, written again, reads back as the same kit without notes.
        const auto again = zivo::kit::writeKit (*read.kit).toStdString();
        const auto reread = zivo::kit::readKit (again.data(), again.size());
        check (reread.kit.has_value() && *reread.kit == *read.kit && reread.notes.isEmpty());
    }

    const std::chrono::duration<double, std::milli> elapsed = ThreadCpuClock::now() - start;
    if (firstInput)
    {
        firstInput = false;
        std::atexit (reportSlowest);
        return 0;
    }
    slowestMilliseconds = std::max (slowestMilliseconds, elapsed.count());
    static const double limit = [] { const char* text = std::getenv ("ZIVO_FUZZ_MAX_MS"); return text != nullptr ? std::atof (text) : 0.0; }();
    if (limit > 0.0 && elapsed.count() > limit)
    {
        std::fprintf (stderr, "reading %zu bytes took %.3f ms, over the %.0f ms limit\n", size, elapsed.count(), limit);
        __builtin_trap();
    }
    return 0;
}
