// The backup object's walk over a working set: which results end it, which
// are counted and logged and which go on, breaks through the sink and
// Abort, and the folders whose content is left out after they failed.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>

#include "backup_kit.h"
#include "fb/fb_storage.h"
#include "testing/tools.h"

namespace FB {
namespace {

using backup_test::CRecordingSink;
using plat::testing::RunShell;
using plat::testing::TempDir;

// One step of a scripted walk: an object (a path bound on the live tree) or
// a failure of the walk itself, with the description it then reports.
struct Step {
    std::string path;
    uint32_t failure = 0;
    std::string description;
};

class CScriptedWalk : public CFBBaseObject, public IFileSystemEnum, public IErrorInfo {
public:
    FB_BEGIN_INTERFACE_MAP(CScriptedWalk)
    FB_INTERFACE_ENTRY(IFileSystemEnum)
    FB_INTERFACE_ENTRY(IErrorInfo)
    FB_END_INTERFACE_MAP()

    CScriptedWalk(std::vector<Step> steps, std::vector<std::string>* excluded)
        : m_steps(std::move(steps)), m_excluded(excluded) {}

    uint32_t Reset() override {
        m_at = 0;
        return 0;
    }
    uint32_t GetNext(IFileSystemObject** out) override {
        *out = nullptr;
        for (;;) {
            if (m_at >= m_steps.size()) {
                return api::kFbNoMoreElements;
            }
            const Step& s = m_steps[m_at++];
            if (s.failure != 0) {
                m_error.SetErrDescription(s.description);
                return s.failure;
            }
            // The content of an excluded folder is not handed out.
            const bool inExcluded =
                std::any_of(m_excluded->begin(), m_excluded->end(), [&](const std::string& e) {
                    return s.path.size() > e.size() && s.path.compare(0, e.size(), e) == 0;
                });
            if (inExcluded) {
                continue;
            }
            m_error.SetErrDescription(String());
            return m_meta->BindToFSObject(s.path, out);
        }
    }
    uint32_t Exclude(const String& path) override {
        m_excluded->push_back(path);
        return 0;
    }
    void SetErrDescription(const String& text) override { m_error.SetErrDescription(text); }
    uint32_t SetErrCode(uint32_t code) override { return m_error.SetErrCode(code); }
    String GetErrDescription() override { return m_error.GetErrDescription(); }
    uint32_t GetErrCode() override { return m_error.GetErrCode(); }

private:
    std::vector<Step> m_steps;
    std::vector<std::string>* m_excluded;
    size_t m_at = 0;
    CErrInfoImpl m_error;
    CSmartPtr<CMetaStorage> m_meta = new CMetaStorage();
};

// A storage that only has a working set.
class CWalkStorage : public CFBBaseObject, public IStorage {
public:
    FB_BEGIN_INTERFACE_MAP(CWalkStorage)
    FB_INTERFACE_ENTRY(IStorage)
    FB_END_INTERFACE_MAP()

    CWalkStorage(std::vector<Step> steps, uint32_t walkResult = 0)
        : m_steps(std::move(steps)), m_walkResult(walkResult) {}

    uint32_t GetWorkingSetEnum(IFileSystemEnum** out) override {
        if (m_walkResult != 0) {
            return m_walkResult;
        }
        return CreateInstance<CScriptedWalk>(IID_IFileSystemEnum, reinterpret_cast<void**>(out),
                                             m_steps, &excluded);
    }
    uint32_t Open(const String&, uint32_t, uint32_t, IPropertyBag*, IFIMap*, IFIMap**) override {
        return 0;
    }
    uint32_t Close() override { return 0; }
    uint32_t ChangeRoot(const String&) override { return api::kFbNotImplemented; }
    uint32_t GetRoot(IDirectory**) override { return api::kFbNotImplemented; }
    uint32_t GetLogicalEnum(const String&, IFileSystemEnum**) override {
        return api::kFbNotImplemented;
    }
    uint32_t GetStringListEnum(const StringList&, uint32_t, IFileSystemEnum**) override {
        return api::kFbNotImplemented;
    }
    uint32_t BindToFSObject(const String&, IFileSystemObject**) override {
        return api::kFbNotImplemented;
    }
    uint32_t BindToLogicalFSObject(const String&, IFileSystemObject**) override {
        return api::kFbNotImplemented;
    }
    uint32_t CopyFileToStorage(IFileSystemObject*, IProgressSink*, uint32_t) override {
        return api::kFbNotImplemented;
    }
    uint32_t GetUniqueID(uint64_t*) override { return api::kFbNotImplemented; }
    uint32_t AddMetaInfo(const FILE_INFO*, bool, uint32_t) override {
        return api::kFbNotImplemented;
    }
    uint32_t GetItemSize(const String&, ICancel*, uint64_t*) override {
        return api::kFbNotImplemented;
    }
    uint32_t GetFileInfo(FILE_INFO*) override { return api::kFbNotImplemented; }

    std::vector<std::string> excluded;

private:
    std::vector<Step> m_steps;
    uint32_t m_walkResult;
};

// A run whose per-object step answers from a table by path.
class CTableRun : public CFileBackup {
public:
    explicit CTableRun(bool ignoreErrors) {
        CSmartPtr<IPropertyBag> bag;
        CreatePropertyBag(&bag);
        bag->Write(FB_PROPERTY_IGNORE_ERRORS, Variant(ignoreErrors ? 1u : 0u));
        CSmartPtr<CLogEnum> log = new CLogEnum();
        UseSettings(bag, log);
    }
    uint32_t Step(uint32_t, IFileSystemObject* object) {
        const std::string path = object->GetPath();
        visited.push_back(path);
        if (abortAt == path) {
            Abort();
        }
        const auto it = answers.find(path);
        return it == answers.end() ? 0 : it->second;
    }
    uint32_t Walk(IStorage* storage) {
        return Enumerate(storage, 0, static_cast<EnumCallback>(&CTableRun::Step));
    }

    std::map<std::string, uint32_t> answers;
    std::vector<std::string> visited;
    std::string abortAt;
};

class BackupWalk : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_EQ(RunShell("mkdir -p " + m_work.path() + "/t/d/sub && cd " + m_work.path() +
                           "/t && touch a b c d/x d/sub/y"),
                  0);
    }
    std::string P(const std::string& name) const { return m_work.path() + "/t/" + name; }
    // Every object of the little tree, folders before their content.
    std::vector<Step> Tree() const {
        std::vector<Step> steps;
        for (const char* name : {"a", "d/", "d/x", "d/sub/", "d/sub/y", "b", "c"}) {
            steps.push_back(Step{P(name), 0, ""});
        }
        return steps;
    }

    TempDir m_work;
};

uint32_t Count(const std::vector<uint32_t>& events, uint32_t event) {
    return uint32_t(std::count(events.begin(), events.end(), event));
}

std::vector<uint32_t> Events(CFileBackup* run) {
    return backup_test::Events(run);
}

// Results of the step for object "b" and what the walk makes of them, with
// and without the ignore-errors setting and without a sink.
TEST_F(BackupWalk, StepResultsEndOrGoOnByKind) {
    struct Case {
        const char* what;
        uint32_t answer;
        bool ignore;
        uint32_t result;
        bool visitsC;
        uint32_t errors;
        uint32_t skipped;
    };
    const Case cases[] = {
        {"success", 0, false, 0, true, 0, 0},
        {"not in a file-level base goes on, uncounted", api::kFbBaseNotFileLevel, false, 0, true, 0,
         0},
        // Every code of the family carries 0x1000: it is never cut off.
        {"an object failure ends the walk as it is", api::kFbCannotOpenFile, false,
         api::kFbCannotOpenFile, false, 1, 0},
        {"an object failure with errors ignored goes on", api::kFbCannotOpenFile, true, 0, true, 1,
         0},
        {"an existing file skipped goes on even without ignoring", api::kFbExistingSkipped, false,
         0, true, 0, 1},
        {"a full disk ends the walk even when errors are ignored", api::kFbDiskFull, true,
         api::kFbDiskFull, false, 1, 0},
        {"an abort ends the walk", api::kFbAborted, true, api::kFbAborted, false, 0, 0},
        {"out of memory ends the walk", api::kFbNoMemory, true, api::kFbNoMemory, false, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        CSmartPtr<CTableRun> run = new CTableRun(c.ignore);
        run->answers[P("b")] = c.answer;
        CSmartPtr<CWalkStorage> storage = new CWalkStorage(Tree());
        EXPECT_EQ(run->Walk(storage), c.result);
        const bool visitedC =
            std::find(run->visited.begin(), run->visited.end(), P("c")) != run->visited.end();
        EXPECT_EQ(visitedC, c.visitsC);
        EXPECT_EQ(run->GetErrorCount(), c.errors);
        EXPECT_EQ(run->GetSkippedCount(), c.skipped);
        EXPECT_EQ(Count(Events(run), 19), c.answer == api::kFbAborted ? 1u : 0u);
    }
}

// The sink's answer to an object failure decides whether the walk goes on;
// a full disk ends it whatever the sink says. The sink gets the object's
// public path, and the skipped-file text instead of an error.
TEST_F(BackupWalk, TheSinkAnswersObjectFailures) {
    {
        CSmartPtr<CTableRun> run = new CTableRun(false);
        CSmartPtr<CRecordingSink> sink = new CRecordingSink();
        sink->enumErrorAnswer = 0;
        run->SetProgressSink(sink);
        run->answers[P("b")] = api::kFbCannotOpenFile;
        CSmartPtr<CWalkStorage> storage = new CWalkStorage(Tree());
        EXPECT_EQ(run->Walk(storage), 0u);
        ASSERT_EQ(sink->enumErrors.size(), 1u);
        EXPECT_EQ(sink->enumErrors[0], api::kFbCannotOpenFile);
        EXPECT_EQ(sink->enumErrorPaths[0], P("b"));
        EXPECT_EQ(run->GetErrorCount(), 1u);
        // "WARNING: 1 files(s) or folder(s) were not processed due to errors."
        EXPECT_TRUE(sink->Saw("1 files(s) or folder(s) were not processed"));
    }
    {
        CSmartPtr<CTableRun> run = new CTableRun(true);
        CSmartPtr<CRecordingSink> sink = new CRecordingSink();
        sink->enumErrorAnswer = 0;
        run->SetProgressSink(sink);
        run->answers[P("b")] = api::kFbDiskFull;
        CSmartPtr<CWalkStorage> storage = new CWalkStorage(Tree());
        EXPECT_EQ(run->Walk(storage), api::kFbDiskFull);
        EXPECT_EQ(sink->enumErrors.size(), 1u);
    }
    {
        CSmartPtr<CTableRun> run = new CTableRun(false);
        CSmartPtr<CRecordingSink> sink = new CRecordingSink();
        run->SetProgressSink(sink);
        run->answers[P("b")] = api::kFbExistingSkipped;
        CSmartPtr<CWalkStorage> storage = new CWalkStorage(Tree());
        EXPECT_EQ(run->Walk(storage), 0u);
        EXPECT_TRUE(sink->enumErrors.empty());
        EXPECT_TRUE(sink->Saw("Existing file " + P("b") + " has been skipped"));
        EXPECT_EQ(run->GetSkippedCount(), 1u);
        EXPECT_EQ(run->GetErrorCount(), 0u);
    }
}

// A folder that failed is not walked into; its siblings still are.
TEST_F(BackupWalk, AFailedFolderIsNotEntered) {
    CSmartPtr<CTableRun> run = new CTableRun(true);
    run->answers[P("d/")] = api::kFbAccessDenied;
    CSmartPtr<CWalkStorage> storage = new CWalkStorage(Tree());
    EXPECT_EQ(run->Walk(storage), 0u);
    ASSERT_EQ(storage->excluded.size(), 1u);
    EXPECT_EQ(storage->excluded[0], P("d/"));
    const std::vector<std::string> expected = {P("a"), P("d/"), P("b"), P("c")};
    EXPECT_EQ(run->visited, expected);
}

// Failures of the walk itself: with a description they are logged as
// event 26 and handled as an object failure; the walk's own start failing
// is returned at once; a walk that keeps failing is not followed forever.
TEST_F(BackupWalk, FailuresOfTheWalkItself) {
    {
        CSmartPtr<CTableRun> run = new CTableRun(false);
        CSmartPtr<CRecordingSink> sink = new CRecordingSink();
        run->SetProgressSink(sink);
        std::vector<Step> steps = Tree();
        steps.insert(steps.begin() + 1, Step{"", api::kFbNotFound, "/gone/folder/"});
        CSmartPtr<CWalkStorage> storage = new CWalkStorage(steps);
        EXPECT_EQ(run->Walk(storage), api::kFbNotFound) << "the sink echoes the failure";
        EXPECT_EQ(Count(Events(run), 26), 1u);
        ASSERT_EQ(sink->enumErrorTexts.size(), 1u);
        EXPECT_EQ(sink->enumErrorTexts[0], "/gone/folder/");
        EXPECT_EQ(sink->enumErrorPaths[0], "(none)");
    }
    {
        CSmartPtr<CTableRun> run = new CTableRun(true);
        std::vector<Step> steps = Tree();
        steps.insert(steps.begin() + 1, Step{"", api::kFbNotFound, "/gone/folder/"});
        CSmartPtr<CWalkStorage> storage = new CWalkStorage(steps);
        EXPECT_EQ(run->Walk(storage), 0u);
        EXPECT_EQ(run->visited.size(), 7u);
        EXPECT_EQ(run->GetErrorCount(), 1u);
    }
    {
        CSmartPtr<CTableRun> run = new CTableRun(true);
        CSmartPtr<CWalkStorage> storage = new CWalkStorage(Tree(), api::kFbNothingToBackUp);
        EXPECT_EQ(run->Walk(storage), api::kFbNothingToBackUp);
        EXPECT_TRUE(run->visited.empty());
    }
    {
        CSmartPtr<CTableRun> run = new CTableRun(true);
        std::vector<Step> stuck(5000, Step{"", api::kFbAccessDenied, ""});
        CSmartPtr<CWalkStorage> storage = new CWalkStorage(stuck);
        EXPECT_EQ(run->Walk(storage), api::kFbAccessDenied);
        EXPECT_LT(run->GetErrorCount(), 5000u);
    }
}

// Breaks: bit 2 at once, bit 1 only when confirmed, and Abort; each ends
// with kFbAborted and event 19.
TEST_F(BackupWalk, BreaksEndTheWalk) {
    struct Case {
        const char* what;
        uint8_t flags;
        uint32_t confirm;
        uint32_t result;
    };
    const Case cases[] = {
        {"break at once", 0x2, 0, api::kFbAborted},
        {"a confirmed break", 0x1, 1, api::kFbAborted},
        {"a break not confirmed", 0x1, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        CSmartPtr<CTableRun> run = new CTableRun(true);
        CSmartPtr<CRecordingSink> sink = new CRecordingSink();
        sink->breakFlags = c.flags;
        sink->breakAfterPolls = 2;
        sink->confirmBreak = c.confirm;
        run->SetProgressSink(sink);
        CSmartPtr<CWalkStorage> storage = new CWalkStorage(Tree());
        EXPECT_EQ(run->Walk(storage), c.result);
        EXPECT_EQ(run->visited.size(), c.result == 0 ? 7u : 2u);
        EXPECT_EQ(Count(Events(run), 19), c.result == 0 ? 0u : 1u);
        EXPECT_EQ(sink->confirmations > 0, c.flags == 0x1);
    }
    CSmartPtr<CTableRun> run = new CTableRun(true);
    run->abortAt = P("d/x");
    CSmartPtr<CWalkStorage> storage = new CWalkStorage(Tree());
    EXPECT_EQ(run->Walk(storage), api::kFbAborted);
    EXPECT_EQ(run->visited.back(), P("d/x"));
    EXPECT_EQ(Count(Events(run), 19), 1u);
}

}  // namespace
}  // namespace FB
