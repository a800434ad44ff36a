// The archive volume: creating, opening, header copies and updates.
#include "archive/hd_archive.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdlib>
#include <memory>

#include "archive/testing/arc_support.h"
#include "testing/sha256.h"
#include "testing/tools.h"

// Runs CHDArchive on real files in a temporary folder and checks three views against one another:
// the bytes on disk, the header the object shows, and what the read calls return. The fixture's
// Create and Open build a reference and parameters for one path and make one call; tests that need
// other settings or a longer-lived object build these by hand. Where reading must leave a file
// alone, SHA-256 sums from before and after are compared. Headers are byte vectors viewed as
// IMGHDR and patched by offset, so the tests depend on the record sizes asserted here.
static_assert(sizeof(IMGHDR) == 1240);
static_assert(sizeof(imgblk_) == 95);
static_assert(sizeof(archprms_) == 64);
static_assert(sizeof(arcdiskinfo_) == 1553);

namespace {

using arctest::MakeHeader;
using arctest::MakeParams;
using arctest::MakeRef;
using arctest::ReadAll;
using arctest::Volumes;
using arctest::WriteAll;
using plat::testing::Sha256Of;
using plat::testing::TempDir;

// Gives a view into the vector, not a copy: it holds only while the vector lives and is not
// resized. The size is not checked, so at least 1240 bytes must be there before a field is read.
const IMGHDR* Hdr(const std::vector<uint8_t>& b) {
    return reinterpret_cast<const IMGHDR*>(b.data());
}

// The headers handed out by OpenArchive and ReadHeader belong to the caller and are released with
// free, so a plain unique_ptr, which uses delete, would not match them.
struct Freed {
    void operator()(IMGHDR* h) const { std::free(h); }
};
using HeaderCopy = std::unique_ptr<IMGHDR, Freed>;

class HdArchiveTest : public ::testing::Test {
protected:
    std::string Path(const std::string& name) { return m_tmp / name; }

    // Creates an archive of a header only (and closes it).
    uint32_t Create(const std::string& path, const std::vector<uint8_t>& header,
                    const char* key = nullptr, uint8_t level = 0) {
        // The parameters are built from a raw pointer into this buffer, so it stays in a named
        // local that outlives the call.
        auto ref = MakeRef(path);
        archprms_ p = MakeParams(reinterpret_cast<imgref_*>(ref.data()), &m_volumes, level, key);
        // The object is destroyed on return, so a test that reads the path afterwards sees the
        // file as the destructor left it.
        CHDArchive arc;
        return arc.CreateArchive(&p, reinterpret_cast<const IMGHDR*>(header.data()), nullptr,
                                 nullptr);
    }

    // Opens read-only on an object the caller owns, so that its state can be examined after a
    // failure too. An archive whose GUID equals `excluded` is refused.
    uint32_t Open(CHDArchive* arc, const std::string& path, const char* key = nullptr,
                  const ARCHIV_GUID* excluded = nullptr) {
        auto ref = MakeRef(path);
        archprms_ p = MakeParams(reinterpret_cast<imgref_*>(ref.data()), &m_volumes, 0, key);
        p.readOnly = 1;
        return arc->OpenArchive(&p, nullptr, nullptr, excluded, 0);
    }

    TempDir m_tmp;
    Volumes m_volumes;
};

TEST_F(HdArchiveTest, CreatedHeaderAsStoredAndReadBack) {
    // The arguments are a header of 4096 bytes, a variable area of 600 and, as the fourth, the
    // block size: 4096 is 2 to the power 12, hence the block shift of 12 expected below.
    auto header = MakeHeader(4096, 600, 16, 4096);
    auto* given = reinterpret_cast<IMGHDR*>(header.data());
    given->firstSector = 12345;  // a kept range starts at 0 in the stored header
    // The given 0x62 becomes 0x03 in the file: 0x60 is cleared, 0x02 is kept and 0x01 is added by
    // the create.
    given->partFlags = 0x60 | 0x02;
    const std::string path = Path("sub/dir/a.vbf");
    ASSERT_EQ(Create(path, header, nullptr, 6), 0u);

    auto stored = ReadAll(path);
    // Guards the view and the comparisons below, which read up to byte 4096 of the vector.
    ASSERT_GE(stored.size(), 4096u);
    const IMGHDR* h = Hdr(stored);
    EXPECT_EQ(std::memcmp(h->magic, "VImg", 4), 0);
    EXPECT_EQ(h->version, 0x30001u);
    EXPECT_EQ(h->headerLength, 4096u);
    EXPECT_EQ(h->level, 6);
    EXPECT_EQ(h->archFlags & 0x03, 0x01) << "compressed, not encrypted";
    EXPECT_EQ(h->partFlags, 0x03) << "first part set, reference bits cleared, others kept";
    EXPECT_EQ(h->firstSector, 0u);
    EXPECT_NE(h->guid, 0u);
    // The variable area starts right behind the fixed 1240 bytes and, without a key, is stored
    // just as it was given.
    EXPECT_EQ(std::memcmp(stored.data() + 1240, header.data() + 1240, 600), 0);

    CHDArchive arc;
    auto oref = MakeRef(path);
    archprms_ op = MakeParams(reinterpret_cast<imgref_*>(oref.data()), &m_volumes);
    op.readOnly = 1;
    IMGHDR* given_out = nullptr;
    ASSERT_EQ(arc.OpenArchive(&op, &given_out, nullptr, nullptr, 0), 0u);
    // Takes ownership before the first check that can leave the test, so the header is freed on
    // that path as well.
    HeaderCopy out(given_out);
    ASSERT_NE(given_out, nullptr);
    EXPECT_EQ(std::memcmp(given_out, stored.data(), 4096), 0) << "the header out of the open";
    EXPECT_EQ(arc.GetImageGUID(), h->guid);
    EXPECT_EQ(arc.BlockShift(), 12u);
    // ReadHeader hands out a separate allocation on top of the one from the open, so each of the
    // two needs its own owner.
    IMGHDR* copy = nullptr;
    ASSERT_EQ(arc.ReadHeader(&copy), 0u);
    HeaderCopy owned(copy);
    EXPECT_EQ(std::memcmp(copy, stored.data(), 4096), 0);
    // A null destination is accepted and reported as success.
    EXPECT_EQ(arc.ReadHeader(nullptr), 0u);

    // A second create or open on the same object is refused.
    auto ref = MakeRef(Path("b.vbf"));
    archprms_ p = MakeParams(reinterpret_cast<imgref_*>(ref.data()), &m_volumes);
    // The path is new and the header was good enough for the first create, so the refusal comes
    // from the object already holding an archive.
    EXPECT_EQ(arc.CreateArchive(&p, reinterpret_cast<IMGHDR*>(header.data()), nullptr, nullptr),
              kNaOpenFailed);
    EXPECT_EQ(arc.OpenArchive(&p, nullptr, nullptr, nullptr, 0), kNaOpenFailed);
}

// Each bad field is set back before the next case, so every refusal has a single cause. The same
// object is used throughout, which also shows that a refused create does not spoil it for the
// last, good one.
TEST_F(HdArchiveTest, CreateRefusesBadArguments) {
    auto ref = MakeRef(Path("x.vbf"));
    archprms_ p = MakeParams(reinterpret_cast<imgref_*>(ref.data()), &m_volumes);
    auto header = MakeHeader();
    auto* h = reinterpret_cast<IMGHDR*>(header.data());
    CHDArchive arc;
    EXPECT_EQ(arc.CreateArchive(nullptr, h, nullptr, nullptr), kNaBadParam);
    EXPECT_EQ(arc.CreateArchive(&p, nullptr, nullptr, nullptr), kNaBadParam);
    // One byte less than the fixed part of 1240.
    h->headerLength = 1239;
    EXPECT_EQ(arc.CreateArchive(&p, h, nullptr, nullptr), kNaBadParam);
    h->headerLength = 4096;
    // 1240 + 4000 = 5240, which is already past the header length of 4096.
    h->varLength = 4000;  // no room left for the tail
    EXPECT_EQ(arc.CreateArchive(&p, h, nullptr, nullptr), kNaBadParam);
    h->varLength = 600;
    h->refCount = 2;  // records that are not there
    EXPECT_EQ(arc.CreateArchive(&p, h, nullptr, nullptr), kNaBadParam);
    h->refCount = 0;
    // The volume callbacks now fail with this code, and the create must pass it on unchanged
    // rather than turn it into one of its own.
    m_volumes.createFailsWith = 0x20091;
    EXPECT_EQ(arc.CreateArchive(&p, h, nullptr, nullptr), 0x20091u);
    EXPECT_EQ(arc.GetHeader(), nullptr) << "a failed create leaves the object empty";
    m_volumes.createFailsWith = 0;
    EXPECT_EQ(arc.CreateArchive(&p, h, nullptr, nullptr), 0u);
}

// Starts each case from the bytes of a good archive, changes one thing, and checks the code
// returned, the state of the object and that the file was not altered.
TEST_F(HdArchiveTest, OpenRefusesWhatIsNotAnArchive) {
    const std::string good = Path("good.vbf");
    ASSERT_EQ(Create(good, MakeHeader(4096, 600, 16)), 0u);
    const auto bytes = ReadAll(good);
    const std::string tinyPath = Path("tiny.vbf");
    // A header of the smallest length, with no variable area. The normal one states a length of
    // 4096, so cut to 1240 bytes it would contradict itself; this one still agrees with its file.
    ASSERT_EQ(Create(tinyPath, MakeHeader(1240, 0, 0)), 0u);
    const auto tiny = ReadAll(tinyPath);
    ASSERT_GE(tiny.size(), 1240u);
    ARCHIV_GUID guid = Hdr(bytes)->guid;

    struct Case {
        const char* what;
        size_t cut;  // 0: keep the whole file
        size_t at;
        std::vector<uint8_t> put;
        uint32_t expected;
        bool excludeOwnGuid = false;
        bool fromTiny = false;
    };
    // Spells a number in the byte order of the file, lowest byte first: 0x3FFFF becomes FF FF 03
    // 00.
    auto le32 = [](uint32_t v) {
        return std::vector<uint8_t>{uint8_t(v), uint8_t(v >> 8), uint8_t(v >> 16),
                                    uint8_t(v >> 24)};
    };
    // The offsets are those of the stored header: 4 version, 12 header length, 37 reference count,
    // 48 length of the variable area, 236 length of the reserved tail, 240 sector shift. A
    // variable area of 5000 ends at 6240, past 4096. The tail of 0xFFFFFF00 is chosen to catch a
    // sum in 32 bits: 1240 + 600 + 0xFFFFFF00 wraps round to 1584, which would seem to fit.
    const Case cases[] = {
        {"a file of 1239 bytes", 1239, 0, {}, kNaBadArchive},
        {"exactly the fixed part", 1240, 0, {}, 0, false, true},
        {"an empty file", 1, 0, {}, kNaBadArchive},
        {"magic", 0, 0, {'V', 'I', 'm', 'h'}, kNaBadArchive},
        {"version 0x3FFFF opens", 0, 4, le32(0x3FFFF), 0},
        {"version 0x40000", 0, 4, le32(0x40000), kNaBadVersion},
        {"header length below the fixed part", 0, 12, le32(1000), kNaBadArchive},
        {"header length of 3 GiB", 0, 12, le32(0xC0000000), kNaBadArchive},
        {"variable area past the header", 0, 48, le32(5000), kNaBadArchive},
        {"reserved tail past the header", 0, 236, le32(0xFFFFFF00), kNaBadArchive},
        {"a reference count with no records", 0, 37, {3}, kNaBadArchive},
        {"sector shift of 40", 0, 240, {40}, kNaBadArchive},
        {"its own GUID excluded", 0, 0, {}, kNaBaseOpenFailed, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto b = c.fromTiny ? tiny : bytes;
        if (c.cut != 0) {
            b.resize(c.cut);
        }
        // Since a cut of 0 means the whole file, a cut of 1 stands for the empty one.
        if (c.cut == 1) {
            b.clear();
        }
        // With nothing to put this copies no bytes at offset 0, which is valid for the empty
        // vector too.
        std::copy(c.put.begin(), c.put.end(), b.begin() + long(c.at));
        const std::string path = Path("case.vbf");
        ASSERT_TRUE(WriteAll(path, b));
        // Taken after the damaged bytes are written, so it covers just what the open does.
        const std::string before = Sha256Of(path);
        CHDArchive arc;
        EXPECT_EQ(Open(&arc, path, nullptr, c.excludeOwnGuid ? &guid : nullptr), c.expected);
        // The two sides must agree: no header exactly where a failure is expected, and a header
        // where the open succeeds.
        EXPECT_EQ(arc.GetHeader() == nullptr, c.expected != 0) << "a failed open stays empty";
        EXPECT_EQ(Sha256Of(path), before) << "opening wrote to the file";
    }
    CHDArchive arc;
    // A file that cannot be opened is told apart from one that opens but holds no archive.
    EXPECT_EQ(Open(&arc, Path("missing.vbf")), kNaOpenFailed);
}

TEST_F(HdArchiveTest, EncryptedHeaderAndKeys) {
    const std::string path = Path("secret.vbf");
    auto header = MakeHeader(4096, 600, 16);
    ASSERT_EQ(Create(path, header, "s3cret"), 0u);
    auto stored = ReadAll(path);
    // Giving a key is enough to set bit 0x02; the header passed in is built the same way as for a
    // plain archive.
    EXPECT_EQ(Hdr(stored)->archFlags & 0x02, 0x02);
    EXPECT_NE(std::memcmp(stored.data() + 1240, header.data() + 1240, 600), 0)
        << "the variable area is stored enciphered";

    const std::string before = Sha256Of(path);
    {
        // One object serves both attempts, so the first failure must leave nothing behind that the
        // second could use as a key.
        CHDArchive arc;
        EXPECT_EQ(Open(&arc, path, "wrong"), kNaBadKey);
        EXPECT_EQ(arc.GetHeader(), nullptr);
        EXPECT_EQ(Open(&arc, path), kNaBadKey) << "no key and no password callback";
        EXPECT_EQ(arc.GetHeader(), nullptr);
    }
    {
        CHDArchive arc;
        // With the right key the two header calls differ: GetHeader shows the variable area as it
        // lies in the file, ReadHeader a deciphered copy. Code that needs the contents of that
        // area has to use ReadHeader.
        ASSERT_EQ(Open(&arc, path, "s3cret"), 0u);
        EXPECT_EQ(std::memcmp(reinterpret_cast<const uint8_t*>(arc.GetHeader()) + 1240,
                              stored.data() + 1240, 600),
                  0)
            << "GetHeader shows the stored form";
        IMGHDR* copy = nullptr;
        ASSERT_EQ(arc.ReadHeader(&copy), 0u);
        HeaderCopy owned(copy);
        EXPECT_EQ(std::memcmp(reinterpret_cast<uint8_t*>(copy) + 1240, header.data() + 1240, 600),
                  0)
            << "ReadHeader gives the plain form";
    }
    {
        // The key from the password callback.
        auto ref = MakeRef(path);
        archprms_ p = MakeParams(reinterpret_cast<imgref_*>(ref.data()), &m_volumes);
        p.readOnly = 1;
        // The callback writes the key into the buffer it is given and returns 1 to say that it
        // did.
        p.passwordCallback = [](uint8_t* key, uint32_t, void*) -> uint32_t {
            std::memcpy(key, "s3cret", 6);
            return 1;
        };
        CHDArchive arc;
        EXPECT_EQ(arc.OpenArchive(&p, nullptr, nullptr, nullptr, 0), 0u);
        // A return of 0 means that no key was given, and the open ends with the same code as for a
        // wrong key. The other parameters stay as they were.
        p.passwordCallback = [](uint8_t*, uint32_t, void*) -> uint32_t { return 0; };
        CHDArchive refused;
        EXPECT_EQ(refused.OpenArchive(&p, nullptr, nullptr, nullptr, 0), kNaBadKey);
    }
    EXPECT_EQ(Sha256Of(path), before) << "reading opens wrote to the file";

    // Two archives of one key carry different key blobs.
    const std::string other = Path("secret2.vbf");
    ASSERT_EQ(Create(other, header, "s3cret"), 0u);
    auto second = ReadAll(other);
    // Header and key are the same in both archives, so equal keys cannot be recognised by
    // comparing these 100 bytes.
    EXPECT_NE(std::memcmp(Hdr(second)->keyCheck, Hdr(stored)->keyCheck, 100), 0);
}

// Works on one open archive whose header first keeps its length, then grows, and can no longer
// grow after a block is written. The order matters, since the longer header is accepted only while
// nothing follows it. A key is set, so the updates start from the plain copy that ReadHeader
// gives.
TEST_F(HdArchiveTest, UpdateHeaderLengthRules) {
    const std::string path = Path("u.vbf");
    auto ref = MakeRef(path);
    archprms_ p = MakeParams(reinterpret_cast<imgref_*>(ref.data()), &m_volumes, 0, "k");
    auto header = MakeHeader(4096, 600, 16);
    CHDArchive arc;
    ASSERT_EQ(arc.CreateArchive(&p, reinterpret_cast<IMGHDR*>(header.data()), nullptr, nullptr),
              0u);

    IMGHDR* copy = nullptr;
    ASSERT_EQ(arc.ReadHeader(&copy), 0u);
    HeaderCopy owned(copy);
    // Shorter: copied over the stored one, whose length stays.
    auto shorter = std::vector<uint8_t>(reinterpret_cast<uint8_t*>(copy),
                                        reinterpret_cast<uint8_t*>(copy) + 2048);
    auto* sh = reinterpret_cast<IMGHDR*>(shorter.data());
    // Still long enough for the fixed part and the variable area, 1240 + 600 = 1840 bytes.
    sh->headerLength = 2048;
    std::strcpy(sh->comment, "renamed");
    ASSERT_EQ(arc.UpdateHeader(sh), 0u);
    EXPECT_EQ(arc.GetHeader()->headerLength, 4096u);
    EXPECT_STREQ(arc.GetHeader()->comment, "renamed");

    // Longer while the part holds only its header: taken with its length.
    std::vector<uint8_t> longer(8192, 0);
    // `copy` was read before the rename, so this header carries the old comment; the bytes from
    // 4096 on are zeros.
    std::memcpy(longer.data(), copy, 4096);
    auto* lh = reinterpret_cast<IMGHDR*>(longer.data());
    lh->headerLength = 8192;
    ASSERT_EQ(arc.UpdateHeader(lh), 0u);
    EXPECT_EQ(arc.GetHeader()->headerLength, 8192u);
    // The write position has to move along with the header. Left at 4096, the next block would
    // land inside the longer header.
    EXPECT_EQ(arc.CurrentPart()->m_position, 8192u);

    // Once a block follows the header, a longer one is refused.
    std::vector<uint8_t> data(4096, 0x5A);
    imgblk_ b{};
    // 8 units of one sector are 8 sectors, which at 512 bytes each is the 4096 bytes of data.
    b.units = 8;
    b.sectorsPerUnit = 1;
    ASSERT_EQ(arc.SequenceWriteBlock(&b, nullptr, data.data(), nullptr), 0u);
    arc.CurrentPart()->m_file->Flush();
    std::vector<uint8_t> longest(9000, 0);
    std::memcpy(longest.data(), longer.data(), 8192);
    // The block starts at 8192, so a header of 9000 bytes would overwrite its first 808.
    reinterpret_cast<IMGHDR*>(longest.data())->headerLength = 9000;
    EXPECT_EQ(arc.UpdateHeader(reinterpret_cast<IMGHDR*>(longest.data())), kNaNotAllowed);
    EXPECT_EQ(arc.UpdateHeader(nullptr), kNaBadParam);

    CHDArchive empty;
    // The header itself was accepted above; here it is refused because the object holds no
    // archive.
    EXPECT_EQ(empty.UpdateHeader(lh), kNaBadParam);
}

TEST_F(HdArchiveTest, BlockShiftOfAHeaderWithoutBlockSize) {
    const std::string path = Path("z.vbf");
    // The last argument, the block size, is 0.
    ASSERT_EQ(Create(path, MakeHeader(4096, 600, 16, 0)), 0u);
    CHDArchive arc;
    ASSERT_EQ(Open(&arc, path), 0u);
    // Zero is no power of two, so all bits set marks the missing shift. A caller must test for
    // this value before shifting by it.
    EXPECT_EQ(arc.BlockShift(), 0xFFFFFFFFu);
}

TEST_F(HdArchiveTest, ParentLendsItsLimitAndLevel) {
    auto pref = MakeRef(Path("parent.vbf"));
    archprms_ pp = MakeParams(reinterpret_cast<imgref_*>(pref.data()), &m_volumes, 6);
    // A limit and a level the child is not given itself, so that finding them in the child shows
    // where they came from.
    pp.partLimit = 40960;
    auto header = MakeHeader();
    CHDArchive parent;
    ASSERT_EQ(parent.CreateArchive(&pp, reinterpret_cast<IMGHDR*>(header.data()), nullptr, nullptr),
              0u);
    auto cref = MakeRef(Path("child.vbf"));
    archprms_ cp = MakeParams(reinterpret_cast<imgref_*>(cref.data()), &m_volumes, 0);
    // This makes the create take the settings from the parent passed to it, in place of the level
    // 0 given here.
    cp.fromParent = 1;
    CHDArchive child;
    ASSERT_EQ(child.CreateArchive(&cp, reinterpret_cast<IMGHDR*>(header.data()), &parent, nullptr),
              0u);
    // The unary plus passes a promoted copy, so that the test macro does not bind a reference to a
    // field of the record and prints a byte as a number.
    EXPECT_EQ(+child.GetArchParams()->level, 6);
    EXPECT_EQ(+child.GetArchParams()->partLimit, 40960u);
    EXPECT_EQ(child.GetHeader()->level, 6);
    // The settings are lent, the identity is not: both come from the same header bytes, yet each
    // create makes its own GUID.
    EXPECT_NE(child.GetImageGUID(), parent.GetImageGUID());

    CHDArchive unopened;
    CHDArchive orphan;
    auto oref = MakeRef(Path("orphan.vbf"));
    archprms_ op = MakeParams(reinterpret_cast<imgref_*>(oref.data()), &m_volumes);
    // The parent object exists but was never opened, so it has nothing to lend, and the create is
    // refused.
    op.fromParent = 1;
    EXPECT_EQ(
        orphan.CreateArchive(&op, reinterpret_cast<IMGHDR*>(header.data()), &unopened, nullptr),
        kNaBadParam);
}

TEST_F(HdArchiveTest, SequentialReadingRestartsAndNeverWrites) {
    const std::string path = Path("r.vbf");
    auto ref = MakeRef(path);
    auto header = MakeHeader(4096, 600, 16, 64, IMGHDR::kOptReportStored);
    std::vector<uint8_t> data(64 * 512);
    for (size_t i = 0; i < data.size(); ++i) {
        // Fills each sector with its number plus one, 1 to 64, so that no sector of the source is
        // zero and absent units can be told from stored ones.
        data[i] = uint8_t(i / 512 + 1);
    }
    {
        archprms_ p = MakeParams(reinterpret_cast<imgref_*>(ref.data()), &m_volumes, 1);
        CHDArchive arc;
        ASSERT_EQ(arc.CreateArchive(&p, reinterpret_cast<IMGHDR*>(header.data()), nullptr, nullptr),
                  0u);
        for (uint64_t b = 0; b < 3; ++b) {
            imgblk_ h{};
            // Each block covers 8 units of 8 sectors, 64 in all. The bitmap 0x0F marks units 0 to
            // 3 as present, which makes 32 sectors, and the count reported is 4 rather than 8.
            h.flags = imgblk_::kFlagBitmap | imgblk_::kFlagCompressed;
            h.start = b * 64;
            h.units = 8;
            h.sectorsPerUnit = 8;
            uint8_t bitmap = 0x0F;  // half the units
            uint32_t units = 0;
            ASSERT_EQ(arc.SequenceWriteBlock(&h, &bitmap, data.data(), &units), 0u);
            EXPECT_EQ(units, 4u) << "option bit 1 reports the stored units";
        }
    }
    const std::string before = Sha256Of(path);
    {
        // Opened for reading and writing, read through twice, destroyed.
        archprms_ p = MakeParams(reinterpret_cast<imgref_*>(ref.data()), &m_volumes);
        // Not read-only, so the object would be able to write on reset or destruction; the
        // checksum at the end shows that it does not.
        CHDArchive arc;
        ASSERT_EQ(arc.OpenArchive(&p, nullptr, nullptr, nullptr, 0), 0u);
        EXPECT_EQ(+arc.GetArchParams()->readOnly, 0u);
        std::vector<uint8_t> out(64 * 512);
        for (int pass = 0; pass < 2; ++pass) {
            SCOPED_TRACE(pass);
            for (uint64_t b = 0; b < 3; ++b) {
                imgblk_ h{};
                uint8_t* bitmap = nullptr;
                uint32_t units = 0;
                // The archive supplies the bitmap through the pointer, and unlike the headers it
                // is not freed here.
                ASSERT_EQ(arc.SequenceReadBlock(&h, &bitmap, out.data(), &units), 0u);
                EXPECT_EQ(h.Start(), b * 64);
                ASSERT_NE(bitmap, nullptr);
                EXPECT_EQ(*bitmap, 0x0F);
                EXPECT_EQ(units, 4u);
                EXPECT_EQ(std::memcmp(out.data(), data.data(), 32 * 512), 0);
                // Sector 40 lies in unit 5, whose bit is clear. The buffer is reused between
                // blocks, so the reader has to fill such units itself.
                EXPECT_EQ(out[40 * 512], 0) << "absent units read as zeros";
            }
            imgblk_ h{};
            EXPECT_EQ(arc.SequenceReadBlock(&h, nullptr, out.data(), nullptr), kNaEndOfArchive);
            // The missing block record is reported even though the reader already stands at the
            // end of the archive.
            EXPECT_EQ(arc.SequenceReadBlock(nullptr, nullptr, out.data(), nullptr), kNaBadParam);
            // Returns the offset of the first block, right behind the 4096-byte header. Without
            // this call the second pass would begin at the end.
            EXPECT_EQ(arc.ResetSequenceReadWrite(), 4096u);
        }
    }
    EXPECT_EQ(Sha256Of(path), before) << "a reader wrote to the archive";
}

TEST_F(HdArchiveTest, WriteHeadersMakesACopyOnceOnly) {
    const std::string path = Path("w/a.vbf");
    auto ref = MakeRef(path);
    archprms_ p = MakeParams(reinterpret_cast<imgref_*>(ref.data()), &m_volumes);
    auto header = MakeHeader();
    CHDArchive arc;
    ASSERT_EQ(arc.CreateArchive(&p, reinterpret_cast<IMGHDR*>(header.data()), nullptr, nullptr),
              0u);
    // The target folder is made by the test before the headers are written to it.
    ASSERT_EQ(::mkdir((m_tmp / "copy").c_str(), 0700), 0);
    auto there = MakeRef(Path("copy/other-name.vbf"));
    // Just the folder is taken from the reference; the file keeps the archive's own name, so the
    // copy appears as copy/a.vbf.
    ASSERT_EQ(arc.WriteHeaders(reinterpret_cast<imgref_*>(there.data())), 0u);
    auto copy = ReadAll(Path("copy/a.vbf"));
    ASSERT_EQ(copy.size(), 4096u);
    EXPECT_EQ(std::memcmp(copy.data(), arc.GetHeader(), 4096), 0);
    // The copy from the first call is in the way, and the second call fails instead of reporting
    // success.
    EXPECT_EQ(arc.WriteHeaders(reinterpret_cast<imgref_*>(there.data())), kNaIoFailed);
    EXPECT_EQ(arc.WriteHeaders(nullptr), kNaBadParam);
}

// Sector 0 from a fixed pattern, so the record's own fields are tested
// apart from direct access.
class SectorArchive : public CHDArchive {
public:
    // When not zero, returned by the sector read before the buffer or the count is touched.
    uint32_t fail = 0;
    // Stands in for the real sector access and checks that the record asks for a single sector,
    // number 0, in direction 0. It fills a whole sector of the archive's size, 4096 bytes at a
    // shift of 12, of which the record keeps 512.
    uint32_t ReadWriteSectorsFull(uint32_t direction, uint64_t first, uint32_t count, void* buffer,
                                  uint32_t* done) override {
        if (fail != 0) {
            return fail;
        }
        EXPECT_EQ(direction, 0u);
        EXPECT_EQ(first, 0u);
        EXPECT_EQ(count, 1u);
        auto* p = static_cast<uint8_t*>(buffer);
        for (uint32_t i = 0; i < SectorSize(); ++i) {
            p[i] = uint8_t(i ^ 0x5A);
        }
        *done = count;
        return 0;
    }
};

// Builds an archive per case with a known byte at the partition type's place, patches the stored
// file, and compares the record field by field.
TEST_F(HdArchiveTest, DiskInformationRecord) {
    struct Case {
        const char* what;
        uint32_t version;
        uint32_t var;
        uint32_t at;  // the partition type's place in the variable area
        uint8_t shift;
    };
    // The place of the type depends on the version: 1240 + 5196 = 6436 in the file for the current
    // one, 1240 + 1 = 1241 for 0x20010. The variable area is 6000 bytes in the first case so that
    // it reaches that far.
    const Case cases[] = {
        {"current version: type at 5196", 0x30001, 6000, 5196, 0},
        {"version 0x20010: type at 1", 0x20010, 600, 1, 0},
        {"4 KiB sectors: 512 bytes of sector 0", 0x30001, 6000, 5196, 12},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string path = Path("di" + std::to_string(n++) + ".vbf");
        auto header = MakeHeader(8192, c.var, 16, 64);
        auto* h = reinterpret_cast<IMGHDR*>(header.data());
        h->sectorShift = c.shift;
        h->archFlags = IMGHDR::kArcFlagOne2One;
        header[1240 + c.at] = 0x07;
        ASSERT_EQ(Create(path, header), 0u);
        auto file = ReadAll(path);
        // The version is patched in the file because the create writes its own, 0x30001. The
        // sector count at offset 33 is put in the same way.
        std::memcpy(file.data() + 4, &c.version, 4);
        const uint32_t count = 777;
        std::memcpy(file.data() + 33, &count, 4);
        ASSERT_TRUE(WriteAll(path, file));

        SectorArchive arc;
        ASSERT_EQ(Open(&arc, path), 0u);
        const arcdiskinfo_* info = arc.GetDiskInfo();
        ASSERT_NE(info, nullptr);
        // The record is 1553 bytes long, an odd size, so its wider fields need not be aligned; the
        // plus hands over a value instead of a reference to such a field.
        EXPECT_EQ(+info->one, 1u);
        EXPECT_EQ(+info->partitionType, 0x07);
        EXPECT_EQ(+info->sectorCount, 777u);
        EXPECT_EQ(+info->one2, 1u);
        EXPECT_EQ(+info->one2one, 1u);
        for (uint32_t i = 0; i < 512; ++i) {
            ASSERT_EQ(info->sector0[i], uint8_t(i ^ 0x5A)) << i;
        }
        for (uint8_t z : info->zero) {
            ASSERT_EQ(z, 0);
        }
        // The sector is read again on each call, so the earlier success does not hide the failure.
        arc.fail = kNaIoFailed;
        EXPECT_EQ(arc.GetDiskInfo(), nullptr) << "a failed sector read gives no record";
    }
    CHDArchive empty;
    EXPECT_EQ(empty.GetDiskInfo(), nullptr);
}

}  // namespace
