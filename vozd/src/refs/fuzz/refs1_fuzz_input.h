// One input of the ReFS 1.x engine harness, shared by the libFuzzer harness
// and the regression test that replays what it found.
//
// The input patches an engine image made at start-up (a volume with a
// table of many rows, checkpointed and shut down): its superblocks, its
// checkpoint records or any of its metadata pages, and optionally seals
// the patched pages again (the page CRC-64 in every reference to it, the
// self-checksums of superblocks and records) so that the crafted content
// gets past the checksums. It also feeds a boot sector to both boot
// checks. The image is then started from a device that may be read-only;
// a start that succeeds has its allocators and tables enumerated, and on a
// writable device it may checkpoint.
//
// Rules: nothing reads or writes past the device; a read-only device is
// never written; the teardown gives every byte back.
#pragma once

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <set>
#include <vector>

#include "core/api/log.h"
#include "core/api/memory.h"
#include "enginetest/byte_device.h"
#include "vozd/src/refs/refs1_alloc.h"
#include "vozd/src/refs/refs1_alloc_internal.h"
#include "vozd/src/refs/refs1_bptree.h"
#include "vozd/src/refs/refs1_checksum.h"
#include "vozd/src/refs/refs1_cursor.h"
#include "vozd/src/refs/refs1_fs.h"
#include "vozd/src/refs/refs1_objtable.h"
#include "vozd/src/refs/refs1_schema.h"
#include "vozd/src/refs/refs1_trctx.h"
#include "vozd/src/refs/refs_boot.h"

namespace refs1_fuzz {

using namespace VOZD;

constexpr uint64_t kImageBytes = uint64_t{4096} * kRefs1BlockSize;  // 64 MiB
constexpr uint32_t kSchema = 0x1F0;
constexpr uint64_t kObject = 0x700;
constexpr uint32_t kRows = 600;
constexpr uint32_t kValueBytes = 160;

inline uint64_t Le64(const uint8_t* p) {
    uint64_t v;
    std::memcpy(&v, p, 8);
    return v;
}

// The engine image and what the harness knows of it.
struct Image {
    std::vector<uint8_t> bytes;
    std::vector<uint64_t> superblocks;  // pages
    std::vector<uint64_t> records;      // checkpoint record pages
    std::vector<uint64_t> pages;        // other metadata pages (self-addressed)
    bool ok = false;
};

// Every row of a table through a match-all cursor; the status at the end.
inline Result EnumerateTable(CmsTrCtx1* ctx, CmsTable1* table, uint32_t* rows) {
    *rows = 0;
    if (table == nullptr) {
        return api::kOk;
    }
    CmsMatchAllCursor1* cursor = nullptr;
    Result status = ctx->PopCursor(&cursor);
    if (status != api::kOk) {
        return status;
    }
    CmsRowWithBuffer* row = nullptr;
    status = ctx->PopRow(&row);
    if (status != api::kOk) {
        ctx->PushCursor(cursor);
        return status;
    }
    uint8_t zero[16] = {};
    const CmsRow start(zero, 8, nullptr, 0);
    cursor->ReInit(table, &start);
    uint32_t flags = kRefs1EnumForward;
    // A damaged tree may loop; a bound keeps the harness going.
    for (uint32_t n = 0; n < 100000; ++n) {
        status = table->Enumerate(ctx, cursor, flags, row, 0);
        if (status != api::kOk) {
            break;
        }
        flags = kRefs1EnumForward | kRefs1EnumStep;
        ++*rows;
    }
    cursor->ReInit(nullptr, nullptr);
    ctx->PushRow(row);
    ctx->PushCursor(cursor);
    return status;
}

// Registers the plain schema of 64-bit keys the image's table uses.
inline Result RegisterSchema(CFileSystemRefs1* volume, CmsTrCtx1* ctx) {
    CmsSchemaTable1* schemas = volume->GetSchemaTable();
    if (schemas == nullptr) {
        return api::kNtInvalidParameter;
    }
    if (schemas->Find(kSchema) != nullptr) {
        return api::kOk;
    }
    const SmsSchemaAndProperty1 record =
        Refs1BuiltInSchema(1, 1, 0, 0x3668, 0xC0, 0, 0x4000, 0x1000, 0);
    const Result status = schemas->RegisterSchema(ctx, kSchema, &record);
    return status == api::kNtObjectNameCollision ? api::kOk : status;
}

// The image: a new volume, one table of kRows rows (a tree of several
// levels), a checkpoint, a shutdown.
inline Image MakeImage(api::IBaseMemoryManager* mm) {
    Image image;
    image.bytes.assign(kImageBytes, 0);
    testing_dev::ByteDevice device(&image.bytes, false, true, true);
    CFileSystemRefs1* volume = CFileSystemRefs1::Create(mm, nullptr, nullptr, nullptr);
    if (volume == nullptr) {
        return image;
    }
    CmsTrCtx1* ctx = volume->GetVolumeContext();
    static const uint8_t kGuid[16] = {0x52, 0x65, 0x46, 0x53, 1, 2,  3,  4,
                                      5,    6,    7,    8,    9, 10, 11, 12};
    Result status = volume->InitFromDevice(&device);
    if (status == api::kOk) {
        status = volume->Start(ctx, kGuid, 0, 0);
    }
    if (status == api::kOk) {
        status = ctx->Commit(false);
    }
    CmsBPlusTable1* table = nullptr;
    if (status == api::kOk) {
        status = RegisterSchema(volume, ctx);
    }
    if (status == api::kOk) {
        status = volume->CreateDurableTableObject(&table, ctx, kObject, kSchema, false, false);
    }
    for (uint32_t i = 0; status == api::kOk && i < kRows; ++i) {
        const uint64_t key = uint64_t(i) * 7 + 1;
        uint8_t value[kValueBytes];
        for (uint32_t j = 0; j < kValueBytes; ++j) {
            value[j] = uint8_t(i * 31 + j);
        }
        const CmsRow row(&key, 8, value, kValueBytes);
        status = table->InsertRow(ctx, &row, 50, 0);
        if (status == api::kOk && i % 50 == 49) {
            status = ctx->Commit(false);
        }
    }
    if (status == api::kOk) {
        status = ctx->Commit(false);
    }
    // The table's trees are written first, then the record naming them.
    if (status == api::kOk) {
        status = table->UpdateBoundTrees(ctx, nullptr, 3, nullptr);
    }
    if (status == api::kOk) {
        status = ctx->Commit(false);
    }
    if (status == api::kOk) {
        status = volume->FlushFlags(ctx, 1, nullptr, 0);
    }
    if (status == api::kOk) {
        status = ctx->Commit(false);
    }
    if (table != nullptr) {
        table->Release();
    }
    const Result shutdown = volume->Shutdown(nullptr, 3, nullptr, 0);
    volume->Destroy();
    if (status != api::kOk || shutdown != api::kOk) {
        std::fprintf(stderr, "refs1 fuzz image: 0x%x 0x%x\n", unsigned(status), unsigned(shutdown));
        return image;
    }
    const uint64_t pageCount = kImageBytes / kRefs1BlockSize;
    image.superblocks = {30, pageCount - 2, pageCount - 3};
    std::set<uint64_t> records;
    for (uint64_t s : image.superblocks) {
        const uint8_t* p = image.bytes.data() + s * kRefs1BlockSize;
        for (uint32_t i = 0; i < 2; ++i) {
            const uint64_t c = Le64(p + offsetof(SmsSuperBlock1, Checkpoints) + 8 * i);
            if (c < pageCount) {
                records.insert(c);
            }
        }
    }
    image.records.assign(records.begin(), records.end());
    for (uint64_t page = 1; page < pageCount; ++page) {
        const uint8_t* p = image.bytes.data() + page * kRefs1BlockSize;
        if (Le64(p) != page || records.count(page) != 0 ||
            (page == 30 || page == pageCount - 2 || page == pageCount - 3)) {
            continue;
        }
        image.pages.push_back(page);
    }
    image.ok = !image.pages.empty() && !image.records.empty();
    return image;
}

// The CRC-64 reference value of one page as its parent stores it.
inline bool PageCrc(const uint8_t* page, uint8_t out[8]) {
    alignas(8) uint8_t blob[32] = {};
    auto* b = reinterpret_cast<SmsChecksumBlob*>(blob);
    InitChecksumBlob64(kRefs1BlockSize, b);
    if (b->TotalLength() > sizeof(blob) || b->ChecksumLength < 8) {
        return false;
    }
    if (GenerateChecksum64(page, kRefs1BlockSize, 0, b) != api::kOk) {
        return false;
    }
    std::memcpy(out, b->Entries(), 8);
    return true;
}

// Seals a superblock or a checkpoint record again with the engine's own
// self-checksum (offsets from the page, checked to fit).
inline void SealSelf(CFileSystemRefs1* sealer, std::vector<uint8_t>* bytes, uint64_t page,
                     bool superblock) {
    uint8_t* p = bytes->data() + page * kRefs1BlockSize;
    uint32_t offset;
    uint32_t length;
    const size_t at = superblock ? offsetof(SmsSuperBlock1, SelfChecksumOffset)
                                 : offsetof(SmsCheckpointRecord1, SelfChecksumOffset);
    std::memcpy(&offset, p + at, 4);
    std::memcpy(&length, p + at + 4, 4);
    if (offset > kRefs1BlockSize || length > kRefs1BlockSize - offset || length < 16) {
        return;
    }
    (void)sealer->ComputeOrVerifySelfChecksumBlock(sealer->GetVolumeContext(), p, kRefs1BlockSize,
                                                   page, offset, length, false);
}

// After a page changed: every reference holding its old CRC-64 gets the
// new one, and the pages that hold them are sealed in turn, up to the
// self-checksummed records.
inline void Seal(CFileSystemRefs1* sealer, const Image& image, std::vector<uint8_t>* bytes,
                 uint64_t page, const uint8_t oldCrc[8], uint32_t depth) {
    for (uint64_t s : image.superblocks) {
        if (s == page) {
            SealSelf(sealer, bytes, page, true);
            return;
        }
    }
    for (uint64_t r : image.records) {
        if (r == page) {
            SealSelf(sealer, bytes, page, false);
            return;
        }
    }
    uint8_t newCrc[8];
    if (depth > 8 || !PageCrc(bytes->data() + page * kRefs1BlockSize, newCrc) ||
        std::memcmp(newCrc, oldCrc, 8) == 0) {
        return;
    }
    std::vector<uint64_t> holders(image.pages);
    holders.insert(holders.end(), image.records.begin(), image.records.end());
    for (uint64_t h : holders) {
        if (h == page) {
            continue;
        }
        uint8_t* p = bytes->data() + h * kRefs1BlockSize;
        uint8_t hOld[8];
        if (!PageCrc(p, hOld)) {
            continue;
        }
        bool changed = false;
        for (uint32_t at = 0; at + 8 <= kRefs1BlockSize; at += 8) {
            if (std::memcmp(p + at, oldCrc, 8) == 0) {
                std::memcpy(p + at, newCrc, 8);
                changed = true;
            }
        }
        if (changed) {
            Seal(sealer, image, bytes, h, hOld, depth + 1);
        }
    }
}

struct Outcome {
    Result start = api::kOk;
    uint32_t rows = 0;
};

// Starts the image on the device, enumerates what it can, shuts down.
inline Outcome StartAndWalk(api::IBaseMemoryManager* mm, api::IDeviceRWBlock* device,
                            bool checkpoint) {
    Outcome outcome;
    CFileSystemRefs1* volume = CFileSystemRefs1::Create(mm, nullptr, nullptr, nullptr);
    if (volume == nullptr) {
        outcome.start = api::kErrNoMemory;
        return outcome;
    }
    CmsTrCtx1* ctx = volume->GetVolumeContext();
    outcome.start = volume->InitFromDevice(device);
    if (outcome.start == api::kOk) {
        outcome.start = volume->Start(ctx, nullptr, 0, 0);
    }
    if (outcome.start == api::kOk) {
        (void)ctx->Commit(false);
        uint32_t n = 0;
        for (CmsAllocator* a : {volume->GetLargeAllocator(), volume->GetMediumAllocator(),
                                volume->GetSmallAllocator()}) {
            if (a != nullptr) {
                (void)EnumerateTable(ctx, a->AllocatorTable(), &n);
                outcome.rows += n;
            }
        }
        if (CmsObjectTable1* objects = volume->GetObjectTable()) {
            (void)EnumerateTable(ctx, objects->Table(), &n);
            outcome.rows += n;
        }
        if (CmsSchemaTable1* schemas = volume->GetSchemaTable()) {
            (void)EnumerateTable(ctx, schemas->Table(), &n);
            outcome.rows += n;
        }
        CmsBPlusTable1* table = nullptr;
        if (RegisterSchema(volume, ctx) == api::kOk &&
            volume->CreateDurableTableObject(&table, ctx, kObject, kSchema, true, false) ==
                api::kOk &&
            table != nullptr) {
            (void)EnumerateTable(ctx, table, &n);
            outcome.rows += n;
        }
        (void)ctx->Commit(false);
        // An opened table is queued for a tree update: written here, as in
        // the driver, so the checkpoint below names its trees.
        if (table != nullptr) {
            (void)table->UpdateBoundTrees(ctx, nullptr, 3, nullptr);
            (void)ctx->Commit(false);
        }
        if (checkpoint) {
            (void)volume->FlushFlags(ctx, 1, nullptr, 0);
            (void)ctx->Commit(false);
        }
        if (table != nullptr) {
            table->Release();
        }
        ctx->Abort();
        (void)volume->Shutdown(nullptr, 3, nullptr, 0);
    }
    volume->Destroy();
    return outcome;
}

// Bytes in use by the manager (the harness's leak check).
inline uint64_t InUse(api::IMemoryManager* mm) {
    api::IMemoryManager::MemStat stat = {};
    mm->GetStat(&stat);
    return stat.bytesInUse;
}

// The input: byte 0 options (bit 0 read-only device, bit 1 seal patched
// pages, bit 2 checkpoint after the walk); then records {kind, index,
// offset u16, length, bytes}: kind 0 a boot sector, 1 a superblock copy, 2
// a checkpoint record, 3 any other metadata page. Returns what broke, or
// null.
// With rules false only memory safety is asked for (the sanitizers').
inline const char* RunInput(const Image& image, api::IMemoryManager* mm, const uint8_t* data,
                            size_t size, bool rules = true) {
    if (!image.ok || size == 0) {
        return nullptr;
    }
    std::vector<uint8_t> bytes = image.bytes;
    const uint8_t options = data[0];
    const bool readOnly = (options & 1) != 0;
    const bool seal = (options & 2) != 0;
    const bool checkpoint = (options & 4) != 0 && !readOnly;
    const uint64_t before = InUse(mm);

    CFileSystemRefs1* sealer =
        seal ? CFileSystemRefs1::Create(mm, nullptr, nullptr, nullptr) : nullptr;
    uint8_t boot[4096] = {};
    bool haveBoot = false;
    size_t pos = 1;
    while (pos + 5 <= size) {
        const uint8_t kind = data[pos] & 3;
        const uint8_t index = data[pos + 1];
        uint32_t offset = uint32_t(data[pos + 2]) | uint32_t(data[pos + 3]) << 8;
        size_t length = data[pos + 4];
        pos += 5;
        length = std::min(length, size - pos);
        if (kind == 0) {
            offset %= sizeof(boot);
            length = std::min<size_t>(length, sizeof(boot) - offset);
            std::memcpy(boot + offset, data + pos, length);
            haveBoot = true;
            pos += length;
            continue;
        }
        const std::vector<uint64_t>& targets = kind == 1   ? image.superblocks
                                               : kind == 2 ? image.records
                                                           : image.pages;
        if (targets.empty()) {
            pos += length;
            continue;
        }
        const uint64_t page = targets[index % targets.size()];
        offset %= kRefs1BlockSize;
        length = std::min<size_t>(length, kRefs1BlockSize - offset);
        uint8_t* p = bytes.data() + page * kRefs1BlockSize;
        uint8_t oldCrc[8] = {};
        const bool crc = PageCrc(p, oldCrc);
        std::memcpy(p + offset, data + pos, length);
        pos += length;
        if (sealer != nullptr && crc) {
            Seal(sealer, image, &bytes, page, oldCrc, 0);
        }
    }
    if (sealer != nullptr) {
        sealer->Destroy();
    }
    if (haveBoot) {
        const auto* sector = reinterpret_cast<const RefsBoot*>(boot);
        for (uint32_t sectorSize : {512u, 4096u}) {
            for (uint32_t major : {1u, 3u}) {
                (void)sector->Check(kImageBytes, sectorSize, major, "fuzz", nullptr);
            }
        }
    }

    const std::vector<uint8_t> patched = readOnly ? bytes : std::vector<uint8_t>();
    testing_dev::ByteDevice device(&bytes, readOnly, !readOnly, true);
    (void)StartAndWalk(mm, &device, checkpoint);
    if (!rules) {
        return nullptr;
    }
    if (InUse(mm) != before) {
        return "the teardown kept memory";
    }
    if (readOnly && (device.writes != 0 || bytes != patched)) {
        return "a read-only device was written";
    }
    return nullptr;
}

}  // namespace refs1_fuzz
