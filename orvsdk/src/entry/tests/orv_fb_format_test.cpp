// The files orv_fb writes, read by a reader of their own written from the
// format's tables (python3 struct and zlib): the data file's "*", the first
// file record, its path and its first data block; the metadata header;
// split volumes of exactly the split size, each beginning "splt", whose
// contents without their 8-byte headers join into the unsplit file.
#include <cstring>

#include "orv_fb_testkit.h"

namespace orvfbtest {
namespace {

using plat::testing::TempDir;

class OrvFbFormat : public ::testing::Test {
protected:
    void SetUp() override {
        ORV_REQUIRE_TOOL("python3");
        m_reader = WriteReader(m_tmp.path());
    }
    int Read(const std::string& args, std::string* out) {
        return RunShell("python3 " + Quote(m_reader) + " " + args, out);
    }
    TempDir m_tmp;
    std::string m_reader;
};

TEST_F(OrvFbFormat, DataFileAndHeaderByTheirTables) {
    const std::string src = m_tmp / "src";
    MakeTree(src);
    for (const char* name : {"f61153.bin", "random3m.bin", "text.txt", "empty.bin"}) {
        SCOPED_TRACE(name);
        const std::string backup = m_tmp / (std::string("b_") + name);
        const std::string file = src + "/" + name;
        std::string out;
        // The file first, then the rest of the tree.
        ASSERT_EQ(RunFb("put" + Join({backup, file, src + "/nested"}), &out), 0) << out;
        if (std::string(name) != "empty.bin") {
            EXPECT_EQ(Read("first" + Join({backup + "/archive.vfi", file, file}), &out), 0) << out;
        }
        EXPECT_EQ(Read("header" + Join({backup + "/archive.vfp"}), &out), 0) << out;
    }
}

TEST_F(OrvFbFormat, SplitVolumesJoinIntoTheDataStream) {
    const std::string src = m_tmp / "src";
    MakeTree(src);
    const std::string whole = m_tmp / "whole";
    std::string out;
    // Read once, so that the two backups see the same access times.
    RunShell("find " + Quote(src) + " -type f -exec cat {} + >/dev/null");
    ASSERT_EQ(RunFb("put" + Join({whole, src}), &out), 0) << out;
    const uint64_t split = 200000;
    const std::string parts = m_tmp / "parts";
    ASSERT_EQ(RunFb("put" + Join({parts, src}) + " --split " + std::to_string(split), &out), 0)
        << out;

    // The names of the split set: archive.vfi, .001, .002 ... and
    // archive.vfp, .p_1 ...; every volume but the last exactly the split size.
    std::vector<std::string> data = {parts + "/archive.vfi"};
    for (int n = 1; fs::exists(parts + "/archive." +
                               std::string(n < 10    ? "00"
                                           : n < 100 ? "0"
                                                     : "") +
                               std::to_string(n));
         ++n) {
        data.push_back(parts + "/archive." +
                       std::string(n < 10    ? "00"
                                   : n < 100 ? "0"
                                             : "") +
                       std::to_string(n));
    }
    std::vector<std::string> meta = {parts + "/archive.vfp"};
    for (int n = 1; fs::exists(parts + "/archive.p_" + std::to_string(n)); ++n) {
        meta.push_back(parts + "/archive.p_" + std::to_string(n));
    }
    const uint64_t whole_size = fs::file_size(whole + "/archive.vfi");
    ASSERT_GE(data.size(), size_t(whole_size / (split - 8))) << "volumes of the data file";
    for (const auto* set : {&data, &meta}) {
        for (size_t i = 0; i < set->size(); ++i) {
            const uint64_t size = fs::file_size((*set)[i]);
            if (i + 1 < set->size()) {
                EXPECT_EQ(size, split) << (*set)[i];
            } else {
                EXPECT_LE(size, split) << (*set)[i];
                EXPECT_GT(size, 8u) << (*set)[i];
            }
        }
    }
    // Nothing else in the folder.
    size_t files = 0;
    for (const auto& e : fs::directory_iterator(parts)) {
        (void)e;
        ++files;
    }
    EXPECT_EQ(files, data.size() + meta.size());

    // Joined without their headers, the volumes are the unsplit data file.
    std::string args = "join" + Join({m_tmp / "joined.vfi"});
    for (const std::string& v : data) {
        args += " " + Quote(v);
    }
    ASSERT_EQ(Read(args, &out), 0) << out;
    EXPECT_EQ(plat::testing::Sha256Of(m_tmp / "joined.vfi"),
              plat::testing::Sha256Of(whole + "/archive.vfi"));
    args = "join" + Join({m_tmp / "joined.vfp"});
    for (const std::string& v : meta) {
        args += " " + Quote(v);
    }
    ASSERT_EQ(Read(args, &out), 0) << out;
    EXPECT_EQ(Read("header" + Join({m_tmp / "joined.vfp"}), &out), 0) << out;
    // The same index as the unsplit backup: the metadata files differ only
    // in the header (commit times, split size).
    const std::string a = plat::testing::ReadFile(m_tmp / "joined.vfp");
    const std::string b = plat::testing::ReadFile(whole + "/archive.vfp");
    ASSERT_EQ(a.size(), b.size());
    EXPECT_TRUE(a.substr(145) == b.substr(145));
    uint32_t splitField = 0;
    std::memcpy(&splitField, a.data() + 104, 4);
    EXPECT_EQ(splitField, split);
}

}  // namespace
}  // namespace orvfbtest
