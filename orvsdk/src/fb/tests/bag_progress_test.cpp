// The progress sink over a recording operation statistic: percents, the
// file start, teletype lines, enumeration errors and the break flags.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "fb/fb_progress.h"

namespace {

using namespace FB;

class FakeStatistic : public COperStatistic {
public:
    using COperStatistic::Teletype;
    uint32_t SetOperPercent(float percent, const _PROGRESS_RW_STATISTIC* statistics) override {
        calls.push_back("oper " + std::to_string(int(percent)) +
                        (statistics == nullptr ? "" : " stats"));
        return 0;
    }
    uint32_t SetSubOperPercent(float percent) override {
        calls.push_back("sub " + std::to_string(int(percent)));
        return 0;
    }
    uint32_t SetSubOperation() override {
        calls.push_back("next");
        return 0;
    }
    uint32_t Teletype(uint32_t, uint32_t, const char* text, int) override {
        calls.push_back(std::string("line ") + text);
        return 0;
    }
    uint8_t GetBreakFlags() override { return breakFlags; }
    uint32_t AskBreakConfirmation(uint32_t code, int confirm, int disabled) override {
        calls.push_back("ask " + std::to_string(code) + " " + std::to_string(confirm) + " " +
                        std::to_string(disabled));
        return answer;
    }

    std::vector<std::string> calls;
    uint8_t breakFlags = 0x1;
    uint32_t answer = 1;
};

TEST(ProgressSink, PercentsFilesAndLines) {
    FakeStatistic stat;
    CSmartPtr<IProgressSink> sink;
    ASSERT_EQ(CreateInstance<CProgressImpl>(IID_IProgressSink, sink.OutVoid()), 0u);
    sink->OnOverallProgress(55, 1, 2);
    sink->OnFileProgress(String("/a"), 0, 0, 0);
    sink->OnFileProgress(String("/a"), 40, 0, 0);
    sink->OnFileProgress(String("/a"), 100, 0, 0);
    sink->OnTeletype(3, String("hello"));
    EXPECT_EQ(sink->OnCopyError(api::kFbAccessDenied, nullptr, nullptr), 0u);
    EXPECT_EQ(sink->OnFatalError(api::kFbAccessDenied, nullptr, nullptr), 0u);
    const std::vector<std::string> want = {"oper 55", "next", "sub 40", "sub 100", "line hello"};
    EXPECT_EQ(stat.calls, want);
}

TEST(ProgressSink, EnumerationErrorLines) {
    FakeStatistic stat;
    CProgressImpl sink(&stat);
    FILE_INFO info;
    info.path = "/home/u/x";
    const String detail("cannot read");
    struct Case {
        const FILE_INFO* info;
        const String* text;
        const char* line;
    };
    const Case cases[] = {
        {&info, &detail,
         "line Processing of the \"/home/u/x\" has failed with error: \"cannot read\""},
        {&info, nullptr,
         "line Processing of the \"/home/u/x\" has failed with error: \"Access to a file or "
         "folder is denied\""},
        {nullptr, &detail,
         "line An error has occurred while enumerating working set: cannot read; Reason: "
         "\"Access to a file or folder is denied\""},
        {nullptr, nullptr,
         "line An error has occurred while enumerating working set: \"Access to a file or "
         "folder is denied\""},
    };
    for (const Case& c : cases) {
        stat.calls.clear();
        EXPECT_EQ(sink.OnEnumError(api::kFbAccessDenied, c.info, c.text), 0u);
        ASSERT_EQ(stat.calls.size(), 1u);
        EXPECT_EQ(stat.calls[0], c.line);
    }
    // A share's user and password never reach the line.
    FILE_INFO remote;
    remote.path = "ftp://alice:Secr3t@host/share/x";
    const String remoteText("sftp://host/y??apw=Secr3t");
    stat.calls.clear();
    sink.OnEnumError(api::kFbAccessDenied, &remote, &remoteText);
    sink.OnEnumError(api::kFbAccessDenied, nullptr, &remoteText);
    ASSERT_EQ(stat.calls.size(), 2u);
    for (const std::string& line : stat.calls) {
        EXPECT_EQ(line.find("Secr3t"), std::string::npos) << line;
        EXPECT_NE(line.find("host"), std::string::npos) << line;
    }

    // A code without a text writes nothing.
    stat.calls.clear();
    EXPECT_EQ(sink.OnEnumError(0x201FFE, &info, &detail), 0u);
    EXPECT_TRUE(stat.calls.empty());
}

TEST(ProgressSink, BreakFlagsAndConfirmation) {
    FakeStatistic stat;
    CProgressImpl sink(&stat);
    uint8_t flags = 0xFF;
    EXPECT_EQ(sink.OnGetBreakFlags(&flags), 0u);
    EXPECT_EQ(flags, 0x1);
    sink.SetBreakFlags(2);
    EXPECT_EQ(sink.OnGetBreakFlags(&flags), 0u);
    EXPECT_EQ(flags, 0x3);
    EXPECT_EQ(sink.OnGetBreakFlags(nullptr), api::kFbInvalidPointer);
    EXPECT_EQ(sink.AskBreakConfirmation(0, 1, 1), 1u);
    EXPECT_EQ(stat.calls.back(), "ask 0 1 1");

    // Made while no statistic runs: its own flags, no break, no crash.
    CProgressImpl alone(static_cast<COperStatistic*>(nullptr));
    alone.SetBreakFlags(2);
    EXPECT_EQ(alone.OnGetBreakFlags(&flags), 0u);
    EXPECT_EQ(flags, 2);
    EXPECT_EQ(alone.AskBreakConfirmation(0, 1, 1), 0u);
    alone.OnOverallProgress(5, 0, 0);
    alone.OnFileProgress(String("x"), 0, 0, 0);
    alone.OnTeletype(0, String("x"));
    FILE_INFO info;
    alone.OnEnumError(api::kFbAccessDenied, &info, nullptr);
}

}  // namespace
