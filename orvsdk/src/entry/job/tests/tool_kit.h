// The kit of the orvjobs tests: a data folder of its own per test, the
// tool run as a separate process (arguments, standard input, environment),
// the sqlite3 CLI as the independent reader of the database files, forked
// writers over the engine's own calls, and the power-cut sweep.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "testing/tools.h"

namespace jobtool {

// What a run of a program gave: its exit status (128 + signal when it was
// killed), standard output and standard error.
struct Outcome {
    int status = -1;
    std::string out;
    std::string err;
    std::string All() const { return out + err; }
};

// Runs `argv` (argv[0] a path) with `input` on standard input and `env`
// ("NAME=value") added to the environment.
Outcome Exec(const std::vector<std::string>& argv, const std::string& input = "",
             const std::vector<std::string>& env = {});

// The orvjobs program of this build.
std::string ToolPath();

// The process-wide state the engine's calls read, set for one data folder:
// its start record, the jobs folder kept, the local key read, the service
// objects. Also the engine log that lets the job logs be made.
void UseDataFolder(const std::string& dataDir);
void LeaveDataFolder();

// A test with a data folder of its own, used by the tool and by the
// engine's calls in this process.
class ToolTest : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;

    // orvjobs DATA_DIR args...
    Outcome Tool(const std::vector<std::string>& args, const std::string& input = "",
                 const std::vector<std::string>& env = {}) const;
    // Tool() expected to succeed: its standard output.
    std::string ToolOk(const std::vector<std::string>& args, const std::string& input = "") const;

    // The sqlite3 CLI's output for `sql` on `file` (trailing newline cut);
    // "<failed: ...>" when it failed.
    static std::string Cli(const std::string& file, const std::string& sql);
    // PRAGMA integrity_check of each of the three files there is.
    void ExpectIntact() const;
    // jobs_base of `file`: one 165-byte record, version set, no holder.
    static void ExpectFreeControl(const std::string& file);

    // The lines of `share list`, each split at its tabs.
    std::vector<std::vector<std::string>> Shares() const;

    // Runs `body` in a forked child over this data folder; its exit status
    // (the body's answer, or 86 after a power cut), 128 + signal when killed.
    // cutAfter > 0 arms the cut after that many writes.
    int InChild(const std::function<int()>& body, int cutAfter = 0) const;

    // Cuts `step` (a tool run with the cut in its environment, or a forked
    // child) after its k-th write for k = 1, 2, ... until it runs to its end;
    // `reset` makes the same starting state before each k, `check` is given
    // whether the step was cut and checks what it left. At least `minCuts`
    // cuts must have been made (the sweep really reached the writes).
    void SweepCuts(const std::function<void()>& reset, const std::function<int(int k)>& step,
                   const std::function<void(bool cut, int k)>& check, int minCuts = 3);

    std::string DataDir() const { return m_dir.path(); }
    std::string JobsDir() const { return m_dir.path() + "/storage/jdb"; }
    std::string JobsDb() const { return JobsDir() + "/jdb.db"; }
    std::string HistoryDb() const { return JobsDir() + "/jdb_history.db"; }
    std::string ReportDb() const { return JobsDir() + "/jdb_report.db"; }

    plat::testing::TempDir m_dir;
};

// Every file under `dir` (recursively) holding `needle`, as grep -a finds
// it; empty when none does.
std::string FilesHolding(const std::string& dir, const std::string& needle);

}  // namespace jobtool

namespace jobtool {

// "0x11173" for a result code, as the tool prints it.
std::string CodeText(uint32_t code);
// The lines of a tool output, each split at its tabs.
std::vector<std::vector<std::string>> TabRows(const std::string& out);

}  // namespace jobtool

namespace jobtool {

// Stores (create) or changes a backup job (act 833, one item) through the
// engine's calls: named `name` in its control record, writing to
// "//nas/backups" with `secret` as the password of that location, using
// share `shareGuid` (may be empty). The engine's result.
uint32_t PutBackupJob(bool create, const std::string& guid, const std::string& shareGuid,
                      const std::string& name, const std::string& secret);
// The name in a stored job's control record, "<code>" when it cannot be
// read.
std::string JobName(const std::string& guid);
// The number of jobs the engine lists; -1 when the list fails.
int JobCount();
// Inserts (create) or changes a history entry of act 833 through the
// engine's calls: state (1 Valid ... 6 Failed), result and start time.
uint32_t PutHistory(bool create, const std::string& guid, const std::string& jobGuid, uint8_t state,
                    uint32_t result, uint64_t start);

}  // namespace jobtool
