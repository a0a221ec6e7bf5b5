/*
 * Runs the app as one client on a running JACK server, with two audio outputs and a MIDI input and
 * output, and presents it to JUCE as an AudioIODevice plus a device type that lists it. The
 * constructor opens the client and registers ports and callbacks, open() activates it and wires
 * the outputs to the playback ports, and start() and stop() swap the JUCE callback that process()
 * calls on JACK's thread each cycle. process() exposes the cycle's MIDI and transport through
 * currentCycle while that callback runs, and raises inCallback so stop() can wait for the thread
 * to leave it. The shutdown callback sets serverGone, so close() then skips calls to the vanished
 * server.
 */
#include "JackDevice.h"

#include <thread>

namespace zivo::app
{
namespace
{
jack_client_t* openClient (const JackLibrary& jack, const char* name)
{
    // The status is not read: a null client is the only failure signal used.
    jack_status_t status {};
    // JackNoStartServer makes the open fail instead of launching a server when none runs.
    return jack.jack_client_open (name, JackNoStartServer, &status);
}

juce::String& clientName()
{
    // A function-local static, so the name can be set before any device exists and defaults to
    // kDeviceName.
    static juce::String name (JackDevice::kDeviceName);
    return name;
}
}

void JackDevice::setClientName (const juce::String& name)
{
    clientName() = name;
}

juce::String JackDevice::getClientName()
{
    return clientName();
}

JackDevice::JackDevice (const JackLibrary& library)
    : juce::AudioIODevice (kDeviceName, kTypeName), jack (library)
{
    // On failure nothing is registered; isValid() is then false and open() returns lastError.
    client = openClient (jack, getClientName().toRawUTF8());
    if (client == nullptr)
    {
        lastError = "No JACK server runs";
        return;
    }

    // Registers out_1 and out_2, the names getOutputChannelNames reports.
    for (int channel = 0; channel < 2; ++channel)
        outputs[channel] = jack.jack_port_register (client, ("out_" + juce::String (channel + 1)).toRawUTF8(),
                                                    JACK_DEFAULT_AUDIO_TYPE, JackPortIsOutput, 0);
    midiInput = jack.jack_port_register (client, "midi_in", JACK_DEFAULT_MIDI_TYPE, JackPortIsInput, 0);
    midiOutput = jack.jack_port_register (client, "midi_out", JACK_DEFAULT_MIDI_TYPE, JackPortIsOutput, 0);
    // These callbacks only begin once open() activates the client.
    jack.jack_set_process_callback (client, &JackDevice::processCallback, this);
    jack.jack_on_shutdown (client, &JackDevice::shutdownCallback, this);
}

JackDevice::~JackDevice()
{
    // Stopping and deactivating come before the client is freed, so no callback runs into a closed
    // client.
    close();
    if (client != nullptr)
        jack.jack_client_close (client);
}

juce::Array<double> JackDevice::getAvailableSampleRates()
{
    // JACK sets one rate and buffer size for all its clients, so the current value is the only
    // choice; it is 0 without a client.
    return { getCurrentSampleRate() };
}

juce::Array<int> JackDevice::getAvailableBufferSizes()
{
    return { getCurrentBufferSizeSamples() };
}

int JackDevice::getCurrentBufferSizeSamples()
{
    return client != nullptr ? static_cast<int> (jack.jack_get_buffer_size (client)) : 0;
}

double JackDevice::getCurrentSampleRate()
{
    return client != nullptr ? static_cast<double> (jack.jack_get_sample_rate (client)) : 0.0;
}

// The requested channels, rate and buffer size are ignored. A second open succeeds without
// activating again.
juce::String JackDevice::open (const juce::BigInteger&, const juce::BigInteger&, double, int)
{
    if (client == nullptr)
        return lastError;
    if (opened)
        return {};

    if (jack.jack_activate (client) != 0)
        return lastError = "JACK did not start the app's client";
    opened = true;
    connectToPlayback();
    return {};
}

// The outputs go to the first two playback ports of the machine, as a user expects of
// a new JACK client; the MIDI ports wait to be connected.
void JackDevice::connectToPlayback()
{
    const char** playback = jack.jack_get_ports (client, nullptr, JACK_DEFAULT_AUDIO_TYPE, JackPortIsPhysical | JackPortIsInput);
    if (playback == nullptr)
        return;
    // Stops after two ports or at the list's null end, so with one playback port only out_1 is
    // connected; failed connections are ignored.
    for (int channel = 0; channel < 2 && playback[channel] != nullptr; ++channel)
        jack.jack_connect (client, jack.jack_port_name (outputs[channel]), playback[channel]);
    jack.jack_free (playback);
}

void JackDevice::close()
{
    stop();
    if (! opened)
        return;

    // Gives up being timebase master first, so the other clients' transport goes on
    // without the app's bar and beat.
    if (! serverGone.load())
    {
        releaseTimebase();
        jack.jack_deactivate (client);
    }
    opened = false;
}

void JackDevice::start (juce::AudioIODeviceCallback* newCallback)
{
    // Handing in the running callback again does nothing.
    if (! opened || newCallback == nullptr || newCallback == callback.load())
        return;

    stop();
    // The new callback is stored only after audioDeviceAboutToStart, so process() cannot call it
    // before it is prepared.
    newCallback->audioDeviceAboutToStart (this);
    callback.store (newCallback);
}

void JackDevice::stop()
{
    // The swap clears the callback in one step, so process() loads either the old one or null.
    auto* const old = callback.exchange (nullptr);
    if (old == nullptr)
        return;

    // The process thread may be inside the old callback: wait until it has left it.
    while (inCallback.load())
        std::this_thread::yield();
    old->audioDeviceStopped();
}

void JackDevice::startTransport() noexcept
{
    if (client != nullptr)
        jack.jack_transport_start (client);
}

void JackDevice::stopTransport() noexcept
{
    if (client != nullptr)
        jack.jack_transport_stop (client);
}

void JackDevice::locateTransport (jack_nframes_t frame) noexcept
{
    if (client != nullptr)
        jack.jack_transport_locate (client, frame);
}

bool JackDevice::takeTimebase (JackTimebaseWriter& writer) noexcept
{
    if (client == nullptr)
        return false;
    if (timebaseWriter.load() == &writer)
        return true;

    // Conditional: a master that is already there keeps the role.
    timebaseWriter.store (&writer);
    if (jack.jack_set_timebase_callback (client, 1, &JackDevice::timebaseCallback, this) == 0)
        return true;
    timebaseWriter.store (nullptr);
    return false;
}

void JackDevice::releaseTimebase() noexcept
{
    // The exchange lets only the first of repeated calls release the role.
    if (client != nullptr && timebaseWriter.exchange (nullptr) != nullptr)
        jack.jack_release_timebase (client);
}

int JackDevice::processCallback (jack_nframes_t numFrames, void* self) noexcept
{
    return static_cast<JackDevice*> (self)->process (numFrames);
}

void JackDevice::timebaseCallback (jack_transport_state_t state, jack_nframes_t, jack_position_t* position,
                                   int isNewPosition, void* self) noexcept
{
    // With no writer, the position JACK passed is left as it was.
    if (auto* writer = static_cast<JackDevice*> (self)->timebaseWriter.load())
        writer->writeTimebase (state, *position, isNewPosition != 0);
}

void JackDevice::shutdownCallback (void* self) noexcept
{
    // The server went away; the callback has the device closed on the message thread.
    auto* const device = static_cast<JackDevice*> (self);
    device->serverGone.store (true);
    if (auto* const current = device->callback.load())
        current->audioDeviceError ("The JACK server stopped");
}

int JackDevice::process (jack_nframes_t numFrames) noexcept
{
    float* channels[2] {};
    for (int channel = 0; channel < 2; ++channel)
        channels[channel] = static_cast<float*> (jack.jack_port_get_buffer (outputs[channel], numFrames));

    JackCycle cycle { jack };
    cycle.numFrames = numFrames;
    cycle.firstFrame = jack.jack_last_frame_time (client);
    cycle.transportState = jack.jack_transport_query (client, &cycle.position);
    cycle.midiIn = jack.jack_port_get_buffer (midiInput, numFrames);
    cycle.midiOut = jack.jack_port_get_buffer (midiOutput, numFrames);
    // Cleared each cycle before the callback, so writeMidi appends to an empty buffer.
    jack.jack_midi_clear_buffer (cycle.midiOut);

    // Raised before the callback is loaded: if stop() swaps it out after this store, it waits here
    // until the store at the end.
    inCallback.store (true);
    if (auto* const current = callback.load())
    {
        currentCycle = &cycle;
        // No inputs, two outputs, one block of the cycle's frame count.
        current->audioDeviceIOCallbackWithContext (nullptr, 0, channels, 2, static_cast<int> (numFrames), {});
        currentCycle = nullptr;
    }
    else
    {
        // Without a callback the outputs are zeroed, so the ports play silence.
        for (auto* channel : channels)
            juce::FloatVectorOperations::clear (channel, static_cast<int> (numFrames));
    }
    inCallback.store (false);
    return 0;
}

void JackDeviceType::scanForDevices()
{
    // A server runs when a client can connect to it (without starting one).
    serverRuns = false;
    // A null library means libjack could not be loaded, and serverRuns stays false.
    if (const auto* jack = JackLibrary::get())
        if (auto* probe = openClient (*jack, "QEL ZIVO (looking for JACK)"))
        {
            serverRuns = true;
            jack->jack_client_close (probe);
        }
}

juce::StringArray JackDeviceType::getDeviceNames (bool wantInputNames) const
{
    // There are never input devices; the one output device is listed only while a server answered
    // the last scan.
    if (! serverRuns || wantInputNames)
        return {};
    return { JackDevice::kDeviceName };
}

int JackDeviceType::getIndexOfDevice (juce::AudioIODevice* device, bool asInput) const
{
    // Every JackDevice maps to index 0 as an output.
    return ! asInput && dynamic_cast<JackDevice*> (device) != nullptr ? 0 : -1;
}

juce::AudioIODevice* JackDeviceType::createDevice (const juce::String& outputDeviceName, const juce::String&)
{
    const auto* jack = JackLibrary::get();
    if (jack == nullptr || outputDeviceName != JackDevice::kDeviceName)
        return nullptr;

    auto device = std::make_unique<JackDevice> (*jack);
    // A device that could not open its client is deleted here and null returned.
    return device->isValid() ? device.release() : nullptr;
}
}
