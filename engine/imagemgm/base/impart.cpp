// The series of part files of one image file.
#include "imagemgm/base/impart.h"

#include <cstdio>
#include <cstring>

namespace imagemgm {
namespace {

// Presents a list of part files as one run of bytes. OpenCreate makes the first part, which must
// exist before parts can be added, read or written; OpenParts then stores the naming function and
// appends the existing parts that follow. Each node records its part's size, and offsets are
// mapped to parts by adding up those sizes, so a size changed on disk has to be changed in the
// node too. Writes first grow the series through Reach, which adds parts with AddPart. Close drops
// the parts from the end and destroys the object.
constexpr char kSource[] = "imagemgm/src/base/impart";
constexpr uint32_t kTraceDetail = 8;
// With this bit in its flags ReadBytes calls Prefetch on the parts instead of reading, and accepts
// a null buffer.
constexpr uint32_t kPrefetch = 0x40000000;

// How far past a missing part to look for one that exists: a part further
// on means the series has a hole, not an end.
constexpr uint32_t kGapLookAhead = 4;

}  // namespace

// Takes a reference on the log, which may be null; the destructor gives it back.
MultiPartFileImpl::MultiPartFileImpl(api::IMemoryManager* mm, api::ILog* log, api::IFileIo* files)
    : api::CMemBased<MultiPartFileImpl>(mm), m_pLog(log), m_pFiles(files) {
    if (m_pLog != nullptr) {
        m_pLog->AddRef();
    }
}

MultiPartFileImpl::~MultiPartFileImpl() {
    if (m_pLog != nullptr) {
        m_pLog->Release();
    }
}

// Logs the code and passes it through, so a failing path can report and return in one statement.
Result MultiPartFileImpl::Report(Result code, int line) {
    if (m_pLog != nullptr) {
        m_pLog->Error(static_cast<int32_t>(code), kSource, static_cast<uint64_t>(line));
    }
    return code;
}

// Report with a formatted message. The comma expression yields the code even without a log, so it
// can be returned or assigned; it uses m_pLog and therefore works only inside members.
#define REPORT_F(code, ...)                                                                \
    (m_pLog != nullptr ? (void)m_pLog->Error(static_cast<int32_t>(code), kSource,          \
                                             static_cast<uint64_t>(__LINE__), __VA_ARGS__) \
                       : (void)0,                                                          \
     (code))

// Gives the form of a path used in log lines. Falls back to the path itself when GetPurePath has
// no answer.
const char* MultiPartFileImpl::Printable(const char* path) {
    if (path == nullptr) {
        return "<not available>";
    }
    const char* pure = m_pFiles->GetPurePath(path);
    return pure != nullptr ? pure : path;
}

// Opens or creates the first part. It works once per object: a second call is refused because
// m_pFirst is set. Nothing is linked until the file is open and its size known, so a failure
// leaves the series empty.
Result MultiPartFileImpl::OpenCreate(const char* path, uint32_t flags, uint32_t mode,
                                     uint32_t disposition) {
    if (path == nullptr || m_pFiles == nullptr || m_pFirst != nullptr) {
        return Report(api::kErrInvalid, __LINE__);
    }
    if (m_pLog != nullptr) {
        m_pLog->Trace(kTraceDetail, 4,
                      "MultiPartFileImpl::OpenCreate. path: %s, flags: 0x%x, mode: 0x%x, "
                      "cr_disp: 0x%x",
                      Printable(path), flags, mode, disposition);
    }
    // Zeroed memory matters: DropPart closes any non-null file, and the list relies on null prev
    // and next at its ends.
    auto* part = static_cast<Part*>(m_pMemMgr->Malloc(sizeof(Part), api::kMallocZero));
    if (part == nullptr) {
        return REPORT_F(api::kErrNoMemory, "Cannot allocate memory for new part description.");
    }
    size_t length = std::strlen(path);
    part->path = static_cast<char*>(m_pMemMgr->Malloc(length + 1, uint32_t{0}));
    if (part->path == nullptr) {
        m_pMemMgr->Free(part);
        return REPORT_F(api::kErrNoMemory, "Cannot allocate memory for path of new file part.");
    }
    std::memcpy(part->path, path, length + 1);
    Result r =
        m_pFiles->OpenCreate(path, "", flags | mode | disposition | api::kFileCached, &part->file);
    if (r != api::kOk || part->file == nullptr) {
        // Success without a file object counts as a failure, so that a linked part has a file to
        // work on.
        if (r == api::kOk) {
            r = api::kErrNotFound;
        }
        REPORT_F(r, "Cannot open/create new part %s.", Printable(path));
        part->file = nullptr;
    } else {
        r = part->file->GetSize(&part->size);
        if (r != api::kOk) {
            REPORT_F(r, "Cannot get size %s.", Printable(path));
        }
    }
    if (r != api::kOk) {
        DropPart(part);
        return r;
    }
    m_pFirst = m_pLast = part;
    m_parts = 1;
    // Kept for later parts: AddPart opens with the same mode, and creates with the same mode and
    // flags.
    m_mode = mode;
    m_openFlags = flags;
    return api::kOk;
}

// Builds the path of part `number` from the first part's path. The naming function is called
// twice, first with a null buffer to learn the length without the terminator, then to fill the
// name. The caller frees the result; null means either no name or no memory. m_naming and m_pFirst
// must be set.
char* MultiPartFileImpl::PartName(uint32_t number) {
    uint32_t length = m_naming(m_pFirst->path, number, nullptr);
    if (length == 0) {
        return nullptr;
    }
    auto* name = static_cast<char*>(m_pMemMgr->Malloc(size_t{length} + 1, api::kMallocZero));
    if (name == nullptr) {
        return nullptr;
    }
    m_naming(m_pFirst->path, number, name);
    name[length] = 0;
    return name;
}

// A name that cannot be built or a query that fails counts as absent.
bool MultiPartFileImpl::PartExists(uint32_t number) {
    char* name = PartName(number);
    if (name == nullptr) {
        return false;
    }
    int exists = 0;
    Result r = m_pFiles->Exists(name, &exists);
    m_pMemMgr->Free(name);
    return r == api::kOk && exists != 0;
}

// Appends the part after the last one, creating its file or opening an existing one. Numbers start
// at 0 with the first part, so m_parts is the number of the next: with two parts open, it asks for
// the name of number 2.
Result MultiPartFileImpl::AddPart(bool create) {
    if (m_naming == nullptr) {
        return REPORT_F(api::kErrInvalid,
                        "Cannot create new part because name enumerator was not defined.");
    }
    if (m_pFirst == nullptr) {
        return REPORT_F(api::kErrInvalid,
                        "Cannot create new part because first part was not opened.");
    }
    auto* part = static_cast<Part*>(m_pMemMgr->Malloc(sizeof(Part), api::kMallocZero));
    if (part == nullptr) {
        return REPORT_F(api::kErrNoMemory, "Cannot allocate memory for new part description.");
    }
    part->path = PartName(m_parts);
    if (part->path == nullptr) {
        m_pMemMgr->Free(part);
        return REPORT_F(api::kErrNoMemory, "Cannot allocate memory for path of new file part.");
    }
    Result r;
    if (create) {
        r = m_pFiles->OpenCreate(part->path, "",
                                 m_openFlags | m_mode | api::kFileCreate | api::kFileCached,
                                 &part->file);
    } else {
        int exists = 0;
        // Asking first lets OpenParts find the end of the series without an error in the log.
        r = m_pFiles->Exists(part->path, &exists);
        if (r == api::kOk && exists == 0) {
            m_pMemMgr->Free(part->path);
            m_pMemMgr->Free(part);
            return api::kErrNotFound;  // the end of the series, not a failure
        }
        if (r == api::kOk) {
            r = m_pFiles->OpenCreate(
                part->path, "", m_mode | api::kFileOpenExisting | api::kFileCached, &part->file);
        }
    }
    if (r == api::kOk && part->file == nullptr) {
        r = api::kErrNotFound;
    }
    if (r != api::kOk) {
        REPORT_F(r, "Cannot create new part %s.", Printable(part->path));
        // Cleared so that DropPart does not close a file that failed to open.
        part->file = nullptr;
    } else if (!create) {
        // A created part keeps the size 0 from its zeroed node; Reach sizes it afterwards.
        r = part->file->GetSize(&part->size);
        if (r != api::kOk) {
            REPORT_F(r, "Cannot get size %s.", Printable(part->path));
        }
    }
    if (r != api::kOk) {
        DropPart(part);
        return r;
    }
    part->prev = m_pLast;
    m_pLast->next = part;
    m_pLast = part;
    ++m_parts;
    return api::kOk;
}

// Frees a part that is not in the list yet. It does not unlink, so a linked part has to go through
// RemovePart instead.
void MultiPartFileImpl::DropPart(Part* part) {
    if (part->file != nullptr) {
        part->file->Close();
    }
    m_pMemMgr->Free(part->path);
    m_pMemMgr->Free(part);
}

// Closes a part's file and, as asked, deletes it from disk and takes it out of the list. After an
// unlink the node is freed and `part` must not be used again.
Result MultiPartFileImpl::RemovePart(Part* part, bool remove, bool unlink) {
    Result r = api::kOk;
    if (part->file != nullptr) {
        r = part->file->Close();
        part->file = nullptr;
        if (r != api::kOk) {
            REPORT_F(r, "Cannot close part %s.", Printable(part->path));
        }
    }
    // A file that did not close is not deleted.
    if (r == api::kOk && remove) {
        r = m_pFiles->Delete(part->path);
        if (r != api::kOk) {
            REPORT_F(r, "Cannot delete part %s.", Printable(part->path));
        }
    }
    // Unlinking happens even after a failure, since callers loop until m_pLast reaches a given
    // part and would otherwise not end. At either end of the list, m_pFirst or m_pLast is moved
    // instead of a neighbour's pointer.
    if (unlink) {
        (part->prev != nullptr ? part->prev->next : m_pFirst) = part->next;
        (part->next != nullptr ? part->next->prev : m_pLast) = part->prev;
        --m_parts;
        m_pMemMgr->Free(part->path);
        m_pMemMgr->Free(part);
    }
    return r;
}

Result MultiPartFileImpl::Close() {
    // Every part is closed whatever happens to the others; the first failure
    // is the answer, as a part that did not close may not hold its data.
    Result result = api::kOk;
    while (m_pLast != nullptr) {
        Result r = RemovePart(m_pLast, m_deleteOnExit, true);
        if (result == api::kOk) {
            result = r;
        }
    }
    // The object is gone after this, which is why the answer is held in a local.
    delete this;
    return result;
}

// Appends existing parts until one is missing, then checks the series for holes and wrong sizes.
// On failure the parts added here are closed and unlinked, but their files stay on disk. The
// naming function is kept, as later growth needs it too.
Result MultiPartFileImpl::OpenParts(PartNameFn naming, uint32_t* count) {
    m_naming = naming;
    if (naming == nullptr || m_pFirst == nullptr) {
        return Report(api::kErrInvalid, __LINE__);
    }
    uint32_t before = m_parts;
    Result r;
    do {
        r = AddPart(false);
    } while (r == api::kOk);
    if (r == api::kErrNotFound) {
        r = api::kOk;
        // m_parts is the number of the missing part. With parts 0 and 1 open, number 2 is missing
        // and numbers 3 to 6 are tried; finding any of them makes the series incomplete.
        for (uint32_t k = 1; k <= kGapLookAhead; ++k) {
            if (PartExists(m_parts + k)) {
                r = REPORT_F(api::kErrNotFound, "Part %u of %s is missing.", m_parts,
                             Printable(m_pFirst->path));
                break;
            }
        }
    }
    if (r == api::kOk && m_parts > 1) {
        if (m_maxPartSize == kUnboundedPartSize) {
            // Without a set limit the first part defines the full size, and Reach cuts later parts
            // to it as well.
            m_maxPartSize = m_pFirst->size;
        }
        // Offsets map onto parts only when every part but the last is full.
        for (Part* p = m_pFirst; p != nullptr; p = p->next) {
            // With a part size of 100, sizes 100, 100, 40 pass; 100, 60, 40 fail at the second
            // part, and a last part of 120 fails too.
            if (p->next != nullptr ? p->size != m_maxPartSize : p->size > m_maxPartSize) {
                r = REPORT_F(kErrDamaged, "Part %s has %llu bytes, parts have %llu.",
                             Printable(p->path), static_cast<unsigned long long>(p->size),
                             static_cast<unsigned long long>(m_maxPartSize));
                break;
            }
        }
    }
    if (r != api::kOk) {
        while (m_parts > before) {
            RemovePart(m_pLast, false, true);
        }
        return r;
    }
    if (count != nullptr) {
        *count = m_parts;
    }
    return api::kOk;
}

// Drops up to n parts from the end but keeps the first, so a larger n is harmless. Their files are
// deleted only when m_deleteOnExit is set.
Result MultiPartFileImpl::DestroyParts(uint32_t n) {
    Result result = api::kOk;
    for (uint32_t i = 0; i < n && m_pLast != m_pFirst; ++i) {
        Result r = RemovePart(m_pLast, m_deleteOnExit, true);
        if (result == api::kOk) {
            result = r;
        }
    }
    return result;
}

// Walks the list from the first part; null when i is not below the number of parts.
MultiPartFileImpl::Part* MultiPartFileImpl::At(uint32_t i) {
    Part* p = m_pFirst;
    for (; p != nullptr && i > 0; --i) {
        p = p->next;
    }
    return p;
}

// Finds the part holding a byte and the position in it. With sizes 100, 100, 40, offset 130 gives
// the second part at 30, and offset 240 gives null because it lies at the end. Empty parts are
// passed over.
MultiPartFileImpl::Part* MultiPartFileImpl::Find(uint64_t offset, uint64_t* inside) {
    for (Part* p = m_pFirst; p != nullptr; p = p->next) {
        if (offset < p->size) {
            *inside = offset;
            return p;
        }
        offset -= p->size;
    }
    return nullptr;
}

// Makes the series at least `end` bytes long by filling up the last part and then creating new
// ones. With a limit of 100 and one part of 70, an end of 250 needs 180 more: 30 fill the first
// part, then parts of 100 and 50 follow.
Result MultiPartFileImpl::Reach(uint64_t end) {
    if (m_pFirst == nullptr) {
        return REPORT_F(api::kErrInvalid,
                        "Cannot prepare parts because first part was not created/opened.");
    }
    uint64_t covered = 0;
    for (Part* p = m_pFirst; p != nullptr; p = p->next) {
        covered += p->size;
    }
    if (end <= covered) {
        return api::kOk;
    }
    uint64_t needed = end - covered;
    Part* last = m_pLast;
    uint64_t oldSize = last->size;
    // Guards the unsigned subtraction when the last part is already larger than the limit.
    uint64_t room = m_maxPartSize > oldSize ? m_maxPartSize - oldSize : 0;
    // Growth that fits the last part creates no file, so it works without a naming function.
    if (needed <= room) {
        Result r = last->file->SetSize(oldSize + needed);
        if (r != api::kOk) {
            return Report(r, __LINE__);
        }
        last->size = oldSize + needed;
        return api::kOk;
    }
    Result r = api::kOk;
    if (room > 0) {
        r = last->file->SetSize(m_maxPartSize);
        if (r != api::kOk) {
            return Report(r, __LINE__);
        }
        last->size = m_maxPartSize;
    }
    uint64_t rest = needed - room;
    while (rest > 0) {
        uint64_t size = rest < m_maxPartSize ? rest : m_maxPartSize;
        r = AddPart(true);
        if (r == api::kOk) {
            // The node's size is set only once the file has it, since Find trusts the recorded
            // size.
            r = m_pLast->file->SetSize(size);
            if (r != api::kOk) {
                Report(r, __LINE__);
            } else {
                m_pLast->size = size;
            }
        }
        if (r != api::kOk) {
            break;
        }
        rest -= size;
    }
    if (r != api::kOk) {
        // The series goes back to what it was before this write.
        while (m_pLast != last) {
            // The files made by this call are deleted as well as unlinked.
            RemovePart(m_pLast, true, true);
        }
        // The old size is recorded only if the file really shrank, keeping node and file in step.
        if (last->size != oldSize && last->file->SetSize(oldSize) == api::kOk) {
            last->size = oldSize;
        }
        return r;
    }
    return api::kOk;
}

// Reads across part borders. With sizes 100, 100, 40, a read of 130 bytes at offset 90 is split
// into 10, 100 and 20. `done` counts whole pieces only: a piece that fails or comes up short adds
// nothing.
Result MultiPartFileImpl::ReadBytes(const uint64_t& offset, void* buffer, size_t length,
                                    size_t* done, uint32_t flags) {
    size_t got = 0;
    if (done != nullptr) {
        *done = 0;
    }
    bool prefetch = (flags & kPrefetch) != 0;
    // The second test catches an end that wraps past the 64-bit range.
    if ((buffer == nullptr && !prefetch) || offset + length < offset) {
        return Report(api::kErrInvalid, __LINE__);
    }
    if (length == 0) {
        return api::kOk;
    }
    uint64_t inside = 0;
    Part* part = Find(offset, &inside);
    Result r = api::kOk;
    while (got < length) {
        if (part == nullptr) {
            r = Report(kErrDamaged, __LINE__);  // read beyond the last part
            break;
        }
        uint64_t left = part->size - inside;
        // `left` is narrowed to size_t only when it is no larger than what remains of the request,
        // so the cast loses nothing.
        size_t piece = length - got < left ? length - got : static_cast<size_t>(left);
        if (prefetch) {
            r = part->file->Prefetch(inside, piece, flags);
        } else {
            size_t n = 0;
            r = part->file->ReadBytes(inside, static_cast<uint8_t*>(buffer) + got, piece, &n,
                                      flags);
            if (r == api::kOk && n != piece) {
                // The part file is shorter than it was when it was opened.
                r = REPORT_F(kErrDamaged, "Part %s ends early.", Printable(part->path));
            }
        }
        if (r != api::kOk) {
            Report(r, __LINE__);
            break;
        }
        got += piece;
        part = part->next;
        inside = 0;
    }
    if (done != nullptr) {
        *done = got;
    }
    return r;
}

// Writes across part borders, split as in ReadBytes. Null data is accepted only with the top flag
// bit set, and each part's file then gets null too.
Result MultiPartFileImpl::WriteBytes(const uint64_t& offset, const void* data, size_t length,
                                     size_t* done, uint32_t flags) {
    size_t put = 0;
    if (done != nullptr) {
        *done = 0;
    }
    if ((data == nullptr && (flags & 0x80000000) == 0) || offset + length < offset) {
        return Report(api::kErrInvalid, __LINE__);
    }
    if ((m_mode & api::kFileWrite) == 0) {
        return Report(api::kErrReadOnly, __LINE__);
    }
    if (length == 0) {
        return api::kOk;
    }
    // Space is made before any data is written, so a failed growth writes nothing. Afterwards the
    // parts cover the whole range; a write that fails later does not take the growth back.
    Result r = Reach(offset + length);
    if (r != api::kOk) {
        return Report(r, __LINE__);
    }
    uint64_t inside = 0;
    Part* part = Find(offset, &inside);
    while (put < length && part != nullptr) {
        uint64_t left = part->size - inside;
        size_t piece = length - put < left ? length - put : static_cast<size_t>(left);
        const void* src = data != nullptr ? static_cast<const uint8_t*>(data) + put : nullptr;
        size_t n = 0;
        r = part->file->WriteBytes(inside, src, piece, &n, flags);
        // A short write reported as success is turned into an error, and its bytes are not counted
        // in `done`.
        if (r == api::kOk && n != piece) {
            r = api::kErrWrite;
        }
        if (r != api::kOk) {
            Report(r, __LINE__);
            break;
        }
        put += piece;
        part = part->next;
        inside = 0;
    }
    if (r == api::kOk && put < length) {
        r = Report(kErrDamaged, __LINE__);
    }
    if (done != nullptr) {
        *done = put;
    }
    return r;
}

// Grows through Reach or cuts from the end. Parts wholly past the new end are removed and the one
// holding the end is shortened. For size 0 no part starts before the end, so the first stays as
// holder and is cut to nothing rather than removed.
Result MultiPartFileImpl::SetSize(const uint64_t& size) {
    if (m_pFirst == nullptr) {
        return Report(api::kErrInvalid, __LINE__);
    }
    if ((m_mode & api::kFileWrite) == 0) {
        return Report(api::kErrReadOnly, __LINE__);
    }
    uint64_t total = 0;
    GetSize(&total);
    if (size > total) {
        return Reach(size);
    }
    if (size == total) {
        return api::kOk;
    }
    // The part that holds the new end: the last one starting before it.
    Part* holder = m_pFirst;
    uint64_t holderStart = 0;
    uint64_t start = 0;
    for (Part* p = m_pFirst; p != nullptr; p = p->next) {
        // With sizes 100, 100, 40, a new size of 150 picks the second part, starting at 100, and
        // keeps 50 bytes of it. A size of 200 also picks the second, as the third starts at 200,
        // not before it.
        if (start < size) {
            holder = p;
            holderStart = start;
        }
        start += p->size;
    }
    Result result = api::kOk;
    while (m_pLast != holder) {
        // Cut parts are deleted from disk whatever m_deleteOnExit says; left behind, they would be
        // found by the next OpenParts.
        Result r = RemovePart(m_pLast, true, true);
        if (result == api::kOk) {
            result = r;
        }
    }
    uint64_t keep = size - holderStart;
    if (keep == 0 && holder != m_pFirst) {
        Result r = RemovePart(holder, true, true);
        return result != api::kOk ? result : r;
    }
    if (keep != holder->size) {
        Result r = holder->file->SetSize(keep);
        if (r != api::kOk) {
            return Report(r, __LINE__);
        }
        holder->size = keep;
    }
    return result;
}

// Resizes the last part alone, without comparing the size with the part limit.
Result MultiPartFileImpl::SetPartSize(uint64_t size) {
    if (m_pLast == nullptr) {
        return Report(api::kErrInvalid, __LINE__);
    }
    Result r = m_pLast->file->SetSize(size);
    if (r != api::kOk) {
        return Report(r, __LINE__);
    }
    m_pLast->size = size;
    return api::kOk;
}

// Adds up the recorded sizes without asking the files.
Result MultiPartFileImpl::GetSize(uint64_t* size) {
    if (size != nullptr) {
        uint64_t total = 0;
        for (Part* p = m_pFirst; p != nullptr; p = p->next) {
            total += p->size;
        }
        *size = total;
    }
    return api::kOk;
}

// Flushes every part even after a failure and returns the first one. The caller's flags are
// ignored.
Result MultiPartFileImpl::Flush(uint32_t) {
    Result result = api::kOk;
    for (Part* p = m_pFirst; p != nullptr; p = p->next) {
        Result r = p->file->Flush(0);
        if (r != api::kOk && result == api::kOk) {
            result = Report(r, __LINE__);
        }
    }
    return result;
}

// Gives the latest of each time over all parts, each kind on its own, so the three may come from
// different parts. If one part fails, no output is written.
Result MultiPartFileImpl::GetTimes(uint64_t* creation, uint64_t* modification, uint64_t* access) {
    uint64_t best[3] = {0, 0, 0};
    for (Part* p = m_pFirst; p != nullptr; p = p->next) {
        uint64_t t[3] = {0, 0, 0};
        Result r = p->file->GetTimes(&t[0], &t[1], &t[2]);
        if (r != api::kOk) {
            return Report(r, __LINE__);
        }
        for (int i = 0; i < 3; ++i) {
            best[i] = t[i] > best[i] ? t[i] : best[i];
        }
    }
    if (creation != nullptr) {
        *creation = best[0];
    }
    if (modification != nullptr) {
        *modification = best[1];
    }
    if (access != nullptr) {
        *access = best[2];
    }
    return api::kOk;
}

Result MultiPartFileImpl::GetFileInfo(api::FileInfo*) {
    return api::kErrNotSupported;
}

const char* MultiPartFileImpl::GetPartPath(uint32_t i) {
    Part* p = At(i);
    return p != nullptr ? p->path : nullptr;
}

// An index past the end is no error: the info comes back zeroed with kOk.
Result MultiPartFileImpl::GetPartInfo(uint32_t i, ImageFileInfo* info) {
    if (info == nullptr) {
        return Report(api::kErrInvalid, __LINE__);
    }
    std::memset(info, 0, sizeof *info);
    Part* p = At(i);
    if (p == nullptr) {
        return api::kOk;
    }
    info->mode = m_mode;
    info->size = p->size;
    Result r = p->file->GetTimes(&info->times[0], &info->times[1], &info->times[2]);
    return r != api::kOk ? Report(r, __LINE__) : api::kOk;
}

void MultiPartFileImpl::SetMaxPartSize(uint64_t size) {
    // Zero leaves the limit as it was; Reach could never use up the rest of a write in parts of 0
    // bytes.
    if (size != 0) {
        m_maxPartSize = size;
    }
}

// Logs one line per part, numbered in hex from 0.
void MultiPartFileImpl::TraceInfo() {
    if (m_pLog == nullptr) {
        return;
    }
    uint32_t i = 0;
    for (Part* p = m_pFirst; p != nullptr; p = p->next, ++i) {
        m_pLog->Trace(kTraceDetail, 4, "Path %03x:                     %s", i, Printable(p->path));
    }
}

}  // namespace imagemgm
