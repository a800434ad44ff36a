// The volume paths of a simulated Mac's partitions and the files behind
// them: the engine started on a make-sample-mac machine, its partitions the
// block source of the file-level backup, every manifest file of the FAT32,
// HFS+ and NTFS volumes read through the volume objects with the SHA-256
// that sha256sum gave when the machine was made; and an MBR disk whose
// logical partitions are named as such and reached again by their path.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "core/api/result_codes.h"
#include "entry/fbact/fb_volumes.h"
#include "entry/stub1man.h"
#include "entry/stub_entry.h"
#include "fb/fb_storage.h"
#include "fb/fb_vozd.h"
#include "orv/acts.h"
#include "testing/sample_machine.h"
#include "testing/sha256.h"
#include "testing/test_machine.h"
#include "testing/tools.h"

namespace {

using FB::CSmartPtr;
using FB::String;
using plat::testing::TempDir;

struct ManifestFile {
    std::string sha;
    std::string path;
};

class VolumesOnAMac : public ::testing::Test {
protected:
    void SetUp() override {
        for (const char* tool : plat::testing::SampleMacTools()) {
            ORV_REQUIRE_TOOL(tool);
        }
        m_mac = m_dir / "mac";
        std::string out;
        ASSERT_TRUE(
            plat::testing::MakeSampleMac(m_mac, &out, "disk2s1", "--disk0-mib 1024 --mac-mib 256"))
            << out;
        std::ifstream manifest(m_mac + "/disks/disk0.manifest");
        for (std::string line; std::getline(manifest, line);) {
            std::istringstream fields(line);
            std::string sha, device, path;
            if (std::getline(fields, sha, '\t') && std::getline(fields, device, '\t') &&
                std::getline(fields, path)) {
                m_files[device].push_back({sha, path});
            }
        }
        ASSERT_EQ(::setenv("SIMMAC_ROOT", m_mac.c_str(), 1), 0);
        const std::string data = m_mac + "/run/fbtest";
        ASSERT_EQ(::mkdir((m_mac + "/run").c_str(), 0700) == 0 || errno == EEXIST, true);
        ASSERT_EQ(::mkdir(data.c_str(), 0700), 0);
        _STUB_INIT_PARAMS params{};
        ASSERT_LT(data.size(), sizeof params.dataDirectory);
        std::memcpy(params.dataDirectory, data.c_str(), data.size());
        ASSERT_EQ(stubInit(kStubInitIgnoreSIP | kStubInitNoRestartWork, &params), 0u);
        m_started = true;
        RegisterFBVolumes();
    }
    void TearDown() override {
        FB::g_RWBlockCache._ClearCache();
        FB::g_RWBlockCache.SetSource(nullptr, nullptr);
        if (m_started) {
            stubDone();
        }
        ::unsetenv("SIMMAC_ROOT");
    }

    TempDir m_dir;
    std::string m_mac;
    std::map<std::string, std::vector<ManifestFile>> m_files;
    bool m_started = false;
};

TEST_F(VolumesOnAMac, EveryManifestFileReadsBackThroughItsVolumePath) {
    ASSERT_EQ(m_files.size(), 3u);
    std::map<std::string, std::string> paths;
    for (const char* bsd : {"disk0s1", "disk0s2", "disk0s3"}) {
        std::string volume;
        ASSERT_EQ(FBVolumePathOfBsdName(bsd, &volume), 0u) << bsd;
        paths[bsd] = volume;
    }
    // GPT partitions: primary, their entry number twice.
    EXPECT_EQ(paths["disk0s1"], "voz://disk0.part1.partlog1.primaryyes");
    EXPECT_EQ(paths["disk0s3"], "voz://disk0.part3.partlog3.primaryyes");
    EXPECT_EQ(FBVolumePathOfBsdName("/dev/disk0s2", &paths["dev"]), 0u);
    EXPECT_EQ(paths["dev"], paths["disk0s2"]);

    const std::string copy = m_dir / "copy";
    CSmartPtr<FB::CMetaStorage> storage = new FB::CMetaStorage();
    size_t read = 0;
    for (const auto& [bsd, files] : m_files) {
        SCOPED_TRACE(bsd);
        ASSERT_EQ(paths.count(bsd), 1u);
        for (const ManifestFile& f : files) {
            CSmartPtr<FB::IFileSystemObject> object;
            ASSERT_EQ(storage->BindToFSObject(paths[bsd] + f.path, &object), 0u) << f.path;
            CSmartPtr<FB::IFile> file;
            ASSERT_EQ(file.QueryFrom(object.get(), FB::IID_IFile), 0u);
            ASSERT_EQ(file->Open(FB::kAccessReadForBackup, 0), 0u) << f.path;
            std::ofstream out(copy, std::ios::binary | std::ios::trunc);
            std::vector<char> buffer(65536);
            for (;;) {
                uint32_t n = uint32_t(buffer.size());
                ASSERT_EQ(file->Read(buffer.data(), &n, FB::kCurrentPosition), 0u) << f.path;
                if (n == 0) {
                    break;
                }
                out.write(buffer.data(), n);
            }
            out.close();
            EXPECT_EQ(plat::testing::Sha256Of(copy), f.sha) << f.path;
            ++read;
        }
    }
    EXPECT_GT(read, 10u);
}

TEST_F(VolumesOnAMac, NamesThatNameNoPartition) {
    std::string volume = "left";
    EXPECT_EQ(FBVolumePathOfBsdName("disk0s9", &volume), api::kFbNotFound);
    EXPECT_TRUE(volume.empty());
    EXPECT_EQ(FBVolumePathOfBsdName("disk7s1", &volume), api::kFbNotFound);
    for (const char* bad : {"disk0", "disk0s0", "disk0s1x", "sda1", "", "disks1"}) {
        EXPECT_EQ(FBVolumePathOfBsdName(bad, &volume), api::kFbBadPath) << bad;
    }
    EXPECT_EQ(FBVolumePathOfBsdName(nullptr, &volume), api::kFbInvalidPointer);
    EXPECT_EQ(FBVolumePathOfPartition(nullptr, &volume), api::kFbVolumeFailed);
    // A volume path of no partition binds to nothing.
    CSmartPtr<FB::CMetaStorage> storage = new FB::CMetaStorage();
    CSmartPtr<FB::IFileSystemObject> object;
    EXPECT_EQ(storage->BindToFSObject("voz://disk0.part9.partlog9.primaryyes/x", &object),
              api::kFbVolumeFailed);
    EXPECT_EQ(storage->BindToFSObject("voz://disk5.part1.partlog1.primaryyes/x", &object),
              api::kFbVolumeFailed);
}

// The engine started on a machine of its own whose disk0 is an MBR disk
// made by sfdisk: two primary FAT partitions and two logical ones, each
// with a file of its own put there by mcopy.
TEST(VolumesOnMbr, LogicalPartitionsAreNamedAndReachedByTheirPath) {
    ORV_REQUIRE_TOOL("sfdisk", "mkfs.vfat", "mcopy");
    plat::testing::TestMachine machine;
    const std::string disk = machine / "disks/disk0.img";
    const std::string quoted = plat::testing::Quote(disk);
    struct Part {
        const char* bsd;
        uint64_t start, sectors;
        const char* path;
    };
    // The part number is the volume's place on the disk; the logical number
    // of a logical partition counts from its first.
    const Part parts[] = {{"disk0s1", 2048, 16384, ".partlog1.primaryyes"},
                          {"disk0s2", 18432, 16384, ".partlog2.primaryyes"},
                          {"disk0s5", 36864, 16384, ".partlog1.primaryno"},
                          {"disk0s6", 55296, 16384, ".partlog2.primaryno"}};
    std::string script = "mkdir -p " + plat::testing::Quote(machine / "disks") +
                         " && truncate -s 64M " + quoted +
                         " && printf 'label: dos\\n2048,16384,c\\n18432,16384,c\\n34816,,5\\n"
                         "36864,16384,c\\n55296,16384,c\\n' | sfdisk -q " +
                         quoted;
    std::string out;
    ASSERT_EQ(plat::testing::RunShell(script, &out), 0) << out;
    ASSERT_EQ(plat::testing::RunShell("sfdisk -d " + quoted, &out), 0);
    for (const Part& p : parts) {
        const std::string text = std::string("the file of ") + p.bsd + "\n";
        ASSERT_TRUE(plat::testing::WriteFile(machine / "f.txt", text));
        ASSERT_EQ(plat::testing::RunShell("mkfs.vfat --offset " + std::to_string(p.start) + " " +
                                              quoted + " " + std::to_string(p.sectors / 2) +
                                              " >/dev/null 2>&1 && mcopy -i " + quoted + "@@" +
                                              std::to_string(p.start * 512) + " " +
                                              plat::testing::Quote(machine / "f.txt") + " ::/f.txt",
                                          &out),
                  0)
            << out;
    }
    const std::string data = machine / "run/fbtest";
    ASSERT_EQ(plat::testing::RunShell("mkdir -p " + plat::testing::Quote(data)), 0);
    _STUB_INIT_PARAMS params{};
    std::memcpy(params.dataDirectory, data.c_str(), data.size());
    ASSERT_EQ(stubInit(kStubInitIgnoreSIP | kStubInitNoRestartWork, &params), 0u);
    RegisterFBVolumes();
    {
        CSmartPtr<FB::CMetaStorage> storage = new FB::CMetaStorage();
        for (const Part& p : parts) {
            SCOPED_TRACE(p.bsd);
            std::string volume;
            EXPECT_EQ(FBVolumePathOfBsdName(p.bsd, &volume), 0u);
            EXPECT_EQ(volume.rfind("voz://disk0.part", 0), 0u) << volume;
            EXPECT_EQ(volume.substr(volume.find(".partlog")), p.path);
            CSmartPtr<FB::IFileSystemObject> object;
            ASSERT_EQ(storage->BindToFSObject(volume + "/f.txt", &object), 0u);
            CSmartPtr<FB::IFile> file;
            ASSERT_EQ(file.QueryFrom(object.get(), FB::IID_IFile), 0u);
            ASSERT_EQ(file->Open(FB::kAccessRead, 0), 0u);
            char buffer[64];
            uint32_t n = sizeof buffer;
            ASSERT_EQ(file->Read(buffer, &n, FB::kCurrentPosition), 0u);
            EXPECT_EQ(std::string(buffer, n), std::string("the file of ") + p.bsd + "\n");
        }
        // The extended container is no volume.
        std::string volume;
        EXPECT_EQ(FBVolumePathOfBsdName("disk0s3", &volume), api::kFbNotFound);
    }
    FB::g_RWBlockCache._ClearCache();
    FB::g_RWBlockCache.SetSource(nullptr, nullptr);
    stubDone();
}

}  // namespace
