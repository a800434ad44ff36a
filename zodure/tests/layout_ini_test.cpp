#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "core/api/result_codes.h"
#include "testing/tools.h"
#include "zodure/layout_ini.h"

namespace {

namespace fs = std::filesystem;

enum Where { kU8, kU32, kByteBit, kBits64, kBits32, kText };

// Every key as the settings file documents it: where its value lives, the
// default stored there and the default as a fresh file writes it.
struct KeyExpect {
    int32_t id;
    const char* key;
    Where where;
    uint32_t a;  // offset, or first bit of a word
    uint32_t b;  // bit of a byte, last bit of a word, or text field size
    uint64_t value;
    const char* text;
    const char* written;
};

const KeyExpect kKeys[] = {
    {1, "Use VSS <-> Hotbackup switch", kBits64, 12, 12, 1, nullptr, "on"},
    {2, "Use Syn VSS for multiple volumes", kBits64, 11, 11, 1, nullptr, "on"},
    {3, "Use VSS", kBits64, 10, 10, 1, nullptr, "on"},
    {4, "Hotbackup urgent data buffer size (2-256MB)", kU32, 12679, 0, 4u, nullptr, "4"},
    {5, "Hotbackup temporary drive", kBits64, 0, 4, 0, nullptr, "\"C\""},
    {6, "Hot processing", kBits64, 5, 7, 5, nullptr, "lockimpossible"},
    {7, "Logs directory (Linux)", kText, 568, 256, 0, "/", "\"/\""},
    {8, "Logs directory (MacOS)", kText, 312, 256, 0, "./", "\"./\""},
    {9, "Logs directory", kText, 56, 256, 0, "./", "\"./\""},
    {10, "Check archive integrity after backup", kBits64, 42, 42, 0, nullptr, "off"},
    {11, "Do not control archive integrity", kByteBit, 37, 1, 0, nullptr, "off"},
    {12, "Do not backup archive files", kBits64, 20, 20, 1, nullptr, "on"},
    {13, "Close progress dialog automatically", kU8, 53, 0, 0, nullptr, "off"},
    {14, "Scripts progress windows graphic style", kU8, 13526, 0, 0, nullptr, "Veridan"},
    {15, "Virtual operations", kU8, 17, 0, 2, nullptr, "Smart"},
    {16, "Encryption method (Veridan/AES-128/AES-192/AES-256)", kU8, 13522, 0, 1, nullptr,
     "Veridan"},
    {17, "Compression level", kU8, 6, 0, 10, nullptr, "Normal"},
    {18, "Best Compression level (2-9)", kU8, 11126, 0, 2u, nullptr, "2"},
    {19, "CHS Mode", kU8, 6747, 0, 0, nullptr, "Auto"},
    {20, "Operate over CHS", kBits64, 17, 17, 1, nullptr, "on"},
    {21, "Inherit Geometry", kBits64, 13, 13, 1, nullptr, "on"},
    {22, "Manual Cylinder Size", kU32, 6748, 0, 255u, nullptr, "255"},
    {23, "Manual Track Size", kU32, 6752, 0, 63u, nullptr, "63"},
    {24, "Surface test", kU8, 0, 0, 0, nullptr, "None"},
    {25, "1-based numeration of hard disks", kU8, 20, 0, 0, nullptr, "off"},
    {26, "Disable FDisk log", kBits64, 38, 38, 0, nullptr, "off"},
    {27, "Fail safe mode (On/Off/Powerloss)", kU8, 16, 0, 1, nullptr, "On"},
    {28, "Convert FAT16 to FAT32 automatically", kU8, 24, 0, 1, nullptr, "on"},
    {29, "Enable FAT32 partitions greater than 32GB", kBits64, 43, 43, 0, nullptr, "off"},
    {30, "Enable S.M.A.R.T status check of hard disks before apply", kBits64, 44, 44, 0, nullptr,
     "off"},
    {31, "Do not ask volume label to delete partition", kU8, 7, 0, 0, nullptr, "off"},
    {32, "Try to access non-BIOS cylinders", kU8, 5, 0, 0, nullptr, "off"},
    {33, "Do not auto correct partitions ID", kBits64, 31, 31, 0, nullptr, "off"},
    {34, "Do not hide target primary partitions after copy/restore", kU8, 4, 0, 1, nullptr, "on"},
    {35, "Do not create link for target volume in source bcd after copy/restore", kBits64, 63, 63,
     0, nullptr, "off"},
    {36, "Copy all sectors 1:1", kU8, 2, 0, 0, nullptr, "off"},
    {37, "HDD raw copy", kBits64, 14, 14, 0, nullptr, "off"},
    {38, "Verify data written", kU8, 1, 0, 0, nullptr, "off"},
    {39, "Bootable backup", kU8, 1593, 0, 0, nullptr, "no"},
    {40, "Bootable backup ISO", kText, 1594, 256, 0, "bootcd.iso", "\"bootcd.iso\""},
    {41, "ISO directory", kText, 1850, 256, 0, "./", "\"./\""},
    {42, "Notification mail sending way (bo/smtp)", kBits32, 16, 16, 0, nullptr, "bo"},
    {43, "Report generator data directory", kText, 824, 256, 0, "./resource", "\"./resource\""},
    {44, "DVD maximum size (MB)", kU32, 2106, 0, 4294967295u, nullptr, "4294967295"},
    {45, "DVD reserved size (MB)", kU32, 2110, 0, 200u, nullptr, "200"},
    {46, "Fragment size to write backup file (Bytes)", kU32, 25, 0, 0u, nullptr, "0"},
    {47, "Fragment size to write backup file to ftp (Bytes)", kU32, 33, 0, 1048576u, nullptr,
     "1048576"},
    {48, "Fragment size to write backup file to sftp (Bytes)", kU32, 29, 0, 32512u, nullptr,
     "32512"},
    {49, "Burn entire disc", kU8, 2114, 0, 0, nullptr, "off"},
    {50, "Logs write mode", kU8, 54, 0, 3, nullptr, "Operation"},
    {51, "EPRs order as list", kBits64, 9, 9, 1, nullptr, "on"},
    {52, "EPR to cylinder start", kBits64, 18, 18, 1, nullptr, "on"},
    {53, "Faked First EPR", kBits64, 19, 19, 1, nullptr, "on"},
    {54, "EPR Offset (Sectors)", kU32, 11127, 0, 0u, nullptr, "0"},
    {55, "Auto restore logical", kBits64, 16, 16, 0, nullptr, "off"},
    {56, "Round over 8GB CHS", kBits64, 21, 21, 1, nullptr, "on"},
    {57, "Write partitions list to MBR directly", kBits64, 22, 22, 0, nullptr, "off"},
    {58, "PRODUCT_NAME", kText, 2115, 256, 0, "Disk Utility", "\"Disk Utility\""},
    {59, "SHORT_NAME", kText, 2371, 256, 0, "Disk Utility", "\"Disk Utility\""},
    {60, "SHORTEST_NAME", kText, 2627, 256, 0, "Disk Utility", "\"Disk Utility\""},
    {61, "VENDOR_NAME", kText, 2883, 256, 0, "ISV", "\"ISV\""},
    {62, "BIOS_NAME", kText, 3139, 256, 0, "", "\"\""},
    {63, "PHONE_NUMBER", kText, 3395, 256, 0, "", "\"\""},
    {64, "COPYRIGHT_STRING", kText, 3651, 256, 0, "", "\"\""},
    {65, "HELP_FILE_NAME", kText, 3907, 256, 0, "", "\"\""},
    {66, "RKEY_NAME", kText, 4163, 256, 0, "", "\"\""},
    {67, "HOME_PAGE", kText, 4419, 256, 0, "", "\"\""},
    {68, "PRODUCT_PAGE", kText, 4675, 256, 0, "", "\"\""},
    {69, "SUPPORT_KNOWLEDGE_BASE", kText, 4931, 256, 0, "", "\"\""},
    {70, "UPDATE_PAGE", kText, 5187, 256, 0, "", "\"\""},
    {72, "VIF_DIR_NAME", kText, 5699, 256, 0, "", "\"\""},
    {73, "LOGS_EMAIL", kText, 5955, 256, 0, "", "\"\""},
    {74, "Set image file names automatically", kU8, 6211, 0, 1, nullptr, "on"},
    {75, "Enable image split", kU8, 6212, 0, 1, nullptr, "on"},
    {76, "Image split size (MB)", kU32, 6213, 0, 4000u, nullptr, "4000"},
    {77, "CDR buffer size (MB)", kU32, 6221, 0, 0u, nullptr, "0"},
    {78, "Verify after burn", kU8, 6225, 0, 0, nullptr, "off"},
    {79, "CDR recording speed", kU32, 6226, 0, 0u, nullptr, "0"},
    {80, "Archive directory disabled", kU8, 6230, 0, 0, nullptr, "off"},
    {81, "Archive directory location", kText, 6231, 256, 0, "", "\"\""},
    {82, "Archive directory name", kText, 6487, 256, 0, "arcdir", "\"arcdir\""},
    {83, "Default wipe method", kU32, 6743, 0, 0u, nullptr, "0"},
    {84, "Action codes flags", kText, 8048, 2048, 0, "", "\"\""},
    {85, "P2V database config path", kText, 11399, 256, 0, "p2vdb.xml", "\"p2vdb.xml\""},
    {86, "P2V additional drivers path", kText, 11911, 256, 0, "", "\"\""},
    {87, "P2V configuration file path", kText, 11655, 256, 0, "viewlog.dat", "\"viewlog.dat\""},
    {88, "VSR reboot os type", kText, 10096, 256, 0, "VSR_OS_LINUX", "\"VSR_OS_LINUX\""},
    {89, "VSR boot os type", kText, 10352, 256, 0, "VSR_OS_ALL", "\"VSR_OS_ALL\""},
    {90, "VSR source iso path (bootcd)", kText, 10608, 256, 0, "../ISO/bootcd.iso",
     "\"../ISO/bootcd.iso\""},
    {91, "VSR source iso path (winpe)", kText, 10864, 256, 0, "../ISO/winpe_bootcd.iso",
     "\"../ISO/winpe_bootcd.iso\""},
    {92, "Maximum drives to show", kU32, 11120, 0, 0u, nullptr, "0"},
    {93, "Create 8.3 names", kU8, 11124, 0, 0, nullptr, "off"},
    {94, "Increment serial number", kU8, 11125, 0, 0, nullptr, "off"},
    {95, "Do not correct boot.ini files", kBits64, 34, 34, 0, nullptr, "off"},
    {96, "Do not correct bcd files", kBits64, 35, 35, 0, nullptr, "off"},
    {97, "Write logs into Bluescrn", kU32, 11131, 0, 0, nullptr, "off"},
    {98, "Bluescrn autotest mode", kByteBit, 37, 0, 0, nullptr, "off"},
    {99, "Show Playout option in backup dialog", kU32, 11135, 0, 0, nullptr, "off"},
    {100, "Set Vista NTFS bootcode", kU32, 11139, 0, 1, nullptr, "on"},
    {101, "Universal Restore Hal Type (2k/xp/2k3)", kText, 11143, 256, 0, "Old", "\"Old\""},
    {102, "Universal Restore", kBits64, 24, 24, 0, nullptr, "off"},
    {103, "BHFS signature", kBits64, 25, 25, 1, nullptr, "on"},
    {104, "Treat BH as usual volume during Backup and Restore", kBits64, 26, 26, 0, nullptr, "off"},
    {105, "Analyse sector backup for FB increment", kBits64, 27, 27, 0, nullptr, "off"},
    {106, "Use safe defragmentation", kBits64, 28, 28, 1, nullptr, "on"},
    {107, "Nobuffering backup mode", kBits64, 29, 29, 0, nullptr, "off"},
    {108, "File write cache size (MB)", kU8, 13528, 0, 0u, nullptr, "4"},
    {109, "Restore Wizard auto select disk archive image on media", kBits32, 10, 10, 0, nullptr,
     "off"},
    {110, "Restore Wizard search disk archive images only", kBits32, 9, 9, 0, nullptr, "off"},
    {111, "Restore Wizard search archive images", kBits32, 8, 8, 0, nullptr, "off"},
    {112, "Restore Wizard Advanced Mode disable", kBits32, 7, 7, 0, nullptr, "off"},
    {113, "Restore Wizard Advanced Mode", kBits32, 6, 6, 0, nullptr, "off"},
    {114, "Transfer Wizard Archive Mode", kBits32, 5, 5, 0, nullptr, "off"},
    {115, "Restore to itself", kBits64, 30, 30, 0, nullptr, "off"},
    {116, "Enable uninterrupted resize/move gpt dynamic volumes", kBits64, 32, 32, 0, nullptr,
     "off"},
    {117, "Enable NTFS hot expand", kBits64, 33, 33, 1, nullptr, "on"},
    {118, "Safe mode type (BluescrnOrVsr/VsrOrBluescrn/Bluescrn/Vsr/Off)", kBits64, 58, 60, 0,
     nullptr, "BluescrnOrVsr"},
    {119, "Dedup database UNC password", kText, 13489, 33, 0, "", "\"\""},
    {120, "Dedup database UNC username", kText, 13212, 277, 0, "", "\"\""},
    {121, "Dedup database compression level (None/Fast/Normal/Best)", kU8, 12699, 0, 2, nullptr,
     "Normal"},
    {122, "Dedup database data path", kText, 12956, 256, 0, "dedup_data", "\"dedup_data\""},
    {123, "Dedup database file path", kText, 12700, 256, 0, "dedup_base.bin", "\"dedup_base.bin\""},
    {124, "Dedup blocks per data file (16-4096)", kU32, 12695, 0, 2048u, nullptr, "2048"},
    {125, "Dedup block size (KB)", kU32, 12691, 0, 512u, nullptr, "512"},
    {126, "Update dedup database during Backup virtual for system partitions only", kBits32, 15, 15,
     0, nullptr, "off"},
    {127, "Update dedup database during Backup virtual", kBits32, 14, 14, 0, nullptr, "off"},
    {128, "Use dedup technology during Backup and Restore virtual", kBits32, 13, 13, 0, nullptr,
     "off"},
    {129, "Empty disks initialization mode (Off/Mbr/Gpt)", kU8, 12690, 0, 0, nullptr, "Off"},
    {130, "Fault tolerant mode enabled", kBits64, 39, 39, 0, nullptr, "off"},
    {131, "Use raw data process for OEM partitions", kBits64, 40, 40, 0, nullptr, "off"},
    {132, "Rearrange partitions in GPT on commit", kBits64, 41, 41, 0, nullptr, "off"},
    {133, "Auto dump FS on Check FS error", kBits64, 37, 37, 1, nullptr, "on"},
    {134, "Check FS integrity policy (Always/Once/Never)", kBits64, 45, 47, 1, nullptr, "Once"},
    {135, "Disk partitions alignment mode (Legacy/Vista/Inheritance)", kBits64, 48, 50, 1, nullptr,
     "Vista"},
    {136, "Enable VSS logging", kBits64, 51, 51, 1, nullptr, "on"},
    {137, "Show check FS minor errors", kBits64, 53, 53, 0, nullptr, "off"},
    {138, "QXD network access", kBits64, 62, 62, 0, nullptr, "off"},
    {139, "Show QXD drives", kBits64, 54, 54, 0, nullptr, "off"},
    {140, "Use raw data process for unsupported partitions", kBits64, 55, 55, 1, nullptr, "on"},
    {141, "Enable move for unsupported partitions", kBits64, 56, 56, 0, nullptr, "off"},
    {142, "Enable resize for unsupported partitions", kBits64, 57, 57, 0, nullptr, "off"},
    {143, "OEM partitions possible types", kText, 12167, 256, 0, "0xDE,0x12,0x84,0xA0,0xFE,0x0A",
     "\"0xDE,0x12,0x84,0xA0,0xFE,0x0A\""},
    {144, "Partitions generic types", kText, 12423, 256, 0,
     "0x01,0x02,0x04,0x05,0x06,0x07,0x0B,0x0C,0x0E,0x0F,0x27,0x82,0x83,0xAB,0xAF,0xBC,0xFF",
     "\"0x01,0x02,0x04,0x05,0x06,0x07,0x0B,0x0C,0x0E,0x0F,0x27,0x82,0x83,0xAB,0xAF,0xBC,0xFF\""},
    {145, "Forbid CHS addresses in MBR", kBits64, 23, 23, 0, nullptr, "off"},
    {146, "Sector diff method (Metadata/Volume/Files/Ite/Hash)", kU8, 12683, 0, 0, nullptr,
     "Metadata"},
    {147, "File diff method (Metadata/Files)", kU8, 12684, 0, 0, nullptr, "Metadata"},
    {148, "Hash calculation policy (Custom/CustomAndVss/All)", kU8, 13523, 0, 0, nullptr, "Custom"},
    {149, "Raw process unknown volumes during Backup and Restore virtual (Always/Ask/Never)", kU8,
     12685, 0, 0, nullptr, "Ask"},
    {150, "Migrate to all disks", kBits64, 61, 61, 0, nullptr, "off"},
    {151, "Allow partitions to overlap disk end", kBits32, 0, 0, 0, nullptr, "off"},
    {152, "VSS tracing level (Brief/Trace)", kU8, 12687, 0, 0, nullptr, "Brief"},
    {153, "CMG tracing level (Brief/Trace/Debug/Debug2/Debug3)", kU8, 13525, 0, 0, nullptr,
     "Brief"},
    {154, "ITE tracing level (Brief/Trace/Debug/Debug2/Debug3)", kU8, 13527, 0, 0, nullptr,
     "Brief"},
    {155, "VOZ tracing level (Brief/Trace/Debug/Debug2/Debug3)", kU8, 12688, 0, 0, nullptr,
     "Brief"},
    {157, "Enable EFI fix-up for target disk", kBits32, 1, 1, 0, nullptr, "off"},
    {158, "Show storage space pool disks", kU8, 38, 0, 0, nullptr, "off"},
    {159, "Do not wait volume automount (winpe)", kBits64, 36, 36, 0, nullptr, "off"},
    {160, "VD Container default vendor (vvhd/vmdk/vhd/vhdx)", kU8, 12689, 0, 0, nullptr, "vvhd"},
    {161, "Aggregate logs in global log file(On/Off)", kU8, 55, 0, 1, nullptr, "on"},
    {162, "Enable HFS+ freeze on Mac(On/Off)", kBits32, 21, 21, 1, nullptr, "on"},
    {163, "Enable predefined system excludes on Mac(On/Off)", kBits32, 22, 22, 1, nullptr, "on"},
    {164, "Check OS volume's file system with system utility on Mac(On/Off)", kBits32, 23, 23, 1,
     nullptr, "on"},
    {165, "NTFS shrink reserves free space(On/Off)", kBits32, 24, 24, 1, nullptr, "on"},
    {166, "Use livefs (Lockimpossible/Always/Never)", kBits32, 2, 3, 0, nullptr, "lockimpossible"},
    {167, "Notification mail CA file", kText, 13529, 256, 0, "", "\"\""},
};

const KeyExpect& Expect(int32_t id) {
    for (const KeyExpect& e : kKeys) {
        if (e.id == id) {
            return e;
        }
    }
    ADD_FAILURE() << "no key " << id;
    return kKeys[0];
}

uint64_t WordMask(const KeyExpect& e) {
    const uint32_t width = e.b - e.a + 1;
    return width == 64 ? ~uint64_t(0) : (uint64_t(1) << width) - 1;
}

uint64_t Get(const t_Layout__& rec, const KeyExpect& e) {
    switch (e.where) {
        case kU8:
            return rec.u8(e.a);
        case kU32:
            return rec.u32(e.a);
        case kByteBit:
            return (rec.u8(e.a) >> e.b) & 1;
        case kBits64:
            return (rec.u64(layout::kOffOptions64) >> e.a) & WordMask(e);
        case kBits32:
            return (rec.u32(layout::kOffOptions32) >> e.a) & WordMask(e);
        case kText:
            break;
    }
    ADD_FAILURE() << "key " << e.id << " is a text";
    return 0;
}

void Put(t_Layout__& rec, const KeyExpect& e, uint64_t v) {
    switch (e.where) {
        case kU8:
            rec.set_u8(e.a, uint8_t(v));
            break;
        case kU32:
            rec.set_u32(e.a, uint32_t(v));
            break;
        case kByteBit:
            rec.set_u8(e.a, uint8_t((rec.u8(e.a) & ~(1u << e.b)) | (v & 1) << e.b));
            break;
        case kBits64: {
            const uint64_t m = WordMask(e) << e.a;
            const uint64_t w = rec.u64(layout::kOffOptions64);
            rec.set_u64(layout::kOffOptions64, (w & ~m) | ((v << e.a) & m));
            break;
        }
        case kBits32: {
            const uint32_t m = uint32_t(WordMask(e) << e.a);
            const uint32_t w = rec.u32(layout::kOffOptions32);
            rec.set_u32(layout::kOffOptions32, (w & ~m) | (uint32_t(v << e.a) & m));
            break;
        }
        case kText:
            std::memset(rec.raw + e.a, 0, e.b);
            std::memcpy(rec.raw + e.a, e.text, std::strlen(e.text));
            break;
    }
}

// The whole text field as expected: the text, then zeros to the field's end.
std::string Field(const std::string& text, size_t size) {
    std::string f = text;
    f.resize(size, '\0');
    return f;
}

std::string FieldOf(const t_Layout__& rec, const KeyExpect& e) {
    return std::string(reinterpret_cast<const char*>(rec.raw + e.a), e.b);
}

std::unique_ptr<t_Layout__> Filled(uint8_t byte) {
    auto rec = std::make_unique<t_Layout__>();
    std::memset(rec->raw, byte, t_Layout__::kSize);
    return rec;
}

// The defaults built from the documented table alone, reserved bytes zero.
std::unique_ptr<t_Layout__> ExpectedDefaults() {
    auto rec = Filled(0);
    for (const KeyExpect& e : kKeys) {
        Put(*rec, e, e.value);
    }
    rec->set_u8(layout::kOffRetainedEntries, 4);
    return rec;
}

bool SameBytes(const t_Layout__& a, const t_Layout__& b) {
    return std::memcmp(a.raw, b.raw, t_Layout__::kSize) == 0;
}

// First differing offset, for readable failures.
std::string FirstDifference(const t_Layout__& a, const t_Layout__& b) {
    for (size_t i = 0; i < t_Layout__::kSize; ++i) {
        if (a.raw[i] != b.raw[i]) {
            return "offset " + std::to_string(i) + ": " + std::to_string(a.raw[i]) + " vs " +
                   std::to_string(b.raw[i]);
        }
    }
    return "none";
}

std::vector<std::string> Lines(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
        lines.push_back(line);
    }
    return lines;
}

class LayoutFile : public ::testing::Test {
protected:
    void SetUp() override {
        m_dir = m_temp.path();
        ASSERT_FALSE(m_dir.empty());
    }
    void TearDown() override {
        std::error_code ec;
        fs::permissions(m_dir, fs::perms::owner_all, fs::perm_options::add, ec);
    }

    std::string Path(const std::string& name = "layout.ini") const { return m_dir + "/" + name; }

    static void Write(const std::string& path, const std::string& content) {
        std::ofstream out(path, std::ios::binary | std::ios::trunc);
        out << content;
        ASSERT_TRUE(out.good()) << path;
    }
    static std::string Read(const std::string& path) {
        std::ifstream in(path, std::ios::binary);
        std::ostringstream s;
        s << in.rdbuf();
        return s.str();
    }
    std::vector<std::string> DirEntries() const {
        std::vector<std::string> names;
        for (const auto& entry : fs::directory_iterator(m_dir)) {
            names.push_back(entry.path().filename().string());
        }
        return names;
    }

    uint32_t LoadText(const std::string& content, t_Layout__& rec) {
        Write(Path(), content);
        return LoadLayoutIni(Path().c_str(), &rec);
    }
    // The value the saved file gives key id.
    std::string SavedValue(const t_Layout__& rec, int32_t id) {
        EXPECT_EQ(SaveLayoutIni(Path().c_str(), &rec, false), 0u);
        const std::string prefix = std::string(Expect(id).key) + " = ";
        for (const std::string& line : Lines(Read(Path()))) {
            if (line.compare(0, prefix.size(), prefix) == 0) {
                return line.substr(prefix.size());
            }
        }
        ADD_FAILURE() << "no line for key " << id;
        return {};
    }

    plat::testing::TempDir m_temp;
    std::string m_dir;
};

TEST(LayoutKeys, EveryKeyHasItsTextAndDefault) {
    ASSERT_EQ(std::size(kKeys), layout::kKeyCount);
    auto rec = Filled(0xCD);
    SetLayoutDefaults(rec.get());
    for (size_t i = 0; i < layout::kKeyCount; ++i) {
        const KeyExpect& e = kKeys[i];
        SCOPED_TRACE("key " + std::to_string(e.id));
        EXPECT_EQ(LAYOUT_INI_KEYS[i].id, e.id);
        EXPECT_STREQ(get_next_layout_item_by_key(e.id), e.key);
        if (e.where == kText) {
            EXPECT_EQ(FieldOf(*rec, e), Field(e.text, e.b));
        } else {
            EXPECT_EQ(Get(*rec, e), e.value);
        }
    }
    for (int32_t unassigned : {0, 71, 156, 168, -1}) {
        EXPECT_STREQ(get_next_layout_item_by_key(unassigned), "") << unassigned;
    }
    // Reserved bytes and bits stay zero; the retained-entry count is 4.
    EXPECT_TRUE(SameBytes(*rec, *ExpectedDefaults())) << FirstDifference(*rec, *ExpectedDefaults());
    // The option words as other components know them.
    EXPECT_EQ(rec->u64(layout::kOffOptions64), 0x892022123e3ea0u);
    EXPECT_EQ(rec->u32(layout::kOffOptions32), 0x01E00000u);
    EXPECT_EQ(rec->u8(layout::kOffRetainedEntries), 4);
}

TEST_F(LayoutFile, MissingFileGivesDefaultsAndAFreshFileHoldsEveryKey) {
    auto rec = Filled(0xAB);
    EXPECT_EQ(LoadLayoutIni(Path().c_str(), rec.get()), kLayoutErrOpen);
    EXPECT_TRUE(SameBytes(*rec, *ExpectedDefaults())) << FirstDifference(*rec, *ExpectedDefaults());

    // The mode is owner-only whatever the umask.
    const mode_t old = umask(0277);
    const uint32_t rc = SaveLayoutIni(Path().c_str(), rec.get(), false);
    umask(old);
    ASSERT_EQ(rc, 0u);
    struct stat st;
    ASSERT_EQ(stat(Path().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    EXPECT_EQ(DirEntries(), std::vector<std::string>{"layout.ini"});

    const std::string text = Read(Path());
    ASSERT_FALSE(text.empty());
    EXPECT_EQ(text.back(), '\n');
    const std::vector<std::string> lines = Lines(text);
    ASSERT_EQ(lines.size(), 165u);
    EXPECT_EQ(lines.front(), "Notification mail CA file = \"\"");
    EXPECT_EQ(lines.back(), "Use VSS <-> Hotbackup switch = on");
    for (size_t i = 0; i < lines.size(); ++i) {
        const KeyExpect& e = kKeys[layout::kKeyCount - 1 - i];
        EXPECT_EQ(lines[i], std::string(e.key) + " = " + e.written);
    }

    // Read back, the record is the defaults but for key 108, whose 0 is
    // written as 4.
    auto again = Filled(0xAB);
    EXPECT_EQ(LoadLayoutIni(Path().c_str(), again.get()), 0u);
    auto expected = ExpectedDefaults();
    expected->set_u8(13528, 4);
    EXPECT_TRUE(SameBytes(*again, *expected)) << FirstDifference(*again, *expected);
}

// A value of each kind unlike its default, as long as its field allows.
std::unique_ptr<t_Layout__> NonDefaultRecord() {
    auto rec = Filled(0);
    SetLayoutDefaults(rec.get());
    for (const KeyExpect& e : kKeys) {
        const layout::KeyRow& row = *layout::FindKey(e.id);
        switch (row.form) {
            case layout::Form::kSwitch:
                Put(*rec, e, e.value ? 0 : 1);
                break;
            case layout::Form::kNumber:
                if (row.hasRange) {
                    Put(*rec, e, row.hi - 1);
                } else {
                    Put(*rec, e,
                        e.where == kU8 ? uint8_t(e.value + 77) : uint32_t(e.value + 123457));
                }
                break;
            case layout::Form::kWord:
                for (const layout::WordItem& w : row.words->write) {
                    if (w.value != e.value) {
                        Put(*rec, e, w.value);
                        break;
                    }
                }
                break;
            case layout::Form::kDrive:
                Put(*rec, e, 30);  // "a"; the hot-processing key moves off 5 to another "on" mode
                break;
            case layout::Form::kText: {
                // Blanks, quotes and "=" inside, and every other key filled to
                // the brim.
                std::string t = " k" + std::to_string(e.id) + " \"q\" = x\t";
                if (e.id % 2 == 0 || e.id == 84) {
                    while (t.size() < row.maxLen) {
                        t += char('a' + t.size() % 26);
                    }
                }
                t.resize(std::min<size_t>(t.size(), row.maxLen));
                std::memset(rec->raw + e.a, 0, e.b);
                std::memcpy(rec->raw + e.a, t.data(), t.size());
                break;
            }
        }
    }
    return rec;
}

TEST_F(LayoutFile, WriteThenReadKeepsEveryNonDefaultValue) {
    auto rec = NonDefaultRecord();
    ASSERT_NE(Get(*rec, Expect(6)), 5u);
    ASSERT_EQ(std::strlen(rec->text(layout::kOffActionCodes)), 2047u);
    ASSERT_EQ(SaveLayoutIni(Path().c_str(), rec.get(), true), 0u);
    auto back = Filled(0xAB);
    ASSERT_EQ(LoadLayoutIni(Path().c_str(), back.get()), 0u);
    EXPECT_TRUE(SameBytes(*back, *rec)) << FirstDifference(*back, *rec);
    // Saving what was read gives the same file.
    const std::string first = Read(Path());
    ASSERT_EQ(SaveLayoutIni(Path().c_str(), back.get(), false), 0u);
    EXPECT_EQ(Read(Path()), first);
}

struct SyntaxCase {
    const char* content;
    uint32_t rc;
    int bit;  // of the 64-bit option word
    uint64_t expected;
};

TEST_F(LayoutFile, LineSyntaxAndSwitchValues) {
    const SyntaxCase cases[] = {
        {"Use VSS = off\n", 0, 10, 0},
        {"USE VSS = off\n", 0, 10, 0},
        {"use vss\t \t=  \toff\n", 0, 10, 0},
        {"Use VSS=off", 0, 10, 0},  // no LF at the end
        {"Use VSS = off\r\n", 0, 10, 0},
        {"Use VSS = off \t\r\n", 0, 10, 0},
        {" Use VSS = off\n", kLayoutErrBadParam, 10, 1},  // a leading blank names no key
        {"Use VSSX = off\n", kLayoutErrBadParam, 10, 1},
        {"Use VSS off\n", kLayoutErrBadParam, 10, 1},
        {"Use VSS = off\nUse VSS = on\n", 0, 10, 1},  // the last line wins
        {"Use VSS = on\nUse VSS = off\n", 0, 10, 0},
        {"[Engine]\n# Use VSS = off\n; note = x\nUse VSS = off\n", 0, 10, 0},
        {"[Engine]\n# comment\n", kLayoutErrBadParam, 10, 1},
        {"Use VSS = yes\n", 0, 10, 0},
        {"Use VSS = 1\n", 0, 10, 0},
        {"Use VSS = true\n", 0, 10, 0},
        {"Use VSS =\n", 0, 10, 0},
        {"Check archive integrity after backup = On\n", 0, 42, 1},
        {"Check archive integrity after backup = ON\n", 0, 42, 1},
        {"Check archive integrity after backup = only\n", 0, 42, 1},
        {"Check archive integrity after backup = off\n", 0, 42, 0},
        // The first "=" splits; "=" in the value is the value's.
        {"Use VSS = on = off\n", 0, 10, 1},
    };
    for (const SyntaxCase& c : cases) {
        SCOPED_TRACE(c.content);
        auto rec = Filled(0xAB);
        EXPECT_EQ(LoadText(c.content, *rec), c.rc);
        EXPECT_EQ((rec->u64(layout::kOffOptions64) >> c.bit) & 1, c.expected);
    }
}

TEST_F(LayoutFile, SwitchesInBytesAndWideFields) {
    auto rec = Filled(0);
    ASSERT_EQ(LoadText("Do not control archive integrity = on\n"
                       "Bluescrn autotest mode = on\n"
                       "Set Vista NTFS bootcode = off\n"
                       "Write logs into Bluescrn = on\n"
                       "Aggregate logs in global log file(On/Off) = off\n",
                       *rec),
              0u);
    EXPECT_EQ(rec->u8(layout::kOffOptionBits), 3);
    EXPECT_EQ(rec->u32(11139), 0u);
    EXPECT_EQ(rec->u32(11131), 1u);
    EXPECT_EQ(rec->u8(layout::kOffAggregateLogs), 0);
    // A 32-bit switch is written from its low byte alone.
    rec->set_u32(11131, 0x100);
    rec->set_u32(11135, 0x101);
    EXPECT_EQ(SavedValue(*rec, 97), "off");
    EXPECT_EQ(SavedValue(*rec, 99), "on");
}

struct NumberCase {
    const char* line;
    uint32_t off;
    int width;
    uint32_t expected;
};

TEST_F(LayoutFile, NumberRules) {
    const std::string zeros259(259, '0');
    const std::string cut = "Manual Cylinder Size = " + zeros259 + "7\n";
    const NumberCase cases[] = {
        {"Hotbackup urgent data buffer size (2-256MB) = 1\n", 12679, 4, 2},
        {"Hotbackup urgent data buffer size (2-256MB) = 300\n", 12679, 4, 256},
        {"Hotbackup urgent data buffer size (2-256MB) = -5\n", 12679, 4, 256},
        {"Hotbackup urgent data buffer size (2-256MB) = 0\n", 12679, 4, 256},
        {"Hotbackup urgent data buffer size (2-256MB) = 100MB\n", 12679, 4, 100},
        {"Best Compression level (2-9) = 12\n", 11126, 1, 9},
        {"Best Compression level (2-9) = 0\n", 11126, 1, 2},
        {"Best Compression level (2-9) = 261\n", 11126, 1, 5},  // low byte first
        {"Manual Cylinder Size = 0\n", 6748, 4, 255},
        {"Manual Cylinder Size = abc\n", 6748, 4, 255},
        {"Manual Cylinder Size = 16\n", 6748, 4, 16},
        {"Manual Track Size = 0\n", 6752, 4, 63},
        {"DVD maximum size (MB) = 0\n", 2106, 4, 4294967295u},
        {"DVD maximum size (MB) = 4294967295\n", 2106, 4, 4294967295u},
        {"File write cache size (MB) = 0\n", 13528, 1, 4},
        {"File write cache size (MB) = 300\n", 13528, 1, 44},
        {"Fragment size to write backup file (Bytes) = +512\n", 25, 4, 512},
        {"Fragment size to write backup file (Bytes) = -1\n", 25, 4, 4294967295u},
        {"Fragment size to write backup file (Bytes) = 99999999999999999999\n", 25, 4, 4294967295u},
        {"Fragment size to write backup file (Bytes) = 0\n", 25, 4, 0},
        {cut.c_str(), 6748, 4, 255},  // the 7 lies beyond 259 characters
    };
    for (const NumberCase& c : cases) {
        SCOPED_TRACE(c.line);
        auto rec = Filled(0);
        ASSERT_EQ(LoadText(c.line, *rec), 0u);
        EXPECT_EQ(c.width == 1 ? rec->u8(c.off) : rec->u32(c.off), c.expected);
    }
}

TEST_F(LayoutFile, ZeroIsWrittenAsItsSubstitute) {
    auto rec = Filled(0);
    ASSERT_EQ(LoadText("DVD maximum size (MB) = 0\n", *rec), 0u);
    EXPECT_EQ(SavedValue(*rec, 44), "4294967295");
    rec->set_u32(2106, 0);
    rec->set_u32(12679, 0);
    rec->set_u8(13528, 0);
    rec->set_u32(6743, 0);
    EXPECT_EQ(SavedValue(*rec, 44), "4294967295");
    EXPECT_EQ(SavedValue(*rec, 4), "4294967295");
    EXPECT_EQ(SavedValue(*rec, 108), "4");
    EXPECT_EQ(SavedValue(*rec, 83), "0");
    auto back = Filled(0);
    ASSERT_EQ(LoadLayoutIni(Path().c_str(), back.get()), 0u);
    EXPECT_EQ(back->u32(2106), 4294967295u);
    EXPECT_EQ(back->u32(12679), 256u);
}

struct TextCase {
    std::string value;
    int32_t id;
    std::string expected;
};

TEST_F(LayoutFile, TextValues) {
    const std::string a300(300, 'a');
    const std::string blanksPastCut = std::string(250, 'b') + std::string(9, ' ') + "tail";
    const TextCase cases[] = {
        {"\"My Tool\"", 58, "My Tool"},
        {"My Tool", 58, "My Tool"},
        {"\"My Tool", 58, "My Too"},
        {"\"My Tool'", 58, "My Tool"},
        {"\"  padded  \"", 58, "  padded  "},
        {"\"\"", 58, ""},
        {"\"", 58, ""},
        {"", 58, ""},
        {"\"a \"quoted\" word\"", 58, "a \"quoted\" word"},
        {a300, 58, a300.substr(0, 255)},
        {"\"" + a300 + "\"", 58, a300.substr(0, 255)},
        {blanksPastCut, 58, std::string(250, 'b')},  // cut at 259, then the blanks go
        {"", 9, ""},
        {"\"\"", 9, ""},
        {"", 82, "arcdir"},
        {"\"\"", 82, ""},
        {"", 40, "bootcd.iso"},
        {"", 81, "file://./"},
        {"\"\"", 81, ""},
        {"\"C:/images\"", 81, "C:/images"},
        {std::string(40, 'p'), 119, std::string(32, 'p')},
        {"\"" + std::string(32, 'p') + "\"", 119, std::string(32, 'p')},
        {a300, 120, a300.substr(0, 255)},
        {"0x07", 144, "0x07"},  // nothing of the longer default stays behind
    };
    for (const TextCase& c : cases) {
        const KeyExpect& e = Expect(c.id);
        SCOPED_TRACE(std::to_string(c.id) + " = " + c.value);
        auto rec = Filled(0);
        ASSERT_EQ(LoadText(std::string(e.key) + " = " + c.value + "\n", *rec), 0u);
        EXPECT_EQ(FieldOf(*rec, e), Field(c.expected, e.b));
        // The neighbours keep their defaults.
        auto defaults = ExpectedDefaults();
        std::memcpy(defaults->raw + e.a, rec->raw + e.a, e.b);
        EXPECT_TRUE(SameBytes(*rec, *defaults)) << FirstDifference(*rec, *defaults);
    }
}

TEST_F(LayoutFile, OverlongLinesAndKeysAreHandled) {
    const std::string huge(200000, 'z');
    auto rec = Filled(0);
    ASSERT_EQ(LoadText(huge + " = on\n" +                               // no such key
                           "PRODUCT_NAME = " + huge + "\n" +            // cut to 255
                           "Action codes flags = \"" + huge + "\"\n" +  // fills its field
                           "SHORT_NAME = next line\n",
                       *rec),
              0u);
    EXPECT_EQ(FieldOf(*rec, Expect(58)), Field(huge.substr(0, 255), 256));
    EXPECT_EQ(FieldOf(*rec, Expect(84)), Field(huge.substr(0, 2047), 2048));
    EXPECT_STREQ(rec->text(2371), "next line");
}

TEST_F(LayoutFile, WriterKeepsEachKeyOnItsOwnLineAndInsideItsField) {
    auto rec = Filled(0);
    SetLayoutDefaults(rec.get());
    // A caller's record: a line break inside a text, and a text that fills
    // its field with no NUL.
    const char injected[] = "ops@example.org\nUse VSS = off";
    std::memcpy(rec->raw + 5955, injected, sizeof injected);
    std::memset(rec->raw + 2115, 'x', 256);
    ASSERT_EQ(SaveLayoutIni(Path().c_str(), rec.get(), false), 0u);
    const std::vector<std::string> lines = Lines(Read(Path()));
    EXPECT_EQ(lines.size(), 165u);
    EXPECT_NE(std::find(lines.begin(), lines.end(), "LOGS_EMAIL = \"ops@example.org\""),
              lines.end());
    EXPECT_NE(
        std::find(lines.begin(), lines.end(), "PRODUCT_NAME = \"" + std::string(256, 'x') + "\""),
        lines.end());
    auto back = Filled(0);
    ASSERT_EQ(LoadLayoutIni(Path().c_str(), back.get()), 0u);
    EXPECT_EQ((back->u64(layout::kOffOptions64) >> 10) & 1, 1u);
    EXPECT_STREQ(back->text(5955), "ops@example.org");
    EXPECT_EQ(FieldOf(*back, Expect(58)), Field(std::string(255, 'x'), 256));
}

struct WordCase {
    int32_t id;
    const char* value;
    uint64_t expected;
};

TEST_F(LayoutFile, WordValues) {
    const WordCase cases[] = {
        {160, "VHDX", 3},     {160, "vhdx", 3},        {160, "vhd", 2},
        {160, "VMDK", 1},     {160, "vvhd", 0},        {160, "qcow2", 0},
        {146, "nonsense", 0}, {146, "Hash", 3},        {146, "ite", 4},
        {153, "debug2", 3},   {153, "Debug", 2},       {153, "Debug9", 2},
        {6, "always", 6},     {6, "Optional", 4},      {6, "never", 0},
        {166, "NEVER", 2},    {166, "always", 1},      {166, "x", 0},
        {118, "Vsr", 3},      {118, "Bluescrn", 2},    {118, "BluescrnOrVsr", 0},
        {118, "Off", 4},      {134, "always", 2},      {134, "Never", 0},
        {134, "Once", 1},     {135, "Inheritance", 2}, {135, "legacy", 0},
        {42, "smtp", 1},      {42, "bo", 0},           {17, "Normal", 10},
        {17, "Best", 2},      {50, "Session", 4},      {50, "off", 1},
        {27, "Powerloss", 2}, {27, "off", 0},          {15, "disabled", 0},
        {15, "whatever", 2},  {24, "Extreme", 2},      {16, "AES-256", 4},
    };
    for (const WordCase& c : cases) {
        const KeyExpect& e = Expect(c.id);
        SCOPED_TRACE(std::to_string(c.id) + " = " + c.value);
        auto rec = Filled(0);
        ASSERT_EQ(LoadText(std::string(e.key) + " = " + c.value + "\n", *rec), 0u);
        EXPECT_EQ(Get(*rec, e), c.expected);
        // Only the key's own bits move.
        auto defaults = ExpectedDefaults();
        Put(*defaults, e, c.expected);
        EXPECT_TRUE(SameBytes(*rec, *defaults)) << FirstDifference(*rec, *defaults);
    }
}

TEST(LayoutList, ConvertsTheLastEntryOfAKey) {
    auto rec = Filled(0);
    SetLayoutDefaults(rec.get());
    char off[] = "off";
    char on[] = "on";
    __layout_list second{3, on, nullptr};
    __layout_list first{3, off, &second};
    EXPECT_EQ(GetFromLayoutList(nullptr, 3, rec.get()), kLayoutErrBadParam);
    EXPECT_EQ(GetFromLayoutList(&first, 3, nullptr), kLayoutErrBadParam);

    second.value = off;
    first.value = on;
    EXPECT_EQ(GetFromLayoutList(&first, 3, rec.get()), 0u);
    EXPECT_EQ((rec->u64(layout::kOffOptions64) >> 10) & 1, 0u);

    // A key the list lacks, or one the table lacks, changes nothing.
    auto before = Filled(0);
    std::memcpy(before->raw, rec->raw, t_Layout__::kSize);
    EXPECT_EQ(GetFromLayoutList(&first, 2, rec.get()), 0u);
    EXPECT_EQ(GetFromLayoutList(&first, 71, rec.get()), 0u);
    EXPECT_TRUE(SameBytes(*rec, *before));
}

TEST(LayoutList, DriveLetters) {
    const struct {
        const char* value;
        uint64_t expected;
    } cases[] = {
        {"\"D:\\\"", 1}, {"\"c\"", 0}, {"\"a\"", 30}, {"\"B\"", 31}, {"\"Z\"", 23}, {"\"\"", 5},
        {"\"\"D", 5},    {"\"1\"", 5}, {"\"", 5},     {"", 5},       {"xE", 2},
    };
    const KeyExpect& drive = Expect(5);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.value);
        auto rec = Filled(0);
        SetLayoutDefaults(rec.get());
        Put(*rec, drive, 5);
        const uint64_t others = rec->u64(layout::kOffOptions64) & ~uint64_t(0x1F);
        std::string value = c.value;
        __layout_list entry{5, value.data(), nullptr};
        EXPECT_EQ(GetFromLayoutList(&entry, 5, rec.get()), 0u);
        EXPECT_EQ(Get(*rec, drive), c.expected);
        EXPECT_EQ(rec->u64(layout::kOffOptions64) & ~uint64_t(0x1F), others);
    }
}

TEST_F(LayoutFile, DriveIsWrittenOnlyWhileHotProcessingIsOn) {
    const struct {
        uint64_t mode;
        uint64_t index;
        const char* written;
    } cases[] = {
        {0, 1, "\"\""},   {1, 1, "\"\""},   {4, 1, "\"D\""},
        {5, 30, "\"a\""}, {6, 23, "\"Z\""}, {7, 1, "\"\""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.written);
        auto rec = Filled(0);
        SetLayoutDefaults(rec.get());
        Put(*rec, Expect(6), c.mode);
        Put(*rec, Expect(5), c.index);
        EXPECT_EQ(SavedValue(*rec, 5), c.written);
        auto back = Filled(0);
        ASSERT_EQ(LoadLayoutIni(Path().c_str(), back.get()), 0u);
        if (c.written[1] != '"') {
            EXPECT_EQ(Get(*back, Expect(5)), c.index);
        }
    }
}

TEST_F(LayoutFile, LoadFailuresLeaveTheDefaults) {
    fs::create_directory(Path("folder"));
    Write(Path("empty.ini"), "");
    Write(Path("nokeys.ini"), "[Engine]\n# nothing here\nfoo = bar\n\n");
    const struct {
        std::string path;
        uint32_t rc;
    } cases[] = {
        {Path("missing.ini"), kLayoutErrOpen},
        {Path("folder"), kLayoutErrOpen},
        {Path("empty.ini"), kLayoutErrBadParam},
        {Path("nokeys.ini"), kLayoutErrBadParam},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        auto rec = Filled(0xAB);
        EXPECT_EQ(LoadLayoutIni(c.path.c_str(), rec.get()), c.rc);
        EXPECT_TRUE(SameBytes(*rec, *ExpectedDefaults()));
    }
    auto rec = Filled(0xAB);
    EXPECT_EQ(LoadLayoutIni(nullptr, rec.get()), kLayoutErrOpen);
    EXPECT_TRUE(SameBytes(*rec, *ExpectedDefaults()));
    EXPECT_EQ(LoadLayoutIni(Path("empty.ini").c_str(), nullptr), kLayoutErrBadParam);
}

TEST_F(LayoutFile, LoadExFallsBackToTheParentFolder) {
    const std::string sub = Path("sub");
    fs::create_directory(sub);
    auto rec = Filled(0);
    EXPECT_EQ(LoadLayoutIniEx(nullptr, rec.get()), kLayoutErrBadParam);
    EXPECT_EQ(LoadLayoutIniEx(sub.c_str(), nullptr), kLayoutErrBadParam);
    EXPECT_EQ(LoadLayoutIniEx("", rec.get()), kLayoutErrBadParam);
    EXPECT_EQ(LoadLayoutIniEx(sub.c_str(), rec.get()), kLayoutErrOpen);

    Write(Path(), "VENDOR_NAME = \"parent\"\n");
    EXPECT_EQ(LoadLayoutIniEx(sub.c_str(), rec.get()), 0u);
    EXPECT_STREQ(rec->text(2883), "parent");

    // A file that names no key counts as a failure too.
    Write(sub + "/layout.ini", "\n");
    EXPECT_EQ(LoadLayoutIniEx((sub + "/").c_str(), rec.get()), 0u);
    EXPECT_STREQ(rec->text(2883), "parent");

    Write(sub + "/layout.ini", "VENDOR_NAME = \"child\"\n");
    EXPECT_EQ(LoadLayoutIniEx((sub + "/").c_str(), rec.get()), 0u);
    EXPECT_STREQ(rec->text(2883), "child");
    EXPECT_EQ(LoadLayoutIniEx(m_dir.c_str(), rec.get()), 0u);
    EXPECT_STREQ(rec->text(2883), "parent");
}

TEST_F(LayoutFile, SaveReplacesTheWholeFile) {
    Write(Path(), std::string(40000, '#') + "\nUse VSS = off\n");
    ASSERT_EQ(chmod(Path().c_str(), 0644), 0);
    auto rec = Filled(0);
    SetLayoutDefaults(rec.get());
    ASSERT_EQ(SaveLayoutIni(Path().c_str(), rec.get(), false), 0u);
    EXPECT_EQ(Lines(Read(Path())).size(), 165u);
    struct stat st;
    ASSERT_EQ(stat(Path().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    EXPECT_EQ(DirEntries(), std::vector<std::string>{"layout.ini"});
}

TEST_F(LayoutFile, FailedSavesReportAndKeepTheOldFile) {
    auto rec = Filled(0);
    SetLayoutDefaults(rec.get());
    EXPECT_EQ(SaveLayoutIni(Path("missing/layout.ini").c_str(), rec.get(), false), kLayoutErrOpen);
    Write(Path("plain"), "x");
    EXPECT_EQ(SaveLayoutIni(Path("plain/layout.ini").c_str(), rec.get(), false), kLayoutErrOpen);
    EXPECT_EQ(SaveLayoutIni(nullptr, rec.get(), false), kLayoutErrBadParam);
    EXPECT_EQ(SaveLayoutIni(Path().c_str(), nullptr, false), kLayoutErrBadParam);

    // The rename fails when the target is a folder; nothing is left behind.
    fs::create_directory(Path("taken"));
    EXPECT_EQ(SaveLayoutIni(Path("taken").c_str(), rec.get(), false), kLayoutErrOpen);
    EXPECT_TRUE(fs::is_directory(Path("taken")));

    // A write that runs out of room leaves the old file as it was.
    const std::string old = "PRODUCT_NAME = \"old\"\n" + std::string(5000, '#') + "\n";
    Write(Path(), old);
    struct rlimit saved;
    ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &saved), 0);
    struct rlimit small = saved;
    small.rlim_cur = 1000;
    void (*oldHandler)(int) = signal(SIGXFSZ, SIG_IGN);
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
    const uint32_t rc = SaveLayoutIni(Path().c_str(), rec.get(), false);
    setrlimit(RLIMIT_FSIZE, &saved);
    signal(SIGXFSZ, oldHandler);
    EXPECT_EQ(rc, kLayoutErrOpen);
    EXPECT_EQ(Read(Path()), old);

    std::vector<std::string> names = DirEntries();
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"layout.ini", "plain", "taken"}));
}

// Root writes into read-only folders: as root the save runs in a child
// process as the unprivileged user "nobody", who owns the folder.
TEST_F(LayoutFile, SaveIntoAReadOnlyFolderFails) {
    constexpr uid_t kNobody = 65534;
    const bool root = geteuid() == 0;
    Write(Path(), "PRODUCT_NAME = \"old\"\n");
    if (root) {
        ASSERT_EQ(chown(m_dir.c_str(), kNobody, kNobody), 0);
        ASSERT_EQ(chown(Path().c_str(), kNobody, kNobody), 0);
    }
    ASSERT_EQ(chmod(m_dir.c_str(), 0500), 0);
    auto rec = Filled(0);
    SetLayoutDefaults(rec.get());
    auto save = [&] { return SaveLayoutIni(Path().c_str(), rec.get(), false); };
    if (!root) {
        EXPECT_EQ(save(), kLayoutErrOpen);
    } else {
        int fds[2];
        ASSERT_EQ(pipe(fds), 0);
        const pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            close(fds[0]);
            struct {
                int32_t dropped;
                uint32_t rc;
            } answer = {0, 0};
            if (setgroups(0, nullptr) == 0 && setresgid(kNobody, kNobody, kNobody) == 0 &&
                setresuid(kNobody, kNobody, kNobody) == 0 && geteuid() == kNobody) {
                // The folder itself must refuse the write, not one above it.
                answer = {access(Path().c_str(), R_OK) == 0 ? 1 : 2, save()};
            }
            _exit(write(fds[1], &answer, sizeof answer) == sizeof answer ? 0 : 1);
        }
        close(fds[1]);
        struct {
            int32_t dropped;
            uint32_t rc;
        } answer = {0, 0};
        const ssize_t got = read(fds[0], &answer, sizeof answer);
        close(fds[0]);
        int status = 0;
        ASSERT_EQ(waitpid(pid, &status, 0), pid);
        ASSERT_EQ(got, ssize_t(sizeof answer));
        ASSERT_NE(answer.dropped, 0) << "the child could not become uid " << kNobody;
        ASSERT_EQ(answer.dropped, 1) << "uid " << kNobody << " cannot reach " << m_dir
                                     << ": a folder above it is closed to others";
        EXPECT_EQ(answer.rc, kLayoutErrOpen);
    }
    EXPECT_EQ(Read(Path()), "PRODUCT_NAME = \"old\"\n");
}

}  // namespace
