// orv_arc's winpe command: files join an xorriso boot image under their
// base names in capitals, the image lists and extracts them beside its own,
// and a refusal leaves no output.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "archive/tools/orv_arc_commands.h"
#include "platform/testing/sha256.h"
#include "platform/testing/tools.h"

namespace {

using plat::testing::Quote;
using plat::testing::ReadFile;
using plat::testing::RunShell;
using plat::testing::RunShellStdout;
using plat::testing::TempDir;
using plat::testing::WriteFile;

int RunWinpe(std::vector<std::string> args) {
    std::vector<char*> argv;
    for (auto& a : args) {
        argv.push_back(a.data());
    }
    return OrvArcWinpe(int(argv.size()), argv.data());
}

// The command in a child whose files may not grow past `limit` bytes: its
// writes fail there as on a full disk. The child's exit status.
int RunLimited(std::vector<std::string> args, rlim_t limit) {
    const pid_t pid = fork();
    if (pid == 0) {
        signal(SIGXFSZ, SIG_IGN);
        const rlimit r{limit, limit};
        setrlimit(RLIMIT_FSIZE, &r);
        std::fclose(stderr);
        _exit(RunWinpe(std::move(args)));
    }
    int status = 0;
    if (pid < 0 || waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) {
        return -1;
    }
    return WEXITSTATUS(status);
}

bool Exists(const std::string& path) {
    return RunShell("test -e " + Quote(path)) == 0;
}

TEST(OrvArcWinpe, AddsFilesAndRefusesWithoutOutput) {
    ORV_REQUIRE_TOOL("xorriso", "isoinfo", "osirrox");
    TempDir dir;
    const std::string src = dir / "src";
    ASSERT_EQ(RunShell("mkdir -p " + Quote(src) + " && head -c 4096 /dev/urandom > " +
                       Quote(src + "/BOOT.IMG") + " && echo winpe > " + Quote(src + "/README.TXT")),
              0);
    const std::string iso = dir / "winpe.iso";
    ASSERT_EQ(RunShell("xorriso -as mkisofs -b BOOT.IMG -no-emul-boot -o " + Quote(iso) + " " +
                       Quote(src) + " 2>/dev/null"),
              0);
    const std::string before = plat::testing::Sha256Of(iso);
    // An archive of a few sectors and one of several chunks of output.
    const std::string a = dir / "disk.vbf";
    const std::string b = dir / "disk.001";
    ASSERT_EQ(RunShell("head -c 5000 /dev/urandom > " + Quote(a) + " && head -c 1234567 " +
                       "/dev/urandom > " + Quote(b)),
              0);
    const std::string out = dir / "out.iso";
    ASSERT_EQ(RunWinpe({iso, out, a, b}), 0);
    EXPECT_EQ(plat::testing::Sha256Of(iso), before);  // the image is only read

    std::string listing;
    ASSERT_EQ(RunShellStdout("isoinfo -l -i " + Quote(out), &listing), 0);
    for (const char* name : {"BOOT.IMG;1", "README.TXT;1", "DISK.VBF;1", "DISK.001;1"}) {
        EXPECT_NE(listing.find(name), std::string::npos) << name << "\n" << listing;
    }
    for (const auto& [inner, file] : {std::pair{"/DISK.VBF", a}, std::pair{"/DISK.001", b}}) {
        const std::string got = dir / "got";
        ASSERT_EQ(RunShell("osirrox -indev " + Quote(out) + " -extract " + inner + " " +
                           Quote(got) + " 2>/dev/null"),
                  0);
        EXPECT_EQ(ReadFile(got), ReadFile(file)) << inner;
        RunShell("rm -f " + Quote(got));
    }
    // The output ends with the last file's last sector.
    const uint64_t size = ReadFile(out).size();
    EXPECT_EQ(size % 2048, 0u);
    EXPECT_GE(size, ReadFile(iso).size() + 5000 + 1234567);
    EXPECT_LT(size, ReadFile(iso).size() + 5000 + 1234567 + 3 * 2048);

    // Writes that fail at every point of the output leave no output; with
    // room for all of it the output is the same.
    const std::string cut = dir / "cut.iso";
    for (uint64_t limit = 0; limit <= size; limit += 256 * 1024 + 4096) {
        EXPECT_EQ(RunLimited({iso, cut, a, b}, rlim_t(limit)), 1) << limit;
        EXPECT_FALSE(Exists(cut)) << limit;
        EXPECT_FALSE(Exists(cut + ".part")) << limit;
    }
    ASSERT_EQ(RunLimited({iso, cut, a, b}, rlim_t(size)), 0);
    std::string x = ReadFile(cut), y = ReadFile(out);
    ASSERT_EQ(x.size(), y.size());
    // The descriptor and the new records carry the time of writing: the
    // rest is the same.
    x.replace(16 * 2048 + 830, 17, 17, '\0');
    y.replace(16 * 2048 + 830, 17, 17, '\0');
    const auto* pvd = reinterpret_cast<const uint8_t*>(y.data()) + 16 * 2048;
    const uint32_t root = uint32_t(pvd[158] | pvd[159] << 8 | pvd[160] << 16 | pvd[161] << 24);
    const uint32_t rootBytes = uint32_t(pvd[166] | pvd[167] << 8 | pvd[168] << 16 | pvd[169] << 24);
    ASSERT_LE(uint64_t(root) * 2048 + rootBytes, y.size());
    x.replace(size_t(root) * 2048, rootBytes, rootBytes, '\0');
    y.replace(size_t(root) * 2048, rootBytes, rootBytes, '\0');
    EXPECT_TRUE(x == y);

    // Refusals: a name the image has, a missing file, a damaged image, too
    // few arguments. None leaves an output behind.
    const std::string readme = dir / "readme.txt";
    ASSERT_TRUE(WriteFile(readme, "clash"));
    std::string damaged = ReadFile(iso);
    damaged[16 * 2048 + 1] = 'X';
    ASSERT_TRUE(WriteFile(dir / "damaged.iso", damaged));
    const std::string refused = dir / "refused.iso";
    const std::vector<std::vector<std::string>> cases = {
        {iso, refused, a, readme},
        {iso, refused, dir / "absent"},
        {iso, refused, dir.path()},
        {dir / "damaged.iso", refused, a},
        {iso, refused},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(RunWinpe(c), 1) << c.back();
        EXPECT_FALSE(Exists(refused)) << c.back();
        EXPECT_FALSE(Exists(refused + ".part")) << c.back();
    }
}

}  // namespace
