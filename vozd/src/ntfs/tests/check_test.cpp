// The NTFS check: system-file damage on mkntfs images found without fix
// (status 2, image untouched) and repaired with it (status 3, a second run
// clean, ntfs-3g's tools content, other files unchanged); the write guard,
// the hook's cases, the boot-sector correction and the MFT growth; the
// entry, which never calls a volume clean while passes are missing; and a
// device cut after each write of a repair.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cstdio>
#include <cstring>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "vozd/api/wnd_bitmap.h"
#include "vozd/src/facade/fs_dispatch.h"
#include "vozd/src/ntfs/chkntfs.h"
#include "vozd/src/ntfs/frecord.h"
#include "vozd/src/ntfs/tests/check_kit_chk.h"

namespace {

using namespace chk_kit;
using VOZD::CCheckNtfs;
using VOZD::CRunMapperT;
using VOZD::NtfsHookMarkRuns;

constexpr uint64_t kGiB = 1ull << 30;

// The value goes out as eight little-endian bytes whatever its size, so the caller must own at + 8
// bytes; PostUpdateBoot's test uses it for the eight-byte fields of a plain 512-byte buffer.
void PutLeRaw(uint8_t* p, size_t at, uint64_t v) {
    for (int i = 0; i < 8; ++i, v >>= 8)
        p[at + i] = uint8_t(v);
}
// Pristine copies these two in by index, and the damage tests compare their contents before and
// after a repair.
const std::vector<std::string> kFiles = {"/a.bin", "/b.bin"};

// A 2 GiB volume (its $LogFile is of a size the check keeps) with two
// files, made once and copied for each case.
const std::string& Pristine(uint64_t bytes = 2 * kGiB) {
    // Images are cached by size for the whole process. The directory is static too, so a path
    // stays valid after the test that first asked for it. Since the tests share one image, a case
    // must damage a copy from CopyOf and not the file returned here. The returned reference stays
    // good as more sizes are added, because std::map does not move its entries.
    static std::map<uint64_t, std::string> made;
    static plat::testing::TempDir dir;
    auto it = made.find(bytes);
    if (it != made.end())
        return it->second;
    const std::string img = dir / ("base" + std::to_string(bytes) + ".img");
    ntfs_test::ImageSpec spec;
    spec.bytes = bytes;
    // gtest's ASSERT macros need a void function, so a failed step is recorded here, the path is
    // cached all the same, and the caller goes on with it.
    EXPECT_TRUE(ntfs_test::MakeNtfsImage(img, spec));
    EXPECT_TRUE(ntfs_test::NtfsCopyIn(img, kFiles[0], 100000, 1));
    EXPECT_TRUE(ntfs_test::NtfsCopyIn(img, kFiles[1], 1 << 20, 2));
    return made[bytes] = img;
}

// An existing target is replaced in full, which lets loops use one name again and again even after
// the last round cut or damaged the copy. Runs of zeros become holes, so a 2 GiB copy takes little
// more than the data in it.
std::string CopyOf(const plat::testing::TempDir& dir, const std::string& from,
                   const std::string& name) {
    const std::string to = dir / name;
    EXPECT_EQ(RunShell("cp --sparse=always " + Quote(from) + " " + Quote(to)), 0);
    return to;
}

// Gives the first cluster of the first attribute that matches type and name and has runs. The 0
// returned when none matches is also a real cluster number, so the recorded failure is what tells
// the two apart.
uint64_t FirstLcn(const std::string& image, uint32_t record, uint32_t type,
                  const std::string& name = "") {
    std::vector<ntfs_test::ToolAttr> attrs;
    EXPECT_TRUE(ntfs_test::NtfsInfoRuns(image, record, &attrs));
    for (const auto& a : attrs)
        if (a.type == type && a.name == name && !a.runs.empty())
            return uint64_t(a.runs[0].lcn);
    ADD_FAILURE() << "no runs for record " << record;
    return 0;
}

// ---------------------------------------------------------------------------
// Damage to the system files

struct Damage {
    const char* what;
    uint64_t bytes;  // image size
    // Called with the image path and the geometry as it was before the damage.
    std::function<void(const std::string&, const Geometry&)> apply;
    const char* said;               // a message the check gives about it
    // When this is not 0 the test ends after the repair attempt, and neither a second run nor the
    // outside tools are tried.
    Result fixResult;               // 0: repaired; else what the repair answers for now
    bool refusalUntouched = false;  // a refused repair wrote nothing either
};

// The geometry has to be read before this runs, since sector 0 is where a reader would look for
// it. The copy in the volume's last sector is left, and the expected message shows the check
// turning to it.
void ZeroSector0(const std::string& img, const Geometry&) {
    ASSERT_TRUE(WriteAt(img, 0, std::string(512, '\0')));
}

// The image is 2 GiB + 2 KiB: four more sectors still hold no further
// cluster, so the cut back to the device loses nothing.
void TotalAboveDevice(const std::string& img, const Geometry& g) {
    const uint64_t size = 2 * kGiB + 2048;
    // Both boot sectors, the first sector and the last one of the image, get the same raised count
    // at 0x28, so the two copies still agree and the size itself is the damage.
    for (uint64_t at : {uint64_t{0}, size - 512}) {
        std::string b = ReadAt(img, at, 512);
        PutLe(b, 0x28, 8, g.totalSectors + 4);
        ASSERT_TRUE(WriteAt(img, at, b));
    }
}

// Changes one byte in the mirror's copy of record 2 and leaves $MFT alone. With 1 KiB records the
// byte is 2 * 1024 + 0x100 = 2304 bytes into the mirror.
void MirrorDiffers(const std::string& img, const Geometry& g) {
    ASSERT_TRUE(WriteAt(img, g.mirrLcn * g.cluster + 2 * g.record + 0x100, "\x5A"));
}

// The table holds one two-byte entry per character, so the entry for 0x61 is at 2 * 0x61 = 0xC2,
// the offset the expected message names. The string is given its length of 2 because its second
// byte is zero and would otherwise end it.
void UpcaseEntry(const std::string& img, const Geometry& g) {
    // 'a' up-cases to itself instead of 'A'.
    ASSERT_TRUE(
        WriteAt(img, FirstLcn(img, 10, 0x80) * g.cluster + 2 * 0x61, std::string("a\0", 2)));
}

// Moves the first run of $Boot (record 7) up by one cluster by editing the packed run list in
// place, so the record keeps its length.
void BootOffCluster0(const std::string& img, const Geometry& g) {
    RawRecord r(img, g, 7);
    const size_t a = r.Find(0x80);
    ASSERT_NE(a, 0u);
    // In a non-resident attribute the two bytes at 0x20 give the offset of the run list from the
    // attribute's start.
    const size_t pairs = a + Le(r.bytes, a + 0x20, 2);
    const uint8_t h = uint8_t(r.bytes[pairs]);
    // The low half of the header byte is the number of length bytes and the high half the number
    // of cluster bytes. For a header 0x11 the cluster byte is at pairs + 1 + 1. The first run
    // counts from cluster 0, so a stored 0 raised to 1 puts the run at cluster 1.
    const size_t lcnAt = pairs + 1 + (h & 0xF);
    // A high half of 0 would mean a hole, with no cluster byte to raise, and the edit would hit
    // the next run header.
    ASSERT_GE(h >> 4, 1) << "run header " << int(h);
    r.bytes[lcnAt] = char(uint8_t(r.bytes[lcnAt]) + 1);
    ASSERT_TRUE(r.Save());
}

// Only the data size at 0x30 of the unnamed $DATA attribute changes; its runs and allocated size
// stay as they were, so the record claims 4 GiB over a far smaller allocation.
void LogFile4GiB(const std::string& img, const Geometry& g) {
    RawRecord r(img, g, 2);
    const size_t a = r.Find(0x80);
    ASSERT_NE(a, 0u);
    PutLe(r.bytes, a + 0x30, 8, 4 * kGiB);
    ASSERT_TRUE(r.Save());
    // The mirror holds the same record.
    ASSERT_TRUE(WriteAt(img, g.mirrLcn * g.cluster + 2 * g.record, r.bytes));
}

// $LogFile's data size set to `bytes` (its initialized size no larger),
// its clusters kept.
void LogFileSized(const std::string& img, const Geometry& g, uint64_t bytes) {
    RawRecord r(img, g, 2);
    const size_t a = r.Find(0x80);
    ASSERT_NE(a, 0u);
    PutLe(r.bytes, a + 0x30, 8, bytes);
    // The initialized size may not pass the data size, so it is lowered with it. A log cut to
    // 0x31FFF gets at most 0x31FFF here, while one raised to 4 GiB keeps the value it had.
    PutLe(r.bytes, a + 0x38, 8, std::min(bytes, Le(r.bytes, a + 0x38, 8)));
    ASSERT_TRUE(r.Save());
    // The mirror gets the same bytes, so that the size is the one thing to find and no mirror
    // difference is reported beside it.
    ASSERT_TRUE(WriteAt(img, g.mirrLcn * g.cluster + 2 * g.record, r.bytes));
}

// Record 2 given an attribute list that names each of its attributes in
// the record itself; its update sequence is undone and done again around
// the change.
void LogFileWithAttributeList(const std::string& img, const Geometry& g) {
    // The work goes in five steps: restore the sector ends, build a list entry for each attribute,
    // insert the list as an attribute of its own, mend the header's counts, and protect the sector
    // ends again. The bytes here are in their on-disk form, so editing across a sector boundary
    // without the first and last steps would break the record.
    RawRecord r(img, g, 2);
    std::string& b = r.bytes;
    // The count includes the sequence number itself at index 0, so a record of two 512-byte
    // sectors has a count of 3 and the loops below run over i = 1 and 2.
    const size_t usa = Le(b, 4, 2), count = Le(b, 6, 2);
    // On disk the last two bytes of each sector hold the sequence number and the real ones sit in
    // the array, so they are put back before anything is read or shifted.
    for (size_t i = 1; i < count; ++i)
        b.replace(i * 512 - 2, 2, b, usa + 2 * i, 2);
    std::string list;
    size_t at = Le(b, 20, 2), after = 0;
    // Walks from the first attribute, whose offset is at 20, by each attribute's own length to the
    // end marker. It has no other bound and so needs a sound record, which a copy of the pristine
    // image gives.
    while (Le(b, at, 4) != 0xFFFFFFFF) {
        const uint32_t type = uint32_t(Le(b, at, 4));
        const uint8_t nameLength = uint8_t(b[at + 9]);
        // An entry is 0x1A bytes plus two per name character, rounded up to a multiple of 8: an
        // unnamed attribute takes 26, so 32, and a four-character name 34, so 40. The padding and
        // the starting cluster at offset 8 stay zero.
        std::string e(((0x1A + 2 * nameLength) + 7) & ~size_t{7}, '\0');
        PutLe(e, 0, 4, type);
        PutLe(e, 4, 2, e.size());
        e[6] = char(nameLength);
        e[7] = 0x1A;
        // The reference is to record 2 itself, with the record's sequence number in the top 16
        // bits; the shift binds tighter than the or. A wrong sequence number would make the entry
        // point at a stale record.
        PutLe(e, 16, 8, 2 | Le(b, 0x10, 2) << 48);
        // The attribute's instance number ties the entry to one attribute even where type and name
        // are alike.
        PutLe(e, 24, 2, Le(b, at + 14, 2));
        e.replace(0x1A, 2 * nameLength, b, at + Le(b, at + 10, 2), 2 * nameLength);
        list += e;
        // Attributes stand in order of type, so the new one of type 0x20 has to come right after
        // 0x10. The place is remembered as the end of that attribute.
        if (type == 0x10)
            after = at + Le(b, at + 4, 4);
        at += Le(b, at + 4, 4);
    }
    ASSERT_NE(after, 0u);
    // A resident attribute header is 0x18 bytes here and the value follows at once. Entries are
    // multiples of 8, so the length needs no padding: three unnamed attributes would give 24 + 3 *
    // 32 = 120 bytes.
    std::string attr(0x18, '\0');
    PutLe(attr, 0, 4, 0x20);
    PutLe(attr, 4, 4, 0x18 + list.size());
    PutLe(attr, 10, 2, 0x18);
    // The list takes the record's next free instance number, and the record's counter is raised
    // below so that the number is not given out twice.
    PutLe(attr, 14, 2, Le(b, 0x28, 2));
    PutLe(attr, 16, 4, list.size());
    PutLe(attr, 20, 2, 0x18);
    attr += list;
    const size_t used = Le(b, 0x18, 4);
    // Without this room the resize below would cut off live attributes or the end marker.
    ASSERT_LE(used + attr.size(), b.size());
    b.insert(after, attr);
    // The insert made the string longer than a record. What is cut off is the tail beyond the
    // bytes in use, as the check above made sure.
    b.resize(g.record);
    PutLe(b, 0x18, 4, used + attr.size());
    PutLe(b, 0x28, 2, Le(b, 0x28, 2) + 1);
    // The reverse of the first loop: the real last two bytes of each sector go into the array
    // before the sequence number overwrites them. The array lies ahead of the attributes, so the
    // insert has not moved it, and it is the same sequence number that goes back.
    for (size_t i = 1; i < count; ++i) {
        b.replace(usa + 2 * i, 2, b, i * 512 - 2, 2);
        b.replace(i * 512 - 2, 2, b, usa, 2);
    }
    ASSERT_TRUE(r.Save());
    ASSERT_TRUE(WriteAt(img, g.mirrLcn * g.cluster + 2 * g.record, b));
}

void BadClusWithoutBad(const std::string& img, const Geometry& g) {
    RawRecord r(img, g, 8);
    const size_t a = r.Find(0x80, "$Bad");
    ASSERT_NE(a, 0u);
    // Names are stored two bytes per character from the offset at 10, so byte 6 is the low byte of
    // the fourth one. The stream keeps its runs and name length.
    r.bytes[a + Le(r.bytes, a + 10, 2) + 6] = 'x';  // "$Bax"
    ASSERT_TRUE(r.Save());
}

void ObjIdAttributes(const std::string& img, const Geometry& g) {
    // $ObjId has no fixed record number, so it is looked up by name. 0 can serve as "not found"
    // because record 0 is $MFT.
    const uint32_t n = FindRecordByName(img, g, "$ObjId");
    ASSERT_NE(n, 0u);
    RawRecord r(img, g, n);
    const size_t si = r.Find(0x10);
    ASSERT_NE(si, 0u);
    const size_t at = r.Value(si) + 32;
    // The file attributes are the four bytes at 32 of the standard information. The system bit 0x4
    // and the bit 0x20000000 are cleared and the read-only bit 0x1 is set, so the repair has both
    // to restore and to remove bits.
    PutLe(r.bytes, at, 4, (Le(r.bytes, at, 4) & ~uint64_t{0x20000004}) | 0x1);
    ASSERT_TRUE(r.Save());
}

void MftRecordWithoutName(const std::string& img, const Geometry& g) {
    RawRecord r(img, g, 0);
    const size_t fn = r.Find(0x30);
    ASSERT_NE(fn, 0u);
    // The name starts at 66 in the file name value and takes two bytes per character, which makes
    // index 3 the "T". The mirror is left out of step on purpose, since it is the source of the
    // repair.
    r.bytes[r.Value(fn) + 66 + 2 * 3] = 'X';  // "$MFX", the mirror keeps "$MFT"
    ASSERT_TRUE(r.Save());
}

void BitmapWithoutName(const std::string& img, const Geometry& g) {
    RawRecord r(img, g, 6);
    const size_t fn = r.Find(0x30);
    ASSERT_NE(fn, 0u);
    // Index 6 is the "p". Unlike the $MFT case the expected message speaks of restoring the name
    // alone, not of a record taken from the mirror.
    r.bytes[r.Value(fn) + 66 + 2 * 6] = 'q';  // "$Bitmaq"
    ASSERT_TRUE(r.Save());
}

void BitmapNotInUse(const std::string& img, const Geometry& g) {
    RawRecord r(img, g, 6);
    // Bit 0x01 of the flags at 22 says that the record is in use. The attributes and runs are
    // left, so the old allocation can still be found in the record.
    r.bytes[22] = char(uint8_t(r.bytes[22]) & ~0x01);
    ASSERT_TRUE(r.Save());
}

void UpcaseNameOutsideRoot(const std::string& img, const Geometry& g) {
    RawRecord r(img, g, 10);
    const size_t fn = r.Find(0x30);
    ASSERT_NE(fn, 0u);
    // The file name value begins with the reference to the parent directory: the record number in
    // the low 48 bits, its sequence number in the top 16. Here it names record 11, which is
    // $Extend, in place of the root, record 5.
    PutLe(r.bytes, r.Value(fn), 8, uint64_t{11} | uint64_t{11} << 48);
    ASSERT_TRUE(r.Save());
}

void ObjIdFlagsAndName(const std::string& img, const Geometry& g) {
    const uint32_t n = FindRecordByName(img, g, "$ObjId");
    ASSERT_NE(n, 0u);
    RawRecord r(img, g, n);
    // Clears the flag bits 0x04 and 0x08 and keeps the in-use bit. Together with the wrong parent
    // set below, the record now has two faults to be put right in one repair.
    r.bytes[22] = char(uint8_t(r.bytes[22]) & ~0x0C);
    const size_t fn = r.Find(0x30);
    ASSERT_NE(fn, 0u);
    PutLe(r.bytes, r.Value(fn), 8, uint64_t{5} | uint64_t{5} << 48);  // under the root
    ASSERT_TRUE(r.Save());
}

// Each row must yield its message in a check without repair, so a message given only while writing
// would not do. The texts in the first column also become test names and must stay different once
// other characters than letters and digits turn into underscores.
const Damage kDamage[] = {
    {"sector 0 zeroed", 2 * kGiB, ZeroSector0, "Reading second NTFS boot sector", 0},
    {"total sectors above the device", 2 * kGiB + 2048, TotalAboveDevice,
     "Correct boot's sectors per volume", 0},
    {"$MFTMirr differs", 2 * kGiB, MirrorDiffers, "$MFTMirr does not match $MFT", 0},
    {"one wrong $UpCase entry", 2 * kGiB, UpcaseEntry,
     "Correcting $UpCase file. First error at offset c2.", 0},
    {"$LogFile of 4 GiB", 2 * kGiB, LogFile4GiB, "Resizing $LogFile.", 0},
    {"$LogFile behind an attribute list", 2 * kGiB, LogFileWithAttributeList,
     "Attribute list found in the $LogFile.", 0},
    {"$ObjId flags and name", 2 * kGiB, ObjIdFlagsAndName, "Fixing flags for file", 0},
    {"$ObjId file attributes", 2 * kGiB, ObjIdAttributes, "Correcting minor errors in file", 0},
    {"$MFT without its name, the mirror sound", 2 * kGiB, MftRecordWithoutName,
     "Restoring record 0x0 of $MFT from $MFTMirr.", 0},
    {"$UpCase named outside the root", 2 * kGiB, UpcaseNameOutsideRoot,
     "Moving name $UpCase of file 0xa into the root.", 0},
    {"$Bitmap with a damaged name", 2 * kGiB, BitmapWithoutName,
     "Restoring the name $Bitmap of file 0x6.", 0},
    // Never rebuilt empty: the record comes back with the runs it has.
    {"$Bitmap not in use", 2 * kGiB, BitmapNotInUse, "Creating default $Bitmap.", 0},
    // $Boot's first cluster is known free only after the record pass: until
    // then the check stops before writing.
    {"$Boot off cluster 0", 2 * kGiB, BootOffCluster0, "Correcting $Boot data.",
     api::kErrNotSupported, true},
    {"$BadClus without $Bad", 2 * kGiB, BadClusWithoutBad, "$BadClus has no $Bad stream.", 0},
};

// gtest finds this by the type's namespace and uses it to show the parameter in a failure; without
// it the raw bytes of the struct would be printed.
void PrintTo(const Damage& d, std::ostream* os) {
    *os << d.what;
}

class SystemDamage : public ::testing::TestWithParam<Damage> {};

// The copy goes through a check without repair, a repair, and a second repair run that must find
// nothing. Each run has its own block, so its Prepared object is gone before the image is hashed
// or opened again.
TEST_P(SystemDamage, FoundWithoutFixRepairedWithFix) {
    ORV_NTFS_TOOL("mkntfs");
    ORV_NTFS_TOOL("ntfscp");
    ORV_NTFS_TOOL("ntfsfix");
    ORV_NTFS_TOOL("ntfsresize");
    ORV_NTFS_TOOL("ntfscat");
    const Damage& d = GetParam();
    plat::testing::TempDir dir;
    const std::string img = CopyOf(dir, Pristine(d.bytes), "damaged.img");
    // The sums are taken before the damage; afterwards ntfscat might no longer be able to open the
    // volume.
    std::map<std::string, std::string> sums;
    for (const std::string& f : kFiles)
        sums[f] = CatSha(img, f);
    // The geometry is an argument and so is read before apply runs, which matters for the case
    // that wipes sector 0.
    d.apply(img, ReadGeometry(img));
    testing_services::EngineServices env;

    // Taken after the damage, so that it shows whether the check altered the damaged image.
    const std::string before = plat::testing::SparseSha256Of(img);
    {
        Prepared p(env, img, false);
        ASSERT_EQ(p.result, api::kOk);
        EXPECT_EQ(RunPasses(p.check, SystemPasses()), api::kOk);
        // The passes answer kOk although the volume is damaged: the result tells whether the check
        // could run, and Info.Status what it found.
        EXPECT_EQ(p.check->Info.Status, VOZD::kCheckErrorsLeft);
        EXPECT_TRUE(p.sink.Said(d.said));
        // Prints what the check did say, but only when the expected message did not come, so that
        // a failure can be understood from the log.
        for (const auto& m : p.sink.messages)
            if (!p.sink.Said(d.said))
                ADD_FAILURE() << m.second;
        EXPECT_EQ(p.dev.writeCalls, 0u);
    }
    EXPECT_EQ(plat::testing::SparseSha256Of(img), before) << "a check without fix wrote";

    {
        Prepared p(env, img, true);
        ASSERT_EQ(p.result, api::kOk);
        // A row with another result than 0 expects the repair to stop with it; $Boot off cluster 0
        // must answer kErrNotSupported here.
        EXPECT_EQ(RunPasses(p.check, SystemPasses()), d.fixResult);
        if (d.fixResult == api::kOk) {
            EXPECT_EQ(p.check->Info.Status, VOZD::kCheckRepaired);
        }
    }
    if (d.refusalUntouched) {
        EXPECT_EQ(plat::testing::SparseSha256Of(img), before) << "a refused repair wrote";
    }
    if (d.fixResult != api::kOk)
        return;
    {
        // The second run may write as well, so damage left over or made by the repair would show
        // as a status other than clean.
        Prepared p(env, img, true);
        ASSERT_EQ(p.result, api::kOk);
        EXPECT_EQ(RunPasses(p.check, SystemPasses()), api::kOk);
        EXPECT_EQ(p.check->Info.Status, VOZD::kCheckClean);
        for (const auto& m : p.sink.messages)
            EXPECT_EQ(m.second.find("Correct"), std::string::npos) << m.second;
    }
    // The last word is with tools that share no code with the check: ntfsresize and ntfsfix must
    // accept the volume and the two files must read as before.
    std::string out;
    EXPECT_TRUE(ResizeInfoClean(img, &out)) << out;
    EXPECT_TRUE(FixDryClean(img, &out)) << out;
    for (const std::string& f : kFiles)
        EXPECT_EQ(CatSha(img, f), sums[f]) << f;
}

INSTANTIATE_TEST_SUITE_P(Check, SystemDamage, ::testing::ValuesIn(kDamage),
                         [](const ::testing::TestParamInfo<Damage>& info) {
                             // gtest allows only letters, digits and underscores in these names:
                             // "$MFTMirr differs" becomes "_MFTMirr_differs". The cast is needed
                             // because isalnum is undefined for a negative char.
                             std::string n;
                             for (const char* c = info.param.what; *c != 0; ++c)
                                 n += std::isalnum(uint8_t(*c)) ? *c : '_';
                             return n;
                         });

// The $ObjId index check needs the object ids the record pass collects:
// without that pass it refuses rather than judge every entry missing.
TEST(CheckSystemFiles, PassesWaitingForTheirPiecesRefuse) {
    ORV_NTFS_TOOL("mkntfs");
    plat::testing::TempDir dir;
    const std::string img = CopyOf(dir, Pristine(), "objid.img");
    const std::string before = plat::testing::SparseSha256Of(img);
    testing_services::EngineServices env;
    // One entry per pass that lacks what it builds on; a further pass of this kind can be added
    // here and is then tried with and without repair.
    const Pass waiting[] = {
        [](CCheckNtfs* c, bool* ch) { return c->VerifyExtendedFiles(ch); },
    };
    for (bool fix : {false, true}) {
        for (const Pass& pass : waiting) {
            Prepared p(env, img, fix);
            ASSERT_EQ(p.result, api::kOk);
            // Starts as true, so the test sees that the refusing pass itself sets it to false.
            bool changed = true;
            EXPECT_EQ(pass(p.check, &changed), api::kErrNotSupported);
            EXPECT_FALSE(changed);
        }
    }
    EXPECT_EQ(plat::testing::SparseSha256Of(img), before);
}

// A version the check does not know ends it at once with status 1, which
// does not let a resize go on.
TEST(CheckEntry, UnknownVersionIsNotChecked) {
    ORV_NTFS_TOOL("mkntfs");
    plat::testing::TempDir dir;
    const std::string img = CopyOf(dir, Pristine(), "v32.img");
    const Geometry g = ReadGeometry(img);
    RawRecord r(img, g, 3);
    const size_t info = r.Find(0x70);
    ASSERT_NE(info, 0u);
    // The volume information value holds the major version at 8 and the minor one at 9, so 3.1
    // becomes 3.2.
    r.bytes[r.Value(info) + 9] = 2;  // 3.2
    ASSERT_TRUE(r.Save());
    // Record 3 lies in the mirror too. With both copies alike, the unknown version is the only
    // thing out of the ordinary.
    ASSERT_TRUE(WriteAt(img, g.mirrLcn * g.cluster + 3 * g.record, r.bytes));
    testing_services::EngineServices env;
    ntfs_test::FileDevice dev(img);
    ntfs_test::ScriptedMessage sink;
    FixedTime time;
    VOZD::CHKDSK_INFO info2{};
    VOZD::OptCheck o{};
    // Repair is asked for, so the zero write calls below are due to the version and not to a check
    // without repair.
    o.fix = 1;
    // The unknown version is not an error of the call: the answer is kOk and the status carries
    // the verdict.
    EXPECT_EQ(VOZD::CheckNtfs(env.mm, &dev, env.strings, &time, &sink, nullptr, &o, &info2),
              api::kOk);
    EXPECT_EQ(info2.Status, VOZD::kCheckNotSupported);
    EXPECT_TRUE(sink.Said("This volume cannot be checked with this version of VOZD."));
    EXPECT_TRUE(sink.Said("must not be resized"));
    EXPECT_EQ(dev.writeCalls, 0u);
}

TEST(CheckEntry, SmallMemoryLimitIsRaisedAndReadOnlyOptionDropsFix) {
    ORV_NTFS_TOOL("mkntfs");
    plat::testing::TempDir dir;
    const std::string img = CopyOf(dir, Pristine(), "opts.img");
    testing_services::EngineServices env;
    struct Case {
        uint64_t options, limit;
        uint8_t fix;
        uint64_t memLimit;
        uint8_t fixAfter;
    };
    // A limit of 100 is raised to 8192, while 0 stays 0 and 9000 is kept, so the least value
    // applies only to a limit that was set. In the last row the read-only option turns the repair
    // flag from 1 to 0.
    for (const Case& c : {Case{0, 100, 1, 8192, 1}, Case{0, 0, 1, 0, 1}, Case{0, 9000, 0, 9000, 0},
                          Case{VOZD::kChkReadOnly, 0, 1, 0, 0}}) {
        ntfs_test::FileDevice dev(img);
        ntfs_test::ScriptedMessage sink;
        FixedTime time;
        // The object is made in the engine's memory manager and has to go back through Destroy,
        // not through delete.
        auto* k = new (env.mm) CCheckNtfs(env.mm, env.strings, &time, nullptr);
        VOZD::OptCheck o{c.options, c.limit, c.fix, 0};
        EXPECT_EQ(k->PrepareCheck(&sink, &dev, &o), api::kOk);
        EXPECT_EQ(k->MemLimit, c.memLimit);
        EXPECT_EQ(k->bFix, c.fixAfter);
        k->Destroy();
    }
}

// A fresh volume is clean, a small one with its small $LogFile too.
TEST(CheckSystemFiles, FreshVolumesAreClean) {
    ORV_NTFS_TOOL("mkntfs");
    plat::testing::TempDir dir;
    // The 64 MiB volume gets its own pristine image, since mkntfs chooses the log size by the
    // volume size.
    for (uint64_t bytes : {uint64_t{64} << 20, 2 * kGiB}) {
        SCOPED_TRACE(bytes);
        const std::string img = CopyOf(dir, Pristine(bytes), "fresh.img");
        const std::string before = plat::testing::SparseSha256Of(img);
        testing_services::EngineServices env;
        Prepared p(env, img, false);
        ASSERT_EQ(p.result, api::kOk);
        EXPECT_EQ(RunPasses(p.check, SystemPasses()), api::kOk);
        EXPECT_EQ(p.check->Info.Status, VOZD::kCheckClean);
        EXPECT_TRUE(p.sink.Said("Type of the filesystem is NTFS."));
        EXPECT_FALSE(p.sink.Said("Correct"));
        EXPECT_EQ(p.dev.writeCalls, 0u);
        EXPECT_EQ(plat::testing::SparseSha256Of(img), before);
    }
}

// Logs the size formatters make are kept, down to the least the log reader
// takes (200 KiB); only smaller ones and those of 4 GiB or more are
// resized. The check without fix writes nothing.
TEST(CheckSystemFiles, LogSizesKeptAndResized) {
    ORV_NTFS_TOOL("mkntfs");
    plat::testing::TempDir dir;
    struct Case {
        uint64_t bytes;
        bool resized;
    };
    // The bound is 0x32000 = 204800 bytes: that size is kept and one byte less is resized, as are
    // 36 pages of 4096, which make 147456. At the upper end 4 GiB - 1 is kept and 4 GiB is not.
    const Case cases[] = {
        {0x32000, false},      {0x31FFF, true},   {36 * 4096, true}, {0x40000, false},
        {0x100000, false},     {0x147000, false}, {0x200000, false}, {0x800000, false},
        {4 * kGiB - 1, false}, {4 * kGiB, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.bytes);
        const std::string img = CopyOf(dir, Pristine(), "logsize.img");
        const Geometry g = ReadGeometry(img);
        LogFileSized(img, g, c.bytes);
        const std::string before = plat::testing::SparseSha256Of(img);
        testing_services::EngineServices env;
        Prepared p(env, img, false);
        ASSERT_EQ(p.result, api::kOk);
        // Starts as the opposite of the expected answer, so a pass that leaves it unset fails in
        // either case.
        bool changed = !c.resized;
        // The pass is called by itself, which keeps findings of other passes out of the messages
        // and of the changed flag.
        EXPECT_EQ(p.check->VerifyLogFile(false, &changed), api::kOk);
        EXPECT_EQ(changed, c.resized);
        EXPECT_EQ(p.sink.Said("Resizing $LogFile."), c.resized);
        EXPECT_EQ(p.dev.writeCalls, 0u);
        EXPECT_EQ(plat::testing::SparseSha256Of(img), before);
    }
}

// The least log kept holds 36 pages of the log's restart page, 4 KiB pages
// for a head that gives none or an unlikely one, and never less than the
// log reader takes.
TEST(CheckSystemFiles, LeastLogFollowsTheRestartPage) {
    // Builds the first 0x18 bytes of a restart page: the four-byte signature and the system page
    // size at 0x10, little-endian. The rest stays zero.
    auto head = [](const char* magic, uint32_t page) {
        std::array<uint8_t, 0x18> h{};
        std::memcpy(h.data(), magic, 4);
        for (int i = 0; i < 4; ++i)
            h[0x10 + i] = uint8_t(page >> (8 * i));
        return h;
    };
    struct Case {
        const char* magic;
        uint32_t page;
        size_t bytes;
        uint64_t least;
    };
    constexpr uint64_t kReaderLeast = 0x32000;
    // For a page of 0x1000 the 36 pages make 147456, below the reader's 204800, so the reader's
    // least wins; 0x2000 gives 294912 and stands. Sizes of 0x20000, 0x3000 and 0x200 and foreign
    // signatures count as 4 KiB pages and end at the reader's least as well. In the last row 0x13
    // bytes are one short of the page size field, which ends at 0x14.
    const Case cases[] = {
        {"RSTR", 0x1000, 0x18, kReaderLeast},  {"RSTR", 0x2000, 0x18, 36 * 0x2000},
        {"CHKD", 0x10000, 0x18, 36 * 0x10000}, {"RSTR", 0x20000, 0x18, kReaderLeast},
        {"RSTR", 0x3000, 0x18, kReaderLeast},  {"RSTR", 0x200, 0x18, kReaderLeast},
        {"BAAD", 0x2000, 0x18, kReaderLeast},  {"\xff\xff\xff\xff", 0x2000, 0x18, kReaderLeast},
        {"RSTR", 0x2000, 0x13, kReaderLeast},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.magic) + " " + std::to_string(c.page));
        const auto h = head(c.magic, c.page);
        EXPECT_EQ(CCheckNtfs::LeastLogBytes(h.data(), c.bytes), c.least);
    }
    EXPECT_EQ(CCheckNtfs::LeastLogBytes(nullptr, 0), kReaderLeast);
}

// A size that would cut clusters in use is refused, with fix too.
TEST(CheckSystemFiles, TotalSectorsOverUsedClustersIsRefused) {
    ORV_NTFS_TOOL("mkntfs");
    plat::testing::TempDir dir;
    const std::string img = CopyOf(dir, Pristine(), "far.img");
    const Geometry g = ReadGeometry(img);
    // The first sector and the last one of the 2 GiB image get the same doubled count, so no sound
    // copy is left to take the size from.
    for (uint64_t at : {uint64_t{0}, 2 * kGiB - 512}) {
        std::string b = ReadAt(img, at, 512);
        PutLe(b, 0x28, 8, g.totalSectors * 2);
        ASSERT_TRUE(WriteAt(img, at, b));
    }
    const std::string before = plat::testing::SparseSha256Of(img);
    testing_services::EngineServices env;
    Prepared p(env, img, true);
    ASSERT_EQ(p.result, api::kOk);
    // The refusal is not an error of the pass. It shows in BootRefused and in bFix falling to 0,
    // which also stops later writes, as the write guard test below proves.
    EXPECT_EQ(p.check->CheckUpdateBoot(), api::kOk);
    EXPECT_TRUE(p.check->BootRefused);
    EXPECT_TRUE(p.sink.Said("nothing is repaired"));
    EXPECT_EQ(p.check->bFix, 0);
    EXPECT_EQ(p.check->Info.Status, VOZD::kCheckErrorsLeft);
    EXPECT_EQ(p.dev.writeCalls, 0u);
    EXPECT_EQ(plat::testing::SparseSha256Of(img), before);
}

// A $LogFile with a restart area the driver cannot replay stays as it is:
// status 2 with or without fix, nothing written.
TEST(CheckSystemFiles, UnreplayableLogIsKeptAndBlocksTheVolume) {
    ORV_NTFS_TOOL("mkntfs");
    plat::testing::TempDir dir;
    const std::string img = CopyOf(dir, Pristine(), "log.img");
    const Geometry g = ReadGeometry(img);
    // The signature alone is right; the filler makes the rest of the page unusable as a restart
    // area. The page goes over the start of the log's data.
    std::string page(4096, '\x33');
    std::memcpy(page.data(), "RSTR", 4);
    ASSERT_TRUE(WriteAt(img, FirstLcn(img, 2, 0x80) * g.cluster, page));
    const std::string before = plat::testing::SparseSha256Of(img);
    testing_services::EngineServices env;
    // Both rounds use one image, which works because neither may write. The first expectations
    // hold before any pass has run: preparing the check already found the log and switched repair
    // off.
    for (bool fix : {false, true}) {
        Prepared p(env, img, fix);
        ASSERT_EQ(p.result, api::kOk);
        EXPECT_TRUE(p.check->LogUnrecovered);
        EXPECT_EQ(p.check->bFix, 0);
        EXPECT_EQ(RunPasses(p.check, SystemPasses()), api::kOk);
        EXPECT_EQ(p.check->Info.Status, VOZD::kCheckErrorsLeft);
        EXPECT_EQ(p.dev.writeCalls, 0u);
    }
    EXPECT_EQ(plat::testing::SparseSha256Of(img), before);
}

// Option 0x4 is a read-only check, fix or not: a mirror difference on a
// clean volume is reported and left, a finding.
TEST(CheckSystemFiles, ReadOnlyOptionWritesNothing) {
    ORV_NTFS_TOOL("mkntfs");
    plat::testing::TempDir dir;
    const std::string img = CopyOf(dir, Pristine(), "ro.img");
    MirrorDiffers(img, ReadGeometry(img));
    testing_services::EngineServices env;
    Prepared p(env, img, true, VOZD::kChkReadOnly);
    ASSERT_EQ(p.result, api::kOk);
    // The option wins over the repair flag given to Prepared, and it does so before the first
    // pass.
    EXPECT_EQ(p.check->bFix, 0);
    EXPECT_EQ(RunPasses(p.check, SystemPasses()), api::kOk);
    EXPECT_TRUE(p.sink.Said("$MFTMirr does not match $MFT"));
    EXPECT_EQ(p.check->Info.Status, VOZD::kCheckErrorsLeft);
    EXPECT_EQ(p.dev.writeCalls, 0u);
}

// ---------------------------------------------------------------------------
// Entry and dispatcher

TEST(CheckEntry, RefusesMissingServicesAndFindsASoundVolumeClean) {
    ORV_NTFS_TOOL("mkntfs");
    plat::testing::TempDir dir;
    const std::string img = CopyOf(dir, Pristine(), "entry.img");
    testing_services::EngineServices env;
    ntfs_test::FileDevice dev(img);
    ntfs_test::ScriptedMessage sink;
    FixedTime time;
    VOZD::CHKDSK_INFO info{};
    // Without a message sink, and below without a memory manager, the entry has to answer with an
    // error instead of using the null pointer.
    EXPECT_EQ(VOZD::CheckNtfs(env.mm, &dev, env.strings, &time, nullptr, nullptr, nullptr, &info),
              api::kErrInvalid);
    EXPECT_EQ(VOZD::CheckNtfs(nullptr, &dev, env.strings, &time, &sink, nullptr, nullptr, &info),
              api::kErrInvalid);
    for (uint8_t fix : {0, 1}) {
        VOZD::OptCheck o{};
        o.fix = fix;
        // Cleared before each call, so that a clean status from the call before cannot stand in
        // for this one.
        info = {};
        EXPECT_EQ(VOZD::CheckNtfs(env.mm, &dev, env.strings, &time, &sink, nullptr, &o, &info),
                  api::kOk);
        EXPECT_EQ(info.Status, VOZD::kCheckClean);
        EXPECT_EQ(info.MajorVersion, 3);
        EXPECT_EQ(info.MinorVersion, 1);
        info = {};
        // The same volume through the dispatcher must give the same status as the direct call.
        EXPECT_EQ(
            VOZD::CheckFs(0x2, env.mm, env.strings, &dev, &time, &sink, nullptr, &o, "v", &info),
            api::kOk);
        EXPECT_EQ(info.Status, VOZD::kCheckClean);
    }
    // Not NTFS.
    const std::string blank = dir / "blank.img";
    // truncate makes a file of 8 MiB that reads as zeros, so neither of its ends holds a boot
    // sector.
    ASSERT_EQ(RunShell("truncate -s 8M " + Quote(blank)), 0);
    ntfs_test::FileDevice none(blank);
    EXPECT_EQ(VOZD::CheckNtfs(env.mm, &none, env.strings, &time, &sink, nullptr, nullptr, &info),
              api::kErrNotRecognised);
    EXPECT_TRUE(sink.Said("This is not an NTFS volume."));
}

// A cut image ends the check with an error or a finding, never a crash,
// and nothing is written (a fix never cuts the volume to its device).
TEST(CheckEntry, CutImagesEndWithoutWriting) {
    ORV_NTFS_TOOL("mkntfs");
    plat::testing::TempDir dir;
    testing_services::EngineServices env;
    // The sizes run from 4096 bytes to three quarters of the 2 GiB volume. The last sector, which
    // holds the second boot sector, is cut off in each of them.
    for (uint64_t size :
         {uint64_t{4096}, uint64_t{1} << 20, uint64_t{100} << 20, kGiB, kGiB + kGiB / 2}) {
        SCOPED_TRACE(size);
        const std::string img = CopyOf(dir, Pristine(), "cut.img");
        ASSERT_EQ(RunShell("truncate -s " + std::to_string(size) + " " + Quote(img)), 0);
        // The second round can use the same cut image because the first is required to leave it
        // unwritten.
        for (uint8_t fix : {0, 1}) {
            ntfs_test::FileDevice dev(img);
            ntfs_test::ScriptedMessage sink;
            FixedTime time;
            VOZD::OptCheck o{};
            o.fix = fix;
            VOZD::CHKDSK_INFO info{};
            // Both an error and a finding are accepted; what the test rules out is a clean status
            // or a write to the device.
            const Result r =
                VOZD::CheckNtfs(env.mm, &dev, env.strings, &time, &sink, nullptr, &o, &info);
            EXPECT_TRUE(r != api::kOk || info.Status != VOZD::kCheckClean) << r;
            EXPECT_NE(info.Status, VOZD::kCheckClean);
            EXPECT_EQ(dev.writeCalls, 0u);
        }
    }
}

#ifdef VOZDFS_PATH
// Built only when the build defines the tool's path. It runs the program itself, so it covers how
// a failed check becomes the exit code.
TEST(CheckEntry, VozdfsExitsWithEightOnAnError) {
    ORV_NTFS_TOOL("mkntfs");
    plat::testing::TempDir dir;
    // A volume cut to its first sectors: the check stops on an error.
    const std::string img = CopyOf(dir, Pristine(), "tool.img");
    ASSERT_EQ(RunShell("truncate -s 4096 " + Quote(img)), 0);
    std::string out;
    EXPECT_EQ(RunShell(std::string(VOZDFS_PATH) + " check " + Quote(img) + " --options 8", &out), 8)
        << out;
}
#endif

// ---------------------------------------------------------------------------
// Overrides

TEST(CheckOverrides, WriteGuardRefusesWithoutFix) {
    ORV_NTFS_TOOL("mkntfs");
    plat::testing::TempDir dir;
    const std::string img = CopyOf(dir, Pristine(), "guard.img");
    testing_services::EngineServices env;
    // Filled by the read in the first block and written back in the second, so the permitted write
    // puts the sector's own bytes in place and the volume stays sound.
    uint8_t sector[512];
    {
        Prepared p(env, img, false);
        ASSERT_EQ(p.result, api::kOk);
        ASSERT_EQ(p.check->ReadWriteBytes(0, 512, sector, VOZD::RW_READ), api::kOk);
        EXPECT_EQ(p.check->ReadWriteBytes(0, 512, sector, VOZD::RW_WRITE), api::kErrReadOnly);
        EXPECT_TRUE(p.sink.Said("Can't write 'cause \"fix\" is not supplied."));
        EXPECT_EQ(p.check->bWritten, 0);
        EXPECT_EQ(p.dev.writeCalls, 0u);
    }
    {
        Prepared p(env, img, true);
        ASSERT_EQ(p.result, api::kOk);
        // bWritten changes with the first write that is let through. IsBreak looks at it to decide
        // whether to ask before stopping.
        EXPECT_EQ(p.check->ReadWriteBytes(0, 512, sector, VOZD::RW_WRITE), api::kOk);
        EXPECT_EQ(p.check->bWritten, 1);
        EXPECT_EQ(p.dev.writes, 1u);
    }
}

// Bitmap storage in memory, all free at first.
int32_t MemRead(void* context, uint64_t& offset, size_t count, void* dst) {
    // Bytes past the end of the vector read as zero, which means free clusters, so the bitmap may
    // ask for whole blocks beyond what is stored.
    auto* bytes = static_cast<std::vector<uint8_t>*>(context);
    for (size_t i = 0; i < count; ++i)
        static_cast<uint8_t*>(dst)[i] = offset + i < bytes->size() ? (*bytes)[offset + i] : 0;
    return 0;
}
int32_t MemWrite(void* context, uint64_t& offset, size_t count, const void* src) {
    // The vector grows to fit a write past its end. It may move its bytes then, so the callbacks
    // are given the vector and not a pointer into it.
    auto* bytes = static_cast<std::vector<uint8_t>*>(context);
    if (bytes->size() < offset + count)
        bytes->resize(offset + count);
    std::memcpy(bytes->data() + offset, src, count);
    return 0;
}
const api::bitmap_operations kMemOps = {MemRead, MemWrite};

// A check object over an in-memory cluster bitmap, without a volume.
struct Bare {
    // Has just enough of a volume for the hook and the boot correction: a bitmap, record counts
    // and a sink. For 256 clusters the storage is 32 bytes plus 64 to spare.
    explicit Bare(testing_services::EngineServices& env, uint32_t clusters = 256)
        : storage((clusters + 7) / 8 + 64, 0) {
        check = new (env.mm) CCheckNtfs(env.mm, env.strings, &time, nullptr);
        auto* bm = api::MemNew<VOZD::CWndBitmap>(env.mm, env.mm, nullptr);
        bm->Init(clusters, 512, &kMemOps, &storage);
        check->m_ClusterBitmap = bm;
        // With 100 records, entry 7 in the tests below is within the tables and entry 1000 is
        // beyond them.
        check->m_UsedRecords = check->m_TotalRecords = 100;
        check->pMsg = &sink;
        // Runs last, when the bitmap and the record counts it may draw on are in place.
        EXPECT_EQ(check->BuildWorkState(), api::kOk);
    }
    // The members are destroyed after this body, so storage, clock and sink still exist while the
    // check object is taken down.
    ~Bare() { check->Destroy(); }
    std::vector<uint8_t> storage;
    FixedTime time;
    ntfs_test::ScriptedMessage sink;
    CCheckNtfs* check;
};

struct MarkCase {
    const char* what;
    std::vector<std::array<uint32_t, 3>> runs;  // vcn, lcn (~0 hole), length
    std::vector<std::array<uint32_t, 2>> used;  // clusters used before
    // Two zeros stand for no window, and the whole bitmap is then marked.
    uint32_t wndFirst, wndEnd;
    bool markFree;
    uint64_t result;
    // Compared only when the result is 0; in the rows that conflict the number has no effect.
    uint32_t count;
    std::vector<std::array<uint32_t, 2>> usedAfter;  // exactly these used after
};

// In the overlap row clusters 10 to 14 are marked first, then 50 to 53 meets the used 52, and the
// marks are taken back so that 52 alone remains. Freeing works the same way: 10 to 14 is freed, 20
// is found free already, and 10 to 14 is marked again. The clipped run covers 90 to 99, of which
// 95 to 99 lie in the window, yet all 10 are counted.
const MarkCase kMarks[] = {
    {"two runs", {{0, 10, 5}, {5, 30, 3}}, {}, 0, 0, false, 0, 8, {{10, 5}, {30, 3}}},
    {"a hole is neither tested nor counted",
     {{0, 10, 2}, {2, ~0u, 4}, {6, 40, 2}},
     {},
     0,
     0,
     false,
     0,
     4,
     {{10, 2}, {40, 2}}},
    {"overlap undoes the marks", {{0, 10, 5}, {5, 50, 4}}, {{52, 1}}, 0, 0, false, 1, 5, {{52, 1}}},
    {"freeing what is used", {{0, 10, 5}}, {{10, 5}}, 0, 0, true, 0, 5, {}},
    {"freeing what is free conflicts",
     {{0, 10, 5}, {5, 20, 2}},
     {{10, 5}},
     0,
     0,
     true,
     1,
     5,
     {{10, 5}}},
    {"a run outside the window is counted, not marked",
     {{0, 10, 5}, {5, 100, 10}},
     {},
     95,
     200,
     false,
     0,
     15,
     {{100, 10}}},
    {"a run across the window's edge is clipped",
     {{0, 90, 10}},
     {},
     95,
     200,
     false,
     0,
     10,
     {{95, 5}}},
    {"a missing run conflicts", {{0, 10, 2}}, {}, 0, 0, false, 1, 2, {}},
};

TEST(CheckOverrides, HookMarksRuns) {
    testing_services::EngineServices env;
    for (const MarkCase& c : kMarks) {
        SCOPED_TRACE(c.what);
        Bare b(env);
        for (const auto& u : c.used)
            b.check->m_ClusterBitmap->MarkAsUsed(u[0], u[1]);
        CRunMapperT<uint32_t> runs(env.mm, CRunMapperT<uint32_t>::kNoLimit);
        uint32_t last = 0;
        for (const auto& r : c.runs) {
            ASSERT_TRUE(runs.AddEntry(r[0], r[1], r[2]));
            last = r[0] + r[2] - 1;
        }
        // The one run ends at unit 1, so last becomes 4 and units 2 to 4 have no run. This row is
        // known by its text, which must match the table's.
        if (std::string(c.what) == "a missing run conflicts")
            last += 3;
        b.check->WndFirst = c.wndFirst;
        b.check->WndEnd = c.wndEnd;
        // A value no row expects, so a hook that does not set the count is noticed.
        uint32_t count = 99;
        NtfsHookMarkRuns m{&runs, 0, last, c.markFree, &count};
        // The hook takes a single 64-bit argument, so a structure is passed as its address. It
        // lives on the stack and is valid for the length of the call.
        EXPECT_EQ(b.check->PostProcess(VOZD::kHookMarkRuns, reinterpret_cast<uint64_t>(&m)),
                  c.result);
        if (c.result == 0) {
            EXPECT_EQ(count, c.count);
        }
        uint64_t expectUsed = 0;
        for (const auto& u : c.usedAfter) {
            EXPECT_TRUE(b.check->m_ClusterBitmap->IsUsed(u[0], u[1])) << u[0];
            expectUsed += u[1];
        }
        // The listed runs do not overlap, so when each of them is used and the total matches their
        // sum, no other cluster can be used.
        EXPECT_EQ(b.check->m_ClusterBitmap->GetOnes(), expectUsed);
    }
}

TEST(CheckOverrides, HookMarkNothingWhenFirstAboveLast) {
    testing_services::EngineServices env;
    Bare b(env);
    CRunMapperT<uint32_t> runs(env.mm, CRunMapperT<uint32_t>::kNoLimit);
    ASSERT_TRUE(runs.AddEntry(0, 10, 5));
    uint32_t count = 7;
    // Units 2 and 3 are both within the run, so it is the reversed order and not a gap that makes
    // the hook mark nothing. The count has to be set to 0, not left at 7.
    NtfsHookMarkRuns m{&runs, 3, 2, false, &count};
    EXPECT_EQ(b.check->PostProcess(VOZD::kHookMarkRuns, reinterpret_cast<uint64_t>(&m)), 0u);
    EXPECT_EQ(count, 0u);
    EXPECT_EQ(b.check->m_ClusterBitmap->GetOnes(), 0u);
}

TEST(CheckOverrides, HookCountsEntriesTotalsAndFixups) {
    testing_services::EngineServices env;
    struct Case {
        uint8_t fix;
        bool minor;
        uint32_t status;
    };
    // A minor fault turns the status into 4 without repair and into 3 with it; an entry without
    // one leaves the status alone.
    for (const Case& c : {Case{0, false, 1}, Case{0, true, 4}, Case{1, true, 3}}) {
        Bare b(env);
        b.check->bFix = c.fix;
        b.check->Info.Status = 1;
        // Two links and one name are outstanding for record 7. The first entry takes one of each,
        // and the later entry of another index takes the second link.
        b.check->pLinksLeft[7] = 2;
        b.check->pNamesLeft[7] = 1;
        VOZD::NtfsHookDirEntry e{5, 7, true, c.minor};
        EXPECT_EQ(b.check->PostProcess(VOZD::kHookDirEntry, reinterpret_cast<uint64_t>(&e)), 0u);
        EXPECT_EQ(b.check->pLinksLeft[7], 1);
        EXPECT_EQ(b.check->pNamesLeft[7], 0);
        EXPECT_EQ(b.check->DirEdges, 1u);
        EXPECT_EQ(b.check->Info.Status, c.status);
        // Past the record count: nothing is counted.
        VOZD::NtfsHookDirEntry far{5, 1000, true, false};
        EXPECT_EQ(b.check->PostProcess(VOZD::kHookDirEntry, reinterpret_cast<uint64_t>(&far)), 0u);
        EXPECT_EQ(b.check->DirEdges, 1u);
        // An entry of another index only counts the link.
        VOZD::NtfsHookDirEntry other{5, 7, false, false};
        EXPECT_EQ(b.check->PostProcess(VOZD::kHookDirEntry, reinterpret_cast<uint64_t>(&other)),
                  0u);
        EXPECT_EQ(b.check->pLinksLeft[7], 0);
        EXPECT_EQ(b.check->pNamesLeft[7], 0);
    }
    Bare b(env);
    // Two records, of which one is flagged as a file: both raise RecordsChecked, one raises Files,
    // and the two byte totals are kept apart.
    VOZD::NtfsHookRecordTotals t1{20, true, 4096, 0};
    VOZD::NtfsHookRecordTotals t2{3, false, 0, 8192};
    b.check->PostProcess(VOZD::kHookRecordTotals, reinterpret_cast<uint64_t>(&t1));
    b.check->PostProcess(VOZD::kHookRecordTotals, reinterpret_cast<uint64_t>(&t2));
    EXPECT_EQ(b.check->Info.RecordsChecked, 2u);
    EXPECT_EQ(b.check->Info.Files, 1u);
    EXPECT_EQ(b.check->Info.FileBytes, 4096u);
    EXPECT_EQ(b.check->Info.SystemBytes, 8192u);
    // A file linked back into a directory adds an edge just as an entry found there does.
    VOZD::NtfsHookOrphanRelinked o{5, 9};
    EXPECT_EQ(b.check->PostProcess(VOZD::kHookOrphanRelinked, reinterpret_cast<uint64_t>(&o)), 0u);
    EXPECT_EQ(b.check->DirEdges, 1u);
    // A fixup error is taken until the journal is loaded, then it fails.
    EXPECT_EQ(b.check->PostProcess(VOZD::kHookFixup, 42), 0u);
    // The same hook call is made before and after this flag is set, so the flag alone decides
    // between going on and failing.
    b.check->bFixupIsError = 1;
    EXPECT_EQ(b.check->PostProcess(VOZD::kHookFixup, 42), api::kErrInconsistent);
}

TEST(CheckOverrides, PostUpdateBootCorrectsTheSizeOnlyOverFreeClusters) {
    testing_services::EngineServices env;
    struct Case {
        const char* what;
        uint8_t fix;
        uint64_t total;
        bool usedPast;
        uint32_t mftLcn;
        bool answer;
        uint32_t status;
        uint64_t totalAfter;
    };
    // The device holds 2048 sectors of 512 bytes, 256 clusters of 4 KiB.
    const Case cases[] = {
        {"sound", 1, 2047, false, 4, false, 1, 2047},
        {"too big, fix", 1, 2051, false, 4, true, 3, 2047},
        {"too big, no fix", 0, 2051, false, 4, false, 2, 2047},
        {"too big over used clusters", 1, 4000, true, 4, false, 2, 4000},
        {"MFT cluster differs", 1, 2047, false, 9, true, 3, 2047},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // The bitmap has to reach cluster 300 to mark it, so this row gets the 500 clusters that
        // its 4000 sectors claim.
        Bare b(env, c.usedPast ? 500 : 256);
        CCheckNtfs* k = b.check;
        k->bFix = c.fix;
        k->Info.Status = 1;
        k->m_SectorSize = 512;
        k->m_SectorBits = 9;
        k->m_ClusterBits = 12;
        k->m_DeviceBytes = 2048 * 512;
        // The object's own positions are the measure, and the boot sector is made to match them:
        // the row with 9 in the sector and 4 here is corrected.
        k->m_MftLcn = 4;
        k->m_MftMirrLcn = 100;
        if (c.usedPast)
            k->m_ClusterBitmap->MarkAsUsed(300, 1);
        uint8_t boot[512] = {};
        PutLeRaw(boot, 0x28, c.total);
        PutLeRaw(boot, 0x30, c.mftLcn);
        PutLeRaw(boot, 0x38, 100);
        EXPECT_EQ(k->PostUpdateBoot(boot), c.answer);
        EXPECT_EQ(k->Info.Status, c.status);
        uint64_t total = 0;
        std::memcpy(&total, boot + 0x28, 8);
        EXPECT_EQ(total, c.totalAfter);
    }
}

TEST(CheckOverrides, MftGrowthRoundsToWholeBlocksOfRecords) {
    // The answers fit adding the second number and rounding up to a multiple of 128: 1000 + 1024 =
    // 2024 gives 2048, and 1 + 1 = 2 gives 128.
    EXPECT_EQ(CCheckNtfs::GrownRecordCount(1000, 1024), 2048u);
    EXPECT_EQ(CCheckNtfs::GrownRecordCount(1024, 1024), 2048u);
    EXPECT_EQ(CCheckNtfs::GrownRecordCount(1, 1), 128u);
    ORV_NTFS_TOOL("mkntfs");
    ORV_NTFS_TOOL("ntfsfix");
    plat::testing::TempDir dir;
    const std::string img = CopyOf(dir, Pristine(), "grow.img");
    testing_services::EngineServices env;
    {
        Prepared p(env, img, true);
        ASSERT_EQ(p.result, api::kOk);
        CCheckNtfs* k = p.check;
        const uint32_t before = k->m_TotalRecords;
        // A mark in the per-record table. Growing must carry it over, and the entries gained, of
        // which the last is looked at, must be 0.
        k->pLinksLeft[20] = 3;
        ASSERT_EQ(k->ResizeMft(1024), api::kOk);
        EXPECT_EQ(k->m_TotalRecords, CCheckNtfs::GrownRecordCount(before, 1024));
        EXPECT_GE(k->IndexedBits, k->m_TotalRecords);
        EXPECT_EQ(k->pLinksLeft[20], 3);
        EXPECT_EQ(k->pLinksLeft[k->m_TotalRecords - 1], 0);
        // The growth changes the record of $MFT itself, which the mirror also holds, so the mirror
        // is stale until UpdateMFTCopy has run.
        EXPECT_NE(k->m_State & VOZD::kNtfsMirrorStale, 0u);
        // The changes are flushed first and the mirror is updated after that; ntfsfix then judges
        // the result from outside.
        ASSERT_EQ(k->Flush(false), api::kOk);
        ASSERT_EQ(k->UpdateMFTCopy(), api::kOk);
    }
    std::string out;
    EXPECT_TRUE(FixDryClean(img, &out)) << out;
}

TEST(CheckOverrides, BreakAsksOnlyAfterAWrite) {
    testing_services::EngineServices env;
    struct Case {
        uint8_t fix, written;
        int32_t answer;
        bool stops, asked;
    };
    // Before a write the check stops without asking, with or without repair. After one it asks:
    // answer 6 stops it and 7 lets it go on.
    for (const Case& c : {Case{0, 0, 0, true, false}, Case{1, 0, 0, true, false},
                          Case{1, 1, 6, true, true}, Case{1, 1, 7, false, true}}) {
        Bare b(env);
        b.check->bFix = c.fix;
        b.check->bWritten = c.written;
        // The sink asks for a break from the first call on. The last object leaves this at its
        // default and so must not stop.
        b.sink.breakAfter = 0;
        b.sink.answers.push_back(c.answer);
        EXPECT_EQ(b.check->IsBreak(), c.stops);
        EXPECT_EQ(!b.sink.boxes.empty(), c.asked);
    }
    Bare quiet(env);
    EXPECT_FALSE(quiet.check->IsBreak());
}

// ---------------------------------------------------------------------------
// Cut after the k-th write of a repair

// ntfsresize's complaints are all clusters marked used that nothing uses:
// a leak the bitmap pass frees, never a cluster in use marked free.
bool LeaksOnly(const std::string& report) {
    // Looks at each accounting complaint by itself, and one that does not speak of an extra
    // cluster is enough to fail.
    size_t at = 0, leaks = 0;
    while ((at = report.find("Cluster accounting failed", at)) != std::string::npos) {
        const size_t end = report.find('\n', at);
        // On a last line without a newline end is npos. substr then takes the rest of the text,
        // and the next find starts at npos and ends the loop.
        if (report.substr(at, end - at).find("extra cluster in $Bitmap") == std::string::npos)
            return false;
        ++leaks;
        at = end;
    }
    // A report without an accounting complaint is not a leak: the tool failed for some other
    // reason, and the caller must not accept that.
    return leaks != 0;
}

struct CutCase {
    const char* what;
    // Applied in this order, each with the geometry read from the sound image, so one that wipes
    // sector 0 does not disturb the others.
    std::vector<void (*)(const std::string&, const Geometry&)> damage;
    uint64_t options;
};

class CheckPowerCut : public ::testing::TestWithParam<CutCase> {};

void PrintTo(const CutCase& c, std::ostream* os) {
    *os << c.what;
}

// A first full repair on its own copy counts the writes. Then each cut point gets a fresh copy of
// the damaged image, a repair that loses its writes after the limit, and an unlimited run that has
// to finish the work.
TEST_P(CheckPowerCut, ARepairCutAtEveryWriteIsFinishedByTheNextRun) {
    ORV_NTFS_TOOL("mkntfs");
    ORV_NTFS_TOOL("ntfsfix");
    ORV_NTFS_TOOL("ntfsresize");
    plat::testing::TempDir dir;
    const std::string damaged = CopyOf(dir, Pristine(), "cut-base.img");
    const Geometry g = ReadGeometry(damaged);
    for (auto* d : GetParam().damage)
        d(damaged, g);
    const uint64_t options = GetParam().options;
    testing_services::EngineServices env;
    uint64_t writes = 0;
    {
        const std::string img = CopyOf(dir, damaged, "count.img");
        Prepared p(env, img, true, options);
        ASSERT_EQ(p.result, api::kOk);
        ASSERT_EQ(RunPasses(p.check, SystemPasses()), api::kOk);
        EXPECT_EQ(p.check->Info.Status, VOZD::kCheckRepaired);
        writes = p.dev.writes;
    }
    // Without writes the loop below would have no rounds and the test would pass without trying a
    // cut.
    ASSERT_GT(writes, 0u);
    // With five writes the cuts come after 0, 1, 2, 3 and 4 of them. The uncut repair is the
    // counting run above.
    for (uint64_t k = 0; k < writes; ++k) {
        SCOPED_TRACE("cut after write " + std::to_string(k));
        const std::string img = CopyOf(dir, damaged, "cut.img");
        {
            Prepared p(env, img, true, options);
            ASSERT_EQ(p.result, api::kOk);
            // Set once Prepared has succeeded, so the cut falls in the passes. Their result is
            // dropped, because how a cut repair answers does not matter here, only what it leaves
            // on the image.
            p.dev.writeLimit = k;
            (void)RunPasses(p.check, SystemPasses());
        }
        {
            Prepared p(env, img, true, options);
            ASSERT_EQ(p.result, api::kOk);
            EXPECT_EQ(RunPasses(p.check, SystemPasses()), api::kOk);
            // Clean is accepted too, since the cut may come after the damage itself is gone.
            EXPECT_TRUE(p.check->Info.Status == VOZD::kCheckRepaired ||
                        p.check->Info.Status == VOZD::kCheckClean)
                << p.check->Info.Status;
        }
        std::string out;
        EXPECT_TRUE(FixDryClean(img, &out)) << out;
        // Clusters still marked used without an owner are let through, because the system passes
        // run here do not include the one that frees them.
        EXPECT_TRUE(ResizeInfoClean(img, &out) || LeaksOnly(out)) << out;
    }
}

// Taken by index, so the order must be that of the cases below, and a new case needs a name here
// or the lookup reads past the end.
const char* const kCutNames[] = {"BootAndMirror", "UpcaseAndLog", "LogWithList"};

INSTANTIATE_TEST_SUITE_P(
    Check, CheckPowerCut,
    ::testing::Values(
        CutCase{"sector 0 and the mirror", {MirrorDiffers, ZeroSector0}, VOZD::kChkFast},
        CutCase{"$UpCase and a 4 GiB $LogFile", {UpcaseEntry, LogFile4GiB}, 0},
        CutCase{"$LogFile behind an attribute list", {LogFileWithAttributeList}, 0}),
    [](const ::testing::TestParamInfo<CutCase>& info) {
        return std::string(kCutNames[info.index]);
    });

}  // namespace
