#include "StateGuard.h"

#include "services/UntrustedText.h"

#include <cmath>
#include <cstdint>

namespace zivo
{
namespace
{
// Type markers of JUCE's binary var form.
enum : std::uint8_t
{
    markerInt = 1,
    markerBoolTrue = 2,
    markerBoolFalse = 3,
    markerDouble = 4,
    markerString = 5,
    markerInt64 = 6,
    markerArray = 7,
    markerBinary = 8,
};

// Walks the binary value-tree form. Every loop step consumes at least one byte and
// every count is checked against the bytes that remain, so the walk is linear.
class TreeScanner
{
public:
    TreeScanner (const std::uint8_t* bytes, size_t size) noexcept : data (bytes), end (size) {}

    bool scanTree (int depth)
    {
        if (depth > kMaxStateNesting)
            return false;

        size_t typeLength = 0;
        if (! skipString (typeLength) || typeLength == 0)
            return false;

        int numProperties = 0;
        if (! readCountThatFits (numProperties))
            return false;

        for (int i = 0; i < numProperties; ++i)
        {
            size_t nameLength = 0;
            if (! skipString (nameLength) || nameLength == 0 || ! scanVar (depth + 1, end))
                return false;
        }

        int numChildren = 0;
        if (! readCountThatFits (numChildren))
            return false;

        for (int i = 0; i < numChildren; ++i)
            if (! scanTree (depth + 1))
                return false;

        return true;
    }

private:
    const std::uint8_t* data;
    size_t end;
    size_t pos = 0;

    size_t remaining (size_t limit) const noexcept { return limit - pos; }

    bool readByte (std::uint8_t& byte) noexcept
    {
        if (pos >= end)
            return false;
        byte = data[pos++];
        return true;
    }

    // The compressed int of JUCE's streams: a size byte (bit 7 the sign, bits 0-6 the
    // byte count, at most 4), then that many little-endian bytes.
    bool readCompressedInt (int& value) noexcept
    {
        std::uint8_t sizeByte = 0;
        if (! readByte (sizeByte))
            return false;

        const int numBytes = sizeByte & 0x7f;
        if (numBytes > 4 || remaining (end) < (size_t) numBytes)
            return false;

        std::uint32_t magnitude = 0;
        for (int i = 0; i < numBytes; ++i)
            magnitude |= (std::uint32_t) data[pos++] << (8 * i);

        if (magnitude > (std::uint32_t) INT32_MAX)
            return false;

        value = (sizeByte & 0x80) != 0 ? -(int) magnitude : (int) magnitude;
        return true;
    }

    // A count of items that each take at least one more byte.
    bool readCountThatFits (int& count) noexcept
    {
        return readCompressedInt (count) && count >= 0 && (size_t) count <= remaining (end);
    }

    // A zero-terminated name, which JUCE's reader turns into a string: well-formed
    // UTF-8 only.
    bool skipString (size_t& length) noexcept
    {
        for (size_t i = pos; i < end; ++i)
        {
            if (data[i] == 0)
            {
                length = i - pos;
                if (! isWellFormedUtf8 (data + pos, length))
                    return false;
                pos = i + 1;
                return true;
            }
        }
        return false;
    }

    // A string var's bytes (JUCE writes a terminating zero, which its reader drops).
    bool skipTextPayload (size_t payload, size_t varEnd) noexcept
    {
        const size_t length = payload > 0 && data[varEnd - 1] == 0 ? payload - 1 : payload;
        if (! isWellFormedUtf8 (data + pos, length))
            return false;
        pos = varEnd;
        return true;
    }

    // One var, which must lie wholly before "limit".
    bool scanVar (int depth, size_t limit)
    {
        if (depth > kMaxStateNesting)
            return false;

        int numBytes = 0;
        if (! readCompressedInt (numBytes) || numBytes < 0 || pos > limit || (size_t) numBytes > remaining (limit))
            return false;

        if (numBytes == 0)
            return true; // a void var

        const size_t varEnd = pos + (size_t) numBytes;
        const std::uint8_t marker = data[pos++];
        const size_t payload = (size_t) numBytes - 1;

        switch (marker)
        {
            case markerInt:       return skipPayload (payload, 4, varEnd);
            case markerInt64:     return skipPayload (payload, 8, varEnd);
            case markerDouble:    return skipPayload (payload, 8, varEnd);
            case markerBoolTrue:
            case markerBoolFalse: return payload == 0;
            case markerArray:     return scanArray (depth, varEnd);
            case markerString:    return skipTextPayload (payload, varEnd);
            case markerBinary:
            default:              pos = varEnd; return true;
        }
    }

    bool skipPayload (size_t payload, size_t expected, size_t varEnd) noexcept
    {
        if (payload != expected)
            return false;
        pos = varEnd;
        return true;
    }

    bool scanArray (int depth, size_t varEnd)
    {
        const size_t savedEnd = end;
        end = varEnd; // the array's items must stay inside the array

        int numItems = 0;
        bool ok = readCountThatFits (numItems);
        for (int i = 0; ok && i < numItems; ++i)
            ok = scanVar (depth + 1, varEnd);

        end = savedEnd;
        return ok && pos == varEnd;
    }
};

bool isFiniteNumber (const juce::var& value)
{
    return std::isfinite (static_cast<double> (value));
}
}

bool isWellFormedValueTree (const void* data, size_t numBytes)
{
    if (data == nullptr || numBytes == 0)
        return false;

    TreeScanner scanner (static_cast<const std::uint8_t*> (data), numBytes);
    return scanner.scanTree (0);
}

juce::ValueTree readSavedState (const void* data, int sizeInBytes)
{
    if (sizeInBytes <= 0 || ! isWellFormedValueTree (data, (size_t) sizeInBytes))
        return {};

    juce::MemoryInputStream stream (data, (size_t) sizeInBytes, false);
    auto tree = juce::ValueTree::readFromStream (stream);

    static const juce::Identifier valueProperty ("value");
    for (auto child : tree)
        if (child.hasProperty (valueProperty) && ! isFiniteNumber (child.getProperty (valueProperty)))
            child.removeProperty (valueProperty, nullptr);

    return tree;
}
}
