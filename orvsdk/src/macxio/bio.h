// The engine's raw disk access on macOS: physical disks numbered BIOS-style
// (drive 128 + n for "/dev/disk<n>"), their raw devices opened with the
// access and lock each transfer needs (the tarvex kernel extension standing
// in when macOS refuses the open), their description in a drive parameter
// record, absolute sector transfers with a cooperative break check, and the
// process-wide break flags. Every entry point returns an engine result code.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>

#include "cf/cf.h"
#include "core/api/result_codes.h"
#include "iokit/iokit.h"

inline constexpr uint32_t BaseDrv = 128;
inline constexpr uint32_t kMaxDisks = 128;

// SysRw's status for a failed transfer; a drive status, not a result code.
inline constexpr uint32_t kSysRwFailed = 128;

// The drive parameter record, laid out with 4-byte packing so that the
// fields, in the order the disk model and its control code 4096 exchange
// them, fill exactly 44 bytes.
#pragma pack(push, 4)
struct dprms_ {
    uint64_t totalSectors;
    uint64_t cylinders;
    uint32_t heads;
    uint32_t sectorsPerTrack;  // always 63
    uint32_t bytesPerSector;
    uint8_t driveNumber;  // 128 + n
    uint64_t reserved;    // the disk model's
    uint32_t flags;
};
#pragma pack(pop)
static_assert(sizeof(dprms_) == 44);
static_assert(offsetof(dprms_, cylinders) == 8);
static_assert(offsetof(dprms_, heads) == 16);
static_assert(offsetof(dprms_, sectorsPerTrack) == 20);
static_assert(offsetof(dprms_, bytesPerSector) == 24);
static_assert(offsetof(dprms_, driveNumber) == 28);
static_assert(offsetof(dprms_, reserved) == 32);
static_assert(offsetof(dprms_, flags) == 40);

// Flag bits this layer sets or tests; the others are the disk model's.
inline constexpr uint32_t kDprmsRemovable = 0x001;
inline constexpr uint32_t kDprmsReadOnly = 0x080;
inline constexpr uint32_t kDprmsRefused = 0x100;  // AbsRw answers 0x10011
inline constexpr uint32_t kDprmsCoreStorage = 0x800;

// The routines of the back-end that opened a device: the POSIX calls or
// the kernel-extension client. Every transfer and close goes through them.
using BioReadFn = ssize_t (*)(int fd, void* buffer, size_t length, off_t offset);
using BioWriteFn = ssize_t (*)(int fd, const void* buffer, size_t length, off_t offset);
using BioCloseFn = int (*)(int fd);

struct BioOpenDevice {
    int32_t descriptor;
    uint32_t access;  // 0 read-only, 1 read-write
    uint32_t lock;    // 0 none, 1 shared, 2 exclusive, as requested
    BioReadFn read;
    BioWriteFn write;
    BioCloseFn close;
};

struct BioDrive {
    uint32_t diskNumber;
    BioOpenDevice* device;  // null while closed
    uint32_t claimed;       // 1 while the whole disk is claimed
};

// Drive records by n; made by GetDPrm_, dropped by the next one of the same
// disk, by a failed one and at the layer's end.
extern BioDrive* DrivesInfo[kMaxDisks];

// The verify buffer: TRASct sectors of 512 bytes, made at the layer's start.
extern uint8_t* TRA;
extern uint32_t TRASct;
// Makes (or remakes) and frees the verify buffer; 0x1001A without memory.
uint32_t BIO_AllocVerifyBuffer(uint32_t sectors);
void BIO_FreeVerifyBuffer();

// Whole-disk BSD names ("disk0") protected by SIP; they are described
// read-only unless the engine ignores SIP.
void BIO_AddSipProtectedDrive(const char* bsdName);
void BIO_ClearSipProtectedDrives();
bool BIO_IsSipProtectedDrive(const char* bsdName);

// --- Drives and transfers ----------------------------------------------------

// Opens drive 128 + n afresh and describes it. Flags 1 and 8 are not
// implemented; other bits are ignored.
uint32_t GetDPrm_(uint32_t drive, dprms_* out, uint32_t flags);
// The parameters of an IORegistry whole-disk entry.
uint32_t CreateDprms(plat::io_registry_entry_t entry, uint32_t n, dprms_* out);
void CalculateFakeDiskGeometry(const uint64_t* totalSectors, dprms_* out);

// Mode bit 0 write (else read), bit 2 retry sector by sector after a
// failure, bit 3 verify a write by reading it back. Byte counts and offsets
// are 64-bit: any request is moved whole or refused.
uint32_t AbsRw(uint32_t mode, const dprms_* drive, uint64_t start, uint32_t count, void* buffer,
               uint32_t unused = 0);
inline constexpr uint32_t kAbsRwWrite = 0x1;
inline constexpr uint32_t kAbsRwRetrySectors = 0x4;
inline constexpr uint32_t kAbsRwVerify = 0x8;
// Transfers go to the device in pieces of at most this many bytes.
inline constexpr size_t kAbsRwPiece = 0x1000000;

// Asks the drive to put every write it cached on the medium (the raw
// device's synchronize-cache request): the order of writes on either side
// of it survives a power loss. 0, or 0x10090 when the request failed.
uint32_t SyncDrive(const dprms_* drive);

// Inside partition (systemDrive) through its own device: 0 or 128.
uint32_t SysRw(uint32_t mode, uint16_t systemDrive, uint32_t unused1, uint32_t unused2,
               uint64_t start, uint32_t count, uint32_t bytesPerSector, void* buffer);

// Access 0 or 1; lock 0, 1 or 2.
uint32_t DiskReopen(BioDrive* drive, uint32_t access, uint32_t lock);
// The host file the drive's device moves its sectors in, and the window of
// it the disk is: 0, or 0x10060 when the device goes elsewhere (the kernel
// extension).
uint32_t BIO_HostObject(const dprms_* drive, std::string* path, uint64_t* offset, uint64_t* length);
// Closes every open device; the drive records stay.
uint32_t CloseAllDisks();
// Closes and frees every drive record (the layer's end).
void BIO_ReleaseDrives();
void Flush(long drive);

// Waits between refused opens: after a read-write and a read-only failure.
struct BioOpenWaits {
    std::chrono::microseconds readWrite{1'000'000};
    std::chrono::microseconds readOnly{100};
};
void BIO_SetOpenWaits(const BioOpenWaits& waits);

struct HDD_DESCRIPTION {
    char serial[20];
    char model[40];
    uint8_t reserved[12];
};
static_assert(sizeof(HDD_DESCRIPTION) == 72);
static_assert(offsetof(HDD_DESCRIPTION, model) == 20);

uint32_t GetHDDDescription(uint32_t n, HDD_DESCRIPTION* out);

// --- Names -------------------------------------------------------------------

void DriveName(uint32_t n, char* buffer, size_t size);
// "/dev/<BSD name>" of a partition, or the whole disk's path for handle
// low byte 0 on a disk without partitions; empty when not found.
void PartName(uint16_t systemDrive, uint32_t unused, char* out, size_t length);
// The mount path the disk arbitration service reports for the partition;
// the buffer is left as it is when the partition is not mounted.
void PartMount(uint16_t systemDrive, uint32_t unused, char* out, size_t length);
// n * 256 + 256: the handle of whole disk n.
uint32_t LGetSysD(uint32_t n);
// The device word of the partition of disk n that begins at that sector
// (the engine's "letter" of a partition here); 256 when there is none.
uint32_t LGetSysD(uint32_t n, uint64_t firstSector);
// Drive letters are not kept here: both answer 256.
uint32_t PartLetter(uint32_t value);
uint32_t GetOSDrv();

// --- Break flags and time ----------------------------------------------------

// 0 disabled, 1 enabled, 2 or more locked (255 around critical sections).
extern std::atomic<uint8_t> BrkEnbl;
extern std::atomic<uint8_t> BreakFlag;  // a break was requested, not yet taken
extern std::atomic<uint8_t> BrokenOp;   // confirmed: the operation is to stop
extern std::atomic<uint8_t> BrkType;    // handed to the critical-answer callback

void BrkEnable();
void BrkDisable();
uint8_t SetBrkEnableValue(uint8_t value);
bool IsBrkEnabled();
void SetBreak();
uint8_t IsBreakSignaled();
void BrkClear();
void BrkClearIO();
void BrkIgnoreErrorIO();
uint8_t GetBreakFlags();
uint32_t GetSTime();
uint32_t GtHsTime();

// --- Helpers of the layer ----------------------------------------------------

// Into "bioosx.txt" unless the system volume is frozen.
void _BIOTrace(const char* format, ...) __attribute__((format(printf, 1, 2)));
void _BIOTraceEx(const char* level, const char* function, int line, const char* format, ...)
    __attribute__((format(printf, 4, 5)));
void _BIOError(const char* function, int line, int code, const char* format, ...)
    __attribute__((format(printf, 4, 5)));

// Indents the trace lines of a nested step.
class BioTraceScope {
public:
    BioTraceScope();
    ~BioTraceScope();
    BioTraceScope(const BioTraceScope&) = delete;
    BioTraceScope& operator=(const BioTraceScope&) = delete;
};

uint32_t MapMacOsToStubError(int64_t code);

plat::kern_return_t _IORegistryFindEntry(const char* name, plat::io_registry_entry_t* entry,
                                         plat::io_iterator_t* iterator);
plat::io_registry_entry_t _IORegistryChildClassWithName(plat::io_registry_entry_t entry,
                                                        const char* className);
// A malloc'd UTF-8 copy (empty when the conversion fails); the caller frees.
char* BioCreateCStringFromCFString(plat::CFStringRef string);
uint32_t CheckDiskWhole(plat::io_registry_entry_t entry, bool* whole);
uint32_t CheckDiskOptical(plat::io_registry_entry_t entry, bool* optical);
uint32_t CheckDiskSnapshot(plat::io_registry_entry_t entry, bool* snapshot);

// --- Stubs of the portable interface ------------------------------------------

uint32_t GetCMOS(uint32_t address);
void SetCMOS(uint32_t address, uint32_t value);
uint32_t GetDTCnct(long value);
uint32_t TstPerf(const dprms_* drive, uint32_t flags);
uint32_t MountScan(uint32_t device);
uint32_t NewMountScan(const char* directory, uint32_t unused, unsigned long flags);
uint32_t IsLinuxPartitionMounted(uint16_t systemDrive);
uint32_t MakeLinuxRaid();
uint32_t RemoveLinuxRaid();
uint32_t StartHotplug();
uint32_t StopHotplug();
uint32_t GetMediaTypeByPath(long value);
uint32_t GetMountPath(long value);
uint32_t RepartHD(uint32_t drive);
void RepartAllDrives(void* newList);
uint32_t BlkPGRepartHD(uint32_t drive, void* oldList, void* newList);
void BIO_UpdateDisk(uint32_t drive);
