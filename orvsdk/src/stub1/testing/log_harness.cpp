/*
 * Gives log tests a simulated machine shared by the whole binary and fresh log settings for each
 * test. A global test environment builds the machine before the first test; the fixture then
 * resets the settings record and the process-wide variables, so tests do not inherit them from one
 * another. The logs exist only between BringUp and TearDownLogs, which TearDown also calls. The
 * free functions turn log text into a stable form and compare it with stored files.
 */
#include "log_harness.h"

#include <sys/stat.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <regex>
#include <sstream>

#include "runtime/log_api.h"
#include "stub1/log_file.h"
#include "stub1/model_root.h"
#include "sysvol/sysvol.h"

namespace {

// One simulated Mac for the whole binary: the operating-system text of the
// log heads is read once per process.
class MachineEnvironment : public ::testing::Environment {
public:
    void SetUp() override {
        machine_ = std::make_unique<plat::testing::TempDir>();
        const std::string root = machine_->path();
        // The temporary stream closes at the end of the statement, so the file is complete before
        // SIMMAC_ROOT points to its folder.
        std::ofstream(root + "/system.json")
            << "{\"os\": {\"name\": \"macOS\", \"version\": \"13.6.9\"},"
               " \"sip\": {\"csr_active_config\": 0}, \"root_volume\": \"disk0s2\"}\n";
        // mkdir makes one level at a time, so parents come first.
        for (const char* d : {"/root", "/root/Library", "/root/Library/Logs"}) {
            ::mkdir((root + d).c_str(), 0755);
        }
        ::setenv("SIMMAC_ROOT", root.c_str(), 1);
        ::umask(022);
    }
    void TearDown() override { machine_.reset(); }

    // Null outside the environment's SetUp and TearDown, so MachineRoot() must not be called from
    // static initialisers.
    static std::unique_ptr<plat::testing::TempDir> machine_;
};
std::unique_ptr<plat::testing::TempDir> MachineEnvironment::machine_;

// The initialiser registers the environment before main runs; googletest owns and deletes the
// object.
[[maybe_unused]] auto* const kEnvironment =
    ::testing::AddGlobalTestEnvironment(new MachineEnvironment);

}  // namespace

std::string MachineRoot() {
    return MachineEnvironment::machine_->path();
}

void LogHarness::SetUp() {
    m_logs = m_dir.path() + "/logs";
    // Defaults go in first, since the setters below overwrite single fields of the same record.
    SetLayoutDefaults(&CModelRoot::m_Layout);
    // Marked loaded, so that no settings file is read from the working
    // directory.
    CModelRoot::m_Layout.set_u64(
        layout::kOffOptions64,
        CModelRoot::m_Layout.u64(layout::kOffOptions64) | uint64_t{1} << layout::kLoadedMarkerBit);
    SetLogMode(3);
    SetAggregate(false);
    SetLogsDir(m_logs);
    // The global holds a malloc'ed string, so it is freed before strdup replaces it; TearDown
    // leaves it null, which free accepts.
    std::free(g_currentDirectory);
    g_currentDirectory = strdup((m_dir.path() + "/").c_str());
    g_FlushDisabled = 0;
    bIsSystemFreezed = 0;
    CLogFileBasic::m_logsPartitionId = {};
}

void LogHarness::TearDown() {
    TearDownLogs();
    CModelRoot::FreeStubInitParams();
    std::free(g_currentDirectory);
    g_currentDirectory = nullptr;
    g_FlushDisabled = 0;
    bIsSystemFreezed = 0;
    // Checked after TearDownLogs, when no log of the fixture should still hold the shared one.
    EXPECT_EQ(CLogFile::m_superLog, nullptr) << "the shared log outlived its logs";
}

void LogHarness::BringUp() {
    // Flushing stays off until all three logs exist; each is then flushed with force.
    Stub_DisableFlushLogs();
    g_globalLog = new CLogFile("pwlog.txt", 0, 0, 0);
    PrintLogHead();
    g_mwLog = new CLogFile("fdisk.txt", 0, 0, 0);
    g_bioLog = new CLogFile("bioosx.txt", 1, 0, 0);
    Stub_EnableFlushLogs();
    for (CLogFile* log : {g_globalLog, g_mwLog, g_bioLog}) {
        log->Flush(nullptr, 1);
    }
}

void LogHarness::TearDownLogs() {
    for (CLogFile** log : {&g_globalLog, &g_mwLog, &g_bioLog}) {
        if (*log) {
            (*log)->Flush(nullptr, 1);
            // The global is cleared before the delete, so nothing reaches a dying log through it.
            // Null entries are skipped, which makes a second call harmless.
            CLogFile* gone = *log;
            *log = nullptr;
            delete gone;
        }
    }
}

void LogHarness::SetLogMode(uint8_t mode) {
    CModelRoot::m_Layout.set_u8(layout::kOffLogsWriteMode, mode);
}

void LogHarness::SetAggregate(bool on) {
    CModelRoot::m_Layout.set_u8(layout::kOffAggregateLogs, on ? 1 : 0);
}

void LogHarness::SetLogsDir(const std::string& dir) {
    // Clearing all 256 bytes removes the tail of a longer earlier path. At most 255 are copied, so
    // a terminator remains; a 300-byte path loses its last 45.
    std::memset(CModelRoot::m_Layout.raw + layout::kOffLogsDirMac, 0, 256);
    std::memcpy(CModelRoot::m_Layout.raw + layout::kOffLogsDirMac, dir.c_str(),
                dir.size() < 255 ? dir.size() : 255);
}

std::string ReadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        return "<missing>";
    }
    std::ostringstream s;
    // For an empty file this sets the fail state of `s`, but str() still returns "", distinct from
    // "<missing>".
    s << in.rdbuf();
    return s.str();
}

void WriteFile(const std::string& path, const std::string& text) {
    std::ofstream(path, std::ios::binary) << text;
}

std::string Normalise(const std::string& text) {
    static const std::regex time(R"(\d\d\.\d\d\.\d{4} \d\d:\d\d:\d\d)");
    static const std::regex pid(R"(\[\d+\])");
    static const std::regex build(R"(Stub Build on: .*)");
    // The product name is customised from the settings record, which other
    // tests of the process may have loaded: its text is checked on its own.
    static const std::regex product(R"(Product name: .*)");
    // "05.03.2024 10:11:12 [4711]" becomes "<TIME> [PID]". Any bracketed run of digits counts as a
    // process id, and `.*` stops at the line's end.
    std::string out = std::regex_replace(text, time, "<TIME>");
    out = std::regex_replace(out, pid, "[PID]");
    out = std::regex_replace(out, product, "Product name: <PRODUCT>");
    return std::regex_replace(out, build, "Stub Build on: <BUILD>");
}

std::string Expected(const std::string& name) {
    return ReadFile(std::string(ORV_TEST_SRCDIR) + "/tests/expected/" + name);
}

void ExpectFile(const std::string& actual, const std::string& name) {
    // A missing expected file reads as "<missing>", so the comparison fails. EXPECT_EQ does not
    // end the function, so the actual text can still be written out.
    const std::string expected = Expected(name);
    EXPECT_EQ(actual, expected) << "expected text: tests/expected/" << name;
    const char* dir = std::getenv("ORV_ACTUAL_DIR");
    if (actual != expected && dir != nullptr && *dir != '\0') {
        WriteFile(std::string(dir) + "/" + name, actual);
    }
}
