// The configuration base: the handle table over a writer's devices, the
// output path and the save sequence, with a small writer of our own that
// keeps its devices in a table and writes them as XML.
#include <dirent.h>

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "vm/tests/vm_test_kit.h"

namespace {

using vm_test::Services;
using vm_test::TempDir;

// Its devices: word 0 of an identifier is the device's index + 1; word 1 is
// a marker that no real device carries.
class TestMachine final : public VM::VmXMLConfig {
public:
    struct Device {
        uint32_t type;
        int parent;  // index, -1 for the top level
    };
    TestMachine(api::ILog* log, api::IMemoryManager* memory, api::IFileIo* files,
                std::vector<Device> defaults)
        : VM::VmXMLConfig(log, memory, files), m_defaults(std::move(defaults)) {}

    std::vector<Device> m_devices;
    std::vector<Device> m_defaults;
    std::string m_name;
    std::string m_configPath;  // used as BuildConfigPath's text when set
    VM::Result m_createResult = VM::kOk;
    VM::XMLEncode m_encoding = VM::kEncodeUTF8;

    VM::Result SetName(const char* name) override {
        m_name = name != nullptr ? name : "";
        return VM::kOk;
    }
    VM::Result SetProcessorsNumber(uint32_t) override { return VM::kOk; }
    VM::Result SetMemorySize(uint32_t mib) override {
        m_memoryMiB = mib;
        return VM::kOk;
    }
    VM::Result SetOS(VM::VMOS os) override {
        m_os = os;
        return VM::kOk;
    }
    VM::Result SetFormatInfo(VM::VMFormatInfo*) override { return VM::kOk; }
    uint32_t GetType() override { return 99; }
    const char* GetName() override { return m_name.empty() ? nullptr : m_name.c_str(); }
    uint32_t GetMemorySize() override { return m_memoryMiB; }
    void GetFormatInfo(VM::VMFormatInfo* info) override { info->words[0] = 7; }

    uint32_t GetNumberOfDevicesInternal(VM::InternalID* parent) override {
        int p = parent != nullptr ? int(parent->Word(0)) - 1 : -1;
        uint32_t n = 0;
        for (const Device& d : m_devices) {
            n += d.parent == p ? 1 : 0;
        }
        return n;
    }
    void GetDeviceInternal(VM::InternalID* parent, uint32_t index, VM::InternalID* out) override {
        int p = parent != nullptr ? int(parent->Word(0)) - 1 : -1;
        for (size_t i = 0; i < m_devices.size(); ++i) {
            if (m_devices[i].parent == p && index-- == 0) {
                out->SetWord(0, uint32_t(i + 1));
                out->SetWord(1, 0x5E5E);
                return;
            }
        }
    }
    VM::Result CreateDeviceInternal(VM::InternalID* parent, VM::DeviceInfo* info,
                                    VM::InternalID* out) override {
        int p = parent != nullptr ? int(parent->Word(0)) - 1 : -1;
        if (info->type == VM::kDevUSB ||
            (p >= 0 && m_devices[size_t(p)].type > VM::kDevSATAController)) {
            return VM_FAIL(m_log, VM::kErrDeviceNotSupported);
        }
        m_devices.push_back({info->type, p});
        out->SetWord(0, uint32_t(m_devices.size()));
        out->SetWord(1, 0x5E5E);
        return VM::kOk;
    }
    VM::Result InternalCreate() override {
        m_devices = m_defaults;
        return m_createResult;
    }
    uint32_t BuildConfigPath(const char* folder, char* buffer) override {
        std::string text = m_configPath;
        if (text.empty()) {
            std::string base(BuildDefaultFileName(folder, nullptr), '\0');
            if (!m_name.empty()) {
                base.assign(m_name.size(), '\0');
                VM::SafeFileName(m_name.c_str(), uint32_t(m_name.size()), base.data());
            } else {
                BuildDefaultFileName(folder, base.data());
            }
            text = base + ".tst";
        }
        if (buffer != nullptr) {
            std::memcpy(buffer, text.c_str(), text.size() + 1);
        }
        return uint32_t(text.size());
    }
    bool CompareInternalId(VM::InternalID* a, VM::InternalID* b) override {
        return a->Word(0) == b->Word(0) && a->Word(1) == b->Word(1);
    }
    VM::Result AddToXML(VM::VmXMLDoc* doc) override {
        VM::VmXMLNode* root = nullptr;
        VM::Result r = doc->AddRoot(VM::kNodeElement, "machine", nullptr, &root);
        if (r == VM::kOk && !m_name.empty()) {
            r = root->AddAttrib("name", m_name.c_str());
        }
        for (size_t i = 0; r == VM::kOk && i < m_devices.size(); ++i) {
            VM::VmXMLNode* device = nullptr;
            r = root->AddNode(VM::kNodeElement, "device", nullptr, &device);
            if (r == VM::kOk) {
                r = device->AddNode(VM::kNodeText, nullptr,
                                    std::to_string(m_devices[i].type).c_str(), nullptr);
            }
        }
        return r;
    }
    VM::XMLEncode GetXMLEncode() override { return m_encoding; }
    uint32_t GetXMLTabSize() override { return 2; }

private:
    uint32_t m_memoryMiB = 0;
};

std::vector<std::string> FilesIn(const std::string& folder) {
    std::vector<std::string> names;
    DIR* dir = opendir(folder.c_str());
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

class ConfigTest : public ::testing::Test {
protected:
    ~ConfigTest() override {
        if (m_machine != nullptr) {
            m_machine->Release();
        }
    }

    TestMachine* Make(std::vector<TestMachine::Device> defaults,
                      api::IMemoryManager* memory = nullptr, api::IFileIo* files = nullptr) {
        memory = memory != nullptr ? memory : m_services.mm;
        auto* machine = VM::VmNew<TestMachine>(memory, m_services.log, memory,
                                               files != nullptr ? files : &m_services.files,
                                               std::move(defaults));
        EXPECT_NE(machine, nullptr);
        return machine;
    }

    VM::DeviceInfo Info(uint32_t type) {
        VM::DeviceInfo info{};
        info.type = type;
        return info;
    }

    Services m_services{true};
    TempDir m_dir;
    TestMachine* m_machine = nullptr;
};

TEST_F(ConfigTest, CreateGivesHandlesDepthFirst) {
    // 0 and 1 at the top, 2 and 3 under 1, 4 under 0.
    m_machine = Make({{1, -1}, {2, -1}, {4, 1}, {4, 1}, {5, 0}});
    ASSERT_EQ(m_machine->Create(), VM::kOk);
    EXPECT_EQ(m_machine->GetNumberOfDevices(0), 2u);
    EXPECT_EQ(m_machine->GetDevice(0, 0), 1u);
    EXPECT_EQ(m_machine->GetDevice(0, 1), 2u);
    EXPECT_EQ(m_machine->GetNumberOfDevices(2), 2u);
    EXPECT_EQ(m_machine->GetDevice(2, 0), 3u) << "the last-pushed parent's children come next";
    EXPECT_EQ(m_machine->GetDevice(2, 1), 4u);
    EXPECT_EQ(m_machine->GetDevice(1, 0), 5u);
    EXPECT_EQ(m_machine->GetDevice(1, 1), 0u) << "no such child";
    EXPECT_EQ(m_machine->GetDevice(77, 0), 0u) << "unknown parent";
    EXPECT_EQ(m_machine->GetNumberOfDevices(77), VM::kErrUnknownHandle)
        << "the code in place of a count";
    EXPECT_EQ(m_machine->GetNumberOfDevices(5), 0u);

    TestMachine* failing = Make({{1, -1}});
    failing->m_createResult = VM::kErrDeviceLimit;
    EXPECT_EQ(failing->Create(), VM::kErrDeviceLimit);
    failing->Release();
}

TEST_F(ConfigTest, CreateDeviceHandles) {
    m_machine = Make({{1, -1}, {1, -1}, {2, -1}});
    ASSERT_EQ(m_machine->Create(), VM::kOk);
    VM::DeviceInfo disk = Info(VM::kDevHardDisk);
    uint32_t handle = 99;
    ASSERT_EQ(m_machine->CreateDevice(1, &disk, &handle), VM::kOk);
    EXPECT_EQ(handle, 4u) << "after three default devices";
    EXPECT_EQ(m_machine->GetNumberOfDevices(1), 1u);
    EXPECT_EQ(m_machine->GetDevice(1, 0), 4u);

    struct Case {
        uint32_t parent;
        uint32_t type;
        VM::Result result;
    };
    const Case refused[] = {
        {42, VM::kDevHardDisk, VM::kErrUnknownHandle},
        {0, VM::kDevUSB, VM::kErrDeviceNotSupported},
        {4, VM::kDevHardDisk, VM::kErrDeviceNotSupported},
    };
    for (const Case& c : refused) {
        VM::DeviceInfo info = Info(c.type);
        handle = 99;
        EXPECT_EQ(m_machine->CreateDevice(c.parent, &info, &handle), c.result)
            << c.parent << " " << c.type;
        EXPECT_EQ(handle, 0u);
    }
    EXPECT_EQ(m_machine->CreateDevice(0, nullptr, &handle), VM::kErrInvalidArg);
    EXPECT_EQ(m_machine->m_devices.size(), 4u) << "refusals change nothing";

    VM::DeviceInfo net = Info(VM::kDevNetwork);
    ASSERT_EQ(m_machine->CreateDevice(0, &net, &handle), VM::kOk);
    EXPECT_EQ(handle, 5u) << "the number a refused device briefly had";
    ASSERT_EQ(m_machine->CreateDevice(0, &net, nullptr), VM::kOk);
    EXPECT_EQ(m_machine->GetDevice(0, 4), 6u);

    vm_test::FailingMemory failing(m_services.mm);
    TestMachine* starved = Make({}, &failing);
    ASSERT_EQ(starved->Create(), VM::kOk);
    failing.failAt = failing.mallocs + 1;
    EXPECT_EQ(starved->CreateDevice(0, &net, &handle), VM::kErrNoMemory);
    EXPECT_EQ(handle, 0u);
    EXPECT_EQ(starved->GetNumberOfDevices(0), 0u);
    failing.failAt = 0;
    starved->Release();
}

TEST_F(ConfigTest, InfoAndReferenceCount) {
    m_machine = Make({});
    ASSERT_EQ(m_machine->Create(), VM::kOk);
    m_machine->SetName("Win7");
    m_machine->SetMemorySize(2048);
    m_machine->SetOS(VM::kOsWin7x64);
    VM::VMConfigInfo info;
    m_machine->GetInfo(&info);
    EXPECT_EQ(info.type, 99u);
    EXPECT_EQ(info.processors, 1u);
    EXPECT_EQ(info.memoryMiB, 2048u);
    EXPECT_EQ(info.os, uint32_t(VM::kOsWin7x64));
    EXPECT_EQ(info.formatInfo.words[0], 7u);
    EXPECT_STREQ(info.name, "Win7");
    m_machine->GetInfo(nullptr);
    EXPECT_EQ(m_machine->EnableEFI(true), VM::kOk);
    EXPECT_EQ(m_machine->AddRef(), 2u);
    m_machine->Release();  // the fixture drops the last reference
}

TEST_F(ConfigTest, DefaultFileNameAndRootPath) {
    m_machine = Make({});
    struct Case {
        const char* folder;
        const char* name;
    };
    const Case cases[] = {
        {"C:/VMs/Win7/", "Win7"}, {"Win7", "Win7"},       {"/", ""},         {"C:", "C"},
        {"x\\y\\", "y"},          {"/srv/vm/a/..", "__"}, {"/srv/vm//", ""}, {"", ""},
    };
    for (const Case& c : cases) {
        uint32_t n = m_machine->BuildDefaultFileName(c.folder, nullptr);
        std::string name(n, '#');
        EXPECT_EQ(m_machine->BuildDefaultFileName(c.folder, name.data()), n);
        EXPECT_EQ(name, c.name) << c.folder;
    }
    EXPECT_EQ(m_machine->BuildDefaultFileName(nullptr, nullptr), 0u);

    m_machine->SetName("Win7");
    struct Root {
        const char* folder;
        const char* path;
    };
    const Root roots[] = {{"a\\b\\", "a/b/Win7.tst"},
                          {"a/b", "a/b/Win7.tst"},
                          {nullptr, "/Win7.tst"},
                          {"", "/Win7.tst"}};
    for (const Root& r : roots) {
        uint32_t n = m_machine->GetRootFilePath(r.folder, nullptr);
        std::string path(n + 1, '#');
        EXPECT_EQ(m_machine->GetRootFilePath(r.folder, path.data()), n);
        path.resize(n);
        EXPECT_EQ(path, r.path);
    }
    char normal[8];
    EXPECT_EQ(VM::VMConfigBase::NormalizePath("a\\b\\", normal), 3u);
    EXPECT_EQ(std::string(normal, 3), "a/b");
    EXPECT_EQ(VM::VMConfigBase::NormalizePath(nullptr, normal), 0u);
}

TEST_F(ConfigTest, SaveWritesTheFileAndItsPath) {
    m_machine = Make({{1, -1}});
    ASSERT_EQ(m_machine->Create(), VM::kOk);
    m_machine->SetName("Win7 <\"&'|>");
    std::string folder = m_dir / "out";
    std::string asked = folder + "\\";  // a trailing backslash, as a Windows caller gives
    char path[1024];
    std::memset(path, '#', sizeof(path));
    ASSERT_EQ(m_machine->Save(asked.c_str(), path, 1023), VM::kOk);
    std::string expected = folder + "/Win7 <\"&'|>.tst";
    EXPECT_STREQ(path, expected.c_str());
    EXPECT_EQ(FilesIn(folder), std::vector<std::string>{"Win7 <\"&'|>.tst"})
        << "no temporary file is left";
    VM_EXPECT_XMLLINT(expected);
    EXPECT_EQ(vm_test::XPathText(expected, "/machine/@name"), "Win7 <\"&'|>");
    EXPECT_EQ(vm_test::XPathCount(expected, "/machine/device"), 1);

    // A short limit cuts the path and still ends it.
    std::memset(path, '#', sizeof(path));
    ASSERT_EQ(m_machine->Save(folder.c_str(), path, 5), VM::kOk);
    EXPECT_EQ(std::string(path, 6), folder.substr(0, 5) + std::string(1, '\0'));

    // Saving again rewrites the whole file.
    VM::DeviceInfo net = Info(VM::kDevNetwork);
    ASSERT_EQ(m_machine->CreateDevice(0, &net, nullptr), VM::kOk);
    ASSERT_EQ(m_machine->Save(folder.c_str(), nullptr, 0), VM::kOk);
    EXPECT_EQ(vm_test::XPathCount(expected, "/machine/device"), 2);
    EXPECT_EQ(FilesIn(folder).size(), 1u);

    // Without a name the file is named after the folder, in it.
    m_machine->SetName(nullptr);
    m_machine->m_encoding = VM::kEncodeUTF16;
    ASSERT_EQ(m_machine->Save(folder.c_str(), path, 1023), VM::kOk);
    EXPECT_EQ(std::string(path), folder + "/out.tst");
    VM_EXPECT_XMLLINT(folder + "/out.tst");
    EXPECT_EQ(m_machine->Save(nullptr, path, 1023), VM::kErrInvalidArg);
}

TEST_F(ConfigTest, NamesAndWriterPathsStayInTheFolder) {
    m_machine = Make({});
    ASSERT_EQ(m_machine->Create(), VM::kOk);
    std::string folder = m_dir / "in";
    char path[1024];
    m_machine->SetName("../x");
    ASSERT_EQ(m_machine->Save(folder.c_str(), path, 1023), VM::kOk);
    EXPECT_EQ(std::string(path), folder + "/.._x.tst");
    EXPECT_EQ(FilesIn(m_dir.path()), std::vector<std::string>{"in"});

    // A writer path with a sub-folder is made; one that climbs out or is
    // absolute is refused before anything is created.
    m_machine->m_configPath = "Virtual Machines/m.tst";
    ASSERT_EQ(m_machine->Save(folder.c_str(), path, 1023), VM::kOk);
    EXPECT_EQ(FilesIn(folder + "/Virtual Machines"), std::vector<std::string>{"m.tst"});
    for (const char* bad : {"../evil.tst", "/evil.tst", "a/../../evil.tst", "a\\..\\evil.tst",
                            "a//b.tst", "line\nbreak.tst"}) {
        m_machine->m_configPath = bad;
        EXPECT_EQ(m_machine->Save(folder.c_str(), path, 1023), VM::kErrInvalidArg) << bad;
    }
    EXPECT_EQ(FilesIn(m_dir.path()), std::vector<std::string>{"in"});
    EXPECT_EQ(FilesIn(folder), (std::vector<std::string>{".._x.tst", "Virtual Machines"}));
}

TEST_F(ConfigTest, FailedSaveLeavesNothingBehind) {
    std::string folder = m_dir / "out";
    vm_test::FailingFileIo files(&m_services.files);
    m_machine = Make({{1, -1}, {2, -1}}, nullptr, &files);
    ASSERT_EQ(m_machine->Create(), VM::kOk);
    m_machine->SetName(
        std::string(200, 'n').c_str());  // more than one buffer of output, and a long name

    struct Case {
        const char* what;
        uint64_t writeLimit;
        bool failSetSize, failClose, failRename;
    };
    const Case cases[] = {
        {"a write fails half way", 256, false, false, false},
        {"the first write fails", 0, false, false, false},
        {"SetSize fails", UINT64_MAX, true, false, false},
        {"Close fails", UINT64_MAX, false, true, false},
        {"Rename fails", UINT64_MAX, false, false, true},
    };
    for (const Case& c : cases) {
        files.plan = {c.writeLimit, c.failSetSize, c.failClose};
        files.failRename = c.failRename;
        int opens = files.opens;
        int closes = files.closes;
        EXPECT_NE(m_machine->Save(folder.c_str(), nullptr, 0), VM::kOk) << c.what;
        EXPECT_EQ(files.opens - opens, 1) << c.what;
        EXPECT_EQ(files.closes - closes, 1) << c.what << ": closed exactly once";
        EXPECT_EQ(FilesIn(folder), std::vector<std::string>{}) << c.what;
    }

    // A failure keeps the configuration saved before it.
    files.plan = {};
    files.failRename = false;
    ASSERT_EQ(m_machine->Save(folder.c_str(), nullptr, 0), VM::kOk);
    std::string saved = folder + "/" + std::string(200, 'n') + ".tst";
    std::string before = vm_test::ReadFile(saved);
    ASSERT_FALSE(before.empty());
    files.plan.writeLimit = 256;
    VM::DeviceInfo net = Info(VM::kDevNetwork);
    ASSERT_EQ(m_machine->CreateDevice(0, &net, nullptr), VM::kOk);
    EXPECT_NE(m_machine->Save(folder.c_str(), nullptr, 0), VM::kOk);
    EXPECT_EQ(vm_test::ReadFile(saved), before);
    EXPECT_EQ(FilesIn(folder).size(), 1u);
    files.plan = {};
    files.failRename = true;
    EXPECT_NE(m_machine->Save(folder.c_str(), nullptr, 0), VM::kOk);
    EXPECT_EQ(vm_test::ReadFile(saved), before) << "a rename that fails keeps the old file";
    EXPECT_EQ(FilesIn(folder).size(), 1u);
    files.failRename = false;

    // A file that cannot be opened: the path is still given back.
    files.failOpen = true;
    char path[1024] = "";
    EXPECT_EQ(m_machine->Save(folder.c_str(), path, 1023), api::kErrCannotOpen);
    EXPECT_EQ(std::string(path), saved);
}

TEST_F(ConfigTest, SaveIntoAFolderThatCannotBeWritten) {
    // A regular file where a folder should be: refused whoever runs the test.
    std::string blocker = m_dir / "file";
    ASSERT_TRUE(vm_test::WriteFile(blocker, "x"));
    m_machine = Make({});
    ASSERT_EQ(m_machine->Create(), VM::kOk);
    m_machine->SetName("m");
    EXPECT_NE(m_machine->Save((blocker + "/sub").c_str(), nullptr, 0), VM::kOk);
    EXPECT_EQ(FilesIn(m_dir.path()), std::vector<std::string>{"file"});
    EXPECT_EQ(vm_test::ReadFile(blocker), "x");
}

TEST_F(ConfigTest, SaveWithoutMemory) {
    vm_test::FailingMemory failing(m_services.mm);
    m_machine = Make({}, &failing);
    ASSERT_EQ(m_machine->Create(), VM::kOk);
    m_machine->SetName("m");
    std::string folder = m_dir / "out";
    // Each allocation of the save in turn fails; none leaves a file or a leak.
    for (uint64_t step = 1;; ++step) {
        failing.failAt = failing.mallocs + step;
        VM::Result r = m_machine->Save(folder.c_str(), nullptr, 0);
        failing.failAt = 0;
        if (r == VM::kOk) {
            break;
        }
        EXPECT_EQ(r, VM::kErrNoMemory) << step;
        EXPECT_TRUE(FilesIn(folder).empty()) << step;
        ASSERT_LT(step, 200u);
    }
    EXPECT_EQ(FilesIn(folder), std::vector<std::string>{"m.tst"});
    m_machine->Release();  // while its memory manager lives
    m_machine = nullptr;
}

}  // namespace
