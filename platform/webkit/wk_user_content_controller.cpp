#include "webkit/wk_user_content_controller.h"

namespace plat {

bool WKUserContentController::addScriptMessageHandler(
    std::shared_ptr<WKScriptMessageHandler> handler, const std::string& name) {
    if (!handler || name.empty() || m_handlers.count(name) != 0) {
        return false;
    }
    m_handlers.emplace(name, std::move(handler));
    changed();
    return true;
}

void WKUserContentController::removeScriptMessageHandlerForName(const std::string& name) {
    if (m_handlers.erase(name) != 0) {
        changed();
    }
}

void WKUserContentController::removeAllScriptMessageHandlers() {
    if (!m_handlers.empty()) {
        m_handlers.clear();
        changed();
    }
}

std::vector<std::string> WKUserContentController::handlerNames() const {
    std::vector<std::string> names;
    for (const auto& entry : m_handlers) {
        names.push_back(entry.first);
    }
    return names;
}

std::shared_ptr<WKScriptMessageHandler> WKUserContentController::handlerForName(
    const std::string& name) const {
    auto it = m_handlers.find(name);
    return it == m_handlers.end() ? nullptr : it->second;
}

bool WKUserContentController::deliver(const WKScriptMessage& message) {
    // Held for the call: the handler may take itself out.
    std::shared_ptr<WKScriptMessageHandler> handler = handlerForName(message.name);
    if (!handler) {
        return false;
    }
    handler->userContentControllerDidReceiveScriptMessage(*this, message);
    return true;
}

int WKUserContentController::addObserver(Observer observer) {
    int token = m_nextToken++;
    m_observers.emplace(token, std::move(observer));
    return token;
}

void WKUserContentController::removeObserver(int token) {
    m_observers.erase(token);
}

void WKUserContentController::changed() {
    // A copy: an observer may remove itself.
    std::map<int, Observer> observers = m_observers;
    for (auto& entry : observers) {
        if (m_observers.count(entry.first) != 0 && entry.second) {
            entry.second();
        }
    }
}

}  // namespace plat
