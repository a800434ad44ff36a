// The writers of the selective disk copy, the zip copy, the restore and the
// ordinary backup: from the records the acts take to the exact text of their
// blocks, and the records they refuse without writing a line.
#include <gtest/gtest.h>

#include <cstddef>
#include <cstring>
#include <memory>
#include <string>
#include <tuple>
#include <vector>

#include "archive/imgref.h"
#include "base/byte_order.h"
#include "entry/gen_script.h"
#include "entry/stub1man.h"
#include "orv/acts.h"
#include "stub1/base_obj.h"
#include "stub1/testing/log_harness.h"
#include "testing/tools.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Builds the three lines that open a block: the text as a script comment, the same text printed,
// then an empty print. Each line ends with CR LF, as the tests compare the writers' output byte
// for byte.
std::string Comment(const std::string& text) {
    return "// " + text + "\r\nprint \"" + text + "\"\r\nprint \"\"\r\n";
}

// The braces zero the whole identifier before two fields are set. PutId copies every byte of it
// into a record, so no indeterminate value may be left in it.
ObjID_tag Disk(uint32_t number) {
    ObjID_tag id{};
    id.kind = kObjDisk;
    id.diskNumber = number;
    return id;
}

// Starts from Disk, so the disk number is set, and then replaces the kind. The default is a basic
// volume; tests pass another kind to reach the fallback for an unknown volume and the refused
// restore target.
ObjID_tag Part(uint32_t disk, uint32_t start, uint32_t kind = kObjBasicVolume) {
    ObjID_tag id = Disk(disk);
    id.kind = kind;
    id.start32 = start;
    return id;
}

// Copies the identifier's bytes as they lie in memory. There is no bounds check, so offset plus
// sizeof id must stay inside the record.
void PutId(Bytes& r, size_t offset, const ObjID_tag& id) {
    std::memcpy(r.data() + offset, &id, sizeof id);
}

// The extra byte carries the terminator along, so a shorter text placed over a longer one still
// ends where it should. The caller must leave room for both, as nothing is checked here.
void PutText(Bytes& r, size_t offset, const std::string& text) {
    std::memcpy(r.data() + offset, text.c_str(), text.size() + 1);
}

// A file location: on the partition when `on` is given, else a host path.
void PutLocation(Bytes& r, size_t offset, const std::string& path, const ObjID_tag* on = nullptr) {
    // The first byte marks a location as lying on a partition. Without `on` it is left as it was
    // and not cleared, so a record that already carries the mark keeps it until the caller resets
    // it.
    if (on != nullptr) {
        r[offset] = 1;
        PutId(r, offset + offsetof(_STUB_FILE_INFO, partID), *on);
    }
    PutText(r, offset + offsetof(_STUB_FILE_INFO, path), path);
}

// The enciphered text of every "...e = "hex"" line as "*": the cipher's
// salt is random.
std::string Masked(std::string text) {
    // Matches pwde, pwdee and base_pwde alike, since each name ends in e. It also matches lines
    // such as exclude = "*.tmp", which the test on the digits below then leaves alone.
    static constexpr char kMark[] = "e = \"";
    // The search goes on one character after the last mark, which lies before any replaced text,
    // so the position stays valid although the string has become shorter.
    for (size_t at = text.find(kMark); at != std::string::npos; at = text.find(kMark, at + 1)) {
        // The mark is five characters without its terminator, so this is the first character
        // inside the quotes.
        const size_t from = at + sizeof kMark - 1;
        const size_t end = text.find_first_not_of("0123456789abcdef", from);
        // Only a value made wholly of lower-case hex digits is masked: pwde = "3fa0" becomes pwde
        // = "*". An empty value has end equal to from, and a value such as "abc.log" stops at the
        // dot instead of the quote, so both stay visible to the comparison.
        if (end != std::string::npos && end > from && text[end] == '"') {
            text.replace(from, end - from, "*");
        }
    }
    return text;
}

const std::string kCheck = "// Check for errors\r\ncall check_error\r\n\r\n";
const std::string kDisk3 = "select disk 3\r\n";
// Built from kDisk3, so it must stay below it: strings in one source file are initialised in the
// order in which they are defined.
const std::string kPart3 = kDisk3 + "select partition offset 2048\r\n";
// The image identifier that RestoreOf writes by default, as sixteen hex digits with the high half
// first: HGUID 0x00000001 and LGUID 0x00000002 give 0000000100000002.
const std::string kImage = "select image \"0000000100000002\"\r\n";

// Calls the writers one at a time through PutInScript on an open script, so the file holds the
// lines of one action and the expected texts can be complete. Records are built as raw bytes,
// which lets a test damage one field or one length at a time.
class ArchiveWriters : public LogHarness {
protected:
    void SetUp() override {
        LogHarness::SetUp();
        // Starts at a value other than success, so the assertion below also fails if the
        // constructor never sets the result.
        uint32_t r = 1;
        m_man = std::make_unique<CStubMan>(0x40, &r);
        ASSERT_EQ(r, 0u);
        m_path = m_dir / "ops.vsl";
        // Everything but the size and the path stays zero, so no flag is set and error checks are
        // off unless a test calls SetFlags.
        m_request.assign(_STUB1_GENERATE_SCRIPT::kOffPath + m_path.size() + 1, 0);
        base::StoreLe32(m_request.data(), uint32_t(m_request.size()));
        std::memcpy(m_request.data() + _STUB1_GENERATE_SCRIPT::kOffPath, m_path.c_str(),
                    m_path.size() + 1);
        m_script = std::make_unique<CGenScript>(m_man.get(), m_request.data(), m_request.size());
        ASSERT_EQ(m_script->Open(), 0u);
    }
    void TearDown() override {
        // The script was built on the manager's pointer, so it goes first. The custom lists are
        // cleared by a static call, which still works once the manager is gone.
        m_script.reset();
        m_man.reset();
        CStubMan::ClearCustomLists();
        LogHarness::TearDown();
    }
    // Changes the request buffer under a script that SetUp has already opened. The tests expect
    // the new flags to count in the next Run, so the buffer must be neither replaced nor resized
    // while m_script lives.
    void SetFlags(uint32_t flags) {
        base::StoreLe32(m_request.data() + _STUB1_GENERATE_SCRIPT::kOffFlags, flags);
    }
    // What the writer of `code` returns for the record, and the text it wrote.
    std::pair<uint32_t, std::string> Run(int32_t code, const Bytes* record, int noCheck = 0) {
        // A null record goes in with length 0. The writers answer it with 0x10060, while a record
        // that is present but too short gets 0x1101A.
        const uint32_t r =
            m_script->PutInScript(code, record != nullptr ? record->data() : nullptr,
                                  record != nullptr ? record->size() : 0, 0, noCheck, 0);
        // Closed before the file is read, so that the text is complete, and opened again below for
        // the next case. Check runs many cases in a row and expects the text of one only, so it
        // relies on Open starting the file afresh.
        m_script->Close();
        std::string text = plat::testing::ReadFile(m_path);
        EXPECT_EQ(m_script->Open(), 0u);
        return {r, text};
    }
    // The names come as one string, each ended by a zero byte and the list by another, so callers
    // must give the length: "*.tmp\0*.log\0\0" is 5 + 1 + 5 + 1 + 1 = 13 bytes. Records carry the
    // returned identifier and not the names.
    uint64_t List(const std::string& names) {
        uint32_t r = 1;
        const uint64_t id = m_man->CreateCustomList(names.data(), uint32_t(names.size()), &r);
        EXPECT_NE(id, 0u);
        return id;
    }

    struct Case {
        const char* name;
        Bytes record;
        std::string text;
        // Cases that succeed leave this out. A refusal gives its code here together with an empty
        // text, which shows that nothing was written before the record was turned down.
        uint32_t result = 0;
    };
    // The cases of one act; enciphered passwords compared as "*".
    void Check(int32_t code, const std::vector<Case>& cases) {
        for (const Case& c : cases) {
            SCOPED_TRACE(c.name);
            auto [r, text] = Run(code, &c.record);
            EXPECT_EQ(r, c.result);
            EXPECT_EQ(Masked(text), c.text);
        }
    }
    // A password case: the password only enciphered, or, where the cipher
    // refuses, no line of the action at all.
    void CheckSecret(int32_t code, const Bytes& record, const std::string& clear,
                     const std::string& text) {
        // The clear password is looked for before the result is examined, so this check holds for
        // the refused case as well as the successful one.
        auto [r, written] = Run(code, &record);
        EXPECT_EQ(written.find(clear), std::string::npos);
        if (r == 0x10095u) {  // the cipher refused
            EXPECT_EQ(written, "");
            return;
        }
        EXPECT_EQ(r, 0u);
        EXPECT_EQ(Masked(written), text);
    }

    // Members are destroyed in reverse order, so even without TearDown the script goes before the
    // request buffer and the manager it was built on.
    std::unique_ptr<CStubMan> m_man;
    std::string m_path;
    std::vector<uint8_t> m_request;
    std::unique_ptr<CGenScript> m_script;
};

// --- selective disk copy ---

using CopyEx = ACT_COPY_DISK_IOSTRUCT;

// A copy from disk 3 to disk 4 with the options given and `parts` entries,
// each a partition of disk 3 at 2048 + its index.
Bytes SelectiveCopy(uint16_t flags, size_t parts = 0, uint8_t alignment = 0) {
    // Storage grows by one kEntrySize for each partition and the same number goes into the count
    // field, so the two agree. A test that wants them to differ changes the count afterwards.
    Bytes r(sizeof(CopyEx) + parts * CopyEx::kEntrySize, 0);
    PutId(r, CopyEx::kOffSource + 8, Disk(3));
    PutId(r, CopyEx::kOffTarget + 8, Disk(4));
    base::StoreLe16(r.data() + CopyEx::kOffSelectiveOptions, flags);
    r[CopyEx::kOffAlignment] = alignment;
    base::StoreLe32(r.data() + CopyEx::kOffPartitionsNumber, uint32_t(parts));
    for (size_t i = 0; i < parts; ++i) {
        // Entry 0 names offset 2048 and entry 1 offset 2049. The different offsets let the
        // expected text show the order in which the entries are written.
        PutId(r, CopyEx::kOffPartitions + i * CopyEx::kEntrySize + 8, Part(3, 2048 + i));
    }
    return r;
}

// The block for one partition entry that has only its source set. It selects the disk again each
// time, so no entry depends on what the one before it selected.
std::string EntryText(uint32_t start) {
    return kDisk3 + "select partition offset " + std::to_string(start) +
           "\r\ncopydiskex_partition /noresize\r\n\r\n";
}

TEST_F(ArchiveWriters, SelectiveDiskCopy) {
    const std::string head = Comment("Selective copy disk") + kDisk3 + "select copy disk 4\r\n";
    // Alignment 0 is written as Legacy, 1 as Vista and 4 as Manual, while 3 gives an empty name.
    // With option flags of 0 and no lists there is no copyoptions block before this line.
    const std::string legacy = "copydiskex /alignment = Legacy\r\n\r\n";
    // Flag 0x1 asks for /proportional. The start of 63 is written as it stands, but the size is
    // halved, so 4096 becomes 2048.
    Bytes sized = SelectiveCopy(0x1, 0, 1);
    base::StoreLe64(sized.data() + CopyEx::kOffNewStart, 63);
    base::StoreLe64(sized.data() + CopyEx::kOffNewSize, 4096);
    // The same flag with the size left at zero gives /proportional = max. The two geometry values
    // appear with alignment 4, in the command line itself and not in the options block.
    Bytes manual = SelectiveCopy(0x1, 0, 4);
    base::StoreLe32(manual.data() + CopyEx::kOffTracksPerCylinder, 255);
    base::StoreLe32(manual.data() + CopyEx::kOffSectorsPerTrack, 63);
    // Flag 0x20 has a visible effect only together with the hot processing field: here it yields
    // usevss after the hotbackup and tempdrive lines, and without that field it yields no line at
    // all.
    Bytes hot = SelectiveCopy(0x20);
    base::StoreLe32(hot.data() + CopyEx::kOffHBOptions, 4);
    hot[CopyEx::kOffTempDrive] = 'T';
    const ObjID_tag holder = Part(2, 63);
    Bytes files = SelectiveCopy(0x200 | 0x400);
    PutLocation(files, CopyEx::kOffTargetIndex, "/idx/a.idx", &holder);
    PutLocation(files, CopyEx::kOffCopyTestFile, "/tmp/test.bin");
    // The flags stay 0, so the list identifiers alone bring about the options block. Every name
    // gets a line of its own, with the file masks ahead of the writers.
    Bytes lists = SelectiveCopy(0);
    base::StoreLe64(lists.data() + CopyEx::kOffDiskExcludeMasks,
                    List(std::string("*.tmp\0*.log\0\0", 13)));
    base::StoreLe64(lists.data() + CopyEx::kOffDiskExcludeWriters,
                    List(std::string("SqlWriter\0\0", 11)));
    Check(30,
          {
              {"no options", SelectiveCopy(0), head + legacy},
              {"keep layout alone", SelectiveCopy(0x40),
               head + "copyoptions\r\n\tkeeplayout\r\n" + legacy},
              {"selective mode alone", SelectiveCopy(0x80),
               head + "copyoptions\r\n\tselectivemode\r\n" + legacy},
              // Flags that are no option line (proportional, surface test bit
              // apart) write no block; the lines keep their own order.
              {"every flag line",
               SelectiveCopy(0x2 | 0x4 | 0x8 | 0x1000 | 0x2000 | 0x800 | 0x80 | 0x40),
               head +
                   "copyoptions\r\n\tcbs\r\n\trav = 1\r\n\thddrawprocess\r\n\tnobootfix\r\n"
                   "\tcopydiskmetaid\r\n\taddefiboot\r\n\tselectivemode\r\n\tkeeplayout\r\n" +
                   legacy},
              {"vss bit without hot processing", SelectiveCopy(0x20), head + legacy},
              {"hot lines", hot,
               head + "copyoptions\r\n\thotbackup optional\r\n\ttempdrive T\r\n\tusevss\r\n" +
                   legacy},
              {"start and size", sized,
               head + "copydiskex /start = 63 /proportional = 2048 /alignment = Vista\r\n\r\n"},
              {"proportional max, manual geometry", manual,
               head + "copydiskex /proportional = max /alignment = Manual /trackspercylinder = 255"
                      " /sectorspertrack = 63\r\n\r\n"},
              {"alignment 3 has no name", SelectiveCopy(0, 0, 3),
               head + "copydiskex /alignment = \r\n\r\n"},
              {"index and test file", files,
               head +
                   "copyoptions\r\n\tindex = \"vozd://hard2/partstart63/idx/a.idx\"\r\n"
                   "\tcopytestfile = \"/tmp/test.bin\"\r\n" +
                   legacy},
              {"lists", lists,
               head +
                   "copyoptions\r\n\texclude = \"*.tmp\"\r\n\texclude = \"*.log\"\r\n"
                   "\texclude_writer = \"SqlWriter\"\r\n" +
                   legacy},
              {"partitions first", SelectiveCopy(0, 2),
               EntryText(2048) + EntryText(2049) + head + legacy},
          });
}

// With error checks asked for, the check follows each partition entry and,
// from the frame, the whole action; the no-check switch drops them all.
TEST_F(ArchiveWriters, SelectiveDiskCopyChecks) {
    SetFlags(kGenScriptCheckErrors);
    const std::string head = Comment("Selective copy disk") + kDisk3 + "select copy disk 4\r\n";
    const std::string legacy = "copydiskex /alignment = Legacy\r\n\r\n";
    const Bytes two = SelectiveCopy(0, 2);
    auto [r, text] = Run(30, &two);
    EXPECT_EQ(r, 0u);
    EXPECT_EQ(text, EntryText(2048) + kCheck + EntryText(2049) + kCheck + head + legacy + kCheck);
    // The flag for error checks is still set here, so the missing check lines can come only from
    // the no-check argument.
    std::tie(r, text) = Run(30, &two, 1);
    EXPECT_EQ(r, 0u);
    EXPECT_EQ(text, EntryText(2048) + EntryText(2049) + head + legacy);
}

TEST_F(ArchiveWriters, SelectiveDiskCopyRefusals) {
    // The flag makes the writer use this path. A quote inside it would end the quoted value early,
    // so the record is refused instead.
    Bytes quotedIndex = SelectiveCopy(0x200);
    PutLocation(quotedIndex, CopyEx::kOffTargetIndex, "/idx/\"a\".idx");
    // The test file's path is read only with its flag.
    Bytes unusedQuote = SelectiveCopy(0);
    PutLocation(unusedQuote, CopyEx::kOffCopyTestFile, "a\"b");
    Bytes quotedList = SelectiveCopy(0);
    base::StoreLe64(quotedList.data() + CopyEx::kOffDiskExcludeWriters,
                    List(std::string("a\"b\0\0", 5)));
    // A bad name in the second entry's list stops the first entry too.
    Bytes quotedEntry = SelectiveCopy(0, 2);
    base::StoreLe64(quotedEntry.data() + CopyEx::kOffPartitions + CopyEx::kEntrySize +
                        CopyEx::kEntryExcludeMasks,
                    List(std::string("x\r\ny\0\0", 6)));
    // The drive letter is written without quotes, so a line end in its place would break the
    // tempdrive line in two.
    Bytes letter = SelectiveCopy(0);
    base::StoreLe32(letter.data() + CopyEx::kOffHBOptions, 6);
    letter[CopyEx::kOffTempDrive] = '\n';
    Bytes overCount = SelectiveCopy(0, 1);
    // The record has room for one entry but now claims two. The entry count must be checked
    // against the record's length before the second entry is read.
    base::StoreLe32(overCount.data() + CopyEx::kOffPartitionsNumber, 2);
    Check(30, {
                  {"quote in the index path", quotedIndex, "", 0x10060},
                  {"quote in an unused path", unusedQuote,
                   Comment("Selective copy disk") + kDisk3 +
                       "select copy disk 4\r\ncopydiskex /alignment = Legacy\r\n\r\n"},
                  {"quote in the writer list", quotedList, "", 0x10060},
                  {"line end in a partition's list", quotedEntry, "", 0x10060},
                  {"drive letter no letter", letter, "", 0x10060},
                  {"more entries than stored", overCount, "", 0x1101A},
                  {"record too short", Bytes(sizeof(CopyEx) - 1), "", 0x1101A},
              });
    // The same null record is tried with every act. Its code differs from the one for a short
    // record, so the two checks can be told apart.
    auto [r, text] = Run(30, nullptr);
    EXPECT_EQ(r, 0x10060u);
    EXPECT_EQ(text, "");
    // Disks named by identifier: a quote in the second entry's LVM text.
    SetFlags(kGenScriptDiskById);
    Bytes lvm = SelectiveCopy(0, 2);
    // Names the same disk and offset as the entry it replaces, so the text in dynUuid is the only
    // difference. The five bytes copied next are four characters and the terminator.
    ObjID_tag id = Part(3, 2049);
    std::memcpy(id.dynUuid, "lv\"x", 5);
    PutId(lvm, CopyEx::kOffPartitions + CopyEx::kEntrySize + 8, id);
    std::tie(r, text) = Run(30, &lvm);
    EXPECT_EQ(r, 0x10060u);
    EXPECT_EQ(text, "");
}

// --- zip copy ---

using Zip = _COPY_PARTITION_TO_ZIP_INFO;

// The plain case: a source, a target on partition 2 and zeros elsewhere. Zeros mean no options
// block, so a test sees only the options it sets itself.
Bytes ZipCopy(const ObjID_tag& source) {
    Bytes r(sizeof(Zip), 0);
    PutId(r, Zip::kOffSource + 8, source);
    const ObjID_tag on = Part(2, 63);
    PutLocation(r, Zip::kOffTarget, "/zips/docs.zip", &on);
    return r;
}

TEST_F(ArchiveWriters, ZipCopy) {
    const std::string command =
        "copy_to_zip /path = \"vozd://hard2/partstart63/zips/docs.zip\"\r\n\r\n";
    Bytes host = ZipCopy(Part(3, 2048));
    PutLocation(host, Zip::kOffTarget, "/Volumes/USB/docs.zip");
    // ZipCopy has marked the target as lying on a partition, and the call above replaced only the
    // path. The partition's identifier stays in the record, so clearing the mark is what turns the
    // target into a host path.
    host[Zip::kOffTarget] = 0;
    Bytes options = ZipCopy(Part(3, 2048));
    // A level of 0 writes no cmp line, as the plain partition case shows, so a level has to be set
    // to see one.
    options[Zip::kOffCompressionLevel] = 6;
    PutText(options, Zip::kOffFileCopySrcSubDir, "/Users/ann");
    PutText(options, Zip::kOffFileCopyDstSubDir, "/backup");
    base::StoreLe64(options.data() + Zip::kOffCopyMasks, List(std::string("*.doc\0\0", 7)));
    base::StoreLe64(options.data() + Zip::kOffExcludeMasks, List(std::string("*.tmp\0\0", 7)));
    base::StoreLe64(options.data() + Zip::kOffExcludeWriters, List(std::string("W\0\0", 3)));
    Check(147,
          {
              // No catalogue comment.
              {"partition", ZipCopy(Part(3, 2048)), kPart3 + command},
              {"host path", host, kPart3 + "copy_to_zip /path = \"/Volumes/USB/docs.zip\"\r\n\r\n"},
              // A volume the model does not know falls back to its partition lines.
              {"volume", ZipCopy(Part(3, 2048, kObjDynamicVolume)), kPart3 + command},
              {"options", options,
               kPart3 +
                   "copy_to_zip_options\r\n\tcmp = 6\r\n\tcopy_source_dir = \"/Users/ann\"\r\n"
                   "\tcopy_target_dir = \"/backup\"\r\n\tfile_mask = \"*.doc\"\r\n"
                   "\texclude = \"*.tmp\"\r\n\texclude_writer = \"W\"\r\n" +
                   command},
          });
    // The password alone is enough to open the options block. Its line is called pwdee here, while
    // restore and backup write pwde.
    Bytes secret = ZipCopy(Part(3, 2048));
    PutText(secret, Zip::kOffPassword, "zip s3cret");
    CheckSecret(147, secret, "zip s3cret",
                kPart3 + "copy_to_zip_options\r\n\tpwdee = \"*\"\r\n" + command);

    Bytes quotedDir = ZipCopy(Part(3, 2048));
    PutText(quotedDir, Zip::kOffFileCopyDstSubDir, "/a\"b");
    Bytes quotedPath = ZipCopy(Part(3, 2048));
    // Written as it stands, this path would put "delete all" on a script line of its own. The
    // whole record is refused and the partition selection is not written either.
    PutLocation(quotedPath, Zip::kOffTarget, "/zips/\r\ndelete all");
    Bytes quotedMask = ZipCopy(Part(3, 2048));
    base::StoreLe64(quotedMask.data() + Zip::kOffCopyMasks, List(std::string("\"\0\0", 3)));
    Bytes eightBit = ZipCopy(Part(3, 2048));
    // The byte above 0x7F gives 0x10060 on every run. That is not the 0x10095 that CheckSecret
    // accepts when the cipher itself refuses.
    PutText(eightBit, Zip::kOffPassword, "p\xe4ss");
    Check(147, {
                   {"quote in the target folder", quotedDir, "", 0x10060},
                   {"line end in the zip path", quotedPath, "", 0x10060},
                   {"quote in the mask list", quotedMask, "", 0x10060},
                   {"password the cipher cannot carry", eightBit, "", 0x10060},
                   {"record too short", Bytes(sizeof(Zip) - 1), "", 0x1101A},
               });
    auto [r, text] = Run(147, nullptr);
    EXPECT_EQ(r, 0x10060u);
    EXPECT_EQ(text, "");
}

// --- restore ---

using Rst = _RESTORE_INFO;

// A restore of an image of `kind` named by its index file (or its file
// name alone when `index` is empty), held on partition 2 at 63, with the
// identifier 1:2, to `target`.
Bytes RestoreOf(uint8_t kind, const ObjID_tag& target, const std::string& index = "/arc/sys.idx",
                const char* suffix = "?LGUID=0x00000002&HGUID=0x00000001") {
    // Three strings in a row: an empty one, the file name and the index name. The first literal
    // starts with a zero byte, so its length of 14 must be given or the string would be empty. An
    // empty index leaves the file name to be used for the img line.
    const std::string texts = std::string("\0/arc/sys.vbf\0", 14) + index + std::string(1, '\0');
    // The reference is its fixed part, the names, and a tail of kGuidSuffixBack bytes that holds
    // the identifier text.
    const size_t refLength = imgref_::kOffTexts + texts.size() + imgref_::kGuidSuffixBack;
    Bytes r(Rst::kOffArchiveRef + refLength, 0);
    base::StoreLe32(r.data(), uint32_t(r.size()));
    PutId(r, Rst::kOffTargetId, target);
    uint8_t* ref = r.data() + Rst::kOffArchiveRef;
    // The reference carries its own length besides the record's total size. Both must fit what is
    // really stored, and the refusal tests upset each of them.
    base::StoreLe16(ref, uint16_t(refLength));
    ref[2] = uint8_t(0x80 | kind);  // the high bit is not the kind's
    ref[3] = 3;
    const ObjID_tag holder = Part(2, 63);
    std::memcpy(ref + 4, &holder, sizeof holder);
    std::memcpy(ref + imgref_::kOffTexts, texts.data(), texts.size());
    // The identifier is placed by counting back from the reference's end, so its position does not
    // depend on the length of the names. The suffix with its terminator must fit into that tail.
    std::memcpy(ref + refLength - imgref_::kGuidSuffixBack, suffix, std::strlen(suffix) + 1);
    return r;
}

TEST_F(ArchiveWriters, RestoreSelection) {
    const std::string head =
        Comment("Restore partition or disk") + "img = \"vozd://hard2/partstart63/arc/sys.idx\"\r\n";
    const std::string restore = "restore\r\n\r\n";
    // The size is halved on its way into the script: 2097152 becomes resize image 1048576. A size
    // of zero writes no resize line.
    Bytes resized = RestoreOf(7, Part(3, 2048));
    base::StoreLe64(resized.data() + Rst::kOffNewSize, 2097152);
    // Two changes meet here: the empty index makes the file name appear in the img line, and the
    // cleared holder makes it a plain host path.
    Bytes hostArchive = RestoreOf(7, Disk(3), "");
    ObjID_tag none{};
    std::memcpy(hostArchive.data() + Rst::kOffArchiveHolderId, &none, sizeof none);
    // Kinds 12, 9 and 8 choose the selection line by themselves. For kinds 3 and 7 the target
    // decides: a disk is selected and emptied with delete all, a partition is only selected, and
    // an all-zero target writes no selection. A target of the computer kind is refused with
    // 0x11006.
    Check(272, {
                   {"partition layout", RestoreOf(12, Part(3, 2048)),
                    head + "select parts layout 3\r\n" + kImage + restore},
                   {"first track", RestoreOf(9, Disk(3)),
                    head + "select first track 3\r\n" + kImage + restore},
                   {"mbr", RestoreOf(8, Disk(3)), head + "select mbr 3\r\n" + kImage + restore},
                   {"disk image onto a disk", RestoreOf(3, Disk(3)),
                    head + kDisk3 + "delete all\r\n" + kImage + restore},
                   {"partition image, new size", resized,
                    head + kPart3 + kImage + "resize image 1048576\r\n" + restore},
                   {"partition image, size kept", RestoreOf(7, Part(3, 2048)),
                    head + kPart3 + kImage + restore},
                   {"no target", RestoreOf(7, ObjID_tag{}), head + kImage + restore},
                   {"no identifier", RestoreOf(7, ObjID_tag{}, "/arc/sys.idx", "none"),
                    head + "select image all\r\n" + restore},
                   {"file name, host path", hostArchive,
                    Comment("Restore partition or disk") + "img = \"/arc/sys.vbf\"\r\n" + kDisk3 +
                        "delete all\r\n" + kImage + restore},
                   {"target of another kind", RestoreOf(7, Part(3, 0, kObjComputer)), "", 0x11006},
               });
}

TEST_F(ArchiveWriters, RestoreOptions) {
    const std::string head = Comment("Restore partition or disk") +
                             "img = \"vozd://hard2/partstart63/arc/sys.idx\"\r\n" + kPart3 + kImage;
    // Varies just the option bits, the flags and the new start on a fixed restore to a partition,
    // so the selection lines in head are the same for each case.
    auto restore = [](uint32_t options, uint16_t flags, uint64_t start) {
        Bytes r = RestoreOf(7, Part(3, 2048));
        base::StoreLe32(r.data() + Rst::kOffRestoreOptions, options);
        base::StoreLe16(r.data() + Rst::kOffRestoreFlags, flags);
        base::StoreLe64(r.data() + Rst::kOffNewStart, start);
        return r;
    };
    Bytes smb = restore(0, 0, 0);
    // The first byte of the credentials tells which sort they are and the user name follows
    // directly. In the ftp record a key path lies 99 bytes in and gets its own sftp_prvkeypath
    // line.
    smb[Rst::kOffCredentials] = kNetCredentialsSmb;
    PutText(smb, Rst::kOffCredentials + 1, "bob");
    Bytes ftp = restore(0, 0, 0);
    ftp[Rst::kOffCredentials] = kNetCredentialsFtp;
    PutText(ftp, Rst::kOffCredentials + 1, "anna");
    PutText(ftp, Rst::kOffCredentials + 99, "/keys/id");
    // Flag 0x20 changes the command itself to "restore asis" and opens no options block. The start
    // is written unchanged, unlike the size in the selection test.
    Check(272,
          {
              {"every option", restore(0x3, 0x1 | 0x100 | 0x80 | 0x40, 4096),
               head + "options\r\n\tcbs\r\n\trav = 1\r\n\tstart = 4096\r\n\tautoresize\r\n"
                      "\texclude\r\n\tadaptive\r\n\tasis check\r\nrestore\r\n\r\n"},
              {"as is, no options", restore(0, 0x20, 0), head + "restore asis\r\n\r\n"},
              {"network share", smb, head + "options\r\n\tsmb_user = \"bob\"\r\nrestore\r\n\r\n"},
              {"ftp", ftp,
               head + "options\r\n\tftp_user = \"anna\"\r\n\tsftp_prvkeypath = \"/keys/id\"\r\n"
                      "restore\r\n\r\n"},
          });
    // Thirteen characters are what the short form carries.
    Bytes secret = restore(0, 0, 0);
    // The space counts too: eight letters, one space and four letters make thirteen, the longest
    // password that is accepted.
    PutText(secret, Rst::kOffPassword, "thirteen char");
    CheckSecret(272, secret, "thirteen char",
                head + "options\r\n\tpwde = \"*\"\r\nrestore\r\n\r\n");
}

TEST_F(ArchiveWriters, RestoreRefusals) {
    Bytes longPassword = RestoreOf(7, Part(3, 2048));
    // Fourteen characters, one more than the longest accepted password. It is refused and not cut
    // short.
    PutText(longPassword, Rst::kOffPassword, "fourteen chars");
    Bytes quotedName = RestoreOf(7, Part(3, 2048), "/arc/\"x\".idx");
    Bytes quotedUser = RestoreOf(7, Part(3, 2048));
    quotedUser[Rst::kOffCredentials] = kNetCredentialsSmb;
    PutText(quotedUser, Rst::kOffCredentials + 1, "bo\"b");
    // The reference claims more bytes than the record holds.
    Bytes overLong = RestoreOf(7, Part(3, 2048));
    // Neither stored length is changed, so both now promise one byte more than the record has.
    overLong.pop_back();
    // The file name runs to the reference's end: no name at all.
    Bytes open = RestoreOf(7, Part(3, 2048), "");
    // The five bytes left for names are the empty first string's zero byte and "/arc", with no
    // terminator after them. The reference itself still fits the record, so the answer is 0x10060
    // and not the 0x1101A given for a bad length.
    base::StoreLe16(open.data() + Rst::kOffArchiveRef, uint16_t(imgref_::kOffTexts + 5));
    Check(272, {
                   {"password longer than the short form", longPassword, "", 0x10060},
                   {"quote in the image name", quotedName, "", 0x10060},
                   {"quote in the share user", quotedUser, "", 0x10060},
                   {"reference past the record", overLong, "", 0x1101A},
                   {"unterminated names", open, "", 0x10060},
                   {"no holder in the record", Bytes(kRestoreByIdMinSize), "", 0x1101A},
                   {"empty reference", Bytes(kRestoreByIdMinSize + 4), "", 0x10060},
                   {"record too short", Bytes(sizeof(Rst)), "", 0x1101A},
               });
    auto [r, text] = Run(272, nullptr);
    EXPECT_EQ(r, 0x10060u);
    EXPECT_EQ(text, "");
}

// --- backup ---

using Bk = _BACKUP_INFO;

// A backup of `source` into /arc/sys.vbf on partition 2 at 63.
Bytes BackupOf(uint32_t flags, const ObjID_tag& source,
               const std::string& archive = "/arc/sys.vbf") {
    Bytes r(Bk::kOffArchive + archive.size() + 1, 0);
    base::StoreLe32(r.data(), uint32_t(r.size()));
    base::StoreLe32(r.data() + Bk::kOffBackupFlags, flags);
    // A level is set in each record, so every expected options block begins with cmp = 5.
    base::StoreLe32(r.data() + Bk::kOffCompressionLevel, 5);
    // The offset points to the record's end, where no label text follows. It has to move whenever
    // the record grows, which WithBase takes care of.
    base::StoreLe32(r.data() + Bk::kOffLongLabelOffset, uint32_t(r.size()));
    PutId(r, Bk::kOffSourceId, source);
    PutId(r, Bk::kOffArchivePartitionId, Part(2, 63));
    PutText(r, Bk::kOffArchive, archive);
    return r;
}

// The base archive's path after the record's fixed part.
Bytes WithBase(Bytes r, const std::string& path) {
    // The base path begins where the record used to end, just after the archive path's terminator.
    // The old size must be taken before the insert, and the total size and the long-label offset
    // are set again after it.
    const uint32_t at = uint32_t(r.size());
    r.insert(r.end(), path.begin(), path.end());
    r.push_back(0);
    base::StoreLe32(r.data(), uint32_t(r.size()));
    base::StoreLe32(r.data() + Bk::kOffLongLabelOffset, uint32_t(r.size()));
    base::StoreLe32(r.data() + Bk::kOffBaseArchivePathOffset, at);
    return r;
}

const std::string kBackupHead =
    Comment("Backup partition or disk") + "img = \"vozd://hard2/partstart63/arc/sys.vbf\"\r\n";

TEST_F(ArchiveWriters, Backup) {
    const std::string block = "options\r\n\tcmp = 5\r\n\tautonames\r\nstore\r\n\r\n";
    Bytes hostArchive = BackupOf(0, Disk(3), "/Volumes/B/sys.vbf");
    ObjID_tag none{};
    std::memcpy(hostArchive.data() + Bk::kOffArchivePartitionId, &none, sizeof none);
    // The flags are tried in a fixed order: 0x800 wins over 0x1000, and 0x1000 wins over 0x2000.
    // Without any of them the source's kind decides. The mbr case has a partition as its source,
    // yet selects the MBR of that partition's disk. The date suffix goes in before the extension,
    // and an increment adds a base line and an empty base_pwd.
    Check(274,
          {
              {"mbr", BackupOf(0x800 | 0x1000, Part(3, 2048)),
               kBackupHead + "select mbr 3\r\n" + block},
              {"first track", BackupOf(0x1000 | 0x2000, Disk(3)),
               kBackupHead + "select first track 3\r\n" + block},
              {"layout", BackupOf(0x2000, Disk(3)),
               kBackupHead + "select parts layout 3\r\n" + block},
              {"disk", BackupOf(0, Disk(3)),
               kBackupHead + kDisk3 + "select partitions all\r\n" + block},
              {"partition", BackupOf(0, Part(3, 2048)), kBackupHead + kPart3 + block},
              {"other source", BackupOf(0, ObjID_tag{}), kBackupHead + block},
              {"date suffix", BackupOf(0x400000, Disk(3)),
               Comment("Backup partition or disk") +
                   "img = \"vozd://hard2/partstart63/arc/sys_$(YEAR)_$(MONTH)$(DAY).vbf\"\r\n" +
                   kDisk3 + "select partitions all\r\n" + block},
              {"host archive", hostArchive,
               Comment("Backup partition or disk") + "img = \"/Volumes/B/sys.vbf\"\r\n" + kDisk3 +
                   "select partitions all\r\n" + block},
              {"increment", WithBase(BackupOf(kBackupIncremental, Part(3, 2048)), "/arc/base.vbf"),
               kBackupHead + "base = \"vozd://hard2/partstart63/arc/base.vbf\"\r\n" + kPart3 +
                   "options\r\n\tcmp = 5\r\n\tautonames\r\n\tbase_pwd = \"\"\r\nstore\r\n\r\n"},
          });
    // A short password is carried enciphered.
    Bytes secret = BackupOf(0, Disk(3));
    PutText(secret, Bk::kOffPassword, "k9Zq!x");
    CheckSecret(274, secret, "k9Zq!x",
                kBackupHead + kDisk3 +
                    "select partitions all\r\noptions\r\n\tcmp = 5\r\n\tpwde = \"*\"\r\n"
                    "\tautonames\r\nstore\r\n\r\n");
}

// A backup to a CD/DVD writer asks the engine for its list of writers; an
// engine that cannot list them gets no line of the action.
TEST_F(ArchiveWriters, BackupToDisc) {
    Bytes disc = BackupOf(0x200, Disk(3));
    base::StoreLe32(disc.data() + Bk::kOffCdBurner, 0x41);
    auto [r, text] = Run(274, &disc);
    if (r == 0) {
        // Only the text up to the scheme is compared, as what follows depends on the writers that
        // the engine finds.
        const std::string start = Comment("Backup partition or disk") + "img = \"cdb://";
        EXPECT_EQ(text.substr(0, start.size()), start);
        return;
    }
    EXPECT_NE(r, 0u);
    EXPECT_EQ(text, "");
}

TEST_F(ArchiveWriters, BackupRefusals) {
    Bytes longPassword = BackupOf(0, Disk(3));
    PutText(longPassword, Bk::kOffPassword, "fourteen chars");
    Bytes quotedLabel = BackupOf(0, Disk(3));
    // The label is checked for quotes although a backup with no label writes no line for one.
    PutText(quotedLabel, Bk::kOffLabel, "say \"hi\"");
    Bytes noBase = BackupOf(kBackupIncremental, Disk(3));
    Bytes baseBeyond = BackupOf(kBackupIncremental, Disk(3));
    // An offset equal to the record's size is the first one outside it. It gives 0x1101A, while
    // the offset of zero in noBase counts as no base path and gives 0x10060.
    base::StoreLe32(baseBeyond.data() + Bk::kOffBaseArchivePathOffset, uint32_t(baseBeyond.size()));
    Check(274,
          {
              {"password longer than the short form", longPassword, "", 0x10060},
              {"quote in the archive path", BackupOf(0, Disk(3), "/arc/\"x\".vbf"), "", 0x10060},
              {"quote in the base path", WithBase(BackupOf(kBackupIncremental, Disk(3)), "/a\"b"),
               "", 0x10060},
              {"quote in the label", quotedLabel, "", 0x10060},
              {"increment without a base path", noBase, "", 0x10060},
              {"base path past the record", baseBeyond, "", 0x1101A},
              {"record too short", Bytes(sizeof(Bk) - 1), "", 0x1101A},
          });
    auto [r, text] = Run(274, nullptr);
    EXPECT_EQ(r, 0x10060u);
    EXPECT_EQ(text, "");
}

}  // namespace
