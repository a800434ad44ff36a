/*
 * Exercises core::TLog channels through the text that reaches their streams. The fixture attaches
 * one capturing stream to a root; child channels made from that root write into it too, and the
 * captured text is compared with golden files after times and thread numbers have been normalised.
 * Root errors and trace level patterns are kept at the root, so a test may set them on one channel
 * and read them on another. Channels are reference counted and streams are borrowed, so a stream
 * has to outlive its attachment. The later tests build their own roots to check callbacks, stream
 * order, the shared clock and concurrent writers.
 */
#include <gtest/gtest.h>
#include <pthread.h>
#include <time.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "core/api/result.h"
#include "core/log_channel.h"
#include "core/log_stream.h"
#include "core/utc_clock.h"
#include "enginetest/log_capture.h"

namespace {

using testing_log::CaptureStream;
using testing_log::Normalise;
using testing_log::ReadGolden;

// The log methods return plain int32_t while the result names are enumerators, so expected values
// are converted here before they are compared.
constexpr int32_t Code(api::Result r) {
    return static_cast<int32_t>(r);
}
// The cast makes these values negative as int32_t. The log prints them unsigned: 0xA000100E
// appears as 0xa000100e(2684358670), which later tests look for.
constexpr int32_t kNotFound = static_cast<int32_t>(0xA000100E);
constexpr int32_t kInvalid = static_cast<int32_t>(0xA0001001);

// A root "vozdapi" writing everything into one capture.
class LogTest : public ::testing::Test {
protected:
    // The root starts with one reference, owned by the fixture. Its mask has every bit set, so
    // filtering seen in a test comes from a child's mask or a stream's mask.
    void SetUp() override {
        m_root = new core::TLog("vozdapi", 0xFFFFFFFF);
        ASSERT_EQ(m_root->AddStream(&m_capture), 0);
    }
    void TearDown() override {
        // The capture is a fixture member and is still alive here, so it can be detached before
        // the root goes away.
        m_root->DelStream(&m_capture);
        // Release returns the remaining count. Zero means the test left no reference to the root
        // behind, so a forgotten reference shows up as a failure here.
        EXPECT_EQ(m_root->Release(), 0u);
    }
    // The caller owns the returned channel and must Release it. The cast from the interface gives
    // tests the members of core::TLog itself. If creation fails the expectation is recorded and a
    // null pointer comes back, because EXPECT_EQ does not stop the test.
    core::TLog* Child(const char* name, uint32_t mask, int32_t indent) {
        api::ILog* log = nullptr;
        EXPECT_EQ(m_root->CreateLog(name, mask, indent, &log), 0);
        return static_cast<core::TLog*>(log);
    }
    // Normalising replaces the parts that differ between runs, the time and the thread number,
    // with TIME and TID; the remaining text has to match the golden file exactly.
    void ExpectGolden(const char* name, const std::string& actual) {
        EXPECT_EQ(Normalise(actual), ReadGolden(name)) << "golden file " << name;
    }

    core::TLog* m_root = nullptr;
    CaptureStream m_capture;
};

TEST_F(LogTest, HeadFields) {
    // The clock is read on both sides of the record. If midnight UTC falls between the two
    // readings, either date is accepted.
    time_t before = ::time(nullptr);
    m_root->Trace(api::kLogInfo, 0, "x");
    time_t after = ::time(nullptr);
    const std::string& line = m_capture.lines;
    // The checks below index fixed columns. "YYYY-MM-DD HH:MM:SS.mmm" takes 23 characters, so a
    // line of more than 24 makes those reads valid.
    ASSERT_GT(line.size(), 24u);
    struct tm lo, hi;
    gmtime_r(&before, &lo);
    gmtime_r(&after, &hi);
    char dateLo[16], dateHi[16];
    std::strftime(dateLo, sizeof(dateLo), "%Y-%m-%d", &lo);
    std::strftime(dateHi, sizeof(dateHi), "%Y-%m-%d", &hi);
    std::string date = line.substr(0, 10);
    EXPECT_TRUE(date == dateLo || date == dateHi) << line;
    EXPECT_EQ(line[10], ' ');
    EXPECT_EQ(line[13], ':');
    EXPECT_EQ(line[19], '.');
    char tid[16];
    // The thread field is the low 32 bits of pthread_self(), right-aligned to at least six places.
    // A 32-bit number has at most ten digits, so 16 bytes are enough.
    std::snprintf(tid, sizeof(tid), "%6u",
                  static_cast<uint32_t>(static_cast<uintptr_t>(pthread_self())));
    // Names shorter than ten characters are followed by a gap that lines up the text: "vozdapi"
    // has seven characters, so three spaces come before the x.
    EXPECT_EQ(line.substr(23), std::string(",I,") + tid + ",vozdapi,   x\n");
}

// The single bits of the low byte come first, then the awkward types: two bits at once, none, and
// a bit above the low byte. The golden file fixes what is written for those.
TEST_F(LogTest, TypesAndLetters) {
    const std::pair<uint32_t, const char*> traces[] = {{0x01, "error"},
                                                       {0x02, "warning"},
                                                       {0x04, "message"},
                                                       {0x08, "information"},
                                                       {0x10, "trace"},
                                                       {0x20, "debug one"},
                                                       {0x40, "debug two"},
                                                       {0x80, "debug three"},
                                                       {0x03, "two bits"},
                                                       {0x00, "no type given"},
                                                       {0x100, "above the low byte"}};
    for (const auto& [type, text] : traces) {
        m_root->Trace(type, 0, "%s", text);
    }
    // A record sent without a type is a trace.
    core::TLog::t_msg_descr record{};
    // The record was value-initialised, so its type is 0. The text is still formatted from the
    // arguments, giving "sent as a record 7".
    m_root->Message(&record, "sent as a record %d", 7);
    ExpectGolden("log_types.txt", m_capture.lines);
}

// Two filters apply in turn: the channel's mask decides whether a record is written and as what,
// then the stream's own mask decides whether that stream takes it.
TEST_F(LogTest, MasksAndErrorsAsWarnings) {
    CaptureStream errorsOnly(api::kLogError);
    ASSERT_EQ(m_root->AddStream(&errorsOnly), 0);

    m_root->Error(kNotFound, "disk.cpp", 10, "disk %s gone", "two");
    // No format is given here, so the error record carries just the code, file and line.
    m_root->Error(kNotFound, "disk.cpp", 11);

    // 0x0E lacks the error bit 0x01 but has the warning bit 0x02. Errors therefore still get
    // through, written as warnings, and CanTrace answers true for them.
    core::TLog* warn = Child("wmask", 0x0E, 0);
    EXPECT_TRUE(warn->CanTrace(api::kLogError));
    warn->Error(kNotFound, "disk.cpp", 12, "written as a warning");
    warn->Trace(api::kLogError, 0, "error trace as a warning");
    warn->Trace(api::kLogDebug1, 0, "not written");

    // 0x0C has neither the error nor the warning bit, so there is nothing to fall back on and both
    // kinds are dropped. The message bit 0x04 is set, so the last trace is written.
    core::TLog* quiet = Child("nomask", 0x0C, 0);
    EXPECT_FALSE(quiet->CanTrace(api::kLogError));
    EXPECT_FALSE(quiet->CanTrace(api::kLogWarning));
    quiet->Error(kNotFound, "disk.cpp", 13, "not written");
    quiet->Trace(api::kLogWarning, 0, "not written");
    quiet->Trace(api::kLogMessage, 0, "a message");

    // This stream is a local and is destroyed when the test body ends, before TearDown releases
    // the root, so it has to be detached here.
    m_root->DelStream(&errorsOnly);
    warn->Release();
    quiet->Release();
    // Both captures go into one golden file, split by a marker line, so what the errors-only
    // stream left out is fixed as well.
    ExpectGolden("log_masks.txt", m_capture.lines + "--- errors only\n" + errorsOnly.lines);
}

// The indent of a trace is the channel's base indent plus the value passed with the record. The
// gap after a short name comes on top of that.
TEST_F(LogTest, IndentAndGap) {
    m_root->Trace(api::kLogInfo, 2, "root, indent 2");
    core::TLog* ite = Child("ite", 0xFF, 4);
    EXPECT_EQ(ite->GetIndent(), 4u);
    ite->Trace(api::kLogInfo, 0, "base 4");
    ite->Trace(api::kLogInfo, 3, "base 4, indent 3");
    // A negative value moves the text back towards the margin: 4 - 2 leaves 2.
    ite->Trace(api::kLogInfo, -2, "base 4, indent -2");
    // Here 4 - 10 falls below zero, which cannot be a width; the golden file holds the expected
    // line.
    ite->Trace(api::kLogInfo, -10, "base 4, indent -10");
    ite->Error(kNotFound, "ite.cpp", 5, "errors use the base indent");

    api::ILog* sub = nullptr;
    ASSERT_EQ(ite->CreateLog("ite.sub", &sub), 0);  // takes the base indent
    EXPECT_EQ(sub->GetIndent(), 4u);
    sub->Trace(api::kLogInfo, 0, "inherited base 4");

    // Ten characters fill the name column exactly, so the gap is zero and any space before the
    // text comes from the indent.
    core::TLog* ten = Child("abcdefghij", 0xFF, 0);
    ten->Trace(api::kLogInfo, 0, "ten characters, no gap");
    ten->Trace(api::kLogInfo, 1, "ten characters, indent 1");
    // With 26 characters the name is past the ten-column gap, yet below the length at which names
    // are cut, so it is shown whole.
    core::TLog* longer = Child("a.rather.long.channel.name", 0xFF, 0);
    longer->Trace(api::kLogInfo, 0, "longer, no gap");

    sub->Release();
    ite->Release();
    ten->Release();
    longer->Release();
    ExpectGolden("log_indent.txt", m_capture.lines);
}

// A name of up to 31 characters is kept. A longer one keeps its first 28 characters and ends in
// three dots, which makes 31 again.
TEST_F(LogTest, LongNamesAreCutVisibly) {
    const char* name31 = "abcdefghijklmnopqrstuvwxyz01234";
    const char* name32 = "abcdefghijklmnopqrstuvwxyz012345";
    const char* name40 = "vozd.ntfs.a.very.long.component.name.xyz";
    core::TLog* a = Child(name31, 0xFF, 0);
    core::TLog* b = Child(name32, 0xFF, 0);
    core::TLog* c = Child(name40, 0xFF, 0);
    EXPECT_STREQ(a->GetName(), name31);
    EXPECT_STREQ(b->GetName(), "abcdefghijklmnopqrstuvwxyz01...");
    EXPECT_STREQ(c->GetName(), "vozd.ntfs.a.very.long.compon...");
    c->Trace(api::kLogInfo, 0, "cut");

    // The same rule for a root.
    auto* longRoot = new core::TLog(name40, 0xFF);
    EXPECT_STREQ(longRoot->GetName(), "vozd.ntfs.a.very.long.compon...");
    // A null name is accepted for a root and reads back as an empty string.
    auto* emptyRoot = new core::TLog(nullptr, 0xFF);
    EXPECT_STREQ(emptyRoot->GetName(), "");
    longRoot->Release();
    emptyRoot->Release();

    // Trace levels still see the whole name.
    ASSERT_EQ(m_root->SetTraceLevel("vozd.ntfs.a.very.long.component.*", 0x3F), 0);
    api::ILog* d = nullptr;
    ASSERT_EQ(m_root->CreateLog(name40, 0x0F, 0, &d), 0);
    // The pattern has 32 characters before its star, more than the 28 kept of the name, so the
    // stored short form could not match. Getting 0x3F instead of the 0x0F passed in shows that the
    // lookup ran on the full name.
    EXPECT_EQ(d->GetLogMask(false), 0x3Fu);

    d->Release();
    a->Release();
    b->Release();
    c->Release();
    // One line is expected because c is the one channel that traced. Its 31-character name leaves
    // no gap before the text.
    EXPECT_EQ(Normalise(m_capture.lines), "TIME,I,TID,vozd.ntfs.a.very.long.compon...,cut\n");
}

// Carriage return and newline each end a line on their own, so "a\r\nb" gives "a", "" and "b". An
// ending at the very end opens no further line: "a\n" gives one line and "tail\n\n" gives "tail"
// and "". An empty text still writes one line.
TEST_F(LogTest, LineSplitting) {
    const char* texts[] = {"a\r\nb", "a\n", "", "\n\nx\r", "one\rtwo", "tail\n\n"};
    for (const char* text : texts) {
        m_root->Trace(api::kLogInfo, 0, "%s", text);
    }
    ExpectGolden("log_lines.txt", m_capture.lines);
    // The twelve entries come from the six texts in order: three, one, one, three, two and two
    // lines.
    std::vector<std::string> bare = {"a", "", "b", "a", "", "", "", "x", "one", "two", "tail", ""};
    EXPECT_EQ(m_capture.texts, bare);
}

TEST_F(LogTest, Dumps) {
    // The first 16 bytes are printable. The next four are 0x00 and 0x7F, which are control
    // characters, and 0x20 and 0x7E, the two ends of the printable ASCII range. Twelve letters
    // complete the 32 bytes.
    unsigned char data[32];
    std::memcpy(data, "0123456789ABCDEF", 16);
    data[16] = 0x00;
    data[17] = 0x7F;
    data[18] = 0x20;
    data[19] = 0x7E;
    std::memcpy(data + 20, "abcdefghijkl", 12);
    // A dump line holds 16 bytes, so 20 bytes give a full line and a short one of four, which
    // includes the unprintable bytes.
    m_root->Dump(api::kLogInfo, 0, data, 20);
    m_root->Dump(api::kLogInfo, 2, data, 3, "Header %s", "three");
    // A length of zero with a valid pointer is allowed; the next call tries the opposite, a length
    // without data.
    m_root->Dump(api::kLogInfo, 0, data, 0);
    m_root->Dump(api::kLogInfo, 0, nullptr, 5);  // no data: the heading only
    // 32 is an exact multiple of 16, the case where an extra empty line could slip in at the end.
    m_root->Dump(api::kLogInfo, 0, data, 32, "%s", "two full lines");
    ExpectGolden("log_dump.txt", m_capture.lines);
}

// The first root error stays until ClearRootError; later ones do not replace it. The clears in
// between make the next call the first one again, so its record is written in the root error form.
TEST_F(LogTest, RootErrorFirstWins) {
    core::TLog* ntfs = Child("vozd.ntfs", 0xFF, 0);
    ntfs->RootError(kInvalid, api::kErrSrcOs, "volume is dirty", "\\src\\ntfs.cpp", 77,
                    "mount failed %d", 3);
    ntfs->RootError(kNotFound, api::kErrSrcEngine, "other cause", "b.cpp", 5, "second");
    int32_t code = 0;
    // 9 is a preset that differs from the expected source, so the check below can pass only if
    // GetRootError writes the value.
    uint32_t source = 9;
    EXPECT_EQ(m_root->GetRootError(&code, &source), 0);  // kept at the root
    EXPECT_EQ(code, kInvalid);
    EXPECT_EQ(source, api::kErrSrcOs);

    ntfs->ClearRootError();
    // The newline in the description checks how a description of more than one line is written.
    ntfs->RootError(kInvalid, api::kErrSrcEsx, "line one\nline two", "c.cpp", 1);
    ntfs->ClearRootError();
    ntfs->RootError(kInvalid, 7, "", "d.cpp", 2, "unknown source, empty description");
    ntfs->ClearRootError();

    // A channel that does not write errors writes the root error as a warning.
    core::TLog* warn = Child("wmask", 0x0E, 0);
    warn->RootError(kInvalid, api::kErrSrcEngine, "described", nullptr, 0, "as warning");
    core::TLog* quiet = Child("nomask", 0x0C, 0);
    quiet->RootError(kNotFound, api::kErrSrcEngine, "not written", "e.cpp", 3);
    // The error from warn is still held, so the later one from quiet, which has another code, must
    // not show up here.
    EXPECT_EQ(m_root->GetRootError(&code, &source), 0);
    EXPECT_EQ(code, kInvalid);
    m_root->ClearRootError();
    // Recorded even where nothing is written.
    quiet->RootError(kNotFound, api::kErrSrcEngine, "recorded", "e.cpp", 3);
    // The source output is optional; a null pointer skips it.
    EXPECT_EQ(m_root->GetRootError(&code, nullptr), 0);
    EXPECT_EQ(code, kNotFound);

    ntfs->Release();
    warn->Release();
    quiet->Release();
    ExpectGolden("log_root_error.txt", m_capture.lines);
}

TEST_F(LogTest, RootErrorDescription) {
    char buffer[32];
    uint32_t needed = 0;
    EXPECT_EQ(m_root->GetRootDescription(buffer, sizeof(buffer), &needed), Code(api::kErrNothing));
    // A root error without a description is recorded, but asking for its description still answers
    // kErrNothing, just as if no root error existed.
    m_root->RootError(kInvalid, 0, nullptr, "a.cpp", 1);
    EXPECT_EQ(m_root->GetRootDescription(buffer, sizeof(buffer), &needed), Code(api::kErrNothing));
    m_root->ClearRootError();
    m_root->RootError(kInvalid, 0, "cause", "a.cpp", 1);

    struct Case {
        char* buffer;
        uint32_t size;
        bool withNeeded;
        int32_t result;
        uint32_t needed;
    };
    // "cause" needs 6 bytes with its terminator, so a size of 5 fails and 6 succeeds. A null
    // buffer of size 0 is a size query and needs the length output; without it there is nothing to
    // answer and the call is invalid. A real buffer of size 0 is invalid too and leaves the length
    // at 0.
    const Case cases[] = {
        {buffer, 0, true, Code(api::kErrInvalid), 0},
        {buffer, 5, true, Code(api::kErrBufferTooSmall), 6},
        {buffer, 6, true, 0, 6},
        {buffer, 6, false, 0, 0},
        {nullptr, 0, true, Code(api::kErrBufferTooSmall), 6},
        {nullptr, 0, false, Code(api::kErrInvalid), 0},
    };
    for (const Case& c : cases) {
        // Resetting the length and filling the buffer with x for each case keeps a result of the
        // previous case from passing as the current one. The fill holds no terminator, so the
        // string check also proves that one was written.
        needed = 0;
        std::memset(buffer, 'x', sizeof(buffer));
        EXPECT_EQ(m_root->GetRootDescription(c.buffer, c.size, c.withNeeded ? &needed : nullptr),
                  c.result)
            << "size " << c.size;
        EXPECT_EQ(needed, c.needed) << "size " << c.size;
        if (c.result == 0) {
            EXPECT_STREQ(buffer, "cause");
        }
    }
    m_root->ClearRootError();
    // With nothing recorded, the missing root error is reported even though both outputs are null.
    EXPECT_EQ(m_root->GetRootError(nullptr, nullptr), Code(api::kErrNothing));
    EXPECT_EQ(m_root->GetRootDescription(buffer, sizeof(buffer), &needed), Code(api::kErrNothing));
}

TEST_F(LogTest, RootErrorParams) {
    // The parameter text takes at most 1024 bytes with its terminator, so this buffer can hold the
    // longest one.
    char buffer[1100];
    uint32_t length = 0;
    EXPECT_EQ(m_root->AddRootErrorParam("g", "k", "v"), Code(api::kErrNothing));  // no root error
    EXPECT_EQ(m_root->GetRootErrorParams(buffer, sizeof(buffer), &length), Code(api::kErrNothing));

    core::TLog* child = Child("imagemgm", 0xFF, 0);
    child->RootError(kInvalid, 0, "d", "a.cpp", 1);
    EXPECT_EQ(child->AddRootErrorParam(nullptr, "k", "v"), Code(api::kErrInvalid));
    EXPECT_EQ(child->AddRootErrorParam("g", nullptr, "v"), Code(api::kErrInvalid));
    EXPECT_EQ(child->AddRootErrorParam("g", "k", nullptr), Code(api::kErrInvalid));
    // The refused calls left no entry behind: a root error exists by now, yet there are still no
    // parameters to read.
    EXPECT_EQ(m_root->GetRootErrorParams(buffer, sizeof(buffer), &length), Code(api::kErrNothing));

    // An empty value is allowed, unlike a null one, and the entry then ends in the equals sign.
    // The text has 29 characters, and the length reported counts the terminator, hence 30.
    EXPECT_EQ(child->AddRootErrorParam("imagemgm", "ParentDiskReadBytes", ""), 0);
    ASSERT_EQ(m_root->GetRootErrorParams(buffer, sizeof(buffer), &length), 0);
    EXPECT_STREQ(buffer, "imagemgm:ParentDiskReadBytes=");
    EXPECT_EQ(length, 30u);
    EXPECT_EQ(child->AddRootErrorParam("disk", "Sector", "42"), 0);
    ASSERT_EQ(child->GetRootErrorParams(buffer, sizeof(buffer), &length), 0);
    // Entries keep the order in which they were added and are joined by a semicolon.
    const std::string two = "imagemgm:ParentDiskReadBytes=;disk:Sector=42";
    EXPECT_EQ(buffer, two);
    EXPECT_EQ(length, two.size() + 1);

    // Size answers.
    length = 0;
    EXPECT_EQ(m_root->GetRootErrorParams(buffer, 0, &length), Code(api::kErrInvalid));
    EXPECT_EQ(m_root->GetRootErrorParams(buffer, 10, &length), Code(api::kErrBufferTooSmall));
    EXPECT_EQ(length, two.size() + 1);
    // Cleared so that the size query with a null buffer has to write the length itself.
    length = 0;
    EXPECT_EQ(m_root->GetRootErrorParams(nullptr, 0, &length), Code(api::kErrBufferTooSmall));
    EXPECT_EQ(length, two.size() + 1);
    EXPECT_EQ(m_root->GetRootErrorParams(nullptr, 0, nullptr), Code(api::kErrInvalid));

    // The text holds at most 1023 characters; an entry that does not fit is
    // refused whole.
    m_root->ClearRootError();
    m_root->RootError(kInvalid, 0, "d", "a.cpp", 1);
    std::string value(1019, 'v');  // "g:k=" + 1019 = 1023
    EXPECT_EQ(m_root->AddRootErrorParam("g", "k", value.c_str()), 0);
    // Even an entry with three empty strings needs its colon, its equals sign and the separating
    // semicolon, and the text is already full at 1023 characters.
    EXPECT_EQ(m_root->AddRootErrorParam("", "", ""), Code(api::kErrNoRoom));
    ASSERT_EQ(m_root->GetRootErrorParams(buffer, sizeof(buffer), &length), 0);
    EXPECT_EQ(length, 1024u);
    m_root->ClearRootError();
    m_root->RootError(kInvalid, 0, "d", "a.cpp", 1);
    // One more character makes the entry 1024 long, one above the limit. Nothing of it is stored,
    // so the read that follows finds no parameters.
    value.push_back('v');
    EXPECT_EQ(m_root->AddRootErrorParam("g", "k", value.c_str()), Code(api::kErrNoRoom));
    EXPECT_EQ(m_root->GetRootErrorParams(buffer, sizeof(buffer), &length), Code(api::kErrNothing));
    std::string huge(5000, 'h');
    EXPECT_EQ(m_root->AddRootErrorParam(huge.c_str(), "k", "v"), Code(api::kErrNoRoom));
    child->Release();
}

TEST_F(LogTest, TraceLevelPatterns) {
    struct Match {
        const char* pattern;
        const char* name;
        bool matches;
    };
    // The star stands for one or more characters, so "vozd.*" does not match "vozd." and "*" does
    // not match an empty name. Whatever follows the star is ignored: "a*b" matches "axyz". Without
    // a star the whole name has to be equal.
    const Match matches[] = {
        {"vozd.*", "vozd.ntfs", true},
        {"vozd.*", "vozd.*", true},
        {"vozd.*", "vozd.", false},
        {"vozd.*", "vozd", false},
        {"ite", "ite", true},
        {"ite", "ite2", false},
        {"*", "a", true},
        {"*", "", false},
        {"a*b", "axyz", true},
    };
    for (const Match& m : matches) {
        EXPECT_EQ(core::TLog::MatchPattern(m.pattern, m.name), m.matches)
            << m.pattern << " / " << m.name;
    }

    EXPECT_EQ(m_root->SetTraceLevel(nullptr, 1), Code(api::kErrInvalid));
    EXPECT_EQ(m_root->SetTraceLevel("", 1), Code(api::kErrInvalid));
    EXPECT_EQ(m_root->SetTraceLevel("vozd.*", 0x3F), 0);
    // "vozd.ntfs" is already covered by "vozd.*", so the narrower entry is refused and the earlier
    // mask 0x3F stays in force.
    EXPECT_EQ(m_root->SetTraceLevel("vozd.ntfs", 0x1F), Code(api::kErrExists));
    EXPECT_EQ(m_root->SetTraceLevel("ite", 0), 0);

    api::ILog* ntfs = nullptr;
    ASSERT_EQ(m_root->CreateLog("vozd.ntfs", &ntfs), 0);
    EXPECT_EQ(ntfs->GetLogMask(false), 0x3Fu);
    EXPECT_EQ(ntfs->GetLogMask(true), 0xFFFFFFFFu);  // the root's
    // 0x3F contains the first debug bit 0x20 but not the second, 0x40.
    ntfs->Trace(api::kLogDebug1, 0, "debug one is written");
    ntfs->Trace(api::kLogDebug2, 0, "debug two is not");

    api::ILog* ite = nullptr;
    ASSERT_EQ(m_root->CreateLog("ite", 0xFF, 0, &ite), 0);
    EXPECT_EQ(ite->GetLogMask(false), 0x0Fu);  // a mask of 0 becomes 0x0F
    api::ILog* unnamed = nullptr;
    ASSERT_EQ(m_root->CreateLog("", 0x07, 0, &unnamed), 0);  // no name: no lookup
    EXPECT_EQ(unnamed->GetLogMask(false), 0x07u);
    api::ILog* other = nullptr;
    ASSERT_EQ(m_root->CreateLog("cachemgm", 0, 0, &other), 0);
    // No pattern matches this name, so the 0x0F comes from the zero mask passed to CreateLog.
    EXPECT_EQ(other->GetLogMask(false), 0x0Fu);
    EXPECT_EQ(m_root->CreateLog("x", 0, 0, nullptr), Code(api::kErrInvalid));
    EXPECT_EQ(m_root->CreateLog("x", nullptr), Code(api::kErrInvalid));

    EXPECT_EQ(m_root->RemoveTraceLevel(nullptr), Code(api::kErrInvalid));
    // The argument is matched as a name against the stored patterns, and the pattern that matches
    // is removed. The second call finds nothing left to match and fails.
    EXPECT_EQ(m_root->RemoveTraceLevel("vozd.fat"), 0);  // matches "vozd.*"
    EXPECT_EQ(m_root->RemoveTraceLevel("vozd.fat"), Code(api::kErrInvalid));
    api::ILog* fat = nullptr;
    ASSERT_EQ(m_root->CreateLog("vozd.fat", 0x1F, 0, &fat), 0);
    // With "vozd.*" gone, the channel keeps the mask it was created with.
    EXPECT_EQ(fat->GetLogMask(false), 0x1Fu);
    // Set through a child, the pattern still lands in the root's table.
    EXPECT_EQ(static_cast<core::TLog*>(fat)->SetTraceLevel("hash*", 0x7F), 0);
    api::ILog* hash = nullptr;
    ASSERT_EQ(m_root->CreateLog("hash.crc", 0x0F, 0, &hash), 0);
    EXPECT_EQ(hash->GetLogMask(false), 0x7Fu);
    // Clears the stored patterns, so the same name created again gets the mask passed in, not the
    // 0x7F of "hash*".
    m_root->ClearDefLvl();
    api::ILog* again = nullptr;
    ASSERT_EQ(m_root->CreateLog("hash.crc", 0x0F, 0, &again), 0);
    EXPECT_EQ(again->GetLogMask(false), 0x0Fu);

    for (api::ILog* log : {ntfs, ite, unnamed, other, fat, hash, again}) {
        log->Release();
    }
    ExpectGolden("log_trace_levels.txt", m_capture.lines);
}

TEST_F(LogTest, SourceFileNames) {
    struct Case {
        const char* given;
        const char* shown;
    };
    // One leading backslash is dropped, unless it is the whole name. Backslashes further in and a
    // leading forward slash stay as they are.
    const Case cases[] = {
        {"\\x.cpp", "x.cpp"}, {"\\", "\\"}, {"a\\b.cpp", "a\\b.cpp"}, {"/abs/x.cpp", "/abs/x.cpp"}};
    for (const Case& c : cases) {
        m_capture.lines.clear();
        m_root->Error(kNotFound, c.given, 1);
        EXPECT_NE(m_capture.lines.find(std::string(", ") + c.shown + ":1, \n"), std::string::npos)
            << m_capture.lines;
    }
    m_capture.lines.clear();
    // A null file name leaves the field before the colon empty; the line number is still written.
    m_root->Error(kNotFound, nullptr, 2);
    EXPECT_NE(m_capture.lines.find("Error=0xa000100e(2684358670), :2, \n"), std::string::npos);
}

// What the two callbacks below received. The texts are copied into strings, so the checks do not
// depend on the passed pointers after a callback returns.
struct Calls {
    std::vector<std::string> traces;
    std::vector<std::string> errors;
    std::vector<uint32_t> types;
    int32_t code = 0;
    std::string file;
    uint32_t line = 0;
};

void OnTrace(void* context, uint32_t type, const char* text) {
    auto* calls = static_cast<Calls*>(context);
    calls->traces.emplace_back(text);
    calls->types.push_back(type);
}

void OnError(void* context, int32_t code, const char* file, uint32_t line, const char* text) {
    auto* calls = static_cast<Calls*>(context);
    calls->errors.emplace_back(text);
    calls->code = code;
    // A std::string must not be built from a null pointer, so a missing file name is stored as an
    // empty string.
    calls->file = file != nullptr ? file : "";
    calls->line = line;
}

TEST(LogCallback, ErrorsWithTheLineTracesWithTheText) {
    Calls calls;
    core::TLogStreamCallback stream(&calls, OnTrace, OnError);
    EXPECT_EQ(stream.GetMask(), 0xFFFFFFFFu);
    auto* log = new core::TLog("cb", 0xFF);
    ASSERT_EQ(log->AddStream(&stream), 0);
    // One Trace call with two lines makes two trace callbacks, both with type 4 and the bare text,
    // without the time, channel name or gap.
    log->Trace(api::kLogMessage, 0, "two\nlines");
    log->Error(kNotFound, "\\src\\f.cpp", 321, "failed");
    // The error callback is for the exact error type. This record has type 3, error and warning
    // together, so it goes to the trace callback.
    log->Trace(api::kLogError | api::kLogWarning, 0, "not exactly an error");
    ASSERT_EQ(calls.errors.size(), 1u);
    EXPECT_EQ(Normalise(calls.errors[0]),
              "TIME,E,TID,cb,        Error=0xa000100e(2684358670), src\\f.cpp:321, failed\n");
    EXPECT_EQ(calls.code, kNotFound);
    EXPECT_EQ(calls.file, "src\\f.cpp");
    EXPECT_EQ(calls.line, 321u);
    EXPECT_EQ(calls.traces, (std::vector<std::string>{"two", "lines", "not exactly an error"}));
    EXPECT_EQ(calls.types, (std::vector<uint32_t>{4, 4, 3}));
    log->DelStream(&stream);

    // Missing callbacks are skipped.
    core::TLogStreamCallback silent(nullptr, nullptr, nullptr);
    // Both callbacks are null here, so the trace and the error have to pass through without a
    // call.
    ASSERT_EQ(log->AddStream(&silent), 0);
    log->Trace(api::kLogInfo, 0, "nowhere");
    log->Error(kNotFound, "f.cpp", 1);
    log->DelStream(&silent);
    EXPECT_EQ(log->AddStream(nullptr), Code(api::kErrInvalid));
    log->Release();
}

TEST(LogStreams, OrderOfAttachmentAndDetach) {
    auto* log = new core::TLog("order", 0xFF);
    std::string seen;
    struct Tag : core::TLogStream {
        Tag(std::string* s, char c) : seen(s), tag(c) {}
        using core::TLogStream::Out;
        // Overrides one overload of Out; the using line above keeps the inherited ones visible,
        // which this declaration would otherwise hide.
        void Out(core::TLog::t_msg_descr*, const char*) override { *seen += tag; }
        std::string* seen;
        char tag;
    };
    Tag a(&seen, 'a'), b(&seen, 'b'), c(&seen, 'c');
    log->AddStream(&a);
    log->AddStream(&b);
    log->AddStream(&c);
    log->Trace(api::kLogInfo, 0, "x");
    log->DelStream(&b);
    log->Trace(api::kLogInfo, 0, "x");
    // Three tags from the first trace in the order of attachment, then a and c once b is detached.
    EXPECT_EQ(seen, "abcac");
    log->Release();  // frees the remaining nodes, not the streams
}

TEST(LogClock, SharedByRootsAndZeroWhenClosed) {
    auto* first = new core::TLog("first", 0xFF);
    auto* second = new core::TLog("second", 0xFF);
    CaptureStream capture;
    second->AddStream(&capture);
    first->Release();  // the second root keeps its time stamps
    second->Trace(api::kLogInfo, 0, "still stamped");
    EXPECT_NE(capture.lines.substr(0, 4), "0000") << capture.lines;

    // A record whose time cannot be read carries a zero time.
    core::DestroyUTCservice();
    // Emptied so that the first 24 characters belong to the record written without a clock.
    capture.lines.clear();
    second->Trace(api::kLogInfo, 0, "no clock");
    EXPECT_EQ(capture.lines.substr(0, 24), "0000-00-00 00:00:00.000,");
    // Opened again so that releasing the second root finds a clock to close.
    core::InitUTCservice();
    second->DelStream(&capture);
    second->Release();

    core::t_time t;
    // This needs every other root in the process to be gone, since a living one would keep the
    // clock open.
    EXPECT_EQ(core::GetUTCtime(&t), Code(api::kErrFailed));  // closed with the last root
}

// Several threads log through their own channels into one callback stream;
// only one of their root errors is the root error.
TEST(LogThreads, ConcurrentRecordsAndOneRootError) {
    constexpr int kThreads = 8;
    constexpr int kLines = 200;
    // These are plain integers changed from several threads, so the totals are right only if the
    // log makes the callbacks of one stream one at a time.
    struct Count {
        int traces = 0;
        int rootErrors = 0;
        int descriptions = 0;
        int errors = 0;
    } count;
    core::TLogStreamCallback stream(
        &count, [](void* c, uint32_t, const char*) { static_cast<Count*>(c)->traces++; },
        [](void* c, int32_t, const char*, uint32_t, const char* line) {
            auto* n = static_cast<Count*>(c);
            // Three kinds of error line arrive: the root error itself, its description, and the
            // ordinary errors written for root errors that came too late.
            if (std::strstr(line, "RootError=") != nullptr) {
                n->rootErrors++;
            } else if (std::strstr(line, "KZN:cause") != nullptr) {
                n->descriptions++;
            } else {
                n->errors++;
            }
        });
    auto* root = new core::TLog("threads", 0xFF);
    ASSERT_EQ(root->AddStream(&stream), 0);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        // t is captured by value because the loop changes it while the threads run. The root is
        // shared as a bare pointer and stays alive until after the joins.
        threads.emplace_back([root, t] {
            api::ILog* mine = nullptr;
            ASSERT_EQ(root->CreateLog(("worker" + std::to_string(t)).c_str(), &mine), 0);
            for (int i = 0; i < kLines; ++i) {
                mine->Trace(api::kLogInfo, i % 3, "thread %d line %d", t, i);
            }
            // A distinct code per thread lets the end of the test check that the stored code came
            // from one of them.
            mine->RootError(0x100 + t, 0, "cause", "w.cpp", static_cast<uint64_t>(t));
            mine->Release();
        });
    }
    for (auto& th : threads) {
        th.join();
    }
    // Read after the joins, when no callback can still be running: 8 threads with 200 lines make
    // 1600 traces, and 7 of the 8 root errors come too late.
    EXPECT_EQ(count.traces, kThreads * kLines);
    EXPECT_EQ(count.rootErrors, 1);
    EXPECT_EQ(count.descriptions, 1);
    EXPECT_EQ(count.errors, kThreads - 1);
    int32_t code = 0;
    EXPECT_EQ(root->GetRootError(&code, nullptr), 0);
    EXPECT_GE(code, 0x100);
    EXPECT_LT(code, 0x100 + kThreads);
    root->DelStream(&stream);
    EXPECT_EQ(root->Release(), 0u);
}

}  // namespace
