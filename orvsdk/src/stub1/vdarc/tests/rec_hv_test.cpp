// Hyper-V machine archives: the machine record built from configuration
// files (the XML text checked against iconv), written and read over a real
// index file, the machine lookup with and without a machine query, and
// the snapshot order as a table.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <regex>
#include <string>
#include <vector>

#include "platform/testing/sha256.h"
#include "platform/testing/tools.h"
#include "stub1/part.h"
#include "stub1/tests/backup_index_kit.h"
#include "stub1/vdarc/tests/rec_arc_kit.h"
#include "stub1/vdarc/vdarcsupphv.h"

namespace {

using namespace VD_ArcHv;
using namespace VD_ArcSuppHv;
using arckit::CaptureLog;
using bkit::Locator;
using bkit::RawIndex;
using plat::testing::Quote;
using plat::testing::RunShell;
using plat::testing::TempDir;

// Fills a 16-byte id from one number: 0 gives sixteen zero bytes, which the tests use as "no
// parent", and 7 gives 07, fourteen zero bytes and 5A. The mark in the last byte keeps ids from
// being told right by a compare or copy that stops early.
void Guid(uint8_t* out, uint8_t v) {
    std::memset(out, 0, 16);
    if (v != 0) {
        out[0] = v;
        out[15] = 0x5A;
    }
}

// Builds one record as a machine query would hand it out. parent is the number of another record's
// id, and inTree is the word that decides in the snapshot order whether a record counts as a full
// tree member. The two words written last, 7 at the first and 9 two 32-bit words further on, come
// back as words[0] and words[2] of the archive record.
_HV_MACHINE_ITEM_INFO Machine(uint8_t id, uint8_t parent, uint64_t created, uint32_t inTree,
                              const std::string& name = "vm", const std::string& config = "") {
    _HV_MACHINE_ITEM_INFO m;
    Guid(m.raw + _HV_MACHINE_ITEM_INFO::kOffId, id);
    Guid(m.raw + _HV_MACHINE_ITEM_INFO::kOffParentId, parent);
    m.set_u64(_HV_MACHINE_ITEM_INFO::kOffCreated, created);
    m.set_u32(_HV_MACHINE_ITEM_INFO::kOffInTree, inTree);
    m.SetText(_HV_MACHINE_ITEM_INFO::kOffName, 260, name.c_str());
    m.SetText(_HV_MACHINE_ITEM_INFO::kOffConfigPath, 1024, config.c_str());
    m.set_u32(_HV_MACHINE_ITEM_INFO::kOffWords, 7);
    m.set_u32(_HV_MACHINE_ITEM_INFO::kOffWords + 8, 9);
    return m;
}

// Packs the records the way the query and the snapshot order take them: a 32-bit count, then the
// raw records with no gap. An empty vector still gives the four count bytes, so the result can be
// read as a list in any case.
std::vector<uint8_t> List(const std::vector<_HV_MACHINE_ITEM_INFO>& machines) {
    std::vector<uint8_t> out(4 + machines.size() * sizeof(_HV_MACHINE_ITEM_INFO));
    const uint32_t n = uint32_t(machines.size());
    std::memcpy(out.data(), &n, 4);
    for (size_t i = 0; i < machines.size(); ++i) {
        std::memcpy(out.data() + 4 + i * sizeof(_HV_MACHINE_ITEM_INFO), machines[i].raw,
                    sizeof(_HV_MACHINE_ITEM_INFO));
    }
    return out;
}

// Has to be set through List before FakeQuery runs, as the query reads the four count bytes
// without looking at the vector's size.
std::vector<uint8_t> g_machines;
int g_queries = 0;

// A machine query over g_machines with the engine's size protocol.
uint32_t FakeQuery(void* list, size_t size) {
    ++g_queries;
    const size_t need = g_machines.size();
    uint32_t count = 0;
    std::memcpy(&count, g_machines.data(), 4);
    // A query that found no machine answers "too small" with a count of 0.
    if (size < need || count == 0) {
        std::memcpy(list, g_machines.data(), 4);
        return 0x1101A;
    }
    std::memcpy(list, g_machines.data(), need);
    return 0;
}

class VDArcHvRecords : public ::testing::Test {
protected:
    // The query is set through a free function and not in the fixture, so it would outlive the
    // test. Without this reset NoMachineQueryHere would depend on the order in which the tests
    // run.
    void TearDown() override { VD_ArcSuppHv_SetMachineQuery(nullptr); }
    std::string Path(const std::string& name) { return m_dir / name; }
    TempDir m_dir;
};

// The configuration file by its extension: XML text as UTF-8 (what iconv
// makes of it), a ".vmcx" file's bytes as they are, anything else no data;
// a missing file fails with 0x10023 and its log line.
TEST_F(VDArcHvRecords, RecordFromTheConfigurationFile) {
    ORV_REQUIRE_TOOL("iconv");
    // The upper case extension is on purpose: "vm.XML" has to be taken as XML just like a lower
    // case one.
    const std::string xml = Path("vm.XML"), vmcx = Path("vm.vmcx"), other = Path("vm.cfg");
    ASSERT_TRUE(plat::testing::WriteFile(Path("vm.utf8"),
                                         "<?xml version=\"1.0\"?><name>Büro-Rechner €</name>\n"));
    // The ü and the € take two and three bytes in UTF-8 but two bytes each in UTF-16LE, so a
    // conversion that merely drops every second byte gives the wrong text and the wrong length.
    ASSERT_EQ(RunShell("iconv -f UTF-8 -t UTF-16LE " + Quote(Path("vm.utf8")) + " > " + Quote(xml)),
              0);
    ASSERT_EQ(RunShell("iconv -f UTF-16LE -t UTF-8 " + Quote(xml) + " > " + Quote(Path("vm.back"))),
              0);
    const std::string text = plat::testing::ReadFile(Path("vm.back"));
    // The length 9 must be given: the bytes start with a NUL, and without it the string would end
    // up empty. The bytes also check that ".vmcx" data passes through unconverted.
    const std::string binary("\x00\x01\xFF\xFEvmcx\x00", 9);
    ASSERT_TRUE(plat::testing::WriteFile(vmcx, binary));
    ASSERT_TRUE(plat::testing::WriteFile(other, "ignored"));
    struct Case {
        std::string path;
        uint8_t kind;
        std::string data;
    };
    // The ".cfg" file does exist and holds text, yet its record must carry no data and still be
    // built with result 0.
    const Case cases[] = {
        {xml, kHvConfigXml, text}, {vmcx, kHvConfigVmcx, binary}, {other, kHvConfigNone, ""}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        _HV_MACHINE_ITEM_INFO m = Machine(1, 0, 1234, 1, "Office VM", c.path);
        VDArcHv* record = nullptr;
        ASSERT_EQ(VD_ArcHv_BuildVDArcHv(&m, &record, nullptr), 0u);
        EXPECT_EQ(record->configKind, c.kind);
        // The record is 1529 bytes plus the configuration data: 1529 for the ".cfg" case, 1538 for
        // the nine ".vmcx" bytes. The unary plus makes a temporary value, so the macro's reference
        // parameters don't bind to the record's field itself.
        EXPECT_EQ(+record->length, 1529u + c.data.size());
        EXPECT_EQ(+record->dataOffset, 1u);
        EXPECT_EQ(+record->dataLength, c.data.size());
        // Compared by pointer and length, not as a C string, since the binary case has NUL bytes
        // at both ends.
        EXPECT_EQ(std::string(reinterpret_cast<const char*>(VD_ArcHv_GetConfigData(record)),
                              record->dataLength),
                  c.data);
        EXPECT_STREQ(record->name, "Office VM");
        EXPECT_EQ(+record->created, 1234u);
        EXPECT_EQ(+record->words[0], 7u);
        EXPECT_EQ(+record->words[2], 9u);
        EXPECT_EQ(std::memcmp(record->machineId, m.raw + _HV_MACHINE_ITEM_INFO::kOffId, 16), 0);
        VD_ArcHv_FreeVDArcHv(record);
    }
    _HV_MACHINE_ITEM_INFO m = Machine(1, 0, 0, 1, "vm", Path("missing.xml"));
    VDArcHv* record = nullptr;
    CaptureLog log;
    EXPECT_EQ(VD_ArcHv_BuildVDArcHv(&m, &record, &log), 0x10023u);
    EXPECT_EQ(record, nullptr);
    // The process id and the source line differ from run to run, so both become "#" before the
    // compare. The expected text starts with a line break because a failure is logged after an
    // empty line.
    EXPECT_EQ(std::regex_replace(log.text(), std::regex("\\[[0-9]+\\]|line [0-9]+"), "#"),
              "\n#: !!!Error: Cannot get open hyper-v virtual machine config file '" +
                  Path("missing.xml") +
                  "' ... Failed (Result = 0x10023, \"orvsdk/src/stub1/vdarc/vdarcsupphv\", #)\n");
}

// Written after a descriptor into an index file, read back byte for byte,
// changed in place; a record of another version is passed; no usable
// record gives 0x11035 or 0x11037.
TEST_F(VDArcHvRecords, RecordInTheIndexFile) {
    // With 3000 bytes of data the record is 4529 bytes long, well above the bare structure that is
    // tried as an update further down.
    ASSERT_TRUE(plat::testing::WriteFile(Path("vm.vmcx"), std::string(3000, 'c')));
    _HV_MACHINE_ITEM_INFO m = Machine(4, 0, 99, 1, "vm", Path("vm.vmcx"));
    VDArcHv* record = nullptr;
    ASSERT_EQ(VD_ArcHv_BuildVDArcHv(&m, &record, nullptr), 0u);
    const _STUB_FILE_INFO file = Locator(Path("h.vfi"));
    std::vector<uint8_t> arc = arckit::Build(arckit::TwoDisks());
    // The descriptor goes in first, so the reader of the machine record has to get past a block of
    // another kind to find its own.
    ASSERT_EQ(VD_Arc::VD_Arc_WriteVDArc(nullptr, arckit::AsArc(arc), &file, nullptr), 0u);
    CaptureLog log;
    ASSERT_EQ(VD_ArcHv_WriteVDArcHv(nullptr, record, &file, &log), 0u);
    EXPECT_NE(log.text().find("Write archive hyper-v data to index file '" + Path("h.vfi") +
                              "' ... Ok\n"),
              std::string::npos)
        << log.text();
    EXPECT_EQ(std::memcmp(record, "VDh:", 4), 0);
    EXPECT_EQ(+record->version, 0x31u);
    VDArcHv* read = nullptr;
    ASSERT_EQ(VD_ArcHv_ReadUpdateVDArcHv(nullptr, &read, &file, false, nullptr), 0u);
    ASSERT_EQ(+read->length, +record->length);
    // The first 32 bytes are the block header, where the index file keeps words of its own, so the
    // compare starts behind it.
    EXPECT_EQ(std::memcmp(reinterpret_cast<uint8_t*>(read) + 32,
                          reinterpret_cast<uint8_t*>(record) + 32, record->length - 32),
              0);
    std::snprintf(record->name, sizeof record->name, "%s", "renamed");
    // With the flag set to true the pointer is the input: the stored record is overwritten from it
    // and it stays the caller's. With false the call hands out a new record, which the caller
    // releases with VD_ArcHv_FreeVDArcHv.
    ASSERT_EQ(VD_ArcHv_ReadUpdateVDArcHv(nullptr, &record, &file, true, nullptr), 0u);
    VD_ArcHv_FreeVDArcHv(read);
    read = nullptr;
    ASSERT_EQ(VD_ArcHv_ReadUpdateVDArcHv(nullptr, &read, &file, false, nullptr), 0u);
    EXPECT_STREQ(read->name, "renamed");
    VD_ArcHv_FreeVDArcHv(read);

    // A record of a shorter length is refused and changes nothing.
    VDArcHv small{};
    // The length claims just the structure without any data, which is less than the 4529 bytes
    // stored. The record lives on the stack, so it must not be given to the free function.
    small.length = sizeof small;
    small.dataOffset = 1;
    VDArcHv* p = &small;
    const std::string before = plat::testing::Sha256Of(Path("h.vfi"));
    EXPECT_EQ(VD_ArcHv_ReadUpdateVDArcHv(nullptr, &p, &file, true, nullptr), 0x1101Au);
    EXPECT_EQ(plat::testing::Sha256Of(Path("h.vfi")), before);

    // Versions, and files without the record.
    std::vector<uint8_t> bytes(reinterpret_cast<uint8_t*>(record),
                               reinterpret_cast<uint8_t*>(record) + record->length);
    // Returns a fresh copy of the valid record with another version in the word at byte 36,
    // leaving the captured bytes as they are for the next call.
    auto withVersion = [&](uint32_t v) {
        std::vector<uint8_t> b = bytes;
        std::memcpy(b.data() + 36, &v, 4);
        return b;
    };
    {
        RawIndex raw(Path("v.vfi"), ICopyIndexFiles::kWrite);
        // The vector made here lives until the end of the full expression, so its data pointer
        // holds for the whole Append call. The block with the foreign version is put first, so a
        // reader that stops at the first machine record would fail below.
        ASSERT_TRUE(raw.Append(withVersion(0x71).data(), bytes.size()));
        ASSERT_TRUE(raw.Append(withVersion(0x31).data(), bytes.size()));
        RawIndex only(Path("o.vfi"), ICopyIndexFiles::kWrite);
        ASSERT_TRUE(only.Append(withVersion(0x40).data(), bytes.size()));
    }
    _STUB_FILE_INFO v = Locator(Path("v.vfi"));
    read = nullptr;
    ASSERT_EQ(VD_ArcHv_ReadUpdateVDArcHv(nullptr, &read, &v, false, nullptr), 0u);
    EXPECT_EQ(+read->version, 0x31u);
    VD_ArcHv_FreeVDArcHv(read);
    read = nullptr;
    v = Locator(Path("o.vfi"));
    // A machine record is there but in a version that can't be used, hence 0x11037. The next file
    // holds a descriptor and no machine record at all, which gives 0x11035.
    EXPECT_EQ(VD_ArcHv_ReadUpdateVDArcHv(nullptr, &read, &v, false, nullptr), 0x11037u);
    v = Locator(Path("h2.vfi"));
    ASSERT_EQ(VD_Arc::VD_Arc_WriteVDArc(nullptr, arckit::AsArc(arc), &v, nullptr), 0u);
    EXPECT_EQ(VD_ArcHv_ReadUpdateVDArcHv(nullptr, &read, &v, false, nullptr), 0x11035u);
    EXPECT_EQ(read, nullptr);
    VD_ArcHv_FreeVDArcHv(record);
}

// This engine has no machine query: every lookup, the machine backup's
// partition list within an act and the record writer end with 0x10093.
// Outside an act the machine backup's list is empty and owns nothing.
TEST_F(VDArcHvRecords, NoMachineQueryHere) {
    uint8_t g[16];
    Guid(g, 1);
    _HV_MACHINE_ITEM_INFO* m = nullptr;
    EXPECT_EQ(VD_ArcSuppHv_GetHvMachineById(g, &m, nullptr), 0x10093u);
    EXPECT_EQ(m, nullptr);
    const _STUB_FILE_INFO file = Locator(Path("x.vfi"));
    EXPECT_EQ(VD_ArcHv_CreateWriteVDArcHv(nullptr, g, &file, nullptr), 0x10093u);
    // The failed lookup has to end the call before the index file is opened for writing, so no
    // empty file is left behind.
    EXPECT_NE(access(Path("x.vfi").c_str(), F_OK), 0);
    auto request = std::make_unique<_BACKUP_HV_TO_VIRTUAL_DRIVES_INFO>();
    std::memcpy(request->raw + _BACKUP_HV_TO_VIRTUAL_DRIVES_INFO::kOffMachineGuid, g, 16);
    PtrsList<CPartition> list;
    int context = 0;
    // The int just supplies a non-null context. With the same request and list, the null context
    // in the next call turns the failure into 0 and an empty list.
    EXPECT_EQ(VD_ArcSuppHv_GetBackupPartList(nullptr, request.get(), &list, &context), 0x10093u);
    EXPECT_EQ(VD_ArcSuppHv_GetBackupPartList(nullptr, request.get(), &list, nullptr), 0u);
    EXPECT_TRUE(list.IsEmpty());
}

// With a machine query: the second, larger query after "too small", the
// lookup's codes, and the last descendant down the snapshot line.
TEST_F(VDArcHvRecords, MachineLookup) {
    VD_ArcSuppHv_SetMachineQuery(FakeQuery);
    // The line to follow is 1, 2, 3: "snap" names 1 as its parent and "now" names 2. Record 9 has
    // no parent, so it must not be taken for a descendant although it is in the same list.
    g_machines = List({Machine(1, 0, 10, 1, "root"), Machine(2, 1, 20, 1, "snap"),
                       Machine(3, 2, 30, 0, "now"), Machine(9, 0, 5, 1, "other")});
    uint8_t g[16], last[16];
    Guid(g, 1);
    _HV_MACHINE_ITEM_INFO* m = nullptr;
    g_queries = 0;
    ASSERT_EQ(VD_ArcSuppHv_GetHvMachineById(g, &m, last), 0u);
    // The first call gets 0x1101A and the count 4, the second comes with room for four records. A
    // lookup that guessed a large enough buffer at once would give 1 here.
    EXPECT_EQ(g_queries, 2);
    ASSERT_NE(m, nullptr);
    EXPECT_EQ(m->TextView(_HV_MACHINE_ITEM_INFO::kOffName, 260), "root");
    // The lookup hands out a single record that belongs to the caller, released with plain delete,
    // whereas the snapshot list below is an array and needs delete[].
    delete m;
    uint8_t three[16];
    Guid(three, 3);
    EXPECT_EQ(std::memcmp(last, three, 16), 0);
    Guid(g, 7);
    EXPECT_EQ(VD_ArcSuppHv_GetHvMachineById(g, nullptr, nullptr), 0x11140u);
    Guid(g, 0);
    // The zero id must not match, even though two of the records carry it as their parent. Both
    // output pointers may be null.
    EXPECT_EQ(VD_ArcSuppHv_GetHvMachineById(g, nullptr, nullptr), 0x11140u);
    g_machines = List({});
    Guid(g, 1);
    // FakeQuery answers "too small" with a count of 0 here. The lookup has to pass that code on
    // instead of asking again without end or reporting an unknown machine.
    EXPECT_EQ(VD_ArcSuppHv_GetHvMachineById(g, nullptr, nullptr), 0x1101Au);
    // A loop of parent links ends.
    g_machines = List({Machine(1, 2, 10, 1), Machine(2, 1, 20, 1)});
    EXPECT_EQ(VD_ArcSuppHv_GetHvMachineById(g, nullptr, last), 0u);
}

// Turns the ordered array into text such as "vm:0 a:1", name and depth per entry, so that the
// table can state a whole tree in one string. A failure becomes text too, with the code in
// decimal: 0x11140 reads "error 69952".
std::string Order(const uint8_t* guid, const std::vector<uint8_t>& list) {
    _HV_MACHINE_ITEM_INFO* out = nullptr;
    uint32_t count = 0;
    const uint32_t r = VD_ArcSuppHv_GetSnapshotsList(guid, list.data(), &out, &count);
    if (r != 0) {
        return "error " + std::to_string(r);
    }
    std::string s;
    for (uint32_t i = 0; i < count; ++i) {
        s += (i != 0 ? " " : "") +
             std::string(out[i].TextView(_HV_MACHINE_ITEM_INFO::kOffName, 260)) + ":" +
             std::to_string(out[i].u32(_HV_MACHINE_ITEM_INFO::kOffDepth));
    }
    // The array belongs to the caller. Its count can be larger than the number of records given,
    // as in the loop case of the table, where two records give three entries.
    delete[] out;
    return s;
}

TEST(VDArcHvSnapshots, OrderTable) {
    using M = std::vector<_HV_MACHINE_ITEM_INFO>;
    struct Case {
        const char* what;
        M machines;
        uint8_t guid;
        std::string order;
    };
    // In the first case "b" is stored before "a", but 20 is less than 30, so "a" and its child
    // "a1" come before it. In the case of zero-word records "now" and "now2" are both older than
    // "snap", yet just the first of them is listed, behind "snap", and "under-now" is dropped
    // because its parent takes no children. In the loop case the walk goes from x to y and back to
    // x, then stops.
    const Case cases[] = {
        {"children by creation time, each followed by its subtree",
         {Machine(1, 0, 1, 1, "vm"), Machine(3, 1, 30, 1, "b"), Machine(2, 1, 20, 1, "a"),
          Machine(4, 2, 40, 1, "a1")},
         1,
         "vm:0 a:1 a1:2 b:1"},
        {"from a snapshot the root is found by climbing",
         {Machine(1, 0, 1, 1, "vm"), Machine(2, 1, 20, 1, "a"), Machine(4, 2, 40, 1, "a1")},
         4,
         "vm:0 a:1 a1:2"},
        {"an unknown machine starts at the first record",
         {Machine(5, 0, 1, 1, "first"), Machine(6, 5, 2, 1, "child")},
         77,
         "first:0 child:1"},
        {"equal times: the later record goes first",
         {Machine(1, 0, 1, 1, "vm"), Machine(2, 1, 5, 1, "early"), Machine(3, 1, 5, 1, "late")},
         1,
         "vm:0 late:1 early:1"},
        {"zero-word records: once per level, after the siblings, no children",
         {Machine(1, 0, 1, 1, "vm"), Machine(2, 1, 1, 0, "now"), Machine(3, 1, 2, 0, "now2"),
          Machine(4, 1, 3, 1, "snap"), Machine(5, 2, 4, 1, "under-now")},
         1,
         "vm:0 snap:1 now:1"},
        {"a loop of parent links ends",
         {Machine(1, 2, 1, 1, "x"), Machine(2, 1, 2, 1, "y")},
         1,
         "x:0 y:1 x:2"},
        {"no records", {}, 1, "error 69952"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        uint8_t g[16];
        Guid(g, c.guid);
        EXPECT_EQ(Order(g, List(c.machines)), c.order);
    }
}

}  // namespace
