// A virtual-disk image (with the parents it names) as a block device.
#pragma once

#include "core/api/interface.h"
#include "core/api/log.h"
#include "core/api/memory.h"
#include "core/api/rwblock.h"
#include "core/api/string.h"
#include "core/connection_string.h"
#include "imagemgm/image_disk.h"
#include "vdchain.h"

namespace rwmgm {

class ImageRWBlock final : public api::IDeviceRWBlock, public api::CMemBased<ImageRWBlock> {
public:
    ImageRWBlock(api::IMemoryManager* mm, api::IInterface* registry);

    // Creates (kOptCreate) or opens the image of a container connection
    // string and builds its chain.
    Result Init(api::IInterface* registry, const char* text, uint32_t options);

    bool IsReadOnly() const override { return m_readOnly; }
    uint32_t GetSectorSize() const override { return m_sectorSize; }
    uint64_t GetNumberOfBytes() const override { return m_size; }
    Result DiscardRange(const uint64_t&, const uint64_t&) override { return api::kErrNotSupported; }
    Result ReadBytes(const uint64_t& offset, void* buffer, size_t length, uint32_t flags) override;
    Result WriteBytes(const uint64_t& offset, const void* buffer, size_t length,
                      uint32_t flags) override;
    // Puts what the image holds back (new block-map entries) on its files.
    Result Flush(uint32_t flags) override;
    Result IoControl(size_t code, const void* in, size_t inLength, void* out, size_t outLength,
                     size_t* returned) override;
    Result Close() override;
    void Destroy() override;

    // The parent's connection string: every pair but "parent_container",
    // "path" and "format", then "path" set to the parent's path. Null when
    // the memory runs out; free it with the memory manager.
    static char* PrepareConnStrForParent(api::IMemoryManager* mm, core::IArgList* list);

private:
    ~ImageRWBlock() = default;
    Result RootFailure(Result code, const char* path);

    api::ILog* m_pLog;
    api::IStringManager* m_pStrings;
    bool m_readOnly = false;
    uint64_t m_size = 0;
    uint32_t m_sectorSize = 512;
    imagemgm::ImageDisk* m_pImage = nullptr;  // the head of the chain
    imagemgm::ImageInfo m_info = {};
    IDiskChain* m_pChain = nullptr;
    uint32_t m_diskNumber = 0;
};

}  // namespace rwmgm
