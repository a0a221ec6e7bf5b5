#pragma once

#include <juce_osc/juce_osc.h>

#include <functional>

namespace zivo::app
{
// The app as a client of a session manager speaking the NSM protocol (NSM_URL in the
// environment names the manager's OSC address). The manager starts the app, tells it
// which session folder and JACK client name to use, and asks it to save; the app
// answers every request, with an error code when it cannot do what was asked.
// Message thread only.
class NsmClient final : private juce::OSCReceiver::Listener<juce::OSCReceiver::MessageLoopCallback>
{
public:
    // The protocol's error codes the app answers with.
    static constexpr int kErrorGeneral = -1;
    static constexpr int kErrorNoSessionOpen = -6;
    static constexpr int kErrorBadProject = -9;
    static constexpr int kErrorCreateFailed = -10;

    // What a request did: empty when it worked, else the code and message to answer.
    struct Outcome
    {
        int code = 0;
        juce::String message;
    };

    struct Callbacks
    {
        // Open (or switch to) the session state kept at path, as JACK client clientId.
        std::function<Outcome (const juce::File& path, const juce::String& clientId)> open;
        std::function<Outcome()> save;
        // Shows or hides the window (after the session is open), and says whether it is shown.
        std::function<void (bool show)> showGui;
        std::function<bool()> isGuiShown;
        // The manager refused the app: it quits with this message.
        std::function<void (const juce::String& message)> refused;
    };

    explicit NsmClient (Callbacks callbacks);
    ~NsmClient() override;

    // The manager's address from NSM_URL ("osc.udp://host:port/"), or none when the
    // app does not run under a session manager.
    static std::optional<std::pair<juce::String, int>> managerAddress();

    // Connects to the manager and announces the app; false when it cannot be reached.
    bool announce (const juce::String& host, int port);

    bool isSessionOpen() const noexcept { return sessionOpen; }

    // Tells the manager whether the window is shown (it shows a button for it).
    void reportGui();
    // Tells the manager when the session's state comes to differ from what was last
    // opened or saved, and when it is back to it.
    void setDirty (bool dirty);

private:
    void oscMessageReceived (const juce::OSCMessage& message) override;
    void handleOpen (const juce::OSCMessage& message);
    void handleSave();
    void handleShowGui (bool show);
    void handleError (const juce::OSCMessage& message);
    void answer (const juce::String& request, const Outcome& outcome);

    Callbacks callbacks;
    // One socket to send and receive: the manager answers the port a message came from.
    juce::DatagramSocket socket;
    juce::OSCSender sender;
    juce::OSCReceiver receiver;
    bool sessionOpen = false;
    bool reportedDirty = false; // an open or a save leaves the session clean
};
}
