// Writes host scripts that play the instrument as hosts normally do, as seeds for
// the host fuzzer: a beat from the sequencer with notes, a re-prepare at other
// rates, programs with automation, and a loop that ends inside the blocks; each for
// the processor and for the CLAP plug-in ("-clap"), whose scripts read as ClapScript.h says.
#include "ClapScript.h"
#include "HostScript.h"

#include <clap/events.h>
#include <clap/fixedpoint.h>

#include <juce_core/juce_core.h>

#include <cmath>
#include <optional>
#include <utility>
#include <iostream>
#include <vector>

namespace
{
// Builds a script in the byte layout HostScript reads. Each action byte is followed by that
// action's values, written as raw in-memory bytes just as HostScript::take copies them back.
class ScriptWriter
{
public:
    // The entry byte must come first, because HostScript::entry reads the script's first byte to
    // choose between the processor and the CLAP plug-in.
    explicit ScriptWriter (zivo::HostScript::Entry entryToWrite) : entry (entryToWrite) { add ((std::uint8_t) entry); }

    template <typename Value>
    ScriptWriter& add (Value value)
    {
        // Copies the value's bytes one for one, so the type passed decides how many bytes the
        // reader consumes; this is why callers cast literals to exact widths such as std::uint8_t.
        const auto* bytes = reinterpret_cast<const std::uint8_t*> (&value);
        data.insert (data.end(), bytes, bytes + sizeof value);
        return *this;
    }

    ScriptWriter& action (zivo::HostScript::Action a) { return add ((std::uint8_t) a); }
    // kRaw is not below kRaw, so the reader's choice check fails and it takes the following bytes
    // as the value itself instead of picking from its list of hostile values.
    ScriptWriter& rawDouble (double value) { return add (zivo::HostScript::kRaw).add (value); }
    ScriptWriter& rawFloat (float value) { return add (zivo::HostScript::kRaw).add (value); }

    ScriptWriter& prepare (double rate, std::uint16_t blockSize)
    {
        // Kept so that CLAP transports can turn quarter notes and sample counts into each other at
        // the current rate.
        sampleRate = rate;
        // The rate goes out raw after kRaw, so sampleRate() reads it exactly; the block size takes
        // 16 bits.
        return action (zivo::HostScript::prepare).add (zivo::HostScript::kRaw).add (rate).add (blockSize);
    }

    ScriptWriter& transport (double ppq, double bpm)
    {
        // CLAP transports carry a sample position, derived here from quarter notes: ppq × 60 / bpm
        // gives seconds, times the rate gives samples. For example, ppq 2.0 at 120 BPM and 48000
        // Hz is 1 s, or 48000 samples.
        if (entry == zivo::HostScript::clapEntry)
            return clapTransport (ppq, bpm, std::llround (ppq * 60.0 / bpm * sampleRate), std::nullopt);
        // Flag byte 15 sets the four low bits and is followed by just ppq and bpm; the looping
        // form adds bits 16 and 32 together with the sample count and loop points.
        return action (zivo::HostScript::moveTransport).add ((std::uint8_t) 15).rawDouble (ppq).rawDouble (bpm);
    }

    // A host that tells its sample clock and loops from loopEnd back to loopStart.
    ScriptWriter& loopingTransport (double ppq, double bpm, juce::int64 samples, double loopStart, double loopEnd)
    {
        if (entry == zivo::HostScript::clapEntry)
            return clapTransport (ppq, bpm, samples, std::pair (loopStart, loopEnd));
        return action (zivo::HostScript::moveTransport).add ((std::uint8_t) (15 | 16 | 32)).rawDouble (ppq).rawDouble (bpm)
                   .add (samples).rawDouble (loopStart).rawDouble (loopEnd);
    }

    ScriptWriter& note (std::uint8_t key, std::int16_t position)
    {
        action (zivo::HostScript::sendMidi);
        // The CLAP note's velocity is 110/127 as a raw double, matching the MIDI velocity 110 of
        // the processor branch; the position is narrowed to 16 bits.
        if (entry == zivo::HostScript::clapEntry)
            return add ((std::uint8_t) zivo::clap_script::noteOn).add ((std::int16_t) key).add ((std::int16_t) 9).add ((std::int16_t) 0)
                       .rawDouble (110.0 / 127.0).add ((std::uint8_t) 0).add ((std::uint8_t) 0).add ((std::uint8_t) 0)
                       .add ((std::uint16_t) position);
        // 0x99 is a MIDI note-on on channel 10, the General MIDI drum channel.
        return add ((std::uint8_t) 2).add ((std::uint8_t) 0x99).add (key).add ((std::uint8_t) 110).add (position);
    }

    ScriptWriter& parameter (std::uint8_t index, float value)
    {
        action (zivo::HostScript::setParameter).add (index);
        // The CLAP branch writes the value as a raw double followed by two zero fields; the
        // processor branch reads a float instead.
        if (entry == zivo::HostScript::clapEntry)
            return rawDouble (value).add ((std::uint16_t) 0).add ((std::uint8_t) 0);
        return rawFloat (value);
    }

    ScriptWriter& process (std::uint16_t numSamples)
    {
        return action (zivo::HostScript::process).add ((std::uint8_t) 2).add (numSamples);
    }

    void save (const juce::File& file) const { file.replaceWithData (data.data(), data.size()); }

private:
    // Converts quarter notes to CLAP's fixed-point beat time, rounding to the nearest whole unit.
    static std::int64_t beats (double ppq) { return std::llround (ppq * (double) CLAP_BEATTIME_FACTOR); }

    // The block's transport, as a CLAP host tells it.
    ScriptWriter& clapTransport (double ppq, double bpm, std::int64_t samples, std::optional<std::pair<double, double>> loop)
    {
        // Loop-active is set only when loop points are given; the later byte cast keeps only the
        // low eight bits of these flags.
        const auto flags = CLAP_TRANSPORT_HAS_TEMPO | CLAP_TRANSPORT_HAS_BEATS_TIMELINE | CLAP_TRANSPORT_HAS_SECONDS_TIMELINE
                         | CLAP_TRANSPORT_HAS_TIME_SIGNATURE | CLAP_TRANSPORT_IS_PLAYING | (loop ? CLAP_TRANSPORT_IS_LOOP_ACTIVE : 0u);
        // Assumes 4/4, matching the time signature written below. For example, ppq 5.5 gives bar
        // 1, whose start is beat 4.0.
        const double bar = std::floor (ppq / 4.0);
        // Seconds come from the sample count at the stored rate, in CLAP's fixed-point seconds.
        // Without a loop, both loop points are written as 0.
        return action (zivo::HostScript::moveTransport).add ((std::uint8_t) flags).add (beats (ppq))
                   .add (std::llround ((double) samples / sampleRate * (double) CLAP_SECTIME_FACTOR)).rawDouble (bpm)
                   .add (beats (loop ? loop->first : 0.0)).add (beats (loop ? loop->second : 0.0)).add (beats (bar * 4.0))
                   .add ((std::int32_t) bar).add ((std::uint16_t) 4).add ((std::uint16_t) 4).add ((std::uint16_t) 0)
                   .add ((std::uint8_t) 0);
    }

    zivo::HostScript::Entry entry;
    // Used by CLAP transports written before any prepare.
    double sampleRate = 44100.0;
    std::vector<std::uint8_t> data;
};

// Steps of the kick, snare and closed hat (parameter indices 21 + 16 x voice + step).
void programBeat (ScriptWriter& script)
{
    // Each step's parameter is set to 1.0: kick on steps 0, 4, 8 and 12, snare on 4 and 12, and
    // the closed hat on every even step.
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
    // The output folder is resolved against the working directory and created if it is absent.
    const juce::File folder (juce::File::getCurrentWorkingDirectory().getChildFile (argv[1]));
    folder.createDirectory();

    // Both passes write the same four scripts; the CLAP pass names them with a "-clap" suffix.
    for (const auto entry : { zivo::HostScript::processorEntry, zivo::HostScript::clapEntry })
    {
        const char* suffix = entry == zivo::HostScript::clapEntry ? "-clap" : "";
        {
            ScriptWriter beat (entry);
            beat.prepare (48000.0, 512);
            programBeat (beat);
            for (int block = 0; block < 24; ++block)
            {
                // At 120 BPM a second holds two quarter notes. For example, block 3 starts at 1536
                // / 48000 = 0.032 s, which is 0.064 quarter notes.
                beat.transport (block * 512 / 48000.0 * 2.0, 120.0);
                // Every sixth block gets two notes at offsets 100 and 300, both inside its 512
                // samples.
                if (block % 6 == 0)
                    beat.note (36, 100).note (42, 300);
                beat.process (512);
            }
            beat.save (folder.getChildFile (juce::String ("beat") + suffix + ".script"));
        }
        {
            ScriptWriter rates (entry);
            programBeat (rates);
            // The beat is programmed before any prepare, then the same 256-sample blocks run at
            // four rates. The transport advances 0.1 quarter note per block whatever the rate; in
            // the CLAP form the sample position follows the rate stored by prepare.
            for (const double rate : { 8000.0, 11025.0, 384000.0, 44100.0 })
            {
                rates.prepare (rate, 256);
                for (int block = 0; block < 8; ++block)
                    rates.transport (block * 0.1, 140.0).note (46, 17).process (256);
            }
            rates.save (folder.getChildFile (juce::String ("rates") + suffix + ".script"));
        }
        {
            ScriptWriter automation (entry);
            automation.prepare (44100.0, 128);
            for (std::uint8_t program = 0; program < 4; ++program)
            {
                automation.action (zivo::HostScript::chooseProgram).add (program);
                automation.parameter (135, 0.9f).parameter (136, 1.0f).parameter (134, 0.5f);
                // After the two notes, a normal block is followed by a single-sample block and an
                // empty block.
                automation.note (38, 0).note (39, 64).process (128).process (1).process (0);
            }
            automation.save (folder.getChildFile (juce::String ("automation") + suffix + ".script"));
        }
        {
            // A one-beat loop that ends inside the blocks, at 120 BPM.
            ScriptWriter loop (entry);
            loop.prepare (48000.0, 512);
            programBeat (loop);
            for (int block = 0; block < 100; ++block)
            {
                // At 120 BPM and 48000 Hz a quarter note is 24000 samples, and fmod wraps the
                // position into the loop [0, 1). For example, block 47 gives 24064 / 24000 ≈
                // 1.0027, which wraps to 0.0027. The loop lasts 46.875 blocks, so its end falls
                // inside a block.
                const double ppq = std::fmod (block * 512 / 24000.0, 1.0);
                // The sample count is derived from the wrapped position, so it jumps back with the
                // loop.
                loop.loopingTransport (ppq, 120.0, (juce::int64) std::llround (ppq * 24000.0), 0.0, 1.0).process (512);
            }
            loop.save (folder.getChildFile (juce::String ("loop") + suffix + ".script"));
        }
    }
    // On success, the full path of the folder is printed.
    std::cout << folder.getFullPathName() << std::endl;
    return 0;
}
