/*
 * Builds the preset box's popup menu by hand and maps the chosen result back to an action. The
 * menu lists the combo box's own items (the selected one ticked), then factory kits in one submenu
 * per run of kits sharing a style, then the user's kits, then the open and save actions. Each kit
 * entry's id is a base constant plus its index in a list stored when the menu is built.
 * handleMenuResult indexes back into those same lists, so a result is only meaningful against the
 * lists from the latest addKitList.
 */
#include "PresetSelector.h"

#include "kit/KitFile.h"

PresetSelector::PresetSelector() : juce::ComboBox (juce::String()) {}

juce::PopupMenu PresetSelector::buildMenu()
{
    juce::PopupMenu menu;
    addKitList (menu);
    menu.addSeparator();
    menu.addItem (kOpenKitId, "Open kit...");
    menu.addItem (kSaveKitAsId, "Save kit as...");
    return menu;
}

void PresetSelector::addKitList (juce::PopupMenu& menu)
{
    for (int i = 0; i < getNumItems(); ++i)
        menu.addItem (getItemId (i), getItemText (i), true, getItemId (i) == getSelectedId());

    // Read each time the menu opens: kits saved from another instance or the app show
    // up, and a library installed or updated meanwhile.
    listedFactoryKits = zivo::kit::factoryKits().kits;
    if (! listedFactoryKits.empty())
    {
        menu.addSeparator();
        menu.addSectionHeader ("Factory kits");
        // Each pass takes one run of consecutive kits with the same style, so a style that shows
        // up again later gets a second submenu. For styles A, A, B, submenu A holds ids
        // kFirstFactoryKitId + 0 and + 1, and submenu B holds + 2.
        for (size_t first = 0; first < listedFactoryKits.size();)
        {
            const auto& style = listedFactoryKits[first].style;
            juce::PopupMenu styleMenu;
            size_t i = first;
            for (; i < listedFactoryKits.size() && listedFactoryKits[i].style == style; ++i)
                styleMenu.addItem (kFirstFactoryKitId + (int) i, listedFactoryKits[i].name);
            menu.addSubMenu (style, styleMenu);
            first = i;
        }
    }

    listedKits = zivo::kit::userKits();
    if (! listedKits.isEmpty())
    {
        menu.addSeparator();
        for (int i = 0; i < listedKits.size(); ++i)
            menu.addItem (kFirstKitId + i, zivo::kit::kitName (listedKits[i]));
    }
}

void PresetSelector::handleMenuResult (int result)
{
    if (result == kOpenKitId)
    {
        if (onOpenKit != nullptr)
            onOpenKit();
    }
    else if (result == kSaveKitAsId)
    {
        if (onSaveKitAs != nullptr)
            onSaveKitAs();
    }
    else if (juce::isPositiveAndBelow (result - kFirstFactoryKitId, (int) listedFactoryKits.size()))
    {
        if (onKitChosen != nullptr)
            onKitChosen (listedFactoryKits[(size_t) (result - kFirstFactoryKitId)].file);
    }
    else if (juce::isPositiveAndBelow (result - kFirstKitId, listedKits.size()))
    {
        if (onKitChosen != nullptr)
            onKitChosen (listedKits[result - kFirstKitId]);
    }
    else if (indexOfItemId (result) >= 0)
    {
        // A program: as the plain combo box chooses it.
        setSelectedId (result);
    }
}

void PresetSelector::showPopup()
{
    auto menu = buildMenu();
    auto& boxLookAndFeel = getLookAndFeel();
    menu.setLookAndFeel (&boxLookAndFeel);

    // The options the combo box gives its own menu, which needs its text label.
    juce::PopupMenu::Options options;
    // The box's first child is taken as its text label. Without one, the menu is still placed
    // under the box and made at least as wide.
    if (auto* textLabel = dynamic_cast<juce::Label*> (getChildComponent (0)))
        options = boxLookAndFeel.getOptionsForComboBoxPopupMenu (*this, *textLabel);
    else
        options = options.withTargetComponent (this).withMinimumWidth (getWidth());

    // The menu answers after showPopup returns, and the box may be deleted by then; the
    // SafePointer turns that case into an early return.
    menu.showMenuAsync (options, [safeThis = juce::Component::SafePointer<PresetSelector> (this)] (int result)
    {
        if (safeThis == nullptr)
            return;
        safeThis->hidePopup(); // lets the next click open the menu again
        safeThis->handleMenuResult (result);
    });
}
