/*
 * Fakes pointer and keyboard input through the XTEST extension and lists the viewable children of
 * the root window. Every call shares one lazily opened display connection. Each action ends with
 * XSync, so the server has handled the faked events before the function returns. All key input
 * goes through sendKey, which maps a keysym to a keycode and wraps it in Shift when asked. A drag
 * takes pressAt, then any moves, then releaseAt, because each of those sends only half of a click.
 */
#include "X11Input.h"

#include <algorithm>
#include <vector>

#include <X11/Xlib.h>
#include <X11/keysym.h>
#include <X11/extensions/XTest.h>

namespace x11input
{
namespace
{
// One connection for all input, so that the server sees the events in order.
Display* display()
{
    // Opened on first use and kept for the life of the process. It is null when no display can be
    // opened, and it stays null after that.
    static Display* const connection = XOpenDisplay (nullptr);
    return connection;
}

void sendKey (KeySym symbol, bool shift)
{
    auto* const d = display();
    const auto shiftCode = XKeysymToKeycode (d, XK_Shift_L);
    const auto code = XKeysymToKeycode (d, symbol);
    // A keysym that no key on the current keymap produces maps to keycode 0, so nothing is sent
    // for it.
    if (code == 0)
        return;
    if (shift)
        XTestFakeKeyEvent (d, shiftCode, True, CurrentTime);
    XTestFakeKeyEvent (d, code, True, CurrentTime);
    XTestFakeKeyEvent (d, code, False, CurrentTime);
    if (shift)
        XTestFakeKeyEvent (d, shiftCode, False, CurrentTime);
    // Waits until the server has processed the events, so a check made straight afterwards sees
    // their effect.
    XSync (d, False);
}
} // namespace

namespace
{
// The attributes of every top-level window that is shown.
std::vector<XWindowAttributes> shownTopLevelWindows()
{
    auto* const d = display();
    Window root {}, parent {};
    Window* children = nullptr;
    unsigned int numChildren = 0;
    std::vector<XWindowAttributes> shown;
    if (XQueryTree (d, DefaultRootWindow (d), &root, &parent, &children, &numChildren) != 0)
    {
        for (unsigned int i = 0; i < numChildren; ++i)
        {
            XWindowAttributes attributes {};
            if (XGetWindowAttributes (d, children[i], &attributes) != 0 && attributes.map_state == IsViewable)
                shown.push_back (attributes);
        }
        XFree (children);
    }
    return shown;
}
} // namespace

int countShownTopLevelWindows()
{
    return (int) shownTopLevelWindows().size();
}

bool isShownAtTopLevel (int width, int height)
{
    const auto shown = shownTopLevelWindows();
    return std::any_of (shown.begin(), shown.end(), [&] (const XWindowAttributes& window)
                        { return window.width == width && window.height == height; });
}

bool isAvailable()
{
    int eventBase = 0, errorBase = 0, major = 0, minor = 0;
    return display() != nullptr && XTestQueryExtension (display(), &eventBase, &errorBase, &major, &minor);
}

void moveTo (int screenX, int screenY)
{
    // Screen -1 moves the pointer on whichever screen it is on now.
    XTestFakeMotionEvent (display(), -1, screenX, screenY, CurrentTime);
    XSync (display(), False);
}

void clickAt (int screenX, int screenY)
{
    auto* const d = display();
    moveTo (screenX, screenY);
    // Button 1 is the left button. Pressing it and releasing it at once makes a click.
    XTestFakeButtonEvent (d, 1, True, CurrentTime);
    XTestFakeButtonEvent (d, 1, False, CurrentTime);
    XSync (d, False);
}

void pressAt (int screenX, int screenY)
{
    moveTo (screenX, screenY);
    XTestFakeButtonEvent (display(), 1, True, CurrentTime);
    XSync (display(), False);
}

void releaseAt (int screenX, int screenY)
{
    moveTo (screenX, screenY);
    XTestFakeButtonEvent (display(), 1, False, CurrentTime);
    XSync (display(), False);
}

void pressKey (const char* keysymName, bool shift)
{
    sendKey (XStringToKeysym (keysymName), shift);
}

void typeText (const juce::String& text)
{
    static const juce::String shifted = "~!@#$%^&*()_+{}|:\"<>?";
    static const juce::String plain = "`1234567890-=[]\\;',./";
    for (const auto character : text)
    {
        const bool upper = juce::CharacterFunctions::isUpperCase (character);
        const int shiftedIndex = shifted.indexOfChar (character);
        // Shifted punctuation becomes its unshifted key. For example, '!' sits at index 1 of
        // shifted, so plain[1], which is '1', is sent with Shift. 'A' is upper case, so 'a' is
        // sent with Shift.
        const auto base = shiftedIndex >= 0 ? plain[shiftedIndex] : juce::CharacterFunctions::toLowerCase (character);
        // Latin-1 keysyms are the characters' own codes.
        sendKey ((KeySym) base, upper || shiftedIndex >= 0);
    }
}
} // namespace x11input
