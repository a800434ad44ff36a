// The chat's web view: files dropped on it reach the widget under names
// that are ASCII only (the widget's upload takes nothing else).
#pragma once

#include <memory>

#include "app/support/zendesk_chat_page.h"
#include "webkit/wk_web_view.h"

namespace app {

class DropWebView : public plat::WKWebView {
public:
    // The aliases go into `aliases` (null: a folder of the view's own).
    explicit DropWebView(plat::NSRect frame = {},
                         std::shared_ptr<plat::WKWebViewConfiguration> configuration = nullptr,
                         std::shared_ptr<ChatAliasFolder> aliases = nullptr);

    const std::shared_ptr<ChatAliasFolder>& aliases() const { return m_aliases; }

    // The dragged file URLs, each replaced by its ASCII-safe form (those
    // without one left out); when none is left the pasteboard keeps what
    // was dragged. Then the view's own drop.
    bool performDragOperation(plat::NSDraggingInfo& info) override;

private:
    std::shared_ptr<ChatAliasFolder> m_aliases;
};

}  // namespace app
