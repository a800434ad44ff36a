// The screen that tells how an operation ended: its title, an icon, a
// header, a text and, after a resize, a summary of the new volume sizes;
// after a failed restart into new media, how to start from it by hand.
// Done goes back to the resize screen.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "app/lk_disk.h"
#include "app/shell/lk_operation.h"
#include "app/shell/lk_operation_error.h"
#include "app/shell/resize_summary.h"
#include "app/ui/app_preferences.h"
#include "appkit/ns_attributed_string.h"
#include "appkit/ns_color.h"
#include "appkit/ns_window.h"

namespace plat {
class NSTextField;
}  // namespace plat

namespace app {

class FocuslessTextView;

class ResultViewController : public plat::NSViewController, public InterfaceThemeUpdateObserver {
public:
    ResultViewController(LkOperation operation, std::optional<LkOperationError> result);
    ~ResultViewController() override;

    const LkOperation& operation() const { return m_operation; }
    const std::optional<LkOperationError>& result() const { return m_result; }

    // Shown by the layout (observable keys "icon", "logoHeader", "header",
    // "headerColor"; the two texts go to their views when they change).
    // The icon is an image name of the bundle's resources.
    const std::optional<std::string>& icon() const { return m_icon; }
    const std::string& logoHeader() const { return m_logoHeader; }
    const std::string& header() const { return m_header; }
    const std::optional<plat::NSAttributedString>& label() const { return m_label; }
    const std::optional<plat::NSAttributedString>& resizeResult() const { return m_resizeResult; }
    plat::NSColor headerColor() const { return m_headerColor; }

    FocuslessTextView* textView() const { return m_textView; }
    void setTextView(FocuslessTextView* view) { m_textView = view; }

    void done(plat::NSObject* sender);
    // The summary of this screen's resize (empty for another operation).
    plat::NSMutableAttributedString resizeSummary() const;
    void interfaceThemeUpdated() override;

    void viewDidLoad() override;

    // The text of the failed restart into new media, with its link.
    static plat::NSMutableAttributedString bootByHandText(const InterfaceTheme& theme);
    // The knowledge-base article the boot-by-hand text links to.
    static std::string bootByHandArticleURL();

private:
    void setResizeResult(std::optional<plat::NSAttributedString> text);
    void setHeaderColor(const plat::NSColor& color);
    void showTexts();

    const LkOperation m_operation;
    const std::optional<LkOperationError> m_result;
    std::optional<std::string> m_icon;
    std::string m_logoHeader;
    std::string m_header;
    std::optional<plat::NSAttributedString> m_label;
    std::optional<plat::NSAttributedString> m_resizeResult;
    plat::NSColor m_headerColor = plat::NSColor::blackColor();
    FocuslessTextView* m_textView = nullptr;
    plat::NSTextField* m_labelField = nullptr;
};

}  // namespace app
