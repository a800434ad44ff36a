// The NTFS check's security pass and its rebuilds of system records, on
// mkntfs images whose files were made by our driver (ntfscp gives files no
// security id): damage found without fix (status 2, image untouched),
// repaired with it (status 3, a second run clean, ntfs-3g's tools content,
// other files unchanged), and a repair cut after each of its writes.
//
// The record pass is not part of these tests: RecordTables stands in for
// it, filling the object-id set and the count of records checked by a walk
// over the records through the driver's read API.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "vozd/src/ntfs/chkntfs.h"
#include "vozd/src/ntfs/frecord.h"
#include "vozd/src/ntfs/secure.h"
#include "vozd/src/ntfs/tests/check_kit_chk.h"
#include "vozd/src/ntfs/tests/write_kit.h"

namespace {

using namespace chk_kit;
using VOZD::CCheckNtfs;

// The files are /u00.bin to /u11.bin. ElevenIds damages numbers 1 to 11 and leaves 0 alone, which
// makes 12 - 1 = 11 findings, one more than the ten that get a message of their own. A smaller
// number here would empty the tests that expect a total of 11.
constexpr uint32_t kUserFiles = 12;
// Must name no descriptor in the store of the base image. ElevenIds adds the file's number, so the
// whole range 0x7777 to 0x7782 has to stay free of real ids.
constexpr uint32_t kBadId = 0x7777;

// The leading slash matters: RecordOf splits a path at its last slash. UserFile(5) gives
// "/u05.bin".
std::string UserFile(uint32_t i) {
    char name[32];
    std::snprintf(name, sizeof(name), "/u%02u.bin", i);
    return name;
}

// Files whose content must come through a repair unchanged. They cover one written by ntfscp, one
// inside a directory, and a small and a larger one from the driver (300 and 20300 bytes). The
// damage may touch their records, as ElevenIds does with number 5, but not their data.
const std::vector<std::string>& CheckedFiles() {
    static const std::vector<std::string> files = {"/a.bin", "/d/in.bin", UserFile(0), UserFile(5)};
    return files;
}

// 128 MiB: mkntfs, a file by ntfscp, then a directory and files by our
// driver (they carry security ids). Made once, copied for each case.
const std::string& Pristine() {
    // Stays empty until the image is complete, so it also serves as the mark that the work is
    // done. The directory is static as well, because the image has to outlive the test that
    // happened to ask for it first.
    static std::string made;
    static plat::testing::TempDir dir;
    if (!made.empty())
        return made;
    const std::string img = dir / "base.img";
    ntfs_test::ImageSpec spec;
    spec.bytes = 128ull << 20;
    EXPECT_TRUE(ntfs_test::MakeNtfsImage(img, spec));
    EXPECT_TRUE(ntfs_test::NtfsCopyIn(img, "/a.bin", 100000, 1));
    {
        // The inner block destroys the volume object before the path is handed out, so no case
        // copies the image while the driver still has it open here.
        ntfs_write_kit::ApiVolume v(img);
        EXPECT_EQ(v.result, api::kOk);
        EXPECT_EQ(VOZDCreateDir(&v.dev, "/d"), 0u);
        // The ASSERT inside needs a function returning void and leaves this lambda alone; the
        // steps after a failed put still run.
        auto put = [&](const std::string& path, size_t bytes) {
            CVOZDFile* f = VOZDOpenFile(&v.dev, path.c_str(), "wb");
            ASSERT_NE(f, nullptr) << path;
            std::string data(bytes, '\0');
            // The size goes into the pattern so that files differ from their first byte: for 5000
            // bytes, byte 0 is 5000 & 0xFF = 136, for 300 bytes it is 44. Content mixed up between
            // two files would therefore change the checksums.
            for (size_t i = 0; i < bytes; ++i)
                data[i] = char((i * 131 + bytes) & 0xFF);
            size_t done = 0;
            EXPECT_EQ(VOZDWriteFile(f, data.data(), data.size(), &done), api::kOk);
            EXPECT_EQ(VOZDCloseFile(f), api::kOk);
        };
        put("/d/in.bin", 5000);
        // Sizes run from 300 bytes for number 0 to 300 + 4000 * 11 = 44300 for number 11.
        for (uint32_t i = 0; i < kUserFiles; ++i)
            put(UserFile(i), 300 + 4000 * i);
    }
    // Assigns and returns the static string itself, so the reference stays valid for the callers.
    return made = img;
}

// Tests patch the copy and leave the base image as it was, which SystemRebuild relies on when it
// compares a rebuilt file with the base. The sparse copy turns runs of zeros into holes, so many
// copies of a 128 MiB image cost little space.
std::string CopyOf(const plat::testing::TempDir& dir, const std::string& name) {
    const std::string to = dir / name;
    EXPECT_EQ(RunShell("cp --sparse=always " + Quote(Pristine()) + " " + Quote(to)), 0);
    return to;
}

// The record of a path, through ntfsls's numbers.
uint32_t RecordOf(const std::string& image, const std::string& path) {
    const size_t slash = path.rfind('/');
    const std::string dir = slash == 0 ? "/" : path.substr(0, slash);
    std::string out;
    RunShellStdout("ntfsls -i -f -a " + Quote(image) + " -p " + Quote(dir) + " 2>/dev/null", &out);
    const std::string leaf = path.substr(slash + 1);
    size_t at = 0;
    while (at < out.size()) {
        // On a last line without a newline, end is npos; substr then takes the rest of the text
        // and the test further down ends the loop.
        const size_t end = out.find('\n', at);
        const std::string line = out.substr(at, end - at);
        unsigned number = 0;
        char name[256] = {};
        // The field width leaves room for the terminator in name. %s stops at a blank, so the
        // lookup suits names without spaces, as those used here are.
        if (std::sscanf(line.c_str(), " %u %255s", &number, name) == 2 && leaf == name)
            return number;
        if (end == std::string::npos)
            break;
        at = end + 1;
    }
    return 0;
}

// The security id in a record's standard information (~0 when short).
uint32_t SecurityIdOf(const std::string& image, uint32_t number) {
    RawRecord r(image, ReadGeometry(image), number);
    const size_t si = r.Find(0x10);
    if (si == 0 || Le(r.bytes, si + 16, 4) < 72)
        return ~0u;
    return uint32_t(Le(r.bytes, r.Value(si) + 52, 4));
}

// Overwrites the id in place, so the record's layout does not change. A failed ASSERT ends this
// helper but not its caller: the test goes on with an image that was not patched, and the failure
// noted here explains what follows.
void SetSecurityId(const std::string& image, uint32_t number, uint32_t id) {
    RawRecord r(image, ReadGeometry(image), number);
    const size_t si = r.Find(0x10);
    ASSERT_NE(si, 0u);
    ASSERT_GE(Le(r.bytes, si + 16, 4), 72u) << "record " << number;
    PutLe(r.bytes, r.Value(si) + 52, 4, id);
    ASSERT_TRUE(r.Save());
}

// Inserts an attribute (whole, with its header) in type order into the
// record, which must stay inside its first sector.
void InsertAttribute(const std::string& image, uint32_t number, std::string attr) {
    RawRecord r(image, ReadGeometry(image), number);
    const uint32_t type = uint32_t(Le(attr, 0, 4));
    // The walk starts at the offset of the first attribute, kept at 20 in the record's header, and
    // adds each attribute's length. It stops at the end marker or at the first higher type, so a
    // new 0x50 lands behind 0x30 and ahead of 0x80, and behind others of its own type.
    size_t at = Le(r.bytes, 20, 2);
    while (Le(r.bytes, at, 4) != 0xFFFFFFFF && Le(r.bytes, at, 4) <= type)
        at += Le(r.bytes, at + 4, 4);
    // The bytes in use include the end marker. With the total held to 508, everything that moves
    // stays clear of bytes 510 and 511, where the update sequence has its place in the first
    // sector.
    const uint32_t used = uint32_t(Le(r.bytes, 24, 4));
    ASSERT_LE(used + attr.size(), 508u) << "the patch would cross a sector's end";
    // Offset 40 holds the next free instance number. The new attribute takes it and the counter
    // moves on, which keeps instance numbers unique within the record.
    const uint16_t instance = uint16_t(Le(r.bytes, 40, 2));
    PutLe(attr, 14, 2, instance);
    PutLe(r.bytes, 40, 2, instance + 1);
    // The update sequence's places in each sector keep their bytes.
    std::vector<std::string> ends;
    // Saved before the insertion, since that shifts everything behind it. In a record of 1024
    // bytes these are the pairs at 510 and 1022.
    for (size_t e = 510; e < r.bytes.size(); e += 512)
        ends.push_back(r.bytes.substr(e, 2));
    // The string grows by the attribute's size and the resize cuts it back to one record. What
    // falls off the end is unused space, because the used part was shown to end in the first
    // sector.
    r.bytes.insert(at, attr);
    r.bytes.resize(ReadGeometry(image).record);
    for (size_t i = 0; i < ends.size(); ++i)
        r.bytes.replace(510 + 512 * i, 2, ends[i]);
    // Without the new size of the used part, the end marker would lie outside it and the record
    // would be damaged in a way the test does not mean.
    PutLe(r.bytes, 24, 4, used + attr.size());
    ASSERT_TRUE(r.Save());
}

// A resident $SECURITY_DESCRIPTOR holding the driver's file descriptor.
std::string ResidentDescriptor() {
    uint32_t n = 0;
    const uint8_t* sd = VOZD::GetPredefinedSD(0, &n);
    // A 24-byte resident header and the descriptor, rounded up to a multiple of 8: n = 80 gives
    // 104, n = 81 gives 105 and so 112. The value length stored at 16 remains the exact n.
    const uint32_t length = (24 + n + 7) & ~7u;
    // The zeros already say what is needed for the rest: byte 8 as 0 means resident, and there is
    // no name and there are no flags.
    std::string a(length, '\0');
    PutLe(a, 0, 4, 0x50);
    PutLe(a, 4, 4, length);
    PutLe(a, 16, 4, n);
    PutLe(a, 20, 2, 24);
    a.replace(24, n, reinterpret_cast<const char*>(sd), n);
    return a;
}

// A non-resident $SECURITY_DESCRIPTOR claiming 4 GiB and mapping nothing.
std::string HugeDescriptor() {
    // 64 bytes of non-resident header, then the mapping pairs. Their first byte is 0, which ends
    // the list at once, so no cluster is claimed.
    std::string a(72, '\0');
    PutLe(a, 0, 4, 0x50);
    PutLe(a, 4, 4, 72);
    a[8] = 1;
    PutLe(a, 10, 2, 64);
    PutLe(a, 24, 8, ~uint64_t{0});  // highest VCN: none
    PutLe(a, 32, 2, 64);
    // 1 << 32 is 0x100000000, the number the check's message must show. It does not fit in 32
    // bits, so a size cut to 32 bits would read as 0 and the descriptor would look empty.
    const uint64_t size = uint64_t{1} << 32;
    PutLe(a, 48, 8, size);
    PutLe(a, 56, 8, size);
    return a;
}

// The first cluster of a record's stream.
uint64_t StreamLcn(const std::string& image, uint32_t number, uint32_t type, const char* name) {
    RawRecord r(image, ReadGeometry(image), number);
    const size_t a = r.Find(type, name);
    if (a == 0 || r.bytes[a + 8] == 0)
        return 0;
    const size_t pairs = a + Le(r.bytes, a + 32, 2);
    // The low half of the first byte tells how many bytes the run's length takes, the high half
    // how many its offset takes. For the bytes 21 18 34 56 that is one and two, and the run starts
    // at cluster 0x5634. The first offset counts from cluster 0, so it needs no base added.
    const uint8_t head = uint8_t(r.bytes[pairs]);
    const int lenBytes = head & 0xF, offBytes = head >> 4;
    return Le(r.bytes, pairs + 1 + lenBytes, offBytes);
}

// What the record pass fills for the passes after it: every record in use
// counted, the files carrying an object id collected.
void RecordTables(CCheckNtfs* c) {
    for (uint32_t n = 0; n < c->m_UsedRecords; ++n) {
        VOZD::CAutoFileMFTRecord rec(c->CreateFileMFTRecord(n));
        // A record that has no image yet is read by Init; one that cannot be read is skipped
        // rather than failing the test.
        if (rec.Get() == nullptr || (rec->Image() == nullptr && rec->Init(n) != api::kOk))
            continue;
        // A base reference other than 0 marks an extension record.
        if (!rec->InUse() || rec->BaseReference().number != 0)
            continue;
        ++c->Info.RecordsChecked;
        // 0x40 is $OBJECT_ID. Only its presence matters here, so no name, value or position is
        // asked for.
        if (rec->FindAttributeEx(nullptr, nullptr, 0x40, nullptr, 0, nullptr, nullptr) != nullptr)
            c->ObjIdRecords.Add(n, 1);
    }
}

// Ties the tables to the pass, so a test that lists Security() alone cannot run it with empty
// ones.
Pass Security() {
    return [](CCheckNtfs* c, bool* ch) {
        RecordTables(c);
        return c->VerifySecurity(ch);
    };
}

// Asks for both the exit code and the sentence. Errors of the tool are joined to its output, so a
// failed test can print them through out.
bool SecAuditClean(const std::string& image, std::string* out) {
    const int rc = RunShellStdout("ntfssecaudit -a " + Quote(image) + " 2>&1", out);
    return rc == 0 && out->find("No errors were found") != std::string::npos;
}

// The starting values are ones no successful check is expected to give. A run that fails while the
// volume is being prepared keeps status ~0 and thus cannot pass for clean or repaired.
struct Outcome {
    Result result = api::kErrFailed;
    uint32_t status = ~0u;
    uint64_t writes = 0;
    std::vector<std::string> messages;
    bool Said(const std::string& t) const {
        for (const auto& m : messages)
            if (m.find(t) != std::string::npos)
                return true;
        return false;
    }
    // Counts messages, not occurrences: a message holding the text twice adds one.
    size_t Count(const std::string& t) const {
        size_t n = 0;
        for (const auto& m : messages)
            n += m.find(t) != std::string::npos ? 1 : 0;
        return n;
    }
    std::string Text() const {
        std::string s;
        for (const auto& m : messages)
            s += m + "\n";
        return s;
    }
};

// Prepares the image anew for each call, so successive calls share nothing but the image itself.
// That is how "a second run" is tested: what the first one left on the disk is all the second one
// knows.
Outcome Check(testing_services::EngineServices& env, const std::string& image, bool fix,
              const std::vector<Pass>& passes, uint64_t writeLimit = ~uint64_t{0}) {
    Outcome o;
    Prepared p(env, image, fix);
    o.result = p.result;
    if (p.result != api::kOk)
        return o;
    // Set after the preparation, so that a small limit cuts the repair and not the opening of the
    // volume.
    p.dev.writeLimit = writeLimit;
    o.result = RunPasses(p.check, passes);
    // Everything of interest is copied out while p is alive, since it goes away at the return.
    o.status = p.check->Info.Status;
    o.writes = p.dev.writes;
    for (const auto& m : p.sink.messages)
        o.messages.push_back(m.second);
    return o;
}

// One case of the parameterised test. apply gets no more than the image's path and finds the
// record to patch by RecordOf or by a fixed system number. The two texts are matched as parts of a
// message, so they may leave out what varies, such as a new id.
struct Damage {
    const char* what;
    // Patches the image; the record numbers of the user files come along.
    void (*apply)(const std::string& image);
    const char* found;     // a message of the check without fix
    const char* repaired;  // a message of the check with fix
};

void FileId(const std::string& img) {
    SetSecurityId(img, RecordOf(img, UserFile(1)), kBadId);
}
void DirectoryId(const std::string& img) {
    SetSecurityId(img, RecordOf(img, "/d"), kBadId);
}
// Record 10 is $UpCase, which the expected message names as record 0xa. System files take another
// repair than user files: the id is set to 0 and no default descriptor is inserted.
void SystemId(const std::string& img) {
    SetSecurityId(img, 10, kBadId);
}
// Each file gets a different bad id, 0x7778 for number 1 up to 0x7782 for number 11. The repair
// can thus not get by with mapping one bad id to one new one; it has to see that all eleven need
// the same default.
void ElevenIds(const std::string& img) {
    for (uint32_t i = 1; i < kUserFiles; ++i)
        SetSecurityId(img, RecordOf(img, UserFile(i)), kBadId + i);
}
// The file already carries a valid id from the driver, so the added attribute makes a conflict
// between two sources, neither of which is broken by itself.
void OwnDescriptorAndId(const std::string& img) {
    InsertAttribute(img, RecordOf(img, UserFile(2)), ResidentDescriptor());
}
void HugeOwnDescriptor(const std::string& img) {
    InsertAttribute(img, RecordOf(img, UserFile(3)), HugeDescriptor());
}
// The stream begins with the header of its first descriptor, and that header begins with the hash,
// so four bytes at the stream's first cluster hit it. The second copy of the descriptors, 256 KiB
// further on in $SDS, keeps the right hash.
void SdsGarbage(const std::string& img) {
    const Geometry g = ReadGeometry(img);
    const uint64_t lcn = StreamLcn(img, 9, 0x80, "$SDS");
    ASSERT_NE(lcn, 0u);
    // The hash in the header of the first descriptor.
    ASSERT_TRUE(WriteAt(img, lcn * g.cluster, "\x5a\xa5\x5a\xa5"));
}
void SiiEntryMissing(const std::string& img) {
    // Record 9 is $Secure. Its $SII index maps a security id to the descriptor's place in $SDS.
    RawRecord r(img, ReadGeometry(img), 9);
    const size_t root = r.Find(0x90, "$SII");
    ASSERT_NE(root, 0u);
    const size_t v = r.Value(root);
    // The first entry's key: the id 0x100 now names no descriptor, and
    // 0x100 has no entry.
    const size_t entry = v + 16 + Le(r.bytes, v + 16, 4);
    // Guards the assumption that the root's first entry is the one for 0x100, the lowest id; a
    // different layout stops the patch here.
    ASSERT_EQ(Le(r.bytes, entry + 16, 4), 0x100u);
    // 0x90 is still below the keys that follow, so the index stays in order and the fault is
    // confined to this one key.
    PutLe(r.bytes, entry + 16, 4, 0x90);
    ASSERT_TRUE(r.Save());
}

const Damage kDamage[] = {
    {"invalid id on a file", FileId, "contains invalid security Id (0x7777).",
     "Insert new default security into $Secure::$SDS, Id=0x"},
    {"invalid id on a directory", DirectoryId, "contains invalid security Id (0x7777).",
     "Insert new default security into $Secure::$SDS, Id=0x"},
    {"invalid id on a system file", SystemId, "contains invalid security Id (0x7777).",
     "System \"$UpCase\" (record 0xa) contains invalid security Id (0x7777). Reset it to 0"},
    {"eleven invalid ids", ElevenIds, "contains invalid security Id",
     "Total fixed records with security problems 11."},
    {"own descriptor and an id", OwnDescriptorAndId, "contains invalid security Id",
     "Reset it to 0"},
    {"descriptor of 4 GiB", HugeOwnDescriptor, "is too big (0x100000000).",
     "Security descriptor for file 0x"},
    {"$SDS garbage", SdsGarbage, "hash value", "Repairing hash value"},
    {"$SII entry missing", SiiEntryMissing, "$SII", "Inserting $Secure::$SII index entry."},
};

// GoogleTest finds this overload by the argument's type and prints the case's name with it;
// otherwise it would show the bytes of the struct.
void PrintTo(const Damage& d, std::ostream* os) {
    *os << d.what;
}

class SecurityDamage : public ::testing::TestWithParam<Damage> {};

TEST_P(SecurityDamage, FoundWithoutFixRepairedWithFix) {
    ORV_NTFS_TOOL("mkntfs");
    ORV_NTFS_TOOL("ntfscp");
    ORV_NTFS_TOOL("ntfsls");
    ORV_NTFS_TOOL("ntfscat");
    ORV_NTFS_TOOL("ntfsfix");
    ORV_NTFS_TOOL("ntfsresize");
    ORV_NTFS_TOOL("ntfssecaudit");
    const Damage& d = GetParam();
    plat::testing::TempDir dir;
    const std::string img = CopyOf(dir, "damaged.img");
    // Taken before the damage, so that the final comparison is with the sound volume and not with
    // what the patch left.
    std::map<std::string, std::string> sums;
    for (const std::string& f : CheckedFiles())
        sums[f] = CatSha(img, f);
    d.apply(img);
    testing_services::EngineServices env;
    const std::vector<Pass> passes{Security()};

    // Taken after the damage: this one proves that the check without fix wrote nothing. It has to
    // come before the run with fix, which works on the same image.
    const std::string before = plat::testing::SparseSha256Of(img);
    const Outcome look = Check(env, img, false, passes);
    EXPECT_EQ(look.result, api::kOk);
    EXPECT_EQ(look.status, VOZD::kCheckErrorsLeft) << look.Text();
    EXPECT_TRUE(look.Said(d.found)) << look.Text();
    EXPECT_EQ(look.writes, 0u);
    EXPECT_EQ(plat::testing::SparseSha256Of(img), before) << "a check without fix wrote";

    const Outcome fix = Check(env, img, true, passes);
    EXPECT_EQ(fix.result, api::kOk) << fix.Text();
    EXPECT_EQ(fix.status, VOZD::kCheckRepaired) << fix.Text();
    EXPECT_TRUE(fix.Said(d.repaired)) << fix.Text();

    // A repair that left something behind, or that made a new fault, would end as repaired again.
    // Clean with fix on means the first run got to the end of its work.
    const Outcome again = Check(env, img, true, passes);
    EXPECT_EQ(again.result, api::kOk);
    EXPECT_EQ(again.status, VOZD::kCheckClean) << again.Text();

    std::string out;
    EXPECT_TRUE(SecAuditClean(img, &out)) << out;
    EXPECT_TRUE(FixDryClean(img, &out)) << out;
    EXPECT_TRUE(ResizeInfoClean(img, &out)) << out;
    for (const std::string& f : CheckedFiles())
        EXPECT_EQ(CatSha(img, f), sums[f]) << f;
}

INSTANTIATE_TEST_SUITE_P(Check, SecurityDamage, ::testing::ValuesIn(kDamage),
                         [](const ::testing::TestParamInfo<Damage>& info) {
                             // Names of GoogleTest cases may hold letters, digits and underscores,
                             // so "$SDS garbage" becomes "_SDS_garbage". Two rows whose names
                             // differ in punctuation alone would collide. The cast keeps the value
                             // given to isalnum from being negative.
                             std::string n;
                             for (const char* c = info.param.what; *c != 0; ++c)
                                 n += std::isalnum(uint8_t(*c)) ? *c : '_';
                             return n;
                         });

// Declared ahead because the next test uses it, while the definition stands further down with the
// rebuild tests.
std::vector<Pass> SystemFilePasses();

// A sound volume: nothing found, with or without fix, and nothing written
// by the security pass (with fix the system-file passes empty $LogFile,
// which is no finding).
TEST(CheckSecurity, SoundVolumeIsClean) {
    ORV_NTFS_TOOL("mkntfs");
    ORV_NTFS_TOOL("ntfscp");
    plat::testing::TempDir dir;
    const std::string img = CopyOf(dir, "sound.img");
    testing_services::EngineServices env;
    // The check's own closing writes (the boot sector's checksum) first.
    ASSERT_EQ(Check(env, img, true, {}).result, api::kOk);
    const std::string before = plat::testing::SparseSha256Of(img);
    // The order matters. The round without fix leaves the image as it was, so the hash still holds
    // for the second round; there the security pass runs first, before the system-file passes may
    // write to the log.
    for (bool fix : {false, true}) {
        SCOPED_TRACE(fix ? "fix" : "look");
        const Outcome o = Check(env, img, fix, {Security()});
        EXPECT_EQ(o.result, api::kOk);
        EXPECT_EQ(o.status, VOZD::kCheckClean) << o.Text();
        EXPECT_EQ(o.writes, 0u);
        // Without its first letter the word matches both "Security" and "security".
        EXPECT_EQ(o.Count("ecurity"), 0u) << o.Text();
        EXPECT_EQ(plat::testing::SparseSha256Of(img), before);
        const Outcome all = Check(env, img, fix, SystemFilePasses());
        EXPECT_EQ(all.result, api::kOk);
        EXPECT_EQ(all.status, VOZD::kCheckClean) << all.Text();
        if (!fix) {
            EXPECT_EQ(plat::testing::SparseSha256Of(img), before);
        }
    }
}

// Files and directories get their own default descriptor, each inserted
// once: two files share one new id, the directory another.
TEST(CheckSecurity, DefaultsPerKindAreInsertedOnce) {
    ORV_NTFS_TOOL("mkntfs");
    ORV_NTFS_TOOL("ntfscp");
    ORV_NTFS_TOOL("ntfsls");
    ORV_NTFS_TOOL("ntfssecaudit");
    plat::testing::TempDir dir;
    const std::string img = CopyOf(dir, "kinds.img");
    const uint32_t f1 = RecordOf(img, UserFile(1)), f2 = RecordOf(img, UserFile(2));
    const uint32_t d = RecordOf(img, "/d");
    // RecordOf gives 0 for a missing path, so one product covers all three lookups. A 0 that
    // slipped through would make the patch hit $MFT's own record.
    ASSERT_NE(f1 * f2 * d, 0u);
    for (uint32_t n : {f1, f2, d})
        SetSecurityId(img, n, kBadId);
    testing_services::EngineServices env;
    const Outcome fix = Check(env, img, true, {Security()});
    ASSERT_EQ(fix.result, api::kOk) << fix.Text();
    EXPECT_EQ(fix.status, VOZD::kCheckRepaired);
    // Three records are damaged but two kinds are involved: the second file has to reuse what the
    // first one had inserted.
    EXPECT_EQ(fix.Count("Insert new default security into $Secure::$SDS"), 2u) << fix.Text();
    const uint32_t file = SecurityIdOf(img, f1), folder = SecurityIdOf(img, d);
    EXPECT_EQ(SecurityIdOf(img, f2), file);
    EXPECT_NE(file, folder);
    EXPECT_GE(file, VOZD::kFirstSecurityId);
    EXPECT_GE(folder, VOZD::kFirstSecurityId);
    EXPECT_EQ(Check(env, img, true, {Security()}).status, VOZD::kCheckClean);
    std::string out;
    EXPECT_TRUE(SecAuditClean(img, &out)) << out;
}

// Ten messages per file, then one line for the rest, then the total.
TEST(CheckSecurity, MessagesStopAfterTenFiles) {
    ORV_NTFS_TOOL("mkntfs");
    ORV_NTFS_TOOL("ntfscp");
    ORV_NTFS_TOOL("ntfsls");
    plat::testing::TempDir dir;
    const std::string img = CopyOf(dir, "eleven.img");
    ElevenIds(img);
    testing_services::EngineServices env;
    const Outcome look = Check(env, img, false, {Security()});
    EXPECT_EQ(look.status, VOZD::kCheckErrorsLeft);
    // Eleven files are damaged, yet one message is expected: without fix the pass reports the
    // first bad id and goes no further.
    EXPECT_EQ(look.Count("contains invalid security Id"), 1u) << look.Text();
    const Outcome fix = Check(env, img, true, {Security()});
    // The text is part of the line written for a single file, so it counts files reported one by
    // one. The eleventh file falls under the line about skipped messages but is still repaired and
    // is in the total.
    EXPECT_EQ(fix.Count("(record 0x"), 10u) << fix.Text();
    EXPECT_EQ(fix.Count("Skipping further messages about security errors."), 1u);
    EXPECT_EQ(fix.Count("Total fixed records with security problems 11."), 1u);
    // All eleven are files, none a directory, so one default descriptor serves them all.
    EXPECT_EQ(fix.Count("Insert new default security"), 1u);
    // File 1 is the yardstick for the other ten. Together with the single insertion this shows
    // that the bad ids, all different, ended as one.
    for (uint32_t i = 1; i < kUserFiles; ++i)
        EXPECT_EQ(SecurityIdOf(img, RecordOf(img, UserFile(i))),
                  SecurityIdOf(img, RecordOf(img, UserFile(1))));
}

// What a repair leaves in the records themselves.
TEST(CheckSecurity, RepairsKeepWhatIsSound) {
    ORV_NTFS_TOOL("mkntfs");
    ORV_NTFS_TOOL("ntfscp");
    ORV_NTFS_TOOL("ntfsls");
    testing_services::EngineServices env;
    plat::testing::TempDir dir;
    {
        SCOPED_TRACE("system file: id 0, nothing inserted");
        const std::string img = CopyOf(dir, "system.img");
        SystemId(img);
        const Outcome fix = Check(env, img, true, {Security()});
        EXPECT_EQ(fix.result, api::kOk);
        EXPECT_EQ(SecurityIdOf(img, 10), 0u);
        EXPECT_FALSE(fix.Said("Insert new default")) << fix.Text();
    }
    {
        SCOPED_TRACE("own descriptor: kept, the id goes");
        const std::string img = CopyOf(dir, "own.img");
        OwnDescriptorAndId(img);
        const uint32_t n = RecordOf(img, UserFile(2));
        // Shows that the file had an id before the repair; otherwise the 0 expected afterwards
        // would prove nothing.
        ASSERT_NE(SecurityIdOf(img, n), 0u);
        const Outcome fix = Check(env, img, true, {Security()});
        EXPECT_EQ(fix.result, api::kOk);
        EXPECT_EQ(SecurityIdOf(img, n), 0u);
        // Read after the repair, because a RawRecord holds the bytes as they were when it was
        // made.
        RawRecord r(img, ReadGeometry(img), n);
        EXPECT_NE(r.Find(0x50), 0u) << "the file's own descriptor went";
        EXPECT_FALSE(fix.Said("not valid")) << fix.Text();
    }
    {
        SCOPED_TRACE("4 GiB descriptor: removed");
        const std::string img = CopyOf(dir, "huge.img");
        HugeOwnDescriptor(img);
        const uint32_t n = RecordOf(img, UserFile(3));
        const Outcome fix = Check(env, img, true, {Security()});
        EXPECT_EQ(fix.result, api::kOk);
        EXPECT_TRUE(fix.Said("Security descriptor for file 0x" +
                             [&] {
                                 // The message gives the record in hexadecimal without padding, so
                                 // record 70 would be written as 46.
                                 char h[16];
                                 std::snprintf(h, sizeof(h), "%x", n);
                                 return std::string(h);
                             }() +
                             " is not valid."))
            << fix.Text();
        RawRecord r(img, ReadGeometry(img), n);
        EXPECT_EQ(r.Find(0x50), 0u);
    }
}

// A repair cut after its k-th write, for every k: the next check with fix
// ends repaired or clean, and the volume is sound for ntfs-3g.
TEST(CheckSecurity, ARepairCutAtEveryWriteIsFinishedByTheNextRun) {
    ORV_NTFS_TOOL("mkntfs");
    ORV_NTFS_TOOL("ntfscp");
    ORV_NTFS_TOOL("ntfsls");
    ORV_NTFS_TOOL("ntfsfix");
    ORV_NTFS_TOOL("ntfssecaudit");
    plat::testing::TempDir dir;
    // Damaged once and copied for each cut, so every round starts from the same bytes and the k-th
    // write is the same write as in the counting run.
    const std::string damaged = CopyOf(dir, "cut-base.img");
    FileId(damaged);
    DirectoryId(damaged);
    SdsGarbage(damaged);
    testing_services::EngineServices env;
    uint64_t writes = 0;
    {
        const std::string img = dir / "count.img";
        ASSERT_EQ(RunShell("cp --sparse=always " + Quote(damaged) + " " + Quote(img)), 0);
        // An uncut run tells how many writes there are, and so how many places there are to cut.
        // It works on a copy of its own, which leaves the damaged base as it is.
        const Outcome o = Check(env, img, true, {Security()});
        ASSERT_EQ(o.result, api::kOk) << o.Text();
        writes = o.writes;
    }
    ASSERT_GT(writes, 2u) << "a repair of three findings";
    // With k = 0 the repair gets no write through; with k = writes - 1 it lacks just the last. The
    // uncut case needs no round here, as it was the counting run.
    for (uint64_t k = 0; k < writes; ++k) {
        SCOPED_TRACE("cut after write " + std::to_string(k));
        const std::string img = dir / "cut.img";
        ASSERT_EQ(RunShell("cp --sparse=always " + Quote(damaged) + " " + Quote(img)), 0);
        (void)Check(env, img, true, {Security()}, k);
        // Runs without a limit on what the cut left. Clean is accepted as well as repaired, since
        // the writes that went through may have completed the repair already.
        const Outcome next = Check(env, img, true, {Security()});
        EXPECT_EQ(next.result, api::kOk) << next.Text();
        EXPECT_TRUE(next.status == VOZD::kCheckRepaired || next.status == VOZD::kCheckClean)
            << next.status;
        // A look without fix is the last word: it repairs nothing, so clean here means that the
        // run before left nothing to find.
        const Outcome last = Check(env, img, false, {Security()});
        EXPECT_EQ(last.status, VOZD::kCheckClean) << last.Text();
        std::string out;
        EXPECT_TRUE(FixDryClean(img, &out)) << out;
        EXPECT_TRUE(SecAuditClean(img, &out)) << out;
    }
}

// ntfsresize's complaints are all clusters marked used that nothing uses:
// what a rebuilt record left behind, which the bitmap pass frees.
bool LeaksOnly(const std::string& report) {
    size_t at = 0, leaks = 0;
    while ((at = report.find("Cluster accounting failed", at)) != std::string::npos) {
        // Each complaint is judged by its own line, so "extra cluster" on a later line cannot
        // excuse this one. If the report ends without a newline, at becomes npos and the next find
        // ends the loop.
        const size_t end = report.find('\n', at);
        if (report.substr(at, end - at).find("extra cluster in $Bitmap") == std::string::npos)
            return false;
        ++leaks;
        at = end;
    }
    return leaks != 0;
}

// The system-file passes and the security pass, with the record pass's
// tables filled first.
std::vector<Pass> SystemFilePasses() {
    return {
        [](CCheckNtfs* c, bool* ch) {
            RecordTables(c);
            return c->VerifyMetaFiles(ch);
        },
        [](CCheckNtfs* c, bool* ch) { return c->VerifyExtendedFiles(ch); },
        [](CCheckNtfs* c, bool* ch) { return c->VerifyMftMirr(ch); },
        [](CCheckNtfs* c, bool* ch) { return c->VerifyAttrDef(ch); },
        [](CCheckNtfs* c, bool* ch) { return c->VerifyUpcase(ch); },
        [](CCheckNtfs* c, bool* ch) { return c->VerifyLogFile(false, ch); },
        [](CCheckNtfs* c, bool* ch) { return c->VerifyBadClus(ch); },
        [](CCheckNtfs* c, bool* ch) { return c->VerifySecurity(ch); },
    };
}

// Byte 22 holds the record's flags, bit 0 being "in use": 0x01 becomes 0x00 and a directory's 0x03
// becomes 0x02. The attributes stay in the record and the clusters stay marked in the bitmap,
// which is where the leaks that LeaksOnly accepts come from.
void NotInUse(const std::string& img, uint32_t number) {
    RawRecord r(img, ReadGeometry(img), number);
    r.bytes[22] = char(uint8_t(r.bytes[22]) & ~1);
    ASSERT_TRUE(r.Save());
}
void AttrDefNotInUse(const std::string& img) {
    NotInUse(img, 4);
}
void UpcaseNotInUse(const std::string& img) {
    NotInUse(img, 10);
}
// Byte 0x10 lies in the UTF-16 name of the table's first entry, $STANDARD_INFORMATION. It is the
// ninth character, the D that ends STANDARD, and becomes an X. The record itself stays sound, so
// the data has to be compared to notice it.
void AttrDefContent(const std::string& img) {
    ASSERT_TRUE(
        WriteAt(img, StreamLcn(img, 4, 0x80, nullptr) * ReadGeometry(img).cluster + 0x10, "X"));
}
// A file with an object id that $ObjId's index does not hold.
void ObjectIdWithoutEntry(const std::string& img) {
    // A resident header of 24 bytes and a 16-byte id: 40 bytes in all, a multiple of 8 as
    // InsertAttribute needs.
    std::string a(24 + 16, '\0');
    PutLe(a, 0, 4, 0x40);
    PutLe(a, 4, 4, a.size());
    PutLe(a, 16, 4, 16);
    PutLe(a, 20, 2, 24);
    // Bytes 0x31 to 0x40, so the id is neither empty nor like one the tools would make.
    for (int i = 0; i < 16; ++i)
        a[24 + i] = char(0x31 + i);
    InsertAttribute(img, RecordOf(img, UserFile(4)), a);
}
// $Quota's $Q loses the entry of owner id 1.
void QuotaDefaultMissing(const std::string& img) {
    // Record 24 is $Quota on a volume made by mkntfs. The way to the first entry is the same as in
    // SiiEntryMissing.
    RawRecord r(img, ReadGeometry(img), 24);
    const size_t root = r.Find(0x90, "$Q");
    ASSERT_NE(root, 0u);
    const size_t v = r.Value(root);
    const size_t entry = v + 16 + Le(r.bytes, v + 16, 4);
    ASSERT_EQ(Le(r.bytes, entry + 16, 4), 1u);
    // The entry keeps its place and length and gets another key, so a lookup of owner id 1 finds
    // nothing while the index can still be walked.
    PutLe(r.bytes, entry + 16, 4, 3);
    ASSERT_TRUE(r.Save());
}

void SecureNotInUse(const std::string& img) {
    NotInUse(img, 9);
}
// $Extend is no directory: rebuilt, its three files are entered again.
void ExtendNotADirectory(const std::string& img) {
    RawRecord r(img, ReadGeometry(img), 11);
    r.bytes[22] = char(uint8_t(r.bytes[22]) & ~2);
    ASSERT_TRUE(r.Save());
}
void LogFileNotInUse(const std::string& img) {
    NotInUse(img, 2);
}
// $MFTMirr's data claims no bytes.
void MirrorOfNoBytes(const std::string& img) {
    RawRecord r(img, ReadGeometry(img), 1);
    const size_t a = r.Find(0x80);
    ASSERT_NE(a, 0u);
    PutLe(r.bytes, a + 48, 8, 0);
    PutLe(r.bytes, a + 56, 8, 0);
    ASSERT_TRUE(r.Save());
}

// Like Damage, with one more field for the system files whose content can be compared with the
// base image.
struct Rebuild {
    const char* what;
    void (*apply)(const std::string& image);
    const char* found;
    const char* repaired;
    int32_t restored;  // a system record whose data ends as on a fresh volume, or -1
};

void PrintTo(const Rebuild& d, std::ostream* os) {
    *os << d.what;
}

// Found and repaired are equal where the check says the same in both modes. The first row differs:
// the look reports that $AttrDef is missing, while with fix the table's data is written too, and
// that later message is the one to wait for.
const Rebuild kRebuild[] = {
    {"$AttrDef not in use", AttrDefNotInUse, "Creating default $AttrDef.",
     "Correcting $AttrDef data.", 4},
    {"$UpCase not in use", UpcaseNotInUse, "Creating default $UpCase.", "Creating default $UpCase.",
     -1},
    {"$AttrDef content", AttrDefContent, "Correcting $AttrDef data.", "Correcting $AttrDef data.",
     4},
    {"object id without entry", ObjectIdWithoutEntry, "Inserting entry 0x", "Inserting entry 0x",
     -1},
    {"$LogFile not in use", LogFileNotInUse, "Creating default $LogFile.",
     "Creating default $LogFile.", -1},
    // ntfsfix compares the new mirror with $MFT.
    {"$MFTMirr of no bytes", MirrorOfNoBytes, "Correcting $MFTMirr data.",
     "Correct boot's MFT copy cluster", -1},
    // The store starts empty: the security pass then gives every file a
    // valid id again.
    {"$Secure not in use", SecureNotInUse, "Creating default $Secure.", "Creating default $Secure.",
     -1},
    {"$Extend no directory", ExtendNotADirectory, "Creating index $I30 in file $Extend.",
     "Creating index $I30 in file $Extend.", -1},
    {"quota default id", QuotaDefaultMissing, "Inserting default quota entry into index 0x18",
     "Inserting default quota entry into index 0x18", -1},
};

class SystemRebuild : public ::testing::TestWithParam<Rebuild> {};

TEST_P(SystemRebuild, FoundWithoutFixRebuiltWithFix) {
    ORV_NTFS_TOOL("mkntfs");
    ORV_NTFS_TOOL("ntfscp");
    ORV_NTFS_TOOL("ntfsls");
    ORV_NTFS_TOOL("ntfscat");
    ORV_NTFS_TOOL("ntfsfix");
    ORV_NTFS_TOOL("ntfsresize");
    ORV_NTFS_TOOL("ntfssecaudit");
    const Rebuild& d = GetParam();
    plat::testing::TempDir dir;
    const std::string img = CopyOf(dir, "rebuild.img");
    // As in SecurityDamage, the sums are of the sound volume and the hash below is of the damaged
    // one.
    std::map<std::string, std::string> sums;
    for (const std::string& f : CheckedFiles())
        sums[f] = CatSha(img, f);
    d.apply(img);
    testing_services::EngineServices env;
    const std::string before = plat::testing::SparseSha256Of(img);
    const Outcome look = Check(env, img, false, SystemFilePasses());
    EXPECT_EQ(look.result, api::kOk) << look.Text();
    EXPECT_EQ(look.status, VOZD::kCheckErrorsLeft) << look.Text();
    EXPECT_TRUE(look.Said(d.found)) << look.Text();
    EXPECT_EQ(look.writes, 0u);
    EXPECT_EQ(plat::testing::SparseSha256Of(img), before) << "a check without fix wrote";

    // ASSERT rather than EXPECT: after a rebuild that failed, the checks below would report its
    // consequences and not its cause.
    const Outcome fix = Check(env, img, true, SystemFilePasses());
    ASSERT_EQ(fix.result, api::kOk) << fix.Text();
    EXPECT_EQ(fix.status, VOZD::kCheckRepaired) << fix.Text();
    EXPECT_TRUE(fix.Said(d.repaired)) << fix.Text();
    const Outcome again = Check(env, img, true, SystemFilePasses());
    EXPECT_EQ(again.result, api::kOk);
    EXPECT_EQ(again.status, VOZD::kCheckClean) << again.Text();

    std::string out;
    EXPECT_TRUE(FixDryClean(img, &out)) << out;
    EXPECT_TRUE(SecAuditClean(img, &out)) << out;
    // A rebuilt record may get new clusters while the old ones stay marked as used. The passes run
    // here do not include the one for the bitmap, so such leaks, and no other complaint, are
    // accepted.
    EXPECT_TRUE(ResizeInfoClean(img, &out) || LeaksOnly(out)) << out;
    for (const std::string& f : CheckedFiles())
        EXPECT_EQ(CatSha(img, f), sums[f]) << f;
    // $Extend's files stay where they are, named in its index.
    EXPECT_EQ(RecordOf(img, "/$Extend/$Quota"), 24u);
    EXPECT_EQ(RecordOf(img, "/$Extend/$ObjId"), 25u);
    EXPECT_EQ(RecordOf(img, "/$Extend/$Reparse"), 26u);
    if (d.restored >= 0) {
        // Reads the file by its record number, so the comparison does not depend on the directory
        // entry. sha256sum puts a file name behind the digest; the first 64 characters are the
        // digest alone.
        auto sha = [](const std::string& image, int32_t n) {
            std::string o;
            RunShellStdout("ntfscat -f -i " + std::to_string(n) + " " + Quote(image) +
                               " 2>/dev/null | sha256sum",
                           &o);
            return o.substr(0, 64);
        };
        EXPECT_EQ(sha(img, d.restored), sha(Pristine(), d.restored));
    }
}

INSTANTIATE_TEST_SUITE_P(Check, SystemRebuild, ::testing::ValuesIn(kRebuild),
                         [](const ::testing::TestParamInfo<Rebuild>& info) {
                             std::string n;
                             for (const char* c = info.param.what; *c != 0; ++c)
                                 n += std::isalnum(uint8_t(*c)) ? *c : '_';
                             return n;
                         });

// mkntfs wrote the table on the volume, so this compares the check's built-in one with an
// independent source. If the two differed, every sound volume would be reported, and the rows that
// expect $AttrDef restored would fail too.
TEST(CheckSystemRebuild, FreshAttrDefIsTheBuiltInTable) {
    ORV_NTFS_TOOL("mkntfs");
    ORV_NTFS_TOOL("ntfscp");
    plat::testing::TempDir dir;
    const std::string img = CopyOf(dir, "attrdef.img");
    testing_services::EngineServices env;
    const Outcome o =
        Check(env, img, false, {[](CCheckNtfs* c, bool* ch) { return c->VerifyAttrDef(ch); }});
    EXPECT_EQ(o.result, api::kOk);
    EXPECT_EQ(o.status, VOZD::kCheckClean) << o.Text();
}

// A creator never runs without fix, never makes $MFT or $Bitmap anew, and
// takes no clusters before the record pass told which are free; each of
// these refusals writes nothing.
TEST(CheckSystemRebuild, CreatorsRefuseWhatTheyMustNotDo) {
    ORV_NTFS_TOOL("mkntfs");
    ORV_NTFS_TOOL("ntfscp");
    plat::testing::TempDir dir;
    const std::string img = CopyOf(dir, "refuse.img");
    const std::string before = plat::testing::SparseSha256Of(img);
    testing_services::EngineServices env;
    // recordPass tells whether the tables are filled before the question is put; want is the
    // answer expected of CanRebuild and of Recreate alike.
    struct Row {
        bool fix;
        bool recordPass;
        uint32_t number;
        Result want;
    };
    // Three groups: without fix the answer is read-only even with the tables filled; with fix and
    // tables, records 0 ($MFT) and 6 ($Bitmap) are still refused; with fix but no tables, the
    // creators that need clusters are refused. Each row fails one condition, so the result shows
    // which one was tested.
    const Row rows[] = {
        {false, true, 3, api::kErrReadOnly},      {false, true, 4, api::kErrReadOnly},
        {false, true, 8, api::kErrReadOnly},      {false, true, 11, api::kErrReadOnly},
        {true, true, 0, api::kErrNotSupported},   {true, true, 6, api::kErrNotSupported},
        {true, false, 1, api::kErrNotSupported},  {true, false, 2, api::kErrNotSupported},
        {true, false, 4, api::kErrNotSupported},  {true, false, 7, api::kErrNotSupported},
        {true, false, 10, api::kErrNotSupported},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE("record " + std::to_string(row.number) + (row.fix ? " fix" : " look") +
                     (row.recordPass ? "" : " before the record pass"));
        Prepared p(env, img, row.fix);
        ASSERT_EQ(p.result, api::kOk);
        if (row.recordPass)
            RecordTables(p.check);
        VOZD::CAutoFileMFTRecord rec(p.check->CreateFileMFTRecord(row.number));
        ASSERT_NE(rec.Get(), nullptr);
        // The record may come without its image, as in RecordTables; Recreate is then given one
        // that has been read.
        if (rec->Image() == nullptr) {
            ASSERT_EQ(rec->Init(row.number), api::kOk);
        }
        EXPECT_EQ(p.check->CanRebuild(row.number), row.want);
        // For $MFT and $Bitmap the question alone is asked; their creators are not called.
        if (row.number != 0 && row.number != 6) {
            EXPECT_EQ(p.check->Recreate(row.number, rec.Get()), row.want);
        }
        // Counts calls to write, so even an attempt that changed no byte would be noticed, which
        // the hash after the loop could not show.
        EXPECT_EQ(p.dev.writeCalls, 0u);
    }
    EXPECT_EQ(plat::testing::SparseSha256Of(img), before);
}

// $Volume rebuilt by its creator into the record as it stands: the volume
// mounts again, keeps its version and ntfs-3g finds it sound.
TEST(CheckSystemRebuild, VolumeRecordIsRebuilt) {
    ORV_NTFS_TOOL("mkntfs");
    ORV_NTFS_TOOL("ntfscp");
    ORV_NTFS_TOOL("ntfsfix");
    ORV_NTFS_TOOL("ntfsresize");
    ORV_NTFS_TOOL("ntfscat");
    plat::testing::TempDir dir;
    const std::string img = CopyOf(dir, "volume.img");
    std::map<std::string, std::string> sums;
    for (const std::string& f : CheckedFiles())
        sums[f] = CatSha(img, f);
    testing_services::EngineServices env;
    {
        Prepared p(env, img, true);
        ASSERT_EQ(p.result, api::kOk);
        VOZD::CAutoFileMFTRecord rec(p.check->CreateFileMFTRecord(3));
        ASSERT_NE(rec.Get(), nullptr);
        if (rec->Image() == nullptr) {
            ASSERT_EQ(rec->Init(3), api::kOk);
        }
        // References to a file hold its sequence number next to its record number. A new number
        // would turn the existing references to $Volume, such as its directory entry, into stale
        // ones, so the rebuild has to keep it.
        const uint16_t sequence = rec->Sequence();
        ASSERT_EQ(p.check->Recreate(3, rec.Get()), api::kOk);
        EXPECT_EQ(rec->Sequence(), sequence);
        // Puts the rebuilt record on the disk before the next pass reads the volume.
        ASSERT_EQ(rec->Flush(nullptr, false), api::kOk);
        // The $ObjId check after it enters the new object id.
        bool changed = false;
        // The record pass's tables as this volume needs them: no other
        // file carries an object id.
        p.check->Info.RecordsChecked = 1;
        ASSERT_EQ(p.check->VerifyExtendedFiles(&changed), api::kOk);
        EXPECT_TRUE(changed);
        // With no passes listed, just the check's closing work is done. The block then ends, so
        // the next check opens the image afresh and sees what really reached it.
        ASSERT_EQ(RunPasses(p.check, {}), api::kOk);
    }
    const Outcome again = Check(env, img, false, SystemFilePasses());
    EXPECT_EQ(again.result, api::kOk) << again.Text();
    EXPECT_EQ(again.status, VOZD::kCheckClean) << again.Text();
    RawRecord r(img, ReadGeometry(img), 3);
    const size_t info = r.Find(0x70);
    ASSERT_NE(info, 0u);
    // In the value of $VOLUME_INFORMATION, byte 8 is the major and byte 9 the minor version. 3 and
    // 1 are what the base image has, so the rebuild must not fall back to another version.
    EXPECT_EQ(uint8_t(r.bytes[r.Value(info) + 8]), 3);
    EXPECT_EQ(uint8_t(r.bytes[r.Value(info) + 9]), 1);
    std::string out;
    EXPECT_TRUE(FixDryClean(img, &out)) << out;
    EXPECT_TRUE(ResizeInfoClean(img, &out)) << out;
    for (const std::string& f : CheckedFiles())
        EXPECT_EQ(CatSha(img, f), sums[f]) << f;
}

// Before version 3.0 every file holds its own descriptor: one missing is
// reported without fix (the pass ends there) and added with it, the
// directory's kind for directories.
TEST(CheckSecurity, OldVolumesGetADescriptorInEveryFile) {
    ORV_NTFS_TOOL("mkntfs");
    ORV_NTFS_TOOL("ntfscp");
    plat::testing::TempDir dir;
    const std::string img = CopyOf(dir, "old.img");
    const Geometry g = ReadGeometry(img);
    // Version 1.2 in $Volume and in its copy in $MFTMirr.
    for (uint64_t base : {g.mftLcn, g.mirrLcn}) {
        RawRecord r(img, g, 3);
        r.offset = base * g.cluster + 3ull * g.record;
        // The constructor read the record from $MFT, so the bytes must be read again from the new
        // place before they are patched and saved there.
        r.bytes = ReadAt(img, r.offset, g.record);
        const size_t info = r.Find(0x70);
        ASSERT_NE(info, 0u);
        r.bytes[r.Value(info) + 8] = 1;
        r.bytes[r.Value(info) + 9] = 2;
        ASSERT_TRUE(r.Save());
    }
    const uint32_t a = RecordOf(img, UserFile(0));
    ASSERT_NE(a, 0u);
    testing_services::EngineServices env;
    const std::string before = plat::testing::SparseSha256Of(img);
    const Outcome look = Check(env, img, false, {Security()});
    EXPECT_EQ(look.result, api::kOk);
    EXPECT_EQ(look.status, VOZD::kCheckErrorsLeft);
    // Many files lack a descriptor, but the look ends at the first. The run with fix below must
    // therefore give more than one such message.
    EXPECT_EQ(look.Count("Insert default security descriptor for file 0x"), 1u) << look.Text();
    EXPECT_EQ(plat::testing::SparseSha256Of(img), before);

    const Outcome fix = Check(env, img, true, {Security()});
    ASSERT_EQ(fix.result, api::kOk) << fix.Text();
    EXPECT_EQ(fix.status, VOZD::kCheckRepaired);
    EXPECT_GT(fix.Count("Insert default security descriptor for file 0x"), 1u);
    EXPECT_EQ(Check(env, img, false, {Security()}).status, VOZD::kCheckClean);
    uint32_t file = 0, folder = 0;
    const uint8_t* f = VOZD::GetPredefinedSD(0, &file);
    const uint8_t* d = VOZD::GetPredefinedSD(1, &folder);
    // An absent descriptor gives an empty string, so the comparisons below fail with a readable
    // difference instead of reading at a wrong offset.
    auto own = [&](uint32_t n) {
        RawRecord r(img, ReadGeometry(img), n);
        const size_t at = r.Find(0x50);
        return at == 0 ? std::string() : r.bytes.substr(r.Value(at), Le(r.bytes, at + 16, 4));
    };
    // Compared byte for byte with the predefined descriptors: 0 selects the one for files, 1 the
    // one for directories.
    EXPECT_EQ(own(a), std::string(reinterpret_cast<const char*>(f), file));
    EXPECT_EQ(own(RecordOf(img, "/d")), std::string(reinterpret_cast<const char*>(d), folder));
}

// A rebuild cut after its k-th write, for every k: the next check with fix
// ends repaired or clean, and ntfs-3g finds the volume sound (clusters the
// old record held may stay marked used until the bitmap pass).
TEST(CheckSystemRebuild, ARebuildCutAtEveryWriteIsFinishedByTheNextRun) {
    ORV_NTFS_TOOL("mkntfs");
    ORV_NTFS_TOOL("ntfscp");
    ORV_NTFS_TOOL("ntfsls");
    ORV_NTFS_TOOL("ntfsfix");
    ORV_NTFS_TOOL("ntfsresize");
    plat::testing::TempDir dir;
    // Two rebuilds of different kinds in one image: a file whose data is written anew and a
    // directory whose index is filled again. The cuts thus fall within each of them and between
    // them.
    const std::string damaged = CopyOf(dir, "cut-base.img");
    AttrDefNotInUse(damaged);
    ExtendNotADirectory(damaged);
    testing_services::EngineServices env;
    uint64_t writes = 0;
    {
        const std::string img = dir / "count.img";
        ASSERT_EQ(RunShell("cp --sparse=always " + Quote(damaged) + " " + Quote(img)), 0);
        const Outcome o = Check(env, img, true, SystemFilePasses());
        ASSERT_EQ(o.result, api::kOk) << o.Text();
        writes = o.writes;
    }
    ASSERT_GT(writes, 2u);
    for (uint64_t k = 0; k < writes; ++k) {
        SCOPED_TRACE("cut after write " + std::to_string(k));
        const std::string img = dir / "cut.img";
        ASSERT_EQ(RunShell("cp --sparse=always " + Quote(damaged) + " " + Quote(img)), 0);
        (void)Check(env, img, true, SystemFilePasses(), k);
        // The leftover of the cut run may be a half-built record, which this run has to recognise
        // and finish without knowing that it was cut.
        const Outcome next = Check(env, img, true, SystemFilePasses());
        EXPECT_EQ(next.result, api::kOk) << next.Text();
        EXPECT_TRUE(next.status == VOZD::kCheckRepaired || next.status == VOZD::kCheckClean)
            << next.status;
        const Outcome last = Check(env, img, false, SystemFilePasses());
        EXPECT_EQ(last.status, VOZD::kCheckClean) << last.Text();
        std::string out;
        EXPECT_TRUE(FixDryClean(img, &out)) << out;
        EXPECT_TRUE(ResizeInfoClean(img, &out) || LeaksOnly(out)) << out;
    }
}

// A break asked for while files are being fixed: after a write the user is
// asked; yes stops the pass, no lets it finish. The next run completes it.
TEST(CheckSecurity, BreakAfterAWriteAsksFirst) {
    ORV_NTFS_TOOL("mkntfs");
    ORV_NTFS_TOOL("ntfscp");
    ORV_NTFS_TOOL("ntfsls");
    testing_services::EngineServices env;
    plat::testing::TempDir dir;
    // The store check's polls of the sink, counted on a sound volume: all
    // polls but the one per record.
    int64_t storePolls = 0;
    {
        Prepared p(env, CopyOf(dir, "count.img"), true);
        ASSERT_EQ(p.result, api::kOk);
        // Large enough that no break is asked for during the count. breakAfter goes down with each
        // poll, so the difference to kMany is the number of polls made: with 300 polls and 256
        // records, storePolls is 44.
        constexpr int64_t kMany = 1 << 30;
        p.sink.breakAfter = kMany;
        bool changed = false;
        ASSERT_EQ(p.check->VerifySecurity(&changed), api::kOk);
        // Must be taken from a volume with nothing to repair, as repairs could add polls. The
        // assertion below fails if the pass no longer polls once per record.
        storePolls = kMany - p.sink.breakAfter - int64_t(p.check->m_UsedRecords);
        ASSERT_GE(storePolls, 0);
    }
    // 6 and 7 are the Windows message box results for Yes and No.
    for (int32_t answer : {6, 7}) {
        SCOPED_TRACE(answer == 6 ? "yes" : "no");
        const std::string img = CopyOf(dir, "break.img");
        ElevenIds(img);
        // Past the store check and the system files, into the user files.
        const uint32_t at = RecordOf(img, UserFile(6));
        ASSERT_NE(at, 0u);
        {
            Prepared p(env, img, true);
            ASSERT_EQ(p.result, api::kOk);
            RecordTables(p.check);
            p.sink.answers.push_back(answer);
            // The store check uses up its polls, then each record takes one, so the break comes at
            // about this file's record. Too small a value would break before the first write, and
            // then there is no change to ask about.
            p.sink.breakAfter = storePolls + int64_t(at);
            bool changed = false;
            const Result r = p.check->VerifySecurity(&changed);
            // One box in either case: after "no" the pass must not ask again for each of the files
            // that remain.
            EXPECT_EQ(p.sink.boxes.size(), 1u);
            if (!p.sink.boxes.empty()) {
                EXPECT_NE(p.sink.boxes[0].find("NTFS was changed"), std::string::npos);
            }
            EXPECT_EQ(r, answer == 6 ? api::kErrCancelled : api::kOk);
            // Holds for the cancelled pass too: files were repaired before the break, and the
            // caller has to learn that the volume was changed.
            EXPECT_TRUE(changed);
        }
        // After "yes" there are files left to repair, so this run ends as repaired. After "no" the
        // pass went to its end, and this run finds nothing.
        const Outcome next = Check(env, img, true, {Security()});
        EXPECT_EQ(next.result, api::kOk);
        EXPECT_EQ(next.status, answer == 6 ? VOZD::kCheckRepaired : VOZD::kCheckClean)
            << next.Text();
    }
}

}  // namespace
