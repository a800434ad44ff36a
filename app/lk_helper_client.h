// The application's one connection to the privileged helper: attaching
// through the installer session (installing the installer service when it
// is missing), the helper's commands, and its events handed to one delegate
// on the main thread.
//
// Three pieces: LkHelperClient (the public object and its snapshot of the
// helper's state), lkDelegate (the receive side, serving the helper's events
// on a private serial queue) and lkClient (the send side over the helper's
// command port). Operating-system failures travel as cferror.
#pragma once

#include <atomic>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "app/lk_disk.h"
#include "cf/cf_error.h"
#include "cf/cf_string.h"
#include "mach/mach.h"
#include "mcom/dispatch.h"
#include "mcom/lk_protocol.h"
#include "mcom/machrs.h"

namespace app {

// Posted on the default notification centre, the client as its object, once
// the helper's side of the connection is gone.
inline constexpr char kLkHelperDiedNotification[] = "LkHelperDied";
// The domain of the errors built from the helper's result events.
inline constexpr char kLkErrorDomain[] = "Lk";
// The refusal of a command that was never sent: an argument that cannot be
// sent as it stands (a new size outside the disk's limits, a missing name).
inline constexpr int32_t kLkBadArgument = plat::KERN_INVALID_ARGUMENT;
// A command after the helper's side was gone: not sent.
inline constexpr int32_t kLkHelperGone = plat::MACH_SEND_INVALID_DEST;

// An operating-system failure: a domain (retained while the exception
// lives) and a code.
class cferror : public virtual std::exception {
public:
    cferror(plat::CFStringRef domain, int64_t code);
    explicit cferror(plat::CFErrorRef error);
    cferror(const cferror& other);
    cferror& operator=(const cferror& other);
    ~cferror() override;

    plat::CFStringRef domain() const { return m_domain; }
    int64_t code() const { return m_code; }
    // Whether the domain is `domain` (UTF-8) and the code `code`.
    bool is(const char* domain, int64_t code) const;

private:
    plat::CFStringRef m_domain = nullptr;
    int64_t m_code = 0;
};

// What the main window implements; every call comes on the main thread.
class LkHelperClientDelegate {
public:
    virtual ~LkHelperClientDelegate() = default;
    virtual void helperStateChanged(uint32_t state) = 0;
    virtual void setProgress(uint32_t percent) = 0;
    // Null for success; else domain "Lk", the result code, and the helper's
    // text as its localized description. Not retained beyond the call.
    virtual void setResult(plat::CFErrorRef error) = 0;
    virtual void showPolicyWarning() = 0;
};

class LkHelperClient;

// The send side: the helper's command port, copied into every request and
// released with this object.
class lkClient : public MachRS::ClientBase {
public:
    explicit lkClient(plat::mach_port_name_t helperPort);
    // Sends `message` and waits for the helper's reply: its code.
    int32_t send(std::vector<uint8_t>& message) { return request(message); }
};

// The receive side: a receive right of ours whose only sender is the
// helper; its events are handled one at a time on a private serial queue.
class lkDelegate : public MachRS::ServerBase {
public:
    lkDelegate(plat::mach_port_name_t helperPort, std::weak_ptr<LkHelperClient> client);
    ~lkDelegate() override;

    void dispatchMessage() override;
    void noSenders() override;

    void setState(uint32_t state, std::vector<uint8_t> data);
    void setProgress(uint32_t percent);
    void setOperationResult(uint32_t code, std::string text);
    void showPolicyWarning();

    lkClient& sender() { return m_sender; }
    const mcom::dispatch::Queue& queue() const { return m_queue; }
    // Starts serving the receive right on the private queue.
    void start();
    // Stops serving and waits for the event being handled, if any.
    void stop();

private:
    lkClient m_sender;
    std::weak_ptr<LkHelperClient> m_client;
    mcom::dispatch::Queue m_queue;
};

class LkHelperClient : public std::enable_shared_from_this<LkHelperClient> {
public:
    using AttachCompletion = std::function<void(std::shared_ptr<LkHelperClient> client)>;

    // Attaches to the helper (installing the installer service when the
    // session says it is missing); the completion runs once on the main
    // thread with the client, or null. Call it on the main thread.
    static void attachToHelper(AttachCompletion completion);

    // Builds the receive side and registers it with the helper (message
    // 100), taking the send right `helperPort`; null when a step fails.
    static std::shared_ptr<LkHelperClient> initWithPort(plat::mach_port_name_t helperPort);
    ~LkHelperClient();
    LkHelperClient(const LkHelperClient&) = delete;
    LkHelperClient& operator=(const LkHelperClient&) = delete;

    // Stores the delegate and tells it the current state at once, on the
    // calling thread.
    void setDelegate(std::shared_ptr<LkHelperClientDelegate> delegate);
    std::shared_ptr<LkHelperClientDelegate> delegate() const;

    // The commands: each waits for the helper's reply and returns its code
    // (0 when the helper took the request; the work ends in a result event).
    // The new left size is leftSize + delta - CSDeadweightSize; a target
    // outside [leftSizeMin, leftSizeMax] is refused before anything is sent.
    int32_t resizeDisk(const LkDisk& disk, int64_t delta);
    int32_t fixLayoutOnDisk(const LkDisk& disk);
    int32_t createRecoveryDisk(const std::string& disk, const std::string& larkspanDescription,
                               const std::string& sipUtilityDescription, bool erase);
    int32_t setDiskBootable(const std::string& disk);
    int32_t saveLogs(const std::string& path);
    int32_t reloadEngine();
    int32_t setEngineLocale(const std::string& languageCode);
    int32_t closeClient();
    // A send right to the user-center service from the helper (request
    // 108): the name, whose user reference the caller owns; 0 when the
    // exchange fails or the answer is not one moved send right.
    plat::mach_port_name_t getKaServicePort();

    // The client attached last, while it lives: the helper session the
    // user-center connection asks for its port.
    static std::shared_ptr<LkHelperClient> session();

    // The new size resizeDisk sends, or nothing when it must be refused.
    static std::optional<uint64_t> newLeftSize(const LkDisk& disk, int64_t delta);

    // Event entries, called by the receive side on its queue.
    void setState(uint32_t state, std::vector<uint8_t> stateData);
    void setProgress(uint32_t percent);
    void setOperationResult(uint32_t code, const std::string& text);
    void showPolicyWarning();
    // The helper's side is gone: posts kLkHelperDiedNotification once.
    void helperDied();

    // The last state, taken whole: a reader never sees half of an update.
    std::shared_ptr<const LkHelperSnapshot> snapshot() const;
    uint32_t state() const { return snapshot()->state; }
    std::shared_ptr<const LkDiskList> disks() const { return snapshot()->disks; }
    uint32_t bootCampStatus() const { return snapshot()->bootCampStatus; }
    LkText windowsType() const { return snapshot()->windowsType; }
    bool bitLockerFound() const { return snapshot()->bitLockerFound; }
    bool APFSFound() const { return snapshot()->APFSFound; }
    bool fullDiskAccessRequired() const { return snapshot()->fullDiskAccessRequired; }
    bool canSetBootable() const { return snapshot()->canSetBootable; }
    bool isHelperGone() const { return m_gone.load(); }

private:
    LkHelperClient() = default;
    int32_t command(std::vector<uint8_t>& message);
    int32_t textCommand(int32_t id, const std::string& text);

    std::unique_ptr<lkDelegate> m_receiver;
    mutable std::mutex m_lock;
    std::shared_ptr<const LkHelperSnapshot> m_snapshot = std::make_shared<LkHelperSnapshot>();
    // The last event decoded, ahead of m_snapshot until the main thread
    // has delivered it.
    std::shared_ptr<const LkHelperSnapshot> m_decoded = m_snapshot;
    std::shared_ptr<LkHelperClientDelegate> m_delegate;
    std::atomic<bool> m_gone{false};
};

namespace lk_helper_client_testing {
// The application bundle whose helper.zip is described to the installer
// and whose installer service is blessed; empty: the main bundle.
void setApplicationBundle(const std::string& hostPath);
// Describes the package to the installer session again, from the bundle
// as it is now.
void reset();
}  // namespace lk_helper_client_testing

}  // namespace app
