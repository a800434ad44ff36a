// The hardware adjustment's configuration files (checked with xmllint) and
// their actions on a Windows folder and a SYSTEM hive made with hivex, read
// back with hivexregedit.
#include <libxml/parser.h>
#include <unistd.h>

#include <deque>
#include <string>
#include <vector>

#include "archive/testing/cab_support.h"
#include "archive/ve_block.h"
#include "bcd_support.h"
#include "fat_support.h"
#include "runtime/engine_state.h"
#include "stub1/log_host.h"
#include "stub1/testing/fake_layers.h"
#include "testing/sha256.h"
#include "winfix/p2_actions.h"
#include "winfix/p2_cab.h"
#include "winfix/reg_file.h"

namespace {

using namespace bcd_test;
using plat::testing::Quote;
using plat::testing::RunShell;
using plat::testing::RunShellStdout;

// The low bits number the Windows release in ascending order, which the range tests rely on: "xp-"
// takes 4 and refuses 6, "vista+" takes 8. Bit 24 marks a 32-bit system and bit 25 a 64-bit one,
// matched by ".32" and ".64". Shift binds tighter than or, so this value is 0x01000005.
constexpr WINVER_FLAGS kXp32 = 5 | 1u << 24;
constexpr WINVER_FLAGS kXp64 = 5 | 0x40000 | 2u << 24;
constexpr WINVER_FLAGS k2k3x64 = 6 | 0x40000 | 2u << 24;
constexpr WINVER_FLAGS kWin7x86 = 8 | 1u << 24;
constexpr WINVER_FLAGS kWin10x64 = 11 | 2u << 24;
constexpr WINVER_FLAGS k2000 = 4 | 1u << 24;

// Each row is one token list against one version. Tokens are split by commas or blanks and read
// from the left, and the first unknown name ends the reading: "xp,bogus,2k3" still matches XP,
// found before the bad name, but not 2003, which stands after it. A platform suffix narrows its
// own token, so "xp 2k3.32" refuses 64-bit 2003, and ".64" alone takes any release on that
// platform. A trailing minus or plus opens the range downwards or upwards, the named release
// included.
TEST(P2OsMatching, Tokens) {
    struct Case {
        const char* os;
        WINVER_FLAGS version;
        bool match;
    } cases[] = {
        {"xp", kXp32, true},
        {"XP", kXp64, true},
        {"xp,2k3", k2k3x64, true},
        {"xp 2k3.32", k2k3x64, false},
        {"xp.6", kXp64, true},  // a one-character platform is dropped
        {"xp,bogus,2k3", k2k3x64, false},
        {"xp,bogus,2k3", kXp32, true},
        {".64", kWin10x64, true},
        {".64", kWin7x86, false},
        {"xp-", k2000, true},
        {"xp-", k2k3x64, false},
        {"vista+.32", kWin7x86, true},
        {"vista+.32", kWin10x64, false},
        {"w10+", kWin10x64, true},
        {"win81", kWin10x64, false},
        {"xp.zz", kXp32, false},  // platform error
        {"+", kXp32, false},      // a suffix alone names nothing
        {"", kXp32, false},
    };
    for (const auto& c : cases) {
        // The token text is streamed so that a failure names its row; an empty text shows as
        // nothing after the message.
        EXPECT_EQ(P2_IsOsMatching(c.os, c.version, nullptr), c.match) << c.os;
    }
}

// Names are matched in any case, and a decimal number stands for itself. An unknown name and a
// null pointer both give 0, which is also the number of REG_NONE, so the result alone does not
// tell them apart.
TEST(P2RegType, Names) {
    EXPECT_EQ(getRegTypeByDescription("reg_sz"), 1u);
    EXPECT_EQ(getRegTypeByDescription("REG_QWORD"), 11u);
    EXPECT_EQ(getRegTypeByDescription("REG_FULL_RESOURCE_DESCRIPTOR"), 9u);
    EXPECT_EQ(getRegTypeByDescription("7"), 7u);
    EXPECT_EQ(getRegTypeByDescription("nothing"), 0u);
    EXPECT_EQ(getRegTypeByDescription(nullptr), 0u);
}

class P2ConfigTest : public ::testing::Test {
protected:
    // Writes a configuration into the test's folder and returns its path. Where xmllint is
    // installed, the text must also be well formed, so that a typing slip in a test is not
    // mistaken for a parser failure. Pass false for check when the content is deliberately not
    // XML.
    std::string Write(const std::string& name, const std::string& text, bool check = true) {
        const std::string path = m_dir / name;
        plat::testing::WriteFile(path, text);
        if (check && plat::testing::HaveTool("xmllint")) {
            EXPECT_EQ(RunShell("xmllint --noout " + Quote(path)), 0) << text;
        }
        return path;
    }
    // Parses into the fixture's document and list, dropping the last result first, so one test may
    // parse many times without leaking a tree. The version comes by value because the parser wants
    // its address. The final false forbids enciphered files; a test that needs them calls the
    // parser directly.
    uint32_t Parse(const std::string& path, WINVER_FLAGS version, const char* deviceId,
                   const char* vendor, const char* const* extra = nullptr) {
        Free();
        return P2_ParseXmlConfigFile(path.c_str(), &m_log, &m_doc, deviceId, &m_actions, &version,
                                     vendor, extra, false);
    }
    void Free() {
        // The actions go before the document, so that none is left that could refer to text in a
        // freed tree.
        m_actions.Clear();
        if (m_doc != nullptr) {
            xmlFreeDoc(m_doc);
            // The pointer must be null again, since Free runs before each Parse and once more in
            // TearDown, and a stale one would be freed twice.
            m_doc = nullptr;
        }
    }
    void TearDown() override { Free(); }

    plat::testing::TempDir m_dir;
    CapturedLog m_log;
    _xmlDoc* m_doc = nullptr;
    PtrsList<_P2_ACTION> m_actions;
};

// A raw string, so backslashes reach the file as typed, while &amp; is decoded by the XML parser.
// The configurations are, in order: two usable actions among an unknown and an empty one, an entry
// for Windows 7 and later, an entry with nothing but an empty action, a rename, and a delete for
// the identifier that stands under General. The first DeviceID is in lower case on purpose, as its
// vendor entry is in upper case.
const char* kConfig = R"(<?xml version="1.0" encoding="UTF-8"?>
<p2v>
  <inputfile path="/drivers/base"/>
  <VMwareESX>
    <buslogic>PCI\VEN_104B</buslogic>
    <DevID>PCI\VEN_15AD&amp;DEV_0405</DevID>
  </VMwareESX>
  <EmptyVendor><Other>x</Other></EmptyVendor>
  <General><DevID>GEN_DEV</DevID></General>
  <configurations>
    <configuration DeviceID="pci\ven_15ad&amp;dev_0405" os="xp,2k3" model.name="SVGA">
      <FileCopy source="%CABpath%\vmx_svga.sys" target="%windir%\system32\drivers\" flags="0x10"/>
      <AddReg key="HKLM\SYSTEM\CurrentControlSet\Services\vmx" value="Type" type="REG_DWORD" data="1"/>
      <Junk a="1"/>
      <FileCopy/>
    </configuration>
    <configuration DeviceID="PCI\VEN_104B" os="win7+">
      <DelReg key="HKLM\SYSTEM\ControlSet001\Services\old" flags="18002" type="7" value="v" data="d"/>
    </configuration>
    <configuration DeviceID="PCI\VEN_104B" os="xp">
      <FileCopy/>
    </configuration>
    <configuration DeviceID="PCI\VEN_104B" os="xp">
      <FileRename source="a.sys" target="b.sys" dir="%windir%\system32"/>
    </configuration>
    <configuration DeviceID="GEN_DEV" os="xp">
      <FileDelete source="%windir%\x.sys"/>
    </configuration>
  </configurations>
</p2v>
)";

TEST_F(P2ConfigTest, VendorListsAndActions) {
    const std::string path = Write("p2v.xml", kConfig);
    // Names further elements below the vendor whose text counts as a device identifier, ended by a
    // null pointer. Here buslogic adds PCI\VEN_104B to the one found in DevID.
    const char* extra[] = {"buslogic", nullptr};
    ASSERT_EQ(Parse(path, kXp32, nullptr, "VMwareESX", extra), 0u);
    ASSERT_NE(m_doc, nullptr);
    // The three are FileCopy, AddReg and FileRename. Junk and the empty FileCopy entries are
    // dropped, the win7+ entry does not match XP, and the FileDelete for GEN_DEV stays out because
    // the vendor has identifiers of its own, so General is not consulted.
    ASSERT_EQ(m_actions.GetCount(), 3u);
    const _P2_ACTION* copy = m_actions.Get(0);
    EXPECT_EQ(copy->kind, kP2FileCopy);
    EXPECT_STREQ(copy->model, "SVGA");
    EXPECT_EQ(copy->flags, 0x10u);
    // Operands are kept as written, with their % names; these are resolved when the action runs.
    // For a file action the three are source, target and folder, for a registry action key, value
    // name and data.
    EXPECT_STREQ(copy->operand1, "%CABpath%\\vmx_svga.sys");
    EXPECT_STREQ(copy->inputPath, "/drivers/base");
    EXPECT_EQ(copy->configuration, 1);
    const _P2_ACTION* add = m_actions.Get(1);
    EXPECT_EQ(add->kind, kP2AddReg);
    // The type name is already turned into its number here: REG_DWORD is 4.
    EXPECT_EQ(add->valueType, 4u);
    EXPECT_STREQ(add->operand3, "1");
    // The configuration of empty actions takes no number.
    const _P2_ACTION* rename = m_actions.Get(2);
    EXPECT_EQ(rename->kind, kP2FileRename);
    // Numbers count the configurations that gave actions, not their places in the file. The rename
    // stands in the fourth, but the second does not match XP and the third holds nothing usable,
    // so it gets 2. P2_MakeActions uses the number to tell which actions belong together.
    EXPECT_EQ(rename->configuration, 2);
    EXPECT_STREQ(rename->operand3, "%windir%\\system32");
    // The collected identifiers are logged one to a line in quotes, with &amp; already decoded.
    EXPECT_TRUE(m_log.Has("'PCI\\VEN_104B'\n'PCI\\VEN_15AD&DEV_0405'\n"));

    // The Windows 7 entry and its DelReg flags.
    ASSERT_EQ(Parse(path, kWin7x86, nullptr, "VMwareESX", extra), 0u);
    ASSERT_EQ(m_actions.GetCount(), 1u);
    // The file says "18002" without a prefix and the first entry says "0x10"; both are read as
    // hexadecimal.
    EXPECT_EQ(m_actions.Get(0)->flags, 0x18002u);
    EXPECT_EQ(m_actions.Get(0)->valueType, 7u);

    // A vendor with no identifiers, and an empty vendor name, fall back on General.
    for (const char* vendor : {"EmptyVendor", "", "Missing"}) {
        // EmptyVendor exists but has neither DevID nor a requested extra element, so it ends like
        // a vendor that is missing. The one action expected is the delete listed for GEN_DEV.
        ASSERT_EQ(Parse(path, kXp32, nullptr, vendor), 0u) << vendor;
        ASSERT_EQ(m_actions.GetCount(), 1u) << vendor;
        EXPECT_EQ(m_actions.Get(0)->kind, kP2FileDelete);
    }
    // A single identifier, trailing blanks cut, any case.
    ASSERT_EQ(Parse(path, kXp32, "gen_dev \t\r\n", "VMwareESX"), 0u);
    // One action shows that a given identifier takes the place of the vendor's list: had VMwareESX
    // been read too, its DevID would have added the copy and the AddReg.
    EXPECT_EQ(m_actions.GetCount(), 1u);
    // No devices named: success, nothing listed.
    m_log.Clear();
    ASSERT_EQ(Parse(path, kXp32, nullptr, nullptr), 0u);
    // A null vendor is not the same as an empty one: "" falls back on General in the loop above,
    // while null together with a null identifier leaves the list of devices empty.
    EXPECT_TRUE(m_actions.IsEmpty());
    EXPECT_TRUE(m_log.Has("!!!Warning: List of actual DeviceID's is empty"));
}

TEST_F(P2ConfigTest, FileFailures) {
    WINVER_FLAGS v = kXp32;
    // A null path and, in the next call, a null version are refused with the code for a bad
    // parameter, and neither needs a log.
    EXPECT_EQ(P2_ParseXmlConfigFile(nullptr, nullptr, &m_doc, nullptr, &m_actions, &v, nullptr,
                                    nullptr, false),
              0x10060u);
    EXPECT_EQ(P2_ParseXmlConfigFile("/x", nullptr, &m_doc, nullptr, &m_actions, nullptr, nullptr,
                                    nullptr, false),
              0x10060u);
    // A file that cannot be opened has its own code, 0x10023, apart from 0x10063 for one that
    // opens but gives no usable configuration.
    EXPECT_EQ(Parse(m_dir / "missing.xml", kXp32, "A", nullptr), 0x10023u);
    EXPECT_TRUE(m_log.Has("!!!Error: Configuration file opening ... Failed"));
    // Well formed, but the root holds nothing.
    EXPECT_EQ(Parse(Write("empty.xml", "<root/>"), kXp32, "A", nullptr), 0x10063u);
    // After a failure no document is handed out, even for this text, which parsed as XML. A caller
    // has nothing to free then.
    EXPECT_EQ(m_doc, nullptr);
    // The length is given because the bytes are not plain text: four raw ones, eight characters
    // and the closing zero make 13. The check is off, as xmllint would reject them.
    EXPECT_EQ(Parse(Write("bin.xml", std::string("\x01\x02\xff\xfe garbage", 13), false), kXp32,
                    "A", nullptr),
              0x10063u);
    EXPECT_EQ(m_doc, nullptr);
    // An inputfile after the configurations is not found.
    const std::string late = Write("late.xml", R"(<r>
<configurations>
<configuration DeviceID="A" os="xp"><FileDelete source="%windir%\a"/></configuration>
</configurations><inputfile path="/late"/></r>)");
    ASSERT_EQ(Parse(late, kXp32, "a", nullptr), 0u);
    ASSERT_EQ(m_actions.GetCount(), 1u);
    // The action is still listed, without a folder for %INFpath%. An inputfile must therefore
    // stand before the configurations to take effect.
    EXPECT_EQ(m_actions.Get(0)->inputPath, nullptr);
}

// An enciphered configuration: read only where the caller allows it.
TEST_F(P2ConfigTest, EncipheredFile) {
    std::string text = kConfig;
    // Must start out as zeros: the version text fills just the front, and all 64 bytes take part
    // in what follows.
    uint8_t key[64] = {};
    _StubVersion version{};
    GetStubVersion(&version, 0);
    // The key starts as the stub's version in text form; a version 1.2.3 would give "1.2.3" and 59
    // zero bytes. It follows the running build, so the test holds no fixed key.
    snprintf(reinterpret_cast<char*>(key), sizeof key, "%u.%u.%u", version.major, version.minor,
             version.build);
    // The key block is enciphered in place with itself as the key, and the result is the key for
    // the file. This has to come before the text is enciphered, because the reader derives its key
    // in the same way.
    veEncryptBlock(key, sizeof key, key, 0);
    veEncryptBlock(text.data(), uint32_t(text.size()), key, 0);
    const std::string path = Write("p2v.bin", text, false);
    WINVER_FLAGS v = kXp32;
    // Called directly and not through Parse, since the last argument must be true to let the
    // parser try the deciphering. The document and the list are still empty at this point.
    ASSERT_EQ(P2_ParseXmlConfigFile(path.c_str(), &m_log, &m_doc, "gen_dev", &m_actions, &v,
                                    nullptr, nullptr, true),
              0u);
    ASSERT_EQ(m_actions.GetCount(), 1u);
    EXPECT_EQ(m_actions.Get(0)->kind, kP2FileDelete);
    // The same file with deciphering forbidden is just malformed XML. Parse also frees the
    // document of the call before, so the null check below speaks of this call.
    EXPECT_EQ(Parse(path, kXp32, "gen_dev", nullptr), 0x10063u);
    EXPECT_EQ(m_doc, nullptr);
    // Another key's file does not read either way.
    key[0] ^= 1;
    // Starts again from the plain configuration, since text was enciphered in place. The key now
    // differs from the right one in a single bit.
    std::string other = kConfig;
    veEncryptBlock(other.data(), uint32_t(other.size()), key, 0);
    const std::string wrong = Write("wrong.bin", other, false);
    EXPECT_EQ(P2_ParseXmlConfigFile(wrong.c_str(), &m_log, &m_doc, "gen_dev", &m_actions, &v,
                                    nullptr, nullptr, true),
              0x10063u);
    EXPECT_EQ(m_doc, nullptr);
}

// --- actions on a Windows folder and its SYSTEM hive --------------------------

class P2ActionsTest : public ::testing::Test {
protected:
    // Builds a small SYSTEM hive and a Windows folder on the host, opens the hive and fills the
    // context that makeP2Action works on. The context holds plain pointers to members of the
    // fixture, so those must not be reassigned while a test runs.
    void SetUp() override {
        ORV_REQUIRE_TOOL("hivexregedit", "hivexget");
        RegText keys;
        keys.Value("Select", "Current", Dword(1));
        keys.Value("ControlSet001\\Services\\multi", "List", MultiSz({"Alpha", "Beta"}));
        keys.Value("ControlSet001\\Services\\multi", "Plain", Sz("text"));
        // This key has grandchildren and a second subkey, so deleting it shows whether whole trees
        // go.
        keys.Value("ControlSet001\\Services\\old\\Sub\\Deeper", "x", Dword(3));
        keys.Value("ControlSet001\\Services\\old\\Enum", "y", Dword(4));
        // A neighbour of the deleted key, which has to survive.
        keys.Value("ControlSet001\\Services\\kept", "z", Dword(5));
        m_hivePath = m_dir / "SYSTEM";
        plat::testing::WriteFile(m_hivePath, Str(MakeStore(keys, m_dir.path())));
        m_windows = m_dir / "WINDOWS";
        ASSERT_EQ(RunShell("mkdir -p " + Quote(m_windows + "/system32/drivers")), 0);
        // With a null device the path is a file on the host; P2OnFat passes its volume's device
        // here instead.
        ASSERT_EQ(Reg_RegInit(&m_file, &m_hive, nullptr, m_hivePath.c_str(), false), 0u);
        m_context.log = &m_log;
        m_context.version = kXp32;
        m_context.windowsDir = m_windows.c_str();
        m_context.hive = m_hive;
        // CurrentControlSet is no real key in a hive file. The actions replace it with the
        // numbered set, here ControlSet001; 0 means that no set is known.
        m_context.currentControlSet = 1;
        m_context.firstError = &m_firstError;
    }
    void TearDown() override { Close(); }
    void Close() {
        // Export closes early and TearDown closes again. The guard makes the second call do
        // nothing, which counts on Reg_RegClose, given the pointer's address, setting it to null.
        if (m_file != nullptr) {
            EXPECT_EQ(Reg_RegClose(&m_file, &m_hive), 0u);
        }
    }
    // Closes the hive first, so that changes are in the file before another program reads it. No
    // registry action may follow, because m_context still holds the old handle. The tests look for
    // text that must be there as well as text that must not, so an empty export cannot pass.
    std::string Export() {
        Close();
        std::string out;
        RunShellStdout("hivexregedit --export " + Quote(m_hivePath) + " '\\' 2>/dev/null", &out);
        return out;
    }
    // Builds a registry action without copying its strings: the action points to them, so a key
    // put together in a std::string has to be held in a variable for as long as the action is
    // used. A null value name means the key itself in a DelReg.
    static _P2_ACTION Reg(uint32_t kind, const char* key, const char* value, uint32_t type,
                          const char* data, uint32_t flags = 0) {
        _P2_ACTION a;
        a.kind = kind;
        a.operand1 = key;
        a.operand2 = value;
        a.valueType = type;
        a.operand3 = data;
        a.flags = flags;
        a.configuration = 1;
        return a;
    }
    // The counterpart for file actions. The folder is used by renames, whose source and target are
    // bare names below it; copies and deletes carry full paths and leave it null.
    static _P2_ACTION File(uint32_t kind, const char* source, const char* target,
                           uint32_t flags = 0, const char* dir = nullptr) {
        _P2_ACTION a;
        a.kind = kind;
        a.operand1 = source;
        a.operand2 = target;
        a.operand3 = dir;
        a.flags = flags;
        a.configuration = 1;
        return a;
    }

    plat::testing::TempDir m_dir;
    CapturedLog m_log;
    std::string m_hivePath;
    std::string m_windows;
    RegFile* m_file = nullptr;
    reg::HREG m_hive = nullptr;
    P2ActionContext m_context;
    uint32_t m_firstError = 0;
};

// Ends in a backslash so that a service name can be appended directly.
constexpr const char* kSvc = "HKLM\\SYSTEM\\CurrentControlSet\\Services\\";

// Covers how the data text is read and what the flags do. Bytes are hexadecimal, split by commas
// with blanks allowed; a DWORD is decimal unless it starts with 0x; line breaks part the strings
// of a multi-string. Appending "beta" to a list with "Beta" changes nothing, as case is ignored.
// With NOCLOBBER and OVERWRITEONLY both set, the absent value is written all the same. A key
// outside SYSTEM, or a null one, is skipped with a warning and success.
TEST_F(P2ActionsTest, AddRegTypesAndFlags) {
    const std::string k = std::string(kSvc) + "new\\Parameters";
    const std::string m = std::string(kSvc) + "multi";
    struct Case {
        _P2_ACTION action;
        uint32_t code;
        const char* warning;  // in the log, or null
    } cases[] = {
        {Reg(kP2AddReg, k.c_str(), "Bin", 3, "4d, 5a,90"), 0, nullptr},
        {Reg(kP2AddReg, k.c_str(), "Hex", 4, "0x10"), 0, nullptr},
        {Reg(kP2AddReg, k.c_str(), "Dec", 4, "10"), 0, nullptr},
        {Reg(kP2AddReg, k.c_str(), "Q", 11, "0x0102030405060708"), 0, nullptr},
        {Reg(kP2AddReg, k.c_str(), "Name", 1, "vmx"), 0, nullptr},
        {Reg(kP2AddReg, k.c_str(), "Lines", 7, "one\r\ntwo"), 0, nullptr},
        {Reg(kP2AddReg, k.c_str(), "Name", 1, "other", FLG_ADDREG_NOCLOBBER), 0,
         "FLG_ADDREG_NOCLOBBER flag is set and destination value exists"},
        {Reg(kP2AddReg, k.c_str(), "Absent", 1, "x", FLG_ADDREG_OVERWRITEONLY), 0,
         "FLG_ADDREG_OVERWRITEONLY flag is set and destination value does not exist"},
        {Reg(kP2AddReg, k.c_str(), "Both", 4, "7", FLG_ADDREG_NOCLOBBER | FLG_ADDREG_OVERWRITEONLY),
         0, nullptr},
        {Reg(kP2AddReg, m.c_str(), "List", 7, "beta", FLG_ADDREG_APPEND), 0,
         "input data already exists inside value. Do nothing"},
        {Reg(kP2AddReg, m.c_str(), "List", 7, "Gamma", FLG_ADDREG_APPEND), 0, nullptr},
        {Reg(kP2AddReg, m.c_str(), "Plain", 7, "New", FLG_ADDREG_APPEND), 0,
         "value does not have REG_MULTI_SZ type. Will be replaced"},
        {Reg(kP2AddReg, m.c_str(), "L", 6, "x"), 0x100A4, "is not implemented"},
        {Reg(kP2AddReg, m.c_str(), "NoData", 1, nullptr), 0x10060, "value data is invalid"},
        {Reg(kP2AddReg, m.c_str(), "E", 7, "", FLG_ADDREG_APPEND), 0x10060,
         "FLG_ADDREG_APPEND flag is set but data is invalid"},
        {Reg(kP2AddReg, "HKLM\\SOFTWARE\\X", "v", 1, "x"), 0, "unsupported. Ignore this item"},
        {Reg(kP2AddReg, nullptr, "v", 1, "x"), 0, "invalid. Ignore this item"},
    };
    // The rows share one hive and depend on their order: the second "Name" needs the first one
    // written, and "Gamma" is appended to the list as the rows before left it.
    for (auto& c : cases) {
        m_log.Clear();
        EXPECT_EQ(makeP2Action(&c.action, &m_context), c.code) << c.action.operand2;
        if (c.warning != nullptr) {
            EXPECT_TRUE(m_log.Has(c.warning)) << m_log.Text();
        }
    }
    const std::string out = Export();
    EXPECT_NE(out.find("\"Bin\"=hex(3):4d,5a,90\n"), std::string::npos) << out;
    EXPECT_NE(out.find("\"Hex\"=dword:00000010"), std::string::npos);
    // The same digits with and without the prefix: "0x10" became 0x10 above, "10" is ten, so 0x0a.
    EXPECT_NE(out.find("\"Dec\"=dword:0000000a"), std::string::npos);
    // A QWORD is stored with its lowest byte first, so the eight bytes come out reversed.
    EXPECT_NE(out.find("\"Q\"=hex(b):08,07,06,05,04,03,02,01"), std::string::npos);
    // Still "vmx" in UTF-16 with its closing zero: the write of "other" was held back by
    // NOCLOBBER.
    EXPECT_NE(out.find("\"Name\"=hex(1):76,00,6d,00,78,00,00,00"), std::string::npos);
    EXPECT_NE(out.find("\"Both\"=dword:00000007"), std::string::npos);
    EXPECT_EQ(out.find("\"Absent\""), std::string::npos);
    // "one" and "two" each end in a zero character, and one more zero closes the list.
    EXPECT_NE(out.find("\"Lines\"=hex(7):6f,00,6e,00,65,00,00,00,74,00,77,00,6f,00,00,00,00,00"),
              std::string::npos);
    // Alpha, Beta, Gamma: "beta" was not added a second time, and the new string went to the end
    // before the closing zero.
    EXPECT_NE(out.find("\"List\"=hex(7):41,00,6c,00,70,00,68,00,61,00,00,00,42,00,65,00,74,00,61,"
                       "00,00,00,47,00,61,00,6d,00,6d,00,61,00,00,00,00,00"),
              std::string::npos)
        << out;
    // Appending to a plain string does not keep the old text: the value now holds "New" alone, as
    // a multi-string.
    EXPECT_NE(out.find("\"Plain\"=hex(7):4e,00,65,00,77,00,00,00,00,00"), std::string::npos);
    EXPECT_EQ(out.find("SOFTWARE"), std::string::npos);
}

// Covers the three sizes of deletion: one string out of a multi-string, one value, and a key with
// all below it. The named flag, 0x10000, 0x8000 and 2 each ask for the string form, which needs
// data; on a value of another type the whole value goes. Something already absent is logged and
// counts as success, while an empty string to remove is a bad parameter.
TEST_F(P2ActionsTest, DelRegKeysValuesAndStrings) {
    const std::string m = std::string(kSvc) + "multi";
    const std::string old = std::string(kSvc) + "old";
    struct Case {
        _P2_ACTION action;
        uint32_t code;
        const char* text;
    } cases[] = {
        {Reg(kP2DelReg, m.c_str(), "List", 7, "ALPHA", FLG_DELREG_MULTI_SZ_DELSTRING), 0, nullptr},
        {Reg(kP2DelReg, m.c_str(), "List", 7, "zeta", 0x10000), 0,
         "input data have not been found inside value"},
        {Reg(kP2DelReg, m.c_str(), "Plain", 7, "x", 0x8000), 0,
         "value does not have REG_MULTI_SZ type. Will be deleted"},
        {Reg(kP2DelReg, m.c_str(), "List", 7, "", 2), 0x10060, "data is invalid"},
        {Reg(kP2DelReg, m.c_str(), "Gone", 1, nullptr), 0, "Registry value have not been found"},
        {Reg(kP2DelReg, old.c_str(), nullptr, 0, nullptr), 0, nullptr},
        {Reg(kP2DelReg, old.c_str(), nullptr, 0, nullptr), 0, "Registry key have not been found"},
    };
    // Again one hive in a fixed order: the key is deleted twice, and the second time it has to be
    // reported as not found.
    for (auto& c : cases) {
        m_log.Clear();
        // The key rows have no value name; googletest prints a null pointer as "(null)", so
        // streaming it does no harm.
        EXPECT_EQ(makeP2Action(&c.action, &m_context), c.code) << c.action.operand2;
        if (c.text != nullptr) {
            EXPECT_TRUE(m_log.Has(c.text)) << m_log.Text();
        }
    }
    const std::string out = Export();
    // Beta is what is left after "ALPHA" removed Alpha regardless of case; the "zeta" row changed
    // nothing.
    EXPECT_NE(out.find("\"List\"=hex(7):42,00,65,00,74,00,61,00,00,00,00,00"), std::string::npos)
        << out;
    EXPECT_EQ(out.find("\"Plain\""), std::string::npos);
    // The search has no closing bracket, so it would also find a leftover subkey of the deleted
    // key.
    EXPECT_EQ(out.find("Services\\old"), std::string::npos);
    EXPECT_NE(out.find("Services\\kept]"), std::string::npos);
}

TEST_F(P2ActionsTest, FailedActionSkipsRestOfItsConfiguration) {
    PtrsList<_P2_ACTION> list;
    const std::string explicitKey = "HKLM\\SYSTEM\\ControlSet001\\Services\\ok";
    const std::string skipped = std::string(kSvc) + "skipped";
    // On the heap because the list deletes its items unless told otherwise; P2OnFat turns that off
    // for its local actions.
    auto* a1 = new _P2_ACTION(Reg(kP2AddReg, kSvc, "v", 4, "1"));
    // This action names ControlSet001 outright and would succeed by itself. It shares
    // configuration 1 with the failing one, so its absence from the hive shows that it was
    // skipped.
    auto* a2 = new _P2_ACTION(Reg(kP2AddReg, explicitKey.c_str(), "v", 4, "1"));
    a2->configuration = 1;
    auto* b1 = new _P2_ACTION(Reg(kP2AddReg, explicitKey.c_str(), "w", 4, "2"));
    b1->configuration = 2;
    b1->deviceId = "DEV2";
    list.AddTail(a1);
    list.AddTail(a2);
    list.AddTail(b1);
    // With no control set known, the key of the first action cannot be resolved, while explicit
    // ControlSet001 paths still work.
    m_context.currentControlSet = 0;
    // A failed action does not fail the run. The result is 0 and the code goes to firstError, so a
    // caller must look at both.
    EXPECT_EQ(P2_MakeActions(&m_context, &list), 0u);
    EXPECT_EQ(m_firstError, 0x10060u);
    EXPECT_TRUE(m_log.Has("CurrentControlSet key is unavailable"));
    EXPECT_TRUE(m_log.Has("Device name : 'DEV2'"));
    const std::string out = Export();
    EXPECT_NE(out.find("\"w\"=dword:00000002"), std::string::npos) << out;
    EXPECT_EQ(out.find("\"v\"=dword:00000001"), std::string::npos) << "skipped action ran";
    // A missing list is the caller's mistake and does fail the call itself.
    EXPECT_EQ(P2_MakeActions(&m_context, nullptr), 0x10060u);
}

// The rows tell a story around a few files. A target that ends in a backslash names a folder,
// which is made if needed, and the file keeps its source name. A source without a % name is a path
// on the host. A missing source is an error for a copy and a rename but not for a delete, whose
// aim is already reached.
TEST_F(P2ActionsTest, FileActions) {
    const std::string drivers = m_windows + "/system32/drivers/";
    plat::testing::WriteFile(m_dir / "host.sys", "new driver");
    plat::testing::WriteFile(drivers + "old.sys", "old driver");
    const std::string host = m_dir / "host.sys";
    const std::string nothing = m_dir / "nothing";
    struct Case {
        _P2_ACTION action;
        uint32_t code;
        const char* text;
    } cases[] = {
        {File(kP2FileCopy, host.c_str(), "%windir%\\system32\\drivers\\old.sys",
              COPYFLG_NO_OVERWRITE),
         0, "COPYFLG_NO_OVERWRITE flag is set and destination file exists"},
        {File(kP2FileCopy, host.c_str(), "%windir%\\system32\\drivers\\none.sys",
              COPYFLG_REPLACEONLY),
         0, "COPYFLG_REPLACEONLY flag is set and destination file does not exist"},
        {File(kP2FileCopy, host.c_str(), "%windir%\\inf\\new\\"), 0, nullptr},
        {File(kP2FileCopy, "%windir%\\system32\\drivers\\old.sys", "%windir%\\system32\\copy.sys"),
         0, nullptr},
        {File(kP2FileCopy, nothing.c_str(), "%windir%\\n.sys"), 0x1111D,
         "Source file have not been found"},
        {File(kP2FileRename, "copy.sys", "renamed.sys", 0, "%windir%\\system32"), 0, nullptr},
        {File(kP2FileRename, "copy.sys", "again.sys", 0, "%windir%\\system32"), 0x10023,
         "Can not rename source file"},
        {File(kP2FileDelete, "%windir%\\system32\\renamed.sys", nullptr), 0, nullptr},
        {File(kP2FileDelete, "%windir%\\system32\\renamed.sys", nullptr), 0,
         "Source file have not been found"},
        {File(kP2FileCopy, host.c_str(), "%windir%\\system32\\drivers\\old.sys"), 0, nullptr},
    };
    // Order matters: copy.sys is made, renamed, then missed by the second rename; renamed.sys is
    // deleted, then missed by the second delete. The plain copy over old.sys comes last, as the
    // NO_OVERWRITE row needs the old file in place.
    for (auto& c : cases) {
        m_log.Clear();
        EXPECT_EQ(makeP2Action(&c.action, &m_context), c.code) << c.action.operand1;
        if (c.text != nullptr) {
            EXPECT_TRUE(m_log.Has(c.text)) << m_log.Text();
        }
    }
    EXPECT_EQ(plat::testing::ReadFile(drivers + "old.sys"), "new driver");
    EXPECT_EQ(plat::testing::ReadFile(m_windows + "/inf/new/host.sys"), "new driver");
    EXPECT_FALSE((access((m_windows + "/system32/renamed.sys").c_str(), F_OK) == 0));
    EXPECT_FALSE((access((m_windows + "/system32/copy.sys").c_str(), F_OK) == 0));
}

// A global, because the break check is a plain function pointer with no place for state.
int g_checks = 0;
uint8_t BreakOnSecond() {
    // The first call answers 0 and each later one 1, so a break stays requested once it has come.
    return ++g_checks >= 2 ? 1 : 0;
}

// A break ends the run after the action it follows; an unknown kind fails
// as not implemented.
TEST_F(P2ActionsTest, BreakAndUnknownKind) {
    PtrsList<_P2_ACTION> list;
    const std::string key = "HKLM\\SYSTEM\\ControlSet001\\Services\\b";
    // Each action gets a configuration of its own. A missing v2 can then be blamed on the break
    // alone and not on the rule that skips the rest of a failed configuration.
    for (int i = 0; i < 3; ++i) {
        auto* a = new _P2_ACTION(Reg(kP2AddReg, key.c_str(),
                                     i == 0   ? "v0"
                                     : i == 1 ? "v1"
                                              : "v2",
                                     4, "1"));
        a->configuration = i + 1;
        list.AddTail(a);
    }
    FakeLayers layers;
    layers.checkBreak = &BreakOnSecond;
    // Starts the count at zero, so the check after v0 is the first and the one after v1 the
    // second.
    g_checks = 0;
    m_context.layers = &layers;
    // A break has its own code, 0x10091, and unlike a failed action it is the result of the whole
    // run.
    EXPECT_EQ(P2_MakeActions(&m_context, &list), 0x10091u);
    m_context.layers = nullptr;
    // 9 is no known kind. The key and data are sound, so the kind is all that can make it fail.
    _P2_ACTION unknown = Reg(9, key.c_str(), "v", 4, "1");
    EXPECT_EQ(makeP2Action(&unknown, &m_context), 0x100A4u);
    EXPECT_TRUE(m_log.Has("\nUnknown\n"));
    const std::string out = Export();
    EXPECT_NE(out.find("\"v1\"=dword:00000001"), std::string::npos) << out;
    EXPECT_EQ(out.find("\"v2\""), std::string::npos) << "ran past the break";
}

// Targets and folders stay inside the Windows folder: every escape is
// refused with 0x10060 and nothing outside changes.
TEST_F(P2ActionsTest, EscapesRefused) {
    plat::testing::WriteFile(m_dir / "host.sys", "payload");
    plat::testing::WriteFile(m_dir / "victim", "keep me");
    const std::string host = m_dir / "host.sys";
    const std::string before = plat::testing::Sha256Of(m_dir / "victim");
    const std::string victim = m_dir / "victim";
    // The steps up stand at the front, in the middle and directly after %windir% without a
    // separator; further rows use a drive letter, a host path as target, forward slashes, and the
    // rename folder itself. A source is held to the Windows folder when it starts with %windir%; a
    // plain host source, as in the first rows, is allowed.
    const _P2_ACTION cases[] = {
        File(kP2FileCopy, host.c_str(), "%windir%\\..\\victim"),
        File(kP2FileCopy, host.c_str(), "%windir%\\system32\\..\\..\\victim"),
        File(kP2FileCopy, host.c_str(), "%windir%..\\victim"),
        File(kP2FileCopy, host.c_str(), "%windir%\\C:\\victim"),
        File(kP2FileCopy, host.c_str(), victim.c_str()),
        File(kP2FileCopy, "%windir%\\..\\victim", "%windir%\\stolen"),
        File(kP2FileDelete, "%windir%\\..\\victim", nullptr),
        File(kP2FileRename, "..", "x", 0, "%windir%\\system32"),
        File(kP2FileRename, "a", "../../victim", 0, "%windir%\\system32"),
        File(kP2FileRename, "../../victim", "x", 0, "%windir%\\system32"),
        File(kP2FileRename, "a", "b", 0, "%windir%\\.."),
    };
    for (const auto& a : cases) {
        // The renames of "a" name a file that does not exist, yet they give 0x10060 and not
        // 0x10023: the path is judged before the file is looked for.
        EXPECT_EQ(makeP2Action(&a, &m_context), 0x10060u) << a.operand1 << " " << a.operand2;
    }
    EXPECT_EQ(plat::testing::Sha256Of(m_dir / "victim"), before);
    EXPECT_FALSE((access((m_windows + "/stolen").c_str(), F_OK) == 0));
}

TEST_F(P2ActionsTest, NewestCandidateFolder) {
    // The dates are set on the f.sys files. The one in Other carries the time of the run and is
    // the newest of the three, but its folder does not fit the pattern, so it must not win.
    ASSERT_EQ(RunShell("cd " + Quote(m_windows) +
                       " && mkdir -p sp/ServicePackFiles1 sp/ServicePackFiles2 sp/Other && "
                       "echo one > sp/ServicePackFiles1/f.sys && touch -d 2020-01-01 "
                       "sp/ServicePackFiles1/f.sys && echo two > sp/ServicePackFiles2/f.sys && "
                       "touch -d 2021-01-01 sp/ServicePackFiles2/f.sys && echo three > "
                       "sp/Other/f.sys"),
              0);
    // The star stands in a folder name, and the lower-case pattern has to find folders written in
    // mixed case.
    _P2_ACTION a = File(kP2FileCopy, "%windir%\\sp\\servicepack*\\f.sys", "%windir%\\out.sys");
    EXPECT_EQ(makeP2Action(&a, &m_context), 0u) << m_log.Text();
    EXPECT_EQ(plat::testing::ReadFile(m_windows + "/out.sys"), "two\n");
}

// Questions 273 and 285 answered from a script: a 285 answer is a path.
struct Script {
    // In these tests 1 leads on to question 285 for a path, and 2 means ignore.
    std::deque<int32_t> answers273;
    std::deque<std::string> answers285;
    std::vector<std::string> asked;  // the texts of question 273
};
// The question handler is a plain function pointer, so it reaches the running test's script
// through this global. It is valid only between SetUp and TearDown of P2Questions.
Script* g_script = nullptr;

int32_t Scripted(int32_t question, int32_t* parameter) {
    if (question == 273) {
        // The parameter's type depends on the question: a message record here, a location record
        // for 285. The text is noted before an answer is sought, so unanswered questions count
        // too.
        g_script->asked.push_back(reinterpret_cast<_CRIT_MESSAGE*>(parameter)->text);
        if (g_script->answers273.empty()) {
            return 0;
        }
        const int32_t r = g_script->answers273.front();
        g_script->answers273.pop_front();
        return r;
    }
    // With no path left, the question falls through to the 0 at the end, as do questions the
    // script does not know.
    if (question == 285 && !g_script->answers285.empty()) {
        auto* record = reinterpret_cast<P2CabLocation*>(parameter);
        const std::string path = g_script->answers285.front();
        g_script->answers285.pop_front();
        std::memset(record->path, 0, sizeof record->path);
        // At most one byte less than the field is copied; over the zeros just written this leaves
        // the path ended, and a longer one would be cut.
        std::memcpy(record->path, path.data(), std::min(path.size(), sizeof record->path - 1));
        return 1;
    }
    return 0;
}

class P2Questions : public P2ActionsTest {
protected:
    void SetUp() override {
        P2ActionsTest::SetUp();
        // The handler belongs to the whole program, so the old one is kept and put back in
        // TearDown; otherwise later tests would call into a script that is gone.
        m_saved = CritAns;
        CritAns = Scripted;
        g_script = &m_script;
        // The "ignore" answers live in globals and would silence questions in the next test. They
        // are cleared on both sides of each test.
        g_bIgnoreAskFile = 0;
        g_bIgnoreAskVmIso = 0;
    }
    void TearDown() override {
        CritAns = m_saved;
        g_script = nullptr;
        g_bIgnoreAskFile = 0;
        g_bIgnoreAskVmIso = 0;
        P2ActionsTest::TearDown();
    }
    CritAnsProc m_saved = nullptr;
    Script m_script;
};

// %INFpath% sources below the configuration's folder; a missing one is
// asked for, and "ignore" spares the later questions.
TEST_F(P2Questions, InfPathAndItsQuestion) {
    const std::string base = m_dir / "inf";
    ASSERT_EQ(RunShell("mkdir -p " + Quote(base + "/sub") + " && echo drv > " +
                       Quote(base + "/sub/a.sys") + " && echo chosen > " +
                       Quote(m_dir / "elsewhere.sys")),
              0);
    _P2_ACTION a = File(kP2FileCopy, "%INFpath%\\sub\\a.sys", "%windir%\\system32\\drivers\\");
    // %INFpath% stands for this folder, so the source becomes sub/a.sys below it, with the
    // backslashes turned into slashes.
    a.inputPath = base.c_str();
    EXPECT_EQ(makeP2Action(&a, &m_context), 0u) << m_log.Text();
    EXPECT_EQ(plat::testing::ReadFile(m_windows + "/system32/drivers/a.sys"), "drv\n");
    // A file that is found must not cause a question.
    EXPECT_TRUE(m_script.asked.empty());

    _P2_ACTION missing = File(kP2FileCopy, "%INFpath%\\gone.sys", "%windir%\\system32\\b.sys");
    missing.inputPath = base.c_str();
    m_script.answers273 = {1};
    m_script.answers285 = {m_dir / "elsewhere.sys"};
    EXPECT_EQ(makeP2Action(&missing, &m_context), 0u) << m_log.Text();
    // The chosen file has another name, but the target is a full path, so the copy is still called
    // b.sys.
    EXPECT_EQ(plat::testing::ReadFile(m_windows + "/system32/b.sys"), "chosen\n");
    ASSERT_EQ(m_script.asked.size(), 1u);
    EXPECT_NE(m_script.asked[0].find("gone.sys"), std::string::npos) << m_script.asked[0];

    // "Ignore" ends the copy with the code for a missing source and sets g_bIgnoreAskFile; the
    // second run of the same action then fails without asking.
    m_script.answers273 = {2};
    _P2_ACTION other = File(kP2FileCopy, "%INFpath%\\none.sys", "%windir%\\system32\\c.sys");
    other.inputPath = base.c_str();
    EXPECT_EQ(makeP2Action(&other, &m_context), 0x1111Du);
    EXPECT_EQ(g_bIgnoreAskFile, 1u);
    EXPECT_EQ(makeP2Action(&other, &m_context), 0x1111Du);
    // Two in all: one for gone.sys and one for the first try at none.sys.
    EXPECT_EQ(m_script.asked.size(), 2u) << "asked again after ignore";
    // A partition of the model that is not there: nothing is read.
    _P2_ACTION vozd = File(kP2FileCopy, "%INFpath%\\a.sys", "%windir%\\x.sys");
    // A vozd address names a disk and a partition of the model, followed by a folder. The context
    // has no manager here, so no partition can be found.
    vozd.inputPath = "vozd://disk0/partition1/drv";
    g_bIgnoreAskFile = 1;
    EXPECT_EQ(makeP2Action(&vozd, &m_context), 0x1111Du);
    EXPECT_TRUE(m_log.Has("Vozd partition not found (disk 0, partition 1)."));
    // A disk that is no number makes the address unreadable as a whole, and the log then shows a
    // question mark for both parts.
    vozd.inputPath = "vozd://diskX/partition1/drv";
    EXPECT_EQ(makeP2Action(&vozd, &m_context), 0x1111Du);
    EXPECT_TRUE(m_log.Has("Vozd partition not found (disk ?, partition ?)."));
}

// %VMdriver% files out of the tools' ISO image: the path as given or the
// SCSI folders of the tools; a missing image is asked for.
TEST_F(P2Questions, DriverImage) {
    ORV_REQUIRE_TOOL("xorriso");
    // The image holds one file at a path that the action names in full, and one deep in the tools'
    // folders that the action gives by name alone.
    const std::string tree = m_dir / "iso";
    ASSERT_EQ(
        RunShell("mkdir -p " + Quote(tree + "/Program Files/VMware/VMware Tools/Drivers/scsi") +
                 " " + Quote(tree + "/i386") + " && echo scsi > " +
                 Quote(tree + "/Program Files/VMware/VMware Tools/Drivers/scsi/vmscsi.sys") +
                 " && echo mouse > " + Quote(tree + "/i386/vmmouse.sys") +
                 " && xorriso -as mkisofs -R -o " + Quote(m_dir / "windows.iso") + " " +
                 Quote(tree) + " >/dev/null 2>&1"),
        0);
    _P2_ACTION direct =
        File(kP2FileCopy, "%VMdriver%\\i386\\vmmouse.sys", "%windir%\\system32\\drivers\\");
    _P2_ACTION scsi = File(kP2FileCopy, "%VMdriver%\\vmscsi.sys", "%windir%\\system32\\drivers\\");
    // Without a buffer for the image path there is nowhere to keep an answer, so the call is
    // refused before any question comes up.
    EXPECT_EQ(makeP2Action(&direct, &m_context), 0x10060u) << "no image buffer";
    // Serves both ways: it tells the actions where the image is, and an answer to the question is
    // written into it. It starts empty, which means that no image is known yet.
    char image[1024] = {};
    m_context.driverImagePath = image;
    // No image yet: the question proposes one, then the copy is retried.
    m_script.answers273 = {1};
    m_script.answers285 = {m_dir / "windows.iso"};
    EXPECT_EQ(makeP2Action(&direct, &m_context), 0u) << m_log.Text();
    EXPECT_EQ(plat::testing::ReadFile(m_windows + "/system32/drivers/vmmouse.sys"), "mouse\n");
    EXPECT_EQ(std::string(image), m_dir / "windows.iso");
    // No answers are left in the script, so this success rests on the path that the first copy
    // stored. The bare name is found in the tools' scsi folder.
    EXPECT_EQ(makeP2Action(&scsi, &m_context), 0u) << m_log.Text();
    EXPECT_EQ(plat::testing::ReadFile(m_windows + "/system32/drivers/vmscsi.sys"), "scsi\n");
    // Not in the image: asked, ignored, then not asked again.
    _P2_ACTION none = File(kP2FileCopy, "%VMdriver%\\none.sys", "%windir%\\system32\\drivers\\");
    m_script.answers273 = {2};
    // Only the growth from here on matters, whatever number of questions the steps above needed.
    const size_t asked = m_script.asked.size();
    EXPECT_EQ(makeP2Action(&none, &m_context), 0x1111Du);
    EXPECT_TRUE(m_log.Has("Source file have not been found inside image"));
    EXPECT_EQ(makeP2Action(&none, &m_context), 0x1111Du);
    EXPECT_EQ(m_script.asked.size(), asked + 1);
}

// %INFpath% on a partition of the model's disks: the file is read from the
// FAT volume inside the disk image, which stays byte for byte.
TEST_F(P2ActionsTest, InfPathOnModelPartition) {
    ORV_REQUIRE_TOOL("mkfs.fat", "mcopy", "sfdisk");
    plat::testing::WriteFile(m_dir / "drv.sys", "from the partition");
    nt_test::FatContent content;
    content.files = {{m_dir / "drv.sys", "/DRV/SUB/DRV.SYS"}};
    // The volume is built as a file of its own and then placed inside a disk image, so the model
    // has to find it through the partition table.
    nt_test::MakeFat(m_dir / "vol.img", 16, 16, "DRIVERS", content);
    const std::string disk = m_dir / "disk.img";
    // The numbers must agree: 2048 sectors of 512 bytes are the 1 MiB that dd skips, and 32768
    // sectors are 16 MiB for the volume, so 17 of the 20 MiB are in use. Without notrunc, dd would
    // cut the disk off behind the volume.
    ASSERT_EQ(RunShell("truncate -s 20M " + Quote(disk) +
                       " && echo 'start=2048, size=32768, type=6' | "
                       "sfdisk -q " +
                       Quote(disk) + " && dd if=" + Quote(m_dir / "vol.img") +
                       " of=" + Quote(disk) + " bs=1M seek=1 conv=notrunc status=none"),
              0);
    const std::string before = plat::testing::Sha256Of(disk);
    nt_test::Model model({disk});
    m_context.manager = model.Manager();
    bool copied = false;
    // Both numbers are tried because the test does not fix which one the model gives to the
    // partition. One of them has to work, and the wrong one is allowed to fail.
    for (const char* address : {"vozd://disk0/partition0/DRV", "vozd://disk0/partition1/DRV"}) {
        _P2_ACTION a = File(kP2FileCopy, "%INFpath%\\SUB\\DRV.SYS", "%windir%\\got.sys");
        a.inputPath = address;
        // Keeps the wrong number from raising a question, as this fixture installs no handler to
        // answer one.
        g_bIgnoreAskFile = 1;
        if (makeP2Action(&a, &m_context) == 0) {
            copied = true;
        }
    }
    // Reset by hand, because P2ActionsTest, unlike P2Questions, does not clear this global.
    g_bIgnoreAskFile = 0;
    EXPECT_TRUE(copied) << m_log.Text();
    EXPECT_TRUE(m_log.Has("Vozd partition found (disk 0, partition "));
    EXPECT_EQ(plat::testing::ReadFile(m_windows + "/got.sys"), "from the partition");
    EXPECT_EQ(plat::testing::Sha256Of(disk), before);
}

// The tools' image on a partition of the model's disks: read through the
// file-system library; the disk image stays byte for byte.
TEST_F(P2Questions, DriverImageOnPartition) {
    ORV_REQUIRE_TOOL("xorriso", "mkfs.fat", "mcopy", "sfdisk");
    const std::string tree = m_dir / "iso";
    ASSERT_EQ(
        RunShell("mkdir -p " + Quote(tree + "/Program Files/VMware/VMware Tools/Drivers/scsi") +
                 " && echo scsi > " +
                 Quote(tree + "/Program Files/VMware/VMware Tools/Drivers/scsi/vmscsi.sys") +
                 " && xorriso -as mkisofs -R -o " + Quote(m_dir / "windows.iso") + " " +
                 Quote(tree) + " >/dev/null 2>&1"),
        0);
    nt_test::FatContent content;
    content.files = {{m_dir / "windows.iso", "/ISO/WINDOWS.ISO"}};
    nt_test::MakeFat(m_dir / "vol.img", 16, 16, "TOOLS", content);
    const std::string disk = m_dir / "disk.img";
    ASSERT_EQ(RunShell("truncate -s 20M " + Quote(disk) +
                       " && echo 'start=2048, size=32768, type=6' | sfdisk -q " + Quote(disk) +
                       " && dd if=" + Quote(m_dir / "vol.img") + " of=" + Quote(disk) +
                       " bs=1M seek=1 conv=notrunc status=none"),
              0);
    const std::string before = plat::testing::Sha256Of(disk);
    {
        // The model lives just inside this block, so it is gone before the disk image is hashed
        // again.
        nt_test::Model model({disk});
        // Looks the partition up by disk and first sector, the 2048 given to sfdisk.
        CPartition* partition = model.At(0, 2048);
        ASSERT_NE(partition, nullptr);
        // With driverPartition set, this is a path inside that volume and not on the host.
        char image[1024] = "/ISO/WINDOWS.ISO";
        m_context.manager = model.Manager();
        m_context.driverImagePath = image;
        m_context.driverPartition = &partition;
        _P2_ACTION scsi =
            File(kP2FileCopy, "%VMdriver%\\vmscsi.sys", "%windir%\\system32\\drivers\\");
        EXPECT_EQ(makeP2Action(&scsi, &m_context), 0u) << m_log.Text();
        EXPECT_TRUE(m_script.asked.empty());
        // The partition and the manager end with the block while the context lives on, so both
        // pointers are taken back here.
        m_context.driverPartition = nullptr;
        m_context.manager = nullptr;
    }
    EXPECT_EQ(plat::testing::ReadFile(m_windows + "/system32/drivers/vmscsi.sys"), "scsi\n");
    EXPECT_EQ(plat::testing::Sha256Of(disk), before);
}

// --- a Windows volume: FAT through the file-system library ------------------

class P2OnFat : public ::testing::Test {
protected:
    // Puts the hive, a cabinet and two files into a FAT image, so that the actions run through the
    // file-system library and not on the host. The untouched image is kept as a copy from which
    // the cut test starts each round.
    void SetUp() override {
        ORV_REQUIRE_TOOL("mkfs.fat", "mcopy", "mtype", "mdir", "fsck.fat", "gcab", "hivexregedit");
        RegText keys;
        keys.Value("Select", "Current", Dword(1));
        keys.Value("ControlSet001\\Services\\old", "Start", Dword(3));
        plat::testing::WriteFile(m_dir / "SYSTEM", Str(MakeStore(keys, m_dir.path())));
        // The hive is exported before it goes into the volume. This text is the "before" state for
        // the cut test.
        m_before = Export(m_dir / "SYSTEM");
        // Noise gives the same bytes for the same arguments, so the test can rebuild them for
        // comparison after the copy.
        cab_test::MakeCab(m_dir / "driver.cab", true,
                          {{"vmx_svga.sys", cab_test::Noise(20000, 3)}, {"other.sys", "x"}});
        plat::testing::WriteFile(m_dir / "old.sys", "old driver");
        plat::testing::WriteFile(m_dir / "ren.sys", "to be renamed");
        nt_test::FatContent content;
        content.folders = {"/WINDOWS/system32/config", "/WINDOWS/system32/drivers",
                           "/WINDOWS/Driver Cache/i386"};
        content.files = {{m_dir / "SYSTEM", "/WINDOWS/system32/config/SYSTEM"},
                         {m_dir / "driver.cab", "/WINDOWS/Driver Cache/i386/driver.cab"},
                         {m_dir / "old.sys", "/WINDOWS/system32/drivers/old.sys"},
                         {m_dir / "ren.sys", "/WINDOWS/system32/ren.sys"}};
        m_volume = std::make_unique<fat_test::FatVolume>(m_dir / "vol.img", content);
        // The image is copied while the volume is closed, so that nothing pending is missing from
        // the copy; it is opened again afterwards for the test.
        m_volume->Close();
        m_fresh = m_dir / "fresh.img";
        std::filesystem::copy_file(m_volume->image(), m_fresh);
        m_volume->Open();
    }
    static std::string Export(const std::string& hive) {
        std::string out;
        RunShellStdout("hivexregedit --export " + Quote(hive) + " '\\' 2>/dev/null", &out);
        return out;
    }
    std::string VolumeHive() {
        // An earlier extract is removed first. If mcopy then fails, the export has no file to
        // read, and the hive of the round before cannot pass for this one. The volume should be
        // closed when this is called.
        const std::string local = m_dir / "out.hiv";
        ::unlink(local.c_str());
        RunShell("MTOOLS_SKIP_CHECK=1 mcopy -n -i " + Quote(m_volume->image()) +
                 " ::/WINDOWS/system32/config/SYSTEM " + Quote(local));
        return Export(local);
    }
    // Runs the list on the volume; the hive is written back at the end.
    uint32_t Run(uint32_t* firstError) {
        // The list has each file action once, then a new service key and the removal of an old
        // one. The driver comes from %CABpath%, so it has to be unpacked from driver.cab in the
        // i386 folder below the cabinet base.
        _P2_ACTION copy = P2ActionsTest_File(kP2FileCopy, "%CABpath%\\vmx_svga.sys",
                                             "%windir%\\system32\\drivers\\");
        _P2_ACTION rename =
            P2ActionsTest_File(kP2FileRename, "ren.sys", "done.sys", 0, "%windir%\\system32");
        _P2_ACTION del =
            P2ActionsTest_File(kP2FileDelete, "%windir%\\system32\\drivers\\old.sys", nullptr);
        _P2_ACTION add;
        add.kind = kP2AddReg;
        add.configuration = 1;
        add.operand1 = "HKLM\\SYSTEM\\CurrentControlSet\\Services\\vmx_svga";
        add.operand2 = "Start";
        add.valueType = 4;
        add.operand3 = "1";
        _P2_ACTION delKey = add;
        delKey.kind = kP2DelReg;
        delKey.operand1 = "HKLM\\SYSTEM\\CurrentControlSet\\Services\\old";
        // Taking the value name away turns the copied action into one on the whole key.
        delKey.operand2 = nullptr;
        PtrsList<_P2_ACTION> list;
        // The actions are local variables, and the list must not delete them.
        list.SetOwnsItems(false);
        for (_P2_ACTION* a : {&copy, &rename, &del, &add, &delKey}) {
            list.AddTail(a);
        }
        RegFile* file = nullptr;
        reg::HREG hive = nullptr;
        uint32_t r =
            Reg_RegInit(&file, &hive, m_volume->device(), "/WINDOWS/system32/config/SYSTEM", false);
        const std::string cabBase = "/WINDOWS/Driver Cache/";
        P2ActionContext c;
        c.log = &m_log;
        c.version = kXp32;
        c.volume = m_volume->device();
        c.windowsDir = "/WINDOWS";
        c.cabBase = cabBase.c_str();
        c.hive = hive;
        c.currentControlSet = 1;
        c.firstError = firstError;
        if (r == 0) {
            // Skipped when the hive did not open, as the context would have no usable handle.
            r = P2_MakeActions(&c, &list);
        }
        // Closing is done even after a failure and has a result of its own, since this is when the
        // hive is written back. The earlier error takes precedence in what Run returns.
        const uint32_t closed = Reg_RegClose(&file, &hive);
        return r != 0 ? r : closed;
    }
    // Does the same as File in P2ActionsTest, a protected member that this fixture cannot use.
    static _P2_ACTION P2ActionsTest_File(uint32_t kind, const char* source, const char* target,
                                         uint32_t flags = 0, const char* dir = nullptr) {
        _P2_ACTION a;
        a.kind = kind;
        a.operand1 = source;
        a.operand2 = target;
        a.operand3 = dir;
        a.flags = flags;
        a.configuration = 1;
        return a;
    }

    plat::testing::TempDir m_dir;
    CapturedLog m_log;
    std::unique_ptr<fat_test::FatVolume> m_volume;
    std::string m_fresh;
    std::string m_before;
};

TEST_F(P2OnFat, ActionsOnTheVolume) {
    uint32_t firstError = 0;
    ASSERT_EQ(Run(&firstError), 0u);
    EXPECT_EQ(firstError, 0u) << m_log.Text();
    // The checks below read the image with outside tools, so the volume has to be closed first.
    m_volume->Close();
    EXPECT_EQ(fat_test::FatDamage(m_volume->image()), "");
    EXPECT_TRUE(cab_test::SameBytes(m_volume->Type("/WINDOWS/system32/drivers/vmx_svga.sys"),
                                    cab_test::Noise(20000, 3)));
    EXPECT_FALSE(m_volume->Has("/WINDOWS/system32/drivers/old.sys"));
    EXPECT_EQ(m_volume->Type("/WINDOWS/system32/done.sys"), "to be renamed");
    EXPECT_FALSE(m_volume->Has("/WINDOWS/system32/ren.sys"));
    const std::string after = VolumeHive();
    EXPECT_NE(after.find("[\\ControlSet001\\Services\\vmx_svga]\n\"Start\"=dword:00000001"),
              std::string::npos)
        << after;
    EXPECT_EQ(after.find("Services\\old"), std::string::npos);
}

// The device cut after each write of the run: the volume keeps no damage
// but leaked clusters, and the hive reads either as before or as after.
TEST_F(P2OnFat, CutAfterEachWrite) {
    uint32_t firstError = 0;
    ASSERT_EQ(Run(&firstError), 0u);
    m_volume->Close();
    // Read after Close, so that writes made while closing are counted as well.
    const uint64_t total = m_volume->device()->writes;
    const std::string after = VolumeHive();
    // Were the two texts equal, the comparison in the loop would hold for any cut and prove
    // nothing.
    ASSERT_NE(after, m_before);
    ASSERT_GT(total, 4u);
    size_t asAfter = 0;
    // Each k is the number of writes let through: 0 loses them all, and total - 1 loses just the
    // last.
    for (uint64_t k = 0; k < total; ++k) {
        SCOPED_TRACE(k);
        std::filesystem::copy_file(m_fresh, m_volume->image(),
                                   std::filesystem::copy_options::overwrite_existing);
        m_volume->Open();
        m_volume->device()->writeLimit = k;
        firstError = 0;
        // The result is not checked, because a run on a cut device may well fail. What counts is
        // the state left on the volume.
        Run(&firstError);
        m_volume->Close();
        const std::string damage = fat_test::FatDamage(m_volume->image());
        EXPECT_EQ(damage, "");
        // Once the volume is damaged, the reads below say nothing useful, and the rounds after it
        // are dropped too.
        if (!damage.empty()) {
            break;
        }
        const std::string hive = VolumeHive();
        // The whole export is compared, so a hive with the new key but also the old one still
        // present would be caught.
        EXPECT_TRUE(hive == m_before || hive == after) << hive;
        asAfter += hive == after;
        // The renamed file is under one of its names, whole.
        const std::string renamed = m_volume->Has("/WINDOWS/system32/done.sys")
                                        ? m_volume->Type("/WINDOWS/system32/done.sys")
                                        : m_volume->Type("/WINDOWS/system32/ren.sys");
        EXPECT_EQ(renamed, "to be renamed");
    }
    // Early cuts keep the old hive: the hive is written last.
    EXPECT_LT(asAfter, total);
}

}  // namespace
