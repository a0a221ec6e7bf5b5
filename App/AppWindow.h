#pragma once

#include "AppTransport.h"
#include "TransportBar.h"

#include <juce_audio_devices/juce_audio_devices.h>
#include <juce_audio_processors/juce_audio_processors.h>

#include <functional>
#include <memory>

namespace zivo::app
{
// What the app's window shows: the transport bar above the plug-in's own editor, and
// the space bar to play and stop.
class AppContent final : public juce::Component, private juce::ChangeListener
{
public:
    AppContent (juce::AudioProcessor& processor, juce::AudioDeviceManager& deviceManager, AppTransport& transport,
                std::function<void()> showAudioSettings);
    ~AppContent() override;

    // What the status line says about the device manager's current device.
    static juce::String describeDevice (const juce::AudioDeviceManager& deviceManager);

    TransportBar& getTransportBar() { return bar; }
    juce::AudioProcessorEditor* getEditor() { return editor.get(); }

    bool keyPressed (const juce::KeyPress& key) override;
    void resized() override;

private:
    void changeListenerCallback (juce::ChangeBroadcaster*) override;
    void showDeviceStatus();

    juce::AudioDeviceManager& deviceManager;
    AppTransport& transport;
    TransportBar bar;
    std::unique_ptr<juce::AudioProcessorEditor> editor;

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (AppContent)
};

// The app's main window. Closing it quits the app.
class AppWindow final : public juce::DocumentWindow
{
public:
    AppWindow (const juce::String& title, std::unique_ptr<AppContent> content);

    void closeButtonPressed() override;

    AppContent& getAppContent() { return *static_cast<AppContent*> (getContentComponent()); }

private:
    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (AppWindow)
};
}
