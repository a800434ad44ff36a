// The NTFS check end to end through vozdfs on damaged copies of one filled
// mkntfs volume: without fix the damage is told (status 2, 4 for minor
// errors) and nothing is written; with fix it is repaired (status 3),
// ntfs-3g's and sleuthkit's tools find the volume sound, undamaged files
// read as before, re-linked names are in place and a second check is
// clean. Every row runs again on 8 GiB under a small memory limit, and
// three repairs are cut after each of their writes.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "testing/sha256.h"
#include "vozd/src/ntfs/tests/check_kit_chk.h"

#ifdef VOZDFS_PATH
namespace {

using namespace chk_kit;

constexpr uint64_t kGiB = 1ull << 30;
// The summary's status words, and the exit statuses of fsck that vozdfs
// check answers with.
constexpr int kStatusLeft = 2, kStatusMinor = 4;
constexpr int kExitClean = 0, kExitRepaired = 1, kExitLeft = 4;

std::string Tool() {
    return Quote(VOZDFS_PATH);
}

// Runs `vozdfs check`; its exit status.
int Check(const std::string& img, const std::string& args, std::string* out = nullptr) {
    std::string o;
    const int rc = RunShell(Tool() + " check " + Quote(img) + " " + args + " 2>&1", &o);
    if (out != nullptr)
        *out = o;
    return rc;
}

// Files of the volume: path, size, seed.
struct FileSpec {
    const char* path;
    uint64_t bytes;
    uint32_t seed;
};
const FileSpec kFileSpecs[] = {
    {"/a.bin", 100000, 1},      {"/b.bin", 1 << 20, 2},       {"/c.bin", 300000, 3},
    {"/keep.bin", 20000, 4},    {"/d1/f1.txt", 7000, 5},      {"/d1/f2.txt", 9000, 6},
    {"/d2/other.txt", 5000, 7}, {"/ca/cb/cf/x.txt", 3000, 8},
};
const char* const kDirs[] = {"/d1", "/d2", "/ca", "/ca/cb", "/ca/cb/cf", "/zz"};
constexpr int kZzFiles = 30;  // enough names to put zz's index in a buffer

std::vector<std::string> AllFiles() {
    std::vector<std::string> v;
    for (const auto& f : kFileSpecs)
        v.push_back(f.path);
    return v;
}

bool Fill(const std::string& img) {
    for (const char* d : kDirs)
        if (RunShell(Tool() + " mkdir " + Quote(img) + " " + d) != 0)
            return false;
    for (const auto& f : kFileSpecs)
        if (!ntfs_test::NtfsCopyIn(img, f.path, f.bytes, f.seed))
            return false;
    for (int i = 0; i < kZzFiles; ++i)
        if (!ntfs_test::NtfsCopyIn(img, "/zz/a-rather-long-name-for-an-entry-" + std::to_string(i),
                                   100, 100 + i))
            return false;
    return true;
}

// One filled volume per size, made once per run of the binary.
struct Pristine {
    std::string image;
    std::map<std::string, std::string> sums;
};
const Pristine& Base(uint64_t bytes) {
    static plat::testing::TempDir dir;
    static std::map<uint64_t, Pristine> made;
    auto it = made.find(bytes);
    if (it != made.end())
        return it->second;
    Pristine p;
    p.image = dir / ("base" + std::to_string(bytes >> 30) + ".img");
    ntfs_test::ImageSpec spec;
    spec.bytes = bytes;
    EXPECT_TRUE(ntfs_test::MakeNtfsImage(p.image, spec));
    EXPECT_TRUE(Fill(p.image));
    for (const auto& f : AllFiles())
        p.sums[f] = CatSha(p.image, f);
    return made[bytes] = p;
}

std::string CopyOf(const plat::testing::TempDir& dir, const std::string& from,
                   const std::string& name) {
    const std::string to = dir / name;
    EXPECT_EQ(RunShell("cp --sparse=always " + Quote(from) + " " + Quote(to)), 0);
    return to;
}

// ---------------------------------------------------------------------------
// Raw edits

// The record of `name` in directory `dir` as ntfsls tells it; 0 if none.
uint32_t Num(const std::string& img, const std::string& dir, const std::string& name) {
    std::string out;
    if (RunShellStdout("ntfsls -i -f -p " + Quote(dir) + " " + Quote(img) + " 2>/dev/null", &out) !=
        0)
        return 0;
    size_t at = 0;
    while (at < out.size()) {
        size_t end = out.find('\n', at);
        if (end == std::string::npos)
            end = out.size();
        const std::string line = out.substr(at, end - at);
        const size_t space = line.find_first_not_of(' ');
        const size_t gap = line.find(' ', space);
        if (gap != std::string::npos && line.substr(gap + 1) == name)
            return uint32_t(std::stoul(line.substr(space, gap - space)));
        at = end + 1;
    }
    return 0;
}
uint32_t NumOf(const std::string& img, const std::string& path) {
    const size_t slash = path.rfind('/');
    return Num(img, slash == 0 ? "/" : path.substr(0, slash), path.substr(slash + 1));
}

// A record or index buffer with its update sequence taken out; Save puts
// it back.
struct Fixed {
    std::string image;
    uint64_t offset;
    std::string b;

    Fixed(const std::string& img, uint64_t at, size_t size)
        : image(img), offset(at), b(ReadAt(img, at, size)) {
        const size_t usa = Le(b, 4, 2), count = Le(b, 6, 2);
        for (size_t i = 1; i < count && i * 512 <= b.size(); ++i) {
            b[i * 512 - 2] = b[usa + 2 * i];
            b[i * 512 - 1] = b[usa + 2 * i + 1];
        }
    }
    bool Save() {
        std::string out = b;
        const size_t usa = Le(b, 4, 2), count = Le(b, 6, 2);
        for (size_t i = 1; i < count && i * 512 <= b.size(); ++i) {
            out[usa + 2 * i] = b[i * 512 - 2];
            out[usa + 2 * i + 1] = b[i * 512 - 1];
            out[i * 512 - 2] = b[usa];
            out[i * 512 - 1] = b[usa + 1];
        }
        return WriteAt(image, offset, out);
    }
    size_t Find(uint32_t type, const char* name = nullptr) const {
        size_t at = Le(b, 20, 2);
        while (at + 16 <= b.size()) {
            const uint32_t t = uint32_t(Le(b, at, 4)), len = uint32_t(Le(b, at + 4, 4));
            if (t == 0xFFFFFFFF || len == 0)
                return 0;
            if (t == type) {
                std::string n;
                for (uint8_t i = 0; i < uint8_t(b[at + 9]); ++i)
                    n += b[at + Le(b, at + 10, 2) + 2 * i];
                if ((name == nullptr && n.empty()) || (name != nullptr && n == name))
                    return at;
            }
            at += len;
        }
        return 0;
    }
    size_t Value(size_t attr) const { return attr + Le(b, attr + 20, 2); }
};

Fixed RecordAt(const std::string& img, uint32_t n) {
    const Geometry g = ReadGeometry(img);
    return Fixed(img, g.RecordOffset(n), g.record);
}

std::string Utf16(const std::string& s) {
    std::string w;
    for (char c : s) {
        w += c;
        w += '\0';
    }
    return w;
}

// The LCN of the first run of an attribute as ntfsinfo tells it.
uint64_t FirstLcn(const std::string& img, uint32_t record, uint32_t type,
                  const std::string& name = "") {
    std::vector<ntfs_test::ToolAttr> attrs;
    EXPECT_TRUE(ntfs_test::NtfsInfoRuns(img, record, &attrs));
    for (const auto& a : attrs)
        if (a.type == type && a.name == name && !a.runs.empty())
            return uint64_t(a.runs[0].lcn);
    ADD_FAILURE() << "no runs for record " << record;
    return 0;
}

// The LCN of the first run of a named attribute, read from the record.
uint64_t StreamLcn(const std::string& img, uint32_t record, uint32_t type, const char* name) {
    const Fixed r = RecordAt(img, record);
    const size_t a = r.Find(type, name);
    if (a == 0 || r.b[a + 8] == 0)
        return 0;
    const size_t pairs = a + Le(r.b, a + 32, 2);
    const uint8_t head = uint8_t(r.b[pairs]);
    return Le(r.b, pairs + 1 + (head & 0xF), head >> 4);
}

void FlipBit(const std::string& img, uint64_t byteOffset, int bit, bool set) {
    std::string b = ReadAt(img, byteOffset, 1);
    b[0] = char(set ? uint8_t(b[0]) | (1u << bit) : uint8_t(b[0]) & ~(1u << bit));
    ASSERT_TRUE(WriteAt(img, byteOffset, b));
}
void ClusterBit(const std::string& img, uint64_t cluster, bool set) {
    const Geometry g = ReadGeometry(img);
    FlipBit(img, FirstLcn(img, 6, 0x80) * g.cluster + cluster / 8, int(cluster % 8), set);
}
void RecordBit(const std::string& img, uint32_t record, bool set) {
    const Geometry g = ReadGeometry(img);
    FlipBit(img, FirstLcn(img, 0, 0xB0) * g.cluster + record / 8, int(record % 8), set);
}

// The entry for `name` in the resident $I30 root of a record: its offset,
// 0 when absent.
size_t RootEntry(const Fixed& r, const std::string& name) {
    const size_t root = r.Find(0x90, "$I30");
    if (root == 0)
        return 0;
    const size_t header = r.Value(root) + 16;
    size_t e = header + Le(r.b, header, 4);
    const size_t end = header + Le(r.b, header + 4, 4);
    while (e + 16 <= end) {
        const size_t len = Le(r.b, e + 8, 2);
        if ((Le(r.b, e + 12, 2) & 2) != 0 || len == 0)
            return 0;
        if (size_t(uint8_t(r.b[e + 16 + 64])) == name.size() &&
            r.b.compare(e + 16 + 66, 2 * name.size(), Utf16(name)) == 0)
            return e;
        e += len;
    }
    return 0;
}

void RemoveEntry(const std::string& img, const std::string& path) {
    const size_t slash = path.rfind('/');
    const std::string dir = path.substr(0, slash), name = path.substr(slash + 1);
    Fixed r = RecordAt(img, NumOf(img, dir));
    const size_t e = RootEntry(r, name);
    ASSERT_NE(e, 0u) << path;
    const size_t len = Le(r.b, e + 8, 2);
    const size_t root = r.Find(0x90, "$I30");
    const size_t header = r.Value(root) + 16;
    const size_t used = Le(r.b, 24, 4);
    r.b.erase(e, len);
    r.b.insert(used - len, std::string(len, '\0'));
    PutLe(r.b, header + 4, 4, Le(r.b, header + 4, 4) - len);
    PutLe(r.b, header + 8, 4, Le(r.b, header + 8, 4) - len);
    PutLe(r.b, root + 16, 4, Le(r.b, root + 16, 4) - len);
    PutLe(r.b, root + 4, 4, Le(r.b, root + 4, 4) - len);
    PutLe(r.b, 24, 4, used - len);
    ASSERT_TRUE(r.Save());
}

uint64_t RefOf(const std::string& img, uint32_t n) {
    return uint64_t{n} | Le(RecordAt(img, n).b, 16, 2) << 48;
}

// The first run of `from`'s $DATA is pointed at the first cluster of
// `to`'s.
void ShareRun(const std::string& img, const std::string& from, const std::string& to) {
    const uint64_t target = FirstLcn(img, NumOf(img, to), 0x80);
    Fixed r = RecordAt(img, NumOf(img, from));
    const size_t d = r.Find(0x80);
    ASSERT_NE(d, 0u);
    const size_t pairs = d + Le(r.b, d + 0x20, 2);
    const uint8_t h = uint8_t(r.b[pairs]);
    const int lb = h & 0xF, ob = h >> 4;
    ASSERT_LT(target, uint64_t{1} << (8 * ob - 1));
    PutLe(r.b, pairs + 1 + lb, ob, target);
    ASSERT_TRUE(r.Save());
}

// ---------------------------------------------------------------------------
// Damage

void TornRecord(const std::string& img) {
    RawRecord r(img, ReadGeometry(img), NumOf(img, "/c.bin"));
    r.bytes[510] = char(uint8_t(r.bytes[510]) ^ 0xFF);
    ASSERT_TRUE(r.Save());
}

void DuplicateInstances(const std::string& img) {
    Fixed r = RecordAt(img, NumOf(img, "/c.bin"));
    const size_t si = r.Find(0x10), data = r.Find(0x80);
    ASSERT_NE(si, 0u);
    ASSERT_NE(data, 0u);
    PutLe(r.b, data + 14, 2, Le(r.b, si + 14, 2));
    ASSERT_TRUE(r.Save());
}

void WrongFirstFree(const std::string& img) {
    Fixed r = RecordAt(img, NumOf(img, "/c.bin"));
    PutLe(r.b, 24, 4, Le(r.b, 24, 4) + 8);
    ASSERT_TRUE(r.Save());
}

void DuplicatedName(const std::string& img) {
    Fixed r = RecordAt(img, NumOf(img, "/keep.bin"));
    const size_t fn = r.Find(0x30);
    ASSERT_NE(fn, 0u);
    const size_t len = Le(r.b, fn + 4, 4), used = Le(r.b, 24, 4);
    ASSERT_LE(used + len, Le(r.b, 28, 4));
    std::string copy = r.b.substr(fn, len);
    const uint64_t instance = Le(r.b, 40, 2);
    PutLe(copy, 14, 2, instance);
    PutLe(r.b, 40, 2, instance + 1);
    r.b.insert(fn + len, copy);
    r.b.resize(r.b.size() - len);
    PutLe(r.b, 24, 4, used + len);
    ASSERT_TRUE(r.Save());
}

// The last entry of zz's first index buffer points down at that buffer.
void IndexLoop(const std::string& img) {
    const Geometry g = ReadGeometry(img);
    const uint64_t lcn = StreamLcn(img, NumOf(img, "/zz"), 0xA0, "$I30");
    ASSERT_NE(lcn, 0u);
    Fixed x(img, lcn * g.cluster, 4096);
    ASSERT_EQ(x.b.compare(0, 4, "INDX"), 0);
    const size_t header = 24;
    size_t e = header + Le(x.b, header, 4);
    const size_t used = Le(x.b, header + 4, 4);
    while ((Le(x.b, e + 12, 2) & 2) == 0) {
        ASSERT_NE(Le(x.b, e + 8, 2), 0u);
        e += Le(x.b, e + 8, 2);
    }
    ASSERT_EQ(Le(x.b, e + 8, 2), 16u);
    ASSERT_LE(used + 8, Le(x.b, header + 8, 4));
    PutLe(x.b, e + 12, 2, Le(x.b, e + 12, 2) | 1);
    PutLe(x.b, e + 8, 2, 24);
    PutLe(x.b, e + 16, 8, 0);
    PutLe(x.b, header + 4, 4, used + 8);
    ASSERT_TRUE(x.Save());
}

void SdsGarbage(const std::string& img) {
    const Geometry g = ReadGeometry(img);
    // The hash in the header of the first descriptor.
    ASSERT_TRUE(WriteAt(img, StreamLcn(img, 9, 0x80, "$SDS") * g.cluster, "\x5a\xa5\x5a\xa5"));
}

// The first $SII key 0x100 becomes 0x90: 0x100 has no entry, 0x90 no
// descriptor.
void SiiEntryMissing(const std::string& img) {
    Fixed r = RecordAt(img, 9);
    const size_t root = r.Find(0x90, "$SII");
    ASSERT_NE(root, 0u);
    const size_t v = r.Value(root);
    const size_t entry = v + 16 + Le(r.b, v + 16, 4);
    ASSERT_EQ(Le(r.b, entry + 16, 4), 0x100u);
    PutLe(r.b, entry + 16, 4, 0x90);
    ASSERT_TRUE(r.Save());
}

void UsedClusterClear(const std::string& img) {
    ClusterBit(img, FirstLcn(img, NumOf(img, "/b.bin"), 0x80) + 3, false);
}
void FreeClusterSet(const std::string& img) {
    const Geometry g = ReadGeometry(img);
    ClusterBit(img, g.totalSectors * g.sector / g.cluster - 1000, true);
}
void MftBitClear(const std::string& img) {
    RecordBit(img, NumOf(img, "/c.bin"), false);
}

void LinkCountOff(const std::string& img) {
    Fixed r = RecordAt(img, NumOf(img, "/keep.bin"));
    PutLe(r.b, 18, 2, Le(r.b, 18, 2) + 1);
    ASSERT_TRUE(r.Save());
}

// $MFT's initialized size ends inside the system records, before every
// user file.
void MftValidShort(const std::string& img) {
    const Geometry g = ReadGeometry(img);
    RawRecord zero(img, g, 0);
    const size_t data = zero.Find(0x80);
    ASSERT_NE(data, 0u);
    PutLe(zero.bytes, data + 0x38, 8, uint64_t{9} * g.record);
    ASSERT_TRUE(zero.Save());
}

// A link count past the name check's limit on a file with one name, whose
// directory entry also lost the hidden flag its file carries.
void LinkCountHuge(const std::string& img) {
    Fixed r = RecordAt(img, NumOf(img, "/keep.bin"));
    PutLe(r.b, 18, 2, 65534);
    const size_t si = r.Find(0x10);
    ASSERT_NE(si, 0u);
    const size_t attrib = si + Le(r.b, si + 20, 2) + 32;
    PutLe(r.b, attrib, 4, Le(r.b, attrib, 4) | 0x2);
    ASSERT_TRUE(r.Save());
}

void RemovedEntry(const std::string& img) {
    RemoveEntry(img, "/d2/other.txt");
}

void FreedDirectory(const std::string& img) {
    const uint32_t d1 = NumOf(img, "/d1");
    ASSERT_NE(d1, 0u);
    Fixed r = RecordAt(img, d1);
    PutLe(r.b, 22, 2, Le(r.b, 22, 2) & ~uint64_t{1});
    ASSERT_TRUE(r.Save());
    RecordBit(img, d1, false);
}

// ca and cb list each other: cb's entry for cf names ca, whose name says
// it lives in cb.
void DirectoryCycle(const std::string& img) {
    const uint32_t caN = NumOf(img, "/ca"), cbN = NumOf(img, "/ca/cb");
    const uint64_t ca = RefOf(img, caN), cb = RefOf(img, cbN);
    Fixed r = RecordAt(img, cbN);
    const size_t e = RootEntry(r, "cf");
    ASSERT_NE(e, 0u);
    PutLe(r.b, e, 8, ca);
    r.b.replace(e + 16 + 66, 4, Utf16("ca"));
    ASSERT_TRUE(r.Save());
    Fixed a = RecordAt(img, caN);
    const size_t fn = a.Find(0x30);
    ASSERT_NE(fn, 0u);
    PutLe(a.b, a.Value(fn), 8, cb);
    ASSERT_TRUE(a.Save());
}

// On a directory: ntfscp writes files of the short standard information.
void InvalidSecurityId(const std::string& img) {
    Fixed r = RecordAt(img, NumOf(img, "/d2"));
    const size_t si = r.Find(0x10);
    ASSERT_NE(si, 0u);
    ASSERT_GE(Le(r.b, si + 16, 4), 72u);
    PutLe(r.b, r.Value(si) + 52, 4, 0x7777);
    ASSERT_TRUE(r.Save());
}

// A free record between the used ones becomes an extension record of
// a.bin that a.bin does not list.
void OrphanExtension(const std::string& img) {
    const Geometry g = ReadGeometry(img);
    const uint32_t base = NumOf(img, "/a.bin");
    uint32_t n = 0;
    for (uint32_t i = 32; i < 256 && n == 0; ++i) {
        RawRecord r(img, g, i);
        if (r.bytes.compare(0, 4, "FILE") == 0 && (uint8_t(r.bytes[22]) & 1) == 0)
            n = i;
    }
    ASSERT_NE(n, 0u) << "no initialised free record";
    RawRecord host(img, g, base);
    std::string b = host.bytes;
    const size_t first = Le(b, 20, 2);
    PutLe(b, first, 4, 0xFFFFFFFF);
    PutLe(b, first + 4, 4, 0);
    PutLe(b, 24, 4, first + 8);
    PutLe(b, 32, 8, uint64_t(base) | Le(host.bytes, 16, 2) << 48);
    PutLe(b, 22, 2, 1);
    PutLe(b, 18, 2, 0);
    PutLe(b, 44, 4, n);
    ASSERT_TRUE(WriteAt(img, g.RecordOffset(n), b));
    RecordBit(img, n, true);
}

struct Row {
    const char* what;
    void (*apply)(const std::string&);
    int found = kStatusLeft;  // status without fix
    // Files whose content the repair may change (the damaged ones).
    std::vector<std::string> damaged = {};
    // Files that must read after the repair as they did after the damage.
    std::vector<std::string> sameAfter = {};
    // Files found under another path after the repair: old, new.
    std::vector<std::pair<std::string, std::string>> moved = {};
    // The repair is also cut after each of its writes.
    bool cut = false;
};

void PrintTo(const Row& r, std::ostream* os) {
    *os << r.what;
}
std::string RowName(const ::testing::TestParamInfo<Row>& i) {
    std::string n;
    for (const char* p = i.param.what; *p != '\0'; ++p)
        n += std::isalnum(uint8_t(*p)) ? *p : '_';
    return n;
}

const Row kRows[] = {
    {"torn record", TornRecord, kStatusLeft, {"/c.bin"}},
    {"duplicate instance tags", DuplicateInstances},
    {"wrong first free offset", WrongFirstFree},
    {"duplicated $FILE_NAME", DuplicatedName},
    {"INDX loop", IndexLoop},
    {"$SDS garbage", SdsGarbage},
    {"missing $SII entry", SiiEntryMissing},
    {"shared run, later record second",
     [](const std::string& img) { ShareRun(img, "/c.bin", "/b.bin"); },
     kStatusLeft,
     {"/c.bin"},
     {"/b.bin", "/c.bin"},
     {},
     true},
    {"shared run, earlier record first",
     [](const std::string& img) { ShareRun(img, "/a.bin", "/c.bin"); },
     kStatusLeft,
     {"/a.bin"},
     {"/a.bin", "/c.bin"}},
    {"used cluster clear in $Bitmap", UsedClusterClear, kStatusLeft},
    {"free cluster set in $Bitmap", FreeClusterSet, kStatusLeft},
    {"record bit clear in $MFT's bitmap", MftBitClear},
    {"link count off by one", LinkCountOff, kStatusMinor},
    {"removed entry", RemovedEntry, kStatusLeft, {}, {}, {}, true},
    {"$MFT valid size short", MftValidShort, kStatusLeft, {}, {}, {}, true},
    {"link count past the name check", LinkCountHuge, kStatusMinor},
    {"freed directory",
     FreedDirectory,
     kStatusLeft,
     {},
     {},
     {{"/d1/f1.txt", "/found.000/dir000.chk/f1.txt"},
      {"/d1/f2.txt", "/found.000/dir000.chk/f2.txt"}},
     true},
    // Nothing leads from the root into the cycle any more (the root's entry
    // for ca disagrees with ca's name): ca goes lost with its subtree.
    {"directory cycle",
     DirectoryCycle,
     kStatusLeft,
     {},
     {},
     {{"/ca/cb/cf/x.txt", "/found.000/dir000.chk/cb/cf/x.txt"}}},
    {"invalid security id", InvalidSecurityId},
    {"orphan extension record", OrphanExtension},
};

// Names of the volume as `ntfsls -R` lists them, as full paths.
std::set<std::string> ToolNames(const std::string& img) {
    std::string out;
    RunShellStdout("ntfsls -R -f " + Quote(img) + " 2>/dev/null", &out);
    std::set<std::string> names;
    std::string dir = "/";
    size_t at = 0;
    while (at < out.size()) {
        size_t end = out.find('\n', at);
        if (end == std::string::npos)
            end = out.size();
        std::string line = out.substr(at, end - at);
        at = end + 1;
        if (line.empty())
            continue;
        if (line.back() == ':' && line[0] == '/') {
            dir = line.substr(0, line.size() - 1);
            if (dir.back() != '/')
                dir += '/';
            continue;
        }
        names.insert(dir + line);
    }
    return names;
}

// What the independent tools say of a repaired volume; empty when sound.
std::string ToolVerdicts(const std::string& img) {
    std::string out, all;
    if (!FixDryClean(img, &out))
        all += "ntfsfix -n: " + out + "\n";
    if (!ResizeInfoClean(img, &out))
        all += "ntfsresize --info: " + out + "\n";
    if (plat::testing::HaveTool("ntfssecaudit") &&
        RunShell("ntfssecaudit -a " + Quote(img) + " 2>&1", &out) != 0)
        all += "ntfssecaudit -a: " + out.substr(0, 2000) + "\n";
    if (plat::testing::HaveTool("fls")) {
        const int rc = RunShell("fls -r -f ntfs " + Quote(img) + " 2>&1 >/dev/null", &out);
        if (rc != 0 || !out.empty())
            all += "fls -r: " + out + "\n";
    }
    return all;
}

// `path` or, when `anyFolder`, a path under a found.NNN folder whose
// content is `sum`: a repair cut short leaves a folder of lost files that
// the next check keeps, makes its own beside it, and names a lone lost
// file filNNN.chk.
std::string WhereNow(const std::string& img, const std::set<std::string>& names,
                     const std::string& path, bool anyFolder, const std::string& sum) {
    if (!anyFolder || names.count(path) != 0)
        return path;
    for (const auto& n : names)
        if (n.rfind("/found.", 0) == 0 && n.find(".chk") != std::string::npos &&
            CatSha(img, n) == sum)
            return n;
    return path;
}

void ExpectRepaired(const Row& row, const std::string& img, const Pristine& base,
                    const std::map<std::string, std::string>& damagedSums, bool anyFolder = false) {
    EXPECT_EQ(ToolVerdicts(img), "");
    auto listed = [&](const std::vector<std::string>& v, const std::string& f) {
        return std::find(v.begin(), v.end(), f) != v.end();
    };
    const std::set<std::string> names = ToolNames(img);
    for (const auto& f : AllFiles()) {
        std::string now = f;
        for (const auto& [from, to] : row.moved)
            if (from == f)
                now = WhereNow(img, names, to, anyFolder, base.sums.at(f));
        if (listed(row.sameAfter, f)) {
            EXPECT_EQ(CatSha(img, now), damagedSums.at(f)) << f;
        } else if (!listed(row.damaged, f)) {
            EXPECT_EQ(CatSha(img, now), base.sums.at(f)) << f;
        }
        if (!listed(row.damaged, f)) {
            EXPECT_EQ(names.count(now), 1u) << now;
        }
    }
    EXPECT_EQ(Check(img, ""), kExitClean) << "a second check";
}

void RunRow(const Row& row, uint64_t bytes, const std::string& args) {
    const Pristine& base = Base(bytes);
    plat::testing::TempDir dir;
    const std::string img = CopyOf(dir, base.image, "row.img");
    row.apply(img);
    if (::testing::Test::HasFatalFailure())
        return;
    std::map<std::string, std::string> damagedSums;
    for (const auto& f : row.sameAfter)
        damagedSums[f] = CatSha(img, f);
    const std::string before = plat::testing::SparseSha256Of(img);
    std::string out;
    EXPECT_EQ(Check(img, args, &out), kExitLeft) << out;
    EXPECT_NE(out.find("status: " + std::to_string(row.found) + "\n"), std::string::npos) << out;
    EXPECT_EQ(plat::testing::SparseSha256Of(img), before) << "a check without fix wrote";
    EXPECT_EQ(Check(img, "--fix " + args, &out), kExitRepaired) << out;
    ExpectRepaired(row, img, base, damagedSums);
}

class E2eDamage : public ::testing::TestWithParam<Row> {};

TEST_P(E2eDamage, ToldWithoutFixRepairedWithFix) {
    ORV_REQUIRE_TOOL("mkntfs", "ntfscp", "ntfscat", "ntfsls", "ntfsinfo", "ntfsfix", "ntfsresize");
    RunRow(GetParam(), 2 * kGiB, "");
}

INSTANTIATE_TEST_SUITE_P(Check, E2eDamage, ::testing::ValuesIn(kRows), RowName);

std::vector<Row> CutRows() {
    std::vector<Row> v;
    for (const Row& r : kRows)
        if (r.cut)
            v.push_back(r);
    return v;
}

class E2eDamageBig : public ::testing::TestWithParam<Row> {};

TEST_P(E2eDamageBig, SameStatusesUnderAMemoryLimit) {
    ORV_REQUIRE_TOOL("mkntfs", "ntfscp", "ntfscat", "ntfsls", "ntfsinfo", "ntfsfix", "ntfsresize");
    RunRow(GetParam(), 8 * kGiB, "--memory 8192");
}

INSTANTIATE_TEST_SUITE_P(Check, E2eDamageBig, ::testing::ValuesIn(kRows), RowName);

// The summary's line of files and their bytes.
std::string FilesLine(const std::string& out) {
    const size_t at = out.find(" files.\n");
    if (at == std::string::npos)
        return "";
    const size_t from = out.rfind('\n', at);
    return out.substr(from == std::string::npos ? 0 : from + 1, at - from);
}

// Clean volumes stay untouched; a memory limit changes no total of the
// summary (the further windows walk the records again).
TEST(E2eCheck, FilledVolumesAreCleanWithAndWithoutFix) {
    ORV_REQUIRE_TOOL("mkntfs", "ntfscp", "ntfscat", "ntfsls", "ntfsinfo");
    std::map<uint64_t, std::string> files;
    for (const auto& [bytes, args] : std::vector<std::pair<uint64_t, std::string>>{
             {2 * kGiB, ""}, {8 * kGiB, ""}, {8 * kGiB, "--memory 8192"}}) {
        SCOPED_TRACE(std::to_string(bytes >> 30) + " GiB " + args);
        plat::testing::TempDir dir;
        const std::string img = CopyOf(dir, Base(bytes).image, "clean.img");
        const std::string before = plat::testing::SparseSha256Of(img);
        std::string out;
        EXPECT_EQ(Check(img, args, &out), kExitClean) << out;
        EXPECT_NE(FilesLine(out), "") << out;
        if (files.count(bytes) == 0)
            files[bytes] = FilesLine(out);
        EXPECT_EQ(FilesLine(out), files[bytes]);
        EXPECT_EQ(Check(img, "--fix " + args, &out), kExitClean) << out;
        EXPECT_EQ(plat::testing::SparseSha256Of(img), before);
    }
    // Only the files put there count, by their clusters (the 30 small ones
    // of /zz are resident): the metadata files are the system's, and
    // $BadClus's sparse $Bad, as long as the volume, is nobody's.
    EXPECT_EQ(files[2 * kGiB], "      1472 KB in 38 ");
}

// A repair cut after its k-th write, for every k: the next check with fix
// finishes it (3) or finds nothing left (0), and the undamaged files read
// as they did.
class E2eCut : public ::testing::TestWithParam<Row> {};

TEST_P(E2eCut, TheNextCheckFinishesARepairCutAtEveryWrite) {
    ORV_REQUIRE_TOOL("mkntfs", "ntfscp", "ntfscat", "ntfsls", "ntfsinfo", "ntfsfix", "ntfsresize");
    const Row& row = GetParam();
    const Pristine& base = Base(2 * kGiB);
    plat::testing::TempDir dir;
    const std::string damaged = CopyOf(dir, base.image, "damaged.img");
    row.apply(damaged);
    ASSERT_FALSE(HasFatalFailure());
    std::map<std::string, std::string> damagedSums;
    for (const auto& f : row.sameAfter)
        damagedSums[f] = CatSha(damaged, f);
    for (uint64_t k = 1;; ++k) {
        SCOPED_TRACE("cut after write " + std::to_string(k));
        const std::string img = CopyOf(dir, damaged, "cut.img");
        std::string out;
        const int rc = Check(img, "--fix --cut-after " + std::to_string(k), &out);
        ASSERT_TRUE(rc == 99 || rc == kExitRepaired) << rc << "\n" << out;
        if (rc != 99) {
            EXPECT_GT(k, 1u) << "the repair wrote nothing";
            break;
        }
        const int next = Check(img, "--fix", &out);
        EXPECT_TRUE(next == kExitRepaired || next == kExitClean) << next << "\n" << out;
        ExpectRepaired(row, img, base, damagedSums, true);
        if (HasFailure())
            break;
        ASSERT_LT(k, 2000u);
    }
}

INSTANTIATE_TEST_SUITE_P(Check, E2eCut, ::testing::ValuesIn(CutRows()), RowName);

}  // namespace
#endif
