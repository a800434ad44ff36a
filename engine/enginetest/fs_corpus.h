// The damaged-volume corpora of the file-system drivers: each folder of a
// driver's tests/cases makes a damaged image (make.sh IMAGE, with VOZDFS
// naming vozdfs) and holds, in `expected`, what the check, the repair, a
// second check and the independent tools make of it. A run writes the same
// account afresh and compares.
//
// In `expected`, lines starting with # are comments and these are settings:
//   tools: NAME...   what make.sh runs beyond sh; the case skips without it
//   hashes: yes      make.sh makes the same bytes on every run, so the
//                    account records the image's SHA-256 before and after
// Every other line is the account, compared line by line. A comment
// starting "UNSAFE:" marks an outcome the check should not give. With
// ORV_CORPUS_RECORD=1 the account of this run replaces the recorded one,
// comments and settings kept.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include "testing/sha256.h"
#include "testing/tools.h"

namespace enginetest::corpus {

// An independent tool's verdict: its exit status and the lines of its
// output that `keep` matches (all lines when empty), `drop` left out. A
// pattern is words split by |, each found anywhere in the line regardless
// of case, or at its start when it begins with ^.
struct Oracle {
    const char* name;     // as the account names it
    const char* command;  // {} stands for the image
    const char* keep;
    const char* drop;
};

struct Driver {
    std::string casesDir;
    std::string vozdfs;
    std::vector<Oracle> oracles;
    std::vector<std::string> tools;  // every case needs these
    // Account lines of its own after the tools' verdicts (e.g. file sums).
    std::string (*extra)(const std::string& image) = nullptr;
};

inline std::vector<std::string> CaseNames(const std::string& dir) {
    std::vector<std::string> names;
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator(dir, ec)) {
        if (entry.is_directory()) {
            names.push_back(entry.path().filename().string());
        }
    }
    std::sort(names.begin(), names.end());
    return names;
}

struct Expected {
    bool read = false;
    std::vector<std::string> tools;
    bool hashes = false;
    std::string account;
    std::string head;  // the comments and settings, as written
};

inline Expected ReadExpected(const std::string& path) {
    Expected e;
    std::ifstream in(path);
    if (!in) {
        return e;
    }
    e.read = true;
    for (std::string line; std::getline(in, line);) {
        if (line.empty() || line[0] == '#') {
            e.head += line + "\n";
        } else if (line.rfind("tools: ", 0) == 0) {
            e.head += line + "\n";
            std::istringstream words(line.substr(7));
            for (std::string w; words >> w;) {
                e.tools.push_back(w);
            }
        } else if (line.rfind("hashes: ", 0) == 0) {
            e.head += line + "\n";
            e.hashes = line.substr(8) == "yes";
        } else {
            e.account += line + "\n";
        }
    }
    return e;
}

inline void ReplaceAll(std::string* text, const std::string& from, const std::string& to) {
    if (from.empty()) {
        return;
    }
    for (size_t at = 0; (at = text->find(from, at)) != std::string::npos; at += to.size()) {
        text->replace(at, from.size(), to);
    }
}

inline std::string Lower(std::string text) {
    std::transform(text.begin(), text.end(), text.begin(),
                   [](unsigned char c) { return char(std::tolower(c)); });
    return text;
}

// Whether `line` matches `pattern` (see Oracle).
inline bool Matches(const std::string& line, const std::string& pattern) {
    const std::string lower = Lower(line);
    std::istringstream words(Lower(pattern));
    for (std::string word; std::getline(words, word, '|');) {
        if (word.empty()) {
            continue;
        }
        if (word[0] == '^' ? lower.rfind(word.substr(1), 0) == 0
                           : lower.find(word) != std::string::npos) {
            return true;
        }
    }
    return false;
}

// The output's lines, the image's path given as IMAGE and its folder as
// DIR, trailing blanks and empty lines left out, each indented.
inline std::string Lines(std::string out, const std::string& image, const char* keep = "",
                         const char* drop = "") {
    ReplaceAll(&out, image, "IMAGE");
    ReplaceAll(&out, std::filesystem::path(image).parent_path().string(), "DIR");
    std::istringstream in(out);
    std::string lines;
    for (std::string line; std::getline(in, line);) {
        while (!line.empty() &&
               (line.back() == ' ' || line.back() == '\r' || line.back() == '\t')) {
            line.pop_back();
        }
        if (line.empty() || (keep[0] != '\0' && !Matches(line, keep)) ||
            (drop[0] != '\0' && Matches(line, drop))) {
            continue;
        }
        lines += "  " + line + "\n";
    }
    return lines;
}

inline std::string Fill(std::string command, const std::string& image) {
    ReplaceAll(&command, "{}", plat::testing::Quote(image));
    return command;
}

// The first 16 hex digits of the SHA-256 of what each command writes, all
// run in one shell (a fork of the test costs more than the commands), or
// "no data" where a command wrote nothing.
inline std::vector<std::string> ShortSums(const std::vector<std::string>& commands) {
    std::string script;
    for (const std::string& c : commands) {
        script += "(" + c + ") 2>/dev/null | sha256sum | cut -c1-16; ";
    }
    std::string out;
    if (!commands.empty()) {
        plat::testing::RunShell(script, &out);
    }
    std::vector<std::string> sums;
    std::istringstream in(out);
    for (std::string line; sums.size() < commands.size();) {
        if (!std::getline(in, line) || line == "e3b0c44298fc1c14") {
            line = "no data";
        }
        sums.push_back(line);
    }
    return sums;
}

// A file listing for the account: a line a file or folder, a file's line
// followed by the short sum of its data as a reader tool gives it.
class Listing {
public:
    // `read` is the command that writes the file's data, empty for none.
    void Add(const std::string& line, const std::string& read = "") {
        if (!read.empty()) {
            m_summed.push_back(m_lines.size());
            m_reads.push_back(read);
        }
        m_lines.push_back(line);
    }
    // "NAME: exit STATUS" and the lines, indented.
    std::string Account(const std::string& name, int status) const {
        std::vector<std::string> lines = m_lines;
        const std::vector<std::string> sums = ShortSums(m_reads);
        for (size_t i = 0; i < m_summed.size(); ++i) {
            lines[m_summed[i]] += " " + sums[i];
        }
        std::string account = name + ": exit " + std::to_string(status) + "\n";
        for (const std::string& line : lines) {
            account += "  " + line + "\n";
        }
        return account;
    }

private:
    std::vector<std::string> m_lines;
    std::vector<size_t> m_summed;
    std::vector<std::string> m_reads;
};

inline std::string Verdicts(const Driver& d, const std::string& image, const char* what) {
    std::string account;
    for (const Oracle& o : d.oracles) {
        std::string out;
        const int status = plat::testing::RunShell(Fill(o.command, image) + " </dev/null", &out);
        account += std::string(what) + ", " + o.name + ": exit " + std::to_string(status) + "\n" +
                   Lines(out, image, o.keep, o.drop);
    }
    if (d.extra != nullptr) {
        account += std::string(what) + ", " + d.extra(image);
    }
    return account;
}

// The serial a check prints is the one thing of its output that a maker
// leaves to chance.
constexpr const char* kCheckDrop = "^Serial number ";

// The check, the repair and a second check, with what each wrote.
inline std::string Run(const Driver& d, const Expected& e, const std::string& image) {
    using plat::testing::Quote;
    using plat::testing::RunShell;
    using plat::testing::Sha256Of;
    // Whether a run wrote: the digest of the image's non-zero blocks, much
    // cheaper than sha256sum of a mostly empty image and as exact.
    using plat::testing::SparseSha256Of;
    std::string account = Verdicts(d, image, "damaged");
    const std::string made = SparseSha256Of(image);
    const std::string madeSum = e.hashes ? Sha256Of(image) : "";
    std::string first;
    int status = RunShell(Quote(d.vozdfs) + " check " + Quote(image) + " 2>&1", &first);
    account += "check: exit " + std::to_string(status) + "\n" + Lines(first, image, "", kCheckDrop);
    account += std::string("check wrote: ") +
               (SparseSha256Of(image) == made ? "nothing" : "SOMETHING") + "\n";

    const int checked = status;
    std::string out;
    status = RunShell(Quote(d.vozdfs) + " repair " + Quote(image) + " 2>&1", &out);
    account += "repair: exit " + std::to_string(status) + "\n" + Lines(out, image, "", kCheckDrop);
    const std::string repaired = SparseSha256Of(image);
    account +=
        std::string("repair wrote: ") + (repaired == made ? "nothing" : "the image changed") + "\n";
    if (e.hashes) {
        account += "  sha-256 " + madeSum + "\n";
        if (repaired != made) {
            account += "       -> " + Sha256Of(image) + "\n";
        }
    }
    status = RunShell(Quote(d.vozdfs) + " check " + Quote(image) + " 2>&1", &out);
    if (status != 0 && status == checked && out == first) {
        account += "second check: exit " + std::to_string(status) + ", as the first\n";
    } else {
        account += "second check: exit " + std::to_string(status) + "\n";
        if (status != 0) {
            account += Lines(out, image, "", kCheckDrop);
        }
    }
    if (repaired != made) {
        account += Verdicts(d, image, "repaired");
    }
    return account;
}

// One case: make the image, run it, compare with (or record) `expected`.
inline void RunCase(const Driver& d, const std::string& name) {
    const std::string dir = d.casesDir + "/" + name;
    const Expected e = ReadExpected(dir + "/expected");
    ASSERT_TRUE(e.read) << dir << "/expected cannot be read";
    std::vector<std::string> tools = d.tools;
    tools.insert(tools.end(), e.tools.begin(), e.tools.end());
    tools.push_back("sh");
    for (const std::string& t : tools) {
        if (!plat::testing::HaveTool(t)) {
            ORV_TOOL_MISSING(t + " is not installed");
        }
    }
    plat::testing::TempDir tmp;
    ASSERT_FALSE(tmp.path().empty());
    const std::string image = tmp / "disk.img";
    std::string made;
    ASSERT_EQ(plat::testing::RunShell("VOZDFS=" + plat::testing::Quote(d.vozdfs) + " sh " +
                                          plat::testing::Quote(dir + "/make.sh") + " " +
                                          plat::testing::Quote(image) + " 2>&1",
                                      &made),
              0)
        << made;
    const std::string account = Run(d, e, image);
    // A check only reads, whatever the recorded account says.
    EXPECT_EQ(account.find("check wrote: SOMETHING"), std::string::npos) << account;
    if (const char* record = std::getenv("ORV_CORPUS_RECORD");
        record != nullptr && std::string(record) == "1") {
        const bool gap = e.head.size() >= 2 && e.head.compare(e.head.size() - 2, 2, "\n\n") != 0;
        std::ofstream(dir + "/expected") << e.head << (gap ? "\n" : "") << account;
        std::cout << "recorded " << name << "\n";
        return;
    }
    EXPECT_EQ(account, e.account) << "what this run gave:\n" << account;
}

inline void CheckFolders(const std::string& dir, size_t least) {
    const std::vector<std::string> names = CaseNames(dir);
    EXPECT_GE(names.size(), least) << dir;
    for (const std::string& name : names) {
        EXPECT_TRUE(std::filesystem::exists(dir + "/" + name + "/make.sh")) << name;
        EXPECT_TRUE(std::filesystem::exists(dir + "/" + name + "/expected")) << name;
    }
}

inline std::string TestName(const ::testing::TestParamInfo<std::string>& info) {
    std::string name = info.param;
    std::replace(name.begin(), name.end(), '-', '_');
    return name;
}

}  // namespace enginetest::corpus

// The corpus test of a driver: `driver` a function giving its Driver, one
// test a case folder, and one that at least `least` folders are there, each
// whole (a corpus folder gone missing or empty would pass without a word).
#define ORV_FS_CORPUS_TESTS(Suite, driver, least)                                              \
    class Suite : public ::testing::TestWithParam<std::string> {};                             \
    TEST_P(Suite, OutcomeIsAsRecorded) {                                                       \
        ::enginetest::corpus::RunCase(driver(), GetParam());                                   \
    }                                                                                          \
    INSTANTIATE_TEST_SUITE_P(                                                                  \
        Cases, Suite, ::testing::ValuesIn(::enginetest::corpus::CaseNames(driver().casesDir)), \
        ::enginetest::corpus::TestName);                                                       \
    TEST(Suite##Folders, EveryCaseHasItsScriptAndItsOutcome) {                                 \
        ::enginetest::corpus::CheckFolders(driver().casesDir, least);                          \
    }
