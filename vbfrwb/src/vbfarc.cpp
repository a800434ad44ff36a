#include "vbfrwb/src/vbfarc.h"

#include <cstring>

#include "archive/arc_errors.h"
#include "archive/hd_archive.h"
#include "archive/na_api.h"
#include "archive/na_file.h"
#include "vbfrwb/src/vbf_util.h"

namespace VBF {

size_t safe_strlen(const char* s) {
    return s != nullptr ? std::strlen(s) : 0;
}

bool safe_strcmp(const char* a, const char* b) {
    if (a == nullptr || b == nullptr) {
        return a == b;
    }
    return std::strcmp(a, b) == 0;
}

void safe_strcpy(char* dst, const char* src) {
    if (dst != nullptr && src != nullptr) {
        std::strcpy(dst, src);
    }
}

void parse_path(const char* path, const char** name, const char** extension) {
    const char* n = path;
    const char* e = nullptr;
    if (path != nullptr) {
        for (const char* p = path; *p != '\0'; ++p) {
            if (*p == '/' || *p == '\\') {
                n = p + 1;
                e = nullptr;
            } else if (*p == '.') {
                e = p + 1;
            }
        }
        if (e == nullptr) {
            e = path + std::strlen(path);
        }
    }
    if (name != nullptr) {
        *name = n;
    }
    if (extension != nullptr) {
        *extension = e;
    }
}

namespace {

constexpr uint32_t kOpenFlagReadOnly = 1;
// The archive opened without giving a header.
constexpr uint32_t kArcNoHeader = 0x20012;
constexpr uint32_t kRefTextRoom = 166;  // head, empty leading text, NUL
constexpr uint8_t kRefVolumeKinds = 0x7E;
constexpr uint8_t kKindPartition = 0;
// The partition's start on the source disk in the variable area.
constexpr uint32_t kStartVersion64 = 0x20011;
constexpr uint32_t kStartAt32 = 1256;
constexpr uint32_t kStartAt64 = 1277;

// One volume file an ExtFile of the part opened.
struct FileEntry {
    uint64_t size;
    uint64_t times[3];
    char* name;
    api::IFile* file;  // null while closed
    FileEntry* next;
    FileEntry* prev;
};

struct FileList {
    FileEntry* head = nullptr;
};

// The archive library's view of one volume file, opened through the part's
// file service.
class ExtFile final : public CNAFile, public api::CMemBased<ExtFile> {
public:
    ExtFile(api::IMemoryManager* mm, api::ILog* log, api::IFileIo* fileIo, FileList* list)
        : api::CMemBased<ExtFile>(mm), m_list(list), m_log(log), m_fileIo(fileIo) {}
    ~ExtFile() override { CloseFile(); }

    uint32_t OpenCreateFile(const char* name, uint32_t disposition, uint32_t access,
                            uint32_t share) override;
    uint32_t CloseFile() override;
    uint32_t ReadFile(void* buffer, uint32_t n) override;
    uint32_t ReadFileEx(void* buffer, uint32_t n, uint64_t offset) override {
        return ReadFileEx(buffer, n, offset, nullptr);
    }
    uint32_t ReadFileEx(void* buffer, uint32_t n, uint64_t offset, uint32_t* done) override;
    uint32_t WriteFile(const void* buffer, uint32_t n) override;
    uint32_t WriteFileEx(const void* buffer, uint32_t n, uint64_t offset) override {
        return WriteFileEx(buffer, n, offset, nullptr);
    }
    uint32_t WriteFileEx(const void* buffer, uint32_t n, uint64_t offset, uint32_t* done) override;
    uint64_t GetFilePointer() override { return m_position; }
    uint32_t SetFilePointer(uint64_t offset) override {
        m_position = offset;
        return 0;
    }
    uint64_t GetFileSize() override { return m_size; }
    uint32_t SetFileSize(uint64_t size) override;
    uint64_t GetMaxFileSize() override { return ~uint64_t{0}; }
    uint64_t GetMediaSize() override { return 0; }
    char PathSeparator() override { return '/'; }
    uint32_t Flush() override;
    uint32_t GetFileTimes(uint64_t* a, uint64_t* b, uint64_t* c) override;

private:
    // Reads at the offset; what lies past the size reads as zeros.
    uint32_t ReadAt(void* buffer, uint32_t n, uint64_t offset, uint32_t* got);

    FileList* m_list;
    api::ILog* m_log;
    api::IFileIo* m_fileIo;
    char* m_name = nullptr;
    api::IFile* m_file = nullptr;
    uint64_t m_position = 0;
    uint64_t m_size = 0;
};

uint32_t ExtFile::OpenCreateFile(const char* name, uint32_t disposition, uint32_t access,
                                 uint32_t share) {
    if (name == nullptr) {
        return VBF_ERROR(m_log, kNaBadParam);
    }
    uint32_t flags = api::kFileShareRead | api::kFileShareOther;
    flags |= (access & 0x80000000u) != 0 ? api::kFileRead : 0;
    flags |= (access & 0x40000000u) != 0 ? api::kFileWrite : 0;
    const uint32_t field = share & 0x30;
    if (field == 0x10 || (share & 0x80) != 0) {
        flags &= ~api::kFileShareOther;
    }
    if (field == 0x20 || (share & 0x40) != 0) {
        flags &= ~api::kFileShareRead;
    }
    flags |= disposition == kNaCreate ? api::kFileCreate : api::kFileOpenExisting;

    api::IFile* file = nullptr;
    if (uint32_t rc = m_fileIo->OpenCreate(name, "", flags, &file); rc != 0 || file == nullptr) {
        VBF_ERROR(m_log, rc);
        return VBF_ERROR(m_log, kNaOpenFailed);
    }
    uint64_t size = 0;
    if (uint32_t rc = file->GetSize(&size); rc != 0) {
        file->Close();
        VBF_ERROR(m_log, rc);
        return VBF_ERROR(m_log, kNaOpenFailed);
    }
    api::IMemoryManager* mm = GetMemMgr();
    FileEntry* entry = m_list->head;
    FileEntry* last = nullptr;
    for (; entry != nullptr; last = entry, entry = entry->next) {
        if (std::strcmp(entry->name, name) == 0) {
            break;
        }
    }
    char* myName = detail::CopyText(mm, name);
    bool fresh = false;
    if (myName == nullptr) {
        file->Close();
        return VBF_ERROR(m_log, kNaOutOfMemory);
    }
    if (entry == nullptr) {
        entry = static_cast<FileEntry*>(mm->Malloc(sizeof(FileEntry), uint32_t{0}));
        char* entryName = detail::CopyText(mm, name);
        if (entry == nullptr || entryName == nullptr) {
            mm->Free(entry);
            mm->Free(entryName);
            mm->Free(myName);
            file->Close();
            return VBF_ERROR(m_log, kNaOutOfMemory);
        }
        *entry = FileEntry{};
        entry->name = entryName;
        fresh = true;
    }
    if (uint32_t rc = file->GetTimes(&entry->times[0], &entry->times[1], &entry->times[2]);
        rc != 0) {
        if (fresh) {
            mm->Free(entry->name);
            mm->Free(entry);
        }
        mm->Free(myName);
        file->Close();
        return VBF_ERROR(m_log, rc);
    }
    if (fresh) {
        entry->prev = last;
        (last != nullptr ? last->next : m_list->head) = entry;
    }
    CloseFile();
    entry->file = file;
    entry->size = size;
    m_file = file;
    m_name = myName;
    m_position = 0;
    m_size = size;
    return 0;
}

uint32_t ExtFile::CloseFile() {
    if (m_file != nullptr) {
        for (FileEntry* e = m_list->head; e != nullptr; e = e->next) {
            if (e->file == m_file) {
                e->file = nullptr;
            }
        }
        m_file->Close();
        m_file = nullptr;
    }
    GetMemMgr()->Free(m_name);
    m_name = nullptr;
    return 0;
}

uint32_t ExtFile::ReadAt(void* buffer, uint32_t n, uint64_t offset, uint32_t* got) {
    *got = 0;
    if (buffer == nullptr || m_file == nullptr) {
        return VBF_ERROR(m_log, kNaBadParam);
    }
    const uint64_t avail = offset < m_size ? m_size - offset : 0;
    const uint32_t take = avail < n ? uint32_t(avail) : n;
    std::memset(static_cast<uint8_t*>(buffer) + take, 0, n - take);
    if (take != 0) {
        if (uint32_t rc = m_file->ReadBytes(offset, buffer, take); rc != 0) {
            VBF_ERROR(m_log, rc);
            return VBF_ERROR(m_log, kNaIoFailed);
        }
    }
    *got = take;
    return 0;
}

uint32_t ExtFile::ReadFile(void* buffer, uint32_t n) {
    uint32_t got = 0;
    const uint32_t rc = ReadAt(buffer, n, m_position, &got);
    if (rc == 0) {
        m_position += got;
    }
    return rc;
}

uint32_t ExtFile::ReadFileEx(void* buffer, uint32_t n, uint64_t offset, uint32_t* done) {
    if (offset > m_size) {
        return VBF_ERROR(m_log, kNaBadParam);
    }
    uint32_t got = 0;
    const uint32_t rc = ReadAt(buffer, n, offset, &got);
    if (rc == 0 && done != nullptr) {
        *done = got;
    }
    return rc;
}

uint32_t ExtFile::WriteFile(const void* buffer, uint32_t n) {
    if (m_file == nullptr || (buffer == nullptr && n != 0)) {
        return VBF_ERROR(m_log, kNaBadParam);
    }
    if (uint32_t rc = m_file->WriteBytes(m_position, buffer, n); rc != 0) {
        VBF_ERROR(m_log, rc);
        return VBF_ERROR(m_log, kNaIoFailed);
    }
    m_position += n;
    // What was written past the end reads back.
    m_size = m_position > m_size ? m_position : m_size;
    return 0;
}

uint32_t ExtFile::WriteFileEx(const void* buffer, uint32_t n, uint64_t offset, uint32_t* done) {
    if (m_file == nullptr || (buffer == nullptr && n != 0)) {
        return VBF_ERROR(m_log, kNaBadParam);
    }
    if (offset > m_size) {
        return VBF_ERROR(m_log, kNaBadParam);
    }
    if (uint32_t rc = m_file->WriteBytes(offset, buffer, n); rc != 0) {
        VBF_ERROR(m_log, rc);
        return VBF_ERROR(m_log, kNaIoFailed);
    }
    if (done != nullptr) {
        const uint64_t avail = m_size - offset;
        *done = avail < n ? uint32_t(avail) : n;
    }
    m_size = offset + n > m_size ? offset + n : m_size;
    return 0;
}

uint32_t ExtFile::SetFileSize(uint64_t size) {
    if (m_file == nullptr) {
        return VBF_ERROR(m_log, kNaBadParam);
    }
    if (uint32_t rc = m_file->SetSize(size); rc != 0) {
        VBF_ERROR(m_log, rc);
        return VBF_ERROR(m_log, kNaIoFailed);
    }
    m_size = size;
    return 0;
}

uint32_t ExtFile::Flush() {
    if (m_file == nullptr) {
        return VBF_ERROR(m_log, kNaBadParam);
    }
    if (uint32_t rc = m_file->Flush(0); rc != 0) {
        VBF_ERROR(m_log, rc);
        return VBF_ERROR(m_log, kNaIoFailed);
    }
    return 0;
}

uint32_t ExtFile::GetFileTimes(uint64_t* a, uint64_t* b, uint64_t* c) {
    if (m_file == nullptr) {
        return VBF_ERROR(m_log, kNaBadParam);
    }
    uint64_t t[3] = {};
    if (uint32_t rc = m_file->GetTimes(&t[0], &t[1], &t[2]); rc != 0) {
        VBF_ERROR(m_log, rc);
        return VBF_ERROR(m_log, kNaIoFailed);
    }
    // The library wants the second and third times the other way round.
    if (a != nullptr) {
        *a = t[0];
    }
    if (b != nullptr) {
        *b = t[2];
    }
    if (c != nullptr) {
        *c = t[1];
    }
    return 0;
}

class VbfPartImpl final : public VbfPart {
public:
    VbfPartImpl(api::IMemoryManager* mm, api::ILog* log, api::IFileIo* fileIo, uint32_t flags,
                PasswordCallback cb, void* ctx, const uint8_t* password)
        : m_mm(mm),
          m_log(log),
          m_fileIo(fileIo),
          m_flags(flags),
          m_passwordCallback(cb),
          m_passwordContext(ctx) {
        if (password != nullptr) {
            std::memcpy(m_password, password, kPasswordBytes);
        }
    }
    ~VbfPartImpl() override;

    const IMGHDR* GetHdr() override { return m_header; }
    const char* GetName() override { return m_name; }
    uint32_t GetNumberOfFiles() override;
    const char* GetFileName(uint32_t index) override;
    uint32_t GetFileInfo(uint32_t index, VbfFileInfo* info) override;
    void Destroy() override { detail::Delete<VbfPartImpl>(m_mm, this); }
    uint32_t ReadSectors(uint64_t first, void* buffer, uint32_t count) override;
    uint32_t WriteSectors(uint64_t first, const void* buffer, uint32_t count) override;

    uint32_t Open(const char* path);
    ExtFile* NewExtFile() {
        return new (static_cast<api::IBaseMemoryManager*>(m_mm))
            ExtFile(m_mm, m_log, m_fileIo, &m_files);
    }
    uint32_t SectorSize() const {
        const uint8_t shift = m_header->sectorShift & 0x3F;
        return shift == 0 ? 512 : uint32_t{1} << shift;
    }
    uint64_t Start() const;

    VbfPartImpl* m_next = nullptr;  // while an array is put together
    api::IMemoryManager* m_mm;
    api::ILog* m_log;
    api::IFileIo* m_fileIo;
    uint32_t m_flags;
    PasswordCallback m_passwordCallback;
    void* m_passwordContext;
    uint8_t m_password[kPasswordBytes] = {};
    char* m_name = nullptr;
    char* m_directory = nullptr;
    CHDArchive* m_archive = nullptr;
    IMGHDR* m_header = nullptr;
    FileList m_files;

private:
    FileEntry* Entry(uint32_t index) const {
        FileEntry* e = m_files.head;
        for (uint32_t i = 0; e != nullptr && i < index; ++i) {
            e = e->next;
        }
        return e;
    }
};

VbfPartImpl::~VbfPartImpl() {
    // The library destroys its ExtFiles, which close their files.
    naCloseArch(m_archive);
    naFreeBuffer(&m_header);
    m_mm->Free(m_name);
    m_mm->Free(m_directory);
    while (m_files.head != nullptr) {
        FileEntry* next = m_files.head->next;
        if (m_files.head->file != nullptr) {
            m_files.head->file->Close();
        }
        m_mm->Free(m_files.head->name);
        m_mm->Free(m_files.head);
        m_files.head = next;
    }
}

uint32_t VbfPartImpl::GetNumberOfFiles() {
    uint32_t n = 0;
    for (FileEntry* e = m_files.head; e != nullptr; e = e->next) {
        ++n;
    }
    return n;
}

const char* VbfPartImpl::GetFileName(uint32_t index) {
    FileEntry* e = Entry(index);
    return e != nullptr ? e->name : nullptr;
}

uint32_t VbfPartImpl::GetFileInfo(uint32_t index, VbfFileInfo* info) {
    if (info == nullptr) {
        return 0;
    }
    *info = VbfFileInfo{};
    FileEntry* e = Entry(index);
    if (e == nullptr) {
        return 0;
    }
    uint32_t rc = 0;
    if (e->file != nullptr) {
        uint64_t size = 0;
        uint64_t t[3] = {};
        rc = e->file->GetSize(&size);
        if (rc == 0) {
            rc = e->file->GetTimes(&t[0], &t[1], &t[2]);
        }
        if (rc == 0) {
            e->size = size;
            std::memcpy(e->times, t, sizeof t);
        } else {
            VBF_ERROR(m_log, rc);
        }
    }
    info->size = e->size;
    std::memcpy(info->times, e->times, sizeof info->times);
    return rc;
}

uint32_t VbfPartImpl::ReadSectors(uint64_t first, void* buffer, uint32_t count) {
    if (count == 0) {
        return 0;
    }
    if (buffer == nullptr || m_header == nullptr) {
        return VBF_ERROR(m_log, kNaBadParam);
    }
    std::memset(buffer, 0, size_t{count} * SectorSize());
    const uint32_t rc = naArchAbsRW2(0, m_archive, first, count, buffer, nullptr);
    return rc != 0 ? VBF_ERROR(m_log, rc) : 0;
}

uint32_t VbfPartImpl::WriteSectors(uint64_t first, const void* buffer, uint32_t count) {
    if (count == 0) {
        return 0;
    }
    if (buffer == nullptr || m_header == nullptr) {
        return VBF_ERROR(m_log, kNaBadParam);
    }
    const uint32_t rc =
        naArchAbsRW2(1, m_archive, first, count, const_cast<void*>(buffer), nullptr);
    return rc != 0 ? VBF_ERROR(m_log, rc) : 0;
}

uint64_t VbfPartImpl::Start() const {
    const uint32_t length = m_header->headerLength;
    if (m_header->version < kStartVersion64) {
        if (length < kStartAt32 + 4) {
            return 0;
        }
        uint32_t v = 0;
        std::memcpy(&v, reinterpret_cast<const uint8_t*>(m_header) + kStartAt32, 4);
        return v;
    }
    if (length < kStartAt64 + 8) {
        return 0;
    }
    uint64_t v = 0;
    std::memcpy(&v, reinterpret_cast<const uint8_t*>(m_header) + kStartAt64, 8);
    return v;
}

uint32_t VbfPartImpl::Open(const char* path) {
    if (m_name != nullptr || m_directory != nullptr || m_archive != nullptr ||
        m_header != nullptr || path == nullptr) {
        return VBF_ERROR(m_log, kNaBadParam);
    }
    const char* name = nullptr;
    parse_path(path, &name, nullptr);
    const size_t dirLength = size_t(name - path);
    m_name = detail::CopyText(m_mm, name);
    m_directory = static_cast<char*>(m_mm->Malloc(dirLength + 1, uint32_t{0}));
    if (m_name == nullptr || m_directory == nullptr) {
        return VBF_ERROR(m_log, kNaOutOfMemory);
    }
    std::memcpy(m_directory, path, dirLength);
    m_directory[dirLength] = '\0';

    const size_t pathLength = std::strlen(path);
    if (pathLength + kRefTextRoom > 0xFFFF) {
        return VBF_ERROR(m_log, kNaBadParam);
    }
    const size_t refLength = pathLength + kRefTextRoom;
    auto* ref = static_cast<imgref_*>(m_mm->Malloc(refLength, uint32_t{0}));
    if (ref == nullptr) {
        return VBF_ERROR(m_log, kNaOutOfMemory);
    }
    std::memset(ref, 0, refLength);
    ref->length = uint16_t(refLength);
    std::memcpy(reinterpret_cast<char*>(ref) + imgref_::kOffTexts + 1, path, pathLength);

    archprms_ params{};
    params.ref = ref;
    params.callback = &insertDiskCallback;
    params.callbackContext = static_cast<VbfPart*>(this);
    params.passwordCallback = m_password[0] != 0 ? nullptr : m_passwordCallback;
    params.passwordContext = m_passwordContext;
    params.readOnly = m_flags & kOpenFlagReadOnly;
    std::memcpy(params.key, m_password, kPasswordBytes);

    uint32_t rc = naOpenArch(&params, &m_header, &m_archive, nullptr, 1);
    m_mm->Free(ref);
    if (rc != 0) {
        naCloseArch(m_archive);
        m_archive = nullptr;
        naFreeBuffer(&m_header);
        return rc == kNaBadArchive ? rc : VBF_ERROR(m_log, rc);
    }
    std::memcpy(m_password, m_archive->GetArchParams()->key, kPasswordBytes);
    if (m_header == nullptr) {
        return VBF_ERROR(m_log, kArcNoHeader);
    }
    rc = naArchAbsRWInit(m_archive);
    return rc != 0 ? VBF_ERROR(m_log, rc) : 0;
}

uint32_t OpenPart(api::IMemoryManager* mm, api::ILog* log, api::IFileIo* fileIo, const char* path,
                  uint32_t flags, const uint8_t* password, PasswordCallback cb, void* ctx,
                  VbfPartImpl** out) {
    *out = nullptr;
    VbfPartImpl* part = detail::New<VbfPartImpl>(mm, mm, log, fileIo, flags, cb, ctx, password);
    if (part == nullptr) {
        return VBF_ERROR(log, kNaOutOfMemory);
    }
    if (uint32_t rc = part->Open(path); rc != 0) {
        part->Destroy();
        return VBF_ERROR(log, rc);
    }
    *out = part;
    return 0;
}

void DestroyChain(VbfPartImpl* part) {
    while (part != nullptr) {
        VbfPartImpl* next = part->m_next;
        part->Destroy();
        part = next;
    }
}

bool NameTaken(const VbfPartImpl* chain, const char* name) {
    for (; chain != nullptr; chain = chain->m_next) {
        if (std::strcmp(chain->m_name, name) == 0) {
            return true;
        }
    }
    return false;
}

}  // namespace

uint32_t insertDiskCallback(uint32_t code, void*, void* context, void* out, void*) {
    if (context == nullptr) {
        return kNaBadParam;
    }
    auto* part = static_cast<VbfPartImpl*>(static_cast<VbfPart*>(context));
    switch (code) {
        case kArcCbCreateFile:
            if (out != nullptr) {
                ExtFile* file = part->NewExtFile();
                if (file == nullptr) {
                    return VBF_ERROR(part->m_log, kNaOutOfMemory);
                }
                *static_cast<CNAFile**>(out) = file;
            }
            return 0;
        case 3:
        case kArcCbBeforeWrite:
        case kArcCbAfterRead:
            return 0;
        default:
            // Other volumes, media and questions to a user: none here.
            return code <= kArcCbFindBase ? kNaUnsupported : 0;
    }
}

uint32_t OpenVbfArc(api::IMemoryManager* mm, api::ILog* log, api::IFileIo* fileIo, const char* path,
                    uint32_t flags, const uint8_t* password, PasswordCallback passwordCallback,
                    void* callbackContext, VbfPart** out, uint8_t* outPassword) {
    if (out != nullptr) {
        *out = nullptr;
    }
    if (mm == nullptr || fileIo == nullptr || path == nullptr || out == nullptr) {
        return VBF_ERROR(log, kNaBadParam);
    }
    VbfPartImpl* part = nullptr;
    if (uint32_t rc = OpenPart(mm, log, fileIo, path, flags, password, passwordCallback,
                               callbackContext, &part);
        rc != 0) {
        return rc;
    }
    if (outPassword != nullptr) {
        std::memcpy(outPassword, part->m_password, kPasswordBytes);
    }
    *out = part;
    return 0;
}

uint32_t OpenVbfArcArray(api::IMemoryManager* mm, api::ILog* log, api::IFileIo* fileIo,
                         const char* path, uint32_t flags, const uint8_t* password,
                         PasswordCallback passwordCallback, void* callbackContext, uint32_t* count,
                         VbfPart*** array) {
    if (count != nullptr) {
        *count = 0;
    }
    if (array != nullptr) {
        *array = nullptr;
    }
    if (mm == nullptr || fileIo == nullptr || path == nullptr || count == nullptr ||
        array == nullptr) {
        return VBF_ERROR(log, kNaBadParam);
    }
    VbfPartImpl* first = nullptr;
    if (uint32_t rc = OpenPart(mm, log, fileIo, path, flags, password, passwordCallback,
                               callbackContext, &first);
        rc != 0) {
        return rc;
    }
    // The chain is the work list: a part's references are walked in the
    // order the parts were appended, and new names join at the tail.
    VbfPartImpl* head = first;
    VbfPartImpl* tail = first;
    uint32_t n = 1;
    if (first->m_header->kind != kKindPartition) {
        for (VbfPartImpl* current = first; current != nullptr; current = current->m_next) {
            IMGHDR* h = current->m_header;
            imgref_* ref = naGetFirstRef(h);
            for (uint32_t i = 0; ref != nullptr && i < h->refCount; ++i, ref = naGetNextRef(ref)) {
                if ((ref->kind & kRefVolumeKinds) == 0) {
                    continue;
                }
                const char* file = imgRef_GetFileName(ref);
                const char* name = nullptr;
                parse_path(file, &name, nullptr);
                if (name == nullptr || *name == '\0' || std::strcmp(name, ".") == 0 ||
                    std::strcmp(name, "..") == 0) {
                    DestroyChain(head);
                    return VBF_ERROR(log, kNaBadArchive);
                }
                if (NameTaken(head, name)) {
                    continue;
                }
                // Only the name counts: a volume lies beside the first one,
                // wherever the reference said it was.
                const size_t dl = std::strlen(first->m_directory);
                const size_t nl = std::strlen(name);
                auto* joined = static_cast<char*>(mm->Malloc(dl + nl + 1, uint32_t{0}));
                if (joined == nullptr) {
                    DestroyChain(head);
                    return VBF_ERROR(log, kNaOutOfMemory);
                }
                std::memcpy(joined, first->m_directory, dl);
                std::memcpy(joined + dl, name, nl + 1);
                VbfPartImpl* part = nullptr;
                const uint32_t rc = OpenPart(mm, log, fileIo, joined, flags, current->m_password,
                                             passwordCallback, callbackContext, &part);
                mm->Free(joined);
                if (rc != 0) {
                    DestroyChain(head);
                    return rc;
                }
                tail->m_next = part;
                tail = part;
                ++n;
            }
        }
    }
    auto** parts = static_cast<VbfPart**>(mm->Malloc(sizeof(VbfPart*) * n, uint32_t{0}));
    if (parts == nullptr) {
        DestroyChain(head);
        return VBF_ERROR(log, kNaOutOfMemory);
    }
    uint32_t i = 0;
    for (VbfPartImpl* p = head; p != nullptr; p = p->m_next) {
        parts[i++] = p;
    }
    for (VbfPartImpl* p = head; p != nullptr;) {
        VbfPartImpl* next = p->m_next;
        p->m_next = nullptr;
        p = next;
    }
    // Partition parts in the order of their start on the source disk; the
    // other parts keep their places.
    auto partition = [&](uint32_t k) {
        return static_cast<VbfPartImpl*>(parts[k])->m_header->kind == kKindPartition;
    };
    auto start = [&](uint32_t k) { return static_cast<VbfPartImpl*>(parts[k])->Start(); };
    // An insertion sort over the partition positions only: stable.
    for (uint32_t a = 0; a < n; ++a) {
        if (!partition(a)) {
            continue;
        }
        uint32_t at = a;
        for (uint32_t b = a; b-- > 0;) {
            if (!partition(b)) {
                continue;
            }
            if (start(b) <= start(at)) {
                break;
            }
            VbfPart* t = parts[b];
            parts[b] = parts[at];
            parts[at] = t;
            at = b;
        }
    }
    *count = n;
    *array = parts;
    return 0;
}

}  // namespace VBF
