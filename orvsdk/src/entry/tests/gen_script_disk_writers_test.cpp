// The writers of the disk and partition acts, from the records the acts
// take to the exact text of their blocks, and the records they refuse.
#include <gtest/gtest.h>

#include <cstddef>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "base/byte_order.h"
#include "entry/gen_script.h"
#include "entry/stub1man.h"
#include "orv/acts.h"
#include "stub1/base_obj.h"
#include "stub1/testing/log_harness.h"
#include "testing/tools.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Expected head of a block: the title as a script comment, the same title in a print command, then
// an empty print, each line ended by CR LF. The text goes in unescaped, so it has to be free of
// quotes.
std::string Comment(const std::string& text) {
    return "// " + text + "\r\nprint \"" + text + "\"\r\nprint \"\"\r\n";
}

// The id starts value-initialised, so the fields a test does not set are zero when PutId copies
// the whole struct into a record.
ObjID_tag Disk(uint32_t number) {
    ObjID_tag id{};
    id.kind = kObjDisk;
    id.diskNumber = number;
    return id;
}

// Starts from Disk, so the disk number is kept while the kind is replaced. Part(3, 2048) is what
// the writers select with the two lines of kPart3.
ObjID_tag Part(uint32_t disk, uint32_t start) {
    ObjID_tag id = Disk(disk);
    id.kind = kObjBasicVolume;
    id.start32 = start;
    return id;
}

// Copies the raw struct with memcpy, so the offset needs no alignment. Nothing is bounds-checked:
// the record must already be long enough for offset plus sizeof id. In many records the id sits 8
// bytes into its object reference, which is why callers often add 8.
Bytes& PutId(Bytes& r, size_t offset, const ObjID_tag& id) {
    std::memcpy(r.data() + offset, &id, sizeof id);
    return r;
}

// Writes the text and its ending zero, text.size() + 1 bytes in all. The record must already have
// that room, and bytes after the zero keep their old value.
void PutText(Bytes& r, size_t offset, const std::string& text) {
    std::memcpy(r.data() + offset, text.c_str(), text.size() + 1);
}

// Names as an inline list holds them, ended by an empty name.
Bytes List(std::initializer_list<const char*> names) {
    Bytes b;
    for (const char* n : names) {
        // The + 1 takes the ending zero of the name along, so the names stay separated.
        b.insert(b.end(), n, n + std::strlen(n) + 1);
    }
    // This second zero in a row is the empty name that ends the list. List({"x"}) is therefore 3
    // bytes and List({"abc"}) is 5, the lengths the tests store in their records.
    b.push_back(0);
    return b;
}

// Lines the writers are expected to put after the head to select their object. They are shared by
// the tests, so a change of wording here changes what many cases expect.
const std::string kDisk3 = "select disk 3\r\n";
const std::string kCopyDisk4 = "select copy disk 4\r\n";
// Uses kDisk3, which has to stay defined above it: strings at namespace scope in one source file
// are initialised in the order of their definitions.
const std::string kPart3 = kDisk3 + "select partition offset 2048\r\n";

// Fixture that drives one CGenScript against a real file in the harness directory. A test builds a
// record as raw bytes, hands it to a writer through Run or Check, and compares the file's full
// text and the returned code.
class DiskWriters : public LogHarness {
protected:
    void SetUp() override {
        LogHarness::SetUp();
        // Starts nonzero, so the assertion below proves that the constructor stored a zero result
        // and did not merely leave the variable alone.
        uint32_t r = 1;
        m_man = std::make_unique<CStubMan>(0x40, &r);
        ASSERT_EQ(r, 0u);
        m_path = m_dir / "ops.vsl";
        // The request is the fixed part up to kOffPath, then the path and its ending zero. The
        // buffer is zero-filled, so the options not set below stay zero.
        m_request.assign(_STUB1_GENERATE_SCRIPT::kOffPath + m_path.size() + 1, 0);
        // The first field of the request holds its own total size, the ending zero of the path
        // included.
        base::StoreLe32(m_request.data(), uint32_t(m_request.size()));
        std::memcpy(m_request.data() + _STUB1_GENERATE_SCRIPT::kOffPath, m_path.c_str(),
                    m_path.size() + 1);
        // The script gets plain pointers to the manager and the request. Both are fixture members,
        // so they are still there for as long as the script is.
        m_script = std::make_unique<CGenScript>(m_man.get(), m_request.data(), m_request.size());
        // Run expects the script to be open on entry, so the first Open happens here and Run does
        // the later ones.
        ASSERT_EQ(m_script->Open(), 0u);
    }
    // Undoes SetUp in reverse. The script goes before the manager whose pointer it was given, and
    // the harness comes last.
    void TearDown() override {
        m_script.reset();
        m_man.reset();
        LogHarness::TearDown();
    }
    // What the writer of `code` returns for the record, and the text it wrote.
    std::pair<uint32_t, std::string> Run(int32_t code, const Bytes& record) {
        // The code picks the writer, and the record is passed with its true size, so a shortened
        // vector reaches the writer as a short record.
        const uint32_t r = m_script->PutInScript(code, record.data(), record.size(), 0, 0, 0);
        // Closing comes before reading, so that the whole text is in the file when it is read
        // back.
        m_script->Close();
        std::string text = plat::testing::ReadFile(m_path);
        // Leaves the script open for the next case. Check compares full texts, so it relies on
        // Open starting with an empty file. EXPECT is used because the ASSERT macros return
        // without a value and cannot stand in a function that returns one.
        EXPECT_EQ(m_script->Open(), 0u);
        return {r, text};
    }

    // One row of a test table. The text is the entire expected file, not a part of it. The result
    // defaults to 0, so rows for accepted records leave it out and rows for refused ones give the
    // code last.
    struct Case {
        const char* name;
        int32_t code;
        Bytes record;
        std::string text;
        uint32_t result = 0;
    };
    // Runs the rows one after another through the same script. The checks are EXPECTs, so a
    // failing row does not stop those after it, and the trace adds the row's name to each failure
    // message.
    void Check(const std::vector<Case>& cases) {
        for (const Case& c : cases) {
            SCOPED_TRACE(c.name);
            auto [r, text] = Run(c.code, c.record);
            EXPECT_EQ(r, c.result);
            EXPECT_EQ(text, c.text);
        }
    }

    // Declared ahead of m_script. Members are destroyed in reverse order, so the script would go
    // before the manager even without the resets in TearDown.
    std::unique_ptr<CStubMan> m_man;
    std::string m_path;
    std::vector<uint8_t> m_request;
    std::unique_ptr<CGenScript> m_script;
};

// A disk copy from disk 3 to disk 4 with the option word and lists given.
Bytes CopyInfo(uint64_t flags, uint64_t size = 0, const Bytes& excludes = {},
               const Bytes& writers = {}) {
    using C = _COPY_INFO;
    // Only the fixed part is allocated here; the lists are appended at its end, which is where
    // kOffExcludeMasks points.
    Bytes r(C::kOffExcludeMasks, 0);
    PutId(r, C::kOffSource + 8, Disk(3));
    PutId(r, C::kOffTarget + 8, Disk(4));
    base::StoreLe64(r.data() + C::kOffNewSize, size);
    // The option word is stored in two pieces, the low 32 bits here and bits 32 to 47 in a 16-bit
    // field below. For 1ull << 32 the low piece is 0 and the high piece is 1. Bits from 48 up
    // would be lost in the cast.
    base::StoreLe32(r.data() + C::kOffCopyOptions, uint32_t(flags));
    base::StoreLe16(r.data() + C::kOffCopyOptionsHigh, uint16_t(flags >> 32));
    // The two lists carry no offsets, only lengths, and these count the closing empty name. The
    // second list starts where the first ends, so excludes must be appended before writers.
    base::StoreLe32(r.data() + C::kOffExcludeLength, uint32_t(excludes.size()));
    base::StoreLe32(r.data() + C::kOffWritersLength, uint32_t(writers.size()));
    r.insert(r.end(), excludes.begin(), excludes.end());
    r.insert(r.end(), writers.begin(), writers.end());
    // The record's last byte, where an empty list would start.
    r.push_back(0);
    return r;
}

// Act 1. Expected texts begin with the head, the source disk and the target disk, followed by
// option lines if there are any and the copydisk command.
TEST_F(DiskWriters, DiskCopy) {
    using C = _COPY_INFO;
    const std::string head = Comment("Disk copy") + kDisk3 + kCopyDisk4;
    // The size is printed halved: 4096 gives "proportional 2048". A size of 0 with the same option
    // bit gives "proportional max", as a row below shows.
    Bytes hot = CopyInfo(0x100 | 0x1, 4096);
    base::StoreLe32(hot.data() + C::kOffHBOptions, 5);
    hot[C::kOffTempDrive] = 'T';
    // The index reference starts with a byte set to 1, so its id lies at 9 and its path at 165.
    // Disk 2, start 63 and the path are joined into one quoted address, with "hard2" and
    // "partstart63" as its parts.
    Bytes indexed = CopyInfo(1ull << 29);
    indexed[C::kOffTargetIndex] = 1;
    PutId(indexed, C::kOffTargetIndex + 9, Part(2, 63));
    PutText(indexed, C::kOffTargetIndex + 165, "/idx/a.idx");
    // Live file system "never" for a copy by files; bit 32 turns it off.
    const uint64_t liveNever = 0x400 | (2ull << 33);
    // The copyoptions line appears only with at least one option line under it: style 4 yields
    // none, so that row expects the bare command. The raw row sets 0x8 and 0x2, which print cas
    // and cbs for a partition copy, yet here cas gives way to hddrawprocess. The quote row expects
    // an empty file, so the lists are checked before even the head is written.
    Check({
        {"no options", 1, CopyInfo(0), head + "copydisk\r\n\r\n"},
        {"keep layout alone", 1, CopyInfo(0x80000),
         head + "copyoptions\r\n\tkeeplayout\r\ncopydisk\r\n\r\n"},
        {"proportional max", 1, CopyInfo(0x1), head + "copydisk proportional max\r\n\r\n"},
        {"raw wins over cas", 1, CopyInfo(0x40 | 0x8 | 0x2 | 0x4 | 0x20 | (2 << 16)),
         head + "copyoptions\r\n\thddrawprocess\r\n\tcbs\r\n\trav = 1\r\n\tpartstyle gpt\r\n"
                "copydisk no_freespaces\r\n\r\n"},
        {"style 4 is none", 1, CopyInfo(4 << 16), head + "copydisk\r\n\r\n"},
        {"hot lines", 1, hot,
         head + "copyoptions\r\n\thotbackup lockimpossible\r\n\ttempdrive T\r\n\tusevss\r\n"
                "copydisk proportional 2048\r\n\r\n"},
        {"live fs", 1, CopyInfo(liveNever),
         head + "copyoptions\r\n\tlivefs source never\r\ncopydisk files\r\n\r\n"},
        {"live fs off", 1, CopyInfo(liveNever | (1ull << 32)), head + "copydisk files\r\n\r\n"},
        {"index", 1, indexed,
         head + "copyoptions\r\n\tindex = \"vozd://hard2/partstart63/idx/a.idx\"\r\n"
                "copydisk\r\n\r\n"},
        {"lists", 1, CopyInfo(0, 0, List({"*.tmp", "pagefile.sys"}), List({"SqlWriter"})),
         head + "copyoptions\r\n\texclude = \"*.tmp\"\r\n\texclude = \"pagefile.sys\"\r\n"
                "\texclude_writer = \"SqlWriter\"\r\ncopydisk\r\n\r\n"},
        {"quote in a list", 1, CopyInfo(0, 0, List({"a\"b"})), "", 0x10060},
    });
    // A list longer than the stored record.
    Bytes cut = CopyInfo(0, 0, List({"abc"}));
    // The list is 5 bytes long and CopyInfo adds one closing byte. Dropping a single byte would
    // still leave the list whole, so two are cut: the stored length says 5 and only 4 bytes
    // remain.
    cut.resize(cut.size() - 2);
    // A list that runs past the record has its own code, 0x1101A, while a list with a forbidden
    // character gives 0x10060.
    Check({{"list past the end", 1, cut, "", 0x1101A}});
}

// The migration record serves three acts here: 26 migrates, 32 copies the layout and 33 adds the
// boot item. Act 25 takes the shorter layout record.
TEST_F(DiskWriters, MigrationAndLayout) {
    using M = _MIGRATE_DISK_INFO;
    // Builds a full-size record with disk 3 as source and disk 4 as target. The size, flags and
    // hot options are the only fields that differ between the rows.
    auto migrate = [](uint32_t flags, uint64_t size, uint32_t hot) {
        Bytes r(sizeof(M), 0);
        PutId(r, offsetof(M, source) + 8, Disk(3));
        PutId(r, offsetof(M, target) + 8, Disk(4));
        base::StoreLe64(r.data() + offsetof(M, NewSize), size);
        base::StoreLe32(r.data() + offsetof(M, migrateFlags), flags);
        base::StoreLe32(r.data() + offsetof(M, HBOptions), hot);
        return r;
    };
    // The style and kind bytes follow the disk reference directly, at 164 and 165. The pair 1, 1
    // is written as GPT and LDM.
    auto layout = [](uint8_t style, uint8_t kind) {
        Bytes r(sizeof(_DISK_LAYOUT), 0);
        PutId(r, 8, Disk(3));
        r[164] = style;
        r[165] = kind;
        return r;
    };
    const std::string mig = Comment("Migrate disk") + kDisk3 + kCopyDisk4;
    const std::string lay = Comment("Modify disk partitioning style") + kDisk3;
    Bytes addBootPart = migrate(0, 0, 0);
    // Replaces the source disk by a partition. For act 33 that changes the expected selection from
    // disk 3 to "unselect all", while the target disk is still selected for the copy.
    PutId(addBootPart, 8, Part(3, 2048));
    // A size of 0 is written as "proportional max" and 2048 as "proportional 1024". With flag
    // 0x10, hot options 6 give the hotbackup and usevss lines, but 3 gives no option block at all.
    // An unknown style or kind is not refused: it leaves empty quotes and the result is 0. A
    // record one byte short is refused before any text.
    Check({
        {"bare migration", 26, migrate(0, 0, 0), mig + "copydisk proportional max migrate\r\n\r\n"},
        {"migration options", 26, migrate(0x1 | 0x2 | 0x4 | 0x8 | 0x10 | 0x20, 2048, 6),
         mig + "copyoptions\r\n\tcbs\r\n\trav = 1\r\n\tcopydiskmetaid\r\n\tretain\r\n"
               "\thotbackup always\r\n\tusevss\r\ncopydisk no_freespaces proportional 1024 "
               "migrate\r\n\r\n"},
        {"vss bit alone writes no block", 26, migrate(0x10, 0, 3),
         mig + "copydisk proportional max migrate\r\n\r\n"},
        {"gpt ldm", 25, layout(1, 1), lay + "set layout /style = \"GPT\" /type = \"LDM\"\r\n\r\n"},
        {"unknown style and kind", 25, layout(2, 4),
         lay + "set layout /style = \"\" /type = \"\"\r\n\r\n"},
        {"copy layout", 32, migrate(0, 0, 0),
         Comment("Copy disk partitioning style") + kDisk3 + kCopyDisk4 + "copydisk layout\r\n\r\n"},
        {"add boot item from a disk", 33, migrate(0, 0, 0),
         Comment("Add boot item to GPT UEFI nvram menu") + kDisk3 + kCopyDisk4 +
             "fix_gptefinvram addefiboot\r\n\r\n"},
        {"add boot item from a partition", 33, addBootPart,
         Comment("Add boot item to GPT UEFI nvram menu") + "unselect all\r\n" + kCopyDisk4 +
             "fix_gptefinvram addefiboot\r\n\r\n"},
        {"short migration", 26, Bytes(sizeof(M) - 1), "", 0x1101A},
    });
}

// Acts 303 and 341. The number of primary partitions is one byte in either record.
TEST_F(DiskWriters, DiskConversions) {
    Bytes basic(sizeof(_DYNAMIC_TO_BASIC_INFO), 0);
    // Here the id is put at the field's own offset, without the 8 bytes added for records that
    // hold a whole object reference.
    PutId(basic, offsetof(_DYNAMIC_TO_BASIC_INFO, diskId), Disk(3));
    Bytes basic2 = basic;
    // Only this byte differs from the plain record. While it is 0 the /primary argument is left
    // out; with 2 the command ends in "/primary = 2".
    basic2[offsetof(_DYNAMIC_TO_BASIC_INFO, PrimaryNumber)] = 2;
    Bytes mbr(sizeof(_GPT_TO_MBR_INFO), 0);
    PutId(mbr, 8, Disk(3));
    mbr[164] = 3;
    const std::string toBasic = Comment("Convert Dynamic Disk to Basic") + kDisk3;
    Check({
        {"to basic", 303, basic, toBasic + "convert to basic\r\n\r\n"},
        {"to basic with primaries", 303, basic2, toBasic + "convert to basic /primary = 2\r\n\r\n"},
        {"to mbr", 341, mbr,
         Comment("Convert Basic GPT disk to Basic MBR disk") + kDisk3 +
             "convert gpt to mbr /primary = 3\r\n\r\n"},
    });
}

// Acts 187 and 513. Aligning puts its options into the command line itself, while moving splits
// them between a moveoptions block and words after the command.
TEST_F(DiskWriters, AlignAndMove) {
    using A = _ALIGN_PARTITION_INFO;
    // The geometry is fixed at 255 heads and 63 sectors, printed as tracks per cylinder and
    // sectors per track. The five arguments are the fields whose printing is tested.
    auto align = [](uint32_t offset, uint32_t optimize, uint32_t hotpat, uint8_t check,
                    uint8_t restart) {
        Bytes r(sizeof(A), 0);
        PutId(r, 8, Part(3, 2048));
        base::StoreLe32(r.data() + offsetof(A, heads), 255);
        base::StoreLe32(r.data() + offsetof(A, trackSize), 63);
        base::StoreLe32(r.data() + offsetof(A, logicalSectorAlign), offset);
        base::StoreLe32(r.data() + offsetof(A, optimize), optimize);
        base::StoreLe32(r.data() + offsetof(A, useHotpat), hotpat);
        r[offsetof(A, CheckFsPolicy)] = check;
        r[offsetof(A, RestartPolicy)] = restart;
        return r;
    };
    using M = _MOVE_PARTITION_INFO;
    // The flags are the first two bytes of the record, so they are stored at offset 0. The start
    // and size are 64-bit fields.
    auto move = [](uint16_t flags, uint64_t start, uint64_t size) {
        Bytes r(sizeof(M), 0);
        base::StoreLe16(r.data(), flags);
        base::StoreLe64(r.data() + offsetof(M, NewStart), start);
        base::StoreLe64(r.data() + offsetof(M, NewSize), size);
        PutId(r, offsetof(M, partition) + 8, Part(3, 2048));
        return r;
    };
    const std::string al = Comment("Align partition start") + kPart3 +
                           "align_partition /trackspercylinder = 255 /sectorspertrack = 63";
    const std::string mv = Comment("Move partition") + kPart3;
    // Zero leaves out /offset, /optimize and /usehotpat, but the two policies are printed even
    // then, and an unknown value gives empty quotes. In a move the size is halved and the position
    // is not: 4096 and 8192 both come out as 4096. Flags 0x3ff set ten bits, which match the two
    // option lines and the eight words after the command.
    Check({
        {"align plain", 187, align(0, 0, 0, 0, 0),
         al + " /checkfs = \"NEVER\" /restart = \"OFF\"\r\n\r\n"},
        {"align all", 187, align(8, 1, 1, 2, 1),
         al +
             " /offset = 8 /optimize /usehotpat /checkfs = \"ALWAYS\" /restart = \"FAST\"\r\n\r\n"},
        {"align unknown policies", 187, align(0, 0, 0, 3, 9),
         al + " /checkfs = \"\" /restart = \"\"\r\n\r\n"},
        {"move plain", 513, move(0, 4096, 8192), mv + "move /size = 4096 /position = 4096\r\n\r\n"},
        {"move all", 513, move(0x3ff, 1, 2),
         mv + "moveoptions\r\n\tcas\r\n\tcbs\r\nmove /size = 1 /position = 1 move_left "
              "move_right move_resize auto_resize_extended move_shift_extended_start_max "
              "move_shift_extended_start_min move_shift_extended_end_max "
              "move_shift_extended_end_min\r\n\r\n"},
    });
}

// Act 525. The record holds starts and sizes, while the script wants the first and last sector of
// each region.
TEST_F(DiskWriters, TrimRegions) {
    // The region count is stored at 164, and the regions follow the fixed struct as 16-byte pairs
    // of start and size.
    auto trim = [](std::initializer_list<std::pair<uint64_t, uint64_t>> regions) {
        Bytes r(sizeof(_DISK_EXTENTS_INFO), 0);
        PutId(r, 8, Disk(3));
        base::StoreLe32(r.data() + 164, uint32_t(regions.size()));
        for (const auto& [start, size] : regions) {
            r.resize(r.size() + 16);
            // The address is taken from r.data() again after resize, which may have moved the
            // buffer. Counting back from the end finds the pair just added.
            base::StoreLe64(r.data() + r.size() - 16, start);
            base::StoreLe64(r.data() + r.size() - 8, size);
        }
        return r;
    };
    // The count is raised to 2 with one region stored, so a reader that trusted the count would
    // run off the record.
    Bytes missing = trim({{0x800, 0x800}});
    base::StoreLe32(missing.data() + 164, 2);
    const std::string head = Comment("Trimming disk regions") + kDisk3;
    // The last sector is start + size - 1: 0x800 + 0x800 - 1 is 0xfff, and 0x10000 + 0x10 - 1 is
    // 0x1000f. A region of one sector has the same start and end. An empty region would end at
    // 0x7ff, before its start, and is refused, as is a record without regions.
    Check({
        {"one region", 525, trim({{0x800, 0x800}}),
         head + "trim region /startsector = 0x800 /endsector = 0xfff\r\n"
                "wipe disk method = TRIM\r\n\r\n"},
        {"two regions", 525, trim({{0, 1}, {0x10000, 0x10}}),
         head + "trim region /startsector = 0x0 /endsector = 0x0\r\n"
                "trim region /startsector = 0x10000 /endsector = 0x1000f\r\n"
                "wipe disk method = TRIM\r\n\r\n"},
        {"no regions", 525, trim({}), "", 0x10060},
        {"an empty region", 525, trim({{0x800, 0}}), "", 0x10060},
        {"regions past the record", 525, missing, "", 0x1101A},
    });
}

// Acts 146, 177 and 183 take the same partition record, and each reads different fields of it: the
// flags, the serial number or the type.
TEST_F(DiskWriters, PartitionRecordWriters) {
    using I = _PARTITION_INFO;
    // Zero-fills the record and sets the partition id, then lets the callback store the fields
    // under test. The callback runs last, so it may overwrite anything set before it.
    auto info = [](auto fill) {
        Bytes r(sizeof(I), 0);
        PutId(r, I::kOffId, Part(3, 2048));
        fill(r);
        return r;
    };
    // Two action words say which settings to change, and the partition flags and GPT attributes
    // hold the new values. The returned lambda captures by value because it is called after these
    // parameters are gone.
    auto actions = [](uint32_t first, uint32_t second, uint64_t flags, uint64_t gpt) {
        return [=](Bytes& r) {
            base::StoreLe32(r.data() + I::kOffActions, first);
            base::StoreLe32(r.data() + I::kOffActions + 4, second);
            base::StoreLe64(r.data() + I::kOffPartFlags, flags);
            base::StoreLe64(r.data() + I::kOffGptAttributes, gpt);
        };
    };
    // Fills all 16 serial bytes with 0x10 to 0x1F whatever the length, so the expected digits show
    // how many bytes were taken and in what order.
    auto serial = [](uint8_t length) {
        return [=](Bytes& r) {
            for (int i = 0; i < 16; ++i) {
                r[I::kOffSerialBytes + i] = uint8_t(0x10 + i);
            }
            r[I::kOffSerialLength] = length;
        };
    };
    // Raw bytes as the record holds them. The expected text prints the first three groups with
    // their bytes reversed, low byte first in memory, and the last eight bytes in stored order.
    const uint8_t typeGuid[16] = {0xA2, 0xA0, 0xD0, 0xEB, 0xE5, 0xB9, 0x33, 0x44,
                                  0x87, 0xC0, 0x68, 0xB6, 0xB7, 0x26, 0x99, 0xC7};
    const std::string flags = Comment("Set partition flags") + kPart3;
    const std::string ser = Comment("Set partition serial number") + kPart3;
    const std::string type = Comment("Set partition ID") + kPart3;
    // With no action asked, flags of all ones write nothing after the selection, not even the
    // closing blank line. In the inactive row the GPT attribute bit is set and the result is still
    // "unhide", since the first action word goes by the partition flags. Serials print from the
    // highest byte down, so length 4 gives 13121110, and length 6 is treated as 4. The MBR type
    // row leaves the GUID zero and the GPT row leaves the type byte zero.
    Check({
        {"nothing asked", 146, info(actions(0, 0, ~0ull, ~0ull)), flags},
        {"active and hidden", 146, info(actions(0x60000, 0, 0xC, 0)),
         flags + "set active\r\nhide\r\n\r\n"},
        {"inactive and unhidden", 146, info(actions(0x60000, 0, 0, 1ull << 62)),
         flags + "set inactive\r\nunhide\r\n\r\n"},
        {"gpt hidden attribute", 146, info(actions(0, 0x10000, 0x4, 1ull << 62)),
         flags + "hide\r\n\r\n"},
        {"4-byte serial", 177, info(serial(4)), ser + "serial /setserial = \"13121110\"\r\n\r\n"},
        {"8-byte serial", 177, info(serial(8)),
         ser + "serial /setserial = \"1716151413121110\"\r\n\r\n"},
        {"16-byte serial", 177, info(serial(16)),
         ser + "serial /setserial = \"1F1E1D1C1B1A19181716151413121110\"\r\n\r\n"},
        {"odd length is 4 bytes", 177, info(serial(6)),
         ser + "serial /setserial = \"13121110\"\r\n\r\n"},
        {"mbr type", 183, info([](Bytes& r) { r[I::kOffPartMbrType] = 0x07; }),
         type + "partitionid /setid = 0x7\r\n\r\n"},
        {"gpt type", 183,
         info([&](Bytes& r) { std::memcpy(r.data() + I::kOffPartTypeGuid, typeGuid, 16); }),
         type + "gpttype /settype = \"EBD0A0A2-B9E5-4433-87C0-68B6B72699C7\"\r\n\r\n"},
    });
}

// Five acts with small records of their own: 167, 178, 189 and 291, of which 167 both mounts and
// dismounts.
TEST_F(DiskWriters, MountUndeleteDumpAndSlots) {
    using M = _MOUNT_PARAMS;
    // The mount point is the variable tail of the record, so the size is the fixed part plus the
    // text and its ending zero.
    auto mount = [](uint8_t dismount, const std::string& point) {
        Bytes r(M::kOffPath + point.size() + 1, 0);
        PutId(r, M::kOffPartition + 8, Part(3, 2048));
        r[M::kOffDismount] = dismount;
        PutText(r, M::kOffPath, point);
        return r;
    };
    Bytes undelete(sizeof(_PART_UNDEL), 0);
    // First and last sector are stored as such. Unlike the trimmed regions, the end needs no
    // arithmetic and 0x1fff is printed unchanged.
    base::StoreLe64(undelete.data(), 0x800);
    base::StoreLe64(undelete.data() + 8, 0x1fff);
    PutId(undelete, 16, Part(3, 2048));
    Bytes dump(sizeof(_DUMP_FS_INFO), 0);
    PutId(dump, 8, Part(3, 2048));
    PutText(dump, sizeof(_OBJ_REF) + 165, "/tmp/fs.dump");
    // The disk id lies at 40 and the slot entries start at 196, one every 156 bytes. The entry at
    // 196 + 156 is therefore slot1.
    Bytes slots(sizeof(_PRIMARY_SLOTS), 0);
    PutId(slots, 40, Disk(3));
    ObjID_tag second = Part(3, 4096);
    // The slot line prints this partition number, giving "slot1=2"; the start sector does not
    // appear. Entries left zero are printed as free.
    second.partNumber = 2;
    PutId(slots, 196 + 156, second);
    const std::string mnt = Comment("Mount/Unmount partition") + kPart3;
    // A dismount accepts the mount point with a quote because it never writes it; the same text is
    // refused when mounting.
    Check({
        {"mount", 167, mount(0, "/Volumes/Data"), mnt + "mount \"/Volumes/Data\"\r\n\r\n"},
        {"dismount", 167, mount(1, "a\"b"), mnt + "umount\r\n\r\n"},
        {"quote in a mount point", 167, mount(0, "a\"b"), "", 0x10060},
        {"short mount", 167, Bytes(kMountParamsMinSize - 1), "", 0x1101A},
        {"undelete", 178, undelete,
         Comment("Undelete partition") + kPart3 +
             "undelete /startsector = 0x800 /endsector = 0x1fff\r\n\r\n"},
        {"dump", 189, dump,
         Comment("Dump file system") + kPart3 + "dumpfs /path = \"/tmp/fs.dump\"\r\n\r\n"},
        {"slots", 291, slots,
         Comment("Set information about primary slots") + kDisk3 +
             "set_slots slot0=free slot1=2 slot2=free slot3=free\r\n\r\n"},
    });
}

// Act 35. One select line is expected for each disk, then a single import command for the whole
// group.
TEST_F(DiskWriters, ImportLdmGroups) {
    // The count is stored at the start of the head, then each id goes to the end of its own object
    // reference. Taking r.size() after the resize gives the end of the reference just added.
    auto list = [](std::initializer_list<ObjID_tag> ids) {
        Bytes r(kDiskListHead, 0);
        base::StoreLe32(r.data(), uint32_t(ids.size()));
        for (const ObjID_tag& id : ids) {
            r.resize(r.size() + sizeof(_OBJ_REF));
            PutId(r, r.size() - sizeof(ObjID_tag), id);
        }
        return r;
    };
    // Claims two entries and stores one.
    Bytes cut = list({Disk(3)});
    base::StoreLe32(cut.data(), 2);
    const std::string head = Comment("Import LDM volumes group");
    // The two refusals come at different times. A count that does not fit is found before anything
    // is written, so the file is empty. A partition is met only when its turn comes, so the head
    // and the line for disk 3 are already in the file and stay there.
    Check({
        {"two disks", 35, list({Disk(3), Disk(4)}),
         head + kDisk3 + "select disk 4\r\nimport ldm group\r\n\r\n"},
        {"a partition in the list", 35, list({Disk(3), Part(3, 2048)}), head + kDisk3, 0x11006},
        {"count past the record", 35, cut, "", 0x1101A},
    });
}

// Act 269 for disks and partitions: whole objects or free space, by named method, SSD erase, TRIM
// or custom passes.
TEST_F(DiskWriters, Wipe) {
    using W = _WIPE_PARAMETERS;
    auto wipe = [](const ObjID_tag& id, uint8_t flags, auto fill) {
        Bytes r(sizeof(W), 0);
        PutId(r, 8, id);
        r[offsetof(W, wipeFlags)] = flags;
        // 101 is above any percentage, and rows that keep it expect no verify argument. Zero could
        // not serve for that, since it is printed as "verify = 0". The callback runs afterwards,
        // so a row may replace it.
        base::StoreLe16(r.data() + offsetof(W, Verify), 101);
        fill(r);
        return r;
    };
    auto none = [](Bytes&) {};
    auto verify = [](uint16_t percent) {
        return [=](Bytes& r) { base::StoreLe16(r.data() + offsetof(W, Verify), percent); };
    };
    // Names 9 sets but fills only four mask and pass pairs, and the expected command has exactly
    // these four. Masks are printed in decimal, so 0xF0 becomes 240. The verify value 100 appears
    // as "percents" here.
    auto custom = [](Bytes& r) {
        base::StoreLe32(r.data() + offsetof(W, GroupPasses), 3);
        r[offsetof(W, SetsInGroup)] = 9;
        for (int i = 0; i < 4; ++i) {
            r[offsetof(W, Mask) + i] = uint8_t(0xF0 + i);
            r[offsetof(W, Pass) + i] = uint8_t(1 + i);
        }
        base::StoreLe16(r.data() + offsetof(W, Verify), 100);
    };
    // Method number 6 is written as RUSSIAN_GOST; the rows that leave the number 0 and name a
    // method get US_DOD.
    auto named = [](Bytes& r) {
        r[offsetof(W, writeSign)] = 1;
        base::StoreLe32(r.data() + offsetof(W, WipeMethodNumber), 6);
        PutText(r, offsetof(W, CustomAlgorithmName), "Mine");
    };
    const std::string head = Comment("Wipe partition or disk");
    const std::string part = head + kPart3;
    const std::string disk = head + kDisk3;
    // Without flag 0x1 the command is "clear", for free space, which a whole disk refuses with
    // 0x12002 after the head and selection are written. The signature flag adds fp_sign for a disk
    // and nothing for a partition. For an SSD, nvmeMode 0 prints "on", 2 prints "crypto" and 1
    // prints no argument. Method number 10 leaves the method blank but still returns 0.
    Check({
        {"free space of a disk", 269, wipe(Disk(3), 0, none), disk, 0x12002},
        {"free space of a partition", 269, wipe(Part(3, 2048), 0, verify(50)),
         part + "clear method = US_DOD verify = 50\r\n\r\n"},
        {"named method with sign on a disk", 269, wipe(Disk(3), 0x1, named),
         disk + "wipe disk method = RUSSIAN_GOST fp_sign /name = \"Mine\"\r\n\r\n"},
        {"sign ignored on a partition", 269, wipe(Part(3, 2048), 0x1, named),
         part + "wipe method = RUSSIAN_GOST /name = \"Mine\"\r\n\r\n"},
        {"ssd unfrozen", 269, wipe(Disk(3), 0x1 | 0x4 | 0x8, none),
         disk + "wipe disk method = SSD /unfreeze /nvme_se = on\r\n\r\n"},
        {"ssd nvme format", 269, wipe(Disk(3), 0x5, [](Bytes& r) { r[offsetof(W, nvmeMode)] = 1; }),
         disk + "wipe disk method = SSD\r\n\r\n"},
        {"ssd crypto", 269, wipe(Disk(3), 0x5, [](Bytes& r) { r[offsetof(W, nvmeMode)] = 2; }),
         disk + "wipe disk method = SSD /nvme_se = crypto\r\n\r\n"},
        {"trim", 269, wipe(Disk(3), 0x11, verify(0)),
         disk + "wipe disk method = TRIM verify = 0\r\n\r\n"},
        {"custom passes", 269, wipe(Disk(3), 0x21, custom),
         disk + "wipe disk mask = 240 pass = 1 mask = 241 pass = 2 mask = 242 pass = 3 mask = "
                "243 pass = 4 group = 3 percents = 100\r\n\r\n"},
        {"unknown method", 269,
         wipe(Disk(3), 0x1,
              [](Bytes& r) { base::StoreLe32(r.data() + offsetof(W, WipeMethodNumber), 10); }),
         disk + "wipe disk method = \r\n\r\n"},
        {"quote in the name", 269,
         wipe(Disk(3), 0x1, [](Bytes& r) { PutText(r, offsetof(W, CustomAlgorithmName), "a\"b"); }),
         "", 0x10060},
    });
}

// Act 515, including the backup_haven form, which can add a second, bootable partition and a boot
// menu.
TEST_F(DiskWriters, CreatePartition) {
    using C = _CREATE_PARTITION_INFO;
    // Start of the boot menu fields. From here the switch word is at 0, the timeout at 4, the key
    // byte at 8 and the message at 9.
    constexpr size_t kMenu = C::kOffRecoveryOptions + 5717;
    // Each record asks for start 2048 and size 409600, so the rows differ by the flag byte and by
    // what the callback stores.
    auto create = [](uint8_t flags, auto fill) {
        Bytes r(sizeof(C), 0);
        PutId(r, 8, Part(3, 2048));
        base::StoreLe64(r.data() + C::kOffStart, 2048);
        base::StoreLe64(r.data() + C::kOffSize, 409600);
        r[C::kOffCreateFlags] = flags;
        fill(r);
        return r;
    };
    auto none = [](Bytes&) {};
    // Fills the boot target and its start and size along with the menu, so a row without the boot
    // flag proves that all of them are ignored, not merely absent.
    auto menu = [=](uint16_t timeout, uint8_t key, const std::string& message) {
        return [=](Bytes& r) {
            PutId(r, C::kOffBootTarget + 8, Part(4, 63));
            base::StoreLe32(r.data() + kMenu, 1);
            base::StoreLe16(r.data() + kMenu + 4, timeout);
            r[kMenu + 8] = key;
            PutText(r, kMenu + 9, message);
            base::StoreLe64(r.data() + C::kOffBootStart, 63);
            base::StoreLe64(r.data() + C::kOffBootSize, 2048);
        };
    };
    const std::string head = Comment("Create partition") + kPart3;
    const std::string bootSide = "select copy disk 4\r\nselect copy partition offset 63\r\n";
    // Ending shared by the rows with flags 0x18. Both sizes are halved, 409600 to 204800 and 2048
    // to 1024, while both positions are printed as stored.
    const std::string haven =
        "create /fs = backup_haven /position = 2048 /size = 204800 /boot = on "
        "/bootposition = 63 /bootsize = 1024 \r\n\r\n";
    // The "asis" form keeps the size at 409600 instead of halving it. In the menu a timeout of 0
    // and an empty message leave out their lines. Key 0 leaves an empty line where the key would
    // be, and 70, which has no name of its own, falls back to KEY_F1. A quote in the message is
    // refused before the head is written.
    Check({
        {"primary", 515, create(0x2, none),
         head + "create /fs = unformatted /position = 2048 /size = 204800 /type = primary\r\n\r\n"},
        {"extended as is", 515, create(0x1 | 0x2 | 0x20 | 0x80, none),
         head + "create /fs = extended /position = 2048 /size = 409600 asis /type = extended "
                "auto_resize_extended\r\n\r\n"},
        {"haven without boot writes no menu", 515, create(0x8 | 0x4, menu(5, 63, "")),
         head +
             "create /fs = backup_haven /position = 2048 /size = 204800 /type = logical\r\n\r\n"},
        {"boot haven with F5 and no message", 515, create(0x18, menu(0, 63, "")),
         head + bootSide + "bm options\r\n      key     = KEY_F5\r\nendoptions\r\n" + haven},
        {"timeout, F12 and a message", 515, create(0x18, menu(10, 134, "Press")),
         head + bootSide +
             "bm options\r\n      timeout = 10\r\n      key     = KEY_F12\r\n"
             "      message = \"Press\"\r\nendoptions\r\n" +
             haven},
        {"message without a key", 515, create(0x18, menu(0, 0, "Hi")),
         head + bootSide + "bm options\r\n\r\n      message = \"Hi\"\r\nendoptions\r\n" + haven},
        {"unknown key is F1", 515, create(0x18, menu(0, 70, "")),
         head + bootSide + "bm options\r\n      key     = KEY_F1\r\nendoptions\r\n" + haven},
        {"quote in the message", 515, create(0x18, menu(0, 0, "a\"b")), "", 0x10060},
    });
}

// Acts 516, 519 and 521, which work on an existing partition's file system.
TEST_F(DiskWriters, FormatDefragmentAndConvert) {
    using F = _FORMAT_PARTITION_INFO;
    // Cluster, root and boot values are the same in each format record, so the rows share one
    // ending and differ in the file system code and the label.
    auto format = [](uint8_t fs, const std::string& label) {
        Bytes r(sizeof(F), 0);
        PutId(r, 8, Part(3, 2048));
        r[F::kOffFsType] = fs;
        base::StoreLe32(r.data() + F::kOffClusterSize, 8);
        base::StoreLe32(r.data() + F::kOffRootSize, 512);
        base::StoreLe32(r.data() + F::kOffBootSize, 1);
        PutText(r, F::kOffVolumeLabel, label);
        return r;
    };
    using D = _DEFRAGMENT_PARAMS;
    auto defrag = [](uint32_t flags, uint32_t map) {
        Bytes r(sizeof(D), 0);
        // This record begins with the id itself, with no 8 bytes before it.
        PutId(r, 0, Part(3, 2048));
        base::StoreLe32(r.data() + offsetof(D, defragFlags), flags);
        base::StoreLe32(r.data() + offsetof(D, defragOption), map);
        return r;
    };
    using V = _CONVERT_PARTITION_INFO;
    // Laid out like the disk copy record: a fixed part, the exclude list at its end, its length in
    // a field, and one closing byte after it.
    auto convert = [](uint8_t to, uint32_t cluster, const Bytes& excludes) {
        Bytes r(V::kOffExcludeMasks, 0);
        PutId(r, 8, Part(3, 2048));
        r[V::kOffConvertTo] = to;
        base::StoreLe32(r.data() + V::kOffClusterSize, cluster);
        base::StoreLe32(r.data() + V::kOffExcludeLength, uint32_t(excludes.size()));
        r.insert(r.end(), excludes.begin(), excludes.end());
        r.push_back(0);
        return r;
    };
    const std::string fmt = Comment("Format partition") + kPart3;
    const std::string tail = "/cluster = 8 /root = 512 /boot = 1\r\n\r\n";
    const std::string def = Comment("Partition defragmentation") + kPart3;
    const std::string conv = Comment("File system conversion") + kPart3;
    // Labels lose the padding at the end of their first eleven characters, and what follows is
    // joined on: "AB" with nine spaces, then "CD", becomes "ABCD". Single spaces inside a shorter
    // label stay. An "mft" run drops the other options, the map size 7 included. Code 0xFF is
    // found to have no keyword only while the command is being written, so the text breaks off
    // after "convert_fs to " and the result is 0x10013.
    Check({
        {"label padded to eleven", 516, format(4, "DATA       "),
         fmt + "format \"NO NAME\" /fs = ntfs /label = \"DATA\" " + tail},
        {"spaces inside a label stay", 516, format(2, "MY DISK"),
         fmt + "format \"NO NAME\" /fs = fat32 /label = \"MY DISK\" " + tail},
        {"padding before a longer label", 516, format(25, "AB         CD"),
         fmt + "format \"NO NAME\" /fs = exfat /label = \"ABCD\" " + tail},
        {"swap without label", 516, format(7, ""),
         fmt + "format \"LINUXSWAP\" /fs = linuxswap2 " + tail},
        {"unknown file system", 516, format(9, ""), fmt + "format \"NO NAME\" /fs = other " + tail},
        {"quote in the label", 516, format(4, "a\"b"), "", 0x10060},
        {"mft only", 519, defrag(0x400 | 0x1, 7), def + "defragment mft\r\n\r\n"},
        {"defragment options", 519, defrag(0x200 | 0x4 | 0x40 | 0x800, 64),
         def + "defragment partition\r\n\tskip swap\r\n\tsort time descending\r\n"
               "\tsort directories first\r\n\tusefastdefrag\r\n\tclusters_map_size = 64\r\n\r\n"},
        {"convert", 521, convert(2, 0, {}), conv + "convert_fs to fat32\r\n\r\n"},
        {"convert with excludes", 521, convert(4, 4096, List({"*.bak"})),
         conv + "convertoptions\r\n\texclude = \"*.bak\"\r\nconvert_fs to ntfs "
                "/clustersize = 4096\r\n\r\n"},
        {"convert to a code without keyword", 521, convert(0xFF, 0, {}), conv + "convert_fs to ",
         0x10013},
    });
}

// Acts 299 and 304. Merging finds its exclude list by an offset, splitting finds its two lists by
// their lengths.
TEST_F(DiskWriters, MergeAndSplit) {
    using M = _MERGE_PARTITIONS_INFO;
    // The folder name is the variable tail, and the optional list comes after it. The offset field
    // stays 0 when there is no list.
    auto merge = [](const std::string& dir, const Bytes& excludes) {
        Bytes r(M::kOffDirectory, 0);
        PutId(r, M::kOffParent + 8, Part(3, 2048));
        PutId(r, M::kOffChild + 8, Part(3, 8192));
        r.insert(r.end(), dir.begin(), dir.end());
        r.push_back(0);
        if (!excludes.empty()) {
            // The offset counts from the start of the record and must be stored before the insert,
            // while r.size() is still the place where the list will begin.
            base::StoreLe32(r.data() + M::kOffExcludeOffset, uint32_t(r.size()));
            r.insert(r.end(), excludes.begin(), excludes.end());
        }
        return r;
    };
    Bytes badOffset = merge("old", {});
    // Points the list back into the fixed fields. The offset lies within the record, so this is
    // refused as bad content, 0x10060, and not as a short record.
    base::StoreLe32(badOffset.data() + M::kOffExcludeOffset, 100);
    using P = _SPLIT_PARTITION_INFO;
    // Excludes are stored before files, each with its length in the fixed part. The script shows
    // them the other way round, file lines first.
    auto split = [](uint16_t letter, const std::string& label, const Bytes& excludes,
                    const Bytes& files) {
        Bytes r(P::kOffLists, 0);
        PutId(r, 8, Part(3, 2048));
        base::StoreLe16(r.data() + P::kOffChildLetter, letter);
        PutText(r, P::kOffChildLabel, label);
        base::StoreLe64(r.data() + P::kOffNewSize, 4096);
        base::StoreLe32(r.data() + P::kOffExcludeLength, uint32_t(excludes.size()));
        base::StoreLe32(r.data() + P::kOffSplitLength, uint32_t(files.size()));
        r.insert(r.end(), excludes.begin(), excludes.end());
        r.insert(r.end(), files.begin(), files.end());
        r.push_back(0);
        return r;
    };
    Bytes cut = split(0, "", List({"x"}), List({"y"}));
    // The two lists take 3 bytes each and one closing byte follows, 7 in all. Cutting 3 leaves 4
    // of the 6 bytes the lengths promise.
    cut.resize(cut.size() - 3);
    const std::string mrg = Comment("Merge two partitions into one") + kPart3 +
                            "select copy disk 3\r\nselect copy partition offset 8192\r\n";
    const std::string spl = Comment("Split partition") + kPart3;
    // The letter '1' yields no childdrive line, and without a label or lists the splitoptions line
    // is missing too. The letter 'e' is printed as given. The new size 4096 comes out as 2048.
    Check({
        {"merge", 299, merge("old", {}), mrg + "merge_fs \"old\"\r\n\r\n"},
        {"merge with excludes", 299, merge("old", List({"tmp", "cache"})),
         mrg + "mergeoptions\r\n\texclude = \"tmp\"\r\n\texclude = \"cache\"\r\n"
               "merge_fs \"old\"\r\n\r\n"},
        {"list inside the fixed fields", 299, badOffset, "", 0x10060},
        {"quote in the folder", 299, merge("a\"b", {}), "", 0x10060},
        {"split plain", 304, split('1', "", {}, {}), spl + "split_fs /size = 2048\r\n\r\n"},
        {"split options", 304, split('e', "Child", List({"*.log"}), List({"Users", "Docs"})),
         spl + "splitoptions\r\n\tchilddrive e\r\n\tlabel = \"Child\"\r\n\tfile = \"Users\"\r\n"
               "\tfile = \"Docs\"\r\n\texclude = \"*.log\"\r\nsplit_fs /size = 2048\r\n\r\n"},
        {"split lists past the record", 304, cut, "", 0x1101A},
    });
}

// Act 152 uses the same record as the disk copy, with partition ids in place of the disk ids.
TEST_F(DiskWriters, PartitionCopy) {
    using C = _COPY_INFO;
    // Replaces both ids that CopyInfo stored and sets the file system code to 0xFF, for which no
    // keyword is written. The callback runs last and can set another code.
    auto copy = [](uint64_t flags, uint64_t position, auto fill) {
        Bytes r = CopyInfo(flags, 8192, {}, {});
        PutId(r, C::kOffSource + 8, Part(3, 2048));
        PutId(r, C::kOffTarget + 8, Part(4, 63));
        base::StoreLe64(r.data() + C::kOffNewStart, position);
        r[C::kOffCustomFs] = 0xFF;
        fill(r);
        return r;
    };
    auto none = [](Bytes&) {};
    // Fills both folders, the share user, the password and a file system code together. The same
    // values serve a row that must ignore them and the network copy at the end.
    auto folders = [](Bytes& r) {
        PutText(r, C::kOffSrcSubDir, "/Users");
        PutText(r, C::kOffDstSubDir, "//nas/share");
        r[C::kOffCredentials] = kNetCredentialsSmb;
        PutText(r, C::kOffCredentials + 1, "alice");
        PutText(r, C::kOffCredentials + 278, "s3cret");
        r[C::kOffCustomFs] = 4;
    };
    const std::string head = Comment("Copy partition") + kPart3 +
                             "select copy disk 4\r\nselect copy partition offset 63\r\n";
    // Bits 33 and 35 each begin a small field for the live file system of the source and the
    // target. The value 1 is written as "always" and 2 as "never", so this word gives "source
    // always" and "target never".
    const uint64_t byFiles = 0x400 | 0x800 | (1ull << 31) | (1ull << 33) | (2ull << 35);
    // A nonzero start wins over flag 0x10: with start 0 the flag means "end", with 4096 the number
    // is printed. The size appears only with flag 0x1, and halved. Folder and overwrite lines need
    // 0x400, the copy by files, and the /fs keyword needs bit 37 as well.
    Check({
        {"position end", 152, copy(0x10, 0, none), head + "copy /position = end\r\n\r\n"},
        {"position beginning", 152, copy(0, 0, none), head + "copy /position = beginning\r\n\r\n"},
        {"position given with size", 152, copy(0x10 | 0x1, 4096, none),
         head + "copy /position = 4096 /size = 4096\r\n\r\n"},
        {"block options", 152, copy(0x8 | 0x2 | 0x400000 | 0x1000000, 0, none),
         head + "copyoptions\r\n\tcas\r\n\tcbs\r\n\toverbasic\r\n\tkeepencrypted\r\n"
                "copy /position = beginning\r\n\r\n"},
        {"file lines need a copy by files", 152, copy(0x800 | (1ull << 31), 0, folders),
         head + "copy /position = beginning\r\n\r\n"},
        {"fs keyword needs bit 37", 152, copy(0x400, 0, [](Bytes& r) { r[C::kOffCustomFs] = 4; }),
         head + "copy files /position = beginning\r\n\r\n"},
        {"no keyword for 0xff", 152, copy(0x400 | (1ull << 37), 0, none),
         head + "copy files /position = beginning\r\n\r\n"},
    });
    // A copy by files into a network folder: the password only enciphered,
    // or, where the cipher refuses, not at all.
    auto [r, text] = Run(152, copy(byFiles | (1ull << 37), 0, folders));
    const std::string lines =
        "copyoptions\r\n\tnooverwrite\r\n\treplace_on_reboot\r\n"
        "\tlivefs source always\r\n\tlivefs target never\r\n"
        "\tcopy_source_dir = \"/Users\"\r\n"
        "\tcopy_target_dir = \"//nas/share\"\r\n\tsmb_user = \"alice\"\r\n";
    // Placed before the branch, so it holds whether the cipher worked or refused.
    EXPECT_EQ(text.find("s3cret"), std::string::npos);
    if (r == 0x10095u) {
        // On refusal the lines written before the password stay in the file, and it ends right
        // after the user name with no copy command. The checks below would not fit that text.
        EXPECT_EQ(text, head + lines);
        return;
    }
    ASSERT_EQ(r, 0u);
    // The enciphered value is not compared; only the text before it and the text after it are.
    const std::string start = head + lines + "\tsmb_pwdee = \"";
    EXPECT_EQ(text.substr(0, start.size()), start);
    const std::string end = "\"\r\ncopy files /fs = ntfs /position = beginning\r\n\r\n";
    // Without this check a shorter text would make the unsigned subtraction below wrap, and substr
    // would throw.
    ASSERT_GE(text.size(), end.size());
    EXPECT_EQ(text.substr(text.size() - end.size()), end);
}

// Acts 776, 778 and 780 write the same options block from one record and differ in the commands
// after it.
TEST_F(DiskWriters, RecoveryEnvironment) {
    using V = VSR_OPTIONS;
    // The timeout, key and message are filled even when the menu is off, so the rows without a
    // menu show that the switch alone decides whether they are written. The target reference
    // starts with a byte set to 1, which puts its id at 9.
    auto vsr = [](uint32_t scenario, uint32_t os, bool menu, uint8_t key) {
        Bytes r(sizeof(V), 0);
        base::StoreLe32(r.data() + V::kOffScenarioType, scenario);
        base::StoreLe32(r.data() + V::kOffOS, os);
        PutText(r, V::kOffSource + 165, "/iso/rescue.iso");
        r[V::kOffTarget] = 1;
        PutId(r, V::kOffTarget + 9, Part(3, 2048));
        PutText(r, V::kOffTarget + 165, "/Recovery");
        base::StoreLe32(r.data() + V::kOffUseAltBootOptions, menu ? 1 : 0);
        base::StoreLe16(r.data() + V::kOffAltBootOptions, 7);
        r[V::kOffAltBootOptions + 4] = key;
        PutText(r, V::kOffAltBootOptions + 5, "Recover");
        return r;
    };
    // Part common to the three acts, up to the optional menu lines and "endoptions". The ISO is
    // expected as a bare path, while the install folder is given relative to the selected
    // partition, not by its disk and start.
    auto block = [](const std::string& scenario, const std::string& os) {
        return kPart3 + "\r\nvsr options\r\n      vsr_scenario_type = " + scenario +
               "\r\n      vsr_os_type       = " + os +
               "\r\n      vsr_source_iso    = \"/iso/rescue.iso\"\r\n"
               "      vsr_install_dir   = \"vozd://(select)/Recovery\"\r\n";
    };
    const std::string prepare = Comment("Preparing system recovery files");
    const std::string menu = "      timeout           = 7\r\n";
    const std::string message = "      message           = \"Recover\"\r\n";
    const std::string end = "endoptions\r\n\r\n";
    // Scenarios 1 to 3 and systems 1 to 3 have names; scenario 4 and system 0 are refused before
    // any text. Key 133 is written as KEY_F11. Act 780 writes three headed blocks in a row: the
    // options, the installation of the files and that of the boot manager.
    Check({
        {"prepare", 776, vsr(1, 2, false, 0),
         prepare + block("VSR_SCENARIO_REBOOT", "VSR_OS_LINUX") + end},
        {"menu with F11", 776, vsr(3, 3, true, 133),
         prepare + block("VSR_SCENARIO_ALL", "VSR_OS_ALL") + menu +
             "      key               = KEY_F11\r\n" + message + end},
        {"menu with another key", 776, vsr(2, 1, true, 42),
         prepare + block("VSR_SCENARIO_BOOT", "VSR_OS_DOS") + menu +
             "      key               = KEY_LALT\r\n" + message + end},
        {"restore", 778, vsr(1, 1, false, 0),
         Comment("Restoring system recovery files") + block("VSR_SCENARIO_REBOOT", "VSR_OS_DOS") +
             end + "vsr uninstall\r\n\r\n"},
        {"install resource", 780, vsr(1, 1, false, 0),
         prepare + block("VSR_SCENARIO_REBOOT", "VSR_OS_DOS") + end +
             Comment("Installing system recovery files") + "vsr install\r\n\r\n" +
             Comment("Installing and configuring boot manager") + "bm install\r\n\r\n"},
        {"scenario 4", 776, vsr(4, 1, false, 0), "", 0x10060},
        {"os 0", 778, vsr(1, 0, false, 0), "", 0x10060},
    });
}

// Acts 355, 356 and 548. They accept a disk or a partition, and a disk is widened by "select
// partitions all".
TEST_F(DiskWriters, OsAdjustmentAndDeduplication) {
    using A = _ADJUST_OS_INFO;
    auto adjust = [](const ObjID_tag& id, auto fill) {
        Bytes r(sizeof(A), 0);
        PutId(r, 8, id);
        fill(r);
        return r;
    };
    auto none = [](Bytes&) {};
    auto devices = [](Bytes& r) {
        r[A::kOffHasDevices] = 1;
        // Brings the record to exactly kOffDevices bytes, so the appended list starts where the
        // devices are expected. The names are read in pairs, and the third one, without a partner,
        // gives no line.
        r.resize(A::kOffDevices);
        const Bytes list = List({"PCI\\VEN_8086", "e1000.inf", "orphan"});
        r.insert(r.end(), list.begin(), list.end());
    };
    auto virtualHw = [](Bytes& r) {
        base::StoreLe32(r.data() + A::kOffCode, 32);
        // Each mask bit goes with the 4-byte value of the same index. Bit 0 uses the value at 0,
        // written as vm_processor 0x2. 0x100 is bit 8, so its value lies at 8 * 4 = 32 and is
        // written as vm_cdrom 0x1f.
        base::StoreLe32(r.data() + A::kOffVmHardwareMask, 0x1 | 0x100);
        base::StoreLe32(r.data() + A::kOffVmHardwareValues, 2);
        base::StoreLe32(r.data() + A::kOffVmHardwareValues + 32, 0x1f);
        PutText(r, A::kOffDriverFolder + 165, "/drivers");
    };
    using D = _DEDUP_BASE_INFO;
    // The base file and the data folder are separate references with their path at 165. The
    // credentials of the data folder follow at 1189, a kind byte and then the user name.
    auto dedup = [](const ObjID_tag& id, uint8_t level, uint8_t dataCredentials) {
        Bytes r(sizeof(D), 0);
        PutId(r, 8, id);
        r[offsetof(D, CompressionLevel)] = level;
        PutText(r, offsetof(D, baseFileInfo) + 165, "/base/dedup.db");
        PutText(r, offsetof(D, dataDirInfo) + 165, "/base/data");
        r[offsetof(D, dataDirInfo) + 1189] = dataCredentials;
        PutText(r, offsetof(D, dataDirInfo) + 1190, "bob");
        return r;
    };
    // Neither a disk nor a partition. Both acts that are given it refuse it with 0x11006 and leave
    // the file empty.
    ObjID_tag computer{};
    computer.kind = kObjComputer;
    const std::string newHw = Comment("Adjust OS to boot on new hardware");
    const std::string vm = Comment("Adjust OS to boot on virtual hardware");
    const std::string dd = Comment("Update deduplication data base");
    const std::string ddCommand =
        "dedup_base update /target_base_file = \"/base/dedup.db\" /target_data_dir = "
        "\"/base/data\"\r\n\r\n";
    // Compression level 0 writes no line, and with no share user either the dedup_base_options
    // header is missing as well. Only the SMB kind produces a user line here; the FTP kind is
    // passed over without an error. Machine code 0 gives an empty /format and still returns 0.
    Check({
        {"new hardware on a disk", 355, adjust(Disk(3), none),
         newHw + kDisk3 + "select partitions all\r\nfix_ar\r\n\r\n"},
        {"device pairs", 355, adjust(Part(3, 2048), devices),
         newHw + kPart3 +
             "fix_ar_options\r\n\tar_device = \"PCI\\VEN_8086 e1000.inf\"\r\n"
             "fix_ar\r\n\r\n"},
        {"virtual hardware", 356, adjust(Part(3, 2048), virtualHw),
         vm + kPart3 +
             "vmoptions\r\n\tvm_processor = 0x2\r\n\tvm_cdrom = 0x1f\r\n"
             "fix_p2v /format = \"HYPER_V\" /driver = \"/drivers\"\r\n\r\n"},
        {"unknown machine", 356, adjust(Disk(3), none),
         vm + kDisk3 + "select partitions all\r\nfix_p2v /format = \"\"\r\n\r\n"},
        {"adjusting a computer", 355, adjust(computer, none), "", 0x11006},
        {"dedup plain", 548, dedup(Part(3, 2048), 0, 0), dd + kPart3 + ddCommand},
        {"dedup level and share user", 548, dedup(Disk(3), 5, kNetCredentialsSmb),
         dd + kDisk3 +
             "select partitions all\r\ndedup_base_options\r\n\tcmp = 5\r\n"
             "\tsmb_user = \"bob\"\r\n" +
             ddCommand},
        {"dedup ftp credentials write none", 548, dedup(Disk(3), 0, kNetCredentialsFtp),
         dd + kDisk3 + "select partitions all\r\n" + ddCommand},
        {"dedup on a computer", 548, dedup(computer, 0, 0), "", 0x11006},
    });
}

// Act 281 names no disk or partition, so the text goes from the head straight to the archive
// paths.
TEST_F(DiskWriters, MergeArchives) {
    using M = _MERGE_ARCHIVES_INFO;
    // The paths are an inline list at the end of the fixed part. The callback edits the fixed
    // fields afterwards, and the offsets still hold because the list was appended behind them.
    auto merge = [](const Bytes& paths, auto fill) {
        Bytes r(M::kOffPaths, 0);
        r.insert(r.end(), paths.begin(), paths.end());
        fill(r);
        return r;
    };
    auto none = [](Bytes&) {};
    // With the FTP kind the user name is at 1 and the private key path at 99 within the
    // credentials, and both get a line.
    auto options = [](Bytes& r) {
        base::StoreLe32(r.data() + M::kOffIncrement, 1);
        base::StoreLe32(r.data() + M::kOffToDisc, 1);
        PutText(r, M::kOffLabel, "Weekly");
        r[M::kOffCredentials] = kNetCredentialsFtp;
        PutText(r, M::kOffCredentials + 1, "ftpuser");
        PutText(r, M::kOffCredentials + 99, "/keys/id");
    };
    const std::string head = Comment("Merge archives into one archive");
    const Bytes three = List({"/arc/a.tib", "/arc/b.tib", "/arc/c.tib"});
    const std::string imgs =
        "img = \"/arc/a.tib\"\r\nimg = \"/arc/b.tib\"\r\nimg = \"/arc/c.tib\"\r\n";
    // The img lines keep the order of the list, and the options block comes after them, before the
    // store command. A line feed in the label is refused with the same 0x10060 as a quote in a
    // path, and in both cases nothing is written.
    Check({
        {"three archives", 281, merge(three, none), head + imgs + "store complex\r\n\r\n"},
        {"options after the archives", 281, merge(three, options),
         head + imgs +
             "options\r\n\tincrement\r\n\tcdb\r\n\tlabel = \"Weekly\"\r\n"
             "\tftp_user = \"ftpuser\"\r\n\tsftp_prvkeypath = \"/keys/id\"\r\n"
             "store complex\r\n\r\n"},
        {"quote in a path", 281, merge(List({"/a", "b\"c"}), none), "", 0x10060},
        {"quote in the label", 281,
         merge(three, [](Bytes& r) { PutText(r, M::kOffLabel, "a\nb"); }), "", 0x10060},
    });
}

// Act 192. The secret field holds either a passphrase or a reference to a key file, depending on
// the protector.
TEST_F(DiskWriters, BitlockerUnlock) {
    using B = _BITLOCKER_PART_UNLOCK_INFO;
    auto unlock = [](uint32_t method, uint32_t protector, auto fill) {
        Bytes r(sizeof(B), 0);
        PutId(r, 8, Part(3, 2048));
        base::StoreLe32(r.data() + B::kOffBdeUnlockMethod, method);
        base::StoreLe32(r.data() + B::kOffBdeUnlockWithProtector, protector);
        fill(r);
        return r;
    };
    auto none = [](Bytes&) {};
    // For protector 1 the secret area is read as a file reference: the path at 165, then the
    // credentials kind at 1189 and the user at 1190.
    auto keyFile = [](const std::string& path) {
        return [=](Bytes& r) {
            PutText(r, B::kOffSecret + 165, path);
            r[B::kOffSecret + 1189] = kNetCredentialsSmb;
            PutText(r, B::kOffSecret + 1190, "carol");
        };
    };
    const std::string head = Comment("Unlock bitlocker encrypted partition") + kPart3;
    // The options block needs a protector that is known and a secret that is present. The builtin
    // method, an empty secret and protector 3 each leave only the command. An unknown method is
    // written as a blank and still returns 0.
    Check({
        {"builtin", 192, unlock(0, 0, [](Bytes& r) { PutText(r, B::kOffSecret, "pw"); }),
         head + "bitlocker unlock /method = builtin\r\n\r\n"},
        {"winapi without a secret", 192, unlock(1, 0, none),
         head + "bitlocker unlock /method = winapi\r\n\r\n"},
        {"key file on a share", 192, unlock(1, 1, keyFile("/keys/bek")),
         head + "bitlocker_options\r\n\tprotector key\r\n\tkey_path = \"/keys/bek\"\r\n"
                "\tsmb_user = \"carol\"\r\nbitlocker unlock /method = winapi\r\n\r\n"},
        {"unknown protector", 192, unlock(1, 3, [](Bytes& r) { PutText(r, B::kOffSecret, "pw"); }),
         head + "bitlocker unlock /method = winapi\r\n\r\n"},
        {"unknown method", 192, unlock(2, 0, none), head + "bitlocker unlock /method = \r\n\r\n"},
        {"quote in the key path", 192, unlock(1, 1, keyFile("a\"b")), "", 0x10060},
    });
    // A passphrase is written enciphered only, or not at all.
    auto [r, text] =
        Run(192, unlock(1, 0, [](Bytes& r) { PutText(r, B::kOffSecret, "open sesame"); }));
    // Checked ahead of the branch, so it covers both outcomes.
    EXPECT_EQ(text.find("open sesame"), std::string::npos);
    const std::string start = head + "bitlocker_options\r\n\tprotector passphrase\r\n";
    EXPECT_EQ(text.substr(0, start.size()), start);
    if (r == 0) {
        // The enciphered value itself is not compared, only the 9 characters that introduce it. If
        // the cipher refuses, the header and the protector line above are still in the file and
        // the result has to be 0x10095.
        EXPECT_EQ(text.substr(start.size(), 9), "\tpwdee = ");
    } else {
        EXPECT_EQ(r, 0x10095u);
    }
}

}  // namespace
