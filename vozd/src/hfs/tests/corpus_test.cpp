// The HFS+ corpus: damaged vozdfs-formatted volumes in tests/cases (see
// enginetest/fs_corpus.h), each checked, repaired and checked again by
// vozdfs, with what fsstat, fshfsinfo, 7zz t and fls/icat make of the volume
// before and after.
#include <gtest/gtest.h>

#include <sstream>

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

}  // namespace
