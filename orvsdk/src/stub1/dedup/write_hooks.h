// File objects and a file service that pass everything to the engine's own
// and call a hook before each change they pass on (a write, a flush, a
// rename, a delete), so that a tool can cut a run after its k-th change and
// a test can make one fail. Reads can be failed from an offset on.
#pragma once

#include <cstdint>

#include "archive/arc_file.h"
#include "core/api/file_io.h"

namespace dedup {

struct WriteHook {
    // Called before each change; a non-zero answer fails that change.
    uint32_t (*beforeChange)(void* context) = nullptr;
    void* context = nullptr;
    // Reads that reach this offset of any file fail (~0: none).
    uint64_t failReadsFrom = ~uint64_t{0};
    // Renames onto an existing file fail, as on the library's volumes.
    bool renameKeepsTarget = false;

    uint32_t Change() { return beforeChange != nullptr ? beforeChange(context) : 0; }
};

class HookedFile final : public CNAFile {
public:
    HookedFile(CNAFile* inner, WriteHook* hook) : m_inner(inner), m_hook(hook) {}
    ~HookedFile() override { delete m_inner; }

    uint32_t OpenCreateFile(const char* path, uint32_t mode, uint32_t access,
                            uint32_t word) override {
        if (mode == kNaCreate) {
            if (uint32_t r = m_hook->Change(); r != 0) {
                return r;
            }
        }
        return m_inner->OpenCreateFile(path, mode, access, word);
    }
    uint32_t CloseFile() override { return m_inner->CloseFile(); }
    uint32_t ReadFile(void* buffer, uint32_t n) override {
        if (m_inner->GetFilePointer() + n > m_hook->failReadsFrom) {
            return kNaFail;
        }
        return m_inner->ReadFile(buffer, n);
    }
    uint32_t ReadFileEx(void* buffer, uint32_t n, uint64_t offset) override {
        if (offset + n > m_hook->failReadsFrom) {
            return kNaFail;
        }
        return m_inner->ReadFileEx(buffer, n, offset);
    }
    uint32_t ReadFileEx(void* buffer, uint32_t n, uint64_t offset, uint32_t* count) override {
        if (offset + n > m_hook->failReadsFrom) {
            return kNaFail;
        }
        return m_inner->ReadFileEx(buffer, n, offset, count);
    }
    uint32_t WriteFile(const void* buffer, uint32_t n) override {
        if (uint32_t r = m_hook->Change(); r != 0) {
            return r;
        }
        return m_inner->WriteFile(buffer, n);
    }
    uint32_t WriteFileEx(const void* buffer, uint32_t n, uint64_t offset) override {
        if (uint32_t r = m_hook->Change(); r != 0) {
            return r;
        }
        return m_inner->WriteFileEx(buffer, n, offset);
    }
    uint32_t WriteFileEx(const void* buffer, uint32_t n, uint64_t offset,
                         uint32_t* count) override {
        if (uint32_t r = m_hook->Change(); r != 0) {
            return r;
        }
        return m_inner->WriteFileEx(buffer, n, offset, count);
    }
    uint64_t GetFilePointer() override { return m_inner->GetFilePointer(); }
    uint32_t SetFilePointer(uint64_t offset) override { return m_inner->SetFilePointer(offset); }
    uint64_t GetFileSize() override { return m_inner->GetFileSize(); }
    uint32_t SetFileSize(uint64_t size) override {
        if (uint32_t r = m_hook->Change(); r != 0) {
            return r;
        }
        return m_inner->SetFileSize(size);
    }
    uint32_t InternalMakeDir(const char* path, int isFilePath) override {
        return m_inner->InternalMakeDir(path, isFilePath);
    }
    uint32_t DeleteFile(const char* path) override {
        if (uint32_t r = m_hook->Change(); r != 0) {
            return r;
        }
        return m_inner->DeleteFile(path);
    }
    uint32_t Flush() override {
        if (uint32_t r = m_hook->Change(); r != 0) {
            return r;
        }
        return m_inner->Flush();
    }
    uint32_t MakeDir(const char* path) override { return m_inner->MakeDir(path); }
    uint32_t DeleteDir(const char* path) override { return m_inner->DeleteDir(path); }
    uint32_t Rename(const char* oldPath, const char* newPath) override {
        if (m_hook->renameKeepsTarget && m_inner->GetFileAttributes(newPath) != kNaFail) {
            return 0xA000100F;
        }
        if (uint32_t r = m_hook->Change(); r != 0) {
            return r;
        }
        return m_inner->Rename(oldPath, newPath);
    }
    uint32_t GetFileAttributes(const char* path) override {
        return m_inner->GetFileAttributes(path);
    }
    uint32_t SetFileAttributes(const char* path, uint32_t attributes) override {
        return m_inner->SetFileAttributes(path, attributes);
    }
    uint32_t OpenDir(const char* path, void** handle) override {
        return m_inner->OpenDir(path, handle);
    }
    void* ReadDir(void* handle) override { return m_inner->ReadDir(handle); }
    uint32_t CloseDir(void* handle) override { return m_inner->CloseDir(handle); }

private:
    CNAFile* m_inner;
    WriteHook* m_hook;
};

class HookedFileIo final : public api::IFileIo {
public:
    HookedFileIo(api::IFileIo* inner, WriteHook* hook) : m_inner(inner), m_hook(hook) {}

    api::Result OpenCreate(const char* path, const char* parameters, uint32_t flags,
                           api::IFile** out) override {
        api::IFile* file = nullptr;
        const api::Result r = m_inner->OpenCreate(path, parameters, flags, &file);
        if (r == api::kOk) {
            *out = new File(file, m_hook);
        }
        return r;
    }
    api::Result AddNetConnection(const char* s, const char* u, const char* p,
                                 uint32_t* c) override {
        return m_inner->AddNetConnection(s, u, p, c);
    }
    api::Result RemoveNetConnection(uint32_t c, bool f) override {
        return m_inner->RemoveNetConnection(c, f);
    }
    api::Result Exists(const char* p, int* e) override { return m_inner->Exists(p, e); }
    api::Result Delete(const char* p) override {
        if (uint32_t r = m_hook->Change(); r != 0) {
            return r;
        }
        return m_inner->Delete(p);
    }
    api::Result MkDir(const char* p) override { return m_inner->MkDir(p); }
    api::Result Rename(const char* a, const char* b) override {
        if (uint32_t r = m_hook->Change(); r != 0) {
            return r;
        }
        return m_inner->Rename(a, b);
    }
    api::Result FindFirst(const char* p, void** h, api::FileInfo* i) override {
        return m_inner->FindFirst(p, h, i);
    }
    api::Result FindNext(void* h, api::FileInfo* i) override { return m_inner->FindNext(h, i); }
    api::Result FindClose(void* h) override { return m_inner->FindClose(h); }
    api::Result GetFileInfo(const char* p, api::FileInfo* i) override {
        return m_inner->GetFileInfo(p, i);
    }
    api::Result GetVolumeInfo(const char* p, api::VolumeInfo* i) override {
        return m_inner->GetVolumeInfo(p, i);
    }
    void Destroy() override {}
    const char* GetPurePath(const char* p) override { return m_inner->GetPurePath(p); }
    api::Result SetParameters(const char* t) override { return m_inner->SetParameters(t); }

private:
    class File final : public api::IFile {
    public:
        File(api::IFile* inner, WriteHook* hook) : m_inner(inner), m_hook(hook) {}
        api::Result Close() override {
            const api::Result r = m_inner->Close();
            delete this;
            return r;
        }
        api::Result GetSize(uint64_t* size) override { return m_inner->GetSize(size); }
        api::Result SetSize(const uint64_t& size) override {
            if (uint32_t r = m_hook->Change(); r != 0) {
                return r;
            }
            return m_inner->SetSize(size);
        }
        using api::IFile::ReadBytes;
        api::Result ReadBytes(const uint64_t& offset, void* buffer, size_t length, size_t* done,
                              uint32_t flags) override {
            if (offset + length > m_hook->failReadsFrom) {
                return api::kErrRead;
            }
            return m_inner->ReadBytes(offset, buffer, length, done, flags);
        }
        using api::IFile::WriteBytes;
        api::Result WriteBytes(const uint64_t& offset, const void* data, size_t length,
                               size_t* done, uint32_t flags) override {
            if (uint32_t r = m_hook->Change(); r != 0) {
                return r;
            }
            return m_inner->WriteBytes(offset, data, length, done, flags);
        }
        api::Result Flush(uint32_t flags) override {
            if (uint32_t r = m_hook->Change(); r != 0) {
                return r;
            }
            return m_inner->Flush(flags);
        }
        api::Result GetTimes(uint64_t* c, uint64_t* m, uint64_t* a) override {
            return m_inner->GetTimes(c, m, a);
        }
        api::Result GetFileInfo(api::FileInfo* info) override { return m_inner->GetFileInfo(info); }

    private:
        ~File() = default;
        api::IFile* m_inner;
        WriteHook* m_hook;
    };

    api::IFileIo* m_inner;
    WriteHook* m_hook;
};

}  // namespace dedup
