// Child archive names, backup size predictions and the archive files on a
// partition.
#include "stub1/arc/arc_names.h"

#include <strings.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "archive/arc_records.h"
#include "archive/imgref.h"
#include "archive/na_api.h"
#include "archive/na_file.h"
#include "core/api/result_codes.h"
#include "runtime/log_api.h"
#include "stub1/arc/arc.h"
#include "stub1/arc/vozd_file.h"
#include "stub1/extended.h"
#include "stub1/model_root.h"
#include "stub1/part.h"
#include "zodure/zodure.h"

namespace {

constexpr uint8_t kRefKindExtended = 5;
constexpr uint8_t kRefKindPartition = 6;
constexpr uint8_t kRefMediaCdLocation = 1;

// Ratios in thousandths by level; level 7 lies between 6 and 8.
constexpr uint32_t kRatioPermille[11] = {1000, 900, 700, 680, 660, 640, 620, 600, 590, 580, 800};

// Both slash styles separate, so "a/b\c.x" gives 4. A name without a separator gives 0, and one
// that ends in a separator gives its full length, an empty last component.
size_t LastComponent(const char* name) {
    size_t at = 0;
    for (size_t i = 0; name[i] != '\0'; ++i) {
        if (name[i] == '/' || name[i] == '\\') {
            at = i + 1;
        }
    }
    return at;
}

// FTP, SFTP and pipe names count as remote. The long child name form asks this before it shortens
// a name by its medium.
bool IsRemoteName(const imgref_* ref) {
    return imgRef_IsFileNameFtp(ref) != 0 || imgRef_IsFileNameSFtp(ref) != 0 ||
           imgRef_IsFileNamePipe(ref) != 0;
}

}  // namespace

// The extended flag wins over the primary one, so 'p' and 'l' are chosen only for partitions that
// are not extended.
char ArcChildLetter(int primary, int extended) {
    return extended ? 'e' : primary ? 'p' : 'l';
}

uint8_t ArcChildRefKind(int extended) {
    return extended ? kRefKindExtended : kRefKindPartition;
}

// Levels above 10 use the last entry, so a level outside the table never reads past its end.
uint32_t ArcLevelRatioPermille(uint8_t level) {
    return kRatioPermille[level > 10 ? 10 : level];
}

// The product is formed in 64 bits because sectors is 64 bits wide. The fixed overhead is added
// even for zero sectors.
uint64_t ArcPredictExactBytes(uint64_t sectors, uint32_t sectorSize) {
    return sectors * sectorSize + kPredictOverhead;
}

// Whole thousands and the remainder are scaled separately, so a large sector count is not
// multiplied by the ratio before the division. With 2500 sectors at level 2 (700), the parts are 2
// * 700 = 1400 and 500 * 700 / 1000 = 350, so 1750 sectors are turned into bytes.
uint64_t ArcPredictRatioBytes(uint64_t sectors, uint32_t sectorSize, uint8_t level) {
    const uint64_t r = ArcLevelRatioPermille(level);
    const uint64_t packed = sectors / 1000 * r + uint32_t((sectors % 1000) * r / 1000);
    return sectorSize * packed + kPredictOverhead;
}

// Rewrites the reference in place: the child name replaces the file name and the index name moves
// to just behind it. The new texts are built in separate strings first, so a kEngBadParam answer
// leaves the reference as it was.
uint32_t CPartition::Vbf_ArcFormNameFromParent(imgref_* ref, int primary, int extended,
                                               uint32_t diskNumber, uint32_t partNumber,
                                               int shortNames, int vhdForm) {
    (void)vhdForm;
    const char* file = imgRef_GetFileName(ref);
    const char* index = imgRef_GetIdxFName(ref);
    if (ref == nullptr || file == nullptr || index == nullptr) {
        return api::kEngBadParam;
    }
    // A copy is needed because a child name longer than the old file name is written over the
    // place where the index name lies.
    const std::string keptIndex = index;
    const char letter = ArcChildLetter(primary, extended);
    auto* base = reinterpret_cast<char*>(ref);
    const size_t fileAt = size_t(file - base);
    // The texts end where the identifier suffix begins, when there is one.
    size_t limit = ref->length;
    if (imgRef_GetGUID(ref) != 0 && limit >= imgref_::kGuidSuffixBack) {
        limit -= imgref_::kGuidSuffixBack;
    }
    const std::string name = file;
    std::string child;
    // The short form takes up to four characters of the last component, then the numbers. For disk
    // 1, partition 2 and letter 'p', "/arc/disk.000" becomes "/arc/disk0102.p00" and "/arc/ab.000"
    // becomes "/arc/ab__0102.p00".
    if (shortNames) {
        const size_t last = LastComponent(name.c_str());
        std::string stem;
        size_t at = last;
        int taken = 0;
        for (; taken < 4; ++taken) {
            if (at >= name.size() || name[at] == '.') {
                break;
            }
            // A step may cover several bytes, so a multibyte character is copied whole and counts
            // once. A result of zero or less ends the stem early and the underscores below fill it
            // up to four.
            const int32_t n = utf8len(name.c_str() + at, name.size() - at);
            if (n <= 0) {
                break;
            }
            stem.append(name, at, size_t(n));
            at += size_t(n);
        }
        stem.append(size_t(4 - taken), '_');
        char tail[32];
        std::snprintf(tail, sizeof tail, "%02u%02u.%c00", diskNumber, partNumber, letter);
        child = name.substr(0, last) + stem + tail;
    } else {
        size_t at = name.size();
        // A local name with this medium keeps at most its first two bytes, and the rest of the
        // path is dropped before the suffix is added.
        if (ref->media == kRefMediaCdLocation && !IsRemoteName(ref)) {
            at = name.size() < 2 ? name.size() : 2;
        } else {
            const size_t last = LastComponent(name.c_str());
            const size_t dot = name.find_last_of('.');
            // The dot must lie in the last component: "/a.b/disk" keeps its full length, while
            // "/a.b/disk.000" is cut before ".000". For disk 1, partition 2 and 'p' both then end
            // in "disk_0102p.000".
            if (dot != std::string::npos && dot >= last) {
                at = dot;
            }
        }
        char tail[40];
        std::snprintf(tail, sizeof tail, "_%02u%02u%c.000", diskNumber, partNumber, letter);
        child = name.substr(0, at) + tail;
    }
    // The new name, its zero, the kept index name and its zero must fit
    // before anything is changed.
    if (fileAt + child.size() + 1 + keptIndex.size() + 1 > limit) {
        return api::kEngBadParam;
    }
    // Only the kind bits change; the other bits of the byte are carried over.
    ref->kind = uint8_t((ref->kind & ~imgref_::kKindMask) | ArcChildRefKind(extended));
    std::memcpy(base + fileAt, child.c_str(), child.size() + 1);
    std::memcpy(base + fileAt + child.size() + 1, keptIndex.c_str(), keptIndex.size() + 1);
    return 0;
}

// Turns a stored location into a path on the volume by dropping the drive or host and using
// forward slashes. "C:\dir\a" becomes "/dir/a" and "\\srv\share\a" becomes "/share/a". A null
// location, or a host with nothing after it, gives an empty text.
std::string ConvertPathToVozd(const char* location) {
    if (location == nullptr) {
        return std::string();
    }
    std::string path = location;
    const auto isSep = [](char c) { return c == '\\' || c == '/'; };
    if (path.size() >= 2 && path[1] == ':' &&
        ((path[0] >= 'A' && path[0] <= 'Z') || (path[0] >= 'a' && path[0] <= 'z'))) {
        path.erase(0, 2);
    } else if (path.size() > 2 &&
               ((path[0] == '\\' && path[1] == '\\') || (path[0] == '/' && path[1] == '/'))) {
        // The scan starts behind the first host character and stops at the separator after the
        // host, which stays as the start of the path.
        size_t at = 3;
        while (at < path.size() && !isSep(path[at])) {
            ++at;
        }
        path.erase(0, at);
    }
    // When two separators still lead the path here, they are kept as they are and conversion
    // starts at the third character.
    size_t from = 0;
    if (path.size() >= 2 && isSep(path[0]) && isSep(path[1])) {
        from = 2;
    }
    for (size_t i = from; i < path.size(); ++i) {
        if (path[i] == '\\') {
            path[i] = '/';
        }
    }
    return path;
}

// Only a dot in the last component starts an extension: "/a/disk.000" with ".vfm" gives
// "/a/disk.vfm", and "/a.b/disk" gives "/a.b/disk.vfm".
std::string ArcReplaceExtension(const std::string& path, const char* extension) {
    const size_t last = LastComponent(path.c_str());
    const size_t dot = path.find_last_of('.');
    const std::string stem = dot != std::string::npos && dot >= last ? path.substr(0, dot) : path;
    return stem + extension;
}

namespace {

// The comparison ignores ASCII case, so two spellings of a path that differ only in case count as
// one entry.
bool Listed(const std::vector<std::string>& queue, const std::string& path) {
    for (const std::string& p : queue) {
        if (strcasecmp(p.c_str(), path.c_str()) == 0) {
            return true;
        }
    }
    return false;
}

// Used only for files that were opened: it closes before deleting. OpenOnVolume deletes a file
// that failed to open directly, without the close.
struct FileCloser {
    void operator()(CNAFile* f) const {
        f->CloseFile();
        delete f;
    }
};
using FilePtr = std::unique_ptr<CNAFile, FileCloser>;

FilePtr OpenOnVolume(api::IDeviceRWBlock* volume, const std::string& path) {
    CNAFile* f = CreateVozdFile(volume);
    if (f == nullptr) {
        return FilePtr();
    }
    if (f->OpenCreateFile(path.c_str(), 1, kNaRead, 0) != 0) {
        delete f;
        return FilePtr();
    }
    return FilePtr(f);
}

}  // namespace

// Adds an archive file, its companions that can be opened, and then the next file of the chain by
// recursion. A path enters the queue before its successor is followed, and a listed path returns
// at once, so a chain that leads back to itself ends.
void CollectArcFilePaths(const char* path, api::IDeviceRWBlock* volume, int sectorArchive,
                         uint64_t guid, std::vector<std::string>* queue) {
    if (path == nullptr || path[0] == '\0' || volume == nullptr || queue == nullptr ||
        Listed(*queue, path)) {
        return;
    }
    const std::string self = path;
    FilePtr file = OpenOnVolume(volume, self);
    if (!file) {
        return;
    }
    if (!sectorArchive) {
        // Nothing proves that such a file is an archive of the row: it stays
        // in the backup.
        return;
    }
    IMGHDR fixed{};
    // The file must carry the archive mark and the caller's identifier. A zero guid matches
    // nothing, so no file is queued without an identifier to compare.
    if (file->ReadFileEx(&fixed, sizeof fixed, 0) != 0 ||
        std::memcmp(fixed.magic, "VImg", 4) != 0 || (guid != 0 && fixed.guid != guid) ||
        guid == 0) {
        return;
    }
    queue->push_back(self);
    for (const char* ext : {".vfm", ".vfi", ".vem"}) {
        const std::string companion = ArcReplaceExtension(self, ext);
        if (!Listed(*queue, companion) && OpenOnVolume(volume, companion)) {
            queue->push_back(companion);
        }
    }
    // References are read only when a flag announces them, and the header length must lie between
    // the fixed size and 16 MiB because it sets the size of the buffer below.
    if ((fixed.partFlags & (IMGHDR::kPartFlagFirstRef | IMGHDR::kPartFlagNextRef)) == 0 ||
        fixed.headerLength < IMGHDR::kFixedSize || fixed.headerLength > (16u << 20)) {
        return;
    }
    std::vector<uint8_t> whole(fixed.headerLength);
    if (file->ReadFileEx(whole.data(), uint32_t(whole.size()), 0) != 0) {
        return;
    }
    // Closed before the recursion, so a long chain does not hold one open file per level.
    file.reset();
    auto* header = reinterpret_cast<IMGHDR*>(whole.data());
    const uint8_t* end = whole.data() + whole.size();
    imgref_* r = naGetFirstRef(header);
    for (uint32_t i = 0, n = naGetRefCnt(header); r != nullptr && i < n; ++i, r = naGetNextRef(r)) {
        const auto* at = reinterpret_cast<const uint8_t*>(r);
        // The fixed part of a reference must lie inside the header bytes before its length is
        // read, and then the whole reference must fit too. The walk stops at the first one that
        // does not.
        if (at + sizeof(imgref_) > end || r->length < sizeof(imgref_) ||
            r->length > size_t(end - at)) {
            break;
        }
        // Only the first next-part reference is followed. The same guid is passed on, so a file of
        // another archive at that path is not queued.
        if ((r->kind & imgref_::kKindMask) == kRefKindNextPart) {
            const std::string next = ConvertPathToVozd(imgRef_GetFileName(r));
            if (!next.empty()) {
                CollectArcFilePaths(next.c_str(), volume, 1, guid, queue);
            }
            break;
        }
    }
}

namespace {

// The sectors a trial backup into a null archive predicts: its compression
// ratio times the used size. Without a dispatcher the whole size.
uint64_t ArcTrialBackupSectors(CPartition* part, uint8_t level, uint32_t type, CArchive* base) {
    CModelRoot* manager = part->GetStubMan();
    if (manager == nullptr) {
        return part->GetSize();
    }
    std::vector<uint8_t> raw(sizeof(_BACKUP_INFO) + 16, 0);
    auto* record = reinterpret_cast<_BACKUP_INFO*>(raw.data());
    record->set_u32(_BACKUP_INFO::kOffRecordLength, uint32_t(raw.size()));
    record->set_u32(_BACKUP_INFO::kOffBackupFlags, kBackupToNull);
    record->set_u32(_BACKUP_INFO::kOffCompressionLevel, level);
    std::memcpy(raw.data() + _BACKUP_INFO::kOffArchive, kNullArchiveName,
                std::strlen(kNullArchiveName) + 1);
    // These settings are static and shared by all CBaseObj code. Between here and their
    // restoration there must be no early return, or writes would stay disabled and the lock count
    // one too low.
    const uint32_t writes = CBaseObj::m_writeEnable;
    CBaseObj::m_writeEnable = 0;
    --CBaseObj::m_lockEnable;
    logprintfp("Getting approximate archive size...\n");
    // The whole size is the answer whenever a later step fails, so a failed trial predicts high
    // rather than low.
    uint64_t n = part->GetSize();
    {
        // The inner block ends the trial archive's life before the shared settings are put back.
        CNewArchive trial(manager);
        imgref_* ref = CreateEmptyRef3("", kNullArchiveName, 0, 0, nullptr);
        uint32_t r =
            ref == nullptr ? api::kEngNoMemory : trial.Create(nullptr, ref, nullptr, nullptr);
        std::free(ref);
        if (r == 0) {
            r = trial.SetBackupInfo(record);
        }
        if (r == 0) {
            trial.SetSampleLimit(type == kPredictSampled ? int32_t(kPredictSamples) : -1);
            r = part->Vbf_ArcBackupObj(&trial, base, nullptr, 0, 100);
        }
        if (r == 0) {
            // The samples' compressed bytes against the used bytes they
            // held: a sample of a block with few used clusters stores only
            // those, so counting it as a whole block would predict too
            // little.
            const uint64_t held = ArcSampledUsedBytes(&trial);
            CNAFile* file = trial.GetFile();
            uint64_t stored = file != nullptr ? file->GetFileSize() : 0;
            const IMGHDR* header = trial.GetHeader();
            // The header is not sample data, so its length is taken off before the ratio is
            // formed, but only when the file is larger than the header.
            if (stored != kNaBadSize && header != nullptr && stored > header->headerLength) {
                stored -= header->headerLength;
            }
            // The ratio is capped at 1, so data that grows when packed predicts no more than the
            // used size. With 1,000,000 used bytes held and 500,000 stored it is 0.5, and 50,000
            // used sectors predict 25,000. Without usable counts the archive's own prediction
            // level serves instead.
            const double ratio = held != 0 && stored != 0 && stored != kNaBadSize
                                     ? std::min(double(stored) / double(held), 1.0)
                                     : trial.GetPredictLevel();
            n = uint64_t(ratio * double(part->GetUsedSize()));
        }
        trial.Close(1);
    }
    ++CBaseObj::m_lockEnable;
    CBaseObj::m_writeEnable = writes;
    return n;
}

}  // namespace

// Fills in the arguments from this partition. Without a layout the long name form is used.
uint32_t CPartition::Vbf_ArcFormNameFromParent(imgref_* ref) {
    const t_Layout__* layout = CModelRoot::GetLayout();
    const int shortNames = layout != nullptr && layout->u8(kOffLayoutShortArcNames) != 0;
    return Vbf_ArcFormNameFromParent(ref, IsPrimary(), IsExtended(), GetDiskNumber(),
                                     GetPartRelativeNumber(), shortNames, 0);
}

// Listed file systems are predicted from samples by a trial backup; any other uses the fixed ratio
// table.
uint32_t CPartition::Vbf_GetPredictType() {
    switch (GetFSType()) {
        case kFsNtfs:
        case kFsFat12:
        case kFsFat16:
        case kFsFat32:
        case kFsHfs:
        case kFsApfs:
        case kFsBackupHaven:
            return kPredictSampled;
        default:
            return kPredictRatio;
    }
}

// An extended partition is the sum of its volumes, each with its own overhead, and a type of 0
// becomes the ratio type for them. For other partitions, level 0 or the exact type counts sectors
// uncompressed, the ratio type uses the table, and the rest run a trial backup.
uint64_t CPartition::Vbf_ArcPredictBackupObjSizeBytes(uint8_t level, uint32_t type,
                                                      CArchive* base) {
    if (IsExtended()) {
        auto* ext = static_cast<CExtendedPartition*>(this);
        uint64_t sum = 0;
        for (CPartition* p = ext->GetFirstNotFreePartition(); p != nullptr;
             p = ext->GetNextNotFreePartition(p)) {
            sum += p->Vbf_ArcPredictBackupObjSizeBytes(level, type != 0 ? type : kPredictRatio,
                                                       nullptr);
        }
        return sum;
    }
    const uint32_t s = GetSectorSize() != 0 ? GetSectorSize() : 512;
    uint64_t n = GetUsedSize();
    // A one-to-one copy takes every sector, so the full size replaces the used size and no trial
    // is run. Level 0 still leads to the exact formula.
    if (IsProcessOneToOne(true)) {
        n = GetSize();
        type = kPredictRatio;
    }
    if (type == kPredictExact || level == 0) {
        return ArcPredictExactBytes(n, s);
    }
    if (type == kPredictRatio) {
        return ArcPredictRatioBytes(n, s, level);
    }
    // The trial result is already a compressed sector count, so only the conversion to bytes and
    // the overhead remain; applying the table ratio too would count compression twice.
    return ArcPredictExactBytes(ArcTrialBackupSectors(this, level, type, base), s);
}

uint64_t CPartition::Vbf_ArcGetBackupObjSizeBytes(const _BACKUP_INFO* record) {
    const uint32_t s = GetSectorSize() != 0 ? GetSectorSize() : 512;
    // Tested before the extended case, so a sector-by-sector backup of an extended partition
    // counts its full size, not the sum of its volumes. This answer has no overhead added.
    if (record == nullptr ||
        (record->u32(_BACKUP_INFO::kOffBackupFlags) & kBackupSectorBySector) != 0) {
        return GetSize() * s;
    }
    if (IsExtended()) {
        auto* ext = static_cast<CExtendedPartition*>(this);
        uint64_t sum = 0;
        for (CPartition* p = ext->GetFirstNotFreePartition(); p != nullptr;
             p = ext->GetNextNotFreePartition(p)) {
            // Recursing with the record, not with a prediction type, lets each volume choose its
            // type from its own file system.
            sum += p->Vbf_ArcGetBackupObjSizeBytes(record);
        }
        return sum;
    }
    // The record carries no prediction type of its own here.
    const uint32_t type = Vbf_GetPredictType();
    return Vbf_ArcPredictBackupObjSizeBytes(
        uint8_t(record->u32(_BACKUP_INFO::kOffCompressionLevel)), type, nullptr);
}
