// The database file reader: the fixture and its edits as xmllint sees them,
// then what the reader makes of each, value by value.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "core/api/result_codes.h"
#include "stub1/p2v/p2v_xml.h"
#include "stub1/p2v/p2v_xml_deserializer.h"
#include "stub1/p2v/testing/p2v_fixture.h"
#include "testing/tools.h"

namespace {

using p2vtest::BaseXml;
using p2vtest::Edit;
using Edits = std::vector<std::pair<std::string, std::string>>;
using Check = std::function<void(const P2vParameters_xml_t&)>;

// The code for a missing file name and for a document that parses but breaks the reader's own
// rules.
constexpr uint32_t kBadParam = api::kEngBadParam;
// The code when no XML document could be had at all: no such file, a folder, or text that does not
// parse.
constexpr uint32_t kRead = api::kEngRead;

// Has to match the fixture letter for letter, or Edit reports it as missing. It belongs to the
// first row of the system list and is the usual place for trying out number formats.
const char kWin7MinMemory[] = "<minMemory>512</minMemory>";
const char kVmwareV1Name[] = "<LogName>Workstation 10</LogName>";
const char kWin2016Memory[] =
    "<OsDevices OsId=\"VIRTUAL_MACHINE_OS_WIN2016_64\">\n"
    "              <Device Type=\"VIRTUAL_MACHINE_DEVICE_MEMORY\"/>";

// The lookups here and below go by position and dereference at once, so they need a successful
// read of a document that keeps the fixture's order: hypervisor 0, then its second version.
const HypervisorVersionInfo_xml_t& VmwareV1(const P2vParameters_xml_t& p) {
    return *p.hypervisors.Get(0)->versions.Get(1);
}
// Index i follows the fixture: 0 processor, 1 memory, 2 IDE, 3 SCSI, 4 network, 5 hard disk, 6
// CD-ROM.
const VmDeviceType_xml_t& Win7Device(const P2vParameters_xml_t& p, size_t i) {
    return *VmwareV1(p).OSes.Get(0)->devices.Get(i);
}
// This device gives no quantities in the fixture, so what it holds after a read are the defaults
// for memory.
const VmDeviceType_xml_t& Win2016Memory(const P2vParameters_xml_t& p) {
    return *VmwareV1(p).OSes.Get(1)->devices.Get(0);
}
// Taken from the list of systems at the top of the document, not from the memory device of a
// version, which also says 512 but is a separate value that the edits leave alone.
uint32_t Win7MinMemory(const P2vParameters_xml_t& p) {
    return p.OSes.Get(0)->minMemory;
}

struct ReadCase {
    const char* name;
    Edits edits;
    // The expected result of ReadXmlConfig, where 0 is success. The check below runs only for 0,
    // so the failing cases leave it null.
    uint32_t code;
    bool wellFormed;  // what xmllint must say of the file
    Check check;
};

class P2vXmlRead : public ::testing::Test {
protected:
    // The captured log is shared by the whole process, so text from an earlier test would
    // otherwise satisfy or spoil the searches. This call also attaches it before the first read of
    // the test.
    void SetUp() override { p2vtest::Log().m_text.clear(); }
    // With the default name each call replaces the previous file, which suits a test that reads
    // one document at a time. Files that must exist side by side, like the secret or the plain
    // copy for gzip, need names of their own.
    std::string Write(const std::string& text, const char* name = "p2vdb.xml") {
        const std::string path = m_dir / name;
        EXPECT_TRUE(plat::testing::WriteFile(path, text));
        return path;
    }
    plat::testing::TempDir m_dir;
};

TEST_F(P2vXmlRead, TheFixtureReadsWhole) {
    ORV_REQUIRE_TOOL("xmllint");
    const std::string path = Write(BaseXml());
    std::string out;
    // The reader's result is worth judging only if the fixture is sound XML, so the test stops
    // here otherwise and shows the tool's message.
    ASSERT_EQ(p2vtest::Xmllint(path, &out), 0) << out;
    P2vParameters_xml_t p;
    ASSERT_EQ(ReadXmlConfig(path.c_str(), &p), 0u) << p2vtest::Log().m_text;
    ASSERT_EQ(p.OSes.GetCount(), 3u);
    EXPECT_EQ(p.OSes.Get(1)->Id, 0x200000u);
    EXPECT_EQ(p.OSes.Get(1)->maxMemory, 65536u);

    ASSERT_EQ(p.templates.GetCount(), 3u);
    const VirtualDiskTemplate_xml_t& vmdk = *p.templates.Get(0);
    EXPECT_EQ(vmdk.Id, 2u);
    EXPECT_EQ(vmdk.VendorId, 3u);
    EXPECT_EQ(vmdk.MinimalSize, 1048576u);
    EXPECT_EQ(vmdk.MaximalSize, 2199023255552u);
    // Two options, one bit each, joined by OR: 1 | 2 = 3. The case of the option in lower case,
    // which leaves only the flat one, gives 1.
    EXPECT_EQ(vmdk.WizzardOptions, 3u);
    EXPECT_EQ(vmdk.Attributes, 1u);
    EXPECT_STREQ(vmdk.Extention, ".vmdk");
    EXPECT_EQ(vmdk.IntermediaryVendorId, 0u);  // absent: the default
    EXPECT_EQ(vmdk.IntermediaryAttributes, 0u);
    const VirtualDiskTemplate_xml_t& vhd = *p.templates.Get(1);
    // Written as 0x100000 in the file, which equals the 1048576 given in decimal for the template
    // before it.
    EXPECT_EQ(vhd.MinimalSize, 0x100000u);
    EXPECT_EQ(vhd.Attributes, 256u | 32u);
    EXPECT_EQ(vhd.IntermediaryVendorId, 7u);
    EXPECT_EQ(vhd.IntermediaryAttributes, 2u);

    ASSERT_EQ(p.hypervisors.GetCount(), 4u);
    const HypervisorInfo_xml_t& vmware = *p.hypervisors.Get(0);
    EXPECT_EQ(vmware.HypervisorId, 1u);
    EXPECT_EQ(vmware.WizzardTargets, 3u);
    // The file names no recommended version for this hypervisor, and the result is 0, the same
    // value that an explicit 0 would give.
    EXPECT_EQ(vmware.RecomendedVersion, 0u);
    ASSERT_EQ(vmware.versions.GetCount(), 2u);
    const HypervisorVersionInfo_xml_t& v1 = VmwareV1(p);
    EXPECT_STREQ(v1.LogName, "Workstation 10");
    EXPECT_EQ(v1.VmConfigFormats, 1u | 8u);
    EXPECT_EQ(v1.VirtualMachineFlags, 3u);
    // Bridged and NAT together: the next check shows NAT alone to be 4, which leaves 1 for
    // bridged, and 1 | 4 = 5.
    EXPECT_EQ(v1.NetworkTypes, 5u);
    EXPECT_EQ(v1.RecomendedNetworkType, 4u);
    EXPECT_EQ(vmware.versions.Get(0)->RecomendedNetworkType, 0u);  // absent
    ASSERT_EQ(v1.OSes.GetCount(), 3u);
    ASSERT_EQ(v1.OSes.Get(0)->devices.GetCount(), 7u);

    const VmDeviceType_xml_t& cpu = Win7Device(p, 0);
    EXPECT_EQ(cpu.Type, 1u);
    EXPECT_EQ(cpu.MaximalQuantity, 4u);
    // The file gives only the maximum for this device, so 4 is read and 1 is the default; each
    // attribute falls back on its own.
    EXPECT_EQ(cpu.MimimalQuantity, 1u);
    ASSERT_EQ(cpu.subtypes.GetCount(), 3u);
    EXPECT_TRUE(cpu.subtypes.Get(1)->Default);
    EXPECT_TRUE(cpu.subtypes.Get(0)->Supported);  // absent: true
    const VmDeviceType_xml_t& ide = Win7Device(p, 2);
    // The IDE device has neither slot nor quantity attributes in the fixture, so 384, 2 and 2 all
    // come from the defaults of its type. SCSI below has its own, with 16 as the maximum of slots.
    EXPECT_EQ(ide.Slots, 384u);
    EXPECT_EQ(ide.MaximalSlots, 2u);
    EXPECT_EQ(ide.MaximalQuantity, 2u);
    EXPECT_TRUE(ide.Default);
    const VmDeviceType_xml_t& scsi = Win7Device(p, 3);
    EXPECT_EQ(scsi.MaximalSlots, 16u);
    EXPECT_FALSE(scsi.Default);
    EXPECT_FALSE(scsi.subtypes.Get(2)->Supported);
    // Also defaults, and they depend on the type: 3 for network adapters against 128 for hard
    // disks.
    EXPECT_EQ(Win7Device(p, 4).MaximalQuantity, 3u);    // network
    EXPECT_EQ(Win7Device(p, 5).MaximalQuantity, 128u);  // hard disk
    // The defaults for memory are 256 and 1024. The same device under Windows 7 states 512 and
    // 8192, so a mix-up of the two systems would show here.
    EXPECT_EQ(Win2016Memory(p).MimimalQuantity, 256u);
    EXPECT_EQ(Win2016Memory(p).MaximalQuantity, 1024u);
    // An empty attribute takes the type's default.
    const VmDeviceType_xml_t& sata = *v1.OSes.Get(1)->devices.Get(1);
    EXPECT_EQ(sata.Slots, 384u);
    // The neighbouring attribute has a value and keeps it: 4 from the file, not a default.
    EXPECT_EQ(sata.MaximalSlots, 4u);

    // An empty version container is accepted and gives an empty list.
    EXPECT_EQ(p.hypervisors.Get(3)->versions.GetCount(), 0u);
    // Only the lines that say so.
    EXPECT_NE(p2vtest::Log().m_text.find("Configuration file " + path + " has been loaded.\n"),
              std::string::npos);
    // Valid as a check because SetUp emptied the log and this test reads just one file.
    EXPECT_EQ(p2vtest::Log().m_text.find("Error"), std::string::npos);
}

// Each case edits the fixture once; a strict failure fails the whole file.
TEST_F(P2vXmlRead, EditsOfTheFixture) {
    ORV_REQUIRE_TOOL("xmllint");
    // The content is a number, so if the entity were resolved, minMemory would read as a valid 777
    // and the case would succeed instead of failing.
    const std::string secret = Write("777", "secret.txt");
    // Tries two routes to the secret file: x is a general entity that the edited minMemory refers
    // to, and p is a parameter entity that is expanded inside the DOCTYPE itself, before any
    // element is seen. The declaration goes behind the XML declaration and ahead of the root, the
    // only place where XML allows it.
    const std::string doctype = "<!DOCTYPE P2vParameters [<!ENTITY x SYSTEM \"file://" + secret +
                                "\"> <!ENTITY % p SYSTEM \"file://" + secret + "\"> %p;]>\n";
    // All cases but the last are well-formed, so their refusals come from the reader's rules and
    // not from the parser. Numbers are read with their prefix, so 010 is 8 and 0x200 is 512;
    // reading stops at the first character that does not fit, so 512MB is 512 and abc is 0. A
    // comment counts as the element's first content, so 12 wins over the 34 behind it, while an
    // empty or absent element is an error. Names match in any case except that of the root.
    const std::vector<ReadCase> cases = {
        {"root in other case",
         {{"<P2vParameters>", "<p2vparameters>"}, {"</P2vParameters>", "</p2vparameters>"}},
         kBadParam,
         true,
         nullptr},
        {"another root",
         {{"<P2vParameters>", "<Other><P2vParameters>"},
          {"</P2vParameters>", "</P2vParameters></Other>"}},
         kBadParam,
         true,
         nullptr},
        {"other names in any case",
         {{"<P2vOses>", "<P2VOSES>"},
          {"</P2vOses>", "</P2VOSES>"},
          {"<P2vOs Id=\"VIRTUAL_MACHINE_OS_WIN7\">", "<p2vos ID=\"virtual_machine_os_win7\">"},
          {"</maxMemory></P2vOs>", "</maxMemory></p2vos>"}},
         0,
         true,
         [](const P2vParameters_xml_t& p) { EXPECT_EQ(p.OSes.Get(0)->Id, 0x400u); }},
        {"no hypervisors",
         {{"<Hypervisors>", "<Unused>"}, {"</Hypervisors>", "</Unused>"}},
         kBadParam,
         true,
         nullptr},
        {"empty hypervisors",
         {{"<Hypervisor HypervisorId=\"VIRTUAL_MACHINE_TARGET_VMWARE\">", "<!--"},
          {"<Versions/>\n    </Hypervisor>", "-->"}},
         0,
         true,
         [](const P2vParameters_xml_t& p) { EXPECT_EQ(p.hypervisors.GetCount(), 0u); }},
        {"no templates container",
         {{"<VirtualDisksTemplates>", "<X>"}, {"</VirtualDisksTemplates>", "</X>"}},
         kBadParam,
         true,
         nullptr},
        {"hexadecimal",
         {{kWin7MinMemory, "<minMemory>0x200</minMemory>"}},
         0,
         true,
         [](const P2vParameters_xml_t& p) { EXPECT_EQ(Win7MinMemory(p), 512u); }},
        {"octal",
         {{kWin7MinMemory, "<minMemory>010</minMemory>"}},
         0,
         true,
         [](const P2vParameters_xml_t& p) { EXPECT_EQ(Win7MinMemory(p), 8u); }},
        {"no number",
         {{kWin7MinMemory, "<minMemory>abc</minMemory>"}},
         0,
         true,
         [](const P2vParameters_xml_t& p) { EXPECT_EQ(Win7MinMemory(p), 0u); }},
        {"a unit after the number",
         {{kWin7MinMemory, "<minMemory> 512MB</minMemory>"}},
         0,
         true,
         [](const P2vParameters_xml_t& p) { EXPECT_EQ(Win7MinMemory(p), 512u); }},
        {"negative", {{kWin7MinMemory, "<minMemory>-1</minMemory>"}}, kBadParam, true, nullptr},
        {"beyond 31 bits",
         {{kWin7MinMemory, "<minMemory>2147483648</minMemory>"}},
         kBadParam,
         true,
         nullptr},
        {"beyond 63 bits",
         {{"<MinimalSize>1048576</MinimalSize>", "<MinimalSize>9223372036854775808</MinimalSize>"}},
         kBadParam,
         true,
         nullptr},
        {"largest size",
         {{"<MinimalSize>1048576</MinimalSize>", "<MinimalSize>9223372036854775807</MinimalSize>"}},
         0,
         true,
         [](const P2vParameters_xml_t& p) {
             // This is 2 to the power of 63, minus 1, the highest size accepted; the case before
             // it is one higher and is refused.
             EXPECT_EQ(p.templates.Get(0)->MinimalSize, 9223372036854775807u);
         }},
        {"empty element", {{kWin7MinMemory, "<minMemory></minMemory>"}}, kBadParam, true, nullptr},
        {"missing element", {{kWin7MinMemory, ""}}, kBadParam, true, nullptr},
        {"a comment first",
         {{kWin7MinMemory, "<minMemory><!--12-->34</minMemory>"}},
         0,
         true,
         [](const P2vParameters_xml_t& p) { EXPECT_EQ(Win7MinMemory(p), 12u); }},
        {"CDATA",
         {{kWin7MinMemory, "<minMemory><![CDATA[640]]></minMemory>"},
          {kVmwareV1Name, "<LogName><![CDATA[W <10>]]></LogName>"}},
         0,
         true,
         [](const P2vParameters_xml_t& p) {
             // CDATA counts as ordinary text, for numbers as for names.
             EXPECT_EQ(Win7MinMemory(p), 640u);
             // Inside CDATA the angle brackets are plain characters and have to arrive unchanged.
             EXPECT_STREQ(VmwareV1(p).LogName, "W <10>");
         }},
        {"memory device on two lines",
         {{"<Device Type=\"VIRTUAL_MACHINE_DEVICE_MEMORY\"/>\n              <Device "
           "Type=\"VIRTUAL_MACHINE_DEVICE_SATA\"",
           "<Device Type=\"VIRTUAL_MACHINE_DEVICE_MEMORY\">\n</Device><Device "
           "Type=\"VIRTUAL_MACHINE_DEVICE_SATA\""}},
         kBadParam,
         true,
         nullptr},
        {"a comment in a hard disk",
         {{"<Device Type=\"VIRTUAL_MACHINE_DEVICE_HARDDISK\"></Device>",
           "<Device Type=\"VIRTUAL_MACHINE_DEVICE_HARDDISK\"><!-- --></Device>"}},
         kBadParam,
         true,
         nullptr},
        {"an option behind a space",
         {{"<Option>P2V_FLAG_FLAT</Option>", "<Option> P2V_FLAG_FLAT</Option>"}},
         kBadParam,
         true,
         nullptr},
        {"an option in lower case",
         {{"<Option>P2V_FLAG_FLAT</Option><Option>P2V_FLAG_SPLIT</Option>",
           "<Option>p2v_flag_flat</Option>"}},
         0,
         true,
         [](const P2vParameters_xml_t& p) { EXPECT_EQ(p.templates.Get(0)->WizzardOptions, 1u); }},
        {"an empty option",
         {{"<Option>P2V_FLAG_FLAT</Option>", "<Option/>"}},
         kBadParam,
         true,
         nullptr},
        {"a SCSI variant of an IDE device",
         {{"<DeviceSubtype Default=\"true\">VIRTUAL_MACHINE_DEVICE_IDE_PIIX4</DeviceSubtype>",
           "<DeviceSubtype>VIRTUAL_MACHINE_DEVICE_SCSI_BUSLOGIC</DeviceSubtype>"}},
         kBadParam,
         true,
         nullptr},
        {"two names, other elements",
         {{kVmwareV1Name, "<Note>x</Note><LogName>First</LogName><LogName>Second</LogName>"}},
         0,
         true,
         [](const P2vParameters_xml_t& p) { EXPECT_STREQ(VmwareV1(p).LogName, "First"); }},
        {"long texts",
         {{kVmwareV1Name, "<LogName>" + std::string(50, 'n') + "</LogName>"},
          {"<Extention>.vmdk</Extention>", "<Extention>.abcdef</Extention>"}},
         0,
         true,
         [](const P2vParameters_xml_t& p) {
             // Fifty characters go in and forty are kept: an overlong text is cut, and the read
             // still succeeds.
             EXPECT_EQ(std::string(VmwareV1(p).LogName), std::string(40, 'n'));
             // Seven characters including the dot, cut to six.
             EXPECT_STREQ(p.templates.Get(0)->Extention, ".abcde");
         }},
        {"characters, not bytes",
         {{"<Extention>.vmdk</Extention>",
           "<Extention>\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9"
           "\xC3\xA9\xC3\xA9</Extention>"}},
         0,
         true,
         [](const P2vParameters_xml_t& p) {
             // Each letter takes two bytes in UTF-8. Seven go in and six come out, which is 12
             // bytes; a limit of six bytes would have left three letters.
             EXPECT_STREQ(p.templates.Get(0)->Extention,
                          "\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9");
         }},
        {"a boolean in capitals",
         {{"Default=\"true\"><DeviceSubtype>", "Default=\"TRUE\"><DeviceSubtype>"}},
         0,
         true,
         [](const P2vParameters_xml_t& p) {
             // The edit needs the subtype directly behind the attribute, without a line break,
             // which holds only for the IDE device of the first version. That is device 1 there,
             // after memory. TRUE is accepted, while yes in the next case is refused.
             EXPECT_TRUE(
                 p.hypervisors.Get(0)->versions.Get(0)->OSes.Get(0)->devices.Get(1)->Default);
         }},
        {"a boolean as yes",
         {{"Default=\"true\"><DeviceSubtype>", "Default=\"yes\"><DeviceSubtype>"}},
         kBadParam,
         true,
         nullptr},
        {"an unknown device type",
         {{"VIRTUAL_MACHINE_DEVICE_CDROM", "VIRTUAL_MACHINE_DEVICE_USB"}},
         kBadParam,
         true,
         nullptr},
        {"an external entity is not read",
         {{"<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n",
           "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n" + doctype},
          {kWin7MinMemory, "<minMemory>&x;</minMemory>"}},
         kBadParam,
         true,
         nullptr},
        {"not XML", {{"</P2vParameters>", "</P2vParam>"}}, kRead, false, nullptr},
    };
    for (const ReadCase& c : cases) {
        SCOPED_TRACE(c.name);
        // Without this, the error line of an earlier case could pass for the one expected below.
        p2vtest::Log().m_text.clear();
        // Starts from the untouched fixture each time, so the edits of one case never reach the
        // next, although all of them use the same file name.
        const std::string path = Write(Edit(BaseXml(), c.edits));
        std::string out;
        // Only zero or nonzero matters here, because xmllint has several nonzero codes for
        // different failures.
        EXPECT_EQ(p2vtest::Xmllint(path, &out) == 0, c.wellFormed) << out;
        // A new target for each case, so a value left by the previous read cannot pass for a
        // result of this one.
        P2vParameters_xml_t p;
        EXPECT_EQ(ReadXmlConfig(path.c_str(), &p), c.code) << p2vtest::Log().m_text;
        const std::string& log = p2vtest::Log().m_text;
        // Checked whether or not the read succeeds: the secret must not slip out through an error
        // line that quotes the offending value.
        EXPECT_EQ(log.find("777"), std::string::npos);
        // The function is tested too, because calling an empty std::function throws.
        if (c.code == 0 && c.check) {
            c.check(p);
        }
        // The malformed file ends in kRead and is not held to this message.
        if (c.code == kBadParam) {
            // The failure is told with its place.
            EXPECT_NE(log.find("]Error in p2v DB."), std::string::npos) << log;
        }
    }
}

TEST_F(P2vXmlRead, FilesThatCannotBeRead) {
    P2vParameters_xml_t p;
    // Null is refused as an argument, whereas the empty string below is a path that leads to no
    // file and gets the code for reading.
    EXPECT_EQ(ReadXmlConfig(nullptr, &p), kBadParam);
    EXPECT_NE(
        p2vtest::Log().m_text.find("]Error in p2v DB. Configuration file is not specified!\n"),
        std::string::npos);
    EXPECT_EQ(ReadXmlConfig((m_dir / "none.xml").c_str(), &p), kRead);
    EXPECT_EQ(ReadXmlConfig("", &p), kRead);
    // A file of zero bytes has no root element and so is not XML.
    EXPECT_EQ(ReadXmlConfig(Write("").c_str(), &p), kRead);
    EXPECT_EQ(ReadXmlConfig(m_dir.path().c_str(), &p), kRead);  // a folder
    // An XML declaration and a comment without any element: a document needs exactly one root, so
    // this fails in the parser and not at the check of the root's name.
    EXPECT_EQ(ReadXmlConfig(Write("<?xml version=\"1.0\"?>\n<!-- only -->\n").c_str(), &p), kRead);
    // A compressed database is not inflated: the file is read as it is.
    const std::string plain = Write(BaseXml(), "plain.xml");
    // The -c option leaves plain.xml in place and sends the packed bytes to the new file. libxml2
    // built with zlib inflates such files when it opens them by name, so a reader relying on that
    // would succeed here.
    ASSERT_EQ(plat::testing::RunShell("gzip -c " + plat::testing::Quote(plain) + " > " +
                                      plat::testing::Quote(m_dir / "packed.xml")),
              0);
    EXPECT_EQ(ReadXmlConfig((m_dir / "packed.xml").c_str(), &p), kRead);
    // The network is never asked.
    EXPECT_EQ(ReadXmlConfig("http://127.0.0.1:9/p2vdb.xml", &p), kRead);
    // The log is not cleared within this test, so it still holds the lines of the earlier read of
    // none.xml.
    const std::string& log = p2vtest::Log().m_text;
    // This line is written even for a file that does not exist, so it announces an attempt; the
    // outcome follows in a line of its own, checked next.
    EXPECT_NE(log.find("Load configuration file " + (m_dir / "none.xml") + " ...\n"),
              std::string::npos);
    EXPECT_NE(log.find("Error in p2v DB. Load configuration file '" + (m_dir / "none.xml") +
                       "' failed!\n"),
              std::string::npos);
}

// The deserializers on their own: a list clears what its target held, a mask
// ORs its items, the general lookups search as deep as asked.
TEST_F(P2vXmlRead, DeserializersOnTheirOwn) {
    // One c lies inside b inside a, and a C is a direct child of the root. Their x values, 1 and
    // 2, show which of them a lookup has found.
    const std::string text =
        "<r><a><b><c x='1'/></b></a><C X='2'>t</C><m><Flag>VIRTUAL_MACHINE_FLAG_EFI</Flag>"
        "<other/><FLAG>virtual_machine_flag_bios</FLAG></m></r>";
    xmlDocPtr doc =
        xmlReadMemory(text.data(), int(text.size()), "mem.xml", "UTF-8", XML_PARSE_NONET);
    ASSERT_NE(doc, nullptr);
    xmlNode* root = xmlDocGetRootElement(doc);
    // Depth 0 covers only the direct children, and case is ignored, so the result is the C with 2.
    // In libxml2 an attribute keeps its value in a text node below it, hence the step through
    // children.
    EXPECT_EQ(LookupXmlNodeByName(root, "c", 0)->properties->children->content[0], '2');
    // One level more reaches b but not yet the c inside it, so the answer remains the same node.
    EXPECT_EQ(LookupXmlNodeByName(root, "c", 1), LookupXmlNodeByName(root, "C", 0));
    xmlNode* a = P2vFindChildElement(root, "a");
    // The only direct child of a is b; its c comes into reach with depth 1, as the next check
    // shows.
    EXPECT_EQ(LookupXmlNodeByName(a, "c", 0), nullptr);
    ASSERT_NE(LookupXmlNodeByName(a, "c", 1), nullptr);
    EXPECT_NE(LookupXmlPropertyByName(LookupXmlNodeByName(a, "c", 1), "X"), nullptr);
    // A null start gives null at any depth, so the result of one lookup can be fed to the next.
    EXPECT_EQ(LookupXmlNodeByName(nullptr, "c", 3), nullptr);

    FlagsMaskDeserializer<uint32_t,
                          SimpleTypeDeserializer<uint32_t, xmlNode, VmFlagExtractorFromStr>>
        mask;
    // The item name has to be set before the call, since it decides which children count. Lower
    // case matches both Flag and FLAG here, and the other element between them is passed over
    // without an error.
    std::snprintf(mask.itemName, sizeof mask.itemName, "flag");
    uint32_t m = 0;
    EXPECT_TRUE(mask(P2vFindChildElement(root, "m"), m));
    // Both flags have to be in: 1 | 2 = 3.
    EXPECT_EQ(m, 3u);
    // A container that was not found, passed on as null, is a failure and not an empty mask.
    EXPECT_FALSE(mask(nullptr, m));

    const std::string oses =
        "<P2vOses><P2vOs Id='VIRTUAL_MACHINE_OS_WIN10'><minMemory>1</minMemory><recMemory>2"
        "</recMemory><maxMemory>3</maxMemory></P2vOs><x/></P2vOses>";
    xmlDocPtr listDoc =
        xmlReadMemory(oses.data(), int(oses.size()), "oses.xml", "UTF-8", XML_PARSE_NONET);
    ASSERT_NE(listDoc, nullptr);
    ListDeserializer<P2vOs_xml_t, ComplexTypeDeserializer<P2vOs_xml_t>> list;
    std::snprintf(list.itemName, sizeof list.itemName, "P2vOs");
    PtrsList<P2vOs_xml_t> target;
    // Two entries are put in beforehand so that clearing can be seen: one item read must leave a
    // count of 1, where plain appending would give 3.
    target.AddTail(new P2vOs_xml_t());
    target.AddTail(new P2vOs_xml_t());
    EXPECT_TRUE(list(xmlDocGetRootElement(listDoc), target));
    ASSERT_EQ(target.GetCount(), 1u);
    // The one P2vOs of the document; the x element next to it has another name and is skipped.
    EXPECT_EQ(target.Get(0)->Id, 0x80000u);
    EXPECT_EQ(target.Get(0)->maxMemory, 3u);
    std::snprintf(list.itemName, sizeof list.itemName, "x");  // an item that is no P2vOs
    // Now the x element is the item, and it has neither the id nor the memory values, so its
    // failure fails the whole list.
    EXPECT_FALSE(list(xmlDocGetRootElement(listDoc), target));
    // The entry from the successful call is gone as well, so after a failure a caller must not
    // count on the earlier content.
    EXPECT_EQ(target.GetCount(), 0u);
    // Frees every node of this document, so it comes after the last use of its root.
    xmlFreeDoc(listDoc);

    FromStrExtractor<int> toInt;
    int i = 0;
    EXPECT_TRUE(toInt("-0x10", i));
    // Sign and hexadecimal prefix work together in a signed type: minus 16.
    EXPECT_EQ(i, -16);
    FromStrExtractor<unsigned long long> toU64;
    unsigned long long u = 1;
    // The strtoull of the C library would take this and wrap it to a huge number; the extractor
    // refuses the sign for unsigned types instead.
    EXPECT_FALSE(toU64("-5", u));
    EXPECT_FALSE(toU64(nullptr, u));
    // Comes last because root, a and all the nodes found above point into this document.
    xmlFreeDoc(doc);
}

}  // namespace
