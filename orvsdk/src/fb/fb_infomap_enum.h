// Walks over one node of a backup's index (its file-information map),
// handing out one file-system object per child entry: the stored object of
// a backup storage, or the live object of the same path in a meta storage.
#pragma once

#include <cstdint>

#include "fb/fb_fsobject.h"
#include "fb/fb_types.h"

namespace FB {

class IFIMap;
class CBackupStorage;
class CMetaStorage;

// The children of `map` bound logically in a backup storage. `path` is the
// node's own path (a folder path ending with "/"; "*/" or empty for the
// root); each child is bound as `path` followed by its name.
class CFileInfomapEnum : public CFBBaseObject, public IFileSystemEnum {
public:
    FB_BEGIN_INTERFACE_MAP(CFileInfomapEnum)
    FB_INTERFACE_ENTRY(IFileSystemEnum)
    FB_END_INTERFACE_MAP()

    // References are taken on both; the map's cursor is reset.
    CFileInfomapEnum(CBackupStorage* storage, IFIMap* map, const String& path = String());
    ~CFileInfomapEnum() override;

    uint32_t Reset() override;
    // kFbNoMoreElements after the last child; kFbUnexpected without a map
    // or storage.
    uint32_t GetNext(IFileSystemObject** out) override;
    // kFbNotSupported: a listing of an index cannot skip a folder's content.
    uint32_t Exclude(const String& path) override;

private:
    CSmartPtr<IBaseInterface> m_keep;  // the storage lives while it is walked
    CBackupStorage* m_storage = nullptr;
    CSmartPtr<IFIMap> m_map;
    String m_path;
    String m_last;
};

// The children of `map` bound by path in a meta storage: the prefix
// followed by the child's name. The prefix "*/" counts as empty.
class CInfoMapEnum : public CFBBaseObject, public IFileSystemEnum {
public:
    FB_BEGIN_INTERFACE_MAP(CInfoMapEnum)
    FB_INTERFACE_ENTRY(IFileSystemEnum)
    FB_END_INTERFACE_MAP()

    // References are taken on both; the map's cursor is reset.
    CInfoMapEnum(CMetaStorage* storage, IFIMap* map, const String& prefix);
    ~CInfoMapEnum() override;

    uint32_t Reset() override;
    uint32_t GetNext(IFileSystemObject** out) override;
    uint32_t Exclude(const String& path) override;

    // The path of the last entry handed out.
    const String& LastPath() const { return m_last; }

private:
    CSmartPtr<IBaseInterface> m_keep;
    CMetaStorage* m_storage = nullptr;
    CSmartPtr<IFIMap> m_map;
    String m_last;
    String m_prefix;
};

}  // namespace FB
