#include "iokit/io_apfs.h"

#include "iokit/iokit.h"
#include "simmac/disk_table.h"
#include "volumes/apfs.h"

namespace plat::iokit {

namespace {

constexpr char kContainerContent[] = "EF57347C-0000-11AA-AA11-00306543ECAC";
constexpr char kVolumeContent[] = "41504653-0000-11AA-AA11-00306543ECAC";

std::vector<std::string> Lineage(std::initializer_list<const char*> classes) {
    std::vector<std::string> out(classes.begin(), classes.end());
    for (const char* base : {"IOService", "IORegistryEntry", "OSObject"}) {
        out.emplace_back(base);
    }
    return out;
}

void Set(CFMutableDictionaryRef d, const char* key, CFTypeRef value) {
    if (!value) {
        return;
    }
    CFStringRef k = CFStringCreateWithCString(nullptr, key, kCFStringEncodingUTF8);
    CFDictionarySetValue(d, k, value);
    CFRelease(k);
    CFRelease(value);
}

CFTypeRef Text(const std::string& s) {
    return CFStringCreateWithCString(nullptr, s.c_str(), kCFStringEncodingUTF8);
}

CFTypeRef Number(int64_t v) {
    return CFNumberCreate(nullptr, kCFNumberSInt64Type, &v);
}

CFTypeRef Flag(bool b) {
    return CFRetain(b ? kCFBooleanTrue : kCFBooleanFalse);
}

Entry* MediaOf(Snapshot* snapshot, const std::string& bsd) {
    for (auto& e : snapshot->entries) {
        if (e->class_name != kIOMediaClass) {
            continue;
        }
        CFStringRef k = CFStringCreateWithCString(nullptr, kIOBSDNameKey, kCFStringEncodingUTF8);
        auto v = static_cast<CFStringRef>(CFDictionaryGetValue(e->properties, k));
        CFRelease(k);
        const char* name = v ? CFStringGetCStringPtr(v, kCFStringEncodingUTF8) : nullptr;
        if (name && bsd == name) {
            return e.get();
        }
    }
    return nullptr;
}

int64_t Unit(const std::string& bsd) {
    auto d = simmac::ParseBsdName(bsd);
    return d ? int64_t(d->disk) : 0;
}

}  // namespace

void AddApfsMedia(Snapshot* snapshot) {
    auto apfs = volumes::LoadApfs(nullptr);
    if (!snapshot || !apfs) {
        return;
    }
    for (const volumes::ApfsContainer& c : apfs->containers) {
        Entry* container = nullptr;
        for (const volumes::ApfsStore& s : c.stores) {
            Entry* store = MediaOf(snapshot, s.bsd_name);
            if (!store) {
                continue;
            }
            if (!s.tier.empty()) {
                Set(store->properties, "TierType", Text(s.tier));
            }
            Entry* scheme = snapshot->Add(
                store, "AppleAPFSContainerScheme",
                Lineage({"AppleAPFSContainerScheme", "IOPartitionScheme", "IOStorage"}),
                "AppleAPFSContainerScheme");
            if (container) {
                continue;
            }
            container = snapshot->Add(scheme, "AppleAPFSMedia",
                                      Lineage({"AppleAPFSMedia", kIOMediaClass, "IOStorage"}),
                                      "AppleAPFSMedia");
            auto* p = container->properties;
            Set(p, kIOBSDNameKey, Text(c.bsd_name));
            Set(p, kIOBSDUnitKey, Number(Unit(c.bsd_name)));
            Set(p, kIOMediaWholeKey, Flag(true));
            Set(p, kIOMediaLeafKey, Flag(false));
            Set(p, kIOMediaWritableKey, Flag(true));
            Set(p, kIOMediaSizeKey, Number(int64_t(c.size)));
            Set(p, kIOMediaPreferredBlockSizeKey, Number(4096));
            Set(p, kIOMediaContentKey, Text(kContainerContent));
            if (!c.uuid.empty()) {
                Set(p, kIOMediaUUIDKey, Text(c.uuid));
            }
            Entry* apfsContainer =
                snapshot->Add(container, "AppleAPFSContainer",
                              Lineage({"AppleAPFSContainer", "IOPartitionScheme", "IOStorage"}),
                              "AppleAPFSContainer");
            for (const volumes::ApfsVolume& v : c.volumes) {
                Entry* volume =
                    snapshot->Add(apfsContainer, "AppleAPFSVolume",
                                  Lineage({"AppleAPFSVolume", kIOMediaClass, "IOStorage"}),
                                  v.name.empty() ? v.bsd_name : v.name);
                auto* q = volume->properties;
                Set(q, kIOBSDNameKey, Text(v.bsd_name));
                Set(q, kIOBSDUnitKey, Number(Unit(v.bsd_name)));
                Set(q, kIOMediaWholeKey, Flag(false));
                Set(q, kIOMediaLeafKey, Flag(true));
                Set(q, kIOMediaWritableKey, Flag(true));
                Set(q, kIOMediaSizeKey, Number(int64_t(c.size)));
                Set(q, kIOMediaPreferredBlockSizeKey, Number(4096));
                Set(q, kIOMediaContentKey, Text(kVolumeContent));
                if (!v.role.empty()) {
                    Set(q, "Role", Text(v.role));
                }
            }
        }
    }
}

}  // namespace plat::iokit
