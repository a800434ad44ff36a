// Connection of archive drives into the model, the image check of an item
// and the mount answers, over a stand-in for the entry's drive services.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "orv/acts.h"
#include "stub1/log_file.h"
#include "stub1/testing/model_fixture.h"
#include "stub1/vdarc/vdarcsuppop_check.h"

using namespace VD_ArcSuppOp;

namespace {

using Loc = _VIRTUAL_DRIVE_LOCATOR;

// Writes a locator in place: the type, then the path with its NUL into the field that belongs to
// that type, kOffDisk for kind 2 and kOffFilePath for others. The caller must pass a path that
// fits the field together with its NUL.
void SetPath(uint8_t* loc, uint32_t kind, const std::string& path) {
    std::memcpy(loc + Loc::kOffType, &kind, 4);
    const size_t at = kind == 2 ? Loc::kOffDisk : Loc::kOffFilePath;
    std::memcpy(loc + at, path.c_str(), path.size() + 1);
}

// The entry's manager as the archive code sees it: a scripted connection
// and a scripted check per image.
class FakeDrives final : public IVDArcDriveServices {
public:
    // The call and the request length are recorded before the scripted failure, so tests can count
    // refused connections too. On failure the request is left as it came.
    uint32_t ConnectVHDs(CModelRoot*, void* request, size_t length) override {
        ++connects;
        lengths.push_back(length);
        if (connectResult != 0) {
            return connectResult;
        }
        auto* b = static_cast<uint8_t*>(request);
        uint32_t count;
        std::memcpy(&count, b + _VIRTUAL_DRIVES_INFO::kOffDisksNumber, 4);
        for (uint32_t i = 0; i < count; ++i) {
            // Handles are matched to drives by position. A script shorter than the request gives
            // the remaining drives handle 0, which stands for a drive that got no disk.
            const uint64_t h = i < handles.size() ? handles[i] : 0;
            std::memcpy(
                b + _VIRTUAL_DRIVES_INFO::kOffLocations + i * sizeof(Loc) + Loc::kOffDiskHandle, &h,
                8);
        }
        return 0;
    }
    uint32_t DisconnectVHDs(CModelRoot*, CDisk**, size_t count) override {
        disconnected += count;
        return 0;
    }
    // Path and password are copied into strings because the request belongs to the caller and need
    // not outlive the call.
    uint32_t CheckVHD(CModelRoot*, void* request, CLogFile*) override {
        const auto* b = static_cast<const uint8_t*>(request);
        checked.push_back(VD_ArcSuppOp_DrivePath(
            reinterpret_cast<const Loc*>(b + _VIRTUAL_DRIVE_INFO::kOffDriveLocation)));
        passwords.push_back(reinterpret_cast<const char*>(b + _VIRTUAL_DRIVE_INFO::kOffPassword));
        uint32_t mode;
        std::memcpy(&mode, b + _VIRTUAL_DRIVE_INFO::kOffOpenMode, 4);
        modes.push_back(mode);
        // The path was pushed above, so size() - 1 is the index of this call: the second call
        // reads checkResults[1]. Calls beyond the script succeed.
        return checked.size() - 1 < checkResults.size() ? checkResults[checked.size() - 1] : 0;
    }

    uint32_t connectResult = 0;
    std::vector<uint64_t> handles;
    std::vector<uint32_t> checkResults;
    int connects = 0;
    size_t disconnected = 0;
    std::vector<size_t> lengths;
    std::vector<std::string> checked;
    std::vector<std::string> passwords;
    std::vector<uint32_t> modes;
};

class ArcDrives : public ModelFixtureOn<TestModelRoot> {
protected:
    void SetUp() override {
        ModelFixtureOn<TestModelRoot>::SetUp();
        BringUp();
        // The services pointer is global and refers to a member of this fixture, so TearDown has
        // to clear it before the fixture goes away.
        VD_ArcSuppOp_SetDriveServices(&m_fake);
        m_disk = Build(Truncated("disk.img", 8));
        ASSERT_NE(m_disk, nullptr);
        m_log = new CLogFile("check.log", 0, 0, 0);
    }
    void TearDown() override {
        // The log is created last in SetUp, so it is still null here when the disk assertion there
        // failed; gtest runs TearDown in that case as well.
        if (m_log != nullptr) {
            delete m_log;
        }
        VD_ArcSuppOp_SetDriveServices(nullptr);
        ModelFixtureOn<TestModelRoot>::TearDown();
    }
    std::string Text() {
        // Lines still buffered in the log would be missing from the file without this flush.
        m_log->Flush(nullptr, 1);
        return Normalise(ReadFile(LogPath("check.log")));
    }
    // A connect request for `paths`, room for all their locators.
    std::vector<uint8_t> Request(const std::vector<std::string>& paths) {
        // The disk count in the header stays zero here. FakeDrives hands out handles only for that
        // many drives, so the connecting code has to fill in the count from its own argument.
        std::vector<uint8_t> r(_VIRTUAL_DRIVES_INFO::kOffLocations + paths.size() * sizeof(Loc), 0);
        for (size_t i = 0; i < paths.size(); ++i) {
            SetPath(r.data() + _VIRTUAL_DRIVES_INFO::kOffLocations + i * sizeof(Loc), 1, paths[i]);
        }
        return r;
    }
    static _VIRTUAL_DRIVES_INFO* As(std::vector<uint8_t>& r) {
        // A view, not a copy: the vector must outlive the pointer and must not be resized while it
        // is in use.
        return reinterpret_cast<_VIRTUAL_DRIVES_INFO*>(r.data());
    }

    FakeDrives m_fake;
    CDisk* m_disk = nullptr;
    CLogFile* m_log = nullptr;
};

TEST_F(ArcDrives, ConnectedDrivesComeBackAsDisksInRequestOrder) {
    auto r = Request({"/a/hdd-0.vhdx", "/a/hdd-1.vhdx"});
    // One model disk answers for both drives, so the log lines below are what tells the two apart.
    m_fake.handles = {m_disk->GetHandle(), m_disk->GetHandle()};
    CDisk* disks[2] = {};
    ASSERT_EQ(VD_ArcSuppOp_ConnectVHDs(m_man.get(), As(r), disks, 2, m_log, true, true), 0u);
    EXPECT_EQ(disks[0], m_disk);
    EXPECT_EQ(disks[1], m_disk);
    // The length handed on covers the 265-byte header and one locator per drive.
    EXPECT_EQ(m_fake.lengths, std::vector<size_t>{265 + 2 * sizeof(Loc)});
    const std::string n = std::to_string(m_disk->GetDiskNumber());
    EXPECT_EQ(Text(), "[PID]: Connect virtual drive '/a/hdd-0.vhdx' (1 of 2) to disk " + n +
                          " ... Ok\n"
                          "[PID]: Connect virtual drive '/a/hdd-1.vhdx' (2 of 2) to disk " +
                          n + " ... Ok\n\n");
}

TEST_F(ArcDrives, ADriveWithoutDiskStopsTheStoring) {
    auto r = Request({"/a/hdd-0.vhdx", "/a/hdd-1.vhdx", "/a/hdd-2.vhdx"});
    // Only the middle drive has no disk. The third has a valid handle, yet its slot must stay
    // null, because storing ends at the first drive that cannot be found.
    m_fake.handles = {m_disk->GetHandle(), 0, m_disk->GetHandle()};
    CDisk* disks[3] = {};
    EXPECT_EQ(VD_ArcSuppOp_ConnectVHDs(m_man.get(), As(r), disks, 3, m_log, true, false), 0x10022u);
    EXPECT_EQ(disks[0], m_disk);
    EXPECT_EQ(disks[1], nullptr);
    EXPECT_EQ(disks[2], nullptr);
    const std::string text = Text();
    // 4294967295 is -1 as an unsigned 32-bit number, shown where there is no disk number to give.
    EXPECT_NE(text.find("\n[PID]: !!!Error: Connect virtual drive '/a/hdd-1.vhdx' (2 of 3) to disk "
                        "4294967295 ... Failed (Result = 0x10022, \"orvsdk/src/stub1/vdarc/"
                        "vdarcsuppop_check\", line "),
              std::string::npos)
        << text;
    EXPECT_EQ(text.find("... Ok"), std::string::npos) << "no drive lines without logEachDrive";
}

TEST_F(ArcDrives, AFailedConnectionNamesEveryDrive) {
    // The first path carries a user and password before the '?'. The log may show only what
    // follows it, which the last check of this test confirms by searching for "pw".
    auto r = Request({"smb://u:pw?\\\\srv/a/hdd-0.vhdx", "/a/hdd-1.vhdx"});
    m_fake.connectResult = 0x1001B;
    CDisk* disks[2] = {};
    EXPECT_EQ(VD_ArcSuppOp_ConnectVHDs(m_man.get(), As(r), disks, 2, m_log, true, true), 0x1001Bu);
    EXPECT_EQ(disks[0], nullptr);
    const std::string text = Text();
    // Position 0 is required, so nothing may precede these lines. The connection fails for the
    // request as a whole, so each path is listed ahead of the single error.
    EXPECT_EQ(text.find("[PID]: Virtual drive path '\\\\srv/a/hdd-0.vhdx' (1 of 2) is given ...\n"
                        "[PID]: Virtual drive path '/a/hdd-1.vhdx' (2 of 2) is given ...\n"
                        "\n"
                        "[PID]: !!!Error: Connect virtual drives ... Failed (Result = 0x1001b, "),
              0u)
        << text;
    EXPECT_EQ(text.find("pw"), std::string::npos);
}

TEST_F(ArcDrives, NoDrivesConnectsNothing) {
    CDisk* disks[1] = {};
    // With a count of 0 the null request must not be touched, and the services are not called.
    EXPECT_EQ(VD_ArcSuppOp_ConnectVHDs(m_man.get(), nullptr, disks, 0, m_log, true, true), 0u);
    EXPECT_EQ(m_fake.connects, 0);
    EXPECT_EQ(VD_ArcSuppOp_DisconnectVHDs(m_man.get(), disks, 0), 0u);
    // Nothing was logged, so there is no log file to read.
    EXPECT_EQ(Text(), "<missing>");
    // With no services set, a real request fails with the same 0x10022 as a drive without a disk,
    // and a null log is accepted. TearDown clears the pointer again, which does no harm.
    VD_ArcSuppOp_SetDriveServices(nullptr);
    auto r = Request({"/a/x.vhdx"});
    EXPECT_EQ(VD_ArcSuppOp_ConnectVHDs(m_man.get(), As(r), disks, 1, nullptr, false, false),
              0x10022u);
}

TEST_F(ArcDrives, TheCheckStopsAtTheFirstDamagedImage) {
    std::vector<Loc> locs(3);  // all zeros
    SetPath(locs[0].raw, 1, "/a/hdd-0.vhdx");
    // Kind 2 keeps its path in the other field, so this entry also checks that the path is picked
    // by type.
    SetPath(locs[1].raw, 2, "[ds] vm/disk1.vmdk");
    SetPath(locs[2].raw, 1, "/a/hdd-2.vhdx");
    // Results go by order of call: the first image passes, the second returns 0x10018, and the
    // third entry is never reached.
    m_fake.checkResults = {0, 0x10018, 0};
    EXPECT_EQ(VD_ArcSuppOp_CheckVDArcImages(m_man.get(), locs.data(), 3, "pw", m_log), 0x10018u);
    EXPECT_EQ(m_fake.checked, (std::vector<std::string>{"/a/hdd-0.vhdx", "[ds] vm/disk1.vmdk"}));
    EXPECT_EQ(m_fake.passwords, (std::vector<std::string>{"pw", "pw"}));
    // Two entries, one per image checked; open mode and password are the same for each.
    EXPECT_EQ(m_fake.modes, (std::vector<uint32_t>{8, 8}));
    const std::string text = Text();
    EXPECT_EQ(text.find("[PID]: Checking file '/a/hdd-0.vhdx'...\n"
                        "[PID]: Checking file '[ds] vm/disk1.vmdk'...\n"
                        "\n"
                        "[PID]: !!!Error: Checking archive file '[ds] vm/disk1.vmdk' ... Failed, "
                        "\"orvsdk/src/stub1/vdarc/vdarcsuppop_check\", line "),
              0u)
        << text;
    EXPECT_EQ(text.find("hdd-2"), std::string::npos);
}

TEST(ArcIntegrity, RefusalsFollowTheArchiveInformation) {
    // The rows fix which reason wins when several apply. 0xE00000 holds all three flag bits,
    // 0x200000, 0x400000 and 0x800000, and is still let through with 0x81. 0x600000 is 0x200000
    // with 0x400000: allowed 0x00 answers before either is looked at, and with 0x01 the 0x200000
    // bit decides. With none of the bits set the answer is 0x11149.
    const struct {
        uint32_t allowed, flags, code;
    } cases[] = {
        {0x81, 0xE00000, 0},                                   // allowed whatever the flags say
        {0x00, 0x600000, 0x11047},                             // index not reachable comes first
        {0x01, 0x600000, 0x1202F},                             // locked before mounted
        {0x01, 0x400000, 0x11147}, {0x01, 0x800000, 0x11147},  // a neighbour in the chain mounted
        {0x01, 0x000000, 0x11149},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(VD_ArcSuppOp_IntegrityRefusal(c.allowed, c.flags), c.code)
            << std::hex << c.allowed << " " << c.flags;
    }
}

TEST(ArcIntegrity, MountAnswersNotAvailable) {
    // 'E', 'a' and 'Z': either case counts as a letter. The null pointers show that the answer
    // comes without a model, an archive or a log.
    for (unsigned char letter : {0x45, 0x61, 0x5A}) {
        EXPECT_EQ(VD_ArcSuppOp_MountVDArcPart(nullptr, nullptr, nullptr, letter, nullptr, nullptr,
                                              nullptr, nullptr, false, false),
                  0x1004Cu)
            << letter;
    }
    // None of these is a letter: NUL, '1', '[', which directly follows 'Z', and a byte outside
    // ASCII. The last argument is true here as well.
    for (unsigned char value : {0x00, 0x31, 0x5B, 0xC4}) {
        EXPECT_EQ(VD_ArcSuppOp_MountVDArcPart(nullptr, nullptr, nullptr, value, nullptr, nullptr,
                                              nullptr, nullptr, false, true),
                  0x1004Du)
            << int(value);
    }
}

TEST(ArcIntegrity, ShownDrivePaths) {
    Loc loc;
    std::memset(loc.raw, 0, sizeof loc.raw);
    // Type 0 names no path field, so the placeholder is shown, the same as for a null locator.
    EXPECT_STREQ(VD_ArcSuppOp_DrivePath(&loc), "???");
    EXPECT_STREQ(VD_ArcSuppOp_DrivePath(nullptr), "???");
    // A path that fills its field without a NUL stops at the field's end.
    const uint32_t kind = 1;
    std::memcpy(loc.raw + Loc::kOffType, &kind, 4);
    std::memset(loc.raw + Loc::kOffFilePath, 'x', Loc::kFilePathSize);
    // The full field must come back, neither cut by one for a terminator nor continued into the
    // bytes behind it.
    EXPECT_EQ(std::string(VD_ArcSuppOp_DrivePath(&loc)).size(), Loc::kFilePathSize);
}

}  // namespace
