// Saving the logs through the service, as the application asks for it: the
// archive lands at the path given, made of one dated folder; a place the
// caller may not write to is refused and left as it was.
#include <sys/stat.h>
#include <unistd.h>
#include <cerrno>

#include <filesystem>
#include <set>
#include <string>

#include "helper/tests/service_test_support.h"

namespace service_test {
namespace {

namespace fs = std::filesystem;
using plat::testing::Quote;
using plat::testing::RunShell;

// The top-level names of a gzip-compressed tar archive's members.
std::set<std::string> TopLevel(const std::string& archive, std::string* listing) {
    std::set<std::string> tops;
    if (RunShell("tar tzvf " + Quote(archive), listing) != 0) {
        // A tar that fails gives an empty set, so the caller's check for exactly one name fails
        // and prints the listing.
        return tops;
    }
    for (const std::string& line : Lines(*listing)) {
        // The member's name is what follows the last space: a line ending in "10:00 a/gpt.log"
        // gives "a/gpt.log", and then "a".
        const size_t name = line.rfind(' ');
        if (name == std::string::npos) {
            continue;
        }
        const std::string member = line.substr(name + 1);
        // Without a slash, find gives npos and substr keeps the whole name, so a file at the
        // archive's root counts as a top of its own.
        tops.insert(member.substr(0, member.find('/')));
    }
    return tops;
}

// Names and sizes below a folder, links as links.
std::string Tree(const std::string& folder) {
    std::string out;
    std::error_code ec;
    // The iterator does not descend into linked folders by default. An error ends the walk through
    // ec instead of throwing, and a missing folder gives an empty string.
    for (auto it = fs::recursive_directory_iterator(folder, ec);
         !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
        struct stat st {};
        ::lstat(it->path().c_str(), &st);
        // Contents are not part of the text: a file rewritten at the same length and mode would
        // look the same.
        out += it->path().string() + " " + std::to_string(st.st_mode) + " " +
               std::to_string(st.st_size) + "\n";
    }
    return out;
}

class ServiceLogs : public ServiceTest {
protected:
    void SetUp() override {
        ORV_REQUIRE_TOOL("sgdisk", "sfdisk", "mkfs.fat", "mkntfs", "ntfscp", "mcopy", "mmd",
                         "sha256sum", "tar", "gzip");
        ServiceTest::SetUp();
        // A fatal failure or a skip inside the base SetUp returns only from that call, so it is
        // looked for here before the installer is started on an unfinished machine.
        if (HasFatalFailure() || IsSkipped()) {
            return;
        }
        fs::create_directories(Host("/Users/tester"));
        m_installer = StartInstaller();
    }
    // Held by the fixture so that the service keeps running through the whole test body.
    std::unique_ptr<Child> m_installer;
};

TEST_F(ServiceLogs, TheArchiveOfOneFolderLandsWhereAsked) {
    const Outcome saved = Lkctl("save-logs /Users/tester/logs.tgz");
    ASSERT_EQ(saved.status, 0) << saved.out << saved.err << Read("helper.log");
    EXPECT_NE(saved.out.find("reply 105 0"), std::string::npos) << saved.out;
    const std::string archive = Host("/Users/tester/logs.tgz");
    struct stat st {};
    ASSERT_EQ(::lstat(archive.c_str(), &st), 0);
    // The mask drops the file type but keeps the setuid, setgid and sticky bits, so those must be
    // clear as well.
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    EXPECT_EQ(st.st_uid, ::geteuid()) << "the caller's";
    std::string listing;
    const auto tops = TopLevel(archive, &listing);
    ASSERT_EQ(tops.size(), 1u) << listing;
    EXPECT_EQ(tops.begin()->rfind("larkspan_x_", 0), 0u) << listing;
    // Both disks of the machine, and the system's logs.
    for (const char* member :
         {"/gpt.log", "/fdisk.log", "/diskutil.log", "/system_profiler.spx", "/kernel.log"}) {
        // The leading slash ties each name to the start of a path component, so "/gpt.log" cannot
        // be met by a longer name that merely ends the same way.
        EXPECT_NE(listing.find(member), std::string::npos) << member << "\n" << listing;
    }
    std::string gpt;
    // The wildcard stands for the folder, whose full name the test does not know; the O flag sends
    // the member to standard output.
    ASSERT_EQ(RunShell("tar xzOf " + Quote(archive) + " --wildcards '*/gpt.log'", &gpt), 0);
    EXPECT_NE(gpt.find("running gpt -r show /dev/rdisk0"), std::string::npos) << gpt;
    EXPECT_NE(gpt.find("running gpt -r show /dev/rdisk1"), std::string::npos) << gpt;
    // Nothing of the collection stays in the helper's data folder.
    std::string left;
    for (const auto& e :
         fs::directory_iterator(Host("/Library/Application Support/Veridan Software/"
                                     "com.veridan-software.larkspanx.helper-data"))) {
        const std::string name = e.path().filename().string();
        if (name.rfind("logs-", 0) == 0 || name.find("larkspan_x") != std::string::npos) {
            left += name + "\n";
        }
    }
    EXPECT_TRUE(left.empty()) << left;
}

TEST_F(ServiceLogs, APlaceTheCallerMayNotWriteToIsRefusedAndLeftAlone) {
    const std::string users = Host("/Users");
    fs::create_directories(users + "/other");
    // The folder must belong to a user other than the caller for the EPERM case. Giving a folder
    // away normally takes root, and the assertion stops the test without it.
    ASSERT_EQ(::chown((users + "/other").c_str(), ::geteuid() + 4242, ::getegid()), 0);
    fs::create_symlink(users + "/tester", users + "/linked");
    plat::testing::WriteFile(users + "/tester/taken.tgz", "keep");
    fs::create_symlink("/etc/passwd", users + "/tester/link.tgz");
    // Taken after every file, link and owner is in place, so that only the refused calls can make
    // a difference.
    const std::string before = Tree(users);
    const struct {
        const char* path;
        int error;
    } refusals[] = {
        {"/Users/tester/taken.tgz", EEXIST},
        {"/Users/tester/link.tgz", EEXIST},
        {"/Users/linked/logs.tgz", ELOOP},
        {"/Users/other/logs.tgz", EPERM},
    };
    for (const auto& r : refusals) {
        SCOPED_TRACE(r.path);
        const Outcome refused = Lkctl(std::string("save-logs ") + r.path);
        EXPECT_NE(refused.status, 0) << refused.out << refused.err;
        // The reply is decimal: with EEXIST as 17, 0xC000 | 17 is 0xC011, which is looked for as
        // "reply 105 49169". The newline keeps a longer number from matching.
        EXPECT_NE(refused.out.find("reply 105 " + std::to_string(0xC000 | r.error) + "\n"),
                  std::string::npos)
            << refused.out;
    }
    EXPECT_EQ(Tree(users), before);
    // Tree compares sizes only, so the bytes are checked separately.
    EXPECT_EQ(plat::testing::ReadFile(users + "/tester/taken.tgz"), "keep");
}

}  // namespace
}  // namespace service_test
