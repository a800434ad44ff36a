#include "app/system_info.h"

#include <cstdlib>
#include <cstring>
#include <functional>
#include <mutex>
#include <set>
#include <string_view>

#include "app/iokit_object.h"
#include "base/utf16.h"
#include "mcom/cf.h"
#include "simmac/machine_root.h"
#include "volumes/fsys.h"

namespace app {

using namespace plat;

namespace {

struct Software {
    const char* raw;
    const char* description;
    const char* path;
};

constexpr Software kSoftware[] = {
    {"AcronisTrueImage", "Acronis True Image", "/Applications/Acronis True Image.app"},
    {"Backblaze", "Backblaze", "/Library/Backblaze.bzpkg/bzbmenu.app"},
    {"CarbonCopyCloner", "Carbon Copy Cloner", "/Applications/Carbon Copy Cloner.app"},
    {"Carbonite", "Carbonite", "/Applications/Carbonite.app"},
    {"ChronoSync", "ChronoSync", "/Applications/ChronoSync.app"},
    {"Crashplan", "Crashplan", "/Applications/CrashPlan.app"},
    {"DataBackup", "Data Backup", "/Applications/Data Backup.app"},
    {"Dropbox", "Dropbox", "/Applications/Dropbox.app"},
    {"ParallelsDesktop", "Parallels Desktop", "/Applications/Parallels Desktop.app"},
    {"SuperDuper", "SuperDuper!", "/Applications/SuperDuper!.app"},
    {"VMwareFusion", "VMware Fusion", "/Applications/VMware Fusion.app"},
};
static_assert(std::size(kSoftware) == 11);

bool IsUtf8(std::string_view text) {
    std::u16string checked;
    return base::Utf8ToUtf16(text, &checked);
}

// The physical volumes of logical volume `lv` in group `group`, each with
// the BSD name of the partition holding it. On a Mac the physical volumes
// are ancestors of the logical one (CoreStoragePhysical over the
// partition); the simulated registry gives them as partition media that
// carry the group's UUID, so both shapes are looked for.
std::vector<SystemInfo::CoreStorage::PhysicalVolume> PhysicalVolumesOf(const IOKit::Object& lv,
                                                                       const std::string& group) {
    std::vector<SystemInfo::CoreStorage::PhysicalVolume> out;
    auto add = [&](const IOKit::Object& pv, const IOKit::Object& holder) {
        const auto uuid = pv.stringProperty("com.apple.corestorage.pv.uuid");
        const auto bsd = holder.stringProperty(kIOBSDNameKey);
        if (uuid && bsd) {
            out.push_back({*bsd, *uuid});
        }
    };
    if (auto parents = IOKit::Iterator::parentsOf(lv.rawValue(), true)) {
        while (auto p = parents->next()) {
            if (p->className() == "CoreStoragePhysical" &&
                p->stringProperty("com.apple.corestorage.lvg.uuid") == group) {
                if (auto holder = p->parent()) {
                    add(*p, *holder);
                }
            }
        }
    }
    if (!out.empty()) {
        return out;
    }
    if (auto media = IOKit::Iterator::matching(kIOMediaClass)) {
        while (auto m = media->next()) {
            if (m->rawValue() != lv.rawValue() && m->boolProperty(kIOMediaWholeKey) != true &&
                m->stringProperty("com.apple.corestorage.lvg.uuid") == group) {
                add(*m, *m);
            }
        }
    }
    return out;
}

// The logical volumes: services of the class, or, as the simulated registry
// has them, whole media marked "CoreStorage".
void ForEachLogicalVolume(const std::function<void(const IOKit::Object&)>& visit) {
    bool found = false;
    if (auto it = IOKit::Iterator::matching("CoreStorageLogical")) {
        while (auto lv = it->next()) {
            found = true;
            visit(*lv);
        }
    }
    if (found) {
        return;
    }
    if (auto it = IOKit::Iterator::matching(kIOMediaClass)) {
        while (auto m = it->next()) {
            if (m->boolProperty("CoreStorage") == true &&
                m->boolProperty(kIOMediaWholeKey) == true) {
                visit(*m);
            }
        }
    }
}

}  // namespace

bool SystemInfo::boolFromText(const char* text) {
    if (!text) {
        return false;
    }
    const char* p = text;
    while (*p == ' ' || *p == '\t' || *p == '\n' || *p == '\r' || *p == '\f' || *p == '\v') {
        ++p;
    }
    if (*p == '+' || *p == '-') {
        ++p;
    }
    while (*p == '0') {
        ++p;
    }
    char c = *p;
    return c == 'Y' || c == 'y' || c == 'T' || c == 't' || (c >= '1' && c <= '9');
}

bool SystemInfo::isOSInstallEnvironment() {
    return boolFromText(std::getenv("__OSINSTALL_ENVIRONMENT"));
}

std::string SystemInfo::rootDevice() {
    struct statfs fs = {};
    if (plat::statfs("/", &fs) != 0) {
        return {};
    }
    const size_t n = strnlen(fs.f_mntfromname, sizeof fs.f_mntfromname);
    if (!IsUtf8(std::string_view(fs.f_mntfromname, n))) {
        return {};
    }
    return std::string(fs.f_mntfromname, n);
}

const std::array<SystemInfo::SoftwareKind, 11>& SystemInfo::allSoftwareKinds() {
    static const std::array<SoftwareKind, 11> kinds = [] {
        std::array<SoftwareKind, 11> k{};
        for (size_t i = 0; i < k.size(); ++i) {
            k[i] = SoftwareKind(i);
        }
        return k;
    }();
    return kinds;
}

const char* SystemInfo::rawValue(SoftwareKind kind) {
    return kSoftware[size_t(kind)].raw;
}

std::optional<SystemInfo::SoftwareKind> SystemInfo::softwareKindFromRawValue(
    const std::string& raw) {
    for (size_t i = 0; i < std::size(kSoftware); ++i) {
        if (raw == kSoftware[i].raw) {
            return SoftwareKind(i);
        }
    }
    return std::nullopt;
}

const char* SystemInfo::description(SoftwareKind kind) {
    return kSoftware[size_t(kind)].description;
}

const std::string& SystemInfo::appPath(SoftwareKind kind) {
    static const std::array<std::string, 11> paths = [] {
        std::array<std::string, 11> p;
        for (size_t i = 0; i < p.size(); ++i) {
            p[i] = kSoftware[i].path;
        }
        return p;
    }();
    return paths[size_t(kind)];
}

std::optional<std::string> SystemInfo::installedVersion(SoftwareKind kind) {
    const auto url = mcom::MakeURL(simmac::HostPath(appPath(kind)), true);
    const auto bundle = url ? mcom::MakeBundle(url.get()) : mcom::CFRef<CFBundleRef>();
    if (!bundle) {
        return std::nullopt;
    }
    const auto key = mcom::MakeString("CFBundleShortVersionString");
    CFTypeRef v = CFBundleGetValueForInfoDictionaryKey(bundle.get(), key.get());
    if (!v || CFGetTypeID(v) != CFStringGetTypeID()) {
        return std::nullopt;
    }
    return mcom::ToString(static_cast<CFStringRef>(v));
}

std::vector<SystemInfo::CoreStorage::VolumeGroup> SystemInfo::CoreStorage::physicalVolumes() {
    std::vector<VolumeGroup> groups;
    ForEachLogicalVolume([&](const IOKit::Object& lv) {
        const auto uuid = lv.stringProperty("CoreStorage LVG UUID");
        if (!uuid) {
            return;
        }
        VolumeGroup g;
        g.uuid = *uuid;
        g.physicalVolumes = PhysicalVolumesOf(lv, *uuid);
        if (g.physicalVolumes.empty()) {
            return;
        }
        g.encrypted = lv.boolProperty("CoreStorage Encrypted").value_or(false);
        groups.push_back(std::move(g));
    });
    return groups;
}

bool SystemInfo::CoreStorage::checkVolumeGroup(const VolumeGroup& group) {
    std::vector<IOKit::Object> services;
    for (const PhysicalVolume& pv : group.physicalVolumes) {
        if (auto s = IOKit::Object::withBSDName(pv.bsdName)) {
            services.push_back(std::move(*s));
        }
    }
    if (services.empty()) {
        return false;
    }
    std::set<int64_t> units;
    for (const IOKit::Object& s : services) {
        const auto protocol =
            s.searchProperty(kIOPropertyProtocolCharacteristicsKey, CFDictionaryGetTypeID());
        const auto d = static_cast<CFDictionaryRef>(protocol.get());
        if (!d || CFDictionaryGetCount(d) == 0) {
            return false;
        }
        const auto key = mcom::MakeString(kIOPropertyPhysicalInterconnectLocationKey);
        CFTypeRef where = CFDictionaryGetValue(d, key.get());
        if (!where || CFGetTypeID(where) != CFStringGetTypeID() ||
            mcom::ToString(static_cast<CFStringRef>(where)) != kIOPropertyInternalKey) {
            return false;
        }
        if (const auto unit = s.integerProperty(kIOBSDUnitKey)) {
            units.insert(*unit);
        }
    }
    return units.size() >= 2;
}

}  // namespace app
