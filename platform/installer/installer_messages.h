// The installer service's messages: ids, layouts and the codes it answers
// with. The layouts are those its clients build and check; every integer is
// little-endian, every reply carries the request id + 100.
#pragma once

#include <cstddef>
#include <cstdint>

#include "mach/mach.h"

namespace plat::installer {

inline constexpr const char* kServiceName = "com.veridan-software.installer";
inline constexpr const char* kHelperIdentifier = "com.veridan-software.larkspanx.helper";
inline constexpr const char* kApplicationIdentifier = "com.veridan-software.larkspanx";
// Where the installed helper lies, as a macOS path.
inline constexpr const char* kInstalledHelperPath =
    "/Library/Application Support/Veridan Software/com.veridan-software.larkspanx.helper";

// Requests to the service port.
inline constexpr mach_msg_id_t kAttach = 1001;
inline constexpr mach_msg_id_t kIdentify = 1002;
// Requests to a client's session port.
inline constexpr mach_msg_id_t kConnect = 1050;
inline constexpr mach_msg_id_t kInstallUpdate = 1052;
// Sent to a client's session port once its attach is settled.
inline constexpr mach_msg_id_t kAttachResult = 1100;
// Asked of an application's session port when no helper is installed: the
// package's SHA-256, then its path and verification data.
inline constexpr mach_msg_id_t kPackageDigest = 1101;
inline constexpr mach_msg_id_t kPackage = 1102;
// The helper's file inside the package.
inline constexpr const char* kPackedHelperName = "larkspanx-helper";
inline constexpr uint32_t kPackageDigestSize = 32;
inline constexpr uint32_t kPackageDataSize = 256;
// The message sent on the send-once right of a connect request: header
// only, its reply-port field carrying the helper's command port.
inline constexpr mach_msg_id_t kHelperPort = 1151;
inline constexpr mach_msg_id_t kReplyOffset = 100;

inline constexpr uint32_t kIdentifySize = 24;
inline constexpr uint32_t kAttachSize = 52;
inline constexpr uint32_t kConnectSize = 40;
inline constexpr uint32_t kCodeReplySize = 36;
inline constexpr uint32_t kIdentifyReplySize = 44;
inline constexpr uint32_t kAttachResultSize = 76;

// The service's own codes (the "0xFACE" family its clients use).
// The helper that was started did not register within the limit, or ended
// before it registered.
inline constexpr int32_t kHelperDidNotRegister = int32_t(0xFACE0003u);
// The installed helper could not be started (missing, not executable).
inline constexpr int32_t kHelperNotStarted = int32_t(0xFACE0004u);
// A connect request while no helper is registered.
inline constexpr int32_t kNoHelper = int32_t(0xFACE0005u);
// The application's helper package was refused: its SHA-256 is not the one
// the application named, it is no zip holding the helper, or the helper is
// not the maker's signed code.
inline constexpr int32_t kPackageRefused = int32_t(0xFACE0006u);

#pragma pack(push, 4)

struct CodeReply {
    mach_msg_header_t header;
    NDR_record_t ndr;
    int32_t code;
};

struct IdentifyReply {
    mach_msg_header_t header;
    NDR_record_t ndr;
    int32_t code;
    uint64_t version;
};

struct AttachRequest {
    mach_msg_header_t header;
    mach_msg_body_t body;
    mach_msg_port_descriptor_t session;
    mach_msg_port_descriptor_t command;
};

struct ConnectRequest {
    mach_msg_header_t header;
    mach_msg_body_t body;
    mach_msg_port_descriptor_t reply;
};

struct AttachResult {
    mach_msg_header_t header;
    mach_msg_body_t body;
    mach_msg_port_descriptor_t ports[3];
    NDR_record_t ndr;
    int32_t code;
};

#pragma pack(pop)

static_assert(sizeof(CodeReply) == kCodeReplySize);
static_assert(offsetof(CodeReply, code) == 32);
static_assert(sizeof(IdentifyReply) == kIdentifyReplySize);
static_assert(offsetof(IdentifyReply, version) == 36);
static_assert(sizeof(AttachRequest) == kAttachSize);
static_assert(offsetof(AttachRequest, session) == 28);
static_assert(offsetof(AttachRequest, command) == 40);
static_assert(sizeof(ConnectRequest) == kConnectSize);
static_assert(offsetof(ConnectRequest, reply) == 28);
static_assert(sizeof(AttachResult) == kAttachResultSize);
static_assert(offsetof(AttachResult, ports) == 28);
static_assert(offsetof(AttachResult, ndr) == 64);
static_assert(offsetof(AttachResult, code) == 72);

}  // namespace plat::installer
