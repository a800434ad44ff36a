// The Hyper-V export folder: config.xml and the machine's CIM declarations
// compared byte for byte with golden files, read back with xmllint and
// libxml2, device placement and identifiers, refusals, and saves that fail
// part way.
#include <gtest/gtest.h>

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <set>
#include <string>
#include <vector>

#include "vm/src/exp/vmexp.h"
#include "vm/tests/vm_test_kit.h"

namespace {

using vm_test::Services;
using vm_test::TempDir;

constexpr const char* kFixedId = "00112233-4455-6677-8899-AABBCCDDEEFF";
constexpr const char* kZeroId = "00000000-0000-0000-0000-000000000000";
constexpr const char* kSpecialName = "Build <\"&'|> Server";

VM::VMFormatInfo FixedId() {
    VM::VMFormatInfo info = {};
    auto* bytes = reinterpret_cast<uint8_t*>(&info);
    for (int i = 0; i < 16; ++i) {
        bytes[i] = static_cast<uint8_t>(0x11 * i);
    }
    return info;
}

VM::DeviceInfo Device(uint32_t type, const char* path = nullptr, uint32_t connection = 0) {
    VM::DeviceInfo info = {};
    info.type = type;
    info.path = path;
    info.connectionType = connection;
    return info;
}

std::vector<std::string> ListFolder(const std::string& path) {
    std::vector<std::string> names;
    DIR* dir = opendir(path.c_str());
    if (dir == nullptr) {
        return names;
    }
    while (dirent* e = readdir(dir)) {
        std::string name = e->d_name;
        if (name != "." && name != "..") {
            names.push_back(name);
        }
    }
    closedir(dir);
    std::sort(names.begin(), names.end());
    return names;
}

bool IsFolder(const std::string& path) {
    struct stat st = {};
    return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// Every buffer written is flushed to the disk: a memory-backed folder, where
// there is one, keeps the many saves here quick.
const char* FastTempBase() {
    return IsFolder("/dev/shm") && access("/dev/shm", W_OK) == 0 ? "/dev/shm" : nullptr;
}

std::string Quoted(const std::string& s) {
    return plat::testing::Quote(s);
}

class ExpTest : public ::testing::Test {
protected:
    ~ExpTest() override {
        for (VM::VMConfig* c : m_configs) {
            c->Release();
        }
    }

    VM::VmExpVMachine* New(api::IFileIo* files = nullptr, api::IMemoryManager* memory = nullptr) {
        VM::VMConfig* config = nullptr;
        VM::Result r =
            VM::CreateConfig(m_services.log, memory != nullptr ? memory : m_services.mm,
                             files != nullptr ? files : &m_services.files, VM::kFormatExp, &config);
        EXPECT_EQ(r, VM::kOk);
        if (config == nullptr) {
            return nullptr;
        }
        m_configs.push_back(config);
        return static_cast<VM::VmExpVMachine*>(config);
    }

    // The machine of the full golden files: a name that needs escaping, two
    // controllers holding three disks and a DVD drive, and a network
    // adapter. The identifier is set first or last.
    VM::VmExpVMachine* FullMachine(bool idLast) {
        VM::VmExpVMachine* m = New();
        VM::VMFormatInfo id = FixedId();
        if (!idLast) {
            EXPECT_EQ(m->SetFormatInfo(&id), VM::kOk);
        }
        EXPECT_EQ(m->SetName(kSpecialName), VM::kOk);
        EXPECT_EQ(m->SetProcessorsNumber(2), VM::kOk);
        EXPECT_EQ(m->SetMemorySize(2048), VM::kOk);
        uint32_t ide0 = Add(m, 0, Device(VM::kDevIDEController));
        Add(m, ide0, Device(VM::kDevHardDisk, "C:\\Images\\system.vhd"));
        Add(m, ide0, Device(VM::kDevHardDisk, "/srv/vm/data & logs.vhd"));
        uint32_t ide1 = Add(m, 0, Device(VM::kDevIDEController));
        Add(m, ide1, Device(VM::kDevHardDisk, "spare.vhd"));
        Add(m, ide1, Device(VM::kDevCDROM));
        Add(m, 0, Device(VM::kDevNetwork, nullptr, VM::kConnBridged));
        if (idLast) {
            EXPECT_EQ(m->SetFormatInfo(&id), VM::kOk);
        }
        return m;
    }

    uint32_t Add(VM::VmExpVMachine* m, uint32_t parent, VM::DeviceInfo info) {
        uint32_t handle = 0;
        EXPECT_EQ(m->CreateDevice(parent, &info, &handle), VM::kOk) << info.type;
        EXPECT_NE(handle, 0u);
        return handle;
    }

    // Saves into a fresh folder under the test's; the .exp path.
    std::string SaveInto(VM::VmExpVMachine* m, const std::string& name) {
        std::string folder = m_dir / name;
        char path[1024] = {};
        EXPECT_EQ(m->Save(folder.c_str(), path, 1023), VM::kOk);
        return path;
    }

    Services m_services;
    TempDir m_dir{FastTempBase()};
    std::vector<VM::VMConfig*> m_configs;
};

TEST_F(ExpTest, GoldenFilesAreWellFormed) {
    for (const char* name :
         {"exp_fresh.exp", "exp_fresh_config.xml", "exp_full.exp", "exp_full_config.xml"}) {
        VM_EXPECT_XMLLINT(vm_test::GoldenPath(name));
    }
}

// A fresh machine with a fixed identifier: the folder layout, the saved
// path, and both documents byte for byte, every InstanceID naming the
// identifier that names the file.
TEST_F(ExpTest, FreshFolderMatchesGolden) {
    VM::VmExpVMachine* m = New();
    VM::VMFormatInfo id = FixedId();
    ASSERT_EQ(m->SetFormatInfo(&id), VM::kOk);
    std::string exp = SaveInto(m, "vm");
    std::string folder = m_dir / "vm";
    EXPECT_EQ(exp, folder + "/Virtual Machines/" + kFixedId + ".exp");

    EXPECT_EQ(ListFolder(folder), (std::vector<std::string>{"Snapshots", "Virtual Hard Disks",
                                                            "Virtual Machines", "config.xml"}));
    EXPECT_TRUE(IsFolder(folder + "/Snapshots"));
    EXPECT_TRUE(ListFolder(folder + "/Snapshots").empty());
    EXPECT_TRUE(ListFolder(folder + "/Virtual Hard Disks").empty());
    EXPECT_EQ(ListFolder(folder + "/Virtual Machines"),
              std::vector<std::string>{std::string(kFixedId) + ".exp"});

    vm_test::ExpectGolden(vm_test::ReadFile(folder + "/config.xml"), "exp_fresh_config.xml");
    vm_test::ExpectGolden(vm_test::ReadFile(exp), "exp_fresh.exp");
    VM_EXPECT_XMLLINT(folder + "/config.xml");
    VM_EXPECT_XMLLINT(exp);
}

TEST_F(ExpTest, FullMachineMatchesGolden) {
    VM::VmExpVMachine* m = FullMachine(false);
    std::string exp = SaveInto(m, "vm");
    std::string folder = m_dir / "vm";
    vm_test::ExpectGolden(vm_test::ReadFile(folder + "/config.xml"), "exp_full_config.xml");
    vm_test::ExpectGolden(vm_test::ReadFile(exp), "exp_full.exp");
    VM_EXPECT_XMLLINT(folder + "/config.xml");
    VM_EXPECT_XMLLINT(exp);

    VM::VMConfigInfo info = {};
    m->GetInfo(&info);
    EXPECT_EQ(info.type, 16u);
    EXPECT_EQ(info.processors, 2u);
    EXPECT_EQ(info.memoryMiB, 2048u);
    EXPECT_STREQ(info.name, kSpecialName);
    VM::VMFormatInfo id = FixedId();
    EXPECT_EQ(std::memcmp(&info.formatInfo, &id, sizeof(id)), 0);

    // Each resource entry is its own: images at one location of two controllers
    // carry the controller number too.
    std::vector<std::string> ids =
        vm_test::XPathStrings(exp,
                              "//INSTANCE[@CLASSNAME='Msvm_ResourceAllocationSettingData']"
                              "/PROPERTY[@NAME='InstanceID']/VALUE");
    EXPECT_EQ(ids.size(), 12u);
    EXPECT_EQ(std::set<std::string>(ids.begin(), ids.end()).size(), ids.size());

    // The size pass counted the escaped texts.
    uint64_t size = 0;
    ASSERT_EQ(m->InternalCalcSize(size), VM::kOk);
    EXPECT_EQ(size, vm_test::ReadFile(exp).size());
}

// However late the identifier comes, the file name, every InstanceID and
// every parent reference name the same machine.
TEST_F(ExpTest, IdentifierSetLastRenamesEveryInstance) {
    VM::VmExpVMachine* late = FullMachine(true);
    std::string exp = SaveInto(late, "late");
    EXPECT_EQ(exp, m_dir / "late" + "/Virtual Machines/" + kFixedId + ".exp");
    vm_test::ExpectGolden(vm_test::ReadFile(exp), "exp_full.exp");

    // Before the identifier is set everything names the all-zero machine.
    VM::VmExpVMachine* zero = New();
    uint32_t ide = Add(zero, 0, Device(VM::kDevIDEController));
    Add(zero, ide, Device(VM::kDevHardDisk, "a.vhd"));
    std::string zexp = SaveInto(zero, "zero");
    EXPECT_EQ(zexp, m_dir / "zero" + "/Virtual Machines/" + kZeroId + ".exp");
    std::string prefix = std::string("Microsoft:") + kZeroId;
    EXPECT_EQ(vm_test::XPathCount(zexp, "//PROPERTY[@NAME='InstanceID']/VALUE"), 11);
    EXPECT_EQ(vm_test::XPathCount(
                  zexp, "//PROPERTY[@NAME='InstanceID']/VALUE[starts-with(., '" + prefix + "')]"),
              11);
    EXPECT_EQ(vm_test::XPathCount(
                  zexp, "//PROPERTY[@NAME='Parent']/VALUE[contains(., '" + prefix + "')]"),
              2);
}

TEST_F(ExpTest, NameReadsBackExactThroughXmllint) {
    ORV_REQUIRE_TOOL("xmllint");
    const char* names[] = {kSpecialName, "a&amp;b", "]]>\t'\"", "Сервер 01"};
    int n = 0;
    for (const char* name : names) {
        VM::VmExpVMachine* m = New();
        ASSERT_EQ(m->SetName(name), VM::kOk);
        std::string exp = SaveInto(m, "n" + std::to_string(n++));
        for (const char* cls :
             {"Msvm_VirtualSystemGlobalSettingData", "Msvm_VirtualSystemSettingData"}) {
            std::string xpath = std::string("string(//INSTANCE[@CLASSNAME='") + cls +
                                "']/PROPERTY[@NAME='ElementName']/VALUE)";
            std::string out;
            EXPECT_EQ(
                vm_test::RunShell(
                    "xmllint --xpath " + Quoted(xpath) + " " + Quoted(exp) + " 2>/dev/null", &out),
                0);
            if (!out.empty() && out.back() == '\n') {
                out.pop_back();
            }
            EXPECT_EQ(out, name) << cls;
        }
    }
    // A control character cannot be written as XML 1.0: the save refuses
    // it and leaves no export file.
    VM::VmExpVMachine* m = New();
    ASSERT_EQ(m->SetName("bad\x01name"), VM::kOk);
    std::string folder = m_dir / "bad";
    EXPECT_EQ(m->Save(folder.c_str(), nullptr, 0), VM::kErrInvalidArg);
    EXPECT_TRUE(ListFolder(folder + "/Virtual Machines").empty());
    EXPECT_EQ(m->SetName(nullptr), VM::kOk);
    EXPECT_STREQ(m->GetName(), "Virtual Machine");
}

// Device identifiers and handles as the base hands them out, and where each
// device lands in the export.
TEST_F(ExpTest, DevicePlacement) {
    VM::VmExpVMachine* m = New();
    VM::VMFormatInfo id = FixedId();
    ASSERT_EQ(m->SetFormatInfo(&id), VM::kOk);
    // Keyboard, mouse and display are no devices of the interface.
    EXPECT_EQ(m->GetNumberOfDevices(0), 0u);
    uint32_t ide0 = Add(m, 0, Device(VM::kDevIDEController));
    uint32_t ide1 = Add(m, 0, Device(VM::kDevIDEController));
    EXPECT_EQ(ide0, 1u);
    EXPECT_EQ(ide1, 2u);
    uint32_t d0 = Add(m, ide0, Device(VM::kDevHardDisk, "x/a.vhd"));
    uint32_t d1 = Add(m, ide0, Device(VM::kDevCDROM));
    uint32_t d2 = Add(m, ide0, Device(VM::kDevHardDisk, "x\\c.vhd"));
    uint32_t net = Add(m, 0, Device(VM::kDevNetwork));

    EXPECT_EQ(m->GetNumberOfDevices(0), 3u);
    EXPECT_EQ(m->GetDevice(0, 0), ide0);
    EXPECT_EQ(m->GetDevice(0, 1), ide1);
    EXPECT_EQ(m->GetDevice(0, 2), net);
    EXPECT_EQ(m->GetDevice(0, 3), 0u);
    EXPECT_EQ(m->GetNumberOfDevices(ide0), 3u);
    EXPECT_EQ(m->GetDevice(ide0, 0), d0);
    EXPECT_EQ(m->GetDevice(ide0, 1), d1);
    EXPECT_EQ(m->GetDevice(ide0, 2), d2);
    EXPECT_EQ(m->GetNumberOfDevices(ide1), 0u);
    EXPECT_EQ(m->GetNumberOfDevices(d0), 0u);

    struct Case {
        uint32_t type, word1;
    };
    VM::InternalID out = {};
    const Case top[] = {{1, 0}, {1, 1}, {7, 0}, {0xFFFF, 0}};
    for (uint32_t i = 0; i < 4; ++i) {
        m->GetDeviceInternal(nullptr, i, &out);
        EXPECT_EQ(out.Word(0), top[i].type) << i;
        EXPECT_EQ(out.Word(1), top[i].word1) << i;
    }
    VM::InternalID ctrl = {};
    ctrl.SetWord(0, 1);
    const Case children[] = {{4, 0}, {5, 1}, {4, 2}, {0xFFFF, 0}};
    for (uint32_t i = 0; i < 4; ++i) {
        m->GetDeviceInternal(&ctrl, i, &out);
        EXPECT_EQ(out.Word(0), children[i].type) << i;
        EXPECT_EQ(out.Word(1), children[i].word1) << i;
    }

    std::string exp = SaveInto(m, "vm");
    std::string root =
        std::string("Microsoft:") + kFixedId + "\\83F8638B-8DCA-4152-9EDA-2CA8B33039B4";
    auto value = [&](const std::string& element, const std::string& property) {
        return vm_test::XPathText(exp, "//INSTANCE[PROPERTY[@NAME='ElementName']/VALUE='" +
                                           element + "']/PROPERTY[@NAME='" + property + "']/VALUE");
    };
    EXPECT_EQ(value("IDE Controller 1", "InstanceID"), root + "\\1");
    EXPECT_EQ(value("IDE Controller 1", "Address"), "1");
    EXPECT_EQ(value("DVD Drive", "InstanceID"), root + "\\0\\1\\D");
    EXPECT_EQ(value("DVD Drive", "Address"), "1");
    std::string parent = std::string("Msvm_ResourceAllocationSettingData.InstanceID=\"Microsoft:") +
                         kFixedId + "\\\\83F8638B-8DCA-4152-9EDA-2CA8B33039B4\\\\0\"";
    EXPECT_EQ(value("DVD Drive", "Parent"), parent);
    // The third device on a controller is at location 2.
    EXPECT_EQ(
        vm_test::XPathCount(exp, "//PROPERTY[@NAME='InstanceID']/VALUE[.='" + root + "\\0\\2\\D']"),
        1);
    EXPECT_EQ(vm_test::XPathCount(
                  exp, "//PROPERTY.ARRAY[@NAME='Connection']/VALUE.ARRAY/VALUE[.='.\\c.vhd']"),
              1);
    EXPECT_EQ(
        vm_test::XPathCount(exp, "//INSTANCE[@CLASSNAME='Msvm_SyntheticEthernetPortSettingData']"),
        1);
    EXPECT_EQ(vm_test::XPathCount(exp, "//INSTANCE[@CLASSNAME='Msvm_SwitchPort']"), 0);
    EXPECT_EQ(vm_test::XPathCount(m_dir / "vm" + "/config.xml",
                                  "/configuration/vhd/source[.='.\\a.vhd' or .='.\\c.vhd']"),
              2);
}

// Each refusal with its code; a refused device leaves the export as it was.
TEST_F(ExpTest, RefusedDevicesChangeNothing) {
    struct Case {
        const char* what;
        int parent;  // -1 top level, else the index of a handle below
        VM::DeviceInfo info;
        VM::Result code;
    };
    const Case cases[] = {
        {"DVD drive without a controller", -1, Device(VM::kDevCDROM), VM::kErrDeviceNotSupported},
        {"hard disk without a controller", -1, Device(VM::kDevHardDisk, "a.vhd"),
         VM::kErrDeviceNotSupported},
        {"SCSI controller", -1, Device(VM::kDevSCSIController), VM::kErrDeviceNotSupported},
        {"serial port", -1, Device(VM::kDevSerial), VM::kErrDeviceNotSupported},
        {"second network adapter", -1, Device(VM::kDevNetwork), VM::kErrDeviceLimit},
        {"drive under the network adapter", 1, Device(VM::kDevCDROM), VM::kErrBadParent},
        {"drive under a disk", 2, Device(VM::kDevCDROM), VM::kErrBadParent},
        {"controller under a controller", 0, Device(VM::kDevIDEController),
         VM::kErrDeviceNotSupported},
        {"network adapter under a controller", 0, Device(VM::kDevNetwork),
         VM::kErrDeviceNotSupported},
        {"hard disk without an image path", 0, Device(VM::kDevHardDisk), VM::kErrInvalidArg},
        {"hard disk whose path names a folder", 0, Device(VM::kDevHardDisk, "C:\\disks\\"),
         VM::kErrInvalidArg},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        VM::VmExpVMachine* m = New();
        uint32_t handles[3] = {};
        handles[0] = Add(m, 0, Device(VM::kDevIDEController));
        handles[1] = Add(m, 0, Device(VM::kDevNetwork));
        handles[2] = Add(m, handles[0], Device(VM::kDevHardDisk, "d.vhd"));
        uint64_t before = 0;
        ASSERT_EQ(m->InternalCalcSize(before), VM::kOk);
        std::string config = m_dir / "before";
        ASSERT_EQ(m->Save(config.c_str(), nullptr, 0), VM::kOk);
        std::string beforeXml = vm_test::ReadFile(config + "/config.xml");

        VM::DeviceInfo info = c.info;
        uint32_t handle = 99;
        uint32_t parent = c.parent < 0 ? 0 : handles[c.parent];
        EXPECT_EQ(m->CreateDevice(parent, &info, &handle), c.code);
        EXPECT_EQ(handle, 0u);
        uint64_t after = 0;
        ASSERT_EQ(m->InternalCalcSize(after), VM::kOk);
        EXPECT_EQ(after, before);
        ASSERT_EQ(m->Save(config.c_str(), nullptr, 0), VM::kOk);
        EXPECT_EQ(vm_test::ReadFile(config + "/config.xml"), beforeXml);
        // The next device takes the handle the refused one briefly had.
        EXPECT_EQ(Add(m, handles[0], Device(VM::kDevCDROM)), 4u);
    }
}

TEST_F(ExpTest, RefusedArgumentsAndUnknownControllers) {
    VM::VmExpVMachine* m = New();
    EXPECT_EQ(m->SetProcessorsNumber(0), VM::kErrInvalidArg);
    EXPECT_EQ(m->SetMemorySize(0), VM::kErrInvalidArg);
    EXPECT_EQ(m->GetProcessorsNumber(), 1u);
    EXPECT_EQ(m->GetMemorySize(), 128u);
    EXPECT_EQ(m->Save(nullptr, nullptr, 0), VM::kErrInvalidArg);
    EXPECT_EQ(m->CreateDeviceInternal(nullptr, nullptr, nullptr), VM::kErrInvalidArg);

    // Host-only, NAT and custom networks cannot be written; a refused
    // adapter leaves room for one that can.
    for (uint32_t type : {VM::kConnHostOnly, VM::kConnNAT, VM::kConnCustom}) {
        VM::DeviceInfo info = Device(VM::kDevNetwork, nullptr, type);
        uint32_t handle = 0;
        EXPECT_EQ(m->CreateDevice(0, &info, &handle), VM::kErrInvalidArg) << type;
    }
    Add(m, 0, Device(VM::kDevNetwork, nullptr, VM::kConnNone));
    std::string exp = SaveInto(m, "vm");
    EXPECT_EQ(
        vm_test::XPathCount(exp, "//INSTANCE[@CLASSNAME='Msvm_SyntheticEthernetPortSettingData']"),
        1);
    EXPECT_EQ(vm_test::XPathCount(exp,
                                  "//INSTANCE[@CLASSNAME='Msvm_SyntheticEthernetPortSettingData']"
                                  "/PROPERTY.ARRAY[@NAME='Connection' and @PROPAGATED='true']"
                                  "[not(VALUE.ARRAY)]"),
              1);

    // Controller numbers that no controller has.
    Add(m, 0, Device(VM::kDevIDEController));
    Add(m, 0, Device(VM::kDevIDEController));
    VM::InternalID parent = {};
    parent.SetWord(0, 1);
    parent.SetWord(1, 5);
    VM::DeviceInfo dvd = Device(VM::kDevCDROM);
    VM::InternalID out = {};
    EXPECT_EQ(m->CreateDeviceInternal(&parent, &dvd, &out), VM::kErrDeviceNotSupported);
    EXPECT_EQ(m->GetNumberOfDevicesInternal(&parent), 0u);
    parent.SetWord(0, 7);
    parent.SetWord(1, 0);
    EXPECT_EQ(m->CreateDeviceInternal(&parent, &dvd, &out), VM::kErrBadParent);
}

TEST_F(ExpTest, PathsAndFixedAnswers) {
    VM::VmExpVMachine* m = New();
    EXPECT_EQ(m->BuildConfigPath("ignored", nullptr), 57u);
    char name[64];
    std::memset(name, '#', sizeof(name));
    EXPECT_EQ(m->BuildConfigPath(nullptr, name), 57u);
    EXPECT_STREQ(name, (std::string("Virtual Machines/") + kZeroId + ".exp").c_str());

    struct Case {
        const char* folder;
        const char* root;
    };
    const Case cases[] = {
        {"D:\\out\\", "D:/out/config.xml"},
        {"/srv/vm", "/srv/vm/config.xml"},
        {"", "/config.xml"},
        {nullptr, "/config.xml"},
    };
    for (const Case& c : cases) {
        uint32_t n = m->GetRootFilePath(c.folder, nullptr);
        std::string text(n + 1, '#');
        EXPECT_EQ(m->GetRootFilePath(c.folder, text.data()), n);
        EXPECT_EQ(text, std::string(c.root) + '\0') << (c.folder ? c.folder : "null");
    }
    EXPECT_EQ(m->GetType(), 16u);
    EXPECT_EQ(m->SetOS(VM::kOsWin10x64), VM::kOk);
    EXPECT_EQ(m->GetOS(), VM::kOsOther);
    EXPECT_EQ(m->SetMemorySize(2048), VM::kOk);
    EXPECT_EQ(m->GetMemorySize(), 2048u);
    EXPECT_FALSE(m_services.Logged("are not equal"));
}

// A save that fails part way leaves neither a partial config.xml nor a
// partial export file, nor a temporary file.
TEST_F(ExpTest, FailedSaveLeavesNoPartialFile) {
    struct Case {
        const char* what;
        bool failOpen, failRename, failSetSize, failClose;
        uint64_t writeLimit;
        bool configLeft;  // config.xml was complete before the export failed
    };
    const Case cases[] = {
        {"open", true, false, false, false, UINT64_MAX, false},
        {"first write", false, false, false, false, 0, false},
        {"write within config.xml", false, false, false, false, 300, false},
        {"write within the export", false, false, false, false, 4000, true},
        {"size", false, false, true, false, UINT64_MAX, false},
        {"close", false, false, false, true, UINT64_MAX, false},
        {"rename", false, true, false, false, UINT64_MAX, false},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        vm_test::FailingFileIo files(&m_services.files);
        files.failOpen = c.failOpen;
        files.failRename = c.failRename;
        files.plan.failSetSize = c.failSetSize;
        files.plan.failClose = c.failClose;
        files.plan.writeLimit = c.writeLimit;
        VM::VmExpVMachine* m = New(&files);
        std::string folder = m_dir / ("f" + std::to_string(n++));
        EXPECT_NE(m->Save(folder.c_str(), nullptr, 0), VM::kOk);
        EXPECT_EQ(files.opens, files.closes);
        std::vector<std::string> expected = {"Snapshots", "Virtual Hard Disks", "Virtual Machines"};
        if (c.configLeft) {
            expected.push_back("config.xml");
            VM_EXPECT_XMLLINT(folder + "/config.xml");
        }
        EXPECT_EQ(ListFolder(folder), expected);
        EXPECT_TRUE(ListFolder(folder + "/Virtual Machines").empty());
        // The same machine saves whole once the files behave.
        files.failOpen = files.failRename = false;
        files.plan = {};
        EXPECT_EQ(m->Save(folder.c_str(), nullptr, 0), VM::kOk);
        VM_EXPECT_XMLLINT(folder + "/config.xml");
        EXPECT_EQ(ListFolder(folder + "/Virtual Machines").size(), 1u);
        EXPECT_EQ(ListFolder(folder).size(), 4u);
    }
}

// Every allocation failure on the way to a saved machine gives the memory
// code and frees what was taken; the services' manager checks nothing is
// left.
TEST_F(ExpTest, OutOfMemoryAtEveryStep) {
    vm_test::FailingMemory memory(m_services.mm);
    std::string folder = m_dir / "oom";
    // One machine with a disk, saved; the allocations counted before the
    // save, and in all.
    auto run = [&](uint64_t failAt, uint64_t* beforeSave) {
        memory.failAt = failAt;
        memory.mallocs = 0;
        VM::VMConfig* config = nullptr;
        VM::Result r =
            VM::CreateConfig(m_services.log, &memory, &m_services.files, VM::kFormatExp, &config);
        if (r != VM::kOk) {
            return r;
        }
        auto* m = static_cast<VM::VmExpVMachine*>(config);
        VM::VMFormatInfo id = FixedId();
        r = m->SetFormatInfo(&id);
        if (r == VM::kOk) {
            r = m->SetName(kSpecialName);
        }
        uint32_t ide = 0;
        uint32_t disk = 0;
        VM::DeviceInfo ctrlInfo = Device(VM::kDevIDEController);
        VM::DeviceInfo diskInfo = Device(VM::kDevHardDisk, "a.vhd");
        if (r == VM::kOk) {
            r = m->CreateDevice(0, &ctrlInfo, &ide);
        }
        if (r == VM::kOk) {
            r = m->CreateDevice(ide, &diskInfo, &disk);
        }
        if (beforeSave != nullptr) {
            *beforeSave = memory.mallocs;
        }
        if (r == VM::kOk) {
            r = m->Save(folder.c_str(), nullptr, 0);
        }
        config->Release();
        return r;
    };
    uint64_t beforeSave = 0;
    ASSERT_EQ(run(0, &beforeSave), VM::kOk);
    uint64_t total = memory.mallocs;
    ASSERT_GT(beforeSave, 20u);
    for (uint64_t at = 1; at <= total; ++at) {
        // Saves take many allocations alike: a sample of them.
        if (at > beforeSave && at % 29 != 0 && at + 1 < total) {
            continue;
        }
        EXPECT_EQ(run(at, nullptr), VM::kErrNoMemory) << "allocation " << at;
    }
    EXPECT_EQ(ListFolder(folder + "/Virtual Machines").size(), 1u);
}

}  // namespace
