// The index-file calls lent to the disk model's copies.

#include "fsfile/if_stub.h"
#include "stub1/copy/copy_index_files.h"

namespace {

// Stateless adapter: each override hands its arguments to the matching IF_Stub function and
// returns that function's engine code.
class IndexFiles final : public ICopyIndexFiles {
public:
    uint32_t GetFile(CModelRoot* manager, CPartition* partition, const _STUB_FILE_INFO* locator,
                     uint32_t mode, api::IDeviceRWBlock** block, api::IIndexFile** index) override {
        return IF_Stub::IF_GetFile(manager, partition, locator, mode, block, index);
    }
    uint32_t SaveLoadIndexSign(bool save, api::IIndexFile* index, uint64_t value) override {
        return IF_Stub::IF_SaveLoadIndexSign(save, index, value);
    }
    uint32_t WritePart(api::IIndexFile* index, CPartition* partition, const void* source,
                       uint32_t arcId1, uint32_t arcId2) override {
        // The untyped source must be null or point to a packed 176-byte IF_PartLocator, since
        // IF_WritePart copies that many bytes from it.
        return IF_Stub::IF_WritePart(
            index, partition, static_cast<const IF_Stub::IF_PartLocator*>(source), arcId1, arcId2);
    }
};

IndexFiles g_files;
// The comma expression registers g_files during static initialisation; the object has static
// storage, so the registered pointer outlives the call.
const bool g_lent = (SetCopyIndexFiles(&g_files), true);

}  // namespace
