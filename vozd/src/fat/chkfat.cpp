// The FAT12, FAT16 and FAT32 consistency check. It reads only: the boot
// sector (or its backup, or parameters guessed from where the FAT copies
// lie), FSInfo, the FAT copies, every directory entry with the chain it
// names, the OS/2 extended-attribute file and the FAT values, and reports
// each finding to the sink. Walks are iterative and never enter a cluster
// twice, so a damaged volume cannot loop or exhaust the stack.
#include <strings.h>

#include <algorithm>
#include <cstdarg>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "base/byte_order.h"
#include "vozd/src/fat/fat.h"
#include "vozd/src/fat/fat_fs.h"
#include "vozd/src/fs_type_bits.h"

namespace VOZD {
namespace {

constexpr uint64_t kCheckMount = 0x10000002;  // boot image given, not read again
// Chosen by InitFS when a fix was asked for. The volume is set read-only right after the mount in
// both cases.
constexpr uint64_t kCheckMountFix = 0x10000000;
constexpr uint32_t kFindingLevel = 1;
// Deeper than any path a system would open; the visited set already ends
// cycles, so this only bounds the tables held at once.
constexpr uint32_t kMaxDepth = 128;

// `v & (v - 1)` clears the lowest set bit, so nothing remains of a power of two: 512 & 511 = 0.
// Zero would pass that test too and is refused by itself.
bool IsPow2(uint64_t v) {
    return v != 0 && (v & (v - 1)) == 0;
}

// Upper case for ASCII and Latin-1, used when there is no string service. 0xF7 is the division
// sign and has no upper case. 0xFF is left alone because its upper case lies outside Latin-1.
uint16_t UpUnit(uint16_t c) {
    if (c >= 'a' && c <= 'z') {
        return uint16_t(c - 32);
    }
    if ((c >= 0xE0 && c <= 0xFE && c != 0xF7)) {
        return uint16_t(c - 32);
    }
    return c;
}

// Turns UTF-16 into UTF-8 for paths and messages. A surrogate without its partner is not refused:
// it is written as a three-byte sequence like any other unit, so a damaged name still gives some
// text.
void AppendUtf8(std::string* out, const std::u16string& name) {
    for (size_t i = 0; i < name.size(); ++i) {
        uint32_t c = uint16_t(name[i]);
        if (c >= 0xD800 && c < 0xDC00 && i + 1 < name.size() && uint16_t(name[i + 1]) >= 0xDC00 &&
            uint16_t(name[i + 1]) < 0xE000) {
            // Joins a surrogate pair, and the extra step of `i` skips its second half. 0xD83D
            // 0xDE00 gives 0x10000 + (0x3D << 10) + 0x200 = 0x1F600.
            c = 0x10000 + ((c - 0xD800) << 10) + (uint16_t(name[i + 1]) - 0xDC00);
            ++i;
        }
        if (c < 0x80) {
            out->push_back(char(c));
        } else if (c < 0x800) {
            // The shift binds tighter than the OR. 0xE9 becomes 0xC0 | 3 and 0x80 | 0x29, the
            // bytes C3 A9.
            out->push_back(char(0xC0 | c >> 6));
            out->push_back(char(0x80 | (c & 63)));
        } else if (c < 0x10000) {
            out->push_back(char(0xE0 | c >> 12));
            out->push_back(char(0x80 | ((c >> 6) & 63)));
            out->push_back(char(0x80 | (c & 63)));
        } else {
            out->push_back(char(0xF0 | c >> 18));
            out->push_back(char(0x80 | ((c >> 12) & 63)));
            out->push_back(char(0x80 | ((c >> 6) & 63)));
            out->push_back(char(0x80 | (c & 63)));
        }
    }
}

// The readable short name of an entry ("NAME.EXT"), with the case bits of
// byte 12 applied when `withCase`.
std::string Readable(const uint8_t* e, bool withCase) {
    // Room for 8 characters, the dot, 3 characters and a closing zero.
    char buffer[13];
    uint16_t length = 0;
    CFatDir::GetEntryShortName(e, buffer, withCase, &length);
    return std::string(buffer, length);
}

std::u16string Widen(const std::string& s) {
    std::u16string w;
    // The bytes are read as unsigned, so 0xE9 becomes 0x00E9. A signed char would be extended to
    // 0xFFE9 and match no name.
    for (unsigned char c : s) {
        w.push_back(char16_t(c));
    }
    return w;
}

// A directory being walked: its table, where the walk stands and the names
// met so far.
struct NameNode {
    // The hashes are a quick filter only. Two names with equal hashes are still compared by
    // SameNames. `longHash` is 0 for an entry without a long name.
    uint32_t shortHash;
    uint32_t longHash;
    std::string shortName;  // readable, without case
    std::u16string longName;
};

// One open directory on the stack of ScanDir. Its place is kept in `next`, so the walk can go down
// into a subdirectory and later carry on behind the entry that named it.
struct DirFrame {
    CFatDir* dir = nullptr;  // the root is the volume's, the others the walk's
    // The destructor destroys the directory object only when this is set. The root object belongs
    // to the mounted volume and must outlive its frame.
    bool owned = false;
    uint32_t next = 0;
    // Length of `m_path` for this directory, its closing slash included. Cutting the path back to
    // it removes whatever deeper entries had added.
    size_t pathLength = 0;
    // The start cluster of the directory above, which the ".." entry is checked against.
    uint32_t parentStart = 0;
    bool root = false;
    // Set when the ".." entry has been read. In a subdirectory, an ordinary entry that comes
    // before it ends the directory with a finding.
    bool dotDot = false;
    std::vector<NameNode> names;
    const uint8_t* Table() const { return dir->Table(); }
    uint32_t Slots() const { return dir->SlotCount(); }
    uint32_t Start() const { return dir->StartCluster(); }
    ~DirFrame() {
        if (owned) {
            dir->Destroy();
        }
    }
};

// A file whose entry names an extended-attribute handle. CheckFatEntry collects these during the
// walk and CheckEaFile ticks them off. One left unmatched is reported at the end.
struct EaOwner {
    uint16_t handle;
    std::string name;
    bool matched;
};

// Holds the state of one check. DoCheck picks a boot sector and mounts the volume through InitFS,
// then the walk fills `m_map` with each cluster a chain reaches. CheckBitmap compares that map
// with the driver's view of used clusters at the end, so the passes before it must have filled the
// map.
class CCheckFat {
public:
    CCheckFat(api::IBaseMemoryManager* mm, api::IDeviceRWBlock* device, api::IBaseStringManager* sm,
              api::ITime* time, api::IMessage* sink, api::IBaseLog* log, const OptCheck* options)
        : m_mm(mm),
          m_device(device),
          m_sm(sm),
          m_time(time),
          m_sink(sink),
          m_log(log),
          m_fix(options->fix != 0) {}
    ~CCheckFat() { DropVolume(); }

    Result DoCheck();
    const CHKDSK_INFO& Info() const { return m_info; }

private:
    Result ReadBeginOfVolume(uint32_t blocks);
    bool IsFATtable(uint64_t sector);
    Result InitFS(uint32_t sector);
    Result CheckBootSector();
    Result GuessParameters();
    Result CheckFSInfoSector();
    Result CheckBackupBootSector();
    Result CompareFATtables();
    Result ScanSubdirectoryTree(bool metaOnly);
    Result ScanDir(bool metaOnly);
    Result ProcessSet(DirFrame& frame, std::vector<std::unique_ptr<DirFrame>>& stack, bool metaOnly,
                      uint32_t slot, uint32_t* after, bool* stop);
    uint32_t CheckFatEntry(const DirFrame& frame, uint32_t slot, uint32_t* slots);
    static uint32_t CheckShortName(const uint8_t* e);
    static uint32_t CheckLongName(const uint16_t* units, uint32_t count);
    static uint32_t CheckDate(uint16_t date);
    static uint32_t CheckTime(uint16_t time);
    void FillSearchInfo(const DirFrame& frame, uint32_t slot, uint32_t slots, FATSearchInfo* info);
    void PrintSearchInfo(const FATSearchInfo& info);
    uint32_t CheckIsNameUnical(DirFrame& frame, const FATSearchInfo& info);
    uint32_t NameHash(const std::u16string& name) const;
    // Whether a name of `node` equals a name of `other`, ignoring case.
    Result SameNames(const NameNode& node, const NameNode& other, bool* same);
    Result BuildMap(uint32_t first, uint64_t size, bool directory, bool* crossed);
    EaOwner* GetEaFile(uint16_t handle);
    // The entry's extended-attribute handle; 0 for none (FAT32 has none).
    uint16_t EaHandleOf(const uint8_t* e) const {
        const uint32_t h = m_fs->GetEaHandle(e);
        return h == 0xFFFFFFFF ? 0 : uint16_t(h);
    }
    Result CheckEaFile();
    Result ScanFATtable();
    Result CheckBitmap();
    void ChkError(uint32_t kind, uint64_t p1, uint64_t p2, const char* name);
    void Finding(const char* format, ...) __attribute__((format(printf, 2, 3)));
    void Trace(const char* format, ...) __attribute__((format(printf, 2, 3)));
    void Say(const char* format, ...) __attribute__((format(printf, 2, 3)));
    void DropVolume();
    // A number beyond the map counts as not mapped, so callers may ask about any cluster. The map
    // is made of whole words and can reach a little past `m_maxLcn`.
    bool Mapped(uint32_t c) const {
        return c < m_map.size() * 64 && ((m_map[c >> 6] >> (c & 63)) & 1);
    }
    // Cluster 130 is bit 2 of word 2. Numbers from `m_maxLcn` on are ignored, which keeps the
    // write inside the vector and the used count right.
    void Map(uint32_t c) {
        if (c < m_maxLcn) {
            m_map[c >> 6] |= uint64_t(1) << (c & 63);
        }
    }
    // The name a finding is reported under: the entry being examined when one is set, otherwise
    // the path the walk has reached.
    const char* NameOr() const {
        return m_entryName.empty() ? m_path.c_str() : m_entryName.c_str();
    }

    api::IBaseMemoryManager* m_mm;
    api::IDeviceRWBlock* m_device;
    api::IBaseStringManager* m_sm;
    api::ITime* m_time;
    api::IMessage* m_sink;
    api::IBaseLog* m_log;
    bool m_fix;
    CFileSystemFat* m_fs = nullptr;
    api::IDeviceRWBlock* m_devices[1] = {};
    CHKDSK_INFO m_info{};
    uint32_t m_findings = 0;

    // The first blocks of the device, read once. The boot sectors, FSInfo and most tests for a FAT
    // head are served from here.
    std::vector<uint8_t> m_start;
    uint32_t m_blockSize = 4096;
    // Whole blocks that were really read. The buffer can be longer, with zeros behind them, so
    // bounds are taken from this count.
    uint32_t m_blocks = 0;
    FatBootSector m_bpb{};
    // The same 512 bytes as `m_bpb`, seen as raw bytes. A change through either one shows in the
    // other.
    uint8_t* const m_boot = reinterpret_cast<uint8_t*>(&m_bpb);
    uint32_t m_sectorSize = 512;
    uint32_t m_clusterSize = 0;
    uint32_t m_fatSize = 0;
    uint32_t m_firstRoot = 0;
    uint32_t m_rootSectors = 0;
    uint32_t m_firstData = 0;
    // One past the last valid cluster number. Clusters are numbered from 2, so this is the cluster
    // count plus 2.
    uint32_t m_maxLcn = 0;
    uint64_t m_type = 0;
    uint32_t m_devSectorSize = 512;
    uint64_t m_devSectors = 0;
    bool m_primary = false;

    std::vector<uint64_t> m_map;
    // Indexed by start cluster and marked when a directory is entered. This is what ends a cycle
    // of directories.
    std::vector<bool> m_dirSeen;
    std::string m_path;
    std::string m_entryName;
    uint32_t m_depth = 0;
    uint64_t m_files = 0;
    uint64_t m_dirs = 0;
    uint64_t m_bytes = 0;
    uint64_t m_bad = 0;
    uint64_t m_badFragments = 0;
    uint64_t m_lastBadFragment = 0;
    uint32_t m_eaStart = 0;
    FATSearchInfo m_eaSet{};
    std::vector<EaOwner> m_owners;
};

void CCheckFat::Trace(const char* format, ...) {
    if (m_log == nullptr) {
        return;
    }
    char line[512];
    va_list args;
    va_start(args, format);
    std::vsnprintf(line, sizeof(line), format, args);
    va_end(args);
    // The finished text is passed as an argument, not as the format. A percent sign in a file name
    // from the volume is then printed and not interpreted.
    m_log->Trace(4, 0, "%s", line);
}

// For notes that are no findings: the sink gets them as information, and neither the count nor the
// status changes.
void CCheckFat::Say(const char* format, ...) {
    char line[512];
    va_list args;
    va_start(args, format);
    std::vsnprintf(line, sizeof(line), format, args);
    va_end(args);
    if (m_sink != nullptr) {
        m_sink->PutMessage(api::kMsgInfo, "%s", line);
    }
    if (m_log != nullptr) {
        m_log->Trace(4, 0, "%s", line);
    }
}

// A finding with its own message (the volume-wide checks).
void CCheckFat::Finding(const char* format, ...) {
    char line[512];
    va_list args;
    va_start(args, format);
    std::vsnprintf(line, sizeof(line), format, args);
    va_end(args);
    ++m_findings;
    // The status leaves 1 only once. DoCheck reports a clean volume only if it is still 1 at the
    // end, so a single finding rules that out.
    if (m_info.Status == 1) {
        m_info.Status = kCheckErrorsLeft;
    }
    if (m_sink != nullptr) {
        m_sink->PutMessage(kFindingLevel, "%s", line);
    }
    if (m_log != nullptr) {
        m_log->Trace(2, 0, "%s", line);
    }
}

// Reports a finding by its number. What `p1` and `p2` hold depends on `kind`: cluster and length
// for 3, byte size and cluster count for 7, the slot for 5 and 6. With no name given, NameOr
// supplies one.
void CCheckFat::ChkError(uint32_t kind, uint64_t p1, uint64_t p2, const char* name) {
    if (name == nullptr) {
        name = NameOr();
    }
    ++m_findings;
    if (m_info.Status == 1) {
        m_info.Status = kCheckErrorsLeft;
    }
    if (m_log != nullptr) {
        m_log->Trace(2, 0, "p1=0x%lx p2=0x%lx in %s", static_cast<unsigned long>(p1),
                     static_cast<unsigned long>(p2), name);
    }
    // Without a sink the finding has still been counted, logged and entered in the status. Just
    // the message is left out.
    if (m_sink == nullptr) {
        return;
    }
    const auto l1 = static_cast<unsigned long>(p1);
    const auto l2 = static_cast<unsigned long>(p2);
    switch (kind) {
        case 1:
        case 2:
            m_sink->PutMessage(kFindingLevel, "Error FAT table incorrect");
            break;
        case 3:
            m_sink->PutMessage(kFindingLevel, "Error intersect LCN=0x%lx LEN=0x%lx in %s", l1, l2,
                               name);
            break;
        case 4:
            m_sink->PutMessage(kFindingLevel, "Error missing .. in %s", name);
            break;
        case 5:
            m_sink->PutMessage(kFindingLevel, "Error bad direntry 0x%lx in %s", l1, name);
            break;
        case 6:
            m_sink->PutMessage(kFindingLevel, "Error bad LFN direntry 0x%lx in %s", l1, name);
            break;
        case 7:
            m_sink->PutMessage(kFindingLevel, "Error bad file size SIZE=%lu CLUSTERS=%lu in %s", l1,
                               l2, name);
            break;
        case 9:
            m_sink->PutMessage(kFindingLevel, "Error bad short file name in %s", name);
            break;
        case 10:
            m_sink->PutMessage(kFindingLevel, "Error bad long file name in %s", name);
            break;
        case 11:
            m_sink->PutMessage(kFindingLevel, "Error name already exist %s", name);
            break;
        case 12:
            m_sink->PutMessage(kFindingLevel, "Error date format incorrect %s", name);
            break;
        case 13:
            m_sink->PutMessage(kFindingLevel, "Error time format incorrect %s", name);
            break;
        case 14:
            m_sink->PutMessage(kFindingLevel, "Error \"EA DATA. SF\" file incorrect");
            break;
        // Numbers without a text of their own are printed as they are.
        default:
            m_sink->PutMessage(kFindingLevel, "Error %d in %s", int(kind), name);
            break;
    }
}

// May be called repeatedly: the pointer is cleared, so the destructor does nothing after DoCheck
// has dropped the volume.
void CCheckFat::DropVolume() {
    if (m_fs != nullptr) {
        m_fs->Destroy();
        m_fs = nullptr;
    }
}

Result CCheckFat::ReadBeginOfVolume(uint32_t blocks) {
    // A request for no more than is already held costs no read.
    if (m_blocks >= blocks) {
        return api::kOk;
    }
    const uint64_t want = uint64_t(blocks) * m_blockSize;
    const uint64_t have = m_device->GetNumberOfBytes();
    std::vector<uint8_t> buffer;
    try {
        buffer.assign(size_t(want), 0);
    } catch (const std::bad_alloc&) {
        return api::kErrNoMemory;
    }
    // A device shorter than the start reads as far as it goes.
    const uint64_t length = std::min(want, have) & ~uint64_t(m_devSectorSize - 1);
    if (length != 0) {
        const Result r = m_device->ReadBytes(0, buffer.data(), size_t(length), 0);
        if (r != api::kOk) {
            Trace("Read of the volume start failed: 0x%x", unsigned(r));
            return r;
        }
    }
    m_start = std::move(buffer);
    // A partly filled block is not counted. A device of 100000 bytes with 512-byte sectors is read
    // up to 99840, which gives 24 blocks of 4096, and the rest of the buffer stays zero.
    m_blocks = uint32_t(length / m_blockSize);
    return api::kOk;
}

// Tells whether a FAT copy seems to start at this sector, judged by its first three bytes F8 FF
// FF. A sector that cannot be read or lies past the device counts as no FAT, since the caller is
// only searching.
bool CCheckFat::IsFATtable(uint64_t sector) {
    if (sector >= m_devSectors) {
        return false;
    }
    uint8_t head[3] = {};
    const uint64_t at = sector * m_sectorSize;
    if (at + 3 <= uint64_t(m_blocks) * m_blockSize) {
        std::memcpy(head, m_start.data() + at, 3);
    } else {
        std::vector<uint8_t> buffer(m_devSectorSize);
        // The device is read in its own sectors, which may be larger than the volume's. With
        // 4096-byte device sectors, sector 5 of 512 bytes is at 2560, so the read starts at 0 and
        // the bytes are taken at 2560.
        const uint64_t aligned = at & ~uint64_t(m_devSectorSize - 1);
        if (m_device->ReadBytes(aligned, buffer.data(), buffer.size(), 0) != api::kOk) {
            return false;
        }
        std::memcpy(head, buffer.data() + (at - aligned), 3);
    }
    if (head[0] != 0xF8 || head[1] != 0xFF || head[2] != 0xFF) {
        return false;
    }
    Trace("FAT table in sector %d", int(sector));
    return true;
}

// Tests the boot sector in `m_bpb` and derives the layout of the volume from it. A refusal is only
// said, not counted as a finding, because the caller may go on to a backup or to guessed values.
Result CCheckFat::CheckBootSector() {
    Trace("CheckBootSector");
    if (m_sink != nullptr) {
        m_sink->PutMessage(api::kMsgInfo, "Check BOOT sector");
    }
    // Cleared first because DoCheck looks at it after a failure. Zero then means the sector failed
    // before its FAT size fields could tell the type.
    m_type = 0;
    const FatBootSector& b = m_bpb;
    const uint32_t bytes = b.BPB_BytsPerSec;
    if (!IsPow2(bytes) || bytes < 512 || bytes > 4096) {
        Say("Logical sector size 0x%x is incorrect", bytes);
        return api::kErrInconsistent;
    }
    // Stored even if a later test fails. InitFS uses it to locate a backup sector, whose number
    // counts sectors of this size.
    m_sectorSize = bytes;
    const uint32_t spc = b.BPB_SecPerClus;
    if (!IsPow2(spc)) {
        Say("Cluster size 0x%x is incorrect", spc);
        return api::kErrInconsistent;
    }
    const uint32_t reserved = b.BPB_RsvdSecCnt;
    const uint32_t fats = b.BPB_NumFATs;
    const uint32_t fat16 = b.BPB_FATSz16;
    const uint32_t fat32 = b.fat32.BPB_FATSz32;
    if (reserved == 0 || fats == 0 || (fat16 == 0 && fat32 == 0)) {
        Say("Empty FAT information");
        return api::kErrInconsistent;
    }
    if (b.Signature != 0xAA55) {
        Say("Incorrect boot signature 0x%x 0x%x", m_boot[510], m_boot[511]);
        return api::kErrInconsistent;
    }
    const uint8_t media = b.BPB_Media;
    // Accepts 0xF0, 0xF8, 0xF9 and 0xFC to 0xFF.
    if (media != 0xF0 && (media < 0xF8 || media == 0xFA || media == 0xFB)) {
        Say("Incorrect media type 0x%x", media);
        return api::kErrInconsistent;
    }
    const uint32_t rootEntries = b.BPB_RootEntCnt;
    // On FAT12/16 the bytes of BPB_RootClus are the boot code's.
    if (rootEntries == 0 && (fat16 != 0 || b.fat32.BPB_RootClus == 0)) {
        Say("Missing ROOT catalog");
        return api::kErrInconsistent;
    }
    // The 16-bit count is taken first, and the 32-bit field is read only when it is zero.
    uint64_t total = b.BPB_TotSec16;
    if (total == 0) {
        total = b.BPB_TotSec32;
    }
    if (total == 0) {
        Say("Missing volume size");
        return api::kErrInconsistent;
    }
    // A volume larger than its device is mentioned but not refused, so a cut-off image can still
    // be examined.
    if (total * m_sectorSize > m_device->GetNumberOfBytes()) {
        Say("Incorrect volume size 0x%x", unsigned(total));
    }
    // The 16-bit FAT size decides between the families: FAT12 and FAT16 have it, FAT32 has zero
    // there. The cluster count below settles the type.
    m_fatSize = fat16 != 0 ? fat16 : fat32;
    m_type = fat16 != 0 ? kFsFat16 : kFsFat32;
    // Worked out in 64 bits, as the FAT size comes from the disk and the product with the number
    // of copies could overflow 32.
    const uint64_t firstRoot = uint64_t(reserved) + uint64_t(fats) * m_fatSize;
    // Rounded up to whole sectors: 512 entries of 32 bytes fill 32 sectors of 512. FAT32 has no
    // fixed root area, and its zero entries give 0.
    m_rootSectors = uint32_t((uint64_t(rootEntries) * 32 + m_sectorSize - 1) / m_sectorSize);
    const uint64_t firstData = firstRoot + m_rootSectors;
    // Without this test the subtraction below would wrap for a volume whose tables leave no room
    // for data.
    if (firstData >= total) {
        Say("Incorrect size in clusters 0x%x", 0u);
        return api::kErrInconsistent;
    }
    m_firstRoot = uint32_t(firstRoot);
    m_firstData = uint32_t(firstData);
    m_clusterSize = spc * m_sectorSize;
    const uint64_t clusters = (total - firstData) / spc;
    // 65525 clusters carry the numbers 2 to 65526, so the limit is 65527.
    m_maxLcn = uint32_t(std::min<uint64_t>(clusters + 2, 0xFFFFFFFF));
    // The published limits, as the driver mounts.
    if (clusters < 4085 && m_rootSectors != 0) {
        if (fat16 == 0) {
            Say("Not FAT12");
            return api::kErrInconsistent;
        }
        m_type = kFsFat12;
    } else if (clusters < 65525 && m_rootSectors != 0) {
        if (fat16 == 0) {
            Say("Not FAT16");
            return api::kErrInconsistent;
        }
        m_type = kFsFat16;
    } else if (clusters >= 65525 && clusters <= 0xFFFFFF4) {
        if (fat16 != 0) {
            Say("Not FAT32");
            return api::kErrInconsistent;
        }
        m_type = kFsFat32;
    } else {
        // Reached by a volume without a root area that has fewer than 65525 clusters, and by one
        // with more than 0xFFFFFF4.
        Say("Incorrect size in clusters 0x%x", m_maxLcn);
        return api::kErrInconsistent;
    }
    return api::kOk;
}

// Mounts the volume from one boot sector. `sector` is an index from 0 to 63 into the start of the
// device, or has bit 0x8000 set when the caller has already filled `m_bpb`, as GuessParameters
// does with 0xFFFF.
Result CCheckFat::InitFS(uint32_t sector) {
    const bool built = (sector & 0x8000) != 0;
    if (!built && sector > 63) {
        return api::kErrInvalid;
    }
    if (m_sink != nullptr) {
        m_sink->PutMessage(api::kMsgInfo, "Type of the filesystem is FAT.");
        m_sink->PutMessage(api::kMsgInfo, "Init FAT from BOOT sector %d", int(sector));
    }
    if (!built) {
        const uint64_t at = uint64_t(sector) * m_sectorSize;
        // The sector must lie in the part that was really read. A short device gives a refusal
        // here and no read past the data.
        if (at + 512 > uint64_t(m_blocks) * m_blockSize) {
            return api::kErrNotRecognised;
        }
        std::memcpy(m_boot, m_start.data() + at, 512);
    }
    Result r = CheckBootSector();
    if (r != api::kOk) {
        return r;
    }
    if (m_sink != nullptr) {
        m_sink->PutMessage(api::kMsgInfo, "Type of the FAT is %s.",
                           m_type == kFsFat32   ? "FAT32"
                           : m_type == kFsFat16 ? "FAT16"
                           : m_type == kFsFat12 ? "FAT12"
                                                : "error: wrong FAT type");
    }
    // Several boot sectors can be tried in one check, so the volume of an earlier attempt goes
    // before a new one is made.
    DropVolume();
    CFileSystem* fs = m_type == kFsFat16   ? CreateFsFat16(m_mm, m_sm, m_time, m_log)
                      : m_type == kFsFat32 ? CreateFsFat32(m_mm, m_sm, m_time, m_log)
                      : m_type == kFsFat12 ? CreateFsFat12(m_mm, m_sm, m_time, m_log)
                                           : nullptr;
    if (fs == nullptr) {
        return m_type == 0 ? api::kErrInvalid : api::kErrNoMemory;
    }
    m_fs = static_cast<CFileSystemFat*>(fs);
    // Handed over before Init, since the mount flag says the boot image is given. A backup or a
    // guessed sector can describe the volume this way while sector 0 is damaged.
    std::memcpy(m_fs->BootImage(), m_boot, 512);
    m_devices[0] = m_device;
    r = m_fs->Init(m_devices, 1, m_fix ? kCheckMountFix : kCheckMount, nullptr);
    if (r != api::kOk) {
        DropVolume();
        return r;
    }
    // The check repairs nothing, whatever was asked.
    m_fs->SetReadOnly(true);
    // The driver's own limit replaces the computed one, so the maps and the calls into the driver
    // cover the same clusters.
    m_maxLcn = m_fs->MaxLcn();
    return api::kOk;
}

// Rebuilds a boot sector from the places where FAT copies are found. The first copy gives the
// reserved sectors. Each cluster size then predicts a FAT size, and a second copy must lie where
// that size puts it. A candidate that fits is mounted and accepted if a short walk finds a sound
// root.
Result CCheckFat::GuessParameters() {
    if (m_devSectors > 0xFFFFFFFF) {
        Say("Volume is too big to be formatted as FAT");
        return api::kErrNotRecognised;
    }
    uint32_t first = 0;
    uint32_t second = 0;
    // Looks for up to two FAT heads in sectors 1 to 63. A second one this near the start occurs
    // only with a small FAT.
    for (uint32_t s = 1; s < 64 && second == 0; ++s) {
        if (IsFATtable(s)) {
            (first == 0 ? first : second) = s;
        }
    }
    if (first == 0) {
        Say("FAT table not found. This is not FAT volume.");
        return api::kErrNotRecognised;
    }
    // One reserved sector is the FAT16 layout, anything more is taken as FAT32. CheckBootSector
    // may still settle on FAT12 from the cluster count.
    const uint64_t type = first == 1 ? kFsFat16 : kFsFat32;
    t_FormatParams params{};
    if (!GetFatFormatParameters(type, m_devSectors, m_sectorSize, nullptr, &params, nullptr)) {
        Say("Cann't calculate cluster size. This is not FAT volume.");
        return api::kErrNotRecognised;
    }
    // With both copies in sight their distance is the FAT size. Heads at sectors 1 and 33 mean 32
    // sectors. Zero means not known yet.
    uint32_t known = second != 0 ? second - first : 0;
    Result last = api::kErrNotRecognised;
    // Each cluster size is tried twice, first with the unaligned layout and then with the aligned
    // one, as formatters differ in this.
    for (int align = 0; align < 2; ++align) {
        for (uint64_t cs = params.minClusterSize; cs <= params.maxClusterSize && cs <= 0x10000;
             cs <<= 1) {
            Trace("Try 0x%x bytes per cluster align=%d", unsigned(cs), align);
            const uint32_t spc = uint32_t(cs / m_sectorSize);
            // The sectors per cluster must fit the boot sector's byte and its limit of 128. Zero
            // arises when the cluster would be smaller than a sector.
            if (spc == 0 || spc > 128) {
                continue;
            }
            uint32_t fatSize = 0;
            uint32_t extra = 0;
            if (type == kFsFat16) {
                // Assumes two FAT copies and a root of 0x4000 bytes, which is 32 sectors of 512.
                // For FAT32 the computed reserved area must also end where the first copy was
                // found.
                if (GetFat16Clusters(m_devSectors, spc, 2, 0x4000 / m_sectorSize, m_sectorSize,
                                     align != 0, &extra, &fatSize) == 0) {
                    continue;
                }
            } else if (GetFat32Clusters(m_devSectors, spc, 2, 32, m_sectorSize, align != 0, &extra,
                                        &fatSize) == 0 ||
                       extra != first) {
                continue;
            }
            // Formatters round the FAT size apart by a sector or two.
            uint32_t found = 0;
            for (int delta : {0, -1, 1, -2, 2}) {
                // The computed size is tried first and then its neighbours: for 1000 these are
                // 1000, 999, 1001, 998 and 1002. Each must be confirmed by a FAT head at its end.
                const uint32_t size = uint32_t(int64_t(fatSize) + delta);
                if ((known == 0 || size == known) && IsFATtable(first + size)) {
                    found = size;
                    break;
                }
            }
            if (found == 0) {
                continue;
            }
            fatSize = found;
            // Once a size has been confirmed on the disk, later cluster sizes must agree with it.
            if (known == 0) {
                known = fatSize;
            }
            m_bpb = FatBootSector{};
            m_bpb.BPB_BytsPerSec = uint16_t(m_sectorSize);
            m_bpb.BPB_SecPerClus = uint8_t(spc);
            m_bpb.BPB_RsvdSecCnt = uint16_t(first);
            m_bpb.BPB_NumFATs = 2;
            m_bpb.BPB_Media = 0xF8;
            m_bpb.BPB_SecPerTrk = 63;
            m_bpb.BPB_NumHeads = 255;
            // Filled as a formatter would: the 16-bit field when the count fits, otherwise the
            // 32-bit one. CheckBootSector reads them in the same order.
            if (m_devSectors < 0x10000) {
                m_bpb.BPB_TotSec16 = uint16_t(m_devSectors);
            } else {
                m_bpb.BPB_TotSec32 = uint32_t(m_devSectors);
            }
            m_bpb.Signature = 0xAA55;
            if (type == kFsFat16) {
                m_bpb.BPB_FATSz16 = uint16_t(fatSize);
                // Back from sectors to entries: 512 x 32 / 32 = 512.
                m_bpb.BPB_RootEntCnt = uint16_t(m_sectorSize * extra / 32);
            } else {
                m_bpb.fat32.BPB_FATSz32 = fatSize;
                // The root is assumed to start at the first data cluster, as nothing else on the
                // disk names it.
                m_bpb.fat32.BPB_RootClus = 2;
            }
            // Goes through the same tests as a sector read from the disk, so a guess that does not
            // add up is dropped here.
            last = InitFS(0xFFFF);
            if (last != api::kOk) {
                continue;
            }
            if (type == kFsFat16) {
                Say("Try as FAT16 0x%x bytes per cluster ROOT size %d sectors", unsigned(cs),
                    int(extra));
            } else {
                Say("Try as FAT32 0x%x bytes per cluster", unsigned(cs));
            }
            // A trial walk over the upper levels that maps no chains. It returns an error only for
            // the root level, so damage further down does not reject a right guess.
            last = ScanSubdirectoryTree(true);
            if (last == api::kOk) {
                return api::kOk;
            }
        }
    }
    Say("This is not FAT volume.");
    return last;
}

// Checks that FSInfo is present and carries its signatures. Its free count is not compared. A
// missing sector is only said and passes, as the volume can be used without it.
Result CCheckFat::CheckFSInfoSector() {
    const uint32_t n = m_bpb.fat32.BPB_FSInfo;
    const uint32_t reserved = m_bpb.BPB_RsvdSecCnt;
    if (n == 0 || n > reserved ||
        uint64_t(n + 1) * m_sectorSize > uint64_t(m_blocks) * m_blockSize) {
        Say("Missing FAT32 info sector %d", int(n));
        return api::kOk;
    }
    const uint8_t* s = m_start.data() + size_t(n) * m_sectorSize;
    // The two fixed signatures at 0 and 484 and the closing 55 AA must be there together.
    if (base::LoadLe32(s) != 0x41615252 || base::LoadLe32(s + 484) != 0x61417272 ||
        s[510] != 0x55 || s[511] != 0xAA) {
        Finding("Incorrect FAT32 info sector");
        return api::kErrInconsistent;
    }
    return api::kOk;
}

Result CCheckFat::CheckBackupBootSector() {
    const uint32_t n = m_bpb.fat32.BPB_BkBootSec;
    const uint32_t reserved = m_bpb.BPB_RsvdSecCnt;
    if (n == 0 || n > reserved ||
        uint64_t(n + 1) * m_sectorSize > uint64_t(m_blocks) * m_blockSize) {
        Say("Missing FAT32 backup BOOT sector %d", int(n));
        return api::kOk;
    }
    const uint8_t* s = m_start.data() + size_t(n) * m_sectorSize;
    // The head the system last used, which may differ between the copies.
    const uint8_t head = s[offsetof(FatBootSector, fat32.BS_Reserved1)];
    if (head != m_bpb.fat32.BS_Reserved1) {
        Trace("CurrentHead differ 1=0x%x 2=0x%x", m_bpb.fat32.BS_Reserved1, head);
        // The byte is taken over so that the comparison below, which covers it, does not report
        // this harmless difference.
        m_bpb.fat32.BS_Reserved1 = head;
    }
    // Compares the jump at bytes 0 to 2 and the parameters at 11 to 70. The formatter's name in
    // between and the label and boot code behind are left out, as they may differ between sound
    // copies.
    if (std::memcmp(s, m_boot, 3) != 0 || std::memcmp(s + 11, m_boot + 11, 60) != 0 ||
        s[510] != 0x55 || s[511] != 0xAA) {
        Finding("FAT32 backup BOOT sector differ");
        return api::kErrInconsistent;
    }
    return api::kOk;
}

Result CCheckFat::CompareFATtables() {
    const uint32_t reserved = m_bpb.BPB_RsvdSecCnt;
    const uint8_t media = m_bpb.BPB_Media;
    if (uint64_t(reserved) * m_sectorSize < uint64_t(m_blocks) * m_blockSize) {
        const uint8_t first = m_start[size_t(reserved) * m_sectorSize];
        // The first FAT byte repeats the media type. A difference is mentioned but is no finding.
        if (first != media) {
            Say("FAT media type 0x%x differ with BOOT 0x%x", first, media);
        }
    }
    // Nothing to compare with a single copy, nor on a FAT32 volume whose mirroring is switched off
    // by bit 7 of the flags: one copy alone is then kept up to date.
    if (m_bpb.BPB_NumFATs < 2 || (m_type == kFsFat32 && (m_bpb.fat32.BPB_ExtFlags & 0x80) != 0)) {
        return api::kOk;
    }
    Say("Compare FAT tables");
    std::vector<uint8_t> a(0x10000);
    std::vector<uint8_t> b(0x10000);
    // Works in pieces of 64 KiB, which is 128 sectors of 512 bytes.
    const uint32_t chunk = 0x10000 / m_sectorSize;
    for (uint32_t done = 0; done < m_fatSize;) {
        const uint32_t n = std::min(chunk, m_fatSize - done);
        const size_t length = size_t(n) * m_sectorSize;
        Result r =
            m_device->ReadBytes(uint64_t(reserved + done) * m_sectorSize, a.data(), length, 0);
        if (r == api::kOk) {
            // Only the second copy is set against the first, also where a volume has more.
            r = m_device->ReadBytes(uint64_t(reserved + m_fatSize + done) * m_sectorSize, b.data(),
                                    length, 0);
        }
        if (r != api::kOk) {
            return r;
        }
        if (std::memcmp(a.data(), b.data(), length) != 0) {
            // The offset is the start of the piece in which the copies differ, not the exact
            // sector. The first difference ends the comparison.
            Finding("FAT tables are differ at offset=%d sectors", int(done));
            return api::kErrInconsistent;
        }
        done += n;
    }
    return api::kOk;
}

// Follows one chain run by run, marks its clusters in the map and compares their number with the
// file size. `crossed` tells the caller that the chain met clusters already taken. Directories
// have no size on disk, so for them that comparison is left out.
Result CCheckFat::BuildMap(uint32_t first, uint64_t size, bool directory, bool* crossed) {
    *crossed = false;
    // An empty file owns no cluster. A size without a start cluster goes on: the loop is not
    // entered, and the count of 0 then disagrees with the size.
    if (first == 0 && size == 0) {
        return api::kOk;
    }
    uint64_t counted = 0;
    uint32_t cluster = first;
    while (cluster != kFatFree && cluster < kFatEocFirst) {
        uint32_t length = 0;
        uint32_t next = 0;
        // Only numbers from 2 up to the limit are put to the driver. Any other link is an error
        // with length 0, so nothing is marked for it.
        Result r = cluster >= 2 && cluster < m_maxLcn
                       ? m_fs->GetFragmentLength(cluster, &length, &next)
                       : api::kErrInconsistent;
        // An entry that is free, reserved, bad or past the end links no
        // chain: its cluster is not counted as the chain's. A self-link is
        // refused by the FAT reader itself.
        if (r == api::kOk &&
            (next == kFatFree || next == 1 || (next >= m_maxLcn && next < kFatEocFirst))) {
            r = api::kErrInconsistent;
            // The last cluster of the run holds the broken link and is taken out of the count. If
            // the chain had just this one, the length becomes 0.
            --length;
        }
        bool overlap = false;
        // Tested before this run is marked, otherwise the run would collide with itself. A chain
        // that loops back finds its own earlier clusters here, which also ends the loop.
        for (uint32_t i = 0; i < length && !overlap; ++i) {
            overlap = Mapped(cluster + i);
        }
        if (overlap) {
            // A run met before, by another chain or by this one (a loop).
            ChkError(3, cluster, length, nullptr);
            *crossed = true;
            // The walk of the chain stops at the first overlap, and its size is no longer judged
            // because the count is incomplete.
            break;
        }
        if (m_sink != nullptr && length != 0) {
            m_sink->StepIt(length);
        }
        for (uint32_t i = 0; i < length; ++i) {
            Map(cluster + i);
        }
        counted += length;
        if (r != api::kOk) {
            // The clusters before the broken link stay marked. The shorter count usually leads to
            // a size finding for a file as well.
            ChkError(1, cluster, length, nullptr);
            break;
        }
        cluster = next;
    }
    if (!directory && !*crossed) {
        // Rounded up to whole clusters: 10000 bytes need 3 clusters of 4096. A chain that is too
        // long is as wrong as one that is too short.
        const uint64_t need = (size + m_clusterSize - 1) / m_clusterSize;
        if (need != counted) {
            ChkError(7, size, counted, nullptr);
            return api::kErrInconsistent;
        }
    }
    return api::kOk;
}

// Zero means no time was set and passes. The fields are 5 bits of hours, 6 of minutes and 5 of
// two-second steps, so 29 is the last valid step. 23:59:58 is 0xBF7D. The result is 0 or the
// finding's number.
uint32_t CCheckFat::CheckTime(uint16_t t) {
    if (t == 0) {
        return 0;
    }
    return (t >> 11) > 23 || ((t >> 5) & 63) > 59 || (t & 31) > 29 ? 13 : 0;
}

// Zero means no date was set. A day field has 5 bits and cannot exceed 31, so just 0 needs a test.
// The lengths of the months are not checked.
uint32_t CCheckFat::CheckDate(uint16_t d) {
    if (d == 0) {
        return 0;
    }
    const uint32_t month = (d >> 5) & 15;
    return (d & 31) == 0 || month == 0 || month > 12 ? 12 : 0;
}

uint32_t CCheckFat::CheckShortName(const uint8_t* e) {
    // Left out of the test are volume labels, two OS/2 system files whose names contain blanks,
    // the dot entries, and entries with bit 0x20 of byte 12.
    if ((e[11] & 0x08) != 0 || std::memcmp(e, "EA DATA  SF", 11) == 0 ||
        std::memcmp(e, "WP ROOT  SF", 11) == 0 || std::memcmp(e, ".          ", 11) == 0 ||
        std::memcmp(e, "..         ", 11) == 0 || (e[12] & 0x20) != 0) {
        return 0;
    }
    // Tests the name or the extension. Blanks may only pad the end: after one, any other character
    // is an error, so "AB C" fails and "ABC " passes. A zero byte ends the part.
    auto part = [&](int from, int to) {
        bool blank = false;
        for (int i = from; i < to && e[i] != 0; ++i) {
            const uint8_t c = e[i];
            // In the first byte, 0x05 stands for the character 0xE5, which would otherwise mark
            // the entry as deleted.
            if (i == 0 && c == 0x05) {
                continue;
            }
            if (c < 0x20 || c == 0x7F || std::strchr("*<>\"/:+,.;=", c) != nullptr) {
                return false;
            }
            if (c == ' ') {
                blank = true;
            } else if (blank) {
                return false;
            }
        }
        return true;
    };
    return part(0, 8) && part(8, 11) ? 0 : 9;
}

// A long name may stop early with a zero unit, and the rest must then be 0xFFFF padding. Returns 0
// or the finding's number.
uint32_t CCheckFat::CheckLongName(const uint16_t* units, uint32_t count) {
    bool ended = false;
    for (uint32_t i = 0; i < count; ++i) {
        const uint16_t u = units[i];
        if (ended) {
            if (u != 0xFFFF) {
                return 10;
            }
        } else if (u == 0) {
            // Handled before the search below, because strchr also finds the closing zero of its
            // string.
            ended = true;
        } else if (u < 0x80 && std::strchr("*?<>|\"\\/:", u) != nullptr) {
            // The limit of 0x80 matters, as strchr looks at one byte only: a unit such as 0x013A
            // would be cut to 0x3A and taken for a colon.
            return 10;
        }
    }
    return 0;
}

// Examines one entry set: the long-name parts, if any, and the short entry behind them. Returns 0
// and the length of the set, or the number of the finding it reported with the length left at 1.
// The caller then moves on by a single slot.
uint32_t CCheckFat::CheckFatEntry(const DirFrame& frame, uint32_t slot, uint32_t* slots) {
    *slots = 1;
    const uint8_t* t = frame.Table();
    const uint8_t* e = t + size_t(slot) * 32;
    uint32_t n = 0;
    uint32_t kind = 0;
    if (e[11] == 0x0F && e[0] != 0xE5) {
        // A part that does not open a whole run of ordinals, or one whose
        // checksum is not its short entry's, is an orphan: reported, and
        // the short entry after it is read on its own.
        n = e[0] & 0x3F;
        // The first part on disk is the last of the name and carries 0x40 with the number of
        // parts. At 13 units each, 20 parts are the limit. The short entry behind them must still
        // lie in the table.
        if ((e[0] & 0x40) == 0 || n == 0 || n > 20 || uint64_t(slot) + n >= frame.Slots()) {
            ChkError(6, slot, 0, nullptr);
            return 6;
        }
        // Each part repeats a checksum of the short name. It ties the parts to their entry, and
        // shows when an older system has renamed the file and left them behind.
        const uint8_t sum = CFatDir::GetShortNameCheckSum(t + size_t(slot + n) * 32);
        for (uint32_t i = 0; i < n; ++i) {
            const uint8_t* l = t + size_t(slot + i) * 32;
            // The ordinals count down on disk: three parts are 0x43, 2, 1.
            const uint32_t ordinal = i == 0 ? (n | 0x40) : n - i;
            if (l[13] != sum || l[11] != 0x0F || l[0] != ordinal) {
                kind = 6;
            }
        }
    }
    const uint8_t* s = t + size_t(slot + n) * 32;
    const uint8_t attr = s[11];
    if (attr == 0x0F || s[0] == 0 || s[0] == 0xE5) {
        // The parts must be followed by a live short entry, not by another part, a deleted slot or
        // the end of the directory.
        kind = 5;
    } else if ((attr & 0x18) == 0x18 || ((attr & 0x08) != 0 && n != 0)) {
        // An entry cannot be both a label and a directory, and a label has no long name.
        kind = 5;
    } else if ((attr & 0x18) != 0 && base::LoadLe32(s + 28) != 0) {
        // Directories and labels store a size of 0.
        kind = 5;
    } else if (s[13] > 199) {
        // This byte refines the creation time in steps of 10 ms over two seconds, so it runs from
        // 0 to 199.
        kind = 5;
    }
    if (kind == 0) {
        // Creation time and date, access date, then the time and date of the last write. The first
        // bad one gives the finding its number.
        const uint32_t checks[5] = {
            CheckTime(base::LoadLe16(s + 14)), CheckDate(base::LoadLe16(s + 16)),
            CheckDate(base::LoadLe16(s + 18)), CheckTime(base::LoadLe16(s + 22)),
            CheckDate(base::LoadLe16(s + 24))};
        for (uint32_t c : checks) {
            if (c != 0) {
                kind = c;
                break;
            }
        }
    }
    const uint32_t start = m_fs->GetStartLcn(s);
    const uint16_t handle = EaHandleOf(s);
    if (handle != 0 && kind == 0) {
        Trace("EA handle=0x%x", handle);
        // Kept with the readable name, which CheckEaFile compares with the owner stored in the
        // attribute file.
        m_owners.push_back({handle, Readable(s, true), false});
    }
    // Zero passes, as an empty file has no start cluster.
    if (kind == 0 && start >= m_maxLcn) {
        kind = 5;
    }
    if (kind == 0) {
        kind = CheckShortName(s);
    }
    if (kind == 0) {
        *slots = n + 1;
        return 0;
    }
    if (m_log != nullptr) {
        // Three characters for each of the 32 bytes and a closing zero. Each write puts its zero
        // where the next one begins.
        char hex[97] = {};
        for (int i = 0; i < 32; ++i) {
            std::snprintf(hex + i * 3, 4, "%02x ", s[i]);
        }
        m_log->Trace(2, 0, "%s", hex);
    }
    // Set just for this report, so that NameOr gives the entry's own name. `m_path` still holds
    // the directory at this point.
    m_entryName = Readable(s, true);
    ChkError(kind, slot, 0, nullptr);
    m_entryName.clear();
    return kind;
}

// Copies a set that passed CheckFatEntry into the form the driver works with: position, short
// entry, short name and long name. The copy keeps the details independent of the directory table.
void CCheckFat::FillSearchInfo(const DirFrame& frame, uint32_t slot, uint32_t slots,
                               FATSearchInfo* info) {
    const uint8_t* t = frame.Table();
    const uint8_t* s = t + size_t(slot + slots - 1) * 32;
    info->position = slot;
    info->slots = slots;
    info->shortSlot = slot + slots - 1;
    std::memcpy(info->entry, s, 32);
    if (info->entry[0] == 0x05) {
        info->entry[0] = 0xE5;
    }
    uint16_t shortLength = 0;
    CFatDir::GetEntryShortName(s, info->shortName, false, &shortLength);
    info->shortLength = shortLength;
    info->nameLength = 0;
    if (slots > 1) {
        // Byte offsets of the 13 characters in a long-name part. They lie in three groups, since
        // the attribute, checksum and cluster fields keep their usual places.
        static constexpr int kUnits[13] = {1, 3, 5, 7, 9, 14, 16, 18, 20, 22, 24, 28, 30};
        uint16_t units[20 * 13];
        uint32_t count = 0;
        for (uint32_t part = 0; part + 1 < slots && part < 20; ++part) {
            // The name begins in the part next to the short entry, so the parts are read
            // backwards. For a set of 3 at slot 10 the short entry is 12, and the text comes from
            // 11 and then 10.
            const uint8_t* l = t + size_t(slot + slots - 2 - part) * 32;
            for (int off : kUnits) {
                units[count++] = base::LoadLe16(l + off);
            }
        }
        if (CheckLongName(units, count) != 0) {
            // Reported, but the name is still used, so the chain and the duplicate test go on with
            // it.
            ChkError(10, slot, 0, nullptr);
        }
        uint32_t length = 0;
        // The cut at 259 units leaves a place for the closing zero in a buffer of 260.
        while (length < count && length < 259 && units[length] != 0) {
            ++length;
        }
        std::memcpy(info->name, units, size_t(length) * 2);
        info->nameLength = length;
    } else {
        // Labels and directories keep their case bits in the name.
        const bool withCase = (s[11] & 0x18) != 0;
        char readable[13];
        uint16_t length = 0;
        CFatDir::GetEntryShortName(s, readable, withCase, &length);
        for (uint16_t i = 0; i < length; ++i) {
            info->name[i] = uint8_t(readable[i]);
        }
        info->nameLength = length;
    }
    info->name[info->nameLength] = 0;
}

void CCheckFat::PrintSearchInfo(const FATSearchInfo& info) {
    if (m_log == nullptr) {
        return;
    }
    const uint8_t* e = info.entry;
    m_log->Trace(2, 0, "  SpanPos %d[%d] StartLcn 0x%x aname=%s", int(info.position),
                 int(info.slots), m_fs->GetStartLcn(e), info.shortName);
    std::string name;
    AppendUtf8(&name,
               std::u16string(reinterpret_cast<const char16_t*>(info.name), info.nameLength));
    m_log->Trace(2, 0, "  LName=%s", name.c_str());
    m_log->Trace(2, 0, "  attr=0x%x size=%lld", e[11],
                 static_cast<long long>(base::LoadLe32(e + 28)));
    m_log->Trace(2, 0, "  ctime=0x%x:0x%x mtime=0x%x:0x%x atime=:0x%x", base::LoadLe16(e + 14),
                 base::LoadLe16(e + 16), base::LoadLe16(e + 22), base::LoadLe16(e + 24),
                 base::LoadLe16(e + 18));
}

// Both names are folded to upper case first, so names that differ only in case get the same hash.
// The folding must treat names alike wherever SameNames does, or the filter would hide a
// duplicate.
uint32_t CCheckFat::NameHash(const std::u16string& name) const {
    uint32_t h = 5381;
    for (size_t i = 0; i < name.size() && i < 256; ++i) {
        const uint16_t c = uint16_t(name[i]);
        h = (h * 33) ^ (m_sm != nullptr ? m_sm->toupper(c) : UpUnit(c));
    }
    return h;
}

Result CCheckFat::SameNames(const NameNode& node, const NameNode& other, bool* same) {
    *same = false;
    const std::u16string shortWide = Widen(node.shortName);
    if (m_sm == nullptr) {
        // No string service: ASCII and Latin-1 folding.
        auto equal = [](const std::u16string& a, const std::u16string& b) {
            // An empty name equals nothing. Otherwise two entries without long names would count
            // as the same.
            if (a.empty() || a.size() != b.size()) {
                return false;
            }
            for (size_t i = 0; i < a.size(); ++i) {
                if (UpUnit(uint16_t(a[i])) != UpUnit(uint16_t(b[i]))) {
                    return false;
                }
            }
            return true;
        };
        const std::u16string otherShort = Widen(other.shortName);
        *same = equal(shortWide, otherShort) || equal(shortWide, other.longName) ||
                equal(node.longName, otherShort) || equal(node.longName, other.longName);
        return api::kOk;
    }
    // The driver's own name matching: a pattern of each name of the new
    // set, asked about both names of the earlier one.
    const std::u16string* patterns[2] = {&shortWide, &node.longName};
    for (const std::u16string* pattern : patterns) {
        // An entry without a long name has an empty second pattern, and a match with the first
        // makes the second needless.
        if (pattern->empty() || *same) {
            continue;
        }
        CFatEntryNumerator* e = CFatEntryNumerator::Create(m_mm);
        if (e == nullptr) {
            return api::kErrNoMemory;
        }
        Result r = e->Init(m_sm, kNameUtf16, pattern->data(), uint32_t(pattern->size()));
        if (r == api::kOk && !other.shortName.empty()) {
            // Short names are bytes in the local code page and long names are UTF-16, so each is
            // passed with its own kind.
            r = e->MatchName(m_sm, kNameLocale, other.shortName.data(),
                             uint32_t(other.shortName.size()), same);
        }
        if (r == api::kOk && !*same && !other.longName.empty()) {
            r = e->MatchName(m_sm, kNameUtf16, other.longName.data(),
                             uint32_t(other.longName.size()), same);
        }
        // Released before the result is looked at, so no path out of the loop leaves the matcher
        // behind.
        e->Destroy();
        if (r != api::kOk) {
            return r;
        }
    }
    return api::kOk;
}

// Looks for an earlier entry of this directory with the same name, short or long. Returns 0 for a
// new name, 11 for a duplicate, or an error code from the comparison, all in one number, so the
// caller tests for the codes it knows.
uint32_t CCheckFat::CheckIsNameUnical(DirFrame& frame, const FATSearchInfo& info) {
    NameNode node{};
    node.shortName.assign(info.shortName, info.shortLength);
    if (info.slots > 1) {
        node.longName.assign(reinterpret_cast<const char16_t*>(info.name), info.nameLength);
    }
    node.shortHash = NameHash(Widen(node.shortName));
    node.longHash = node.longName.empty() ? 0 : NameHash(node.longName);
    for (const NameNode& other : frame.names) {
        // Short and long names share one name space, so each is set against both names of the
        // other entry. This only picks candidates and SameNames decides.
        const bool candidate =
            other.shortHash == node.shortHash || other.shortHash == node.longHash ||
            (other.longHash != 0 &&
             (other.longHash == node.shortHash || other.longHash == node.longHash));
        if (!candidate) {
            continue;
        }
        bool same = false;
        const Result r = SameNames(node, other, &same);
        if (r != api::kOk) {
            return r;
        }
        if (same) {
            return 11;
        }
    }
    // Only a new name is remembered. For a duplicate the earlier entry stays as the one to compare
    // with.
    frame.names.push_back(std::move(node));
    return 0;
}

// Starts a walk with empty maps, so a trial walk from GuessParameters leaves nothing behind. Needs
// a mounted volume, since the maps are sized by its cluster limit.
Result CCheckFat::ScanSubdirectoryTree(bool metaOnly) {
    m_owners.clear();
    m_map.assign((size_t(m_maxLcn) + 63) / 64, 0);
    m_dirSeen.assign(m_maxLcn, false);
    // Clusters 0 and 1 do not exist as data. Marking them balances the free count in DoCheck,
    // which subtracts the marked clusters from a limit that includes both.
    Map(0);
    Map(1);
    const uint64_t used = m_fs->MaxLcn() - m_fs->FreeClusters();
    if (m_sink != nullptr) {
        // At least 1, so an empty volume does not give the sink a range of nothing.
        m_sink->NewProgress(0, std::max<uint64_t>(used, 1), "Scan subdirectories tree");
    }
    m_depth = 0;
    return ScanDir(metaOnly);
}

// The whole tree from the root, one frame per open directory; a
// subdirectory's findings never change the answer of the root level.
Result CCheckFat::ScanDir(bool metaOnly) {
    auto* rootDir = static_cast<CFatDir*>(m_fs->GetRoot());
    if (rootDir == nullptr) {
        return api::kErrInconsistent;
    }
    std::vector<std::unique_ptr<DirFrame>> stack;
    auto root = std::make_unique<DirFrame>();
    root->dir = rootDir;
    m_path.assign(1, '/');
    m_files = m_dirs = m_bytes = 0;
    m_eaStart = 0;
    root->root = true;
    root->pathLength = 1;
    // The FAT32 root is an ordinary chain and must be marked like one. On FAT12 and FAT16 the root
    // lies before the data clusters and has no chain.
    if (!metaOnly && m_type == kFsFat32) {
        bool crossed = false;
        const Result r = BuildMap(m_fs->RootCluster(), 0, true, &crossed);
        if (r != api::kOk) {
            return r;
        }
        if (m_fs->RootCluster() < m_maxLcn) {
            // An entry that points back to the root is then not entered.
            m_dirSeen[m_fs->RootCluster()] = true;
        }
    }
    stack.push_back(std::move(root));
    Result rootResult = api::kOk;
    while (!stack.empty()) {
        DirFrame& frame = *stack.back();
        m_path.resize(frame.pathLength);
        if (frame.next >= frame.Slots()) {
            // Removing the frame also frees the directory object it owns. The frame below goes on
            // at the slot stored before the descent.
            stack.pop_back();
            if (m_depth > 0) {
                --m_depth;
            }
            continue;
        }
        const uint32_t slot = frame.next;
        const uint8_t first = frame.Table()[size_t(slot) * 32];
        if (first == 0xE5) {
            frame.next = slot + 1;
            continue;
        }
        if (first == 0) {
            // A zero first byte ends the directory, so the slots behind it must begin with zero as
            // well. The first that does not is reported, and the rest are not looked at.
            for (uint32_t i = slot + 1; i < frame.Slots(); ++i) {
                if (frame.Table()[size_t(i) * 32] != 0) {
                    Trace("tail of dirdata at entry 0x%x not empty", i);
                    ChkError(5, i, 0, nullptr);
                    break;
                }
            }
            frame.next = frame.Slots();
            continue;
        }
        uint32_t after = slot + 1;
        bool stop = false;
        // Taken before the call because ProcessSet may put a subdirectory on top. The frame just
        // read is then still found at this depth, and its next slot can be stored.
        const size_t depthBefore = stack.size();
        const Result r = ProcessSet(frame, stack, metaOnly, slot, &after, &stop);
        // `frame` may have moved when a subdirectory was pushed.
        DirFrame& same = *stack[depthBefore - 1];
        same.next = stop ? same.Slots() : after;
        // A cancel or a lack of memory ends the whole walk at once. Other errors only end the
        // directory they came from.
        if (r == api::kErrCancelled || r == api::kErrNoMemory) {
            return r;
        }
        // The first error of the root level becomes the answer, while the walk goes on to find
        // more. Deeper errors have been reported as findings.
        if (r != api::kOk && depthBefore == 1 && rootResult == api::kOk) {
            rootResult = r;
        }
    }
    m_path.assign(1, '/');
    return rootResult;
}

// Handles one entry set: checks it, follows its chain, looks for a duplicate name, and puts a
// subdirectory on the stack for ScanDir to walk next. `after` is the slot to go on with, and
// `stop` gives up the rest of this directory.
Result CCheckFat::ProcessSet(DirFrame& frame, std::vector<std::unique_ptr<DirFrame>>& stack,
                             bool metaOnly, uint32_t slot, uint32_t* after, bool* stop) {
    uint32_t slots = 1;
    if (CheckFatEntry(frame, slot, &slots) != 0) {
        // Comes in addition to the finding CheckFatEntry made. Moving by one slot lets the short
        // entry behind a bad long-name part be read for itself.
        ChkError(5, slot, 0, nullptr);
        *after = slot + 1;
        return api::kOk;
    }
    *after = slot + slots;
    FATSearchInfo info;
    FillSearchInfo(frame, slot, slots, &info);
    // Asked once for each set, so a cancel takes effect before the next chain is followed.
    if (m_sink != nullptr && m_sink->IsBreak(false)) {
        return api::kErrCancelled;
    }
    const uint8_t* e = info.entry;
    const uint32_t start = m_fs->GetStartLcn(e);
    const uint32_t size = base::LoadLe32(e + 28);
    if (std::memcmp(e, ".       ", 8) == 0) {
        // The dot entry must name the directory it stands in.
        if (start != frame.Start()) {
            Trace(". entry has incorect lcn=0x%lx", static_cast<unsigned long>(start));
            ChkError(5, slot, 0, nullptr);
        }
        return api::kOk;
    }
    if (std::memcmp(e, "..      ", 8) == 0) {
        // A directory directly below the root stores 0 in "..", even on FAT32, where the root has
        // a cluster number. With the root at 2, a parent at 2 wants 0 and a parent at 50 wants 50.
        const uint32_t want = frame.parentStart == m_fs->RootCluster() ? 0 : frame.parentStart;
        if (!frame.root && start != want) {
            Trace(".. entry has incorect lcn=0x%lx", static_cast<unsigned long>(start));
            ChkError(5, slot, 0, nullptr);
        }
        frame.dotDot = true;
        return api::kOk;
    }
    if (!frame.root && !frame.dotDot) {
        // Reported under the directory's path, as the fault is not in this one entry.
        ChkError(4, 0, 0, m_path.c_str());
        *stop = true;
        return api::kErrInconsistent;
    }
    if ((e[11] & 0x08) != 0) {
        const uint8_t* label = m_type == kFsFat32 ? m_bpb.fat32.BS_VolLab : m_bpb.fat16.BS_VolLab;
        // A label that differs from the one in the boot sector is only traced. It is no finding.
        if (std::memcmp(e, label, 11) != 0) {
            Trace("Volume Label entry %d \"%s\" differ with BOOT \"%.11s\"", int(slot),
                  info.shortName, reinterpret_cast<const char*>(label));
        }
        return api::kOk;
    }
    std::string name;
    AppendUtf8(&name,
               std::u16string(reinterpret_cast<const char16_t*>(info.name), info.nameLength));
    if (name.empty()) {
        *stop = true;
        return api::kErrInconsistent;
    }
    m_path.resize(frame.pathLength);
    m_path += name;
    const bool directory = (e[11] & 0x10) != 0;
    bool crossed = false;
    if (metaOnly) {
        // The trial walk goes no further than two levels down. That is enough to judge a guess and
        // keeps it quick.
        if (m_depth >= 2) {
            return api::kOk;
        }
    } else {
        // A chain of the wrong length ends this directory. A chain that only crosses another
        // returns success, and the entry is examined further.
        const Result r = BuildMap(start, size, directory, &crossed);
        if (r != api::kOk) {
            PrintSearchInfo(info);
            *stop = true;
            return r;
        }
        const uint32_t unique = CheckIsNameUnical(frame, info);
        if (unique == api::kErrNoMemory) {
            return unique;
        }
        if (unique == 11) {
            Trace("Name already exists");
            PrintSearchInfo(info);
            ChkError(11, 0, 0, m_path.c_str());
        }
    }
    if (directory) {
        m_path += '/';
        // A directory met before (a cycle, or one shared with another
        // entry) is not entered again, nor one past the depth limit.
        if (crossed || start < 2 || start >= m_maxLcn || m_dirSeen[start] ||
            stack.size() >= kMaxDepth) {
            // BuildMap has already reported a crossing, so a second finding is made just for the
            // other reasons.
            if (!crossed) {
                ChkError(5, slot, 0, nullptr);
            }
            ++m_dirs;
            return api::kOk;
        }
        CFatDir* dir = nullptr;
        if (frame.dir->CreateInitDirObject(info, &dir) != api::kOk) {
            ChkError(5, slot, 0, nullptr);
            ++m_dirs;
            return api::kOk;
        }
        auto child = std::make_unique<DirFrame>();
        child->dir = dir;
        child->owned = true;
        const uint8_t* t = child->Table();
        // A directory must open with "." and "..". If not, the child frame goes out of scope here
        // and frees its directory object.
        if (child->Slots() < 2 || std::memcmp(t, ".       ", 8) != 0 ||
            std::memcmp(t + 32, "..      ", 8) != 0) {
            Trace("Missing . and/or .. entries");
            ChkError(5, slot, 0, nullptr);
            ++m_dirs;
            return api::kOk;
        }
        // Marked before the descent, so an entry further down that points back here is refused.
        m_dirSeen[start] = true;
        child->pathLength = m_path.size();
        child->parentStart = frame.root ? m_fs->RootCluster() : frame.Start();
        ++m_depth;
        ++m_dirs;
        stack.push_back(std::move(child));
        return api::kOk;
    }
    // The attribute file counts only in the root and only on FAT12 and FAT16. It is remembered
    // here and checked after the walk, when the owners of all handles are known.
    if (frame.root && m_type != kFsFat32 && std::memcmp(e, "EA DATA  SF", 11) == 0) {
        m_eaStart = start;
        m_eaSet = info;
    }
    ++m_files;
    m_bytes += size;
    return api::kOk;
}

// Gives the first owner of a handle. If two files name the same one, the second stays unmatched
// and is reported at the end of CheckEaFile.
EaOwner* CCheckFat::GetEaFile(uint16_t handle) {
    for (EaOwner& o : m_owners) {
        if (o.handle == handle) {
            return &o;
        }
    }
    return nullptr;
}

// Checks the OS/2 attribute file against the handles collected in the walk. The file holds a
// header, a table that leads from handles to clusters, and then one set per owner, each starting
// on a cluster boundary and sorted by handle.
Result CCheckFat::CheckEaFile() {
    if (m_eaStart == 0) {
        return api::kOk;
    }
    Trace("CheckEaFile");
    if (m_sink != nullptr) {
        m_sink->PutMessage(api::kMsgInfo, "Check EA file");
    }
    // For faults that make the rest of the file unreadable. Faults of a single set are reported
    // below and do not change the returned result.
    auto fail = [&](const char* why) {
        Trace("%s", why);
        ChkError(14, 0, 0, nullptr);
        return api::kErrInconsistent;
    };
    // The attribute file cannot have attributes of its own.
    if (EaHandleOf(m_eaSet.entry) != 0) {
        return fail("EA handle != 0");
    }
    CFatFile* raw = CFatFile::New(m_fs);
    if (raw == nullptr) {
        return api::kErrNoMemory;
    }
    // The deleter calls Destroy, so each early return below releases the file.
    std::unique_ptr<CFatFile, void (*)(CFatFile*)> file(raw, [](CFatFile* f) { f->Destroy(); });
    if (file->Init(nullptr, m_eaSet) != api::kOk) {
        return fail("ERROR EA file read");
    }
    const uint64_t eaSize = base::LoadLe32(m_eaSet.entry + 28);
    // False on a read error or a short read.
    auto read = [&](uint64_t offset, void* buffer, size_t length) {
        size_t done = 0;
        return file->Read(offset, &done, buffer, length) == api::kOk && done == length;
    };
    uint8_t header[512];
    if (!read(0, header, sizeof(header)) || header[0] != 'E' || header[1] != 'D' ||
        base::LoadLe16(header + 2) != 0 || base::LoadLe16(header + 4) != 0) {
        return fail("ERROR EA header");
    }
    // The length of the file in clusters, rounded up. The numbers in its tables count clusters
    // from the start of the file and must stay below this.
    const uint32_t a = uint32_t((eaSize + m_clusterSize - 1) / m_clusterSize);
    uint32_t groups = 0;
    // The header holds 240 base values from byte 32 on, which fills the 512 bytes exactly. Those
    // that point into the file are in use.
    while (groups < 240 && base::LoadLe16(header + 32 + groups * 2) < a) {
        ++groups;
    }
    // The first cluster behind the header and the handle table, where the sets begin. With
    // 512-byte clusters and 5 groups it is (10 + 512 + 511) / 512 = 2.
    uint32_t d = uint32_t((2 * groups + 512 + m_clusterSize - 1) / m_clusterSize);
    if (uint64_t(d) * m_clusterSize >= eaSize) {
        return fail("ERROR EA file is too little");
    }
    std::vector<uint8_t> handles(size_t(d) * m_clusterSize - 512);
    if (!read(512, handles.data(), handles.size())) {
        return fail("ERROR EA file read");
    }
    // Two bytes for each handle, and no more than the 240 groups of 128 handles that the header
    // can address.
    const uint32_t usable = std::min<uint32_t>(uint32_t(handles.size() / 2), 30720);
    std::vector<uint8_t> set(m_clusterSize);
    uint32_t previous = 0;
    while (d < a) {
        const uint64_t at = uint64_t(d) * m_clusterSize;
        if (!read(at, set.data(), set.size())) {
            Trace("Ea entry at offset 0x%x (Vcn 0x%x) is invalid", unsigned(at), d);
            ChkError(14, at, d, nullptr);
            break;
        }
        const uint32_t h = base::LoadLe16(set.data() + 2);
        const uint32_t cbList = base::LoadLe32(set.data() + 26);
        // Besides its mark, a set must be where its own handle leads: the base of the handle's
        // group plus the handle's offset gives the cluster. Handle 300 is in group 2, and with a
        // base of 10 and an offset of 4 it must lie at cluster 14. An offset of 0xFFFF marks an
        // unused handle.
        if (set[0] != 'E' || set[1] != 'A' || h == 0 || h >= usable ||
            base::LoadLe16(handles.data() + h * 2) == 0xFFFF ||
            base::LoadLe16(header + 32 + (h / 128) * 2) + base::LoadLe16(handles.data() + h * 2) !=
                d ||
            cbList == 0) {
            Trace("Ea entry at offset 0x%x (Vcn 0x%x) is invalid", unsigned(at), d);
            ChkError(14, at, d, nullptr);
            // The length of a bad set cannot be relied on, so the place of the next one is unknown
            // and the loop ends.
            break;
        }
        // The extra byte keeps the name closed even if the 18 bytes on disk hold no zero.
        char owner[19] = {};
        std::memcpy(owner, set.data() + 8, 18);
        Trace("EaSet file %s OwnEaHandle=0x%x NeedEaCount=0x%x cbList=0x%x", owner, h,
              base::LoadLe32(set.data() + 4), cbList);
        EaOwner* node = GetEaFile(uint16_t(h));
        if (node == nullptr) {
            Trace("File with EA handle 0x%x not found", h);
            ChkError(14, h, 0, nullptr);
        } else {
            // A set met twice for one handle is a finding, and so is an owner name that no longer
            // fits the file. The owner counts as matched either way, so it is not reported again
            // below.
            if (node->matched) {
                Trace("EA Owner File %s duplicated", owner);
                ChkError(14, h, 0, nullptr);
            } else if (strcasecmp(owner, node->name.c_str()) != 0) {
                Trace("EA Owner File %s name changed", owner);
                ChkError(14, h, 0, nullptr);
            }
            node->matched = true;
        }
        // Handles must rise from set to set. `previous` starts at 0, which is no valid handle, so
        // the first set passes.
        if (h <= previous) {
            Trace("Ea entry at offset 0x%x (Vcn 0x%x) is not sorted", unsigned(at), d);
            ChkError(14, at, d, nullptr);
            break;
        }
        previous = h;
        // The list follows a header of 30 bytes, and the set is rounded up to whole clusters: 3000
        // + 30 bytes take 2 clusters of 2048. This also gives the step to the next set.
        const uint64_t setClusters = (uint64_t(cbList) + 30 + m_clusterSize - 1) / m_clusterSize;
        // Keeps the buffer below small and the set inside the file, whatever length the disk
        // claims.
        if (cbList + uint64_t(30) > 0xFFFE || d + setClusters > a) {
            Trace("Ea entry at offset 0x%x (Vcn 0x%x) is too big (0x%x)", unsigned(at), d,
                  unsigned(cbList + 30));
            ChkError(14, at, d, nullptr);
            break;
        }
        if (setClusters > 1) {
            // The elements are walked only for sets longer than one cluster. The first cluster is
            // already in memory and is copied, so just the rest is read.
            std::vector<uint8_t> whole(size_t(setClusters) * m_clusterSize);
            std::memcpy(whole.data(), set.data(), m_clusterSize);
            if (!read(at + m_clusterSize, whole.data() + m_clusterSize,
                      whole.size() - m_clusterSize)) {
                Trace("Ea entry at offset 0x%x (Vcn 0x%x) read error", unsigned(at + m_clusterSize),
                      d + 1);
                ChkError(14, at, d, nullptr);
            } else {
                uint64_t off = 30;
                // `cbList` counts from its own place at byte 26, so the elements lie between 30
                // and `cbList` + 26. The test for 4 more bytes keeps the read of an element's head
                // inside the buffer.
                while (off + 4 <= whole.size() && off < uint64_t(cbList) + 26) {
                    const uint32_t nameLength = whole[off + 1];
                    const uint32_t valueLength = base::LoadLe16(whole.data() + off + 2);
                    if (nameLength == 0 || valueLength == 0) {
                        Trace("Incorrect EA element");
                        ChkError(14, at, d, nullptr);
                        break;
                    }
                    // An element has 4 bytes of head, the name with a closing zero, and the value.
                    // A name of 4 and a value of 10 take 19 bytes.
                    off += nameLength + valueLength + 5;
                }
                // The last element must end exactly at the end of the list. Running past it means
                // the lengths do not add up.
                if (off > uint64_t(cbList) + 26) {
                    Trace("Size of EA element incorrect size=0x%x and real=0x%zx", cbList,
                          size_t(off - 26));
                    ChkError(14, at, d, nullptr);
                }
            }
        }
        d += uint32_t(setClusters);
    }
    for (const EaOwner& o : m_owners) {
        // What is left are files whose handle no set in the attribute file answers to.
        if (!o.matched) {
            Trace("File %s has incorrect EA handle0x%x", o.name.c_str(), o.handle);
            ChkError(14, o.handle, 0, o.name.c_str());
        }
    }
    return api::kOk;
}

// Looks at each FAT value for links that lead nowhere, and marks reserved and bad clusters in the
// map. CheckBitmap needs those marks, as such clusters are in use but belong to no chain.
Result CCheckFat::ScanFATtable() {
    if (m_sink != nullptr) {
        m_sink->PutMessage(api::kMsgInfo, "Scan FAT table");
    }
    if (m_maxLcn <= 1) {
        return api::kOk;
    }
    // The number of clusters in a window of 300 FAT sectors, in half bytes: 153600 / 8 = 19200 for
    // FAT32 with 512-byte sectors, 38400 for FAT16 and 51200 for FAT12.
    const uint32_t perFragment = std::max<uint32_t>(1, uint32_t(150 * uint64_t(m_sectorSize) * 2 /
                                                                (m_type == kFsFat32   ? 8
                                                                 : m_type == kFsFat16 ? 4
                                                                                      : 3)));
    uint64_t errors = 0;
    for (uint32_t n = 1; n < m_maxLcn; ++n) {
        uint32_t v = 0;
        if (m_fs->GetFAT(n, &v) != api::kOk) {
            Trace("Bad cluster 0x%x val=0x%x in FAT table", n, v);
            ++m_bad;
            ++errors;
            continue;
        }
        if (n == 1) {
            // Entry 1 holds no link but the state of the volume. With its top bit cleared it says
            // the volume was not unmounted properly, which is mentioned but is no error. FAT12 has
            // no such flag.
            const uint32_t dirty = m_type == kFsFat16 ? 0x7FFF : 0x7FFFFFF;
            if (m_type != kFsFat12 && v == dirty) {
                Say("Volume dirty flag is set");
            } else if (v != kFatEoc) {
                Trace("Bad cluster 1 val=0x%x in FAT table", v);
                ++m_bad;
                ++errors;
            }
            continue;
        }
        // A link must lead to an existing cluster. Values from the reserved range up are no links
        // and are dealt with below.
        if (v == 1 || (v >= 2 && v < kFatReservedFirst && v >= m_maxLcn)) {
            Trace("Bad cluster 0x%x val=0x%x in FAT table (out of range)", n, v);
            ++m_bad;
            ++errors;
        } else if (v >= kFatReservedFirst && v <= kFatBad) {
            Map(n);
            if (v == kFatBad) {
                ++m_bad;
                // Bad clusters close together count as one fragment. At 19200 clusters a window,
                // 20000 and 20001 both fall in window 1, and 40000 starts another.
                const uint64_t fragment = n / perFragment;
                if (fragment != m_lastBadFragment) {
                    ++m_badFragments;
                    m_lastBadFragment = fragment;
                }
            }
        }
    }
    if (errors != 0) {
        // One finding stands for all bad values. The single clusters are in the trace.
        ChkError(1, 0, 0, nullptr);
        return api::kErrInconsistent;
    }
    return api::kOk;
}

// Compares the clusters reached by the walk with those the driver holds as used. A used cluster
// that no chain reached is lost space. A reached cluster marked free could be handed out again
// while a file still owns it.
Result CCheckFat::CheckBitmap() {
    Trace("CheckBitmap");
    if (m_sink != nullptr) {
        m_sink->PutMessage(api::kMsgInfo, "Look for lost clusters");
    }
    uint32_t runs = 0;
    bool differ = false;
    for (uint32_t c = 2; c < m_maxLcn;) {
        const bool inChain = Mapped(c);
        if (inChain == m_fs->IsClusterUsed(c)) {
            ++c;
            continue;
        }
        differ = true;
        uint32_t end = c;
        // Extends the run while the clusters disagree in the same way, so a lost file gives one
        // line and not one per cluster.
        while (end + 1 < m_maxLcn && Mapped(end + 1) == inChain &&
               m_fs->IsClusterUsed(end + 1) != inChain) {
            ++end;
        }
        // Only the first 100 runs are traced, which keeps the log short on a badly damaged volume.
        // The comparison itself goes on.
        if (runs++ < 100) {
            Trace(inChain ? "Clusters 0x%zx - 0x%zx are used but marked as free."
                          : "Clusters 0x%zx - 0x%zx are free but marked as used.",
                  size_t(c), size_t(end));
        }
        c = end + 1;
    }
    if (!differ) {
        return api::kOk;
    }
    ChkError(1, 0, 0, "/");
    return api::kErrInconsistent;
}

// Runs the whole check: find a usable boot sector, compare the copies, walk the tree, then look at
// the attribute file, the FAT values and the map. The result tells whether a pass failed. Findings
// deeper in the tree show only in the status, so a result of kOk does not by itself mean a clean
// volume.
Result CCheckFat::DoCheck() {
    m_devSectorSize = m_device->GetSectorSize();
    if (!IsPow2(m_devSectorSize) || m_devSectorSize > 0x2000000) {
        m_devSectorSize = 512;
    }
    // Used until a boot sector has given the volume's own sector size.
    m_sectorSize = m_devSectorSize;
    m_devSectors = m_device->GetNumberOfBytes() / m_devSectorSize;
    m_info.Status = 1;
    m_findings = 0;
    m_blockSize = std::max<uint32_t>(4096, m_devSectorSize);
    // 64 blocks of at least 4096 bytes cover sectors 0 to 63 for each sector size a boot sector
    // may state. These are the sectors that InitFS accepts.
    Result r = ReadBeginOfVolume(64);
    if (r != api::kOk) {
        return r;
    }
    if (m_blocks == 0) {
        return api::kErrNotRecognised;
    }
    // Another file system's boot sector is not guessed over: its checker
    // is the next in line.
    if (std::memcmp(m_start.data() + 3, "EXFAT   ", 8) == 0 ||
        std::memcmp(m_start.data() + 3, "NTFS    ", 8) == 0) {
        return api::kErrNotRecognised;
    }
    r = InitFS(0);
    m_primary = r == api::kOk;
    if (r != api::kOk) {
        // Kept because each further InitFS overwrites `m_type`, while the choice below depends on
        // what the primary sector seemed to be.
        const uint64_t type = m_type;
        const uint64_t bytes = m_device->GetNumberOfBytes();
        bool taken = false;
        if (type == kFsFat32 || bytes > 0x7FFA7FFF) {
            Say("Try to init from backup BOOT.");
            FatBootSector image;
            std::memcpy(&image, m_start.data(), sizeof(image));
            const uint32_t backup = image.fat32.BPB_BkBootSec;
            // The place of the backup is read from the damaged primary sector, so it is used only
            // if it is in range and the sector still looked like FAT32.
            if (backup >= 1 && backup <= 63 && type == kFsFat32) {
                taken = InitFS(backup) == api::kOk;
            }
            // Sector 6 is the usual place for the backup and is tried when the stated one is of no
            // use.
            if (!taken && backup != 6) {
                taken = InitFS(6) == api::kOk;
            }
        }
        if (!taken) {
            Say("BOOT sector not found. Try to guess FAT parameters.");
            // The last resort. If guessing fails too, the volume is not taken as FAT and the error
            // goes to the caller.
            r = GuessParameters();
            if (r != api::kOk) {
                return r;
            }
        }
    }
    // Trial walks may have counted findings for guesses that were dropped.
    m_findings = 0;
    if (!m_primary) {
        // Checked from a copy: the primary boot sector is damaged.
        Finding("The primary BOOT sector is damaged");
    }
    Result first = api::kOk;
    if (m_type == kFsFat32) {
        first = CheckFSInfoSector();
        // When the volume was mounted from the backup, comparing with the backup would say nothing
        // about the damaged primary.
        if (m_primary) {
            const Result b = CheckBackupBootSector();
            first = first != api::kOk ? first : b;
        }
    }
    r = CompareFATtables();
    // The first error is kept as the result, but the tables and the tree are examined in any case,
    // so one run reports as much as it can.
    first = first != api::kOk ? first : r;
    r = ScanSubdirectoryTree(false);
    first = first != api::kOk ? first : r;
    // These passes run only while there is no error so far. After a failed walk the map may be
    // incomplete, and the comparison would report clusters as lost that were just not reached.
    if (first == api::kOk) {
        first = CheckEaFile();
    }
    if (first == api::kOk) {
        first = ScanFATtable();
    }
    if (first == api::kOk) {
        first = CheckBitmap();
    }
    m_info.TotalClusters = m_maxLcn;
    uint64_t used = 0;
    for (uint64_t w : m_map) {
        used += uint64_t(__builtin_popcountll(w));
    }
    // Both numbers include clusters 0 and 1, which were marked at the start of the walk, so they
    // cancel out. Bad clusters that the FAT scan has marked count as used.
    m_info.FreeClusters = m_maxLcn > used ? m_maxLcn - used : 0;
    m_info.BytesPerCluster = m_clusterSize;
    m_info.RecordsChecked = m_files;
    m_info.Files = m_files;
    m_info.Directories = m_dirs;
    m_info.BadClusters = m_bad;
    m_info.BadFragments = m_badFragments;
    m_info.FileBytes = m_bytes;
    // Needs both: no pass failed, and no finding has moved the status from 1.
    if (first == api::kOk && m_info.Status == 1) {
        m_info.Status = kCheckClean;
    }
    DropVolume();
    return first;
}

}  // namespace

// The entry point. Bad arguments are refused before anything is read. The string service, clock,
// sink, log and `info` are optional as far as this function goes.
Result CheckFat(api::IBaseMemoryManager* mm, api::IDeviceRWBlock* device,
                api::IBaseStringManager* sm, api::ITime* time, api::IMessage* sink,
                api::IBaseLog* log, const OptCheck* options, CHKDSK_INFO* info) {
    if (mm == nullptr || device == nullptr || options == nullptr) {
        return api::kErrInvalid;
    }
    if (log != nullptr) {
        log->Trace(4, 0, "Check FAT: bFix %d, bBad %d.", int(options->fix), int(options->scanBad));
    }
    // The requests for bad-block recovery and for repair are answered with a message, and the
    // check runs without them.
    if (sink != nullptr && options->scanBad != 0) {
        sink->PutMessage(api::kMsgInfo, "Bad blocks recovery is not implemented");
    }
    if (sink != nullptr && options->fix != 0) {
        sink->PutMessage(api::kMsgInfo, "Check FAT fix error is not implemented");
    }
    std::unique_ptr<CCheckFat> check;
    try {
        check = std::make_unique<CCheckFat>(mm, device, sm, time, sink, log, options);
    } catch (const std::bad_alloc&) {
        return api::kErrNoMemory;
    }
    Result r = api::kOk;
    // The vectors used in the check may throw when memory runs out. The exception is turned into
    // an error code here, and the destructors on the way have freed the frames and files.
    try {
        r = check->DoCheck();
    } catch (const std::bad_alloc&) {
        r = api::kErrNoMemory;
    }
    // Filled after a failure as well, with the values reached until then.
    if (info != nullptr) {
        *info = check->Info();
    }
    return r;
}

}  // namespace VOZD
