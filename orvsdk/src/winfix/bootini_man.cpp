/*
 * Checks the boot.ini files of one disk against the Windows directories found on it, and repairs
 * the files where the two disagree. Init must run first: one pass over the partitions turns each
 * readable boot.ini into a record with entries, a second lists the Windows directories and links
 * them to the entries that name them. CorrectErrors then changes only these records, repointing
 * stray entries before adding new ones for directories without a link. CommitChanges reopens each
 * affected file, walks it in step with its record and saves the result. The passes and steps work
 * together through the entry flags (resolved, repointed, new, default) and the reference list of
 * each directory.
 */
#include "bootini_man.h"

#include <strings.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstring>
#include <string>

#include "core/api/result_codes.h"
#include "ini_manager.h"
#include "mounted_volume.h"
#include "ntsearch_bootfiles.h"
#include "runtime/log_api.h"
#include "stub1/disk.h"
#include "stub1/part.h"
#include "vozd/src/manager/vozd_api.h"

namespace {

constexpr const char* kLoader = "boot loader";
constexpr const char* kSystems = "operating systems";
// Bit of the `change` word that the corrections set once they alter a record. CorrectErrors tests
// it to decide whether a commit is due.
constexpr uint16_t kChanged = 0x2;
constexpr size_t kMaxRootName = 1001;
constexpr size_t kMaxValue = 1024;
constexpr uint32_t kMaxEntries = 255;  // the entry count of a file is a byte

// Judges the loader by file size alone. The limits rise from test to test, so each line only needs
// its upper bound: 260000 bytes falls through to the fourth test and gives 0x52.
uint8_t LoaderFamily(uint64_t ntldr, uint64_t ntdetect) {
    if (ntldr < 150000) {
        return 0x35;
    }
    if (ntldr < 200000) {
        return 0x40;
    }
    if (ntldr < 250000) {
        // Sizes from 200000 to 249999 fit two families, so the size of NTDETECT.COM decides: 45000
        // bytes gives 0x51, 35000 gives 0x50.
        return ntdetect >= 40960 ? 0x51 : 0x50;
    }
    if (ntldr < 281000) {
        return 0x52;
    }
    return 0x60;
}

bool SameName(const char* a, const char* b) {
    return strcasecmp(a, b) == 0;
}

// "text(" and a decimal number and ")" at `p`, without regard to case.
bool Number(const std::string& key, size_t& p, const char* text, uint32_t* out) {
    // When the text matches but the number or the bracket does not, `p` has already moved. A
    // caller that wants to try another form must set `p` back itself.
    const size_t n = std::strlen(text);
    if (key.size() < p + n || strncasecmp(key.c_str() + p, text, n) != 0) {
        return false;
    }
    p += n;
    uint64_t v = 0;
    const size_t from = p;
    // Ten digits hold every uint32_t and cannot overflow `v`. With an eleventh digit the loop
    // stops on a digit instead of ")", and the key is refused below.
    while (p < key.size() && std::isdigit(static_cast<unsigned char>(key[p])) && p - from < 10) {
        v = v * 10 + uint64_t(key[p++] - '0');
    }
    if (p == from || v > UINT32_MAX || p >= key.size() || key[p] != ')') {
        return false;
    }
    ++p;
    if (out != nullptr) {
        *out = uint32_t(v);
    }
    return true;
}

// An ARC path of an "operating systems" key as the manager takes it.
struct ArcKey {
    bool scsi = false;
    uint32_t disk = 0;
    uint32_t partition = 0;
    std::string dir;
};

// Example: multi(0)disk(0)rdisk(1)partition(2)\WINDOWS gives disk 1, partition 2 and dir
// "WINDOWS". `*out` is written only on success, so a failed parse leaves the caller's value alone.
bool ParseArc(const std::string& key, ArcKey* out) {
    size_t p = 0;
    ArcKey k;
    if (Number(key, p, "multi(", nullptr)) {
        if (!(Number(key, p, "disk(", nullptr) && Number(key, p, "rdisk(", &k.disk) &&
              Number(key, p, "partition(", &k.partition))) {
            return false;
        }
    } else {
        // The multi( attempt may have moved `p`, so the scsi( form starts again from the beginning
        // of the key.
        p = 0;
        k.scsi = true;
        // In the scsi() form the disk number comes from disk(), whereas multi() takes it from
        // rdisk(). The other bracketed numbers must be well formed but are dropped.
        if (!(Number(key, p, "scsi(", nullptr) && Number(key, p, "disk(", &k.disk) &&
              Number(key, p, "rdisk(", nullptr) && Number(key, p, "partition(", &k.partition))) {
            return false;
        }
    }
    // Partition numbers in ARC paths count from 1, so 0 names nothing.
    if (k.partition == 0) {
        return false;
    }
    // A key without a backslash is still accepted, with an empty directory. Trailing backslashes
    // go, so that "\WINNT\" and "\WINNT" compare equal.
    const size_t slash = key.find('\\');
    if (slash != std::string::npos) {
        k.dir = key.substr(slash + 1);
        while (!k.dir.empty() && k.dir.back() == '\\') {
            k.dir.pop_back();
        }
    }
    *out = k;
    return true;
}

bool MultiKey(const std::string& key, size_t p) {
    return Number(key, p, "multi(", nullptr);
}

// Opposite of ParseArc for multi() entries: disk 0, partition 2 and "WINNT" give
// multi(0)disk(0)rdisk(0)partition(2)\WINNT. Commit writes this text both as the key of an entry
// and as the "default" value, so the two match.
std::string PathOf(const tbi_BootEntry& e) {
    char text[96];
    std::snprintf(text, sizeof text, "multi(0)disk(0)rdisk(%u)partition(%u)\\%s", e.disk,
                  e.partition, e.directory);
    return text;
}

// A directory of the wanted name does not count as the file. On success `info` holds the found
// item, whose size Init uses to judge the loader.
bool Exists(api::IDeviceRWBlock* block, const char* path, tbi_FindData* info) {
    return BI_EnumFiles(block, nullptr, *info, path, nullptr, false, nullptr) &&
           !(info->flags & kBiDirectory);
}

bool Qualifies(CPartition* p) {
    return p != nullptr && !p->IsFreeSpace() && !p->IsExtended() && p->IsFormatted() &&
           (p->IsNTFS() || p->IsFAT());
}

bool IsMulti(const tbi_BootEntry& e) {
    return !(e.flags & kBeScsi);
}

bool SameTarget(const tbi_BootEntry& a, uint32_t disk, uint32_t partition, const char* dir) {
    return a.disk == disk && a.partition == partition && SameName(a.directory, dir);
}

// A multi() entry not resolved, and not a repeat of an earlier one.
bool Unresolved(const tbi_BootIni& r, size_t i) {
    // Repeats count once because several lines may start the same directory with different
    // switches. Two lines for partition(3)\WINNT are one unresolved target, which lets
    // CorrectPartitionOrder recognise the case of a single target by a count of 1.
    const tbi_BootEntry& e = *r.entries[i];
    if (!IsMulti(e) || (e.flags & kBeResolved)) {
        return false;
    }
    for (size_t j = 0; j < i; ++j) {
        const tbi_BootEntry& o = *r.entries[j];
        if (IsMulti(o) && SameTarget(o, e.disk, e.partition, e.directory)) {
            return false;
        }
    }
    return true;
}

bool HasUnresolved(const tbi_BootIni& r) {
    for (size_t i = 0; i < r.entries.size(); ++i) {
        if (Unresolved(r, i)) {
            return true;
        }
    }
    return false;
}

bool HasMulti(const tbi_BootIni& r) {
    return std::any_of(r.entries.begin(), r.entries.end(),
                       [](const auto& e) { return IsMulti(*e); });
}

// Both sides carry the family in the high byte, and the mask drops edition and service pack. A
// loader of 0x5100 starts a directory of version 0x5032, compared as 0x5000, but not one of
// 0x5200.
bool Starts(const tbi_BootIni& r, const tbi_InstallDir& d) {
    return r.loaderFamily >= (d.version & 0xFF00);
}

}  // namespace

// A version holds the family in its high byte, the edition in bits 4 to 7 and the service pack in
// bits 0 to 3. 0x5102 passes; 0x40F0 fails on edition 15, and 0x6000 fails because its family is
// not among those started through boot.ini.
bool IsBootIniFamily(uint16_t version) {
    const uint8_t family = uint8_t(version >> 8);
    const uint8_t edition = uint8_t(version >> 4 & 0xF);
    return edition != 15 &&
           (family == 0x35 || family == 0x40 || family == 0x50 || family == 0x51 || family == 0x52);
}

// --- the records ---

void CMemBufferMan::Init() {
    // Frees all records and directories, so pointers handed out earlier are dead after this call.
    m_bootInis.clear();
    m_dirs.clear();
    m_used = 0;
}

// Only keeps the account: nothing is allocated here. A refused request leaves m_used unchanged, so
// a smaller one may still succeed afterwards.
bool CMemBufferMan::Take(uint32_t bytes) {
    if (m_used + bytes > kCapacity) {
        return false;
    }
    m_used += bytes;
    return true;
}

tbi_BootIni* CMemBufferMan::AllocateBootIni() {
    if (!Take(kBootIniSize)) {
        return nullptr;
    }
    // Each record is held by its own pointer, so its address stays the same while the vector
    // grows. The reference lists of the directories store these addresses.
    m_bootInis.push_back(std::make_unique<tbi_BootIni>());
    return m_bootInis.back().get();
}

tbi_BootEntry* CMemBufferMan::AddBootEntry(tbi_BootIni* record) {
    // Take comes last in the condition, so that a null or full record is refused without charging
    // the budget.
    if (record == nullptr || record->entries.size() >= kMaxEntries || !Take(kEntrySize)) {
        return nullptr;
    }
    record->entries.push_back(std::make_unique<tbi_BootEntry>());
    return record->entries.back().get();
}

tbi_InstallDir* CMemBufferMan::AllocateInstallDir() {
    if (!Take(kDirSize)) {
        return nullptr;
    }
    m_dirs.push_back(std::make_unique<tbi_InstallDir>());
    return m_dirs.back().get();
}

// Null starts the walk. The last record, or a pointer that is not in the list, gives null and ends
// it.
tbi_BootIni* CMemBufferMan::GetNextBootIni(const tbi_BootIni* previous) const {
    for (size_t i = 0; i < m_bootInis.size(); ++i) {
        if (previous == nullptr) {
            return m_bootInis[i].get();
        }
        if (m_bootInis[i].get() == previous) {
            return i + 1 < m_bootInis.size() ? m_bootInis[i + 1].get() : nullptr;
        }
    }
    return nullptr;
}

tbi_InstallDir* CMemBufferMan::GetNextInstallDir(const tbi_InstallDir* previous) const {
    for (size_t i = 0; i < m_dirs.size(); ++i) {
        if (previous == nullptr) {
            return m_dirs[i].get();
        }
        if (m_dirs[i].get() == previous) {
            return i + 1 < m_dirs.size() ? m_dirs[i + 1].get() : nullptr;
        }
    }
    return nullptr;
}

// Adding a link that is already there succeeds and costs nothing, so callers may repeat it for
// each matching entry. False means a null argument or no room.
bool CMemBufferMan::AddDirReference(tbi_InstallDir* dir, tbi_BootIni* record) {
    if (dir == nullptr || record == nullptr) {
        return false;
    }
    if (std::find(dir->references.begin(), dir->references.end(), record) !=
        dir->references.end()) {
        return true;
    }
    if (dir->references.size() >= 255 || !Take(kReferenceSize)) {
        return false;
    }
    dir->references.push_back(record);
    return true;
}

// Gives the budget back only if the link was really there; otherwise nothing changes.
void CMemBufferMan::DeleteDirReference(tbi_InstallDir* dir, const tbi_BootIni* record) {
    if (dir == nullptr) {
        return;
    }
    auto at = std::find(dir->references.begin(), dir->references.end(), record);
    if (at != dir->references.end()) {
        dir->references.erase(at);
        m_used -= kReferenceSize;
    }
}

// Destroys the entry and returns its share of the budget, so `entry` must not be used afterwards.
// An entry that is not in this record is ignored.
void CMemBufferMan::DeleteBootEntry(tbi_BootIni* record, const tbi_BootEntry* entry) {
    if (record == nullptr) {
        return;
    }
    auto at = std::find_if(record->entries.begin(), record->entries.end(),
                           [&](const auto& e) { return e.get() == entry; });
    if (at != record->entries.end()) {
        record->entries.erase(at);
        m_used -= kEntrySize;
    }
}

// --- reading ---

uint32_t CBootIniMan::Init(CDisk* disk) {
    CMemBufferMan::Init();
    m_numbers.clear();
    m_lastError = 0;
    m_disk = disk;
    if (disk == nullptr || !disk->AreMbrSlotsUsed()) {
        return 1;
    }
    const auto full = [&] {
        m_lastError = api::kEngNoMemory;
        logprintf("BI: Hard Disk %u: too many boot.ini records\n", disk->GetDiskNumber());
        return 1u;
    };
    // First pass: the boot.ini files. It has to end before directories are looked for, because the
    // second pass matches each directory against all records.
    for (CPartition* p = disk->GetFirstNotFreePartition(); p != nullptr;
         p = disk->GetNextNotFreePartition(p)) {
        if (!Qualifies(p)) {
            continue;
        }
        MountedVolume volume(p, false);
        tbi_FindData ntldr;
        tbi_FindData ntdetect;
        tbi_FindData ini;
        // Only a partition with the loader, the detector and boot.ini together gets a record. The
        // sizes of the first two are needed below to judge the family.
        if (volume.Block() == nullptr || !Exists(volume.Block(), "/NTLDR", &ntldr) ||
            !Exists(volume.Block(), "/NTDETECT.COM", &ntdetect) ||
            !Exists(volume.Block(), "/BOOT.INI", &ini)) {
            continue;
        }
        tbi_BootIni* record = AllocateBootIni();
        if (record == nullptr) {
            return full();
        }
        // The number in the counting that partition() uses in boot.ini, which is kept apart from
        // GetPartNumber, used for the log. Entries and directories are compared by this one.
        record->partitionNumber = disk->GetBootIniPartitionNumber(p);
        record->partition = p;
        record->loaderFamily = uint16_t(LoaderFamily(ntldr.size, ntdetect.size) << 8);
        CIniManager editor;
        // When the file cannot be read, the record stays in the list with its loader family but
        // without entries.
        if (editor.Init(p) != 0) {
            logprintf("BI: Hard Disk %u, Partition %u: boot.ini cannot be read\n",
                      p->GetDiskNumber(), p->GetPartNumber());
            continue;
        }
        char text[kMaxValue] = {};
        // A missing or non-numeric timeout is kept as 0, which later makes Commit write one if it
        // adds an entry.
        editor.GetString(kLoader, "timeout", text, sizeof text, "");
        if (std::sscanf(text, "%u", &record->timeout) != 1) {
            record->timeout = 0;
        }
        editor.GetString(kLoader, "default", text, sizeof text, "");
        // Only a multi() default is followed. With a default of any other form no entry gets
        // kBeDefault.
        ArcKey fallback;
        bool hasDefault = false;
        if (MultiKey(text, 0) && ParseArc(text, &fallback)) {
            hasDefault = true;
        }
        t_EnumValues cursor{};
        // Entries are stored in file order, and keys that are no ARC path, such as C:\CMDCONS, are
        // skipped. Commit pairs file lines with entries by position, so it has to skip the same
        // keys.
        while (editor.EnumSectionValues(kSystems, &cursor) == 0) {
            ArcKey k;
            if (!ParseArc(std::string(cursor.key, cursor.keyLength), &k)) {
                continue;
            }
            tbi_BootEntry* e = AddBootEntry(record);
            if (e == nullptr) {
                return full();
            }
            e->disk = k.disk;
            e->partition = k.partition;
            if (k.scsi) {
                // SCSI entries are never marked resolved. They are kept only so that the positions
                // still agree with the file.
                e->flags = kBeScsi;
            } else if (k.disk != 0) {
                // rdisk(0) is the disk this file is read from at boot; any
                // other disk is none of this manager's business.
                e->flags = kBeResolved | kBeOtherDisk;
            } else if (k.dir.size() >= sizeof e->directory) {
                // A path that cannot be held whole is left as it is.
                e->flags = kBeResolved;
            }
            std::snprintf(e->directory, sizeof e->directory, "%s", k.dir.c_str());
            // Compares the whole parsed directory and not the stored copy, which may have been
            // cut. Every line with the target of the default gets the flag, repeats included.
            if (!k.scsi && hasDefault && k.disk == fallback.disk &&
                k.partition == fallback.partition &&
                SameName(k.dir.c_str(), fallback.dir.c_str())) {
                e->flags |= kBeDefault;
            }
        }
    }
    // Second pass: the Windows directories. It also notes in m_numbers how much is known about
    // each partition, which MayDelete needs before it lets a line go.
    for (CPartition* p = disk->GetFirstNotFreePartitionEx(); p != nullptr;
         p = disk->GetNextNotFreePartitionEx(p)) {
        if (p->IsFreeSpace() || p->IsExtended()) {
            continue;
        }
        const uint32_t number = disk->GetBootIniPartitionNumber(p);
        // Starts from the careful answer. It becomes kForeign for a formatted partition that is
        // neither NTFS nor FAT, and kListed only once the volume is mounted and its root can be
        // read.
        Numbered known{number, Slot::kUnknown};
        if (p->IsFormatted() && !(p->IsNTFS() || p->IsFAT())) {
            known.slot = Slot::kForeign;
        }
        if (!Qualifies(p)) {
            m_numbers.push_back(known);
            continue;
        }
        MountedVolume volume(p, false);
        // A volume that did not mount would look empty. Leaving it kUnknown keeps its boot entries
        // from being taken for dead ones.
        if (volume.Block() == nullptr || !volume.Mounted()) {
            m_numbers.push_back(known);
            continue;
        }
        known.slot = Slot::kListed;
        m_numbers.push_back(known);
        void* handle = nullptr;
        tbi_FindData entry;
        std::vector<std::string> names;
        // Gathers the root directory names and closes the enumeration before ProbeWindowsDir
        // starts reading the same volume.
        while (BI_EnumFiles(volume.Block(), &handle, entry, "", nullptr, false, nullptr)) {
            if (!(entry.flags & kBiDirectory) || std::strcmp(entry.name, ".") == 0 ||
                std::strcmp(entry.name, "..") == 0 || strcasecmp(entry.name, "MININT") == 0 ||
                std::strlen(entry.name) > kMaxRootName) {
                continue;
            }
            names.push_back(entry.name);
        }
        BI_CloseEnumFiles(volume.Block(), handle);
        for (const std::string& name : names) {
            uint16_t version = 0;
            uint16_t machine = 0;
            bool nine = false;
            // A name too long for the record is passed over, since a cut name could match the
            // wrong entry.
            if (name.size() >= sizeof tbi_InstallDir::name ||
                !ProbeWindowsDir(volume.Block(), ("/" + name).c_str(), p->GetDiskNumber(),
                                 p->GetPartNumber(), &version, &machine, &nine)) {
                continue;
            }
            tbi_InstallDir* dir = AllocateInstallDir();
            if (dir == nullptr) {
                return full();
            }
            dir->diskNumber = p->GetDiskNumber();
            dir->partitionNumber = number;
            dir->version = version;
            dir->is64 = (version >> 8) >= 0x51 && (machine == 0x8664 || machine == 0x200);
            std::snprintf(dir->name, sizeof dir->name, "%s", name.c_str());
            // A directory of another family stays in the list, where MayDelete can still find it
            // by name, but it is never linked to a boot.ini.
            if (!IsBootIniFamily(version)) {
                continue;
            }
            for (const auto& record : m_bootInis) {
                // A loader too old for this Windows does not resolve the entry, even when the path
                // is right. The same directory may be linked to several files, one for each whose
                // loader can start it.
                if (!Starts(*record, *dir)) {
                    continue;
                }
                for (const auto& e : record->entries) {
                    // Example: a directory WINDOWS with number 2 resolves every
                    // rdisk(0)partition(2)\WINDOWS line, in any letter case.
                    if (IsMulti(*e) && e->disk == 0 &&
                        SameTarget(*e, 0, dir->partitionNumber, dir->name)) {
                        e->flags |= kBeResolved;
                        if (!AddDirReference(dir, record.get())) {
                            return full();
                        }
                    }
                }
            }
        }
    }
    return 0;
}

// --- queries ---

tbi_BootIni* CBootIniMan::OwnRecord(const tbi_InstallDir* dir, bool needMulti) const {
    for (const auto& r : m_bootInis) {
        if (r->partitionNumber > dir->partitionNumber) {
            break;
        }
        if (r->partitionNumber == dir->partitionNumber) {
            if (!Starts(*r, *dir) || (needMulti && !HasMulti(*r))) {
                return nullptr;
            }
            return r.get();
        }
    }
    return nullptr;
}

tbi_BootIni* CBootIniMan::FindBootIniPartition(const tbi_InstallDir* dir) const {
    return dir != nullptr ? OwnRecord(dir, false) : nullptr;
}

// Looks through the files that start `other` for one that can start `dir` too: `same` lies on the
// partition of `dir`, `newest` has the highest loader family among the rest, the earlier one
// winning a tie. `third` is always set to null. Each output pointer may be null.
void CBootIniMan::FindBootIniRef(const tbi_InstallDir* dir, const tbi_InstallDir* other,
                                 tbi_BootIni** same, tbi_BootIni** newest,
                                 tbi_BootIni** third) const {
    tbi_BootIni* s = nullptr;
    tbi_BootIni* n = nullptr;
    if (dir != nullptr && other != nullptr) {
        for (tbi_BootIni* r : other->references) {
            if (s == nullptr && r->partitionNumber == dir->partitionNumber) {
                s = r;
            } else if (n == nullptr || r->loaderFamily > n->loaderFamily) {
                n = r;
            }
        }
        // The loader is tested only after the search, so a file too old for `dir` gives null here
        // and is not replaced by another one.
        if (s != nullptr && !Starts(*s, *dir)) {
            s = nullptr;
        }
        if (n != nullptr && !Starts(*n, *dir)) {
            n = nullptr;
        }
    }
    if (same != nullptr) {
        *same = s;
    }
    if (newest != nullptr) {
        *newest = n;
    }
    if (third != nullptr) {
        *third = nullptr;
    }
}

// Returns the number of files. `unresolved` counts different targets within each file, so the same
// stray path in two files counts twice.
uint32_t CBootIniMan::CountBootInis(uint32_t& unresolved) const {
    unresolved = 0;
    for (const auto& r : m_bootInis) {
        for (size_t i = 0; i < r->entries.size(); ++i) {
            unresolved += Unresolved(*r, i) ? 1 : 0;
        }
    }
    return uint32_t(m_bootInis.size());
}

uint32_t CBootIniMan::CountInstallDirs() const {
    return uint32_t(std::count_if(m_dirs.begin(), m_dirs.end(),
                                  [](const auto& d) { return IsBootIniFamily(d->version); }));
}

// Matches by partition number and name, without regard to the loader family, so a directory is
// found even if it has no link to this file.
tbi_InstallDir* CBootIniMan::FindBootEntryDir(const tbi_BootIni*,
                                              const tbi_BootEntry* entry) const {
    if (entry == nullptr || !IsMulti(*entry) || entry->disk != 0) {
        return nullptr;
    }
    for (const auto& d : m_dirs) {
        if (IsBootIniFamily(d->version) && d->partitionNumber == entry->partition &&
            SameName(d->name, entry->directory)) {
            return d.get();
        }
    }
    return nullptr;
}

// `partition` selects the boot.ini that lies on it and is compared by address. Within that file
// the first multi() entry with the directory name wins. The outputs are set to null first, so they
// are defined even when 0 is returned.
uint32_t CBootIniMan::FindBootEntry(CPartition* partition, const char* dir, tbi_BootIni** record,
                                    tbi_BootEntry** entry) {
    if (record != nullptr) {
        *record = nullptr;
    }
    if (entry != nullptr) {
        *entry = nullptr;
    }
    if (partition == nullptr || dir == nullptr) {
        return 0;
    }
    for (const auto& r : m_bootInis) {
        if (r->partition != partition) {
            continue;
        }
        for (const auto& e : r->entries) {
            if (IsMulti(*e) && SameName(e->directory, dir)) {
                if (record != nullptr) {
                    *record = r.get();
                }
                if (entry != nullptr) {
                    *entry = e.get();
                }
                return 1;
            }
        }
    }
    return 0;
}

// Example: version 0x5232 with is64 and servicePack set gives "Microsoft Win2003 x64 Srv (SP 2)".
// A buffer under 64 bytes is left untouched, so a caller should clear its buffer beforehand.
void CBootIniMan::GetWinDescription(uint16_t version, int is64, char* out, uint32_t size,
                                    int servicePack) {
    if (out == nullptr || size < 64) {
        return;
    }
    const uint8_t family = uint8_t(version >> 8);
    const uint8_t edition = uint8_t(version >> 4 & 0xF);
    const uint32_t pack = version & 0xF;
    std::string text;
    // The edition has to be looked at before the family, because 0x40 stands for Win95 with
    // edition 15 and for WinNT 4.0 otherwise.
    if (edition == 15) {
        switch (family) {
            case 0x40:
                text = "Microsoft Win95";
                if (servicePack && pack != 0) {
                    text += " OSR 2";
                }
                break;
            case 0x41:
                text = "Microsoft Win98";
                if (servicePack && pack != 0) {
                    text += " SE";
                }
                break;
            case 0x49:
                text = "Microsoft WinME";
                break;
            default:
                text = "Microsoft Win9x Unknown";
        }
    } else {
        static const struct {
            uint8_t family;
            const char* name;
        } kNames[] = {{0x35, "Microsoft WinNT 3.51"},  {0x40, "Microsoft WinNT 4.0"},
                      {0x50, "Microsoft Win2000"},     {0x51, "Microsoft WinXP"},
                      {0x52, "Microsoft Win2003"},     {0x60, "Microsoft WinVista"},
                      {0x61, "Microsoft Windows 7"},   {0x62, "Microsoft Windows 8"},
                      {0x63, "Microsoft Windows 8.1"}, {0x64, "Microsoft Windows 10"}};
        const auto* known = std::find_if(std::begin(kNames), std::end(kNames),
                                         [&](const auto& n) { return n.family == family; });
        if (known == std::end(kNames)) {
            text = "Microsoft WinNT Unknown";
        } else {
            text = known->name;
            if (family >= 0x51 && is64) {
                text += " x64";
            }
            if (edition == 3) {
                text += " Srv";
            }
            if (servicePack && pack != 0) {
                text += " (SP " + std::to_string(pack) + ")";
            }
        }
    }
    std::snprintf(out, size, "%s", text.c_str());
}

// --- corrections ---

uint32_t CBootIniMan::CorrectErrors() {
    if (m_dirs.empty() || std::none_of(m_dirs.begin(), m_dirs.end(),
                                       [](const auto& d) { return IsBootIniFamily(d->version); })) {
        return 0;
    }
    // The kChanged bit is clear in this starting value.
    uint16_t change = 0x0FB1;
    bool ordered = false;
    if (std::any_of(m_bootInis.begin(), m_bootInis.end(),
                    [](const auto& r) { return HasUnresolved(*r); })) {
        CorrectPartitionOrder(change);
        ordered = true;
    }
    if (std::any_of(m_dirs.begin(), m_dirs.end(), [](const auto& d) {
            return IsBootIniFamily(d->version) && d->references.empty();
        })) {
        CorrectLostDirs(change);
    }
    // Commits after the ordering step even if it changed nothing, since Commit may still delete
    // lines whose target is gone.
    if (ordered || (change & kChanged)) {
        return CommitChanges();
    }
    return 0;
}

// Sets kBeResolved so that later searches pass over the entry, and kBeRepointed so that Commit
// rewrites its line. An existing kBeDefault stays, which makes Commit move the default along.
void CBootIniMan::Repoint(tbi_BootEntry& entry, const tbi_InstallDir& dir, uint16_t& change) {
    entry.disk = 0;
    entry.partition = dir.partitionNumber;
    std::snprintf(entry.directory, sizeof entry.directory, "%s", dir.name);
    entry.flags |= kBeResolved | kBeRepointed;
    change |= kChanged;
}

// Chooses how stray entries are matched. Mode 1 relies on directories having a usable boot.ini on
// their own partition, mode 2 on there being a single stray target.
uint32_t CBootIniMan::CorrectPartitionOrder(uint16_t& change) {
    uint32_t lost = 0;
    uint32_t unresolved = 0;
    CountBootInis(unresolved);
    bool selfHosted = true;
    bool ownUnresolved = false;
    for (const auto& d : m_dirs) {
        if (!IsBootIniFamily(d->version)) {
            continue;
        }
        lost += d->references.empty() ? 1 : 0;
        const tbi_BootIni* own = OwnRecord(d.get(), true);
        if (own == nullptr) {
            selfHosted = false;
        } else if (std::any_of(own->entries.begin(), own->entries.end(), [](const auto& e) {
                       return IsMulti(*e) && !(e->flags & kBeResolved);
                   })) {
            ownUnresolved = true;
        }
    }
    // The result of mode 1 is final if every directory has its own file or if room ran out.
    // Otherwise some directories lack one, and mode 2 may still help.
    if (selfHosted || ownUnresolved) {
        const uint32_t r = CorrectPartitionOrder(change, 1);
        if (selfHosted || r == 1) {
            return r;
        }
    }
    // `lost` and `unresolved` date from before mode 1, while `open` is counted after it. Mode 2
    // needs exactly one stray target and at least as many open entries as there were directories
    // without a link.
    uint32_t open = 0;
    for (const auto& r : m_bootInis) {
        open += uint32_t(std::count_if(r->entries.begin(), r->entries.end(),
                                       [](const auto& e) { return !(e->flags & kBeResolved); }));
    }
    if (unresolved == 1 && open >= lost) {
        return CorrectPartitionOrder(change, 2);
    }
    return 0;
}

// Returns 1 only when a link cannot be stored. A return of 0 does not tell whether anything
// changed; `change` does.
uint32_t CBootIniMan::CorrectPartitionOrder(uint16_t& change, uint16_t mode) {
    if (mode == 1) {
        for (const auto& d : m_dirs) {
            if (!IsBootIniFamily(d->version)) {
                continue;
            }
            tbi_BootIni* own = OwnRecord(d.get(), true);
            if (own == nullptr) {
                // Mode 1 stops at the first directory without a file of its own. What was
                // repointed for earlier directories stays.
                return 0;
            }
            // A file that already starts this directory keeps its other
            // entries as they are: taking them would only make twins.
            const bool started =
                std::any_of(own->entries.begin(), own->entries.end(), [&](const auto& e) {
                    // The mask accepts only an entry that was right when read. One repointed in
                    // this run carries kBeRepointed as well and does not count.
                    return (e->flags & (kBeResolved | kBeRepointed | kBeNew)) == kBeResolved &&
                           IsMulti(*e) && SameTarget(*e, 0, d->partitionNumber, d->name);
                });
            for (const auto& e : own->entries) {
                if (!IsMulti(*e)) {
                    continue;
                }
                // An entry naming another Windows of this partition is that
                // one's, not this one's: only unknown names are taken.
                if (!(e->flags & kBeResolved) && !started) {
                    const bool other =
                        !SameName(e->directory, d->name) &&
                        std::any_of(m_dirs.begin(), m_dirs.end(), [&](const auto& o) {
                            return o.get() != d.get() && IsBootIniFamily(o->version) &&
                                   o->partitionNumber == d->partitionNumber &&
                                   SameName(o->name, e->directory);
                        });
                    if (!other) {
                        Repoint(*e, *d, change);
                    }
                }
                // Also true for entries that were right from the start; AddDirReference accepts
                // the repeat.
                if (SameTarget(*e, 0, d->partitionNumber, d->name) &&
                    !AddDirReference(d.get(), own)) {
                    return 1;
                }
            }
        }
        return 0;
    }
    tbi_BootIni* record = nullptr;
    for (const auto& r : m_bootInis) {
        if (std::any_of(r->entries.begin(), r->entries.end(),
                        [](const auto& e) { return !(e->flags & (kBeResolved | kBeScsi)); })) {
            record = r.get();
            break;
        }
    }
    if (record == nullptr) {
        return 0;
    }
    // Each directory without a link takes the first target still open. Repoint marks that target
    // resolved, so the next directory finds the following one or ends the search.
    for (const auto& d : m_dirs) {
        if (!IsBootIniFamily(d->version) || !d->references.empty()) {
            continue;
        }
        if (!Starts(*record, *d)) {
            return 0;
        }
        const auto target =
            std::find_if(record->entries.begin(), record->entries.end(),
                         [](const auto& e) { return !(e->flags & (kBeResolved | kBeScsi)); });
        if (target == record->entries.end()) {
            return 0;
        }
        // A copy is needed because Repoint overwrites the target itself during the loop. With two
        // lines for partition(3)\WINNT, the second would no longer match once the first reads
        // partition(2).
        const tbi_BootEntry was = **target;
        for (const auto& e : record->entries) {
            if (IsMulti(*e) && !(e->flags & kBeResolved) &&
                SameTarget(*e, was.disk, was.partition, was.directory)) {
                // The link is stored before the entry changes, so running out of room does not
                // leave a repointed entry without its link.
                if (!AddDirReference(d.get(), record)) {
                    return 1;
                }
                Repoint(*e, *d, change);
            }
        }
    }
    return 0;
}

// Adds an entry to every file whose loader can start the directory, but links the directory only
// to the first of them. One link is enough for it to stop counting as lost.
uint32_t CBootIniMan::CorrectLostDirs(uint16_t& change) {
    for (size_t i = 0; i < m_dirs.size(); ++i) {
        tbi_InstallDir* d = m_dirs[i].get();
        if (!IsBootIniFamily(d->version) || !d->references.empty()) {
            continue;
        }
        tbi_BootIni* first = nullptr;
        for (const auto& r : m_bootInis) {
            if (!Starts(*r, *d)) {
                continue;
            }
            if (first == nullptr) {
                if (!AddDirReference(d, r.get())) {
                    return 1;
                }
                first = r.get();
            }
            tbi_BootEntry* e = AddBootEntry(r.get());
            if (e == nullptr) {
                // Takes the link back, so the directory counts as lost again. Entries already
                // added to earlier files are not removed.
                DeleteDirReference(d, first);
                return 1;
            }
            e->disk = 0;
            e->partition = d->partitionNumber;
            // New entries go behind those read from the file, and Commit depends on that order.
            e->flags = kBeResolved | kBeNew;
            std::snprintf(e->directory, sizeof e->directory, "%s", d->name);
        }
        if (first != nullptr) {
            change |= kChanged;
            // The loop's ++i wraps this to 0. The restart ends because the directory just handled
            // now has a link and is skipped; a directory no loader can start does not cause a
            // restart.
            i = size_t(-1);  // from the first directory again
        }
    }
    return 0;
}

// --- the files ---

bool CBootIniMan::MayDelete(const tbi_BootEntry& entry) const {
    if (!IsMulti(entry) || entry.disk != 0) {
        return false;
    }
    const auto at = std::find_if(m_numbers.begin(), m_numbers.end(),
                                 [&](const Numbered& n) { return n.number == entry.partition; });
    if (at == m_numbers.end() || at->slot == Slot::kForeign) {
        return true;  // the partition is gone, or can hold no Windows
    }
    if (at->slot == Slot::kUnknown) {
        return false;  // a volume that could not be read may still hold it
    }
    // A directory of that name that is there but cannot start from this
    // file (a newer Windows, an older NTLDR) is not gone either.
    return std::none_of(m_dirs.begin(), m_dirs.end(), [&](const auto& d) {
        return d->partitionNumber == entry.partition && SameName(d->name, entry.directory);
    });
}

// Example: "Microsoft WinXP (on Volume 2)", with a suffix placed before the bracket. Without a
// directory the version is taken as 0, which gives "Microsoft WinNT Unknown" and no volume.
std::string CBootIniMan::Description(const tbi_InstallDir* dir, const std::string& suffix) const {
    char text[256] = {};
    GetWinDescription(dir != nullptr ? dir->version : 0, dir != nullptr ? dir->is64 : 0, text,
                      sizeof text, 0);
    std::string out = text;
    if (!suffix.empty()) {
        out += " " + suffix;
    }
    if (dir != nullptr) {
        out += " (on Volume " + std::to_string(dir->partitionNumber) + ")";
    }
    return out;
}

// Returns 1 if at least one file was saved. A failure in one file does not stop the others.
uint32_t CBootIniMan::CommitChanges() {
    uint32_t saved = 0;
    for (const auto& r : m_bootInis) {
        const bool pending = std::any_of(r->entries.begin(), r->entries.end(), [](const auto& e) {
            // True for entries that are unresolved, new or repointed. SCSI entries are never
            // resolved, so a file holding one is always opened, but Commit saves it only if
            // something was modified.
            return (e->flags & (kBeResolved | kBeNew | kBeRepointed)) != kBeResolved;
        });
        if (pending && Commit(*r) != 0) {
            saved = 1;
        }
    }
    return saved;
}

// Replays the changes of a record on a freshly read copy of its file. All edits stay in the editor
// until SaveFile, so abandoning halfway leaves the file on disk as it was. Returns 1 only after a
// save; 0 covers both nothing to do and failure.
uint32_t CBootIniMan::Commit(tbi_BootIni& record) {
    CPartition* p = record.partition;
    CIniManager editor;
    if (p == nullptr || editor.Init(p) != 0) {
        return 0;
    }
    const auto abandon = [&](const char* why) {
        logprintf("BI: Hard Disk %u, Partition %u: boot.ini left as it is (%s)\n",
                  p->GetDiskNumber(), p->GetPartNumber(), why);
        return 0u;
    };
    // Index of the entry that belongs to the next ARC line. It moves on for each line that parses,
    // including SCSI lines and lines that get deleted.
    size_t next = 0;
    bool keptDefault = false;
    t_EnumValues cursor{};
    while (editor.EnumSectionValues(kSystems, &cursor) == 0) {
        ArcKey k;
        if (!ParseArc(std::string(cursor.key, cursor.keyLength), &k)) {
            continue;
        }
        if (next >= record.entries.size()) {
            return abandon("more entries than were read");
        }
        tbi_BootEntry& e = *record.entries[next++];
        if (k.scsi) {
            if (!(e.flags & kBeScsi)) {
                return abandon("the file changed");
            }
            continue;
        }
        // A multi() line that meets a new entry means the file has gained lines since Init,
        // because new entries stand behind all those read.
        if (e.flags & (kBeScsi | kBeNew)) {
            return abandon("the file changed");
        }
        if (e.flags & kBeRepointed) {
            const std::string value(cursor.value, cursor.valueLength);
            // Finds the closing quote of the description. A value that is too long or does not
            // begin with a quote keeps its text, and only its key is rewritten.
            const size_t close = value.size() < kMaxValue && !value.empty() && value[0] == '"'
                                     ? value.find('"', 1)
                                     : std::string::npos;
            if (close != std::string::npos) {
                // Keeps everything from the closing quote on, so the switches survive: "Old"
                // /fastdetect becomes "Microsoft WinXP (on Volume 2)" /fastdetect.
                const std::string text =
                    "\"" + Description(FindBootEntryDir(&record, &e), "") + value.substr(close);
                if (text.size() >= kMaxValue || editor.ReplaceSectionValue(&cursor, text.c_str())) {
                    return abandon("no room");
                }
            }
            if (editor.ReplaceSectionKey(&cursor, PathOf(e).c_str()) != 0) {
                return abandon("no room");
            }
        } else if (!(e.flags & (kBeResolved | kBeOtherDisk)) && MayDelete(e)) {
            if (editor.DeleteSectionEntry(&cursor) != 0) {
                return abandon("cannot delete");
            }
            // The line is gone, so it cannot hold the default any more; `continue` also keeps it
            // out of keptDefault.
            e.flags &= uint8_t(~kBeDefault);
            continue;
        }
        keptDefault = keptDefault || (e.flags & kBeDefault);
    }
    bool added = false;
    for (size_t i = next; i < record.entries.size(); ++i) {
        tbi_BootEntry& e = *record.entries[i];
        // Whatever is left must have been added by the corrections. An entry read earlier but not
        // met now means that the file lost a line.
        if (!(e.flags & kBeNew)) {
            return abandon("entries missing from the file");
        }
        const tbi_InstallDir* dir = FindBootEntryDir(&record, &e);
        std::string switches;
        if (!e.kernel.empty()) {
            switches = "/kernel=" + e.kernel;
        }
        if (!e.hal.empty()) {
            switches += (switches.empty() ? "" : " ") + ("/hal=" + e.hal);
        }
        // An entry with its own suffix, kernel or hal gets only the switches it asks for.
        // /fastdetect is the choice for plain entries of families 0x50 to 0x52.
        const bool custom = !e.descriptionSuffix.empty() || !switches.empty();
        if (!custom && dir != nullptr && dir->Family() >= 0x50 && dir->Family() <= 0x52) {
            switches = "/fastdetect";
        }
        const std::string value = "\"" + Description(dir, e.descriptionSuffix) + "\"";
        if (editor.WriteString(kSystems, PathOf(e).c_str(), value.c_str(), switches.c_str(),
                               custom ? 1 : 0) != 0) {
            return abandon("no room");
        }
        added = true;
    }
    // A repointed default takes precedence, because the "default" line still holds its old path.
    const tbi_BootEntry* moved = nullptr;
    for (const auto& e : record.entries) {
        if ((e->flags & (kBeDefault | kBeRepointed)) == (kBeDefault | kBeRepointed)) {
            moved = e.get();
            break;
        }
    }
    if (moved == nullptr && !keptDefault) {
        // The default is gone: the first entry of this partition, else the
        // first that stays.
        for (int pass = 0; pass < 2 && moved == nullptr; ++pass) {
            // `stays` includes entries added just now, so a new line can become the default. If
            // neither pass finds one, the "default" line is left alone.
            for (const auto& e : record.entries) {
                const bool stays = IsMulti(*e) && (e->flags & kBeResolved);
                if (stays &&
                    (pass == 1 || (e->disk == 0 && e->partition == record.partitionNumber))) {
                    moved = e.get();
                    break;
                }
            }
        }
    }
    if (moved != nullptr) {
        char current[kMaxValue] = {};
        editor.GetString(kLoader, "default", current, sizeof current, "");
        // Writes only on a difference, so that an already correct default does not mark the file
        // as modified.
        if (PathOf(*moved) != current &&
            editor.WriteString(kLoader, "default", PathOf(*moved).c_str(), "", 0) != 0) {
            return abandon("no room");
        }
    }
    // With a timeout of 0 the loader starts the default without showing the menu, and the added
    // entry could not be chosen.
    if (added && record.timeout == 0 && editor.WriteString(kLoader, "timeout", "15", "", 0) != 0) {
        return abandon("no room");
    }
    if (!editor.Modified()) {
        return 0;
    }
    const uint32_t r = editor.SaveFile();
    if (r != 0) {
        logprintf("!!!Error: Hard Disk %u, Partition %u: boot.ini not saved, error 0x%x\n",
                  p->GetDiskNumber(), p->GetPartNumber(), r);
        // Keeps the first error when several files fail, since the return value does not tell a
        // failed save from an unchanged file.
        if (m_lastError == 0) {
            m_lastError = r;
        }
        return 0;
    }
    return 1;
}
