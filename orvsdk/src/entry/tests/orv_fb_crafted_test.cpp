// Crafted backups: stored paths with "..", "." or empty components, and a
// target whose folder is a symbolic link out of it. The restore refuses
// them and writes nothing outside its target.
#include "orv_fb_testkit.h"

namespace orvfbtest {
namespace {

using plat::testing::TempDir;

// Replaces every `from` in the file by `to` (same length); how many.
size_t Patch(const std::string& path, const std::string& from, const std::string& to) {
    std::string data = plat::testing::ReadFile(path);
    size_t n = 0;
    for (size_t at = data.find(from); at != std::string::npos; at = data.find(from, at + 1)) {
        data.replace(at, to.size(), to);
        ++n;
    }
    EXPECT_TRUE(plat::testing::WriteFile(path, data));
    return n;
}

size_t Components(const std::string& path) {
    size_t n = 0;
    for (const auto& part : fs::path(path)) {
        if (part != "/" && !part.empty()) {
            ++n;
        }
    }
    return n;
}

class OrvFbCrafted : public ::testing::Test {
protected:
    // A backup of src/<chain>/probe.txt, where the chain is `links` folders
    // named by the marker; then each pattern is replaced in both files (the
    // paths of the data file, the names of the index).
    void Craft(size_t links, const std::string& marker,
               const std::vector<std::pair<std::string, std::string>>& patches) {
        m_src = m_tmp / "src";
        std::string dir = m_src;
        for (size_t i = 0; i < links; ++i) {
            dir += "/" + marker;
        }
        fs::create_directories(dir);
        WriteBytes(dir + "/probe.txt", "probe\n");
        m_backup = m_tmp / "backup";
        std::string out;
        ASSERT_EQ(RunFb("put" + Join({m_backup, m_src}), &out), 0) << out;
        size_t patched = 0;
        for (const auto& e : fs::directory_iterator(m_backup)) {
            for (const auto& [from, to] : patches) {
                patched += Patch(e.path().string(), from, to);
            }
        }
        ASSERT_GT(patched, 0u);
    }
    // Everything in the temporary folder but the target.
    std::map<std::string, Entry> Outside() {
        auto all = Snapshot(m_tmp.path());
        for (auto it = all.begin(); it != all.end();) {
            it = it->first.rfind("target", 0) == 0 ? all.erase(it) : std::next(it);
        }
        return all;
    }
    TempDir m_tmp;
    std::string m_src;
    std::string m_backup;
};

TEST_F(OrvFbCrafted, DotDotComponentsAreRefused) {
    const std::string target = m_tmp / "target";
    // Enough ".." to climb from target/<src path> up to the temporary folder.
    const size_t up = Components(target) + Components(m_tmp / "src") - Components(m_tmp.path());
    Craft(up, "QZ", {{"QZ/", "../"}});
    const auto before = Outside();
    std::string out;
    EXPECT_EQ(RunFb("get" + Join({m_backup, target}), &out), 1) << out;
    EXPECT_NE(out.find("0x20"), std::string::npos) << out;
    EXPECT_FALSE(fs::exists(m_tmp / "probe.txt"));
    EXPECT_TRUE(Outside() == before) << Describe(Outside());
    std::string found;
    RunShellStdout("find " + Quote(m_tmp.path()) + " -name probe.txt -newer " +
                       Quote(m_backup + "/archive.vfp"),
                   &found);
    EXPECT_EQ(found, "");
}

TEST_F(OrvFbCrafted, EmptyAndDotComponentsAreRefused) {
    using Patches = std::vector<std::pair<std::string, std::string>>;
    struct Case {
        const char* name;
        const char* marker;
        Patches patches;
    } cases[] = {
        {"empty", "QZ", {{"QZ/", "///"}}},
        {"dot",
         "Q",
         {{"/Q/", "/./"},
          {std::string("\x02\0\0\0Q/", 6), std::string("\x02\0\0\0./", 6)},
          {std::string("\x01\0\0\0Q", 5), std::string("\x01\0\0\0.", 5)}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(m_tmp / "src");
        fs::remove_all(m_tmp / "backup");
        fs::remove_all(m_tmp / "target");
        Craft(2, c.marker, c.patches);
        const auto before = Outside();
        std::string out;
        EXPECT_EQ(RunFb("get" + Join({m_backup, m_tmp / "target"}), &out), 1) << out;
        EXPECT_TRUE(Outside() == before);
        std::string found;
        RunShellStdout("find " + Quote(m_tmp / "target") + " -name probe.txt", &found);
        EXPECT_EQ(found, "") << c.name;
    }
}

// A folder of the restore's way that is a link out of the target: nothing
// is written through it, with or without --overwrite.
TEST_F(OrvFbCrafted, SymlinkedTargetFolderIsNotFollowed) {
    m_src = m_tmp / "src";
    MakeTree(m_src, false);
    m_backup = m_tmp / "backup";
    std::string out;
    ASSERT_EQ(RunFb("put" + Join({m_backup, m_src}), &out), 0) << out;
    const std::string elsewhere = m_tmp / "elsewhere";
    fs::create_directories(elsewhere);
    WriteBytes(elsewhere + "/text.txt", "keep me\n");
    for (const char* options : {"", " --overwrite"}) {
        SCOPED_TRACE(options);
        const std::string target = m_tmp / "target";
        fs::remove_all(target);
        // The link stands for the source's own folder, and for one inside it.
        const std::string restored = RestoredPath(target, m_src);
        fs::create_directories(fs::path(restored).parent_path());
        fs::create_directory_symlink(elsewhere, restored);
        const auto before = Snapshot(elsewhere);
        const int rc = RunFb("get" + Join({m_backup, target}) + options, &out);
        EXPECT_EQ(rc, 1) << out;
        EXPECT_TRUE(Snapshot(elsewhere) == before) << Describe(Snapshot(elsewhere));
        EXPECT_TRUE(fs::is_symlink(restored));

        fs::remove(restored);
        fs::create_directories(restored);
        fs::create_directory_symlink(elsewhere, restored + "/nested");
        EXPECT_EQ(RunFb("get" + Join({m_backup, target}) + options, &out), 1) << out;
        EXPECT_TRUE(Snapshot(elsewhere) == before) << Describe(Snapshot(elsewhere));
        // The rest of the tree came back.
        EXPECT_EQ(plat::testing::Sha256Of(m_src + "/f61152.bin"),
                  plat::testing::Sha256Of(restored + "/f61152.bin"));
    }
}

}  // namespace
}  // namespace orvfbtest
