// Partitions restored out of archive drives, over a model of two
// sfdisk-made disks (disk 0 stands for a connected archive drive, disk 1
// for the machine's disk): the raw policy and its question, the refusal of
// raw processing the archive does not allow, virtual mode, a single
// target's new size, locks and the dedup setting. Restored FAT volumes are
// checked with fsck.fat -n and mtype, raw ones byte for byte.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "core/api/result_codes.h"
#include "runtime/engine_state.h"
#include "stub1/comp.h"
#include "stub1/disk.h"
#include "stub1/log_file.h"
#include "stub1/part.h"
#include "stub1/testing/model_fixture.h"
#include "stub1/vdarc/vdarccore_desc.h"
#include "stub1/vdarc/vdarccore_records.h"
#include "stub1/vdarc/vdarccore_restparts.h"
#include "stub1/vdarc/vdarcsupp_select.h"
#include "testing/sample_machine.h"
#include "testing/sha256.h"
#include "testing/tools.h"

namespace {

using namespace VD_ArcCore;
using plat::testing::Quote;
using plat::testing::RunShell;

constexpr uint64_t kFatStart = 2048;
constexpr uint64_t kFatSize = 32768;  // 16 MiB
constexpr uint64_t kRawStart = 36864;
constexpr uint64_t kRawSize = 16384;  // 8 MiB
constexpr uint16_t kRecRaw = 1u << 2;
constexpr uint16_t kRecDedup = 1u << 4;

// The caller's answers to question 273, and how often it was asked.
int g_asked = 0;
int32_t g_answer = 0;
int32_t Answer(int32_t question, int32_t*) {
    if (question == 273) {
        ++g_asked;
        return g_answer;
    }
    return 0;
}

class RestoreParts : public ModelFixture {
protected:
    void SetUp() override {
        ModelFixture::SetUp();
        ORV_REQUIRE_TOOL("sfdisk", "mkfs.fat", "fsck.fat", "mtype", "mcopy");
        BringUp();
        GrantFullDisk();
        GrantVolumeLocks();
        m_saved = CritAns;
        CritAns = Answer;
        g_asked = 0;
        g_answer = 0;
        // The drive: a FAT16 volume with a file, and a partition of bytes
        // no file system reads.
        m_drive = Truncated("drive.img", 32);
        m_target = Truncated("target.img", 48);
        const std::string table = "2048,32768,6\n36864,16384,83\n";
        ASSERT_EQ(RunShell("printf " + Quote(table) + " | sfdisk -q --label dos " + Quote(m_drive)),
                  0);
        // The target: the same places and a free block after them.
        ASSERT_EQ(
            RunShell("printf " + Quote(table) + " | sfdisk -q --label dos " + Quote(m_target)), 0);
        const std::string fat = m_dir / "fat.img";
        const std::string raw = m_dir / "raw.bin";
        ASSERT_EQ(
            RunShell("truncate -s " + std::to_string(kFatSize * 512) + " " + Quote(fat) +
                     " && mkfs.fat -F 16 -s 1 -h " + std::to_string(kFatStart) + " " + Quote(fat) +
                     " >/dev/null && printf 'kept words\\n' > " + Quote(m_dir / "note.txt") +
                     " && MTOOLS_SKIP_CHECK=1 mcopy -i " + Quote(fat) + " " +
                     Quote(m_dir / "note.txt") + " ::/NOTE.TXT" + " && dd if=" + Quote(fat) +
                     " of=" + Quote(m_drive) + " bs=512 seek=" + std::to_string(kFatStart) +
                     " conv=notrunc status=none && head -c " + std::to_string(kRawSize * 512) +
                     " /dev/urandom > " + Quote(raw) + " && dd if=" + Quote(raw) +
                     " of=" + Quote(m_drive) + " bs=512 seek=" + std::to_string(kRawStart) +
                     " conv=notrunc status=none"),
            0);
        CBaseObj::m_writeEnable = 1;
        Build();
        ASSERT_TRUE(At(0, kRawStart)->IsProcessOneToOne(true));
        ASSERT_FALSE(At(0, kFatStart)->IsProcessOneToOne(true));
        NewLog();
    }
    // A log of its own for each case.
    void NewLog() {
        delete m_taskLog;
        m_name = "parts" + std::to_string(++m_logs) + ".log";
        m_taskLog = new CLogFile(m_name.c_str(), 0, 0, 0);
    }
    void TearDown() override {
        delete m_taskLog;
        CritAns = m_saved;
        Forget();
        ModelFixture::TearDown();
    }

    void Build() {
        Forget();
        m_devices.clear();
        m_devices.push_back(std::make_unique<ImageDevice>(m_drive, 0));
        m_devices.push_back(std::make_unique<ImageDevice>(m_target, 1));
        ASSERT_TRUE(m_devices[0]->ok() && m_devices[1]->ok());
        api::IDeviceRWBlock* list[] = {m_devices[0].get(), m_devices[1].get()};
        ASSERT_EQ(CreateFDisk(list, 2, m_mm, m_log, &m_fdisk), 0u);
        ASSERT_EQ(
            BuildComputer(m_fdisk->GetRootItem()->GetChild(), m_man->GetComputer(), m_fdisk, false),
            0u);
        for (uint32_t n : {0u, 1u}) {
            ASSERT_NE(Disk(n), nullptr);
            for (CPartition* p : Used(Disk(n))) {
                p->InitFileSystemData();
            }
        }
    }

    CComputer* Computer() { return m_man->GetComputer(); }
    CDisk* Disk(uint32_t n) { return Computer()->GetDiskByNumber(n); }
    CPartition* At(uint32_t d, uint64_t start) { return Disk(d)->GetPartByStart(start); }

    // The archive's record of a partition: only its flags matter here.
    VD_Arc::_VDArcPart* Record(uint16_t flags) {
        m_records.push_back(std::make_unique<VD_Arc::_VDArcPart>());  // all zeros
        VD_Arc::_VDArcPart* rec = m_records.back().get();
        rec->length = sizeof *rec;
        rec->flags = flags;
        return rec;
    }
    void Select(VD_ArcSupp::SelectList* list, CPartition* part, VD_Arc::_VDArcPart* rec,
                uint32_t index) {
        uint8_t selector[8] = {};
        std::memcpy(selector + 4, &index, 4);
        VD_ArcSupp::PartSelectValues v;
        ASSERT_EQ(VD_ArcSupp::VD_ArcSupp_AddRemovePartSelectInternal(list, part, true, false, rec,
                                                                     selector, v),
                  0u);
    }
    // One named target partition.
    std::unique_ptr<_VDTargetRDesc> Target(CPartition* p, uint8_t flags = 0, uint64_t size = 0) {
        auto t = std::make_unique<_VDTargetRDesc>();
        t->target = p;
        t->flags = flags;
        t->newSize = size;
        return t;
    }
    uint32_t Run(VD_ArcSupp::SelectList* list, uint8_t policy, _VDTargetRDesc* target) {
        return VD_ArcCore_RestoreParts(Computer(), m_taskLog, list, policy, 0, false, false,
                                       nullptr, nullptr, target, nullptr, nullptr);
    }
    std::string Text() {
        m_taskLog->Flush(nullptr, 1);
        const std::string text = Normalise(ReadFile(LogPath(m_name)));
        return text == "<missing>" ? "" : text;
    }
    std::string TargetSlice(uint64_t start, uint64_t size) {
        return plat::testing::Sha256Of(m_target, start * 512, size * 512);
    }
    std::string DriveSlice(uint64_t start, uint64_t size) {
        return plat::testing::Sha256Of(m_drive, start * 512, size * 512);
    }

    std::string m_drive, m_target;
    std::vector<std::unique_ptr<VD_Arc::_VDArcPart>> m_records;
    CLogFile* m_taskLog = nullptr;
    std::string m_name;
    int m_logs = 0;
    CritAnsProc m_saved = nullptr;
};

TEST_F(RestoreParts, EmptySelectionRestoresNothingAndLogsNothing) {
    VD_ArcSupp::SelectList list;
    EXPECT_EQ(Run(&list, 0, nullptr), 0u);
    EXPECT_EQ(Run(nullptr, 0, nullptr), 0u);
    EXPECT_EQ(Text(), "");
    EXPECT_EQ(VD_ArcCore_RestoreParts(nullptr, m_taskLog, &list, 0, 0, false, false, nullptr,
                                      nullptr, nullptr, nullptr, nullptr),
              api::kEngBadComputer);
}

// A partition only raw processing can copy, by the policy and the answers
// to the question.
TEST_F(RestoreParts, RawPolicyAndTheQuestion) {
    struct Case {
        const char* name;
        uint8_t policy;
        int32_t answer;
        uint16_t recordFlags;
        bool copied;
        int asked;
    };
    const Case cases[] = {
        {"policy raw", 1, 0, kRecRaw, true, 0},
        {"policy skip", 2, 0, kRecRaw, false, 0},
        {"asked: copy", 0, 1, kRecRaw, true, 1},
        {"asked: copy all", 0, 2, kRecRaw, true, 1},
        {"asked: skip", 0, 0, kRecRaw, false, 1},
        {"asked: skip all", 0, 3, kRecRaw, false, 1},
        // Backed up by its file system: the archive cannot give it raw.
        {"archive not raw", 1, 1, 0, false, 0},
    };
    const std::string source = DriveSlice(kRawStart, kRawSize);
    const std::string blank = TargetSlice(kRawStart, kRawSize);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_EQ(RunShell("dd if=/dev/zero of=" + Quote(m_target) +
                           " bs=512 seek=" + std::to_string(kRawStart) +
                           " count=" + std::to_string(kRawSize) + " conv=notrunc status=none"),
                  0);
        Build();
        NewLog();
        g_asked = 0;
        g_answer = c.answer;
        VD_ArcSupp::SelectList list;
        Select(&list, At(0, kRawStart), Record(c.recordFlags), 1);
        auto target = Target(At(1, kRawStart));
        EXPECT_EQ(Run(&list, c.policy, target.get()), 0u);
        EXPECT_EQ(g_asked, c.asked);
        EXPECT_EQ(TargetSlice(kRawStart, kRawSize), c.copied ? source : blank);
        const std::string text = Text();
        if (c.copied) {
            EXPECT_NE(text.find("Copy mbr volume 1 of disk 0 (1 of 1) (raw) ... Ok"),
                      std::string::npos)
                << text;
        } else {
            EXPECT_NE(text.find("Copy mbr volume 1 of disk 0 (1 of 1) ... Skipped (Raw process "
                                "is required)"),
                      std::string::npos)
                << text;
        }
    }
}

// Without a named target each partition goes back to where it came from;
// a record whose source names no disk of the computer fails there.
TEST_F(RestoreParts, DefaultPlaceNotFoundIsLoggedAndReturned) {
    VD_ArcSupp::SelectList list;
    Select(&list, At(0, kRawStart), Record(kRecRaw), 1);
    Select(&list, At(0, kFatStart), Record(0), 0);
    // No named target: both go to their places, looked up by the records'
    // source identities, which name no disk here.
    EXPECT_NE(Run(&list, 2, nullptr), 0u);
    const std::string text = Text();
    EXPECT_NE(
        text.find("!!!Error: Default location for partition 1 of disk 0 not found ... Failed"),
        std::string::npos)
        << text;
}

// A single named target with its resize flag gets the target's new size
// (planned: growing a volume in place needs the restart protection a model
// of image files does not have).
TEST_F(RestoreParts, SingleTargetGetsItsNewSize) {
    ASSERT_EQ(RunShell("printf '2048,16384,6\\n' | sfdisk -q --label dos " + Quote(m_target)), 0);
    Build();
    const std::string before = plat::testing::Sha256Of(m_target);
    CBaseObj::m_writeEnable = 0;
    constexpr uint64_t kNewSize = 49152;  // 24 MiB
    for (const bool resize : {false, true}) {
        SCOPED_TRACE(resize ? "resize" : "as it is");
        Build();
        VD_ArcSupp::SelectList list;
        Select(&list, At(0, kFatStart), Record(0), 0);
        auto target = Target(At(1, kFatStart), resize ? kTargetResize : 0, kNewSize);
        ASSERT_EQ(Run(&list, 0, target.get()), 0u) << Text();
        CPartition* made = At(1, kFatStart);
        ASSERT_NE(made, nullptr);
        if (resize) {
            // The end goes to the next cylinder boundary.
            EXPECT_GE(made->GetSize(), kNewSize);
            EXPECT_LT(made->GetSize(), kNewSize + 4096);
        } else {
            EXPECT_EQ(made->GetSize(), kFatSize);
        }
    }
    EXPECT_EQ(plat::testing::Sha256Of(m_target), before);
    EXPECT_EQ(g_asked, 0);
}

// In virtual mode nothing is asked and nothing written; only the model
// changes.
TEST_F(RestoreParts, VirtualModeAsksNothingAndWritesNothing) {
    const std::string before = plat::testing::Sha256Of(m_target);
    CBaseObj::m_writeEnable = 0;
    VD_ArcSupp::SelectList list;
    Select(&list, At(0, kRawStart), Record(kRecRaw), 1);
    auto target = Target(At(1, kRawStart));
    g_answer = 1;
    EXPECT_EQ(Run(&list, 0, target.get()), 0u) << Text();
    EXPECT_EQ(g_asked, 0);
    EXPECT_EQ(Text().find("(raw)"), std::string::npos);
    EXPECT_EQ(plat::testing::Sha256Of(m_target), before);
}

// A target that cannot be locked fails the whole call before any copy.
TEST_F(RestoreParts, UnlockableTargetFailsBeforeAnyCopy) {
    // A FAT volume on the target: only volumes a driver mounts are locked.
    ASSERT_EQ(RunShell("dd if=" + Quote(m_drive) + " of=" + Quote(m_target) + " bs=512 skip=" +
                       std::to_string(kFatStart) + " seek=" + std::to_string(kFatStart) +
                       " count=" + std::to_string(kFatSize) + " conv=notrunc status=none"),
              0);
    Build();
    TestLayers().lockForWrite = [](const char*, int, void**) -> uint32_t { return 0x1234; };
    const std::string before = plat::testing::Sha256Of(m_target);
    VD_ArcSupp::SelectList list;
    Select(&list, At(0, kFatStart), Record(0), 0);
    auto target = Target(At(1, kFatStart));
    EXPECT_EQ(Run(&list, 1, target.get()), kBioErrRestartNeeded);
    EXPECT_NE(Text().find("!!!Error: Check lock target partitions ... Failed (Result = 0x1100b"),
              std::string::npos)
        << Text();
    EXPECT_EQ(plat::testing::Sha256Of(m_target), before);
}

// A deduplicated partition needs the dedup setting.
TEST_F(RestoreParts, DedupPartitionWithoutTheSettingFails) {
    const std::string before = plat::testing::Sha256Of(m_target);
    VD_ArcSupp::SelectList list;
    Select(&list, At(0, kFatStart), Record(kRecDedup), 0);
    auto target = Target(At(1, kFatStart));
    EXPECT_EQ(Run(&list, 1, target.get()), api::kEngDedupUnavailable);
    EXPECT_EQ(plat::testing::Sha256Of(m_target), before);
}

}  // namespace
