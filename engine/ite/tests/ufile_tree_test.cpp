/*
 * Exercises a file tree through its own calls and fields, without a real volume behind it: path
 * normalising, the current path, raw opening, the cluster bitmap, shared security records, break
 * requests and names added as a scan adds them. The fixture creates a fresh tree from test engine
 * services before a test and destroys it afterwards, so no tree state passes between tests. Device
 * tests must call Init with a fake device before OpenVozdRaw, while the bitmap and security tests
 * fill the tree's fields directly. The bulk name tests work in two passes: names are first
 * recorded with a parent id, then the parent lists are resolved from those ids.
 */
#include "ite/ufile_tree.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "enginetest/engine_services.h"
#include "enginetest/mem_device.h"
#include "vozd/src/fs_records.h"

namespace {

using testing_dev::MemDevice;
using testing_services::EngineServices;
using namespace ite;

// Widens byte by byte, not as UTF-8. The step through uint8_t stops sign extension where char is
// signed: byte 0xE9 becomes 0x00E9, not 0xFFE9.
std::u16string U(const char* s) {
    std::u16string out;
    for (; *s != 0; ++s)
        out.push_back(static_cast<char16_t>(static_cast<uint8_t>(*s)));
    return out;
}

class TreeTest : public ::testing::Test {
protected:
    void SetUp() override {
        m_tree = ITE_GetFileTree(m_env.mm, m_env.registry);
        ASSERT_NE(m_tree, nullptr);
    }
    // GoogleTest runs TearDown even after a fatal failure in SetUp, hence the null check. By now
    // the locals of the test body are gone, but m_env still lives, because members are destroyed
    // after TearDown.
    void TearDown() override {
        if (m_tree != nullptr) {
            EXPECT_EQ(m_tree->Destroy(), 0);
        }
    }
    // Builds the string from the tree's own length and not from a terminator, so a wrong
    // CurPathLength shows up as a wrong string.
    std::u16string CurPath() const {
        return std::u16string(reinterpret_cast<const char16_t*>(m_tree->pathBuf),
                              m_tree->CurPathLength());
    }
    EngineServices m_env{false};
    UFileTree* m_tree = nullptr;
};

TEST_F(TreeTest, FixPathNormalisesAndClassifies) {
    struct Case {
        const char* in;
        bool cs;
        api::Result result;
        // Null for rows that must fail; the output text and flags are then not compared.
        const char* out;
        uint32_t flags;
    };
    // In "/a/./b/../c/" the dot is dropped, ".." removes b and the last slash goes, which leaves
    // "/A/C". "/a/.." may end at the root, but "/.." and "/a/../.." climb above it and fail. Empty
    // names, wildcards before the last name and relative paths with a slash fail too. A known
    // "\r:" suffix is cut from the path and turned into flags; an unknown one gives kErrInvalid
    // instead of kErrBadValue. Without the colon, "\r" stays part of the name.
    const Case cases[] = {
        {"/a/./b/../c/", false, api::kOk, "/A/C", 0x2},
        {"/a/./b/../c/", true, api::kOk, "/a/c", 0x2},
        {"/", false, api::kOk, "/", 0x2 | 0x8},
        {"*.TMP", false, api::kOk, "*.TMP", 0x1 | 0x4},
        {"name", false, api::kOk, "NAME", 0x1 | 0x4},
        {"/a/*.x", false, api::kOk, "/A/*.X", 0x2 | 0x4},
        {"/a/..", false, api::kOk, "/", 0x2 | 0x8},
        {"/a/.", false, api::kOk, "/A", 0x2},
        {"/a\r:SR", false, api::kOk, "/A", 0x2 | 0x80 | 0x5},
        {"/a\r:rrb", false, api::kOk, "/A", 0x2 | 0x10 | 0x5},
        {"/a\r", false, api::kOk, "/A\r", 0x2},
        {"a/b", false, api::kErrBadValue, nullptr, 0},
        {"/a//b", false, api::kErrBadValue, nullptr, 0},
        {"/..", false, api::kErrBadValue, nullptr, 0},
        {"/a/../..", false, api::kErrBadValue, nullptr, 0},
        {"/a/*.x/b", false, api::kErrBadValue, nullptr, 0},
        {"/a\r:BS", false, api::kErrInvalid, nullptr, 0},
        {"/a\r:", false, api::kErrInvalid, nullptr, 0},
        {"/a\r:Q", false, api::kErrInvalid, nullptr, 0},
        {"/a\r:SP", false, api::kErrInvalid, nullptr, 0},
    };
    for (const Case& c : cases) {
        std::u16string in = U(c.in);
        uint16_t out[64] = {};
        uint32_t len = 0, flags = 0;
        // The length excludes the terminator, while c_str() guarantees a zero unit right after it.
        // The capacity of 64 counts 16-bit units, not bytes.
        api::Result r = m_tree->FixPathUTF16(static_cast<uint32_t>(in.size()),
                                             reinterpret_cast<const uint16_t*>(in.c_str()), c.cs,
                                             out, 64, &len, &flags);
        EXPECT_EQ(r, c.result) << c.in;
        if (c.out != nullptr && r == api::kOk) {
            EXPECT_EQ(std::u16string(reinterpret_cast<char16_t*>(out), len), U(c.out)) << c.in;
            EXPECT_EQ(flags, c.flags) << c.in;
        }
        // The same through the byte-string entry.
        uint16_t out2[64] = {};
        uint32_t len2 = 0, flags2 = 0;
        // Only the result code is compared for the byte entry; its text and flags are not looked
        // at.
        EXPECT_EQ(m_tree->FixPath(1, 0, c.in, c.cs, out2, 64, &len2, &flags2), c.result) << c.in;
    }
}

TEST_F(TreeTest, FixPathRefusesAPathLongerThanTheBufferAndOneWithoutTerminator) {
    // Nine units cannot fit the six of the first buffer, whatever the normalising does to them.
    std::u16string in = U("/abcdefgh");
    uint16_t out[6] = {};
    uint32_t len = 0;
    EXPECT_EQ(m_tree->FixPathUTF16(static_cast<uint32_t>(in.size()),
                                   reinterpret_cast<const uint16_t*>(in.c_str()), false, out, 6,
                                   &len, nullptr),
              api::kErrNameTooLong);
    // The terminator is not within the given length.
    uint16_t out2[32] = {};
    // With length 3 the unit at index 3 is 'c'. A zero is expected there, as in the table test,
    // where the length is in.size(). The output has room for 32 units, so size is not the cause of
    // this failure.
    EXPECT_EQ(m_tree->FixPathUTF16(3, reinterpret_cast<const uint16_t*>(in.c_str()), false, out2,
                                   32, &len, nullptr),
              api::kErrBadValue);
}

TEST_F(TreeTest, CurrentPathGrowsAndShrinksAndNeverOverflows) {
    ASSERT_EQ(m_tree->SetCurPath(1, "/"), api::kOk);
    // The first argument is 1 for byte names and 2 for 16-bit names. The last one asks for a slash
    // after the name.
    EXPECT_EQ(m_tree->AddCurName(1, "A", true), api::kOk);
    EXPECT_EQ(m_tree->AddCurName(1, "B", true), api::kOk);
    EXPECT_EQ(CurPath(), U("/A/B/"));
    // The cut gives "/A/" from "/A/B/" here and from "/A/B" further down: a closing slash belongs
    // to the last name, and the slash before that name stays.
    m_tree->CutLastName();
    EXPECT_EQ(CurPath(), U("/A/"));
    m_tree->AddCurName(1, "B", false);
    EXPECT_EQ(CurPath(), U("/A/B"));
    m_tree->CutLastName();
    EXPECT_EQ(CurPath(), U("/A/"));
    const uint16_t wide[] = {'w', 0x4E2D, 0};
    EXPECT_EQ(m_tree->AddCurName(2, wide, false), api::kOk);
    EXPECT_EQ(CurPath(), u"/A/w\u4E2D");
    // Filling the buffer: a name that does not fit whole is refused and
    // the path stays as it was.
    m_tree->SetCurPath(1, "/");
    std::string name(1000, 'n');
    uint32_t added = 0;
    api::Result r = api::kOk;
    // Ends only when a name is refused, so it relies on AddCurName checking the space left.
    while ((r = m_tree->AddCurName(1, name.c_str(), true)) == api::kOk)
        ++added;
    EXPECT_EQ(r, api::kErrNameTooLong);
    // pathBufSize is in bytes, so half of it is the number of units. Two units go to the leading
    // slash and the terminator, and each round takes 1000 letters plus a slash. A buffer of 5000
    // units would thus take 4998 / 1001 = 4 names.
    EXPECT_EQ(added, (m_tree->pathBufSize / 2 - 2) / 1001);
    const uint32_t before = m_tree->CurPathLength();
    // The last unit is still the slash of the last accepted name, so the refused one left no
    // partial copy behind.
    EXPECT_EQ(m_tree->pathBuf[before - 1], '/');
    EXPECT_EQ(m_tree->AddCurName(2, wide, false), api::kOk) << "a short name still fits";
    // Strictly less, which leaves a unit for the terminator.
    EXPECT_LT(m_tree->CurPathLength(), m_tree->pathBufSize / 2);
}

TEST_F(TreeTest, OpenRawMarksTheHeadAndTailOfALargeDevice) {
    MemDevice dev(64u << 20, 512);
    ASSERT_EQ(m_tree->Init(&dev, nullptr, false), api::kOk);
    EXPECT_EQ(m_tree->Init(&dev, nullptr, false), api::kErrInvalid) << "device already set";
    ASSERT_EQ(m_tree->OpenVozdRaw(), api::kOk);
    EXPECT_EQ(m_tree->state, kTreeOpen);
    // A raw device has no clusters of its own, so one sector counts as one cluster: 131072 here.
    EXPECT_EQ(m_tree->totalClusters, (64u << 20) / 512);
    uint64_t start = 0;
    // The first 31 MiB are marked used, 63488 clusters, and the last 1 MiB, 2048 clusters from
    // 129024 on. Starting inside a run returns the rest of it: from 100 that is 63388.
    EXPECT_EQ(m_tree->FindUsedClustersRange(0, &start), (31u << 20) / 512);
    EXPECT_EQ(start, 0u);
    EXPECT_EQ(m_tree->FindUsedClustersRange(100, &start), (31u << 20) / 512 - 100);
    // Cluster 63488 is the first free one. The search skips the gap and reports the next used run
    // through start.
    EXPECT_EQ(m_tree->FindUsedClustersRange((31u << 20) / 512, &start), (1u << 20) / 512);
    EXPECT_EQ(start, (63u << 20) / 512);
    // With nothing used from the given cluster on, the length is 0 and start is set to the cluster
    // count, which callers can take as the end.
    EXPECT_EQ(m_tree->FindUsedClustersRange(m_tree->totalClusters, &start), 0u);
    EXPECT_EQ(start, m_tree->totalClusters);
    FTreeStat stat{};
    ASSERT_EQ(m_tree->GetStat(&stat), api::kOk);
    EXPECT_EQ(stat.usedClusters, (32u << 20) / 512);
    EXPECT_EQ(stat.dirs, 0u) << "opened, not scanned: only the volume part";
}

TEST_F(TreeTest, OpenRawMarksASmallDeviceWhole) {
    MemDevice dev(1u << 20, 4096);
    ASSERT_EQ(m_tree->Init(&dev, nullptr, false), api::kOk);
    ASSERT_EQ(m_tree->OpenVozdRaw(), api::kOk);
    // Preset to 1 so that the check for 0 proves the call wrote it. The 1 MiB device has 256
    // clusters of 4096 bytes, all in one run.
    uint64_t start = 1;
    EXPECT_EQ(m_tree->FindUsedClustersRange(0, &start), 256u);
    EXPECT_EQ(start, 0u);
}

// A device that reports a size and reads zeros, for sizes no memory holds.
class HugeDevice final : public api::IDeviceRWBlock {
public:
    explicit HugeDevice(uint64_t bytes) : size(bytes) {}
    bool IsReadOnly() const override { return true; }
    uint32_t GetSectorSize() const override { return 512; }
    uint64_t GetNumberOfBytes() const override { return size; }
    api::Result DiscardRange(const uint64_t&, const uint64_t&) override { return api::kOk; }
    api::Result ReadBytes(const uint64_t&, void* b, size_t n, uint32_t) override {
        if (b != nullptr)
            std::memset(b, 0, n);
        return api::kOk;
    }
    api::Result WriteBytes(const uint64_t&, const void*, size_t, uint32_t) override {
        return api::kErrReadOnly;
    }
    api::Result Flush(uint32_t) override { return api::kOk; }
    api::Result IoControl(size_t, const void*, size_t, void*, size_t, size_t*) override {
        return api::kErrNotSupported;
    }
    api::Result Close() override { return api::kOk; }
    // The device lives on the test's stack, so there is nothing to free here.
    void Destroy() override {}
    uint64_t size;
};

TEST_F(TreeTest, OpenRawRefusesMoreSectorsThanClusterNumbersHold) {
    // That is 2^32 + 1 sectors. Cut to 32 bits the count would become 1, and the huge device would
    // look like a tiny one. The shift needs the 64-bit operand, since a 32-bit one cannot be
    // shifted by 32.
    HugeDevice dev((uint64_t{1} << 32) * 512 + 512);
    ASSERT_EQ(m_tree->Init(&dev, nullptr, false), api::kOk);
    EXPECT_EQ(m_tree->OpenVozdRaw(), api::kErrNotSupported);
    EXPECT_EQ(m_tree->state, kTreeEmpty);
    EXPECT_EQ(m_tree->totalClusters, 0u) << "nothing cut to 32 bits";
    FTreeStat stat{};
    EXPECT_EQ(m_tree->GetStat(&stat), api::kErrNotMounted);
}

TEST_F(TreeTest, GetStatBeforeOpenAndWithoutOutput) {
    // The state is judged before the output pointer: a null pointer on an unopened tree gives
    // kErrNotMounted.
    EXPECT_EQ(m_tree->GetStat(nullptr), api::kErrNotMounted);
    EXPECT_EQ(m_tree->OpenVozdRaw(), api::kErrInvalid) << "no device";
}

TEST_F(TreeTest, SupportFlagsByType) {
    // The masks are pinned as literals, so changing a single bit for one type fails here. HFS+ and
    // APFS, for instance, differ only in bit 0.
    EXPECT_EQ(IFileTree::GetSupportFlags(kFsNtfs), 0x575u);
    EXPECT_EQ(IFileTree::GetSupportFlags(kFsHfsPlus), 0x89Eu);
    EXPECT_EQ(IFileTree::GetSupportFlags(kFsExt), 0x9Fu);
    EXPECT_EQ(IFileTree::GetSupportFlags(kFsXfs), 0x9Fu);
    EXPECT_EQ(IFileTree::GetSupportFlags(kFsRefs3), 0x20u);
    EXPECT_EQ(IFileTree::GetSupportFlags(kFsApfs), 0x89Fu);
    EXPECT_EQ(IFileTree::GetSupportFlags(kFsFat32), 0u);
}

TEST_F(TreeTest, BitmapRangesCallTheChangeCallbackPerChangedRun) {
    ASSERT_EQ(m_tree->bitmap.Init(1001, 4096, nullptr, nullptr), api::kOk);
    // No device is opened, so the cluster count is set by hand. It must match the bitmap's size,
    // as the last range query below expects it back in start.
    m_tree->totalClusters = 1001;
    struct Change {
        uint64_t first, count;
        int32_t used;
    };
    std::vector<Change> changes;
    // A lambda without captures can serve as a plain function pointer, so the vector has to travel
    // through the context argument.
    m_tree->bitmap.SetChangeCallback(
        [](uint64_t f, uint64_t c, int32_t u, void* ctx) {
            static_cast<std::vector<Change>*>(ctx)->push_back({f, c, u});
        },
        &changes);
    m_tree->bitmap.IncludeRange(10, 5);
    m_tree->bitmap.IncludeRange(20, 5);
    changes.clear();
    // Clusters 10 to 14 and 20 to 24 are already used, so only the runs 0 to 9, 15 to 19 and 25 to
    // 29 change. The callback must fire for these three and not once for the whole request.
    m_tree->bitmap.IncludeRange(0, 30);
    ASSERT_EQ(changes.size(), 3u);
    EXPECT_EQ(changes[0].first, 0u);
    EXPECT_EQ(changes[0].count, 10u);
    EXPECT_EQ(changes[1].first, 15u);
    EXPECT_EQ(changes[2].first, 25u);
    EXPECT_EQ(changes[2].count, 5u);
    changes.clear();
    // Asks for 28 to 37, of which just 28 and 29 are used. The already free rest is not reported.
    m_tree->bitmap.ExcludeRange(28, 10);
    ASSERT_EQ(changes.size(), 1u);
    EXPECT_EQ(changes[0].first, 28u);
    EXPECT_EQ(changes[0].count, 2u);
    EXPECT_EQ(changes[0].used, 0);
    m_tree->bitmap.IncludeRange(1000, 50);  // cut at the end
    uint64_t start = 0;
    // The used clusters below end at 27, so the search from 30 runs on to cluster 1000, the one
    // cluster left of the cut range.
    EXPECT_EQ(m_tree->FindUsedClustersRange(30, &start), 1u);
    EXPECT_EQ(start, 1000u);
    EXPECT_EQ(m_tree->FindUsedClustersRange(1001, &start), 0u);
    EXPECT_EQ(start, 1001u);
}

TEST_F(TreeTest, FreeBlockSizeLooksNoFurtherThanItsWindow) {
    ASSERT_EQ(m_tree->bitmap.Init(100, 4096, nullptr, nullptr), api::kOk);
    m_tree->totalClusters = 100;
    m_tree->bitmap.IncludeRange(0, 3);
    m_tree->bitmap.IncludeRange(45, 1);
    struct Case {
        uint64_t cluster;
        bool backward;
        uint64_t want;
    };
    // With 0 to 2 and 45 used, the rows show how far a search looks. From a multiple of 8 it
    // covers up to 32 clusters: 8 forward gives 32, and 32 backward gives 30, stopping at used
    // cluster 2. From elsewhere it ends at the edge of the bitmap byte: 3 forward gives 5, though
    // the free run goes on to 44. The result is therefore a lower bound of the free run. The start
    // cluster itself counts, and a used one gives 0.
    const Case cases[] = {
        {3, false, 5},  {8, false, 32}, {40, false, 5},  {45, false, 0}, {46, false, 2},
        {96, false, 4}, {99, false, 1}, {100, false, 0}, {7, true, 5},   {2, true, 0},
        {32, true, 30}, {44, true, 5},  {47, true, 2},   {3, true, 1},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(m_tree->FreeBlockSize(c.cluster, c.backward), c.want)
            << c.cluster << (c.backward ? " back" : " fwd");
    }
}

TEST_F(TreeTest, SetBitmapKeepsTheLastCluster) {
    // 1001 bits need 126 bytes. The last byte holds only cluster 1000, as 125 * 8 = 1000, and
    // would be lost if the byte count were rounded down.
    std::vector<uint8_t> bits(126, 0);
    // The lowest bit comes first, so 0x81 marks clusters 0 and 7.
    bits[0] = 0x81;
    bits[125] = 0x01;  // cluster 1000
    // Set before SetBitmap, which derives the sectors per cluster from it: 4096 / 512 = 8.
    m_tree->sectorSize = 512;
    ASSERT_EQ(m_tree->SetBitmap(bits.data(), kFsExt, 1001, 4096), api::kOk);
    EXPECT_TRUE(m_tree->bitmap.IsUsed(0));
    EXPECT_TRUE(m_tree->bitmap.IsUsed(7));
    EXPECT_FALSE(m_tree->bitmap.IsUsed(8));
    EXPECT_TRUE(m_tree->bitmap.IsUsed(1000));
    EXPECT_EQ(m_tree->bitmap.Used(), 3u);
    EXPECT_EQ(m_tree->sectorsPerCluster, 8u);
    uint8_t back[2] = {};
    ASSERT_EQ(m_tree->GetBitmap(0, 2, back), api::kOk);
    EXPECT_EQ(back[0], 0x81);
    // The array has only 126 bytes, so such a count has to be refused before the bits are read.
    EXPECT_EQ(m_tree->SetBitmap(bits.data(), kFsExt, uint64_t{1} << 33, 4096), api::kErrInvalid);
}

TEST_F(TreeTest, SecurityDescriptorsAreSharedByIdAndBytes) {
    alignas(8) FAttrVolume vol{};
    m_tree->volRec = &vol;
    // Lays out a descriptor as SaveSecurityDesc reads it: a 4-byte id, a 4-byte length, then the
    // bytes. memcpy keeps the host's byte order and needs no alignment of the vector's storage.
    auto desc = [](uint32_t id, std::vector<uint8_t> bytes) {
        std::vector<uint8_t> d(8 + bytes.size());
        uint32_t len = static_cast<uint32_t>(bytes.size());
        std::memcpy(d.data(), &id, 4);
        std::memcpy(d.data() + 4, &len, 4);
        std::memcpy(d.data() + 8, bytes.data(), bytes.size());
        return d;
    };
    auto a = desc(5, {1, 2, 3});
    auto b = desc(5, {1, 2, 3});
    auto c = desc(5, {9, 9});
    auto d = desc(2, {7});
    FAttrSecDesc* ra = m_tree->SaveSecurityDesc(a.data());
    ASSERT_NE(ra, nullptr);
    // The same id with the same bytes yields the existing record, although the input is another
    // buffer. The same id with other bytes gets a record of its own, linked behind the first.
    EXPECT_EQ(m_tree->SaveSecurityDesc(b.data()), ra);
    FAttrSecDesc* rc = m_tree->SaveSecurityDesc(c.data());
    EXPECT_NE(rc, ra);
    EXPECT_EQ(reinterpret_cast<FAttrSecDesc*>(ra->hdr.next), rc) << "after the first";
    FAttrSecDesc* rd = m_tree->SaveSecurityDesc(d.data());
    // Id 2 is saved last but becomes the head, since the list is ordered by id and not by arrival.
    EXPECT_EQ(vol.secList, rd) << "ascending ids";
    // Two records carry id 5; a lookup by id returns the one saved first.
    EXPECT_EQ(m_tree->GetSecurityDesc(5), ra);
    EXPECT_EQ(m_tree->GetSecurityDesc(3), nullptr);
    EXPECT_EQ(m_tree->CheckSecurityList(), 3u);
    // 3 + 31 = 34, cut to a multiple of 8, gives 32. This equals the 3 data bytes plus 24, rounded
    // up to 8.
    EXPECT_EQ(ra->hdr.size, (3u + 31) & ~7u);
    // The volume record is a local of this test, and the tree is destroyed only after the body has
    // returned. It must not keep the pointer.
    m_tree->volRec = nullptr;
}

// A message sink that reports a break request and answers its question.
class BreakSink final : public api::IMessage {
public:
    int32_t OpenBar(const char*, ...) override { return 0; }
    int32_t CloseBar() override { return 0; }
    int32_t NewProgress(uint32_t, const uint64_t&, const char*, ...) override { return 0; }
    uint64_t GetMax() override { return 0; }
    int32_t SetPos(const uint64_t&) override { return 0; }
    uint64_t GetPos() override { return 0; }
    int32_t StepIt(const uint64_t&) override { return 0; }
    uint32_t GetPercent() override { return 0; }
    int32_t SetDataRate(const uint64_t&, uint32_t, uint32_t) override { return 0; }
    int32_t PutMessage(uint32_t, const char*, ...) override { return 0; }
    int32_t MessageBox(uint32_t type, const char*, ...) override {
        ++asked;
        lastType = type;
        return answer;
    }
    int32_t SyncRequest(uint32_t, void*) override { return 0; }
    bool IsBreak(bool) override { return requested; }
    void Destroy() override {}
    bool requested = false;
    // The tree takes 7 as no and 6 as yes.
    int32_t answer = 7;
    int asked = 0;
    uint32_t lastType = 0;
};

TEST(FileTreeBreak, AsksUntilTheFirstYesAndThenAnswersYes) {
    EngineServices env(false);
    BreakSink sink;
    // The sink has to be registered before the tree is created. The fixture creates its tree in
    // SetUp, too early for that, so this test builds its own.
    env.registry->SaveInterface(api::kSvcMessage, static_cast<api::IMessage*>(&sink));
    UFileTree* tree = ITE_GetFileTree(env.mm, env.registry);
    ASSERT_NE(tree, nullptr);
    EXPECT_FALSE(tree->IsBreak()) << "no request";
    EXPECT_EQ(sink.asked, 0);
    sink.requested = true;
    EXPECT_FALSE(tree->IsBreak()) << "the user said no";
    // A no is not remembered: with the request still standing, the next call asks again, which
    // brings the count to 2.
    EXPECT_EQ(sink.asked, 1);
    EXPECT_EQ(sink.lastType, 4u);
    sink.answer = 6;
    EXPECT_TRUE(tree->IsBreak());
    sink.requested = false;
    // The yes outlives the request. The tree answers from its own state, so the question count
    // stays at 2.
    EXPECT_TRUE(tree->IsBreak()) << "once confirmed, without asking";
    EXPECT_EQ(sink.asked, 2);
    EXPECT_TRUE(env.Logged("IsBreak()"));
    EXPECT_EQ(tree->Destroy(), 0);
    // The sink is destroyed before env, as locals go in reverse order, so the registry must drop
    // its pointer first.
    env.registry->SaveInterface(api::kSvcMessage, nullptr);
}

TEST_F(TreeTest, HardLinkAndLinkedNodesAreFoundAmongTheNamesOfOneObject) {
    m_tree->nameBufs.Init(m_env.mm, nullptr);
    // Three names of object 40, one of 41, made as a scan makes them.
    NameNode* n[4] = {};
    const uint64_t ids[4] = {40, 40, 40, 41};
    const char* names[4] = {"a", "b", "c", "d"};
    for (int i = 0; i < 4; ++i) {
        VOZD::FileInfo fi{};
        fi.objectId = ids[i];
        fi.nameKind = 1;
        fi.nameLength = 1;
        fi.name[0] = static_cast<uint8_t>(names[i][0]);
        ASSERT_EQ(m_tree->AddFoundFile(&fi, nullptr, 1, &n[i]), api::kOk);
    }
    // Links counts the names of one object. The names share a single info record, which is how one
    // name leads to the others.
    EXPECT_EQ(m_tree->GetFInfo(40)->links, 3);
    EXPECT_EQ(n[0]->info, n[2]->info);
    // Sharing an object is not enough: a name is returned only once it carries a link id.
    EXPECT_EQ(m_tree->GetHardLinkNode(n[1]), nullptr);
    n[2]->linkId = 99;
    // The search covers the names of the object, whichever one it starts from. n[3] belongs to
    // object 41 and finds nothing.
    EXPECT_EQ(m_tree->GetHardLinkNode(n[0]), n[2]);
    EXPECT_EQ(m_tree->GetHardLinkNode(n[1]), n[2]);
    EXPECT_EQ(m_tree->GetHardLinkNode(n[3]), nullptr);
    // A node of another tree that refers to object 40 and has id 7.
    SFileInfo otherInfo{};
    otherInfo.id = 7;
    NameNode other{};
    other.info = &otherInfo;
    other.linkId = 40;
    // The match has to hold both ways: other.linkId selects object 40 in this tree, and one of its
    // names must carry the other node's id, 7, as its link id. So far only n[2] has a link id, and
    // it is 99.
    EXPECT_EQ(m_tree->GetLinkedNode(&other), nullptr);
    n[1]->linkId = 7;
    EXPECT_EQ(m_tree->GetLinkedNode(&other), n[1]);
    other.linkId = 41;
    EXPECT_EQ(m_tree->GetLinkedNode(&other), nullptr);
    // Id 0 stands for the root in all three calls; CreateFInfo returns the built-in record instead
    // of making a new one.
    EXPECT_EQ(m_tree->GetNameNode(0), &m_tree->rootNode);
    EXPECT_EQ(m_tree->GetFileInfo(0), &m_tree->rootInfo);
    EXPECT_EQ(m_tree->CreateFInfo(0), &m_tree->rootInfo);
}

// Names found by a bulk scan carry their parent's id until the parent
// lists are fixed.
class BulkNames : public TreeTest {
protected:
    // Adds one name as a scan would and leaves its parent as a bare id, which need not exist yet.
    // The name is copied without a terminator, as nameLength gives its size.
    NameNode* Found(uint64_t id, uint64_t pid, const char* name, bool dir) {
        VOZD::FileInfo fi{};
        fi.objectId = id;
        fi.attributes = dir ? kAttrDirectory : 0;
        fi.nameKind = 1;
        fi.nameLength = static_cast<uint16_t>(std::strlen(name));
        std::memcpy(fi.name, name, fi.nameLength);
        NameNode* node = nullptr;
        EXPECT_EQ(m_tree->AddFoundFile(&fi, nullptr, pid, &node), api::kOk);
        node->fileName->parentId = pid;
        return node;
    }
    // Resolves parent ids buffer by buffer, in the order the names were added, then fixes the
    // subdirectory links from the root down. The second step needs the finished parent lists, so
    // the first error ends the run.
    api::Result FixAll(UFileTree::MetaParents** meta) {
        for (uint32_t i = 0; i < m_tree->nameBufs.Count(); ++i) {
            if (api::Result r = m_tree->FixParentList(m_tree->nameBufs.GetBuffer(i), meta);
                r != 0) {
                return r;
            }
        }
        return m_tree->FixSubdirLinks(nullptr, &m_tree->rootNode);
    }
    void SetUp() override {
        TreeTest::SetUp();
        m_tree->rootInfo.id = 2;
        m_tree->rootInfo.attr = kAttrDirectory;
        // Puts the root under id 2 into the id index, so names with parent 2 resolve to it like
        // those of any other directory.
        ASSERT_EQ(NameNode::LinkNode(&m_tree->idRoot, &m_tree->rootNode), api::kOk);
    }
};

TEST_F(BulkNames, ParentListsAreBuiltInCreationOrder) {
    // Children may come before their parent directory.
    NameNode* f = Found(20, 10, "file", false);
    NameNode* d = Found(10, 2, "dir", true);
    NameNode* g = Found(21, 10, "g", false);
    NameNode* h = Found(22, 2, "h", false);
    Found(21, 2, "g-link", false);
    ASSERT_EQ(FixAll(nullptr), api::kOk);
    SFileName* first = m_tree->rootInfo.GetFirstFile();
    ASSERT_NE(first, nullptr);
    // The root's list follows creation order: dir, then h. The directory's list likewise holds
    // file, then g.
    EXPECT_EQ(first, d->fileName);
    EXPECT_EQ(first->Next(), h->fileName);
    ASSERT_NE(d->info->GetFirstFile(), nullptr);
    EXPECT_EQ(d->info->GetFirstFile(), f->fileName);
    EXPECT_EQ(f->fileName->Next(), g->fileName);
    EXPECT_EQ(f->fileName->parentName, d->fileName);
    // The directory's child list points back to the directory's own name, so the way up works as
    // well as the way down.
    EXPECT_EQ(d->info->dirList->linkMe, d->fileName);
    // Object 21 has one name in dir and one in the root, and both count.
    EXPECT_EQ(m_tree->GetFInfo(21)->links, 2);
    EXPECT_EQ(m_tree->FindNameNode(&m_tree->rootNode, 1, "DIR", false, true, false), d);
    EXPECT_EQ(m_tree->FindNameNode(d, 1, "file", true, false, true), f);
}

TEST_F(BulkNames, ALostParentIsAnErrorUnlessBelowAMetadataDirectory) {
    // No object has id 77, and without a metadata list nothing excuses the gap.
    Found(20, 77, "orphan", false);
    EXPECT_EQ(FixAll(nullptr), api::kErrInconsistent);
}

TEST_F(BulkNames, NamesBelowMetadataDirectoriesLeaveTheTree) {
    NameNode* sub = Found(30, 11, "metasub", true);
    NameNode* leaf = Found(31, 30, "leaf", false);
    NameNode* kept = Found(32, 2, "kept", false);
    UFileTree::MetaParents* meta = nullptr;
    // Takes the address of the pointer, since the list starts as null and is created by the call.
    ASSERT_EQ(m_tree->AddMetaParent(&meta, 11), api::kOk);
    for (uint64_t i = 100; i < 120; ++i)
        ASSERT_EQ(m_tree->AddMetaParent(&meta, i), api::kOk);
    // One id plus twenty more makes 21 entries, which fit a capacity of 32.
    EXPECT_EQ(meta->capacity, 32u);
    EXPECT_TRUE(m_tree->IsMetaParent(meta, 115));
    EXPECT_FALSE(m_tree->IsMetaParent(meta, 12));
    // Parent 11 is in the list, so metasub is dropped and its own id 30 joins the list. That in
    // turn drops leaf, whose parent is 30. The list can thus grow during the pass, which is why
    // its address is handed on.
    EXPECT_EQ(FixAll(&meta), api::kOk);
    EXPECT_EQ(sub->info->links, 0);
    EXPECT_EQ(leaf->info->links, 0) << "its parent joined the metadata list";
    EXPECT_EQ(m_tree->rootInfo.GetFirstFile(), kept->fileName);
    EXPECT_EQ(kept->fileName->Next(), nullptr);
    // The list came from the engine's memory manager and belongs to the caller, so the test frees
    // it.
    m_env.mm->Free(meta);
}

TEST_F(BulkNames, ANameWhoseParentIsAFileIsAnError) {
    Found(40, 2, "plain", false);
    // Object 40 exists but lacks the directory attribute, so finding the parent id is not enough
    // to accept the name.
    Found(41, 40, "child", false);
    EXPECT_EQ(FixAll(nullptr), api::kErrInconsistent);
}

}  // namespace
