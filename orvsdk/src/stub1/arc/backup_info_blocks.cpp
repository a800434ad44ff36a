#include "backup_info_blocks.h"

#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "backup_index_block.h"
#include "core/api/result_codes.h"

namespace StubBackupInfoIndex {

namespace {

constexpr uint32_t kTagBkp = 0x3A504B42;  // "BKP:"

uint32_t Get32(const uint8_t* at) {
    uint32_t v;
    std::memcpy(&v, at, 4);
    return v;
}

void Put32(uint8_t* at, uint32_t v) {
    std::memcpy(at, &v, 4);
}

uint16_t Get16(const uint8_t* at) {
    uint16_t v;
    std::memcpy(&v, at, 2);
    return v;
}

void Put16(uint8_t* at, uint16_t v) {
    std::memcpy(at, &v, 2);
}

std::unique_ptr<_STUB_FILE_INFO> LocatorWith(const char* path, size_t longest) {
    auto out = std::make_unique<_STUB_FILE_INFO>();
    std::memset(out.get(), 0, sizeof(_STUB_FILE_INFO));
    if (path != nullptr) {
        const size_t n = std::strlen(path);
        if (n <= longest && n < sizeof out->path) {
            std::memcpy(out->path, path, n);
        }
    }
    return out;
}

// A span of a backup record, checked against the record's own length.
bool RecordSpan(const uint8_t* record, uint32_t total, size_t offsetWord, size_t lengthWord,
                const uint8_t** data, uint32_t* length) {
    *data = nullptr;
    *length = 0;
    const uint32_t offset = Get32(record + offsetWord);
    if (offset == 0) {
        return true;
    }
    const uint32_t n = Get32(record + lengthWord);
    if (uint64_t{offset} + n > total) {
        return false;
    }
    if (n != 0) {
        *data = record + offset;
        *length = n;
    }
    return true;
}

}  // namespace

uint8_t* InfoBlockBase::QueryBuffer(uint32_t* size) {
    if (size != nullptr) {
        *size = m_buf ? kInfoSize : 0;
    }
    return m_buf.get();
}

uint32_t InfoBlockBase::U32(size_t at) const {
    return m_buf ? Get32(m_buf.get() + at) : 0;
}

void InfoBlockBase::Set32(size_t at, uint32_t v) {
    if (m_buf) {
        Put32(m_buf.get() + at, v);
    }
}

uint32_t InfoBlockBase::StartBuffer(uint32_t size, uint32_t fixedPayload, uint32_t version,
                                    bool defaults) {
    // Every layout is one block of this size; its offsets assume it.
    if (size != kInfoSize) {
        return 0x11012;
    }
    m_buf.reset(new (std::nothrow) uint8_t[kInfoSize]());
    if (!m_buf) {
        return api::kEngNoMemory;
    }
    uint8_t* b = m_buf.get();
    Put32(b, kTagBkp);
    Put32(b + 4, kInfoSize);
    Put32(b + 8, 1);
    Put32(b + 12, fixedPayload);
    Put32(b + 16, kInfoSize - 32);
    if (defaults) {
        Put32(b + 32, version);
        b[68] = 1;
        b[69] = 1;
    }
    return 0;
}

uint32_t InfoBlockBase::AddCommentStrings(const char* comment, CBackupIndexBlock* other) {
    uint32_t excludesLength = 0, writersLength = 0;
    const uint8_t* excludes = nullptr;
    const uint8_t* writers = nullptr;
    if (other != nullptr) {
        excludes = other->GetExcludes(&excludesLength);
        writers = other->GetVssWriters(&writersLength);
    }
    const uint32_t commentLength = comment != nullptr ? uint32_t(std::strlen(comment) + 1) : 0;
    return PutStrings(reinterpret_cast<const uint8_t*>(comment), commentLength, excludes,
                      excludesLength, writers, writersLength);
}

// ---- plain and short layouts

uint32_t SlotInfoBlock::Initialize(uint32_t size, bool defaults) {
    uint32_t r = StartBuffer(size, m_fixed, kInfoVersionPlain, defaults);
    if (r == 0 && defaults) {
        Set32(MarkerOffset(), kMarkerA);
        Set32(MarkerOffset() + 12, kMarkerB);
    }
    return r;
}

uint32_t SlotInfoBlock::ChildRoom() const {
    const uint32_t size = U32(MarkerOffset() + 4);
    uint64_t limit = kInfoSize;
    if (size != 0) {
        limit = kInfoSize - uint64_t{size};
    }
    const size_t first = ChildOffset(0);
    return limit > first ? uint32_t((limit - first) / m_slot) : 0;
}

uint32_t SlotInfoBlock::CheckGeometry() const {
    const size_t at = MarkerOffset();
    const uint32_t size = U32(at + 4);
    if (size != 0) {
        const uint32_t offset = U32(at + 8);
        // The area lies at the block's end, after the fixed part.
        if (size < 21 || uint64_t{offset} + size != kInfoSize || offset < ChildOffset(0)) {
            return kBadInfoBlock;
        }
        const uint8_t* area = m_buf.get() + offset;
        if (20 + uint64_t{Get32(area)} > size ||
            uint64_t{Get32(area + 4)} + Get32(area + 8) > size ||
            uint64_t{Get32(area + 12)} + Get32(area + 16) > size) {
            return kBadInfoBlock;
        }
    }
    return Children() > ChildRoom() ? kBadInfoBlock : 0;
}

const char* SlotInfoBlock::PathAt(size_t slotOffset) const {
    if (!m_buf) {
        return nullptr;
    }
    const char* p = reinterpret_cast<const char*>(m_buf.get() + slotOffset + 165);
    return strnlen(p, PathSize()) < PathSize() ? p : nullptr;
}

uint32_t SlotInfoBlock::PutPathAt(size_t slotOffset, const char* path) {
    if (!m_buf) {
        return kBioErrInternal;
    }
    const size_t n = path != nullptr ? std::strlen(path) : 0;
    // A cut path would name another file.
    if (n >= PathSize()) {
        return api::kEngBadParam;
    }
    uint8_t* field = m_buf.get() + slotOffset + 165;
    std::memset(field, 0, PathSize());
    if (n != 0) {
        std::memcpy(field, path, n);
    }
    return 0;
}

std::unique_ptr<_STUB_FILE_INFO> SlotInfoBlock::GetPrevIndexFileInfo() const {
    return LocatorWith(ParentIndexPath(), PathSize() - 1);
}

std::unique_ptr<_STUB_FILE_INFO> SlotInfoBlock::GetChildIndexFileInfo(uint32_t index) const {
    if (!m_buf || index >= Children() || index >= ChildRoom()) {
        return nullptr;
    }
    return LocatorWith(PathAt(ChildOffset(index)), PathSize() - 1);
}

uint32_t SlotInfoBlock::AddChildIndexFileInfo(const char* path) {
    if (!m_buf) {
        return kBioErrInternal;
    }
    const uint32_t count = Children();
    // The slot past the room would lie over the strings area or outside.
    if (count >= ChildRoom()) {
        return kNoRoom;
    }
    if (uint32_t r = PutPathAt(ChildOffset(count), path); r != 0) {
        return r;
    }
    SetChildren(count + 1);
    return 0;
}

uint32_t SlotInfoBlock::DeleteChildIndexFileInfo(const char* path) {
    if (!m_buf || path == nullptr) {
        return 0;
    }
    const uint32_t count = std::min(Children(), ChildRoom());
    uint32_t kept = 0;
    for (uint32_t i = 0; i < count; ++i) {
        const char* p = PathAt(ChildOffset(i));
        if (p != nullptr && std::strcmp(p, path) == 0) {
            continue;
        }
        if (kept != i) {
            std::memmove(m_buf.get() + ChildOffset(kept), m_buf.get() + ChildOffset(i), m_slot);
        }
        ++kept;
    }
    if (kept == 0 && ChildRoom() != 0) {
        std::memset(m_buf.get() + ChildOffset(0), 0, m_slot);
    }
    SetChildren(kept);
    return 0;
}

uint32_t SlotInfoBlock::PutStrings(const uint8_t* comment, uint32_t commentLength,
                                   const uint8_t* excludes, uint32_t excludesLength,
                                   const uint8_t* writers, uint32_t writersLength) {
    if (!m_buf) {
        return kBioErrInternal;
    }
    const uint64_t size = 20 + uint64_t{commentLength} + excludesLength + writersLength + 1;
    const uint64_t used = ChildOffset(std::min(Children(), ChildRoom()));
    if (size > kInfoSize || kInfoSize - size < used) {
        return kNoRoom;
    }
    const uint32_t offset = uint32_t(kInfoSize - size);
    uint8_t* area = m_buf.get() + offset;
    std::memset(area, 0xEE, size_t(size));
    Put32(area, commentLength);
    Put32(area + 4, 20 + commentLength);
    Put32(area + 8, excludesLength);
    Put32(area + 12, 20 + commentLength + excludesLength);
    Put32(area + 16, writersLength);
    uint8_t* p = area + 20;
    for (auto [data, n] : {std::pair{comment, commentLength}, std::pair{excludes, excludesLength},
                           std::pair{writers, writersLength}}) {
        if (n != 0) {
            std::memcpy(p, data, n);
        }
        p += n;
    }
    Set32(MarkerOffset() + 4, uint32_t(size));
    Set32(MarkerOffset() + 8, offset);
    return 0;
}

uint32_t InfoBlockBase::AddInfoStrings(const _BACKUP_INFO* record) {
    if (record == nullptr) {
        return api::kEngBadParam;
    }
    const uint8_t* raw = record->raw;
    // The record's length bounds every span taken from it.
    const uint32_t total = Get32(raw);
    if (total < _BACKUP_INFO::kOffTargetIndex) {
        return api::kEngBadParam;
    }
    const uint8_t *excludes, *writers;
    uint32_t excludesLength, writersLength;
    if (!RecordSpan(raw, total, _BACKUP_INFO::kOffExcludeOffset,
                    _BACKUP_INFO::kOffExcludeOffset + 4, &excludes, &excludesLength) ||
        !RecordSpan(raw, total, _BACKUP_INFO::kOffWritersOffset,
                    _BACKUP_INFO::kOffWritersOffset + 4, &writers, &writersLength)) {
        return api::kEngBadParam;
    }
    const uint32_t commentAt = Get32(raw + _BACKUP_INFO::kOffLongLabelOffset);
    const uint32_t commentLength = commentAt != 0 && commentAt < total ? total - commentAt : 0;
    return PutStrings(raw + commentAt, commentLength, excludes, excludesLength, writers,
                      writersLength);
}

const uint8_t* SlotInfoBlock::StringItem(int k, uint32_t* length) const {
    if (length != nullptr) {
        *length = 0;
    }
    const uint32_t size = U32(MarkerOffset() + 4);
    const uint32_t offset = U32(MarkerOffset() + 8);
    if (!m_buf || size == 0 || uint64_t{offset} + size > kInfoSize) {
        return nullptr;
    }
    const uint8_t* area = m_buf.get() + offset;
    const uint32_t at = k == 0 ? 20 : Get32(area + (k == 1 ? 4 : 12));
    const uint32_t n = Get32(area + (k == 0 ? 0 : k == 1 ? 8 : 16));
    if (n == 0 || uint64_t{at} + n > size) {
        return nullptr;
    }
    if (length != nullptr) {
        *length = n;
    }
    return area + at;
}

const uint8_t* SlotInfoBlock::GetExcludes(uint32_t* length) const {
    return StringItem(1, length);
}

const uint8_t* SlotInfoBlock::GetVssWriters(uint32_t* length) const {
    return StringItem(2, length);
}

const uint8_t* SlotInfoBlock::GetAdditionalData(uint32_t* length) const {
    return StringItem(0, length);
}

uint32_t BackupInfoBlockImpl::Validate() {
    if (!m_buf) {
        return kBioErrInternal;
    }
    if (BlockVersion() < kInfoVersionPlain) {
        return kOldVersion;
    }
    const bool plainMarkers = U32(7446) == kMarkerA && U32(7458) == kMarkerB;
    const bool shortMarkers = U32(1774) == kMarkerA && U32(1786) == kMarkerB;
    if (!plainMarkers && shortMarkers) {
        return kTryShort;
    }
    return CheckGeometry();
}

uint32_t BackupInfoBlock_S_Impl::Validate() {
    if (!m_buf) {
        return kBioErrInternal;
    }
    if (BlockVersion() < kInfoVersionPlain || U32(1774) != kMarkerA || U32(1786) != kMarkerB) {
        return kOldVersion;
    }
    return CheckGeometry();
}

// ---- super layout

namespace {
constexpr size_t kNextFree = 82, kChildStart = 86, kChildEnd = 90, kFree = 94, kChildBytes = 98,
                 kLastChild = 130;
}

uint32_t SuperInfoBlockImpl::Initialize(uint32_t size, bool defaults) {
    uint32_t r = StartBuffer(size, 0x77, kInfoVersionSuper, defaults);
    if (r != 0 || !defaults) {
        return r;
    }
    uint8_t* b = m_buf.get();
    Put32(b + 74, kMarkerA);
    Put32(b + 78, kMarkerB);
    Put32(b + kNextFree, 1);
    const uint32_t room = kInfoSize - 155;
    Put32(b + kChildStart, room);
    Put32(b + kChildEnd, room);
    Put32(b + kFree, room);
    std::memcpy(b + 134, "000011112222", 12);
    std::memset(b + 146, 0xB1, 4);
    Put32(b + 16380, kSuperEndMarker);
    return 0;
}

uint32_t SuperInfoBlockImpl::Validate() {
    if (!m_buf) {
        return kBioErrInternal;
    }
    if (BlockVersion() >= kInfoVersionSuper && U32(74) == kMarkerA && U32(78) == kMarkerB) {
        return CheckHeap();
    }
    return BlockVersion() < kInfoVersionPlain ? kOldVersion : kTryPlain;
}

// A stored heap whose directory, free count or children area do not fit
// the heap is refused before anything follows them.
uint32_t SuperInfoBlockImpl::CheckHeap() const {
    const uint32_t next = U32(kNextFree), start = U32(kChildStart), end = U32(kChildEnd),
                   free = U32(kFree);
    if (next == 0 || next > start || start > end || end > kHeapSize ||
        free > uint64_t{start} - next + 1) {
        return kBadInfoBlock;
    }
    const uint8_t* heap = m_buf.get() + kHeap;
    for (size_t slot : {size_t(102), size_t(106), size_t(110), size_t(114)}) {
        const uint32_t at = U32(slot);
        if (at != 0 && (at >= kHeapSize || Text(slot) == nullptr)) {
            return kBadInfoBlock;
        }
    }
    for (size_t slot : {size_t(118), size_t(122), size_t(126)}) {
        const uint32_t at = U32(slot);
        if (at != 0 && (uint64_t{at} + 2 > kHeapSize || at + 2 + Get16(heap + at) > kHeapSize)) {
            return kBadInfoBlock;
        }
    }
    uint32_t entries = 0;
    for (uint32_t p = start; p < end; ++entries) {
        if (ChildAt(p) == nullptr) {
            return kBadInfoBlock;
        }
        p += 2 + Get16(heap + p);
    }
    return entries == Children() ? 0 : kBadInfoBlock;
}

const char* SuperInfoBlockImpl::Text(size_t slot) const {
    const uint32_t at = U32(slot);
    if (!m_buf || at == 0 || at >= kHeapSize) {
        return nullptr;
    }
    const char* p = reinterpret_cast<const char*>(m_buf.get() + kHeap + at);
    return strnlen(p, kHeapSize - at) < kHeapSize - at ? p : nullptr;
}

uint32_t SuperInfoBlockImpl::PutText(size_t slot, const char* text) {
    if (!m_buf) {
        return kBioErrInternal;
    }
    const char* t = text != nullptr ? text : "";
    const uint64_t need = std::strlen(t) + 1;
    const uint32_t next = U32(kNextFree), free = U32(kFree), start = U32(kChildStart);
    if (need >= free || uint64_t{next} + need > start) {
        Set32(slot, 0);
        return kNoRoom;
    }
    std::memcpy(m_buf.get() + kHeap + next, t, size_t(need));
    Set32(slot, next);
    Set32(kNextFree, uint32_t(next + need));
    Set32(kFree, uint32_t(free - need));
    return 0;
}

const uint8_t* SuperInfoBlockImpl::Item(size_t slot, uint32_t* length) const {
    if (length != nullptr) {
        *length = 0;
    }
    const uint32_t at = U32(slot);
    if (!m_buf || at == 0 || uint64_t{at} + 2 > kHeapSize) {
        return nullptr;
    }
    const uint8_t* p = m_buf.get() + kHeap + at;
    const uint16_t n = Get16(p);
    if (n == 0 || at + 2 + uint64_t{n} > kHeapSize) {
        return nullptr;
    }
    if (length != nullptr) {
        *length = n;
    }
    return p + 2;
}

void SuperInfoBlockImpl::PutItem(size_t slot, const uint8_t* data, uint32_t length) {
    const uint32_t next = U32(kNextFree), free = U32(kFree), start = U32(kChildStart);
    const uint64_t need = uint64_t{length} + 2;
    if (data == nullptr || length == 0 || length > 0xFFFF || need >= free || next + need > start) {
        Set32(slot, 0);
        return;
    }
    uint8_t* p = m_buf.get() + kHeap + next;
    Put16(p, uint16_t(length));
    std::memcpy(p + 2, data, length);
    Set32(slot, next);
    Set32(kNextFree, uint32_t(next + need));
    Set32(kFree, uint32_t(free - need));
}

uint32_t SuperInfoBlockImpl::PutStrings(const uint8_t* comment, uint32_t commentLength,
                                        const uint8_t* excludes, uint32_t excludesLength,
                                        const uint8_t* writers, uint32_t writersLength) {
    if (!m_buf) {
        return kBioErrInternal;
    }
    PutItem(118, excludes, excludesLength);
    PutItem(122, writers, writersLength);
    PutItem(126, comment, commentLength);
    return 0;
}

const char* SuperInfoBlockImpl::ChildAt(uint32_t at) const {
    const uint32_t end = U32(kChildEnd);
    if (!m_buf || end > kHeapSize || uint64_t{at} + 2 > end) {
        return nullptr;
    }
    const uint8_t* p = m_buf.get() + kHeap + at;
    const uint16_t n = Get16(p);
    if (n == 0 || at + 2 + uint64_t{n} > end || p[2 + n - 1] != 0 ||
        strnlen(reinterpret_cast<const char*>(p + 2), n) != size_t(n - 1)) {
        return nullptr;
    }
    return reinterpret_cast<const char*>(p + 2);
}

std::unique_ptr<_STUB_FILE_INFO> SuperInfoBlockImpl::GetPrevIndexFileInfo() const {
    // The locator's field holds 1023 characters and the NUL.
    return LocatorWith(ParentIndexPath(), 1023);
}

std::unique_ptr<_STUB_FILE_INFO> SuperInfoBlockImpl::GetChildIndexFileInfo(uint32_t index) const {
    if (!m_buf || index >= Children()) {
        return nullptr;
    }
    uint32_t p = U32(kChildStart);
    const uint32_t end = U32(kChildEnd);
    for (uint32_t i = 0; p < end; ++i) {
        const char* path = ChildAt(p);
        if (path == nullptr) {
            return nullptr;
        }
        if (i == index) {
            return LocatorWith(path, 1023);
        }
        p += 2 + Get16(m_buf.get() + kHeap + p);
    }
    return nullptr;
}

uint32_t SuperInfoBlockImpl::AddChildIndexFileInfo(const char* path) {
    if (!m_buf) {
        return kBioErrInternal;
    }
    const char* t = path != nullptr ? path : "";
    const uint64_t length = std::strlen(t);
    const uint64_t need = length + 3;
    const uint32_t next = U32(kNextFree), free = U32(kFree), start = U32(kChildStart);
    if (need >= free || length + 1 > 0xFFFF || uint64_t{start} < need + next) {
        Set32(kLastChild, 0);
        return kNoRoom;
    }
    const uint32_t at = uint32_t(start - need);
    uint8_t* p = m_buf.get() + kHeap + at;
    Put16(p, uint16_t(length + 1));
    std::memcpy(p + 2, t, size_t(length + 1));
    Set32(kChildStart, at);
    Set32(kFree, uint32_t(free - need));
    Set32(kChildBytes, uint32_t(U32(kChildBytes) + need));
    Set32(kLastChild, at);
    if (at != 0) {
        SetChildren(Children() + 1);
    }
    return 0;
}

uint32_t SuperInfoBlockImpl::DeleteChildIndexFileInfo(const char* path) {
    if (!m_buf || path == nullptr) {
        return 0;
    }
    const uint32_t start = U32(kChildStart), end = U32(kChildEnd);
    if (start > end || end > kHeapSize) {
        return kBadInfoBlock;
    }
    std::vector<std::string> kept;
    for (uint32_t p = start; p < end;) {
        const char* child = ChildAt(p);
        if (child == nullptr) {
            return kBadInfoBlock;
        }
        if (std::strcmp(child, path) != 0) {
            kept.emplace_back(child);
        }
        p += 2 + Get16(m_buf.get() + kHeap + p);
    }
    uint32_t used = 0;
    for (const auto& k : kept) {
        used += uint32_t(k.size() + 3);
    }
    uint8_t* heap = m_buf.get() + kHeap;
    std::memset(heap + start, 0, end - start);
    const uint32_t newStart = end - used;
    uint32_t p = newStart;
    for (const auto& k : kept) {
        Put16(heap + p, uint16_t(k.size() + 1));
        std::memcpy(heap + p + 2, k.c_str(), k.size() + 1);
        p += uint32_t(k.size() + 3);
    }
    Set32(kFree, U32(kFree) + (end - start) - used);
    Set32(kChildBytes, used);
    Set32(kChildStart, newStart);
    Set32(kLastChild, kept.empty() ? 0 : newStart);
    SetChildren(uint32_t(kept.size()));
    return 0;
}

std::unique_ptr<IBackupInfoBlock> MakeInfoBlock(int layout) {
    switch (layout) {
        case 0:
            return std::make_unique<SuperInfoBlockImpl>();
        case 1:
            return std::make_unique<BackupInfoBlockImpl>();
        case 2:
            return std::make_unique<BackupInfoBlock_S_Impl>();
        default:
            return nullptr;
    }
}

}  // namespace StubBackupInfoIndex
