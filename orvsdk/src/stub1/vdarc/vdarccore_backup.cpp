// The descriptor of a new archive. A base takes its partitions from the
// source disks; an increment walks its parent's records, so that every
// partition the chain knows stays in it whether copied again or not.
#include "stub1/vdarc/vdarccore_backup.h"

#include <string.h>
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>
#include <string>
#include <vector>

#include "core/api/interface.h"
#include "core/api/result_codes.h"
#include "crypto/api/crypt.h"
#include "runtime/log_api.h"
#include "runtime/services.h"
#include "stub1/disk.h"
#include "stub1/extended.h"
#include "stub1/model_root.h"
#include "stub1/part.h"
#include "stub1/vdarc/vdarcsuppop_log.h"
#include "zodure/zodure.h"

namespace VD_ArcCore {

using namespace VD_Arc;

namespace {

using Bytes = std::vector<uint8_t>;
using H = _VDPartHandle;

// Offsets of the two request records.
constexpr size_t kBaseOptions = 0;
constexpr size_t kBaseName = 1858;
constexpr size_t kBaseLabel = 1938;
constexpr size_t kBaseHint = 2450;
constexpr size_t kBaseKind = 2962;
constexpr size_t kBaseKindWord = 2966;
constexpr size_t kBaseAdapter = 2994;
constexpr size_t kBaseSubtype = 2998;
constexpr size_t kBaseSplitSize = 3066;
constexpr size_t kBaseVvhdWord = 3082;
constexpr size_t kBaseCompression = 3086;
constexpr size_t kBaseCipher = 3094;
constexpr size_t kBasePassword = 3098;
constexpr size_t kBasePasswordSize = 256;
constexpr size_t kBaseExcludeMasks = 3355;
constexpr size_t kBaseExcludeWriters = 3363;
// The last base field read is the eight-byte list id at 3363, so 3363 + 8 = 3371 is the shortest
// record that holds it whole. The increment record follows the same rule: 2745 + 8 = 2753. A field
// added behind the last one has to raise the matching minimum.
constexpr size_t kBaseMinLength = 3371;
constexpr size_t kIncOptions = 2140;
constexpr size_t kIncName = 2145;
constexpr size_t kIncLabel = 2225;
constexpr size_t kIncExcludeMasks = 2737;
constexpr size_t kIncExcludeWriters = 2745;
constexpr size_t kIncMinLength = 2753;

// These kinds have fields of their own in the descriptor. VMDK and VVHD fill options of the
// archive record, while VHDX fills three parameters of each disk record.
constexpr uint16_t kKindVmdk = 3;
constexpr uint16_t kKindVvhd = 7;
constexpr uint16_t kKindVhdx = 8;
// A bit in the flags of a source handle. One partition carrying it is enough for SomeVmfsMember,
// which in turn lets kPartBEsxiFix take effect in a base.
constexpr uint64_t kVmfsMember = 1ull << 23;
constexpr int32_t kMessageIncrement = 447;
constexpr int32_t kMessageFileIncrement = 448;

// Record flag bits.
constexpr uint16_t kRecHidden = 1u << 0;
// Arises in increments alone, for a partition the parent had hidden or unlisted. CreateVDArcDisk
// may clear it again on an extended partition.
constexpr uint16_t kRecUnlisted = 1u << 1;
constexpr uint16_t kRecRaw = 1u << 2;
constexpr uint16_t kRecFileLevel = 1u << 3;
constexpr uint16_t kRecDedup = 1u << 4;
// Also an increment's bit: the chain knows the partition, but this run added no data for it.
constexpr uint16_t kRecNotCopied = 1u << 5;
// A two-bit number in bits 6 and 7, not two separate flags: policy 2 is stored as 0x80.
constexpr uint16_t kRecHash = 3u << 6;
constexpr uint16_t kRecEsxi = 1u << 8;

// A view on the caller's bytes that owns nothing and checks no bounds. The length test at the
// start of VD_ArcCoreBackup_CreateVDArc has to come before the first read.
struct Request {
    const uint8_t* bytes;
    uint8_t u8(size_t at) const { return bytes[at]; }
    // Puts the low byte first: the bytes 0x34 0x12 give 0x1234.
    uint16_t u16(size_t at) const { return uint16_t(bytes[at] | bytes[at + 1] << 8); }
    // Copies instead of casting, because the fields lie at odd places: 3086, for one, is not a
    // multiple of four.
    uint32_t u32(size_t at) const {
        uint32_t v = 0;
        std::memcpy(&v, bytes + at, 4);
        return v;
    }
    uint64_t u64(size_t at) const {
        uint64_t v = 0;
        std::memcpy(&v, bytes + at, 8);
        return v;
    }
    const char* text(size_t at) const { return reinterpret_cast<const char*>(bytes + at); }
};

// A custom list as stored: entries ended by NUL, the run by an empty one;
// empty for none.
Bytes MaskList(CModelRoot* manager, uint64_t id) {
    // An id of zero means that no list was chosen. It gives the same empty result as a list
    // without data.
    if (manager == nullptr || id == 0) {
        return {};
    }
    uint32_t length = 0;
    const void* data = manager->GetCustomListData(id, &length);
    if (data == nullptr || length == 0) {
        return {};
    }
    // The caller's bytes may lack their end: terminate before walking them.
    std::string copy(static_cast<const char*>(data), length);
    // One NUL ends the last entry and the second forms the empty entry that ends the run. If the
    // data already had both, the surplus does no harm to the walk.
    copy.append(2, '\0');
    uint32_t size = 0;
    char* joined = CModelRoot::ConcatMaskLists(&size, nullptr, copy.c_str(), 0);
    Bytes out;
    // A size of 1 is a lone terminator without any entry, and it counts as no list.
    if (joined != nullptr && size > 1) {
        out.assign(joined, joined + size);
    }
    std::free(joined);
    return out;
}

// Takes over a list from the parent's record byte for byte. Such a list was brought into stored
// form when the parent was written, so it does not go through MaskList again.
Bytes Copy(const char* list, uint32_t length) {
    return list != nullptr && length != 0 ? Bytes(list, list + length) : Bytes{};
}

// Cuts the text to the field and zeroes the rest, so the result is terminated and carries no stray
// bytes. textRoom bounds the read for a source field that may lack its NUL. With size 8 and the
// text "abcdefghij", seven characters are copied and one zero follows.
void PutText(char* field, size_t size, const char* text, size_t textRoom) {
    const size_t n = strnlen(text, std::min(size - 1, textRoom));
    std::memcpy(field, text, n);
    std::memset(field + n, 0, size - n);
}

bool SomeVmfsMember(const PartBList* partDescs) {
    if (partDescs != nullptr) {
        for (const _VDPartBDesc* d : *partDescs) {
            if (d->source.u64(H::kOffFlags) & kVmfsMember) {
                return true;
            }
        }
    }
    return false;
}

// --- partition records ---

struct PartStep {
    CModelRoot* manager;
    PartBList* partDescs;
    CLogFile* log;
    // Worked out once over the whole descriptor list, since the ESXi bit of one partition depends
    // on whether some other one is a VMFS member.
    bool vmfsSeen;
};

// Appends one record: the fixed part followed by four mask lists. A base passes the live partition
// and no parent; an increment passes the parent's record and no partition. On failure nothing is
// appended.
uint32_t CreateVDArcPart(const PartStep& s, std::vector<Bytes>* records, unsigned diskIndex,
                         CPartition* part, const _VDArcPart* parent, bool noInheritedMasks) {
    if (part == nullptr && parent == nullptr) {
        return ORV_ERROR(api::kEngBadParam);
    }
    const _VDPartBDesc* desc = nullptr;
    if (s.partDescs != nullptr) {
        for (const _VDPartBDesc* d : *s.partDescs) {
            // A live partition is found by disk number and start. A parent's record is found by
            // its address, so the descriptors have to point into the very parent archive that is
            // being walked, not into a copy of it.
            const bool match = part != nullptr
                                   ? d->source.u32(H::kOffDiskIndex) == part->GetDiskNumber() &&
                                         d->source.u64(H::kOffStart) == part->GetStart()
                                   : d->archivePart == parent;
            if (match) {
                desc = d;
                break;
            }
        }
    }
    // A base cannot do without a descriptor. An increment can: the record is then made from the
    // parent's alone.
    if (desc == nullptr && part != nullptr) {
        VD_LOG_ERROR(s.log,
                     "Try to internal find descriptor of partition (disk %u, start 0x%llu) ... "
                     "Failed",
                     part->GetDiskNumber(), static_cast<unsigned long long>(part->GetStart()));
        return api::kEngInternalNotFound;
    }
    // The copy marks each descriptor it settles. One with neither mark has no known outcome, and a
    // record made from it would claim data that may not exist, so the whole descriptor is refused.
    if (desc != nullptr && !(desc->flags & (kPartBHandled | kPartBSkipped))) {
        const uint32_t r = ORV_ERROR(api::kEngSourceNotProcessed);
        const uint32_t number =
            part != nullptr ? part->GetPartNumber() : parent->source.u32(H::kOffPartNumber);
        const uint32_t disk =
            part != nullptr ? part->GetDiskNumber() : parent->source.u32(H::kOffDiskIndex);
        VD_LOG_FAILED(s.log, r, "Source partition %u of disk %u was not internal processed", number,
                      disk);
        return r;
    }
    // Zero stands for a missing descriptor, so the bit tests below need no null check of their
    // own.
    const uint16_t d = desc != nullptr ? desc->flags : 0;

    Bytes lists[4];
    // The order here is the order in which the lists are stored. The file masks count only for a
    // file-level partition; otherwise their id is taken as zero.
    const uint64_t ids[4] = {desc ? desc->excludeMasks : 0, desc ? desc->excludeWriters : 0,
                             desc && (d & kPartBFileLevel) ? desc->fileMasks : 0,
                             desc ? desc->hashMasks : 0};
    for (int i = 0; i < 4; ++i) {
        // A chosen list replaces the parent's rather than adding to it, and it does so even when
        // it turns out empty. The parent's list is used only where no id is given and inheriting
        // is not turned off.
        if (ids[i] != 0) {
            lists[i] = MaskList(s.manager, ids[i]);
        } else if (parent != nullptr && !noInheritedMasks) {
            uint32_t length = 0;
            // The parent's lists are numbered from 1, hence i + 1.
            const char* list = VD_Arc_GetVDArcPartMasks(parent, i + 1, &length);
            lists[i] = Copy(list, length);
        }
    }
    const size_t length =
        sizeof(_VDArcPart) + lists[0].size() + lists[1].size() + lists[2].size() + lists[3].size();
    Bytes bytes(length, 0);
    auto* rec = reinterpret_cast<_VDArcPart*>(bytes.data());
    rec->length = uint32_t(length);
    // The copy writes this same GUID beside the partition's index file, and a later increment
    // looks the index up by the GUID in the record. It must therefore be kept; a new one is drawn
    // only where the descriptor has none.
    _VDGuid guid = desc != nullptr ? desc->guid : 0;
    if (guid == 0) {
        VD_Arc_GetNewGUID(&guid);
    }
    rec->guid = guid;

    // The bits the descriptor hands on: raw, file level, dedup, hash policy.
    auto fromDesc = [&]() {
        // The hash policy moves from its place in the descriptor to bits 6 and 7: policy 3 becomes
        // 0xC0.
        return uint16_t(((d & kPartBRaw) ? kRecRaw : 0) |
                        ((d & kPartBFileLevel) ? kRecFileLevel : 0) |
                        ((d & kPartBDedup) ? kRecDedup : 0) | (((d >> kPartBHashShift) & 3u) << 6));
    };
    uint16_t flags = 0;
    if (parent == nullptr) {
        // In a base a skipped partition still gets its record but is marked hidden, so that later
        // increments know of it.
        flags = uint16_t(((d & kPartBSkipped) ? kRecHidden : 0) | fromDesc());
        if ((d & kPartBEsxiFix) && s.vmfsSeen) {
            flags |= kRecEsxi;
        }
    } else {
        const uint16_t r = parent->flags;
        // Hidden and ESXi are decided in the base and handed down the chain, whatever this run's
        // descriptor says.
        flags = uint16_t(r & (kRecHidden | kRecEsxi));
        // What the parent hid or left unlisted stays unlisted here. Without a descriptor it gets
        // none of the raw, file-level, dedup or hash bits.
        if (r & (kRecHidden | kRecUnlisted)) {
            flags |= kRecUnlisted;
            if (desc != nullptr) {
                flags |= fromDesc();
            }
        } else if (desc == nullptr) {
            // Nobody asked for this partition now, so the bits that tell how its data was stored
            // come from the parent. A parent with kRecRaw set gives kRecRaw and kRecNotCopied
            // here.
            flags |=
                uint16_t(kRecNotCopied | (r & (kRecRaw | kRecFileLevel | kRecDedup | kRecHash)));
        } else {
            // Skipped in this run although a descriptor exists: the partition is marked as not
            // copied, while the remaining bits still follow the descriptor.
            if (d & kPartBSkipped) {
                flags |= kRecNotCopied;
            }
            flags |= fromDesc();
        }
    }
    rec->flags = flags;
    if (desc != nullptr) {
        std::memcpy(rec->source.raw, desc->source.raw, sizeof rec->source.raw);
        std::memcpy(rec->stored.raw, desc->target.raw, sizeof rec->stored.raw);
    } else {
        // Without a descriptor both handles repeat what the parent knew, so the partition keeps
        // its place in the chain.
        std::memcpy(rec->source.raw, parent->source.raw, sizeof rec->source.raw);
        std::memcpy(rec->stored.raw, parent->stored.raw, sizeof rec->stored.raw);
    }
    // The stored handle is renumbered to the position of the drive within this archive. A
    // partition of source disk 5 that goes to the second drive gets index 1; the source handle
    // keeps the 5.
    rec->stored.set_u32(H::kOffIdIndex, diskIndex);
    rec->stored.set_u32(H::kOffDiskIndex, diskIndex);
    rec->masks1Length = uint32_t(lists[0].size());
    rec->masks2Length = uint32_t(lists[1].size());
    rec->masks3Length = uint32_t(lists[2].size());
    rec->masks4Length = uint32_t(lists[3].size());
    uint8_t* at = bytes.data() + sizeof(_VDArcPart);
    // The lists lie back to back without padding. A reader finds one by adding up the lengths
    // before it: with lengths 10, 0 and 6 the third list starts 10 bytes behind the fixed part.
    for (const Bytes& l : lists) {
        if (!l.empty()) {
            std::memcpy(at, l.data(), l.size());
            at += l.size();
        }
    }
    records->push_back(std::move(bytes));
    return 0;
}

// --- disk records ---

uint32_t CreateVDArcDisk(const PartStep& s, std::vector<Bytes>* records, unsigned diskIndex,
                         DiskBList* diskDescs, const char* drivePath, CDisk* disk,
                         const _VIRTUAL_DRIVE_BASIC_INFO* basic, const _VDArcDisk* parent,
                         bool noInheritedMasks) {
    // A base gives the live disk, an increment the parent's disk record. With neither there is
    // nothing to describe.
    if (disk == nullptr && parent == nullptr) {
        return ORV_ERROR(api::kEngBadParam);
    }
    const _VDDiskBDesc* desc = nullptr;
    if (diskDescs != nullptr) {
        for (const _VDDiskBDesc* d : *diskDescs) {
            // The same two ways of matching as for partitions: by number for a live disk, by
            // address for a parent's record.
            if (disk != nullptr
                    ? d->source.u32(_VDDiskHandle::kOffDiskNumber) == disk->GetDiskNumber()
                    : d->archiveDisk == parent) {
                desc = d;
                break;
            }
        }
    }
    // Only the base branch further down reads the descriptor, so an increment may go on without
    // one.
    if (desc == nullptr && disk != nullptr) {
        VD_LOG_ERROR(s.log, "Try to internal find disk (disk %u) ... Failed",
                     disk->GetDiskNumber());
        return api::kEngInternalNotFound;
    }

    // The partitions are built before the disk's own record, because its length and its summary
    // flags depend on them.
    std::vector<Bytes> parts;
    uint32_t r = 0;
    if (disk != nullptr) {
        for (CPartition* p = disk->GetFirstNotFreePartition(); p != nullptr && r == 0;
             p = disk->GetNextNotFreePartition(p)) {
            r = CreateVDArcPart(s, &parts, diskIndex, p, nullptr, true);
            // The logical partitions follow directly behind their extended one. The increment walk
            // below relies on this order when it looks for the extended record of a logical one.
            if (r == 0 && p->IsExtended()) {
                auto* ext = static_cast<CExtendedPartition*>(p);
                for (CPartition* l = ext->GetFirstNotFreePartition(); l != nullptr && r == 0;
                     l = ext->GetNextNotFreePartition(l)) {
                    r = CreateVDArcPart(s, &parts, diskIndex, l, nullptr, true);
                }
            }
        }
    } else {
        const _VDArcPart* pp = VD_Arc_GetFirstVDArcPart(parent);
        // The count in the parent record ends the walk, and each step uses the length stored in
        // the record before it.
        for (uint32_t i = 0; i < parent->partCount && r == 0; ++i) {
            r = CreateVDArcPart(s, &parts, diskIndex, nullptr, pp, noInheritedMasks);
            pp = VD_Arc_GetNextVDArcPart(pp);
        }
        // An extended partition is listed again as soon as one of its
        // logical partitions is.
        _VDArcPart* extended = nullptr;
        for (size_t i = 0; i < parts.size() && r == 0; ++i) {
            auto* rec = reinterpret_cast<_VDArcPart*>(parts[i].data());
            const uint64_t hf = rec->source.u64(H::kOffFlags);
            if (hf & kVDPartExtended) {
                extended = rec;
            } else if (!(hf & kVDPartPrimary)) {
                // A logical partition with no extended one ahead of it breaks the order a base
                // writes, so the parent's records cannot be relied on.
                if (extended == nullptr) {
                    r = ORV_ERROR(kBioErrInternal);
                    VD_LOG_ERROR(s.log, "Getting extended archive item... Failed");
                } else if (!(rec->flags & kRecUnlisted)) {
                    // One listed logical partition settles the matter, so the walk ends here.
                    extended->flags &= uint16_t(~kRecUnlisted);
                    break;
                }
            }
        }
    }
    if (r != 0) {
        return r;
    }

    size_t length = sizeof(_VDArcDisk);
    // allHidden starts out true, so an increment's disk without partitions ends up hidden. A
    // single listed partition turns it false.
    bool fileLevel = false, dedup = false, esxi = false, allHidden = true;
    for (const Bytes& p : parts) {
        const auto* rec = reinterpret_cast<const _VDArcPart*>(p.data());
        length += p.size();
        fileLevel = fileLevel || (rec->flags & kRecFileLevel);
        dedup = dedup || (rec->flags & kRecDedup);
        esxi = esxi || (rec->flags & kRecEsxi);
        allHidden = allHidden && (rec->flags & kRecUnlisted);
    }
    Bytes bytes(length, 0);
    auto* rec = reinterpret_cast<_VDArcDisk*>(bytes.data());
    rec->length = uint32_t(length);
    uint8_t flags = uint8_t((fileLevel ? kVDArcDiskPartBit3 : 0) |
                            (dedup ? kVDArcDiskPartBit4 : 0) | (esxi ? kVDArcDiskPartBit8 : 0));
    // A base disk does not get this bit. In an increment a disk hidden in the parent stays hidden,
    // even if one of its partitions is listed now.
    if (parent != nullptr && (allHidden || (parent->flags & kVDArcDiskHidden))) {
        flags |= kVDArcDiskHidden;
    }
    rec->flags = flags;
    // Disks get a fresh GUID in every archive, unlike partitions, whose GUID may come from the
    // descriptor.
    _VDGuid guid = 0;
    VD_Arc_GetNewGUID(&guid);
    rec->guid = guid;
    if (parent != nullptr) {
        std::memcpy(rec->source.raw, parent->source.raw, sizeof rec->source.raw);
        std::memcpy(rec->stored.raw, parent->stored.raw, sizeof rec->stored.raw);
        // A kind of zero means the parent had no container data, and the fields stay zero as
        // allocated.
        if (parent->vdKind != 0) {
            rec->vdKind = parent->vdKind;
            rec->vdKindWord = parent->vdKindWord;
            if (parent->vdKind == kKindVhdx) {
                rec->vhdxParam1 = parent->vhdxParam1;
                rec->vhdxParam2 = parent->vhdxParam2;
                rec->vhdxParam3 = parent->vhdxParam3;
            }
        }
    } else {
        // desc is not null here: without a parent there is a live disk, and a live disk without a
        // descriptor was turned away above.
        std::memcpy(rec->source.raw, desc->source.raw, sizeof rec->source.raw);
        std::memcpy(rec->stored.raw, desc->target.raw, sizeof rec->stored.raw);
        if (basic != nullptr && basic->u32(_VIRTUAL_DRIVE_BASIC_INFO::kOffVendor) != 0) {
            rec->vdKind = uint16_t(basic->u32(_VIRTUAL_DRIVE_BASIC_INFO::kOffVendor));
            rec->vdKindWord = basic->u32(_VIRTUAL_DRIVE_BASIC_INFO::kOffAttributes);
            if (rec->vdKind == kKindVhdx) {
                rec->vhdxParam1 = basic->u64(40);
                rec->vhdxParam2 = basic->u64(48);
                rec->vhdxParam3 = basic->u32(56);
            }
        }
    }
    rec->stored.set_u32(_VDDiskHandle::kOffIdIndex, diskIndex);
    rec->stored.set_u32(_VDDiskHandle::kOffDiskNumber, diskIndex);
    // The folder is dropped and the bare file name stored. A missing path gives an empty name.
    PutText(rec->imageName, sizeof rec->imageName,
            CModelRoot::GetFileNameFromPath(drivePath != nullptr ? drivePath : ""), 1024);
    rec->partCount = uint32_t(parts.size());
    uint8_t* at = bytes.data() + sizeof(_VDArcDisk);
    for (const Bytes& p : parts) {
        std::memcpy(at, p.data(), p.size());
        at += p.size();
    }
    records->push_back(std::move(bytes));
    return 0;
}

// The password verifier of a vvhd base: the cipher's key blob made from the
// whole password. 0 or the reason no verifier could be made.
uint32_t MakeVerifier(const char* password, uint32_t method, uint8_t* verifier, size_t size) {
    auto* factory = static_cast<api::ICryptFactory*>(VOZD_GetInterface(api::kSvcCryptFactory));
    if (factory == nullptr) {
        return ORV_ERROR(api::kEngNotInitialised);
    }
    // Methods 2 to 4 map to 0x10002 to 0x10004. Other values, such as 0 or 7, fall back to
    // 0x10001.
    const uint32_t variant = (method >= 2 && method <= 4) ? 0x10000 + method : 0x10001;
    api::ICrypt* crypt = nullptr;
    if (factory->CreateProvider(variant, &crypt) != 0 || crypt == nullptr) {
        return ORV_ERROR(kBioErrFailed);
    }
    const uint32_t n = uint32_t(strnlen(password, kBasePasswordSize));
    uint32_t blob = 0;
    uint32_t r = 0;
    // The blob has to fill the verifier exactly. A shorter or longer one counts as failure, and
    // the buffer is cleared so that no partial verifier is left in it.
    if (crypt->GenKey(password, n, uint32_t(size), 0) != 0 ||
        crypt->GetBlobKey(verifier, uint32_t(size), &blob) != 0 || blob != size) {
        r = ORV_ERROR(kBioErrFailed);
        std::memset(verifier, 0, size);
    }
    crypt->Destroy();
    return r;
}

}  // namespace

// Disk records and mask lists are built first in buffers of their own, since the archive is
// allocated in one piece and needs its final length. The header fields are filled next, then the
// lists, the hint and the disk records are appended. Every failure after the allocation has to
// free the archive itself.
uint32_t VD_ArcCoreBackup_CreateVDArc(
    CModelRoot* manager, VDArc** out, CDisk** disks, DiskBList* diskDescs, PartBList* partDescs,
    PtrsList<char>* drivePaths, PtrsList<_VIRTUAL_DRIVE_BASIC_INFO>* basicInfos,
    const _STUB_FILE_INFO* indexLocation, bool increment, const void* request, size_t requestLength,
    unsigned long long startTime, bool flag4, bool flag5, bool hyperV, bool flag7, CLogFile* log,
    const _VDGuid* archiveKey, VDArc* parentArchive, unsigned chainNumber) {
    if (out == nullptr || (increment && parentArchive == nullptr) || request == nullptr) {
        return api::kEngBadParam;
    }
    *out = nullptr;
    // Has to come before the first use of req, which reads at fixed offsets without checking.
    if (requestLength < (increment ? kIncMinLength : kBaseMinLength)) {
        return ORV_ERROR(api::kEngParamTooSmall);
    }
    // The parent is walked by the lengths stored inside it, so it is checked before the first
    // record is touched.
    if (increment && VD_Arc_CheckVDArc(parentArchive, parentArchive->length) != 0) {
        return ORV_ERROR(api::kEngBadArchive);
    }
    const Request req{static_cast<const uint8_t*>(request)};
    VD_ArcSuppOp::VD_ArcSuppOp_LogEmpty(log);

    const PartStep step{manager, partDescs, log, SomeVmfsMember(partDescs)};
    std::vector<Bytes> diskRecords;
    const size_t paths = drivePaths != nullptr ? drivePaths->GetCount() : 0;
    uint32_t r = 0;
    if (!increment) {
        // One index joins the drive paths, the disks and the basic infos, so disks must hold at
        // least as many entries as there are paths. The basic infos may be missing altogether.
        for (size_t i = 0; i < paths && r == 0; ++i) {
            const _VIRTUAL_DRIVE_BASIC_INFO* basic =
                basicInfos != nullptr ? basicInfos->Get(i) : nullptr;
            CDisk* disk = disks != nullptr ? disks[i] : nullptr;
            if (disk == nullptr) {
                r = ORV_ERROR(api::kEngBadParam);
                break;
            }
            r = CreateVDArcDisk(step, &diskRecords, unsigned(i), diskDescs, drivePaths->Get(i),
                                disk, basic, nullptr, true);
        }
    } else {
        // Bit 0x10 of the increment options turns off the inheriting of mask lists, for the
        // partitions here and for the archive's own two lists below.
        const bool noInherited = (req.u8(kIncOptions) & 0x10) != 0;
        const _VDArcDisk* pd = VD_Arc_GetFirstVDArcDisk(parentArchive);
        for (uint32_t i = 0; i < parentArchive->diskCount && r == 0; ++i) {
            if (i >= paths) {
                // One drive per parent disk: a shorter list is the caller's fault.
                r = ORV_ERROR(api::kEngBadParam);
                break;
            }
            r = CreateVDArcDisk(step, &diskRecords, i, diskDescs, drivePaths->Get(i), nullptr,
                                nullptr, pd, noInherited);
            pd = VD_Arc_GetNextVDArcDisk(pd);
        }
    }
    if (r != 0) {
        return r;
    }

    // Archive mask lists: the request's, else (increment) the parent's.
    const bool incNoParentMasks = increment && (req.u8(kIncOptions) & 0x10) != 0;
    // Follows the same order as the partition lists: a chosen id wins even if its list is empty,
    // then comes the parent's list, then none.
    auto archiveList = [&](size_t idAt, const char* parentList, uint32_t parentLength) {
        const uint64_t id = req.u64(idAt);
        if (id != 0) {
            return MaskList(manager, id);
        }
        if (increment && !incNoParentMasks) {
            return Copy(parentList, parentLength);
        }
        return Bytes{};
    };
    const Bytes masks =
        archiveList(increment ? kIncExcludeMasks : kBaseExcludeMasks,
                    increment ? VD_Arc_GetVDArcExcludeMasks(parentArchive) : nullptr,
                    increment ? parentArchive->excludeMasksLength : 0);
    const Bytes writers =
        archiveList(increment ? kIncExcludeWriters : kBaseExcludeWriters,
                    increment ? VD_Arc_GetVDArcExcludeWriters(parentArchive) : nullptr,
                    increment ? parentArchive->excludeWritersLength : 0);
    // Only a base takes a hint, and a first byte of zero means that there is none.
    const bool hint = !increment && req.u8(kBaseHint) != 0;

    size_t disksLength = 0;
    bool fileLevel = false, dedup = false, esxi = false;
    for (const Bytes& d : diskRecords) {
        const auto* rec = reinterpret_cast<const _VDArcDisk*>(d.data());
        disksLength += d.size();
        fileLevel = fileLevel || (rec->flags & kVDArcDiskPartBit3);
        dedup = dedup || (rec->flags & kVDArcDiskPartBit4);
        esxi = esxi || (rec->flags & kVDArcDiskPartBit8);
    }
    // Must add up exactly the parts appended at the end of this function; a part added there has
    // to be counted here too.
    const size_t length =
        sizeof(VDArc) + masks.size() + writers.size() + (hint ? kVDArcHintSize : 0) + disksLength;
    VDArc* arc = VD_Arc_AllocVDArc(length);
    if (arc == nullptr) {
        return ORV_ERROR(api::kEngNoMemory);
    }

    uint16_t flags = 0;
    if (!increment) {
        const uint16_t options = req.u16(kBaseOptions);
        // The two low option bits move to bits 8 and 9: a value of 2 gives 0x200.
        flags = uint16_t((hyperV ? 0x800 : 0) | (flag4 ? 0x1000 : 0) | (flag7 ? 0x2000 : 0) |
                         (flag5 ? 0x4000 : 0) | ((options & 0x10) ? kVDArcRequestBit4 : 0) |
                         ((options & 3u) << 8));
    } else {
        // The three low option bits move to bits 1 to 3: a value of 5 gives 0x0A. The mask 0x7C00
        // takes over the parent's bits for hyperV, flag4, flag5 and flag7, so those arguments have
        // no effect on an increment.
        flags = uint16_t(kVDArcIncrement | ((req.u8(kIncOptions) & 7u) << 1) |
                         (parentArchive->flags & (0x40 | 0x300 | 0x7C00)));
    }
    // Worked out anew from the disks of this archive, so an increment can differ from its parent
    // here.
    flags |= uint16_t((fileLevel ? kVDArcDiskBit1 : 0) | (dedup ? kVDArcDiskBit2 : 0) |
                      (esxi ? kVDArcDiskBit3 : 0));
    arc->flags = flags;

    if (!increment) {
        arc->vdKind = uint16_t(req.u32(kBaseKind));
        arc->vdKindWord = req.u32(kBaseKindWord);
        if (arc->vdKind == kKindVvhd) {
            // The extra byte keeps the text terminated when the password fills its whole field.
            char password[kBasePasswordSize + 1] = {};
            std::memcpy(password, req.text(kBasePassword), kBasePasswordSize);
            // An empty password means no protection: there is no verifier, and kVDOptPassword
            // stays off.
            if (password[0] != '\0') {
                uint8_t verifier[sizeof arc->passwordVerifier] = {};
                r = MakeVerifier(password, req.u32(kBaseCipher), verifier, sizeof verifier);
                if (r == 0) {
                    std::memcpy(arc->passwordVerifier, verifier, sizeof verifier);
                    arc->vdOptions |= kVDOptPassword;
                }
                // explicit_bzero is used because a plain memset on a buffer that is not read again
                // may be optimised away. Both buffers are wiped before the error return below.
                explicit_bzero(verifier, sizeof verifier);
            }
            explicit_bzero(password, sizeof password);
            if (r != 0) {
                // No verifier: an archive written now would not be protected.
                VD_LOG_FAILED(log, r, "Create password verifier of the archive");
                VD_Arc_FreeVDArc(arc);
                return r;
            }
            // Replaces just the compression bits and so keeps kVDOptPassword, which may have been
            // set a few lines above.
            arc->vdOptions = uint16_t((arc->vdOptions & ~kVDOptCompressionMask) |
                                      (req.u32(kBaseCompression) & kVDOptCompressionMask));
            arc->vvhdWord = req.u32(kBaseVvhdWord);
            arc->maxImageSize = req.u64(kBaseSplitSize);
        } else if (arc->vdKind == kKindVmdk) {
            arc->vdOptions = uint16_t(req.u32(kBaseAdapter));
            arc->vmdkSubtype = uint16_t(req.u32(kBaseSubtype));
        }
    } else {
        // An increment has to live in the same kind of container as its parent, so the kind and
        // its options come from there and not from the request.
        arc->vdKind = parentArchive->vdKind;
        arc->vdKindWord = parentArchive->vdKindWord;
        if (arc->vdKind == kKindVvhd) {
            // The verifier is copied as it is: the whole chain answers to the base's password, and
            // no key is made here.
            if (parentArchive->vdOptions & kVDOptPassword) {
                arc->vdOptions |= kVDOptPassword;
                std::memcpy(arc->passwordVerifier, parentArchive->passwordVerifier,
                            sizeof arc->passwordVerifier);
            }
            arc->vdOptions |= uint16_t(parentArchive->vdOptions & kVDOptCompressionMask);
            arc->vvhdWord = parentArchive->vvhdWord;
            arc->maxImageSize = parentArchive->maxImageSize;
        } else if (arc->vdKind == kKindVmdk) {
            arc->vdOptions = parentArchive->vdOptions;
            arc->vmdkSubtype = parentArchive->vmdkSubtype;
        }
    }

    // Built aside: the record's fields are not aligned.
    auto self = std::make_unique<_VDArcID>();
    std::memset(self.get(), 0, sizeof *self);
    VD_Arc_CreateArcID(manager, indexLocation, self.get(), archiveKey);
    std::memcpy(&arc->self, self.get(), sizeof arc->self);
    if (!increment) {
        // A base is its own base, so both identities are equal.
        std::memcpy(&arc->base, &arc->self, sizeof arc->base);
        PutText(arc->name, sizeof arc->name, req.text(kBaseName), 80);
        arc->chainNumber = 0;
        // All bits set stands for having no parent; zero would be the number of a base.
        arc->parentChainNumber = 0xFFFFFFFF;
    } else {
        // The parent is the archive directly before this one, while the base is passed on
        // unchanged. The third increment of a chain thus names the second as its parent and still
        // names the first archive as its base.
        std::memcpy(&arc->parent, &parentArchive->self, sizeof arc->parent);
        std::memcpy(&arc->base, &parentArchive->base, sizeof arc->base);
        if (req.u8(kIncName) != 0) {
            PutText(arc->name, sizeof arc->name, req.text(kIncName), 80);
        } else {
            // Without a name of its own the increment is called by a message text and its number,
            // so number 3 ends in " 3". File-level archives use a different text. snprintf cuts
            // whatever does not fit.
            const char* word =
                getMessage((flags & kVDArcDiskBit1) ? kMessageFileIncrement : kMessageIncrement);
            std::snprintf(arc->name, sizeof arc->name, "%s %u", word ? word : "", chainNumber);
        }
        arc->chainNumber = chainNumber;
        arc->parentChainNumber = parentArchive->chainNumber;
    }
    std::memcpy(arc->label, req.bytes + (increment ? kIncLabel : kBaseLabel), sizeof arc->label);
    // The label is copied at full width, so its last byte is forced to NUL in case the caller
    // filled the field.
    arc->label[sizeof arc->label - 1] = '\0';
    arc->created = uint64_t(std::time(nullptr));
    // Both values are unsigned, so a start of zero or one not before the creation time gives 0
    // instead of wrapping round. A start of 100 with a creation time of 160 gives 60.
    arc->duration = startTime != 0 && startTime < arc->created ? arc->created - startTime : 0;

    arc->excludeMasksLength = uint32_t(masks.size());
    arc->excludeWritersLength = uint32_t(writers.size());
    // Everything of variable length follows the fixed header in one order: exclude masks, writers,
    // hint, disk records. Absent parts take no room, so a reader needs the stored lengths to find
    // the next one.
    auto* at = reinterpret_cast<uint8_t*>(arc) + sizeof(VDArc);
    if (!masks.empty()) {
        std::memcpy(at, masks.data(), masks.size());
        at += masks.size();
    }
    if (!writers.empty()) {
        std::memcpy(at, writers.data(), writers.size());
        at += writers.size();
    }
    if (hint) {
        arc->hintLength = kVDArcHintSize;
        std::memcpy(at, req.bytes + kBaseHint, kVDArcHintSize);
        // The hint is copied at full width as well, so it gets its terminator by force.
        at[kVDArcHintSize - 1] = '\0';
        at += kVDArcHintSize;
    }
    if (!diskRecords.empty()) {
        arc->diskCount = uint32_t(diskRecords.size());
        for (const Bytes& d : diskRecords) {
            std::memcpy(at, d.data(), d.size());
            at += d.size();
        }
    }
    *out = arc;
    return 0;
}

}  // namespace VD_ArcCore
