// Notification centres. NSNotificationCenter delivers within the process;
// NSDistributedNotificationCenter delivers to every process of the simulated
// Mac that observes the name (the poster included), over datagram sockets
// under run/notify/. Observers are blocks run on the queue given when they
// were added (null: synchronously in the poster's thread for the local
// centre, the main queue for the distributed one), in the order they were
// added.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "dispatch/dispatch.h"

namespace plat {

struct NSNotification {
    std::string name;
    // The local sender, compared by identity; null for none.
    const void* object = nullptr;
    // A distributed notification's sender text (empty for none).
    std::string senderName;
    std::map<std::string, std::string> userInfo;
};

using NSNotificationBlock = std::function<void(const NSNotification&)>;
// Names one added observer; 0 is never given out.
using NSObserverToken = uint64_t;

class NSNotificationCenter {
public:
    static NSNotificationCenter& defaultCenter();
    NSNotificationCenter();
    ~NSNotificationCenter();
    NSNotificationCenter(const NSNotificationCenter&) = delete;
    NSNotificationCenter& operator=(const NSNotificationCenter&) = delete;

    // An empty name observes every name; a null object every sender.
    NSObserverToken addObserverForName(std::string_view name, const void* object,
                                       dispatch_queue_t queue, NSNotificationBlock block);
    // Once it returns no new delivery to the observer starts. Unknown
    // tokens are ignored.
    void removeObserver(NSObserverToken token);

    void postNotification(const NSNotification& notification);
    void postNotificationName(std::string_view name, const void* object,
                              std::map<std::string, std::string> userInfo = {});

private:
    struct State;
    std::shared_ptr<State> m_state;
};

class NSDistributedNotificationCenter {
public:
    static NSDistributedNotificationCenter& defaultCenter();
    ~NSDistributedNotificationCenter();
    NSDistributedNotificationCenter(const NSDistributedNotificationCenter&) = delete;
    NSDistributedNotificationCenter& operator=(const NSDistributedNotificationCenter&) = delete;

    // An empty name observes every name; no sender every sender. The first
    // observer opens this process's socket.
    NSObserverToken addObserverForName(std::string_view name, std::optional<std::string> senderName,
                                       dispatch_queue_t queue, NSNotificationBlock block);
    void removeObserver(NSObserverToken token);

    // Sends to every observing process of the machine the environment's
    // SIMMAC_ROOT names. False when the notification cannot be encoded
    // (name or user information too large) or the run folder cannot be
    // read; processes that are gone are skipped.
    bool postNotificationName(std::string_view name, std::string_view senderName = {},
                              const std::map<std::string, std::string>& userInfo = {});

    // For tests: how many notifications this process has received and
    // handed to its observers' queues so far.
    uint64_t receivedCount() const;

private:
    NSDistributedNotificationCenter();
    struct State;
    // Takes every queued datagram and hands each to the observers it matches.
    static void drain(const std::shared_ptr<State>& state);
    std::shared_ptr<State> m_state;
};

}  // namespace plat
