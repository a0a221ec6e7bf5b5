#include "ParameterAttachments.h"

namespace qel::ui
{
// ------------------------------------------------------------------ the poll
void ParameterPoll::add (ParameterAttachment& attachment)
{
    attachments.add (&attachment);
    if (! isTimerRunning())
        startTimer (kPeriodMs);
}

void ParameterPoll::remove (ParameterAttachment& attachment)
{
    attachments.remove (&attachment);
    if (attachments.isEmpty())
        stopTimer();
}

void ParameterPoll::timerCallback()
{
    // Showing a value may run a control's callbacks, which may make or drop
    // attachments: the listener list stays safe to walk while they do.
    attachments.call ([] (ParameterAttachment& attachment) { attachment.showIfChanged(); });
}

// ------------------------------------------------------------------ one parameter
ParameterAttachment::ParameterAttachment (juce::RangedAudioParameter& parameterToFollow, std::function<void (float)> show)
    : parameter (parameterToFollow), showValue (std::move (show))
{
    parameter.addListener (this);
    poll->add (*this);
}

ParameterAttachment::~ParameterAttachment()
{
    poll->remove (*this);
    parameter.removeListener (this);
    cancelPendingUpdate();
}

void ParameterAttachment::sendInitialUpdate()
{
    shownValue = parameter.getValue();
    showValue (parameter.convertFrom0to1 (shownValue));
}

void ParameterAttachment::showIfChanged()
{
    if (! juce::exactlyEqual (parameter.getValue(), shownValue))
        sendInitialUpdate();
}

// Called on whichever thread changed the value, under the parameter's listener lock.
// Only the message thread acts, and only to post itself a message: any other thread
// returns at once, without a lock or a message.
void ParameterAttachment::parameterValueChanged (int, float)
{
    if (juce::Thread::getCurrentThreadId() == messageThread)
        triggerAsyncUpdate();
}

void ParameterAttachment::setNormalisedValue (float normalisedValue)
{
    // The value set is the value shown: the poll has nothing to show for it.
    shownValue = normalisedValue;
    parameter.setValueNotifyingHost (normalisedValue);
}

void ParameterAttachment::setValueAsCompleteGesture (float newValue)
{
    const float normalised = parameter.convertTo0to1 (newValue);
    if (juce::approximatelyEqual (parameter.getValue(), normalised))
        return;
    beginGesture();
    setNormalisedValue (normalised);
    endGesture();
}

void ParameterAttachment::beginGesture() { parameter.beginChangeGesture(); }

void ParameterAttachment::setValueAsPartOfGesture (float newValue)
{
    const float normalised = parameter.convertTo0to1 (newValue);
    if (! juce::approximatelyEqual (parameter.getValue(), normalised))
        setNormalisedValue (normalised);
}

void ParameterAttachment::endGesture() { parameter.endChangeGesture(); }

// ------------------------------------------------------------------ a slider
namespace
{
    // The parameter's own range for the slider: its mapping, its steps and its skew.
    juce::NormalisableRange<double> sliderRangeOf (const juce::RangedAudioParameter& parameter)
    {
        auto range = parameter.getNormalisableRange();
        // The slider may narrow the range: map within the one it asks for.
        auto within = [range] (double start, double end) mutable -> juce::NormalisableRange<float>&
        {
            range.start = (float) start;
            range.end = (float) end;
            return range;
        };
        juce::NormalisableRange<double> sliderRange {
            (double) range.start, (double) range.end,
            [within] (double start, double end, double normalised) mutable { return (double) within (start, end).convertFrom0to1 ((float) normalised); },
            [within] (double start, double end, double value) mutable { return (double) within (start, end).convertTo0to1 ((float) value); },
            [within] (double start, double end, double value) mutable { return (double) within (start, end).snapToLegalValue ((float) value); }
        };
        sliderRange.interval = range.interval;
        sliderRange.skew = range.skew;
        sliderRange.symmetricSkew = range.symmetricSkew;
        return sliderRange;
    }
}

SliderAttachment::SliderAttachment (juce::RangedAudioParameter& parameter, juce::Slider& sliderToControl)
    : slider (sliderToControl),
      attachment (parameter, [this] (float value)
      {
          const juce::ScopedValueSetter<bool> showing (ignoreCallbacks, true);
          slider.setValue (value, juce::sendNotificationSync);
      })
{
    slider.valueFromTextFunction = [&parameter] (const juce::String& text)
    { return (double) parameter.convertFrom0to1 (parameter.getValueForText (text)); };
    slider.textFromValueFunction = [&parameter] (double value)
    { return parameter.getText (parameter.convertTo0to1 ((float) value), 0); };
    slider.setDoubleClickReturnValue (true, parameter.convertFrom0to1 (parameter.getDefaultValue()));
    slider.setNormalisableRange (sliderRangeOf (parameter));

    attachment.sendInitialUpdate();
    slider.valueChanged();
    slider.addListener (this);
}

SliderAttachment::~SliderAttachment()
{
    slider.removeListener (this);
}

void SliderAttachment::sliderValueChanged (juce::Slider*)
{
    if (! ignoreCallbacks)
        attachment.setValueAsPartOfGesture ((float) slider.getValue());
}

// ------------------------------------------------------------------ a button
ButtonAttachment::ButtonAttachment (juce::RangedAudioParameter& parameter, juce::Button& buttonToControl)
    : button (buttonToControl),
      attachment (parameter, [this] (float value)
      {
          const juce::ScopedValueSetter<bool> showing (ignoreCallbacks, true);
          button.setToggleState (value >= 0.5f, juce::sendNotificationSync);
      })
{
    attachment.sendInitialUpdate();
    button.addListener (this);
}

ButtonAttachment::~ButtonAttachment()
{
    button.removeListener (this);
}

void ButtonAttachment::buttonClicked (juce::Button*)
{
    if (! ignoreCallbacks)
        attachment.setValueAsCompleteGesture (button.getToggleState() ? 1.0f : 0.0f);
}
}
