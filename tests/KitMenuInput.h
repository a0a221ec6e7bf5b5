#pragma once

// The preset selector's menu and JUCE's file dialog in a hosted plug-in's window at
// scale 1, its top left at the screen's, worked with the X server's input as a user
// works them. `pump` runs the host's main loop (and so the hosted window's) for a
// number of milliseconds.
#include "X11Input.h"

#include <juce_gui_basics/juce_gui_basics.h>

#include <gtest/gtest.h>

#include <functional>

namespace kitmenu
{
using Pump = std::function<void (int milliseconds)>;

// The preset selector's centre in the editor's 980 x 760 window, and the menu it
// opens below itself.
constexpr int kSelectorX = 882, kSelectorY = 46, kFirstMenuItemY = 73;

// Runs the main loop until the condition holds, for at most ten seconds.
template <typename Condition>
bool pumpUntil (const Pump& pump, Condition condition)
{
    for (int i = 0; i < 200; ++i)
    {
        if (condition())
            return true;
        pump (50);
    }
    return condition();
}

// Opens the preset menu and picks the item that many items below its first. The
// pointer rests on the first item ("808 Kit"), so that the keys go to the menu
// wherever it starts (on the current program).
inline void chooseFromThePresetMenu (const Pump& pump, int itemsBelowTheFirst, bool firstInItsSubmenu = false)
{
    const int windows = x11input::countShownTopLevelWindows();
    x11input::clickAt (kSelectorX, kSelectorY);
    ASSERT_TRUE (pumpUntil (pump, [&] { return x11input::countShownTopLevelWindows() > windows; })) << "no menu";
    x11input::moveTo (kSelectorX, kFirstMenuItemY);
    pump (200);
    for (int i = 0; i < itemsBelowTheFirst; ++i)
    {
        x11input::pressKey ("Down");
        pump (50);
    }
    if (firstInItsSubmenu)
    {
        x11input::pressKey ("Right");
        pump (200);
    }
    x11input::pressKey ("Return");
    pump (300);
}

// JUCE's own file dialog (no desktop dialog program is installed here), 600 x 500
// at the centre of the screen: its file name box, 63 pixels above its bottom edge,
// the name typed over what it holds.
inline void typeTheFileName (const Pump& pump, const juce::String& name)
{
    ASSERT_TRUE (pumpUntil (pump, [] { return x11input::isShownAtTopLevel (600, 500); })) << "no file dialog";
    pump (200);
    const auto screen = juce::Desktop::getInstance().getDisplays().getPrimaryDisplay()->totalArea;
    x11input::clickAt (screen.getCentreX() - 100, screen.getCentreY() + 187);
    pump (200);
    x11input::pressKey ("End");
    x11input::pressKey ("Home", true);
    x11input::typeText (name);
    x11input::pressKey ("Return");
}
} // namespace kitmenu
