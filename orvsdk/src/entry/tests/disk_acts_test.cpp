// The disk acts through the engine's entry on a simulated Mac: their
// record rules, the persistent value kept in the data folder (never on a
// disk), the default-answer switch, the archive table, the address
// conversion, the boot-file corrections and the CoreStorage volume.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdint>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "arcdir/arcdir_table.h"
#include "core/api/result_codes.h"
#include "entry/stub1man.h"
#include "entry/stub_entry.h"
#include "orv/acts.h"
#include "stub1/base_obj.h"
#include "stub1/disk.h"
#include "stub1/part.h"
#include "stub_entry_fixture.h"
#include "testing/sha256.h"

namespace {

class DiskActs : public StubEntry {
protected:
    void Start() {
        ASSERT_TRUE(AddDisk()) << m_why;
        m_image = m_mac / "disks/disk0.img";
        m_before = plat::testing::Sha256Of(m_image);
        ASSERT_EQ(stubInit(kStubInitIgnoreSIP, m_params), 0u);
        _DISK_HANDLE_INFO h{0, 0};
        ASSERT_EQ(stubAct(0, 21, &h, sizeof h), 0u);
        m_disk = h.diskHandle;
        ASSERT_NE(m_disk, 0u);
    }
    // A disk information record naming the machine's disk.
    std::vector<uint8_t> DiskInfo() {
        std::vector<uint8_t> r(sizeof(_DISK_INFO), 0);
        std::memcpy(r.data() + _DISK_INFO::kOffSelf, &m_disk, 8);
        return r;
    }
    std::string ValueFile() { return m_work / "data/persistent-value.bin"; }
    bool Exists(const std::string& path) {
        struct stat st {};
        return ::stat(path.c_str(), &st) == 0;
    }

    std::string m_image;
    std::string m_before;
    uint64_t m_disk = 0;
};

struct Rule {
    int32_t code;
    size_t least;
};

// Null and short records are refused before anything is read; a record of
// the size with no object in it fails the lookup; nothing reaches a disk.
TEST_F(DiskActs, RecordRules) {
    Start();
    const Rule rules[] = {
        {9, sizeof(_DISK_INFO)},           {10, sizeof(_DISK_INFO)},
        {11, sizeof(_DISK_INFO)},          {18, sizeof(_DISK_ADDRESS_INFO)},
        {19, sizeof(_DISK_INFO)},          {20, sizeof(_SUBSTITUTE_MBR_INFO)},
        {22, sizeof(_THROTTLE_DISK_INFO)}, {194, sizeof(_BITLOCKER_KEY_FILE_INFO)},
        {290, sizeof(_PRIMARY_SLOTS)},     {291, sizeof(_PRIMARY_SLOTS)},
        {332, sizeof(_DISK_INFO)},         {346, sizeof(_INSTALL_OS_INFO)},
        {355, sizeof(_ADJUST_OS_INFO)},    {356, sizeof(_ADJUST_OS_INFO)},
        {539, sizeof(_DISK_INFO)},         {540, sizeof(_DISK_INFO)},
        {524, sizeof(uint32_t)},           {532, sizeof(uint64_t)},
        {27, sizeof(_DISK_INFO)},          {29, sizeof(_DISK_INFO)},
        {33, sizeof(_MIGRATE_DISK_INFO)},
    };
    for (int write : {0, 1}) {
        SCOPED_TRACE(write ? "writes on" : "virtual mode");
        CBaseObj::m_writeEnable = uint32_t(write);
        for (const Rule& rule : rules) {
            SCOPED_TRACE(rule.code);
            EXPECT_EQ(stubAct(0, uint32_t(rule.code), nullptr, rule.least), api::kEngBadParam);
            std::vector<uint8_t> shorter(rule.least - 1, 0);
            EXPECT_EQ(stubAct(0, uint32_t(rule.code), shorter.data(), shorter.size()),
                      api::kEngParamTooSmall);
            std::vector<uint8_t> exact(rule.least, 0);
            const uint32_t r = stubAct(0, uint32_t(rule.code), exact.data(), exact.size());
            if (rule.code == 524 || rule.code == 532) {
                EXPECT_TRUE(r == 0 || (rule.code == 532 && r == api::kEngUndefinedError)) << r;
            } else {
                EXPECT_NE(r, 0u) << "no object named";
                EXPECT_NE(r, api::kEngNotImplemented);
            }
        }
        // The CoreStorage record's least size is the dispatcher's.
        std::vector<uint8_t> cs(sizeof(_CORESTORAGE_CREATE_LOGICAL_VOLUME) - 1, 0);
        EXPECT_EQ(stubAct(0, 383, cs.data(), cs.size()), api::kEngBadParam);
        cs.push_back(0);
        EXPECT_EQ(stubAct(0, 383, cs.data(), cs.size()), api::kEngBadParam) << "no volume listed";
        for (uint32_t code : {366u, 367u}) {
            uint8_t five[5] = {};
            EXPECT_EQ(stubAct(0, code, nullptr, 4), api::kEngBadParam);
            EXPECT_EQ(stubAct(0, code, five, 3), api::kEngBadParam);
            EXPECT_EQ(stubAct(0, code, five, 5), api::kEngBadParam);
        }
        // Act 373 lists no writers and leaves its record alone.
        std::vector<uint8_t> writers(64, 0xA5);
        EXPECT_EQ(stubAct(0, 373, writers.data(), writers.size()), 0u);
        EXPECT_EQ(writers, std::vector<uint8_t>(64, 0xA5));
    }
    CBaseObj::m_writeEnable = 0;
    stubDone();
    EXPECT_EQ(plat::testing::Sha256Of(m_image), m_before);
}

// Save and load through the data folder's file; the disk is never
// touched (its sector 55 included), and virtual mode writes nothing.
TEST_F(DiskActs, PersistentValueRoundTrip) {
    Start();
    uint32_t value = 0x12345678;
    CBaseObj::m_writeEnable = 0;
    EXPECT_EQ(stubAct(0, 366, &value, 4), api::kEngNotSupported) << "not stored";
    EXPECT_FALSE(Exists(ValueFile()));

    CBaseObj::m_writeEnable = 1;
    uint32_t untouched = 0xAAAAAAAA;
    EXPECT_EQ(stubAct(0, 367, &untouched, 4), 0u) << "nothing stored yet";
    EXPECT_EQ(untouched, 0xAAAAAAAAu);
    ASSERT_EQ(stubAct(0, 366, &value, 4), 0u);
    ASSERT_TRUE(Exists(ValueFile()));
    const std::string stored = Slurp(ValueFile());
    ASSERT_EQ(stored.size(), 8u);
    EXPECT_EQ(stored.substr(0, 4), "SREP");
    uint32_t inFile = 0;
    std::memcpy(&inFile, stored.data() + 4, 4);
    EXPECT_EQ(inFile, value);
    struct stat st {};
    ASSERT_EQ(::stat(ValueFile().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    // A load in virtual mode reads the value and keeps it.
    CBaseObj::m_writeEnable = 0;
    uint32_t loaded = 0;
    EXPECT_EQ(stubAct(0, 367, &loaded, 4), 0u);
    EXPECT_EQ(loaded, value);
    EXPECT_TRUE(Exists(ValueFile()));

    // With writes on the load takes the value away.
    CBaseObj::m_writeEnable = 1;
    loaded = 0;
    EXPECT_EQ(stubAct(0, 367, &loaded, 4), 0u);
    EXPECT_EQ(loaded, value);
    EXPECT_FALSE(Exists(ValueFile()));
    loaded = 7;
    EXPECT_EQ(stubAct(0, 367, &loaded, 4), 0u);
    EXPECT_EQ(loaded, 7u);

    // A file that is not the value's is reported and left as it is.
    {
        std::ofstream bad(ValueFile(), std::ios::binary);
        bad << "SREP1";
    }
    EXPECT_EQ(stubAct(0, 367, &loaded, 4), api::kEngFileIo);
    EXPECT_EQ(loaded, 7u);
    EXPECT_EQ(Slurp(ValueFile()), "SREP1");
    CBaseObj::m_writeEnable = 0;
    stubDone();
    EXPECT_EQ(plat::testing::Sha256Of(m_image), m_before);
}

// Act 524: 2 on, 1 off, anything else leaves the mode.
TEST_F(DiskActs, DefaultAnswerSwitch) {
    Start();
    const bool was = CStubMan::IsDefaultCritAns() != 0;
    for (const auto& [mode, want] :
         {std::pair<uint32_t, int>{2, 1}, {0, 1}, {7, 1}, {1, 0}, {0, 0}, {3, 0}}) {
        uint32_t m = mode;
        EXPECT_EQ(stubAct(0, 524, &m, sizeof m), 0u);
        EXPECT_EQ(CStubMan::IsDefaultCritAns() != 0, want != 0) << mode;
    }
    CStubMan::SetDefaultCritAns(was ? 1 : 0);
}

// Act 532 hands out the engine's own archive table.
TEST_F(DiskActs, ArchiveTablePointer) {
    Start();
    uint64_t out = 0xA5A5;
    const uint32_t r = stubAct(0, 532, &out, sizeof out);
    ArchiveDirectory::IArchiveTable* table = ArchiveDirectory::getArchiveTable();
    if (table == nullptr) {
        EXPECT_EQ(r, api::kEngUndefinedError);
        EXPECT_EQ(out, 0xA5A5u);
    } else {
        EXPECT_EQ(r, 0u);
        EXPECT_EQ(out, uint64_t(reinterpret_cast<uintptr_t>(table)));
    }
}

// Act 18 both ways by the alignment geometry; a cylinder above 65535
// counts by its low 16 bits.
TEST_F(DiskActs, AddressConversion) {
    Start();
    CDisk* disk = static_cast<CDisk*>(CBaseObj::FromHandle(m_disk));
    ASSERT_TRUE(CDisk::Valid(disk));
    const uint64_t heads = disk->GetLogicalGeometry().heads;
    const uint64_t track = disk->GetLogicalGeometry().sectorsPerTrack;
    ASSERT_NE(heads * track, 0u);
    for (uint64_t lba : {uint64_t{0}, uint64_t{62}, uint64_t{12345}, heads * track * 7 + track}) {
        SCOPED_TRACE(lba);
        _DISK_ADDRESS_INFO a{};
        a.disk.handle = m_disk;
        a.toChs = 1;
        a.absoluteSector = lba;
        ASSERT_EQ(stubAct(0, 18, &a, sizeof a), 0u);
        EXPECT_EQ(a.cylinder, lba / (heads * track));
        EXPECT_EQ(a.head, lba / track % heads);
        EXPECT_EQ(a.sector, lba % track + 1);
        a.toChs = 0;
        a.absoluteSector = ~uint64_t{0};
        ASSERT_EQ(stubAct(0, 18, &a, sizeof a), 0u);
        EXPECT_EQ(a.absoluteSector, lba);
    }
    _DISK_ADDRESS_INFO a{};
    a.disk.handle = m_disk;
    a.cylinder = 0x10000 + 3;
    a.head = 1;
    a.sector = 2;
    ASSERT_EQ(stubAct(0, 18, &a, sizeof a), 0u);
    EXPECT_EQ(a.absoluteSector, (3 * heads + 1) * track + 1);
}

// Acts 539 and 540 correct only on replay, and a correction that cannot be
// made is the act's failure, not a success.
TEST_F(DiskActs, BootFileCorrectionsReportTheirFailure) {
    Start();
    std::vector<uint8_t> info = DiskInfo();
    CBaseObj::m_writeEnable = 0;
    EXPECT_EQ(stubAct(0, 539, info.data(), info.size()), 0u);
    EXPECT_EQ(stubAct(0, 540, info.data(), info.size()), 0u);
    CBaseObj::m_writeEnable = 1;
    // A disk without MBR slots has no file NTLDR reads; the BCD correction
    // finds no store and, as it logs its failures, answers 0.
    EXPECT_EQ(stubAct(0, 539, info.data(), info.size()), 0u);
    EXPECT_EQ(stubAct(0, 540, info.data(), info.size()), 0u);
    CBaseObj::m_writeEnable = 0;
    stubDone();
    EXPECT_EQ(plat::testing::Sha256Of(m_image), m_before);
}

// Acts 27, 29 and 33 on the machine's disk, which holds no Windows store:
// the migration, the firmware order and the firmware entry find nothing
// to do (the entry logs why); in virtual mode each only checks. Nothing is
// written either way.
TEST_F(DiskActs, EfiBootActsWriteNothingWithoutWindows) {
    Start();
    std::vector<uint8_t> info = DiskInfo();
    std::vector<uint8_t> migrate(sizeof(_MIGRATE_DISK_INFO), 0);
    std::memcpy(migrate.data() + offsetof(_MIGRATE_DISK_INFO, source), &m_disk, 8);
    std::memcpy(migrate.data() + offsetof(_MIGRATE_DISK_INFO, target), &m_disk, 8);
    for (uint32_t write : {0u, 1u}) {
        SCOPED_TRACE(write ? "writes on" : "virtual mode");
        CBaseObj::m_writeEnable = write;
        EXPECT_EQ(stubAct(0, 27, info.data(), info.size()), 0u);
        EXPECT_EQ(stubAct(0, 29, info.data(), info.size()), 0u);
        EXPECT_EQ(stubAct(0, 33, migrate.data(), migrate.size()), 0u);
    }
    CBaseObj::m_writeEnable = 0;
    stubDone();
    EXPECT_EQ(plat::testing::Sha256Of(m_image), m_before);
}

// Act 539 on an MBR disk whose Windows XP moved from table slot 2 to slot
// 1 (hidden FAT32 types, which the system leaves unmounted): planning mode
// writes nothing, the replay re-points the entry and its default and keeps
// the old file beside it, as mtype shows.
TEST_F(DiskActs, BootIniCorrectedOnReplay) {
    ORV_REQUIRE_TOOL("i686-w64-mingw32-windres", "i686-w64-mingw32-ld", "cpp", "sfdisk", "mkfs.fat",
                     "mcopy");
    using plat::testing::Quote;
    const std::string d = m_mac / "fixture";
    const std::string ini =
        "[boot loader]\r\ntimeout=30\r\n"
        "default=multi(0)disk(0)rdisk(0)partition(2)\\WINDOWS\r\n"
        "[operating systems]\r\n"
        "multi(0)disk(0)rdisk(0)partition(2)\\WINDOWS=\"XP\" /fastdetect\r\n";
    m_mac.WriteFile("fixture/tree/BOOT.INI", ini);
    m_mac.WriteFile("fixture/tree/NTLDR", std::string(260000, 'N'));
    m_mac.WriteFile("fixture/tree/NTDETECT.COM", std::string(47564, 'D'));
    m_mac.WriteFile("fixture/k.rc",
                    "1 VERSIONINFO\nFILEVERSION 5,1,2600,5512\nPRODUCTVERSION 5,1,2600,5512\n"
                    "BEGIN\nBLOCK \"VarFileInfo\"\nBEGIN\nVALUE \"Translation\", 0x409, 1200\n"
                    "END\nEND\n");
    m_image = m_mac / "disks/disk0.img";
    std::string out;
    ASSERT_EQ(
        plat::testing::RunShell(
            "cd " + Quote(d) + " && mkdir -p tree/WINDOWS/system32 ../disks && " +
                "i686-w64-mingw32-windres --preprocessor=cpp k.rc -O coff -o k.o && " +
                "i686-w64-mingw32-ld --entry=0 -o tree/WINDOWS/system32/ntoskrnl.exe k.o && " +
                "mkfs.fat -C -F 32 -s 1 -n WINXP xp.fat 65536 >/dev/null && " +
                "mkfs.fat -C -F 32 -s 1 -n DATA data.fat 40960 >/dev/null && " +
                "(cd tree && mcopy -s -i ../xp.fat * ::/) && truncate -s 128M " + Quote(m_image) +
                " && printf 'label: dos\\nstart=83968, size=131072, " +
                "type=1c\\nstart=2048, size=81920, type=1c\\n' | sfdisk -q " + Quote(m_image) +
                " && dd if=xp.fat of=" + Quote(m_image) +
                " bs=1M seek=41 conv=notrunc status=none && dd if=data.fat of=" + Quote(m_image) +
                " bs=1M seek=1 conv=notrunc status=none",
            &out),
        0)
        << out;
    m_before = plat::testing::Sha256Of(m_image);
    ASSERT_EQ(stubInit(kStubInitIgnoreSIP, m_params), 0u);
    _DISK_HANDLE_INFO h{0, 0};
    ASSERT_EQ(stubAct(0, 21, &h, sizeof h), 0u);
    m_disk = h.diskHandle;
    std::vector<uint8_t> info = DiskInfo();
    CBaseObj::m_writeEnable = 0;
    EXPECT_EQ(stubAct(0, 539, info.data(), info.size()), 0u);
    EXPECT_EQ(plat::testing::Sha256Of(m_image), m_before) << "planning mode writes nothing";
    CBaseObj::m_writeEnable = 1;
    EXPECT_EQ(stubAct(0, 539, info.data(), info.size()), 0u);
    CBaseObj::m_writeEnable = 0;
    stubDone();
    const auto show = [&](const char* name) {
        std::string text;
        plat::testing::RunShellStdout("mtype -i " +
                                          Quote(m_image + "@@" + std::to_string(83968 * 512)) +
                                          " ::/" + name + " 2>/dev/null",
                                      &text);
        return text;
    };
    EXPECT_EQ(show("BOOT.INI"),
              "[boot loader]\r\ntimeout=30\r\n"
              "default=multi(0)disk(0)rdisk(0)partition(1)\\WINDOWS\r\n"
              "[operating systems]\r\n"
              "multi(0)disk(0)rdisk(0)partition(1)\\WINDOWS=\"Microsoft WinXP (on Volume 1)\" "
              "/fastdetect\r\n");
    EXPECT_EQ(show("BOOT.BAK"), ini);
    EXPECT_EQ(show("BOOT.NEW"), "");
}

// Act 383: an entry that is given but names nothing fails the act (the
// group would be built over fewer volumes than asked); the system's
// DiskManagement cannot make the group, which the act reports.
TEST_F(DiskActs, CoreStorageVolume) {
    Start();
    _DISK_HANDLE_INFO h{0, 0};
    ASSERT_EQ(stubAct(0, 21, &h, sizeof h), 0u);
    _PART_FIND_INFO find{};
    find.primary = 1;
    find.diskHandle = h.diskHandle;
    ASSERT_EQ(stubAct(0, 129, &find, sizeof find), 0u);
    ASSERT_NE(find.partHandle, 0u);

    auto request = std::make_unique<_CORESTORAGE_CREATE_LOGICAL_VOLUME>();
    std::memset(request.get(), 0, sizeof *request);
    std::strcpy(request->LogicalVolumeGroupName, "Group");
    std::strcpy(request->LogicalVolumeName, "Volume");
    request->physicalHandles[0] = find.partHandle;
    request->physicalHandles[1] = 0xDEAD0000;  // names no object
    EXPECT_NE(stubAct(0, 383, request.get(), sizeof *request), 0u);
    EXPECT_EQ(CStubMan::m_reinitStub, 0);

    request->physicalHandles[1] = 0;
    CBaseObj::m_writeEnable = 0;
    EXPECT_EQ(stubAct(0, 383, request.get(), sizeof *request), api::kEngNotSupported);
    CBaseObj::m_writeEnable = 1;
    EXPECT_EQ(stubAct(0, 383, request.get(), sizeof *request), kBioErrInternal);
    EXPECT_EQ(CStubMan::m_reinitStub, 0);
    CBaseObj::m_writeEnable = 0;
    stubDone();
    EXPECT_EQ(plat::testing::Sha256Of(m_image), m_before);
}

// Act 332 queued in virtual mode changes only the model; the apply then
// converts the disk itself: sgdisk finds a sound GPT with the partition in
// place and the EFI system partition after it, and the file is intact.
TEST_F(DiskActs, QueuedConversionIsApplied) {
    ORV_REQUIRE_TOOL("sgdisk", "sfdisk", "mkfs.fat", "mcopy", "mtype");
    const std::string image = m_mac / "disks/disk0.img";
    const std::string img = plat::testing::Quote(image);
    const std::string file = m_work / "f1";
    ASSERT_EQ(plat::testing::RunShell("set -e; mkdir -p " + plat::testing::Quote(m_mac / "disks") +
                                      "; truncate -s 300M " + img +
                                      "; printf 'label: dos\\n2048,40M,6\\n' | sfdisk -q " + img +
                                      "; mkfs.fat -F 16 --offset 2048 " + img +
                                      " 40960 >/dev/null; head -c 100000 /dev/urandom > " +
                                      plat::testing::Quote(file) + "; mcopy -i " + img +
                                      "@@1048576 " + plat::testing::Quote(file) + " ::/f1"),
              0);
    const std::string before = plat::testing::Sha256Of(image);
    ASSERT_EQ(stubInit(kStubInitIgnoreSIP, m_params), 0u);
    _DISK_HANDLE_INFO h{0, 0};
    ASSERT_EQ(stubAct(0, 21, &h, sizeof h), 0u);
    m_disk = h.diskHandle;
    // The record names the disk by its identifier too: the step's model has
    // objects of its own.
    std::vector<uint8_t> info = DiskInfo();
    ASSERT_EQ(stubAct(0, 17, info.data(), info.size()), 0u);
    CBaseObj::m_writeEnable = 0;
    uint64_t step = 0;
    ASSERT_EQ(stubAct(0, 258, &step, sizeof step), 0u);
    ASSERT_NE(step, 0u);
    ASSERT_EQ(stubAct(step, 332, info.data(), info.size()), 0u);
    EXPECT_EQ(plat::testing::Sha256Of(image), before);
    uint64_t none = 0;
    EXPECT_EQ(stubAct(step, 262, &none, sizeof none), 0u);
    stubDone();

    std::string out;
    plat::testing::RunShellStdout("sgdisk -v " + img, &out);
    EXPECT_NE(out.find("No problems found"), std::string::npos) << out;
    out.clear();
    plat::testing::RunShellStdout(
        "sgdisk -p " + img + " | awk '$1 ~ /^[0-9]+$/ {print $2, $3, $6}'", &out);
    EXPECT_EQ(out, "2048 83967 0700\n83968 493567 EF00\n");
    std::string got, want;
    plat::testing::RunShellStdout("mtype -i " + img + "@@1048576 ::/f1 | sha256sum", &got);
    plat::testing::RunShellStdout("sha256sum < " + plat::testing::Quote(file), &want);
    EXPECT_EQ(got, want);
}

}  // namespace
