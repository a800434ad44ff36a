// A started ReFS 3.x volume with its root directory object, for the tests
// of directories and files: made new or mounted again, the open tree
// closed before every shutdown; helpers that create, write, read and list
// through the framework's objects.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "vozd/src/fs_object.h"
#include "vozd/src/refs/refs3/refs3_dir.h"
#include "vozd/src/refs/refs3/refs3_file.h"
#include "vozd/src/refs/refs3/refs3_fs.h"
#include "vozd/src/refs/refs3/refs3_record.h"
#include "vozd/src/refs/refs3/refs3_rows.h"
#include "vozd/src/refs/refs3/refs3_schema.h"
#include "vozd/src/refs/refs3/tests/refs3_started_kit.h"

namespace refs3_test {

using Name = std::u16string;

class DirVolume {
public:
    explicit DirVolume(const StartedOptions& options = StartedOptions()) : v(options) {}
    ~DirVolume() {
        if (v.fs != nullptr) {
            CloseTree();
            v.Shutdown();
        }
    }

    // A new volume and its root.
    api::Result Create() {
        api::Result status = v.Create();
        if (status == api::kOk) {
            status = MakeRoot(false);
        }
        return status;
    }
    // Closes the tree, shuts the volume down and mounts it again.
    api::Result Remount(bool readOnly = false) {
        CloseTree();
        api::Result status = v.Shutdown();
        if (status != api::kOk) {
            return status;
        }
        status = v.Mount(readOnly);
        if (status == api::kOk) {
            status = MakeRoot(true);
        }
        return status;
    }
    // Mounts the device the volume has now (after a cut: a fresh device
    // over the same file) and opens its root.
    api::Result MountAgain() {
        api::Result status = v.Mount(false);
        if (status == api::kOk) {
            status = MakeRoot(true);
        }
        return status;
    }
    void CloseTree() {
        if (v.fs == nullptr) {
            return;
        }
        v.fs->ReleaseOrphanDirectory();
        v.fs->CloseAll();
    }

    VOZD::CFileSystemRefs* fs() const { return v.fs; }
    VOZD::CDirRefs* root() const { return static_cast<VOZD::CDirRefs*>(v.fs->GetRoot()); }

    StartedVolume v;

private:
    api::Result MakeRoot(bool existing) {
        // The volume's table kinds (directories among them); a new volume
        // writes them, a mounted one has them.
        v.fs->GetSchemaTable()->InitializeRefsSchemas(v.ctx);
        VOZD::CFileReFsRecord* record =
            v.fs->CreateFileReFsRecord(VOZD::SmsBigIdentifier{0, VOZD::kRefs3RootDirectory});
        if (record == nullptr) {
            return api::kErrNoMemory;
        }
        VOZD::CDirRefs* root = VOZD::CDirRefs::New(v.fs);
        api::Result status = root == nullptr ? api::kErrNoMemory
                                             : root->Init(v.ctx, record, nullptr, nullptr, 0,
                                                          existing, false);
        record->Release();
        if (status == api::kOk) {
            status = v.ctx->Commit();
        } else {
            v.ctx->Abort();
        }
        v.ctx->Release();
        if (status != api::kOk) {
            if (root != nullptr) {
                root->Destroy();
            }
            return status;
        }
        v.fs->SetRoot(root);
        return api::kOk;
    }
};

inline uint32_t Units(const Name& name) {
    return uint32_t(name.size());
}

// Creates a file with the bytes (closed again); the status of the first
// failing step.
inline api::Result PutFile(VOZD::CDir* dir, const Name& name, const std::vector<uint8_t>& data) {
    VOZD::CFile* file = nullptr;
    api::Result status = dir->CreateFile(VOZD::kNameUtf16, name.data(), Units(name), &file);
    if (status != api::kOk) {
        return status;
    }
    size_t done = 0;
    if (!data.empty()) {
        status = file->Write(0, &done, data.data(), data.size());
        if (status == api::kOk && done != data.size()) {
            status = api::kErrFailed;
        }
    }
    const api::Result closed = file->Flush(true);
    return status != api::kOk ? status : closed;
}

// The whole content of a file of dir (opened and closed again).
inline api::Result GetFile(VOZD::CDir* dir, const Name& name, std::vector<uint8_t>* data) {
    data->clear();
    VOZD::CFile* file = nullptr;
    api::Result status = dir->OpenFile(VOZD::kNameUtf16, name.data(), Units(name), &file);
    if (status != api::kOk) {
        return status;
    }
    uint64_t size = 0;
    status = file->GetSize(&size, nullptr, nullptr);
    if (status == api::kOk) {
        data->resize(size_t(size));
        size_t done = 0;
        if (size != 0) {
            status = file->Read(0, &done, data->data(), data->size());
        }
        if (status == api::kOk && done != size) {
            status = api::kErrFailed;
        }
    }
    if (file->GetOpenCount() <= 0) {
        file->Flush(true);
    }
    return status;
}

// One entry of a listing.
struct Listed {
    Name name;
    uint64_t id;
    uint64_t size;
    bool directory;
};

// Every entry FindNext hands out, in its order.
inline api::Result List(VOZD::CDir* dir, std::vector<Listed>* out, uint32_t options = 0) {
    out->clear();
    VOZD::CEntryNumerator* numerator = nullptr;
    api::Result status = dir->StartFind(&numerator, options);
    if (status != api::kOk) {
        return status;
    }
    VOZD::FileInfo info{};
    for (;;) {
        status = dir->FindNext(numerator, &info);
        if (status != api::kOk) {
            break;
        }
        Listed entry;
        entry.name.assign(reinterpret_cast<const char16_t*>(info.name), info.nameLength);
        entry.id = info.objectId;
        entry.size = info.dataSize;
        entry.directory = (info.attributes & VOZD::kRefs3AttrDirectory) != 0;
        out->push_back(entry);
    }
    numerator->Destroy();
    return status == api::kErrNotFound ? api::kOk : status;
}

inline std::vector<uint8_t> Pattern(size_t length, uint32_t seed) {
    std::vector<uint8_t> data(length);
    uint32_t x = seed * 2654435761u + 1;
    for (auto& b : data) {
        x = x * 1103515245u + 12345u;
        b = uint8_t(x >> 16);
    }
    return data;
}

}  // namespace refs3_test
