// The LV2 plug-in's sequencer under the transports real LV2 hosts send, through LV2's
// own C interface (JUCE's LV2 hosting sends a position of its own making). Each host
// must hear the pattern exactly as a VST 3 host that tells the position every block.
#include <juce_audio_processors/juce_audio_processors.h>

#include <gtest/gtest.h>

#include <lv2/atom/forge.h>
#include <lv2/buf-size/buf-size.h>
#include <lv2/core/lv2.h>
#include <lv2/options/options.h>
#include <lv2/parameters/parameters.h>
#include <lv2/patch/patch.h>
#include <lv2/time/time.h>
#include <lv2/urid/urid.h>

#include <dlfcn.h>

#include <cmath>
#include <cstdlib>
#include <map>
#include <string>
#include <vector>

namespace
{
// Sample rate for both the raw LV2 host and the VST 3 reference; every block position in the
// scripts is a sample count at this rate, e.g. the tempo change at 3 * 48000 = 144000 samples.
constexpr double kRate = 48000.0;
// Largest block either host is prepared for; the raw host's output buffers are this long and the
// scripts never run blocks above 500 samples.
constexpr int kMaxBlock = 1024;
// Bytes in each atom port buffer; also reported to the plug-in as its sequence size and given to
// the forge as the room it may write into.
constexpr int kAtomCapacity = 65536;

// How a host tells the plug-in where its transport is.
enum class HostKind
{
    ardour, // every block: frame, speed, bar, barBeat, meter and tempo; no time:beat
    carla,  // the same, plus time:beat as the whole beat number within the bar
    jalv,   // Ardour's keys, only when the transport changes (start, stop, tempo)
    beat,   // Ardour's keys and time:beat, the song's position in beats
    frame,  // frame and speed alone (jalv under a JACK transport without a timebase master)
    qtractor // once a beat, whole beats: time:beat the beat's number within the bar from 1,
             // time:barBeat the beats before the bar (Qtractor 0.9)
};

// The transport of one block: stopped, or rolling at a position and tempo.
struct TransportAt
{
    // Told as time:speed 1 or 0 over LV2 and as isPlaying through the VST 3 play head.
    bool rolling = false;
    // Sample position, told as time:frame; the only position the frame kind of host sends.
    std::int64_t frame = 0;
    // Song position in quarter notes; the source of bar and barBeat when bar is -1, and of
    // time:beat for the beat kind.
    double ppq = 0.0;
    // Tempo told as time:beatsPerMinute and as the VST 3 play head's BPM.
    double bpm = 120.0;
    // The bar, the beat in it and the meter; from ppq in 4/4 when no bar is given.
    std::int64_t bar = -1;
    double barBeat = 0.0;
    // Sent as time:beatsPerBar and used for the qtractor kind's barBeat; the VST 3 play head
    // reports 4/4 whatever this holds.
    int beatsPerBar = 4;
};

// A minimal LV2 host for one plug-in: the features JUCE's wrapper asks for, an atom
// sequence in with time:Position and patch:Set, stereo out.
class RawLv2Host
{
public:
    // Loads the bundle's shared library, finds the descriptor whose URI matches, instantiates it
    // with the options and features below, connects its seven ports and activates it. Any failure
    // returns early with instance left null, which isLoaded reports.
    RawLv2Host (const juce::File& bundle, const char* uri)
    {
        // The plug-in binary is looked up by a fixed file name inside the bundle folder.
        const auto binary = bundle.getChildFile ("libQEL ZIVO.so");
        library = dlopen (binary.getFullPathName().toRawUTF8(), RTLD_NOW | RTLD_LOCAL);
        if (library == nullptr)
            return;
        // If the symbol is absent the loop below never runs and descriptor stays null; otherwise
        // the loop stops at a URI match or at the first null descriptor, leaving descriptor null
        // when no URI matched.
        const auto descriptorOf = reinterpret_cast<LV2_Descriptor_Function> (dlsym (library, "lv2_descriptor"));
        for (uint32_t i = 0; descriptorOf != nullptr && (descriptor = descriptorOf (i)) != nullptr; ++i)
            if (std::string (descriptor->URI) == uri)
                break;
        if (descriptor == nullptr)
            return;

        // These values live in members because each option entry stores a pointer to its value,
        // not the value itself.
        maxBlock = kMaxBlock;
        sequenceSize = kAtomCapacity;
        sampleRate = (float) kRate;
        // The all-zero last entry ends the option array, as LV2 requires; mapping the keys here
        // also assigns the first URIDs in the table.
        options = { { LV2_OPTIONS_INSTANCE, 0, map (LV2_BUF_SIZE__maxBlockLength), sizeof (int32_t), map (LV2_ATOM__Int), &maxBlock },
                    { LV2_OPTIONS_INSTANCE, 0, map (LV2_BUF_SIZE__minBlockLength), sizeof (int32_t), map (LV2_ATOM__Int), &minBlock },
                    { LV2_OPTIONS_INSTANCE, 0, map (LV2_BUF_SIZE__sequenceSize), sizeof (int32_t), map (LV2_ATOM__Int), &sequenceSize },
                    { LV2_OPTIONS_INSTANCE, 0, map (LV2_PARAMETERS__sampleRate), sizeof (float), map (LV2_ATOM__Float), &sampleRate },
                    { LV2_OPTIONS_INSTANCE, 0, 0, 0, 0, nullptr } };
        // The handle is this object's address, so the C callbacks reach the same URID table the
        // forge and forgeParameter use, and they depend on the host staying where it was built.
        mapFeature = { this, [] (LV2_URID_Map_Handle self, const char* u) { return static_cast<RawLv2Host*> (self)->map (u); } };
        unmapFeature = { this, [] (LV2_URID_Unmap_Handle self, LV2_URID id) { return static_cast<RawLv2Host*> (self)->unmap (id); } };
        // boundedBlockLength carries no data; being listed promises the plug-in block lengths
        // between the min and max options.
        features = { { LV2_URID__map, &mapFeature }, { LV2_URID__unmap, &unmapFeature }, { LV2_OPTIONS__options, options.data() },
                     { LV2_BUF_SIZE__boundedBlockLength, nullptr } };
        // Null-terminated, as instantiate expects its feature list.
        const LV2_Feature* featureList[] { &features[0], &features[1], &features[2], &features[3], nullptr };

        // The bundle path is passed with a trailing separator, the form LV2 bundle paths take.
        instance = descriptor->instantiate (descriptor, kRate, (bundle.getFullPathName() + "/").toRawUTF8(), featureList);
        if (instance == nullptr)
            return;

        left.resize (kMaxBlock);
        right.resize (kMaxBlock);
        // 65536 bytes as 8192 64-bit words, so the buffers hold exactly kAtomCapacity bytes and
        // keep atoms 8-byte aligned.
        atomsIn.resize (kAtomCapacity / sizeof (std::uint64_t));
        atomsOut.resize (kAtomCapacity / sizeof (std::uint64_t));
        // Port indices 0 to 6 are taken as left, right, atom in, atom out, latency, free-wheeling
        // and enabled; every port is connected before run is ever called.
        descriptor->connect_port (instance, 0, left.data());
        descriptor->connect_port (instance, 1, right.data());
        descriptor->connect_port (instance, 2, atomsIn.data());
        descriptor->connect_port (instance, 3, atomsOut.data());
        descriptor->connect_port (instance, 4, &latency);
        descriptor->connect_port (instance, 5, &freeWheeling);
        descriptor->connect_port (instance, 6, &enabled);
        // The forge maps its atom types through the same table, so its URIDs agree with those the
        // plug-in gets.
        lv2_atom_forge_init (&forge, &mapFeature);
        if (descriptor->activate != nullptr)
            descriptor->activate (instance);
    }

    // Deactivates before cleanup, and closes the library last because the descriptor's functions
    // live in it.
    ~RawLv2Host()
    {
        if (instance != nullptr)
        {
            if (descriptor->deactivate != nullptr)
                descriptor->deactivate (instance);
            descriptor->cleanup (instance);
        }
        if (library != nullptr)
            dlclose (library);
    }

    bool isLoaded() const { return instance != nullptr; }

    // Sets a parameter by id, in the plug-in's own units, with the next block.
    void set (const std::string& id, float value) { pendingSets.emplace_back (id, value); }

    // Runs one block; tells the transport when `tell` is set. Appends the output.
    void run (int length, const TransportAt& transport, HostKind kind, bool tell, bool isEnabled,
              std::vector<float>& outLeft, std::vector<float>& outRight)
    {
        // Rewinding the forge to the buffer's start each block replaces the previous block's
        // events instead of appending to them.
        lv2_atom_forge_set_buffer (&forge, reinterpret_cast<uint8_t*> (atomsIn.data()), kAtomCapacity);
        LV2_Atom_Forge_Frame sequence;
        // Unit 0 means the events carry frame times; every event here is at frame 0.
        lv2_atom_forge_sequence_head (&forge, &sequence, 0);
        // Queued parameter sets go ahead of the position, and each is sent once only, because the
        // queue is cleared after forging.
        for (const auto& [id, value] : pendingSets)
            forgeParameter (id, value);
        pendingSets.clear();
        if (tell)
            forgePosition (transport, kind);
        lv2_atom_forge_pop (&forge, &sequence);

        auto* const output = reinterpret_cast<LV2_Atom*> (atomsOut.data());
        // An output sequence is handed over with type 0 and size set to the room left after the
        // atom header, so the plug-in knows how much it may write.
        output->type = 0;
        output->size = kAtomCapacity - sizeof (LV2_Atom);
        // The enabled port is driven every block, so a bypassed stretch is an enabled value of 0
        // for exactly its blocks.
        enabled = isEnabled ? 1.0f : 0.0f;
        descriptor->run (instance, (uint32_t) length);
        // Only the first `length` samples are valid this block; the buffers stay kMaxBlock long.
        outLeft.insert (outLeft.end(), left.begin(), left.begin() + length);
        outRight.insert (outRight.end(), right.begin(), right.begin() + length);
    }

private:
    void* library = nullptr;
    const LV2_Descriptor* descriptor = nullptr;
    LV2_Handle instance = nullptr;
    // URID n is stored here and at uriOf[n - 1]; numbering starts at 1 because LV2 keeps 0 for "no
    // URID".
    std::map<std::string, LV2_URID> urids;
    std::vector<std::string> uriOf;
    LV2_URID_Map mapFeature {};
    LV2_URID_Unmap unmapFeature {};
    // maxBlock and sequenceSize are set in the constructor; minBlock stays 1.
    int32_t maxBlock = 0, minBlock = 1, sequenceSize = 0;
    float sampleRate = 0.0f;
    std::vector<LV2_Options_Option> options;
    std::vector<LV2_Feature> features;
    std::vector<float> left, right;
    std::vector<std::uint64_t> atomsIn, atomsOut; // 64-bit aligned, as atoms must be
    float latency = 0.0f, freeWheeling = 0.0f, enabled = 1.0f;
    LV2_Atom_Forge forge {};
    // Filled by set and emptied by the next run.
    std::vector<std::pair<std::string, float>> pendingSets;

    // try_emplace returns the existing id for a URI already mapped and otherwise adds size + 1:
    // the first URI gets 1, the second 2, and a repeat of the first gets 1 again.
    LV2_URID map (const char* uri)
    {
        const auto [found, added] = urids.try_emplace (uri, (LV2_URID) urids.size() + 1);
        if (added)
            uriOf.push_back (uri);
        return found->second;
    }

    // 0 and ids above the table's size unmap to nullptr.
    const char* unmap (LV2_URID id) const { return id >= 1 && id <= uriOf.size() ? uriOf[id - 1].c_str() : nullptr; }

    // Sends a patch:Set whose property is the parameter URI built from the prefix and id, with a
    // float value, at frame 0; an id that matches no parameter URI of the plug-in reaches no
    // parameter.
    void forgeParameter (const std::string& id, float value)
    {
        LV2_Atom_Forge_Frame object;
        lv2_atom_forge_frame_time (&forge, 0);
        lv2_atom_forge_object (&forge, &object, 0, map (LV2_PATCH__Set));
        lv2_atom_forge_key (&forge, map (LV2_PATCH__property));
        lv2_atom_forge_urid (&forge, map (("urn:qelaudio:zivo:" + id).c_str()));
        lv2_atom_forge_key (&forge, map (LV2_PATCH__value));
        lv2_atom_forge_float (&forge, value);
        lv2_atom_forge_pop (&forge, &object);
    }

    void forgePosition (const TransportAt& transport, HostKind kind)
    {
        // Without an explicit bar, bar and barBeat come from ppq in 4/4: ppq 6.5 gives bar 1 and
        // barBeat 2.5.
        const auto bar = transport.bar >= 0 ? transport.bar : (std::int64_t) std::floor (transport.ppq / 4.0);
        const auto barBeat = transport.bar >= 0 ? transport.barBeat : transport.ppq - 4.0 * (double) bar;
        LV2_Atom_Forge_Frame object;
        lv2_atom_forge_frame_time (&forge, 0);
        lv2_atom_forge_object (&forge, &object, 0, map (LV2_TIME__Position));
        lv2_atom_forge_key (&forge, map (LV2_TIME__frame));
        lv2_atom_forge_long (&forge, transport.frame);
        lv2_atom_forge_key (&forge, map (LV2_TIME__speed));
        lv2_atom_forge_float (&forge, transport.rolling ? 1.0f : 0.0f);
        // The frame kind stops after frame and speed, so the plug-in must count the song from the
        // frame alone.
        if (kind == HostKind::frame)
        {
            lv2_atom_forge_pop (&forge, &object);
            return;
        }
        lv2_atom_forge_key (&forge, map (LV2_TIME__bar));
        lv2_atom_forge_long (&forge, bar);
        lv2_atom_forge_key (&forge, map (LV2_TIME__barBeat));
        // The qtractor kind sends the beats before the bar here, e.g. bar 2 in 4/4 gives 8,
        // instead of the beat within the bar.
        lv2_atom_forge_float (&forge, kind == HostKind::qtractor ? (float) (bar * transport.beatsPerBar) : (float) barBeat);
        if (kind == HostKind::carla || kind == HostKind::beat || kind == HostKind::qtractor)
        {
            lv2_atom_forge_key (&forge, map (LV2_TIME__beat));
            // With barBeat 2.5, the carla kind sends 2, the qtractor kind 3 (counted from 1) and
            // the beat kind the song position in quarter notes.
            lv2_atom_forge_double (&forge, kind == HostKind::carla      ? std::floor (barBeat)
                                           : kind == HostKind::qtractor ? std::floor (barBeat) + 1.0
                                                                        : transport.ppq);
        }
        // The beat unit is always a quarter note, so beatsPerBar alone sets the meter.
        lv2_atom_forge_key (&forge, map (LV2_TIME__beatUnit));
        lv2_atom_forge_int (&forge, 4);
        lv2_atom_forge_key (&forge, map (LV2_TIME__beatsPerBar));
        lv2_atom_forge_float (&forge, (float) transport.beatsPerBar);
        lv2_atom_forge_key (&forge, map (LV2_TIME__beatsPerMinute));
        lv2_atom_forge_float (&forge, (float) transport.bpm);
        lv2_atom_forge_pop (&forge, &object);
    }
};

// A play head for JUCE's VST 3 hosting that tells the position every block.
struct TellingPlayHead final : juce::AudioPlayHead
{
    // renderVst3 sets this before each processBlock; getPosition reads it and always reports 4/4,
    // ignoring the bar fields.
    TransportAt now;
    juce::Optional<PositionInfo> getPosition() const override
    {
        PositionInfo info;
        info.setIsPlaying (now.rolling);
        info.setBpm (now.bpm);
        info.setPpqPosition (now.ppq);
        info.setTimeInSamples (now.frame);
        info.setTimeSignature (TimeSignature { 4, 4 });
        return info;
    }
};

// Each voice with its 16 steps, where 'x' switches a step on and any other character off; both
// renders read this same table.
const char* const kPatterns[][2] { { "kick", "x...x...x.x.x..." }, { "snare", "....x.......x..x" },
                                   { "chat", "x.xxx.x.x.xxx.x." }, { "rim", "...x......x....." } };
// The same number is set over LV2, in the plug-in's units, and through VST 3 with
// setValueNotifyingHost.
constexpr float kSwing = 0.3f;

// The script every host plays: one stopped block (as a DAW runs its plug-ins before
// it rolls), then play from the top at 120 BPM, 150 BPM from 3 s (6 quarter notes)
// on, in blocks of 500, 250 and 250 samples; a stretch of it bypassed when asked.
struct ScriptBlock
{
    int length;
    TransportAt transport;
    // Decides whether the jalv and qtractor kinds of host send a position this block.
    bool tempoChanged;
    // Disables the LV2 plug-in through its enabled port and turns on the VST 3 bypass parameter.
    bool bypassed;
};

// A stopped 500-sample block, then 240000 rolling samples cut in repeating 500, 250, 250 blocks,
// with ppq summed from each block's length and tempo; every 1000 samples is one cycle, so the
// change at sample 144000, ppq 6.0, falls on a block boundary.
std::vector<ScriptBlock> script (bool withBypass)
{
    std::vector<ScriptBlock> blocks { { 500, {}, true, false } };
    const int total = 5 * (int) kRate;
    const int sizes[] { 500, 250, 250 };
    double ppq = 0.0;
    for (int start = 0, b = 0; start < total; ++b)
    {
        const int length = std::min (sizes[b % 3], total - start);
        const double bpm = start < 3 * (int) kRate ? 120.0 : 150.0;
        // Samples 30000 to 70000, both on block boundaries, since 30000 and 70000 are whole
        // cycles.
        const bool bypassed = withBypass && start >= 30000 && start < 70000;
        // b == 0 marks the start of play: the stopped block before it also holds 120 BPM, so the
        // tempo comparison alone would not fire there.
        blocks.push_back ({ length, { true, start, ppq, bpm }, bpm != blocks.back().transport.bpm || b == 0, bypassed });
        // At 120 BPM a 500-sample block advances 500 * 120 / 60 / 48000 ≈ 0.0208 quarter notes.
        ppq += length * bpm / 60.0 / kRate;
        start += length;
    }
    return blocks;
}

// All 64 steps and swing are queued before the first block, so they arrive in the stopped block's
// sequence ahead of any position. Returns the left channel followed by the right, so a difference
// index past the midpoint lies in the right channel.
std::vector<float> renderLv2 (HostKind kind, const std::vector<ScriptBlock>& blocks)
{
    RawLv2Host host (juce::File (ZIVO_LV2_BUNDLE), "urn:qelaudio:zivo");
    EXPECT_TRUE (host.isLoaded());
    if (! host.isLoaded())
        return {};
    for (const auto& [voice, pattern] : kPatterns)
        for (int s = 0; s < 16; ++s)
            host.set (std::string (voice) + "_s" + std::to_string (s), pattern[s] == 'x' ? 1.0f : 0.0f);
    host.set ("swing", kSwing);

    std::vector<float> left, right;
    // Starting at -1 makes the first block count as a new beat, since floor(0) > floor(-1); being
    // updated only while rolling, it keeps the first rolling block a new beat too.
    double lastPpq = -1.0;
    for (const auto& block : blocks)
    {
        // Qtractor tells the first block that starts at or after each beat.
        const bool beatBegan = std::floor (block.transport.ppq) > std::floor (lastPpq);
        // The jalv kind tells only when the tempo changes, the qtractor kind also at each new
        // beat, and the ardour, carla, beat and frame kinds every block.
        const bool tell = kind == HostKind::jalv       ? block.tempoChanged
                          : kind == HostKind::qtractor ? block.tempoChanged || beatBegan
                                                       : true;
        host.run (block.length, block.transport, kind, tell, ! block.bypassed, left, right);
        if (block.transport.rolling)
            lastPpq = block.transport.ppq;
    }
    left.insert (left.end(), right.begin(), right.end());
    return left;
}

// Renders the same script through JUCE's VST 3 hosting as the reference each LV2 host kind must
// match, returning left then right as renderLv2 does.
std::vector<float> renderVst3 (const std::vector<ScriptBlock>& blocks)
{
    juce::VST3PluginFormat format;
    juce::OwnedArray<juce::PluginDescription> types;
    format.findAllTypesForFile (types, ZIVO_VST3_BUNDLE);
    EXPECT_EQ (types.size(), 1);
    if (types.size() != 1)
        return {};
    juce::String error;
    auto plugin = format.createInstanceFromDescription (*types[0], kRate, kMaxBlock, error);
    EXPECT_NE (plugin, nullptr) << error;
    if (plugin == nullptr)
        return {};

    std::map<juce::String, juce::AudioProcessorParameter*> byName;
    for (auto* parameter : plugin->getParameters())
        byName[parameter->getName (100)] = parameter;
    // Step names are numbered from 1 here, against 0 in the LV2 ids; at throws if a name is
    // absent.
    const std::map<std::string, juce::String> names { { "kick", "KICK" }, { "snare", "SNARE" }, { "chat", "C.HAT" }, { "rim", "RIM" } };
    for (const auto& [voice, pattern] : kPatterns)
        for (int s = 0; s < 16; ++s)
            byName.at (names.at (voice) + " S" + juce::String (s + 1))->setValueNotifyingHost (pattern[s] == 'x' ? 1.0f : 0.0f);
    byName.at ("Swing")->setValueNotifyingHost (kSwing);

    TellingPlayHead head;
    // The play head is attached before prepareToPlay, so the first processBlock already reads it.
    plugin->setPlayHead (&head);
    plugin->prepareToPlay (kRate, kMaxBlock);
    std::vector<float> left, right;
    for (const auto& block : blocks)
    {
        head.now = block.transport;
        // Bypass is set every block, so bypassed stretches match the LV2 enabled port block for
        // block.
        plugin->getBypassParameter()->setValueNotifyingHost (block.bypassed ? 1.0f : 0.0f);
        // A fresh cleared buffer each block, so output is only what the plug-in wrote this block.
        juce::AudioBuffer<float> buffer (2, block.length);
        buffer.clear();
        juce::MidiBuffer midi;
        plugin->processBlock (buffer, midi);
        left.insert (left.end(), buffer.getReadPointer (0), buffer.getReadPointer (0) + block.length);
        right.insert (right.end(), buffer.getReadPointer (1), buffer.getReadPointer (1) + block.length);
    }
    plugin->releaseResources();
    left.insert (left.end(), right.begin(), right.end());
    return left;
}

// Returns -2 when the lengths differ, -1 when every sample is equal, else the first unequal index;
// floats are compared exactly.
int firstDifference (const std::vector<float>& a, const std::vector<float>& b)
{
    if (a.size() != b.size())
        return -2;
    for (size_t i = 0; i < a.size(); ++i)
        if (a[i] != b[i])
            return (int) i;
    return -1;
}

// The tests assert the reference's peak is above 0.1, so two silent renders cannot pass as equal.
float peakOf (const std::vector<float>& samples)
{
    float peak = 0.0f;
    for (const float sample : samples)
        peak = std::max (peak, std::abs (sample));
    return peak;
}
}

TEST (Lv2Transport, EveryHostKindPlaysThePatternAsAVst3HostDoes)
{
    // Each bypass setting renders its own reference, since the bypass changes the expected output.
    for (const bool withBypass : { false, true })
    {
        SCOPED_TRACE (withBypass ? "a stretch bypassed" : "no bypass");
        const auto reference = renderVst3 (script (withBypass));
        ASSERT_GT (peakOf (reference), 0.1f);
        // The beat and frame kinds are tested in the two tests below instead.
        const std::pair<HostKind, const char*> hosts[] { { HostKind::ardour, "bar and beat every block, no time:beat" },
                                                          { HostKind::carla, "a whole-number time:beat beside them" },
                                                          { HostKind::jalv, "a position only when the transport changes" },
                                                          { HostKind::qtractor, "once a beat, the beat within the bar from 1 and the beats before the bar" } };
        for (const auto& [kind, what] : hosts)
            EXPECT_EQ (firstDifference (renderLv2 (kind, script (withBypass)), reference), -1) << what;
    }
}

TEST (Lv2Transport, AfterAChangeOfMeterTheLoopStaysWithTheSong)
{
    // One bar of 3/4 then 4/4, and one bar of 4/4 then 3/4, at 120 BPM: the pattern
    // follows the song's quarter notes across the change, as through the VST 3.
    for (const int firstBar : { 3, 4 })
    {
        // A 3-beat first bar is followed by 4-beat bars, and a 4-beat first bar by 3-beat bars.
        const int laterBars = firstBar == 3 ? 4 : 3;
        SCOPED_TRACE (std::to_string (firstBar) + "/4, then " + std::to_string (laterBars) + "/4");
        std::vector<ScriptBlock> blocks { { 500, {}, true, false } };
        const int total = 5 * (int) kRate;
        // Blocks of 256 samples, each 256 * 120 / 60 / 48000 ≈ 0.0107 quarter notes; 240000 / 256
        // = 937.5, so the last block is 128 samples.
        for (int start = 0; start < total; start += 256)
        {
            const double ppq = start * 120.0 / 60.0 / kRate;
            TransportAt at { true, start, ppq, 120.0 };
            if (ppq < firstBar)
                at.bar = 0, at.barBeat = ppq, at.beatsPerBar = firstBar;
            else
            {
                // With a first bar of 3, ppq 7.5 gives later = floor(4.5 / 4) = 1, so bar 2 and
                // barBeat 7.5 - 3 - 4 = 0.5.
                const auto later = std::floor ((ppq - firstBar) / laterBars);
                at.bar = 1 + (std::int64_t) later;
                at.barBeat = ppq - firstBar - later * laterBars;
                at.beatsPerBar = laterBars;
            }
            // tempoChanged is true at the start and on each new bar, so the jalv kind is told the
            // position once a bar.
            blocks.push_back ({ std::min (256, total - start), at, start == 0 || at.bar != blocks.back().transport.bar, false });
        }

        // The VST 3 play head reports 4/4 throughout, so the reference follows the song's quarter
        // notes alone.
        const auto reference = renderVst3 (blocks);
        ASSERT_GT (peakOf (reference), 0.1f);
        const std::pair<HostKind, const char*> hosts[] { { HostKind::ardour, "bar and beat every block, no time:beat" },
                                                          { HostKind::carla, "a whole-number time:beat beside them" },
                                                          { HostKind::jalv, "a position only when the bar changes" },
                                                          { HostKind::beat, "a fractional time:beat beside them" } };
        for (const auto& [kind, what] : hosts)
            EXPECT_EQ (firstDifference (renderLv2 (kind, blocks), reference), -1) << what;
    }
}

TEST (Lv2Transport, AHostThatTellsOnlyItsFrameIsCountedAt120Bpm)
{
    // No tempo, bar or beat: the song counts from frame 0 at 120 BPM, as a VST 3 host at
    // 120 BPM plays it. Told when play starts, and then every block.
    std::vector<ScriptBlock> blocks { { 500, {}, true, false } };
    // Three seconds of 256-sample blocks at a fixed 120 BPM; the frame kind is told every block
    // whatever tempoChanged holds.
    for (int start = 0; start < 3 * (int) kRate; start += 256)
        blocks.push_back ({ 256, { true, start, start * 120.0 / 60.0 / kRate, 120.0 }, start == 0, false });
    const auto reference = renderVst3 (blocks);
    ASSERT_GT (peakOf (reference), 0.1f);
    EXPECT_EQ (firstDifference (renderLv2 (HostKind::frame, blocks), reference), -1);
}
