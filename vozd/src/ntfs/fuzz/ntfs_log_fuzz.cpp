// libFuzzer harness of $LogFile: every input replaces the head of the log
// of a 2 MiB mkntfs volume (restart pages, record pages, or the driver
// journal's header and block lists) and the volume is mounted, with or
// without the journal, on a device that may be read-only. The mount must
// not crash, a read-only device must see no write, and the teardown must
// give every byte back.
#include <unistd.h>

#include <algorithm>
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

class MemoryDevice final : public api::IDeviceRWBlock {
public:
    MemoryDevice(std::vector<uint8_t>* bytes, bool readOnly) : bytes_(bytes), readOnly_(readOnly) {}
    bool IsReadOnly() const override { return readOnly_; }
    uint32_t GetSectorSize() const override { return 512; }
    uint64_t GetNumberOfBytes() const override { return bytes_->size(); }
    api::Result DiscardRange(const uint64_t&, const uint64_t&) override { return api::kOk; }
    api::Result ReadBytes(const uint64_t& offset, void* buffer, size_t length, uint32_t) override {
        if (buffer == nullptr || offset > bytes_->size() || length > bytes_->size() - offset)
            return api::kErrRead;
        std::memcpy(buffer, bytes_->data() + offset, length);
        return api::kOk;
    }
    api::Result WriteBytes(const uint64_t& offset, const void* buffer, size_t length,
                           uint32_t) override {
        ++writes;
        if (readOnly_ || offset > bytes_->size() || length > bytes_->size() - offset)
            return api::kErrWrite;
        if (buffer != nullptr)
            std::memcpy(bytes_->data() + offset, buffer, length);
        else
            std::memset(bytes_->data() + offset, 0, length);
        return api::kOk;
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
    bool readOnly_;
};

using ntfs_fuzz::MakeVolume;

uint64_t Load(const std::vector<uint8_t>& b, size_t at, int n) {
    uint64_t v = 0;
    for (int i = n - 1; i >= 0; --i)
        v = v << 8 | b.at(at + size_t(i));
    return v;
}

// The device offset of $LogFile's first run, read from mkntfs's record 2.
uint64_t LogOffset(const std::vector<uint8_t>& b) {
    const uint64_t cluster = Load(b, 0x0B, 2) * Load(b, 0x0D, 1);
    const uint64_t record = Load(b, 0x30, 8) * cluster + 2 * 1024;
    size_t a = size_t(record + Load(b, size_t(record) + 0x14, 2));
    while (Load(b, a, 4) != 0x80)
        a += size_t(Load(b, a + 4, 4));
    const size_t pairs = a + size_t(Load(b, a + 0x20, 2));
    const int lengthBytes = b.at(pairs) & 0xF, offsetBytes = b.at(pairs) >> 4;
    return Load(b, pairs + 1 + size_t(lengthBytes), offsetBytes) * cluster;
}

}  // namespace

// The input: one option byte (1 read-only device, 2 the journal option),
// then the bytes that replace the log's head.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const std::vector<uint8_t> pristine = MakeVolume();
    static const uint64_t logAt = LogOffset(pristine);
    static core::TMemMgr* mm = new core::TMemMgr(static_cast<api::IBaseLog*>(nullptr), 0);
    if (size < 1)
        return 0;
    std::vector<uint8_t> bytes = pristine;
    const uint8_t options = data[0];
    const size_t n = std::min<size_t>(size - 1, 0x10000);
    std::memcpy(bytes.data() + logAt, data + 1, n);
    MemoryDevice device(&bytes, (options & 1) != 0);
    VOZD::CFileSystem* fs = VOZD::CreateFsNtfs(mm, nullptr, nullptr, nullptr);
    if (fs == nullptr)
        std::abort();
    api::IDeviceRWBlock* devices[1] = {&device};
    uint64_t status = 0;
    const uint64_t flags = (options & 2) != 0 ? VOZD::kNtfsOptJournal : 0;
    (void)fs->Init(devices, 1, flags, &status);
    fs->Destroy();
    if ((options & 1) != 0 && device.writes != 0)
        std::abort();  // a read-only device was written
    api::IMemoryManager::MemStat stat = {};
    mm->GetStat(&stat);
    if (stat.bytesInUse != 0)
        std::abort();  // the teardown kept memory
    return 0;
}
