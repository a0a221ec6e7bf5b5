/*
 * Counts a process's viewable top-level windows and copies screen or window pixels into JUCE
 * images. Each public function opens its own display connection and closes it before returning, so
 * no state is kept between calls. Windows are matched to a process through the _NET_WM_PID
 * property, which processOfWindow reads. Pixels are fetched with XGetImage in grab and converted
 * one at a time in pictureOf.
 */
#include "X11Screen.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

namespace
{
std::optional<pid_t> processOfWindow (Display* display, Window window, Atom pidAtom)
{
    Atom type {};
    int format = 0;
    unsigned long count = 0, remaining = 0;
    unsigned char* data = nullptr;
    std::optional<pid_t> pid;
    // Asks for one 32-bit CARDINAL item at offset 0. Xlib returns 32-bit property data as an array
    // of long, which is why the value is read as an unsigned long.
    if (XGetWindowProperty (display, window, pidAtom, 0, 1, False, XA_CARDINAL, &type, &format, &count, &remaining, &data) == Success
        && data != nullptr)
    {
        // Without exactly one item, pid stays empty, and an empty optional never compares equal to
        // the pid the caller asks for.
        if (count == 1)
            pid = static_cast<pid_t> (*reinterpret_cast<unsigned long*> (data));
        XFree (data);
    }
    return pid;
}
}

int countShownWindowsOf (pid_t pid)
{
    auto* const display = XOpenDisplay (nullptr);
    if (display == nullptr)
        return -1;

    int shown = 0;
    // With only_if_exists set, the atom is None when no client has created it. In that case no
    // window is counted and 0 is returned.
    const Atom pidAtom = XInternAtom (display, "_NET_WM_PID", True);
    Window root {}, parent {};
    Window* children = nullptr;
    unsigned int numChildren = 0;
    if (pidAtom != None && XQueryTree (display, DefaultRootWindow (display), &root, &parent, &children, &numChildren) != 0)
    {
        for (unsigned int i = 0; i < numChildren; ++i)
        {
            XWindowAttributes attributes {};
            if (XGetWindowAttributes (display, children[i], &attributes) != 0 && attributes.map_state == IsViewable
                && processOfWindow (display, children[i], pidAtom) == pid)
                ++shown;
        }
        XFree (children);
    }
    XCloseDisplay (display);
    return shown;
}

namespace
{
juce::Image pictureOf (XImage& image, int width, int height)
{
    juce::Image picture (juce::Image::RGB, width, height, false);
    const juce::Image::BitmapData pixels (picture, juce::Image::BitmapData::writeOnly);
    for (int row = 0; row < height; ++row)
        for (int column = 0; column < width; ++column)
        {
            // Takes red, green and blue from bits 16 to 23, 8 to 15 and 0 to 7 of each pixel
            // value. Any higher bits are dropped.
            const auto pixel = XGetPixel (&image, column, row);
            pixels.setPixelColour (column, row, juce::Colour ((juce::uint8) ((pixel >> 16) & 0xff), (juce::uint8) ((pixel >> 8) & 0xff),
                                                              (juce::uint8) (pixel & 0xff)));
        }
    return picture;
}

juce::Image grab (Display* display, Drawable drawable, int x, int y, int width, int height)
{
    juce::Image picture;
    // A zero or negative size, or a failed XGetImage, leaves the returned image invalid.
    if (width > 0 && height > 0)
        if (auto* const image = XGetImage (display, drawable, x, y, (unsigned) width, (unsigned) height, AllPlanes, ZPixmap))
        {
            picture = pictureOf (*image, width, height);
            XDestroyImage (image);
        }
    return picture;
}
}

juce::Image grabCentreOfScreen (int width, int height)
{
    auto* const display = XOpenDisplay (nullptr);
    if (display == nullptr)
        return {};

    const int screen = DefaultScreen (display);
    // Centres the rectangle on the default screen. On a 1920 by 1080 screen, a 400 by 300 grab
    // starts at x 760, y 390.
    const int x = (DisplayWidth (display, screen) - width) / 2;
    const int y = (DisplayHeight (display, screen) - height) / 2;
    auto picture = grab (display, DefaultRootWindow (display), x, y, width, height);
    XCloseDisplay (display);
    return picture;
}

juce::Image grabWindow (unsigned long window)
{
    auto* const display = XOpenDisplay (nullptr);
    if (display == nullptr)
        return {};

    juce::Image picture;
    XWindowAttributes attributes {};
    // A window not wholly on the screen is an X error (the test programs' handler
    // reports it and goes on) and no picture.
    if (XGetWindowAttributes (display, window, &attributes) != 0 && attributes.map_state == IsViewable)
        picture = grab (display, window, 0, 0, attributes.width, attributes.height);
    XCloseDisplay (display);
    return picture;
}
