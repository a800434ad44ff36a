// What the backup storage tests share: bags, a storage made and opened in
// one call, objects appended the way the copy routine appends them, and
// their data read back.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "fb/fb_backup_storage.h"
#include "fb/fb_backup_storage_impl.h"
#include "fb/fb_bag.h"
#include "fb/fb_fimap.h"
#include "fb/fb_format.h"
#include "fb/fb_fsobject.h"
#include "fb/fb_log.h"
#include "fb/fb_storage.h"
#include "platform/testing/tools.h"

namespace storage_kit {

using namespace FB;

inline CSmartPtr<IPropertyBag> NewBag() {
    CSmartPtr<IPropertyBag> bag;
    EXPECT_EQ(CreatePropertyBag(&bag), 0u);
    return bag;
}

inline void SetPassword(IPropertyBag* bag, const std::string& password) {
    Variant v{String(password)};
    v.SetType(VT_CRYPTED_STRING);
    bag->Write(FB_PROPERTY_ARCHIVE_PASSWORD, v);
}

inline std::string RandomBytes(size_t n, uint32_t seed) {
    std::mt19937 gen(seed);
    std::string s(n, '\0');
    for (auto& c : s)
        c = char(gen() & 0xFF);
    return s;
}

// A storage with both of its interfaces held.
struct Opened {
    CSmartPtr<CBackupStorage> object;
    CSmartPtr<IStorage> storage;
    CSmartPtr<IBackupStorage> backup;
    CSmartPtr<IPropertyBag> bag;
    uint32_t rc = 0;
};

// Opens `path` in `mode` with `bag` (a new one when null), in `object` (a
// new CBackupStorage when null).
inline Opened OpenBackup(const std::string& path, uint32_t mode, IPropertyBag* bag = nullptr,
                         CBackupStorage* object = nullptr, CLogEnum* log = nullptr) {
    Opened o;
    o.object = object ? object : new CBackupStorage();
    if (log)
        o.object->SetLog(log);
    o.storage = static_cast<IStorage*>(o.object.get());
    o.backup = static_cast<IBackupStorage*>(o.object.get());
    o.bag = bag ? bag : NewBag().get();
    o.rc = o.storage->Open(String(path), mode, 0, o.bag, nullptr, nullptr);
    return o;
}

inline FILE_INFO FileInfo(const std::string& path, uint64_t size, uint32_t attributes = 0) {
    FILE_INFO info;
    info.path = path;
    info.creationTime = kDateUnixEpoch + 10000000ULL * 1000;
    info.modificationTime = kDateUnixEpoch + 10000000ULL * 2000;
    info.accessTime = kDateUnixEpoch + 10000000ULL * 3000;
    info.dataSize = size;
    info.attributes = attributes;
    info.dataStored = 1;
    return info;
}

// Appends an object as the copy routine does: its record, its blocks, the
// record again as the current information, then its index entry.
inline uint32_t AppendFile(IStorage* storage, IBackupStorage* backup, const std::string& path,
                           const std::string& data, const std::string& password = {},
                           bool stored = true) {
    FILE_INFO info = FileInfo(path, data.size());
    info.dataStored = stored ? 1 : 0;
    uint32_t rc = backup->AddFileInfo(&info, 0);
    if (rc != 0)
        return rc;
    uint64_t compressed = 0;
    if (stored) {
        CSmartPtr<IFile> file;
        rc = backup->CreateLogicalFile(&file);
        if (rc != 0)
            return rc;
        CBlockCodec codec(2, String(password));
        for (size_t at = 0; at < data.size(); at += kBlockPlainMax) {
            const size_t n = std::min<size_t>(kBlockPlainMax, data.size() - at);
            uint32_t written = 0;
            rc = codec.WriteBlock(file, data.data() + at, uint32_t(n), &written);
            if (rc != 0)
                return rc;
            compressed += written;
        }
    }
    info.compressedSize = compressed;
    rc = backup->AddFileInfo(&info, 1);
    if (rc != 0)
        return rc;
    return storage->AddMetaInfo(&info, false, 0);
}

inline uint32_t AppendFolder(IStorage* storage, IBackupStorage* backup, const std::string& path) {
    FILE_INFO info = FileInfo(path, 0, FB_ATTR_DIRECTORY);
    info.dataStored = 0;
    uint32_t rc = backup->AddFileInfo(&info, 0);
    if (rc == 0)
        rc = backup->AddFileInfo(&info, 1);
    if (rc == 0)
        rc = storage->AddMetaInfo(&info, false, 0);
    return rc;
}

// The data of a stored entry, read block by block through the storage up
// to its compressed size.
inline uint32_t ReadStored(IBackupStorage* backup, const std::string& path, std::string* out) {
    out->clear();
    FILE_INFO info;
    info.path = path;
    uint32_t rc = backup->GetFileInfo(&info, kRecordByPath);
    if (rc != 0)
        return rc;
    CSmartPtr<IFile> file;
    rc = backup->OpenLogicalFile(info.dataOffset, &file);
    if (rc != 0)
        return rc;
    std::vector<uint8_t> buffer(kBlockPlainMax);
    for (;;) {
        uint64_t at = 0;
        rc = file->GetPosition(&at);
        if (rc != 0)
            return rc;
        if (at - info.dataOffset >= info.compressedSize)
            return 0;
        uint32_t n = 0;
        rc = backup->ReadLogicalFile(file, buffer.data(), uint32_t(buffer.size()), &n);
        if (rc != 0)
            return rc;
        if (n == 0)
            return 0;
        out->append(reinterpret_cast<char*>(buffer.data()), n);
    }
}

// The data of an object bound in a storage, read through the object.
inline uint32_t ReadObject(IFileSystemObject* object, std::string* out) {
    out->clear();
    CSmartPtr<IFile> file;
    uint32_t rc = file.QueryFrom(object, IID_IFile);
    if (rc != 0)
        return rc;
    FILE_INFO info;
    rc = file->GetInfo(&info);
    if (rc != 0)
        return rc;
    rc = file->Open(kAccessRead, 0);
    if (rc != 0)
        return rc;
    std::vector<uint8_t> buffer(kBlockPlainMax);
    for (;;) {
        uint32_t n = 0;
        rc = file->LogicalRead(buffer.data(), uint32_t(buffer.size()), &n);
        if (rc != 0 || n == 0)
            break;
        out->append(reinterpret_cast<char*>(buffer.data()), n);
    }
    file->Close();
    return rc;
}

}  // namespace storage_kit
