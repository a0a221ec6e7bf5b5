// libFuzzer target: the processor driven as a hostile host would drive it. Each
// input is a script of host actions: prepare at any rate (supported or not) and
// block size, set any parameter to any float (NaN and infinities included), move
// the transport anywhere (negative, huge and non-finite positions and tempos), send
// arbitrary MIDI bytes at arbitrary positions, choose programs, and process blocks
// of 0 samples and up on 0 to 2 channels. Every block's output must be finite and
// within the output stage's bound, and processBlock must not touch the heap.
//
// The same scripts drive the CLAP plug-in through its entry points (the script's
// first byte chooses; ClapScript.h says how they read): activation at any rate and
// largest block, parameter events of any id and value at any time in the block (out
// of order, past its end) or handed over by flush, note, MIDI and foreign events, the
// host's transport for the block or inside it with any flags and fields, resets and
// state round trips, and blocks with the plug-in's ports, none or one too many, of 0
// to 3 channels. Every sample of the channels the plug-in owns must be written, finite
// and within the bound, and process must not touch the heap.
#include "ClapScript.h"
#include "HostScript.h"

#include "plugin/PluginProcessor.h"

#include <clap/entry.h>
#include <clap/ext/audio-ports.h>
#include <clap/ext/params.h>
#include <clap/ext/state.h>
#include <clap/plugin-factory.h>

#include <sanitizer/allocator_interface.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <memory>
#include <utility>
#include <vector>

namespace
{
// The drive stage never exceeds (1 + tanh 0.3) / tanh 1 = 1.696; the volume adds at
// most +6 dB (x 1.995).
constexpr float kOutputBound = 3.4f;
constexpr int kMaxBlock = 8192;
// Samples processed per input at most, so that one input stays quick under the sanitizers.
constexpr int kSamplesPerInput = 65536;

thread_local bool insideProcessBlock = false;
int heapCallsInsideProcessBlock = 0;

void noteHeapCall() { if (insideProcessBlock) ++heapCallsInsideProcessBlock; }
void onMalloc (const volatile void*, size_t) { noteHeapCall(); }
void onFree (const volatile void*) { noteHeapCall(); }

void check (bool condition)
{
    if (! condition)
        __builtin_trap();
}

struct HostileHead final : juce::AudioPlayHead
{
    bool hasPosition = false, playing = false, looping = false;
    std::optional<double> ppq, bpm, loopStart, loopEnd;
    std::optional<juce::int64> samples;

    juce::Optional<PositionInfo> getPosition() const override
    {
        if (! hasPosition)
            return {};
        PositionInfo info;
        info.setIsPlaying (playing);
        if (ppq) info.setPpqPosition (*ppq);
        if (bpm) info.setBpm (*bpm);
        if (samples) info.setTimeInSamples (*samples);
        info.setIsLooping (looping);
        if (loopStart && loopEnd) info.setLoopPoints (LoopPoints { *loopStart, *loopEnd });
        return info;
    }
};

void processOneBlock (ZivoProcessor& processor, juce::AudioBuffer<float>& storage, juce::MidiBuffer& midi,
                      int numChannels, int numSamples)
{
    juce::AudioBuffer<float> block (storage.getArrayOfWritePointers(), numChannels, numSamples);
    insideProcessBlock = true;
    processor.processBlock (block, midi);
    insideProcessBlock = false;
    check (heapCallsInsideProcessBlock == 0);

    for (int ch = 0; ch < numChannels; ++ch)
        for (int i = 0; i < numSamples; ++i)
        {
            const float sample = block.getSample (ch, i);
            check (std::isfinite (sample) && std::abs (sample) <= kOutputBound);
        }
    midi.clear();
}

void playTheProcessor (zivo::HostScript& script)
{
    // The heap is allowed here: a host builds instances on its own thread.
    ZivoProcessor processor;
    HostileHead head;
    processor.setPlayHead (&head);
    juce::AudioBuffer<float> storage (2, kMaxBlock);
    juce::MidiBuffer midi;
    midi.ensureSize (4096);
    const auto& parameters = processor.getParameters();

    int samplesLeft = kSamplesPerInput;
    for (int action = 0; action < 256 && ! script.finished(); ++action)
    {
        switch (script.nextAction())
        {
            case zivo::HostScript::prepare:
                processor.prepareToPlay (script.sampleRate(), script.take<std::uint16_t>());
                break;
            case zivo::HostScript::setParameter:
            {
                auto* parameter = parameters[script.take<std::uint8_t>() % parameters.size()];
                parameter->setValueNotifyingHost (script.anyFloat());
                break;
            }
            case zivo::HostScript::moveTransport:
            {
                const auto flags = script.take<std::uint8_t>();
                head.hasPosition = (flags & 1) != 0;
                head.playing = (flags & 2) != 0;
                head.ppq = (flags & 4) != 0 ? std::optional<double> (script.anyDouble()) : std::nullopt;
                head.bpm = (flags & 8) != 0 ? std::optional<double> (script.anyDouble()) : std::nullopt;
                // The host's sample clock and the loop it plays, as hostile as the rest.
                head.samples = (flags & 16) != 0 ? std::optional<juce::int64> (script.take<juce::int64>()) : std::nullopt;
                head.looping = (flags & 32) != 0;
                head.loopStart = head.looping ? std::optional<double> (script.anyDouble()) : std::nullopt;
                head.loopEnd = head.looping ? std::optional<double> (script.anyDouble()) : std::nullopt;
                break;
            }
            case zivo::HostScript::sendMidi:
            {
                std::uint8_t bytes[4] {};
                const int numBytes = 1 + script.take<std::uint8_t>() % 4;
                for (int i = 0; i < numBytes; ++i)
                    bytes[i] = script.take<std::uint8_t>();
                if (midi.getNumEvents() < 1000) // a host's buffer holds what it holds
                    midi.addEvent (bytes, numBytes, script.take<std::int16_t>());
                break;
            }
            case zivo::HostScript::chooseProgram:
                processor.setCurrentProgram (script.take<std::int8_t>());
                break;
            case zivo::HostScript::process:
            default:
            {
                const int numChannels = script.take<std::uint8_t>() % 3;
                const int numSamples = std::min ((int) (script.take<std::uint16_t>() % (kMaxBlock + 1)), samplesLeft);
                samplesLeft -= numSamples;
                processOneBlock (processor, storage, midi, numChannels, numSamples);
                break;
            }
        }
    }
    processor.setPlayHead (nullptr);
}

// ------------------------------------------------------------------ the CLAP plug-in
// An event list a host hands over, of fixed room: nothing is allocated while the
// plug-in reads it or writes to it. Events past its room are dropped, as a host's
// full list drops them.
class FixedEvents
{
public:
    template <typename Event>
    void add (const Event& event)
    {
        static_assert (sizeof (Event) <= sizeof (Slot));
        if (count < slots.size())
            std::memcpy (&slots[count++], &event, sizeof (Event));
    }
    void clear() { count = 0; }

    const clap_input_events_t* input()
    {
        in.ctx = this;
        in.size = [] (const clap_input_events_t* list) { return (std::uint32_t) static_cast<FixedEvents*> (list->ctx)->count; };
        in.get = [] (const clap_input_events_t* list, std::uint32_t i) -> const clap_event_header_t*
        {
            auto* self = static_cast<FixedEvents*> (list->ctx);
            return i < self->count ? &self->slots[i].header : nullptr;
        };
        return &in;
    }

    const clap_output_events_t* output()
    {
        out.ctx = this;
        out.try_push = [] (const clap_output_events_t* list, const clap_event_header_t* event)
        {
            auto* self = static_cast<FixedEvents*> (list->ctx);
            if (event->size > sizeof (Slot) || self->count == self->slots.size())
                return false;
            std::memcpy (&self->slots[self->count++], event, event->size);
            return true;
        };
        return &out;
    }

private:
    union Slot
    {
        clap_event_header_t header;
        clap_event_note_t note;
        clap_event_midi_t midi;
        clap_event_param_value_t value;
        clap_event_param_gesture_t gesture;
        clap_event_transport_t transport;
    };
    std::array<Slot, 512> slots {};
    std::size_t count = 0;
    clap_input_events_t in {};
    clap_output_events_t out {};
};

clap_event_header_t eventHeader (std::uint16_t type, std::uint32_t size, std::uint32_t time)
{
    return { size, time, CLAP_CORE_EVENT_SPACE_ID, type, 0 };
}

// A host of the fewest extensions CLAP allows (none), whose main thread is the
// fuzzer's; it runs the plug-in's main-thread callback between blocks when asked.
class ClapDriver
{
public:
    ClapDriver()
    {
        host.clap_version = CLAP_VERSION;
        host.host_data = this;
        host.name = "fuzzer";
        host.vendor = host.url = host.version = "";
        host.get_extension = [] (const clap_host_t*, const char*) -> const void* { return nullptr; };
        host.request_restart = host.request_process = [] (const clap_host_t*) {};
        // From the audio thread too: it only raises a flag.
        host.request_callback = [] (const clap_host_t* h) { static_cast<ClapDriver*> (h->host_data)->callbackRequested = true; };

        const auto* factory = static_cast<const clap_plugin_factory_t*> (clap_entry.get_factory (CLAP_PLUGIN_FACTORY_ID));
        plugin = factory->create_plugin (factory, &host, factory->get_plugin_descriptor (factory, 0)->id);
        check (plugin != nullptr && plugin->init (plugin));
        params = static_cast<const clap_plugin_params_t*> (plugin->get_extension (plugin, CLAP_EXT_PARAMS));
        state = static_cast<const clap_plugin_state_t*> (plugin->get_extension (plugin, CLAP_EXT_STATE));
        const auto* ports = static_cast<const clap_plugin_audio_ports_t*> (plugin->get_extension (plugin, CLAP_EXT_AUDIO_PORTS));
        numPorts = ports->count (plugin, false);
        check (numPorts < kMostPorts);
        for (std::size_t ch = 0; ch < channels.size(); ++ch)
            channels[ch] = storage.data() + ch * (std::size_t) kMaxBlock;
    }
    ~ClapDriver()
    {
        if (active)
            plugin->deactivate (plugin);
        plugin->destroy (plugin);
    }

    void play (zivo::HostScript& script)
    {
        using Script = zivo::HostScript;
        samplesLeft = kSamplesPerInput;
        for (int action = 0; action < 256 && ! script.finished(); ++action)
        {
            switch (script.nextAction())
            {
                case Script::prepare: activate (script); break;
                case Script::setParameter: changeParameter (script); break;
                case Script::moveTransport: moveTransport (script); break;
                case Script::sendMidi: sendNote (script); break;
                case Script::chooseProgram: resetOrReloadState (script.take<std::uint8_t>()); break;
                case Script::process:
                default: process (script); break;
            }
            runMainThreadCallback();
        }
    }

private:
    static constexpr std::uint32_t kMostPorts = 15;
    static constexpr std::uint32_t kChannelsPerPort = 3;

    void activate (zivo::HostScript& script)
    {
        const double rate = script.sampleRate();
        const auto largestBlock = script.take<std::uint16_t>();
        if (active)
        {
            plugin->stop_processing (plugin);
            plugin->deactivate (plugin);
        }
        active = plugin->activate (plugin, rate, 1, largestBlock);
        // Refused exactly where no block could be made.
        check (active == (largestBlock > 0 && rate > 0.0));
        if (active)
            check (plugin->start_processing (plugin));
    }

    void changeParameter (zivo::HostScript& script)
    {
        using namespace zivo::clap_script;
        const auto index = script.take<std::uint8_t>();
        const double value = script.anyDouble();
        const auto time = script.take<std::uint16_t>();
        const auto flags = script.take<std::uint8_t>();
        clap_param_info_t info {};
        clap_id id = CLAP_INVALID_ID;
        if ((flags & kRawId) != 0)
            id = script.take<std::uint32_t>();
        else if (params->get_info (plugin, index % params->count (plugin), &info))
            id = info.id;

        clap_event_param_value_t event {};
        event.header = eventHeader (CLAP_EVENT_PARAM_VALUE, sizeof (event), time);
        event.param_id = id;
        event.note_id = -1;
        event.port_index = event.channel = event.key = -1;
        event.value = value;
        if ((flags & kFlushNow) == 0)
        {
            events.add (event);
            return;
        }
        FixedEvents now;
        now.add (event);
        params->flush (plugin, now.input(), sent.output());
        sent.clear();
    }

    void moveTransport (zivo::HostScript& script)
    {
        using namespace zivo::clap_script;
        clap_event_transport_t t {};
        t.flags = script.take<std::uint8_t>();
        t.song_pos_beats = script.take<std::int64_t>();
        t.song_pos_seconds = script.take<std::int64_t>();
        t.tempo = script.anyDouble();
        t.loop_start_beats = script.take<std::int64_t>();
        t.loop_end_beats = script.take<std::int64_t>();
        t.bar_start = script.take<std::int64_t>();
        t.bar_number = script.take<std::int32_t>();
        t.tsig_num = script.take<std::uint16_t>();
        t.tsig_denom = script.take<std::uint16_t>();
        t.header = eventHeader (CLAP_EVENT_TRANSPORT, sizeof (t), script.take<std::uint16_t>());
        const auto where = script.take<std::uint8_t>();
        if ((where & kInBlock) != 0)
            events.add (t);
        else
        {
            blockTransport = t;
            hasBlockTransport = (where & kNoTransport) == 0;
        }
    }

    void sendNote (zivo::HostScript& script)
    {
        using namespace zivo::clap_script;
        const auto kind = script.take<std::uint8_t>() % numNoteKinds;
        clap_event_note_t note {};
        note.key = script.take<std::int16_t>();
        note.channel = script.take<std::int16_t>();
        note.port_index = script.take<std::int16_t>();
        note.velocity = script.anyDouble();
        note.note_id = -1;
        clap_event_midi_t midiEvent {};
        for (auto& byte : midiEvent.data)
            byte = script.take<std::uint8_t>();
        const auto time = script.take<std::uint16_t>();
        switch (kind)
        {
            case midi:
                midiEvent.header = eventHeader (CLAP_EVENT_MIDI, sizeof (midiEvent), time);
                midiEvent.port_index = (std::uint16_t) note.port_index;
                events.add (midiEvent);
                return;
            case foreignSpace:
                note.header = eventHeader (CLAP_EVENT_NOTE_ON, sizeof (note), time);
                note.header.space_id = 0x7a17;
                break;
            case noteOff: note.header = eventHeader (CLAP_EVENT_NOTE_OFF, sizeof (note), time); break;
            case noteChoke: note.header = eventHeader (CLAP_EVENT_NOTE_CHOKE, sizeof (note), time); break;
            case noteOn:
            default: note.header = eventHeader (CLAP_EVENT_NOTE_ON, sizeof (note), time); break;
        }
        events.add (note);
    }

    void resetOrReloadState (std::uint8_t choice)
    {
        if ((choice & 1) == 0)
        {
            plugin->reset (plugin);
            return;
        }
        std::vector<std::uint8_t> bytes;
        clap_ostream_t out { &bytes, [] (const clap_ostream_t* s, const void* data, std::uint64_t size) -> std::int64_t
        {
            auto* into = static_cast<std::vector<std::uint8_t>*> (s->ctx);
            into->insert (into->end(), static_cast<const std::uint8_t*> (data), static_cast<const std::uint8_t*> (data) + size);
            return (std::int64_t) size;
        } };
        check (state->save (plugin, &out));
        struct Reader { const std::vector<std::uint8_t>& bytes; std::size_t at = 0; } reader { bytes };
        clap_istream_t in { &reader, [] (const clap_istream_t* s, void* data, std::uint64_t size) -> std::int64_t
        {
            auto& r = *static_cast<Reader*> (s->ctx);
            const auto n = std::min<std::uint64_t> (size, r.bytes.size() - r.at);
            std::memcpy (data, r.bytes.data() + r.at, n);
            r.at += n;
            return (std::int64_t) n;
        } };
        check (state->load (plugin, &in));
    }

    void process (zivo::HostScript& script)
    {
        using namespace zivo::clap_script;
        const auto layout = script.take<std::uint8_t>();
        const std::uint32_t channelsPerPort = layout & 3u;
        const auto given = (PortsGiven) ((layout >> 2) % numPortsGiven);
        const std::uint32_t portsGiven = given == allPorts ? numPorts : given == noPorts ? 0 : numPorts + 1;
        const int frames = std::min ((int) (script.take<std::uint16_t>() % (kMaxBlock + 1)), samplesLeft);
        samplesLeft -= frames;

        // What a host's buffers hold before the plug-in writes them: nothing that passes.
        for (std::uint32_t port = 0; port < portsGiven; ++port)
        {
            outputs[port] = { channels.data() + port * kChannelsPerPort, nullptr, channelsPerPort, 0, 0 };
            for (std::uint32_t ch = 0; ch < channelsPerPort; ++ch)
                std::fill_n (outputs[port].data32[ch], frames, std::numeric_limits<float>::quiet_NaN());
        }
        clap_process_t block {};
        block.steady_time = steadyTime;
        block.frames_count = (std::uint32_t) frames;
        block.transport = hasBlockTransport ? &blockTransport : nullptr;
        block.audio_outputs = outputs.data();
        block.audio_outputs_count = portsGiven;
        block.in_events = events.input();
        block.out_events = sent.output();
        steadyTime += frames;

        insideProcessBlock = true;
        const auto status = plugin->process (plugin, &block);
        insideProcessBlock = false;
        check (heapCallsInsideProcessBlock == 0);
        check ((status != CLAP_PROCESS_ERROR) == active);
        if (active)
            checkOutputs (std::min (portsGiven, numPorts), std::min (channelsPerPort, 2u), frames);
        events.clear();
        sent.clear();
    }

    // The plug-in's own ports and channels: every sample written, finite and bounded.
    void checkOutputs (std::uint32_t ports, std::uint32_t channelsPerPort, int frames) const
    {
        for (std::uint32_t port = 0; port < ports; ++port)
            for (std::uint32_t ch = 0; ch < channelsPerPort; ++ch)
                for (int i = 0; i < frames; ++i)
                {
                    const float sample = channels[port * kChannelsPerPort + ch][i];
                    check (std::isfinite (sample) && std::abs (sample) <= kOutputBound);
                }
    }

    void runMainThreadCallback()
    {
        if (std::exchange (callbackRequested, false))
            plugin->on_main_thread (plugin);
    }

    clap_host_t host {};
    const clap_plugin_t* plugin = nullptr;
    const clap_plugin_params_t* params = nullptr;
    const clap_plugin_state_t* state = nullptr;
    std::uint32_t numPorts = 0;
    bool active = false;
    bool callbackRequested = false;
    FixedEvents events, sent;
    clap_event_transport_t blockTransport {};
    bool hasBlockTransport = false;
    std::vector<float> storage = std::vector<float> ((std::size_t) (kMostPorts * kChannelsPerPort * kMaxBlock));
    std::array<float*, kMostPorts * kChannelsPerPort> channels {};
    std::array<clap_audio_buffer_t, kMostPorts> outputs {};
    std::int64_t steadyTime = 0;
    int samplesLeft = kSamplesPerInput;
};

void playTheClapPlugIn (zivo::HostScript& script)
{
    // The heap is allowed here: a host makes instances on its main thread.
    auto driver = std::make_unique<ClapDriver>();
    driver->play (script);
}
}

extern "C" int LLVMFuzzerInitialize (int*, char***)
{
    // Never destroyed: libFuzzer ends the process with exit(), and JUCE must not be
    // shut down from a static destructor after its own statics.
    static auto* const juceRuntime = new juce::ScopedJuceInitialiser_GUI();
    juce::ignoreUnused (juceRuntime);
    __sanitizer_install_malloc_and_free_hooks (onMalloc, onFree);
    clap_entry.init ("");
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput (const std::uint8_t* data, size_t size)
{
    zivo::HostScript script (data, size);
    if (script.entry() == zivo::HostScript::clapEntry)
        playTheClapPlugIn (script);
    else
        playTheProcessor (script);
    return 0;
}

