// The Virtual PC writer: whole documents against goldens (checked by
// xmllint too), device placement and identifiers, refusals, the product
// table, the file name made from the machine name, and the size pass
// against the bytes written.
#include <gtest/gtest.h>

#include <dirent.h>

#include <set>
#include <string>

#include "enginetest/engine_services.h"
#include "testing/tools.h"
#include "vm/src/base/vmbase.h"
#include "vm/src/vmc/vmvmc.h"
#include "vm/tests/vm_test_kit.h"

namespace {

using plat::testing::ReadFile;
using plat::testing::TempDir;
using vm_test::Allow;
using vm_test::AllowAll;
using vm_test::Device;
using vm_test::RecordingFile;

constexpr uint32_t kVmc = 2;

// Goldens are kept as UTF-8 with LF line ends and a last LF; the file is
// UTF-16 LE after its mark, with CR LF and nothing after the last end tag.
std::string Golden(const std::string& name) {
    std::string text = ReadFile(std::string(ORV_TEST_SRCDIR) + "/tests/golden/" + name);
    EXPECT_FALSE(text.empty()) << name;
    if (!text.empty() && text.back() == '\n') {
        text.pop_back();
    }
    std::string out = "\xFF\xFE";
    for (char c : text) {
        EXPECT_LT(static_cast<unsigned char>(c), 0x80) << "goldens are ASCII";
        if (c == '\n') {
            out += std::string("\r\0", 2);
        }
        out += c;
        out += '\0';
    }
    return out;
}

// The ASCII of a UTF-16 LE text after its mark, for messages and finds.
std::string Narrow(const std::string& utf16) {
    std::string out;
    for (size_t i = 2; i + 1 < utf16.size(); i += 2) {
        out += utf16[i];
    }
    return out;
}

std::set<std::string> FilesIn(const std::string& folder) {
    std::set<std::string> names;
    if (DIR* dir = opendir(folder.c_str())) {
        while (dirent* e = readdir(dir)) {
            const std::string name = e->d_name;
            if (name != "." && name != "..") {
                names.insert(name);
            }
        }
        closedir(dir);
    }
    return names;
}

class VmcTest : public ::testing::Test {
protected:
    void SetUp() override { Make(m_env.mm); }
    void TearDown() override {
        if (m_config != nullptr) {
            m_config->Release();
        }
    }

    void Make(api::IMemoryManager* memory) {
        if (m_config != nullptr) {
            m_config->Release();
            m_config = nullptr;
        }
        ASSERT_EQ(VM::CreateConfig(m_env.log, memory, &m_env.files, kVmc, &m_config), 0u);
        ASSERT_NE(m_config, nullptr);
    }

    VM::VmVMCMachine& Machine() { return *static_cast<VM::VmVMCMachine*>(m_config); }

    // Saves into `folder` under the temporary folder; the file must be well
    // formed for xmllint and exactly as long as the size pass said.
    std::string Save(const std::string& expectName = "Test.vmc", const std::string& folder = "m") {
        char path[1024] = {};
        const std::string where = m_dir / folder;
        EXPECT_EQ(m_config->Save(where.c_str(), path, 1023), 0u);
        EXPECT_EQ(std::string(path), where + "/" + expectName);
        m_lastPath = path;
        const std::string text = ReadFile(path);
        uint64_t size = 0;
        EXPECT_EQ(static_cast<VM::VMConfigBase*>(m_config)->InternalCalcSize(size), 0u);
        EXPECT_EQ(size, text.size());
        // The write pass fills exactly the counted bytes, no fewer.
        RecordingFile written;
        EXPECT_EQ(static_cast<VM::VMConfigBase*>(m_config)->InternalWrite(&written, size), 0u);
        EXPECT_EQ(written.written, size);
        EXPECT_EQ(written.data, text);
        Xmllint(path);
        return text;
    }

    // Without xmllint only this check is left out, unless tools are
    // required.
    void Xmllint(const std::string& path) {
        if (!plat::testing::HaveTool("xmllint")) {
            if (plat::testing::ToolsRequired()) {
                ADD_FAILURE() << "xmllint is not installed (ORV_REQUIRE_TOOLS=1)";
            }
            return;
        }
        const vm_test::ToolRun lint = vm_test::XmlLint(path);
        EXPECT_EQ(lint.status, 0) << path << ": " << lint.output;
        EXPECT_EQ(lint.output, "") << path;
    }

    // The string value of an XPath expression over the last saved file, as
    // libxml2 reads it.
    std::string XPath(const std::string& expr) {
        bool ok = false;
        std::string text = vm_test::XPathText(m_lastPath, expr, &ok);
        EXPECT_TRUE(ok) << expr;
        return text;
    }

    uint32_t Add(uint32_t parent, VM::DeviceInfo info, VM::Result expect = 0) {
        uint32_t handle = 0xDEAD;
        EXPECT_EQ(m_config->CreateDevice(parent, &info, &handle), expect)
            << "type " << info.type << " under " << parent;
        if (expect != 0) {
            EXPECT_EQ(handle, 0u);
        }
        return handle;
    }

    testing_services::EngineServices m_env;
    TempDir m_dir;
    VM::VMConfig* m_config = nullptr;
    std::string m_lastPath;
};

TEST_F(VmcTest, FreshConfigurationIsTheDefaultDocument) {
    ASSERT_EQ(m_config->SetName("Test"), 0u);
    const std::string text = Save();
    EXPECT_EQ(text, Golden("vmc_fresh.vmc.txt")) << Narrow(text);
    // The default IDE controller is the first handle.
    EXPECT_EQ(m_config->GetNumberOfDevices(0), 1u);
    EXPECT_EQ(m_config->GetDevice(0, 0), 1u);
    EXPECT_EQ(m_config->GetNumberOfDevices(1), 0u);
    VM::VMConfigInfo info{};
    m_config->GetInfo(&info);
    EXPECT_EQ(info.type, kVmc);
    EXPECT_EQ(info.processors, 1u);
    EXPECT_EQ(info.memoryMiB, 0u);
    EXPECT_EQ(info.formatInfo.words[0], 0u);
    EXPECT_STREQ(info.name, "Test");
}

// Every kind of device the format has, under a product with SCSI.
TEST_F(VmcTest, FullMachineIsTheGoldenDocument) {
    VM::VMFormatInfo format{{3, 0, 0, 0}};
    ASSERT_EQ(m_config->SetFormatInfo(&format), 0u);
    ASSERT_EQ(m_config->SetName("Server"), 0u);
    ASSERT_EQ(m_config->SetMemorySize(512), 0u);
    ASSERT_EQ(m_config->SetProcessorsNumber(4), 0u);
    ASSERT_EQ(m_config->SetOS(VM::kOsWin2003), 0u);

    EXPECT_EQ(Add(1, Device(VM::kDevHardDisk, "disk0.vhd")), 2u);
    Add(1, Device(VM::kDevCDROM, "setup.iso"));
    Add(0, Device(VM::kDevIDEController));
    const uint32_t scsi = Add(0, Device(VM::kDevSCSIController));
    Add(scsi, Device(VM::kDevHardDisk, "data.vhd"));
    VM::DeviceInfo net = Device(VM::kDevNetwork);
    for (uint32_t connection : {VM::kConnNone, VM::kConnBridged, VM::kConnHostOnly, VM::kConnNAT}) {
        net.connectionType = connection;
        Add(0, net);
    }
    Add(0, Device(VM::kDevFloppy, "boot.vfd", VM::kDevFlagAutoDetect));
    VM::DeviceInfo serial = Device(VM::kDevSerial, "\\\\.\\pipe\\vpc");
    serial.serialConnection = VM::kSerialPipe;
    Add(0, serial);
    serial.serialConnection = VM::kSerialFile;
    serial.path = "com2.txt";
    Add(0, serial);
    serial.serialConnection = VM::kSerialHostDevice;
    serial.path = "COM1";
    Add(0, serial);
    Add(0, Device(VM::kDevParallel));
    Add(0, Device(VM::kDevSound));

    const std::string text = Save("Server.vmc");
    EXPECT_EQ(text, Golden("vmc_full.vmc.txt")) << Narrow(text);
    EXPECT_EQ(Machine().GetProcessorsNumber(), 1u);
    EXPECT_EQ(static_cast<uint32_t>(Machine().GetOS()), 0u);
    EXPECT_EQ(Machine().GetMemorySize(), 512u);
}

// Handles enumerate IDE controllers, adapters, floppies, serial ports, the
// parallel port and the sound card, in that order; drives under their IDE
// controller. Item numbers count per list.
TEST_F(VmcTest, DevicesAreNumberedPerListAndFoundByHandle) {
    ASSERT_EQ(m_config->SetName("Test"), 0u);
    const uint32_t disk0 = Add(1, Device(VM::kDevHardDisk, "a.vhd"));
    const uint32_t disk1 = Add(1, Device(VM::kDevHardDisk, "b.vhd"));
    const uint32_t sound = Add(0, Device(VM::kDevSound));
    const uint32_t serial = Add(0, Device(VM::kDevSerial));
    const uint32_t ide1 = Add(0, Device(VM::kDevIDEController));
    const uint32_t cd = Add(ide1, Device(VM::kDevCDROM, "c.iso"));
    const uint32_t net0 = Add(0, Device(VM::kDevNetwork));
    const uint32_t net1 = Add(0, Device(VM::kDevNetwork));
    const uint32_t floppy = Add(0, Device(VM::kDevFloppy));
    const uint32_t parallel = Add(0, Device(VM::kDevParallel));
    const uint32_t scsi = Add(0, Device(VM::kDevSCSIController));
    // A SCSI drive of the same numbers as an IDE drive is a device of its
    // own.
    const uint32_t scsiDisk = Add(scsi, Device(VM::kDevHardDisk, "s.vhd"));
    EXPECT_EQ(disk0, 2u);
    EXPECT_EQ(scsiDisk, 13u);

    const uint32_t top[] = {1, ide1, net0, net1, floppy, serial, parallel, sound, 0};
    EXPECT_EQ(m_config->GetNumberOfDevices(0), 8u);
    for (uint32_t i = 0; i < 9; ++i) {
        EXPECT_EQ(m_config->GetDevice(0, i), top[i]) << i;
    }
    EXPECT_EQ(m_config->GetNumberOfDevices(1), 2u);
    EXPECT_EQ(m_config->GetDevice(1, 0), disk0);
    EXPECT_EQ(m_config->GetDevice(1, 1), disk1);
    EXPECT_EQ(m_config->GetDevice(1, 2), 0u);
    EXPECT_EQ(m_config->GetNumberOfDevices(ide1), 1u);
    EXPECT_EQ(m_config->GetDevice(ide1, 0), cd);
    EXPECT_EQ(m_config->GetNumberOfDevices(net0), 0u);
    EXPECT_EQ(m_config->GetNumberOfDevices(scsi), 0u);

    Save();
    EXPECT_EQ(XPath("//ide_controller[@id='0']/location[@id='1']/pathname/relative"), "b.vhd");
    EXPECT_EQ(XPath("//ide_controller[@id='1']/location[@id='0']/drive_type"), "2");
    EXPECT_EQ(XPath("//ethernet_adapter/controller_count"), "2");
    EXPECT_EQ(XPath("count(//ethernet_controller[@id='1'])"), "1");
    // Without a SCSI product the SCSI controller is not written.
    EXPECT_EQ(XPath("count(//scsi_adapter)"), "0");
}

// Identifiers: word 0 the device type, word 1 the item number over the
// controller number, word 2 the controller's type for a drive.
TEST_F(VmcTest, IdentifiersNameTypeNumbersAndBus) {
    Add(1, Device(VM::kDevHardDisk, "a.vhd"));
    const uint32_t ide1 = Add(0, Device(VM::kDevIDEController));
    Add(ide1, Device(VM::kDevHardDisk, "b.vhd"));
    Add(ide1, Device(VM::kDevCDROM, "c.iso"));
    Add(0, Device(VM::kDevNetwork));
    Add(0, Device(VM::kDevSound));
    const uint32_t scsi = Add(0, Device(VM::kDevSCSIController));
    const struct {
        uint32_t type;
        uint32_t numbers;
    } top[] = {{VM::kDevIDEController, 0},
               {VM::kDevIDEController, 1u << 16},
               {VM::kDevNetwork, 0},
               {VM::kDevSound, 0},
               {0, 0}};
    VM::InternalID id{};
    for (uint32_t i = 0; i < 5; ++i) {
        Machine().GetDeviceInternal(nullptr, i, &id);
        EXPECT_EQ(id.Word(0), top[i].type) << i;
        EXPECT_EQ(id.Word(1), top[i].numbers) << i;
        EXPECT_EQ(id.Word(2), 0u) << i;
    }
    VM::InternalID controller{};
    Machine().GetDeviceInternal(nullptr, 1, &controller);
    Machine().GetDeviceInternal(&controller, 1, &id);
    EXPECT_EQ(id.Word(0), uint32_t{VM::kDevCDROM});
    EXPECT_EQ(id.Word(1), (1u << 16) | 1u);
    EXPECT_EQ(id.Word(2), uint32_t{VM::kDevIDEController});
    Machine().GetDeviceInternal(&controller, 2, &id);
    EXPECT_EQ(id.Word(0), 0u);

    // The SCSI drive has the numbers of IDE controller 0's first disk.
    VM::DeviceInfo disk = Device(VM::kDevHardDisk, "s.vhd");
    uint32_t handle = 0;
    ASSERT_EQ(m_config->CreateDevice(scsi, &disk, &handle), 0u);
    VM::InternalID ide0{};
    VM::InternalID ideDisk{};
    Machine().GetDeviceInternal(nullptr, 0, &ide0);
    Machine().GetDeviceInternal(&ide0, 0, &ideDisk);
    VM::InternalID scsiDisk = ideDisk;
    scsiDisk.SetWord(2, VM::kDevSCSIController);
    EXPECT_TRUE(Machine().CompareInternalId(&ideDisk, &ideDisk));
    EXPECT_FALSE(Machine().CompareInternalId(&ideDisk, &scsiDisk));
    EXPECT_FALSE(Machine().CompareInternalId(&ideDisk, nullptr));
    EXPECT_FALSE(Machine().CompareInternalId(nullptr, &ideDisk));
    EXPECT_EQ(m_config->GetDevice(1, 0), 2u);
}

// Each refusal leaves the document as it was.
TEST_F(VmcTest, RefusedDevicesChangeNothing) {
    ASSERT_EQ(m_config->SetName("Test"), 0u);
    const uint32_t net = Add(0, Device(VM::kDevNetwork));
    const uint32_t disk = Add(1, Device(VM::kDevHardDisk, "d.vhd"));
    const std::string before = Save();
    const struct {
        uint32_t parent;
        uint32_t type;
        VM::Result code;
    } cases[] = {
        {0, VM::kDevCDROM, VM::kErrDeviceNotSupported},
        {0, VM::kDevHardDisk, VM::kErrDeviceNotSupported},
        {0, VM::kDevUSB, VM::kErrDeviceNotSupported},
        {0, VM::kDevSATAController, VM::kErrDeviceNotSupported},
        {0, 0, VM::kErrDeviceNotSupported},
        {0, 99, VM::kErrDeviceNotSupported},
        {1, VM::kDevFloppy, VM::kErrDeviceNotSupported},
        {1, VM::kDevIDEController, VM::kErrDeviceNotSupported},
        {net, VM::kDevHardDisk, VM::kErrDeviceNotSupported},
        {disk, VM::kDevCDROM, VM::kErrDeviceNotSupported},
        {500, VM::kDevHardDisk, VM::kErrUnknownHandle},
    };
    for (const auto& c : cases) {
        Add(c.parent, Device(c.type, "x.vhd"), c.code);
    }
    EXPECT_EQ(Save(), before);
    EXPECT_EQ(Add(0, Device(VM::kDevFloppy)), disk + 1);
    EXPECT_EQ(m_config->CreateDevice(0, nullptr, nullptr), VM::kErrInvalidArg);
}

TEST_F(VmcTest, ProductTableSetsStandardAndScsi) {
    const struct {
        uint32_t format;
        const char* name;       // "standard"/"name"
        const char* scsiCount;  // "scsi_adapter"/"controller_count", null: no element
        uint32_t back;
    } cases[] = {
        {0, "", "1", 0},
        {1, "Virtual PC 2007", nullptr, 1},
        {2, "Virtual PC 7", nullptr, 2},
        {3, "Virtual Server 2005", "1", 3},
        {4, "", "1", 0},
    };
    for (const auto& c : cases) {
        Make(m_env.mm);
        ASSERT_EQ(m_config->SetName("Test"), 0u);
        VM::VMFormatInfo format{{c.format, 0, 0, 0}};
        ASSERT_EQ(m_config->SetFormatInfo(&format), 0u);
        Add(0, Device(VM::kDevSCSIController));
        VM::VMFormatInfo back{{99, 5, 6, 7}};
        Machine().GetFormatInfo(&back);
        EXPECT_EQ(back.words[0], c.back) << c.format;
        EXPECT_EQ(back.words[1], 5u);
        Save();
        EXPECT_EQ(XPath("/preferences/hardware/standard/name"), c.name) << c.format;
        if (c.scsiCount == nullptr) {
            EXPECT_EQ(XPath("count(//scsi_adapter)"), "0") << c.format;
        } else {
            EXPECT_EQ(XPath("//scsi_adapter/controller_count"), c.scsiCount) << c.format;
            EXPECT_EQ(XPath("//scsi_controller[@id='0']/adapter_scsi_id"), "7");
        }
    }
    // A SCSI product without SCSI controllers still has the adapter, its
    // count without text.
    Make(m_env.mm);
    ASSERT_EQ(m_config->SetName("Test"), 0u);
    VM::VMFormatInfo server{{3, 0, 0, 0}};
    ASSERT_EQ(m_config->SetFormatInfo(&server), 0u);
    Save();
    EXPECT_EQ(XPath("count(//scsi_adapter/controller_count[@type='integer'])"), "1");
    EXPECT_EQ(XPath("count(//scsi_adapter/controller_count/node())"), "0");
    EXPECT_EQ(XPath("count(//scsi_controller)"), "0");

    // A value past the table keeps the texts and sets the SCSI flag; a name
    // that is none of the table's reads back as 4.
    VM::VMFormatInfo two{{2, 0, 0, 0}};
    ASSERT_EQ(m_config->SetFormatInfo(&two), 0u);
    VM::VMFormatInfo nine{{9, 0, 0, 0}};
    ASSERT_EQ(m_config->SetFormatInfo(&nine), 0u);
    ASSERT_EQ(m_config->SetFormatInfo(nullptr), 0u);
    VM::VMFormatInfo back{};
    Machine().GetFormatInfo(&back);
    EXPECT_EQ(back.words[0], 2u);
    ASSERT_EQ(Machine().GetRoot().hardware.standard.name.SetText("Other"), 0u);
    Machine().GetFormatInfo(&back);
    EXPECT_EQ(back.words[0], 4u);
}

// The machine name is only ever one file name in the folder.
TEST_F(VmcTest, MachineNameNamesOneFileInTheFolder) {
    const struct {
        const char* name;
        const char* file;
    } cases[] = {
        {"Test", "Test.vmc"},
        {"../x", ".._x.vmc"},
        {"..", "__.vmc"},
        {".", "_.vmc"},
        {"a/b\\c", "a_b_c.vmc"},
        {"../../etc/passwd", ".._.._etc_passwd.vmc"},
        {"/abs", "_abs.vmc"},
        {"C:evil", "C_evil.vmc"},
        {"line\r\nbreak", "line__break.vmc"},
        {"<\"&'|>", "<\"&'|>.vmc"},
    };
    for (const auto& c : cases) {
        Make(m_env.mm);
        ASSERT_EQ(m_config->SetName(c.name), 0u);
        TempDir root;
        const std::string folder = root / "out";
        char path[1024] = {};
        ASSERT_EQ(m_config->Save(folder.c_str(), path, 1023), 0u) << c.name;
        EXPECT_EQ(std::string(path), folder + "/" + c.file);
        EXPECT_EQ(FilesIn(root.path()), std::set<std::string>{"out"}) << c.name;
        EXPECT_EQ(FilesIn(folder), std::set<std::string>{c.file}) << c.name;
        Xmllint(path);
    }
    // Without a name (or with an empty one) the folder names the file.
    for (const char* name : {static_cast<const char*>(nullptr), ""}) {
        Make(m_env.mm);
        ASSERT_EQ(m_config->SetName(name), 0u);
        Save("m.vmc");
    }
}

// Image paths are the user's: they come back exact through libxml2.
TEST_F(VmcTest, PathsReadBackExactThroughLibxml2) {
    ASSERT_EQ(m_config->SetName("Test"), 0u);
    const std::string disk = "<\"&'|> disk \xC3\xA9\xE2\x82\xAC.vhd";
    Add(1, Device(VM::kDevHardDisk, disk.c_str()));
    VM::DeviceInfo serial = Device(VM::kDevSerial, "a]]>b&c");
    serial.serialConnection = VM::kSerialFile;
    Add(0, serial);
    Save();
    EXPECT_EQ(XPath("//location[@id='0']/pathname/relative"), disk);
    EXPECT_EQ(XPath("//serial_port[@id='0']/text_file_path"), "a]]>b&c");
}

TEST_F(VmcTest, MemorySizeReadsBack) {
    ASSERT_EQ(m_config->SetName("Test"), 0u);
    for (uint32_t mib : {512u, 0u, 65536u, 0xFFFFFFFFu}) {
        ASSERT_EQ(m_config->SetMemorySize(mib), 0u);
        EXPECT_EQ(Machine().GetMemorySize(), mib);
        Save();
        EXPECT_EQ(XPath("//memory/ram_size"), std::to_string(mib));
    }
}

// Whatever allocation fails, a failed device leaves no item behind.
TEST_F(VmcTest, NoMemoryLeavesNoItemBehind) {
    vm_test::FailingMemory memory(m_env.mm);
    Make(&memory);
    ASSERT_EQ(m_config->SetName("Test"), 0u);
    const struct {
        uint32_t parent;
        uint32_t type;
    } cases[] = {
        {0, VM::kDevFloppy}, {0, VM::kDevNetwork},  {0, VM::kDevSCSIController},
        {0, VM::kDevSerial}, {1, VM::kDevHardDisk},
    };
    for (const auto& c : cases) {
        const std::string before = Save();
        const uint32_t count = m_config->GetNumberOfDevices(c.parent);
        bool made = false;
        for (int budget = 0; budget < 20; ++budget) {
            Allow(memory, budget);
            VM::DeviceInfo info = Device(c.type, "p.vhd", VM::kDevFlagAutoDetect);
            info.serialConnection = VM::kSerialFile;
            info.connectionType = VM::kConnHostOnly;
            uint32_t handle = 0;
            const VM::Result r = m_config->CreateDevice(c.parent, &info, &handle);
            AllowAll(memory);
            if (r == 0) {
                made = true;
                break;
            }
            EXPECT_EQ(r, VM::kErrNoMemory) << c.type << " " << budget;
            EXPECT_EQ(handle, 0u);
            EXPECT_EQ(m_config->GetNumberOfDevices(c.parent), count);
            EXPECT_EQ(Save(), before) << c.type << " " << budget;
        }
        EXPECT_TRUE(made) << c.type;
    }
    m_config->Release();
    m_config = nullptr;
}

}  // namespace
