/*
 * Connects the app to a session manager over OSC and keeps up its side of the exchange.
 * managerAddress reads the manager's address from the environment, and announce binds one UDP
 * socket that the sender and receiver share and then sends the announcement. Incoming messages go
 * through oscMessageReceived to a handler per address; the handlers call the app's callbacks and
 * answer each open and save with a /reply or an /error. sessionOpen turns true at the first
 * successful open and gates saves, window requests and dirty reports. reportedDirty remembers the
 * last state sent, so each change reaches the manager once.
 */
#include "NsmClient.h"

#include <unistd.h>

namespace zivo::app
{
namespace
{
constexpr const char* kAnnounce = "/nsm/server/announce";
constexpr const char* kOpen = "/nsm/client/open";
constexpr const char* kSave = "/nsm/client/save";
constexpr int kApiMajor = 1, kApiMinor = 1;

// True only when the first count arguments exist and are all strings; any further arguments are
// not looked at.
bool hasStrings (const juce::OSCMessage& message, int count)
{
    if (message.size() < count)
        return false;
    for (int i = 0; i < count; ++i)
        if (! message[i].isString())
            return false;
    return true;
}
}

NsmClient::NsmClient (Callbacks callbacksToUse) : callbacks (std::move (callbacksToUse))
{
    receiver.addListener (this);
}

NsmClient::~NsmClient()
{
    receiver.removeListener (this);
    receiver.disconnect();
    sender.disconnect();
}

std::optional<std::pair<juce::String, int>> NsmClient::managerAddress()
{
    const auto url = juce::SystemStats::getEnvironmentVariable ("NSM_URL", {});
    if (! url.startsWith ("osc.udp://"))
        return std::nullopt;
    const auto hostAndPort = url.fromFirstOccurrenceOf ("osc.udp://", false, false).upToFirstOccurrenceOf ("/", false, false);
    const auto host = hostAndPort.upToLastOccurrenceOf (":", false, false);
    const auto port = hostAndPort.fromLastOccurrenceOf (":", false, false).getIntValue();
    if (host.isEmpty() || port <= 0 || port > 65535)
        return std::nullopt;
    return std::make_pair (host, port);
}

bool NsmClient::announce (const juce::String& host, int port)
{
    // Port 0 lets the system pick a free port, and it must be bound before either connect, since
    // both use this socket; if any step fails, nothing is sent.
    if (! socket.bindToPort (0) || ! sender.connectToSocket (socket, host, port) || ! receiver.connectToSocket (socket))
        return false;

    const auto executable = juce::File::getSpecialLocation (juce::File::currentExecutableFile).getFileName();
    // The app says when it has unsaved changes, and its window may be hidden and shown
    // again while the app runs on.
    return sender.send (kAnnounce, juce::String ("QEL ZIVO"), juce::String (":dirty:optional-gui:"), executable, kApiMajor, kApiMinor,
                        (int) ::getpid());
}

void NsmClient::oscMessageReceived (const juce::OSCMessage& message)
{
    const auto address = message.getAddressPattern().toString();
    if (address == kOpen)
        handleOpen (message);
    else if (address == kSave)
        handleSave();
    else if (address == "/nsm/client/show_optional_gui")
        handleShowGui (true);
    else if (address == "/nsm/client/hide_optional_gui")
        handleShowGui (false);
    else if (address == "/error")
        handleError (message);
    // "/reply" to the announcement needs nothing: the open that follows says it all.
}

void NsmClient::handleOpen (const juce::OSCMessage& message)
{
    // The display name (argument 1) is only checked to be a string; it is not used.
    if (! hasStrings (message, 3))
        return answer (kOpen, { kErrorGeneral, "open needs a path, a display name and a client id" });
    const juce::String path = message[0].getString(), clientId = message[2].getString();
    if (! juce::File::isAbsolutePath (path) || clientId.isEmpty())
        return answer (kOpen, { kErrorBadProject, "the path must be absolute and the client id not empty" });

    const auto outcome = callbacks.open (juce::File (path), clientId);
    // A failed open leaves an already open session open, and only a successful one resets the
    // dirty state; the window's state is reported after the answer whenever a session is open.
    sessionOpen = sessionOpen || outcome.code == 0;
    if (outcome.code == 0)
        reportedDirty = false;
    answer (kOpen, outcome);
    if (sessionOpen)
        reportGui();
}

void NsmClient::handleShowGui (bool show)
{
    // Before the session is open there is no window yet: it is shown with the session.
    if (! sessionOpen)
        return;
    callbacks.showGui (show);
    // Reads back the state through isGuiShown, so the manager hears what the window did rather
    // than what was asked.
    reportGui();
}

void NsmClient::reportGui()
{
    sender.send (callbacks.isGuiShown() ? "/nsm/client/gui_is_shown" : "/nsm/client/gui_is_hidden");
}

void NsmClient::handleSave()
{
    // A save asked for before any open is answered with an error and never reaches the callback.
    if (! sessionOpen)
        return answer (kSave, { kErrorNoSessionOpen, "no session is open" });
    const auto outcome = callbacks.save();
    if (outcome.code == 0)
        reportedDirty = false;
    answer (kSave, outcome);
}

void NsmClient::setDirty (bool dirty)
{
    // Changes before the open are dropped, and a repeated value sends nothing; because open and
    // save reset reportedDirty, the next true after them is sent again.
    if (! sessionOpen || dirty == reportedDirty)
        return;
    reportedDirty = dirty;
    sender.send (dirty ? "/nsm/client/is_dirty" : "/nsm/client/is_clean");
}

void NsmClient::handleError (const juce::OSCMessage& message)
{
    // The manager refused the announcement (an API it does not speak, say): the app
    // cannot be part of the session.
    if (message.size() >= 3 && message[0].isString() && message[0].getString() == kAnnounce && callbacks.refused)
        callbacks.refused (message[2].isString() ? message[2].getString() : juce::String ("refused"));
}

void NsmClient::answer (const juce::String& request, const Outcome& outcome)
{
    // Both answers name the request's path first; an empty success message is sent as "OK".
    if (outcome.code == 0)
        sender.send ("/reply", request, outcome.message.isEmpty() ? juce::String ("OK") : outcome.message);
    else
        sender.send ("/error", request, outcome.code, outcome.message);
}
}
