// The HFS+ corpus: damaged vozdfs-formatted volumes in tests/cases (see
// enginetest/fs_corpus.h), each checked, repaired and checked again by
// vozdfs, with what fsstat, fshfsinfo, 7zz t and fls/icat make of the volume
// before and after; and, whatever the account says, that a repaired volume
// is one the readers accept, with every file readable.
#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "enginetest/fs_corpus.h"

namespace {

namespace corpus = enginetest::corpus;
using plat::testing::Quote;
using plat::testing::RunShell;

// The tree fls -r -p lists, and the SHA-256 of each user file icat reads
// (the special files and the journal are left to the other tools).
std::string FilesOf(const std::string& image) {
    std::string out;
    const int status = RunShell("fls -r -p " + Quote(image) + " 2>&1", &out);
    corpus::Listing files;
    std::istringstream in(out);
    for (std::string line; std::getline(in, line);) {
        const size_t tab = line.find(":\t");
        std::string read;
        if (line.rfind("r/r ", 0) == 0 && tab != std::string::npos) {
            const std::string name = line.substr(tab + 2);
            if (name[0] != '$' && name.rfind(".journal", 0) != 0) {
                read = "icat " + Quote(image) + " " + line.substr(4, tab - 4);
            }
        }
        files.Add(line, read);
    }
    return files.Account("fls -r -p", status);
}

const corpus::Driver& Hfs() {
    static const corpus::Driver d{
        std::string(ORV_TEST_SRCDIR) + "/tests/cases",
        VOZDFS_PATH,
        {{"fsstat", "fsstat {} 2>&1",
          "Unmounted|Number of|Free Blocks|error|invalid|cannot|corrupt", ""},
         {"fshfsinfo", "fshfsinfo {} 2>&1", "Name|error|unable|invalid|unsupported", ""},
         // Its banner names its version and its machine.
         {"7zz t", "7zz t {} 2>&1", "Error|^Everything|Warning|^Folders|^Files|^Can", ""}},
        {"fsstat", "fshfsinfo", "7zz", "fls", "icat", "sha256sum", "python3"},
        FilesOf};
    return d;
}

ORV_FS_CORPUS_TESTS(HfsCorpus, Hfs, 8)

// The words after `tag` in a case's expected: "# damaged:" names files
// whose data may differ after the repair, "# moved:" a file's path before
// and after it.
std::vector<std::string> Tagged(const std::string& expected, const std::string& tag) {
    std::ifstream in(expected);
    std::vector<std::string> words;
    for (std::string line; std::getline(in, line);) {
        if (line.rfind(tag, 0) == 0) {
            std::istringstream split(line.substr(tag.size()));
            for (std::string w; split >> w;) {
                words.push_back(w);
            }
        }
    }
    return words;
}

// Whatever each case's account says: a repaired volume is one that 7-Zip
// tests, sleuthkit describes and lists with every entry of a known kind,
// and whose every file icat reads, the sample files with the SHA-256 they
// had before the damage. A repair that leaves errors writes nothing.
class HfsRepaired : public ::testing::TestWithParam<std::string> {};

TEST_P(HfsRepaired, ReadersAcceptTheVolumeAndEveryFileReads) {
    for (const char* tool : {"7zz", "fsstat", "fls", "icat", "sha256sum", "python3", "sh"}) {
        if (!plat::testing::HaveTool(tool)) {
            ORV_TOOL_MISSING(std::string(tool) + " is not installed");
        }
    }
    const std::string dir = Hfs().casesDir + "/" + GetParam();
    plat::testing::TempDir tmp;
    ASSERT_FALSE(tmp.path().empty());
    const std::string image = tmp / "disk.img";
    std::string out;
    ASSERT_EQ(RunShell("VOZDFS=" + Quote(VOZDFS_PATH) + " sh " + Quote(dir + "/make.sh") + " " +
                           Quote(image) + " 2>&1",
                       &out),
              0)
        << out;
    // The sample files as they were put.
    const std::string files = tmp / "files";
    ASSERT_EQ(RunShell(". " +
                           Quote(std::string(ORV_TEST_SRCDIR) +
                                 "/../../../engine/enginetest/corpus_files.sh") +
                           " && sample_files " + Quote(files) + " && cd " + Quote(files) +
                           " && sha256sum a.txt b.bin d/c.txt",
                       &out),
              0)
        << out;
    std::map<std::string, std::string> sums;
    {
        std::istringstream in(out);
        for (std::string sum, name; in >> sum >> name;) {
            sums[name] = sum;
        }
    }
    ASSERT_EQ(sums.size(), 3u) << out;
    for (const std::string& name : Tagged(dir + "/expected", "# damaged:")) {
        sums.erase(name);
    }
    const std::vector<std::string> moved = Tagged(dir + "/expected", "# moved:");
    for (size_t i = 0; i + 1 < moved.size(); i += 2) {
        auto it = sums.find(moved[i]);
        if (it != sums.end()) {
            sums[moved[i + 1]] = it->second;
            sums.erase(moved[i]);
        }
    }

    const std::string before = plat::testing::SparseSha256Of(image);
    const int status = RunShell(Quote(VOZDFS_PATH) + " repair " + Quote(image) + " 2>&1", &out);
    if (status != 0 && status != 1) {
        EXPECT_EQ(plat::testing::SparseSha256Of(image), before)
            << "a repair that leaves errors wrote:\n"
            << out;
        return;
    }
    EXPECT_EQ(RunShell("7zz t " + Quote(image) + " 2>&1", &out), 0) << out;
    EXPECT_NE(out.find("Everything is Ok"), std::string::npos) << out;
    EXPECT_EQ(RunShell("fsstat -f hfs " + Quote(image) + " 2>&1", &out), 0) << out;
    ASSERT_EQ(RunShell("fls -r -p -f hfs " + Quote(image) + " 2>&1", &out), 0) << out;
    const std::string data = tmp / "data";
    std::istringstream in(out);
    size_t read = 0;
    for (std::string line; std::getline(in, line);) {
        const size_t tab = line.find(":\t");
        ASSERT_NE(tab, std::string::npos) << line;
        const std::string kind = line.substr(0, 3);
        // A kind of "-" is an entry whose thread or record is not found.
        EXPECT_TRUE(kind == "r/r" || kind == "d/d") << line;
        if (kind != "r/r") {
            continue;
        }
        const std::string inode = line.substr(4, tab - 4);
        const std::string name = line.substr(tab + 2);
        std::string err;
        EXPECT_EQ(RunShell("icat -f hfs " + Quote(image) + " " + inode + " >" + Quote(data) +
                               " 2>/dev/null",
                           &err),
                  0)
            << line;
        ++read;
        auto it = sums.find(name);
        if (it != sums.end()) {
            EXPECT_EQ(plat::testing::Sha256Of(data), it->second) << name;
            sums.erase(it);
        }
    }
    EXPECT_GT(read, 0u);
    // Every sample file the damage left alone is still there.
    for (const auto& [name, sum] : sums) {
        ADD_FAILURE() << name << " is not listed after the repair:\n" << out;
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, HfsRepaired, ::testing::ValuesIn(corpus::CaseNames(Hfs().casesDir)),
                         corpus::TestName);

}  // namespace
