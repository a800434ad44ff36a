// The VirtualBox writer: whole files against goldens, the placement of
// drives on their controllers, the refusals, the process-wide device
// numbers, and the files as libxml2 reads them.
#include <gtest/gtest.h>

#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "vm/src/vbox/vmvbox.h"
#include "vm/tests/vm_test_kit.h"

namespace {

using VM::DeviceInfo;
using VM::InternalID;
using VM::VmVBoxMachine;
using vm_test::GoldenText;
using vm_test::Local;
using vm_test::ReplaceAll;
using vm_test::XmlProblems;
using vm_test::XPathText;

constexpr uint32_t kVBox = 32;

DeviceInfo Device(uint32_t type, uint32_t subType = 0) {
    DeviceInfo info{};
    info.type = type;
    info.subType = subType;
    return info;
}

DeviceInfo Disk(uint32_t diskType, const char* path, uint8_t last = 1) {
    DeviceInfo info = Device(4);
    info.diskType = diskType;
    info.path = path;
    info.capacity = 1 << 20;
    info.diskId.Data1 = 0xD15C0000u + last;
    info.diskId.Data4[7] = last;
    return info;
}

std::string Text(const InternalID& id) {
    return reinterpret_cast<const char*>(id.bytes);
}

class VBoxTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_EQ(VM::CreateConfig(nullptr, m_services.mm, &m_services.files, kVBox, &m_config),
                  0u);
        m_machine = static_cast<VmVBoxMachine*>(static_cast<VM::VMConfigBase*>(m_config));
    }
    void TearDown() override {
        if (m_config != nullptr) {
            m_config->Release();
        }
    }

    // Creates a device through the handle table; 0 when refused.
    uint32_t Add(uint32_t parent, DeviceInfo info, uint32_t expect = 0) {
        uint32_t handle = 0;
        EXPECT_EQ(m_config->CreateDevice(parent, &info, &handle), expect);
        return handle;
    }

    // Saves into the temporary folder, checks the size pass against the
    // file and the file with xmllint, and gives the file's text.
    std::string Save(const std::string& folderName = "Machine") {
        return vm_test::SaveChecked(m_config, m_dir / folderName, folderName + ".vbox", &m_path);
    }

    // The machine uuid made at creation is random: checked, then replaced.
    static std::string WithoutUuid(const std::string& text) {
        std::smatch m;
        static const std::regex uuid(
            "<Machine "
            "uuid=\"(\\{[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}\\})\"");
        EXPECT_TRUE(std::regex_search(text, m, uuid)) << text.substr(0, 300);
        return m.empty() ? text : ReplaceAll(text, m[1].str(), "{MACHINE-UUID}");
    }

    std::string Attr(const std::string& steps, const std::string& attr) {
        return XPathText(m_path, Local(steps) + "/@" + attr);
    }

    vm_test::Services m_services;
    plat::testing::TempDir m_dir;
    VM::VMConfig* m_config = nullptr;
    VmVBoxMachine* m_machine = nullptr;
    std::string m_path;
};

TEST_F(VBoxTest, FreshMachineIsTheGoldenFile) {
    EXPECT_EQ(m_config->GetNumberOfDevices(0), 0u);
    std::string text = Save();
    EXPECT_EQ(WithoutUuid(text), GoldenText("vbox_fresh.vbox"));
    EXPECT_EQ(m_machine->GetProcessorsNumber(), 1u);
    EXPECT_EQ(m_machine->GetMemorySize(), 32u);
    ASSERT_NE(m_machine->GetName(), nullptr);
    EXPECT_STREQ(m_machine->GetName(), "");
}

// Every kind of device the format takes, in one file.
TEST_F(VBoxTest, FullMachineIsTheGoldenFile) {
    VM::VMFormatInfo info{{1, 0, 0, 0}};
    ASSERT_EQ(m_config->SetFormatInfo(&info), 0u);
    ASSERT_EQ(m_config->SetName("Win7"), 0u);
    ASSERT_EQ(m_config->SetProcessorsNumber(2), 0u);
    ASSERT_EQ(m_config->SetMemorySize(2048), 0u);
    ASSERT_EQ(m_config->SetOS(VM::VMOS(12)), 0u);

    uint32_t ide = Add(0, Device(1, 1));
    Add(ide, Disk(3, "disks/a.vdi", 1));
    DeviceInfo cd = Device(5);
    cd.path = "iso/setup.iso";
    Add(ide, cd);
    Add(ide, Device(5));
    uint32_t sata = Add(0, Device(3, 7));
    Add(sata, Disk(0, "disks/b.vmdk", 2));
    Add(sata, Disk(1, "disks/c.vmdk", 3));
    uint32_t floppyController = Add(0, Device(6, 8));
    DeviceInfo floppy = Device(6);
    floppy.path = "boot.img";
    Add(floppyController, floppy);
    for (uint32_t connection : {3u, 1u, 2u, 4u, 0u}) {
        DeviceInfo net = Device(7);
        net.connectionType = connection;
        Add(0, net);
    }
    Add(0, Device(10));
    Add(0, Device(11));

    std::string text = Save();
    EXPECT_EQ(WithoutUuid(text), GoldenText("vbox_full.vbox"));
    VM::VMFormatInfo back{};
    m_machine->GetFormatInfo(&back);
    EXPECT_EQ(back.words[0], 1u);
}

TEST_F(VBoxTest, IdeDrivesFillTwoChannelsOfTwo) {
    uint32_t ide = Add(0, Device(1, 1));
    for (uint8_t i = 0; i < 4; ++i) {
        Add(ide, Disk(3, "d.vdi", i));
    }
    Add(ide, Disk(3, "e.vdi"), VM::kErrDeviceLimit);
    EXPECT_EQ(m_config->GetNumberOfDevices(ide), 4u);
    Save();
    const std::string c = "VirtualBox/Machine/StorageControllers/StorageController";
    EXPECT_EQ(Attr(c, "name"), "IDE controller");
    EXPECT_EQ(Attr(c, "type"), "PIIX4");
    EXPECT_EQ(Attr(c, "PortCount"), "2");
    const char* expect[4][2] = {{"0", "0"}, {"0", "1"}, {"1", "0"}, {"1", "1"}};
    for (int i = 0; i < 4; ++i) {
        std::string d = c + "/AttachedDevice[" + std::to_string(i + 1) + "]";
        EXPECT_EQ(Attr(d, "port"), expect[i][0]) << i;
        EXPECT_EQ(Attr(d, "device"), expect[i][1]) << i;
        EXPECT_EQ(Attr(d, "type"), "HardDisk");
        // The attachment names the registered disk.
        EXPECT_EQ(Attr(d + "/Image", "uuid"),
                  Attr("VirtualBox/Machine/MediaRegistry/HardDisks/HardDisk[" +
                           std::to_string(i + 1) + "]",
                       "uuid"));
    }
    // The refused disk stays registered, without attachment.
    EXPECT_EQ(
        XPathText(m_path,
                  "count(" + Local("VirtualBox/Machine/MediaRegistry/HardDisks/HardDisk") + ")"),
        "5");
}

TEST_F(VBoxTest, PortsByControllerModel) {
    struct Case {
        uint32_t type, subType, fits;
        const char* name;
        const char* ports;  // PortCount after the last drive
    };
    const Case cases[] = {
        {2, 4, 16, "SCSI controller", "16"},
        {2, 5, 8, "SAS controller", "8"},
        {3, 7, 30, "SATA controller", "30"},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        TearDown();
        SetUp();
        uint32_t c = Add(0, Device(k.type, k.subType));
        for (uint32_t i = 0; i < k.fits; ++i) {
            Add(c, Disk(0, "x.vmdk"));
        }
        Add(c, Disk(0, "x.vmdk"), VM::kErrDeviceLimit);
        Save();
        const std::string sc = "VirtualBox/Machine/StorageControllers/StorageController";
        EXPECT_EQ(Attr(sc, "name"), k.name);
        EXPECT_EQ(Attr(sc, "PortCount"), k.ports);
        std::string third = sc + "/AttachedDevice[3]";
        EXPECT_EQ(Attr(third, "port"), "2");
        EXPECT_EQ(Attr(third, "device"), "0");
    }
}

TEST_F(VBoxTest, AhciPortCountFollowsTheDrives) {
    uint32_t sata = Add(0, Device(3, 7));
    for (uint8_t i = 0; i < 3; ++i) {
        Add(sata, Disk(0, "x.vmdk", i));
    }
    Save();
    const std::string sc = "VirtualBox/Machine/StorageControllers/StorageController";
    EXPECT_EQ(Attr(sc, "PortCount"), "3");
    EXPECT_EQ(Attr(sc + "/AttachedDevice[3]", "port"), "2");
}

TEST_F(VBoxTest, DisksWithoutControllerAndWithAWrongParent) {
    // Before any controller: only registered.
    uint32_t lone = Add(0, Disk(3, "lone.vdi"));
    EXPECT_NE(lone, 0u);
    uint32_t ide = Add(0, Device(1));
    uint32_t nic = Add(0, Device(7));
    // A parent that is not a controller while one exists.
    Add(nic, Disk(3, "orphan.vdi"), VM::kErrInvalidArg);
    Add(0, Disk(3, "top.vdi"), VM::kErrInvalidArg);
    Add(ide, Disk(3, "kept.vdi"));
    Save();
    const std::string disks = "VirtualBox/Machine/MediaRegistry/HardDisks/HardDisk";
    EXPECT_EQ(XPathText(m_path, "count(" + Local(disks) + ")"), "4");
    EXPECT_EQ(Attr(disks + "[2]", "location"), "orphan.vdi");
    EXPECT_EQ(XPathText(m_path, "count(//*[local-name()='AttachedDevice'])"), "1");
}

TEST_F(VBoxTest, Refusals) {
    struct Case {
        const char* what;
        DeviceInfo info;
        uint32_t code;
    };
    DeviceInfo vhd = Disk(2, "x.vhd");
    DeviceInfo badDisk = Disk(7, "x.img");
    const Case cases[] = {
        {"serial port", Device(8), VM::kErrDeviceNotSupported},
        {"parallel port", Device(9), VM::kErrDeviceNotSupported},
        {"unknown type", Device(12), VM::kErrDeviceNotSupported},
        {"type 0", Device(0), VM::kErrDeviceNotSupported},
        {"VHD disk", vhd, VM::kErrInvalidArg},
        {"unknown disk type", badDisk, VM::kErrInvalidArg},
    };
    for (const Case& k : cases) {
        Add(0, k.info, k.code);
        EXPECT_EQ(m_config->GetNumberOfDevices(0), 0u) << k.what;
    }
    InternalID out{};
    EXPECT_EQ(m_machine->CreateDeviceInternal(nullptr, nullptr, &out), VM::kErrInvalidArg);
    DeviceInfo ide = Device(1);
    EXPECT_EQ(m_machine->CreateDeviceInternal(nullptr, &ide, nullptr), VM::kErrInvalidArg);
    // Nothing of them reaches the file.
    EXPECT_EQ(WithoutUuid(Save()), GoldenText("vbox_fresh.vbox"));
}

TEST_F(VBoxTest, OneControllerOfEachKind) {
    Add(0, Device(1, 0));
    Add(0, Device(1, 2), VM::kErrDeviceLimit);
    Add(0, Device(2, 3));
    Add(0, Device(2, 4), VM::kErrDeviceLimit);
    Add(0, Device(2, 5));  // SAS beside SCSI
    Add(0, Device(2, 5), VM::kErrDeviceLimit);
    Add(0, Device(3, 7));
    Add(0, Device(3, 7), VM::kErrDeviceLimit);
    Add(0, Device(6, 8));
    Add(0, Device(6, 8), VM::kErrDeviceLimit);
    Save();
    EXPECT_EQ(XPathText(m_path, "count(//*[local-name()='StorageController'])"), "5");
    // Subtype 6 has no model name: no "type".
    TearDown();
    SetUp();
    Add(0, Device(2, 6));
    Save();
    EXPECT_EQ(XPathText(m_path, "count(//*[local-name()='StorageController']/@type)"), "0");
    EXPECT_EQ(Attr("VirtualBox/Machine/StorageControllers/StorageController", "PortCount"), "16");
}

TEST_F(VBoxTest, DrivesAndImages) {
    uint32_t ide = Add(0, Device(1, 0));
    DeviceInfo cd = Device(5);
    cd.path = "a.iso";
    Add(ide, cd);
    Add(ide, Device(5));  // an empty drive: no image
    Add(ide, cd);
    Add(ide, cd);
    Add(ide, cd, VM::kErrDeviceLimit);
    Save();
    EXPECT_EQ(XPathText(m_path,
                        "count(" + Local("VirtualBox/Machine/MediaRegistry/DVDImages/Image") + ")"),
              "4");
    const std::string d = "VirtualBox/Machine/StorageControllers/StorageController/AttachedDevice";
    EXPECT_EQ(XPathText(m_path, "count(" + Local(d + "[2]/Image") + ")"), "0");
    EXPECT_EQ(Attr(d + "[1]/Image", "uuid"), "{00000000-0000-0000-0000-000000000000}");
    EXPECT_EQ(Attr(d + "[4]", "port"), "1");
    EXPECT_EQ(Attr(d + "[4]", "device"), "1");
    EXPECT_EQ(Attr(d + "[4]", "type"), "DVD");
}

TEST_F(VBoxTest, NetworkAdapters) {
    struct Case {
        uint32_t connection;
        const char* enabled;
        int disabledModes, nat, hostOnly, internal;
    };
    const Case cases[] = {
        {0, "false", 1, 0, 0, 0}, {1, "true", 1, 0, 0, 0}, {2, "true", 1, 0, 1, 0},
        {3, "true", 0, 1, 0, 0},  {4, "true", 1, 0, 0, 1}, {9, "true", 1, 0, 0, 0},
    };
    for (const Case& k : cases) {
        DeviceInfo net = Device(7);
        net.connectionType = k.connection;
        Add(0, net);
    }
    Save();
    for (size_t i = 0; i < std::size(cases); ++i) {
        SCOPED_TRACE(i);
        std::string a =
            "VirtualBox/Machine/Hardware/Network/Adapter[" + std::to_string(i + 1) + "]";
        EXPECT_EQ(Attr(a, "slot"), std::to_string(i));
        EXPECT_EQ(Attr(a, "enabled"), cases[i].enabled);
        EXPECT_EQ(Attr(a, "cable"), "true");
        EXPECT_EQ(Attr(a, "speed"), "0");
        auto count = [&](const char* child) {
            return std::stoi(XPathText(m_path, "count(" + Local(a + "/" + child) + ")"));
        };
        EXPECT_EQ(count("DisabledModes"), cases[i].disabledModes);
        EXPECT_EQ(count("NAT"), cases[i].nat);
        EXPECT_EQ(count("HostOnlyInterface"), cases[i].hostOnly);
        EXPECT_EQ(count("InternalNetwork"), cases[i].internal);
        EXPECT_EQ(count("BridgedInterface"), 0);
    }
}

TEST_F(VBoxTest, OperatingSystems) {
    struct Case {
        uint32_t os;
        const char* text;  // null: no OSType
    };
    const Case cases[] = {{0, "Other"},           {2, "Windows2000"},   {12, "Windows7_64"},
                          {13, "Windows2008_64"}, {20, "Windows81"},    {22, "Windows2016_64"},
                          {23, nullptr},          {0xFFFFFFFF, nullptr}};
    for (const Case& k : cases) {
        SCOPED_TRACE(k.os);
        EXPECT_EQ(m_config->SetOS(VM::VMOS(k.os)), 0u);
        EXPECT_EQ(static_cast<uint32_t>(m_machine->GetOS()), k.os);
        const char* stored = m_machine->Root().Machine().OSType().GetText();
        if (k.text == nullptr) {
            EXPECT_EQ(stored, nullptr);
        } else {
            ASSERT_NE(stored, nullptr);
            EXPECT_STREQ(stored, k.text);
        }
    }
    Save();
    EXPECT_EQ(XPathText(m_path, "count(" + Local("VirtualBox/Machine") + "/@OSType)"), "0");

    // The reverse finds the first row of a text.
    const std::pair<const char*, uint32_t> back[] = {{"Windows2000", 1},
                                                     {"Windows2008_64", 10},
                                                     {"Windows2012_64", 16},
                                                     {"Windows81", 17},
                                                     {"Windows81_64", 18}};
    for (const auto& [text, os] : back) {
        VM::VMOS found{};
        EXPECT_TRUE(VM::VBOX2OS(text, &found));
        EXPECT_EQ(static_cast<uint32_t>(found), os) << text;
    }
    VM::VMOS none{};
    EXPECT_FALSE(VM::VBOX2OS("Linux", &none));
}

TEST_F(VBoxTest, ControllerModelNames) {
    for (uint32_t sub = 0; sub < 12; ++sub) {
        const char* text = nullptr;
        bool found = VM::DeviceSubType2VBOX(VM::DeviceSubType(sub), &text);
        EXPECT_EQ(found, sub != 6 && sub <= 8) << sub;
        if (found) {
            VM::DeviceSubType back{};
            EXPECT_TRUE(VM::VBOX2DeviceSubType(text, &back));
            EXPECT_EQ(static_cast<uint32_t>(back), sub);
        }
    }
}

TEST_F(VBoxTest, DeviceIdentifiersComeFromOneCounter) {
    // A refused device consumes a number too.
    DeviceInfo serial = Device(8);
    InternalID a{};
    InternalID b{};
    EXPECT_EQ(m_machine->CreateDeviceInternal(nullptr, &serial, &a), VM::kErrDeviceNotSupported);
    DeviceInfo ide = Device(1);
    ASSERT_EQ(m_machine->CreateDeviceInternal(nullptr, &ide, &a), 0u);
    DeviceInfo sata = Device(3, 7);
    ASSERT_EQ(m_machine->CreateDeviceInternal(nullptr, &sata, &b), 0u);
    uint32_t first = std::stoul(Text(a));
    EXPECT_EQ(std::stoul(Text(b)), first + 1);

    // A second writer goes on from the same counter.
    VM::VMConfig* other = nullptr;
    ASSERT_EQ(VM::CreateConfig(nullptr, m_services.mm, &m_services.files, kVBox, &other), 0u);
    auto* second = static_cast<VmVBoxMachine*>(static_cast<VM::VMConfigBase*>(other));
    InternalID c{};
    ASSERT_EQ(second->CreateDeviceInternal(nullptr, &ide, &c), 0u);
    EXPECT_EQ(std::stoul(Text(c)), first + 2);
    EXPECT_NE(Text(c), "1");
    other->Release();

    // The controller's drives are found again by their identifiers.
    DeviceInfo disk = Disk(3, "x.vdi");
    InternalID d{};
    ASSERT_EQ(m_machine->CreateDeviceInternal(&b, &disk, &d), 0u);
    EXPECT_EQ(m_machine->GetNumberOfDevicesInternal(&b), 1u);
    InternalID found{};
    m_machine->GetDeviceInternal(&b, 0, &found);
    EXPECT_EQ(Text(found), Text(d));
    m_machine->GetDeviceInternal(&b, 1, &found);
    EXPECT_EQ(Text(found), "");
    EXPECT_TRUE(m_machine->CompareInternalId(&d, &found) == false);
    EXPECT_FALSE(m_machine->CompareInternalId(nullptr, &d));
    VM::XMLEntry* entry = nullptr;
    VM::EntryType kind{};
    EXPECT_TRUE(VM::VBOXInternalID2XmlEntry(&m_machine->Root(), &b, &entry, &kind));
    EXPECT_EQ(kind, VM::kEntryStorageController);
    EXPECT_TRUE(VM::VBOXInternalID2XmlEntry(&m_machine->Root(), &d, &entry, &kind));
    EXPECT_EQ(kind, VM::kEntryAttachedDevice);
    EXPECT_FALSE(VM::VBOXInternalID2XmlEntry(&m_machine->Root(), &c, &entry, &kind));
    EXPECT_EQ(kind, VM::kEntryNone);
}

// Two writers on two threads never hand out one number twice, and each
// writer's own numbers still rise by one per device.
TEST_F(VBoxTest, CounterIsSafeAcrossThreads) {
    constexpr int kDevices = 2000;
    std::vector<uint32_t> numbers[2];
    auto run = [this](std::vector<uint32_t>* out) {
        VM::VMConfig* config = nullptr;
        ASSERT_EQ(VM::CreateConfig(nullptr, m_services.mm, &m_services.files, kVBox, &config), 0u);
        auto* machine = static_cast<VmVBoxMachine*>(static_cast<VM::VMConfigBase*>(config));
        DeviceInfo usb = Device(10);
        for (int i = 0; i < kDevices; ++i) {
            InternalID id{};
            ASSERT_EQ(machine->CreateDeviceInternal(nullptr, &usb, &id), 0u);
            out->push_back(std::stoul(Text(id)));
        }
        config->Release();
    };
    std::thread t0(run, &numbers[0]);
    std::thread t1(run, &numbers[1]);
    t0.join();
    t1.join();
    std::set<uint32_t> all(numbers[0].begin(), numbers[0].end());
    all.insert(numbers[1].begin(), numbers[1].end());
    ASSERT_EQ(all.size(), 2u * kDevices);
    EXPECT_EQ(*all.rbegin() - *all.begin(), 2u * kDevices - 1);
    for (const auto& list : numbers) {
        for (size_t i = 1; i < list.size(); ++i) {
            EXPECT_GT(list[i], list[i - 1]);
        }
    }
}

TEST_F(VBoxTest, FileNameAndRootPath) {
    char buffer[64] = {};
    EXPECT_EQ(m_machine->BuildConfigPath("C:/VMs/Win7/", buffer), 9u);
    EXPECT_STREQ(buffer, "Win7.vbox");
    EXPECT_EQ(m_machine->BuildConfigPath("C:/VMs/Win7", nullptr), 9u);
    char root[64] = {};
    uint32_t n = m_config->GetRootFilePath("/out/Win7/", root);
    EXPECT_EQ(std::string(root, n), "/out/Win7/Win7.vbox");
}

// The name that breaks an unescaped file, and disks qemu-img made, read
// back through libxml2 exactly as given.
TEST_F(VBoxTest, NameAndDisksReadBackThroughLibxml2) {
    ORV_REQUIRE_TOOL("xmllint", "qemu-img");
    const std::string name = "<\"&'|>";
    ASSERT_EQ(m_config->SetName(name.c_str()), 0u);
    uint32_t sata = Add(0, Device(3, 7));
    std::string disks[2] = {m_dir / "one.vdi", m_dir / "two & <three>.vdi"};
    for (uint8_t i = 0; i < 2; ++i) {
        ASSERT_EQ(plat::testing::RunShell("qemu-img create -q -f vdi " +
                                          plat::testing::Quote(disks[i]) + " 16M"),
                  0);
        Add(sata, Disk(3, disks[i].c_str(), i));
    }
    Save();
    EXPECT_EQ(Attr("VirtualBox/Machine", "name"), name);
    for (int i = 0; i < 2; ++i) {
        std::string location = Attr(
            "VirtualBox/Machine/MediaRegistry/HardDisks/HardDisk[" + std::to_string(i + 1) + "]",
            "location");
        EXPECT_EQ(location, disks[i]);
        std::string out;
        EXPECT_EQ(plat::testing::RunShell("qemu-img info " + plat::testing::Quote(location), &out),
                  0)
            << out;
        EXPECT_NE(out.find("file format: vdi"), std::string::npos) << out;
    }
}

TEST_F(VBoxTest, ControlCharactersInANameAreRefusedOnSave) {
    ASSERT_EQ(m_config->SetName("a\x01"
                                "b"),
              0u);
    std::string folder = m_dir / "Bad";
    char path[1024] = {};
    EXPECT_EQ(m_config->Save(folder.c_str(), path, 1023), VM::kErrInvalidArg);
    EXPECT_EQ(access((folder + "/Bad.vbox").c_str(), F_OK), -1);
}

}  // namespace
