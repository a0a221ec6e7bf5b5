// The window at the host's scale, in every format. Each built bundle is loaded as a
// host loads it (the VST 3 and the LV2 through JUCE's hosting, which hands the scale
// on through IPlugViewContentScaleSupport and ui:scaleFactor; the CLAP through the
// test CLAP host, with set_scale), its window shown in a real X11 window at scale 1,
// then set to 1.25, 1.5 and 2 and back, as a host does when its window moves between
// screens. At each scale the size the host is told must be the editor's at that scale,
// and what the X server shows must be the editor drawn at that scale (the pictures
// tests/reference/editor-fresh*.png, which EditorPixels keeps true to the editor): a
// bitmap upscaled from scale 1 is blurred and fails, and so does a window cut off.
// What each window showed is written to the build folder (tests/scaled-windows/) to
// be looked at.
//
// The windows at scale 2 are larger than the screen the other tests run on: these
// run on an X server of their own (see tests/CMakeLists.txt).
#include "ClapHost.h"
#include "LoadBundle.h"
#include "X11Screen.h"

#include <juce_audio_processors/juce_audio_processors.h>

#include <gtest/gtest.h>

#include <X11/Xlib.h>

#include <chrono>
#include <functional>
#include <memory>
#include <thread>

namespace
{
struct Scale
{
    float factor;
    const char* name; // as in the reference pictures' names
};

// Scale 1 last: the window goes back to its size when the host's scale does.
const Scale kScales[] { { 1.25f, "-1.25x" }, { 1.5f, "-1.5x" }, { 2.0f, "-2x" }, { 1.0f, "" } };

juce::Image referencePicture (const Scale& scale)
{
    return juce::ImageFileFormat::loadFrom (juce::File (ZIVO_REFERENCE_DIR).getChildFile (juce::String ("editor-fresh") + scale.name + ".png"));
}

// A pixel is unlike the reference when a channel is off by more than a shift of an
// antialiased edge by a fraction of a pixel explains. The windows drawn by the editor
// at their scale show none such (the X server's pixels are the picture's); a bitmap
// drawn at scale 1 and blown up shows them along the edges of every letter and shape,
// 1.5 % to 2 % of the window at these scales.
constexpr int kChannelTolerance = 16;
constexpr double kMostUnlike = 0.001;

double shareUnlike (const juce::Image& shown, const juce::Image& reference)
{
    if (! shown.isValid() || shown.getBounds() != reference.getBounds())
        return 1.0;
    const juce::Image::BitmapData a (shown, juce::Image::BitmapData::readOnly);
    const juce::Image::BitmapData b (reference, juce::Image::BitmapData::readOnly);
    const auto off = [] (juce::uint8 x, juce::uint8 y) { return std::abs ((int) x - (int) y) > kChannelTolerance; };
    int unlike = 0;
    for (int y = 0; y < a.height; ++y)
        for (int x = 0; x < a.width; ++x)
        {
            const auto p = a.getPixelColour (x, y), q = b.getPixelColour (x, y);
            unlike += off (p.getRed(), q.getRed()) || off (p.getGreen(), q.getGreen()) || off (p.getBlue(), q.getBlue()) ? 1 : 0;
        }
    return (double) unlike / (double) (a.width * a.height);
}

void keepPicture (const juce::Image& picture, const juce::String& name)
{
    const auto folder = juce::File (ZIVO_SCALED_WINDOW_PICTURES);
    folder.createDirectory();
    const auto file = folder.getChildFile (name + ".png");
    file.deleteFile();
    juce::FileOutputStream stream (file);
    EXPECT_TRUE (stream.openedOk() && juce::PNGImageFormat().writeImageToStream (picture, stream)) << file.getFullPathName();
}

// A plug-in's window in a host: open at scale 1 from construction to destruction.
class HostedWindow
{
public:
    virtual ~HostedWindow() = default;
    virtual void setScale (float scale) = 0;
    // The size the host's window takes from what the plug-in reports.
    virtual juce::Rectangle<int> reportedSize() = 0;
    // The host's X11 window that holds the plug-in's.
    virtual unsigned long window() = 0;
    // One turn of the host's main loop.
    virtual void runMainLoop() = 0;
};

// JUCE's hosting of a VST 3 or an LV2, as a DAW built on JUCE opens a plug-in's window.
class JuceHostedWindow final : public HostedWindow
{
public:
    JuceHostedWindow (std::unique_ptr<juce::AudioPluginFormat> formatToUse, const juce::String& bundle)
        : format (std::move (formatToUse)),
          plugin (loadBundle (*format, bundle, 48000.0, 512))
    {
        if (plugin == nullptr)
            return;
        editor.reset (plugin->createEditorIfNeeded());
        if (editor == nullptr)
            return;
        editor->setVisible (true);
        editor->addToDesktop (0);
    }
    ~JuceHostedWindow() override
    {
        // JUCE's XEmbedComponent answers the plug-in window's last resize with a call
        // posted to the message loop that holds a plain pointer to itself: it must run
        // while the window is there.
        juce::MessageManager::getInstance()->runDispatchLoopUntil (200);
        if (editor != nullptr)
            plugin->editorBeingDeleted (editor.get());
        editor.reset();
        juce::MessageManager::getInstance()->runDispatchLoopUntil (50);
    }

    void setScale (float scale) override { editor->setScaleFactor (scale); }
    juce::Rectangle<int> reportedSize() override { return editor->getLocalBounds(); }
    unsigned long window() override
    {
        auto* peer = editor != nullptr ? editor->getPeer() : nullptr;
        return peer != nullptr ? (unsigned long) peer->getNativeHandle() : 0;
    }
    void runMainLoop() override { juce::MessageManager::getInstance()->runDispatchLoopUntil (20); }
    bool isOpen() const { return editor != nullptr; }

private:
    std::unique_ptr<juce::AudioPluginFormat> format;
    std::unique_ptr<juce::AudioPluginInstance> plugin;
    std::unique_ptr<juce::AudioProcessorEditor> editor;
};

// The test CLAP host's window: an X11 window of its own, sized to what the plug-in
// reports after each change of scale, as CLAP hosts do.
class ClapHostedWindow final : public HostedWindow
{
public:
    explicit ClapHostedWindow (const char* path) : bundle (path), host (bundle)
    {
        display = XOpenDisplay (nullptr);
        if (display == nullptr || host.plugin == nullptr)
            return;
        gui = host.extension<clap_plugin_gui_t> (CLAP_EXT_GUI);
        if (gui == nullptr || ! gui->set_scale (host.plugin, 1.0) || ! gui->create (host.plugin, CLAP_WINDOW_API_X11, false))
            return;
        const auto size = reportedSize();
        parent = XCreateSimpleWindow (display, DefaultRootWindow (display), 0, 0, (unsigned) size.getWidth(),
                                      (unsigned) size.getHeight(), 0, 0, 0);
        XMapWindow (display, parent);
        XSync (display, False);
        clap_window_t clapWindow { CLAP_WINDOW_API_X11, {} };
        clapWindow.x11 = parent;
        open = gui->set_parent (host.plugin, &clapWindow) && gui->show (host.plugin);
    }
    ~ClapHostedWindow() override
    {
        if (gui != nullptr)
            gui->destroy (host.plugin);
        host.runTimers (2);
        if (parent != 0)
            XDestroyWindow (display, parent);
        if (display != nullptr)
            XCloseDisplay (display);
    }

    void setScale (float scale) override
    {
        ASSERT_TRUE (gui->set_scale (host.plugin, scale));
        const auto size = reportedSize();
        XResizeWindow (display, parent, (unsigned) size.getWidth(), (unsigned) size.getHeight());
        XSync (display, False);
        EXPECT_TRUE (gui->set_size (host.plugin, (std::uint32_t) size.getWidth(), (std::uint32_t) size.getHeight()));
    }
    juce::Rectangle<int> reportedSize() override
    {
        std::uint32_t width = 0, height = 0;
        return gui->get_size (host.plugin, &width, &height) ? juce::Rectangle<int> ((int) width, (int) height) : juce::Rectangle<int>();
    }
    unsigned long window() override { return parent; }
    void runMainLoop() override
    {
        host.runTimers();
        std::this_thread::sleep_for (std::chrono::milliseconds (10));
    }
    bool isOpen() const { return open; }

private:
    clap_test::Bundle bundle;
    clap_test::Host host;
    const clap_plugin_gui_t* gui = nullptr;
    Display* display = nullptr;
    Window parent = 0;
    bool open = false;
};

// What the window shows once it has drawn itself at the reference's size: the host's
// main loop runs until it does, or for a few seconds at most (then the last picture,
// to fail on).
juce::Image pictureOnceDrawn (HostedWindow& window, const juce::Image& reference)
{
    juce::Image shown;
    for (int turn = 0; turn < 300; ++turn)
    {
        window.runMainLoop();
        shown = grabWindow (window.window());
        if (shareUnlike (shown, reference) <= kMostUnlike)
            break;
    }
    return shown;
}

struct Format
{
    const char* name;
    std::function<std::unique_ptr<HostedWindow>()> open;
};

std::unique_ptr<HostedWindow> openJuceHosted (std::unique_ptr<juce::AudioPluginFormat> format, const char* bundle)
{
    auto window = std::make_unique<JuceHostedWindow> (std::move (format), bundle);
    return window->isOpen() ? std::move (window) : nullptr;
}

const Format kFormats[] {
    { "Vst3", [] { return openJuceHosted (std::make_unique<juce::VST3PluginFormat>(), ZIVO_VST3_BUNDLE); } },
#ifdef ZIVO_LV2_BUNDLE
    { "Lv2", [] { return openJuceHosted (std::make_unique<juce::LV2PluginFormat>(), ZIVO_LV2_BUNDLE); } },
#endif
    { "Clap", []() -> std::unique_ptr<HostedWindow>
      {
          auto window = std::make_unique<ClapHostedWindow> (ZIVO_CLAP_BUNDLE);
          return window->isOpen() ? std::move (window) : nullptr;
      } },
};

class ScaledWindows : public ::testing::TestWithParam<const Format*>
{
protected:
    static void SetUpTestSuite() { hideInstalledLv2Bundles(); }
};
}

// The check itself: it passes the editor drawn at each scale and fails the window at
// scale 1 blown up to that size, as a window that only scales its bitmap would show.
TEST (ScaledWindowsCheck, TellsTheEditorDrawnAtTheScaleFromAnUpscaledBitmap)
{
    const auto atOne = referencePicture (kScales[3]);
    ASSERT_TRUE (atOne.isValid());
    for (const auto& scale : kScales)
    {
        if (juce::exactlyEqual (scale.factor, 1.0f))
            continue;
        SCOPED_TRACE (scale.factor);
        const auto reference = referencePicture (scale);
        ASSERT_TRUE (reference.isValid());
        EXPECT_EQ (reference.getBounds(), (juce::Rectangle<float> (980.0f, 760.0f) * scale.factor).toNearestInt());
        EXPECT_EQ (shareUnlike (reference, reference), 0.0);
        const auto blurred = atOne.rescaled (reference.getWidth(), reference.getHeight(), juce::Graphics::highResamplingQuality);
        const auto share = shareUnlike (blurred, reference);
        EXPECT_GT (share, 10 * kMostUnlike);
        keepPicture (blurred, juce::String ("upscaled-bitmap") + scale.name);
    }
}

TEST_P (ScaledWindows, DrawsItselfCrisplyAtEachScaleAndReportsItsSize)
{
    const auto& format = *GetParam();
    auto window = format.open();
    ASSERT_NE (window, nullptr);
    for (const auto& scale : kScales)
    {
        SCOPED_TRACE (scale.factor);
        const auto reference = referencePicture (scale);
        ASSERT_TRUE (reference.isValid());
        window->setScale (scale.factor);
        const auto shown = pictureOnceDrawn (*window, reference);
        EXPECT_EQ (window->reportedSize(), reference.getBounds());
        ASSERT_TRUE (shown.isValid()) << "the window is not on the screen whole";
        keepPicture (shown, juce::String (format.name) + scale.name);
        EXPECT_EQ (shown.getBounds(), reference.getBounds());
        EXPECT_LE (shareUnlike (shown, reference), kMostUnlike);
    }
}

INSTANTIATE_TEST_SUITE_P (EveryFormat, ScaledWindows, ::testing::ValuesIn ([] {
                              std::vector<const Format*> formats;
                              for (const auto& format : kFormats)
                                  formats.push_back (&format);
                              return formats;
                          }()),
                          [] (const auto& info) { return std::string (info.param->name); });
