// The wipe operations of the model: a disk wiped whole (its table emptied
// and written before any data is overwritten, the label in sector 0 saying
// FAILED until the passes are over) or only its free space; a volume, a
// dynamic volume or an extended partition; the model after a trim; the
// estimates; the file system's own wipe of its files' tails.
#include <sys/time.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "break_guard.h"
#include "core/api/result_codes.h"
#include "core/api/rwblock.h"
#include "disk.h"
#include "engine_sink.h"
#include "extended.h"
#include "fdisk/guid_text.h"
#include "macxio/bio.h"
#include "macxio/model_layers.h"
#include "part.h"
#include "partbas.h"
#include "partdyn.h"
#include "runtime/engine_state.h"
#include "runtime/log_api.h"
#include "runtime/services.h"
#include "vozd/src/facade/vozd.h"
#include "vozd/src/fs_ioctl.h"
#include "wipe_bitmap.h"
#include "wiper.h"
#include "zodure/zodure.h"

namespace {

// The drive's own flags in the disk's flags.
constexpr uint32_t kDriveSolidState = 1u << 12;
constexpr uint32_t kDriveSecureErase = 1u << 13;
constexpr uint32_t kDriveFrozen = 1u << 15;
constexpr uint32_t kDriveLocked = 1u << 16;
// GetNvmeCaps.
constexpr uint32_t kNvmeDevice = 1u << 1;
constexpr uint32_t kNvmeCryptoErase = 1u << 3;

// Method codes of the label beyond the predefined methods.
constexpr int kCodeNvmeCrypto = 250;
constexpr int kCodeNvmeErase = 251;
constexpr int kCodeNvmeFormat = 252;
constexpr int kCodeSsdErase = 253;
constexpr int kCodeSsdTrim = 254;
constexpr int kCodeCustom = 255;

// The label's layout.
constexpr size_t kLabelKeyLine = 81;
constexpr size_t kLabelColour = 139;
constexpr size_t kLabelReport = 140;
constexpr size_t kLabelReportSize = 300;
// Text attributes that the boot program loads into BL before it prints the report.
constexpr uint8_t kColourGreen = 2;
constexpr uint8_t kColourRed = 4;

// The label's boot program, loaded at 0000:7C00 with every segment 0: the
// stack below 7C00; the table at 7DBE must be empty (else INT 18h at once);
// the report's length up to its NUL (at most 300), written at the cursor
// (INT 10h 03h, then 13h/01h) in the colour at 7C8B; the key line at 7C51
// in attribute 7; a key (INT 16h 00h); INT 18h, the next boot device.
constexpr uint8_t kLabelProgram[kLabelKeyLine] = {
    0x31, 0xC0,              // xor ax, ax
    0x8E, 0xD0,              // mov ss, ax
    0xBC, 0x00, 0x7C,        // mov sp, 7C00h
    0x8E, 0xD8,              // mov ds, ax
    0x8E, 0xC0,              // mov es, ax
    0xFC,                    // cld
    0xBF, 0xBE, 0x7D,        // mov di, 7DBEh (the table)
    0xB9, 0x20, 0x00,        // mov cx, 32 words
    0xF3, 0xAF,              // repe scasw
    0x75, 0x39,              // jne fail
    0xB9, 0x2C, 0x01,        // mov cx, 300
    0xBF, 0x8C, 0x7C,        // mov di, 7C8Ch (the report)
    0xF2, 0xAE,              // repne scasb
    0x75, 0x01,              // jne +1 (no NUL: all 300)
    0x4F,                    // dec di
    0x81, 0xEF, 0x8C, 0x7C,  // sub di, 7C8Ch: the length
    0x57,                    // push di
    0xB4, 0x03,              // mov ah, 3
    0x30, 0xFF,              // xor bh, bh
    0xCD, 0x10,              // int 10h: the cursor in dx
    0x59,                    // pop cx
    0x8A, 0x1E, 0x8B, 0x7C,  // mov bl, [7C8Bh]: the colour
    0xBD, 0x8C, 0x7C,        // mov bp, 7C8Ch
    0xB8, 0x01, 0x13,        // mov ax, 1301h
    0xCD, 0x10,              // int 10h: the report
    0xBB, 0x07, 0x00,        // mov bx, 7
    0xB4, 0x03,              // mov ah, 3
    0xCD, 0x10,              // int 10h: the cursor again
    0xB9, 0x1E, 0x00,        // mov cx, 30
    0xBD, 0x51, 0x7C,        // mov bp, 7C51h (the key line)
    0xB8, 0x01, 0x13,        // mov ax, 1301h
    0xCD, 0x10,              // int 10h
    0x30, 0xE4,              // xor ah, ah
    0xCD, 0x16,              // int 16h: a key
    0xCD, 0x18,              // fail: int 18h
};
constexpr char kKeyLine[] = "Press any key to continue...\r\n";
// The program carries this length as an immediate (mov cx, 30), so a reworded key line must keep
// 30 characters or the program must change with it.
static_assert(sizeof kKeyLine - 1 == 30);

// The whole image is built at compile time: 81 bytes of program, then the 30 of the key line,
// ending at 111. The rest stays zero, and those zeros are what ends a report shorter than its area
// when the program scans for a NUL.
struct LabelTemplate {
    uint8_t bytes[440] = {};
    constexpr LabelTemplate() {
        for (size_t i = 0; i < kLabelKeyLine; ++i) {
            bytes[i] = kLabelProgram[i];
        }
        for (size_t i = 0; i < sizeof kKeyLine - 1; ++i) {
            bytes[kLabelKeyLine + i] = uint8_t(kKeyLine[i]);
        }
    }
};
constexpr LabelTemplate kLabelTemplate;

// Codes 0 to 9 index the table. The lower bound matters because a large unsigned method number
// turns negative when cast to int. Whatever has no name of its own, kCodeCustom included, is shown
// as "Custom".
const char* MethodName(int code) {
    static const char* const kNames[10] = {"US DoD 5220.22-M",
                                           "US Navy NAVSO P-5239-26 for RLL",
                                           "US Navy NAVSO P-5239-26 for MFM",
                                           "British HMG Infosec Standard No.5",
                                           "German VSltR Standard",
                                           "Australian ASCI 33",
                                           "Russian GOST R 50739-95",
                                           "Peter Gutmann's algorithm",
                                           "Bruce Schneier's algorithm",
                                           "Veridan's algorithm"};
    switch (code) {
        case kCodeNvmeCrypto:
            return "NVMe Secure Erase Crypto";
        case kCodeNvmeErase:
            return "NVMe Secure Erase";
        case kCodeNvmeFormat:
            return "NVMe Format";
        case kCodeSsdErase:
            return "SSD Secure Erase";
        case kCodeSsdTrim:
            return "SSD Trim";
        default:
            return code >= 0 && code < 10 ? kNames[code] : "Custom";
    }
}

// "%02d:%02d:%02d %04d-%02d-%02d" of a time in local time.
void TimeText(uint64_t when, char* out, size_t size) {
    const time_t t = time_t(when);
    struct tm local {};
    localtime_r(&t, &local);
    // The tm fields count years from 1900 and months from 0, so tm_year 124 with tm_mon 0 prints
    // as 2024-01. A four-digit year gives 19 characters, which fits the 32-byte buffers of the
    // label writer.
    std::snprintf(out, size, "%02d:%02d:%02d %04d-%02d-%02d", local.tm_hour, local.tm_min,
                  local.tm_sec, local.tm_year + 1900, local.tm_mon + 1, local.tm_mday);
}

// The title of the report: the product's own message, else vendor and
// product, at most 28 characters.
void TitleText(char* out, size_t size) {
    const char* bios = getMessage(62);
    // A message that still holds its own placeholder counts as no message, and the title falls
    // back to the vendor and product pair.
    if (bios != nullptr && bios[0] != '\0' && std::strcmp(bios, "{BIOS_NAME}") != 0) {
        std::snprintf(out, size, "%.28s", bios);
        return;
    }
    char both[128];
    std::snprintf(both, sizeof both, "%s %s", getMessage(61), getMessage(57));
    std::snprintf(out, size, "%.28s", both);
}

// The method code the label and the wiper's choice go by.
int MethodCode(const _WIPE_PARAMETERS& r, uint32_t nvmeCaps) {
    // The order of the tests is the precedence: a drive erase beats a trim, a trim beats custom
    // passes, and those beat the method number. A request with both the trim and custom flags
    // therefore gets 254, and CDisk::Wipe expands no patterns for it.
    if (r.wipeFlags & kWipeSsd) {
        if (nvmeCaps & kNvmeDevice) {
            // The mode is read as a signed byte, so 0xFF is -1 and lands in the default case with
            // the other modes that have no code here.
            switch (int8_t(r.nvmeMode)) {
                case 0:
                    return kCodeNvmeErase;
                case 1:
                    return kCodeNvmeFormat;
                case 2:
                    return kCodeNvmeCrypto;
                default:
                    return kCodeSsdErase;
            }
        }
        return kCodeSsdErase;
    }
    if (r.wipeFlags & kWipeTrim) {
        return kCodeSsdTrim;
    }
    if (r.wipeFlags & kWipeCustomPasses) {
        return kCodeCustom;
    }
    return int(r.WipeMethodNumber);
}

// The expanded custom patterns of a request, freed on the way out.
struct Patterns {
    // Without the custom flag these stay 0 and null, and the callers hand them on like that to
    // wipers that do not use them.
    uint32_t count = 0;
    uint8_t* bytes = nullptr;
    uint32_t* passes = nullptr;
    Patterns() = default;
    // The destructor frees both arrays, so a copy would free them a second time.
    Patterns(const Patterns&) = delete;
    Patterns& operator=(const Patterns&) = delete;
    ~Patterns() {
        delete[] bytes;
        delete[] passes;
    }
    // Call this once per object: the translation overwrites both pointers without freeing what
    // they held. A request without custom passes succeeds and takes nothing.
    uint32_t Take(const _WIPE_PARAMETERS* r) {
        if ((r->wipeFlags & kWipeCustomPasses) == 0) {
            return 0;
        }
        return CPartition::TranslateWipeExParams(r, &count, &bytes, &passes);
    }
};

// The fill of one file-system pass: a single byte at a time.
uint8_t g_wipeFillByte = 0;

// The file system's driver calls this with only a buffer and a length, so the pattern reaches it
// through g_wipeFillByte, which WipeEx sets ahead of every control call.
void WipeExFunc(unsigned char* buffer, unsigned long length) {
    std::memset(buffer, g_wipeFillByte, length);
}

// A device of the partition's size that reads zeros and takes no writes:
// an estimate reaches no sector.
class EstimateBlock final : public api::IDeviceRWBlock {
public:
    EstimateBlock(uint64_t bytes, uint32_t sectorSize) : m_bytes(bytes), m_sectorSize(sectorSize) {}
    bool IsReadOnly() const override { return true; }
    uint32_t GetSectorSize() const override { return m_sectorSize; }
    uint64_t GetNumberOfBytes() const override { return m_bytes; }
    api::Result DiscardRange(const uint64_t&, const uint64_t&) override {
        return api::kErrNotSupported;
    }
    // Reads succeed at any offset, with no check against the size, and hand back zeros.
    api::Result ReadBytes(const uint64_t&, void* buffer, size_t length, uint32_t) override {
        std::memset(buffer, 0, length);
        return 0;
    }
    api::Result WriteBytes(const uint64_t&, const void*, size_t, uint32_t) override {
        return api::kErrReadOnly;
    }
    api::Result Flush(uint32_t) override { return 0; }
    api::Result IoControl(size_t, const void*, size_t, void*, size_t, size_t*) override {
        return api::kEngNotSupported;
    }
    api::Result Close() override { return 0; }
    // The destructor is private, so an object can only live on the heap and is released through
    // this call. That also rules out a stack instance or a plain delete by the callers.
    void Destroy() override { delete this; }

private:
    ~EstimateBlock() = default;
    uint64_t m_bytes;
    uint32_t m_sectorSize;
};

// The predefined (or trim) wiper's estimate over a bitmap and a block.
uint32_t Estimate(const _WIPE_PARAMETERS& r, IWipeBitmap* bitmap, api::IDeviceRWBlock* block,
                  const RWBLOCK_PERFORMANCE_INFO& rates, int diskNumber, uint64_t start,
                  int64_t* seconds) {
    // Starts as null so that the cleanup below can tell whether a wiper came back, whatever the
    // creation answered. Block and bitmap stay the caller's to destroy.
    IWiper* wiper = nullptr;
    uint32_t e = (r.wipeFlags & kWipeTrim)
                     ? IWiper::CreateWiperSSDTrim(block, bitmap, uint8_t(r.Verify), diskNumber,
                                                  start, &wiper)
                     : IWiper::CreateWiperPredefined(r.WipeMethodNumber, block, bitmap, 0,
                                                     uint8_t(r.Verify), &wiper);
    if (e == 0) {
        e = wiper->GetEstimationTime(&rates, seconds);
    }
    if (wiper != nullptr) {
        wiper->Destroy();
    }
    return e;
}

// The wiper the request asks for, made over a device that takes no write
// and dropped: its refusals (the method, the verify share, the patterns)
// come before the first write of the wipe.
uint32_t ProbeWiper(const _WIPE_PARAMETERS& r, int code, const Patterns& p, bool trim,
                    CBaseObj* object, uint64_t sectors, uint32_t sectorSize, int diskNumber) {
    // Only the size and the sector size of the real target are copied. A wiper that tried to write
    // through this block would get kErrReadOnly.
    auto* block = new (std::nothrow) EstimateBlock(sectors * sectorSize, sectorSize);
    if (block == nullptr) {
        return ORV_ERROR(api::kEngNoMemory);
    }
    IWipeBitmap* bitmap = nullptr;
    uint32_t e = CreateWipeBitmap(
        object,
        kWipeBitmapApproximate | ((r.wipeFlags & kWipeAllSectors) ? 0 : kWipeBitmapFreeOnly),
        &bitmap);
    IWiper* wiper = nullptr;
    if (e == 0) {
        // The choice has the same order as in the real wipes: trim, then custom, then predefined.
        // Keep them in step, or a request could pass the probe and be refused after the partition
        // table is gone.
        if (trim) {
            e = IWiper::CreateWiperSSDTrim(block, bitmap, uint8_t(r.Verify), diskNumber, 0, &wiper);
        } else if (code == kCodeCustom) {
            e = IWiper::CreateWiperCustom(block, bitmap, p.count, p.bytes, p.passes,
                                          uint8_t(r.Verify), &wiper);
        } else {
            e = IWiper::CreateWiperPredefined(uint32_t(code), block, bitmap, 0, uint8_t(r.Verify),
                                              &wiper);
        }
    }
    // Taken down in reverse order of creation, since the wiper was made over both the bitmap and
    // the block.
    if (wiper != nullptr) {
        wiper->Destroy();
    }
    if (bitmap != nullptr) {
        bitmap->Destroy();
    }
    block->Destroy();
    return e;
}

// What a drive's own secure erase would answer; it is not carried out here.
uint32_t HardwareEraseAnswer(uint32_t driveFlags, uint32_t nvmeCaps, const _WIPE_PARAMETERS& r) {
    // The answers go from the general to the particular, so a drive that is not solid-state is
    // reported as such before its missing secure erase. Each path ends in an error code, and
    // CDisk::Wipe returns it before it locks or changes anything.
    if ((driveFlags & kDriveSolidState) == 0) {
        return api::kEngNotSsd;
    }
    if ((driveFlags & kDriveSecureErase) == 0) {
        return api::kEngDiskOpUnsupported;
    }
    if (nvmeCaps & kNvmeDevice) {
        // Mode 2 needs the crypto-erase capability. With it, or in another mode, the answer is
        // that the erase is not implemented here. NVMe drives never reach the locked and frozen
        // tests below.
        return int8_t(r.nvmeMode) == 2 && (nvmeCaps & kNvmeCryptoErase) == 0
                   ? api::kEngDiskOpUnsupported
                   : api::kEngNotImplemented;
    }
    if (driveFlags & kDriveLocked) {
        return api::kEngSsdLocked;
    }
    // A frozen drive is refused as frozen only when the request did not ask to unfreeze it.
    if ((driveFlags & kDriveFrozen) && (r.wipeFlags & kWipeUnfreezeSsd) == 0) {
        return api::kEngSsdFrozen;
    }
    return api::kEngNotImplemented;
}

}  // namespace

// A reference to the array and not a pointer, so sizeof still yields 440 for the copy in
// WriteFPWipeLabel.
const uint8_t (&CDisk::m_binMBRCodeFP)[440] = kLabelTemplate.bytes;

// --- request patterns and the file system's own wipe ------------------------

uint32_t CPartition::TranslateWipeExParams(const _WIPE_PARAMETERS* request, uint32_t* count,
                                           uint8_t** patterns, uint32_t** passCounts) {
    if (request == nullptr || count == nullptr || patterns == nullptr || passCounts == nullptr) {
        return ORV_ERROR(api::kEngBadParam);
    }
    // Zero group passes mean one round. Sets beyond the fourth are ignored.
    const uint32_t repeats = request->GroupPasses == 0 ? 1 : request->GroupPasses;
    const uint32_t sets = std::min<uint32_t>(request->SetsInGroup, 4);
    // Multiplied in 64 bits, because four sets times a large repeat count can overflow 32. The
    // limit is 1048576 entries: 4 sets with 262144 repeats just pass, and one repeat more is
    // refused before anything is allocated.
    const uint64_t n = uint64_t(sets) * repeats;
    if (n > 0x100000) {
        return ORV_ERROR(api::kEngBadParam);
    }
    *count = uint32_t(n);
    *patterns = new (std::nothrow) uint8_t[n == 0 ? 1 : n]();
    *passCounts = new (std::nothrow) uint32_t[n == 0 ? 1 : n]();
    // Either allocation may have failed alone, so both are released; delete[] accepts null. The
    // outputs are then reset, since the destructor of Patterns would otherwise free the same
    // memory again.
    if (*patterns == nullptr || *passCounts == nullptr) {
        delete[] * patterns;
        delete[] * passCounts;
        *patterns = nullptr;
        *passCounts = nullptr;
        *count = 0;
        return ORV_ERROR(api::kEngNoMemory);
    }
    // Lays the group out once per repeat. Masks 00 and FF with two group passes become 00, FF, 00,
    // FF, each entry keeping the pass count of its own set. The caller owns both arrays.
    for (uint32_t rep = 0; rep < repeats; ++rep) {
        for (uint32_t j = 0; j < sets; ++j) {
            (*patterns)[rep * sets + j] = request->Mask[j];
            (*passCounts)[rep * sets + j] = request->Pass[j];
        }
    }
    return 0;
}

// Overwrites file tails through the file system's own control call. A virtual step, free space, an
// unformatted partition or an empty pattern list is no error: there is nothing to do and the
// answer is 0. Each pattern takes its own lock and volume, and gives both back before the next one
// starts.
uint32_t CPartition::WipeEx(uint32_t patternCount, const uint8_t* patterns,
                            const uint32_t* passCounts, int) {
    if (m_writeEnable == 0 || IsFreeSpace() || !IsFormatted() || patternCount == 0 ||
        patterns == nullptr || passCounts == nullptr) {
        return 0;
    }
    for (uint32_t i = 0; i < patternCount; ++i) {
        BreakGuard guard(Layers().Disks());
        EngineSink sink(Layers().Sinks(), int16_t(passCounts[i]), false, nullptr);
        if (uint32_t r = LockToWrite(0, 1); r != 0) {
            return ORV_ERROR(r);
        }
        VOZD::CVOZD* volume = GetVolumeVOZD(0);
        if (volume == nullptr) {
            // The last error is read before UnLock, which could replace it, and a failure without
            // a recorded error still gets a nonzero code.
            const uint32_t e = GetLastError() != 0 ? GetLastError() : api::kEngCannotInitVolume;
            UnLock();
            return ORV_ERROR(e);
        }
        api::Result failed = 0;
        for (uint32_t pass = 0; failed == 0 && pass < passCounts[i]; ++pass) {
            g_wipeFillByte = patterns[i];
            // The control call takes three 64-bit words: the sink, the flags and the address of
            // the fill function. The pointers are widened through uintptr_t so that the layout
            // does not depend on the pointer size.
            struct {
                uint64_t sink;
                uint64_t flags;
                uint64_t fill;
            } request{uint64_t(reinterpret_cast<uintptr_t>(sink.sink)), 1,
                      uint64_t(reinterpret_cast<uintptr_t>(&WipeExFunc))};
            size_t returned = 0;
            const api::Result rc = volume->FsIoControl(VOZD::kIoFsWipe, &request, sizeof request,
                                                       nullptr, 0, &returned);
            if (rc != 0) {
                logprintf("CPartition::WipeEx: pass %u of pattern 0x%02X answered 0x%08X\n",
                          unsigned(pass), unsigned(patterns[i]), unsigned(rc));
                // Ends the passes of this pattern through the loop condition. The volume and the
                // lock are still released below, and only then does the failure go to the caller.
                failed = rc;
            }
        }
        ReleaseVolumeVOZD();
        UnLock();
        // Tails the driver could not overwrite are no wipe done.
        if (failed != 0) {
            return ORV_ERROR(uint32_t(failed));
        }
    }
    return 0;
}

// --- partitions and volumes --------------------------------------------------

uint32_t CPartition::Wipe(_WIPE_PARAMETERS*) {
    // The base class refuses a request. The basic, dynamic and extended classes define their own
    // Wipe(request), and these reach the sectors through the overload below.
    return ORV_ERROR(api::kEngBadOpCode);
}

// Looks without taking a reference: the block is returned only while the physical partition still
// has holders in m_blockRefs, and null otherwise. The caller must not release it.
api::IDeviceRWBlock* CPartition::GetHeldVolumeRWBlock() {
    CPartition* physical = GetPhysicalPartition();
    return physical->m_blockRefs.empty() ? nullptr : physical->m_pVolumeRWBlock;
}

// The shared worker of the volume wipes. Until the lock is held a failure returns at once; after
// that it is kept in r, which skips the remaining steps but still runs the cleanup at the end. The
// free-only mode covers unused space, and with inside set also the file tails.
uint32_t CPartition::Wipe(bool whole, bool inside, bool trim, int method, uint8_t verifyPercent,
                          uint32_t patternCount, const uint8_t* patterns,
                          const uint32_t* passCounts) {
    if (m_writeEnable == 0) {
        return 0;
    }
    logprintf("CPartition::Wipe:entry arg3=%u arg4=%u arg5=%u\n", unsigned(trim), unsigned(method),
              unsigned(verifyPercent));
    // The protection is turned off before the lock is taken, and a failure here leaves nothing to
    // undo.
    if (IsEncryptedByBitlocker()) {
        const uint32_t r = DisableBitlockerProtection();
        if (r != 0) {
            return ORV_ERROR(r);
        }
    }
    // The two lock calls have matching unlock calls, chosen by the same flag at the end. Change
    // them as a pair.
    uint32_t r = whole ? LockToWrite(0, 1) : LockToWriteEx(0, 1);
    if (r != 0) {
        return ORV_ERROR(r);
    }
    if (whole) {
        Dismount();
    }
    CDisk* disk = GetDisk();
    // The progress record is filled only when the partition belongs to a valid disk; the wipe goes
    // on without it.
    if (CDisk::Valid(disk)) {
        std::memset(&RWStat, 0, sizeof RWStat);
        RWStat.sourceDisk = RWStat.targetDisk = uint8_t(disk->GetDiskBIOSNumber());
        RWStat.totalBytes = GetFSSize() * GetSectorSize();
        RWStat.startTime = uint32_t(GetTime());
        RWStat.operation = 269;
    }
    api::IDeviceRWBlock* block = GetVolumeRWBlock(0, 0);
    if (block == nullptr) {
        r = GetLastError() != 0 ? GetLastError() : api::kEngObjNotValid;
    }
    IWipeBitmap* bitmap = nullptr;
    if (r == 0) {
        // A whole wipe covers all sectors, while the other mode restricts the bitmap to free ones.
        r = CreateWipeBitmap(this, kWipeBitmapCheckFs | (whole ? 0 : kWipeBitmapFreeOnly), &bitmap);
        if (r != 0) {
            ORV_ERROR(r);
        }
    }
    IWiper* wiper = nullptr;
    if (r == 0) {
        if (trim) {
            r = IWiper::CreateWiperSSDTrim(block, bitmap, verifyPercent, int(GetDiskNumber()),
                                           GetStart(), &wiper);
        } else if (method == kCodeCustom) {
            r = IWiper::CreateWiperCustom(block, bitmap, patternCount, patterns, passCounts,
                                          verifyPercent, &wiper);
        } else {
            r = IWiper::CreateWiperPredefined(uint32_t(method), block, bitmap, 0, verifyPercent,
                                              &wiper);
        }
        if (r != 0) {
            ORV_ERROR(r);
        }
    }
    if (r == 0) {
        // The break poll belongs to the concrete WIPER::CWiper and not to the interface, so
        // another implementation of IWiper simply runs without it.
        if (auto* w = dynamic_cast<WIPER::CWiper*>(wiper)) {
            w->SetBreakPoll(Layers().Breaks());
        }
        r = wiper->Wipe();
        if (r != 0) {
            ORV_ERROR(r);
        }
    }
    // Sectors the bitmap had to leave mean the wipe did not do its work.
    if (r == 0 && bitmap != nullptr && !bitmap->GetSkippedRanges().empty()) {
        for (const IWipeBitmap::SkippedRange& s : bitmap->GetSkippedRanges()) {
            logprintf("CPartition::Wipe: sectors [0x%llX, 0x%llX) not wiped: 0x%08X\n",
                      (unsigned long long)s.first, (unsigned long long)(s.first + s.count),
                      s.error);
        }
        // The first skipped range supplies the result. A range recorded with error 0 still has to
        // fail the call, hence the substitute code.
        const uint32_t e = bitmap->GetSkippedRanges().front().error;
        r = ORV_ERROR(e != 0 ? e : api::kEngObjNotValid);
    }
    if (wiper != nullptr) {
        wiper->Destroy();
    }
    if (bitmap != nullptr) {
        bitmap->Destroy();
    }
    if (r == 0 && !whole && inside) {
        // The free clusters are overwritten: now what the files leave
        // beyond their ends, in the file system's own terms.
        const uint8_t zero = 0;
        // For a trim or a predefined method the tails get a single pass of zeros, whatever the
        // method number; only custom passes carry their own patterns over. WipeEx takes a write
        // lock of its own while the lock of this method is still held.
        const uint32_t one = 1;
        r = method == kCodeCustom ? WipeEx(patternCount, patterns, passCounts, verifyPercent)
                                  : WipeEx(1, &zero, &one, verifyPercent);
    }
    // The volume block is held through the tail pass and released before the partition is
    // unlocked.
    if (block != nullptr) {
        ReleaseVolumeRWBlock();
    }
    const uint32_t u = whole ? UnLock() : UnLockEx();
    // An unlock failure is reported only if the wipe succeeded, so it never hides the earlier
    // error.
    if (r == 0) {
        r = u;
    }
    logprintf("CPartition::Wipe:return arg0=0x%08X\n", r);
    return r;
}

// Turns the model's volume into one without a file system after its content is gone. Only the
// model changes here; nothing is written to the disk.
void CBasicVolume::MarkUnformatted() {
    SetType(6);
    m_info.set_u64(_PARTITION_INFO::kOffPartFlags,
                   m_info.u64(_PARTITION_INFO::kOffPartFlags) & ~uint64_t(kPartFlagFormatted));
    m_info.set_u8(_PARTITION_INFO::kOffFSType, 0);
    // The old object is deleted only once its replacement exists. If memory runs out the old one
    // stays, so m_pFileSystem never points to freed memory.
    auto* fresh = new (std::nothrow) CFileSystem(this);
    if (fresh != nullptr) {
        delete m_pFileSystem;
        m_pFileSystem = fresh;
    }
    m_info.set_u64(_PARTITION_INFO::kOffUsedSize, 0);
}

uint32_t CBasicVolume::Wipe(_WIPE_PARAMETERS* request) {
    if (request == nullptr) {
        return ORV_ERROR(api::kEngBadParam);
    }
    const uint8_t f = request->wipeFlags;
    const bool whole = (f & kWipeAllSectors) != 0;
    uint32_t r = 0;
    // With writes disabled the patterns and the wipe are skipped, but the model update below still
    // runs, so a virtual step shows the volume as unformatted.
    if (m_writeEnable != 0) {
        Patterns p;
        if ((r = p.Take(request)) != 0) {
            return r;
        }
        r = CPartition::Wipe(whole, (f & kWipeTails) != 0, (f & kWipeTrim) != 0,
                             (f & kWipeCustomPasses) ? kCodeCustom : int(request->WipeMethodNumber),
                             uint8_t(request->Verify), p.count, p.bytes, p.passes);
        // An abort falls through to the model update, because some sectors may already be
        // overwritten. Other errors leave the model as it was.
        if (r != 0 && r != kBioErrAborted) {
            return r;
        }
    }
    // What was overwritten is no file system any more, also when the user
    // broke the wipe half-way.
    if (whole && !IsExtended() && !IsFreeSpace()) {
        if (IsEncryptedByBitlocker()) {
            ResetBitlockerFlags();
        }
        MarkUnformatted();
    }
    return r;
}

// Unlike the basic volume, this one expands the patterns even with writes disabled, so a bad
// pattern list is refused in a virtual step too. CPartition::Wipe then answers 0 by itself and the
// model is still updated.
uint32_t CDynamicVolume::Wipe(_WIPE_PARAMETERS* request) {
    if (request == nullptr) {
        return ORV_ERROR(api::kEngBadParam);
    }
    const uint8_t f = request->wipeFlags;
    const bool whole = (f & kWipeAllSectors) != 0;
    Patterns p;
    if (uint32_t r = p.Take(request); r != 0) {
        return r;
    }
    const uint32_t r =
        CPartition::Wipe(whole, (f & kWipeTails) != 0, (f & kWipeTrim) != 0,
                         (f & kWipeCustomPasses) ? kCodeCustom : int(request->WipeMethodNumber),
                         uint8_t(request->Verify), p.count, p.bytes, p.passes);
    if ((r == 0 || r == kBioErrAborted) && whole && !IsFreeSpace()) {
        MarkUnformatted();
    }
    return r;
}

// Locks all logical partitions through the disk and records in m_lockedLogical which ones they
// were, for UnLockByFlags to use. On failure the record is emptied, so a later unlock finds
// nothing to release.
uint32_t CExtendedPartition::LockByFlags(unsigned flags) {
    CDisk* disk = GetDisk();
    if (!CDisk::Valid(disk)) {
        return ORV_ERROR(api::kEngObjNotValid);
    }
    std::vector<CPartition*> logical;
    for (CPartition* p = GetFirstNotFreePartition(); p != nullptr; p = GetNextNotFreePartition(p)) {
        logical.push_back(p);
    }
    m_lockedLogical = logical;
    const uint32_t r = disk->LockParts(flags, logical);
    if (r != 0) {
        m_lockedLogical.clear();
    }
    return r;
}

uint32_t CExtendedPartition::UnLockByFlags() {
    CDisk* disk = GetDisk();
    std::vector<CPartition*> logical;
    // The swap empties the member at once, so a second unlock releases nothing twice.
    logical.swap(m_lockedLogical);
    // Deleted partitions took their locks with them.
    std::vector<CPartition*> alive;
    // Walks the partitions that exist now and looks each one up in the old list. The old pointers
    // are only compared and never dereferenced, since a wipe may have deleted their objects in
    // between.
    for (CPartition* p = GetFirstNotFreePartition(); p != nullptr; p = GetNextNotFreePartition(p)) {
        if (std::find(logical.begin(), logical.end(), p) != logical.end()) {
            alive.push_back(p);
        }
    }
    return CDisk::Valid(disk) ? disk->UnLockParts(alive) : 0;
}

// Removes the logical partitions when the whole is to be wiped, then overwrites what is free. The
// refusals, the lock, the deletion and commit, and the passes must stay in this order, because a
// deletion cannot be taken back by a later refusal.
uint32_t CExtendedPartition::Wipe(_WIPE_PARAMETERS* request) {
    if (request == nullptr) {
        return ORV_ERROR(api::kEngBadParam);
    }
    const uint8_t f = request->wipeFlags;
    const bool whole = (f & kWipeAllSectors) != 0;
    const bool trim = (f & kWipeTrim) != 0;
    const int code = (f & kWipeCustomPasses) ? kCodeCustom : int(request->WipeMethodNumber);
    // Every refusal is decided before the logical partitions go.
    Patterns p;
    uint32_t r = 0;
    if (code == kCodeCustom && (r = p.Take(request)) != 0) {
        return r;
    }
    // The probe runs with the request's own flags and the full size of the extended partition.
    // Nothing has been locked or deleted yet, so it can simply return.
    if ((r = ProbeWiper(*request, code, p, trim, this, GetSize(), GetSectorSize(),
                        int(GetDiskNumber()))) != 0) {
        return ORV_ERROR(r);
    }
    r = LockByFlags(3);
    if (r != 0) {
        return ORV_ERROR(r);
    }
    if (whole) {
        // Asks for the first partition anew each time, since a deletion invalidates an iterator.
        // The break on failure is needed: the partition that could not be deleted would come up
        // first again, without end.
        while (CPartition* logical = GetFirstNotFreePartition()) {
            logical->Dismount();
            if ((r = DeletePartition(logical)) != 0) {
                ORV_ERROR(r);
                break;
            }
        }
        // The logical partitions leave the table before their sectors go:
        // a cut during the passes finds an empty chain, whose own records
        // the free-space passes below keep.
        CDisk* disk = GetDisk();
        // If this commit fails r stays set and no sector is overwritten. In a virtual step the
        // model alone has changed.
        if (r == 0 && m_writeEnable != 0 && CDisk::Valid(disk)) {
            r = disk->Commit(0, 0);
        }
    }
    if (r == 0) {
        // Always the free-only mode, even for a whole wipe: with the logical partitions deleted
        // their space counts as free. There are no files left whose tails would need a pass, so
        // inside is false.
        r = CPartition::Wipe(false, false, trim, code, uint8_t(request->Verify), p.count, p.bytes,
                             p.passes);
    }
    const uint32_t u = UnLockByFlags();
    return r != 0 ? r : u;
}

// Estimates the time without touching the partition through the wiper, which gets an
// EstimateBlock. The rates come from the disk, though, and the first call for a disk may measure
// them with real reads and writes.
uint32_t CPartition::GetWipeEstimationTime(_WIPE_PARAMETERS* request, int64_t* seconds) {
    if (request == nullptr || seconds == nullptr) {
        return ORV_ERROR(api::kEngBadParam);
    }
    CDisk* disk = GetDisk();
    if (!CDisk::Valid(disk)) {
        return ORV_ERROR(api::kEngObjNotValid);
    }
    RWBLOCK_PERFORMANCE_INFO rates{};
    if (uint32_t r = disk->GetDiskRWBlockPerformanceInfo(&rates); r != 0) {
        return ORV_ERROR(r);
    }
    const uint32_t sectorSize = disk->GetSectorSize();
    auto* block = new (std::nothrow) EstimateBlock(GetSize() * sectorSize, sectorSize);
    if (block == nullptr) {
        return ORV_ERROR(api::kEngNoMemory);
    }
    IWipeBitmap* bitmap = nullptr;
    uint32_t r = CreateWipeBitmap(
        this,
        kWipeBitmapApproximate | ((request->wipeFlags & kWipeAllSectors) ? 0 : kWipeBitmapFreeOnly),
        &bitmap);
    if (r == 0) {
        r = Estimate(*request, bitmap, block, rates, int(GetDiskNumber()), GetStart(), seconds);
    }
    if (bitmap != nullptr) {
        bitmap->Destroy();
    }
    block->Destroy();
    return r != 0 ? ORV_ERROR(r) : 0;
}

// --- disks -------------------------------------------------------------------

uint32_t CDisk::WriteFPWipeLabel(int after, int success, int methodCode, uint32_t patternCount,
                                 const uint8_t* patterns, const uint32_t* passCounts,
                                 const char* systemId, const uint8_t* reportId,
                                 uint64_t* startTime) {
    // A virtual step or a disk with commits disabled writes no label and counts as success, so the
    // wipe goes on.
    if (m_writeEnable == 0 || IsCommitEnabled() == 0) {
        return 0;
    }
    auto info = std::make_unique<_DISK_INFO>();
    if (uint32_t r = GetInfo(info.get()); r != 0) {
        return ORV_ERROR(r);
    }
    const uint32_t bps = GetSectorSize();
    // The signature sits at bytes 510 and 511, so a smaller sector cannot hold the label.
    if (bps < 512) {
        return ORV_ERROR(kBioErrInternal);
    }
    // The sector starts as zeros, and the bytes of the partition table stay so. The boot program
    // depends on this: it shows the report only when the table is empty.
    std::vector<uint8_t> sector(bps, 0);
    std::memcpy(sector.data(), m_binMBRCodeFP, sizeof m_binMBRCodeFP);
    sector[kLabelColour] = success ? kColourGreen : kColourRed;

    char title[32];
    TitleText(title, sizeof title);
    // One byte more than the field, so the text ends in a NUL even when the serial number fills
    // it.
    char serial[_DISK_INFO::kSerialSize + 1] = {};
    std::memcpy(serial, info->raw + _DISK_INFO::kOffSerial, _DISK_INFO::kSerialSize);
    char patternLine[150] = {};
    if (methodCode == kCodeCustom && patterns != nullptr && passCounts != nullptr) {
        size_t at = 0;
        const uint32_t shown = std::min<uint32_t>(patternCount, 4);
        for (uint32_t i = 0; i < shown && at < sizeof patternLine; ++i) {
            // Adds a pair per set: 3 passes of AA become "3-AA,". snprintf returns the length it
            // wanted and not the length it wrote, so the position could run past the buffer; the
            // loop condition and the test below guard against that.
            at += size_t(std::snprintf(patternLine + at, sizeof patternLine - at, "%u-%02X,",
                                       unsigned(passCounts[i]), unsigned(patterns[i])));
        }
        uint64_t passes = 0;
        for (uint32_t i = 0; i < patternCount; ++i) {
            passes += passCounts[i];
        }
        if (at < sizeof patternLine) {
            std::snprintf(patternLine + at, sizeof patternLine - at, " Passes=%llu\r\n",
                          static_cast<unsigned long long>(passes));
        }
    }
    const uint64_t now = uint64_t(std::time(nullptr));
    uint64_t started = now;
    // The first call stores the start time through the pointer and the closing call reads it back.
    // Both must therefore get the same variable, as CDisk::Wipe does.
    if (!after) {
        if (startTime != nullptr) {
            *startTime = now;
        }
    } else {
        started = startTime != nullptr ? *startTime : 0;
    }
    char when[32];
    char startedLine[48];
    TimeText(started, when, sizeof when);
    std::snprintf(startedLine, sizeof startedLine, "Started: %s\r\n", when);
    char endedLine[48] = {};
    if (after) {
        TimeText(now, when, sizeof when);
        std::snprintf(endedLine, sizeof endedLine, "Ended:   %s\r\n", when);
    }
    char systemLine[100] = {};
    if (systemId != nullptr && systemId[0] != '\0') {
        std::snprintf(systemLine, sizeof systemLine, "\r\nSystem ID: %.40s", systemId);
    }
    char reportLine[100] = {};
    // A report ID of sixteen zero bytes counts as none, and its line is left out.
    if (reportId != nullptr && std::any_of(reportId, reportId + 16, [](uint8_t b) { return b; })) {
        core::GUID g;
        std::memcpy(&g, reportId, sizeof g);
        char text[64] = {};
        Guid2String(&g, text, sizeof text, 1);
        std::snprintf(reportLine, sizeof reportLine, "\r\nReport ID: %s", text);
    }
    std::string report =
        std::string(title) + "\r\nHDD S/N: " + (serial[0] != '\0' ? serial : "N/A") +
        "\r\nMethod:  " + MethodName(methodCode) + "\r\n" + patternLine + startedLine + endedLine +
        "Status:  " + (success ? "SUCCESS" : "FAILED") + "\r\n" + systemLine + reportLine + "\r\n";
    // The program shows at most the area's bytes; a longer report is cut
    // there and keeps no NUL.
    std::memcpy(sector.data() + kLabelReport, report.data(),
                std::min(report.size(), kLabelReportSize));
    // The BIOS boots a sector only with this signature at its end, and without it the report would
    // never be shown.
    sector[510] = 0x55;
    sector[511] = 0xAA;
    BrkClear();
    return DiskReadWrite(false, 0, 1, sector.data(), nullptr, false);
}

// Wipes a disk in steps whose order matters: refusals, the emptied table, the FAILED label, the
// passes, the final label, the model. From the commit of the table on, an interruption at any
// point leaves a disk that does not claim to be wiped.
uint32_t CDisk::Wipe(_WIPE_PARAMETERS* request) {
    if (request == nullptr) {
        return ORV_ERROR(api::kEngBadParam);
    }
    const uint8_t f = request->wipeFlags;
    const bool whole = (f & kWipeAllSectors) != 0;
    const bool trim = (f & kWipeTrim) != 0;
    const int code = MethodCode(*request, m_nvmeCaps);
    if (f & kWipeSsd) {
        // Nothing of the disk is touched: neither its table nor the label.
        return ORV_ERROR(HardwareEraseAnswer(m_diskFlags, m_nvmeCaps, *request));
    }
    // Every refusal is decided before the table goes.
    Patterns p;
    uint32_t r = 0;
    if (code == kCodeCustom && !trim && (r = p.Take(request)) != 0) {
        return r;
    }
    if ((r = ProbeWiper(*request, code, p, trim, this, GetSize(), GetSectorSize(),
                        int(m_diskNumber))) != 0) {
        return ORV_ERROR(r);
    }
    // For a free-space wipe this lock is held until the end. For a whole wipe it only proves that
    // the disk can be locked, and is given back before the partitions are deleted.
    r = Lock(3);
    if (r != 0) {
        return ORV_ERROR(r);
    }
    if (whole) {
        if ((r = UnLock()) != 0) {
            return ORV_ERROR(r);
        }
        // The table goes first: a cut during the passes leaves an empty
        // disk, never entries over overwritten data.
        DeleteAllPartitions(1);
        r = CorrectPartitionsList();
        if (r == 0) {
            r = Commit(0, 0);
        }
        // Without a committed empty table no pass may start, since the old entries would then
        // describe overwritten data.
        if (r != 0) {
            return ORV_ERROR(r);
        }
        unsigned char primaries = 0;
        if (GetConvertGptToMbrMinPrimaries(&primaries) == 0) {
            ConvertToBasicMbr(primaries, 0, 0);
        }
    }
    // A label belongs only to a whole wipe, because it replaces sector 0 and a free-space wipe
    // must leave the partition table there alone.
    const bool label = whole && request->writeSign != 0;
    uint64_t started = 0;
    if (m_writeEnable != 0 && label) {
        // Written with success 0, so the disk says FAILED in red for as long as the passes run. If
        // this write fails the passes are skipped, but the closing label is still tried below.
        r = WriteFPWipeLabel(0, 0, code, request->SetsInGroup, p.bytes, p.passes, request->SystemID,
                             request->ReportID, &started);
        if (r != 0) {
            ORV_ERROR(r);
        }
    }
    if (r == 0 && m_writeEnable != 0) {
        IWipeBitmap* bitmap = nullptr;
        IWiper* wiper = nullptr;
        // The overwriting passes must leave sector 0 alone, or they would destroy the FAILED label
        // while they run. A trim does not keep it, and the closing label is written afterwards in
        // either case.
        const int flags = kWipeBitmapCheckFs | (whole ? 0 : kWipeBitmapFreeOnly) |
                          (label && !trim ? kWipeBitmapKeepFirstSector : 0);
        r = CreateWipeBitmap(this, flags, &bitmap);
        api::IDeviceRWBlock* block = GetDiskRWBlock();
        if (r == 0) {
            if (trim) {
                r = IWiper::CreateWiperSSDTrim(block, bitmap, uint8_t(request->Verify),
                                               int(m_diskNumber), 0, &wiper);
            } else if (code == kCodeCustom) {
                r = IWiper::CreateWiperCustom(block, bitmap, p.count, p.bytes, p.passes,
                                              uint8_t(request->Verify), &wiper);
            } else {
                r = IWiper::CreateWiperPredefined(uint32_t(code), block, bitmap, 0,
                                                  uint8_t(request->Verify), &wiper);
            }
        }
        if (r == 0) {
            if (auto* w = dynamic_cast<WIPER::CWiper*>(wiper)) {
                w->SetBreakPoll(Layers().Breaks());
            }
            r = wiper->Wipe();
        }
        if (r == 0 && bitmap != nullptr && !bitmap->GetSkippedRanges().empty()) {
            const uint32_t e = bitmap->GetSkippedRanges().front().error;
            r = e != 0 ? e : api::kEngObjNotValid;
        }
        // The flush comes before the closing label: a device that fails to store its last writes
        // turns the result into an error, and the label then says FAILED.
        if (r == 0 && block != nullptr) {
            r = block->Flush(0);
        }
        if (r != 0) {
            ORV_ERROR(r);
        }
        if (wiper != nullptr) {
            wiper->Destroy();
        }
        if (bitmap != nullptr) {
            bitmap->Destroy();
        }
    }
    if (m_writeEnable != 0 && label) {
        // The label is written again whether the passes worked or not, now with the end time and
        // the true status. Its own error counts only when there was none before it.
        const uint32_t l =
            WriteFPWipeLabel(1, r == 0, code, request->SetsInGroup, p.bytes, p.passes,
                             request->SystemID, request->ReportID, &started);
        if (r == 0) {
            r = l;
        }
        if (l == 0) {
            SyncMedium();
        }
    }
    // The partitions of a free-space wipe are all still there, so only the lock is released and
    // the model's disk type stays.
    if (!whole) {
        UnLock();
        return r;
    }
    // After a whole wipe the model is reset to an empty MBR disk with no dynamic, LDM, LVM or VMFS
    // state. After a failure or an abort these fields keep their values.
    if (r == 0) {
        if (m_writeEnable != 0) {
            UpdateProperties();
        }
        DiskType = kDiskMbr;
        DiskRetained = 0;
        m_dynamic = m_dynamicNative = m_ldm = m_lvm = m_vmfs = 0;
    }
    return r;
}

// Brings the model in line with sectors that were trimmed elsewhere; it trims nothing itself. Only
// an extent that starts at sector 0 takes the table with it and empties the disk. An empty list
// just refreshes the properties.
uint32_t CDisk::WipeTrim(_DISK_EXTENTS_INFO* extents) {
    if (extents == nullptr) {
        return ORV_ERROR(api::kEngBadParam);
    }
    uint32_t r = Lock(3);
    if (r != 0) {
        return ORV_ERROR(r);
    }
    // The extents follow the header directly, 16 bytes each: the first sector, then the sector
    // count, both 64 bits wide. They are copied out with memcpy, so their alignment does not
    // matter.
    const auto* list = reinterpret_cast<const uint8_t*>(extents) + sizeof(_DISK_EXTENTS_INFO);
    bool atZero = false;
    const uint64_t end = GetEnd();
    for (uint32_t i = 0; i < extents->extentsNumber; ++i) {
        uint64_t first = 0;
        uint64_t count = 0;
        std::memcpy(&first, list + 16 * size_t(i), 8);
        std::memcpy(&count, list + 16 * size_t(i) + 8, 8);
        // The last sector of the disk is inclusive, and comparing count - 1 with end - first
        // avoids the overflow of first + count. With end 99 and first 90, a count of 10 passes (9
        // against 9) and 11 is refused. All extents are checked before anything changes.
        if (count == 0 || first > end || count - 1 > end - first) {
            UnLock();
            return ORV_ERROR(api::kEngBadParam);
        }
        atZero = atZero || first == 0;
    }
    if (!atZero) {
        if (m_writeEnable != 0) {
            UpdateProperties();
        }
        UnLock();
        return 0;
    }
    // The table was among the trimmed sectors: the disk is empty now.
    if ((r = UnLock()) != 0) {
        return ORV_ERROR(r);
    }
    DeleteAllPartitions(1);
    r = CorrectPartitionsList();
    if (r == 0) {
        r = Commit(0, 0);
    }
    if (r != 0) {
        return ORV_ERROR(r);
    }
    if (m_writeEnable != 0) {
        UpdateProperties();
    }
    DiskType = kDiskMbr;
    DiskRetained = 0;
    m_dynamic = m_dynamicNative = m_ldm = m_lvm = m_vmfs = 0;
    return 0;
}

uint32_t CDisk::GetWipeEstimationTime(_WIPE_PARAMETERS* request, int64_t* seconds) {
    if (request == nullptr || seconds == nullptr) {
        return ORV_ERROR(api::kEngBadParam);
    }
    // A drive's own erase has no estimate: the call succeeds and leaves *seconds as the caller set
    // it.
    if (request->wipeFlags & kWipeSsd) {
        return 0;
    }
    RWBLOCK_PERFORMANCE_INFO rates{};
    if (uint32_t r = GetDiskRWBlockPerformanceInfo(&rates); r != 0) {
        return ORV_ERROR(r);
    }
    api::IDeviceRWBlock* block = GetDiskRWBlock();
    if (block == nullptr) {
        return ORV_ERROR(kBioErrInternal);
    }
    IWipeBitmap* bitmap = nullptr;
    uint32_t r = CreateWipeBitmap(
        this,
        kWipeBitmapApproximate | ((request->wipeFlags & kWipeAllSectors) ? 0 : kWipeBitmapFreeOnly),
        &bitmap);
    if (r == 0) {
        // Here the wiper gets the real block of the disk, not an EstimateBlock, but it is only
        // asked for its time and never run.
        r = Estimate(*request, bitmap, block, rates, int(m_diskNumber), 0, seconds);
    }
    if (bitmap != nullptr) {
        bitmap->Destroy();
    }
    return r != 0 ? ORV_ERROR(r) : 0;
}

// Measures the disk once and keeps the rates, in bytes per hundredth of a second, for later calls.
// Measuring needs a stretch that can be written: free space first, otherwise a partition that can
// be locked for the duration.
uint32_t CDisk::GetDiskRWBlockPerformanceInfo(RWBLOCK_PERFORMANCE_INFO* info) {
    if (info == nullptr) {
        return ORV_ERROR(api::kEngBadParam);
    }
    if (m_ratesKnown) {
        info->writeSpeed = m_writeRate;
        info->readSpeed = m_readRate;
        return 0;
    }
    // Counted in sectors: 262144, twice the longest run of 131072. Rounding the start up to a
    // 4096-byte boundary thus never leaves too little room.
    constexpr uint64_t kLeast = 0x40000;
    // The test area: a large free block, else a large partition that can
    // be locked for writing.
    uint64_t first = 0;
    uint64_t size = 0;
    CPartition* locked = nullptr;
    bool lockEnabled = false;
    for (CPartition* p = GetFirstPartitionEx(); p != nullptr; p = GetNextPartitionEx(p)) {
        if (p->IsFreeSpace() && !p->IsExtended() && p->GetSize() >= kLeast) {
            first = p->GetStart();
            size = p->GetSize();
            break;
        }
    }
    // Runs only if no free block was found, as size is still 0 then.
    for (CPartition* p = GetFirstPartitionEx(); size == 0 && p != nullptr;
         p = GetNextPartitionEx(p)) {
        if (p->IsFreeSpace() || p->IsExtended() || p->GetSize() < kLeast) {
            continue;
        }
        if (Layers().Breaks() != nullptr && Layers().Breaks()->CheckBreak()) {
            return ORV_ERROR(kBioErrAborted);
        }
        // A partition whose locking is switched off has it switched on for the test. The old state
        // is restored at once if the lock fails, or after the measurement if it succeeds, so the
        // early returns in this loop leave nothing behind.
        const bool enable = !p->IsLockEnable();
        if (enable && p->IsLocked()) {
            return ORV_ERROR(kBioErrInternal);
        }
        if (enable) {
            p->EnableLock();
        }
        if (p->LockToWriteEx(0, 0) == 0) {
            first = p->GetStart();
            size = p->GetSize();
            locked = p;
            lockEnabled = enable;
            break;
        }
        if (enable) {
            p->DisableLock();
        }
    }
    if (size == 0) {
        logprintf("No suitable space for performance testing on disk %d.\n", int(m_diskNumber));
        return ORV_ERROR(api::kEngNoPerformanceArea);
    }
    const uint32_t bps = GetSectorSize();
    api::IDeviceRWBlock* block = GetDiskRWBlock();
    uint32_t r = 0;
    uint64_t readRate = 0;
    uint64_t writeRate = 0;
    if (block == nullptr || bps == 0) {
        r = ORV_ERROR(kBioErrInternal);
    } else {
        // Rounds the start up to 4096 bytes: sector 63 of 512 bytes is byte 32256 and becomes
        // 32768.
        const uint64_t aligned = (first * bps + 4095) / 4096 * 4096;
        constexpr uint64_t kPiece = 4 << 20;
        // Doubles the run from 8192 to 131072 sectors, which is 4 to 64 MiB with 512-byte sectors,
        // until both timings are long enough to trust.
        for (uint64_t run = 8192; r == 0 && run <= 131072; run *= 2) {
            const uint64_t bytes = std::min<uint64_t>(run * bps, (first + size) * bps - aligned);
            std::vector<uint8_t> buffer;
            try {
                buffer.assign(bytes, 0);
            } catch (const std::bad_alloc&) {
                r = ORV_ERROR(api::kEngNoMemory);
                break;
            }
            const uint32_t t0 = GtHsTime();
            // The read must come first and fill the whole buffer. The area may belong to a
            // partition with data, and the write below puts back exactly these bytes; in the other
            // order it would overwrite the data with zeros.
            for (uint64_t at = 0; r == 0 && at < bytes; at += kPiece) {
                r = block->ReadBytes(aligned + at, buffer.data() + at,
                                     size_t(std::min(kPiece, bytes - at)), 0);
            }
            const uint32_t t1 = GtHsTime();
            for (uint64_t at = 0; r == 0 && at < bytes; at += kPiece) {
                r = block->WriteBytes(aligned + at, buffer.data() + at,
                                      size_t(std::min(kPiece, bytes - at)), 0);
            }
            const uint32_t t2 = GtHsTime();
            if (r != 0) {
                r = ORV_ERROR(r);
                break;
            }
            // A pass faster than the clock counts as one hundredth: the
            // rate is at least that.
            const bool last = run * 2 > 131072;
            const uint32_t readTime = t1 - t0 != 0 || !last ? t1 - t0 : 1;
            const uint32_t writeTime = t2 - t1 != 0 || !last ? t2 - t1 : 1;
            if (readTime != 0) {
                readRate = bytes / readTime;
            }
            if (writeTime != 0) {
                writeRate = bytes / writeTime;
            }
            // Half a second for both the read and the write is precise enough, and longer runs are
            // spared.
            if (readTime >= 50 && writeTime >= 50) {
                break;
            }
        }
    }
    // The rates are remembered only when both are known, so a failed measurement is tried anew at
    // the next call.
    if (r == 0 && readRate != 0 && writeRate != 0) {
        m_ratesKnown = true;
        m_readRate = readRate;
        m_writeRate = writeRate;
        info->readSpeed = readRate;
        info->writeSpeed = writeRate;
        logprintf("Disk %u performance: read %u bytes per hs, write %u bytes per hs\n",
                  unsigned(m_diskNumber), unsigned(readRate), unsigned(writeRate));
    } else if (r == 0) {
        r = ORV_ERROR(api::kEngNoPerformanceArea);
    }
    // Runs after success and failure alike. The lock is released before locking is switched off
    // again, the reverse of how they were set up.
    if (locked != nullptr) {
        locked->UnLockEx();
        if (lockEnabled) {
            locked->DisableLock();
        }
    }
    return r;
}
