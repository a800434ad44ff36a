// The index and the stored objects over a real backup: files copied in from
// a POSIX tree, committed, reopened, then found through the loaded index
// and read back block by block and byte by byte.
#include <gtest/gtest.h>

#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "fb/fb_backup_objects.h"
#include "fb/fb_bag.h"
#include "fb/fb_fimap.h"
#include "fb/fb_storage.h"
#include "fb/fb_unix.h"
#include "testing/tools.h"

namespace FB {
namespace {

// Builds a small source tree for each test, backs it up with the storage code and checks what a
// second, read-only pass gets back. The fixture opens the archive in mode 1, copies folders and
// files, commits the metadata and closes; the tests then open it again in mode 0. From there one
// path leads through the loaded index map to offsets, sizes and attributes, and another binds a
// stored object and reads its data. The last test compares the same index with the output of a
// separate Python reader.
std::string RandomBytes(size_t n, unsigned seed) {
    std::mt19937 random(seed);
    std::string s(n, '\0');
    for (char& c : s) {
        // The standard fixes the mt19937 sequence for a given seed, so a test sees the same bytes
        // on every run.
        c = char(random());
    }
    return s;
}

// The temporary stream is destroyed at the end of the statement, which flushes and closes the file
// before the function returns.
void WriteFile(const std::string& path, const std::string& bytes) {
    std::ofstream(path, std::ios::binary) << bytes;
}

// A fresh folder, removed with everything in it.
class TempFolder {
public:
    TempFolder() {
        std::string templ = std::filesystem::temp_directory_path().string() + "/fb-maps.XXXXXX";
        // mkdtemp writes the chosen name over the XXXXXX in templ. If it fails, m_path stays empty
        // and the destructor removes nothing.
        if (::mkdtemp(templ.data())) {
            m_path = templ;
        }
    }
    ~TempFolder() {
        std::error_code ec;
        if (!m_path.empty()) {
            // The overload with an error code reports a failed removal through ec, where the other
            // one would throw out of a destructor.
            std::filesystem::remove_all(m_path, ec);
        }
    }
    std::string operator/(const std::string& name) const { return m_path + "/" + name; }

private:
    std::string m_path;
};

// backup and storage are two interfaces of one object, and map is what Open hands out. Members are
// released in reverse order, so the map goes before the storage that gave it.
struct OpenedBackup {
    CSmartPtr<IBackupStorage> backup;
    CSmartPtr<IStorage> storage;
    CSmartPtr<IFIMap> map;
};

// Mode 1 is used for writing the backup and mode 0 for reading it. The checks are EXPECT because
// ASSERT cannot be used in a function that returns a value; callers test the pointers they need.
OpenedBackup OpenBackup(const std::string& folder, uint32_t mode) {
    OpenedBackup b;
    EXPECT_EQ(CreateBackupStorage(nullptr, &b.backup), 0u);
    EXPECT_EQ(b.storage.QueryFrom(b.backup.get(), IID_IStorage), 0u);
    CSmartPtr<IPropertyBag> bag;
    EXPECT_EQ(CreatePropertyBag(&bag), 0u);
    EXPECT_EQ(b.storage->Open(folder + "/archive.vfi", mode, 0, bag, nullptr, &b.map), 0u);
    return b;
}

// A new fixture object is built for each test, so the tests share neither tree nor archive, and
// m_tmp deletes both at the end.
class BackupObjectsInStorage : public ::testing::Test {
protected:
    void SetUp() override {
        m_src = m_tmp / "src";
        ASSERT_EQ(mkdir(m_src.c_str(), 0755), 0);
        ASSERT_EQ(mkdir((m_src + "/sub").c_str(), 0755), 0);
        // Three blocks, the last one short.
        m_big = RandomBytes(2 * 61152 + 1000, 7);
        WriteFile(m_src + "/big.bin", m_big);
        WriteFile(m_src + "/empty", "");
        WriteFile(m_src + "/sub/small.txt", "small file\n");

        // The folder bk is not made here; that is left to the storage.
        OpenedBackup b = OpenBackup(m_tmp / "bk", 1);
        ASSERT_TRUE(b.storage && b.map);
        // Folders are given with a trailing slash and come before the files inside them.
        for (const std::string& path : {m_src + "/", m_src + "/big.bin", m_src + "/empty",
                                        m_src + "/sub/", m_src + "/sub/small.txt"}) {
            CSmartPtr<IFileSystemObject> object;
            ASSERT_EQ(CreateUnixFSObject(nullptr, path, std::string(), &object), 0u) << path;
            ASSERT_EQ(b.storage->CopyFileToStorage(object, nullptr, 0), 0u) << path;
        }
        // The commit comes before Close, as the tests look paths up in the index that the reopened
        // archive loads.
        ASSERT_EQ(b.backup->CommitMetaData(), 0u);
        ASSERT_EQ(b.storage->Close(), 0u);
    }

    // The stored object of a source path, as the reopened backup binds it.
    template <class T>
    CSmartPtr<T> Stored(IStorage* storage, const std::string& path, const UUID& iid) {
        // T and iid must name the same interface, because the pointer is typed by one and filled
        // by the other. A failure is recorded here, and callers check the result for null before
        // using it.
        CSmartPtr<IFileSystemObject> object;
        EXPECT_EQ(storage->BindToFSObject(path, &object), 0u) << path;
        CSmartPtr<T> out;
        EXPECT_EQ(out.QueryFrom(object.get(), iid), 0u) << path;
        return out;
    }

    TempFolder m_tmp;
    std::string m_src;
    std::string m_big;
};

TEST_F(BackupObjectsInStorage, IndexHoldsEveryPathAfterTheReload) {
    OpenedBackup b = OpenBackup(m_tmp / "bk", 0);
    ASSERT_TRUE(b.map);
    // The folder sub is looked up with and without its trailing slash, and both spellings must
    // find a node.
    for (const std::string& path : {m_src, m_src + "/big.bin", m_src + "/empty", m_src + "/sub",
                                    m_src + "/sub/", m_src + "/sub/small.txt"}) {
        SCOPED_TRACE(path);
        CSmartPtr<IFIMap> node = b.map->FindItemByPath(path);
        ASSERT_TRUE(node);
        // Finding a node is not enough: its offset must be neither 0 nor kFIMapNoRecord.
        EXPECT_NE(*node->GetOffset(), 0u);
        EXPECT_NE(*node->GetOffset(), kFIMapNoRecord);
    }
    EXPECT_FALSE(b.map->FindItemByPath(m_src + "/missing"));
    CSmartPtr<IFIMap> bigNode = b.map->FindItemByPath(m_src + "/big.bin");
    // Three block headers at least.
    EXPECT_GT(*bigNode->GetCompressedSize(), 12u);
    // An empty file has no blocks, so not even a block header counts towards its stored size.
    EXPECT_EQ(*b.map->FindItemByPath(m_src + "/empty")->GetCompressedSize(), 0u);
    EXPECT_NE(*b.map->FindItemByPath(m_src + "/sub")->GetAttributes() & FB_ATTR_DIRECTORY, 0u);
}

TEST_F(BackupObjectsInStorage, LogicalReadGivesThePlainBlocksThenStops) {
    OpenedBackup b = OpenBackup(m_tmp / "bk", 0);
    CSmartPtr<IFile> file = Stored<IFile>(b.storage.get(), m_src + "/big.bin", IID_IFile);
    ASSERT_TRUE(file);
    FILE_INFO info;
    ASSERT_EQ(file->GetInfo(&info), 0u);
    EXPECT_EQ(info.dataSize, m_big.size());
    ASSERT_EQ(file->Open(kAccessRead, 1), 0u);
    std::string got;
    std::vector<uint32_t> blocks;
    std::vector<char> buffer(61152);
    // Three blocks and the end need four rounds. The limit of 10 makes a reader that does not
    // report the end fail the comparison instead of looping forever.
    for (int i = 0; i < 10; ++i) {
        uint32_t count = 0;
        ASSERT_EQ(file->LogicalRead(buffer.data(), uint32_t(buffer.size()), &count), 0u);
        if (count == 0) {
            break;
        }
        blocks.push_back(count);
        got.append(buffer.data(), count);
    }
    // One call gives one block, without joining or splitting: 123,304 bytes come as 61,152, 61,152
    // and 1,000.
    EXPECT_EQ(blocks, (std::vector<uint32_t>{61152, 61152, 1000}));
    // EXPECT_TRUE keeps a mismatch from printing the binary data, as EXPECT_EQ would.
    EXPECT_TRUE(got == m_big);
    // Starting at 5 shows that the call itself sets the count to 0, and that the end can be asked
    // for again.
    uint32_t count = 5;
    EXPECT_EQ(file->LogicalRead(buffer.data(), uint32_t(buffer.size()), &count), 0u);
    EXPECT_EQ(count, 0u);
    EXPECT_EQ(file->Close(), 0u);
}

TEST_F(BackupObjectsInStorage, ReadGivesTheStoredBytesUpToTheCompressedSize) {
    OpenedBackup b = OpenBackup(m_tmp / "bk", 0);
    CSmartPtr<IFile> file = Stored<IFile>(b.storage.get(), m_src + "/big.bin", IID_IFile);
    ASSERT_TRUE(file);
    FILE_INFO info;
    ASSERT_EQ(file->GetInfo(&info), 0u);
    ASSERT_EQ(file->Open(kAccessRead, 1), 0u);
    uint64_t size = 0;
    ASSERT_EQ(file->GetSize(&size), 0u);
    // On a stored file GetSize gives the stored size, not the plain size that GetInfo has in
    // dataSize.
    EXPECT_EQ(size, info.compressedSize);
    uint64_t total = 0;
    std::vector<uint8_t> first;
    std::vector<uint8_t> buffer(4096);
    for (;;) {
        // Read takes the room in the buffer and gives back the bytes read through the same
        // variable, so it is set anew for each call.
        uint32_t n = uint32_t(buffer.size());
        ASSERT_EQ(file->Read(buffer.data(), &n, kCurrentPosition), 0u);
        if (n == 0) {
            break;
        }
        // The first chunk is kept because the file begins with a block header, which is checked
        // after the loop.
        if (first.empty()) {
            first.assign(buffer.begin(), buffer.begin() + n);
        }
        total += n;
    }
    EXPECT_EQ(total, info.compressedSize);
    // The first block header: stored length, then 61,152 plain bytes.
    ASSERT_GE(first.size(), 4u);
    // The plain length is little-endian in bytes 2 and 3: 61,152 is 0xEEE0, so they hold 0xE0 and
    // 0xEE.
    EXPECT_EQ(first[2] | first[3] << 8, 61152);
    // A POSIX file has no descriptor: nothing follows its data.
    uint32_t n = uint32_t(buffer.size());
    EXPECT_EQ(file->Read(buffer.data(), &n, kCurrentPosition), 0u);
    EXPECT_EQ(n, 0u);
}

TEST_F(BackupObjectsInStorage, FoldersAndEmptyFiles) {
    OpenedBackup b = OpenBackup(m_tmp / "bk", 0);
    CSmartPtr<IDirectory> dir =
        Stored<IDirectory>(b.storage.get(), m_src + "/sub/", IID_IDirectory);
    ASSERT_TRUE(dir);
    FILE_INFO info;
    ASSERT_EQ(dir->GetInfo(&info), 0u);
    EXPECT_NE(info.attributes & FB_ATTR_DIRECTORY, 0u);
    // The stored path of a folder keeps its trailing slash, in the record and in the public path
    // alike.
    EXPECT_EQ(info.path, m_src + "/sub/");
    EXPECT_EQ(dir->GetPublicPath(), m_src + "/sub/");
    VOLUME_INFO volume;
    ASSERT_EQ(dir->GetVolumeInfo(&volume), 0u);
    EXPECT_EQ(volume.volumeName, "/");

    CSmartPtr<IFile> empty = Stored<IFile>(b.storage.get(), m_src + "/empty", IID_IFile);
    ASSERT_TRUE(empty);
    ASSERT_EQ(empty->Open(kAccessRead, 1), 0u);
    char buffer[16];
    // The count starts at 1, so a call that leaves it alone would fail the check.
    uint32_t count = 1;
    EXPECT_EQ(empty->LogicalRead(buffer, sizeof buffer, &count), 0u);
    EXPECT_EQ(count, 0u);

    CSmartPtr<IFile> small = Stored<IFile>(b.storage.get(), m_src + "/sub/small.txt", IID_IFile);
    ASSERT_TRUE(small);
    ASSERT_EQ(small->Open(kAccessRead, 1), 0u);
    std::vector<char> block(61152);
    ASSERT_EQ(small->LogicalRead(block.data(), uint32_t(block.size()), &count), 0u);
    // The block buffer is larger than the file; count limits the string to the 11 bytes that were
    // read.
    EXPECT_EQ(std::string(block.data(), count), "small file\n");
}

// The index as a reader written from the format's tables sees it: every
// registered path, with the offsets and sizes the loaded map holds.
TEST_F(BackupObjectsInStorage, IndexReadByTheFormatsOwnReader) {
    ORV_REQUIRE_TOOL("python3");
    std::string out;
    ASSERT_EQ(
        plat::testing::RunShellStdout(
            "python3 " +
                plat::testing::Quote(std::string(ORV_TEST_SRCDIR) + "/tests/maps_index_reader.py") +
                " " + plat::testing::Quote(m_tmp / "bk/archive.vfp"),
            &out),
        0)
        << out;
    OpenedBackup b = OpenBackup(m_tmp / "bk", 0);
    ASSERT_TRUE(b.map);
    std::set<std::string> paths;
    std::istringstream lines(out);
    for (std::string line; std::getline(lines, line);) {
        std::istringstream fields(line);
        std::string path;
        uint64_t offset = 0, csize = 0;
        uint32_t acl = 0, attributes = 0, descendants = 0;
        // The path is read up to the tab, so a space in it would survive; the numbers after it are
        // split at white space.
        std::getline(fields, path, '\t');
        fields >> offset >> csize >> acl >> attributes >> descendants;
        SCOPED_TRACE(path);
        paths.insert(path);
        CSmartPtr<IFIMap> node = b.map->FindItemByPath(path);
        ASSERT_TRUE(node);
        EXPECT_EQ(*node->GetOffset(), offset);
        EXPECT_EQ(*node->GetCompressedSize(), csize);
        EXPECT_EQ(*node->GetAclCompressedSize(), acl);
        EXPECT_EQ(*node->GetAttributes(), attributes);
        EXPECT_EQ(*node->GetDescendants(), descendants);
    }
    // The loop above checks just the lines that the reader printed and would pass on empty output.
    // This one makes sure the copied paths were among them.
    for (const std::string& path : {m_src + "/", m_src + "/big.bin", m_src + "/empty",
                                    m_src + "/sub/", m_src + "/sub/small.txt"}) {
        EXPECT_EQ(paths.count(path), 1u) << path;
    }
}

}  // namespace
}  // namespace FB
