#pragma once

#include <juce_audio_processors/juce_audio_processors.h>

#include <memory>

namespace zivo::clap
{
// The plug-in's window inside the host's X11 window: the editor in a frame of the
// editor's size at the host's scale (the editor scaled as a whole, so it draws its
// shapes and text crisply at any scale). Main thread only.
class ClapEditor
{
public:
    ClapEditor (juce::AudioProcessor& processor, double scale);
    ~ClapEditor();

    // The size in the host's pixels.
    juce::Rectangle<int> size() const;
    void setScale (double scale);
    bool embedIn (unsigned long x11Window);
    void setVisible (bool visible);

private:
    juce::AudioProcessor& processor;
    juce::Component frame;
    std::unique_ptr<juce::AudioProcessorEditor> editor;

    JUCE_DECLARE_NON_COPYABLE (ClapEditor)
};
}
