// An in-memory file system on the driver object model, for tests of the
// layers above the drivers: directories and files live in a tree of nodes,
// open objects join the open tree as a real driver's would, and the control
// codes go through the shared dispatcher.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "vozd/src/fs_io_dispatch.h"
#include "vozd/src/fs_object.h"

namespace fake_fs {

// One entry of the in-memory volume.
struct Node {
    std::string name;  // UTF-8
    bool dir = false;
    std::vector<uint8_t> data;
    std::vector<std::shared_ptr<Node>> children;
    Node* parent = nullptr;
    uint64_t id = 0;
    uint32_t attributes = 0;
    uint32_t attributes2 = 0;
    uint64_t creation = 0;
    uint64_t access = 0;
    uint64_t write = 0;
    uint8_t reportedKind = VOZD::kNameUtf8;  // the name kind searches report
    // Faults: a read reaching readFailAt answers readError, a read gives at
    // most readCap bytes; a write stores nothing at or beyond writeCap and
    // reports the bytes it did store.
    uint64_t readFailAt = ~uint64_t{0};
    api::Result readError = 0;
    size_t readCap = SIZE_MAX;
    // Non-zero: the file's one extent starts at this volume cluster.
    uint32_t firstCluster = 0;
    uint64_t writeCap = ~uint64_t{0};
    // Non-zero: closing the directory (its write-back) answers this.
    api::Result closeError = 0;

    std::shared_ptr<Node> Find(const std::string& child) const;
};

class FakeFs;

class FakeFile final : public VOZD::CFile {
public:
    FakeFile(api::IBaseMemoryManager* mm, FakeFs* fs, std::shared_ptr<Node> node);

    void Destroy() override;
    api::Result GetObjectInfo(VOZD::FileInfo* info) override;
    api::Result SetObjectInfo(const VOZD::FileInfo* info, uint32_t mask) override;
    uint64_t GetObjectID() const override { return m_node->id; }
    api::Result Flush(bool close) override;
    api::Result GetSize(uint64_t* size, uint64_t* validSize, uint64_t* allocatedSize) override;
    api::Result SetSize(uint64_t size, const uint64_t* validSize, uint64_t* allocatedSize) override;
    api::Result Read(uint64_t offset, size_t* done, void* buffer, size_t length) override;
    api::Result Write(uint64_t offset, size_t* done, const void* buffer, size_t length) override;

    const std::shared_ptr<Node>& GetNode() const { return m_node; }

private:
    ~FakeFile() override = default;

    FakeFs* m_fs;
    std::shared_ptr<Node> m_node;
};

class FakeDir final : public VOZD::CDir {
public:
    using VOZD::CDir::Create;
    using VOZD::CDir::Link;
    using VOZD::CDir::ReadSymLink;

    FakeDir(api::IBaseMemoryManager* mm, FakeFs* fs, std::shared_ptr<Node> node);

    void Destroy() override;
    api::Result GetObjectInfo(VOZD::FileInfo* info) override;
    api::Result SetObjectInfo(const VOZD::FileInfo* info, uint32_t mask) override;
    uint64_t GetObjectID() const override { return m_node->id; }
    api::Result Flush(bool close) override;
    api::Result CreateDir(uint8_t kind, const void* name, uint32_t length,
                          VOZD::CDir** out) override;
    api::Result OpenDir(uint8_t kind, const void* name, uint32_t length, VOZD::CDir** out) override;
    api::Result CreateFile(uint8_t kind, const void* name, uint32_t length,
                           VOZD::CFile** out) override;
    api::Result OpenFile(uint8_t kind, const void* name, uint32_t length,
                         VOZD::CFile** out) override;
    api::Result SetFileInfo(uint8_t kind, const void* name, uint32_t length,
                            const VOZD::FileInfo* info, uint32_t mask) override;
    api::Result Unlink(uint8_t kind, const void* name, uint32_t length,
                       VOZD::CFSObject* open) override;
    api::Result StartFind(VOZD::CEntryNumerator** out, uint32_t options) override;
    api::Result FindNext(VOZD::CEntryNumerator* numerator, VOZD::FileInfo* info) override;
    api::Result GetFileInfo(uint8_t kind, const void* name, uint32_t length,
                            VOZD::FileInfo* info) override;
    api::Result Rename(uint8_t kind, const void* oldName, uint32_t oldLength, VOZD::CFSObject* open,
                       VOZD::CDir* newDir, const void* newName, uint32_t newLength) override;

    const std::shared_ptr<Node>& GetNode() const { return m_node; }

private:
    ~FakeDir() override = default;
    api::Result Lookup(uint8_t kind, const void* name, uint32_t length, std::shared_ptr<Node>* node,
                       std::string* utf8) const;

    FakeFs* m_fs;
    std::shared_ptr<Node> m_node;
};

class FakeFs final : public VOZD::CFileSystem, public VOZD::CFsIoDispatch {
public:
    static FakeFs* Create(api::IBaseMemoryManager* mm, api::IBaseStringManager* sm,
                          api::ITime* time, api::IBaseLog* log);

    void Destroy() override;
    // Mounts the in-memory volume, or answers InitResult when that is set.
    api::Result Init(api::IDeviceRWBlock** devices, uint32_t count, uint64_t flags,
                     uint64_t* status) override;
    api::Result GetVolumeInfo(uint64_t* freeClusters, uint64_t* totalClusters,
                              uint32_t* bytesPerCluster, void* serial, uint32_t serialSize,
                              uint32_t* serialLength, uint8_t labelKind, void* label,
                              uint32_t labelSize, VOZD::VolumeState* state,
                              uint32_t* bytesPerSector) override;
    api::Result SetVolumeInfo(const void* serial, uint32_t serialLength, uint8_t labelKind,
                              const void* label, VOZD::VolumeState state) override;
    api::Result IoControl(uint64_t code, const void* in, size_t inLength, void* out,
                          size_t outLength, size_t* returned) override;
    api::Result PreInit(const VOZD::PreInitParams* params) override;
    const char* GetFsName() const override { return "FAKE"; }

    // Test controls.
    api::Result initResult = 0;     // non-zero: Init answers it
    api::Result preInitResult = 0;  // answer of PreInit
    uint64_t typeBit = 0;           // answered by control code 1
    int preInitCalls = 0;
    uint32_t clusterBytes = 0;  // non-zero: code 13 maps clusters to bytes
    VOZD::VolumeState state = VOZD::kVolumeClean;

    // The volume's tree; "a/b" paths from the root, UTF-8.
    const std::shared_ptr<Node>& RootNode() const { return m_root; }
    std::shared_ptr<Node> AddDir(const std::string& path);
    std::shared_ptr<Node> AddFile(const std::string& path, const std::string& content = "");
    std::shared_ptr<Node> FindNode(const std::string& path) const;
    uint64_t NextId() { return ++m_lastId; }
    // A name of kind 1 or 2 as UTF-8; false for another kind.
    bool ToUtf8(uint8_t kind, const void* name, uint32_t length, std::string* out);

protected:
    api::Result OnGetFsType() override;
    api::Result OnGetDirty() override;
    api::Result OnGetSizes() override;
    api::Result OnGetAttributes() override;
    api::Result OnGetRetrievalPointers() override;
    api::Result OnGetVolumeLcn2Lbo() override;

private:
    FakeFs(api::IBaseMemoryManager* mm, api::IBaseStringManager* sm, api::ITime* time,
           api::IBaseLog* log);
    ~FakeFs() override;

    std::shared_ptr<Node> m_root;
    uint64_t m_lastId = 1;
};

// The factory form, for the type table.
VOZD::CFileSystem* CreateFakeFs(api::IBaseMemoryManager* mm, api::IBaseStringManager* sm,
                                api::ITime* time, api::IBaseLog* log);

}  // namespace fake_fs
