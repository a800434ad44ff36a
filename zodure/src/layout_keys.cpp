// The key table of "layout.ini": for every key its text, value form, where
// the value lives in the record and its default. The reader, the writer and
// the defaults all work from these rows.
#include "zodure/layout_ini.h"

namespace layout {
namespace {

constexpr bool kOn = true;
constexpr bool kOff = false;
constexpr bool kWriteEmptyAs = true;

constexpr Loc U8(uint16_t off) {
    return {Place::kInt, off, 1, 0, 0};
}
constexpr Loc U32(uint16_t off) {
    return {Place::kInt, off, 4, 0, 0};
}
constexpr Loc ByteBit(uint16_t off, uint8_t bit) {
    return {Place::kBits, off, 1, bit, 1};
}
constexpr Loc Bit64(uint8_t bit) {
    return {Place::kBits, kOffOptions64, 8, bit, 1};
}
constexpr Loc Bit32(uint8_t bit) {
    return {Place::kBits, kOffOptions32, 4, bit, 1};
}
constexpr Loc Bits64(uint8_t first, uint8_t last) {
    return {Place::kBits, kOffOptions64, 8, first, uint8_t(last - first + 1)};
}
constexpr Loc Bits32(uint8_t first, uint8_t last) {
    return {Place::kBits, kOffOptions32, 4, first, uint8_t(last - first + 1)};
}
constexpr Loc Chars(uint16_t off, uint16_t size) {
    return {Place::kChars, off, size, 0, 0};
}

struct NumRule {
    bool hasZeroAs = false;
    uint32_t zeroAs = 0;
    bool hasRange = false;
    uint32_t lo = 0, hi = 0;
};
constexpr NumRule ZeroAs(uint32_t v) {
    return {true, v, false, 0, 0};
}
constexpr NumRule Range(uint32_t lo, uint32_t hi) {
    return {false, 0, true, lo, hi};
}
constexpr NumRule ZeroAsWithin(uint32_t v, uint32_t lo, uint32_t hi) {
    return {true, v, true, lo, hi};
}

constexpr KeyRow Row(int32_t id, const char* text, Form form, Loc at) {
    KeyRow r{};
    r.id = id;
    r.text = text;
    r.form = form;
    r.at = at;
    return r;
}

constexpr KeyRow Switch(int32_t id, const char* text, Loc at, bool on) {
    KeyRow r = Row(id, text, Form::kSwitch, at);
    r.def = on ? 1 : 0;
    return r;
}

constexpr KeyRow Number(int32_t id, const char* text, Loc at, uint32_t def, NumRule rule = {}) {
    KeyRow r = Row(id, text, Form::kNumber, at);
    r.def = def;
    r.hasZeroAs = rule.hasZeroAs;
    r.zeroAs = rule.zeroAs;
    r.hasRange = rule.hasRange;
    r.lo = rule.lo;
    r.hi = rule.hi;
    return r;
}

// At most 255 characters are kept, fewer when the field is smaller.
constexpr KeyRow Text(int32_t id, const char* text, Loc at, const char* def,
                      const char* emptyAs = nullptr, bool writeEmptyAs = false) {
    KeyRow r = Row(id, text, Form::kText, at);
    r.defText = def;
    r.maxLen = at.size - 1 < 255 ? uint16_t(at.size - 1) : uint16_t(255);
    r.emptyAs = emptyAs;
    r.writeEmptyAs = writeEmptyAs;
    return r;
}

// A text that fills its whole field: the act feature overrides outgrow 255
// characters, and a cut list would set wrong values on the next load.
constexpr KeyRow LongText(int32_t id, const char* text, Loc at) {
    KeyRow r = Text(id, text, at, "");
    r.maxLen = uint16_t(at.size - 1);
    return r;
}

constexpr KeyRow Word(int32_t id, const char* text, Loc at, const Words& words, uint8_t def) {
    KeyRow r = Row(id, text, Form::kWord, at);
    r.words = &words;
    r.def = def;
    return r;
}

constexpr KeyRow Drive(int32_t id, const char* text, Loc at, uint8_t def, int32_t gateKey,
                       uint8_t gateLo, uint8_t gateHi) {
    KeyRow r = Row(id, text, Form::kDrive, at);
    r.def = def;
    r.gateKey = gateKey;
    r.gateLo = gateLo;
    r.gateHi = gateHi;
    return r;
}

// key 6
constexpr WordItem kRead6[] = {{"optional", 4}, {"always", 6}, {"lockimpossible", 5}};
constexpr WordItem kWrite6[] = {{"optional", 4}, {"lockimpossible", 5}, {"always", 6}};
constexpr Words W6{kRead6, 0, kWrite6, "never"};
// key 14
constexpr WordItem kRead14[] = {{"Orv17", 1}};
constexpr WordItem kWrite14[] = {{"Orv17", 1}};
constexpr Words W14{kRead14, 0, kWrite14, "Veridan"};
// key 15
constexpr WordItem kRead15[] = {{"Enabled", 1}, {"Disabled", 0}};
constexpr WordItem kWrite15[] = {{"Disabled", 0}, {"Enabled", 1}};
constexpr Words W15{kRead15, 2, kWrite15, "Smart"};
// key 16
constexpr WordItem kRead16[] = {{"AES-128", 2}, {"AES-192", 3}, {"AES-256", 4}};
constexpr WordItem kWrite16[] = {{"AES-128", 2}, {"AES-192", 3}, {"AES-256", 4}};
constexpr Words W16{kRead16, 1, kWrite16, "Veridan"};
// key 17
constexpr WordItem kRead17[] = {{"None", 0}, {"Fast", 1}, {"Normal", 10}};
constexpr WordItem kWrite17[] = {{"None", 0}, {"Fast", 1}, {"Normal", 10}};
constexpr Words W17{kRead17, 2, kWrite17, "Best"};
// key 19
constexpr WordItem kRead19[] = {{"MBR", 1}, {"Manual", 2}};
constexpr WordItem kWrite19[] = {{"MBR", 1}, {"Manual", 2}};
constexpr Words W19{kRead19, 0, kWrite19, "Auto"};
// key 24
constexpr WordItem kRead24[] = {{"None", 0}, {"Extreme", 2}};
constexpr WordItem kWrite24[] = {{"None", 0}, {"Extreme", 2}};
constexpr Words W24{kRead24, 1, kWrite24, "Normal"};
// key 27
constexpr WordItem kRead27[] = {{"Off", 0}, {"On", 1}};
constexpr WordItem kWrite27[] = {{"Off", 0}, {"Powerloss", 2}};
constexpr Words W27{kRead27, 2, kWrite27, "On"};
// key 39
constexpr WordItem kRead39[] = {{"first", 1}, {"every", 2}};
constexpr WordItem kWrite39[] = {{"first", 1}, {"every", 2}};
constexpr Words W39{kRead39, 0, kWrite39, "no"};
// key 42
constexpr WordItem kRead42[] = {{"smtp", 1}};
constexpr WordItem kWrite42[] = {{"smtp", 1}};
constexpr Words W42{kRead42, 0, kWrite42, "bo"};
// key 50
constexpr WordItem kRead50[] = {{"Off", 1}, {"Always", 2}, {"Operation", 3}};
constexpr WordItem kWrite50[] = {{"Off", 1}, {"Always", 2}, {"Session", 4}};
constexpr Words W50{kRead50, 4, kWrite50, "Operation"};
// key 118
constexpr WordItem kRead118[] = {
    {"BluescrnOrVsr", 0}, {"VsrOrBluescrn", 1}, {"Bluescrn", 2}, {"Vsr", 3}};
constexpr WordItem kWrite118[] = {
    {"BluescrnOrVsr", 0}, {"VsrOrBluescrn", 1}, {"Bluescrn", 2}, {"Vsr", 3}};
constexpr Words W118{kRead118, 4, kWrite118, "Off"};
// key 121
constexpr WordItem kRead121[] = {{"None", 0}, {"Fast", 1}, {"Normal", 2}};
constexpr WordItem kWrite121[] = {{"None", 0}, {"Fast", 1}, {"Normal", 2}};
constexpr Words W121{kRead121, 3, kWrite121, "Best"};
// key 129
constexpr WordItem kRead129[] = {{"Mbr", 1}, {"Gpt", 2}};
constexpr WordItem kWrite129[] = {{"Mbr", 1}, {"Gpt", 2}};
constexpr Words W129{kRead129, 0, kWrite129, "Off"};
// key 134
constexpr WordItem kRead134[] = {{"always", 2}, {"Never", 0}};
constexpr WordItem kWrite134[] = {{"Once", 1}, {"Always", 2}};
constexpr Words W134{kRead134, 1, kWrite134, "Never"};
// key 135
constexpr WordItem kRead135[] = {{"legacy", 0}, {"vista", 1}};
constexpr WordItem kWrite135[] = {{"Legacy", 0}, {"Inheritance", 2}};
constexpr Words W135{kRead135, 2, kWrite135, "Vista"};
// key 146
constexpr WordItem kRead146[] = {{"Volume", 1}, {"Files", 2}, {"Hash", 3}, {"Ite", 4}};
constexpr WordItem kWrite146[] = {{"Volume", 1}, {"Files", 2}, {"Hash", 3}, {"Ite", 4}};
constexpr Words W146{kRead146, 0, kWrite146, "Metadata"};
// key 147
constexpr WordItem kRead147[] = {{"Files", 2}};
constexpr WordItem kWrite147[] = {{"Files", 2}};
constexpr Words W147{kRead147, 0, kWrite147, "Metadata"};
// key 148
constexpr WordItem kRead148[] = {{"CustomAndVss", 1}, {"All", 2}};
constexpr WordItem kWrite148[] = {{"CustomAndVss", 1}, {"All", 2}};
constexpr Words W148{kRead148, 0, kWrite148, "Custom"};
// key 149
constexpr WordItem kRead149[] = {{"Always", 1}, {"Never", 2}};
constexpr WordItem kWrite149[] = {{"Always", 1}, {"Never", 2}};
constexpr Words W149{kRead149, 0, kWrite149, "Ask"};
// key 152
constexpr WordItem kRead152[] = {{"Trace", 1}};
constexpr WordItem kWrite152[] = {{"Trace", 1}};
constexpr Words W152{kRead152, 0, kWrite152, "Brief"};
// keys 153, 154, 155
constexpr WordItem kRead153[] = {{"Debug3", 4}, {"Debug2", 3}, {"Debug", 2}, {"Trace", 1}};
constexpr WordItem kWrite153[] = {{"Trace", 1}, {"Debug", 2}, {"Debug2", 3}, {"Debug3", 4}};
constexpr Words W153{kRead153, 0, kWrite153, "Brief"};
// key 160
constexpr WordItem kRead160[] = {{"vhdx", 3}, {"vhd", 2}, {"vmdk", 1}};
constexpr WordItem kWrite160[] = {{"vmdk", 1}, {"vhd", 2}, {"vhdx", 3}};
constexpr Words W160{kRead160, 0, kWrite160, "vvhd"};
// key 166
constexpr WordItem kRead166[] = {{"always", 1}, {"never", 2}};
constexpr WordItem kWrite166[] = {{"always", 1}, {"never", 2}};
constexpr Words W166{kRead166, 0, kWrite166, "lockimpossible"};
}  // namespace

// Defined here as constexpr so the checks below see the data itself.
constexpr KeyRow kKeys[kKeyCount] = {
    Switch(1, "Use VSS <-> Hotbackup switch", Bit64(12), kOn),
    Switch(2, "Use Syn VSS for multiple volumes", Bit64(11), kOn),
    Switch(3, "Use VSS", Bit64(10), kOn),
    // 0 is written as 4294967295, which reads back as 256.
    Number(4, "Hotbackup urgent data buffer size (2-256MB)", U32(12679), 4u,
           ZeroAsWithin(4294967295u, 2, 256)),
    Drive(5, "Hotbackup temporary drive", Bits64(0, 4), 0, 6, 4, 6),
    Word(6, "Hot processing", Bits64(5, 7), W6, 5),
    Text(7, "Logs directory (Linux)", Chars(568, 256), "/"),
    Text(8, "Logs directory (MacOS)", Chars(312, 256), "./"),
    Text(9, "Logs directory", Chars(56, 256), "./"),
    Switch(10, "Check archive integrity after backup", Bit64(42), kOff),
    Switch(11, "Do not control archive integrity", ByteBit(kOffOptionBits, 1), kOff),
    Switch(12, "Do not backup archive files", Bit64(20), kOn),
    Switch(13, "Close progress dialog automatically", U8(53), kOff),
    Word(14, "Scripts progress windows graphic style", U8(13526), W14, 0),
    Word(15, "Virtual operations", U8(17), W15, 2),
    Word(16, "Encryption method (Veridan/AES-128/AES-192/AES-256)", U8(13522), W16, 1),
    Word(17, "Compression level", U8(6), W17, 10),
    Number(18, "Best Compression level (2-9)", U8(11126), 2u, Range(2, 9)),
    Word(19, "CHS Mode", U8(6747), W19, 0),
    Switch(20, "Operate over CHS", Bit64(17), kOn),
    Switch(21, "Inherit Geometry", Bit64(13), kOn),
    Number(22, "Manual Cylinder Size", U32(6748), 255u, ZeroAs(255u)),
    Number(23, "Manual Track Size", U32(6752), 63u, ZeroAs(63u)),
    Word(24, "Surface test", U8(0), W24, 0),
    Switch(25, "1-based numeration of hard disks", U8(20), kOff),
    Switch(26, "Disable FDisk log", Bit64(38), kOff),
    Word(27, "Fail safe mode (On/Off/Powerloss)", U8(16), W27, 1),
    Switch(28, "Convert FAT16 to FAT32 automatically", U8(24), kOn),
    Switch(29, "Enable FAT32 partitions greater than 32GB", Bit64(43), kOff),
    Switch(30, "Enable S.M.A.R.T status check of hard disks before apply", Bit64(44), kOff),
    Switch(31, "Do not ask volume label to delete partition", U8(7), kOff),
    Switch(32, "Try to access non-BIOS cylinders", U8(5), kOff),
    Switch(33, "Do not auto correct partitions ID", Bit64(31), kOff),
    Switch(34, "Do not hide target primary partitions after copy/restore", U8(4), kOn),
    Switch(35, "Do not create link for target volume in source bcd after copy/restore", Bit64(63),
           kOff),
    Switch(36, "Copy all sectors 1:1", U8(2), kOff),
    Switch(37, "HDD raw copy", Bit64(14), kOff),
    Switch(38, "Verify data written", U8(1), kOff),
    Word(39, "Bootable backup", U8(1593), W39, 0),
    Text(40, "Bootable backup ISO", Chars(1594, 256), "bootcd.iso", "bootcd.iso"),
    Text(41, "ISO directory", Chars(1850, 256), "./"),
    Word(42, "Notification mail sending way (bo/smtp)", Bits32(16, 16), W42, 0),
    Text(43, "Report generator data directory", Chars(824, 256), "./resource"),
    Number(44, "DVD maximum size (MB)", U32(2106), 4294967295u, ZeroAs(4294967295u)),
    Number(45, "DVD reserved size (MB)", U32(2110), 200u, ZeroAs(200u)),
    Number(46, "Fragment size to write backup file (Bytes)", U32(25), 0u),
    Number(47, "Fragment size to write backup file to ftp (Bytes)", U32(33), 1048576u),
    Number(48, "Fragment size to write backup file to sftp (Bytes)", U32(29), 32512u),
    Switch(49, "Burn entire disc", U8(2114), kOff),
    Word(50, "Logs write mode", U8(54), W50, 3),
    Switch(51, "EPRs order as list", Bit64(9), kOn),
    Switch(52, "EPR to cylinder start", Bit64(18), kOn),
    Switch(53, "Faked First EPR", Bit64(19), kOn),
    Number(54, "EPR Offset (Sectors)", U32(11127), 0u),
    Switch(55, "Auto restore logical", Bit64(16), kOff),
    Switch(56, "Round over 8GB CHS", Bit64(21), kOn),
    Switch(57, "Write partitions list to MBR directly", Bit64(22), kOff),
    Text(58, "PRODUCT_NAME", Chars(2115, 256), "Disk Utility"),
    Text(59, "SHORT_NAME", Chars(2371, 256), "Disk Utility"),
    Text(60, "SHORTEST_NAME", Chars(2627, 256), "Disk Utility"),
    Text(61, "VENDOR_NAME", Chars(2883, 256), "ISV"),
    Text(62, "BIOS_NAME", Chars(3139, 256), ""),
    Text(63, "PHONE_NUMBER", Chars(3395, 256), ""),
    Text(64, "COPYRIGHT_STRING", Chars(3651, 256), ""),
    Text(65, "HELP_FILE_NAME", Chars(3907, 256), ""),
    Text(66, "RKEY_NAME", Chars(4163, 256), ""),
    Text(67, "HOME_PAGE", Chars(4419, 256), ""),
    Text(68, "PRODUCT_PAGE", Chars(4675, 256), ""),
    Text(69, "SUPPORT_KNOWLEDGE_BASE", Chars(4931, 256), ""),
    Text(70, "UPDATE_PAGE", Chars(5187, 256), ""),
    Text(72, "VIF_DIR_NAME", Chars(5699, 256), ""),
    Text(73, "LOGS_EMAIL", Chars(5955, 256), ""),
    Switch(74, "Set image file names automatically", U8(6211), kOn),
    Switch(75, "Enable image split", U8(6212), kOn),
    Number(76, "Image split size (MB)", U32(6213), 4000u),
    Number(77, "CDR buffer size (MB)", U32(6221), 0u),
    Switch(78, "Verify after burn", U8(6225), kOff),
    Number(79, "CDR recording speed", U32(6226), 0u),
    Switch(80, "Archive directory disabled", U8(6230), kOff),
    Text(81, "Archive directory location", Chars(6231, 256), "", "file://./"),
    Text(82, "Archive directory name", Chars(6487, 256), "arcdir", "arcdir", kWriteEmptyAs),
    Number(83, "Default wipe method", U32(6743), 0u),
    LongText(84, "Action codes flags", Chars(8048, 2048)),
    Text(85, "P2V database config path", Chars(11399, 256), "p2vdb.xml"),
    Text(86, "P2V additional drivers path", Chars(11911, 256), ""),
    Text(87, "P2V configuration file path", Chars(11655, 256), "viewlog.dat"),
    Text(88, "VSR reboot os type", Chars(10096, 256), "VSR_OS_LINUX"),
    Text(89, "VSR boot os type", Chars(10352, 256), "VSR_OS_ALL"),
    Text(90, "VSR source iso path (bootcd)", Chars(10608, 256), "../ISO/bootcd.iso"),
    Text(91, "VSR source iso path (winpe)", Chars(10864, 256), "../ISO/winpe_bootcd.iso"),
    Number(92, "Maximum drives to show", U32(11120), 0u),
    Switch(93, "Create 8.3 names", U8(11124), kOff),
    Switch(94, "Increment serial number", U8(11125), kOff),
    Switch(95, "Do not correct boot.ini files", Bit64(34), kOff),
    Switch(96, "Do not correct bcd files", Bit64(35), kOff),
    Switch(97, "Write logs into Bluescrn", U32(11131), kOff),
    Switch(98, "Bluescrn autotest mode", ByteBit(kOffOptionBits, 0), kOff),
    Switch(99, "Show Playout option in backup dialog", U32(11135), kOff),
    Switch(100, "Set Vista NTFS bootcode", U32(11139), kOn),
    Text(101, "Universal Restore Hal Type (2k/xp/2k3)", Chars(11143, 256), "Old"),
    Switch(102, "Universal Restore", Bit64(24), kOff),
    Switch(103, "BHFS signature", Bit64(25), kOn),
    Switch(104, "Treat BH as usual volume during Backup and Restore", Bit64(26), kOff),
    Switch(105, "Analyse sector backup for FB increment", Bit64(27), kOff),
    Switch(106, "Use safe defragmentation", Bit64(28), kOn),
    Switch(107, "Nobuffering backup mode", Bit64(29), kOff),
    Number(108, "File write cache size (MB)", U8(13528), 0u, ZeroAs(4u)),
    Switch(109, "Restore Wizard auto select disk archive image on media", Bit32(10), kOff),
    Switch(110, "Restore Wizard search disk archive images only", Bit32(9), kOff),
    Switch(111, "Restore Wizard search archive images", Bit32(8), kOff),
    Switch(112, "Restore Wizard Advanced Mode disable", Bit32(7), kOff),
    Switch(113, "Restore Wizard Advanced Mode", Bit32(6), kOff),
    Switch(114, "Transfer Wizard Archive Mode", Bit32(5), kOff),
    Switch(115, "Restore to itself", Bit64(30), kOff),
    Switch(116, "Enable uninterrupted resize/move gpt dynamic volumes", Bit64(32), kOff),
    Switch(117, "Enable NTFS hot expand", Bit64(33), kOn),
    Word(118, "Safe mode type (BluescrnOrVsr/VsrOrBluescrn/Bluescrn/Vsr/Off)", Bits64(58, 60), W118,
         0),
    // Kept in clear: the format has no other place for it, and the file is
    // owner-only.
    Text(119, "Dedup database UNC password", Chars(13489, 33), ""),
    Text(120, "Dedup database UNC username", Chars(13212, 277), ""),
    Word(121, "Dedup database compression level (None/Fast/Normal/Best)", U8(12699), W121, 2),
    Text(122, "Dedup database data path", Chars(12956, 256), "dedup_data"),
    Text(123, "Dedup database file path", Chars(12700, 256), "dedup_base.bin"),
    Number(124, "Dedup blocks per data file (16-4096)", U32(12695), 2048u, ZeroAs(2048u)),
    Number(125, "Dedup block size (KB)", U32(12691), 512u, ZeroAs(512u)),
    Switch(126, "Update dedup database during Backup virtual for system partitions only", Bit32(15),
           kOff),
    Switch(127, "Update dedup database during Backup virtual", Bit32(14), kOff),
    Switch(128, "Use dedup technology during Backup and Restore virtual", Bit32(13), kOff),
    Word(129, "Empty disks initialization mode (Off/Mbr/Gpt)", U8(12690), W129, 0),
    Switch(130, "Fault tolerant mode enabled", Bit64(39), kOff),
    Switch(131, "Use raw data process for OEM partitions", Bit64(40), kOff),
    Switch(132, "Rearrange partitions in GPT on commit", Bit64(41), kOff),
    Switch(133, "Auto dump FS on Check FS error", Bit64(37), kOn),
    Word(134, "Check FS integrity policy (Always/Once/Never)", Bits64(45, 47), W134, 1),
    Word(135, "Disk partitions alignment mode (Legacy/Vista/Inheritance)", Bits64(48, 50), W135, 1),
    Switch(136, "Enable VSS logging", Bit64(51), kOn),
    Switch(137, "Show check FS minor errors", Bit64(53), kOff),
    Switch(138, "QXD network access", Bit64(62), kOff),
    Switch(139, "Show QXD drives", Bit64(54), kOff),
    Switch(140, "Use raw data process for unsupported partitions", Bit64(55), kOn),
    Switch(141, "Enable move for unsupported partitions", Bit64(56), kOff),
    Switch(142, "Enable resize for unsupported partitions", Bit64(57), kOff),
    Text(143, "OEM partitions possible types", Chars(12167, 256), "0xDE,0x12,0x84,0xA0,0xFE,0x0A"),
    Text(144, "Partitions generic types", Chars(12423, 256),
         "0x01,0x02,0x04,0x05,0x06,0x07,0x0B,0x0C,0x0E,0x0F,0x27,0x82,0x83,0xAB,0xAF,0xBC,0xFF"),
    Switch(145, "Forbid CHS addresses in MBR", Bit64(23), kOff),
    Word(146, "Sector diff method (Metadata/Volume/Files/Ite/Hash)", U8(12683), W146, 0),
    Word(147, "File diff method (Metadata/Files)", U8(12684), W147, 0),
    Word(148, "Hash calculation policy (Custom/CustomAndVss/All)", U8(13523), W148, 0),
    Word(149, "Raw process unknown volumes during Backup and Restore virtual (Always/Ask/Never)",
         U8(12685), W149, 0),
    Switch(150, "Migrate to all disks", Bit64(61), kOff),
    Switch(151, "Allow partitions to overlap disk end", Bit32(0), kOff),
    Word(152, "VSS tracing level (Brief/Trace)", U8(12687), W152, 0),
    Word(153, "CMG tracing level (Brief/Trace/Debug/Debug2/Debug3)", U8(13525), W153, 0),
    Word(154, "ITE tracing level (Brief/Trace/Debug/Debug2/Debug3)", U8(13527), W153, 0),
    Word(155, "VOZ tracing level (Brief/Trace/Debug/Debug2/Debug3)", U8(12688), W153, 0),
    Switch(157, "Enable EFI fix-up for target disk", Bit32(1), kOff),
    Switch(158, "Show storage space pool disks", U8(38), kOff),
    Switch(159, "Do not wait volume automount (winpe)", Bit64(36), kOff),
    Word(160, "VD Container default vendor (vvhd/vmdk/vhd/vhdx)", U8(12689), W160, 0),
    Switch(161, "Aggregate logs in global log file(On/Off)", U8(55), kOn),
    Switch(162, "Enable HFS+ freeze on Mac(On/Off)", Bit32(21), kOn),
    Switch(163, "Enable predefined system excludes on Mac(On/Off)", Bit32(22), kOn),
    Switch(164, "Check OS volume's file system with system utility on Mac(On/Off)", Bit32(23), kOn),
    Switch(165, "NTFS shrink reserves free space(On/Off)", Bit32(24), kOn),
    Word(166, "Use livefs (Lockimpossible/Always/Never)", Bits32(2, 3), W166, 0),
    // Trusted besides the system store when the notification mail checks the
    // mail server's certificate; empty for none.
    Text(167, "Notification mail CA file", Chars(13529, 256), ""),
};

constexpr bool IdsAscend() {
    for (size_t i = 1; i < kKeyCount; ++i) {
        if (kKeys[i - 1].id >= kKeys[i].id) {
            return false;
        }
    }
    return kKeys[0].id == 1 && kKeys[kKeyCount - 1].id == 167;
}
static_assert(IdsAscend(), "keys must stay in id order: they are applied in it");

constexpr bool FieldsFit() {
    for (const KeyRow& k : kKeys) {
        if (k.at.off + k.at.size > t_Layout__::kSize) {
            return false;
        }
        if (k.at.place == Place::kBits && k.at.bit + k.at.width > k.at.size * 8) {
            return false;
        }
    }
    return true;
}
static_assert(FieldsFit());

const KeyRow* FindKey(int32_t id) {
    size_t lo = 0;
    size_t hi = kKeyCount;
    while (lo < hi) {
        const size_t mid = lo + (hi - lo) / 2;
        if (kKeys[mid].id == id) {
            return &kKeys[mid];
        }
        if (kKeys[mid].id < id) {
            lo = mid + 1;
        } else {
            hi = mid;
        }
    }
    return nullptr;
}

}  // namespace layout

const layout::KeyRow (&LAYOUT_INI_KEYS)[layout::kKeyCount] = layout::kKeys;

const char* get_next_layout_item_by_key(int32_t key) {
    const layout::KeyRow* row = layout::FindKey(key);
    return row != nullptr ? row->text : "";
}
