#include "AppWindow.h"

#include "ui/Theme.h"

namespace zivo::app
{
AppContent::AppContent (juce::AudioProcessor& processor, juce::AudioDeviceManager& manager, AppTransport& transportToShow,
                        std::function<void()> showAudioSettings)
    : deviceManager (manager), transport (transportToShow), bar (transportToShow)
{
    setOpaque (true);
    bar.onShowAudioSettings = std::move (showAudioSettings);
    addAndMakeVisible (bar);

    editor.reset (processor.createEditorIfNeeded());
    if (editor != nullptr)
        addAndMakeVisible (*editor);

    deviceManager.addChangeListener (this);
    showDeviceStatus();

    setWantsKeyboardFocus (true);
    const int editorWidth = editor != nullptr ? editor->getWidth() : 640;
    const int editorHeight = editor != nullptr ? editor->getHeight() : 0;
    setSize (editorWidth, TransportBar::kHeight + editorHeight);
}

AppContent::~AppContent()
{
    deviceManager.removeChangeListener (this);
}

juce::String AppContent::describeDevice (const juce::AudioDeviceManager& manager)
{
    auto* const device = manager.getCurrentAudioDevice();
    if (device == nullptr)
        return "No audio device";

    const juce::String separator (juce::CharPointer_UTF8 (" \xc2\xb7 "));
    return device->getTypeName() + separator + device->getName() + separator
           + juce::String (juce::roundToInt (device->getCurrentSampleRate())) + " Hz" + separator
           + juce::String (device->getCurrentBufferSizeSamples()) + " samples";
}

void AppContent::showDeviceStatus()
{
    bar.setStatus (describeDevice (deviceManager), deviceManager.getCurrentAudioDevice() == nullptr);
}

void AppContent::changeListenerCallback (juce::ChangeBroadcaster*)
{
    showDeviceStatus();
}

bool AppContent::keyPressed (const juce::KeyPress& key)
{
    if (key != juce::KeyPress (juce::KeyPress::spaceKey))
        return false;

    transport.togglePlaying();
    bar.refresh();
    return true;
}

void AppContent::resized()
{
    auto area = getLocalBounds();
    bar.setBounds (area.removeFromTop (TransportBar::kHeight));
    if (editor != nullptr)
        editor->setBounds (area.withSize (editor->getWidth(), editor->getHeight()));
}

AppWindow::AppWindow (const juce::String& title, std::unique_ptr<AppContent> content)
    : juce::DocumentWindow (title, qel::ui::mutableTheme().background, juce::DocumentWindow::closeButton | juce::DocumentWindow::minimiseButton)
{
    setUsingNativeTitleBar (true);
    setResizable (false, false);
    setContentOwned (content.release(), true);
    centreWithSize (getWidth(), getHeight());
}

void AppWindow::closeButtonPressed()
{
    juce::JUCEApplication::getInstance()->systemRequestedQuit();
}
}
