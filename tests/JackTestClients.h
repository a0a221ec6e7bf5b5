#pragma once

// Small JACK clients that the app's tests play with: a timebase master, a MIDI sender,
// a MIDI receiver, a transport reader and a recorder. Each works on JACK's process
// thread into storage allocated before it activates, and counts frames as JACK does
// (jack_last_frame_time), so that what one client saw lines up with another's.
#include <jack/jack.h>
#include <jack/midiport.h>
#include <jack/transport.h>

#include <juce_audio_basics/juce_audio_basics.h>

#include <array>
#include <atomic>
#include <cmath>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

namespace jacktest
{
class Client
{
public:
    Client (const std::string& serverName, const std::string& name)
    {
        jack_status_t status {};
        client = jack_client_open (name.c_str(), static_cast<jack_options_t> (JackNoStartServer | JackServerName), &status,
                                   serverName.c_str());
    }

    // Derived classes close the client in their destructor: JACK's thread must not
    // call a process callback of a half-destroyed client.
    virtual ~Client() = default;

    void close()
    {
        if (client == nullptr)
            return;
        // Closing stops the process thread, which reads the handle until then.
        jack_client_close (client);
        client = nullptr;
    }

    bool isOpen() const { return client != nullptr; }
    jack_client_t* get() const { return client; }
    double sampleRate() const { return jack_get_sample_rate (client); }

    // Starts the process callbacks.
    void activate()
    {
        jack_set_process_callback (client, [] (jack_nframes_t n, void* self) { return static_cast<Client*> (self)->process (n); }, this);
        jack_activate (client);
    }

    bool connect (const std::string& from, const std::string& to) { return jack_connect (client, from.c_str(), to.c_str()) == 0; }

protected:
    virtual int process (jack_nframes_t numFrames) = 0;
    jack_client_t* client = nullptr;
};

// Records a stereo pair from the moment it is armed; says at which JACK frame the
// recording begins.
class Recorder final : public Client
{
public:
    ~Recorder() override { close(); }
    Recorder (const std::string& serverName, int capacity) : Client (serverName, "zivo-test-recorder")
    {
        recording.setSize (2, capacity);
        recording.clear();
        for (int channel = 0; channel < 2; ++channel)
            ports[(size_t) channel] = jack_port_register (client, ("in_" + std::to_string (channel + 1)).c_str(),
                                                          JACK_DEFAULT_AUDIO_TYPE, JackPortIsInput, 0);
        activate();
    }

    void connectTo (const std::string& appClient)
    {
        for (int channel = 0; channel < 2; ++channel)
            connect (appClient + ":out_" + std::to_string (channel + 1), jack_port_name (ports[(size_t) channel]));
    }

    void arm() { armed.store (true); }
    bool isFull() const { return recorded.load() >= recording.getNumSamples(); }
    int getNumRecorded() const { return recorded.load(); }
    jack_nframes_t getFirstFrame() const { return firstFrame.load(); }
    const juce::AudioBuffer<float>& getRecording() const { return recording; }

private:
    int process (jack_nframes_t numFrames) override
    {
        if (! armed.load())
            return 0;
        const int done = recorded.load();
        if (done == 0)
            firstFrame.store (jack_last_frame_time (client));
        const int toCopy = std::min (recording.getNumSamples() - done, (int) numFrames);
        for (int channel = 0; channel < 2 && toCopy > 0; ++channel)
            recording.copyFrom (channel, done, static_cast<const float*> (jack_port_get_buffer (ports[(size_t) channel], numFrames)), toCopy);
        recorded.store (done + std::max (toCopy, 0));
        return 0;
    }

    std::array<jack_port_t*, 2> ports {};
    juce::AudioBuffer<float> recording;
    std::atomic<bool> armed { false };
    std::atomic<int> recorded { 0 };
    std::atomic<jack_nframes_t> firstFrame { 0 };
};

struct MidiEvent
{
    std::int64_t frame; // JACK's frame count
    std::vector<std::uint8_t> bytes;
};

// Sends MIDI messages at JACK frames given beforehand.
class MidiSender final : public Client
{
public:
    ~MidiSender() override { close(); }
    explicit MidiSender (const std::string& serverName) : Client (serverName, "zivo-test-midi-sender")
    {
        port = jack_port_register (client, "out", JACK_DEFAULT_MIDI_TYPE, JackPortIsOutput, 0);
        activate();
    }

    std::string portName() const { return jack_port_name (port); }
    // The frame JACK has reached, from the latest cycle.
    std::int64_t currentFrame() const { return cycleStart.load(); }

    // Sends these (in frame order; frames must lie ahead).
    void send (std::vector<MidiEvent> events)
    {
        const std::lock_guard lock (mutex);
        queued = std::move (events);
        next = 0;
        sending.store (true);
    }

    bool isDone() const { return ! sending.load(); }

private:
    int process (jack_nframes_t numFrames) override
    {
        void* buffer = jack_port_get_buffer (port, numFrames);
        jack_midi_clear_buffer (buffer);
        const std::int64_t start = jack_last_frame_time (client);
        cycleStart.store (start);
        if (! sending.load())
            return 0;
        // The test thread hands events over only while nothing is being sent.
        std::unique_lock lock (mutex, std::try_to_lock);
        if (! lock.owns_lock())
            return 0;
        while (next < queued.size() && queued[next].frame < start + numFrames)
        {
            const auto& event = queued[next++];
            const auto offset = static_cast<jack_nframes_t> (std::max<std::int64_t> (0, event.frame - start));
            jack_midi_event_write (buffer, offset, event.bytes.data(), event.bytes.size());
        }
        if (next >= queued.size())
            sending.store (false);
        return 0;
    }

    jack_port_t* port = nullptr;
    std::mutex mutex;
    std::vector<MidiEvent> queued;
    size_t next = 0;
    std::atomic<bool> sending { false };
    std::atomic<std::int64_t> cycleStart { 0 };
};

// Keeps every MIDI message that arrives, with its JACK frame.
class MidiReceiver final : public Client
{
public:
    ~MidiReceiver() override { close(); }
    explicit MidiReceiver (const std::string& serverName) : Client (serverName, "zivo-test-midi-receiver")
    {
        port = jack_port_register (client, "in", JACK_DEFAULT_MIDI_TYPE, JackPortIsInput, 0);
        events.resize (kCapacity);
        activate();
    }

    std::string portName() const { return jack_port_name (port); }

    // What arrived so far.
    std::vector<MidiEvent> received() const
    {
        const int n = count.load();
        std::vector<MidiEvent> result;
        for (int i = 0; i < n; ++i)
            result.push_back ({ events[(size_t) i].frame, { events[(size_t) i].bytes, events[(size_t) i].bytes + events[(size_t) i].size } });
        return result;
    }

private:
    static constexpr int kCapacity = 100000;
    struct Stored
    {
        std::int64_t frame;
        std::uint8_t bytes[3];
        size_t size;
    };

    int process (jack_nframes_t numFrames) override
    {
        void* buffer = jack_port_get_buffer (port, numFrames);
        const std::int64_t start = jack_last_frame_time (client);
        const auto n = jack_midi_get_event_count (buffer);
        for (jack_nframes_t i = 0; i < n; ++i)
        {
            jack_midi_event_t event {};
            const int stored = count.load();
            if (jack_midi_event_get (&event, buffer, i) != 0 || stored >= kCapacity)
                continue;
            auto& slot = events[(size_t) stored];
            slot.frame = start + event.time;
            slot.size = std::min<size_t> (event.size, 3);
            std::copy_n (event.buffer, slot.size, slot.bytes);
            count.store (stored + 1);
        }
        return 0;
    }

    jack_port_t* port = nullptr;
    std::vector<Stored> events;
    std::atomic<int> count { 0 };
};

// What JACK's transport said in one cycle.
struct TransportCycle
{
    std::int64_t firstFrame = 0; // JACK's frame count at the cycle's start
    jack_transport_state_t state = JackTransportStopped;
    jack_position_t position {};
};

// Reads JACK's transport in every cycle; can also start, stop and locate it.
class TransportReader : public Client
{
public:
    ~TransportReader() override { close(); }
    TransportReader (const std::string& serverName, const std::string& name = "zivo-test-transport-reader")
        : Client (serverName, name)
    {
        cycles.resize (kCapacity);
    }

    std::vector<TransportCycle> read() const
    {
        return { cycles.begin(), cycles.begin() + count.load() };
    }

    // The transport in the latest cycle.
    TransportCycle latest() const
    {
        const int n = count.load();
        return n > 0 ? cycles[(size_t) n - 1] : TransportCycle {};
    }

    void start() { jack_transport_start (client); }
    void stop() { jack_transport_stop (client); }
    void locate (jack_nframes_t frame) { jack_transport_locate (client, frame); }

protected:
    int process (jack_nframes_t) override
    {
        const int n = count.load();
        if (n < kCapacity)
        {
            auto& cycle = cycles[(size_t) n];
            cycle.firstFrame = jack_last_frame_time (client);
            cycle.state = jack_transport_query (client, &cycle.position);
            count.store (n + 1);
        }
        return 0;
    }

private:
    static constexpr int kCapacity = 1 << 16;
    std::vector<TransportCycle> cycles;
    std::atomic<int> count { 0 };
};

// A timebase master of a steady 4/4 with tempo changes: quarter notes counted from
// transport frame 0 at the first tempo, then on from each change's frame. Publishes
// bar, beat and tick at 1920 ticks to the beat, as DAWs do, rounded down.
class TimebaseMaster final : public TransportReader
{
public:
    ~TimebaseMaster() override { close(); }
    static constexpr double kTicksPerBeat = 1920.0;

    TimebaseMaster (const std::string& serverName, double bpm) : TransportReader (serverName, "zivo-test-master")
    {
        segments.push_back ({ 0.0, 0.0, bpm });
        appliedTempo = bpm;
        pendingTempo.store (bpm);
        jack_set_timebase_callback (client, 0, &TimebaseMaster::timebase, this);
        activate();
    }

    // The tempo changes at the start of the next cycle.
    void setTempo (double bpm) { pendingTempo.store (bpm); }

    // Quarter notes at a transport frame, and the transport frame where a position
    // begins (the first frame at or after it).
    double ppqAt (double frame) const
    {
        const std::lock_guard lock (segmentsMutex);
        return ppqAtLocked (frame);
    }
    double frameOf (double ppq) const
    {
        const std::lock_guard lock (segmentsMutex);
        const Segment* segment = &segments.front();
        for (const auto& s : segments)
            if (s.ppq <= ppq)
                segment = &s;
        return segment->frame + (ppq - segment->ppq) * 60.0 * rate / segment->bpm;
    }

private:
    struct Segment
    {
        double frame, ppq, bpm;
    };

    const Segment& segmentAtLocked (double frame) const
    {
        const Segment* segment = &segments.front();
        for (const auto& s : segments)
            if (s.frame <= frame)
                segment = &s;
        return *segment;
    }

    double ppqAtLocked (double frame) const
    {
        const auto& segment = segmentAtLocked (frame);
        return segment.ppq + (frame - segment.frame) * segment.bpm / 60.0 / rate;
    }

    static void timebase (jack_transport_state_t, jack_nframes_t, jack_position_t* position, int, void* self)
    {
        auto& master = *static_cast<TimebaseMaster*> (self);
        const std::lock_guard lock (master.segmentsMutex); // the test's thread reads them rarely
        master.rate = position->frame_rate;
        const double bpm = master.pendingTempo.load();
        // A new tempo starts at a frame whose position is a whole tick, so that the bar,
        // beat and tick it publishes from there on are exact wherever a test expects.
        const double ticks = master.ppqAtLocked (position->frame) * kTicksPerBeat;
        if (bpm != master.appliedTempo && std::abs (ticks - std::round (ticks)) < 1e-6)
        {
            master.segments.push_back ({ (double) position->frame, master.ppqAtLocked (position->frame), bpm });
            master.appliedTempo = bpm;
        }

        // Rounded down, after a nudge far below a tick (a position on a tick can come
        // out of the arithmetic a hair early).
        const double ppq = master.ppqAtLocked (position->frame) + 1e-9;
        const double bar = std::floor (ppq / 4.0);
        const double beat = std::floor (ppq - bar * 4.0);
        position->valid = JackPositionBBT;
        position->bar = (int32_t) bar + 1;
        position->beat = (int32_t) beat + 1;
        position->tick = (int32_t) std::floor ((ppq - bar * 4.0 - beat) * kTicksPerBeat);
        position->bar_start_tick = bar * 4.0 * kTicksPerBeat;
        position->beats_per_bar = 4.0f;
        position->beat_type = 4.0f;
        position->ticks_per_beat = kTicksPerBeat;
        position->beats_per_minute = master.segmentAtLocked (position->frame).bpm;
    }

    mutable std::mutex segmentsMutex;
    std::vector<Segment> segments;
    std::atomic<double> pendingTempo { 120.0 };
    double appliedTempo = 120.0;
    double rate = 48000.0;
};
}
