/*
 * Lets an interrupted change of a partition be rolled back by logging old bytes before new ones
 * are written. CEfiChange opens a window on the partition, lays a CEfiUndoBlock over it and mounts
 * the volume on that block, so the volume's writes pass through WriteBytes. Begin must succeed
 * before the first write, and Commit, run by End after the volume is closed, flushes the device
 * and removes the file. A file still present later is replayed by UndoLeft, which CEfiChange calls
 * before it starts a new one.
 */
#include "restart_efi_undo.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <vector>

#include "base/byte_order.h"
#include "base/crc32.h"
#include "base/guid_text.h"
#include "core/api/result_codes.h"
#include "fdisk/fdisk_tree.h"
#include "restart_log.h"
#include "runtime/log_api.h"
#include "runtime/services.h"
#include "stub1/break_guard.h"
#include "stub1/disk.h"
#include "stub1/model_root.h"
#include "stub1/part.h"
#include "vozd/src/manager/vozd_api.h"
#include "zodure/zodure.h"

namespace {

constexpr char kMagic[8] = {'K', 'Z', 'N', 'U', 'N', 'D', 'O', '1'};
constexpr size_t kHeaderSize = 72;
// Offset (8), length (4) and CRC (4). A 512-byte write thus adds 528 bytes, and a first record at
// 72 puts the second at 600.
constexpr size_t kRecordHead = 16;
// Far above the writes of a file's creation or removal.
constexpr int64_t kMostBytes = int64_t(64) << 20;

bool WriteAll(int64_t fd, const uint8_t* data, size_t length) {
    for (size_t done = 0; done < length;) {
        // A short write is continued from where it stopped; a return of 0 counts as failure, so
        // the loop cannot spin.
        const int64_t n = utf8_write(fd, data + done, length - done);
        if (n <= 0) {
            return false;
        }
        done += size_t(n);
    }
    return true;
}

// A removed or created name is on the host's disk only once its folder is.
void SyncFolderOf(const std::string& path) {
    const size_t slash = path.rfind('/');
    // The slash is kept so that a file directly under the root yields "/" and not an empty name.
    const std::string folder = slash == std::string::npos ? "." : path.substr(0, slash + 1);
    const int64_t fd = utf8_open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd >= 0) {
        ::fsync(int(fd));
        utf8_close(fd);
    }
}

void PutHeader(uint8_t* h, uint32_t sectorSize, uint64_t first, uint64_t sectors,
               const uint8_t* diskGuid, const uint8_t* partGuid) {
    // Bytes 12-15 and 68-71 are filled by no store below, and the caller's buffer is
    // uninitialised.
    std::memset(h, 0, kHeaderSize);
    std::memcpy(h, kMagic, sizeof kMagic);
    base::StoreLe32(h + 8, sectorSize);
    base::StoreLe64(h + 16, first);
    base::StoreLe64(h + 24, sectors);
    std::memcpy(h + 32, diskGuid, 16);
    std::memcpy(h + 48, partGuid, 16);
    // Comes last because it covers the fields stored above.
    base::StoreLe32(h + 64, base::Crc32c(0, h, 64));
}

// `length` counts the old bytes only. The sum runs over offset and length, skips its own field at
// 12-15 and goes on from byte 16, so a damaged head and damaged data both show.
uint32_t RecordCrc(const uint8_t* record, size_t length) {
    return base::Crc32c(base::Crc32c(0, record, 12), record + kRecordHead, length);
}

}  // namespace

std::string CEfiUndoBlock::Path(CPartition* efi) {
    base::Guid id{};
    base::LoadGuid(efi->GetVolumeGptGUID(), &id);
    // No separator is added, so g_currentDirectory has to end in one. The GUID in the name gives
    // each partition its own record.
    return std::string(g_currentDirectory != nullptr ? g_currentDirectory : "") + "KZNRST00." +
           base::GuidString(id, true) + ".undo";
}

CEfiUndoBlock::CEfiUndoBlock(api::IDeviceRWBlock* window, CDisk* disk, CPartition* efi)
    : api::CRWBlockA(window), m_pDisk(disk), m_pEfi(efi) {}

CEfiUndoBlock::~CEfiUndoBlock() {
    if (m_fd >= 0) {
        utf8_close(m_fd);
    }
}

uint32_t CEfiUndoBlock::Begin() {
    const std::string path = Path(m_pEfi);
    // O_TRUNC destroys an earlier record, so UndoLeft has to run first. With O_NOFOLLOW a symbolic
    // link at this path makes the open fail.
    m_fd = utf8_open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (m_fd < 0) {
        logprintf("Failed: could not create %s\n", path.c_str());
        return api::kEngCannotOpen;
    }
    uint8_t header[kHeaderSize];
    PutHeader(header, m_pDisk->GetSectorSize(), m_pEfi->GetStart(), m_pEfi->GetSize(),
              m_pDisk->GetDiskGptGUID(), m_pEfi->GetVolumeGptGUID());
    if (!WriteAll(m_fd, header, sizeof header) || ::fsync(int(m_fd)) != 0) {
        // The file stays open but WriteBytes now refuses, and Commit will report the failure.
        m_failed = true;
        return api::kEngWrite;
    }
    SyncFolderOf(path);
    return 0;
}

api::Result CEfiUndoBlock::WriteBytes(const uint64_t& offset, const void* buffer, size_t length,
                                      uint32_t flags) {
    // A block whose Begin was never called, as for a read-only mount, has no file and refuses
    // writes here. Failure is sticky: UndoLeft stops at the first bad record, so one appended
    // behind a torn one would never be replayed.
    if (m_pInner == nullptr || m_fd < 0 || m_failed) {
        return api::kErrWrite;
    }
    std::vector<uint8_t> record(kRecordHead + length);
    // The old bytes are read straight in behind the head, so the record goes out as one buffer.
    if (api::Result r = m_pInner->ReadBytes(offset, record.data() + kRecordHead, length, 0);
        r != api::kOk) {
        m_failed = true;
        return r;
    }
    base::StoreLe64(record.data(), offset);
    base::StoreLe32(record.data() + 8, uint32_t(length));
    base::StoreLe32(record.data() + 12, RecordCrc(record.data(), length));
    // A length the 32-bit field cannot hold is refused before anything reaches the file. The fsync
    // must finish before the volume is written, or a cut could leave new bytes there with no copy
    // of the old.
    if (length > UINT32_MAX || !WriteAll(m_fd, record.data(), record.size()) ||
        ::fsync(int(m_fd)) != 0) {
        m_failed = true;
        return api::kErrWrite;
    }
    return m_pInner->WriteBytes(offset, buffer, length, flags);
}

api::Result CEfiUndoBlock::IoControl(size_t code, const void* in, size_t inLength, void* out,
                                     size_t outLength, size_t* returned) {
    if (code == api::RWIOCTL_COPY_RANGE || m_pInner == nullptr) {
        if (returned != nullptr) {
            *returned = 0;
        }
        return api::kErrNotSupported;
    }
    return m_pInner->IoControl(code, in, inLength, out, outLength, returned);
}

uint32_t CEfiUndoBlock::Commit() {
    // No file is open: nothing was begun, the open failed, or Commit already ran. No write can
    // have passed since, so 0 is returned; a caller learns of a failed mount from Volume(), not
    // from this.
    if (m_fd < 0) {
        return 0;
    }
    const api::Result flushed = m_pInner != nullptr ? m_pInner->Flush(0) : api::kErrInvalid;
    utf8_close(m_fd);
    // Keeps the destructor from closing the descriptor again and makes later writes fail.
    m_fd = -1;
    if (flushed != api::kOk || m_failed) {
        // Not all of it is known to be on the medium: the next start
        // undoes the change.
        return flushed != api::kOk ? uint32_t(flushed) : uint32_t(api::kErrWrite);
    }
    const std::string path = Path(m_pEfi);
    // The change becomes final here; until the name is gone, UndoLeft would still roll it back.
    // Hence the flush above comes first.
    utf8_remove(path.c_str());
    SyncFolderOf(path);
    return 0;
}

uint32_t CEfiUndoBlock::UndoLeft(CDisk* disk, CPartition* efi) {
    if (disk == nullptr || efi == nullptr) {
        return 0;
    }
    const std::string path = Path(efi);
    const int64_t fd = utf8_open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
        return 0;
    }
    // Whatever is written back, the build's view of the volume is gone.
    efi->ForgetRestartFileAtBuild();
    // Its bytes go to the disk as they stand: only a file of our own.
    std::vector<uint8_t> bytes;
    uint32_t r = CheckTrustedFile(int(fd));
    const int64_t size = r == 0 ? utf8_lseek64(fd, 0, SEEK_END) : -1;
    if (size >= int64_t(kHeaderSize) && size <= kMostBytes && utf8_lseek64(fd, 0, SEEK_SET) == 0) {
        bytes.resize(size_t(size));
        size_t done = 0;
        while (done < bytes.size()) {
            const int64_t n = utf8_read(fd, bytes.data() + done, bytes.size() - done);
            if (n <= 0) {
                break;
            }
            done += size_t(n);
        }
        bytes.resize(done);
    }
    utf8_close(fd);
    if (r != 0) {
        logprintf("Undo record %s is not the engine's own: ignored\n", path.c_str());
        return 0;
    }
    const uint8_t* h = bytes.data();
    // The size is tested first, since `h` may be null for an empty buffer.
    if (bytes.size() < kHeaderSize || std::memcmp(h, kMagic, sizeof kMagic) != 0 ||
        base::LoadLe32(h + 64) != base::Crc32c(0, h, 64)) {
        // Cut while it was begun: nothing had been written.
        utf8_remove(path.c_str());
        SyncFolderOf(path);
        return 0;
    }
    const uint32_t sector = base::LoadLe32(h + 8);
    const uint64_t first = base::LoadLe64(h + 16);
    const uint64_t sectors = base::LoadLe64(h + 24);
    // Replay addresses are computed from these values, so with a moved or resized partition the
    // old bytes would land on other data.
    if (sector != disk->GetSectorSize() || std::memcmp(h + 32, disk->GetDiskGptGUID(), 16) != 0 ||
        efi->GetStart() != first || efi->GetSize() != sectors ||
        std::memcmp(h + 48, efi->GetVolumeGptGUID(), 16) != 0) {
        // Not this partition as it stands: nothing is written over it.
        logprintf("Undo record %s does not fit the partition: ignored\n", path.c_str());
        return 0;
    }
    // The whole records, in order; a torn last one was never written.
    struct Write {
        uint64_t offset;
        size_t length;
        // Points into `bytes`, which must not be resized until the replay is done.
        const uint8_t* old;
    };
    std::vector<Write> writes;
    // `at` never passes the end, because each length is checked against what remains, so the
    // subtraction cannot wrap.
    for (size_t at = kHeaderSize; bytes.size() - at >= kRecordHead;) {
        const uint8_t* rec = bytes.data() + at;
        const uint64_t offset = base::LoadLe64(rec);
        const size_t length = base::LoadLe32(rec + 8);
        // The order matters: the length is bounded before the CRC reads that far, and the offset
        // before it is subtracted. With 2048 sectors of 512 bytes (1048576 in all), offset 1048064
        // with length 512 passes, while length 1024 ends the list.
        if (length > bytes.size() - at - kRecordHead || offset > sectors * sector ||
            length > sectors * sector - offset ||
            base::LoadLe32(rec + 12) != RecordCrc(rec, length)) {
            break;
        }
        writes.push_back({offset, length, rec + kRecordHead});
        at += kRecordHead + length;
    }
    api::IDeviceRWBlock* device = disk->GetDiskRWBlock();
    if (device == nullptr) {
        return api::kEngNotSupported;
    }
    BreakGuard noBreak(disk->Layers().Disks());
    CBreakFreeRWBlock io(disk->Layers().Disks(), device);
    // Newest first. If a sector went from A to B to C, the records hold A, then B; going backwards
    // writes B and then A, while going forwards would leave B.
    for (auto w = writes.rbegin(); w != writes.rend() && r == 0; ++w) {
        r = io.WriteBytes(first * sector + w->offset, w->old, w->length, 0);
    }
    if (r == 0) {
        r = io.Flush(0);
    }
    io.SetInner(nullptr);
    if (r != 0) {
        logprintf("Undoing the EFI partition's interrupted change failed: 0x%X\n", r);
        // The file is kept, and since records hold absolute contents the whole replay can simply
        // be repeated.
        return r;
    }
    logprintf("Undid an interrupted change of the EFI partition (%zu writes)\n", writes.size());
    utf8_remove(path.c_str());
    SyncFolderOf(path);
    return 0;
}

CEfiChange::CEfiChange(CDisk* disk, CPartition* efi, bool write) {
    api::IDeviceRWBlock* device = disk != nullptr ? disk->GetDiskRWBlock() : nullptr;
    auto* mm = static_cast<api::IBaseMemoryManager*>(VOZD_GetInterface(api::kSvcMemoryManager));
    auto* log = static_cast<api::IBaseLog*>(VOZD_GetInterface(api::kSvcLog));
    if (device == nullptr || mm == nullptr || efi == nullptr) {
        return;
    }
    const uint64_t sector = disk->GetSectorSize();
    // Any one of the three makes the mount read-only, which skips both the undo and the new
    // record.
    const bool readOnly = !write || CBaseObj::m_writeEnable == 0 || device->IsReadOnly();
    if (!readOnly) {
        efi->ForgetRestartFileAtBuild();
    }
    // A change a cut left is undone before a new one takes its record.
    if (!readOnly && CEfiUndoBlock::UndoLeft(disk, efi) != 0) {
        return;
    }
    // The window starts at the partition, so recorded offsets are relative to it; UndoLeft adds
    // the start back.
    if (CreatePartRWBlock(device, mm, log, efi->GetStart() * sector, efi->GetSize() * sector,
                          readOnly, &m_window) != api::kOk) {
        m_window = nullptr;
        return;
    }
    m_undo = std::make_unique<CEfiUndoBlock>(m_window, disk, efi);
    // A volume that cannot be written needs no record.
    if (!readOnly && m_undo->Begin() != 0) {
        // The window and block stay set for End to release; only the volume remains null.
        return;
    }
    // Mounted on the block, not on the window, or writes would bypass the record.
    if (VOZDOpenVolume(m_undo.get(), &m_volume) != api::kOk) {
        m_volume = nullptr;
    }
}

// The order is fixed: writes made while closing the volume still need the block, and Commit
// flushes through the window, which therefore goes last. Each pointer is cleared, so a second call
// does nothing and returns 0.
uint32_t CEfiChange::End() {
    if (m_volume != nullptr) {
        VOZDCloseVolume(m_volume);
        m_volume = nullptr;
    }
    uint32_t r = 0;
    if (m_undo != nullptr) {
        VOZDInformRWBlockDestroy(m_undo.get());
        r = m_undo->Commit();
        m_undo.reset();
    }
    if (m_window != nullptr) {
        m_window->Close();
        m_window->Destroy();
        m_window = nullptr;
    }
    return r;
}

CEfiChange::~CEfiChange() {
    // The result is dropped here; a caller that needs to know whether the change was committed
    // calls End itself.
    End();
}
