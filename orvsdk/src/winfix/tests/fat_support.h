// A FAT volume image reached through the file-system library, for the
// tests of the file helpers and the ISO extraction: made by mkfs.fat and
// mtools (ntsearch_support.h), read back with mtype and judged by fsck.fat.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "enginetest/file_device.h"
#include "ntsearch_support.h"
#include "testing/tools.h"
#include "vozd/src/manager/vozd_api.h"

namespace {
namespace fat_test {

using plat::testing::Quote;
using plat::testing::RunShell;

inline std::string Sh(const std::string& command) {
    std::string out;
    EXPECT_EQ(RunShell(command, &out), 0) << command << "\n" << out;
    return out;
}

// What fsck.fat -n finds that is more than leaked space. The driver
// allocates a file's clusters in both FATs before it links them, so a cut
// between those writes may leave FATs that differ and clusters no file
// owns; anything else is damage.
inline std::string FatDamage(const std::string& image) {
    std::string out;
    const int rc = RunShell("fsck.fat -n " + Quote(image), &out);
    if (rc == 0) {
        return "";
    }
    std::string damage;
    size_t at = 0;
    while (at < out.size()) {
        size_t end = out.find('\n', at);
        end = end == std::string::npos ? out.size() : end;
        const std::string line = out.substr(at, end - at);
        at = end + 1;
        const bool benign = line.empty() || line.rfind("fsck.fat ", 0) == 0 ||
                            line == "FATs differ but appear to be intact." ||
                            line == "  Using first FAT." || line.rfind("Reclaimed ", 0) == 0 ||
                            line == "Leaving filesystem unchanged." ||
                            line.rfind(image + ": ", 0) == 0;
        if (!benign) {
            damage += line + "\n";
        }
    }
    return damage.empty() && rc == 1 ? "" : "exit " + std::to_string(rc) + "\n" + out;
}

class FatVolume {
public:
    FatVolume(const std::string& image, const nt_test::FatContent& content, uint64_t mib = 24)
        : m_image(image) {
        nt_test::MakeFat(m_image, mib, 16, "TARGET", content);
        Open();
    }
    ~FatVolume() { Close(); }
    FatVolume(const FatVolume&) = delete;
    FatVolume& operator=(const FatVolume&) = delete;

    // A new device over the image (the old one flushed and dropped).
    void Open() {
        Close();
        m_device = std::make_unique<testing_dev::FileDevice>(m_image, false);
    }
    // The library lets go of the volume: its changes are on the image.
    void Close() {
        if (m_device != nullptr) {
            VOZDInformRWBlockDestroy(m_device.get());
        }
    }
    testing_dev::FileDevice* device() const { return m_device.get(); }
    const std::string& image() const { return m_image; }

    std::string Type(const std::string& path) const {
        std::string out;
        RunShell("MTOOLS_SKIP_CHECK=1 mtype -i " + Quote(m_image) + " " + Quote("::" + path), &out);
        return out;
    }
    bool Has(const std::string& path) const {
        return RunShell("MTOOLS_SKIP_CHECK=1 mdir -a -i " + Quote(m_image) + " " +
                        Quote("::" + path) + " >/dev/null 2>&1") == 0;
    }
    bool Clean() const {
        std::string out;
        const int rc = RunShell("fsck.fat -n " + Quote(m_image), &out);
        EXPECT_EQ(rc, 0) << out;
        return rc == 0;
    }

private:
    std::string m_image;
    std::unique_ptr<testing_dev::FileDevice> m_device;
};

}  // namespace fat_test
}  // namespace
