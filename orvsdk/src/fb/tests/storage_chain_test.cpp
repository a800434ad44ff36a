// Increments: unchanged files point at the parent backup and are read
// through it; the parent is found again when the chain moves; a parent
// committed after its child is refused.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "storage_kit.h"

namespace {

using namespace storage_kit;
using plat::testing::ReadFile;
using plat::testing::RunShell;
using plat::testing::TempDir;

// Builds small backup chains on disk and checks what a lookup in an increment returns. MakeBase
// commits a full backup, MakeIncrement commits a child that names it as parent, and CheckIncrement
// reopens the child and reads its files. The tests mostly differ in what happens in between:
// folders are moved, deleted or protected by a password, or the header is patched. The archives on
// disk are the state these steps share, so a parent has to be committed before its child is made.
// A fatal assertion in a helper leaves just that helper, and the calling test runs on.
const std::string kShort = "hello";

void MakeBase(const std::string& folder) {
    Opened o = OpenBackup(folder + "/", kBackupCreate);
    ASSERT_EQ(o.rc, 0u);
    ASSERT_EQ(AppendFolder(o.storage, o.backup, "/data/"), 0u);
    ASSERT_EQ(AppendFile(o.storage, o.backup, "/data/short.txt", kShort), 0u);
    // The size and seed differ from the increment's big.bin (70000 bytes, seed 4), so a read that
    // wrongly ends in the parent fails the comparison. RandomBytes gives the same bytes for the
    // same arguments, which lets the checks regenerate the content instead of keeping it.
    ASSERT_EQ(AppendFile(o.storage, o.backup, "/data/big.bin", RandomBytes(130000, 3)), 0u);
    ASSERT_EQ(o.backup->CommitMetaData(), 0u);
}

CSmartPtr<IPropertyBag> ChildBag(const std::string& parent) {
    CSmartPtr<IPropertyBag> bag = NewBag();
    // The parent is given as a folder, here without a final slash. What ends up in the child's
    // header is the full path of the parent's archive.vfi, as the header checks in the first test
    // show.
    bag->Write(FB_PROPERTY_PARENT_ARCHIVE_PATH, Variant(String(parent)));
    bag->Write(FB_PROPERTY_PARENT_ARCHIVE_TYPE, Variant(2u));
    return bag;
}

// The increment: short.txt unchanged, big.bin changed, a file that claims
// to be unchanged but is not in the parent, and an unchanged folder.
void MakeIncrement(const std::string& folder, const std::string& parent) {
    Opened o = OpenBackup(folder + "/", kBackupCreate, ChildBag(parent));
    ASSERT_EQ(o.rc, 0u);
    // While it is made, the copy routine asks the parent about unchanged
    // objects with the parent reference offset as record position.
    CSmartPtr<IFileSystemObject> probe;
    // Nothing has been appended to the increment yet, so a hit can come from the parent alone. 145
    // is the offset at which the header ends and the stored parent path begins.
    EXPECT_EQ(
        o.backup->BindToFSObjectLogically(String("/data/short.txt"), 145, 0, 0, 0, 0, 0, &probe),
        0u);
    EXPECT_TRUE(probe);
    probe.Reset();
    EXPECT_EQ(o.backup->BindToFSObjectLogically(String("/data/other"), 145, 0, 0, 0, 0, 0, &probe),
              api::kFbNotInBase);
    ASSERT_EQ(AppendFolder(o.storage, o.backup, "/data/"), 0u);
    // The empty braces fill the password argument so that the last one can be set to false, which
    // marks the file as unchanged. Its content then has to come from the parent.
    ASSERT_EQ(AppendFile(o.storage, o.backup, "/data/short.txt", kShort, {}, false), 0u);
    ASSERT_EQ(AppendFile(o.storage, o.backup, "/data/big.bin", RandomBytes(70000, 4)), 0u);
    // Appending succeeds although the parent has no such file. The mismatch surfaces when the file
    // is bound for reading, which CheckIncrement expects to fail with kFbNotInBase.
    ASSERT_EQ(AppendFile(o.storage, o.backup, "/data/other", "zz", {}, false), 0u);
    ASSERT_EQ(o.backup->CommitMetaData(), 0u);
    // The property bag is read after the commit: it then holds the kind of the base and a parent
    // id other than zero.
    EXPECT_EQ(o.bag->ReadUInt(FB_PROPERTY_BASE_KIND), 2u);
    EXPECT_NE(o.bag->ReadUInt64(FB_PROPERTY_PARENT_ARCHIVE_ID), 0u);
}

void CheckIncrement(const std::string& folder) {
    Opened o = OpenBackup(folder + "/", kBackupOpenRead);
    ASSERT_EQ(o.rc, 0u);
    FILE_INFO info;
    info.path = "/data/short.txt";
    ASSERT_EQ(o.backup->GetFileInfo(&info, kRecordByPath), 0u);
    // An unchanged file's record carries the parent reference offset in place of a data position,
    // and a compressed size of 0 because the increment holds no data for it.
    EXPECT_EQ(info.dataOffset, 145u);
    EXPECT_EQ(info.compressedSize, 0u);

    CSmartPtr<IFileSystemObject> object;
    ASSERT_EQ(o.storage->BindToFSObject(String("/data/short.txt"), &object), 0u);
    std::string back;
    ASSERT_EQ(ReadObject(object, &back), 0u);
    EXPECT_EQ(back, kShort);

    // The pointer is released before it is handed over again as an output argument, so that the
    // next check cannot pass on the object of the previous file.
    object.Reset();
    ASSERT_EQ(o.storage->BindToFSObject(String("/data/big.bin"), &object), 0u);
    ASSERT_EQ(ReadObject(object, &back), 0u);
    EXPECT_TRUE(back == RandomBytes(70000, 4));

    object.Reset();
    // The by-path lookup finds the increment's record, follows it to the parent and fails there.
    // GetLastParentLookup keeps that result, so it has to be read before another lookup is made.
    EXPECT_EQ(o.storage->BindToFSObject(String("/data/other"), &object), api::kFbNotInBase);
    EXPECT_EQ(o.object->GetLastParentLookup(), api::kFbNotInBase);
    // A logical binding goes on with the increment's own record.
    EXPECT_EQ(o.storage->BindToLogicalFSObject(String("/data/other"), &object), 0u);
}

TEST(BackupChain, UnchangedFilesAreReadThroughTheParent) {
    TempDir dir;
    MakeBase(dir / "base");
    // The parent's two files are kept as they were before the increment existed. Comparing them at
    // the end proves that neither making nor reading a child writes to its parent.
    const std::string baseData = ReadFile(dir / "base/archive.vfi");
    const std::string baseMeta = ReadFile(dir / "base/archive.vfp");
    MakeIncrement(dir / "inc", dir / "base");

    CBackupHeader h;
    const std::string meta = ReadFile(dir / "inc/archive.vfp");
    ASSERT_EQ(h.Load(reinterpret_cast<const uint8_t*>(meta.data()), meta.size()), 0u);
    EXPECT_EQ(h.parentKind, 2u);
    EXPECT_EQ(h.baseKind, 2u);
    EXPECT_EQ(h.parentReferenceOffset, 145u);
    const std::string parentPath = dir / "base/archive.vfi";
    EXPECT_EQ(h.parentPathLength, parentPath.size());
    // The path is stored as plain bytes directly at the parent reference offset, with its length
    // in the header and no terminator counted.
    EXPECT_EQ(meta.substr(145, parentPath.size()), parentPath);

    CheckIncrement(dir / "inc");
    EXPECT_EQ(ReadFile(dir / "base/archive.vfi"), baseData);
    EXPECT_EQ(ReadFile(dir / "base/archive.vfp"), baseMeta);
}

TEST(BackupChain, MovedChainFindsItsParentBesideIt) {
    TempDir dir;
    MakeBase(dir / "old/base");
    MakeIncrement(dir / "old/inc", dir / "old/base");
    // The whole chain moves, so the path recorded in the increment no longer exists. The base can
    // still be found because it remains a sibling of the increment's folder.
    ASSERT_EQ(RunShell("mv " + plat::testing::Quote(dir / "old") + " " +
                       plat::testing::Quote(dir / "new")),
              0);
    CheckIncrement(dir / "new/inc");
}

TEST(BackupChain, MissingParentIsNotFoundInBase) {
    TempDir dir;
    MakeBase(dir / "base");
    MakeIncrement(dir / "inc", dir / "base");
    ASSERT_EQ(RunShell("rm -r " + plat::testing::Quote(dir / "base")), 0);
    CSmartPtr<CLogEnum> log(new CLogEnum());
    Opened o = OpenBackup(dir / "inc/", kBackupOpenRead, nullptr, nullptr, log);
    // Opening succeeds without the parent. The loss is reported by the first lookup that needs it,
    // and the log has received an entry by the end.
    ASSERT_EQ(o.rc, 0u);
    CSmartPtr<IFileSystemObject> object;
    EXPECT_EQ(o.storage->BindToFSObject(String("/data/short.txt"), &object), api::kFbNotFound);
    // The parent is tried once; later lookups find nothing in it.
    EXPECT_EQ(o.storage->BindToFSObject(String("/data/short.txt"), &object), api::kFbNotInBase);
    EXPECT_GE(log->Size(), 1u);
}

TEST(BackupChain, ParentCommittedAtOrAfterTheLimitIsRefused) {
    TempDir dir;
    MakeBase(dir / "base");
    CBackupHeader h;
    const std::string meta = ReadFile(dir / "base/archive.vfp");
    ASSERT_EQ(h.Load(reinterpret_cast<const uint8_t*>(meta.data()), meta.size()), 0u);
    const struct {
        DATE limit;
        uint32_t want;
    } cases[] = {{h.commitTime2, api::kFbCorrupted},
                 {h.commitTime2 - 1, api::kFbCorrupted},
                 {h.commitTime2 + 1, 0}};
    for (const auto& c : cases) {
        CSmartPtr<IPropertyBag> bag = NewBag();
        // The base is opened directly with the limit in its bag under number 18, so the check is
        // exercised without building a child.
        bag->Write(18, Variant::fromDate(c.limit));
        CSmartPtr<CLogEnum> log(new CLogEnum());
        Opened o = OpenBackup(dir / "base/", kBackupOpenRead, bag, nullptr, log);
        EXPECT_EQ(o.rc, c.want);
        EXPECT_EQ(log->Size(), c.want != 0 ? 1u : 0u);
    }
}

TEST(BackupChain, ParentWithAnotherPasswordIsReported) {
    TempDir dir;
    {
        CSmartPtr<IPropertyBag> bag = NewBag();
        SetPassword(bag, "base-pw");
        Opened o = OpenBackup(dir / "base/", kBackupCreate, bag);
        ASSERT_EQ(o.rc, 0u);
        ASSERT_EQ(AppendFile(o.storage, o.backup, "/data/short.txt", kShort, "base-pw"), 0u);
        ASSERT_EQ(o.backup->CommitMetaData(), 0u);
    }
    {
        // The child is given no password at all. It can still be created and committed over a
        // protected parent, and the error appears when something is looked up in that parent.
        Opened o = OpenBackup(dir / "inc/", kBackupCreate, ChildBag(dir / "base"));
        ASSERT_EQ(o.rc, 0u);
        CSmartPtr<IFileSystemObject> probe;
        EXPECT_EQ(o.backup->BindToFSObjectLogically(String("/data/short.txt"), 145, 0, 0, 0, 0, 0,
                                                    &probe),
                  api::kFbPasswordProtected);
        ASSERT_EQ(AppendFile(o.storage, o.backup, "/data/short.txt", kShort, {}, false), 0u);
        ASSERT_EQ(o.backup->CommitMetaData(), 0u);
    }
    Opened o = OpenBackup(dir / "inc/", kBackupOpenRead);
    ASSERT_EQ(o.rc, 0u);
    CSmartPtr<IFileSystemObject> object;
    // The same code has to come back after reopening, so that a caller can tell a wrong or absent
    // password from a file the parent does not hold.
    EXPECT_EQ(o.storage->BindToFSObject(String("/data/short.txt"), &object),
              api::kFbPasswordProtected);
}

}  // namespace

namespace {

TEST(BackupChain, ChainLeadingBackIntoItselfIsRefused) {
    TempDir dir;
    MakeBase(dir / "a1");
    MakeIncrement(dir / "b1", dir / "a1");
    // b1 names itself as its parent, with its commit times cleared so that
    // no time limit can stop the walk.
    const std::string vfp = dir / "b1/archive.vfp";
    std::string bytes = ReadFile(vfp);
    const std::string from = dir / "a1/archive.vfi";
    const size_t at = bytes.find(from);
    ASSERT_NE(at, std::string::npos);
    // Both paths have the same length, as a1 and b1 differ in one character. The length in the
    // header and the offsets behind the path therefore stay valid after the replacement.
    bytes.replace(at, from.size(), dir / "b1/archive.vfi");
    bytes.replace(20, 8, std::string(8, '\0'));
    bytes.replace(56, 8, std::string(8, '\0'));
    ASSERT_TRUE(plat::testing::WriteFile(vfp, bytes));

    // Opening does not walk the chain, so it still succeeds. The lookup then follows the parent
    // reference back to the same backup and has to end with kFbCorrupted instead of recursing for
    // ever.
    Opened o = OpenBackup(dir / "b1/", kBackupOpenRead);
    ASSERT_EQ(o.rc, 0u);
    CSmartPtr<IFileSystemObject> object;
    EXPECT_EQ(o.storage->BindToFSObject(String("/data/short.txt"), &object), api::kFbCorrupted);
}

}  // namespace

namespace {

TEST(BackupChain, MovedParentFolderIsLookedForNearTheRelocatedPath) {
    const struct {
        uint32_t kind;
        const char* folder;
        const char* relocated;
        const char* want;
    } cases[] = {
        {2, "/old/place/base/", "/new/place/inc/archive.vfi", "/new/place/base/"},
        {2, "/old/place/base/", "/new/place/inc/", "/new/place/base/"},
        {1, "/old/a/b/", "/new/x/y/inc/archive.vfi", "/new/x/"},
    };
    // For kind 2 the parent's last folder name is put beside the relocated backup's folder:
    // "/new/place/inc/" gives "/new/place/" plus "base/", whether or not the file name is present.
    // For kind 1 the expected path lies two levels above the backup's folder and no name is added:
    // "/new/x/y/inc/" gives "/new/x/".
    for (const auto& c : cases)
        EXPECT_EQ(CBackupStorage::alterStoragePath(c.kind, String(c.folder), String(c.relocated)),
                  c.want)
            << c.relocated;
}

TEST(BackupChain, ParentFoundThroughTheRelocatedPath) {
    TempDir dir;
    MakeBase(dir / "old/base");
    MakeIncrement(dir / "old/inc", dir / "old/base");
    // The parent moved away; the increment is told where its chain is now.
    ASSERT_EQ(RunShell("mkdir -p " + plat::testing::Quote(dir / "new") + " && mv " +
                       plat::testing::Quote(dir / "old/base") + " " +
                       plat::testing::Quote(dir / "new/base")),
              0);
    CSmartPtr<IPropertyBag> bag = NewBag();
    // This path need not exist: new/inc is never created. It serves to derive new/base, since the
    // recorded place and the folder beside old/inc are both empty by now.
    bag->Write(FB_PROPERTY_RELOCATED_PATH, Variant(String(dir / "new/inc/archive.vfi")));
    Opened o = OpenBackup(dir / "old/inc/", kBackupOpenRead, bag);
    ASSERT_EQ(o.rc, 0u);
    CSmartPtr<IFileSystemObject> object;
    ASSERT_EQ(o.storage->BindToFSObject(String("/data/short.txt"), &object), 0u);
    std::string back;
    ASSERT_EQ(ReadObject(object, &back), 0u);
    EXPECT_EQ(back, kShort);
}

}  // namespace

namespace {

TEST(BackupChain, ParentInAnotherFolderIsReadWhereItsPathNamesIt) {
    TempDir dir;
    MakeBase(dir / "x/base");
    // There is no base beside y/inc, so a search among sibling folders would miss it and the
    // recorded path has to be used as it stands.
    MakeIncrement(dir / "y/inc", dir / "x/base");
    CheckIncrement(dir / "y/inc");
}

}  // namespace

namespace {

TEST(BackupChain, SecondIncrementReadsThroughTheWholeChain) {
    TempDir dir;
    MakeBase(dir / "base");
    MakeIncrement(dir / "inc1", dir / "base");
    {
        Opened o = OpenBackup(dir / "inc2/", kBackupCreate, ChildBag(dir / "inc1"));
        ASSERT_EQ(o.rc, 0u);
        // The record this refers to in inc1 is itself a reference without data, so the lookup has
        // to go on to the base. A walk that stopped after one parent would find no content.
        ASSERT_EQ(AppendFile(o.storage, o.backup, "/data/short.txt", kShort, {}, false), 0u);
        ASSERT_EQ(
            AppendFile(o.storage, o.backup, "/data/big.bin", RandomBytes(70000, 4), {}, false), 0u);
        ASSERT_EQ(o.backup->CommitMetaData(), 0u);
        EXPECT_EQ(o.bag->ReadUInt(FB_PROPERTY_BASE_KIND), 2u);
    }
    Opened o = OpenBackup(dir / "inc2/", kBackupOpenRead);
    ASSERT_EQ(o.rc, 0u);
    std::string back;
    CSmartPtr<IFileSystemObject> object;
    // short.txt is two parents up, big.bin one.
    ASSERT_EQ(o.storage->BindToFSObject(String("/data/short.txt"), &object), 0u);
    ASSERT_EQ(ReadObject(object, &back), 0u);
    EXPECT_EQ(back, kShort);
    object.Reset();
    ASSERT_EQ(o.storage->BindToFSObject(String("/data/big.bin"), &object), 0u);
    ASSERT_EQ(ReadObject(object, &back), 0u);
    EXPECT_TRUE(back == RandomBytes(70000, 4));
}

}  // namespace
