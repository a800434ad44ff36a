// Hostile indexes: a child pointing back at a node on the path, a chain of
// 21 levels, an entry running out of its node and a $SII entry naming a
// huge $SDS range. Each gives a clear error at lookup, no crash, and the
// counting device sees no write.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "enginetest/engine_services.h"
#include "testing/sha256.h"
#include "testing/tools.h"
#include "vozd/src/ntfs/attrib.h"
#include "vozd/src/ntfs/dirntfs.h"
#include "vozd/src/ntfs/frecord.h"
#include "vozd/src/ntfs/index.h"
#include "vozd/src/ntfs/ntfs.h"
#include "vozd/src/ntfs/ntfs_fs.h"
#include "vozd/src/ntfs/secure.h"
#include "vozd/src/ntfs/tests/ntfs_testkit.h"

namespace VOZD {
namespace {

using ntfs_test::FileDevice;
using plat::testing::Quote;
using plat::testing::RunShell;
using plat::testing::RunShellStdout;

constexpr int kEntries = 1500;

std::string Name(int i) {
    char b[64];
    std::snprintf(b, sizeof(b), "entry-%05d-with-a-long-name-for-big-keys", i);
    return b;
}

struct Mounted : testing_vol::DriverMount<CFileSystemNtfs, FileDevice> {
    Mounted(testing_services::EngineServices& env, const std::string& image, bool readOnly = false)
        : DriverMount(CreateFsNtfs(env.mm, env.strings, nullptr, env.log), image, 512u, readOnly) {
        if (Mount() == 0)
            result = vol->GetRoot()->OpenDir(kNameUtf8, "d", 1, &dir);
    }
    ~Mounted() override {
        if (dir != nullptr)
            dir->Flush(true);
    }
    CDirNtfs* Dir() const { return static_cast<CDirNtfs*>(dir); }
    Result Lookup(const std::string& name) {
        std::vector<uint16_t> w(name.begin(), name.end());
        uint8_t* e = nullptr;
        CFileMFTRecord* rec = nullptr;
        const Result r = Dir()->ReadDirEntryW(w.data(), uint32_t(w.size()), false, &e, &rec);
        if (rec != nullptr)
            rec->Release();
        return r;
    }
    CDir* dir = nullptr;
};

class HostileIndexTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        dir_ = new plat::testing::TempDir();
        missing_ = plat::testing::MissingTool({"mkntfs", "wimcapture", "wimapply"});
        if (!missing_.empty())
            return;
        const std::string src = *dir_ / "src";
        std::string cmd = "mkdir -p " + Quote(src + "/d") + " && cd " + Quote(src + "/d") +
                          " && for i in $(seq -f %05g 0 " + std::to_string(kEntries - 1) +
                          "); do : > entry-$i-with-a-long-name-for-big-keys; done";
        std::string log;
        ASSERT_EQ(0, RunShell(cmd, &log)) << log;
        image_ = *dir_ / "pristine.img";
        ASSERT_EQ(0, RunShell("truncate -s 16M " + Quote(image_) + " && mkntfs -q -F -f -c 4096 " +
                                  Quote(image_) + " && wimcapture " + Quote(src) + " " +
                                  Quote(*dir_ / "t.wim") + " >/dev/null && wimapply " +
                                  Quote(*dir_ / "t.wim") + " 1 " + Quote(image_) + " >/dev/null",
                              &log))
            << log;
    }
    static void TearDownTestSuite() {
        delete dir_;
        dir_ = nullptr;
    }
    void SetUp() override {
        if (!missing_.empty())
            ORV_TOOL_MISSING(missing_);
        m_copy = *dir_ / "case.img";
        ASSERT_EQ(0, RunShell("cp --sparse=always " + Quote(image_) + " " + Quote(m_copy)));
    }

    // The shape of the pristine tree: the first leaf B and its parent A on
    // the path of the smallest name, and the leaves in key order, with the device offset of each
    // buffer.
    struct Shape {
        uint32_t a = 0, b = 0;
        std::vector<uint32_t> leaves;
        std::string lastOfB;
        uint32_t bufferSize = 0;
        std::function<uint64_t(uint32_t)> offset;
        std::vector<uint64_t> offsets;  // by VCN
    };
    Shape Learn() {
        Shape s;
        Mounted m(m_env, image_);
        EXPECT_EQ(0u, m.result) << m_env.Lines();
        if (m.result != 0)
            return s;
        CIndex* index = m.Dir()->Index();
        s.bufferSize = index->BufferSize();
        int cmp = 0;
        uint8_t* e = nullptr;
        const uint16_t small[1] = {'a'};
        const CompareNameParams p{m.vol->m_Upcase, 0, 1};
        EXPECT_EQ(0u, index->FindEntry(small, 1, &p, &cmp, &e));
        NtfsFindData& path = index->Path();
        const int32_t depth = path.depth;
        EXPECT_GE(depth, 2) << "the tree needs three levels";
        if (depth < 2)
            return s;
        s.a = path.level[depth - 2].node->vcn;
        s.b = path.level[depth - 1].node->vcn;
        std::set<uint32_t> seen;
        e = nullptr;
        std::string previousName;
        while (index->FindNextSorted(&e) == 0 && e != nullptr) {
            const NtfsFindData& q = index->Path();
            const uint32_t v = q.level[q.depth - 1].node->vcn;
            const auto* x = reinterpret_cast<const NtfsDirEntry*>(e);
            const uint8_t* key = x->Key();
            std::string name;
            for (uint32_t i = 0; i < key[64]; ++i)
                name.push_back(char(key[66 + 2 * i]));
            if (q.depth == depth && v == s.b)
                s.lastOfB = name;
            if (q.depth == depth && seen.insert(v).second)
                s.leaves.push_back(v);
        }
        CAttribute* alloc = index->Allocation();
        EXPECT_EQ(0u, alloc->LoadAllRuns());
        const uint32_t shift = index->UnitShift();
        const uint32_t cbits = m.vol->m_ClusterBits;
        const uint32_t units = uint32_t(alloc->GetDataSize() >> shift);
        s.offsets.resize(units + 1);
        for (uint32_t v = 0; v < units; ++v) {
            const uint64_t byte = uint64_t{v} << shift;
            uint32_t lcn = 0, n = 0;
            if (alloc->Runs()->LookupEntry(uint32_t(byte >> cbits), &lcn, &n))
                s.offsets[v] = (uint64_t{lcn} << cbits) + (byte & ((1u << cbits) - 1));
        }
        return s;
    }

    // Reads a buffer of the copy, lets `edit` change it in its in-memory
    // form and writes it back protected.
    void Patch(const Shape& s, uint32_t vcn, const std::function<void(uint8_t*)>& edit) {
        FileDevice dev(m_copy, 512, false);
        std::vector<uint8_t> b(s.bufferSize);
        ASSERT_EQ(0u, dev.ReadBytes(s.offsets[vcn], b.data(), b.size(), 0));
        ASSERT_EQ(1, CFileSystemNtfs::CorrectFixups(b.data(), uint32_t(b.size()), false));
        edit(b.data());
        ASSERT_TRUE(CFileSystemNtfs::PrepareFixups(b.data(), uint32_t(b.size())));
        ASSERT_EQ(0u, dev.WriteBytes(s.offsets[vcn], b.data(), b.size(), 0));
    }

    // The node header of a buffer and its entries.
    static uint8_t* Header(uint8_t* b) { return b + ntfs_ib::kHeader; }
    static uint8_t* First(uint8_t* b) {
        return Header(b) + NtfsLoad32(Header(b), ntfs_ih::kFirstEntry);
    }
    // Makes the buffer one last entry pointing at `child`.
    static void OnlyChild(uint8_t* b, uint32_t child) {
        uint8_t* e = First(b);
        std::memset(e, 0, 24);
        NtfsStore16(e, ntfs_ie::kLength, 24);
        NtfsStore16(e, ntfs_ie::kFlags, ntfs_ie::kFlagChild | ntfs_ie::kFlagLast);
        NtfsStore64(e, 16, child);
        NtfsStore32(Header(b), ntfs_ih::kUsed, uint32_t(e - Header(b)) + 24);
        b[ntfs_ib::kHeader + ntfs_ih::kFlags] = 1;
    }

    void ExpectRefused(const std::string& name) {
        const std::string before = plat::testing::SparseSha256Of(m_copy);
        {
            Mounted m(m_env, m_copy);
            ASSERT_EQ(0u, m.result) << m_env.Lines();
            EXPECT_EQ(api::kErrInconsistent, m.Lookup(name)) << name;
            uint8_t* e = nullptr;
            Result r = 0;
            size_t n = 0;
            while ((r = m.Dir()->Index()->FindNextSorted(&e)) == 0 && e != nullptr && n < 100000)
                ++n;
            EXPECT_EQ(api::kErrInconsistent, r);
            EXPECT_LT(n, size_t(kEntries));
            EXPECT_EQ(0u, m.dev.writeCalls);
        }
        EXPECT_EQ(before, plat::testing::SparseSha256Of(m_copy));
    }

    static inline plat::testing::TempDir* dir_ = nullptr;
    static inline std::string image_;
    static inline std::string missing_;
    std::string m_copy;
    testing_services::EngineServices m_env;
};

TEST_F(HostileIndexTest, PristineTreeReadsWhole) {
    Mounted m(m_env, image_);
    ASSERT_EQ(0u, m.result) << m_env.Lines();
    for (int i = 0; i < kEntries; i += 97)
        EXPECT_EQ(0u, m.Lookup(Name(i))) << i;
    EXPECT_EQ(api::kErrNotFound, m.Lookup("entry-99999"));
}

TEST_F(HostileIndexTest, ChildPointingAtANodeOnThePathIsRefused) {
    const Shape s = Learn();
    ASSERT_NE(s.a, s.b);
    // A's first entry leads back to A.
    Patch(s, s.a, [&](uint8_t* b) {
        uint8_t* e = First(b);
        const uint16_t length = NtfsLoad16(e, ntfs_ie::kLength);
        NtfsStore64(e, length - 8u, s.a);
    });
    ExpectRefused(Name(0));
}

TEST_F(HostileIndexTest, LeafPointingAtItsParentIsRefused) {
    const Shape s = Learn();
    ASSERT_FALSE(s.lastOfB.empty());
    // B's last entry grows a child pointer to A, its parent.
    Patch(s, s.b, [&](uint8_t* b) {
        uint8_t* h = Header(b);
        uint8_t* e = First(b);
        while ((NtfsLoad16(e, ntfs_ie::kFlags) & ntfs_ie::kFlagLast) == 0)
            e += NtfsLoad16(e, ntfs_ie::kLength);
        NtfsStore16(e, ntfs_ie::kLength, 24);
        NtfsStore16(e, ntfs_ie::kFlags, ntfs_ie::kFlagChild | ntfs_ie::kFlagLast);
        NtfsStore64(e, 16, s.a);
        NtfsStore32(h, ntfs_ih::kUsed, NtfsLoad32(h, ntfs_ih::kUsed) + 8);
        h[ntfs_ih::kFlags] = 1;
    });
    ExpectRefused(s.lastOfB + "~");
}

TEST_F(HostileIndexTest, ChainDeeperThanThePathIsRefused) {
    const Shape s = Learn();
    std::vector<uint32_t> chain;
    for (uint32_t v : s.leaves)
        if (v != s.b && chain.size() < 22)
            chain.push_back(v);
    ASSERT_EQ(22u, chain.size());
    Patch(s, s.a, [&](uint8_t* b) {
        uint8_t* e = First(b);
        NtfsStore64(e, NtfsLoad16(e, ntfs_ie::kLength) - 8u, chain[0]);
    });
    for (size_t i = 0; i + 1 < chain.size(); ++i)
        Patch(s, chain[i], [&](uint8_t* b) { OnlyChild(b, chain[i + 1]); });
    ExpectRefused(Name(0));
    EXPECT_TRUE(m_env.Logged("is refused"));
}

TEST_F(HostileIndexTest, EntryRunningOutOfItsNodeIsRefused) {
    const Shape s = Learn();
    Patch(s, s.b, [&](uint8_t* b) { NtfsStore16(First(b), ntfs_ie::kLength, 0x7FF8); });
    ExpectRefused(Name(0));
}

TEST_F(HostileIndexTest, SdsEntryOfHugeSizeIsRefused) {
    // The $SII entry of id 0x100 in $Secure's record claims a descriptor
    // of nearly 4 GiB.
    uint32_t mftLcn = 0, cluster = 0;
    {
        Mounted m(m_env, image_);
        ASSERT_EQ(0u, m.result);
        mftLcn = m.vol->m_MftLcn;
        cluster = m.vol->m_ClusterSize;
        uint8_t* sd = nullptr;
        uint32_t length = 0;
        ASSERT_EQ(0u, m.vol->m_Security->GetSecurityById(0x100, &sd, &length));
        m_env.mm->Free(sd);
    }
    {
        FileDevice dev(m_copy, 512, false);
        const uint64_t at = uint64_t{mftLcn} * cluster + 9 * 1024;
        std::vector<uint8_t> rec(1024);
        ASSERT_EQ(0u, dev.ReadBytes(at, rec.data(), rec.size(), 0));
        ASSERT_EQ(1, CFileSystemNtfs::CorrectFixups(rec.data(), 1024, false));
        const uint8_t pattern[] = {0x14, 0, 0x14, 0, 0, 0, 0, 0, 0x28, 0, 4, 0};
        bool patched = false;
        for (size_t i = 0; i + 40 <= rec.size() && !patched; i += 8) {
            if (std::memcmp(rec.data() + i, pattern, sizeof(pattern)) == 0 &&
                NtfsLoad32(rec.data(), i + 16) == 0x100) {
                NtfsStore32(rec.data(), i + 36, 0xFFFFFFF0);
                patched = true;
            }
        }
        ASSERT_TRUE(patched) << "no $SII entry of id 0x100 in the root";
        ASSERT_TRUE(CFileSystemNtfs::PrepareFixups(rec.data(), 1024));
        ASSERT_EQ(0u, dev.WriteBytes(at, rec.data(), rec.size(), 0));
    }
    const std::string before = plat::testing::SparseSha256Of(m_copy);
    {
        Mounted m(m_env, m_copy);
        ASSERT_EQ(0u, m.result) << m_env.Lines();
        uint8_t* sd = nullptr;
        uint32_t length = 0;
        EXPECT_EQ(api::kErrInconsistent, m.vol->m_Security->GetSecurityById(0x100, &sd, &length));
        EXPECT_EQ(nullptr, sd);
        EXPECT_EQ(0u, m.dev.writeCalls);
    }
    EXPECT_EQ(before, plat::testing::SparseSha256Of(m_copy));
}

}  // namespace
}  // namespace VOZD

namespace VOZD {
namespace {

// An entry naming a record that is no longer in use is not found. No
// lookup removes it, on a read-only mount or a writable one, which marks
// the volume dirty for the check; unlinking its name takes it out.
TEST_F(HostileIndexTest, EntryOfAFreeRecordIsNotFound) {
    uint32_t number = 0;
    uint64_t at = 0;
    {
        Mounted m(m_env, image_);
        ASSERT_EQ(0u, m.result) << m_env.Lines();
        const std::string name = Name(5);
        std::vector<uint16_t> w(name.begin(), name.end());
        uint8_t* e = nullptr;
        CFileMFTRecord* rec = nullptr;
        ASSERT_EQ(0u, m.Dir()->ReadDirEntryW(w.data(), uint32_t(w.size()), false, &e, &rec));
        number = rec->m_Number;
        rec->Release();
        const uint64_t byte = uint64_t{number} * m.vol->m_RecordSize;
        uint32_t lcn = 0, n = 0;
        ASSERT_TRUE(
            m.vol->m_MftData.runs->LookupEntry(uint32_t(byte >> m.vol->m_ClusterBits), &lcn, &n));
        at = (uint64_t{lcn} << m.vol->m_ClusterBits) + (byte & m.vol->m_ClusterMask);
    }
    {
        FileDevice dev(m_copy, 512, false);
        std::vector<uint8_t> rec(1024);
        ASSERT_EQ(0u, dev.ReadBytes(at, rec.data(), rec.size(), 0));
        ASSERT_EQ(1, CFileSystemNtfs::CorrectFixups(rec.data(), 1024, false));
        NtfsStore16(rec.data(), ntfs_rec::kFlags,
                    uint16_t(NtfsLoad16(rec.data(), ntfs_rec::kFlags) & ~ntfs_rec::kFlagInUse));
        ASSERT_TRUE(CFileSystemNtfs::PrepareFixups(rec.data(), 1024));
        ASSERT_EQ(0u, dev.WriteBytes(at, rec.data(), rec.size(), 0));
    }
    const std::string before = plat::testing::SparseSha256Of(m_copy);
    const std::string name = Name(5);
    const std::vector<uint16_t> w(name.begin(), name.end());
    {
        Mounted m(m_env, m_copy, true);
        ASSERT_EQ(0u, m.result) << m_env.Lines();
        EXPECT_EQ(api::kErrNotFound, m.Lookup(name));
        EXPECT_TRUE(m_env.Logged("orphan directory entry"));
        // Still there: a lookup without the record finds the entry.
        uint8_t* e = nullptr;
        ASSERT_EQ(0u, m.Dir()->ReadDirEntryW(w.data(), uint32_t(w.size()), false, &e, nullptr));
        ASSERT_NE(nullptr, e);
        EXPECT_EQ(number, reinterpret_cast<const NtfsDirEntry*>(e)->Reference().number);
        CFSObject* object = nullptr;
        EXPECT_EQ(api::kErrNotFound, m.vol->OpenByID(number, &object, false));
        EXPECT_EQ(0u, m.dev.writeCalls);
    }
    EXPECT_EQ(before, plat::testing::SparseSha256Of(m_copy));
    {
        Mounted m(m_env, m_copy);
        ASSERT_EQ(0u, m.result) << m_env.Lines();
        EXPECT_EQ(0u, m.vol->m_State & kNtfsDirty);
        EXPECT_EQ(api::kErrNotFound, m.Lookup(name));
        EXPECT_NE(0u, m.vol->m_State & kNtfsDirty);
        EXPECT_FALSE(m_env.Logged("Deleting orphan directory entry"));
        uint8_t* e = nullptr;
        ASSERT_EQ(0u, m.Dir()->ReadDirEntryW(w.data(), uint32_t(w.size()), false, &e, nullptr));
        EXPECT_NE(nullptr, e);
        ASSERT_EQ(0u, m.Dir()->Unlink(kNameUtf8, name.c_str(), uint32_t(name.size()), nullptr))
            << m_env.Lines();
        EXPECT_TRUE(m_env.Logged("Deleting orphan directory entry"));
        ASSERT_EQ(0u, m.Dir()->ReadDirEntryW(w.data(), uint32_t(w.size()), false, &e, nullptr));
        EXPECT_EQ(nullptr, e);
        ASSERT_EQ(0u, m.vol->Flush(false)) << m_env.Lines();
    }
    ORV_REQUIRE_TOOL("ntfsls");
    std::string out;
    ASSERT_EQ(0, RunShellStdout("ntfsls -f -p /d " + Quote(m_copy) + " 2>/dev/null", &out));
    EXPECT_EQ(std::string::npos, out.find(name + "\n")) << out;
}

}  // namespace
}  // namespace VOZD
