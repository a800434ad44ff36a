// Mounting, unmounting and renaming partitions of the sample Boot Camp
// machine through the engine, checked against the mounts and requests the
// simulated Mac's disk arbitration records under run/.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "diskarb/diskarb.h"
#include "entry/stub1man.h"
#include "macxio/bio.h"
#include "orv/acts.h"
#include "stub1/bad_block_map.h"
#include "stub1/comp.h"
#include "stub1/disk.h"
#include "stub1/part.h"
#include "stub1/testing/fake_layers.h"
#include "stub_entry_fixture.h"
#include "testing/sample_machine.h"
#include "testing/tools.h"
#include "volumes/volumes.h"

namespace {

using I = _PARTITION_INFO;

// Runs each test against an engine started on the sample disks. The engine's write switch and
// layer table are global, so the fixture saves them and puts them back; tests may then replace
// single layers freely.
class Mounts : public StubEntry {
protected:
    void SetUp() override {
        StubEntry::SetUp();
        const std::string missing = plat::testing::MissingTool(plat::testing::SampleMacTools());
        if (!missing.empty()) {
            ORV_TOOL_MISSING(missing + " is not installed");
        }
        std::string why;
        // The sample disks must be in place before stubInit, because the tests look up partitions
        // in the model the engine holds after it.
        ASSERT_TRUE(m_mac.UseSampleDisks(&why)) << why;
        ASSERT_EQ(stubInit(kStubInitIgnoreSIP, m_params), 0u);
        WrapEngineLayers();
        m_writeEnable = CBaseObj::m_writeEnable;
        // The copy is taken after WrapEngineLayers, so a test that assigns m_savedLayers back gets
        // the table as it stood after wrapping.
        m_savedLayers = TestLayers();
        CBaseObj::m_writeEnable = 1;
    }
    // The globals go back before the base class tears down, so its teardown does not run with a
    // test's fake layers.
    void TearDown() override {
        CBaseObj::m_writeEnable = m_writeEnable;
        TestLayers() = m_savedLayers;
        StubEntry::TearDown();
    }

    // The partition whose BSD name is `bsd` ("disk0s3").
    static CPartition* Part(const std::string& bsd) {
        CComputer* comp = CStubMan::m_pMan->GetComputer();
        for (CBaseObj* o = comp->GetHead(); o; o = comp->GetNextObj(o)) {
            auto* disk = static_cast<CDisk*>(o);
            for (CPartition* p = disk->GetFirstNotFreePartition(); p;
                 p = disk->GetNextNotFreePartition(p)) {
                I info;
                std::memset(info.raw, 0, sizeof info.raw);
                if (p->GetInfo(&info, 0, 0, 0) != 0) {
                    continue;
                }
                char name[257];
                info.Text(I::kOffDeviceName, sizeof name, name);
                if (bsd == name) {
                    return p;
                }
            }
        }
        return nullptr;
    }
    // Asks the system side, not the partition, so tests can compare it with GetMountPath. An empty
    // string means not mounted.
    static std::string Point(const std::string& bsd) {
        return plat::volumes::MountPoint(bsd).value_or("");
    }
    static size_t Requests(const std::string& operation) {
        size_t n = 0;
        for (const auto& r : plat::da::Requests()) {
            n += r.operation == operation;
        }
        return n;
    }
    // A path shorter than kPathSize ends in a zero left by the memset. One of kPathSize bytes or
    // more fills the field with no terminator, which the bad-path test relies on.
    static _MOUNT_PARAMS Record(const std::string& path, bool unmount = false) {
        _MOUNT_PARAMS m;
        std::memset(m.raw, 0, sizeof m.raw);
        std::memcpy(m.raw + _MOUNT_PARAMS::kOffPath, path.data(),
                    std::min(path.size(), _MOUNT_PARAMS::kPathSize));
        m.set_u8(_MOUNT_PARAMS::kOffDismount, unmount ? 1 : 0);
        return m;
    }

    uint32_t m_writeEnable = 0;
    FakeLayers m_savedLayers{};
};

TEST_F(Mounts, DismountAndAutoMountGoThroughTheSystem) {
    CPartition* bootcamp = Part("disk0s3");
    ASSERT_NE(bootcamp, nullptr);
    ASSERT_TRUE(bootcamp->IsNTFS());
    ASSERT_EQ(Point("disk0s3"), "/Volumes/BOOTCAMP");
    EXPECT_STREQ(bootcamp->GetMountPath(), "/Volumes/BOOTCAMP");
    // The low byte follows the slice number and the high byte is 1 for disk 0: disk0s3 gives
    // 0x0103 and disk0s1, further down, 0x0101.
    EXPECT_EQ(bootcamp->GetLetterFromSystem(), 0x0103) << "the device word of its place";

    // A locked partition is left alone.
    CBaseObj::m_lockEnable = 1;
    // The fake reports success with a null handle, so the partition counts as locked though
    // nothing real is held.
    TestLayers().lockForWrite = [](const char*, int, void** handle) -> uint32_t {
        *handle = nullptr;
        return 0;
    };
    TestLayers().unlock = [](void*) {};
    ASSERT_EQ(bootcamp->LockToWriteEx(0, 0), 0u);
    ASSERT_TRUE(bootcamp->IsLocked());
    // Counting starts from zero here, so the later totals of 1 belong to this test's own calls.
    plat::da::ClearRequests();
    EXPECT_EQ(bootcamp->Dismount(), 0u);
    EXPECT_EQ(Point("disk0s3"), "/Volumes/BOOTCAMP");
    EXPECT_EQ(Requests("unmount"), 0u);
    // Unlocking comes before the layers are restored, so the null handle can only meet the empty
    // unlock above.
    bootcamp->UnLockEx();
    TestLayers() = m_savedLayers;

    EXPECT_EQ(bootcamp->Dismount(), 0u);
    EXPECT_EQ(Point("disk0s3"), "");
    EXPECT_STREQ(bootcamp->GetMountPath(), "");
    EXPECT_EQ(Requests("unmount"), 1u);
    EXPECT_EQ(bootcamp->Dismount(), 0u) << "not mounted: nothing to do";
    EXPECT_EQ(Requests("unmount"), 1u);

    // Planning changes the model alone.
    CBaseObj::m_writeEnable = 0;
    EXPECT_EQ(bootcamp->AutoMount(), 0u);
    EXPECT_STREQ(bootcamp->GetMountPath(), "");
    _MOUNT_PARAMS planned = Record("/mnt/disk/disk0s3");
    EXPECT_EQ(bootcamp->Mount(&planned, 0), 0u);
    EXPECT_STREQ(bootcamp->GetMountPath(), "/mnt/disk/disk0s3");
    EXPECT_EQ(Point("disk0s3"), "");
    EXPECT_EQ(bootcamp->Dismount(), 0u);
    EXPECT_STREQ(bootcamp->GetMountPath(), "");
    EXPECT_EQ(Requests("mount"), 0u);

    // The system mounts where it chooses, and the partition keeps that.
    CBaseObj::m_writeEnable = 1;
    EXPECT_EQ(bootcamp->AutoMount(), 0u);
    EXPECT_EQ(Point("disk0s3"), "/Volumes/BOOTCAMP");
    EXPECT_STREQ(bootcamp->GetMountPath(), "/Volumes/BOOTCAMP");
    EXPECT_EQ(Requests("mount"), 1u);
    EXPECT_EQ(bootcamp->AutoMount(), 0u) << "mounted: nothing to do";
    EXPECT_EQ(Requests("mount"), 1u);
    EXPECT_EQ(Part("disk0s1")->GetLetterFromSystem(), 0x0101);
    // One sector past the partition's start already finds nothing: the lookup matches exact
    // starts, not ranges. 256 is the answer for not found.
    EXPECT_EQ(LGetSysD(0, bootcamp->GetStart() + 1), 256u) << "no partition begins there";
    EXPECT_EQ(LGetSysD(9, 0), 256u) << "no such disk";
}

// A failed mount is an error only for a file system the system can mount;
// it never leaves a mount path.
TEST_F(Mounts, FailedMountFollowsTheMountabilityRule) {
    // These are static because a lambda without captures can still read static locals, which lets
    // the loop change the answers between cases.
    static bool s_library = false;
    static bool s_own = false;
    static uint32_t s_ownCode = 0;
    // The library's kind has its own code, and any other code counts only if it is the tested
    // partition's. For disk0s3 with library true and own false, kFsVozdVolume answers 1 and the
    // NTFS code 0, yet the failed mount is still an error.
    TestLayers().isFsMountable = [](uint32_t code) -> int {
        return code == kFsVozdVolume ? s_library : (code == s_ownCode && s_own);
    };
    struct Case {
        const char* bsd;
        bool library, own;
        uint32_t want;
    };
    const Case cases[] = {
        {"disk0s3", true, false, kBioErrCannotMount},  // NTFS through the library's driver
        {"disk0s3", false, true, kBioErrCannotMount},  // NTFS by the system itself
        {"disk0s3", false, false, 0},                  // NTFS the system cannot mount
        {"disk0s1", false, true, kBioErrCannotMount},  // FAT
        {"disk0s1", true, false, 0},                   // the library's kind counts for NTFS only
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.bsd) + " library " + std::to_string(c.library) + " own " +
                     std::to_string(c.own));
        CPartition* p = Part(c.bsd);
        ASSERT_NE(p, nullptr);
        // The partition must be unmounted first, since AutoMount on a mounted one returns 0
        // without asking the system.
        ASSERT_EQ(p->Dismount(), 0u);
        ASSERT_EQ(Point(c.bsd), "");
        // Makes the simulated disk arbitration refuse mounts of this one device; for disk0s3 the
        // key is "mount:disk0s3".
        m_mac.WriteFile("run/diskarb.json",
                        std::string(R"({"dissent": {"mount:)") + c.bsd + R"(": "0xF8DA0008"}})");
        s_library = c.library;
        s_own = c.own;
        s_ownCode = p->GetFSType();
        EXPECT_EQ(p->AutoMount(), c.want);
        EXPECT_STREQ(p->GetMountPath(), "") << "a failed mount leaves no path";
        EXPECT_EQ(Point(c.bsd), "");
        // Clearing the refusal keeps it out of the next case and lets the mount after the loop
        // succeed.
        m_mac.WriteFile("run/diskarb.json", "{}");
    }
    // The last case left the layer saying that FAT is not mountable, yet this mount works: the
    // rule decides only how a failure is reported.
    EXPECT_EQ(Part("disk0s1")->AutoMount(), 0u);
    EXPECT_EQ(Point("disk0s1"), "/Volumes/EFI");
    EXPECT_STREQ(Part("disk0s1")->GetMountPath(), "/Volumes/EFI");
}

// A mount path the partition could not keep whole, or one that leaves its
// folder, is refused before the system is asked.
TEST_F(Mounts, BadMountPathsAreRefusedWhole) {
    CPartition* efi = Part("disk0s1");
    ASSERT_NE(efi, nullptr);
    ASSERT_EQ(Point("disk0s1"), "");
    // 5 bytes of "/mnt/" and 250 letters make 255, the longest path accepted; one more byte must
    // be refused, not shortened.
    const std::string longest = "/mnt/" + std::string(250, 'a');
    ASSERT_EQ(longest.size(), 255u);
    struct Case {
        std::string path;
        uint32_t want;
    };
    const Case cases[] = {
        {longest + "b", api::kEngBadParam},                               // 256 bytes: never cut
        {std::string(_MOUNT_PARAMS::kPathSize, 'x'), api::kEngBadParam},  // no terminator
        {"mnt/disk/efi", api::kEngBadParam},                              // relative
        {"", api::kEngBadParam},
        {"/mnt/../etc", api::kEngBadParam},
        {"/mnt/disk/..", api::kEngBadParam},
        {"/mnt/..x/a..", 0},  // dots inside names are names
        {longest, 0},
    };
    CBaseObj::m_writeEnable = 0;  // the accepted ones are kept as asked
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path.substr(0, 40) + " (" + std::to_string(c.path.size()) + ")");
        _MOUNT_PARAMS m = Record(c.path);
        EXPECT_EQ(efi->Mount(&m, 0), c.want);
        EXPECT_STREQ(efi->GetMountPath(), c.want == 0 ? c.path.c_str() : "");
        // Dismount clears the kept path, so a refused case after an accepted one really finds an
        // empty path.
        ASSERT_EQ(efi->Dismount(), 0u);
    }
    // The refused paths are tried again with writing on. Zero mount requests then proves that the
    // check runs before the system is asked, not that planning suppressed the call.
    CBaseObj::m_writeEnable = 1;
    plat::da::ClearRequests();
    for (const Case& c : cases) {
        if (c.want != 0) {
            _MOUNT_PARAMS m = Record(c.path);
            EXPECT_EQ(efi->Mount(&m, 0), c.want);
        }
    }
    EXPECT_EQ(Requests("mount"), 0u);
    EXPECT_EQ(Point("disk0s1"), "");
    EXPECT_EQ(efi->Mount(nullptr, 0), api::kEngBadParam);
}

// The mount act: the partition named at 14, the short record the act
// allows, and a mount point that does not end inside the record.
TEST_F(Mounts, MountActOverTheRecord) {
    CPartition* bootcamp = Part("disk0s3");
    ASSERT_NE(bootcamp, nullptr);
    ObjID_tag id{};
    ASSERT_EQ(bootcamp->GetID(&id), 0u);
    // The fixed part takes 348 bytes, with the unmount flag at 347, and the path starts at 348.
    // 349 bytes therefore hold an empty path with its terminator.
    std::vector<uint8_t> record(349, 0);
    std::memcpy(record.data() + 14 + 8, &id, sizeof id);
    record[347] = 1;  // unmount
    EXPECT_EQ(stubAct(0, 167, record.data(), record.size()), 0u);
    EXPECT_EQ(Point("disk0s3"), "");
    EXPECT_STREQ(bootcamp->GetMountPath(), "");

    record[347] = 0;
    const std::string path = "/mnt/disk/disk0s3";
    // The path has 17 bytes, so the record is 365 long and ends without a zero; adding one makes
    // 366, and the same request is accepted.
    record.resize(348 + path.size());
    std::memcpy(record.data() + 348, path.data(), path.size());  // no terminator
    EXPECT_EQ(stubAct(0, 167, record.data(), record.size()), api::kEngBadParam);
    EXPECT_EQ(Point("disk0s3"), "");
    record.push_back(0);
    EXPECT_EQ(stubAct(0, 167, record.data(), record.size()), 0u);
    // The act succeeds although the system mounted the volume somewhere other than the path asked
    // for, and the partition reports the real place.
    EXPECT_EQ(Point("disk0s3"), "/Volumes/BOOTCAMP");
    EXPECT_STREQ(bootcamp->GetMountPath(), "/Volumes/BOOTCAMP");
    EXPECT_NE(stubAct(0, 167, record.data(), 348), 0u) << "too short";
}

// The disk-layout acts and the hand-over of the bad-sector maps.
TEST_F(Mounts, DiskLayoutActsAndTheMaps) {
    CComputer* comp = CStubMan::m_pMan->GetComputer();
    auto* disk = static_cast<CDisk*>(comp->GetHead());
    ASSERT_NE(disk, nullptr);
    _DISK_LAYOUT layout;
    // The 0xEE fill makes sure that the zeros checked below were written by the act and are not
    // leftovers.
    std::memset(&layout, 0xEE, sizeof layout);
    layout.disk.handle = disk->GetHandle();
    ASSERT_EQ(disk->GetID(&layout.disk.id), 0u);
    EXPECT_EQ(stubAct(0, 24, &layout, sizeof layout), 0u);
    EXPECT_EQ(layout.style, 0) << "a Boot Camp disk keeps a hybrid MBR";
    EXPECT_EQ(layout.dynamicKind, 0);
    layout.style = 1;
    EXPECT_EQ(stubAct(0, 25, &layout, sizeof layout), api::kEngBadParam) << "a disk in use";
    EXPECT_NE(stubAct(0, 24, &layout, sizeof layout - 1), 0u);

    uint64_t pointer = 0;
    EXPECT_EQ(stubAct(0, 533, &pointer, sizeof pointer), 0u);
    ASSERT_NE(CStubMan::m_pBadBlockMaps, nullptr);
    // The act returns the address of the engine's own map object as a 64-bit number, so the
    // caller's buffer must have 8 bytes; 4 are refused below.
    EXPECT_EQ(pointer, uint64_t(reinterpret_cast<uintptr_t>(CStubMan::m_pBadBlockMaps)));
    EXPECT_NE(CStubMan::m_pBadBlockMaps->item(disk->GetDiskNumber()), nullptr)
        << "one map for each basic disk";
    EXPECT_EQ(stubAct(0, 533, &pointer, 4), 0x1101Au);
}

// The library cannot write the label of an HFS+ volume it may not lock:
// the system renames the volume instead, and the partition shows the name.
TEST_F(Mounts, HfsLabelFallsBackToTheSystemRename) {
    CPartition* hfs = nullptr;
    // The first of these that exists and is HFS is used, so the device name is read back from the
    // partition for the refusal key later.
    for (const char* bsd : {"disk2s1", "disk0s2"}) {
        if (CPartition* p = Part(bsd); p != nullptr && p->IsHFS()) {
            hfs = p;
            break;
        }
    }
    ASSERT_NE(hfs, nullptr);
    I info;
    std::memset(info.raw, 0, sizeof info.raw);
    ASSERT_EQ(hfs->GetInfo(&info, 0, 0, 0), 0u);
    char name[257];
    info.Text(I::kOffDeviceName, sizeof name, name);
    const std::string bsd = name;
    CBaseObj::m_lockEnable = 1;
    // Failing the lock is what pushes ChangeLabel from the library's own write to the system
    // rename.
    TestLayers().lockForWrite = [](const char*, int, void**) -> uint32_t {
        return kBioErrRestartNeeded;
    };
    plat::da::ClearRequests();
    uint8_t label[] = "Renamed Volume";
    EXPECT_EQ(hfs->ChangeLabel(label), 0u);
    EXPECT_EQ(Requests("rename"), 1u);
    EXPECT_STREQ(hfs->GetLabel(), "Renamed Volume");

    // When the system refuses too, the library's answer stands.
    m_mac.WriteFile("run/diskarb.json", R"({"dissent": {"rename:)" + bsd + R"(": "0xF8DA0008"}})");
    uint8_t other[] = "Other";
    EXPECT_NE(hfs->ChangeLabel(other), 0u);
    // A failed rename must leave the label in the model as it was.
    EXPECT_STREQ(hfs->GetLabel(), "Renamed Volume");
}

}  // namespace
