// The sheet after new bootable media was made. When the Mac can be started
// from the media now, it offers Restart Now and Cancel; otherwise it tells
// how to start from it by hand and offers Close only.
#pragma once

#include <string>

#include "app/ui/enter_button.h"
#include "app/ui/focusless_text_view.h"
#include "app/ui/generic_sheet.h"
#include "appkit/ns_attributed_string.h"
#include "appkit/ns_button.h"

namespace app {

class RecoverySuccessModalController : public GenericSheet {
public:
    // From the layout "RecoverySuccessModalController", its window loaded,
    // then canRestartNow set (which fills the message).
    explicit RecoverySuccessModalController(bool canRestartNow);
    ~RecoverySuccessModalController() override;

    // Observable key "canRestartNow"; setting it rebuilds the message and
    // the buttons.
    bool canRestartNow() const { return m_canRestartNow; }
    void setCanRestartNow(bool canRestartNow);
    // After the sheet ended: whether the user chose to restart. Only the
    // enter button of a sheet that may restart sets it.
    bool shouldRestart() const { return m_shouldRestart; }
    // Observable key "message".
    const plat::NSMutableAttributedString& message() const { return m_message; }

    // Action "enterButtonPressed:"; Cancel is "close:".
    void enterButtonPressed(plat::NSObject* sender);
    // The text may be read and its link followed, never edited.
    bool textViewShouldChangeText(plat::NSTextView* view, plat::NSRange range,
                                  const std::string& replacement) const;

    FocuslessTextView* textView() const { return m_textView; }
    plat::NSButton* cancelButton() const { return m_cancelButton; }
    EnterButton* enterButton() const { return m_enterButton; }

    void windowDidLoad() override;
    void applyThemeColors() override;

    // The address of the article the LEARN_MORE link opens.
    static std::string learnMoreURL();

private:
    void showMessage();

    FocuslessTextView* m_textView = nullptr;
    plat::NSButton* m_cancelButton = nullptr;
    EnterButton* m_enterButton = nullptr;
    bool m_shouldRestart = false;
    bool m_canRestartNow = true;
    plat::NSMutableAttributedString m_message;
};

}  // namespace app
