// The session with the maker's shared installer service: the helper
// registers its command port through it, the application asks it for the
// helper's port. The service is trusted only after its reply to the identify
// request names a process whose code is the maker's installer.
//
// Everything here runs on the main queue; completions are posted to it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

#include "cf/cf_dictionary.h"
#include "mach/mach.h"
#include "mcom/cf_ref.h"
#include "mcom/machrs.h"

inline constexpr char kInstallerServiceName[] = "com.veridan-software.installer";
// The oldest service version that speaks this session.
inline constexpr uint64_t kInstallerMinimumVersion = 297;

// Result codes of the session.
inline constexpr int32_t kInstallerUnavailable = int32_t(0xFACE0001);  // missing or not genuine
inline constexpr int32_t kInstallerNoSession = int32_t(0xFACE0002);    // port without its object
inline constexpr int32_t kInstallerKeyMissing = 0xC002;                // 49154
inline constexpr int32_t kInstallerKeyWrongType = 0xC016;              // 49174
// The service dropped an update's progress port before it finished.
inline constexpr int32_t kInstallerProgressDropped = int32_t(0xFACE000D);

// Request ids; replies carry the id + 100.
inline constexpr int32_t kInstallerAttachId = 1001;
inline constexpr int32_t kInstallerIdentifyId = 1002;
inline constexpr int32_t kInstallerConnectId = 1050;
inline constexpr int32_t kInstallerUpdateId = 1052;
inline constexpr int32_t kSessionAnswerId = 1100;
inline constexpr int32_t kSessionHashQueryId = 1101;
inline constexpr int32_t kSessionPathQueryId = 1102;
inline constexpr int32_t kSessionNoticeId = 1103;
inline constexpr int32_t kSessionFinishedId = 1104;

class SessionDelegate;

struct InstallerSessionState {
    // 0 not registered, 1 registration accepted, 2 answer received.
    uint32_t attachState = 0;
    int32_t answerCode = 0;
    // The answer's send rights: the session port first.
    plat::mach_port_name_t answerPorts[3] = {};
    // Owned while the answer is awaited.
    SessionDelegate* session = nullptr;
    std::function<void(int32_t code)> completion;
};

using InstallerSession = InstallerSessionState;

// The process's one state.
InstallerSessionState& installerSessionState();

// Keeps a copy for the registration and the service's queries; null clears.
void setRegistrationDictionary(plat::CFDictionaryRef dictionary);
// The same, by the name the application uses for its package description
// ("helper-path", "helper-hash", "helper-data").
void setInstallerSessionInfo(plat::CFDictionaryRef dictionary);

// Finds the service and makes sure it is the maker's installer, new enough:
// 0 with a send right the caller owns, else kInstallerUnavailable.
int32_t lookUpInstaller(plat::mach_port_name_t* service);

// Registers with the service; returns at once. The completion runs on the
// main queue with the answer's code or a failure code, except while a
// registration is pending: then this call does nothing at all.
void attachToInstaller(std::function<void(int32_t code)> completion);

// Asks the service (through the session of a finished registration) for the
// helper's port; the completion runs on the main queue with a send right the
// caller owns, or 0 on any failure.
void connectToHelper(std::function<void(plat::mach_port_name_t helperPort)> completion);

// What an update installation reports: kind 0 progress (value: percent),
// 1 a status line (text, valid during the call only), 2 finished (value:
// the result code). Kind 2 comes once and last.
struct InstallEvent {
    uint32_t kind = 0;
    uint32_t value = 0;
    const char* text = nullptr;
};
using InstallCompletion = std::function<void(const InstallEvent& event)>;

// The longest update path, in bytes without the NUL; a longer one is
// refused with ENAMETOOLONG rather than cut.
inline constexpr size_t kInstallerMaxUpdatePath = 1023;

// Asks the service (through the finished session) to install the update at
// `path`, with its signature `data`. Every event reaches `completion` on the
// main queue, a failure of the request as {2, code}.
void requestUpdateInstall(const char* path, const void* data, size_t length,
                          InstallCompletion completion);

// Whether "__OSINSTALL_ENVIRONMENT" is set (installer or recovery system).
// Informational only: the service's code is checked either way.
bool isInstallerEnvironment();

// The middle number of the simulated system's ProductVersion ("12.0" gives
// 0, "10.15.7" 15); 11 when it cannot be read.
uint32_t readSystemMinorVersion();
inline uint32_t readOSMinorVersion() {
    return readSystemMinorVersion();
}

// The simulated system's ProductVersion, empty when it cannot be read.
std::string readSystemProductVersion();

// Whether the service's code on disk is validated with nested code and
// strictly: from 10.10 on, judged by major and minor together, and when the
// version cannot be read.
bool usesStrictValidation(const std::string& productVersion);

// Copies `length` bytes into a fresh region of this task for an out-of-line
// descriptor; 0 bytes give address 0. The kernel code of a failure.
plat::kern_return_t copyToOutOfLine(const void* bytes, size_t length,
                                    plat::mach_vm_address_t* address);

// Checks an identify reply of which `received` bytes (message and trailer)
// are in `reply`: id 1102, simple, 44 bytes, code 0, null remote port, and a
// full audit trailer (format 0, at least 52 bytes). 0 with the version and
// the sender's token, else the reply's code or a MIG code.
int32_t checkIdentifyReply(const void* reply, size_t received, uint64_t* version,
                           plat::audit_token_t* token);

// Serves the session port of one registration: the service's answer and its
// queries about the registration dictionary.
class SessionDelegate : public MachServer {
public:
    // A delegate with a new receive port whose context is the delegate,
    // queue limited to one message and no-senders notice to itself, served
    // on the main queue. The kernel code of a failure, with `out` empty.
    static plat::kern_return_t create(InstallerSessionState* state,
                                      plat::CFDictionaryRef dictionary,
                                      std::unique_ptr<SessionDelegate>* out);
    ~SessionDelegate() override;

    plat::mach_port_name_t sessionPort() const { return m_port; }

    // Ids 1100 to 1104; others get -303 and are not handled. `received`
    // counts the request and its trailer.
    bool demux(const plat::mach_msg_header_t* request, size_t received,
               plat::mach_msg_header_t* reply) override;

private:
    SessionDelegate(InstallerSessionState* state, plat::CFDictionaryRef dictionary)
        : m_state(state), m_dictionary(mcom::CFRef<plat::CFDictionaryRef>::Retain(dictionary)) {}

    int32_t handleRegistrationAnswer(const plat::mach_msg_header_t* request);
    int32_t handleHelperHashQuery(const plat::mach_msg_header_t* request,
                                  plat::mach_msg_header_t* reply);
    int32_t handleHelperPathQuery(const plat::mach_msg_header_t* request,
                                  plat::mach_msg_header_t* reply);
    int32_t handleInstallNotice(const plat::mach_msg_header_t* request);
    int32_t handleInstallFinished(const plat::mach_msg_header_t* request);

    InstallerSessionState* m_state;
    mcom::CFRef<plat::CFDictionaryRef> m_dictionary;
    plat::mach_port_name_t m_port = 0;
};

// Serves the progress port of one update installation: the service's
// progress lines (1103) and its end (1104); the port's last sender gone
// before the end finishes it with kInstallerProgressDropped. Deletes itself
// on the main queue once finished.
class ProgressDelegate : public MachServer {
public:
    // The kernel code of a failure, with `out` null.
    static plat::kern_return_t create(InstallCompletion completion, ProgressDelegate** out);
    ~ProgressDelegate() override;

    plat::mach_port_name_t port() const { return m_port; }
    bool finished() const { return m_finished; }

    bool demux(const plat::mach_msg_header_t* request, size_t received,
               plat::mach_msg_header_t* reply) override;
    void noSenders() override;

    // The delegates not finished and deleted yet (for the tests).
    static size_t liveCount();

private:
    explicit ProgressDelegate(InstallCompletion completion);
    int32_t handleProgress(const plat::mach_msg_header_t* request);
    int32_t handleFinished(const plat::mach_msg_header_t* request);
    void finish(int32_t code);

    InstallCompletion m_completion;
    plat::mach_port_name_t m_port = 0;
    bool m_finished = false;
};

namespace installer_session_testing {
// Forgets the registration (its rights released, its session deleted), the
// dictionary, the cached system facts and environment, and the settings
// below.
void reset();
// The trailer elements the identify request asks for (MACH_RCV_TRAILER_*).
void setIdentifyTrailer(unsigned elements);
// The identify request's send and receive time-outs, in milliseconds.
void setIdentifyTimeout(plat::mach_msg_timeout_t milliseconds);
}  // namespace installer_session_testing
