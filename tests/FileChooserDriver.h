#pragma once

#include "GuiTestUtilities.h"

#include <juce_gui_basics/juce_gui_basics.h>

// Answers the file chooser JUCE shows where no desktop dialog program (zenity,
// kdialog) is installed, as a person would: goes to the file's folder, types its name
// and clicks the button that confirms ("Open" or "Save").

template <typename Type>
Type* findChildOfType (juce::Component& parent)
{
    for (auto* child : parent.getChildren())
    {
        if (auto* found = dynamic_cast<Type*> (child))
            return found;
        if (auto* found = findChildOfType<Type> (*child))
            return found;
    }
    return nullptr;
}

inline juce::FileChooserDialogBox* findFileChooserDialog()
{
    auto& desktop = juce::Desktop::getInstance();
    for (int i = 0; i < desktop.getNumComponents(); ++i)
        if (auto* dialog = dynamic_cast<juce::FileChooserDialogBox*> (desktop.getComponent (i)))
            return dialog;
    return nullptr;
}

inline juce::FileChooserDialogBox* waitForFileChooserDialog()
{
    for (int i = 0; i < 300; ++i)
    {
        dispatchPendingMessages();
        if (auto* dialog = findFileChooserDialog())
            return dialog;
        juce::Thread::sleep (10);
    }
    return nullptr;
}

// True when the dialog was there and answered. The folder it starts in is returned
// through `startFolder` when given.
inline bool answerFileChooser (const juce::File& file, juce::File* startFolder = nullptr)
{
    auto* dialog = waitForFileChooserDialog();
    if (dialog == nullptr)
        return false;
    auto* browser = findChildOfType<juce::FileBrowserComponent> (*dialog);
    if (browser == nullptr)
        return false;
    if (startFolder != nullptr)
        *startFolder = browser->getRoot();

    browser->setRoot (file.getParentDirectory());
    browser->setFileName (file.getFileName());
    std::function<juce::TextButton* (juce::Component&)> findConfirm = [&] (juce::Component& parent) -> juce::TextButton*
    {
        for (auto* child : parent.getChildren())
        {
            if (auto* button = dynamic_cast<juce::TextButton*> (child))
                if (button->getButtonText() == browser->getActionVerb())
                    return button;
            if (auto* found = findConfirm (*child))
                return found;
        }
        return nullptr;
    };
    auto* confirm = findConfirm (*dialog);
    if (confirm == nullptr)
        return false;
    confirm->triggerClick();
    for (int i = 0; i < 20; ++i)
    {
        dispatchPendingMessages();
        juce::Thread::sleep (5);
    }
    return findFileChooserDialog() == nullptr;
}

// Closes the dialog as its Cancel button does.
inline bool cancelFileChooser()
{
    auto* dialog = waitForFileChooserDialog();
    if (dialog == nullptr)
        return false;
    dialog->exitModalState (0);
    for (int i = 0; i < 20; ++i)
    {
        dispatchPendingMessages();
        juce::Thread::sleep (5);
    }
    return findFileChooserDialog() == nullptr;
}
