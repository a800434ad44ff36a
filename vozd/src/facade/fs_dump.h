// The metadata picture of a volume (which clusters hold file-system
// structures), its dump into a file and the restore of such a dump.
//
// Dump file: a 4096-byte header block (a 64-byte zero-padded header text,
// then the first 4032 bytes of the bitmap), the rest of the bitmap from
// 4096 when longer, the data of every run of set bits from the next
// multiple of 4096 in ascending cluster order, and the volume's last 512 or
// 1024 bytes when the bitmap does not reach the volume's end.
#pragma once

#include <cstdint>

#include "core/api/memory.h"
#include "core/api/message.h"
#include "core/api/result.h"
#include "core/api/rwblock.h"
#include "vozd/src/containers.h"

namespace VOZD {

using api::Result;

// Flags of GetVolumeMetaBitmap: the fixed picture of the first 20 MiB and
// the last 1 MiB, asked of no driver.
inline constexpr uint32_t kMetaFixedPicture = 4;

inline constexpr uint32_t kFsDumpHeaderBlock = 4096;
inline constexpr uint32_t kFsDumpHeaderText = 64;
inline constexpr uint32_t kFsDumpBitmapInHeader = kFsDumpHeaderBlock - kFsDumpHeaderText;
// Work buffer, bitmap piece and longest run.
inline constexpr uint32_t kFsDumpChunk = 0x200000;
// Clusters above 2 MiB would not fit one run into the work buffer.
inline constexpr uint32_t kFsDumpMaxClusterPower = 21;

// A device that keeps every write in memory, in 512-byte sectors, and reads
// the rest from the device beneath: a driver mounted over it to look at a
// volume can never change the volume. It lives in its caller's frame, so
// Destroy does nothing.
class CRWBlockMemFsDump final : public api::CRWBlockA {
public:
    CRWBlockMemFsDump(api::IDeviceRWBlock* device, api::IBaseMemoryManager* mm)
        : api::CRWBlockA(device), m_pMemMgr(mm) {}
    ~CRWBlockMemFsDump() { Empty(); }
    CRWBlockMemFsDump(const CRWBlockMemFsDump&) = delete;
    CRWBlockMemFsDump& operator=(const CRWBlockMemFsDump&) = delete;

    bool IsReadOnly() const override { return false; }
    Result ReadBytes(const uint64_t& offset, void* buffer, size_t length, uint32_t flags) override;
    Result WriteBytes(const uint64_t& offset, const void* buffer, size_t length,
                      uint32_t flags) override;
    void Destroy() override {}

    // Drops every kept sector.
    void Empty();
    uint64_t GetSectorCount() const { return m_count; }

    static constexpr uint32_t kSector = 512;

private:
    struct Node;
    Node* Find(uint64_t sector) const;
    // A new kept sector; `partial` fills it from the device first.
    Result Make(uint64_t sector, bool partial, Node** out);

    api::IBaseMemoryManager* m_pMemMgr;
    rb_node* m_pRoot = nullptr;
    uint64_t m_count = 0;
};

// `sprintf`-like and `sscanf`-like callbacks for the header text; null
// takes the C library's.
using FsDumpFormatFn = int (*)(char* buffer, const char* format, ...);
using FsDumpParseFn = int (*)(const char* text, const char* format, ...);

// Asks the metadata entries of the mask's types (ascending bit order) until
// one recognises the volume; with kMetaFixedPicture no driver is asked. The
// bitmap comes from `mm` and is the caller's to free. A driver's picture
// that does not fit the volume is refused with kErrInconsistent.
// `typeFound` may be null. A failing entry keeps no bitmap of its own.
// kErrNotRecognised when no entry recognised the volume, kErrNotSupported
// when no type of the mask has an entry.
Result GetVolumeMetaBitmap(uint64_t mask, api::IBaseMemoryManager* mm, api::IDeviceRWBlock* device,
                           api::IMessage* sink, uint8_t** bitmap, uint64_t* bits,
                           uint32_t* clusterPower, uint64_t* count, uint64_t* typeFound,
                           uint32_t flags);

// Writes the metadata of `source` into `dump` from offset 0.
Result DoFsDump(api::IBaseMemoryManager* mm, api::IDeviceRWBlock* source, api::IDeviceRWBlock* dump,
                api::IMessage* sink, const char* volumeName, FsDumpFormatFn format);

// Writes a dump back. The whole dump is checked before the first write: its
// header and bitmap, its length against the bitmap, and its volume against
// the target (the same size, every run inside); a dump that fails any check
// leaves the target untouched.
Result DoFsRestore(api::IBaseMemoryManager* mm, api::IDeviceRWBlock* target,
                   api::IDeviceRWBlock* dump, api::IMessage* sink, const char* volumeName,
                   FsDumpParseFn parse);

}  // namespace VOZD
