// The VMDK descriptor: the texts qemu-img writes, the tolerance rules on
// damaged or odd texts, and the writer's exact text read back.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "enginetest/engine_services.h"
#include "imagemgm/vmdk/vmdk_desc.h"
#include "testing/tools.h"

namespace {

using imagemgm::VMDKDescParser;
using imagemgm::VMDKDescParserResult;
using plat::testing::Quote;
using plat::testing::ReadFile;
using plat::testing::RunShell;
using plat::testing::TempDir;
using testing_services::EngineServices;

// Feeds descriptor texts to one parser and compares the result code, the anomaly count and the
// record it returns; the last test also builds a record by hand, writes it and parses the text
// again. The tests share one current record: Parse drops the previous one and fills the pointer
// and both counters, so anything read through the record must be checked before the next Parse.
// Write sizes its buffer with the parser itself, which ties the size calculation to the text
// comparison. Texts come from qemu-img in one test and from literals or the writer in the others.
class VmdkDescTest : public ::testing::Test {
protected:
    // The old record goes first, which leaves the pointer null, so a record seen after a failed
    // parse can only come from that parse.
    api::Result Parse(const std::string& text,
                      uint32_t mode = imagemgm::kVmdkParseStrict | imagemgm::kVmdkParseDdbComment,
                      uint32_t tolerance = 1) {
        Free();
        return m_parser.ReadDesc(reinterpret_cast<const uint8_t*>(text.data()), text.size(), mode,
                                 tolerance, imagemgm::kVmdkDefaultEol, nullptr, &m_anomalies,
                                 &m_count, &m_pRecord);
    }
    // The buffer has exactly the calculated size. Too large a size would leave NUL bytes at the
    // end and break an exact text comparison; too small a one would make WriteDesc fail.
    std::string Write(const VMDKDescParserResult* record) {
        const size_t size = m_parser.CalcSize(imagemgm::kVmdkDefaultEol, record);
        std::string out(size, '\0');
        EXPECT_EQ(m_parser.WriteDesc(reinterpret_cast<uint8_t*>(out.data()), out.size(),
                                     imagemgm::kVmdkDefaultEol, record),
                  api::kOk);
        return out;
    }
    // Clearing the pointer keeps TearDown from releasing the same record again. The first Parse of
    // a test comes here with a null record, so FreeResult has to accept null.
    void Free() {
        m_parser.FreeResult(m_pRecord);
        m_pRecord = nullptr;
    }
    void TearDown() override { Free(); }

    // Must stay above the parser: members are built in declaration order, and the parser's
    // constructor takes the memory manager and log from here.
    EngineServices m_env;
    VMDKDescParser m_parser{m_env.mm, m_env.log};
    VMDKDescParserResult* m_pRecord = nullptr;
    uint32_t m_anomalies = 0;
    uint32_t m_count = 0;
};

// Ends in a newline, so tests append further lines directly. It is 64 characters long, and sizeof
// counts the final NUL as well, giving 65.
const char kHead[] = "# Disk DescriptorFile\nversion=1\nCID=12ab34cd\nparentCID=ffffffff\n";

// Descriptors qemu-img writes for its text-file subformats.
TEST_F(VmdkDescTest, QemuDescriptors) {
    ORV_REQUIRE_TOOL("qemu-img");
    TempDir dir;
    struct Case {
        const char* subformat;
        uint32_t createType;
        // A 5 GiB disk split into files of at most 2 GiB needs three: 2 + 2 + 1.
        uint32_t extents;
        uint32_t type;
        const char* firstName;
    } cases[] = {
        {"monolithicFlat", imagemgm::kVmdkMonolithicFlat, 1, imagemgm::kVmdkFlat, "d-flat.vmdk"},
        {"twoGbMaxExtentSparse", imagemgm::kVmdkTwoGbSparse, 3, imagemgm::kVmdkSparse,
         "d-s001.vmdk"},
        {"twoGbMaxExtentFlat", imagemgm::kVmdkTwoGbFlat, 3, imagemgm::kVmdkFlat, "d-f001.vmdk"},
    };
    for (const Case& c : cases) {
        // The star stands outside the quotes so that the shell expands it. The subformats share
        // the name d.vmdk, so the files of the previous case are cleared first.
        RunShell("rm -f " + Quote(dir / "") + "*");
        const std::string path = dir / "d.vmdk";
        ASSERT_EQ(RunShell("qemu-img create -q -f vmdk -o subformat=" + std::string(c.subformat) +
                           ",adapter_type=lsilogic " + Quote(path) + " 5G"),
                  0);
        ASSERT_EQ(Parse(ReadFile(path)), api::kOk) << c.subformat;
        ASSERT_NE(m_pRecord, nullptr);
        EXPECT_EQ(m_count, c.extents) << c.subformat;
        EXPECT_EQ(m_pRecord->info.createType, c.createType);
        EXPECT_EQ(m_pRecord->info.parentCID, imagemgm::kVmdkNoParent);
        // A lower bound on the flags: each of these must be set, and others may be set besides.
        const uint32_t must = imagemgm::kVmdkHasVersion | imagemgm::kVmdkHasCid |
                              imagemgm::kVmdkHasParentCid | imagemgm::kVmdkHasCreateType |
                              imagemgm::kVmdkHasAdapter | imagemgm::kVmdkHasCylinders |
                              imagemgm::kVmdkHasHeads | imagemgm::kVmdkHasSectors |
                              imagemgm::kVmdkHasHwVersion | imagemgm::kVmdkAsciiNames;
        EXPECT_EQ(m_pRecord->info.flags & must, must) << std::hex << m_pRecord->info.flags;
        EXPECT_EQ(m_pRecord->info.adapterType, 3u);
        EXPECT_EQ(m_pRecord->info.heads, 255u);
        EXPECT_EQ(m_pRecord->info.sectors, 63u);
        uint64_t total = 0;
        for (uint32_t i = 0; i < m_count; ++i) {
            EXPECT_EQ(m_pRecord->extents[i].type, c.type);
            EXPECT_EQ(m_pRecord->extents[i].access, imagemgm::kVmdkRW);
            EXPECT_EQ(m_pRecord->extents[i].offset, 0u);
            total += m_pRecord->extents[i].size;
        }
        // Extent sizes count 512-byte sectors: 5 GiB is 5 * 2^30 / 2^9 = 5 * 2^21 = 10485760,
        // however many extents share it.
        EXPECT_EQ(total, 5ull << 21);
        EXPECT_STREQ(m_pRecord->extents[0].fileName, c.firstName);
        EXPECT_EQ(m_anomalies, 0u);
    }
}

// The rules on odd texts: what counts, what is ignored, what fails where.
TEST_F(VmdkDescTest, ToleranceTable) {
    // A well-formed extent to append, so that a row's verdict comes from its odd line and not from
    // a lack of extents.
    const std::string ext = "RW 4192256 SPARSE \"a.vmdk\"\n";
    // The checks after the loop pick rows by index (1, 4, 10, 12, 14 and 15), so a row inserted in
    // the middle shifts them; add new ones at the end.
    struct Case {
        const char* name;
        std::string text;
        uint32_t mode;
        // A higher number is stricter: version 4 passes at 0 and fails at 1, and an unquoted name
        // is counted as an anomaly at 1 but fails the parse at 2.
        uint32_t tolerance;
        api::Result result;
        // Compared only in rows that expect success.
        uint32_t anomalies;
    } cases[] = {
        {"plain", std::string(kHead) + ext, 1, 1, api::kOk, 0},
        {"crlf",
         "# Disk DescriptorFile\r\nversion=1\r\nCID=12ab34cd\r\nparentCID=ffffffff\r\n" +
             std::string("RW 4192256 SPARSE \"a.vmdk\"\r\n"),
         1, 1, api::kOk, 0},
        {"version 4 strict", "version=4\nCID=1\nparentCID=ffffffff\n" + ext, 1, 1,
         imagemgm::kErrDamaged, 0},
        {"version 4 not strict", "version=4\nCID=1\nparentCID=ffffffff\n" + ext, 0, 1,
         api::kErrNotImplemented, 0},
        {"version 4 lenient", "version=4\nCID=1\nparentCID=ffffffff\n" + ext, 1, 0, api::kOk, 0},
        {"version after CID", "CID=1\nversion=1\nparentCID=ffffffff\n" + ext, 1, 1, api::kOk, 1},
        {"quoted version", "version=\"1\"\nCID=1\nparentCID=ffffffff\n" + ext, 1, 1,
         imagemgm::kErrDamaged, 1},
        {"unknown keys",
         std::string(kHead) + "encoding=\"UTF-8\"\nddb.foo = \"x\"\nnonsense\n" + ext, 1, 1,
         api::kOk, 0},
        {"bad extent type", std::string(kHead) + "RW 100 FOO \"a.vmdk\"\n", 1, 1,
         imagemgm::kErrDamaged, 1},
        {"bad extent size", std::string(kHead) + "RW 10x0 SPARSE \"a.vmdk\"\n", 1, 1,
         imagemgm::kErrDamaged, 1},
        {"unquoted name", std::string(kHead) + "RW 100 SPARSE a.vmdk\n" + ext, 1, 1, api::kOk, 1},
        {"unquoted name strict", std::string(kHead) + "RW 100 SPARSE a.vmdk\n", 1, 2,
         imagemgm::kErrDamaged, 1},
        {"repeated createType",
         std::string(kHead) + "createType=\"vmfs\"\ncreateType=\"custom\"\n" + ext, 1, 1, api::kOk,
         1},
        {"repeated createType strict",
         std::string(kHead) + "createType=\"vmfs\"\ncreateType=\"custom\"\n" + ext, 1, 2,
         imagemgm::kErrDamaged, 1},
        {"unknown createType", std::string(kHead) + "createType=\"whatever\"\n" + ext, 1, 1,
         api::kOk, 1},
        {"name too long", std::string(kHead) + "RW 1 SPARSE \"" + std::string(300, 'n') + "\"\n", 1,
         1, api::kOk, 1},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(Parse(c.text, c.mode, c.tolerance), c.result) << c.name;
        if (c.result == api::kOk) {
            ASSERT_NE(m_pRecord, nullptr) << c.name;
            EXPECT_EQ(m_anomalies, c.anomalies) << c.name;
            EXPECT_EQ(m_pRecord->extentCount, m_count);
        } else {
            EXPECT_EQ(m_pRecord, nullptr) << c.name;
        }
    }
    // The values behind the verdicts.
    ASSERT_EQ(Parse(cases[1].text), api::kOk);
    EXPECT_EQ(m_pRecord->info.CID, 0x12ab34cdu);
    ASSERT_EQ(m_count, 1u);
    EXPECT_STREQ(m_pRecord->extents[0].fileName, "a.vmdk");  // no CR kept
    EXPECT_EQ(m_pRecord->extents[0].size, 4192256u);
    EXPECT_EQ(m_pRecord->extents[0].type, imagemgm::kVmdkSparse);
    // Needs its own tolerance of 0: with Parse's default of 1 the same text is refused, as in the
    // strict version 4 row.
    ASSERT_EQ(Parse(cases[4].text, 1, 0), api::kOk);
    EXPECT_EQ(m_pRecord->info.version, 4u);
    ASSERT_EQ(Parse(cases[12].text), api::kOk);
    EXPECT_EQ(m_pRecord->info.createType, 13u);  // the later one
    ASSERT_EQ(Parse(cases[10].text), api::kOk);
    EXPECT_EQ(m_count, 1u);  // the unquoted line is not an extent
    ASSERT_EQ(Parse(cases[14].text), api::kOk);
    EXPECT_EQ(m_pRecord->info.createType, 0u);
    // An unknown name leaves both the value at 0 and the flag clear, so the flag tells whether a
    // usable createType was found.
    EXPECT_EQ(m_pRecord->info.flags & imagemgm::kVmdkHasCreateType, 0u);
    ASSERT_EQ(Parse(cases[15].text), api::kOk);
    EXPECT_EQ(m_count, 0u);  // a cut name would name another file
}

// Each text puts several rules into one parse, so the order of its lines matters, above all which
// uuid line comes first.
TEST_F(VmdkDescTest, Values) {
    // FLAT offsets, the missing closing quote, the uuid forms, the empty text.
    ASSERT_EQ(Parse(std::string(kHead) + "RW 8 FLAT \"f.img\" 0\nRDONLY 9 FLAT \"g.img\" 77\n" +
                    "NOACCESS 5 ZERO \"z\n" +
                    "ddb.uuid = \"01 23 45 67 89 ab cd ef 00 11 22 33 44 55 66 77\"\n" +
                    "ddb.uuid.image = \"11111111-2222-3333-4444-555555555555\"\n"),
              api::kOk);
    ASSERT_EQ(m_count, 3u);
    EXPECT_EQ(m_pRecord->extents[0].offset, 0u);
    EXPECT_EQ(m_pRecord->extents[1].offset, 77u);
    EXPECT_EQ(m_pRecord->extents[1].access, imagemgm::kVmdkRdOnly);
    EXPECT_EQ(m_pRecord->extents[2].access, imagemgm::kVmdkNoAccess);
    // Without a closing quote the name runs to the end of the line, newline excluded; the extent
    // is kept and the flag records the oddity.
    EXPECT_STREQ(m_pRecord->extents[2].fileName, "z");
    EXPECT_NE(m_pRecord->info.flags & imagemgm::kVmdkUnclosedName, 0u);
    EXPECT_EQ(m_pRecord->info.uuidKind, 2u);  // the first form counts
    EXPECT_EQ(m_pRecord->info.uuid[0], 0x01);
    EXPECT_EQ(m_pRecord->info.uuid[15], 0x77);
    // The ddb.uuid.image line came after the plain form and was ignored, so no presence bit is
    // set.
    EXPECT_EQ(m_pRecord->info.uuidPresence, 0u);

    ASSERT_EQ(
        Parse(std::string(kHead) + "ddb.uuid.parent = \"aaaaaaaa-bbbb-cccc-dddd-eeeeeeeeeeee\"\n" +
              "ddb.uuid = \"01 23 45 67 89 ab cd ef 00 11 22 33 44 55 66 77\"\n"),
        api::kOk);
    EXPECT_EQ(m_pRecord->info.uuidKind, 1u);
    // The same rule the other way round: the parent line comes first and sets bit 2, and the later
    // plain uuid does not change the kind.
    EXPECT_EQ(m_pRecord->info.uuidPresence, 2u);

    // Only the first 64 KiB are read.
    std::string big = std::string(kHead) + std::string(70000 - sizeof kHead, '#') + "\n" +
                      "RW 1 SPARSE \"late.vmdk\"\n";
    // The header's 64 characters, 70000 - 65 = 69935 hash signs and a newline make 70000 bytes, so
    // the extent line starts beyond 65536 and is not seen. The parse still succeeds, with no
    // extents.
    ASSERT_EQ(Parse(big), api::kOk);
    EXPECT_EQ(m_count, 0u);

    ASSERT_EQ(Parse(""), api::kOk);
    // Success does not imply a record: for an empty text the pointer stays null, so callers have
    // to test it as well as the result.
    EXPECT_EQ(m_pRecord, nullptr);
}

// The writer's text, its size, and the same record read back.
TEST_F(VmdkDescTest, WrittenTextReadsBack) {
    // Held apart from the fixture's record, since the Parse calls below free that one while this
    // record is still being changed and written again.
    VMDKDescParserResult* r = m_parser.NewResult(1);
    ASSERT_NE(r, nullptr);
    r->info.flags = imagemgm::kVmdkHasVersion | imagemgm::kVmdkHasCid |
                    imagemgm::kVmdkHasParentCid | imagemgm::kVmdkHasCreateType |
                    imagemgm::kVmdkHasAdapter | imagemgm::kVmdkHasCylinders |
                    imagemgm::kVmdkHasHeads | imagemgm::kVmdkHasSectors |
                    imagemgm::kVmdkHasHwVersion | imagemgm::kVmdkEmbedded;
    r->info.version = 1;
    // A short value on purpose: the text must show it padded to eight hex digits, 000000fe.
    r->info.CID = 0xfe;
    r->info.createType = imagemgm::kVmdkMonolithicSparse;
    r->info.adapterType = 1;
    r->info.cylinders = 4;
    r->info.heads = 16;
    r->info.sectors = 63;
    r->info.virtualHWVersion = 4;
    // The name starts null and SetText fills it through its address. The offset of 0 does not
    // appear in the written line of this SPARSE extent.
    r->extents[0] = {imagemgm::kVmdkRW, 4096, imagemgm::kVmdkSparse, 0, nullptr};
    ASSERT_EQ(m_parser.SetText(&r->extents[0].fileName, "a.vmdk"), api::kOk);
    const std::string text = Write(r);
    EXPECT_EQ(text,
              "# Disk DescriptorFile\nversion=1\nCID=000000fe\nparentCID=ffffffff\n"
              "createType=\"monolithicSparse\"\n\n# Extent description\n"
              "RW 4096 SPARSE \"a.vmdk\"\n\n# The Disk Data Base\n#DDB\n\n"
              "ddb.virtualHWVersion = \"4\"\nddb.adapterType = \"ide\"\n"
              "ddb.geometry.cylinders = \"4\"\nddb.geometry.heads = \"16\"\n"
              "ddb.geometry.sectors = \"63\"\n");
    ASSERT_EQ(Parse(text), api::kOk);
    // Only the low ten bits must match, because the parser adds flags of its own, such as the one
    // for the #DDB line checked next.
    EXPECT_EQ(m_pRecord->info.flags & 0x3FF, r->info.flags & 0x3FF);
    EXPECT_NE(m_pRecord->info.flags & imagemgm::kVmdkDdbComment, 0u);
    EXPECT_EQ(m_pRecord->info.CID, 0xfeu);
    EXPECT_EQ(m_pRecord->info.cylinders, 4u);

    // Geometry before the adapter in a text file; an unknown adapter is an
    // empty value; hardware version 11 is written without its flag; uuids.
    r->info.flags &= ~(imagemgm::kVmdkEmbedded | imagemgm::kVmdkHasHwVersion);
    // A number with no adapter name: the line is still written, with empty quotes.
    r->info.adapterType = 9;
    r->info.virtualHWVersion = 11;
    r->info.uuidKind = 1;
    r->info.uuidPresence = 1;
    ASSERT_TRUE(imagemgm::str2uuid("11111111-2222-3333-4444-555555555555", &r->info.uuids[0]));
    // No flag goes with the hint; setting its text is enough to get the line written.
    ASSERT_EQ(m_parser.SetText(&r->parentFileNameHint, "p.vmdk"), api::kOk);
    const std::string second = Write(r);
    EXPECT_NE(second.find("parentFileNameHint=\"p.vmdk\"\n"), std::string::npos);
    EXPECT_NE(second.find("#DDB\n\nddb.virtualHWVersion = \"11\"\nddb.geometry.cylinders = \"4\"\n"
                          "ddb.geometry.heads = \"16\"\nddb.geometry.sectors = \"63\"\n"
                          "ddb.adapterType = \"\"\n"
                          "ddb.uuid.image = \"11111111-2222-3333-4444-555555555555\"\n"),
              std::string::npos)
        << second;
    ASSERT_EQ(Parse(second), api::kOk);
    EXPECT_STREQ(m_pRecord->parentFileNameHint, "p.vmdk");
    EXPECT_EQ(m_pRecord->info.uuidKind, 1u);
    EXPECT_EQ(std::memcmp(&m_pRecord->info.uuids[0], &r->info.uuids[0], 16), 0);

    // CR LF style.
    r->info.flags |= imagemgm::kVmdkCrLf;
    const std::string dos = Write(r);
    EXPECT_EQ(dos.rfind("# Disk DescriptorFile\r\nversion=1\r\n", 0), 0u);
    // Line ends are mixed even in this style: the header and #DDB lines end in CR LF, but
    // createType keeps a bare LF. Turning every line end into CR LF would fail here.
    EXPECT_NE(dos.find("createType=\"monolithicSparse\"\nparentFileNameHint"), std::string::npos);
    EXPECT_NE(dos.find("\r\n#DDB\r\n"), std::string::npos);
    ASSERT_EQ(Parse(dos), api::kOk);
    EXPECT_EQ(m_count, 1u);

    // Too small a buffer writes nothing past it.
    std::string small(10, 'x');
    // The writer is told 5 of the 10 bytes, so the last five must still be x; what happens to the
    // first five is left open.
    EXPECT_EQ(m_parser.WriteDesc(reinterpret_cast<uint8_t*>(small.data()), 5,
                                 imagemgm::kVmdkDefaultEol, r),
              api::kErrBufferTooSmall);
    EXPECT_EQ(small.substr(5), "xxxxx");
    // TearDown frees only the fixture's record, so this one is released by hand.
    m_parser.FreeResult(r);
}

}  // namespace
