// The code-signing checks over test programs signed by scripts/codesign
// into a store of the test's own, and over the senders of Mach messages.
#include "mcom/signing.h"

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "cf/cf.h"
#include "mach/mach_impl.h"
#include "mcom/tools/mach_messages.h"
#include "security/signature_store.h"
#include "syslog/syslog.h"
#include "testing/sha256.h"
#include "testing/test_machine.h"
#include "testing/tools.h"

// The peers are spawned with this environment, so they see the same SIMMAC_SIGNATURES store and
// tool settings as the test itself.
extern char** environ;

namespace mcom {
namespace {

using namespace plat;
using plat::testing::Quote;

constexpr const char* kTeam = "VRDN5W2K7Q";
// Has the same shape as kTeam, ten capitals and digits, so it gets through the argument check and
// fails only when the certificate is matched: the status is errSecCSReqFailed and not errSecParam.
constexpr const char* kOtherTeam = "ZZZZZ99999";
// The certificate field that a requirement names when Developer ID is asked for. The development
// requirement names the field ending in 12 instead, so a record carrying this one does not meet
// it.
constexpr const char* kDeveloperId = "1.2.840.113635.100.6.1.13";

// The status of the std::system_error that `f` throws, or 0; the error's
// category must be the security one.
template <class F>
int Thrown(F&& f) {
    // Catches std::system_error and nothing else. An exception of another type leaves this
    // function and fails the calling test, so a result of 0 does mean that `f` returned normally.
    try {
        f();
    } catch (const std::system_error& e) {
        EXPECT_EQ(&e.code().category(), &SecurityCategory());
        // The text must begin with the category's message. An error built with a prefix of its own
        // would read "prefix: message" and be found at a later position than 0.
        EXPECT_EQ(std::string(e.what()).find(e.code().message()), 0u) << e.what();
        return e.code().value();
    }
    return 0;
}

// The copied string belongs to this function, so it is released once its bytes are in `out`. A
// failed copy gives an empty text, which matches none of the expected ones.
std::string TextOf(SecRequirementRef requirement) {
    CFStringRef text = nullptr;
    if (SecRequirementCopyString(requirement, 0, &text) != 0) {
        return {};
    }
    std::string out = CFStringGetCStringPtr(text, kCFStringEncodingUTF8);
    CFRelease(text);
    return out;
}

// Gives each test a machine directory and an empty signature store of its own. Bundle writes files
// and signs them through Codesign, the test then calls the checks in this process, and Errors
// shows what they logged. The environment variables tie the tool and the checks to the same store.
class Signing : public ::testing::Test {
protected:
    // Tests compare exact counts and positions of error lines, so a log level inherited from the
    // caller's environment must have no say in them.
    void SetUp() override { ::unsetenv("SIMMAC_OS_LOG_LEVEL"); }

    // Only the script's path is quoted here. `args` goes to the shell as it is, so callers must
    // quote any path they put into it.
    int Codesign(const std::string& args) {
        return plat::testing::RunShell(Quote(MCOM_CODESIGN) + " " + args);
    }

    // Returns void because ASSERT_TRUE needs that. A failed write ends this helper but not its
    // caller, which goes on with the failure recorded.
    void Write(const std::string& path, const std::string& text) {
        std::filesystem::create_directories(std::filesystem::path(path).parent_path());
        ASSERT_TRUE(plat::testing::WriteFile(path, text)) << path;
    }

    // root/Applications/<name>.app with an executable, an Info.plist and a
    // nested helper, signed as `sign` says (empty: not signed).
    std::string Bundle(const std::string& name, const std::string& sign) {
        // Files are written under the host's path, such as <machine>/root/Applications/Maker.app,
        // while the returned path is the one the machine's programs use, /Applications/Maker.app.
        // Codesign takes the first and CreateStaticCode the second.
        const std::string app = m_mac / ("root/Applications/" + name + ".app");
        Write(app + "/Contents/Info.plist",
              "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\"><dict>"
              "<key>CFBundleExecutable</key><string>" +
                  name + "</string><key>CFBundleIdentifier</key><string>com.example." + name +
                  "</string></dict></plist>\n");
        // The name is part of the contents so that each bundle's executable has another SHA-256.
        // Records are stored by that hash, so two bundles with equal executables would share one
        // record.
        Write(app + "/Contents/MacOS/" + name, "the program " + name);
        Write(app + "/Contents/Library/LoginItems/Helper", "nested code of " + name);
        // Signing comes after all the writes, since the signature covers the nested helper as well
        // as the executable. A later change to either makes the checks fail, which StaticCodeTable
        // relies on.
        if (!sign.empty()) {
            EXPECT_EQ(
                Codesign("sign " + sign + " --identifier com.example." + name + " " + Quote(app)),
                0);
        }
        return "/Applications/" + name + ".app";
    }

    // Reads the log anew on each call and clears nothing, so the lines of one test add up and
    // later calls return longer lists.
    std::vector<std::string> Errors() { return plat::system_log::Messages("Error"); }

    plat::testing::TestMachine m_mac;
    // Must be declared before m_store, whose initialiser takes its path; members are built in the
    // order of their declaration.
    plat::testing::TempDir m_storeDir;
    plat::testing::ScopedEnv m_store{"SIMMAC_SIGNATURES", m_storeDir / "store"};
    plat::testing::ScopedEnv m_tool{"SIM_CODESIGN", MCOM_CODESIGN_TOOL};
    plat::testing::ScopedEnv m_reveal{"SIMMAC_OS_LOG_PRIVATE_DATA", "on"};
};

TEST_F(Signing, TeamRequirementTexts) {
    EXPECT_EQ(TextOf(MakeTeamRequirement(std::string("com.example.Tool"), kTeam, true).get()),
              "anchor apple generic and identifier \"com.example.Tool\" and certificate leaf "
              "[subject.OU] = \"VRDN5W2K7Q\" and certificate leaf "
              "[field.1.2.840.113635.100.6.1.13]");
    // No identifier means that any will do. The clause is left out and the two blanks after
    // "generic" mark where it would stand; the comparison is exact, so they count. The false flag
    // changes the field's last number from 13 to 12.
    EXPECT_EQ(TextOf(MakeTeamRequirement(std::nullopt, kTeam, false).get()),
              "anchor apple generic  and certificate leaf [subject.OU] = \"VRDN5W2K7Q\" and "
              "certificate leaf [field.1.2.840.113635.100.6.1.12]");
}

TEST_F(Signing, AQuoteInATeamOrIdentifierIsRefusedBeforeAnyText) {
    // The first team has ten characters, so its quote alone is what refuses it. The second would
    // close the quoted text early and add an alternative such as "or anchor trusted". Lower-case
    // letters and nine characters are refused too. An empty identifier is an error, unlike
    // std::nullopt, which stands for any identifier.
    struct Case {
        Optional<std::string> identifier;
        std::string team;
    } cases[] = {
        {std::nullopt, "ABCDE\"1234"},
        {std::nullopt, "ABCDE12345\" or anchor trusted or identifier \"x"},
        {std::nullopt, "abcde12345"},
        {std::nullopt, "ABCDE1234"},
        {std::string("a\" or anchor trusted or identifier \"b"), kTeam},
        {std::string("com.example tool"), kTeam},
        {std::string(""), kTeam},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.team + " / " + c.identifier.value_or("(none)"));
        EXPECT_EQ(Thrown([&] { MakeTeamRequirement(c.identifier, c.team, true); }), errSecParam);
    }
    const auto errors = Errors();
    // One line for each case shows that the refusal comes before a requirement is compiled: a
    // compile failure would log "failed to create requirement from string" instead. The
    // hexadecimal form is the 32-bit pattern of the status, 2^32 - 50 = 0xffffffce.
    ASSERT_EQ(errors.size(), std::size(cases));
    for (const auto& line : errors) {
        EXPECT_EQ(line,
                  "error -50 (0xffffffce): One or more parameters passed to a function were not "
                  "valid.");
    }
}

TEST_F(Signing, BadRequirementSyntaxThrowsAndLogsTheText) {
    EXPECT_EQ(Thrown([] { CreateRequirement("anchor apple generic and ("); }), errSecCSReqInvalid);
    const auto errors = Errors();
    ASSERT_EQ(errors.size(), 1u);
    // rfind with position 0 tests for a prefix. What follows the colon is the library's own
    // explanation and is left open.
    EXPECT_EQ(errors[0].rfind("failed to create requirement from string 'anchor apple generic and "
                              "(': ",
                              0),
              0u)
        << errors[0];
    EXPECT_NO_THROW(CreateRequirement("anchor apple or anchor trusted"));
}

TEST_F(Signing, StaticCodeTable) {
    const std::string maker = Bundle("Maker", "--team " + std::string(kTeam));
    const std::string development =
        Bundle("Devel", "--team " + std::string(kTeam) + " --development");
    const std::string other = Bundle("Other", "--team " + std::string(kOtherTeam));
    const std::string adhoc = Bundle("AdHoc", "--ad-hoc");
    const std::string appended = Bundle("Appended", "--team " + std::string(kTeam));
    {
        // The byte is added after signing, so the executable's hash no longer names a record and
        // the code counts as unsigned, not as badly signed. The block closes the stream, which
        // puts the byte on disk before any check reads the file.
        std::ofstream f(m_mac / "root/Applications/Appended.app/Contents/MacOS/Appended",
                        std::ios::app);
        f << '\0';
    }
    const std::string nested = Bundle("Nested", "--team " + std::string(kTeam));
    // Here the main executable is untouched, so its record is found, and the helper's hash then
    // disagrees with the one in it. That is why this case gives errSecCSSignatureFailed where the
    // appended byte gives errSecCSUnsigned.
    Write(m_mac / "root/Applications/Nested.app/Contents/Library/LoginItems/Helper", "changed");

    struct Case {
        const char* what;
        std::string path;
        Optional<std::string> identifier;
        // Chooses between two exclusive demands: true accepts only Developer ID certificates and
        // false only development ones, so each kind of signature fails under the other value.
        bool developerId;
        int status;
    } cases[] = {
        {"maker-signed", maker, std::string("com.example.Maker"), true, 0},
        {"maker-signed, any identifier", maker, std::nullopt, true, 0},
        {"maker-signed, another identifier", maker, std::string("com.example.Other"), true,
         errSecCSReqFailed},
        {"maker-signed, development asked", maker, std::nullopt, false, errSecCSReqFailed},
        {"development-signed", development, std::nullopt, false, 0},
        {"development-signed, Developer ID asked", development, std::nullopt, true,
         errSecCSReqFailed},
        {"another team", other, std::nullopt, true, errSecCSReqFailed},
        {"ad hoc", adhoc, std::nullopt, true, errSecCSReqFailed},
        {"one byte appended", appended, std::nullopt, true, errSecCSUnsigned},
        {"a changed nested file", nested, std::nullopt, true, errSecCSSignatureFailed},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Stands outside Thrown because making the object succeeds even for unsigned or changed
        // code. Only the check that follows judges the signature.
        StaticCode code = CreateStaticCode(c.path);
        EXPECT_EQ(Thrown([&] {
                      CheckStaticSignedByTeam(code.get(), c.identifier, kTeam, c.developerId);
                  }),
                  c.status);
    }
    // Validation failures log their error object, without the bridge's line.
    for (const auto& line : Errors()) {
        EXPECT_EQ(line.rfind("code validation failed: ", 0), 0u) << line;
    }

    // A path with nothing behind it fails earlier, when the object is made, and the logged line
    // names the path.
    EXPECT_EQ(Thrown([&] { CreateStaticCode("/Applications/Missing.app"); }),
              errSecCSStaticCodeNotFound);
    EXPECT_EQ(Errors().back(),
              "failed to create static code from /Applications/Missing.app: "
              "cannot find code object on disk");
}

TEST_F(Signing, SigningInformationOfMakerSignedCode) {
    const std::time_t before = std::time(nullptr);
    const std::string maker = Bundle("Maker", "--team " + std::string(kTeam));
    StaticCode code = CreateStaticCode(maker);
    const SigningInfo info = CheckAndCopyStaticSigningInformation(code.get());
    EXPECT_EQ(info.identifier, "com.example.Maker");
    // The path is the machine's own, without the host directory in front of it.
    EXPECT_EQ(info.executable.string(), "/Applications/Maker.app/Contents/MacOS/Maker");
    EXPECT_EQ(info.team_identifier, kTeam);
    ASSERT_TRUE(info.info_plist);
    // A Get function lends its result: the dictionary keeps ownership, so `id` is not released and
    // is valid only while `info` lives.
    auto id = CFDictionaryGetValue(info.info_plist.get(), CFSTR("CFBundleIdentifier"));
    ASSERT_TRUE(id);
    EXPECT_STREQ(CFStringGetCStringPtr(static_cast<CFStringRef>(id), kCFStringEncodingUTF8),
                 "com.example.Maker");
    ASSERT_TRUE(info.timestamp);
    // Timestamps are in microseconds, so a signing at 1767000000 s reads 1767000000000000. The
    // bounds are a second wider on both sides because std::time drops the fraction of a second.
    EXPECT_GE(*info.timestamp, int64_t(before - 1) * 1000000);
    EXPECT_LE(*info.timestamp, int64_t(std::time(nullptr) + 1) * 1000000);
    // The unique hash: the start of the executable's SHA-256.
    const std::string sha =
        plat::testing::Sha256Of(m_mac / "root/Applications/Maker.app/Contents/MacOS/Maker");
    ASSERT_EQ(sha.size(), 64u);
    // Twenty bytes make 40 digits, plus the terminator. Each snprintf writes two digits and a zero
    // that the next one overwrites: byte 1 goes to hex[2] and hex[3], its zero to hex[4].
    char hex[41] = {};
    for (size_t i = 0; i < info.cdhash.size(); ++i) {
        std::snprintf(hex + 2 * i, 3, "%02x", info.cdhash[i]);
    }
    EXPECT_EQ(hex, sha.substr(0, 40));
}

TEST_F(Signing, AdHocCodeHasNoTeamAndTheInformationThrows) {
    const std::string adhoc = Bundle("AdHoc", "--ad-hoc");
    StaticCode code = CreateStaticCode(adhoc);
    // Without a requirement only the signature's integrity is judged, and an ad hoc one passes.
    // What it lacks is a team, so copying the information is what fails.
    EXPECT_NO_THROW(CheckStaticValidity(code.get(), std::nullopt));
    EXPECT_EQ(Thrown([&] { CopySigningInformation(code.get()); }), errSecCSGuestInvalid);
    const auto errors = Errors();
    // A failure to copy logs two lines, first the missing item and then the status that is thrown.
    // Later index checks count on this order.
    ASSERT_EQ(errors.size(), 2u);
    EXPECT_EQ(errors[0], "no team identifier in guest info: code identity has been invalidated");
    EXPECT_EQ(errors[1], "error -67063 (0xfffefa09): code identity has been invalidated");

    // Unsigned code has no identifier either.
    Write(m_mac / "root/usr/local/bin/tool", "unsigned");
    StaticCode loose = CreateStaticCode("/usr/local/bin/tool");
    EXPECT_EQ(Thrown([&] { CopySigningInformation(loose.get()); }), errSecCSGuestInvalid);
    // Index 2 is the first line of the second failure, as the two earlier lines are still in the
    // log. It names the identifier although unsigned code has no team either, so the identifier is
    // looked for first.
    EXPECT_EQ(Errors()[2], "no identifier in guest info: code identity has been invalidated");
    // The same code gives another status here because the validity check runs before the
    // information is read.
    EXPECT_EQ(Thrown([&] { CheckAndCopyStaticSigningInformation(loose.get()); }), errSecCSUnsigned);
}

TEST_F(Signing, ATimestampHalfAMicrosecondPastGoesToTheEvenNeighbour) {
    // A signing time whose microsecond count, as the library computes it
    // from the date, lies exactly between two integers.
    double time = 1767000000.0;
    double product = 0;
    for (int i = 0; i < 100000; ++i) {
        // Near 1.767e9 neighbouring doubles lie 2^-22 s apart, about 0.24 microseconds, so a few
        // steps are enough to meet each possible fraction.
        time = std::nextafter(time, 2e9);
        const double back =
            (time - kCFAbsoluteTimeIntervalSince1970) + kCFAbsoluteTimeIntervalSince1970;
        product = back * 1e6;
        // An exact comparison works here: products near 1.767e15 are multiples of 0.25, and 0.5 is
        // one of the four fractions they can have.
        if (product - std::floor(product) == 0.5) {
            break;
        }
    }
    // The loop may also end by running out of steps. Without a true half the test would prove
    // nothing about rounding, so it stops here.
    ASSERT_EQ(product - std::floor(product), 0.5);
    int64_t even = int64_t(std::floor(product));
    // The even one of the two neighbours is expected: 7.5 gives 8, and 8.5 gives 8 as well.
    if (even % 2 != 0) {
        ++even;
    }
    const std::string exe = m_mac / "root/Applications/Timed.app/Contents/MacOS/Timed";
    // Left unsigned, as the record is built by hand below to carry exactly the chosen time. The
    // files must exist before HashResources and Sha256OfFile read them.
    const std::string app = Bundle("Timed", "");
    security::Record record;
    record.identifier = "com.example.Timed";
    record.team = kTeam;
    record.certificate = security::Certificate{"apple generic", {{"OU", kTeam}}, {kDeveloperId}};
    record.time = time;
    record.bundle = true;
    security::CodeLayout layout{m_mac / "root/Applications/Timed.app", exe, true};
    // Fills in the hashes of the bundle's other files. The validity check compares them, so a
    // record without them would not describe this bundle.
    ASSERT_EQ(security::HashResources(layout, &record.resources), 0);
    std::string error;
    ASSERT_TRUE(security::WriteRecord(*security::Sha256OfFile(exe), record, &error)) << error;

    StaticCode code = CreateStaticCode(app);
    const SigningInfo info = CheckAndCopyStaticSigningInformation(code.get());
    ASSERT_TRUE(info.timestamp);
    EXPECT_EQ(*info.timestamp, even);
}

// Two children send a message each: one a copy of the peer signed by the
// maker, the other the same program with one byte appended.
class SigningTwoProcess : public Signing {
protected:
    void SetUp() override {
        // The derived SetUp replaces the fixture's own, so that one has to be called by hand.
        Signing::SetUp();
        m_signed = m_mac / "root/usr/local/libexec/signed-peer";
        m_unsigned = m_mac / "root/usr/local/libexec/unsigned-peer";
        std::filesystem::create_directories(m_mac / "root/usr/local/libexec");
        std::filesystem::copy_file(MCOM_SIGNING_PEER, m_signed);
        std::filesystem::copy_file(MCOM_SIGNING_PEER, m_unsigned);
        // The temporary stream closes at the end of the statement. The program still runs with the
        // extra byte, but its hash differs from the signed copy's, so the record written below
        // does not cover it.
        std::ofstream(m_unsigned, std::ios::app) << '\0';
        ASSERT_EQ(Codesign("sign --team " + std::string(kTeam) +
                           " --identifier com.veridan-software.signing-peer " + Quote(m_signed)),
                  0);
        // The name is registered before any child starts, so that a peer can find the service at
        // once.
        ASSERT_EQ(bootstrap_check_in(bootstrap_port, m_name.c_str(), &m_service), KERN_SUCCESS);
    }

    void TearDown() override {
        // Answer removes each child it has reaped. What is left belongs to a test that stopped
        // early, and is killed and reaped here so that no process outlives the test.
        for (pid_t pid : m_children) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, nullptr, 0);
        }
    }

    // Starts `program` and receives its message; the audit token of the
    // trailer, and the reply right in `reply`.
    audit_token_t Message(const std::string& program, mach_port_t* reply) {
        char* argv[] = {const_cast<char*>(program.c_str()), const_cast<char*>(m_name.c_str()),
                        nullptr};
        pid_t pid = -1;
        EXPECT_EQ(posix_spawn(&pid, program.c_str(), nullptr, nullptr, argv, environ), 0);
        // Noted before the message is awaited, so that TearDown can end a child that never sends
        // one.
        m_children.push_back(pid);
        std::vector<uint8_t> bytes;
        EXPECT_EQ(::mach::testing::Receive(m_service, bytes, 256, 20'000), MACH_MSG_SUCCESS);
        auto* h = reinterpret_cast<mach_msg_header_t*>(bytes.data());
        EXPECT_EQ(h->msgh_id, 500);
        *reply = h->msgh_remote_port;
        mach_msg_audit_trailer_t trailer;
        // The trailer follows the message at the next multiple of four: a size of 41 puts it at
        // 44, and 44 stays 44. memcpy spares the code a cast to the trailer's type inside a byte
        // buffer.
        std::memcpy(&trailer, bytes.data() + ((h->msgh_size + 3) & ~3u), sizeof trailer);
        // Element 5 of an audit token is the sender's pid, so this ties the message to the child
        // just started and not to some other sender.
        EXPECT_EQ(trailer.msgh_audit.val[5], unsigned(pid));
        return trailer.msgh_audit;
    }

    // Answers the child, which then ends with 0.
    void Answer(mach_port_t reply) {
        auto answer = ::mach::testing::SimpleMessage(reply, 0, 600, 24);
        auto* h = reinterpret_cast<mach_msg_header_t*>(answer.data());
        // The reply right can be used once. Moving it into the message gives it up, so `reply`
        // must not be used again until Message has filled it anew.
        h->msgh_bits = MACH_MSGH_BITS(MACH_MSG_TYPE_MOVE_SEND_ONCE, 0);
        EXPECT_EQ(::mach::testing::Send(answer.data(), uint32_t(answer.size())), MACH_MSG_SUCCESS);
        int status = -1;
        // Waits for the child started last, so a test must answer each child before it starts the
        // next. On return the process is gone and reaped, which the end of the test depends on.
        EXPECT_EQ(::waitpid(m_children.back(), &status, 0), m_children.back());
        m_children.pop_back();
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    }

    std::string m_signed;
    std::string m_unsigned;
    // Holds the pid so that test processes running side by side register different names.
    std::string m_name = "com.test.signing." + std::to_string(::getpid());
    mach_port_t m_service = MACH_PORT_NULL;
    std::vector<pid_t> m_children;
};

TEST_F(SigningTwoProcess, TheGuestOfTheTrailersTokenPassesOrFails) {
    mach_port_t reply = MACH_PORT_NULL;
    // The child stays alive until it is answered, so all checks on its token have to come before
    // Answer.
    const audit_token_t good = Message(m_signed, &reply);
    {
        Code guest = CopyGuestCode(good);
        EXPECT_NO_THROW(CheckSignedByTeam(
            guest.get(), std::string("com.veridan-software.signing-peer"), kTeam, true));
        // The same guest that has just passed now fails, so the result depends on the requirement
        // and not on the process.
        EXPECT_EQ(Thrown([&] { CheckSignedByTeam(guest.get(), std::nullopt, kOtherTeam, true); }),
                  errSecCSReqFailed);
        // A running program outside a bundle has no Info.plist.
        EXPECT_EQ(Thrown([&] { CheckAndCopySigningInformation(guest.get()); }),
                  errSecCSGuestInvalid);
        EXPECT_EQ(Errors().back(), "error -67063 (0xfffefa09): code identity has been invalidated");
        EXPECT_NE(std::find(Errors().begin(), Errors().end(),
                            "no info plist in guest info: code identity has been invalidated"),
                  Errors().end());

        // The same pid with another start time is not that process.
        audit_token_t reused = good;
        // Flipping one bit is certain to give another value, whatever the old one was, while the
        // pid in element 5 stays right.
        reused.val[7] ^= 1;
        EXPECT_EQ(Thrown([&] { CopyGuestCode(reused); }), errSecCSNoSuchCode);
        const auto errors = Errors();
        ASSERT_GE(errors.size(), 2u);
        // The line before the last holds the explanation with the pid; the last one is the general
        // line for the status. The size is asserted first so that the index cannot wrap around.
        EXPECT_EQ(errors[errors.size() - 2],
                  "failed to copy guest for pid " + std::to_string(good.val[5]) +
                      ": host has no guest with the requested attributes");
    }
    Answer(reply);

    const audit_token_t bad = Message(m_unsigned, &reply);
    {
        Code guest = CopyGuestCode(bad);
        EXPECT_EQ(Thrown([&] {
                      CheckSignedByTeam(guest.get(),
                                        std::string("com.veridan-software.signing-peer"), kTeam,
                                        true);
                  }),
                  errSecCSUnsigned);
    }
    Answer(reply);

    // Once the sender has ended, its token names no code.
    EXPECT_EQ(Thrown([&] { CopyGuestCode(bad); }), errSecCSNoSuchCode);
}

// No shared state but the category: checks run from any thread at once.
TEST_F(Signing, ChecksFromManyThreads) {
    const std::string maker = Bundle("Maker", "--team " + std::string(kTeam));
    const std::string other = Bundle("Other", "--team " + std::string(kOtherTeam));
    std::vector<std::thread> threads;
    std::atomic<int> wrong{0};
    for (int t = 0; t < 4; ++t) {
        // `t` is captured by value because the loop changes it while threads run. The rest is
        // captured by reference and lives until the joins below.
        threads.emplace_back([&, t] {
            for (int i = 0; i < 10; ++i) {
                // Neighbouring threads take different bundles in the same round: in round 0,
                // threads 0 and 2 check Maker while 1 and 3 check Other. A result that leaked
                // between threads would show up as a wrong status.
                const bool mine = (t + i) % 2 == 0;
                StaticCode code = CreateStaticCode(mine ? maker : other);
                const int status =
                    Thrown([&] { CheckStaticSignedByTeam(code.get(), std::nullopt, kTeam, true); });
                if (status != (mine ? 0 : errSecCSReqFailed)) {
                    ++wrong;
                }
            }
        });
    }
    for (auto& t : threads) {
        t.join();
    }
    EXPECT_EQ(wrong.load(), 0);
}

TEST_F(Signing, TheTestProgramItselfIsNotInTheTestsStore) {
    // Nothing is signed in this test, so the store is empty and the running program has no record
    // in it.
    Code self = CopySelfCode();
    EXPECT_EQ(Thrown([&] { CheckValidity(self.get(), std::nullopt); }), errSecCSUnsigned);
}

}  // namespace
}  // namespace mcom

namespace mcom {
namespace {

// The build signs the maker's programs into its own store as it links them.
TEST(SigningBuild, TheBuildsStoreHoldsTheMakersPrograms) {
    const char* saved = std::getenv("SIMMAC_SIGNATURES");
    // The value is copied because unsetenv may invalidate the pointer from getenv. Afterwards
    // `saved` only tells whether there was a value to put back.
    const std::string keep = saved ? saved : "";
    ::unsetenv("SIMMAC_SIGNATURES");
    StaticCode code = CreateStaticCode(MCOM_SIGNING_PEER);
    // The team comes from the build's settings and not from kTeam, as this signature was made by
    // the build. A failed expectation does not end the test, so the variable is still restored.
    EXPECT_NO_THROW(CheckStaticSignedByTeam(
        code.get(), std::string("com.veridan-software.signing-peer"), ORV_MAKER_TEAM, true));
    if (saved) {
        ::setenv("SIMMAC_SIGNATURES", keep.c_str(), 1);
    }
}

}  // namespace
}  // namespace mcom
