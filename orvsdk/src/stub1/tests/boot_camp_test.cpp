// A Boot Camp disk as sgdisk, mkntfs and mkswap make it: the records of its
// partitions and of the disk, what the file-system tools report of its
// volumes, the operations each partition allows, and the locks over them.
#include <gtest/gtest.h>

#include <stdlib.h>

#include <cctype>
#include <cstdio>
#include <cstring>
#include <memory>
#include <ostream>
#include <sstream>
#include <string>
#include <vector>

#include "core/api/result_codes.h"
#include "stub1/comp.h"
#include "stub1/disk.h"
#include "stub1/part.h"
#include "stub1/testing/model_fixture.h"
#include "testing/sha256.h"
#include "testing/tools.h"
#include "vozd/src/dummy_fs.h"
#include "vozd/src/facade/fs_types.h"
#include "vozd/src/fs_ioctl.h"

namespace {

using plat::testing::Quote;
using plat::testing::RunShell;
using plat::testing::RunShellStdout;
using I = _PARTITION_INFO;
using D = _DISK_INFO;

constexpr uint64_t W(int bit) {
    return uint64_t{1} << bit;
}
constexpr uint32_t X(int bit) {
    return uint32_t{1} << bit;
}

// The layout, in sectors.
constexpr uint64_t kEfiStart = 2048, kEfiSize = 81920;      // 40 MiB
constexpr uint64_t kMacStart = 83968, kMacSize = 196608;    // 96 MiB
constexpr uint64_t kWinStart = 280576, kWinSize = 196608;   // 96 MiB
constexpr uint64_t kSwapStart = 477184, kSwapSize = 32768;  // 16 MiB
constexpr uint64_t kDiskMiB = 320;
constexpr uint32_t kHfsBlock = 4096;
constexpr uint32_t kHfsFree = 10000;  // blocks

void PutBe32(uint8_t* at, uint32_t v) {
    at[0] = uint8_t(v >> 24);
    at[1] = uint8_t(v >> 16);
    at[2] = uint8_t(v >> 8);
    at[3] = uint8_t(v);
}
uint32_t GetBe32(const uint8_t* at) {
    return uint32_t(at[0]) << 24 | uint32_t(at[1]) << 16 | uint32_t(at[2]) << 8 | at[3];
}

// A test driver: made by the library's factory, recognising its volume by
// bytes of the first device's head, answering the type control with `Bit`.
template <class Fs, uint64_t Bit>
class TestFs : public VOZD::CDummyFileSystem {
public:
    static VOZD::CFileSystem* Create(api::IBaseMemoryManager* mm, api::IBaseStringManager* sm,
                                     api::ITime* time, api::IBaseLog* log) {
        return new (mm) Fs(mm, sm, time, log);
    }
    void Destroy() override { delete this; }
    api::Result Flush(bool) override { return api::kOk; }
    api::Result IoControl(uint64_t code, const void*, size_t, void* out, size_t outLength,
                          size_t* returned) override {
        uint64_t answer = 0;
        if (code == VOZD::kIoGetFsType) {
            answer = Bit;
        } else if (!Answer(code, &answer)) {
            return api::kErrNotSupported;
        }
        if (out == nullptr || outLength < sizeof answer) {
            return api::kErrInvalid;
        }
        std::memcpy(out, &answer, sizeof answer);
        if (returned)
            *returned = sizeof answer;
        return api::kOk;
    }

protected:
    using CDummyFileSystem::CDummyFileSystem;
    // Keeps the devices and reads `length` bytes at `offset` of the first.
    api::Result ReadHead(api::IDeviceRWBlock** devices, uint32_t count, uint64_t flags,
                         uint64_t offset, void* head, size_t length) {
        if (devices == nullptr || count == 0 || devices[0] == nullptr) {
            return api::kErrInvalid;
        }
        SetDevices(devices, count, flags);
        return devices[0]->ReadBytes(offset, head, length, 0);
    }
    void Mounted() {
        if (m_pRoot == nullptr) {
            SetRoot(VOZD::CDummyDir::Create(m_pMM));
        }
    }
    // Further 8-byte controls of the driver.
    virtual bool Answer(uint64_t, uint64_t*) { return false; }
};

// An HFS+ stand-in (no tool here makes HFS+): the volume header's signature,
// block size and counts, a fixed label; the smallest size is what is used.
class HfsTestFs final : public TestFs<HfsTestFs, VOZD::kFsHfsPlus> {
public:
    using TestFs::TestFs;
    api::Result Init(api::IDeviceRWBlock** devices, uint32_t count, uint64_t flags,
                     uint64_t*) override {
        uint8_t header[512] = {};
        const api::Result r = ReadHead(devices, count, flags, 1024, header, sizeof header);
        if (r == api::kErrInvalid) {
            return r;
        }
        if (r != api::kOk || header[0] != 'H' || header[1] != '+') {
            return api::kErrNotRecognised;
        }
        m_blockSize = GetBe32(header + 40);
        m_total = GetBe32(header + 44);
        m_free = GetBe32(header + 48);
        Mounted();
        return api::kOk;
    }
    api::Result GetVolumeInfo(uint64_t* freeClusters, uint64_t* totalClusters,
                              uint32_t* bytesPerCluster, void*, uint32_t, uint32_t* serialLength,
                              uint8_t, void* label, uint32_t labelSize, VOZD::VolumeState* state,
                              uint32_t* bytesPerSector) override {
        static const char kLabel[] = "Macintosh HD";
        if (freeClusters)
            *freeClusters = m_free;
        if (totalClusters)
            *totalClusters = m_total;
        if (bytesPerCluster)
            *bytesPerCluster = m_blockSize;
        if (serialLength)
            *serialLength = 0;
        if (label != nullptr && labelSize > sizeof kLabel) {
            std::memcpy(label, kLabel, sizeof kLabel);
        }
        if (state)
            *state = VOZD::kVolumeUnchanged;
        if (bytesPerSector)
            *bytesPerSector = 512;
        return api::kOk;
    }
    const char* GetFsName() const override { return "hfstest"; }

private:
    ~HfsTestFs() override = default;
    bool Answer(uint64_t code, uint64_t* answer) override {
        if (code != VOZD::kIoQueryFsShrink) {
            return false;
        }
        *answer = uint64_t{m_total - m_free} * m_blockSize;
        return true;
    }
    uint32_t m_blockSize = 0;
    uint32_t m_total = 0;
    uint32_t m_free = 0;
};

// An NTFS volume whose log needs replaying: recognised by its boot sector,
// refused for writing with the driver's answer.
class DirtyNtfsTestFs final : public TestFs<DirtyNtfsTestFs, VOZD::kFsNtfs> {
public:
    using TestFs::TestFs;
    api::Result Init(api::IDeviceRWBlock** devices, uint32_t count, uint64_t flags,
                     uint64_t*) override {
        char boot[512] = {};
        const api::Result r = ReadHead(devices, count, flags, 0, boot, sizeof boot);
        if (r == api::kErrInvalid) {
            return r;
        }
        if (r != api::kOk || std::memcmp(boot + 3, "NTFS    ", 8) != 0) {
            return api::kErrNotRecognised;
        }
        ++g_mounts;
        if (!devices[0]->IsReadOnly()) {
            return api::kErrJournalNotEmpty;
        }
        Mounted();
        return api::kOk;
    }
    api::Result GetVolumeInfo(uint64_t* freeClusters, uint64_t* totalClusters,
                              uint32_t* bytesPerCluster, void*, uint32_t, uint32_t*, uint8_t, void*,
                              uint32_t, VOZD::VolumeState* state, uint32_t*) override {
        if (freeClusters)
            *freeClusters = 100;
        if (totalClusters)
            *totalClusters = 1000;
        if (bytesPerCluster)
            *bytesPerCluster = 4096;
        if (state)
            *state = VOZD::kVolumeUnchanged;
        return api::kOk;
    }
    const char* GetFsName() const override { return "ntfstest"; }
    static int g_mounts;

private:
    ~DirtyNtfsTestFs() override = default;
};
int DirtyNtfsTestFs::g_mounts = 0;

// The system reports the partition with this device word mounted at "/".
uint16_t g_rootDevice = 0;
void RootMount(uint16_t device, uint32_t, char* out, size_t length) {
    if (device == g_rootDevice && g_rootDevice != 0) {
        std::snprintf(out, length, "/");
    }
}

// Makes the partition the running system's root volume, or (with false) no
// longer mounted.
void SetRoot(CPartition* p, bool root) {
    TestLayers().partMount = &RootMount;
    auto info = std::make_unique<_PARTITION_INFO>();
    std::memset(info->raw, 0, sizeof info->raw);
    p->GetInfo(info.get(), 0, 0, 0);
    g_rootDevice = root ? info->u16(_PARTITION_INFO::kOffDeviceCode) : 0;
    if (root) {
        p->GetInfo(info.get(), 0, 0, 0);
    } else {
        p->Dismount();
    }
}

// One table row: number (slot or GPT entry), first sector, sector count,
// type text, active.
struct TableRow {
    uint32_t number;
    uint64_t start;
    uint64_t size;
    std::string type;
    bool active;
    bool operator==(const TableRow&) const = default;
};
std::ostream& operator<<(std::ostream& out, const TableRow& r) {
    return out << r.number << ":" << r.start << "+" << r.size << " " << r.type
               << (r.active ? " *" : "");
}

std::vector<std::string> Lines(const std::string& text) {
    std::vector<std::string> lines;
    for (size_t at = 0, next; at < text.size(); at = next + 1) {
        next = text.find('\n', at);
        if (next == std::string::npos) {
            next = text.size();
        }
        lines.push_back(text.substr(at, next - at));
    }
    return lines;
}

// The value after `key=` in an sfdisk dump line, up to the next comma.
std::string DumpField(const std::string& line, const std::string& key) {
    const size_t at = line.find(key + "=");
    if (at == std::string::npos) {
        return {};
    }
    size_t from = line.find_first_not_of(' ', at + key.size() + 1);
    const size_t to = line.find(',', from);
    return line.substr(from, to == std::string::npos ? std::string::npos : to - from);
}

// The hybrid MBR's entries as sfdisk reads them.
std::vector<TableRow> MbrRows(const std::string& image) {
    std::string out;
    EXPECT_EQ(RunShellStdout("sfdisk -d --label-nested dos " + Quote(image) + " 2>/dev/null", &out),
              0);
    std::vector<TableRow> rows;
    for (const std::string& line : Lines(out)) {
        if (line.find("start=") == std::string::npos) {
            continue;
        }
        const size_t colon = line.find(" :");
        size_t digits = colon;
        while (digits > 0 && std::isdigit(static_cast<unsigned char>(line[digits - 1]))) {
            --digits;
        }
        rows.push_back({uint32_t(std::stoul(line.substr(digits, colon - digits))),
                        std::stoull(DumpField(line, "start")), std::stoull(DumpField(line, "size")),
                        DumpField(line, "type"), line.find("bootable") != std::string::npos});
    }
    return rows;
}

// The GPT entries as sgdisk lists them.
std::vector<TableRow> GptRows(const std::string& image) {
    std::string out;
    EXPECT_EQ(RunShellStdout("sgdisk -p " + Quote(image), &out), 0);
    std::vector<TableRow> rows;
    bool table = false;
    for (const std::string& line : Lines(out)) {
        if (table && !line.empty()) {
            std::istringstream in(line);
            uint32_t number = 0;
            uint64_t first = 0, last = 0;
            std::string size, unit, code;
            in >> number >> first >> last >> size >> unit >> code;
            rows.push_back({number, first, last - first + 1, code, false});
        }
        table = table || line.find("Number  Start") != std::string::npos;
    }
    return rows;
}

// Whether sgdisk finds nothing wrong with the tables.
bool VerifiesClean(const std::string& image) {
    std::string out;
    return RunShellStdout("sgdisk -v " + Quote(image), &out) == 0 &&
           out.find("No problems found") != std::string::npos;
}

// Writes MBR slot `slot` (0-3) of the image.
void PutMbrEntry(const std::string& image, unsigned slot, uint8_t boot, uint8_t type, uint32_t lba,
                 uint32_t count) {
    uint8_t e[16] = {boot, 0xFE, 0xFF, 0xFF, type, 0xFE, 0xFF, 0xFF};
    std::memcpy(e + 8, &lba, 4);
    std::memcpy(e + 12, &count, 4);
    FILE* f = std::fopen(image.c_str(), "r+b");
    ASSERT_NE(f, nullptr);
    std::fseek(f, long(446 + 16 * slot), SEEK_SET);
    std::fwrite(e, 1, sizeof e, f);
    std::fclose(f);
}

// The claim the block layer gives for a commit, counted.
int g_claims = 0;
int g_releases = 0;
int g_claimAnswer = 1;
int CountingClaim(uint32_t, int) {
    ++g_claims;
    return g_claimAnswer;
}
void CountingRelease(uint32_t, int) {
    ++g_releases;
}

// A disk the test marks as a disk image the engine opened.
class ImageDisk : public CDisk {
public:
    void AddFlags(uint32_t flags) { m_diskFlags |= flags; }
};

class BootCampTest : public ModelFixture {
protected:
    void SetUp() override {
        ModelFixture::SetUp();
        m_hfs = VOZD::SetFsFactory(VOZD::kFsHfsPlus, &HfsTestFs::Create);
    }
    void TearDown() override {
        VOZD::SetFsFactory(VOZD::kFsHfsPlus, m_hfs);
        ModelFixture::TearDown();
    }

    // EFI, macOS (HFS+), Windows (NTFS with a file), Linux swap; the MBR is
    // hybrid (0xEE, then 0xAF and 0x07), the Windows slot active.
    // Made once per suite in Suite(); each test gets a copy.
    static void MakePristine() {
        const std::string image = Suite() + "/bootcamp.img";
        const std::string ntfs = Suite() + "/ntfs.img";
        const std::string swap = Suite() + "/swap.img";
        const std::string file = Suite() + "/payload.bin";
        EXPECT_EQ(RunShell("truncate -s " + std::to_string(kDiskMiB << 20) + " " + Quote(image)),
                  0);
        auto seek = [](uint64_t sector) { return " bs=512 seek=" + std::to_string(sector); };
        EXPECT_EQ(RunShell("sgdisk -o"
                           " -n 1:" +
                           std::to_string(kEfiStart) +
                           ":+40M -t 1:ef00 -c 1:EFI"
                           " -n 2:0:+96M -t 2:af00 -c 2:Mac"
                           " -n 3:0:+96M -t 3:0700 -c 3:BOOTCAMP"
                           " -n 4:0:+16M -t 4:8200 -c 4:swap -h 2:3 " +
                           Quote(image) + " >/dev/null"),
                  0);
        EXPECT_EQ(
            RunShell("truncate -s 96M " + Quote(ntfs) + " && mkntfs -q -F -Q -L BOOTCAMP -p " +
                     std::to_string(kWinStart) + " -H 255 -S 63 " + Quote(ntfs) +
                     " 2>/dev/null && head -c 1048576 /dev/urandom > " + Quote(file) +
                     " && ntfscp -q " + Quote(ntfs) + " " + Quote(file) +
                     " payload.bin && dd if=" + Quote(ntfs) + " of=" + Quote(image) +
                     seek(kWinStart) + " conv=notrunc,sparse status=none"),
            0);
        EXPECT_EQ(RunShell("truncate -s 16M " + Quote(swap) + " && mkswap -q -L linuxswap " +
                           Quote(swap) + " && dd if=" + Quote(swap) + " of=" + Quote(image) +
                           seek(kSwapStart) + " conv=notrunc status=none"),
                  0);
        // The HFS+ volume header, and the Windows slot marked active.
        uint8_t header[512] = {};
        header[0] = 'H';
        header[1] = '+';
        header[3] = 4;
        PutBe32(header + 40, kHfsBlock);
        PutBe32(header + 44, uint32_t(kMacSize * 512 / kHfsBlock));
        PutBe32(header + 48, kHfsFree);
        FILE* f = std::fopen(image.c_str(), "r+b");
        EXPECT_NE(f, nullptr);
        if (f != nullptr) {
            std::fseek(f, long(kMacStart * 512 + 1024), SEEK_SET);
            std::fwrite(header, 1, sizeof header, f);
            const uint8_t active = 0x80;
            std::fseek(f, 446 + 2 * 16, SEEK_SET);
            std::fwrite(&active, 1, 1, f);
            std::fclose(f);
        }
    }

    std::string MakeBootCamp() {
        if (Suite().empty()) {
            ADD_FAILURE() << "no temporary folder for the suite";
            return {};
        }
        if (!made_) {
            MakePristine();
            made_ = true;
        }
        const std::string image = m_dir / "bootcamp.img";
        EXPECT_EQ(
            RunShell("cp --sparse=always " + Quote(Suite() + "/bootcamp.img") + " " + Quote(image)),
            0);
        return image;
    }

    static std::string& Suite() {
        static std::string dir;
        return dir;
    }
    static std::unique_ptr<plat::testing::TempDir>& SuiteFolder() {
        static std::unique_ptr<plat::testing::TempDir> folder;
        return folder;
    }
    static void SetUpTestSuite() {
        SuiteFolder() = std::make_unique<plat::testing::TempDir>();
        Suite() = SuiteFolder()->path();
        made_ = false;
    }
    static void TearDownTestSuite() {
        SuiteFolder().reset();
        Suite().clear();
    }
    static bool made_;

    static CPartition* At(CDisk* disk, uint64_t start) {
        for (CPartition* p : Used(disk)) {
            if (p->GetStart() == start) {
                return p;
            }
        }
        return nullptr;
    }

private:
    VOZD::FsFactory m_hfs = nullptr;
};

bool BootCampTest::made_ = false;

// Every partition's record and the disk's record, at their offsets; the
// swap area as swaplabel and blkid see it.
TEST_F(BootCampTest, RecordsOfTheDiskAndItsPartitions) {
    ORV_REQUIRE_TOOL("sgdisk", "mkntfs", "ntfscp", "mkswap", "swaplabel", "blkid");
    const std::string image = MakeBootCamp();
    CDisk* disk = BuildWithVolumes(image);
    ASSERT_NE(disk, nullptr);
    const std::string before = plat::testing::SparseSha256Of(image);
    ASSERT_EQ(Used(disk).size(), 4u);
    EXPECT_EQ(disk->DiskType, kDiskGpt);
    EXPECT_TRUE(disk->DiskRetained);

    std::string swapLabel;
    std::string swapInfo;
    ASSERT_EQ(RunShellStdout("swaplabel " + Quote(Suite() + "/swap.img"), &swapLabel), 0);
    ASSERT_EQ(RunShellStdout("blkid -p -o export " + Quote(Suite() + "/swap.img"), &swapInfo), 0);
    EXPECT_EQ(FieldAfter(swapInfo, "TYPE="), "swap");
    const uint64_t hfsUsed = (kMacSize * 512 / kHfsBlock - kHfsFree) * (kHfsBlock / 512);

    struct Row {
        uint64_t start;
        uint64_t size;
        uint8_t stored;  // the hybrid slot's type; 1 for an entry without one
        uint8_t fsType;
        uint64_t fsSize;    // sectors; 0: not checked here
        uint64_t used;      // sectors; ~0: not checked here
        const char* label;  // null: not checked here
        uint32_t gptNumber;
    };
    const Row rows[] = {
        {kEfiStart, kEfiSize, 0xEE, 0, 0, ~uint64_t{0}, nullptr, 1},
        {kMacStart, kMacSize, 0xAF, kFsHfs, kMacSize, hfsUsed, "Macintosh HD", 2},
        {kWinStart, kWinSize, 0x07, 0, 0, ~uint64_t{0}, nullptr, 3},
        {kSwapStart, kSwapSize, 0x01, kFsSwap, kSwapSize, ~uint64_t{0}, "linuxswap", 4},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.start);
        CPartition* p = At(disk, row.start);
        ASSERT_NE(p, nullptr);
        const auto r = PartRecord(p);
        EXPECT_EQ(r->u64(I::kOffNewStart), row.start);
        EXPECT_EQ(r->u64(I::kOffEnd), row.start + row.size - 1);
        EXPECT_EQ(r->u64(I::kOffSize), row.size);
        EXPECT_EQ(r->u8(I::kOffHiddenMbrType), row.stored);
        EXPECT_EQ(r->u32(I::kOffGptEntryWord), row.gptNumber);
        EXPECT_EQ(r->u64(I::kOffDiskHandle), disk->GetHandle());
        EXPECT_NE(r->u64(I::kOffPartFlags) & kPartFlagGptDisk, 0u);
        if (row.fsType != 0) {
            EXPECT_EQ(r->u8(I::kOffFSType), row.fsType);
            EXPECT_NE(r->u64(I::kOffPartFlags) & kPartFlagFormatted, 0u);
        }
        if (row.fsSize != 0) {
            EXPECT_EQ(r->u64(I::kOffFsSize), row.fsSize);
        }
        if (row.used != ~uint64_t{0}) {
            EXPECT_EQ(r->u64(I::kOffUsedSize), row.used);
            // HFS+ keeps a reserve of one percent above what is used; the
            // minimum then ends on the disk's alignment.
            const uint64_t least = row.used + kMacSize * 512 / 100 / 512;
            const uint64_t cylinder = disk->GetLogicalCylinderSize();
            const uint64_t min = r->u64(I::kOffMinSize);
            EXPECT_GE(min, least);
            EXPECT_LE(min, least + 2 * cylinder);
            EXPECT_EQ(min % cylinder, 0u);
        }
        if (row.label != nullptr) {
            EXPECT_STREQ(p->GetLabel(), row.label);
        }
    }
    EXPECT_EQ(std::string(At(disk, kSwapStart)->GetLabel()), FieldAfter(swapLabel, "LABEL:"));
    EXPECT_EQ(FieldAfter(swapInfo, "LABEL="), "linuxswap");

    // The disk's record.
    D info{};
    ASSERT_EQ(disk->GetInfo(&info), 0u);
    EXPECT_EQ(info.u64(D::kOffSelf), disk->GetHandle());
    EXPECT_EQ(info.u64(D::kOffChsSectors), uint64_t{kDiskMiB} << 11);
    EXPECT_EQ(info.u32(D::kOffBytesPerSector), 512u);
    EXPECT_EQ(info.u32(D::kOffPhysicalSectorSize), 4096u);
    EXPECT_EQ(info.u32(D::kOffUsedPartitions), 4u);
    EXPECT_EQ(info.u32(D::kOffDiskNumber), disk->GetDiskNumber());
    EXPECT_EQ(std::memcmp(info.raw + D::kOffLayoutId, disk->GetDiskGptGUID(), 16), 0);
    ACT_FLAGS flags{};
    std::memcpy(&flags, info.raw + D::kOffActions, sizeof flags);
    ACT_FLAGS direct{};
    ASSERT_EQ(disk->GetActionFlags(&direct), 0u);
    EXPECT_EQ(flags.W, direct.W);
    EXPECT_EQ(flags.X, direct.X);
    EXPECT_EQ(m_devices.back()->writes, 0);
    EXPECT_EQ(plat::testing::SparseSha256Of(image), before);
}

// The NTFS volume's used size and label as ntfsinfo and ntfslabel give them,
// once the NTFS driver reads the volume.
TEST_F(BootCampTest, NtfsVolumeAsTheNtfsToolsSeeIt) {
    ORV_REQUIRE_TOOL("sgdisk", "mkntfs", "ntfscp", "mkswap", "ntfsinfo", "ntfslabel");
    const std::string image = MakeBootCamp();
    CDisk* disk = BuildWithVolumes(image);
    ASSERT_NE(disk, nullptr);
    CPartition* win = At(disk, kWinStart);
    ASSERT_NE(win, nullptr);
    if (!win->IsFormatted()) {
        GTEST_SKIP() << "the NTFS driver does not read this volume yet";
    }
    std::string info;
    std::string label;
    const std::string ntfs = Quote(Suite() + "/ntfs.img");
    ASSERT_EQ(RunShellStdout("ntfsinfo -m " + ntfs, &info), 0);
    ASSERT_EQ(RunShellStdout("ntfslabel " + ntfs, &label), 0);
    const uint64_t clusterBytes = std::stoull(FieldAfter(info, "Cluster Size:"));
    const uint64_t freeClusters = std::stoull(FieldAfter(info, "Free Clusters:"));
    const uint64_t clusters = std::stoull(FieldAfter(info, "Volume Size in Clusters:"));
    const auto r = PartRecord(win);
    EXPECT_EQ(r->u8(I::kOffFSType), kFsNtfs);
    EXPECT_EQ(r->u64(I::kOffUsedSize), (clusters - freeClusters) * clusterBytes / 512);
    EXPECT_EQ(r->u32(I::kOffClusterSize), clusterBytes / 512);
    EXPECT_EQ(std::string(win->GetLabel()) + "\n", label);
}

// The operations of the Boot Camp case: the macOS volume moves and resizes,
// Windows behind it passes the redistribution check; the check's refusals
// on the other entries.
TEST_F(BootCampTest, ActionFlagsAndTheRedistributionCheck) {
    ORV_REQUIRE_TOOL("sgdisk", "mkntfs", "ntfscp", "mkswap");
    const std::string image = MakeBootCamp();
    CDisk* disk = BuildWithVolumes(image);
    ASSERT_NE(disk, nullptr);
    CPartition* efi = At(disk, kEfiStart);
    CPartition* mac = At(disk, kMacStart);
    CPartition* win = At(disk, kWinStart);
    CPartition* swap = At(disk, kSwapStart);
    ASSERT_TRUE(efi && mac && win && swap);

    ACT_FLAGS f{};
    int reason = -1;
    ASSERT_EQ(mac->GetActionFlags(&f, 1, &reason), 0u);
    const uint64_t macW = W(9) | W(16) | W(18);
    EXPECT_EQ(f.W & macW, macW) << std::hex << f.W;
    const uint32_t macX = X(16) | X(17) | X(19);
    EXPECT_EQ(f.X & macX, macX) << std::hex << f.X;
    // The macOS volume's partner is Windows, which can move and resize.
    EXPECT_EQ(mac->GetRedistributePart(nullptr), win);
    EXPECT_NE(f.W & W(51), 0u);
    EXPECT_EQ(reason, 0);
    EXPECT_EQ(mac->IsActionEnable(13), 0);

    // The running system's volume loses X16 only.
    SetRoot(mac, true);
    ASSERT_TRUE(mac->IsSystem());
    ASSERT_EQ(mac->GetActionFlags(&f, 0, nullptr), 0u);
    EXPECT_EQ(f.X & X(16), 0u);
    EXPECT_EQ(f.X & (X(17) | X(19)), X(17) | X(19));
    SetRoot(mac, false);
    EXPECT_FALSE(mac->IsMounted(0));

    struct Case {
        CPartition* part;
        int reason;
        const char* name;
    };
    const Case cases[] = {
        {disk->GetFirstPartition()->IsFreeSpace() ? disk->GetFirstPartition()
                                                  : disk->GetLastPartition(),
         2, "kFreespace"},
        {swap, 7, "kNoSuitableRightPart"},
        // No file system the engine reads on the EFI partition.
        {efi, 4, "kNotFormattedOrCSPVOrAPFSPS"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(c.part != nullptr);
        reason = -1;
        c.part->GetActionFlags(&f, 1, &reason);
        EXPECT_EQ(reason, c.reason);
        EXPECT_EQ(f.W & W(51), 0u);
        EXPECT_STREQ(CPartition::OperationDeniedReason(reason), c.name);
    }
}

// The disk's own operations: an offline disk allows none that write, a
// Boot Camp disk has the macOS volume to give room.
TEST_F(BootCampTest, DiskActionFlags) {
    ORV_REQUIRE_TOOL("sgdisk", "mkntfs", "ntfscp", "mkswap");
    const std::string image = MakeBootCamp();
    CDisk* disk = BuildWithVolumes(image);
    ASSERT_NE(disk, nullptr);
    ACT_FLAGS f{};
    ASSERT_EQ(disk->GetActionFlags(&f), 0u);
    const ACT_FLAGS online = f;
    int resizable = 0;
    disk->CanCreateNewPart(&resizable);
    EXPECT_NE(resizable, 0);  // the macOS volume and the swap area resize

    auto* offline = new ImageDisk();
    CDisk* d = BuildWithVolumes(image, offline);
    ASSERT_EQ(d, offline);
    offline->AddFlags(kDiskFlagOffline);
    ASSERT_EQ(offline->GetActionFlags(&f), 0u);
    EXPECT_NE(f.W & W(40), 0u);
    EXPECT_NE(f.W & W(62), 0u);
    EXPECT_NE(online.W, f.W);
}

// Locks: counted, the running system's root refused, a volume whose NTFS
// log needs replaying refused with nothing written.
TEST_F(BootCampTest, LocksOverTheDisksPartitions) {
    ORV_REQUIRE_TOOL("sgdisk", "mkntfs", "ntfscp", "mkswap");
    const std::string image = MakeBootCamp();
    CDisk* disk = BuildWithVolumes(image);
    ASSERT_NE(disk, nullptr);
    const std::string before = plat::testing::SparseSha256Of(image);
    CBaseObj::m_lockEnable = 1;
    static int locks = 0;
    static int unlocks = 0;
    locks = unlocks = 0;
    TestLayers().lockForWrite = [](const char*, int, void** handle) -> uint32_t {
        ++locks;
        *handle = &locks;
        return 0;
    };
    TestLayers().unlock = [](void*) { ++unlocks; };

    // Two locks and one unlock still hold the partitions.
    ASSERT_EQ(disk->Lock(2), 0u);
    ASSERT_EQ(disk->Lock(2), 0u);
    const int taken = locks;
    EXPECT_GT(taken, 0);
    ASSERT_EQ(disk->UnLock(), 0u);
    EXPECT_TRUE(disk->IsLocked());
    EXPECT_EQ(unlocks, 0);
    for (CPartition* p : Used(disk)) {
        if (p->IsHFS() || p->IsNTFS() || p->IsFAT()) {
            EXPECT_TRUE(p->IsLocked()) << p->GetStart();
        }
    }
    ASSERT_EQ(disk->UnLock(), 0u);
    EXPECT_FALSE(disk->IsLocked());
    EXPECT_EQ(unlocks, taken);

    // The running system's root: refused, and what was taken is given back.
    CPartition* mac = At(disk, kMacStart);
    SetRoot(mac, true);
    locks = unlocks = 0;
    EXPECT_EQ(disk->LockParts(2, Used(disk)), kBioErrRestartNeeded);
    EXPECT_EQ(locks, unlocks);
    for (CPartition* p : Used(disk)) {
        EXPECT_FALSE(p->IsLocked()) << p->GetStart();
    }
    SetRoot(mac, false);
    EXPECT_EQ(m_devices.back()->writes, 0);
    EXPECT_EQ(plat::testing::SparseSha256Of(image), before);

    // On a disk image, a volume whose log needs replaying is not taken.
    auto* imageDisk = new ImageDisk();
    CDisk* d = BuildWithVolumes(image, imageDisk);
    ASSERT_EQ(d, imageDisk);
    imageDisk->AddFlags(kDiskFlagVirtual);
    const VOZD::FsFactory ntfs = VOZD::SetFsFactory(VOZD::kFsNtfs, &DirtyNtfsTestFs::Create);
    CPartition* win = At(imageDisk, kWinStart);
    ASSERT_NE(win, nullptr);
    ASSERT_EQ(win->InitFileSystemData(), 0u);  // read-only: mounts
    ASSERT_TRUE(win->IsNTFS());
    CBaseObj::m_writeEnable = 1;
    DirtyNtfsTestFs::g_mounts = 0;
    EXPECT_EQ(win->LockToWrite(0, 1), api::kErrJournalNotEmpty);
    EXPECT_GT(DirtyNtfsTestFs::g_mounts, 0);
    EXPECT_FALSE(win->IsLocked());
    CBaseObj::m_writeEnable = 0;
    VOZD::SetFsFactory(VOZD::kFsNtfs, ntfs);
    EXPECT_EQ(m_devices.back()->writes, 0);
    EXPECT_EQ(plat::testing::SparseSha256Of(image), before);
}

// The disk-level queries: room for a new partition, the VMware partition,
// the backup-haven boot partition, the volume for a temporary file device.
TEST_F(BootCampTest, DiskQueries) {
    ORV_REQUIRE_TOOL("sgdisk", "mkfs.fat");
    const std::string image = Truncated("queries.img", 128);
    const std::string fat = m_dir / "fat.img";
    ASSERT_EQ(
        RunShell("sgdisk -o -n 1:2048:+32M -t 1:0700 -n 2:0:+32M -t 2:fb00 " + Quote(image) +
                 " >/dev/null && truncate -s 32M " + Quote(fat) + " && mkfs.fat -F 16 -n BHBOOT " +
                 Quote(fat) + " >/dev/null && dd if=" + Quote(fat) + " of=" + Quote(image) +
                 " bs=512 seek=2048 conv=notrunc status=none"),
        0);
    CDisk* disk = BuildWithVolumes(image);
    ASSERT_NE(disk, nullptr);
    std::vector<CPartition*> used = Used(disk);
    ASSERT_EQ(used.size(), 2u);
    CPartition* boot = used[0];
    CPartition* vmfs = used[1];
    ASSERT_TRUE(boot->IsFAT());

    CPartition* found = nullptr;
    EXPECT_EQ(disk->DoesContainPart(3, &found), 1);
    EXPECT_EQ(found, vmfs);
    EXPECT_TRUE(vmfs->IsVMWareEsxi());
    EXPECT_FALSE(boot->IsVMWareEsxi());

    // Labelled BHBOOT on a UEFI disk: the boot partition of a backup haven,
    // though without the haven before it only when not strict.
    EXPECT_EQ(disk->GetBhBootPart(false), boot);
    EXPECT_EQ(disk->GetBhBootPart(true), nullptr);
    EXPECT_EQ(m_man->GetComputer()->GetBhBootPart(false), boot);

    // The free space behind the partitions takes a new one.
    int resizable = 0;
    EXPECT_EQ(disk->CanCreateNewPart(&resizable), 1);

    // The temporary device goes on the formatted volume with the most room;
    // a refused volume is passed over.
    static std::vector<CPartition*> asked;
    asked.clear();
    TestLayers().createFileBlock = [](const char* name, CPartition* part,
                                      uint32_t* error) -> api::IDeviceRWBlock* {
        EXPECT_STREQ(name, "tmprwblk.bin");
        asked.push_back(part);
        *error = api::kEngNoFreeSpace;
        return nullptr;
    };
    EXPECT_EQ(m_man->GetComputer()->GetTmpPart(nullptr, 0, 1), boot);
    std::vector<CPartition*> excluded = {boot};
    EXPECT_EQ(m_man->GetComputer()->GetTmpPart(&excluded, 0, 1), nullptr);
    void* block = nullptr;
    m_man->GetComputer()->GetTmpRWBlock(nullptr, nullptr, &block, 1, 0);
    EXPECT_EQ(block, nullptr);
    ASSERT_EQ(asked.size(), 1u);
    EXPECT_EQ(asked[0], boot);
}

// The hybrid MBR against the GPT as the model builder reconciles them: the
// Boot Camp slots, an entry that mirrors nothing, an entry one sector short.
TEST_F(BootCampTest, ReconciliationWithTheHybridMbr) {
    ORV_REQUIRE_TOOL("sgdisk", "mkntfs", "ntfscp", "mkswap");
    const std::string image = MakeBootCamp();
    const std::string before = plat::testing::SparseSha256Of(image);
    {
        CDisk* disk = Build(image);
        ASSERT_NE(disk, nullptr);
        struct Slot {
            uint64_t start;
            uint8_t slot;
            uint8_t type;
            bool bootable;
        };
        const Slot slots[] = {{kEfiStart, 0, 0xEE, false},
                              {kMacStart, 1, 0xAF, false},
                              {kWinStart, 2, 0x07, true},
                              {kSwapStart, kNoSlot, 0x01, false}};
        for (const Slot& e : slots) {
            SCOPED_TRACE(e.start);
            CPartition* p = At(disk, e.start);
            ASSERT_NE(p, nullptr);
            EXPECT_EQ(p->GetSlotNumber(), e.slot);
            EXPECT_EQ(p->GetType(), e.type);
            EXPECT_EQ(p->IsBootable(), e.bootable);
            EXPECT_FALSE(p->IsError());
        }
        EXPECT_EQ(disk->GetActiveRetainedStart(), kWinStart);
        EXPECT_EQ(disk->GetActiveRetainedSize(), kWinSize);
    }
    EXPECT_EQ(plat::testing::SparseSha256Of(image), before);

    // Slot 4 mirrors nothing: it becomes an erroneous volume, and the swap
    // partition it overlaps is erroneous too; again, the same lists.
    PutMbrEntry(image, 3, 0, 0x83, uint32_t(kSwapStart + 2048), 4096);
    {
        CDisk* disk = Build(image);
        ASSERT_NE(disk, nullptr);
        auto shape = [&] {
            std::vector<std::string> out;
            for (CPartition* p : Used(disk)) {
                out.push_back(std::to_string(p->GetStart()) + "+" + std::to_string(p->GetSize()) +
                              (p->IsError() ? " error" : "") + " slot " +
                              std::to_string(p->GetSlotNumber()));
            }
            return out;
        };
        const std::vector<std::string> first = shape();
        const std::vector<std::string> wanted = {
            std::to_string(kEfiStart) + "+" + std::to_string(kEfiSize) + " slot 0",
            std::to_string(kMacStart) + "+" + std::to_string(kMacSize) + " slot 1",
            std::to_string(kWinStart) + "+" + std::to_string(kWinSize) + " slot 2",
            std::to_string(kSwapStart) + "+" + std::to_string(kSwapSize) + " error slot 7",
            std::to_string(kSwapStart + 2048) + "+4096 error slot 3",
        };
        EXPECT_EQ(first, wanted);
        EXPECT_EQ(disk->CorrectPartitionsListEx(), 0u);
        EXPECT_EQ(shape(), first);
        // A table holding erroneous entries is not written.
        CBaseObj::m_writeEnable = 1;
        TestLayers().lockFullDisk = &CountingClaim;
        EXPECT_EQ(disk->Commit(0, 0), api::kEngBadOpCode);
        CBaseObj::m_writeEnable = 0;
    }

    // The Windows entry ends one sector early: not matched, so an erroneous
    // volume of the entry's extent over the Windows partition, itself erroneous.
    PutMbrEntry(image, 3, 0, 0, 0, 0);
    PutMbrEntry(image, 2, 0x80, 0x07, uint32_t(kWinStart), uint32_t(kWinSize - 1));
    const std::string edited = plat::testing::SparseSha256Of(image);
    {
        CDisk* disk = Build(image);
        ASSERT_NE(disk, nullptr);
        std::vector<CPartition*> used = Used(disk);
        ASSERT_EQ(used.size(), 5u);
        CPartition* win = nullptr;
        CPartition* stray = nullptr;
        for (CPartition* p : used) {
            if (p->GetStart() == kWinStart) {
                (p->GetSize() == kWinSize ? win : stray) = p;
            }
        }
        ASSERT_TRUE(win && stray);
        EXPECT_EQ(win->GetSlotNumber(), kNoSlot);
        EXPECT_TRUE(win->IsError());
        EXPECT_EQ(stray->GetSize(), kWinSize - 1);
        EXPECT_EQ(stray->GetSlotNumber(), 2);
        EXPECT_TRUE(stray->IsError());
        EXPECT_FALSE(At(disk, kMacStart)->IsError());
    }
    EXPECT_EQ(plat::testing::SparseSha256Of(image), edited);
    EXPECT_EQ(m_devices.back()->writes, 0);
}

// The change the tests replay: the swap partition goes and Windows grows
// into its room; a mirrored partition changes, so both tables must follow.
uint32_t GrowWindows(CDisk* disk) {
    CPartition* win = nullptr;
    CPartition* swap = nullptr;
    for (CPartition* p = disk->GetFirstNotFreePartition(); p;
         p = disk->GetNextNotFreePartition(p)) {
        (p->GetStart() == kWinStart ? win : p->GetStart() == kSwapStart ? swap : p) = p;
    }
    if (win == nullptr || swap == nullptr) {
        return api::kEngPartNotValid;
    }
    uint32_t r = disk->DeletePartition(swap, 0, 0, 0);
    if (r == 0) {
        r = win->SetStartEnd(kWinStart, kSwapStart + kSwapSize - 1, 0);
    }
    return r != 0 ? r : disk->CorrectPartitionsList();
}

// Planning writes nothing; the same changes made for real leave a hybrid
// MBR in step with the GPT, as sgdisk and sfdisk read them.
TEST_F(BootCampTest, CommitKeepsTheHybridMbrInStep) {
    ORV_REQUIRE_TOOL("sgdisk", "sfdisk", "mkntfs", "ntfscp", "mkswap");
    const std::string image = MakeBootCamp();
    const std::string before = plat::testing::SparseSha256Of(image);
    TestLayers().lockFullDisk = &CountingClaim;
    TestLayers().unlockFullDisk = &CountingRelease;
    g_claims = g_releases = 0;
    g_claimAnswer = 1;

    CBaseObj::m_writeEnable = 0;
    CDisk* disk = BuildWithVolumes(image);
    ASSERT_NE(disk, nullptr);
    ASSERT_EQ(GrowWindows(disk), 0u);
    CPartition* extra = nullptr;
    ASSERT_EQ(disk->CreatePartition(0x83, 0, 8192, disk->GetLastPartition(), &extra, 1, 1, 0), 0u);
    EXPECT_EQ(disk->Commit(0, 0), 0u);
    EXPECT_EQ(m_devices.back()->writes, 0);
    EXPECT_EQ(g_claims, 0);
    EXPECT_EQ(plat::testing::SparseSha256Of(image), before);

    CBaseObj::m_writeEnable = 1;
    disk = BuildWithVolumes(image);
    ASSERT_NE(disk, nullptr);
    ASSERT_EQ(GrowWindows(disk), 0u);
    ASSERT_EQ(disk->Commit(0, 0), 0u);
    CBaseObj::m_writeEnable = 0;
    EXPECT_EQ(g_claims, 1);
    EXPECT_EQ(g_releases, 1);
    EXPECT_TRUE(VerifiesClean(image));
    const uint64_t winSize = kSwapStart + kSwapSize - kWinStart;
    const std::vector<TableRow> mbr = {{1, 1, kMacStart - 1, "ee", false},
                                       {2, kMacStart, kMacSize, "af", false},
                                       {3, kWinStart, winSize, "7", true}};
    EXPECT_EQ(MbrRows(image), mbr);
    const std::vector<TableRow> gpt = GptRows(image);
    ASSERT_EQ(gpt.size(), 3u);
    EXPECT_EQ(gpt[0], (TableRow{1, kEfiStart, kEfiSize, "EF00", false}));
    EXPECT_EQ(gpt[1], (TableRow{2, kMacStart, kMacSize, "AF00", false}));
    EXPECT_EQ(gpt[2], (TableRow{3, kWinStart, winSize, "0700", false}));
    // The volumes' data stayed where it was.
    std::string label;
    ASSERT_EQ(RunShellStdout("blkid -p -o value -s LABEL -O " + std::to_string(kWinStart * 512) +
                                 " " + Quote(image),
                             &label),
              0);
    EXPECT_EQ(label, "BOOTCAMP\n");

    // Read back, the model finds the layout it wrote.
    disk = Build(image);
    ASSERT_NE(disk, nullptr);
    ASSERT_EQ(Used(disk).size(), 3u);
    EXPECT_EQ(At(disk, kWinStart)->GetSize(), winSize);
    EXPECT_EQ(At(disk, kWinStart)->GetSlotNumber(), 2);
    EXPECT_TRUE(At(disk, kWinStart)->IsBootable());
}

// A device whose k-th write fails, for each k of the commit in turn: the
// commit answers the failure, and GPT and MBR still describe one layout,
// the old or the new; the same model commits again once the device works.
TEST_F(BootCampTest, FailedWriteOfAHybridCommitLeavesOneLayout) {
    ORV_REQUIRE_TOOL("sgdisk", "sfdisk", "mkntfs", "ntfscp", "mkswap");
    const std::string image = MakeBootCamp();
    const std::string pristine = m_dir / "pristine.img";
    ASSERT_EQ(RunShell("cp --sparse=always " + Quote(image) + " " + Quote(pristine)), 0);
    TestLayers().lockFullDisk = &CountingClaim;
    g_claimAnswer = 1;
    const std::vector<TableRow> oldGpt = GptRows(image);
    const std::vector<TableRow> oldMbr = MbrRows(image);
    ASSERT_EQ(oldGpt.size(), 4u);

    std::vector<TableRow> newGpt;
    std::vector<TableRow> newMbr;
    int total = -1;
    for (int k = 0; k < 64 && total < 0; ++k) {
        SCOPED_TRACE(k);
        ASSERT_EQ(RunShell("cp --sparse=always " + Quote(pristine) + " " + Quote(image)), 0);
        CBaseObj::m_writeEnable = 1;
        CDisk* disk = Build(image);
        ASSERT_NE(disk, nullptr);
        ASSERT_EQ(GrowWindows(disk), 0u);
        Device().writes = 0;
        Device().failAt = k;
        const uint32_t r = disk->Commit(0, 0);
        const int written = Device().writes;
        Device().failAt = -1;
        if (r == 0) {
            total = written;
        } else {
            EXPECT_LT(k, written);
        }
        const std::vector<TableRow> gpt = GptRows(image);
        const std::vector<TableRow> mbr = MbrRows(image);
        EXPECT_TRUE(VerifiesClean(image));
        if (r == 0 || k == 0) {
            // The first run that succeeds gives the new layout; k = 0 fails
            // at once and keeps the old.
            if (r == 0) {
                newGpt = gpt;
                newMbr = mbr;
            } else {
                EXPECT_EQ(gpt, oldGpt);
                EXPECT_EQ(mbr, oldMbr);
            }
        }
        const bool isOld = gpt == oldGpt && mbr == oldMbr;
        const bool isNew = gpt.size() == 3 && gpt[2].size == kSwapStart + kSwapSize - kWinStart &&
                           mbr.size() == 3 && mbr[2].size == gpt[2].size;
        EXPECT_TRUE(isOld || isNew)
            << ::testing::PrintToString(gpt) << " / " << ::testing::PrintToString(mbr);
        if (r != 0) {
            // The model still commits once the device works again.
            EXPECT_EQ(disk->Commit(0, 0), 0u);
            EXPECT_TRUE(VerifiesClean(image));
            EXPECT_EQ(GptRows(image).size(), 3u);
            EXPECT_EQ(MbrRows(image).size(), 3u);
        }
        CBaseObj::m_writeEnable = 0;
    }
    EXPECT_GT(total, 1);
    EXPECT_EQ(newGpt.size(), 3u);
    EXPECT_EQ(newMbr.size(), 3u);
}

// Bad requests are refused with their codes and write nothing.
TEST_F(BootCampTest, BadRequestsChangeNothing) {
    ORV_REQUIRE_TOOL("sgdisk", "mkntfs", "ntfscp", "mkswap");
    const std::string image = MakeBootCamp();
    const std::string before = plat::testing::SparseSha256Of(image);
    TestLayers().lockFullDisk = &CountingClaim;
    g_claimAnswer = 1;
    CBaseObj::m_writeEnable = 1;
    CDisk* disk = Build(image);
    ASSERT_NE(disk, nullptr);
    // The macOS entry goes from the model (not from the disk), leaving a
    // free block between EFI and Windows.
    ASSERT_EQ(disk->DeletePartition(At(disk, kMacStart), 0, 0, 0), 0u);
    CPartition* gap = disk->GetPartByAddress(kMacStart);
    CPartition* tail = disk->GetLastPartition();
    ASSERT_TRUE(gap != nullptr && gap->IsFreeSpace());
    ASSERT_TRUE(tail->IsFreeSpace());
    ASSERT_EQ(Used(disk).size(), 3u);
    const uint64_t disk_end = disk->GetSize();
    struct Case {
        const char* name;
        uint64_t start;
        uint64_t size;
        CPartition* block;
        uint32_t code;
    };
    const Case cases[] = {
        {"inside a partition", kWinStart + 2048, 4096, nullptr, api::kEngPartNotValid},
        {"past the disk's end", disk_end + 2048, 4096, nullptr, api::kEngPartNotValid},
        {"into the neighbour after", kMacStart, kMacSize + 8192, gap, api::kEngNoFreeSpace},
        {"no size", tail->GetStart(), 0, tail, api::kEngPartNotValid},
    };
    const size_t count = Used(disk).size();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        CPartition* made = nullptr;
        EXPECT_EQ(disk->CreatePartition(0x83, c.start, c.size, c.block, &made, 1, 0, 0), c.code);
        EXPECT_EQ(made, nullptr);
        EXPECT_EQ(Used(disk).size(), count);
    }
    // A handle that names no partition deletes nothing.
    uint32_t error = 0;
    CPartition* forged =
        GetStubObj<CPartition>(m_man.get(), 0x5EC0DE5EC0DEull, nullptr, &error, 0, nullptr);
    EXPECT_EQ(forged, nullptr);
    EXPECT_EQ(error, CBaseObj::kNotValid);
    EXPECT_EQ(disk->DeletePartition(forged, 0, 0, 0), api::kEngPartNotValid);
    EXPECT_EQ(Used(disk).size(), count);
    CBaseObj::m_writeEnable = 0;
    EXPECT_EQ(m_devices.back()->writes, 0);
    EXPECT_EQ(plat::testing::SparseSha256Of(image), before);
}

}  // namespace
