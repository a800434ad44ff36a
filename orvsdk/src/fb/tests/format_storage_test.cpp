// What the backup storage writes, read by the independent python3 reader:
// plain and split backups of real files. Split volumes have exactly the
// split size, begin with "splt" and their number, carry the names of both
// sets, and join, without their headers, into the data and metadata files
// that the reader checks; the storage opens the split backup again.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "core/api/result_codes.h"
#include "fb/fb_backup_storage.h"
#include "fb/fb_bag.h"
#include "fb/fb_fimap.h"
#include "fb/fb_split_header.h"
#include "fb/fb_storage.h"
#include "testing/tools.h"

namespace FB {
namespace {

using plat::testing::Quote;
using plat::testing::ReadFile;
using plat::testing::RunShell;
using plat::testing::TempDir;

// Put writes these two properties into the bag just before the commit, with the size and the
// record count that the map reports.
constexpr uint32_t kPropDumpSize = 10;
constexpr uint32_t kPropRecordCount = 51;

std::string Reader() {
    // The path is built from the source folder given at compile time, so the tests do not depend
    // on the current directory.
    return std::string(ORV_TEST_SRCDIR) + "/tests/format_reader.py";
}

std::string Bytes(size_t n, uint32_t seed) {
    std::mt19937 rng(seed);
    std::string s(n, '\0');
    for (auto& c : s) {
        // About one byte in five is random and the rest are the letters a to d, a mix of noise and
        // repetition. Zero bytes can occur, so the result must be handled by its length.
        c = char(rng() % 5 == 0 ? rng() : 'a' + rng() % 4);
    }
    return s;
}

// Backs the files up into the folder: each bound in a meta storage and
// copied by the copy routine, then committed. 0 or the first failure.
uint32_t Put(const std::string& folder, const std::vector<std::string>& files, uint32_t split) {
    CSmartPtr<IPropertyBag> bag;
    uint32_t rc = CreatePropertyBag(&bag);
    if (rc != 0) {
        return rc;
    }
    // The split size has to be in the bag before Open, which receives the bag. A value of 0 asks
    // for a plain backup.
    bag->Write(FB_PROPERTY_FILESPLIT_SIZE, Variant(split));
    CSmartPtr<IBackupStorage> backup;
    if ((rc = CreateBackupStorage(nullptr, &backup)) != 0) {
        return rc;
    }
    CSmartPtr<IStorage> storage;
    // Both pointers lead to the same backup: files are copied through IStorage, and the commit
    // goes through IBackupStorage.
    if ((rc = storage.QueryFrom(backup.get(), IID_IStorage)) != 0) {
        return rc;
    }
    CSmartPtr<IFIMap> map;
    if ((rc = storage->Open(String(folder + "/"), kBackupCreate, 0, bag, nullptr, &map)) != 0) {
        return rc;
    }
    CSmartPtr<CMetaStorage> live(new CMetaStorage());
    if ((rc = live->Open(String("/"), 0, 0, bag, nullptr, nullptr)) != 0) {
        return rc;
    }
    for (const std::string& f : files) {
        CSmartPtr<IFileSystemObject> source;
        if ((rc = live->BindToFSObject(String(f), &source)) != 0) {
            return rc;
        }
        if ((rc = storage->CopyFileToStorage(source, nullptr, 0)) != 0) {
            return rc;
        }
    }
    uint32_t count = 0;
    // Called without a buffer, Dump returns the size and fills in the count. This must come after
    // the last copy, when all records are in the map, and before the commit.
    const uint64_t size = map ? map->Dump(nullptr, &count) : 0;
    bag->Write(kPropDumpSize, Variant(size));
    bag->Write(kPropRecordCount, Variant(count));
    rc = backup->CommitMetaData();
    // The storage is closed even when the commit failed, and the caller gets the commit's code.
    storage->Close();
    return rc;
}

uint64_t FileSize(const std::string& path) {
    struct stat st;
    return ::stat(path.c_str(), &st) == 0 ? uint64_t(st.st_size) : ~uint64_t{0};
}

// The volumes of one set, in order, as long as they exist.
std::vector<std::string> Volumes(const std::string& dir, bool meta) {
    std::vector<std::string> v;
    // The search ends at the first missing number, so a gap hides any volumes behind it.
    for (int n = 0;; ++n) {
        char name[32];
        if (n == 0) {
            std::snprintf(name, sizeof name, "%s", meta ? "archive.vfp" : "archive.vfi");
        } else {
            // Volume 1 is archive.001 in the data set and archive.p_1 in the metadata set.
            std::snprintf(name, sizeof name, meta ? "archive.p_%d" : "archive.%03d", n);
        }
        if (FileSize(dir + "/" + name) == ~uint64_t{0}) {
            return v;
        }
        v.push_back(dir + "/" + name);
    }
}

class FormatStorage : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_EQ(::mkdir((m_dir / "src").c_str(), 0755), 0);
        ASSERT_EQ(::mkdir((m_dir / "bk").c_str(), 0755), 0);
        m_first = m_dir / "src/first.bin";
        m_data = Bytes(61153 + 3000, 5);
        ASSERT_TRUE(plat::testing::WriteFile(m_first, m_data));
        ASSERT_TRUE(plat::testing::WriteFile(m_dir / "src/second.txt", Bytes(5000, 6)));
        // The empty file covers a record that has no data blocks to read back.
        ASSERT_TRUE(plat::testing::WriteFile(m_dir / "src/empty", ""));
    }
    std::vector<std::string> Files() const {
        return {m_first, m_dir / "src/second.txt", m_dir / "src/empty"};
    }
    std::string Python(const std::string& args) {
        std::string out;
        // A failing reader marks the test as failed and shows its output, but does not stop it.
        // Arguments go to the shell as they are, so callers quote their paths.
        EXPECT_EQ(RunShell("python3 " + Quote(Reader()) + " " + args, &out), 0) << out;
        return out;
    }

    TempDir m_dir;
    std::string m_first;
    std::string m_data;
};

TEST_F(FormatStorage, PlainBackupReadsByItsOwnDefinition) {
    ORV_REQUIRE_TOOL("python3");
    ASSERT_EQ(Put(m_dir / "bk", Files(), 0), 0u);
    const std::string out = Python("data " + Quote(m_dir / "bk/archive.vfi") + " " +
                                   Quote(m_first) + " " + Quote(m_first));
    // The data starts after 81 fixed bytes and the file's path, so the expected offset depends on
    // the length of the temporary folder's name.
    EXPECT_NE(out.find("data_offset=" + std::to_string(1 + 80 + m_first.size())), std::string::npos)
        << out;
    const std::string meta = Python("vfp " + Quote(m_dir / "bk/archive.vfp"));
    // The line break is part of the search, so a parent that is not empty does not match.
    EXPECT_NE(meta.find("parent=\n"), std::string::npos) << meta;
    EXPECT_NE(meta.find("split=0"), std::string::npos) << meta;
    EXPECT_EQ(ReadFile(m_dir / "bk/archive.vfi").substr(0, 1), "*");
}

TEST_F(FormatStorage, SplitBackupVolumesJoinIntoTheFiles) {
    ORV_REQUIRE_TOOL("python3");
    const uint32_t split = 4096;
    ASSERT_EQ(Put(m_dir / "bk", Files(), split), 0u);
    const std::string bk = m_dir / "bk";
    EXPECT_EQ(FileSize(bk + "/archive.vfi"), split);
    for (bool meta : {false, true}) {
        const auto volumes = Volumes(bk, meta);
        ASSERT_FALSE(volumes.empty()) << meta;
        if (!meta) {
            // Stored as it is, the first file alone would need 16 volumes (64153 bytes at 4088 per
            // volume). The low bound leaves room for data that is stored smaller.
            EXPECT_GT(volumes.size(), 4u) << "64 KiB of data in 4 KiB volumes";
        }
        std::string list;
        for (size_t i = 0; i < volumes.size(); ++i) {
            const std::string bytes = ReadFile(volumes[i]);
            ASSERT_GE(bytes.size(), 8u) << volumes[i];
            EXPECT_EQ(CSplitChunkHeader(bytes.data(), bytes.size()).chunkNumber, int32_t(i))
                << volumes[i];
            if (i + 1 < volumes.size()) {
                // Only the last volume may be short. A gap in an earlier one would shift
                // everything behind it in the joined file.
                EXPECT_EQ(bytes.size(), split) << volumes[i];
            } else {
                EXPECT_LE(bytes.size(), split) << volumes[i];
            }
            // Each path brings its own leading space, so the list can be appended directly to the
            // join command, in volume order.
            list += " " + Quote(volumes[i]);
        }
        const std::string joined = m_dir / (meta ? "joined.vfp" : "joined.vfi");
        Python("join " + Quote(joined) + " " + std::to_string(split) + list);
        if (meta) {
            const std::string out = Python("vfp " + Quote(joined));
            EXPECT_NE(out.find("split=4096"), std::string::npos) << out;
        } else {
            Python("data " + Quote(joined) + " " + Quote(m_first) + " " + Quote(m_first));
        }
    }
    // The storage opens the split backup again and finds its records.
    CSmartPtr<IBackupStorage> backup;
    // A new storage object is used, so the records it finds must come from the files and not from
    // the state of the writing one.
    ASSERT_EQ(CreateBackupStorage(nullptr, &backup), 0u);
    CSmartPtr<IStorage> storage;
    ASSERT_EQ(storage.QueryFrom(backup.get(), IID_IStorage), 0u);
    ASSERT_EQ(
        storage->Open(String(bk + "/archive.vfi"), kBackupOpenRead, 1, nullptr, nullptr, nullptr),
        0u);
    FILE_INFO info;
    // The path is the search key selected by kRecordByPath; the sizes checked below are filled in
    // by the call.
    info.path = m_first;
    ASSERT_EQ(backup->GetFileInfo(&info, kRecordByPath), 0u);
    EXPECT_EQ(info.dataSize, m_data.size());
    // This is the same offset as in the plain backup. Offsets count in the joined data without the
    // volume headers, or the first header would already add 8.
    EXPECT_EQ(info.dataOffset, 1 + 80 + m_first.size());
    storage->Close();
}

// Opens the backup and reads every file's data back: 0, or the first
// failure of the open, a record or a block.
uint32_t ReadAll(const std::string& folder, const std::vector<std::string>& files,
                 std::vector<std::string>* data) {
    CSmartPtr<IBackupStorage> backup;
    uint32_t rc = CreateBackupStorage(nullptr, &backup);
    CSmartPtr<IStorage> storage;
    if (rc == 0) {
        rc = storage.QueryFrom(backup.get(), IID_IStorage);
    }
    if (rc == 0) {
        rc = storage->Open(String(folder + "/archive.vfi"), kBackupOpenRead, 1, nullptr, nullptr,
                           nullptr);
    }
    std::vector<uint8_t> block(kBlockPlainMax);
    // The loop stops at the first failure, but the file being read then still adds an entry with
    // the bytes obtained so far. After a failure the list may thus be shorter than the list of
    // files.
    for (size_t i = 0; rc == 0 && i < files.size(); ++i) {
        CSmartPtr<IFileSystemObject> object;
        CSmartPtr<IFile> file;
        rc = storage->BindToFSObject(String(files[i]), &object);
        if (rc == 0) {
            rc = file.QueryFrom(object.get(), IID_IFile);
        }
        if (rc == 0) {
            rc = file->Open(kAccessRead, 1);
        }
        std::string got;
        while (rc == 0) {
            uint32_t n = 0;
            rc = file->LogicalRead(block.data(), kBlockPlainMax, &n);
            // Zero bytes end the file: with a code of 0 this is the normal end, otherwise rc
            // carries the failure out of both loops.
            if (n == 0) {
                break;
            }
            got.append(reinterpret_cast<char*>(block.data()), n);
        }
        // The pointer is null when the bind or the query failed. The result of Close is dropped so
        // that rc keeps the first failure.
        if (file) {
            file->Close();
        }
        data->push_back(got);
    }
    if (storage) {
        storage->Close();
    }
    return rc;
}

// Split volumes damaged one way at a time: the storage answers a code, no
// crash, and changes none of the backup's files.
TEST_F(FormatStorage, DamagedSplitVolumes) {
    // Small volumes, so that the metadata file takes more than one.
    const uint32_t split = 256;
    ASSERT_EQ(Put(m_dir / "bk", Files(), split), 0u);
    const std::string bk = m_dir / "bk";
    std::vector<std::string> intact;
    // Reading the undamaged set first shows that the failures below come from the damage alone.
    ASSERT_EQ(ReadAll(bk, Files(), &intact), 0u);
    ASSERT_EQ(intact.size(), 3u);
    EXPECT_EQ(intact[0], m_data) << "the split backup reads back whole";
    EXPECT_EQ(intact[2], "");
    ASSERT_GE(Volumes(bk, true).size(), 2u);

    struct Case {
        const char* what;
        const char* file;
        void (*damage)(std::string*);
    };
    // The last case flips one bit at byte 200, far behind the 8-byte header. Number and magic stay
    // valid there, so the error must be noticed from the content and not by the volume check.
    const Case cases[] = {
        {"data volume 1 names volume 3", "archive.001", [](std::string* s) { (*s)[4] = 3; }},
        {"data volume 2 without magic", "archive.002", [](std::string* s) { (*s)[1] = 'P'; }},
        {"data volume 1 cut", "archive.001", [](std::string* s) { s->resize(100); }},
        {"data volume 1 missing", "archive.001", [](std::string* s) { s->clear(); }},
        {"data volume 0 names volume 1", "archive.vfi", [](std::string* s) { (*s)[4] = 1; }},
        {"metadata volume 0 without magic", "archive.vfp", [](std::string* s) { (*s)[0] = 'x'; }},
        {"metadata volume 0 cut in its header", "archive.vfp",
         [](std::string* s) { s->resize(100); }},
        {"metadata volume 1 names volume 0", "archive.p_1", [](std::string* s) { (*s)[4] = 0; }},
        {"metadata volume 1 missing", "archive.p_1", [](std::string* s) { s->clear(); }},
        {"data volume 3 flipped", "archive.003", [](std::string* s) { (*s)[200] ^= 0x10; }},
    };
    for (const Case& c : cases) {
        const std::string path = bk + "/" + c.file;
        const std::string good = ReadFile(path);
        ASSERT_FALSE(good.empty()) << c.what;
        std::string bad = good;
        c.damage(&bad);
        if (bad.empty()) {
            ASSERT_EQ(::unlink(path.c_str()), 0);
        } else {
            ASSERT_TRUE(plat::testing::WriteFile(path, bad));
        }
        std::vector<std::string> data;
        const uint32_t rc = ReadAll(bk, Files(), &data);
        // Either code is accepted, depending on where the damage is noticed. A missing volume also
        // has to end up as one of these, although the split file itself reports kFbNotFound for
        // it.
        EXPECT_TRUE(rc == api::kFbCorrupted || rc == api::kFbCannotDecode) << c.what << ": " << rc;
        // A volume that was removed must still be absent, so reading may not create it, and a
        // damaged one must keep its damaged size.
        EXPECT_EQ(bad.empty() ? FileSize(path) : uint64_t(ReadFile(path).size()),
                  bad.empty() ? ~uint64_t{0} : uint64_t(bad.size()))
            << c.what << ": a reader never writes";
        // The backup is made once for all cases, so the good bytes go back before the next one;
        // otherwise damages would add up.
        ASSERT_TRUE(plat::testing::WriteFile(path, good));
    }
}

}  // namespace
}  // namespace FB
