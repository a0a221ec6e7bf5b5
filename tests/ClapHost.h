/*
 * Loads a built CLAP binary, creates its single plug-in and acts as its host, so tests can drive
 * it as a DAW would. Bundle owns the loaded library and its factory. A Host wraps one plug-in
 * instance: the plug-in reaches back into the Host through static callbacks that recover it from
 * host_data, and those callbacks record its requests (timers, flushes, callbacks, dirty state) in
 * public fields for the tests to read. EventList serves both as a block's input events and as the
 * sink for what the plug-in sends, and the free functions build note, MIDI, parameter and
 * transport events in CLAP's layouts. A Bundle must outlive every Host made from it, and a Host
 * must be activated before blocks are processed.
 */
#pragma once

// A small CLAP host, as a DAW is one: it loads a built .clap with dlopen, creates the
// plug-in through the factory, gives it the host extensions a DAW gives (thread
// check, timers, parameters, state, GUI) and hands it blocks with event lists.

#include <clap/entry.h>
#include <clap/events.h>
#include <clap/ext/audio-ports.h>
#include <clap/ext/gui.h>
#include <clap/ext/note-ports.h>
#include <clap/ext/params.h>
#include <clap/ext/state.h>
#include <clap/ext/thread-check.h>
#include <clap/ext/timer-support.h>
#include <clap/fixedpoint.h>
#include <clap/plugin-factory.h>

#include <dlfcn.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace clap_test
{
// An event list a host hands a block: events of any CLAP kind, in the order added.
class EventList
{
public:
    // Copies the event's bytes as they are, so Event must be a complete CLAP event struct whose
    // header size matches. The offset recorded before the copy is where at() finds the event
    // later. Growing storage may move it, so pointers from at() hold only until the next add or
    // push.
    template <typename Event>
    void add (const Event& event)
    {
        const auto* bytes = reinterpret_cast<const std::uint8_t*> (&event);
        offsets.push_back (storage.size());
        storage.insert (storage.end(), bytes, bytes + sizeof (Event));
        // Pads the end up to a multiple of 8: after a 36-byte event at offset 0, storage grows to
        // 40, so the next event starts at 40.
        storage.resize ((storage.size() + 7) / 8 * 8);
    }
    // Empties both vectors together, because offsets index into storage.
    void clear() { storage.clear(); offsets.clear(); }
    std::size_t size() const { return offsets.size(); }
    const clap_event_header_t* at (std::size_t i) const { return reinterpret_cast<const clap_event_header_t*> (storage.data() + offsets[i]); }

    // Fills the member table on each call and returns its address, so the pointer is usable only
    // while this list lives at this address; the callbacks find the list again through ctx.
    const clap_input_events_t* input()
    {
        in.ctx = this;
        in.size = [] (const clap_input_events_t* list) { return (std::uint32_t) static_cast<EventList*> (list->ctx)->size(); };
        in.get = [] (const clap_input_events_t* list, std::uint32_t i) -> const clap_event_header_t*
        {
            auto* self = static_cast<EventList*> (list->ctx);
            // An index past the end gets null instead of reading beyond offsets.
            return i < self->size() ? self->at (i) : nullptr;
        };
        return &in;
    }

    // Lets the plug-in append events, each copied by the size in its own header and padded to 8
    // bytes as in add. Every push is accepted, so the list grows until clear.
    const clap_output_events_t* output()
    {
        out.ctx = this;
        out.try_push = [] (const clap_output_events_t* list, const clap_event_header_t* event)
        {
            auto* self = static_cast<EventList*> (list->ctx);
            const auto* bytes = reinterpret_cast<const std::uint8_t*> (event);
            self->offsets.push_back (self->storage.size());
            self->storage.insert (self->storage.end(), bytes, bytes + event->size);
            self->storage.resize ((self->storage.size() + 7) / 8 * 8);
            return true;
        };
        return &out;
    }

private:
    // Kept aligned for any event: 8 bytes at a time.
    std::vector<std::uint8_t> storage;
    // Where each event starts in storage, in the order added: event i is at offsets[i].
    std::vector<std::size_t> offsets;
    clap_input_events_t in {};
    clap_output_events_t out {};
};

// Every event built here is in the core event space with no flags; size must be the whole struct's
// size, as try_push above copies by it.
inline clap_event_header_t header (std::uint16_t type, std::uint32_t size, std::uint32_t time)
{
    return { size, time, CLAP_CORE_EVENT_SPACE_ID, type, 0 };
}

inline clap_event_note_t noteOn (std::uint32_t time, int key, double velocity)
{
    clap_event_note_t note {};
    note.header = header (CLAP_EVENT_NOTE_ON, sizeof (note), time);
    // -1 is CLAP's unspecified note id, so the note is told apart only by port, channel and key.
    note.note_id = -1;
    note.port_index = 0;
    note.channel = 0;
    note.key = (std::int16_t) key;
    note.velocity = velocity;
    return note;
}

inline clap_event_midi_t midiNoteOn (std::uint32_t time, int key, int velocity)
{
    clap_event_midi_t midi {};
    midi.header = header (CLAP_EVENT_MIDI, sizeof (midi), time);
    // 0x90 is the MIDI note-on status on the first channel; the casts keep only the low byte, so
    // key and velocity must be 0 to 127.
    midi.data[0] = 0x90;
    midi.data[1] = (std::uint8_t) key;
    midi.data[2] = (std::uint8_t) velocity;
    return midi;
}

inline clap_event_param_value_t paramValue (std::uint32_t time, clap_id id, double value)
{
    clap_event_param_value_t event {};
    event.header = header (CLAP_EVENT_PARAM_VALUE, sizeof (event), time);
    event.param_id = id;
    // Each -1 is CLAP's wildcard, so the value applies to the parameter as a whole and not to one
    // note, port, channel or key.
    event.note_id = -1;
    event.port_index = -1;
    event.channel = -1;
    event.key = -1;
    event.value = value;
    return event;
}

// A playing transport at this position (quarter notes), tempo and sample clock.
inline clap_event_transport_t transport (std::uint32_t time, double ppq, double bpm, std::int64_t frame, double sampleRate,
                                         bool playing = true)
{
    clap_event_transport_t t {};
    t.header = header (CLAP_EVENT_TRANSPORT, sizeof (t), time);
    t.flags = CLAP_TRANSPORT_HAS_TEMPO | CLAP_TRANSPORT_HAS_BEATS_TIMELINE | CLAP_TRANSPORT_HAS_SECONDS_TIMELINE
            | CLAP_TRANSPORT_HAS_TIME_SIGNATURE | (playing ? CLAP_TRANSPORT_IS_PLAYING : 0u);
    // Positions go into CLAP's fixed point by rounding, so a ppq of 3.99 is carried as the nearest
    // step of CLAP_BEATTIME_FACTOR; the seconds are derived from the frame count and the rate.
    t.song_pos_beats = (clap_beattime) std::llround (ppq * (double) CLAP_BEATTIME_FACTOR);
    t.song_pos_seconds = (clap_sectime) std::llround ((double) frame / sampleRate * (double) CLAP_SECTIME_FACTOR);
    t.tempo = bpm;
    // Bars are four quarter notes, matching the 4/4 signature set below: ppq 5.5 gives bar number
    // 1, starting at beat 4.
    t.bar_start = (clap_beattime) std::llround (std::floor (ppq / 4.0) * 4.0 * (double) CLAP_BEATTIME_FACTOR);
    t.bar_number = (std::int32_t) std::floor (ppq / 4.0);
    t.tsig_num = 4;
    t.tsig_denom = 4;
    return t;
}

// The loaded bundle: its entry, initialised while this lives.
class Bundle
{
public:
    // Each step runs only if the one before succeeded, so a failure leaves handle, entry or
    // factory null for the caller to test. RTLD_NOW resolves every symbol at load time, so a
    // missing one fails here rather than mid-test.
    explicit Bundle (const std::string& path)
    {
        handle = dlopen (path.c_str(), RTLD_NOW | RTLD_LOCAL);
        if (handle == nullptr)
            return;
        entry = static_cast<const clap_plugin_entry_t*> (dlsym (handle, "clap_entry"));
        // An entry whose init fails is dropped, which also keeps the destructor from calling
        // deinit on it.
        if (entry != nullptr && ! entry->init (path.c_str()))
            entry = nullptr;
        if (entry != nullptr)
            factory = static_cast<const clap_plugin_factory_t*> (entry->get_factory (CLAP_PLUGIN_FACTORY_ID));
    }
    // Tears down in reverse order: deinit while the code is still mapped, then dlclose. Every Host
    // made from this bundle must be destroyed first.
    ~Bundle()
    {
        if (entry != nullptr)
            entry->deinit();
        if (handle != nullptr)
            dlclose (handle);
    }
    // Copying is deleted because two copies would each deinit and dlclose the same handle.
    Bundle (const Bundle&) = delete;
    Bundle& operator= (const Bundle&) = delete;

    void* handle = nullptr;
    const clap_plugin_entry_t* entry = nullptr;
    const clap_plugin_factory_t* factory = nullptr;
};

// One plug-in instance and the host around it. The thread that makes it is the
// host's main thread.
class Host
{
public:
    // host_data points at this object, and each static callback below recovers it through self.
    // That is why copying is deleted: the object must stay at one address while the plug-in lives.
    explicit Host (const Bundle& bundle)
    {
        host.clap_version = CLAP_VERSION;
        host.host_data = this;
        host.name = "ZIVO test host";
        host.vendor = "QEL Audio";
        host.url = "";
        host.version = "1";
        // Only the extensions listed in the private extension() are offered; any other id gets
        // null.
        host.get_extension = [] (const clap_host_t* h, const char* id) { return self (h).extension (id); };
        host.request_restart = [] (const clap_host_t*) {};
        host.request_process = [] (const clap_host_t*) {};
        host.request_callback = [] (const clap_host_t* h) { self (h).callbackRequested = true; };

        // The main thread is whichever thread built this Host; every other thread counts as the
        // audio thread.
        threadCheck.is_main_thread = [] (const clap_host_t* h) { return std::this_thread::get_id() == self (h).mainThread; };
        threadCheck.is_audio_thread = [] (const clap_host_t* h) { return std::this_thread::get_id() != self (h).mainThread; };
        // Every registration is handed id 7 and recorded. The requested period is not used, since
        // timers fire only when runTimers is called.
        timers.register_timer = [] (const clap_host_t* h, std::uint32_t, clap_id* id)
        {
            *id = 7;
            self (h).timerIds.push_back (7);
            return true;
        };
        timers.unregister_timer = [] (const clap_host_t* h, clap_id id)
        {
            auto& ids = self (h).timerIds;
            // Removes every recorded entry with this id.
            ids.erase (std::remove (ids.begin(), ids.end(), id), ids.end());
            return true;
        };
        params.rescan = [] (const clap_host_t*, clap_param_rescan_flags) {};
        params.clear = [] (const clap_host_t*, clap_id, clap_param_clear_flags) {};
        params.request_flush = [] (const clap_host_t* h) { self (h).flushRequested = true; };
        state.mark_dirty = [] (const clap_host_t* h) { self (h).dirty = true; };

        // A plug-in is created only when the factory lists exactly one; otherwise plugin stays
        // null.
        if (bundle.factory != nullptr && bundle.factory->get_plugin_count (bundle.factory) == 1)
        {
            const auto* descriptor = bundle.factory->get_plugin_descriptor (bundle.factory, 0);
            plugin = bundle.factory->create_plugin (bundle.factory, &host, descriptor->id);
        }
        // A plug-in whose init fails is destroyed at once, so plugin is either null or
        // initialised.
        if (plugin != nullptr && ! plugin->init (plugin))
        {
            plugin->destroy (plugin);
            plugin = nullptr;
        }
    }

    // Deactivates only after a successful activate, then destroys; nothing runs for a plug-in that
    // was never made.
    ~Host()
    {
        if (plugin == nullptr)
            return;
        if (activated)
            plugin->deactivate (plugin);
        plugin->destroy (plugin);
    }

    Host (const Host&) = delete;
    Host& operator= (const Host&) = delete;

    // Asks the plug-in, not the host, for an extension. plugin must be non-null, and the result is
    // null when the plug-in lacks that extension.
    template <typename Extension>
    const Extension* extension (const char* id) const { return static_cast<const Extension*> (plugin->get_extension (plugin, id)); }

    bool activate (double rate, std::uint32_t maxFrames)
    {
        sampleRate = rate;
        // Activates with a minimum of 1 frame and the given maximum, then starts processing at
        // once. activated is true only when both succeed, so the destructor deactivates only then.
        activated = plugin->activate (plugin, rate, 1, maxFrames) && plugin->start_processing (plugin);
        return activated;
    }

    // What the host's main loop does between blocks: its timers fire.
    void runTimers (int times = 1)
    {
        // Ticks every registered timer, once per round, then serves at most one pending
        // request_callback. Iterating over a copy of timerIds lets on_timer register or unregister
        // timers without disturbing the loop. The exchange clears the flag, so one request gives
        // one on_main_thread call.
        const auto* timer = extension<clap_plugin_timer_support_t> (CLAP_EXT_TIMER_SUPPORT);
        for (int i = 0; i < times; ++i)
            for (const auto id : std::vector<clap_id> (timerIds))
                timer->on_timer (plugin, id);
        if (callbackRequested.exchange (false))
            plugin->on_main_thread (plugin);
    }

    // One block as a host hands it: `frames` samples for every output port (channels
    // of two), with these events. Made before the block, so that handing it over
    // costs the audio thread nothing of the host's.
    struct Block
    {
        std::vector<std::vector<float>> channels; // port by port, channel by channel
        // One pointer per channel, in the same order as channels; each port's buffer points at its
        // own pair.
        std::vector<float*> pointers;
        std::vector<clap_audio_buffer_t> outputs;
        clap_process_t process {};
    };

    // Builds the buffers for one block; a negative numPorts means every output port the plug-in
    // reports. Each port gets two channels, port p using pointers 2p and 2p+1: eight ports give
    // sixteen channels, with port 3 on channels 6 and 7. No input buffers are passed.
    Block prepare (std::uint32_t frames, EventList& events, const clap_event_transport_t* transport = nullptr, int numPorts = -1)
    {
        if (numPorts < 0)
            numPorts = (int) extension<clap_plugin_audio_ports_t> (CLAP_EXT_AUDIO_PORTS)->count (plugin, false);
        Block block;
        // Every sample starts at 1.0, so a sample the plug-in leaves unwritten reads back as 1
        // rather than as silence.
        block.channels.assign ((size_t) numPorts * 2, std::vector<float> (frames, 1.0f));
        for (auto& channel : block.channels)
            block.pointers.push_back (channel.data());
        block.outputs.resize ((size_t) numPorts);
        for (int port = 0; port < numPorts; ++port)
            block.outputs[(size_t) port] = { block.pointers.data() + 2 * port, nullptr, 2, 0, 0 };
        // Steady time counts samples from 0 across every prepared block, so consecutive blocks of
        // 512 get steady times 0, 512, 1024 and so on.
        block.process.steady_time = steadyTime;
        block.process.frames_count = frames;
        block.process.transport = transport;
        block.process.audio_outputs = block.outputs.data();
        block.process.audio_outputs_count = (std::uint32_t) numPorts;
        block.process.in_events = events.input();
        // Events the plug-in sends are appended to sent, which this host never clears.
        block.process.out_events = sent.output();
        steadyTime += frames;
        // Returning by value keeps each vector's heap buffer, whether the vector is moved or the
        // copy is elided, so the pointers stored inside the block stay valid.
        return block;
    }

    // Hands the plug-in one block; returns its output, port by port, channel by channel.
    std::vector<std::vector<float>> process (std::uint32_t frames, EventList& events,
                                             const clap_event_transport_t* transport = nullptr, int numPorts = -1)
    {
        // The status goes into status for the test to check; the output is moved out after process
        // returns.
        auto block = prepare (frames, events, transport, numPorts);
        status = plugin->process (plugin, &block.process);
        return std::move (block.channels);
    }

    std::vector<std::uint8_t> saveState() const
    {
        std::vector<std::uint8_t> bytes;
        // The write callback takes at most 1000 bytes per call and reports how many it took, so
        // the plug-in must loop: a 2500-byte state arrives as writes of 1000, 1000 and 500.
        clap_ostream_t stream { &bytes, [] (const clap_ostream_t* s, const void* data, std::uint64_t size) -> std::int64_t
        {
            // A stream that takes a little at a time, as some hosts' do.
            const auto n = std::min<std::uint64_t> (size, 1000);
            auto* out = static_cast<std::vector<std::uint8_t>*> (s->ctx);
            out->insert (out->end(), static_cast<const std::uint8_t*> (data), static_cast<const std::uint8_t*> (data) + n);
            return (std::int64_t) n;
        } };
        // A failed save clears what was already written, so a failed save returns an empty vector.
        if (! extension<clap_plugin_state_t> (CLAP_EXT_STATE)->save (plugin, &stream))
            bytes.clear();
        return bytes;
    }

    bool loadState (const std::vector<std::uint8_t>& bytes) const
    {
        // Reader keeps how far loading has got through bytes.
        struct Reader { const std::vector<std::uint8_t>& bytes; std::size_t at = 0; } reader { bytes };
        clap_istream_t stream { &reader, [] (const clap_istream_t* s, void* data, std::uint64_t size) -> std::int64_t
        {
            auto& r = *static_cast<Reader*> (s->ctx);
            // Gives at most 777 bytes per read, and 0 once everything is read, which tells the
            // plug-in the stream has ended: 2000 bytes come as 777, 777, 446, then 0.
            const auto n = std::min<std::uint64_t> ({ size, r.bytes.size() - r.at, 777 });
            std::memcpy (data, r.bytes.data() + r.at, n);
            r.at += n;
            return (std::int64_t) n;
        } };
        return extension<clap_plugin_state_t> (CLAP_EXT_STATE)->load (plugin, &stream);
    }

    // Null when the bundle had no single plug-in or the plug-in's init failed; the other members
    // assume it is set.
    const clap_plugin_t* plugin = nullptr;
    EventList sent; // what the plug-in sent the host
    clap_process_status status = CLAP_PROCESS_ERROR;
    // These flags are atomic because request_flush and request_callback may come from a thread
    // other than the one that reads and resets them.
    std::atomic<bool> flushRequested { false };
    std::atomic<bool> callbackRequested { false };
    // Set by mark_dirty and never cleared here.
    bool dirty = false;
    std::vector<clap_id> timerIds;
    double sampleRate = 0.0;

private:
    // Recovers the Host from the host_data set in the constructor.
    static Host& self (const clap_host_t* h) { return *static_cast<Host*> (h->host_data); }

    const void* extension (const char* id) const
    {
        if (std::strcmp (id, CLAP_EXT_THREAD_CHECK) == 0) return &threadCheck;
        if (std::strcmp (id, CLAP_EXT_TIMER_SUPPORT) == 0) return &timers;
        if (std::strcmp (id, CLAP_EXT_PARAMS) == 0) return &params;
        if (std::strcmp (id, CLAP_EXT_STATE) == 0) return &state;
        return nullptr;
    }

    // These tables are handed out by address, so they must live as long as the Host.
    clap_host_t host {};
    clap_host_thread_check_t threadCheck {};
    clap_host_timer_support_t timers {};
    clap_host_params_t params {};
    clap_host_state_t state {};
    std::thread::id mainThread = std::this_thread::get_id();
    std::int64_t steadyTime = 0;
    bool activated = false;
};
}
