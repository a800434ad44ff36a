// libFuzzer harness over the index file reader: the first byte chooses how
// the file is opened (bit 0: with parameters; bits 1-2: compression 0, 1,
// 2 or 4; bit 3: the AES-256 cipher under a fixed password), the rest is
// the file. Every block is found, its header taken and read with the
// buffer its size asks for; then a file tree is loaded from the same file.
#include <cstdint>
#include <cstring>
#include <vector>

#include "arc/compress_factory.h"
#include "core/log_channel.h"
#include "core/mem_mgr.h"
#include "core/registry.h"
#include "crypto/crypt_factory.h"
#include "hash/hash_factory.h"
#include "ite/index_file.h"
#include "ite/ufile_tree.h"

namespace {

// The file as a read-only device.
class ImageDevice final : public api::IDeviceRWBlock {
public:
    ImageDevice(const uint8_t* data, size_t size) : m_data(data), m_size(size) {}
    bool IsReadOnly() const override { return true; }
    uint32_t GetSectorSize() const override { return 512; }
    uint64_t GetNumberOfBytes() const override { return m_size; }
    api::Result DiscardRange(const uint64_t&, const uint64_t&) override {
        return api::kErrNotSupported;
    }
    api::Result ReadBytes(const uint64_t& offset, void* buffer, size_t length, uint32_t) override {
        if (offset > m_size || length > m_size - offset) {
            return api::kErrRead;
        }
        if (length != 0) {
            std::memcpy(buffer, m_data + offset, length);
        }
        return api::kOk;
    }
    api::Result WriteBytes(const uint64_t&, const void*, size_t, uint32_t) override {
        return api::kErrReadOnly;
    }
    api::Result Flush(uint32_t) override { return api::kOk; }
    api::Result IoControl(size_t, const void*, size_t, void*, size_t, size_t* returned) override {
        if (returned != nullptr) {
            *returned = 0;
        }
        return api::kErrNotSupported;
    }
    api::Result Close() override { return api::kOk; }
    void Destroy() override {}

private:
    const uint8_t* m_data;
    size_t m_size;
};

struct Services {
    core::TMemMgr* mm;
    core::TLog* log;
    api::IInterface* registry;
};

Services& HarnessServices() {
    static Services s = [] {
        Services v;
        v.mm = new core::TMemMgr(static_cast<api::IBaseLog*>(nullptr), 0);
        v.log = new core::TLog("fuzz", 0);
        v.registry = api::UInterface::Create(v.mm);
        auto* mm = static_cast<api::IMemoryManager*>(v.mm);
        auto* log = static_cast<api::ILog*>(v.log);
        api::ICompressFactory* compress = nullptr;
        api::ICryptFactory* crypt = nullptr;
        api::IHashFactory* hashes = nullptr;
        arc::CreateCompressFactory(log, mm, &compress);
        crypto::CreateCryptFactory(log, mm, &crypt);
        hash::CreateHashFactory(log, mm, &hashes);
        v.registry->SaveInterface(api::kSvcMemoryManager, mm);
        v.registry->SaveInterface(api::kSvcLog, log);
        v.registry->SaveInterface(api::kSvcCompressFactory, compress);
        v.registry->SaveInterface(api::kSvcCryptFactory, crypt);
        v.registry->SaveInterface(api::kSvcHashFactory, hashes);
        return v;
    }();
    return s;
}

constexpr uint32_t kCompressions[4] = {0, 1, 2, 4};
constexpr int kMaxSteps = 4096;

}  // namespace

// The password of enciphered inputs, for the replay's own files.
extern const uint8_t g_indexFuzzKey[16] = {'f', 'u', 'z', 'z', '-', 'i', 'n', 'd',
                                           'e', 'x', '-', 'k', 'e', 'y', '!', '!'};
// For a replay of the harness: blocks read whole so far.
uint64_t g_indexFuzzBlocks = 0;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1) {
        return 0;
    }
    Services& s = HarnessServices();
    const uint8_t mode = data[0];
    ImageDevice device(data + 1, size - 1);
    const ite::IndexFileParams params{kCompressions[(mode >> 1) & 3], 0, (mode & 8) != 0 ? 4u : 0u,
                                      16, g_indexFuzzKey};
    api::IIndexFile* file = nullptr;
    if (ite::ITE_GetIndexFileEx(s.registry, &device, ite::kIndexRead,
                                (mode & 1) != 0 ? &params : nullptr, &file) != api::kOk) {
        return 0;
    }
    // A buffer never larger than the file could fill or a packed block
    // could unpack to.
    const uint64_t cap = size + ite::kMaxPlainSize + 64;
    std::vector<uint8_t> buffer;
    for (int step = 0; step < kMaxSteps; ++step) {
        uint64_t blockSize = 0;
        if (file->FindBlock(ite::kTagAnyBlock, 0, &blockSize) != api::kOk) {
            break;
        }
        api::BlockHeader header{};
        file->GetBlockHeader(&header);
        const uint64_t position = file->GetCurBlkPos();
        uint64_t want = blockSize < 32 ? 32 : blockSize;
        if (want > cap) {
            want = 32;
        }
        buffer.assign(size_t(want), 0);
        uint64_t got = 0;
        api::Result r = file->ReadBlock(buffer.data(), buffer.size(), &got);
        if (r == api::kErrBufferTooSmall) {
            uint32_t needed;
            std::memcpy(&needed, buffer.data() + 4, 4);
            if (needed > want && needed <= cap) {
                buffer.assign(needed, 0);
                r = file->ReadBlock(buffer.data(), buffer.size(), &got);
            }
        }
        if (r == api::kOk) {
            ++g_indexFuzzBlocks;
        }
        // Seeking back to the block must find it again.
        if (file->SetCurPos(position) != api::kOk ||
            file->FindBlock(ite::kTagAnyBlock, 0, &blockSize) != api::kOk) {
            break;
        }
    }
    ite::UFileTree* tree = ite::ITE_GetFileTree(s.mm, s.registry);
    if (tree != nullptr) {
        file->Rewind();
        tree->LoadIndexFile(file, 0);
        tree->Destroy();
    }
    file->Destroy();
    return 0;
}
