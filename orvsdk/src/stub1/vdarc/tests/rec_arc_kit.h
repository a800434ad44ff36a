// Archive descriptors for the tests: a small description of disks and
// partitions turned into one descriptor buffer laid out as the index file
// stores it, and a log that keeps what is printed to it.
#pragma once

#include <algorithm>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "core/api/rwblock.h"
#include "ite/index_file.h"
#include "stub1/copy/copy_index_files.h"
#include "stub1/log_file.h"
#include "stub1/testing/raw_index_kit.h"
#include "stub1/vdarc/vdarccore_records.h"

namespace arckit {

using namespace VD_Arc;

// The defaults give a formatted primary of 4096 sectors from 2048, so its last sector is 6143.
struct PartSpec {
    // Flags of the partition record itself; partFlags below goes into both of its handles instead.
    uint16_t flags = 0;
    uint64_t start = 2048;
    uint64_t sectors = 4096;
    uint32_t sectorSize = 512;
    uint8_t fsType = 1;
    uint64_t partFlags = kVDPartPrimary | kVDPartFormatted;
    uint8_t mbrType = 0x0C;
    std::string label;
    // Four separate lists, stored behind the record in this order, each with its own length field.
    std::vector<std::string> masks[4];
    // Zero asks PartBytes for a GUID derived from the disk and partition numbers.
    _VDGuid guid = 0;
};

// As with partitions, flags belongs to the disk record and handleFlags to its two handles. The
// default size is 2^20 sectors, 512 MiB at the 512 bytes DiskBytes sets.
struct DiskSpec {
    uint8_t flags = 0;
    std::string image = "hdd-0.vhdx";
    std::vector<PartSpec> parts;
    uint16_t handleFlags = 0;
    uint64_t sectors = 1 << 20;
    _VDGuid guid = 0;
};

struct ArcSpec {
    std::vector<DiskSpec> disks;
    std::vector<std::string> excludeMasks;
    std::vector<std::string> excludeWriters;
    std::string hint;  // empty: no hint area
    std::string name = "Backup";
    std::string label = "label";
    // Zero starts a chain; any other number makes Build name the one before it as the parent.
    uint32_t chainNumber = 0;
    uint16_t flags = 0;
    _VDGuid guid = 0x1122334455667788;
};

// Each mask ends in a zero and the list in one more: {"*.tmp", "pagefile.sys"} takes 6 + 13 + 1 =
// 20 bytes. An empty list takes no bytes at all, not a lone zero, so its length field is 0.
inline std::vector<uint8_t> MaskList(const std::vector<std::string>& masks) {
    std::vector<uint8_t> out;
    if (masks.empty()) {
        return out;
    }
    for (const std::string& m : masks) {
        out.insert(out.end(), m.begin(), m.end());
        out.push_back(0);
    }
    out.push_back(0);
    return out;
}

// Copies the object's raw bytes, so T must be a plain record without pointers or owned memory.
template <class T>
void Append(std::vector<uint8_t>* out, const T& value) {
    const auto* p = reinterpret_cast<const uint8_t*>(&value);
    out->insert(out->end(), p, p + sizeof value);
}

// Cuts the text to size - 1 bytes, so a terminating zero always remains; size must therefore be at
// least 1.
inline void Put(char* field, size_t size, const std::string& text) {
    std::memset(field, 0, size);
    std::memcpy(field, text.data(), std::min(text.size(), size - 1));
}

// One partition: the fixed record followed by its four mask lists. The lists are made first
// because the record's length has to cover them, and a record's length is what leads to the next
// one.
inline std::vector<uint8_t> PartBytes(const PartSpec& p, uint32_t diskIndex, uint32_t partIndex) {
    _VDArcPart part{};
    std::vector<uint8_t> lists[4];
    uint32_t total = sizeof part;
    for (int i = 0; i < 4; ++i) {
        lists[i] = MaskList(p.masks[i]);
        total += uint32_t(lists[i].size());
    }
    part.length = total;
    part.flags = p.flags;
    // Source and stored describe the same partition here; a test that needs them to differ changes
    // one after the build.
    for (_VDPartHandle* h : {&part.source, &part.stored}) {
        h->set_u32(_VDPartHandle::kOffDiskIndex, diskIndex);
        h->set_u32(_VDPartHandle::kOffPartNumber, partIndex);
        h->set_u8(_VDPartHandle::kOffFsType, p.fsType);
        h->set_u64(_VDPartHandle::kOffSize, p.sectors);
        h->set_u64(_VDPartHandle::kOffStart, p.start);
        // The end is the last sector, not the one after it: 2048 + 4096 - 1 = 6143, or 0x17FF.
        h->set_u64(_VDPartHandle::kOffEnd, p.start + p.sectors - 1);
        h->set_u32(_VDPartHandle::kOffSectorSize, p.sectorSize);
        h->set_u64(_VDPartHandle::kOffFlags, p.partFlags);
        h->set_u8(_VDPartHandle::kOffMbrType, p.mbrType);
        h->SetText(_VDPartHandle::kOffLabel, _VDPartHandle::kLabelSize, p.label.c_str());
    }
    // Only the stored handle gets this index; the source handle keeps zero.
    part.stored.set_u32(_VDPartHandle::kOffIdIndex, diskIndex);
    part.masks1Length = uint32_t(lists[0].size());
    part.masks2Length = uint32_t(lists[1].size());
    part.masks3Length = uint32_t(lists[2].size());
    part.masks4Length = uint32_t(lists[3].size());
    // Disk 1, partition 2 becomes 0xA000 + 16 + 2 = 0xA012. The derived GUIDs stay distinct for up
    // to 16 partitions on a disk.
    part.guid = p.guid != 0 ? p.guid : 0xA000 + diskIndex * 16 + partIndex;
    std::vector<uint8_t> out;
    Append(&out, part);
    for (auto& l : lists) {
        out.insert(out.end(), l.begin(), l.end());
    }
    return out;
}

// The partitions are laid out before the disk record is filled, because its length covers the
// record and everything behind it.
inline std::vector<uint8_t> DiskBytes(const DiskSpec& d, uint32_t index) {
    std::vector<uint8_t> parts;
    for (size_t i = 0; i < d.parts.size(); ++i) {
        std::vector<uint8_t> p = PartBytes(d.parts[i], index, uint32_t(i));
        parts.insert(parts.end(), p.begin(), p.end());
    }
    _VDArcDisk disk{};
    disk.length = uint32_t(sizeof disk + parts.size());
    disk.flags = d.flags;
    for (_VDDiskHandle* h : {&disk.source, &disk.stored}) {
        h->set_u32(_VDDiskHandle::kOffDiskNumber, index);
        h->set_u32(_VDDiskHandle::kOffBytesPerSector, 512);
        h->set_u64(_VDDiskHandle::kOffFullSectors, d.sectors);
        h->set_u64(_VDDiskHandle::kOffChsSectors, d.sectors);
        h->set_u16(_VDDiskHandle::kOffFlags, d.handleFlags);
        // A different signature for each disk, 0x5EED0000 for disk 0 and 0x5EED0001 for disk 1, so
        // a mixed-up disk shows.
        h->set_u32(_VDDiskHandle::kOffMbrSignature, 0x5EED0000 + index);
    }
    disk.stored.set_u32(_VDDiskHandle::kOffIdIndex, index);
    Put(disk.imageName, sizeof disk.imageName, d.image);
    disk.partCount = uint32_t(d.parts.size());
    disk.guid = d.guid != 0 ? d.guid : 0xD000 + index;
    disk.vdKind = 8;
    std::vector<uint8_t> out;
    Append(&out, disk);
    out.insert(out.end(), parts.begin(), parts.end());
    return out;
}

// The descriptor as it would be written: header words left zero.
inline std::vector<uint8_t> Build(const ArcSpec& spec) {
    // The parts follow the header in a fixed order: exclude masks, exclude writers, hint, disks. A
    // reader finds each one by adding the lengths before it, so the order of the inserts below and
    // the length fields must agree.
    VDArc arc{};
    const std::vector<uint8_t> masks = MaskList(spec.excludeMasks);
    const std::vector<uint8_t> writers = MaskList(spec.excludeWriters);
    std::vector<uint8_t> hint;
    // The hint area is there whole or not at all: a short hint still takes kVDArcHintSize bytes,
    // zero filled, and at most 511 bytes of text are copied.
    if (!spec.hint.empty()) {
        hint.assign(kVDArcHintSize, 0);
        std::memcpy(hint.data(), spec.hint.data(), std::min<size_t>(spec.hint.size(), 511));
    }
    std::vector<uint8_t> disks;
    for (size_t i = 0; i < spec.disks.size(); ++i) {
        std::vector<uint8_t> d = DiskBytes(spec.disks[i], uint32_t(i));
        disks.insert(disks.end(), d.begin(), d.end());
    }
    arc.length = uint32_t(sizeof arc + masks.size() + writers.size() + hint.size() + disks.size());
    arc.vdKind = 8;
    arc.flags = spec.flags;
    arc.self.guid = spec.guid;
    Put(arc.self.indexPath, sizeof arc.self.indexPath, "/backups/b/b.vfi");
    // Copied only after the GUID and path are set, so the base names the archive itself, whatever
    // its chain number.
    arc.base = arc.self;
    Put(arc.name, sizeof arc.name, spec.name);
    Put(arc.label, sizeof arc.label, spec.label);
    // A constant rather than the clock, so that equal specs give equal bytes.
    arc.created = 1767225600;
    arc.chainNumber = spec.chainNumber;
    // The first of a chain has no parent, marked by all ones; number 3 would name 2.
    arc.parentChainNumber = spec.chainNumber == 0 ? 0xFFFFFFFF : spec.chainNumber - 1;
    arc.duration = 42;
    arc.excludeMasksLength = uint32_t(masks.size());
    arc.excludeWritersLength = uint32_t(writers.size());
    arc.diskCount = uint32_t(spec.disks.size());
    arc.hintLength = uint16_t(hint.size());
    std::vector<uint8_t> out;
    Append(&out, arc);
    out.insert(out.end(), masks.begin(), masks.end());
    out.insert(out.end(), writers.begin(), writers.end());
    out.insert(out.end(), hint.begin(), hint.end());
    out.insert(out.end(), disks.begin(), disks.end());
    return out;
}

// Points into the vector, so the result is lost when the vector grows, is assigned to or goes
// away.
inline VDArc* AsArc(std::vector<uint8_t>& bytes) {
    return reinterpret_cast<VDArc*>(bytes.data());
}

// Two disks: a basic one with two partitions and a GPT one with three.
inline ArcSpec TwoDisks() {
    ArcSpec s;
    DiskSpec a;
    a.image = "hdd-0.vhdx";
    PartSpec p1;
    p1.label = "SYSTEM";
    p1.masks[0] = {"*.tmp", "pagefile.sys"};
    PartSpec p2;
    // Starts past the first partition's end at 6143, so the two do not overlap.
    p2.start = 8192;
    p2.sectors = 16384;
    p2.fsType = 7;
    p2.mbrType = 0x07;
    p2.masks[2] = {"/Users/*"};
    a.parts = {p1, p2};
    DiskSpec b;
    b.image = "hdd-1.vhdx";
    b.handleFlags = kVDDiskGpt;
    // Starts at 2048, 12048 and 22048 with 8000, 8001 and 8002 sectors: no two share a start or a
    // size, so a swapped record is noticed.
    for (int i = 0; i < 3; ++i) {
        PartSpec p;
        p.start = 2048 + uint64_t(i) * 10000;
        p.sectors = 8000 + uint64_t(i);
        p.partFlags = kVDPartGpt | kVDPartFormatted;
        p.mbrType = 0;
        b.parts.push_back(p);
    }
    s.disks = {a, b};
    s.excludeMasks = {"*.bak"};
    s.excludeWriters = {"SqlWriter"};
    s.hint = "restore me";
    return s;
}

using ikit::Locator;
using ikit::RawIndex;

// The tags of the file's blocks in order, and the bytes of each.
inline std::vector<std::pair<uint32_t, std::vector<uint8_t>>> Blocks(const std::string& path) {
    std::vector<std::pair<uint32_t, std::vector<uint8_t>>> out;
    RawIndex raw(path, ICopyIndexFiles::kRead);
    // A file that cannot be opened gives an empty list, the same as one without blocks.
    if (raw.index == nullptr) {
        return out;
    }
    raw.index->Rewind();
    while (raw.index->FindBlock(ite::kTagAnyBlock, 0, nullptr) == api::kOk) {
        api::BlockHeader h{};
        // Parameter blocks are left out; the search moves on to the next block by itself.
        if (raw.index->GetBlockHeader(&h) == api::kOk && h.Tag == ite::kTagParams) {
            continue;
        }
        std::vector<uint8_t> bytes(size_t(h.BlockSize) + 64);
        uint64_t got = 0;
        // A failed read ends the walk and keeps the blocks already collected, so a caller sees it
        // as a short list.
        if (raw.index->ReadBlock(bytes.data(), bytes.size(), &got) != api::kOk) {
            break;
        }
        // Cut to what was really read, since the buffer had 64 spare bytes.
        bytes.resize(size_t(got));
        out.emplace_back(h.Tag, std::move(bytes));
    }
    return out;
}

// A stored block against ours: equal but for the words the index file owns
// (its stored size and check words) and the zeros of its alignment.
inline bool SameBlock(const std::vector<uint8_t>& stored, const std::vector<uint8_t>& ours) {
    // The stored block may be longer than ours but not shorter. At least 32 bytes are needed
    // because the skipped words reach up to byte 31.
    if (stored.size() < ours.size() || ours.size() < 32) {
        return false;
    }
    for (size_t i = 0; i < stored.size(); ++i) {
        const bool owned = (i >= 4 && i < 8) || (i >= 24 && i < 32);
        // Past our end the stored bytes must be zero: with 100 bytes of ours and 112 stored, bytes
        // 100 to 111 are padding.
        const uint8_t want = i < ours.size() ? ours[i] : 0;
        if (!owned && stored[i] != want) {
            return false;
        }
    }
    return true;
}

// A log that keeps what is printed to it.
class CaptureLog : public CLogFile {
public:
    CaptureLog() : CLogFile("capture.log", 0, 0, 0) {}
    // Takes the text as it is, so percent signs in it are not read as a format.
    uint32_t Print(const char* text) override {
        m_text += text;
        return 0;
    }
    uint32_t Print(const char* format, va_list args) override {
        // A formatted text longer than 4095 characters is cut; the plain Print above has no such
        // limit.
        char buffer[4096];
        std::vsnprintf(buffer, sizeof buffer, format, args);
        m_text += buffer;
        return 0;
    }
    // Nothing is written out; the text stays in memory until clear().
    uint32_t Flush(CModelRoot*, int32_t) override { return 0; }
    const std::string& text() const { return m_text; }
    void clear() { m_text.clear(); }

private:
    std::string m_text;
};

}  // namespace arckit
