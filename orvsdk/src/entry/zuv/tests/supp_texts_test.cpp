// The texts of notifications and reports, the recipient lists and the
// release of settings records.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>

#include "core/api/result_codes.h"
#include "entry/zuv/zuv_stub1.h"
#include "entry/zuv/zuv_supp.h"
#include "testing/tools.h"
#include "zodure/zodure.h"

namespace {

// Local time is UTC for these tests, so times have one text.
class UtcTest : public ::testing::Test {
protected:
    // TZ is already set at this point, because m_tz is initialized when the fixture is
    // constructed. The tzset call makes the C library take it over.
    void SetUp() override { tzset(); }
    void TearDown() override {
        // The override has to go before tzset runs; in the other order the C library would read
        // UTC again and keep it for the tests that follow. This is why m_tz is a pointer: it can
        // be released before the fixture itself is destroyed.
        m_tz.reset();
        tzset();
    }
    std::unique_ptr<plat::testing::ScopedEnv> m_tz =
        std::make_unique<plat::testing::ScopedEnv>("TZ", "UTC");
};

// 31536000 seconds, as 1970 has no leap day. A nonzero base matters, since a time of 0 leaves its
// line out of the texts.
constexpr uint64_t k1971 = 365ull * 86400;  // 01.01.71 00:00:00

// Zeroes the record first, and snprintf cuts an address that is too long and still terminates it.
_STUB_NOTIFICATION_RECIPIENT Rcpt(uint8_t kind, const char* address) {
    _STUB_NOTIFICATION_RECIPIENT r{};
    r.kind = kind;
    std::snprintf(r.address, sizeof r.address, "%s", address);
    return r;
}

// Takes over the text and frees it with delete[], so t must not be read again after the call; the
// tests reuse it just as an output argument. A null text becomes "<null>", which shows up in a
// failed comparison instead of crashing.
std::string Text(char* t) {
    std::string s = t != nullptr ? t : "<null>";
    delete[] t;
    return s;
}

// Builds an operation on the heap and hands it to the list; the tests do not free it themselves. A
// null desc leaves the description as the new object has it.
void AddOp(PtrsList<_ZuvNotificationObj>* list, const char* desc, uint32_t result, uint64_t start,
           uint64_t end) {
    auto* o = new _ZuvNotificationObj;
    o->result = result;
    o->startTime = start;
    o->endTime = end;
    if (desc != nullptr) {
        o->description = new char[std::strlen(desc) + 1];
        std::strcpy(o->description, desc);
    }
    list->AddTail(o);
}

// Keeps null apart from "": the report tests need a line with no name as well as one with an empty
// name.
char* Dup(const char* s) {
    if (s == nullptr) {
        return nullptr;
    }
    char* d = new char[std::strlen(s) + 1];
    std::strcpy(d, s);
    return d;
}

// The first line added to a report acts as its header and supplies result and times; later ones
// supply name and value. Tests pass null or 0 for the part that a line does not use.
void AddLine(PtrsList<_ZuvReportingObj>* list, uint32_t result, uint64_t start, uint64_t end,
             const char* name, const char* value) {
    auto* o = new _ZuvReportingObj;
    o->result = result;
    o->startTime = start;
    o->endTime = end;
    o->name = Dup(name);
    o->value = Dup(value);
    list->AddTail(o);
}

TEST(ZuvNames, StatusAndAccountKinds) {
    // 3 and the largest 32-bit value give the same text, so a status outside the known ones reads
    // "Not executed" and does not index past a table.
    const struct {
        uint32_t status;
        const char* text;
    } statuses[] = {{0, "Success"},
                    {1, "Failed"},
                    {2, "Success with warnings"},
                    {3, "Not executed"},
                    {0xffffffffu, "Not executed"}};
    for (const auto& s : statuses) {
        EXPECT_STREQ(Stub_ZuvSupp_GetNotifyStatusString(s.status), s.text) << s.status;
    }
    const struct {
        uint8_t kind;
        const char* text;
    } kinds[] = {{3, "BO"}, {4, "SMTP"}, {5, "VTA"}, {0, "?"}, {1, "?"}, {6, "?"}};
    // Kinds 3 to 5 have names. 0, 1 and 6 check values on both sides of that range.
    for (const auto& k : kinds) {
        EXPECT_STREQ(Stub_ZuvSupp_GetCredentialsTypeString(k.kind), k.text) << int(k.kind);
    }
}

TEST(ZuvRecipients, SplitByKindAndFlagWithoutDuplicates) {
    _STUB_NOTIFICATION_RECIPIENT rs[] = {
        Rcpt(0, "Ops@Example.test"),   Rcpt(1, "+15550001"),
        Rcpt(0, "ops@example.TEST"),   Rcpt(0, ""),
        Rcpt(7, "other@example.test"), Rcpt(1, "+15550001"),
        Rcpt(0, "b@example.test"),     Rcpt(1, "ops@example.test"),
    };
    for (const uint32_t flags : {0u, 1u}) {
        SCOPED_TRACE(flags);
        // The group points at rs instead of holding copies, and both rounds use the same array, so
        // the split must leave its input unchanged.
        _STUB_NOTIFICATION_ITEM group{flags, uint32_t(std::size(rs)), rs};
        PtrsList<_STUB_NOTIFICATION_RECIPIENT> shortList;
        PtrsList<_STUB_NOTIFICATION_RECIPIENT> detailed;
        ASSERT_EQ(Stub_ZuvSupp_GetNotificationRecipients(&group, &shortList, &detailed), 0u);
        // Joins kind and address in list order, so one comparison checks content, order and count.
        auto texts = [](const PtrsList<_STUB_NOTIFICATION_RECIPIENT>& l) {
            std::string s;
            for (const auto* r : l) {
                s += std::to_string(r->kind) + ":" + r->address + " ";
            }
            return s;
        };
        if (flags == 1) {
            // E-mail gets the detailed text; an SMS number equal to an
            // address is of another kind and stays.
            EXPECT_EQ(texts(shortList), "1:+15550001 1:ops@example.test ");
            EXPECT_EQ(texts(detailed), "0:Ops@Example.test 0:b@example.test ");
        } else {
            EXPECT_EQ(texts(shortList),
                      "0:Ops@Example.test 1:+15550001 0:b@example.test 1:ops@example.test ");
            EXPECT_TRUE(detailed.IsEmpty());
        }
    }
    PtrsList<_STUB_NOTIFICATION_RECIPIENT> a;
    PtrsList<_STUB_NOTIFICATION_RECIPIENT> b;
    // No group is not an error: the call succeeds and both lists stay empty.
    EXPECT_EQ(Stub_ZuvSupp_GetNotificationRecipients(nullptr, &a, &b), 0u);
    EXPECT_TRUE(a.IsEmpty() && b.IsEmpty());
}

TEST_F(UtcTest, NotificationShortAndDetailedTexts) {
    PtrsList<_ZuvNotificationObj> ops;
    // 3725 seconds are 3600 + 2 * 60 + 5, which moves the finish to 01:02:05.
    AddOp(&ops, "Backup job operation (HDD 0)", 0x10093, k1971, k1971 + 3725);
    // With result 0 and no times, this operation reads "Not executed" in the details and gets no
    // time lines.
    AddOp(&ops, "Second", 0, 0, 0);
    AddOp(&ops, "Third", 0x1116A, k1971 + 86400, k1971 + 86400 + 59);
    // The product name comes from the message table, so the expected text follows a change of that
    // message.
    const std::string product = getMessage(60);
    const std::string first = product +
                              ": Backup job operation (HDD 0)\n"
                              "Result: Failed, 0x10093 (\"Invalid operation code\")\n"
                              "Started: 01.01.71 00:00:00\n"
                              "Finished: 01.01.71 01:02:05\n";
    char* t = nullptr;
    // With true, the text stops after the first operation, although the list holds three.
    ASSERT_EQ(Stub_ZuvSupp_GetNotificationText(&t, true, 1, &ops), 0u);
    EXPECT_EQ(Text(t), first);

    // With false, the same head is followed by the details of the remaining operations; the first
    // is not repeated there. The code 0x1116A is printed in lower-case hex.
    ASSERT_EQ(Stub_ZuvSupp_GetNotificationText(&t, false, 1, &ops), 0u);
    EXPECT_EQ(Text(t), first +
                           "\nDetails:\n"
                           "\nSecond\nResult: Not executed\n"
                           "\nThird\n"
                           "Result: Failed, 0x1116a (\"Cannot perform the operation cause the job "
                           "is running.\")\n"
                           "Started: 02.01.71 00:00:00\n"
                           "Finished: 02.01.71 00:00:59\n");
}

TEST_F(UtcTest, NotificationCodeOnlyForFailureStatuses) {
    const struct {
        uint32_t status;
        const char* result;
    } cases[] = {
        {0, "Result: Success\n"},
        {3, "Result: Not executed\n"},
        {1, "Result: Failed, 0x10093 (\"Invalid operation code\")\n"},
        {2, "Result: Success with warnings, 0x10093 (\"Invalid operation code\")\n"},
    };
    PtrsList<_ZuvNotificationObj> ops;
    // One operation serves all four statuses. Its code never changes, so the argument alone
    // decides the result line: status 0 prints "Success" even though the operation carries
    // 0x10093. The missing description leaves nothing after the colon and space.
    AddOp(&ops, nullptr, 0x10093, 0, 0);  // no description, no times
    for (const auto& c : cases) {
        char* t = nullptr;
        ASSERT_EQ(Stub_ZuvSupp_GetNotificationText(&t, true, c.status, &ops), 0u);
        EXPECT_EQ(Text(t), std::string(getMessage(60)) + ": \n" + c.result) << c.status;
    }
}

// A time that is no date (all ones: "not set") reads "Unknown".
TEST_F(UtcTest, TimesThatAreNoDate) {
    PtrsList<_ZuvNotificationObj> ops;
    // All ones is treated differently from 0: here both time lines are printed, while a time of 0
    // drops them.
    AddOp(&ops, "x", 0, ~0ull, ~0ull);
    char* t = nullptr;
    ASSERT_EQ(Stub_ZuvSupp_GetNotificationText(&t, true, 0, &ops), 0u);
    EXPECT_EQ(Text(t), std::string(getMessage(60)) +
                           ": x\nResult: Success\nStarted: Unknown\nFinished: Unknown\n");
}

TEST(ZuvNotificationText, RefusesMissingParts) {
    PtrsList<_ZuvNotificationObj> empty;
    PtrsList<_ZuvNotificationObj> one;
    AddOp(&one, "x", 0, 0, 0);
    // A pointer that is not null but points to nothing usable: a call that read or freed the old
    // value of t would most likely crash. Unlike the report text, which accepts an empty or null
    // list, the notification text refuses both.
    char* t = reinterpret_cast<char*>(1);
    EXPECT_EQ(Stub_ZuvSupp_GetNotificationText(&t, true, 0, &empty), api::kEngBadParam);
    EXPECT_EQ(Stub_ZuvSupp_GetNotificationText(&t, true, 0, nullptr), api::kEngBadParam);
    EXPECT_EQ(Stub_ZuvSupp_GetNotificationText(nullptr, true, 0, &one), api::kEngBadParam);
}

TEST_F(UtcTest, ReportDurationsInWholeUnits) {
    const struct {
        uint64_t length;  // end less start; a "negative" one ends before it starts
        bool endsEarlier;
        const char* text;
    } cases[] = {
        {3725, false, "1 hour 2 mins 5 secs"},
        {59, false, "59 secs"},
        {1, false, "1 sec"},
        {60, false, "1 min 0 secs"},
        {86400 + 3600 + 61, false, "1 day 1 hour 1 min 1 sec"},
        {2 * 86400, false, "2 days 0 hours 0 mins 0 secs"},
        {30, true, "0 secs"},
    };
    for (const auto& c : cases) {
        PtrsList<_ZuvReportingObj> lines;
        // For the reversed case the length goes to the start: start is k1971 + 30 and end is
        // k1971. Both are unsigned, so a plain end - start would wrap to a huge number; the text
        // must say "0 secs".
        const uint64_t start = k1971 + (c.endsEarlier ? c.length : 0);
        const uint64_t end = k1971 + (c.endsEarlier ? 0 : c.length);
        AddLine(&lines, 0, start, end, nullptr, nullptr);
        char* t = nullptr;
        ASSERT_EQ(Stub_ZuvSupp_GetReportingText(&t, "T", &lines), 0u);
        const std::string text = Text(t);
        // The line breaks on both sides force a match of the whole line, so "1 sec" cannot pass on
        // a text that says "1 secs", nor "59 secs" on one with a minute before it.
        EXPECT_NE(text.find("\nDuration of operation: " + std::string(c.text) + "\n"),
                  std::string::npos)
            << c.length << "\n"
            << text;
    }
}

TEST_F(UtcTest, ReportTextHeaderThenNamedLines) {
    PtrsList<_ZuvReportingObj> lines;
    // The first entry becomes the header with result, times and duration. Of the four that follow,
    // a null or empty name prints the value alone, and a null value drops the line, so "No value"
    // does not appear.
    AddLine(&lines, 0x10093, k1971, k1971 + 3725, nullptr, nullptr);
    AddLine(&lines, 0, 0, 0, "Operation", "Backup Jobs Database job operation");
    AddLine(&lines, 0, 0, 0, nullptr, "a line without a name");
    AddLine(&lines, 0, 0, 0, "No value", nullptr);
    AddLine(&lines, 0, 0, 0, "", "empty name");
    char* t = nullptr;
    ASSERT_EQ(Stub_ZuvSupp_GetReportingText(&t, "Jobs report", &lines), 0u);
    EXPECT_EQ(Text(t),
              "Jobs report\n\n"
              "Result: Failed, 0x10093 (\"Invalid operation code\")\n"
              "Started: 01.01.71 00:00:00\n"
              "Finished: 01.01.71 01:02:05\n"
              "Duration of operation: 1 hour 2 mins 5 secs\n"
              "\n"
              "Operation: Backup Jobs Database job operation\n"
              "a line without a name\n"
              "empty name\n");

    // A successful header shows no code.
    PtrsList<_ZuvReportingObj> ok;
    AddLine(&ok, 0, k1971, k1971 + 59, nullptr, nullptr);
    ASSERT_EQ(Stub_ZuvSupp_GetReportingText(&t, "R", &ok), 0u);
    EXPECT_NE(Text(t).find("\nResult: Success\n"), std::string::npos);

    PtrsList<_ZuvReportingObj> empty;
    // Starts from a non-null pointer to prove that the call sets t to null itself. An empty list
    // is a success without a text, so callers must check the pointer as well as the code.
    t = reinterpret_cast<char*>(1);
    EXPECT_EQ(Stub_ZuvSupp_GetReportingText(&t, "R", &empty), 0u);
    EXPECT_EQ(t, nullptr);
    EXPECT_EQ(Stub_ZuvSupp_GetReportingText(&t, "R", nullptr), 0u);
    EXPECT_EQ(t, nullptr);
}

// A report settings buffer: head, pairs, recipients, as act 936 gives it.
struct ReportSettings {
    // Value-initialized to zero, so pairs and recipients not filled in hold null pointers and
    // empty texts. The vector is not resized after construction; a resize could move the bytes and
    // invalidate what Info and Recipient returned.
    std::vector<uint8_t> buf;
    ReportSettings(uint32_t pairs, uint32_t recipients)
        : buf(ReportingInfoSize(pairs, recipients)) {
        // The count has to be in place before Recipient is used, which takes the start of the
        // recipients from it.
        Info()->paramCount = pairs;
        Info()->recipientCount = recipients;
    }
    _STUB_REPORTING_INFO* Info() { return reinterpret_cast<_STUB_REPORTING_INFO*>(buf.data()); }
    // Stores the pointers and not the texts, so the buffer takes over what the caller allocated.
    // Copying with memcpy avoids any demand on the alignment of the pairs behind the head.
    void SetPair(uint32_t i, char* name, char* value) {
        _STUB_REPORTING_PARAM p{name, value};
        std::memcpy(buf.data() + sizeof(_STUB_REPORTING_INFO) + i * sizeof p, &p, sizeof p);
    }
    // Returns a copy of the pair as it is in the buffer now, which lets the test see what the
    // release changed.
    _STUB_REPORTING_PARAM Pair(uint32_t i) {
        _STUB_REPORTING_PARAM p;
        std::memcpy(&p, buf.data() + sizeof(_STUB_REPORTING_INFO) + i * sizeof p, sizeof p);
        return p;
    }
    // Skips the head and all the pairs: with 2 pairs, recipient 3 lies behind the head, 2 pairs
    // and 3 recipients. The index is not checked, so it must be less than the count given to the
    // constructor.
    _STUB_REPORTING_RECIPIENT* Recipient(uint32_t i) {
        return reinterpret_cast<_STUB_REPORTING_RECIPIENT*>(
            buf.data() + sizeof(_STUB_REPORTING_INFO) +
            Info()->paramCount * sizeof(_STUB_REPORTING_PARAM) +
            i * sizeof(_STUB_REPORTING_RECIPIENT));
    }
};

TEST(ZuvReportSettings, PairsRecipientsAndRelease) {
    ReportSettings s(2, 8);
    // Allocated with strdup because the release below frees them; a string literal here would be
    // an invalid free.
    s.SetPair(0, strdup("Computer"), strdup("host-1"));
    s.SetPair(1, strdup("Site"), nullptr);
    // Leaves format at the zero of the buffer, which is why the mails show "|0" in the expected
    // text.
    auto mail = [&](uint32_t i, const char* address, const char* path, const char* subject) {
        auto* r = s.Recipient(i);
        r->kind = 0;
        std::strcpy(r->mail.address, address);
        std::strcpy(r->mail.reportPath, path);
        std::strcpy(r->mail.subject, subject);
    };
    auto folder = [&](uint32_t i, const char* path, uint8_t isFile, uint8_t format) {
        auto* r = s.Recipient(i);
        r->kind = 1;
        r->format = format;
        std::strcpy(r->folder.path, path);
        r->folder.isFile = isFile;
    };
    // Five of the eight remain: 0, 2, 4, 6 and 7. Case is ignored in address, path and subject
    // when entries are compared, but a different report file, file flag or format makes another
    // recipient.
    mail(0, "a@example.test", "/r/1.txt", "Sub");
    mail(1, "A@EXAMPLE.test", "/R/1.TXT", "sub");  // the same, other case
    mail(2, "a@example.test", "/r/2.txt", "Sub");  // another report file
    mail(3, "", "/r/1.txt", "Sub");                // no address: not taken
    folder(4, "/reports", 0, 0);
    folder(5, "/Reports", 0, 0);  // the same folder
    folder(6, "/reports", 1, 0);  // names a file
    folder(7, "/reports", 0, 1);  // another format

    PtrsList<_STUB_REPORTING_PARAM> pairs;
    ASSERT_EQ(Stub_ZuvSupp_GetReportingParams(s.Info(), &pairs), 0u);
    ASSERT_EQ(pairs.GetCount(), 2u);
    // Read before the release, since the list entries still hold the old pointers afterwards and
    // those texts are then freed.
    EXPECT_STREQ(pairs.Get(0)->value, "host-1");
    EXPECT_EQ(pairs.Get(1)->value, nullptr);

    PtrsList<_STUB_REPORTING_RECIPIENT> list;
    bool hasMail = false;
    bool hasFolder = false;
    bool hasClient = false;
    ASSERT_EQ(
        Stub_ZuvSupp_GetReportingRecipients(s.Info(), &list, &hasMail, &hasFolder, &hasClient), 0u);
    // The three "/reports" entries are recipients 4, 6 and 7. The file flag is not printed, so 4
    // and 6 look alike here.
    std::string taken;
    for (const auto* r : list) {
        taken += r->kind == 0 ? std::string(r->mail.reportPath) : std::string(r->folder.path);
        taken += "|" + std::to_string(r->format) + " ";
    }
    EXPECT_EQ(taken, "/r/1.txt|0 /r/2.txt|0 /reports|0 /reports|0 /reports|1 ");
    EXPECT_TRUE(hasMail);
    EXPECT_TRUE(hasFolder);
    EXPECT_FALSE(hasClient);

    // The texts are the settings' own (pointers copied), freed by the
    // release, which leaves the record.
    Stub_ZuvSupp_ReleaseReportingInfo(s.Info());
    EXPECT_EQ(s.Pair(0).name, nullptr);
    EXPECT_EQ(s.Pair(0).value, nullptr);
    // The count stays at 2, unlike the release of notification settings, which also sets its
    // counts to 0.
    EXPECT_EQ(s.Info()->paramCount, 2u);
    Stub_ZuvSupp_ReleaseReportingInfo(nullptr);

    PtrsList<_STUB_REPORTING_RECIPIENT> none;
    // Null settings succeed with an empty list, and the three flag pointers may be null in that
    // call.
    EXPECT_EQ(Stub_ZuvSupp_GetReportingRecipients(nullptr, &none, nullptr, nullptr, nullptr), 0u);
    EXPECT_TRUE(none.IsEmpty());
}

TEST(ZuvNotificationSettings, ReleaseFreesEveryGroup) {
    _STUB_NOTIFICATION_INFO info{};
    for (auto& g : info.status) {
        g.count = 2;
        // From calloc, as the release has to free each array; the zeroed records need no further
        // setup.
        g.recipients = static_cast<_STUB_NOTIFICATION_RECIPIENT*>(
            std::calloc(2, sizeof(_STUB_NOTIFICATION_RECIPIENT)));
    }
    std::strcpy(info.title, "kept");
    Stub_ZuvSupp_ReleaseNotificationInfo(&info);  // the leak check sees a miss
    for (const auto& g : info.status) {
        // Pointer and count are cleared together, so no group is left claiming recipients that are
        // gone. The second release below relies on this: it finds null pointers and nothing to
        // free twice.
        EXPECT_EQ(g.recipients, nullptr);
        EXPECT_EQ(g.count, 0u);
    }
    EXPECT_STREQ(info.title, "kept");
    Stub_ZuvSupp_ReleaseNotificationInfo(&info);  // twice is harmless
    Stub_ZuvSupp_ReleaseNotificationInfo(nullptr);
}

}  // namespace
