// The window controller the application's sheets derive from: it colours
// its content and footer from the theme, gives its layouts two text colours
// to bind to, and ends itself as a sheet.
#pragma once

#include "app/ui/app_preferences.h"
#include "app/ui/colored_view.h"
#include "appkit/ns_window.h"

namespace app {

class GenericSheet : public plat::NSWindowController, public InterfaceThemeUpdateObserver {
public:
    explicit GenericSheet(std::string windowNibName = {});
    explicit GenericSheet(plat::NSWindow* window);  // takes the window
    ~GenericSheet() override;

    // Outlets, not owned (views of the window).
    virtual ColoredView* contentView() const { return m_contentView; }
    virtual void setContentView(ColoredView* view) { m_contentView = view; }
    virtual ColoredView* footer() const { return m_footer; }
    virtual void setFooter(ColoredView* view) { m_footer = view; }

    // Observable keys "textColor" and "secondaryTextColor".
    plat::NSColor textColor() const { return m_textColor; }
    void setTextColor(const plat::NSColor& color);
    plat::NSColor secondaryTextColor() const { return m_secondaryTextColor; }
    void setSecondaryTextColor(const plat::NSColor& color);

    // Leaves the theme observers, ends the sheet on its parent (which runs
    // the completion handler), orders the window out. The "close:" action.
    virtual void close(plat::NSObject* sender);
    void close() override { close(nullptr); }
    // The same, ending the sheet with `response`.
    virtual void closeWithResponse(plat::NSModalResponse response);
    // Colours the outlets and the text colours from the current theme.
    virtual void applyThemeColors();

    // Loads the window, then joins the theme observers (which applies the
    // theme at once).
    void loadWindow() override;
    void interfaceThemeUpdated() override { applyThemeColors(); }

private:
    void defineSheetKeys();
    void leaveObservers();

    ColoredView* m_contentView = nullptr;
    ColoredView* m_footer = nullptr;
    plat::NSColor m_textColor = plat::NSColor::controlTextColor();
    plat::NSColor m_secondaryTextColor = plat::NSColor::disabledControlTextColor();
    bool m_observing = false;
};

}  // namespace app
