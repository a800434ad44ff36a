// The VMware writer: whole files against goldens, device placement and
// handles, refusals, the `|xx` coding of values, and the size pass against
// the bytes written.
#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "enginetest/engine_services.h"
#include "testing/tools.h"
#include "vm/src/base/vmbase.h"
#include "vm/src/vmx/vmvmx.h"
#include "vm/tests/vm_test_kit.h"

namespace {

using plat::testing::ReadFile;
using plat::testing::TempDir;
using vm_test::Allow;
using vm_test::AllowAll;
using vm_test::Device;
using vm_test::ParseVmx;
using vm_test::RecordingFile;

// The type handed to CreateConfig, which GetInfo must give back.
constexpr uint32_t kVmx = 1;

// Goldens are kept with LF line ends; the file has CR LF.
std::string Golden(const std::string& name) {
    std::string text = ReadFile(std::string(ORV_TEST_SRCDIR) + "/tests/golden/" + name);
    // An empty golden is reported by name here, before the comparison prints a whole file as
    // different.
    EXPECT_FALSE(text.empty()) << name;
    std::string out;
    for (char c : text) {
        // Puts a CR before every LF, so a golden that already held CR LF would come out with two
        // CRs and never match.
        if (c == '\n') {
            out += '\r';
        }
        out += c;
    }
    return out;
}

// Holds one configuration at a time through a raw pointer that the fixture owns. A test that walks
// a table calls Make for each row to start from defaults; whatever is left at the end is released
// in TearDown.
class VmxTest : public ::testing::Test {
protected:
    void SetUp() override { Make(m_env.mm); }
    void TearDown() override {
        // The pointer is null when creation failed or when a test has already released the
        // configuration itself.
        if (m_config != nullptr) {
            m_config->Release();
        }
    }

    void Make(api::IMemoryManager* memory) {
        if (m_config != nullptr) {
            m_config->Release();
            // Cleared before the new one is created, so a failed creation cannot leave TearDown
            // releasing the old object a second time. An ASSERT in here ends only Make, not the
            // calling test.
            m_config = nullptr;
        }
        ASSERT_EQ(VM::CreateConfig(m_env.log, memory, &m_env.files, kVmx, &m_config), 0u);
        ASSERT_NE(m_config, nullptr);
    }

    // The cast is unchecked; it holds because Make creates nothing but kVmx configurations.
    VM::VmVMXMachine& Machine() { return *static_cast<VM::VmVMXMachine*>(m_config); }

    // Saves into the folder "m" and gives the file; the size pass must
    // give exactly the bytes written.
    std::string Save() {
        char path[1024] = {};
        const std::string folder = m_dir / "m";
        // The limit passed is one less than the zeroed buffer, which leaves a terminator even if
        // the path filled the limit.
        EXPECT_EQ(m_config->Save(folder.c_str(), path, 1023), 0u);
        EXPECT_EQ(std::string(path), folder + "/m.vmx");
        const std::string text = ReadFile(path);
        uint64_t size = 0;
        // The count is taken again after the save, so it also shows that saving did not change
        // what the configuration would write. Tests rely on this when they compare a Save before
        // and after a refused call.
        EXPECT_EQ(static_cast<VM::VMConfigBase*>(m_config)->InternalCalcSize(size), 0u);
        EXPECT_EQ(size, text.size());
        // The write pass fills exactly the counted bytes, no fewer.
        RecordingFile written;
        EXPECT_EQ(static_cast<VM::VMConfigBase*>(m_config)->InternalWrite(&written, size), 0u);
        EXPECT_EQ(written.written, size);
        EXPECT_EQ(written.data, text);
        return text;
    }

    // Goes through Save, so each test that only looks at keys also checks the size pass against
    // the write pass.
    std::map<std::string, std::string> Keys() {
        std::map<std::string, std::string> keys;
        std::string why;
        EXPECT_TRUE(ParseVmx(Save(), &keys, &why)) << why;
        return keys;
    }

    // Takes the info by value, so a caller can go on changing its own copy between calls. With a
    // nonzero expect the call must be refused with exactly that code.
    uint32_t Add(uint32_t parent, VM::DeviceInfo info, VM::Result expect = 0) {
        // A recognisable value, so that a refusal which leaves the handle untouched is told apart
        // from one that sets it to 0.
        uint32_t handle = 0xDEAD;
        EXPECT_EQ(m_config->CreateDevice(parent, &info, &handle), expect)
            << "type " << info.type << " under " << parent;
        if (expect != 0) {
            EXPECT_EQ(handle, 0u);
        }
        return handle;
    }

    // The configuration is created with the log and files of this object, and by default its
    // memory too, so it has to be released while these still exist; TearDown runs before the
    // members are destroyed.
    testing_services::EngineServices m_env;
    TempDir m_dir;
    VM::VMConfig* m_config = nullptr;
};

TEST_F(VmxTest, FreshConfigurationIsTheDefaultLines) {
    EXPECT_EQ(Save(), Golden("vmx_fresh.vmx"));
    VM::VMConfigInfo info{};
    m_config->GetInfo(&info);
    EXPECT_EQ(info.type, kVmx);
    EXPECT_EQ(info.processors, 1u);
    EXPECT_EQ(info.memoryMiB, 32u);
    EXPECT_EQ(info.os, 0u);
    // The first word is the config version and the second the hardware version; these defaults
    // decide which systems and processor counts are accepted until SetFormatInfo is called.
    EXPECT_EQ(info.formatInfo.words[0], 6u);
    EXPECT_EQ(info.formatInfo.words[1], 2u);
    EXPECT_STREQ(info.name, "other");
    EXPECT_EQ(m_config->GetNumberOfDevices(0), 0u);
}

// Every kind of device, each under its controller, in an order that
// interleaves the kinds: the file groups them kind by kind, the newest kind
// first.
TEST_F(VmxTest, FullMachineIsTheGoldenLines) {
    VM::VMFormatInfo format{{8, 7, 0, 0}};
    // The versions have to be set first. Under the defaults 6 and 2, two processors would be
    // refused and Windows 7 would be written as "other".
    ASSERT_EQ(m_config->SetFormatInfo(&format), 0u);
    ASSERT_EQ(m_config->SetName("Win7"), 0u);
    ASSERT_EQ(m_config->SetProcessorsNumber(2), 0u);
    ASSERT_EQ(m_config->SetMemorySize(2048), 0u);
    ASSERT_EQ(m_config->EnableEFI(true), 0u);
    ASSERT_EQ(m_config->SetOS(VM::kOsWin7x64), 0u);

    const uint32_t ide0 = Add(0, Device(VM::kDevIDEController));
    Add(ide0, Device(VM::kDevHardDisk, "Win7.vmdk"));
    Add(ide0, Device(VM::kDevCDROM, "inst.iso"));
    const uint32_t ide1 = Add(0, Device(VM::kDevIDEController));
    Add(ide1, Device(VM::kDevCDROM));
    VM::DeviceInfo scsi = Device(VM::kDevSCSIController);
    scsi.subType = VM::kSubSCSILsiLogic;
    const uint32_t scsi0 = Add(0, scsi);
    Add(scsi0, Device(VM::kDevHardDisk, "data.vmdk"));
    // The same struct is changed and passed again, so fields not assigned here carry over from the
    // controller before.
    scsi.subType = VM::kSubSCSIBusLogic;
    const uint32_t scsi1 = Add(0, scsi);
    Add(scsi1, Device(VM::kDevCDROM, "/dev/cdrom", VM::kDevFlagHostDevice));
    VM::DeviceInfo net = Device(VM::kDevNetwork);
    net.subType = VM::kSubNetE1000;
    net.connectionType = VM::kConnNAT;
    Add(0, net);
    net.subType = VM::kSubNetVlance;
    net.connectionType = VM::kConnBridged;
    Add(0, net);
    // The model stays Vlance from here on, and only the connection changes, giving four adapters
    // with four different connections.
    net.connectionType = VM::kConnHostOnly;
    Add(0, net);
    net.connectionType = VM::kConnCustom;
    Add(0, net);
    Add(0, Device(VM::kDevFloppy, "boot.flp"));
    Add(0, Device(VM::kDevFloppy, nullptr, VM::kDevFlagHostDevice | VM::kDevFlagAutoDetect));
    // Unescaped, the path is \\.\pipe\com1; its backslashes must reach the file the way the golden
    // has them.
    VM::DeviceInfo serial = Device(VM::kDevSerial, "\\\\.\\pipe\\com1");
    serial.serialConnection = VM::kSerialPipe;
    Add(0, serial);
    serial.serialConnection = VM::kSerialFile;
    serial.path = "serial.txt";
    Add(0, serial);
    serial.serialConnection = VM::kSerialHostDevice;
    serial.path = "/dev/ttyS0";
    Add(0, serial);
    Add(0, Device(VM::kDevParallel, "lpt.txt"));
    Add(0, Device(VM::kDevSound));
    Add(0, Device(VM::kDevUSB));

    // Any change in line order, numbering or default text shows here, since the whole file is
    // compared byte for byte.
    EXPECT_EQ(Save(), Golden("vmx_full.vmx"));
    EXPECT_EQ(Machine().GetProcessorsNumber(), 2u);
    EXPECT_EQ(static_cast<uint32_t>(Machine().GetOS()), uint32_t{VM::kOsWin7x64});
}

// Kinds keep together in creation order, the newest kind in front; the
// handles enumerate in that list order, drives under their controller.
TEST_F(VmxTest, DevicesArePlacedKindByKindAndFoundByHandle) {
    // Handles count up from 1 across all parents: ide 1, net 2, floppy 3, disk 4, cd 5, net2 6.
    // They follow creation, while the listing below follows kinds.
    const uint32_t ide = Add(0, Device(VM::kDevIDEController));
    const uint32_t net = Add(0, Device(VM::kDevNetwork));
    const uint32_t floppy = Add(0, Device(VM::kDevFloppy, "f.flp"));
    const uint32_t disk = Add(ide, Device(VM::kDevHardDisk, "d.vmdk"));
    const uint32_t cd = Add(ide, Device(VM::kDevCDROM, "c.iso"));
    const uint32_t net2 = Add(0, Device(VM::kDevNetwork));
    EXPECT_EQ(ide, 1u);
    EXPECT_EQ(cd, 5u);

    EXPECT_EQ(m_config->GetNumberOfDevices(0), 4u);
    // net2 is the newest device but joins the network group behind net rather than moving to the
    // front. The closing 0 is the answer for an index past the end.
    const uint32_t order[] = {floppy, net, net2, ide, 0};
    for (uint32_t i = 0; i < 5; ++i) {
        EXPECT_EQ(m_config->GetDevice(0, i), order[i]) << i;
    }
    // Drives are counted under their controller and not at the top level, which is why the total
    // above is four and not six.
    EXPECT_EQ(m_config->GetNumberOfDevices(ide), 2u);
    EXPECT_EQ(m_config->GetDevice(ide, 0), disk);
    EXPECT_EQ(m_config->GetDevice(ide, 1), cd);
    EXPECT_EQ(m_config->GetDevice(ide, 2), 0u);
    EXPECT_EQ(m_config->GetNumberOfDevices(floppy), 0u);

    const std::string text = Save();
    const size_t f = text.find("floppy0.fileName");
    const size_t e0 = text.find("ethernet0.present");
    const size_t e1 = text.find("ethernet1.present");
    const size_t d = text.find("ide0:0.present");
    const size_t c = text.find("ide0:1.deviceType = \"cdrom-image\"");
    ASSERT_NE(c, std::string::npos);
    EXPECT_LT(f, e0);
    EXPECT_LT(e0, e1);
    EXPECT_LT(e1, d);
    EXPECT_LT(d, c);
    // The disk is the plain case and gets no deviceType, whereas the CD needs one to be told from
    // it.
    EXPECT_EQ(text.find("ide0:0.deviceType"), std::string::npos);
    // A controller in use shows through its drives alone; the unused second one is written out as
    // FALSE.
    EXPECT_EQ(text.find("ide0.present"), std::string::npos);
    EXPECT_NE(text.find("ide1.present = \"FALSE\""), std::string::npos);
    EXPECT_EQ(text.find("floppy0.present"), std::string::npos);
}

// An identifier holds a reference to its record and zeros after it.
TEST_F(VmxTest, IdentifiersReferToTheirRecords) {
    const uint32_t ide = Add(0, Device(VM::kDevIDEController));
    Add(ide, Device(VM::kDevHardDisk, "d.vmdk"));
    VM::InternalID top{};
    // Filled with a nonzero pattern first, because zeros left from initialisation would hide bytes
    // the call failed to clear.
    std::memset(top.bytes, 0xAB, sizeof(top.bytes));
    // A null parent asks for the top level, and the index counts in the same list order that
    // GetDevice uses.
    Machine().GetDeviceInternal(nullptr, 0, &top);
    VM::VMX_Device* record = Machine().GetDeviceByInternalId(&top);
    ASSERT_NE(record, nullptr);
    EXPECT_EQ(record->kind, VM::VMX_IDE);
    // The last argument is the unit on the controller; 0xFFFFFFFF asks for the controller record
    // itself, while 0 below asks for its first drive.
    EXPECT_EQ(record, Machine().FindDevice(VM::VMX_IDE, 0, 0xFFFFFFFF));
    // The reference takes the first sizeof(void*) bytes, so on a 64-bit build bytes 8 to 63 must
    // be zero.
    for (size_t i = sizeof(void*); i < 64; ++i) {
        ASSERT_EQ(top.bytes[i], 0) << i;
    }
    VM::InternalID drive{};
    Machine().GetDeviceInternal(&top, 0, &drive);
    VM::VMX_Device* disk = Machine().GetDeviceByInternalId(&drive);
    ASSERT_NE(disk, nullptr);
    EXPECT_EQ(disk->kind, VM::VMX_DRIVE);
    EXPECT_EQ(disk, Machine().FindDevice(VM::VMX_IDE, 0, 0));
    EXPECT_EQ(Machine().FindDevice(VM::VMX_IDE, 0, 1), nullptr);
    EXPECT_STREQ(disk->fileName, "d.vmdk");

    VM::InternalID past{};
    // The disk is the only drive, so index 1 is past the end and the identifier refers to no
    // record.
    Machine().GetDeviceInternal(&top, 1, &past);
    EXPECT_EQ(Machine().GetDeviceByInternalId(&past), nullptr);
    EXPECT_TRUE(Machine().CompareInternalId(&drive, &drive));
    EXPECT_FALSE(Machine().CompareInternalId(&top, &drive));
    // An identifier without a record equals nothing, not even itself, so two failed lookups cannot
    // be mistaken for the same device.
    EXPECT_FALSE(Machine().CompareInternalId(&past, &past));
    EXPECT_FALSE(Machine().CompareInternalId(nullptr, &drive));
}

// A refused device changes nothing, and the next one takes the handle the
// refused one briefly had.
TEST_F(VmxTest, RefusedDevicesLeaveTheConfigurationAsItWas) {
    // USB and sound are added first because a machine takes one of each; the table then asks for a
    // second one and expects the limit code.
    const uint32_t usb = Add(0, Device(VM::kDevUSB));
    const uint32_t sound = Add(0, Device(VM::kDevSound));
    const std::string before = Save();
    const struct {
        uint32_t parent;
        uint32_t type;
        VM::Result code;
    } cases[] = {
        {0, VM::kDevSATAController, VM::kErrUnsupportedType},
        {0, 0, VM::kErrUnsupportedType},
        {0, 12, VM::kErrUnsupportedType},
        {0, 0xFFFFFFFF, VM::kErrUnsupportedType},
        {0, VM::kDevUSB, VM::kErrDeviceLimit},
        {0, VM::kDevSound, VM::kErrDeviceLimit},
        {77, VM::kDevHardDisk, VM::kErrUnknownHandle},
    };
    for (const auto& c : cases) {
        // Add also checks that every refusal sets the handle to 0.
        Add(c.parent, Device(c.type), c.code);
    }
    EXPECT_EQ(Save(), before);
    // Sound got handle 2, so the floppy must get 3 even after seven refusals.
    EXPECT_EQ(Add(0, Device(VM::kDevFloppy)), sound + 1);
    EXPECT_EQ(usb, 1u);
    Add(0, Device(VM::kDevIDEController, nullptr, 0), 0);
    EXPECT_EQ(m_config->CreateDevice(0, nullptr, nullptr), VM::kErrInvalidArg);
}

TEST_F(VmxTest, ProcessorsAndMemoryAreCheckedAgainstTheHardwareVersion) {
    // Two processors need hardware version 4: versions 2 and 3 refuse them. Zero and three are
    // refused under version 4 as well.
    const struct {
        uint32_t hw;
        uint32_t cpus;
        VM::Result code;
        const char* numvcpus;  // null: no line
    } cpus[] = {
        {2, 1, 0, nullptr},
        {2, 2, VM::kErrInvalidArg, nullptr},
        {3, 2, VM::kErrInvalidArg, nullptr},
        {4, 2, 0, "2"},
        {4, 3, VM::kErrInvalidArg, nullptr},
        {4, 0, VM::kErrInvalidArg, nullptr},
    };
    for (const auto& c : cpus) {
        Make(m_env.mm);
        VM::VMFormatInfo format{{6, c.hw, 0, 0}};
        ASSERT_EQ(m_config->SetFormatInfo(&format), 0u);
        EXPECT_EQ(m_config->SetProcessorsNumber(c.cpus), c.code) << c.hw << " " << c.cpus;
        // After a refusal the count stays at the default of 1, for which no numvcpus line is
        // written.
        EXPECT_EQ(Machine().GetProcessorsNumber(), c.code == 0 ? c.cpus : 1u);
        const auto keys = Keys();
        const auto it = keys.find("numvcpus");
        if (c.numvcpus == nullptr) {
            EXPECT_EQ(it, keys.end()) << c.hw << " " << c.cpus;
        } else {
            ASSERT_NE(it, keys.end());
            EXPECT_EQ(it->second, c.numvcpus);
        }
    }
    const struct {
        uint32_t mib;
        VM::Result code;
    } memory[] = {{0, VM::kErrInvalidArg}, {1, 0}, {8192, 0}, {8193, VM::kErrInvalidArg}};
    // The accepted range is 1 to 8192 MiB, with both ends included and tested along with their
    // neighbours.
    for (const auto& c : memory) {
        // Set back for each row, so a refused size must leave 100 and not the value of the row
        // before.
        ASSERT_EQ(m_config->SetMemorySize(100), 0u);
        EXPECT_EQ(m_config->SetMemorySize(c.mib), c.code) << c.mib;
        EXPECT_EQ(Machine().GetMemorySize(), c.code == 0 ? c.mib : 100u);
    }
}

TEST_F(VmxTest, GuestSystemDependsOnTheConfigVersion) {
    // The same system gives different text by version: Windows 7 is "other" under config version 7
    // and "windows7" under 8, and XP needs at least 7. The back column is what GetOS makes of the
    // guest text, so Windows 10 x64, written as "windows8-64", comes back as Windows 8 x64.
    const struct {
        uint32_t config;
        uint32_t os;
        const char* guest;
        uint32_t back;  // GetOS
    } cases[] = {
        {8, VM::kOsOther, "other", 0},
        {7, VM::kOsWin7, "other", 0},
        {8, VM::kOsWin7, "windows7", VM::kOsWin7},
        {6, VM::kOsWinXP, "other", 0},
        {7, VM::kOsWinXP, "winxppro", VM::kOsWinXP},
        {7, VM::kOsWin2000, "win2000pro", VM::kOsWin2000},
        {7, VM::kOsWin2000Second, "win2000serv", VM::kOsWin2000Second},
        // The two tables do not mirror each other: these guests have no
        // system value to give back.
        {7, VM::kOsWin2003, "winnetenterprise", 0},
        {8, VM::kOsWin2008, "longhorn", 0},
        {8, VM::kOsWin10x64, "windows8-64", VM::kOsWin8x64},
        {8, VM::kOsWin2016, "windows8srv-64", VM::kOsWin2012},
        {8, 23, "other", 0},
        {8, 0xFFFFFFFF, "other", 0},
    };
    for (const auto& c : cases) {
        Make(m_env.mm);
        VM::VMFormatInfo format{{c.config, 4, 0, 0}};
        ASSERT_EQ(m_config->SetFormatInfo(&format), 0u);
        // An unknown or too new system is not refused; the call succeeds and the guest falls back
        // to "other".
        EXPECT_EQ(m_config->SetOS(static_cast<VM::VMOS>(c.os)), 0u);
        EXPECT_EQ(static_cast<uint32_t>(Machine().GetOS()), c.back) << c.os;
        // A null name takes the guest's text.
        ASSERT_EQ(m_config->SetName(nullptr), 0u);
        const auto keys = Keys();
        EXPECT_EQ(keys.at("guestOS"), c.guest) << c.config << " " << c.os;
        EXPECT_EQ(keys.at("displayName"), c.guest);
    }
}

// Floppy 0 of the host's "A:" is VMware's own default and writes nothing;
// the rest by autodetect, name and type.
TEST_F(VmxTest, FloppyLines) {
    // The lines are those expected for floppy 0 alone; the entries for floppy 1 are the same in
    // every row and are added below.
    const struct {
        const char* path;
        uint8_t flags;
        std::vector<std::pair<std::string, std::string>> lines;
    } cases[] = {
        {"A:", 0, {}},
        {"A:", VM::kDevFlagAutoDetect, {{"floppy0.fileName", "A:"}}},
        {nullptr,
         VM::kDevFlagHostDevice | VM::kDevFlagAutoDetect,
         {{"floppy0.autodetect", "TRUE"}}},
        {nullptr, VM::kDevFlagHostDevice, {}},
        {nullptr, 0, {{"floppy0.fileType", "file"}}},
        {"/dev/fd0", VM::kDevFlagHostDevice, {{"floppy0.fileName", "/dev/fd0"}}},
    };
    for (const auto& c : cases) {
        Make(m_env.mm);
        Add(0, Device(VM::kDevFloppy, c.path, c.flags));
        // The second drive shows that floppy 0 keeps its number even when it writes no line: this
        // one must still be floppy1. Unlike the first, it gets a present line.
        Add(0, Device(VM::kDevFloppy, "b.flp"));
        std::map<std::string, std::string> floppy;
        // The default lines of other devices are left out, so the comparison is exact for floppies
        // and unaffected by the rest.
        for (const auto& [key, value] : Keys()) {
            if (key.rfind("floppy", 0) == 0) {
                floppy[key] = value;
            }
        }
        std::map<std::string, std::string> expect(c.lines.begin(), c.lines.end());
        expect["floppy1.present"] = "TRUE";
        expect["floppy1.fileName"] = "b.flp";
        EXPECT_EQ(floppy, expect) << (c.path ? c.path : "(none)") << " " << int(c.flags);
    }
}

TEST_F(VmxTest, ControllerAndAdapterModels) {
    // A model without text of its own leaves out virtualDev and is not an error: the IDE model on
    // a SCSI controller writes the same as BusLogic. Likewise no connection, bridged and the
    // unknown value 9 write no connectionType, while host-only does.
    const struct {
        uint32_t type;
        uint32_t subType;
        uint32_t connection;
        std::map<std::string, std::string> lines;
    } cases[] = {
        {VM::kDevSCSIController, VM::kSubSCSIBusLogic, 0, {{"scsi0.present", "TRUE"}}},
        {VM::kDevSCSIController, VM::kSubIDEPIIX3, 0, {{"scsi0.present", "TRUE"}}},
        {VM::kDevSCSIController,
         VM::kSubSCSILsiLogic,
         0,
         {{"scsi0.present", "TRUE"}, {"scsi0.virtualDev", "lsilogic"}}},
        {VM::kDevSCSIController,
         VM::kSubSCSILsiLogicSAS,
         0,
         {{"scsi0.present", "TRUE"}, {"scsi0.virtualDev", "lsisas1068"}}},
        {VM::kDevSCSIController,
         VM::kSubSCSIParavirtual,
         0,
         {{"scsi0.present", "TRUE"}, {"scsi0.virtualDev", "pvscsi"}}},
        {VM::kDevNetwork, VM::kSubNetVmxnet, VM::kConnNone, {{"ethernet0.present", "TRUE"}}},
        {VM::kDevNetwork,
         VM::kSubNetE1000,
         VM::kConnBridged,
         {{"ethernet0.present", "TRUE"}, {"ethernet0.virtualDev", "e1000"}}},
        {VM::kDevNetwork,
         VM::kSubNetE10000,
         VM::kConnHostOnly,
         {{"ethernet0.present", "TRUE"}, {"ethernet0.connectionType", "hostonly"}}},
        {VM::kDevNetwork, VM::kSubNetPCNet32, 9, {{"ethernet0.present", "TRUE"}}},
    };
    for (const auto& c : cases) {
        Make(m_env.mm);
        VM::DeviceInfo info = Device(c.type);
        info.subType = c.subType;
        info.connectionType = c.connection;
        Add(0, info);
        std::map<std::string, std::string> got;
        for (const auto& [key, value] : Keys()) {
            if (key.rfind("scsi", 0) == 0 || key.rfind("ethernet", 0) == 0) {
                got[key] = value;
            }
        }
        // Whole maps are compared, so an extra line fails just as a missing one does.
        EXPECT_EQ(got, c.lines) << c.type << " " << c.subType << " " << c.connection;
    }
}

// A port with no backing has no type to write: the port is written without
// one, and the save succeeds.
TEST_F(VmxTest, SerialPortWithoutBackingWritesNoTypeLine) {
    // Values on both sides of the known kinds: 0, the 4 beyond them, and the largest one.
    for (uint32_t connection : {0u, 4u, 0xFFFFFFFFu}) {
        Make(m_env.mm);
        VM::DeviceInfo serial = Device(VM::kDevSerial, "com.out");
        serial.serialConnection = connection;
        Add(0, serial);
        // This port has no path either, so it shows that the fileName line is left out when there
        // is nothing to put in it.
        Add(0, Device(VM::kDevSerial));
        const auto keys = Keys();
        EXPECT_EQ(keys.count("serial0.fileType"), 0u) << connection;
        EXPECT_EQ(keys.count("serial1.fileType"), 0u);
        EXPECT_EQ(keys.at("serial0.present"), "TRUE");
        EXPECT_EQ(keys.at("serial0.fileName"), "com.out");
        EXPECT_EQ(keys.at("serial1.present"), "TRUE");
        EXPECT_EQ(keys.count("serial1.fileName"), 0u);
    }
}

TEST_F(VmxTest, UsbAutoconnectAndParallelPort) {
    Add(0, Device(VM::kDevUSB, nullptr, VM::kDevFlagNoAutoConnect));
    Add(0, Device(VM::kDevParallel, "/dev/parport0", VM::kDevFlagHostDevice));
    const auto keys = Keys();
    EXPECT_EQ(keys.at("usb.present"), "TRUE");
    // The flag works by leaving the line out, not by writing it as FALSE.
    EXPECT_EQ(keys.count("usb.generic.autoconnect"), 0u);
    EXPECT_EQ(keys.at("parallel0.present"), "TRUE");
    // With a host device the port keeps its fileName but gets no fileType.
    EXPECT_EQ(keys.count("parallel0.fileType"), 0u);
    EXPECT_EQ(keys.at("parallel0.fileName"), "/dev/parport0");
    EXPECT_EQ(keys.at("parallel0.bidirectional"), "FALSE");
}

// Names and paths come from users and disks: whatever they hold, each stays
// one value of one line, and decodes back exact.
TEST_F(VmxTest, ValuesAreCodedSoTheyCannotAddKeys) {
    // The second name would end its value and add two keys if written raw. The third already
    // contains "|22", which would decode to a quote unless the bar itself is coded. The literal
    // with control characters is split because \x takes every hex digit that follows, so
    // "\x7Fbell" would swallow the "be".
    const std::string names[] = {
        "plain",
        "x\"\r\nserial0.present = \"TRUE\"\r\nserial0.fileType = \"device",
        "pipe | and \"quotes\" and |22",
        std::string("tab\tdel\x7F"
                    "bell\x07"
                    "esc\x1B"
                    "end\r"),
        "<\"&'|>",
        "\xC3\xA9t\xC3\xA9 \xE2\x82\xAC",
        "",
    };
    for (const std::string& name : names) {
        Make(m_env.mm);
        ASSERT_EQ(m_config->SetName(name.c_str()), 0u);
        const uint32_t ide = Add(0, Device(VM::kDevIDEController));
        // The same text goes through a path as well as the name, so both values have to be coded;
        // the empty name gives the disk ".vmdk".
        const std::string disk = name + ".vmdk";
        Add(ide, Device(VM::kDevHardDisk, disk.c_str()));
        const std::string text = Save();
        std::map<std::string, std::string> keys;
        std::string why;
        ASSERT_TRUE(ParseVmx(text, &keys, &why)) << why;
        EXPECT_EQ(keys.at("displayName"), name);
        EXPECT_EQ(keys.at("ide0:0.fileName"), disk);
        EXPECT_EQ(keys.count("serial0.present"), 0u);
        EXPECT_EQ(keys.count("serial0.fileType"), 0u);
        // The fresh lines, less "ide0.present", plus the disk's two.
        EXPECT_EQ(keys.size(), 24u) << text;
    }
    // The code is `|` and two upper-case hex digits.
    Make(m_env.mm);
    ASSERT_EQ(m_config->SetName("a\"b|c\r\n"), 0u);
    // The quote is byte 22, the bar 7C, CR 0D and LF 0A; the letters between them stay as they
    // are. The quote and CR LF at the end belong to the line and are not coded.
    EXPECT_NE(Save().find("displayName = \"a|22b|7Cc|0D|0A\"\r\n"), std::string::npos);
}

TEST_F(VmxTest, WritePassIsBoundedBySizeAndChecksItsArguments) {
    Add(0, Device(VM::kDevFloppy, "f.flp"));
    uint64_t size = 0;
    // With true the call only counts and needs no file; with false it writes and needs both the
    // file and the size.
    ASSERT_EQ(Machine().InternalCalcSizeWrite(true, nullptr, &size), 0u);
    EXPECT_EQ(Machine().InternalCalcSizeWrite(true, nullptr, nullptr), VM::kErrInvalidArg);
    EXPECT_EQ(Machine().InternalCalcSizeWrite(false, nullptr, &size), VM::kErrInvalidArg);

    api::IFile* file = nullptr;
    const std::string path = m_dir / "short.vmx";
    ASSERT_EQ(m_env.files.OpenCreate(path.c_str(), "", 0x301, &file), 0u);
    // The size goes in by pointer, so each write gets a copy of its own and the counted value
    // stays intact for the last check.
    uint64_t shortSize = size - 1;
    // One byte too few must end in an error instead of a file that is silently cut short.
    EXPECT_EQ(Machine().InternalCalcSizeWrite(false, file, &shortSize), VM::kErrStreamEnd);
    uint64_t fullSize = size;
    EXPECT_EQ(Machine().InternalCalcSizeWrite(false, file, &fullSize), 0u);
    EXPECT_EQ(file->Close(), 0u);
    // Both writes used the same open file, so the exact length also shows that the short attempt
    // left no extra bytes.
    EXPECT_EQ(ReadFile(path).size(), size);
}

// The configuration file is named after the folder, whatever the machine
// is called.
TEST_F(VmxTest, FileIsNamedAfterTheFolder) {
    ASSERT_EQ(m_config->SetName("../elsewhere"), 0u);
    char path[1024] = {};
    const std::string folder = m_dir / "Win7";
    // The slash at the end must not count as an empty folder name: the result is the same as
    // without it.
    ASSERT_EQ(m_config->Save((folder + "/").c_str(), path, 1023), 0u);
    EXPECT_EQ(std::string(path), folder + "/Win7.vmx");
    // A null buffer asks for the length alone. "/Win7.vmx" adds 1 + 4 + 4 = 9 characters, and the
    // terminator is not counted.
    EXPECT_EQ(m_config->GetRootFilePath(folder.c_str(), nullptr), folder.size() + 9);
}

TEST_F(VmxTest, NoMemoryLeavesNoDeviceBehind) {
    vm_test::FailingMemory memory(m_env.mm);
    Make(&memory);
    const std::string before = Save();
    bool made = false;
    // Each round allows one more allocation than the last, so creation fails at every step in turn
    // until it succeeds. The limit of 10 ends the loop if it never does, and the check on made
    // then reports it.
    for (int budget = 0; budget < 10 && !made; ++budget) {
        Allow(memory, budget);
        VM::DeviceInfo info = Device(VM::kDevFloppy, "f.flp");
        uint32_t handle = 0;
        const VM::Result r = m_config->CreateDevice(0, &info, &handle);
        // The limit is lifted before anything else runs, because the Save below works on a
        // configuration that uses the same memory manager.
        AllowAll(memory);
        if (r == 0) {
            made = true;
            break;
        }
        EXPECT_EQ(r, VM::kErrNoMemory);
        EXPECT_EQ(Save(), before) << budget;
        EXPECT_EQ(m_config->GetNumberOfDevices(0), 0u);
    }
    EXPECT_TRUE(made);
    Allow(memory, 0);
    EXPECT_EQ(m_config->SetName("new"), VM::kErrNoMemory);
    AllowAll(memory);
    // A failed SetName must keep the old name whole, so it cannot give that up before the new copy
    // exists.
    EXPECT_STREQ(Machine().GetName(), "other");
    // The memory manager is a local of this test and is gone by the time TearDown runs, so the
    // configuration has to be released here and the pointer cleared.
    m_config->Release();
    m_config = nullptr;
}

}  // namespace
