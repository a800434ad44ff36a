// Rock Ridge records: NM, PX and the further entry, records kept within 254
// bytes with the rest in a continuation area, and the root's SP and ER.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "cdb/src/ccdb_rock_ridge_file_system.h"
#include "cdb/src/ccdb_rock_ridge_tree_node.h"
#include "cdb/src/ccdb_zero_file_reader.h"
#include "cdb/src/cdb.h"

namespace {

int g_tooLong = 0;
int Count(unsigned int code, const void*) {
    if (code == CDB_NAME_TOO_LONG) {
        ++g_tooLong;
    }
    return 0;
}

int Quiet(const char*) {
    return 0;
}

uint32_t Le32(const unsigned char* p) {
    return uint32_t{p[0]} | uint32_t{p[1]} << 8 | uint32_t{p[2]} << 16 | uint32_t{p[3]} << 24;
}

// The system use entries of a record, the continuation area followed.
struct Parsed {
    std::string name;
    std::vector<std::string> signatures;
    std::vector<unsigned char> px;
    bool continued = false;
    bool valid = true;
};

void Walk(const unsigned char* p, unsigned int length, const std::vector<unsigned char>& area,
          Parsed* out, int depth = 0) {
    unsigned int at = 0;
    while (at + 4 <= length) {
        const unsigned int size = p[at + 2];
        if (size < 4 || at + size > length) {
            out->valid = false;
            return;
        }
        const std::string signature(reinterpret_cast<const char*>(p + at), 2);
        out->signatures.push_back(signature);
        if (signature == "NM") {
            out->name.append(reinterpret_cast<const char*>(p + at + 5), size - 5);
        } else if (signature == "PX") {
            out->px.assign(p + at, p + at + size);
        } else if (signature == "CE" && depth == 0) {
            out->continued = true;
            const uint32_t offset = Le32(p + at + 12);
            const uint32_t areaLength = Le32(p + at + 20);
            if (offset + areaLength > 2048 || areaLength != area.size()) {
                out->valid = false;
                return;
            }
            Walk(area.data(), areaLength, area, out, 1);
        }
        at += size;
    }
}

class RockRidge : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_EQ(cdbInit(16, 0, Quiet), 0);
        g_tooLong = 0;
        m_fs = new Ccdb_RockRidgeFileSystem(1, &m_date, 1, Count);
        ASSERT_EQ(m_fs->GetInitStatus(), 0u);
    }
    void TearDown() override {
        delete m_fs;
        cdbDone();
    }
    // A file node of 10 zero bytes.
    Ccdb_RockRidgeTreeNode* File(const char* identifier, const char* name,
                                 const unsigned char* px = nullptr,
                                 const unsigned char* further = nullptr) {
        Ccdb_RockRidgeTreeNode* node = nullptr;
        EXPECT_EQ(m_fs->CreateRockRidgeTreeNode(0, 0, new Ccdb_ZeroFileReader(10, 0), &m_date,
                                                identifier, name, px, further, &node),
                  0);
        return node;
    }
    Parsed Parse(Ccdb_RockRidgeTreeNode* node, std::vector<unsigned char>* bytes = nullptr) {
        _CDB_ISO9660_DIRECTORY_ENTRY record = {};
        EXPECT_EQ(node->GetDirectoryRecord(&record), 0);
        const auto* p = reinterpret_cast<const unsigned char*>(&record);
        if (bytes != nullptr) {
            bytes->assign(p, p + record.length);
        }
        EXPECT_EQ(record.length, node->GetDirectoryRecordSize());
        EXPECT_EQ(record.length % 2, 0);
        EXPECT_LE(record.length, 254);
        std::vector<unsigned char> area(node->GetContinuationAreaSize());
        node->GetContinuationArea(area.data());
        const unsigned int start =
            33 + record.identifierLength + (record.identifierLength % 2 == 0);
        Parsed parsed;
        Walk(p + start, record.length - start, area, &parsed);
        return parsed;
    }

    _CDB_ISO9660_DATE_TIME m_date = {126, 1, 2, 3, 4, 5, 0};
    Ccdb_RockRidgeFileSystem* m_fs = nullptr;
};

TEST_F(RockRidge, RecordOfNameAndDefaultPX) {
    Ccdb_RockRidgeTreeNode* node = File("INFO.TXT;1", "info.txt");
    ASSERT_NE(node, nullptr);
    std::vector<unsigned char> bytes;
    Parsed parsed = Parse(node, &bytes);
    // 44 of ISO 9660, 13 of NM, 36 of PX and one pad byte.
    ASSERT_EQ(bytes.size(), 94u);
    EXPECT_EQ(std::memcmp(bytes.data() + 44, "NM\x0d\x01\x00info.txt", 13), 0);
    EXPECT_EQ(std::memcmp(bytes.data() + 57, Ccdb_RockRidgeTreeNode::default_px_file, 36), 0);
    EXPECT_EQ(bytes[93], 0);
    EXPECT_EQ(parsed.name, "info.txt");
    EXPECT_FALSE(parsed.continued);
    delete node;

    // No name, no NM; a caller's PX of 44 bytes is kept whole.
    unsigned char px[44] = {'P', 'X', 44, 1};
    px[4] = 0xA4;
    px[5] = 0x81;
    node = File("DATA.BIN;1", "", px);
    parsed = Parse(node, &bytes);
    EXPECT_EQ(bytes.size(), 44u + 44u);
    EXPECT_EQ(parsed.signatures, (std::vector<std::string>{"PX"}));
    EXPECT_EQ(parsed.px, std::vector<unsigned char>(px, px + 44));
    delete node;

    // The further entry follows the PX.
    const unsigned char tf[12] = {'T', 'F', 12, 1, 0x80, 1, 2, 3, 4, 5, 6, 7};
    node = File("X.BIN;1", "x.bin", nullptr, tf);
    parsed = Parse(node, &bytes);
    EXPECT_EQ(parsed.signatures, (std::vector<std::string>{"NM", "PX", "TF"}));
    delete node;
}

TEST_F(RockRidge, LongNamesContinueWithinOneBlock) {
    struct Case {
        size_t nameLength;
        size_t identifierLength;
        bool continued;
    };
    const Case cases[] = {
        {0, 10, false},  {8, 10, false},  {150, 10, false}, {170, 10, true},  {200, 10, true},
        {250, 30, true}, {251, 30, true}, {255, 10, true},  {255, 190, true}, {400, 10, true},
    };
    for (const Case& c : cases) {
        g_tooLong = 0;
        std::string name;
        for (size_t i = 0; i < c.nameLength; ++i) {
            name.push_back(static_cast<char>('a' + i % 26));
        }
        std::string identifier(c.identifierLength - 2, 'N');
        identifier += ";1";
        Ccdb_RockRidgeTreeNode* node = File(identifier.c_str(), name.c_str());
        ASSERT_NE(node, nullptr) << c.nameLength;
        Parsed parsed = Parse(node);
        EXPECT_TRUE(parsed.valid) << c.nameLength;
        EXPECT_EQ(parsed.continued, c.continued) << c.nameLength;
        // Longer than a POSIX name: cut, and said so.
        EXPECT_EQ(parsed.name, name.substr(0, 255)) << c.nameLength;
        EXPECT_EQ(g_tooLong, c.nameLength > 255 ? 1 : 0) << c.nameLength;
        EXPECT_EQ(parsed.px.size(), 36u) << c.nameLength;
        EXPECT_LE(node->GetContinuationAreaSize(), 2048u);
        delete node;
    }
}

TEST_F(RockRidge, InvalidNodesAreRefused) {
    Ccdb_RockRidgeTreeNode* node = nullptr;
    const unsigned char shortPx[4] = {'P', 'X', 2, 1};
    const std::string longIdentifier(191, 'A');
    // Each refusal also frees the reader it was given (the leak check sees it).
    EXPECT_EQ(m_fs->CreateRockRidgeTreeNode(0, 0, new Ccdb_ZeroFileReader(1, 0), &m_date, "A;1",
                                            nullptr, nullptr, nullptr, &node),
              22);
    EXPECT_EQ(m_fs->CreateRockRidgeTreeNode(0, 0, new Ccdb_ZeroFileReader(1, 0), &m_date, "A;1",
                                            "a", shortPx, nullptr, &node),
              22);
    EXPECT_EQ(m_fs->CreateRockRidgeTreeNode(0, 0, new Ccdb_ZeroFileReader(1, 0), &m_date,
                                            longIdentifier.c_str(), "a", nullptr, nullptr, &node),
              22);
    EXPECT_EQ(node, nullptr);
    EXPECT_EQ(m_fs->CreateRockRidgeTreeNode(0, 0, new Ccdb_ZeroFileReader(1, 0), &m_date, "A;1",
                                            "a", nullptr, nullptr, nullptr),
              14);
}

TEST_F(RockRidge, CallerIdentifiersMustStayDistinct) {
    Ccdb_BaseTreeNode* root = m_fs->GetRootNode();
    Ccdb_RockRidgeTreeNode* first = File("SAME.TXT;1", "same.txt");
    Ccdb_RockRidgeTreeNode* second = File("SAME.TXT;1", "Same.txt");
    ASSERT_EQ(root->AddChildNode(first), 0);
    EXPECT_EQ(root->AddChildNode(second), 22);
    EXPECT_EQ(second->GetParent(), nullptr);
    delete second;
}

// The root's "." record opens with SP and points at a continuation area
// that holds the ER naming the protocol.
TEST_F(RockRidge, RootAnnouncesTheProtocols) {
    uint64_t fs = 0;
    ASSERT_EQ(cdbCreateRockRidgeFileSystem(1, &m_date, &fs), 0);
    uint64_t root = 0;
    ASSERT_EQ(cdbGetFileSystemRootNode(fs, &root), 0);
    uint64_t node = 0;
    ASSERT_EQ(cdbAddRockRidgeTreeNode(root, 1, 0, nullptr, &m_date, "SUB", "sub", 0, nullptr,
                                      nullptr, &node),
              0);
    ASSERT_EQ(cdbBuildImage(fs), 0);
    unsigned char pvd[2048];
    ASSERT_EQ(cdbGetImageData(fs, 16, pvd), 0);
    const uint32_t rootBlock = Le32(pvd + 156 + 2);
    unsigned char block[2048];
    ASSERT_EQ(cdbGetImageData(fs, static_cast<int>(rootBlock), block), 0);
    const unsigned char* dot = block;
    ASSERT_EQ(dot[32], 1);
    ASSERT_EQ(dot[33], 0);
    EXPECT_EQ(std::memcmp(dot + 34, "SP\x07\x01\xBE\xEF\x00", 7), 0);
    EXPECT_EQ(std::memcmp(dot + 41, Ccdb_RockRidgeTreeNode::default_px_dir, 36), 0);
    ASSERT_EQ(std::memcmp(dot + 77, "CE\x1c\x01", 4), 0);
    const uint32_t ceBlock = Le32(dot + 81);
    const uint32_t ceOffset = Le32(dot + 89);
    const uint32_t ceLength = Le32(dot + 97);
    unsigned char area[2048];
    ASSERT_EQ(cdbGetImageData(fs, static_cast<int>(ceBlock), area), 0);
    ASSERT_LE(ceOffset + ceLength, 2048u);
    const unsigned char* er = area + ceOffset;
    ASSERT_EQ(std::memcmp(er, "ER", 2), 0);
    EXPECT_EQ(er[2], ceLength);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(er + 8), er[4]), "RRIP_1991A");

    // A subdirectory's "." carries its PX and no NM.
    int location = 0;
    ASSERT_EQ(cdbGetFileLocation(node, &location), 0);
    ASSERT_EQ(cdbGetImageData(fs, location, block), 0);
    EXPECT_EQ(block[0], 70);
    EXPECT_EQ(std::memcmp(block + 34, Ccdb_RockRidgeTreeNode::default_px_dir, 36), 0);
    ASSERT_EQ(cdbDestroyFileSystem(&fs), 0);
}

}  // namespace
