/*
 * Puts the processor's editor, made or reused through createEditorIfNeeded, inside a frame
 * component whose size follows the scaled editor. embedIn places the frame on the desktop as a
 * child of the host's window. The destructor takes the frame off the desktop before the editor
 * goes.
 */
#include "ClapEditor.h"

namespace zivo::clap
{
ClapEditor::ClapEditor (juce::AudioProcessor& processorToEdit, double scale)
    : processor (processorToEdit),
      editor (processorToEdit.createEditorIfNeeded())
{
    frame.setOpaque (true);
    if (editor != nullptr)
        frame.addAndMakeVisible (*editor);
    setScale (scale);
}

// The frame is hidden and detached first, then the processor is told the editor is going, so it
// drops its record of the active editor before the editor is destroyed.
ClapEditor::~ClapEditor()
{
    frame.setVisible (false);
    frame.removeFromDesktop();
    if (editor != nullptr)
    {
        processor.editorBeingDeleted (editor.get());
        frame.removeChildComponent (editor.get());
        editor.reset();
    }
}

juce::Rectangle<int> ClapEditor::size() const
{
    return frame.getLocalBounds();
}

void ClapEditor::setScale (double scale)
{
    if (editor == nullptr)
        return;
    editor->setScaleFactor ((float) scale);
    // The frame takes the scaled editor's bounds: what the host's window must hold.
    frame.setSize (editor->getBoundsInParent().getWidth(), editor->getBoundsInParent().getHeight());
}

bool ClapEditor::embedIn (unsigned long x11Window)
{
    // False without an editor or for window 0; otherwise the result is whether the frame actually
    // reached the desktop.
    if (editor == nullptr || x11Window == 0)
        return false;
    frame.addToDesktop (0, reinterpret_cast<void*> (x11Window));
    frame.setVisible (true);
    return frame.isOnDesktop();
}

void ClapEditor::setVisible (bool visible)
{
    frame.setVisible (visible);
}
}
