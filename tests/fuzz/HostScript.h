#pragma once

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <limits>

namespace zivo
{
// Reads a fuzzer's bytes as a script of host actions and their values. Past the end,
// every value reads as zero. The seed writer uses the same layout.
class HostScript
{
public:
    enum Action : std::uint8_t { prepare, setParameter, moveTransport, sendMidi, chooseProgram, process, numActions };
    // What a script plays: the processor as JUCE's wrappers drive it, or the CLAP
    // plug-in through its entry points. The script's first byte says which.
    enum Entry : std::uint8_t { processorEntry, clapEntry, numEntries };

    HostScript (const std::uint8_t* bytes, size_t size) : next (bytes), left (size) {}

    bool finished() const { return left == 0; }

    Entry entry() { return static_cast<Entry> (take<std::uint8_t>() % numEntries); }
    Action nextAction() { return static_cast<Action> (take<std::uint8_t>() % numActions); }

    template <typename Value>
    Value take()
    {
        Value value {};
        const size_t n = std::min (sizeof value, left);
        std::memcpy (&value, next, n);
        next += n;
        left -= n;
        return value;
    }

    // A byte below kRaw picks a value from the list of hostile ones; otherwise the
    // next bytes are the value itself.
    double sampleRate()
    {
        static constexpr std::array<double, 14> rates { 44100.0, 48000.0, 8000.0, 384000.0, 11025.0, 96000.0, 0.0, -48000.0,
                                                        7999.0, 384001.0, 1.0e12, std::numeric_limits<double>::quiet_NaN(),
                                                        std::numeric_limits<double>::infinity(), 1.0 };
        const auto choice = take<std::uint8_t>();
        return choice < kRaw ? rates[choice % rates.size()] : take<double>();
    }

    double anyDouble()
    {
        static constexpr std::array<double, 12> values { 0.0, 1.0, -1.0, 120.0, 1.0e-300, -4.0, 1.0e300, -1.0e300,
                                                         std::numeric_limits<double>::quiet_NaN(), std::numeric_limits<double>::infinity(),
                                                         -std::numeric_limits<double>::infinity(), std::numeric_limits<double>::denorm_min() };
        const auto choice = take<std::uint8_t>();
        return choice < kRaw ? values[choice % values.size()] : take<double>();
    }

    float anyFloat()
    {
        static constexpr std::array<float, 10> values { 0.0f, 1.0f, 0.5f, -1.0f, 2.0f, 1.0e30f,
                                                        std::numeric_limits<float>::quiet_NaN(), std::numeric_limits<float>::infinity(),
                                                        -std::numeric_limits<float>::infinity(), std::numeric_limits<float>::denorm_min() };
        const auto choice = take<std::uint8_t>();
        return choice < kRaw ? values[choice % values.size()] : take<float>();
    }

    static constexpr std::uint8_t kRaw = 200;

private:
    const std::uint8_t* next;
    size_t left;
};
}
