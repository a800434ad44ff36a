// Power cuts through vozdfs over a ReFS 1.x volume of our formatter: each
// changing command (put, mkdir, mv across folders, rm, write, truncate)
// is cut after its k-th device write, for every k until it runs to its
// end. After every cut the next mount works, the check finds the volume
// clean, the files the command did not touch keep their SHA-256 and the
// page walker finds every tree sound.
#include <gtest/gtest.h>

#include <cstdio>
#include <iostream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "platform/testing/sha256.h"
#include "platform/testing/tools.h"
#include "vozd/src/refs/tests/volume_driver.h"

#ifndef VOZDFS_PATH
#define VOZDFS_PATH ""
#endif

namespace {

using plat::testing::Quote;
using plat::testing::RunShell;

constexpr int kCutExit = 99;
// A command of a few files takes far fewer writes; past this the sweep
// itself has gone wrong.
constexpr int kMostWrites = 2000;

std::string Vozdfs() {
    return Quote(VOZDFS_PATH);
}

// "SHA256<TAB>/PATH" lines of vozdfs sums as a map; the exit status.
int Sums(const std::string& image, const std::string& path, std::map<std::string, std::string>* out,
         std::string* text) {
    const int status = RunShell(Vozdfs() + " sums " + Quote(image) + " " + Quote(path), text);
    out->clear();
    std::istringstream in(*text);
    for (std::string line; std::getline(in, line);) {
        const size_t tab = line.find('\t');
        if (tab == 64) {
            (*out)[line.substr(tab + 1)] = line.substr(0, tab);
        }
    }
    return status;
}

// One changing command: the command and its words after the image (HOST
// stands for the host folder of files to put) and what it leaves alone.
struct Step {
    const char* name;
    const char* command;
    std::vector<std::string> words;
    const char* untouched;  // a folder of the volume the command leaves alone
    const char* input;      // standard input, or null
};

class Refs1FsCut : public ::testing::TestWithParam<Step> {
protected:
    static void SetUpTestSuite() {
        s_tmp = new plat::testing::TempDir();
        s_base = *s_tmp / "base.img";
        s_host = *s_tmp / "host";
        std::string out;
        // The volume: /keep (never changed by any step), /d with two
        // files, /x empty, and files at the root for rm, write and truncate.
        const std::string script =
            "set -e; h=" + Quote(s_host) + "; mkdir -p $h/tree/keep/deep $h/tree/d $h/tree/x " +
            "$h/new/sub; head -c 300000 /dev/urandom >$h/tree/keep/big.bin; " +
            "printf kept >$h/tree/keep/deep/k.txt; printf one >$h/tree/d/c.txt; " +
            "head -c 40000 /dev/zero | tr '\\0' q >$h/tree/d/q.bin; " +
            "head -c 70000 /dev/urandom >$h/tree/r.bin; printf short >$h/tree/w.txt; " +
            "head -c 50000 /dev/urandom >$h/tree/t.bin; printf new >$h/new/n.txt; " +
            "head -c 90000 /dev/urandom >$h/new/sub/m.bin; " + Vozdfs() + " format " +
            Quote(s_base) + " 1G --refs1 && " + Vozdfs() + " put " + Quote(s_base) + " $h/tree /";
        s_ready = RunShell(script + " 2>&1", &out) == 0;
        s_made = out;
    }
    static void TearDownTestSuite() {
        delete s_tmp;
        s_tmp = nullptr;
    }

    static plat::testing::TempDir* s_tmp;
    static std::string s_base;
    static std::string s_host;
    static bool s_ready;
    static std::string s_made;
};

plat::testing::TempDir* Refs1FsCut::s_tmp = nullptr;
std::string Refs1FsCut::s_base;
std::string Refs1FsCut::s_host;
bool Refs1FsCut::s_ready = false;
std::string Refs1FsCut::s_made;

// After a cut or a completed command: the volume mounts, checks clean,
// walks clean, and the untouched folder holds what it held.
void ExpectSound(const std::string& image, const std::string& untouched,
                 const std::map<std::string, std::string>& kept) {
    std::string out;
    EXPECT_EQ(RunShell(Vozdfs() + " ls " + Quote(image) + " / 2>&1", &out), 0)
        << "the next mount:\n"
        << out;
    EXPECT_EQ(RunShell(Vozdfs() + " check " + Quote(image) + " 2>&1", &out), 0) << out;
    EXPECT_NE(out.find("status: 0"), std::string::npos) << out;
    std::map<std::string, std::string> now;
    EXPECT_EQ(Sums(image, untouched, &now, &out), 0) << out;
    EXPECT_EQ(now, kept) << out;
    EXPECT_EQ(volume_test::RunWalker(image, &out), 0) << out;
}

TEST_P(Refs1FsCut, EveryCutLeavesASoundVolume) {
    if (const std::string missing = volume_test::WalkerMissing(); !missing.empty()) {
        ORV_TOOL_MISSING(missing);
    }
    ASSERT_TRUE(s_ready) << s_made;
    const Step& step = GetParam();
    std::map<std::string, std::string> kept;
    std::string out;
    ASSERT_EQ(Sums(s_base, step.untouched, &kept, &out), 0) << out;
    ASSERT_FALSE(kept.empty()) << out;

    const std::string image = *s_tmp / (std::string(step.name) + ".img");
    std::string words = " " + Quote(image);
    for (std::string w : step.words) {
        if (w.rfind("HOST", 0) == 0) {
            w = s_host + w.substr(4);
        }
        words += " " + Quote(w);
    }
    const std::string input =
        step.input != nullptr ? " <" + Quote(*s_tmp / "input") : std::string(" </dev/null");
    if (step.input != nullptr) {
        ASSERT_TRUE(plat::testing::WriteFile(*s_tmp / "input", step.input));
    }
    int k = 1;
    for (; k <= kMostWrites; ++k) {
        SCOPED_TRACE(std::string(step.name) + " cut after write " + std::to_string(k));
        ASSERT_EQ(RunShell("cp --sparse=always " + Quote(s_base) + " " + Quote(image), &out), 0)
            << out;
        const int status = RunShell(Vozdfs() + " " + step.command + " --cut-after " +
                                        std::to_string(k) + words + input + " 2>&1",
                                    &out);
        const bool cut = status == kCutExit;
        if (!cut) {
            // The command ran to its end before its k-th write.
            EXPECT_EQ(status, 0) << out;
        }
        ExpectSound(image, step.untouched, kept);
        if (::testing::Test::HasFailure() || !cut) {
            break;
        }
    }
    EXPECT_GT(k, 1) << "the command wrote nothing";
    std::cout << step.name << ": cut after each of " << (k - 1) << " writes\n";
    EXPECT_LE(k, kMostWrites);
    std::remove(image.c_str());
}

const Step kSteps[] = {
    {"put", "put", {"HOST/new", "/d"}, "/keep", nullptr},
    {"mkdir", "mkdir", {"/x/m"}, "/keep", nullptr},
    {"mv", "mv", {"/d/c.txt", "/x"}, "/keep", nullptr},
    {"rm", "rm", {"/r.bin"}, "/keep", nullptr},
    {"write", "write", {"/w.txt", "3"}, "/keep", "appended across the old end\n"},
    {"truncate", "truncate", {"/t.bin", "20000"}, "/keep", nullptr},
    {"rm_tree", "rm", {"/d"}, "/keep", nullptr},
};

INSTANTIATE_TEST_SUITE_P(Steps, Refs1FsCut, ::testing::ValuesIn(kSteps),
                         [](const ::testing::TestParamInfo<Step>& info) {
                             return std::string(info.param.name);
                         });

}  // namespace
