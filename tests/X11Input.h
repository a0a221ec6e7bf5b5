#pragma once

#include <juce_core/juce_core.h>

// A person at the X server's keyboard and mouse, for windows this process cannot
// reach through JUCE (a hosted plug-in's editor runs its own copy of JUCE). The
// events go through the XTEST extension, so the X server delivers them as it
// delivers real input: to the window under the pointer or with the keyboard focus.
// (Xlib's macros stay in X11Input.cpp.)
namespace x11input
{
// Windows shown on the screen at the top level (a window, a menu, a dialog).
int countShownTopLevelWindows();

// Whether a window of this size is shown at the top level.
bool isShownAtTopLevel (int width, int height);

// False without a display or without the XTEST extension.
bool isAvailable();

void moveTo (int screenX, int screenY);
void clickAt (int screenX, int screenY);
// The left button held down here, and let go there: a drag, with moveTo between.
void pressAt (int screenX, int screenY);
void releaseAt (int screenX, int screenY);

// A key by its X keysym name ("Return", "Down", "Escape", "a"), with Shift held or not.
void pressKey (const char* keysymName, bool shift = false);

// Types plain text (letters, digits, space and punctuation on a US keyboard).
void typeText (const juce::String& text);
} // namespace x11input
