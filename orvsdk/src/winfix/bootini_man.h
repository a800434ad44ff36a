// The BOOT.INI files of one disk against the Windows directories on it.
// NTLDR (NT 4.0 to Server 2003) finds its Windows through ARC paths such as
// "multi(0)disk(0)rdisk(0)partition(2)\WINDOWS" whose partition numbers
// follow the partition table; after partitions were created, deleted,
// copied or reordered the manager re-points, adds and deletes entries and
// writes the changed files back.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace api {
class IDeviceRWBlock;
}
class CDisk;
class CPartition;
struct tbi_FindData;

// Entry flags.
inline constexpr uint8_t kBeResolved = 0x01;   // designates a known directory, or stays as it is
inline constexpr uint8_t kBeScsi = 0x02;       // a scsi() path
inline constexpr uint8_t kBeNew = 0x04;        // not in the file yet
inline constexpr uint8_t kBeRepointed = 0x08;  // the file's entry is to be rewritten
inline constexpr uint8_t kBeDefault = 0x10;    // the "default" of the "boot loader" section
inline constexpr uint8_t kBeOtherDisk = 0x20;  // names another disk

// One entry of an "operating systems" section.
struct tbi_BootEntry {
    uint32_t disk = 0;       // rdisk() of multi(), disk() of scsi()
    uint32_t partition = 0;  // never 0
    uint8_t flags = 0;
    char directory[32] = {};  // after the first backslash, no trailing ones
    // Optional texts of a new entry: appended to its description, and its
    // "/kernel=" and "/hal=" switches.
    std::string descriptionSuffix;
    std::string kernel;
    std::string hal;
};

// One BOOT.INI of the disk.
struct tbi_BootIni {
    uint32_t partitionNumber = 0;  // as BOOT.INI counts (CDisk::GetBootIniPartitionNumber)
    uint16_t loaderFamily = 0;     // NTLDR's family in the high byte
    uint32_t timeout = 0;
    CPartition* partition = nullptr;
    std::vector<std::unique_ptr<tbi_BootEntry>> entries;
    uint32_t EntryCount() const { return uint32_t(entries.size()); }
};

// One Windows directory at a volume root of the disk.
struct tbi_InstallDir {
    uint32_t diskNumber = 0;
    uint32_t partitionNumber = 0;  // as BOOT.INI counts
    uint16_t version = 0;  // family, edition class, service pack (CBootIniMan::ProbeWindowsDir)
    uint8_t is64 = 0;      // x64 or Itanium, XP and later
    char name[32] = {};
    std::vector<tbi_BootIni*> references;  // the files that start it; none: lost
    uint8_t Family() const { return uint8_t(version >> 8); }
};

// The records of one disk, counted against one fixed budget: 24 bytes a
// file, 72 an entry, 48 a directory and 8 a reference, 32768 in all. A
// request over the budget fails and changes nothing. Pointers handed out
// stay valid until their record is deleted or the manager goes.
class CMemBufferMan {
public:
    static constexpr uint32_t kCapacity = 32768;
    static constexpr uint32_t kBootIniSize = 24;
    static constexpr uint32_t kEntrySize = 72;
    static constexpr uint32_t kDirSize = 48;
    static constexpr uint32_t kReferenceSize = 8;

    // Empties the records.
    void Init();
    tbi_BootIni* AllocateBootIni();
    tbi_BootEntry* AddBootEntry(tbi_BootIni* record);
    tbi_InstallDir* AllocateInstallDir();
    // Null gives the first; after the last, null.
    tbi_BootIni* GetNextBootIni(const tbi_BootIni* previous) const;
    tbi_InstallDir* GetNextInstallDir(const tbi_InstallDir* previous) const;
    // Once per record: false when over the budget or an argument is null.
    bool AddDirReference(tbi_InstallDir* dir, tbi_BootIni* record);
    void DeleteDirReference(tbi_InstallDir* dir, const tbi_BootIni* record);
    void DeleteBootEntry(tbi_BootIni* record, const tbi_BootEntry* entry);
    uint32_t BytesUsed() const { return m_used; }

protected:
    bool Take(uint32_t bytes);
    std::vector<std::unique_ptr<tbi_BootIni>> m_bootInis;
    std::vector<std::unique_ptr<tbi_InstallDir>> m_dirs;
    uint32_t m_used = 0;
};

class CBootIniMan : public CMemBufferMan {
public:
    // Reads every BOOT.INI beside an NTLDR on the disk's primary partitions
    // and every Windows directory on its partitions: 0, or 1 for a null
    // disk, a disk without MBR slots, or records over the budget.
    uint32_t Init(CDisk* disk);
    // The corrections and their commit: 1 when a BOOT.INI was saved.
    uint32_t CorrectErrors();
    // In-memory corrections: bit 1 of `change` set when a record changed;
    // 1 only when the budget ran out.
    uint32_t CorrectPartitionOrder(uint16_t& change);
    uint32_t CorrectPartitionOrder(uint16_t& change, uint16_t mode);
    uint32_t CorrectLostDirs(uint16_t& change);
    // Writes the changed records to their files: 1 when one was saved.
    uint32_t CommitChanges();

    // The first multi() entry of the file on `partition` naming `dir`.
    uint32_t FindBootEntry(CPartition* partition, const char* dir, tbi_BootIni** record,
                           tbi_BootEntry** entry);
    // The file on the directory's partition, if its NTLDR can start it.
    tbi_BootIni* FindBootIniPartition(const tbi_InstallDir* dir) const;
    void FindBootIniRef(const tbi_InstallDir* dir, const tbi_InstallDir* other, tbi_BootIni** same,
                        tbi_BootIni** newest, tbi_BootIni** third) const;
    uint32_t CountBootInis(uint32_t& unresolved) const;
    uint32_t CountInstallDirs() const;
    tbi_InstallDir* FindBootEntryDir(const tbi_BootIni* record, const tbi_BootEntry* entry) const;
    // The description of a version word; nothing for a null buffer or one
    // under 64 bytes.
    static void GetWinDescription(uint16_t version, int is64, char* out, uint32_t size,
                                  int servicePack);

    // The first failure the last Init or commit met (0 for none): a file
    // that could not be saved, records over the budget.
    uint32_t LastError() const { return m_lastError; }

    // The fixed version of a PE or NE executable on the volume: 0 with the
    // file version's high and low words and (PE only) the machine; 1 on any
    // failure, the outputs then untouched. `info` describes the same file:
    // its size bounds every read.
    static uint32_t GetFileVersion(api::IDeviceRWBlock* volume, const char* path,
                                   const tbi_FindData& info, uint32_t& versionHigh,
                                   uint32_t& versionLow, uint16_t& machine);

    // The installation in one folder of the volume (a path from the root,
    // no trailing slash): true with its version word (family in the high
    // byte, edition class in bits 4 to 7, service pack in bits 0 to 3), the
    // kernel's machine (0 for Windows 9x) and whether it is Windows 9x.
    static bool ProbeWindowsDir(api::IDeviceRWBlock* volume, const char* dir, uint32_t diskNumber,
                                uint32_t partNumber, uint16_t* version, uint16_t* machine,
                                bool* win9x);

private:
    // What the manager knows of a BOOT.INI partition number of the disk.
    enum class Slot : uint8_t { kListed, kForeign, kUnknown };
    struct Numbered {
        uint32_t number;
        Slot slot;
    };

    tbi_BootIni* OwnRecord(const tbi_InstallDir* dir, bool needMulti) const;
    bool MayDelete(const tbi_BootEntry& entry) const;
    void Repoint(tbi_BootEntry& entry, const tbi_InstallDir& dir, uint16_t& change);
    uint32_t Commit(tbi_BootIni& record);
    std::string Description(const tbi_InstallDir* dir, const std::string& suffix) const;

    CDisk* m_disk = nullptr;
    std::vector<Numbered> m_numbers;
    uint32_t m_lastError = 0;
};

// Whether a version word is one NTLDR starts through BOOT.INI: NT 3.51 to
// Server 2003.
bool IsBootIniFamily(uint16_t version);
