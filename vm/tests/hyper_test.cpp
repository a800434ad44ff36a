// The Hyper-V configuration writer: its device tree and identifiers, the
// document's element classes, the serializer's placement of devices and the
// saved folder, checked byte for byte against a golden file and read back
// through xmllint.
#include <gtest/gtest.h>

#include <cstdarg>
#include <cstdio>
#include <string>
#include <vector>

#include <unistd.h>

#include "core/mem_mgr.h"
#include "enginetest/posix_file_io.h"
#include "testing/tools.h"
#include "vm/src/base/vmbase.h"
#include "vm/src/hyper/hypervxmlstructures.h"
#include "vm/src/hyper/vmconfigimpl.h"
#include "vm/src/hyper/vmhyper.h"
#include "vm/src/hyper/vmserializerimpl.h"
#include "vm/tests/vm_test_kit.h"

namespace {

using plat::testing::Quote;
using plat::testing::ReadFile;
using plat::testing::RunShellStdout;
using plat::testing::TempDir;
using plat::testing::WriteFile;

// Keeps every reported code and every trace line.
class RecordingLog final : public api::ILog {
public:
    // One trace as the code under test sent it, after formatting. The type and indent are kept as
    // well, since some tests check them next to the text, for example type 8 with indent 4.
    struct Line {
        uint32_t type;
        int32_t indent;
        std::string text;
    };

    // Says yes to each trace type, so a caller that asks first goes on to call Trace and the
    // message is recorded.
    bool CanTrace(uint32_t) override { return true; }
    int32_t Trace(uint32_t type, int32_t indent, const char* format, ...) override {
        char buffer[1024];
        va_list args;
        va_start(args, format);
        // vsnprintf cuts the text at 1023 characters and ends it with a zero, so a longer message
        // is stored shortened and would not match its full text in Traced.
        std::vsnprintf(buffer, sizeof(buffer), format, args);
        va_end(args);
        traces.push_back({type, indent, buffer});
        return 0;
    }
    int32_t Dump(uint32_t, int32_t, const void*, uint64_t) override { return 0; }
    int32_t Dump(uint32_t, int32_t, const void*, uint64_t, const char*, ...) override { return 0; }
    int32_t Error(int32_t code, const char*, uint64_t) override {
        // The code arrives signed but is kept unsigned, so it compares with the VM::kErr constants
        // without a signed and unsigned mix.
        errors.push_back(static_cast<uint32_t>(code));
        return 0;
    }
    // This overload drops the message and its arguments. A test can see that an error was reported
    // and with which code, but not what was said about it.
    int32_t Error(int32_t code, const char*, uint64_t, const char*, ...) override {
        errors.push_back(static_cast<uint32_t>(code));
        return 0;
    }
    // Root errors are accepted and forgotten. Only codes that come through the two Error overloads
    // reach the errors list.
    int32_t RootError(int32_t, uint32_t, const char*, const char*, uint64_t) override { return 0; }
    int32_t RootError(int32_t, uint32_t, const char*, const char*, uint64_t, const char*,
                      ...) override {
        return 0;
    }
    int32_t GetRootError(int32_t*, uint32_t*) override { return 0; }
    int32_t GetRootDescription(char*, uint32_t, uint32_t*) override { return 0; }
    int32_t AddRootErrorParam(const char*, const char*, const char*) override { return 0; }
    int32_t GetRootErrorParams(char*, uint32_t, uint32_t*) override { return 0; }
    void ClearRootError() override {}
    uint32_t GetLogMask(bool) override { return 0xFFFFFFFF; }
    uint32_t GetIndent() override { return 0; }
    int32_t CreateLog(const char*, ILog**) override { return 1; }
    int32_t CreateLog(const char*, uint32_t, int32_t, ILog**) override { return 1; }
    // The log is a plain member of the fixture, so counting references must not destroy it. AddRef
    // and Release therefore return a constant and leave its lifetime to the fixture.
    uint32_t AddRef() override { return 1; }
    uint32_t Release() override { return 1; }

    // Compares whole strings, so the expected text must carry a final line break exactly when the
    // message has one. A prefix or a part of a message does not count as found.
    bool Traced(const std::string& text) const {
        for (const Line& l : traces) {
            if (l.text == text) {
                return true;
            }
        }
        return false;
    }

    // Both lists grow for as long as the test runs. A test that looks at the first entry or at an
    // empty list has to clear them just before the step it checks.
    std::vector<Line> traces;
    std::vector<uint32_t> errors;
};

// Identifier n is 0000000n-0000-4000-8000-00000000000n (n in hex).
void NextGuid(void* context, VM::_GUID& guid) {
    auto* counter = static_cast<uint32_t*>(context);
    // Counting up before use makes the first identifier 1 when the counter starts at 0. The last
    // byte holds just the low eight bits: number 256 would get Data1 0x100 but end in 00, while
    // GuidText(256) ends in 100. Text comparisons therefore hold up to number 255.
    ++*counter;
    guid = {*counter, 0, 0x4000, {0x80, 0, 0, 0, 0, 0, 0, static_cast<uint8_t>(*counter)}};
}

// Builds the text a test expects for identifier n, so GuidText(1) is
// 00000001-0000-4000-8000-000000000001. That is 36 characters and a terminator, which fits the 40
// byte buffer.
std::string GuidText(uint32_t n) {
    char text[40];
    std::snprintf(text, sizeof(text), "%08x-0000-4000-8000-%012x", n, n);
    return text;
}

// The golden text (LF lines) as the writer stores it: the UTF-16 mark, then
// little-endian units, lines ending in CR LF.
std::string AsWrittenUtf16(const std::string& golden) {
    std::string out = "\xFF\xFE";
    for (char c : golden) {
        if (c == '\n') {
            // The length is passed because the two bytes include a zero, where a plain C string
            // would end. The line feed itself is added below like any other character, so one line
            // break becomes the four bytes 0D 00 0A 00.
            out += std::string("\r\0", 2);
        }
        out += c;
        // A zero high byte is right for ASCII alone, so a golden file must hold no other
        // characters. The result is 2 bytes for the mark and 2 for each character, with 2 more for
        // each line break.
        out += '\0';
    }
    return out;
}

// The text of an ASCII document stored as UTF-16 with its mark.
std::string AsciiOf(const std::string& utf16) {
    std::string out;
    // Starts behind the two byte mark and takes the low byte of each unit. Testing i + 1 leaves
    // out a lone last byte and makes an empty input give an empty text. Carriage returns stay in
    // the result.
    for (size_t i = 2; i + 1 < utf16.size(); i += 2) {
        out += utf16[i];
    }
    return out;
}

// Names of the elements that hold the IDE and the floppy controllers. They are constants, unlike
// the SCSI element's name, which is built from an identifier made during the save. The leading
// underscore also keeps them legal as XML names, which may not begin with a digit.
constexpr const char* kIdeGroup = "_83f8638b-8dca-4152-9eda-2ca8b33039b4_";
constexpr const char* kFloppyGroup = "_8f0d2762-0b00-4e04-af4f-19010527cb93_";

// Compact form of a document subtree: name[attr=value,...](children), text as "text".
std::string Dump(VM::VmXMLNode* node) {
    // Walks the siblings in a loop and goes into children by calling itself, so passing a first
    // child gives the whole list below a parent. A null node gives an empty string.
    std::string out;
    for (; node != nullptr; node = node->GetNext()) {
        if (!out.empty()) {
            out += ",";
        }
        if (node->GetType() == VM::kNodeText) {
            // A text node without data prints as "" just like one with empty data. The continue
            // matters because a text node has no name or attributes to print.
            out += std::string("\"") + (node->GetData() ? node->GetData() : "") + "\"";
            continue;
        }
        out += node->GetName();
        if (node->GetAttrib() != nullptr) {
            out += "[";
            for (VM::VmXMLAttrib* a = node->GetAttrib(); a != nullptr; a = a->GetNext()) {
                out += std::string(a->GetName()) + "=" + a->GetValue();
                if (a->GetNext() != nullptr) {
                    out += ",";
                }
            }
            out += "]";
        }
        // Parentheses appear only when there is a child. This is how a value that was not set,
        // n[type=bool], can be told from an empty one, e[type=string](""), which has an empty text
        // node below it.
        if (node->GetChild() != nullptr) {
            out += "(" + Dump(node->GetChild()) + ")";
        }
    }
    return out;
}

// Gives each test its own memory manager and predictable identifiers, and turns any memory still
// allocated at the end into a failure. Derived fixtures have to call this SetUp first and this
// TearDown last, because their objects live in m_mm.
class HyperTest : public ::testing::Test {
protected:
    void SetUp() override {
        m_mm = new core::TMemMgr(static_cast<api::IBaseLog*>(nullptr), 0);
        // The source is set through a free function and so outlasts the fixture object, while the
        // counter it is given is a member of that object. TearDown must take it back, or later
        // code would count in a destroyed test.
        VM::SetHypervGuidSource(NextGuid, &m_guids);
    }
    void TearDown() override {
        VM::SetHypervGuidSource(nullptr, nullptr);
        api::IMemoryManager::MemStat stat = {};
        // The balance is read after the test body's locals and the derived fixtures' objects are
        // gone and before the manager is released. Read earlier, it would report objects that are
        // still in use as left behind.
        m_mm->GetStat(&stat);
        EXPECT_EQ(stat.bytesInUse, 0u) << "memory left allocated";
        m_mm->Release();
    }

    // A document made with the test's services; released by the caller.
    VM::VmXMLDoc* NewDoc() {
        // The helper is a local and dies on return, while the document lives on until the caller
        // releases it.
        VM::VmXMLHelper helper(&m_log, m_mm);
        VM::VmXMLDoc* doc = nullptr;
        EXPECT_EQ(helper.CreateXML(&doc), 0u);
        return doc;
    }

    // An element to export entries under, and what they made there.
    struct Holder {
        VM::VmXMLDoc* doc;
        VM::VmXMLNode* node;
        std::string Children() const { return Dump(node->GetChild()); }
        // Releases the document and with it the node, so neither may be used after the holder's
        // end. Leaving the test body runs this before TearDown checks the memory.
        ~Holder() { doc->Release(); }
    };
    Holder NewHolder() {
        VM::VmXMLDoc* doc = NewDoc();
        VM::VmXMLNode* node = nullptr;
        EXPECT_EQ(doc->AddRoot(VM::kNodeElement, "p", nullptr, &node), 0u);
        // The holder is built directly in the caller's variable, without a temporary. That matters
        // because a copied holder would release the same document twice.
        return {doc, node};
    }

    core::TMemMgr* m_mm = nullptr;
    RecordingLog m_log;
    // How many identifiers NextGuid has made since the counter was last zero. Tests set it back to
    // 0 to get the same identifiers again, which makes two saved files comparable byte for byte.
    uint32_t m_guids = 0;
    testing_fileio::PosixFileIo m_files;
};

// ---------------------------------------------------------------------------
// The device tree

class HyperModelTest : public HyperTest {
protected:
    // Makes a version 2 tree with its attributes and passes null for the serializer, which these
    // tests do not need. The machine's own identifier is made here, so it is number 1.
    void SetUp() override {
        HyperTest::SetUp();
        ASSERT_TRUE(VM::InstantiateHypervConfigManagementObjects(&m_log, m_mm, 2, &m_root,
                                                                 &m_attributes, nullptr));
        ASSERT_NE(m_root, nullptr);
        ASSERT_NE(m_attributes, nullptr);
    }
    // The tree and the attributes must go back before the base class reads the memory balance.
    void TearDown() override {
        VM::ReleaseHypervConfigManagementObjects(m_root, m_attributes, nullptr);
        HyperTest::TearDown();
    }

    VM::IHypervDevicesTreeNode* Add(VM::IHypervDevicesTreeNode* parent, VM::HyperVDeviceType type,
                                    uint64_t* slot = nullptr) {
        // The drive part is filled in for every type, also where the device is not a drive. The
        // new node belongs to the tree; callers keep a plain pointer that dies when its slot is
        // removed.
        VM::HyperVDeviceCreateParameters params{type, {VM::kDriveVhd, "d.vhdx"}};
        VM::IHypervDevicesTreeNode* node = nullptr;
        EXPECT_EQ(parent->CreateDevice(params, slot, &node), 0u);
        return node;
    }

    VM::IHypervDevicesTreeNode* m_root = nullptr;
    VM::IVmHyperAttributesInt* m_attributes = nullptr;
};

TEST_F(HyperModelTest, SlotsAreTheSmallestFreeNumbersUpTo128) {
    // Starts at a value no slot can have, so the checks below show that the call wrote the number.
    uint64_t slot = 99;
    Add(m_root, VM::HVDEV_IDE_CONTROLLER, &slot);
    EXPECT_EQ(slot, 0u);
    Add(m_root, VM::HVDEV_IDE_CONTROLLER, &slot);
    EXPECT_EQ(slot, 1u);
    // Frees slot 0 while slot 1 stays taken. The next device must then get 0 and not 2, although
    // it is of another type: the slots are shared by all kinds of device.
    EXPECT_EQ(m_root->RemoveDevices(0), 0u);
    Add(m_root, VM::HVDEV_SYNTHETIC_ETHERNET, &slot);
    EXPECT_EQ(slot, 0u);
    // Slots 0 and 1 are taken at this point, so 126 more devices fill 2 to 127 and bring the tree
    // to its 128.
    for (uint64_t expected = 2; expected < 128; ++expected) {
        Add(m_root, VM::HVDEV_SYNTHETIC_ETHERNET, &slot);
        ASSERT_EQ(slot, expected);
    }
    EXPECT_EQ(m_root->GetNumberOfSlots(), 128u);
    VM::IHypervDevicesTreeNode* node = m_root;
    // Both outputs hold other values before the refused call. A failed creation must set the node
    // to null and the slot to 0, not leave what the caller had there.
    slot = 7;
    EXPECT_EQ(m_root->CreateDevice({VM::HVDEV_SYNTHETIC_ETHERNET, {}}, &slot, &node),
              VM::kErrInvalidArg);
    EXPECT_EQ(node, nullptr);
    EXPECT_EQ(slot, 0u);
    EXPECT_EQ(m_root->GetNumberOfConnectedDevices(0xFFFFFFFF), 128u);
    EXPECT_EQ(m_log.errors.back(), VM::kErrInvalidArg);
}

TEST_F(HyperModelTest, MissingChildrenAreRefused) {
    VM::IHypervDevicesTreeNode* ide = Add(m_root, VM::HVDEV_IDE_CONTROLLER);
    VM::IHypervDevicesTreeNode* drive = Add(ide, VM::HVDEV_DRIVE);
    VM::IHypervDevicesTreeNode* node = m_root;
    // The root has one child, in slot 0, so slot 1 is in range but empty. The output starts as the
    // root to show that the failure sets it to null.
    EXPECT_EQ(m_root->GetDevice(1, &node), VM::kErrNoSuchDevice);
    EXPECT_EQ(node, nullptr);
    EXPECT_EQ(m_root->RemoveDevices(5), VM::kErrNoSuchDevice);
    uint64_t slot = 42;
    // The drive is below the IDE controller, and a node searches its direct children only, so the
    // root does not know it. This failure leaves the slot number as it was, unlike a failed
    // CreateDevice, which sets it to 0.
    EXPECT_EQ(m_root->GetChildSlotIdByPtr(drive, slot), VM::kErrNoSuchDevice);
    EXPECT_EQ(slot, 42u);
    EXPECT_EQ(ide->GetChildSlotIdByPtr(drive, slot), 0u);
    EXPECT_EQ(slot, 0u);
    // The root has neither a parent nor a manipulation interface. Code that walks up the tree can
    // stop at the null parent, and code that reads format information has to skip the root.
    EXPECT_EQ(m_root->GetParentDevice(), nullptr);
    EXPECT_EQ(m_root->GetDeviceManipulationInterface(), nullptr);
    EXPECT_EQ(drive->GetParentDevice(), ide);
    // Removing a controller takes its drives with it (the leak check sees it).
    EXPECT_EQ(m_root->RemoveDevices(0), 0u);
    EXPECT_EQ(m_root->GetNumberOfConnectedDevices(0xFFFFFFFF), 0u);
}

// Types are single bits, and a child counts when its bit is in the mask. The seven devices here
// sit directly under the root, drives included, because the tree itself does not judge where a
// device belongs.
TEST_F(HyperModelTest, ConnectedDevicesAreCountedByMask) {
    for (VM::HyperVDeviceType type :
         {VM::HVDEV_SYNTHETIC_ETHERNET, VM::HVDEV_SYNTHETIC_SCSI, VM::HVDEV_IDE_CONTROLLER,
          VM::HVDEV_FLOPPY_CONTROLLER, VM::HVDEV_DRIVE, VM::HVDEV_DRIVE, VM::HVDEV_MOUSE}) {
        Add(m_root, type);
    }
    // 0x12003 is 0x10000 + 0x2000 + 0x2 + 0x1 and finds four devices. 0x4000 finds both drives,
    // the full mask finds all seven, and 0x18 holds two valid type bits that no device here has.
    const struct {
        uint32_t mask;
        uint32_t count;
    } cases[] = {
        {0x12003, 4}, {0x4000, 2}, {0x2000, 1}, {0x1, 1}, {0xFFFFFFFF, 7}, {0x18, 0},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(m_root->GetNumberOfConnectedDevices(c.mask), c.count) << std::hex << c.mask;
    }
}

// An identifier holds three 64 bit words: the depth, the slot under the root and the slot below
// that. The second drive of the second controller is {2, 1, 1}. Words beyond the depth must be 0.
// Each identifier is also turned back into its node.
TEST_F(HyperModelTest, IdentifiersNameTheirNodes) {
    VM::IHypervDevicesTreeNode* ide0 = Add(m_root, VM::HVDEV_IDE_CONTROLLER);
    VM::IHypervDevicesTreeNode* ide1 = Add(m_root, VM::HVDEV_IDE_CONTROLLER);
    VM::IHypervDevicesTreeNode* d10 = Add(ide1, VM::HVDEV_DRIVE);
    VM::IHypervDevicesTreeNode* d11 = Add(ide1, VM::HVDEV_DRIVE);
    const struct {
        VM::IHypervDevicesTreeNode* node;
        uint64_t depth, first, second;
    } cases[] = {
        {m_root, 0, 0, 0}, {ide0, 1, 0, 0}, {ide1, 1, 1, 0}, {d10, 2, 1, 0}, {d11, 2, 1, 1},
    };
    for (const auto& c : cases) {
        VM::InternalID id;
        // The bytes are filled with a pattern first, so a word that ConstructDeviceId failed to
        // write would show. For the root, all three words have to be cleared to 0.
        std::memset(&id, 0xEE, sizeof(id));
        ASSERT_EQ(VM::HyperVDevicesExtracter::ConstructDeviceId(m_mm, m_root, c.node, &id), 0u);
        uint64_t words[3];
        std::memcpy(words, id.bytes, sizeof(words));
        EXPECT_EQ(words[0], c.depth);
        EXPECT_EQ(words[1], c.first);
        EXPECT_EQ(words[2], c.second);
        VM::IHypervDevicesTreeNode* found = nullptr;
        EXPECT_EQ(VM::HyperVDevicesExtracter::ExtractDevice(m_mm, m_root, &id, &found), 0u);
        EXPECT_EQ(found, c.node);
    }
    VM::IHypervDevicesTreeNode* found = nullptr;
    // A null identifier stands for the root, as does one with depth 0.
    EXPECT_EQ(VM::HyperVDevicesExtracter::ExtractDevice(m_mm, m_root, nullptr, &found), 0u);
    EXPECT_EQ(found, m_root);

    // Three levels down has no identifier; a foreign node neither.
    VM::IHypervDevicesTreeNode* deep = Add(d10, VM::HVDEV_DRIVE);
    VM::InternalID id{};
    EXPECT_EQ(VM::HyperVDevicesExtracter::ConstructDeviceId(m_mm, m_root, deep, &id),
              VM::kErrInvalidArg);
    // Here the search starts at ide0, and d10 hangs under ide1. The node exists, but not below the
    // given root, so it cannot be named from there.
    EXPECT_EQ(VM::HyperVDevicesExtracter::ConstructDeviceId(m_mm, ide0, d10, &id),
              VM::kErrInvalidArg);
    EXPECT_EQ(VM::HyperVDevicesExtracter::ConstructDeviceId(nullptr, m_root, d10, &id),
              VM::kErrInvalidArg);
    EXPECT_EQ(VM::HyperVDevicesExtracter::ConstructDeviceId(m_mm, m_root, d10, nullptr),
              VM::kErrInvalidArg);

    // Depth 3 is more than the two slot words can describe, so the identifier itself is invalid
    // whatever its slots say.
    const uint64_t tooDeep[3] = {3, 1, 0};
    std::memcpy(id.bytes, tooDeep, sizeof(tooDeep));
    EXPECT_EQ(VM::HyperVDevicesExtracter::ExtractDevice(m_mm, m_root, &id, &found),
              VM::kErrInvalidArg);
    // This one is well formed: slot 0 holds a controller, but that controller has nothing in slot
    // 5. The result is therefore a missing device and not an invalid argument, and the output
    // becomes null.
    const uint64_t emptySlot[3] = {2, 0, 5};
    std::memcpy(id.bytes, emptySlot, sizeof(emptySlot));
    EXPECT_EQ(VM::HyperVDevicesExtracter::ExtractDevice(m_mm, m_root, &id, &found),
              VM::kErrNoSuchDevice);
    EXPECT_EQ(found, nullptr);
    EXPECT_EQ(VM::HyperVDevicesExtracter::ExtractDevice(m_mm, m_root, &id, nullptr),
              VM::kErrInvalidArg);
}

// The 24 bytes are the three words of an identifier. Byte 23 is the last that counts, and byte 30
// lies in the unused rest. Two null identifiers are equal, while a null and a real one differ,
// even when the real one is all zero and so names the root as well.
TEST_F(HyperModelTest, IdentifiersCompareTheirFirst24Bytes) {
    VM::InternalID a{};
    VM::InternalID b{};
    EXPECT_TRUE(VM::HyperVDevicesExtracter::Compare(m_mm, nullptr, nullptr));
    EXPECT_FALSE(VM::HyperVDevicesExtracter::Compare(m_mm, nullptr, &a));
    EXPECT_FALSE(VM::HyperVDevicesExtracter::Compare(m_mm, &a, nullptr));
    EXPECT_TRUE(VM::HyperVDevicesExtracter::Compare(m_mm, &a, &b));
    b.bytes[30] = 1;  // beyond the identifier
    EXPECT_TRUE(VM::HyperVDevicesExtracter::Compare(m_mm, &a, &b));
    b.bytes[23] = 1;
    EXPECT_FALSE(VM::HyperVDevicesExtracter::Compare(m_mm, &a, &b));
}

TEST_F(HyperModelTest, DrivesKeepTheirOwnPath) {
    // A writable array, so the caller's text can be changed after the drive is made. If the drive
    // had kept the pointer, the changed first letter would show in its path.
    char path[] = "Virtual Hard Disks/a.vhdx";
    VM::IHypervDevicesTreeNode* ide = Add(m_root, VM::HVDEV_IDE_CONTROLLER);
    VM::IHypervDevicesTreeNode* drive = nullptr;
    ASSERT_EQ(ide->CreateDevice({VM::HVDEV_DRIVE, {VM::kDriveIso, path}}, nullptr, &drive), 0u);
    path[0] = 'X';
    VM::HyperVDeviceFormatInfo info{};
    drive->GetDeviceManipulationInterface()->GetFormatInfo(info);
    EXPECT_EQ(info.type, VM::HVDEV_DRIVE);
    EXPECT_EQ(info.drive.type, VM::kDriveIso);
    EXPECT_STREQ(info.drive.path, "Virtual Hard Disks/a.vhdx");
    EXPECT_NE(info.drive.path, path);

    // A null path stays null and does not become an empty string. An empty CD or floppy drive can
    // therefore be told from one whose path is "".
    ASSERT_EQ(ide->CreateDevice({VM::HVDEV_DRIVE, {VM::kDriveVhd, nullptr}}, nullptr, &drive), 0u);
    drive->GetDeviceManipulationInterface()->GetFormatInfo(info);
    EXPECT_EQ(info.drive.path, nullptr);

    VM::DriveParams params{VM::kDriveVfd, nullptr};
    EXPECT_EQ(VM::DeepCopy(nullptr, params, VM::kDriveIso, "x"), VM::kErrInvalidArg);
    EXPECT_EQ(VM::Release(nullptr, params), VM::kErrInvalidArg);
    EXPECT_EQ(VM::DeepCopy(m_mm, params, VM::kDriveIso, "first"), 0u);
    VM::DriveParams copy{VM::kDriveVfd, nullptr};
    EXPECT_EQ(VM::DeepCopy(m_mm, copy, params), 0u);
    // Copying over a filled struct has to free the old path, because only the newest one is
    // released below; a lost "first" would show in the memory check. The earlier copy still reads
    // "first", so it has storage of its own.
    EXPECT_EQ(VM::DeepCopy(m_mm, params, VM::kDriveVhd, "second"), 0u);
    EXPECT_STREQ(copy.path, "first");
    EXPECT_EQ(copy.type, VM::kDriveIso);
    EXPECT_STREQ(params.path, "second");
    EXPECT_EQ(VM::Release(m_mm, params), 0u);
    EXPECT_EQ(VM::Release(m_mm, copy), 0u);
    EXPECT_EQ(params.path, nullptr);
}

TEST_F(HyperModelTest, AttributesStartWithDefaultsAndBoundTheName) {
    EXPECT_STREQ(m_attributes->GetName(), "Virtual Machine");
    EXPECT_EQ(m_attributes->GetMemorySize(), 512u);
    EXPECT_EQ(m_attributes->GetProcessorsNumber(), 1u);
    EXPECT_EQ(m_attributes->GetVersion(), 2u);
    EXPECT_EQ(m_attributes->GetVmGuid().Data1, 1u);  // the first identifier made

    // 255 characters is the longest name accepted and 256 is refused, not cut short. After a
    // refusal, also that of a null name, the earlier name is still there.
    const std::string longest(255, 'n');
    EXPECT_EQ(m_attributes->SetName(longest.c_str()), 0u);
    EXPECT_EQ(m_attributes->GetName(), longest);
    EXPECT_EQ(m_attributes->SetName(std::string(256, 'x').c_str()), VM::kErrInvalidArg);
    EXPECT_EQ(m_attributes->SetName(nullptr), VM::kErrInvalidArg);
    EXPECT_EQ(m_attributes->GetName(), longest);
}

// A refused call must leave the output pointers untouched, not set them to null, so callers cannot
// rely on them after a false result. The versions accepted are 1, 2 and 3.
TEST_F(HyperTest, FactoryRefusesWithNothingMade) {
    for (uint32_t version : {0u, 4u, 0xFFFFFFFFu}) {
        // The value 8 is just a mark that differs from null. It is compared but not followed.
        auto* root = reinterpret_cast<VM::IHypervDevicesTreeNode*>(8);
        auto* attributes = reinterpret_cast<VM::IVmHyperAttributesInt*>(8);
        auto* serializer = reinterpret_cast<VM::IVmHyperVSerrializerInt*>(8);
        EXPECT_FALSE(VM::InstantiateHypervConfigManagementObjects(&m_log, m_mm, version, &root,
                                                                  &attributes, &serializer));
        EXPECT_EQ(root, reinterpret_cast<VM::IHypervDevicesTreeNode*>(8));
        EXPECT_EQ(attributes, reinterpret_cast<VM::IVmHyperAttributesInt*>(8));
        EXPECT_EQ(serializer, reinterpret_cast<VM::IVmHyperVSerrializerInt*>(8));
    }
    VM::IHypervDevicesTreeNode* root = nullptr;
    EXPECT_FALSE(
        VM::InstantiateHypervConfigManagementObjects(&m_log, nullptr, 2, &root, nullptr, nullptr));
    EXPECT_EQ(root, nullptr);
    for (uint32_t version : {1u, 2u, 3u}) {
        VM::IVmHyperAttributesInt* attributes = nullptr;
        VM::IVmHyperVSerrializerInt* serializer = nullptr;
        // The log is null here, so the objects have to work without one. The memory manager, in
        // contrast, is required.
        ASSERT_TRUE(VM::InstantiateHypervConfigManagementObjects(nullptr, m_mm, version, &root,
                                                                 &attributes, &serializer));
        EXPECT_EQ(root->GetNumberOfSlots(), 128u);
        EXPECT_EQ(attributes->GetVersion(), version);
        EXPECT_NE(serializer, nullptr);
        // All three objects are released in each round, since the next round overwrites the
        // pointers and the memory check would find what was left.
        VM::ReleaseHypervConfigManagementObjects(root, attributes, serializer);
    }
}

// ---------------------------------------------------------------------------
// Element classes

TEST_F(HyperTest, DynamicNamesReplaceAndComeOutLastAddedFirst) {
    // Entries come out newest first, but replacing an entry does not make it new. After a, b, a
    // and c the order is c, b, a: the second "a" took over the value and kept its old place.
    Holder holder = NewHolder();
    VM::DynamicXmlNode dynamic(&m_log, m_mm);
    auto value = [&](const char* text) {
        // The entry is made with the same memory manager as the list, because the list destroys
        // what it accepts. AddEntry takes ownership only when it succeeds.
        auto* e = VM::VmNew<VM::HYPERV_XML_string>(m_mm, &m_log, m_mm);
        e->SetText(text);
        return e;
    };
    EXPECT_EQ(dynamic.AddEntry("a", value("1")), 0u);
    EXPECT_EQ(dynamic.AddEntry("b", value("2")), 0u);
    EXPECT_EQ(dynamic.AddEntry("a", value("3")), 0u);  // the first entry is destroyed
    EXPECT_EQ(dynamic.AddEntry(std::string(255, 'c').c_str(), value("4")), 0u);

    // One entry is offered twice with a name that is refused. Had either call taken it, the
    // VmDelete below would free it a second time.
    VM::HYPERV_XML_string* refused = value("5");
    EXPECT_EQ(dynamic.AddEntry(std::string(256, 'd').c_str(), refused), VM::kErrInvalidArg);
    EXPECT_EQ(dynamic.AddEntry(nullptr, refused), VM::kErrInvalidArg);
    EXPECT_EQ(dynamic.AddEntry("e", nullptr), VM::kErrInvalidArg);
    VM::VmDelete(m_mm, refused);  // still the caller's

    ASSERT_EQ(dynamic.Export(0, nullptr, holder.node), 0u);
    EXPECT_EQ(holder.Children(), std::string(255, 'c') +
                                     "[type=string](\"4\"),b[type=string](\"2\"),"
                                     "a[type=string](\"3\")");
}

TEST_F(HyperTest, IndexedListsNameTheirItems) {
    Holder holder = NewHolder();
    VM::Hyper_Vdev_List vdevs(&m_log, m_mm);
    // Passing null means that the caller does not want the new item back. The list makes the items
    // itself and names them on export from their position.
    for (int i = 0; i < 1000; ++i) {
        ASSERT_EQ(vdevs.Add(nullptr), 0u);
    }
    VM::Hyper_Drive_List drives(&m_log, m_mm);
    for (int i = 0; i < 11; ++i) {
        ASSERT_EQ(drives.Add(nullptr), 0u);
    }
    VM::Hyper_Controller_List controllers(&m_log, m_mm);
    ASSERT_EQ(controllers.Add(nullptr), 0u);
    ASSERT_EQ(vdevs.Export("vdev", 0, nullptr, holder.node, nullptr), 0u);
    ASSERT_EQ(drives.Export("drive", 0, nullptr, holder.node, nullptr), 0u);
    ASSERT_EQ(controllers.Export("controller", 0, nullptr, holder.node, nullptr), 0u);

    std::vector<std::string> names;
    for (VM::VmXMLNode* n = holder.node->GetChild(); n != nullptr; n = n->GetNext()) {
        names.push_back(n->GetName());
    }
    ASSERT_EQ(names.size(), 1012u);
    // Device names count from 1 with at least three digits, and drives and controllers count from
    // 0 without padding. The index runs over all three exports: 1000 devices at 0 to 999, eleven
    // drives at 1000 to 1010, then the controller. The 1000th device shows that the name grows to
    // four digits and is not cut.
    const struct {
        size_t index;
        const char* name;
    } cases[] = {
        {0, "vdev001"},    {3, "vdev004"},   {98, "vdev099"},   {99, "vdev100"},
        {999, "vdev1000"}, {1000, "drive0"}, {1010, "drive10"}, {1011, "controller0"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(names[c.index], c.name) << c.index;
    }
}

TEST_F(HyperTest, ValueEntriesAreWrittenAlsoWithoutAValue) {
    Holder holder = NewHolder();
    VM::HYPERV_XML_bool none(&m_log, m_mm);
    VM::HYPERV_XML_string empty(&m_log, m_mm);
    VM::HYPERV_XML_integer number(&m_log, m_mm);
    VM::HYPERV_XML_bool yes(&m_log, m_mm);
    // Setting an empty text differs from setting nothing. The first writes an empty text node and
    // the second just the element with its type attribute.
    empty.SetText("");
    number.SetNumber(1280);
    yes.SetBool(true);
    for (auto [name, entry] : {std::pair<const char*, VM::XMLEntry*>{"n", &none},
                               {"e", &empty},
                               {"i", &number},
                               {"b", &yes}}) {
        ASSERT_EQ(entry->Export(name, 0, nullptr, holder.node, nullptr), 0u);
    }
    EXPECT_EQ(holder.Children(),
              "n[type=bool],e[type=string](\"\"),i[type=integer](\"1280\"),b[type=bool](\"True\")");
}

// Members come out in the order the class gives them, and those without a value are still written
// with their type. Here version and pathname were not set, yet both appear in the expected text.
TEST_F(HyperTest, ElementClassesExportTheirMembersInOrder) {
    Holder holder = NewHolder();
    VM::Hyper_ScsiControllersNode scsi(&m_log, m_mm);
    scsi.vdevVersion.SetNumber(256);
    scsi.channelInstanceGuid.SetText("{g}");
    VM::XMLEntry* controller = nullptr;
    ASSERT_EQ(scsi.controller.Add(&controller), 0u);
    VM::XMLEntry* drive = nullptr;
    // The list hands its items out as XMLEntry, so the cast has to name the class that this very
    // list makes: Hyper_Controller for the controller list and Hyper_Drive for the drive list.
    ASSERT_EQ(static_cast<VM::Hyper_Controller*>(controller)->drive.Add(&drive), 0u);
    static_cast<VM::Hyper_Drive*>(drive)->type.SetText("VHD");
    VM::VmXMLNode* out = nullptr;
    ASSERT_EQ(scsi.Export("_s_", 0, nullptr, holder.node, &out), 0u);
    EXPECT_EQ(out, holder.node->GetChild());
    EXPECT_EQ(holder.Children(),
              "_s_(VDEVVersion[type=integer](\"256\"),version[type=integer],"
              "controller0(drive0(pathname[type=string],type[type=string](\"VHD\"))),"
              "ChannelInstanceGuid[type=string](\"{g}\"))");

    // Neither a document nor a parent: nothing, and no failure.
    EXPECT_EQ(scsi.Export("x", 0, nullptr, nullptr, &out), 0u);
    EXPECT_EQ(out, nullptr);
    // The null name is checked once there is a parent to write to, and then it is an error.
    EXPECT_EQ(scsi.Export(nullptr, 0, nullptr, holder.node, nullptr), VM::kErrInvalidArg);
}

// The version depends on the device type and not on the configuration version, so the same table
// has to hold for 1, 2 and 3.
TEST_F(HyperTest, DeviceVersionsByType) {
    const struct {
        uint32_t type;
        int version;
    } cases[] = {
        {0x1, 256},   {0x2, 256},   {0x4, 512},    {0x8, 256},     {0x10, 256},
        {0x20, 256},  {0x40, 256},  {0x80, 256},   {0x100, 256},   {0x200, 256},
        {0x400, 256}, {0x800, 256}, {0x1000, 512}, {0x2000, 1280}, {0x10000, 256},
    };
    for (uint32_t config : {1u, 2u, 3u}) {
        for (const auto& c : cases) {
            int version = -1;
            EXPECT_EQ(
                VM::GetVdevVersion(config, static_cast<VM::HyperVDeviceType>(c.type), version), 0u);
            EXPECT_EQ(version, c.version) << std::hex << c.type;
        }
        // 0x4000 is the drive, which has no device version of its own, and 3 is two type bits at
        // once. The output keeps its -1 on failure, so a caller must look at the result before
        // using the number.
        for (uint32_t type : {0x4000u, 0x8000u, 0u, 3u}) {
            int version = -1;
            EXPECT_EQ(VM::GetVdevVersion(config, static_cast<VM::HyperVDeviceType>(type), version),
                      VM::kErrNoSuchDevice);
            EXPECT_EQ(version, -1);
        }
    }
}

// Two devices of the same type share name, device identifier and flags. The instance is a fresh
// identifier for each, returned as a GUID and also stored as text, and the two forms must agree.
TEST_F(HyperTest, DeclarationsDifferOnlyInTheirInstance) {
    VM::Hyper_Vdev first(&m_log, m_mm);
    VM::Hyper_Vdev second(&m_log, m_mm);
    VM::_GUID a{};
    VM::_GUID b{};
    ASSERT_EQ(VM::AssignDeviceDeclaration(m_mm, VM::HVDEV_MOUSE, first, a), 0u);
    ASSERT_EQ(VM::AssignDeviceDeclaration(m_mm, VM::HVDEV_MOUSE, second, b), 0u);
    EXPECT_STREQ(first.name.GetText(), "Microsoft Synthetic Mouse");
    EXPECT_STREQ(first.device.GetText(), "58f75a6d-d949-4320-99e1-a2a2576d581c");
    EXPECT_STREQ(first.flags.GetText(), "1");
    EXPECT_STREQ(first.name.GetText(), second.name.GetText());
    EXPECT_STREQ(first.device.GetText(), second.device.GetText());
    EXPECT_STREQ(first.flags.GetText(), second.flags.GetText());
    EXPECT_EQ(first.instance.GetText(), GuidText(a.Data1));
    EXPECT_EQ(second.instance.GetText(), GuidText(b.Data1));
    EXPECT_NE(a.Data1, b.Data1);

    VM::_GUID c{};
    EXPECT_EQ(VM::AssignDeviceDeclaration(m_mm, VM::HVDEV_DRIVE, first, c), VM::kErrNoSuchDevice);
    EXPECT_EQ(VM::AssignDeviceDeclaration(nullptr, VM::HVDEV_MOUSE, first, c), VM::kErrInvalidArg);
    VM::Hyper_Vdev_List list(&m_log, m_mm);
    // IDE controllers get no entry in the manifest, and the refusal must not leave an empty one
    // behind. SCSI controllers do get one, which is why the saved manifests below grow with SCSI
    // but not with IDE.
    EXPECT_EQ(VM::AddDeviceDeclForManifest(m_mm, VM::HVDEV_IDE_CONTROLLER, list, c),
              VM::kErrInvalidArg);
    EXPECT_EQ(list.GetCount(), 0u);
    EXPECT_EQ(VM::AddDeviceDeclForManifest(m_mm, VM::HVDEV_SYNTHETIC_SCSI, list, c), 0u);
    EXPECT_EQ(list.GetCount(), 1u);
}

// ---------------------------------------------------------------------------
// The writer and its saved folder

class HyperWriterTest : public HyperTest {
protected:
    // The writer must be released before the base class checks for memory left allocated.
    void TearDown() override {
        if (m_config != nullptr) {
            m_config->Release();
        }
        HyperTest::TearDown();
    }

    // A writer with the format information of `version` set.
    VM::VMConfig* Make(uint32_t version) {
        if (m_config != nullptr) {
            m_config->Release();
        }
        // Cleared at once, so that if the creation below fails, TearDown does not release the old
        // writer a second time.
        m_config = nullptr;
        EXPECT_EQ(VM::CreateConfig(&m_log, m_mm, &m_files, 8, &m_config), 0u);
        VM::VMFormatInfo info{{version, 0, 0, 0}};
        EXPECT_EQ(m_config->SetFormatInfo(&info), 0u);
        return m_config;
    }
    // Gives access to InternalCalcSize and SearchHandleTableEntry, which the tests call through
    // the base class and not through VMConfig.
    VM::VMConfigBase* Base() { return static_cast<VM::VMConfigBase*>(m_config); }

public:
    // This and Device are public because the build functions of the case tables receive a plain
    // HyperWriterTest reference. C++ does not let a derived test class reach protected members
    // through a reference to its base.
    VM::VMConfig* Config() { return m_config; }

    // Makes a device of the common type under the parent handle; its handle.
    uint32_t Device(uint32_t parent, uint32_t type, const char* path = nullptr) {
        VM::DeviceInfo info{};
        info.type = type;
        info.path = path;
        uint32_t handle = 0;
        EXPECT_EQ(m_config->CreateDevice(parent, &info, &handle), 0u) << type;
        return handle;
    }

protected:
    // Saves into the test folder; the path of the file written.
    std::string Save(VM::Result expected = 0) {
        char path[1024] = {};
        // The size passed is one less than the buffer, which starts as zeros, so the last byte
        // stays 0 and the path ends inside the buffer.
        EXPECT_EQ(m_config->Save(m_dir.path().c_str(), path, 1023), expected);
        return path;
    }

    std::string XPath(const std::string& file, const std::string& expression) {
        std::string out;
        RunShellStdout("xmllint --xpath " + Quote(expression) + " " + Quote(file), &out);
        // xmllint ends its output with a line break, and exactly one is removed. Line breaks that
        // belong to the value itself would stay.
        if (!out.empty() && out.back() == '\n') {
            out.pop_back();
        }
        return out;
    }

    std::string Listing(const std::string& folder) {
        std::string out;
        // Sorting in the C locale goes by byte value, so the expected listing does not depend on
        // the language settings of the machine. The folder itself appears as the first line, a
        // single dot.
        RunShellStdout("cd " + Quote(folder) + " && find . | LC_ALL=C sort", &out);
        return out;
    }

    VM::VMConfig* m_config = nullptr;
    TempDir m_dir;
};

TEST_F(HyperWriterTest, SavedFolderMatchesTheGoldenFiles) {
    ORV_REQUIRE_TOOL("xmllint");
    struct Case {
        const char* golden;
        uint32_t version;
        void (*build)(HyperWriterTest&);
        // For the fresh version 2 machine this is 23: one for the machine and 11 for each of the
        // two passes over the document, the same number as its manifest entries.
        uint32_t identifiers;  // made in all: the machine's and two passes'
    };
    const Case cases[] = {
        {"hyper_fresh_v2.xml", 2, [](HyperWriterTest&) {}, 1 + 2 * 11},
        {"hyper_devices_v1.xml", 1,
         [](HyperWriterTest& t) {
             EXPECT_EQ(t.Config()->SetName("web01"), 0u);
             EXPECT_EQ(t.Config()->SetMemorySize(2048), 0u);
             EXPECT_EQ(t.Config()->SetProcessorsNumber(2), 0u);
             t.Device(t.Device(0, VM::kDevIDEController), VM::kDevHardDisk,
                      "Virtual Hard Disks/disk.vhdx");
             t.Device(0, VM::kDevNetwork);
         },
         1 + 2 * 12},
    };
    for (const Case& c : cases) {
        // Reset before the writer is made, so the machine gets identifier 1 again. The file name
        // and the identifiers inside the golden file depend on that.
        m_guids = 0;
        TempDir folder;
        Make(c.version);
        c.build(*this);
        char path[1024] = {};
        ASSERT_EQ(m_config->Save(folder.path().c_str(), path, 1023), 0u);
        const std::string file = path;
        const std::string name = GuidText(1) + ".xml";
        EXPECT_EQ(file, folder.path() + "/Virtual Machines/" + name);
        EXPECT_EQ(Listing(folder.path()),
                  ".\n./Snapshots\n./Virtual Hard Disks\n./Virtual Machines\n./Virtual Machines/" +
                      name + "\n");
        // The golden files are kept as plain text with LF line ends and converted for the
        // comparison, so they can be read and compared with ordinary tools.
        const std::string golden =
            ReadFile(std::string(ORV_TEST_SRCDIR) + "/tests/golden/" + c.golden);
        ASSERT_FALSE(golden.empty()) << c.golden;
        const std::string written = ReadFile(file);
        EXPECT_EQ(written, AsWrittenUtf16(golden)) << c.golden;
        EXPECT_EQ(RunShellStdout("xmllint --noout " + Quote(file)), 0) << c.golden;
        // The golden file itself, as it would be stored.
        const std::string expected = folder / "expected.xml";
        ASSERT_TRUE(WriteFile(expected, AsWrittenUtf16(golden)));
        EXPECT_EQ(RunShellStdout("xmllint --noout " + Quote(expected)), 0) << c.golden;
        // The file holds the write pass's document; the size pass made the
        // identifiers before those.
        EXPECT_EQ(m_guids, c.identifiers) << c.golden;
        uint64_t size = 0;
        // The size has to match the file byte for byte. This runs after the identifier count was
        // checked, because a size pass makes identifiers too.
        EXPECT_EQ(Base()->InternalCalcSize(size), 0u);
        EXPECT_EQ(size, written.size()) << c.golden;
    }
}

TEST_F(HyperWriterTest, EveryOperationButTheFormatInfoWaitsForIt) {
    // Created without Make, since Make would set the format information whose absence is tested
    // here.
    ASSERT_EQ(VM::CreateConfig(&m_log, m_mm, &m_files, 8, &m_config), 0u);
    EXPECT_EQ(m_config->SetName("x"), VM::kErrInvalidArg);
    EXPECT_EQ(m_config->SetMemorySize(1024), VM::kErrInvalidArg);
    EXPECT_EQ(m_config->SetProcessorsNumber(2), VM::kErrInvalidArg);
    EXPECT_EQ(m_config->EnableEFI(true), VM::kErrInvalidArg);
    // Setting the system is accepted even now, but it changes nothing: the state read below,
    // before and after the format information is set, still reports 0.
    EXPECT_EQ(m_config->SetOS(VM::kOsWin2012), 0u);
    VM::DeviceInfo info{};
    info.type = VM::kDevIDEController;
    uint32_t handle = 9;
    EXPECT_EQ(m_config->CreateDevice(0, &info, &handle), VM::kErrInvalidArg);
    EXPECT_EQ(handle, 0u);
    EXPECT_EQ(m_config->GetNumberOfDevices(0), 0u);
    EXPECT_TRUE(
        m_log.Traced("vm: VmHyperVMachine::GetNumberOfDevicesInternal called but "
                     "m_NativeHypervVmImpl.m_HypervRootDevice is empty.\n"));
    // Without a machine there is no file name to add, so the result is the folder and a separator:
    // 2 + 1 = 3 characters.
    EXPECT_EQ(m_config->GetRootFilePath("/f", nullptr), 0u + 3u);
    Save(VM::kErrInvalidArg);
    EXPECT_EQ(Listing(m_dir.path()), ".\n");

    VM::VMConfigInfo state{};
    m_config->GetInfo(&state);
    EXPECT_EQ(state.type, 8u);
    EXPECT_STREQ(state.name, "");
    EXPECT_EQ(state.memoryMiB, 0u);
    EXPECT_EQ(state.processors, 0u);
    EXPECT_EQ(state.os, 0u);
    EXPECT_EQ(state.formatInfo.words[0], 0u);

    VM::VMFormatInfo format{{4, 0, 0, 0}};
    EXPECT_EQ(m_config->SetFormatInfo(&format), VM::kErrInvalidArg);
    format.words[0] = 0;
    EXPECT_EQ(m_config->SetFormatInfo(&format), VM::kErrInvalidArg);
    EXPECT_EQ(m_config->SetFormatInfo(nullptr), VM::kErrInvalidArg);
    format.words[0] = 2;
    EXPECT_EQ(m_config->SetFormatInfo(&format), 0u);
    // The version can be set once. A second call is refused even with a valid number, and version
    // 2 stays in force.
    format.words[0] = 3;
    EXPECT_EQ(m_config->SetFormatInfo(&format), VM::kErrInvalidArg);
    m_config->GetInfo(&state);
    EXPECT_EQ(state.formatInfo.words[0], 2u);
    EXPECT_STREQ(state.name, "Virtual Machine");
    EXPECT_EQ(m_config->SetName("x"), 0u);
    EXPECT_EQ(m_config->SetName(std::string(256, 'x').c_str()), VM::kErrInvalidArg);
    EXPECT_EQ(m_config->SetMemorySize(2048), 0u);
    EXPECT_EQ(m_config->SetProcessorsNumber(4), 0u);
    m_config->GetInfo(&state);
    EXPECT_STREQ(state.name, "x");
    EXPECT_EQ(state.memoryMiB, 2048u);
    EXPECT_EQ(state.processors, 4u);
    EXPECT_EQ(state.os, 0u);
}

// A refused type sets the handle to 0, leaves the device count alone and uses up no handle number,
// so the first device accepted afterwards still gets handle 1.
TEST_F(HyperWriterTest, UnsupportedDevicesAddNothing) {
    Make(2);
    for (uint32_t type : {0u, 3u, 8u, 9u, 10u, 11u, 12u, 0xFFFFFFFFu}) {
        VM::DeviceInfo info{};
        info.type = type;
        uint32_t handle = 9;
        EXPECT_EQ(m_config->CreateDevice(0, &info, &handle), VM::kErrDeviceNotSupported) << type;
        EXPECT_EQ(handle, 0u);
    }
    EXPECT_EQ(m_config->GetNumberOfDevices(0), 0u);
    EXPECT_EQ(m_config->CreateDevice(0, nullptr, nullptr), VM::kErrInvalidArg);
    EXPECT_EQ(Device(0, VM::kDevIDEController), 1u);  // refused devices used no handle
}

// A floppy creates two nodes, a controller at the root and its drive below. The handle returned
// names the controller, so {1, 2, 0} is its identifier and it has one device under it.
TEST_F(HyperWriterTest, DevicesGetIdentifiersAndHandles) {
    Make(2);
    const uint32_t ide0 = Device(0, VM::kDevIDEController);
    const uint32_t ide1 = Device(0, VM::kDevIDEController);
    const uint32_t disk = Device(ide1, VM::kDevHardDisk, "Virtual Hard Disks/a.vhdx");
    const uint32_t floppy = Device(0, VM::kDevFloppy, "f.vfd");
    const uint32_t net = Device(0, VM::kDevNetwork);
    EXPECT_EQ(m_config->GetNumberOfDevices(0), 4u);
    EXPECT_EQ(m_config->GetNumberOfDevices(ide1), 1u);
    EXPECT_EQ(m_config->GetNumberOfDevices(ide0), 0u);
    EXPECT_EQ(m_config->GetNumberOfDevices(floppy), 1u);  // its drive
    // Devices are listed in the order of their slots, counted separately below each parent. An
    // index past the last device, such as 4 at the root, gives handle 0.
    const struct {
        uint32_t parent, index, handle;
    } enumeration[] = {
        {0, 0, ide0}, {0, 1, ide1}, {0, 2, floppy}, {0, 3, net}, {ide1, 0, disk}, {0, 4, 0},
    };
    for (const auto& e : enumeration) {
        EXPECT_EQ(m_config->GetDevice(e.parent, e.index), e.handle) << e.parent << " " << e.index;
    }

    const struct {
        uint32_t handle;
        uint64_t depth, first, second;
    } ids[] = {
        {ide0, 1, 0, 0}, {ide1, 1, 1, 0}, {disk, 2, 1, 0}, {floppy, 1, 2, 0}, {net, 1, 3, 0},
    };
    for (const auto& c : ids) {
        VM::HandleTable* entry = Base()->SearchHandleTableEntry(c.handle);
        ASSERT_NE(entry, nullptr);
        // The table entry's identifier is read as eight words of 8 bytes. The first three carry
        // the position, and the other five have to be 0.
        uint64_t words[8];
        std::memcpy(words, entry->id.bytes, sizeof(words));
        EXPECT_EQ(words[0], c.depth) << c.handle;
        EXPECT_EQ(words[1], c.first) << c.handle;
        EXPECT_EQ(words[2], c.second) << c.handle;
        for (int i = 3; i < 8; ++i) {
            EXPECT_EQ(words[i], 0u);
        }
    }

    // A device under a drive could never be named: refused, nothing added.
    VM::DeviceInfo info{};
    info.type = VM::kDevHardDisk;
    uint32_t handle = 9;
    EXPECT_EQ(m_config->CreateDevice(disk, &info, &handle), VM::kErrDeviceNotSupported);
    EXPECT_EQ(handle, 0u);
    EXPECT_EQ(m_config->GetNumberOfDevices(disk), 0u);
    info.type = VM::kDevFloppy;
    EXPECT_EQ(m_config->CreateDevice(ide0, &info, &handle), 0u);  // placement is the serializer's
    EXPECT_EQ(m_config->GetNumberOfDevices(ide0), 1u);
}

TEST_F(HyperWriterTest, FirmwareFollowsTheGeneration) {
    ORV_REQUIRE_TOOL("xmllint");
    const std::string kGen1 =
        "vm: User try to enable EFI for HyperV 2012 Generation 1 VM. This type of VM supports only "
        "BIOS. Command will be ignored.\n";
    const std::string kGen2 =
        "vm: User try to enable BIOS for HyperV 2012 Generation 2 VM. This type of VM supports "
        "only EFI. Command will be ignored.\n";
    // The first three cases ask for firmware that the generation does not have: the call succeeds,
    // changes nothing and leaves one trace. The last three ask for what is already there and stay
    // silent.
    const struct {
        uint32_t version;
        bool efi;
        std::string trace;
    } cases[] = {
        {1, true, kGen1}, {2, true, kGen1}, {3, false, kGen2},
        {1, false, ""},   {2, false, ""},   {3, true, ""},
    };
    for (const auto& c : cases) {
        // The counter is reset before both writers, so the file saved after EnableEFI can be
        // compared whole with the one saved without it. Different identifiers alone would
        // otherwise make them differ.
        m_guids = 0;
        Make(c.version);
        const std::string plain = ReadFile(Save());
        m_guids = 0;
        Make(c.version);
        m_log.traces.clear();
        EXPECT_EQ(m_config->EnableEFI(c.efi), 0u);
        if (c.trace.empty()) {
            EXPECT_TRUE(m_log.traces.empty()) << c.version << c.efi;
        } else {
            ASSERT_EQ(m_log.traces.size(), 1u) << c.version << c.efi;
            EXPECT_EQ(m_log.traces[0].text, c.trace);
            EXPECT_EQ(m_log.traces[0].type, 8u);
            EXPECT_EQ(m_log.traces[0].indent, 4);
        }
        const std::string file = Save();
        EXPECT_EQ(ReadFile(file), plain) << c.version << c.efi;
        EXPECT_EQ(RunShellStdout("xmllint --noout " + Quote(file)), 0);
    }
}

TEST_F(HyperWriterTest, ConfigPathIsTheMachineIdentifier) {
    Make(3);
    // With no buffer the call just returns the length, without the terminator. "Virtual Machines/"
    // has 17 characters, the identifier 36 and ".xml" 4, together 57. The slash that ends the
    // folder is not doubled, so the total is 7 + 1 + 57 = 65.
    EXPECT_EQ(m_config->GetRootFilePath("/srv/vm/", nullptr), 7u + 1u + 57u);
    // One character more than the length, for the terminator. The resize below drops it again
    // before the texts are compared.
    std::string text(7 + 1 + 57 + 1, '#');
    EXPECT_EQ(m_config->GetRootFilePath("/srv/vm/", text.data()), 65u);
    text.resize(65);
    EXPECT_EQ(text, "/srv/vm/Virtual Machines/" + GuidText(1) + ".xml");
}

// The file is named after the machine's identifier, which stays the same for the life of the
// writer, so the second save lands on the same name. The listing must show that one file and no
// leftover. The network adapter raises the manifest from 11 entries to 12.
TEST_F(HyperWriterTest, SavingTwiceReplacesTheFile) {
    ORV_REQUIRE_TOOL("xmllint");
    Make(2);
    const std::string first = ReadFile(Save());
    Device(0, VM::kDevNetwork);
    const std::string file = Save();
    const std::string second = ReadFile(file);
    EXPECT_NE(first, second);
    EXPECT_EQ(Listing(m_dir.path() + "/Virtual Machines"), ".\n./" + GuidText(1) + ".xml\n");
    EXPECT_EQ(XPath(file, "string(/configuration/manifest/size)"), "12");
}

TEST_F(HyperWriterTest, AFolderThatCannotBeMadeStopsTheSave) {
    // A plain file stands where a folder would be needed, so nothing can be created below it.
    // Which error comes back is left open; it just must not be 0, and no other file or folder may
    // appear.
    ASSERT_TRUE(WriteFile(m_dir / "blocked", "x"));
    Make(2);
    char path[1024] = {};
    EXPECT_NE(m_config->Save((m_dir / "blocked/vm").c_str(), path, 1023), 0u);
    EXPECT_EQ(Listing(m_dir.path()), ".\n./blocked\n");
}

TEST_F(HyperWriterTest, NameReadsBackExact) {
    ORV_REQUIRE_TOOL("xmllint");
    // The first name consists of characters that XML has to escape or that matter to the shell.
    // The second holds UTF-8 sequences of two, three and four bytes, the last of which needs two
    // UTF-16 units. The third has the greatest length allowed.
    for (const std::string& name :
         {std::string("<\"&'|>"), std::string("Caf\xC3\xA9 \xE2\x9C\x93 \xF0\x9F\x98\x80"),
          std::string(255, 'n')}) {
        Make(2);
        ASSERT_EQ(m_config->SetName(name.c_str()), 0u);
        const std::string file = Save();
        EXPECT_EQ(RunShellStdout("xmllint --noout " + Quote(file)), 0);
        EXPECT_EQ(XPath(file, "string(/configuration/properties/name)"), name);
        uint64_t size = 0;
        EXPECT_EQ(Base()->InternalCalcSize(size), 0u);
        // The calculated size has to count bytes as stored, after escaping and conversion to
        // UTF-16, and not the characters of the name.
        EXPECT_EQ(size, ReadFile(file).size());
    }
}

TEST_F(HyperWriterTest, EveryFailedAllocationFailsCleanly) {
    // Wraps the fixture's manager and counts the allocations. With failAt at 0 none is made to
    // fail; with n the one numbered n is. What it hands out still counts in m_mm, so the leak
    // check covers it.
    vm_test::FailingMemory memory(m_mm);
    // Hundreds of saves: in memory, where the flush after every buffer is cheap.
    TempDir folder(access("/dev/shm", W_OK) == 0 ? "/dev/shm" : nullptr);
    // One machine of every kind of device, saved; the result of each step.
    auto run = [&]() {
        std::vector<VM::Result> results;
        VM::VMConfig* config = nullptr;
        results.push_back(VM::CreateConfig(&m_log, &memory, &m_files, 8, &config));
        if (config == nullptr) {
            return results;
        }
        VM::VMFormatInfo info{{2, 0, 0, 0}};
        VM::Result r = config->SetFormatInfo(&info);
        if (r != 0) {
            // Nothing half made stays behind: the next call can succeed.
            const uint64_t failAt = memory.failAt;
            // Failing is switched off for the second try and then set back, so the rest of the run
            // sees the value the outer loop chose.
            memory.failAt = 0;
            EXPECT_EQ(config->SetFormatInfo(&info), 0u);
            memory.failAt = failAt;
        }
        results.push_back(r);
        results.push_back(config->SetName("m"));
        // Each pair is a device type and the handle of its parent. Handles count up from 1, so 1
        // is the IDE controller and 4 is the SCSI controller, after the disk and the CD drive.
        const uint32_t kinds[][2] = {{VM::kDevIDEController, 0}, {VM::kDevHardDisk, 1},
                                     {VM::kDevCDROM, 1},         {VM::kDevSCSIController, 0},
                                     {VM::kDevHardDisk, 4},      {VM::kDevFloppy, 0},
                                     {VM::kDevNetwork, 0}};
        for (const auto& kind : kinds) {
            VM::DeviceInfo device{};
            device.type = kind[0];
            device.path = "Virtual Hard Disks/disk.vhdx";
            uint32_t handle = 0;
            results.push_back(config->CreateDevice(kind[1], &device, &handle));
        }
        char path[1024] = {};
        r = config->Save(folder.path().c_str(), path, 1023);
        results.push_back(r);
        // A save may still succeed after an earlier step failed, but then the file has to be
        // complete. Its end is compared with the closing tag, and the substr drops the UTF-16 mark
        // that the helper puts in front.
        if (r == 0) {
            const std::string written = ReadFile(path);
            const std::string end = AsWrittenUtf16("</configuration>").substr(2);
            EXPECT_GE(written.size(), end.size());
            EXPECT_EQ(written.substr(written.size() - end.size()), end) << memory.failAt;
        }
        config->Release();
        return results;
    };
    // The first run goes through without a forced failure. It proves that the steps work and
    // counts the allocations that the loop below has to go through.
    const std::vector<VM::Result> clean = run();
    for (VM::Result r : clean) {
        ASSERT_EQ(r, 0u);
    }
    const uint64_t total = memory.mallocs;
    ASSERT_GT(total, 100u);
    // Every one of the first allocations (the model, the serializer's
    // elements, the first document's start), then a spread over the rest,
    // most of which are alike document nodes.
    const uint64_t stride = total > 400 ? (total - 400) / 200 + 1 : 1;
    for (uint64_t n = 1; n <= total; n += (n < 400 ? 1 : stride)) {
        // The count starts again for each run, so failAt means the nth allocation of that run and
        // not of the whole test.
        memory.mallocs = 0;
        memory.failAt = n;
        const std::vector<VM::Result> results = run();
        bool failed = false;
        for (VM::Result r : results) {
            failed = failed || r != 0;
        }
        // Every allocation matters: its failure shows in some result.
        EXPECT_TRUE(failed) << "allocation " << n << " of " << total;
        api::IMemoryManager::MemStat stat = {};
        // The balance is checked after each run, so that a leak is reported with the allocation
        // whose failure caused it.
        m_mm->GetStat(&stat);
        ASSERT_EQ(stat.bytesInUse, 0u) << "allocation " << n;
    }
}

// ---------------------------------------------------------------------------
// What the serializer makes of the devices

TEST_F(HyperWriterTest, IntegrationComponentsByVersion) {
    ORV_REQUIRE_TOOL("xmllint");
    // Version 1 has two components fewer than the others, one of them the activation component.
    // Versions 2 and 3 differ here just in the subtype, 0 and 1.
    const struct {
        uint32_t version;
        const char* count;
        const char* lastVdev;
        const char* propertiesVersion;
        const char* subtype;
        const char* activation;
    } cases[] = {
        {1, "9", "vdev009", "1024", "0", "0"},
        {2, "11", "vdev011", "1280", "0", "1"},
        {3, "11", "vdev011", "1280", "1", "1"},
    };
    for (const auto& c : cases) {
        Make(c.version);
        const std::string file = Save();
        EXPECT_EQ(RunShellStdout("xmllint --noout " + Quote(file)), 0);
        // The number of components is checked in three places that must agree: the stored size,
        // the numbered manifest entries and the elements with a VDEVVersion. The last check cuts
        // the 36 characters of the identifier out of an element name such as _id_ by starting at
        // its second character.
        const std::pair<std::string, std::string> checks[] = {
            {"string(/configuration/manifest/size)", c.count},
            {"count(/configuration/manifest/*[starts-with(name(), 'vdev')])", c.count},
            {"count(/configuration/*[VDEVVersion])", c.count},
            {"string(/configuration/manifest/vdev001/name)", "Microsoft Synthetic Mouse"},
            {"string(/configuration/manifest/" + std::string(c.lastVdev) + "/name)",
             "Microsoft RDV Component"},
            {"count(/configuration/manifest/*[name='Microsoft Hyper-V Activation Component'])",
             c.activation},
            {"string(/configuration/properties/version)", c.propertiesVersion},
            {"string(/configuration/properties/subtype)", c.subtype},
            {"string(/configuration/manifest/version)", "260"},
            // Each component element is named after its manifest instance.
            {"count(/configuration/*[VDEVVersion][substring(name(), 2, 36) = "
             "/configuration/manifest/*/instance])",
             c.count},
        };
        for (const auto& [expression, expected] : checks) {
            EXPECT_EQ(XPath(file, expression), expected) << c.version << " " << expression;
        }
    }
}

TEST_F(HyperWriterTest, ControllersAndDrivesAreGroupedByKind) {
    ORV_REQUIRE_TOOL("xmllint");
    const std::string ide = std::string("/configuration/") + kIdeGroup;
    const std::string floppy = std::string("/configuration/") + kFloppyGroup;
    // The SCSI element is named after an instance made during the save, so the path looks that
    // instance up in the manifest and puts underscores around it. This also checks that the
    // manifest and the element agree.
    const std::string scsi =
        "/configuration/*[concat('_', /configuration/manifest/*[name='Synthetic SCSI "
        "Controller']/instance, '_') = name()]";
    struct Case {
        const char* what;
        uint32_t version;
        void (*build)(HyperWriterTest&);
        std::vector<std::pair<std::string, std::string>> checks;
        // Set where a drive has no path. Most cases leave it out of their braces and get false.
        bool emptyPath = false;
    };
    const Case cases[] = {
        {"two IDE controllers, two drives each, version 2",
         2,
         [](HyperWriterTest& t) {
             // The first controller gets a.vhdx and b.iso, the second c.vhdx and d.iso. Both end
             // up in one IDE element, as controller0 and controller1, with the drives numbered
             // from 0 again in each.
             for (int i = 0; i < 2; ++i) {
                 const uint32_t c = t.Device(0, VM::kDevIDEController);
                 t.Device(c, VM::kDevHardDisk, i == 0 ? "a.vhdx" : "c.vhdx");
                 t.Device(c, VM::kDevCDROM, i == 0 ? "b.iso" : "d.iso");
             }
         },
         {{"count(" + ide + ")", "1"},
          {"string(" + ide + "/VDEVVersion)", "1280"},
          {"count(" + ide + "/version/text())", "0"},
          {"count(" + ide + "/*)", "4"},
          {"string(" + ide + "/controller0/drive0/pathname)", "a.vhdx"},
          {"string(" + ide + "/controller0/drive0/type)", "VHD"},
          {"string(" + ide + "/controller0/drive1/pathname)", "b.iso"},
          {"string(" + ide + "/controller0/drive1/type)", "ISO"},
          {"string(" + ide + "/controller1/drive0/pathname)", "c.vhdx"},
          {"string(" + ide + "/controller1/drive1/pathname)", "d.iso"},
          {"string(/configuration/manifest/size)", "11"}}},
        {"two IDE controllers, version 1",
         1,
         [](HyperWriterTest& t) {
             // Version 1 fills the version element with 5 and leaves VDEVVersion empty, the
             // reverse of version 2 above. The manifest stays at 9 entries, since IDE controllers
             // add none.
             t.Device(t.Device(0, VM::kDevIDEController), VM::kDevHardDisk, "a.vhdx");
             t.Device(t.Device(0, VM::kDevIDEController), VM::kDevHardDisk, "b.vhdx");
         },
         {{"count(" + ide + "/VDEVVersion/text())", "0"},
          {"string(" + ide + "/version)", "5"},
          {"string(" + ide + "/controller1/drive0/pathname)", "b.vhdx"},
          {"string(/configuration/manifest/size)", "9"}}},
        {"a floppy",
         2,
         [](HyperWriterTest& t) { t.Device(0, VM::kDevFloppy, "boot.vfd"); },
         {{"string(" + floppy + "/VDEVVersion)", "256"},
          {"string(" + floppy + "/controller0/drive0/type)", "VFD"},
          {"string(" + floppy + "/controller0/drive0/pathname)", "boot.vfd"},
          {"string(/configuration/manifest/size)", "11"}}},
        {"a floppy, version 1",
         1,
         [](HyperWriterTest& t) { t.Device(0, VM::kDevFloppy); },
         {{"string(" + floppy + "/version)", "1"},
          {"count(" + floppy + "/VDEVVersion/text())", "0"},
          {"string(" + floppy + "/controller0/drive0/pathname)", ""}},
         true},
        {"a hard disk without a path",
         2,
         [](HyperWriterTest& t) { t.Device(t.Device(0, VM::kDevSCSIController), 4); },
         {{"string(" + scsi + "/controller0/drive0/type)", "VHD"},
          {"string(" + scsi + "/controller0/drive0/pathname)", ""},
          {"string(" + scsi + "/VDEVVersion)", "256"},
          {"string(/configuration/manifest/size)", "12"},
          {"string(/configuration/manifest/vdev012/name)", "Synthetic SCSI Controller"}},
         true},
        {"two SCSI controllers, version 1",
         1,
         [](HyperWriterTest& t) {
             // Both controllers share one element and one manifest entry, which makes 9 + 1 = 10.
             // The second has no drives and is still written, as an empty controller1. In version
             // 1 both version marks of this element stay without a value.
             t.Device(t.Device(0, VM::kDevSCSIController), VM::kDevHardDisk, "s.vhdx");
             t.Device(0, VM::kDevSCSIController);
         },
         {{"count(" + scsi + ")", "1"},
          {"count(" + scsi + "/VDEVVersion/text())", "0"},
          {"count(" + scsi + "/version/text())", "0"},
          {"string(" + scsi + "/controller0/drive0/pathname)", "s.vhdx"},
          {"count(" + scsi + "/controller1/*)", "0"},
          {"string-length(" + scsi + "/ChannelInstanceGuid)", "38"},
          {"string(/configuration/manifest/size)", "10"}}},
        {"network adapters and every kind, in document order",
         2,
         [](HyperWriterTest& t) {
             // The order of creation is mixed on purpose. The document puts SCSI first, then
             // floppy, IDE and the adapters. The manifest has 11 + 1 + 2 = 14 entries; the floppy
             // and IDE groups have a VDEVVersion but no entry, which gives 16 elements, and
             // global_settings follows as the 17th.
             t.Device(0, VM::kDevNetwork);
             t.Device(0, VM::kDevSCSIController);
             t.Device(0, VM::kDevFloppy);
             t.Device(0, VM::kDevIDEController);
             t.Device(0, VM::kDevNetwork);
         },
         {{"string(/configuration/manifest/size)", "14"},
          {"count(/configuration/*[FriendlyName='Network Adapter'])", "2"},
          {"name(/configuration/*[2])", kFloppyGroup},
          {"name(/configuration/*[3])", kIdeGroup},
          {"count(/configuration/*[1]/ChannelInstanceGuid)", "1"},
          {"string(/configuration/*[4]/VDEVVersion)", "256"},
          {"string(/configuration/*[4]/ClusterMonitored)", "True"},
          {"string(/configuration/*[4]/Connection/AltPortName)", "Dynamic Ethernet Switch Port"},
          {"string(/configuration/*[4]/Connection/ChimneyOffloadWeight)", "0"},
          {"string(/configuration/*[4]/MacAddress)", "00-00-00-00-00-00"},
          {"count(/configuration/*[4]/SwitchName/text())", "0"},
          {"string-length(/configuration/*[4]/VpciInstanceGuid)", "38"},
          {"count(/configuration/*[VDEVVersion])", "16"},
          {"name(/configuration/*[17])", "global_settings"}}},
    };
    for (const Case& c : cases) {
        Make(c.version);
        c.build(*this);
        const std::string file = Save();
        EXPECT_EQ(RunShellStdout("xmllint --noout " + Quote(file)), 0) << c.what;
        for (const auto& [expression, expected] : c.checks) {
            EXPECT_EQ(XPath(file, expression), expected) << c.what << ": " << expression;
        }
        uint64_t size = 0;
        EXPECT_EQ(Base()->InternalCalcSize(size), 0u);
        EXPECT_EQ(size, ReadFile(file).size()) << c.what;
        // XPath gives an empty string both for an empty text and for a missing one, so the stored
        // text itself is searched.
        if (c.emptyPath) {
            // The empty path is written as an empty text, not as a missing value.
            EXPECT_NE(AsciiOf(ReadFile(file)).find("<pathname type=\"string\"></pathname>"),
                      std::string::npos)
                << c.what;
        }
    }
}

TEST_F(HyperWriterTest, ScsiWithoutVersionMarksIsTraced) {
    Make(1);
    Device(0, VM::kDevSCSIController);
    // Cleared after the device is made, so that the first trace below is one that the save wrote.
    // Its 0x2 is the type bit of the SCSI controller.
    m_log.traces.clear();
    Save();
    ASSERT_FALSE(m_log.traces.empty());
    EXPECT_EQ(m_log.traces[0].text, "vm: Version attribute for device 0x2 has not been set.");
    EXPECT_EQ(m_log.traces[0].type, 8u);
    EXPECT_EQ(m_log.traces[0].indent, 4);
}

// These devices are accepted when they are created, as Device expects, and refused when the
// document is built. A wrong placement therefore shows up at the save and in the size calculation,
// with an invalid argument in both.
TEST_F(HyperWriterTest, MisplacedDevicesFailTheWrite) {
    struct Case {
        const char* what;
        void (*build)(HyperWriterTest&);
        // Null means that no particular message is expected. An error must still be reported to
        // the log.
        const char* trace;
    };
    const Case cases[] = {
        {"a drive under the root", [](HyperWriterTest& t) { t.Device(0, VM::kDevHardDisk, "a"); },
         "vm: Unexpected device type 4000"},
        {"a drive under the root after a controller",
         [](HyperWriterTest& t) {
             t.Device(0, VM::kDevIDEController);
             t.Device(0, VM::kDevCDROM, "a.iso");
         },
         "vm: Unexpected device type 4000"},
        {"a network adapter under a controller",
         [](HyperWriterTest& t) { t.Device(t.Device(0, VM::kDevIDEController), VM::kDevNetwork); },
         nullptr},
        {"a network adapter after a drive of a controller",
         [](HyperWriterTest& t) {
             const uint32_t c = t.Device(0, VM::kDevSCSIController);
             t.Device(c, VM::kDevHardDisk, "a");
             t.Device(c, VM::kDevNetwork);
         },
         nullptr},
        {"a controller under a controller",
         [](HyperWriterTest& t) {
             t.Device(t.Device(0, VM::kDevIDEController), VM::kDevSCSIController);
         },
         nullptr},
    };
    for (const Case& c : cases) {
        Make(2);
        c.build(*this);
        m_log.traces.clear();
        m_log.errors.clear();
        Save(VM::kErrInvalidArg);
        // The folder exists although the save failed, so the folders are made before the write.
        // What matters is that no file, not even a partial one, is left in it.
        EXPECT_EQ(Listing(m_dir.path() + "/Virtual Machines"), ".\n") << c.what;
        if (c.trace != nullptr) {
            EXPECT_TRUE(m_log.Traced(c.trace)) << c.what;
        }
        EXPECT_FALSE(m_log.errors.empty());
        // The failed write kept nothing: the next one starts clean.
        uint64_t size = 0;
        EXPECT_EQ(Base()->InternalCalcSize(size), VM::kErrInvalidArg) << c.what;
    }
}

}  // namespace
