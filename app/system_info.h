// Facts about where the application runs. No query fails: a missing answer
// is absent, false or empty.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace app {

class SystemInfo {
public:
    // True when "__OSINSTALL_ENVIRONMENT" is set and reads as a true Bool
    // text: the application runs inside the installer of recovery media.
    // Read at every call.
    static bool isOSInstallEnvironment();
    // The platform's rule for a Bool text: true when, after white space, an
    // optional sign and zeros, it begins with Y, y, T, t or a digit 1 to 9.
    static bool boolFromText(const char* text);

    // The device mounted at "/" as statfs names it ("/dev/disk1s1"); empty
    // when statfs fails or the name is not UTF-8.
    static std::string rootDevice();

    // Backup and virtualisation applications the launch report looks for.
    enum class SoftwareKind : uint8_t {
        AcronisTrueImage,
        Backblaze,
        CarbonCopyCloner,
        Carbonite,
        ChronoSync,
        Crashplan,
        DataBackup,
        Dropbox,
        ParallelsDesktop,
        SuperDuper,
        VMwareFusion,
    };
    static const std::array<SoftwareKind, 11>& allSoftwareKinds();
    // The case name ("AcronisTrueImage").
    static const char* rawValue(SoftwareKind kind);
    static std::optional<SoftwareKind> softwareKindFromRawValue(const std::string& raw);
    // "Acronis True Image".
    static const char* description(SoftwareKind kind);
    // The bundle looked at, a macOS path.
    static const std::string& appPath(SoftwareKind kind);
    // The bundle's "CFBundleShortVersionString"; absent without a bundle,
    // the key, or a text under it.
    static std::optional<std::string> installedVersion(SoftwareKind kind);

    struct CoreStorage {
        struct PhysicalVolume {
            std::string bsdName;  // of the partition holding it
            std::string uuid;
        };
        struct VolumeGroup {
            std::string uuid;
            std::vector<PhysicalVolume> physicalVolumes;
            bool encrypted = false;
        };
        // One entry per logical volume with at least one physical volume,
        // in the registry's order (a group with two volumes comes twice).
        static std::vector<VolumeGroup> physicalVolumes();
        // The group's physical volumes lie on internal devices, on at least
        // two disks (a Fusion Drive).
        static bool checkVolumeGroup(const VolumeGroup& group);
    };
};

}  // namespace app
