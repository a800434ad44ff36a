// The engine's act records as the helper reads and writes them: fixed-size
// byte records reached by the offsets of the engine's published interface,
// little-endian, through the accessors below. The helper is a deliverable of
// its own and does not include the engine's headers; each field's offset
// and width is stated once here and checked at compile time.
#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <string>

#include "base/byte_order.h"

namespace orvact {

// One field: offset and width in bytes.
struct Field {
    size_t off;
    size_t width;
};

// No two fields of the list share a byte.
constexpr bool Disjoint(std::initializer_list<Field> fields) {
    for (const Field* a = fields.begin(); a != fields.end(); ++a) {
        for (const Field* b = a + 1; b != fields.end(); ++b) {
            if (a->off < b->off + b->width && b->off < a->off + a->width) {
                return false;
            }
        }
    }
    return true;
}

// A record of N bytes, zeroed at construction.
template <size_t N>
struct ByteRecord {
    static constexpr size_t kSize = N;
    uint8_t raw[N] = {};

    static constexpr bool Fits(Field f) { return f.off + f.width <= N; }
    // Every field of the list lies inside the record, none overlapping.
    static constexpr bool Holds(std::initializer_list<Field> fields) {
        for (const Field& f : fields) {
            if (!Fits(f)) {
                return false;
            }
        }
        return Disjoint(fields);
    }

    uint8_t u8(Field f) const { return raw[f.off]; }
    uint32_t u32(Field f) const { return base::LoadLe32(raw + f.off); }
    int32_t i32(Field f) const { return int32_t(u32(f)); }
    uint64_t u64(Field f) const { return base::LoadLe64(raw + f.off); }
    void set_u8(Field f, uint8_t v) { raw[f.off] = v; }
    void set_u32(Field f, uint32_t v) { base::StoreLe32(raw + f.off, v); }
    void set_u64(Field f, uint64_t v) { base::StoreLe64(raw + f.off, v); }
    // The NUL-terminated text of a field; never reads past the field.
    std::string text(Field f) const {
        size_t n = 0;
        while (n < f.width && raw[f.off + n] != 0) {
            ++n;
        }
        return std::string(reinterpret_cast<const char*>(raw + f.off), n);
    }
    const uint8_t* at(Field f) const { return raw + f.off; }
    // Copies a text into a field, cut so that its NUL fits.
    void set_text(Field f, const std::string& text) {
        size_t n = std::min(text.size(), f.width - 1);
        std::memcpy(raw + f.off, text.data(), n);
        std::memset(raw + f.off + n, 0, f.width - n);
    }
    void set_bytes(Field f, const void* bytes) { std::memcpy(raw + f.off, bytes, f.width); }
    bool equals(Field f, const void* bytes) const {
        return std::memcmp(raw + f.off, bytes, f.width) == 0;
    }
};

// The engine's lasting identifier of a model object (ObjID_tag); it
// survives the end of a session, unlike a handle.
using ObjID_tag = std::array<uint8_t, 156>;

// _DISK_INFO, act 17 (also acts 332 and 340).
struct _DISK_INFO : ByteRecord<3106> {
    static constexpr Field kHandle{4, 8};
    static constexpr Field kId{12, 156};
    static constexpr Field kDiskNumber{336, 4};
    static constexpr Field kBytesPerSector{360, 4};
    static constexpr Field kSectorCount{372, 8};
    // Disk flags: 32 bits at 406, bits 32 to 39 in the byte at 410.
    static constexpr Field kFlags{406, 4};
    static constexpr Field kFlagsHigh{410, 1};
    static constexpr Field kDescription{2770, 40};
    static constexpr Field kDescription2{2810, 40};
    static constexpr Field kBsdName{2850, 256};

    uint64_t flags() const { return u32(kFlags) | uint64_t{u8(kFlagsHigh)} << 32; }
};
static_assert(_DISK_INFO::Holds({_DISK_INFO::kHandle, _DISK_INFO::kId, _DISK_INFO::kDiskNumber,
                                 _DISK_INFO::kBytesPerSector, _DISK_INFO::kSectorCount,
                                 _DISK_INFO::kFlags, _DISK_INFO::kFlagsHigh,
                                 _DISK_INFO::kDescription, _DISK_INFO::kDescription2,
                                 _DISK_INFO::kBsdName}));
static_assert(_DISK_INFO::kBsdName.off + _DISK_INFO::kBsdName.width == _DISK_INFO::kSize);
inline constexpr uint64_t kDiskGpt = 1ull << 2;
inline constexpr uint64_t kDiskCsLogicalVolume = 1ull << 34;
inline constexpr uint64_t kDiskApfsBit35 = 1ull << 35;
inline constexpr uint64_t kDiskApfsContainer = 1ull << 36;

// _PARTITION_INFO, acts 174, 162, 181 and 183.
struct _PARTITION_INFO : ByteRecord<2625> {
    static constexpr Field kHandle{4, 8};
    static constexpr Field kId{12, 156};
    static constexpr Field kNext{360, 8};
    static constexpr Field kFsCode{368, 1};
    static constexpr Field kSectors{385, 8};
    static constexpr Field kStart{449, 8};
    static constexpr Field kSectorSize{497, 4};
    static constexpr Field kDeviceName{535, 256};
    static constexpr Field kMountPoint{791, 256};
    static constexpr Field kUsedSectors{1060, 8};
    static constexpr Field kFlags{1138, 8};
    static constexpr Field kWindows{1162, 4};
    static constexpr Field kLabel{1199, 128};
    static constexpr Field kMbrType{1463, 1};
    static constexpr Field kTypeGuid{1497, 16};
    static constexpr Field kCsGroupName{2269, 128};
    static constexpr Field kCsGroupUuid{2397, 40};
};
static_assert(_PARTITION_INFO::Holds(
    {_PARTITION_INFO::kHandle, _PARTITION_INFO::kId, _PARTITION_INFO::kNext,
     _PARTITION_INFO::kFsCode, _PARTITION_INFO::kSectors, _PARTITION_INFO::kStart,
     _PARTITION_INFO::kSectorSize, _PARTITION_INFO::kDeviceName, _PARTITION_INFO::kMountPoint,
     _PARTITION_INFO::kUsedSectors, _PARTITION_INFO::kFlags, _PARTITION_INFO::kWindows,
     _PARTITION_INFO::kLabel, _PARTITION_INFO::kMbrType, _PARTITION_INFO::kTypeGuid,
     _PARTITION_INFO::kCsGroupName, _PARTITION_INFO::kCsGroupUuid}));
static_assert(_PARTITION_INFO::kDeviceName.off + _PARTITION_INFO::kDeviceName.width ==
              _PARTITION_INFO::kMountPoint.off);
inline constexpr uint8_t kFsNtfs = 4;
inline constexpr uint64_t kPartExtended = 1ull << 1;
inline constexpr uint64_t kPartFreeSpace = 1ull << 6;
inline constexpr uint64_t kPartErroneous = 1ull << 7;
inline constexpr uint64_t kPartBitLocker = 1ull << 20;
inline constexpr uint64_t kPartCsLogicalVolume = 1ull << 24;
inline constexpr uint64_t kPartCsPhysicalVolume = 1ull << 25;
inline constexpr uint64_t kPartApfsStore = 1ull << 26;
inline constexpr uint64_t kPartApfsBit27 = 1ull << 27;

// _PART_FIND_INFO, act 129.
struct _PART_FIND_INFO : ByteRecord<44> {
    static constexpr Field kPrimary{0, 4};
    static constexpr Field kNumber{4, 4};
    static constexpr Field kStart{8, 8};
    static constexpr Field kAddress{16, 8};
    static constexpr Field kDisk{24, 8};
    static constexpr Field kFound{32, 8};
    static constexpr Field kFlags{40, 1};
};
static_assert(_PART_FIND_INFO::Holds({_PART_FIND_INFO::kPrimary, _PART_FIND_INFO::kNumber,
                                      _PART_FIND_INFO::kStart, _PART_FIND_INFO::kAddress,
                                      _PART_FIND_INFO::kDisk, _PART_FIND_INFO::kFound,
                                      _PART_FIND_INFO::kFlags}));
inline constexpr uint8_t kFindByStart = 0x1;
inline constexpr uint8_t kFindHelperFlags = 0x4;

// _REDISTRIBUTE_INFO, acts 543 (208 bytes, with the refusal reason) and 544
// (204 bytes).
struct _REDISTRIBUTE_INFO : ByteRecord<208> {
    static constexpr size_t kRedistributeSize = 204;
    static constexpr Field kHandle{0, 8};
    static constexpr Field kId{8, 156};
    static constexpr Field kPartner{164, 8};
    static constexpr Field kMinSectors{172, 8};
    static constexpr Field kMaxSectors{180, 8};
    static constexpr Field kNewSectors{188, 8};
    static constexpr Field kReason{204, 4};
};
static_assert(_REDISTRIBUTE_INFO::Holds(
    {_REDISTRIBUTE_INFO::kHandle, _REDISTRIBUTE_INFO::kId, _REDISTRIBUTE_INFO::kPartner,
     _REDISTRIBUTE_INFO::kMinSectors, _REDISTRIBUTE_INFO::kMaxSectors,
     _REDISTRIBUTE_INFO::kNewSectors, _REDISTRIBUTE_INFO::kReason}));
static_assert(_REDISTRIBUTE_INFO::kReason.off == _REDISTRIBUTE_INFO::kRedistributeSize);

// _OBJ_ID_QUERY, acts 302 and 313.
struct _OBJ_ID_QUERY : ByteRecord<164> {
    static constexpr Field kHandle{0, 8};
    static constexpr Field kId{8, 156};
};
static_assert(_OBJ_ID_QUERY::Holds({_OBJ_ID_QUERY::kHandle, _OBJ_ID_QUERY::kId}));
static_assert(_OBJ_ID_QUERY::kId.off + _OBJ_ID_QUERY::kId.width == _OBJ_ID_QUERY::kSize);

// _OBJ_CHECK_INFO, acts 36 (32-bit flags) and 327 (flags byte).
struct _OBJ_CHECK_INFO : ByteRecord<168> {
    static constexpr Field kHandle{0, 8};
    static constexpr Field kId{8, 156};
    static constexpr Field kFlags{164, 4};
    static constexpr Field kFlagsByte{164, 1};
};
static_assert(_OBJ_CHECK_INFO::Holds({_OBJ_CHECK_INFO::kHandle, _OBJ_CHECK_INFO::kId,
                                      _OBJ_CHECK_INFO::kFlags}));
inline constexpr uint8_t kCheckFix = 0x1;

// _DISK_HANDLE_INFO, act 21.
struct _DISK_HANDLE_INFO : ByteRecord<12> {
    static constexpr Field kDiskNumber{0, 4};
    static constexpr Field kHandle{4, 8};
};
static_assert(_DISK_HANDLE_INFO::Holds({_DISK_HANDLE_INFO::kDiskNumber,
                                        _DISK_HANDLE_INFO::kHandle}));

// PCHandle__, act 382: the computer's disks.
struct PCHandle__ : ByteRecord<1041> {
    static constexpr Field kCount{0, 1};
    static constexpr Field kSystemPartition{1, 8};
    static constexpr Field kBootCampPartition{9, 8};
    static constexpr size_t kFirstDisk = 17;
    // As many handles as the record holds, whatever its count byte says.
    static constexpr size_t kMaxDisks = (kSize - kFirstDisk) / 8;
    static constexpr Field Disk(size_t i) { return {kFirstDisk + 8 * i, 8}; }
};
static_assert(PCHandle__::Holds({PCHandle__::kCount, PCHandle__::kSystemPartition,
                                 PCHandle__::kBootCampPartition, PCHandle__::Disk(0)}));
static_assert(PCHandle__::Fits(PCHandle__::Disk(PCHandle__::kMaxDisks - 1)));

// t_Layout__, acts 7 and 8: the engine's settings.
struct t_Layout__ : ByteRecord<14100> {
    // "Aggregate logs in global log file(On/Off)", 1 = on.
    static constexpr Field kAggregateLogs{55, 1};
    // Bit 39 "Fault tolerant mode enabled", bits 45 to 47 "Check FS
    // integrity policy (Always/Once/Never)".
    static constexpr Field kOptions{39, 8};
};
static_assert(t_Layout__::Holds({t_Layout__::kAggregateLogs, t_Layout__::kOptions}));
inline constexpr uint64_t kFaultTolerantMode = 1ull << 39;
inline constexpr int kCheckPolicyShift = 45;
inline constexpr uint64_t kCheckPolicyMask = 7ull << kCheckPolicyShift;
inline constexpr uint64_t kCheckPolicyOnce = 1;

// The start-up record of stubInit: the data folder at 8, at most 1023 bytes
// and its NUL.
struct StubInitParams : ByteRecord<1040> {
    static constexpr Field kDataFolder{8, 1024};
};
static_assert(StubInitParams::Holds({StubInitParams::kDataFolder}));

// PROGRESS_FUNCTIONS, act 289: 13 entries in the engine's order; the
// helper fills three.
struct PROGRESS_FUNCTIONS {
    void* Open;
    void* Close;
    void* SetOperation;
    uint32_t (*SetPersent)(void* context, uint32_t bar, uint32_t percent);
    uint32_t (*SetComment)(void* context, uint32_t bar, uint32_t kind, const char* text);
    uint32_t (*Teletype)(void* context, uint32_t bar, uint32_t kind, const char* text, int flag);
    void* RWStatistic;
    void* SetBreakCallback;
    void* AskBreakConfirmation;
    void* EnableCancel;
    void* SetOperationError;
    void* SetState;
    void* SetOperationObject;
};
static_assert(sizeof(PROGRESS_FUNCTIONS) == 104);
static_assert(offsetof(PROGRESS_FUNCTIONS, SetPersent) == 24);
static_assert(offsetof(PROGRESS_FUNCTIONS, SetComment) == 32);
static_assert(offsetof(PROGRESS_FUNCTIONS, Teletype) == 40);
static_assert(offsetof(PROGRESS_FUNCTIONS, AskBreakConfirmation) == 64);
static_assert(offsetof(PROGRESS_FUNCTIONS, SetOperationObject) == 96);

// Act codes.
inline constexpr uint32_t kActReadSettings = 7;
inline constexpr uint32_t kActSaveSettings = 8;
inline constexpr uint32_t kActDiskInfo = 17;
inline constexpr uint32_t kActDiskHandle = 21;
inline constexpr uint32_t kActCheckLayout = 36;
inline constexpr uint32_t kActFindPartition = 129;
inline constexpr uint32_t kActWindowsFlags = 162;
inline constexpr uint32_t kActPartitionInfo = 174;
inline constexpr uint32_t kActCheckFileSystem = 181;
inline constexpr uint32_t kActOpenStep = 258;
inline constexpr uint32_t kActCloseStep = 259;
inline constexpr uint32_t kActApplySteps = 262;
inline constexpr uint32_t kActErrorText = 286;
inline constexpr uint32_t kActProgressFunctions = 289;
inline constexpr uint32_t kActObjectById = 302;
inline constexpr uint32_t kActObjectId = 313;
inline constexpr uint32_t kActFixFileSystem = 327;
inline constexpr uint32_t kActConvertToGpt = 332;
inline constexpr uint32_t kActDeleteAllPartitions = 340;
inline constexpr uint32_t kActComputerDisks = 382;
inline constexpr uint32_t kActFlushLogs = 526;
inline constexpr uint32_t kActRedistributionInfo = 543;
inline constexpr uint32_t kActRedistribute = 544;

// Result codes the helper gives itself.
inline constexpr uint32_t kBadParameter = 0x10060;
inline constexpr uint32_t kObjectNotFound = 0x10014;
inline constexpr uint32_t kNothingFound = 0x1101B;
inline constexpr uint32_t kCannotOpen = 0x10023;

}  // namespace orvact

// The engine's entry points (liborvengine_orvsdk).
extern "C" {
uint32_t stubInit(uint32_t flags, const void* params);
uint32_t stubAct(uint64_t handle, uint32_t code, void* record, uint64_t length);
uint32_t stubDone(void);
}
