// orv_arc link: the link it writes opens to the archive and template it
// was given, from relative arguments too; a wrong call writes nothing.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <string>

#include "testing/tools.h"
#include "vbfrwb/src/tests/vbf_kit.h"
#include "vbfrwb/src/vbflnk.h"

namespace {

using plat::testing::Quote;
using plat::testing::RunShell;
using plat::testing::TempDir;

TEST(OrvArcLink, WritesALinkThatOpens) {
    TempDir tmp;
    vbftest::Memory mem;
    vbftest::Log log;
    core::HostFileIo io;
    const std::string tool = ORV_ARC_TOOL;
    std::string out;
    ASSERT_EQ(RunShell("cd " + Quote(tmp.path()) + " && " + Quote(tool) +
                           " link l.lnk arc/a.vbf arc/a.tpl",
                       &out),
              0)
        << out;
    VBF::VbfLink* link = nullptr;
    ASSERT_EQ(VBF::OpenVbfLink(mem.get(), &log, &io, (tmp / "l.lnk").c_str(), &link), 0u);
    EXPECT_EQ(std::string(link->GetArcPath()), tmp / "arc/a.vbf");
    EXPECT_EQ(std::string(link->GetExportPath()), tmp / "arc/a.tpl");
    link->Destroy();

    ASSERT_EQ(
        RunShell(Quote(tool) + " link " + Quote(tmp / "m.lnk") + " " + Quote("/x/a.vbf"), &out), 0)
        << out;
    ASSERT_EQ(VBF::OpenVbfLink(mem.get(), &log, &io, (tmp / "m.lnk").c_str(), &link), 0u);
    EXPECT_EQ(std::string(link->GetArcPath()), "/x/a.vbf");
    EXPECT_EQ(link->GetExportPath(), nullptr);
    link->Destroy();
}

TEST(OrvArcLink, WrongCallsFailWithTheCode) {
    TempDir tmp;
    const std::string tool = ORV_ARC_TOOL;
    std::string out;
    EXPECT_EQ(RunShell(Quote(tool) + " link " + Quote(tmp / "l.lnk") + " 2>&1", &out), 1);
    EXPECT_NE(out.find("0x210A6"), std::string::npos) << out;
    // A folder that cannot be written: the file service's code.
    EXPECT_EQ(RunShell(Quote(tool) + " link /proc/no/l.lnk /a.vbf 2>&1", &out), 1);
    EXPECT_NE(out.find("orv_arc: 0x"), std::string::npos) << out;
    struct stat st;
    EXPECT_NE(::stat((tmp / "l.lnk").c_str(), &st), 0);
}

// The link as the independent reader sees it, or "refused".
std::string ReadLink(const std::string& path) {
    std::string out;
    const int rc = RunShell("python3 " + Quote(VBF_READER) + " link " + Quote(path), &out);
    return rc == 0 ? out : "refused";
}

// orv_arc cut after its k-th write over an old link: the link reads as the
// old one or as the new one, never as anything else.
TEST(OrvArcLink, CutAfterEveryWriteKeepsTheOldLinkOrWritesTheNew) {
    ORV_REQUIRE_TOOL("python3");
    TempDir tmp;
    const std::string tool = ORV_ARC_TOOL;
    const std::string link = tmp / "l.lnk";
    std::string out;
    ASSERT_EQ(RunShell(Quote(tool) + " link " + Quote(link) + " /old/a.vbf", &out), 0) << out;
    const std::string old = ReadLink(link);
    // The relative form is from the link's folder, however deep that is.
    const std::string relative =
        std::filesystem::path("/old/a.vbf").lexically_relative(tmp.path()).string();
    ASSERT_EQ(old, "3 /old/a.vbf\n1 " + relative + "\n");
    const std::string oldBytes = plat::testing::ReadFile(link);
    std::string fresh;
    for (int k = 1;; ++k) {
        const int rc =
            RunShell(Quote(tool) + " --cut-after " + std::to_string(k) + " link " + Quote(link) +
                         " " + Quote(tmp / "new.vbf") + " " + Quote(tmp / "new.tpl"),
                     &out);
        ASSERT_TRUE(rc == 0 || rc == 99) << rc << " " << out;
        const std::string now = ReadLink(link);
        if (rc == 0) {
            fresh = now;
            break;
        }
        EXPECT_EQ(now, old) << "k=" << k;
        EXPECT_EQ(plat::testing::ReadFile(link), oldBytes) << "k=" << k;
        ASSERT_LT(k, 50);
    }
    EXPECT_EQ(fresh,
              "3 " + (tmp / "new.vbf") + "\n1 new.vbf\n4 " + (tmp / "new.tpl") + "\n2 new.tpl\n");
}

}  // namespace
