/*
 * Connects a sheet window to the theme and to its parent window. Loading the window registers the
 * sheet as a theme observer, and theme updates recolour the two outlet views and the two
 * observable text colours. Closing unregisters it first, then ends the sheet. One flag records
 * whether the sheet is registered, which lets closing and destruction share the same clean-up.
 */
#include "app/ui/generic_sheet.h"

namespace app {

using plat::NSColor;

GenericSheet::GenericSheet(std::string windowNibName)
    : plat::NSWindowController(std::move(windowNibName)) {
    defineSheetKeys();
}

GenericSheet::GenericSheet(plat::NSWindow* window) : plat::NSWindowController(window) {
    defineSheetKeys();
}

GenericSheet::~GenericSheet() {
    // A sheet destroyed without being closed must not stay registered.
    leaveObservers();
}

void GenericSheet::defineSheetKeys() {
    defineKey(
        "textColor", [this] { return QVariant::fromValue(textColor()); },
        [this](const QVariant& v) {
            // A value of another type is ignored and the old colour stays.
            if (v.canConvert<NSColor>())
                setTextColor(v.value<NSColor>());
        });
    defineKey(
        "secondaryTextColor", [this] { return QVariant::fromValue(secondaryTextColor()); },
        [this](const QVariant& v) {
            if (v.canConvert<NSColor>())
                setSecondaryTextColor(v.value<NSColor>());
        });
    defineAction("close:", [this](plat::NSObject* sender) { close(sender); });
    defineOutlet("contentView", [this](plat::NSObject* object) {
        // Only a ColoredView is accepted; false reports an object of another class and leaves the
        // outlet as it was.
        auto* view = dynamic_cast<ColoredView*>(object);
        if (view)
            setContentView(view);
        return view != nullptr;
    });
    defineOutlet("footer", [this](plat::NSObject* object) {
        auto* view = dynamic_cast<ColoredView*>(object);
        if (view)
            setFooter(view);
        return view != nullptr;
    });
}

void GenericSheet::setTextColor(const NSColor& color) {
    // The assignment runs inside changeValueForKey so that layouts bound to the key are told of
    // it.
    changeValueForKey("textColor", [&] { m_textColor = color; });
}

void GenericSheet::setSecondaryTextColor(const NSColor& color) {
    changeValueForKey("secondaryTextColor", [&] { m_secondaryTextColor = color; });
}

void GenericSheet::loadWindow() {
    plat::NSWindowController::loadWindow();
    // A second load must not register again; the flag is raised first because registering already
    // calls back into this object.
    if (!m_observing) {
        m_observing = true;
        AppPreferences::shared().addThemeUpdateObserver(this);
    }
}

void GenericSheet::leaveObservers() {
    // The flag makes a second call do nothing, such as destruction after a close.
    if (m_observing) {
        m_observing = false;
        AppPreferences::shared().removeThemeUpdateObserver(this);
    }
}

void GenericSheet::applyThemeColors() {
    const InterfaceTheme& theme = AppPreferences::shared().currentTheme();
    // Every sheet of the application connects both outlets; one left
    // unconnected is skipped rather than followed.
    if (ColoredView* content = contentView()) {
        content->setBackgroundColor(theme.sheetContentColor());
        content->setCustomFontSmoothingBackgroundColor(theme.sheetContentColor());
    }
    if (ColoredView* bar = footer()) {
        bar->setBackgroundColor(theme.sheetFooterColor());
        bar->setCustomFontSmoothingBackgroundColor(theme.sheetFooterColor());
    }
    setTextColor(theme.labelColor());
    setSecondaryTextColor(theme.subCaptionColor());
}

void GenericSheet::close(plat::NSObject*) {
    leaveObservers();
    // In AppKit, asking for the window loads one not yet loaded, so an unloaded sheet returns
    // before asking.
    if (!isWindowLoaded())
        return;
    plat::NSWindow* sheet = window();
    if (plat::NSWindow* parent = sheet->sheetParent())
        parent->endSheet(sheet);
    sheet->orderOut(this);
}

void GenericSheet::closeWithResponse(plat::NSModalResponse response) {
    leaveObservers();
    if (!isWindowLoaded())
        return;
    plat::NSWindow* sheet = window();
    if (plat::NSWindow* parent = sheet->sheetParent()) {
        // Ending the sheet hides it; its handler may release this sheet, so
        // nothing of it is touched afterwards.
        parent->endSheet(sheet, response);
        return;
    }
    sheet->orderOut(this);
}

}  // namespace app
