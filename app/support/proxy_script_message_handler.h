// Hands the page's script messages on to a delegate that it holds weakly:
// the content controller holds its handlers strongly, and the chat must not
// be kept alive by its own web view.
#pragma once

#include <memory>

#include "appkit/ns_object.h"
#include "webkit/wk_user_content_controller.h"

namespace app {

class ProxyScriptMessageHandler : public plat::NSObject, public plat::WKScriptMessageHandler {
public:
    explicit ProxyScriptMessageHandler(std::weak_ptr<plat::WKScriptMessageHandler> delegate)
        : m_delegate(std::move(delegate)) {}

    std::weak_ptr<plat::WKScriptMessageHandler> delegate() const { return m_delegate; }

    // Passed on unchanged while the delegate exists; dropped after.
    void userContentControllerDidReceiveScriptMessage(
        plat::WKUserContentController& controller, const plat::WKScriptMessage& message) override;

private:
    std::weak_ptr<plat::WKScriptMessageHandler> m_delegate;
};

}  // namespace app
