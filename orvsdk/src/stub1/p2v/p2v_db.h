// The physical-to-virtual database: which virtual-machine products a
// conversion can target, which Windows versions each runs and which
// virtual hardware it offers them. The facts come from the XML file named
// by the settings, read on the first query that needs it.
#pragma once

#include <cstddef>
#include <cstdint>

class CLogFile;
struct P2vParameters_xml_t;

// The records of the queries: byte-packed, little-endian, owned by the
// caller. Pointers are 8 bytes at any offset.
namespace p2vrec {
// _VIRTUAL_MACHINE_TARGETS
inline constexpr size_t kTargetsSize = 8;
inline constexpr size_t kTargetsTlist = 0, kTargetsTargets = 4;
// _VIRTUAL_MACHINE_OS_INFO
inline constexpr size_t kOsInfoSize = 24;
inline constexpr size_t kOsInfoOs = 0, kOsInfoName = 4, kOsInfoMinMemory = 12,
                        kOsInfoRecMemory = 16, kOsInfoMaxMemory = 20;
// _VIRTUAL_MACHINE_TARGET_INFO
inline constexpr size_t kTargetInfoSize = 28;
inline constexpr size_t kTargetInfoTarget = 0, kTargetInfoOs = 4, kTargetInfoName = 8,
                        kTargetInfoFirst = 16, kTargetInfoCount = 20, kTargetInfoRecommended = 24;
// _VIRTUAL_MACHINE_TARGET_VERSION_INFO
inline constexpr size_t kVersionInfoSize = 72;
inline constexpr size_t kVersionTarget = 0, kVersionVersion = 4, kVersionOs = 8, kVersionName = 12,
                        kVersionMinMemory = 20, kVersionMaxMemory = 24, kVersionMaxProcessors = 28,
                        kVersionVmFlags = 32, kVersionConfigFormats = 36,
                        kVersionRecommendedFormat = 40, kVersionDevices = 44,
                        kVersionDefaultDevices = 48, kVersionDiskController = 52,
                        kVersionNetworkTypes = 56, kVersionRecommendedNetwork = 60,
                        kVersionDiskTemplate1 = 64, kVersionDiskTemplate2 = 68;
// _VIRTUAL_MACHINE_DRIVE_CREATE_PARAMS
inline constexpr size_t kCreateParamsSize = 40;
inline constexpr size_t kCreateCode = 0, kCreateVendor = 4, kCreateMinSize = 8, kCreateMaxSize = 16,
                        kCreateOptions = 24, kCreateAttributes = 28, kCreateIntermediaryVendor = 32,
                        kCreateIntermediaryAttributes = 36;
// _VIRTUAL_MACHINE_DEVICE_INFO
inline constexpr size_t kDeviceInfoSize = 52;
inline constexpr size_t kDeviceTarget = 0, kDeviceVersion = 4, kDeviceFormat = 8,
                        kDeviceDevice = 12, kDeviceOs = 16, kDeviceName = 20, kDeviceSubtypes = 28,
                        kDeviceDefaultSubtype = 32, kDeviceMaxSlots = 36, kDeviceSlots = 40,
                        kDeviceMinQuantity = 44, kDeviceMaxQuantity = 48;
// _VIRTUAL_MACHINE_DEVICE_SUBTYPE_INFO
inline constexpr size_t kSubtypeInfoSize = 16;
inline constexpr size_t kSubtypeDevice = 0, kSubtypeSubtype = 4, kSubtypeName = 8;
// _VIRTUAL_MACHINE_VM_ADJUST_INFO, the machine description at vmOffset.
inline constexpr size_t kAdjustSize = 57;
inline constexpr size_t kAdjustTarget = 0, kAdjustVersion = 4, kAdjustFormat = 8,
                        kAdjustVmOffset = 12, kAdjustDevices = 16, kAdjustSubtypes = 20,
                        kAdjustNeedDriver = 56;
inline constexpr size_t kMachineHeaderSize = 32;
inline constexpr size_t kMachineOs = 4, kMachineDeviceCount = 12, kMachineDeviceOffset = 16;
inline constexpr size_t kMachineDeviceSize = 44;
inline constexpr size_t kMachineDeviceType = 0, kMachineDeviceSubtype = 4, kMachineDeviceParent = 8,
                        kMachineDeviceValue = 12;
// _VIRTUAL_MACHINE_DRIVE_LOCATION
inline constexpr size_t kLocationSize = 205;
inline constexpr size_t kLocationTarget = 0, kLocationVersion = 4, kLocationFormat = 8,
                        kLocationOnPartition = 12, kLocationPartition = 13, kLocationDir = 177,
                        kLocationName = 185, kLocationPath = 193, kLocationFlags = 201;
}  // namespace p2vrec

// Holds the database file's path and the tree read from it, once read.
class DelayedXmlLoader {
public:
    // A path of more than 255 bytes is refused rather than cut (a cut path
    // would name another file): the loads then fail.
    explicit DelayedXmlLoader(const char* path);
    ~DelayedXmlLoader();
    DelayedXmlLoader(const DelayedXmlLoader&) = delete;
    DelayedXmlLoader& operator=(const DelayedXmlLoader&) = delete;

    // The tree, read on the first call; a failed read keeps nothing, so the
    // next call reads again. 0, 0x10060 (null out), 0x1001A or the reader's
    // code; *out is null after a failure.
    uint32_t GetP2vParameters_xml(P2vParameters_xml_t** out);
    void ReleaseP2vParameters_xml();

private:
    char m_path[256] = {};
    bool m_pathValid = false;
    P2vParameters_xml_t* m_params = nullptr;
};

class VrdP2VDB {
public:
    VrdP2VDB() = default;
    VrdP2VDB(const VrdP2VDB&) = delete;
    VrdP2VDB& operator=(const VrdP2VDB&) = delete;

    virtual void Destroy() = 0;
    // The OR of the ids of the operating systems the file lists; 0 when it
    // cannot be read.
    virtual uint32_t GetOses() = 0;
    // Each fills its record (p2vrec) and answers 0 or an engine code:
    // 0x10060 bad record or not found, 0x10063 file unreadable, 0x1001A
    // no memory.
    virtual uint32_t GetTargets(void* record) = 0;
    virtual uint32_t GetOSInfo(void* record) = 0;
    virtual uint32_t GetTargetInfo(void* record) = 0;
    virtual uint32_t GetTargetVersionInfo(void* record) = 0;
    virtual uint32_t GetVirtualDriveCreateParams(void* record) = 0;
    virtual uint32_t GetDeviceInfo(void* record) = 0;
    virtual uint32_t GetDeviceSubtypeInfo(void* record) = 0;
    // The record must extend over the machine description it points at
    // (P2V_CheckVmAdjustRecord).
    virtual uint32_t GetVmAdjustInfo(void* record) = 0;
    // Allocates the path into the record; FreeDriveLocation releases it.
    virtual uint32_t GetDriveLocation(void* record) = 0;
    virtual void FreeDriveLocation(void* record) = 0;

protected:
    virtual ~VrdP2VDB() = default;
};

class VrdP2VImplOverXml final : public VrdP2VDB {
public:
    explicit VrdP2VImplOverXml(const char* path);

    void Destroy() override;
    uint32_t GetOses() override;
    uint32_t GetTargets(void* record) override;
    uint32_t GetOSInfo(void* record) override;
    uint32_t GetTargetInfo(void* record) override;
    uint32_t GetTargetVersionInfo(void* record) override;
    uint32_t GetVirtualDriveCreateParams(void* record) override;
    uint32_t GetDeviceInfo(void* record) override;
    uint32_t GetDeviceSubtypeInfo(void* record) override;
    uint32_t GetVmAdjustInfo(void* record) override;
    uint32_t GetDriveLocation(void* record) override;
    void FreeDriveLocation(void* record) override;

private:
    ~VrdP2VImplOverXml() override = default;

    char m_path[256] = {};
    DelayedXmlLoader m_loader;
};

// 0 when an adjustment record of `length` bytes holds the machine
// description its offsets and count describe; else 0x10060.
uint32_t P2V_CheckVmAdjustRecord(const void* record, size_t length);

// The database over the file at `path` (not read yet); `log`, when given,
// takes the database's lines. Null when it cannot be made.
VrdP2VDB* CreateP2vDbOverXml(const char* path, CLogFile* log);

// The engine's database, made by its first entry call and destroyed by its
// shut-down; null while there is none.
extern VrdP2VDB* g_P2VDB;
