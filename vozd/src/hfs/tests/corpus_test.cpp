// The HFS+ corpus: damaged vozdfs-formatted volumes in tests/cases (see
// enginetest/fs_corpus.h), each checked, repaired and checked again by
// vozdfs, with what fsstat, fshfsinfo, 7zz t and fls/icat make of the volume
// before and after; and, whatever the account says, that a repaired volume
// is one the readers accept, with every file readable, also after a repair
// cut at any of its writes and completed by the next check.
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

bool HaveTools() {
    for (const char* tool : {"7zz", "fsstat", "fls", "icat", "sha256sum", "python3", "sh"}) {
        if (!plat::testing::HaveTool(tool)) {
            return false;
        }
    }
    return true;
}

// Makes the case's image at `image`.
void MakeCase(const std::string& dir, const std::string& image) {
    std::string out;
    ASSERT_EQ(RunShell("VOZDFS=" + Quote(VOZDFS_PATH) + " sh " + Quote(dir + "/make.sh") + " " +
                           Quote(image) + " 2>&1",
                       &out),
              0)
        << out;
}

// The SHA-256 of each sample file as it was put, by its path after the
// repair; the files the case names damaged are left out.
std::map<std::string, std::string> SampleSums(const std::string& dir, const std::string& scratch) {
    std::string out;
    std::map<std::string, std::string> sums;
    if (RunShell(". " +
                     Quote(std::string(ORV_TEST_SRCDIR) +
                           "/../../../engine/enginetest/corpus_files.sh") +
                     " && sample_files " + Quote(scratch) + " && cd " + Quote(scratch) +
                     " && sha256sum a.txt b.bin d/c.txt",
                 &out) != 0) {
        ADD_FAILURE() << out;
        return sums;
    }
    std::istringstream in(out);
    for (std::string sum, name; in >> sum >> name;) {
        sums[name] = sum;
    }
    EXPECT_EQ(sums.size(), 3u) << out;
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
    return sums;
}

// 7-Zip tests the volume, sleuthkit describes it and lists every entry
// with a known kind, icat reads every file, the sample files with `sums`.
void ExpectReadable(const std::string& image, std::map<std::string, std::string> sums,
                    const std::string& data) {
    std::string out;
    EXPECT_EQ(RunShell("7zz t " + Quote(image) + " 2>&1", &out), 0) << out;
    EXPECT_NE(out.find("Everything is Ok"), std::string::npos) << out;
    EXPECT_EQ(RunShell("fsstat -f hfs " + Quote(image) + " 2>&1", &out), 0) << out;
    ASSERT_EQ(RunShell("fls -r -p -f hfs " + Quote(image) + " 2>&1", &out), 0) << out;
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
        ADD_FAILURE() << name << " is not listed:\n" << out;
    }
}

// Whatever each case's account says: a repaired volume is one the readers
// accept, with every file readable and the sample files as they were put.
// A repair that leaves errors writes nothing.
class HfsRepaired : public ::testing::TestWithParam<std::string> {};

TEST_P(HfsRepaired, ReadersAcceptTheVolumeAndEveryFileReads) {
    if (!HaveTools()) {
        ORV_TOOL_MISSING("7zz, sleuthkit, sha256sum or python3 is not installed");
    }
    const std::string dir = Hfs().casesDir + "/" + GetParam();
    plat::testing::TempDir tmp;
    ASSERT_FALSE(tmp.path().empty());
    const std::string image = tmp / "disk.img";
    ASSERT_NO_FATAL_FAILURE(MakeCase(dir, image));
    const std::map<std::string, std::string> sums = SampleSums(dir, tmp / "files");

    const std::string before = plat::testing::SparseSha256Of(image);
    std::string out;
    const int status = RunShell(Quote(VOZDFS_PATH) + " repair " + Quote(image) + " 2>&1", &out);
    if (status != 0 && status != 1) {
        EXPECT_EQ(plat::testing::SparseSha256Of(image), before)
            << "a repair that leaves errors wrote:\n"
            << out;
        return;
    }
    ExpectReadable(image, sums, tmp / "data");
}

// A repair cut after its k-th write, for every k in turn: the next check
// with the fix flag completes it, the one after finds nothing, and the
// readers accept the volume with every sample file as it was put.
class HfsRepairCut : public ::testing::TestWithParam<std::string> {};

TEST_P(HfsRepairCut, NextCheckCompletesTheRepair) {
    if (!HaveTools()) {
        ORV_TOOL_MISSING("7zz, sleuthkit, sha256sum or python3 is not installed");
    }
    const std::string dir = Hfs().casesDir + "/" + GetParam();
    plat::testing::TempDir tmp;
    ASSERT_FALSE(tmp.path().empty());
    const std::string made = tmp / "made.img";
    ASSERT_NO_FATAL_FAILURE(MakeCase(dir, made));
    const std::map<std::string, std::string> sums = SampleSums(dir, tmp / "files");
    const std::string image = tmp / "disk.img";
    for (int k = 1;; ++k) {
        SCOPED_TRACE("cut after write " + std::to_string(k));
        std::string out;
        ASSERT_EQ(RunShell("cp --sparse=always " + Quote(made) + " " + Quote(image), &out), 0);
        const int cut = RunShell(Quote(VOZDFS_PATH) + " check --fix --cut-after " +
                                     std::to_string(k) + " " + Quote(image) + " 2>&1",
                                 &out);
        if (cut != 99) {
            // The repair ended before the k-th write.
            EXPECT_EQ(cut, 1) << out;
            EXPECT_GT(k, 3);
            break;
        }
        const int again =
            RunShell(Quote(VOZDFS_PATH) + " check --fix " + Quote(image) + " 2>&1", &out);
        EXPECT_TRUE(again == 0 || again == 1) << out;
        EXPECT_EQ(RunShell(Quote(VOZDFS_PATH) + " check " + Quote(image) + " 2>&1", &out), 0)
            << out;
        ExpectReadable(image, sums, tmp / "data");
        if (::testing::Test::HasFailure()) {
            break;
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, HfsRepairCut,
                         ::testing::Values("folder-id-changed", "bitmap-used-block-clear"),
                         corpus::TestName);

INSTANTIATE_TEST_SUITE_P(Cases, HfsRepaired, ::testing::ValuesIn(corpus::CaseNames(Hfs().casesDir)),
                         corpus::TestName);

}  // namespace
