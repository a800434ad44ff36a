// The orvjobs commands that go through the engine's acts, as any caller of
// the engine would: the engine is started on the simulated Mac named by
// SIMMAC_ROOT with DATA_DIR as its data folder, the act record is built
// and handed to stubAct, and the engine is stopped again.
//
//   account set smtp --server HOST --port N --user NAME --from ADDR [--tls]
//                  password on standard input; stored only when the server
//                  takes the sign-in
//   account show smtp          server, port, user, sender, security
//   account test smtp ADDR     a test message to ADDR through the stored
//                              account
//   job create jdb-backup --target DIR [--set-size N] [--keep-backups N]
//                  [--notify-failure ADDR] [--name NAME]   prints the GUID
//   job list                   GUID, act code, type, last result, name
//   job run GUID               prints the run's history GUID
//   job delete GUID
//
// The password is read only from standard input and never printed; the
// records that held it are wiped before they go.
#include "entry/job/tools/orvjobs_acts.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "core/api/result_codes.h"
#include "entry/job/job_supp.h"
#include "entry/stub_entry.h"
#include "entry/zuv/zuv_smtp.h"
#include "orv/acts.h"
#include "zodure/zodure.h"

namespace orvjobs {
namespace {

// The act records' sizes and places that have no name in the published
// headers: the account record of acts 931 and 932 (a flags byte, then the
// account) and the test message record of act 934 (the account, then the
// recipient).
constexpr size_t kAccountRecordSize = 1 + sizeof(_NetCredentials);
constexpr uint8_t kAccountHasSignIn = 1u << 0;
constexpr uint8_t kAccountCheckFirst = 1u << 1;
constexpr size_t kTestRecordSize = sizeof(_NetCredentials) + sizeof(_STUB_NOTIFICATION_RECIPIENT);
constexpr uint8_t kRecipientMail = 0;

constexpr uint32_t kActSetSmtpAccount = 931;
constexpr uint32_t kActGetSmtpAccount = 932;
constexpr uint32_t kActSmtpTestMessage = 934;
constexpr uint32_t kActJobCreateUpdate = 897;
constexpr uint32_t kActJobDo = 898;
constexpr uint32_t kActJobQuery = 901;
constexpr uint32_t kActJobDeleteQuery = 902;
constexpr uint32_t kActJdbBackup = 840;

// The jobs-database backup record: its flags (the policy-present bit), the
// backup-set policy after them.
constexpr uint32_t kJdbFlagPolicy = 1u << 2;
constexpr size_t kOffPolicyChain = 4;
constexpr size_t kOffPolicySetSize = 5;
constexpr size_t kOffPolicyRetention = 9;
constexpr size_t kOffPolicyRetentionValue = 10;
constexpr uint8_t kChainBaseOnly = 2;
constexpr uint8_t kRetentionKeepBackups = 1;
// The archive as a VVHD container without a split.
constexpr uint32_t kContainerVvhd = 7;
constexpr char kDefaultJobName[] = "Jobs database backup";
constexpr char kArchiveName[] = "jdb";

// The engine started over a data folder for one command; stopped when the
// object goes.
class Engine {
public:
    ~Engine() {
        if (m_started) {
            stubDone();
        }
    }
    uint32_t Start(const std::string& dataDir) {
        const char* root = std::getenv("SIMMAC_ROOT");
        if (root == nullptr || *root == '\0') {
            std::fputs("orvjobs: SIMMAC_ROOT names no simulated Mac\n", stderr);
            return api::kEngBadParam;
        }
        _STUB_INIT_PARAMS params{};
        if (dataDir.size() >= sizeof params.dataDirectory) {
            return api::kEngBadParam;
        }
        std::memcpy(params.dataDirectory, dataDir.c_str(), dataDir.size());
        const uint32_t r = stubInit(kStubInitIgnoreSIP | kStubInitNoRestartWork, &params);
        m_started = r == 0;
        return r;
    }

private:
    bool m_started = false;
};

uint32_t Act(uint32_t code, void* record, uint64_t length) {
    return stubAct(0, code, record, length);
}

// Hands an act's lists back to the engine (act 348).
void FreeActMemory(uint32_t code, void* record) {
    _FREE_ACT_MEMORY_INFO release{};
    release.actCode = code;
    release.record = uint64_t(uintptr_t(record));
    Act(orv::kActFreeActMemory, &release, sizeof release);
}

// Options "--name value" and switches "--name" after the fixed words.
class Options {
public:
    // False (with why) for an unknown or repeated option or a missing value.
    bool Parse(int argc, char** argv, int from, const std::vector<std::string>& withValue,
               const std::vector<std::string>& switches, std::string* why) {
        for (int i = from; i < argc; ++i) {
            const std::string name = argv[i];
            const bool valued = Has(withValue, name);
            if (!valued && !Has(switches, name)) {
                *why = "unknown option or argument: " + name;
                return false;
            }
            if (m_values.count(name) != 0) {
                *why = "option given twice: " + name;
                return false;
            }
            if (valued && i + 1 >= argc) {
                *why = "option without its value: " + name;
                return false;
            }
            m_values[name] = valued ? argv[++i] : "";
        }
        return true;
    }
    bool Given(const std::string& name) const { return m_values.count(name) != 0; }
    std::string Value(const std::string& name) const {
        const auto it = m_values.find(name);
        return it == m_values.end() ? std::string() : it->second;
    }

private:
    static bool Has(const std::vector<std::string>& names, const std::string& name) {
        for (const std::string& n : names) {
            if (n == name) {
                return true;
            }
        }
        return false;
    }
    std::map<std::string, std::string> m_values;
};

// A decimal number from 1 to `most`; false for anything else.
bool Number(const std::string& text, uint64_t most, uint64_t* out) {
    if (text.empty() || text.size() > 10) {
        return false;
    }
    uint64_t v = 0;
    for (char c : text) {
        if (c < '0' || c > '9') {
            return false;
        }
        v = v * 10 + uint64_t(c - '0');
    }
    if (v == 0 || v > most) {
        return false;
    }
    *out = v;
    return true;
}

// Copies a text into a field of `size` bytes; false when it does not fit
// with its terminator.
bool PutText(char* field, size_t size, const std::string& text) {
    if (text.size() >= size) {
        return false;
    }
    std::memcpy(field, text.c_str(), text.size() + 1);
    return true;
}

std::string FieldText(const char* field, size_t size) {
    return std::string(field, strnlen(field, size));
}

std::string GuidText(const _GUID& guid) {
    char text[Stub_JobSupp::kJobGuidTextSize];
    Stub_JobSupp::Stub_JobSupp_JobGuid2Str(&guid, text, false);
    return text;
}

bool ParseGuid(const char* text, _GUID* guid) {
    *guid = _GUID{};
    if (!Stub_JobSupp::Stub_JobSupp_Str2JobGuid(text, guid)) {
        return false;
    }
    const _GUID zero{};
    return std::memcmp(guid, &zero, sizeof zero) != 0;
}

// An absolute path: the engine resolves paths against its own folder, not
// the caller's.
bool AbsolutePath(const std::string& path, std::string* out) {
    if (!path.empty() && path[0] == '/') {
        *out = path;
        return true;
    }
    char cwd[4096];
    if (path.empty() || ::getcwd(cwd, sizeof cwd) == nullptr) {
        return false;
    }
    *out = std::string(cwd) + "/" + path;
    return true;
}

const char* JobTypeWord(uint32_t type) {
    switch (type) {
        case kJobTypeNone:
            return "none";
        case kJobTypeBackupSet:
            return "backup-set";
        case kJobTypeTemporary:
            return "temporary";
        default:
            return "?";
    }
}

// --- accounts -----------------------------------------------------------------

int AccountSet(int argc, char** argv) {
    Options opt;
    std::string why;
    if (!opt.Parse(argc, argv, 5, {"--server", "--port", "--user", "--from"}, {"--tls"}, &why)) {
        return BadUsage(why.c_str());
    }
    for (const char* needed : {"--server", "--port", "--user", "--from"}) {
        if (!opt.Given(needed)) {
            why = std::string("missing ") + needed;
            return BadUsage(why.c_str());
        }
    }
    uint64_t port = 0;
    if (!Number(opt.Value("--port"), 65535, &port)) {
        return BadUsage("the port is a number from 1 to 65535");
    }
    std::vector<uint8_t> record(kAccountRecordSize, 0);
    char* account = reinterpret_cast<char*>(record.data() + 1);
    record[0] = kAccountHasSignIn | kAccountCheckFirst;
    account[0] = char(kZuvAccountSmtp);
    if (!PutText(account + zuv_smtp::kOffServer, zuv_smtp::kServerSize, opt.Value("--server"))) {
        return BadUsage("the server name is too long");
    }
    if (!PutText(account + zuv_smtp::kOffUser, zuv_smtp::kUserSize, opt.Value("--user"))) {
        return BadUsage("the user name is too long");
    }
    if (!PutText(account + zuv_smtp::kOffSender, zuv_smtp::kSenderSize, opt.Value("--from"))) {
        return BadUsage("the sender address is too long");
    }
    const uint16_t port16 = uint16_t(port);
    std::memcpy(account + zuv_smtp::kOffPort, &port16, sizeof port16);
    account[zuv_smtp::kOffSecurity] =
        char(opt.Given("--tls") ? zuv_smtp::kSecurityTls : zuv_smtp::kSecurityStartTls);
    if (!ReadSecret(account + zuv_smtp::kOffPassword, zuv_smtp::kPasswordSize)) {
        explicit_bzero(record.data(), record.size());
        return BadUsage("the password on standard input is longer than 32 bytes");
    }
    const uint32_t r = Act(kActSetSmtpAccount, record.data(), record.size());
    explicit_bzero(record.data(), record.size());
    return r == 0 ? 0 : Fail(r, "account set");
}

int AccountShow() {
    std::vector<uint8_t> record(kAccountRecordSize, 0);
    const uint32_t r = Act(kActGetSmtpAccount, record.data(), record.size());
    if (r != 0) {
        explicit_bzero(record.data(), record.size());
        return Fail(r, "account show");
    }
    const char* account = reinterpret_cast<const char*>(record.data() + 1);
    uint16_t port = 0;
    std::memcpy(&port, account + zuv_smtp::kOffPort, sizeof port);
    const uint8_t security = uint8_t(account[zuv_smtp::kOffSecurity]);
    std::printf("server\t%s\nport\t%u\nuser\t%s\nsender\t%s\nsecurity\t%s\n",
                FieldText(account + zuv_smtp::kOffServer, zuv_smtp::kServerSize).c_str(),
                unsigned(port),
                FieldText(account + zuv_smtp::kOffUser, zuv_smtp::kUserSize).c_str(),
                FieldText(account + zuv_smtp::kOffSender, zuv_smtp::kSenderSize).c_str(),
                security == zuv_smtp::kSecurityTls ? "tls" : "starttls");
    explicit_bzero(record.data(), record.size());
    return 0;
}

int AccountTest(const char* address) {
    std::vector<uint8_t> record(kTestRecordSize, 0);
    // Kind 0: the stored account of the act's kind.
    auto* recipient =
        reinterpret_cast<_STUB_NOTIFICATION_RECIPIENT*>(record.data() + sizeof(_NetCredentials));
    recipient->kind = kRecipientMail;
    if (!PutText(recipient->address, sizeof recipient->address, address)) {
        return BadUsage("the address is too long");
    }
    const uint32_t r = Act(kActSmtpTestMessage, record.data(), record.size());
    explicit_bzero(record.data(), record.size());
    return r == 0 ? 0 : Fail(r, "account test");
}

// --- jobs ---------------------------------------------------------------------

int JobCreate(int argc, char** argv) {
    Options opt;
    std::string why;
    if (!opt.Parse(argc, argv, 5,
                   {"--target", "--set-size", "--keep-backups", "--notify-failure", "--name"}, {},
                   &why)) {
        return BadUsage(why.c_str());
    }
    std::string target;
    if (!opt.Given("--target") || !AbsolutePath(opt.Value("--target"), &target)) {
        return BadUsage("a target folder is needed");
    }
    _BACKUP_JDB_TO_VIRTUAL_DRIVES_INFO oper{};
    _STUB_FILE_INFO location{};
    if (!PutText(location.path, sizeof location.path, target)) {
        return BadUsage("the target path is too long");
    }
    std::memcpy(oper.raw + _BACKUP_JDB_TO_VIRTUAL_DRIVES_INFO::kOffTarget, &location,
                sizeof location);
    std::memcpy(oper.raw + _BACKUP_JDB_TO_VIRTUAL_DRIVES_INFO::kOffArchiveName, kArchiveName,
                sizeof kArchiveName);
    const size_t drive = _BACKUP_JDB_TO_VIRTUAL_DRIVES_INFO::kOffDriveInfo;
    oper.set_u32(drive + _VIRTUAL_DRIVE_BASIC_INFO::kOffVendor, kContainerVvhd);
    oper.set_u64(drive + _VIRTUAL_DRIVE_BASIC_INFO::kOffSplitSize, ~uint64_t{0});

    // A set size or a retention makes it a backup-set job: base archives
    // only, as a jobs database is always backed up whole.
    if (opt.Given("--set-size") || opt.Given("--keep-backups")) {
        uint64_t setSize = 1;
        uint64_t keep = 0;
        if (opt.Given("--set-size") && !Number(opt.Value("--set-size"), UINT32_MAX, &setSize)) {
            return BadUsage("the set size is a number from 1");
        }
        if (opt.Given("--keep-backups") &&
            !Number(opt.Value("--keep-backups"), UINT32_MAX, &keep)) {
            return BadUsage("the number of backups to keep is a number from 1");
        }
        oper.set_u32(0, kJdbFlagPolicy);
        oper.set_u8(kOffPolicyChain, kChainBaseOnly);
        oper.set_u32(kOffPolicySetSize, uint32_t(setSize));
        if (keep != 0) {
            oper.set_u8(kOffPolicyRetention, kRetentionKeepBackups);
            oper.set_u32(kOffPolicyRetentionValue, uint32_t(keep));
        }
    }

    _STUB_JOB_INFO job{};
    const std::string name = opt.Given("--name") ? opt.Value("--name") : kDefaultJobName;
    if (name.empty() || !PutText(job.name, sizeof job.name, name)) {
        return BadUsage("the job name is empty or too long");
    }
    job.operActCode = kActJdbBackup;
    job.operRecordLength = uint32_t(sizeof oper);
    job.operRecord = &oper;

    // Failure notification: one e-mail recipient for the failure status,
    // titled with the job's name.
    _STUB_NOTIFICATION_INFO notification{};
    _STUB_NOTIFICATION_RECIPIENT recipient{};
    if (opt.Given("--notify-failure")) {
        recipient.kind = kRecipientMail;
        if (!PutText(recipient.address, sizeof recipient.address, opt.Value("--notify-failure"))) {
            return BadUsage("the notification address is too long");
        }
        PutText(notification.title, sizeof notification.title, name);
        notification.status[1].count = 1;
        notification.status[1].recipients = &recipient;
        job.notification = &notification;
    }

    const uint32_t r = Act(kActJobCreateUpdate, &job, sizeof job);
    if (r != 0) {
        return Fail(r, "job create");
    }
    std::printf("%s\n", GuidText(job.jobGuid).c_str());
    return 0;
}

int JobList() {
    _STUB_JOB_QUERY_INFO query{};
    const uint32_t r = Act(kActJobQuery, &query, sizeof query);
    if (r == 0) {
        for (uint32_t i = 0; i < query.count && query.items != nullptr; ++i) {
            const _STUB_JOB_INFO& it = query.items[i];
            std::string name = FieldText(it.name, sizeof it.name);
            for (char& c : name) {
                if (c == '\t' || c == '\n' || c == '\r') {
                    c = ' ';
                }
            }
            std::printf("%s\t%u\t%s\t0x%x\t%s\n", GuidText(it.jobGuid).c_str(), it.operActCode,
                        JobTypeWord(it.jobType), it.lastResult, name.c_str());
        }
    }
    FreeActMemory(kActJobQuery, &query);
    return r == 0 ? 0 : Fail(r, "job list");
}

int JobRun(const char* guidText) {
    _STUB_JOB_INFO job{};
    if (!ParseGuid(guidText, &job.jobGuid)) {
        return BadUsage("not a job GUID");
    }
    const uint32_t r = Act(kActJobDo, &job, sizeof job);
    if (r != 0) {
        return Fail(r, "job run");
    }
    std::printf("%s\n", GuidText(job.lastHistoryGuid).c_str());
    return 0;
}

int JobDelete(const char* guidText) {
    _STUB_JOB_QUERY_INFO query{};
    if (!ParseGuid(guidText, &query.jobGuid)) {
        return BadUsage("not a job GUID");
    }
    uint32_t r = Act(kActJobDeleteQuery, &query, sizeof query);
    // The act deletes what the query lists: a GUID no job has is no error
    // to it, but it is to the one who asked for that job.
    if (r == 0 && query.count == 0) {
        r = kJdbErrNotFound;
    }
    FreeActMemory(kActJobDeleteQuery, &query);
    return r == 0 ? 0 : Fail(r, "job delete");
}

std::string Word(int argc, char** argv, int i) {
    return i < argc ? argv[i] : "";
}

}  // namespace

bool IsActCommand(int argc, char** argv) {
    const std::string cmd = Word(argc, argv, 2);
    return cmd == "account" || cmd == "job";
}

int RunActCommand(int argc, char** argv) {
    const std::string cmd = Word(argc, argv, 2);
    const std::string sub = Word(argc, argv, 3);
    const std::string what = Word(argc, argv, 4);
    enum class Cmd {
        kNone,
        kAccountSet,
        kAccountShow,
        kAccountTest,
        kCreate,
        kList,
        kRun,
        kDelete
    };
    Cmd c = Cmd::kNone;
    if (cmd == "account" && what == "smtp") {
        if (sub == "set" && argc >= 5) {
            c = Cmd::kAccountSet;
        } else if (sub == "show" && argc == 5) {
            c = Cmd::kAccountShow;
        } else if (sub == "test" && argc == 6) {
            c = Cmd::kAccountTest;
        }
    } else if (cmd == "job") {
        if (sub == "create" && what == "jdb-backup") {
            c = Cmd::kCreate;
        } else if (sub == "list" && argc == 4) {
            c = Cmd::kList;
        } else if (sub == "run" && argc == 5) {
            c = Cmd::kRun;
        } else if (sub == "delete" && argc == 5) {
            c = Cmd::kDelete;
        }
    }
    if (c == Cmd::kNone) {
        return BadUsage("unknown command or wrong arguments");
    }
    std::string data;
    if (!AbsolutePath(argv[1], &data)) {
        return Fail(api::kEngBadParam, "data folder");
    }
    Engine engine;
    if (const uint32_t r = engine.Start(data); r != 0) {
        return Fail(r, "engine start");
    }
    switch (c) {
        case Cmd::kAccountSet:
            return AccountSet(argc, argv);
        case Cmd::kAccountShow:
            return AccountShow();
        case Cmd::kAccountTest:
            return AccountTest(argv[5]);
        case Cmd::kCreate:
            return JobCreate(argc, argv);
        case Cmd::kList:
            return JobList();
        case Cmd::kRun:
            return JobRun(argv[4]);
        case Cmd::kDelete:
            return JobDelete(argv[4]);
        case Cmd::kNone:
            break;
    }
    return 1;
}

}  // namespace orvjobs
