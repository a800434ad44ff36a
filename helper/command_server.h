// The helper's command server: the application's requests on a Mach receive
// right (100 to 109), each answered with a 28-byte reply (108: with a send
// right to the user-center service when the look-up succeeds); the
// delegate the application registers, told of state, progress and results;
// the helper's three states; the exit timer and the delegate's death watch.
// Everything runs on the main queue but relayProgress, which only posts.
//
// A request is served only when its sender's code meets the maker
// application's requirement; any other sender gets the Security status in
// the reply and changes nothing.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "helper/delegate_client.h"
#include "helper/orv_engine.h"
#include "helper/request_shapes.h"
#include "mcom/dispatch.h"
#include "mcom/lk_protocol.h"
#include "mcom/machrs.h"

// A refused or failed save of the logs answers this with the errno.
inline constexpr int32_t kSaveLogsFailed = 0xC000;

// The maker application's signing identifier.
inline constexpr char kApplicationIdentifier[] = "com.veridan-software.larkspanx";
// The bootstrap name request 108 hands out a send right to, unless the
// server's hooks name another.
inline constexpr char kUserCenterServiceName[] = "com.veridan-software.usercenter";

// The caller's bundle when it cannot be found.
inline constexpr char kFallbackApplicationPath[] = "/Applications/Veridan LarkSpan.app";

// What the server reaches outside itself, so that tests can stand in.
struct lkServerHooks {
    // Ends the process.
    std::function<void(int code)> exit;
    std::function<void()> unloadKernelExtension;
    // LoadTranslatorEx: the engine's message and file-system catalogues.
    std::function<int32_t(const char* messages, const char* fileSystems)> loadTranslator;
    // The Security status of the sender's code against the maker
    // application's requirement; 0 when it is met.
    std::function<int32_t(const plat::audit_token_t& token)> checkSender;
    // The sender's bundle path (a macOS path), none when it cannot be found.
    std::function<std::optional<std::string>(const plat::audit_token_t& token)> bundlePathOf;
    // The user-center service's bootstrap name; empty: kUserCenterServiceName.
    std::string userCenterService;
};

// The real checks: the guest's code against "anchor apple generic and
// identifier <application> and certificate leaf[subject.OU] = <team>".
int32_t checkMakerApplication(const plat::audit_token_t& token);
std::optional<std::string> guestBundlePath(const plat::audit_token_t& token);

class lkServerBase : public MachRS::ServerBase {};

class lkServer : public lkServerBase {
public:
    explicit lkServer(OrvEngine& engine, lkServerHooks hooks = {});
    ~lkServer() override;

    void dispatchMessage() override;
    void noSenders() override {}

    virtual void setDelegate(plat::mach_port_t port);
    virtual void resizeDisk(const std::string& leftBSDName, uint64_t size);
    virtual void fixLayoutOnDisk(const std::string& diskBSDName);
    virtual void createRecoveryDisk(const std::string& target, const std::string& application,
                                    const std::string& sipUtility, uint32_t erase);
    virtual void setDiskBootable(const std::string& bsdName);
    virtual void saveLogs(const std::string& destination);
    virtual void reloadEngine();
    virtual void setEngineLocale(const std::string& code);
    virtual void closeClient();
    // Request 108: one port descriptor moving a send right to the user-center
    // service, or the look-up's code in a 28-byte reply.
    void sendServicePort(::mach::SendOnceRight reply, int32_t id);

    void broadcastState();
    void initEngineWhenIdle();
    void onOperationFinished(uint32_t code);
    void onEngineInitialized(uint32_t code);
    // Any thread: posts to the main queue.
    void relayProgress(int percent);
    void armNoClientExitTimer(int seconds);
    // Asks for the dead-name notice of the delegate's right on a receive
    // right of its own, served on `queue`, which runs `handler` once;
    // throws the kernel code when the request fails.
    void watchDelegateDeath(plat::mach_port_t delegate, const mcom::dispatch::Queue& queue,
                            std::function<void()> handler);
    std::string copyCallerBundlePath();
    // base + "/" + name + "_%Y-%m-%d-%H%M%S", made 0700 (a macOS path);
    // empty when it cannot be made.
    static std::string makeDatedDirectory(const std::string& base, const std::string& name);

    uint32_t state() const { return m_state; }
    bool hasDelegate() const { return m_delegate != nullptr; }
    lk_delegateClient* delegate() const { return m_delegate.get(); }
    bool approvalPending() const { return m_approvalPending; }
    void setApprovalPending(bool pending) { m_approvalPending = pending; }
    bool extensionLoaded() const { return m_extensionLoaded; }
    void setExtensionLoaded(bool loaded) { m_extensionLoaded = loaded; }
    bool warningSent() const { return m_warningSent; }
    bool savingLogs() const { return m_savingLogs; }

private:
    void setState(uint32_t state);
    void startOperation(const std::function<void(OrvEngine::Completion)>& start);
    void onClientLost();
    void dropDelegate();
    int32_t senderVerdict(const plat::audit_token_t& token);
    // Runs the handler of a request of the right shape; its reply code.
    int32_t serve(const MachRS::Request& request);

    OrvEngine& m_engine;
    lkServerHooks m_hooks;
    uint32_t m_state = kStateInitialising;
    std::unique_ptr<lk_delegateClient> m_delegate;
    plat::mach_port_name_t m_delegateRight = 0;
    bool m_approvalPending = false;
    bool m_extensionLoaded = false;
    bool m_warningSent = false;
    bool m_exiting = false;
    // The no-client timer that counts: a client coming or a newer timer
    // makes the earlier ones lapse.
    uint64_t m_noClientTimer = 0;
    // The death watch of the current delegate.
    mcom::dispatch::Source m_deathWatch;
    int m_watchFailures = 0;
    // Blocks posted to the main queue run only while this lives.
    std::shared_ptr<int> m_life = std::make_shared<int>(0);
    // The reply right of the request being served; a handler that answers
    // later takes it and sets m_replyDeferred.
    ::mach::SendOnceRight m_pendingReply;
    bool m_replyDeferred = false;
    // A save of the logs runs; one at a time.
    bool m_savingLogs = false;
    // Verdicts by token and the executable's identity.
    std::map<std::vector<uint64_t>, int32_t> m_verdicts;
};
