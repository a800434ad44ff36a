/*
 * Serves byte-addressed reads, writes, flushes and control requests from one file of the engine's
 * file service. The constructor looks up the log and string services; Init then parses the
 * connection string, keeps a copy of the path and opens or creates the file. Without an open file,
 * a transfer of non-zero length is refused. The kept path also lets control requests ask the host
 * about the file. Close gives up the path and the file, and Destroy runs it before deleting the
 * object.
 */
#include "filerwblock.h"

#include <sys/stat.h>
#include <sys/statvfs.h>

#include <cerrno>
#include <cstring>

#include "core/connection_string.h"
#include "core/os_error.h"
#include "key_values.h"
#include "log_error.h"
#include "rwblock_manager.h"

namespace rwmgm {
namespace {

constexpr char kSource[] = "filerwblock";

}  // namespace

// The services are only looked up here; Init checks for null, because a constructor has no result
// to return.
FileRWBlock::FileRWBlock(api::IMemoryManager* mm, api::IInterface* registry)
    : api::CMemBased<FileRWBlock>(mm),
      m_pLog(registry->Query<api::ILog>(api::kSvcLog)),
      m_pStrings(registry->Query<api::IStringManager>(api::kSvcStringManager)) {}

// Once the path is known, failures collect in r instead of returning at once, so that the argument
// list is released and Close frees the path in one place at the end.
Result FileRWBlock::Init(api::IInterface* registry, const char* text, uint32_t options,
                         bool rawPath) {
    if (registry == nullptr || text == nullptr || m_pMemMgr == nullptr || m_pStrings == nullptr ||
        m_pLog == nullptr) {
        return LogError(m_pLog, api::kErrInvalid, kSource, __LINE__);
    }
    m_readOnly = (options & kOptReadOnly) != 0;
    const bool create = (options & kOptCreate) != 0;

    core::IArgList* list = nullptr;
    const char* path = text;
    Result r = api::kOk;
    if (!rawPath) {
        r = static_cast<Result>(core::CreateArgList(m_pLog, m_pMemMgr, text, &list));
        if (r != api::kOk) {
            return LogError(m_pLog, r, kSource, __LINE__);
        }
        path = list->GetArg("path");
        if (path == nullptr) {
            list->Release();
            return LogError(m_pLog, api::kErrInvalid, kSource, __LINE__,
                            "A 'path' key not found in connection string.");
        }
        const char* expand = list->GetArg("expand");
        // A missing key leaves the flag false, as does a value that does not compare equal to
        // "on".
        m_expand = expand != nullptr && m_pStrings->strcmp(api::kStrUtf8, expand, "on") == 0;
    }

    // The copy must outlive both the caller's text and the argument list released below, because
    // IoControl uses the path later. The extra byte holds the terminator.
    size_t n = std::strlen(path) + 1;
    m_pPath = static_cast<char*>(m_pMemMgr->Malloc(n, uint32_t{0}));
    if (m_pPath == nullptr) {
        r = LogError(m_pLog, api::kErrNoMemory, kSource, __LINE__,
                     "Cannot allocate memory for file path.");
    } else {
        std::memcpy(m_pPath, path, n);
    }
    auto* files = registry->Query<api::IFileIo>(api::kSvcFileIo);
    if (r == api::kOk && files == nullptr) {
        r = LogError(m_pLog, api::kErrInvalid, kSource, __LINE__, "Cannot get FileIo interface.");
    }
    // A bad size is refused before a file is made.
    uint64_t size = 0;
    // Without a "size" key the size stays 0 and the new file is made empty. A raw path has no list
    // to ask, so it skips this step.
    if (r == api::kOk && !rawPath && create) {
        const char* sizeText = list->GetArg("size");
        if (sizeText != nullptr && !ReadNumber(sizeText, 10, 8, &size)) {
            r = LogError(m_pLog, api::kErrInvalid, kSource, __LINE__,
                         "Incorrect value of the key 'size': %s.", sizeText);
        }
    }
    const char* parameters = rawPath ? "" : text;
    // A raw path may be a whole connection string that did not parse.
    RedactedText shown(m_pMemMgr, m_pPath);
    if (r == api::kOk && create) {
        m_pLog->Trace(kTraceMask, kTraceIndent, "Create the file: %s.", shown.c_str());
        r = files->OpenCreate(m_pPath, parameters,
                              api::kFileCreate | api::kFileRead | api::kFileWrite, &m_pFile);
        if (r != api::kOk) {
            m_pFile = nullptr;
            LogError(m_pLog, r, kSource, __LINE__, "Cannot create file: %s.", shown.c_str());
        }
    } else if (r == api::kOk) {
        m_pLog->Trace(kTraceMask, kTraceIndent, "Open a file: %s.", shown.c_str());
        // A read-only open asks for read access and shares reading; otherwise write access is
        // requested and no share flag is given.
        uint32_t flags = api::kFileOpenExisting | api::kFileRead |
                         (m_readOnly ? api::kFileShareRead : api::kFileWrite);
        r = files->OpenCreate(m_pPath, parameters, flags, &m_pFile);
        if (r != api::kOk) {
            m_pFile = nullptr;
            LogError(m_pLog, r, kSource, __LINE__, "Cannot open file: %s.", shown.c_str());
        }
    }
    // Still having kOk here means that OpenCreate succeeded, so m_pFile can be used.
    if (r == api::kOk && !rawPath && create) {
        m_pLog->Trace(kTraceMask, kTraceIndent, "Setting file size for '%s': %llu bytes.",
                      shown.c_str(), static_cast<unsigned long long>(size));
        r = m_pFile->SetSize(size);
        if (r != api::kOk) {
            LogError(m_pLog, r, kSource, __LINE__, "Cannot change file size: %s.", shown.c_str());
        }
    }
    // m_pFile is non-null here only if the file was created and setting its size then failed; a
    // file that could not be created is not deleted. This must come before Close(), which frees
    // the path that Delete needs.
    if (r != api::kOk && create && m_pFile != nullptr) {
        // No half-made file is left behind.
        m_pFile->Close();
        m_pFile = nullptr;
        files->Delete(m_pPath);
    }
    if (list != nullptr) {
        list->Release();
    }
    if (r != api::kOk) {
        Close();
    }
    return r;
}

// The file is asked on each call, so the answer follows its growth. A failed query or a closed
// device also gives 0, so 0 does not prove that the file is empty.
uint64_t FileRWBlock::GetNumberOfBytes() const {
    uint64_t size = 0;
    if (m_pFile == nullptr || m_pFile->GetSize(&size) != api::kOk) {
        return 0;
    }
    return size;
}

// A null buffer is accepted only with a prefetch or verify flag. If both are set, the request goes
// on as a prefetch; a verify that brings a buffer is an ordinary read.
Result FileRWBlock::ReadBytes(const uint64_t& offset, void* buffer, size_t length, uint32_t flags) {
    if (length == 0) {
        return api::kOk;
    }
    const bool prefetch = (flags & api::kRwPrefetch) != 0;
    const bool verify = (flags & api::kRwVerify) != 0;
    if (buffer == nullptr && !prefetch && !verify) {
        return LogError(m_pLog, api::kErrInvalid, kSource, __LINE__);
    }
    if (m_pFile == nullptr) {
        return api::kErrInvalid;
    }
    if (buffer == nullptr && verify && !prefetch) {
        return VerifyRange(offset, length);
    }
    size_t done = 0;
    Result r = m_pFile->ReadBytes(offset, buffer, length, &done, flags & api::kRwPrefetch);
    // A 4096-byte read that starts 1000 bytes before the end gets done = 1000, and the other 3096
    // bytes are zeroed. This also runs when the read failed, so the caller finds no stale bytes in
    // the part not delivered.
    if (buffer != nullptr && done < length) {
        std::memset(static_cast<uint8_t*>(buffer) + done, 0, length - done);
    }
    return r;
}

// A verify request reads the range for real: only a read tells whether the
// file's storage can still deliver it.
Result FileRWBlock::VerifyRange(uint64_t offset, size_t length) {
    constexpr size_t kStep = 256 * 1024;
    // The scratch buffer is never larger than the range. A verify of 600 KiB reads pieces of 256,
    // 256 and 88 KiB into the same buffer.
    const size_t room = length < kStep ? length : kStep;
    void* scratch = m_pMemMgr->Malloc(room, uint32_t{0});
    if (scratch == nullptr) {
        return api::kErrNoMemory;
    }
    Result r = api::kOk;
    for (size_t done = 0; done < length && r == api::kOk;) {
        const size_t n = length - done < room ? length - done : room;
        size_t got = 0;
        r = m_pFile->ReadBytes(offset + done, scratch, n, &got, 0);
        // Advances by the bytes asked for, not by those delivered, so the loop ends even when the
        // range runs past the end of the file. Only an error result makes the verify fail.
        done += n;
    }
    m_pMemMgr->Free(scratch);
    return r;
}

Result FileRWBlock::WriteBytes(const uint64_t& offset, const void* buffer, size_t length,
                               uint32_t flags) {
    if (length == 0) {
        return api::kOk;
    }
    const bool zero = (flags & api::kRwZero) != 0;
    if (buffer == nullptr && !zero) {
        return LogError(m_pLog, api::kErrInvalid, kSource, __LINE__);
    }
    if (m_pFile == nullptr) {
        return api::kErrInvalid;
    }
    if (m_readOnly) {
        return api::kErrReadOnly;
    }
    // A zeroing request drops the caller's buffer and leaves the filling to the file service. No
    // flag but kRwZero is passed on.
    return m_pFile->WriteBytes(offset, zero ? nullptr : buffer, length, nullptr,
                               flags & api::kRwZero);
}

Result FileRWBlock::Flush(uint32_t flags) {
    return m_pFile != nullptr ? m_pFile->Flush(flags) : api::kErrInvalid;
}

Result FileRWBlock::IoControl(size_t code, const void*, size_t, void* out, size_t outLength,
                              size_t* returned) {
    if (code == api::RWIOCTL_IS_CACHED) {
        if (out == nullptr || outLength == 0) {
            return api::kErrInvalid;
        }
        *static_cast<uint8_t*>(out) = 0;
        return api::kOk;
    }
    if (code == api::RWIOCTL_HOST_OBJECT) {
        // A local file of the host: the whole of it.
        struct stat st;
        // The path is given out only if it can stand for the open file: absolute, short enough to
        // leave room for a terminator, naming a regular file, and with the size the open file
        // reports. If one check fails, the request counts as unsupported.
        if (out == nullptr || outLength < sizeof(api::RW_HOST_OBJECT) || m_pPath == nullptr ||
            m_pPath[0] != '/' || std::strlen(m_pPath) >= sizeof(api::RW_HOST_OBJECT::path) ||
            ::stat(m_pPath, &st) != 0 || !S_ISREG(st.st_mode) ||
            uint64_t(st.st_size) != GetNumberOfBytes()) {
            return api::kErrNotSupported;
        }
        auto* host = static_cast<api::RW_HOST_OBJECT*>(out);
        // Clearing the structure first also terminates the path, because the copy below takes only
        // its characters.
        std::memset(host, 0, sizeof *host);
        host->length = GetNumberOfBytes();
        std::memcpy(host->path, m_pPath, std::strlen(m_pPath));
        if (returned != nullptr) {
            *returned = sizeof *host;
        }
        return api::kOk;
    }
    if (code == api::RWIOCTL_GET_FREE_SPACE) {
        if (out == nullptr || outLength != 8 || m_pPath == nullptr) {
            return api::kErrInvalid;
        }
        struct statvfs st;
        if (::statvfs(m_pPath, &st) != 0) {
            // errno is saved first, since the logging calls could change it.
            int error = errno;
            return LogError(m_pLog, core::MapUnixErrorToBaseError(static_cast<uint32_t>(error)),
                            kSource, __LINE__, "statvfs fail with error %d.", error);
        }
        // f_bavail counts the blocks open to unprivileged users in units of f_frsize: 1000000
        // blocks of 4096 bytes give 4096000000. The cast keeps the product in 64 bits.
        uint64_t free = static_cast<uint64_t>(st.f_bavail) * st.f_frsize;
        std::memcpy(out, &free, 8);
        if (returned != nullptr) {
            *returned = 8;
        }
        return api::kOk;
    }
    return api::kErrNotSupported;
}

// Both pointers are nulled, so a second call does nothing; Destroy may well follow a Close already
// made by a failed Init.
Result FileRWBlock::Close() {
    if (m_pPath != nullptr) {
        m_pMemMgr->Free(m_pPath);
        m_pPath = nullptr;
    }
    if (m_pFile != nullptr) {
        m_pFile->Close();
        m_pFile = nullptr;
    }
    return api::kOk;
}

// The destructor is private, so the object is deleted here; it must not be touched afterwards.
void FileRWBlock::Destroy() {
    Close();
    delete this;
}

}  // namespace rwmgm
