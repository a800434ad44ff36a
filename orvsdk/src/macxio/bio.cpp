// Drive records, device opens and absolute transfers.
#include "bio.h"
#include "bio_lookups.h"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <new>
#include <set>
#include <string>
#include <thread>

#include "dev/dev.h"
#include "runtime/engine_state.h"
#include "runtime/log_api.h"
#include "rwmgm/tarvex.h"

using namespace plat;

BioDrive* DrivesInfo[kMaxDisks] = {};
uint8_t* TRA = nullptr;
uint32_t TRASct = 127;

namespace {

BioOpenWaits g_waits;
bool g_backendTraced = false;
// Disks written since their last synchronize: a request with nothing
// cached is not sent.
std::atomic<bool> g_unsynced[kMaxDisks] = {};

std::set<std::string>& SipDrives() {
    static auto* drives = new std::set<std::string>;
    return *drives;
}

// "Error: <step> (<code>) bio:<line>", the layer's common failure line.
void Failure(const char* function, int line, const char* step, uint32_t code) {
    _BIOTraceEx(kTraceError, function, line, "Error: %s (%d) %s:%d", step, int(code), "bio", line);
}
#define BIO_FAILURE(step, code) Failure(__func__, __LINE__, (step), (code))

int PlainClose(int fd) {
    return plat::close(fd);
}

// Closes through the back-end that opened it; 0x11009 when that fails.
uint32_t CloseDevice(const BioOpenDevice* d) {
    if (d->close(d->descriptor) != 0) {
        return kBioErrUnsuitable;
    }
    return 0;
}

// Frees a record and its device; a failing close is traced and otherwise
// ignored, since the record goes either way.
void DropDrive(uint32_t n) {
    BioDrive* drive = DrivesInfo[n];
    if (drive == nullptr) {
        return;
    }
    if (drive->device != nullptr) {
        if (CloseDevice(drive->device) != 0) {
            BIO_FAILURE("close drive info", kBioErrUnsuitable);
        }
        delete drive->device;
    }
    delete drive;
    DrivesInfo[n] = nullptr;
}

// Keeps moving from where a short piece stopped; ends at a piece that moves
// nothing or fails. Answers the bytes moved.
uint64_t Move(const BioOpenDevice* d, bool write, uint8_t* buffer, uint64_t length,
              uint64_t offset) {
    uint64_t done = 0;
    while (done < length) {
        size_t n = size_t(std::min<uint64_t>(kAbsRwPiece, length - done));
        ssize_t r = write ? d->write(d->descriptor, buffer + done, n, off_t(offset + done))
                          : d->read(d->descriptor, buffer + done, n, off_t(offset + done));
        if (r < 0 && errno == EINTR) {
            continue;
        }
        if (r <= 0) {
            break;
        }
        done += uint64_t(r);
    }
    return done;
}

uint32_t Elapsed(uint32_t start) {
    uint32_t now = GtHsTime();
    // The clock went back (or wrapped): count one day.
    return now >= start ? now - start : now + 8'640'000 - start;
}

// Reads the range back and compares it with what was written.
uint32_t Verify(const BioOpenDevice* d, const dprms_* drive, uint64_t start, uint32_t count,
                const uint8_t* written) {
    const uint32_t bps = drive->bytesPerSector;
    uint8_t* buffer = TRA;
    uint64_t per = TRA != nullptr ? uint64_t(TRASct) * 512 / bps : 0;
    std::unique_ptr<uint8_t[]> own;
    if (per == 0) {
        // No verify buffer, or sectors larger than it: one of our own, since
        // a write asked to be verified must not pass unverified.
        per = std::min<uint64_t>(count, 127);
        own.reset(new (std::nothrow) uint8_t[per * bps]);
        if (!own) {
            return kBioErrIo;
        }
        buffer = own.get();
    }
    for (uint64_t s = 0; s < count; s += per) {
        uint64_t n = std::min<uint64_t>(per, count - s);
        uint64_t bytes = n * bps;
        if (Move(d, false, buffer, bytes, (start + s) * bps) != bytes ||
            std::memcmp(buffer, written + s * bps, bytes) != 0) {
            return kBioErrIo;
        }
    }
    return 0;
}

// Step 1 of a transfer: takes a pending break and stops a broken operation.
bool Broken() {
    if (BrkEnbl.load() != 1) {
        return false;
    }
    if (BreakFlag.exchange(0) != 0) {
        BrokenOp.store(0);
        int32_t type = BrkType.load();
        bool toldOnly = type == 2;
        int32_t answer = CritAns ? CritAns(kCritQuestionBreak, &type) : 0;
        if (!toldOnly && answer != 0) {
            BrokenOp.store(1);
        }
        BrkType.store(uint8_t(type));
    }
    return BrokenOp.load() != 0;
}

}  // namespace

uint32_t BIO_AllocVerifyBuffer(uint32_t sectors) {
    BIO_FreeVerifyBuffer();
    if (sectors == 0) {
        return api::kEngBadParam;
    }
    TRA = new (std::nothrow) uint8_t[size_t(sectors) * 512];
    if (TRA == nullptr) {
        return api::kEngNoMemory;
    }
    TRASct = sectors;
    return 0;
}

void BIO_FreeVerifyBuffer() {
    delete[] TRA;
    TRA = nullptr;
}

void BIO_AddSipProtectedDrive(const char* bsdName) {
    if (bsdName != nullptr) {
        SipDrives().insert(bsdName);
    }
}

void BIO_ClearSipProtectedDrives() {
    SipDrives().clear();
}

bool BIO_IsSipProtectedDrive(const char* bsdName) {
    return bsdName != nullptr && SipDrives().count(bsdName) != 0;
}

void BIO_SetOpenWaits(const BioOpenWaits& waits) {
    g_waits = waits;
}

uint32_t DiskReopen(BioDrive* drive, uint32_t access, uint32_t lock) {
    if (drive == nullptr || access > 1 || lock > 2 || drive->diskNumber >= kMaxDisks) {
        return api::kEngBadParam;
    }
    if (BioOpenDevice* d = drive->device) {
        if (d->descriptor >= 0 && (d->access >= access || d->lock == lock)) {
            return 0;
        }
        if (CloseDevice(d) != 0) {
            BIO_FAILURE("close disk device", kBioErrUnsuitable);
            BIO_FAILURE("close drive info", kBioErrUnsuitable);
            return kBioErrUnsuitable;
        }
        delete d;
        drive->device = nullptr;
    }

    char path[32];
    std::snprintf(path, sizeof path, "/dev/rdisk%u", drive->diskNumber);
    const char* kextName = path + 6;  // "disk<n>"
    // Without O_NONBLOCK a lock held elsewhere would wait for good instead of
    // failing into the retries.
    const int lockFlag = lock == 1 ? O_SHLOCK | O_NONBLOCK : lock == 2 ? O_EXLOCK | O_NONBLOCK : 0;
    int fd = -1;
    uint32_t got = 0;
    bool viaKext = false;
    auto attempt = [&](int mode, std::chrono::microseconds wait, int writable) {
        for (int i = 0; i < 4 && fd < 0; ++i) {
            fd = plat::open(path, mode | lockFlag | O_CLOEXEC);
            if (fd < 0) {
                std::this_thread::sleep_for(wait);
            }
        }
        if (fd < 0) {
            fd = tarvex_open(kextName, writable);
            viaKext = fd >= 0;
        }
    };
    if (access == 1) {
        attempt(O_RDWR, g_waits.readWrite, 1);
        got = fd >= 0 ? 1 : 0;
    }
    if (fd < 0) {
        attempt(O_RDONLY, g_waits.readOnly, 0);
    }
    if (fd < 0) {
        _BIOTraceEx(kTraceError, __func__, __LINE__, "Failed to open disk device %s. Error: %d",
                    path, errno);
        return kBioErrUnsuitable;
    }
    auto* d = new (std::nothrow) BioOpenDevice;
    if (d == nullptr) {
        viaKext ? tarvex_close(fd) : plat::close(fd);
        return api::kEngNoMemory;
    }
    d->descriptor = fd;
    d->access = got;
    d->lock = lock;
    if (viaKext) {
        d->read = &tarvex_read;
        d->write = &tarvex_write;
        d->close = &tarvex_close;
    } else {
        d->read = &plat::pread;
        d->write = &plat::pwrite;
        d->close = &PlainClose;
    }
    drive->device = d;
    if (!g_backendTraced) {
        g_backendTraced = true;
        _BIOTrace("tarvex is %s", viaKext ? "available" : "unavailable");
    }
    return 0;
}

void CalculateFakeDiskGeometry(const uint64_t* totalSectors, dprms_* out) {
    struct Row {
        uint64_t below;
        uint32_t heads;
    };
    static const Row kRows[] = {{258'300, 4},    {516'600, 8},    {1'033'200, 16},
                                {2'066'400, 32}, {4'132'800, 64}, {8'265'600, 128}};
    const uint64_t s = *totalSectors;
    uint32_t heads = 255;
    for (const Row& r : kRows) {
        if (s < r.below) {
            heads = r.heads;
            break;
        }
    }
    out->heads = heads;
    out->sectorsPerTrack = 63;
    out->cylinders = s / (uint64_t{heads} * 63);
}

uint32_t GetDPrm_(uint32_t drive, dprms_* out, uint32_t flags) {
    const uint32_t n = drive - BaseDrv;
    uint32_t r = 0;
    io_registry_entry_t entry = 0;
    io_iterator_t iterator = 0;
    dprms_ d{};
    BioDrive* record = nullptr;

    if (flags & 0x9) {
        BIO_FAILURE("not implemented flags", api::kEngNotImplemented);
        if (n >= kMaxDisks) {
            return api::kEngNotImplemented;
        }
        r = api::kEngNotImplemented;
        goto failed;
    }
    if (n >= kMaxDisks || out == nullptr) {
        BIO_FAILURE("invalid disk number", api::kEngBadParam);
        return api::kEngBadParam;
    }
    {
        char name[32];
        std::snprintf(name, sizeof name, "/dev/disk%u", n);
        // A build probes every index: the absent ones are told by one
        // listing of the registry.
        if ((BioLookupsKept() && !BioMediaExists(name)) ||
            _IORegistryFindEntry(name, &entry, &iterator) != kIOReturnSuccess) {
            // Probing past the last disk ends here, without a trace.
            DropDrive(n);
            return kBioErrNotFound;
        }
    }
    {
        bool whole = false, optical = false;
        if ((r = CheckDiskWhole(entry, &whole)) != 0) {
            BIO_FAILURE("check disk is whole", r);
            goto failed;
        }
        CheckDiskOptical(entry, &optical);
        if (!whole || optical) {
            r = kBioErrUnsuitable;
            BIO_FAILURE("disk is not suitable for orv", r);
            goto failed;
        }
    }
    if ((r = CreateDprms(entry, n, &d)) != 0) {
        BIO_FAILURE("create dprms_", r);
        goto failed;
    }
    if (BioDrive* old = DrivesInfo[n]; old != nullptr && old->device != nullptr) {
        if ((r = CloseDevice(old->device)) != 0) {
            BIO_FAILURE("close existing disk", r);
            goto failed;
        }
        delete old->device;
        old->device = nullptr;
    }
    DropDrive(n);
    record = new (std::nothrow) BioDrive{n, nullptr, 0};
    if (record == nullptr) {
        r = api::kEngNoMemory;
        BIO_FAILURE("create drive info", r);
        goto failed;
    }
    if ((r = DiskReopen(record, 0, 0)) != 0) {
        BIO_FAILURE("open disk device", r);
        delete record;
        goto failed;
    }
    DrivesInfo[n] = record;
    *out = d;
    IOObjectRelease(entry);
    IOObjectRelease(iterator);
    return 0;

failed:
    if (entry != 0) {
        IOObjectRelease(entry);
    }
    if (iterator != 0) {
        IOObjectRelease(iterator);
    }
    DropDrive(n);
    _BIOTrace("GetDPrm_(%d) returns arg0=%x", int(drive), r);
    return r;
}

uint32_t AbsRw(uint32_t mode, const dprms_* drive, uint64_t start, uint32_t count, void* buffer,
               uint32_t) {
    if (Broken()) {
        return kBioErrAborted;
    }
    if (buffer == nullptr || drive == nullptr) {
        return api::kEngBadParam;
    }
    if (drive->flags & kDprmsRefused) {
        return kBioErrNotFound;
    }
    const uint32_t n = uint32_t(drive->driveNumber) - BaseDrv;
    if (n >= kMaxDisks || DrivesInfo[n] == nullptr) {
        BIO_FAILURE("get drive info", api::kEngBadParam);
        return api::kEngBadParam;
    }
    const uint64_t bps = drive->bytesPerSector;
    // 64-bit products throughout, so that no request wraps to a smaller one.
    const uint64_t bytes = uint64_t(count) * bps;
    if (bps == 0 || bytes > uint64_t(INT64_MAX) || start > (uint64_t(INT64_MAX) - bytes) / bps) {
        BIO_FAILURE("sector range", api::kEngBadParam);
        return api::kEngBadParam;
    }
    const bool write = mode & kAbsRwWrite;
    BioDrive* record = DrivesInfo[n];
    if (DiskReopen(record, write ? 1 : 0, write ? 1 : 0) != 0) {
        return kBioErrIo;
    }
    const BioOpenDevice* d = record->device;
    if (write) {
        g_unsynced[n] = true;
    }
    const uint32_t began = GtHsTime();
    auto* data = static_cast<uint8_t*>(buffer);
    const uint64_t moved = Move(d, write, data, bytes, start * bps);

    uint32_t r = 0;
    if (moved < bytes) {
        int err = errno;
        _BIOTraceEx(kTraceError, __func__, __LINE__,
                    "AbsRw error: %d (%s), disk %u, start sector 0x%llx, count %u", err,
                    std::strerror(err), uint32_t(drive->driveNumber),
                    static_cast<unsigned long long>(start), count);
        if (mode & kAbsRwRetrySectors) {
            for (uint32_t i = 0; i < count; ++i) {
                Move(d, write, data + uint64_t(i) * bps, bps, (start + i) * bps);
            }
        }
        r = kBioErrIo;
    } else if (write && (mode & kAbsRwVerify)) {
        r = Verify(d, drive, start, count, data);
    }

    uint32_t elapsed = Elapsed(began);
    if (write) {
        RWStat.writeTime += elapsed;
        RWStat.writeBytes += moved;
    } else {
        RWStat.readTime += elapsed;
        RWStat.readBytes += moved;
    }
    return r;
}

uint32_t SysRw(uint32_t mode, uint16_t systemDrive, uint32_t, uint32_t, uint64_t start,
               uint32_t count, uint32_t bytesPerSector, void* buffer) {
    _BIOTrace("SysRw(%ld)", long(systemDrive));
    const uint32_t high = systemDrive >> 8;
    const uint64_t bytes = uint64_t(count) * bytesPerSector;
    if (high == 0 || buffer == nullptr || bytesPerSector == 0 || bytes > uint64_t(INT64_MAX) ||
        start > (uint64_t(INT64_MAX) - bytes) / bytesPerSector) {
        return kSysRwFailed;
    }
    const bool write = mode & 1;
    char path[48];
    std::snprintf(path, sizeof path, write ? "/dev/disk%us%u" : "/dev/rdisk%us%u", high - 1,
                  systemDrive & 0xFFu);
    int fd = plat::open(path, write ? O_RDWR | O_SYNC | O_CLOEXEC : O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        return kSysRwFailed;
    }
    if (write && high - 1 < kMaxDisks) {
        g_unsynced[high - 1] = true;
    }
    const BioOpenDevice d{fd, write ? 1u : 0u, 0, &plat::pread, &plat::pwrite, &PlainClose};
    uint64_t moved = Move(&d, write, static_cast<uint8_t*>(buffer), bytes, start * bytesPerSector);
    plat::close(fd);
    return moved == bytes ? 0 : kSysRwFailed;
}

uint32_t CloseAllDisks() {
    uint32_t r = 0;
    for (BioDrive* drive : DrivesInfo) {
        if (drive == nullptr || drive->device == nullptr) {
            continue;
        }
        if (CloseDevice(drive->device) != 0) {
            BIO_FAILURE("close disk device", kBioErrUnsuitable);
            r = kBioErrUnsuitable;
        }
        delete drive->device;
        drive->device = nullptr;
    }
    return r;
}

void BIO_ReleaseDrives() {
    for (uint32_t n = 0; n < kMaxDisks; ++n) {
        DropDrive(n);
    }
}

uint32_t BIO_HostObject(const dprms_* drive, std::string* path, uint64_t* offset,
                        uint64_t* length) {
    if (drive == nullptr) {
        return api::kEngBadParam;
    }
    const uint32_t n = uint32_t(drive->driveNumber) - BaseDrv;
    if (n >= kMaxDisks || DrivesInfo[n] == nullptr) {
        return api::kEngBadParam;
    }
    BioDrive* record = DrivesInfo[n];
    if (DiskReopen(record, 0, 0) != 0) {
        return kBioErrIo;
    }
    const BioOpenDevice* d = record->device;
    if (d->close != &PlainClose || !plat::HostObjectOf(d->descriptor, path, offset, length)) {
        return api::kEngBadParam;
    }
    return 0;
}

uint32_t SyncDrive(const dprms_* drive) {
    if (drive == nullptr) {
        return api::kEngBadParam;
    }
    const uint32_t n = uint32_t(drive->driveNumber) - BaseDrv;
    if (n >= kMaxDisks || DrivesInfo[n] == nullptr) {
        return api::kEngBadParam;
    }
    if (!g_unsynced[n].exchange(false)) {
        return 0;
    }
    // The drive's cache holds the writes of every descriptor that was open
    // on it, closed ones too: a closed device is opened for the request.
    BioDrive* record = DrivesInfo[n];
    if (DiskReopen(record, 0, 0) != 0) {
        g_unsynced[n] = true;
        return kBioErrIo;
    }
    const BioOpenDevice* d = record->device;
    const bool viaKext = d->close != &PlainClose;
    if (viaKext ? tarvex_synchronize(d->descriptor) != 0
                : plat::ioctl(d->descriptor, plat::DKIOCSYNCHRONIZE, nullptr) != 0) {
        g_unsynced[n] = true;
        const int err = errno;
        _BIOTraceEx(kTraceError, __func__, __LINE__, "%s error: %d (%s), disk %u",
                    viaKext ? "tarvex synchronize" : "DKIOCSYNCHRONIZE", err, std::strerror(err),
                    uint32_t(drive->driveNumber));
        return kBioErrIo;
    }
    return 0;
}

void Flush(long drive) {
    _BIOTrace("Flush(%ld)", drive);
    ::sync();
}
