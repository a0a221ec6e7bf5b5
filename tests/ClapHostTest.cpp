// Loads the built CLAP plug-ins with a small CLAP host of our own (tests/ClapHost.h),
// as a DAW does, and holds them to the VST 3 bundles loaded through JUCE's VST 3
// hosting: the same parameters, ports and state, and the same output sample for
// sample for the same notes, automation and transport.
#include "ClapHost.h"
#include "LoadBundle.h"
#include "Vst3PresetFile.h"

#include <juce_audio_processors/juce_audio_processors.h>

#include <gtest/gtest.h>

#include <X11/Xlib.h>

#include <cstdlib>
#include <map>
#include <set>

namespace
{
// Both formats run at this rate and with this largest block, and no scenario block is longer than
// 1024 samples.
constexpr double kSampleRate = 48000.0;
constexpr int kMaxBlock = 1024;

// Parameter indices: kick level 0, kick tune 1, snare decay 5, kick step 1 is 21,
// "seqon" 133, "swing" 134, "drive" 135, "volume" 136.
constexpr int kVolume = 136;

// One build in both formats: where each bundle is, how many stereo outputs it has, and the CLAP id
// its descriptor must carry.
struct Format
{
    const char* name;
    const char* builtClap;
    const char* clapVariable; // names an installed .clap to load instead (the package test's)
    const char* vst3Path;
    int numPorts;
    const char* id;

    std::string clapPath() const
    {
        // A bundle named by the environment variable takes precedence over the build's own path.
        const char* installed = std::getenv (clapVariable);
        return installed != nullptr ? installed : builtClap;
    }
};

// The single-output build and the eight-output one; the suite runs once for each.
const Format zivo { "Zivo", ZIVO_CLAP_BUNDLE, "ZIVO_CLAP_BUNDLE", ZIVO_VST3_BUNDLE, 1, "com.qelaudio.zivo" };
const Format multi { "Multi", ZIVO_MULTI_CLAP_BUNDLE, "ZIVO_MULTI_CLAP_BUNDLE", ZIVO_MULTI_VST3_BUNDLE, 8, "com.qelaudio.zivo.multi" };

// One change the host makes at a sample of a block: a parameter (by index, to a
// value in its own units: dB for the volume), a note, or a jump of the transport to a position.
struct Change
{
    // kind says which of the fields below apply: index and value for parameters and notes, ppq
    // only for jumps.
    enum class Kind { parameter, note, jump } kind;
    // Counts samples from the start of the song, not from the start of a block.
    int at;
    int index = 0;      // parameter index, or the note's key
    float value = 0.0f; // the parameter's value, or the note's velocity (0 to 1)
    double ppq = 0.0;   // where the transport jumps
};

// A song: blocks of these sizes with these changes, and (when bpm > 0) a playing
// transport from ppq 0.
struct Song
{
    std::vector<int> blocks;
    std::vector<Change> changes; // absolute sample positions, in order
    // 0 means no transport: the CLAP plug-in gets a null transport and the VST 3 gets no play
    // head.
    double bpm = 0.0;
};

// The transport a host tells at a sample, given where it last jumped.
struct SongPosition
{
    // ppq is where the transport last jumped and frame is the sample it jumped at; at() moves on
    // from there.
    double ppq = 0.0;
    std::int64_t frame = 0;
    // Adds the beats elapsed since frame. After the jump to 3.99 at sample 1500 at 137 bpm, sample
    // 2048 gives 3.99 + 548 / 48000 × 137 / 60 ≈ 4.0161.
    double at (std::int64_t sample, double bpm) const { return ppq + (double) (sample - frame) / kSampleRate * (bpm / 60.0); }
};

using Output = std::vector<std::vector<float>>; // channel by channel

// A position as a CLAP transport carries it: in fixed point.
double asClapBeats (double ppq) { return (double) std::llround (ppq * (double) CLAP_BEATTIME_FACTOR) / (double) CLAP_BEATTIME_FACTOR; }

// The normalised value the VST 3 gets for a change's value: the volume's in dB as
// typed, the others' (from 0 to 1, linear) as they are.
float vst3Value (juce::AudioProcessorParameter& parameter, int index, float value)
{
    // The volume's dB is written with one decimal and parsed by the parameter itself, so -30.5
    // becomes the normalised value of "-30.5 dB".
    return index == kVolume ? parameter.getValueForText (juce::String (value, 1) + " dB") : value;
}

// Reports a playing 4/4 transport at whatever ppq, bpm and frame playVst3 last set.
struct VST3PlayHead final : juce::AudioPlayHead
{
    double ppq = 0.0, bpm = 120.0;
    std::int64_t frame = 0;
    juce::Optional<PositionInfo> getPosition() const override
    {
        PositionInfo info;
        info.setIsPlaying (true);
        info.setBpm (bpm);
        info.setPpqPosition (ppq);
        info.setTimeInSamples (frame);
        info.setTimeSignature (TimeSignature { 4, 4 });
        return info;
    }
};

// The song through the VST 3: each block split where a parameter or the transport
// changes, the changes made before the part they fall at; notes as MIDI.
Output playVst3 (juce::AudioPluginInstance& plugin, const Song& song, int numChannels)
{
    // The play head is installed only when the song has a tempo, matching the null transport that
    // playClap passes otherwise.
    VST3PlayHead playHead;
    playHead.bpm = song.bpm;
    if (song.bpm > 0.0)
        plugin.setPlayHead (&playHead);
    plugin.prepareToPlay (kSampleRate, kMaxBlock);
    Output out ((size_t) numChannels);
    SongPosition position;
    std::int64_t start = 0;
    size_t next = 0;
    for (const int blockLength : song.blocks)
    {
        const std::int64_t end = start + blockLength;
        std::int64_t partStart = start;
        // What the CLAP host tells at the block's start, moved on through the block
        // as the CLAP plug-in moves it.
        playHead.ppq = asClapBeats (position.at (start, song.bpm));
        // Each pass handles one part: first the non-note changes at its start, then the notes up
        // to the next non-note change or the block's end. In automationAtOffsets, the block from 0
        // to 512 splits at 50 and 333 into parts of 50, 283 and 179 samples, and the note at 100
        // falls 50 samples into the second part.
        while (partStart < end)
        {
            // The changes at this sample that split the block.
            while (next < song.changes.size() && song.changes[next].at == partStart && song.changes[next].kind != Change::Kind::note)
            {
                const auto& change = song.changes[next++];
                if (change.kind == Change::Kind::parameter)
                {
                    auto& parameter = *plugin.getParameters()[change.index];
                    parameter.setValueNotifyingHost (vst3Value (parameter, change.index, change.value));
                }
                else
                {
                    // A jump restarts position from this sample and sets the play head to the
                    // jump's ppq, rounded as CLAP's fixed point rounds it.
                    position = { change.ppq, partStart };
                    playHead.ppq = asClapBeats (change.ppq);
                }
            }
            // partEnd becomes the first non-note change still ahead within this block, or the
            // block's end if there is none.
            std::int64_t partEnd = end;
            juce::MidiBuffer midi;
            for (size_t i = next; i < song.changes.size() && song.changes[i].at < end; ++i)
            {
                const auto& change = song.changes[i];
                if (change.kind != Change::Kind::note)
                {
                    partEnd = std::max<std::int64_t> (change.at, partStart);
                    break;
                }
            }
            // Notes before partEnd join this part's MIDI at offsets from the part's start, with
            // the float velocity passed to noteOn as it is.
            for (; next < song.changes.size() && song.changes[next].at < partEnd && song.changes[next].kind == Change::Kind::note; ++next)
                midi.addEvent (juce::MidiMessage::noteOn (1, song.changes[next].index, song.changes[next].value),
                               (int) (song.changes[next].at - partStart));
            const int length = (int) (partEnd - partStart);
            // An empty part makes no processBlock call.
            if (length == 0)
                continue;
            // frame is the part's first sample, while ppq carries on from the previous part.
            playHead.frame = partStart;
            juce::AudioBuffer<float> buffer (numChannels, length);
            buffer.clear();
            plugin.processBlock (buffer, midi);
            for (int ch = 0; ch < numChannels; ++ch)
                out[(size_t) ch].insert (out[(size_t) ch].end(), buffer.getReadPointer (ch), buffer.getReadPointer (ch) + length);
            // Moves the play head on by the part's beats, as the CLAP plug-in moves its position
            // through a block: a 512-sample part at 120 bpm moves it by 512 / 48000 × 2 ≈ 0.02133
            // beats.
            playHead.ppq += (length / kSampleRate) * (song.bpm / 60.0);
            partStart = partEnd;
        }
        start = end;
    }
    // The play head is detached before returning, because playHead is a local that dies on return.
    plugin.releaseResources();
    plugin.setPlayHead (nullptr);
    return out;
}

// The song through the CLAP plug-in: one process call a block, every change an event
// at its sample.
Output playClap (clap_test::Host& host, const Song& song, int numPorts, bool midiDialect = false)
{
    // Activates with the same rate and largest block that the VST 3 is prepared with.
    EXPECT_TRUE (host.activate (kSampleRate, kMaxBlock));
    const auto* params = host.extension<clap_plugin_params_t> (CLAP_EXT_PARAMS);
    Output out ((size_t) numPorts * 2);
    SongPosition position;
    std::int64_t start = 0;
    size_t next = 0;
    for (const int blockLength : song.blocks)
    {
        // Each block carries a transport at its first sample, computed from the last jump before
        // the block; it is passed only when the song has a tempo.
        const auto transport = clap_test::transport (0, position.at (start, song.bpm), song.bpm, start, kSampleRate);
        clap_test::EventList events;
        // Every change before the block's end becomes an event at its offset into the block; the
        // changes are sorted, so the events stay in time order.
        for (; next < song.changes.size() && song.changes[next].at < start + blockLength; ++next)
        {
            const auto& change = song.changes[next];
            const auto time = (std::uint32_t) (change.at - start);
            // With midiDialect, notes go as raw MIDI with the velocity turned into a 0 to 127
            // byte; otherwise they go as CLAP notes with the velocity as a double.
            if (change.kind == Change::Kind::note && midiDialect)
                events.add (clap_test::midiNoteOn (time, change.index, juce::MidiMessage::floatValueToMidiByte (change.value)));
            else if (change.kind == Change::Kind::note)
                events.add (clap_test::noteOn (time, change.index, change.value));
            else if (change.kind == Change::Kind::jump)
            {
                // A jump both sets the position for the transports of later blocks and is sent as
                // a transport event inside this block.
                position = { change.ppq, change.at };
                events.add (clap_test::transport (time, change.ppq, song.bpm, change.at, kSampleRate));
            }
            else
            {
                clap_param_info_t info {};
                // get_info maps the change's parameter index to its CLAP id, and the value is sent
                // as a plain value.
                params->get_info (host.plugin, (std::uint32_t) change.index, &info);
                events.add (clap_test::paramValue (time, info.id, change.value));
            }
        }
        // numPorts is passed explicitly, so the buffers follow the Format instead of a query to
        // the plug-in.
        const auto block = host.process ((std::uint32_t) blockLength, events, song.bpm > 0.0 ? &transport : nullptr, numPorts);
        EXPECT_EQ (host.status, CLAP_PROCESS_CONTINUE);
        // Output is appended channel by channel, two channels per port, which is the same layout
        // the VST 3 buffer has.
        for (size_t ch = 0; ch < block.size(); ++ch)
            out[ch].insert (out[ch].end(), block[ch].begin(), block[ch].end());
        start += blockLength;
    }
    return out;
}

// The notes that every note-carrying scenario plays; the ones at 3000 and 3001 land one sample
// apart.
const std::vector<Change> kNotes {
    { Change::Kind::note, 0, 36, 0.86f }, { Change::Kind::note, 100, 42, 1.0f }, { Change::Kind::note, 700, 38, 0.5f },
    { Change::Kind::note, 1500, 46, 0.9f }, { Change::Kind::note, 2222, 39, 0.3f }, { Change::Kind::note, 3000, 45, 1.0f },
    { Change::Kind::note, 3001, 37, 0.7f }, { Change::Kind::note, 4500, 42, 0.8f }, { Change::Kind::note, 4600, 36, 1.0f },
};

std::vector<Change> withNotes (std::vector<Change> changes)
{
    changes.insert (changes.end(), kNotes.begin(), kNotes.end());
    // stable_sort keeps equal positions in their old order, so a given change at the same sample
    // as a note stays ahead of it.
    std::stable_sort (changes.begin(), changes.end(), [] (const Change& a, const Change& b) { return a.at < b.at; });
    return changes;
}

struct Scenario
{
    const char* name;
    Song song;
};

// notes uses blocks of 64 and 1 samples among larger ones, 6185 samples in all.
// sequencerUnderTheTransport plays 20 blocks of 512, about 0.43 beats at 120 bpm.
// transportJumpsInsideABlock jumps 476 samples into the second block to 3.99, so ppq 4 comes about
// 210 samples later, and jumps 904 samples into the fifth block back to 0.
const std::vector<Scenario> kScenarios {
    { "notes", { { 512, 512, 1000, 64, 1, 1024, 1024, 1024, 1024 }, withNotes ({}), 0.0 } },
    { "automationAtOffsets",
      { { 512, 1024, 1024, 1024, 1024 },
        withNotes ({ { Change::Kind::parameter, 0, 1, 0.25f }, { Change::Kind::parameter, 50, 0, 0.4f },
                     { Change::Kind::parameter, 333, 5, 0.9f }, { Change::Kind::parameter, 1200, kVolume, -12.0f },
                     { Change::Kind::parameter, 1201, 135, 0.8f }, { Change::Kind::parameter, 2400, 1, 0.75f },
                     { Change::Kind::parameter, 2400, 0, 1.0f }, { Change::Kind::parameter, 4095, kVolume, -30.5f } }),
        0.0 } },
    { "sequencerUnderTheTransport",
      { { 512, 512, 512, 512, 512, 512, 512, 512, 512, 512, 512, 512, 512, 512, 512, 512, 512, 512, 512, 512 },
        { { Change::Kind::parameter, 0, 21, 1.0f }, { Change::Kind::parameter, 0, 3 * 7 + 16 + 4, 1.0f },
          { Change::Kind::parameter, 0, 3 * 7 + 3 * 16 + 2, 1.0f }, { Change::Kind::parameter, 3000, 134, 0.5f },
          { Change::Kind::parameter, 6000, 3 * 7 + 8, 1.0f } },
        120.0 } },
    { "transportJumpsInsideABlock",
      { { 1024, 1024, 1024, 1024, 1024, 1024, 1024, 1024 },
        { { Change::Kind::parameter, 0, 21, 1.0f }, { Change::Kind::parameter, 0, 3 * 7 + 3 * 16 + 0, 1.0f },
          { Change::Kind::jump, 1500, 0, 0.0f, 3.99 }, { Change::Kind::note, 1700, 38, 1.0f },
          { Change::Kind::jump, 5000, 0, 0.0f, 0.0 }, { Change::Kind::parameter, 6100, kVolume, -3.0f } },
        137.0 } },
};

// Samples must be equal bit for bit, not merely close. A failed ASSERT returns from this helper
// only, and the loudness check keeps two silent outputs from passing.
void expectEqualOutputs (const Output& clap, const Output& vst3, const std::string& what)
{
    ASSERT_EQ (clap.size(), vst3.size()) << what;
    float loudest = 0.0f;
    for (size_t ch = 0; ch < clap.size(); ++ch)
    {
        ASSERT_EQ (clap[ch].size(), vst3[ch].size()) << what;
        for (size_t i = 0; i < clap[ch].size(); ++i)
        {
            ASSERT_EQ (clap[ch][i], vst3[ch][i]) << what << ", channel " << ch << ", sample " << i;
            loudest = std::max (loudest, std::abs (clap[ch][i]));
        }
    }
    EXPECT_GT (loudest, 0.1f) << what << ": the scenario must sound";
}

// The multi-output build enables all its buses so that the VST 3 renders every stereo pair the
// CLAP ports give.
std::unique_ptr<juce::AudioPluginInstance> loadVst3 (juce::VST3PluginFormat& format, const Format& which)
{
    auto plugin = loadBundle (format, which.vst3Path, kSampleRate, kMaxBlock);
    if (plugin != nullptr && which.numPorts > 1)
        plugin->enableAllBuses();
    return plugin;
}

// Each test loads its bundle afresh from the Format given as the test parameter; Hosts made in a
// test are locals, so they are destroyed before this bundle unloads.
class ClapPlugins : public ::testing::TestWithParam<const Format*>
{
protected:
    const Format& format() const { return *GetParam(); }
    clap_test::Bundle bundle { format().clapPath() };
    juce::VST3PluginFormat vst3Format;
};
}

TEST_P (ClapPlugins, TheBundleExportsAnEntryWithAFactoryOfOnePlugIn)
{
    ASSERT_NE (bundle.handle, nullptr) << dlerror();
    ASSERT_NE (bundle.entry, nullptr);
    EXPECT_TRUE (clap_version_is_compatible (bundle.entry->clap_version));
    // An unknown factory id must give null.
    EXPECT_EQ (bundle.entry->get_factory ("no.such.factory"), nullptr);
    ASSERT_NE (bundle.factory, nullptr);
    ASSERT_EQ (bundle.factory->get_plugin_count (bundle.factory), 1u);
    // Index 1 is one past the single plug-in.
    EXPECT_EQ (bundle.factory->get_plugin_descriptor (bundle.factory, 1), nullptr);

    const auto* d = bundle.factory->get_plugin_descriptor (bundle.factory, 0);
    ASSERT_NE (d, nullptr);
    for (const char* text : { d->id, d->name, d->vendor, d->url, d->manual_url, d->support_url, d->version, d->description })
        ASSERT_NE (text, nullptr);
    EXPECT_STREQ (d->id, format().id);
    EXPECT_STREQ (d->name, format().numPorts == 1 ? "QEL ZIVO" : "QEL ZIVO Multi");
    EXPECT_STREQ (d->vendor, "QEL Audio");
    EXPECT_STREQ (d->version, ZIVO_VERSION);
    std::vector<std::string> features;
    // features is a null-terminated list of strings.
    for (auto** f = d->features; f != nullptr && *f != nullptr; ++f)
        features.emplace_back (*f);
    EXPECT_EQ (features, (std::vector<std::string> { "instrument", "drum-machine", "synthesizer", "stereo" }));

    clap_test::Host host (bundle);
    EXPECT_NE (host.plugin, nullptr);
    // A null host pointer must make create_plugin refuse.
    EXPECT_EQ (bundle.factory->create_plugin (bundle.factory, nullptr, d->id), nullptr);
}

// Every extension the plug-in gives is complete; those it does not give are null.
TEST_P (ClapPlugins, EveryExtensionItGivesIsComplete)
{
    clap_test::Host host (bundle);
    ASSERT_NE (host.plugin, nullptr);
    // Treats an extension struct as an array of pointers and counts it complete only if none is
    // null; the plug-in extension structs checked here hold only function pointers.
    const auto complete = [&host] (const char* id, std::size_t size)
    {
        const auto* table = static_cast<void* const*> (host.plugin->get_extension (host.plugin, id));
        if (table == nullptr)
            return false;
        for (std::size_t i = 0; i < size / sizeof (void*); ++i)
            if (table[i] == nullptr)
                return false;
        return true;
    };
    EXPECT_TRUE (complete (CLAP_EXT_PARAMS, sizeof (clap_plugin_params_t)));
    EXPECT_TRUE (complete (CLAP_EXT_STATE, sizeof (clap_plugin_state_t)));
    EXPECT_TRUE (complete (CLAP_EXT_AUDIO_PORTS, sizeof (clap_plugin_audio_ports_t)));
    EXPECT_TRUE (complete (CLAP_EXT_NOTE_PORTS, sizeof (clap_plugin_note_ports_t)));
    EXPECT_TRUE (complete (CLAP_EXT_GUI, sizeof (clap_plugin_gui_t)));
    EXPECT_TRUE (complete (CLAP_EXT_TIMER_SUPPORT, sizeof (clap_plugin_timer_support_t)));
    EXPECT_EQ (host.plugin->get_extension (host.plugin, "clap.no-such-extension"), nullptr);
    for (auto* fn : { (void*) host.plugin->init, (void*) host.plugin->destroy, (void*) host.plugin->activate,
                      (void*) host.plugin->deactivate, (void*) host.plugin->start_processing, (void*) host.plugin->stop_processing,
                      (void*) host.plugin->reset, (void*) host.plugin->process, (void*) host.plugin->get_extension,
                      (void*) host.plugin->on_main_thread })
        EXPECT_NE (fn, nullptr);
}

TEST_P (ClapPlugins, PortsAreTheVst3sBusesWithTheirNames)
{
    clap_test::Host host (bundle);
    auto vst3 = loadVst3 (vst3Format, format());
    ASSERT_NE (vst3, nullptr);
    const auto* ports = host.extension<clap_plugin_audio_ports_t> (CLAP_EXT_AUDIO_PORTS);
    // The plug-in has no audio inputs. Each output port is a stereo pair named after the matching
    // VST 3 bus, and only port 0 is marked main.
    EXPECT_EQ (ports->count (host.plugin, true), 0u);
    ASSERT_EQ ((int) ports->count (host.plugin, false), vst3->getBusCount (false));
    ASSERT_EQ ((int) ports->count (host.plugin, false), format().numPorts);
    for (std::uint32_t i = 0; i < ports->count (host.plugin, false); ++i)
    {
        clap_audio_port_info_t info {};
        ASSERT_TRUE (ports->get (host.plugin, i, false, &info));
        EXPECT_EQ (info.id, i);
        EXPECT_EQ (juce::String (info.name), vst3->getBus (false, (int) i)->getName());
        EXPECT_EQ (info.channel_count, 2u);
        EXPECT_STREQ (info.port_type, CLAP_PORT_STEREO);
        EXPECT_EQ ((info.flags & CLAP_AUDIO_PORT_IS_MAIN) != 0, i == 0);
    }
    clap_audio_port_info_t info {};
    // Asking for the port one past the last must fail.
    EXPECT_FALSE (ports->get (host.plugin, (std::uint32_t) format().numPorts, false, &info));

    const auto* notes = host.extension<clap_plugin_note_ports_t> (CLAP_EXT_NOTE_PORTS);
    ASSERT_EQ (notes->count (host.plugin, true), 1u);
    EXPECT_EQ (notes->count (host.plugin, false), 0u);
    clap_note_port_info_t noteInfo {};
    ASSERT_TRUE (notes->get (host.plugin, 0, true, &noteInfo));
    // The single note input takes both CLAP notes and MIDI.
    EXPECT_EQ (noteInfo.supported_dialects, (std::uint32_t) (CLAP_NOTE_DIALECT_CLAP | CLAP_NOTE_DIALECT_MIDI));
    EXPECT_GT (std::strlen (noteInfo.name), 0u);
}

// The 137 parameters with the VST 3's identifiers, names, ranges, defaults and texts.
TEST_P (ClapPlugins, ParametersAreTheVst3sWithTheSameIdsNamesDefaultsAndTexts)
{
    clap_test::Host host (bundle);
    auto vst3 = loadVst3 (vst3Format, format());
    ASSERT_NE (vst3, nullptr);
    const auto* params = host.extension<clap_plugin_params_t> (CLAP_EXT_PARAMS);
    // Indices 0 to 136 must line up, in order, with the VST 3's parameter list.
    ASSERT_EQ (params->count (host.plugin), 137u);
    std::set<clap_id> ids;
    for (std::uint32_t i = 0; i < 137; ++i)
    {
        auto& theirs = *vst3->getParameters()[(int) i];
        clap_param_info_t info {};
        ASSERT_TRUE (params->get_info (host.plugin, i, &info));
        const auto* hosted = dynamic_cast<juce::HostedAudioProcessorParameter*> (&theirs);
        ASSERT_NE (hosted, nullptr);
        // The CLAP id written in decimal must equal the VST 3 parameter's ID string.
        EXPECT_EQ (std::to_string (info.id), hosted->getParameterID().toStdString()) << i;
        ids.insert (info.id);
        EXPECT_EQ (juce::String (info.name), theirs.getName (1024)) << i;
        EXPECT_STREQ (info.module, "");
        EXPECT_NE (info.flags & CLAP_PARAM_IS_AUTOMATABLE, 0u);
        // Only two-step discrete parameters count as switches, and only they may carry the stepped
        // flag.
        const bool isSwitch = theirs.isDiscrete() && theirs.getNumSteps() == 2;
        EXPECT_EQ ((info.flags & CLAP_PARAM_IS_STEPPED) != 0, isSwitch) << i;

        const auto textOf = [&] (double plain)
        {
            char text[CLAP_NAME_SIZE] {};
            EXPECT_TRUE (params->value_to_text (host.plugin, info.id, plain, text, sizeof (text)));
            return juce::String (text);
        };
        // Maps a normalised value into the parameter's plain range; with min 0 and max 1, the
        // plain value equals the normalised one.
        const auto plainOf = [&] (float normalised) { return info.min_value + (info.max_value - info.min_value) * normalised; };
        EXPECT_EQ (textOf (info.default_value), theirs.getText (theirs.getDefaultValue(), 1024)) << i;
        double value = -1.0;
        ASSERT_TRUE (params->get_value (host.plugin, info.id, &value));
        EXPECT_EQ (textOf (value), theirs.getCurrentValueAsText()) << i;
        // A value the VST 3 shows as a text reads back to the same value, as there.
        if (! isSwitch && info.max_value == 1.0)
            for (const float normalised : { 0.0f, 0.37f, 1.0f })
            {
                // For parameters whose plain range tops out at 1, CLAP's text for the plain value
                // must match the VST 3's text at 0, 0.37 and 1, and parsing that text back must
                // give the VST 3's own reading.
                EXPECT_EQ (textOf (plainOf (normalised)), theirs.getText (normalised, 1024)) << i;
                const auto text = theirs.getText (normalised, 1024);
                double read = -1.0;
                ASSERT_TRUE (params->text_to_value (host.plugin, info.id, text.toRawUTF8(), &read));
                EXPECT_FLOAT_EQ ((float) read, theirs.getValueForText (text)) << i << " " << text;
            }
    }
    EXPECT_EQ (ids.size(), 137u) << "identifiers are unique";
    double value = 0.0;
    // An id that no parameter has must fail both get_value and value_to_text.
    EXPECT_FALSE (params->get_value (host.plugin, 12345, &value));
    char text[8];
    EXPECT_FALSE (params->value_to_text (host.plugin, 12345, 0.0, text, sizeof (text)));
    // Typed text read back as the value boxes read it: "-6 dB" on the volume.
    clap_param_info_t volume {};
    ASSERT_TRUE (params->get_info (host.plugin, 136, &volume));
    // Index 136 is the volume, whose plain value is in dB.
    ASSERT_TRUE (params->text_to_value (host.plugin, volume.id, "-12 dB", &value));
    EXPECT_DOUBLE_EQ (value, -12.0);
}

TEST_P (ClapPlugins, EachScenarioPlaysSampleForSampleAsTheVst3)
{
    for (const auto& scenario : kScenarios)
    {
        // Every scenario gets a fresh CLAP instance and VST 3, so nothing carries over between
        // songs; the VST 3 buffer has two channels per CLAP port.
        clap_test::Host host (bundle);
        auto vst3 = loadVst3 (vst3Format, format());
        ASSERT_NE (host.plugin, nullptr);
        ASSERT_NE (vst3, nullptr);
        const auto clap = playClap (host, scenario.song, format().numPorts);
        const auto reference = playVst3 (*vst3, scenario.song, 2 * format().numPorts);
        expectEqualOutputs (clap, reference, scenario.name);
    }
}

TEST_P (ClapPlugins, MidiNotesPlayAsCLAPNotesDo)
{
    // Seven blocks of 700 samples, 4900 in all, reach past the last note at 4600; the two
    // instances differ only in the note dialect.
    const Song song { { 700, 700, 700, 700, 700, 700, 700 }, withNotes ({}), 0.0 };
    clap_test::Host clapDialect (bundle), midiDialect (bundle);
    expectEqualOutputs (playClap (midiDialect, song, format().numPorts, true),
                        playClap (clapDialect, song, format().numPorts, false), "MIDI against CLAP notes");
}

TEST_P (ClapPlugins, FlushAppliesChangesWhileNotProcessing)
{
    clap_test::Host host (bundle);
    const auto* params = host.extension<clap_plugin_params_t> (CLAP_EXT_PARAMS);
    clap_param_info_t volume {};
    ASSERT_TRUE (params->get_info (host.plugin, 136, &volume));

    // Flush must apply values both before activation and after it, -30 dB and then -20 dB, and the
    // new value must read back exactly; a save after each must give data.
    for (const bool active : { false, true })
    {
        if (active)
            ASSERT_TRUE (host.activate (kSampleRate, kMaxBlock));
        const double wanted = active ? -20.0 : -30.0;
        clap_test::EventList in, out;
        in.add (clap_test::paramValue (0, volume.id, wanted));
        params->flush (host.plugin, in.input(), out.output());
        double value = 0.0;
        ASSERT_TRUE (params->get_value (host.plugin, volume.id, &value));
        EXPECT_DOUBLE_EQ (value, wanted);
        const auto state = host.saveState();
        EXPECT_FALSE (state.empty());
    }
}

TEST_P (ClapPlugins, StateIsTheVst3sStateBothWays)
{
    clap_test::Host host (bundle);
    auto vst3 = loadVst3 (vst3Format, format());
    ASSERT_NE (vst3, nullptr);
    const auto* params = host.extension<clap_plugin_params_t> (CLAP_EXT_PARAMS);

    // Untouched, both save the same bytes.
    {
        clap_test::Host fresh (bundle);
        auto freshVst3 = loadVst3 (vst3Format, format());
        const auto preset = vst3PresetOf (*freshVst3);
        // The preset file's header keeps, at byte 40, the offset of its chunk list, and the
        // processor data runs from byte 48 up to that offset, so its length is that offset less
        // 48.
        const auto length = (std::size_t) juce::ByteOrder::littleEndianInt64 (static_cast<const char*> (preset.getData()) + 40) - 48;
        const auto* bytes = static_cast<const std::uint8_t*> (preset.getData()) + 48;
        // The processor's state; JUCE's VST 3 wrapper appends a record of its own
        // (the host's bypass switch), which the processor reads past.
        const auto clapState = fresh.saveState();
        const std::vector<std::uint8_t> vst3State (bytes, bytes + length);
        ASSERT_GT (clapState.size(), 1000u);
        ASSERT_GE (vst3State.size(), clapState.size());
        // The CLAP state must be a prefix of the VST 3's data, which goes on past it.
        EXPECT_TRUE (std::equal (clapState.begin(), clapState.end(), vst3State.begin()));
        // 8 bytes after the end of the CLAP state, the VST 3 data must carry the 15-character
        // JUCEPrivateData tag.
        EXPECT_EQ (juce::String::fromUTF8 ((const char*) vst3State.data() + clapState.size() + 8, 15), "JUCEPrivateData");
    }

    // Edited in the CLAP plug-in, saved, opened in the VST 3.
    clap_test::EventList in, out;
    clap_param_info_t info {};
    // Four edits in plain values, flushed together: kick tune 0.2, kick step 1 on, swing 0.4 and
    // the volume at -18 dB.
    for (const auto& [index, plain] : std::map<std::uint32_t, double> { { 1, 0.2 }, { 21, 1.0 }, { 136, -18.0 }, { 134, 0.4 } })
    {
        ASSERT_TRUE (params->get_info (host.plugin, index, &info));
        in.add (clap_test::paramValue (0, info.id, plain));
    }
    params->flush (host.plugin, in.input(), out.output());
    const auto saved = host.saveState();
    ASSERT_FALSE (saved.empty());

    // Depending on load, either hands the stored preset to the VST 3 or takes the VST 3's current
    // preset.
    struct PresetVisitor final : juce::ExtensionsVisitor
    {
        juce::MemoryBlock preset;
        bool load = false;
        void visitVST3Client (const VST3Client& client) override
        {
            if (load)
                client.setPreset (preset);
            else
                preset = client.getPreset();
        }
    } visitor;
    const auto current = vst3PresetOf (*vst3);
    ASSERT_GE (current.getSize(), 48u);
    // The class id is read from byte 8 of the VST 3's own preset and reused, so the CLAP state is
    // wrapped as a preset for this same class.
    const juce::String classId (static_cast<const char*> (current.getData()) + 8, 32);
    visitor.preset = vst3PresetFile (classId, juce::MemoryBlock (saved.data(), saved.size()));
    visitor.load = true;
    vst3->getExtensions (visitor);
    // The volume and the step must show the edits made in the CLAP plug-in.
    EXPECT_EQ (vst3->getParameters()[136]->getCurrentValueAsText(), "-18.0 dB");
    EXPECT_EQ (vst3->getParameters()[21]->getValue(), 1.0f);

    // Every parameter the same in both.
    for (std::uint32_t i = 0; i < 137; ++i)
    {
        // After the load, every parameter's CLAP text must equal the VST 3's text.
        ASSERT_TRUE (params->get_info (host.plugin, i, &info));
        double value = 0.0;
        ASSERT_TRUE (params->get_value (host.plugin, info.id, &value));
        char text[CLAP_NAME_SIZE] {};
        ASSERT_TRUE (params->value_to_text (host.plugin, info.id, value, text, sizeof (text)));
        EXPECT_EQ (juce::String (text), vst3->getParameters()[(int) i]->getCurrentValueAsText()) << i;
    }

    // Edited in the VST 3, saved, opened in a new CLAP instance.
    vst3->getParameters()[5]->setValueNotifyingHost (0.9f);
    vst3->getParameters()[136]->setValueNotifyingHost (vst3->getParameters()[136]->getValueForText ("-3 dB"));
    const auto edited = vst3PresetOf (*vst3);
    // The same header reading as above takes the processor data out of the edited preset.
    const auto size = (std::size_t) juce::ByteOrder::littleEndianInt64 (static_cast<const char*> (edited.getData()) + 40) - 48;
    const auto* first = static_cast<const std::uint8_t*> (edited.getData()) + 48;
    clap_test::Host other (bundle);
    // A new CLAP instance loads that data through the 777-byte reads of loadState.
    ASSERT_TRUE (other.loadState ({ first, first + size }));
    const auto* otherParams = other.extension<clap_plugin_params_t> (CLAP_EXT_PARAMS);
    double value = 0.0;
    ASSERT_TRUE (otherParams->get_info (other.plugin, 136, &info));
    ASSERT_TRUE (otherParams->get_value (other.plugin, info.id, &value));
    // The values are compared within small tolerances, because the VST 3 set them through float
    // normalised values.
    EXPECT_NEAR (value, -3.0, 1e-5);
    ASSERT_TRUE (otherParams->get_info (other.plugin, 5, &info));
    ASSERT_TRUE (otherParams->get_value (other.plugin, info.id, &value));
    EXPECT_NEAR (value, 0.9, 1e-6);
}

// The window in a host's X11 window: 980 x 760 at scale 1, the scaled size reported
// at other scales, created, embedded, resized and destroyed 50 times, leaving nothing.
TEST_P (ClapPlugins, TheWindowEmbedsScalesAndGoesAwayFiftyTimes)
{
    // Needs a running X server; the parent window, 2000 by 1600, is larger than the biggest size
    // tested, 1960 by 1520.
    Display* display = XOpenDisplay (nullptr);
    ASSERT_NE (display, nullptr) << "needs an X server (xvfb-run)";
    const Window parent = XCreateSimpleWindow (display, DefaultRootWindow (display), 0, 0, 2000, 1600, 0, 0, 0);
    XMapWindow (display, parent);
    XSync (display, False);
    // Counts the parent's direct children after XSync, so the embedded window shows as 1 child
    // while open and 0 once destroyed.
    const auto childrenOfParent = [&]
    {
        XSync (display, False);
        Window root = 0, parentOfParent = 0, *children = nullptr;
        unsigned int count = 0;
        XQueryTree (display, parent, &root, &parentOfParent, &children, &count);
        if (children != nullptr)
            XFree (children);
        return (int) count;
    };

    clap_test::Host host (bundle);
    const auto* gui = host.extension<clap_plugin_gui_t> (CLAP_EXT_GUI);
    EXPECT_TRUE (gui->is_api_supported (host.plugin, CLAP_WINDOW_API_X11, false));
    EXPECT_FALSE (gui->is_api_supported (host.plugin, CLAP_WINDOW_API_WAYLAND, false));
    const char* api = nullptr;
    bool floating = true;
    ASSERT_TRUE (gui->get_preferred_api (host.plugin, &api, &floating));
    EXPECT_STREQ (api, CLAP_WINDOW_API_X11);
    EXPECT_FALSE (floating);

    // Each size is 980 by 760 times the scale: 1.25 gives 1225 by 950.
    const std::vector<std::pair<double, std::pair<std::uint32_t, std::uint32_t>>> scales {
        { 1.0, { 980, 760 } }, { 1.25, { 1225, 950 } }, { 1.5, { 1470, 1140 } }, { 2.0, { 1960, 1520 } } };
    for (int round = 0; round < 50; ++round)
    {
        // Rounds cycle through the four scales, so round 5 uses 1.25.
        const auto& [scale, size] = scales[(size_t) round % scales.size()];
        // The scale is set before create, so the window is made at that scale's size.
        ASSERT_TRUE (gui->set_scale (host.plugin, scale));
        ASSERT_TRUE (gui->create (host.plugin, CLAP_WINDOW_API_X11, false)) << round;
        std::uint32_t width = 0, height = 0;
        ASSERT_TRUE (gui->get_size (host.plugin, &width, &height));
        EXPECT_EQ (std::pair (width, height), size) << "scale " << scale;
        clap_window_t window { CLAP_WINDOW_API_X11, {} };
        window.x11 = parent;
        ASSERT_TRUE (gui->set_parent (host.plugin, &window));
        ASSERT_TRUE (gui->show (host.plugin));
        // Runs the plug-in's timers and any requested callback, as a host's main loop would,
        // before the window tree is checked.
        host.runTimers (3);
        EXPECT_EQ (childrenOfParent(), 1) << round;

        // The host asks for its own size: the window keeps its one size at this scale.
        EXPECT_FALSE (gui->set_size (host.plugin, width + 10, height));
        EXPECT_TRUE (gui->set_size (host.plugin, width, height));
        // A change of scale while open resizes it.
        const auto& [nextScale, nextSize] = scales[(size_t) (round + 1) % scales.size()];
        // Sets the next round's scale while the window is open: round 3, at 2.0, moves to 1.0 and
        // must then report 980 by 760.
        ASSERT_TRUE (gui->set_scale (host.plugin, nextScale));
        ASSERT_TRUE (gui->get_size (host.plugin, &width, &height));
        EXPECT_EQ (std::pair (width, height), nextSize);
        host.runTimers (2);

        gui->destroy (host.plugin);
        host.runTimers (2);
        // After destroy, the parent must have no children left.
        EXPECT_EQ (childrenOfParent(), 0) << round;
    }
    XDestroyWindow (display, parent);
    XCloseDisplay (display);
}

// Each test runs for both builds, named by Format::name.
INSTANTIATE_TEST_SUITE_P (BothPlugIns, ClapPlugins, ::testing::Values (&zivo, &multi),
                          [] (const auto& info) { return std::string (info.param->name); });
