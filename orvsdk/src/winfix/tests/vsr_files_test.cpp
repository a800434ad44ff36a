// The recovery code's file helpers on host paths and on FAT volumes reached
// through the file-system library (read back with mtools, judged by
// fsck.fat), with the device cut after each write of a copy; and the
// act-record forms on a partition of a disk model.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <string>

#include "core/api/result_codes.h"
#include "fat_support.h"
#include "orv/acts.h"
#include "stub1/part.h"
#include "testing/sha256.h"
#include "testing/tools.h"
#include "winfix/vsr_files.h"

namespace {

namespace fs = std::filesystem;
using fat_test::Sh;
using plat::testing::Quote;
using plat::testing::ReadFile;
using plat::testing::RunShell;
using plat::testing::WriteFile;

constexpr uint32_t kCannotOpen = api::kEngCannotOpen;
constexpr uint32_t kUntouched = 0xDEAD;

std::string Random(size_t n, char seed) {
    std::string s(n, '\0');
    uint32_t x = uint32_t(seed) * 2654435761u + 1;
    for (char& c : s) {
        x = x * 1103515245u + 12345u;
        c = char(x >> 16);
    }
    return s;
}

// Every path below the folder, one a line.
std::string TreeNames(const std::string& root) {
    std::string all;
    for (const auto& e : fs::recursive_directory_iterator(root)) {
        all += e.path().string() + "\n";
    }
    return all;
}

class VsrFiles : public ::testing::Test {
protected:
    std::string At(const std::string& name) const { return m_dir / name; }
    bool Copy(const std::string& from, const std::string& to, bool overwrite, uint32_t* error) {
        return VSR_CopyFile(nullptr, from.c_str(), nullptr, nullptr, to.c_str(), nullptr, overwrite,
                            error, false);
    }
    plat::testing::TempDir m_dir;
};

// One file on the host: new, onto an existing one with and without
// overwrite, onto itself, missing, empty and of several pieces.
TEST_F(VsrFiles, CopyFileOnHost) {
    const std::string source = At("src.bin");
    const std::string big = Random(5 * 1024 * 1024 + 7, 1);
    WriteFile(source, big);
    uint32_t error = kUntouched;
    EXPECT_TRUE(Copy(source, At("new/deeper/dst.bin"), false, &error));
    EXPECT_EQ(error, 0u);
    EXPECT_TRUE(ReadFile(At("new/deeper/dst.bin")) == big);

    WriteFile(At("old.bin"), "old");
    error = kUntouched;
    EXPECT_FALSE(Copy(source, At("old.bin"), false, &error));
    EXPECT_EQ(error, 0u);  // no copy and no error
    EXPECT_EQ(ReadFile(At("old.bin")), "old");
    EXPECT_TRUE(Copy(source, At("old.bin"), true, &error));
    EXPECT_EQ(error, 0u);
    EXPECT_TRUE(ReadFile(At("old.bin")) == big);

    // Onto itself, by its name and by a second link: the file stays.
    ASSERT_EQ(::link(source.c_str(), At("link.bin").c_str()), 0);
    EXPECT_TRUE(Copy(source, source, true, &error));
    EXPECT_TRUE(Copy(source, At("link.bin"), true, &error));
    EXPECT_TRUE(ReadFile(source) == big);

    error = kUntouched;
    EXPECT_FALSE(Copy(At("missing.bin"), At("m.bin"), true, &error));
    EXPECT_EQ(error, kCannotOpen);
    EXPECT_FALSE(fs::exists(At("m.bin")));
    EXPECT_FALSE(Copy("", At("m.bin"), true, &error));
    EXPECT_EQ(error, kCannotOpen);
    EXPECT_FALSE(Copy(At("new"), At("m.bin"), true, &error));  // a folder is no file
    EXPECT_EQ(error, kCannotOpen);
    error = kUntouched;
    EXPECT_FALSE(
        VSR_CopyFile(nullptr, nullptr, nullptr, nullptr, "x", nullptr, true, &error, false));
    EXPECT_EQ(error, kUntouched);

    WriteFile(At("empty"), "");
    EXPECT_TRUE(Copy(At("empty"), At("e/empty"), false, &error));
    EXPECT_TRUE(fs::exists(At("e/empty")));
    EXPECT_EQ(fs::file_size(At("e/empty")), 0u);
    EXPECT_EQ(TreeNames(m_dir.path()).find(".~vsrnew"), std::string::npos);
}

// Folder trees on the host: copied whole; a file already there stops the
// copy and stays; a copy into the folder itself is refused.
TEST_F(VsrFiles, CopyDirOnHost) {
    ORV_REQUIRE_TOOL("diff");
    for (const char* d : {"/t/a/b", "/t/empty"}) {
        fs::create_directories(At(d));
    }
    WriteFile(At("t/one"), "1");
    WriteFile(At("t/a/two"), "22");
    WriteFile(At("t/a/b/three"), Random(300000, 3));
    uint32_t error = kUntouched;
    EXPECT_TRUE(VSR_CopyDir(nullptr, At("t").c_str(), nullptr, nullptr, At("copy").c_str(), nullptr,
                            false, &error));
    EXPECT_EQ(RunShell("diff -r " + Quote(At("t")) + " " + Quote(At("copy"))), 0);

    fs::create_directories(At("clash/a"));
    WriteFile(At("clash/a/two"), "mine");
    EXPECT_FALSE(VSR_CopyDir(nullptr, At("t").c_str(), nullptr, nullptr, At("clash").c_str(),
                             nullptr, false, &error));
    EXPECT_EQ(error, 0u);
    EXPECT_EQ(ReadFile(At("clash/a/two")), "mine");
    EXPECT_TRUE(VSR_CopyDir(nullptr, At("t").c_str(), nullptr, nullptr, At("clash").c_str(),
                            nullptr, true, &error));
    EXPECT_EQ(RunShell("diff -r " + Quote(At("t")) + " " + Quote(At("clash"))), 0);

    EXPECT_FALSE(VSR_CopyDir(nullptr, At("t").c_str(), nullptr, nullptr, At("t/a/inner").c_str(),
                             nullptr, true, &error));
    EXPECT_FALSE(fs::exists(At("t/a/inner")));
}

// Existence, find data and emptiness on the host.
TEST_F(VsrFiles, TestsOnHost) {
    fs::create_directories(At("d/sub"));
    fs::create_directories(At("files"));
    WriteFile(At("files/f"), "abc");
    const struct {
        std::string path;
        bool isFolder;
        bool exists;
    } cases[] = {
        {At("files/f"), false, true}, {At("files/f"), true, false}, {At("d"), true, true},
        {At("d"), false, false},      {At("none"), false, false},   {"", false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path + (c.isFolder ? " folder" : " file"));
        EXPECT_EQ(VSR_IsFileExists(nullptr, c.path.c_str(), nullptr, c.isFolder), c.exists);
    }
    tbi_FindData info;
    ASSERT_TRUE(VSR_GetFileInfo(nullptr, At("files/f").c_str(), nullptr, false, &info));
    EXPECT_EQ(info.size, 3u);
    EXPECT_EQ(info.flags & kBiDirectory, 0);
    ASSERT_TRUE(VSR_GetFileInfo(nullptr, At("d").c_str(), nullptr, true, &info));
    EXPECT_NE(info.flags & kBiDirectory, 0);
    EXPECT_FALSE(VSR_GetFileInfo(nullptr, At("none").c_str(), nullptr, false, &info));

    EXPECT_TRUE(VSR_IsDirEmpty(nullptr, At("files").c_str(), nullptr, true));
    EXPECT_FALSE(VSR_IsDirEmpty(nullptr, At("files").c_str(), nullptr, false));
    EXPECT_FALSE(VSR_IsDirEmpty(nullptr, At("d").c_str(), nullptr, true));
    EXPECT_TRUE(VSR_IsDirEmpty(nullptr, At("d/sub").c_str(), nullptr, false));
    EXPECT_TRUE(VSR_IsDirEmpty(nullptr, At("files/f").c_str(), nullptr, false));
}

// Deleting on the host: a file, a tree; a link inside the tree goes as a
// link, what it points at stays.
TEST_F(VsrFiles, DeleteOnHost) {
    fs::create_directories(At("tree/a/b"));
    fs::create_directories(At("outside"));
    WriteFile(At("outside/keep"), "keep");
    WriteFile(At("tree/a/b/f"), "f");
    WriteFile(At("tree/g"), "g");
    fs::create_directory_symlink(At("outside"), At("tree/a/link"));
    uint32_t error = 0;
    EXPECT_TRUE(VSR_DeleteFile(nullptr, At("tree/g").c_str(), nullptr, false, &error));
    EXPECT_FALSE(fs::exists(At("tree/g")));
    EXPECT_TRUE(VSR_DeleteFile(nullptr, At("tree").c_str(), nullptr, true, &error));
    EXPECT_EQ(error, 0u);
    EXPECT_FALSE(fs::exists(At("tree")));
    EXPECT_EQ(ReadFile(At("outside/keep")), "keep");
    EXPECT_FALSE(VSR_DeleteFile(nullptr, "", nullptr, true, &error));
}

class VsrOnFat : public VsrFiles {
protected:
    void SetUp() override {
        ORV_REQUIRE_TOOL("mkfs.fat", "mcopy", "mtype", "mdir", "fsck.fat");
        nt_test::FatContent content;
        WriteFile(At("seed"), "on the volume\n");
        content.files.emplace_back(At("seed"), "/KEEP/SEED.TXT");
        content.folders.push_back("/EMPTY");
        m_volume = std::make_unique<fat_test::FatVolume>(At("vol.img"), content);
    }
    api::IDeviceRWBlock* Block() const { return m_volume->device(); }
    std::unique_ptr<fat_test::FatVolume> m_volume;
};

// The helpers on the volume: copies in, within and onto an existing file;
// tests; a tree copied in and deleted again; the volume stays whole.
TEST_F(VsrOnFat, HelpersOnVolume) {
    api::IDeviceRWBlock* v = Block();
    const std::string big = Random(700000, 5);
    WriteFile(At("big"), big);
    uint32_t error = kUntouched;
    EXPECT_TRUE(VSR_CopyFile(nullptr, At("big").c_str(), nullptr, v, "/NEW/SUB/BIG.BIN", nullptr,
                             false, &error, true));
    EXPECT_EQ(error, 0u);
    EXPECT_TRUE(VSR_CopyFile(v, "/KEEP/SEED.TXT", nullptr, v, "/KEEP/COPY.TXT", nullptr, false,
                             &error, false));
    EXPECT_TRUE(VSR_CopyFile(v, "/KEEP/SEED.TXT", nullptr, v, "/KEEP/SEED.TXT", nullptr, true,
                             &error, false));
    EXPECT_FALSE(VSR_CopyFile(nullptr, At("big").c_str(), nullptr, v, "/KEEP/COPY.TXT", nullptr,
                              false, &error, false));
    EXPECT_EQ(error, 0u);
    EXPECT_TRUE(VSR_IsFileExists(v, "/NEW/SUB/BIG.BIN", nullptr, false));
    EXPECT_FALSE(VSR_IsFileExists(v, "/NEW/SUB/BIG.BIN", nullptr, true));
    EXPECT_TRUE(VSR_IsFileExists(v, "/NEW/SUB", nullptr, true));
    EXPECT_FALSE(VSR_IsFileExists(v, "/NEW/SUB", nullptr, false));
    EXPECT_FALSE(VSR_IsFileExists(v, "/NONE", nullptr, false));
    tbi_FindData info;
    ASSERT_TRUE(VSR_GetFileInfo(v, "/NEW/SUB/BIG.BIN", nullptr, false, &info));
    EXPECT_EQ(info.size, big.size());
    EXPECT_TRUE(VSR_IsDirEmpty(v, "/EMPTY", nullptr, false));
    EXPECT_TRUE(VSR_IsDirEmpty(v, "/KEEP", nullptr, true));
    EXPECT_FALSE(VSR_IsDirEmpty(v, "/NEW", nullptr, true));

    fs::create_directories(At("t/a/b"));
    WriteFile(At("t/one"), "1");
    WriteFile(At("t/a/b/two"), "22");
    EXPECT_TRUE(VSR_CopyDir(nullptr, At("t").c_str(), nullptr, v, "/TREE", nullptr, false, &error));
    EXPECT_TRUE(VSR_CopyDir(v, "/TREE", nullptr, v, "/TREE2", nullptr, false, &error));
    EXPECT_FALSE(VSR_CopyDir(v, "/TREE", nullptr, v, "/tree/INNER", nullptr, false, &error));
    m_volume->Close();
    EXPECT_TRUE(m_volume->Clean());
    EXPECT_TRUE(m_volume->Type("/NEW/SUB/BIG.BIN") == big);
    EXPECT_EQ(m_volume->Type("/KEEP/SEED.TXT"), "on the volume\n");
    EXPECT_EQ(m_volume->Type("/KEEP/COPY.TXT"), "on the volume\n");
    EXPECT_EQ(m_volume->Type("/TREE2/a/b/two"), "22");
    EXPECT_FALSE(m_volume->Has("/TREE/INNER"));

    m_volume->Open();
    EXPECT_TRUE(VSR_DeleteFile(Block(), "/TREE", nullptr, true, &error));
    EXPECT_TRUE(VSR_DeleteFile(Block(), "/KEEP/COPY.TXT", nullptr, false, &error));
    EXPECT_FALSE(VSR_DeleteFile(Block(), "/KEEP", nullptr, false, &error));  // not empty
    m_volume->Close();
    EXPECT_TRUE(m_volume->Clean());
    EXPECT_FALSE(m_volume->Has("/TREE"));
    EXPECT_FALSE(m_volume->Has("/KEEP/COPY.TXT"));
    EXPECT_TRUE(m_volume->Has("/TREE2/a/b/two"));
    EXPECT_FALSE(m_volume->Has("/KEEP/SEED.TXT.~vsrnew"));
}

// A copy onto the volume, new and over an existing file, with the device
// cut after each write: no damage but leaked clusters, the source intact,
// and the existing target either its old content or the new one (or, on
// a cut between the old one's removal and the rename, the new content
// complete under the side name).
TEST_F(VsrOnFat, CopyCutAfterEachWrite) {
    const std::string data = Random(150000, 7);
    WriteFile(At("src"), data);
    const std::string fresh = At("fresh.img");
    m_volume->Close();
    fs::copy_file(m_volume->image(), fresh);
    for (const bool over : {false, true}) {
        SCOPED_TRACE(over ? "over SEED.TXT" : "new file");
        const char* target = over ? "/KEEP/SEED.TXT" : "/NEW/F.BIN";
        fs::copy_file(fresh, m_volume->image(), fs::copy_options::overwrite_existing);
        m_volume->Open();
        uint32_t error = 0;
        ASSERT_TRUE(VSR_CopyFile(nullptr, At("src").c_str(), nullptr, Block(), target, nullptr,
                                 true, &error, false));
        m_volume->Close();
        const uint64_t total = m_volume->device()->writes;
        for (uint64_t k = 0; k <= total; ++k) {
            SCOPED_TRACE(k);
            fs::copy_file(fresh, m_volume->image(), fs::copy_options::overwrite_existing);
            m_volume->Open();
            m_volume->device()->writeLimit = k;
            const bool copied = VSR_CopyFile(nullptr, At("src").c_str(), nullptr, Block(), target,
                                             nullptr, true, &error, false);
            m_volume->Close();
            const std::string damage = fat_test::FatDamage(m_volume->image());
            EXPECT_EQ(damage, "");
            if (!damage.empty()) {
                break;
            }
            EXPECT_TRUE(ReadFile(At("src")) == data);
            const std::string now = m_volume->Type(target);
            const std::string side = m_volume->Type(std::string(target) + ".~vsrnew");
            if (!over) {
                EXPECT_EQ(copied, k >= total);
                EXPECT_TRUE(!copied || now == data) << now.size();
                continue;
            }
            // The old content, the new one, or the new one complete under
            // the side name while the old is gone: never a lost file.
            const bool renamed = now == data;
            EXPECT_TRUE(now == "on the volume\n" || renamed ||
                        (!m_volume->Has(target) && side == data))
                << now.size();
            if (k >= total) {
                EXPECT_TRUE(copied && renamed);
            } else if (copied && !renamed) {
                // The library answers a rename whose directory write failed
                // as done (the folder's flush at close is not reported):
                // only the last write can be lost so.
                EXPECT_EQ(k + 1, total);
                EXPECT_TRUE(side == data);
            } else {
                EXPECT_FALSE(copied);
            }
        }
    }
}

// The act-record forms on a FAT partition of a disk model: a file of the
// volume exists, copies and deletes go to the volume, attributes are set;
// an empty record and a volume path whose partition is unknown touch
// nothing (and never reach the host's file of that path).
class VsrOnPartition : public VsrFiles {
protected:
    static constexpr uint64_t kStart = 2048;
    void SetUp() override {
        ORV_REQUIRE_TOOL("sfdisk", "mkfs.fat", "mcopy", "mtype", "mdir", "mattrib", "fsck.fat");
        m_image = At("disk.img");
        Sh("truncate -s 40M " + Quote(m_image) + " && echo 'start=2048, size=73728, type=6' | " +
           "sfdisk -q " + Quote(m_image) + " && mkfs.fat -F 16 --offset 2048 " + Quote(m_image) +
           " 36864 >/dev/null");
        WriteFile(At("seed"), "seed\n");
        Sh("MTOOLS_SKIP_CHECK=1 mmd -i " + Part() + " ::/KEEP && MTOOLS_SKIP_CHECK=1 mcopy -i " +
           Part() + " " + Quote(At("seed")) + " ::/KEEP/SEED.TXT");
    }
    std::string Part() const { return Quote(m_image + "@@" + std::to_string(kStart * 512)); }
    std::string Type(const std::string& path) const {
        std::string out;
        RunShell("MTOOLS_SKIP_CHECK=1 mtype -i " + Part() + " " + Quote("::" + path), &out);
        return out;
    }
    _STUB_FILE_INFO OnPartition(CPartition* p, const std::string& path) const {
        _STUB_FILE_INFO f{};
        f.isVozdPath = 1;
        f.partHandle = p != nullptr ? p->GetHandle() : 0x7777;
        std::snprintf(f.path, sizeof f.path, "%s", path.c_str());
        return f;
    }
    static _STUB_FILE_INFO OnHost(const std::string& path) {
        _STUB_FILE_INFO f{};
        std::snprintf(f.path, sizeof f.path, "%s", path.c_str());
        return f;
    }
    std::string m_image;
};

TEST_F(VsrOnPartition, RecordForms) {
    WriteFile(At("host"), "from the host\n");
    {
        nt_test::Model model({m_image});
        nt_test::PhysicalMode physical;  // the model starts in virtual mode
        CPartition* p = model.At(0, kStart);
        ASSERT_NE(p, nullptr);
        CModelRoot* man = model.Manager();
        const _STUB_FILE_INFO seed = OnPartition(p, "/KEEP/SEED.TXT");
        EXPECT_TRUE(VSR_IsFileExists(man, &seed, false));
        EXPECT_FALSE(VSR_IsFileExists(man, &seed, true));
        const _STUB_FILE_INFO keep = OnPartition(p, "/KEEP");
        EXPECT_TRUE(VSR_IsFileExists(man, &keep, true));
        tbi_FindData info;
        ASSERT_TRUE(VSR_GetFileInfo(man, &seed, false, &info));
        EXPECT_EQ(info.size, 5u);
        EXPECT_FALSE(VSR_IsDirEmpty(man, &keep, false));

        const _STUB_FILE_INFO host = OnHost(At("host"));
        const _STUB_FILE_INFO copy = OnPartition(p, "/NEW/COPY.TXT");
        uint32_t error = kUntouched;
        EXPECT_TRUE(VSR_CopyFile(man, &host, &copy, false, &error, false));
        EXPECT_EQ(error, 0u);
        const _STUB_FILE_INFO back = OnHost(At("back/seed"));
        EXPECT_TRUE(VSR_CopyFile(man, &seed, &back, false, &error, false));
        const _STUB_FILE_INFO tree = OnPartition(p, "/TREE");
        EXPECT_TRUE(VSR_CopyDir(man, &keep, &tree, false, &error));
        EXPECT_EQ(VSR_SetFileAttributes(man, &copy, kVsrAttrHiddenSystem), 0u);
        const _STUB_FILE_INFO gone = OnPartition(p, "/TREE");
        EXPECT_TRUE(VSR_DeleteFile(man, &gone, true, &error));
    }
    EXPECT_EQ(ReadFile(At("back/seed")), "seed\n");
    EXPECT_EQ(Type("/NEW/COPY.TXT"), "from the host\n");
    std::string attributes;
    RunShell("MTOOLS_SKIP_CHECK=1 mattrib -i " + Part() + " ::/NEW/COPY.TXT", &attributes);
    EXPECT_NE(attributes.find('H'), std::string::npos) << attributes;
    EXPECT_NE(attributes.find('S'), std::string::npos) << attributes;
    EXPECT_NE(RunShell("MTOOLS_SKIP_CHECK=1 mdir -i " + Part() + " ::/TREE >/dev/null 2>&1"), 0);
    EXPECT_EQ(RunShell("dd if=" + Quote(m_image) + " of=" + Quote(At("part.img")) +
                       " bs=512 skip=2048 status=none && fsck.fat -n " + Quote(At("part.img")) +
                       " >/dev/null"),
              0);
}

TEST_F(VsrOnPartition, EmptyOrUnknownTouchesNothing) {
    const std::string before = plat::testing::Sha256Of(m_image);
    // A host file at the very path the record names on a volume.
    fs::create_directories(At("KEEP"));
    WriteFile(At("KEEP/SEED.TXT"), "host\n");
    {
        nt_test::Model model({m_image});
        CModelRoot* man = model.Manager();
        const _STUB_FILE_INFO empty = OnPartition(model.At(0, kStart), "");
        const _STUB_FILE_INFO unknown = OnPartition(nullptr, At("KEEP/SEED.TXT"));
        uint32_t error = 0;
        for (const _STUB_FILE_INFO* f : {&empty, &unknown}) {
            EXPECT_FALSE(VSR_IsFileExists(man, f, false));
            EXPECT_FALSE(VSR_GetFileInfo(man, f, false, nullptr));
            EXPECT_FALSE(VSR_IsDirEmpty(man, f, false));
            EXPECT_FALSE(VSR_DeleteFile(man, f, true, &error));
            EXPECT_EQ(VSR_SetFileAttributes(man, f, kVsrAttrHiddenSystem), 0u);
            const _STUB_FILE_INFO host = OnHost(At("seed"));
            EXPECT_FALSE(VSR_CopyFile(man, &host, f, true, &error, false));
            EXPECT_FALSE(VSR_CopyFile(man, f, &host, true, &error, false));
        }
        EXPECT_FALSE(VSR_IsFileExists(man, nullptr, false));
    }
    EXPECT_EQ(ReadFile(At("KEEP/SEED.TXT")), "host\n");
    EXPECT_EQ(ReadFile(At("seed")), "seed\n");
    EXPECT_EQ(plat::testing::Sha256Of(m_image), before);
}

}  // namespace
