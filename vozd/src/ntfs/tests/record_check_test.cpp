// Record and file checks against a table of damaged records patched into
// copies of an mkntfs volume filled by ntfscp: without fix each damage is
// reported and nothing is written; with fix ntfs-3g's and sleuthkit's tools
// find the volume clean, the other files keep their data and a second run
// finds nothing. The hook's totals and cluster marks are compared with
// ntfsinfo and $Bitmap, clusters claimed twice are reported without losing
// either file, and a repair cut after each write still leaves a volume a
// rerun repairs.
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <map>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "enginetest/engine_services.h"
#include "testing/sha256.h"
#include "testing/tools.h"
#include "vozd/src/manager/vozd_api.h"
#include "vozd/src/ntfs/attr_list.h"
#include "vozd/src/ntfs/attrib.h"
#include "vozd/src/ntfs/frecord.h"
#include "vozd/src/ntfs/index.h"
#include "vozd/src/ntfs/ntfs_fs.h"
#include "vozd/src/ntfs/tests/check_kit_rec.h"
#include "vozd/src/ntfs/tests/ntfs_testkit.h"
#include "vozd/src/ntfs/tests/write_kit.h"

namespace VOZD {
namespace {

using ntfs_check_kit::HookVolume;
using ntfs_check_kit::LoadRecord;
using ntfs_check_kit::PatchRecord;
using ntfs_test::FileDevice;
using ntfs_test::ScriptedMessage;
using plat::testing::Quote;
using plat::testing::ReadFile;
using plat::testing::RunShell;
using plat::testing::RunShellStdout;
using plat::testing::TempDir;
using plat::testing::WriteFile;

// Runs in step with kSizes: entry i of both describes one file, so "g.bin" has 9000 bytes. A new
// file needs an entry in both arrays; std::size(kFiles) drives the fixture's loop and its count
// check.
const char* const kFiles[] = {"a.bin", "b.bin", "c.txt", "e.bin", "f.bin", "g.bin"};
const uint64_t kSizes[] = {20000, 300000, 200, 20000, 20000, 9000};

// Hashes what ntfscat prints for the file's unnamed stream. The first 64 characters are the hex
// digest; sha256sum's " -" after it is cut off. When ntfscat fails, its message is dropped and the
// digest is that of whatever it had printed, which then differs from the expected sum.
std::string ToolSha(const std::string& image, const std::string& name) {
    std::string out;
    RunShellStdout("ntfscat -f " + Quote(image) + " " + Quote(name) + " 2>/dev/null | sha256sum",
                   &out);
    return out.substr(0, 64);
}

// The streams are "s1" to "s14"; with the unnamed one that makes 15, hence the loops from 0 to
// kStreams inclusive.
constexpr int kStreams = 14;

// h.bin's unnamed stream (0) or its stream "s<i>".
std::string StreamSha(const std::string& image, int i) {
    // Stream 0 leaves out the -n option; stream 3 becomes "-n s3 ".
    std::string out;
    RunShellStdout("ntfscat -f " + (i == 0 ? std::string() : "-n s" + std::to_string(i) + " ") +
                       Quote(image) + " h.bin 2>/dev/null | sha256sum",
                   &out);
    // As in ToolSha, only the hex digest is kept.
    return out.substr(0, 64);
}

// The pristine volume, made once: the files above copied in, an EA on
// g.bin written by the driver, their record numbers and checksums.
struct Pristine {
    // Owns the directory that holds the image, so the image lives as long as this struct.
    TempDir dir;
    std::string image;
    // File name to MFT record number, as ntfsls prints them. Besides kFiles it holds "h.bin" and
    // "found".
    std::map<std::string, uint32_t> numbers;
    // Keyed by plain name for kFiles, but by "h.bin:<i>" for the streams of h.bin. There is no
    // "h.bin" key, so at("h.bin") throws.
    std::map<std::string, std::string> sums;
    // Empty when the volume was built; otherwise the step that failed. NEED_FIXTURE turns it into
    // the test's failure message.
    std::string why;
};

// Never returns null: a step that fails leaves its reason in why and hands back the half-built
// struct. The order matters: files first, then the directory, then the record numbers, which the
// EA step needs, and the checksums last so that they describe the finished image.
Pristine* MakePristine() {
    auto* p = new Pristine;
    p->image = p->dir / "pristine.img";
    ntfs_test::ImageSpec geometry;
    // 32 MiB, small enough for the tests to copy the whole image again and again.
    geometry.bytes = 32ull << 20;
    if (!ntfs_test::MakeNtfsImage(p->image, geometry, &p->why))
        return p;
    for (size_t i = 0; i < std::size(kFiles); ++i)
        if (!ntfs_test::NtfsCopyIn(p->image, kFiles[i], kSizes[i], uint32_t(100 + i), "", &p->why))
            return p;
    // A file whose named streams spill into sub-records under a list.
    if (!ntfs_test::NtfsCopyIn(p->image, "h.bin", 3000, 300, "", &p->why))
        return p;
    // Each named stream adds another $DATA attribute to the same file. Together they outgrow one
    // record, which forces the attribute list that ListEntryTagDamaged and
    // ForeignSubRecordIsDropped work on.
    for (int i = 1; i <= kStreams; ++i)
        if (!ntfs_test::NtfsCopyIn(p->image, "h.bin", 3000, uint32_t(300 + i),
                                   "s" + std::to_string(i), &p->why))
            return p;
    {
        // A directory for orphans to move to.
        ntfs_write_kit::ApiVolume v(p->image);
        // The conditions run left to right, so the directory is made only on a mounted volume and
        // flushed only once made. The enclosing braces end the mount before ntfsls opens the
        // image.
        if (v.result != 0 || VOZDCreateDir(&v.dev, "/found") != 0 || v.Flush() != 0) {
            p->why = "mkdir /found";
            return p;
        }
    }
    std::string out;
    // With -i, ntfsls puts the record number before each name.
    RunShellStdout("ntfsls -f -i " + Quote(p->image), &out);
    std::istringstream in(out);
    uint32_t n = 0;
    std::string name;
    // Reads pairs of number and name split at blanks, so fixture names must not contain any. The
    // loop ends at the first pair that does not parse, or at the end of the output.
    while (in >> n >> name)
        p->numbers[name] = n;
    {
        testing_services::EngineServices env;
        // The EA is written by the driver under test, and the scope ends the mount before the
        // checksums are taken with ntfscat.
        ntfs_test::MountedVolume v(env, p->image);
        if (v.result != 0) {
            p->why = "mount for the EA";
            return p;
        }
        CAutoFileMFTRecord g(LoadRecord(v.vol, p->numbers["g.bin"]));
        const char value[] = "some value";
        // Each step runs only while r is still 0, so the first error is the one reported in why.
        Result r = v.vol->StartTransaction();
        // The name length 6 excludes the terminating zero of "USER.X", while sizeof(value) counts
        // it: 10 characters and the zero make 11 bytes.
        if (r == 0)
            r = g->SetEa("USER.X", 6, value, sizeof(value), 0);
        if (r == 0)
            r = g->Flush(nullptr, false);
        if (r == 0)
            r = v.vol->EndTransaction();
        // The record is let go before the volume is flushed and, on every path below, before v
        // unmounts.
        g.Reset(nullptr);
        if (r == 0)
            r = v.vol->Flush(false);
        if (r != 0) {
            p->why = "EA write " + std::to_string(r);
            return p;
        }
    }
    // Taken after the EA write, so a test that compares with these sums compares with the image it
    // copied.
    for (const char* f : kFiles)
        p->sums[f] = ToolSha(p->image, f);
    for (int i = 0; i <= kStreams; ++i)
        p->sums["h.bin:" + std::to_string(i)] = StreamSha(p->image, i);
    return p;
}

// A function-local static: the first test that asks builds the volume and later ones share it. The
// object is never deleted, so the returned reference holds until the process ends. Tests must work
// on copies and leave this image as it is.
const Pristine& Fixture() {
    static Pristine* p = MakePristine();
    return *p;
}

// A macro and not a function, because an ASSERT must return from the test body itself and fx has
// to be declared in the test's scope. The count is the six names of kFiles plus "h.bin" and
// "found", 8 in all; another number means the ntfsls output was not parsed as expected.
#define NEED_FIXTURE()                     \
    ORV_NTFS_TOOL("mkntfs");               \
    ORV_NTFS_TOOL("ntfscp");               \
    ORV_NTFS_TOOL("ntfsls");               \
    ORV_NTFS_TOOL("ntfscat");              \
    const Pristine& fx = Fixture();        \
    ASSERT_TRUE(fx.why.empty()) << fx.why; \
    ASSERT_EQ(fx.numbers.size(), std::size(kFiles) + 2)

// ASSERT_TRUE requires a function returning void. On failure it leaves Copy alone; the failure is
// recorded, but the caller runs on.
void Copy(const std::string& from, const std::string& to) {
    ASSERT_TRUE(WriteFile(to, ReadFile(from)));
}

// Every check block over one file, in the order the checker runs them;
// *changed when any found something.
Result RunChecks(CFileSystemNtfs* vol, uint32_t number, bool fix, ScriptedMessage* sink,
                 bool* changed) {
    *changed = false;
    // Keeps the record loaded across the blocks, so each one sees what the earlier ones changed in
    // memory.
    CAutoFileMFTRecord rec(LoadRecord(vol, number));
    if (rec.Get() == nullptr)
        return api::kErrNotFound;
    // Each block reports through c, which is set back to false before the next call. It is added
    // to *changed before the result is looked at, so a block that fails after finding something
    // still counts.
    bool c = false;
    Result r = rec->Check(fix, sink, nullptr, &c);
    *changed = *changed || c;
    if (r != 0)
        return r;
    c = false;
    r = rec->CheckF(sink, fix, false, &c);
    *changed = *changed || c;
    if (r != 0)
        return r;
    // Record 5 is the root directory, the parent of the fixture's files. CheckFileNames compares
    // the names with its index, so root has to stay loaded until that call is done.
    CAutoFileMFTRecord root(LoadRecord(vol, 5));
    if (root.Get() == nullptr || root->InitIndex() != 0)
        return api::kErrInconsistent;
    c = false;
    r = rec->CheckFileNames(sink, fix, false, root->m_Index, &c);
    *changed = *changed || c;
    if (r != 0)
        return r;
    c = false;
    r = rec->CheckEa(sink, fix, &c);
    *changed = *changed || c;
    if (r != 0)
        return r;
    // InsertOrphan reports whether the file is linked, not whether it changed anything. A new
    // message in the sink is therefore taken as the sign of a finding.
    const size_t said = sink->messages.size();
    bool linked = false;
    r = rec->InsertOrphan(sink, fix, false, 0, &linked);
    *changed = *changed || sink->messages.size() != said;
    return r;
}

// Joins the message texts, one a line, for failure output. The sink's own Said is a different
// function: it answers whether a text was reported.
std::string Said(const ScriptedMessage& sink) {
    std::string all;
    for (const auto& m : sink.messages)
        all += m.second + "\n";
    return all;
}

// --- the damage table -------------------------------------------------------

using ntfs_check_kit::Attributes;
using ntfs_check_kit::Load32;
using ntfs_check_kit::Store16;
using ntfs_check_kit::Store32;

// One row of the table. DamageTable and RepairCut both run each row, so apply must give the same
// damage whenever it is used on a fresh copy.
struct Damage {
    // Also becomes the test's name, with blanks turned into underscores, so it must stay unique
    // after that change.
    const char* name;
    const char* file;  // the damaged file
    // Applied to the image copy; false when it could not be.
    bool (*apply)(const std::string& image, uint32_t number);
    // Ends before the first number that varies, for example at "in file 0x", so that it does not
    // depend on the record number mkntfs and ntfscp happened to give.
    const char* message;  // what the check says, %x-free
    // When false, DamageTable and RepairCut skip the checksum of this file but still expect it to
    // be listed.
    bool keepsData;       // the damaged file's data survive the repair
};

// Gives the first attribute of the type, or all zeros when there is none. Length 0 is the test for
// absence; an offset of 0 would point at the record header. The patches below rely on attributes
// their fixture file has.
ntfs_check_kit::RawAttr Find(const uint8_t* r, uint32_t type) {
    for (const auto& a : Attributes(r))
        if (a.type == type)
            return a;
    return {0, 0, 0};
}

bool LengthPastRecord(const std::string& image, uint32_t n) {
    return PatchRecord(image, n, [](uint8_t* r) {
        const auto d = Find(r, 0x80);
        // Offset 4 of an attribute is its length. 0x800 is 2048 bytes, which reaches past the end
        // of a 1024-byte record, so no attribute after this one can be found.
        Store32(r + d.offset + 4, 0x800);
    });
}

bool DuplicateTags(const std::string& image, uint32_t n) {
    return PatchRecord(image, n, [](uint8_t* r) {
        const auto sd = Find(r, 0x50);
        const auto d = Find(r, 0x80);
        // Offset 14 of an attribute is its instance tag. The $DATA (0x80) gets the tag of the
        // security descriptor (0x50), so two attributes of one record carry the same tag.
        std::memcpy(r + d.offset + 14, r + sd.offset + 14, 2);
    });
}

bool WrongFirstFree(const std::string& image, uint32_t n) {
    // Offset 24 of the record is the number of bytes in use. Adding 8 keeps the value 8-aligned,
    // so the only thing wrong is that it disagrees with where the attributes end.
    return PatchRecord(image, n, [](uint8_t* r) { Store32(r + 24, Load32(r + 24) + 8); });
}

// NTFS keeps attributes in ascending type order. This puts $DATA (0x80) before the security
// descriptor (0x50), which works because the two are neighbours in a.bin's record: together they
// fill the same bytes as before, and the bytes in use need no change.
bool OutOfOrder(const std::string& image, uint32_t n) {
    return PatchRecord(image, n, [](uint8_t* r) {
        const auto sd = Find(r, 0x50);
        const auto d = Find(r, 0x80);
        // Both are copied out first, since writing either one back overwrites part of the other.
        std::string s(reinterpret_cast<char*>(r + sd.offset), sd.length);
        std::string data(reinterpret_cast<char*>(r + d.offset), d.length);
        std::memcpy(r + sd.offset, data.data(), data.size());
        std::memcpy(r + sd.offset + data.size(), s.data(), s.size());
    });
}

// Doubles the $FILE_NAME attribute (0x30) in place. The record's link count is left alone, so it
// disagrees with the number of names as well.
bool DuplicatedName(const std::string& image, uint32_t n) {
    return PatchRecord(image, n, [](uint8_t* r) {
        const auto fn = Find(r, 0x30);
        const uint32_t used = Load32(r + 24);
        std::string copy(reinterpret_cast<char*>(r + fn.offset), fn.length);
        // Opens a gap of one name's length behind the original. With a name at 152 of 104 bytes,
        // the tail moves from 256 to 360 and the copy goes to 256. The areas overlap, hence
        // memmove. The tail runs to the bytes in use and so takes the end marker along.
        std::memmove(r + fn.offset + 2 * fn.length, r + fn.offset + fn.length,
                     used - fn.offset - fn.length);
        std::memcpy(r + fn.offset + fn.length, copy.data(), copy.size());
        Store32(r + 24, used + fn.length);
        uint16_t next = 0;
        std::memcpy(&next, r + 40, 2);
        // The copy gets the record's next free instance tag (offset 40) and the counter moves on.
        // Without this the row would also test duplicate tags, which DuplicateTags covers.
        Store16(r + fn.offset + fn.length + 14, next);
        Store16(r + 40, uint16_t(next + 1));
    });
}

bool LoneDosName(const std::string& image, uint32_t n) {
    return PatchRecord(image, n, [](uint8_t* r) {
        const auto fn = Find(r, 0x30);
        uint16_t valueOffset = 0;
        std::memcpy(&valueOffset, r + fn.offset + 20, 2);
        // Byte 65 of a $FILE_NAME value is the namespace, and 2 means a DOS name. Such a name is
        // valid only beside a Win32 name, and a.bin has no other.
        r[fn.offset + valueOffset + 65] = 2;
    });
}

bool DirectoryFlagWithoutIndex(const std::string& image, uint32_t n) {
    // Offset 22 holds the record flags, and 0x2 says directory. e.bin has no index to go with it.
    return PatchRecord(image, n, [](uint8_t* r) { r[22] |= 0x2; });
}

// $EA_INFORMATION (0xD0) starts with the packed size of the EAs. Adding 4 to its low byte makes it
// disagree with the list in $EA (0xE0), which stays untouched.
bool EaInfoDisagrees(const std::string& image, uint32_t n) {
    return PatchRecord(image, n, [](uint8_t* r) {
        const auto info = Find(r, 0xD0);
        uint16_t valueOffset = 0;
        std::memcpy(&valueOffset, r + info.offset + 20, 2);
        r[info.offset + valueOffset] += 4;
    });
}

bool EaNameUnterminated(const std::string& image, uint32_t n) {
    return PatchRecord(image, n, [](uint8_t* r) {
        const auto ea = Find(r, 0xE0);
        uint16_t valueOffset = 0;
        std::memcpy(&valueOffset, r + ea.offset + 20, 2);
        uint8_t* e = r + ea.offset + valueOffset;
        // In an EA entry byte 5 is the name's length and the name starts at byte 8, followed by a
        // zero. For "USER.X" the length is 6, so byte 14, the zero, becomes 'Z'.
        e[8 + e[5]] = 'Z';
    });
}

// Takes a file's entry out of the root index while its $FILE_NAME still gives the root as parent,
// which makes it an orphan. The change goes through the driver and not PatchRecord, since the
// index is a tree that has to stay valid apart from the lost entry.
bool NameNotIndexed(const std::string& image, uint32_t n) {
    testing_services::EngineServices env;
    ntfs_test::MountedVolume v(env, image);
    if (v.result != 0)
        return false;
    CAutoFileMFTRecord root(LoadRecord(v.vol, 5));
    CAutoFileMFTRecord file(LoadRecord(v.vol, n));
    if (root.Get() == nullptr || file.Get() == nullptr || root->InitIndex() != 0)
        return false;
    // The first name of the file is the key to remove, and file is kept loaded while it is in use.
    const uint8_t* name = file->GetNameByPos(0);
    // The index is flushed before the root record that carries it, both within one transaction. A
    // failure at any step skips the rest and makes the function answer false, so the test stops at
    // its ASSERT.
    Result r = v.vol->StartTransaction();
    if (r == 0)
        r = root->m_Index->RemoveName(name);
    if (r == 0)
        r = root->m_Index->Flush();
    if (r == 0)
        r = root->Flush(nullptr, false);
    if (r == 0)
        r = v.vol->EndTransaction();
    // Both records are released before the volume is flushed and unmounted.
    root.Reset(nullptr);
    file.Reset(nullptr);
    return r == 0 && v.vol->Flush(false) == 0;
}

// Gives the first list entry of a $DATA in a sub-record a tag nothing
// carries; the list may be resident or in one run of clusters.
bool DamageEntries(uint8_t* v, uint32_t length, uint32_t base) {
    // A list entry needs 26 bytes for its fixed fields, the last being the tag at 24. The bound
    // keeps the reads below inside the list.
    for (uint32_t off = 0; off + 26 <= length;) {
        uint16_t entryLength = 0;
        std::memcpy(&entryLength, v + off + 4, 2);
        // A zero length would keep the loop at the same entry for good.
        if (entryLength == 0)
            break;
        // Offset 16 is the low half of the reference to the record that holds the attribute.
        // Entries of the base record are passed over, so the tag damaged is one that has to be
        // looked up in a sub-record.
        if (Load32(v + off) == 0x80 && Load32(v + off + 16) != base) {
            Store16(v + off + 24, 0x77);
            return true;
        }
        off += entryLength;
    }
    return false;
}

// Handles both forms of the list. A resident one is changed inside the record; for one in clusters
// the lambda only collects where it lies, and the image is changed afterwards.
bool ListEntryTagDamaged(const std::string& image, uint32_t n) {
    bool done = false;
    uint64_t lcn = 0, length = 0;
    const bool patched = PatchRecord(image, n, [&](uint8_t* r) {
        const auto list = Find(r, 0x20);
        // Without a list nothing is set, so done stays false and lcn stays 0, and the function
        // reports that it could not apply the damage.
        if (list.length == 0)
            return;
        // Byte 8 tells the form: 0 is resident, with the value's length at 16 and its offset at
        // 20.
        if (r[list.offset + 8] == 0) {
            uint16_t valueOffset = 0;
            std::memcpy(&valueOffset, r + list.offset + 20, 2);
            done = DamageEntries(r + list.offset + valueOffset, Load32(r + list.offset + 16), n);
            return;
        }
        // In the non-resident form, offset 32 leads to the mapping pairs and 48 holds the size of
        // the data, which is how many bytes of entries there are.
        uint16_t po = 0;
        std::memcpy(&po, r + list.offset + 32, 2);
        std::memcpy(&length, r + list.offset + 48, 8);
        const uint8_t* pairs = r + list.offset + po;
        // The first byte of a pair gives two counts: the low half for the run length, the high
        // half for the cluster number. With 0x21 one length byte follows, then two bytes of
        // cluster number.
        const int lengthBytes = pairs[0] & 0xF, lcnBytes = pairs[0] >> 4;
        // Little-endian: the bytes 0x34 0x12 give 0x1234. The first pair counts from cluster 0, so
        // its value is the cluster itself.
        for (int i = 0; i < lcnBytes; ++i)
            lcn |= uint64_t(pairs[1 + lengthBytes + i]) << (8 * i);
    });
    if (!patched)
        return false;
    // Ends here after a resident list was changed, and also when no run was found. Then done is
    // false.
    if (done || lcn == 0)
        return done;
    // A list in clusters carries no update sequence, unlike a record, so its bytes can be changed
    // directly in the image. 4096 is the cluster size of the fixture.
    std::string bytes = ReadFile(image);
    done = DamageEntries(reinterpret_cast<uint8_t*>(&bytes[lcn * 4096]), uint32_t(length), n);
    return done && WriteFile(image, bytes);
}

// Each row is name, file, apply, message, keepsData. Only the c.txt row gives up the file's data:
// the attribute with the bad length is its $DATA, and truncating the record there drops it.
const Damage kDamages[] = {
    {"attribute not in the list", "h.bin", ListEntryTagDamaged,
     "Correcting the attribute list entry of attribute 0x80:", true},
    {"length past record", "c.txt", LengthPastRecord, "Truncating badly linked attribute record",
     false},
    {"duplicate instance tags", "a.bin", DuplicateTags, "Correcting a minor error in file 0x",
     true},
    {"wrong first free offset", "a.bin", WrongFirstFree, "Correct first free byte offset", true},
    {"attributes out of order", "a.bin", OutOfOrder, "Sorting attributes in record 0x", true},
    {"duplicated file name", "a.bin", DuplicatedName,
     "Deleting duplicated attributes 0x30 and 0x30. File 0x", true},
    {"directory flag without an index", "e.bin", DirectoryFlagWithoutIndex,
     "Correcting a minor error in file 0x", true},
    {"lone DOS name", "a.bin", LoneDosName, "Correcting minor file name errors in file 0x", true},
    {"EA information disagrees", "g.bin", EaInfoDisagrees, "Correcting EA information in file 0x",
     true},
    {"EA name without its zero", "g.bin", EaNameUnterminated,
     "Deleting corrupt Extended attribute from record 0x", true},
    {"name missing from the parent index", "a.bin", NameNotIndexed,
     "Recovering orphaned file \"a.bin\" (0x", true},
};

// gtest finds this by argument lookup and prints the row's name in failures instead of the
// struct's raw bytes.
void PrintTo(const Damage& d, std::ostream* os) {
    *os << d.name;
}

// Adds no state; the row comes from GetParam().
class DamageTable : public ::testing::TestWithParam<Damage> {};

// Applies one row's damage and checks the same image three ways: a check without fix, a repair
// judged by outside tools, and another check on a fresh mount.
TEST_P(DamageTable, FoundWithoutWritesAndRepairedWithFix) {
    NEED_FIXTURE();
    ORV_NTFS_TOOL("ntfsfix");
    ORV_NTFS_TOOL("ntfsresize");
    ORV_NTFS_TOOL("fls");
    const Damage& d = GetParam();
    TempDir dir;
    const std::string image = dir / "damaged.img";
    Copy(fx.image, image);
    const uint32_t number = fx.numbers.at(d.file);
    ASSERT_TRUE(d.apply(image, number)) << d.name;
    // Kept aside so that the repair starts from exactly this damage, whatever the run without fix
    // did to the image.
    const std::string damaged = dir / "damaged.copy";
    Copy(image, damaged);

    // Without fix: found, and not one write.
    {
        testing_services::EngineServices env;
        FileDevice dev(image);
        // Allocated from env's memory manager and ended with Destroy(), not delete. env and dev
        // are declared first, so they outlive the volume.
        HookVolume* vol = new (env.mm) HookVolume(env);
        ASSERT_EQ(0, vol->Mount(&dev));
        // Read after the mount, so writes made by mounting do not count against the check.
        const uint64_t writes = dev.writes;
        ScriptedMessage sink;
        bool changed = false;
        EXPECT_EQ(0, RunChecks(vol, number, false, &sink, &changed));
        EXPECT_TRUE(changed) << d.name;
        EXPECT_TRUE(sink.Said(d.message)) << d.name << ":\n" << Said(sink);
        EXPECT_EQ(writes, dev.writes) << d.name;
        vol->Destroy();
    }

    // With fix: repaired, the tools agree, and a second run is quiet.
    Copy(damaged, image);
    {
        testing_services::EngineServices env;
        FileDevice dev(image);
        HookVolume* vol = new (env.mm) HookVolume(env);
        ASSERT_EQ(0, vol->Mount(&dev));
        ScriptedMessage sink;
        bool changed = false;
        EXPECT_EQ(0, RunChecks(vol, number, true, &sink, &changed)) << Said(sink);
        EXPECT_TRUE(changed);
        // Writes out what the repair left pending before the outside tools open the image.
        EXPECT_EQ(0, vol->Flush(false));
        vol->Destroy();
    }
    std::string out;
    // With -n, ntfsfix only reports. ntfsresize --info adds a consistency check that compares the
    // clusters in use with $Bitmap, and fls walks the directory tree with a second, independent
    // NTFS reader.
    EXPECT_EQ(0, RunShell("ntfsfix -n " + Quote(image), &out)) << d.name << out;
    EXPECT_EQ(0, RunShell("ntfsresize -f --info " + Quote(image), &out)) << d.name << out;
    EXPECT_EQ(0, RunShell("fls -r -f ntfs " + Quote(image), &out)) << d.name << out;
    RunShellStdout("ntfsls -f -R " + Quote(image), &out);
    // Listing goes through the directory index, so this also proves that no repair lost an index
    // entry, its own file's or a neighbour's.
    for (const char* f : kFiles)
        EXPECT_NE(std::string::npos, out.find(f)) << d.name << ": " << f << " not listed\n" << out;
    for (const char* f : kFiles) {
        if (f == std::string(d.file) && !d.keepsData)
            continue;
        // The EA checks touch the file's EA, never its data.
        EXPECT_EQ(fx.sums.at(f), ToolSha(image, f)) << d.name << ": " << f;
    }
    EXPECT_NE(std::string::npos, out.find("h.bin")) << out;
    // Checked for every row, including the one that damages h.bin's list: there each stream must
    // be reachable again through the corrected entry.
    for (int i = 0; i <= kStreams; ++i)
        EXPECT_EQ(fx.sums.at("h.bin:" + std::to_string(i)), StreamSha(image, i))
            << d.name << ": h.bin stream " << i;
    {
        testing_services::EngineServices env;
        FileDevice dev(image);
        HookVolume* vol = new (env.mm) HookVolume(env);
        ASSERT_EQ(0, vol->Mount(&dev));
        ScriptedMessage sink;
        bool changed = false;
        // Runs with fix on purpose: whatever the first repair left undone would be changed now and
        // show in changed.
        EXPECT_EQ(0, RunChecks(vol, number, true, &sink, &changed));
        EXPECT_FALSE(changed) << d.name << ":\n" << Said(sink);
        if (std::string(d.file) == "a.bin") {
            // The file keeps a name, and names and links agree after any
            // repair: ntfsls finds a.bin through the index entry alone.
            CAutoFileMFTRecord rec(LoadRecord(vol, number));
            ASSERT_NE(nullptr, rec.Get());
            // In the duplicated-name row the record held two names before the repair, so a count
            // of 1 shows that one was removed. The second check then ties the header's link count
            // to the names that are left.
            EXPECT_EQ(1u, rec->GetNamesCount(true)) << d.name;
            EXPECT_EQ(rec->GetNamesCount(true), rec->LinkCount()) << d.name;
        }
        vol->Destroy();
    }
}

INSTANTIATE_TEST_SUITE_P(Rows, DamageTable, ::testing::ValuesIn(kDamages),
                         [](const ::testing::TestParamInfo<Damage>& info) {
                             // gtest allows only letters, digits and underscores here: "length
                             // past record" becomes "length_past_record".
                             std::string s = info.param.name;
                             // The cast keeps isalnum defined for characters with a negative
                             // value.
                             for (char& c : s)
                                 if (!std::isalnum(static_cast<unsigned char>(c)))
                                     c = '_';
                             // A clash between two results would make gtest reject the suite.
                             return s;
                         });

// --- the hook ----------------------------------------------------------------

// Case 1 gives each base record's allocated bytes as ntfsinfo sees them,
// and case 4 marks exactly the clusters $Bitmap has set.
TEST(CheckHook, TotalsAndMarksMatchTheTools) {
    NEED_FIXTURE();
    ORV_NTFS_TOOL("ntfsinfo");
    TempDir dir;
    const std::string image = dir / "hook.img";
    Copy(fx.image, image);
    testing_services::EngineServices env;
    FileDevice dev(image);
    HookVolume* vol = new (env.mm) HookVolume(env);
    ASSERT_EQ(0, vol->Mount(&dev));
    // Every call in the loop below passes fix as false, so this count must still hold after it.
    const uint64_t writes = dev.writes;
    std::vector<uint32_t> checked;
    // Goes through the records by number. Unused ones are skipped, and so are sub-records,
    // recognised by a base reference that is not 0: their attributes belong to the totals of their
    // base.
    for (uint32_t n = 0; n < vol->m_UsedRecords; ++n) {
        CAutoFileMFTRecord rec(LoadRecord(vol, n));
        if (rec.Get() == nullptr || !rec->InUse() || rec->BaseReference().number != 0)
            continue;
        ScriptedMessage sink;
        // Shared by the calls below without being reset; it is expected to be false after each
        // one, so a true value points to the first call that set it.
        bool changed = false;
        // A clean record passes every block quietly.
        ASSERT_EQ(0, rec->Check(false, &sink, nullptr, &changed)) << n;
        EXPECT_FALSE(changed) << n << ": " << Said(sink);
        ASSERT_EQ(0, rec->CheckF(&sink, false, false, &changed)) << n;
        EXPECT_FALSE(changed) << n << ": " << Said(sink);
        ASSERT_EQ(0, rec->CheckEa(&sink, false, &changed)) << n;
        EXPECT_FALSE(changed) << n << ": " << Said(sink);
        {
            bool linked = false;
            const size_t said = sink.messages.size();
            ASSERT_EQ(0, rec->InsertOrphan(&sink, false, false, 0, &linked)) << n;
            // The root's name is its own; records 12 to 15 have none.
            EXPECT_EQ(n != 5 && rec->GetNamesCount(true) != 0, linked) << n;
            EXPECT_EQ(said, sink.messages.size()) << n << ": " << Said(sink);
            ASSERT_EQ(0, rec->CheckFileNames(&sink, false, false, nullptr, &changed)) << n;
            EXPECT_FALSE(changed) << n << ": " << Said(sink);
        }
        checked.push_back(n);
    }
    EXPECT_EQ(writes, dev.writes);
    // Copied out because the volume is destroyed before the tools read the image.
    const uint32_t clusters = vol->m_TotalClusters;
    const uint32_t clusterSize = vol->m_ClusterSize;
    const std::vector<bool> used = vol->used;
    const auto totals = vol->totals;
    vol->Destroy();

    // Records 0 to 15 are the system's, so more than 16 means that the loop got to the user's
    // files too.
    ASSERT_GT(checked.size(), 16u);
    for (uint32_t n : checked) {
        std::vector<ntfs_test::ToolAttr> attrs;
        ASSERT_TRUE(ntfs_test::NtfsInfoRuns(image, n, &attrs)) << n;
        uint64_t bytes = 0;
        bool hasData = false;
        for (const auto& a : attrs) {
            // Type 0x80 is $DATA and 0xE0 is $EA; either one counts as data, resident or not.
            if (a.type == 0x80 || a.type == 0xE0)
                hasData = true;
            // Resident attributes own no clusters. $Bad in record 8 is the sparse stream of bad
            // clusters: it spans the volume without owning what it spans, so its length would
            // swamp the sum.
            if (!a.nonResident || (n == 8 && a.name == "$Bad"))
                continue;
            // A run of 3 clusters of 4096 bytes adds 12288.
            for (const auto& run : a.runs)
                bytes += run.length * clusterSize;
        }
        ASSERT_EQ(1u, totals.count(n)) << n;
        const auto& t = totals.at(n);
        // The hook splits its total into data and system bytes. ntfsinfo makes no such split, so
        // only the sum is compared.
        EXPECT_EQ(bytes, t.dataBytes + t.systemBytes) << "record " << n;
        // Checked in one direction: a record with $DATA or $EA must be marked, while a mark on a
        // record without either is not an error here.
        if (hasData) {
            EXPECT_TRUE(t.hasData) << "record " << n;
        }
    }
    const std::string bitmap = [&] {
        std::string out;
        // The single quotes keep the shell from expanding $Bitmap as a variable.
        RunShellStdout("ntfscat -f " + Quote(image) + " '$Bitmap'", &out);
        return out;
    }();
    // $Bitmap is padded at its end, so it may hold more bits than there are clusters, never fewer.
    // The hook's marks must match the cluster count exactly.
    ASSERT_GE(bitmap.size() * 8, clusters);
    ASSERT_EQ(clusters, used.size());
    uint32_t differ = 0, first = ~0u;
    for (uint32_t c = 0; c < clusters; ++c) {
        // Bits run from the lowest up: cluster 10 is bit 2 of byte 1. The cast stops a byte above
        // 0x7F from being sign-extended.
        const bool set = (uint8_t(bitmap[c / 8]) >> (c % 8)) & 1;
        if (set != used[c]) {
            ++differ;
            // Starts at the largest value, so the first difference replaces it; the message then
            // gives a place to look and not just a count.
            first = std::min(first, c);
        }
    }
    EXPECT_EQ(0u, differ) << "first at cluster " << first;
}

// Two files given the same clusters: the one met second is reported, its
// hook call answered 1, and neither loses its attribute, whichever of the
// two really owns the clusters.
TEST(CheckHook, SharedClustersAreReportedNotDeleted) {
    NEED_FIXTURE();
    // Runs both ways round, because the checker cannot know the real owner: it goes by the order
    // of the records, and the one checked second is blamed.
    for (const bool lowerIsCopy : {false, true}) {
        SCOPED_TRACE(lowerIsCopy ? "the lower record takes the higher's runs"
                                 : "the higher record takes the lower's runs");
        TempDir dir;
        const std::string image = dir / "shared.img";
        Copy(fx.image, image);
        const uint32_t low = fx.numbers.at("e.bin");
        const uint32_t high = fx.numbers.at("f.bin");
        // The loop further down checks low first, and the expectations on changedLow and
        // changedHigh rest on that order.
        ASSERT_LT(low, high);
        const uint32_t owner = lowerIsCopy ? high : low;
        const uint32_t copy = lowerIsCopy ? low : high;
        std::string pairs;
        // Takes the owner's mapping pairs, from the offset stored at 32 to the end of the
        // attribute.
        ASSERT_TRUE(PatchRecord(image, owner, [&](uint8_t* r) {
            const auto d = Find(r, 0x80);
            uint16_t po = 0;
            std::memcpy(&po, r + d.offset + 32, 2);
            pairs.assign(reinterpret_cast<char*>(r + d.offset + po), d.length - po);
        }));
        ASSERT_TRUE(PatchRecord(image, copy, [&](uint8_t* r) {
            const auto d = Find(r, 0x80);
            uint16_t po = 0;
            std::memcpy(&po, r + d.offset + 32, 2);
            // The two files have the same size, so their pairs should take equally many bytes. A
            // different length would overwrite the next attribute or leave a stale end.
            ASSERT_EQ(pairs.size(), d.length - po);
            std::memcpy(r + d.offset + po, pairs.data(), pairs.size());
        }));
        testing_services::EngineServices env;
        FileDevice dev(image);
        HookVolume* vol = new (env.mm) HookVolume(env);
        ASSERT_EQ(0, vol->Mount(&dev));
        // The same counter is passed to both calls, so the 1 expected below is the sum over both
        // records.
        uint32_t shared = 0;
        bool changedLow = false, changedHigh = false;
        ScriptedMessage sink;
        for (uint32_t n : {low, high}) {
            CAutoFileMFTRecord rec(LoadRecord(vol, n));
            ASSERT_NE(nullptr, rec.Get());
            // The cluster marks live in the volume and persist between the two calls; that is how
            // the second record's claim is seen to overlap. fix is true here, so a deletion would
            // really happen if the check chose one.
            ASSERT_EQ(0, rec->CheckRecord(true, &sink, nullptr,
                                          n == low ? &changedLow : &changedHigh, &shared));
        }
        EXPECT_FALSE(changedLow);
        EXPECT_TRUE(changedHigh);
        EXPECT_EQ(1u, shared);
        ASSERT_FALSE(vol->claims.empty());
        // The last claim belongs to the record checked last, and 0x80 shows that its $DATA was the
        // attribute turned down.
        const auto& last = vol->claims.back();
        EXPECT_EQ(high, last.record);
        EXPECT_EQ(0x80u, last.type);
        EXPECT_EQ(1, last.answer);
        EXPECT_TRUE(sink.Said("shares clusters")) << Said(sink);
        EXPECT_FALSE(sink.Said("Delete it from file")) << Said(sink);
        EXPECT_EQ(0, vol->Flush(false));
        vol->Destroy();
        // The owner still reads its own data.
        const std::string ownerName = lowerIsCopy ? "f.bin" : "e.bin";
        EXPECT_EQ(fx.sums.at(ownerName), ToolSha(image, ownerName));
        std::string out;
        // The other file's contents are the owner's now, so its checksum says nothing. What
        // matters is that its $DATA still exists.
        RunShellStdout("ntfsinfo -f -i " + std::to_string(copy) + " " + Quote(image), &out);
        EXPECT_NE(std::string::npos, out.find("$DATA")) << out;
    }
}

// --- a repair cut short -------------------------------------------------------

// Each repair cut after each of its writes: the volume still mounts, a
// rerun with fix completes and ntfsfix finds it clean, and a file whose
// data the repair keeps still reads.
class RepairCut : public ::testing::TestWithParam<Damage> {};

// A first run counts the writes of the complete repair; the loop then repeats the repair once per
// possible cut. The number of rounds follows the count, so a repair that writes more is tested at
// more places.
TEST_P(RepairCut, SurvivesACutAfterEveryWrite) {
    NEED_FIXTURE();
    ORV_NTFS_TOOL("ntfsfix");
    const Damage& d = GetParam();
    TempDir dir;
    const std::string damaged = dir / "damaged.img";
    Copy(fx.image, damaged);
    const uint32_t number = fx.numbers.at(d.file);
    ASSERT_TRUE(d.apply(damaged, number));
    const std::string image = dir / "cut.img";
    // The writes of the whole repair.
    uint64_t total = 0;
    {
        Copy(damaged, image);
        testing_services::EngineServices env;
        FileDevice dev(image);
        HookVolume* vol = new (env.mm) HookVolume(env);
        ASSERT_EQ(0, vol->Mount(&dev));
        // The mount's writes are left out here, as they are below where the limit is set after
        // mounting.
        const uint64_t before = dev.writes;
        ScriptedMessage sink;
        bool changed = false;
        EXPECT_EQ(0, RunChecks(vol, number, true, &sink, &changed));
        EXPECT_EQ(0, vol->Flush(false));
        // Includes the writes of Flush, so cuts inside the flush are tested as well.
        total = dev.writes - before;
        vol->Destroy();
    }
    // With no writes the loop would not run once and the test would pass without testing anything.
    ASSERT_GT(total, 0u);
    RecordProperty("writes", int(total));
    // k is the number of writes let through. 0 cuts before the first one; total would be the whole
    // repair, which DamageTable covers. With 5 writes the cuts are 0 to 4.
    for (uint64_t k = 0; k < total; ++k) {
        SCOPED_TRACE("cut after write " + std::to_string(k) + " of " + std::to_string(total));
        // Every round starts from the untouched damage, not from what the previous cut left
        // behind.
        Copy(damaged, image);
        {
            testing_services::EngineServices env;
            FileDevice dev(image);
            HookVolume* vol = new (env.mm) HookVolume(env);
            ASSERT_EQ(0, vol->Mount(&dev));
            // The limit counts from the device's start, so the writes so far are added: 2 before
            // and k = 3 give a limit of 5. The results of the cut run are ignored, as it may fail
            // or not.
            dev.writeLimit = dev.writes + k;
            ScriptedMessage sink;
            bool changed = false;
            (void)RunChecks(vol, number, true, &sink, &changed);
            (void)vol->Flush(false);
            vol->Destroy();
        }
        {
            testing_services::EngineServices env;
            FileDevice dev(image);
            HookVolume* vol = new (env.mm) HookVolume(env);
            // The half-repaired image must mount before anything can be repaired. The new device
            // has no limit, so this run can finish.
            ASSERT_EQ(0, vol->Mount(&dev));
            ScriptedMessage sink;
            // Not checked afterwards: a late cut may leave nothing more to repair.
            bool changed = false;
            EXPECT_EQ(0, RunChecks(vol, number, true, &sink, &changed)) << Said(sink);
            EXPECT_EQ(0, vol->Flush(false));
            vol->Destroy();
        }
        std::string out;
        EXPECT_EQ(0, RunShell("ntfsfix -n " + Quote(image), &out)) << out;
        RunShellStdout("ntfsls -f " + Quote(image), &out);
        EXPECT_NE(std::string::npos, out.find(d.file)) << out;
        // h.bin is left out because its sums are stored per stream; at("h.bin") would throw.
        if (d.keepsData && std::string(d.file) != "h.bin") {
            EXPECT_EQ(fx.sums.at(d.file), ToolSha(image, d.file));
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Rows, RepairCut, ::testing::ValuesIn(kDamages),
                         [](const ::testing::TestParamInfo<Damage>& info) {
                             // The same names as in DamageTable, so a row can be picked in both
                             // suites with one filter.
                             std::string s = info.param.name;
                             for (char& c : s)
                                 if (!std::isalnum(static_cast<unsigned char>(c)))
                                     c = '_';
                             return s;
                         });

// An orphan's names move from its old parent into another directory and
// its index there; without fix nothing is written.
TEST(FileBlocks, NewParentMovesAnOrphan) {
    NEED_FIXTURE();
    ORV_NTFS_TOOL("ntfsfix");
    for (const bool fix : {false, true}) {
        SCOPED_TRACE(fix ? "with fix" : "without fix");
        TempDir dir;
        const std::string image = dir / "move.img";
        Copy(fx.image, image);
        const uint32_t number = fx.numbers.at("a.bin");
        // Makes a.bin an orphan: its name still points to the root, whose index no longer has it.
        ASSERT_TRUE(NameNotIndexed(image, number));
        const std::string hash = plat::testing::Sha256Of(image);
        {
            testing_services::EngineServices env;
            FileDevice dev(image);
            HookVolume* vol = new (env.mm) HookVolume(env);
            ASSERT_EQ(0, vol->Mount(&dev));
            const uint64_t writes = dev.writes;
            CAutoFileMFTRecord found(LoadRecord(vol, fx.numbers.at("found")));
            CAutoFileMFTRecord rec(LoadRecord(vol, number));
            ASSERT_NE(nullptr, found.Get());
            ASSERT_NE(nullptr, rec.Get());
            ASSERT_EQ(0, found->InitIndex());
            // The old parent is passed as a record number (5, the root), the new one as a full
            // reference, which is what a $FILE_NAME stores.
            const MFTReference to = found->Reference();
            ScriptedMessage sink;
            bool changed = false;
            EXPECT_EQ(0, rec->NewParent(&sink, fix, 5, &to, found->m_Index, &changed));
            // Expected in both rounds: without fix the call still says what it would move.
            EXPECT_TRUE(changed);
            EXPECT_TRUE(sink.Said("  Insert orphan \"a.bin\".")) << Said(sink);
            // One line for both cases: writes must have happened with fix and must not have
            // without.
            EXPECT_EQ(fix, dev.writes != writes);
            EXPECT_EQ(rec->GetNamesCount(true), rec->LinkCount());
            // Both records are released before the flush and before the volume they belong to is
            // destroyed.
            rec.Reset(nullptr);
            found.Reset(nullptr);
            if (fix) {
                EXPECT_EQ(0, vol->Flush(false));
            }
            vol->Destroy();
        }
        std::string out;
        // Holds in both rounds: the image passes ntfsfix even while a.bin is an orphan.
        EXPECT_EQ(0, RunShell("ntfsfix -n " + Quote(image), &out)) << out;
        RunShellStdout("ntfsls -f -R " + Quote(image), &out);
        if (fix) {
            EXPECT_NE(std::string::npos, out.find("a.bin")) << out;
            // The path goes through the new directory, so this proves the index entry in "found"
            // as well as the data.
            EXPECT_EQ(fx.sums.at("a.bin"), ToolSha(image, "found/a.bin"));
        } else {
            // Without fix the file is still missing from each directory, as the image was not
            // changed.
            EXPECT_EQ(std::string::npos, out.find("a.bin")) << out;
        }
    }
}

// The first ten orphans of a run are named, the eleventh says that the
// rest are not, and later ones say nothing; each is re-linked all the same.
TEST(FileBlocks, OrphanMessagesStopAfterTen) {
    NEED_FIXTURE();
    TempDir dir;
    const std::string damaged = dir / "orphan.img";
    Copy(fx.image, damaged);
    const uint32_t number = fx.numbers.at("a.bin");
    ASSERT_TRUE(NameNotIndexed(damaged, number));
    struct Case {
        // How many orphans were reported before this one: with 9 this is the tenth and named, with
        // 10 the eleventh and answered by the notice, with 11 nothing is said.
        uint64_t reported;
        // At most one of the two is set, which is why the message count below is 1 or 0.
        bool named, skipping;
    };
    for (const Case c : {Case{9, true, false}, Case{10, false, true}, Case{11, false, false}}) {
        SCOPED_TRACE(c.reported);
        const std::string image = dir / "run.img";
        // InsertOrphan repairs the image, so each case needs the orphan back.
        Copy(damaged, image);
        testing_services::EngineServices env;
        FileDevice dev(image);
        HookVolume* vol = new (env.mm) HookVolume(env);
        ASSERT_EQ(0, vol->Mount(&dev));
        {
            CAutoFileMFTRecord rec(LoadRecord(vol, number));
            ASSERT_NE(nullptr, rec.Get());
            ScriptedMessage sink;
            bool linked = false;
            EXPECT_EQ(0, rec->InsertOrphan(&sink, true, false, c.reported, &linked));
            EXPECT_TRUE(linked);
            EXPECT_EQ(c.named, sink.Said("Recovering orphaned file \"a.bin\"")) << Said(sink);
            EXPECT_EQ(c.skipping, sink.Said("Skipping further messages about recovering orphans."));
            EXPECT_EQ(c.named || c.skipping ? 1u : 0u, sink.messages.size()) << Said(sink);
            // The volume's hook is told about each re-link, also when the message is held back:
            // once, with the root (5) as directory.
            ASSERT_EQ(1u, vol->relinked.size());
            EXPECT_EQ(5u, vol->relinked[0].dir);
            EXPECT_EQ(number, vol->relinked[0].file);
        }
        EXPECT_EQ(0, vol->Flush(false));
        vol->Destroy();
        std::string out;
        RunShellStdout("ntfsls -f " + Quote(image), &out);
        EXPECT_NE(std::string::npos, out.find("a.bin")) << out;
    }
}

// A sub-record that names another file as its base is not the file's:
// it is dropped with its list entries, and every stream held elsewhere
// keeps its data.
TEST(FileBlocks, ForeignSubRecordIsDropped) {
    NEED_FIXTURE();
    ORV_NTFS_TOOL("ntfsfix");
    const uint32_t number = fx.numbers.at("h.bin");
    // Which record holds each stream (0: unnamed).
    std::map<int, uint32_t> holder;
    {
        testing_services::EngineServices env;
        FileDevice dev(fx.image, 512, true);
        HookVolume* vol = new (env.mm) HookVolume(env);
        ASSERT_EQ(0, vol->Mount(&dev));
        {
            CAutoFileMFTRecord rec(LoadRecord(vol, number));
            ASSERT_NE(nullptr, rec.Get());
            ASSERT_NE(nullptr, rec->m_AttrList);
            // Passing null starts the walk, passing an entry gives the one after it, and null ends
            // it.
            for (const AttributeListEntry* e = rec->m_AttrList->EnumListEntries(nullptr);
                 e != nullptr; e = rec->m_AttrList->EnumListEntries(e)) {
                const ListEntryView v{reinterpret_cast<const uint8_t*>(e)};
                if (v.Type() != kAttrData)
                    continue;
                // Turns the name into the stream's number: "s12" skips the 's' and gives 1 * 10 +
                // 2 = 12. The unnamed stream has length 0, skips the loop and stays 0.
                int stream = 0;
                for (uint32_t i = 1; i < v.NameLength(); ++i)
                    stream = stream * 10 + (v.Name()[i] - '0');
                holder[stream] = v.RecordNumber();
            }
        }
        vol->Destroy();
    }
    // 14 named streams and the unnamed one; fewer would mean that a stream has no entry in the
    // list.
    ASSERT_EQ(size_t(kStreams + 1), holder.size());
    // 0 stands for none found. The loop ends with the last stream that is held outside the base
    // record, and one such record is enough.
    uint32_t foreign = 0;
    for (const auto& [stream, record] : holder)
        if (record != number)
            foreign = record;
    ASSERT_NE(0u, foreign);
    for (const bool fix : {false, true}) {
        SCOPED_TRACE(fix ? "with fix" : "without fix");
        TempDir dir;
        const std::string image = dir / "foreign.img";
        Copy(fx.image, image);
        // Offset 32 of a record is the reference to its base. Writing 5 makes the sub-record claim
        // the root as its base, while h.bin's list still names it.
        ASSERT_TRUE(PatchRecord(image, foreign, [](uint8_t* r) { Store32(r + 32, 5); }));
        {
            testing_services::EngineServices env;
            FileDevice dev(image);
            HookVolume* vol = new (env.mm) HookVolume(env);
            ASSERT_EQ(0, vol->Mount(&dev));
            const uint64_t writes = dev.writes;
            {
                CAutoFileMFTRecord rec(LoadRecord(vol, number));
                ASSERT_NE(nullptr, rec.Get());
                ScriptedMessage sink;
                bool changed = false;
                EXPECT_EQ(0, rec->CheckF(&sink, fix, false, &changed)) << Said(sink);
                EXPECT_TRUE(changed);
                // Dropped from the loaded file in both rounds, so later steps cannot use its
                // attributes even when nothing is written.
                EXPECT_EQ(nullptr, rec->LoadedRecord(foreign));
                if (!fix) {
                    EXPECT_EQ(writes, dev.writes);
                }
            }
            EXPECT_EQ(0, vol->Flush(false));
            vol->Destroy();
        }
        // Without fix the image keeps the damage, so there is no repair to look at.
        if (!fix)
            continue;
        std::string out;
        EXPECT_EQ(0, RunShell("ntfsfix -n " + Quote(image), &out)) << out;
        // The streams in the foreign record went with it. The others must read as before, which
        // shows that only the dropped record's list entries were removed.
        for (const auto& [stream, record] : holder)
            if (record != foreign) {
                EXPECT_EQ(fx.sums.at("h.bin:" + std::to_string(stream)), StreamSha(image, stream))
                    << "stream " << stream;
            }
        testing_services::EngineServices env;
        FileDevice dev(image);
        HookVolume* vol = new (env.mm) HookVolume(env);
        ASSERT_EQ(0, vol->Mount(&dev));
        {
            CAutoFileMFTRecord rec(LoadRecord(vol, number));
            ASSERT_NE(nullptr, rec.Get());
            ScriptedMessage sink;
            bool changed = false;
            // With the list entries gone as well, a new mount finds nothing pointing to the
            // dropped record.
            EXPECT_EQ(0, rec->CheckF(&sink, true, false, &changed));
            EXPECT_FALSE(changed) << Said(sink);
        }
        vol->Destroy();
    }
}

// --- single blocks -------------------------------------------------------------

// Instance tags are renumbered only from 0x8000 on, and only with fix;
// a free tail already zero is no change, a dirty one is cleared.
TEST(RecordBlocks, InstanceTagsAndTailWipe) {
    NEED_FIXTURE();
    TempDir dir;
    const std::string image = dir / "blocks.img";
    Copy(fx.image, image);
    const uint32_t number = fx.numbers.at("b.bin");
    testing_services::EngineServices env;
    FileDevice dev(image);
    HookVolume* vol = new (env.mm) HookVolume(env);
    ASSERT_EQ(0, vol->Mount(&dev));
    {
        CAutoFileMFTRecord rec(LoadRecord(vol, number));
        ASSERT_NE(nullptr, rec.Get());
        // next is the counter put into the record, fix the mode; said and renumbered are the
        // expected outcome.
        struct Case {
            uint16_t next;
            bool fix;
            bool said;
            bool renumbered;
        };
        // 0x7FFF is the last value left alone and 0x8000 the first one acted on. The second case
        // shows that without fix the message comes but the tags stay.
        for (const Case c : {Case{0x7FFF, true, false, false}, Case{0x8000, false, true, false},
                             Case{0x8000, true, true, true}}) {
            // Set directly in the loaded image, so the device sees no write before the call under
            // test.
            NtfsStore16(rec->Image(), ntfs_rec::kNextInstance, c.next);
            ScriptedMessage sink;
            const uint64_t writes = dev.writes;
            EXPECT_EQ(0, rec->CheckInstanceTags(nullptr, c.fix, &sink));
            EXPECT_EQ(c.said, sink.Said("Adjusting instance tags to prevent rollover")) << c.next;
            // After renumbering the counter is the number of attributes, well below 16 for b.bin.
            // Otherwise it is still near 0x8000.
            EXPECT_EQ(c.renumbered, rec->NextInstance() < 0x10) << c.next;
            EXPECT_EQ(c.fix && c.renumbered, dev.writes != writes) << c.next;
            // The new tags count up from 0 in the order the attributes stand in the record.
            uint16_t expect = 0;
            if (c.renumbered) {
                for (const Attribute* a = rec->EnumAttributes(nullptr); a != nullptr;
                     a = rec->EnumAttributes(a)) {
                    EXPECT_EQ(expect++, a->Instance());
                }
            }
        }
        // Starts as true so that the check below proves WipeTail sets it to false, rather than
        // leaving it as it was.
        bool changed = true;
        EXPECT_TRUE(rec->WipeTail(nullptr, &changed));
        EXPECT_FALSE(changed);
        // Three bytes past the end of the used part, so a wipe that cleared just the first byte
        // would not do.
        rec->Image()[rec->BytesInUse() + 3] = 0x5A;
        EXPECT_TRUE(rec->WipeTail(nullptr, &changed));
        EXPECT_TRUE(changed);
        EXPECT_EQ(0, rec->Image()[rec->BytesInUse() + 3]);
        // The tail was dirtied and wiped in memory only. With the mark cleared, the record no
        // longer counts as having something to write when it is released.
        rec->m_Dirty = 0;
    }
    vol->Destroy();
    // The renumbered record still reads.
    EXPECT_EQ(fx.sums.at("b.bin"), ToolSha(image, "b.bin"));
}

// g.bin holds 9000 bytes in three 4 KiB clusters; with its valid size cut
// to 5000 the wipe clears bytes 5000 to 12287 and nothing before them,
// with zeros or with the caller's pattern.
TEST(RecordBlocks, WipeTailsClearsPastTheValidSize) {
    NEED_FIXTURE();
    for (const bool pattern : {false, true}) {
        SCOPED_TRACE(pattern ? "pattern" : "zeros");
        TempDir dir;
        const std::string image = dir / "wipe.img";
        Copy(fx.image, image);
        const uint32_t number = fx.numbers.at("g.bin");
        uint64_t lcn = 0;
        ASSERT_TRUE(PatchRecord(image, number, [&](uint8_t* r) {
            const auto d = Find(r, 0x80);
            // Offset 56 is the valid size. The data size at 48 stays at 9000, so bytes 5000 to
            // 8999 are inside the file yet count as never written, and 9000 to 12287 are slack in
            // the last cluster.
            NtfsStore64(r + d.offset, 56, 5000);
            uint16_t po = 0;
            std::memcpy(&po, r + d.offset + 32, 2);
            const uint8_t* pairs = r + d.offset + po;
            const int lengthBytes = pairs[0] & 0xF, lcnBytes = pairs[0] >> 4;
            // The run length follows the pair's first byte. One run is needed because the test
            // reads the clusters from the image as one block of 12288 bytes.
            ASSERT_EQ(3, pairs[1]) << "one run of three clusters";
            for (int i = 0; i < lcnBytes; ++i)
                lcn |= uint64_t(pairs[1 + lengthBytes + i]) << (8 * i);
        }));
        // Read after the patch and before the wipe; the patch touched the record and not these
        // clusters.
        const std::string before = ReadFile(image).substr(lcn * 4096, 12288);
        VOZD_FS_WIPE_STAT stat{};
        {
            testing_services::EngineServices env;
            FileDevice dev(image);
            HookVolume* vol = new (env.mm) HookVolume(env);
            ASSERT_EQ(0, vol->Mount(&dev));
            CAutoFileMFTRecord rec(LoadRecord(vol, number));
            ASSERT_NE(nullptr, rec.Get());
            ScriptedMessage sink;
            // The + turns the lambda into a plain function pointer, which gives the conditional
            // expression a common type with nullptr. Null asks for zeros.
            auto fill = [](unsigned char* p, unsigned long n) { std::memset(p, 0xA5, n); };
            EXPECT_EQ(0, rec->WipeTails(&sink, nullptr, 0, pattern ? +fill : nullptr, &stat));
            rec.Reset(nullptr);
            EXPECT_EQ(0, vol->Flush(false));
            vol->Destroy();
        }
        // g.bin's $DATA is the one attribute with a tail to wipe.
        EXPECT_EQ(1u, stat.attributes);
        {
            // Cancelled before the first attribute: the cancel is the answer
            // and no cluster is touched.
            testing_services::EngineServices env;
            FileDevice dev(image);
            HookVolume* vol = new (env.mm) HookVolume(env);
            ASSERT_EQ(0, vol->Mount(&dev));
            CAutoFileMFTRecord rec(LoadRecord(vol, number));
            ASSERT_NE(nullptr, rec.Get());
            ScriptedMessage sink;
            // Makes the sink cancel at once. This run would fill with zeros, so in the pattern
            // round any cluster it touched would show up as zeros among the 0xA5 bytes checked
            // below.
            sink.breakAfter = 0;
            VOZD_FS_WIPE_STAT none{};
            EXPECT_EQ(api::kErrCancelled, rec->WipeTails(&sink, nullptr, 0, nullptr, &none));
            EXPECT_EQ(0u, none.attributes);
            rec.Reset(nullptr);
            vol->Destroy();
        }
        // Read after both runs, so it covers the wipe and the cancelled one.
        const std::string after = ReadFile(image).substr(lcn * 4096, 12288);
        // Compared inside EXPECT_TRUE so that a failure does not print thousands of raw bytes.
        EXPECT_TRUE(before.substr(0, 5000) == after.substr(0, 5000)) << "data before 5000 changed";
        // 12288 - 5000 = 7288 bytes, each expected to be the fill value.
        const std::string tail(12288 - 5000, pattern ? '\xA5' : '\0');
        const std::string got = after.substr(5000);
        EXPECT_TRUE(tail == got) << "first byte not wiped at "
                                 << 5000 +
                                        std::mismatch(tail.begin(), tail.end(), got.begin()).first -
                                        tail.begin();
        std::string out;
        EXPECT_EQ(0, RunShell("ntfsfix -n " + Quote(image), &out)) << out;
    }
}

// The short name goes from the file and its index entry; a set of names
// that is no valid pairing is refused and left alone.
TEST(RecordBlocks, RemoveShortName) {
    NEED_FIXTURE();
    // type is the namespace byte given to the file's only name; result and removed are what
    // RemoveShortName should answer and count.
    struct Case {
        uint8_t type;
        Result result;
        uint64_t removed;
    };
    // 3 is one name serving as both Win32 and DOS name, so there is a short name to remove. 0 is a
    // POSIX name: nothing to do, and no error. 2 is a DOS name without its partner, which is
    // refused.
    for (const Case c : {Case{3, 0, 1}, Case{0, 0, 0}, Case{2, api::kErrInconsistent, 0}}) {
        SCOPED_TRACE(int(c.type));
        TempDir dir;
        const std::string image = dir / "short.img";
        Copy(fx.image, image);
        const uint32_t number = fx.numbers.at("a.bin");
        ASSERT_TRUE(PatchRecord(image, number, [&](uint8_t* r) {
            const auto fn = Find(r, 0x30);
            uint16_t valueOffset = 0;
            std::memcpy(&valueOffset, r + fn.offset + 20, 2);
            r[fn.offset + valueOffset + 65] = c.type;
        }));
        const std::string hash = plat::testing::Sha256Of(image);
        VOZD_FS_WIPE_STAT stat{};
        {
            testing_services::EngineServices env;
            FileDevice dev(image);
            HookVolume* vol = new (env.mm) HookVolume(env);
            ASSERT_EQ(0, vol->Mount(&dev));
            const uint64_t writes = dev.writes;
            CAutoFileMFTRecord rec(LoadRecord(vol, number));
            ASSERT_NE(nullptr, rec.Get());
            ScriptedMessage sink;
            EXPECT_EQ(c.result, rec->RemoveShortName(&sink, &stat));
            // Covers two cases: nothing to remove, and a refusal. Neither may write.
            if (c.removed == 0) {
                EXPECT_EQ(writes, dev.writes);
            }
            // The predicate accepts any name, so this gives the first one.
            const uint8_t* name = rec->FindName(nullptr, [](const uint8_t*) { return true; });
            EXPECT_NE(nullptr, name);
            if (name != nullptr) {
                // For type 3 the name itself stays and its namespace becomes 0, so it no longer
                // serves as a short name. In the other cases the byte is as patched.
                EXPECT_EQ(c.removed != 0 ? 0 : c.type, name[ntfs_fn::kNamespace]);
            }
            rec.Reset(nullptr);
            EXPECT_EQ(0, vol->Flush(false));
            vol->Destroy();
        }
        // A file gone through without error counts even when it had no short name; the refused one
        // does not.
        EXPECT_EQ(c.result == 0 ? 1u : 0u, stat.files);
        EXPECT_EQ(c.removed, stat.shortNames);
        if (c.removed != 0) {
            std::string out;
            EXPECT_EQ(0, RunShell("ntfsfix -n " + Quote(image), &out)) << out;
            EXPECT_EQ(0, RunShell("fls -r -f ntfs " + Quote(image), &out)) << out;
            EXPECT_EQ(fx.sums.at("a.bin"), ToolSha(image, "a.bin"));
        }
    }
}

// A record whose header cannot be trusted is reported and freed; with fix
// it is written back as an empty record that reads again.
TEST(RecordBlocks, CorruptHeaderFreesTheRecord) {
    NEED_FIXTURE();
    struct Case {
        const char* what;
        void (*patch)(uint8_t*);
    };
    // The first case replaces the signature at offset 0 with the one that marks a bad record. The
    // second sets the allocated size at offset 28 to a value that does not match the volume's
    // record size.
    const Case cases[] = {
        {"BAAD", [](uint8_t* r) { std::memcpy(r, "BAAD", 4); }},
        {"bytes allocated", [](uint8_t* r) { Store32(r + 28, 2048); }},
    };
    for (const Case& c : cases) {
        for (const bool fix : {false, true}) {
            SCOPED_TRACE(std::string(c.what) + (fix ? " with fix" : " without fix"));
            TempDir dir;
            const std::string image = dir / "bad.img";
            Copy(fx.image, image);
            const uint32_t number = fx.numbers.at("c.txt");
            testing_services::EngineServices env;
            FileDevice dev(image);
            HookVolume* vol = new (env.mm) HookVolume(env);
            ASSERT_EQ(0, vol->Mount(&dev));
            // A bare record object, not one from the volume's cache. It is read in good order and
            // then patched in memory, so Check sees a bad header that Init never had to deal with.
            CMFTRecord rec(env.mm, vol);
            ASSERT_EQ(0, rec.Init(number));
            c.patch(rec.Image());
            const uint64_t writes = dev.writes;
            ScriptedMessage sink;
            bool changed = false;
            EXPECT_EQ(0, rec.Check(fix, &sink, nullptr, &changed));
            EXPECT_TRUE(changed);
            EXPECT_TRUE(sink.Said("Deleting corrupt record 0x")) << Said(sink);
            // The flag is cleared in memory in both modes; only the write depends on fix.
            EXPECT_EQ(0, rec.RecordFlags() & ntfs_rec::kFlagInUse);
            EXPECT_EQ(fix, dev.writes != writes);
            if (fix) {
                // Reads the record from the device again, so this checks what was written and not
                // the object that was repaired.
                CMFTRecord again(env.mm, vol);
                ASSERT_EQ(0, again.Init(number));
                EXPECT_EQ(0, again.Verify());
                EXPECT_EQ(0, again.RecordFlags() & ntfs_rec::kFlagInUse);
            }
            // rec goes out of scope only after vol is destroyed, so it gives up its hold on the
            // volume here.
            rec.Release();
            vol->Destroy();
        }
    }
}

// Records with random bytes changed go through the record blocks without
// fix: each answers, none reads outside the record (the sanitizers watch),
// and none writes.
TEST(RecordBlocks, RandomDamageIsHandled) {
    NEED_FIXTURE();
    testing_services::EngineServices env;
    FileDevice dev(fx.image, 512, true);
    HookVolume* vol = new (env.mm) HookVolume(env);
    ASSERT_EQ(0, vol->Mount(&dev));
    const uint64_t writes = dev.writes;
    // A fixed seed: a failure comes back at the same round in each run.
    std::mt19937 rng(7);
    for (const char* file : {"a.bin", "g.bin", "h.bin"}) {
        CMFTRecord pristine(env.mm, vol);
        ASSERT_EQ(0, pristine.Init(fx.numbers.at(file)));
        for (int round = 0; round < 300; ++round) {
            // Loaded anew each round, so damage does not pile up and a failing round stands for
            // itself.
            CMFTRecord rec(env.mm, vol);
            ASSERT_EQ(0, rec.Init(pristine.m_Number));
            const int flips = 1 + int(rng() % 6);
            // 1 to 6 bytes at random places from offset 24 on. The signature, the update sequence
            // fields, the first attribute's offset and the flags lie before that and stay intact,
            // so that the damage gets past the header to the attributes.
            for (int i = 0; i < flips; ++i)
                rec.Image()[24 + rng() % (vol->m_RecordSize - 24)] = uint8_t(rng());
            ScriptedMessage sink;
            bool changed = false;
            (void)rec.Check(false, &sink, nullptr, &changed);
            (void)rec.CheckRecord(false, &sink, nullptr, &changed);
            bool wiped = false;
            (void)rec.WipeTail(nullptr, &wiped);
            // Marks left by one round would make the next round's claims on the same clusters look
            // shared.
            vol->used.clear();
        }
        // The same through the file blocks, on the cached file object.
        for (int round = 0; round < 200; ++round) {
            // A plain pointer, so the Release at the end of the round is up to the test.
            CFileMFTRecord* rec = LoadRecord(vol, pristine.m_Number);
            ASSERT_NE(nullptr, rec);
            const int flips = 1 + int(rng() % 6);
            for (int i = 0; i < flips; ++i)
                rec->Image()[24 + rng() % (vol->m_RecordSize - 24)] = uint8_t(rng());
            ScriptedMessage sink;
            bool changed = false, linked = false;
            // Each block runs only if the one before answered 0, as in RunChecks; the later ones
            // rely on what the earlier ones accepted.
            if (rec->Check(false, &sink, nullptr, &changed) == 0 &&
                rec->CheckF(&sink, false, false, &changed) == 0 &&
                rec->CheckFileNames(&sink, false, false, nullptr, &changed) == 0 &&
                rec->CheckEa(&sink, false, &changed) == 0)
                (void)rec->InsertOrphan(&sink, false, false, 0, &linked);
            // The damaged object must not stay in the cache.
            rec->ClearThis();
            rec->Release();
            vol->used.clear();
        }
    }
    // One check for all rounds: none of the blocks wrote, whatever the damage.
    EXPECT_EQ(writes, dev.writes);
    vol->Destroy();
}

// Headers the verification refuses, each with its message.
TEST(RecordBlocks, VerifyNamesTheFirstFault) {
    NEED_FIXTURE();
    testing_services::EngineServices env;
    FileDevice dev(fx.image, 512, true);
    HookVolume* vol = new (env.mm) HookVolume(env);
    ASSERT_EQ(0, vol->Mount(&dev));
    CAutoFileMFTRecord rec(LoadRecord(vol, fx.numbers.at("b.bin")));
    ASSERT_NE(nullptr, rec.Get());
    const Attribute* data = rec->FindAttribute(nullptr, kAttrData, nullptr, 0, nullptr);
    ASSERT_NE(nullptr, data);
    // The patches below address fields of the non-resident header, which a resident attribute does
    // not have.
    ASSERT_NE(0, data->NonResident());
    // A copy of the whole attribute, mapping pairs included, which can be damaged and lengthened
    // without touching the record.
    std::vector<uint8_t> base(data->Bytes(), data->Bytes() + data->Length());
    ScriptedMessage quiet;
    // The undamaged attribute must pass, otherwise the refusals below would prove nothing.
    EXPECT_TRUE(CAttribute::Verify(data, vol, &quiet, true, rec->m_Number)) << Said(quiet);
    // patch changes one copy of the attribute, and message is the text the refusal must contain.
    struct Case {
        const char* what;
        void (*patch)(std::vector<uint8_t>&);
        const char* message;
    };
    // The offsets are those of the non-resident header: length 4, form 8, lowest VCN 16, pairs 32,
    // allocated size 40, data size 48. In the fourth case the pairs start right at the attribute's
    // end, the first offset that is out of bounds.
    const Case cases[] = {
        {"length 8", [](std::vector<uint8_t>& h) { NtfsStore32(h.data(), 4, 8); },
         "has too little size"},
        {"form 2", [](std::vector<uint8_t>& h) { h[8] = 2; }, "invalid resident/nonresident"},
        {"lowest VCN 2^32", [](std::vector<uint8_t>& h) { NtfsStore64(h.data(), 16, 1ull << 32); },
         "invalid lowest vcn"},
        {"pairs past the length",
         [](std::vector<uint8_t>& h) { NtfsStore16(h.data(), 32, uint16_t(h.size())); },
         "mapping pairs that are out of bounds"},
        {"data above allocation",
         [](std::vector<uint8_t>& h) { NtfsStore64(h.data(), 48, NtfsLoad64(h.data(), 40) + 1); },
         "inconsistent sizes"},
        {"compressed TotalAllocated 0x1800",
         [](std::vector<uint8_t>& h) {
             // Room for TotalAllocated: the pairs move up by 8.
             const uint16_t po = NtfsLoad16(h.data(), 32);
             // A compressed attribute has a header 8 bytes longer, with TotalAllocated at 64. With
             // the pairs at 64 they move to 72, and both the length and the pairs offset must
             // follow, or an earlier check would refuse the attribute first.
             h.insert(h.begin() + po, 8, 0);
             NtfsStore32(h.data(), 4, uint32_t(h.size()));
             NtfsStore16(h.data(), 32, uint16_t(po + 8));
             // Marks the attribute as compressed, and the 4 below gives units of 2^4 = 16
             // clusters, 64 KiB.
             NtfsStore16(h.data(), 12, 1);
             h[34] = 4;
             const uint64_t alloc = NtfsLoad64(h.data(), 40);
             // Rounds the allocation up to whole 64 KiB units: 303104 (74 clusters) becomes
             // 327680. That leaves TotalAllocated as the fault to be found: 0x1800 is one and a
             // half clusters.
             NtfsStore64(h.data(), 40, (alloc + 0xFFFF) & ~0xFFFFull);
             NtfsStore64(h.data(), 64, 0x1800);
         },
         "TotalAllocated 0x1800 not multiple of cluster size 0x1000"},
        {"non-resident standard information",
         [](std::vector<uint8_t>& h) {
             h[0] = 0x10;
             h[9] = 1;
         },
         "The standard information is too small"},
    };
    for (const Case& c : cases) {
        // Each case starts from the good copy, so the faults do not mix.
        std::vector<uint8_t> h = base;
        c.patch(h);
        ScriptedMessage sink;
        const bool sound = CAttribute::Verify(reinterpret_cast<const Attribute*>(h.data()), vol,
                                              &sink, true, rec->m_Number);
        // The text matters as much as the refusal: an attribute turned down for another reason
        // fails here.
        EXPECT_TRUE(sink.Said(c.message)) << c.what << ":\n" << Said(sink);
        EXPECT_FALSE(sound) << c.what;
    }
    // The volume must outlive its records, so the record is let go first.
    rec.Reset(nullptr);
    vol->Destroy();
}

}  // namespace
}  // namespace VOZD
