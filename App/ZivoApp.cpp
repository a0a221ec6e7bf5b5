// The standalone app: the drum machine in a window of its own, with a transport that
// plays its beat, audio and MIDI through JACK or ALSA, and follows or leads JACK's
// transport and MIDI clock.

#include "AppEngine.h"
#include "AppTransport.h"
#include "AppWindow.h"
#include "AudioSettingsPanel.h"
#include "JackDevice.h"
#include "KitDocument.h"
#include "NsmClient.h"
#include "plugin/PluginProcessor.h"
#include "kit/KitFile.h"
#include "kit/KitTransfer.h"

#include <juce_core/system/juce_TargetPlatform.h>
#include <juce_audio_plugin_client/detail/juce_CheckSettingMacros.h>
#include <juce_audio_plugin_client/detail/juce_IncludeSystemHeaders.h>
#include <juce_audio_plugin_client/detail/juce_IncludeModuleHeaders.h>
#include <juce_audio_plugin_client/detail/juce_PluginUtilities.h>
#include <juce_audio_plugin_client/detail/juce_CreatePluginFilter.h>

#include <juce_audio_devices/juce_audio_devices.h>
#include <juce_audio_utils/juce_audio_utils.h>
#include <juce_gui_extra/juce_gui_extra.h>

#undef Component // the plug-in client headers' shorthand

#include <csignal>
#include <iostream>
#include <unistd.h>

namespace zivo::app
{
namespace
{
constexpr const char* kTempoKey = "tempo";
constexpr const char* kStateKey = "filterState";
constexpr const char* kAudioSetupKey = "audioSetup";
constexpr const char* kSyncKey = "sync";
constexpr const char* kClockOutKey = "clockOut";
constexpr const char* kLeadJackKey = "leadJackTransport";

constexpr const char* kUsage =
    "usage: zivo [--play] [--tempo BPM] [--sync MODE] [--clock-out] [KIT.zivokit]\n"
    "  KIT.zivokit   open this kit\n"
    "  --play        start playing the beat at once\n"
    "  --tempo BPM   the tempo, 20 to 300 (default: the tempo of the last run, else 120)\n"
    "  --sync MODE   follow internal (the app's own transport), jack (JACK's transport)\n"
    "                or midi-clock (MIDI clock on the MIDI input) (default: as last run, else jack)\n"
    "  --clock-out   send MIDI clock on the MIDI output while playing\n"
    "  --version     print the version and exit\n";

struct CommandLine
{
    bool play = false;
    std::optional<double> tempo;
    std::optional<SyncMode> sync;
    bool clockOut = false;
    juce::File kit;
    bool valid = true;
    bool helpWanted = false;
    bool versionWanted = false;
};

CommandLine parseCommandLine (const juce::StringArray& arguments)
{
    CommandLine options;
    for (int i = 0; i < arguments.size(); ++i)
    {
        const auto& argument = arguments[i];
        if (argument == "--play")
            options.play = true;
        else if (argument == "--help" || argument == "-h")
            options.helpWanted = true;
        else if (argument == "--version")
            options.versionWanted = true;
        else if (argument == "--tempo" && i + 1 < arguments.size()
                 && arguments[i + 1].containsOnly ("0123456789.") && arguments[i + 1].isNotEmpty())
            options.tempo = arguments[++i].getDoubleValue();
        else if (argument == "--sync" && i + 1 < arguments.size() && syncModeFromName (arguments[i + 1]).has_value())
            options.sync = syncModeFromName (arguments[++i]);
        else if (argument == "--clock-out")
            options.clockOut = true;
        else if (! argument.startsWith ("-") && options.kit == juce::File())
            options.kit = juce::File::getCurrentWorkingDirectory().getChildFile (argument);
        else
            options.valid = false;
    }
    return options;
}

// A terminal's Ctrl+C or a session's SIGTERM quits the app as its window's close button
// does, saving its state. The signal handler only writes to a pipe; the message
// thread reads it.
int quitPipe[2] { -1, -1 };

extern "C" void requestQuitFromSignal (int)
{
    const char byte = 1;
    [[maybe_unused]] const auto written = ::write (quitPipe[1], &byte, 1);
}

void quitOnTerminationSignals()
{
    if (::pipe (quitPipe) != 0)
        return;

    juce::LinuxEventLoop::registerFdCallback (quitPipe[0], [] (int fd)
    {
        char byte;
        [[maybe_unused]] const auto got = ::read (fd, &byte, 1);
        if (auto* app = juce::JUCEApplicationBase::getInstance())
            app->systemRequestedQuit();
    });

    struct sigaction action {};
    action.sa_handler = requestQuitFromSignal;
    sigemptyset (&action.sa_mask);
    ::sigaction (SIGTERM, &action, nullptr);
    ::sigaction (SIGINT, &action, nullptr);
}

// JUCE reads the settings file with its own XML reader, which trusts the bytes it is
// given: a damaged file (not UTF-8, not well-formed XML, or one JUCE's reader would
// cut inside a character) is set aside before JUCE opens it, and the app starts with
// fresh settings.
void setAsideIfDamaged (const juce::File& settingsFile)
{
    if (! settingsFile.existsAsFile())
        return;
    juce::MemoryBlock bytes;
    const auto error = settingsFile.loadFileAsData (bytes) ? kit::checkXmlForJuceReader (bytes.getData(), bytes.getSize())
                                                           : juce::String ("it cannot be read");
    if (error.isEmpty())
        return;

    const auto aside = settingsFile.getSiblingFile (settingsFile.getFileName() + ".damaged");
    if (settingsFile.moveFileTo (aside))
        std::cerr << "zivo: the settings file '" << settingsFile.getFullPathName() << "' is damaged (" << error
                  << "); it was moved to '" << aside.getFullPathName() << "', and the app starts with fresh settings" << std::endl;
}
}

class ZivoApp final : public juce::JUCEApplication
{
public:
    const juce::String getApplicationName() override { return JucePlugin_Name; }
    const juce::String getApplicationVersion() override { return JucePlugin_VersionString; }
    bool moreThanOneInstanceAllowed() override { return true; }

    void initialise (const juce::String&) override
    {
        const auto options = parseCommandLine (getCommandLineParameterArray());
        if (! options.valid)
            return quitAtOnce (std::cerr, kUsage, 2);
        if (options.helpWanted)
            return quitAtOnce (std::cout, kUsage, 0);
        if (options.versionWanted)
            return quitAtOnce (std::cout, "zivo " JucePlugin_VersionString "\n", 0);
        if (juce::Desktop::getInstance().getDisplays().getPrimaryDisplay() == nullptr)
            return quitAtOnce (std::cerr, "zivo: there is no display to show the window on (is DISPLAY set?)\n", 1);

        openSettings();
        processor = juce::createPluginFilterOfType (juce::AudioProcessor::wrapperType_Standalone);
        processor->disableNonMainBuses();
        // The plug-in hears the app's transport as its host's play head.
        processor->setPlayHead (&transport);
        quitOnTerminationSignals();

        if (const auto manager = NsmClient::managerAddress())
            return joinSession (manager->first, manager->second);
        startAlone (options);
    }

    void shutdown() override
    {
        if (engine == nullptr)
            return;

        // In a session the manager keeps the state: the user's own settings are not
        // touched, and a quit saves nothing (the manager asks for a save first).
        if (session == nullptr)
            saveSettings();
        window = nullptr;
        dirtyCheck.stopTimer();
        kitDocument = nullptr;
        session = nullptr;
        engine = nullptr; // closes the device, giving up JACK's timebase
        processor->setPlayHead (nullptr);
        processor = nullptr;
    }

    void systemRequestedQuit() override
    {
        // Close any dialog (the audio settings) first.
        juce::ModalComponentManager::getInstance()->cancelAllModalComponents();
        quit();
    }

    void anotherInstanceStarted (const juce::String&) override {}

private:
    // The app started by a user: its state from the user's settings and command line.
    void startAlone (const CommandLine& options)
    {
        auto* const settings = appProperties.getUserSettings();
        loadProcessorState();
        transport.setTempo (settings->getDoubleValue (kTempoKey, AppTransport::kDefaultTempo));
        if (options.tempo.has_value())
            transport.setTempo (*options.tempo);

        startEngine (options.sync.value_or (syncModeFromName (settings->getValue (kSyncKey)).value_or (SyncMode::jackTransport)),
                     options.clockOut || settings->getBoolValue (kClockOutKey, false),
                     settings->getBoolValue (kLeadJackKey, false), settings->getXmlValue (kAudioSetupKey).get());
        if (options.play)
            startPlaying();

        openWindow (settings, [this] { systemRequestedQuit(); });
        if (options.kit != juce::File())
            window->openKitFile (options.kit);
        if (options.tempo.has_value())
            transport.setTempo (*options.tempo); // over the kit's own
    }

    void startEngine (SyncMode sync, bool clockOut, bool leadJack, const juce::XmlElement* deviceState)
    {
        engine = std::make_unique<AppEngine> (*processor, transport);
        engine->setSyncMode (sync);
        engine->setClockOutput (clockOut);
        engine->setLeadsJackTransport (leadJack);
        engine->start (deviceState);
    }

    // The kit document remembers its kits in these settings (none: nothing remembered).
    // closeWindow: what the close button does once any unsaved changes were asked about.
    void openWindow (juce::PropertiesFile* documentSettings, std::function<void()> closeWindow)
    {
        auto content = std::make_unique<AppContent> (*processor, engine->getDeviceManager(), transport,
                                                     [this] { showAudioSettings(); });
        content->getTransportBar().describeSync = [this] { return engine->describeSync(); };
        kitDocument = std::make_unique<KitDocument> (dynamic_cast<ZivoProcessor&> (*processor), documentSettings);
        // The window's close button asks about unsaved changes first; a quit that the
        // system asks for (a signal, the session ending) does not wait for an answer:
        // the app's settings keep the kit as it is for the next run.
        window = std::make_unique<AppWindow> (std::move (content), *kitDocument, std::move (closeWindow));
        window->setVisible (true);
        window->getAppContent().grabKeyboardFocus();
    }

    // ---- under a session manager
    // The app announces itself and waits for the manager's open before it opens JACK:
    // the manager names its JACK client.
    void joinSession (const juce::String& host, int port)
    {
        session = std::make_unique<NsmClient> (NsmClient::Callbacks {
            [this] (const juce::File& folder, const juce::String& clientId) { return openSession (folder, clientId); },
            [this] { return saveSession(); },
            [this] (bool show) { showWindow (show); },
            [this] { return window != nullptr && window->isVisible(); },
            [this] (const juce::String& message) { leaveSession ("the session manager refused the app: " + message); } });
        if (! session->announce (host, port))
            leaveSession ("the session manager at " + host + ":" + juce::String (port) + " cannot be reached");
    }

    void leaveSession (const juce::String& why)
    {
        std::cerr << "zivo: " << why << std::endl;
        setApplicationReturnValue (1);
        quit();
    }

    NsmClient::Outcome openSession (const juce::File& folder, const juce::String& clientId)
    {
        if (! folder.isDirectory() && ! folder.createDirectory())
            return { NsmClient::kErrorCreateFailed, "cannot create the folder " + folder.getFullPathName() };
        const auto state = readSessionState (folder);
        if (! state.kit.has_value())
            return { NsmClient::kErrorBadProject, state.error };

        kit::applyKit (*processor, *state.kit);
        transport.setTempo (state.tempo);
        if (engine == nullptr)
        {
            JackDevice::setClientName (clientId);
            startEngine (state.sync, state.clockOut, state.leadJack, nullptr);
            // In a session the manager ends the app: its close button hides the window.
            openWindow (nullptr, [this] { showWindow (false); session->reportGui(); });
        }
        else
        {
            engine->setSyncMode (state.sync);
            engine->setClockOutput (state.clockOut);
            engine->setLeadsJackTransport (state.leadJack);
            window->getAppContent().getTransportBar().refresh();
        }
        sessionFolder = folder;
        kitDocument->opened (sessionKitFile (folder));
        savedSettings = currentSessionSettings();
        dirtyCheck.startTimer (250);
        return { 0, "opened " + folder.getFullPathName() };
    }

    void showWindow (bool show)
    {
        if (window == nullptr)
            return;
        window->setVisible (show);
        if (show)
            window->toFront (true);
    }

    NsmClient::Outcome saveSession()
    {
        auto kitToSave = kit::captureKit (*processor);
        kitToSave.tempo = transport.getTempo();
        const auto kitFile = sessionKitFile (sessionFolder);
        if (const auto error = kit::writeKitFile (kitToSave, kitFile); error.isNotEmpty())
            return { NsmClient::kErrorGeneral, error };

        juce::PropertiesFile settings (sessionSettingsFile (sessionFolder), juce::PropertiesFile::Options {});
        settings.setValue (kTempoKey, transport.getTempo());
        settings.setValue (kSyncKey, syncModeName (engine->getSyncMode()));
        settings.setValue (kClockOutKey, engine->getClockOutput());
        settings.setValue (kLeadJackKey, engine->getLeadsJackTransport());
        if (! settings.save())
            return { NsmClient::kErrorGeneral, "cannot write " + sessionSettingsFile (sessionFolder).getFullPathName() };
        kitDocument->saved (kitFile);
        savedSettings = currentSessionSettings();
        return { 0, "saved" };
    }

    // The tempo, sync and clock settings a session keeps besides its kit.
    struct SessionSettings
    {
        double tempo = AppTransport::kDefaultTempo;
        SyncMode sync = SyncMode::jackTransport;
        bool clockOut = false, leadJack = false;

        bool differsFrom (const SessionSettings& other) const
        {
            return std::abs (tempo - other.tempo) > 1.0e-9 || sync != other.sync || clockOut != other.clockOut
                || leadJack != other.leadJack;
        }
    };

    SessionSettings currentSessionSettings() const
    {
        return { transport.getTempo(), engine->getSyncMode(), engine->getClockOutput(), engine->getLeadsJackTransport() };
    }

    // Polled: the kit's values and the settings change from many places (the editor,
    // the transport bar, the audio settings), none of which knows of the session.
    void checkWhetherDirty()
    {
        if (session != nullptr && kitDocument != nullptr && engine != nullptr)
            session->setDirty (kitDocument->hasUnsavedChanges() || currentSessionSettings().differsFrom (savedSettings));
    }

    // What a session folder holds: the kit, and the tempo and sync settings. A new
    // session's empty folder holds the default kit at the default tempo.
    struct SessionState
    {
        std::optional<kit::Kit> kit;
        juce::String error;
        double tempo = AppTransport::kDefaultTempo;
        SyncMode sync = SyncMode::jackTransport;
        bool clockOut = false, leadJack = false;
    };

    static juce::File sessionKitFile (const juce::File& folder) { return folder.getChildFile ("kit.zivokit"); }
    static juce::File sessionSettingsFile (const juce::File& folder) { return folder.getChildFile ("session.settings"); }

    static SessionState readSessionState (const juce::File& folder)
    {
        SessionState state;
        state.kit = kit::defaultKit();
        if (const auto kitFile = sessionKitFile (folder); kitFile.exists())
        {
            auto read = kit::readKitFile (kitFile);
            state.kit = std::move (read.kit);
            state.error = read.error;
            if (! state.kit.has_value())
                return state;
        }
        state.tempo = state.kit->tempo.value_or (AppTransport::kDefaultTempo);

        const auto settingsFile = sessionSettingsFile (folder);
        if (! settingsFile.existsAsFile())
            return state;
        juce::PropertiesFile settings (settingsFile, juce::PropertiesFile::Options {});
        state.tempo = settings.getDoubleValue (kTempoKey, state.tempo);
        state.sync = syncModeFromName (settings.getValue (kSyncKey)).value_or (state.sync);
        state.clockOut = settings.getBoolValue (kClockOutKey, false);
        state.leadJack = settings.getBoolValue (kLeadJackKey, false);
        return state;
    }

    // Ends a run that never opened its window: nothing to save.
    void quitAtOnce (std::ostream& stream, const char* message, int exitCode)
    {
        stream << message;
        setApplicationReturnValue (exitCode);
        quit();
    }

    void openSettings()
    {
        // The same file JUCE's standalone plug-ins use: ~/.config/<name>.settings.
        juce::PropertiesFile::Options options;
        options.applicationName = getApplicationName();
        options.filenameSuffix = ".settings";
        options.osxLibrarySubFolder = "Application Support";
        options.folderName = "~/.config";
        setAsideIfDamaged (options.getDefaultFile());
        appProperties.setStorageParameters (options);
    }

    void loadProcessorState()
    {
        juce::MemoryBlock data;
        if (data.fromBase64Encoding (appProperties.getUserSettings()->getValue (kStateKey)) && data.getSize() > 0)
            processor->setStateInformation (data.getData(), (int) data.getSize());
    }

    void saveSettings()
    {
        auto* const settings = appProperties.getUserSettings();
        juce::MemoryBlock data;
        processor->getStateInformation (data);
        settings->setValue (kStateKey, data.toBase64Encoding());
        if (const auto deviceState = engine->getDeviceManager().createStateXml())
            settings->setValue (kAudioSetupKey, deviceState.get());
        settings->setValue (kTempoKey, transport.getTempo());
        settings->setValue (kSyncKey, syncModeName (engine->getSyncMode()));
        settings->setValue (kClockOutKey, engine->getClockOutput());
        settings->setValue (kLeadJackKey, engine->getLeadsJackTransport());
        settings->saveIfNeeded();
    }

    // --play: JACK's transport starts when the app follows it, else the app's own.
    void startPlaying()
    {
        if (auto* jack = engine->getEffectiveSyncMode() == SyncMode::jackTransport ? engine->getJackDevice() : nullptr)
            jack->startTransport();
        else
            transport.setPlaying (true);
    }

    void showAudioSettings()
    {
        AudioSettingsPanel::show (*engine, window.get());
    }

    juce::ApplicationProperties appProperties;
    AppTransport transport; // outlives the plug-in that reads it
    std::unique_ptr<juce::AudioProcessor> processor;
    std::unique_ptr<AppEngine> engine;
    std::unique_ptr<KitDocument> kitDocument;
    std::unique_ptr<AppWindow> window;
    std::unique_ptr<NsmClient> session; // under a session manager only
    juce::File sessionFolder;
    SessionSettings savedSettings;
    juce::TimedCallback dirtyCheck { [this] { checkWhetherDirty(); } };
};
}

juce::JUCEApplicationBase* juce_CreateApplication();
juce::JUCEApplicationBase* juce_CreateApplication()
{
    return new zivo::app::ZivoApp();
}
