#pragma once

#include <juce_graphics/juce_graphics.h>

#include <sys/types.h>

// What the X display shows, for tests that run programs of their own. (Xlib's macros
// stay in X11Screen.cpp.)

// How many top-level windows a process has on the screen, or -1 without a display.
int countShownWindowsOf (pid_t pid);

// The screen's pixels in a rectangle of this size at its centre.
juce::Image grabCentreOfScreen (int width, int height);

// What the X server shows of this window (its children's pixels included), as large
// as the window is; invalid when the window is not shown whole on the screen.
juce::Image grabWindow (unsigned long window);
