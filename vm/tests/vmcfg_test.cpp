// vmcfg against the tools people trust: for each format a machine with an
// awkward name, two processors, 2048 MiB and two disks made by qemu-img;
// every XML file must pass xmllint, the name must read back exact through
// libxml2 where the format keeps it, and every disk reference must resolve
// to a file that qemu-img reads. A format whose writer is not in this build
// answers 0xA0000B04 and its case is skipped.
#include <dirent.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "vm/tests/vm_test_kit.h"

namespace {

using vm_test::Quote;
using vm_test::RunShell;
using vm_test::TempDir;

// Holds the five characters XML treats specially (<, >, &, and both quotes) and the bar, which
// starts a coded byte in a vmx value. It has no slash, since the vmc case expects the whole name
// to serve as a file name.
const char kName[] = "Test <\"&'|>";

// Exit code and standard output of one vmcfg run; the error stream is not part of it.
struct ToolOutput {
    int status;
    std::string out;
};

// Quotes the program path and every argument one by one, so kName with its quotes and bar reaches
// vmcfg as a single argument instead of being read by the shell. Standard error is dropped because
// the tests compare the output exactly.
ToolOutput Vmcfg(const std::vector<std::string>& args) {
    std::string command = Quote(VMCFG_PATH);
    for (const std::string& a : args) {
        command += " " + Quote(a);
    }
    ToolOutput run;
    run.status = vm_test::RunShellStdout(command + " 2>/dev/null", &run.out);
    // A wait status carries the exit code in its second byte: exit 2 arrives as 512, and 512 >> 8
    // gives 2. A value that fits in one byte is left alone.
    if (run.status > 255) {
        run.status >>= 8;
    }
    return run;
}

// Every file below the folder, as paths.
void Walk(const std::string& folder, std::vector<std::string>* files) {
    DIR* dir = opendir(folder.c_str());
    // A folder that cannot be opened adds nothing and raises no error, so callers must check the
    // list they get back.
    if (dir == nullptr) {
        return;
    }
    while (dirent* e = readdir(dir)) {
        std::string name = e->d_name;
        // Following these two entries would make the recursion walk the same folders without end.
        if (name == "." || name == "..") {
            continue;
        }
        std::string path = folder + "/" + name;
        struct stat st;
        // lstat does not follow links, so a symbolic link is listed as an entry of its own and
        // never descended into.
        if (lstat(path.c_str(), &st) != 0) {
            continue;
        }
        if (S_ISDIR(st.st_mode)) {
            Walk(path, files);
        } else {
            // Paths arrive in readdir order, which is unspecified; the tests either look at
            // entries one by one or expect a single one.
            files->push_back(path);
        }
    }
    closedir(dir);
}

bool EndsWith(const std::string& s, const std::string& end) {
    // The length test must come first: with s shorter than end the unsigned subtraction would
    // wrap.
    return s.size() >= end.size() && s.compare(s.size() - end.size(), end.size(), end) == 0;
}

bool IsXmlFile(const std::string& path) {
    // The vmx extension is absent on purpose of the format: that file is plain key lines. Disk
    // images are filtered out here too.
    for (const char* ext : {".xml", ".vmc", ".vbox", ".ovf", ".exp"}) {
        if (EndsWith(path, ext)) {
            return true;
        }
    }
    return false;
}

std::string Directory(const std::string& path) {
    // "/a/b.vmc" gives "/a", and a bare name gives ".".
    size_t slash = path.rfind('/');
    return slash == std::string::npos ? "." : path.substr(0, slash);
}

// A reference as written (absolute, or relative with either separator) to
// the file it names, looked for where a reader of the format would.
std::string Resolve(std::string reference, const std::vector<std::string>& bases) {
    // After this step the prefix checks and the joins below need to know only one separator.
    for (char& c : reference) {
        c = c == '\\' ? '/' : c;
    }
    if (reference.rfind("file://", 0) == 0) {
        reference = reference.substr(7);
    }
    while (reference.rfind("./", 0) == 0) {
        reference = reference.substr(2);
    }
    struct stat st;
    // An absolute reference stands or falls by itself; the bases are not tried for it.
    if (!reference.empty() && reference[0] == '/') {
        return stat(reference.c_str(), &st) == 0 ? reference : "";
    }
    for (const std::string& base : bases) {
        std::string path = base + "/" + reference;
        // The first base that matches wins. Requiring a regular file also rejects an empty
        // reference, which would otherwise resolve to the base folder itself.
        if (stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
            return path;
        }
    }
    return "";
}

// Naming the format with -f turns off qemu-img's probing, so an image of another kind is not
// accepted just because qemu-img could recognise it.
bool QemuReads(const std::string& path, const char* format) {
    std::string out;
    return RunShell("qemu-img info -f " + std::string(format) + " " + Quote(path), &out) == 0;
}

struct FormatCase {
    // Serves both as vmcfg's first argument and as the suffix of the test name.
    const char* format;
    uint32_t type;
    // qemu-img's own name for the image type, which need not match the extension: a .vhd file is
    // "vpc" here.
    const char* qemuFormat;
    const char* extension;
    bool relativeDisks;     // the writer takes paths relative to the folder
    const char* nameXPath;  // null: the format keeps the name only as the file name
};

// Both vmx and vmc have a null nameXPath but are checked differently: vmx through its displayName
// key, vmc through the name of the saved file. The expressions match on local-name() where
// elements sit in a namespace, so no prefix has to be registered.
const FormatCase kCases[] = {
    {"vmx", VM::kFormatVMX, "vmdk", "vmdk", false, nullptr},
    {"vmc", VM::kFormatVMC, "vpc", "vhd", true, nullptr},
    {"ovf", VM::kFormatOVF, "vmdk", "vmdk", true,
     "//*[local-name()='VirtualSystem']/@*[local-name()='id'] | "
     "//*[local-name()='VirtualSystemIdentifier']"},
    {"hyperv", VM::kFormatHyperV, "vhdx", "vhdx", false,
     "//*[local-name()='properties']/*[local-name()='name']"},
    {"exp", VM::kFormatExp, "vpc", "vhd", false,
     "//INSTANCE[@CLASSNAME='Msvm_VirtualSystemSettingData']/PROPERTY[@NAME='ElementName']/VALUE"},
    {"vbox", VM::kFormatVBox, "vdi", "vdi", false, "//*[local-name()='Machine']/@name"},
};

// GoogleTest finds this by argument-dependent lookup and prints the format in failure messages
// instead of the raw bytes of the struct.
void PrintTo(const FormatCase& c, std::ostream* os) {
    *os << c.format;
}

class VmcfgFormat : public ::testing::TestWithParam<FormatCase> {};

TEST_P(VmcfgFormat, MachineWithTwoDisks) {
    const FormatCase& c = GetParam();
    ORV_REQUIRE_TOOL("xmllint", "qemu-img");
    TempDir dir;
    std::string folder = dir / "machine";
    // The call with a null buffer gives the length, the second one fills a string of that size.
    // The location ends with a separator, which is why file names are appended directly and the
    // last character is cut off for the search bases.
    uint32_t n = VM::GetVirtualDiskLocation(c.type, folder.c_str(), nullptr);
    std::string disks(n, '\0');
    VM::GetVirtualDiskLocation(c.type, folder.c_str(), disks.data());
    ASSERT_EQ(RunShell("mkdir -p " + Quote(disks)), 0);
    // 64 << 20 is 67108864 bytes, the same size as the "64M" given to qemu-img; the two must
    // change together.
    const uint64_t bytes = 64ull << 20;
    std::vector<std::string> diskPaths;
    std::vector<std::string> args = {c.format, folder,     "--name", kName,  "--cpus",
                                     "2",      "--memory", "2048",   "--ide"};
    for (int i = 1; i <= 2; ++i) {
        std::string file = "disk" + std::to_string(i) + "." + c.extension;
        std::string path = disks + file;
        std::string out;
        ASSERT_EQ(RunShell("qemu-img create -q -f " + std::string(c.qemuFormat) + " " +
                               Quote(path) + " 64M",
                           &out),
                  0)
            << out;
        diskPaths.push_back(path);
        // For "/t/machine/disk1.vhd" under "/t/machine" this gives "disk1.vhd"; the + 1 skips the
        // slash. It relies on the disk location lying inside the folder.
        std::string given = c.relativeDisks ? path.substr(folder.size() + 1) : path;
        args.push_back("--disk");
        args.push_back(given + "," + std::to_string(bytes));
    }
    ToolOutput run = Vmcfg(args);
    ASSERT_EQ(run.status, 0) << run.out;
    // Must precede the substr below, where size() - 1 would wrap on an empty string. The output is
    // the saved path and a newline, and the newline is cut off.
    ASSERT_FALSE(run.out.empty());
    std::string saved = run.out.substr(0, run.out.size() - 1);
    struct stat st;
    ASSERT_EQ(stat(saved.c_str(), &st), 0) << saved;
    EXPECT_EQ(saved.rfind(folder + "/", 0), 0u) << "saved inside the folder";

    std::vector<std::string> files;
    Walk(folder, &files);
    std::vector<std::string> xml;
    for (const std::string& f : files) {
        EXPECT_EQ(f.find(".vmcfg-"), std::string::npos) << "a temporary file was left: " << f;
        if (IsXmlFile(f)) {
            xml.push_back(f);
            VM_EXPECT_XMLLINT(f);
        }
    }
    // Search order for relative references: beside the saved file, then the machine folder, then
    // the disk folder.
    std::vector<std::string> bases = {Directory(saved), folder, disks.substr(0, disks.size() - 1)};

    // The vmx file is not XML, so this case checks keys and returns before the XML list is
    // required to be non-empty.
    if (std::string(c.format) == "vmx") {
        std::map<std::string, std::string> keys;
        std::string why;
        EXPECT_TRUE(vm_test::ParseVmx(vm_test::ReadFile(saved), &keys, &why)) << why;
        EXPECT_EQ(keys["displayName"], kName);
        for (int i = 0; i < 2; ++i) {
            std::string key = "ide0:" + std::to_string(i) + ".fileName";
            ASSERT_EQ(keys.count(key), 1u) << key;
            std::string file = Resolve(keys[key], bases);
            // The full path can be compared here because vmx was given absolute disk paths.
            EXPECT_EQ(file, diskPaths[size_t(i)]) << key;
            EXPECT_TRUE(QemuReads(file, c.qemuFormat)) << file;
        }
        return;
    }

    ASSERT_FALSE(xml.empty());
    if (c.nameXPath != nullptr) {
        // Every value found must equal the name, and the count makes sure that an expression
        // matching nothing does not pass unnoticed.
        int found = 0;
        for (const std::string& f : xml) {
            for (const std::string& value : vm_test::XPathStrings(f, c.nameXPath)) {
                EXPECT_EQ(value, kName) << f;
                ++found;
            }
        }
        EXPECT_GT(found, 0) << "the name is stored";
    } else {
        EXPECT_TRUE(EndsWith(saved, std::string("/") + kName + ".vmc")) << saved;
    }
    for (size_t i = 0; i < diskPaths.size(); ++i) {
        std::string file = diskPaths[i].substr(diskPaths[i].rfind('/') + 1);
        int references = 0;
        for (const std::string& f : xml) {
            // Looks in any attribute or text node for the disk's file name, so one expression
            // serves all the XML formats. Names such as "disk1.vdi" hold no apostrophe and can
            // stand inside the XPath literal as they are.
            std::string expression =
                "//@*[contains(., '" + file + "')] | //text()[contains(., '" + file + "')]";
            for (const std::string& reference : vm_test::XPathStrings(f, expression)) {
                ++references;
                std::string resolved = Resolve(reference, bases);
                // Only the last path component is compared, since a relative reference resolves
                // through one of the bases. The empty string stands for unresolved and fails
                // against the file name.
                EXPECT_EQ(resolved.empty() ? "" : resolved.substr(resolved.rfind('/') + 1), file)
                    << f << ": " << reference;
                EXPECT_TRUE(!resolved.empty() && QemuReads(resolved, c.qemuFormat)) << reference;
            }
        }
        EXPECT_GT(references, 0) << file << " is referred to";
    }
}

INSTANTIATE_TEST_SUITE_P(Formats, VmcfgFormat, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<FormatCase>& info) {
                             // The suffix may hold only letters, digits and underscores, which the
                             // format names satisfy.
                             return info.param.format;
                         });

// Also runs for each entry of kCases, although it stands after the instantiation: GoogleTest
// expands the suite when the tests are registered at start.
TEST_P(VmcfgFormat, SaveIntoAFolderThatCannotBeWritten) {
    const FormatCase& c = GetParam();
    TempDir dir;
    // A regular file stands where a parent folder would be needed. This stops the save even for
    // root, whom permission bits would not stop.
    std::string blocker = dir / "file";
    ASSERT_TRUE(vm_test::WriteFile(blocker, "x"));
    ToolOutput run = Vmcfg({c.format, blocker + "/sub", "--name", "m"});
    // A failed save exits with 1 and prints its code on standard output; bad usage exits with 2
    // and prints nothing there.
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.out.rfind("0x", 0), 0u) << run.out;
    std::vector<std::string> files;
    Walk(dir.path(), &files);
    // Neither a folder nor the blocker may have gained a file: the walk finds just the blocker.
    EXPECT_EQ(files, std::vector<std::string>{blocker});
}

// Machine identifiers come from the system's random source, so two
// machines made within the same second still differ.
TEST(Vmcfg, TwoMachinesGetDifferentIdentifiers) {
    struct Case {
        const char* format;
        const char* idXPath;  // null: the identifier names the saved file
    };
    const Case cases[] = {
        {"vbox", "//*[local-name()='Machine']/@uuid"}, {"hyperv", nullptr}, {"exp", nullptr}};
    for (const Case& c : cases) {
        TempDir dir;
        std::vector<std::string> ids;
        // Both machines get the same format and the same name, so the identifiers are what should
        // tell them apart.
        for (const char* folder : {"a", "b"}) {
            ToolOutput run = Vmcfg({c.format, dir / folder, "--name", "m"});
            ASSERT_EQ(run.status, 0) << c.format << ": " << run.out;
            std::string saved = run.out.substr(0, run.out.size() - 1);
            if (c.idXPath != nullptr) {
                ids.push_back(vm_test::XPathText(saved, c.idXPath));
            } else {
                // The folder part is removed because "a" and "b" would make the full paths differ
                // in any case.
                ids.push_back(saved.substr(saved.rfind('/') + 1));
            }
            EXPECT_FALSE(ids.back().empty()) << c.format;
        }
        if (ids.size() == 2) {
            EXPECT_NE(ids[0], ids[1]) << c.format;
        }
    }
}

TEST(Vmcfg, VmxNameCannotAddAKey) {
    TempDir dir;
    std::string folder = dir / "m";
    // Written raw, the quote would end displayName and the line break would start a new key. The
    // text stops before its last quote because the writer's own closing quote would complete the
    // line.
    const std::string name = "evil\"\r\nserial0.present = \"TRUE";
    ToolOutput run = Vmcfg({"vmx", folder, "--name", name});
    ASSERT_EQ(run.status, 0) << run.out;
    std::map<std::string, std::string> keys;
    std::string why;
    EXPECT_TRUE(
        vm_test::ParseVmx(vm_test::ReadFile(run.out.substr(0, run.out.size() - 1)), &keys, &why))
        << why;
    EXPECT_EQ(keys.count("serial0.present"), 0u);
    EXPECT_EQ(keys["displayName"], name);
}

TEST(Vmcfg, VirtualPcNameStaysInTheFolder) {
    TempDir dir;
    std::string folder = dir / "m";
    // Taken literally, this name would put the file beside "m" instead of in it. The walk
    // therefore starts at the parent, where such a file would show up.
    ToolOutput run = Vmcfg({"vmc", folder, "--name", "../x"});
    ASSERT_EQ(run.status, 0) << run.out;
    std::vector<std::string> files;
    Walk(dir.path(), &files);
    ASSERT_EQ(files.size(), 1u);
    EXPECT_EQ(files[0].rfind(folder + "/", 0), 0u) << files[0];
    EXPECT_EQ(files[0] + "\n", run.out);
}

TEST(Vmcfg, RefusesBadUsage) {
    struct Case {
        std::vector<std::string> args;
        int status;
    };
    // In order: no arguments, no folder, an unknown format, an unknown option, an option without
    // its value, a number that is not one, a negative number, one word too many for --info, and an
    // unknown network kind.
    const Case cases[] = {
        {{}, 2},
        {{"vmx"}, 2},
        {{"qcow", "/tmp/x"}, 2},
        {{"vmx", "/tmp/x", "--bogus"}, 2},
        {{"vmx", "/tmp/x", "--cpus"}, 2},
        {{"vmx", "/tmp/x", "--cpus", "two"}, 2},
        {{"vmx", "/tmp/x", "--memory", "-1"}, 2},
        {{"vmx", "/tmp/x", "--info", "1,2,3,4,5"}, 2},
        {{"vmx", "/tmp/x", "--net", "wifi"}, 2},
    };
    for (const Case& c : cases) {
        ToolOutput run = Vmcfg(c.args);
        // back() on an empty vector is undefined, and the first case has no arguments.
        EXPECT_EQ(run.status, c.status) << (c.args.empty() ? "" : c.args.back());
        EXPECT_EQ(run.out, "");
    }
}

}  // namespace
