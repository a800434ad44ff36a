// NSProgress: a count of completed units out of a total, observable by key
// ("completedUnitCount", "totalUnitCount", "fractionCompleted" and
// "indeterminate", the last two changing with either count, "kind",
// "userInfo", "cancellable", "cancelled", "localizedDescription" and
// "localizedAdditionalDescription") so that a progress indicator or a text
// field can be bound to it. Nothing clamps the completed count: above the
// total the fraction passes 1.
//
// Main thread only, except cancel(): it may run on any thread (the flag and
// the handler are guarded), but observers are told of "cancelled" only when
// it runs on the thread that made the progress.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "appkit/ns_object.h"

namespace plat {

inline constexpr char NSProgressKindFile[] = "NSProgressKindFile";
inline constexpr char NSProgressFileOperationKindKey[] = "NSProgressFileOperationKindKey";
inline constexpr char NSProgressFileOperationKindDownloading[] =
    "NSProgressFileOperationKindDownloading";

class NSProgress : public NSObject {
public:
    explicit NSProgress(int64_t totalUnitCount = 0);
    static NSProgress* progressWithTotalUnitCount(int64_t totalUnitCount) {
        return new NSProgress(totalUnitCount);
    }

    int64_t totalUnitCount() const { return m_total; }
    void setTotalUnitCount(int64_t count);
    int64_t completedUnitCount() const { return m_completed; }
    void setCompletedUnitCount(int64_t count);
    // completed / total; 0 while the total is not above 0.
    double fractionCompleted() const;
    bool isFinished() const { return m_total > 0 && m_completed >= m_total; }
    // Either count below 0, or both 0: no determinate amount to show.
    bool isIndeterminate() const;

    // Empty: no kind.
    const std::string& kind() const { return m_kind; }
    void setKind(std::string kind);

    const std::map<std::string, std::string>& userInfo() const { return m_userInfo; }
    std::optional<std::string> userInfoObject(const std::string& key) const;
    void setUserInfoObject(const std::string& key, std::string value);
    void removeUserInfoObject(const std::string& key);

    // Whether the work can be cancelled: what a user interface offers. It
    // does not stop cancel() itself.
    bool isCancellable() const { return m_cancellable; }
    void setCancellable(bool cancellable);
    bool isCancelled() const { return m_cancelled.load(); }
    // Marks the progress cancelled and calls the cancellation handler, once:
    // later calls do nothing.
    void cancel();
    // Called on the thread that cancels. Set after the progress was
    // cancelled, the handler is called at once.
    void setCancellationHandler(std::function<void()> handler);

    // The text set, else "N% completed" (the percent rounded down).
    std::string localizedDescription() const;
    // None gives back the default text.
    void setLocalizedDescription(std::optional<std::string> text);
    // The text set; none unless one was set.
    const std::optional<std::string>& localizedAdditionalDescription() const {
        return m_additionalDescription;
    }
    void setLocalizedAdditionalDescription(std::optional<std::string> text);

    std::set<std::string> keyPathsForValuesAffectingValueForKey(const std::string& key) override;

private:
    int64_t m_total;
    int64_t m_completed = 0;
    std::string m_kind;
    std::map<std::string, std::string> m_userInfo;
    bool m_cancellable = false;
    std::atomic<bool> m_cancelled{false};
    std::mutex m_handlerMutex;
    std::function<void()> m_cancellationHandler;
    std::optional<std::string> m_description;
    std::optional<std::string> m_additionalDescription;
    std::thread::id m_owner = std::this_thread::get_id();
};

// An object that does work it reports through one progress object, which
// lives as long as the reporter.
class NSProgressReporting {
public:
    virtual ~NSProgressReporting() = default;
    virtual NSProgress* progress() = 0;
};

}  // namespace plat
