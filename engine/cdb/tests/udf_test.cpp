// UDF images built through the classes: the revision table, the tags and
// their CRC, names, the placement of the structures, and whole images
// checked by udfinfo and 7-Zip.
#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "cdb/src/ccdb_file_reader.h"
#include "cdb/src/ccdb_image_file_data_reader.h"
#include "cdb/src/ccdb_udf_descriptors_data_section.h"
#include "cdb/src/ccdb_udf_file_structure_data_section.h"
#include "cdb/src/ccdb_udf_file_system.h"
#include "cdb/src/ccdb_udf_tree_node.h"
#include "cdb/src/ccdb_zero_file_reader.h"
#include "cdb/src/os_wrap_private.h"
#include "testing/sha256.h"
#include "testing/tools.h"

namespace {

using plat::testing::Quote;
using plat::testing::RunShell;
using plat::testing::RunShellStdout;
using plat::testing::Sha256Of;
using plat::testing::TempDir;

using Block = std::vector<unsigned char>;

// Warning codes in the order they came, as decimal text. The list is shared by the whole file,
// because the callback has no argument that could lead back to one fixture. The Udf constructor
// empties it, and a test that checks warnings in steps clears it in between.
std::vector<std::string> g_warnings;

// Keeps the code and drops the text, so tests compare whole lists such as {"63", "63"} and thereby
// check both the codes and how often they came.
int Collect(unsigned int code, const void* text) {
    (void)text;
    g_warnings.push_back(std::to_string(code));
    return 0;
}

// A fixed time keeps images comparable between runs. The braces zero the fields that are not set
// here, which matters because RecordsAndCounts compares all 12 bytes of the structure with those
// in the image.
_UDF_TIMESTAMP Stamp() {
    _UDF_TIMESTAMP t{};
    t.typeAndTimezone = 0x1000;
    t.year = 2026;
    t.month = 12;
    t.day = 31;
    t.hour = 23;
    t.minute = 59;
    t.second = 58;
    return t;
}

// Widens byte by byte and does not decode UTF-8, so it suits ASCII literals. The cast to unsigned
// char keeps a byte of 0x80 or more from being sign-extended to 0xFFxx. Names beyond ASCII are
// written as u"" literals instead.
std::u16string U(const char* text) {
    std::u16string s;
    for (; *text; ++text) {
        s.push_back(static_cast<unsigned char>(*text));
    }
    return s;
}

// The pointer is into the string passed in. A temporary, as in W(U("name")), lives until the end
// of the full expression, long enough for one call but not for a stored pointer.
const unsigned short* W(const std::u16string& s) {
    return reinterpret_cast<const unsigned short*>(s.c_str());
}

// Yields one character per unit up to the terminator, with '?' for a unit that is not ASCII.
// Lengths are therefore exact, but two names that differ only in such units read alike.
std::string Narrow(const unsigned short* name) {
    std::string s;
    for (; *name; ++name) {
        s.push_back(*name < 0x80 ? static_cast<char>(*name) : '?');
    }
    return s;
}

// Reads the name the node has now. Linking and renaming can change it, so the result may differ
// from the name given at creation. The buffer leaves room for the longest name tested here, 254
// units and a terminator.
std::string NameOf(Ccdb_UDFTreeNode* node) {
    unsigned short name[256] = {};
    EXPECT_EQ(node->GetNodeName(name), 0);
    return Narrow(name);
}

// Returns 32 bits so that results compare with unsigned literals without a signed promotion. There
// is no bounds check: the caller keeps the offset inside the block.
uint32_t Le16(const Block& b, size_t at) {
    return UdfGet16(b.data() + at);
}
uint32_t Le32(const Block& b, size_t at) {
    return UdfGet32(b.data() + at);
}

// An image file system with its sections, and helpers to add nodes.
class Udf {
public:
    // The warnings are cleared before the file system is made, so one raised during construction
    // counts for the new test. m_stamp is set in the initializer list and is therefore valid when
    // the body passes its address on, although it is declared after fs.
    explicit Udf(_CDB_UDF_VERSION version, const char* id = "ORV_UDF") : m_stamp(Stamp()) {
        g_warnings.clear();
        fs = new Ccdb_UDFFileSystem(version, id, &m_stamp, Collect, 1);
    }
    // Nodes that were linked go with the file system, which is why the tests do not delete them.
    // Copying is forbidden below because two copies would delete the same pointer.
    ~Udf() { delete fs; }
    Udf(const Udf&) = delete;
    Udf& operator=(const Udf&) = delete;

    Ccdb_UDFTreeNode* Root() { return fs->GetUDFRootNode(); }

    // The type of the name picks the kind of node: a char string makes an 8-bit name, which is
    // reduced to capitals and underscores, and a u16string a 16-bit name, which keeps its case.
    // The returned node is already linked, so its name has been made distinct within the parent.
    Ccdb_UDFTreeNode* Dir(Ccdb_UDFTreeNode* parent, const char* name) {
        Ccdb_UDFTreeNode* node = nullptr;
        EXPECT_EQ(fs->CreateUDFTreeNode(1, 0, nullptr, &m_stamp, name, &node), 0);
        EXPECT_EQ(parent->AddChildNode(node), 0);
        return node;
    }
    Ccdb_UDFTreeNode* Dir(Ccdb_UDFTreeNode* parent, const std::u16string& name) {
        Ccdb_UDFTreeNode* node = nullptr;
        EXPECT_EQ(fs->CreateUDFTreeNode(1, 0, nullptr, &m_stamp, W(name), &node), 0);
        EXPECT_EQ(parent->AddChildNode(node), 0);
        return node;
    }
    Ccdb_UDFTreeNode* Zero(Ccdb_UDFTreeNode* parent, const char* name, uint64_t bytes) {
        Ccdb_UDFTreeNode* node = nullptr;
        // The size goes in as two 32-bit halves: 5000 is low 5000 and high 0, while 1 << 40 is low
        // 0 and high 256. The reader is handed over with the node and not released here.
        auto* reader = new Ccdb_ZeroFileReader(static_cast<unsigned int>(bytes),
                                               static_cast<unsigned int>(bytes >> 32));
        EXPECT_EQ(fs->CreateUDFTreeNode(0, 0, reader, &m_stamp, name, &node), 0);
        EXPECT_EQ(parent->AddChildNode(node), 0);
        return node;
    }
    // Takes a char string or a u16string and, like the Dir overloads, lets that type decide the
    // kind of name. The branch has to be "if constexpr", since W(name) would not compile for a
    // char string.
    template <typename Name>
    Ccdb_UDFTreeNode* File(Ccdb_UDFTreeNode* parent, const Name& name, const std::string& path) {
        Ccdb_UDFTreeNode* node = nullptr;
        auto* reader = new Ccdb_FileReader(path.c_str());
        EXPECT_EQ(reader->GetInitStatus(), 0u) << path;
        int status;
        if constexpr (std::is_same_v<Name, std::u16string>) {
            status = fs->CreateUDFTreeNode(0, 0, reader, &m_stamp, W(name), &node);
        } else {
            status = fs->CreateUDFTreeNode(0, 0, reader, &m_stamp, name, &node);
        }
        EXPECT_EQ(status, 0);
        EXPECT_EQ(parent->AddChildNode(node), 0);
        return node;
    }

    // Precalculate lays the tree out and Prepare relies on that layout, so the order is fixed. The
    // first failure is returned and Prepare is then skipped. Nodes must be added before this call;
    // RebuildAndStaleLayout shows what happens otherwise.
    int Build() {
        int status = fs->Precalculate();
        return status != 0 ? status : fs->Prepare();
    }
    Block Read(unsigned int lba) {
        // The 0xEE fill makes bytes that GetData leaves untouched show up in comparisons; with a
        // zeroed buffer they would pass as written zeros.
        Block b(2048, 0xEE);
        // An EXPECT, because an ASSERT returns without a value and cannot be used in a function
        // that returns a block.
        EXPECT_EQ(fs->GetData(lba, b.data(), nullptr), 0) << "block " << lba;
        return b;
    }
    // Every block into a file.
    bool WriteTo(const std::string& path) {
        std::ofstream out(path, std::ios::binary);
        Block b(2048);
        // Counts from block 0, so this fits images whose first block was not moved with
        // PutFirstLBA.
        for (unsigned int lba = 0; lba < fs->GetSizeInLBs(); ++lba) {
            if (fs->GetData(lba, b.data(), nullptr) != 0) {
                return false;
            }
            out.write(reinterpret_cast<const char*>(b.data()), 2048);
        }
        return static_cast<bool>(out);
    }
    // The first block of the partition, image-relative.
    unsigned int Partition() { return fs->GetPartitionStartingLocation(); }

    // Public, since many tests call the file system directly for steps and refusals that the
    // helpers do not cover.
    Ccdb_UDFFileSystem* fs;

private:
    _UDF_TIMESTAMP m_stamp;
};

// A tag is well formed: checksum, CRC over its length, location.
void ExpectTag(const Block& b, size_t at, unsigned int identifier, unsigned int location,
               unsigned int version, unsigned int serial) {
    // The 16 bytes checked are the identifier at 0, version at 2, checksum at 4, serial number at
    // 6, CRC at 8, CRC length at 10 and location at 12, all little-endian. The CRC covers the
    // bytes that follow the tag.
    const unsigned char* tag = b.data() + at;
    unsigned int sum = 0;
    for (int i = 0; i < 16; ++i) {
        // Byte 4 holds the sum itself, so only the other fifteen bytes are added, modulo 256.
        if (i != 4) {
            sum += tag[i];
        }
    }
    EXPECT_EQ(tag[4], sum & 0xFF);
    EXPECT_EQ(UdfGet16(tag), identifier);
    EXPECT_EQ(UdfGet16(tag + 2), version);
    EXPECT_EQ(UdfGet16(tag + 6), serial);
    EXPECT_EQ(UdfGet32(tag + 12), location);
    const unsigned int crcLength = UdfGet16(tag + 10);
    // The length comes from the block under test, so it is bounded before UDF_CRC reads that far.
    // For a tag at offset 176 of a 2048-byte block at most 2048 - 176 - 16 = 1856 bytes can
    // follow. A failure here leaves this function only; the calling test goes on.
    ASSERT_LE(at + 16 + crcLength, b.size());
    EXPECT_EQ(UdfGet16(tag + 8), UDF_CRC(tag + 16, crcLength));
}

TEST(UdfCrc, KnownVectors) {
    struct Case {
        std::vector<unsigned char> data;
        unsigned short crc;
    };
    // 0x31C3 for "123456789" is the known check value of the CRC with polynomial 0x1021 that
    // starts at 0; a start of 0xFFFF would give 0x29B1. Starting at 0 is also why no data and a
    // single zero byte both give 0.
    const Case cases[] = {
        {{'1', '2', '3', '4', '5', '6', '7', '8', '9'}, 0x31C3},
        {{0x70, 0x6A, 0x77}, 0x3299},  // the example of the standard
        {{'A'}, 0x58E5},
        {{0x00}, 0x0000},
        {{}, 0x0000},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(UDF_CRC(c.data.data(), static_cast<unsigned int>(c.data.size())), c.crc)
            << c.data.size() << " bytes";
    }
}

// The revision table as the structures show it: tag versions in every
// descriptor, the NSR identifier at block 17, the partition contents, the
// domain suffix and the integrity revisions.
TEST(UdfRevisions, TableOfTheStructures) {
    struct Case {
        _CDB_UDF_VERSION version;
        unsigned int tagVersion;
        const char* nsr;
        const char* contents;
        unsigned int revision;
        unsigned char domainSuffix[3];
    };
    // 1.02 and 1.50 share tag version and NSR identifier, so only the revision fields and the
    // domain suffix tell them apart. The suffix begins with the revision, low byte first: 0x0150
    // becomes 0x50, 0x01. The last row passes a value outside the named versions and expects the
    // 2.01 structures.
    const Case cases[] = {
        {CDB_UDF_VERSION_1_02, 2, "NSR02", "+NSR02", 0x0102, {0x02, 0x01, 0x03}},
        {CDB_UDF_VERSION_1_50, 2, "NSR02", "+NSR02", 0x0150, {0x50, 0x01, 0x03}},
        {CDB_UDF_VERSION_2_01, 3, "NSR03", "+NSR03", 0x0201, {0x01, 0x02, 0x03}},
        {static_cast<_CDB_UDF_VERSION>(7), 3, "NSR03", "+NSR03", 0x0201, {0x01, 0x02, 0x03}},
    };
    for (const Case& c : cases) {
        // The trace prints the revision in decimal: 258 for 0x0102, 336 for 0x0150 and 513 for
        // 0x0201. The last two rows both print 513.
        SCOPED_TRACE(c.revision);
        Udf udf(c.version);
        ASSERT_EQ(udf.fs->GetInitStatus(), 0u);
        udf.Zero(udf.Root(), "a.bin", 10);
        ASSERT_EQ(udf.Build(), 0);
        // The identifier follows a type byte, hence the offset of 1.
        EXPECT_EQ(std::memcmp(udf.Read(17).data() + 1, c.nsr, 5), 0);
        const Block partition = udf.Read(34);
        EXPECT_EQ(std::memcmp(partition.data() + 25, c.contents, 6), 0);
        const Block lvd = udf.Read(35);
        // An entity identifier is one flags byte, 23 bytes of text and a suffix. The one here
        // starts at 216, so its text is at 217 and its suffix at 216 + 1 + 23 = 240. In the
        // partition descriptor above, the text at 25 follows the flags byte at 24 in the same way.
        EXPECT_EQ(std::memcmp(lvd.data() + 217, "*OSTA UDF Compliant", 19), 0);
        EXPECT_EQ(std::memcmp(lvd.data() + 240, c.domainSuffix, 3), 0);
        const Block lvid = udf.Read(64);
        // The three revision fields lie side by side and end at 88 + 46 = 134.
        // ZeroBlocksAndAnchors expects zeros from that byte on, so a field added behind them
        // changes that test too.
        EXPECT_EQ(Le16(lvid, 88 + 40), c.revision);
        EXPECT_EQ(Le16(lvid, 88 + 42), c.revision);
        EXPECT_EQ(Le16(lvid, 88 + 44), c.revision);
        // The two arrays are read in parallel: block tagged[i] must carry identifier ids[i].
        // Blocks 32 to 37 are the main descriptor sequence and 48 to 53 its second copy, of which
        // the first and last blocks are checked. Identifier 8 closes a sequence, at 37, 53 and 65.
        const unsigned int tagged[] = {32, 33, 34, 35, 36, 37, 48, 53, 64, 65, 256};
        const unsigned int ids[] = {1, 4, 5, 6, 7, 8, 1, 8, 9, 8, 2};
        for (size_t i = 0; i < std::size(tagged); ++i) {
            SCOPED_TRACE(tagged[i]);
            ExpectTag(udf.Read(tagged[i]), 0, ids[i], tagged[i], c.tagVersion, 1);
        }
        const unsigned int p = udf.Partition();
        // Inside the partition a tag gives its block counted from the partition start, so the
        // first one says 0 although it lies at block 257 of the image.
        ExpectTag(udf.Read(p), 0, 256, 0, c.tagVersion, 1);
        ExpectTag(udf.Read(p + 1), 0, 261, 1, c.tagVersion, 1);
        // This tag sits inside the root's file entry, at byte 176. Its location is the block that
        // holds it, so it repeats the 1 of the file entry.
        ExpectTag(udf.Read(p + 1), 176, 262, 1, c.tagVersion, 1);
        ExpectTag(udf.Read(p + 2), 0, 257, 2, c.tagVersion, 1);
    }
}

TEST(UdfLayout, ZeroBlocksAndAnchors) {
    Udf udf(CDB_UDF_VERSION_1_50);
    udf.Zero(udf.Root(), "a.bin", 5000);
    ASSERT_EQ(udf.Build(), 0);
    const Block zero(2048, 0);
    const unsigned int size = udf.fs->GetSizeInLBs();
    struct Range {
        unsigned int first, last;
    };
    // These are the gaps between the recognition blocks 16 to 18, the two sequences, the integrity
    // blocks 64 and 65 and the anchor at 256. A structure that grows or moves into a gap fails
    // here.
    for (Range r : {Range{0, 15}, Range{19, 31}, Range{38, 47}, Range{54, 63}, Range{66, 255}}) {
        for (unsigned int lba = r.first; lba <= r.last; ++lba) {
            EXPECT_EQ(udf.Read(lba), zero) << "block " << lba;
        }
    }
    const char* vrs[] = {"BEA01", "NSR02", "TEA01"};
    for (unsigned int i = 0; i < 3; ++i) {
        const Block b = udf.Read(16 + i);
        EXPECT_EQ(b[0], 0);
        EXPECT_EQ(std::memcmp(b.data() + 1, vrs[i], 5), 0);
        EXPECT_EQ(b[6], 1);
    }
    // The integrity descriptor and the anchor fill only their own bytes.
    const Block lvid = udf.Read(64);
    EXPECT_TRUE(std::all_of(lvid.begin() + 134, lvid.end(), [](unsigned char c) { return !c; }));
    // The partition runs from block 257 up to the tail, where every block
    // is an anchor naming itself and both sequences.
    const Block pd = udf.Read(34);
    EXPECT_EQ(Le32(pd, 188), 257u);
    // 257 blocks lie before the partition and 256 anchors after it. An image of 600 blocks would
    // have a partition of 600 - 513 = 87 blocks.
    EXPECT_EQ(Le32(pd, 192), size - 256 - 257);
    for (unsigned int lba = size - 256; lba < size; ++lba) {
        const Block b = udf.Read(lba);
        ExpectTag(b, 0, 2, lba, 2, 1);
        // 32768 bytes are the 16 blocks of 2048 reserved for a sequence, which fits the distance
        // between the two starts, 32 and 48.
        EXPECT_EQ(Le32(b, 16), 32768u);
        EXPECT_EQ(Le32(b, 20), 32u);
        EXPECT_EQ(Le32(b, 28), 48u);
        EXPECT_TRUE(std::all_of(b.begin() + 512, b.end(), [](unsigned char c) { return !c; }));
    }
    Block b(2048);
    // Blocks count from 0, so the size itself is the first number out of range and answers 22. The
    // second call uses a valid block and a null buffer, which answers 14.
    EXPECT_EQ(udf.fs->GetData(size, b.data(), nullptr), 22);
    EXPECT_EQ(udf.fs->GetData(0, nullptr, nullptr), 14);
}

// An image after data already on the disc: every structure moves with the
// first block, and the tags and pointers name absolute blocks.
TEST(UdfLayout, FirstBlockMovesEverything) {
    Udf udf(CDB_UDF_VERSION_2_01);
    // Set before the build, since the layout uses it. Each expected absolute number below is the
    // one of an image at block 0 plus 1000: 257 becomes 1257, and the sequences at 32 and 48
    // become 1032 and 1048.
    udf.fs->PutFirstLBA(1000);
    udf.Zero(udf.Root(), "a.bin", 1);
    ASSERT_EQ(udf.Build(), 0);
    EXPECT_EQ(udf.Partition(), 1257u);
    EXPECT_EQ(std::memcmp(udf.Read(1016).data() + 1, "BEA01", 5), 0);
    ExpectTag(udf.Read(1032), 0, 1, 1032, 3, 1);
    ExpectTag(udf.Read(1053), 0, 8, 1053, 3, 1);
    const Block anchor = udf.Read(1256);
    ExpectTag(anchor, 0, 2, 1256, 3, 1);
    EXPECT_EQ(Le32(anchor, 20), 1032u);
    EXPECT_EQ(Le32(anchor, 28), 1048u);
    // The logical volume descriptor points to the integrity descriptor, so this pointer has to
    // move with it: 1000 + 64.
    EXPECT_EQ(Le32(udf.Read(1035), 436), 1064u);
    ExpectTag(udf.Read(1064), 0, 9, 1064, 3, 1);
    EXPECT_EQ(Le32(udf.Read(1034), 188), 1257u);
    // File structures stay partition-relative.
    ExpectTag(udf.Read(1257), 0, 256, 0, 3, 1);
    // The size is a count of blocks and does not include the first block, so the end is the sum of
    // the two.
    const unsigned int end = 1000 + udf.fs->GetSizeInLBs();
    ExpectTag(udf.Read(end - 1), 0, 2, end - 1, 3, 1);
    EXPECT_EQ(Le32(udf.Read(end - 1), 20), 1032u);
}

TEST(UdfNames, CheckIdentifier) {
    Udf udf(CDB_UDF_VERSION_1_02);
    std::u16string name = u"a:b" + std::u16string(200, u'z');
    // The name is changed in place. The string object keeps its 203 units, but a terminator is
    // written inside it, so Narrow stops at 107. The colon becomes an underscore and small letters
    // stay as they are.
    EXPECT_EQ(udf.fs->CheckIdentifier(reinterpret_cast<unsigned short*>(name.data()), 0), 0);
    const std::string checked = Narrow(W(name));
    EXPECT_EQ(checked.size(), 107u);
    EXPECT_EQ(checked.substr(0, 3), "a_b");
    EXPECT_EQ(udf.fs->CheckIdentifier(nullptr, 0), 22);
}

TEST(UdfLayout, VolumeIdentifierFields) {
    Udf udf(CDB_UDF_VERSION_2_01, "ABCDEFGHIJKLMNOPQRST");
    ASSERT_EQ(udf.Build(), 0);
    const Block pvd = udf.Read(32);
    // A 32-byte field spends one byte on the compression number, here 16, and its last byte on the
    // length in use. That leaves 30 bytes, or 15 characters of two bytes, and a length of 1 + 2 *
    // 15 = 31. All 20 characters fit the 128-byte field at 72: 1 + 2 * 20 = 41.
    EXPECT_EQ(pvd[24], 16);
    EXPECT_EQ(pvd[24 + 31], 31);  // 15 characters
    // Units are stored high byte first after the compression byte, so the low byte of character n,
    // counted from 1, is at offset 2 * n. 'O' is the 15th letter of the identifier.
    EXPECT_EQ(pvd[24 + 2 * 15], 'O');
    EXPECT_EQ(pvd[72 + 127], 41);  // all 20
    EXPECT_EQ(pvd[72 + 2 * 20], 'T');
    const Block fsd = udf.Read(udf.Partition());
    EXPECT_EQ(fsd[304 + 31], 31);
    EXPECT_EQ(fsd[112 + 127], 41);

    // A name over 32 characters keeps 32 and warns once.
    g_warnings.clear();
    udf.fs->PutVolumeIdentifier("0123456789012345678901234567890123456789");
    EXPECT_EQ(std::string(udf.fs->GetVolumeIdentifier()), "01234567890123456789012345678901");
    // Comparing the whole list proves that there was exactly one warning. The null pointer passed
    // next leaves the 32 characters in place.
    EXPECT_EQ(g_warnings, std::vector<std::string>{"63"});
    udf.fs->PutVolumeIdentifier(nullptr);
    EXPECT_EQ(std::strlen(udf.fs->GetVolumeIdentifier()), 32u);
}

TEST(UdfNames, EightAndSixteenBit) {
    Udf udf(CDB_UDF_VERSION_2_01);
    // An 8-bit name is put in capitals, and the space becomes an underscore.
    EXPECT_EQ(NameOf(udf.Zero(udf.Root(), "my file.txt", 1)), "MY_FILE.TXT");
    EXPECT_EQ(NameOf(udf.Dir(udf.Root(), "")), "______");
    Ccdb_UDFTreeNode* sub = udf.Dir(udf.Root(), "SUB");
    EXPECT_EQ(NameOf(udf.Dir(sub, U(""))), "______");
    // Dots only would read as "." or "..".
    EXPECT_EQ(NameOf(udf.Dir(udf.Root(), "..")), "__");
    // Each dot is replaced by one underscore, so the length stays. Dots within a longer name are
    // kept, as in "MY_FILE.TXT".
    EXPECT_EQ(NameOf(udf.Dir(udf.Root(), U("."))), "_");
    EXPECT_EQ(NameOf(udf.Dir(udf.Root(), U("a/b:c*d"))), "a_b_c_d");
    EXPECT_EQ(NameOf(udf.Dir(udf.Root(), U("Mixed Case"))), "Mixed Case");
    // Replacing characters raises no warning. Code 63 comes when a name is cut or numbered.
    EXPECT_TRUE(g_warnings.empty());

    const std::u16string long16(130, u'x');
    Ccdb_UDFTreeNode* node = udf.Dir(udf.Root(), long16);
    // Both limits come from a 255-byte identifier whose first byte is the compression number: 127
    // units of two bytes or 254 single bytes fill the other 254.
    EXPECT_EQ(NameOf(node), std::string(127, 'x'));
    EXPECT_EQ(g_warnings, std::vector<std::string>{"63"});
    g_warnings.clear();
    const std::string long8(300, 'y');
    EXPECT_EQ(NameOf(udf.Dir(udf.Root(), long8.c_str())), std::string(254, 'Y'));
    EXPECT_EQ(g_warnings, std::vector<std::string>{"63"});

    // Renaming: the root keeps its name; an 8-bit node takes d-characters.
    g_warnings.clear();
    // Renaming the root answers success and changes nothing, so the status alone does not tell
    // whether a name was taken over.
    EXPECT_EQ(udf.Root()->SetNodeName(W(U("NEWROOT"))), 0);
    EXPECT_EQ(NameOf(udf.Root()), "______");
    Ccdb_UDFTreeNode* eight = udf.Dir(udf.Root(), "old");
    // The new name is passed in 16-bit units, yet the node was made with a char name and stays
    // 8-bit. The name is therefore reduced like one given at creation, from "new-name" to
    // "NEW_NAME".
    EXPECT_EQ(eight->SetNodeName(W(U("new-name"))), 0);
    EXPECT_EQ(NameOf(eight), "NEW_NAME");
    EXPECT_EQ(eight->SetNodeName(nullptr), 22);
    EXPECT_EQ(eight->GetNodeName(nullptr), 22);
}

// Names that reduce to one identifier in one directory get distinct ones;
// the same name in another directory is left alone.
TEST(UdfNames, DistinctIdentifiers) {
    Udf udf(CDB_UDF_VERSION_1_02);
    Ccdb_UDFTreeNode* a = udf.Zero(udf.Root(), "my file.txt", 1);
    Ccdb_UDFTreeNode* b = udf.Zero(udf.Root(), "my-file.txt", 1);
    Ccdb_UDFTreeNode* c = udf.Zero(udf.Root(), "MY_FILE.TXT", 1);
    Ccdb_UDFTreeNode* dir = udf.Dir(udf.Root(), "MY_FILE");
    Ccdb_UDFTreeNode* other = udf.Zero(dir, "my file.txt", 1);
    // The first node linked keeps the plain name and later ones are numbered in link order, before
    // the extension. The directory "MY_FILE" collides with none of them, because whole names are
    // compared.
    EXPECT_EQ(NameOf(a), "MY_FILE.TXT");
    EXPECT_EQ(NameOf(b), "MY_FILE_1.TXT");
    EXPECT_EQ(NameOf(c), "MY_FILE_2.TXT");
    EXPECT_EQ(NameOf(dir), "MY_FILE");
    EXPECT_EQ(NameOf(other), "MY_FILE.TXT");
    // Two warnings, one for each numbered name. The extra parentheses keep the comma inside the
    // braces from splitting the macro's arguments.
    EXPECT_EQ(g_warnings, (std::vector<std::string>{"63", "63"}));

    // An 8-bit and a 16-bit name read alike; case differs in 16-bit names.
    Ccdb_UDFTreeNode* wide = udf.Dir(udf.Root(), U("MY_FILE"));
    // Without an extension the number goes to the end of the name.
    EXPECT_EQ(NameOf(wide), "MY_FILE_1");
    EXPECT_EQ(NameOf(udf.Dir(udf.Root(), U("my_file"))), "my_file");

    // At the limit the stem gives way to the number.
    const std::u16string full = std::u16string(123, u'n') + u".ext";
    EXPECT_EQ(NameOf(udf.Dir(udf.Root(), full)).size(), 127u);
    const std::string second = NameOf(udf.Dir(udf.Root(), full));
    // The full name has 123 + 4 = 127 units, the limit. "_1" needs two, so the stem drops to 121
    // and the extension survives: 121 + 2 + 4 = 127. In the 8-bit case below, 252 + 2 = 254 in the
    // same way, while a stem of 200 has room and is not cut.
    EXPECT_EQ(second, std::string(121, 'n') + "_1.ext");

    const std::string long8(200, 'k');
    EXPECT_EQ(NameOf(udf.Zero(udf.Root(), long8.c_str(), 1)), std::string(200, 'K'));
    EXPECT_EQ(NameOf(udf.Zero(udf.Root(), long8.c_str(), 1)), std::string(200, 'K') + "_1");
    const std::string full8(254, 'm');
    EXPECT_EQ(NameOf(udf.Zero(udf.Root(), full8.c_str(), 1)), std::string(254, 'M'));
    EXPECT_EQ(NameOf(udf.Zero(udf.Root(), full8.c_str(), 1)), std::string(252, 'M') + "_1");

    // A rename into a taken name is numbered too.
    Ccdb_UDFTreeNode* d = udf.Zero(udf.Root(), "free.txt", 1);
    EXPECT_EQ(d->SetNodeName(W(U("my file.txt"))), 0);
    // The name reduces to MY_FILE.TXT. That one and the numbers 1 and 2 are taken in the root, so
    // 3 is the first one free.
    EXPECT_EQ(NameOf(d), "MY_FILE_3.TXT");

    // A refused link keeps the child's name.
    Ccdb_UDFTreeNode* linked = udf.Zero(dir, "my file.txt", 1);
    EXPECT_EQ(NameOf(linked), "MY_FILE_1.TXT");
    // The node already hangs in another directory, so the link is refused. The root has its own
    // MY_FILE_1.TXT, so a name made distinct before the refusal would show in the next check.
    EXPECT_EQ(udf.Root()->AddChildNode(linked), 22);
    EXPECT_EQ(NameOf(linked), "MY_FILE_1.TXT");
}

// Many equal names, and a numbered name that was there first: every
// identifier of the directory stays distinct.
TEST(UdfNames, ManyEqualNames) {
    Udf udf(CDB_UDF_VERSION_2_01);
    Ccdb_UDFTreeNode* dir = udf.Dir(udf.Root(), "D");
    std::set<std::string> names;
    // Takes a numbered name before any collision, so the numbering has to step over it: the 300
    // names that follow become SAME and SAME_2 to SAME_300. That makes 1 + 1 + 299 = 301 names and
    // 299 warnings.
    names.insert(NameOf(udf.Zero(dir, "SAME_1", 1)));
    for (int i = 0; i < 300; ++i) {
        names.insert(NameOf(udf.Zero(dir, i % 2 ? "same" : "SAME", 1)));
    }
    EXPECT_EQ(names.size(), 301u);
    EXPECT_EQ(names.count("SAME_300"), 1u);
    EXPECT_EQ(g_warnings.size(), 299u);
    ASSERT_EQ(udf.Build(), 0);
    EXPECT_EQ(dir->GetChildCount(), 301u);
}

TEST(UdfNodes, RefusedArguments) {
    Udf udf(CDB_UDF_VERSION_1_02);
    _UDF_TIMESTAMP t = Stamp();
    Ccdb_UDFTreeNode* node = nullptr;
    EXPECT_EQ(udf.fs->CreateUDFTreeNode(1, 0, nullptr, nullptr, "x", &node), 22);
    // The cast selects the overload for 8-bit names; a bare nullptr would fit both.
    EXPECT_EQ(
        udf.fs->CreateUDFTreeNode(1, 0, nullptr, &t, static_cast<const char*>(nullptr), &node), 22);
    // A file needs a reader and a directory must not have one. The next two calls check the
    // reverse case and the missing result pointer, which answers 14 instead of 22.
    EXPECT_EQ(udf.fs->CreateUDFTreeNode(0, 0, nullptr, &t, "file", &node), 22);
    EXPECT_EQ(udf.fs->CreateUDFTreeNode(1, 0, new Ccdb_ZeroFileReader(1, 0), &t, "dir", &node), 22);
    EXPECT_EQ(udf.fs->CreateUDFTreeNode(1, 0, nullptr, &t, "x", nullptr), 14);
    EXPECT_EQ(node, nullptr);

    Ccdb_UDFFileSystem noStamp(CDB_UDF_VERSION_1_02, "X", nullptr, nullptr, 1);
    // A constructor returns no status, so a failed one is seen through GetInitStatus, which has to
    // be asked before the object is used.
    EXPECT_EQ(noStamp.GetInitStatus(), 22u);
    // No layout has run on this file system, and until then the counts are these markers.
    // RecordsAndCounts reads real numbers after a build.
    EXPECT_EQ(udf.fs->GetNumberOfFiles(), 0xBABABABAu);
    EXPECT_EQ(udf.fs->GetNumberOfDirectories(), 0xDADADADAu);
}

// More allocation descriptors than a file entry holds are refused before
// anything is laid out; up to the limit every extent is written.
TEST(UdfExtents, LimitAndDescriptors) {
    const uint64_t max = Ccdb_UDFFileSystem::kMaxExtentBytes;
    struct Case {
        uint64_t bytes;
        unsigned int descriptors;  // 0: refused
        uint64_t lastLength;
    };
    // The number of descriptors is bytes / max + 1, rounded down before the addition. An exact
    // multiple thus ends in an extent of length 0: max gives 2 descriptors, and 128 * max would
    // need 129, one more than the limit.
    const Case cases[] = {
        {0, 1, 0},
        {1, 1, 1},
        {max - 1, 1, max - 1},
        {max, 2, 0},
        {max + 5, 2, 5},
        {127 * max + 7, 128, 7},
        {128 * max - 1, 128, max - 1},
        {128 * max, 0, 0},
        {uint64_t{1} << 40, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.bytes);
        Udf udf(CDB_UDF_VERSION_2_01);
        _UDF_TIMESTAMP t = Stamp();
        Ccdb_UDFTreeNode* node = nullptr;
        // A reader of zeros has a size but needs no storage, so files of over a hundred gigabytes
        // can be laid out. Only the file entry is read back.
        auto* reader = new Ccdb_ZeroFileReader(static_cast<unsigned int>(c.bytes),
                                               static_cast<unsigned int>(c.bytes >> 32));
        const int status = udf.fs->CreateUDFTreeNode(0, 0, reader, &t, "big", &node);
        if (c.descriptors == 0) {
            // The refusal comes when the node is made, so no oversized file can reach the tree.
            EXPECT_EQ(status, 22);
            continue;
        }
        ASSERT_EQ(status, 0);
        ASSERT_EQ(udf.Root()->AddChildNode(node), 0);
        ASSERT_EQ(udf.fs->Precalculate(), 0);
        ASSERT_EQ(udf.fs->Prepare(), 0);
        const Block fe = udf.Read(udf.Partition() + node->GetFileEntryBlock());
        ExpectTag(fe, 0, 261, node->GetFileEntryBlock(), 3, 1);
        // Each descriptor takes 8 bytes, a length and a block number. They start at 308, behind
        // the 176 fixed bytes and 132 bytes of extended attributes.
        ASSERT_EQ(Le32(fe, 172), 8 * c.descriptors);
        const unsigned int data = node->GetDataBlock();
        // Covers the full extents; the last one is checked after the loop. A full extent has
        // 0x7FFFF blocks of 2048 bytes, so each starts that many blocks after the one before and
        // the data has no gap.
        for (unsigned int i = 0; i + 1 < c.descriptors; ++i) {
            EXPECT_EQ(Le32(fe, 308 + 8 * i), max);
            EXPECT_EQ(Le32(fe, 308 + 8 * i + 4), data + i * 0x7FFFF);
        }
        EXPECT_EQ(Le32(fe, 308 + 8 * (c.descriptors - 1)), c.lastLength);
        // The 64-bit length is stored low half first. The high half is widened before the shift,
        // since shifting a 32-bit value by 32 is undefined.
        EXPECT_EQ(UdfGet32(fe.data() + 56) | uint64_t{UdfGet32(fe.data() + 60)} << 32, c.bytes);
    }
}

// File identifiers, file entries and directory data as the layout writes
// them.
TEST(UdfFileStructure, RecordsAndCounts) {
    for (auto version : {CDB_UDF_VERSION_1_02, CDB_UDF_VERSION_2_01}) {
        SCOPED_TRACE(version);
        Udf udf(version);
        Ccdb_UDFTreeNode* empty = udf.Dir(udf.Root(), "EMPTY");
        Ccdb_UDFTreeNode* sub = udf.Dir(udf.Root(), "SUB");
        udf.Dir(sub, "X");
        udf.Dir(sub, "Y");
        Ccdb_UDFTreeNode* ten8 = udf.Zero(sub, "ABCDEFGHIJ", 3 * 2048);
        Ccdb_UDFTreeNode* ten16 = nullptr;
        {
            // Built by hand because the File and Zero helpers pass 0 as the second argument, the
            // hidden flag. The bytes written for it are checked further down.
            _UDF_TIMESTAMP t = Stamp();
            const std::u16string name = U("abcdefghij");
            ASSERT_EQ(
                udf.fs->CreateUDFTreeNode(0, 1, new Ccdb_ZeroFileReader(1, 0), &t, W(name), &ten16),
                0);
            ASSERT_EQ(sub->AddChildNode(ten16), 0);
        }
        // A descriptor has 38 fixed bytes, a compression byte and the name, rounded up to a
        // multiple of 4. Ten characters give 38 + 1 + 10 = 49, so 52, and in 16 bits 38 + 1 + 20 =
        // 59, so 60.
        EXPECT_EQ(ten8->GetFileIdentifierDescriptorSizeInBytes(), 52u);
        EXPECT_EQ(ten16->GetFileIdentifierDescriptorSizeInBytes(), 60u);
        ASSERT_EQ(udf.Build(), 0);
        EXPECT_EQ(udf.fs->GetNumberOfFiles(), 2u);
        // The root counts as a directory: root, EMPTY, SUB, X and Y.
        EXPECT_EQ(udf.fs->GetNumberOfDirectories(), 5u);
        // An empty directory still holds the entry for its parent. That one has no name, so it is
        // 38 bytes rounded up to 40, and the first child starts at byte 40.
        EXPECT_EQ(empty->GetInformationLength(), 40u);
        const unsigned int p = udf.Partition();
        const unsigned int tagVersion = version == CDB_UDF_VERSION_2_01 ? 3 : 2;

        // The root's file entry at block 1, its data at 2; link counts.
        const Block rootFe = udf.Read(p + 1);
        EXPECT_EQ(rootFe[16 + 11], 4);
        // The link count is the number of subdirectories plus one, and files add nothing. SUB has
        // X and Y and so also 3, although it holds two files as well.
        EXPECT_EQ(Le16(rootFe, 48), 3u);  // EMPTY, SUB + 1
        EXPECT_EQ(Le32(rootFe, 44), 0x14A5u);
        EXPECT_EQ(Le16(rootFe, 34), 0x20u);
        EXPECT_EQ(Le32(udf.Read(p + sub->GetFileEntryBlock()), 48) & 0xFFFF, 3u);
        EXPECT_EQ(Le32(udf.Read(p + empty->GetFileEntryBlock()), 48) & 0xFFFF, 1u);
        const Block fileFe = udf.Read(p + ten8->GetFileEntryBlock());
        EXPECT_EQ(fileFe[16 + 11], 5);
        EXPECT_EQ(Le32(fileFe, 44), 0x1084u);
        EXPECT_EQ(Le32(fileFe, 64), 3u);
        EXPECT_EQ(Le32(fileFe, 168), 132u);
        // Where the extended attribute header has no position to give, 1.02 writes 132, the end of
        // the attribute space, and 2.01 writes all ones.
        EXPECT_EQ(Le32(fileFe, 176 + 20), version == CDB_UDF_VERSION_2_01 ? 0xFFFFFFFFu : 132u);
        EXPECT_EQ(std::memcmp(fileFe.data() + 200 + 17, "*UDF FreeEASpace", 16), 0);
        EXPECT_EQ(std::memcmp(fileFe.data() + 252 + 17, "*UDF DVD CGMS Info", 18), 0);
        unsigned int sum = 0;
        for (int i = 0; i < 48; ++i) {
            sum += fileFe[200 + i];
        }
        // The header checksum is a plain 16-bit sum of the 48 attribute bytes in front of it, 200
        // to 247.
        EXPECT_EQ(Le16(fileFe, 248), sum & 0xFFFF);
        const _UDF_TIMESTAMP stamp = Stamp();
        for (size_t at : {72, 84, 96}) {
            EXPECT_EQ(std::memcmp(fileFe.data() + at, &stamp, 12), 0);
        }
        const uint64_t uniqueId = UdfGet32(fileFe.data() + 160);
        EXPECT_GE(uniqueId, 17u);

        // The root's data: the parent entry naming the root, then the
        // children newest first.
        const Block rootData = udf.Read(p + 2);
        ExpectTag(rootData, 0, 257, 2, tagVersion, 1);
        EXPECT_EQ(rootData[18], 2 + 8);
        EXPECT_EQ(rootData[19], 0);
        EXPECT_EQ(Le32(rootData, 24), 1u);
        // SUB was linked after EMPTY and so comes first behind the parent entry. Its name length
        // is 4, as the compression byte is counted with the three letters.
        EXPECT_EQ(rootData[40 + 19], 4);  // "SUB" with compression 8
        EXPECT_EQ(rootData[40 + 38], 8);
        EXPECT_EQ(std::memcmp(rootData.data() + 40 + 39, "SUB", 3), 0);

        // In SUB: the 16-bit and the hidden flag, the unique ID in 2.01.
        const Block subData = udf.Read(p + sub->GetDataBlock());
        const size_t first = 40;
        EXPECT_EQ(subData[first + 18], 1);  // hidden file
        // The length counts the compression byte and ten units of two bytes: 1 + 20 = 21. The
        // first unit follows at 39, high byte first.
        EXPECT_EQ(subData[first + 19], 21);
        EXPECT_EQ(subData[first + 38], 16);
        EXPECT_EQ(subData[first + 39], 0);
        EXPECT_EQ(subData[first + 40], 'a');
        ExpectTag(subData, first, 257, sub->GetDataBlock(), tagVersion, 1);
        EXPECT_EQ(Le32(subData, first + 32),
                  version == CDB_UDF_VERSION_2_01 ? ten16->GetUniqueIDValue() : 0u);
        // Two fields in one read: the flags 2 + 8 in the low byte and the name length 0 in the
        // high byte.
        EXPECT_EQ(Le16(subData, 0 + 18), 2u + 8u);
        EXPECT_EQ(Le32(subData, 24), 1u);  // the parent entry names the root
    }
}

// Directory data that crosses a block: descriptors are packed, the tag
// names the block each one starts in.
TEST(UdfFileStructure, DirectoryDataAcrossBlocks) {
    Udf udf(CDB_UDF_VERSION_1_50);
    std::vector<Ccdb_UDFTreeNode*> nodes;
    for (int i = 0; i < 60; ++i) {
        const std::string name = "FILE_NUMBER_" + std::to_string(100 + i);  // 15 chars: 56 bytes
        nodes.push_back(udf.Zero(udf.Root(), name.c_str(), 1));
    }
    ASSERT_EQ(udf.Build(), 0);
    // 40 + 60 * 56 = 3400 bytes, which need two blocks.
    EXPECT_EQ(udf.Root()->GetInformationLength(), 40u + 60 * 56);
    const unsigned int p = udf.Partition();
    std::vector<unsigned char> data;
    // The blocks are joined so that a descriptor lying across their border can be checked whole,
    // CRC included.
    for (unsigned int b = 0; b < 2; ++b) {
        const Block block = udf.Read(p + 2 + b);
        data.insert(data.end(), block.begin(), block.end());
    }
    size_t at = 40;
    // Runs backwards because directory data lists the newest child first. The 36th descriptor
    // starts at 40 + 35 * 56 = 2000 and ends at 2056, so it crosses the border yet its tag names
    // block 2. The next one starts at 2056 and names block 3.
    for (auto it = nodes.rbegin(); it != nodes.rend(); ++it) {
        const unsigned int startBlock = 2 + static_cast<unsigned int>(at / 2048);
        EXPECT_EQ((*it)->GetIdentifierBlock(), startBlock);
        ExpectTag(data, at, 257, startBlock, 2, 1);
        at += 56;
    }
    // The root's data takes blocks 2 and 3, so the children's file entries start at 4. The node
    // made first is listed last, 59 entries further on, at block 63.
    EXPECT_EQ(nodes.front()->GetFileEntryBlock(), 2u + 2 + 59);
}

// A layout is repeatable, and a tree changed since its layout is refused
// rather than written past the blocks it was given.
TEST(UdfFileStructure, RebuildAndStaleLayout) {
    Udf udf(CDB_UDF_VERSION_2_01);
    udf.Dir(udf.Root(), "A");
    udf.Zero(udf.Root(), "B", 100);
    ASSERT_EQ(udf.Build(), 0);
    std::vector<Block> first;
    for (unsigned int lba = 0; lba < udf.fs->GetSizeInLBs(); ++lba) {
        first.push_back(udf.Read(lba));
    }
    ASSERT_EQ(udf.Build(), 0);
    for (unsigned int lba = 0; lba < udf.fs->GetSizeInLBs(); ++lba) {
        EXPECT_EQ(udf.Read(lba), first[lba]) << "block " << lba;
    }
    ASSERT_EQ(udf.fs->Precalculate(), 0);
    // With these names the root's data grows from 120 bytes to well over 2048, past the single
    // block the last layout gave it. Prepare must notice this, and a new Precalculate then makes
    // room.
    for (int i = 0; i < 80; ++i) {
        udf.Zero(udf.Root(), ("LATE" + std::to_string(i)).c_str(), 1);
    }
    EXPECT_EQ(udf.fs->Prepare(), 22);
    ASSERT_EQ(udf.Build(), 0);
}

// What a DVD image changes in the UDF structures: serial number 0 in every
// tag, contiguous file entries, a terminator after the file set, and a
// partition that ends before the tail anchors.
class DvdLikeFileSystem : public Ccdb_UDFFileSystem {
public:
    using Ccdb_UDFFileSystem::Ccdb_UDFFileSystem;
    // The one difference to the base class. Its code asks this virtual function, so the layout
    // changes without another setting.
    int IsDVD() override { return 1; }
};

TEST(UdfDvdMode, StructuresOfTheBridge) {
    _UDF_TIMESTAMP t = Stamp();
    DvdLikeFileSystem fs(CDB_UDF_VERSION_1_02, "DVD", &t, nullptr, 1);
    ASSERT_EQ(fs.GetInitStatus(), 0u);
    Ccdb_UDFTreeNode* node = nullptr;
    ASSERT_EQ(fs.CreateUDFTreeNode(0, 0, new Ccdb_ZeroFileReader(4096, 0), &t, "VTS", &node), 0);
    ASSERT_EQ(fs.GetUDFRootNode()->AddChildNode(node), 0);
    ASSERT_EQ(fs.Precalculate(), 0);
    ASSERT_EQ(fs.Prepare(), 0);
    Block b(2048);
    ASSERT_EQ(fs.GetData(32, b.data(), nullptr), 0);
    // The last argument is the serial number, 0 here where the other images have 1.
    ExpectTag(b, 0, 1, 32, 2, 0);
    ASSERT_EQ(fs.GetData(fs.GetSizeInLBs() - 1, b.data(), nullptr), 0);
    ExpectTag(b, 0, 2, fs.GetSizeInLBs() - 1, 2, 0);

    // The sections are also run on their own over the same tree, with block numbers chosen by the
    // test. The caller then has to set the first block and call Precalculate and Prepare, as the
    // file system otherwise does.
    Ccdb_UDFFileStructureDataSection structure(&fs, fs.GetUDFRootNode(), 1);
    structure.PutFirstLBA(5000);
    ASSERT_EQ(structure.Precalculate(), 0);
    ASSERT_EQ(structure.Prepare(), 0);
    ASSERT_EQ(structure.GetData(5000, b.data(), nullptr), 0);
    ExpectTag(b, 0, 256, 0, 2, 0);
    // The terminator takes block 1, so the root's file entry moves to 2. The tags still count from
    // the section's own start: block 5000 says 0.
    EXPECT_EQ(Le32(b, 404), 2u);  // the root's file entry
    ASSERT_EQ(structure.GetData(5001, b.data(), nullptr), 0);
    ExpectTag(b, 0, 8, 1, 2, 0);
    ASSERT_EQ(structure.GetData(5002, b.data(), nullptr), 0);
    ExpectTag(b, 0, 261, 2, 2, 0);
    EXPECT_EQ(Le16(b, 34), 0x230u);
    EXPECT_EQ(structure.GetData(5000 + structure.GetSizeInLBs(), b.data(), nullptr), 22);

    Ccdb_UDFDescriptorsDataSection descriptors(&fs, 1);
    descriptors.PutFirstLBA(32);
    ASSERT_EQ(descriptors.Prepare(), 0);
    ASSERT_EQ(descriptors.GetData(34, b.data(), nullptr), 0);
    EXPECT_EQ(b[24], 2);
    EXPECT_EQ(Le32(b, 192), fs.GetSizeInLBs() - 256 - 257);
    // This section runs from block 32 through the anchor at 256, which is 225 blocks, so 32 + 225
    // is the first one outside.
    EXPECT_EQ(descriptors.GetData(32 + 225, b.data(), nullptr), 22);
    EXPECT_EQ(descriptors.GetData(40, nullptr, nullptr), 14);
}

// The layout walks the tree recursively: a tree deeper than it walks is
// refused before anything is placed, one within the bound is laid out.
TEST(UdfFileStructure, DepthBound) {
    // Both sides of the bound are tried: the deepest chain allowed and one level more.
    for (unsigned int depth : {Ccdb_UDFFileStructureDataSection::kMaxDepth,
                               Ccdb_UDFFileStructureDataSection::kMaxDepth + 1}) {
        Udf udf(CDB_UDF_VERSION_1_02);
        Ccdb_UDFTreeNode* at = udf.Root();
        for (unsigned int i = 0; i < depth; ++i) {
            at = udf.Dir(at, "D");
        }
        udf.Zero(at, "LEAF", 1);
        const unsigned int before = udf.fs->GetSizeInLBs();
        if (depth > Ccdb_UDFFileStructureDataSection::kMaxDepth) {
            EXPECT_EQ(udf.fs->Precalculate(), 22);
            // A refusal leaves the size as it was, so a failed Precalculate has not half replaced
            // the layout.
            EXPECT_EQ(udf.fs->GetSizeInLBs(), before);
        } else {
            ASSERT_EQ(udf.Build(), 0);
            // The chain has one directory per level, plus the root.
            EXPECT_EQ(udf.fs->GetNumberOfDirectories(), depth + 1);
        }
    }
}

// Memory running out at each allocation in turn while an image is made and
// built: every step answers 12 (or succeeds), nothing leaks or crashes, and
// the last run builds the image.
TEST(UdfMemory, EveryAllocationFails) {
    _UDF_TIMESTAMP t = Stamp();
    bool built = false;
    // n is how many allocations succeed before they start to fail, so each round gets one step
    // further. The bound of 200 ends the loop if no round ever succeeds, and the check after it
    // then fails.
    for (int n = 0; n < 200 && !built; ++n) {
        SCOPED_TRACE(n);
        OsWrap_FailAllocationsAfter(n);
        auto* fs = new Ccdb_UDFFileSystem(CDB_UDF_VERSION_2_01, "M", &t, nullptr, 1);
        // Two failures are told apart: no object at all, which is counted as 12, and an object
        // whose constructor ran out of memory inside, which reports it as its init status.
        int status = fs == nullptr ? 12 : static_cast<int>(fs->GetInitStatus());
        Ccdb_UDFTreeNode* dir = nullptr;
        Ccdb_UDFTreeNode* file = nullptr;
        if (status == 0) {
            status = fs->CreateUDFTreeNode(1, 0, nullptr, &t, "D", &dir);
        }
        if (status == 0) {
            status = fs->GetUDFRootNode()->AddChildNode(dir);
            if (status != 0) {
                // A failed link leaves the node with the caller, so it is deleted here. After a
                // successful link it belongs to the tree and goes with the file system.
                delete dir;
            }
        }
        if (status == 0) {
            auto* reader = new Ccdb_ZeroFileReader(3000, 0);
            // The reader is handed over even if making the node fails, so this code does not free
            // it.
            status = reader == nullptr ? 12 : fs->CreateUDFTreeNode(0, 0, reader, &t, "F", &file);
        }
        if (status == 0) {
            status = dir->AddChildNode(file);
            if (status != 0) {
                delete file;
            }
        }
        if (status == 0) {
            status = fs->Precalculate();
        }
        if (status == 0) {
            status = fs->Prepare();
        }
        // Lifts the limit before the checks and the cleanup, which may allocate themselves.
        OsWrap_FailAllocationsAfter(-1);
        EXPECT_TRUE(status == 0 || status == 12) << status;
        built = status == 0;
        delete fs;
    }
    EXPECT_TRUE(built);
}

TEST(UdfImport, DirectoryRecords) {
    Udf udf(CDB_UDF_VERSION_2_01);
    _CDB_ISO9660_DIRECTORY_ENTRY record{};
    record.length = 40;
    record.date = {126, 7, 4, 12, 30, 15, 8};
    // Directory and hidden, the two flags that the imported node must show below.
    record.flags = 0x02 | 0x01;
    const char id[] = "SUBDIR";
    record.identifierLength = 6;
    std::memcpy(record.identifier, id, 6);
    Ccdb_BaseTreeNode* node = nullptr;
    ASSERT_EQ(udf.fs->ImportDirectoryEntry(&record, 0, nullptr, &node), 0);
    auto* dir = static_cast<Ccdb_UDFTreeNode*>(node);
    EXPECT_TRUE(dir->IsDirectory());
    EXPECT_TRUE(dir->IsHidden());
    EXPECT_EQ(NameOf(dir), "SUBDIR");
    ASSERT_EQ(udf.Root()->AddChildNode(dir), 0);

    // A file: cut at ";"; Joliet: big-endian units.
    record.flags = 0;
    const char file[] = "README.TXT;1";
    // Counts the characters without the terminator. The identifier in a record is not ended by a
    // zero, so the length alone bounds it.
    record.identifierLength = 12;
    std::memcpy(record.identifier, file, 12);
    ASSERT_EQ(udf.fs->ImportDirectoryEntry(&record, 0, new Ccdb_ZeroFileReader(10, 0), &node), 0);
    EXPECT_EQ(NameOf(static_cast<Ccdb_UDFTreeNode*>(node)), "README.TXT");
    // The imported node was not linked to a tree, so the test has to delete it.
    delete node;
    // Each unit is two bytes, high byte first, so 0x00, 0xE9 is one character. The cut at ";"
    // leaves two units, which are compared directly because Narrow would turn the second into '?'.
    const unsigned char joliet[] = {0x00, 'r', 0x00, 0xE9, 0x00, ';', 0x00, '1'};
    record.identifierLength = sizeof joliet;
    std::memcpy(record.identifier, joliet, sizeof joliet);
    ASSERT_EQ(udf.fs->ImportDirectoryEntry(&record, 1, new Ccdb_ZeroFileReader(10, 0), &node), 0);
    unsigned short name[256] = {};
    static_cast<Ccdb_UDFTreeNode*>(node)->GetNodeName(name);
    EXPECT_EQ(name[0], 'r');
    EXPECT_EQ(name[1], 0xE9);
    EXPECT_EQ(name[2], 0);
    delete node;
    EXPECT_EQ(udf.fs->ImportDirectoryEntry(&record, 1, nullptr, &node), 22);

    // An identifier length past the record is held to the record.
    record.identifierLength = 255;
    std::memset(record.identifier, 'q', sizeof record.identifier);
    for (int joliet = 0; joliet < 2; ++joliet) {
        ASSERT_EQ(
            udf.fs->ImportDirectoryEntry(&record, joliet, new Ccdb_ZeroFileReader(1, 0), &node), 0);
        unsigned short wide[256] = {};
        static_cast<Ccdb_UDFTreeNode*>(node)->GetNodeName(wide);
        // The 223 bytes taken from the record give 223 characters, or 111 whole units with one
        // byte left over. Read as Joliet each unit is 0x7171, which Narrow turns into '?' but
        // still counts.
        EXPECT_EQ(Narrow(wide).size(), joliet ? 111u : 223u);
        delete node;
    }
}

// The Joliet tree of an image made by xorriso, imported with its data into
// a UDF image: 7-Zip extracts the same files under the same names.
TEST(UdfImport, JolietImageIntoUdf) {
    ORV_REQUIRE_TOOL("xorriso", "7zz", "sha256sum");
    TempDir dir;
    const std::string src = dir / "src";
    ASSERT_EQ(RunShell("mkdir -p " + Quote(src + "/Sub Dir/deep") + " " + Quote(src + "/empty")),
              0);
    // Includes an empty file, one of exactly a block and one of many blocks; the directory "empty"
    // is made above without a file.
    const std::map<std::string, size_t> files = {{"Readme.txt", 5000},
                                                 {"Sub Dir/Mixed Case.bin", 2048},
                                                 {"Sub Dir/deep/zero", 0},
                                                 {"Sub Dir/deep/x.y.z", 70000}};
    for (const auto& [name, bytes] : files) {
        std::string data(bytes, '\0');
        for (size_t i = 0; i < bytes; ++i) {
            // The size is part of the pattern, so contents that got mixed up between files change
            // the hash.
            data[i] = static_cast<char>(i * 7 + bytes);
        }
        ASSERT_TRUE(plat::testing::WriteFile(src + "/" + name, data));
    }
    const std::string iso = dir / "in.iso";
    std::string out;
    ASSERT_EQ(RunShell("xorriso -as mkisofs -R -J -o " + Quote(iso) + " " + Quote(src), &out), 0)
        << out;

    Udf udf(CDB_UDF_VERSION_2_01);
    auto* reader = new Ccdb_ImageFileDataReader(iso.c_str());
    ASSERT_EQ(reader->GetInitStatus(), 0u);
    EXPECT_EQ(udf.fs->ImportTrack(reader, 1, 1, 1), 0);
    // Released before the image is written, although WriteTo still reads the file data from the
    // source. The imported nodes therefore must not depend on the caller's hold on the reader.
    reader->Release();
    ASSERT_EQ(udf.Build(), 0);
    const std::string img = dir / "u.img";
    ASSERT_TRUE(udf.WriteTo(img));
    EXPECT_EQ(udf.fs->GetNumberOfFiles(), files.size());
    // The root, "Sub Dir", "deep" and "empty".
    EXPECT_EQ(udf.fs->GetNumberOfDirectories(), 4u);
    const std::string x = dir / "x";
    ASSERT_EQ(RunShell("LC_ALL=C.UTF-8 7zz x -tudf -y -o" + Quote(x) + " " + Quote(img), &out), 0)
        << out;
    for (const auto& [name, bytes] : files) {
        EXPECT_EQ(Sha256Of(x + "/" + name), Sha256Of(src + "/" + name)) << name;
    }
}

// The tree of the tool tests, built through the classes, one image per
// revision, read back by udfinfo and 7-Zip.
class UdfImage : public ::testing::TestWithParam<_CDB_UDF_VERSION> {};

TEST_P(UdfImage, ToolsReadTheTree) {
    ORV_REQUIRE_TOOL("udfinfo", "7zz", "sha256sum");
    const _CDB_UDF_VERSION version = GetParam();
    TempDir dir;
    const std::string src = dir / "src";
    ASSERT_EQ(RunShell("mkdir -p " + Quote(src)), 0);
    // Expected path in the image -> source file.
    std::map<std::string, std::string> expected;
    auto make = [&](const std::string& name, size_t bytes) {
        std::string data(bytes, '\0');
        // The contents follow from the size alone. Every file of this test has a different size,
        // so a file stored under a wrong name fails the hash check.
        uint32_t x = static_cast<uint32_t>(bytes * 2654435761u + 1);
        for (char& c : data) {
            x = x * 1103515245u + 12345u;
            // Takes bits 23 to 30, since the low bits of such a generator repeat after a short
            // period.
            c = static_cast<char>(x >> 23);
        }
        const std::string path = src + "/" + name;
        EXPECT_TRUE(plat::testing::WriteFile(path, data));
        return path;
    };
    Udf udf(version, "ORV TEST");
    Ccdb_UDFTreeNode* root = udf.Root();
    // Empty, one byte, and a block with one byte less and one more, where rounding up to whole
    // blocks goes wrong first.
    const size_t sizes[] = {0, 1, 2047, 2048, 2049, 5000};
    for (size_t bytes : sizes) {
        const std::string name = "f" + std::to_string(bytes) + ".bin";
        udf.File(root, name.c_str(), make(name, bytes));
        // The name was given as a char string, so the image shows it in capitals.
        expected["F" + std::to_string(bytes) + ".BIN"] = src + "/" + name;
    }
    if (version == CDB_UDF_VERSION_2_01) {
        udf.File(root, "big.bin", make("big.bin", 20u << 20));
        expected["BIG.BIN"] = src + "/big.bin";
    }
    udf.File(root, "my file.txt", make("a.txt", 10));
    udf.File(root, "my-file.txt", make("b.txt", 11));
    expected["MY_FILE.TXT"] = src + "/a.txt";
    expected["MY_FILE_1.TXT"] = src + "/b.txt";
    udf.Dir(root, "empty");
    Ccdb_UDFTreeNode* nested = udf.Dir(root, U("Nested"));
    Ccdb_UDFTreeNode* deeper = udf.Dir(nested, u"d\u00e9j\u00e0 vu");
    const std::u16string unicode = u"\u00dcn\u00efc\u00f8d\u00e9 \u65e5\u672c.txt";
    udf.File(deeper, unicode, make("u.txt", 3000));
    expected["Nested/d\u00e9j\u00e0 vu/\u00dcn\u00efc\u00f8d\u00e9 \u65e5\u672c.txt"] =
        src + "/u.txt";
    // Enough entries for directory data of three blocks, descriptors
    // crossing block ends.
    Ccdb_UDFTreeNode* many = udf.Dir(nested, U("many"));
    // Each name has 31 characters and so a descriptor of 38 + 1 + 62 = 101 bytes, rounded to 104.
    // Together with the parent entry that is 40 + 50 * 104 = 5240 bytes, which need three blocks.
    for (int i = 10; i < 60; ++i) {
        const std::string name = "entry_" + std::to_string(i) + "_with_a_longer_name.txt";
        udf.File(many, U(name.c_str()), make(name, 100 + i));
        expected["Nested/many/" + name] = src + "/" + name;
    }
    // 115 units stay under the limit of 127, so the name must come back uncut.
    const std::u16string longName = std::u16string(110, u'L') + u".data";
    udf.File(nested, longName, make("long", 4097));
    expected["Nested/" + std::string(110, 'L') + ".data"] = src + "/long";
    ASSERT_EQ(udf.Build(), 0);
    const std::string img = dir / "u.img";
    ASSERT_TRUE(udf.WriteTo(img));

    std::string out;
    // The order of the redirections matters: standard error goes to the captured output first and
    // standard output is then dropped. The other way round both would be dropped and a warning
    // would go unseen.
    ASSERT_EQ(RunShell("udfinfo " + Quote(img) + " 2>&1 >/dev/null", &out), 0) << out;
    EXPECT_EQ(out, "") << "no warning: the partition is clear of the anchors";
    ASSERT_EQ(RunShellStdout("udfinfo " + Quote(img), &out), 0) << out;
    const char* revisions[] = {"1.02", "1.50", "2.01"};
    // The version serves as an index, so the enumerators have to stay 0, 1 and 2 in this order.
    // RevisionName depends on the same.
    EXPECT_NE(out.find(std::string("udfrev=") + revisions[version]), std::string::npos) << out;
    EXPECT_NE(out.find("integrity=closed"), std::string::npos) << out;
    EXPECT_NE(out.find("numfiles=" + std::to_string(expected.size())), std::string::npos) << out;
    // The root, EMPTY, Nested, the accented directory and many.
    EXPECT_NE(out.find("numdirs=5"), std::string::npos) << out;
    EXPECT_NE(out.find("vid=ORV TEST"), std::string::npos) << out;
    const unsigned int blocks = udf.fs->GetSizeInLBs();
    for (const std::string& line :
         {std::string("blocks=") + std::to_string(blocks), std::string("accesstype=readonly"),
          std::string("start=16, blocks=3, type=VRS"),
          std::string("start=32, blocks=16, type=MVDS"),
          std::string("start=48, blocks=16, type=RVDS"),
          std::string("start=64, blocks=1, type=LVID"),
          std::string("start=256, blocks=1, type=ANCHOR"),
          "start=257, blocks=" + std::to_string(blocks - 256 - 257) + ", type=PSPACE",
          "start=" + std::to_string(blocks - 1) + ", blocks=1, type=ANCHOR"}) {
        // The line end is part of the search, so a count that only begins with the expected digits
        // does not match.
        EXPECT_NE(out.find(line + "\n"), std::string::npos) << line << "\n" << out;
    }

    ASSERT_EQ(RunShell("7zz t -tudf " + Quote(img), &out), 0) << out;
    EXPECT_NE(out.find("Everything is Ok"), std::string::npos) << out;
    const std::string x = dir / "x";
    // The UTF-8 locale lets the accented and Japanese names be written to disk in the form that
    // the expected paths use.
    ASSERT_EQ(RunShell("LC_ALL=C.UTF-8 7zz x -tudf -y -o" + Quote(x) + " " + Quote(img), &out), 0)
        << out;
    for (const auto& [inImage, source] : expected) {
        EXPECT_EQ(Sha256Of(x + "/" + inImage), Sha256Of(source)) << inImage;
    }
    std::string listing;
    ASSERT_EQ(RunShellStdout("cd " + Quote(x) + " && find . -type f | wc -l", &listing), 0);
    // The loop above finds missing or changed files; the count finds extra ones.
    EXPECT_EQ(std::stoul(listing), expected.size());
    ASSERT_EQ(RunShellStdout("cd " + Quote(x) + " && find . -mindepth 1 -type d | sort", &listing),
              0);
    // An empty directory has no file to hash, so it is looked up by name.
    EXPECT_NE(listing.find("./EMPTY\n"), std::string::npos) << listing;
}

// Test names may hold only letters, digits and underscores, so the revision is written without its
// dot.
std::string RevisionName(const ::testing::TestParamInfo<_CDB_UDF_VERSION>& info) {
    static const char* const names[] = {"Udf102", "Udf150", "Udf201"};
    return names[info.param];
}

// Each revision becomes a test of its own, such as Revisions/UdfImage.ToolsReadTheTree/Udf102, and
// can be run alone with a filter.
INSTANTIATE_TEST_SUITE_P(Revisions, UdfImage,
                         ::testing::Values(CDB_UDF_VERSION_1_02, CDB_UDF_VERSION_1_50,
                                           CDB_UDF_VERSION_2_01),
                         RevisionName);

}  // namespace
