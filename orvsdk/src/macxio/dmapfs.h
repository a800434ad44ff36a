// APFS through DiskManagement: which IORegistry media are APFS stores,
// containers and volumes, the minimum size of a physical store with and
// without its local Time Machine snapshots, resizing a container through
// one of its stores, the stores of a volume, and the local snapshots of a
// mounted volume.
#pragma once

#include <atomic>
#include <cstdint>
#include <set>
#include <string>
#include <vector>

#include "bio_live.h"
#include "diskarb/diskarb.h"
#include "iokit/iokit.h"

enum BioApfsMediaKind : uint32_t {
    kApfsNone = 0,
    kApfsPhysicalStore = 1,
    kApfsContainer = 2,
    kApfsVolume = 3,
};

// 0 with *kind, 0x10060 for a name the IORegistry does not have, or an IOKit
// code.
uint32_t BIO_APFS_CheckMedia(const char* device, uint32_t* kind);
// The container's media ("AppleAPFSMedia") of a store, retained; 0 if none.
plat::io_registry_entry_t CreateApfsContainerIoObjectForStore(const char* store);
// The smallest store size with local snapshots and once they are deleted.
uint32_t BIO_APFS_QueryMinSize(const char* store, uint64_t* minWith, uint64_t* minWithout,
                               uint64_t* used);
// Resizes the store's container to newSize bytes, deleting the container's
// local Time Machine snapshots first; *outSize is set only on success.
uint32_t BIO_APFS_ResizePhysicalStoreDm(const char* store, uint64_t newSize, uint64_t* outSize,
                                        BioPercentCallback percent, BioMessageCallback message,
                                        void* context);
// Adds to `names` the whole disks ("disk0") of the volume's physical stores.
void FindDrivesRelateToAPFSVolume(plat::DASessionRef session, plat::DADiskRef volume,
                                  std::set<std::string>* names);
bool BIO_APFS_ResizeAvailable();

// A store as the disk model keeps it, shared between partition copies.
class CApfsPhysicalStore {
public:
    bool snapshotSpaceReclaimable = false;
    bool limitsKnown = false;
    uint64_t minimumSize = 0;  // once local snapshots are deleted
    uint64_t used = 0;
    uint64_t snapshotReserved = 0;  // the minimum with snapshots less minimumSize

    uint32_t Retain();
    // The count left; the description is freed when it reaches 0.
    uint32_t Release();

private:
    friend CApfsPhysicalStore* CreateApfsPhysicalStoreNative(const char*, uint32_t*);
    friend CApfsPhysicalStore* CreateApfsPhysicalStoreExternal();
    CApfsPhysicalStore() = default;
    ~CApfsPhysicalStore() = default;
    std::atomic<uint32_t> m_refs{1};
};

// A description of an APFS physical store, or null with *code (0x12002 for
// a device that is no physical store). A store whose limits could not be
// had is described with limitsKnown false and code 0.
CApfsPhysicalStore* CreateApfsPhysicalStoreNative(const char* device, uint32_t* code);
CApfsPhysicalStore* CreateApfsPhysicalStoreExternal();
uint32_t InitApfsPhysicalStore(CApfsPhysicalStore* store, const char* device);

// Local snapshots of a mounted volume.
struct LocalSnapshotList {
    std::vector<std::string> names;
};
// The snapshot names, or null when there are none or they cannot be listed.
LocalSnapshotList* ListLocalSnapshots(const char* mountPath);
// Deletes the Time Machine snapshots of the list by their dates; true.
bool DeleteLocalSnapshots(const LocalSnapshotList* list);
void FreeLocalSnapshotsList(LocalSnapshotList* list);
