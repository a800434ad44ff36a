// The record writers of a log: named values, the descriptions of
// partitions, disks and virtual-drive locations, the engine's banners and
// the disk map.
#include <cinttypes>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "comp.h"
#include "core/api/result_codes.h"
#include "disk.h"
#include "extended.h"
#include "fdisk/guid_text.h"
#include "log_file.h"
#include "log_host.h"
#include "model_root.h"
#include "orv/acts.h"
#include "part.h"
#include "runtime/error_text.h"
#include "runtime/log_api.h"
#include "type_names.h"
#include "version.h"
#include "zodure/zodure.h"

namespace {

constexpr size_t kTextSize = 4096;
// PutPartState formats up to this many bytes into the buffer its caller passes, so such a buffer
// must not be smaller.
constexpr size_t kLineSize = 1024;

const char kHashLine[] =
    "################################################################################";
const char kBreakLine[] = "__________________________________________________________";
static_assert(sizeof kHashLine == 81 && sizeof kBreakLine == 59);

// Appends to a text being built, never past its end.
class Text {
public:
    // size must be at least 1, since the end mark is written at once.
    Text(char* buffer, size_t size) : m_buffer(buffer), m_size(size) { m_buffer[0] = '\0'; }

    void Add(const char* format, ...) __attribute__((format(printf, 2, 3))) {
        // Once only the end mark's byte is left, further texts are dropped without a sign to the
        // caller.
        if (m_used + 1 >= m_size) {
            return;
        }
        va_list args;
        va_start(args, format);
        int n = utf8vsnprintf(m_buffer + m_used, m_size - m_used, format, args);
        va_end(args);
        if (n > 0) {
            // A cut text counts only as far as it fits: with 4090 of 4096 bytes used, a text of 10
            // moves m_used to 4095, and the test above then refuses the next one. A result of 0 or
            // less leaves m_used where it was.
            m_used += size_t(n) < m_size - m_used ? size_t(n) : m_size - m_used - 1;
        }
    }

private:
    char* m_buffer;
    size_t m_size;
    size_t m_used = 0;
};

std::string Format(const char* format, ...) __attribute__((format(printf, 1, 2)));
std::string Format(const char* format, ...) {
    char buffer[kTextSize];
    va_list args;
    va_start(args, format);
    utf8vsnprintf(buffer, sizeof buffer, format, args);
    va_end(args);
    return buffer;
}

// The tags are padded to nine characters so that the size after them stays in line. A dynamic disk
// is sorted by its group kind first and its DiskType is not looked at, so a dynamic GPT disk shows
// "(LDM)" or the like and not "(GPT)".
const char* DiskKindTag(CDisk* disk) {
    if (disk->IsDynamic()) {
        if (disk->IsLdm()) {
            return disk->DiskRetained ? "(rLDM)   " : "(LDM)    ";
        }
        if (disk->IsLvm()) {
            return "(LVM)    ";
        }
        if (disk->IsVmfs()) {
            return "(VMFS)   ";
        }
        return "(Basic)  ";
    }
    if (disk->DiskType == kDiskApt) {
        return "(APT)    ";
    }
    if (disk->DiskType == kDiskGpt) {
        return disk->DiskRetained ? "(rGPT)   " : "(GPT)    ";
    }
    return "(Basic)  ";
}

}  // namespace

uint32_t CLogFile::PrintLines(const std::vector<std::string>& lines) {
    // Each line is written only while the ones before it were.
    uint32_t r = 0;
    for (size_t i = 0; i < lines.size() && r == 0; ++i) {
        // The line is passed as an argument and not as the format, so a percent sign in it, from a
        // product name for instance, is printed as it stands.
        r = PrintLine("%s\n", lines[i].c_str());
    }
    return r;
}

// Prints the title and the time between two hash lines, with an empty line on either side and
// without the prefix. The code comes back raw; PutStubApply and PutStubDone pass it through
// Result.
uint32_t CLogFile::Banner(const char* title) {
    char now[64] = "";
    GetStrTime(now);
    return PrintLines({"", kHashLine, title, Format("Time: %s", now), kHashLine, ""});
}

uint32_t CLogFile::SetPrefix(const char* prefix) {
    // The prefix is cut at 127 characters to leave room for the end mark. Null gives length 0 and
    // so clears it; otherwise it stays in front of the record lines until the next call.
    size_t n = prefix ? strnlen(prefix, sizeof m_prefix - 1) : 0;
    std::memcpy(m_prefix, prefix ? prefix : "", n);
    m_prefix[n] = '\0';
    return 0;
}

uint32_t CLogFile::PutParam(const char* name, uint32_t value) {
    // The value 26 under the name "Count" prints "Count: 26 (0x1A)" behind the prefix.
    return Result(PrintLine("%s%s: %u (0x%X)\n", m_prefix, name ? name : "", value, value));
}

uint32_t CLogFile::PutParam(const char* name, unsigned long value) {
    // The cast selects the overload below; without it this method would call itself without end.
    return PutParam(name, static_cast<unsigned long long>(value));
}

uint32_t CLogFile::PutParam(const char* name, unsigned long long value) {
    return Result(PrintLine("%s%s: %llu (0x%llX)\n", m_prefix, name ? name : "", value, value));
}

uint32_t CLogFile::PutParam(const char* name, const char* text) {
    return Result(PrintLine("%s%s: %s\n", m_prefix, name ? name : "", text ? text : ""));
}

uint32_t CLogFile::PutFlag(const char* name, uint32_t flag) {
    // A masked bit such as 0x80 prints as 1, not as its own value. The cast to uint32_t is needed
    // because a plain int would fit several PutParam overloads equally well.
    return PutParam(name, uint32_t(flag != 0 ? 1 : 0));
}

uint32_t CLogFile::PutGuid(const char* name, const void* guid) {
    char text[64] = "";
    // Without a GUID the text stays empty and the name is still printed.
    if (guid != nullptr) {
        core::GUID g;
        base::LoadGuid(static_cast<const uint8_t*>(guid), &g);
        Guid2String(&g, text, sizeof text, 1);
    }
    return PutParam(name, static_cast<const char*>(text));
}

uint32_t CLogFile::PutStr(const char* text) {
    return Result(PrintLine("%s%s\n", m_prefix, text ? text : ""));
}

uint32_t CLogFile::PutBreakLine() {
    char now[64] = "";
    GetStrTime(now);
    // The time follows the underscores directly, and the prefix is left out.
    return Result(PrintLine("%s%s\n", kBreakLine, now));
}

uint32_t CLogFile::PutOSVer() {
    return PutParam("OS version", LogGetOsDescription());
}

// The list "a\0b\0\0" prints the prefix alone, the title, then "a" and "b". The step over each
// text lands on the next one, so a list without the closing empty text would be read past its end.
// A null list prints just the heading, and the result is 0 even if a line failed.
uint32_t CLogFile::PutMasks(const char* list, const char* title) {
    PutStr(nullptr);
    PutStr(title);
    for (const char* p = list; p && *p; p += std::strlen(p) + 1) {
        PutStr(p);
    }
    return 0;
}

uint32_t CLogFile::PutLetter(CPartition* part) {
    if (part == nullptr) {
        return Result(api::kEngBadParam);
    }
    // Allocated without exceptions, so that a lack of memory becomes a result code like other
    // failures.
    auto* info = new (std::nothrow) _PARTITION_INFO{};
    if (info == nullptr) {
        return Result(0x1001A);
    }
    uint32_t r = part->GetInfo(info, 0, 0, 0);
    if (r == 0) {
        char mount[_PARTITION_INFO::kMountPointSize];
        info->Text(_PARTITION_INFO::kOffMountPoint, sizeof mount, mount);
        r = PutParam("Mount point", static_cast<const char*>(mount));
    }
    // Reached after success and failure alike; the mount point was taken into a local buffer
    // before this.
    delete info;
    return Result(r);
}

uint32_t CLogFile::PutFS(CPartition* part) {
    if (part == nullptr) {
        return Result(api::kEngBadParam);
    }
    const char* text = "Unformatted";
    // The order decides the text: an extended partition is reported as such before the free-space
    // and format tests are tried, and the file system's name is looked up only for a formatted
    // one.
    if (part->IsExtended()) {
        text = "Extended";
    } else if (part->IsFreeSpace()) {
        text = "Free";
    } else if (part->IsFormatted()) {
        // Only the low byte picks the name: a type of 0x0107 is looked up as 7.
        text = getFTypeName(part->GetFSType() & 0xFF);
    }
    return PutParam("FSType", text);
}

uint32_t CLogFile::PutDiskParams(CDisk* disk) {
    if (disk == nullptr) {
        return Result(kBioErrUnsuitable);
    }
    // Results of the single lines are dropped; the caller gets that of the last one, "DiskType".
    PutFlag("DiskDynamic", disk->IsDynamic());
    PutFlag("DiskRetained", disk->DiskRetained);
    PutFlag("DiskVirtual", disk->GetFlags() & kDiskFlagVirtual);
    const char* type = "Unknown";
    switch (disk->DiskType) {
        case kDiskMbr:
            type = "Mbr";
            break;
        case kDiskGpt:
            type = "Gpt";
            break;
        case kDiskApt:
            type = "Apt";
            break;
        default:
            break;
    }
    return PutParam("DiskType", type);
}

uint32_t CLogFile::PutPart(CPartition* part, int32_t source) {
    if (part == nullptr) {
        return Result(api::kEngBadParam);
    }
    PutStr(source ? "[Source]" : "[Target]");
    PutParam("DiskNumber", part->GetDiskNumber());
    // A partition without a disk just loses the disk lines here, as the error code is not looked
    // at.
    PutDiskParams(part->GetDisk());
    PutParam("PartitionNumber", part->GetPartRelativeNumber());
    PutFlag("Primary", part->IsPrimary());
    PutFS(part);
    PutLetter(part);
    PutStr(nullptr);
    // The result covers the null check only; lines that failed on the way are not reported.
    return 0;
}

uint32_t CLogFile::PutVirtualDriveLoc(CModelRoot* manager, const _VIRTUAL_DRIVE_LOCATOR* loc) {
    if (loc == nullptr) {
        return Result(api::kEngBadParam);
    }
    using L = _VIRTUAL_DRIVE_LOCATOR;
    // One buffer serves the path, server and disk texts in turn, so kServerSize and kDiskSize must
    // not grow beyond kFilePathSize.
    char text[L::kFilePathSize];
    switch (loc->u32(L::kOffType)) {
        case kLocatorPath: {
            PutParam("Type", "path");
            if (loc->u8(L::kOffOnPartition)) {
                PutStr("Partition");
                _OBJ_REF ref;
                // Copied out of the raw bytes, so the reference's place in the record need not be
                // aligned for _OBJ_REF.
                std::memcpy(&ref, loc->raw + L::kOffPartition, sizeof ref);
                auto* part = GetStubObj<CPartition>(manager, ref.handle, &ref.id,
                                                    static_cast<uint32_t*>(nullptr), 0, nullptr);
                if (part != nullptr) {
                    PutPart(part, 0);
                } else {
                    // A partition that cannot be found does not end the record: the file path
                    // below is still printed.
                    PutStr("Unknown partition!");
                }
            }
            loc->Text(L::kOffFilePath, L::kFilePathSize, text);
            PutParam("File path", static_cast<const char*>(text));
            break;
        }
        case kLocatorHost: {
            PutParam("Type", "esx");
            PutStr("Connection");
            loc->Text(L::kOffServer, L::kServerSize, text);
            PutParam("Server name", static_cast<const char*>(text));
            // Port 0 means none was given, and the line is left out.
            if (uint16_t port = loc->u16(L::kOffPort)) {
                PutParam("Port", uint32_t(port));
            }
            loc->Text(L::kOffDisk, L::kDiskSize, text);
            PutParam("Disk", static_cast<const char*>(text));
            break;
        }
        default:
            PutParam("Type", "unknown");
            break;
    }
    return 0;
}

uint32_t CLogFile::PutStubInit(uint32_t flags) {
    char now[64] = "";
    GetStrTime(now);
    _StubVersion version;
    GetStubVersion(&version, 0);
    const char* product = getMessage(1217);
    const orvengine::Version& sk = stratakit::g_version;
    const orvengine::Version& vz = voz::g_version;
    // The whole banner is built before the first line is printed; PrintLines then stops at the
    // first line that fails.
    std::vector<std::string> lines = {
        kHashLine,
        "New initialization of stub engine.",
        Format("Time: %s", now),
        Format("OS version: %s", LogGetOsDescription()),
        Format("Product name: %s", product ? product : ""),
        Format("Stub Build on: %s %s", orvengine::g_buildDate, orvengine::g_buildTime),
        Format("Orvengine version: %s", version.text),
        Format("Stratakit version: %u.%u.%u%s", sk.major, sk.minor, sk.build,
               sk.suffix ? sk.suffix : ""),
        Format("      Voz version: %u.%u.%u%s", vz.major, vz.minor, vz.build,
               vz.suffix ? vz.suffix : ""),
        "PARAMETERS:",
    };
    // The mask 0x41F of the last entry is the sum of the bits above it, so "Default" appears when
    // none of them is set: 0x401 prints the restart and SIP lines, while 0x20 prints "Default". A
    // bit added to the table must also be added to that mask.
    const struct {
        bool on;
        const char* text;
    } parameters[] = {
        {(flags & 0x01) != 0, "Restart after rebooting"},
        {(flags & 0x02) != 0, "Reiniting stub engine"},
        {(flags & 0x04) != 0, "Using EBIOS"},
        {(flags & 0x08) != 0, "No using CHS"},
        {(flags & 0x10) != 0, "Enabling CD Burner emulator"},
        {(flags & 0x400) != 0, "Ignore SIP"},
        {(flags & 0x41F) == 0, "Default"},
    };
    for (const auto& p : parameters) {
        if (p.on) {
            lines.push_back(std::string("\t") + p.text);
        }
    }
    lines.push_back(kHashLine);
    lines.push_back("");
    return Result(PrintLines(lines));
}

uint32_t CLogFile::PutStubApply() {
    return Result(Banner("Applying a set of operations."));
}

uint32_t CLogFile::PutStubDone() {
    return Result(Banner("Closing stub engine."));
}

uint32_t CLogFile::PutCompState(CComputer* computer, int32_t temporary) {
    PutStr(nullptr);
    PutStr(temporary ? "[Temporary disks map]" : kHashLine);
    uint32_t r = 0;
    // Without a valid computer the frame is still printed, with nothing in it.
    if (CComputer::Valid(computer)) {
        for (CBaseObj* d = computer->GetNextObj(nullptr); d && r == 0;
             d = computer->GetNextObj(d)) {
            // An entry that is not a disk is passed as null, for which PutDiskState returns an
            // error; that ends the walk, and the closing frame is then not printed.
            r = PutDiskState(CDisk::Valid(d) ? static_cast<CDisk*>(d) : nullptr);
        }
    }
    if (r == 0) {
        if (temporary) {
            PutStr("[End of temporary disks map]");
        } else {
            PutStr(kHashLine);
            PutStr(nullptr);
        }
    }
    return r;
}

// Collects the disk's values first and prints afterwards, so a disk whose GetInfo fails leaves no
// half-written block. Its codes are returned directly and not through Result.
uint32_t CLogFile::PutDiskState(CDisk* disk) {
    if (disk == nullptr) {
        return kBioErrUnsuitable;
    }
    auto* info = new (std::nothrow) _DISK_INFO{};
    if (info == nullptr) {
        return 0x1001A;
    }
    if (uint32_t r = disk->GetInfo(info)) {
        delete info;
        return r;
    }
    using D = _DISK_INFO;
    char model[D::kModelSize];
    char serial[D::kSerialSize];
    info->Text(D::kOffModel, sizeof model, model);
    info->Text(D::kOffSerial, sizeof serial, serial);
    const uint32_t sectorSize = disk->GetSectorSize();
    // The product is formed in 64 bits, and the shifts below count in powers of two: 1953525168
    // sectors of 512 bytes print as 931 GB (953869 MB).
    const uint64_t bytes = info->u64(D::kOffChsSectors) * sectorSize;
    const uint64_t chs = disk->GetCHSSize(true);
    const uint64_t full = info->u64(D::kOffFullSectors);
    const uint32_t physical = disk->GetPhysicalSectorSize();

    char buffer[kTextSize];
    Text t(buffer, sizeof buffer);
    t.Add("Disk %u %s  Size: %" PRIu64 " GB (%" PRIu64 " MB)  Model: %s  Serial: %s\n",
          disk->GetDiskNumber(), DiskKindTag(disk), bytes >> 30, bytes >> 20, model, serial);
    t.Add("\n");
    t.Add("Online            : %u\n", (disk->GetFlags() & kDiskFlagOffline) ? 0u : 1u);
    t.Add("Readonly          : %u\n", (disk->GetFlags() & kDiskFlagReadOnly) ? 1u : 0u);
    t.Add("CHSSectors        : 0x%016" PRIX64 "(%" PRIu64 ")\n", chs, chs);
    t.Add("FullSectors       : 0x%016" PRIX64 "(%" PRIu64 ")\n", full, full);
    t.Add("LogicalSectorSize : 0x%X(%u)\n", sectorSize, sectorSize);
    // A physical size of 0 stands for unknown and gets no line.
    if (physical != 0) {
        t.Add("PhysicalSectorSize: 0x%X(%u)\n", physical, physical);
    }
    if (disk->DiskType == kDiskGpt) {
        core::GUID g;
        base::LoadGuid(info->raw + D::kOffLayoutId, &g);
        char guid[64] = "";
        Guid2String(&g, guid, sizeof guid, 1);
        t.Add("GptID             : {%s}\n", guid);
    }
    t.Add("MbrID             : 0x%08X\n", disk->GetMbrID());
    using L = _VIRTUAL_DRIVE_LOCATOR;
    // The locator lies inside the disk's record, so each of its offsets is added to
    // kOffVirtualLocation.
    if (info->u32(D::kOffVirtualLocation + L::kOffType) == kLocatorPath) {
        char path[L::kFilePathSize];
        info->Text(D::kOffVirtualLocation + L::kOffFilePath, sizeof path, path);
        t.Add("Path              : %s\n", path);
    }
    delete info;

    PutBreakLine();
    // The block goes out as one text: the prefix stands before its first line only, and the
    // newline PutStr adds leaves an empty line after it.
    PutStr(buffer);
    const DiskGeometry& g = disk->GetPhysicalGeometry();
    char line[kLineSize];
    std::snprintf(line, sizeof line, "C: 0x%016" PRIX64 "(%" PRIu64 ")", g.cylinders, g.cylinders);
    PutStr(line);
    std::snprintf(line, sizeof line, "H: 0x%08X(%u)", g.heads, g.heads);
    PutStr(line);
    std::snprintf(line, sizeof line, "S: 0x%08X(%u)", g.sectorsPerTrack, g.sectorsPerTrack);
    PutStr(line);
    // These headings must follow the format in PutPartState column by column; a width changed in
    // one place must be changed in the other.
    PutStr(
        "  PARTITION  L SLOT TYPE FSTYPE _____START______ ______END_______ ______SIZE______ "
        "____FS_SIZE_____ ______USED______ CLUST START__________C___H___S "
        "END____________C___H___S A H E ___LABEL___ MOUNTPATH");

    uint32_t r = 0;
    for (CPartition* p = disk->GetFirstPartition(); p && r == 0; p = disk->GetNextPartition(p)) {
        r = PutPartState(disk, p, line);
        // Logical partitions are printed straight after the extended one that holds them, ahead of
        // the disk's next partition.
        if (r == 0 && p->IsExtended()) {
            auto* ext = static_cast<CContainer*>(p);
            for (CBaseObj* l = ext->GetNextObj(nullptr); l && r == 0; l = ext->GetNextObj(l)) {
                if (CPartition::Valid(l)) {
                    r = PutPartState(disk, static_cast<CPartition*>(l), line);
                }
            }
        }
    }
    if (r == 0) {
        if (CPartition* rest = disk->GetOver2TbRemainderPartition()) {
            r = PutPartState(disk, rest, line);
        }
    }
    PutStr(nullptr);
    return r;
}

uint32_t CLogFile::PutPartState(CDisk* disk, CPartition* part, char* buffer) {
    if (disk == nullptr || part == nullptr || buffer == nullptr) {
        return 0;
    }
    // Membership in an extended partition marks a partition as logical; free space there gets the
    // indented "Free" so that it reads as part of the extended one.
    const bool logical = part->GetExtendedPartition() != nullptr;
    const char* kind = "Primary  ";
    if (part->IsExtended()) {
        kind = "Extended ";
    } else if (part->IsFreeSpace()) {
        kind = logical ? "  Free   " : "Free     ";
    } else if (logical) {
        kind = "  Logical";
    }
    uint16_t letter = part->GetLetter();
    // 0x43 prints as "C"; 0 and values of 256 or more print as a blank, keeping the column's
    // width.
    char letterChar = (letter & 0xFF) != 0 && letter < 256 ? char(letter & 0xFF) : ' ';

    char slot[8];
    uint8_t slotNumber = part->GetSlotNumber();
    if (slotNumber == kNoSlot) {
        std::snprintf(slot, sizeof slot, "N_A");
    } else {
        std::snprintf(slot, sizeof slot, "%3d", int(slotNumber));
    }
    char type[8];
    uint8_t typeByte = part->GetType();
    // A GPT disk shows its partitions' type byte only when DiskRetained is set; otherwise, and for
    // type 0, the column says N_A.
    if (typeByte == 0 || (disk->DiskType == kDiskGpt && !disk->DiskRetained)) {
        std::snprintf(type, sizeof type, "N_A");
    } else {
        std::snprintf(type, sizeof type, "%3X", unsigned(typeByte));
    }
    char cluster[16];
    if (uint32_t c = part->GetClusterSize()) {
        // In hexadecimal: a cluster of 4096 bytes prints as " 1000".
        std::snprintf(cluster, sizeof cluster, "%5X", c);
    } else {
        std::snprintf(cluster, sizeof cluster, "  N_A");
    }
    char label[12];
    // Padded and cut to 11 bytes, which with the end mark fills the 12-byte buffer exactly.
    std::snprintf(label, sizeof label, "%-11.11s", part->GetLabel() ? part->GetLabel() : "");

    const uint64_t start = part->GetStart();
    const uint64_t end = part->GetEnd();
    const bool primary = part->IsPrimary();
    // The mount path comes last because its length is not fixed; a line too long for kLineSize
    // loses its end there. The A and H marks are given to primary partitions only, the E mark to
    // others as well.
    std::snprintf(
        buffer, kLineSize,
        "  %s  %c  %s %s  %s %016" PRIX64 " %016" PRIX64 " %016" PRIX64 " %016" PRIX64
        " %016" PRIX64 " %s %016" PRIX64 " %3X %3X %016" PRIX64 " %3X %3X %c %c %c %s %s",
        kind, letterChar, slot, type, part->GetLogFsName(part->GetFSType()), start, end,
        part->GetSize(), part->GetFSSize(), part->GetUsedSize(), cluster, disk->GetCylinder(start),
        unsigned(disk->GetSide(start)), unsigned(disk->GetSector(start)), disk->GetCylinder(end),
        unsigned(disk->GetSide(end)), unsigned(disk->GetSector(end)),
        primary && part->IsBootable() ? 'A' : ' ', primary && part->IsHidden() ? 'H' : ' ',
        part->IsError() ? 'E' : ' ', label, part->GetMountPath());
    PutStr(buffer);
    return 0;
}
