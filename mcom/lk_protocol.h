// The protocol between the application and the privileged helper, the one
// definition both ends build and read their messages from: the request ids
// (application to the helper's command port, answered with the same id) and
// the event ids (helper to the application's delegate port), the sizes and
// field offsets of their bodies, the bounds of their texts, and the layout
// of the state blob the state event carries.
//
// Every message starts with the 24-byte Mach header; a complex one follows
// it with its descriptor count and descriptors, a plain one with its values.
// All integers are little-endian.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>

static_assert(std::endian::native == std::endian::little,
              "the protocol's integers are stored as the host holds them");

// ---- Requests ----

enum LkCommand : int32_t {
    kLkSetDelegate = 100,
    kLkResizeDisk = 101,
    kLkFixLayoutOnDisk = 102,
    kLkCreateRecoveryDisk = 103,
    kLkSetDiskBootable = 104,
    kLkSaveLogs = 105,
    kLkReloadEngine = 106,
    kLkSetEngineLocale = 107,
    kLkGetKaServicePort = 108,
    kLkCloseClient = 109,
};

// The Mach header; a request without a body (106, 108, 109) is only this.
inline constexpr uint32_t kLkHeaderSize = 24;
// A complex message: its descriptor count, then its descriptors.
inline constexpr uint32_t kLkDescriptorCountOffset = 24;
inline constexpr uint32_t kLkDescriptorsOffset = 28;
// An out-of-line descriptor (a text or a region) and a port descriptor.
inline constexpr uint32_t kLkRegionDescriptorSize = 16;
inline constexpr uint32_t kLkPortDescriptorSize = 12;

// 100: one port descriptor, the delegate's send right.
inline constexpr uint32_t kLkSetDelegateSize = kLkDescriptorsOffset + kLkPortDescriptorSize;
// 102, 104, 105, 107: one text.
inline constexpr uint32_t kLkTextRequestSize = kLkDescriptorsOffset + kLkRegionDescriptorSize;
// 101: the left partition's BSD name, then its new size (64-bit).
inline constexpr uint32_t kLkResizeSizeOffset = kLkTextRequestSize;
inline constexpr uint32_t kLkResizeDiskSize = kLkResizeSizeOffset + 8;
// 103: the disk, the application's and the SIP utility's descriptions,
// then whether to erase the disk (32-bit, 0 or 1).
inline constexpr uint32_t kLkRecoveryEraseOffset =
    kLkDescriptorsOffset + 3 * kLkRegionDescriptorSize;
inline constexpr uint32_t kLkCreateRecoveryDiskSize = kLkRecoveryEraseOffset + 4;
// The largest request.
inline constexpr uint32_t kLkLargestRequestSize = kLkCreateRecoveryDiskSize;

// The answer of 108 when the look-up succeeds: one port descriptor moving a
// send right to the user-center service.
inline constexpr uint32_t kLkServicePortReplySize = kLkDescriptorsOffset + kLkPortDescriptorSize;

// The bounds of the requests' texts, in bytes.
inline constexpr uint32_t kBsdNameMax = 63;
inline constexpr uint32_t kDescriptionMax = 1024;
inline constexpr uint32_t kPathMax = 1023;
// [A-Za-z]{2,3}([_-][A-Za-z0-9]{2,8})? is at most 12 bytes.
inline constexpr uint32_t kLanguageMax = 12;

// ---- Events ----

enum LkEvent : int32_t {
    kLkStateEvent = 100,
    kLkProgressEvent = 101,
    kLkResultEvent = 102,
    kLkPolicyWarningEvent = 103,
};

// 100 and 102: one out-of-line region (the state blob, the result's text),
// then a 32-bit value (the state, the result code).
inline constexpr uint32_t kLkRegionEventValueOffset =
    kLkDescriptorsOffset + kLkRegionDescriptorSize;
inline constexpr uint32_t kLkRegionEventSize = kLkRegionEventValueOffset + 4;
// 101: the percentage (32-bit) right after the header.
inline constexpr uint32_t kLkProgressValueOffset = kLkHeaderSize;
inline constexpr uint32_t kLkProgressEventSize = kLkProgressValueOffset + 4;
// 103: the header only.
inline constexpr uint32_t kLkPolicyWarningEventSize = kLkHeaderSize;
// The largest event.
inline constexpr uint32_t kLkLargestEventSize = kLkRegionEventSize;

// The states the state event names; the blob comes with the idle one only.
enum : uint32_t {
    kStateInitialising = 0,
    kStateIdle = 1,
    kStateBusy = 2,
};

// ---- The state blob ----
//
// A 20-byte header and one 532-byte record per Boot Camp disk, back to back,
// texts NUL-terminated in fixed fields.

#pragma pack(push, 1)

struct lkStateHeader {
    uint8_t reserved[8];
    uint32_t listingStatus;  // 1, 2 or 3
    uint8_t windowsFlags;
    uint8_t bitLocker;
    uint8_t apfsOrCoreStorage;
    uint8_t protectedAccess;
    uint8_t noT2Controller;
    uint8_t zero[3];
};
static_assert(sizeof(lkStateHeader) == 20);
static_assert(offsetof(lkStateHeader, listingStatus) == 8);
static_assert(offsetof(lkStateHeader, windowsFlags) == 12);
static_assert(offsetof(lkStateHeader, bitLocker) == 13);
static_assert(offsetof(lkStateHeader, apfsOrCoreStorage) == 14);
static_assert(offsetof(lkStateHeader, protectedAccess) == 15);
static_assert(offsetof(lkStateHeader, noT2Controller) == 16);

struct lkDiskRecord {
    uint8_t flags;  // kDiskRecord* below
    uint8_t zero[3];
    char diskName[40];
    char diskDescription[40];
    char diskBSDName[32];  // bad-layout records only
    char CSBSDName[32];
    uint64_t diskSize;
    uint64_t leftSize;
    uint64_t leftMinSize;
    uint64_t leftMaxSize;
    uint64_t leftUsed;
    uint64_t CSDeadweightSize;
    char leftName[128];
    char leftBSDName[32];
    uint64_t rightSize;
    uint64_t rightUsed;
    char rightName[128];
    char rightBSDName[32];
};
static_assert(sizeof(lkDiskRecord) == 532);
static_assert(offsetof(lkDiskRecord, diskName) == 4);
static_assert(offsetof(lkDiskRecord, diskDescription) == 44);
static_assert(offsetof(lkDiskRecord, diskBSDName) == 84);
static_assert(offsetof(lkDiskRecord, CSBSDName) == 116);
static_assert(offsetof(lkDiskRecord, diskSize) == 148);
static_assert(offsetof(lkDiskRecord, leftSize) == 156);
static_assert(offsetof(lkDiskRecord, leftMinSize) == 164);
static_assert(offsetof(lkDiskRecord, leftMaxSize) == 172);
static_assert(offsetof(lkDiskRecord, leftUsed) == 180);
static_assert(offsetof(lkDiskRecord, CSDeadweightSize) == 188);
static_assert(offsetof(lkDiskRecord, leftName) == 196);
static_assert(offsetof(lkDiskRecord, leftBSDName) == 324);
static_assert(offsetof(lkDiskRecord, rightSize) == 356);
static_assert(offsetof(lkDiskRecord, rightUsed) == 364);
static_assert(offsetof(lkDiskRecord, rightName) == 372);
static_assert(offsetof(lkDiskRecord, rightBSDName) == 500);

#pragma pack(pop)

inline constexpr uint8_t kDiskRecordBadLayout = 0x04;
inline constexpr uint8_t kDiskRecordApfsOrCoreStorage = 0x10;
