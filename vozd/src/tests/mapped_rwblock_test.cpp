#include "vozd/src/mapped_rwblock.h"

#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <random>
#include <tuple>
#include <type_traits>
#include <vector>

#include "core/mem_mgr.h"
#include "vozd/src/containers.h"

namespace {

// The drivers' run list and tree are the base library's own.
static_assert(std::is_same_v<VOZD::CRunMapperT<unsigned int>, api::CRunMapperT<unsigned int>>);
static_assert(std::is_same_v<VOZD::rb_node, api::rb_node>);

using Mapper = VOZD::CRunMapperT<unsigned int>;
using Mapped = VOZD::CMappedRWBlock<unsigned int>;
constexpr unsigned H = Mapper::kHole;

// A byte-vector device that records every transfer and can fail the write
// after the k-th.
class RecordingDevice final : public api::IDeviceRWBlock {
public:
    explicit RecordingDevice(size_t size) : bytes(size) {
        for (size_t i = 0; i < size; ++i)
            bytes[i] = static_cast<uint8_t>(i * 131 + (i >> 9) * 7);
    }
    struct Call {
        bool write;
        uint64_t offset;
        size_t length;
        uint32_t flags;
        bool operator==(const Call&) const = default;
    };
    bool IsReadOnly() const override { return false; }
    uint32_t GetSectorSize() const override { return 512; }
    uint64_t GetNumberOfBytes() const override { return bytes.size(); }
    api::Result DiscardRange(const uint64_t&, const uint64_t&) override { return api::kOk; }
    api::Result ReadBytes(const uint64_t& offset, void* buffer, size_t length,
                          uint32_t flags) override {
        calls.push_back({false, offset, length, flags});
        if (offset > bytes.size() || length > bytes.size() - offset)
            return api::kErrRead;
        if (buffer != nullptr)
            std::memcpy(buffer, bytes.data() + offset, length);
        return api::kOk;
    }
    api::Result WriteBytes(const uint64_t& offset, const void* buffer, size_t length,
                           uint32_t flags) override {
        calls.push_back({true, offset, length, flags});
        if (writesLeft-- == 0 || offset > bytes.size() || length > bytes.size() - offset)
            return api::kErrWrite;
        if (buffer == nullptr) {
            std::memset(bytes.data() + offset, 0, length);
        } else {
            std::memcpy(bytes.data() + offset, buffer, length);
        }
        return api::kOk;
    }
    api::Result Flush(uint32_t) override { return api::kOk; }
    api::Result IoControl(size_t, const void*, size_t, void*, size_t, size_t*) override {
        return api::kErrNotSupported;
    }
    api::Result Close() override { return api::kOk; }
    void Destroy() override { ++destroys; }

    std::vector<uint8_t> bytes;
    std::vector<Call> calls;
    long writesLeft = -1;  // fail the write once this reaches 0
    int destroys = 0;
};

class MappedTest : public ::testing::Test {
protected:
    void SetUp() override { m_mm = new core::TMemMgr(nullptr, 0); }
    void TearDown() override {
        api::IMemoryManager::MemStat stat{};
        m_mm->GetStat(&stat);
        EXPECT_EQ(stat.bytesInUse, 0u);
        m_mm->Release();
    }
    core::TMemMgr* m_mm = nullptr;
};

TEST_F(MappedTest, ReadOfMovedClustersGoesPieceByPiece) {
    RecordingDevice dev(512 * 256);
    Mapper runs(m_mm, Mapper::kNoLimit);
    ASSERT_TRUE(runs.AddEntry(5, 100, 2));
    Mapped view;
    ASSERT_EQ(view.Init(&dev, &runs, 9), api::kOk);
    std::vector<uint8_t> buf(4 * 512);
    ASSERT_EQ(view.ReadBytes(4 * 512, buf.data(), buf.size(), 0), api::kOk);
    using C = RecordingDevice::Call;
    EXPECT_EQ(dev.calls, (std::vector<C>{{false, 4 * 512, 512, 0},
                                         {false, 100 * 512, 1024, 0},
                                         {false, 7 * 512, 512, 0}}));
    EXPECT_EQ(0, std::memcmp(buf.data(), dev.bytes.data() + 4 * 512, 512));
    EXPECT_EQ(0, std::memcmp(buf.data() + 512, dev.bytes.data() + 100 * 512, 1024));
    EXPECT_EQ(0, std::memcmp(buf.data() + 1536, dev.bytes.data() + 7 * 512, 512));

    unsigned cluster, length;
    struct Case {
        unsigned v, count, cluster, length;
    };
    ASSERT_TRUE(runs.AddEntry(20, H, 4));
    ASSERT_TRUE(runs.AddEntry(30, 30, 4));  // onto itself
    // The gap before a run; moved clusters; nothing mapped in the range; up
    // to the hole run; a hole and a run onto itself (both unmoved); none.
    const Case cases[] = {
        {4, 10, 4, 1},  {5, 10, 100, 2}, {6, 10, 101, 1}, {5, 1, 100, 1}, {7, 5, 7, 5},
        {7, 20, 7, 13}, {21, 9, 21, 3},  {30, 9, 30, 4},  {40, 0, 40, 0},
    };
    for (const Case& c : cases) {
        ASSERT_TRUE(view.GetMapped(c.v, c.count, &cluster, &length));
        EXPECT_EQ(std::make_tuple(cluster, length), std::make_tuple(c.cluster, c.length))
            << c.v << "+" << c.count;
    }
}

// Unaligned requests keep each byte's place inside its cluster: a piece that
// starts inside a cluster ends with its run and does not read past it.
TEST_F(MappedTest, UnalignedRequestsStayInsideTheirRuns) {
    RecordingDevice dev(512 * 64);
    Mapper runs(m_mm, Mapper::kNoLimit);
    ASSERT_TRUE(runs.AddEntry(2, 40, 2));
    Mapped view;
    ASSERT_EQ(view.Init(&dev, &runs, 9), api::kOk);
    std::vector<uint8_t> buf(1000);
    const uint64_t at = 2 * 512 + 100;  // inside cluster 2, to inside cluster 4
    ASSERT_EQ(view.ReadBytes(at, buf.data(), buf.size(), 0), api::kOk);
    using C = RecordingDevice::Call;
    EXPECT_EQ(dev.calls,
              (std::vector<C>{{false, 40 * 512 + 100, 924, 0}, {false, 4 * 512, 76, 0}}));
    EXPECT_EQ(0, std::memcmp(buf.data(), dev.bytes.data() + 40 * 512 + 100, 924));
    EXPECT_EQ(0, std::memcmp(buf.data() + 924, dev.bytes.data() + 4 * 512, 76));
}

TEST_F(MappedTest, BadRangesAndUnboundViews) {
    RecordingDevice dev(512 * 16);
    Mapper runs(m_mm, Mapper::kNoLimit);
    ASSERT_TRUE(runs.AddEntry(1, 3, 1));
    Mapped view;
    uint8_t b[1024] = {};
    EXPECT_EQ(view.ReadBytes(0, b, 512, 0), api::kErrInvalid);  // nothing bound
    EXPECT_EQ(view.Init(&dev, &runs, 32), api::kErrInvalid);
    ASSERT_EQ(view.Init(&dev, &runs, 9), api::kOk);
    EXPECT_EQ(view.ReadBytes(0, b, 0, 0), api::kOk);
    // First cluster past 32 bits, last cluster past 32 bits, a wrapping end:
    // refused before anything moves.
    const uint64_t top = uint64_t{0xFFFFFFFF} << 9;
    EXPECT_EQ(view.ReadBytes(top + 512, b, 512, 0), api::kErrInvalid);
    EXPECT_EQ(view.WriteBytes(top + 256, b, 512, 0), api::kErrInvalid);
    EXPECT_EQ(view.ReadBytes(~uint64_t{0} - 10, b, 512, 0), api::kErrInvalid);
    EXPECT_TRUE(dev.calls.empty());
    // The last cluster of the range is still a 32-bit number.
    EXPECT_EQ(view.ReadBytes(top, b, 512, 0), api::kErrRead);  // past the device
    // Inner failures come back as they are.
    EXPECT_EQ(view.ReadBytes(15 * 512, b, 1024, 0), api::kErrRead);

    // Verify and prefetch reads and zero-writes carry their flags and no
    // buffer to every piece.
    dev.calls.clear();
    EXPECT_EQ(view.ReadBytes(0, nullptr, 1024, api::kRwVerify), api::kOk);
    EXPECT_EQ(view.WriteBytes(512, nullptr, 512, api::kRwZero), api::kOk);
    using C = RecordingDevice::Call;
    EXPECT_EQ(dev.calls, (std::vector<C>{{false, 0, 512, api::kRwVerify},
                                         {false, 3 * 512, 512, api::kRwVerify},
                                         {true, 3 * 512, 512, api::kRwZero}}));
    EXPECT_EQ(dev.bytes[3 * 512], 0);

    // Without a run list the device is seen as it is.
    ASSERT_EQ(view.Init(&dev, nullptr, 9), api::kOk);
    dev.calls.clear();
    ASSERT_EQ(view.ReadBytes(700, b, 900, 0), api::kOk);
    EXPECT_EQ(dev.calls, (std::vector<C>{{false, 700, 900, 0}}));
    EXPECT_EQ(view.GetNumberOfBytes(), dev.bytes.size());
    // The view owns nothing: Destroy lets go without destroying the device.
    view.Destroy();
    EXPECT_EQ(dev.destroys, 0);
    EXPECT_EQ(view.ReadBytes(0, b, 512, 0), api::kErrInvalid);
}

// A bound list that maps nothing shows the device as it is: each request
// goes through in one piece, at its own offset, with its own flags.
TEST_F(MappedTest, EmptyRunListPassesEverythingThrough) {
    RecordingDevice dev(512 * 32);
    Mapper runs(m_mm, Mapper::kNoLimit);
    Mapped view;
    ASSERT_EQ(view.Init(&dev, &runs, 10), api::kOk);
    const std::vector<uint8_t> before = dev.bytes;
    std::vector<uint8_t> buf(3000);
    ASSERT_EQ(view.ReadBytes(777, buf.data(), buf.size(), 0), api::kOk);
    EXPECT_EQ(0, std::memcmp(buf.data(), before.data() + 777, buf.size()));
    for (auto& b : buf)
        b ^= 0x5A;
    ASSERT_EQ(view.WriteBytes(5000, buf.data(), buf.size(), api::kRwVerify), api::kOk);
    using C = RecordingDevice::Call;
    EXPECT_EQ(dev.calls,
              (std::vector<C>{{false, 777, 3000, 0}, {true, 5000, 3000, api::kRwVerify}}));
    EXPECT_EQ(0, std::memcmp(dev.bytes.data() + 5000, buf.data(), buf.size()));
    EXPECT_EQ(0, std::memcmp(dev.bytes.data(), before.data(), 5000));
}

// Random mappings (moves, holes, runs onto themselves) and random, often
// unaligned, reads and writes through the view against a model that moves
// each byte on its own.
TEST_F(MappedTest, RandomTransfersAgainstARemappedModel) {
    constexpr unsigned kClusters = 96;
    for (const uint32_t shift : {9u, 12u}) {
        const uint64_t cs = uint64_t{1} << shift;
        std::mt19937_64 rng(shift);
        auto below = [&](uint64_t n) { return rng() % n; };
        for (int session = 0; session < 6; ++session) {
            RecordingDevice dev(kClusters * 2 * cs);
            std::vector<uint8_t> model = dev.bytes;
            Mapper runs(m_mm, Mapper::kNoLimit);
            std::map<unsigned, unsigned> where;  // moved clusters only
            for (int k = 0; k < 12; ++k) {
                const unsigned v = static_cast<unsigned>(below(kClusters));
                const unsigned n = static_cast<unsigned>(1 + below(8));
                const unsigned r = static_cast<unsigned>(below(4));
                const unsigned p = r == 0   ? H
                                   : r == 1 ? v
                                            : static_cast<unsigned>(below(kClusters * 2 - n));
                ASSERT_TRUE(runs.AddEntry(v, p, n));
                for (unsigned i = 0; i < n; ++i) {
                    if (p == H || p == v) {
                        where.erase(v + i);
                    } else {
                        where[v + i] = p + i;
                    }
                }
            }
            auto deviceOf = [&](uint64_t x) {
                const auto it = where.find(static_cast<unsigned>(x >> shift));
                const uint64_t c = it == where.end() ? x >> shift : it->second;
                return (c << shift) | (x & (cs - 1));
            };
            Mapped view;
            ASSERT_EQ(view.Init(&dev, &runs, shift), api::kOk);
            for (int op = 0; op < 400; ++op) {
                const bool aligned = below(3) == 0;
                uint64_t at = below(kClusters * cs);
                uint64_t len = 1 + below(6 * cs);
                if (aligned) {
                    at &= ~(cs - 1);
                    len = ((len + cs - 1) & ~(cs - 1));
                }
                len = std::min(len, kClusters * cs + 8 * cs - at);
                std::vector<uint8_t> buf(len);
                if (below(2) == 0) {
                    for (auto& b : buf)
                        b = static_cast<uint8_t>(rng());
                    ASSERT_EQ(view.WriteBytes(at, buf.data(), len, 0), api::kOk);
                    for (uint64_t i = 0; i < len; ++i)
                        model[deviceOf(at + i)] = buf[i];
                } else {
                    ASSERT_EQ(view.ReadBytes(at, buf.data(), len, 0), api::kOk);
                    for (uint64_t i = 0; i < len; ++i)
                        ASSERT_EQ(buf[i], model[deviceOf(at + i)]) << at << "+" << i;
                }
                ASSERT_EQ(dev.bytes, model);
            }
        }
    }
}

// A write cut after the k-th device write: the error comes back, the pieces
// before the cut are on the device and nothing after it is.
TEST_F(MappedTest, WriteCutAfterEachPiece) {
    Mapper runs(m_mm, Mapper::kNoLimit);
    ASSERT_TRUE(runs.AddEntry(1, 20, 1));
    ASSERT_TRUE(runs.AddEntry(3, 30, 2));
    ASSERT_TRUE(runs.AddEntry(6, H, 1));
    // Clusters 0..7 go in seven pieces: 0 | 20 | 2 | 30-31 | 5 | 6 (the hole,
    // unmoved) | 7.
    const std::vector<std::pair<unsigned, unsigned>> pieces = {{0, 0}, {1, 20}, {2, 2}, {3, 30},
                                                               {5, 5}, {6, 6},  {7, 7}};
    const unsigned lens[] = {1, 1, 1, 2, 1, 1, 1};
    std::vector<uint8_t> data(8 * 512);
    for (size_t i = 0; i < data.size(); ++i)
        data[i] = static_cast<uint8_t>(0xA0 ^ i);
    RecordingDevice fresh(64 * 512);
    for (long k = 0; k <= 7; ++k) {
        RecordingDevice dev(64 * 512);
        dev.writesLeft = k;
        Mapped view;
        ASSERT_EQ(view.Init(&dev, &runs, 9), api::kOk);
        const api::Result rc = view.WriteBytes(0, data.data(), data.size(), 0);
        const long written = std::min<long>(k, 7);
        EXPECT_EQ(rc, k < 7 ? api::kErrWrite : api::kOk) << k;
        EXPECT_EQ(dev.calls.size(), static_cast<size_t>(k < 7 ? k + 1 : 7)) << k;
        std::vector<uint8_t> expect = fresh.bytes;
        unsigned vBytes = 0;
        for (long p = 0; p < written; ++p) {
            std::memcpy(expect.data() + pieces[p].second * 512, data.data() + vBytes,
                        lens[p] * 512);
            vBytes += lens[p] * 512;
        }
        EXPECT_EQ(dev.bytes, expect) << "cut after " << k;
    }
}

}  // namespace
