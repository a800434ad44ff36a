// Acts 801 to 810 over a database file the test writes (checked with
// xmllint): the answers of each query as tables, the file read again after
// a failed read, and records too short or pointing outside themselves
// refused before any query reads them.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "core/api/result_codes.h"
#include "entry/stub1man.h"
#include "entry/stub_entry.h"
#include "stub1/p2v/p2v_db.h"
#include "stub1/p2v/testing/p2v_fixture.h"
#include "stub_entry_fixture.h"
#include "testing/tools.h"

namespace {

using namespace p2vrec;

// Two codes stand for failure in these tests. They come back as the act's own result, except that
// act 801 answers 0 and puts the query's code in the first field of its record, and act 802 has no
// room for a code, so its failure shows only as an empty mask.
constexpr uint32_t kBadParam = api::kEngBadParam;
constexpr uint32_t kRead = api::kEngRead;

// A record of exactly its length on the heap, so that a read past it shows.
struct Rec {
    // Zero-filled, so a field a test does not set reaches the act as 0. Tests that must prove an
    // output was written put junk there first.
    explicit Rec(size_t n) : bytes(n, 0) {}
    // Fields go in and out through memcpy because a record's offsets need not suit the alignment
    // of the value. The offset is not checked here: off + 4 (off + 8 for Put64) must stay within
    // the record.
    void Put(size_t off, uint32_t v) { std::memcpy(&bytes[off], &v, 4); }
    void Put64(size_t off, uint64_t v) { std::memcpy(&bytes[off], &v, 8); }
    // Stores only the address. The text it points to must stay alive until the act that reads it
    // has returned.
    void PutPtr(size_t off, const void* p) { Put64(off, reinterpret_cast<uintptr_t>(p)); }
    uint32_t Get(size_t off) const {
        uint32_t v;
        std::memcpy(&v, &bytes[off], 4);
        return v;
    }
    uint64_t Get64(size_t off) const {
        uint64_t v;
        std::memcpy(&v, &bytes[off], 8);
        return v;
    }
    // Returns the pointer held in the record without copying the text, so it is good only as long
    // as the text's owner keeps it; for a drive path that means until FreeDriveLocation.
    const char* Text(size_t off) const {
        return reinterpret_cast<const char*>(static_cast<uintptr_t>(Get64(off)));
    }
    void* data() { return bytes.data(); }
    size_t size() const { return bytes.size(); }
    std::vector<uint8_t> bytes;
};

// Goes straight to the dispatcher with the record's full length, without an engine start. Tests
// that need the claimed length to differ from the real one call ActP2VWizardCodes themselves.
uint32_t Act(int32_t code, Rec& r) {
    return CStubMan::ActP2VWizardCodes(code, r.data(), r.size());
}

// Each test gets its own folder, a fresh copy of the base XML and a new object in the global
// g_P2VDB, which is where the acts find their database.
class P2vActs : public ::testing::Test {
protected:
    void SetUp() override {
        // The log is shared by the tests of the process, so it is emptied first; otherwise a
        // message left by an earlier test could satisfy a search in this one.
        p2vtest::Log().m_text.clear();
        m_path = m_dir / "p2vdb.xml";
        ASSERT_TRUE(plat::testing::WriteFile(m_path, p2vtest::BaseXml()));
        // Making the object does not read the file; the first query that needs it does. A test may
        // therefore still replace the file, or make an object over a path that does not exist,
        // before its first act.
        g_P2VDB = CreateP2vDbOverXml(m_path.c_str(), nullptr);
        ASSERT_NE(g_P2VDB, nullptr);
    }
    // Tests also call this halfway through, to swap the object or to run without one. Setting the
    // global back to null lets the framework's own call at the end find nothing left to destroy.
    void TearDown() override {
        if (g_P2VDB != nullptr) {
            g_P2VDB->Destroy();
            g_P2VDB = nullptr;
        }
    }
    const std::string& Log() const { return p2vtest::Log().m_text; }

    plat::testing::TempDir m_dir;
    std::string m_path;
};

TEST_F(P2vActs, TheFixtureIsWellFormed) {
    ORV_REQUIRE_TOOL("xmllint");
    std::string out;
    EXPECT_EQ(p2vtest::Xmllint(m_path, &out), 0) << out;
}

TEST_F(P2vActs, TargetsAndOses) {
    struct Case {
        uint32_t tlist, targets;
    };
    // The list is a mask, and the answer joins the targets of its bits: 15 is 1 + 2 + 4 + 8, so it
    // gives (1 | 128) | (1 | 2) | 32 | 128, which is 163. A bit with no targets, such as 16, is no
    // error and gives 0.
    for (const Case& c : {Case{1, 1 | 128}, Case{2, 1 | 2}, Case{4, 32}, Case{8, 128}, Case{0, 0},
                          Case{15, 1 | 2 | 32 | 128}, Case{16, 0}}) {
        Rec r(kTargetsSize);
        r.Put(kTargetsTlist, c.tlist);
        // Junk in the output shows that a successful query writes 0 when nothing matches, instead
        // of leaving the field alone.
        r.Put(kTargetsTargets, 0xDEAD);
        ASSERT_EQ(Act(801, r), 0u);
        EXPECT_EQ(r.Get(0), 0u) << c.tlist;  // the query's code
        EXPECT_EQ(r.Get(kTargetsTargets), c.targets) << c.tlist;
    }
    // The whole record is the 4-byte mask of systems, here 0x200404.
    Rec oses(4);
    ASSERT_EQ(Act(802, oses), 0u);
    EXPECT_EQ(oses.Get(0), 0x400u | 0x200000u | 0x4u);
}

TEST_F(P2vActs, OsAndTargetInfo) {
    Rec os(kOsInfoSize);
    os.Put(kOsInfoOs, 0x400);
    ASSERT_EQ(Act(803, os), 0u);
    EXPECT_STREQ(os.Text(kOsInfoName), "Windows 7");
    EXPECT_EQ(os.Get(kOsInfoMinMemory), 512u);
    EXPECT_EQ(os.Get(kOsInfoRecMemory), 1024u);
    EXPECT_EQ(os.Get(kOsInfoMaxMemory), 8192u);
    // An id must name one listed system. 0 and 0x3, which has two bits set, are refused like the
    // unlisted 0x1, and the name stays null.
    for (uint32_t missing : {0x1u, 0x0u, 0x3u}) {
        Rec r(kOsInfoSize);
        r.Put(kOsInfoOs, missing);
        EXPECT_EQ(Act(803, r), kBadParam) << missing;
        EXPECT_EQ(r.Get64(kOsInfoName), 0u);
    }
    EXPECT_NE(Log().find("]Error in p2v DB. GetOSInfo failed. Os id==1, Code = 10060.\n"),
              std::string::npos);

    struct Case {
        uint32_t target, os, code, first, count, recommended;
    };
    // Versions are counted from 0 and target 1 has two. System 0x400 runs only from version 1, so
    // first is 1 and count is 2 - 1 = 1. The recommended version is an index into the whole list,
    // not into the returned range, and is raised from 0 to 1 so that it does not fall before
    // first.
    const Case cases[] = {
        {1, 0, 0, 0, 2, 0},      // any OS: every version
        {1, 0x400, 0, 1, 1, 1},  // from the first version that runs it; recommended raised
        {1, 0x4, 0, 0, 2, 0},        {1, 0x1, 0, 0, 0, 0},  // no version runs it: still 0
        {2, 0, 0, 0, 0, 0},                                 // no versions at all
        {64, 0, kBadParam, 0, 0, 0},
    };
    for (const Case& c : cases) {
        Rec r(kTargetInfoSize);
        r.Put(kTargetInfoTarget, c.target);
        r.Put(kTargetInfoOs, c.os);
        EXPECT_EQ(Act(804, r), c.code) << c.target << " " << c.os;
        EXPECT_EQ(r.Get(kTargetInfoFirst), c.first) << c.target << " " << c.os;
        EXPECT_EQ(r.Get(kTargetInfoCount), c.count) << c.target << " " << c.os;
        EXPECT_EQ(r.Get(kTargetInfoRecommended), c.recommended) << c.target << " " << c.os;
        if (c.code == 0) {
            EXPECT_STREQ(r.Text(kTargetInfoName),
                         c.target == 1 ? "VMware Workstation / VMware Fusion" : "VMware ESX");
        }
    }
}

TEST_F(P2vActs, TargetVersionInfo) {
    Rec r(kVersionInfoSize);
    r.Put(kVersionTarget, 1);
    r.Put(kVersionVersion, 1);
    r.Put(kVersionOs, 0x400);
    r.Put(kVersionDevices, 0x10000);  // kept: the masks add to what was there
    // The device mask is joined to the caller's value: 0x10000 with the offered devices 0x1AF
    // gives 0x101AF. A caller that wants only the offered devices must clear the field first.
    ASSERT_EQ(Act(805, r), 0u);
    EXPECT_STREQ(r.Text(kVersionName), "Workstation 10");
    EXPECT_EQ(r.Get(kVersionMinMemory), 512u);
    EXPECT_EQ(r.Get(kVersionMaxMemory), 8192u);
    EXPECT_EQ(r.Get(kVersionMaxProcessors), 4u);
    EXPECT_EQ(r.Get(kVersionVmFlags), 3u);
    EXPECT_EQ(r.Get(kVersionConfigFormats), 1u | 8u);
    EXPECT_EQ(r.Get(kVersionRecommendedFormat), 1u);
    EXPECT_EQ(r.Get(kVersionDevices), 0x10000u | 1 | 2 | 4 | 8 | 32 | 128 | 256);
    EXPECT_EQ(r.Get(kVersionDefaultDevices), 4u | 32u);
    EXPECT_EQ(r.Get(kVersionDiskController), 4u);  // the default one, not the later SCSI
    EXPECT_EQ(r.Get(kVersionNetworkTypes), 5u);
    EXPECT_EQ(r.Get(kVersionRecommendedNetwork), 4u);
    EXPECT_EQ(r.Get(kVersionDiskTemplate1), 2u);
    EXPECT_EQ(r.Get(kVersionDiskTemplate2), 2u);

    // Without a memory size or processor: the type's defaults, and 0.
    Rec s(kVersionInfoSize);
    s.Put(kVersionTarget, 1);
    s.Put(kVersionVersion, 1);
    s.Put(kVersionOs, 0x200000);
    // This system's entry names no processor, which is logged as a warning and not refused: the
    // act still answers 0, with a maximum of 0 processors.
    ASSERT_EQ(Act(805, s), 0u);
    EXPECT_EQ(s.Get(kVersionMinMemory), 256u);
    EXPECT_EQ(s.Get(kVersionMaxMemory), 1024u);
    EXPECT_EQ(s.Get(kVersionMaxProcessors), 0u);
    EXPECT_EQ(s.Get(kVersionDevices), 2u | 16u);
    EXPECT_EQ(s.Get(kVersionDefaultDevices), 0u);
    EXPECT_EQ(s.Get(kVersionDiskController), 16u);  // no default: the last controller
    EXPECT_NE(Log().find("]Warning in p2v DB. Os doesn't have compatible processor device"),
              std::string::npos);

    // A version past the list, or a target without versions: an empty answer.
    for (uint32_t target : {1u, 2u}) {
        Rec e(kVersionInfoSize);
        // Junk everywhere shows that the empty answer clears every 32-bit field from the minimum
        // memory to the end of the record, the device masks included, although a filled answer
        // adds to those masks.
        std::memset(e.data(), 0x5A, e.size());
        e.Put(kVersionTarget, target);
        e.Put(kVersionVersion, target == 1 ? 2 : 0);
        e.Put(kVersionOs, 0x400);
        ASSERT_EQ(Act(805, e), 0u);
        EXPECT_STREQ(e.Text(kVersionName), "");
        for (size_t off = kVersionMinMemory; off < kVersionInfoSize; off += 4) {
            EXPECT_EQ(e.Get(off), 0u) << off;
        }
    }
    struct Bad {
        uint32_t target, version, os;
    };
    // An unlisted system or an unknown target is an error here, whereas a version past the list is
    // not. Act 806 draws the line elsewhere: it refuses the version and answers 0 for the unlisted
    // system.
    for (const Bad& b : {Bad{1, 1, 0x1}, Bad{64, 0, 0x400}}) {
        Rec e(kVersionInfoSize);
        e.Put(kVersionTarget, b.target);
        e.Put(kVersionVersion, b.version);
        e.Put(kVersionOs, b.os);
        EXPECT_EQ(Act(805, e), kBadParam) << b.target;
    }
}

TEST_F(P2vActs, DriveCreateParams) {
    struct Case {
        uint32_t code, result, vendor;
        uint64_t min, max;
        uint32_t options, attributes, ivendor, iattributes;
    };
    // Sizes are in bytes and need 64 bits: 2199023255552 is 2 TiB and 2190433320960 is 2040 GiB.
    // The last row is a code without an entry, for which the outputs are cleared as well as the
    // act refused.
    const Case cases[] = {
        {2, 0, 3, 1048576, 2199023255552, 3, 1, 0, 0},
        {64, 0, 4, 0x100000, 2190433320960, 0, 256 | 32, 7, 2},
        {1024, kBadParam, 0, 0, 0, 0, 0, 0, 0},
    };
    for (const Case& c : cases) {
        Rec r(kCreateParamsSize);
        std::memset(r.data(), 0, r.size());
        r.Put(kCreateCode, c.code);
        // Options and attributes are replaced, not joined to what the caller left there, unlike
        // the device mask of act 805.
        r.Put(kCreateOptions, 0xFFFF);
        r.Put(kCreateAttributes, 0xFFFF);
        EXPECT_EQ(Act(807, r), c.result) << c.code;
        EXPECT_EQ(r.Get(kCreateVendor), c.vendor);
        EXPECT_EQ(r.Get64(kCreateMinSize), c.min);
        EXPECT_EQ(r.Get64(kCreateMaxSize), c.max);
        EXPECT_EQ(r.Get(kCreateOptions), c.options);
        EXPECT_EQ(r.Get(kCreateAttributes), c.attributes);
        EXPECT_EQ(r.Get(kCreateIntermediaryVendor), c.ivendor);
        EXPECT_EQ(r.Get(kCreateIntermediaryAttributes), c.iattributes);
    }
}

TEST_F(P2vActs, DeviceInfo) {
    struct Case {
        const char* what;
        uint32_t target, version, device, os, code;
        const char* name;
        uint32_t subtypes, defaultSubtype, maxSlots, slots, minQ, maxQ;
    };
    // The name follows from the device type alone, so it is filled in even when the target or
    // version is refused. For the unlisted system 0x1 the highest entry answers: device 16 is
    // found there, while device 4, which system 0x400 has, comes back with zeros and code 0.
    const Case cases[] = {
        {"IDE, the marked default", 1, 1, 4, 0x400, 0, "IDE", 3, 2, 2, 384, 1, 2},
        {"SCSI, none marked: the first", 1, 1, 8, 0x400, 0, "SCSI", 7, 1, 16, 384, 1, 1},
        {"processor", 1, 1, 1, 0x400, 0, "Processor", 7, 2, 0, 0, 1, 4},
        {"not offered", 1, 1, 64, 0x400, 0, "Floppy", 0, 0, 0, 0, 0, 0},
        {"unlisted OS: the highest entry", 1, 1, 16, 0x1, 0, "SATA", 1, 1, 4, 384, 1, 1},
        {"unlisted OS, device of the first entry only", 1, 1, 4, 0x1, 0, "IDE", 0, 0, 0, 0, 0, 0},
        {"type 0", 1, 1, 0, 0x400, 0, "", 0, 0, 0, 0, 0, 0},
        {"version past the list", 1, 2, 4, 0x400, kBadParam, "IDE", 0, 0, 0, 0, 0, 0},
        {"no versions", 2, 0, 4, 0x400, kBadParam, "IDE", 0, 0, 0, 0, 0, 0},
        {"unknown target", 64, 0, 4, 0x400, kBadParam, "IDE", 0, 0, 0, 0, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Rec r(kDeviceInfoSize);
        // Junk in the whole record, the name pointer included, shows that each checked output is
        // written on refusals too. The inputs go in after it so that they are not overwritten.
        std::memset(r.data(), 0x77, r.size());
        r.Put(kDeviceTarget, c.target);
        r.Put(kDeviceVersion, c.version);
        r.Put(kDeviceFormat, 1);
        r.Put(kDeviceDevice, c.device);
        r.Put(kDeviceOs, c.os);
        EXPECT_EQ(Act(806, r), c.code);
        EXPECT_STREQ(r.Text(kDeviceName), c.name);
        EXPECT_EQ(r.Get(kDeviceSubtypes), c.subtypes);
        EXPECT_EQ(r.Get(kDeviceDefaultSubtype), c.defaultSubtype);
        EXPECT_EQ(r.Get(kDeviceMaxSlots), c.maxSlots);
        EXPECT_EQ(r.Get(kDeviceSlots), c.slots);
        EXPECT_EQ(r.Get(kDeviceMinQuantity), c.minQ);
        EXPECT_EQ(r.Get(kDeviceMaxQuantity), c.maxQ);
    }
    EXPECT_NE(Log().find("]Warning in p2v DB. Current version of hypervisor does not supported "
                         "specified OS(hypervisor ID == 1, version ID == 1, OS id ==1).\n"),
              std::string::npos);
}

TEST_F(P2vActs, DeviceSubtypeInfoNeedsNoFile) {
    // Ends the object made by SetUp, which would otherwise be lost when the global is replaced.
    // The new one points at a missing file, so a correct name can only come from data built into
    // the program.
    TearDown();
    g_P2VDB = CreateP2vDbOverXml((m_dir / "absent.xml").c_str(), nullptr);
    struct Case {
        uint32_t device, subtype;
        const char* name;  // null: none
    };
    // There are three kinds of answer: a name, an empty text for a known subtype without a name of
    // its own, and null for a pair that is not known. A type that is not a single bit, such as 3,
    // or is 0, gives null. The act answers 0 for all of them.
    const Case cases[] = {
        {4, 2, "PIIX4"}, {8, 8, "Paravirtual"}, {16, 1, "AHCI"}, {32, 1, ""},
        {32, 16, ""},    {32, 64, nullptr},     {1, 4, ""},      {2, 1, nullptr},
        {3, 1, nullptr}, {0, 0, nullptr},
    };
    for (const Case& c : cases) {
        Rec r(kSubtypeInfoSize);
        // A stale pointer in the record shows that an unknown pair writes null, not merely leaves
        // the field untouched.
        r.PutPtr(kSubtypeName, "stale");
        r.Put(kSubtypeDevice, c.device);
        r.Put(kSubtypeSubtype, c.subtype);
        ASSERT_EQ(Act(810, r), 0u);
        if (c.name == nullptr) {
            EXPECT_EQ(r.Text(kSubtypeName), nullptr) << c.device << " " << c.subtype;
        } else {
            EXPECT_STREQ(r.Text(kSubtypeName), c.name) << c.device << " " << c.subtype;
        }
    }
}

// The planned machine: header at `vm`, devices right after it.
struct Device {
    uint32_t type, subtype, value;
};
// Builds a record with no byte to spare: the act's own fields, the machine header at `vm`, then
// the devices. `vm` must lie at or beyond the end of the act's own fields, or the two would
// overlap. Tests damage one field of the result to get a bad record.
Rec Adjust(uint32_t target, uint32_t version, uint32_t os, const std::vector<Device>& devices,
           size_t vm = 64) {
    Rec r(vm + kMachineHeaderSize + devices.size() * kMachineDeviceSize);
    r.Put(kAdjustTarget, target);
    r.Put(kAdjustVersion, version);
    r.Put(kAdjustFormat, 1);
    r.Put(kAdjustVmOffset, uint32_t(vm));
    r.Put(vm + kMachineOs, os);
    r.Put(vm + kMachineDeviceCount, uint32_t(devices.size()));
    // The offset counts from the end of the header, so 0 means the devices follow it directly.
    r.Put(vm + kMachineDeviceOffset, 0);
    for (size_t i = 0; i < devices.size(); ++i) {
        const size_t d = vm + kMachineHeaderSize + i * kMachineDeviceSize;
        r.Put(d + kMachineDeviceType, devices[i].type);
        r.Put(d + kMachineDeviceSubtype, devices[i].subtype);
        r.Put(d + kMachineDeviceParent, 0xFFFFFFFF);
        r.Put(d + kMachineDeviceValue, devices[i].value);
    }
    return r;
}

TEST_F(P2vActs, VmAdjustInfo) {
    struct Case {
        const char* what;
        uint32_t target, os;
        std::vector<Device> devices;
        uint32_t code, mask;
        std::vector<std::pair<int, uint32_t>> slots;  // slot, subtype
        uint8_t needDriver;
    };
    // A type's slot is the position of its bit: 1 goes to slot 0, 4 to slot 2, 8 to slot 3 and 32
    // to slot 5. When a type appears twice the later device replaces the earlier one. For target
    // 128 the processor's subtype depends on its value: 1 stays 1 for one processor and becomes 4
    // for two. Devices handled before a refused one stay in the answer, hence mask 4 in the type 0
    // row.
    const std::vector<Case> cases = {
        {"two network adapters: the second counts",
         1,
         0x400,
         {{1, 2, 2}, {4, 2, 0}, {32, 4, 0}, {32, 2, 0}},
         0,
         1 | 4 | 32,
         {{0, 2}, {2, 2}, {5, 2}},
         0},
        {"a known variant the target does not run", 1, 0x400, {{8, 4, 0}}, 0, 8, {{3, 4}}, 1},
        {"a supported variant", 1, 0x400, {{8, 2, 0}}, 0, 8, {{3, 2}}, 0},
        {"VirtualBox, two processors", 128, 0x400, {{1, 1, 2}}, 0, 1, {{0, 4}}, 0},
        {"VirtualBox, one processor", 128, 0x400, {{1, 1, 1}}, 0, 1, {{0, 1}}, 0},
        {"type 0 has no slot", 1, 0x400, {{4, 1, 0}, {0, 0, 0}}, kBadParam, 4, {{2, 1}}, 0},
        {"not a device type", 1, 0x400, {{3, 0, 0}}, kBadParam, 0, {}, 0},
        {"not offered for the OS", 1, 0x400, {{64, 1, 0}}, kBadParam, 0, {}, 0},
        {"unlisted OS", 1, 0x1, {{4, 1, 0}}, kBadParam, 0, {}, 0},
        {"unknown target", 64, 0x400, {{4, 1, 0}}, kBadParam, 0, {}, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Rec r = Adjust(c.target, 1, c.os, c.devices);
        // Target 128 is asked for its version 0; the other rows use version 1.
        if (c.target == 128) {
            r.Put(kAdjustVersion, 0);
        }
        // The outputs hold junk before the call, so slots without a device, and the answers of
        // refused queries, must have been cleared by the query itself.
        std::memset(&r.bytes[kAdjustDevices], 0x33, kAdjustSize - kAdjustDevices);
        EXPECT_EQ(Act(809, r), c.code);
        EXPECT_EQ(r.Get(kAdjustDevices), c.mask);
        std::vector<uint32_t> want(9, 0);
        for (auto [slot, subtype] : c.slots) {
            want[size_t(slot)] = subtype;
        }
        for (size_t i = 0; i < 9; ++i) {
            EXPECT_EQ(r.Get(kAdjustSubtypes + 4 * i), want[i]) << "slot " << i;
        }
        EXPECT_EQ(r.bytes[kAdjustNeedDriver], c.needDriver);
    }
    EXPECT_NE(Log().find("]Error in p2v DB. GetVmAdjustInfo: invalid slot ID for device ID=0. "
                         "Code = 10060.\n"),
              std::string::npos);
    // This line explains the driver flag: subtype 4 is within the known mask 7 but not within the
    // supported mask 3, so a driver is needed. Subtype 2 is in both and needs none.
    EXPECT_NE(Log().find("GetVmAdjustInfo processing hdd controller. type=8, subtype=4, sup "
                         "dev=3, available dev=7.\n"),
              std::string::npos);
}

// Offsets and counts from the caller are bounded by the act's length: the
// records here end where their length says, so a read past shows under
// the sanitizer as well as in the answer.
TEST_F(P2vActs, HostileAdjustRecords) {
    const std::vector<Device> one = {{4, 1, 0}};
    {
        Rec r = Adjust(1, 1, 0x400, one);
        EXPECT_EQ(Act(809, r), 0u);  // exactly long enough
        // The bytes are all there and only the claimed length is one short, so the refusal must
        // come from the length and not from what the record holds.
        EXPECT_EQ(CStubMan::ActP2VWizardCodes(809, r.data(), r.size() - 1), kBadParam);
    }
    struct Hostile {
        const char* what;
        size_t off;
        uint32_t value;
    };
    const size_t vm = 64;
    // Each row damages one field of a record that is otherwise accepted. The cut header starts at
    // vm + device size + 1; the record ends at vm + header size + device size, so that header
    // would end exactly one byte past it. An offset of 1 likewise pushes the single device one
    // byte over the end.
    const Hostile cases[] = {
        {"machine past the end", kAdjustVmOffset, 0xFFFFFF00},
        {"header cut by the end", kAdjustVmOffset, uint32_t(vm + kMachineDeviceSize + 1)},
        {"machine over the record's own fields", kAdjustVmOffset, 20},
        {"device offset past the end", vm + kMachineDeviceOffset, 0xFFFFFFF0},
        {"device offset one too far", vm + kMachineDeviceOffset, 1},
        {"count past the end", vm + kMachineDeviceCount, 2},
        {"count that wraps", vm + kMachineDeviceCount, 0xFFFFFFFF},
        {"count times size that wraps 32 bits", vm + kMachineDeviceCount, 0x5D1745D2},
    };
    for (const Hostile& h : cases) {
        SCOPED_TRACE(h.what);
        Rec r = Adjust(1, 1, 0x400, one);
        r.Put(h.off, h.value);
        // The marker tells the two kinds of refusal apart: a query that ran would have cleared the
        // mask, as in VmAdjustInfo, so finding 0x33333333 means the bounds were checked first.
        std::memset(&r.bytes[kAdjustDevices], 0x33, 4);
        EXPECT_EQ(Act(809, r), kBadParam);
        EXPECT_EQ(r.Get(kAdjustDevices), 0x33333333u);  // refused before the query ran
    }
    Rec shortRec(kAdjustSize - 1);
    EXPECT_EQ(Act(809, shortRec), kBadParam);
}

TEST_F(P2vActs, DriveLocation) {
    struct Case {
        const char* what;
        uint32_t target, version, format;
        std::string dir;
        std::string path;
    };
    const std::string dir = m_dir.path();
    // The path is the folder, a slash if one is missing, then the name and an extension, with
    // backslashes turned into slashes. Target 32 puts its own subfolder in between. The extension
    // depends on the target as well as the format: format 1 gives .vmdk for target 1 and .img for
    // target 128. An empty folder gets no slash, so the path stays relative; a null one is
    // refused.
    const Case cases[] = {
        {"format 1", 1, 1, 1, dir + "/", dir + "/disk.vmdk"},
        {"format 1, no slash", 1, 0, 1, dir, dir + "/disk.vmdk"},
        {"format 64 under Hyper-V's folder", 32, 0, 64, "C:\\VMs",
         "C:/VMs/Virtual Hard Disks/disk.vhd"},
        {"format 16", 32, 0, 16, "C:\\VMs\\", "C:/VMs/Virtual Hard Disks/disk.vhd"},
        {"unknown format", 128, 0, 3, "/vm/", "/vm/disk.img"},
        {"an empty folder", 128, 0, 1, "", "disk.img"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Rec r(kLocationSize);
        r.Put(kLocationTarget, c.target);
        r.Put(kLocationVersion, c.version);
        r.Put(kLocationFormat, c.format);
        r.PutPtr(kLocationDir, c.dir.c_str());
        r.PutPtr(kLocationName, "disk");
        r.Put(kLocationFlags, 0xFF);
        ASSERT_EQ(Act(808, r), 0u) << Log();
        ASSERT_NE(r.Text(kLocationPath), nullptr);
        EXPECT_EQ(std::string(r.Text(kLocationPath)), c.path);
        EXPECT_EQ(r.Get(kLocationFlags), 0u);  // no such file yet
        // The query allocates the path and the same database object must release it, so this comes
        // after the last use of the text and before the object is destroyed. It also sets the
        // field to null.
        g_P2VDB->FreeDriveLocation(r.data());
        EXPECT_EQ(r.Get64(kLocationPath), 0u);
    }
    // An existing file sets bit 0; a longer record is accepted.
    ASSERT_TRUE(plat::testing::WriteFile(m_dir / "disk.vmdk", "x"));
    Rec r(kLocationSize + 11);
    r.Put(kLocationTarget, 1);
    r.Put(kLocationFormat, 1);
    // Kept in a variable because the record holds only its address; a temporary would be gone
    // before the act reads it.
    const std::string slash = dir + "/";
    r.PutPtr(kLocationDir, slash.c_str());
    r.PutPtr(kLocationName, "disk");
    ASSERT_EQ(Act(808, r), 0u);
    EXPECT_EQ(r.Get(kLocationFlags), 1u);
    g_P2VDB->FreeDriveLocation(r.data());
    g_P2VDB->FreeDriveLocation(nullptr);
}

TEST_F(P2vActs, DriveLocationRefusals) {
    struct Case {
        const char* what;
        uint32_t target, version;
        bool dir, name;
        uint64_t partition;
    };
    const Case cases[] = {
        {"no folder", 1, 0, false, true, 0},
        {"no name", 1, 0, true, false, 0},
        {"unknown target", 64, 0, true, true, 0},
        {"version past the list", 1, 2, true, true, 0},
        // A handle that names no partition of the model is never followed.
        {"a forged partition handle", 1, 0, true, true, 0x4141414141414141},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Rec r(kLocationSize);
        r.Put(kLocationTarget, c.target);
        r.Put(kLocationVersion, c.version);
        r.Put(kLocationFormat, 1);
        r.Put64(kLocationPartition, c.partition);
        // Fills the 156 bytes after the handle with junk as well. The folder and name pointers are
        // stored after this, so the fill cannot overwrite them.
        std::memset(&r.bytes[kLocationPartition + 8], 0x41, 156);
        r.PutPtr(kLocationDir, c.dir ? "/vm/" : nullptr);
        r.PutPtr(kLocationName, c.name ? "disk" : nullptr);
        EXPECT_EQ(Act(808, r), kBadParam);
        // A refusal leaves no path behind, so the caller has nothing to release.
        EXPECT_EQ(r.Get64(kLocationPath), 0u);
    }
    EXPECT_NE(Log().find("]Error in p2v DB. GetDriveLocation failed. Code = 10060.\n"),
              std::string::npos);
    Rec shortRec(kLocationSize - 1);
    EXPECT_EQ(Act(808, shortRec), kBadParam);
}

// A file the reader refuses is refused whole and read again by the next
// query; a file that is not there answers 0x10063 each time.
TEST_F(P2vActs, FailedReadsAreRetried) {
    // The file is still well-formed XML; it is the negative memory size that the reader refuses.
    // Writing it here works because SetUp's object has not read anything yet.
    ASSERT_TRUE(plat::testing::WriteFile(
        m_path, p2vtest::Edit(p2vtest::BaseXml(),
                              {{"<minMemory>512</minMemory>", "<minMemory>-512</minMemory>"}})));
    Rec os(4);
    ASSERT_EQ(Act(802, os), 0u);
    EXPECT_EQ(os.Get(0), 0u);
    Rec t(kTargetsSize);
    t.Put(kTargetsTlist, 1);
    t.Put(kTargetsTargets, 0xABCD);
    // Here the act succeeds while the query fails, so only the code in the record tells. The
    // targets keep the caller's value, unlike a successful query without matches, which writes 0.
    ASSERT_EQ(Act(801, t), 0u);
    EXPECT_EQ(t.Get(0), kBadParam);
    EXPECT_EQ(t.Get(kTargetsTargets), 0xABCDu);  // kept
    EXPECT_NE(Log().find("]Error in p2v DB. ReadXmlConfig failed. Code = 10060.\n"),
              std::string::npos);

    // The same object is used, without making a new one: a failed read must leave it ready to try
    // again.
    ASSERT_TRUE(plat::testing::WriteFile(m_path, p2vtest::BaseXml()));
    ASSERT_EQ(Act(802, os), 0u);
    EXPECT_EQ(os.Get(0), 0x400u | 0x200000u | 0x4u);
    // Read once: a later change of the file is not seen by this object.
    ASSERT_TRUE(plat::testing::WriteFile(m_path, "broken"));
    ASSERT_EQ(Act(802, os), 0u);
    EXPECT_EQ(os.Get(0), 0x400u | 0x200000u | 0x4u);

    for (const std::string& path : {m_dir / "absent.xml", std::string()}) {
        TearDown();
        g_P2VDB = CreateP2vDbOverXml(path.c_str(), nullptr);
        // Asking twice shows that the first failure is not remembered as a finished read, which
        // would turn the second answer into something other than the read error.
        for (int i = 0; i < 2; ++i) {
            Rec r(kOsInfoSize);
            r.Put(kOsInfoOs, 0x400);
            EXPECT_EQ(Act(803, r), kRead);
            ASSERT_EQ(Act(802, os), 0u);
            EXPECT_EQ(os.Get(0), 0u);
        }
    }
    // A path the settings field cannot hold is refused, not cut.
    TearDown();
    g_P2VDB = CreateP2vDbOverXml((m_dir.path() + "/" + std::string(300, 'a')).c_str(), nullptr);
    Rec r(kOsInfoSize);
    // The code shows which of the two happened: a path cut to fit would name a missing file and
    // answer kRead, as above.
    EXPECT_EQ(Act(803, r), kBadParam);
}

TEST_F(P2vActs, DispatcherChecks) {
    struct Case {
        int32_t code;
        size_t length;
        uint32_t result;
    };
    // Most rows are one byte off the accepted length. Act 801 takes exactly 8 bytes, so both 7 and
    // 9 are refused, while 808 and 809 also accept longer records. A code outside 801 to 810 has
    // its own answer, whatever the length.
    const Case cases[] = {
        {801, 7, kBadParam},   {801, 9, kBadParam},  {802, 8, kBadParam},  {803, 23, kBadParam},
        {804, 29, kBadParam},  {805, 71, kBadParam}, {806, 53, kBadParam}, {807, 39, kBadParam},
        {808, 204, kBadParam}, {809, 56, kBadParam}, {810, 17, kBadParam}, {800, 8, 0x10093},
        {811, 16, 0x10093},    {831, 16, 0x10093},
    };
    // Larger than every length in the table, so the lengths passed never claim more than is there.
    std::vector<uint8_t> buffer(512, 0);
    for (const Case& c : cases) {
        EXPECT_EQ(CStubMan::ActP2VWizardCodes(c.code, buffer.data(), c.length), c.result)
            << c.code << " " << c.length;
    }
    for (int32_t code = 801; code <= 810; ++code) {
        // 205 is long enough for act 808, so there it is the null pointer alone that is refused.
        EXPECT_EQ(CStubMan::ActP2VWizardCodes(code, nullptr, 205), kBadParam) << code;
    }
    TearDown();
    // The length is right for act 801, which leaves the missing database as the only reason for
    // this code.
    EXPECT_EQ(CStubMan::ActP2VWizardCodes(801, buffer.data(), 8), 0x100A4u);
}

// Through the engine's entry: its first call makes the database over the
// settings' path ("p2vdb.xml" in the working folder); the file is read by
// the first query, and the next engine start makes a new object that reads
// it again.
class P2vEngine : public StubEntry {};

TEST_F(P2vEngine, TheEntryMakesTheDatabaseAndItsShutDownEndsIt) {
    p2vtest::Log().m_text.clear();
    // The global must be empty at the start, or the check after stubInit could pass on an object
    // that the entry did not make.
    ASSERT_EQ(g_P2VDB, nullptr);
    ASSERT_TRUE(plat::testing::WriteFile(m_work / "p2vdb.xml", p2vtest::BaseXml()));
    ASSERT_EQ(stubInit(kStubInitIgnoreSIP, m_params), 0u);
    ASSERT_NE(g_P2VDB, nullptr);
    uint32_t oses = 0;
    ASSERT_EQ(stubAct(0, 802, &oses, sizeof oses), 0u);
    EXPECT_EQ(oses, 0x400u | 0x200000u | 0x4u);
    Rec t(kTargetsSize);
    t.Put(kTargetsTlist, 8);
    ASSERT_EQ(stubAct(0, 801, t.data(), t.size()), 0u);
    EXPECT_EQ(t.Get(kTargetsTargets), 128u);
    Rec shortRec(kAdjustSize - 1);
    EXPECT_EQ(stubAct(0, 809, shortRec.data(), shortRec.size()), kBadParam);
    stubDone();
    EXPECT_EQ(g_P2VDB, nullptr);
    uint32_t none = 0;
    EXPECT_EQ(CStubMan::ActP2VWizardCodes(802, &none, sizeof none), 0x100A4u);

    ASSERT_TRUE(plat::testing::WriteFile(
        m_work / "p2vdb.xml",
        p2vtest::Edit(p2vtest::BaseXml(), {{"<P2vOs Id=\"VIRTUAL_MACHINE_OS_WINXP\">",
                                            "<P2vOs Id=\"VIRTUAL_MACHINE_OS_WIN10\">"}})));
    // The edit swaps one system, so bit 0x4 gives way to 0x80000. Seeing the new bit proves that
    // the second start did not keep the object, or the data, of the first.
    ASSERT_EQ(stubInit(kStubInitIgnoreSIP, m_params), 0u);
    ASSERT_EQ(stubAct(0, 802, &oses, sizeof oses), 0u);
    EXPECT_EQ(oses, 0x400u | 0x200000u | 0x80000u);
}

// A folder on a partition of the model: the file is looked for inside the
// partition's volume (a FAT32 made by mkfs.fat, the file put there with
// mtools), never on the host; the database writes nothing there.
TEST_F(P2vEngine, DriveLocationInsideAVolume) {
    ORV_REQUIRE_TOOL("mkfs.fat", "mkntfs", "sgdisk", "mmd", "mcopy", "sha256sum");
    ASSERT_TRUE(AddFormattedMac()) << m_why;
    const std::vector<Sgpart> parts = SgdiskParts();
    ASSERT_EQ(parts.size(), 3u);
    const std::string image = m_mac / "disks/disk0.img";
    // mtools takes the place of a file system inside an image as "image@@offset" in bytes, so the
    // start sector is multiplied by 512: sector 2048 would be 1048576.
    const std::string fat =
        plat::testing::Quote(image + "@@" + std::to_string(parts[0].start * 512));
    ASSERT_TRUE(plat::testing::WriteFile(m_work / "x", "x"));
    std::string out;
    // The first partition made again as FAT16, which mtools writes to.
    const std::string make = "mkfs.fat -F 16 --offset " + std::to_string(parts[0].start) + " " +
                             plat::testing::Quote(image) + " " +
                             std::to_string((parts[0].end - parts[0].start + 1) / 2) +
                             " >/dev/null && mmd -i " + fat + " ::/VMS && mcopy -i " + fat + " " +
                             plat::testing::Quote(m_work / "x") + " ::/VMS/disk.vmdk";
    ASSERT_EQ(plat::testing::RunShell(make, &out), 0) << out;
    ASSERT_TRUE(plat::testing::WriteFile(m_work / "p2vdb.xml", p2vtest::BaseXml()));
    ASSERT_EQ(stubInit(kStubInitIgnoreSIP, m_params), 0u);
    _DISK_HANDLE_INFO h{0, 0};
    // The partition handle needed by act 808 comes from the engine's own model: act 21 gives the
    // disk's handle, and act 129 uses it to find the primary partition. The image must be complete
    // before stubInit, so it is formatted above.
    ASSERT_EQ(stubAct(0, 21, &h, sizeof h), 0u);
    _PART_FIND_INFO find{};
    find.primary = 1;
    find.diskHandle = h.diskHandle;
    ASSERT_EQ(stubAct(0, 129, &find, sizeof find), 0u);
    ASSERT_NE(find.partHandle, 0u);
    std::string before;
    // Taken after the engine has started and found the partition, so that the comparison at the
    // end covers only the location queries.
    ASSERT_EQ(plat::testing::RunShellStdout("sha256sum " + plat::testing::Quote(image), &before),
              0);

    struct Case {
        const char* what;
        const char* dir;
        const char* name;
        uint32_t flags;
    };
    const Case cases[] = {
        {"a file of the volume", "/VMS/", "disk", 1},
        {"in other case, as FAT finds it", "\\vms", "DISK", 1},
        {"no such file there", "/VMS/", "other", 0},
        {"the host's folder is not looked at", m_work.path().c_str(), "x", 0},
    };
    // Puts a matching file in the host's folder, so that the last case means something: a lookup
    // on the host would find x.vmdk and set bit 0, and only a lookup inside the volume leaves it
    // clear.
    ASSERT_TRUE(plat::testing::WriteFile(m_work / "x.vmdk", "x"));
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Rec r(kLocationSize);
        r.Put(kLocationTarget, 1);
        r.Put(kLocationFormat, 1);
        // Both the flag byte and the partition's handle are set to have the folder looked up
        // inside the volume.
        r.bytes[kLocationOnPartition] = 1;
        r.Put64(kLocationPartition, find.partHandle);
        r.PutPtr(kLocationDir, c.dir);
        r.PutPtr(kLocationName, c.name);
        ASSERT_EQ(stubAct(0, 808, r.data(), r.size()), 0u) << p2vtest::Log().m_text;
        EXPECT_EQ(r.Get(kLocationFlags), c.flags);
        g_P2VDB->FreeDriveLocation(r.data());
    }
    std::string after;
    ASSERT_EQ(plat::testing::RunShellStdout("sha256sum " + plat::testing::Quote(image), &after), 0);
    EXPECT_EQ(after, before);
}

}  // namespace
