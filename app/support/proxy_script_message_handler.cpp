/*
 * Relays the page's messages for as long as their receiver exists.
 */
#include "app/support/proxy_script_message_handler.h"

namespace app {

void ProxyScriptMessageHandler::userContentControllerDidReceiveScriptMessage(
    plat::WKUserContentController& controller, const plat::WKScriptMessage& message) {
    // The locked pointer keeps the delegate alive until its call has returned.
    if (std::shared_ptr<plat::WKScriptMessageHandler> delegate = m_delegate.lock()) {
        delegate->userContentControllerDidReceiveScriptMessage(controller, message);
    }
}

}  // namespace app
