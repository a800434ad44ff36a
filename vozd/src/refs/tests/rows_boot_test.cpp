// The boot-sector test: every refusal with its message, in order, and the
// dump.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "vozd/src/refs/refs_boot.h"
#include "vozd/src/refs/tests/refs1_kit.h"

namespace {

using VOZD::RefsBoot;

// Serves both as the volume size in Sector and as the device size in the case table, so the
// unchanged sector fits its device exactly and one more sector is too many.
constexpr uint64_t kGiB = 1ull << 30;

// A sector as the 1.x formatter writes it for a 1 GiB volume, in a buffer
// large enough for any BootSize the cases set.
struct Sector {
    // Aligned for the 64-bit fields of the RefsBoot laid over it. The size matters because Seal
    // sums BootSize bytes, and one case sets that to 4096.
    alignas(8) uint8_t bytes[4096] = {};
    RefsBoot* boot() { return reinterpret_cast<RefsBoot*>(bytes); }

    // Seal comes last, since it sums the fields set before it and takes its length from BootSize.
    // Bytes 7 to 10 stay zero; the table shows that a set byte 10 is refused as a bad signature.
    // 128 sectors of 512 bytes make a 64 KiB cluster.
    Sector() {
        std::memcpy(bytes + 3, "ReFS", 4);
        std::memcpy(bytes + 0x10, "FSRS", 4);
        boot()->BootSize = 512;
        boot()->SectorsPerVolume = kGiB / 512;
        boot()->BytesPerSector = 512;
        boot()->SectorsPerCluster = 128;
        boot()->MajorVersion = 1;
        boot()->MinorVersion = 2;
        boot()->SerialNumber = 0x1122334455667788ull;
        Seal();
    }
    // Can be called again after any change: CheckSum leaves out the field it is stored in, so the
    // old value does not influence the new one.
    void Seal() { boot()->BootCheckSum = boot()->CheckSum(boot()->BootSize); }
};

struct BootCase {
    const char* name;
    std::function<void(Sector&)> change;  // applied, then resealed unless told
    // False where the stored checksum is itself the point of the case, as resealing would replace
    // it.
    bool reseal;
    // Passed to Check as its limit on BootSize, separate from the sector size that the boot sector
    // itself states.
    uint32_t maxBootSize;
    // The major version the caller requires, not the one in the sector.
    uint32_t major;
    bool accepted;
    const char* message;  // text found in the one message logged
};

TEST(RefsBootCheck, CasesInTestOrder) {
    // Numbers in the messages are hexadecimal: 87 appears as 57, 511 as 1ff and 1024 as 400. Each
    // refused case breaks one rule, and resealing keeps the checksum from being the reason. "boot
    // above sector" raises maxBootSize to 4096, because under a limit of 512 its BootSize of 1024
    // would be refused earlier, with the other message.
    const BootCase cases[] = {
        {"as formatted", [](Sector&) {}, true, 512, 1, true,
         "Boot is accepted as ReFs(1) of size 1.00 Gb"},
        {"ZUDI", [](Sector& s) { std::memcpy(s.bytes + 3, "ZUDI", 4); }, true, 512, 1, true,
         "accepted"},
        {"NTFS", [](Sector& s) { std::memcpy(s.bytes + 3, "NTFS", 4); }, true, 512, 1, false,
         "Primary Refs1: Invalid boot signature"},
        {"byte 10 set", [](Sector& s) { s.bytes[10] = 1; }, true, 512, 1, false,
         "Invalid boot signature"},
        {"BootSize 87", [](Sector& s) { s.boot()->BootSize = 87; }, true, 512, 1, false,
         "Invalid boot size 57"},
        {"BootSize 88", [](Sector& s) { s.boot()->BootSize = 88; }, true, 512, 1, true, "accepted"},
        {"BootSize 4096 on 512", [](Sector& s) { s.boot()->BootSize = 4096; }, true, 512, 1, false,
         "Invalid boot size 1000"},
        {"sector 511", [](Sector& s) { s.boot()->BytesPerSector = 511; }, true, 512, 1, false,
         "Invalid boot's bytes per sector 1ff"},
        {"sector 4097", [](Sector& s) { s.boot()->BytesPerSector = 4097; }, true, 512, 1, false,
         "Invalid boot's bytes per sector 1001"},
        {"sector 1000",
         [](Sector& s) {
             // A sector size need not be a power of two. The sector count is lowered to match,
             // 1073741 sectors of 1000 bytes, as the original count would exceed the device.
             s.boot()->BytesPerSector = 1000;
             s.boot()->SectorsPerVolume = kGiB / 1000;
         },
         true, 512, 1, true, "accepted"},
        {"boot above sector", [](Sector& s) { s.boot()->BootSize = 1024; }, true, 4096, 1, false,
         "Invalid bytes per boot 400, bytes per sector 200"},
        {"checksum", [](Sector& s) { s.boot()->BootCheckSum ^= 1; }, false, 512, 1, false,
         "Invalid boot checksum"},
        {"byte past BootSize not summed",
         [](Sector& s) {
             // The sum is taken over 256 bytes and byte 300 is changed afterwards. Were that byte
             // counted, the stored checksum would no longer match.
             s.boot()->BootSize = 256;
             s.Seal();
             s.bytes[300] = 0x5A;
         },
         false, 512, 1, true, "accepted"},
        {"larger than device", [](Sector& s) { s.boot()->SectorsPerVolume += 1; }, true, 512, 1,
         false, "RAW Primary Refs1: bytes per refs volume 40000200 > bytes per rw 40000000"},
        {"byte count wraps",
         [](Sector& s) {
             // 4096 times 2^52 is 2^64, which wraps to 0 in 64 bits and would seem to fit on any
             // device. The expected message shows the size held at the largest 64-bit value
             // instead.
             s.boot()->BytesPerSector = 4096;
             s.boot()->SectorsPerVolume = 1ull << 52;
         },
         true, 512, 1, false, "bytes per refs volume ffffffffffffffff"},
        {"cluster 0", [](Sector& s) { s.boot()->SectorsPerCluster = 0; }, true, 512, 1, false,
         "Invalid Sectors per cluster 0"},
        {"cluster 3", [](Sector& s) { s.boot()->SectorsPerCluster = 3; }, true, 512, 1, false,
         "Invalid Sectors per cluster 3"},
        {"cluster 1024", [](Sector& s) { s.boot()->SectorsPerCluster = 1024; }, true, 512, 1, false,
         "Invalid Sectors per cluster 400"},
        {"cluster 512", [](Sector& s) { s.boot()->SectorsPerCluster = 512; }, true, 512, 1, true,
         "accepted"},
        {"1.x minor 9", [](Sector& s) { s.boot()->MinorVersion = 9; }, true, 512, 1, true,
         "accepted"},
        {"1.x under 3.x", [](Sector& s) { s.boot()->MinorVersion = 9; }, true, 512, 3, false,
         "Primary Refs1: Unknown version of Refs: 1.9, required 3"},
        {"3.x", [](Sector& s) { s.boot()->MajorVersion = 3; }, true, 512, 3, true,
         "Boot is accepted as ReFs(3)"},
    };
    for (const BootCase& c : cases) {
        SCOPED_TRACE(c.name);
        // Fresh services for each case, because the test below counts the messages logged.
        refs1_test::EngineServices env;
        Sector sector;
        c.change(sector);
        if (c.reseal) {
            // Must follow the change, so that the checksum covers the altered fields.
            sector.Seal();
        }
        const uint64_t device = kGiB;
        EXPECT_EQ(sector.boot()->Check(device, c.maxBootSize, c.major, "Primary Refs1", env.log),
                  c.accepted);
        EXPECT_TRUE(env.Logged(c.message)) << env.Lines();
        // Only the first failing test speaks.
        EXPECT_EQ(env.capture.texts.size(), 1u) << env.Lines();
        // Without a log the answer is the same.
        EXPECT_EQ(sector.boot()->Check(device, c.maxBootSize, c.major, "Primary Refs1", nullptr),
                  c.accepted);
    }
}

// Random sectors in buffers of exactly the device's sector size: the test
// never reads past what the caller holds (the sanitizer watches), and a
// sector it accepts passes every rule.
TEST(RefsBootCheck, RandomSectorsStayInsideTheirBuffer) {
    // The fixed seed gives the same 4000 sectors on each run, so a failing round can be
    // reproduced.
    std::mt19937 random(101);
    int accepted = 0;
    for (int round = 0; round < 4000; ++round) {
        // One of 512, 1024, 2048 or 4096.
        const uint32_t sectorSize = 512u << (random() % 4);
        std::vector<uint8_t> bytes(sectorSize);
        for (auto& b : bytes) {
            b = uint8_t(random());
        }
        std::memcpy(bytes.data() + 3, round % 2 ? "ReFS" : "ZUDI", 4);
        // Left random, these bytes would have nearly every round refused at the signature, and the
        // later rules would hardly be reached.
        std::memset(bytes.data() + 7, 0, 4);
        auto* boot = reinterpret_cast<RefsBoot*>(bytes.data());
        // Half the rounds take any 16-bit value. The others start at the smallest accepted size
        // and run a little past the buffer: 88 to 599 for a 512-byte sector, so both sides of the
        // limit are met.
        boot->BootSize = uint16_t(random() % 2 ? random() % 0x10000 : 88 + random() % sectorSize);
        boot->BytesPerSector = random() % 2 ? uint32_t(random()) : 512u << (random() % 4);
        boot->SectorsPerCluster = 1u << (random() % 11);
        boot->SectorsPerVolume = random() % 2 ? uint64_t(random()) << (random() % 40) : 1000;
        boot->MajorVersion = uint8_t(1 + random() % 3);
        // CheckSum reads BootSize bytes, so the test itself may only seal when they lie inside the
        // buffer. About one round in four keeps its random checksum, to exercise that refusal too.
        if (boot->BootSize <= sectorSize && random() % 4 != 0) {
            boot->BootCheckSum = boot->CheckSum(boot->BootSize);
        }
        const uint64_t device = uint64_t(random()) << 12;
        if (boot->Check(device, sectorSize, 1, "Primary Refs1", nullptr)) {
            ++accepted;
            EXPECT_LE(boot->BootSize, boot->BytesPerSector);
            EXPECT_LE(uint64_t{boot->BytesPerSector} * boot->SectorsPerVolume, device);
            EXPECT_EQ(boot->MajorVersion, 1);
        }
    }
    // The expectations in the loop run only for accepted sectors; without one, the test would have
    // checked nothing there.
    EXPECT_GT(accepted, 0);
}

TEST(RefsBootCheck, ChecksumBounds) {
    Sector s;
    s.bytes[3] = 0x9C;
    // The length is an exclusive end counted from the start of the sector. Bytes 0 to 2 are zero
    // here, so length 3 gives 0 and length 4 adds byte 3 alone.
    EXPECT_EQ(s.boot()->CheckSum(0), 0);
    EXPECT_EQ(s.boot()->CheckSum(3), 0);
    EXPECT_EQ(s.boot()->CheckSum(4), 0x9C);
    // The checksum field itself never counts.
    const uint16_t before = s.boot()->CheckSum(512);
    // Bytes 0x16 and 0x17 are the stored checksum; flipping all their bits must leave the sum as
    // it was.
    s.bytes[0x16] ^= 0xFF;
    s.bytes[0x17] ^= 0xFF;
    EXPECT_EQ(s.boot()->CheckSum(512), before);
    // Rotate then add: two bytes 1, 1 give (1 ror 1) + 1 = 0x8001.
    Sector t;
    // Clears what the constructor wrote, leaving only the two bytes set next to contribute.
    std::memset(t.bytes, 0, sizeof(t.bytes));
    t.bytes[3] = 1;
    t.bytes[4] = 1;
    EXPECT_EQ(t.boot()->CheckSum(5), 0x8001);
}

TEST(RefsBootTrace, Dump) {
    refs1_test::EngineServices env;
    Sector s;
    // No reseal is needed: Trace is called directly here, without Check.
    s.boot()->VolumeFlags = 0x20;
    s.boot()->Trace(0x200000, 0, 512, "", "ro", 1, env.log);
    EXPECT_TRUE(env.Logged("===RefsBoot(1)->le at 0 ===")) << env.Lines();
    EXPECT_TRUE(env.Logged("Signature         : ReFS"));
    EXPECT_TRUE(env.Logged("RWBlocks          : 0x200000 x 0x200, , ro"));
    // 0x80 sectors of 0x200 bytes are 0x10000 bytes, printed as 64K.
    EXPECT_TRUE(env.Logged("SectorsPerCluster : 0x80, 64K"));
    EXPECT_TRUE(env.Logged("Last modified     : FSRS"));
    EXPECT_TRUE(env.Logged("Version           : 1.2"));
    EXPECT_TRUE(env.Logged("                  : 0x20"));

    refs1_test::EngineServices odd;
    // Byte 0x01 is not printable, so the signature is dumped as a number with its bytes in disk
    // order: 52, 25, 01, 53.
    std::memcpy(s.bytes + 3, "R%\x01S", 4);
    s.boot()->Trace(1, 1, 512, "", "rw", 3, odd.log);
    EXPECT_TRUE(odd.Logged("Signature         : 0x52250153")) << odd.Lines();
    // Has no expectation of its own: the call only has to return when there is no log.
    s.boot()->Trace(1, 1, 512, "", "rw", 3, nullptr);
}

}  // namespace
