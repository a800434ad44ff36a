// Registration of virtual-drive archives in the archive directory: a row
// for the archive, one per listed disk record and one per partition record
// that stands for a volume; their removal; the folders of registered
// archives, which a backup leaves out.
//
// The directory lies above this library: the engine hands its table in
// through IVDArcDirectory (VD_ArcSupp_ArchiveDB_SetDirectory), and every
// call here answers false while none is given.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

struct _DISK_INFO;
struct _PARTITION_INFO;

namespace VD_ArcSupp {

// Columns of the directory, by their index there.
enum VDArcDbColumn : int {
    kColArchiveID = 0,
    kColLocation = 1,
    kColIndexLocation = 3,
    kColHostAddress = 4,
    kColArchiveType = 5,
    kColBaseArchiveID = 6,
    kColSourceID = 7,
    kColSourceDescription = 8,
    kColParentID = 9,
    kColParentType = 10,
    kColCreated = 11,
    kColLongComment = 13,
    kColSize = 14,
    kColArchiveFlags = 15,
};

// Row kinds ("ArchiveType").
inline constexpr int kRowArchive = 6;
inline constexpr int kRowDisk = 8;
inline constexpr int kRowPartition = 9;
inline constexpr int kRowHyperV = 10;
inline constexpr int kRowArchiveBit12 = 11;

// One row as column index and text, in the order the row is built.
using VDArcDbFields = std::vector<std::pair<int, std::string>>;

class IVDArcDirectory {
public:
    virtual bool Exists(uint64_t id) = 0;
    virtual void Insert(const VDArcDbFields& fields) = 0;
    // Updates the row whose "ArchiveID" is `id` with the fields.
    virtual void Update(uint64_t id, const VDArcDbFields& fields) = 0;
    // Removes the rows of `id`; true when there was one.
    virtual bool Remove(uint64_t id) = 0;
    // Every row: its identifier, "IndexLocation" and "HostAddress".
    struct RowPlace {
        uint64_t id;
        std::string indexLocation;
        std::string hostAddress;
    };
    virtual std::vector<RowPlace> Places() = 0;
    // Opens a transaction and commits it at once; false when the table
    // gives none.
    virtual bool Commit() = 0;
    // "SourceID" and "SourceDescription" of a disk or partition record.
    virtual VDArcDbFields DiskSource(const _DISK_INFO* disk) = 0;
    virtual VDArcDbFields PartSource(_PARTITION_INFO* part) = 0;
    // "arc{%04u,%02u,%08x}".
    virtual std::string DescribeFlags(uint32_t count, uint32_t level, uint32_t flags) = 0;
    // "%08x%08x" of an identifier, high word first.
    virtual std::string GuidText(uint64_t id) = 0;

protected:
    ~IVDArcDirectory() = default;
};
void VD_ArcSupp_ArchiveDB_SetDirectory(IVDArcDirectory* directory);
IVDArcDirectory* VD_ArcSupp_ArchiveDB_GetDirectory();

// What the rows are made of, taken from an archive's descriptor.
struct VDArcDbPart {
    uint64_t guid = 0;
    _PARTITION_INFO* info = nullptr;  // its information record
    uint32_t infoFlags = 0;           // the record's flags (offset 1138)
    bool masks = false;               // mask list 1 or 2 not empty
    bool fileLevel = false;           // partition record flag bit 3
    // False for a later member of a volume-manager volume: only the
    // first member gets a row.
    bool firstOfVolume = true;
};
struct VDArcDbDisk {
    uint64_t guid = 0;
    const _DISK_INFO* info = nullptr;
    std::string imagePath;
    uint64_t size = 0;       // the index file and this disk's images
    bool fileLevel = false;  // disk record flag bit 1
    std::vector<VDArcDbPart> parts;
};
struct VDArcDbArchive {
    uint64_t guid = 0;
    uint64_t parentGuid = 0;  // increments
    uint32_t archiveFlags = 0;
    uint32_t containerType = 0;
    uint32_t vvhdOptions = 0;  // descriptor offset 178: bits 0-2 level, bit 8 password
    bool exclusions = false;   // the archive's exclusion or writer list not empty
    int32_t created = 0;
    std::string label;
    std::string indexPath;
    std::string hostPath;  // empty: none
    uint64_t size = 0;     // all files
    uint32_t diskRecords = 0;
    std::vector<VDArcDbDisk> disks;
};

// Archive flag bits that decide a registration.
inline constexpr uint32_t kArcFlagIncrement = 1u << 0;
inline constexpr uint32_t kArcFlagFileLevel = 1u << 4;
inline constexpr uint32_t kArcFlagHyperV = 1u << 11;
inline constexpr uint32_t kArcFlagBit12 = 1u << 12;
inline constexpr uint32_t kArcFlagJobDatabase = 1u << 14;

// The rows of `arc`: true when written and committed. Not for a job-
// database archive, nor, with `updateOnly`, for one not yet registered,
// nor during the restart-log replay (`replaying`) for one registered.
bool VD_ArcSupp_ArchiveDB_AddVDArcRows(const VDArcDbArchive& arc, bool updateOnly, bool pinned,
                                       bool replaying);
// Removes the rows of one identifier; true when there were some and the
// removal was committed.
bool VD_ArcSupp_ArchiveDB_RemoveVDArcRows(uint64_t id);
// Removes the rows of an archive, its disks and their partitions; true
// when any was removed.
bool VD_ArcSupp_ArchiveDB_RemoveVDArcRows(const VDArcDbArchive& arc);
// A mask list (texts each NUL-terminated, ended by an empty one; the
// caller frees it with delete[]) of the folders of registered archives
// that sit in a folder of their own name; true when not empty.
bool VD_ArcSupp_ArchiveDB_GetVDArcPaths(char** out);

// The flag word of a row: `count` rows of the archive, `level` its
// compression.
uint32_t VD_ArcSupp_ArchiveDB_FlagWord(const VDArcDbArchive& arc, bool pinned, bool partitions3,
                                       bool partitions4, bool fileLevel);

}  // namespace VD_ArcSupp

class CModelRoot;
struct _STUB_FILE_INFO;
namespace VD_Arc {
struct VDArc;
using _VDGuid = uint64_t;
}  // namespace VD_Arc

namespace VD_ArcSupp {

// The rows of a descriptor whose index file is `indexFile`: its listed
// disks and partitions; `size` 0 takes the size of the index file and the
// images. True when written and committed.
bool VD_ArcSupp_ArchiveDB_AddVDArc(CModelRoot* manager, VD_Arc::VDArc* arc,
                                   const _STUB_FILE_INFO* indexFile, bool updateOnly, bool pinned,
                                   unsigned long long size);
bool VD_ArcSupp_ArchiveDB_RemoveVDArc(VD_Arc::_VDGuid* id);
bool VD_ArcSupp_ArchiveDB_RemoveVDArc(VD_Arc::VDArc* arc);
// What the rows of a descriptor are made of; the information records live
// in `records` (which the caller keeps while it uses the result).
struct VDArcDbRecords;
VDArcDbArchive VD_ArcSupp_ArchiveDB_Describe(const VD_Arc::VDArc* arc, const char* indexPath,
                                             VDArcDbRecords* records);
struct VDArcDbRecords {
    std::vector<std::vector<uint8_t>> disks;
    std::vector<std::vector<uint8_t>> parts;
};

}  // namespace VD_ArcSupp
