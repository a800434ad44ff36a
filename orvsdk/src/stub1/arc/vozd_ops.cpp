#include "stub1/arc/vozd_ops.h"

#include "core/api/result_codes.h"
#include "runtime/error_text.h"
#include "stub1/part.h"
#include "vozd/src/manager/vozd_api.h"

uint64_t getRWBlockType(api::IDeviceRWBlock*) {
    return 0xFFFFFFFFu;
}

uint32_t InitVozd() {
    return MapVozError(int32_t(VOZDInit(getRWBlockType)));
}

void DoneVozd() {
    VOZDDone(false);
}

uint64_t GetVozdFreeSpace(api::IDeviceRWBlock* block) {
    if (block == nullptr) {
        VOZDSetLastError(api::kEngBadParam);
        return 0;
    }
    return VOZDGetMediaFreeSpace(block);
}

void InformVozdRWBlockDestroy(api::IDeviceRWBlock*) {
    VOZDSetLastError(0);
}

namespace {

// The partition's volume block for one call: for reading, or for writing
// under the partition's lock, given back (and the lock dropped) when it
// goes.
class Borrowed {
public:
    Borrowed(CPartition* partition, bool write) : m_partition(partition), m_write(write) {
        if (m_write) {
            m_partition->EnableLock();
            m_block = m_partition->GetVolumeRWBlock(0, 1);
        } else {
            m_block = m_partition->GetVolumeRWBlock(1, 0);
        }
        if (m_block == nullptr) {
            m_error = m_partition->GetLastError();
        }
    }
    ~Borrowed() {
        if (m_block != nullptr) {
            m_partition->ReleaseVolumeRWBlock();
        }
        if (m_write) {
            m_partition->DisableLock();
        }
    }
    Borrowed(const Borrowed&) = delete;
    Borrowed& operator=(const Borrowed&) = delete;

    // Null with an error: the partition said why it lends none. Null
    // without one: the library answers for the missing volume itself.
    api::IDeviceRWBlock* Block() const { return m_block; }
    uint32_t Error() const { return m_error; }

private:
    CPartition* m_partition;
    bool m_write;
    api::IDeviceRWBlock* m_block = nullptr;
    uint32_t m_error = 0;
};

template <class Call>
uint32_t OnVolume(CPartition* partition, bool write, Call call) {
    if (!CPartition::Valid(partition)) {
        return api::kEngBadParam;
    }
    Borrowed borrowed(partition, write);
    if (borrowed.Block() == nullptr && borrowed.Error() != 0) {
        return borrowed.Error();
    }
    return MapVozError(int32_t(call(borrowed.Block())));
}

bool Given(const char* path) {
    return path != nullptr && path[0] != '\0';
}

}  // namespace

uint32_t GetFileAttributesVozd(CPartition* partition, const char* path, uint32_t* attributes,
                               uint32_t* second) {
    if (!Given(path)) {
        return api::kEngBadParam;
    }
    uint32_t first = 0;
    uint32_t other = 0;
    const uint32_t r = OnVolume(partition, false, [&](api::IDeviceRWBlock* block) {
        return VOZDGetFileAttributes(block, path, &first, &other);
    });
    if (r == 0) {
        if (attributes != nullptr) {
            *attributes = first;
        }
        if (second != nullptr) {
            *second = other;
        }
    }
    return r;
}

uint32_t GetTimesVozd(CPartition* partition, const char* path, uint64_t* creation, uint64_t* access,
                      uint64_t* write) {
    if (!Given(path)) {
        return api::kEngBadParam;
    }
    uint64_t times[3] = {};
    const uint32_t r = OnVolume(partition, false, [&](api::IDeviceRWBlock* block) {
        return VOZDGetTimes(block, path, &times[0], &times[1], &times[2]);
    });
    if (r == 0) {
        if (creation != nullptr) {
            *creation = times[0];
        }
        if (access != nullptr) {
            *access = times[1];
        }
        if (write != nullptr) {
            *write = times[2];
        }
    }
    return r;
}

uint32_t GetFileSizeVozd(CPartition* partition, const char* path, uint64_t* size) {
    if (!Given(path) || size == nullptr) {
        return api::kEngBadParam;
    }
    uint64_t bytes = 0;
    const uint32_t r = OnVolume(partition, false, [&](api::IDeviceRWBlock* block) -> uint32_t {
        CVOZDFile* file = VOZDOpenFile(block, path, "rb");
        if (file == nullptr) {
            const uint32_t error = VOZDGetLastError();
            return error != 0 ? error : api::kErrRead;
        }
        const uint32_t got = VOZDGetFileSize(file, &bytes);
        const uint32_t closed = VOZDCloseFile(file);
        return got != 0 ? got : closed;
    });
    if (r == 0) {
        *size = bytes;
    }
    return r;
}

uint32_t SetFileAttributesVozd(CPartition* partition, const char* path, uint32_t attributes) {
    if (!Given(path)) {
        return api::kEngBadParam;
    }
    return OnVolume(partition, true, [&](api::IDeviceRWBlock* block) {
        return VOZDSetFileAttributes(block, path, attributes);
    });
}

uint32_t CreateDirVozd(CPartition* partition, const char* path) {
    if (!Given(path)) {
        return api::kEngBadParam;
    }
    return OnVolume(partition, true,
                    [&](api::IDeviceRWBlock* block) { return VOZDCreateDir(block, path); });
}

uint32_t DeleteFileVozd(CPartition* partition, const char* path) {
    if (!Given(path)) {
        return api::kEngBadParam;
    }
    return OnVolume(partition, true,
                    [&](api::IDeviceRWBlock* block) { return VOZDDeleteFile(block, path); });
}

uint32_t DeleteDirVozd(CPartition* partition, const char* path) {
    if (!Given(path)) {
        return api::kEngBadParam;
    }
    return OnVolume(partition, true,
                    [&](api::IDeviceRWBlock* block) { return VOZDDeleteDir(block, path); });
}

uint32_t CopyFileVozd(CPartition* partition, const char* source, const char* target) {
    if (!Given(source) || !Given(target)) {
        return api::kEngBadParam;
    }
    return OnVolume(partition, true, [&](api::IDeviceRWBlock* block) {
        return VOZDCopyFile(block, source, target);
    });
}

uint32_t MergeFileVozd(CPartition* partition, const char* source, const char* target) {
    if (!Given(source) || !Given(target)) {
        return api::kEngBadParam;
    }
    // The library names the target first.
    return OnVolume(partition, true, [&](api::IDeviceRWBlock* block) {
        return VOZDMergeFile(block, target, source);
    });
}

uint32_t RenameFileVozd(CPartition* partition, const char* oldPath, const char* newPath) {
    if (!Given(oldPath) || !Given(newPath)) {
        return api::kEngBadParam;
    }
    return OnVolume(partition, true, [&](api::IDeviceRWBlock* block) {
        return VOZDRenameFile(block, oldPath, newPath);
    });
}
