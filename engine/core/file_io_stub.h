// A base for file services that stand in for the engine's: every optional
// call answers kErrNotSupported, so a stand-in keeps only what it changes.
#pragma once

#include <cstdint>

#include "core/api/file_io.h"

namespace core {

class FileIoStub : public api::IFileIo {
public:
    api::Result AddNetConnection(const char*, const char*, const char*, uint32_t*) override {
        return api::kErrNotSupported;
    }
    api::Result RemoveNetConnection(uint32_t, bool) override { return api::kErrNotSupported; }
    api::Result MkDir(const char*) override { return api::kErrNotSupported; }
    api::Result Rename(const char*, const char*) override { return api::kErrNotSupported; }
    api::Result FindFirst(const char*, void**, api::FileInfo*) override {
        return api::kErrNotSupported;
    }
    api::Result FindNext(void*, api::FileInfo*) override { return api::kErrNotSupported; }
    api::Result FindClose(void*) override { return api::kErrNotSupported; }
    api::Result GetFileInfo(const char*, api::FileInfo*) override { return api::kErrNotSupported; }
    api::Result GetVolumeInfo(const char*, api::VolumeInfo*) override {
        return api::kErrNotSupported;
    }
    // The owner frees the service, not its users.
    void Destroy() override {}
    const char* GetPurePath(const char* path) override { return path; }
    // Nothing to set: any text is taken.
    api::Result SetParameters(const char*) override { return api::kOk; }

protected:
    ~FileIoStub() = default;
};

}  // namespace core
