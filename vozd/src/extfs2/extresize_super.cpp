// The extension of a mounted volume: through its superblock object, which
// is flushed first and reloaded from the disk after.
#include <cstring>
#include <vector>

#include "core/api/result.h"
#include "vozd/src/extfs2/ext2bitmap.h"
#include "vozd/src/extfs2/ext_ondisk.h"
#include "vozd/src/extfs2/extresize.h"
#include "vozd/src/extfs2/extsuper.h"

namespace VOZD::ExtFS2 {

namespace {

// Device access through the mounted superblock object: every write marks
// the volume in use first and refreshes the cached copies.
class SuperIo : public IExtGrowIo {
public:
    explicit SuperIo(CExtSuperBlock* super) : m_super(super) {}
    Result ReadBlocks(uint64_t first, void* buffer, uint64_t count) override {
        return m_super->ReadBlocks(first, buffer, count);
    }
    Result WriteBlocks(uint64_t first, const void* buffer, uint64_t count) override {
        return m_super->WriteBlocks(first, buffer, count);
    }
    // A volume object without a device has nothing to flush, so this counts as success and the
    // extension is not stopped by it.
    Result Flush() override {
        api::IDeviceRWBlock* dev = m_super->GetDevice();
        return dev != nullptr ? dev->Flush(0) : api::kOk;
    }
    // The division rounds down, so a partial block at the end is not offered for growth: 1,000,000
    // bytes with 4096-byte blocks give 244. Without a device or block size the answer is 0.
    uint64_t DeviceBlocks() const override {
        api::IDeviceRWBlock* dev = m_super->GetDevice();
        return dev != nullptr && m_super->GetBlockSize() != 0
                   ? dev->GetNumberOfBytes() / m_super->GetBlockSize()
                   : 0;
    }

private:
    CExtSuperBlock* m_super;
};

}  // namespace

Result CExtSuperBlock::GetAvailableExpandBlocks(bool full, uint64_t* count) const {
    return ExtGetAvailableExpandBlocks(Raw(), full, count);
}

Result CExtResize::Resize(CExtSuperBlock* super, uint64_t newBlocks) {
    if (super == nullptr || super->Raw() == nullptr) {
        return LogError(api::kErrInvalid, __LINE__);
    }
    const uint64_t current = super->GetBlocksCount();
    if (newBlocks == current) {
        return api::kOk;
    }
    if (newBlocks < current) {
        return LogError(api::kErrNotSupported, __LINE__);
    }
    // Cached changes must be on disk before the extension starts, because it works from the raw
    // superblock and the reload below replaces the in-memory tables.
    Result rc = super->Flush();
    if (rc != api::kOk) {
        return LogError(rc, __LINE__);
    }
    // This comes before the copy is taken, so on a writable volume the copy already carries the
    // cleared valid bit.
    rc = super->MarkVolumeInUse();
    if (rc != api::kOk) {
        return LogError(rc, __LINE__);
    }
    SuperIo io(super);
    // The extension edits a copy; when it fails, the superblock held by the object keeps its old
    // layout.
    std::vector<uint8_t> sb(super->Raw(), super->Raw() + kSuperSize);
    uint64_t done = 0;
    rc = Extend(&io, sb.data(), newBlocks, &done);
    if (rc != api::kOk) {
        return LogError(rc, __LINE__);
    }
    if (done == current) {
        return api::kOk;
    }
    // Reload the grown layout from the disk.
    std::memcpy(super->Raw(), sb.data(), kSuperSize);
    // The order matters: InitLocals derives the group count from the superblock just copied in and
    // allocates an empty descriptor table of that size, which the next call fills from disk.
    rc = super->InitLocals();
    if (rc == api::kOk) {
        rc = super->ReadWriteDescBlock(0, false);
    }
    if (rc == api::kOk && super->BlockBitmap() != nullptr) {
        rc = super->BlockBitmap()->Init(super, super->GetBlocksCount(), super->GetBlocksPerGroup(),
                                        false);
    }
    if (rc == api::kOk && super->InodeBitmap() != nullptr) {
        rc = super->InodeBitmap()->Init(super, super->GetInodesCount(), super->GetInodesPerGroup(),
                                        true);
    }
    if (rc != api::kOk) {
        return LogError(rc, __LINE__);
    }
    // The table now equals the one on disk, so the next flush need not write it.
    super->SetDescDirty(false);
    return api::kOk;
}

}  // namespace VOZD::ExtFS2
