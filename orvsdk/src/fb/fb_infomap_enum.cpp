// Walks over one node of a backup's index.
#include "fb/fb_infomap_enum.h"

#include "fb/fb_backup_storage.h"
#include "fb/fb_backup_storage_impl.h"
#include "fb/fb_fimap.h"
#include "fb/fb_info.h"
#include "fb/fb_storage.h"

namespace FB {

namespace {

// The root of an index as the storages name it.
String NodePrefix(const String& path) {
    return path == kBackupRootPath ? String() : path;
}

}  // namespace

// ---- CFileInfomapEnum ----

CFileInfomapEnum::CFileInfomapEnum(CBackupStorage* storage, IFIMap* map, const String& path)
    : m_keep(storage ? static_cast<IStorage*>(storage) : nullptr),
      m_storage(storage),
      m_map(map),
      m_path(NodePrefix(path)) {
    // The cursor belongs to the map, so this also restarts a walk begun earlier over the same map
    // object.
    if (m_map) {
        m_map->Reset();
    }
}

CFileInfomapEnum::~CFileInfomapEnum() = default;

uint32_t CFileInfomapEnum::Reset() {
    if (m_map) {
        m_map->Reset();
    }
    return 0;
}

uint32_t CFileInfomapEnum::GetNext(IFileSystemObject** out) {
    if (out == nullptr) {
        return api::kFbInvalidPointer;
    }
    *out = nullptr;
    // A code of its own keeps a walk without map or storage from passing for an empty listing.
    if (!m_map || m_storage == nullptr) {
        return api::kFbUnexpected;
    }
    String name;
    CSmartPtr<IFIMap> child = m_map->GetNext(name);
    if (!child) {
        return api::kFbNoMoreElements;
    }
    m_last = name;
    const String path = m_path + name;
    const uint64_t offset = *child->GetOffset();
    // With m_path "docs/" and the child "a/", the path bound is "docs/a/"; the zeros fill the
    // places of offset, sizes and descendants.
    if (offset == 0) {
        // A folder on the way to stored entries: it has no record.
        return m_storage->BindToFSObjectLogically(path, 0, 0, 0, FB_ATTR_DIRECTORY, 0,
                                                  CBackupStorage::kBindBare, out);
    }
    // The values come from the child's index entry, and their order must match the bare call
    // above: compressed size, security descriptor size, attributes, descendants.
    return m_storage->BindToFSObjectLogically(
        path, offset, *child->GetCompressedSize(), *child->GetAclCompressedSize(),
        *child->GetAttributes(), *child->GetDescendants(), kRecordAtOffset, out);
}

// The path is ignored and the walk goes on unchanged.
uint32_t CFileInfomapEnum::Exclude(const String&) {
    return api::kFbNotSupported;
}

// ---- CInfoMapEnum ----

CInfoMapEnum::CInfoMapEnum(CMetaStorage* storage, IFIMap* map, const String& prefix)
    : m_keep(storage ? static_cast<IStorage*>(storage) : nullptr),
      m_storage(storage),
      m_map(map),
      m_prefix(NodePrefix(prefix)) {
    if (m_map) {
        m_map->Reset();
    }
}

CInfoMapEnum::~CInfoMapEnum() = default;

uint32_t CInfoMapEnum::Reset() {
    if (m_map) {
        m_map->Reset();
    }
    return 0;
}

uint32_t CInfoMapEnum::GetNext(IFileSystemObject** out) {
    if (out == nullptr) {
        return api::kFbInvalidPointer;
    }
    *out = nullptr;
    if (!m_map || m_storage == nullptr) {
        return api::kFbUnexpected;
    }
    String name;
    CSmartPtr<IFIMap> child = m_map->GetNext(name);
    if (!child) {
        return api::kFbNoMoreElements;
    }
    // This is the full path, where CFileInfomapEnum keeps the bare name. It is set before the
    // bind, so LastPath names the entry even when binding fails.
    m_last = m_prefix + name;
    // Only the path is passed on; offset, sizes and attributes of the index entry play no part
    // here.
    return m_storage->BindToFSObject(m_last, out);
}

uint32_t CInfoMapEnum::Exclude(const String&) {
    return api::kFbNotSupported;
}

}  // namespace FB
