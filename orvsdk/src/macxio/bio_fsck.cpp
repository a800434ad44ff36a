// The checks by fsck_hfs and fsck_apfs and the reading of their property-list
// messages.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <strings.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "bio.h"
#include "bio_live.h"
#include "bio_lock.h"
#include "cf/cf_plist.h"
#include "dev/dev.h"
#include "runtime/log_api.h"
#include "sysvol/sysvol.h"
#include "tools/tools.h"

// Runs the system's file system checkers as child processes and turns their output into callbacks
// and an engine result. BIO_CheckHFS and BIO_CheckAPFS find the device and build the arguments;
// RunChecker starts the program through pid_open, lets ProcessFsckOutput consume the pipe, then
// reaps the child and maps its exit status. ProcessFsckOutput takes one property list at a time
// from ReadPropertyList and sorts it into progress or message text. The callbacks run on the
// calling thread, before the check returns.
extern char** environ;

using namespace plat;

namespace {

constexpr size_t kFsckBuffer = 1024;

// Null or a value of another type gives an empty string, so callers can pass a dictionary lookup
// unchecked.
std::string Utf8(CFTypeRef s) {
    if (!s || CFGetTypeID(s) != CFStringGetTypeID()) {
        return "";
    }
    char* c = BioCreateCStringFromCFString(static_cast<CFStringRef>(s));
    std::string out = c ? c : "";
    std::free(c);
    return out;
}

// What a parameter reads as in a message: a text as itself, a number in
// decimal, anything else as CF describes it.
std::string Describe(CFTypeRef v) {
    if (!v) {
        return "(null)";
    }
    if (CFGetTypeID(v) == CFStringGetTypeID()) {
        return Utf8(v);
    }
    CFStringRef d = CFCopyDescription(v);
    std::string out = Utf8(d);
    if (d) {
        CFRelease(d);
    }
    return out;
}

// Runs a checker to its end: its messages go to the callbacks, its exit
// status gives the result. False when it could not be started.
bool RunChecker(const char* const argv[], const char* name, bool traceStatus,
                BioPercentCallback percent, BioMessageCallback message, void* context,
                uint32_t* result) {
    pid_t pid = 0;
    FILE* out = pid_open(argv, &pid);
    if (!out) {
        return false;
    }
    ProcessFsckOutput(out, percent, message, context);
    char drain[1024];
    // ProcessFsckOutput can stop before the end of the stream, for one at an oversized document.
    // The rest is read away here, since a child blocked on a full pipe would never exit and the
    // wait below would hang.
    while (std::fread(drain, 1, sizeof drain, out) > 0) {
    }
    std::fclose(out);
    int status = 0;
    pid_t w;
    // WUNTRACED makes the wait return for a stopped child too, and a signal that interrupts the
    // wait only restarts it.
    while ((w = ::waitpid(pid, &status, WUNTRACED)) < 0 && errno == EINTR) {
    }
    if (w == pid && WIFSTOPPED(status)) {
        // A stopped checker would stay behind for good: it is ended here.
        ::kill(pid, SIGKILL);
        // The second wait writes elsewhere on purpose: status must keep the stopped state, which
        // the choice of result below still tests.
        int ignored = 0;
        while (::waitpid(pid, &ignored, 0) < 0 && errno == EINTR) {
        }
    }
    if (traceStatus) {
        _BIOTrace("BIO_CheckHFS %s exited with status = %d (0x%08X)", name, status,
                  unsigned(status));
    }
    // A checker killed by a signal gave no verdict, so that is an internal error. A stop or a
    // nonzero exit, such as 8, counts as errors found.
    if (w != pid || WIFSIGNALED(status)) {
        *result = kBioErrInternal;
    } else if (WIFSTOPPED(status) || (WIFEXITED(status) && WEXITSTATUS(status) != 0)) {
        *result = kBioErrCheckFoundErrors;
    } else {
        *result = 0;
    }
    return true;
}

}  // namespace

// Starts argv[0], which must be a full path as no search is made, and returns a stream of its
// standard output. On success the caller closes the stream and waits for *pid; on null there is
// nothing left to close or reap.
FILE* pid_open(const char* const argv[], pid_t* pid) {
    if (!argv || !argv[0] || !pid) {
        return nullptr;
    }
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) {
        return nullptr;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // Both pipe ends are close-on-exec, but the copy made on standard output is not, so the child
    // keeps just that one.
    posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
    // The arguments go to the program as they are: no shell reads them.
    int e =
        plat::posix_spawn(pid, argv[0], &actions, nullptr, const_cast<char* const*>(argv), environ);
    // The parent's write end is closed next: while it stayed open, the reader would never see the
    // end of the output.
    posix_spawn_file_actions_destroy(&actions);
    ::close(fds[1]);
    // posix_spawn returns its error code directly. There is no child to wait for in this case.
    if (e != 0) {
        ::close(fds[0]);
        return nullptr;
    }
    FILE* stream = ::fdopen(fds[0], "r");
    if (!stream) {
        ::close(fds[0]);
        ::kill(*pid, SIGKILL);
        // Without the wait the killed child would remain as a zombie.
        int ignored;
        ::waitpid(*pid, &ignored, 0);
    }
    return stream;
}

// Collects lines from the opening plist tag to the closing one and returns them as data the caller
// releases. Null means the end of the stream or a document of more than 1023 characters; the
// caller can't tell which.
CFDataRef ReadPropertyList(FILE* stream) {
    if (!stream) {
        return nullptr;
    }
    char line[kFsckBuffer];
    std::string doc;
    bool inside = false;
    while (std::fgets(line, sizeof line, stream)) {
        if (!inside) {
            // Whatever precedes the tag, such as the XML header, is dropped. The space is part of
            // the match, so a tag without attributes is not recognised.
            const char* start = strcasestr(line, "<plist ");
            if (!start) {
                continue;
            }
            inside = true;
            doc = start;
        } else {
            doc += line;
        }
        if (doc.size() > kFsckBuffer - 1) {
            return nullptr;
        }
        // The whole text is searched, not just the new line, because a long line arrives in pieces
        // and the closing tag may be split between two.
        if (const char* end = strcasestr(doc.c_str(), "</plist>")) {
            size_t length = size_t(end - doc.c_str()) + 8;
            if (length < doc.size()) {
                ++length;  // the character after the closing tag
            }
            doc.resize(length);
            // The size counts the terminating zero: a text of 300 characters gives 301 bytes.
            return CFDataCreate(nullptr, reinterpret_cast<const uint8_t*>(doc.c_str()),
                                CFIndex(doc.size() + 1));
        }
    }
    return nullptr;
}

// Gives the type as its 1-based place in the table, so PROGRESS is 2, and 0 for an unknown name.
// False means no usable type name, and then neither output is written.
bool FsckGetPlistType(CFDictionaryRef plist, int32_t* type, int32_t* verbosity) {
    if (!plist || CFGetTypeID(plist) != CFDictionaryGetTypeID()) {
        return false;
    }
    std::string t = Utf8(CFDictionaryGetValue(plist, CFSTR("fsck_msg_type")));
    if (t.empty()) {
        return false;
    }
    static const char* const kTypes[] = {"VERIFY", "PROGRESS", "INFORMATION",
                                         "ERROR",  "FAIL",     "SUCCESS"};
    int32_t found = 0;
    for (int i = 0; i < 6; ++i) {
        if (strcasecmp(t.c_str(), kTypes[i]) == 0) {
            found = i + 1;
        }
    }
    // A missing or non-numeric verbosity counts as 0, the level ProcessFsckOutput shows.
    int64_t v = 0;
    auto n = static_cast<CFNumberRef>(CFDictionaryGetValue(plist, CFSTR("fsck_verbosity")));
    if (n && CFGetTypeID(n) == CFNumberGetTypeID()) {
        CFNumberGetValue(n, kCFNumberSInt64Type, &v);
    }
    if (type) {
        *type = found;
    }
    if (verbosity) {
        *verbosity = int32_t(v);
    }
    return true;
}

// Fills numbered placeholders from the parameters: "%1$@ on %2$@" with "Data" and "disk2" becomes
// "Data on disk2". The caller releases *out, which is null whenever the result is false.
bool FsckFormatMessage(CFStringRef format, CFArrayRef parameters, CFStringRef* out) {
    if (!out) {
        return false;
    }
    *out = nullptr;
    if (!format || CFGetTypeID(format) != CFStringGetTypeID() ||
        (parameters && CFGetTypeID(parameters) != CFArrayGetTypeID())) {
        return false;
    }
    std::string text = Utf8(format);
    for (CFIndex i = 0; parameters && i < CFArrayGetCount(parameters); ++i) {
        CFTypeRef p = CFArrayGetValueAtIndex(parameters, i);
        // A dictionary with a single pair stands for its value. The count test also keeps the call
        // below from writing past the one pointer it is given.
        if (p && CFGetTypeID(p) == CFDictionaryGetTypeID() &&
            CFDictionaryGetCount(static_cast<CFDictionaryRef>(p)) == 1) {
            const void* value = nullptr;
            CFDictionaryGetKeysAndValues(static_cast<CFDictionaryRef>(p), nullptr, &value);
            p = value;
        }
        std::string placeholder = "%" + std::to_string(i + 1) + "$@";
        size_t at = text.find(placeholder);
        // A parameter without a placeholder is skipped; a placeholder without a parameter stays in
        // the text.
        if (at != std::string::npos) {
            text.replace(at, placeholder.size(), Describe(p));
        }
    }
    *out = CFStringCreateWithCString(nullptr, text.c_str(), kCFStringEncodingUTF8);
    return *out != nullptr;
}

void ProcessFsckOutput(FILE* stream, BioPercentCallback percent, BioMessageCallback message,
                       void* context) {
    char* buffer = static_cast<char*>(std::malloc(kFsckBuffer));
    if (!buffer) {
        _BIOTrace("no memory");
        return;
    }
    while (CFDataRef doc = ReadPropertyList(stream)) {
        CFPropertyListRef plist = CFPropertyListCreateWithData(nullptr, doc, 0, nullptr, nullptr);
        CFRelease(doc);
        if (!plist || CFGetTypeID(plist) != CFDictionaryGetTypeID()) {
            _BIOTrace("plist open error");
            if (plist) {
                CFRelease(plist);
            }
            // A document that can't be used is skipped, so the later ones still get through.
            continue;
        }
        auto d = static_cast<CFDictionaryRef>(plist);
        int32_t type = 0, verbosity = 0;
        if (!FsckGetPlistType(d, &type, &verbosity)) {
            _BIOTrace("plist read error");
            CFRelease(plist);
            continue;
        }
        auto params = static_cast<CFArrayRef>(CFDictionaryGetValue(d, CFSTR("parameters")));
        if (params && CFGetTypeID(params) != CFArrayGetTypeID()) {
            params = nullptr;
        }
        if (type == 2) {
            CFTypeRef first =
                params && CFArrayGetCount(params) > 0 ? CFArrayGetValueAtIndex(params, 0) : nullptr;
            int64_t p = 0;
            if (first && CFGetTypeID(first) == CFNumberGetTypeID() &&
                CFNumberGetValue(static_cast<CFNumberRef>(first), kCFNumberSInt64Type, &p) &&
                percent) {
                // The percentage is clamped before the conversion to unsigned: -5 gives 0 and 130
                // gives 100.
                percent(context, uint32_t(p < 0 ? 0 : p > 100 ? 100 : p));
            }
        } else if (type != 0 && verbosity == 0) {
            auto text = static_cast<CFStringRef>(CFDictionaryGetValue(d, CFSTR("fsck_msg_string")));
            CFStringRef formatted = nullptr;
            if (text && params && !FsckFormatMessage(text, params, &formatted)) {
                _BIOTrace("can not format message: %s", Utf8(text).c_str());
            }
            // If there are no parameters or formatting failed, the raw text is shown with its
            // placeholders.
            CFStringRef shown = formatted ? formatted : text;
            // A text that does not fit in the buffer with its terminator makes the conversion
            // fail, and the message is left out rather than cut.
            if (shown && CFGetTypeID(shown) == CFStringGetTypeID() &&
                CFStringGetCString(shown, buffer, CFIndex(kFsckBuffer), kCFStringEncodingUTF8) &&
                buffer[0] && message) {
                // The buffer is reused for the next message and freed at the end, so a callback
                // that keeps the text must copy it.
                message(context, buffer);
            }
            if (formatted) {
                CFRelease(formatted);
            }
        }
        CFRelease(plist);
    }
    std::free(buffer);
}

uint32_t BIO_CheckHFS(uint16_t systemDrive, BioPercentCallback percent, BioMessageCallback message,
                      void* context) {
    _BIOTrace("BIO_CheckHFS (%d)", int(systemDrive));
    if (BIO_IsSystemFreezed()) {
        return kBioErrRestartNeeded;
    }
    char device[256];
    PartName(systemDrive, 0, device, sizeof device);
    struct ::stat st;
    // PartName leaves the path empty for an unknown partition, and the stat catches a device node
    // that is not there.
    if (!device[0] || plat::stat(device, &st) != 0) {
        return api::kEngBadParam;
    }
    // With -n the checker answers no to every repair, so this only examines the volume; -x asks
    // for the property lists parsed above.
    const char* argv[] = {"/sbin/fsck_hfs", "-fn", "-l", "-x", device, nullptr};
    uint32_t r = 0;
    if (!RunChecker(argv, "fsck_hfs", true, percent, message, context, &r)) {
        _BIOTrace("BIO_CheckHFS error: fsck_hfs not found");
        r = kBioErrInternal;
    }
    _BIOTrace("BIO_CheckHFS returns: 0x%08X", r);
    return r;
}

uint32_t BIO_CheckAPFS(uint16_t systemDrive, BioPercentCallback percent, BioMessageCallback message,
                       void* context) {
    _BIOTrace("Check APFS container %d", int(systemDrive));
    char device[256];
    PartName(systemDrive, 0, device, sizeof device);
    // Needs the session I86Init creates; without one the request ends as a bad parameter.
    DADiskRef disk =
        device[0] && DASession ? DADiskCreateFromBSDName(nullptr, DASession, device) : nullptr;
    if (!disk) {
        _BIOError(__func__, __LINE__, int(api::kEngBadParam), "can't find disk for sysdrv %d",
                  int(systemDrive));
        return api::kEngBadParam;
    }
    const char* bsd = DADiskGetBSDName(disk);
    if (!bsd) {
        CFRelease(disk);
        _BIOError(__func__, __LINE__, int(api::kEngBadParam), "can't get BSD name for sysdrv %d",
                  int(systemDrive));
        return api::kEngBadParam;
    }
    // The name belongs to the disk object, so the path is built before the release. "disk3s1"
    // becomes "/dev/rdisk3s1", the raw device.
    std::string raw = std::string("/dev/r") + bsd;
    CFRelease(disk);
    const char* argv[] = {"/sbin/fsck_apfs", "-n", "-l", "-x", raw.c_str(), nullptr};
    uint32_t r = 0;
    if (!RunChecker(argv, "fsck_apfs", false, percent, message, context, &r)) {
        _BIOError(__func__, __LINE__, int(kBioErrInternal), "fsck_apfs not found");
        r = kBioErrInternal;
    }
    _BIOTrace("BIO_CheckAPFS returns: 0x%08X", r);
    return r;
}

// Answers an errno value, not an engine result code: EINVAL for a null device, the open's own
// error, or ENOTSUP.
int HFS_JournalReplay(const char* device) {
    int fd = device ? plat::open(device, O_RDWR | O_CLOEXEC) : -1;
    if (fd < 0) {
        // errno is saved first because tracing may change it.
        int e = device ? errno : EINVAL;
        _BIOTrace("%s:%d: unable to open device: %s (%s)", __func__, __LINE__, device ? device : "",
                  std::strerror(e));
        return e;
    }
    // The simulated Mac has no HFS+ journal to replay: the request is not
    // supported here, and said so rather than answered as done.
    plat::close(fd);
    return ENOTSUP;
}
