// The configuration request of act 358 against the tools people trust: the
// VMware machine read back key by key, every XML format through xmllint,
// every named disk (made by qemu-img create) read by qemu-img info; records
// that reach outside the act's length refused with nothing written.
#include <dirent.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <string>
#include <vector>

#include <libxml/parser.h>
#include <libxml/tree.h>
#include <libxml/xpath.h>

#include "enginetest/posix_file_io.h"
#include "orv/acts.h"
#include "runtime/services.h"
#include "testing/tools.h"
#include "winfix/vm_request.h"

namespace {

using Rec = _VIRTUAL_MACHINE_CREATE_CONFIG;
using plat::testing::Quote;
using plat::testing::ReadFile;
using plat::testing::RunShell;
using plat::testing::TempDir;

// Stands in the record for "none": a device without a parent or a file, and a machine without a
// name.
constexpr uint32_t kNone = 0xFFFFFFFF;

// One device of a request. parent is an index into Request::devices and file an index into
// Request::strings, so inserting a device or a string shifts what later entries refer to. The
// defaults let a short initialiser such as {4, 2} mean a device with no parent, no file and no
// size.
struct Dev {
    uint32_t kind;
    uint32_t subtype = 0;
    uint32_t parent = kNone;
    uint32_t value = 0;
    uint32_t file = kNone;
    uint64_t size = 0;
};

// Copies bytes because at need not be a multiple of four: string entries of odd length precede
// other fields. The vector must already reach past at + 4, since nothing here grows it.
void Put32(std::vector<uint8_t>& b, size_t at, uint32_t v) {
    std::memcpy(b.data() + at, &v, 4);
}

void Put64(std::vector<uint8_t>& b, size_t at, uint64_t v) {
    std::memcpy(b.data() + at, &v, 8);
}

// A request record: the machine description right after the fixed part,
// the devices, then the string table, then the name.
struct Request {
    uint32_t target = 1;
    uint32_t version = 8;
    uint32_t format = 1;
    std::string folder;
    uint32_t os = 0x100;  // Windows 7
    uint32_t flags = 0;
    const char* name = "machine";
    std::vector<Dev> devices;
    std::vector<std::string> strings;

    // Must stay sizeof(Rec), because Build reserves exactly the fixed part plus 32 bytes for the
    // description before it appends the tables.
    size_t machine = sizeof(Rec);
    size_t deviceAt = 0;  // from the description's byte 32
    size_t stringAt = 0;
    size_t nameAt = 0;

    // Lays the record out by appending and notes where each table begins in deviceAt, stringAt and
    // nameAt. Code that patches a built record needs those members, so Build has to run first; it
    // may be called again for a fresh copy.
    std::vector<uint8_t> Build() {
        std::vector<uint8_t> b(sizeof(Rec) + 32);
        Put32(b, Rec::kOffApplicationCode, target);
        Put32(b, Rec::kOffVersionCode, version);
        Put32(b, Rec::kOffFormat, format);
        Put32(b, Rec::kOffMachineOffset, uint32_t(machine));
        // Copies the terminating NUL as well. The length is not checked here, so the folder has to
        // fit the record's path field.
        std::memcpy(b.data() + Rec::kOffFilePath, folder.c_str(), folder.size() + 1);
        const size_t base = machine + 32;
        deviceAt = b.size() - base;
        for (const Dev& d : devices) {
            const size_t at = b.size();
            // Growing the vector fills the new bytes with zero, so device fields not set below
            // read as zero.
            b.resize(at + Rec::kDeviceSize);
            Put32(b, at + Rec::kDeviceType, d.kind);
            Put32(b, at + Rec::kDeviceSubtype, d.subtype);
            Put32(b, at + Rec::kDeviceParentIndex, d.parent);
            Put32(b, at + Rec::kDeviceValue, d.value);
            Put32(b, at + Rec::kDeviceFileIndex, d.file);
            Put64(b, at + Rec::kDeviceCapacity, d.size);
            // Makes the first GUID byte nonzero, from 0x40 to 0x4F by the low four bits of the
            // device's offset. It is not a unique number.
            b[at + Rec::kDeviceGuid] = uint8_t(0x40 + (at & 0xF));
        }
        stringAt = b.size() - base;
        // s has to be a reference into strings, as its index is found from its address. An
        // eight-byte string at index 0 is stored with length 8, the same string at index 1 with
        // length 9 and its NUL, so readers meet both forms.
        for (const std::string& s : strings) {
            const size_t at = b.size();
            // A length and the bytes; every other entry counts a NUL too.
            const size_t n = s.size() + (&s - strings.data()) % 2;
            b.resize(at + 4 + n);
            Put32(b, at, uint32_t(n));
            std::memcpy(b.data() + at + 4, s.c_str(), n);
        }
        nameAt = b.size() - base;
        // The name comes last, so the record's final byte is its NUL; a case of the refused
        // records relies on this. With a null name nothing is appended and the offset below
        // becomes kNone.
        if (name != nullptr) {
            b.insert(b.end(), name, name + std::strlen(name) + 1);
        }
        // The description is filled in last because its three offsets are known only after the
        // tables have been appended.
        Put32(b, machine + Rec::kMachineOperatingSystem, os);
        Put32(b, machine + Rec::kMachineBootMode, flags);
        Put32(b, machine + Rec::kMachineDeviceCount, uint32_t(devices.size()));
        Put32(b, machine + Rec::kMachineDeviceOffset, uint32_t(deviceAt));
        Put32(b, machine + Rec::kMachineStringsOffset, uint32_t(stringAt));
        Put32(b, machine + Rec::kMachineNameOffset, name != nullptr ? uint32_t(nameAt) : kNone);
        return b;
    }
};

// The call answers in the caller's own buffer: the path of the saved file begins at byte 4. An
// empty string means that no path was returned. The scan ends after 1024 bytes even if no NUL is
// found.
std::string SavedPath(const std::vector<uint8_t>& b) {
    return std::string(reinterpret_cast<const char*>(b.data() + 4),
                       strnlen(reinterpret_cast<const char*>(b.data() + 4), 1024));
}

// The first four bytes hold the result flags after a call. Bit 0 is expected where the machine's
// folder is there, and the whole word is zero after a run that only builds.
uint32_t ResultFlags(const std::vector<uint8_t>& b) {
    uint32_t v = 0;
    std::memcpy(&v, b.data(), 4);
    return v;
}

// A .vmx file as `key = "value"` lines with CR LF, the |xx codes decoded;
// false for a line of any other form or a key given twice.
bool ParseVmx(const std::string& text, std::map<std::string, std::string>* keys) {
    size_t at = 0;
    while (at < text.size()) {
        const size_t end = text.find("\r\n", at);
        // The last line needs its CR LF too; text left over without one fails the parse.
        if (end == std::string::npos) {
            return false;
        }
        const std::string line = text.substr(at, end - at);
        at = end + 2;
        const size_t eq = line.find(" = \"");
        // The shortest accepted line is an empty value such as a = "", where eq is 1 and the size
        // is 6. Without the size check the opening quote could pass for the closing one, and the
        // length computed below would wrap around.
        if (eq == std::string::npos || eq == 0 || line.size() < eq + 5 || line.back() != '"') {
            return false;
        }
        const std::string raw = line.substr(eq + 4, line.size() - eq - 5);
        std::string value;
        for (size_t i = 0; i < raw.size(); ++i) {
            // A bar followed by two characters is a hex code, so |22 becomes a double quote. A bar
            // too close to the end for two digits is kept as it stands.
            if (raw[i] == '|' && i + 2 < raw.size()) {
                value += char(std::stoi(raw.substr(i + 1, 2), nullptr, 16));
                i += 2;
            } else {
                value += raw[i];
            }
        }
        // A plain assignment would hide a repeated key by overwriting the first value, so the
        // result of emplace is checked.
        if (!keys->emplace(line.substr(0, eq), value).second) {
            return false;
        }
    }
    return true;
}

// The string values of the nodes an XPath expression selects, read by
// libxml2.
std::vector<std::string> XPathStrings(const std::string& path, const std::string& expression) {
    std::vector<std::string> values;
    xmlDocPtr doc = xmlReadFile(path.c_str(), nullptr,
                                XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING);
    // A file that does not parse gives the same empty list as an expression without a match, so
    // callers must expect at least one value for the test to mean something.
    if (doc == nullptr) {
        return values;
    }
    xmlXPathContextPtr context = xmlXPathNewContext(doc);
    xmlXPathObjectPtr set =
        context != nullptr
            ? xmlXPathEvalExpression(reinterpret_cast<const xmlChar*>(expression.c_str()), context)
            : nullptr;
    // An expression that yields a number or a string instead of nodes also gives an empty list.
    if (set != nullptr && set->type == XPATH_NODESET && set->nodesetval != nullptr) {
        for (int i = 0; i < set->nodesetval->nodeNr; ++i) {
            // libxml2 returns a newly allocated string, which has to be released with xmlFree
            // after the copy.
            xmlChar* text = xmlNodeGetContent(set->nodesetval->nodeTab[i]);
            values.emplace_back(text != nullptr ? reinterpret_cast<const char*>(text) : "");
            xmlFree(text);
        }
    }
    // The selected nodes belong to the document, so the result and the context are freed before
    // it.
    xmlXPathFreeObject(set);
    xmlXPathFreeContext(context);
    xmlFreeDoc(doc);
    return values;
}

// A parse failure is recorded against the test, but the keys read up to that point are still
// returned. Callers look keys up with operator[], so a missing key reads as an empty string.
std::map<std::string, std::string> VmxKeys(const std::string& path) {
    std::map<std::string, std::string> keys;
    EXPECT_TRUE(ParseVmx(ReadFile(path), &keys)) << path;
    return keys;
}

// Appends the path of each entry that is not a directory, at any depth and in no particular order.
// A folder that cannot be opened adds nothing, and directories themselves are not listed.
void Walk(const std::string& folder, std::vector<std::string>* files) {
    DIR* dir = opendir(folder.c_str());
    if (dir == nullptr) {
        return;
    }
    while (dirent* e = readdir(dir)) {
        const std::string name = e->d_name;
        if (name == "." || name == "..") {
            continue;
        }
        const std::string path = folder + "/" + name;
        struct stat st;
        // lstat does not follow symbolic links, so a link to a directory is listed as a file and
        // cannot lead the recursion in a circle.
        if (lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
            Walk(path, files);
        } else {
            files->push_back(path);
        }
    }
    closedir(dir);
}

// A reference as a reader of the format takes it: absolute, or relative to
// the configuration's own folder, either separator.
std::string Resolve(std::string reference, const std::string& base) {
    for (char& c : reference) {
        c = c == '\\' ? '/' : c;
    }
    if (reference.rfind("file://", 0) == 0) {
        reference = reference.substr(7);
    }
    std::string path =
        !reference.empty() && reference[0] == '/' ? reference : base + "/" + reference;
    char real[PATH_MAX];
    // realpath removes ".." and links but needs an existing file, so a reference to nothing comes
    // back empty and cannot equal the expected disk.
    return realpath(path.c_str(), real) != nullptr ? std::string(real) : std::string();
}

// Brings the expected path to the same form as Resolve, so that a temporary folder reached through
// a link still compares equal. Unlike Resolve it returns the path unchanged on failure.
std::string Real(const std::string& path) {
    char real[PATH_MAX];
    return realpath(path.c_str(), real) != nullptr ? std::string(real) : path;
}

std::string Directory(const std::string& path) {
    return path.substr(0, path.rfind('/'));
}

// The format is given outright so that qemu-img does not probe for it; a disk of another kind than
// the configuration implies should fail here.
bool QemuReads(const std::string& path, const std::string& format) {
    std::string out;
    return RunShell("qemu-img info -f " + format + " " + Quote(path), &out) == 0;
}

// The image is 1 MiB whatever capacity the request states. The assertion leaves just this helper:
// the calling test is marked as failed but carries on.
void QemuCreate(const std::string& path, const std::string& format) {
    std::string out;
    ASSERT_EQ(RunShell("mkdir -p " + Quote(Directory(path)) + " && qemu-img create -q -f " +
                           format + " " + Quote(path) + " 1M",
                       &out),
              0)
        << out;
}

// The engine's registry finds the host file service.
class VmRequest : public ::testing::Test {
protected:
    // The service is shared by the whole suite and is therefore a static member, outliving the
    // single test objects. VmRequestFormat inherits this set-up; the VmRequestText tests do
    // without it because they call functions on text and numbers alone.
    static void SetUpTestSuite() { SetEngineFileService(&s_files); }
    static void TearDownTestSuite() { SetEngineFileService(nullptr); }
    static testing_fileio::PosixFileIo s_files;
};
testing_fileio::PosixFileIo VmRequest::s_files;

// One IDE controller with three disks: one beside the configuration, one
// a level up, one in a sub-folder.
Request ThreeDisks(const std::string& folder, const std::vector<std::string>& disks) {
    Request q;
    q.folder = folder;
    // Positions matter here. The controller is device 2, which the disks name as their parent, and
    // their file indexes 0 to 2 need three entries in disks. The refused-record cases also patch
    // devices 3 and 5 by position.
    q.devices = {
        {1, 0, kNone, 1},        {2, 0, kNone, 512},         {4, 2},
        {128, 0, 2, 3, 0, 1000}, {128, 0, 2, 3, 1, 1 << 20}, {128, 0, 2, 3, 2, 65537},
    };
    q.strings = disks;
    return q;
}

TEST_F(VmRequest, VmwareMachineGetsItsControllersAndCdrom) {
    ORV_REQUIRE_TOOL("qemu-img");
    TempDir dir;
    const std::string folder = dir / "vm";
    const std::vector<std::string> disks = {folder + "/one.vmdk", dir / "two.vmdk",
                                            folder + "/sub/three.vmdk"};
    for (const std::string& d : disks) {
        QemuCreate(d, "vmdk");
    }
    Request q = ThreeDisks(folder, disks);
    std::vector<uint8_t> b = q.Build();
    // The third argument asks for a build without saving and the fourth leaves the CD-ROM out;
    // both are off here.
    ASSERT_EQ(VrdVm_CreateVMCfg(b.data(), b.size(), false, false), 0u);
    EXPECT_EQ(ResultFlags(b) & 1, 1u) << "the folder exists";
    const std::string saved = SavedPath(b);
    EXPECT_EQ(saved, folder + "/vm.vmx") << "named after its folder";
    std::map<std::string, std::string> keys = VmxKeys(saved);
    // The request's version is an index: 8 stands for hardware version 11, as the HardwareVersions
    // test spells out.
    EXPECT_EQ(keys["virtualHW.version"], "11");
    EXPECT_EQ(keys["displayName"], "machine");
    EXPECT_EQ(keys["memsize"], "512");
    // Names relative to the folder, the third disk on the second controller.
    const std::map<std::string, std::string> expected = {
        {"ide0:0", "one.vmdk"}, {"ide0:1", "..\\two.vmdk"}, {"ide1:0", "sub\\three.vmdk"}};
    // The map iterates as ide0:0, ide0:1, ide1:0, which is the order of disks, so a running index
    // pairs each slot with its image. The second disk of a controller takes unit 1 and the third
    // moves on to the next controller.
    size_t i = 0;
    for (const auto& [slot, name] : expected) {
        EXPECT_EQ(keys[slot + ".present"], "TRUE") << slot;
        EXPECT_EQ(keys[slot + ".fileName"], name) << slot;
        const std::string file = Resolve(keys[slot + ".fileName"], Directory(saved));
        EXPECT_EQ(file, Real(disks[i++])) << slot;
        EXPECT_TRUE(QemuReads(file, "vmdk")) << file;
    }
    // The request lists no CD-ROM; the writer adds it in the first free slot after the three
    // disks.
    EXPECT_EQ(keys["ide1:1.present"], "TRUE");
    EXPECT_NE(keys["ide1:1.deviceType"].find("cdrom"), std::string::npos)
        << keys["ide1:1.deviceType"];
    EXPECT_EQ(keys.count("ide2:0.present"), 0u);
}

// The three disks are never created here, so a request does not depend on its images being
// present.
TEST_F(VmRequest, NoCdromAndTestOnly) {
    TempDir dir;
    const std::string folder = dir / "vm";
    Request q = ThreeDisks(folder, {folder + "/a.vmdk", folder + "/b.vmdk", folder + "/c.vmdk"});
    std::vector<uint8_t> b = q.Build();
    // Built, not saved: the folder stays as it was, missing.
    ASSERT_EQ(VrdVm_CreateVMCfg(b.data(), b.size(), true, false), 0u);
    EXPECT_EQ(ResultFlags(b), 0u);
    EXPECT_EQ(SavedPath(b), "");
    struct stat st;
    EXPECT_NE(stat(folder.c_str(), &st), 0);

    // The call writes its answer over the start of the record, so the second run starts from a new
    // one. The folder is still missing, and this run has to create it.
    b = q.Build();
    ASSERT_EQ(VrdVm_CreateVMCfg(b.data(), b.size(), false, true), 0u);
    std::map<std::string, std::string> keys = VmxKeys(SavedPath(b));
    EXPECT_EQ(keys["ide1:0.fileName"], "c.vmdk");
    for (const auto& [key, value] : keys) {
        EXPECT_EQ(value.find("cdrom"), std::string::npos) << key;
    }
}

// Each other writer: the files it saves pass xmllint, the disk it names is
// the one qemu-img made and reads.
struct FormatCase {
    // Becomes the last part of the test's name, so it must be unique and made of letters, digits
    // or underscores.
    const char* name;
    uint32_t format;
    uint32_t target;
    uint32_t version;
    // The value field of the disk device, which has to agree with the image type: in this table 3
    // goes with VMDK, 4 with VHD and VHDX, and 6 with VDI.
    uint32_t diskValue;
    const char* qemuFormat;
    const char* extension;
};

// The format values are single bits; bit 0, the VMware format, has its own tests above.
const FormatCase kFormats[] = {
    {"vmc", 2, 8, 1, 4, "vpc", "vhd"},     {"ovf09", 4, 4, 0, 3, "vmdk", "vmdk"},
    {"ovf10", 8, 4, 1, 3, "vmdk", "vmdk"}, {"exp", 16, 8, 0, 4, "vpc", "vhd"},
    {"vbox", 32, 32, 0, 6, "vdi", "vdi"},  {"hyperv", 64, 8, 2, 4, "vhdx", "vhdx"},
};

class VmRequestFormat : public VmRequest, public ::testing::WithParamInterface<FormatCase> {};

TEST_P(VmRequestFormat, SavedFilesPassXmllintAndNameTheDisk) {
    const FormatCase& c = GetParam();
    ORV_REQUIRE_TOOL("xmllint", "qemu-img");
    TempDir dir;
    const std::string folder = dir / "vm";
    const std::string disk = folder + "/disk." + c.extension;
    QemuCreate(disk, c.qemuFormat);
    Request q;
    q.folder = folder;
    q.format = c.format;
    q.target = c.target;
    q.version = c.version;
    q.devices = {{1, 0, kNone, 1},
                 {2, 0, kNone, 512},
                 {4, 2},
                 {128, 0, 2, c.diskValue, 0, 1 << 20},
                 {32, 4, kNone, 1}};
    q.strings = {disk};
    std::vector<uint8_t> b = q.Build();
    ASSERT_EQ(VrdVm_CreateVMCfg(b.data(), b.size(), false, false), 0u);
    const std::string saved = SavedPath(b);
    struct stat st;
    ASSERT_EQ(stat(saved.c_str(), &st), 0) << saved;
    std::vector<std::string> files;
    // The walk covers the whole folder, so extra files and sub-folders that a writer creates are
    // checked along with the path it returned.
    Walk(folder, &files);
    int xml = 0;
    int references = 0;
    for (const std::string& f : files) {
        // Comparing text is enough because Walk joins folder and name with a slash exactly as disk
        // was built.
        if (f == disk) {
            continue;
        }
        // Every file the writer saved is XML (a UTF-16 one starts with its mark).
        const std::string head = ReadFile(f).substr(0, 2);
        // An empty file fails here as well: indexing an empty string at 0 gives a NUL. The two
        // marks are UTF-16 little-endian and the first two bytes of the UTF-8 one.
        EXPECT_TRUE(head[0] == '<' || head == "\xFF\xFE" || head == "\xEF\xBB") << f;
        std::string out;
        EXPECT_EQ(RunShell("xmllint --noout " + Quote(f), &out), 0) << f << ": " << out;
        // Warnings count as failures too, even when xmllint exits with 0.
        EXPECT_EQ(out, "") << f;
        ++xml;
        const std::string expression =
            "//@*[contains(., 'disk.')] | //text()[contains(., 'disk.')]";
        // Any attribute or text containing "disk." is taken for a reference. It is resolved
        // against the folder of the file that holds it and then, if that finds nothing, against
        // the machine's folder, as a file may lie in a sub-folder.
        for (const std::string& reference : XPathStrings(f, expression)) {
            ++references;
            const std::string file = Resolve(reference, Directory(f));
            const std::string fromFolder = Resolve(reference, folder);
            const std::string found = !file.empty() ? file : fromFolder;
            EXPECT_EQ(found, Real(disk)) << f << ": " << reference;
            EXPECT_TRUE(QemuReads(found, c.qemuFormat)) << reference;
        }
    }
    // Without these two counts the loops would pass when there was nothing to check.
    EXPECT_GT(xml, 0);
    EXPECT_GT(references, 0) << "the disk is named";
}

INSTANTIATE_TEST_SUITE_P(Formats, VmRequestFormat, ::testing::ValuesIn(kFormats),
                         [](const ::testing::TestParamInfo<FormatCase>& info) {
                             return info.param.name;
                         });

// A VirtualBox IDE controller takes four devices: three disks and the
// CD-ROM stay on the one controller of the request.
TEST_F(VmRequest, VirtualBoxControllerTakesFour) {
    TempDir dir;
    const std::string folder = dir / "vm";
    Request q = ThreeDisks(folder, {folder + "/a.vdi", folder + "/b.vdi", folder + "/c.vdi"});
    q.format = 32;
    q.target = 32;
    q.version = 0;
    // Turns the VMDK value of the shared request into the VDI one.
    for (Dev& d : q.devices) {
        d.value = d.kind == 128 ? 6 : d.value;
    }
    std::vector<uint8_t> b = q.Build();
    ASSERT_EQ(VrdVm_CreateVMCfg(b.data(), b.size(), false, false), 0u);
    const std::string saved = SavedPath(b);
    // Matching by local-name spares registering the document's namespace. The same disks and
    // CD-ROM fill two controllers in the VMware format, which holds two devices on each.
    EXPECT_EQ(XPathStrings(saved, "//*[local-name()='StorageController']/@name").size(), 1u);
    EXPECT_EQ(XPathStrings(saved, "//*[local-name()='AttachedDevice']/@type").size(), 4u);
    EXPECT_EQ(XPathStrings(saved, "//*[local-name()='AttachedDevice'][@type='DVD']/@type").size(),
              1u);
}

// The guest OS is left out where the VMware version cannot take it.
TEST_F(VmRequest, GuestOsOfAnOlderVmwareVersion) {
    TempDir dir;
    auto guest = [&](uint32_t version, uint32_t os) {
        Request q;
        // Each combination gets its own folder, so a configuration from an earlier call cannot be
        // read by mistake.
        q.folder = dir / ("v" + std::to_string(version) + "_" + std::to_string(os));
        q.version = version;
        q.os = os;
        q.devices = {{1, 0, kNone, 1}, {2, 0, kNone, 256}, {4, 0}};
        std::vector<uint8_t> b = q.Build();
        // EXPECT is needed in this lambda, since ASSERT returns without a value and the lambda
        // returns a string.
        EXPECT_EQ(VrdVm_CreateVMCfg(b.data(), b.size(), false, true), 0u);
        std::map<std::string, std::string> keys = VmxKeys(SavedPath(b));
        return keys["guestOS"];
    };
    // Serves as the baseline for the comparisons below, so the test does not depend on the text
    // written for an unnamed system.
    const std::string other = guest(6, 0);  // no OS bit
    EXPECT_NE(guest(6, 0x2000), other) << "version 6 takes Windows 8";
    EXPECT_EQ(guest(4, 0x2000), other) << "version 4 does not";
    EXPECT_EQ(guest(6, 0x2001), other) << "two bits name no OS";
}

// The first OVF version of target 4 names newer systems by their older
// kin: Windows 7 x64 (OS value 12) as Vista x64 (8).
TEST_F(VmRequest, OvfGuestOsOfTheFirstVersion) {
    TempDir dir;
    auto osId = [&](uint32_t version) {
        Request q;
        q.folder = dir / ("v" + std::to_string(version));
        q.format = 4;
        q.target = 4;
        q.version = version;
        // The OS is a bit mask: 0x800 is bit 11, which is OS value 12 when counting from 1.
        q.os = 0x800;
        q.devices = {{1, 0, kNone, 1}, {2, 0, kNone, 256}, {4, 0}};
        std::vector<uint8_t> b = q.Build();
        EXPECT_EQ(VrdVm_CreateVMCfg(b.data(), b.size(), false, true), 0u);
        // The section is found in either of two forms: an element whose type attribute names it,
        // or an element of that name.
        const std::vector<std::string> types =
            XPathStrings(SavedPath(b),
                         "//*[contains(@*[local-name()='type'], "
                         "'OperatingSystemSection') or "
                         "local-name()='OperatingSystemSection']/@*[local-name()='id']");
        return types.empty() ? std::string() : types.front();
    };
    EXPECT_EQ(osId(0), "74");
    EXPECT_EQ(osId(1), "105");
}

// Records whose offsets, counts or indexes reach past the act's length, or
// that name no valid machine: 0x10060, and nothing is written.
TEST_F(VmRequest, BadRecordsAreRefusedWithNothingWritten) {
    TempDir dir;
    const std::string folder = dir / "vm";
    // The edits capture nothing, so they convert to plain function pointers. They receive the
    // request for the table offsets that Build left in it.
    struct Case {
        const char* what;
        void (*edit)(Request& q, std::vector<uint8_t>& b);
    };
    const Case cases[] = {
        {"machine past the end",
         [](Request&, std::vector<uint8_t>& b) {
             Put32(b, Rec::kOffMachineOffset, uint32_t(b.size()));
         }},
        {"machine offset huge",
         [](Request&, std::vector<uint8_t>& b) { Put32(b, Rec::kOffMachineOffset, 0xFFFFFFF0); }},
        {"device count past the end",
         [](Request& q, std::vector<uint8_t>& b) {
             // At 44 bytes a device this comes to 0x580000000, more than 32 bits hold, so a
             // product cut to 32 bits would look much smaller.
             Put32(b, q.machine + Rec::kMachineDeviceCount, 0x20000000);
         }},
        {"device array past the end",
         [](Request& q, std::vector<uint8_t>& b) {
             Put32(b, q.machine + Rec::kMachineDeviceOffset, uint32_t(b.size()));
         }},
        {"no devices",
         [](Request& q, std::vector<uint8_t>& b) {
             Put32(b, q.machine + Rec::kMachineDeviceCount, 0);
         }},
        {"string index past the table",
         [](Request& q, std::vector<uint8_t>& b) {
             // Skips three devices of 44 bytes, 132 in all, to reach the first disk. Its file
             // index becomes 7 while the table holds three strings.
             Put32(b, q.machine + 32 + q.deviceAt + 3 * 44 + Rec::kDeviceFileIndex, 7);
         }},
        {"string length past the end",
         [](Request& q, std::vector<uint8_t>& b) {
             // Added to a position in 32 bits, this length wraps to a small number that a plain
             // end check would accept.
             Put32(b, q.machine + 32 + q.stringAt, 0xFFFFFFF0);
         }},
        {"string table past the end",
         [](Request& q, std::vector<uint8_t>& b) {
             Put32(b, q.machine + Rec::kMachineStringsOffset, 0xFFFFFF00);
         }},
        {"name without its NUL", [](Request&, std::vector<uint8_t>& b) { b.back() = 'x'; }},
        {"name past the end",
         [](Request& q, std::vector<uint8_t>& b) {
             Put32(b, q.machine + Rec::kMachineNameOffset, uint32_t(b.size()));
         }},
        {"parent index past the devices",
         [](Request& q, std::vector<uint8_t>& b) {
             // The request has devices 0 to 5, so 6 is the first index out of range.
             Put32(b, q.machine + 32 + q.deviceAt + 3 * 44 + Rec::kDeviceParentIndex, 6);
         }},
        {"parent that is no device of the writer",
         [](Request& q, std::vector<uint8_t>& b) {
             // Device 0 exists but is not the controller, so being within the range is not enough
             // for a parent.
             Put32(b, q.machine + 32 + q.deviceAt + 3 * 44 + Rec::kDeviceParentIndex, 0);
         }},
        {"unknown device kind",
         [](Request& q, std::vector<uint8_t>& b) {
             Put32(b, q.machine + 32 + q.deviceAt + 5 * 44 + Rec::kDeviceType, 512);
         }},
        {"unknown format", [](Request&, std::vector<uint8_t>& b) { Put32(b, Rec::kOffFormat, 3); }},
        {"no folder", [](Request&, std::vector<uint8_t>& b) { b[Rec::kOffFilePath] = 0; }},
        {"folder path without its NUL",
         [](Request&,
            std::vector<uint8_t>&
                b) { std::memset(b.data() + Rec::kOffFilePath, 'a', Rec::kFilePathSize); }},
    };
    for (const Case& c : cases) {
        Request q =
            ThreeDisks(folder, {folder + "/a.vmdk", folder + "/b.vmdk", folder + "/c.vmdk"});
        std::vector<uint8_t> b = q.Build();
        c.edit(q, b);
        EXPECT_EQ(VrdVm_CreateVMCfg(b.data(), b.size(), false, false), 0x10060u) << c.what;
        EXPECT_EQ(SavedPath(b), "") << c.what;
        std::vector<std::string> files;
        // Starts at the temporary folder itself, so a file written beside the machine's folder is
        // noticed too.
        Walk(dir.path(), &files);
        // The message is evaluated only on failure, when the list has an element, so front is not
        // called on an empty vector.
        EXPECT_TRUE(files.empty()) << c.what << ": " << files.front();
    }
    // The fixed part alone is too short, and no record at all.
    std::vector<uint8_t> shortRecord(sizeof(Rec) - 1);
    EXPECT_EQ(VrdVm_CreateVMCfg(shortRecord.data(), shortRecord.size(), false, false), 0x10060u);
    // The length is ample here, so it is the null pointer alone that must be refused.
    EXPECT_EQ(VrdVm_CreateVMCfg(nullptr, 5000, false, false), 0x10060u);
}

TEST(VmRequestText, RelativePaths) {
    struct Case {
        const char* folder;
        const char* path;
        const char* relative;
    };
    // In the fourth case the common part is /m/, which leaves vm and x to climb out of: two "..\"
    // and then other\d.vmdk. The drive-letter cases show that both separators compare as equal.
    const Case cases[] = {
        {"/m/vm/", "/m/vm/d.vmdk", "d.vmdk"},
        {"/m/vm/", "/m/d.vmdk", "..\\d.vmdk"},
        {"/m/vm/", "/m/vm/sub/d.vmdk", "sub\\d.vmdk"},
        {"/m/vm/x/", "/m/other/d.vmdk", "..\\..\\other\\d.vmdk"},
        {"C:/VMs/m/", "C:\\VMs\\m\\d.vhd", "d.vhd"},
        {"C:/VMs/m/", "C:\\VMs\\d.vhd", "..\\d.vhd"},
        {"C:/VMs/m/", "D:\\d.vhd", "D:\\d.vhd"},  // no common root: kept
        {"/m/vm/", "d.vmdk", "d.vmdk"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(VrdVm_RelativePath(c.folder, c.path), c.relative) << c.folder << " " << c.path;
    }
}

TEST(VmRequestText, HardwareVersions) {
    // Indexes 3, 4 and 5 share hardware version 7, so the way back cannot be exact: HW2Target
    // answers 7 with the lowest of them, 3.
    const uint32_t hw[9] = {3, 4, 6, 7, 7, 7, 9, 10, 11};
    for (uint32_t i = 0; i < 9; ++i) {
        uint32_t v = 99;
        EXPECT_EQ(Target2HW(1, i, v), hw[i]);
        EXPECT_EQ(v, hw[i]);
    }
    // The 99 shows that the output is really written: an unknown index or target sets it to 0
    // instead of leaving the old value.
    uint32_t v = 99;
    EXPECT_EQ(Target2HW(1, 9, v), 0u);
    EXPECT_EQ(Target2HW(2, 0, v), 0u);
    EXPECT_EQ(v, 0u);
    const uint32_t index[][2] = {{3, 0}, {4, 1}, {6, 2}, {7, 3}, {9, 6}, {10, 7}, {11, 8}};
    for (const auto& row : index) {
        uint32_t target = 0;
        uint32_t at = 99;
        HW2Target(row[0], target, at);
        EXPECT_EQ(target, 1u) << row[0];
        EXPECT_EQ(at, row[1]) << row[0];
    }
    // Includes the gaps 5 and 8 between known versions, not just values beyond both ends. Both
    // outputs must be cleared.
    for (uint32_t unknown : {0u, 5u, 8u, 12u}) {
        uint32_t target = 9;
        uint32_t at = 9;
        HW2Target(unknown, target, at);
        EXPECT_EQ(target, 0u) << unknown;
        EXPECT_EQ(at, 0u) << unknown;
    }
}

TEST(VmRequestText, WriterErrors) {
    // The writer's own codes become the engine's; 0xA0000B02 gives the same 0x10060 as a refused
    // record. A value that is already an engine code, and 0 for success, pass through unchanged.
    const uint32_t map[][2] = {
        {0xA0000B01, 0x1001A}, {0xA0000B02, 0x10060}, {0xA0000B07, 0x12022},
        {0xA0000B30, 0x10063}, {0xA0000B31, 0x10062}, {0xA0000B33, 0x10023},
        {0xA0000B04, 0x10022}, {0x10063, 0x10063},    {0, 0},
    };
    for (const auto& row : map) {
        EXPECT_EQ(VrdVm_MapWriterError(row[0]), row[1]) << std::hex << row[0];
    }
}

}  // namespace
