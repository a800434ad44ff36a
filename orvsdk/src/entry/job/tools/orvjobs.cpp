// orvjobs DATA_DIR CMD ...: the job databases of an engine data folder
// (DATA_DIR/storage/jdb), as the engine itself reads and writes them.
//
//   check                      opens the three databases as a first use does
//   share add PATH USER        password on standard input; prints the GUID
//   share list                 GUID, path, user, "password" or "-"
//   share verify GUID          password on standard input; 0 when it matches
//   share delete GUID          refused while a job uses the share
//   history list               GUID, job GUID, state, result, act, start time
//   report list                GUID, history GUID, result, act, start, end,
//                              description
//   lock | unlock [--internal]
//   export FILE | import FILE  jobs with the shares they use
//
// The account and job commands start the engine and go through its acts
// (orvjobs_acts.cpp).
//
// Passwords come only from standard input, never from an argument (which
// any user sees in the process list), and are never printed. A failure
// prints its code and exits 1.
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "core/api/result_codes.h"
#include "engine/runtime/error_text.h"
#include "engine/runtime/log_api.h"
#include "entry/job/job_db.h"
#include "entry/job/job_db_service.h"
#include "entry/job/job_keys.h"
#include "entry/job/job_supp.h"
#include "entry/job/job_supp_items.h"
#include "entry/job/job_supp_records.h"
#include "entry/job/tools/orvjobs_acts.h"
#include "orv/acts.h"
#include "stub1/log_file.h"
#include "stub1/model_root.h"

namespace orvjobs {

// The whole of standard input read at most (a secret and its newline).
constexpr size_t kStdinMax = 4096;

void Usage() {
    std::fputs(
        "usage: orvjobs DATA_DIR check\n"
        "       orvjobs DATA_DIR share add PATH USER     (password on standard input)\n"
        "       orvjobs DATA_DIR share list\n"
        "       orvjobs DATA_DIR share verify GUID       (password on standard input)\n"
        "       orvjobs DATA_DIR share delete GUID\n"
        "       orvjobs DATA_DIR history list\n"
        "       orvjobs DATA_DIR report list\n"
        "       orvjobs DATA_DIR lock|unlock [--internal]\n"
        "       orvjobs DATA_DIR export FILE\n"
        "       orvjobs DATA_DIR import FILE\n"
        "  on the engine of the simulated Mac SIMMAC_ROOT names:\n"
        "       orvjobs DATA_DIR account set smtp --server HOST --port N --user NAME\n"
        "                        --from ADDR [--tls]  (password on standard input)\n"
        "       orvjobs DATA_DIR account show smtp\n"
        "       orvjobs DATA_DIR account test smtp ADDR\n"
        "       orvjobs DATA_DIR job create jdb-backup --target DIR [--set-size N]\n"
        "                        [--keep-backups N] [--notify-failure ADDR] [--name NAME]\n"
        "       orvjobs DATA_DIR job list\n"
        "       orvjobs DATA_DIR job run GUID\n"
        "       orvjobs DATA_DIR job delete GUID\n",
        stderr);
}

int Fail(uint32_t code, const char* what) {
    std::fprintf(stderr, "orvjobs: %s: failed: 0x%x (%s)\n", what, code,
                 getErrorDescription(int32_t(code)));
    return 1;
}

int BadUsage(const char* why) {
    std::fprintf(stderr, "orvjobs: %s\n", why);
    Usage();
    return Fail(api::kEngBadParam, "arguments");
}

bool ReadSecret(char* out, size_t size) {
    std::vector<char> in(kStdinMax + 1, '\0');
    size_t have = 0;
    while (have < kStdinMax) {
        const ssize_t n = ::read(STDIN_FILENO, in.data() + have, kStdinMax - have);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            break;
        }
        have += size_t(n);
    }
    size_t end = 0;
    while (end < have && in[end] != '\n') {
        ++end;
    }
    if (end > 0 && in[end - 1] == '\r') {
        --end;
    }
    const bool fits = end < size && std::memchr(in.data(), '\0', end) == nullptr;
    explicit_bzero(out, size);
    if (fits) {
        std::memcpy(out, in.data(), end);
    }
    explicit_bzero(in.data(), in.size());
    return fits;
}

}  // namespace orvjobs

namespace {

using orvjobs::BadUsage;
using orvjobs::Fail;

// Longest password the share record keeps (its field, without the
// terminator).
constexpr size_t kPasswordMax = 32;

bool ReadPassword(char* out) {
    return orvjobs::ReadSecret(out, kPasswordMax + 1);
}

// A GUID text as the databases keep it (36 lower-case characters); false
// for anything that is not a GUID text.
bool NormalGuidText(const char* text, std::string* out) {
    _GUID guid{};
    if (!Stub_JobSupp::Stub_JobSupp_Str2JobGuid(text, &guid)) {
        return false;
    }
    char normal[Stub_JobSupp::kJobGuidTextSize];
    Stub_JobSupp::Stub_JobSupp_JobGuid2Str(&guid, normal, false);
    *out = normal;
    return out->size() == 36;
}

std::string GuidText(const void* guid) {
    char text[Stub_JobSupp::kJobGuidTextSize];
    Stub_JobSupp::Stub_JobSupp_JobGuid2Str(guid, text, false);
    return text;
}

// A text field for a tab-separated line: tabs and line ends become spaces.
std::string Field(const char* text, size_t size) {
    std::string s(text, strnlen(text, size));
    for (char& c : s) {
        if (c == '\t' || c == '\n' || c == '\r') {
            c = ' ';
        }
    }
    return s;
}

std::string TimeText(uint64_t t) {
    return t == ~uint64_t{0} ? std::string("-") : std::to_string(t);
}

// --- commands ---------------------------------------------------------------

// Each database opened for writing, as the first write of the engine opens
// it: made when missing, given its tables, moved aside and made again when
// its control record does not fit (an older one with its rows carried
// over), refused when it is newer, and its lock holder checked.
int Check() {
    const struct {
        uint32_t kind;
        const char* file;
    } dbs[] = {{kJdbKindJobs, kJobDbFileData},
               {kJdbKindHistory, kJobDbFileHistory},
               {kJdbKindReports, kJobDbFileReport}};
    int rc = 0;
    for (const auto& d : dbs) {
        uint32_t r = 0;
        StubJobDb* db = JDB_GetStubJobDb(d.kind, &r, true);
        if (db == nullptr && r == 0) {
            r = api::kEngNoMemory;
        }
        if (db != nullptr) {
            sqlite3* h = nullptr;
            r = db->OpenLockDb(&h, false, true, false, false, nullptr, nullptr);
            if (h != nullptr) {
                r = db->EndLocked(&h, r);
            }
        }
        if (r == 0) {
            std::printf("%s\tok\n", d.file);
        } else {
            std::printf("%s\t0x%x\n", d.file, r);
            std::fprintf(stderr, "orvjobs: %s: refused: 0x%x (%s)\n", d.file, r,
                         getErrorDescription(int32_t(r)));
            rc = 1;
        }
    }
    return rc;
}

// Whether the server part of a share path carries a "user[:password]@"
// part: credentials there would be stored, listed and logged as path text.
bool PathHoldsCredentials(const char* path) {
    const char* p = path;
    while (*p == '/' || *p == '\\') {
        ++p;
    }
    for (; *p != '\0' && *p != '/' && *p != '\\'; ++p) {
        if (*p == '@') {
            return true;
        }
    }
    return false;
}

int ShareAdd(const char* path, const char* user) {
    _STUB_JOB_UNC_ITEM item{};
    if (std::strlen(path) >= sizeof item.path) {
        return BadUsage("the share path is too long");
    }
    if (PathHoldsCredentials(path)) {
        return BadUsage("credentials go in USER and on standard input, not in the path");
    }
    if (std::strlen(user) >= sizeof item.credentials.smb.smbUser) {
        return BadUsage("the user name is too long");
    }
    char password[kPasswordMax + 1] = {};
    if (!ReadPassword(password)) {
        return BadUsage("the password on standard input is longer than 32 bytes");
    }
    std::strcpy(item.path, path);
    item.credentials.kind = kNetCredentialsNone;
    std::strcpy(item.credentials.smb.smbUser, user);
    std::memcpy(item.credentials.smb.smbPassword, password, sizeof password);
    explicit_bzero(password, sizeof password);
    // The name a share shows: its path, cut to the field.
    std::snprintf(item.name, sizeof item.name, "%s", path);

    uint32_t r = Stub_JobSupp::Stub_JobSupp_CheckJobUncItem(nullptr, "", &item, nullptr);
    if (r == 0) {
        r = Stub_JobSupp::Stub_JobSupp_GetUniqueGuid(&item.guid, nullptr);
    }
    std::string guid;
    if (r == 0) {
        guid = GuidText(&item.guid);
        r = Stub_JobSupp::Stub_JobSupp_CreateUpdateJobUncItem(nullptr, true, guid.c_str(), nullptr,
                                                              &item, nullptr);
    }
    explicit_bzero(&item, sizeof item);
    if (r != 0) {
        return Fail(r, "share add");
    }
    std::printf("%s\n", guid.c_str());
    return 0;
}

int ShareList() {
    _STUB_JOB_QUERY_UNC_INFO q{};
    const uint32_t r = JDB_GetJobUncList(nullptr, &q, true);
    if (r != 0) {
        Stub_JobSupp::Stub_JobSupp_ReleaseJobUncItems(&q);
        return Fail(r, "share list");
    }
    for (uint32_t i = 0; i < q.count; ++i) {
        const _STUB_JOB_UNC_ITEM& it = q.items[i];
        std::printf("%s\t%s\t%s\t%s\n", GuidText(&it.guid).c_str(),
                    Field(it.path, sizeof it.path).c_str(),
                    Field(it.credentials.smb.smbUser, sizeof it.credentials.smb.smbUser).c_str(),
                    it.credentials.smb.smbPassword[0] != '\0' ? "password" : "-");
    }
    Stub_JobSupp::Stub_JobSupp_ReleaseJobUncItems(&q);
    // Records still under the old key, read by the list, are stored again
    // under ours, once the list is closed.
    Stub_JobSupp::Stub_JobSupp_RekeyLegacyItems(nullptr, nullptr, nullptr);
    return 0;
}

int ShareVerify(const char* guidArg) {
    std::string guid;
    if (!NormalGuidText(guidArg, &guid)) {
        return BadUsage("not a GUID text");
    }
    char given[kPasswordMax + 1] = {};
    if (!ReadPassword(given)) {
        // Longer than any stored password: it cannot match.
        return Fail(kArcErrWrongPassword, "share verify");
    }
    Stub_JobSupp_Jdb::_JOB_UNC_CONTROL_INFO* ctrl = nullptr;
    void* stored = nullptr;
    uint64_t storedLength = 0;
    uint32_t r = JDB_GetJobUnc(guid.c_str(), &ctrl, &stored, &storedLength);
    _STUB_JOB_UNC_ITEM item{};
    if (r == 0 && (ctrl == nullptr || stored == nullptr)) {
        r = kJdbErrNotFound;
    }
    if (r == 0 && storedLength > UINT32_MAX) {
        r = kJdbErrDataVersion;
    }
    if (r == 0) {
        r = Stub_JobSupp_Jdb::Stub_JobSupp_Jdb_JobUnc_FillInfo(nullptr, ctrl, &item, guid.c_str(),
                                                               static_cast<const uint8_t*>(stored),
                                                               uint32_t(storedLength), true);
    }
    bool match = false;
    if (r == 0) {
        match =
            job_keys::SecretTextEquals(item.credentials.smb.smbPassword, kPasswordMax + 1, given);
    }
    explicit_bzero(given, sizeof given);
    explicit_bzero(&item, sizeof item);
    if (stored != nullptr) {
        explicit_bzero(stored, size_t(storedLength));
    }
    delete[] static_cast<uint8_t*>(stored);
    delete[] reinterpret_cast<uint8_t*>(ctrl);
    if (r != 0) {
        return Fail(r, "share verify");
    }
    // A record still under the old key is stored again under ours now that
    // it has been read; the answer stands whatever that gives.
    bool rekeyed = false;
    Stub_JobSupp::Stub_JobSupp_RekeyJobItem(nullptr, true, guid.c_str(), nullptr, &rekeyed);
    if (!match) {
        return Fail(kArcErrWrongPassword, "share verify");
    }
    return 0;
}

int ShareDelete(const char* guidArg) {
    std::string guid;
    if (!NormalGuidText(guidArg, &guid)) {
        return BadUsage("not a GUID text");
    }
    // A share a job or a history entry still uses stays (its jobs would
    // lose their credentials): refused with "in use", as the share act does.
    uint32_t r = Stub_JobSupp::Stub_JobSupp_GetJobUncItemDependences(
        nullptr, guid.c_str(), nullptr, nullptr, nullptr, nullptr, true, nullptr);
    if (r == 0) {
        r = JDB_DeleteJobUnc(guid.c_str());
    }
    return r == 0 ? 0 : Fail(r, "share delete");
}

int HistoryList() {
    _STUB_JOB_QUERY_HISTORY_INFO q{};
    const uint32_t r = JDB_GetJobHistoryList(nullptr, &q, false, nullptr, nullptr);
    if (r != 0) {
        Stub_JobSupp::Stub_JobSupp_ReleaseJobHistoryItems(&q, nullptr);
        return Fail(r, "history list");
    }
    for (uint32_t i = 0; i < q.count; ++i) {
        const _STUB_JOB_HISTORY_ITEM& it = q.items[i];
        std::printf("%s\t%s\t%s\t0x%x\t%u\t%s\n", GuidText(&it.historyGuid).c_str(),
                    GuidText(&it.jobGuid).c_str(),
                    Stub_JobSupp::Stub_JobSupp_GetJobHistoryStateName(it.historyState), it.result,
                    it.operActCode, TimeText(it.startTime).c_str());
    }
    Stub_JobSupp::Stub_JobSupp_ReleaseJobHistoryItems(&q, nullptr);
    return 0;
}

int ReportList() {
    _STUB_JOB_QUERY_REPORT_INFO q{};
    const uint32_t r = JDB_GetJobReportList(nullptr, &q);
    if (r != 0) {
        Stub_JobSupp::Stub_JobSupp_ReleaseJobReportItems(&q, nullptr);
        return Fail(r, "report list");
    }
    for (uint32_t i = 0; i < q.count; ++i) {
        const _STUB_JOB_REPORT_ITEM& it = q.items[i];
        std::printf("%s\t%s\t0x%x\t%u\t%s\t%s\t%s\n", GuidText(&it.reportGuid).c_str(),
                    GuidText(&it.historyGuid).c_str(), it.result, it.actCode,
                    TimeText(it.startTime).c_str(), TimeText(it.endTime).c_str(),
                    Field(it.description, sizeof it.description).c_str());
    }
    Stub_JobSupp::Stub_JobSupp_ReleaseJobReportItems(&q, nullptr);
    return 0;
}

int Lock(bool lock, bool internal) {
    const uint32_t r = JDB_LockUnlock(lock, internal);
    return r == 0 ? 0 : Fail(r, lock ? "lock" : "unlock");
}

// An absolute path for the file locator: the engine's own folder is not
// the caller's.
bool AbsolutePath(const char* path, std::string* out) {
    if (path[0] == '/') {
        *out = path;
        return true;
    }
    char cwd[4096];
    if (::getcwd(cwd, sizeof cwd) == nullptr) {
        return false;
    }
    *out = std::string(cwd) + "/" + path;
    return true;
}

int ImportExport(const char* file, bool import) {
    const char* what = import ? "import" : "export";
    std::string path;
    if (!AbsolutePath(file, &path)) {
        return Fail(api::kEngBadParam, what);
    }
    _STUB_JOB_QUERY_INFO q{};
    if (path.size() >= sizeof q.file.path) {
        return BadUsage("the file path is too long");
    }
    std::memcpy(q.file.path, path.c_str(), path.size() + 1);
    const uint32_t r = JDB_ImportExportJobList(nullptr, &q, import, nullptr);
    const uint32_t count = q.count;
    Stub_JobSupp::Stub_JobSupp_ReleaseJobItems(&q, nullptr);
    if (r != 0) {
        return Fail(r, what);
    }
    std::printf("%s %u\n", import ? "imported" : "exported", count);
    return 0;
}

int Run(int argc, char** argv) {
    const std::string cmd = argv[2];
    const std::string sub = argc > 3 ? argv[3] : "";
    if (cmd == "check" && argc == 3) {
        return Check();
    }
    if (cmd == "share" && sub == "add" && argc == 6) {
        return ShareAdd(argv[4], argv[5]);
    }
    if (cmd == "share" && sub == "list" && argc == 4) {
        return ShareList();
    }
    if (cmd == "share" && sub == "verify" && argc == 5) {
        return ShareVerify(argv[4]);
    }
    if (cmd == "share" && sub == "delete" && argc == 5) {
        return ShareDelete(argv[4]);
    }
    if (cmd == "history" && sub == "list" && argc == 4) {
        return HistoryList();
    }
    if (cmd == "report" && sub == "list" && argc == 4) {
        return ReportList();
    }
    if ((cmd == "lock" || cmd == "unlock") && (argc == 3 || (argc == 4 && sub == "--internal"))) {
        return Lock(cmd == "lock", argc == 4);
    }
    if ((cmd == "export" || cmd == "import") && argc == 4) {
        return ImportExport(argv[3], cmd == "import");
    }
    return BadUsage("unknown command or wrong arguments");
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 3) {
        return BadUsage("a data folder and a command are needed");
    }
    const bool acts = orvjobs::IsActCommand(argc, argv);
    struct ::stat st {};
    if (::stat(argv[1], &st) != 0 || !S_ISDIR(st.st_mode)) {
        std::fprintf(stderr, "orvjobs: %s is not a folder\n", argv[1]);
        return Fail(api::kEngBadParam, "data folder");
    }
    if (acts) {
        const int rc = orvjobs::RunActCommand(argc, argv);
        std::fflush(stdout);
        return rc;
    }
    _STUB_INIT_PARAMS params{};
    if (std::strlen(argv[1]) >= sizeof params.dataDirectory) {
        return Fail(api::kEngBadParam, "data folder");
    }
    std::strcpy(params.dataDirectory, argv[1]);
    // What stubInit does for the job databases: the data folder, and the
    // engine log whose making lets the job logs be made.
    CModelRoot::KeepStubInitParams(&params);
    if (g_globalLog == nullptr) {
        g_globalLog = new (std::nothrow) CLogFile("pwlog.txt", 0, 0, 0);
    }
    const int rc = Run(argc, argv);
    // As stubDone: the service objects close their logs.
    JDB_FreeService();
    delete g_globalLog;
    g_globalLog = nullptr;
    CModelRoot::FreeStubInitParams();
    std::fflush(stdout);
    return rc;
}
