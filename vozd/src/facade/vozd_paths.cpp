// Paths, file handles and searches of the volume facade.
#include <cstring>

#include "core/api/result.h"
#include "vozd/src/facade/vozd.h"

namespace VOZD {

namespace {

constexpr uint32_t kSeparator = '/';
constexpr uint32_t kDot = '.';
// A component that is descended into holds at most this many bytes.
constexpr uint32_t kMaxComponentBytes = 511;

uint32_t UnitAt(const void* text, uint32_t unitSize, size_t index) {
    if (unitSize == 2) {
        uint16_t unit;
        std::memcpy(&unit, static_cast<const uint8_t*>(text) + index * 2, 2);
        return unit;
    }
    return static_cast<const uint8_t*>(text)[index];
}

void SetUnit(void* text, uint32_t unitSize, size_t index, uint32_t value) {
    if (unitSize == 2) {
        uint16_t unit = static_cast<uint16_t>(value);
        std::memcpy(static_cast<uint8_t*>(text) + index * 2, &unit, 2);
    } else {
        static_cast<uint8_t*>(text)[index] = static_cast<uint8_t>(value);
    }
}

bool IsDots(const void* name, uint32_t unitSize, uint32_t length) {
    if (length == 0 || length > 2 || UnitAt(name, unitSize, 0) != kDot) {
        return false;
    }
    return length == 1 || UnitAt(name, unitSize, 1) == kDot;
}

}  // namespace

Result CVOZD::CheckPath(uint8_t kind, const void* path) const {
    uint32_t unit = NameUnitSize(kind);
    if (path == nullptr || unit == 0 || UnitAt(path, unit, 0) == 0) {
        return api::kErrInvalid;
    }
    return api::kOk;
}

bool CVOZD::IsWithin(const CDir* dir, const CDir* ancestor) {
    for (const CDir* walk = dir; walk != nullptr;) {
        if (walk == ancestor) {
            return true;
        }
        const CDir* parent = walk->GetParent();
        if (parent == walk) {
            break;
        }
        walk = parent;
    }
    return false;
}

bool CVOZD::AddChain(CDir* dir, int32_t count) {
    CDir* root = m_pFs != nullptr ? m_pFs->GetRoot() : nullptr;
    if (dir == nullptr || root == nullptr || !IsWithin(dir, root)) {
        return false;
    }
    for (CDir* walk = dir;; walk = walk->GetParent()) {
        walk->SetOpenCount(walk->GetOpenCount() + count);
        if (walk == root) {
            break;
        }
    }
    return true;
}

void CVOZD::DropOne(CDir* dir) {
    CDir* parent = dir->GetParent();
    int32_t count = dir->GetOpenCount();
    if (count > 0) {
        count = dir->ReleaseOpen();
    }
    if (count <= 0 && parent != nullptr && parent != dir) {
        parent->CloseDir(dir);
    }
}

Result CVOZD::CopyName(uint8_t srcKind, const void* src, uint32_t srcLength, uint8_t kind,
                       void* name, uint32_t nameSize, uint32_t* outLength) {
    uint32_t unit = NameUnitSize(kind);
    uint32_t length = srcLength;
    if (name == nullptr) {
        // Nothing to fill: only the length is told.
        if (srcLength != 0 && (srcKind & kNameKindMask) != (kind & kNameKindMask)) {
            uint64_t needed = 0;
            m_pStrMan->Convert(srcKind, src, srcLength, kind, nullptr, 0, &needed);
            length = static_cast<uint32_t>(needed);
        }
    } else if ((srcKind & kNameKindMask) == (kind & kNameKindMask) || srcLength == 0) {
        if (static_cast<uint64_t>(length + 1) * unit > nameSize) {
            return api::kErrNameTooLong;
        }
        if (length != 0) {
            std::memcpy(name, src, static_cast<size_t>(length) * unit);
        }
        SetUnit(name, unit, length, 0);
    } else {
        if (nameSize < unit) {
            return api::kErrNameTooLong;
        }
        uint64_t converted = 0;
        int32_t r =
            m_pStrMan->Convert(srcKind, src, srcLength, kind, name, nameSize / unit, &converted);
        if (r != 0) {
            SetUnit(name, unit, 0, 0);
            return r == static_cast<int32_t>(api::kErrBufferTooSmall) ? api::kErrNameTooLong
                                                                      : static_cast<Result>(r);
        }
        length = static_cast<uint32_t>(converted);
    }
    if (outLength != nullptr) {
        *outLength = length;
    }
    return api::kOk;
}

Result CVOZD::ParsePath(uint8_t kind, const void* path, CDir** dir, bool wantName, void* name,
                        uint32_t nameSize, uint32_t* nameLength) {
    return ParsePathEx(kind, path, dir, wantName, name, nameSize, nameLength, nullptr);
}

Result CVOZD::ParsePathEx(uint8_t kind, const void* path, CDir** dir, bool wantName, void* name,
                          uint32_t nameSize, uint32_t* nameLength, bool* namesDir) {
    Result r = CheckPath(kind, path);
    if (r != api::kOk || dir == nullptr) {
        return api::kErrInvalid;
    }
    *dir = nullptr;
    if (m_pFs == nullptr) {
        return api::kErrNotMounted;
    }
    const uint32_t unit = NameUnitSize(kind);
    if (name != nullptr && nameSize >= unit) {
        SetUnit(name, unit, 0, 0);
    }
    if (nameLength != nullptr) {
        *nameLength = 1;
    }
    if (namesDir != nullptr) {
        *namesDir = false;
    }
    CDir* root = m_pFs->GetRoot();
    if (root == nullptr) {
        return api::kErrNoRoot;
    }
    size_t pos = 0;
    CDir* current;
    if (UnitAt(path, unit, 0) == kSeparator) {
        current = root;
        pos = 1;
    } else {
        current = m_pFs->GetCurrentDir();
        if (current == nullptr) {
            return api::kErrNoCurrentDir;
        }
    }
    if (!AddChain(current, 1)) {
        return api::kErrNotConnected;
    }

    const uint8_t* text = static_cast<const uint8_t*>(path);
    const void* last = nullptr;  // the last component when the walk stopped at it
    uint32_t lastLength = 0;
    bool endsInDots = false;
    for (;;) {
        while (UnitAt(path, unit, pos) == kSeparator) {
            ++pos;
        }
        if (UnitAt(path, unit, pos) == 0) {
            break;
        }
        const uint8_t* start = text + pos * unit;
        const uint8_t* separator =
            static_cast<const uint8_t*>(m_pStrMan->strchr(kind, start, kSeparator));
        bool isLast = separator == nullptr;
        size_t length = isLast ? static_cast<size_t>(m_pStrMan->strlen(kind, start))
                               : static_cast<size_t>(separator - start) / unit;
        endsInDots = false;
        if (IsDots(start, unit, static_cast<uint32_t>(length))) {
            if (length == 2) {
                CDir* parent = current->GetParent();
                if (parent == nullptr) {
                    if (current != root) {
                        r = api::kErrNotConnected;
                        break;
                    }
                } else if (parent != current) {
                    DropOne(current);
                    current = parent;
                }
            }
            endsInDots = isLast;
        } else if (isLast && wantName) {
            last = start;
            lastLength = static_cast<uint32_t>(length);
            break;
        } else {
            if (length * unit > kMaxComponentBytes) {
                r = api::kErrNameTooLong;
                break;
            }
            uint8_t component[kMaxComponentBytes + 3];
            std::memcpy(component, start, length * unit);
            SetUnit(component, unit, length, 0);
            CDir* child = nullptr;
            r = current->OpenDir(kind, component, static_cast<uint32_t>(length), &child);
            if (r == api::kOk && child == nullptr) {
                r = api::kErrNotFound;
            }
            if (r != api::kOk) {
                break;
            }
            child->AddOpen();
            current = child;
        }
        pos += length;
    }
    if (r != api::kOk) {
        CloseDir(current);
        return r;
    }

    CDir* result = current;
    if (wantName) {
        uint32_t length = 0;
        if (last != nullptr) {
            r = CopyName(kind, last, lastLength, kind, name, nameSize, &length);
        } else if (endsInDots) {
            // The path named a directory by "." or "..": answer its parent
            // and its own name.
            uint8_t ownKind = kind;
            uint32_t ownLength = 0;
            const void* own = current->GetName(&ownKind, false, &ownLength);
            r = CopyName(ownKind, own, own != nullptr ? ownLength : 0, kind, name, nameSize,
                         &length);
            if (r == api::kOk && current != root) {
                result = current->GetParent();
                DropOne(current);
            }
            if (namesDir != nullptr) {
                *namesDir = result == current;
            }
        } else {
            r = CopyName(kind, nullptr, 0, kind, name, nameSize, &length);
            if (namesDir != nullptr) {
                *namesDir = true;
            }
        }
        if (r == api::kOk && result == root && length == 0) {
            uint8_t dot[4] = {};
            SetUnit(dot, unit, 0, kDot);
            r = CopyName(kind, dot, 1, kind, name, nameSize, &length);
            if (namesDir != nullptr) {
                *namesDir = true;
            }
        }
        if (r != api::kOk) {
            CloseDir(result);
            return r;
        }
        if (nameLength != nullptr) {
            *nameLength = length;
        }
    }
    *dir = result;
    return api::kOk;
}

Result CVOZD::OpenDir(uint8_t kind, const void* path, CDir** dir) {
    return ParsePath(kind, path, dir, false, nullptr, 0, nullptr);
}

Result CVOZD::ChDir(uint8_t kind, const void* path) {
    CDir* dir = nullptr;
    Result r = ParsePath(kind, path, &dir, false, nullptr, 0, nullptr);
    if (r != api::kOk) {
        return r;
    }
    CDir* old = m_pFs->GetCurrentDir();
    m_pFs->SetCurrentDir(dir);
    if (old != nullptr) {
        CloseDir(old);
    }
    return api::kOk;
}

bool CVOZD::SetCurrentDir(CDir* dir) {
    if (m_pFs == nullptr || dir == nullptr) {
        return false;
    }
    if (dir == m_pFs->GetCurrentDir()) {
        return true;
    }
    if (m_pFs->GetRoot() == nullptr || !AddChain(dir, 1)) {
        return false;
    }
    CDir* old = m_pFs->GetCurrentDir();
    m_pFs->SetCurrentDir(dir);
    if (old != nullptr) {
        CloseDir(old);
    }
    return true;
}

Result CVOZD::OpenDirs(CDir* from, CDir* to) {
    if (from == nullptr || to == nullptr) {
        return api::kErrInvalid;
    }
    if (!IsWithin(from, to)) {
        return api::kErrNotConnected;
    }
    for (CDir* walk = from;; walk = walk->GetParent()) {
        walk->AddOpen();
        if (walk == to) {
            break;
        }
    }
    return api::kOk;
}

Result CVOZD::GetCwd(uint8_t kind, void* buffer, uint32_t size, uint32_t* length) {
    return GetCwd2(kind, buffer, size, length, false);
}

Result CVOZD::GetAltCwd(uint8_t kind, void* buffer, uint32_t size, uint32_t* length) {
    return GetCwd2(kind, buffer, size, length, true);
}

Result CVOZD::GetCwd2(uint8_t kind, void* buffer, uint32_t size, uint32_t* length, bool alternate) {
    if (buffer == nullptr || size == 0) {
        return api::kErrInvalid;
    }
    static_cast<uint8_t*>(buffer)[0] = 0;
    if (length != nullptr) {
        *length = 0;
    }
    const uint32_t unit = NameUnitSize(kind);
    if (unit == 0) {
        return api::kErrBadNameKind;
    }
    const uint32_t capacity = size / unit;  // units, the terminator included
    if (capacity == 0) {
        return api::kErrBufferTooSmall;
    }
    SetUnit(buffer, unit, 0, 0);
    if (m_pFs == nullptr) {
        return api::kErrNotMounted;
    }
    CDir* current = m_pFs->GetCurrentDir();
    if (current == nullptr) {
        return api::kErrNoCurrentDir;
    }
    CDir* root = m_pFs->GetRoot();
    if (root == nullptr) {
        return api::kErrNoRoot;
    }
    if (current == root) {
        if (capacity >= 2) {
            SetUnit(buffer, unit, 0, kSeparator);
            SetUnit(buffer, unit, 1, 0);
        }
        if (length != nullptr) {
            *length = 1;
        }
        return api::kOk;
    }
    uint32_t used = 0;  // units of text in the buffer
    uint32_t total = 0;
    uint8_t converted[512];
    for (CDir* walk = current; walk != root;) {
        if (walk == nullptr) {
            SetUnit(buffer, unit, 0, 0);
            return api::kErrNotConnected;
        }
        uint8_t nameKind = kind;
        uint32_t nameLength = 0;
        const void* name = walk->GetName(&nameKind, alternate, &nameLength);
        if (name == nullptr) {
            nameLength = 0;
        } else if ((nameKind & kNameKindMask) != (kind & kNameKindMask)) {
            uint64_t out = 0;
            int32_t r = m_pStrMan->Convert(nameKind, name, nameLength, kind, converted,
                                           sizeof(converted) / unit, &out);
            if (r != 0) {
                SetUnit(buffer, unit, 0, 0);
                return static_cast<Result>(r);
            }
            name = converted;
            nameLength = static_cast<uint32_t>(out);
        }
        if (static_cast<uint64_t>(nameLength) * unit >= size - 1) {
            nameLength = capacity >= 2 ? capacity - 2 : 0;
        }
        // Put "/name" in front of what is there, keeping the terminator.
        uint32_t shift = nameLength + 1;
        uint32_t room = capacity - 1;
        uint32_t keep = room > shift ? (used < room - shift ? used : room - shift) : 0;
        uint8_t* bytes = static_cast<uint8_t*>(buffer);
        if (keep != 0) {
            std::memmove(bytes + static_cast<size_t>(shift) * unit, bytes,
                         static_cast<size_t>(keep) * unit);
        }
        uint32_t front = shift < room ? shift : room;
        if (front != 0) {
            SetUnit(buffer, unit, 0, kSeparator);
            if (front > 1) {
                std::memcpy(bytes + unit, name, static_cast<size_t>(front - 1) * unit);
            }
        }
        used = front + keep;
        SetUnit(buffer, unit, used, 0);
        total += nameLength + 1;
        CDir* parent = walk->GetParent();
        walk = parent == walk ? nullptr : parent;
    }
    if (length != nullptr) {
        *length = total;
    }
    return api::kOk;
}

Result CVOZD::ReleaseFile(CFile* file) {
    CDir* dir = file->GetParent();
    if (dir == nullptr) {
        return api::kErrNotConnected;
    }
    Result r;
    if (file->GetOpenCount() <= 1) {
        r = dir->CloseFile(file);
    } else {
        file->ReleaseOpen();
        r = api::kOk;
    }
    Result chain = CloseDir(dir);
    return r != api::kOk ? r : chain;
}

void CVOZD::UnlinkHandle(VOZDFileHandle* handle) {
    if (handle->prev != nullptr) {
        handle->prev->next = handle->next;
    } else {
        m_pFiles = handle->next;
    }
    if (handle->next != nullptr) {
        handle->next->prev = handle->prev;
    }
    handle->next = nullptr;
    handle->prev = nullptr;
}

Result CVOZD::Open(VOZDFileHandle** handle, uint8_t kind, const void* path, uint32_t flags) {
    if (handle == nullptr) {
        return api::kErrInvalid;
    }
    *handle = nullptr;
    uint8_t name[512];
    uint32_t length = 0;
    bool namesDir = false;
    CDir* dir = nullptr;
    Result r = ParsePathEx(kind, path, &dir, true, name, sizeof(name), &length, &namesDir);
    if (r != api::kOk) {
        return r;
    }
    CFile* file = nullptr;
    if (namesDir) {
        // "/", "a/", "a/.": a directory is no file to open or create.
        r = api::kErrWrongKind;
    } else {
        r = dir->OpenFile(kind, name, length, &file);
        bool created = false;
        if (r == api::kErrNotFound && (flags & (kOpenCreate | kOpenExclusive)) != 0) {
            file = nullptr;
            r = dir->CreateFile(kind, name, length, &file);
            if (r == api::kOk && file == nullptr) {
                r = dir->OpenFile(kind, name, length, &file);
            }
            created = true;
        }
        if (r == api::kOk && file == nullptr) {
            r = api::kErrNotFound;
        }
        if (r != api::kOk) {
            file = nullptr;
        } else {
            file->AddOpen();
            if (!created) {
                if ((flags & kOpenExclusive) != 0) {
                    r = api::kErrExists;
                } else if ((flags & kOpenTruncate) != 0) {
                    r = file->SetSize(0, nullptr, nullptr);
                }
            }
        }
    }
    VOZDFileHandle* record = nullptr;
    if (r == api::kOk) {
        record =
            static_cast<VOZDFileHandle*>(m_pMM->Malloc(sizeof(VOZDFileHandle), api::kMallocZero));
        if (record == nullptr) {
            r = api::kErrNoMemory;
        }
    }
    if (r != api::kOk) {
        if (file != nullptr) {
            ReleaseFile(file);  // the file's count, then the directory chain
        } else {
            CloseDir(dir);
        }
        return r;
    }
    record->position = 0;
    record->file = file;
    record->prev = nullptr;
    record->next = m_pFiles;
    if (m_pFiles != nullptr) {
        m_pFiles->prev = record;
    }
    m_pFiles = record;
    *handle = record;
    return api::kOk;
}

Result CVOZD::Close(VOZDFileHandle* handle) {
    if (!DescValid(handle) || handle->file == nullptr) {
        return api::kErrBadHandle;
    }
    CFile* file = handle->file;
    if (file->GetParent() == nullptr) {
        // A file unlinked while open left its directory: its last close
        // still lets it go (and the driver deletes it then).
        if (file->GetOpenCount() > 1) {
            UnlinkHandle(handle);
            m_pMM->Free(handle);
            file->ReleaseOpen();
            return api::kOk;
        }
        UnlinkHandle(handle);
        m_pMM->Free(handle);
        return file->Flush(true);
    }
    UnlinkHandle(handle);
    m_pMM->Free(handle);
    return ReleaseFile(file);
}

Result CVOZD::Read(size_t* done, void* buffer, size_t length, VOZDFileHandle* handle) {
    if (buffer == nullptr || handle == nullptr) {
        return api::kErrInvalid;
    }
    if (!DescValid(handle) || handle->file == nullptr) {
        return api::kErrBadHandle;
    }
    size_t local = 0;
    size_t* cell = done != nullptr ? done : &local;
    *cell = 0;
    Result r = handle->file->Read(handle->position, cell, buffer, length);
    if (r == api::kOk) {
        handle->position += *cell;
    }
    return r;
}

Result CVOZD::Write(size_t* done, const void* buffer, size_t length, VOZDFileHandle* handle) {
    if (buffer == nullptr || handle == nullptr) {
        return api::kErrInvalid;
    }
    if (!DescValid(handle) || handle->file == nullptr) {
        return api::kErrBadHandle;
    }
    size_t local = 0;
    size_t* cell = done != nullptr ? done : &local;
    *cell = 0;
    Result r = handle->file->Write(handle->position, cell, buffer, length);
    if (r == api::kOk) {
        handle->position += *cell;
    }
    return r;
}

Result CVOZD::Seek(VOZDFileHandle* handle, int64_t offset, SEEKOrig origin) {
    if (!DescValid(handle) || handle->file == nullptr) {
        return api::kErrBadHandle;
    }
    switch (origin) {
        case kSeekRelative: {
            // A position before the start of the file (or past 2^64) is refused.
            uint64_t position = handle->position + static_cast<uint64_t>(offset);
            if (offset < 0 ? position > handle->position : position < handle->position) {
                return api::kErrInvalid;
            }
            handle->position = position;
            return api::kOk;
        }
        case kSeekAbsolute:
            if (offset < 0) {
                return api::kErrInvalid;
            }
            handle->position = static_cast<uint64_t>(offset);
            return api::kOk;
        case kSeekEnd: {
            uint64_t size = 0;
            Result r = handle->file->GetSize(&size, nullptr, nullptr);
            if (r == api::kOk) {
                handle->position = size;
            }
            return r;
        }
    }
    return api::kErrInvalid;
}

Result CVOZD::Tell(VOZDFileHandle* handle, uint64_t* position) {
    if (position == nullptr) {
        return api::kErrInvalid;
    }
    if (!DescValid(handle)) {
        return api::kErrBadHandle;
    }
    *position = handle->position;
    return api::kOk;
}

Result CVOZD::SetEOF(VOZDFileHandle* handle) {
    if (!DescValid(handle) || handle->file == nullptr) {
        return api::kErrBadHandle;
    }
    return handle->file->SetSize(handle->position, nullptr, nullptr);
}

int CVOZD::FEOF(VOZDFileHandle* handle) {
    if (!DescValid(handle) || handle->file == nullptr) {
        return 1;
    }
    uint64_t size = 0;
    if (handle->file->GetSize(&size, nullptr, nullptr) != api::kOk) {
        return 1;
    }
    return handle->position >= size ? 1 : 0;
}

Result CVOZD::Flush(VOZDFileHandle* handle) {
    if (!DescValid(handle) || handle->file == nullptr) {
        return api::kErrBadHandle;
    }
    return handle->file->Flush(false);
}

Result CVOZD::FlushAll() {
    if (m_pFs == nullptr) {
        return api::kErrNotMounted;
    }
    if (m_pFs->GetRoot() != nullptr) {
        Result r = FlushDir(m_pFs->GetRoot());
        if (r != api::kOk) {
            return r;
        }
    }
    return m_pFs->Flush(true);
}

Result CVOZD::FlushDir(CDir* dir) {
    if (dir == nullptr) {
        return api::kErrInvalid;
    }
    for (CFSObject* sub = dir->FirstOpenDir(); sub != nullptr; sub = dir->NextOpen(sub)) {
        Result r = FlushDir(static_cast<CDir*>(sub));
        if (r != api::kOk) {
            return r;
        }
    }
    for (CFSObject* file = dir->FirstOpenFile(); file != nullptr; file = dir->NextOpen(file)) {
        Result r = file->Flush(false);
        if (r != api::kOk) {
            return r;
        }
    }
    return dir->Flush(false);
}

Result CVOZD::EntryInfo(CDir* dir, uint8_t kind, const void* name, uint32_t length, bool namesDir,
                        FileInfo* info) {
    if (namesDir) {
        return dir->GetObjectInfo(info);
    }
    return dir->GetFileInfo(kind, name, length, info);
}

Result CVOZD::SetEntryInfo(CDir* dir, uint8_t kind, const void* name, uint32_t length,
                           bool namesDir, const FileInfo* info, uint32_t mask) {
    if (namesDir) {
        return dir->SetObjectInfo(info, mask);
    }
    return dir->SetFileInfo(kind, name, length, info, mask);
}

Result CVOZD::Unlink(uint8_t kind, const void* path) {
    uint8_t name[512];
    uint32_t length = 0;
    bool namesDir = false;
    CDir* dir = nullptr;
    Result r = ParsePathEx(kind, path, &dir, true, name, sizeof(name), &length, &namesDir);
    if (r != api::kOk) {
        return r;
    }
    FileInfo info;
    if (namesDir) {
        r = api::kErrWrongKind;
    } else {
        r = dir->GetFileInfo(kind, name, length, &info);
        if (r == api::kOk && (info.attributes & kAttrDirectory) != 0) {
            r = api::kErrWrongKind;
        }
    }
    if (r == api::kOk) {
        CFSObject* open = dir->LookupOpenObject(m_pStrMan, kind, name, length, 0);
        r = dir->Unlink(kind, name, length, open);
    }
    Result closed = CloseDir(dir);
    return r != api::kOk ? r : closed;
}

Result CVOZD::Rename(uint8_t kind, const void* oldPath, const void* newPath) {
    Result r = CheckPath(kind, oldPath);
    if (r == api::kOk) {
        r = CheckPath(kind, newPath);
    }
    if (r != api::kOk) {
        return r;
    }
    uint8_t oldName[512];
    uint8_t newName[512];
    uint32_t oldLength = 0;
    uint32_t newLength = 0;
    bool oldNamesDir = false;
    bool newNamesDir = false;
    CDir* oldDir = nullptr;
    CDir* newDir = nullptr;
    r = ParsePathEx(kind, oldPath, &oldDir, true, oldName, sizeof(oldName), &oldLength,
                    &oldNamesDir);
    if (r != api::kOk) {
        return r;
    }
    r = ParsePathEx(kind, newPath, &newDir, true, newName, sizeof(newName), &newLength,
                    &newNamesDir);
    if (r != api::kOk) {
        CloseDir(oldDir);
        return r;
    }
    if (oldNamesDir || newNamesDir) {
        r = api::kErrInvalid;  // both sides need an entry name
    } else {
        CFSObject* open = oldDir->LookupOpenObject(m_pStrMan, kind, oldName, oldLength, -1);
        r = oldDir->Rename(kind, oldName, oldLength, open, newDir, newName, newLength);
        if (r == api::kOk && open != nullptr && oldDir != newDir) {
            // The chains of the object's holders follow it to its new place.
            if (open->GetParent() != newDir) {
                newDir->Relink(open);
            }
            int32_t count = open->GetOpenCount();
            AddChain(newDir, count);
            AddChain(oldDir, -count);
        }
    }
    // Closing writes the directories back: a failure there undoes the rename's success.
    Result closedNew = CloseDir(newDir);
    Result closedOld = CloseDir(oldDir);
    if (r == api::kOk) {
        r = closedNew != api::kOk ? closedNew : closedOld;
    }
    return r;
}

Result CVOZD::MkDir(uint8_t kind, const void* path, CDir** out) {
    if (out != nullptr) {
        *out = nullptr;
    }
    uint8_t name[512];
    uint32_t length = 0;
    bool namesDir = false;
    CDir* dir = nullptr;
    Result r = ParsePathEx(kind, path, &dir, true, name, sizeof(name), &length, &namesDir);
    if (r != api::kOk) {
        return r;
    }
    FileInfo info;
    r = namesDir ? api::kOk : dir->GetFileInfo(kind, name, length, &info);
    if (r == api::kOk) {
        r = api::kErrExists;
    } else if (r == api::kErrNotFound) {
        CDir* created = nullptr;
        r = dir->CreateDir(kind, name, length, &created);
        if (r == api::kOk && out != nullptr) {
            if (created == nullptr) {
                r = dir->OpenDir(kind, name, length, &created);
            }
            if (r == api::kOk && created != nullptr) {
                // The caller gets a chain of its own, released with CloseDir.
                created->AddOpen();
                AddChain(dir, 1);
                *out = created;
            }
        } else if (r == api::kOk && created != nullptr && created->GetOpenCount() <= 0) {
            dir->CloseDir(created);
        }
    }
    Result closed = CloseDir(dir);
    return r != api::kOk ? r : closed;
}

Result CVOZD::RmDir(uint8_t kind, const void* path) {
    uint8_t name[512];
    uint32_t length = 0;
    bool namesDir = false;
    CDir* dir = nullptr;
    Result r = ParsePathEx(kind, path, &dir, true, name, sizeof(name), &length, &namesDir);
    if (r != api::kOk) {
        return r;
    }
    FileInfo info;
    if (namesDir) {
        r = api::kErrInvalid;  // the root, or a directory named without its entry
    } else {
        r = dir->GetFileInfo(kind, name, length, &info);
        if (r == api::kOk && (info.attributes & kAttrDirectory) == 0) {
            r = api::kErrWrongKind;
        }
    }
    if (r == api::kOk) {
        // A current directory inside the tree moves to the root first, so
        // that its chain is released before the tree goes away.
        CFSObject* target = dir->LookupOpenObject(m_pStrMan, kind, name, length, 1);
        if (target != nullptr && IsWithin(m_pFs->GetCurrentDir(), static_cast<CDir*>(target))) {
            SetCurrentDir(m_pFs->GetRoot());
        }
        r = RmDirHlp(dir, kind, name, length);
    }
    Result closed = CloseDir(dir);
    return r != api::kOk ? r : closed;
}

Result CVOZD::RmDirHlp(CDir* parent, uint8_t kind, const void* name, uint32_t length) {
    if (parent == nullptr || m_pFs == nullptr) {
        return api::kErrInvalid;
    }
    CDir* dir = nullptr;
    Result r = parent->OpenDir(kind, name, length, &dir);
    if (r == api::kOk && dir == nullptr) {
        r = api::kErrNotFound;
    }
    if (r != api::kOk) {
        return r;
    }
    // Held for the removal, so that a directory someone else has open is
    // not closed under them.
    dir->AddOpen();
    CDir* savedCurrent = m_pFs->GetCurrentDir();
    m_pFs->SetCurrentDir(dir);
    auto* info = static_cast<FileInfo*>(m_pMM->Malloc(sizeof(FileInfo), api::kMallocZero));
    if (info == nullptr) {
        r = api::kErrNoMemory;
    }
    while (r == api::kOk) {
        CEntryNumerator* numerator = nullptr;
        r = dir->StartFind(&numerator, 0);
        if (r != api::kOk) {
            break;
        }
        uint32_t deleted = 0;
        Result next;
        while ((next = dir->FindNext(numerator, info)) == api::kOk) {
            uint8_t entryKind = info->nameKind;
            uint32_t entryUnit = NameUnitSize(entryKind);
            if ((info->attributes & kAttrDirectory) != 0) {
                uint8_t low = entryKind & kNameKindMask;
                if (low != kNameUtf8 && low != kNameUtf16) {
                    r = api::kErrBadNameKind;
                    break;
                }
                if (IsDots(info->name, entryUnit, info->nameLength)) {
                    continue;
                }
                r = RmDirHlp(dir, entryKind, info->name, info->nameLength);
            } else {
                CFSObject* open = entryUnit != 0
                                      ? dir->LookupOpenObject(m_pStrMan, entryKind, info->name,
                                                              info->nameLength, 0)
                                      : nullptr;
                r = dir->Unlink(entryKind, info->name, info->nameLength, open);
            }
            if (r != api::kOk) {
                break;
            }
            ++deleted;
        }
        if (r == api::kOk && next != api::kErrNotFound) {
            r = next;
        }
        if (numerator != nullptr) {
            numerator->Destroy();
        }
        if (deleted == 0) {
            break;
        }
    }
    m_pMM->Free(info);
    m_pFs->SetCurrentDir(savedCurrent);
    if (dir->ReleaseOpen() <= 0) {
        parent->CloseDir(dir);
    }
    if (r != api::kOk) {
        return r;
    }
    CFSObject* open = parent->LookupOpenObject(m_pStrMan, kind, name, length, 1);
    return parent->Unlink(kind, name, length, open);
}

Result CVOZD::GetAttr(uint8_t kind, const void* path, uint32_t* attributes, uint32_t* attributes2) {
    FileInfo info;
    const Result r = GetFSObjInfo(kind, path, &info);
    if (r == api::kOk) {
        if (attributes != nullptr) {
            *attributes = info.attributes;
        }
        if (attributes2 != nullptr) {
            *attributes2 = info.attributes2;
        }
    }
    return r;
}

Result CVOZD::SetAttr(uint8_t kind, const void* path, uint32_t attributes) {
    FileInfo info;
    std::memset(&info, 0, sizeof(info));
    info.attributes = attributes;
    uint32_t mask = kSetAttributes;
    if ((attributes & 0x80000000u) != 0) {
        info.attributes2 = attributes;
        mask |= kSetAttributes2;
    }
    return SetPathInfo(kind, path, &info, mask);
}

Result CVOZD::GetTimes(uint8_t kind, const void* path, uint64_t* creation, uint64_t* access,
                       uint64_t* write) {
    FileInfo info;
    const Result r = GetFSObjInfo(kind, path, &info);
    if (r == api::kOk) {
        if (creation != nullptr) {
            *creation = info.creationTime;
        }
        if (access != nullptr) {
            *access = info.accessTime;
        }
        if (write != nullptr) {
            *write = info.writeTime;
        }
    }
    return r;
}

Result CVOZD::SetTimes(uint8_t kind, const void* path, const uint64_t* creation,
                       const uint64_t* access, const uint64_t* write) {
    FileInfo info;
    std::memset(&info, 0, sizeof(info));
    uint32_t mask = 0;
    if (creation != nullptr) {
        info.creationTime = *creation;
        mask |= kSetCreationTime;
    }
    if (access != nullptr) {
        info.accessTime = *access;
        mask |= kSetAccessTime;
    }
    if (write != nullptr) {
        info.writeTime = *write;
        mask |= kSetWriteTime;
    }
    return SetPathInfo(kind, path, &info, mask);
}

Result CVOZD::GetFSObjInfo(uint8_t kind, const void* path, FileInfo* info) {
    if (info == nullptr) {
        return api::kErrInvalid;
    }
    uint8_t name[512];
    uint32_t length = 0;
    bool namesDir = false;
    CDir* dir = nullptr;
    Result r = ParsePathEx(kind, path, &dir, true, name, sizeof(name), &length, &namesDir);
    if (r != api::kOk) {
        return r;
    }
    r = EntryInfo(dir, kind, name, length, namesDir, info);
    Result closed = CloseDir(dir);
    return r != api::kOk ? r : closed;
}

Result CVOZD::SetPathInfo(uint8_t kind, const void* path, const FileInfo* info, uint32_t mask) {
    uint8_t name[512];
    uint32_t length = 0;
    bool namesDir = false;
    CDir* dir = nullptr;
    Result r = ParsePathEx(kind, path, &dir, true, name, sizeof(name), &length, &namesDir);
    if (r != api::kOk) {
        return r;
    }
    r = SetEntryInfo(dir, kind, name, length, namesDir, info, mask);
    Result closed = CloseDir(dir);
    return r != api::kOk ? r : closed;
}

Result CVOZD::GetFSObjInfo(CFSObject* object, FileInfo* info) {
    if (object == nullptr || info == nullptr) {
        return api::kErrInvalid;
    }
    return object->GetObjectInfo(info);
}

void CVOZD::UnlinkSearch(VOZDSearchHandle* search) {
    if (search->prev != nullptr) {
        search->prev->next = search->next;
    } else {
        m_pSearches = search->next;
    }
    if (search->next != nullptr) {
        search->next->prev = search->prev;
    } else {
        m_pSearchesTail = search->prev;
    }
    search->next = nullptr;
    search->prev = nullptr;
}

Result CVOZD::CloseSearch(VOZDSearchHandle* search) {
    UnlinkSearch(search);
    if (search->numerator != nullptr) {
        search->numerator->Destroy();
    }
    Result r = search->dir != nullptr ? CloseDir(search->dir) : api::kOk;
    m_pMM->Free(search);
    return r;
}

Result CVOZD::FindFirst(uint8_t kind, const void* path, FileInfo* info, VOZDSearchHandle** search,
                        uint32_t flags) {
    if (search == nullptr || info == nullptr) {
        return api::kErrInvalid;
    }
    *search = nullptr;
    uint8_t name[1024];
    uint32_t length = 0;
    CDir* dir = nullptr;
    // The last component (a mask) is the caller's to match: the search
    // lists the directory that holds it.
    Result r = ParsePath(kind, path, &dir, true, name, sizeof(name), &length);
    if (r != api::kOk) {
        return r;
    }
    auto* record =
        static_cast<VOZDSearchHandle*>(m_pMM->Malloc(sizeof(VOZDSearchHandle), api::kMallocZero));
    if (record == nullptr) {
        CloseDir(dir);
        return api::kErrNoMemory;
    }
    CEntryNumerator* numerator = nullptr;
    r = dir->StartFind(&numerator, flags);
    if (r == api::kOk && numerator == nullptr) {
        r = api::kErrNotFound;
    }
    if (r == api::kOk) {
        r = dir->FindNext(numerator, info);
    }
    if (r != api::kOk) {
        if (numerator != nullptr) {
            numerator->Destroy();
        }
        m_pMM->Free(record);
        CloseDir(dir);
        return r;
    }
    record->numerator = numerator;
    record->dir = dir;
    record->next = nullptr;
    record->prev = m_pSearchesTail;
    if (m_pSearchesTail != nullptr) {
        m_pSearchesTail->next = record;
    } else {
        m_pSearches = record;
    }
    m_pSearchesTail = record;
    *search = record;
    return api::kOk;
}

Result CVOZD::FindNext(VOZDSearchHandle* search, FileInfo* info) {
    if (!HandleValid(search) || info == nullptr) {
        return api::kErrInvalid;
    }
    return search->dir->FindNext(search->numerator, info);
}

Result CVOZD::FindClose(VOZDSearchHandle*& search) {
    if (!HandleValid(search)) {
        return api::kErrInvalid;
    }
    CloseSearch(search);
    search = nullptr;
    return api::kOk;
}

Result CVOZD::CloseSearches(CDir* dir) {
    for (VOZDSearchHandle* search = m_pSearches; search != nullptr; search = search->next) {
        if (search->dir == dir) {
            CloseSearch(search);
            return api::kErrSearchClosed;
        }
    }
    return api::kOk;
}

bool CVOZD::DescValid(const VOZDFileHandle* handle) const {
    if (handle == nullptr) {
        return false;
    }
    for (const VOZDFileHandle* walk = m_pFiles; walk != nullptr; walk = walk->next) {
        if (walk == handle) {
            return true;
        }
    }
    return false;
}

bool CVOZD::HandleValid(const VOZDSearchHandle* search) const {
    if (search == nullptr) {
        return false;
    }
    for (const VOZDSearchHandle* walk = m_pSearches; walk != nullptr; walk = walk->next) {
        if (walk == search) {
            return true;
        }
    }
    return false;
}

}  // namespace VOZD
