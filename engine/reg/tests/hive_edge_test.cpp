/*
 * Pins the exact behaviour of the hive engine at its limits: bin growth, cell splitting and
 * merging, version and header checks, subkey leaf types, value storage, server detection and big
 * data. Some tests go through the C functions, others open the engine class directly to read and
 * edit raw cells. Hives live in memory files and reach those files only on a flush or close. Cells
 * are views into the loaded hive, so tests fetch a list again after a change that may have
 * replaced it.
 */
#include <gtest/gtest.h>

#include "hive_support.h"
#include "reg/regnt.h"

namespace reg_test {
namespace {

reg::Name N8(const char* s) {
    return reg::Name{reinterpret_cast<const uint8_t*>(s), false, uint32_t(strlen(s))};
}

// A hive opened directly, for the cell-level cases.
struct Direct {
    // The file is declared before the hive and so destroyed after it, which keeps the pointer
    // given to Init valid for the hive's whole life.
    explicit Direct(testing_services::EngineServices& s, Bytes b, bool ro = false)
        : file(s, std::move(b)), hive(ro) {
        EXPECT_EQ(hive.Init(&file), api::kOk);
    }
    reg::Cell Key(uint32_t handle) {
        // Handle 0 stands for the root, whose cell offset is at 36 in the header; other handles
        // are cell offsets already.
        uint32_t off = handle ? handle : base::LoadLe32(hive.Header() + 36);
        return hive.Offset2Cell(off);
    }
    MemFile file;
    reg::CRegNt hive;
};

class HiveEdge : public ::testing::Test {
protected:
    testing_services::EngineServices m_s;
};

TEST_F(HiveEdge, NewBinSizesAndHeaderSize) {
    MemFile f(m_s, MinimalHive());
    reg::HREG h = nullptr;
    ASSERT_EQ(reg::RegInit(&f, &h, false), api::kOk);
    reg::RegHeader hdr;
    ASSERT_EQ(reg::GetRegHeader(h, &hdr), api::kOk);
    EXPECT_EQ(hdr.minorVersion, 3u);
    EXPECT_EQ(hdr.binsDataSize, 4096u);
    EXPECT_EQ(reg::GetRegHeader(h, nullptr), api::kErrInvalid);
    // 4060 is the most that fits a 4096-byte bin, after its 32-byte header and the cell's 4-byte
    // size word. One byte more needs a bin of 8192.
    Bytes data(4060, 0x5A);
    ASSERT_EQ(reg::SetValue(h, 0, "a", false, 1, reg::REG_BINARY, data.data(), 4060), api::kOk);
    EXPECT_EQ(reg::GetRegBinsNumber(h), 2u);
    ASSERT_EQ(reg::GetRegHeader(h, &hdr), api::kOk);
    EXPECT_EQ(hdr.binsDataSize, 8192u);
    data.push_back(1);
    ASSERT_EQ(reg::SetValue(h, 0, "b", false, 1, reg::REG_BINARY, data.data(), 4061), api::kOk);
    EXPECT_EQ(reg::GetRegBinsNumber(h), 3u);
    ASSERT_EQ(reg::GetRegHeader(h, &hdr), api::kOk);
    EXPECT_EQ(hdr.binsDataSize, 8192u + 8192u);
    EXPECT_EQ(reg::GetRegValueMaxDataSize(), 16344u);
    // The buffer holds only 4061 bytes, so the size must be refused before any data is read.
    EXPECT_EQ(reg::SetValue(h, 0, "c", false, 1, reg::REG_BINARY, data.data(), 16345),
              api::kErrInvalid);
    EXPECT_EQ(reg::CheckReg(h, nullptr), api::kOk);
    EXPECT_EQ(reg::RegClose(h), api::kOk);
    // The 4096-byte file header plus bins of 4096, 4096 and 8192 bytes.
    EXPECT_EQ(f.bytes.size(), 4096u + 16384u);
}

TEST_F(HiveEdge, SplitTakeWholeAndMerge) {
    Bytes b = MinimalHive();
    // After the sk (ends at 0xA8): free 24, used 16, free 16, used 16, free rest.
    uint8_t* bin0 = b.data() + 4096;
    uint8_t* bin = bin0;
    uint32_t at = 0xA8;
    // Writes one cell size and steps past the cell. Positive sizes are free cells and negative
    // ones used. The cells start at 0xA8, 0xC0, 0xD0, 0xE0 and 0xF0, and the last fills the bin.
    auto put = [&](int32_t size) {
        base::StoreLe32(bin + at, uint32_t(size));
        at += uint32_t(size < 0 ? -size : size);
    };
    put(24);
    put(-16);
    put(16);
    put(-16);
    put(int32_t(4096 - at));
    Direct d(m_s, b);
    // From here on the pointer must lead into the bin the hive has loaded, not into the local
    // bytes it was built from.
    bin = d.hive.Offset2Bin(0);
    reg::Cell c;
    // 12 bytes plus the 4-byte size word make 16.
    ASSERT_EQ(d.hive.ReallocCell(nullptr, 12, false, &c), api::kOk);
    EXPECT_EQ(c.p, bin + 0xD0) << "the 16-byte cell fits best and is taken whole";
    EXPECT_EQ(c.size, 16u);
    // No free 16-byte cell is left, so the 24-byte one is split into 16 used and 8 free.
    ASSERT_EQ(d.hive.ReallocCell(nullptr, 12, false, &c), api::kOk);
    EXPECT_EQ(c.p, bin + 0xA8);
    EXPECT_EQ(c.size, 16u);
    EXPECT_EQ(base::LoadLe32(bin + 0xB8), 8u) << "the rest of the 24 stays free";
    // The cell at 0xC0 then lies between two free cells.
    ASSERT_EQ(d.hive.FreeCell(bin + 0xD0), api::kOk);
    uint8_t* merged = nullptr;
    // Freeing the middle cell joins it to both neighbours, and the merged cell starts at the lower
    // one. The used cell at 0xE0 stops the merge there.
    ASSERT_EQ(d.hive.FreeCell(bin + 0xC0, &merged), api::kOk);
    EXPECT_EQ(merged, bin + 0xB8);
    EXPECT_EQ(base::LoadLe32(bin + 0xB8), 8u + 16u + 16u);
    // A cell that is already free cannot be freed again.
    EXPECT_EQ(d.hive.FreeCell(bin + 0xB8), api::kErrInvalid);
}

TEST_F(HiveEdge, MinorVersionsAndBadHeaders) {
    // Minor version 6 is newer than the engine writes, so the hive opens but starts read-only.
    Bytes six = MinimalHive(6);
    {
        MemFile f(m_s, six);
        reg::HREG h = nullptr;
        ASSERT_EQ(reg::RegInit(&f, &h, false), api::kOk);
        EXPECT_TRUE(reg::IsRegReadOnly(h));
        reg::HKEY k;
        EXPECT_EQ(reg::AddRegKey(h, 0, "a", false, 1, &k), reg::kErrHiveReadOnly);
        reg::SetRegDirty(h, true);
        // The flush succeeds without writing, even though the hive was marked dirty.
        EXPECT_EQ(reg::FlushReg(h), api::kOk);
        // Clearing read-only re-enables writing to a newer version.
        reg::SetRegReadOnly(h, false);
        EXPECT_EQ(reg::AddRegKey(h, 0, "a", false, 1, &k), api::kOk);
        // The new key exists only in memory until RegClose writes it.
        EXPECT_EQ(f.writes, 0u);
        EXPECT_EQ(reg::RegClose(h), api::kOk);
        EXPECT_GT(f.writes, 0u);
    }
    struct Case {
        const char* what;
        uint32_t off;
        uint32_t value;
    } cases[] = {
        {"signature", 0, 0x66676571}, {"type", 28, 1},         {"format", 32, 2}, {"major", 20, 2},
        {"minor 2", 24, 2},           {"size", 40, 0xFFFFF001}};
    for (const Case& c : cases) {
        Bytes b = MinimalHive();
        base::StoreLe32(b.data() + c.off, c.value);
        // With the checksum renewed, the changed field alone has to cause the refusal.
        FixChecksum(b);
        MemFile f(m_s, b);
        reg::HREG h = nullptr;
        EXPECT_EQ(reg::RegInit(&f, &h, false), reg::kErrNotHive) << c.what;
        EXPECT_EQ(f.bytes, b);
    }
    Bytes bad = MinimalHive();
    // Here the checksum is left stale on purpose; byte 100 lies within the part it covers.
    bad[100] ^= 1;  // checksum no longer matches
    MemFile f(m_s, bad);
    reg::HREG h = nullptr;
    EXPECT_EQ(reg::RegInit(&f, &h, false), reg::kErrNotHive);
    EXPECT_TRUE(m_s.Logged("Incorrect header checksum"));
    MemFile noMm(m_s, MinimalHive());
    noMm.mm = nullptr;
    EXPECT_EQ(reg::RegInit(&noMm, &h, false), api::kErrInvalid);
    // The missing mm is noticed before the file is read at all.
    EXPECT_EQ(noMm.reads, 0u);
    EXPECT_EQ(reg::RegClose(nullptr), api::kErrInvalid);
    EXPECT_FALSE(reg::IsRegDirty(nullptr));
    EXPECT_EQ(reg::GetRegBinsNumber(nullptr), 0u);
}

TEST_F(HiveEdge, LeafKindsAndLimits) {
    for (uint32_t minor : {3u, 5u}) {
        Direct d(m_s, MinimalHive(minor));
        uint32_t k;
        ASSERT_EQ(d.hive.AddKey(0, N8("b"), &k), api::kOk);
        ASSERT_EQ(d.hive.AddKey(0, N8("A"), &k), api::kOk);
        ASSERT_EQ(d.hive.AddKey(0, N8("c"), &k), api::kOk);
        reg::Cell root = d.Key(0);
        reg::Cell leaf = d.hive.Offset2Cell(root.U32(28));
        // Versions above 4 get lh leaves and older ones lf, for the same set of keys.
        EXPECT_EQ(leaf.Sig(), minor > 4 ? reg::kSigLh : reg::kSigLf);
        // Subkeys are listed in sorted order, not in the order b, A, c in which they were added.
        const char* order[] = {"A", "b", "c"};
        for (uint32_t i = 0; i < 3; ++i) {
            reg::Name n;
            ASSERT_EQ(d.hive.EnumKey(0, i, &n, nullptr), api::kOk);
            EXPECT_EQ(std::string(reinterpret_cast<const char*>(n.p), n.length), order[i]);
        }
        reg::Name n;
        EXPECT_EQ(d.hive.EnumKey(0, 3, &n, nullptr), reg::kErrNoMoreItems);
    }
    // lf becomes li at the 508th subkey; the 1014th does not fit one leaf.
    Direct d(m_s, MinimalHive(3));
    char name[16];
    uint32_t k;
    for (int i = 0; i < 1013; ++i) {
        // 1013 is prime, so multiplying by 389 reaches each number from 0 to 1012 once, out of
        // order: 0, 389, 778, 154 and so on. The names are unique and the insertions land all over
        // the leaf.
        snprintf(name, sizeof name, "k%04d", (i * 389) % 1013);
        ASSERT_EQ(d.hive.AddKey(0, N8(name), &k), api::kOk) << i;
        reg::Cell leaf = d.hive.Offset2Cell(d.Key(0).U32(28));
        // Here the leaf has 507 entries: 4 + 507 * 8 = 4060 bytes, the most one 4096-byte bin can
        // take. Another entry would need 4068.
        if (i == 506) {
            EXPECT_EQ(leaf.Sig(), reg::kSigLf);
        }
        if (i == 507) {
            EXPECT_EQ(leaf.Sig(), reg::kSigLi);
        }
    }
    // Copies the root's whole cell, so a subkey count or list offset changed before the refusal
    // would show up.
    std::vector<uint8_t> snapshot(d.Key(0).p, d.Key(0).p + d.Key(0).size);
    EXPECT_EQ(d.hive.AddKey(0, N8("zzz"), &k), reg::kErrHiveDamaged);
    EXPECT_EQ(std::vector<uint8_t>(d.Key(0).p, d.Key(0).p + d.Key(0).size), snapshot)
        << "a refused addition changes nothing";
    // An existing name is reported as such even when the leaf is full, and the match ignores case.
    EXPECT_EQ(d.hive.AddKey(0, N8("K0005"), &k), api::kErrExists);
    reg::RegStatus st{};
    EXPECT_EQ(d.hive.Check(true, &st), api::kOk);
    // The 1013 subkeys and the root.
    EXPECT_EQ(st.keys, 1014u);
}

TEST_F(HiveEdge, DeleteKeysAndSharedSecurity) {
    Direct d(m_s, MinimalHive(5));
    uint32_t a, b, c;
    ASSERT_EQ(d.hive.AddKey(0, N8("a"), &a), api::kOk);
    ASSERT_EQ(d.hive.AddKey(a, N8("only"), &c), api::kOk);
    ASSERT_EQ(d.hive.AddKey(0, N8("b"), &b), api::kOk);
    reg::Cell sk = d.hive.Offset2Cell(0x78);
    // Word 12 of the sk is its reference count: the root, "a", "only" and "b" share it.
    EXPECT_EQ(sk.U32(12), 4u);
    // A key with subkeys cannot be deleted, and neither can the root.
    EXPECT_EQ(d.hive.DelKey(a), reg::kErrKeyNotDeletable);
    EXPECT_EQ(d.hive.DelKey(0), reg::kErrKeyNotDeletable);
    ASSERT_EQ(d.hive.SetValue(c, N8("v"), reg::REG_BINARY,
                              reinterpret_cast<const uint8_t*>("0123456789"), 10),
              api::kOk);
    ASSERT_EQ(d.hive.DelKey(c), api::kOk);
    reg::Cell ka = d.hive.Offset2Cell(a);
    // Losing its last subkey returns the parent to the state of a key without any: no list, a
    // count of 0, and the words at 52 and 56 cleared.
    EXPECT_EQ(ka.U32(28), reg::kNoCell);
    EXPECT_EQ(ka.U32(20), 0u);
    EXPECT_EQ(ka.U32(52), 0u);
    EXPECT_EQ(ka.U32(56), 0u);
    EXPECT_EQ(sk.U32(12), 3u) << "a shared descriptor only loses a reference";
    // The handle still names the old cell, which is now free and must be refused.
    EXPECT_EQ(d.hive.DelKey(c), api::kErrInvalid);
    ASSERT_EQ(d.hive.DelKey(a), api::kOk);
    ASSERT_EQ(d.hive.DelKey(b), api::kOk);
    EXPECT_EQ(d.Key(0).U32(28), reg::kNoCell);
    EXPECT_EQ(d.hive.Check(true, nullptr), api::kOk);
}

TEST_F(HiveEdge, ValueStorageAndLists) {
    Direct d(m_s, MinimalHive(3));
    const auto* bytes = reinterpret_cast<const uint8_t*>("abcdefghijklmnop");
    ASSERT_EQ(d.hive.SetValue(0, N8("four"), reg::REG_BINARY, bytes, 4), api::kOk);
    ASSERT_EQ(d.hive.SetValue(0, N8("five"), reg::REG_BINARY, bytes, 5), api::kOk);
    reg::Cell root = d.Key(0);
    reg::Cell list = d.hive.Offset2Cell(root.U32(40));
    reg::Cell v4 = d.hive.Offset2Cell(list.U32(0));
    reg::Cell v5 = d.hive.Offset2Cell(list.U32(4));
    // Bit 31 marks data kept in the record itself, with the length in the low bits. Up to four
    // bytes fit there.
    EXPECT_EQ(v4.U32(4), 0x80000004u);
    // Five bytes plus the size word make 9, rounded up to 16.
    EXPECT_EQ(d.hive.Offset2Cell(v5.U32(8)).size, 16u);
    // The same 12 bytes over a 12-byte value leave the hive clean; 4 bytes
    // free its data cell and go inline.
    ASSERT_EQ(d.hive.SetValue(0, N8("twelve"), reg::REG_BINARY, bytes, 12), api::kOk);
    // Clears the flag left by the earlier writes, so that the next check sees only what the
    // repeated write does.
    d.hive.SetDirty(false);
    ASSERT_EQ(d.hive.SetValue(0, N8("TWELVE"), reg::REG_BINARY, bytes, 12), api::kOk);
    EXPECT_FALSE(d.hive.IsDirty());
    list = d.hive.Offset2Cell(d.Key(0).U32(40));
    reg::Cell v12 = d.hive.Offset2Cell(list.U32(8));
    // Noted before the overwrite, because the same field will then hold the inline bytes.
    uint32_t dataCell = v12.U32(8);
    ASSERT_EQ(d.hive.SetValue(0, N8("twelve"), reg::REG_BINARY, bytes, 4), api::kOk);
    EXPECT_TRUE(d.hive.IsDirty());
    EXPECT_FALSE(d.hive.Offset2Cell(dataCell)) << "the data cell is free";
    EXPECT_EQ(v12.U32(4), 0x80000004u);
    // "@" without a default value creates a value named "@".
    ASSERT_EQ(d.hive.SetValue(0, N8("@"), reg::REG_BINARY, bytes, 1), api::kOk);
    reg::Name n;
    const uint8_t* data;
    uint32_t size;
    reg::t_RegType type;
    // Index 3 is the fourth value added. Its name has length 1, where a default value's name would
    // be empty.
    ASSERT_EQ(d.hive.EnumValue(0, 3, &n, &data, &size, &type), api::kOk);
    EXPECT_EQ(n.length, 1u);
    for (int i = 4; i < 128; ++i) {
        std::string name = "v" + std::to_string(i);
        ASSERT_EQ(d.hive.SetValue(0, N8(name.c_str()), reg::REG_DWORD, bytes, 4), api::kOk);
    }
    list = d.hive.Offset2Cell(d.Key(0).U32(40));
    EXPECT_EQ(d.Key(0).U32(36), 128u);
    // 128 offsets of 4 bytes and the size word make 516, rounded up to 520.
    EXPECT_EQ(list.size, 520u);
    ASSERT_EQ(d.hive.DelValue(0, N8("@")), reg::kErrValueNotFound) << "\"@\" alone is the default";
    EXPECT_EQ(d.hive.Check(true, nullptr), api::kOk);
}

// QueryValue and EnumValue read small size words differently.
TEST_F(HiveEdge, QueryAndEnumDifferOnSmallSizeWords) {
    Direct d(m_s, MinimalHive(3));
    ASSERT_EQ(
        d.hive.SetValue(0, N8("x"), reg::REG_BINARY, reinterpret_cast<const uint8_t*>("wxyz"), 4),
        api::kOk);
    // In this record the size word is at 4, the data or its offset at 8 and the type at 12.
    reg::Cell vk = d.hive.Offset2Cell(d.hive.Offset2Cell(d.Key(0).U32(40)).U32(0));
    const uint8_t* data;
    uint32_t size;
    reg::t_RegType type;
    reg::Name n;
    // Inline with length 0. The query then returns the type word itself as a four-byte DWORD,
    // while enumeration reports an empty value of the stored type.
    vk.Set32(4, 0x80000000);
    ASSERT_EQ(d.hive.QueryValue(0, N8("x"), &data, &size, &type), api::kOk);
    EXPECT_EQ(size, 4u);
    EXPECT_EQ(type, reg::REG_DWORD);
    EXPECT_EQ(base::LoadLe32(data), uint32_t(reg::REG_BINARY));
    ASSERT_EQ(d.hive.EnumValue(0, 0, &n, &data, &size, &type), api::kOk);
    EXPECT_EQ(size, 0u);
    EXPECT_EQ(type, reg::REG_BINARY);
    EXPECT_EQ(memcmp(data, "wxyz", 4), 0);
    // Two bytes with bit 31 clear: the query wants a data cell.
    vk.Set32(4, 2);
    // Without bit 31 the query takes the bytes "wxyz" for a cell offset and finds no cell there;
    // enumeration goes by the length and reads them inline.
    EXPECT_EQ(d.hive.QueryValue(0, N8("x"), &data, &size, &type), reg::kErrHiveDamaged);
    ASSERT_EQ(d.hive.EnumValue(0, 0, &n, &data, &size, &type), api::kOk);
    EXPECT_EQ(size, 2u);
    // Five inline bytes cannot fit the four-byte field, so the check must call this damage.
    vk.Set32(4, 0x80000005);
    EXPECT_EQ(d.hive.Check(true, nullptr), reg::kErrHiveDamaged);
    // A 2-byte DWORD passes the check with a trace.
    vk.Set32(4, 0x80000002);
    vk.Set32(12, reg::REG_DWORD);
    EXPECT_EQ(d.hive.Check(true, nullptr), api::kOk);
    EXPECT_TRUE(m_s.Logged("Size of DWORD value is not 32 bit!"));
}

TEST_F(HiveEdge, InPlaceChangesNeedDirty) {
    Bytes b = MinimalHive();
    {
        MemFile f(m_s, b);
        reg::HREG h = nullptr;
        ASSERT_EQ(reg::RegInit(&f, &h, false), api::kOk);
        ASSERT_EQ(reg::SetValue(h, 0, "bin", false, 3, reg::REG_BINARY, "0123456789", 10),
                  api::kOk);
        ASSERT_EQ(reg::RegClose(h), api::kOk);
        b = f.bytes;
    }
    for (bool dirty : {false, true}) {
        MemFile f(m_s, b);
        reg::HREG h = nullptr;
        ASSERT_EQ(reg::RegInit(&f, &h, false), api::kOk);
        const uint8_t* name;
        bool wide;
        uint32_t len, size;
        const uint8_t* data;
        reg::t_RegType type;
        ASSERT_EQ(reg::EnumRegValue(h, 0, 0, &name, &wide, &len, &data, &size, &type), api::kOk);
        // The returned pointer leads into the hive's own memory, so this changes the value without
        // the engine noticing.
        const_cast<uint8_t*>(data)[0] = 'X';
        if (dirty) {
            reg::SetRegDirty(h, true);
        }
        ASSERT_EQ(reg::RegClose(h), api::kOk);
        // The edit reaches the file exactly when the hive was marked dirty; otherwise closing
        // writes nothing back.
        EXPECT_EQ(f.bytes == b, !dirty);
    }
}

TEST_F(HiveEdge, ServerDetection) {
    // The product name matches regardless of case but needs its terminating zero. ControlSet002 is
    // consulted too, ControlSet004 is not.
    struct Case {
        const char* set;
        const char* text;
        bool nul;
        bool server;
    } cases[] = {
        {"ControlSet001", "LanmanNT", true, true},   {"ControlSet001", "servernt", true, true},
        {"ControlSet001", "ServerNT", false, false}, {"ControlSet001", "WinNT", true, false},
        {"ControlSet002", "ServerNT", true, true},   {"ControlSet004", "ServerNT", true, false}};
    for (const Case& c : cases) {
        Direct d(m_s, MinimalHive(3));
        uint32_t k;
        ASSERT_EQ(d.hive.AddKey(0, N8(c.set), &k), api::kOk);
        // Each new key replaces its parent in k, so the loop builds one path downwards.
        ASSERT_EQ(d.hive.AddKey(k, N8("Control"), &k), api::kOk);
        ASSERT_EQ(d.hive.AddKey(k, N8("ProductOptions"), &k), api::kOk);
        Bytes t = Utf16(c.text, c.nul);
        ASSERT_EQ(d.hive.SetValue(k, N8("ProductType"), reg::REG_SZ, t.data(), uint32_t(t.size())),
                  api::kOk);
        EXPECT_EQ(d.hive.IsNTSrv(), c.server) << c.set << " " << c.text;
    }
}

}  // namespace
}  // namespace reg_test

namespace reg_test {
namespace {

// hivex writes no big-data records: two values are turned into them here,
// with one and with two segments.
TEST_F(HiveEdge, BigDataReadByHivexAndByUs) {
    ORV_REQUIRE_TOOL("hivexget");
    plat::testing::TempDir dir;
    // Both sizes exceed the 16344-byte limit of SetValue. The two byte patterns differ, so
    // mixed-up values would be seen.
    Bytes one(20000), two(30000);
    for (size_t i = 0; i < two.size(); ++i) {
        two[i] = uint8_t(i * 13 + 1);
        if (i < one.size()) {
            one[i] = uint8_t(i * 7 + 3);
        }
    }
    Direct d(m_s, MinimalHive(5));
    uint32_t key;
    ASSERT_EQ(d.hive.AddKey(0, N8("Big"), &key), api::kOk);
    // Sixteen bytes are too many for inline storage, which gives each value a data cell of its own
    // for toDb to free and replace.
    ASSERT_EQ(d.hive.SetValue(key, N8("one"), reg::REG_BINARY, one.data(), 16), api::kOk);
    ASSERT_EQ(d.hive.SetValue(key, N8("two"), reg::REG_BINARY, two.data(), 16), api::kOk);
    // Turns a value into big data: the record points to a db cell, that to a list of offsets, and
    // those to the segments. The segment sizes must add up to the data's size. The record's cell
    // is used again after the allocations, so this relies on new bins leaving old cells in place.
    auto toDb = [&](uint32_t index, const Bytes& data, std::vector<uint32_t> segments) {
        reg::Cell list = d.hive.Offset2Cell(d.hive.Offset2Cell(key).U32(40));
        reg::Cell vk = d.hive.Offset2Cell(list.U32(4 * index));
        ASSERT_EQ(d.hive.FreeCell(d.hive.Offset2Cell(vk.U32(8)).p), api::kOk);
        reg::Cell db, segList;
        ASSERT_EQ(d.hive.ReallocCell(nullptr, 8, false, &db), api::kOk);
        ASSERT_EQ(d.hive.ReallocCell(nullptr, uint32_t(4 * segments.size()), false, &segList),
                  api::kOk);
        uint32_t at = 0;
        for (size_t i = 0; i < segments.size(); ++i) {
            reg::Cell seg;
            ASSERT_EQ(d.hive.ReallocCell(nullptr, segments[i], false, &seg), api::kOk);
            memcpy(seg.Data(), data.data() + at, segments[i]);
            at += segments[i];
            segList.Set32(uint32_t(4 * i), d.hive.Cell2Offset(seg.p));
        }
        // The db cell holds its signature at 0, the segment count at 2 and the offset of the
        // segment list at 4.
        db.Set16(0, reg::kSigDb);
        db.Set16(2, uint16_t(segments.size()));
        db.Set32(4, d.hive.Cell2Offset(segList.p));
        vk.Set32(4, uint32_t(data.size()));
        vk.Set32(8, d.hive.Cell2Offset(db.p));
    };
    // A single 20000-byte segment is accepted but traced. The second value is split as 16344 +
    // 13656 = 30000.
    toDb(0, one, {20000});
    toDb(1, two, {16344, 13656});
    d.hive.SetDirty(true);
    ASSERT_EQ(d.hive.Flush(), api::kOk);
    reg::RegStatus st{};
    EXPECT_EQ(d.hive.Check(true, &st), api::kOk);
    EXPECT_TRUE(m_s.Logged("Big data contains only one chunk. Error?"));

    std::string path = dir / "big.hiv";
    plat::testing::WriteFile(path, Str(d.file.bytes));
    // An independent reader must return the same bytes from the flushed file, so the layout built
    // here is not checked by our own code alone.
    for (const char* name : {"one", "two"}) {
        std::string got;
        ASSERT_EQ(plat::testing::RunShellStdout(
                      "hivexget " + plat::testing::Quote(path) + " '\\Big' " + name, &got),
                  0)
            << name;
        EXPECT_EQ(Vec(got), std::string(name) == "one" ? one : two) << name;
    }
    MemFile f(m_s, d.file.bytes);
    reg::HREG h = nullptr;
    ASSERT_EQ(reg::RegInit(&f, &h, false), api::kOk);
    reg::HKEY big;
    ASSERT_EQ(reg::OpenRegKey(h, 0, "Big", false, 3, &big), api::kOk);
    const uint8_t* data;
    uint32_t size;
    reg::t_RegType type;
    // A query returns one pointer into the hive, which works for a single segment. Two segments
    // are separate cells, so "two" gives kErrBigData.
    ASSERT_EQ(reg::QueryRegValue(h, big, "one", false, 3, &data, &size, &type), api::kOk);
    EXPECT_EQ(Bytes(data, data + size), one);
    EXPECT_EQ(reg::QueryRegValue(h, big, "two", false, 3, &data, &size, &type), reg::kErrBigData);
    // Deleting big data frees its segments too.
    EXPECT_EQ(reg::DelRegValue(h, big, "two", false, 3), api::kOk);
    EXPECT_EQ(reg::SetValue(h, big, "one", false, 3, reg::REG_BINARY, "x", 1), api::kOk);
    reg::RegStatus after{};
    EXPECT_EQ(reg::CheckReg(h, &after), api::kOk);
    // The segments held 50000 bytes. A drop of more than 40000 shows that both values were
    // released, as the larger one accounts for only about 30000.
    EXPECT_LT(after.usedBytes + 40000, st.usedBytes);
    EXPECT_EQ(reg::RegClose(h), api::kOk);
}

}  // namespace
}  // namespace reg_test
