// A host tree through vozdfs and back: nested folders, files from 0 bytes
// to 50 MiB, names of 1 to 255 UTF-16 units (non-ASCII letters, a
// character outside the BMP), symbolic links (relative, absolute, dangling,
// to a folder). Put on a fresh volume, then every later command mounts it
// anew: sums equal sha256sum's of the host files, ls lists the tree with
// its links and sizes, the link targets read back as their bytes, the
// check finds it clean with the counts find gives, and the page walker
// finds the image sound, and the metadata survey holds every page the
// walker reaches. The reading commands change no byte.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "enginetest/file_device.h"
#include "enginetest/message_sink.h"
#include "enginetest/mounted_volume.h"
#include "platform/testing/sha256.h"
#include "platform/testing/tools.h"
#include "vozd/src/fs_options.h"
#include "vozd/src/refs/refs.h"
#include "vozd/src/refs/tests/refs1_fs_kit.h"
#include "vozd/src/refs/tests/volume_driver.h"

namespace {

using namespace VOZD;
using plat::testing::Quote;
using plat::testing::RunShellStdout;
using plat::testing::SparseSha256Of;
using plat::testing::TempDir;

// Used for the file sizes past 200000 bytes; held as size_t so that 50 * kMiB is computed at full
// width.
constexpr size_t kMiB = size_t{1} << 20;

// Steps a 32-bit linear congruential generator once per byte and keeps bits 16 to 23, as the
// lowest bits of such a generator have very short periods. Unsigned wrap-around is part of the
// arithmetic. The same n and seed give the same bytes on every run; MakeHostTree gives each
// patterned file its own seed, so contents swapped between files would show in the sums.
std::string Pattern(size_t n, uint32_t seed) {
    std::string s(n, '\0');
    uint32_t x = seed * 2654435761u + 7;
    for (size_t i = 0; i < n; ++i) {
        x = x * 1103515245u + 12345u;
        s[i] = char(x >> 16);
    }
    return s;
}

// The count is of repetitions, not bytes: a 36-byte unit repeated 7 times gives 252 bytes.
std::string Repeat(const std::string& unit, size_t n) {
    std::string s;
    for (size_t i = 0; i < n; ++i) {
        s += unit;
    }
    return s;
}

// Empty text gives no parts, and a delimiter at the very end adds no empty part, so command output
// that ends in a newline yields just its lines. A leading or doubled delimiter does give an empty
// part: "/a" split by '/' is "" and "a".
std::vector<std::string> Split(const std::string& text, char by) {
    std::vector<std::string> parts;
    std::string part;
    std::istringstream in(text);
    while (std::getline(in, part, by)) {
        parts.push_back(part);
    }
    return parts;
}

// sha256sum's answer for every regular file below `root`, by "/path".
std::map<std::string, std::string> HostSums(const std::string& root) {
    std::string out;
    // NUL-separated names keep paths with spaces, such as "big/one block", in one piece on their
    // way through xargs. Because find does not follow links here, -type f leaves symbolic links
    // out.
    EXPECT_EQ(RunShellStdout(
                  "cd " + Quote(root) + " && find . -type f -print0 | xargs -0 -r sha256sum", &out),
              0);
    std::map<std::string, std::string> sums;
    for (const std::string& line : Split(out, '\n')) {
        // A line is 64 hash digits, two spaces and then "./path". Skipping 67 characters drops the
        // dot as well, so "./x" is stored under "/x", the form vozdfs prints. Shorter lines hold
        // no path and are passed over.
        if (line.size() > 67) {
            sums[line.substr(67)] = line.substr(0, 64);  // "HASH  ./path"
        }
    }
    return sums;
}

// find's kind (d, f, l) and size of everything below `root`, by "/path".
std::map<std::string, std::pair<char, uint64_t>> HostTree(const std::string& root) {
    std::string out;
    // The root is left out by -mindepth 1. %P prints the path without its starting point and
    // without a leading slash, which is why "/" is put in front below.
    EXPECT_EQ(RunShellStdout(
                  "cd " + Quote(root) + " && find . -mindepth 1 -printf '%y\\t%s\\t%P\\n'", &out),
              0);
    std::map<std::string, std::pair<char, uint64_t>> tree;
    for (const std::string& line : Split(out, '\n')) {
        const auto f = Split(line, '\t');
        if (f.size() == 3) {
            tree["/" + f[2]] = {f[0][0], std::stoull(f[1])};
        }
    }
    return tree;
}

// SetUp decides whether the test can run at all and fills in the tool; MakeHostTree then fills
// host and links, which the test compares the volume against.
class RoundTrip : public ::testing::Test {
public:
    void SetUp() override {
        tool = refs1_fs_test::Vozdfs();
        if (tool.empty()) {
            GTEST_SKIP() << "vozdfs is not part of this build";
        }
        ORV_REQUIRE_TOOL("sha256sum", "find", "xargs");
        const std::string missing = volume_test::WalkerMissing();
        if (!missing.empty()) {
            ORV_TOOL_MISSING(missing);
        }
    }

    // Standard error is folded into the output, so a failed assertion can print the reason. It
    // also means that a stray diagnostic would reach the field-count checks on the sums and ls
    // lines and fail there. Callers quote their own paths, since args holds several words.
    int Run(const std::string& args, std::string* out) {
        return RunShellStdout(Quote(tool) + " " + args + " 2>&1", out);
    }

    // Builds the source tree on the host. It returns void because the ASSERT macros leave a
    // function by a bare return.
    void MakeHostTree() {
        host = dir / "tree";
        const std::string longAscii = "L" + Repeat("0123456789abcdefghijklmnopqrstuvwxyz", 7);
        ASSERT_EQ(longAscii.size(), 253u);
        name255 = longAscii + "Zz";            // 255 units, 255 bytes: the longest name
        // Linux limits a file name to 255 bytes, so with three bytes per character 85 is the most
        // the host can hold.
        nameCjk = Repeat("\xE6\x97\xA5", 85);  // 85 units in 255 bytes
        // The literal is split before the "e" on purpose: a \x escape takes every hexadecimal
        // digit that follows, so "\x9F" and "e" written together would be read as one escape.
        const std::string mixed =
            "Gr\xC3\xB6\xC3\x9F"
            "e \xC3\xB1 \xE6\x97\xA5\xE6\x9C\xAC "
            "\xF0\x9F\x98\x80.bin";  // a pair of surrogates at the end
        // Several sizes sit on or beside powers of two: 4095, 16384, 65536, 65537 and 1 MiB + 3.
        // One file is empty and one has a single byte.
        const std::vector<std::pair<std::string, std::string>> files = {
            {"x", "1"},
            {"empty", ""},
            {"dir/sub/deeper/deepest/leaf", Pattern(4095, 1)},
            {"dir/" + name255, Pattern(16384, 2)},
            {"dir/" + mixed, Pattern(65537, 3)},
            {"dir/sub/" + nameCjk, Pattern(kMiB + 3, 4)},
            {"dir/sub/\xC3\x84rger", Pattern(200000, 5)},
            {"big/fifty", Pattern(50 * kMiB, 6)},
            {"big/one block", Pattern(16384 * 4, 7)},
        };
        // Folders come first because the files and links below are created inside them. "hollow"
        // never receives an entry and so covers an empty folder.
        ASSERT_EQ(RunShellStdout("mkdir -p " + Quote(host + "/dir/sub/deeper/deepest") + " " +
                                 Quote(host + "/big") + " " + Quote(host + "/hollow")),
                  0);
        for (const auto& [path, data] : files) {
            ASSERT_TRUE(plat::testing::WriteFile(host + "/" + path, data)) << path;
        }
        // Paths are relative and carry no leading slash, so splitting one by '/' later gives no
        // empty first part.
        links = {
            {"link_to_dir", "dir/sub/deeper"},        {"dir/link_up", "../x"},
            {"dir/sub/absolute", "/etc/passwd"},      {"dangling", "nowhere/at/all"},
            {"dir/\xC3\xA4_link", "../dir/" + mixed},
        };
        for (const auto& [path, target] : links) {
            // symlink stores the target as text and does not look it up, so the dangling target
            // needs nothing behind it.
            ASSERT_EQ(::symlink(target.c_str(), (host + "/" + path).c_str()), 0) << path;
        }
    }

    std::string tool;
    TempDir dir;
    std::string host;
    std::string name255;
    std::string nameCjk;
    std::map<std::string, std::string> links;  // path -> target
    // The in-process mount and check below borrow these services and the clock; as fixture members
    // they outlive those locals.
    testing_services::EngineServices svc;
    testing_vol::FixedTime clock;
};

TEST_F(RoundTrip, HostTreeComesBackWhole) {
    MakeHostTree();
    const std::string image = dir / "rt.img";
    std::string out;
    ASSERT_EQ(Run("format " + Quote(image) + " 1G --refs1 --label RoundTrip", &out), 0) << out;
    // The contents of the host folder must land directly in the root: every comparison below
    // expects host/x to come back as "/x".
    ASSERT_EQ(Run("put " + Quote(image) + " " + Quote(host) + " /", &out), 0) << out;

    // From here every command mounts the volume anew, and none of these
    // changes a byte.
    const std::string written = SparseSha256Of(image);
    // Two empty hashes would compare equal at the end of the test and prove nothing, so an empty
    // one stops it here.
    ASSERT_FALSE(written.empty());

    ASSERT_EQ(Run("sums " + Quote(image), &out), 0) << out;
    std::map<std::string, std::string> sums;
    for (const std::string& line : Split(out, '\n')) {
        const auto f = Split(line, '\t');
        // Exactly a hash and a path, separated by a tab.
        ASSERT_EQ(f.size(), 2u) << line;
        sums[f[1]] = f[0];
    }
    EXPECT_EQ(sums, HostSums(host));

    ASSERT_EQ(Run("ls -R " + Quote(image), &out), 0) << out;
    std::map<std::string, std::pair<char, uint64_t>> listed;
    std::set<uint64_t> ids;
    for (const std::string& line : Split(out, '\n')) {
        const auto f = Split(line, '\t');
        ASSERT_EQ(f.size(), 4u) << line;
        // The fields are kind, id, size and path, in that order.
        listed[f[3]] = {f[0][0], std::stoull(f[2])};
        EXPECT_TRUE(ids.insert(std::stoull(f[1])).second) << "id listed twice: " << line;
    }
    const auto tree = HostTree(host);
    // Equal counts here, together with finding every host path in the loop below, also rule out
    // extra entries on the volume.
    ASSERT_EQ(listed.size(), tree.size()) << out;
    uint64_t hostFiles = 0;
    uint64_t hostDirs = 0;
    uint64_t hostLinks = 0;
    for (const auto& [path, entry] : tree) {
        const auto it = listed.find(path);
        ASSERT_NE(it, listed.end()) << path << " is not listed";
        EXPECT_EQ(it->second.first, entry.first) << path;
        // Only files have their sizes compared: a folder's size depends on the host's file system,
        // and links are checked by their targets further down.
        if (entry.first == 'f') {
            EXPECT_EQ(it->second.second, entry.second) << path;
            ++hostFiles;
        } else if (entry.first == 'd') {
            ++hostDirs;
        } else {
            ++hostLinks;
        }
    }
    EXPECT_EQ(hostLinks, links.size());

    // The link targets are their bytes, read back without being followed.
    {
        // The inner block ends this mount before the check opens the same image.
        testing_dev::FileDevice::Options o;
        o.create = false;
        o.readOnly = true;
        testing_vol::DriverMount<CFileSystem, testing_dev::FileDevice> mount(
            CreateFsRefs1(svc.mm, svc.strings, &clock, svc.log), image, o);
        ASSERT_EQ(mount.Mount(), api::kOk) << svc.Lines();
        for (const auto& [path, target] : links) {
            SCOPED_TRACE(path);
            CDir* at = mount.fs->GetRoot();
            std::vector<CDir*> opened;
            const auto parts = Split(path, '/');
            // Opens every component but the last as a folder. For "dir/sub/absolute" that is dir,
            // then sub; for "dangling" nothing is opened and the link is looked up in the root.
            for (size_t i = 0; i + 1 < parts.size(); ++i) {
                CDir* next = nullptr;
                ASSERT_EQ(at->OpenDir(kNameUtf8, parts[i].data(), uint32_t(parts[i].size()), &next),
                          api::kOk);
                opened.push_back(next);
                at = next;
            }
            char buffer[512] = {};
            uint32_t length = 0;
            const std::string& name = parts.back();
            CFSObject* link = nullptr;
            ASSERT_EQ(at->Open(kNameUtf8, name.data(), uint32_t(name.size()), &link, nullptr),
                      api::kOk);
            EXPECT_EQ(link->ReadSymLink(buffer, sizeof buffer, &length), api::kOk);
            // The length comes from the driver, so it is capped at the buffer size before use; no
            // terminating zero is relied on.
            EXPECT_EQ(std::string(buffer, std::min<size_t>(length, sizeof buffer)), target);
            EXPECT_EQ(at->Close(link), api::kOk);
            // Folders are closed innermost first, after the link in them, and each parent is
            // fetched before its child is closed. The root was not opened here, so it is not
            // closed either.
            for (auto d = opened.rbegin(); d != opened.rend(); ++d) {
                CDir* parent = (*d)->GetParent();
                parent->CloseDir(*d);
            }
        }
    }

    // The check: clean through vozdfs, and in-process with the counts.
    ASSERT_EQ(Run("check " + Quote(image), &out), 0) << out;
    EXPECT_NE(out.find("status: 0"), std::string::npos) << out;
    {
        testing_dev::FileDevice::Options o;
        o.create = false;
        o.readOnly = true;
        testing_dev::FileDevice device(image, o);
        testing_dev::MessageSink sink;
        CHKDSK_INFO info{};
        ASSERT_EQ(CheckRefs(svc.mm, &device, svc.strings, &clock, &sink, svc.log, nullptr, &info),
                  api::kOk)
            << svc.Lines();
        EXPECT_EQ(info.Status, kCheckClean);
        // The check counts links among the files: 9 files and 5 links give 14. The 6 folders
        // exclude the root, as HostTree does.
        EXPECT_EQ(info.Files, hostFiles + hostLinks);
        EXPECT_EQ(info.Directories, hostDirs);
    }

    std::string faults;
    EXPECT_EQ(volume_test::RunWalker(image, &faults), 0) << faults;

    // The metadata survey of this fuller tree holds every page the walker
    // reaches.
    ASSERT_EQ(Run("metabitmap " + Quote(image), &out), 0) << out;
    std::set<uint64_t> marked;
    for (const std::string& line : Split(out, '\n')) {
        // Only lines such as "5-7" are ranges, with both ends included: 5, 6 and 7. Lines without
        // a dash or with a tab are other output.
        const size_t dash = line.find('-');
        if (dash == std::string::npos || line.find('\t') != std::string::npos) {
            continue;
        }
        const uint64_t from = std::stoull(line.substr(0, dash));
        const uint64_t to = std::stoull(line.substr(dash + 1));
        for (uint64_t b = from; b <= to; ++b) {
            marked.insert(b);
        }
    }
    std::string pages;
    ASSERT_EQ(RunShellStdout("/usr/bin/python3 " + Quote(refs1_test::WalkerPath()) + " --pages " +
                                 Quote(image),
                             &pages),
              0)
        << pages;
    uint64_t reached = 0;
    for (const std::string& line : Split(pages, '\n')) {
        if (!line.empty()) {
            ++reached;
            EXPECT_EQ(marked.count(std::stoull(line)), 1u) << "page " << line << " not surveyed";
        }
    }
    // With an empty page list the loop above would pass without checking anything.
    EXPECT_GT(reached, 20u);
    EXPECT_EQ(SparseSha256Of(image), written) << "a reading command wrote to the image";
}

}  // namespace
