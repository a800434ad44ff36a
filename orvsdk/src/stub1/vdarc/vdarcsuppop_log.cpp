#include "vdarcsuppop_log.h"

#include <strings.h>

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <vector>

#include "runtime/log_api.h"
#include "stub1/log_file.h"
#include "stub1/log_host.h"

namespace VD_ArcSuppOp {

namespace {

// Formats in two passes: the first only measures, the second writes into a buffer of that size. A
// null format, an empty result and a formatting error all give an empty string, and the callers
// still print what they add around it.
std::string VFormat(const char* format, va_list args) {
    if (format == nullptr) {
        return {};
    }
    va_list copy;
    // The measuring call uses up the list it is given, so it works on a copy and leaves args
    // intact for the second call.
    va_copy(copy, args);
    const int n = std::vsnprintf(nullptr, 0, format, copy);
    va_end(copy);
    if (n <= 0) {
        return {};
    }
    // vsnprintf counts without the terminating null but writes one, hence the extra byte; the
    // returned string is built from n bytes and leaves it out.
    std::vector<char> text(size_t(n) + 1);
    std::vsnprintf(text.data(), text.size(), format, args);
    return std::string(text.data(), size_t(n));
}

// Prints in slices: a block line may be longer than one print takes.
void Put(CLogFile* log, const std::string& text, bool pid) {
    // The prefix goes out once, before the first slice, so a text cut into several prints still
    // reads as one line.
    if (pid) {
        LogPrintPid(log, nullptr);
    }
    // A text of 9000 bytes goes out as 4000, 4000 and 1000. It is passed as an argument to "%s"
    // because it may hold percent signs, for example from a path, that must not be read as
    // conversions.
    for (size_t at = 0; at < text.size(); at += 4000) {
        LogPrint(log, "%s", text.substr(at, 4000).c_str());
    }
}

const char* YesNo(bool on) {
    return on ? "Yes" : "No";
}

const char* StartKind(bool physical) {
    return physical ? "Physical" : "Virtual";
}

// The header writers pass 0 for their "Current app version" lines and the version word kept with
// an archive for the others.
std::string AppVersion(uint32_t packed) {
    _StubVersion v;
    GetStubVersion(&v, packed);
    return v.text;
}

// The type numbers have gaps, so this is a switch and not a table; a number without a case shows
// as "?".
const char* ContainerName(uint32_t type) {
    switch (type) {
        case 3:
            return "VMDK";
        case 4:
            return "VHD";
        case 7:
            return "VVHD";
        case 8:
            return "VHDX";
        default:
            return "?";
    }
}

// Indexed from 0, and the bound must follow the table's length when a name is added: policy 2
// gives "Skip", 3 gives "?".
const char* RawPolicyName(uint8_t policy) {
    static const char* const kNames[] = {"Ask user", "Process", "Skip"};
    return policy < 3 ? kNames[policy] : "?";
}

const char* DiffMethodName(uint8_t method) {
    static const char* const kNames[] = {"Metadata", "Volume", "Files", "Hash", "Ite"};
    return method < 5 ? kNames[method] : "?";
}

// Modes count from 1, unlike the two tables above: 1 gives the first name, 3 the last, and 0, the
// default in RestoreLogHeader, gives "Invalid".
const char* RestoreModeName(uint32_t mode) {
    static const char* const kNames[] = {"Restore disks", "Restore asis", "Restore partition"};
    return mode >= 1 && mode <= 3 ? kNames[mode - 1] : "Invalid";
}

// Drops the four minor bits and keeps the twenty above them. The word 0x62 gives 6 here and 2 from
// Minor, so it prints as 6.2.
unsigned long Major(uint32_t version) {
    return (version >> 4) & 0xFFFFF;
}

unsigned long Minor(uint32_t version) {
    return version & 0xF;
}

constexpr uint32_t kAppVersionFormat = 0x62;  // from here on a descriptor keeps its engine version
constexpr unsigned long kArchiveMajor = 7;
constexpr unsigned long kArchiveMinor = 1;

bool IsIncrement(uint32_t act) {
    return act == 834;
}

bool IsRestore(uint32_t act) {
    return act == 835;
}

// The act's name as the count lines and their refusals write it.
const char* ActName(uint32_t act) {
    // An act other than 834 and 835 counts as a plain backup; there is no error case.
    return IsIncrement(act) ? "backup increment" : IsRestore(act) ? "restore" : "backup";
}

// Guards std::string and "%s", neither of which may be given a null pointer.
const char* Safe(const char* text) {
    return text != nullptr ? text : "";
}

}  // namespace

// The names are literals, so the result is never freed. An act without a case gives null, which
// the opening and closing calls accept and pass on as an empty name.
const char* VD_ArcSuppOp_TaskName(uint32_t act, bool second) {
    switch (act) {
        case 833:
            return "Backup task";
        case 834:
            return "Backup increment task";
        case 835:
            return "Restore task";
        case 851:
            return "RestoreGetChangedPartsNumber";
        case 857:
            return "DeleteArc";
        case 858:
            return "MergeArc";
        case 859:
            return second ? "PinArc (unpin)" : "PinArc (pin)";
        case 860:
            return "ChangeArcLabel";
        case 863:
            return "CheckArcIntegrity";
        case 868:
            return "CreateArcIndex";
        case 869:
            return "ExportArc";
        case 870:
            return "CreateArcBootTest";
        case 871:
            return second ? "Umount" : "Mount";
        case 872:
            return "ConvertArcToVM";
        default:
            return nullptr;
    }
}

// With a nonzero result nothing is opened, and the null returned silences the later writers of the
// same task. The caller owns a returned log and must end it with VD_ArcSuppOp_CloseTaskLog.
CLogFile* VD_ArcSuppOp_OpenTaskLog(const char* task, uint32_t result) {
    if (result != 0) {
        return nullptr;
    }
    return Stub_OpenCloseLog(kTaskLogName, Safe(task), &result, 1, 1, nullptr, nullptr, 0);
}

// Makes the same call as the opening, but with the open log in place of a file name. The closing
// frame needs the live object, so the delete comes last; after that the caller's pointer must not
// be used again.
void VD_ArcSuppOp_CloseTaskLog(CLogFile* log, const char* task, uint32_t result) {
    if (log == nullptr) {
        return;
    }
    Stub_OpenCloseLog(nullptr, Safe(task), &result, 1, 0, nullptr, log, 0);
    delete log;
}

// Gives a __FILE__ text a form that does not depend on where the tree was checked out:
// "/work/orvsdk/old/orvsdk/src/a.cpp" becomes "orvsdk/src/a". A path without "orvsdk/" keeps its
// directories and loses only the extension.
std::string VD_ArcSuppOp_LogLocation(const char* file) {
    std::string path = Safe(file);
    // The last "orvsdk/" is the tree's own: a checkout may sit below a
    // folder of that name.
    size_t at = std::string::npos;
    // Each search resumes one character past the previous hit, so the loop ends with the last
    // match in at.
    for (size_t p = path.find("orvsdk/"); p != std::string::npos; p = path.find("orvsdk/", p + 1)) {
        at = p;
    }
    if (at != std::string::npos) {
        path.erase(0, at);
    }
    const size_t slash = path.find_last_of('/');
    const size_t dot = path.find_last_of('.');
    // Only a dot after the last slash starts an extension; one in a folder name, as in
    // "orvsdk/v1.2/makefile", must not cut the path.
    if (dot != std::string::npos && (slash == std::string::npos || dot > slash)) {
        path.erase(dot);
    }
    return path;
}

std::string VD_ArcSuppOp_LogSafePath(const char* path) {
    std::string text = Safe(path);
    if (strncasecmp(text.c_str(), "smb://", 6) == 0) {
        const std::string rest = text.substr(6);
        const size_t colon = rest.find(':');
        if (colon == std::string::npos) {
            return rest;
        }
        const size_t query = rest.rfind('?');
        if (query != std::string::npos && query > colon) {
            return rest.substr(query + 1);
        }
        // The URL form "user:password@host/...": the host on.
        const size_t at = rest.find('@', colon);
        if (at != std::string::npos && rest.find_first_of("/\\", colon) > at) {
            return rest.substr(at + 1);
        }
        return rest.substr(colon + 1);
    }
    if (strncasecmp(text.c_str(), "esx://", 6) == 0) {
        std::string out = text.substr(0, 6);
        size_t at = 6;
        while (at < text.size()) {
            size_t end = text.find(';', at);
            // An escaped ";" inside a value stays in it.
            while (end != std::string::npos && end > at && text[end - 1] == '\\') {
                end = text.find(';', end + 1);
            }
            // The separator belongs to the pair, so dropping a pair drops its semicolon too. The
            // last pair may have none and then runs to the end of the text.
            const std::string pair =
                text.substr(at, end == std::string::npos ? std::string::npos : end - at + 1);
            const size_t eq = pair.find('=');
            const std::string key = pair.substr(0, eq);
            if (strcasecmp(key.c_str(), "password") != 0 &&
                strcasecmp(key.c_str(), "cookie") != 0 && strcasecmp(key.c_str(), "key") != 0) {
                out += pair;
            }
            if (end == std::string::npos) {
                break;
            }
            at = end + 1;
        }
        return out;
    }
    return text;
}

// The format must bring its own line end, unlike those of the Ok, Skipped, Error and Failed
// writers, which add one after their suffix.
void VD_ArcSuppOp_Log(CLogFile* log, const char* format, ...) {
    if (log == nullptr) {
        return;
    }
    va_list args;
    va_start(args, format);
    std::string text = VFormat(format, args);
    va_end(args);
    Put(log, text, true);
}

void VD_ArcSuppOp_LogEmpty(CLogFile* log) {
    if (log != nullptr) {
        LogPrint(log, "\n");
    }
}

void VD_ArcSuppOp_LogOk(CLogFile* log, const char* format, ...) {
    if (log == nullptr) {
        return;
    }
    va_list args;
    va_start(args, format);
    std::string text = VFormat(format, args);
    va_end(args);
    // The suffix is joined on after formatting, so it is plain text and needs no escaping.
    Put(log, text + " ... Ok\n", true);
}

void VD_ArcSuppOp_LogSkipped(CLogFile* log, const char* reason, const char* format, ...) {
    if (log == nullptr) {
        return;
    }
    va_list args;
    va_start(args, format);
    std::string text = VFormat(format, args);
    va_end(args);
    Put(log, text + " ... Skipped (" + Safe(reason) + ")\n", true);
}

void VD_ArcSuppOp_LogErrorAt(CLogFile* log, const char* file, unsigned line, bool emptyFirst,
                             const char* format, ...) {
    if (log == nullptr) {
        return;
    }
    va_list args;
    va_start(args, format);
    std::string text = VFormat(format, args);
    va_end(args);
    // Printed directly and not through Put, so that the empty line has no process id in front.
    if (emptyFirst) {
        LogPrint(log, "\n");
    }
    Put(log,
        "!!!Error: " + text + ", \"" + VD_ArcSuppOp_LogLocation(file) + "\", line " +
            std::to_string(line) + "\n",
        true);
}

void VD_ArcSuppOp_LogFailedAt(CLogFile* log, uint32_t code, const char* file, unsigned line,
                              const char* format, ...) {
    if (log == nullptr) {
        return;
    }
    va_list args;
    va_start(args, format);
    std::string text = VFormat(format, args);
    va_end(args);
    // Wide enough for "0x", the eight digits a 32-bit code can have, and the terminator.
    char result[32];
    std::snprintf(result, sizeof result, "0x%x", code);
    LogPrint(log, "\n");
    Put(log,
        "!!!Error: " + text + " ... Failed (Result = " + result + ", \"" +
            VD_ArcSuppOp_LogLocation(file) + "\", line " + std::to_string(line) + ")\n",
        true);
}

// The labels are padded to one width so that the colons line up. Each header has its own width, so
// a line moved between blocks must be padded again.
void VD_ArcSuppOp_LogBackupHeader(CLogFile* log, const BackupLogHeader& h) {
    if (log == nullptr) {
        return;
    }
    VD_ArcSuppOp_Log(log, "Start info             : %s (%s)\n", StartKind(h.physical),
                     LogGetOsDescription());
    // The filtered path is a temporary string that lives until the whole call ends, so its c_str()
    // stays valid while the line is printed.
    VD_ArcSuppOp_Log(log, "Archive path           : \"%s\"\n",
                     h.optical ? "cdb" : VD_ArcSuppOp_LogSafePath(h.indexPath).c_str());
    // An optical target gets the short block: start line, the word "cdb" as path, and the closing
    // empty line.
    if (!h.optical) {
        VD_ArcSuppOp_Log(log, "Current archive version: %lu.%lu\n", kArchiveMajor, kArchiveMinor);
        VD_ArcSuppOp_Log(log, "Current app version    : %s\n", AppVersion(0).c_str());
        VD_ArcSuppOp_Log(log, "Container type         : %s\n", ContainerName(h.containerType));
        VD_ArcSuppOp_Log(log, "Raw policy             : %s\n", RawPolicyName(h.rawPolicy));
        VD_ArcSuppOp_Log(log, "Pin archive            : %s\n", YesNo(h.pinned));
    }
    VD_ArcSuppOp_LogEmpty(log);
}

// Needs no null check of its own, since both calls make it. The padding matches
// VD_ArcSuppOp_LogIncrementHeader, which prints the rest of the block.
void VD_ArcSuppOp_LogIncrementStart(CLogFile* log, bool opened, bool physical) {
    if (opened) {
        VD_ArcSuppOp_Log(log, "Start info              : %s (%s)\n", StartKind(physical),
                         LogGetOsDescription());
    } else {
        VD_ArcSuppOp_LogEmpty(log);
    }
}

void VD_ArcSuppOp_LogIncrementHeader(CLogFile* log, const IncrementLogHeader& h) {
    if (log == nullptr) {
        return;
    }
    VD_ArcSuppOp_Log(log, "Archive base path       : \"%s\"\n",
                     VD_ArcSuppOp_LogSafePath(h.basePath).c_str());
    VD_ArcSuppOp_Log(log, "Archive parent path     : \"%s\"\n",
                     VD_ArcSuppOp_LogSafePath(h.parentPath).c_str());
    VD_ArcSuppOp_Log(log, "Archive increment path  : \"%s\"\n",
                     VD_ArcSuppOp_LogSafePath(h.incrementPath).c_str());
    VD_ArcSuppOp_Log(log, "Base archive version    : %lu.%lu\n", Major(h.baseFormatVersion),
                     Minor(h.baseFormatVersion));
    VD_ArcSuppOp_Log(log, "Current archive version : %lu.%lu\n", kArchiveMajor, kArchiveMinor);
    // A base of format 6.1 (0x61) skips this line, and one of 6.2 (0x62) prints it.
    if (h.baseFormatVersion >= kAppVersionFormat) {
        VD_ArcSuppOp_Log(log, "Base archive app version: %s\n",
                         AppVersion(h.baseAppVersion).c_str());
    }
    VD_ArcSuppOp_Log(log, "Current app version     : %s\n", AppVersion(0).c_str());
    VD_ArcSuppOp_Log(log, "Diff method             : %s\n", DiffMethodName(h.diffMethod));
    // The doubled line end closes the header with an empty line that has no prefix, as the prefix
    // is printed once per call.
    VD_ArcSuppOp_Log(log, "Pin archive             : %s\n\n", YesNo(h.pinned));
}

void VD_ArcSuppOp_LogRestoreHeader(CLogFile* log, const RestoreLogHeader& h) {
    if (log == nullptr) {
        return;
    }
    VD_ArcSuppOp_Log(log, "Start info             : %s (%s)\n", StartKind(h.physical),
                     LogGetOsDescription());
    VD_ArcSuppOp_Log(log, "Archive path           : \"%s\"\n",
                     VD_ArcSuppOp_LogSafePath(h.indexPath).c_str());
    VD_ArcSuppOp_Log(log, "Archive version        : %lu.%lu\n", Major(h.formatVersion),
                     Minor(h.formatVersion));
    VD_ArcSuppOp_Log(log, "Current archive version: %lu.%lu\n", kArchiveMajor, kArchiveMinor);
    if (h.formatVersion >= kAppVersionFormat) {
        VD_ArcSuppOp_Log(log, "Archive app version    : %s\n", AppVersion(h.appVersion).c_str());
    }
    VD_ArcSuppOp_Log(log, "Current app version    : %s\n", AppVersion(0).c_str());
    // The line appears only for such an archive; there is no "No" form.
    if (h.jobDatabase) {
        VD_ArcSuppOp_Log(log, "Archive is jdb backup  : %s\n", "Yes");
    }
    VD_ArcSuppOp_Log(log, "Raw policy             : %s\n", RawPolicyName(h.rawPolicy));
    VD_ArcSuppOp_Log(log, "Restore mode           : %s\n\n", RestoreModeName(h.mode));
}

void VD_ArcSuppOp_LogMountHeader(CLogFile* log, bool mount, const char* indexPath, uint32_t disk,
                                 uint32_t partition, char letter, bool option) {
    if (log == nullptr) {
        return;
    }
    VD_ArcSuppOp_Log(log, "Archive path        : '%s'\n",
                     VD_ArcSuppOp_LogSafePath(indexPath).c_str());
    VD_ArcSuppOp_Log(log, "Archive disk        : %u\n", disk);
    VD_ArcSuppOp_Log(log, "Archive partition   : %u\n", partition);
    if (mount) {
        // The letter is used for a mount alone; an unmount ignores it.
        VD_ArcSuppOp_Log(log, "Mount letter        : %c:\n", letter);
        VD_ArcSuppOp_Log(log, "Mount read-only     : %s\n", YesNo(option));
    } else {
        VD_ArcSuppOp_Log(log, "Umount force        : %s\n", YesNo(option));
    }
}

void VD_ArcSuppOp_LogDeleteMergeHeader(CLogFile* log, bool isDelete, const char* indexPath,
                                       const char* historyGuid, bool chain, uint32_t index) {
    if (log == nullptr) {
        return;
    }
    // A merge shows the path even when a GUID is passed, and a delete without a GUID falls back to
    // the path.
    if (isDelete && historyGuid != nullptr) {
        VD_ArcSuppOp_Log(log, "Job history guid           : '%s'\n", historyGuid);
    } else {
        VD_ArcSuppOp_Log(log, "Selected archive path      : '%s'\n",
                         VD_ArcSuppOp_LogSafePath(indexPath).c_str());
    }
    VD_ArcSuppOp_Log(log, "Perform operation for chain: %s\n", YesNo(chain));
    if (isDelete) {
        VD_ArcSuppOp_Log(log, "Archive index for delete   : %u\n", index);
    }
}

// Leaves the null check to VD_ArcSuppOp_Log, so the path is filtered even when nothing is written.
void VD_ArcSuppOp_LogArchivePathHeader(CLogFile* log, const char* indexPath) {
    VD_ArcSuppOp_Log(log, "Archive path: '%s'\n", VD_ArcSuppOp_LogSafePath(indexPath).c_str());
}

void VD_ArcSuppOp_LogLabelHeader(CLogFile* log, const char* indexPath, const char* label) {
    VD_ArcSuppOp_Log(log, "Archive path : '%s'\n", VD_ArcSuppOp_LogSafePath(indexPath).c_str());
    VD_ArcSuppOp_Log(log, "Archive label: '%s'\n", Safe(label));
}

// A count of 0 becomes an error line that quotes the caller's file and line, not this place.
// Otherwise act 834 with 3 parts gives "Total parts to backup increment : 3".
void VD_ArcSuppOp_LogPartsTotal(CLogFile* log, uint32_t act, uint32_t count, const char* file,
                                unsigned line) {
    const char* what = ActName(act);
    if (count == 0) {
        VD_ArcSuppOp_LogErrorAt(log, file, line, true, "No parts are selected for %s", what);
        return;
    }
    VD_ArcSuppOp_Log(log, "Total parts to %s : %u\n", what, count);
}

void VD_ArcSuppOp_LogDisksTotal(CLogFile* log, uint32_t act, uint32_t count, bool physical,
                                const char* file, unsigned line) {
    const char* what = ActName(act);
    if (count == 0) {
        VD_ArcSuppOp_LogErrorAt(log, file, line, true, "No disks are selected for %s", what);
        return;
    }
    if (IsRestore(act)) {
        // The restore's count line always closes its part of the block.
        VD_ArcSuppOp_Log(log, "Total disks to restore : %u\n\n", count);
        return;
    }
    VD_ArcSuppOp_Log(log, "Total disks to %s : %u\n", what, count);
    // A backup or increment gets the closing empty line only for a physical start, while a restore
    // has it in its own format above.
    if (physical) {
        VD_ArcSuppOp_LogEmpty(log);
    }
}

void VD_ArcSuppOp_LogDiskNotSupported(CLogFile* log, uint32_t disk, const char* file,
                                      unsigned line) {
    VD_ArcSuppOp_LogErrorAt(log, file, line, true, "Disk %u is not support backup operation", disk);
}

void VD_ArcSuppOp_LogCreateDrive(CLogFile* log, const char* path, uint64_t bytes, uint32_t n,
                                 uint32_t total, uint32_t code, const char* file, unsigned line) {
    const std::string shown = VD_ArcSuppOp_LogSafePath(path);
    // Whole units of 2^30 bytes, rounded down: 1.5 GiB shows as 1 GB and a drive below 1 GiB as 0
    // GB. The type is the one "%llu" expects, which uint64_t need not be.
    const unsigned long long gib = bytes >> 30;
    if (code == 0) {
        VD_ArcSuppOp_LogOk(log, "Create virtual drive '%s' (%llu GB) (%u of %u)", shown.c_str(),
                           gib, n, total);
    } else {
        VD_ArcSuppOp_LogFailedAt(log, code, file, line,
                                 "Create virtual drive '%s' (%llu GB) (%u of %u)", shown.c_str(),
                                 gib, n, total);
    }
}

void VD_ArcSuppOp_LogCreateDiffDrive(CLogFile* log, const char* path, uint32_t n, uint32_t total,
                                     uint32_t code, const char* file, unsigned line) {
    // Kept in a local string because either branch takes its c_str().
    const std::string shown = VD_ArcSuppOp_LogSafePath(path);
    if (code == 0) {
        VD_ArcSuppOp_LogOk(log, "Create virtual drive diff '%s' (%u of %u)", shown.c_str(), n,
                           total);
    } else {
        VD_ArcSuppOp_LogFailedAt(log, code, file, line, "Create virtual drive diff '%s' (%u of %u)",
                                 shown.c_str(), n, total);
    }
}

}  // namespace VD_ArcSuppOp
