// libFuzzer harness: every input patches a 2 MiB volume made by mkntfs at
// start-up, and the patched volume is mounted (recognise-only, or on to the
// tables) from a device that may be read-only. A mount must never write,
// and the teardown must give every byte back.
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "core/mem_mgr.h"
#include "vozd/src/ntfs/fuzz/fuzz_volume.h"
#include "vozd/src/ntfs/ntfs.h"
#include "vozd/src/ntfs/ntfs_fs.h"

namespace {

class PatchedDevice final : public api::IDeviceRWBlock {
public:
    PatchedDevice(std::vector<uint8_t>* bytes, uint32_t sector, bool readOnly)
        : bytes_(bytes), sector_(sector), readOnly_(readOnly) {}
    bool IsReadOnly() const override { return readOnly_; }
    uint32_t GetSectorSize() const override { return sector_; }
    uint64_t GetNumberOfBytes() const override { return bytes_->size(); }
    api::Result DiscardRange(const uint64_t&, const uint64_t&) override {
        ++writes;
        return api::kOk;
    }
    api::Result ReadBytes(const uint64_t& offset, void* buffer, size_t length, uint32_t) override {
        if (buffer == nullptr)
            return api::kOk;
        if (offset > bytes_->size() || length > bytes_->size() - offset)
            return api::kErrRead;
        std::memcpy(buffer, bytes_->data() + offset, length);
        return api::kOk;
    }
    api::Result WriteBytes(const uint64_t&, const void*, size_t, uint32_t) override {
        ++writes;
        return api::kErrWrite;
    }
    api::Result Flush(uint32_t) override { return api::kOk; }
    api::Result IoControl(size_t, const void*, size_t, void*, size_t, size_t*) override {
        return api::kErrNotSupported;
    }
    api::Result Close() override { return api::kOk; }
    void Destroy() override {}

    uint64_t writes = 0;

private:
    std::vector<uint8_t>* bytes_;
    uint32_t sector_;
    bool readOnly_;
};

using ntfs_fuzz::MakeVolume;

}  // namespace

// The input: one option byte, then patches of (3-byte offset into the
// volume's first 2 MiB, 1-byte length, that many bytes).
// Lists a directory, reads the head of each file and goes two levels
// down: the index walks and lookups see the patched volume.
static void Walk(VOZD::CDir* dir, int depth) {
    if (dir == nullptr)
        return;
    VOZD::CEntryNumerator* cursor = nullptr;
    if (dir->StartFind(&cursor, 0x2) != api::kOk || cursor == nullptr)
        return;
    VOZD::FileInfo info{};
    int entries = 0;
    while (entries++ < 64 && dir->FindNext(cursor, &info) == api::kOk) {
        VOZD::CFSObject* object = nullptr;
        if (dir->Open(info.nameKind, info.name, info.nameLength, &object, nullptr) != api::kOk)
            continue;
        if (object->IsDir()) {
            if (depth < 2)
                Walk(static_cast<VOZD::CDir*>(object), depth + 1);
        } else {
            uint8_t buf[4096];
            size_t done = 0;
            (void)static_cast<VOZD::CFile*>(object)->Read(0, &done, buf, sizeof(buf));
            uint32_t length = 0;
            (void)object->ListStreams(nullptr, 0, &length, nullptr);
        }
        object->Flush(true);
    }
    cursor->Destroy();
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const std::vector<uint8_t> pristine = MakeVolume();
    static core::TMemMgr* mm = new core::TMemMgr(static_cast<api::IBaseLog*>(nullptr), 0);
    if (size < 1)
        return 0;
    std::vector<uint8_t> bytes = pristine;
    const uint8_t options = data[0];
    size_t pos = 1;
    while (pos + 4 <= size) {
        const uint32_t offset =
            (uint32_t(data[pos]) | uint32_t(data[pos + 1]) << 8 | uint32_t(data[pos + 2]) << 16) %
            uint32_t(bytes.size());
        size_t length = data[pos + 3];
        pos += 4;
        if (length > size - pos)
            length = size - pos;
        if (length > bytes.size() - offset)
            length = bytes.size() - offset;
        std::memcpy(bytes.data() + offset, data + pos, length);
        pos += length;
    }
    // Option bits: 1 read-only device, 2 past the recognise-only point,
    // 4 a device cut by up to 64 KiB.
    if ((options & 4) != 0)
        bytes.resize(bytes.size() - 512u * (options >> 4));
    PatchedDevice device(&bytes, 512, (options & 1) != 0);
    VOZD::CFileSystem* fs = VOZD::CreateFsNtfs(mm, nullptr, nullptr, nullptr);
    if (fs == nullptr)
        std::abort();
    api::IDeviceRWBlock* devices[1] = {&device};
    uint64_t status = 0;
    const uint64_t flags = (options & 2) != 0 ? 0 : VOZD::kNtfsOptRecognise;
    if (fs->Init(devices, 1, flags, &status) == api::kOk && flags == 0)
        Walk(fs->GetRoot(), 0);
    fs->Destroy();
    if (device.writes != 0)
        std::abort();  // a mount wrote
    api::IMemoryManager::MemStat stat = {};
    mm->GetStat(&stat);
    if (stat.bytesInUse != 0)
        std::abort();  // the teardown kept memory
    return 0;
}
