// The regression corpus of partition tables: each folder of tests/cases
// makes a damaged image with the partitioning tools (make.sh IMAGE) and
// holds, in `expected`, what the readers, the repair and the tools make of
// it. The test writes the same account of a fresh run and compares.
//
// In `expected`, lines starting with # are comments and these are settings:
//   tools: NAME...    what make.sh runs; the case skips when one is missing
//   sgdisk-v: no      do not run sgdisk -v (it cannot read the table);
//   sgdisk-v: after   run it only on what the library wrote
//   rewrite: yes      also write the layout read back with SetDriveLayoutEx
//   log: TEXT         a line the library must have logged
// Every other line is the account, compared line by line. The account is
// what the library does today: a comment starting "UNSAFE:" marks a case
// whose outcome it should not give. With ORV_CORPUS_RECORD=1 the account of
// this run replaces the recorded one, comments and settings kept.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>

#include "bootcamp_image.h"

namespace fdisk_test {
namespace {

std::string CasesDir() {
    return std::string(ORV_TEST_SRCDIR) + "/tests/cases";
}

// Lists the case folders, which become the test parameters and are checked again by CorpusFolders.
// With the error code passed in, a missing folder yields an empty list instead of an exception, so
// the minimum count in that test is what notices it.
std::vector<std::string> CaseNames() {
    std::vector<std::string> names;
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator(CasesDir(), ec)) {
        if (entry.is_directory()) {
            names.push_back(entry.path().filename().string());
        }
    }
    // Directory iteration has no fixed order; sorting keeps the test order the same from machine
    // to machine.
    std::sort(names.begin(), names.end());
    return names;
}

// One parsed `expected` file. The initial values are what a case gets when it leaves a setting
// out: sgdisk runs before and after the repair, and nothing is written back.
struct Expected {
    // Tells a file that could not be opened from one that is merely empty; the test stops on the
    // former.
    bool read = false;
    std::vector<std::string> tools;
    bool sgdiskBefore = true;
    bool sgdiskAfter = true;
    bool rewrite = false;
    std::vector<std::string> logs;
    std::string account;
    std::string head;  // the comments and settings, as written
};

// Sorts each line into head, settings or account. Blank lines and comments go to the head wherever
// they stand, so recording gathers them above the account.
Expected ReadExpected(const std::string& path) {
    Expected e;
    std::ifstream in(path);
    if (!in) {
        return e;
    }
    e.read = true;
    std::string line;
    // Matches only at the start of the line and needs the colon and one space: "rewrite: yes"
    // gives "yes", while "rewrite:yes" is no setting and lands in the account.
    auto setting = [&](const char* key, std::string* value) {
        const std::string k = std::string(key) + ": ";
        if (line.rfind(k, 0) != 0) {
            return false;
        }
        *value = line.substr(k.size());
        return true;
    };
    while (std::getline(in, line)) {
        std::string value;
        // Only the first column counts. Partition lines in the account also hold a '#', but Dump
        // and DumpSgdisk indent them by two spaces; without that indent they would be read back as
        // comments.
        if (line.empty() || line[0] == '#') {
            e.head += line + "\n";
            continue;
        }
        // Keeps the setting's text for recording. This list must name the same keys as the chain
        // below: a key handled there but absent here would work, yet vanish from the file at the
        // next recording.
        if (line.rfind("tools: ", 0) == 0 || line.rfind("sgdisk-v: ", 0) == 0 ||
            line.rfind("rewrite: ", 0) == 0 || line.rfind("log: ", 0) == 0) {
            e.head += line + "\n";
        }
        if (setting("tools", &value)) {
            std::istringstream words(value);
            for (std::string w; words >> w;) {
                e.tools.push_back(w);
            }
        } else if (setting("sgdisk-v", &value)) {
            // "no" turns both runs off, "after" only the first, and other values leave both on. So
            // sgdiskBefore never holds without sgdiskAfter, which the tool check in the test
            // relies on.
            e.sgdiskBefore = value != "no" && value != "after";
            e.sgdiskAfter = value != "no";
        } else if (setting("rewrite", &value)) {
            e.rewrite = value == "yes";
        } else if (setting("log", &value)) {
            e.logs.push_back(value);
        } else {
            // The newline is put back on each line, so a last line without one still compares
            // equal to the account of a run.
            e.account += line + "\n";
        }
    }
    return e;
}

// Names the results the corpus expects to meet; others appear as eight hex digits, so 1 becomes
// 0x00000001.
std::string Code(api::Result r) {
    switch (r) {
        case 0:
            return "ok";
        case fdisk::kErrInvalidGpt:
            return "kErrInvalidGpt";
        case api::kErrInvalid:
            return "kErrInvalid";
        case api::kErrRead:
            return "kErrRead";
        case api::kErrWrite:
            return "kErrWrite";
        case api::kErrNoMemory:
            return "kErrNoMemory";
        case api::kErrNoRoom:
            return "kErrNoRoom";
        default: {
            char text[16];
            std::snprintf(text, sizeof text, "0x%08X", r);
            return text;
        }
    }
}

// Written out here rather than by the library's GUID text code.
std::string Text(const core::GUID& g) {
    char text[40];
    std::snprintf(text, sizeof text, "%08X-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X", g.Data1,
                  g.Data2, g.Data3, g.Data4[0], g.Data4[1], g.Data4[2], g.Data4[3], g.Data4[4],
                  g.Data4[5], g.Data4[6], g.Data4[7]);
    return text;
}

// Turns a byte range into first and last sector, both inclusive, in 512-byte sectors: offset
// 1048576 with length 1048576 gives 2048..4095. An empty range shows an end one below its start,
// as in 2048..2047.
std::string Sectors(int64_t offset, int64_t length) {
    return std::to_string(offset / 512) + ".." + std::to_string((offset + length) / 512 - 1);
}

// Writes a layout as account lines: a header for the style, then the entries. The format is part
// of every recorded file, so a change here means recording the corpus again.
void Dump(std::ostream& out, const api::DRIVE_LAYOUT_INFORMATION_EX* l) {
    switch (l->PartitionStyle) {
        case api::PARTITION_STYLE_GPT:
            out << "  gpt disk " << Text(l->Gpt.DiskId) << " usable "
                << Sectors(int64_t(l->Gpt.StartingUsableOffset), int64_t(l->Gpt.UsableLength))
                << " max " << l->Gpt.MaxPartitionCount << ", " << l->PartitionCount << " entries\n";
            break;
        case api::PARTITION_STYLE_MBR: {
            char signature[16];
            std::snprintf(signature, sizeof signature, "0x%08X", l->Mbr.Signature);
            out << "  mbr signature " << signature << ", " << l->PartitionCount << " entries\n";
            break;
        }
        case api::PARTITION_STYLE_APT:
            out << "  apt " << l->Apt.DiskLength / 512 << " blocks, " << l->PartitionCount
                << " entries\n";
            break;
        default:
            out << "  style " << l->PartitionStyle << "\n";
            // For a style not known here the entries are not interpreted at all.
            return;
    }
    for (uint32_t i = 0; i < l->PartitionCount; ++i) {
        const auto& e = l->PartitionEntry[i];
        if (l->PartitionStyle == api::PARTITION_STYLE_MBR) {
            // Both must be zero to skip the slot: an entry of type 0 that still has a length is
            // shown. The index printed below keeps the slot's place visible when others are
            // skipped.
            if (e.Mbr.PartitionType == 0 && e.PartitionLength == 0) {
                continue;  // an unused slot
            }
            out << "  [" << i << "]";
        }
        out << "  #" << e.PartitionNumber << " " << Sectors(e.StartingOffset, e.PartitionLength);
        if (l->PartitionStyle == api::PARTITION_STYLE_GPT) {
            char attributes[24];
            std::snprintf(attributes, sizeof attributes, "%llx",
                          (unsigned long long)e.Gpt.Attributes);
            out << " type " << Text(e.Gpt.PartitionType) << " id " << Text(e.Gpt.PartitionId)
                << " attr 0x" << attributes << " \"" << NameOf(e.Gpt) << "\""
                << (e.Erroneous != 0 ? " erroneous" : "");
        } else if (l->PartitionStyle == api::PARTITION_STYLE_MBR) {
            char type[8];
            std::snprintf(type, sizeof type, "0x%02X", e.Mbr.PartitionType);
            out << " type " << type << (e.Mbr.BootIndicator ? " boot" : "")
                << (e.Erroneous != 0 ? " erroneous" : "");
        } else if (l->PartitionStyle == api::PARTITION_STYLE_APT) {
            // A name may fill all 32 bytes with no terminator, so the length is bounded rather
            // than found by reading on.
            out << " \"" << std::string(e.Apt.Name, strnlen(e.Apt.Name, 32)) << "\" \""
                << std::string(e.Apt.Type, strnlen(e.Apt.Type, 32)) << "\"";
        }
        out << "\n";
    }
}

// The classic layout: four entries per table, the unused ones left out.
void DumpClassic(std::ostream& out, const api::DRIVE_LAYOUT_INFORMATION* l) {
    out << "  " << l->PartitionCount << " entries\n";
    for (uint32_t i = 0; i < l->PartitionCount; ++i) {
        const auto& e = l->PartitionEntry[i];
        // Here the type alone decides, unlike in Dump: an entry of type 0 is left out even when it
        // has a length.
        if (e.PartitionType == 0) {
            continue;
        }
        char type[8];
        std::snprintf(type, sizeof type, "0x%02X", e.PartitionType);
        out << "  [" << i << "] " << Sectors(e.StartingOffset, e.PartitionLength) << " type "
            << type << (e.BootIndicator ? " boot" : "") << (e.Erroneous != 0 ? " erroneous" : "")
            << "\n";
    }
}

// What sgdisk -v makes of the image: "clean", or what it found.
std::string SgdiskVerdict(const std::string& image) {
    // Reduces sgdisk's long output to a short phrase built from parts. An image with bad checksums
    // and three problems gives "CRCs do not match, 3 problems"; if neither a count nor the
    // all-clear is found, the exit status stands in.
    ToolResult r = Shell(Tool("sgdisk") + " -v '" + image + "'");
    std::string verdict;
    if (r.out.find("converting MBR to GPT format") != std::string::npos) {
        verdict = "no GPT, the MBR taken instead, ";
    }
    if (r.out.find("One or more CRCs don't match") != std::string::npos) {
        verdict += "CRCs do not match, ";
    }
    std::string n = After(r.out, "Identified ");
    if (!n.empty()) {
        verdict += n.substr(0, n.find(' ')) + " problems";
    } else if (r.status == 0 && r.out.find("No problems found") != std::string::npos) {
        // Needs both exit status 0 and sgdisk's own sentence, so a run that failed early is not
        // taken for a good one.
        verdict += "clean";
    } else {
        verdict += "exit " + std::to_string(r.status);
    }
    return verdict;
}

// The partitions as sgdisk -i lists them, from our dump's numbers.
void DumpSgdisk(std::ostream& out, const std::string& image,
                const api::DRIVE_LAYOUT_INFORMATION_EX* l) {
    // Asks sgdisk about each partition number our reader reported, so the two readings stand side
    // by side in the account. A partition that only sgdisk sees does not appear here.
    for (uint32_t i = 0; i < l->PartitionCount; ++i) {
        const uint32_t n = l->PartitionEntry[i].PartitionNumber;
        std::string info =
            Shell(Tool("sgdisk") + " -i " + std::to_string(n) + " '" + image + "'").out;
        std::string first = After(info, "First sector: ");
        std::string last = After(info, "Last sector: ");
        // sgdisk follows the sector number with its position in brackets, so the text is cut at
        // the first space.
        out << "  #" << n << " " << first.substr(0, first.find(' ')) << ".."
            << last.substr(0, last.find(' ')) << " id " << After(info, "Partition unique GUID: ")
            << "\n";
    }
}

// Returns the first name that is not installed, or an empty string when all are there.
std::string MissingTool(const std::vector<std::string>& tools) {
    for (const std::string& t : tools) {
        if (!HaveTool(t.c_str())) {
            return t;
        }
    }
    return "";
}

class Corpus : public LibraryFixture, public ::testing::WithParamInterface<std::string> {
protected:
    // Reads the image with the readers (none may write), then repairs it,
    // and writes down what each gave and what reached the image.
    std::string Run(const Expected& e, const std::string& image) {
        std::ostringstream out;
        // Must come before the library touches the image, since the verdict is about the damaged
        // table.
        if (e.sgdiskBefore) {
            out << "sgdisk -v: " << SgdiskVerdict(image) << "\n";
        }
        // Hash of the untouched image, the baseline for both "reading wrote" and "repair wrote".
        const std::string made = ImageSha256(image);
        const std::string copy = image + ".copy";
        // The copy has to be taken before the repair below, which changes the image in place.
        // Sparse copying leaves the empty stretches of a disk image without disk blocks. A failed
        // copy adds a line to the account.
        if (Shell("cp --sparse=always '" + image + "' '" + copy + "'").status != 0) {
            out << "cannot copy the image\n";
        }
        int writes = 0;
        api::Result repaired = 1;
        {
            FileDevice device(image);
            Layout<api::DRIVE_LAYOUT_INFORMATION_EX> ex(m_mm);
            api::Result r = GetDriveLayoutEx(&device, m_mm, m_log, &ex.p, &ex.size);
            out << "read: " << Code(r) << "\n";
            if (r == 0) {
                Dump(out, ex.p);
            }
            Layout<api::DRIVE_LAYOUT_INFORMATION> classic(m_mm);
            r = GetDriveLayout(&device, m_mm, m_log, &classic.p, &classic.size);
            out << "classic: " << Code(r) << "\n";
            if (r == 0) {
                DumpClassic(out, classic.p);
            }
            Layout<api::DRIVE_LAYOUT_INFORMATION_EX> own(m_mm);
            // Neither the result nor the layout goes into the account; the call is here so that a
            // write or a logged error by this reader shows in the two lines that follow.
            GetDriveInternalLayoutEx(&device, m_mm, m_log, &own.p, &own.size);
            // Two separate checks: the counter catches a write of the same bytes, which the hash
            // cannot see, and the hash catches changed bytes however they got there.
            const bool wrote = device.writeCalls != 0 || ImageSha256(image) != made;
            out << "reading wrote: " << (wrote ? "SOMETHING" : "nothing") << "\n";
            // Taken before the repair, so errors the repair logs do not count in this line.
            out << "errors logged: " << (m_capture.errors != 0 ? "yes" : "no") << "\n";

            Layout<api::DRIVE_LAYOUT_INFORMATION_EX> internal(m_mm);
            repaired = RepairDriveLayoutEx(&device, m_mm, m_log, &internal.p, &internal.size);
            out << "repair: " << Code(repaired) << "\n";
            if (repaired == 0) {
                Dump(out, internal.p);
            }
            writes = device.writeCalls;
        }
        const std::string repairedSha = ImageSha256(image);
        const bool changed = repairedSha != made;
        {
            // The repair alone, on a copy of the damaged image, does the same.
            FileDevice device(copy);
            const api::Result r = RepairDriveLayoutEx(&device, m_mm, m_log, nullptr, nullptr);
            // A line is written only when the outcome differs, so an ordinary account says nothing
            // of this second repair.
            if (r != repaired || ImageSha256(copy) != repairedSha) {
                out << "repair without a layout: " << Code(r) << ", other bytes\n";
            }
        }
        // Changed bytes take precedence over the write count. A repair that issued writes but left
        // the hash equal reads "unchanged bytes"; "nothing" means no write call at all.
        out << "repair wrote: "
            << (changed       ? "the image changed"
                : writes != 0 ? "unchanged bytes"
                              : "nothing")
            << "\n";
        if (changed) {
            Written(out, e, image, "repaired");
        }
        // Runs after the repair on the same image, so what is written back is the repaired layout,
        // not the damaged one.
        if (e.rewrite) {
            Rewrite(out, e, image);
        }
        return out.str();
    }

    // The image after a write: what the reader and the tools now make of it.
    void Written(std::ostream& out, const Expected& e, const std::string& image, const char* what) {
        if (e.sgdiskAfter) {
            out << what << ", sgdisk -v: " << SgdiskVerdict(image) << "\n";
        }
        // A new device is opened on the image, so this reading is of what was stored, not of the
        // layout the earlier call returned.
        FileDevice device(image);
        Layout<api::DRIVE_LAYOUT_INFORMATION_EX> ex(m_mm);
        const api::Result r = GetDriveLayoutEx(&device, m_mm, m_log, &ex.p, &ex.size);
        out << what << ", read: " << Code(r) << "\n";
        if (r == 0) {
            Dump(out, ex.p);
            if (e.sgdiskAfter && ex->PartitionStyle == api::PARTITION_STYLE_GPT) {
                out << what << ", sgdisk -i:\n";
                DumpSgdisk(out, image, ex.p);
            }
        }
        out << what << ", fdisk dos slots:\n";
        // Listed for GPT disks too, where it shows the MBR slots as fdisk sees them. It does not
        // depend on the sgdisk setting, which is why the test always requires fdisk.
        for (const DosSlot& s : FdiskDos(image)) {
            char type[8];
            std::snprintf(type, sizeof type, "0x%02X", s.type);
            out << "  " << s.start << ".." << s.start + s.sectors - 1 << " type " << type
                << (s.boot ? " boot" : "") << "\n";
        }
    }

    // The layout as read, written back unchanged.
    void Rewrite(std::ostream& out, const Expected& e, const std::string& image) {
        const std::string before = ImageSha256(image);
        api::Result r;
        {
            FileDevice device(image);
            Layout<api::DRIVE_LAYOUT_INFORMATION_EX> ex(m_mm);
            r = GetDriveLayoutEx(&device, m_mm, m_log, &ex.p, &ex.size);
            if (r == 0) {
                // Reached only after a good read. If the read fails, its code is what "written
                // back" reports, and the image stays unchanged.
                r = SetDriveLayoutEx(&device, m_mm, m_log, ex.p);
            }
        }
        const bool changed = ImageSha256(image) != before;
        out << "written back: " << Code(r) << ", " << (changed ? "the image changed" : "unchanged")
            << "\n";
        if (changed) {
            Written(out, e, image, "written back");
        }
    }
};

TEST_P(Corpus, OutcomeIsAsRecorded) {
    const std::string dir = CasesDir() + "/" + GetParam();
    const Expected e = ReadExpected(dir + "/expected");
    ASSERT_TRUE(e.read) << dir << "/expected cannot be read";
    std::vector<std::string> tools = e.tools;
    // Needed by every case, whatever its settings: sh runs make.sh and fdisk lists the slots in
    // Written.
    tools.insert(tools.end(), {"sh", "fdisk"});
    if (e.sgdiskAfter) {
        tools.push_back("sgdisk");
    }
    if (const std::string missing = MissingTool(tools); !missing.empty()) {
        ORV_TOOL_MISSING(missing + " is not installed");
    }
    TempDir tmp;
    ASSERT_FALSE(tmp.path.empty());
    const std::string image = tmp.File("disk.img");
    ToolResult made = Shell("sh '" + dir + "/make.sh' '" + image + "'");
    ASSERT_EQ(made.status, 0) << made.out;

    const std::string account = Run(e, image);
    // Recording returns before the comparisons, so such a run neither checks the old account nor
    // the log lines. The captured log is printed to help choose `log:` settings.
    if (const char* record = std::getenv("ORV_CORPUS_RECORD");
        record != nullptr && std::string(record) == "1") {
        // Puts one blank line between head and account. Read back, that line belongs to the head,
        // which then ends in two newlines, so recording again adds no further one.
        const bool gap = !e.head.empty() && e.head.size() >= 2 &&
                         e.head.compare(e.head.size() - 2, 2, "\n\n") != 0;
        std::ofstream(dir + "/expected") << e.head << (gap ? "\n" : "") << account;
        std::cout << "log of " << GetParam() << ":\n" << m_capture.text;
        return;
    }
    EXPECT_EQ(account, e.account) << "what this run gave:\n" << account;
    for (const std::string& line : e.logs) {
        // Looks for the text anywhere in the log of the whole run, readers, repairs and write-back
        // included; part of a logged line is enough.
        EXPECT_NE(m_capture.text.find(line), std::string::npos) << "not logged: " << line;
    }
}

// The folder list supplies the cases, so a new folder is picked up without a change here.
INSTANTIATE_TEST_SUITE_P(Cases, Corpus, ::testing::ValuesIn(CaseNames()),
                         [](const ::testing::TestParamInfo<std::string>& info) {
                             std::string name = info.param;
                             // GoogleTest allows only letters, digits and underscores in these
                             // names, so "bad-crc" becomes "bad_crc". Folders differing only in
                             // '-' and '_' would clash, and other punctuation in a folder name
                             // would be refused.
                             std::replace(name.begin(), name.end(), '-', '_');
                             return name;
                         });

// A corpus folder that went missing or empty would pass without a word.
TEST(CorpusFolders, EveryCaseHasItsScriptAndItsOutcome) {
    const std::vector<std::string> names = CaseNames();
    EXPECT_GE(names.size(), 10u) << CasesDir();
    for (const std::string& name : names) {
        EXPECT_TRUE(std::filesystem::exists(CasesDir() + "/" + name + "/make.sh")) << name;
        EXPECT_TRUE(std::filesystem::exists(CasesDir() + "/" + name + "/expected")) << name;
    }
}

}  // namespace
}  // namespace fdisk_test
