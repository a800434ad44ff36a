// A byte-addressed block device over a file of the engine's file service.
#pragma once

#include "core/api/file_io.h"
#include "core/api/interface.h"
#include "core/api/log.h"
#include "core/api/memory.h"
#include "core/api/rwblock.h"
#include "core/api/string.h"

namespace rwmgm {

using api::Result;

class FileRWBlock final : public api::IDeviceRWBlock, public api::CMemBased<FileRWBlock> {
public:
    // Takes the services from the registry; `mm` is its memory manager.
    FileRWBlock(api::IMemoryManager* mm, api::IInterface* registry);

    // Opens (or with kOptCreate creates) the file named by the connection
    // string's "path", or by `text` itself when `rawPath` is set.
    Result Init(api::IInterface* registry, const char* text, uint32_t options, bool rawPath);

    bool IsReadOnly() const override { return m_readOnly; }
    uint32_t GetSectorSize() const override { return 1; }
    uint64_t GetNumberOfBytes() const override;
    Result DiscardRange(const uint64_t&, const uint64_t&) override { return api::kOk; }
    // Bytes past the end of the file read as zeros. A verify request (no
    // buffer, kRwVerify) reads the range and answers whether it could.
    Result ReadBytes(const uint64_t& offset, void* buffer, size_t length, uint32_t flags) override;
    Result WriteBytes(const uint64_t& offset, const void* buffer, size_t length,
                      uint32_t flags) override;
    Result Flush(uint32_t flags) override;
    Result IoControl(size_t code, const void* in, size_t inLength, void* out, size_t outLength,
                     size_t* returned) override;
    Result Close() override;
    void Destroy() override;

    bool IsExpand() const { return m_expand; }

private:
    ~FileRWBlock() = default;
    Result VerifyRange(uint64_t offset, size_t length);

    api::IFile* m_pFile = nullptr;
    bool m_readOnly = false;
    bool m_expand = false;
    char* m_pPath = nullptr;
    api::ILog* m_pLog;
    api::IStringManager* m_pStrings;
};

}  // namespace rwmgm
