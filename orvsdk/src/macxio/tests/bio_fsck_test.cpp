/*
 * Runs the volume checkers, the argument-vector launcher and the parsing of checker output against
 * a simulated machine. The checker tests script each volume's outcome in run/fsck.json, call the
 * check, then compare its result code, the logged command lines and what the callbacks received.
 * The stream and format tests need no machine: they cut documents out of a temporary file or build
 * CoreFoundation objects directly.
 */
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "cf/cf_plist.h"
#include "macxio/bio_live.h"
#include "tools/tools.h"
#include "volsvc_fixture.h"

namespace volsvc {
namespace {

// The low byte is the slice: 0x0102 is disk0s2 and 0x0103 is disk0s3. High byte 1 goes with disk0.
constexpr uint16_t kMacPartition = 0x0102;  // disk0s2
constexpr uint16_t kBootCamp = 0x0103;

class Fsck : public VolsvcTest {
protected:
    void SetUp() override {
        VolsvcTest::SetUp();
        if (!UseSample()) {
            return;
        }
        Start();
        // The result is dropped; the call is made for its effect on the layer, before device
        // numbers are used.
        Drive(0);
    }
    void TearDown() override {
        // No checker is left behind, stopped or not.
        errno = 0;
        // With WNOHANG, waitpid gives 0 for a child still running or stopped and a pid for one
        // that has ended unreaped. Only a process with no children at all gets -1 with ECHILD, so
        // both kinds of leftover fail here.
        EXPECT_EQ(::waitpid(-1, nullptr, WNOHANG), -1);
        EXPECT_EQ(errno, ECHILD);
        VolsvcTest::TearDown();
    }
};

// A stopped checker gives the same result as one that found errors, and a death by signal has a
// code of its own. The tear-down then proves that the stopped process was ended and reaped too.
TEST_F(Fsck, ExitStatusGivesTheResult) {
    const struct {
        const char* outcome;
        uint32_t result;
    } kCases[] = {
        {"clean", 0},
        {"errors", kBioErrCheckFoundErrors},  // exit 8
        {"signal", 0x10022},
        {"stop", kBioErrCheckFoundErrors},
    };
    for (auto& c : kCases) {
        // The raw string ends at an open quote, so for "clean" the file reads {"disk0s2":
        // {"outcome": "clean"}}.
        m_machine.WriteFile("run/fsck.json",
                            std::string(R"({"disk0s2": {"outcome": ")") + c.outcome + "\"}}");
        EXPECT_EQ(BIO_CheckHFS(kMacPartition, nullptr, nullptr, nullptr), c.result) << c.outcome;
    }
    m_machine.WriteFile("run/fsck.json", R"({"disk0s2": {"outcome": "errors"}})");
    EXPECT_EQ(BIO_CheckAPFS(kMacPartition, nullptr, nullptr, nullptr), kBioErrCheckFoundErrors);
    auto runs = plat::tools::Runs();
    ASSERT_FALSE(runs.empty());
    // The two checkers differ in their device node: the APFS one gets the raw /dev/rdisk0s2, the
    // HFS one the block node /dev/disk0s2. Both carry -n, so neither repairs anything.
    EXPECT_EQ(runs.back(),
              (std::vector<std::string>{"/sbin/fsck_apfs", "-n", "-l", "-x", "/dev/rdisk0s2"}));
    EXPECT_EQ(runs.front(),
              (std::vector<std::string>{"/sbin/fsck_hfs", "-fn", "-l", "-x", "/dev/disk0s2"}));
    EXPECT_EQ(BIO_CheckHFS(kBootCamp, nullptr, nullptr, nullptr), kBioErrCheckFoundErrors)
        << "an unscripted volume is not reported clean";
}

TEST_F(Fsck, MessagesAndProgressReachTheSink) {
    // The ERROR message is dropped for its verbosity of 1 and the last one for its type. A number
    // parameter is printed as text (7), and a dictionary parameter stands for its value (X). The
    // first and last lines expected below are not in this script; they frame the scripted ones.
    m_machine.WriteFile("run/fsck.json", R"({"disk0s2": {"outcome": "clean",
        "progress": [10, 60],
        "messages": [
            {"type": "INFORMATION", "string": "Checking %1$@ of %2$@", "parameters": ["a", 7]},
            {"type": "ERROR", "string": "Noise", "verbosity": 1},
            {"type": "VERIFY", "string": "Volume %1$@", "parameters": [{"name": "X"}]},
            {"type": "OTHER", "string": "Ignored"}]}})");
    Sink sink;
    ASSERT_EQ(BIO_CheckHFS(kMacPartition, &Sink::Percent, &Sink::Message, &sink), 0u);
    EXPECT_EQ(sink.percents, (std::vector<uint32_t>{10, 60}));
    EXPECT_EQ(sink.messages,
              (std::vector<std::string>{"Checking Journaled HFS Plus volume.", "Checking a of 7",
                                        "Volume X", "The volume Macintosh HD appears to be OK."}));
}

TEST_F(Fsck, RefusesWhatCannotBeChecked) {
    // Slice 9 does not exist on the sample disk.
    EXPECT_EQ(BIO_CheckHFS(0x0109, nullptr, nullptr, nullptr), api::kEngBadParam);
    EXPECT_EQ(BIO_CheckAPFS(0x0109, nullptr, nullptr, nullptr), api::kEngBadParam);
    ASSERT_EQ(BIO_LockHFS("/"), 0u);
    // A frozen system volume is refused with its own code, so a caller can tell it from a bad
    // device and from found errors.
    EXPECT_EQ(BIO_CheckHFS(kMacPartition, nullptr, nullptr, nullptr), 0x1100Bu);
    ASSERT_EQ(BIO_UnlockHFS("/"), 0u);
}

TEST_F(Fsck, ArgumentsReachTheProgramUnread) {
    // A shell would split the third argument at the semicolon and run the fourth. The log must
    // show both unchanged, which holds only if the vector goes straight to the program.
    const char* argv[] = {"/usr/bin/tmutil", "listlocalsnapshots", "/; touch pwned", "$(id)",
                          nullptr};
    pid_t pid = 0;
    FILE* out = pid_open(argv, &pid);
    ASSERT_NE(out, nullptr);
    char buffer[256];
    // Read to the end before closing, so that the child neither blocks on a full pipe nor dies
    // writing to a closed one. The caller owns both stream and pid, and must reap the child
    // itself.
    while (std::fgets(buffer, sizeof buffer, out)) {
    }
    std::fclose(out);
    int status = 0;
    ::waitpid(pid, &status, 0);
    auto runs = plat::tools::Runs();
    ASSERT_EQ(runs.size(), 1u);
    EXPECT_EQ(runs[0], (std::vector<std::string>{"/usr/bin/tmutil", "listlocalsnapshots",
                                                 "/; touch pwned", "$(id)"}));
    const char* missing[] = {"/sbin/nothere", nullptr};
    // A program that cannot be started gives null, not an empty stream, and the tear-down checks
    // that no child stays from the attempt.
    EXPECT_EQ(pid_open(missing, &pid), nullptr);
}

// Property-list documents out of a stream, as the checkers write them.
class PlistStream : public ::testing::Test {
protected:
    // The rewind is needed between writing and reading the same stream. The caller closes the
    // file, which also deletes it.
    FILE* Stream(const std::string& text) {
        FILE* f = std::tmpfile();
        std::fwrite(text.data(), 1, text.size(), f);
        std::rewind(f);
        return f;
    }
};

TEST_F(PlistStream, DocumentsAreCutOutOfTheOutput) {
    // Makes the third document too long. A short valid one follows it, so the null at the end
    // shows that the reader does not skip ahead to the next document.
    std::string big(1100, 'x');
    FILE* f = Stream(
        "noise before\n<?xml version=\"1.0\"?>\n<PLIST version=\"1.0\">\n"
        "<true/>\n</PLIST>\ntrailing\n<plist version=\"1.0\">\n"
        "<dict><key>fsck_msg_type</key><string>progress</string></dict>\n"
        "</plist>\n<plist version=\"1.0\">\n<string>" +
        big + "</string>\n</plist>\n<plist version=\"1.0\"><true/></plist>\n");
    // CFData is not null-terminated; taking the length from it keeps the extra byte in the
    // comparison.
    auto text = [](plat::CFDataRef d) {
        return std::string(reinterpret_cast<const char*>(plat::CFDataGetBytePtr(d)),
                           size_t(plat::CFDataGetLength(d)));
    };
    plat::CFDataRef first = ReadPropertyList(f);
    ASSERT_NE(first, nullptr);
    // The null byte is appended as a char, because inside the literal it would end the string
    // early. The XML declaration before the tag is cut off with the noise.
    EXPECT_EQ(text(first), std::string("<PLIST version=\"1.0\">\n<true/>\n</PLIST>\n") + '\0')
        << "tags found in any case, one character kept after the end";
    plat::CFRelease(first);

    plat::CFDataRef doc = ReadPropertyList(f);
    ASSERT_NE(doc, nullptr);
    plat::CFPropertyListRef v =
        plat::CFPropertyListCreateWithData(nullptr, doc, 0, nullptr, nullptr);
    ASSERT_NE(v, nullptr);
    // Both start at -1 to show that they are written: the document has no verbosity key, and 0
    // comes back for it.
    int32_t type = -1, verbosity = -1;
    EXPECT_TRUE(FsckGetPlistType(static_cast<plat::CFDictionaryRef>(v), &type, &verbosity));
    EXPECT_EQ(type, 2) << "types compare without case";
    EXPECT_EQ(verbosity, 0);
    plat::CFRelease(v);
    plat::CFRelease(doc);
    EXPECT_EQ(ReadPropertyList(f), nullptr) << "an oversized document ends the reading";
    std::fclose(f);
}

TEST(FsckFormat, PlaceholdersTakeTheParameters) {
    const void* one[] = {CFSTR("k")};
    const void* val[] = {CFSTR("inner")};
    plat::CFDictionaryRef single =
        plat::CFDictionaryCreate(nullptr, one, val, 1, &plat::kCFTypeDictionaryKeyCallBacks,
                                 &plat::kCFTypeDictionaryValueCallBacks);
    int64_t n = 42;
    plat::CFNumberRef number = plat::CFNumberCreate(nullptr, plat::kCFNumberSInt64Type, &n);
    const void* items[] = {CFSTR("first"), number, single};
    // The array retains its items, so the number and the dictionary still need their own release
    // at the end.
    plat::CFArrayRef params = plat::CFArrayCreate(nullptr, items, 3, &plat::kCFTypeArrayCallBacks);
    const struct {
        const char* format;
        const char* text;
    } kCases[] = {
        {"%1$@ and %2$@ and %3$@", "first and 42 and inner"},
        {"%2$@ %1$@ %1$@", "42 first %1$@"},  // only the first occurrence
        {"no placeholder", "no placeholder"},
        {"%4$@ stays", "%4$@ stays"},
    };
    for (auto& c : kCases) {
        plat::CFStringRef format =
            plat::CFStringCreateWithCString(nullptr, c.format, plat::kCFStringEncodingUTF8);
        plat::CFStringRef out = nullptr;
        ASSERT_TRUE(FsckFormatMessage(format, params, &out)) << c.format;
        EXPECT_STREQ(plat::CFStringGetCStringPtr(out, plat::kCFStringEncodingUTF8), c.text);
        plat::CFRelease(out);
        plat::CFRelease(format);
    }
    plat::CFStringRef out = nullptr;
    EXPECT_FALSE(FsckFormatMessage(nullptr, params, &out));
    EXPECT_EQ(out, nullptr);
    plat::CFRelease(params);
    plat::CFRelease(number);
    plat::CFRelease(single);
}

}  // namespace
}  // namespace volsvc
