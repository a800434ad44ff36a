// The action log "stubact.log": every act that changes disks, partitions,
// archives or boot data is written twice, its parameters before it runs and
// its result after. The object lines come from the live model objects, not
// from the record; secrets never reach the file.
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <initializer_list>
#include <new>
#include <string>

#include "act_record.h"
#include "core/api/result_codes.h"
#include "name_tables.h"
#include "runtime/error_text.h"
#include "stub1/arc_list.h"
#include "stub1/base_obj.h"
#include "stub1/disk.h"
#include "stub1/log_file.h"
#include "stub1/part.h"
#include "stub1man.h"
#include "zodure/zodure.h"

namespace {

// A caller's record, read by offset; every read stays inside it.
class Rec {
public:
    // Keeps the pointer and copies nothing, so the record must outlive this object.
    Rec(const void* data, size_t size) : m_p(static_cast<const uint8_t*>(data)), m_n(size) {}
    size_t size() const { return m_n; }
    // A read past the end gives 0 and never fails. Some acts rely on this to read a count before
    // they test the length.
    uint8_t u8(size_t off) const { return off < m_n ? m_p[off] : 0; }
    uint16_t u16(size_t off) const { return uint16_t(Le(off, 2)); }
    uint32_t u32(size_t off) const { return uint32_t(Le(off, 4)); }
    uint64_t u64(size_t off) const { return Le(off, 8); }
    // A NUL-terminated text of at most `max` bytes at off.
    std::string text(size_t off, size_t max) const {
        if (off >= m_n) {
            return {};
        }
        // A text without a NUL inside its room is cut at the room's end, so neither `max` nor the
        // record's end is passed.
        const size_t room = std::min(max, m_n - off);
        const void* end = std::memchr(m_p + off, '\0', room);
        return std::string(reinterpret_cast<const char*>(m_p + off),
                           end ? static_cast<const uint8_t*>(end) - (m_p + off) : room);
    }
    // Promises one readable byte at most. A caller that reads more through the pointer must have
    // checked the length itself, as Resolve and WipeLines do.
    const uint8_t* at(size_t off) const { return off < m_n ? m_p + off : nullptr; }

private:
    // Builds the value byte by byte, lowest first, so alignment does not matter: the bytes 34 12
    // give 0x1234. A field cut by the record's end keeps the bytes that are there and has zeros
    // above them.
    uint64_t Le(size_t off, size_t width) const {
        uint64_t v = 0;
        for (size_t i = 0; i < width && off + i < m_n; ++i) {
            v |= uint64_t(m_p[off + i]) << (8 * i);
        }
        return v;
    }
    const uint8_t* m_p;
    size_t m_n;
};

// The live object a reference names, for the log only: the handle when it
// names a live disk or partition of any step, else the identifier in the
// first manager's model. The manager's last error is left as it was.
CBaseObj* Resolve(const Rec& rec, size_t handleOff, size_t idOff) {
    // The whole identifier must lie inside the record, because it is copied below with its full
    // size. The handle needs no such test, as u64() bounds itself.
    if (rec.at(idOff) == nullptr || idOff + sizeof(ObjID_tag) > rec.size()) {
        return nullptr;
    }
    CBaseObj* live = CBaseObj::FromHandle(rec.u64(handleOff));
    // The handle comes from the caller, so it counts only when the object it leads to passes one
    // of the two validity tests.
    if (CDisk::Valid(live) || CPartition::Valid(live)) {
        return live;
    }
    CStubMan* man = CStubMan::m_pMan;
    if (man == nullptr) {
        return nullptr;
    }
    ObjID_tag id;
    std::memcpy(&id, rec.at(idOff), sizeof id);
    const uint32_t saved = man->GetLastError();
    CBaseObj* found = man->GetObjByID(&id, 0, 0, nullptr);
    man->SetLastError(saved);
    return found;
}

// An `_OBJ_REF`: the handle, then the identifier.
CBaseObj* ResolveRef(const Rec& rec, size_t off) {
    // The handle takes 8 bytes and the identifier 156, so a whole reference is 164 bytes. That is
    // why records with two references in a row have the second one at 164.
    return Resolve(rec, off, off + 8);
}

// Writes named lines to the log and keeps the record beside it for the helpers that read by
// offset. It holds a reference to the record reader, which must therefore outlive it.
class Writer {
public:
    Writer(CLogFile* log, const Rec& rec) : m_log(log), m_rec(rec) {}

    void Str(const char* text) { m_log->PutStr(text); }
    // A null text is how an empty line is asked of the log.
    void Empty() { m_log->PutStr(nullptr); }
    void Params() {
        Empty();
        Str("[Parameters]");
    }
    void U32(const char* name, uint32_t v) { m_log->PutParam(name, v); }
    void U64(const char* name, uint64_t v) {
        m_log->PutParam(name, static_cast<unsigned long long>(v));
    }
    // Any nonzero value becomes 1, so callers pass a masked bit as it is: flags & 8 gives 8 and is
    // logged as 1.
    void Flag(const char* name, uint64_t v) { m_log->PutFlag(name, v != 0 ? 1 : 0); }
    void Text(const char* name, const std::string& v) { m_log->PutParam(name, v.c_str()); }
    void Guid(const char* name, const uint8_t* guid) { m_log->PutGuid(name, guid); }
    void Masks(const char* list, size_t size, const char* title) {
        // The list must end inside the record: a NUL-terminated name list
        // closed by an empty name.
        std::string copy(list ? list : "", list ? size : 0);
        // Two NULs are added to a copy, so the list is closed even when the record's bytes are
        // not: the five bytes "a.txt" become one name and the empty name after it. A null list
        // becomes an empty one.
        copy.append(2, '\0');
        m_log->PutMasks(copy.data(), title);
    }
    void MasksAt(size_t off, size_t size, const char* title) {
        if (size == 0 || off >= m_rec.size()) {
            return;
        }
        // The size comes from the record itself and is cut to what is left: 100 claimed bytes with
        // 40 remaining become 40. A zero size or an offset outside the record writes nothing, not
        // even the title.
        size = std::min(size, m_rec.size() - off);
        Masks(reinterpret_cast<const char*>(m_rec.at(off)), size, title);
    }

    bool Disk(CBaseObj* obj, const char* title) {
        // Nothing is written when the object is not a live disk. The false result tells the act to
        // report its own error.
        if (!CDisk::Valid(obj)) {
            return false;
        }
        auto* disk = static_cast<CDisk*>(obj);
        if (title) {
            Str(title);
        }
        U32("DiskNumber", disk->GetDiskNumber());
        m_log->PutDiskParams(disk);
        return true;
    }
    // The standard "[Source]" and "[Target]" blocks end with an empty line.
    bool Part(CBaseObj* obj, const char* title) {
        if (!CPartition::Valid(obj)) {
            return false;
        }
        auto* part = static_cast<CPartition*>(obj);
        // These two titles are told apart by their text, and PutPart then writes the block.
        // Another title, such as "[Parent]", or a null one gets the lines put together below.
        // Changing the spelling at a call therefore changes the layout.
        const bool source = title != nullptr && std::strcmp(title, "[Source]") == 0;
        if (source || (title != nullptr && std::strcmp(title, "[Target]") == 0)) {
            m_log->PutPart(part, source ? 1 : 0);
            return true;
        }
        if (title != nullptr) {
            Str(title);
        }
        U32("DiskNumber", part->GetDiskNumber());
        m_log->PutDiskParams(part->GetDisk());
        U32("PartitionNumber", part->GetPartRelativeNumber());
        Flag("Primary", part->IsPrimary());
        m_log->PutFS(part);
        m_log->PutLetter(part);
        return true;
    }
    bool Object(CBaseObj* obj, const char* title) {
        // An object that is neither disk nor partition goes to Part, which refuses it and returns
        // false.
        return CDisk::Valid(obj) ? Disk(obj, title) : Part(obj, title);
    }
    // A file locator: its partition block when it lies on one, then
    // "Filename".
    void FileInfo(size_t off, const char* title) {
        // The first byte says whether the file lies on a partition. The 164-byte reference follows
        // it, which puts the path at 1 + 164 = 165. A partition that is not found is passed over
        // and the file name is still written.
        if (m_rec.u8(off) != 0) {
            Part(ResolveRef(m_rec, off + 1), title);
        }
        // The path goes through the credential filter first, since a file locator's path is caller
        // text that ends up in a log file.
        Text("Filename", CArchive::arcFilterCredentials(m_rec.text(off + 165, 1024).c_str()));
    }
    // A titled file block after an empty line: the title heads the
    // partition block, or stands alone when the file is on no partition.
    void FileBlock(size_t off, const char* title) {
        Empty();
        // Part writes nothing when it fails, so the title appears exactly once: as the head of the
        // partition block, or alone from the line below.
        if (m_rec.u8(off) == 0 || !Part(ResolveRef(m_rec, off + 1), title)) {
            Str(title);
        }
        Text("Filename", CArchive::arcFilterCredentials(m_rec.text(off + 165, 1024).c_str()));
    }

    const Rec& rec() const { return m_rec; }

private:
    CLogFile* m_log;
    const Rec& m_rec;
};

// A record of the wrong length is reported with the bad-operation code here, not with a length
// error. Acts on disks use 0x11009 where acts on partitions use the code below.
constexpr uint32_t kLenBad = api::kEngBadOpCode;
constexpr uint32_t kObjNotValid = api::kEngPartNotValid;

using actrec::In;

// "first", "last" or "asis" of two option bits.
const char* Order(uint32_t flags, int firstBit, int lastBit) {
    // The first bit wins when both are set. With neither set the answer is "asis".
    if (flags & (1u << firstBit)) {
        return "first";
    }
    if (flags & (1u << lastBit)) {
        return "last";
    }
    return "asis";
}

// The partition-reference acts on a partition information record.
uint32_t PartInfoLines(Writer& w, int32_t code) {
    const Rec& r = w.rec();
    // Partition information records keep the handle at 4 and the identifier at 12, as the disk
    // information records in ActLines do.
    if (r.size() < sizeof(_PARTITION_INFO)) {
        return kLenBad;
    }
    if (!w.Part(Resolve(r, 4, 12), "[Source]")) {
        return kObjNotValid;
    }
    w.Params();
    const uint64_t flags = r.u64(1138);
    if (code == 177) {
        // Sixteen-bit words from the most significant to the least.
        const uint8_t n = r.u8(1198);
        // The byte at 1198 is the serial number's length: 16 gives 8 words, 8 gives 4, and any
        // other value gives 2. The words start at 1182, so the longest form ends just before the
        // length byte.
        const int words = n == 16 ? 8 : (n == 8 ? 4 : 2);
        std::string serial;
        // With two words, 0x5678 at 1182 and 0x1234 at 1184, the text is "12345678".
        for (int i = words - 1; i >= 0; --i) {
            char word[8];
            std::snprintf(word, sizeof word, "%04hX", r.u16(1182 + 2 * size_t(i)));
            serial += word;
        }
        w.Text("SerialNumber", serial);
        return 0;
    }
    if (code == 183) {
        // The partition is resolved again because the disk's layout decides which of the two type
        // fields has a meaning.
        CBaseObj* obj = Resolve(r, 4, 12);
        CDisk* disk = CPartition::Valid(obj) ? static_cast<CPartition*>(obj)->GetDisk() : nullptr;
        const uint8_t mbrType = r.u8(1463);
        if (disk != nullptr) {
            const bool mbr = disk->DiskType == kDiskMbr;
            const bool gpt = disk->DiskType == kDiskGpt;
            // The one-byte type is logged for a disk that is MBR and not dynamic, or GPT with
            // DiskRetained set. The GUID type needs a zero byte type and a GPT disk that is not
            // dynamic. Other combinations write no type line and still return 0.
            if (mbrType != 0 && ((mbr && !disk->IsDynamic()) || (gpt && disk->DiskRetained))) {
                w.U32("PartMbrType", mbrType);
            } else if (mbrType == 0 && gpt && !disk->IsDynamic()) {
                w.Guid("PartGptType", r.at(1497));
            }
        }
        return 0;
    }
    // Act 130 writes only the volume label below; the other acts write these fields first.
    if (code != 130) {
        w.Flag("Bootable", flags & (1u << 3));
        w.Flag("Hidden", flags & (1u << 2));
        w.U64("Size", r.u64(385));
        w.U32("FSType", r.u8(368));
        w.U32("FATCount", r.u8(1059));
        w.U32("ReservedSectors", r.u32(1047));
        w.U32("RootEnries", r.u32(1051));
        w.U32("ClusterSize", r.u32(1055));
        w.U64("NewStart", r.u64(449));
    }
    w.Text("VolumeLabel", r.text(1199, 259));
    return 0;
}

// "always" and "never" of a two-bit live-file-system choice; nothing for
// the other values.
const char* LiveFs(uint64_t bits) {
    // Only the two lowest bits count, so a caller can shift the option word down without masking
    // it.
    switch (bits & 3) {
        case 1:
            return "always";
        case 2:
            return "never";
        default:
            return nullptr;
    }
}

void LiveFsLine(Writer& w, const char* name, uint64_t bits) {
    // The values 0 and 3 have no text and leave the line out.
    if (const char* text = LiveFs(bits)) {
        w.Text(name, text);
    }
}

// Acts 1 and 152: the copy record.
uint32_t CopyLines(Writer& w, int32_t code) {
    const Rec& r = w.rec();
    // The fixed part ends at 8629, where the name lists begin, so every fixed field read below
    // lies inside the record.
    if (r.size() < 8630) {
        return kLenBad;
    }
    const bool disks = code == 1;
    if (disks) {
        // The blocks are written while they are checked. When the source is good and the target is
        // not, the source block is already in the log when the error returns.
        if (!w.Disk(ResolveRef(r, 0), "[Source]") || !w.Disk(ResolveRef(r, 164), "[Target]")) {
            return 0x11009;
        }
    } else if (!w.Part(ResolveRef(r, 0), "[Source]") || !w.Part(ResolveRef(r, 164), "[Target]")) {
        return kObjNotValid;
    }
    // The options are 48 bits wide: the low 32 come from 344 and the high 16 from 348. Bit 33 is
    // thus bit 1 of the word at 348.
    const uint64_t opt = uint64_t(r.u32(344)) | (uint64_t(r.u16(348)) << 32);
    auto bit = [opt](int n) { return (opt >> n) & 1; };
    w.Params();
    if (disks) {
        w.U64("NewSize", r.u64(336));
    } else {
        w.U64("NewStart", r.u64(328));
        w.U64("Size", r.u64(336));
    }
    w.Flag("Autoresize", bit(0));
    w.Flag("SurfaceTest", bit(1));
    w.Flag("Verify", bit(2));
    w.Flag("VSSCopy", bit(8));
    w.U32("HBOptions", r.u32(352));
    w.Flag("PartRawCopy", bit(3));
    if (disks) {
        w.Flag("DeleteFreeSpaces", bit(5));
        w.Flag("DiskRawCopy", bit(6));
    } else {
        // The only option logged inverted: a clear bit 4 writes "Begin" as 1.
        w.Flag("Begin", !bit(4));
        if (r.u64(357) != 0) {
            w.U64("Min size with excludes", r.u64(357));
        }
    }
    // Options written through this helper appear only when set, so a missing line means 0. The
    // Flag lines above are written either way.
    auto when = [&](int n, const char* name) {
        if (bit(n)) {
            w.Flag(name, 1);
        }
    };
    when(12, "NoBootFixups");
    when(13, "HddMetaIDCopy");
    if (disks) {
        when(20, "AddCopyToEfiMenu");
    } else {
        when(21, "CopyOverDynamicPart");
        when(22, "CopyOverBasicPart");
    }
    when(24, "KeepEncrypted");
    // The file-level lines depend on this bit, and most of them exist only for partitions.
    if (bit(10)) {
        w.Flag("Process file-level", 1);
        if (!disks) {
            w.Flag("Leave existing files", bit(11));
            w.Flag("Replace files on reboot", bit(31));
        }
        // Bits 33 and 34 hold the source choice, bits 35 and 36 the target's. With bit 34 alone
        // set, the shift by 33 leaves 2, which is logged as "never".
        LiveFsLine(w, "Use source livefs", opt >> 33);
        if (!disks) {
            LiveFsLine(w, "Use target livefs", opt >> 35);
            // The custom type needs both its option bit and a value other than 0xFF.
            if (bit(37) && r.u8(5910) != 0xFF) {
                w.Text("FSType (Custom)", getFTypeName(r.u8(5910)));
            }
            w.Text("FileCopySrcSubDir", r.text(6565, 1024));
            w.Text("FileCopyDstSubDir", r.text(7589, 1024));
        }
    }
    if (bit(29)) {
        w.Flag("SaveDstIndexFile", 1);
        w.FileBlock(2208, "[Target index]");
    }
    if (disks && bit(23)) {
        w.FileBlock(4067, "[CopyTestFile]");
    }
    // The lists lie one after another from 8629: exclusions, writers, copy masks. With 20 bytes of
    // exclusions and 10 of writers, the writers start at 8649 and the copy masks at 8659. The
    // lengths are the caller's, and MasksAt cuts each list at the record's end.
    const uint32_t exclude = r.u32(8625);
    const uint32_t writers = r.u32(8617);
    w.MasksAt(8629, exclude, "[Exclude masks]");
    if (!disks) {
        w.MasksAt(8629 + size_t(exclude), writers, "[Exclude writers]");
        if (bit(10)) {
            w.MasksAt(8629 + size_t(exclude) + writers, r.u32(8613), "[Copy masks]");
        }
    }
    return 0;
}

// Act 30: the selective disk copy and its partition entries. The
// exclusion lists are custom lists, which this engine does not keep yet.
uint32_t SelectiveCopyLines(Writer& w) {
    const Rec& r = w.rec();
    constexpr size_t kHead = 5923;
    constexpr size_t kEntry = 241;
    if (r.size() < kHead) {
        return kLenBad;
    }
    const uint32_t count = r.u32(5919);
    // The length must match the count exactly: two entries need 5923 + 2 * 241 = 6405 bytes. This
    // also bounds the loop below, so no entry reaches past the record.
    if (r.size() != kHead + kEntry * size_t(count)) {
        return kLenBad;
    }
    if (!w.Disk(ResolveRef(r, 4), "[Source]") || !w.Disk(ResolveRef(r, 168), "[Target]")) {
        return 0x11009;
    }
    // This option word has its own bit numbers. VSSCopy is bit 5 here and bit 8 in the copy
    // record, so the two functions cannot share a table.
    const uint32_t opt = r.u16(348);
    auto bit = [opt](int n) { return (opt >> n) & 1; };
    w.Params();
    w.U64("NewStart", r.u64(332));
    w.U64("NewSize", r.u64(340));
    w.Flag("ResizeProportionaly", bit(0));
    w.Flag("SurfaceTest", bit(1));
    w.Flag("Verify", bit(2));
    w.Flag("DiskRawCopy", bit(3));
    w.Flag("VSSCopy", bit(5));
    w.U32("HBOptions", r.u32(352));
    w.Flag("KeepLayout", bit(6));
    // These options are logged only when set, in the order of this table and not by bit number.
    for (auto [n, name] : {std::pair<int, const char*>{7, "SelectiveCopyMode"},
                           {12, "NoBootFixups"},
                           {13, "HddMetaIDCopy"},
                           {9, "SaveDstIndexFile"},
                           {11, "AddCopyToEfiMenu"}}) {
        if (bit(n)) {
            w.Flag(name, 1);
        }
    }
    w.U32("destinationAlignment", r.u8(357));
    w.U32("destinationSectorsPerTrack", r.u32(358));
    w.U32("destinationTracksPerCylinder", r.u32(362));
    w.U32("partitionsNumber", count);
    if (bit(9)) {
        w.FileBlock(2209, "[Target index]");
    }
    if (bit(10)) {
        w.FileBlock(4052, "[CopyTestFile]");
    }
    w.Empty();
    w.Str("[Source]");
    w.U32("Partitions number", count);
    for (uint32_t i = 0; i < count; ++i) {
        // Each entry begins with its partition reference and has its option word 188 bytes in. The
        // second entry starts at 5923 + 241 = 6164. Titles count from 1 while the index counts
        // from 0.
        const size_t e = kHead + kEntry * i;
        const uint32_t part = r.u16(e + 188);
        char title[32];
        std::snprintf(title, sizeof title, "[Source %u]", i + 1);
        w.Empty();
        w.Str(title);
        w.U64("Size", r.u64(340));
        w.Flag("Autoresize", part & 1);
        w.Flag("SurfaceTest", part & 2);
        w.Flag("Verify", part & 4);
        w.Flag("PartRawCopy", part & 8);
        w.Flag("VSSCopy", part & 16);
        if (part & 32) {
            w.Flag("Process file-level", 1);
            // Bits 11 and 12 of the entry's word hold the live-file-system choice.
            LiveFsLine(w, "Use source livefs", part >> 11);
        }
        if (part & 128) {
            w.Flag("KeepEncrypted", 1);
        }
        // The title is null because "[Source n]" is already written. The first entry whose
        // partition is not found ends the list, and the entries before it stay in the log.
        if (!w.Part(ResolveRef(r, e), nullptr)) {
            return kObjNotValid;
        }
    }
    return 0;
}

// Act 269: what is wiped and how; the report identifier when one is set.
uint32_t WipeLines(Writer& w) {
    const Rec& r = w.rec();
    if (r.size() < 520) {
        return kLenBad;
    }
    CBaseObj* obj = ResolveRef(r, 0);
    if (!w.Object(obj, "[Source]")) {
        return kObjNotValid;
    }
    // Kept for the end of the function, where two lines are written for disks only.
    const bool disk = CDisk::Valid(obj);
    const uint8_t flags = r.u8(164);
    w.Params();
    // An empty name writes no line, and the method is then described by the flags alone.
    const std::string custom = r.text(185, 260);
    if (!custom.empty()) {
        w.Text("CustomAlgorithmName", custom);
    }
    // The first matching flag decides and the later ones are not looked at. Flags of 0x14 have
    // both 4 and 16 set and write "WipeSSD" without "WipeTrim". The method number is written only
    // when none of the three is set.
    if (flags & 4) {
        w.Flag("WipeSSD", 1);
        w.Flag("UnfreezeSSD", flags & 8);
    } else if (flags & 16) {
        w.Flag("WipeTrim", 1);
    } else if (flags & 32) {
        w.U32("Group passes", r.u32(172));
        // The record has room for four masks, at 177 to 180, and four pass counts, at 181 to 184.
        // The cap keeps a larger stored number from running into the fields behind them.
        const uint32_t sets = std::min<uint32_t>(r.u8(176), 4);
        w.U32("Sets in group", sets);
        // The masks and pass counts are logged in virtual mode only; with writing on, the log has
        // just the two numbers above.
        if (CBaseObj::m_writeEnable == 0) {
            for (uint32_t i = 0; i < sets; ++i) {
                char mask[16], pass[16];
                // A single set goes by the plain names. Several sets are numbered from 0: "Mask
                // 0", "Pass 0" and so on.
                if (sets == 1) {
                    std::snprintf(mask, sizeof mask, "Mask");
                    std::snprintf(pass, sizeof pass, "Pass");
                } else {
                    std::snprintf(mask, sizeof mask, "Mask %u", i);
                    std::snprintf(pass, sizeof pass, "Pass %u", i);
                }
                w.U32(mask, r.u8(177 + i));
                w.U32(pass, r.u8(181 + i));
            }
        }
    } else {
        w.U32("WipeMethodNumber", r.u32(168));
    }
    w.U32("Verify", r.u16(445));
    if (flags & 1) {
        w.Flag("WipeAllSectors", 1);
    } else {
        w.Flag("ClearFreeSpace", 1);
        w.Flag("WipeTails", flags & 2);
    }
    if (disk) {
        w.Flag("Write wipe sign", r.u8(165));
        w.Text("SystemID", r.text(448, 40));
    }
    static const uint8_t kZero[16] = {};
    // The comparison reads 16 bytes through a raw pointer, and the length test of 520 at the top
    // is what covers bytes 488 to 503. An identifier of all zeros counts as not set. This is the
    // field IsActCodeSuppReport hands out.
    if (std::memcmp(r.at(488), kZero, 16) != 0) {
        w.Guid("ReportID", r.at(488));
    }
    return 0;
}

// Act 548: the deduplication base and its data folder.
uint32_t DedupLines(Writer& w) {
    const Rec& r = w.rec();
    if (r.size() < 3891) {
        return kLenBad;
    }
    if (!w.Object(ResolveRef(r, 0), "[Source]")) {
        return kObjNotValid;
    }
    w.Params();
    w.U32("CompressionLevel", r.u8(164));
    // The first locator begins right after the compression byte, which itself follows the 164-byte
    // reference.
    w.FileBlock(165, "[Base file info]");
    w.FileBlock(2008, "[Data dir info]");
    return 0;
}

// Chooses the record layout by act code. Each branch tests the length its own fields need, then
// writes the live object's block and the parameters. A nonzero result stops the act's lines but
// does not take back those already written, and LogStubAct returns it to its caller.
uint32_t ActLines(Writer& w, int32_t code) {
    const Rec& r = w.rec();
    const size_t n = r.size();
    if (In(code, {9, 11, 19, 27, 29, 332, 340, 342, 539, 540})) {
        // An exact length is asked for here, while PartInfoLines accepts longer records.
        if (n != sizeof(_DISK_INFO)) {
            return kLenBad;
        }
        return w.Disk(Resolve(r, 4, 12), nullptr) ? 0 : 0x11009;
    }
    if (In(code, {130, 131, 145, 146, 175, 176, 181, 523, 177, 183})) {
        return PartInfoLines(w, code);
    }
    switch (code) {
        case 1:
        case 152:
            return CopyLines(w, code);
        case 30:
            return SelectiveCopyLines(w);
        case 269:
            return WipeLines(w);
        case 548:
            return DedupLines(w);
        case 20:
            if (n != 676) {
                return kLenBad;
            }
            return w.Disk(ResolveRef(r, 0), nullptr) ? 0 : 0x11009;
        case 341:
            if (n != 165) {
                return kLenBad;
            }
            if (!w.Disk(ResolveRef(r, 0), nullptr)) {
                return 0x11009;
            }
            w.U32("PrimariesNumber", r.u8(164));
            return 0;
        case 303:
            if (n < 172) {
                return kLenBad;
            }
            // The partition number's byte sits between the handle at 0 and the identifier at 16,
            // so ResolveRef, which expects them side by side, does not fit.
            if (!w.Disk(Resolve(r, 0, 16), "[Source]")) {
                return 0x11009;
            }
            w.Params();
            w.U32("PrimaryNumber", r.u8(8));
            return 0;
        case 36:
            if (n < 168) {
                return kLenBad;
            }
            if (!w.Disk(ResolveRef(r, 0), "[Source]")) {
                return 0x11009;
            }
            w.Flag("FixErrors", r.u32(164));
            w.Empty();
            return 0;
        case 35: {
            const uint32_t count = r.u32(0);
            // The count was read before this test, which works because a missing field reads as 0.
            // Testing n < 4 first keeps n - 4 from wrapping, and dividing avoids a product that
            // could overflow: 332 bytes hold (332 - 4) / 164 = 2 disks, so a count of 3 is
            // refused.
            if (n < 4 || (n - 4) / 164 < count) {
                return kLenBad;
            }
            for (uint32_t i = 0; i < count; ++i) {
                if (!w.Disk(ResolveRef(r, 4 + 164 * size_t(i)), "[Source]")) {
                    return 0x11009;
                }
                w.Empty();
            }
            return 0;
        }
        case 346:
            if (n != 176) {
                return kLenBad;
            }
            if (!w.Disk(ResolveRef(r, 0), "[Target]")) {
                return 0x11009;
            }
            w.Params();
            w.Flag("Keep mac", r.u32(164));
            w.U64("Windows partition size", r.u64(168));
            return 0;
        case 327:
            if (n != 168) {
                return kLenBad;
            }
            if (!w.Part(ResolveRef(r, 0), "[Source]")) {
                return kObjNotValid;
            }
            w.Params();
            w.Flag("fix errors", r.u32(164) & 1);
            w.Flag("check for bad", r.u32(164) & 2);
            return 0;
        case 513: {
            if (n < 188) {
                return kLenBad;
            }
            // The result is not used: without a live partition the parameters are logged all the
            // same.
            w.Part(ResolveRef(r, 20), "[Source]");
            const uint16_t flags = r.u16(0);
            w.Params();
            w.U64("NewStart", r.u64(4));
            w.U64("NewSize", r.u64(12));
            w.Flag("SurfaceTest", flags & 1);
            w.Flag("MoveLeft", flags & 8);
            w.Flag("MoveRight", flags & 4);
            w.Flag("Autoresize", flags & 16);
            return 0;
        }
        case 515: {
            if (n != 6455) {
                return kLenBad;
            }
            const uint8_t flags = r.u8(188);
            CBaseObj* target = ResolveRef(r, 0);
            if (!w.Object(target, "[Target]")) {
                return kObjNotValid;
            }
            // Both haven bits, 8 and 16, must be set before the boot partition and its fields are
            // logged. The boot block is optional, so its result is not looked at.
            const bool haven = (flags & 0x18) == 0x18;
            if (haven) {
                w.Part(ResolveRef(r, 6016), "[Boot Target]");
            }
            w.Params();
            w.U64("Start", r.u64(172));
            w.U64("Size", r.u64(180));
            w.Flag("Create extended", flags & 1);
            w.Flag("Create primary", flags & 2);
            w.Flag("Create logical", flags & 4);
            w.Flag("Create backup haven", flags & 8);
            w.Flag("Create bootable backup haven", flags & 16);
            w.Flag("Auto resize extended", flags & 32);
            w.Flag("Create as is", flags & 128);
            if (haven) {
                w.U64("Backup haven boot start", r.u64(6180));
                w.U64("Backup haven boot size", r.u64(6188));
                w.U32("Use alternate boot manager options", r.u32(5909));
            }
            return 0;
        }
        case 516:
            if (n != 6322) {
                return kLenBad;
            }
            if (!w.Part(ResolveRef(r, 0), "[Source]")) {
                return kObjNotValid;
            }
            w.Params();
            w.Flag("SurfaceTest", r.u32(164) & 1);
            w.Text("Format as", getFTypeName(r.u8(168)));
            w.Text("VolumeLabel", r.text(229, 259));
            w.U32("ClusterSize", r.u32(169));
            w.U32("BootSize", r.u32(185));
            w.U32("RootSize", r.u32(197));
            return 0;
        case 519: {
            if (n != 172) {
                return kLenBad;
            }
            // In this record and in act 537's the identifier comes first and the handle follows at
            // 156, the reverse of a reference.
            if (!w.Part(Resolve(r, 156, 0), "[Source]")) {
                return kObjNotValid;
            }
            const uint32_t flags = r.u32(164);
            w.Params();
            // With this bit set the remaining options are left out of the log.
            if (flags & (1u << 10)) {
                w.Flag("Defragment $MFT", 1);
                return 0;
            }
            w.Flag("Only analyze", flags & (1u << 12));
            w.Flag("Use old NTFS defragmentation", flags & (1u << 11));
            w.Flag("Skip temporary files content", flags & (1u << 9));
            // Each choice is a pair of bits. Flags of 0x104 have bits 8 and 2 set, which gives
            // "last" for directories, "last" for modification time and "asis" for size.
            w.Text("Put directories", Order(flags, 6, 8));
            w.Text("Sort by modification time", Order(flags, 0, 2));
            w.Text("Sort by size", Order(flags, 3, 5));
            return 0;
        }
        case 521: {
            if (n < 194) {
                return kLenBad;
            }
            if (!w.Part(ResolveRef(r, 0), "[Source]")) {
                return kObjNotValid;
            }
            w.Params();
            w.Text("Convert to", getFTypeName(r.u8(172)));
            w.U32("ClusterSize", r.u32(173));
            // The list's length stands at 189 and the list itself at 193, directly behind it.
            w.MasksAt(193, r.u32(189), "[Exclude masks]");
            return 0;
        }
        case 525: {
            const uint32_t count = r.u32(164);
            // Same order of tests as in act 35, with extents of 16 bytes, start then size: a
            // record of 200 bytes holds (200 - 168) / 16 = 2.
            if (n < 168 || (n - 168) / 16 < count) {
                return kLenBad;
            }
            if (!w.Disk(ResolveRef(r, 0), "[Target]")) {
                return 0x11009;
            }
            w.Empty();
            w.Params();
            w.U32("Extents number", count);
            for (uint32_t i = 0; i < count; ++i) {
                char title[32];
                std::snprintf(title, sizeof title, "[Extent %u]", i + 1);
                w.Empty();
                w.Str(title);
                w.U64("Extent start", r.u64(168 + 16 * size_t(i)));
                w.U64("Extent size", r.u64(176 + 16 * size_t(i)));
            }
            return 0;
        }
        case 537:
            if (n != 168) {
                return kLenBad;
            }
            if (!w.Part(Resolve(r, 156, 0), "[Source]")) {
                return kObjNotValid;
            }
            w.Params();
            w.Flag("Move records to head", r.u32(164) & 1);
            w.Flag("Truncate MFT", r.u32(164) & 2);
            return 0;
        case 544: {
            if (n != 204) {
                return kLenBad;
            }
            CBaseObj* part = ResolveRef(r, 0);
            if (!w.Part(part, "[Source]")) {
                return kObjNotValid;
            }
            // The current size comes from the live partition and the new one from the record, so
            // the log shows both. The cast relies on Part having just accepted the object.
            w.U64("Size", static_cast<CPartition*>(part)->GetSize());
            w.Params();
            w.U64("NewSize", r.u64(188));
            w.U32("ResizeOnlyLeftPartition", r.u32(200));
            return 0;
        }
        case 182:
            if (n != 168) {
                return kLenBad;
            }
            // The level takes the first four bytes, which moves the reference to 4. The object may
            // be a disk or a partition.
            if (!w.Object(ResolveRef(r, 4), "[Source]")) {
                return kObjNotValid;
            }
            w.Params();
            w.U32("Level", r.u32(0));
            return 0;
        case 187:
            if (n != 186) {
                return kLenBad;
            }
            if (!w.Part(ResolveRef(r, 0), "[Source]")) {
                return kObjNotValid;
            }
            w.Params();
            w.U32("heads", r.u32(164));
            w.U32("track size", r.u32(168));
            w.Flag("optimize", r.u32(176));
            w.Flag("use hotpat", r.u32(180));
            w.U32("CheckFsPolicy", r.u8(184));
            w.U32("RestartPolicy", r.u8(185));
            w.U32("logical sector align", r.u32(172));
            return 0;
        case 178:
            if (n < 180) {
                return kLenBad;
            }
            // No object is resolved; the act is logged by its sector range alone.
            w.Params();
            w.U64("StartSector", r.u64(0));
            w.U64("EndSector", r.u64(8));
            return 0;
        case 167: {
            if (n < 349) {
                return kLenBad;
            }
            if (!w.Part(ResolveRef(r, 14), "[Source]")) {
                return kObjNotValid;
            }
            // A zero byte at 347 means mounting. For the other action only the action's name is
            // written.
            const bool mount = r.u8(347) == 0;
            w.Params();
            w.Text("Action", getMessage(mount ? 194 : 276));
            if (mount) {
                w.U32("Flags", r.u32(4));
                w.Text("Mount as", getFTypeName(r.u8(346)));
                // The mount point runs to the end of the record. The length test leaves at least
                // one byte for it.
                w.Text("Mount point", r.text(348, n - 348));
            }
            return 0;
        }
        case 189:
            if (n < 2007) {
                return kLenBad;
            }
            if (!w.Part(ResolveRef(r, 0), "[Source]")) {
                return kObjNotValid;
            }
            w.FileInfo(164, "[Target]");
            return 0;
        case 192:
            // The protector's secret (bytes 176 on) is never written.
            if (n < 2019) {
                return kLenBad;
            }
            if (!w.Part(ResolveRef(r, 0), "[Source]")) {
                return kObjNotValid;
            }
            w.Text("bdeUnlockMethod", r.u32(168) == 1 ? "WMI" : "APP");
            if (r.u32(168) == 1) {
                static const char* const kProtectors[] = {"passphrase", "external key",
                                                          "numerical password"};
                const uint32_t p = r.u32(172);
                // Values of 3 and above give an empty text, which keeps the index inside the
                // table.
                w.Text("bdeUnlockWithProtector", p < 3 ? kProtectors[p] : "");
            }
            return 0;
        case 299: {
            if (n < 337) {
                return kLenBad;
            }
            if (!w.Part(ResolveRef(r, 4), "[Parent]")) {
                return kObjNotValid;
            }
            w.Empty();
            if (!w.Part(ResolveRef(r, 168), "[Child]")) {
                return kObjNotValid;
            }
            w.Empty();
            w.Text("DIRECTORY", r.text(336, n - 336));
            // The record stores where its own mask list starts. Zero means there is none, and an
            // offset at or past the end is ignored, which also keeps n - off from wrapping.
            const uint32_t off = r.u32(332);
            if (off != 0 && off < n) {
                w.MasksAt(off, n - off, "[Exclude masks]");
            }
            return 0;
        }
        case 304: {
            if (n < 482) {
                return kLenBad;
            }
            if (!w.Part(ResolveRef(r, 0), "[Source]")) {
                return kObjNotValid;
            }
            w.Params();
            w.U64("NewSize", r.u64(433));
            const uint16_t letter = r.u16(172);
            // Only an ASCII letter is written; another value, zero included, leaves the line out.
            // The test also means that narrowing to char loses nothing.
            if ((letter >= 'A' && letter <= 'Z') || (letter >= 'a' && letter <= 'z')) {
                const char text[2] = {char(letter), '\0'};
                w.Text("Child Letter", text);
            }
            // The label's room ends at 433, where the new size begins.
            const std::string label = r.text(174, 433 - 174);
            if (!label.empty()) {
                w.Text("Child Label", label);
            }
            const uint32_t split = r.u32(473);
            const uint32_t exclude = r.u32(477);
            // The exclusions lie first in the record but are logged second. With 12 bytes of
            // exclusions the split masks start at 481 + 12 = 493.
            w.MasksAt(481 + size_t(exclude), split, "[Split masks]");
            w.MasksAt(481, exclude, "[Exclude masks]");
            return 0;
        }
        case 383: {
            if (n < 1904) {
                return kLenBad;
            }
            w.Params();
            w.Text("LogicalVolumeGroupName", r.text(1640, 128));
            w.Text("LogicalVolumeName", r.text(1768, 128));
            w.Str("[Physical volumes]");
            // Ten handles of 8 bytes come first, then ten identifiers of 156, ending at 80 + 1560
            // = 1640 where the group name starts. Slot 2 has its handle at 16 and its identifier
            // at 392. An empty slot is skipped and does not end the list.
            for (size_t i = 0; i < 10; ++i) {
                if (r.u64(8 * i) == 0) {
                    continue;
                }
                CBaseObj* obj = Resolve(r, 8 * i, 80 + 156 * i);
                if (!CPartition::Valid(obj)) {
                    return kObjNotValid;
                }
                auto* info = new (std::nothrow) _PARTITION_INFO{};
                // A failed allocation or query only leaves this device's name out; the loop goes
                // on with the next slot.
                if (info != nullptr && static_cast<CPartition*>(obj)->GetInfo(info, 0, 0, 0) == 0) {
                    char device[256];
                    info->Text(_PARTITION_INFO::kOffDeviceName, sizeof device, device);
                    w.Str(device);
                }
                delete info;
            }
            return 0;
        }
        case 26:
        case 33: {
            if (n < 345) {
                return kLenBad;
            }
            if (!w.Disk(ResolveRef(r, 0), "[Source]") || !w.Disk(ResolveRef(r, 164), "[Target]")) {
                return 0x11009;
            }
            // Act 33 shares the record's head but logs the two disks only.
            if (code == 26) {
                const uint32_t options = r.u32(336);
                w.Params();
                w.Flag("SurfaceTest", options & 1);
                w.Flag("Verify", options & 2);
                w.Flag("VSSCopy", options & 16);
                w.U32("HBOptions", r.u32(340));
                w.Flag("DeleteFreeSpaces", options & 4);
                w.Flag("HddMetaIDCopy", options & 8);
                w.Flag("Retain", options & 32);
                w.U64("NewSize", r.u64(328));
            }
            return 0;
        }
        case 32:
            if (n < 8630) {
                return kLenBad;
            }
            if (!w.Disk(ResolveRef(r, 0), "[Source]") || !w.Disk(ResolveRef(r, 164), "[Target]")) {
                return 0x11009;
            }
            w.Empty();
            return 0;
        default:
            // The head alone: acts without lines of their own, and acts
            // whose records the engine does not read yet.
            return 0;
    }
}

}  // namespace

// Called twice for an act: first with the record and resultCall zero, then with resultCall set and
// the act's result in `value`. A nonzero `value` in the first call adds the "CheckLock" line and
// writes the result block at once.
uint32_t CStubMan::LogStubAct(int32_t code, const void* record, unsigned long length,
                              uint32_t value, int resultCall) {
    CLogFile* log = m_pActionLog;
    // An act that is not to be logged returns 0, the same as one logged without trouble.
    if (!m_DoActionLog || !IsActCodePhysical(code) || IsActCodeHidden(code) || log == nullptr) {
        return 0;
    }
    // Only the parameter call reads the record, so the result call may come without one.
    if (!resultCall && record == nullptr) {
        return api::kEngBadParam;
    }
    const bool virtualMode = CBaseObj::m_writeEnable == 0;
    if (!resultCall) {
        log->PutBreakLine();
    }
    // The prefix marks the lines of virtual mode and stays set on the log until cleared. Both ways
    // out below clear it; a further return has to do so too.
    log->SetPrefix(virtualMode ? ">> " : nullptr);
    uint32_t r = 0;
    if (!resultCall) {
        log->PutStr("[Environment]");
        log->PutOSVer();
        log->PutStr(nullptr);
        log->PutStr("[Operation]");
        log->PutStr(getActCodeLogName(code));
        log->PutParam("Code", uint32_t(code));
        log->PutFlag("Virtual", virtualMode ? 1 : 0);
        if (value != 0) {
            log->PutFlag("CheckLock", 1);
        }
        log->PutStr(nullptr);
        // The writer keeps a reference to `rec`, so `rec` is declared first and is destroyed last.
        Rec rec(record, length);
        Writer w(log, rec);
        r = ActLines(w, code);
        // With no error yet, the result block is left to the second call. The result of ActLines
        // is returned even though part of the block may already be written.
        if (value == 0) {
            log->SetPrefix(nullptr);
            return r;
        }
    }
    log->PutStr(nullptr);
    log->PutStr("[Result]");
    // The number is written for success too, as 0. The description follows only for an error that
    // has a text.
    log->PutParam("Error", value);
    if (value != 0) {
        const char* text = getErrorDescription(int32_t(value));
        if (text != nullptr && *text != '\0') {
            log->PutStr(text);
        }
    }
    log->SetPrefix(nullptr);
    return r;
}
