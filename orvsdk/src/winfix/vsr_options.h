// The recovery environment's parameter record, the table of the files it
// takes from the boot CD image, and the checks every act of the
// environment runs on the record before it touches a disk.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "orv/acts.h"

class CNAFile;
class CModelRoot;
class CComputer;
class CDisk;
class CPartition;
namespace api {
class IDeviceRWBlock;
}
namespace VOZD {
class CVOZD;
}

// The acts' record: the public VSR_OPTIONS, 5824 bytes, byte-packed.
using __VSR_OPTIONS = VSR_OPTIONS;

namespace vsr {

inline constexpr size_t kRecordSize = sizeof(VSR_OPTIONS);

// Field offsets of the record (little-endian).
inline constexpr size_t kOffScenario = 0;    // u32: 1 reboot, 2 boot, 4 UEFI (act 783)
inline constexpr size_t kOffOsKind = 4;      // u32: 1 DOS, 2 Linux, 3 both, 4 Windows PE
inline constexpr size_t kOffSourceKind = 8;  // u32: 1 boot CD image (0 taken as 1)
// The image: a file locator (flag, handle, identifier, path, credentials).
inline constexpr size_t kOffImage = VSR_OPTIONS::kOffSource;
inline constexpr size_t kOffImageOnPart = kOffImage;              // u8
inline constexpr size_t kOffImageHandle = kOffImage + 1;          // u64
inline constexpr size_t kOffImageId = kOffImage + 9;              // ObjID_tag
inline constexpr size_t kOffImagePath = kOffImage + 165;          // char[1024]
inline constexpr size_t kOffImageCredentials = kOffImage + 1189;  // _NetCredentials
// The target: a partition, or a local install folder.
inline constexpr size_t kOffTarget = VSR_OPTIONS::kOffTarget;
inline constexpr size_t kOffTargetIsPart = kOffTarget;              // u8
inline constexpr size_t kOffTargetHandle = kOffTarget + 1;          // u64
inline constexpr size_t kOffTargetId = kOffTarget + 9;              // ObjID_tag
inline constexpr size_t kOffInstallFolder = kOffTarget + 165;       // char[1024]
inline constexpr size_t kOffTargetCredentials = kOffTarget + 1189;  // _NetCredentials
inline constexpr size_t kPathSize = kStubPathSize;
inline constexpr size_t kOffRunFlags = 3698;       // bit 0: act 780 runs at once in virtual mode
inline constexpr size_t kOffBmFilesHandle = 3703;  // u64
inline constexpr size_t kOffBmFilesId = 3711;      // ObjID_tag
inline constexpr size_t kOffBmFilesFolder = 3867;  // char[1850]
inline constexpr size_t kBmFilesFolderSize = 1850;
inline constexpr size_t kOffUseAltParams = VSR_OPTIONS::kOffUseAltBootOptions;  // u32
inline constexpr size_t kOffAltParams = VSR_OPTIONS::kOffAltBootOptions;  // __BOOTMAN_ALT_PARAMS
inline constexpr size_t kOffNeededSize = 5812;                            // u64, act 782
inline constexpr size_t kOffInstalled = 5820;                             // u32, act 783
static_assert(kOffInstallFolder == 2020 && kOffImagePath == 177);
static_assert(kOffBmFilesFolder + kBmFilesFolderSize == kOffUseAltParams);
static_assert(kOffInstalled + 4 == kRecordSize);

inline constexpr uint32_t kScenarioReboot = 1;
inline constexpr uint32_t kScenarioBoot = 2;
inline constexpr uint32_t kScenarioUefi = 4;
inline constexpr uint32_t kOsDos = 1;
inline constexpr uint32_t kOsLinux = 2;
inline constexpr uint32_t kOsDosLinux = 3;
inline constexpr uint32_t kOsWinPe = 4;

// One row of the file table: which file of the image goes where.
struct FileRow {
    uint32_t scenarioMask;  // bit 0 reboot, bit 1 boot, bit 2 UEFI
    uint32_t osMask;        // bit 0 DOS, bit 1 Linux, bit 2 Windows PE
    uint32_t kindMask;      // bit 0: taken for source kind 1
    const char* name;       // in the image ("*": everything below the folder)
    const char* finalName;  // rows 8 to 11: the name act 777 gives it; else null
    const char* imageFolder;
    const char* targetFolder;  // under the install folder
    int slot;                  // rows 8 to 11: the loader configuration's name slot, else 0
};
inline constexpr size_t kFileRows = 17;
extern const FileRow kFileTable[kFileRows];
// Rows 5 to 11 are the ones act 777 moves into the root and act 778 puts back.
inline constexpr size_t kFirstMovedRow = 5;
inline constexpr size_t kLastMovedRow = 11;

// Marker of a loader configuration this engine wrote, looked for in the
// first 1024 bytes: the text begins with "veridan_jboot" or holds "###Nd"
// or "###Nl".
bool HasConfigMarker(const char* text, size_t length);

// The record's fields.
uint32_t Scenario(const void* record);
uint32_t OsKind(const void* record);
// A text field of the record, never read past its end.
std::string Text(const void* record, size_t off, size_t size);
void SetText(void* record, size_t off, size_t size, const std::string& text);

// A partition's files for the length of a step: through the file-system
// library when the host cannot reach them (root "/"), else under the
// partition's mount path.
class PartFiles {
public:
    PartFiles() = default;
    ~PartFiles() { Release(); }
    PartFiles(const PartFiles&) = delete;
    PartFiles& operator=(const PartFiles&) = delete;
    // 0, or the partition's error when its volume block cannot be had.
    uint32_t Open(CPartition* part, bool readOnly);
    void Release();
    api::IDeviceRWBlock* Block() const { return m_block; }
    const std::string& Root() const { return m_root; }
    bool IsOpen() const { return m_open; }

private:
    CPartition* m_part = nullptr;
    api::IDeviceRWBlock* m_block = nullptr;
    VOZD::CVOZD* m_volume = nullptr;
    std::string m_root;
    bool m_open = false;
};

// A new unopened file object on the block's volume, or local (null block).
CNAFile* NewFile(api::IDeviceRWBlock* block);
// True when the file opens for reading.
bool FileOpens(api::IDeviceRWBlock* block, const std::string& path);
// Up to `max` bytes from the start of the file; false when it does not open.
bool ReadHead(api::IDeviceRWBlock* block, const std::string& path, size_t max, std::string* out);
// A host path made absolute against the engine's working folder; "" when
// no absolute form can be had.
std::string AbsoluteEnginePath(const std::string& path);

}  // namespace vsr

// Null record 0x10060; a scenario of 0 becomes 2 and the OS kind becomes 2
// (Linux). 0.
uint32_t VSR_CorrectParams(void* record);

// Validates the image and target objects; a target partition the host
// reaches directly becomes a local path; a local install folder is moved
// to an earlier installation's root found on the disk that path lies on.
// 0x10093 for a null or short record, else the lookup's error or 0.
uint32_t VSR_Check_SrcDst_Common(void* record, size_t length, CModelRoot* manager);

// Fills the defaults of an installation: source kind, scenario, OS kind,
// install folder and image path (settings paths made absolute against the
// engine's working folder). 0 or a refusal code.
uint32_t VSR_Check_SrcDst_Install(void* record, CModelRoot* manager);

// 0 when the disk (null: the system disk) can carry the environment, else
// 0x11117, 0x1111A, 0x1111B, 0x1111C or 0x1111F. In write mode an empty
// disk first gets an empty partition table.
uint32_t VSR_CheckTargetDiskForVsrInstall(CModelRoot* manager, bool rebootScenario, CDisk* disk);

// The disk's own InitDiskIfEmpty; 0 for no disk.
uint32_t InitDiskIfEmpty(CDisk* disk, int allowGpt, int toGpt);

// The disk of the hidden backup partition's boot partition, or null.
CDisk* GetBhBootDisk(CPartition* part);

// The language code of the boot manager and the loader (see the table of
// the install code): short code or long locale, boot-manager set or not.
const char* VSR_GetBMLang(bool shortCode, bool bootManagerSet);
