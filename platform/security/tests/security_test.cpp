// The Security stand-in over a signature store of the test's own, signed by
// scripts/codesign: static and running code, validity, signing
// information, guests by audit token.
#include "security/security.h"

#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>

#include "cf/cf.h"
#include "mach/mach.h"
#include "mach/mach_impl.h"
#include "security/signature_store.h"
#include "testing/sha256.h"
#include "testing/tools.h"

// Handed to posix_spawn so that the child runs with the test's own environment. POSIX leaves the
// declaration to the program.
extern char** environ;

namespace plat {
namespace {

using testing::Quote;
using testing::RunShell;

// Ten characters in upper case: the tool refuses a lower-case team and one of nine characters.
// Some requirements below spell the team out, so a change here has to be made there as well.
constexpr const char* kTeam = "ABCDE12345";

// Copies the text, so the result outlives the reference. An empty result can mean a null
// reference, such as a key missing from a dictionary, or a string that offers no direct UTF-8
// pointer.
std::string Str(CFStringRef s) {
    const char* p = s ? CFStringGetCStringPtr(s, kCFStringEncodingUTF8) : nullptr;
    return p ? p : "";
}

// Holds one Core Foundation reference that the test owns and releases it at the end of the scope,
// also when a fatal assertion returns early. References from Create and Copy calls belong here;
// values from CFDictionaryGetValue do not, because the dictionary keeps those.
template <class T>
struct Owned {
    T ref = nullptr;
    ~Owned() {
        if (ref) {
            CFRelease(ref);
        }
    }
    // Lets an Owned be passed where a call expects an out parameter. It does not release what is
    // already held, so an Owned is passed again only while its ref is still null.
    T* operator&() { return &ref; }
    T get() const { return ref; }
};

// An empty string stands both for a null URL and for a path the call cannot deliver into the
// buffer.
std::string PathOf(CFURLRef url) {
    char buf[1024];
    return url && CFURLGetFileSystemRepresentation(url, true, reinterpret_cast<uint8_t*>(buf),
                                                   sizeof buf)
               ? std::string(buf)
               : std::string();
}

// Passes the path by its length, not by a terminator. The caller owns the URL, which the tests put
// straight into an Owned.
CFURLRef Url(const std::string& path) {
    return CFURLCreateFromFileSystemRepresentation(kCFAllocatorDefault,
                                                   reinterpret_cast<const uint8_t*>(path.data()),
                                                   CFIndex(path.size()), false);
}

// Gives a test its own machine folder and its own store, both empty at the start. The codesign
// script and the library inside the test process find them through the same environment variables,
// so what the script signs the library can look up. Most tests sign through Codesign, then check
// either through Verify, which runs the script, or through direct Sec calls.
class Signatures : public ::testing::Test {
protected:
    // scripts/codesign with its arguments; the exit status, and its standard
    // output in `out`.
    int Codesign(const std::string& args, std::string* out = nullptr) {
        // The arguments reach the shell as they are, so callers quote paths themselves.
        return RunShell(Quote(PLAT_CODESIGN) + " " + args, out);
    }
    static int Exit(int status) { return status; }

    // Returns the first line the tool prints, such as "status 0" or "status -67062". An empty
    // requirement leaves the option out, so only the signature is checked.
    std::string Verify(const std::string& path, const std::string& requirement = "") {
        std::string out;
        const int status = testing::RunShellStdout(
            Quote(PLAT_CODESIGN) + " verify " +
                (requirement.empty() ? "" : "--requirement " + Quote(requirement) + " ") +
                Quote(path),
            &out);
        // Without a newline find gives npos, and substr then keeps the whole output.
        out = out.substr(0, out.find('\n'));
        // The exit status goes with the status printed.
        EXPECT_EQ(status, out == "status 0" ? 0 : 1) << out;
        return out;
    }

    // Creates missing parent folders first. A failed ASSERT_TRUE returns from this helper only, so
    // the calling test carries on, marked as failed.
    void Write(const std::string& path, const std::string& text) {
        std::filesystem::create_directories(std::filesystem::path(path).parent_path());
        ASSERT_TRUE(testing::WriteFile(path, text)) << path;
    }

    // A bundle with its executable, an Info.plist naming it and resources.
    std::string MakeBundle(const std::string& bundle, const std::string& exe_source = "") {
        // The stem ties the parts together: Tool.app gives "Tool" as CFBundleExecutable, as the
        // file in Contents/MacOS and in the identifier com.example.Tool. A mismatch would leave
        // the Info.plist naming an executable that is not there.
        const std::string name = std::filesystem::path(bundle).stem();
        Write(bundle + "/Contents/Info.plist",
              "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\"><dict>"
              "<key>CFBundleExecutable</key><string>" +
                  name + "</string><key>CFBundleIdentifier</key><string>com.example." + name +
                  "</string></dict></plist>\n");
        const std::string exe = bundle + "/Contents/MacOS/" + name;
        // Signing and verifying work on the file's bytes, so plain text will do as an executable.
        // A test that has to run the bundle passes a real program to be copied.
        if (exe_source.empty()) {
            Write(exe, "main executable of " + name);
        } else {
            // copy_file does not create the folder it copies into.
            std::filesystem::create_directories(bundle + "/Contents/MacOS");
            std::filesystem::copy_file(exe_source, exe);
        }
        Write(bundle + "/Contents/Resources/en.lproj/Localizable.strings", "\"a\" = \"b\";\n");
        // Tests that change this file write the same text back to restore the seal, so the wording
        // has to stay the same in both places.
        Write(bundle + "/Contents/Helpers/tool", "a nested helper");
        return exe;
    }

    // The folders are declared before the variables that point at them. Members are destroyed in
    // reverse order, so the environment is restored before the folders go.
    testing::TempDir m_mac;
    testing::TempDir m_storeDir;
    testing::ScopedEnv m_root{"SIMMAC_ROOT", m_mac.path()};
    // Lies outside m_mac because the tool refuses a store inside the machine. Only the temporary
    // folder exists at first, so the first signing also shows that the missing a/store is created.
    testing::ScopedEnv m_store{"SIMMAC_SIGNATURES", m_storeDir / "a/store"};
    testing::ScopedEnv m_tool{"SIM_CODESIGN", PLAT_CODESIGN_TOOL};
};

// A signature is found by the hash of the executable's content, not by its path. That is why a
// copy elsewhere is signed at once and any other content has no record.
TEST_F(Signatures, ACopyStaysSignedAndOneByteUnsignsIt) {
    const std::string prog = m_mac / "prog";
    Write(prog, std::string(100000, 'x'));
    EXPECT_EQ(Verify(prog), "status -67062") << "nothing is signed before it is signed";
    ASSERT_EQ(Exit(Codesign("sign --team " + std::string(kTeam) +
                            " --identifier com.example.prog " + Quote(prog))),
              0);
    EXPECT_EQ(Verify(prog), "status 0");
    // The record is named by the executable's SHA-256 as sha256sum gives it.
    const std::string sha = testing::Sha256Of(prog);
    // Checked before the hash is used in a file name: 32 bytes make 64 hex digits.
    ASSERT_EQ(sha.size(), 64u);
    EXPECT_TRUE(std::filesystem::exists(m_storeDir / ("a/store/" + sha + ".json")));
    const std::string team =
        "anchor apple generic and certificate leaf[subject.OU] = \"" + std::string(kTeam) + "\"";
    EXPECT_EQ(Verify(prog, team), "status 0");
    // The signature itself holds but the OU is another team's, so the status differs from the one
    // for unsigned code.
    EXPECT_EQ(
        Verify(prog, "anchor apple generic and certificate leaf[subject.OU] = \"ZZZZZ99999\""),
        "status -67050");
    EXPECT_EQ(Verify(prog,
                     "identifier \"com.example.prog\" and certificate leaf[field."
                     "1.2.840.113635.100.6.1.13]"),
              "status 0");
    // A team's certificate satisfies "anchor apple generic" but not "anchor apple", which is for
    // Apple's own code.
    EXPECT_EQ(Verify(prog, "anchor apple"), "status -67050");
    // A requirement that cannot be parsed has a status of its own, apart from one that is merely
    // not met.
    EXPECT_EQ(Verify(prog, "anchor apple generic and"), "status -67052");

    const std::string copy = m_mac / "elsewhere/copy";
    Write(copy, std::string(100000, 'x'));
    EXPECT_EQ(Verify(copy), "status 0") << "the same bytes are the same signed code";
    // The 100001 bytes have a new hash with no record under it, so the code counts as unsigned,
    // not as modified.
    ASSERT_TRUE(testing::WriteFile(copy, std::string(100000, 'x') + "!"));
    EXPECT_EQ(Verify(copy), "status -67062");
    std::string flipped(100000, 'x');
    // Keeps the length at 100000, so only the content can tell this file from the signed one.
    flipped[4242] = 'y';
    ASSERT_TRUE(testing::WriteFile(copy, flipped));
    EXPECT_EQ(Verify(copy), "status -67062");
    EXPECT_EQ(Verify(prog), "status 0") << "the original is untouched";
    EXPECT_EQ(Verify(m_mac / "missing"), "status -67068");
}

TEST_F(Signatures, TheToolRefusesBadArgumentsAndAStoreInsideTheMac) {
    const std::string prog = m_mac / "prog";
    Write(prog, "code");
    // In order: a lower-case team, a team of nine characters, a double quote in the identifier, a
    // team together with --ad-hoc, neither of the two, and no identifier.
    for (const char* args : {"sign --team abcde12345 --identifier a.b",
                             "sign --team ABCDE1234 "
                             "--identifier a.b",
                             "sign --team ABCDE12345 --identifier 'a\"b'",
                             "sign --team ABCDE12345 --ad-hoc --identifier a.b",
                             "sign --identifier a.b", "sign --ad-hoc"}) {
        SCOPED_TRACE(args);
        // Exit status 2 is for bad arguments; the refused store below gives 1.
        EXPECT_EQ(Exit(Codesign(std::string(args) + " " + Quote(prog))), 2);
    }
    EXPECT_EQ(Verify(prog), "status -67062");
    // Replaces the fixture's store until the end of this test.
    testing::ScopedEnv inside("SIMMAC_SIGNATURES", m_mac / "run/signatures");
    std::string out;
    // The arguments are valid this time, so the refusal comes from the place of the store alone.
    EXPECT_EQ(Exit(Codesign("sign --ad-hoc --identifier a.b " + Quote(prog), &out)), 1);
    EXPECT_NE(out.find("lies inside the simulated Mac"), std::string::npos) << out;
    // The refusal has to come before the store's folder is created.
    EXPECT_FALSE(std::filesystem::exists(m_mac / "run/signatures"));
}

TEST_F(Signatures, ABundleSealsEveryFileUnderContents) {
    // The folder root/ under SIMMAC_ROOT stands for the machine's "/", so this bundle is also
    // /Applications/Tool.app.
    const std::string app = m_mac / "root/Applications/Tool.app";
    MakeBundle(app);
    ASSERT_EQ(Exit(Codesign("sign --team " + std::string(kTeam) +
                            " --identifier com.example.Tool " + Quote(app))),
              0);
    EXPECT_EQ(Verify(app), "status 0");
    // The macOS path and the main executable name the same code.
    EXPECT_EQ(Verify("/Applications/Tool.app"), "status 0");
    EXPECT_EQ(Verify(app + "/Contents/MacOS/Tool"), "status 0");

    // A way to break the seal and the way to mend it. The bundle is shared by all the cases, so
    // undo has to bring back the exact bytes, which the last check of the loop confirms.
    struct Change {
        const char* what;
        std::function<void()> apply;
        std::function<void()> undo;
    };
    const std::string helper = app + "/Contents/Helpers/tool";
    const std::string added = app + "/Contents/Resources/extra";
    // The seal covers which files exist as well as what they hold: one letter changed at the same
    // length, a file gone, a file added, and a link in place of a file.
    Change changes[] = {
        {"a changed nested file", [&] { testing::WriteFile(helper, "a nested helpeR"); },
         [&] { testing::WriteFile(helper, "a nested helper"); }},
        {"a removed nested file", [&] { std::filesystem::remove(helper); },
         [&] { testing::WriteFile(helper, "a nested helper"); }},
        {"an added file", [&] { testing::WriteFile(added, "x"); },
         [&] { std::filesystem::remove(added); }},
        {"a file turned into a link",
         [&] {
             // create_symlink fails if the path is still taken.
             std::filesystem::remove(helper);
             std::filesystem::create_symlink("../MacOS/Tool", helper);
         },
         [&] {
             // The link goes first, because writing through it would overwrite the bundle's main
             // executable.
             std::filesystem::remove(helper);
             testing::WriteFile(helper, "a nested helper");
         }},
    };
    for (const auto& c : changes) {
        SCOPED_TRACE(c.what);
        c.apply();
        EXPECT_EQ(Verify(app), "status -67061");
        Owned<CFURLRef> url;
        url.ref = Url(app);
        Owned<SecStaticCodeRef> code;
        // Creating the code object succeeds for the damaged bundle too; the damage shows only when
        // validity is checked.
        ASSERT_EQ(SecStaticCodeCreateWithPath(url.get(), kSecCSDefaultFlags, &code), 0);
        EXPECT_EQ(SecStaticCodeCheckValidity(code.get(),
                                             kSecCSCheckNestedCode | kSecCSStrictValidate, nullptr),
                  errSecCSSignatureFailed);
        // With the resources left out, the main executable is what counts, and its hash still has
        // a record.
        EXPECT_EQ(SecStaticCodeCheckValidity(code.get(), kSecCSDoNotValidateResources, nullptr),
                  errSecSuccess);
        c.undo();
        EXPECT_EQ(Verify(app), "status 0");
    }
    // The executable taken out of its bundle has lost its resources.
    std::filesystem::copy_file(app + "/Contents/MacOS/Tool", m_mac / "Tool");
    // The hash still finds a record, but it is a bundle's and the loose file has no Contents/
    // beside it. The status is therefore neither success nor the one for unsigned code.
    EXPECT_EQ(Verify(m_mac / "Tool"), "status -67056");
}

TEST_F(Signatures, SigningInformationOfTeamAdHocAndUnsignedCode) {
    const std::string app = m_mac / "root/Applications/Tool.app";
    MakeBundle(app);
    const std::string loose = m_mac / "loose";
    Write(loose, "a loose program");
    const std::string unsigned_ = m_mac / "unsigned";
    Write(unsigned_, "an unsigned program");
    // Taken before signing, as the lower bound for the timestamp read back below.
    const double before = double(std::time(nullptr));
    ASSERT_EQ(Exit(Codesign("sign --team " + std::string(kTeam) +
                            " --identifier com.example.Tool " + Quote(app))),
              0);
    ASSERT_EQ(Exit(Codesign("sign --ad-hoc --identifier com.example.loose " + Quote(loose))), 0);

    // Returns a dictionary the caller has to release. It uses EXPECT because a fatal assertion
    // cannot be used in a function that returns a value, so callers may get null.
    auto info = [&](const std::string& path, SecCSFlags flags) {
        Owned<CFURLRef> url;
        url.ref = Url(path);
        Owned<SecStaticCodeRef> code;
        EXPECT_EQ(SecStaticCodeCreateWithPath(url.get(), kSecCSDefaultFlags, &code), 0);
        CFDictionaryRef dict = nullptr;
        EXPECT_EQ(SecCodeCopySigningInformation(code.get(), flags, &dict), 0);
        return dict;
    };
    {
        Owned<CFDictionaryRef> d;
        d.ref = info(app, kSecCSSigningInformation);
        ASSERT_TRUE(d.get());
        EXPECT_EQ(
            Str(static_cast<CFStringRef>(CFDictionaryGetValue(d.get(), kSecCodeInfoIdentifier))),
            "com.example.Tool");
        EXPECT_EQ(Str(static_cast<CFStringRef>(
                      CFDictionaryGetValue(d.get(), kSecCodeInfoTeamIdentifier))),
                  kTeam);
        EXPECT_EQ(PathOf(static_cast<CFURLRef>(
                      CFDictionaryGetValue(d.get(), kSecCodeInfoMainExecutable))),
                  "/Applications/Tool.app/Contents/MacOS/Tool")
            << "code under root/ is answered by its macOS path";
        // A Get call: the dictionary keeps the reference, so unique must not be released and is
        // valid only as long as d.
        auto unique = static_cast<CFDataRef>(CFDictionaryGetValue(d.get(), kSecCodeInfoUnique));
        ASSERT_TRUE(unique);
        EXPECT_EQ(CFDataGetLength(unique), 20);
        auto plist = CFDictionaryGetValue(d.get(), kSecCodeInfoPList);
        ASSERT_TRUE(plist);
        // The cast below is unchecked, so the type is confirmed first. The property list arrives
        // parsed, not as raw data.
        ASSERT_EQ(CFGetTypeID(plist), CFDictionaryGetTypeID());
        EXPECT_EQ(Str(static_cast<CFStringRef>(CFDictionaryGetValue(
                      static_cast<CFDictionaryRef>(plist), CFSTR("CFBundleIdentifier")))),
                  "com.example.Tool");
        auto date = static_cast<CFDateRef>(CFDictionaryGetValue(d.get(), kSecCodeInfoTimestamp));
        ASSERT_TRUE(date);
        ASSERT_EQ(CFGetTypeID(date), CFDateGetTypeID());
        // A CFDate counts seconds from the start of 2001, so 978307200 is added to get UNIX time:
        // 788692800 becomes 1767000000.
        const double unix = CFDateGetAbsoluteTime(date) + kCFAbsoluteTimeIntervalSince1970;
        // One second of slack on either side, since std::time gives whole seconds while a record's
        // time can have a fraction.
        EXPECT_GE(unix, before - 1);
        EXPECT_LE(unix, double(std::time(nullptr)) + 1);
    }
    {
        // Without kSecCSSigningInformation there is no team.
        Owned<CFDictionaryRef> d;
        d.ref = info(app, kSecCSDefaultFlags);
        EXPECT_FALSE(CFDictionaryGetValue(d.get(), kSecCodeInfoTeamIdentifier));
        EXPECT_TRUE(CFDictionaryGetValue(d.get(), kSecCodeInfoIdentifier));
    }
    {
        Owned<CFDictionaryRef> d;
        d.ref = info(loose, kSecCSSigningInformation);
        EXPECT_EQ(
            Str(static_cast<CFStringRef>(CFDictionaryGetValue(d.get(), kSecCodeInfoIdentifier))),
            "com.example.loose");
        // For ad hoc code these keys are missing altogether, not present with empty values.
        EXPECT_FALSE(CFDictionaryGetValue(d.get(), kSecCodeInfoTeamIdentifier));
        EXPECT_FALSE(CFDictionaryGetValue(d.get(), kSecCodeInfoTimestamp));
        EXPECT_FALSE(CFDictionaryGetValue(d.get(), kSecCodeInfoPList));
        auto flags = static_cast<CFNumberRef>(CFDictionaryGetValue(d.get(), kSecCodeInfoFlags));
        int32_t bits = 0;
        ASSERT_TRUE(flags);
        CFNumberGetValue(flags, kCFNumberSInt32Type, &bits);
        // The number is read as signed and converted before masking. Only the ad hoc bit is
        // tested, so other bits may be set.
        EXPECT_EQ(uint32_t(bits) & kSecCodeSignatureAdhoc, kSecCodeSignatureAdhoc);
        EXPECT_EQ(PathOf(static_cast<CFURLRef>(
                      CFDictionaryGetValue(d.get(), kSecCodeInfoMainExecutable))),
                  loose)
            << "code outside the machine keeps its host path";
    }
    {
        Owned<CFDictionaryRef> d;
        d.ref = info(unsigned_, kSecCSSigningInformation);
        // Asking about unsigned code is no error: info has already checked that the call returned
        // 0. A caller tells unsigned code by the missing identifier.
        EXPECT_EQ(CFDictionaryGetCount(d.get()), 1) << "only the main executable";
        EXPECT_TRUE(CFDictionaryGetValue(d.get(), kSecCodeInfoMainExecutable));
    }
}

TEST_F(Signatures, ErrorTextsAndBadArguments) {
    // The last entry is a status without a text of its own, which falls back to its number.
    struct Text {
        OSStatus status;
        const char* text;
    } texts[] = {
        {errSecSuccess, "No error."},
        {errSecParam, "One or more parameters passed to a function were not valid."},
        {errSecCSUnsigned, "code object is not signed at all"},
        {errSecCSSignatureFailed, "invalid signature (code or signature have been modified)"},
        {errSecCSGuestInvalid, "code identity has been invalidated"},
        {errSecCSNoSuchCode, "host has no guest with the requested attributes"},
        {errSecCSReqFailed, "code failed to satisfy specified code requirement(s)"},
        {errSecCSReqInvalid, "invalid or corrupted code requirement(s)"},
        {-12345, "OSStatus -12345"},
    };
    for (const auto& t : texts) {
        Owned<CFStringRef> s;
        s.ref = SecCopyErrorMessageString(t.status, nullptr);
        EXPECT_EQ(Str(s.get()), t.text);
    }
    int reserved = 0;
    // The reserved argument has to be null; anything else gives no string, even for a valid
    // status.
    EXPECT_FALSE(SecCopyErrorMessageString(0, &reserved));

    Owned<SecRequirementRef> req;
    Owned<CFErrorRef> error;
    // On bad syntax the error object is filled and the requirement stays null, so only the error
    // needs releasing.
    EXPECT_EQ(SecRequirementCreateWithStringAndErrors(CFSTR("anchor apple generic and ("), 0,
                                                      &error, &req),
              errSecCSReqInvalid);
    EXPECT_FALSE(req.get());
    ASSERT_TRUE(error.get());
    EXPECT_EQ(CFErrorGetCode(error.get()), errSecCSReqInvalid);
    Owned<CFStringRef> description;
    description.ref = CFErrorCopyDescription(error.get());
    // Joins the general text for the status with the parser's own message about the open
    // parenthesis.
    EXPECT_EQ(Str(description.get()),
              "invalid or corrupted code requirement(s): expected a requirement at the end");
    // The text is valid, so the flag is what gets refused. req stays null and can be passed again
    // on the next line.
    EXPECT_EQ(SecRequirementCreateWithString(CFSTR("anchor apple"), 1, &req), errSecCSInvalidFlags);
    ASSERT_EQ(SecRequirementCreateWithString(CFSTR("anchor /* Apple */ apple"), 0, &req), 0);
    Owned<CFStringRef> text;
    ASSERT_EQ(SecRequirementCopyString(req.get(), 0, &text), 0);
    // The text comes back as it was given, comment included, rather than rebuilt from the parsed
    // form.
    EXPECT_EQ(Str(text.get()), "anchor /* Apple */ apple");

    Owned<SecCodeRef> self;
    ASSERT_EQ(SecCodeCopySelf(kSecCSDefaultFlags, &self), 0);
    // Flags are checked before the signature: the same code object gives errSecCSUnsigned once the
    // flags are valid.
    EXPECT_EQ(SecCodeCheckValidity(self.get(), 0x100, nullptr), errSecCSInvalidFlags);
    EXPECT_EQ(SecCodeCheckValidity(self.get(), 0, nullptr), errSecCSUnsigned)
        << "the test program is in no store of its own";
    // A string is no code.
    EXPECT_EQ(
        SecStaticCodeCheckValidity(reinterpret_cast<SecStaticCodeRef>(CFSTR("x")), 0, nullptr),
        errSecCSInvalidObjectRef);
}

// The audit token of a process, as the Mach stand-in writes it.
audit_token_t TokenOf(pid_t pid) {
    // The entries not set below stay zero; the lookup succeeds with the process id and start time
    // alone.
    audit_token_t t{};
    t.val[5] = unsigned(pid);
    // Process ids are reused, so the start time is what separates this process from a later one
    // with the same id.
    t.val[7] = mach_impl::StartTimeOf(pid);
    return t;
}

// Looks a process up through a dictionary whose only entry is the audit token. On success the
// caller owns the code object.
OSStatus Guest(const audit_token_t& token, SecCodeRef* code) {
    CFDataRef data =
        CFDataCreate(kCFAllocatorDefault, reinterpret_cast<const uint8_t*>(&token), sizeof token);
    const void* keys[] = {kSecGuestAttributeAudit};
    const void* values[] = {data};
    CFDictionaryRef attrs =
        CFDictionaryCreate(kCFAllocatorDefault, keys, values, 1, &kCFTypeDictionaryKeyCallBacks,
                           &kCFTypeDictionaryValueCallBacks);
    const OSStatus s = SecCodeCopyGuestWithAttributes(nullptr, attrs, 0, code);
    // The dictionary retains its values through the type callbacks, so both it and the local data
    // reference have to be released.
    CFRelease(attrs);
    CFRelease(data);
    return s;
}

// Follows one process from start to end: found by its token and valid, invalid while a resource is
// changed, not found under a wrong start time, and gone once it has ended.
TEST_F(Signatures, AGuestIsFoundByItsAuditTokenOnly) {
    // A bundle whose executable is sleep(1), running.
    const std::string app = m_mac / "root/Applications/Sleeper.app";
    MakeBundle(app, "/bin/sleep");
    ASSERT_EQ(Exit(Codesign("sign --team " + std::string(kTeam) +
                            " --identifier com.example.Sleeper " + Quote(app))),
              0);
    const std::string exe = app + "/Contents/MacOS/Sleeper";
    // The 30 seconds only have to outlast the checks, since the process is killed at the end.
    // posix_spawn wants the list to end with a null pointer.
    char* argv[] = {const_cast<char*>(exe.c_str()), const_cast<char*>("30"), nullptr};
    pid_t pid = -1;
    ASSERT_EQ(posix_spawn(&pid, exe.c_str(), nullptr, nullptr, argv, environ), 0);
    // Kills and collects the child on any way out, including a failed assertion. The pid is set to
    // -1 once the test has done this itself, so that a reused pid is not hit.
    struct Reap {
        pid_t pid;
        ~Reap() {
            if (pid > 0) {
                ::kill(pid, SIGKILL);
                ::waitpid(pid, nullptr, 0);
            }
        }
    } reap{pid};
    // Wait until the child runs the program, not the test's copy of itself.
    for (int i = 0; i < 200; ++i) {
        char link[4096] = {};
        // readlink writes no terminator, so one byte of the zeroed buffer is kept free. The wait
        // lasts at most about two seconds, 200 times 10 ms, and then falls through to the checks
        // below.
        if (::readlink(("/proc/" + std::to_string(pid) + "/exe").c_str(), link, sizeof link - 1) >
                0 &&
            std::string(link) == exe) {
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }

    // Taken while the child is alive, because the start time is looked up by pid. The copy is used
    // again after the process has ended.
    const audit_token_t token = TokenOf(pid);
    {
        Owned<SecCodeRef> guest;
        ASSERT_EQ(Guest(token, &guest), 0);
        EXPECT_EQ(CFGetTypeID(guest.get()), SecCodeGetTypeID());
        Owned<SecRequirementRef> req;
        ASSERT_EQ(SecRequirementCreateWithString(
                      CFSTR("identifier \"com.example.Sleeper\" and anchor apple generic and "
                            "certificate leaf[subject.OU] = \"ABCDE12345\""),
                      0, &req),
                  0);
        EXPECT_EQ(SecCodeCheckValidity(guest.get(), 0, req.get()), 0);
        Owned<SecStaticCodeRef> onDisk;
        ASSERT_EQ(SecCodeCopyStaticCode(guest.get(), 0, &onDisk), 0);
        EXPECT_EQ(CFGetTypeID(onDisk.get()), SecStaticCodeGetTypeID());
        Owned<CFURLRef> path;
        ASSERT_EQ(SecCodeCopyPath(onDisk.get(), 0, &path), 0);
        // The running executable stands for its bundle, so the path is the bundle's folder, given
        // as the machine sees it.
        EXPECT_EQ(PathOf(path.get()), "/Applications/Sleeper.app");
        EXPECT_EQ(SecStaticCodeCheckValidity(onDisk.get(), 0x19, req.get()), 0);

        // A resource changed while it runs.
        testing::WriteFile(app + "/Contents/Helpers/tool", "changed");
        // The same code object is checked again, so the resources are read anew for the check and
        // an earlier success is not kept.
        EXPECT_EQ(SecCodeCheckValidity(guest.get(), 0, nullptr), errSecCSSignatureFailed);
        testing::WriteFile(app + "/Contents/Helpers/tool", "a nested helper");
        EXPECT_EQ(SecCodeCheckValidity(guest.get(), 0, nullptr), 0);
    }
    // The pid with another start time is another process.
    audit_token_t reused = token;
    // One step in the start time is enough for the token to match no process, though the pid is
    // alive.
    reused.val[7] += 1;
    Owned<SecCodeRef> none;
    EXPECT_EQ(Guest(reused, &none), errSecCSNoSuchCode);
    EXPECT_FALSE(none.get());

    // Attributes other than the token are refused.
    CFDataRef data =
        CFDataCreate(kCFAllocatorDefault, reinterpret_cast<const uint8_t*>(&token), 16);
    int32_t pidValue = pid;
    CFNumberRef number = CFNumberCreate(kCFAllocatorDefault, kCFNumberSInt32Type, &pidValue);
    // The pid key is refused even with a proper number. The audit key is known, but a number is
    // the wrong type and 16 bytes are only half of the 32-byte token, so its values are what is
    // refused.
    struct Attr {
        CFStringRef key;
        CFTypeRef value;
        OSStatus status;
    } attrs[] = {
        {kSecGuestAttributePid, number, errSecCSUnsupportedGuestAttributes},
        {kSecGuestAttributeAudit, data, errSecCSInvalidAttributeValues},
        {kSecGuestAttributeAudit, number, errSecCSInvalidAttributeValues},
    };
    for (const auto& a : attrs) {
        const void* keys[] = {a.key};
        const void* values[] = {a.value};
        CFDictionaryRef dict =
            CFDictionaryCreate(kCFAllocatorDefault, keys, values, 1, &kCFTypeDictionaryKeyCallBacks,
                               &kCFTypeDictionaryValueCallBacks);
        // Starts from null in each round, so the check after the call shows that a refusal hands
        // out no object.
        SecCodeRef code = nullptr;
        EXPECT_EQ(SecCodeCopyGuestWithAttributes(nullptr, dict, 0, &code), a.status);
        EXPECT_FALSE(code);
        CFRelease(dict);
    }
    CFRelease(data);
    CFRelease(number);

    // Once the process has ended, its code object is no longer valid.
    Owned<SecCodeRef> guest;
    // Looked up while the process still runs, so the object outlives the process it names.
    ASSERT_EQ(Guest(token, &guest), 0);
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
    // The child is already collected, so Reap must not signal this pid again.
    reap.pid = -1;
    // An object held from before reports that its process is gone, while a new lookup with the
    // same token finds nothing, so the two statuses differ.
    EXPECT_EQ(SecCodeCheckValidity(guest.get(), 0, nullptr), errSecCSGuestInvalid);
    Owned<SecCodeRef> gone;
    EXPECT_EQ(Guest(token, &gone), errSecCSNoSuchCode);
}

}  // namespace
}  // namespace plat
