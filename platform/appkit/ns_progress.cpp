/*
 * Holds counts, texts and a cancelled flag, and exposes them as observable keys. The setters wrap
 * their assignment in changeValueForKey, and keyPathsForValuesAffectingValueForKey ties the values
 * computed from the counts to both counts, so one count change also reaches observers of the
 * fraction and the description. Cancellation is the part that crosses threads: cancel and
 * setCancellationHandler settle through m_handlerMutex which of them runs the handler.
 */
#include "appkit/ns_progress.h"

#include <cmath>

namespace plat {

NSProgress::NSProgress(int64_t totalUnitCount) : m_total(totalUnitCount) {
    defineKey(
        "totalUnitCount", [this] { return QVariant(qlonglong(m_total)); },
        [this](const QVariant& v) { m_total = v.toLongLong(); });
    defineKey(
        "completedUnitCount", [this] { return QVariant(qlonglong(m_completed)); },
        [this](const QVariant& v) { m_completed = v.toLongLong(); });
    defineKey("fractionCompleted", [this] { return QVariant(fractionCompleted()); });
    defineKey("indeterminate", [this] { return QVariant(isIndeterminate()); });
    defineKey("kind", [this] { return QVariant(QString::fromStdString(m_kind)); });
    defineKey("userInfo", [this] {
        QVariantMap map;
        for (const auto& [key, value] : m_userInfo) {
            map.insert(QString::fromStdString(key), QString::fromStdString(value));
        }
        return QVariant(map);
    });
    defineKey(
        "cancellable", [this] { return QVariant(m_cancellable); },
        [this](const QVariant& v) { m_cancellable = v.toBool(); });
    defineKey("cancelled", [this] { return QVariant(isCancelled()); });
    defineKey("localizedDescription",
              [this] { return QVariant(QString::fromStdString(localizedDescription())); });
    defineKey("localizedAdditionalDescription", [this] {
        // An unset text reads as an invalid QVariant, which bindings can tell from an empty
        // string.
        return m_additionalDescription ? QVariant(QString::fromStdString(*m_additionalDescription))
                                       : QVariant();
    });
}

void NSProgress::setTotalUnitCount(int64_t count) {
    changeValueForKey("totalUnitCount", [&] { m_total = count; });
}

void NSProgress::setCompletedUnitCount(int64_t count) {
    changeValueForKey("completedUnitCount", [&] { m_completed = count; });
}

double NSProgress::fractionCompleted() const {
    // A total of 0 or below gives 0 instead of a division by zero or a negative range; 3 of 2
    // gives 1.5.
    return m_total > 0 ? double(m_completed) / double(m_total) : 0.0;
}

bool NSProgress::isIndeterminate() const {
    // A total of 0 with 5 completed counts as determinate, though its fraction is 0.
    return m_total < 0 || m_completed < 0 || (m_total == 0 && m_completed == 0);
}

void NSProgress::setKind(std::string kind) {
    changeValueForKey("kind", [&] { m_kind = std::move(kind); });
}

std::optional<std::string> NSProgress::userInfoObject(const std::string& key) const {
    auto it = m_userInfo.find(key);
    if (it == m_userInfo.end()) {
        return std::nullopt;
    }
    return it->second;
}

void NSProgress::setUserInfoObject(const std::string& key, std::string value) {
    changeValueForKey("userInfo", [&] { m_userInfo[key] = std::move(value); });
}

void NSProgress::removeUserInfoObject(const std::string& key) {
    // Removing a missing key changes nothing, so observers are not told.
    if (m_userInfo.count(key) != 0) {
        changeValueForKey("userInfo", [&] { m_userInfo.erase(key); });
    }
}

void NSProgress::setCancellable(bool cancellable) {
    changeValueForKey("cancellable", [&] { m_cancellable = cancellable; });
}

void NSProgress::cancel() {
    bool owner = std::this_thread::get_id() == m_owner;
    if (owner) {
        willChangeValueForKey("cancelled");
    }
    std::function<void()> handler;
    {
        // Under the lock, so that a handler being set now is called once.
        std::lock_guard lock(m_handlerMutex);
        // exchange returns the old flag, so of several cancelling threads just the first one
        // copies the handler.
        if (!m_cancelled.exchange(true)) {
            handler = m_cancellationHandler;
        }
    }
    if (owner) {
        didChangeValueForKey("cancelled");
    }
    // Runs after the lock is released: std::mutex is not recursive, so a handler that calls
    // setCancellationHandler would otherwise deadlock. On the owner thread, observers have been
    // told by now.
    if (handler) {
        handler();
    }
}

void NSProgress::setCancellationHandler(std::function<void()> handler) {
    bool callNow = false;
    {
        // Storing and testing under one lock leaves two outcomes: cancel came first and the flag
        // makes this call run the handler, or cancel comes later and finds the handler stored. An
        // empty handler replaces the earlier one and is not called.
        std::lock_guard lock(m_handlerMutex);
        m_cancellationHandler = handler;
        callNow = m_cancelled.load() && handler;
    }
    if (callNow) {
        handler();
    }
}

std::string NSProgress::localizedDescription() const {
    if (m_description) {
        return *m_description;
    }
    // 199 of 200 is 99.5 and reads "99% completed"; a total of 0 reads "0% completed".
    double percent = std::floor(fractionCompleted() * 100.0);
    return std::to_string(int64_t(percent)) + "% completed";
}

void NSProgress::setLocalizedDescription(std::optional<std::string> text) {
    changeValueForKey("localizedDescription", [&] { m_description = std::move(text); });
}

void NSProgress::setLocalizedAdditionalDescription(std::optional<std::string> text) {
    changeValueForKey("localizedAdditionalDescription",
                      [&] { m_additionalDescription = std::move(text); });
}

// A new key computed from the counts has to be listed here, or its observers are not told when a
// count changes.
std::set<std::string> NSProgress::keyPathsForValuesAffectingValueForKey(const std::string& key) {
    // The description follows the counts while it is the default one; when
    // it is set, telling its observers again is harmless.
    if (key == "fractionCompleted" || key == "indeterminate" || key == "localizedDescription") {
        return {"completedUnitCount", "totalUnitCount"};
    }
    return NSObject::keyPathsForValuesAffectingValueForKey(key);
}

}  // namespace plat
