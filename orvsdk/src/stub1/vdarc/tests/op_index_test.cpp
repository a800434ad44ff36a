// Replacing an archive's index file: at every cut the path holds the whole
// old file or the whole new one, and a refusal or failure changes nothing.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <string>

#include "runtime/engine_state.h"
#include "stub1/log_file.h"
#include "stub1/testing/log_harness.h"
#include "stub1/vdarc/vdarccore_index.h"
#include "testing/tools.h"

using namespace VD_Arc;

namespace {

// Replaces an index file through VD_Arc_ReplaceIndexFile and checks what stands at the path after
// success, refusal, failure or sudden death. The writer fills the temporary path it is handed and
// reports a step after each chunk, and the step hook lets a forked child end itself at a chosen
// step. The fixture puts an old file in place and swaps the global question handler for one whose
// answer and call count are globals, then restores it at the end.
std::string Bytes(char seed, size_t n) {
    std::string s(n, '\0');
    for (size_t i = 0; i < n; ++i) {
        // The term i * 7 repeats every 256 bytes, so i >> 9 shifts the pattern by one for each 512
        // and makes neighbouring blocks differ: index 0 holds the seed, index 512 the seed plus 1.
        s[i] = char(seed + i * 7 + (i >> 9));
    }
    return s;
}

bool Exists(const std::string& path) {
    struct stat st;
    // lstat does not follow links, so a dangling link at the path counts as present.
    return ::lstat(path.c_str(), &st) == 0;
}

constexpr size_t kChunk = 4096;
constexpr size_t kChunks = 6;

// Writes the new file in chunks, a step after each, as an index writer
// does through its device.
uint32_t WriteChunks(const char* newPath, const std::string& data) {
    FILE* f = std::fopen(newPath, "wb");
    if (f == nullptr) {
        return 0x10023;
    }
    for (size_t at = 0; at < data.size(); at += kChunk) {
        const size_t n = std::min(kChunk, data.size() - at);
        // The flush hands the chunk to the system before the step is reported, since a child that
        // leaves through _exit there drops whatever stdio still holds.
        if (std::fwrite(data.data() + at, 1, n, f) != n || std::fflush(f) != 0) {
            std::fclose(f);
            return 0x1001B;
        }
        VD_Arc_IndexFileStep();
    }
    // A delayed write error may surface only at the close, so its result counts too.
    return std::fclose(f) == 0 ? 0 : 0x1001B;
}

IndexFileWriter WriteChunksOf() {
    return [](const char* p) { return WriteChunks(p, "x"); };
}

int32_t g_answer = 0;
int g_asked = 0;
// A plain function, so its state lives in globals. An answer of 1 lets the old file be replaced
// and 0 keeps it.
int32_t Answer(int32_t question, int32_t*) {
    EXPECT_EQ(question, 273);
    ++g_asked;
    return g_answer;
}

class IndexReplace : public LogHarness {
protected:
    void SetUp() override {
        LogHarness::SetUp();
        BringUp();
        m_path = m_dir / "arc.vfi";
        m_old = Bytes('o', 3 * kChunk + 100);
        // That is 24569 bytes against 12388 in the old file; the last chunk is a short one of
        // 4089.
        m_new = Bytes('n', kChunks * kChunk - 7);
        ASSERT_TRUE(plat::testing::WriteFile(m_path, m_old));
        m_saved = CritAns;
        CritAns = Answer;
        g_asked = 0;
        g_answer = 1;
    }
    void TearDown() override {
        CritAns = m_saved;
        VD_Arc_SetIndexFileStepHook(nullptr);
        LogHarness::TearDown();
    }
    uint32_t Replace(bool ask = true, CLogFile* log = nullptr) {
        // The lambda holds this copy by reference, so it has to live until the replacement has
        // returned.
        const std::string data = m_new;
        return VD_Arc_ReplaceIndexFile(
            m_path.c_str(), [&data](const char* p) { return WriteChunks(p, data); }, ask, log);
    }
    std::string Now() { return plat::testing::ReadFile(m_path); }

    std::string m_path, m_old, m_new;
    CritAnsProc m_saved = nullptr;
};

TEST_F(IndexReplace, ACutAtAnyWriteLeavesOneWholeFile) {
    const int steps = int(kChunks) + 2;  // the chunks, the flush, the rename
    // Steps 1 to 6 follow the chunks, 7 the flush and 8 the rename. The ninth round waits for a
    // step that never comes, so the child finishes and exits with 0.
    for (int k = 1; k <= steps + 1; ++k) {
        ASSERT_TRUE(plat::testing::WriteFile(m_path, m_old));
        const pid_t child = ::fork();
        if (child == 0) {
            int seen = 0;
            VD_Arc_SetIndexFileStepHook([&seen, k] {
                if (++seen == k) {
                    ::_exit(99);  // the power goes here
                }
            });
            ::_exit(Replace(false) == 0 ? 0 : 1);
        }
        int status = 0;
        ASSERT_EQ(::waitpid(child, &status, 0), child);
        ASSERT_TRUE(WIFEXITED(status));
        // The child's own exit codes are 0 and 1, so 99 can only come from the hook.
        const bool cut = WEXITSTATUS(status) == 99;
        EXPECT_EQ(cut, k <= steps) << k;
        const std::string now = Now();
        // At step 7 the new file is complete but still under its temporary name, so the path must
        // hold the old one.
        if (k < steps) {
            EXPECT_TRUE(now == m_old) << "cut after write " << k << " changed the old file";
        } else {
            EXPECT_TRUE(now == m_new) << "after the rename at " << k << " the new file is whole";
        }
        // The next replacement after a cut starts afresh.
        EXPECT_EQ(Replace(false), 0u) << k;
        EXPECT_TRUE(Now() == m_new);
        EXPECT_FALSE(Exists(VD_Arc_NewIndexFilePath(m_path.c_str()))) << k;
    }
}

TEST_F(IndexReplace, AFailedWriteKeepsTheOldFile) {
    CLogFile* log = new CLogFile("index.log", 0, 0, 0);
    EXPECT_EQ(VD_Arc_ReplaceIndexFile(
                  m_path.c_str(),
                  [](const char* p) {
                      // The writer leaves a partial file behind. Its own code must come back to
                      // the caller, and the partial file must be gone.
                      plat::testing::WriteFile(p, "half");
                      return uint32_t(0x1001B);
                  },
                  false, log),
              0x1001Bu);
    log->Flush(nullptr, 1);
    delete log;
    EXPECT_TRUE(Now() == m_old);
    EXPECT_FALSE(Exists(VD_Arc_NewIndexFilePath(m_path.c_str())));
    const std::string text = Normalise(ReadFile(LogPath("index.log")));
    // The search text stops before the line number, which moves whenever the source does.
    EXPECT_NE(
        text.find("\n[PID]: !!!Error: Replace index file '" + m_path +
                  "' ... Failed (Result = 0x1001b, \"orvsdk/src/stub1/vdarc/vdarccore_index\", "
                  "line "),
        std::string::npos)
        << text;
}

TEST_F(IndexReplace, TheCallerDecidesOverAnExistingFile) {
    g_answer = 0;
    EXPECT_EQ(Replace(), 0x10091u);
    EXPECT_EQ(g_asked, 1);
    EXPECT_TRUE(Now() == m_old);
    EXPECT_FALSE(Exists(VD_Arc_NewIndexFilePath(m_path.c_str())));
    g_answer = 1;
    EXPECT_EQ(Replace(), 0u);
    EXPECT_TRUE(Now() == m_new);
    // A new path is not asked about.
    ASSERT_EQ(::unlink(m_path.c_str()), 0);
    g_asked = 0;
    EXPECT_EQ(Replace(), 0u);
    EXPECT_EQ(g_asked, 0);
    EXPECT_TRUE(Now() == m_new);
}

TEST_F(IndexReplace, ARenameThatFailsKeepsWhatIsThere) {
    // A folder in the index file's place cannot be replaced by a file.
    ASSERT_EQ(::unlink(m_path.c_str()), 0);
    ASSERT_EQ(::mkdir(m_path.c_str(), 0755), 0);
    ASSERT_TRUE(plat::testing::WriteFile(m_path + "/keep", "k"));
    EXPECT_EQ(Replace(false), 0x1001Bu);
    EXPECT_EQ(plat::testing::ReadFile(m_path + "/keep"), "k");
    EXPECT_FALSE(Exists(VD_Arc_NewIndexFilePath(m_path.c_str())));
}

TEST_F(IndexReplace, BadArguments) {
    EXPECT_EQ(VD_Arc_ReplaceIndexFile(nullptr, WriteChunksOf(), false, nullptr), 0x10060u);
    EXPECT_EQ(VD_Arc_ReplaceIndexFile("", WriteChunksOf(), false, nullptr), 0x10060u);
    EXPECT_EQ(VD_Arc_ReplaceIndexFile(m_path.c_str(), IndexFileWriter(), false, nullptr), 0x10060u);
    EXPECT_TRUE(Now() == m_old);
    // The new file lies beside the old one, because a rename can replace its target in one step
    // only within one file system.
    EXPECT_EQ(VD_Arc_NewIndexFilePath("/a/b/arc.vfi"), "/a/b/.arc.vfi.new");
    EXPECT_EQ(VD_Arc_NewIndexFilePath("arc.vfi"), ".arc.vfi.new");
}

}  // namespace
