// dmesg, log, csrutil, kextstat, ioreg, system_profiler and tar.
#include <gtest/gtest.h>

#include <sstream>

#include "cf/cf.h"
#include "simmac/json.h"
#include "testing/test_machine.h"
#include "tool_run.h"
#include "tools/tools.h"

namespace plat {
namespace {

using testing::RunOptions;
using testing::RunTool;
using testing::TestMachine;
using testing::ToolRun;

class SystemTools : public ::testing::Test {
protected:
    // The sample disks are what dmesg, ioreg and system_profiler report on. When they cannot be
    // set up, the reason goes to the macro instead of letting the tests fail on missing output.
    void SetUp() override {
        std::string why;
        if (!m_machine.UseSampleDisks(&why)) {
            ORV_TOOL_MISSING(why);
        }
    }
    TestMachine m_machine;
};

// A final line end adds no empty entry: "a\nb\n" gives two lines and an empty text none. The tests
// that compare line counts rely on this.
std::vector<std::string> Lines(const std::string& text) {
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string l; std::getline(in, l);) {
        out.push_back(l);
    }
    return out;
}

TEST_F(SystemTools, DmesgTellsTheDisksAttached) {
    ToolRun r = RunTool({"/sbin/dmesg"});
    EXPECT_EQ(r.exit_code(), 0) << r.err;
    // The expected text runs through the line end, so extra words after the partition table would
    // fail it too.
    EXPECT_TRUE(
        r.Has("disk0: SIMMAC SSD SM0256, 2684354560 bytes in 512-byte blocks, internal "
              "SATA, GUID partition table\n"))
        << r.out;
    EXPECT_TRUE(
        r.Has("disk1: Flash Disk, 268435456 bytes in 512-byte blocks, external USB "
              "removable, MBR partition table\n"));
    EXPECT_TRUE(r.Has("disk0s3: "));
    EXPECT_TRUE(r.Has("macOS 13.6.9"));
    EXPECT_EQ(RunTool({"/sbin/dmesg", "-c"}).exit_code(), 1);
}

TEST_F(SystemTools, LogShowFiltersBySenderName) {
    // The agent's message holds a backslash and an "n" as two characters, not a line end. log show
    // is expected to turn them into a real one, which the check on `sender` below pins.
    m_machine.WriteFile("run/system.log",
                        "2024-05-01 10:10:10.001 larkspanx-helper[42] <Critical>: helper line\n"
                        "2024-05-01 10:10:10.002 Veridan-Agent[43] <Info>: agent line\\nsecond\n"
                        "2024-05-01 10:10:10.003 kernel[0] <Notice>: kernel line\n");
    // Matching ignores case with or without [c]: "veridan" finds Veridan-Agent and 'LARKSPANX'
    // finds larkspanx-helper. The eventMessage case names a word found in one entry yet expects
    // all three, because a predicate on another field filters nothing.
    struct {
        std::vector<std::string> argv;
        std::vector<std::string> shown;
    } cases[] = {
        {{"show", "--predicate", "senderImagePath contains \"veridan\"", "--style", "syslog"},
         {"agent line"}},
        {{"show", "--predicate", "senderImagePath CONTAINS[c] 'LARKSPANX'"}, {"helper line"}},
        {{"show", "--predicate", "senderImagePath contains \"nobody\""}, {}},
        {{"show", "--predicate", "eventMessage contains \"helper\"", "--style", "syslog"},
         {"helper line", "agent line", "kernel line"}},
        {{"show", "--style", "syslog"}, {"helper line", "agent line", "kernel line"}},
    };
    for (const auto& c : cases) {
        std::vector<std::string> argv = {"/usr/bin/log"};
        argv.insert(argv.end(), c.argv.begin(), c.argv.end());
        ToolRun r = RunTool(argv);
        EXPECT_EQ(r.exit_code(), 0) << r.err;
        std::vector<std::string> shown;
        for (const auto& l : Lines(r.out)) {
            // The date at the start of a line marks an entry; the filter heading and the second
            // line of a message lack it and are skipped.
            if (l.rfind("2024-05-01", 0) == 0) {
                // The message starts two characters past the end of the level, so "...: <Info>
                // agent line" gives "agent line".
                shown.push_back(l.substr(l.find("> ") + 2));
            }
        }
        // (A message's own line end starts a line of its own, not an entry.)
        EXPECT_EQ(shown, c.shown) << argv[2] << "\n" << r.out;
    }
    ToolRun sender =
        RunTool({"/usr/bin/log", "show", "--predicate", "senderImagePath contains \"veridan\""});
    // The output is not a copy of the file: the host name is put in before the sender, and the
    // colon moves from behind the level to behind the pid.
    EXPECT_TRUE(
        sender.Has("2024-05-01 10:10:10.002 localhost Veridan-Agent[43]: <Info> agent "
                   "line\nsecond\n"))
        << sender.out;
    EXPECT_TRUE(
        sender.Has("Filtering the log data using \"senderImagePath contains \"veridan\"\""));
    EXPECT_EQ(RunTool({"/usr/bin/log", "stream"}).exit_code(), 64);
    // A --predicate without its value is a usage error, like the unknown subcommand above.
    EXPECT_EQ(RunTool({"/usr/bin/log", "show", "--predicate"}).exit_code(), 64);
}

TEST_F(SystemTools, CsrutilReadsTheConfigurationWord) {
    // The word is a set of bits. 0x77 and 0x67 differ by 0x10 alone and both read as disabled, so
    // that bit does not decide the overall status. With 0x2 the file system protections read
    // "disabled", whereas 0x10 makes Apple Internal read "enabled": a set bit turns a protection
    // off but turns Apple Internal on.
    struct {
        uint32_t csr;
        std::vector<std::string> lines;
    } cases[] = {
        {0, {"System Integrity Protection status: enabled."}},
        {0x77, {"System Integrity Protection status: disabled."}},
        {0x67, {"System Integrity Protection status: disabled."}},
        {0x2,
         {"System Integrity Protection status: enabled (Custom Configuration).",
          "Configuration:", "\tApple Internal: disabled", "\tKext Signing: enabled",
          "\tFilesystem Protections: disabled", "\tDebugging Restrictions: enabled",
          "\tNVRAM Protections: enabled"}},
        {0x10,
         {"System Integrity Protection status: enabled (Custom Configuration).",
          "\tApple Internal: enabled", "\tFilesystem Protections: enabled"}},
    };
    for (const auto& c : cases) {
        // The machine's description is rewritten for each case, and the next run of the tool must
        // pick it up.
        m_machine.WriteSystem(c.csr, "disk0s2");
        ToolRun r = RunTool({"/usr/bin/csrutil", "status"});
        EXPECT_EQ(r.exit_code(), 0);
        std::vector<std::string> lines = Lines(r.out);
        for (const auto& want : c.lines) {
            EXPECT_NE(std::find(lines.begin(), lines.end(), want), lines.end())
                << "csr 0x" << std::hex << c.csr << ": no line \"" << want << "\" in\n"
                << r.out;
        }
        // A plain status must be the whole output. The custom configurations are checked for the
        // listed lines, so their table rows may leave some out.
        if (c.lines.size() == 1) {
            EXPECT_EQ(lines.size(), 1u) << r.out;
        }
    }
    EXPECT_EQ(RunTool({"/usr/bin/csrutil", "disable"}).exit_code(), 1);
    // The JSON breaks off in the middle. The tool must fail with nothing on standard output, so
    // that a caller reading it cannot take a guess for a status.
    m_machine.WriteFile("system.json", "{\"os\": ");
    ToolRun broken = RunTool({"/usr/bin/csrutil", "status"});
    EXPECT_EQ(broken.exit_code(), 1);
    EXPECT_TRUE(broken.out.empty()) << "no status it could not read: " << broken.out;
}

// Changes only on the recovery system; the word of the next start lands in
// run/csrutil.json, a refused change leaves the one before.
TEST_F(SystemTools, CsrutilChangesTheNextConfigurationOnRecovery) {
    // Returns text so that "none" stays distinct from "0", which is a real configuration with full
    // protection. A missing file, broken JSON and a value that is not an integer all read as
    // "none".
    auto next = [&]() -> std::string {
        if (!m_machine.Exists("run/csrutil.json")) {
            return "none";
        }
        std::string error;
        auto doc = json::Parse(m_machine.ReadFile("run/csrutil.json"), &error);
        const json::Value* v = doc ? doc->Find("next_config") : nullptr;
        return v && v->IsInteger() ? std::to_string(v->AsInteger()) : "none";
    };
    // The machine is not yet marked as a recovery system here, so even a well-formed change is
    // refused and writes no next configuration.
    ToolRun outside = RunTool({"/usr/bin/csrutil", "clear"});
    EXPECT_EQ(outside.exit_code(), 1);
    EXPECT_NE(outside.err.find("This tool needs to be executed from the Recovery OS."),
              std::string::npos)
        << outside.err;
    EXPECT_EQ(next(), "none");

    m_machine.WriteSystem(0, "disk0s2", "\"recovery\": true");
    // The order of the rows matters, since each refused change expects the value left by the row
    // before. The first gives 33, the bits 1 and 32 of its two exceptions together, and three
    // refusals keep it. After "fs" has set 2, a plain "enable" gives 0: a change replaces the word
    // and does not add to it.
    struct {
        std::vector<std::string> args;
        int status;
        std::string next;
    } cases[] = {
        {{"enable", "--without", "dtrace", "--without", "kext"}, 0, "33"},
        {{"enable", "--without", "bogus"}, 1, "33"},
        {{"enable", "--without"}, 1, "33"},
        {{"enable", "fs"}, 1, "33"},
        {{"clear"}, 0, "0"},
        {{"enable", "--without", "fs"}, 0, "2"},
        {{"clear", "now"}, 1, "2"},
        {{"enable"}, 0, "0"},
    };
    for (const auto& c : cases) {
        std::vector<std::string> argv{"/usr/bin/csrutil"};
        argv.insert(argv.end(), c.args.begin(), c.args.end());
        ToolRun r = RunTool(argv);
        EXPECT_EQ(r.exit_code(), c.status) << argv[1] << ": " << r.err;
        EXPECT_EQ(next(), c.next) << argv[1];
    }
    // Replacing the file also drops the next_config left by the loop. "none" after the refused
    // clear therefore shows that the tool wrote no new value.
    m_machine.WriteFile("run/csrutil.json", R"({"fail": ["*"]})");
    ToolRun refused = RunTool({"/usr/bin/csrutil", "clear"});
    EXPECT_EQ(refused.exit_code(), 1);
    EXPECT_FALSE(refused.err.empty());
    EXPECT_EQ(next(), "none");

    // The path contains a space. It is passed as a single argument without a shell, and as the log
    // is split at tabs it comes back as one field.
    const std::string startup =
        "/Applications/Utilities/Startup Disk.app/Contents/MacOS/Startup Disk";
    EXPECT_EQ(RunTool({startup}).exit_code(), 0);
    auto runs = tools::Runs();
    ASSERT_FALSE(runs.empty());
    // The log also holds the csrutil runs above, so the newest entry is the one to compare.
    EXPECT_EQ(runs.back(), std::vector<std::string>{startup});
}

TEST_F(SystemTools, KextstatListsTheLoadedExtensions) {
    m_machine.WriteSystem(0, "disk0s2",
                          R"("kexts": {"loaded": ["com.example.first", "com.example.second"]})");
    ToolRun r = RunTool({"/usr/sbin/kextstat"});
    EXPECT_EQ(r.exit_code(), 0) << r.err;
    std::vector<std::string> lines = Lines(r.out);
    // One heading and one line per extension, in the order of the "loaded" list.
    ASSERT_EQ(lines.size(), 3u) << r.out;
    EXPECT_EQ(lines[0].rfind("Index Refs Address", 0), 0u);
    EXPECT_NE(lines[1].find(" com.example.first "), std::string::npos);
    // The index is right-aligned in five columns and counts from 1.
    EXPECT_EQ(lines[1].substr(0, 5), "    1");
    EXPECT_NE(lines[2].find(" com.example.second "), std::string::npos);

    // Once run/kexts.json exists, its list counts instead of the one in system.json, which still
    // names two extensions. An empty list leaves just the heading.
    m_machine.WriteFile("run/kexts.json", R"({"loaded": []})");
    EXPECT_EQ(Lines(RunTool({"/usr/sbin/kextstat"}).out).size(), 1u) << "an unload counts";
}

// The column of "+-o" on the line that names `name`, or npos.
size_t Column(const std::vector<std::string>& lines, const std::string& name, size_t* row) {
    for (size_t i = 0; i < lines.size(); ++i) {
        // The two spaces and "<class " pin the end of the name, so an entry whose name merely
        // begins with `name` does not match. The first match wins, and `row` is left as it was
        // when there is none.
        size_t at = lines[i].find("+-o " + name + "  <class ");
        if (at != std::string::npos) {
            *row = i;
            return at;
        }
    }
    return std::string::npos;
}

TEST_F(SystemTools, IoregPrintsTheRegistryAsATree) {
    ToolRun r = RunTool({"/usr/sbin/ioreg", "-l", "-w0"});
    ASSERT_EQ(r.exit_code(), 0) << r.err;
    std::vector<std::string> lines = Lines(r.out);
    size_t whole_row = 0, scheme_row = 0, part_row = 0;
    size_t whole = Column(lines, "SIMMAC SSD SM0256 Media", &whole_row);
    size_t scheme = Column(lines, "IOGUIDPartitionScheme", &scheme_row);
    size_t part = Column(lines, "Macintosh HD", &part_row);
    ASSERT_NE(whole, std::string::npos) << r.out;
    ASSERT_NE(part, std::string::npos) << r.out;
    // One level of the tree is two columns: with the whole disk at column n, the scheme is at n +
    // 2 and the partition at n + 4.
    EXPECT_EQ(scheme, whole + 2) << "the scheme is the whole disk's child";
    EXPECT_EQ(part, scheme + 2) << "the partition is the scheme's child";
    // Indentation alone would also fit entries in another order; a child has to come after its
    // parent as well.
    EXPECT_LT(whole_row, scheme_row);
    EXPECT_LT(scheme_row, part_row);
    // The properties follow their entry.
    std::string after(r.out.substr(r.out.find("+-o Macintosh HD  <class IOMedia>")));
    // Cutting at the first closing brace keeps the checks below on this entry, so another
    // partition's properties cannot satisfy them.
    after = after.substr(0, after.find("}"));
    EXPECT_NE(after.find("\"BSD Name\" = \"disk0s2\""), std::string::npos) << after;
    EXPECT_NE(after.find("\"Content\" = \"48465300-0000-11AA-AA11-00306543ECAC\""),
              std::string::npos);
    EXPECT_NE(after.find("\"Whole\" = No"), std::string::npos);
    EXPECT_NE(after.find("\"Size\" = 1073741824"), std::string::npos);
    EXPECT_TRUE(r.Has("\"Physical Interconnect Location\"=\"External\"")) << "nested dictionaries";

    ToolRun bare = RunTool({"/usr/sbin/ioreg"});
    EXPECT_EQ(bare.exit_code(), 0);
    EXPECT_TRUE(bare.Has("+-o Macintosh HD  <class IOMedia>"));
    // The entry itself is still printed without -l, so the missing property is not just the result
    // of an empty tree.
    EXPECT_FALSE(bare.Has("BSD Name")) << "properties only with -l";
    EXPECT_EQ(RunTool({"/usr/sbin/ioreg", "-x"}).exit_code(), 1);
}

// Checks the report with plistutil and reads it back with our own reader.
void CheckProfile(const TestMachine& m, const ToolRun& r, CFPropertyListRef* plist) {
    // A failed ASSERT leaves this function but not the test that called it. Callers therefore set
    // their plist to null first and test it afterwards. On success the caller owns the list and
    // must release it.
    ASSERT_EQ(r.exit_code(), 0) << r.err;
    EXPECT_EQ(r.err, "") << "the helper keeps standard error in the same file";
    ASSERT_EQ(r.out.rfind("<?xml ", 0), 0u) << "nothing before the property list";
    // "</plist>\n" is nine characters. With a shorter text the subtraction below would wrap around
    // and substr would throw.
    ASSERT_GE(r.out.size(), 9u);
    EXPECT_EQ(r.out.substr(r.out.size() - 9), "</plist>\n") << "nothing after it";
    m.WriteFile("profile.spx", r.out);
    std::string out;
    // plistutil is an independent judge: our own reader could accept a mistake that our own writer
    // makes.
    int status = testing::RunShell(
        "plistutil -i " + testing::Quote(m / "profile.spx") + " -o /dev/null", &out);
    EXPECT_EQ(status, 0) << "plistutil refuses it: " << out;
    CFDataRef data = CFDataCreate(nullptr, reinterpret_cast<const uint8_t*>(r.out.data()),
                                  CFIndex(r.out.size()));
    *plist =
        CFPropertyListCreateWithData(nullptr, data, kCFPropertyListImmutable, nullptr, nullptr);
    // The parsed list does not depend on the data object, which can go as soon as the parser
    // returns.
    CFRelease(data);
    ASSERT_NE(*plist, nullptr);
    ASSERT_EQ(CFGetTypeID(*plist), CFArrayGetTypeID());
}

// Null and anything but a dictionary give null, so lookups can be nested: a missing physical_drive
// makes the device_name lookup null instead of a crash. The value is borrowed from the dictionary
// and is valid just as long as the list it came from.
CFTypeRef Get(CFTypeRef dict, const char* key) {
    if (!dict || CFGetTypeID(dict) != CFDictionaryGetTypeID()) {
        return nullptr;
    }
    CFStringRef k = CFStringCreateWithCString(nullptr, key, kCFStringEncodingUTF8);
    CFTypeRef v = CFDictionaryGetValue(static_cast<CFDictionaryRef>(dict), k);
    CFRelease(k);
    return v;
}

// Copies the text, so the result outlives the list. Null, another type, or a string that offers no
// direct UTF-8 pointer gives an empty text.
std::string Str(CFTypeRef s) {
    const char* p = s && CFGetTypeID(s) == CFStringGetTypeID()
                        ? CFStringGetCStringPtr(static_cast<CFStringRef>(s), kCFStringEncodingUTF8)
                        : nullptr;
    return p ? p : "";
}

TEST_F(SystemTools, SystemProfilerWritesAPropertyListOfDataTypes) {
    ORV_REQUIRE_TOOL("plistutil");
    CFPropertyListRef plist = nullptr;
    CheckProfile(m_machine, RunTool({"/usr/sbin/system_profiler", "-xml"}), &plist);
    // Null means that CheckProfile has already recorded a failure and there is nothing to walk or
    // release.
    if (!plist) {
        return;
    }
    auto types = static_cast<CFArrayRef>(plist);
    std::vector<std::string> names;
    std::string root_mount, model;
    for (CFIndex i = 0; i < CFArrayGetCount(types); ++i) {
        CFTypeRef t = CFArrayGetValueAtIndex(types, i);
        names.push_back(Str(Get(t, "_dataType")));
        auto items = static_cast<CFArrayRef>(Get(t, "_items"));
        ASSERT_NE(items, nullptr);
        for (CFIndex k = 0; k < CFArrayGetCount(items); ++k) {
            CFTypeRef item = CFArrayGetValueAtIndex(items, k);
            // The scan covers the items of all data types, because the volume is recognized by its
            // BSD name and not by its place in the report.
            if (Str(Get(item, "bsd_name")) == "disk0s2") {
                root_mount = Str(Get(item, "mount_point"));
                model = Str(Get(Get(item, "physical_drive"), "device_name"));
            }
        }
    }
    // The names, mount point and model are copies by now, so the list can go before they are
    // compared.
    CFRelease(plist);
    // The order of the data types is part of the check.
    EXPECT_EQ(names, (std::vector<std::string>{"SPHardwareDataType", "SPSoftwareDataType",
                                               "SPStorageDataType", "SPPowerDataType"}));
    EXPECT_EQ(root_mount, "/");
    EXPECT_EQ(model, "SIMMAC SSD SM0256");
}

// A plain TEST, so the fixture's sample disks are not there and the machine holds nothing but the
// two damaged files. Even then the report must be a complete list with standard error empty.
TEST(SystemProfilerOnABrokenMachine, StillWritesOnlyAPropertyList) {
    ORV_REQUIRE_TOOL("plistutil");
    TestMachine machine;
    machine.WriteFile("system.json", "not json");
    machine.WriteFile("disks/disk0.img", "too short for a table");
    CFPropertyListRef plist = nullptr;
    CheckProfile(machine, RunTool({"/usr/sbin/system_profiler", "-xml"}), &plist);
    if (plist) {
        CFRelease(plist);
    }
}

TEST_F(SystemTools, TarIsTheHostsInTheCallersFolder) {
    ORV_REQUIRE_TOOL("tar");
    m_machine.WriteFile("work/diag/gpt.log", "gpt output\n");
    m_machine.WriteFile("work/diag/system.log", "log lines\n");
    // The archive and folder names are relative and resolve in the child's working folder. Without
    // the cwd option tar would look in the folder the tests run from.
    ToolRun made =
        RunTool({"/usr/bin/tar", "czf", "diag.tar.gz", "diag"}, RunOptions{0, m_machine / "work"});
    ASSERT_EQ(made.exit_code(), 0) << made.err;
    ASSERT_TRUE(m_machine.Exists("work/diag.tar.gz"));

    ToolRun listed =
        RunTool({"/usr/bin/tar", "tzf", "diag.tar.gz"}, RunOptions{0, m_machine / "work"});
    EXPECT_EQ(listed.exit_code(), 0) << listed.err;
    std::vector<std::string> names = Lines(listed.out);
    // tar stores a folder's entries in the order the file system lists them, which is not fixed,
    // so the names are sorted before comparing.
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"diag/", "diag/gpt.log", "diag/system.log"}));

    ToolRun missing = RunTool({"/usr/bin/tar", "czf", "x.tar.gz", "no-such-folder"},
                              RunOptions{0, m_machine / "work"});
    EXPECT_NE(missing.exit_code(), 0);
    EXPECT_FALSE(missing.err.empty());

    auto runs = tools::Runs();
    // Creating, listing and the failed attempt are one entry each: a run is logged whether or not
    // it succeeds. The oldest comes first.
    ASSERT_EQ(runs.size(), 3u);
    EXPECT_EQ(runs[0], (std::vector<std::string>{"/usr/bin/tar", "czf", "diag.tar.gz", "diag"}));
}

}  // namespace
}  // namespace plat
