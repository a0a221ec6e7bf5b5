// libFuzzer target: files as they come from mail, the web and text editors, damaged,
// truncated, hostile or edited by hand, through every function that reads a file's
// bytes: the kit's sniffing and reader, the XML parser the app's settings are read
// with, the reader of kits, presets and settings together, and the MIDI drum track
// reader. Each must refuse or read every input whole, quickly, with a one-line reason,
// and what the kit reader reads must be a kit the plug-in can take.
#include "kit/KitFile.h"
#include "kit/KitTransfer.h"
#include "render/MidiDrumTrack.h"

#include "Parameters.h"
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
}

extern "C" int LLVMFuzzerInitialize (int*, char***)
{
    // Never destroyed: libFuzzer ends the process with exit().
    static auto* const juceRuntime = new juce::ScopedJuceInitialiser_GUI();
    juce::ignoreUnused (juceRuntime);
    return 0;
}

namespace
{
bool isOneLine (const juce::String& message)
{
    return ! message.containsAnyOf ("\n\r\x1b");
}

// The other readers: a reason or a result, never both, and every reason one line.
void readAsEveryOtherFile (const std::uint8_t* data, size_t size)
{
    juce::String xmlError;
    const auto xml = zivo::kit::parseXml (data, size, xmlError);
    check (xml.has_value() != xmlError.isNotEmpty() && isOneLine (xmlError));

    const auto source = zivo::kit::readKitSource (data, size);
    check (source.error.isEmpty() == (source.kit.has_value() || ! source.state.isEmpty()) && isOneLine (source.error));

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
        const auto& table = zivo::kit::parameterTable();
        check (read.kit->values.size() == table.size());
        check (read.kit->program >= 0 && read.kit->program < 4);
        for (size_t i = 0; i < table.size(); ++i)
        {
            const float value = read.kit->values[i];
            check (std::isfinite (value) && value >= table[i].minimum && value <= table[i].maximum);
            check (! table[i].isSwitch || value == 0.0f || value == 1.0f);
        }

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
