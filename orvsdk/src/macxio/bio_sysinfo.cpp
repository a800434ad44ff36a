#include "bio_sysinfo.h"

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "cf/cf.h"
#include "cf/cf_plist.h"
#include "iokit/io_power.h"
#include "runtime/log_api.h"
#include "runtime/runtime.h"
#include "simmac/machine_root.h"
#include "sysvol/sysvol.h"
#include "volumes/fsys.h"

using namespace plat;

const char* const FSMacName[kFSMacNameCount] = {
    "DOS_FAT_16", "DOS_FAT_12",    "DOS_FAT_32", "HPFS",          "Windows_NTFS", "Linux",
    "swap",       "swap",          "Linux",      "reiserfs",      "bfs",          "cramfs",
    "minix",      "umsdos",        "msdos",      "CD_ROM_Mode_1", "vxfs",         "romfs",
    "qnx4",       "CD_ROM_Mode_1", "jfs",        "vozd",          "Windows_NTFS", "Apple_HFS",
};

namespace {

bool g_csrRead = false;
int g_csrResult = 0;
uint32_t g_csrConfig = 0;

uint32_t g_powerHeld = 0;
IOPMAssertionID g_powerId = kIOPMNullAssertionID;

std::vector<std::string>* g_mountable = nullptr;

std::string Text(CFTypeRef s) {
    if (!s || CFGetTypeID(s) != CFStringGetTypeID()) {
        return "";
    }
    char* c = BioCreateCStringFromCFString(static_cast<CFStringRef>(s));
    std::string out = c ? c : "";
    std::free(c);
    return out;
}

// Host path of a macOS path of the machine.
std::string Host(const std::string& macPath) {
    return simmac::HostPath(macPath);
}

CFPropertyListRef ReadPlist(const std::string& macPath) {
    return CFPropertyListCreateFromFile(Host(macPath).c_str(), nullptr);
}

CFArrayRef Array(CFDictionaryRef d, const char* key) {
    CFStringRef k = CFStringCreateWithCString(nullptr, key, kCFStringEncodingUTF8);
    CFTypeRef v = CFDictionaryGetValue(d, k);
    CFRelease(k);
    return v && CFGetTypeID(v) == CFArrayGetTypeID() ? static_cast<CFArrayRef>(v) : nullptr;
}

std::vector<std::string> Strings(CFArrayRef a) {
    std::vector<std::string> out;
    for (CFIndex i = 0; a && i < CFArrayGetCount(a); ++i) {
        std::string s = Text(CFArrayGetValueAtIndex(a, i));
        if (!s.empty()) {
            out.push_back(s);
        }
    }
    return out;
}

bool IsDir(const std::string& host) {
    struct ::stat st;
    return ::stat(host.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// Regular files below a folder of the machine, by macOS path.
void WalkFiles(const std::string& macPath, int depth, std::vector<std::string>* out) {
    if (depth > 64) {
        return;
    }
    DIR* d = ::opendir(Host(macPath).c_str());
    if (!d) {
        return;
    }
    std::vector<std::string> names;
    while (dirent* e = ::readdir(d)) {
        if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0) {
            names.emplace_back(e->d_name);
        }
    }
    ::closedir(d);
    std::sort(names.begin(), names.end());
    for (auto& n : names) {
        std::string child = (macPath == "/" ? "" : macPath) + "/" + n;
        struct ::stat st;
        if (::lstat(Host(child).c_str(), &st) != 0) {
            continue;
        }
        if (S_ISREG(st.st_mode)) {
            out->push_back(child);
        } else if (S_ISDIR(st.st_mode)) {
            WalkFiles(child, depth + 1, out);
        }
    }
}

}  // namespace

// --- SIP ------------------------------------------------------------------------

int csr_get_active_config_comp(uint32_t* config) {
    if (!g_csrRead) {
        g_csrRead = true;
        int saved = errno;
        void* lib = plat::dlopen("/usr/lib/libSystem.dylib", RTLD_LAZY | RTLD_LOCAL);
        auto fn =
            lib ? reinterpret_cast<int (*)(uint32_t*)>(plat::dlsym(lib, "csr_get_active_config"))
                : nullptr;
        if (fn) {
            g_csrResult = fn(&g_csrConfig);
        } else {
            g_csrResult = ENOENT;
        }
        if (lib) {
            plat::dlclose(lib);
        }
        errno = saved;
    }
    if (config) {
        *config = g_csrConfig;
    }
    return g_csrResult;
}

void BIO_ForgetSipConfig() {
    g_csrRead = false;
    g_csrResult = 0;
    g_csrConfig = 0;
}

bool csr_check_fs_restricted() {
    uint32_t config = 0;
    if (csr_get_active_config_comp(&config) != 0) {
        return false;
    }
    if (config == 0) {
        return true;
    }
    if (config == 0x10 || config == 0x77) {
        return false;
    }
    return (config & 0x2) == 0;
}

bool BIO_IsSIPDisk(const dprms_* drive) {
    if (!drive || drive->driveNumber < BaseDrv) {
        return false;
    }
    char name[16];
    std::snprintf(name, sizeof name, "disk%u", unsigned(drive->driveNumber - BaseDrv));
    return BIO_IsSipProtectedDrive(name);
}

// --- Power ------------------------------------------------------------------------

uint32_t ChangePowerSafeMode(uint32_t on) {
    uint32_t want = on ? 1 : 0;
    if (want == g_powerHeld) {
        return 0;
    }
    IOReturn r;
    if (want) {
        IOPMAssertionID id = kIOPMNullAssertionID;
        r = IOPMAssertionCreateWithName(kIOPMAssertionTypeNoDisplaySleep, kIOPMAssertionLevelOn,
                                        CFSTR("Orv progress"), &id);
        if (r == kIOReturnSuccess) {
            g_powerId = id;
        }
    } else {
        r = IOPMAssertionRelease(g_powerId);
        if (r == kIOReturnSuccess) {
            g_powerId = kIOPMNullAssertionID;
        }
    }
    if (r != kIOReturnSuccess) {
        return 1;
    }
    g_powerHeld = want;
    return 0;
}

// --- Mountable file systems --------------------------------------------------------

void _InitFSMountable() {
    _BIOTrace("_InitFSMountable");
    CloseFSMountable();
    g_mountable = new std::vector<std::string>;
    const std::string folder = "/System/Library/Filesystems/";
    DIR* d = ::opendir(Host(folder).c_str());
    if (!d) {
        return;
    }
    std::vector<std::string> bundles;
    while (dirent* e = ::readdir(d)) {
        if (std::strstr(e->d_name, ".fs")) {
            bundles.emplace_back(e->d_name);
        }
    }
    ::closedir(d);
    for (auto& b : bundles) {
        CFPropertyListRef info = ReadPlist(folder + b + "/Contents/Info.plist");
        if (!info) {
            info = ReadPlist(folder + b + "/Info.plist");
        }
        if (!info) {
            continue;
        }
        if (CFGetTypeID(info) == CFDictionaryGetTypeID()) {
            CFTypeRef types =
                CFDictionaryGetValue(static_cast<CFDictionaryRef>(info), CFSTR("FSMediaTypes"));
            if (types && CFGetTypeID(types) == CFDictionaryGetTypeID()) {
                auto td = static_cast<CFDictionaryRef>(types);
                CFIndex n = CFDictionaryGetCount(td);
                std::vector<const void*> values(static_cast<size_t>(n));
                CFDictionaryGetKeysAndValues(td, nullptr, values.data());
                for (const void* v : values) {
                    if (CFGetTypeID(v) != CFDictionaryGetTypeID()) {
                        continue;
                    }
                    CFTypeRef props = CFDictionaryGetValue(static_cast<CFDictionaryRef>(v),
                                                           CFSTR("FSMediaProperties"));
                    if (!props || CFGetTypeID(props) != CFDictionaryGetTypeID()) {
                        continue;
                    }
                    std::string hint = Text(CFDictionaryGetValue(
                        static_cast<CFDictionaryRef>(props), CFSTR("Content Hint")));
                    if (hint.empty()) {
                        continue;
                    }
                    auto at = std::lower_bound(g_mountable->begin(), g_mountable->end(), hint);
                    if (at == g_mountable->end() || *at != hint) {
                        g_mountable->insert(at, hint);
                    }
                }
            }
        }
        CFRelease(info);
    }
}

void CloseFSMountable() {
    if (g_mountable) {
        _BIOTrace("CloseFSMountable(%ld)", long(g_mountable->size()));
        delete g_mountable;
        g_mountable = nullptr;
    }
}

bool IsFSMountable(uint32_t index) {
    if (index >= kFSMacNameCount || !g_mountable) {
        return false;
    }
    auto at =
        std::lower_bound(g_mountable->begin(), g_mountable->end(), std::string(FSMacName[index]));
    return at != g_mountable->end() && *at == FSMacName[index];
}

// --- Free space and exclusions ------------------------------------------------------

uint64_t GetFreeSpc(const char* path) {
    _BIOTrace("GetFreeSpc(%d)", path ? int(std::strlen(path)) : 0);
    if (!path || std::strlen(path) > 1023) {
        return 0;
    }
    std::string folder = path;
    size_t slash = folder.rfind('/');
    folder = slash == std::string::npos ? "." : folder.substr(0, slash + 1);
    struct plat::statfs s;
    if (plat::statfs(folder.c_str(), &s) != 0) {
        return 0;
    }
    return uint64_t(s.f_bsize) * s.f_bfree;
}

uint32_t BIO_GetSystemPredifinedBackupExcludeMasks(const char* volume, char** masks) {
    const char* fn = __func__;
    if (!volume || !masks) {
        _BIOTrace("%s error: invalid parameters.", fn);
        return api::kEngBadParam;
    }
    if (std::strcmp(volume, "/") != 0) {
        _BIOTrace("%s error: currently implemented only for system volume.", fn);
        return api::kEngNotImplemented;
    }
    if (BIO_IsSystemFreezed()) {
        _BIOTrace("%s error: system volume is frozen.", fn);
        return kBioErrInternal;
    }
    const std::string list =
        "/System/Library/CoreServices/backupd.bundle/Contents/Resources/StdExclusions.plist";
    struct ::stat st;
    if (::stat(Host(list).c_str(), &st) != 0) {
        _BIOTrace("%s error: can't open %s", fn, list.c_str());
        return 0;
    }
    CFPropertyListRef plist = ReadPlist(list);
    if (!plist || CFGetTypeID(plist) != CFDictionaryGetTypeID()) {
        _BIOTrace("%s error: error loading plist.", fn);
        if (plist) {
            CFRelease(plist);
        }
        return 0;
    }
    auto d = static_cast<CFDictionaryRef>(plist);
    std::vector<std::string> out;
    for (auto& p : Strings(Array(d, "PathsExcluded"))) {
        out.push_back(p == "/home" || p == "/dev" ? p + "/* /s" : p);
    }
    for (auto& p : Strings(Array(d, "ContentsExcluded"))) {
        out.push_back(p + "/* /s");
    }
    for (auto& p : Strings(Array(d, "FileContentsExcluded"))) {
        WalkFiles(p, 0, &out);
    }
    std::vector<std::string> users;
    if (DIR* u = ::opendir(Host("/Users").c_str())) {
        while (dirent* e = ::readdir(u)) {
            if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0 &&
                IsDir(Host(std::string("/Users/") + e->d_name))) {
                users.push_back(std::string("/Users/") + e->d_name);
            }
        }
        ::closedir(u);
    }
    std::sort(users.begin(), users.end());
    std::vector<std::string> userPaths = Strings(Array(d, "UserPathsExcluded"));
    for (auto& home : users) {
        for (auto& p : userPaths) {
            std::string joined = home + (p.empty() || p[0] == '/' ? "" : "/") + p;
            struct ::stat ps;
            if (::lstat(Host(joined).c_str(), &ps) == 0) {
                out.push_back(joined);
            }
        }
    }
    CFRelease(plist);
    size_t total = 1;
    for (auto& m : out) {
        total += m.size() + 1;
    }
    char* block = static_cast<char*>(std::malloc(total));
    if (!block) {
        return api::kEngNoMemory;
    }
    char* at = block;
    for (auto& m : out) {
        std::memcpy(at, m.c_str(), m.size() + 1);
        at += m.size() + 1;
    }
    *at = '\0';
    *masks = block;
    return 0;
}

void BIO_FreeMasksList(char* masks) {
    std::free(masks);
}

// --- Optical drives ----------------------------------------------------------------------

uint32_t GetCDRomsCount() {
    _BIOTrace("GetCDROMcount -> %d", 0);
    return 0;
}

const char* GetCDROMpath(uint32_t number) {
    _BIOTrace("NOTIMPL GetCDROMpath number: 0x%X", number);
    return nullptr;
}

uint32_t GetCDROMDescription(uint32_t number) {
    _BIOTrace("NOTIMPL GetCDROMDescription(%d)", int(number));
    return 0;
}

uint32_t EjectCDROMByPath(const char* path) {
    _BIOTrace("NOTIMPL EjectCDROMByPath path: \"%s\"", path ? path : "");
    return 0;
}

uint32_t EjectCDROM(uint32_t number) {
    _BIOTrace("EjectCDROM 0x%X", number);
    return 0;
}

uint32_t GetCDROMNumberByMountPath(const char* path, uint32_t* number) {
    _BIOTrace("GetCDROMNumberByMountPath path: \"%s\"", path ? path : "");
    _BIOTrace("GetDevNum path: \"%s\" iscdrom: 0x%X ", path ? path : "", 1u);
    struct plat::statfs s;
    if (!path || plat::statfs(path, &s) != 0) {
        _BIOTrace("Can not statfs.");
        return kBioErrNoCdrom;
    }
    _BIOTrace("GetDevNum f_mntfromname: \"%s\"", s.f_mntfromname);
    unsigned n = 0;
    if (std::sscanf(s.f_mntfromname, "/dev/disk%u", &n) != 1) {
        return kBioErrNoCdrom;
    }
    _BIOTrace("return %u.", n);
    if (number) {
        *number = n;
    }
    return 0;
}

uint32_t MountCDROMByPath(uint32_t number, const char* path) {
    _BIOTrace("MountCDROMByPath path: \"%s\" numver: 0x%X", path ? path : "", number);
    return kBioErrNoCdrom;
}
