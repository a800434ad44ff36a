// The NTFS corpus: damaged mkntfs volumes in tests/cases (see
// enginetest/fs_corpus.h), each checked, repaired and checked again by
// vozdfs, with what ntfsfix -n, ntfsresize -f --info, ntfsinfo -m and
// ntfsls/ntfscat make of the volume before and after.
#include <gtest/gtest.h>

#include <sstream>

#include "enginetest/fs_corpus.h"

namespace {

namespace corpus = enginetest::corpus;
using plat::testing::Quote;
using plat::testing::RunShell;

// The names ntfsls -R lists with their records, and the SHA-256 of each
// file's data as ntfscat reads it.
std::string FilesOf(const std::string& image) {
    std::string out;
    const int status = RunShell("ntfsls -R -F -i " + Quote(image) + " 2>/dev/null", &out);
    corpus::Listing files;
    std::istringstream in(out);
    std::string folder = "/";
    for (std::string line; std::getline(in, line);) {
        if (!line.empty() && line.back() == ':') {
            folder = line.substr(0, line.size() - 1);
            continue;
        }
        std::istringstream words(line);
        std::string record, name;
        // Its own warnings share the stream.
        if (!(words >> record) || record.find_first_not_of("0123456789") != std::string::npos ||
            !std::getline(words >> std::ws, name) || name == "./" || name == "../") {
            continue;
        }
        const std::string path = folder + (folder.back() == '/' ? "" : "/") + name;
        files.Add(record + " " + path,
                  name.back() == '/' ? "" : "ntfscat " + Quote(image) + " " + Quote(path));
    }
    return files.Account("ntfsls -R", status);
}

const corpus::Driver& Ntfs() {
    static const corpus::Driver d{
        std::string(ORV_TEST_SRCDIR) + "/tests/cases",
        VOZDFS_PATH,
        {{"ntfsfix -n", "ntfsfix -n {} 2>&1", "", ""},
         // Its banner names its version; its progress line is rewritten.
         {"ntfsresize -f --info", "ntfsresize -f --info {} 2>&1",
          "error|inconsisten|corrupt|fail|chkdsk|bad|dirty|Space in use|not", "percent"},
         {"ntfsinfo -m", "ntfsinfo -m {} 2>&1",
          "Volume Flags|Allocated clusters|error|fail|corrupt|invalid|not", ""}},
        {"mkntfs", "ntfsfix", "ntfsresize", "ntfsinfo", "ntfsls", "ntfscat", "sha256sum",
         "python3"},
        FilesOf};
    return d;
}

ORV_FS_CORPUS_TESTS(NtfsCorpus, Ntfs, 8)

}  // namespace
