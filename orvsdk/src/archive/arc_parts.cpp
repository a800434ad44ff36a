// The part objects of an archive, their list and their fragment maps.
#include "archive/arc_parts.h"

#include <cstdlib>
#include <cstring>

ArchPart::ArchPart(CNAFile* file, const imgref_* ref) : m_file(file) {
    SetReference(ref);
}

ArchPart::~ArchPart() {
    DropFile();
    std::free(m_ref);
}

bool ArchPart::SetReference(const imgref_* ref) {
    if (ref == m_ref) {
        return true;
    }
    imgref_* copy = nullptr;
    if (ref != nullptr) {
        // At least a whole head, so that readers of the copy stay inside it.
        const size_t n = ref->length;
        copy = static_cast<imgref_*>(std::calloc(1, n < sizeof(imgref_) ? sizeof(imgref_) : n));
        if (copy == nullptr) {
            return false;
        }
        std::memcpy(copy, ref, n);
    }
    std::free(m_ref);
    m_ref = copy;
    return true;
}

void ArchPart::DropFile() {
    if (m_file != nullptr) {
        m_file->CloseFile();
        delete m_file;
        m_file = nullptr;
    }
}

uint32_t ArchPart::HashShiftFor(uint32_t sectorsPerBlock) {
    if (sectorsPerBlock == 0) {
        return 0xFFFFFFFF;
    }
    uint32_t shift = 0;
    while ((sectorsPerBlock >> (shift + 1)) != 0) {
        ++shift;
    }
    return shift;
}

unsigned ArchPart::BucketOf(uint64_t sector) const {
    // A header without a block size gives all ones; such a map has one
    // bucket in use.
    return m_hashShift >= 64 ? 0 : unsigned((sector >> m_hashShift) % kBuckets);
}

void ArchPart::addFragment(const ImgBlock& fragment) {
    auto& bucket = m_buckets[BucketOf(fragment.start)];
    auto at = bucket.begin();
    while (at != bucket.end() && at->start <= fragment.start) {
        ++at;
    }
    bucket.insert(at, fragment);
}

bool ArchPart::seekLine(const ImgBlock** out, unsigned bucket, uint64_t sector,
                        uint64_t count) const {
    *out = nullptr;
    const auto& line = m_buckets[bucket % kBuckets];
    for (size_t i = 0; i < line.size(); ++i) {
        const ImgBlock& e = line[i];
        if (e.end <= sector) {
            continue;
        }
        if (e.start <= sector) {
            // A stand-alone block at 0 gives way to a later block at 0 that
            // is not stand-alone and holds the sector.
            if (e.start == 0 && (e.flags & ImgBlock::kFragStandAlone) != 0 && i + 1 < line.size()) {
                const ImgBlock& n = line[i + 1];
                if (n.start == 0 && (n.flags & ImgBlock::kFragStandAlone) == 0 && n.end > sector) {
                    *out = &n;
                    return true;
                }
            }
            *out = &e;
            return true;
        }
        if (e.start - sector < count) {
            *out = &e;
        }
        return false;
    }
    return false;
}

const ImgBlock* ArchPart::findFragment(uint64_t sector, uint64_t count) const {
    const unsigned here = BucketOf(sector);
    const unsigned order[3] = {here, (here + kBuckets - 1) % kBuckets, (here + 1) % kBuckets};
    const ImgBlock* best = nullptr;
    for (unsigned b : order) {
        const ImgBlock* found = nullptr;
        if (seekLine(&found, b, sector, count)) {
            return found;
        }
        if (found != nullptr && (best == nullptr || found->start < best->start)) {
            best = found;
        }
    }
    return best;
}

void ArchPart::clearFragmentsList() {
    for (auto& bucket : m_buckets) {
        bucket.clear();
    }
}

size_t ArchPart::FragmentCount() const {
    size_t n = 0;
    for (const auto& bucket : m_buckets) {
        n += bucket.size();
    }
    return n;
}

ArchParts::~ArchParts() {
    Clear();
}

void ArchParts::Append(ArchPart* part) {
    part->m_next = nullptr;
    if (m_tail != nullptr) {
        m_tail->m_next = part;
    } else {
        m_head = part;
    }
    m_tail = part;
    ++m_count;
}

void ArchParts::Clear() {
    while (m_head != nullptr) {
        ArchPart* next = m_head->m_next;
        delete m_head;
        m_head = next;
    }
    m_tail = nullptr;
    m_count = 0;
}

bool ArchParts::findFragment(uint64_t sector, uint64_t count, ArchPart** part,
                             ImgBlock* fragment) const {
    ArchPart* bestPart = nullptr;
    const ImgBlock* best = nullptr;
    for (ArchPart* p = m_head; p != nullptr; p = p->m_next) {
        const ImgBlock* f = p->findFragment(sector, count);
        if (f == nullptr) {
            continue;
        }
        if (f->start <= sector) {
            bestPart = p;
            best = f;
            break;
        }
        if (best == nullptr || f->start < best->start) {
            bestPart = p;
            best = f;
        }
    }
    if (best == nullptr) {
        return false;
    }
    if (part != nullptr) {
        *part = bestPart;
    }
    if (fragment != nullptr) {
        *fragment = *best;
    }
    return true;
}

void ArchParts::clearArchParts() {
    for (ArchPart* p = m_head; p != nullptr; p = p->m_next) {
        p->clearFragmentsList();
    }
}

const char* getFileNameFromPath(const char* path) {
    if (path == nullptr || *path == 0) {
        return nullptr;
    }
    const char* name = path;
    for (const char* p = path; *p != 0; ++p) {
        if (*p == '/' || *p == '\\') {
            name = p + 1;
        }
    }
    return name;
}

uint32_t GetTruncatedReferenceSize(const imgref_* ref) {
    const char* name = imgRef_GetFileName(ref);
    if (name == nullptr) {
        return ref == nullptr ? 0 : ref->length;
    }
    return uint32_t(name + std::strlen(name) + 1 - reinterpret_cast<const char*>(ref));
}

namespace {

// The file layer's "cancelled" (as the Windows code the back-ends share).
constexpr uint32_t kFileCancelled = 995;
constexpr uint32_t kArcCancelled = 0x20091;

uint32_t OpenOnce(ArchPart* part, const char* name, uint32_t access) {
    const uint32_t r = part->m_file->OpenCreateFile(name, kNaOpenExisting, access, 0);
    return r == kFileCancelled ? kArcCancelled : r;
}

// The name with its last component turned by `turn`; false when that
// changes nothing. Bytes above 0x7E are left alone (parts of UTF-8).
template <typename Turn>
bool Recased(const char* name, std::vector<char>* out, Turn turn) {
    out->assign(name, name + std::strlen(name) + 1);
    const size_t from = size_t(getFileNameFromPath(name) - name);
    bool changed = false;
    for (size_t i = from; (*out)[i] != 0; ++i) {
        const unsigned char c = static_cast<unsigned char>((*out)[i]);
        if (c <= 0x7E) {
            const char t = turn(static_cast<char>(c));
            changed |= t != (*out)[i];
            (*out)[i] = t;
        }
    }
    return changed;
}

}  // namespace

uint32_t naOpenFile(ArchPart* part, const char* name, uint32_t access) {
    // Nothing to open is a bad argument, not an opened file.
    if (part == nullptr || name == nullptr || part->m_file == nullptr || *name == 0) {
        return 0x210A6;
    }
    uint32_t r = OpenOnce(part, name, access);
    if (r == 0 || r == kArcCancelled) {
        return r;
    }
    std::vector<char> other;
    if (Recased(name, &other, [](char c) { return c >= 'a' && c <= 'z' ? char(c - 32) : c; })) {
        r = OpenOnce(part, other.data(), access);
        if (r == 0 || r == kArcCancelled) {
            return r;
        }
    }
    if (Recased(name, &other, [](char c) { return c >= 'A' && c <= 'Z' ? char(c + 32) : c; })) {
        r = OpenOnce(part, other.data(), access);
    }
    return r;
}

// ---------------------------------------------------------------------------
// The archive's parts: switching, closing, following the chain, references.

#include <strings.h>

#include <memory>
#include <string>

#include "archive/hd_archive.h"
#include "archive/na_lib.h"
#include "archive/rwbuf.h"

namespace {

constexpr uint32_t kFixed = IMGHDR::kFixedSize;
constexpr int kNoRoomRounds = 64;
constexpr int kSameAnswerRounds = 8;

bool IsMedia(const imgref_* ref, uint8_t a, uint8_t b) {
    return ref != nullptr && (ref->media == a || ref->media == b);
}

// The reference area of a header: where it starts and how many bytes it may
// hold; false when the header's lengths contradict each other.
bool AreaOf(IMGHDR* h, uint8_t** begin, uint32_t* room) {
    const int64_t r =
        int64_t(h->headerLength) - int64_t(h->varLength) - int64_t(h->tailLength) - int64_t(kFixed);
    if (r < 0) {
        return false;
    }
    *begin = reinterpret_cast<uint8_t*>(h) + kFixed + h->varLength;
    *room = uint32_t(r);
    return true;
}

uint16_t LengthAt(const uint8_t* p) {
    return uint16_t(p[0] | p[1] << 8);
}

// The bytes the header's records take, walking only records that lie whole
// inside the area; *count gets their number.
uint32_t UsedBytes(IMGHDR* h, const uint8_t* begin, uint32_t room, uint32_t* count) {
    uint32_t used = 0;
    uint32_t n = 0;
    while (n < h->refCount && room - used >= 4) {
        const uint16_t len = LengthAt(begin + used);
        if (len < 4 || len > room - used) {
            break;
        }
        used += len;
        ++n;
    }
    *count = n;
    return used;
}

// The first whole record of the given kind, or null.
imgref_* FindKind(IMGHDR* h, uint8_t kind) {
    uint8_t* begin = nullptr;
    uint32_t room = 0;
    if (h == nullptr || !AreaOf(h, &begin, &room)) {
        return nullptr;
    }
    uint32_t count = 0;
    const uint32_t used = UsedBytes(h, begin, room, &count);
    for (uint32_t at = 0; at < used; at += LengthAt(begin + at)) {
        auto* r = reinterpret_cast<imgref_*>(begin + at);
        if (LengthAt(begin + at) >= sizeof(imgref_) && (r->kind & imgref_::kKindMask) == kind) {
            return r;
        }
    }
    return nullptr;
}

// Removes every record of the kind; damaged records past the whole ones are
// dropped with them, so that the count always matches the area.
void RemoveKind(IMGHDR* h, uint8_t kind) {
    uint8_t* begin = nullptr;
    uint32_t room = 0;
    if (!AreaOf(h, &begin, &room)) {
        return;
    }
    uint32_t count = 0;
    uint32_t used = UsedBytes(h, begin, room, &count);
    std::memset(begin + used, 0, room - used);
    uint32_t at = 0;
    while (at < used) {
        const uint16_t len = LengthAt(begin + at);
        auto* r = reinterpret_cast<imgref_*>(begin + at);
        if (len >= 3 && (r->kind & imgref_::kKindMask) == kind) {
            std::memmove(begin + at, begin + at + len, used - at - len);
            used -= len;
            std::memset(begin + used, 0, len);
            --count;
        } else {
            at += len;
        }
    }
    h->refCount = uint8_t(count);
}

// Appends a copy of the record with the kind; false when it does not fit.
bool AppendKind(IMGHDR* h, const imgref_* ref, uint8_t kind) {
    uint8_t* begin = nullptr;
    uint32_t room = 0;
    if (!AreaOf(h, &begin, &room) || ref->length < sizeof(imgref_)) {
        return false;
    }
    uint32_t count = 0;
    const uint32_t used = UsedBytes(h, begin, room, &count);
    if (count >= 255 || ref->length > room - used) {
        return false;
    }
    std::memcpy(begin + used, ref, ref->length);
    auto* r = reinterpret_cast<imgref_*>(begin + used);
    r->kind = uint8_t((r->kind & ~imgref_::kKindMask) | kind);
    h->refCount = uint8_t(count + 1);
    return true;
}

// A zeroed buffer of at least `least` bytes holding a copy of the record,
// whose length is set to the buffer's.
std::vector<uint8_t> RefBuffer(const imgref_* ref, size_t least) {
    const size_t n = ref->length > least ? ref->length : least;
    std::vector<uint8_t> b(n < 0xFFFF ? n : 0xFFFF, 0);
    std::memcpy(b.data(), ref, ref->length < b.size() ? ref->length : b.size());
    b[0] = uint8_t(b.size());
    b[1] = uint8_t(b.size() >> 8);
    return b;
}

imgref_* AsRef(std::vector<uint8_t>& b) {
    return reinterpret_cast<imgref_*>(b.data());
}

// The two names are the same part file: their last components, in any
// case (parts are found again under another case or in another folder).
bool SamePartName(const char* a, const char* b) {
    const char* x = getFileNameFromPath(a);
    const char* y = getFileNameFromPath(b);
    return x != nullptr && y != nullptr && *x != 0 && strcasecmp(x, y) == 0;
}

uint64_t FirstSectorOf(const IMGHDR* h) {
    if (h->version > 0x20010) {
        return h->firstSector;
    }
    return h->legacyFirstSector == 0xFFFFFFFF ? IMGHDR::kNoRange : h->legacyFirstSector;
}

}  // namespace

uint64_t CHDArchive::naGetMediaFreeSpace(CNAFile* file, const imgref_* ref) {
    if (ref == nullptr) {
        return 0;
    }
    const char* name = imgRef_GetFileName(ref);
    if (ref->media == kRefMediaCd || ref->media == kRefMediaDvd || ref->media == kRefMediaNull ||
        (name != nullptr &&
         (strncasecmp(name, "ftp://", 6) == 0 || strncasecmp(name, "sftp://", 7) == 0 ||
          strncasecmp(name, "pipe:/", 6) == 0))) {
        return ~uint64_t{0};
    }
    if (ref->media == kRefMediaVolumeFile) {
        arcfreespace_ q{ref, 0};
        return Callback(kArcCbFreeSpace, &q) == 0 ? q.freeBytes : 0;
    }
    if (file == nullptr) {
        return ~uint64_t{0};
    }
    return file->GetMediaFreeSpace(name);
}

uint32_t CHDArchive::AddReference(IMGHDR* header, void*, const imgref_* first,
                                  const imgref_* next) {
    if (header == nullptr) {
        return kNaBadParam;
    }
    if ((header->partFlags & IMGHDR::kPartFlagFirstRef) != 0) {
        RemoveKind(header, kRefKindFirstPart);
    }
    if ((header->partFlags & IMGHDR::kPartFlagNextRef) != 0) {
        RemoveKind(header, kRefKindNextPart);
    }
    // A flag says a record is there only when it was stored.
    header->partFlags &= uint8_t(~(IMGHDR::kPartFlagFirstRef | IMGHDR::kPartFlagNextRef));
    if (first != nullptr && AppendKind(header, first, kRefKindFirstPart)) {
        header->partFlags |= IMGHDR::kPartFlagFirstRef;
    }
    if (next != nullptr && AppendKind(header, next, kRefKindNextPart)) {
        header->partFlags |= IMGHDR::kPartFlagNextRef;
    }
    return 0;
}

uint32_t CHDArchive::CloseCurrentPart(const imgref_* next) {
    ArchPart* part = m_curPart;
    uint32_t result = 0;
    bool wrote = false;
    if ((m_written != 0 || m_newlyCreated != 0) && part != nullptr && part->m_file != nullptr &&
        m_header != nullptr) {
        CNAFile* file = part->m_file;
        wrote = true;
        if (m_header->firstSector != IMGHDR::kNoRange) {
            m_header->legacyFirstSector = 0;
            m_header->firstSector = part->m_firstSector;
            const uint64_t count = part->m_endSector > part->m_firstSector
                                       ? part->m_endSector - part->m_firstSector
                                       : 0;
            m_header->sectorCount = count > 0xFFFFFFFFu ? 0xFFFFFFFFu : uint32_t(count);
        }
        imgblk_ end{};
        end.flags = imgblk_::kFlagStart64;
        end.SetType(next != nullptr    ? imgblk_::kTypeLink
                    : m_errorFlag != 0 ? imgblk_::kTypeAborted
                                       : imgblk_::kTypeEnd);
        end.dataSize = next != nullptr ? next->length : 0;
        result = WriteArchBlock(&part->m_position, &end, nullptr, nullptr, next, 0);
        // Pad a finished part up to the limit, so that every part but the
        // last has the size asked for.
        if (result == 0 && next != nullptr && m_params.partLimit != archprms_::kNoPartLimit &&
            !IsMedia(m_params.ref, kRefMediaCd, kRefMediaDvd)) {
            uint64_t target = uint64_t(m_params.partLimit) * SectorSize();
            const uint64_t max = file->GetMaxFileSize();
            if (max < target) {
                target = max;
            }
            uint64_t pos = part->m_position;
            if (pos < target && target - pos >= imgblk_::kSize &&
                naGetMediaFreeSpace(file, part->m_ref) > target - pos) {
                result = WriteEmptyArchBlock(&pos, target - pos);
                part->m_position = pos;
            }
        }
        if (!IsMedia(part->m_ref, kRefMediaCd, kRefMediaDvd)) {
            const imgref_* first = nullptr;
            if (part != m_firstPart) {
                first = m_firstPart != nullptr && m_firstPart->m_ref != nullptr ? m_firstPart->m_ref
                                                                                : m_params.ref;
            }
            AddReference(m_header, nullptr, first, next);
            uint8_t* area = nullptr;
            uint32_t room = 0;
            uint32_t r = file->WriteFileEx(m_header, kFixed, 0);
            if (r == 0 && AreaOf(m_header, &area, &room) && room != 0) {
                r = file->WriteFileEx(area, room, kFixed + uint64_t(m_header->varLength));
            }
            if (r != 0 && result == 0) {
                result = MapFileError(r, kNaIoFailed);
            }
        }
        m_header->partFlags &= uint8_t(~IMGHDR::kPartFlagFirst);
        if (next == nullptr) {
            // The archive has its end: reading it later (as the base of an
            // increment, say) must not end it again.
            m_newlyCreated = 0;
        }
    }
    if (part != nullptr && part->m_ref != nullptr) {
        if (part->m_file != nullptr) {
            const uint64_t size = part->m_file->GetFileSize();
            if (size != kNaBadSize) {
                part->m_position = size;
            }
            // Whatever the window still holds must reach the file.
            const uint32_t r = part->m_file->CloseFile();
            if (r != 0 && result == 0 && wrote) {
                result = MapFileError(r, kNaIoFailed);
            }
        }
        part->DropFile();
        m_written = 0;
    }
    return result;
}

uint32_t CHDArchive::MoveToNextPartToWrite(ArchPart*, imgref_*, MOVE_ACTION action) {
    m_lastSwitchResult = action == kMoveNextToWriteNoRoom ? kNaNoRoom : 0;
    if (m_params.callback == nullptr) {
        // Without a callback nobody names the next part.
        return kNaCancelled;
    }
    bool closed = false;
    // A caller that keeps offering places without room is not asked for
    // ever: an unattended run would hang on a full disk.
    int rounds = 0;
    while (m_curPart != nullptr && m_curPart->m_ref != nullptr) {
        if (++rounds > kNoRoomRounds) {
            return kNaNoRoom;
        }
        std::vector<uint8_t> buffer = RefBuffer(m_curPart->m_ref, kNextRefBuffer);
        imgref_* ref = AsRef(buffer);
        const uint32_t asked =
            Callback(m_lastSwitchResult == kNaNoRoom ? kArcCbNewMedia : kArcCbNextPart, ref);
        if (asked != 0) {
            return asked;
        }
        // Only the file name is carried over: no index name, no GUID suffix.
        const char* name = imgRef_GetFileName(ref);
        if (name == nullptr || *name == 0) {
            return kNaInternal;
        }
        // A name already used by a part of this archive would be created
        // over that part.
        for (ArchPart* p = m_parts->m_head; p != nullptr; p = p->m_next) {
            const char* other = imgRef_GetFileName(p->m_ref);
            if (other != nullptr && std::strcmp(other, name) == 0) {
                return kNaBadParam;
            }
        }
        const size_t cut = size_t(name + std::strlen(name) + 1 - reinterpret_cast<char*>(ref));
        // One byte more than the name needs, so that the (empty) index name
        // still ends inside the record.
        size_t length = (cut + 1 + 3) & ~size_t{3};
        if (length > buffer.size()) {
            length = buffer.size();
        }
        std::memset(buffer.data() + cut, 0, buffer.size() - cut);
        ref->length = uint16_t(length);
        if (!closed) {
            // The link block names the part proposed first.
            if (const uint32_t r = CloseCurrentPart(ref)) {
                return r;
            }
            closed = true;
        }
        uint32_t error = 0;
        CNAFile* file =
            CreateFile(ref,
                       IsMedia(m_params.ref, kRefMediaCd, kRefMediaDvd) ? kArcCbCreateMediaFile
                                                                        : kArcCbCreateFile,
                       &error, 0);
        if (file == nullptr) {
            return error != 0 ? error : kNaInternal;
        }
        const uint64_t block = uint64_t(m_header->sectorsPerBlock) * SectorSize();
        uint32_t r = 0;
        if (naGetMediaFreeSpace(file, ref) <= block + 1214 || file->InternalMakeDir(name, 1) != 0 ||
            ((r = file->OpenCreateFile(
                  name, kNaCreate, kNaReadWrite | (HDarcAccessFlags != 0 ? kNaPadToUnit : 0), 0)) !=
                 0 &&
             MapFileError(r, kNaOpenFailed) != kNaCancelled)) {
            delete file;
            m_lastSwitchResult = kNaNoRoom;
            continue;
        }
        if (r != 0) {
            delete file;
            return kNaCancelled;
        }
        auto* part = new (std::nothrow) ArchPart(file, ref);
        if (part == nullptr || part->m_ref == nullptr) {
            delete part;
            if (part == nullptr) {
                delete file;
            }
            return kNaOutOfMemory;
        }
        if (file->WriteFileEx(m_header, m_header->headerLength, 0) != 0) {
            delete part;
            return kNaIoFailed;
        }
        part->m_position = m_header->headerLength;
        part->m_hashShift = ArchPart::HashShiftFor(m_header->sectorsPerBlock);
        m_parts->Append(part);
        m_curPart = part;
        m_written = 1;
        m_lastSwitchResult = 0;
        Callback(kArcCbPartStarted, part->m_ref);
        return 0;
    }
    return kNaCancelled;
}

uint32_t CHDArchive::GetAltRef(imgref_* ref) {
    if (ref == nullptr) {
        return kNaBadParam;
    }
    const imgref_* first = m_params.ref;
    if (first == nullptr) {
        return kNaBadArchive;
    }
    const char* firstName = imgRef_GetFileName(first);
    const char* name = imgRef_GetFileName(ref);
    if (firstName == nullptr || name == nullptr || *firstName == 0 || *name == 0) {
        return kNaInternal;
    }
    const char* base = getFileNameFromPath(name);
    const size_t folder = size_t(getFileNameFromPath(firstName) - firstName);
    std::string moved(firstName, folder);
    moved += base;
    // The file name was found, so the leading text ends inside the record.
    const size_t leadLength =
        size_t(name - reinterpret_cast<const char*>(ref)) - imgref_::kOffTexts - 1;
    if (ref->length < imgref_::kOffTexts + 1 ||
        ref->length - imgref_::kOffTexts - 1 < leadLength + moved.size() + 2) {
        return kNaBadParam;
    }
    // Kind, media type and holder follow the first part.
    std::memcpy(reinterpret_cast<uint8_t*>(ref) + 2, reinterpret_cast<const uint8_t*>(first) + 2,
                158);
    char* at = reinterpret_cast<char*>(ref) + imgref_::kOffTexts + leadLength + 1;
    std::memset(at, 0, ref->length - (imgref_::kOffTexts + leadLength + 1));
    std::memcpy(at, moved.c_str(), moved.size() + 1);
    return 0;
}

uint32_t CHDArchive::UpDirRef(imgref_* ref) {
    if (ref == nullptr) {
        return kNaBadParam;
    }
    char* name = const_cast<char*>(imgRef_GetFileName(ref));
    if (name == nullptr || *name == 0) {
        return kNaInternal;
    }
    char* base = const_cast<char*>(getFileNameFromPath(name));
    if (base == name || base - 1 == name) {
        // No folder, or only the root's.
        return kNaBadParam;
    }
    char* from = base - 1;  // the separator before the name
    char* to = from;
    while (to > name && to[-1] != '/' && to[-1] != '\\') {
        --to;
    }
    // The file name and the index name after it move down; the GUID suffix
    // keeps its place at the record's end.
    const char* index = imgRef_GetIdxFName(ref);
    char* endOfTexts = index != nullptr ? const_cast<char*>(index) + std::strlen(index) + 1
                                        : base + std::strlen(base) + 1;
    const size_t moved = size_t(endOfTexts - (from + 1));
    const size_t removed = size_t(from + 1 - to);
    std::memmove(to, from + 1, moved);
    std::memset(to + moved, 0, removed);
    return 0;
}

uint32_t CHDArchive::MoveToNextPart(MOVE_ACTION action, ArchPart* part, imgref_* ref) {
    if (action == kMoveNextToWrite || action == kMoveNextToWriteNoRoom) {
        return MoveToNextPartToWrite(part, ref, action);
    }
    if (action > kMoveNextToDelete || m_header == nullptr || m_parts == nullptr) {
        return kNaBadParam;
    }
    const bool deleting = action == kMoveNextToDelete;
    m_lastSwitchResult = 0;
    uint8_t* area = nullptr;
    uint32_t room = 0;
    if (!AreaOf(m_header, &area, &room)) {
        return kNaBadParam;
    }
    ArchPart* target = part;
    std::unique_ptr<ArchPart> fresh;
    if (action == kMoveToListed) {
        if (target == nullptr) {
            return kNaBadParam;
        }
        if (target == m_curPart && target->m_file != nullptr) {
            return 0;
        }
        ref = target->m_ref;
    } else {
        if (ref == nullptr) {
            if ((m_header->partFlags & IMGHDR::kPartFlagNextRef) == 0) {
                return kNaEndOfArchive;
            }
            ref = FindKind(m_header, kRefKindNextPart);
            if (ref == nullptr) {
                return kNaEndOfArchive;
            }
        }
        const char* name = imgRef_GetFileName(ref);
        if (name == nullptr || *name == 0) {
            return kNaBadArchive;
        }
        // A part already in the list is opened again rather than listed
        // twice; one at or before the current part closes a loop.
        bool afterCurrent = m_curPart == nullptr;
        for (ArchPart* p = m_parts->m_head; p != nullptr; p = p->m_next) {
            if (SamePartName(imgRef_GetFileName(p->m_ref), name)) {
                if (!afterCurrent) {
                    return deleting ? kNaEndOfArchive : kNaBadArchive;
                }
                target = p;
                break;
            }
            if (p == m_curPart) {
                afterCurrent = true;
            }
        }
        if (target == nullptr) {
            fresh.reset(new (std::nothrow) ArchPart(nullptr, ref));
            if (fresh == nullptr || fresh->m_ref == nullptr) {
                return kNaOutOfMemory;
            }
            target = fresh.get();
        }
    }
    std::vector<uint8_t> buffer = RefBuffer(ref, kNextRefBuffer);
    imgref_* work = AsRef(buffer);
    if (m_curPart != target) {
        CloseCurrentPart(nullptr);
    }
    if (target->m_file != nullptr) {
        m_curPart = target;
        if (!deleting) {
            Callback(kArcCbPartOpened, target->m_ref);
        }
        return 0;
    }
    const uint8_t firstMedia = work->media;
    const uint8_t firstKind = work->kind;
    const bool readOnly = m_params.readOnly != 0;
    uint32_t result = 0;
    std::vector<uint8_t> fixed(kFixed);
    // The caller may answer "again" after changing the medium or the name;
    // one that answers so with nothing changed is asked a few times only.
    std::vector<uint8_t> previous;
    int unchanged = 0;
    auto again = [&]() {
        if (Callback(kArcCbFindPart, work) != 0) {
            return false;
        }
        if (buffer == previous && ++unchanged >= kSameAnswerRounds) {
            return false;
        }
        previous = buffer;
        return true;
    };
    for (;;) {
        uint32_t error = 0;
        target->m_file = CreateFile(work, kArcCbCreateFile, &error, deleting ? 0 : 1);
        if (target->m_file == nullptr && work->media == kRefMediaVolumeFile &&
            GetAltRef(work) == 0) {
            target->m_file = CreateFile(work, kArcCbCreateFile, &error, deleting ? 0 : 1);
        }
        if (target->m_file == nullptr) {
            if (work->media == kRefMediaVolumeFile && !deleting) {
                if (again()) {
                    continue;
                }
                return kNaCancelled;
            }
            return error != 0 ? error : kNaInternal;
        }
        auto open = [&]() -> uint32_t {
            const char* name = imgRef_GetFileName(work);
            uint32_t r = naOpenFile(target, name, readOnly ? kNaRead : kNaReadWrite);
            if (r != 0 && r != kNaCancelled && !readOnly) {
                r = naOpenFile(target, name, kNaRead);
            }
            return r;
        };
        uint32_t r = open();
        if (r == kNaCancelled) {
            target->DropFile();
            return kNaCancelled;
        }
        if (r != 0) {
            // The part may have been moved beside the first part.
            target->DropFile();
            if (const uint32_t alt = GetAltRef(work)) {
                m_lastSwitchResult = alt;
                return alt;
            }
            if (firstMedia == kRefMediaCd) {
                work->media = firstMedia;
                work->kind = firstKind;
            }
            target->m_file = CreateFile(work, kArcCbCreateFile, &error, deleting ? 0 : 1);
            r = target->m_file != nullptr ? open() : (error != 0 ? error : kNaInternal);
            if (r == kNaCancelled) {
                target->DropFile();
                return kNaCancelled;
            }
            if (r != 0) {
                target->DropFile();
                if (deleting || !again()) {
                    return kNaCancelled;
                }
                continue;
            }
        }
        // The part must belong to this archive.
        CNAFile* file = target->m_file;
        if (file->ReadFileEx(fixed.data(), kFixed, 0) != 0) {
            target->DropFile();
            return kNaIoFailed;
        }
        const auto* h = reinterpret_cast<const IMGHDR*>(fixed.data());
        const bool ours =
            std::memcmp(h->magic, "VImg", 4) == 0 && h->varLength == m_header->varLength &&
            h->headerLength == m_header->headerLength && h->tailLength == m_header->tailLength &&
            (m_header->version < 0x20000 || h->guid == m_header->guid);
        if (!ours) {
            target->DropFile();
            std::vector<uint8_t> restored = RefBuffer(target->m_ref, kNextRefBuffer);
            buffer.swap(restored);
            work = AsRef(buffer);
            if (deleting) {
                return kNaBadArchive;
            }
            if (!again()) {
                return kNaCancelled;
            }
            continue;
        }
        std::vector<uint8_t> refs(room);
        if (room != 0 &&
            file->ReadFileEx(refs.data(), room, kFixed + uint64_t(h->varLength)) != 0) {
            target->DropFile();
            return kNaIoFailed;
        }
        // The archive's header takes the part's own fixed part and
        // references; the variable area stays the first part's.
        std::memcpy(m_header, fixed.data(), kFixed);
        if (room != 0) {
            std::memcpy(area, refs.data(), room);
        }
        result = 0;
        break;
    }
    target->SetReference(work);
    if (fresh != nullptr) {
        const uint64_t first = m_header->firstSector;
        if (first == IMGHDR::kNoRange || FirstSectorOf(m_header) == IMGHDR::kNoRange) {
            target->m_firstSector = 0;
            target->m_endSector = 0;
        } else {
            target->m_firstSector = FirstSectorOf(m_header);
            target->m_endSector = target->m_firstSector + m_header->sectorCount;
        }
        target->m_position = m_header->headerLength;
        target->m_hashShift = ArchPart::HashShiftFor(m_header->sectorsPerBlock);
        if (deleting && m_parts->Last() != nullptr &&
            SamePartName(imgRef_GetFileName(m_parts->Last()->m_ref), imgRef_GetFileName(work))) {
            return kNaEndOfArchive;
        }
        m_parts->Append(fresh.release());
    }
    if (!deleting) {
        Callback(kArcCbPartOpened, target->m_ref);
    }
    m_curPart = target;
    return result;
}

uint32_t CHDArchive::DeleteArchive() {
    if (m_parts == nullptr || m_header == nullptr) {
        return kNaBadParam;
    }
    // Every part is found first: the chain is lost once a part is gone.
    while (MoveToNextPart(kMoveNextToDelete, nullptr, nullptr) == 0) {
    }
    CloseCurrentPart(nullptr);
    uint32_t result = 0;
    for (ArchPart* p = m_parts->m_head; p != nullptr; p = p->m_next) {
        const char* name = imgRef_GetFileName(p->m_ref);
        if (name == nullptr || *name == 0) {
            continue;
        }
        p->DropFile();
        uint32_t error = 0;
        CNAFile* file = CreateFile(p->m_ref, kArcCbCreateFile, &error, 0);
        result = error;
        if (file == nullptr) {
            continue;
        }
        const uint32_t r = file->DeleteFile(name);
        const char* base = getFileNameFromPath(name);
        const char* dot = std::strrchr(base, '.');
        if (dot != nullptr) {
            const std::string stem(name, size_t(dot - name));
            for (const char* ext : {".vfm", ".vfi", ".vem", ".ved"}) {
                file->DeleteFile((stem + ext).c_str());
            }
        }
        delete file;
        if (r != 0 && r != 2) {
            return r == 12 ? kNaOutOfMemory : r == 13 ? kNaNotAllowed : kNaInternal;
        }
    }
    return result;
}

uint64_t CHDArchive::GetOverallArchiveSize() {
    uint64_t total = 0;
    for (ArchPart* p = m_parts != nullptr ? m_parts->m_head : nullptr; p != nullptr;
         p = p->m_next) {
        const uint64_t size = p->m_file != nullptr ? p->m_file->GetFileSize() : p->m_position;
        if (size != kNaBadSize) {
            total += size;
        }
    }
    return total;
}

uint64_t CHDArchive::GetFileSize() {
    if (m_firstPart == nullptr || m_firstPart->m_file == nullptr) {
        return 0;
    }
    const uint64_t size = m_firstPart->m_file->GetFileSize();
    return size == kNaBadSize ? 0 : size;
}

uint32_t CHDArchive::GetOverallArchiveFiles() {
    return m_parts != nullptr ? m_parts->m_count : 0;
}
