// The OVF writer: each flavour of the descriptor against its golden file,
// the items of the devices with their numbers, names and references, the
// refusals, and the files as libxml2 reads them.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "vm/src/ovf/vmovf.h"
#include "vm/tests/vm_test_kit.h"

namespace {

using VM::DeviceInfo;
using VM::InternalID;
using VM::OVF_item;
using VM::VmOVFMachine;
using vm_test::GoldenText;
using vm_test::Local;
using vm_test::ReplaceAll;
using vm_test::XmlProblems;
using vm_test::XPathText;

// The format number SetUp passes to CreateConfig. The downcast to VmOVFMachine there holds only
// for the machine this value makes.
constexpr uint32_t kOvf = 4;

// Value-initialised, so every member a test does not set is zero or null, whatever the other
// helpers add on top.
DeviceInfo Device(uint32_t type, uint32_t subType = 0) {
    DeviceInfo info{};
    info.type = type;
    info.subType = subType;
    return info;
}

// Type 4 with a path. The default capacity is 1 GiB, 1073741824 bytes; a test that checks the
// written capacity passes its own number.
DeviceInfo Disk(const char* path, uint32_t diskType = 0, uint64_t capacity = 1ull << 30) {
    DeviceInfo info = Device(4);
    info.diskType = diskType;
    info.path = path;
    info.capacity = capacity;
    return info;
}

// Type 7. The connection picks the network the adapter joins: 1 reads back as Bridged and 3 as
// NAT, while 5 is refused.
DeviceInfo Net(uint32_t connection, uint32_t subType = 11) {
    DeviceInfo info = Device(7, subType);
    info.connectionType = connection;
    return info;
}

// Reads the bytes as a terminated string. Identifiers are decimal text, so they compare with
// literals such as "1".
std::string Text(const InternalID& id) {
    return reinterpret_cast<const char*>(id.bytes);
}

// Building a std::string from null is undefined, and an absent value must not look like an empty
// one. The marker lets a test expect absence with a plain comparison.
std::string Str(const char* text) {
    return text == nullptr ? "<none>" : text;
}

// A step of an XPath that ignores namespaces.
std::string L(const std::string& name) {
    // L("Disk") gives *[local-name()='Disk']. The star matches elements only, so attributes need
    // @*[...] spelled out, and a name with an apostrophe would end the quoted literal early.
    return "*[local-name()='" + name + "']";
}

// Every test starts with a new configuration. m_config is the reference that TearDown releases;
// m_machine is a second pointer to the same object, used to look at the model behind the
// interface, and must not be released or used after it.
class OvfTest : public ::testing::Test {
protected:
    void SetUp() override {
        // A fatal failure here skips the test body but still runs TearDown, which is why TearDown
        // checks m_config for null.
        ASSERT_EQ(VM::CreateConfig(nullptr, m_services.mm, &m_services.files, kOvf, &m_config), 0u);
        // Neither static_cast is checked at run time. They go down one class at a time, from the
        // interface through the shared base.
        m_machine = static_cast<VmOVFMachine*>(static_cast<VM::VMConfigBase*>(m_config));
    }
    void TearDown() override {
        if (m_config != nullptr) {
            m_config->Release();
            m_config = nullptr;
        }
    }

    // The words are the document version (1 for OVF 0.9, 2 for OVF 1.0), the VMware extension flag
    // and the hardware family. The ASSERT leaves only this helper, so a calling test goes on after
    // a failure.
    void Info(uint32_t version, uint32_t vmware, uint32_t family) {
        VM::VMFormatInfo info{{version, vmware, family, 0}};
        ASSERT_EQ(m_config->SetFormatInfo(&info), 0u);
    }

    // Parent 0 is the top level. A caller that nests devices must create the controller first and
    // pass on its handle. The function returns a value, so it can only use EXPECT; ASSERT needs a
    // void function. The info comes by value, which gives CreateDevice a copy it may write to.
    uint32_t Add(uint32_t parent, DeviceInfo info, uint32_t expect = 0) {
        uint32_t handle = 0;
        EXPECT_EQ(m_config->CreateDevice(parent, &info, &handle), expect);
        return handle;
    }

    // Saves, checks the size pass against the file and the file with
    // xmllint, and gives the text.
    std::string Save(const std::string& folderName = "Appliance") {
        // m_path then names the file just saved, so XPath checks must follow the Save they are
        // about. Tests that save more than once give each document its own folder.
        return vm_test::SaveChecked(m_config, m_dir / folderName, folderName + ".ovf", &m_path);
    }

    // Index 0 is the processor item and 1 the memory item, so the first device a test adds is at
    // 2. The index is one less than the instance number: Item(2) has InstanceID 3.
    OVF_item* Item(uint32_t i) {
        return m_machine->Envelope().VirtualSystem().VirtualHardware().Items().At(i);
    }
    // A missing item and an item without this field give different markers, so a wrong index
    // cannot pass for an absent value.
    std::string Field(uint32_t i, OVF_item::Field f) {
        OVF_item* item = Item(i);
        return item == nullptr ? "<no item>" : Str((*item)[f].GetText());
    }
    uint32_t Items() {
        return m_machine->Envelope().VirtualSystem().VirtualHardware().Items().GetCount();
    }
    uint32_t Files() { return m_machine->Envelope().References().Files().GetCount(); }
    uint32_t Disks() { return m_machine->Envelope().DiskSection().Disks().GetCount(); }
    uint32_t Networks() { return m_machine->Envelope().NetworkSection().Networks().GetCount(); }

    vm_test::Services m_services;
    plat::testing::TempDir m_dir;
    VM::VMConfig* m_config = nullptr;
    VmOVFMachine* m_machine = nullptr;
    std::string m_path;
};

TEST_F(OvfTest, FreshDescriptorIsOvf10) {
    // The processor and memory items are the writer's two devices.
    EXPECT_EQ(m_config->GetNumberOfDevices(0), 2u);
    // The processor item has handle 1, and its identifier is the text "1". Handles start at 1,
    // which leaves 0 free for the top level and for "no device".
    EXPECT_EQ(m_config->GetDevice(0, 0), 1u);
    InternalID first{};
    m_machine->GetDeviceInternal(nullptr, 0, &first);
    EXPECT_EQ(Text(first), "1");
    EXPECT_EQ(Save(), GoldenText("ovf_fresh.ovf"));
    EXPECT_EQ(m_machine->GetProcessorsNumber(), 1u);
    EXPECT_EQ(m_machine->GetMemorySize(), 32u);
    // A name that was never set is null, not an empty string.
    EXPECT_EQ(m_machine->GetName(), nullptr);
}

// OVF 1.0 with the VMware extensions and a machine of every device kind.
TEST_F(OvfTest, VMwareOvf10IsTheGoldenFile) {
    Info(2, 1, 3);
    ASSERT_EQ(m_config->SetName("Win7"), 0u);
    ASSERT_EQ(m_config->SetProcessorsNumber(2), 0u);
    ASSERT_EQ(m_config->SetMemorySize(2048), 0u);
    ASSERT_EQ(m_config->EnableEFI(true), 0u);
    ASSERT_EQ(m_config->SetOS(VM::VMOS(12)), 0u);
    // Instance numbers and names follow the order of creation, so moving any of these calls
    // changes the text compared with the golden file.
    uint32_t scsi = Add(0, Device(2, 4));
    // 40 GiB, as 40 * 1073741824, which does not fit in 32 bits.
    Add(scsi, Disk("Win7-disk1.vmdk", 1, 42949672960ull));
    Add(scsi, Disk("Win7-disk2.vmdk", 0, 1073741824ull));
    uint32_t ide = Add(0, Device(1, 1));
    Add(ide, Device(5));
    Add(0, Net(1, 11));
    Add(0, Device(10));
    Add(0, Device(11));
    Add(0, Device(6));
    Add(0, Device(8));
    Add(0, Device(9));
    EXPECT_EQ(Save(), GoldenText("ovf_vmware10.ovf"));
    // Filled with nines, so a word that GetFormatInfo leaves alone can be told from one it sets to
    // zero.
    VM::VMFormatInfo back{{9, 9, 9, 9}};
    m_machine->GetFormatInfo(&back);
    EXPECT_EQ(back.words[0], 2u);
    EXPECT_EQ(back.words[1], 9u);  // not written
    EXPECT_EQ(back.words[2], 3u);
    EXPECT_EQ(back.words[3], 9u);
}

// OVF 0.9: the older element names, each with its xsi:type.
TEST_F(OvfTest, Ovf09IsTheGoldenFile) {
    Info(1, 0, 1);
    ASSERT_EQ(m_config->SetName("Old"), 0u);
    uint32_t ide = Add(0, Device(1, 0));
    Add(ide, Disk("old.vmdk"));
    Add(0, Net(3, 12));
    EXPECT_EQ(Save(), GoldenText("ovf_09.ovf"));
    VM::VMFormatInfo back{};
    m_machine->GetFormatInfo(&back);
    EXPECT_EQ(back.words[0], 1u);
    EXPECT_EQ(back.words[2], 1u);
}

// Any other document version: the envelope and its references only.
TEST_F(OvfTest, UnknownVersionWritesOnlyTheReferences) {
    // Version 3 is neither 1 nor 2. The disk below is still accepted into the model; only the
    // saved document leaves it out.
    Info(3, 0, 0);
    Add(0, Disk("x.vmdk"));
    EXPECT_EQ(Save(), GoldenText("ovf_other.ovf"));
}

TEST_F(OvfTest, FormatInformation) {
    struct Case {
        uint32_t family;
        const char* type;  // of the system; family 0 and 4 leave it
        uint32_t reported;
    };
    // The order of the rows matters. Families 0 and 4 do not change the system type, so the last
    // two rows expect the vmx-08 that the third one set.
    const Case cases[] = {{1, "virtualbox-2.2", 1},
                          {2, "vmx-07", 2},
                          {3, "vmx-08", 3},
                          {0, "vmx-08", 3},
                          {4, "vmx-08", 3}};
    for (const Case& k : cases) {
        Info(2, 0, k.family);
        EXPECT_EQ(Str(m_machine->Envelope()
                          .VirtualSystem()
                          .VirtualHardware()
                          .System()
                          .VirtualSystemType()
                          .GetText()),
                  k.type);
        VM::VMFormatInfo back{};
        m_machine->GetFormatInfo(&back);
        EXPECT_EQ(back.words[2], k.reported) << k.family;
    }
    // Null is accepted by both calls: the setter reports success, and the getter has only to
    // return.
    EXPECT_EQ(m_config->SetFormatInfo(nullptr), 0u);
    m_machine->GetFormatInfo(nullptr);
}

TEST_F(OvfTest, ItemsAreNumberedAndNamed) {
    uint32_t ide0 = Add(0, Device(1, 1));
    uint32_t ide1 = Add(0, Device(1, 2));
    Add(ide0, Disk("a.vmdk"));
    Add(ide1, Device(5));
    Add(ide1, Device(5));
    Add(0, Device(3, 7));
    Add(0, Device(2, 6));
    Add(0, Device(7, 99));  // no subtype name
    struct Row {
        const char* id;
        const char* type;
        const char* name;
        const char* parent;
        const char* address;
        const char* addressOnParent;
        const char* subType;
    };
    // Controllers are counted from 0 for each kind and disks and CD-ROMs from 1. AddressOnParent
    // restarts for each controller: disk1 is 0 on item 3, and the two CD-ROMs are 0 and 1 on item
    // 4. Both IDE controllers have Address 0.
    const Row rows[] = {
        {"3", "5", "ideController0", "<none>", "0", "<none>", "PIIX4"},
        {"4", "5", "ideController1", "<none>", "0", "<none>", "IC6"},
        {"5", "17", "disk1", "3", "<none>", "0", "<none>"},
        {"6", "15", "cdrom1", "4", "<none>", "0", "<none>"},
        {"7", "15", "cdrom2", "4", "<none>", "1", "<none>"},
        {"8", "20", "sataController0", "<none>", "0", "<none>", "AHCI"},
        {"9", "6", "scsiController0", "<none>", "0", "<none>", "VirtualSCSI"},
        {"10", "10", "Ethernet adapter on 'Null'", "<none>", "<none>", "<none>", "<none>"},
    };
    ASSERT_EQ(Items(), 2u + std::size(rows));
    for (uint32_t i = 0; i < std::size(rows); ++i) {
        const Row& r = rows[i];
        SCOPED_TRACE(r.id);
        // The offset of 2 steps over the processor and memory items.
        EXPECT_EQ(Field(i + 2, OVF_item::kInstanceID), r.id);
        EXPECT_EQ(Field(i + 2, OVF_item::kResourceType), r.type);
        EXPECT_EQ(Field(i + 2, OVF_item::kElementName), r.name);
        EXPECT_EQ(Field(i + 2, OVF_item::kCaption), r.name);
        EXPECT_EQ(Field(i + 2, OVF_item::kParent), r.parent);
        EXPECT_EQ(Field(i + 2, OVF_item::kAddress), r.address);
        EXPECT_EQ(Field(i + 2, OVF_item::kAddressOnParent), r.addressOnParent);
        EXPECT_EQ(Field(i + 2, OVF_item::kResourceSubType), r.subType);
    }
    // The handle table and the enumeration agree.
    EXPECT_EQ(m_config->GetNumberOfDevices(0), 2u + 5u);
    // The 7 expected at the top level are processor, memory, four controllers and the adapter. The
    // disk and the CD-ROMs count only under their own controller.
    EXPECT_EQ(m_config->GetNumberOfDevices(ide1), 2u);
    // Handles rise by one with each device: after ide1 come the disk (+1), the first CD-ROM (+2)
    // and the second (+3). An index past the last child gives 0.
    EXPECT_EQ(m_config->GetDevice(ide1, 1), ide1 + 3);
    EXPECT_EQ(m_config->GetDevice(ide1, 2), 0u);
    // An adapter named by the item alone keeps the table's name.
    OVF_item* item = nullptr;
    // This adds an item, so it has to come after the counts above. GetNumberOfItems takes the
    // resource type, 10 for adapters, and now finds two.
    ASSERT_EQ(m_machine->SetItem(7, &item), 0u);
    EXPECT_EQ(Str((*item)[OVF_item::kElementName].GetText()), "ethernet1");
    EXPECT_EQ(m_machine->GetNumberOfItems(10), 2u);
    // Children by cursor.
    VM::XMLListCell* cursor =
        m_machine->Envelope().VirtualSystem().VirtualHardware().Items().GetFirst();
    // Item(3) is ideController1. The cursor keeps its place between calls, so each call goes on
    // after the last match; Item(4) is passed over because its parent is 3, not 4.
    EXPECT_EQ(m_machine->GetNextItem(Item(3), &cursor), Item(5));
    EXPECT_EQ(m_machine->GetNextItem(Item(3), &cursor), Item(6));
    EXPECT_EQ(m_machine->GetNextItem(Item(3), &cursor), nullptr);
}

TEST_F(OvfTest, DisksShareFilesByPath) {
    // Item 2 is this controller, which puts the three disks at 3, 4 and 5.
    uint32_t scsi = Add(0, Device(2, 4));
    Add(scsi, Disk("same.vmdk"));
    Add(scsi, Disk("same.vmdk"));
    Add(scsi, Disk("other.vmdk", 1, 5));
    EXPECT_EQ(Files(), 2u);
    EXPECT_EQ(Disks(), 2u);
    EXPECT_EQ(Field(3, OVF_item::kHostResource), "/disk/vmdisk1");
    EXPECT_EQ(Field(4, OVF_item::kHostResource), "/disk/vmdisk1");
    EXPECT_EQ(Field(5, OVF_item::kHostResource), "/disk/vmdisk2");
    // Item names count the devices while vmdisk numbers count the distinct paths, so the third
    // device is disk3 but points to vmdisk2.
    EXPECT_EQ(Field(5, OVF_item::kElementName), "disk3");
    Save();
    const std::string disk2 =
        "/" + L("Envelope") + "/" + L("DiskSection") + "/" + L("Disk") + "[2]";
    EXPECT_EQ(XPathText(m_path, disk2 + "/@*[local-name()='capacity']"), "5");
    EXPECT_EQ(XPathText(m_path, disk2 + "/@*[local-name()='fileRef']"), "file2");
    // Disk type 1 selects the streamOptimized format address.
    EXPECT_EQ(XPathText(m_path, disk2 + "/@*[local-name()='format']"),
              "http://www.vmware.com/interfaces/specifications/vmdk.html#streamOptimized");
    EXPECT_EQ(XPathText(m_path, "count(//" + L("Disk") + "/@*[local-name()='populatedSize'])"),
              "0");
}

TEST_F(OvfTest, RefusalsLeaveNothingBehind) {
    uint32_t scsi = Add(0, Device(2, 4));
    struct Case {
        const char* what;
        uint32_t parent;
        DeviceInfo info;
    };
    // Types 0 and 12 lie just outside 1 to 11, the range the VMware golden test draws its devices
    // from. Disk types 0 and 1 are accepted elsewhere, 2 and 3 are not.
    const Case cases[] = {
        {"VHD disk", scsi, Disk("x.vhd", 2)},
        {"VDI disk", scsi, Disk("x.vdi", 3)},
        {"disk without path", scsi, Disk(nullptr)},
        {"connection 5", 0, Net(5)},
        {"type 0", 0, Device(0)},
        {"type 12", 0, Device(12)},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.what);
        Add(k.parent, k.info, VM::kErrInvalidArg);
        // Processor, memory and the controller. The counts are checked after every case, so a
        // leftover is reported under the case that made it.
        EXPECT_EQ(Items(), 3u);
        EXPECT_EQ(Files(), 0u);
        EXPECT_EQ(Disks(), 0u);
        EXPECT_EQ(Networks(), 0u);
    }
    // A parent that names no item, and the empty name.
    InternalID none{};
    InternalID out{};
    DeviceInfo cd = Device(5);
    EXPECT_EQ(m_machine->CreateDeviceInternal(&none, &cd, &out), VM::kErrInvalidArg);
    // Three bytes: both digits and the terminator. Only items 1 to 3 exist, so 77 is well formed
    // but names nothing.
    std::memcpy(none.bytes, "77", 3);
    EXPECT_EQ(m_machine->CreateDeviceInternal(&none, &cd, &out), VM::kErrInvalidArg);
    EXPECT_EQ(m_machine->CreateDeviceInternal(nullptr, nullptr, &out), VM::kErrInvalidArg);
    EXPECT_EQ(m_machine->CreateDeviceInternal(nullptr, &cd, nullptr), VM::kErrInvalidArg);
    EXPECT_EQ(m_machine->GetNumberOfDevicesInternal(&none), 0u);
    EXPECT_EQ(Items(), 3u);
    // The next device gets the number the refused ones briefly had.
    Add(scsi, Disk("ok.vmdk"));
    EXPECT_EQ(Field(3, OVF_item::kInstanceID), "4");
}

// Past 999 items, files and disks the numbers keep all their digits, so no
// two share an identifier.
TEST_F(OvfTest, NumbersPastThreeDigits) {
    uint32_t scsi = Add(0, Device(2, 4));
    // Declared outside the loop because the last path is compared with the file's href afterwards.
    std::string last;
    for (int i = 1; i <= 1000; ++i) {
        last = "disk" + std::to_string(i) + ".vmdk";
        Add(scsi, Disk(last.c_str()));
    }
    // Three items come before the disks, so the 1000th disk is at index 3 + 999 = 1002 and has
    // number 1003.
    EXPECT_EQ(Field(1002, OVF_item::kInstanceID), "1003");
    EXPECT_EQ(Field(1002, OVF_item::kHostResource), "/disk/vmdisk1000");
    EXPECT_EQ(Field(1002, OVF_item::kElementName), "disk1000");
    EXPECT_EQ(Field(1002, OVF_item::kAddressOnParent), "999");
    auto* file = m_machine->Envelope().References().Files().At(999);
    ASSERT_NE(file, nullptr);
    EXPECT_EQ(Str(file->GetID()), "file1000");
    EXPECT_EQ(Str(file->Href().GetText()), last);
    EXPECT_EQ(m_config->GetNumberOfDevices(scsi), 1000u);
    EXPECT_EQ(m_config->GetDevice(scsi, 999), scsi + 1000);
}

// Three adapters but two networks: the second bridged adapter joins the network the first one
// made.
TEST_F(OvfTest, NetworksAreMadeOnce) {
    Add(0, Net(1));
    Add(0, Net(1));
    Add(0, Net(3));
    EXPECT_EQ(Networks(), 2u);
    EXPECT_EQ(Field(2, OVF_item::kConnection), "Bridged");
    EXPECT_EQ(Field(3, OVF_item::kElementName), "Ethernet adapter on 'Bridged'");
    EXPECT_EQ(Field(4, OVF_item::kConnection), "NAT");
    EXPECT_EQ(Field(4, OVF_item::kAutomaticAllocation), "true");
    // e1000 has no OVF subtype name.
    EXPECT_EQ(Field(4, OVF_item::kResourceSubType), "<none>");
}

TEST_F(OvfTest, ProcessorsAndMemoryKeepTheirItems) {
    ASSERT_EQ(m_config->SetMemorySize(16384), 0u);
    // Going from five digits to four shows that the new text replaces the old one completely, with
    // nothing left of the longer value. The last step goes back to the longer text.
    ASSERT_EQ(m_config->SetMemorySize(4096), 0u);
    ASSERT_EQ(m_config->SetProcessorsNumber(8), 0u);
    EXPECT_EQ(Items(), 2u);
    EXPECT_EQ(Field(1, OVF_item::kElementName), "4096MB");
    EXPECT_EQ(Field(1, OVF_item::kCaption), "4096MB");
    EXPECT_EQ(Field(0, OVF_item::kElementName), "8 virtual CPU(s)");
    EXPECT_EQ(m_machine->GetMemorySize(), 4096u);
    EXPECT_EQ(m_machine->GetProcessorsNumber(), 8u);
    ASSERT_EQ(m_config->SetMemorySize(16384), 0u);
    EXPECT_EQ(Field(1, OVF_item::kElementName), "16384MB");
    EXPECT_EQ(Field(1, OVF_item::kVirtualQuantity), "16384");
}

TEST_F(OvfTest, OperatingSystems) {
    // Each of the 23 values must read back as itself, so no two of them may be stored in a way
    // that GetOS cannot tell apart.
    for (uint32_t os = 0; os < 23; ++os) {
        ASSERT_EQ(m_config->SetOS(VM::VMOS(os)), 0u);
        EXPECT_EQ(static_cast<uint32_t>(m_machine->GetOS()), os);
    }
    auto& section = m_machine->Envelope().VirtualSystem().OperatingSystem();
    ASSERT_EQ(m_config->SetOS(VM::VMOS(12)), 0u);
    EXPECT_EQ(Str(section.Id().GetText()), "105");
    EXPECT_EQ(Str(section.OsType().GetText()), "windows7_64Guest");
    EXPECT_EQ(Str(section.Description().GetText()), "Windows7");
    // osType is written only with the VMware flag.
    Save("Plain");
    EXPECT_EQ(XPathText(m_path, "count(//@*[local-name()='osType'])"), "0");
    EXPECT_EQ(XPathText(m_path, "//" + L("OperatingSystemSection") + "/@*[local-name()='id']"),
              "105");
    // Turns on the VMware flag; family 0 leaves the system type as it was.
    Info(2, 1, 0);
    Save("VMware");
    EXPECT_EQ(XPathText(m_path, "//" + L("OperatingSystemSection") + "/@*[local-name()='osType']"),
              "windows7_64Guest");
    // Past the table: every value gone, and "other" read back.
    ASSERT_EQ(m_config->SetOS(VM::VMOS(23)), 0u);
    EXPECT_EQ(section.Id().GetText(), nullptr);
    EXPECT_EQ(section.OsType().GetText(), nullptr);
    EXPECT_EQ(static_cast<uint32_t>(m_machine->GetOS()), 0u);
}

TEST_F(OvfTest, FirmwareEntry) {
    Info(2, 1, 0);
    // No firmware was chosen, so this shows the default.
    Save("Bios");
    const std::string config = "//" + L("VirtualHardwareSection") + "/" + L("Config");
    EXPECT_EQ(XPathText(m_path, config + "/@*[local-name()='value']"), "bios");
    EXPECT_EQ(XPathText(m_path, config + "/@*[local-name()='key']"), "firmware");
    ASSERT_EQ(m_config->EnableEFI(true), 0u);
    Save("Efi");
    EXPECT_EQ(XPathText(m_path, config + "/@*[local-name()='value']"), "efi");
}

TEST_F(OvfTest, FileNameAndRootPath) {
    char buffer[64] = {};
    // The file takes the name of the last folder, and the trailing slash does not count as an
    // empty one. The result is the length without the terminator: 8 for Win7.ovf.
    EXPECT_EQ(m_machine->BuildConfigPath("C:/VMs/Win7/", buffer), 8u);
    EXPECT_STREQ(buffer, "Win7.ovf");
    char root[64] = {};
    uint32_t n = m_config->GetRootFilePath("/out/Win7", root);
    // Builds the string from the returned length, so a wrong count fails even when the buffer is
    // right.
    EXPECT_EQ(std::string(root, n), "/out/Win7/Win7.ovf");
}

// The name that breaks an unescaped file, and disks qemu-img made, read
// back through libxml2 exactly as given.
TEST_F(OvfTest, NameAndDisksReadBackThroughLibxml2) {
    ORV_REQUIRE_TOOL("xmllint", "qemu-img");
    // Holds all five characters that XML has predefined entities for.
    const std::string name = "<\"&'|>";
    ASSERT_EQ(m_config->SetName(name.c_str()), 0u);
    uint32_t scsi = Add(0, Device(2, 4));
    // The second path has a space, an ampersand and apostrophes, so it needs quoting for the shell
    // as well as escaping in the document.
    std::string disks[2] = {m_dir / "one.vmdk", m_dir / "two & 'three'.vmdk"};
    for (const std::string& disk : disks) {
        ASSERT_EQ(plat::testing::RunShell("qemu-img create -q -f vmdk " +
                                          plat::testing::Quote(disk) + " 16M"),
                  0);
        Add(scsi, Disk(disk.c_str()));
    }
    // One machine is saved in both versions, OVF 1.0 first, so the name and the references must
    // survive a change of version.
    for (uint32_t version : {2u, 1u}) {
        SCOPED_TRACE(version);
        Info(version, 1, 2);
        Save("V" + std::to_string(version));
        // OVF 0.9 calls the system element Content.
        const std::string system = version == 2 ? L("VirtualSystem") : L("Content");
        EXPECT_EQ(XPathText(m_path, "/*/" + system + "/@*[local-name()='id']"), name);
        EXPECT_EQ(XPathText(m_path, "//" + L("System") + "/" + L("VirtualSystemIdentifier")), name);
        for (int i = 1; i <= 2; ++i) {
            // Item -> disk -> file -> the path given.
            std::string host = XPathText(m_path, "(//" + L("Item") + "/" + L("HostResource") +
                                                     ")[" + std::to_string(i) + "]");
            // rfind with position 0 is a prefix test. It has to be fatal, since substr(6) throws
            // on a string shorter than the prefix; "/disk/vmdisk1" leaves "vmdisk1".
            ASSERT_EQ(host.rfind("/disk/", 0), 0u) << host;
            std::string diskId = host.substr(6);
            std::string fileRef =
                XPathText(m_path, "//" + L("Disk") + "[@*[local-name()='diskId']='" + diskId +
                                      "']/@*[local-name()='fileRef']");
            std::string href = XPathText(m_path, "//" + L("File") + "[@*[local-name()='id']='" +
                                                     fileRef + "']/@*[local-name()='href']");
            EXPECT_EQ(href, disks[i - 1]);
            std::string out;
            // Opens the path as read from the document, not the one the test kept, so the
            // reference is shown to lead to a real image.
            EXPECT_EQ(plat::testing::RunShell("qemu-img info " + plat::testing::Quote(href), &out),
                      0)
                << out;
            EXPECT_NE(out.find("file format: vmdk"), std::string::npos) << out;
        }
    }
}

}  // namespace
