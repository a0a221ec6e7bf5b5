#pragma once

#include <juce_audio_processors/juce_audio_processors.h>

#include <functional>

namespace qel::ui
{
class ParameterAttachment;

// The one timer that brings every attached control up to date with its parameter,
// thirty times a second, on the message thread. Shared by all attachments of a
// process (through juce::SharedResourcePointer), so an open window wakes the message
// thread once per tick however many controls it has.
class ParameterPoll final : private juce::Timer
{
public:
    static constexpr int kPeriodMs = 33;

    void add (ParameterAttachment& attachment);
    void remove (ParameterAttachment& attachment);

private:
    void timerCallback() override;

    juce::ListenerList<ParameterAttachment> attachments;
};

// Keeps a control and a parameter in step without the audio thread ever calling into
// the window. A change made on the message thread (the user, a program, a restored
// state) shows with the next message; a change made on another thread (a host's
// automation arrives on its audio thread) is left to the poll, which shows it within
// a tick. JUCE's own attachments post a message from whichever thread changed the
// value: from the audio thread that takes two locks and a system call, and may
// allocate, on every automated block while the window is open. And none of them
// updates its control inside the parameter's listener callback, which runs under the
// parameter's listener lock: the lock the audio thread takes to tell the same
// parameter's listeners of the host's automation.
// Made, used and destroyed on the message thread.
class ParameterAttachment final : private juce::AudioProcessorParameter::Listener,
                                  private juce::AsyncUpdater
{
public:
    // `showValue` receives the parameter's value in its own range (not 0 to 1).
    ParameterAttachment (juce::RangedAudioParameter& parameter, std::function<void (float)> showValue);
    ~ParameterAttachment() override;

    // Shows the parameter's value now.
    void sendInitialUpdate();

    // The control moved by the user: tells the host, inside a change gesture.
    void setValueAsCompleteGesture (float newValue);
    void beginGesture();
    void setValueAsPartOfGesture (float newValue);
    void endGesture();

    // Shows the parameter's value if it is not the one shown.
    void showIfChanged();

    juce::RangedAudioParameter& getParameter() const noexcept { return parameter; }

private:
    void parameterValueChanged (int, float) override;
    void parameterGestureChanged (int, bool) override {}
    void handleAsyncUpdate() override { showIfChanged(); }
    void setNormalisedValue (float normalisedValue);

    juce::RangedAudioParameter& parameter;
    const std::function<void (float)> showValue;
    const juce::Thread::ThreadID messageThread = juce::Thread::getCurrentThreadId();
    float shownValue = -1.0f; // normalised; none shown yet
    juce::SharedResourcePointer<ParameterPoll> poll;
};

// A slider bound to a parameter, as JUCE's SliderParameterAttachment binds it: the
// parameter's range, text and default, and gestures while it is dragged.
class SliderAttachment final : private juce::Slider::Listener
{
public:
    SliderAttachment (juce::RangedAudioParameter& parameter, juce::Slider& slider);
    ~SliderAttachment() override;

private:
    void sliderValueChanged (juce::Slider*) override;
    void sliderDragStarted (juce::Slider*) override { attachment.beginGesture(); }
    void sliderDragEnded (juce::Slider*) override { attachment.endGesture(); }

    juce::Slider& slider;
    ParameterAttachment attachment;
    bool ignoreCallbacks = false;
};

// A toggle button bound to a switch parameter: on at one half and above.
class ButtonAttachment final : private juce::Button::Listener
{
public:
    ButtonAttachment (juce::RangedAudioParameter& parameter, juce::Button& button);
    ~ButtonAttachment() override;

private:
    void buttonClicked (juce::Button*) override;

    juce::Button& button;
    ParameterAttachment attachment;
    bool ignoreCallbacks = false;
};
}
