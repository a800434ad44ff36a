// The host file service for tests of the code that opens files through
// api::IFileIo. It remembers what it was asked and plays a network share.
#pragma once

// The POSIX headers stay: tests reach the host calls through this one.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "core/host_file_io.h"
#include "core/os_error.h"

namespace testing_fileio {

using PosixFile = core::HostFile;

class PosixFileIo final : public core::HostFileIo {
public:
    struct Open {
        std::string path;
        std::string parameters;
        uint32_t flags;
    };

    // Private files and folders, so a test's files stay its own.
    PosixFileIo() {
        options().fileMode = 0600;
        options().dirMode = 0700;
    }

    api::Result AddNetConnection(const char* share, const char* user, const char* password,
                                 uint32_t* connection) override {
        netShare = share;
        netUser = user;
        netPassword = password;
        *connection = 7;
        return netResult;
    }
    api::Result RemoveNetConnection(uint32_t connection, bool force) override {
        removed.push_back({connection, force});
        return removeResult;
    }
    api::Result OpenCreate(const char* path, const char* parameters, uint32_t flags,
                           api::IFile** out) override {
        if (path != nullptr && out != nullptr) {
            opens.push_back({path, parameters != nullptr ? parameters : "", flags});
        }
        return core::HostFileIo::OpenCreate(path, parameters, flags, out);
    }
    api::Result Delete(const char* path) override {
        if (path != nullptr) {
            deleted.push_back(path);
        }
        return core::HostFileIo::Delete(path);
    }
    api::Result SetParameters(const char*) override { return api::kErrNotSupported; }

    std::vector<Open> opens;
    std::vector<std::string> deleted;
    std::string netShare, netUser, netPassword;
    api::Result netResult = api::kOk;
    std::vector<std::pair<uint32_t, bool>> removed;
    api::Result removeResult = api::kOk;
};

}  // namespace testing_fileio
