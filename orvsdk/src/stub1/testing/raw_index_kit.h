// Index files for the tests: opened raw through the lent index-file calls
// for blocks the writers under test would not make, or over a device that
// is cut after its k-th write.
#pragma once

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>

#include "core/api/rwblock.h"
#include "enginetest/file_device.h"
#include "ite/index_file.h"
#include "runtime/services.h"
#include "stub1/copy/copy_index_files.h"

namespace ikit {

inline _STUB_FILE_INFO Locator(const std::string& path) {
    _STUB_FILE_INFO l;
    std::memset(&l, 0, sizeof l);
    std::memcpy(l.path, path.data(), std::min(path.size(), sizeof l.path - 1));
    return l;
}

// The index file and its device, opened raw; closed with the object.
class RawIndex {
public:
    RawIndex(const std::string& path, uint32_t mode) {
        _STUB_FILE_INFO l = Locator(path);
        if (ICopyIndexFiles* files = CopyIndexFiles()) {
            result = files->GetFile(nullptr, nullptr, &l, mode, &m_block, &index);
        }
    }
    ~RawIndex() {
        if (index != nullptr) {
            index->Flush();
            index->Destroy();
        }
        if (m_block != nullptr) {
            m_block->Flush(0);
            m_block->Destroy();
        }
    }
    RawIndex(const RawIndex&) = delete;
    RawIndex& operator=(const RawIndex&) = delete;

    uint32_t result = 0x10023;
    api::IIndexFile* index = nullptr;

    bool Append(const void* block, size_t size, bool align = true) {
        uint64_t written = 0;
        if (index == nullptr) {
            return false;
        }
        const api::Result r = index->AppendBlock(block, size, align, &written);
        if (r != api::kOk || written < (align ? size : 1)) {
            std::fprintf(stderr, "append: 0x%x, %llu of %zu\n", unsigned(r),
                         static_cast<unsigned long long>(written), size);
            return false;
        }
        return true;
    }

private:
    api::IDeviceRWBlock* m_block = nullptr;
};

// An index file over a device that takes `limit` writes and then fails
// every further one, as a device cut off after the k-th write.
struct CutIndex {
    CutIndex(const std::string& path, int mode, int limit)
        : device(path, testing_dev::FileDevice::Options{512, false, true, true}) {
        device.writeLimit = limit;
        ite::ITE_GetIndexFile(static_cast<api::IInterface*>(VOZD_GetInterface(0)), &device, mode,
                              &index);
    }
    ~CutIndex() {
        if (index != nullptr) {
            index->Flush();
            index->Destroy();
        }
    }
    CutIndex(const CutIndex&) = delete;
    CutIndex& operator=(const CutIndex&) = delete;

    testing_dev::FileDevice device;
    api::IIndexFile* index = nullptr;
};

}  // namespace ikit
