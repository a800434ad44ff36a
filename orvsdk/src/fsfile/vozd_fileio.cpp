#include "fsfile/vozd_fileio.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <new>

#include "archive/arc_file.h"
#include "enginedev/orvrwblk.h"
#include "runtime/error_text.h"
#include "runtime/services.h"
#include "stub1/arc/vozd_file.h"
#include "stub1/engine_services.h"
#include "stub1/model_root.h"
#include "stub1/part.h"
#include "stub1/vhd/drive_address.h"
#include "vozd/src/manager/vozd_api.h"

namespace {

// Share values of the file layer.
constexpr uint32_t kShareRead = 48;
constexpr uint32_t kShareOther = 96;
constexpr uint32_t kShareAll = 192;
constexpr uint32_t kShareProbe = 16;

// The host's question for a full volume; answer 1 asks for another try.
constexpr int32_t kQuestionNoSpace = 34;
constexpr int32_t kNoSpaceRecord = 3;
constexpr int32_t kAnswerRetry = 1;

constexpr uint32_t kPrefetch = 0x40000000;
constexpr uint32_t kWriteZeros = 0x80000000;

// The file layer moves 32-bit lengths; longer transfers go in pieces.
constexpr size_t kPiece = size_t{1} << 30;
constexpr size_t kZeroChunk = size_t{1} << 20;

bool StartsWithNoCase(const char* text, const char* prefix) {
    for (; *prefix != '\0'; ++text, ++prefix) {
        char c = *text;
        if (c >= 'A' && c <= 'Z') {
            c = char(c - 'A' + 'a');
        }
        if (c != *prefix) {
            return false;
        }
    }
    return true;
}

// A parsed address: the file-layer object for it and the path to hand that
// object. Both are released unless taken.
struct ParsedPath {
    CNAFile* file = nullptr;
    char* pure = nullptr;
    ObjID_tag id{};

    ParsedPath() = default;
    ParsedPath(const ParsedPath&) = delete;
    ParsedPath& operator=(const ParsedPath&) = delete;
    ~ParsedPath() {
        delete file;
        std::free(pure);
    }
};

char* CopyPurePath(const char* address, const char* pure) {
    const size_t n = std::strlen(pure);
    char* copy = static_cast<char*>(std::malloc(n + 1));
    if (copy == nullptr) {
        return nullptr;
    }
    std::memcpy(copy, pure, n + 1);
    size_t from = 0;
    // A server named by two leading slashes keeps the backslash form the
    // network layer expects.
    if (std::strncmp(address, "smb://", 6) == 0 && n > 2 && pure[0] == '/' && pure[1] == '/') {
        copy[0] = '\\';
        copy[1] = '\\';
        from = 2;
    }
    for (size_t i = from; i < n; ++i) {
        if (copy[i] == '\\') {
            copy[i] = '/';
        }
    }
    return copy;
}

uint32_t ParsePath(const char* address, bool writeIntent, ParsedPath* out) {
    if (address == nullptr || out == nullptr) {
        return api::kErrInvalid;
    }
    if (StartsWithNoCase(address, "esx://")) {
        out->file = CreateEsxFile();
        if (out->file == nullptr) {
            return api::kEngNotSupported;
        }
        out->pure = CopyPurePath("", address);
        return out->pure != nullptr ? 0 : api::kEngNoMemory;
    }
    const char* pure = nullptr;
    RWBlockCredentials credentials{};
    if (uint32_t r = CreateObjIDFromAddress(address, &out->id, &pure, &credentials); r != 0) {
        return r;
    }
    out->pure = CopyPurePath(address, pure != nullptr ? pure : address);
    if (out->pure == nullptr) {
        return api::kEngNoMemory;
    }
    if (CBaseObj::IsPartObj(out->id.kind)) {
        CModelRoot* manager = CModelRoot::FromRootHandle(0);
        if (manager == nullptr) {
            return api::kEngBadParam;
        }
        CBaseObj* obj = manager->GetObjByID(&out->id, 0, 1, nullptr);
        // A partition that is not there is an error: its path taken as a
        // local one would create or overwrite files elsewhere.
        if (!CPartition::Valid(obj)) {
            return api::kEngPartNotFound;
        }
        auto* partition = static_cast<CPartition*>(obj);
        if (writeIntent) {
            out->file = CreateOrvVozdFile(partition, 0);
        }
        if (out->file == nullptr) {
            out->file = CreateOrvVozdFile(partition, 1);
        }
        if (out->file == nullptr) {
            uint32_t error = partition->GetLastError();
            return error != 0 ? error : api::kEngNoMemory;
        }
        return 0;
    }
    out->file = CreateArcFile();
    if (out->file == nullptr) {
        return api::kEngNoMemory;
    }
    if (credentials.kind == 1) {
        out->file->SmbSetCredentials(credentials.user, credentials.password);
    }
    return 0;
}

// The file layer takes a network path's server part with backslashes.
uint32_t MakeParents(CNAFile* file, char* pure) {
    const bool server = pure[0] == '/' && pure[1] == '/';
    if (server) {
        pure[0] = pure[1] = '\\';
    }
    uint32_t r = file->InternalMakeDir(pure, 1);
    if (server) {
        pure[0] = pure[1] = '/';
    }
    return r;
}

uint32_t Mapped(uint32_t r) {
    return MapVozError(int32_t(r));
}

// A full volume: the host may free room and ask for another try.
bool RetryAfterNoSpace(uint32_t r) {
    if (Mapped(r) != api::kEngNoSpace || CritAns == nullptr) {
        return false;
    }
    int32_t record = kNoSpaceRecord;
    return CritAns(kQuestionNoSpace, &record) == kAnswerRetry;
}

}  // namespace

// --- VOZD_File ----------------------------------------------------------------

VOZD_File* VOZD_File::Create(CNAFile* file) {
    if (file == nullptr) {
        return nullptr;
    }
    void* memory = std::malloc(sizeof(VOZD_File));
    return memory != nullptr ? new (memory) VOZD_File(file) : nullptr;
}

VOZD_File::~VOZD_File() {
    delete m_file;
}

api::Result VOZD_File::Close() {
    uint32_t r = m_file->CloseFile();
    this->~VOZD_File();
    std::free(this);
    return r;
}

void VOZD_File::Discard() {
    this->~VOZD_File();
    std::free(this);
}

api::Result VOZD_File::GetSize(uint64_t* size) {
    if (size == nullptr) {
        return kNaFail;
    }
    uint64_t n = m_file->GetFileSize();
    if (n == kNaBadSize) {
        return api::kErrRead;
    }
    *size = n;
    return 0;
}

api::Result VOZD_File::SetSize(const uint64_t& size) {
    for (;;) {
        uint32_t r = m_file->SetFileSize(size);
        if (r == 0 || !RetryAfterNoSpace(r)) {
            return r;
        }
    }
}

api::Result VOZD_File::ReadBytes(const uint64_t& offset, void* buffer, size_t length) {
    return ReadBytes(offset, buffer, length, nullptr, 0);
}

api::Result VOZD_File::ReadBytes(const uint64_t& offset, void* buffer, size_t length, size_t* done,
                                 uint32_t flags) {
    if (done != nullptr) {
        *done = 0;
    }
    if (buffer == nullptr) {
        // The file layer keeps no cache to warm: a prefetch has nothing to
        // do, and any other read needs somewhere to put the data.
        return (flags & kPrefetch) != 0 ? api::kOk : api::kErrInvalid;
    }
    auto* p = static_cast<uint8_t*>(buffer);
    size_t total = 0;
    while (total < length) {
        const uint32_t piece = uint32_t(std::min(length - total, kPiece));
        uint32_t got = 0;
        if (uint32_t r = m_file->ReadFileEx(p + total, piece, offset + total, &got); r != 0) {
            if (done != nullptr) {
                *done = total;
            }
            return r;
        }
        total += std::min<size_t>(got, piece);
        if (got < piece) {
            break;
        }
    }
    if (done != nullptr) {
        *done = total;
    }
    return 0;
}

api::Result VOZD_File::Prefetch(const uint64_t& offset, size_t length, uint32_t flags) {
    return ReadBytes(offset, nullptr, length, nullptr, flags | kPrefetch);
}

api::Result VOZD_File::WriteBytes(const uint64_t& offset, const void* data, size_t length) {
    return WriteBytes(offset, data, length, nullptr, 0);
}

api::Result VOZD_File::WriteData(uint64_t offset, const void* data, size_t length, size_t* done) {
    auto* p = static_cast<const uint8_t*>(data);
    size_t total = 0;
    uint32_t r = 0;
    while (total < length) {
        const uint32_t piece = uint32_t(std::min(length - total, kPiece));
        uint32_t put = 0;
        r = m_file->WriteFileEx(p + total, piece, offset + total, &put);
        if (r != 0) {
            break;
        }
        total += std::min<size_t>(put, piece);
        if (put < piece) {
            // A short write with no reason given: the volume is full.
            r = api::kErrWrite;
            break;
        }
    }
    if (done != nullptr) {
        *done = total;
    }
    return r;
}

api::Result VOZD_File::WriteZeros(uint64_t offset, size_t length, size_t* done) {
    const size_t chunk = std::min(length, kZeroChunk);
    void* zeros = std::calloc(chunk != 0 ? chunk : 1, 1);
    if (zeros == nullptr) {
        return api::kErrNoMemory;
    }
    size_t total = 0;
    uint32_t r = 0;
    while (total < length) {
        const size_t n = std::min(length - total, chunk);
        size_t put = 0;
        r = WriteBytes(offset + total, zeros, n, &put, 0);
        total += put;
        if (r != 0) {
            break;
        }
    }
    std::free(zeros);
    if (done != nullptr) {
        *done = total;
    }
    return r;
}

api::Result VOZD_File::WriteBytes(const uint64_t& offset, const void* data, size_t length,
                                  size_t* done, uint32_t flags) {
    if (done != nullptr) {
        *done = 0;
    }
    if ((flags & kWriteZeros) != 0) {
        return WriteZeros(offset, length, done);
    }
    if (data == nullptr && length != 0) {
        return api::kErrInvalid;
    }
    for (;;) {
        uint32_t r = WriteData(offset, data, length, done);
        if (r == 0 || !RetryAfterNoSpace(r)) {
            return r;
        }
    }
}

api::Result VOZD_File::Zero(const uint64_t& offset, size_t length) {
    return WriteBytes(offset, nullptr, length, nullptr, kWriteZeros);
}

api::Result VOZD_File::Flush(uint32_t) {
    return m_file->Flush();
}

api::Result VOZD_File::GetTimes(uint64_t* creation, uint64_t* modification, uint64_t* access) {
    return m_file->GetFileTimes(creation, access, modification);
}

api::Result VOZD_File::GetFileInfo(api::FileInfo*) {
    return 0;
}

// --- VOZD_FileIo --------------------------------------------------------------

VOZD_FileIo* VOZD_FileIo::Create() {
    return new (std::nothrow) VOZD_FileIo();
}

VOZD_FileIo& VOZD_FileIo::Instance() {
    static VOZD_FileIo instance;
    return instance;
}

void VOZD_FileIo::Destroy() {
    if (this != &Instance()) {
        delete this;
    }
}

api::Result VOZD_FileIo::AddNetConnection(const char*, const char*, const char*, uint32_t*) {
    return api::kErrNotSupported;
}

api::Result VOZD_FileIo::RemoveNetConnection(uint32_t, bool) {
    return api::kErrNotSupported;
}

api::Result VOZD_FileIo::OpenCreate(const char* path, const char*, uint32_t flags,
                                    api::IFile** out) {
    if (path == nullptr || out == nullptr) {
        return api::kErrInvalid;
    }
    *out = nullptr;
    const bool openExisting = (flags & api::kFileOpenExisting) != 0;
    const bool create = (flags & api::kFileCreate) != 0 && !openExisting;
    const uint32_t mode = openExisting ? kNaOpenExisting : create ? kNaCreate : 0;
    uint32_t access = 0;
    if ((flags & api::kFileRead) != 0) {
        access |= kNaRead;
    }
    if ((flags & api::kFileWrite) != 0) {
        access |= kNaWrite;
    }
    const uint32_t share = (flags & api::kFileShareRead)    ? kShareRead
                           : (flags & api::kFileShareOther) ? kShareOther
                                                            : kShareAll;
    ParsedPath parsed;
    const bool writeIntent = (flags & (api::kFileCreate | api::kFileWrite)) != 0;
    if (uint32_t r = ParsePath(path, writeIntent, &parsed); r != 0) {
        return r;
    }
    if (create) {
        if (uint32_t r = MakeParents(parsed.file, parsed.pure); r != 0) {
            return Mapped(r);
        }
    }
    if (uint32_t r = parsed.file->OpenCreateFile(parsed.pure, mode, access, share); r != 0) {
        return Mapped(r);
    }
    VOZD_File* file = VOZD_File::Create(parsed.file);
    if (file == nullptr) {
        parsed.file->CloseFile();
        return api::kErrNoMemory;
    }
    parsed.file = nullptr;
    *out = file;
    return 0;
}

api::Result VOZD_FileIo::Exists(const char* path, int* exists) {
    if (path == nullptr || exists == nullptr) {
        return api::kErrInvalid;
    }
    *exists = 0;
    ParsedPath parsed;
    if (uint32_t r = ParsePath(path, false, &parsed); r != 0) {
        return r;
    }
    if (parsed.file->OpenCreateFile(parsed.pure, kNaOpenExisting, kNaRead, kShareProbe) == 0) {
        *exists = 1;
        parsed.file->CloseFile();
    }
    return 0;
}

api::Result VOZD_FileIo::Delete(const char* path) {
    if (path == nullptr) {
        return api::kErrInvalid;
    }
    ParsedPath parsed;
    if (uint32_t r = ParsePath(path, true, &parsed); r != 0) {
        return r;
    }
    return Mapped(parsed.file->DeleteFile(parsed.pure));
}

api::Result VOZD_FileIo::MkDir(const char* path) {
    if (path == nullptr) {
        return api::kErrInvalid;
    }
    ParsedPath parsed;
    if (uint32_t r = ParsePath(path, true, &parsed); r != 0) {
        return r;
    }
    // A parent that cannot be made shows in MakeDir's own result.
    MakeParents(parsed.file, parsed.pure);
    return Mapped(parsed.file->MakeDir(parsed.pure));
}

api::Result VOZD_FileIo::Rename(const char* oldPath, const char* newPath) {
    if (oldPath == nullptr || newPath == nullptr) {
        return api::kErrInvalid;
    }
    ParsedPath from;
    ParsedPath to;
    if (uint32_t r = ParsePath(oldPath, true, &from); r != 0) {
        return r;
    }
    if (uint32_t r = ParsePath(newPath, true, &to); r != 0) {
        return r;
    }
    // The first path's object renames within its own namespace; a target on
    // another object would name a different file there.
    if (std::memcmp(&from.id, &to.id, sizeof from.id) != 0) {
        return api::kEngNotSupported;
    }
    return Mapped(from.file->Rename(from.pure, to.pure));
}

api::Result VOZD_FileIo::FindFirst(const char*, void**, api::FileInfo*) {
    return api::kErrNotSupported;
}

api::Result VOZD_FileIo::FindNext(void*, api::FileInfo*) {
    return api::kErrNotSupported;
}

api::Result VOZD_FileIo::FindClose(void*) {
    return api::kErrNotSupported;
}

api::Result VOZD_FileIo::GetFileInfo(const char* path, api::FileInfo* info) {
    void* search = nullptr;
    api::Result r = FindFirst(path, &search, info);
    if (r == 0) {
        FindClose(search);
    }
    return r;
}

api::Result VOZD_FileIo::GetVolumeInfo(const char*, api::VolumeInfo*) {
    return api::kErrNotSupported;
}

const char* VOZD_FileIo::GetPurePath(const char* path) {
    if (path == nullptr) {
        return nullptr;
    }
    const char* pure = nullptr;
    if (CreateObjIDFromAddress(path, nullptr, &pure, nullptr) != 0 || pure == nullptr ||
        *pure == '\0') {
        return path;
    }
    return pure;
}

api::Result VOZD_FileIo::SetParameters(const char*) {
    return api::kErrNotSupported;
}

// --- Exports ------------------------------------------------------------------

api::IFileIo* VOZD_GetFileIo() {
    return &VOZD_FileIo::Instance();
}

void VOZD_InstallEngineFileIo() {
    SetEngineFileService(VOZD_GetFileIo());
}

CNAFile* VOZDCreateArcFileObject(api::IDeviceRWBlock* device) {
    if (device == nullptr) {
        VOZDSetLastError(api::kErrInvalid);
        return nullptr;
    }
    CNAFile* file = CreateVozdFile(device);
    VOZDSetLastError(file != nullptr ? api::kOk : api::kErrNoMemory);
    return file;
}
