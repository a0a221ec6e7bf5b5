#pragma once

#include "JackLibrary.h"

#include <juce_audio_devices/juce_audio_devices.h>

#include <atomic>
#include <cstdint>

namespace zivo::app
{
// What one JACK process cycle offers besides audio: the MIDI input and output ports'
// buffers and the transport, all for the cycle's frames. Valid inside the device's
// audio callback only.
struct JackCycle
{
    const JackLibrary& jack;
    jack_nframes_t numFrames = 0;
    jack_nframes_t firstFrame = 0; // JACK's frame count at the cycle's first frame
    jack_transport_state_t transportState = JackTransportStopped;
    jack_position_t position {};
    void* midiIn = nullptr;
    void* midiOut = nullptr;

    // Writes a MIDI message to the output port; messages must come in frame order.
    bool writeMidi (int frame, const std::uint8_t* data, std::size_t size) const noexcept
    {
        return midiOut != nullptr && jack.jack_midi_event_write (midiOut, static_cast<jack_nframes_t> (frame), data, size) == 0;
    }
};

// Fills in the bar, beat and tick that the app publishes as JACK's timebase master.
// Called on JACK's process thread, after the app's process callback of the cycle.
class JackTimebaseWriter
{
public:
    virtual ~JackTimebaseWriter() = default;
    virtual void writeTimebase (jack_transport_state_t state, jack_position_t& position, bool isNewPosition) noexcept = 0;
};

// The app on a JACK server: one client, "QEL ZIVO", with a stereo output, a MIDI input
// and a MIDI output, whose one process callback renders the audio, reads and writes
// the MIDI and reads (or, as timebase master, writes) the transport. JUCE's own JACK
// device offers none of the MIDI ports or the transport, so the app has its own.
class JackDevice final : public juce::AudioIODevice
{
public:
    static constexpr const char* kTypeName = "JACK";
    static constexpr const char* kDeviceName = "QEL ZIVO";

    // Opens the client (not yet active); isValid() says whether that worked.
    explicit JackDevice (const JackLibrary& jack);
    ~JackDevice() override;

    bool isValid() const noexcept { return client != nullptr; }

    // The name the client registers with JACK: kDeviceName, unless a session manager
    // gave the app another. Set before the device is opened.
    static void setClientName (const juce::String& name);
    static juce::String getClientName();

    // ---- inside the audio callback
    // The cycle being processed, or null outside the device's callback.
    const JackCycle* getCurrentCycle() const noexcept { return currentCycle; }

    // ---- message thread
    void startTransport() noexcept;
    void stopTransport() noexcept;
    void locateTransport (jack_nframes_t frame) noexcept;
    // Becomes timebase master unless another client is; true when it is now.
    bool takeTimebase (JackTimebaseWriter& writer) noexcept;
    void releaseTimebase() noexcept;
    bool isTimebaseMaster() const noexcept { return timebaseWriter.load() != nullptr; }

    // ---- juce::AudioIODevice
    juce::StringArray getOutputChannelNames() override { return { "out_1", "out_2" }; }
    juce::StringArray getInputChannelNames() override { return {}; }
    juce::Array<double> getAvailableSampleRates() override;
    juce::Array<int> getAvailableBufferSizes() override;
    int getDefaultBufferSize() override { return getCurrentBufferSizeSamples(); }
    juce::String open (const juce::BigInteger& inputChannels, const juce::BigInteger& outputChannels, double sampleRate,
                       int bufferSizeSamples) override;
    void close() override;
    bool isOpen() override { return opened; }
    void start (juce::AudioIODeviceCallback* callback) override;
    void stop() override;
    bool isPlaying() override { return callback.load() != nullptr; }
    juce::String getLastError() override { return lastError; }
    int getCurrentBufferSizeSamples() override;
    double getCurrentSampleRate() override;
    int getCurrentBitDepth() override { return 32; }
    juce::BigInteger getActiveOutputChannels() const override { return 3; }
    juce::BigInteger getActiveInputChannels() const override { return 0; }
    int getOutputLatencyInSamples() override { return 0; }
    int getInputLatencyInSamples() override { return 0; }

private:
    static int processCallback (jack_nframes_t numFrames, void* self) noexcept;
    static void timebaseCallback (jack_transport_state_t state, jack_nframes_t numFrames, jack_position_t* position,
                                  int isNewPosition, void* self) noexcept;
    static void shutdownCallback (void* self) noexcept;
    int process (jack_nframes_t numFrames) noexcept;
    void connectToPlayback();

    const JackLibrary& jack;
    jack_client_t* client = nullptr;
    jack_port_t* outputs[2] {};
    jack_port_t* midiInput = nullptr;
    jack_port_t* midiOutput = nullptr;
    bool opened = false;
    juce::String lastError;

    std::atomic<juce::AudioIODeviceCallback*> callback { nullptr };
    std::atomic<bool> inCallback { false };
    std::atomic<JackTimebaseWriter*> timebaseWriter { nullptr };
    std::atomic<bool> serverGone { false };

    // Process thread only.
    const JackCycle* currentCycle = nullptr;
};

// "JACK" in the audio settings: the app's own client on the running JACK server.
class JackDeviceType final : public juce::AudioIODeviceType
{
public:
    JackDeviceType() : juce::AudioIODeviceType (JackDevice::kTypeName) {}

    void scanForDevices() override;
    juce::StringArray getDeviceNames (bool wantInputNames) const override;
    int getDefaultDeviceIndex (bool) const override { return 0; }
    int getIndexOfDevice (juce::AudioIODevice* device, bool asInput) const override;
    bool hasSeparateInputsAndOutputs() const override { return false; }
    juce::AudioIODevice* createDevice (const juce::String& outputDeviceName, const juce::String& inputDeviceName) override;

private:
    bool serverRuns = false;
};
}
