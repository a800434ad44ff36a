// orv_vdarc's archive commands over qemu-made VHDX drives of an sgdisk disk
// with a FAT32 and an NTFS partition, checked against sfdisk, sha256sum
// and the directory file read with python3's csv module.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <map>
#include <set>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "testing/tools.h"

namespace {

using plat::testing::Quote;
using plat::testing::RunShell;
using plat::testing::RunShellStdout;
using plat::testing::TempDir;

const std::string kTool = ORV_VDARC_TOOL;

// Each test gets a fresh instance, so SetUp builds a new disk, VHDX drive and simulated Mac every
// time. A test may therefore truncate the drive or rewrite the index without affecting the others.
class OrvVdarcArchive : public ::testing::Test {
protected:
    void SetUp() override {
        ORV_REQUIRE_TOOL("qemu-img", "sgdisk", "sfdisk", "mkfs.fat", "mkntfs", "python3",
                         "sha256sum");
        // mkdir makes one level at a time, so a parent has to stand before its children in this
        // list.
        for (const char* d : {"/mac", "/mac/disks", "/mac/run", "/mac/root", "/mac/root/Library",
                              "/mac/root/Library/Application Support", "/arc"}) {
            ASSERT_EQ(::mkdir((m_dir.path() + d).c_str(), 0700), 0) << d;
        }
        ASSERT_TRUE(plat::testing::WriteFile(
            m_dir / "mac/system.json",
            "{\"os\": {\"name\": \"macOS\", \"version\": \"13.6.9\", \"build\": \"22G830\"}, "
            "\"sip\": {\"csr_active_config\": 0}, \"root_volume\": \"disk9s1\"}\n"));
        // The flat image is the reference that sfdisk reads, and the tool is only given the VHDX
        // converted from it. `m_index` is just a path until Index() runs.
        m_raw = m_dir / "disk.raw";
        m_drive = m_dir / "arc/hdd-0.vhdx";
        m_index = m_dir / "arc/arc.vfi";
        std::string out;
        // 80 MiB GPT: a 40 MiB FAT32 from sector 2048, an NTFS to the end.
        ASSERT_EQ(
            RunShell(
                "cd " + Quote(m_dir.path()) +
                    " && truncate -s 80M disk.raw"
                    " && sgdisk -o -n 1:2048:+40M -t 1:0700 -n 2:0:0 -t 2:0700 disk.raw >/dev/null"
                    " && truncate -s 40M p1.img && mkfs.fat -F 32 p1.img >/dev/null"
                    " && dd if=p1.img of=disk.raw bs=512 seek=2048 conv=notrunc status=none",
                &out),
            0)
            << out;
        // The layout is read back because "-n 2:0:0" leaves the start and end of the second
        // partition to sgdisk, and the NTFS image below must be cut to exactly that size.
        m_parts = Sfdisk(m_raw);
        ASSERT_EQ(m_parts.size(), 2u);
        const auto [start2, size2] = m_parts[1];
        // sfdisk counts 512-byte sectors, hence size2 * 512 for the image length. mkntfs needs -F
        // to format a plain file, and -p to learn the partition's start sector, which a file
        // cannot tell it. conv=notrunc keeps what lies behind the copied partition, such as the
        // backup GPT. The conversion must come last, as the VHDX takes only what the raw disk
        // holds at that moment.
        ASSERT_EQ(
            RunShell("cd " + Quote(m_dir.path()) + " && truncate -s " +
                         std::to_string(size2 * 512) + " p2.img && mkntfs -F -f -q -p " +
                         std::to_string(start2) + " p2.img >/dev/null 2>&1" +
                         " && dd if=p2.img of=disk.raw bs=512 seek=" + std::to_string(start2) +
                         " conv=notrunc status=none && qemu-img convert -O vhdx disk.raw " +
                         Quote(m_drive),
                     &out),
            0)
            << out;
    }
    // The (start, size) of every partition sfdisk -d shows, in order.
    static std::vector<std::pair<uint64_t, uint64_t>> Sfdisk(const std::string& disk) {
        std::string out;
        EXPECT_EQ(RunShellStdout("sfdisk -d " + Quote(disk), &out), 0);
        std::vector<std::pair<uint64_t, uint64_t>> parts;
        std::istringstream lines(out);
        // Only partition lines carry both "start=" and "size="; the header lines of the dump are
        // passed over. stoull skips the padding and stops at the comma, so "start=        2048,
        // size=       81920," gives {2048, 81920}.
        for (std::string line; std::getline(lines, line);) {
            const size_t s = line.find("start=");
            const size_t z = line.find("size=");
            if (s != std::string::npos && z != std::string::npos) {
                parts.push_back({std::stoull(line.substr(s + 6)), std::stoull(line.substr(z + 5))});
            }
        }
        return parts;
    }
    // `args` goes into the shell command as it is, so callers quote each path themselves. The
    // result is the exit status that the tests compare with 0, 1 and 99.
    int Tool(const std::string& args, std::string* out = nullptr) {
        return RunShell(
            "SIMMAC_ROOT=" + Quote(m_dir / "mac") + " " + Quote(kTool) + " " + args + " 2>&1", out);
    }
    std::string Sha(const std::string& path) {
        std::string out;
        EXPECT_EQ(RunShellStdout("sha256sum " + Quote(path), &out), 0);
        // sha256sum prints the digest as 64 hex digits, followed by the file name.
        return out.substr(0, 64);
    }
    // Gives the rest of the first line that begins with `head`: for "lock " the line "lock /a/b"
    // yields "/a/b". Without such a line the result is empty, which callers test before they use
    // it as a path.
    static std::string Line(const std::string& text, const std::string& head) {
        std::istringstream lines(text);
        for (std::string line; std::getline(lines, line);) {
            if (line.rfind(head, 0) == 0) {
                return line.substr(head.size());
            }
        }
        return {};
    }
    // Returns void because the ASSERT_ macros can only be used in such functions.
    void Index() {
        std::string out;
        const std::string before = Sha(m_drive);
        ASSERT_EQ(Tool("index " + Quote(m_index) + " " + Quote(m_drive), &out), 0) << out;
        // An index of existing drives only reads them.
        EXPECT_EQ(Sha(m_drive), before) << "the index wrote to the drive";
    }

    TempDir m_dir;
    std::string m_raw, m_drive, m_index;
    std::vector<std::pair<uint64_t, uint64_t>> m_parts;
};

TEST_F(OrvVdarcArchive, InfoListsThePartitionsSfdiskShows) {
    Index();
    std::string out;
    ASSERT_EQ(Tool("info " + Quote(m_index), &out), 0) << out;
    std::set<std::pair<uint64_t, uint64_t>> listed;
    std::map<uint64_t, std::string> fs;
    std::istringstream lines(out);
    for (std::string line; std::getline(lines, line);) {
        unsigned d = 0, p = 0;
        unsigned long long start = 0, size = 0;
        char name[32] = {};
        // Only a line that fills all five fields counts, so other output is ignored. The width 31
        // leaves room for the terminator in `name`. The drive and partition numbers are parsed but
        // not compared.
        if (std::sscanf(line.c_str(), "partition %u.%u %llu %llu %31s", &d, &p, &start, &size,
                        name) == 5) {
            listed.insert({start, size});
            fs[start] = name;
        }
    }
    // Compared as sets, so the order in which the tool prints partitions is free, but its starts
    // and sizes must be in sectors as sfdisk's are.
    const std::set<std::pair<uint64_t, uint64_t>> shown(m_parts.begin(), m_parts.end());
    EXPECT_EQ(listed, shown) << out;
    // The archive's information and its tree, one member with what it allows.
    EXPECT_NE(out.find("\ninfo flags "), std::string::npos) << out;
    // The leading newline ties the match to the start of a line; the digits of the allowed mask
    // are left open.
    EXPECT_NE(out.find("\ntree 0 index 0 level 0 flags 0x0 allowed 0x"), std::string::npos) << out;
    // A start that was not listed makes operator[] yield an empty name, so the comparison fails
    // instead of reading a missing entry.
    EXPECT_EQ(fs[m_parts[0].first], "FAT32");
    EXPECT_EQ(fs[m_parts[1].first], "NTFS");
    ASSERT_EQ(Tool("check " + Quote(m_index), &out), 0) << out;
    EXPECT_NE(out.find("clean"), std::string::npos) << out;
}

TEST_F(OrvVdarcArchive, ATruncatedDriveFailsTheCheckAndStaysAsItWas) {
    Index();
    ASSERT_EQ(RunShell("truncate -s 3M " + Quote(m_drive)), 0);
    // Hashed after the truncation, so the comparison at the end covers the check alone.
    const std::string before = Sha(m_drive);
    std::string out;
    EXPECT_EQ(Tool("check " + Quote(m_index), &out), 1) << out;
    EXPECT_NE(out.find("hdd-0.vhdx"), std::string::npos) << out;
    EXPECT_NE(out.find("0x"), std::string::npos) << out;
    EXPECT_EQ(Sha(m_drive), before) << "a check wrote to the drive";
}

TEST_F(OrvVdarcArchive, RegisterAddsTheRowsAndUnregisterRemovesThem) {
    Index();
    std::string out;
    ASSERT_EQ(Tool("register " + Quote(m_index), &out), 0) << out;
    const std::string file = Line(out, "directory ");
    ASSERT_FALSE(file.empty()) << out;
    // Columns are read by name, so their order in the file does not matter, and newline='' leaves
    // line endings to the csv module.
    const std::string script =
        "import csv,sys\n"
        "rows=list(csv.DictReader(open(sys.argv[1],newline='')))\n"
        "for r in rows:\n"
        "  print(r['ArchiveType'], r['ArchiveFlags'], r['IndexLocation'])\n";
    ASSERT_TRUE(plat::testing::WriteFile(m_dir / "rows.py", script));
    ASSERT_EQ(RunShellStdout("python3 " + Quote(m_dir / "rows.py") + " " + Quote(file), &out), 0);
    // A multiset, because type 9 is expected twice and a set would hide the loss of one of those
    // rows.
    std::multiset<std::string> kinds;
    std::istringstream lines(out);
    for (std::string line; std::getline(lines, line);) {
        std::istringstream f(line);
        std::string type, flags, index;
        f >> type >> flags >> index;
        kinds.insert(type);
        // Nine characters are the last eight digits and the closing brace; what stands before them
        // is not compared.
        EXPECT_EQ(flags.substr(flags.size() - 9), "00000060}") << line;
        EXPECT_EQ(index, m_index);
    }
    EXPECT_EQ(kinds, (std::multiset<std::string>{"6", "8", "9", "9"})) << out;

    ASSERT_EQ(Tool("unregister " + Quote(m_index), &out), 0) << out;
    // The directory file must still exist, or the script's open() fails. A header line may remain,
    // as DictReader does not return it as a row.
    ASSERT_EQ(RunShellStdout("python3 " + Quote(m_dir / "rows.py") + " " + Quote(file), &out), 0);
    EXPECT_EQ(out, "");
}

TEST_F(OrvVdarcArchive, ASecondProcessOnTheArchiveIsRefused) {
    Index();
    std::string out;
    ASSERT_EQ(Tool("info " + Quote(m_index), &out), 0) << out;
    const std::string lock = Line(out, "lock ");
    ASSERT_FALSE(lock.empty()) << out;
    // Another process holds the archive while the tool runs.
    const std::string ready = m_dir / "held";
    // The ready file is created only once the lock is held, so its presence proves the lock. Mode
    // 'a' opens the lock file without emptying it.
    ASSERT_TRUE(plat::testing::WriteFile(
        m_dir / "hold.py",
        "import fcntl,sys,time\n"
        "f=open(sys.argv[1],'a'); fcntl.flock(f, fcntl.LOCK_EX)\n"
        "open(sys.argv[2],'w').close(); time.sleep(float(sys.argv[3]))\n"));
    const std::string pid = m_dir / "holder.pid";
    // The holder runs in the background while the loop waits up to 100 × 0.05 = 5 seconds for the
    // ready file, and the last test makes its absence a failure. The 20 seconds must outlast both
    // refused commands, and they also end the holder if the test stops early.
    ASSERT_EQ(RunShell("python3 " + Quote(m_dir / "hold.py") + " " + Quote(lock) + " " +
                       Quote(ready) + " 20 >/dev/null 2>&1 & echo $! > " + Quote(pid) +
                       "; for i in $(seq 100); do [ -e " + Quote(ready) +
                       " ] && break; sleep 0.05; done; [ -e " + Quote(ready) + " ]"),
              0);
    EXPECT_EQ(Tool("check " + Quote(m_index), &out), 1) << out;
    EXPECT_NE(out.find("0x1202F"), std::string::npos) << out;
    EXPECT_EQ(Tool("register " + Quote(m_index), &out), 1) << out;
    EXPECT_NE(out.find("0x1202F"), std::string::npos) << out;
    // The holder ends: the archive is free again.
    RunShell("kill $(cat " + Quote(pid) + "); sleep 0.3");
    // The system drops a flock when its process ends, so the killed holder has nothing to undo.
    // Success here shows that the lock, not the archive, caused the refusals.
    EXPECT_EQ(Tool("check " + Quote(m_index), &out), 0) << out;
}

TEST_F(OrvVdarcArchive, ACutIndexLeavesTheOldIndexWhole) {
    Index();
    const std::string old = Sha(m_index);
    // Raises the cut point until a run completes: exit 99 is a cut run, 0 a finished one. If k = 1
    // and 2 gave 99 and k = 3 gave 0, the loop would end after three passes. Nothing is restored
    // in between, so each run starts from what the previous cut left behind.
    for (int k = 1;; ++k) {
        ASSERT_LE(k, 10) << "the index never completed";
        std::string out;
        const int rc = Tool(
            "--cut-after " + std::to_string(k) + " index " + Quote(m_index) + " " + Quote(m_drive),
            &out);
        ASSERT_TRUE(rc == 99 || rc == 0) << k << ": " << out;
        // At every cut the index is the old file or the whole new one.
        if (Sha(m_index) != old) {
            EXPECT_EQ(Tool("info " + Quote(m_index), &out), 0) << k << ": " << out;
        }
        EXPECT_EQ(Tool("check " + Quote(m_index), &out), 0) << k << ": " << out;
        if (rc == 0) {
            break;
        }
    }
    struct stat st;
    // Looked at only after the finished run, since a cut one may leave this file behind.
    EXPECT_NE(::stat((m_dir / "arc/.arc.vfi.new").c_str(), &st), 0)
        << "a finished index leaves no new file";
}

}  // namespace
