// CoreStorage through DiskManagement: telling physical and logical volumes
// apart, their names and UUIDs, resizing a logical/physical volume stack
// with a size correction and retries, its minimum, and creating a group
// with one logical volume.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "bio_live.h"
#include "dm_delegate.h"

enum BioCoreStorageKind : uint32_t {
    kNotCoreStoragePart = 0,
    kCoreStoragePhysicalVolume = 1,
    kCoreStorageLogicalVolume = 2,
};

uint32_t BIO_CoreStorageCheckoutPartition(const char* device);
const char* BIO_CoreStorageGetGroupName(const char* device, char* out, size_t size);
const char* BIO_CoreStorageGetGroupUuid(const char* device, char* out, size_t size);
const char* BIO_CoreStorageGetVolumeName(const char* device, char* out, size_t size);
const char* BIO_CoreStorageGetVolumeUuid(const char* device, char* out, size_t size);

// Resizes the stack of logical volume `lv` on physical volume `pv` of disk n
// to newSize bytes. Without DiskManagement's CoreStorage support the answer
// is 0x10092 (not supported), never success.
uint32_t BIO_CoreStorage_Resize(const char* lv, const char* pv, uint32_t n, uint64_t newSize,
                                BioPercentCallback percent, BioMessageCallback message,
                                void* context);
// DiskManagement's "MinForCSResizeStack"; the status unmapped, or 0x10022.
int32_t BIO_CoreStorage_QueryShrinkPv(const char* lv, const char* pv, uint64_t* minimum);
uint32_t BIO_CoreStorage_CreateLogicalVolume(const char* const* pvs, uint32_t count,
                                             const char* group, const char* volume,
                                             BioPercentCallback percent, BioMessageCallback message,
                                             void* context);

inline constexpr int32_t kCSErrResizeTooSmall = -69742;
inline constexpr uint64_t kCSMaxCorrection = 0x20000000;  // 512 MiB

int32_t CSResizeStack(const char* lv, uint64_t newSize, const char* pv, BioPercentCallback percent,
                      BioMessageCallback message, void* context);
int32_t CSGetMinResizeLimit(const char* lv, const char* pv, uint64_t* minimum);
int32_t CSCreateLogicalVolume(const char* const* pvs, uint32_t count, const char* group,
                              const char* volume, BioPercentCallback percent,
                              BioMessageCallback message, void* context);
int32_t CSCreateGroup(plat::DMManager* manager, plat::DMCoreStorage* coreStorage,
                      const char* const* pvs, uint32_t count, const char* group);
int32_t CreatePartitioningMap(plat::DASessionRef session, plat::DADiskRef disk, plat::CFTypeRef map,
                              BioPercentCallback percent, BioMessageCallback message,
                              void* context);
// Into the global log.
void LogInfo(const char* format, ...) __attribute__((format(printf, 1, 2)));

class OrvCoreStorageGroup;
class OrvCoreStorageVolume;

// A delegate that also owns what a CoreStorage creation needs.
class OrvCoreStorage : public DMDelegate {
public:
    // Null from Create without DMCoreStorage.
    static OrvCoreStorage* Create(BioPercentCallback percent, BioMessageCallback message,
                                  void* context);
    ~OrvCoreStorage() override;

    OrvCoreStorageGroup* newGroupForPhysicalVolumes(const char* const* pvs, uint32_t count,
                                                    const char* name);
    OrvCoreStorageVolume* newVolumeMaxSizeOnGroup(OrvCoreStorageGroup* group, const char* name);
    plat::DMManager* dmManager() const { return m_manager; }
    void setDmManager(plat::DMManager* manager) { m_manager = manager; }
    plat::DMCoreStorage* coreStorage() const { return m_coreStorage; }

private:
    OrvCoreStorage(BioPercentCallback percent, BioMessageCallback message, void* context);
    plat::DMManager* m_manager = nullptr;
    plat::DMCoreStorage* m_coreStorage = nullptr;
    plat::DASessionRef m_session = nullptr;
};

class OrvCoreStorageGroup {
public:
    // Null when no group has the name.
    static OrvCoreStorageGroup* Create(const char* name, OrvCoreStorage* coreStorage);
    const std::string& name() const { return m_name; }
    void setName(const std::string& n) { m_name = n; }
    const std::string& uuid() const { return m_uuid; }
    void setUuid(const std::string& u) { m_uuid = u; }

private:
    std::string m_name, m_uuid;
};

class OrvCoreStorageVolume {
public:
    static OrvCoreStorageVolume* Create(const char* name, OrvCoreStorageGroup* group,
                                        OrvCoreStorage* coreStorage);
    const std::string& name() const { return m_name; }
    void setName(const std::string& n) { m_name = n; }
    const std::string& uuid() const { return m_uuid; }
    void setUuid(const std::string& u) { m_uuid = u; }

private:
    std::string m_name, m_uuid;
};
