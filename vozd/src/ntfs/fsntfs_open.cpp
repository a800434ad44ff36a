// Opening by record number, the root directory, paths of names and the
// information of directory entries.
#include <cstring>
#include <new>

#include "vozd/src/ntfs/dirntfs.h"
#include "vozd/src/ntfs/frecord.h"
#include "vozd/src/ntfs/index.h"
#include "vozd/src/ntfs/ntfs_fs.h"
#include "vozd/src/num_set.h"

namespace VOZD {

namespace {

constexpr uint32_t kRootRecord = 5;

CFileMFTRecord* Loaded(CFileSystemNtfs* volume, uint32_t number, Result* r) {
    *r = api::kOk;
    CFileMFTRecord* rec = volume->CreateFileMFTRecord(number);
    if (rec == nullptr) {
        *r = NTFS_FAIL(volume->GetLog(), api::kErrNoMemory);
        return nullptr;
    }
    if (rec->Image() == nullptr) {
        *r = rec->Init(number);
        if (*r != api::kOk) {
            rec->Release();
            return nullptr;
        }
    }
    return rec;
}

}  // namespace

Result CFileSystemNtfs::OpenRoot() {
    api::IBaseLog* log = GetLog();
    if (GetRoot() == nullptr) {
        auto* root = new (GetMemMgr()) CDirNtfs(GetMemMgr(), this);
        if (root == nullptr)
            return NTFS_FAIL(log, api::kErrNoMemory);
        ++m_OpenDirs;
        SetRoot(root);
        Result r;
        CAutoFileMFTRecord rec(Loaded(this, kRootRecord, &r));
        if (rec.Get() == nullptr) {
            SetRoot(nullptr);
            root->Destroy();
            return NTFS_FAIL(log, r);
        }
        r = root->Init(nullptr, rec.Get(), nullptr, false);
        if (r != api::kOk) {
            SetRoot(nullptr);
            root->Destroy();
            return r;
        }
        // The root is nobody's child: its name is its own.
        root->Detach();
        if (log != nullptr) {
            const Attribute* si =
                rec->FindAttribute(nullptr, kAttrStandardInformation, nullptr, 0, nullptr);
            const bool compressed =
                si != nullptr && si->NonResident() == 0 && AttrSound(*si) &&
                si->ValueLength() >= ntfs_si::kSizeV1 &&
                (NtfsLoad32(AttrValue(*si), ntfs_si::kFileAttributes) & 0x800) != 0;
            log->Trace(4, 2, "Root is %s", compressed ? "compressed" : "noncompressed");
        }
    }
    m_State &= ~kNtfsWritesSuppressed;
    m_State |= kNtfsMounted;
    return api::kOk;
}

Result CFileSystemNtfs::OpenByID(uint64_t id, CFSObject** out, bool) {
    api::IBaseLog* log = GetLog();
    *out = nullptr;
    if (id >= m_UsedRecords)
        return api::kErrNotFound;
    Result r;
    CAutoFileMFTRecord rec(Loaded(this, uint32_t(id), &r));
    if (rec.Get() == nullptr)
        return NTFS_FAIL(log, r);
    if (!rec->InUse())
        return api::kErrNotFound;
    if ((rec->RecordFlags() & ntfs_rec::kFlagDirectory) != 0) {
        auto* dir = new (GetMemMgr()) CDirNtfs(GetMemMgr(), this);
        if (dir == nullptr)
            return NTFS_FAIL(log, api::kErrNoMemory);
        ++m_OpenDirs;
        r = dir->Init(nullptr, rec.Get(), nullptr, false);
        if (r != api::kOk) {
            dir->Destroy();
            return r;
        }
        *out = dir;
    } else {
        auto* file = new (GetMemMgr()) CFileNtfs(GetMemMgr(), this);
        if (file == nullptr)
            return NTFS_FAIL(log, api::kErrNoMemory);
        ++m_OpenFiles;
        r = file->Init(nullptr, rec.Get(), nullptr);
        if (r != api::kOk) {
            file->Destroy();
            return r;
        }
        // Named by its first name, still without a parent object.
        const uint8_t* fn = rec->GetNameByPos(0);
        if (fn != nullptr)
            (void)file->SetName(kNameUtf16, fn + ntfs_fn::kName, fn[ntfs_fn::kNameLength]);
        *out = file;
    }
    try {
        m_DetachedObjects.insert(static_cast<const void*>(*out));
    } catch (const std::bad_alloc&) {
        (*out)->Flush(true);
        *out = nullptr;
        return NTFS_FAIL(log, api::kErrNoMemory);
    }
    return api::kOk;
}

Result CFileSystemNtfs::GetFullPath(api::IMessage* sink, const uint8_t* fileName, char** path,
                                    uint32_t* length) {
    api::IBaseLog* log = GetLog();
    *path = nullptr;
    if (length != nullptr)
        *length = 0;
    api::IBaseMemoryManager* mm = GetMemMgr();
    CNumSetT<uint32_t> visited(mm);
    char* built = nullptr;
    uint32_t builtLength = 0;
    CAutoFileMFTRecord hold;
    const uint8_t* fn = fileName;
    Result r = api::kOk;
    while (true) {
        char name[257 * 4];
        uint64_t n = 0;
        const uint32_t units = fn[ntfs_fn::kNameLength];
        api::IBaseStringManager* sm = GetStringManager();
        if (sm == nullptr ||
            sm->Convert(kNameUtf16, fn + ntfs_fn::kName, units, kNameUtf8, name, 256, &n) != 0 ||
            n == 0) {
            if (log != nullptr)
                log->Trace(2, 0, "Impossible to convert name with supplied string manager");
            for (n = 0; n < units && n < 256; ++n)
                name[n] = char(fn[ntfs_fn::kName + 2 * n]);
        }
        auto* next = static_cast<char*>(mm->Malloc(builtLength + n + 2, 0));
        if (next == nullptr) {
            r = NTFS_FAIL(log, api::kErrNoMemory);
            break;
        }
        next[0] = '/';
        std::memcpy(next + 1, name, n);
        if (built != nullptr)
            std::memcpy(next + 1 + n, built, builtLength);
        builtLength += uint32_t(n) + 1;
        next[builtLength] = 0;
        mm->Free(built);
        built = next;
        const uint32_t parent = NtfsLoad32(fn, ntfs_fn::kParent);
        if (parent == kRootRecord)
            break;
        if (visited.Lookup(parent)) {
            if (sink != nullptr)
                sink->MessageBox(0, "Cycled directory found!. Use chkdsk /f for this volume!");
            r = NTFS_FAIL(log, api::kErrInconsistent);
            break;
        }
        if (!visited.Add(parent, 1)) {
            r = NTFS_FAIL(log, api::kErrNoMemory);
            break;
        }
        if (parent >= m_UsedRecords) {
            r = NTFS_FAIL(log, api::kErrInconsistent);
            break;
        }
        hold.Reset(Loaded(this, parent, &r));
        if (hold.Get() == nullptr)
            break;
        fn = hold->GetNameByPos(0);
        if (fn == nullptr) {
            r = NTFS_FAIL(log, api::kErrInconsistent);
            break;
        }
    }
    if (r != api::kOk) {
        mm->Free(built);
        return r;
    }
    *path = built;
    if (length != nullptr)
        *length = builtLength;
    return api::kOk;
}

void CFileSystemNtfs::Entry2Info(const uint8_t* entry, FileInfo* info) {
    const auto* e = reinterpret_cast<const NtfsDirEntry*>(entry);
    if (e->KeyLength() < 0x44 || uint32_t{e->KeyLength()} + 16 > e->Length())
        return;
    const uint8_t* key = e->Key();
    const MFTReference ref = e->Reference();
    info->objectId = ref.number;
    info->driverValue16 = ref.sequence;
    info->links = 1;
    info->creationTime = NtfsLoad64(key, ntfs_fn::kCreation);
    info->writeTime = NtfsLoad64(key, ntfs_fn::kModification);
    info->changeTime = NtfsLoad64(key, ntfs_fn::kMftChange);
    info->accessTime = NtfsLoad64(key, ntfs_fn::kAccess);
    info->allocatedSize = NtfsLoad64(key, ntfs_fn::kAllocatedSize);
    info->dataSize = NtfsLoad64(key, ntfs_fn::kDataSize);
    info->driverValue64[0] = info->dataSize;
    info->driverValue64[1] = 0;
    const uint32_t flags = NtfsLoad32(key, ntfs_fn::kFileAttributes);
    info->attributes2 = flags;
    info->attributes = (flags & 0xCFEF) | ((flags & 0x10000000) != 0 ? 0x10 : 0);
    info->driverValue32[0] = info->driverValue32[1] = 0;
    info->uid = info->gid = 0;
    info->device = 0;
    info->mode = 0;
    const uint32_t special = flags & ~0x21u;
    const uint64_t size = info->dataSize;
    const bool needRecord = (flags & 0x400) != 0 ||
                            (special == 0x04 && size >= 9 && size <= 8199) ||
                            (special == 0x40 && size == 24);
    if (needRecord && ref.number < m_UsedRecords) {
        Result r;
        CAutoFileMFTRecord rec(Loaded(this, ref.number, &r));
        if (rec.Get() != nullptr && rec->InUse())
            r = rec->GetFileInfo(info);
        if (r != api::kOk && GetLog() != nullptr)
            GetLog()->Error(int32_t(r), __FILE__, __LINE__);
        return;
    }
    if (special == 0x04 && size <= 1) {
        info->mode = size == 0 ? 010644 : 0140644;
        info->attributes |= 0x8000000;
        if (GetLog() != nullptr)
            GetLog()->Trace(32, 8, size == 0 ? "r=%x: fifo" : "r=%x: socket", ref.number);
    }
}

}  // namespace VOZD
