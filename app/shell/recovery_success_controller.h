// The bootable-media success screen: what the media is good for, with a
// link to the article; Done goes back to the resize screen.
#pragma once

#include "app/ui/app_preferences.h"
#include "app/ui/colored_view.h"
#include "app/ui/focusless_text_view.h"
#include "appkit/ns_attributed_string.h"
#include "appkit/ns_color.h"
#include "appkit/ns_window.h"

namespace app {

class RecoverySuccessController : public plat::NSViewController,
                                  public InterfaceThemeUpdateObserver {
public:
    // The message is built here, once.
    RecoverySuccessController();
    ~RecoverySuccessController() override;

    // Observable keys "textColor" (black until a theme is applied) and
    // "message" (its plain text).
    plat::NSColor textColor() const { return m_textColor; }
    void setTextColor(const plat::NSColor& color);
    const plat::NSMutableAttributedString& message() const { return m_message; }

    ColoredView* footer() const { return m_footer; }
    FocuslessTextView* textView() const { return m_textView; }

    void donePressed(plat::NSObject* sender);
    bool textViewShouldChangeText(plat::NSTextView* view, plat::NSRange range,
                                  const std::string& replacement) const;
    void viewDidLoad() override;
    // The footer keeps to the bottom of whatever height the window gives.
    void viewWillAppear() override;
    void interfaceThemeUpdated() override;

private:
    ColoredView* m_footer = nullptr;
    FocuslessTextView* m_textView = nullptr;
    plat::NSColor m_textColor = plat::NSColor::blackColor();
    plat::NSMutableAttributedString m_message;
};

}  // namespace app
