/*
 * Keeps the crash-consistent log of a VHDX image and the file wrapper that sends writes through
 * it. A write past the first megabyte becomes log entries in a circular region; these are flushed,
 * copied to their final places, flushed again and then dropped by clearing the log GUID in the
 * active header. On opening, the region is searched for entries carrying the header's GUID, and
 * such a run is either replayed or kept as pending. The iterator handles single entries, the
 * transaction log handles the run held in m_sequence, and the wrapper splits writes to fit and
 * applies the log before it returns. The transaction log and the wrapper have to be initialised on
 * the same file, since entries are applied through the transaction log's own file pointer.
 */
#include "imagemgm/vhdx/vhdx_log.h"

#include <cstring>

#include "imagemgm/base/imutil.h"

namespace imagemgm::VHDX {

namespace {

const char kSource[] = "vhdxlog";

// Widened to 64 bits so that offsets and products with counts are computed in 64 bits.
constexpr uint64_t kSector = kLogSectorSize;
constexpr uint64_t kHeaderBytes = sizeof(LogEntryHeader);
constexpr uint64_t kDescriptorBytes = sizeof(LogDescriptor);
// The headers and region tables: never written through the log, since the
// header is what finds the log, and both keep two copies of their own.
constexpr uint64_t kHeaderArea = kMiB;
// A data entry of one logged write holds at most this many sectors, which
// bounds the memory one write takes.
constexpr uint32_t kMaxSectorsPerEntry = 4096;

// The source for replaying zero descriptors; ReplayLogEntry writes it out in pieces of up to 64
// KiB.
const uint8_t kZeros[64 * 1024] = {};

// A value already on a multiple stays as it is, and 0 stays 0; 4097 with a unit of 4096 gives
// 8192. The unit must not be 0, and value + unit - 1 must fit in 64 bits.
uint64_t RoundUp(uint64_t value, uint64_t unit) {
    return (value + unit - 1) / unit * unit;
}

// Bytes of the header and descriptor area of an entry with n descriptors.
uint64_t DescriptorArea(uint64_t n) {
    // With 126 descriptors this is 64 + 32 * 126 = 4096, exactly one sector; the 127th adds a
    // second sector. An entry without descriptors still takes one sector.
    return RoundUp(kHeaderBytes + kDescriptorBytes * n, kSector);
}

// Copies the bytes out first, so the source needs no alignment and keeps the disk's byte order,
// which the checksum is computed over.
LogEntryHeader LoadEntryHeader(const void* p) {
    LogEntryHeader h;
    std::memcpy(&h, p, sizeof h);
    CorrectEndianes(h);
    return h;
}

LogDescriptor LoadDescriptor(const void* p) {
    LogDescriptor d;
    std::memcpy(&d, p, sizeof d);
    CorrectEndianes(d);
    return d;
}

// The signature and the two halves of a data sector's sequence number.
struct DataSectorFrame {
    uint32_t signature;
    uint64_t sequence;
};

// Fills just the three framing fields of the sector; the 4084 data bytes stay unset and must not
// be read here. The low half of the sequence number sits at byte 4092, the sector's last four
// bytes.
DataSectorFrame LoadDataSectorFrame(const uint8_t* p) {
    LogDataSector s;
    std::memcpy(&s.signature, p, 4);
    std::memcpy(&s.sequenceHigh, p + 4, 4);
    std::memcpy(&s.sequenceLow, p + offsetof(LogDataSector, sequenceLow), 4);
    CorrectEndianes(s);
    return {s.signature, uint64_t{s.sequenceHigh} << 32 | s.sequenceLow};
}

// Both ranges are half-open, so ranges that merely touch do not meet: 4096 bytes at 0 and 4096
// bytes at 4096 give false. The sums must not overflow.
bool RangesMeet(uint64_t a, uint64_t aLength, uint64_t b, uint64_t bLength) {
    return a < b + bLength && b < a + aLength;
}

// A read that succeeds but moves fewer bytes than asked counts as damage, so callers need not look
// at the byte count.
Result ReadExact(api::IFile* file, uint64_t offset, void* buffer, uint64_t length) {
    size_t done = 0;
    Result r = file->ReadBytes(offset, buffer, static_cast<size_t>(length), &done, 0);
    if (r == api::kOk && done != length) {
        r = kErrDamaged;
    }
    return r;
}

// A short write is turned into an error as well; otherwise a log entry or a replayed sector could
// be cut off while the caller goes on to the next step.
Result WriteExact(api::IFile* file, uint64_t offset, const void* data, uint64_t length) {
    size_t done = 0;
    Result r = file->WriteBytes(offset, data, static_cast<size_t>(length), &done, 0);
    if (r == api::kOk && done != length) {
        r = kErrDamaged;
    }
    return r;
}

}  // namespace

// ---- descriptor list -----------------------------------------------------------

LogDescriptorsListInternal::~LogDescriptorsListInternal() {
    Empty();
}

// The node gets its own copy of the sector, so a caller may reuse one buffer for many descriptors,
// as WriteLogged and GetCachedLogEntry do. A misaligned offset or zero length, an unknown kind, a
// missing sector and a failed allocation all return false and leave the list as it was.
bool LogDescriptorsListInternal::AppendDescriptor(const DescriptorInfoInternal& descriptor,
                                                  bool atEnd) {
    if (descriptor.fileOffset % kSector != 0) {
        return false;
    }
    if (descriptor.kind == kLogDescZero) {
        if (descriptor.zeroLength % kSector != 0) {
            return false;
        }
    } else if (descriptor.kind != kLogDescData || descriptor.sector == nullptr) {
        return false;
    }
    auto* node = static_cast<Node*>(m_pMemMgr->Malloc(sizeof(Node), uint32_t{1}));
    if (node == nullptr) {
        return false;
    }
    node->info = descriptor;
    // Drops the caller's pointer. GetCachedLogEntry passes its stack buffer even with zero
    // descriptors, and Empty would later free that buffer if the node kept it.
    node->info.sector = nullptr;
    if (descriptor.kind == kLogDescData) {
        node->info.sector = static_cast<uint8_t*>(m_pMemMgr->Malloc(kSector, uint32_t{0}));
        if (node->info.sector == nullptr) {
            m_pMemMgr->Free(node);
            return false;
        }
        std::memcpy(node->info.sector, descriptor.sector, kSector);
        ++m_dataCount;
    }
    if (atEnd) {
        // Sets one link of the node; the other has to be null from the allocation, because the
        // walks treat null as the end. The assignment below picks the old tail's link, or the head
        // when the list is empty, so a first node becomes both ends.
        node->prev = m_pTail;
        (m_pTail != nullptr ? m_pTail->next : m_pHead) = node;
        m_pTail = node;
    } else {
        node->next = m_pHead;
        (m_pHead != nullptr ? m_pHead->prev : m_pTail) = node;
        m_pHead = node;
    }
    ++m_count;
    return true;
}

// Leaves an empty list that can be filled again, which lets ReplayLogSequence use one entry object
// for the whole sequence. The next pointer is read before its node is freed.
void LogDescriptorsListInternal::Empty() {
    while (m_pHead != nullptr) {
        Node* next = m_pHead->next;
        m_pMemMgr->Free(m_pHead->info.sector);
        m_pMemMgr->Free(m_pHead);
        m_pHead = next;
    }
    m_pTail = nullptr;
    m_count = 0;
    m_dataCount = 0;
}

// Walks from the head, so a loop over indices grows with the square of the count: 4096 descriptors
// cost about 8.4 million steps in total.
LogDescriptorsListInternal::Node* LogDescriptorsListInternal::At(uint32_t index) const {
    if (index >= m_count) {
        return nullptr;
    }
    Node* node = m_pHead;
    for (uint32_t i = 0; i < index; ++i) {
        node = node->next;
    }
    return node;
}

// The result points into the list's own node and dies with it; do not keep it across
// RemoveDescriptor or Empty.
const DescriptorInfoInternal* LogDescriptorsListInternal::GetDescriptorsListEntry(
    uint32_t index) const {
    Node* node = At(index);
    return node != nullptr ? &node->info : nullptr;
}

// Where the node has no neighbour on a side, the list's head or tail is redirected instead. Both
// counts must stay exact, since WriteLogEntry sizes its buffer from them.
bool LogDescriptorsListInternal::RemoveDescriptor(uint32_t index) {
    Node* node = At(index);
    if (node == nullptr) {
        return false;
    }
    (node->prev != nullptr ? node->prev->next : m_pHead) = node->next;
    (node->next != nullptr ? node->next->prev : m_pTail) = node->prev;
    if (node->info.kind == kLogDescData) {
        --m_dataCount;
    }
    --m_count;
    m_pMemMgr->Free(node->info.sector);
    m_pMemMgr->Free(node);
    return true;
}

// ---- entry iterator --------------------------------------------------------------

LogEntryIterator::~LogEntryIterator() {
    EmptyCache();
}

Result LogEntryIterator::Init(api::IFile* file, uint64_t logOffset, uint64_t logLength) {
    // The arguments are checked before the cache is dropped, so a refused call leaves an earlier
    // setup intact. Whether the region lies inside the file is not tested here;
    // VhdxTransactionLog::Init does that first.
    if (file == nullptr || logOffset % kMiB != 0 || logLength == 0 || logLength % kMiB != 0 ||
        logLength > kLogMaxFileOffset || logOffset > kLogMaxFileOffset) {
        return Report(api::kErrInvalid, kSource, __LINE__);
    }
    EmptyCache();
    m_pFile = file;
    m_logOffset = logOffset;
    m_logLength = logLength;
    m_position = 0;
    return api::kOk;
}

// The position survives: this frees the entry's bytes but leaves m_position where it was.
void LogEntryIterator::EmptyCache() {
    m_pMemMgr->Free(m_pCache);
    m_pCache = nullptr;
    m_cacheLength = 0;
    m_cacheValid = false;
}

// Reads from the region as a ring. In a 1 MiB log, 8192 bytes from position 1044480 come as 4096
// bytes from the end and 4096 from position 0. The position must be below m_logLength, or the
// piece length would underflow.
Result LogEntryIterator::ReadRegion(uint64_t position, void* buffer, uint64_t length) {
    auto* out = static_cast<uint8_t*>(buffer);
    while (length > 0) {
        const uint64_t piece = length < m_logLength - position ? length : m_logLength - position;
        Result r = ReadExact(m_pFile, m_logOffset + position, out, piece);
        if (r != api::kOk) {
            return Report(r, kSource, __LINE__);
        }
        out += piece;
        length -= piece;
        position = (position + piece) % m_logLength;
    }
    return api::kOk;
}

// Finding no entry at the position is not an error: the call returns kOk with valid false, and the
// position has moved all the same. An error means a bad position, a failed read or no memory.
Result LogEntryIterator::SetPos(uint64_t position, bool& valid) {
    valid = false;
    EmptyCache();
    if (m_pFile == nullptr || position % kSector != 0 || position >= m_logLength) {
        return Report(api::kErrInvalid, kSource, __LINE__);
    }
    m_position = position;
    // The header is read by itself first, because the entry's length must be known and bounded by
    // the region before a buffer is allocated for it.
    uint8_t head[kHeaderBytes];
    Result r = ReadRegion(position, head, sizeof head);
    if (r != api::kOk) {
        return r;
    }
    const LogEntryHeader h = LoadEntryHeader(head);
    // An entry may run on at the region's start, but never be longer than
    // the region.
    if (h.signature != kLogEntrySignature || h.entryLength < kSector ||
        h.entryLength % kSector != 0 || h.entryLength > m_logLength) {
        return api::kOk;
    }
    m_pCache = static_cast<uint8_t*>(m_pMemMgr->Malloc(h.entryLength, uint32_t{0}));
    if (m_pCache == nullptr) {
        return Report(api::kErrNoMemory, kSource, __LINE__);
    }
    m_cacheLength = h.entryLength;
    r = ReadRegion(position, m_pCache, m_cacheLength);
    if (r != api::kOk) {
        EmptyCache();
        return r;
    }
    // Bytes that fail validation stay in the cache with m_cacheValid false. A non-null m_pCache
    // therefore does not prove a valid entry; check the flag or validate again, as Increment does.
    m_cacheValid = ValidateNativeLogEntry(m_pCache, m_cacheLength);
    valid = m_cacheValid;
    return api::kOk;
}

// Steps over the whole entry when the cached one is valid, otherwise over a single sector. In a 1
// MiB log, a 12288-byte entry at 1040384 leads to (1040384 + 12288) % 1048576 = 4096.
Result LogEntryIterator::Increment(bool& currentValid, bool& nextValid) {
    nextValid = false;
    if (m_pFile == nullptr) {
        return Report(api::kErrInvalid, kSource, __LINE__);
    }
    currentValid = m_pCache != nullptr && ValidateNativeLogEntry(m_pCache, m_cacheLength);
    uint64_t step = kSector;
    if (currentValid) {
        if (m_cacheLength < kHeaderBytes) {
            return Report(api::kErrInvalid, kSource, __LINE__);
        }
        step = m_cacheLength;
    }
    return SetPos((m_position + step) % m_logLength, nextValid);
}

// Returns a copy in the host's byte order; without a valid cached entry, out is left untouched.
bool LogEntryIterator::GetCachedHeader(LogEntryHeader& out) const {
    if (!m_cacheValid) {
        return false;
    }
    out = LoadEntryHeader(m_pCache);
    return true;
}

// Checks an entry from the outside in: signature and length, checksum, then each descriptor with
// its data sector. The length must be the exact size of the entry, not merely that of a buffer
// which contains it.
bool LogEntryIterator::ValidateNativeLogEntry(const void* buffer, uint64_t length) {
    if (buffer == nullptr || length < kHeaderBytes) {
        return false;
    }
    const auto* p = static_cast<const uint8_t*>(buffer);
    const LogEntryHeader h = LoadEntryHeader(p);
    if (h.signature != kLogEntrySignature || h.entryLength % kSector != 0 ||
        h.tail % kSector != 0 || h.entryLength != length) {
        return false;
    }
    // Bytes 4 to 7, the checksum field itself, count as zeros, matching WriteLogEntry, which
    // computes the sum while the field is still zero.
    if (CalulateCrc32cCheckSumm(p, static_cast<size_t>(length), p + 4, 4, 0) != h.checksum) {
        return false;
    }
    const uint64_t n = h.descriptorCount;
    // The descriptor table must fit before the loop reads from it. The count has 32 bits and is
    // widened to 64, so the product cannot overflow.
    if (kHeaderBytes + kDescriptorBytes * n > length) {
        return false;
    }
    const uint64_t dataStart = DescriptorArea(n);
    uint64_t dataCount = 0;
    for (uint64_t i = 0; i < n; ++i) {
        const LogDescriptor d = LoadDescriptor(p + kHeaderBytes + kDescriptorBytes * i);
        if (d.fileOffset % kSector != 0) {
            return false;
        }
        if (d.signature == kLogZeroDescSignature) {
            if (d.leadingBytes % kSector != 0) {
                return false;
            }
        } else if (d.signature == kLogDataDescSignature) {
            // Data sectors are taken in the order of the data descriptors; zero descriptors use
            // none. Testing at > length first keeps the subtraction in the next line from
            // underflowing.
            const uint64_t at = dataStart + kSector * dataCount;
            if (at > length || length - at < kSector) {
                return false;
            }
            const DataSectorFrame frame = LoadDataSectorFrame(p + at);
            // The sequence number in the sector ties it to this entry, so a sector from another
            // entry with a different number is refused.
            if (frame.signature != kLogDataSectorSignature || frame.sequence != h.sequenceNumber) {
                return false;
            }
            ++dataCount;
        } else {
            return false;
        }
    }
    // The parts must fill the entry exactly: two data descriptors and one zero descriptor need
    // 4096 + 2 * 4096 = 12288 bytes, and a longer entry is refused too.
    return dataStart + kSector * dataCount == length;
}

// For a data descriptor the caller must point out.sector at 4096 writable bytes beforehand. The
// descriptor and the sector have to be in the host's byte order, because the signatures are
// compared as numbers.
bool LogEntryIterator::ConvertDescInfoNativeToInternalForm(const LogDescriptor& descriptor,
                                                           const LogDataSector* sector,
                                                           DescriptorInfoInternal& out) {
    out.fileOffset = descriptor.fileOffset;
    if (descriptor.signature == kLogZeroDescSignature) {
        out.kind = kLogDescZero;
        out.zeroLength = descriptor.leadingBytes;
        return true;
    }
    if (descriptor.signature != kLogDataDescSignature || sector == nullptr ||
        out.sector == nullptr || sector->signature != kLogDataSectorSignature) {
        return false;
    }
    out.kind = kLogDescData;
    out.zeroLength = 0;
    // The sector in the log gives up its first 8 and last 4 bytes to its signature and sequence
    // number, and the descriptor carries the displaced bytes: 8 + 4084 + 4 = 4096.
    std::memcpy(out.sector, &descriptor.leadingBytes, 8);
    std::memcpy(out.sector + 8, sector->data, sizeof sector->data);
    std::memcpy(out.sector + 4092, &descriptor.trailingBytes, 4);
    return true;
}

// The reverse conversion, with results in the host's byte order; the caller runs CorrectEndianes
// before storing them. For a zero descriptor sectorOut is left untouched and may be null.
bool LogEntryIterator::ConvertDescInfoInternalToNativeForm(const DescriptorInfoInternal& descriptor,
                                                           uint64_t sequenceNumber,
                                                           LogDescriptor& out,
                                                           LogDataSector* sectorOut) {
    // Clearing the record leaves trailingBytes zero for a zero descriptor, where that field is
    // reserved.
    std::memset(&out, 0, sizeof out);
    out.fileOffset = descriptor.fileOffset;
    out.sequenceNumber = sequenceNumber;
    if (descriptor.kind == kLogDescZero) {
        out.signature = kLogZeroDescSignature;
        out.leadingBytes = descriptor.zeroLength;
        return true;
    }
    if (descriptor.kind != kLogDescData || descriptor.sector == nullptr || sectorOut == nullptr) {
        return false;
    }
    out.signature = kLogDataDescSignature;
    std::memcpy(&out.trailingBytes, descriptor.sector + 4092, 4);
    std::memcpy(&out.leadingBytes, descriptor.sector, 8);
    sectorOut->signature = kLogDataSectorSignature;
    sectorOut->sequenceHigh = static_cast<uint32_t>(sequenceNumber >> 32);
    std::memcpy(sectorOut->data, descriptor.sector + 8, sizeof sectorOut->data);
    sectorOut->sequenceLow = static_cast<uint32_t>(sequenceNumber);
    return true;
}

const void* LogEntryIterator::LookupHeaderOnNativeLogEntry(const void* buffer, uint64_t length) {
    return buffer != nullptr && length >= kHeaderBytes ? buffer : nullptr;
}

// Descriptor i occupies 32 bytes from 64 + 32 * i, so i = 2 starts at byte 128 and needs a buffer
// of at least 160 bytes. The signature found there is not examined.
const void* LogEntryIterator::LookupDescriptorOnNativeLogEntry(const void* buffer, uint64_t length,
                                                               uint64_t i) {
    // i is at most 2^32 - 1: the product cannot overflow.
    if (buffer == nullptr || i > UINT32_MAX || kHeaderBytes + kDescriptorBytes * (i + 1) > length) {
        return nullptr;
    }
    return static_cast<const uint8_t*>(buffer) + kHeaderBytes + kDescriptorBytes * i;
}

// n counts the entry's descriptors of both kinds, while i counts data sectors only. With n = 3 and
// i = 1 the sector starts at 4096 + 4096 = 8192.
const void* LogEntryIterator::LookupDataSectorOnNativeLogEntry(const void* buffer, uint64_t length,
                                                               uint64_t n, uint64_t i) {
    if (buffer == nullptr || n > UINT32_MAX || i > UINT32_MAX) {
        return nullptr;
    }
    const uint64_t at = DescriptorArea(n) + kSector * i;
    if (at > length || length - at < kSector) {
        return nullptr;
    }
    return static_cast<const uint8_t*>(buffer) + at;
}

// Unpacks the cached entry into the caller's object, replacing the descriptors it held. If this
// fails partway, the object may hold some of the new descriptors and must not be applied.
Result LogEntryIterator::GetCachedLogEntry(LogEntryInternal& entry) {
    if (m_pCache == nullptr || !ValidateNativeLogEntry(m_pCache, m_cacheLength)) {
        return Report(api::kErrInvalid, kSource, __LINE__);
    }
    entry.descriptors.Empty();
    const LogEntryHeader h = LoadEntryHeader(m_pCache);
    entry.tail = h.tail;
    entry.sequenceNumber = h.sequenceNumber;
    entry.logGuid = h.logGuid;
    entry.flushedFileOffset = h.flushedFileOffset;
    entry.lastFileOffset = h.lastFileOffset;
    // One buffer serves all descriptors in turn, because AppendDescriptor copies its contents into
    // the list.
    uint8_t sector[kSector];
    uint64_t dataIndex = 0;
    for (uint64_t k = 0; k < h.descriptorCount; ++k) {
        const void* raw = LookupDescriptorOnNativeLogEntry(m_pCache, m_cacheLength, k);
        if (raw == nullptr) {
            return Report(kErrDamaged, kSource, __LINE__);
        }
        const LogDescriptor d = LoadDescriptor(raw);
        DescriptorInfoInternal info;
        info.sector = sector;
        bool converted = false;
        if (d.signature == kLogDataDescSignature) {
            // The data index advances for data descriptors alone, which keeps it in step with the
            // order of the data sectors when zero descriptors lie between them.
            const void* data = LookupDataSectorOnNativeLogEntry(m_pCache, m_cacheLength,
                                                                h.descriptorCount, dataIndex++);
            if (data == nullptr) {
                return Report(kErrDamaged, kSource, __LINE__);
            }
            LogDataSector native;
            std::memcpy(&native, data, sizeof native);
            CorrectEndianes(native);
            converted = ConvertDescInfoNativeToInternalForm(d, &native, info);
        } else {
            converted = ConvertDescInfoNativeToInternalForm(d, nullptr, info);
        }
        if (!converted || info.fileOffset % kSector != 0 ||
            (info.kind == kLogDescZero && info.zeroLength % kSector != 0) ||
            !entry.descriptors.AppendDescriptor(info, true)) {
            return Report(kErrDamaged, kSource, __LINE__);
        }
    }
    return api::kOk;
}

// Builds the whole entry in memory and writes it at the current position with one call. The caller
// sets the tail, GUID and sequence number; the length, the descriptor count and the checksum are
// derived here.
Result LogEntryIterator::WriteLogEntry(const LogEntryInternal& entry) {
    if (m_pFile == nullptr || m_logLength == 0 || m_position >= m_logLength) {
        return Report(api::kErrInvalid, kSource, __LINE__);
    }
    const uint64_t n = entry.descriptors.GetDescriptorsCount();
    const uint64_t d = entry.descriptors.GetDataDescriptorsCount();
    const uint64_t length = DescriptorArea(n) + kSector * d;
    // The length must fit the 32-bit header field. An entry written here also may not run past the
    // region's end, although ReadRegion can follow one that does.
    if (length > UINT32_MAX || length > m_logLength - m_position) {
        return Report(api::kErrInvalid, kSource, __LINE__);
    }
    auto* buffer = static_cast<uint8_t*>(m_pMemMgr->Malloc(length, uint32_t{1}));
    if (buffer == nullptr) {
        return Report(api::kErrNoMemory, kSource, __LINE__);
    }
    LogEntryHeader h{};
    h.signature = kLogEntrySignature;
    h.entryLength = static_cast<uint32_t>(length);
    h.tail = entry.tail;
    h.sequenceNumber = entry.sequenceNumber;
    h.descriptorCount = static_cast<uint32_t>(n);
    h.logGuid = entry.logGuid;
    h.flushedFileOffset = entry.flushedFileOffset;
    h.lastFileOffset = entry.lastFileOffset;
    LogEntryHeader native = h;
    // This first copy of the header has a zero checksum field, since h was value-initialised; the
    // checksum below depends on that.
    CorrectEndianes(native);
    std::memcpy(buffer, &native, sizeof native);
    uint64_t dataAt = DescriptorArea(n);
    for (uint32_t k = 0; k < n; ++k) {
        const DescriptorInfoInternal* info = entry.descriptors.GetDescriptorsListEntry(k);
        LogDescriptor desc;
        LogDataSector sector;
        if (info == nullptr ||
            !ConvertDescInfoInternalToNativeForm(*info, entry.sequenceNumber, desc, &sector)) {
            m_pMemMgr->Free(buffer);
            return Report(api::kErrInvalid, kSource, __LINE__);
        }
        CorrectEndianes(desc);
        std::memcpy(buffer + kHeaderBytes + kDescriptorBytes * k, &desc, sizeof desc);
        if (info->kind == kLogDescData) {
            CorrectEndianes(sector);
            std::memcpy(buffer + dataAt, &sector, sizeof sector);
            dataAt += kSector;
        }
    }
    // Computed last, over the bytes as they will lie on disk, descriptors and data sectors
    // included. The header is then stored a second time with the checksum filled in.
    native.checksum = CalulateCrc32cCheckSumm(buffer, static_cast<size_t>(length), nullptr, 0, 0);
    h.checksum = native.checksum;
    native = h;
    CorrectEndianes(native);
    std::memcpy(buffer, &native, sizeof native);
    Result r = WriteExact(m_pFile, m_logOffset + m_position, buffer, length);
    EmptyCache();
    if (r != api::kOk) {
        m_pMemMgr->Free(buffer);
        return Report(r, kSource, __LINE__);
    }
    // The buffer now belongs to the iterator and serves as its cache. The position stays at the
    // start of the new entry, which AddEntry reads through GetPos.
    m_pCache = buffer;
    m_cacheLength = length;
    m_cacheValid = true;
    return api::kOk;
}

// ---- transaction log ---------------------------------------------------------------

VhdxTransactionLog::~VhdxTransactionLog() {
    delete m_pIterator;
}

Result VhdxTransactionLog::Check() const {
    if (m_pFile == nullptr || m_pIterator == nullptr || m_pHeaderManager == nullptr ||
        m_logLength == 0 || m_logOffset % kMiB != 0 || m_logLength % kMiB != 0) {
        return Report(api::kErrInvalid, kSource, __LINE__);
    }
    return api::kOk;
}

// A sequence has either entries and a nonzero GUID or neither; a mix of the two is refused.
Result VhdxTransactionLog::CheckSequence(const LogSequence& sequence) const {
    if ((sequence.count == 0) != GuidIsZero(sequence.logGuid)) {
        return Report(api::kErrInvalid, kSource, __LINE__);
    }
    return api::kOk;
}

// Binds the log to its region and looks for entries left to apply. With replayNow false they stay
// recorded in m_sequence, so the caller can ask IsLogEmpty and refuse the image without a byte
// having been written.
Result VhdxTransactionLog::Init(IMultiPartFile* file, uint64_t logOffset, uint64_t logLength,
                                HeaderManager* headerManager, bool replayNow) {
    if (file == nullptr || headerManager == nullptr || logOffset % kMiB != 0 || logLength == 0 ||
        logLength % kMiB != 0) {
        return Report(api::kErrInvalid, kSource, __LINE__);
    }
    // The region comes from the header: it must not cover the headers and
    // must lie inside the file.
    uint64_t size = 0;
    Result r = file->GetSize(&size);
    if (r != api::kOk) {
        return Report(r, kSource, __LINE__);
    }
    if (logOffset < kHeaderArea || logOffset > kLogMaxFileOffset || logLength > kLogMaxFileOffset ||
        logOffset + logLength > size) {
        return Report(kErrDamaged, kSource, __LINE__);
    }
    delete m_pIterator;
    m_pIterator = api::MemNew<LogEntryIterator>(m_pMemMgr, m_pMemMgr, m_pLog);
    if (m_pIterator == nullptr) {
        return Report(api::kErrNoMemory, kSource, __LINE__);
    }
    r = m_pIterator->Init(file, logOffset, logLength);
    if (r != api::kOk) {
        return Report(r, kSource, __LINE__);
    }
    m_pFile = file;
    m_logOffset = logOffset;
    m_logLength = logLength;
    m_pHeaderManager = headerManager;
    m_sequence = LogSequence{};
    auto* header = static_cast<Header*>(m_pMemMgr->Malloc(sizeof(Header), uint32_t{0}));
    if (header == nullptr) {
        return Report(api::kErrNoMemory, kSource, __LINE__);
    }
    r = m_pHeaderManager->ReadActiveHeader(header);
    // Copied out before the header is freed; the value is not used when the read failed, as the
    // error return comes first.
    const GUID logGuid = header->logGuid;
    m_pMemMgr->Free(header);
    if (r != api::kOk) {
        return Report(r, kSource, __LINE__);
    }
    r = LookupActiveSequence(logGuid, m_sequence);
    if (r != api::kOk) {
        return Report(r, kSource, __LINE__);
    }
    r = CheckSequence(m_sequence);
    if (r == api::kOk && replayNow && m_sequence.count != 0) {
        r = FlushToFinalDst();
    }
    return r == api::kOk ? r : Report(r, kSource, __LINE__);
}

// Finds the entries to replay in three steps: read whatever valid entry starts at each sector,
// link the entries into runs, and take the run with the highest last sequence number whose tail
// lies within it. A zero GUID means there is nothing to look for. If no run qualifies, the result
// is an empty sequence and kOk.
Result VhdxTransactionLog::LookupActiveSequence(const GUID& logGuid, LogSequence& sequence) {
    sequence = LogSequence{};
    Result r = Check();
    if (r != api::kOk || GuidIsZero(logGuid)) {
        return r;
    }
    struct Slot {
        uint64_t sequence;
        uint64_t length;
        uint64_t tail;
        bool valid;
        bool hasPredecessor;
    };
    // An entry can start on any sector, so each sector gets a slot; a 1 MiB log has 256. The slots
    // have to come zeroed from the allocation, because those without a matching entry are not
    // written.
    const uint64_t sectors = m_logLength / kSector;
    auto* slots = static_cast<Slot*>(m_pMemMgr->Malloc(sectors * sizeof(Slot), uint32_t{1}));
    if (slots == nullptr) {
        return Report(api::kErrNoMemory, kSource, __LINE__);
    }
    for (uint64_t i = 0; i < sectors; ++i) {
        bool valid = false;
        r = m_pIterator->SetPos(i * kSector, valid);
        if (r != api::kOk) {
            m_pMemMgr->Free(slots);
            return Report(r, kSource, __LINE__);
        }
        LogEntryHeader h;
        if (valid && m_pIterator->GetCachedHeader(h)) {
            // Valid entries with another GUID are remains of earlier sequences and must not join a
            // run.
            if (GuidEqual(h.logGuid, logGuid)) {
                slots[i] = {h.sequenceNumber, h.entryLength, h.tail, true, false};
            }
        }
    }
    m_pIterator->EmptyCache();
    // The slot right after entry i, going round the end: with 256 sectors, an entry of 12288 bytes
    // in slot 254 is followed by slot (254 + 3) % 256 = 1.
    auto next = [&](uint64_t i) { return (i * kSector + slots[i].length) % m_logLength / kSector; };
    // b follows a in a run: right after it, with the next sequence number.
    auto follows = [&](uint64_t a, uint64_t b) {
        // The first test on the number keeps UINT64_MAX + 1 from wrapping to 0 and matching an
        // entry numbered 0.
        return slots[b].valid && slots[a].sequence != UINT64_MAX &&
               slots[b].sequence == slots[a].sequence + 1;
    };
    for (uint64_t i = 0; i < sectors; ++i) {
        if (slots[i].valid && follows(i, next(i))) {
            slots[next(i)].hasPredecessor = true;
        }
    }
    // Each run is followed from its first entry. Sequence numbers rise along
    // a run and its entries cannot overlap, so it ends within the region.
    bool found = false;
    for (uint64_t start = 0; start < sectors; ++start) {
        // Entries with a predecessor are reached from the start of their run, so starting from
        // them again would only yield a shorter piece of it.
        if (!slots[start].valid || slots[start].hasPredecessor) {
            continue;
        }
        uint64_t head = start;
        uint64_t count = 1;
        uint64_t bytes = slots[start].length;
        // The summed length may not exceed the region, so a run stops before it could come round
        // onto its own first entry.
        while (follows(head, next(head)) && slots[next(head)].length <= m_logLength - bytes) {
            head = next(head);
            bytes += slots[head].length;
            ++count;
        }
        // Only a run whose head names one of its own entries as the tail is
        // a sequence; what lies before the tail was applied already.
        const uint64_t tail = slots[head].tail;
        // Walks from the start to the tail, counting what is passed. With entries at sectors 0, 1
        // and 3 and a head whose tail is 4096, one is skipped, and the sequence becomes two
        // entries starting at position 4096.
        uint64_t at = start;
        uint64_t skipped = 0;
        while (at * kSector != tail && at != head) {
            at = next(at);
            ++skipped;
        }
        if (at * kSector != tail) {
            continue;
        }
        // The found flag admits the first qualifying run whatever its number; after that the
        // higher last sequence number wins.
        if (!found || slots[head].sequence > sequence.lastSequenceNumber) {
            found = true;
            sequence.firstPosition = tail;
            sequence.lastPosition = head * kSector;
            sequence.count = static_cast<uint32_t>(count - skipped);
            sequence.lastSequenceNumber = slots[head].sequence;
            sequence.logGuid = logGuid;
        }
    }
    m_pMemMgr->Free(slots);
    return api::kOk;
}

// Answers from m_sequence without reading the file. On an inconsistent sequence it returns an
// error and leaves empty unset.
Result VhdxTransactionLog::IsLogEmpty(bool& empty) {
    Result r = CheckSequence(m_sequence);
    if (r != api::kOk) {
        return r;
    }
    empty = m_sequence.count == 0;
    return api::kOk;
}

// The most data sectors that fit after the one-sector entry WriteLogged puts first. A 1 MiB log
// leaves 255 sectors of room: 254 descriptors need 2 + 254 = 256, too many, while 253 need 2 + 253
// = 255. Below three sectors the answer is 0, and large logs are capped at kMaxSectorsPerEntry.
uint32_t VhdxTransactionLog::GetMaxDataSectorsPerEntry() const {
    if (m_logLength < 3 * kSector) {
        return 0;
    }
    // The empty entry takes one sector; the data entry its descriptor area
    // and one sector per descriptor.
    const uint64_t room = m_logLength / kSector - 1;
    uint64_t n = room - 1;
    while (n > 0 && DescriptorArea(n) / kSector + n > room) {
        --n;
    }
    return static_cast<uint32_t>(n < kMaxSectorsPerEntry ? n : kMaxSectorsPerEntry);
}

// Checks one entry against the file without changing it. fileSize is the size the file has when
// the entry's turn comes, which the checking pass of ReplayLogSequence predicts.
Result VhdxTransactionLog::CheckLogEntry(const LogEntryInternal& entry, uint64_t fileSize) const {
    // A file shorter than the entry's flushed offset lost writes the log
    // relies on.
    if (entry.flushedFileOffset > fileSize || entry.lastFileOffset > kLogMaxFileOffset) {
        return Report(kErrDamaged, kSource, __LINE__);
    }
    // Matches the growth ReplayLogEntry performs. For a 5 MiB file and a last offset one byte
    // beyond that, descriptors may reach up to 6 MiB.
    const uint64_t grown = RoundUp(entry.lastFileOffset, kMiB);
    const uint64_t end = fileSize > grown ? fileSize : grown;
    for (uint32_t k = 0; k < entry.descriptors.GetDescriptorsCount(); ++k) {
        const DescriptorInfoInternal* d = entry.descriptors.GetDescriptorsListEntry(k);
        const uint64_t length = d->kind == kLogDescData ? kSector : d->zeroLength;
        // A descriptor of zero length changes nothing, so its offset is not checked.
        if (length == 0) {
            continue;
        }
        // Below 1 MiB lie the headers that find the log and the region
        // tables; the log region holds the very entries being replayed;
        // past the file's end after the entry nothing belongs to the image.
        // A descriptor reaching any of them is damage, not an update.
        if (d->fileOffset < kHeaderArea || d->fileOffset > end || length > end - d->fileOffset ||
            RangesMeet(d->fileOffset, length, m_logOffset, m_logLength)) {
            return Report(kErrDamaged, kSource, __LINE__);
        }
    }
    return api::kOk;
}

// Writes one entry's sectors and zero ranges to their final places. Repeating it writes the same
// bytes to the same offsets, so a replay that was interrupted can start over from the first entry.
Result VhdxTransactionLog::ReplayLogEntry(const LogEntryInternal& entry) {
    Result r = Check();
    if (r != api::kOk) {
        return r;
    }
    uint64_t size = 0;
    r = m_pFile->GetSize(&size);
    if (r != api::kOk) {
        return Report(r, kSource, __LINE__);
    }
    r = CheckLogEntry(entry, size);
    if (r != api::kOk) {
        return r;
    }
    for (uint32_t k = 0; k < entry.descriptors.GetDescriptorsCount(); ++k) {
        const DescriptorInfoInternal* d = entry.descriptors.GetDescriptorsListEntry(k);
        if (d->kind == kLogDescData) {
            r = WriteExact(m_pFile, d->fileOffset, d->sector, kSector);
        } else if (d->kind == kLogDescZero) {
            // Goes in pieces of up to 64 KiB: a zero length of 69632 bytes is written as 65536 and
            // then 4096. A failed piece ends the loop through r.
            for (uint64_t at = 0; at < d->zeroLength && r == api::kOk; at += sizeof kZeros) {
                const uint64_t piece =
                    d->zeroLength - at < sizeof kZeros ? d->zeroLength - at : sizeof kZeros;
                r = WriteExact(m_pFile, d->fileOffset + at, kZeros, piece);
            }
        } else {
            return Report(api::kErrInvalid, kSource, __LINE__);
        }
        if (r != api::kOk) {
            return Report(r, kSource, __LINE__);
        }
    }
    // The size is asked for again because the writes above may have extended the file. It is only
    // ever raised here, to the next whole MiB.
    r = m_pFile->GetSize(&size);
    if (r == api::kOk && size < entry.lastFileOffset) {
        r = m_pFile->SetSize(RoundUp(entry.lastFileOffset, kMiB));
    }
    return r == api::kOk ? r : Report(r, kSource, __LINE__);
}

Result VhdxTransactionLog::ReplayLogSequence(const LogSequence& sequence) {
    Result r = Check();
    if (r == api::kOk) {
        r = CheckSequence(sequence);
    }
    if (r != api::kOk || sequence.count == 0) {
        return r;
    }
    if (sequence.firstPosition >= m_logLength || sequence.firstPosition % kSector != 0) {
        return Report(api::kErrInvalid, kSource, __LINE__);
    }
    // Working copy of the file size; the first pass advances it in place of the real file.
    uint64_t size = 0;
    r = m_pFile->GetSize(&size);
    if (r != api::kOk) {
        return Report(r, kSource, __LINE__);
    }
    LogEntryInternal entry(m_pMemMgr, m_pLog);
    // Two passes: every entry is checked before the first one is applied,
    // so that a damaged sequence changes nothing.
    for (int pass = 0; pass < 2; ++pass) {
        bool valid = false;
        r = m_pIterator->SetPos(sequence.firstPosition, valid);
        if (r != api::kOk) {
            return Report(r, kSource, __LINE__);
        }
        for (uint32_t i = 0; i < sequence.count; ++i) {
            if (!valid) {
                return Report(kErrDamaged, kSource, __LINE__);
            }
            r = m_pIterator->GetCachedLogEntry(entry);
            if (r != api::kOk) {
                return Report(r, kSource, __LINE__);
            }
            // Numbers must rise by one up to the last: with three entries ending at 7, the
            // expected values are 5, 6 and 7. This catches a sequence that no longer matches what
            // lies in the region.
            const uint64_t expected = sequence.lastSequenceNumber - (sequence.count - 1 - i);
            if (!GuidEqual(entry.logGuid, sequence.logGuid) || entry.sequenceNumber != expected) {
                return Report(kErrDamaged, kSource, __LINE__);
            }
            if (pass == 0) {
                r = CheckLogEntry(entry, size);
                const uint64_t grown = RoundUp(entry.lastFileOffset, kMiB);
                // The first pass writes nothing, so growth by earlier entries is carried along
                // here. Without it, a later entry whose flushed offset counts on that growth would
                // be refused as damaged.
                if (size < entry.lastFileOffset) {
                    size = grown;
                }
            } else {
                r = ReplayLogEntry(entry);
            }
            if (r != api::kOk) {
                return Report(r, kSource, __LINE__);
            }
            // No step is taken past the last entry, as whatever follows does not belong to the
            // sequence.
            if (i + 1 < sequence.count) {
                bool current = false;
                r = m_pIterator->Increment(current, valid);
                if (r != api::kOk) {
                    return Report(r, kSource, __LINE__);
                }
            }
        }
    }
    m_pIterator->EmptyCache();
    return api::kOk;
}

// Reads the active header and writes it back with just the log GUID changed, so the other fields
// keep their values. The caller does the flushing.
Result VhdxTransactionLog::SetHeaderLogGuid(const GUID& guid) {
    auto* header = static_cast<Header*>(m_pMemMgr->Malloc(sizeof(Header), uint32_t{0}));
    if (header == nullptr) {
        return Report(api::kErrNoMemory, kSource, __LINE__);
    }
    Result r = m_pHeaderManager->ReadActiveHeader(header);
    if (r == api::kOk) {
        header->logGuid = guid;
        r = m_pHeaderManager->WriteHeader(header, false);
    }
    m_pMemMgr->Free(header);
    return r == api::kOk ? r : Report(r, kSource, __LINE__);
}

// Applies the pending sequence and empties the log; with nothing pending it returns without
// touching the file, not even flushing it.
Result VhdxTransactionLog::FlushToFinalDst() {
    Result r = Check();
    if (r == api::kOk) {
        r = CheckSequence(m_sequence);
    }
    if (r != api::kOk || m_sequence.count == 0) {
        return r;
    }
    // The entries reach the disk before anything they describe changes;
    // the final places reach it before the log is let go; and the cleared
    // header reaches it before any later write could be undone by a replay
    // of this log.
    r = m_pFile->Flush(0);
    if (r == api::kOk) {
        r = ReplayLogSequence(m_sequence);
    }
    if (r == api::kOk) {
        r = m_pFile->Flush(0);
    }
    if (r == api::kOk) {
        // A zero GUID ends the sequence without erasing it: LookupActiveSequence stops at such a
        // GUID, so the old entries in the region are no longer looked at.
        r = SetHeaderLogGuid(GUID{});
    }
    if (r == api::kOk) {
        r = m_pFile->Flush(0);
    }
    if (r != api::kOk) {
        return Report(r, kSource, __LINE__);
    }
    // Reached only after the last flush. If an earlier step fails, the sequence stays pending and
    // a later call applies the same entries again.
    m_sequence = LogSequence{};
    return api::kOk;
}

// Appends one entry, filling in its tail, GUID and sequence number; the caller provides the
// descriptors and the two file offsets. The entry is written but not flushed, which
// FlushToFinalDst does before applying it.
Result VhdxTransactionLog::AddEntry(LogEntryInternal& entry) {
    Result r = Check();
    if (r == api::kOk) {
        r = CheckSequence(m_sequence);
    }
    if (r != api::kOk) {
        return r;
    }
    const uint64_t length = DescriptorArea(entry.descriptors.GetDescriptorsCount()) +
                            kSector * entry.descriptors.GetDataDescriptorsCount();
    // Changes go to a copy, and m_sequence takes them over once the entry is written, so a failed
    // append does not count an entry that is not there.
    LogSequence next = m_sequence;
    bool valid = false;
    if (m_sequence.count != 0) {
        // The iterator is put on the last entry so that Increment lands right behind it, where the
        // new one goes. What valid reports about that place afterwards is not used, since old
        // entries there may be overwritten.
        r = m_pIterator->SetPos(m_sequence.lastPosition, valid);
        if (r != api::kOk) {
            return Report(r, kSource, __LINE__);
        }
        if (!valid) {
            return Report(kErrDamaged, kSource, __LINE__);
        }
        bool current = false;
        r = m_pIterator->Increment(current, valid);
        if (r != api::kOk) {
            return Report(r, kSource, __LINE__);
        }
        if (!current) {
            return Report(kErrDamaged, kSource, __LINE__);
        }
        // The new entry may not reach the sequence's own first entry.
        uint64_t used =
            (m_pIterator->GetPos() + m_logLength - m_sequence.firstPosition) % m_logLength;
        // A distance of 0 with entries present means the next position has come round to the first
        // entry: the region is full, not empty, and no entry fits.
        if (used == 0) {
            used = m_logLength;
        }
        if (length > m_logLength - used) {
            return Report(api::kErrInvalid, kSource, __LINE__);
        }
    } else {
        if (length > m_logLength) {
            return Report(api::kErrInvalid, kSource, __LINE__);
        }
        r = m_pIterator->SetPos(0, valid);
        if (r != api::kOk) {
            return Report(r, kSource, __LINE__);
        }
        uint64_t times[3] = {};
        m_pFile->GetTimes(&times[0], &times[1], &times[2]);
        uint8_t id[16];
        generate_id(times[0] + 2 * times[2], id);
        id[15] |= 1;  // a log GUID is never zero
        std::memcpy(&next.logGuid, id, sizeof id);
        // The header names the GUID before the first entry carrying it is written. If writing
        // stops in between, the search finds no entry with that GUID and reports an empty log.
        r = SetHeaderLogGuid(next.logGuid);
        if (r != api::kOk) {
            return Report(r, kSource, __LINE__);
        }
        next.firstPosition = 0;
        // Numbering starts again with each new GUID, so the first entry of a sequence gets number
        // 1.
        next.lastSequenceNumber = 0;
    }
    // Every entry appended here names the sequence's first entry as its tail, so a search that
    // ends at the newest entry replays the whole sequence.
    entry.tail = static_cast<uint32_t>(next.firstPosition);
    entry.logGuid = next.logGuid;
    entry.sequenceNumber = next.lastSequenceNumber + 1;
    r = m_pIterator->WriteLogEntry(entry);
    if (r != api::kOk) {
        return Report(r, kSource, __LINE__);
    }
    next.lastPosition = m_pIterator->GetPos();
    next.lastSequenceNumber = entry.sequenceNumber;
    ++next.count;
    m_sequence = next;
    return api::kOk;
}

// ---- logged file -----------------------------------------------------------------------

VhdxSecureFile::~VhdxSecureFile() = default;

Result VhdxSecureFile::Init(IMultiPartFile* file, VhdxTransactionLog* transactionLog) {
    if (file == nullptr || transactionLog == nullptr) {
        return Report(api::kErrInvalid, kSource, __LINE__);
    }
    m_pFile = file;
    m_pTransactionLog = transactionLog;
    return api::kOk;
}

Result VhdxSecureFile::Check() const {
    if (m_pFile == nullptr || m_pTransactionLog == nullptr) {
        return Report(api::kErrInvalid, kSource, __LINE__);
    }
    return api::kOk;
}

Result VhdxSecureFile::Prefetch(const uint64_t&, size_t, uint32_t) {
    return Report(api::kErrNotSupported, kSource, __LINE__);
}

Result VhdxSecureFile::Zero(const uint64_t&, size_t) {
    return Report(api::kErrNotSupported, kSource, __LINE__);
}

Result VhdxSecureFile::GetFileInfo(api::FileInfo*) {
    return Report(api::kErrNotSupported, kSource, __LINE__);
}

// The long forms serve callers that check what was moved (the VHDX
// structure managers do); only their special flags are not offered.
Result VhdxSecureFile::ReadBytes(const uint64_t& offset, void* buffer, size_t length, size_t* done,
                                 uint32_t flags) {
    if (flags != 0 || buffer == nullptr) {
        return Report(api::kErrNotSupported, kSource, __LINE__);
    }
    Result r = Check();
    // Reads bypass the log. That is sound after a successful write, because its entries have then
    // been applied and the final places hold the new bytes.
    return r == api::kOk ? m_pFile->ReadBytes(offset, buffer, length, done, 0) : r;
}

Result VhdxSecureFile::WriteBytes(const uint64_t& offset, const void* data, size_t length,
                                  size_t* done, uint32_t flags) {
    if (done != nullptr) {
        *done = 0;
    }
    if (flags != 0 || data == nullptr) {
        return Report(api::kErrNotSupported, kSource, __LINE__);
    }
    // The byte count is the full length or 0. After a failure it is 0, although earlier portions
    // of a long write may already be in place.
    Result r = WriteBytes(offset, data, length);
    if (r == api::kOk && done != nullptr) {
        *done = length;
    }
    return r;
}

// Tries once more to apply what a failed write left pending, then closes the file whether or not
// that worked. The first error is the one returned, and a second Close finds no file and succeeds.
Result VhdxSecureFile::Close() {
    if (m_pFile == nullptr) {
        return api::kOk;
    }
    Result r = api::kOk;
    bool empty = true;
    if (m_pTransactionLog != nullptr && m_pTransactionLog->IsLogEmpty(empty) == api::kOk &&
        !empty) {
        r = m_pTransactionLog->FlushToFinalDst();
    }
    const Result closed = m_pFile->Close();
    m_pFile = nullptr;
    if (r == api::kOk) {
        r = closed;
    }
    return r == api::kOk ? r : Report(r, kSource, __LINE__);
}

// Unlike Flush, this does nothing when the log is empty. The caller must have passed Check, since
// the pointer is not tested here.
Result VhdxSecureFile::ApplyPending() {
    bool empty = true;
    Result r = m_pTransactionLog->IsLogEmpty(empty);
    if (r == api::kOk && !empty) {
        r = m_pTransactionLog->FlushToFinalDst();
    }
    return r == api::kOk ? r : Report(r, kSource, __LINE__);
}

// Pending entries are applied here, which is why WriteLogged and SetSize end with this call to
// commit their entries. The argument is ignored.
Result VhdxSecureFile::Flush(uint32_t) {
    Result r = Check();
    if (r != api::kOk) {
        return r;
    }
    bool empty = true;
    r = m_pTransactionLog->IsLogEmpty(empty);
    if (r == api::kOk) {
        // Applying ends with a flush of its own.
        r = empty ? m_pFile->Flush(0) : m_pTransactionLog->FlushToFinalDst();
    }
    return r == api::kOk ? r : Report(r, kSource, __LINE__);
}

Result VhdxSecureFile::GetSize(uint64_t* size) {
    Result r = Check();
    return r == api::kOk ? m_pFile->GetSize(size) : r;
}

Result VhdxSecureFile::ReadBytes(const uint64_t& offset, void* buffer, size_t length) {
    Result r = Check();
    return r == api::kOk ? m_pFile->ReadBytes(offset, buffer, length) : r;
}

// Bytes beyond the file's end come back as zeros. With a 5000-byte file and at = 4096, 904 bytes
// are read and the other 3192 stay zero.
Result VhdxSecureFile::ReadSector(uint64_t at, uint64_t fileSize, uint8_t* sector) {
    std::memset(sector, 0, kSector);
    if (at >= fileSize) {
        return api::kOk;
    }
    const uint64_t n = fileSize - at < kSector ? fileSize - at : kSector;
    Result r = ReadExact(m_pFile, at, sector, n);
    return r == api::kOk ? r : Report(r, kSource, __LINE__);
}

Result VhdxSecureFile::WriteDirect(uint64_t offset, const uint8_t* data, size_t length) {
    // What was written before (a table this one points at) reaches the disk
    // first, and this write before anything that follows.
    Result r = m_pFile->Flush(0);
    if (r == api::kOk) {
        r = WriteExact(m_pFile, offset, data, length);
    }
    if (r == api::kOk) {
        r = m_pFile->Flush(0);
    }
    return r == api::kOk ? r : Report(r, kSource, __LINE__);
}

// Commits one portion: an empty entry, the data entry, then Flush to apply both. The log must be
// empty on entry, which ApplyPending and the previous portion's Flush ensure, and the portion may
// touch no more sectors than GetMaxDataSectorsPerEntry allows.
Result VhdxSecureFile::WriteLogged(uint64_t offset, const uint8_t* data, size_t length) {
    uint64_t size = 0;
    Result r = m_pFile->GetSize(&size);
    if (r != api::kOk) {
        return Report(r, kSource, __LINE__);
    }
    {
        // Without descriptors, and with both offsets at the current size, this entry takes one
        // sector of the log and changes nothing when replayed.
        LogEntryInternal empty(m_pMemMgr, m_pLog);
        empty.flushedFileOffset = size;
        empty.lastFileOffset = size;
        r = m_pTransactionLog->AddEntry(empty);
        if (r != api::kOk) {
            return Report(r, kSource, __LINE__);
        }
    }
    LogEntryInternal entry(m_pMemMgr, m_pLog);
    const uint64_t end = offset + length;
    const uint64_t startMiB = RoundUp(offset, kMiB);
    const uint64_t endMiB = RoundUp(end, kMiB);
    // The flushed offset never exceeds the present size, as CheckLogEntry demands. Writing 8192
    // bytes at the end of a 4 MiB file gives a flushed offset of 4 MiB and a last offset of 5 MiB.
    entry.flushedFileOffset = size < startMiB ? size : startMiB;
    entry.lastFileOffset = size > endMiB ? size : endMiB;
    auto* sector = static_cast<uint8_t*>(m_pMemMgr->Malloc(kSector, uint32_t{0}));
    if (sector == nullptr) {
        return Report(api::kErrNoMemory, kSource, __LINE__);
    }
    DescriptorInfoInternal d;
    d.kind = kLogDescData;
    d.sector = sector;
    for (uint64_t at = offset / kSector * kSector; at < end && r == api::kOk; at += kSector) {
        if (at < offset || end - at < kSector) {
            // A sector the write covers in part keeps the file's other bytes.
            r = ReadSector(at, size, sector);
            // The part of this sector the write covers. For 4096 bytes starting 904 bytes into a
            // sector, the first round copies 3192 bytes to position 904 and the second copies the
            // remaining 904 bytes to position 0.
            const uint64_t from = at < offset ? offset : at;
            const uint64_t to = end - at < kSector ? end : at + kSector;
            std::memcpy(sector + (from - at), data + (from - offset), to - from);
        } else {
            std::memcpy(sector, data + (at - offset), kSector);
        }
        d.fileOffset = at;
        // The offset is aligned and the sector is present, so a refusal here can only come from a
        // failed allocation.
        if (r == api::kOk && !entry.descriptors.AppendDescriptor(d, true)) {
            r = api::kErrNoMemory;
        }
    }
    m_pMemMgr->Free(sector);
    if (r == api::kOk) {
        r = m_pTransactionLog->AddEntry(entry);
    }
    if (r == api::kOk) {
        r = Flush(0);
    }
    return r == api::kOk ? r : Report(r, kSource, __LINE__);
}

// Writes below 1 MiB directly and the rest through the log, in portions that fit one entry. Each
// logged portion is applied before the next begins, so a failure can leave the earlier portions
// written and the later ones not.
Result VhdxSecureFile::WriteBytes(const uint64_t& offset, const void* data, size_t length) {
    Result r = Check();
    if (r != api::kOk || length == 0) {
        return r;
    }
    // Comparing with the remaining distance avoids forming offset + length before it is known to
    // be in range.
    if (data == nullptr || offset > kLogMaxFileOffset || length > kLogMaxFileOffset - offset) {
        return Report(api::kErrInvalid, kSource, __LINE__);
    }
    // A write never lands in the log region itself: it would be lost or
    // replayed as an entry.
    if (RangesMeet(offset, length, m_pTransactionLog->GetLogOffset(),
                   m_pTransactionLog->GetLogLength())) {
        return Report(api::kErrInvalid, kSource, __LINE__);
    }
    // What an earlier failed write left is applied first, so that each
    // write starts a sequence of its own.
    r = ApplyPending();
    if (r != api::kOk) {
        return Report(r, kSource, __LINE__);
    }
    const auto* bytes = static_cast<const uint8_t*>(data);
    uint64_t at = offset;
    uint64_t left = length;
    if (at < kHeaderArea) {
        // A write that crosses the 1 MiB line is split there: 8192 bytes starting 4096 below it
        // become 4096 direct and 4096 logged.
        const uint64_t n = left < kHeaderArea - at ? left : kHeaderArea - at;
        r = WriteDirect(at, bytes, static_cast<size_t>(n));
        at += n;
        bytes += n;
        left -= n;
    }
    const uint64_t perEntry = uint64_t{m_pTransactionLog->GetMaxDataSectorsPerEntry()} * kSector;
    if (left > 0 && perEntry == 0) {
        return Report(api::kErrInvalid, kSource, __LINE__);
    }
    while (r == api::kOk && left > 0) {
        // A start inside a sector shortens the first portion so that it touches no more sectors
        // than allowed. With 253 sectors per entry and a start 904 bytes in, it has 1036288 - 904
        // = 1035384 bytes; later portions start on a sector border.
        const uint64_t room = perEntry - at % kSector;
        const uint64_t n = left < room ? left : room;
        r = WriteLogged(at, bytes, static_cast<size_t>(n));
        at += n;
        bytes += n;
        left -= n;
    }
    return r == api::kOk ? r : Report(r, kSource, __LINE__);
}

// Growth goes through the log as well, so it is either completed or repeated by a replay. The file
// ends on a whole MiB and can be larger than asked for.
Result VhdxSecureFile::SetSize(const uint64_t& size) {
    Result r = Check();
    if (r != api::kOk) {
        return r;
    }
    uint64_t current = 0;
    r = m_pFile->GetSize(&current);
    if (r != api::kOk) {
        return Report(r, kSource, __LINE__);
    }
    // Shrinking is left undone: a cut file cannot be restored by a replay,
    // and space past the last structure is harmless.
    if (size <= current) {
        return api::kOk;
    }
    if (size > kLogMaxFileOffset) {
        return Report(api::kErrInvalid, kSource, __LINE__);
    }
    r = ApplyPending();
    if (r == api::kOk) {
        // An entry without descriptors; its last offset alone makes ReplayLogEntry extend the
        // file. Asking for 5 MiB + 1 byte records 6 MiB.
        LogEntryInternal entry(m_pMemMgr, m_pLog);
        entry.flushedFileOffset = current;
        entry.lastFileOffset = RoundUp(size, kMiB);
        r = m_pTransactionLog->AddEntry(entry);
    }
    if (r == api::kOk) {
        r = Flush(0);
    }
    return r == api::kOk ? r : Report(r, kSource, __LINE__);
}

// This and the remaining calls pass straight to the wrapped file without the log. Those returning
// a Result report kErrInvalid once there is no file, as after Close.
Result VhdxSecureFile::GetTimes(uint64_t* creation, uint64_t* modification, uint64_t* access) {
    Result r = Check();
    return r == api::kOk ? m_pFile->GetTimes(creation, modification, access) : r;
}

Result VhdxSecureFile::OpenParts(PartNameFn naming, uint32_t* count) {
    Result r = Check();
    return r == api::kOk ? m_pFile->OpenParts(naming, count) : r;
}

Result VhdxSecureFile::DestroyParts(uint32_t n) {
    Result r = Check();
    return r == api::kOk ? m_pFile->DestroyParts(n) : r;
}

// Without a file, the calls that return a plain value answer 0 or null instead of an error, and
// the setters below do nothing.
uint32_t VhdxSecureFile::GetNumberOfParts() {
    return m_pFile != nullptr ? m_pFile->GetNumberOfParts() : 0;
}

const char* VhdxSecureFile::GetPartPath(uint32_t i) {
    return m_pFile != nullptr ? m_pFile->GetPartPath(i) : nullptr;
}

Result VhdxSecureFile::GetPartInfo(uint32_t i, ImageFileInfo* info) {
    Result r = Check();
    return r == api::kOk ? m_pFile->GetPartInfo(i, info) : r;
}

uint64_t VhdxSecureFile::GetMaxPartSize() {
    return m_pFile != nullptr ? m_pFile->GetMaxPartSize() : 0;
}

void VhdxSecureFile::SetMaxPartSize(uint64_t size) {
    if (m_pFile != nullptr) {
        m_pFile->SetMaxPartSize(size);
    }
}

void VhdxSecureFile::SetHelper(PartNameFn naming) {
    if (m_pFile != nullptr) {
        m_pFile->SetHelper(naming);
    }
}

uint32_t VhdxSecureFile::GetMode() {
    return m_pFile != nullptr ? m_pFile->GetMode() : 0;
}

void VhdxSecureFile::SetDeleteOnExit(bool remove) {
    if (m_pFile != nullptr) {
        m_pFile->SetDeleteOnExit(remove);
    }
}

void VhdxSecureFile::TraceInfo() {
    if (m_pFile != nullptr) {
        m_pFile->TraceInfo();
    }
}

}  // namespace imagemgm::VHDX
