// The GPT partition item (a used entry or a free block) and its control
// codes.
#include <cstring>

#include "fdisk/fdisk_private.h"
#include "fdisk/gpt/gpt_item.h"
#include "fdisk/part/part_rwblock.h"
#include "fdisk/part_edit.h"
#include "fdisk/trace.h"

namespace fdisk {
namespace {

// The lower bound reported by FDISK_IOCTL_GET_CREATE_VOLUME_BASIC, 1 MiB in bytes.
constexpr uint64_t kMinCreateSize = 0x100000;

// The default argument is evaluated where Fail is called, so the log gets the line of the failing
// check, not a line in here. Passing `line` explicitly would lose that.
api::Result Fail(api::IBaseLog* log, api::Result code, int line = __builtin_LINE()) {
    return LogError(log, code, kSrcGptItem, line);
}

// An entry that cannot be a partition is shown, never edited.
bool RefusedWhenErroneous(uint32_t code) {
    // A code not listed here gets past the test in DoIoCtl and reaches its normal case, so a new
    // code that changes an entry has to be added by hand. Queries such as FDISK_IOCTL_GET_EXTENTS
    // stay open for an erroneous entry.
    switch (code) {
        case FDISK_IOCTL_QUERY_RESIZE_MOVE:
        case FDISK_IOCTL_RESIZE_MOVE:
        case FDISK_IOCTL_TEST_RESIZE_MOVE:
        case FDISK_IOCTL_GROW:
        case FDISK_IOCTL_SET_TYPE:
        case FDISK_IOCTL_DELETE:
            return true;
        default:
            return false;
    }
}

}  // namespace

CGptPartItem::CGptPartItem(api::IBaseMemoryManager* mm, api::IBaseLog* log, IFDiskManager* manager,
                           const api::PARTITION_INFORMATION_EX& record)
    : CItem(mm, log, manager), m_record(record) {}

// Free space has no flag of its own: an all-zero type GUID marks it, as in the on-disk entry
// array. A record built for a free block must therefore leave PartitionType zero.
bool CGptPartItem::IsFree() const {
    return GuidIsZero(m_record.Gpt.PartitionType);
}

// The parent's type is compared before the cast because static_cast checks nothing at run time. An
// item with no parent, or under another kind of parent, yields null, and callers must test for it.
CGptDiskItem* CGptPartItem::Disk() const {
    CItem* parent = Parent();
    if (parent == nullptr || parent->ItemType() != FDISK_ITEM_GPT_DISK) {
        return nullptr;
    }
    return static_cast<CGptDiskItem*>(parent);
}

api::IDeviceRWBlock* CGptPartItem::GetDiskRWBlock() {
    CGptDiskItem* disk = Disk();
    return disk != nullptr ? disk->GetDiskRWBlock() : nullptr;
}

api::Result CGptPartItem::GetInfo(FDISK_ITEM* info) {
    if (info == nullptr) {
        return Fail(m_log, api::kErrInvalid);
    }
    // Used entries and free blocks report the same ItemType; the caller tells them apart by the
    // partition type inside the record.
    info->ItemType = FDISK_ITEM_GPT_PARTITION;
    info->Reserved = 0;
    info->Partition = m_record;
    return api::kOk;
}

// Offsets are signed in the record, so negative ones are refused before the casts to uint64_t: -1
// would otherwise become 2^64 - 1. A zero length is refused here for erroneous entries alone. On
// refusal `*out` is cleared, so the caller never sees a stale pointer.
api::Result CGptPartItem::CreateRWBlock(api::IDeviceRWBlock** out, bool readOnly) {
    CGptDiskItem* disk = Disk();
    // An erroneous entry without an extent has nothing to open.
    if (disk == nullptr || m_record.StartingOffset < 0 || m_record.PartitionLength < 0 ||
        (m_erroneous && m_record.PartitionLength == 0)) {
        if (out != nullptr) {
            *out = nullptr;
        }
        return Fail(m_log, api::kErrInvalid);
    }
    if (m_erroneous) {
        // Writes through it could land on the tables or another partition:
        // whatever was asked, the window only reads.
        Trace(m_log, "Partition %u is erroneous: read-only window", m_record.PartitionNumber);
        return CreatePinnedPartRWBlock(disk->Device(), m_mm, m_log,
                                       uint64_t(m_record.StartingOffset),
                                       uint64_t(m_record.PartitionLength), out);
    }
    // The attribute of the entry can only tighten the request: with it set, readOnly = false still
    // opens a read-only window, and without it the caller's choice stands.
    const bool locked = (m_record.Gpt.Attributes & kGptAttributeReadOnly) != 0;
    return CreatePartRWBlock(disk->Device(), m_mm, m_log, uint64_t(m_record.StartingOffset),
                             uint64_t(m_record.PartitionLength), readOnly || locked, out);
}

api::Result CGptPartItem::IoCtl(uint32_t code, const void* in, size_t inSize, void* out,
                                size_t outSize, size_t* returned) {
    // Zeroed before anything can fail, so an error leaves a count of 0 and not the caller's old
    // value.
    if (returned != nullptr) {
        *returned = 0;
    }
    CGptDiskItem* disk = Disk();
    // DoIoCtl uses `disk` without a test of its own; this check is what guarantees that it is not
    // null.
    if (disk == nullptr) {
        return api::kErrInvalid;
    }
    // Creating and deleting release this item from the tree: it stays
    // alive until the call is over.
    AddRef();
    api::Result rc = DoIoCtl(disk, code, in, inSize, out, outSize, returned);
    Release();
    return rc;
}

api::Result CGptPartItem::DoIoCtl(CGptDiskItem* disk, uint32_t code, const void* in, size_t inSize,
                                  void* out, size_t outSize, size_t* returned) {
    api::IBaseLog* log = m_log;
    auto answered = [returned](size_t n) { return AnsweredSize(returned, n); };
    // Tested ahead of the switch, so the cases for resizing, growing and deleting need no check
    // for erroneous entries.
    if (m_erroneous && RefusedWhenErroneous(code)) {
        Trace(log, "Partition %u is erroneous: control 0x%x refused", m_record.PartitionNumber,
              code);
        return Fail(log, kErrInvalidGpt);
    }
    switch (code) {
        case FDISK_IOCTL_GET_INFO:
            return AnswerInfo(out, outSize, returned, kGptPartitionInfoSize);
        case FDISK_IOCTL_REFRESH:
            ReleaseAll(true, true);
            return api::kOk;
        case FDISK_IOCTL_GET_MODIFIED:
            return AnswerU32(out, outSize, returned, Modified() ? 1 : 0);
        // These are properties of the whole disk, so the disk item answers with the same buffers
        // and count.
        case FDISK_IOCTL_GET_DISK_NUMBER:
        case FDISK_IOCTL_GET_SECTOR_SIZE:
            return disk->IoCtl(code, in, inSize, out, outSize, returned);
        case FDISK_IOCTL_GET_POSITION:
            return AnswerPartPosition(this, disk, out, outSize, returned);
        // One helper serves all three; it receives `code` to tell a query, a test and a real move
        // apart.
        case FDISK_IOCTL_QUERY_RESIZE_MOVE:
        case FDISK_IOCTL_RESIZE_MOVE:
        case FDISK_IOCTL_TEST_RESIZE_MOVE:
            return AnswerResizeMove(this, disk, kSrcGptItem, code, in, inSize, out, outSize,
                                    returned);
        case FDISK_IOCTL_GROW: {
            if (in == nullptr || inSize < sizeof(uint64_t)) {
                return api::kErrInvalid;
            }
            uint64_t size = 0;
            // Copied bytewise because `in` is an untyped pointer with no promise of alignment for
            // a uint64_t.
            std::memcpy(&size, in, sizeof size);
            api::Result rc = disk->GrowPartition(this, size);
            return rc != api::kOk ? Fail(log, rc) : api::kOk;
        }
        case FDISK_IOCTL_GET_CREATE_VOLUME: {
            // The kind of item is tested before the buffer, so a used partition answers
            // kErrInvalid whatever buffer it is given.
            if (!IsFree()) {
                return api::kErrInvalid;
            }
            if (!OutputFits(out, outSize, sizeof(FDISK_GET_CREATE_VOLUME))) {
                return api::kErrBufferTooSmall;
            }
            auto* answer = static_cast<uint8_t*>(out);
            // The flags are stored bytewise at their offsets, which needs no aligned buffer. No
            // other byte of the output is written, though the size reported is that of the whole
            // structure.
            answer[offsetof(FDISK_GET_CREATE_VOLUME, CanCreate)] = 1;
            answer[offsetof(FDISK_GET_CREATE_VOLUME, Primary)] = 1;
            return answered(sizeof(FDISK_GET_CREATE_VOLUME));
        }
        case FDISK_IOCTL_GET_CREATE_VOLUME_BASIC: {
            if (!OutputFits(out, outSize, sizeof(FDISK_GET_CREATE_VOLUME_BASIC))) {
                return api::kErrBufferTooSmall;
            }
            // The maximum is the full length of this item. A free block of 0x80000 bytes thus
            // answers minimum 0x100000 and maximum 0x80000: a minimum above the maximum means that
            // no volume fits.
            FDISK_GET_CREATE_VOLUME_BASIC range{kMinCreateSize, uint64_t(Length())};
            std::memcpy(out, &range, sizeof range);
            return answered(sizeof range);
        }
        case FDISK_IOCTL_CREATE_VOLUME_BASIC: {
            if (in == nullptr || inSize < sizeof(FDISK_CREATE_VOLUME_BASIC)) {
                return api::kErrInvalid;
            }
            if (!IsFree()) {
                return Fail(log, kErrNotFreeSpace);
            }
            FDISK_CREATE_VOLUME_BASIC request{};
            std::memcpy(&request, in, sizeof request);
            api::PARTITION_INFORMATION_EX created{};
            api::Result rc = disk->CreatePartition(this, request, &created);
            if (rc != api::kOk) {
                return Fail(log, rc);
            }
            // The output is optional. By now the partition exists, so a missing or short buffer is
            // no error: the call returns kOk with a count of 0.
            if (OutputFits(out, outSize, sizeof created)) {
                std::memcpy(out, &created, sizeof created);
                return answered(sizeof created);
            }
            return api::kOk;
        }
        // An erroneous entry answers 0 in step with RefusedWhenErroneous, which turns its deletion
        // away.
        case FDISK_IOCTL_CAN_DELETE:
            // Free space has nothing to delete.
            return AnswerU32(out, outSize, returned, IsFree() || m_erroneous ? 0 : 1);
        case FDISK_IOCTL_DELETE: {
            api::Result rc = disk->DeletePartition(this);
            return rc != api::kOk ? Fail(log, rc) : api::kOk;
        }
        case FDISK_IOCTL_GET_EXTENTS:
            return AnswerPartExtent(this, disk, out, outSize, returned);
        case FDISK_IOCTL_TRANSLATE: {
            if (in == nullptr || inSize < sizeof(FDISK_TRANSLATE_IN)) {
                return api::kErrInvalid;
            }
            return AnswerTranslate(this, disk, kSrcGptItem, in, out, outSize, returned);
        }
        default:
            return api::kErrInvalid;
    }
}

}  // namespace fdisk
