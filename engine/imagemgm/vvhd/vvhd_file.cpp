#include "imagemgm/vvhd/vvhd_file.h"

#include <cstring>

#include "base/byte_order.h"
#include "core/api/rwblock.h"
#include "hash/api/hash.h"
#include "imagemgm/base/imutil.h"

namespace imagemgm {
namespace {

constexpr char kSource[] = "imagemgm/src/vvhd/vvhddisk";
constexpr uint32_t kPassThroughFlag = 0x2000;  // image flag
constexpr uint32_t kPassThrough = 0x200000;    // file-service flag
constexpr uint32_t kWriteExtra = 0x100000;
constexpr uint32_t kPartsHead = 52;
constexpr uint32_t kPartsEntry = 24;
// A parts info names no more parts than this; more is damage.
constexpr uint32_t kMaxParts = 100000;
constexpr uint64_t kMaxSeries = uint64_t{1} << 50;

using base::LoadLe32;
using base::LoadLe64;
using base::StoreLe32;
using base::StoreLe64;

Result Log(api::ILog* log, Result code, int line) {
    if (log != nullptr) {
        log->Error(static_cast<int32_t>(code), kSource, static_cast<uint64_t>(line));
    }
    return code;
}

}  // namespace

uint32_t create_next_vvhd_name(const char* path, uint32_t partNumber, char* out) {
    if (path == nullptr) {
        return 0;
    }
    const uint32_t length = safe_strlen(path);
    if (partNumber == 0) {
        if (out != nullptr) {
            std::memcpy(out, path, length + 1);
        }
        return length + 1;
    }
    const char* name = nullptr;
    const char* extension = nullptr;
    parse_path(path, &name, &extension);
    // Up to the last dot of the name, or the whole path without one.
    uint32_t stem = static_cast<uint32_t>(extension - path);
    if (stem > 0 && path[stem - 1] == '.') {
        --stem;
    }
    char number[16];
    uint32_t digits = 0;
    if (partNumber < 100) {
        number[0] = 'v';
        digits = 1 + num2str(partNumber, number + 1, sizeof number - 1, 2, 10, false);
    } else {
        digits = num2str(partNumber, number, sizeof number, 3, 10, false);
    }
    const uint32_t need = stem + 1 + digits + 1;
    if (out == nullptr) {
        return need < length + 1 ? length + 1 : need;
    }
    std::memcpy(out, path, stem);
    out[stem] = '.';
    std::memcpy(out + stem + 1, number, digits);
    out[stem + 1 + digits] = '\0';
    return need;
}

// ---- one part ------------------------------------------------------------------

CFilePart::~CFilePart() {
    Close();
    m_pMemMgr->Free(m_pPath);
}

Result CFilePart::CopyPath(const char* path) {
    const size_t n = std::strlen(path) + 1;
    auto* copy = static_cast<char*>(m_pMemMgr->Malloc(n, uint32_t{0}));
    if (copy == nullptr) {
        return Log(m_pLog, api::kErrNoMemory, __LINE__);
    }
    std::memcpy(copy, path, n);
    m_pMemMgr->Free(m_pPath);
    m_pPath = copy;
    return api::kOk;
}

Result CFilePart::Defer(api::IFileIo* files, const char* path, uint32_t mode, uint32_t imageFlags) {
    if (files == nullptr || path == nullptr || m_pPath != nullptr) {
        return Log(m_pLog, api::kErrInvalid, __LINE__);
    }
    Result r = CopyPath(path);
    if (r != api::kOk) {
        return r;
    }
    m_pFiles = files;
    m_mode = mode;
    m_disposition = api::kFileOpenExisting;
    m_imageFlags = imageFlags;
    return api::kOk;
}

Result CFilePart::PartOpenCreate(api::IFileIo* files, const char* path, uint32_t mode,
                                 uint32_t disposition, uint32_t imageFlags) {
    if (files == nullptr || m_pFile != nullptr || (path != nullptr && m_pPath != nullptr) ||
        (path == nullptr && m_pPath == nullptr)) {
        return Log(m_pLog, api::kErrInvalid, __LINE__);
    }
    const char* name = path != nullptr ? path : m_pPath;
    uint32_t word = mode | disposition | api::kFileCached;
    if ((mode & api::kFileWrite) != 0) {
        word |= kWriteExtra;
    }
    if ((imageFlags & kPassThroughFlag) != 0) {
        word |= kPassThrough;
    }
    api::IFile* file = nullptr;
    Result r = files->OpenCreate(name, "", word, &file);
    if (r == api::kOk && file == nullptr) {
        r = api::kErrNotFound;
    }
    if (r != api::kOk) {
        if (m_pLog != nullptr) {
            m_pLog->Trace(api::kLogTrace, 6, "OpenCreate mode&flags=0x%x %s\n", word,
                          files->GetPurePath(name));
        }
        return Log(m_pLog, r, __LINE__);
    }
    if (path != nullptr) {
        uint64_t size = 0;
        r = file->GetSize(&size);
        if (r == api::kOk) {
            r = CopyPath(path);
        }
        if (r != api::kOk) {
            file->Close();
            return Log(m_pLog, r, __LINE__);
        }
        m_size = size;
        m_pFiles = files;
        m_mode = mode;
        m_disposition = disposition;
        m_imageFlags = imageFlags;
    }
    m_pFile = file;
    uint64_t accessed = 0;
    m_pFile->GetTimes(&m_creationTime, &m_modificationTime, &accessed);
    return api::kOk;
}

Result CFilePart::Open() {
    return PartOpenCreate(m_pFiles, nullptr, m_mode, api::kFileOpenExisting, m_imageFlags);
}

Result CFilePart::Close() {
    if (m_pFile == nullptr) {
        return api::kOk;
    }
    uint64_t accessed = 0;
    m_pFile->GetTimes(&m_creationTime, &m_modificationTime, &accessed);
    Result r = m_pFile->Close();
    m_pFile = nullptr;
    return r == api::kOk ? r : Log(m_pLog, r, __LINE__);
}

Result CFilePart::ReadBytes(uint64_t offset, void* buffer, size_t length) {
    if (m_pFile == nullptr) {
        Result r = Open();
        if (r != api::kOk) {
            return r;
        }
    }
    size_t done = 0;
    Result r = m_pFile->ReadBytes(offset, buffer, length, &done, 0);
    if (r == api::kOk && done != length) {
        r = api::kErrRead;  // the part ends before its recorded size
    }
    return r == api::kOk ? r : Log(m_pLog, r, __LINE__);
}

Result CFilePart::WriteBytes(uint64_t offset, const void* data, size_t length) {
    if (m_pFile == nullptr) {
        Result r = Open();
        if (r != api::kOk) {
            return r;
        }
    }
    if (offset + length > m_size) {
        m_size = offset + length;
    }
    size_t done = 0;
    Result r = m_pFile->WriteBytes(offset, data, length, &done, 0);
    if (r == api::kOk && done != length) {
        r = api::kErrWrite;
    }
    return r == api::kOk ? r : Log(m_pLog, r, __LINE__);
}

Result CFilePart::Prefetch(uint64_t offset, size_t length, uint32_t flags) {
    if (m_pFile == nullptr) {
        Result r = Open();
        if (r != api::kOk) {
            return r;
        }
    }
    return m_pFile->Prefetch(offset, length, flags);
}

Result CFilePart::Flush() {
    if (m_pFile == nullptr) {
        return api::kOk;
    }
    Result r = m_pFile->Flush(0);
    return r == api::kOk ? r : Log(m_pLog, r, __LINE__);
}

// ---- the series ------------------------------------------------------------------

ExtentFile::ExtentFile(api::IMemoryManager* mm, api::ILog* log, api::IFileIo* files)
    : api::CMemBased<ExtentFile>(mm), m_pLog(log), m_pFiles(files) {}

ExtentFile::~ExtentFile() {
    while (m_pLast != nullptr) {
        DestroyLast();
    }
}

Result ExtentFile::Report(Result code, int line) const {
    return Log(m_pLog, code, line);
}

CFilePart* ExtentFile::At(uint32_t i) const {
    CFilePart* p = m_pFirst;
    for (; p != nullptr && i != 0; --i) {
        p = p->m_pNext;
    }
    return p;
}

uint32_t ExtentFile::GetOpenParts() const {
    uint32_t n = 0;
    for (CFilePart* p = m_pFirst; p != nullptr; p = p->m_pNext) {
        n += p->IsOpen() ? 1 : 0;
    }
    return n;
}

void ExtentFile::TrimOpenParts(const CFilePart* keep) {
    // Close the least recently used open parts until at most the limit stay
    // open, counting `keep` (about to be used) among them.
    for (;;) {
        uint32_t open = keep != nullptr && !keep->IsOpen() ? 1 : 0;
        CFilePart* oldest = nullptr;
        for (CFilePart* p = m_pFirst; p != nullptr; p = p->m_pNext) {
            if (!p->IsOpen()) {
                continue;
            }
            ++open;
            if (p != keep && (oldest == nullptr || p->m_lastUse < oldest->m_lastUse)) {
                oldest = p;
            }
        }
        if (open <= kVvhdMaxOpenParts || oldest == nullptr) {
            return;
        }
        oldest->Close();
    }
}

Result ExtentFile::Use(CFilePart* part) {
    part->m_lastUse = ++m_clock;
    if (!part->IsOpen()) {
        TrimOpenParts(part);
    }
    return api::kOk;
}

void ExtentFile::Append(CFilePart* part) {
    part->m_pPrev = m_pLast;
    part->m_pNext = nullptr;
    if (m_pLast != nullptr) {
        m_pLast->m_pNext = part;
    } else {
        m_pFirst = part;
    }
    m_pLast = part;
    ++m_parts;
    part->m_lastUse = ++m_clock;
}

void ExtentFile::DestroyLast() {
    CFilePart* part = m_pLast;
    if (part == nullptr) {
        return;
    }
    m_pLast = part->m_pPrev;
    if (m_pLast != nullptr) {
        m_pLast->m_pNext = nullptr;
    } else {
        m_pFirst = nullptr;
    }
    --m_parts;
    part->Close();
    if (m_deleteOnExit && part->GetPath() != nullptr && m_pFiles != nullptr) {
        m_pFiles->Delete(part->GetPath());
    }
    delete part;
}

bool ExtentFile::ReadIdentifier(const char* path, uint8_t id[16]) {
    int exists = 0;
    if (m_pFiles == nullptr || m_pFiles->Exists(path, &exists) != api::kOk || exists == 0) {
        return false;
    }
    api::IFile* file = nullptr;
    if (m_pFiles->OpenCreate(path, "", api::kFileRead | api::kFileOpenExisting, &file) !=
            api::kOk ||
        file == nullptr) {
        return false;
    }
    uint8_t frame[48] = {};
    size_t done = 0;
    Result r = file->ReadBytes(0, frame, sizeof frame, &done, 0);
    file->Close();
    if (r != api::kOk || done != sizeof frame || LoadLe32(frame) != kVvhdDescriptorMagic ||
        safe_memchk(frame + 32, 0, 16)) {
        return false;
    }
    std::memcpy(id, frame + 32, 16);
    return true;
}

Result ExtentFile::DeleteFiles(const char* path, uint32_t first, const uint8_t* id) {
    if (first == ~uint32_t{0}) {
        return api::kOk;
    }
    if (m_naming == nullptr) {
        m_pendingDelete = first;
        return api::kOk;
    }
    m_pendingDelete = ~uint32_t{0};
    for (uint32_t n = first; n < kMaxParts; ++n) {
        const uint32_t length = m_naming(path, n, nullptr);
        auto* name = static_cast<char*>(m_pMemMgr->Malloc(length + 1, uint32_t{0}));
        if (name == nullptr) {
            return Report(api::kErrNoMemory, __LINE__);
        }
        m_naming(path, n, name);
        // A file of that name that is not a part of the replaced extent
        // is someone else's: it stays, and so does everything after it.
        uint8_t found[16];
        const bool ours = ReadIdentifier(name, found) && std::memcmp(found, id, 16) == 0;
        const bool gone = ours && m_pFiles->Delete(name) == api::kOk;
        m_pMemMgr->Free(name);
        if (!gone) {
            break;
        }
    }
    return api::kOk;
}

void ExtentFile::SetHelper(PartNameFn naming) {
    m_naming = naming;
    if (m_pendingDelete != ~uint32_t{0} && m_pFirst != nullptr) {
        DeleteFiles(m_pFirst->GetPath(), m_pendingDelete, m_staleId);
    }
}

Result ExtentFile::ExtentOpenCreate(const char* path, uint32_t mode, uint32_t disposition,
                                    bool deferred, uint32_t imageFlags) {
    if (path == nullptr) {
        return Report(api::kErrInvalid, __LINE__);
    }
    auto* part = api::MemNew<CFilePart>(m_pMemMgr, m_pMemMgr, m_pLog);
    if (part == nullptr) {
        return Report(api::kErrNoMemory, __LINE__);
    }
    TrimOpenParts(nullptr);
    bool stale = false;
    if (disposition == api::kFileCreate && m_pFirst == nullptr) {
        // What the file being replaced was, before it is gone.
        stale = ReadIdentifier(path, m_staleId);
    }
    Result r = deferred ? part->Defer(m_pFiles, path, mode, imageFlags)
                        : part->PartOpenCreate(m_pFiles, path, mode, disposition, imageFlags);
    if (r != api::kOk) {
        delete part;
        return Report(r, __LINE__);
    }
    if (m_pFirst == nullptr) {
        m_mode = mode;
        m_disposition = disposition;
        m_imageFlags = imageFlags;
    }
    Append(part);
    TrimOpenParts(nullptr);
    if (stale) {
        DeleteFiles(path, 1, m_staleId);
    }
    return api::kOk;
}

Result ExtentFile::CreatePart() {
    if (m_pFirst == nullptr || m_naming == nullptr) {
        return Report(api::kErrInvalid, __LINE__);
    }
    const uint32_t length = m_naming(m_pFirst->GetPath(), m_parts, nullptr);
    auto* name = static_cast<char*>(m_pMemMgr->Malloc(length + 1, uint32_t{0}));
    if (name == nullptr) {
        return Report(api::kErrNoMemory, __LINE__);
    }
    m_naming(m_pFirst->GetPath(), m_parts, name);
    Result r = ExtentOpenCreate(name, m_mode, api::kFileCreate, false, m_imageFlags);
    m_pMemMgr->Free(name);
    return r;
}

CFilePart* ExtentFile::Find(uint64_t offset, uint64_t* inside, bool stopAtLast) const {
    for (CFilePart* p = m_pFirst; p != nullptr; p = p->m_pNext) {
        if (offset < p->m_size || (stopAtLast && p->m_pNext == nullptr)) {
            *inside = offset;
            return p;
        }
        offset -= p->m_size;
    }
    return nullptr;
}

Result ExtentFile::GetSize(uint64_t* size) {
    if (size == nullptr) {
        return Report(api::kErrInvalid, __LINE__);
    }
    uint64_t total = 0;
    for (CFilePart* p = m_pFirst; p != nullptr; p = p->m_pNext) {
        total += p->m_size;
    }
    *size = total;
    return api::kOk;
}

Result ExtentFile::ReadBytes(const uint64_t& offset, void* buffer, size_t length, size_t* done,
                             uint32_t flags) {
    if (done != nullptr) {
        *done = 0;
    }
    if ((flags & api::kRwPrefetch) != 0) {
        return Prefetch(offset, length, flags);
    }
    if (m_pFirst == nullptr || buffer == nullptr || length > m_maxPartSize) {
        return Report(api::kErrInvalid, __LINE__);
    }
    uint64_t inside = 0;
    CFilePart* part = Find(offset, &inside, false);
    if (part == nullptr || length > part->m_size - inside) {
        return Report(api::kErrInvalid, __LINE__);
    }
    Use(part);
    Result r = part->ReadBytes(inside, buffer, length);
    if (r != api::kOk) {
        return Report(r, __LINE__);
    }
    if (done != nullptr) {
        *done = length;
    }
    return api::kOk;
}

Result ExtentFile::Prefetch(const uint64_t& offset, size_t length, uint32_t flags) {
    uint64_t inside = 0;
    CFilePart* part = m_pFirst != nullptr ? Find(offset, &inside, false) : nullptr;
    if (part == nullptr || length > part->m_size - inside) {
        return Report(api::kErrInvalid, __LINE__);
    }
    Use(part);
    return part->Prefetch(inside, length, flags);
}

Result ExtentFile::WriteBytes(const uint64_t& offset, const void* data, size_t length, size_t* done,
                              uint32_t) {
    if (done != nullptr) {
        *done = 0;
    }
    if (m_pFirst == nullptr || length > m_maxPartSize) {
        return Report(api::kErrInvalid, __LINE__);
    }
    if ((m_mode & api::kFileWrite) == 0) {
        return Report(api::kErrReadOnly, __LINE__);
    }
    uint64_t inside = 0;
    CFilePart* part = Find(offset, &inside, true);
    if (part == nullptr || inside > part->m_size || inside > m_maxPartSize) {
        return Report(api::kErrInvalid, __LINE__);
    }
    if (length > m_maxPartSize - inside) {
        // Only an append may move on to a new part: the range then starts
        // the next part at the same series offset.
        if (part != m_pLast || inside != part->m_size) {
            return Report(api::kErrInvalid, __LINE__);
        }
        Result r = CreatePart();
        if (r != api::kOk) {
            return Report(r, __LINE__);
        }
        part = m_pLast;
        inside = 0;
    }
    Use(part);
    Result r = api::kOk;
    if (data == nullptr) {
        if (inside + length > part->m_size) {
            part->m_size = inside + length;
        }
    } else {
        r = part->WriteBytes(inside, data, length);
    }
    if (r != api::kOk) {
        return Report(r, __LINE__);
    }
    if (done != nullptr) {
        *done = length;
    }
    return api::kOk;
}

Result ExtentFile::Zero(const uint64_t& offset, size_t length) {
    size_t done = 0;
    return WriteBytes(offset, nullptr, length, &done, 0);
}

Result ExtentFile::Flush(uint32_t) {
    for (CFilePart* p = m_pFirst; p != nullptr; p = p->m_pNext) {
        Result r = p->Flush();
        if (r != api::kOk) {
            return Report(r, __LINE__);
        }
    }
    return api::kOk;
}

Result ExtentFile::GetTimes(uint64_t* creation, uint64_t* modification, uint64_t* access) {
    uint64_t c = 0;
    uint64_t m = 0;
    for (CFilePart* p = m_pFirst; p != nullptr; p = p->m_pNext) {
        c = p->m_creationTime > c ? p->m_creationTime : c;
        m = p->m_modificationTime > m ? p->m_modificationTime : m;
    }
    if (creation != nullptr) {
        *creation = c;
    }
    if (modification != nullptr) {
        *modification = m;
    }
    if (access != nullptr) {
        *access = m;
    }
    return api::kOk;
}

Result ExtentFile::OpenParts(PartNameFn naming, uint32_t* count) {
    if (naming == nullptr || m_pFirst == nullptr) {
        return Report(api::kErrInvalid, __LINE__);
    }
    uint32_t limit = count != nullptr && *count != 0 ? *count : 10000000;
    if (count != nullptr) {
        *count = 0;
    }
    const uint32_t before = m_parts;
    Result r = api::kOk;
    while (m_parts < limit + 1 && m_parts < kMaxParts) {
        const uint32_t length = naming(m_pFirst->GetPath(), m_parts, nullptr);
        auto* name = static_cast<char*>(m_pMemMgr->Malloc(length + 1, uint32_t{0}));
        if (name == nullptr) {
            r = Report(api::kErrNoMemory, __LINE__);
            break;
        }
        naming(m_pFirst->GetPath(), m_parts, name);
        int exists = 0;
        r = m_pFiles->Exists(name, &exists);
        if (r != api::kOk || exists == 0) {
            m_pMemMgr->Free(name);
            break;
        }
        r = ExtentOpenCreate(name, m_mode, api::kFileOpenExisting, false, m_imageFlags);
        m_pMemMgr->Free(name);
        if (r != api::kOk) {
            break;
        }
    }
    if (r != api::kOk) {
        while (m_parts > before) {
            const bool keep = m_deleteOnExit;
            m_deleteOnExit = false;  // found on disk: not ours to delete
            DestroyLast();
            m_deleteOnExit = keep;
        }
        return Report(r, __LINE__);
    }
    if (count != nullptr) {
        *count = m_parts - before;
    }
    return api::kOk;
}

Result ExtentFile::DestroyParts(uint32_t n) {
    while (n-- != 0 && m_pLast != nullptr) {
        DestroyLast();
    }
    return api::kOk;
}

const char* ExtentFile::GetPartPath(uint32_t i) {
    CFilePart* p = At(i);
    return p != nullptr ? p->GetPath() : nullptr;
}

Result ExtentFile::GetPartInfo(uint32_t i, ImageFileInfo* info) {
    if (info == nullptr) {
        return Report(api::kErrInvalid, __LINE__);
    }
    std::memset(info, 0, sizeof *info);
    CFilePart* p = At(i);
    if (p == nullptr) {
        return Report(api::kErrInvalid, __LINE__);
    }
    info->mode = p->GetMode();
    info->size = p->m_size;
    info->times[0] = p->m_creationTime;
    info->times[1] = p->m_modificationTime;
    info->times[2] = p->m_modificationTime;
    return api::kOk;
}

void ExtentFile::TraceInfo() {
    if (m_pLog == nullptr) {
        return;
    }
    uint32_t n = 0;
    for (CFilePart* p = m_pFirst; p != nullptr; p = p->m_pNext, ++n) {
        const char* pure = p->GetPath() != nullptr && m_pFiles != nullptr
                               ? m_pFiles->GetPurePath(p->GetPath())
                               : nullptr;
        m_pLog->Trace(api::kLogInfo, 4, "Path %03x:                     %s", n,
                      pure != nullptr ? pure : "<not available>");
    }
}

Result ExtentFile::RefreshLastSize() {
    if (m_pLast == nullptr) {
        return api::kOk;
    }
    api::IFile* file = nullptr;
    Result r = m_pFiles->OpenCreate(m_pLast->GetPath(), "", api::kFileRead | api::kFileOpenExisting,
                                    &file);
    if (r != api::kOk || file == nullptr) {
        return api::kOk;  // a missing part fails when it is read
    }
    uint64_t size = 0;
    r = file->GetSize(&size);
    file->Close();
    if (r == api::kOk && size > m_pLast->m_size) {
        m_pLast->m_size = size;
    }
    return api::kOk;
}

Result ExtentFile::ReadPartsInfo(api::IHash* hash, api::IFile* mainFile, uint32_t extent,
                                 uint64_t offset) {
    if (mainFile == nullptr || m_parts > 1 || m_pFirst == nullptr || m_naming == nullptr) {
        return Report(api::kErrInvalid, __LINE__);
    }
    uint8_t frame[kPartsHead];
    size_t done = 0;
    Result r = mainFile->ReadBytes(offset, frame, sizeof frame, &done, 0);
    if (r != api::kOk) {
        return Report(r, __LINE__);
    }
    const uint32_t allocated = LoadLe32(frame + 4);
    const uint32_t used = LoadLe32(frame + 16);
    const uint32_t count = LoadLe32(frame + 40);
    if (done != sizeof frame || LoadLe32(frame) != kVvhdPartsMagic || LoadLe32(frame + 8) != 1 ||
        allocated < kPartsHead || uint64_t{used} + 32 > allocated || count == 0 ||
        count > kMaxParts || used != 20 + kPartsEntry * count) {
        return Report(kErrDamaged, __LINE__);
    }
    auto* record = static_cast<uint8_t*>(m_pMemMgr->Malloc(allocated, uint32_t{0}));
    if (record == nullptr) {
        return Report(api::kErrNoMemory, __LINE__);
    }
    r = mainFile->ReadBytes(offset, record, allocated, &done, 0);
    if (r == api::kOk && done != allocated) {
        r = kErrDamaged;
    }
    if (r == api::kOk && !CheckBlockCrc(hash, record, allocated, true)) {
        r = kErrChecksum;
    }
    if (r == api::kOk && (LoadLe32(record + 48) != count || LoadLe32(record + 44) != 0 ||
                          LoadLe32(record + 32) != extent || count < m_parts)) {
        r = kErrDamaged;
    }
    // No part is larger than the limit, and the series stays addressable.
    uint64_t total = 0;
    for (uint32_t i = 0; r == api::kOk && i < count; ++i) {
        const uint64_t part = LoadLe64(record + kPartsHead + size_t{kPartsEntry} * i);
        if (part > m_maxPartSize || part > kMaxSeries - total) {
            r = kErrDamaged;
        }
        total += part;
    }
    const uint8_t* entry = record + kPartsHead;
    if (r == api::kOk && m_pFirst->m_size == 0) {
        m_pFirst->m_size = LoadLe64(entry);
        m_pFirst->m_creationTime = LoadLe64(entry + 8);
        m_pFirst->m_modificationTime = LoadLe64(entry + 16);
    }
    for (uint32_t i = 1; r == api::kOk && i < count; ++i) {
        entry = record + kPartsHead + size_t{kPartsEntry} * i;
        const uint32_t length = m_naming(m_pFirst->GetPath(), i, nullptr);
        auto* name = static_cast<char*>(m_pMemMgr->Malloc(length + 1, uint32_t{0}));
        if (name == nullptr) {
            r = api::kErrNoMemory;
            break;
        }
        m_naming(m_pFirst->GetPath(), i, name);
        r = ExtentOpenCreate(name, m_mode, api::kFileOpenExisting, true, m_imageFlags);
        m_pMemMgr->Free(name);
        if (r == api::kOk) {
            m_pLast->m_size = LoadLe64(entry);
            m_pLast->m_creationTime = LoadLe64(entry + 8);
            m_pLast->m_modificationTime = LoadLe64(entry + 16);
        }
    }
    m_pMemMgr->Free(record);
    return r == api::kOk ? r : Report(r, __LINE__);
}

Result ExtentFile::WritePartsInfo(api::IHash* hash, api::IFile* mainFile, uint32_t extent,
                                  uint64_t* offset) {
    if (mainFile == nullptr || offset == nullptr) {
        return Report(api::kErrInvalid, __LINE__);
    }
    const uint64_t bytes = kPartsHead + uint64_t{kPartsEntry} * m_parts;
    const uint32_t allocated = static_cast<uint32_t>((bytes + 4095) & ~uint64_t{4095});
    auto* record = static_cast<uint8_t*>(m_pMemMgr->Malloc(allocated, api::kMallocZero));
    if (record == nullptr) {
        return Report(api::kErrNoMemory, __LINE__);
    }
    StoreLe32(record, kVvhdPartsMagic);
    StoreLe32(record + 4, allocated);
    StoreLe32(record + 8, 1);
    StoreLe32(record + 16, 20 + kPartsEntry * m_parts);
    StoreLe32(record + 32, extent);
    StoreLe32(record + 40, m_parts);
    StoreLe32(record + 48, m_parts);
    uint8_t* entry = record + kPartsHead;
    for (CFilePart* p = m_pFirst; p != nullptr; p = p->m_pNext, entry += kPartsEntry) {
        StoreLe64(entry, p->m_size);
        StoreLe64(entry + 8, p->m_creationTime);
        StoreLe64(entry + 16, p->m_modificationTime);
    }
    Result r = CalcBlockCrc(hash, record, allocated, true);
    size_t done = 0;
    if (r == api::kOk) {
        r = mainFile->WriteBytes(*offset, record, allocated, &done, 0);
    }
    m_pMemMgr->Free(record);
    if (r != api::kOk) {
        return Report(r, __LINE__);
    }
    *offset += allocated;
    return api::kOk;
}

Result ExtentFile::Close() {
    delete this;
    return api::kOk;
}

}  // namespace imagemgm
