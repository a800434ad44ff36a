// The file-level backup and restore writers with their side files, and the
// cyclic backup built from the template next to the script.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "base/byte_order.h"
#include "enginetest/mem_device.h"
#include "entry/fb_script_testing.h"
#include "entry/gen_script.h"
#include "entry/name_tables.h"
#include "entry/stub1man.h"
#include "entry/stub_action.h"
#include "orv/acts.h"
#include "stub1/comp.h"
#include "stub1/disk.h"
#include "stub1/partbas.h"
#include "stub1/testing/log_harness.h"
#include "testing/tools.h"
#include "vozd/src/manager/vozd_api.h"
#include "zodure/zodure.h"

namespace {

using Req = _STUB1_GENERATE_SCRIPT;

// Expected text and also a landmark: Body cuts the script at the last place where this block
// occurs.
const std::string kApplyBlock = "// Apply all scheduled operations\r\napply all\r\n\r\n";
const std::string kConfirmOff = "// Turn off confirmation\r\nconfirm off\r\n\r\n";

// The bag reader's stand-in: the record's text, or no text for "none".
uint32_t EchoParams(const void* record, size_t length, char** text) {
    const std::string bag(static_cast<const char*>(record), length);
    // Returns success without touching the text pointer, so the caller must have set it to null
    // beforehand to tell an empty answer from a real one.
    if (bag == "none") {
        return 0;
    }
    if (bag == "unreadable") {
        return api::kEngRead;
    }
    const std::string out = "params of " + bag + "\r\n";
    *text = static_cast<char*>(std::malloc(out.size() + 1));
    std::memcpy(*text, out.c_str(), out.size() + 1);
    return 0;
}

std::string Comment(int32_t code) {
    // Takes the wording from the product's own table, so these tests check where the comment
    // stands and leave its wording open.
    const std::string text = getActCodeComment(uint32_t(code));
    return "// " + text + "\r\nprint \"" + text + "\"\r\nprint \"\"\r\n";
}

const std::string kBackupLines = "options\r\n\tfiles_autoincrement\r\nstore files\r\n\r\n";
const std::string kRestoreLines = "select image all\r\nrestore files\r\n\r\n";

// Runs whole scripts: acts are queued in the manager and GenerateScript writes them all with the
// script's header and conclusion. Body then cuts out the part that the queued acts wrote.
class BackupFilesTest : public LogHarness {
protected:
    void SetUp() override {
        LogHarness::SetUp();
        uint32_t r = 1;
        m_man = std::make_unique<CStubMan>(0x40, &r);
        ASSERT_EQ(r, 0u);
        m_path = m_dir / "job.txt";
    }
    void TearDown() override {
        fb_script_testing::setParamsSource(nullptr);
        m_man.reset();
        LogHarness::TearDown();
    }

    // Every member has an initial value, so a constant object can be declared without a list and a
    // case can name only the members it needs. The others stay zero or empty.
    struct Cyclic {
        uint32_t workMode = 0, size = 0, count = 0, disk = 0, part = 0;
        std::string dir = {};
    };
    std::vector<uint8_t> Request(uint32_t flags, const Cyclic* cyclic = nullptr) {
        std::vector<uint8_t> r(Req::kOffPath + m_path.size() + 1, 0);
        base::StoreLe32(r.data(), uint32_t(r.size()));
        base::StoreLe32(r.data() + Req::kOffFlags, flags);
        if (cyclic != nullptr) {
            // This mark asks for the cyclic backup. Without a Cyclic it stays zero and the queued
            // acts are written in the ordinary way.
            base::StoreLe32(r.data() + Req::kOffCyclic, 1);
            base::StoreLe32(r.data() + Req::kOffWorkMode, cyclic->workMode);
            base::StoreLe32(r.data() + Req::kOffSize, cyclic->size);
            base::StoreLe32(r.data() + Req::kOffCount, cyclic->count);
            base::StoreLe32(r.data() + Req::kOffDisk, cyclic->disk);
            base::StoreLe32(r.data() + Req::kOffPart, cyclic->part);
            // At most kDirectorySize bytes are copied, and a directory that fills the field has no
            // terminator. The longest-directory case depends on this.
            std::memcpy(r.data() + Req::kOffDirectory, cyclic->dir.data(),
                        std::min(cyclic->dir.size(), Req::kDirectorySize));
        }
        std::memcpy(r.data() + Req::kOffPath, m_path.c_str(), m_path.size() + 1);
        return r;
    }
    uint32_t Generate(uint32_t flags = 0, const Cyclic* cyclic = nullptr) {
        std::vector<uint8_t> r = Request(flags, cyclic);
        return m_man->GenerateScript(r.data(), r.size());
    }
    // What the queued acts wrote: the script after its header and before the
    // conclusion's final "apply all" (or to the end when there is none).
    std::string Body() {
        const std::string s = plat::testing::ReadFile(m_path);
        // The header ends with the confirm off block, so the body starts right after it. If the
        // block is missing, from is set to the script's length and the body comes out empty, which
        // is what the refusal tests expect.
        size_t from = s.find(kConfirmOff);
        from = from == std::string::npos ? s.size() : from + kConfirmOff.size();
        // The last occurrence is wanted, as it belongs to the conclusion. A match before the
        // body's start is no end for it, so the body then runs to the end of the script.
        const size_t to = s.rfind(kApplyBlock);
        return s.substr(from, (to == std::string::npos || to < from ? s.size() : to) - from);
    }
    void Queue(int32_t code, const std::string& bag) {
        // The record is a local copy that is gone when Queue returns, while Generate needs its
        // content later. The tests therefore rely on StoreStubAct keeping its own copy.
        std::vector<char> record(bag.begin(), bag.end());
        ASSERT_NE(m_man->StoreStubAct(code, record.data(), record.size()), nullptr);
    }
    void Queue(int32_t code, _BACKUP_INFO& record) {
        ASSERT_NE(m_man->StoreStubAct(code, record.raw, sizeof record.raw), nullptr);
    }

    std::unique_ptr<CStubMan> m_man;
    std::string m_path;
};

// True for folders as well as files, since only the success of stat counts.
bool Exists(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0;
}

TEST_F(BackupFilesTest, SideFilesAreNumberedAcrossBackupsAndRestores) {
    fb_script_testing::setParamsSource(&EchoParams);
    Queue(561, "first");
    Queue(561, "second");
    Queue(562, "third");
    // Backups and restores share one counter and differ only in the letters: the third act, a
    // restore, gets job_fr2.txt because two backups came before it.
    const std::string want = Comment(561) + "img = \"job_fb0.txt\"\r\n" + kBackupLines +
                             Comment(561) + "img = \"job_fb1.txt\"\r\n" + kBackupLines +
                             Comment(562) + "img = \"job_fr2.txt\"\r\n" + kRestoreLines;
    // Each run counts from 0 again.
    for (int run = 0; run < 2; ++run) {
        SCOPED_TRACE(run);
        ASSERT_EQ(Generate(), 0u);
        EXPECT_EQ(Body(), want);
        EXPECT_EQ(plat::testing::ReadFile(m_dir / "job_fb0.txt"), "params of first\r\n");
        EXPECT_EQ(plat::testing::ReadFile(m_dir / "job_fb1.txt"), "params of second\r\n");
        EXPECT_EQ(plat::testing::ReadFile(m_dir / "job_fr2.txt"), "params of third\r\n");
        EXPECT_FALSE(Exists(m_dir / "job_fr0.txt"));
    }
    struct stat st {};
    // Opens the rights of a file that is already there. The next run must set them back to 0600
    // and not just write into the old file.
    ASSERT_EQ(::chmod((m_dir / "job_fb1.txt").c_str(), 0644), 0);
    ASSERT_EQ(Generate(), 0u);
    ASSERT_EQ(::stat((m_dir / "job_fb1.txt").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u) << "the text may carry passwords";
}

// The extension goes from the file name only; the side file lies next to
// the script and the "img" line names it without its folders.
TEST_F(BackupFilesTest, SideFileNames) {
    fb_script_testing::setParamsSource(&EchoParams);
    // Queued once for all the names below: generating a script leaves the queue as it is, so each
    // pass writes the same act again.
    Queue(561, "bag");
    ASSERT_EQ(::mkdir((m_dir / "d.x").c_str(), 0700), 0);
    // In "job.a.b" only the last extension goes. The dot in the folder "d.x" must not be taken for
    // one, and ".vsl" has nothing before its dot, so its side file is just "_fb0.txt".
    const struct {
        std::string script;
        std::string side;
    } cases[] = {
        {"job.txt", "job_fb0.txt"},     {"job", "job_fb0.txt"}, {"job.a.b", "job.a_fb0.txt"},
        {"d.x/job", "d.x/job_fb0.txt"}, {".vsl", "_fb0.txt"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.script);
        m_path = m_dir / c.script;
        ASSERT_EQ(Generate(), 0u);
        // Without a slash rfind gives npos, and adding 1 wraps it to 0, so the whole name is
        // taken.
        const std::string bare = c.side.substr(c.side.rfind('/') + 1);
        EXPECT_EQ(Body(), Comment(561) + "img = \"" + bare + "\"\r\n" + kBackupLines);
        EXPECT_EQ(plat::testing::ReadFile(m_dir / c.side), "params of bag\r\n");
    }
}

// A record that is no property-bag stream fails the script with the bag
// reader's answer and no side file.
TEST_F(BackupFilesTest, TheBagReadersAnswerEndsTheScript) {
    // A pointer that is not null, so the check for null below proves that the refused call cleared
    // it.
    char* text = reinterpret_cast<char*>(1);
    EXPECT_EQ(CStubMan::GetFBParamsForScript("bag", 3, nullptr), 0x10060u);
    const uint32_t refused = CStubMan::GetFBParamsForScript("bag", 3, &text);
    EXPECT_NE(refused, 0u);
    EXPECT_EQ(text, nullptr);

    Queue(561, "bag");
    EXPECT_EQ(Generate(), refused);
    EXPECT_EQ(Body(), "");
    EXPECT_FALSE(Exists(m_dir / "job_fb0.txt"));

    fb_script_testing::setParamsSource(&EchoParams);
    uint32_t made = 1;
    // Dropping the old manager first means that two never exist at once, as the assignment below
    // would build the new one before releasing the old. The new manager starts with no queued
    // acts.
    m_man.reset();
    m_man = std::make_unique<CStubMan>(0x40, &made);
    ASSERT_EQ(made, 0u);
    Queue(562, "unreadable");
    EXPECT_EQ(Generate(), api::kEngRead);
    EXPECT_FALSE(Exists(m_dir / "job_fr0.txt"));
}

// A record with no script text writes nothing and takes no number.
TEST_F(BackupFilesTest, NoTextWritesNothing) {
    fb_script_testing::setParamsSource(&EchoParams);
    Queue(561, "none");
    // The second act still gets number 0, which shows that the counter moves on only when a side
    // file is written.
    Queue(562, "bag");
    ASSERT_EQ(Generate(), 0u);
    EXPECT_EQ(Body(), Comment(562) + "img = \"job_fr0.txt\"\r\n" + kRestoreLines);
    EXPECT_FALSE(Exists(m_dir / "job_fb0.txt"));
}

TEST_F(BackupFilesTest, ASideFileThatCannotBeMadeFailsTheScript) {
    fb_script_testing::setParamsSource(&EchoParams);
    Queue(561, "bag");
    // A folder with the side file's name stands in the way, so the file cannot be created,
    // whatever rights the test runs with.
    ASSERT_EQ(::mkdir((m_dir / "job_fb0.txt").c_str(), 0700), 0);
    EXPECT_EQ(Generate(), 0x10023u);
    EXPECT_EQ(Body(), "");

    // A quote in the script's name would end the "img" value early.
    m_path = m_dir / "a\"b.txt";
    EXPECT_EQ(Generate(), 0x10060u);
    EXPECT_EQ(Body(), "");
    EXPECT_FALSE(Exists(m_dir / "a\"b_fb0.txt"));
}

// --- the cyclic backup ---

constexpr const char* kTemplate = "CYCLBCKP.VSL";

// A backup record with nothing set: its option block is the three lines
// every block has and "autonames", as confirmation is off.
_BACKUP_INFO BackupRecord(const char* password = "") {
    _BACKUP_INFO b;
    b.set_u32(0, sizeof b.raw);
    b.set_u32(2126, sizeof b.raw);
    // There is no length check, so the password and its terminator must fit the field.
    std::strcpy(reinterpret_cast<char*>(b.raw + _BACKUP_INFO::kOffPassword), password);
    return b;
}

// An options block after merging: fresh lines first, then the template lines that are kept, then
// store. The fresh lines and store end with CR LF even if the template uses LF alone.
std::string Block(const std::string& kept) {
    return "options\r\n\tcmp = 0\r\n\tautonames\r\n" + kept + "store\r\n";
}

TEST_F(BackupFilesTest, CyclicTemplates) {
    // A number is padded with spaces so that the line keeps its length. PARAMETER(size) has 15
    // characters, so 500 is followed by 12 spaces, and the template's own space makes 13.
    const std::string pad13(13, ' ');
    // One more character is added to this in the request, making 300, and the script must show
    // only these 299 inside the quotes.
    const std::string dir299(299, 'd');
    // A tab, seven letters and 141 more make 149 characters. The template's line is three longer;
    // it is cut back to this length and then given a CR LF.
    const std::string cut149 = "\tverbose" + std::string(141, 'x');
    // The cases cover three edits made on the template: parameters replaced, a shutdown block put
    // before the first EXIT line, and options blocks merged. Merging needs an options line with a
    // later store line and starts at the nearest options line above it. Settings that the new
    // block writes itself, comments and blank lines are dropped, and other settings are kept.
    const struct Case {
        const char* name;
        std::string text;
        Cyclic request;
        uint32_t flags;
        // The whole body is compared, so lines that no edit applies to must come through
        // unchanged, including their own line ends.
        std::string want;
    } cases[] = {
        {"size with a comment after it",
         "v_size = PARAMETER(size) // MiB\n",
         {.size = 500},
         0,
         "v_size = 500" + pad13 + "// MiB\n"},
        {"each number at its first place, CR LF",
         "a=PARAMETER(workmode)x\r\nb=PARAMETER(dsk)\r\nc=PARAMETER(partn)\r\n"
         "d=PARAMETER(count)\r\ne=PARAMETER(size)\r\nf=PARAMETER(dsk)\r\n",
         {.workMode = 1, .size = 5, .count = 4, .disk = 2, .part = 3},
         0,
         "a=1" + std::string(19, ' ') + "\r\nb=2" + std::string(13, ' ') + "\r\nc=3" +
             std::string(15, ' ') + "\r\nd=4" + std::string(15, ' ') + "\r\ne=5" +
             std::string(14, ' ') + "\r\nf=PARAMETER(dsk)\r\n"},
        {"short directory",
         "v_dir = STRINGPARAMETER(dir) rest\n",
         {.dir = "/b"},
         0,
         "v_dir = \"/b\"" + std::string(21, ' ') + "\n"},
        {"long directory",
         "v_dir = STRINGPARAMETER(dir) // x\n",
         {.dir = "/backups/cyclic/2026"},
         0,
         "v_dir = \"/backups/cyclic/2026\" // x\n"},
        {"directory already quoted",
         "v = STRINGPARAMETER(dir)\n",
         {.dir = "\"/q\""},
         0,
         "v = \"/q\"" + std::string(16, ' ') + "\n"},
        {"longest directory",
         "v = STRINGPARAMETER(dir);\n",
         {.dir = dir299 + "e"},
         0,
         "v = \"" + dir299 + "\";\n"},
        {"final backslash",
         "v = STRINGPARAMETER(dir)\n",
         {.dir = "C:\\bk\\"},
         0,
         "v = \"C:\\bk/\"" + std::string(12, ' ') + "\n"},
        {"no directory", "v = STRINGPARAMETER(dir)\n", {}, 0, "v = STRINGPARAMETER(dir)\n"},
        {"shutdown before the exit",
         "end:\nEXIT(value(v_ExitCode))\nEXIT(value(v_ExitCode))\n",
         {},
         0x20,
         std::string("end:\n") + getMessage(826) +
             "EXIT(value(v_ExitCode))\nEXIT(value(v_ExitCode))\n"},
        {"no shutdown asked", "EXIT(value(v_ExitCode))\n", {}, 0, "EXIT(value(v_ExitCode))\n"},
        {"store without options", "a\nstore\nb\n", {}, 0, "a\nstore\nb\n"},
        {"restore is no store keyword", "options\nrestore\n", {}, 0, "options\nrestore\n"},
        {"only the other setting is kept",
         "begin\n  options\n\tcmp = 2\n\t// old\n\n\tverify = 1\n\tcompare\n  store\nend\n",
         {},
         0,
         "begin\n" + Block("\tverify = 1\n\tcompare\n") + "end\n"},
        {"CR LF form",
         "options\r\n\tcmp = 1\r\n\t// note\r\n\tverify\r\n\tmfs = 4\r\nstore\r\nafter\r\n",
         {},
         0,
         Block("\tverify\r\n") + "after\r\n"},
        {"upper-case form",
         "OPTIONS\r\n\tCMP 3\r\n\tUSEVSS\r\n\tSPLIT 1\r\nSTORE\r\n",
         {},
         0,
         Block("\tSPLIT 1\r\n")},
        {"a long line is cut and ended",
         "options\n" + cut149 + "yyy\nstore\n",
         {},
         0,
         Block(cut149 + "\r\n")},
        {"two blocks, the nearest options line",
         "options\nx\noptions\n\tkeep\nstore\nmid\noptions\nstore\n",
         {},
         0,
         "options\nx\n" + Block("\tkeep\n") + "mid\n" + Block("")},
    };
    _BACKUP_INFO record = BackupRecord();
    // One backup act serves all the cases; only the template and the request change from one to
    // the next.
    Queue(274, record);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(plat::testing::WriteFile(m_dir / kTemplate, c.text));
        ASSERT_EQ(Generate(c.flags, &c.request), 0u);
        EXPECT_EQ(Body(), c.want);
    }
}

TEST_F(BackupFilesTest, CyclicBasePasswordBecomesAComment) {
    ASSERT_TRUE(
        plat::testing::WriteFile(m_dir / kTemplate, "options\n\tbase_pwd = \"old\"\nstore\n"));
    _BACKUP_INFO record = BackupRecord("secret");
    Queue(274, record);
    const Cyclic cyclic;
    ASSERT_EQ(Generate(0, &cyclic), 0u);
    const std::string body = Body();
    EXPECT_EQ(body.find("secret"), std::string::npos);
    const size_t pwd = body.find("\tpwde = \"");
    const size_t base = body.find("\tbase_pwde = \"");
    // Two slashes replace the first two letters of base_pwd, so the old line turns into a comment
    // of the same length and keeps its place in the block.
    const size_t old = body.find("\t//se_pwd = \"old\"\n");
    ASSERT_NE(pwd, std::string::npos) << body;
    ASSERT_NE(base, std::string::npos) << body;
    ASSERT_NE(old, std::string::npos) << body;
    EXPECT_LT(pwd, base);
    EXPECT_LT(base, old);
    // "store" with its CR LF is 7 characters, so this says that the body ends with that line.
    EXPECT_EQ(body.rfind("store\r\n"), body.size() - 7);
}

TEST_F(BackupFilesTest, CyclicRefusals) {
    _BACKUP_INFO record = BackupRecord();
    Queue(274, record);
    const Cyclic plain;
    // A missing template gives the same code as a side file that cannot be created, while an empty
    // one has a code of its own.
    EXPECT_EQ(Generate(0, &plain), 0x10023u) << "no template";
    EXPECT_EQ(Body(), "");

    ASSERT_TRUE(plat::testing::WriteFile(m_dir / kTemplate, ""));
    EXPECT_EQ(Generate(0, &plain), 0x10063u) << "empty template";

    ASSERT_TRUE(plat::testing::WriteFile(m_dir / kTemplate, "v = STRINGPARAMETER(dir)\n"));
    // A directory may come with its own pair of quotes, as the accepted case with "/q" shows.
    // Refused are a quote inside a bare path, a line end, an opening quote without its partner,
    // and a quote between the outer two.
    for (const char* dir : {"/a\"b", "/a\r\nshutdown", "\"/q", "\"/a\"b\""}) {
        SCOPED_TRACE(dir);
        const Cyclic bad{.dir = dir};
        EXPECT_EQ(Generate(0, &bad), 0x10060u);
        EXPECT_EQ(Body(), "");
    }

    // truncate makes the file longer here without writing any data: 16 MiB plus one byte.
    ASSERT_EQ(::truncate((m_dir / kTemplate).c_str(), (16 << 20) + 1), 0);
    EXPECT_EQ(Generate(0, &plain), 0x1001Au) << "a template too big to be one";
}

// The template lies in the script's folder: after the last slash, or the
// last backslash when there is no slash; a path with neither has none.
TEST_F(BackupFilesTest, CyclicTemplateNextToTheScript) {
    // The working directory belongs to the whole process, so it is remembered here and put back at
    // the end for the tests that follow.
    char cwd[4096] = {};
    ASSERT_NE(::getcwd(cwd, sizeof cwd), nullptr);
    ASSERT_EQ(::chdir(m_dir.path().c_str()), 0);
    _BACKUP_INFO record = BackupRecord();
    Queue(274, record);
    const Cyclic plain;
    ASSERT_TRUE(plat::testing::WriteFile(m_dir / kTemplate, "here\n"));
    // Here a backslash is an ordinary character in a file name, so this is a single file in the
    // test folder and not one inside a folder "w".
    ASSERT_TRUE(plat::testing::WriteFile(m_dir / "w\\CYCLBCKP.VSL", "backslash\n"));
    m_path = "job.txt";
    EXPECT_EQ(Generate(0, &plain), 0x10060u);
    // There is no slash, so the folder part is "w" and the backslash, which together with the
    // template's name gives exactly the file written above.
    m_path = "w\\job.txt";
    EXPECT_EQ(Generate(0, &plain), 0u);
    EXPECT_EQ(Body(), "backslash\n");
    // With a slash in the path the later backslash no longer counts, so the template is the one in
    // the test folder itself.
    m_path = m_dir / "w\\job.txt";
    EXPECT_EQ(Generate(0, &plain), 0u);
    EXPECT_EQ(Body(), "here\n");
    ASSERT_EQ(::chdir(cwd), 0);
}

// --- a script on a partition's volume ---

class VolumeDisk : public CDisk {
public:
    explicit VolumeDisk(CComputer* computer) {
        m_pComputer = computer;
        m_diskNumber = 0;
        DiskType = kDiskMbr;
    }
};

// A primary partition at sector 2048 whose volume is a FAT image in memory.
class VolumePart : public CBasicVolume {
public:
    VolumePart(CDisk* disk, api::IDeviceRWBlock* device) : m_device(device) {
        m_pDisk = disk;
        m_entry.type = 6;
        m_entry.firstSector = 2048;
        // The last sector is part of the partition, hence the minus 1: 16 MiB are 32768 sectors of
        // 512 bytes, so it runs from 2048 to 34815.
        m_entry.lastSector = 2048 + device->GetNumberOfBytes() / 512 - 1;
        m_entry.flags = kEntryPrimary | kEntryFromFDisk | uint8_t(kNoSlot << 5);
    }
    // Hands out the same device for any arguments. The release below does nothing, because the
    // device belongs to the fixture and must outlive its users.
    api::IDeviceRWBlock* GetVolumeRWBlock(int, int) override { return m_device; }
    void ReleaseVolumeRWBlock() override {}

private:
    api::IDeviceRWBlock* m_device;
};

class BackupFilesOnVolumeTest : public BackupFilesTest {
protected:
    void SetUp() override {
        BackupFilesTest::SetUp();
        // Without the tools the setup stops before the volume exists and m_vozd stays false, so
        // TearDown does not shut down what was never started. The test has its own check for the
        // tools.
        if (!plat::testing::HaveTool("mkfs.fat") || !plat::testing::HaveTool("mcopy") ||
            !plat::testing::HaveTool("mtype")) {
            return;
        }
        m_image = m_dir / "fat.img";
        // mkfs.fat counts in blocks of 1024 bytes, so 16384 of them match the size of the memory
        // device made below. Load insists that the two sizes are equal.
        ASSERT_EQ(plat::testing::RunShell("mkfs.fat -F 16 -C " + plat::testing::Quote(m_image) +
                                          " 16384 >/dev/null"),
                  0);
        m_device = std::make_unique<testing_dev::MemDevice>(16384 * 1024, 512);
        Load();
        auto* disk = new VolumeDisk(m_man->GetComputer());
        auto* part = new VolumePart(disk, m_device.get());
        disk->AddTail(part);
        m_man->GetComputer()->AddTail(disk);
        m_part = part->GetHandle();
        ASSERT_EQ(VOZDInit(nullptr), 0u);
        m_vozd = true;
        // The path now starts at the root of the FAT volume, and the partition handle in the
        // request says which volume that is.
        m_path = "/job.txt";
    }
    void TearDown() override {
        // The manager goes while VOZD and the memory device still exist, since its disks refer to
        // that device. The base class resets the manager again, which does no harm on an empty
        // pointer.
        m_man.reset();
        if (m_vozd) {
            VOZDDone(true);
        }
        BackupFilesTest::TearDown();
    }
    // The volume's bytes from the image file, and back.
    void Load() {
        const std::string bytes = plat::testing::ReadFile(m_image);
        ASSERT_EQ(bytes.size(), m_device->bytes.size());
        std::memcpy(m_device->bytes.data(), bytes.data(), bytes.size());
    }
    // The engine writes to memory but the mtools commands read the image file, so the bytes must
    // be copied out before Type can see a new file.
    void Save() {
        ASSERT_TRUE(plat::testing::WriteFile(
            m_image, std::string(m_device->bytes.begin(), m_device->bytes.end())));
    }
    uint32_t GenerateOnVolume(uint32_t flags, const Cyclic* cyclic) {
        std::vector<uint8_t> r = Request(flags, cyclic);
        base::StoreLe64(r.data() + Req::kOffPartition, m_part);
        const uint32_t result = m_man->GenerateScript(r.data(), r.size());
        // Saved after a failed run too, so the image file always matches what the engine left on
        // the volume.
        Save();
        return result;
    }
    std::string Type(const std::string& name) {
        std::string out;
        EXPECT_EQ(plat::testing::RunShellStdout(
                      "mtype -i " + plat::testing::Quote(m_image) + " ::/" + name, &out),
                  0);
        return out;
    }

    std::string m_image;
    std::unique_ptr<testing_dev::MemDevice> m_device;
    uint64_t m_part = 0;
    bool m_vozd = false;
};

// The side files and the template live on the script's volume, and the
// "img" line names the side file there.
TEST_F(BackupFilesOnVolumeTest, SideFilesAndTemplateOnTheScriptsVolume) {
    ORV_REQUIRE_TOOL("mkfs.fat", "mcopy", "mtype");
    fb_script_testing::setParamsSource(&EchoParams);
    Queue(561, "first");
    Queue(562, "second");
    ASSERT_EQ(GenerateOnVolume(0, nullptr), 0u);
    const std::string script = Type("job.txt");
    const std::string where = "img = \"vozd://hard128/partstart2048";
    EXPECT_NE(script.find(Comment(561) + where + "job_fb0.txt\"\r\n" + kBackupLines + Comment(562) +
                          where + "job_fr1.txt\"\r\n" + kRestoreLines),
              std::string::npos)
        << script;
    EXPECT_EQ(Type("job_fb0.txt"), "params of first\r\n");
    EXPECT_EQ(Type("job_fr1.txt"), "params of second\r\n");
    EXPECT_FALSE(Exists(m_dir / "job_fb0.txt")) << "nothing goes to the host";

    // The cyclic template is looked for on the volume, not on the host.
    _BACKUP_INFO record = BackupRecord();
    Queue(274, record);
    // This run repeats the two file acts queued earlier, so the final check searches the script
    // for the cyclic line and does not compare the whole text.
    const Cyclic cyclic{.count = 7};
    ASSERT_TRUE(plat::testing::WriteFile(m_dir / kTemplate, "on the host\r\n"));
    EXPECT_EQ(GenerateOnVolume(0, &cyclic), 0x10023u);
    const std::string tmpl = m_dir / "t.vsl";
    ASSERT_TRUE(plat::testing::WriteFile(tmpl, "n = PARAMETER(count)\r\n"));
    ASSERT_EQ(plat::testing::RunShell("mcopy -i " + plat::testing::Quote(m_image) + " " +
                                      plat::testing::Quote(tmpl) + " ::/CYCLBCKP.VSL"),
              0);
    // mcopy changed only the image file. Without this reload the engine would not see the
    // template, and the next Save would overwrite it with the old bytes.
    Load();
    ASSERT_EQ(GenerateOnVolume(0, &cyclic), 0u);
    // PARAMETER(count) is 16 characters wide, so the digit 7 is followed by 15 spaces.
    EXPECT_NE(Type("job.txt").find("n = 7" + std::string(15, ' ') + "\r\n"), std::string::npos)
        << Type("job.txt");
}

}  // namespace
