// The operation log: the record limit, the severity threshold, reading back,
// the event texts from the catalogue, and catalogue texts that do not carry
// the conversions their arguments were given for.
#include <gtest/gtest.h>

#include <ctime>
#include <string>
#include <vector>

#include "fb/fb_log.h"
#include "fb/fb_progress.h"

namespace {

using namespace FB;

std::vector<LOG_ENTRY> All(CLogEnum& log) {
    std::vector<LOG_ENTRY> out;
    log.Reset();
    LOG_ENTRY e;
    uint32_t n = 0;
    while (log.Next(1, &e, &n) == 0) {
        out.push_back(e);
    }
    return out;
}

TEST(LogEnum, RecordLimitAddsItsOwnEntryOnce) {
    CLogEnum log;
    log.SetMaxRecords(2);
    for (int i = 0; i < 5; ++i) {
        log.PutLogItem(7, 3, 0, String::format("/f%d", i));
    }
    std::vector<LOG_ENTRY> entries = All(log);
    ASSERT_EQ(entries.size(), 3u);
    EXPECT_EQ(entries[0].description, "File \"/f0\" backuped.");
    EXPECT_EQ(entries[1].description, "File \"/f1\" backuped.");
    EXPECT_EQ(entries[2].event, 11u);
    EXPECT_EQ(entries[2].severity, 4u);
    EXPECT_EQ(entries[2].error, uint32_t(api::kFbLogFull));
    EXPECT_EQ(entries[2].description, "The number of records in log exceeds 2.");
    EXPECT_EQ(entries[2].errorText, "Attempt to put too many records in log");
    // Above 3 the limit does not apply.
    log.PutLogItem(6, 4, 0);
    log.PutLogItem(7, 3, api::kFbAccessDenied, "/late");
    entries = All(log);
    ASSERT_EQ(entries.size(), 4u);
    EXPECT_EQ(entries[3].description, "Backup finished successfully.");
}

TEST(LogEnum, ThresholdSeverityAndTexts) {
    CLogEnum log;
    const uint64_t before = uint64_t(std::time(nullptr)) * 10000000ull + kDateUnixEpoch;
    log.PutLogItem(1, 2, 0, "/dropped");
    log.PutLogItem(1, 2, api::kFbAccessDenied, "/kept");
    log.PutLogItem(1, 3, 0, "/open");
    log.PutLogItem(99, 3, 0);
    log.PutLogItem(15, 3, 0, 1.5, 1610612736LL, 4, 12);
    log.PutLogItem(3, 4, 0, 123456789012LL, 2, 3);
    log.PutLogItem(4, 3, 0);  // its text is empty
    const uint64_t after = uint64_t(std::time(nullptr)) * 10000000ull + kDateUnixEpoch;
    const std::vector<LOG_ENTRY> e = All(log);
    ASSERT_EQ(e.size(), 6u);
    EXPECT_EQ(e[0].description, "Directory \"/kept\" failed to backup.");
    EXPECT_EQ(e[0].severity, 2u);
    EXPECT_EQ(e[0].error, uint32_t(api::kFbAccessDenied));
    EXPECT_EQ(e[0].errorText, "Access to a file or folder is denied");
    EXPECT_EQ(e[1].description, "Directory \"/open\" is open for backup.");
    EXPECT_EQ(e[1].severity, 0u);  // no error: no severity kept
    EXPECT_EQ(e[1].errorText, "");
    EXPECT_EQ(e[2].description, "Unknown event: #99.");
    EXPECT_EQ(e[3].description,
              "Backup has been estimated: total size 1.50 GB (1610612736 bytes); directories to "
              "backup 4; files to backup 12.");
    EXPECT_EQ(e[4].description,
              "Backup has been estimated: total size 123456789012 bytes; directories to backup "
              "2; files to backup 3.");
    EXPECT_EQ(e[5].description, "");
    for (const LOG_ENTRY& x : e) {
        EXPECT_GE(x.time, before);
        EXPECT_LE(x.time, after);
        EXPECT_EQ(x.time % 10000000ull, 0u);
    }
}

TEST(LogEnum, NextDeliversAndTellsTheEnd) {
    CLogEnum log;
    for (int i = 0; i < 3; ++i) {
        log.PutLogItem(6, 4, 0);
    }
    LOG_ENTRY out[10];
    uint32_t n = 99;
    // Never reset: starts at the first entry.
    EXPECT_EQ(log.Next(10, out, &n), api::kFbNoMoreElements);
    EXPECT_EQ(n, 3u);
    EXPECT_EQ(log.Next(1, out, &n), api::kFbNoMoreElements);
    EXPECT_EQ(n, 0u);
    EXPECT_EQ(log.Reset(), 0u);
    EXPECT_EQ(log.Next(3, out, &n), 0u);
    EXPECT_EQ(n, 3u);
    EXPECT_EQ(log.Next(3, out, &n), api::kFbNoMoreElements);
    EXPECT_EQ(n, 0u);
    log.Reset();
    EXPECT_EQ(log.Next(2, out, &n), 0u);
    EXPECT_EQ(log.Next(2, out, &n), api::kFbNoMoreElements);
    EXPECT_EQ(n, 1u);

    n = 7;
    EXPECT_EQ(log.Next(1, nullptr, &n), api::kFbInvalidPointer);
    EXPECT_EQ(n, 7u);
    EXPECT_EQ(log.Next(1, out, nullptr), api::kFbInvalidPointer);
    EXPECT_EQ(log.Next(0, out, &n), api::kFbInvalidArg);
    EXPECT_EQ(n, 0u);
}

TEST(LogEnum, DisabledLogAndInterfaces) {
    CLogEnum disabled(true);
    disabled.PutLogItem(6, 4, 0);
    disabled.PutLogItem(1, 1, api::kFbAccessDenied, "/x");
    EXPECT_EQ(disabled.Size(), 0u);

    CSmartPtr<ILogEnum> log;
    ASSERT_EQ(CreateInstance<CLogEnum>(IID_ILogEnum, log.OutVoid()), 0u);
    void* p = nullptr;
    EXPECT_EQ(log->QueryInterface(IID_IBaseInterface, &p), api::kFbNotSupported);
    EXPECT_EQ(log->QueryInterface(IID_IProgressSink, &p), api::kFbNotSupported);
    EXPECT_EQ(log->QueryInterface(IID_ILogEnum, nullptr), api::kFbInvalidPointer);
    CSmartPtr<IBaseInterface> base;
    EXPECT_EQ(log->QueryInterface(IID_IInterfaceBase, base.OutVoid()), 0u);
}

// The conversions columns of the event table are those of the catalogue
// texts: every event given the arguments its column names comes out with
// each conversion filled.
TEST(LogEnum, EventTableMatchesTheCatalogue) {
    for (const EVENT_DESCRIPTION& d : g_eventDescriptions) {
        for (const bool withError : {false, true}) {
            std::vector<LogArg> args;
            const std::string list = withError ? d.errorConversions : d.conversions;
            size_t at = 0;
            while (at < list.size()) {
                size_t comma = list.find(',', at);
                if (comma == std::string::npos) {
                    comma = list.size();
                }
                const std::string c = list.substr(at, comma - at);
                at = comma + 1;
                if (c == "s") {
                    args.emplace_back("txt");
                } else if (c == "f") {
                    args.emplace_back(2.5);
                } else if (c == "lld") {
                    args.emplace_back(12LL);
                } else {
                    ASSERT_EQ(c, "d") << d.event;
                    args.emplace_back(7);
                }
            }
            CLogEnum log;
            log.PutLogItemArgs(d.event, 4, withError ? api::kFbUnexpected : 0, args.data(),
                               args.size());
            const std::vector<LOG_ENTRY> e = All(log);
            ASSERT_EQ(e.size(), 1u);
            EXPECT_EQ(e[0].description.find('%'), std::string::npos)
                << d.event << " " << e[0].description;
        }
    }
    EXPECT_EQ(g_eventDescriptions[29].event, 29u);
    EXPECT_EQ(g_eventDescriptions[9].errorMessage, 2684u);
}

TEST(CatalogueText, OnlyMatchingConversionsAreFilled) {
    struct Case {
        const char* text;
        const char* english;
        std::vector<LogArg> args;
        const char* expect;
    };
    const Case cases[] = {
        {"File \"%s\" restored.", "s", {LogArg("/a")}, "File \"/a\" restored."},
        // A translation that reads the path as a number, or takes one more.
        {"Datei %d", "s", {LogArg("/a")}, "Datei %d"},
        {"%s und %s", "s", {LogArg("/a")}, "/a und %s"},
        {"%s %n", "s", {LogArg("/a")}, "/a %n"},
        {"%*d %s", "d,s", {LogArg(3), LogArg("x")}, "%*d %s"},
        {"%2$s %1$s", "s,s", {LogArg("a"), LogArg("b")}, "%2$s %1$s"},
        // An argument of another kind than the English text reads.
        {"%d files", "d", {LogArg("/a")}, "%d files"},
        {"%d files", "d", {}, "%d files"},
        {"100%% of %d", "d", {LogArg(5)}, "100% of 5"},
        {"%5.1f|%-4d|%03u|%x|%c",
         "f,d,u,u,c",
         {LogArg(2.25), LogArg(-7), LogArg(9u), LogArg(255u), LogArg(int('q'))},
         "  2.2|-7  |009|ff|q"},
        {"%lld of %I64d", "lld,lld", {LogArg(1LL << 40), LogArg(-1LL)}, "1099511627776 of -1"},
        {"%d", "d", {LogArg(0x1FFFFFFFFLL)}, "-1"},
        {"%999999999d|%.99999999s", "d,s", {LogArg(1), LogArg("x")}, "%999999999d|%.99999999s"},
        {"%999d", "d", {LogArg(1)}, nullptr},
        {"%hhu", "hhu", {LogArg(257)}, "1"},
        {"%s", "s", {LogArg(static_cast<const char*>(nullptr))}, "(null)"},
        {"plain", "", {LogArg(1)}, "plain"},
        {"%", "", {}, "%"},
    };
    for (const Case& c : cases) {
        const String out = FillCatalogueText(c.text, c.english, c.args.data(), c.args.size());
        if (c.expect == nullptr) {
            EXPECT_EQ(out.size(), 999u) << c.text;
        } else {
            EXPECT_EQ(out, c.expect) << c.text;
        }
    }
    EXPECT_EQ(FillCatalogueText(nullptr, "s", nullptr, 0), "");
    EXPECT_EQ(ConversionsOf("%0.2f GB (%lld bytes) %i %X %ls %*d %n"), "f,lld,d,u,%ls,%*d,%n");
}

class TextSink : public CFBBaseObject, public IProgressSink {
public:
    FB_BEGIN_INTERFACE_MAP(TextSink)
    FB_INTERFACE_ENTRY(IProgressSink)
    FB_END_INTERFACE_MAP()

    uint32_t OnOverallProgress(uint32_t, uint32_t, uint32_t) override { return 0; }
    uint32_t OnFileProgress(const String&, uint32_t, uint32_t, uint32_t) override { return 0; }
    uint32_t OnTeletype(uint8_t level, const String& text) override {
        lines.push_back(std::to_string(level) + ":" + text);
        return 0;
    }
    uint32_t OnEnumError(uint32_t, const FILE_INFO*, const String*) override { return 0; }
    uint32_t OnCopyError(uint32_t, const FILE_INFO*, const FILE_INFO*) override { return 0; }
    uint32_t OnFatalError(uint32_t, const String*, const String*) override { return 0; }
    uint32_t OnGetBreakFlags(uint8_t*) override { return 0; }
    uint32_t AskBreakConfirmation(uint32_t, int, int) override { return 0; }
    uint32_t SetBreakFlags(uint8_t) override { return 0; }

    std::vector<std::string> lines;
};

TEST(LogInfo, FormatsToTheSinkAtLevelZero) {
    TextSink sink;
    sink.AddRef();
    Info(&sink, "%s: %d of %llu", "copy", 3, 10ull);
    Info(nullptr, "%s", "nowhere");
    const std::string longText(5000, 'z');
    Info(&sink, "%s!", longText.c_str());
    ASSERT_EQ(sink.lines.size(), 2u);
    EXPECT_EQ(sink.lines[0], "0:copy: 3 of 10");
    EXPECT_EQ(sink.lines[1], "0:" + longText + "!");
}

TEST(LogEnum, CredentialsNeverReachTheLog) {
    CLogEnum log;
    log.PutLogItem(17, 3, 0, "ftp://alice:Secr3t@host/backups/b1");
    log.PutLogItem(28, 1, api::kFbAccessDenied, String("sftp://host/x??apw=Secr3t"));
    for (const LOG_ENTRY& e : All(log)) {
        EXPECT_EQ(e.description.find("Secr3t"), std::string::npos) << e.description;
        EXPECT_NE(e.description.find("host"), std::string::npos) << e.description;
    }
}

}  // namespace
