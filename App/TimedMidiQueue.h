#pragma once

#include <juce_core/juce_core.h>

#include <algorithm>
#include <array>
#include <cstdint>

namespace zivo::app
{
// MIDI that arrives on a thread of its own (JUCE's ALSA MIDI inputs), each message
// with the time it arrived, handed to the audio thread without a lock.
//
// The audio thread places each message as long before its block's last frame as it
// arrived before the block was called for: the block plays out about one block after
// it is rendered, so the messages keep their spacing (what a MIDI clock's tempo is
// read from) at a steady latency. One that waited longer than a block goes on the
// block's first frame.
class TimedMidiQueue
{
public:
    static constexpr int kMaxMessageSize = 3; // no SysEx: clock, notes and song positions

    // ---- the MIDI input thread
    // False when the message is too long, or the queue is full (the audio thread has
    // stopped taking them).
    bool push (const std::uint8_t* data, int size, double arrivalMilliseconds) noexcept
    {
        if (size <= 0 || size > kMaxMessageSize)
            return false;
        const auto scope = fifo.write (1);
        if (scope.blockSize1 + scope.blockSize2 == 0)
            return false;
        auto& slot = messages[(size_t) (scope.blockSize1 > 0 ? scope.startIndex1 : scope.startIndex2)];
        std::copy_n (data, size, slot.data);
        slot.size = size;
        slot.time = arrivalMilliseconds;
        return true;
    }

    // ---- the audio thread
    // Hands every waiting message, oldest first, to take (data, size, frame in the
    // block) for a block of numSamples called for at nowMilliseconds.
    template <typename Take>
    void takeAll (double nowMilliseconds, double sampleRate, int numSamples, Take&& take) noexcept
    {
        const auto scope = fifo.read (fifo.getNumReady());
        const auto takeRange = [&] (int start, int count)
        {
            for (int i = start; i < start + count; ++i)
            {
                const auto& message = messages[(size_t) i];
                const int ago = juce::roundToInt ((nowMilliseconds - message.time) * 0.001 * sampleRate);
                take (message.data, message.size, juce::jlimit (0, std::max (0, numSamples - 1), numSamples - 1 - ago));
            }
        };
        takeRange (scope.startIndex1, scope.blockSize1);
        takeRange (scope.startIndex2, scope.blockSize2);
    }

private:
    static constexpr int kCapacity = 1024;

    struct Message
    {
        std::uint8_t data[kMaxMessageSize] {};
        int size = 0;
        double time = 0.0; // in milliseconds
    };

    juce::AbstractFifo fifo { kCapacity };
    std::array<Message, kCapacity> messages;
};
}
