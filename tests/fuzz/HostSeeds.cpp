// Writes host scripts that play the instrument as hosts normally do, as seeds for
// the host fuzzer: a beat from the sequencer with notes, a re-prepare at other
// rates, programs with automation, and a loop that ends inside the blocks.
#include "HostScript.h"

#include <juce_core/juce_core.h>

#include <cmath>
#include <iostream>
#include <vector>

namespace
{
class ScriptWriter
{
public:
    template <typename Value>
    ScriptWriter& add (Value value)
    {
        const auto* bytes = reinterpret_cast<const std::uint8_t*> (&value);
        data.insert (data.end(), bytes, bytes + sizeof value);
        return *this;
    }

    ScriptWriter& action (zivo::HostScript::Action a) { return add ((std::uint8_t) a); }
    ScriptWriter& rawDouble (double value) { return add (zivo::HostScript::kRaw).add (value); }
    ScriptWriter& rawFloat (float value) { return add (zivo::HostScript::kRaw).add (value); }

    ScriptWriter& prepare (double rate, std::uint16_t blockSize)
    {
        return action (zivo::HostScript::prepare).add (zivo::HostScript::kRaw).add (rate).add (blockSize);
    }

    ScriptWriter& transport (double ppq, double bpm)
    {
        return action (zivo::HostScript::moveTransport).add ((std::uint8_t) 15).rawDouble (ppq).rawDouble (bpm);
    }

    // A host that tells its sample clock and loops from loopEnd back to loopStart.
    ScriptWriter& loopingTransport (double ppq, double bpm, juce::int64 samples, double loopStart, double loopEnd)
    {
        return action (zivo::HostScript::moveTransport).add ((std::uint8_t) (15 | 16 | 32)).rawDouble (ppq).rawDouble (bpm)
                   .add (samples).rawDouble (loopStart).rawDouble (loopEnd);
    }

    ScriptWriter& note (std::uint8_t key, std::int16_t position)
    {
        return action (zivo::HostScript::sendMidi).add ((std::uint8_t) 2).add ((std::uint8_t) 0x99).add (key)
                   .add ((std::uint8_t) 110).add (position);
    }

    ScriptWriter& parameter (std::uint8_t index, float value)
    {
        return action (zivo::HostScript::setParameter).add (index).rawFloat (value);
    }

    ScriptWriter& process (std::uint16_t numSamples)
    {
        return action (zivo::HostScript::process).add ((std::uint8_t) 2).add (numSamples);
    }

    void save (const juce::File& file) const { file.replaceWithData (data.data(), data.size()); }

private:
    std::vector<std::uint8_t> data;
};

// Steps of the kick, snare and closed hat (parameter indices 21 + 16 x voice + step).
void programBeat (ScriptWriter& script)
{
    for (const std::uint8_t step : { 0, 4, 8, 12 })
        script.parameter ((std::uint8_t) (21 + step), 1.0f);
    for (const std::uint8_t step : { 4, 12 })
        script.parameter ((std::uint8_t) (21 + 16 + step), 1.0f);
    for (std::uint8_t step = 0; step < 16; step += 2)
        script.parameter ((std::uint8_t) (21 + 48 + step), 1.0f);
}
}

int main (int argc, char* argv[])
{
    if (argc != 2)
    {
        std::cerr << "usage: zivo_host_seeds OUTPUT_FOLDER" << std::endl;
        return 2;
    }
    const juce::File folder (juce::File::getCurrentWorkingDirectory().getChildFile (argv[1]));
    folder.createDirectory();

    {
        ScriptWriter beat;
        beat.prepare (48000.0, 512);
        programBeat (beat);
        for (int block = 0; block < 24; ++block)
        {
            beat.transport (block * 512 / 48000.0 * 2.0, 120.0);
            if (block % 6 == 0)
                beat.note (36, 100).note (42, 300);
            beat.process (512);
        }
        beat.save (folder.getChildFile ("beat.script"));
    }
    {
        ScriptWriter rates;
        programBeat (rates);
        for (const double rate : { 8000.0, 11025.0, 384000.0, 44100.0 })
        {
            rates.prepare (rate, 256);
            for (int block = 0; block < 8; ++block)
                rates.transport (block * 0.1, 140.0).note (46, 17).process (256);
        }
        rates.save (folder.getChildFile ("rates.script"));
    }
    {
        ScriptWriter automation;
        automation.prepare (44100.0, 128);
        for (std::uint8_t program = 0; program < 4; ++program)
        {
            automation.action (zivo::HostScript::chooseProgram).add (program);
            automation.parameter (135, 0.9f).parameter (136, 1.0f).parameter (134, 0.5f);
            automation.note (38, 0).note (39, 64).process (128).process (1).process (0);
        }
        automation.save (folder.getChildFile ("automation.script"));
    }
    {
        // A one-beat loop that ends inside the blocks, at 120 BPM.
        ScriptWriter loop;
        loop.prepare (48000.0, 512);
        programBeat (loop);
        for (int block = 0; block < 100; ++block)
        {
            const double ppq = std::fmod (block * 512 / 24000.0, 1.0);
            loop.loopingTransport (ppq, 120.0, (juce::int64) std::llround (ppq * 24000.0), 0.0, 1.0).process (512);
        }
        loop.save (folder.getChildFile ("loop.script"));
    }
    std::cout << folder.getFullPathName() << std::endl;
    return 0;
}
