// Virtual drives: creating, opening, connecting and disconnecting images,
// and the copy, convert, merge, delete and check of image files.
#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <vector>

#include "core/api/result_codes.h"
#include "core/api/rwblock.h"
#include "runtime/error_text.h"
#include "runtime/log_api.h"
#include "stub1/comp.h"
#include "stub1/disk.h"
#include "stub1/oper_statistic.h"
#include "stub1/part.h"
#include "stub1/teletype.h"
#include "stub1/vd_arc.h"
#include "stub1/vhd/drive_address.h"
#include "stub1/vhd/local_image.h"
#include "stub1man.h"
#include "stub_action.h"
#include "stub_break.h"

namespace {

// Most refusals below pass these codes through ORV_ERROR, while kCancelled, and kNotVirtual inside
// stubConnectVHD, go out as they are. kConnected answers an attempt to connect a drive that is
// already a disk of the model, and a merge of an image that still stands in the drive list.
constexpr uint32_t kBadParam = api::kEngBadParam;
constexpr uint32_t kNoList = kBioErrInternal;
constexpr uint32_t kNoComputer = api::kEngBadComputer;
constexpr uint32_t kNoMemory = api::kEngNoMemory;
constexpr uint32_t kNotLocal = api::kEngNotImplemented;
constexpr uint32_t kCancelled = kBioErrAborted;
constexpr uint32_t kConnected = 0x1201B;
constexpr uint32_t kNotVirtual = kBioErrUnsuitable;
// 256 characters and the terminator. Password copies this many bytes from the record whatever the
// text's length, so a password field must span the full 257 bytes.
constexpr size_t kPasswordLength = 257;
constexpr size_t kLocatorSize = sizeof(_VIRTUAL_DRIVE_LOCATOR);
constexpr uint64_t kCopyBuffer = 2u << 20;

using Info = _VIRTUAL_DRIVE_INFO;
using Loc = _VIRTUAL_DRIVE_LOCATOR;
using Basic = _VIRTUAL_DRIVE_BASIC_INFO;

// One switch for the whole process. With it off, the copy, merge, delete and check acts return 0
// without opening an image, while connecting still changes the model. The same act may later be
// replayed with it on, so several paths below have to accept work that is already done.
bool WritesOn() {
    return CBaseObj::m_writeEnable != 0;
}

uint8_t* Bytes(void* record) {
    return static_cast<uint8_t*>(record);
}

// A locator inside a record; the record is packed, the copy is aligned.
Loc LocatorAt(const void* record, size_t off) {
    Loc l;
    std::memcpy(l.raw, static_cast<const uint8_t*>(record) + off, kLocatorSize);
    return l;
}

// The kind decides how a locator is read: 0 means that none is given, kLocatorPath a file, and 2
// goes to OpenEsxRWBlock.
uint32_t KindAt(const void* record, size_t off) {
    return LocatorAt(record, off).u32(Loc::kOffType);
}

_STUB_FILE_INFO FileOf(const Loc& l) {
    _STUB_FILE_INFO f;
    std::memcpy(&f, l.raw + Loc::kOffFile, sizeof f);
    return f;
}

// A password field, always terminated inside its 257 bytes.
struct Password {
    char text[kPasswordLength];
    // The last byte is overwritten even when the field is full, so 257 non-zero bytes in the
    // record become a text of 256 characters, and string functions cannot run past the buffer.
    Password(const void* record, size_t off) {
        std::memcpy(text, static_cast<const uint8_t*>(record) + off, sizeof text);
        text[sizeof text - 1] = '\0';
    }
    ~Password() { std::memset(text, 0, sizeof text); }
};

// The four helpers from here on copy bytes instead of casting the address, because the fields of a
// packed record need not be aligned for their type.
uint64_t Load64(const void* record, size_t off) {
    uint64_t v;
    std::memcpy(&v, static_cast<const uint8_t*>(record) + off, 8);
    return v;
}

uint32_t Load32(const void* record, size_t off) {
    uint32_t v;
    std::memcpy(&v, static_cast<const uint8_t*>(record) + off, 4);
    return v;
}

void Store64(void* record, size_t off, uint64_t v) {
    std::memcpy(static_cast<uint8_t*>(record) + off, &v, 8);
}

// An image found in the list of drives or opened here; only an opened one
// is closed at the end.
struct Held {
    ImageRWBlock* image = nullptr;
    bool owned = false;
    Held() = default;
    Held(const Held&) = delete;
    Held& operator=(const Held&) = delete;
    ~Held() { Drop(); }
    // Can be called repeatedly, since both members are reset. An image that belongs to the drive
    // list is merely forgotten. Clearing `owned` beforehand is how CreateVHD hands its image over
    // to the list without having it destroyed here.
    void Drop() {
        if (owned && image != nullptr) {
            image->Destroy();
        }
        image = nullptr;
        owned = false;
    }
};

// Every live step's computer, first manager first.
template <class F>
void ForEachComputer(F f) {
    // Managers whose computer is missing or not valid are stepped over, so `f` may use the
    // computer it gets without another check.
    for (CStubMan* m = CStubMan::m_pMan; m != nullptr; m = m->GetNextMan()) {
        if (CComputer* c = m->GetComputer(); CComputer::Valid(c)) {
            f(m, c);
        }
    }
}

// Looks through the models of all managers, not just the current one, because a later step can
// hold its own copy of a disk over the same block.
bool DriveInUse(api::IDeviceRWBlock* block) {
    bool used = false;
    ForEachComputer(
        [&](CStubMan*, CComputer* c) { used = used || c->GetDiskByRWBlock(block) != nullptr; });
    return used;
}

void RemoveDisks(CComputer* comp, size_t count, api::IDeviceRWBlock** blocks) {
    for (size_t i = 0; i < count; ++i) {
        // Loops until the lookup finds nothing, so several disks over one block all go. A null
        // block ends the loop at once, which lets callers pass arrays with unfilled places.
        while (CDisk* disk = blocks[i] ? comp->GetDiskByRWBlock(blocks[i]) : nullptr) {
            comp->DeleteEntry(disk);
        }
    }
}

// Returns the first number from `from` upwards that no disk of the model has: with 0 and 1 taken,
// a search from 0 gives 2. The search stops at 255, which is returned without being looked up when
// everything below it is taken.
uint32_t FreeDiskNumber(CComputer* comp, uint32_t from) {
    uint32_t n = from;
    while (n < 255 && comp->GetDiskByNumber(n) != nullptr) {
        ++n;
    }
    return n;
}

}  // namespace

// The limits count sectors, not bytes: CreateVHD multiplies the maximum by the sector size before
// it compares it with a size.
uint32_t CStubMan::GetVHDLimits(uint32_t format, uint64_t* minimum, uint64_t* maximum) {
    return GetLocalRWBlockLimits(format, minimum, maximum);
}

// Walks the drive list and returns the block of the first image that accepts the locator, with the
// image itself through `image` when asked for. No reference is added, so the caller must not
// destroy what it gets. A null locator, a missing list and no match all give null.
api::IDeviceRWBlock* CStubMan::SearchRWBlockByLocator(const _VIRTUAL_DRIVE_LOCATOR* locator,
                                                      ImageRWBlock** image) {
    if (image) {
        *image = nullptr;
    }
    if (locator == nullptr || g_VDList == nullptr) {
        return nullptr;
    }
    for (uint32_t i = 0; i < g_VDList->GetNumberOfDrives(); ++i) {
        ImageRWBlock* candidate = nullptr;
        api::IDeviceRWBlock* block = g_VDList->GetDrive(i, &candidate);
        if (candidate != nullptr && candidate->CompareLocator(this, locator)) {
            if (image) {
                *image = candidate;
            }
            return block;
        }
    }
    return nullptr;
}

// A result of 0 does not prove that an image was opened: a locator of another kind also returns 0
// and leaves `*out` null. Callers have to test both, as FindOrOpen and ConnectVHDs do.
uint32_t CStubMan::OpenImageRWBlockByLocator(const _VIRTUAL_DRIVE_LOCATOR* locator,
                                             uint32_t openMode, uint32_t levels,
                                             const char* password, size_t passwordLength,
                                             ImageRWBlock** out) {
    if (locator == nullptr || out == nullptr) {
        return ORV_ERROR(kBadParam);
    }
    *out = nullptr;
    switch (locator->u32(Loc::kOffType)) {
        case 2:
            return OpenEsxRWBlock(locator->raw + 4, openMode, out);
        case kLocatorPath: {
            const _STUB_FILE_INFO file = FileOf(*locator);
            return OpenLocalRWBlock(&file, openMode, levels, password, passwordLength, out);
        }
        default:
            return 0;
    }
}

// Listed, or opened with the given mode; a locator of no known kind is a
// bad parameter.
static uint32_t FindOrOpen(CStubMan* man, const Loc& locator, uint32_t mode, uint32_t levels,
                           const char* password, Held* held) {
    // A holder used before gives up its former image first; otherwise an image it owned would lose
    // its last pointer when the search below overwrites it.
    held->Drop();
    // A listed image is taken as it is: mode, levels and password play no part, and `owned` stays
    // false so that the list's image survives the holder.
    if (man->SearchRWBlockByLocator(&locator, &held->image) != nullptr) {
        return 0;
    }
    uint32_t r = CStubMan::OpenImageRWBlockByLocator(&locator, mode, levels, password,
                                                     kPasswordLength, &held->image);
    if (r != 0) {
        held->image = nullptr;
        return r;
    }
    if (held->image == nullptr) {
        return ORV_ERROR(kBadParam);
    }
    // Set last, when an image is certain to be there. From here on every return of the caller
    // closes it through the holder's destructor.
    held->owned = true;
    return 0;
}

// Copies the source's allocated ranges to the same offsets of the target and steps over the
// others, where the target keeps whatever it held. The target must be at least as large as the
// source, which is tested before the first write. A failure or a cancel in the middle leaves the
// part copied so far, so the caller decides what becomes of the target.
uint32_t CStubMan::CopyAllocatedData(ImageRWBlock* source, ImageRWBlock* target) {
    if (source == nullptr || target == nullptr) {
        return ORV_ERROR(kBadParam);
    }
    const uint64_t total = source->GetNumberOfBytes();
    const uint64_t block = source->GetAllocationBlockSize();
    // The buffer is never larger than the data. For an empty source it would be 0 bytes, hence the
    // one byte asked for below; the copy loop then does not run and the result is 0.
    const size_t bufferSize = size_t(std::min(total, kCopyBuffer));
    std::unique_ptr<uint8_t[]> buffer(new (std::nothrow) uint8_t[bufferSize ? bufferSize : 1]);
    if (!buffer) {
        return ORV_ERROR(kNoMemory);
    }
    if (total > target->GetNumberOfBytes()) {
        // The copy would stop at the target's end with part of it written.
        return ORV_ERROR(kBadParam);
    }
    COperStatistic* stat = g_pOperStat;
    if (stat != nullptr) {
        CStub1Teletype(0, 2815);
        stat->SetSubOperPercent(0.01f);
        stat->SetOperPercent(0.01f, nullptr);
    }
    uint64_t done = 0;
    uint64_t pending = 0;
    // Limits how often the progress is set: copied data reports at 2 percent of the total, skipped
    // data at 1 percent, and the end always reports. With 1 GiB copied in 2 MiB pieces, ten pieces
    // are 1.95 percent, which integer division cuts to 1, so the eleventh piece reports and
    // `pending` starts again from 0. The first test also keeps a total of 0 out of the divisions.
    auto report = [&](bool copied) {
        if (stat == nullptr || total == 0) {
            return;
        }
        const bool due =
            done == total || (copied ? pending * 100 / total >= 2 : pending * 100 >= total);
        if (due) {
            const float percent = float(done * 100 / total);
            stat->SetSubOperPercent(percent);
            stat->SetOperPercent(percent, nullptr);
            pending = 0;
        }
    };
    for (uint64_t offset = 0; offset < total;) {
        const uint64_t rest = total - offset;
        uint64_t run = rest;
        bool allocated = true;
        // An allocation block size of 0 means there is no map to ask, and the whole rest is copied
        // as one run. Otherwise `offset` is a multiple of `block` here, because a run is a whole
        // number of blocks unless it is the last.
        if (block != 0) {
            const uint64_t first = offset / block;
            // Both counts are rounded up so that a partial last block is included. For 5 MiB in
            // blocks of 2 MiB there are 3 blocks, and the 2 MiB buffer limits each query to 1. The
            // third query starts at 4 MiB, and its run is cut from 2 MiB to the 1 MiB that is
            // left.
            const uint64_t blocks = (total + block - 1) / block - first;
            const uint64_t most = (bufferSize + block - 1) / block;
            uint64_t length = 0;
            uint32_t r =
                source->QueryAllocatedBlocks(first, std::min(blocks, most), &length, &allocated);
            if (r != 0) {
                return r;
            }
            if (length == 0) {
                // A map that names no run here cannot be trusted to skip.
                return ORV_ERROR(kBadParam);
            }
            run = std::min(rest, block * length);
        }
        if (!allocated) {
            // Skipped bytes count as done too; without that a sparse source would never reach 100
            // percent.
            done += run;
            pending += run;
            report(false);
        } else {
            // A run can be longer than the buffer, above all when there is no map, so it is moved
            // in pieces. The offset inside the run is kept apart from `offset`, which moves on
            // only when the run is complete.
            for (uint64_t at = 0; at < run;) {
                const size_t piece = size_t(std::min<uint64_t>(run - at, bufferSize));
                uint32_t r = source->ReadBytes(offset + at, buffer.get(), piece);
                if (r == 0) {
                    r = target->WriteBytes(offset + at, buffer.get(), piece);
                }
                if (r != 0) {
                    return ORV_ERROR(MapVozError(int32_t(r)));
                }
                at += piece;
                done += piece;
                pending += piece;
                report(true);
                // Asked after each piece, so a cancel waits for at most one buffer of data.
                // Skipped runs do not pass here and have their own test below.
                if (SyncCheckBreak() != 0) {
                    return kCancelled;
                }
            }
        }
        if (!allocated && SyncCheckBreak() != 0) {
            return kCancelled;
        }
        offset += run;
    }
    return 0;
}

// Opens (action 1) or creates (action 2) the image the record names and, with `connect`, makes it
// a disk of the model. The record is both input and output: drive information, size and disk
// handle are written back. An image already in the drive list is used as it stands, and is neither
// opened nor created again.
uint32_t CStubMan::CreateVHD(void* record, bool connect, _STUBACTION* pending, bool reinit, bool) {
    CComputer* comp = GetComputer();
    if (!CComputer::Valid(comp)) {
        return ORV_ERROR(kNoComputer);
    }
    if (record == nullptr) {
        return ORV_ERROR(kBadParam);
    }
    if (g_VDList == nullptr) {
        return ORV_ERROR(kNoList);
    }
    VD_Arc::VD_Arc_VDArcList_Clear(true, nullptr);
    uint8_t* r8 = Bytes(record);
    const Loc drive = LocatorAt(record, Info::kOffDriveLocation);
    const uint32_t action = Load32(record, Info::kOffActionType);
    const uint32_t openMode = Load32(record, Info::kOffOpenMode);
    Held held;
    // The lookup comes before the action is looked at. A replay of an act that has already listed
    // its drive therefore finds it here, and does not create the file a second time.
    api::IDeviceRWBlock* ext = SearchRWBlockByLocator(&drive, &held.image);
    uint32_t r = 0;
    if (ext == nullptr) {
        if (action == 1) {
            Password password(record, Info::kOffPassword);
            r = FindOrOpen(this, drive, openMode, 0, password.text, &held);
            if (r != 0) {
                return r;
            }
        } else if (action == 2) {
            Basic basic;
            std::memcpy(basic.raw, r8 + Info::kOffDriveInfo, sizeof basic.raw);
            const uint32_t format = basic.u32(Basic::kOffVendor);
            const uint64_t size = Load64(record, Info::kOffSize);
            const uint32_t sectorSize = GetLocalRWBlockSectorSize(&basic);
            uint64_t low = 0;
            uint64_t high = 0;
            // The maximum in sectors is turned into bytes for the comparison. The division guards
            // that product: if it did not fit 64 bits, no size could exceed it and the test is
            // rightly passed over. With 512-byte sectors and a maximum of 2^32 sectors, a size
            // above 2^41 bytes is refused.
            if (GetLocalRWBlockLimits(format, &low, &high) == 0 && high != 0 && sectorSize != 0 &&
                high <= ~uint64_t{0} / sectorSize && size > high * sectorSize) {
                return ORV_ERROR(api::kEngDiskTooLargeForContainer);
            }
            const uint32_t parentKind = KindAt(record, Info::kOffParentLocation);
            // New images can only be made as files at a path. The parent may be absent (kind 0),
            // which asks for an image of its own, or be a path too, which asks for a differencing
            // image.
            if (drive.u32(Loc::kOffType) != kLocatorPath ||
                (parentKind != 0 && parentKind != kLocatorPath)) {
                return ORV_ERROR(kNotLocal);
            }
            Password password(record, Info::kOffPassword);
            // For this format a password inside the drive information takes precedence over the
            // record's own field. The encryption value is raised to 1 only when it is 0, so a
            // value the caller chose stays.
            if (format == kVdVvhd && basic.raw[Basic::kOffPassword] != 0) {
                std::memcpy(password.text, basic.raw + Basic::kOffPassword, kPasswordLength);
                password.text[kPasswordLength - 1] = '\0';
                if (basic.u32(Basic::kOffEncrypted) == 0) {
                    basic.set_u32(Basic::kOffEncrypted, 1);
                }
            }
            const _STUB_FILE_INFO file = FileOf(drive);
            // The differencing image is made from the two files and the password alone; the size
            // and drive information of the record are not passed on. The real size comes back from
            // the disk information query further down.
            if (parentKind != 0) {
                const _STUB_FILE_INFO parent = FileOf(LocatorAt(record, Info::kOffParentLocation));
                r = CreateLocalRWBlockDiff(&file, &parent, 0, password.text, kPasswordLength,
                                           &held.image);
            } else {
                // The sector size is tested first because it is the divisor. A size below one
                // sector is refused, and a remainder is dropped: 1000000 bytes with 512-byte
                // sectors make 1953 sectors, or 999936 bytes.
                if (sectorSize == 0 || size / sectorSize == 0) {
                    return ORV_ERROR(kBadParam);
                }
                r = CreateLocalRWBlock(&file, size / sectorSize, sectorSize, &basic, password.text,
                                       kPasswordLength, &held.image);
            }
            if (r != 0) {
                held.image = nullptr;
                return r;
            }
            held.owned = true;
            if (WritesOn()) {
                r = held.image->Commit();
                if (r != 0) {
                    return ORV_ERROR(MapVozError(int32_t(r)));
                }
            }
        } else {
            return ORV_ERROR(kBadParam);
        }
    }

    api::DISK_INFORMATION d{};
    size_t returned = 0;
    // All ways through the code above end here with an image in `held`, whether listed, opened or
    // created. From now on the record tells what the image really is, not what was asked for, so
    // its size may differ from the one given.
    r = held.image->IoControl(api::RWIOCTL_GET_DISK_INFO, nullptr, 0, &d, sizeof d, &returned);
    if (r != 0) {
        return r;
    }
    Basic filled;
    held.image->GetInfo(&filled);
    std::memcpy(r8 + Info::kOffDriveInfo, filled.raw, sizeof filled.raw);
    Store64(record, Info::kOffSize, uint64_t(d.bytesPerSector) * d.totalSectors);
    if (held.image->GetType() == 1) {
        Store64(record, Info::kOffTotalSize, held.image->GetTotalFileSize());
    }

    if (connect) {
        bool registered = false;
        bool toConnect = false;
        if (ext == nullptr) {
            // If the list refuses the drive, `held` still owns the image and closes it on return.
            // Ownership is given up only after the list has accepted it, so the image has exactly
            // one owner at any time.
            r = g_VDList->AddDrive(held.image, FreeDiskNumber(comp, 0), &drive, &ext);
            if (r != 0) {
                return ORV_ERROR(r);
            }
            held.owned = false;  // the list's now
            registered = true;
            toConnect = true;
        } else {
            if (comp->GetDiskByRWBlock(ext) != nullptr) {
                // With writes on this is the replay of an act that already
                // connected the drive to this model: nothing more to do.
                if (action == 1 && !WritesOn()) {
                    return ORV_ERROR(kConnected);
                }
            } else {
                toConnect = true;
            }
            // A drive that was created and listed while writes were off has not been committed
            // yet; its replay finds it in the list, passes by the creation branch, and commits it
            // here.
            if (action == 2 && WritesOn()) {
                r = held.image->Commit();
                if (r != 0) {
                    return r;
                }
            }
        }
        if (toConnect) {
            r = stubConnectVHD(1, &ext, nullptr);
            if (r != 0) {
                // Only a drive this call put into the list is taken out again. One that was listed
                // before belongs to an earlier act.
                if (registered) {
                    g_VDList->RemoveDrive(ext);
                }
                return r;
            }
            if (reinit && WritesOn()) {
                CheckNeedReInitStub_AfterConnectOrDisconnectVHD(true);
            }
        }
    }
    CDisk* disk = ext != nullptr ? comp->GetDiskByRWBlock(ext) : nullptr;
    // The handle is 0 when the image was not connected, so a caller can tell from the record
    // whether there is a disk.
    Store64(record, Info::kOffDriveLocation + Loc::kOffDiskHandle, disk ? disk->GetHandle() : 0);
    // The queued action gets the results as well, so that its replay starts from the real values.
    // This is left out when the record is the queued buffer itself, or when that buffer is too
    // short for a full record.
    if (pending != nullptr && pending->params != nullptr && pending->params != r8 &&
        pending->paramsLength >= sizeof(Info)) {
        std::memcpy(pending->params + Info::kOffDriveInfo, r8 + Info::kOffDriveInfo, sizeof(Basic));
        std::memcpy(pending->params + Info::kOffSizeLimit, r8 + Info::kOffSizeLimit, 16);
        if (action == 2 && !WritesOn() && ext == nullptr && !connect) {
            // The file exists from now on: the replay opens what was made
            // here rather than making it again over itself.
            const uint32_t open = 1;
            std::memcpy(pending->params + Info::kOffActionType, &open, 4);
        }
    }
    return 0;  // an image not connected closes with `held`; its files stay
}

// Adds disks for the blocks to one model. With `computer` given only that model changes; otherwise
// it is this manager's own, and with writes on the managers after it receive copies. On failure
// the disks are removed again, but the drives stay in the list, where the caller has to release
// them.
uint32_t CStubMan::stubConnectVHD(size_t count, api::IDeviceRWBlock** blocks, CComputer* computer) {
    CComputer* comp = computer != nullptr ? computer : GetComputer();
    if (!CComputer::Valid(comp)) {
        return ORV_ERROR(kNoComputer);
    }
    if (count == 0 || blocks == nullptr) {
        return ORV_ERROR(kBadParam);
    }
    auto* man = static_cast<CStubMan*>(comp->GetStubMan());
    if (man == nullptr) {
        man = this;
    }
    // Adds the blocks as a whole: after an error no disk over them is left. Errors whose upper
    // half is 1 pass through, and others become kNotVirtual. So 0x1201B stays as it is, while a
    // plain 5 is replaced.
    auto add = [&]() {
        uint32_t e = man->stubAddVHD(comp, count, blocks);
        if (e != 0) {
            if ((e >> 16) != 1) {
                e = kNotVirtual;
            }
            RemoveDisks(comp, count, blocks);
        }
        return e;
    };
    uint32_t r = add();
    if (r != 0) {
        return r;
    }
    if (computer == nullptr && !WritesOn()) {
        bool worked = false;
        for (size_t i = 0; i < count; ++i) {
            if (CDisk* disk = comp->GetDiskByRWBlock(blocks[i])) {
                // The call stands to the left of the `||` so that it runs for every disk; the
                // other way round, the first disk that worked would keep the rest from being
                // handled.
                worked = DoRestartWork(disk) || worked;
            }
        }
        if (worked) {
            // The restart work was done after these disks had been built, so they are dropped and
            // built anew from the blocks.
            RemoveDisks(comp, count, blocks);
            r = add();
            if (r != 0) {
                return r;
            }
        }
    }
    if (computer != nullptr || !WritesOn()) {
        return 0;
    }
    // The later steps see the new disks as well.
    std::vector<CComputer*> done;
    for (CStubMan* m = GetNextMan(); m != nullptr; m = m->GetNextMan()) {
        CComputer* other = m->GetComputer();
        if (!CComputer::Valid(other)) {
            continue;
        }
        // Noted before its first disk is copied, so that the rollback below also reaches a model
        // that received only some of the disks.
        done.push_back(other);
        for (size_t i = 0; i < count; ++i) {
            CDisk* disk = comp->GetDiskByRWBlock(blocks[i]);
            // A model that already has a disk over the block is left alone, which keeps the
            // copying from giving it a second one.
            if (disk == nullptr || other->GetDiskByRWBlock(blocks[i]) != nullptr) {
                continue;
            }
            auto* copy = new (std::nothrow) CDisk();
            r = copy != nullptr ? copy->CreateCopy(other, disk) : kNoMemory;
            if (r == 0) {
                other->AddTail(copy);
                continue;
            }
            // This copy was not added to a model, so RemoveDisks would not find it and it has to
            // be deleted here.
            delete copy;
            for (CComputer* c : done) {
                RemoveDisks(c, count, blocks);
            }
            RemoveDisks(comp, count, blocks);
            return r;
        }
    }
    return 0;
}

// Removes the disks from the models but leaves the drives in the list; letting go of the blocks is
// left to stubDisconnectVHD. Blocks without a disk are passed over without an error.
uint32_t CStubMan::stubDisconnectVHDs(size_t count, api::IDeviceRWBlock** blocks,
                                      bool keepInLaterSteps, CComputer* computer) {
    if (blocks == nullptr || count == 0) {
        return ORV_ERROR(kBadParam);
    }
    CComputer* comp = computer != nullptr ? computer : GetComputer();
    if (!CComputer::Valid(comp)) {
        return ORV_ERROR(kNoComputer);
    }
    for (size_t i = 0; i < count; ++i) {
        while (CDisk* disk = blocks[i] ? comp->GetDiskByRWBlock(blocks[i]) : nullptr) {
            // Must run before DeleteEntry, since the disk object is gone afterwards.
            if (computer == nullptr && WritesOn()) {
                disk->BootIni_CorrectErrors(0);
            }
            comp->DeleteEntry(disk);
        }
    }
    if (computer == nullptr && !keepInLaterSteps && WritesOn()) {
        for (CStubMan* m = GetNextMan(); m != nullptr; m = m->GetNextMan()) {
            if (CComputer* other = m->GetComputer(); CComputer::Valid(other)) {
                RemoveDisks(other, count, blocks);
            }
        }
    }
    return 0;
}

// Removes the disks over the block and then lets go of the drive, at once with `releaseNow` or
// else through the manager's list of blocks to destroy. A block that is no longer in the drive
// list counts as finished.
uint32_t CStubMan::stubDisconnectVHD(api::IDeviceRWBlock* block, bool releaseNow,
                                     bool keepInLaterSteps, CComputer* computer) {
    if (block == nullptr) {
        return ORV_ERROR(kBadParam);
    }
    uint32_t r = stubDisconnectVHDs(1, &block, keepInLaterSteps, computer);
    if (r != 0 || g_VDList == nullptr || !g_VDList->HasDrive(block)) {
        return r;
    }
    // A disk of any step over the block keeps the drive: releasing it
    // would leave that disk reading a destroyed block.
    if (DriveInUse(block)) {
        return 0;
    }
    // A block may wait in one manager's list only. Each entry stands for a reference to be
    // dropped, so a second entry would drop one reference too many; that is why the lists of all
    // managers are searched, from the first on.
    bool deferred = false;
    for (CStubMan* m = GetFirstMan(); m != nullptr; m = m->GetNextMan()) {
        auto& list = m->m_extRwBlocksToDestroy;
        if (releaseNow) {
            // The connection's one reference goes now: no later emptying of
            // a list may drop it again.
            list.erase(std::remove(list.begin(), list.end(), block), list.end());
        } else {
            deferred = deferred || std::find(list.begin(), list.end(), block) != list.end();
        }
    }
    if (releaseNow) {
        g_VDList->RemoveDrive(block);
    } else if (!deferred) {
        m_extRwBlocksToDestroy.push_back(block);
    }
    return 0;
}

// The record names the drive either by a locator or, when the locator's kind is 0, by the disk's
// handle and object id. A drive or disk that cannot be found gives 0, so disconnecting twice is no
// error.
uint32_t CStubMan::DisconnectVHD(void* record, bool releaseNow, CComputer* computer, _STUBACTION*,
                                 bool reinit) {
    CComputer* comp = computer != nullptr ? computer : GetComputer();
    if (!CComputer::Valid(comp)) {
        return ORV_ERROR(kNoComputer);
    }
    if (record == nullptr) {
        return ORV_ERROR(kBadParam);
    }
    if (g_VDList == nullptr) {
        return ORV_ERROR(kNoList);
    }
    using R = _VIRTUAL_DRIVE_REMOVE_INFO;
    const Loc locator = LocatorAt(record, R::kOffLocation);
    CDisk* disk = nullptr;
    if (locator.u32(Loc::kOffType) != 0) {
        api::IDeviceRWBlock* ext = SearchRWBlockByLocator(&locator, nullptr);
        if (ext == nullptr) {
            return 0;
        }
        disk = comp->GetDiskByRWBlock(ext);
    } else {
        ObjID_tag id;
        std::memcpy(&id, Bytes(record) + R::kOffDisk + 8, sizeof id);
        uint32_t e = 0;
        disk = GetStubObj<CDisk>(this, Load64(record, R::kOffDisk), &id, &e, 1, nullptr);
    }
    if (disk == nullptr) {
        return 0;
    }
    // Both tests are needed before the removal: the disk must be marked virtual, and its block
    // must stand in the drive list. Any other disk is refused and stays in the model.
    if ((disk->GetFlags() & kDiskFlagVirtual) == 0 || !g_VDList->HasDrive(disk->GetDiskRWBlock())) {
        return ORV_ERROR(kNotVirtual);
    }
    uint32_t r = stubDisconnectVHD(disk->GetDiskRWBlock(), releaseNow, false, computer);
    if (r != 0) {
        return r;
    }
    if (reinit && computer == nullptr && WritesOn()) {
        CheckNeedReInitStub_AfterConnectOrDisconnectVHD(false);
    }
    return 0;
}

uint32_t CStubMan::DisconnectVHD(void* record, size_t, _STUBACTION* pending) {
    return DisconnectVHD(record, false, nullptr, pending, true);
}

uint32_t CStubMan::DisconnectVHD(CDisk* disk, bool releaseNow, CComputer* computer) {
    if (!CDisk::Valid(disk)) {
        return ORV_ERROR(kBadParam);
    }
    auto remove = std::make_unique<_VIRTUAL_DRIVE_REMOVE_INFO>();
    // Only the handle is filled in. The lookup by handle is reached because the new record's
    // locator kind is 0; any other value there would send the call to the search by locator.
    Store64(remove->raw, _VIRTUAL_DRIVE_REMOVE_INFO::kOffDisk, disk->GetHandle());
    return DisconnectVHD(remove->raw, releaseNow, computer, nullptr, false);
}

// Goes on after a failure, so one bad disk does not keep the others connected, and returns the
// first error. The disks are disconnected with deferred release, and the waiting blocks are let go
// together once the loop is through.
uint32_t CStubMan::DisconnectVHDs(CDisk** disks, size_t count) {
    uint32_t first = 0;
    for (size_t i = 0; disks != nullptr && i < count; ++i) {
        if (disks[i] != nullptr) {
            uint32_t r = DisconnectVHD(disks[i], false, nullptr);
            if (first == 0) {
                first = r;
            }
        }
    }
    ClearExtRWBlocksListToDestroy();
    return first;
}

// Works in three stages: find or open every image, connect all the blocks in one call, then write
// the disk handles back into the record. If a stage fails, the references this call took on the
// drive list are given back, so the drives are connected together or not at all.
uint32_t CStubMan::ConnectVHDs(void* record, size_t length, CComputer* computer,
                               _STUBACTION* pending, bool reinit) {
    PrepareStubActForCommit(pending);
    CComputer* comp = computer != nullptr ? computer : GetComputer();
    if (!CComputer::Valid(comp)) {
        return ORV_ERROR(kNoComputer);
    }
    if (record == nullptr) {
        return ORV_ERROR(kBadParam);
    }
    if (g_VDList == nullptr) {
        return ORV_ERROR(kNoList);
    }
    if (computer == nullptr) {
        VD_Arc::VD_Arc_VDArcList_Clear(true, nullptr);
    }
    using R = _VIRTUAL_DRIVES_INFO;
    // Has to come before the count is checked: with a shorter record the unsigned subtraction
    // below would wrap to a huge number and let any count pass.
    if (length < R::kOffLocations) {
        return ORV_ERROR(kBadParam);
    }
    const uint32_t count = Load32(record, R::kOffDisksNumber);
    // Every item must lie inside the caller's record.
    if (count == 0 || count > (length - R::kOffLocations) / kLocatorSize) {
        return ORV_ERROR(kBadParam);
    }
    std::vector<api::IDeviceRWBlock*> blocks;
    // Marks the places for which this call holds a reference in the drive list. Drives that were
    // listed before and got no new reference stay false and are not touched by the release.
    std::vector<bool> ours;
    try {
        blocks.assign(count, nullptr);
        ours.assign(count, false);
    } catch (const std::bad_alloc&) {
        return ORV_ERROR(kNoMemory);
    }
    const uint32_t mode = Load32(record, R::kOffFlags);
    Password password(record, R::kOffPassword);
    uint32_t failure = 0;
    uint32_t cursor = 0;
    auto release = [&]() {
        for (uint32_t i = 0; i < count; ++i) {
            if (ours[i]) {
                g_VDList->RemoveDrive(blocks[i]);
                ours[i] = false;
            }
        }
    };
    for (uint32_t i = 0; i < count; ++i, ++cursor) {
        const Loc locator = LocatorAt(record, R::kOffLocations + i * kLocatorSize);
        ImageRWBlock* image = nullptr;
        blocks[i] = SearchRWBlockByLocator(&locator, &image);
        // After a failure nothing more is opened or listed; the remaining rounds change no
        // reference, and the release follows the loop.
        if (failure != 0) {
            continue;
        }
        if (blocks[i] != nullptr) {
            if (comp->GetDiskByRWBlock(blocks[i]) != nullptr) {
                failure = ORV_ERROR(kConnected);
            } else if (computer != nullptr) {
                // Connecting to a model given by the caller takes a reference of its own on the
                // listed drive, so the later release of that connection does not take the drive
                // from its other users.
                g_VDList->AddDriveRef(blocks[i]);
                ours[i] = true;
            }
        } else {
            uint32_t r = OpenImageRWBlockByLocator(&locator, mode, 0, password.text,
                                                   kPasswordLength, &image);
            if (r == 0 && image == nullptr) {
                r = ORV_ERROR(kBadParam);
            }
            if (r != 0) {
                failure = r;
                continue;
            }
            // The images become disks only after the loop, so the model does not yet know the
            // numbers given out here. Moving `cursor` on in each round keeps them apart: with 0
            // and 1 taken, two new images get 2 and 3, where a search from 0 would give 2 twice.
            cursor = FreeDiskNumber(comp, cursor);
            r = g_VDList->AddDrive(image, cursor, &locator, &blocks[i]);
            if (r != 0) {
                // The list has not taken the image, so it is destroyed directly; `ours` is still
                // false and the release will not touch it.
                image->Destroy();
                failure = ORV_ERROR(r);
                continue;
            }
            ours[i] = true;
        }
        if (computer == nullptr && WritesOn()) {
            if (uint32_t r = image->Commit(); r != 0) {
                failure = r;
            }
        }
    }
    if (failure != 0) {
        release();
        return failure;
    }
    uint32_t r = stubConnectVHD(count, blocks.data(), computer);
    if (r != 0) {
        release();
        return r;
    }
    // The handles exist only after the connection. Each goes into the locator it belongs to, and 0
    // stands for a block without a disk.
    for (uint32_t i = 0; i < count; ++i) {
        CDisk* disk = comp->GetDiskByRWBlock(blocks[i]);
        Store64(record, R::kOffLocations + i * kLocatorSize + Loc::kOffDiskHandle,
                disk ? disk->GetHandle() : 0);
    }
    if (computer == nullptr && WritesOn()) {
        if (reinit) {
            CheckNeedReInitStub_AfterConnectOrDisconnectVHD(true);
        } else {
            comp->SaveStateToLog(nullptr, 1);
        }
    }
    return 0;
}

uint32_t CStubMan::ConnectVHDs(void* record, size_t length, _STUBACTION* pending) {
    return ConnectVHDs(record, length, nullptr, pending, true);
}

// Marks the image for deletion and leaves the removal to its closing. For an image opened here
// that happens on return. One taken from the drive list is not closed by the holder and keeps the
// mark.
uint32_t CStubMan::DeleteVHDPrepare(void* record, size_t, _STUBACTION*) {
    if (record == nullptr) {
        return ORV_ERROR(kBadParam);
    }
    if (!WritesOn()) {
        return 0;
    }
    using R = _VIRTUAL_DRIVE_DELETE_INFO;
    Password password(record, R::kOffPassword);
    Held held;
    uint32_t r =
        FindOrOpen(this, LocatorAt(record, R::kOffLocation),
                   Bytes(record)[R::kOffDeleteAsFlat] != 0 ? 2 : 0, 0, password.text, &held);
    if (r != 0) {
        return r;
    }
    if (held.image->GetType() != 1) {
        return ORV_ERROR(kNotLocal);
    }
    return held.image->SetDelete();  // an image opened here goes with `held`
}

// Works out how large a drive of the given format must be to hold the listed partitions. Nothing
// is opened or written except the two results in the record, which are converted from sectors to
// bytes.
uint32_t CStubMan::GetVHDCapacity(void* record, size_t length, _STUBACTION*) {
    if (record == nullptr) {
        return ORV_ERROR(kBadParam);
    }
    using R = _VIRTUAL_DRIVE_CAPACITY;
    // The same order as in ConnectVHDs: the fixed part must be there before the count is read and
    // subtracted from, and the division by 8 keeps a large count from overflowing.
    if (length < R::kOffPartitions) {
        return ORV_ERROR(kBadParam);
    }
    const uint32_t count = Load32(record, R::kOffPartitionsNumber);
    if (count > (length - R::kOffPartitions) / 8) {
        return ORV_ERROR(kBadParam);
    }
    uint64_t total = 0;
    uint64_t logicalTotal = 0;
    uint32_t primaries = 0;
    uint32_t logicals = 0;
    for (uint32_t i = 0; i < count; ++i) {
        const uint64_t handle = Load64(record, R::kOffPartitions + 8 * i);
        if (handle == 0) {
            continue;
        }
        // A handle that names no live partition is refused, not followed.
        CBaseObj* obj = CBaseObj::FromHandle(handle);
        if (!CPartition::Valid(obj)) {
            return ORV_ERROR(kBadParam);
        }
        auto* part = static_cast<CPartition*>(obj);
        const uint64_t size = part->GetSize();
        // Logical partitions count in both sums. A primary of 100 GB and a logical of 50 GB give a
        // total of 150 GB, a logical total of 50 GB, and one partition of each sort.
        total += size;
        if (part->IsPrimary()) {
            ++primaries;
        } else {
            ++logicals;
            logicalTotal += size;
        }
    }
    Basic basic;
    std::memcpy(basic.raw, Bytes(record) + R::kOffDriveInfo, sizeof basic.raw);
    uint64_t capacity = 0;
    uint64_t extended = 0;
    uint32_t r = GetLocalRWBlockCapacity(&basic, total, logicalTotal, primaries, logicals,
                                         &capacity, &extended);
    if (r != 0) {
        return ORV_ERROR(r);
    }
    const uint64_t sector = GetLocalRWBlockSectorSize(&basic);
    Store64(record, R::kOffCapacity, capacity * sector);
    Store64(record, R::kOffExtendedSize, extended * sector);
    return 0;
}

// Copies one image into another that must already exist; ConvertVHD is the act that makes its
// target. With writes off it returns before it opens either image.
uint32_t CStubMan::CopyVHD(void* record, size_t, _STUBACTION*) {
    if (record == nullptr) {
        return ORV_ERROR(kBadParam);
    }
    if (!WritesOn()) {
        return 0;
    }
    using R = _VIRTUAL_DRIVE_COPY_INFO;
    const uint32_t flags = Load32(record, R::kOffFlags);
    Held source;
    Held target;
    {
        Password password(record, R::kOffSourcePassword);
        uint32_t r = FindOrOpen(this, LocatorAt(record, R::kOffSourceLocation),
                                (flags & 0x88) | kVdOpenReadOnly, 0, password.text, &source);
        if (r != 0) {
            return r;
        }
    }
    {
        Password password(record, R::kOffTargetPassword);
        uint32_t r = FindOrOpen(this, LocatorAt(record, R::kOffTargetLocation),
                                (flags & 0x08) | 0x40, 0, password.text, &target);
        if (r != 0) {
            return r;
        }
    }
    uint32_t r = CopyAllocatedData(source.image, target.image);
    if (r != 0) {
        return r;
    }
    // The source is marked for deletion only after the complete copy has succeeded, so a failed or
    // cancelled move still has its data. The mark applies to images of type 1.
    if ((flags & 0x100) != 0 && source.image->GetType() == 1) {
        r = source.image->SetDelete();
    }
    return r;
}

uint32_t CStubMan::ConvertVHD(void* record, size_t, _STUBACTION*) {
    using R = _VIRTUAL_DRIVE_CONVERT_INFO;
    if (record == nullptr || KindAt(record, R::kOffTargetLocation) != kLocatorPath) {
        return ORV_ERROR(kBadParam);
    }
    Held source;
    {
        Password password(record, R::kOffSourcePassword);
        uint32_t r = FindOrOpen(this, LocatorAt(record, R::kOffSourceLocation), kVdOpenReadOnly, 0,
                                password.text, &source);
        if (r != 0) {
            return r;
        }
    }
    // Read even with writes off, so a source that cannot be opened or queried is reported before
    // the real run. The target then gets the same sector count and sector size, which gives it
    // room for everything the copy writes.
    api::DISK_INFORMATION d{};
    size_t returned = 0;
    uint32_t r =
        source.image->IoControl(api::RWIOCTL_GET_DISK_INFO, nullptr, 0, &d, sizeof d, &returned);
    if (r != 0 || !WritesOn()) {
        return r;
    }
    Basic basic;
    std::memcpy(basic.raw, Bytes(record) + R::kOffTargetDriveInfo, sizeof basic.raw);
    const _STUB_FILE_INFO file = FileOf(LocatorAt(record, R::kOffTargetLocation));
    Password password(record, R::kOffTargetPassword);
    Held target;
    r = CreateLocalRWBlock(&file, d.totalSectors, d.bytesPerSector, &basic, password.text,
                           kPasswordLength, &target.image);
    if (r != 0) {
        return r;
    }
    target.owned = true;
    r = CopyAllocatedData(source.image, target.image);
    // This also covers a cancelled copy. The copy's own error is what the caller gets; the result
    // of the marking does not replace it.
    if (r != 0) {
        // No half-filled image is left behind.
        target.image->SetDelete();
    }
    return r;
}

// Joins a differencing image with its parent in the direction flag 0x2 gives. In a chain A, B, C,
// merging C down writes C's data into B, and a further image D can then be set upon B. Without the
// flag C is the one written, and it is set upon A afterwards.
uint32_t CStubMan::MergeVHD(void* record, size_t, _STUBACTION*) {
    if (record == nullptr) {
        return ORV_ERROR(kBadParam);
    }
    if (!WritesOn()) {
        return 0;
    }
    using R = _VIRTUAL_DRIVE_MERGE_INFO;
    const uint32_t flags = Load32(record, R::kOffFlags);
    const bool down = (flags & 0x2) != 0;
    const Loc locator = LocatorAt(record, R::kOffLocation);
    // Refused while the image is in the drive list, because it is opened a second time below and
    // one of the two opened images may be written.
    if (SearchRWBlockByLocator(&locator, nullptr) != nullptr) {
        return ORV_ERROR(kConnected);
    }
    Password password(record, R::kOffPassword);
    Held child;
    // Only the side that receives data is opened for it: the parent when merging down, the child
    // otherwise. The other one is opened read-only.
    uint32_t r = OpenImageRWBlockByLocator(&locator, down ? kVdOpenReadOnly : 0x40, 1,
                                           password.text, kPasswordLength, &child.image);
    if (r != 0) {
        return r;
    }
    child.owned = child.image != nullptr;
    // A merge needs a child file that names a parent; an image without a parent path has nothing
    // to be joined with.
    if (child.image == nullptr || child.image->GetType() != 1 ||
        locator.u32(Loc::kOffType) != kLocatorPath || child.image->GetNumberOfParentPaths() == 0) {
        return ORV_ERROR(kNotLocal);
    }
    Loc parentLocator;
    r = CreateDriveLocatorFromAddress(child.image->GetParentPath(0), &parentLocator);
    if (r != 0) {
        return r;
    }
    if (parentLocator.u32(Loc::kOffType) != kLocatorPath) {
        return ORV_ERROR(kNotLocal);
    }
    Held parent;
    r = OpenImageRWBlockByLocator(&parentLocator, down ? 0x40 : kVdOpenReadOnly,
                                  Load32(record, R::kOffLevel), password.text, kPasswordLength,
                                  &parent.image);
    if (r != 0) {
        return r;
    }
    parent.owned = parent.image != nullptr;
    if (parent.image == nullptr || parent.image->GetType() != 1) {
        return ORV_ERROR(kNotLocal);
    }
    // A copy of the text, because it is used again at the very end, when the child that supplied
    // the pointer has been closed.
    std::vector<char> former;
    if (const char* p = child.image->GetParentPath(0)) {
        former.assign(p, p + std::strlen(p) + 1);
    }
    if (down) {
        r = CopyAllocatedData(child.image, parent.image);
    } else {
        // The parent's own parent, copied for the child to point to. It stays empty when the
        // parent is the start of the chain, and the child then gets a null parent path.
        std::vector<char> grand;
        if (parent.image->GetNumberOfParentPaths() != 0) {
            if (const char* p = parent.image->GetParentPath(0)) {
                grand.assign(p, p + std::strlen(p) + 1);
            }
        }
        r = CopyAllocatedData(parent.image, child.image);
        if (r == 0) {
            r = child.image->SetParentPath(grand.empty() ? nullptr : grand.data());
        }
    }
    if (r != 0) {
        return r;
    }
    if ((flags & 0x1) != 0) {
        // The side whose data has been taken over is the one marked: the child when merging down,
        // the parent otherwise. An error before this point returns early, so neither image is
        // marked until the copy and the new parent path are in place.
        r = (down ? child.image : parent.image)->SetDelete();
        if (r != 0) {
            return r;
        }
    }
    // Both images are closed before the next one in the chain is opened, so it does not meet files
    // this act still holds.
    child.Drop();
    parent.Drop();
    if (down && KindAt(record, R::kOffReparentLocation) == kLocatorPath) {
        Held next;
        r = FindOrOpen(this, LocatorAt(record, R::kOffReparentLocation), 0x40, 1, password.text,
                       &next);
        if (r == 0) {
            r = next.image->SetParentPath(former.empty() ? nullptr : former.data());
        }
    }
    return r;
}

// A listed image is checked through its open object; any other is opened with the record's mode
// for the length of the check. `log` is handed on to the image unread.
uint32_t CStubMan::CheckVHD(void* record, void* log) {
    if (record == nullptr) {
        return ORV_ERROR(kBadParam);
    }
    if (!WritesOn()) {
        return 0;
    }
    Password password(record, Info::kOffPassword);
    Held held;
    uint32_t r = FindOrOpen(this, LocatorAt(record, Info::kOffDriveLocation),
                            Load32(record, Info::kOffOpenMode), 0, password.text, &held);
    return r != 0 ? r : held.image->Check(log);
}

uint32_t CStubMan::DriveLocatorToAddress(void* record, size_t length) {
    if (record == nullptr || length < kLocatorSize + 8) {
        return ORV_ERROR(kBadParam);
    }
    // The record is released while its address field still has the old value, and the field is
    // cleared straight after. If the conversion then fails, the caller finds 0 there and not an
    // address that is no longer valid.
    FreeStubActMemory(378, record);
    Store64(record, kLocatorSize, 0);
    const Loc locator = LocatorAt(record, 0);
    char* text = nullptr;
    uint32_t r = CreateAddressFromDriveLocator(&locator, &text, 0);
    if (r != 0) {
        return ORV_ERROR(r);
    }
    // The record receives just the address of the text, so the text has to outlive this call; it
    // is registered with its terminator included.
    KeepStubActMemory(text, std::strlen(text) + 1);
    Store64(record, kLocatorSize, uint64_t(reinterpret_cast<uintptr_t>(text)));
    return 0;
}

uint32_t CStubMan::DriveLocatorFromAddress(void* record, size_t length) {
    if (record == nullptr || length < kLocatorSize + 8) {
        return ORV_ERROR(kBadParam);
    }
    // The text follows the locator inside the record and ends there: an
    // address taken from the caller's record is never followed.
    const char* text = reinterpret_cast<const char*>(Bytes(record) + kLocatorSize);
    if (std::memchr(text, '\0', length - kLocatorSize) == nullptr) {
        return ORV_ERROR(kBadParam);
    }
    Loc locator;
    // Converted into a local locator first, so a text that cannot be converted leaves the caller's
    // record unchanged.
    uint32_t r = CreateDriveLocatorFromAddress(text, &locator);
    if (r != 0) {
        return r;
    }
    std::memcpy(record, locator.raw, kLocatorSize);
    return 0;
}
