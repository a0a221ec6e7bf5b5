#pragma once

// The preset selector's menu and JUCE's file dialog in a hosted plug-in's window at
// scale 1, its top left at the screen's, worked with the X server's input as a user
// works them. `pump` runs the host's main loop (and so the hosted window's) for a
// number of milliseconds.
#include "X11Input.h"

#include <juce_gui_basics/juce_gui_basics.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <optional>
#include <string>

namespace kitmenu
{
using Pump = std::function<void (int milliseconds)>;

// A home of the test's own for a hosted window's kit actions: HOME and XDG_DATA_HOME
// (where the kit folder lives) point into it, so that neither an installed plug-in
// nor the user's kits are read.
struct PrivateKitFolder
{
    juce::TemporaryFile home;
    juce::File kits;

    // Why the windows cannot be worked here (then the test skips), or nothing.
    std::optional<std::string> setUp()
    {
        if (! x11input::isAvailable())
            return "no X server with the XTEST extension";
        if (juce::FileChooser::isPlatformDialogAvailable())
            return "a desktop file dialog program is installed: the dialog is not JUCE's";
        ::setenv ("HOME", home.getFile().getFullPathName().toRawUTF8(), 1);
        ::setenv ("XDG_DATA_HOME", home.getFile().getFullPathName().toRawUTF8(), 1);
        kits = home.getFile().getChildFile ("QEL ZIVO/Kits");
        EXPECT_TRUE (kits.createDirectory());
        return std::nullopt;
    }

    void tearDown() { home.getFile().deleteRecursively(); }
};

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
