#pragma once

#include "kit/FactoryKits.h"

#include <juce_gui_basics/juce_gui_basics.h>

#include <functional>

// The editor's preset selector: a combo box whose items are the host's programs, and
// whose menu adds, under them, the factory kits (a submenu for each style), the kits
// in the user's kit folder, then "Open kit..." and "Save kit as...". At rest it is the
// plain combo box showing the current program; the kit entries exist only in the menu,
// so the program list stays the host's.
class PresetSelector final : public juce::ComboBox
{
public:
    PresetSelector();

    // Called on the message thread when the menu's kit entries are chosen.
    std::function<void (const juce::File&)> onKitChosen;
    std::function<void()> onOpenKit;
    std::function<void()> onSaveKitAs;

    // The menu as it shows now: the kit list below, then the two kit actions.
    juce::PopupMenu buildMenu();
    // The programs, the factory kits by style and the user's kits, read afresh, added
    // to a menu (the app's Kit menu shows them too). Their results go to
    // handleMenuResult.
    void addKitList (juce::PopupMenu& menu);
    // Acts on a result of that menu, as choosing the entry does.
    void handleMenuResult (int result);

    void showPopup() override;

    static constexpr int kOpenKitId = 10001;
    static constexpr int kSaveKitAsId = 10002;
    static constexpr int kFirstKitId = 20001;
    static constexpr int kFirstFactoryKitId = 1000001;

private:
    juce::Array<juce::File> listedKits;
    std::vector<zivo::kit::FactoryKit> listedFactoryKits;

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (PresetSelector)
};
