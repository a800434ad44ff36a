// orv_fb's commands over the engine's acts. The engine is started on the
// simulated Mac that SIMMAC_ROOT names, with its data folder in the
// machine's run/orv_fb, writes on; every command is one act or a short
// sequence of them, so that the tool does what any caller of the engine
// would do.
#include "entry/tools/orv_fb_engine.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#include "core/api/result_codes.h"
#include "entry/fbact/fb_acts.h"
#include "entry/fbact/fb_volumes.h"
#include "entry/stub1man.h"
#include "entry/stub_entry.h"
#include "fb/fb_arch_info.h"
#include "fb/fb_backup_api.h"
#include "fb/fb_bag.h"
#include "fb/fb_engine.h"
#include "fb/fb_errors.h"
#include "fb/fb_log.h"
#include "fb/fb_types.h"
#include "fb/fbpath.h"
#include "orv/acts.h"
#include "runtime/error_text.h"
#include "stub1/base_obj.h"

namespace orvfb {
namespace {

using FB::CSmartPtr;
using FB::ILogEnum;
using FB::IPropertyBag;
using FB::ISerial;
using FB::String;

constexpr uint32_t kActCallerAnswers = 257;
constexpr uint32_t kActDeleteArchive = 312;
constexpr uint32_t kActFileBackup = 561;
constexpr uint32_t kActFileRestore = 562;
constexpr uint32_t kActBackupInfo = 563;
constexpr uint32_t kActReleaseInfo = 564;
constexpr uint32_t kActBagFromText = 565;
// The engine hands a run's operation log to its caller with this question.
constexpr int32_t kQuestionOperationLog = 278;

// The operation logs the engine handed over during the current act.
std::vector<CSmartPtr<ILogEnum>>& Logs() {
    static std::vector<CSmartPtr<ILogEnum>> logs;
    return logs;
}

// The caller's answers: the operation log is kept (its reference is
// ours), every other question gets what the engine assumes without a
// caller.
int32_t Answer(int32_t question, int32_t* record) {
    if (question == kQuestionOperationLog && record != nullptr) {
        CSmartPtr<ILogEnum> log;
        log.Attach(reinterpret_cast<ILogEnum*>(record));
        Logs().push_back(std::move(log));
    }
    return 0;
}

// Texts that must never be shown: the passwords of the run.
std::vector<std::string>& Secrets() {
    static std::vector<std::string> secrets;
    return secrets;
}

// `text` with user names and passwords of locations taken out and every
// known password masked, whatever carried it.
std::string Shown(const std::string& text) {
    std::string out = FB::WithoutCredentials(String(text));
    for (const std::string& secret : Secrets()) {
        if (secret.empty()) {
            continue;
        }
        for (size_t at = out.find(secret); at != std::string::npos; at = out.find(secret, at + 3)) {
            out.replace(at, secret.size(), "***");
        }
    }
    return out;
}

int Failed(const std::string& what, uint32_t code) {
    const bool family = (code & 0xFFF000) == 0x201000;
    const std::string text =
        family ? std::string(FB::FBErrorText(code))
               : FB::String::format("0x%X (%s)", code, getErrorDescription(int32_t(code)));
    std::fprintf(stderr, "orv_fb: %s: %s\n", Shown(what).c_str(), Shown(text).c_str());
    return 1;
}

int Usage(const std::string& why) {
    std::fprintf(stderr, "orv_fb: %s\nusage:%s", why.c_str(), EngineUsage());
    return 2;
}

// The engine on the machine for one command.
class EngineRun {
public:
    EngineRun() = default;
    EngineRun(const EngineRun&) = delete;
    EngineRun& operator=(const EngineRun&) = delete;
    ~EngineRun() { Stop(); }

    bool Start() {
        const char* root = std::getenv("SIMMAC_ROOT");
        if (root == nullptr || *root == '\0') {
            std::fprintf(stderr, "orv_fb: SIMMAC_ROOT names no simulated Mac\n");
            return false;
        }
        const std::string run = std::string(root) + "/run";
        const std::string data = run + "/orv_fb";
        for (const std::string& dir : {run, data}) {
            if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
                std::fprintf(stderr, "orv_fb: cannot make %s\n", dir.c_str());
                return false;
            }
        }
        _STUB_INIT_PARAMS params{};
        if (data.size() >= sizeof params.dataDirectory) {
            std::fprintf(stderr, "orv_fb: the machine's path is too long\n");
            return false;
        }
        std::memcpy(params.dataDirectory, data.c_str(), data.size());
        if (const uint32_t r = stubInit(kStubInitIgnoreSIP | kStubInitNoRestartWork, &params);
            r != 0) {
            Failed("engine start", r);
            return false;
        }
        m_started = true;
        if (CStubMan::m_pMan == nullptr) {
            std::fprintf(stderr, "orv_fb: the engine has no disk model\n");
            return false;
        }
        if (const uint32_t r =
                stubAct(0, kActCallerAnswers, reinterpret_cast<void*>(&Answer), sizeof(void*));
            r != 0) {
            Failed("caller answers", r);
            return false;
        }
        CBaseObj::m_writeEnable = 1;
        ++CBaseObj::m_lockEnable;
        return true;
    }

    void Stop() {
        if (m_started) {
            Logs().clear();
            --CBaseObj::m_lockEnable;
            CBaseObj::m_writeEnable = 0;
            stubDone();
            m_started = false;
        }
    }

private:
    bool m_started = false;
};

// Prints every entry of the logs handed over, one a line: event, severity,
// result code, description and the result's text.
void PrintLogs() {
    for (CSmartPtr<ILogEnum>& log : Logs()) {
        log->Reset();
        for (;;) {
            FB::LOG_ENTRY entry;
            uint32_t got = 0;
            const uint32_t rc = log->Next(1, &entry, &got);
            if (got == 0) {
                break;
            }
            std::string line = "log\t" + std::to_string(entry.event) + "\t" +
                               std::to_string(entry.severity) + "\t";
            char code[16];
            std::snprintf(code, sizeof code, "0x%X", entry.error);
            line += code;
            line += "\t" + Shown(entry.description);
            if (entry.error != 0 && !entry.errorText.empty()) {
                line += "\t" + Shown(entry.errorText);
            }
            entry.description.wipe();
            std::printf("%s\n", line.c_str());
            if (rc != 0) {
                break;
            }
        }
    }
    std::fflush(stdout);
    Logs().clear();
}

// The text of SETTINGS: "@FILE" reads it from FILE, "-" from the standard
// input, anything else is the text itself.
bool SettingsText(const std::string& arg, std::string* text) {
    if (arg == "-") {
        text->assign(std::istreambuf_iterator<char>(std::cin), std::istreambuf_iterator<char>());
        return true;
    }
    if (!arg.empty() && arg[0] == '@') {
        std::ifstream in(arg.substr(1), std::ios::binary);
        if (!in) {
            std::fprintf(stderr, "orv_fb: cannot read %s\n", arg.substr(1).c_str());
            return false;
        }
        std::ostringstream all;
        all << in.rdbuf();
        *text = all.str();
        return true;
    }
    *text = arg;
    return true;
}

// Act 565: the bag of a text; `latest` asks for the chain's latest
// increment.
uint32_t BagFromText(const std::string& text, bool latest, CSmartPtr<IPropertyBag>& bag) {
    FB_BAG_FROM_TEXT record{};
    record.text = uint64_t(uintptr_t(text.c_str()));
    record.findLatestIncrement = latest ? 1 : 0;
    const uint32_t r = stubAct(0, kActBagFromText, &record, sizeof record);
    if (r == 0) {
        bag.Attach(record.Bag());
        if (!bag) {
            return api::kFbUnexpected;
        }
    }
    return r;
}

void WritePassword(IPropertyBag* bag, const std::string& password) {
    FB::Variant pw{String(password)};
    pw.SetType(FB::VT_CRYPTED_STRING);
    bag->Write(FB::FB_PROPERTY_ARCHIVE_PASSWORD, pw);
}

struct TaskOptions {
    std::string settings;
    std::string password;
    bool havePassword = false;
    bool latest = false;
};

// SETTINGS [--password TEXT] [--latest]; false after printing why.
bool ParseTask(const std::vector<std::string>& args, const char* command, TaskOptions* o,
               int* status) {
    if (args.empty()) {
        *status = Usage(std::string(command) + " needs its settings");
        return false;
    }
    o->settings = args[0];
    for (size_t i = 1; i < args.size(); ++i) {
        if (args[i] == "--password" && i + 1 < args.size()) {
            o->password = args[++i];
            o->havePassword = true;
        } else if (args[i] == "--latest") {
            o->latest = true;
        } else {
            *status = Usage("unknown argument " + args[i]);
            return false;
        }
    }
    return true;
}

// Acts 565 then 561 or 562 over the bag's stream; the operation log is
// printed whatever the result.
int RunTask(const std::vector<std::string>& args, bool backup) {
    const char* command = backup ? "backup" : "restore";
    TaskOptions o;
    int status = 0;
    if (!ParseTask(args, command, &o, &status)) {
        return status;
    }
    std::string text;
    if (!SettingsText(o.settings, &text)) {
        return 1;
    }
    if (o.havePassword) {
        Secrets().push_back(o.password);
    }
    EngineRun engine;
    if (!engine.Start()) {
        return 1;
    }
    CSmartPtr<IPropertyBag> bag;
    uint32_t r = BagFromText(text, o.latest, bag);
    std::fill(text.begin(), text.end(), '\0');
    if (r != 0) {
        return Failed("settings", r);
    }
    // A password the text carried (enciphered) is masked too.
    String given = bag->ReadString(FB::FB_PROPERTY_ARCHIVE_PASSWORD);
    if (!given.empty()) {
        Secrets().push_back(given);
    }
    given.wipe();
    if (o.havePassword) {
        WritePassword(bag.get(), o.password);
    }
    CSmartPtr<ISerial> serial;
    r = serial.QueryFrom(bag.get(), FB::IID_ISerial);
    uint8_t* stream = nullptr;
    uint32_t length = 0;
    if (r == 0) {
        r = serial->SaveToStream(&stream, &length);
    }
    if (r != 0) {
        return Failed("settings stream", r);
    }
    r = stubAct(0, backup ? kActFileBackup : kActFileRestore, stream, length);
    serial->FreeStream(stream);
    PrintLogs();
    if (r != 0) {
        return Failed(command, r);
    }
    return 0;
}

std::string Absolute(const std::string& path) {
    if (path.empty() || path[0] == '/' || path.find("://") != std::string::npos) {
        return path;
    }
    char here[4096];
    return ::getcwd(here, sizeof here) != nullptr ? std::string(here) + "/" + path : path;
}

// What a stored backup holds, one "name: value" a line; of a protected
// backup only what the engine tells without its password.
void PrintInfo(const FB::FB_ARCH_INFO& info) {
    const auto text = [](const char* name, const std::string& value) {
        std::printf("%s: %s\n", name, Shown(value).c_str());
    };
    const auto number = [](const char* name, uint64_t value) {
        std::printf("%s: %" PRIu64 "\n", name, value);
    };
    const auto id = [](const char* name, uint64_t value) {
        std::printf("%s: 0x%016" PRIX64 "\n", name, value);
    };
    id("archive id", info.archiveId);
    std::printf("state: 0x%X\n", info.stateCode);
    number("password type", info.passwordType);
    if (info.stateCode == api::kFbPasswordProtected) {
        std::fflush(stdout);
        return;
    }
    number("total size", info.totalSize);
    number("data size", info.dataSize);
    number("creation time", info.creationTime);
    text("host part", info.hostPart);
    text("location", info.location);
    text("parent archive path", info.parentArchivePath);
    number("parent archive type", info.parentArchiveType);
    id("parent archive id", info.parentArchiveId);
    text("parent location", info.parentLocation);
    number("base kind", info.baseKind);
    id("base archive id", info.baseArchiveId);
    text("comment", info.comment);
    text("include mask", info.includeMask);
    text("exclude mask", info.excludeMask);
    number("split size", info.splitSize);
    std::printf("compression level: %d\n", info.compressionLevel);
    for (uint32_t i = 0; i < info.volumeCount && info.volumes != nullptr; ++i) {
        text("volume", info.volumes[i] != nullptr ? info.volumes[i] : "");
    }
    for (uint32_t i = 0; i < info.workingSetCount && info.workingSet != nullptr; ++i) {
        text("working set", info.workingSet[i] != nullptr ? info.workingSet[i] : "");
    }
    std::fflush(stdout);
}

}  // namespace

const char* EngineUsage() {
    return "       orv_fb backup SETTINGS [--password TEXT] [--latest]\n"
           "       orv_fb restore SETTINGS [--password TEXT] [--latest]\n"
           "       orv_fb info BACKUP [--password TEXT]\n"
           "       orv_fb delete BACKUP [--password TEXT]\n"
           "       orv_fb volpath OBJECT\n"
           "  SETTINGS: a property bag's text, @FILE for the text in FILE, - for stdin;\n"
           "  --latest: the chain's latest increment stands for the parent named\n";
}

int BackupCommand(const std::vector<std::string>& args) {
    return RunTask(args, true);
}

int RestoreCommand(const std::vector<std::string>& args) {
    return RunTask(args, false);
}

int InfoCommand(const std::vector<std::string>& args) {
    std::string password;
    bool havePassword = false;
    if (args.empty()) {
        return Usage("info needs a backup");
    }
    for (size_t i = 1; i < args.size(); ++i) {
        if (args[i] == "--password" && i + 1 < args.size()) {
            password = args[++i];
            havePassword = true;
        } else {
            return Usage("unknown argument " + args[i]);
        }
    }
    if (havePassword) {
        Secrets().push_back(password);
    }
    const std::string path = Absolute(args[0]);
    EngineRun engine;
    if (!engine.Start()) {
        return 1;
    }
    // Act 563 opens the backup with the engine's settings: the password
    // goes there, for as long as this holds the engine.
    CSmartPtr<FB::IFileBackupEngine> fbEngine;
    if (havePassword) {
        CSmartPtr<IPropertyBag> settings;
        uint32_t r = FB::GetEngineInstance(&fbEngine);
        if (r == 0) {
            r = fbEngine->GetSettings(&settings);
        }
        if (r != 0) {
            return Failed("engine settings", r);
        }
        WritePassword(settings.get(), password);
    }
    FB::FB_ARCH_INFOHOLDER holder{};
    holder.flags = FB::kFBHolderInfo;
    holder.path = uint64_t(uintptr_t(path.c_str()));
    const uint32_t r = stubAct(0, kActBackupInfo, &holder, sizeof holder);
    auto* info = (holder.flags & (FB::kFBHolderInfo | FB::kFBHolderEmpty)) != 0
                     ? static_cast<FB::FB_ARCH_INFO*>(holder.Result())
                     : nullptr;
    if (info != nullptr) {
        PrintInfo(*info);
    }
    if (holder.Result() != nullptr) {
        stubAct(0, kActReleaseInfo, &holder, sizeof holder);
    }
    if (r != 0) {
        return Failed("info " + path, r);
    }
    return info != nullptr ? 0 : Failed("info " + path, api::kFbUnexpected);
}

int DeleteCommand(const std::vector<std::string>& args) {
    std::string password;
    if (args.empty()) {
        return Usage("delete needs a backup");
    }
    for (size_t i = 1; i < args.size(); ++i) {
        if (args[i] == "--password" && i + 1 < args.size()) {
            password = args[++i];
        } else {
            return Usage("unknown argument " + args[i]);
        }
    }
    using H = _GET_ARC_HANDLE_INFO;
    if (password.size() >= H::kPasswordSize) {
        return Usage("the password is too long");
    }
    Secrets().push_back(password);
    const std::string path = Absolute(args[0]);
    // An empty index name, then the backup's path.
    std::vector<uint8_t> record(H::kOffNames + 1 + path.size() + 1, 0);
    std::memcpy(record.data() + H::kOffNames + 1, path.c_str(), path.size());
    const uint32_t length = uint32_t(record.size());
    std::memcpy(record.data() + H::kOffRecordLength, &length, 4);
    std::memcpy(record.data() + H::kOffPassword, password.c_str(), password.size());
    EngineRun engine;
    uint32_t r = engine.Start() ? 0 : api::kFbUnexpected;
    if (r == 0) {
        r = stubAct(0, kActDeleteArchive, record.data(), record.size());
    }
    std::fill(record.begin(), record.end(), 0);
    if (r != 0) {
        return Failed("delete " + path, r);
    }
    return 0;
}

int VolpathCommand(const std::vector<std::string>& args) {
    if (args.size() != 1) {
        return Usage("volpath takes one partition (diskNsM)");
    }
    EngineRun engine;
    if (!engine.Start()) {
        return 1;
    }
    std::string path;
    const uint32_t r = FBVolumePathOfBsdName(args[0].c_str(), &path);
    if (r != 0) {
        return Failed(args[0], r);
    }
    std::printf("%s\n", path.c_str());
    return 0;
}

}  // namespace orvfb
