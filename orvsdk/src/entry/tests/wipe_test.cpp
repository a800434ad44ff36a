// The wipe acts over a simulated Mac: what the model allows, the unsafe
// trim, the caller's yes and its replay, the report handed over with
// question 276, the method list and the estimate. Refusals and plans keep
// the image's SHA-256; a wipe that gets through changes it.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "core/api/result_codes.h"
#include "entry/stub1man.h"
#include "entry/stub_entry.h"
#include "orv/acts.h"
#include "stub1/bad_block_map.h"
#include "stub1/comp.h"
#include "stub1/disk.h"
#include "stub1/part.h"
#include "stub_entry_fixture.h"
#include "testing/sha256.h"
#include "zodure/zodure.h"

namespace {

using plat::testing::Quote;

constexpr uint32_t kUnaligned = 0x12035;
constexpr uint32_t kAborted = kBioErrAborted;
// Device flags of a solid-state drive that takes TRIM and secure erase.
constexpr uint32_t kSsdFlags = (1u << 12) | (1u << 13) | (1u << 18);

// The model's device flags, as the drive would report them.
struct DiskFlagsAccess : CDisk {
    static void Add(CDisk* disk, uint32_t flags) {
        uint32_t CDisk::*member = &DiskFlagsAccess::m_diskFlags;
        disk->*member |= flags;
    }
};

struct Answers {
    int32_t yes = 1;
    int asked1 = 0;
    int reports = 0;
    std::vector<uint8_t> report;  // the last one, whole
};
Answers g_answers;

int32_t Answer(int32_t question, int32_t* record) {
    if (question == 1) {
        ++g_answers.asked1;
        EXPECT_EQ(record != nullptr ? *record : 0, 0x10000);
        return g_answers.yes;
    }
    if (question == 276 && record != nullptr) {
        ++g_answers.reports;
        _WIPE_REPORT_INFO h;
        std::memcpy(&h, record, sizeof h);
        const size_t size = sizeof h + size_t(h.sampleCount) * h.sectorSize + 16 * h.badRunCount;
        const auto* bytes = reinterpret_cast<const uint8_t*>(record);
        g_answers.report.assign(bytes, bytes + size);
        return 1;
    }
    return 0;
}

_WIPE_REPORT_INFO Head() {
    _WIPE_REPORT_INFO h{};
    if (g_answers.report.size() >= sizeof h) {
        std::memcpy(&h, g_answers.report.data(), sizeof h);
    }
    return h;
}

class Wipes : public StubEntry {
protected:
    void TearDown() override {
        CBaseObj::m_writeEnable = 0;
        StubEntry::TearDown();
    }
    std::string Image() { return m_mac / "disks/disk0.img"; }
    std::string Tool(const std::string& cmd) {
        std::string out;
        EXPECT_EQ(plat::testing::RunShellStdout(cmd, &out), 0) << cmd << "\n" << out;
        return out;
    }
    // The 32 MiB disk as MBR: a partition at 63 and one at 8192.
    void MakeMbr() {
        Tool("sgdisk -Z " + Quote(Image()) +
             " >/dev/null 2>&1; printf '63,4033,83\\n8192,16384,83\\n' | sfdisk -q " +
             Quote(Image()) + " >/dev/null");
    }
    void Start() {
        ASSERT_EQ(stubInit(kStubInitIgnoreSIP, m_params), 0u);
        g_answers = Answers{};
        ASSERT_EQ(stubAct(0, 257, reinterpret_cast<void*>(&Answer), 0), 0u);
    }
    CDisk* Disk() { return static_cast<CDisk*>(CStubMan::m_pMan->GetComputer()->GetHead()); }
    std::vector<CPartition*> Parts() { return Disk()->GetUsedPartitions(); }
    static _WIPE_PARAMETERS Request(CBaseObj* obj, uint8_t flags) {
        _WIPE_PARAMETERS r{};
        r.object.handle = obj->GetHandle();
        r.wipeFlags = flags;
        return r;
    }
    uint32_t Act(uint32_t code, void* record, size_t length) {
        return stubAct(0, code, record, length);
    }
    uint32_t Wipe(_WIPE_PARAMETERS r) { return Act(269, &r, sizeof r); }
};

// Each act's record: none, one byte short, then the least it takes.
TEST_F(Wipes, RecordLengthRules) {
    ASSERT_TRUE(AddDisk()) << m_why;
    const std::string before = plat::testing::Sha256Of(Image());
    Start();
    for (int write : {0, 1}) {
        SCOPED_TRACE(write);
        CBaseObj::m_writeEnable = uint32_t(write);
        for (auto [code, least] : {std::pair<uint32_t, size_t>{269, 520},
                                   {525, 184},
                                   {530, 12},
                                   {531, 16},
                                   {333, 4},
                                   {334, 4}}) {
            SCOPED_TRACE(code);
            EXPECT_EQ(Act(code, nullptr, least), api::kEngBadParam);
            std::vector<uint8_t> shorter(least - 1, 0);
            EXPECT_EQ(Act(code, shorter.data(), shorter.size()), api::kEngParamTooSmall);
        }
        // Act 525 takes only the extents its record holds; extents of no
        // sectors are refused.
        std::vector<uint8_t> trim(184, 0);
        _OBJ_REF disk{Disk()->GetHandle(), {}};
        std::memcpy(trim.data(), &disk, sizeof disk);
        const uint32_t two = 2;
        std::memcpy(trim.data() + 164, &two, 4);
        EXPECT_EQ(Act(525, trim.data(), trim.size()), api::kEngParamTooSmall);
        trim.resize(200);
        EXPECT_EQ(Act(525, trim.data(), trim.size()), api::kEngBadParam);
        // Act 531 with no request behind it.
        _WIPE_ESTIMATION_INFO none{nullptr, 0};
        EXPECT_EQ(Act(531, &none, sizeof none), api::kEngBadParam);
    }
    CBaseObj::m_writeEnable = 0;
    EXPECT_EQ(g_answers.asked1, 0);
    stubDone();
    EXPECT_EQ(plat::testing::Sha256Of(Image()), before);
}

// Act 530: one list for the life of the process, in the offered order.
TEST_F(Wipes, MethodListIsBuiltOnce) {
    ASSERT_TRUE(AddDisk()) << m_why;
    Start();
    _WIPE_METHODS_LIST a{}, b{};
    ASSERT_EQ(Act(530, &a, sizeof a), 0u);
    ASSERT_EQ(Act(530, &b, sizeof b), 0u);
    EXPECT_EQ(+a.methods, +b.methods);
    ASSERT_EQ(+a.methodsCount, 10);
    EXPECT_EQ(+b.methodsCount, 10);
    const uint16_t passes[10] = {0x0301, 0x0303, 0x0303, 0x0301, 0x0701,
                                 0x0502, 0x0100, 0x2300, 0x0700, 0x0401};
    for (int i = 0; i < 10; ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(+a.methods[i].methodNumber, uint32_t(i));
        EXPECT_EQ(+a.methods[i].passInfo, passes[i]);
        EXPECT_STREQ(a.methods[i].name, getMessage(871 + 2 * i));
        EXPECT_STREQ(a.methods[i].description, getMessage(872 + 2 * i));
    }
    EXPECT_STREQ(a.methods[0].name, "US DoD 5220.22-M");
    EXPECT_STREQ(a.methods[9].name, "Veridan's algorithm");
}

// The refusals: what the disk or partition does not allow, an unsafe trim,
// a method that does not exist, a computer; none asks, none writes.
TEST_F(Wipes, RefusalsWriteNothing) {
    ORV_REQUIRE_TOOL("sgdisk", "sfdisk");
    ASSERT_TRUE(AddDisk()) << m_why;
    MakeMbr();
    const std::string before = plat::testing::Sha256Of(Image());
    Start();
    CDisk* disk = Disk();
    std::vector<CPartition*> parts = Parts();
    ASSERT_EQ(parts.size(), 2u);
    ASSERT_EQ(parts[0]->GetStart(), 63u);
    ASSERT_EQ(parts[1]->GetStart(), 8192u);
    struct Case {
        const char* what;
        CBaseObj* obj;
        uint8_t flags;
        uint32_t method;
        uint16_t verify;
        uint32_t expected;
    };
    const Case plain[] = {
        {"disk trim: not an SSD", disk, kWipeTrim | kWipeAllSectors, 0, 0,
         api::kEngDiskOpUnsupported},
        {"disk secure erase: not an SSD", disk, kWipeSsd, 0, 0, api::kEngDiskOpUnsupported},
        {"partition trim: not an SSD", parts[1], kWipeTrim | kWipeAllSectors, 0, 0,
         api::kEngPartOpUnsupported},
        {"no such method", disk, kWipeAllSectors, 10, 0, api::kEngBadParam},
        {"no such method, refused too", disk, 0, 12, 0, api::kEngBadParam},
    };
    for (int write : {0, 1}) {
        CBaseObj::m_writeEnable = uint32_t(write);
        for (const Case& c : plain) {
            SCOPED_TRACE(std::string(c.what) + (write ? ", writes on" : ", virtual"));
            _WIPE_PARAMETERS r = Request(c.obj, c.flags);
            r.WipeMethodNumber = c.method;
            r.Verify = c.verify;
            const int reports = g_answers.reports;
            EXPECT_EQ(Wipe(r), c.expected);
            // In write mode a refusal still reports, with no object and no
            // samples.
            EXPECT_EQ(g_answers.reports, reports + write);
            if (write) {
                const _WIPE_REPORT_INFO h = Head();
                EXPECT_EQ(+h.result, c.expected);
                EXPECT_EQ(+h.sampleCount, 0u);
                EXPECT_EQ(+h.sectorSize, 0u);
                EXPECT_EQ(g_answers.report.size(), sizeof h);
            }
        }
    }
    // What the wiper refuses is refused before the disk's table goes.
    for (int write : {0, 1}) {
        CBaseObj::m_writeEnable = uint32_t(write);
        _WIPE_PARAMETERS none = Request(disk, kWipeAllSectors | kWipeCustomPasses);
        EXPECT_EQ(Wipe(none), api::kEngBadParam) << "custom passes without a pattern";
        _WIPE_PARAMETERS share = Request(disk, kWipeAllSectors);
        share.Verify = 101;
        EXPECT_EQ(Wipe(share), api::kEngBadParam) << "a verify share past 100";
    }
    CBaseObj::m_writeEnable = 0;
    // An object the lookup does not give (the computer): its error, and no
    // report, since there is nothing to report on.
    const int reports = g_answers.reports;
    EXPECT_NE(Wipe(Request(CStubMan::m_pMan->GetComputer(), kWipeAllSectors)), 0u);
    EXPECT_EQ(g_answers.reports, reports);
    CBaseObj::m_writeEnable = 0;

    // Now the drive takes TRIM: a partition at 63 straddles its 4 KiB units
    // and is refused whatever "Verify" says; one at 8192 is not.
    DiskFlagsAccess::Add(disk, kSsdFlags);
    for (uint16_t verify : {0, 1, 100}) {
        SCOPED_TRACE(verify);
        _WIPE_PARAMETERS r = Request(parts[0], kWipeTrim | kWipeAllSectors);
        r.Verify = verify;
        EXPECT_EQ(Wipe(r), kUnaligned);
    }
    const int asked = g_answers.asked1;
    _WIPE_PARAMETERS aligned = Request(parts[1], kWipeTrim);
    aligned.Verify = 0;
    EXPECT_NE(Wipe(aligned), kUnaligned);
    EXPECT_EQ(g_answers.asked1, asked) << "a free-space trim asks nothing";
    aligned.wipeFlags |= kWipeAllSectors;
    EXPECT_EQ(Wipe(aligned), 0u) << "planned in virtual mode";
    EXPECT_EQ(g_answers.asked1, asked + 1);

    // The crypto erase needs the drive's capability.
    disk->SetNvmeCaps(2);
    _WIPE_PARAMETERS crypto = Request(disk, kWipeSsd);
    crypto.nvmeMode = 2;
    EXPECT_EQ(Wipe(crypto), api::kEngDiskOpUnsupported);
    stubDone();
    EXPECT_EQ(plat::testing::Sha256Of(Image()), before);
}

// In virtual mode the caller agrees to a full wipe when it is planned; the
// apply replays only what was agreed to, and asks nothing more.
TEST_F(Wipes, AQueuedWipeReplaysOnlyAfterYes) {
    ASSERT_TRUE(AddDisk()) << m_why;
    const std::string before = plat::testing::Sha256Of(Image());
    for (int32_t yes : {0, 1}) {
        SCOPED_TRACE(yes);
        const std::string image = plat::testing::Sha256Of(Image());
        Start();
        g_answers.yes = yes;
        _WIPE_PARAMETERS r = Request(Disk(), kWipeAllSectors);
        r.WipeMethodNumber = 3;
        EXPECT_EQ(Wipe(r), yes ? 0u : kAborted);
        EXPECT_EQ(g_answers.asked1, 1);
        EXPECT_EQ(g_answers.reports, 0) << "no report while planning";
        uint64_t step = 0;
        const uint32_t applied = Act(262, &step, sizeof step);
        EXPECT_EQ(g_answers.asked1, 1) << "the yes travels with the queued wipe";
        if (yes) {
            // The replay reached the model and wiped the disk.
            EXPECT_EQ(applied, 0u);
            ASSERT_EQ(g_answers.reports, 1);
            const _WIPE_REPORT_INFO h = Head();
            EXPECT_EQ(+h.result, 0u);
            EXPECT_EQ(+h.methodKind, kWipeKindMethod);
            ASSERT_NE(+h.algorithm, nullptr);
            EXPECT_EQ(+h.algorithm->methodNumber, 3u);
            uint8_t zero[16] = {};
            EXPECT_NE(std::memcmp(h.reportId, zero, 16), 0) << "a queued wipe gets an identifier";
            EXPECT_EQ((h.reportId[7] >> 4), 4) << "version 4";
        } else {
            EXPECT_EQ(applied, 0u);
            EXPECT_EQ(g_answers.reports, 0) << "a declined wipe is dropped";
        }
        stubDone();
        EXPECT_EQ(plat::testing::Sha256Of(Image()) == image, yes == 0);
    }
    // A caller in write mode asked for the wipe itself: no question, and the
    // run reaches the model.
    Start();
    CBaseObj::m_writeEnable = 1;
    g_answers.yes = 0;
    EXPECT_EQ(Wipe(Request(Disk(), kWipeAllSectors)), 0u);
    EXPECT_EQ(g_answers.asked1, 0);
    ASSERT_EQ(g_answers.reports, 1);
    EXPECT_EQ(+Head().result, 0u);
    CBaseObj::m_writeEnable = 0;
    stubDone();
    EXPECT_NE(plat::testing::Sha256Of(Image()), before);
}

// The yes is kept in the queued copy, so "restart.log" carries it: its run
// asks nothing more, and a record whose yes is gone is asked again. Neither
// writes: the disk holds the running system.
TEST_F(Wipes, TheRestartLogCarriesTheYes) {
    ASSERT_TRUE(AddDisk()) << m_why;
    const std::string log = m_work / "restart.log";
    for (bool keepYes : {false, true}) {
        SCOPED_TRACE(keepYes);
        const std::string image = plat::testing::Sha256Of(Image());
        Start();
        EXPECT_EQ(Wipe(Request(Disk(), kWipeAllSectors)), 0u);
        EXPECT_EQ(g_answers.asked1, 1);
        EXPECT_EQ(Act(298, nullptr, 0), api::kEngRestartPending);
        stubDone();
        std::string file = Slurp(log);
        const size_t mark = file.find("orv wipe agreed");
        ASSERT_NE(mark, std::string::npos);
        if (!keepYes) {
            file.replace(mark, 15, std::string(15, '\0'));
            std::FILE* f = std::fopen(log.c_str(), "wb");
            ASSERT_NE(f, nullptr);
            std::fwrite(file.data(), 1, file.size(), f);
            std::fclose(f);
        }
        g_answers = Answers{};
        g_answers.yes = 0;
        CStubMan::SetCritAns(reinterpret_cast<void*>(&Answer));
        stubInit(kStubInitIgnoreSIP | kStubInitRestartLog, m_params);
        EXPECT_EQ(g_answers.asked1, keepYes ? 0 : 1);
        ASSERT_EQ(g_answers.reports, 1);
        // Carried, the yes reaches the model, which cannot lock the running
        // system's volume on this disk: the wipe waits for another restart.
        EXPECT_EQ(+Head().result, keepYes ? kBioErrRestartNeeded : kAborted);
        stubDone();
        std::remove(log.c_str());
        EXPECT_EQ(plat::testing::Sha256Of(Image()), image);
    }
}

// The report heads of a disk and of a partition, the samples as the disk
// reads, and the bad runs of the disk's map.
TEST_F(Wipes, ReportHeads) {
    ASSERT_TRUE(AddDisk()) << m_why;
    const std::string before = plat::testing::Sha256Of(Image());
    Start();
    CBaseObj::m_writeEnable = 1;
    CDisk* disk = Disk();
    const uint64_t sectors = disk->GetSize();
    ASSERT_EQ(sectors, 65536u);
    BadBlockMap::CBadBlockMaps* maps = CStubMan::BadBlockMaps();
    ASSERT_NE(maps, nullptr);
    BadBlockMap::CBadBlockMap* map = maps->createBadBlockMap(disk->GetDiskNumber(), sectors);
    ASSERT_NE(map, nullptr);
    map->setBits(100, 5, true);
    map->setBits(4000, 1, true);
    const bool enabled = maps->enabled();

    // A partition first (the disk's wipe below takes the table): its own
    // place, its number and label; without a sign nothing is held back.
    CPartition* bc = Parts().back();
    _WIPE_PARAMETERS p = Request(bc, kWipeAllSectors);
    p.WipeMethodNumber = 0;
    EXPECT_EQ(Wipe(p), 0u);
    _WIPE_REPORT_INFO h = Head();
    EXPECT_EQ(+h.isPartition, 1u);
    EXPECT_EQ(+h.wholeObject, 1u);
    EXPECT_EQ(+h.start, bc->GetStart());
    EXPECT_EQ(+h.size, bc->GetSize());
    EXPECT_EQ(+h.partBytes, bc->GetSize() * 512);
    EXPECT_EQ(+h.partNumber, bc->GetPartNumber());
    EXPECT_EQ(+h.isLogical, 0u);
    EXPECT_EQ(+h.isExtended, 0u);
    EXPECT_EQ(+h.methodKind, kWipeKindMethod);
    ASSERT_NE(+h.algorithm, nullptr);
    EXPECT_STREQ(h.algorithm->name, "US DoD 5220.22-M");
    EXPECT_EQ(+h.signWritten, 0u);
    EXPECT_EQ(+h.customName[0], '\0');
    EXPECT_EQ(+h.sampleCount, 3u);
    g_answers.reports = 0;

    _WIPE_PARAMETERS r = Request(disk, kWipeAllSectors | kWipeCustomPasses);
    r.writeSign = 1;
    r.GroupPasses = 0;
    r.SetsInGroup = 2;
    const uint8_t masks[4] = {0x00, 0xFF, 0xAA, 0x55};
    std::memcpy(r.Mask, masks, 4);
    r.Pass[0] = 2;
    r.Pass[1] = 1;
    r.Verify = 10;
    std::strcpy(r.CustomAlgorithmName, "two zeros then ones");
    std::strcpy(r.SystemID, "bench 7");
    for (int i = 0; i < 16; ++i) {
        r.ReportID[i] = uint8_t(i + 1);
    }
    EXPECT_EQ(Wipe(r), 0u);
    EXPECT_EQ(maps->enabled(), enabled) << "the map switches come back";
    ASSERT_EQ(g_answers.reports, 1);
    h = Head();
    EXPECT_EQ(+h.isPartition, 0u);
    EXPECT_EQ(+h.wholeObject, 1u);
    EXPECT_EQ(+h.start, 1u) << "the sign's sector is not wiped";
    EXPECT_EQ(+h.size, sectors - 1);
    EXPECT_EQ(+h.sectorSize, 512u);
    EXPECT_EQ(+h.diskBytes % 512, 0u);
    EXPECT_EQ(+h.methodKind, kWipeKindCustom);
    EXPECT_EQ(+h.groupPasses, 1u) << "0 passes of the group count as 1";
    EXPECT_EQ(+h.setsInGroup, 2);
    EXPECT_EQ(+h.masks[0], 0x00);
    EXPECT_EQ(+h.masks[1], 0xFF);
    EXPECT_EQ(+h.masks[2], 0) << "only the sets in use";
    EXPECT_EQ(+h.passes[0], 2);
    EXPECT_EQ(+h.algorithm, nullptr);
    EXPECT_EQ(+h.verify, 10);
    EXPECT_STREQ(h.customName, "two zeros then ones");
    EXPECT_EQ(+h.signWritten, 1u);
    EXPECT_STREQ(h.systemId, "bench 7");
    EXPECT_EQ(+h.reportId[0], 1);
    EXPECT_EQ(+h.reportId[15], 16);
    EXPECT_EQ(+h.result, 0u);
    EXPECT_GE(+h.endTime, +h.startTime);
    EXPECT_GT(+h.startTime, 1700000000u);
    EXPECT_EQ(std::strlen(h.diskId), 36u) << "the GPT disk GUID: " << h.diskId;
    // Samples: sectors 1, 1 + (n - 1) / 2 - 1 and n - 1, as dd reads them.
    ASSERT_EQ(+h.sampleCount, 3u);
    const uint64_t at[3] = {1, 1 + (sectors - 1) / 2 - 1, sectors - 1};
    for (int i = 0; i < 3; ++i) {
        SCOPED_TRACE(i);
        const std::string dd =
            Tool("dd if=" + Quote(Image()) + " bs=512 skip=" + std::to_string(at[i]) +
                 " count=1 status=none | od -An -tx1 -v");
        std::string mine;
        const uint8_t* s = g_answers.report.data() + sizeof h + 512 * i;
        char hex[4];
        for (int k = 0; k < 512; ++k) {
            std::snprintf(hex, sizeof hex, "%02x", s[k]);
            mine += hex;
        }
        std::string theirs;
        for (char c : dd) {
            if (std::isxdigit(static_cast<unsigned char>(c))) {
                theirs += c;
            }
        }
        EXPECT_EQ(mine, theirs);
    }
    // The samples are read after the passes: the last pass's 0xFF.
    for (int i = 0; i < 3; ++i) {
        const uint8_t* s = g_answers.report.data() + sizeof h + 512 * i;
        EXPECT_EQ(std::count(s, s + 512, uint8_t(0xFF)), 512) << i;
    }
    // The bad runs: first and last sector each, the total of their spans.
    ASSERT_EQ(+h.badRunCount, 2u);
    uint64_t runs[4];
    std::memcpy(runs, g_answers.report.data() + sizeof h + 3 * 512, sizeof runs);
    EXPECT_EQ(runs[0], 100u);
    EXPECT_EQ(runs[1], 104u);
    EXPECT_EQ(runs[2], 4000u);
    EXPECT_EQ(runs[3], 4000u);
    EXPECT_EQ(+h.badTotal, 4u);

    // Secure erase and trim together are a secure erase, of the whole disk;
    // the drive's own erase is not carried out, and nothing is written.
    const std::string wiped = plat::testing::Sha256Of(Image());
    DiskFlagsAccess::Add(disk, kSsdFlags);
    _WIPE_PARAMETERS both = Request(disk, kWipeSsd | kWipeTrim);
    both.WipeMethodNumber = 99;  // not read for a secure erase
    EXPECT_EQ(Wipe(both), api::kEngNotImplemented);
    EXPECT_EQ(+Head().methodKind, kWipeKindSecureErase);
    EXPECT_EQ(+Head().wholeObject, 1u);

    // An NVMe drive: the erase mode names the kind.
    for (auto [mode, kind] : {std::pair<uint8_t, uint32_t>{0, kWipeKindNvmeSecureErase},
                              {1, kWipeKindNvmeFormat},
                              {2, kWipeKindNvmeCrypto},
                              {3, kWipeKindMethod}}) {
        SCOPED_TRACE(int(mode));
        disk->SetNvmeCaps(2 | 8);
        _WIPE_PARAMETERS n = Request(disk, kWipeSsd);
        n.nvmeMode = mode;
        EXPECT_EQ(Wipe(n), api::kEngNotImplemented);
        EXPECT_EQ(+Head().methodKind, kind);
        EXPECT_EQ(+Head().start, 0u);
        EXPECT_EQ(+Head().size, sectors);
    }
    CBaseObj::m_writeEnable = 0;
    stubDone();
    EXPECT_EQ(plat::testing::Sha256Of(Image()), wiped);
    EXPECT_NE(wiped, before);
}

// Act 531: a request addressed by handle only keeps the identifier for the
// next call; a partition has no secure-erase estimate.
TEST_F(Wipes, EstimateKeepsTheIdentifier) {
    ASSERT_TRUE(AddDisk()) << m_why;
    Start();
    _WIPE_PARAMETERS r = Request(Disk(), kWipeAllSectors);
    _WIPE_ESTIMATION_INFO e{&r, -7};
    // The disk has no area large enough to measure its rates on.
    EXPECT_EQ(Act(531, &e, sizeof e), api::kEngNoPerformanceArea);
    EXPECT_EQ(+r.object.handle, 0u);
    EXPECT_EQ(+r.object.id.kind, kObjDisk);
    EXPECT_EQ(+e.seconds, -7) << "nothing estimated, nothing written";
    EXPECT_EQ(Act(531, &e, sizeof e), api::kEngNoPerformanceArea) << "by identifier now";
    _WIPE_PARAMETERS p = Request(Parts().back(), kWipeSsd);
    e.parameters = &p;
    EXPECT_EQ(Act(531, &e, sizeof e), api::kEngBadOpCode);
    _WIPE_PARAMETERS nothing{};
    e.parameters = &nothing;
    EXPECT_EQ(Act(531, &e, sizeof e), api::kEngBadParam);
}

}  // namespace
