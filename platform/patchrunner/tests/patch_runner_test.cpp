// PatchRunner as the application starts it: the program, copied into a
// small signed bundle's Resources, given one package path. What it installs
// replaces the bundle whole; whatever it refuses leaves every file of the
// bundle as it was.
#include "patchrunner/patch_runner.h"

#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <map>

#include "security/update_package.h"
#include "simmac/json.h"
#include "testing/eventually.h"
#include "testing/sha256.h"
#include "testing/tools.h"
#include "testing/update_package_kit.h"

namespace plat::patchrunner {
namespace {

using ::plat::testing::Quote;
using ::plat::testing::ReadFile;
using ::plat::testing::RunShell;
using ::plat::testing::TempDir;
using ::plat::testing::WriteFile;
using namespace ::plat::security::testing;

std::string InfoPlist(const std::string& version) {
    return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\">\n<dict>\n"
           "\t<key>CFBundleExecutable</key>\n\t<string>LarkspanX</string>\n"
           "\t<key>CFBundleIdentifier</key>\n\t<string>com.veridan-software.larkspanx</string>\n"
           "\t<key>CFBundleVersion</key>\n\t<string>" +
           version + "</string>\n</dict>\n</plist>\n";
}

// Every entry below `root` by its relative path: a file's SHA-256, a
// link's target, "dir" for a folder.
void Walk(const std::string& root, const std::string& rel,
          std::map<std::string, std::string>* out) {
    DIR* d = ::opendir((root + rel).c_str());
    if (d == nullptr) {
        return;
    }
    while (dirent* e = ::readdir(d)) {
        const std::string name = e->d_name;
        if (name == "." || name == "..") {
            continue;
        }
        const std::string path = rel + "/" + name;
        struct stat st;
        ::lstat((root + path).c_str(), &st);
        if (S_ISDIR(st.st_mode)) {
            (*out)[path] = "dir";
            Walk(root, path, out);
        } else if (S_ISLNK(st.st_mode)) {
            char target[4096];
            const ssize_t n = ::readlink((root + path).c_str(), target, sizeof target);
            (*out)[path] = "link " + std::string(target, n > 0 ? size_t(n) : 0);
        } else {
            (*out)[path] =
                ::plat::testing::Sha256Of(root + path) + " " + std::to_string(st.st_mode & 07777);
        }
    }
    ::closedir(d);
}

std::map<std::string, std::string> Tree(const std::string& root) {
    std::map<std::string, std::string> out;
    Walk(root, "", &out);
    return out;
}

class PatchRunnerTest : public ::testing::Test {
protected:
    void SetUp() override {
        ORV_REQUIRE_TOOL("openssl", "tar");
        m_bundle = m_dir / "apps/LarkspanX.app";
        m_runner = m_bundle + "/Contents/Resources/PatchRunner";
        // The old version: a program unique to this test, a resource, and
        // PatchRunner signed with the maker's team like the build signs it.
        ASSERT_EQ(
            RunShell("mkdir -p " + Quote(m_bundle + "/Contents/MacOS") + " " +
                     Quote(m_bundle + "/Contents/Resources") + " " + Quote(m_dir / "mac/run")),
            0);
        ASSERT_TRUE(WriteFile(m_bundle + "/Contents/Info.plist", InfoPlist("1.0.0")));
        ASSERT_TRUE(
            WriteFile(m_bundle + "/Contents/MacOS/LarkspanX", "#!/bin/sh\n# " + m_dir.path()));
        ASSERT_TRUE(WriteFile(m_bundle + "/Contents/Resources/old.txt", "old"));
        ASSERT_EQ(RunShell("cp " + Quote(PATCHRUNNER_PROGRAM) + " " + Quote(m_runner) +
                           " && chmod +x " + Quote(m_bundle + "/Contents/MacOS/LarkspanX")),
                  0);
        Sign(m_runner, "com.veridan-software.patchrunner");
        Sign(m_bundle, "com.veridan-software.larkspanx");

        // The new version, packed as a package carries it.
        const std::string fresh = m_dir / "new/LarkspanX.app";
        ASSERT_EQ(RunShell("mkdir -p " + Quote(fresh + "/Contents/MacOS") + " " +
                           Quote(fresh + "/Contents/Resources")),
                  0);
        ASSERT_TRUE(WriteFile(fresh + "/Contents/Info.plist", InfoPlist("2.5.0")));
        ASSERT_TRUE(WriteFile(fresh + "/Contents/MacOS/LarkspanX", "#!/bin/sh\n# new"));
        ASSERT_TRUE(WriteFile(fresh + "/Contents/Resources/new.txt", "new"));
        ASSERT_EQ(::symlink("new.txt", (fresh + "/Contents/Resources/link").c_str()), 0);
        ASSERT_EQ(
            RunShell("chmod 755 " + Quote(fresh + "/Contents/MacOS/LarkspanX") + " && tar -C " +
                     Quote(m_dir / "new") + " -czf " + Quote(m_payload) + " LarkspanX.app"),
            0);
    }

    void Sign(const std::string& path, const std::string& identifier) {
        std::string log;
        ASSERT_EQ(RunShell("SIMMAC_SIGNATURES=" + Quote(m_store) + " " + Quote(SIM_CODESIGN) +
                               " sign --team " MAKER_TEAM " --identifier " + identifier + " " +
                               Quote(path),
                           &log),
                  0)
            << log;
    }

    // The package file signed by `signer` in a private folder of its own.
    std::string Package(const std::string& content, const Identity& signer) {
        std::string log;
        const std::string signed_ = m_dir / ("signed" + std::to_string(++m_packages));
        EXPECT_TRUE(SignPackage(content, signer, signed_, &log)) << log;
        std::string error;
        std::optional<std::string> moved =
            security::MovePackageIntoPrivateFolder(signed_, m_dir.path(), &error);
        EXPECT_TRUE(moved) << error;
        return moved.value_or("");
    }

    // PatchRunner with these arguments (already quoted), as the workspace
    // starts it; its exit status.
    int Run(const std::string& arguments, const std::string& program = "") {
        return RunShell("SIMMAC_ROOT=" + Quote(m_dir / "mac") +
                            " SIMMAC_SIGNATURES=" + Quote(m_store) + " " +
                            Quote(program.empty() ? m_runner : program) + " " + arguments,
                        &m_output);
    }

    // The last line of run/patchrunner.log.
    json::Value LastLog() {
        std::string text = ReadFile(m_dir / "mac/run/patchrunner.log");
        EXPECT_FALSE(text.empty());
        text.pop_back();
        std::string error;
        auto doc = json::Parse(text.substr(text.rfind('\n') + 1), &error);
        EXPECT_TRUE(doc) << error;
        return doc.value_or(json::Value::Object());
    }

    bool Exists(const std::string& path) { return ::access(path.c_str(), F_OK) == 0; }

    TempDir m_dir;
    std::string m_store = m_dir / "signatures";
    std::string m_bundle;
    std::string m_runner;
    std::string m_payload = m_dir / "payload.tar.gz";
    std::string m_output;
    int m_packages = 0;
};

TEST_F(PatchRunnerTest, InstallsTheNewBundleInPlaceOfTheOld) {
    const std::string package = Package(m_payload, MakerSigner(SIGNING_DIR));
    const std::string folder = package.substr(0, package.rfind('/'));
    ASSERT_EQ(Run(Quote(package)), 0) << m_output;
    EXPECT_EQ(ReadFile(m_bundle + "/Contents/Info.plist"), InfoPlist("2.5.0"));
    EXPECT_EQ(ReadFile(m_bundle + "/Contents/Resources/new.txt"), "new");
    EXPECT_FALSE(Exists(m_bundle + "/Contents/Resources/old.txt"))
        << "the old bundle is gone whole";
    char target[64] = {};
    ASSERT_GT(
        ::readlink((m_bundle + "/Contents/Resources/link").c_str(), target, sizeof target - 1), 0);
    EXPECT_STREQ(target, "new.txt");
    struct stat st;
    ASSERT_EQ(::stat((m_bundle + "/Contents/MacOS/LarkspanX").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0755u);
    // The package and its folder are gone, and nothing was left beside the
    // bundle.
    EXPECT_FALSE(Exists(package));
    EXPECT_FALSE(Exists(folder));
    EXPECT_EQ(Tree(m_dir / "apps").size(), Tree(m_bundle).size() + 1);

    json::Value log = LastLog();
    ASSERT_TRUE(log.Find("arguments"));
    ASSERT_EQ(log.Find("arguments")->size(), 1u);
    EXPECT_EQ((*log.Find("arguments"))[0].AsString(), package) << "exactly the package's path";
    EXPECT_EQ(log.Find("status")->AsInteger(), 0);
    EXPECT_EQ(log.Find("bundle")->AsString(), m_bundle);
}

// Started by the application, PatchRunner swaps the bundle only once the
// application has ended. (The application here is a copy of the shell as
// the bundle's program, which starts PatchRunner and looks at its own
// bundle a second later.)
TEST_F(PatchRunnerTest, WaitsForTheApplicationToEnd) {
    const std::string program = m_bundle + "/Contents/MacOS/LarkspanX";
    ASSERT_EQ(RunShell("cp /bin/sh " + Quote(program)), 0);
    Sign(m_bundle, "com.veridan-software.larkspanx");
    const std::string package = Package(m_payload, MakerSigner(SIGNING_DIR));
    const std::string script =
        Quote(m_runner) + " " + Quote(package) + " >/dev/null 2>&1 & sleep 1; cat " +
        Quote(m_bundle + "/Contents/Info.plist") + " > " + Quote(m_dir / "seen");
    ASSERT_EQ(RunShell("SIMMAC_ROOT=" + Quote(m_dir / "mac") + " SIMMAC_SIGNATURES=" +
                           Quote(m_store) + " " + Quote(program) + " -c " + Quote(script),
                       &m_output),
              0)
        << m_output;
    EXPECT_EQ(ReadFile(m_dir / "seen"), InfoPlist("1.0.0")) << "swapped under the application";
    ASSERT_TRUE(::plat::testing::Eventually([&] {
        return ReadFile(m_dir / "mac/run/patchrunner.log").find("status") != std::string::npos;
    }));
    EXPECT_EQ(LastLog().Find("status")->AsInteger(), 0)
        << ReadFile(m_dir / "mac/run/patchrunner.log");
    EXPECT_EQ(ReadFile(m_bundle + "/Contents/Info.plist"), InfoPlist("2.5.0"));
}

TEST_F(PatchRunnerTest, ARefusedPackageChangesNothingOfTheBundle) {
    std::string log;
    Identity otherCa, otherCaSigner, otherTeam;
    ASSERT_TRUE(MakeCa(m_dir.path(), "other-ca", &otherCa, &log)) << log;
    ASSERT_TRUE(Issue(m_dir.path(), "other-ca-signer", otherCa, MAKER_TEAM, "codeSigning",
                      &otherCaSigner, &log))
        << log;
    ASSERT_TRUE(Issue(m_dir.path(), "other-team", MakerCa(SIGNING_DIR), "OTHERTEAM1", "codeSigning",
                      &otherTeam, &log))
        << log;
    // Archives that are signed well but hold no bundle alone.
    const std::string two = m_dir / "two.tar.gz";
    const std::string bare = m_dir / "bare.tar.gz";
    const std::string garbage = m_dir / "garbage";
    ASSERT_EQ(
        RunShell("mkdir -p " + Quote(m_dir / "x/LarkspanX.app/Contents") + " " +
                 Quote(m_dir / "x/Other.app") + " && tar -C " + Quote(m_dir / "x") + " -czf " +
                 Quote(bare) + " LarkspanX.app && tar -C " + Quote(m_dir / "new") + " -czf " +
                 Quote(two) + " LarkspanX.app -C " + Quote(m_dir / "x") + " Other.app"),
        0);
    ASSERT_TRUE(WriteFile(garbage, "not an archive"));

    struct Case {
        const char* name;
        std::string package;
        bool deleted;
    };
    std::vector<Case> cases = {
        {"another CA", Package(m_payload, otherCaSigner), true},
        {"another team", Package(m_payload, otherTeam), true},
        {"two bundles", Package(two, MakerSigner(SIGNING_DIR)), true},
        {"no Info.plist", Package(bare, MakerSigner(SIGNING_DIR)), true},
        {"no archive", Package(garbage, MakerSigner(SIGNING_DIR)), true},
    };
    const std::string flipped = Package(m_payload, MakerSigner(SIGNING_DIR));
    ASSERT_TRUE(FlipByteWithin(flipped, ReadFile(m_payload)));
    cases.push_back({"one byte flipped", flipped, true});
    const std::string page = Package(m_payload, MakerSigner(SIGNING_DIR));
    ASSERT_TRUE(WriteFile(page, "<html><body>404 Not Found</body></html>"));
    cases.push_back({"an error page", page, true});
    // A good package in a folder others could write to is not read (nor
    // deleted: the folder is not the application's).
    ASSERT_EQ(::mkdir((m_dir / "open").c_str(), 0777), 0);
    ASSERT_EQ(::chmod((m_dir / "open").c_str(), 0777), 0);
    std::string log2;
    ASSERT_TRUE(SignPackage(m_payload, MakerSigner(SIGNING_DIR), m_dir / "open/package", &log2));
    cases.push_back({"an open folder", m_dir / "open/package", false});

    const std::map<std::string, std::string> before = Tree(m_dir / "apps");
    ASSERT_GT(before.size(), 5u);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(Run(Quote(c.package)), 1) << m_output;
        EXPECT_EQ(Tree(m_dir / "apps"), before) << "every file of the bundle as it was";
        EXPECT_EQ(Exists(c.package), !c.deleted);
        EXPECT_EQ(LastLog().Find("status")->AsInteger(), 1);
    }

    // Usage errors touch nothing either, the package included.
    const std::string good = Package(m_payload, MakerSigner(SIGNING_DIR));
    for (const std::string& arguments :
         {std::string(), Quote(good) + " " + Quote(good), std::string("''")}) {
        SCOPED_TRACE(arguments);
        EXPECT_EQ(Run(arguments), 2) << m_output;
        EXPECT_EQ(Tree(m_dir / "apps"), before);
        EXPECT_TRUE(Exists(good));
    }

    // A copy of PatchRunner that is not the maker's (one byte added) has no
    // team to take packages of.
    const std::string copy = m_bundle + "/Contents/Resources/Copy";
    ASSERT_EQ(
        RunShell("cp " + Quote(m_runner) + " " + Quote(copy) + " && printf x >> " + Quote(copy)),
        0);
    const std::map<std::string, std::string> withCopy = Tree(m_dir / "apps");
    EXPECT_EQ(Run(Quote(good), copy), 1) << m_output;
    EXPECT_EQ(Tree(m_dir / "apps"), withCopy);
    EXPECT_FALSE(Exists(good));
    // Nor does it delete a file it was given outside a private folder.
    ASSERT_TRUE(WriteFile(m_dir / "open/kept", "kept"));
    EXPECT_EQ(Run(Quote(m_dir / "open/kept"), copy), 1) << m_output;
    EXPECT_EQ(ReadFile(m_dir / "open/kept"), "kept");
}

TEST_F(PatchRunnerTest, MakeUpdatePackageMakesASignedNewVersion) {
    ORV_REQUIRE_TOOL("python3");
    const std::string package = m_dir / "made";
    ASSERT_EQ(
        RunShell("ORV_SIGNING=" + Quote(SIGNING_DIR) + " SIM_CODESIGN=" + Quote(SIM_CODESIGN) +
                     " SIMMAC_SIGNATURES=" + Quote(m_store) + " " + Quote(MAKE_UPDATE_PACKAGE) +
                     " " + Quote(m_bundle) + " 3.1.4 " + Quote(package),
                 &m_output),
        0)
        << m_output;
    // openssl takes it under the build's CA.
    EXPECT_EQ(RunShell("openssl cms -verify -binary -inform DER -purpose any -CAfile " +
                           Quote(MakerCa(SIGNING_DIR).cert) + " -in " + Quote(package) + " -out " +
                           Quote(m_dir / "made.tar.gz"),
                       &m_output),
              0)
        << m_output;
    // One byte flipped in its signed content, and openssl refuses it.
    const std::string flipped = m_dir / "made-flipped";
    ASSERT_EQ(RunShell("cp " + Quote(package) + " " + Quote(flipped)), 0);
    ASSERT_TRUE(FlipByteWithin(flipped, ReadFile(m_dir / "made.tar.gz")));
    EXPECT_NE(RunShell("openssl cms -verify -binary -inform DER -purpose any -CAfile " +
                           Quote(MakerCa(SIGNING_DIR).cert) + " -in " + Quote(flipped) +
                           " -out /dev/null",
                       &m_output),
              0)
        << m_output;
    // A bad version, or a folder that is no bundle, makes nothing.
    EXPECT_EQ(RunShell(Quote(MAKE_UPDATE_PACKAGE) + " " + Quote(m_bundle) + " 3.1 " +
                       Quote(m_dir / "bad")),
              2);
    EXPECT_EQ(RunShell("ORV_SIGNING=" + Quote(SIGNING_DIR) + " " + Quote(MAKE_UPDATE_PACKAGE) +
                       " " + Quote(m_dir / "new") + " 3.1.4 " + Quote(m_dir / "bad")),
              1);
    EXPECT_FALSE(Exists(m_dir / "bad"));

    const std::string verify =
        "SIMMAC_SIGNATURES=" + Quote(m_store) + " " + Quote(SIM_CODESIGN) + " verify ";
    const std::string kept = m_dir / "kept.app";
    ASSERT_EQ(RunShell("cp -a " + Quote(m_bundle) + " " + Quote(kept)), 0);
    std::string error;
    std::optional<std::string> moved =
        security::MovePackageIntoPrivateFolder(package, m_dir.path(), &error);
    ASSERT_TRUE(moved) << error;
    ASSERT_EQ(Run(Quote(*moved)), 0) << m_output;
    std::string info = ReadFile(m_bundle + "/Contents/Info.plist");
    EXPECT_NE(info.find("<string>3.1.4</string>"), std::string::npos) << info;
    // The new version is signed as the maker's, and the old one's record
    // still holds for its copy.
    EXPECT_EQ(RunShell(verify + Quote(m_bundle), &m_output), 0) << m_output;
    EXPECT_EQ(RunShell(verify + Quote(kept), &m_output), 0) << m_output;
}

}  // namespace
}  // namespace plat::patchrunner
