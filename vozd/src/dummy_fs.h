// The null file system: a volume whose tree is one empty root that refuses
// every change and lists nothing. Volume types that hold no files (the Linux
// swap area) derive from it and supply only recognition, volume
// information, control codes, flushing and their name.
#pragma once

#include "vozd/src/fs_object.h"

namespace VOZD {

class CDummyEntryNumerator final : public CEntryNumerator {
public:
    static CDummyEntryNumerator* Create(api::IBaseMemoryManager* mm);
    void Destroy() override;

private:
    explicit CDummyEntryNumerator(api::IBaseMemoryManager* mm) : CEntryNumerator(mm) {}
    ~CDummyEntryNumerator() override = default;
};

class CDummyDir final : public CDir {
public:
    using CDir::Create;
    using CDir::Link;
    using CDir::ReadSymLink;

    // Null when memory runs out.
    static CDummyDir* Create(api::IBaseMemoryManager* mm);

    void Destroy() override;
    Result GetObjectInfo(FileInfo* info) override;
    Result SetObjectInfo(const FileInfo* info, uint32_t mask) override;
    uint64_t GetObjectID() const override { return 0; }
    Result Flush(bool close) override;
    Result Open(uint8_t kind, const void* name, uint32_t length, CFSObject** out,
                FileInfo* info) override;
    Result CreateDir(uint8_t kind, const void* name, uint32_t length, CDir** out) override;
    Result OpenDir(uint8_t kind, const void* name, uint32_t length, CDir** out) override;
    Result CreateFile(uint8_t kind, const void* name, uint32_t length, CFile** out) override;
    Result OpenFile(uint8_t kind, const void* name, uint32_t length, CFile** out) override;
    Result SetFileInfo(uint8_t kind, const void* name, uint32_t length, const FileInfo* info,
                       uint32_t mask) override;
    Result GetFSObjID(uint8_t kind, const void* name, uint32_t length, uint64_t* id,
                      bool followLink) override;
    Result Unlink(uint8_t kind, const void* name, uint32_t length, CFSObject* open) override;
    Result Link(CFSObject* existing, uint8_t kind, const void* name, uint32_t length) override;
    Result StartFind(CEntryNumerator** out, uint32_t options) override;
    Result FindNext(CEntryNumerator* numerator, FileInfo* info) override;
    Result GetFileInfo(uint8_t kind, const void* name, uint32_t length, FileInfo* info) override;
    Result Rename(uint8_t kind, const void* oldName, uint32_t oldLength, CFSObject* open,
                  CDir* newDir, const void* newName, uint32_t newLength) override;
    // The second link form, with the arguments of Rename.
    virtual Result Link(uint8_t kind, const void* name, uint32_t length, CFSObject* open,
                        CDir* newDir, const void* newName, uint32_t newLength);

private:
    explicit CDummyDir(api::IBaseMemoryManager* mm) : CDir(mm) {}
    ~CDummyDir() override = default;
};

class CDummyFileSystem : public CFileSystem {
public:
    // Init again over the stored devices.
    Result ReInit(uint64_t flags, uint64_t* status) override;
    Result SetVolumeInfo(const void* serial, uint32_t serialLength, uint8_t labelKind,
                         const void* label, VolumeState state) override;
    Result OpenByID(uint64_t id, CFSObject** out, bool followLink) override;
    Result GetParent(CFSObject* object, CDir** parent) override;

protected:
    using CFileSystem::CFileSystem;
    ~CDummyFileSystem() override = default;
};

// The volume object of a driver this build does not carry: it recognises no
// volume (Init answers kErrNotRecognised), so a probe goes on to the next
// type. Null when memory runs out.
CFileSystem* CreateUnavailableFs(api::IBaseMemoryManager* mm, api::IBaseStringManager* sm,
                                 api::ITime* time, api::IBaseLog* log);

}  // namespace VOZD
