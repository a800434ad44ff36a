// The backup storage on real files: create, append, commit, reopen and read
// back; the forms of its paths; existing files; password; metadata.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstring>
#include <string>
#include <vector>

#include "storage_kit.h"

namespace {

using namespace storage_kit;
using plat::testing::ReadFile;
using plat::testing::TempDir;
using plat::testing::WriteFile;

const std::vector<std::pair<std::string, size_t>> kFiles = {
    {"/data/empty", 0},         {"/data/a/short.txt", 5},  {"/data/a/b/under", 61151},
    {"/data/a/b/exact", 61152}, {"/data/a/b/over", 61153}, {"/data/big.bin", 200000},
};

std::string Content(size_t i, size_t n) {
    if (i == 1)
        return "hello";
    return RandomBytes(n, uint32_t(i + 7));
}

// Writes the kFiles set (and two folders) into a new backup at `folder`.
void MakeBackup(const std::string& folder, const std::string& password = {},
                IPropertyBag* bag = nullptr) {
    CSmartPtr<IPropertyBag> own = bag ? bag : NewBag().get();
    if (!password.empty())
        SetPassword(own, password);
    Opened o = OpenBackup(folder + "/", kBackupCreate, own);
    ASSERT_EQ(o.rc, 0u);
    ASSERT_EQ(AppendFolder(o.storage, o.backup, "/data/"), 0u);
    ASSERT_EQ(AppendFolder(o.storage, o.backup, "/data/a/"), 0u);
    for (size_t i = 0; i < kFiles.size(); ++i)
        ASSERT_EQ(AppendFile(o.storage, o.backup, kFiles[i].first, Content(i, kFiles[i].second),
                             password),
                  0u)
            << kFiles[i].first;
    ASSERT_EQ(o.backup->CommitMetaData(), 0u);
    ASSERT_EQ(o.storage->Close(), 0u);
}

CBackupHeader HeaderOf(const std::string& vfp) {
    const std::string bytes = ReadFile(vfp);
    CBackupHeader h;
    EXPECT_EQ(h.LoadFromFileStart(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()),
              0u);
    return h;
}

TEST(BackupStorage, CreateCommitReopenReadsEveryObjectBack) {
    TempDir dir;
    const std::string folder = dir / "b";
    MakeBackup(folder);

    const std::string data = ReadFile(folder + "/archive.vfi");
    ASSERT_FALSE(data.empty());
    EXPECT_EQ(data[0], '*');
    // The first record lies at 1: a folder, its path right after it.
    EXPECT_EQ(GetLE32(reinterpret_cast<const uint8_t*>(data.data()) + 1), 6u);
    EXPECT_EQ(data.substr(1 + 80, 6), "/data/");

    const CBackupHeader h = HeaderOf(folder + "/archive.vfp");
    EXPECT_EQ(h.version, 2u);
    EXPECT_EQ(h.openForWriting, 0);
    EXPECT_EQ(h.dataFileSize, data.size());
    EXPECT_NE(h.commitTime, 0u);
    EXPECT_EQ(h.commitTime, h.commitTime2);
    EXPECT_EQ(h.parentReferenceOffset, 0u);
    EXPECT_EQ(memcmp(h.endMarker, "--->", 4), 0);
    // Ten entries ("/", data/, a/, b/ and the six files) and the final record.
    EXPECT_EQ(h.recordCount, 11u);

    Opened o = OpenBackup(folder + "/", kBackupOpenRead);
    ASSERT_EQ(o.rc, 0u);
    EXPECT_EQ(o.bag->ReadUInt64(FB_PROPERTY_DATA_SIZE), data.size());
    EXPECT_EQ(o.bag->ReadString(FB_PROPERTY_ARCHIVE_PATH), folder + "/archive.vfi");
    for (size_t i = 0; i < kFiles.size(); ++i) {
        SCOPED_TRACE(kFiles[i].first);
        FILE_INFO info;
        info.path = kFiles[i].first;
        ASSERT_EQ(o.backup->GetFileInfo(&info, kRecordByPath), 0u);
        EXPECT_EQ(info.dataSize, kFiles[i].second);
        EXPECT_EQ(info.originMarker, FB_ORIGIN_FROM_DATA_FILE);
        EXPECT_GT(info.dataOffset, 1u);
        EXPECT_EQ(kFiles[i].second == 0, info.compressedSize == 0);
        EXPECT_LE(info.compressedSize, info.dataSize + 4 * (info.dataSize / kBlockPlainMax + 1) +
                                           info.dataSize / 100 + 64);
        std::string back;
        ASSERT_EQ(ReadStored(o.backup, kFiles[i].first, &back), 0u);
        EXPECT_TRUE(back == Content(i, kFiles[i].second));
    }
    // A folder's record: data offset 0, its path with the separator.
    FILE_INFO folderInfo;
    folderInfo.path = "/data/a";
    ASSERT_EQ(o.backup->GetFileInfo(&folderInfo, kRecordByPath), 0u);
    EXPECT_EQ(folderInfo.path, "/data/a/");
    EXPECT_EQ(folderInfo.dataOffset, 0u);
    EXPECT_TRUE(folderInfo.attributes & FB_ATTR_DIRECTORY);
    // The root is answered without a record.
    FILE_INFO root;
    root.path = kBackupRootPath;
    ASSERT_EQ(o.backup->GetFileInfo(&root, kRecordByPath), 0u);
    EXPECT_EQ(root.attributes, 0x210u);
    // An entry on the way, with no record of its own, and a missing one.
    FILE_INFO missing;
    missing.path = "/data/a/b/";
    EXPECT_EQ(o.backup->GetFileInfo(&missing, kRecordByPath), api::kFbNoMoreElements);
    missing.path = "/nothing";
    EXPECT_EQ(o.backup->GetFileInfo(&missing, kRecordByPath), api::kFbNoMoreElements);
    // A reader never appends.
    FILE_INFO extra = FileInfo("/data/new", 1);
    EXPECT_EQ(o.backup->AddFileInfo(&extra, 0), api::kFbReadOnly);
    EXPECT_EQ(ReadFile(folder + "/archive.vfi"), data);
}

TEST(BackupStorage, RecordReadsByPositionAndTheirChecks) {
    TempDir dir;
    const std::string folder = dir / "b";
    MakeBackup(folder);
    Opened o = OpenBackup(folder + "/", kBackupOpenRead);
    ASSERT_EQ(o.rc, 0u);
    FILE_INFO byPath;
    byPath.path = "/data/a/b/over";
    ASSERT_EQ(o.backup->GetFileInfo(&byPath, kRecordByPath), 0u);
    const uint64_t recordAt = byPath.dataOffset - 80 - byPath.path.size();

    FILE_INFO at;
    at.dataOffset = recordAt;
    ASSERT_EQ(o.backup->GetFileInfo(&at, kRecordAtOffset), 0u);
    EXPECT_EQ(at.path, byPath.path);
    // Sizes come from the index, also for a read by position.
    EXPECT_EQ(at.compressedSize, byPath.compressedSize);
    FILE_INFO last;
    ASSERT_EQ(o.backup->GetFileInfo(&last, kRecordLastMain), 0u);
    EXPECT_EQ(last.path, byPath.path);

    FILE_INFO zero;
    zero.dataOffset = 0;
    EXPECT_EQ(o.backup->GetFileInfo(&zero, kRecordAtOffset), api::kFbNotFound);
    FILE_INFO stamp;
    stamp.size = 184;
    EXPECT_EQ(o.backup->GetFileInfo(&stamp, kRecordByPath), api::kFbInvalidArg);
    EXPECT_EQ(o.backup->GetFileInfo(nullptr, kRecordByPath), api::kFbInvalidPointer);
    FILE_INFO flags;
    EXPECT_EQ(o.backup->GetFileInfo(&flags, 7), api::kFbInvalidArg);

    uint32_t n = 0;
    EXPECT_EQ(o.backup->ReadLogicalFile(nullptr, nullptr, 0, &n), 0u);
    EXPECT_EQ(n, 61152u);
    EXPECT_EQ(o.backup->ReadLogicalFile(nullptr, nullptr, 10, nullptr), api::kFbInvalidPointer);
}

TEST(BackupStorage, OpenTakesFolderOrDataFileAndRefusesOtherNames) {
    TempDir dir;
    const std::string folder = dir / "b";
    MakeBackup(folder);
    ASSERT_EQ(rename((folder + "/archive.vfi").c_str(), (folder + "/Named.VFI").c_str()), 0);
    const struct {
        std::string path;
        uint32_t mode;
        uint32_t want;
    } cases[] = {
        {folder + "/Named.VFI", kBackupOpenRead, 0},
        {folder + "/Named.VFI", kBackupOpenMetaOnly, 0},
        {folder + "/Named.VFI", kBackupOpenNoIndex, 0},
        {folder + "/", kBackupOpenRead, api::kFbNotFound},  // archive.vfi is gone
        {folder + "/x.txt", kBackupOpenRead, api::kFbBadPath},
        {folder + "/vfi", kBackupOpenRead, api::kFbBadPath},
        {"", kBackupOpenRead, api::kFbInvalidArg},
        {folder + "/Named.VFI", 3, api::kFbInvalidArg},
        {folder + "/Named.VFI", 5, api::kFbInvalidArg},
        {dir / "none/archive.vfi", kBackupOpenRead, api::kFbNotFound},
    };
    for (const auto& c : cases) {
        Opened o = OpenBackup(c.path, c.mode);
        EXPECT_EQ(o.rc, c.want) << c.path << " mode " << c.mode;
    }
    // An open storage is not opened again, least of all for writing.
    Opened o = OpenBackup(folder + "/Named.VFI", kBackupOpenRead);
    ASSERT_EQ(o.rc, 0u);
    const std::string data = ReadFile(folder + "/Named.VFI");
    EXPECT_EQ(
        o.storage->Open(String(folder + "/Named.VFI"), kBackupCreate, 0, o.bag, nullptr, nullptr),
        api::kFbInvalidArg);
    EXPECT_EQ(ReadFile(folder + "/Named.VFI"), data);
    std::string back;
    EXPECT_EQ(ReadStored(o.backup, "/data/a/short.txt", &back), 0u);
    EXPECT_EQ(back, "hello");
}

TEST(BackupStorage, ExistingDataFileIsKeptUnlessOverwriteIsForced) {
    TempDir dir;
    const std::string folder = dir / "b";
    MakeBackup(folder);
    const std::string before = ReadFile(folder + "/archive.vfi");
    CSmartPtr<CLogEnum> log(new CLogEnum());
    Opened again = OpenBackup(folder + "/", kBackupCreate, nullptr, nullptr, log);
    EXPECT_EQ(again.rc, api::kFbIncrementExists);
    EXPECT_EQ(ReadFile(folder + "/archive.vfi"), before);
    EXPECT_EQ(log->Size(), 1u);

    CSmartPtr<IPropertyBag> bag = NewBag();
    bag->Write(FB_PROPERTY_FORCE_OVERWRITE, Variant(1u));
    Opened forced = OpenBackup(folder + "/", kBackupCreate, bag);
    ASSERT_EQ(forced.rc, 0u);
    ASSERT_EQ(AppendFile(forced.storage, forced.backup, "/one", "1"), 0u);
    ASSERT_EQ(forced.backup->CommitMetaData(), 0u);
    const std::string meta = ReadFile(folder + "/archive.vfp");
    // A second commit in the same run does nothing.
    EXPECT_EQ(forced.backup->CommitMetaData(), 0u);
    EXPECT_EQ(ReadFile(folder + "/archive.vfp"), meta);
    forced.storage->Close();
    Opened read = OpenBackup(folder + "/", kBackupOpenRead);
    ASSERT_EQ(read.rc, 0u);
    std::string back;
    EXPECT_EQ(ReadStored(read.backup, "/one", &back), 0u);
    EXPECT_EQ(back, "1");
    FILE_INFO gone;
    gone.path = "/data/empty";
    EXPECT_EQ(read.backup->GetFileInfo(&gone, kRecordByPath), api::kFbNoMoreElements);
}

TEST(BackupStorage, UncommittedBackupIsRefused) {
    TempDir dir;
    const std::string folder = dir / "b";
    {
        Opened o = OpenBackup(folder + "/", kBackupCreate);
        ASSERT_EQ(o.rc, 0u);
        ASSERT_EQ(AppendFile(o.storage, o.backup, "/f", RandomBytes(300, 1)), 0u);
        o.storage->Close();
    }
    EXPECT_EQ(OpenBackup(folder + "/", kBackupOpenRead).rc, api::kFbCorrupted);
    // An empty data file: nothing could be read.
    ASSERT_TRUE(WriteFile(folder + "/archive.vfi", ""));
    EXPECT_EQ(OpenBackup(folder + "/", kBackupOpenRead).rc, api::kFbFtpRead);
}

std::string MetaValue(const std::string& vfp, const std::string& key) {
    const std::string bytes = ReadFile(vfp);
    const size_t at = bytes.find(key + "=");
    if (at == std::string::npos)
        return {};
    const size_t start = at + key.size() + 1;
    size_t end = start;
    while (end < bytes.size() && isprint((unsigned char)bytes[end]) &&
           bytes.compare(end, 4, "exif"))
        ++end;
    return bytes.substr(start, end - start);
}

TEST(BackupStorage, PasswordIsCheckedAgainstAVerifierOnly) {
    TempDir dir;
    const std::string folder = dir / "b";
    const std::string password = "Correct horse 7";
    MakeBackup(folder, password);

    const std::string vfp = folder + "/archive.vfp";
    const std::string meta = ReadFile(vfp);
    const std::string stored = MetaValue(vfp, ">>CS");
    ASSERT_FALSE(stored.empty());
    // No form of the password: neither plain, nor under the built-in key.
    EXPECT_EQ(meta.find(password), std::string::npos);
    EXPECT_EQ(meta.find(CryptPassword(String(password), false)), std::string::npos);
    EXPECT_NE(std::string(CryptPassword(String(stored), true)), password);
    // No run of hexadecimal digits anywhere in the file deciphers to it.
    for (size_t at = 0; at < meta.size();) {
        size_t end = at;
        while (end < meta.size() && isxdigit((unsigned char)meta[end]))
            ++end;
        for (size_t from = at; from + 16 <= end; from += 2)
            for (size_t n = 16; from + n <= end; n += 16)
                EXPECT_NE(std::string(CryptPassword(String(meta.substr(from, n)), true)), password);
        at = end + 1;
    }
    EXPECT_EQ(MetaValue(vfp, "<<CT"), "0");
    const std::string data = ReadFile(folder + "/archive.vfi");
    EXPECT_EQ(data.find("hello"), std::string::npos);

    const struct {
        const char* given;
        uint32_t want;
    } cases[] = {
        {nullptr, api::kFbPasswordProtected},
        {"", api::kFbPasswordProtected},
        {"Correct horse", api::kFbPasswordProtected},
        {"Correct horse 77", api::kFbPasswordProtected},
        {"correct horse 7", api::kFbPasswordProtected},
        {"Correct horse 7", 0},
    };
    for (const auto& c : cases) {
        CSmartPtr<IPropertyBag> bag = NewBag();
        if (c.given)
            SetPassword(bag, c.given);
        Opened o = OpenBackup(folder + "/", kBackupOpenRead, bag);
        EXPECT_EQ(o.rc, c.want) << (c.given ? c.given : "(none)");
        if (o.rc == 0) {
            std::string back;
            ASSERT_EQ(ReadStored(o.backup, "/data/a/short.txt", &back), 0u);
            EXPECT_EQ(back, "hello");
        }
    }
}

// Replaces the meta-information list of a committed backup.
void RewriteMetaInfo(const std::string& vfp, const std::vector<String>& entries) {
    std::string bytes = ReadFile(vfp);
    CBackupHeader h;
    ASSERT_EQ(h.Load(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()), 0u);
    const size_t at = kBackupHeaderSize + h.parentPathLength;
    std::vector<uint8_t> block;
    StoreMetaInfoBlock(entries, &block);
    bytes.replace(at, h.metaInfoSize, reinterpret_cast<const char*>(block.data()), block.size());
    h.metaInfoSize = uint32_t(block.size());
    uint8_t head[kBackupHeaderSize];
    h.Store(head);
    bytes.replace(0, kBackupHeaderSize, reinterpret_cast<const char*>(head), kBackupHeaderSize);
    ASSERT_TRUE(WriteFile(vfp, bytes));
}

TEST(BackupStorage, StoredPasswordFormsOfOtherBackups) {
    TempDir dir;
    const std::string folder = dir / "b";
    MakeBackup(folder);
    const std::string vfp = folder + "/archive.vfp";
    const struct {
        std::vector<String> entries;
        const char* given;
        uint32_t want;
    } cases[] = {
        // An empty entry protects nothing.
        {{String(">>CS="), String("backupComment=x")}, nullptr, 0},
        // The enciphered form of earlier backups is still checked.
        {{String(">>CS=") + CryptPassword(String("old"), false)}, "old", 0},
        {{String(">>CS=") + CryptPassword(String("old"), false)}, "olD", api::kFbPasswordProtected},
        {{String(">>CS=") + CryptPassword(String("old"), false)},
         nullptr,
         api::kFbPasswordProtected},
        // A damaged verifier is damage, not a wrong password.
        {{String(">>CS=pbkdf2-sha256:1:00:11")}, "x", api::kFbCorrupted},
    };
    for (const auto& c : cases) {
        RewriteMetaInfo(vfp, c.entries);
        CSmartPtr<IPropertyBag> bag = NewBag();
        if (c.given)
            SetPassword(bag, c.given);
        Opened o = OpenBackup(folder + "/", kBackupOpenRead, bag);
        EXPECT_EQ(o.rc, c.want) << c.entries[0] << " / " << (c.given ? c.given : "(none)");
    }
}

TEST(BackupStorage, MetaInfoListTravelsAndAnInheritedPasswordEntryIsDropped) {
    TempDir dir;
    const std::string folder = dir / "b";
    CSmartPtr<IPropertyBag> bag = NewBag();
    bag->Write(FB_PROPERTY_META_DATA,
               Variant(StringList{String("backupComment=weekly"), String(">>CS=abcdef")}));
    MakeBackup(folder, {}, bag);
    Opened o = OpenBackup(folder + "/", kBackupOpenMetaOnly);
    ASSERT_EQ(o.rc, 0u);
    const StringList list = o.bag->ReadStringList(FB_PROPERTY_META_DATA);
    ASSERT_EQ(list.size(), 2u);
    EXPECT_EQ(list[0], "backupComment=weekly");
    EXPECT_EQ(list[1], ">>CS=");
    EXPECT_NE(o.bag->ReadUInt64(FB_PROPERTY_ARCHIVE_ID), 0u);
}

TEST(BackupStorage, InterfacesAndRefusedOperations) {
    TempDir dir;
    const std::string folder = dir / "b";
    MakeBackup(folder);
    Opened o = OpenBackup(folder + "/", kBackupOpenRead);
    ASSERT_EQ(o.rc, 0u);
    for (const UUID* iid :
         {&IID_IInterfaceBase, &IID_IStorage, &IID_IBackupStorage, &IID_IVolumeInfoCache}) {
        void* p = nullptr;
        EXPECT_EQ(o.storage->QueryInterface(*iid, &p), 0u);
        static_cast<IBaseInterface*>(p)->Release();
    }
    void* p = nullptr;
    EXPECT_EQ(o.storage->QueryInterface(IID_IFile, &p), api::kFbNotSupported);
    EXPECT_EQ(o.storage->QueryInterface(IID_IBaseInterface, &p), api::kFbNotSupported);
    EXPECT_EQ(o.storage->ChangeRoot(String("/x")), api::kFbNotSupported);
    uint64_t id = 0;
    EXPECT_EQ(o.storage->GetUniqueID(&id), api::kFbNotImplemented);
    CSmartPtr<IFileSystemEnum> e;
    EXPECT_EQ(o.backup->GetLogicalDirEnum(String(), &e), api::kFbInvalidArg);
    EXPECT_EQ(o.backup->GetLogicalDirEnum(String("/nowhere/"), &e), api::kFbUnexpected);
    EXPECT_EQ(o.backup->GetLogicalDirEnum(String("*/"), nullptr), api::kFbInvalidPointer);
    FILE_INFO info = FileInfo("", 0);
    EXPECT_EQ(o.storage->AddMetaInfo(&info, false, 0), api::kFbInvalidArg);
    EXPECT_EQ(o.storage->AddMetaInfo(nullptr, false, 0), api::kFbInvalidPointer);
}

TEST(BackupStorage, QueryArchiveInfoReadsAnotherBackupsMetadata) {
    TempDir dir;
    const std::string folder = dir / "b";
    MakeBackup(folder, "pw");
    const CBackupHeader h = HeaderOf(folder + "/archive.vfp");
    String parent;
    UUID identity{};
    uint32_t parentKind = 9;
    uint32_t baseKind = 9;
    StringList meta;
    EXPECT_EQ(CBackupStorage::queryArchiveInfo(String(folder + "/"), String("pw"), 2, &parent,
                                               &identity, &parentKind, &baseKind, &meta),
              0u);
    uint64_t first = 0;
    memcpy(&first, identity.bytes, 8);
    EXPECT_EQ(first, h.commitTime);
    for (int i = 8; i < 16; ++i)
        EXPECT_EQ(identity.bytes[i], 0);
    EXPECT_EQ(parentKind, 0u);
    EXPECT_TRUE(parent.empty());
    EXPECT_EQ(CBackupStorage::queryArchiveInfo(String(folder + "/"), String("no"), 2, &parent,
                                               &identity, &parentKind, &baseKind, &meta),
              api::kFbPasswordProtected);
    EXPECT_EQ(CBackupStorage::queryArchiveInfo(String(folder + "/"), String("pw"), 1, &parent,
                                               &identity, &parentKind, &baseKind, &meta),
              api::kFbNotSupported);
    EXPECT_EQ(identity.bytes[0], 0);
}

}  // namespace

namespace {

TEST(BackupStorage, SplitBackupHasVolumesOfTheSplitSizeAndReadsBack) {
    TempDir dir;
    const std::string folder = dir / "b";
    const uint32_t split = 20000;
    CSmartPtr<IPropertyBag> bag = NewBag();
    bag->Write(FB_PROPERTY_FILESPLIT_SIZE, Variant(split));
    MakeBackup(folder, "split-pw", bag);

    std::string names;
    plat::testing::RunShellStdout("cd " + plat::testing::Quote(folder) + " && ls", &names);
    for (const char* name : {"archive.vfi", "archive.001", "archive.010", "archive.vfp"})
        EXPECT_NE(names.find(std::string(name) + "\n"), std::string::npos) << name;
    std::string joined;
    for (int n = 0;; ++n) {
        char suffix[16];
        snprintf(suffix, sizeof suffix, n == 0 ? ".vfi" : ".%03d", n);
        struct stat st {};
        const std::string volume = folder + "/archive" + suffix;
        if (stat(volume.c_str(), &st) != 0)
            break;
        const std::string bytes = ReadFile(volume);
        EXPECT_EQ(bytes.substr(0, 4), "splt") << volume;
        EXPECT_EQ(GetLE32(reinterpret_cast<const uint8_t*>(bytes.data()) + 4), uint32_t(n));
        struct stat next {};
        snprintf(suffix, sizeof suffix, ".%03d", n + 1);
        if (stat((folder + "/archive" + suffix).c_str(), &next) == 0) {
            EXPECT_EQ(bytes.size(), split) << volume;
        }
        joined += bytes.substr(8);
    }
    EXPECT_EQ(joined[0], '*');
    // The metadata's first volume carries the header after its chunk header.
    const std::string meta = ReadFile(folder + "/archive.vfp");
    ASSERT_GT(meta.size(), 153u);
    EXPECT_EQ(meta.substr(0, 4), "splt");
    CBackupHeader h;
    ASSERT_EQ(h.Load(reinterpret_cast<const uint8_t*>(meta.data()) + 8, meta.size() - 8), 0u);
    EXPECT_EQ(h.splitSize, split);
    EXPECT_EQ(h.dataFileSize, joined.size() + 8 * (joined.size() / (split - 8) + 1));

    CSmartPtr<IPropertyBag> read = NewBag();
    SetPassword(read, "split-pw");
    Opened o = OpenBackup(folder + "/", kBackupOpenRead, read);
    ASSERT_EQ(o.rc, 0u);
    EXPECT_EQ(o.bag->ReadUInt(FB_PROPERTY_FILESPLIT_SIZE), split);
    for (size_t i = 0; i < kFiles.size(); ++i) {
        std::string back;
        ASSERT_EQ(ReadStored(o.backup, kFiles[i].first, &back), 0u) << kFiles[i].first;
        EXPECT_TRUE(back == Content(i, kFiles[i].second)) << kFiles[i].first;
    }
}

TEST(BackupStorage, ListingsOfTheIndex) {
    TempDir dir;
    const std::string folder = dir / "b";
    MakeBackup(folder);
    Opened o = OpenBackup(folder + "/", kBackupOpenRead);
    ASSERT_EQ(o.rc, 0u);
    // The root holds the volume part; entries below have records.
    std::vector<std::string> names;
    CSmartPtr<IFileSystemEnum> e;
    ASSERT_EQ(o.backup->GetLogicalDirEnum(String("/data/a/b/"), &e), 0u);
    for (;;) {
        CSmartPtr<IFileSystemObject> child;
        const uint32_t rc = e->GetNext(&child);
        if (rc == api::kFbNoMoreElements)
            break;
        ASSERT_EQ(rc, 0u);
        FILE_INFO info;
        ASSERT_EQ(child->GetInfo(&info), 0u);
        names.push_back(child->GetPath());
        EXPECT_EQ(info.path, child->GetPath());
    }
    EXPECT_EQ(names,
              (std::vector<std::string>{"/data/a/b/exact", "/data/a/b/over", "/data/a/b/under"}));
    CSmartPtr<IDirectory> root;
    ASSERT_EQ(o.storage->GetRoot(&root), 0u);
    CSmartPtr<IFileSystemEnum> top;
    ASSERT_EQ(root->NewEnum(0, &top), 0u);
    CSmartPtr<IFileSystemObject> volume;
    ASSERT_EQ(top->GetNext(&volume), 0u);
    EXPECT_EQ(volume->GetPath(), "/");
    CSmartPtr<IFileSystemObject> none;
    EXPECT_EQ(top->GetNext(&none), api::kFbNoMoreElements);

    std::vector<VOLUME_INFO> volumes;
    ASSERT_EQ(o.backup->GetStoredVolumesInfo(&volumes), 0u);
    ASSERT_EQ(volumes.size(), 1u);
    EXPECT_EQ(volumes[0].size, 44u);
    EXPECT_EQ(volumes[0].volumeFlags, 30u);
    EXPECT_EQ(o.backup->GetStoredVolumesInfo(nullptr), api::kFbInvalidPointer);

    // Sizes come from the working set below the path, added to the total
    // (never reset); /data/a/b/ has no record of its own and is walked all
    // the same.
    struct NoCancel : ICancel {
        void AddRef() override {}
        bool Release() override { return false; }
        uint32_t QueryInterface(const UUID&, void**) override { return api::kFbNotSupported; }
        bool IsCancelled() override { return false; }
    } cancel;
    uint64_t total = 7;
    EXPECT_EQ(o.storage->GetItemSize(String("/data/"), &cancel, &total), 0u);
    uint64_t stored = 0;
    for (const auto& file : kFiles)
        stored += file.second;
    EXPECT_EQ(total, 7u + stored);
    EXPECT_EQ(o.storage->GetItemSize(String("/data/"), nullptr, &total), api::kFbInvalidPointer);
}

}  // namespace

namespace {

TEST(BackupStorage, OverwrittenButUncommittedBackupNeverReadsTheOldIndex) {
    TempDir dir;
    const std::string folder = dir / "b";
    MakeBackup(folder);
    CSmartPtr<IPropertyBag> bag = NewBag();
    bag->Write(FB_PROPERTY_FORCE_OVERWRITE, Variant(1u));
    {
        Opened o = OpenBackup(folder + "/", kBackupCreate, bag);
        ASSERT_EQ(o.rc, 0u);
        ASSERT_EQ(AppendFile(o.storage, o.backup, "/other", RandomBytes(5000, 5)), 0u);
        o.storage->Close();
    }
    EXPECT_NE(OpenBackup(folder + "/", kBackupOpenRead).rc, 0u);
}

}  // namespace

namespace {

TEST(BackupStorage, StreamsFollowTheirFileAndAreBoundFromTheCurrentPosition) {
    TempDir dir;
    const std::string folder = dir / "b";
    {
        Opened o = OpenBackup(folder + "/", kBackupCreate);
        ASSERT_EQ(o.rc, 0u);
        FILE_INFO file = FileInfo("/s/file", 3, FB_ATTR_HAS_STREAMS);
        ASSERT_EQ(o.backup->AddFileInfo(&file, 0), 0u);
        CSmartPtr<IFile> data;
        ASSERT_EQ(o.backup->CreateLogicalFile(&data), 0u);
        CBlockCodec codec;
        uint32_t written = 0;
        ASSERT_EQ(codec.WriteBlock(data, "abc", 3, &written), 0u);
        FILE_INFO stream = FileInfo("/s/file?FILE_ALT_STREAM?meta", 4, FB_ATTR_STREAM);
        ASSERT_EQ(o.backup->AddFileInfo(&stream, 0), 0u);
        uint32_t streamWritten = 0;
        ASSERT_EQ(codec.WriteBlock(data, "meta", 4, &streamWritten), 0u);
        file.compressedSize = written;
        file.descendants = 1;
        ASSERT_EQ(o.backup->AddFileInfo(&file, 1), 0u);
        ASSERT_EQ(o.storage->AddMetaInfo(&file, false, 0), 0u);
        ASSERT_EQ(AppendFile(o.storage, o.backup, "/s/next", "n"), 0u);
        ASSERT_EQ(o.backup->CommitMetaData(), 0u);
    }
    Opened o = OpenBackup(folder + "/", kBackupOpenRead);
    ASSERT_EQ(o.rc, 0u);
    FILE_INFO file;
    file.path = "/s/file";
    ASSERT_EQ(o.backup->GetFileInfo(&file, kRecordByPath), 0u);
    EXPECT_EQ(file.descendants, 1u);
    CSmartPtr<IFile> data;
    ASSERT_EQ(o.backup->OpenLogicalFile(file.dataOffset + file.compressedSize, &data), 0u);
    CSmartPtr<IFileSystemObject> stream;
    ASSERT_EQ(o.backup->BindToCurrentFSObject(&stream), 0u);
    EXPECT_EQ(stream->GetPath(), "/s/file?FILE_ALT_STREAM?meta");
    std::vector<uint8_t> buffer(kBlockPlainMax);
    uint32_t n = 0;
    ASSERT_EQ(o.backup->ReadLogicalFile(data, buffer.data(), uint32_t(buffer.size()), &n), 0u);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(buffer.data()), n), "meta");
    // The record after the stream is the next file: no more streams.
    CSmartPtr<IFileSystemObject> none;
    EXPECT_EQ(o.backup->BindToCurrentFSObject(&none), api::kFbNoMoreElements);
}

TEST(BackupStorage, CommitChecksTheIndexAgainstWhatTheCallerMeasured) {
    TempDir dir;
    const struct {
        bool setBytes;
        int bytesDelta;
        bool setCount;
        int countDelta;
        uint32_t want;
    } cases[] = {
        {false, 0, false, 0, 0},  // not measured: the storage measures
        {true, 0, true, 0, 0},
        {true, 1, true, 0, api::kFbDumpSizeMismatch},
        {true, 0, true, -1, api::kFbDumpSizeMismatch},
    };
    int n = 0;
    for (const auto& c : cases) {
        const std::string folder = dir / ("b" + std::to_string(n++));
        CSmartPtr<IPropertyBag> bag = NewBag();
        Opened o = OpenBackup(folder + "/", kBackupCreate, bag);
        ASSERT_EQ(o.rc, 0u);
        ASSERT_EQ(AppendFile(o.storage, o.backup, "/x/y", "data"), 0u);
        CSmartPtr<IFIMap> index = o.object->GetRootMap();
        uint32_t count = 0;
        const uint64_t bytes = index->Dump(nullptr, &count);
        if (c.setBytes)
            bag->Write(10, Variant(static_cast<unsigned long long>(bytes + c.bytesDelta)));
        if (c.setCount)
            bag->Write(51, Variant(static_cast<unsigned int>(count + c.countDelta)));
        EXPECT_EQ(o.backup->CommitMetaData(), c.want);
        EXPECT_EQ(OpenBackup(folder + "/", kBackupOpenRead).rc == 0, c.want == 0);
    }
}

TEST(BackupStorage, FailedCopyIsReturnedAndLeavesNoEntry) {
    TempDir dir;
    const std::string folder = dir / "b";
    ASSERT_TRUE(WriteFile(dir / "gone", "soon gone"));
    ASSERT_TRUE(WriteFile(dir / "kept", "kept"));
    Opened o = OpenBackup(folder + "/", kBackupCreate);
    ASSERT_EQ(o.rc, 0u);
    CSmartPtr<CMetaStorage> live = new CMetaStorage();
    CSmartPtr<IFileSystemObject> gone;
    CSmartPtr<IFileSystemObject> kept;
    ASSERT_EQ(live->BindToFSObject(String(dir / "gone"), &gone), 0u);
    ASSERT_EQ(live->BindToFSObject(String(dir / "kept"), &kept), 0u);
    ASSERT_EQ(unlink((dir / "gone").c_str()), 0);
    EXPECT_NE(o.storage->CopyFileToStorage(gone, nullptr, 0), 0u);
    EXPECT_EQ(o.storage->CopyFileToStorage(kept, nullptr, 0), 0u);
    ASSERT_EQ(o.backup->CommitMetaData(), 0u);
    o.storage->Close();
    Opened r = OpenBackup(folder + "/", kBackupOpenRead);
    ASSERT_EQ(r.rc, 0u);
    std::string back;
    EXPECT_EQ(ReadStored(r.backup, dir / "kept", &back), 0u);
    EXPECT_EQ(back, "kept");
    EXPECT_EQ(ReadStored(r.backup, dir / "gone", &back), api::kFbNoMoreElements);
}

}  // namespace

namespace {

TEST(BackupStorage, FolderWithOnlyMetadataIsAnExistingBackup) {
    TempDir dir;
    const std::string folder = dir / "b";
    MakeBackup(folder);
    ASSERT_EQ(unlink((folder + "/archive.vfi").c_str()), 0);
    const std::string meta = ReadFile(folder + "/archive.vfp");
    EXPECT_EQ(OpenBackup(folder + "/", kBackupCreate).rc, api::kFbIncrementExists);
    EXPECT_EQ(ReadFile(folder + "/archive.vfp"), meta);
    struct stat st {};
    EXPECT_NE(stat((folder + "/archive.vfi").c_str(), &st), 0);
}

}  // namespace

namespace {

std::string Bytes32(uint32_t v) {
    std::string s(4, '\0');
    PutLE32(reinterpret_cast<uint8_t*>(s.data()), v);
    return s;
}

std::string Bytes64(uint64_t v) {
    std::string s(8, '\0');
    PutLE64(reinterpret_cast<uint8_t*>(s.data()), v);
    return s;
}

// A backup of the earliest layout, made from the format's tables: no
// "archive.vfp"; the header, 76-byte records and an index of offsets only
// in the ".vfi" file.
TEST(BackupStorage, EarliestLayoutIsReadFromTheDataFileAlone) {
    TempDir dir;
    const std::string folder = dir / "old";
    ASSERT_EQ(mkdir(folder.c_str(), 0755), 0);
    const std::string path = "/e/f";
    const std::string content = "the earliest layout";
    uint8_t block[kBlockBufferSize];
    uint32_t blockLength = 0;
    CBlockCodec codec;
    ASSERT_EQ(codec.Encode(content.data(), uint32_t(content.size()), block, &blockLength), 0u);

    CFileRecord record;
    record.pathLength = uint32_t(path.size());
    record.dataOffset = kBackupHeaderSize + kFileRecordSizeV1 + path.size();
    record.dataSize = content.size();
    record.compressedSize = blockLength;
    uint8_t recordBytes[kFileRecordSizeV1];
    record.Store(recordBytes, 1);
    std::string body(reinterpret_cast<char*>(recordBytes), sizeof recordBytes);
    body += path;
    body.append(reinterpret_cast<char*>(block), blockLength);

    // Index of kind 1: "+" "/", "+" "e/", "+" "f" (its record at 145), and
    // the final "^" 3; then the count 4.
    std::string index;
    index += "+" + Bytes32(1) + "/" + Bytes64(0);
    index += "+" + Bytes32(2) + "e/" + Bytes64(0);
    index += "+" + Bytes32(1) + "f" + Bytes64(kBackupHeaderSize);
    index += "^" + Bytes32(3);
    index += Bytes32(4);

    CBackupHeader h;
    h.version = 1;
    h.commitTime = h.commitTime2 = kDateUnixEpoch;
    h.indexPosition = kBackupHeaderSize + body.size();
    h.recordCount = 4;
    uint8_t head[kBackupHeaderSize];
    h.Store(head);
    ASSERT_TRUE(WriteFile(folder + "/archive.vfi",
                          std::string(reinterpret_cast<char*>(head), sizeof head) + body + index));
    const std::string before = ReadFile(folder + "/archive.vfi");

    Opened o = OpenBackup(folder + "/", kBackupOpenRead);
    ASSERT_EQ(o.rc, 0u);
    EXPECT_FALSE(o.object->IsTwoFileLayout());
    std::string back;
    ASSERT_EQ(ReadStored(o.backup, path, &back), 0u);
    EXPECT_EQ(back, content);
    CSmartPtr<IFileSystemObject> object;
    ASSERT_EQ(o.storage->BindToFSObject(String(path), &object), 0u);
    ASSERT_EQ(ReadObject(object, &back), 0u);
    EXPECT_EQ(back, content);
    o.storage->Close();
    EXPECT_EQ(ReadFile(folder + "/archive.vfi"), before);
}

}  // namespace

namespace {

TEST(BackupStorage, ReadingARecordWhileCreatingLeavesTheAppendPosition) {
    TempDir dir;
    const std::string folder = dir / "b";
    {
        Opened o = OpenBackup(folder + "/", kBackupCreate);
        ASSERT_EQ(o.rc, 0u);
        ASSERT_EQ(AppendFile(o.storage, o.backup, "/w/first", "first data"), 0u);
        FILE_INFO last;
        ASSERT_EQ(o.backup->GetFileInfo(&last, kRecordLastMain), 0u);
        FILE_INFO at;
        at.dataOffset = 1;
        ASSERT_EQ(o.backup->GetFileInfo(&at, kRecordAtOffset), 0u);
        EXPECT_EQ(at.path, "/w/first");
        ASSERT_EQ(AppendFile(o.storage, o.backup, "/w/second", "second data"), 0u);
        ASSERT_EQ(o.backup->CommitMetaData(), 0u);
    }
    Opened o = OpenBackup(folder + "/", kBackupOpenRead);
    ASSERT_EQ(o.rc, 0u);
    std::string back;
    ASSERT_EQ(ReadStored(o.backup, "/w/first", &back), 0u);
    EXPECT_EQ(back, "first data");
    ASSERT_EQ(ReadStored(o.backup, "/w/second", &back), 0u);
    EXPECT_EQ(back, "second data");
}

}  // namespace

namespace {

TEST(BackupStorage, NamesAndPathsTheReadersWouldRefuseAreNotWritten) {
    TempDir dir;
    const std::string folder = dir / "b";
    Opened o = OpenBackup(folder + "/", kBackupCreate);
    ASSERT_EQ(o.rc, 0u);
    const std::string before = ReadFile(folder + "/archive.vfi");
    // A stored path holds at most 1023 bytes, an index name 511.
    FILE_INFO longPath = FileInfo("/" + std::string(1023, 'p'), 0);
    EXPECT_EQ(o.backup->AddFileInfo(&longPath, 0), api::kFbPathTooLong);
    EXPECT_EQ(ReadFile(folder + "/archive.vfi"), before);
    FILE_INFO longName = FileInfo("/d/" + std::string(512, 'n'), 0);
    EXPECT_EQ(o.storage->AddMetaInfo(&longName, false, 0), api::kFbPathTooLong);
    ASSERT_EQ(AppendFile(o.storage, o.backup, "/d/" + std::string(511, 'n'), "ok"), 0u);
    ASSERT_EQ(o.backup->CommitMetaData(), 0u);
    Opened r = OpenBackup(folder + "/", kBackupOpenRead);
    ASSERT_EQ(r.rc, 0u);
    std::string back;
    EXPECT_EQ(ReadStored(r.backup, "/d/" + std::string(511, 'n'), &back), 0u);
    EXPECT_EQ(back, "ok");
}

}  // namespace
