// Acts 30, 31 and 34 through the engine's entry on a simulated Mac of two
// disks: the records each takes (entries the record counts must lie within
// it), the estimates in virtual mode and with writes on, and a copy in
// virtual mode, which changes no byte of either disk.
#include <cstring>
#include <string>
#include <vector>

#include "core/api/result_codes.h"
#include "orv/acts.h"
#include "stub1/base_obj.h"
#include "stub1/copy/copy_disk_ex.h"
#include "stub1/disk.h"
#include "stub1/part.h"
#include "stub_entry_fixture.h"
#include "testing/sha256.h"

namespace {

using R = ACT_COPY_DISK_IOSTRUCT;

// Sets up two disk images with a digest of each, starts the engine on them, and builds requests
// through the engine's own acts, so handles and ids come from the running model. A test ends with
// ExpectDisksUnchanged, which hashes the images again.
class CopyDiskExActs : public StubEntry {
protected:
    void SetUp() override {
        StubEntry::SetUp();
        std::string why;
        ASSERT_TRUE(m_mac.AddGptDisk(0, 32, {{"EF00", 8, "EFI"}, {"0700", 8, "D"}}, &why)) << why;
        ASSERT_TRUE(m_mac.AddGptDisk(1, 64, {}, &why)) << why;
        m_images = {m_mac / "disks/disk0.img", m_mac / "disks/disk1.img"};
        for (const std::string& i : m_images) {
            // Hashed before stubInit, so a write made while the engine starts up would show as a
            // change too.
            m_before.push_back(plat::testing::Sha256Of(i));
        }
        ASSERT_EQ(stubInit(kStubInitIgnoreSIP, m_params), 0u);
    }

    // Writes an object reference as a request holds it: the 8-byte handle, then the id from act
    // kActObjectId at offset 8. If the act fails, the bytes at the destination stay as they were.
    bool Ref(uint64_t handle, uint8_t* at) {
        _OBJ_ID_QUERY q{};
        q.handle = handle;
        if (stubAct(0, orv::kActObjectId, &q, sizeof q) != 0) {
            return false;
        }
        std::memcpy(at, &handle, 8);
        std::memcpy(at + 8, &q.id, sizeof q.id);
        return true;
    }

    // Act 30's request: every partition of disk 0 onto disk 1.
    std::vector<uint8_t> Request(uint16_t flags = 0) {
        // Zero-filled, with room for exactly two entries after the fixed part; the loop below must
        // not go past them.
        std::vector<uint8_t> record(sizeof(R) + 2 * R::kEntrySize, 0);
        _DISK_HANDLE_INFO d0{0, 0}, d1{1, 0};
        EXPECT_EQ(stubAct(0, orv::kActDiskHandle, &d0, sizeof d0), 0u);
        EXPECT_EQ(stubAct(0, orv::kActDiskHandle, &d1, sizeof d1), 0u);
        EXPECT_TRUE(Ref(d0.diskHandle, record.data() + R::kOffSource));
        EXPECT_TRUE(Ref(d1.diskHandle, record.data() + R::kOffTarget));
        // A view over the record's bytes: what is set through it lands in the vector that is
        // returned.
        const CopyExRequest q(record.data());
        q.Set<uint16_t>(R::kOffSelectiveOptions, flags);
        auto* disk = static_cast<CDisk*>(CBaseObj::FromHandle(d0.diskHandle));
        uint32_t n = 0;
        // A handle that resolves to no disk gives no partitions, so the count check after the loop
        // fails instead of a null pointer being followed.
        for (CPartition* p = disk != nullptr ? disk->GetFirstNotFreePartitionEx() : nullptr;
             p != nullptr && n < 2; p = disk->GetNextNotFreePartitionEx(p)) {
            EXPECT_TRUE(Ref(p->GetHandle(), q.Entry(n++)));
        }
        EXPECT_EQ(n, 2u);
        q.Set<uint32_t>(R::kOffPartitionsNumber, n);
        return record;
    }

    void ExpectDisksUnchanged() {
        for (size_t i = 0; i < m_images.size(); ++i) {
            EXPECT_EQ(plat::testing::Sha256Of(m_images[i]), m_before[i]) << m_images[i];
        }
    }

    // Parallel lists: m_before[i] is the digest of m_images[i].
    std::vector<std::string> m_images, m_before;
};

TEST_F(CopyDiskExActs, RecordsMustHoldTheEntriesTheyCount) {
    struct Act {
        uint32_t code;
        size_t head;  // bytes before the request
    };
    // Act 31's record starts with two 64-bit limits, so its request begins at byte 16.
    for (const Act act : {Act{30, 0}, Act{31, 16}, Act{34, 0}}) {
        SCOPED_TRACE(act.code);
        for (int write : {0, 1}) {
            CBaseObj::m_writeEnable = uint32_t(write);
            // A null record is a bad parameter whatever size is claimed with it, not a record that
            // is too small.
            EXPECT_EQ(stubAct(0, act.code, nullptr, 7000), api::kEngBadParam);
            const std::vector<uint8_t> request = Request();
            std::vector<uint8_t> record(act.head, 0);
            // Ends one byte short of the first entry's end, while the request's count still says
            // two.
            record.insert(record.end(), request.begin(),
                          request.begin() + sizeof(R) + R::kEntrySize - 1);
            EXPECT_EQ(stubAct(0, act.code, record.data(), record.size()), api::kEngParamTooSmall);
            // Two entries counted, room for one.
            record.push_back(0);
            EXPECT_EQ(stubAct(0, act.code, record.data(), record.size()), api::kEngParamTooSmall);
        }
        CBaseObj::m_writeEnable = 0;
    }
    // Also covers the passes with writes on: a refused record must leave both disks alone.
    ExpectDisksUnchanged();
}

TEST_F(CopyDiskExActs, VirtualModeChangesNoByte) {
    CBaseObj::m_writeEnable = 0;
    std::vector<uint8_t> request = Request();
    EXPECT_EQ(stubAct(0, 30, request.data(), request.size()), 0u);
    // The area used and the new partitions are written back.
    const CopyExRequest q(request.data());
    EXPECT_NE(q.Get<uint64_t>(R::kOffNewSize), 0u);
    EXPECT_NE(CopyExRequest::Load<uint64_t>(q.Entry(1) + CopyExRequest::kEntryNewPartition), 0u);
    std::vector<uint8_t> limits(16, 0);
    // A fresh request, since act 30 wrote results into the last one. The assignment replaces the
    // buffer, so the view q must not be used from here on.
    request = Request(kCopyExResizeProportionaly);
    limits.insert(limits.end(), request.begin(), request.end());
    EXPECT_EQ(stubAct(0, 31, limits.data(), limits.size()), 0u);
    uint64_t low = 0, high = 0;
    // The act answers in the bytes ahead of the request: lower limit at 0, upper at 8.
    std::memcpy(&low, limits.data(), 8);
    std::memcpy(&high, limits.data() + 8, 8);
    EXPECT_GT(low, 0u);
    EXPECT_LE(low, high);
    request = Request();
    EXPECT_EQ(stubAct(0, 34, request.data(), request.size()), 0u);
    const CopyExRequest e(request.data());
    EXPECT_NE(CopyExRequest::Load<uint64_t>(e.Entry(0) + CopyExRequest::kEntryMinSizeWithExcludes),
              0u);
    ExpectDisksUnchanged();
}

// Onto a disk of the other style act 31 answers in virtual mode as if the
// target had been converted, and refuses with writes on.
TEST_F(CopyDiskExActs, LimitsOntoAnotherStyle) {
    // The engine is shut down before the image is replaced and started again afterwards, so its
    // model is built from the new MBR label.
    stubDone();
    const std::string t = plat::testing::Quote(m_images[1]);
    ASSERT_EQ(plat::testing::RunShell("rm -f " + t + " && truncate -s 64M " + t +
                                      " && printf 'label: dos\\n' | sfdisk -q " + t),
              0);
    // The target was replaced on purpose, so its digest is taken anew; the old one would fail the
    // final comparison.
    m_before[1] = plat::testing::Sha256Of(m_images[1]);
    ASSERT_EQ(stubInit(kStubInitIgnoreSIP, m_params), 0u);
    for (int write : {0, 1}) {
        SCOPED_TRACE(write);
        // The request is built with writes off in both passes; the switch is set to the tested
        // value just for act 31.
        CBaseObj::m_writeEnable = 0;
        std::vector<uint8_t> record(16, 0);
        const std::vector<uint8_t> request = Request();
        record.insert(record.end(), request.begin(), request.end());
        CBaseObj::m_writeEnable = uint32_t(write);
        EXPECT_EQ(stubAct(0, 31, record.data(), record.size()),
                  write ? api::kEngNotImplemented : 0u);
        CBaseObj::m_writeEnable = 0;
    }
    ExpectDisksUnchanged();
}

}  // namespace
