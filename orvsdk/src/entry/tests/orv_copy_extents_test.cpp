// orv_copy disk-extents: act 32 through the engine on a simulated Mac. The
// target reads as the source's layout to sgdisk and sfdisk, the data of the
// copied layout's partitions is untouched (cmp), a refusal writes nothing,
// and a power cut after any write leaves the source and the data as they
// were while a second run completes the copy.
#include <gtest/gtest.h>

#include <regex>
#include <string>
#include <utility>
#include <vector>

#include "orv_copy_testkit.h"
#include "testing/sha256.h"
#include "testing/tools.h"

namespace {

using orvcopytest::Sh;
using orvcopytest::Stdout;
using plat::testing::Quote;

// The partition rows of each tool.
std::string Layout(const std::string& image) {
    // Only the rows are kept, because the lines above "Number" and the device name before each
    // colon belong to the image itself and would differ between two disks with the same layout.
    return Stdout("sgdisk -p " + Quote(image) + " 2>/dev/null | sed -n '/^Number/,$p'; sfdisk -d " +
                  Quote(image) + " 2>/dev/null | grep start= | sed 's/^[^:]*://'");
}

// [first, count] of each partition sfdisk lists, containers left out.
std::vector<std::pair<uint64_t, uint64_t>> Areas(const std::string& image) {
    const std::string json = Stdout("sfdisk -J " + Quote(image) + " 2>/dev/null");
    // The type pattern takes hex digits and hyphens, so it matches an MBR type such as "7" as well
    // as a GPT type GUID. Start and size are in sectors.
    const std::regex entry(
        "\"start\":\\s*(\\d+),\\s*\"size\":\\s*(\\d+),\\s*\"type\":\\s*\"([0-9a-fA-F-]+)\"");
    std::vector<std::pair<uint64_t, uint64_t>> out;
    for (std::sregex_iterator i(json.begin(), json.end(), entry), e; i != e; ++i) {
        const std::string type = (*i)[3];
        // An extended partition spans the tables of its logical ones, which the copy has to write,
        // so comparing it as data would fail. With 8192,20480 as the container, only the area at
        // 10240 inside it is listed.
        if (type != "5" && type != "f" && type != "85" && type != "ee") {
            out.emplace_back(std::stoull((*i)[1]), std::stoull((*i)[2]));
        }
    }
    return out;
}

// cmp over each area of the two images.
bool AreasEqual(const std::string& a, const std::string& b,
                const std::vector<std::pair<uint64_t, uint64_t>>& areas) {
    for (auto [first, count] : areas) {
        // cmp counts in bytes, so sector 2048 becomes offset 1048576. An area that cmp cannot read
        // gives a nonzero exit too and counts as different; an empty list gives true.
        const std::string skip = std::to_string(first * 512);
        if (Sh("cmp -s -i " + skip + ":" + skip + " -n " + std::to_string(count * 512) + " " +
               Quote(a) + " " + Quote(b))
                .rc != 0) {
            return false;
        }
    }
    return true;
}

class OrvCopyExtents : public ::testing::Test {
protected:
    // Random bytes make a stray write show up in cmp or the SHA-256, where a blank image would
    // hide a write of zeros. 16 MiB is 32768 sectors.
    std::string Noise(const char* name, int mib) {
        const std::string path = m_dir / name;
        EXPECT_EQ(Sh("head -c " + std::to_string(mib) + "M /dev/urandom > " + Quote(path)).rc, 0);
        return path;
    }
    // env goes in front of the command as a shell assignment and holds for this one run. stderr is
    // joined to the output, so the tests can look for status codes in it.
    orvcopytest::Outcome Run(const std::string& source, const std::string& target,
                             const std::string& env = "") {
        return Sh("cd " + Quote(m_dir.path()) + " && " + env + " " + orvcopytest::kTool +
                  " disk-extents " + Quote(source) + " " + Quote(target) + " 2>&1");
    }
    plat::testing::TempDir m_dir;
};

TEST_F(OrvCopyExtents, LayoutsOfBothStyles) {
    ORV_REQUIRE_TOOL("sgdisk", "sfdisk", "cmp");
    // The @ stands for the image path. The first source needs both its GPT and its MBR reproduced,
    // the second a chain of logical partitions inside 8192 to 28671.
    const std::pair<const char*, std::string> sources[] = {
        {"GPT with a hybrid MBR",
         "sgdisk -n 1:2048:+4M -t 1:ef00 -n 2:0:+4M -t 2:af00 -n 3:0:0 -t 3:0700 -h 2:3 @"},
        {"MBR with logical partitions",
         "printf 'label: dos\\n2048,6144,7\\n8192,20480,5\\n10240,4096,83\\n16384,4096,83\\n' | "
         "sfdisk -q @"},
    };
    for (const auto& [name, make] : sources) {
        SCOPED_TRACE(name);
        const std::string source = Noise("source.img", 16);
        const std::string target = Noise("target.img", 16);
        ASSERT_EQ(Sh(std::regex_replace(make, std::regex("@"), Quote(source)) + " >/dev/null").rc,
                  0);
        // The target starts with a different table, so equal layouts afterwards can only come from
        // the copy.
        ASSERT_EQ(Sh("printf 'label: dos\\n4096,8192,c\\n' | sfdisk -q " + Quote(target)).rc, 0);
        const std::string before = m_dir / "before.img";
        ASSERT_EQ(Sh("cp " + Quote(target) + " " + Quote(before)).rc, 0);
        const std::string sourceSha = plat::testing::Sha256Of(source);

        const auto o = Run(source, target);
        ASSERT_EQ(o.rc, 0) << o.out;
        EXPECT_NE(o.out.find("disk-extents: 0x00000000"), std::string::npos) << o.out;
        EXPECT_EQ(Layout(target), Layout(source));
        EXPECT_EQ(plat::testing::Sha256Of(source), sourceSha);
        // The areas come from the source's layout, but both images are the target, before and
        // after: the new partitions must still hold the target's own noise.
        EXPECT_TRUE(AreasEqual(before, target, Areas(source)));
    }
}

TEST_F(OrvCopyExtents, SmallerTargetRefused) {
    ORV_REQUIRE_TOOL("sgdisk");
    const std::string source = Noise("source.img", 16);
    // The source partition runs to the end of 32768 sectors, and this disk has only 16384.
    const std::string target = Noise("target.img", 8);
    ASSERT_EQ(Sh("sgdisk -n 1:2048:0 " + Quote(source) + " >/dev/null").rc, 0);
    ASSERT_EQ(Sh("sgdisk -n 1:2048:0 " + Quote(target) + " >/dev/null").rc, 0);
    const std::string sha = plat::testing::Sha256Of(target);
    const auto o = Run(source, target);
    EXPECT_EQ(o.rc, 1) << o.out;
    EXPECT_NE(o.out.find("0x00011133"), std::string::npos) << o.out;
    EXPECT_EQ(plat::testing::Sha256Of(target), sha);
}

TEST_F(OrvCopyExtents, PowerCutAfterEachWrite) {
    ORV_REQUIRE_TOOL("sgdisk", "sfdisk", "cmp");
    const std::string source = Noise("source.img", 16);
    const std::string base = Noise("base.img", 16);
    const std::string target = m_dir / "target.img";
    ASSERT_EQ(
        Sh("printf 'label: dos\\n2048,6144,7\\n8192,20480,5\\n10240,4096,83\\n' | sfdisk -q " +
           Quote(source))
            .rc,
        0);
    ASSERT_EQ(Sh("sgdisk -n 1:2048:+4M -n 2:0:0 " + Quote(base) + " >/dev/null").rc, 0);
    const std::string sourceSha = plat::testing::Sha256Of(source);
    const auto areas = Areas(source);
    const std::string wanted = Layout(source);
    bool done = false;
    // Each turn starts from the same base image and cuts one write later. The sweep ends at the
    // first k the copy outlasts, when it exits with 0.
    for (int k = 1; k < 64 && !done; ++k) {
        SCOPED_TRACE(k);
        ASSERT_EQ(Sh("cp " + Quote(base) + " " + Quote(target)).rc, 0);
        const auto o = Run(source, target, "SIMMAC_POWER_CUT_AFTER_WRITES=" + std::to_string(k));
        done = o.rc == 0;
        if (!done) {
            // 86 is the exit code of a simulated cut; another nonzero code is a real failure of
            // the copy.
            ASSERT_EQ(o.rc, 86) << o.out;
        }
        EXPECT_EQ(plat::testing::Sha256Of(source), sourceSha);
        EXPECT_TRUE(AreasEqual(base, target, areas));
        // sgdisk may reject a half-written table, but must not crash on it: a shell reports death
        // by a signal as 128 plus its number.
        EXPECT_LT(Sh("sgdisk -p " + Quote(target)).rc, 128);
        if (!done) {
            // The second run works on the target as the cut left it, without the variable, so it
            // can finish.
            const auto again = Run(source, target);
            ASSERT_EQ(again.rc, 0) << again.out;
        }
        EXPECT_EQ(Layout(target), wanted);
        EXPECT_TRUE(AreasEqual(base, target, areas));
    }
    // Fails if 63 writes were not enough, since the later cut points would then be untested.
    EXPECT_TRUE(done);
}

}  // namespace
