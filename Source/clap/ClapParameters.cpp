/*
 * Mirrors the processor's ranged parameters for a CLAP host. Each entry holds the parameter, the
 * tree's raw atomic value, a VST 3-compatible id and whether it is a switch. byId, sorted by id,
 * turns host ids into entry indexes. setFromHost sets a parameter and its raw value and flags the
 * entry; tellListenersOfHostChanges later sends the change messages for flagged entries. Only
 * getInfo checks its index; the other index-taking methods expect a valid one.
 */
#include "ClapParameters.h"

#include <algorithm>
#include <cmath>

namespace zivo::clap
{
namespace
{
    // The identifier JUCE's VST 3 wrapper gives the parameter, so that automation and
    // control mappings carry over between the formats.
    clap_id vst3IdOf (const juce::RangedAudioParameter& parameter)
    {
        return (clap_id) juce::VST3ClientExtensions::convertJuceParameterId (parameter.getParameterID(), true);
    }

    void copyText (const juce::String& text, char* destination, std::uint32_t size)
    {
        if (size == 0)
            return;
        // copyToUTF8 writes at most size bytes; forcing the last byte to zero keeps the text
        // terminated when it is cut short.
        text.copyToUTF8 (destination, size);
        destination[size - 1] = '\0';
    }

    // The longest value text the VST 3 shows.
    constexpr int kTextLength = 128;
}

ClapParameters::ClapParameters (juce::AudioProcessorValueTreeState& state)
{
    for (auto* p : state.processor.getParameters())
    {
        // Parameters that are not ranged are skipped, so an entry's index can differ from the
        // parameter's index in the processor.
        auto* ranged = dynamic_cast<juce::RangedAudioParameter*> (p);
        if (ranged == nullptr)
            continue;
        entries.push_back ({ ranged, state.getRawParameterValue (ranged->getParameterID()), vst3IdOf (*ranged),
                             dynamic_cast<juce::AudioParameterBool*> (p) != nullptr });
        jassert (entries.back().value != nullptr);
    }
    for (int i = 0; i < (int) entries.size(); ++i)
        byId.emplace_back (entries[(size_t) i].id, i);
    std::sort (byId.begin(), byId.end());
    // One flag per entry, sized once here; entries must not be added after construction.
    changedByHost = std::make_unique<std::atomic<bool>[]> (entries.size());
}

bool ClapParameters::getInfo (std::uint32_t index, clap_param_info_t& info) const
{
    if (index >= count())
        return false;
    const auto& entry = entries[index];
    const auto& range = entry.parameter->getNormalisableRange();
    // Zeroes every field, including flags not set below.
    info = {};
    info.id = entry.id;
    info.flags = CLAP_PARAM_IS_AUTOMATABLE | (entry.isSwitch ? CLAP_PARAM_IS_STEPPED : 0u);
    info.cookie = nullptr;
    copyText (entry.parameter->getName (CLAP_NAME_SIZE - 1), info.name, CLAP_NAME_SIZE);
    copyText ({}, info.module, CLAP_PATH_SIZE);
    info.min_value = range.start;
    info.max_value = range.end;
    // The parameter's default is normalised; the host works in plain values, so it is converted.
    info.default_value = range.convertFrom0to1 (entry.parameter->getDefaultValue());
    return true;
}

std::optional<int> ClapParameters::indexOf (clap_id id) const noexcept
{
    // Binary search on the id alone; with equal ids the first entry in sorted order is found.
    const auto found = std::lower_bound (byId.begin(), byId.end(), std::pair { id, 0 },
                                         [] (const auto& a, const auto& b) { return a.first < b.first; });
    if (found == byId.end() || found->first != id)
        return std::nullopt;
    return found->second;
}

double ClapParameters::plainValue (int index) const noexcept
{
    return entries[(size_t) index].value->load();
}

double ClapParameters::plainFromNormalised (int index, float normalised) const noexcept
{
    return entries[(size_t) index].parameter->convertFrom0to1 (normalised);
}

bool ClapParameters::valueToText (int index, double plain, char* display, std::uint32_t size) const
{
    if (display == nullptr || ! std::isfinite (plain))
        return false;
    const auto& parameter = *entries[(size_t) index].parameter;
    // getText takes a normalised value, so the plain value is converted back first.
    copyText (parameter.getText (parameter.convertTo0to1 ((float) plain), kTextLength), display, size);
    return true;
}

std::optional<double> ClapParameters::textToValue (int index, const char* text) const
{
    if (text == nullptr)
        return std::nullopt;
    const auto& parameter = *entries[(size_t) index].parameter;
    return parameter.convertFrom0to1 (parameter.getValueForText (juce::String::fromUTF8 (text)));
}

void ClapParameters::setFromHost (int index, double plain) noexcept
{
    auto& entry = entries[(size_t) index];
    // Values a host should never send (not a number, out of range) are held to the range.
    const auto& range = entry.parameter->getNormalisableRange();
    // Example: range 0 to 1, host sends 1.5, the parameter gets 1.0; a NaN sets the default
    // instead.
    const float bounded = std::isfinite (plain) ? juce::jlimit (range.start, range.end, (float) plain)
                                                : entry.parameter->convertFrom0to1 (entry.parameter->getDefaultValue());
    entry.parameter->setValue (entry.parameter->convertTo0to1 (bounded));
    // The same value the parameter tree takes when it hears of the change.
    entry.value->store (entry.parameter->convertFrom0to1 (entry.parameter->getValue()));
    // The release store pairs with the acquire in tellListenersOfHostChanges, so the listeners see
    // the value written above.
    changedByHost[(size_t) index].store (true, std::memory_order_release);
}

bool ClapParameters::tellListenersOfHostChanges()
{
    bool any = false;
    for (size_t i = 0; i < entries.size(); ++i)
        if (changedByHost[i].exchange (false, std::memory_order_acq_rel))
        {
            entries[i].parameter->sendValueChangedMessageToListeners (entries[i].parameter->getValue());
            any = true;
        }
    return any;
}
}
