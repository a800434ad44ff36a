// Update packages: what the check takes and what it refuses, against
// openssl's own verification of the same files.
#include "security/update_package.h"

#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "testing/tools.h"
#include "testing/update_package_kit.h"

namespace plat::security {
namespace {

using ::plat::testing::Quote;
using ::plat::testing::ReadFile;
using ::plat::testing::RunShell;
using ::plat::testing::TempDir;
using ::plat::testing::WriteFile;
using namespace ::plat::security::testing;

// The same team goes into the OU of most signers issued below, so a row that keeps it is refused
// for its other trait.
constexpr char kTeam[] = MAKER_TEAM;

// Each test gets a fixture of its own, and with it a new folder and a newly packed payload, so no
// test sees files another one left.
class UpdatePackageTest : public ::testing::Test {
protected:
    void SetUp() override {
        ORV_REQUIRE_TOOL("openssl", "tar");
        // A small bundle as a tar.gz: what a package carries.
        ASSERT_EQ(RunShell("mkdir -p " + Quote(m_dir / "src/LarkspanX.app/Contents") +
                           " && echo '<plist/>' > " +
                           Quote(m_dir / "src/LarkspanX.app/Contents/Info.plist") + " && tar -C " +
                           Quote(m_dir / "src") + " -czf " + Quote(m_payload) + " LarkspanX.app"),
                  0);
        // Kept so that the tests can compare the check's payload with exactly what was signed. An
        // empty payload would make that comparison worthless, hence the assertion.
        m_payloadBytes = ReadFile(m_payload);
        ASSERT_FALSE(m_payloadBytes.empty());
    }

    // openssl's verdict on a package under the build's CA.
    bool OpensslAccepts(const std::string& package) {
        // The purpose is "any" because the check under test sets the same purpose on its store.
        // This verdict covers the signature and the chain only, not the team or the key usage, so
        // it cannot stand in for the refusals in the next test.
        std::string log;
        return RunShell("openssl cms -verify -binary -inform DER -purpose any -CAfile " +
                            Quote(MakerCa(SIGNING_DIR).cert) + " -in " + Quote(package) +
                            " -out /dev/null",
                        &log) == 0;
    }

    // The path of a real check: the compiled-in CA and the maker's team. Tests that vary either of
    // them call CheckUpdatePackage directly.
    UpdatePackageCheck Check(const std::string& package) {
        return CheckUpdatePackage(package, UpdateSigningAuthority(), kTeam);
    }

    // Must stay the first member: members are initialised in declaration order, and m_payload is
    // built from it.
    TempDir m_dir;
    std::string m_payload = m_dir / "payload.tar.gz";
    std::string m_payloadBytes;
};

TEST_F(UpdatePackageTest, TheBuildsCaIsCompiledIn) {
    // Compares the text itself, so a CA file that was only reformatted after the build fails here
    // too.
    EXPECT_EQ(std::string(UpdateSigningAuthority()), ReadFile(MakerCa(SIGNING_DIR).cert));
}

TEST_F(UpdatePackageTest, APackageOfTheBuildsSignerIsTakenAndOneFlippedByteIsNot) {
    std::string log;
    const std::string package = m_dir / "package";
    ASSERT_TRUE(SignPackage(m_payload, MakerSigner(SIGNING_DIR), package, &log)) << log;
    EXPECT_TRUE(OpensslAccepts(package));
    UpdatePackageCheck check = Check(package);
    ASSERT_TRUE(check.ok) << check.error;
    EXPECT_EQ(check.payload, m_payloadBytes) << "the content is handed on byte for byte";
    EXPECT_TRUE(check.error.empty());

    // The expected message comes from CMS_verify, not from the parse before it, so the changed
    // byte must leave the DER readable and spoil only the signed content.
    ASSERT_TRUE(FlipByteWithin(package, m_payloadBytes));
    EXPECT_FALSE(OpensslAccepts(package));
    check = Check(package);
    EXPECT_FALSE(check.ok);
    EXPECT_TRUE(check.payload.empty());
    EXPECT_NE(check.error.find("does not verify"), std::string::npos) << check.error;
}

TEST_F(UpdatePackageTest, RefusesOtherSignersAndWhatIsNoPackage) {
    std::string log;
    Identity otherCa;
    ASSERT_TRUE(MakeCa(m_dir.path(), "other-ca", &otherCa, &log)) << log;
    // One signer to try, with the part of the error text that shows which gate stopped it.
    struct Case {
        const char* name;
        // The signer: issued by `maker` (else the other CA), with OU and EKU.
        bool maker;
        const char* ou;
        const char* eku;
        const char* refusal;
    };
    // Each row spoils one trait, and the refusal texts rest on the order of the gates: chain
    // first, then key usage, then team. The signer with OTHERTEAM1 has a good chain and usage, so
    // it gets as far as the OU comparison.
    const Case cases[] = {
        {"another CA, the same team", false, MAKER_TEAM, "codeSigning", "does not verify"},
        {"another team", true, "OTHERTEAM1", "codeSigning", "another team"},
        {"no team", true, "", "codeSigning", "another team"},
        {"a mail certificate", true, MAKER_TEAM, "emailProtection", "code signing"},
        {"no key usage", true, MAKER_TEAM, "", "code signing"},
    };
    // Numbers the files, signer0 and signer0.package, then signer1, because all cases share one
    // folder.
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Identity signer;
        const std::string name = "signer" + std::to_string(n++);
        ASSERT_TRUE(Issue(m_dir.path(), name, c.maker ? MakerCa(SIGNING_DIR) : otherCa, c.ou, c.eku,
                          &signer, &log))
            << log;
        const std::string package = m_dir / (name + ".package");
        ASSERT_TRUE(SignPackage(m_payload, signer, package, &log)) << log;
        UpdatePackageCheck check = Check(package);
        EXPECT_FALSE(check.ok);
        EXPECT_TRUE(check.payload.empty());
        EXPECT_NE(check.error.find(c.refusal), std::string::npos) << check.error;
    }

    // Signed well, but the content left outside: nothing to install.
    const std::string detached = m_dir / "detached";
    // Without -nodetach openssl leaves the content out of the CMS file, and CMS_verify is given
    // none from elsewhere, so it fails.
    ASSERT_TRUE(RunShell("openssl cms -sign -binary -outform DER -md sha256 -signer " +
                             Quote(MakerSigner(SIGNING_DIR).cert) + " -inkey " +
                             Quote(MakerSigner(SIGNING_DIR).key) + " -in " + Quote(m_payload) +
                             " -out " + Quote(detached),
                         &log) == 0)
        << log;
    EXPECT_FALSE(Check(detached).ok);

    // Two signers, one of them the maker's.
    Identity second;
    // The second signer has the right team and usage but comes from the other CA. The signers are
    // counted before CMS_verify runs, so the error names the count and not the chain.
    ASSERT_TRUE(Issue(m_dir.path(), "second", otherCa, MAKER_TEAM, "codeSigning", &second, &log));
    const std::string twice = m_dir / "twice";
    ASSERT_TRUE(SignPackage(m_payload, MakerSigner(SIGNING_DIR), twice, &log,
                            "-signer " + Quote(second.cert) + " -inkey " + Quote(second.key)))
        << log;
    UpdatePackageCheck check = Check(twice);
    EXPECT_FALSE(check.ok);
    EXPECT_NE(check.error.find("exactly one signer"), std::string::npos) << check.error;

    // A server's error page, the payload unsigned, an empty file, a link.
    ASSERT_TRUE(
        WriteFile(m_dir / "404.html", "<html><body><h1>404 Not Found</h1></body></html>\n"));
    ASSERT_TRUE(WriteFile(m_dir / "empty", ""));
    ASSERT_EQ(::symlink((m_dir / "twice").c_str(), (m_dir / "link").c_str()), 0);
    // They stop at different gates: the link and the missing file at open, the empty file at the
    // size check, the page and the bare tar.gz at the DER parse.
    for (const char* name : {"404.html", "payload.tar.gz", "empty", "link", "missing"}) {
        SCOPED_TRACE(name);
        EXPECT_FALSE(Check(m_dir / name).ok);
    }
    // A team that is no team is not checked against at all.
    const std::string good = m_dir / "good";
    ASSERT_TRUE(SignPackage(m_payload, MakerSigner(SIGNING_DIR), good, &log)) << log;
    // Shows that the package itself is taken, so the refusals after it are due to the changed
    // argument alone.
    EXPECT_TRUE(Check(good).ok);
    // In turn: empty, nine characters, lower case, and ten good characters with a quote after
    // them.
    for (const char* team : {"", "VRDN5W2K7", "vrdn5w2k7q", "VRDN5W2K7Q\""}) {
        EXPECT_FALSE(CheckUpdatePackage(good, UpdateSigningAuthority(), team).ok) << team;
    }
    // Nor is a CA text that holds no certificate.
    EXPECT_FALSE(CheckUpdatePackage(good, "no certificate", kTeam).ok);
}

TEST_F(UpdatePackageTest, ThePrivateFolderIsNewAndOnlyTheUsers) {
    const std::string download = m_dir / "download";
    ASSERT_TRUE(WriteFile(download, "bytes"));
    std::string error;
    std::optional<std::string> moved = MovePackageIntoPrivateFolder(download, m_dir.path(), &error);
    ASSERT_TRUE(moved) << error;
    EXPECT_EQ(::access(download.c_str(), F_OK), -1) << "moved, not copied";
    EXPECT_EQ(ReadFile(*moved), "bytes");
    const std::string folder = moved->substr(0, moved->rfind('/'));
    struct stat st;
    ASSERT_EQ(::stat(folder.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    EXPECT_TRUE(IsInPrivateFolder(*moved));
    // Another download gets a folder of its own.
    ASSERT_TRUE(WriteFile(download, "more"));
    std::optional<std::string> second =
        MovePackageIntoPrivateFolder(download, m_dir.path(), &error);
    ASSERT_TRUE(second) << error;
    EXPECT_NE(second->substr(0, second->rfind('/')), folder);

    // A folder others may enter is no private one.
    ASSERT_EQ(::chmod(folder.c_str(), 0755), 0);
    // 0755 & 077 is 055, not 0, so the folder's mode alone turns the answer.
    EXPECT_FALSE(IsInPrivateFolder(*moved));
    ASSERT_EQ(::chmod(folder.c_str(), 0700), 0);

    // Deleting takes the folder made for it along, and nothing else.
    DeletePackage(*moved);
    EXPECT_EQ(::access(folder.c_str(), F_OK), -1);
    ASSERT_TRUE(WriteFile(m_dir / "kept", "x"));
    // The file does not exist, and its parent is the test's own folder, which has to survive the
    // call.
    DeletePackage(m_dir / "gone");
    EXPECT_EQ(ReadFile(m_dir / "kept"), "x");
    EXPECT_EQ(::access(m_dir.path().c_str(), F_OK), 0);

    // What cannot be moved stays where it was, and no folder is left.
    ASSERT_EQ(::mkdir((m_dir / "a-folder").c_str(), 0755), 0);
    // The private folder is made before the package is looked at, so both refusals have to remove
    // it again. The count below would show one left behind.
    EXPECT_FALSE(MovePackageIntoPrivateFolder(m_dir / "a-folder", m_dir.path(), &error));
    EXPECT_FALSE(MovePackageIntoPrivateFolder(m_dir / "absent", m_dir.path(), &error));
    int folders = 0;
    if (DIR* d = ::opendir(m_dir.path().c_str())) {
        while (dirent* e = ::readdir(d)) {
            // rfind with position 0 matches only at the start of the name, and the comparison adds
            // 0 or 1. The prefix repeats kPrivatePrefix and has to change with it.
            folders += std::string(e->d_name).rfind("update-package-", 0) == 0;
        }
        ::closedir(d);
    }
    // Two folders were made, DeletePackage took the first, and the two failed moves left none: 2 -
    // 1 + 0 = 1. If opendir failed, the count would be 0 and the test would fail as well.
    EXPECT_EQ(folders, 1) << "only the second download's";
}

}  // namespace
}  // namespace plat::security
