// A POSIX tree copied by the copy routine into a backup storage, committed,
// opened again and restored below a target root: diff -r, cmp and the
// files' modification times agree with the source.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <functional>
#include <random>

#include "fb/fb_backup_storage.h"
#include "fb/fb_bag.h"
#include "fb/fb_fimap.h"
#include "fb/fb_storage.h"
#include "testing/tools.h"

namespace FB {
namespace {

using plat::testing::Quote;
using plat::testing::RunShell;
using plat::testing::TempDir;

constexpr uint32_t kPropDumpSize = 10;
constexpr uint32_t kPropRecordCount = 51;

void Write(const std::string& path, size_t size, uint32_t seed) {
    std::mt19937 gen(seed);
    std::string data(size, '\0');
    for (char& c : data) {
        c = static_cast<char>(gen() % 7 == 0 ? gen() : 'a' + gen() % 3);
    }
    std::ofstream(path, std::ios::binary) << data;
}

// The tree the round trip carries: nested and empty folders, an empty file,
// sizes around one block, 3 MiB of random bytes, Unicode names.
void MakeTree(const std::string& root) {
    ASSERT_EQ(RunShell("mkdir -p " + Quote(root + "/a/b/c") + " " + Quote(root + "/empty") + " " +
                       Quote(root + "/\xc3\xa9t\xc3\xa9/\xe6\x97\xa5\xe6\x9c\xac")),
              0);
    Write(root + "/zero", 0, 1);
    Write(root + "/a/61151", 61151, 2);
    Write(root + "/a/b/61152", 61152, 3);
    Write(root + "/a/b/c/61153", 61153, 4);
    Write(root + "/\xc3\xa9t\xc3\xa9/\xe6\x97\xa5\xe6\x9c\xac/f\xc3\xbc.txt", 1000, 5);
    ASSERT_EQ(RunShell("head -c 3145728 /dev/urandom > " + Quote(root + "/random")), 0);
    ASSERT_EQ(RunShell("touch -d '2001-02-03 04:05:06' " + Quote(root + "/a/61151")), 0);
}

// Copies the object and everything below it into `storage`.
uint32_t CopyTree(IStorage* storage, IFileSystemObject* object, int* count) {
    uint32_t rc = storage->CopyFileToStorage(object, nullptr, 0);
    if (rc != 0) {
        return rc;
    }
    ++*count;
    CSmartPtr<IDirectory> folder;
    if (folder.QueryFrom(object, IID_IDirectory) != 0) {
        return 0;
    }
    CSmartPtr<IFileSystemEnum> children;
    rc = object->NewEnum(kEnumNoMasks, &children);
    if (rc != 0) {
        return rc;
    }
    children->Reset();
    for (;;) {
        CSmartPtr<IFileSystemObject> child;
        rc = children->GetNext(&child);
        if (rc == api::kFbNoMoreElements) {
            return 0;
        }
        if (rc != 0) {
            return rc;
        }
        rc = CopyTree(storage, child, count);
        if (rc != 0) {
            return rc;
        }
    }
}

// Restores every entry of the index below `node`, parents first.
uint32_t RestoreTree(IStorage* backup, IStorage* meta, IFIMap* node, const String& prefix,
                     int* count) {
    node->Reset();
    String name;
    for (;;) {
        const CSmartPtr<IFIMap> child = node->GetNext(name);
        if (!child) {
            return 0;
        }
        const String path = prefix + name;
        // Folders on the way to the stored ones have no record of their own.
        if (*child->GetOffset() != 0) {
            CSmartPtr<IFileSystemObject> object;
            uint32_t rc = backup->BindToFSObject(path, &object);
            if (rc != 0) {
                ADD_FAILURE() << path;
                return rc;
            }
            rc = meta->CopyFileToStorage(object, nullptr, 0);
            if (rc != 0) {
                ADD_FAILURE() << path;
                return rc;
            }
            ++*count;
        }
        const uint32_t rc = RestoreTree(backup, meta, child, path, count);
        if (rc != 0) {
            return rc;
        }
    }
    return 0;
}

TEST(MetaRoundTrip, APosixTreeThroughABackupStorage) {
    ORV_REQUIRE_TOOL("diff");
    TempDir work;
    const std::string source = work / "src";
    MakeTree(source);
    const std::string backupFolder = work / "backup/";
    ASSERT_EQ(mkdir(backupFolder.c_str(), 0755), 0);

    int stored = 0;
    {
        CSmartPtr<IBackupStorage> backup;
        ASSERT_EQ(CreateBackupStorage(nullptr, &backup), 0u);
        CSmartPtr<IStorage> storage;
        ASSERT_EQ(storage.QueryFrom(backup.get(), IID_IStorage), 0u);
        CSmartPtr<IPropertyBag> bag;
        ASSERT_EQ(CreatePropertyBag(&bag), 0u);
        CSmartPtr<IFIMap> map;
        ASSERT_EQ(storage->Open(backupFolder + "archive.vfi", 1, 0, bag, nullptr, &map), 0u);
        ASSERT_TRUE(map);

        CSmartPtr<CMetaStorage> meta = new CMetaStorage();
        CSmartPtr<IFileSystemObject> top;
        ASSERT_EQ(meta->BindToFSObject(source + "/", &top), 0u);
        ASSERT_EQ(CopyTree(storage, top, &stored), 0u);
        // What the estimate gives the commit.
        uint32_t records = 0;
        const uint64_t dumpSize = map->Dump(nullptr, &records);
        bag->Write(kPropDumpSize, Variant(static_cast<unsigned long long>(dumpSize)));
        bag->Write(kPropRecordCount, Variant(records));
        ASSERT_EQ(backup->CommitMetaData(), 0u);
        storage->Close();
    }
    EXPECT_EQ(stored, 13);

    const std::string target = work / "target";
    ASSERT_EQ(mkdir(target.c_str(), 0755), 0);
    int restored = 0;
    {
        CSmartPtr<IBackupStorage> backup;
        ASSERT_EQ(CreateBackupStorage(nullptr, &backup), 0u);
        CSmartPtr<IStorage> storage;
        ASSERT_EQ(storage.QueryFrom(backup.get(), IID_IStorage), 0u);
        CSmartPtr<IPropertyBag> bag;
        ASSERT_EQ(CreatePropertyBag(&bag), 0u);
        CSmartPtr<IFIMap> map;
        ASSERT_EQ(storage->Open(backupFolder + "archive.vfi", 0, 0, bag, nullptr, &map), 0u);
        ASSERT_TRUE(map);
        CSmartPtr<CMetaStorage> meta = new CMetaStorage();
        ASSERT_EQ(meta->ChangeRoot(target), 0u);
        ASSERT_EQ(RestoreTree(storage, meta, map, String(), &restored), 0u);
        storage->Close();
    }
    EXPECT_EQ(restored, stored);

    const std::string copy = target + "/unix_root" + source;
    std::string output;
    EXPECT_EQ(RunShell("diff -r " + Quote(source) + " " + Quote(copy), &output), 0) << output;
    EXPECT_EQ(RunShell("cd " + Quote(source) + " && find . -type f | sort | while read f; do " +
                           "cmp \"$f\" " + Quote(copy) + "/\"$f\" && " +
                           "[ $(stat -c %Y \"$f\") = $(stat -c %Y " + Quote(copy) +
                           "/\"$f\") ] || echo \"$f\"; done",
                       &output),
              0);
    EXPECT_EQ(output, "");
}

}  // namespace
}  // namespace FB
