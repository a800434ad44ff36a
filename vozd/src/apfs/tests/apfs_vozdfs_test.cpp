// The APFS volume end to end through vozdfs and the facade, on containers
// mkapfs makes: what we write, apfsck finds clean, libfsapfs and sleuthkit
// list and hash as the sources; a cut after any write of a change, then
// the next mount, leaves the names before or after it and every other
// file as it was.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "testing/tools.h"

namespace {

using plat::testing::Quote;
using plat::testing::ReadFile;
using plat::testing::RunShell;
using plat::testing::RunShellStdout;
using plat::testing::TempDir;
using plat::testing::WriteFile;

// The same six names as in SetUp, which makes no image when one of them is missing, so a test of
// the fixture calls this before it touches m_image.
#define NEED_TOOLS() ORV_REQUIRE_TOOL("mkapfs", "apfsck", "fsapfsinfo", "pstat", "fls", "icat")

const std::string kVozdfs = VOZDFS_PATH;

// Runs the tool through the shell with stderr dropped, and with stdout dropped too when out is
// null. The args are pasted in as they are, so callers Quote each path.
int Vozdfs(const std::string& args, std::string* out = nullptr) {
    return RunShellStdout(
        Quote(kVozdfs) + " " + args + (out == nullptr ? " >/dev/null" : "") + " 2>/dev/null", out);
}

// Bytes from a linear congruential generator: the same n and seed give the same content on each
// run, and different seeds keep files apart, so swapped contents show up in the hashes.
std::string Pattern(size_t n, uint32_t seed) {
    std::string s(n, '\0');
    uint32_t x = seed * 2654435761u + 1;
    for (size_t i = 0; i < n; ++i) {
        x = x * 1103515245u + 12345u;
        // Bits 16 to 23, because the low bits of such a generator repeat after very few steps.
        s[i] = char(x >> 16);
    }
    return s;
}

// The volume passes only when apfsck exits with 0. Its stderr is merged into the report, so a
// failed check can print the complaints.
bool Clean(const std::string& image, std::string* report) {
    return RunShell("apfsck -cuw " + Quote(image) + " 2>&1", report) == 0;
}

// fsapfsinfo's bodyfile with MD5s: path below the volume -> MD5 of files.
std::map<std::string, std::string> LibfsapfsSums(const std::string& image) {
    const std::string body = image + ".body";
    // The old body file goes first, since a test may call this twice on one image and must not
    // read the earlier sums. The exit status is not looked at: a failed run shows as missing
    // entries in the comparison.
    RunShell("rm -f " + Quote(body) + " && fsapfsinfo -B " + Quote(body) + " -d -H " +
             Quote(image) + " >/dev/null 2>&1");
    std::map<std::string, std::string> sums;
    std::istringstream lines(ReadFile(body));
    std::string line;
    while (std::getline(lines, line)) {
        std::vector<std::string> f;
        std::istringstream fields(line);
        std::string item;
        while (std::getline(fields, item, '|')) {
            f.push_back(item);
        }
        // Field 3 is the mode string, and a regular file's starts with '-', as in "-rw-r--r--".
        // Field 0 is the MD5 and field 1 the name.
        if (f.size() < 4 || f[3].empty() || f[3][0] != '-') {
            continue;  // folders and links
        }
        const size_t slash = f[1].find("}/");
        if (slash == std::string::npos) {
            continue;
        }
        // The name carries a volume prefix that ends in '}'. Skipping one character past the match
        // keeps the slash, so "x}/a/one.bin" becomes "/a/one.bin", the form HostSums uses.
        sums[f[1].substr(slash + 1)] = f[0];
    }
    return sums;
}

// `vozdfs sums`: path -> SHA-256 (our second mount's view).
std::map<std::string, std::string> OurSums(const std::string& image) {
    std::string out;
    // A failing run is not reported here; it leaves the map short or empty, and the caller's
    // comparison with the expected files fails.
    Vozdfs("sums " + Quote(image), &out);
    std::map<std::string, std::string> sums;
    std::istringstream lines(out);
    std::string line;
    while (std::getline(lines, line)) {
        const size_t tab = line.find('\t');
        if (tab != std::string::npos) {
            sums[line.substr(tab + 1)] = line.substr(0, tab);
        }
    }
    return sums;
}

// Hashes the source tree in the shell and prints digest, tab, path. The cut keeps just the 32 or
// 64 hex digits, dropping the file name mark that md5sum and sha256sum add. Symbolic links are
// left out by -type f, while a hard-linked file is listed under each of its names. MD5 is for
// LibfsapfsSums, SHA-256 for OurSums.
std::map<std::string, std::string> HostSums(const std::string& root, bool md5) {
    std::string out;
    RunShellStdout("cd " + Quote(root) + " && find . -type f -printf '%P\\n' | sort | while read " +
                       "-r f; do printf '%s\\t/%s\\n' \"$(" + (md5 ? "md5sum" : "sha256sum") +
                       " < \"$f\" | cut -c1-" + (md5 ? "32" : "64") + ")\" \"$f\"; done",
                   &out);
    std::map<std::string, std::string> sums;
    std::istringstream lines(out);
    std::string line;
    while (std::getline(lines, line)) {
        const size_t tab = line.find('\t');
        if (tab != std::string::npos) {
            sums[line.substr(tab + 1)] = line.substr(0, tab);
        }
    }
    return sums;
}

// The names sleuthkit lists in the volume, folders with a trailing slash.
std::vector<std::string> SleuthkitNames(const std::string& image) {
    std::string pstat;
    RunShellStdout("pstat " + Quote(image), &pstat);
    const size_t at = pstat.find("APSB Block Number:");
    if (at == std::string::npos) {
        // A name no source tree has, so the comparison fails with a readable reason instead of an
        // exception from stoull.
        return {"<no volume>"};
    }
    // The label is 18 characters long; stoull skips the blanks after it and stops at the first
    // character that is no digit. The first volume in the output is the one used.
    const std::string block = std::to_string(std::stoull(pstat.substr(at + 18)));
    std::string out;
    RunShellStdout("fls -P apfs -B " + block + " -r -p " + Quote(image), &out);
    std::vector<std::string> names;
    std::istringstream lines(out);
    std::string line;
    while (std::getline(lines, line)) {
        const size_t tab = line.find('\t');
        if (tab == std::string::npos) {
            continue;
        }
        // A line of fls starts with the entry's type and has the path after a tab: "d/d 20:", tab,
        // "deep/er" becomes "/deep/er/", as HostNames writes folders.
        names.push_back("/" + line.substr(tab + 1) + (line[0] == 'd' ? "/" : ""));
    }
    // HostNames sorts with the same byte order, so the two lists can be compared entry by entry.
    std::sort(names.begin(), names.end());
    return names;
}

// The root itself is left out by -mindepth 1. Folders get a trailing slash; files and symbolic
// links do not.
std::vector<std::string> HostNames(const std::string& root) {
    std::string out;
    RunShellStdout("cd " + Quote(root) +
                       " && find . -mindepth 1 \\( -type d -printf '/%P/\\n' \\) " +
                       "-o -printf '/%P\\n' | LC_ALL=C sort",
                   &out);
    std::vector<std::string> names;
    std::istringstream lines(out);
    std::string line;
    while (std::getline(lines, line)) {
        names.push_back(line);
    }
    std::sort(names.begin(), names.end());
    return names;
}

// gtest builds a new fixture object for each test, so each one starts with its own folder and a
// freshly made, empty volume.
class ApfsVozdfs : public ::testing::Test {
protected:
    void SetUp() override {
        // Returning early does not stop gtest from running the test body; NEED_TOOLS there deals
        // with the missing tool.
        if (plat::testing::MissingTool(
                {"mkapfs", "apfsck", "fsapfsinfo", "pstat", "fls", "icat"}) != "") {
            return;
        }
        m_image = m_tmp / "vol.img";
        RunShell("truncate -s 512M " + Quote(m_image) + " && mkapfs -L Written " + Quote(m_image) +
                 " >/dev/null");
    }

    // A source tree: a folder of 2000 names, a 5 MiB file, a sparse file, a
    // symbolic link, a hard link, small and large attributes.
    std::string MakeSource() {
        // The host copy is the reference for later comparisons, so a test that changes the volume
        // has to repeat the changes here.
        const std::string src = m_tmp / "src";
        RunShell("mkdir -p " + Quote(src + "/many") + " " + Quote(src + "/deep/er/still"));
        WriteFile(src + "/five.bin", Pattern(5u << 20, 1));
        WriteFile(src + "/small.txt", "small\n");
        WriteFile(src + "/deep/er/still/odd.bin", Pattern(12345, 2));
        for (int i = 0; i < 2000; ++i) {
            WriteFile(src + "/many/name-" + std::to_string(i) + ".txt",
                      "n" + std::to_string(i) + "\n");
        }
        // Gives 3000000 bytes with only "end" at offset 2000000 and holes around it. With bs=1 the
        // seek counts bytes, and without conv=notrunc dd would cut the file to 2000003 bytes.
        RunShell("truncate -s 3000000 " + Quote(src + "/sparse.bin") + " && printf end | dd of=" +
                 Quote(src + "/sparse.bin") + " bs=1 seek=2000000 conv=notrunc status=none");
        // The hard link gives small.txt a second name in another folder, which lets a test move
        // one name and read the file through the other.
        RunShell("ln -s small.txt " + Quote(src + "/link") + " && ln " + Quote(src + "/small.txt") +
                 " " + Quote(src + "/deep/hard.txt"));
        return src;
    }

    TempDir m_tmp;
    std::string m_image;
};

TEST_F(ApfsVozdfs, WritesAgreeWithTheCheckersAndReaders) {
    NEED_TOOLS();
    const std::string src = MakeSource();
    std::string report;
    ASSERT_EQ(Vozdfs("put " + Quote(m_image) + " " + Quote(src) + " /"), 0);
    ASSERT_TRUE(Clean(m_image, &report)) << "put:\n" << report;
    // Three independent readers have to agree with the host: sleuthkit on the names, libfsapfs on
    // the MD5s and our own mount on the SHA-256s.
    EXPECT_EQ(SleuthkitNames(m_image), HostNames(src));
    EXPECT_EQ(LibfsapfsSums(m_image), HostSums(src, true));
    EXPECT_EQ(OurSums(m_image), HostSums(src, false));
    // Attributes, small (in the record) and large (in a stream).
    ASSERT_EQ(Vozdfs("setea " + Quote(m_image) + " /small.txt user.small tiny"), 0);
    const std::string large = m_tmp / "large.ea";
    WriteFile(large, Pattern(10000, 3));
    // The value is binary and may hold NUL bytes, which a command argument cannot carry, hence
    // base64. The 10000 bytes become 13336 characters, kept on one line by -w0.
    ASSERT_EQ(RunShell(Quote(kVozdfs) + " setea " + Quote(m_image) + " /five.bin user.large \"$(" +
                       "base64 -w0 " + Quote(large) + ")\" >/dev/null 2>&1"),
              0);
    ASSERT_TRUE(Clean(m_image, &report)) << "setea:\n" << report;
    // Changes of names and sizes, each checked.
    const struct {
        const char* what;
        std::string args;
    } changes[] = {
        {"mkdir", "mkdir " + Quote(m_image) + " /made"},
        {"mv", "mv " + Quote(m_image) + " /small.txt /made/moved.txt"},
        {"mv folder", "mv " + Quote(m_image) + " /deep/er /made/er"},
        {"ln", "ln " + Quote(m_image) + " /five.bin /made/five-link.bin"},
        {"rm", "rm " + Quote(m_image) + " /many/name-7.txt"},
        {"truncate down", "truncate " + Quote(m_image) + " /five.bin 1000000"},
        {"rm tree", "rm " + Quote(m_image) + " /many"},
    };
    // The order matters: mkdir makes the folder that the two moves and the link fill, and the link
    // exists before the truncate, so the cut shows under both names. A command that fails ends the
    // test, as later ones build on it; a bad check only records which change caused it.
    for (const auto& c : changes) {
        ASSERT_EQ(Vozdfs(c.args), 0) << c.what;
        EXPECT_TRUE(Clean(m_image, &report)) << c.what << ":\n" << report;
    }
    // The host tree, changed the same way.
    RunShell("cd " + Quote(src) + " && mkdir made && mv small.txt made/moved.txt && mv deep/er " +
             "made/er && ln five.bin made/five-link.bin && rm -r many && truncate -s 1000000 " +
             "five.bin");
    // name-7.txt needs no step of its own on the host, because the whole folder is gone by now.
    EXPECT_EQ(SleuthkitNames(m_image), HostNames(src));
    EXPECT_EQ(LibfsapfsSums(m_image), HostSums(src, true));
    EXPECT_EQ(OurSums(m_image), HostSums(src, false));
    std::string target;
    // The other name of this file has moved to /made/moved.txt; the remaining hard link must still
    // reach the content.
    ASSERT_EQ(Vozdfs("cat " + Quote(m_image) + " /deep/hard.txt", &target), 0);
    EXPECT_EQ(target, "small\n");
}

// Each change cut after its N-th write, for every N; the next mount
// finishes what the cut left.
TEST_F(ApfsVozdfs, ACutLeavesTheOldOrTheNewTree) {
    NEED_TOOLS();
    const std::string src = m_tmp / "src";
    RunShell("mkdir -p " + Quote(src + "/a/b"));
    WriteFile(src + "/a/one.bin", Pattern(200000, 31));
    WriteFile(src + "/a/b/two.bin", Pattern(9000, 32));
    WriteFile(src + "/keep.bin", Pattern(70000, 33));
    ASSERT_EQ(Vozdfs("put " + Quote(m_image) + " " + Quote(src) + " /"), 0);
    const std::string more = m_tmp / "more";
    RunShell("mkdir -p " + Quote(more + "/more/c"));
    WriteFile(more + "/more/c/three.bin", Pattern(300000, 34));
    WriteFile(more + "/more/four.txt", "four");
    // The whole image is held in memory and written back before each run, so every cut starts from
    // the same bytes.
    const std::string pristine = ReadFile(m_image);
    const std::map<std::string, std::string> before = OurSums(m_image);
    // Guards the comparisons below: a sums command that failed would give an empty map here and
    // could match another empty one.
    ASSERT_EQ(before.size(), 3u);
    struct Change {
        std::string command;
        // Paths the change moves or removes. A put only adds files, so its list is empty and all
        // the old files must survive it.
        std::vector<std::string> touched;  // files that may differ
    };
    const std::vector<Change> changes = {
        {"put IMAGE " + Quote(more) + " /", {}},
        {"mv IMAGE /a /z", {"/a/one.bin", "/a/b/two.bin"}},
        {"rm IMAGE /a", {"/a/one.bin", "/a/b/two.bin"}},
    };
    for (const Change& change : changes) {
        // The command is split at its first space so that the option fits in between: "mv IMAGE /a
        // /z" runs as mv --cut-after 7, then the quoted image, then /a /z.
        const std::string cmd = change.command.substr(0, change.command.find(' '));
        std::string rest = change.command.substr(change.command.find(' '));
        rest.replace(rest.find("IMAGE"), 5, Quote(m_image));
        ASSERT_TRUE(WriteFile(m_image, pristine));
        ASSERT_EQ(Vozdfs(change.command.substr(0, change.command.find(' ')) + rest), 0);
        // The state after an uncut run, the only other one a cut may leave.
        const std::map<std::string, std::string> after = OurSums(m_image);
        // The writes the whole change makes: the first N that lets it end.
        int64_t total = 0;
        // The bound only stops a change that never gets to its end; total then stays 0 and the
        // check after the loop fails.
        for (int64_t n = 1; n < 100000; ++n) {
            ASSERT_TRUE(WriteFile(m_image, pristine));
            const int cut = Vozdfs(cmd + " --cut-after " + std::to_string(n) + rest);
            // Exit code 99 says the cut struck. Any other code means the change ended before its
            // limit, and then it must have succeeded.
            if (cut != 99) {
                EXPECT_EQ(cut, 0) << change.command << " " << n;
                total = n;
                break;
            }
            // Comes before apfsck and the sums, because what is judged is the volume as the next
            // mount leaves it, not the raw state after the cut.
            ASSERT_EQ(Vozdfs("replay " + Quote(m_image)), 0) << change.command << " " << n;
            std::string report;
            EXPECT_TRUE(Clean(m_image, &report)) << change.command << " cut after " << n << ":\n"
                                                 << report;
            const std::map<std::string, std::string> sums = OurSums(m_image);
            // The whole map must equal one side. Before the put there are 3 files and after it 5,
            // so a volume with 4 of them fails.
            EXPECT_TRUE(sums == before || sums == after)
                << change.command << " cut after " << n << ": " << sums.size() << " files";
            for (const auto& [path, sum] : before) {
                if (std::find(change.touched.begin(), change.touched.end(), path) ==
                    change.touched.end()) {
                    // Not implied by the check above: the uncut run could itself have harmed a
                    // file, and then after would hold the damage. This compares with before, and a
                    // lost file counts as an empty sum.
                    EXPECT_EQ(sums.count(path) ? sums.at(path) : "", sum)
                        << change.command << " cut after " << n << " " << path;
                }
            }
        }
        // Makes sure that several cut points were really tried for the change.
        EXPECT_GT(total, 3) << change.command;
    }
}

// Codes 29, 30, 33 and 34 are refused; the used-block bitmap is the
// space manager's, as sleuthkit reads it.
TEST_F(ApfsVozdfs, ResizeIsRefusedAndUsedBlocksAreTheSpaceManagers) {
    NEED_TOOLS();
    const std::string src = MakeSource();
    ASSERT_EQ(Vozdfs("put " + Quote(m_image) + " " + Quote(src) + " /"), 0);
    std::string out;
    EXPECT_NE(Vozdfs("query-extend " + Quote(m_image), &out), 0);
    EXPECT_NE(Vozdfs("query-shrink " + Quote(m_image), &out), 0);
    // Despite the name this is the full content of the image. The comparisons use EXPECT_TRUE so
    // that a mismatch does not print half a gigabyte.
    const std::string hash = ReadFile(m_image);
    EXPECT_NE(Vozdfs("shrink " + Quote(m_image) + " 300000000"), 0);
    EXPECT_TRUE(ReadFile(m_image) == hash) << "a refused shrink wrote";
    // vozdfs grows the image file before it asks the volume to follow.
    EXPECT_NE(Vozdfs("extend " + Quote(m_image) + " 600000000"), 0);
    // Only the old length is compared, as the file has grown from 536870912 to 600000000 bytes by
    // now.
    EXPECT_TRUE(ReadFile(m_image).substr(0, hash.size()) == hash) << "a refused extend wrote";
    ASSERT_EQ(Vozdfs("metabitmap " + Quote(m_image), &out), 0);
    // Our used blocks, counted from the runs vozdfs prints.
    uint64_t used = 0;
    std::istringstream lines(out);
    std::string line;
    while (std::getline(lines, line)) {
        unsigned long long first = 0, last = 0;
        if (std::sscanf(line.c_str(), "%llu-%llu", &first, &last) == 2) {
            // Both ends of a run belong to it, so "5-9" adds 5 blocks.
            used += last - first + 1;
        }
    }
    std::string pstat;
    RunShellStdout("pstat " + Quote(m_image), &pstat);
    const size_t total = pstat.find("Number of Blocks:");
    const size_t free = pstat.find("Number of Free Blocks:");
    ASSERT_NE(free, std::string::npos);
    // The offsets 17 and 22 are the lengths of the two labels. With 1000 blocks and 900 of them
    // free, our runs must add up to 100.
    EXPECT_EQ(used, std::stoull(pstat.substr(total + 17)) - std::stoull(pstat.substr(free + 22)))
        << out.substr(0, 400);
}

}  // namespace

namespace {

// The simulated Mac's APFS disk: what disks/apfs.json says of the container
// is what our driver reads from the disk, and the files check out.
TEST(ApfsSampleMac, TheDriverAndTheStandInsDescribeOneContainer) {
    NEED_TOOLS();
    ORV_REQUIRE_TOOL("sgdisk", "sfdisk", "mkfs.fat", "mkntfs", "ntfscp", "mcopy", "mmd", "7zz");
    TempDir tmp;
    const std::string mac = tmp / "mac";
    std::string out;
    // The script gets the vozdfs under test through the environment, so the disk is written by the
    // same binary that reads it below.
    ASSERT_EQ(RunShell("VOZDFS=" + Quote(kVozdfs) + " " +
                           Quote(std::string(SCRIPTS_DIR) + "/make-sample-mac") +
                           " --apfs-mib 160 " + Quote(mac) + " 2>&1",
                       &out),
              0)
        << out;
    const std::string json = ReadFile(mac + "/disks/apfs.json");
    auto field = [&](const std::string& key) {
        const size_t at = json.find("\"" + key + "\": \"");
        if (at == std::string::npos) {
            return std::string();
        }
        // Beside the key itself the match has five characters: three quotes, the colon and the
        // blank. A key that is not there gives an empty string, which fails the expectation.
        const size_t start = at + key.size() + 5;
        return json.substr(start, json.find('"', start) - start);
    };
    EXPECT_EQ(field("bsd_name"), "disk3");
    // The container partition starts at sector 40 of disk2.
    std::string info;
    // 40 sectors of 512 bytes make the offset 20480, and the length is the 160 MiB asked of the
    // script; the two must change together.
    ASSERT_EQ(Vozdfs("info --offset 20480 --length " + std::to_string(160u << 20) + " " +
                         Quote(mac + "/disks/disk2.img"),
                     &info),
              0);
    auto infoField = [&](const std::string& key) {
        const size_t at = info.find(key + "\t");
        return at == std::string::npos
                   ? std::string()
                   : info.substr(at + key.size() + 1, info.find('\n', at) - at - key.size() - 1);
    };
    EXPECT_EQ(infoField("type"), "apfs");
    EXPECT_EQ(infoField("label"), "Archive");
    EXPECT_NE(json.find("\"name\": \"Archive\""), std::string::npos) << json;
    std::string uuid = field("uuid");
    // The JSON has the UUID with dashes and perhaps capitals, while info prints bare lowercase hex
    // digits.
    uuid.erase(std::remove(uuid.begin(), uuid.end(), '-'), uuid.end());
    std::transform(uuid.begin(), uuid.end(), uuid.begin(), ::tolower);
    EXPECT_EQ(infoField("serial"), uuid);
    ASSERT_EQ(RunShell("VOZDFS=" + Quote(kVozdfs) + " " +
                           Quote(std::string(SCRIPTS_DIR) + "/check-sample-mac") + " " +
                           Quote(mac) + " 2>&1",
                       &out),
              0)
        << out;
    // The exit status alone would not show that fewer files were looked at, so the count is
    // pinned; it changes with the sample's content.
    EXPECT_NE(out.find("ok: files (21)"), std::string::npos) << out;
}

}  // namespace
