#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "core/api/result.h"

namespace {

namespace fs = std::filesystem;

struct Row {
    uint32_t code;
    const char* name;
    const char* text;
};
constexpr Row kRows[] = {
#include "core/result_code_rows.inc"
};

const fs::path kRepo = fs::path(ORV_TEST_SRCDIR) / ".." / "..";

TEST(ResultCodes, EachCodeAndNameOnce) {
    std::set<uint32_t> codes;
    std::set<std::string> names;
    for (const Row& r : kRows) {
        EXPECT_TRUE(codes.insert(r.code).second) << std::hex << r.code;
        if (std::string(r.name) != "-") {
            EXPECT_TRUE(names.insert(r.name).second) << r.name;
        }
    }
    // The header is the table's: spot checks of three namespaces.
    EXPECT_EQ(api::kEngBadParam, 0x10060u);
    EXPECT_EQ(fdisk::kErrNotOnSector, 0x80040407u);
    EXPECT_EQ(kBioErrRestartNeeded, 0x1100Bu);
}

// Runs the generator on `data`; true when it accepted it. A refused file
// must leave no header behind.
bool Generate(const std::string& data, std::string* header) {
    const fs::path dir =
        fs::temp_directory_path() / ("orv_result_codes_" + std::to_string(getpid()));
    fs::remove_all(dir);
    fs::create_directories(dir);
    std::ofstream(dir / "codes.tsv") << data;
    const std::string cmd = std::string(ORV_PYTHON) + " " +
                            (fs::path(ORV_TEST_SRCDIR) / "gen_result_codes.py").string() + " " +
                            (dir / "codes.tsv").string() + " " + (dir / "h.h").string() + " " +
                            (dir / "t.inc").string() + " " + (dir / "r.inc").string() +
                            " 2>/dev/null";
    const bool ok = std::system(cmd.c_str()) == 0;
    std::ifstream in(dir / "h.h");
    std::stringstream text;
    text << in.rdbuf();
    *header = text.str();
    fs::remove_all(dir);
    return ok;
}

TEST(ResultCodes, MeaningsAreTheTablesComments) {
    EXPECT_STREQ(api::ResultMeaning(api::kErrNotRecognised),
                 "volume not recognised by this driver");
    EXPECT_STREQ(api::ResultMeaning(api::kErrRead), "read error or read-only");
    EXPECT_STREQ(api::ResultMeaning(0xA0001FFF), "");
}

TEST(ResultCodes, GeneratorRefusesABadTable) {
    const std::string good =
        "0x10060\tapi::kEngBadParam\tBad parameter of function\n"
        "0x80040407\tfdisk::kErrNotOnSector\t\n"
        "0x12007\t-\t\n";
    std::string header;
    ASSERT_TRUE(Generate(good, &header));
    EXPECT_NE(header.find("namespace fdisk {\ninline constexpr api::Result kErrNotOnSector = "
                          "0x80040407;"),
              std::string::npos)
        << header;

    const char* const bad[] = {
        // a code twice, under two names
        "0x10060\tapi::kEngBadParam\tBad parameter\n0x10060\tkBioErrBadParam\tBad parameter\n",
        // a name twice
        "0x10060\tapi::kEngBadParam\tBad parameter\n0x10061\tapi::kEngBadParam\tOther\n",
        // the same code spelt two ways
        "0x1001A\t-\tNot enough memory\n0x001001A\t-\tNot enough memory\n",
        // a named code that the lookup would show without a text
        "0x10060\tapi::kEngBadParam\t\n",
        // not a code, not a name, a missing column, an unknown escape
        "10060\tapi::kEngBadParam\tBad\n",
        "0x10060\tapi::EngBadParam\tBad\n",
        "0x10060\tapi::kEngBadParam\n",
        "0x10060\tapi::kEngBadParam\tBad\\q\n",
    };
    for (const char* data : bad) {
        EXPECT_FALSE(Generate(data, &header)) << data;
        EXPECT_EQ(header, "") << data;
    }
}

// No source declares a result code of its own: every constant comes from the
// generated header. A declaration counts when its type is Result, or when it
// gives a name of the error kind or any k-constant a code that the table names.
TEST(ResultCodes, DeclaredNowhereElse) {
    std::set<uint64_t> named;
    for (const Row& r : kRows) {
        if (std::string(r.name) != "-" && r.code != 0 && r.code != 0xFFFFFFFF) {
            named.insert(r.code);
        }
    }
    const std::regex typed(R"(\b(?:api::)?Result\s+(k\w+)\s*=\s*(0x[0-9A-Fa-f]+|\d+))");
    const std::regex constant(R"(\b(k\w+)\s*=\s*(0x[0-9A-Fa-f]+|\d+)u?\s*[,;}])");
    const std::regex define(R"(^\s*#\s*define\s+(\w+)\s+\(?(0x[0-9A-Fa-f]+))");
    std::vector<std::string> found;
    size_t files = 0;
    for (const char* top : {"engine", "orvsdk", "vozd", "platform", "zodure"}) {
        for (const auto& entry : fs::recursive_directory_iterator(kRepo / top)) {
            const std::string ext = entry.path().extension().string();
            if (!entry.is_regular_file() ||
                (ext != ".h" && ext != ".cpp" && ext != ".c" && ext != ".inc")) {
                continue;
            }
            ++files;
            std::ifstream in(entry.path());
            std::string line;
            for (int n = 1; std::getline(in, line); ++n) {
                if (line.find('=') == std::string::npos &&
                    line.find("define") == std::string::npos) {
                    continue;
                }
                std::smatch m;
                bool hit = std::regex_search(line, m, typed);
                if (!hit &&
                    (std::regex_search(line, m, constant) || std::regex_search(line, m, define))) {
                    const uint64_t value = std::stoull(m[2].str(), nullptr, 0);
                    const std::string name = m[1].str();
                    const bool errorKind = name.find("Err") != std::string::npos ||
                                           name.find("ERR") != std::string::npos;
                    // A small success status (0x105) is an ordinary number
                    // elsewhere: only error-kind names are held to it.
                    hit = (named.count(value) != 0 && (value >= 0x10000 || errorKind)) ||
                          (errorKind && value >= 0x10000);
                }
                if (hit) {
                    found.push_back(fs::relative(entry.path(), kRepo).string() + ":" +
                                    std::to_string(n) + ": " + line);
                }
            }
        }
    }
    EXPECT_GT(files, 100u);  // the walk found the tree
    std::string report;
    for (const std::string& f : found) {
        report += f + "\n";
    }
    EXPECT_TRUE(found.empty()) << "result codes declared outside core/data/result_codes.tsv:\n"
                               << report;
}

}  // namespace
