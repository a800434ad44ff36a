#include "fb/fb_sector_storage.h"

#include <cstring>

#include "core/api/result_codes.h"

namespace FB {

FB_SECTOR_PARTITION FBReadPartitionRecord(const uint8_t* record) {
    FB_SECTOR_PARTITION p;
    (void)record;
    return p;
}

CSectorArcStorage::CSectorArcStorage() = default;

CSectorArcStorage::~CSectorArcStorage() {
    closeArchive();
}

uint32_t CSectorArcStorage::Open(const String& path, uint32_t mode, uint32_t share,
                                 IPropertyBag* bag, IFIMap* map, IFIMap** outMap) {
    (void)map;
    (void)outMap;
    return openArchive(path, mode, share, bag);
}

uint32_t CSectorArcStorage::openArchive(const String& path, uint32_t mode, uint32_t share,
                                        IPropertyBag* bag) {
    (void)path;
    (void)mode;
    (void)share;
    (void)bag;
    return api::kFbNotImplemented;
}

void CSectorArcStorage::closeArchive() {}

uint32_t CSectorArcStorage::Close() {
    closeArchive();
    return 0;
}

uint32_t CSectorArcStorage::ChangeRoot(const String& path) {
    (void)path;
    return api::kFbNotSupported;
}

uint32_t CSectorArcStorage::GetRoot(IDirectory** out) {
    return GetDirectoryByPath(String("/"), out);
}

uint32_t CSectorArcStorage::GetLogicalEnum(const String& path, IFileSystemEnum** out) {
    (void)path;
    (void)out;
    return api::kFbNotImplemented;
}

uint32_t CSectorArcStorage::GetStringListEnum(const StringList& paths, uint32_t flags,
                                              IFileSystemEnum** out) {
    (void)paths;
    (void)flags;
    if (out != nullptr) {
        *out = nullptr;
    }
    return kFbNoEnumeration;
}

uint32_t CSectorArcStorage::BindToFSObject(const String& path, IFileSystemObject** out) {
    (void)path;
    (void)out;
    return api::kFbNotImplemented;
}

uint32_t CSectorArcStorage::BindToLogicalFSObject(const String& path, IFileSystemObject** out) {
    return BindToFSObject(path, out);
}

uint32_t CSectorArcStorage::CopyFileToStorage(IFileSystemObject* source, IProgressSink* sink,
                                              uint32_t flags) {
    (void)source;
    (void)sink;
    (void)flags;
    return api::kFbNotSupported;
}

uint32_t CSectorArcStorage::GetUniqueID(uint64_t* out) {
    (void)out;
    return api::kFbNotSupported;
}

uint32_t CSectorArcStorage::AddMetaInfo(const FILE_INFO* info, bool hide, uint32_t value) {
    (void)info;
    (void)hide;
    (void)value;
    return api::kFbNotSupported;
}

String CSectorArcStorage::RootTextOf(const FB_SECTOR_PARTITION& partition) {
    (void)partition;
    return String();
}

}  // namespace FB
