/*
 * Reads, checks and writes the management structures of a VHDX image: the file identifier, the two
 * headers, the two region tables, the metadata region and the parent locator stored as a metadata
 * item. Structures are turned from disk to host byte order after a read and back, in a copy,
 * before a write, so callers work in host order. Headers and metadata go straight to the file,
 * while region tables are edited as lists in memory and reach the file on Flush. Metadata finds
 * room for its items through an in-memory allocator, and a parent locator is parsed into a cache,
 * edited through an adapter and exported as one block. The file-backed managers need a successful
 * Init before other calls.
 */
#include "imagemgm/vhdx/vhdx_base.h"

#include <cstring>

#include "base/crc32.h"

namespace imagemgm::VHDX {

namespace {

const char kSource[] = "vhdxbaseclasses";

// Passes the code through Report with the line of the failing check and leaves the calling method
// with the value Report gives back. Because it expands to a return, memory taken by the method has
// to be freed first, and a void method such as TraceItem must call Report directly.
// RegionTableProxy::GetRegionLocation returns kErrNothing plainly instead, since an absent region
// is an expected answer.
#define VHDX_FAIL(code) return Report((code), kSource, __LINE__)

// A read that must return every byte: a file cut short is a damaged image.
Result ReadAll(api::IFile* file, uint64_t offset, void* buffer, size_t length) {
    // The result and the byte count are tested separately. With 4096 bytes asked for and 1000
    // delivered, the answer is kErrDamaged even if the call itself succeeded.
    // FileIdentifierManager::Read and HeaderManager::ReadRaw single out that code to tell a short
    // file from a failing one, so it must not be merged with other errors.
    size_t done = 0;
    Result r = file->ReadBytes(offset, buffer, length, &done, 0);
    if (r != api::kOk) {
        return r;
    }
    return done == length ? api::kOk : kErrDamaged;
}

// Treats a short write as a failed one even when the file reports success, since part of the
// structure would be missing on disk. No conversion happens here: the caller hands over bytes
// already in disk order.
Result WriteAll(api::IFile* file, uint64_t offset, const void* data, size_t length) {
    size_t done = 0;
    Result r = file->WriteBytes(offset, data, length, &done, 0);
    if (r != api::kOk) {
        return r;
    }
    return done == length ? api::kOk : api::kErrWrite;
}

// 36 characters and a terminator.
struct GuidText {
    // Turns a GUID into text inside the object, so no memory has to be freed. Used as a temporary
    // in a Trace argument, the object lives until that whole call is done, which keeps its text
    // pointer valid for the call. Keeping the pointer beyond the statement would leave it
    // dangling.
    explicit GuidText(const GUID& g) {
        uint32_t n = uuid2str(&g, text);
        text[n] = '\0';
    }
    char text[40] = {};
};

// Zero is refused although it divides evenly: a region has to have a length, and offset 0 belongs
// to the start of the file. So 0x300000 passes, while 0x180000, one and a half MiB, does not.
bool IsMiBMultiple(uint64_t v) {
    return v != 0 && v % kMiB == 0;
}

}  // namespace

// Computes a CRC-32C over a buffer as if the bytes in the skip range were zero, without changing
// the buffer. That is how a checksum stored inside the data it covers is handled. The result of
// one run is the seed of the next, so the pieces add up to the same value as one pass over the
// whole buffer.
uint32_t CalulateCrc32cCheckSumm(const void* data, size_t length, const void* skip,
                                 size_t skipLength, uint32_t seed) {
    const uint32_t* table = base::Crc32cTables().t[0];
    // No data leaves the running value as it was. This test has to come before the address
    // arithmetic below.
    if (data == nullptr) {
        return seed;
    }
    const auto* p = static_cast<const uint8_t*>(data);
    auto from = reinterpret_cast<uintptr_t>(skip);
    auto begin = reinterpret_cast<uintptr_t>(p);
    // Without a skip range, or with one lying wholly outside the buffer, a single plain run is
    // enough. A range ending exactly where the buffer begins, or starting exactly where it ends,
    // counts as outside.
    if (skip == nullptr || skipLength == 0 || from + skipLength <= begin ||
        from >= begin + length) {
        return Crc32Calculator::CalculateChecksum(table, p, length, seed);
    }
    // Three runs: before the skip range, the range as zeros, after it.
    size_t head = from > begin ? static_cast<size_t>(from - begin) : 0;
    // Measured from the start of the buffer. For 100 bytes with a 4-byte skip range at offset 4,
    // head is 4 and skipEnd is 8, giving runs of 4 data bytes, 4 zeros and 92 data bytes. A range
    // that begins before the buffer gets head 0, and one that runs past the end is cut to length
    // below.
    size_t skipEnd = static_cast<size_t>(from + skipLength - begin);
    if (skipEnd > length) {
        skipEnd = length;
    }
    uint32_t crc = Crc32Calculator::CalculateChecksum(table, p, head, seed);
    static const uint8_t kZeros[64] = {};
    for (size_t at = head; at < skipEnd;) {
        // The zeros are fed in pieces of at most 64 bytes, so a skip range can have any length.
        // One of 150 bytes takes 64, 64 and 22.
        size_t n = skipEnd - at < sizeof(kZeros) ? skipEnd - at : sizeof(kZeros);
        crc = Crc32Calculator::CalculateChecksum(table, kZeros, n, crc);
        at += n;
    }
    return Crc32Calculator::CalculateChecksum(table, p + skipEnd, length - skipEnd, crc);
}

// ---- file identifier ---------------------------------------------------------

Result FileIdentifierManager::Init(IMultiPartFile* file) {
    if (file == nullptr) {
        VHDX_FAIL(api::kErrInvalid);
    }
    m_pFile = file;
    return api::kOk;
}

// Reads the identifier and leaves it in host order. A file that is too short and a file with a
// foreign signature both end in kErrNotImplemented, so a caller probing formats can tell "another
// kind of file" from a real read error, which keeps its own code.
Result FileIdentifierManager::Read(FileIdentifier& out) {
    if (m_pFile == nullptr) {
        VHDX_FAIL(api::kErrInvalid);
    }
    Result r = ReadAll(m_pFile, kFileIdentifierOffset, &out, sizeof(out));
    if (r == kErrDamaged) {
        // Too short to hold the identifier: not a VHDX file at all.
        VHDX_FAIL(api::kErrNotImplemented);
    }
    if (r != api::kOk) {
        VHDX_FAIL(r);
    }
    // The signature is compared as raw bytes, before the structure is converted to host order.
    if (std::memcmp(out.signature, kFileIdentifierSignature, sizeof(out.signature)) != 0) {
        VHDX_FAIL(api::kErrNotImplemented);
    }
    CorrectEndianes(out);
    return api::kOk;
}

// Takes the identifier in host order and converts a copy, so the caller's structure stays usable
// after the call. A wrong signature is refused, which keeps this method from writing an identifier
// that Read would then reject.
Result FileIdentifierManager::Write(const FileIdentifier& id) {
    if (m_pFile == nullptr ||
        std::memcmp(id.signature, kFileIdentifierSignature, sizeof(id.signature)) != 0) {
        VHDX_FAIL(api::kErrInvalid);
    }
    FileIdentifier disk = id;
    CorrectEndianes(disk);
    Result r = WriteAll(m_pFile, kFileIdentifierOffset, &disk, sizeof(disk));
    if (r != api::kOk) {
        VHDX_FAIL(r);
    }
    return api::kOk;
}

Result FileIdentifierManager::TraceInfo() {
    FileIdentifier id;
    Result r = Read(id);
    if (r != api::kOk) {
        VHDX_FAIL(r);
    }
    if (m_pLog != nullptr) {
        uint32_t units = 0;
        // The bound comes first, because a creator text that fills all 256 units has no terminator
        // to stop at.
        while (units < 256 && id.creator[units] != 0) {
            ++units;
        }
        // One UTF-16 unit takes at most three UTF-8 bytes, and a surrogate pair takes four for its
        // two units. So 256 units fit in 768 bytes, with one more for the terminator.
        char text[256 * 3 + 1] = {};
        // The units are host order now; give them back as little-endian text.
        uint16_t le[256];
        for (uint32_t i = 0; i < units; ++i) {
            // Taking the low byte first gives the same bytes on a host of either order: 0x0041
            // becomes 41 00.
            const uint8_t b[2] = {static_cast<uint8_t>(id.creator[i]),
                                  static_cast<uint8_t>(id.creator[i] >> 8)};
            std::memcpy(&le[i], b, 2);
        }
        uint32_t n = units != 0 ? utf162utf8(le, units, text, sizeof(text) - 1, true) : 0;
        text[n] = '\0';
        m_pLog->Trace(api::kLogInfo, 4, "creator:                      %s", text);
    }
    return api::kOk;
}

// ---- headers -----------------------------------------------------------------

bool HeaderManager::IsValid(const Header& header) {
    // Expects a header already in host order. A header of zeros, as ReadRaw leaves behind for a
    // missing copy, does not get past the signature test.
    if (header.signature != kHeaderSignature || header.version != kHeaderVersion) {
        return false;
    }
    // The stored checksum covers the bytes as they lie on disk, so a copy is turned back to disk
    // order before the sum is taken. The checksum field itself counts as zeros, which matches
    // CorrectHeader, where the field is cleared first. The comparison then uses the host-order
    // value from the original.
    Header disk = header;
    CorrectEndianes(disk);
    uint32_t crc =
        CalulateCrc32cCheckSumm(&disk, sizeof(disk), &disk.checksum, sizeof(disk.checksum), 0);
    return crc == header.checksum;
}

Result HeaderManager::Init(IMultiPartFile* file) {
    if (file == nullptr) {
        VHDX_FAIL(api::kErrInvalid);
    }
    m_pFile = file;
    return api::kOk;
}

// Reads one header copy and reports its state in two ways: the result says whether reading worked,
// and valid says whether the content holds up. A damaged or missing copy still returns kOk with
// valid false, so that callers can go on to the other copy. They must look at both values.
Result HeaderManager::ReadRaw(HeaderId id, Header* out, bool& valid) {
    valid = false;
    if (m_pFile == nullptr || out == nullptr || (id != kHeader0 && id != kHeader1)) {
        VHDX_FAIL(api::kErrInvalid);
    }
    uint64_t offset = m_sHeadersAllocationInfo[id];
    if (offset % (64 * kKiB) != 0) {
        VHDX_FAIL(api::kErrInvalid);
    }
    Result r = ReadAll(m_pFile, offset, out, sizeof(*out));
    if (r == kErrDamaged) {
        // A file cut before this header: the copy is simply not there.
        std::memset(out, 0, sizeof(*out));
        return api::kOk;
    }
    if (r != api::kOk) {
        VHDX_FAIL(r);
    }
    // Conversion comes before the check because IsValid compares host-order fields.
    CorrectEndianes(*out);
    valid = IsValid(*out);
    return api::kOk;
}

Result HeaderManager::ReadSpecifiedHeader(HeaderId id, Header* out, bool& valid) {
    return ReadRaw(id, out, valid);
}

// Reads both copies and hands out the current one, the valid copy with the higher sequence number.
// One damaged copy is tolerated; with neither valid the image counts as damaged. out is filled
// after the choice is made, so it stays untouched on failure.
Result HeaderManager::ReadActiveHeader(Header* out) {
    if (out == nullptr) {
        VHDX_FAIL(api::kErrInvalid);
    }
    auto* copies = static_cast<Header*>(m_pMemMgr->Malloc(2 * sizeof(Header), 0));
    if (copies == nullptr) {
        VHDX_FAIL(api::kErrNoMemory);
    }
    bool valid[2] = {false, false};
    Result r = ReadRaw(kHeader0, &copies[0], valid[0]);
    if (r == api::kOk) {
        r = ReadRaw(kHeader1, &copies[1], valid[1]);
    }
    if (r == api::kOk) {
        int pick = -1;
        if (valid[0] && valid[1]) {
            // With sequence numbers 8 and 7 copy 0 is taken, with 7 and 8 copy 1. Equal numbers
            // also give copy 1.
            pick = copies[0].sequenceNumber > copies[1].sequenceNumber ? 0 : 1;
        } else if (valid[0]) {
            pick = 0;
        } else if (valid[1]) {
            pick = 1;
        }
        if (pick < 0) {
            r = kErrDamaged;
        } else {
            std::memcpy(out, &copies[pick], sizeof(Header));
        }
    }
    m_pMemMgr->Free(copies);
    if (r != api::kOk) {
        VHDX_FAIL(r);
    }
    return api::kOk;
}

// Prepares a host-order header for writing by setting the fixed fields and then the checksum. The
// checksum must be the last step, since a field changed afterwards makes IsValid fail. WriteHeader
// therefore calls this again each time it changes the sequence number. A null header gives 0.
uint32_t HeaderManager::CorrectHeader(Header* header) const {
    if (header == nullptr) {
        return 0;
    }
    std::memset(header->reserved, 0, sizeof(header->reserved));
    header->signature = kHeaderSignature;
    header->logVersion = 0;
    header->version = kHeaderVersion;
    // Cleared before the copy is made, so the sum below runs over zeros in this field and needs no
    // skip range.
    header->checksum = 0;
    Header disk = *header;
    CorrectEndianes(disk);
    header->checksum = CalulateCrc32cCheckSumm(&disk, sizeof(disk), nullptr, 0, 0);
    return header->checksum;
}

// Writes the header as it stands, through a converted copy, and checks neither its signature nor
// its checksum. The callers take care of that: WriteSpecifiedHeader tests with IsValid, and
// WriteHeader runs CorrectHeader first.
Result HeaderManager::WriteRaw(HeaderId id, const Header& header) {
    uint64_t offset = m_sHeadersAllocationInfo[id];
    if (offset % (64 * kKiB) != 0) {
        VHDX_FAIL(api::kErrInvalid);
    }
    auto* disk = static_cast<Header*>(m_pMemMgr->Malloc(sizeof(Header), 0));
    if (disk == nullptr) {
        VHDX_FAIL(api::kErrNoMemory);
    }
    std::memcpy(disk, &header, sizeof(Header));
    CorrectEndianes(*disk);
    Result r = WriteAll(m_pFile, offset, disk, sizeof(Header));
    m_pMemMgr->Free(disk);
    if (r != api::kOk) {
        VHDX_FAIL(r);
    }
    return api::kOk;
}

// Overwrites one chosen copy without touching the sequence number or the checksum. The header must
// already be complete, for instance through CorrectHeader, or it is refused. Which copy is current
// afterwards depends on the sequence number the caller put in.
Result HeaderManager::WriteSpecifiedHeader(HeaderId id, Header* header) {
    if (m_pFile == nullptr || header == nullptr || (id != kHeader0 && id != kHeader1) ||
        !IsValid(*header)) {
        VHDX_FAIL(api::kErrInvalid);
    }
    Result r = WriteRaw(id, *header);
    if (r != api::kOk) {
        VHDX_FAIL(r);
    }
    return api::kOk;
}

// Updates both header copies one after the other, so that a valid copy remains if the work stops
// midway. The older or damaged slot is overwritten first; once it holds a complete, newer header,
// the other slot follows. On success the caller's header carries the sequence number and checksum
// of the second write. The create flag matters just when neither copy is valid: without it the
// call fails instead of starting afresh.
Result HeaderManager::WriteHeader(Header* header, bool create) {
    if (m_pFile == nullptr || header == nullptr) {
        VHDX_FAIL(api::kErrInvalid);
    }
    auto* copies = static_cast<Header*>(m_pMemMgr->Malloc(2 * sizeof(Header), 0));
    if (copies == nullptr) {
        VHDX_FAIL(api::kErrNoMemory);
    }
    bool valid[2] = {false, false};
    Result r = ReadRaw(kHeader0, &copies[0], valid[0]);
    if (r == api::kOk) {
        r = ReadRaw(kHeader1, &copies[1], valid[1]);
    }
    uint64_t seq[2] = {copies[0].sequenceNumber, copies[1].sequenceNumber};
    m_pMemMgr->Free(copies);
    if (r != api::kOk) {
        VHDX_FAIL(r);
    }
    // With no valid copy and create set, these starting values apply: slot 0 receives sequence
    // number 1 and slot 1 receives 2.
    uint64_t base = 0;
    HeaderId first = kHeader0;
    if (valid[0] && valid[1]) {
        // Numbers 5 in slot 0 and 6 in slot 1 give base 6 and slot 0 as first target. Slot 0 then
        // gets 7 and slot 1 gets 8, so slot 1 is current again at the end.
        base = seq[0] > seq[1] ? seq[0] : seq[1];
        first = seq[1] < seq[0] ? kHeader1 : kHeader0;
    } else if (valid[0] || valid[1]) {
        // The damaged slot goes first, so that the valid copy stays current
        // until a complete new one exists.
        int good = valid[0] ? 0 : 1;
        base = seq[good];
        first = good == 0 ? kHeader1 : kHeader0;
    } else if (!create) {
        VHDX_FAIL(kErrDamaged);
    }
    // Two increments follow. A base within two of the largest 64-bit value would wrap or leave no
    // room, and a wrapped number would make the new header look older than the old one.
    if (base > ~uint64_t{0} - 2) {
        VHDX_FAIL(kErrDamaged);
    }
    HeaderId second = first == kHeader0 ? kHeader1 : kHeader0;
    header->sequenceNumber = base + 1;
    CorrectHeader(header);
    r = WriteRaw(first, *header);
    if (r != api::kOk) {
        VHDX_FAIL(r);
    }
    // The second copy has to carry a higher number than the first, so that ReadActiveHeader finds
    // a clear order. A new number needs a new checksum.
    header->sequenceNumber = base + 2;
    CorrectHeader(header);
    r = WriteRaw(second, *header);
    if (r != api::kOk) {
        VHDX_FAIL(r);
    }
    return api::kOk;
}

Result HeaderManager::TryToRestore() {
    VHDX_FAIL(api::kErrNotSupported);
}

// Both copies are read even when there is no log, so a read error still reaches the caller. An
// invalid copy is printed as well, marked INVALID; for a copy missing from a short file its fields
// show as zeros.
Result HeaderManager::TraceInfo() {
    auto* h = static_cast<Header*>(m_pMemMgr->Malloc(sizeof(Header), 0));
    if (h == nullptr) {
        VHDX_FAIL(api::kErrNoMemory);
    }
    for (uint32_t i = 0; i < 2; ++i) {
        bool valid = false;
        Result r = ReadRaw(static_cast<HeaderId>(i), h, valid);
        if (r != api::kOk) {
            m_pMemMgr->Free(h);
            VHDX_FAIL(r);
        }
        if (m_pLog == nullptr) {
            continue;
        }
        m_pLog->Trace(api::kLogInfo, 4, "Header[0x%x] - %s", i, valid ? "VALID" : "INVALID");
        m_pLog->Trace(api::kLogInfo, 4, " SequenceNum:                 0x%016llx",
                      static_cast<unsigned long long>(h->sequenceNumber));
        m_pLog->Trace(api::kLogInfo, 4, " checksumm:                   0x%08x", h->checksum);
        m_pLog->Trace(api::kLogInfo, 4, " FileWriteGuid:               %s",
                      GuidText(h->fileWriteGuid).text);
        m_pLog->Trace(api::kLogInfo, 4, " DataWriteGuid:               %s",
                      GuidText(h->dataWriteGuid).text);
        m_pLog->Trace(api::kLogInfo, 4, " LogGuid:                     %s",
                      GuidText(h->logGuid).text);
        m_pLog->Trace(api::kLogInfo, 4, " LogVersion:                  0x%08x",
                      static_cast<uint32_t>(h->logVersion));
        m_pLog->Trace(api::kLogInfo, 4, " Version:                     0x%08x",
                      static_cast<uint32_t>(h->version));
        m_pLog->Trace(api::kLogInfo, 4, " LogLength:                   0x%08x", h->logLength);
        m_pLog->Trace(api::kLogInfo, 4, " LogOffset:                   0x%016llx",
                      static_cast<unsigned long long>(h->logOffset));
    }
    m_pMemMgr->Free(h);
    return api::kOk;
}

// ---- region table in the file ------------------------------------------------

Result RegionTableManager::Init(IMultiPartFile* file, uint64_t tableOffset) {
    // A table must start on a 64 KiB boundary. Offset 0x30000 is accepted, 0x31000 is refused.
    if (file == nullptr || tableOffset % (64 * kKiB) != 0) {
        VHDX_FAIL(api::kErrInvalid);
    }
    m_pFile = file;
    m_tableOffset = tableOffset;
    return api::kOk;
}

// Returns the header in host order after testing its signature and entry count. The checksum is
// not compared here, because it covers the whole table; RegionTableProxy::Init does that with
// CalculateChecksummOverWholeTable. The bound on entryCount keeps later loops over the entries
// inside the table.
Result RegionTableManager::ReadRegionTableHeader(RegionTableHeader& out) {
    if (m_pFile == nullptr) {
        VHDX_FAIL(api::kErrInvalid);
    }
    Result r = ReadAll(m_pFile, m_tableOffset, &out, sizeof(out));
    if (r != api::kOk) {
        VHDX_FAIL(r);
    }
    CorrectEndianes(out);
    if (out.signature != kRegionTableSignature || out.entryCount > kRegionTableMaxEntries) {
        VHDX_FAIL(kErrDamaged);
    }
    return api::kOk;
}

Result RegionTableManager::ReadRegionTableEntry(uint32_t index, RegionTableEntry& out) {
    // The bound is the capacity of the format, not the number of entries in use. Loops that want
    // used entries take their limit from the header.
    if (index >= kRegionTableMaxEntries) {
        return api::kErrInvalid;
    }
    if (m_pFile == nullptr) {
        VHDX_FAIL(api::kErrInvalid);
    }
    // Entries are 32 bytes each and follow the table header directly, so entry 2 starts 64 bytes
    // after the end of the header.
    uint64_t at = m_tableOffset + sizeof(RegionTableHeader) + uint64_t{32} * index;
    Result r = ReadAll(m_pFile, at, &out, sizeof(out));
    if (r != api::kOk) {
        VHDX_FAIL(r);
    }
    CorrectEndianes(out);
    // A region has to begin and end on whole MiB, with neither value zero. The last test rejects
    // an offset so high that adding the length would wrap past 64 bits.
    if (!IsMiBMultiple(out.fileOffset) || !IsMiBMultiple(out.length) ||
        out.fileOffset > ~uint64_t{0} - out.length) {
        VHDX_FAIL(kErrDamaged);
    }
    return api::kOk;
}

// Writes one entry slot without touching the header, so the table's checksum no longer fits until
// the header is written again. RegionTableProxy::Flush does both in the needed order.
Result RegionTableManager::WriteRegionTableEntry(uint32_t index, const RegionTableEntry& entry) {
    if (index >= kRegionTableMaxEntries) {
        return api::kErrInvalid;
    }
    if (m_pFile == nullptr) {
        VHDX_FAIL(api::kErrInvalid);
    }
    RegionTableEntry disk = entry;
    CorrectEndianes(disk);
    uint64_t at = m_tableOffset + sizeof(RegionTableHeader) + uint64_t{32} * index;
    Result r = WriteAll(m_pFile, at, &disk, sizeof(disk));
    if (r != api::kOk) {
        VHDX_FAIL(r);
    }
    return api::kOk;
}

Result RegionTableManager::WriteRegionTableHeader(const RegionTableHeader& header) {
    if (m_pFile == nullptr || header.signature != kRegionTableSignature ||
        header.entryCount > kRegionTableMaxEntries) {
        VHDX_FAIL(api::kErrInvalid);
    }
    RegionTableHeader disk = header;
    CorrectEndianes(disk);
    Result r = WriteAll(m_pFile, m_tableOffset, &disk, sizeof(disk));
    if (r != api::kOk) {
        VHDX_FAIL(r);
    }
    return api::kOk;
}

// Takes the sum from the bytes in the file, not from the list in memory, so unused slots and
// leftovers of earlier entries count too. Whatever is meant to be covered must be written before
// this call, and the file must reach to the end of the table.
Result RegionTableManager::CalculateChecksummOverWholeTable(uint32_t& out) {
    if (m_pFile == nullptr) {
        VHDX_FAIL(api::kErrInvalid);
    }
    auto* table = static_cast<uint8_t*>(m_pMemMgr->Malloc(kRegionTableSize, 0));
    if (table == nullptr) {
        VHDX_FAIL(api::kErrNoMemory);
    }
    Result r = ReadAll(m_pFile, m_tableOffset, table, kRegionTableSize);
    if (r == api::kOk) {
        // The checksum field is the second 32-bit word of the table, bytes 4 to 7, and counts as
        // zeros. Whatever value it holds in the file has no influence on the result.
        out = CalulateCrc32cCheckSumm(table, kRegionTableSize, table + 4, 4, 0);
    }
    m_pMemMgr->Free(table);
    if (r != api::kOk) {
        VHDX_FAIL(r);
    }
    return api::kOk;
}

// Searches the file itself, reading entry after entry. A damaged entry in front of the one looked
// for ends the search with its error. When nothing matches, kErrNothing comes back and index keeps
// its old value.
Result RegionTableManager::LookupEntry(const GUID& guid, uint32_t& index) {
    RegionTableHeader header;
    Result r = ReadRegionTableHeader(header);
    if (r != api::kOk) {
        VHDX_FAIL(r);
    }
    for (uint32_t i = 0; i < header.entryCount; ++i) {
        RegionTableEntry entry;
        r = ReadRegionTableEntry(i, entry);
        if (r != api::kOk) {
            VHDX_FAIL(r);
        }
        if (GuidEqual(entry.guid, guid)) {
            index = i;
            return api::kOk;
        }
    }
    VHDX_FAIL(api::kErrNothing);
}

// Extends a file that ends before or inside the table, because the checksum needs the complete
// table and a short read would count as damage. A file that already reaches the table's end is
// left alone.
Result RegionTableManager::MakeWhole() {
    if (m_pFile == nullptr) {
        VHDX_FAIL(api::kErrInvalid);
    }
    uint64_t size = 0;
    Result r = m_pFile->GetSize(&size);
    const uint64_t end = m_tableOffset + kRegionTableSize;
    if (r == api::kOk && size < end) {
        // Zeroing starts at the end of the file, or at the start of the table if the file ends
        // before it. A file ending 1000 bytes into the table keeps those 1000 bytes and has the
        // rest filled.
        const uint64_t from = size > m_tableOffset ? size : m_tableOffset;
        r = m_pFile->Zero(from, static_cast<size_t>(end - from));
    }
    if (r != api::kOk) {
        VHDX_FAIL(r);
    }
    return api::kOk;
}

// ---- one region table in memory ----------------------------------------------

RegionTableProxy::~RegionTableProxy() {
    EmptyTable();
    delete m_pManager;
}

// A linear search comparing GUIDs. It returns the node itself, so the caller can change the entry
// in place; the pointer is good until the list is emptied.
RegionTableProxy::Node* RegionTableProxy::Find(const GUID& guid) const {
    for (Node* n = m_pHead; n != nullptr; n = n->next) {
        if (GuidEqual(n->entry.guid, guid)) {
            return n;
        }
    }
    return nullptr;
}

// Adds a copy of the entry at the head, so the list runs from newest to oldest. Reading a table
// with entries A, B, C gives the list C, B, A, and Flush writes slots in list order. Duplicates
// are not looked for here: Init and SetRegionLocation search first.
Result RegionTableProxy::PushFront(const RegionTableEntry& entry) {
    auto* node = static_cast<Node*>(m_pMemMgr->Malloc(sizeof(Node), 0));
    if (node == nullptr) {
        VHDX_FAIL(api::kErrNoMemory);
    }
    node->entry = entry;
    node->prev = nullptr;
    node->next = m_pHead;
    if (m_pHead != nullptr) {
        m_pHead->prev = node;
    } else {
        m_pTail = node;
    }
    m_pHead = node;
    ++m_count;
    return api::kOk;
}

// Starts over with an empty list and a new manager, then loads the table from the file unless it
// is being created. Loading checks the header, then the checksum over the whole table, and just
// then the single entries. If an entry fails, the list is emptied, so no partly loaded table is
// left behind.
Result RegionTableProxy::Init(IMultiPartFile* file, uint64_t tableOffset, bool create) {
    EmptyTable();
    delete m_pManager;
    m_pManager = api::MemNew<RegionTableManager>(m_pMemMgr, m_pMemMgr, m_pLog);
    if (m_pManager == nullptr) {
        VHDX_FAIL(api::kErrNoMemory);
    }
    Result r = m_pManager->Init(file, tableOffset);
    if (r != api::kOk) {
        VHDX_FAIL(r);
    }
    // A new table has nothing to read yet. The list stays empty, and the file is first touched by
    // Flush.
    if (create) {
        return api::kOk;
    }
    RegionTableHeader header;
    r = m_pManager->ReadRegionTableHeader(header);
    if (r != api::kOk) {
        VHDX_FAIL(r);
    }
    uint32_t crc = 0;
    r = m_pManager->CalculateChecksummOverWholeTable(crc);
    if (r != api::kOk) {
        VHDX_FAIL(r);
    }
    // Compared before an entry is used, so a corrupted table is refused as a whole.
    if (crc != header.checksum) {
        VHDX_FAIL(kErrDamaged);
    }
    for (uint32_t i = 0; i < header.entryCount; ++i) {
        RegionTableEntry entry;
        r = m_pManager->ReadRegionTableEntry(i, entry);
        if (r == api::kOk && Find(entry.guid) != nullptr) {
            r = kErrDamaged;  // which of the two would be meant?
        }
        if (r == api::kOk) {
            r = PushFront(entry);
        }
        if (r != api::kOk) {
            EmptyTable();
            VHDX_FAIL(r);
        }
    }
    return api::kOk;
}

Result RegionTableProxy::GetRegionLocation(const GUID& guid, RegionTableEntry& out) {
    Node* n = Find(guid);
    if (n == nullptr) {
        return api::kErrNothing;
    }
    out = n->entry;
    return api::kOk;
}

// Reports the full number of regions in count even if fewer fit into out. A first call with a null
// buffer gives the size for a second one. The order is that of the list, newest first, which
// RegionTableComposite relies on when it compares two tables.
Result RegionTableProxy::GetExistedRegionsTypes(GUID* out, uint32_t capacity, uint32_t& count) {
    count = m_count;
    if (out != nullptr) {
        uint32_t i = 0;
        for (Node* n = m_pHead; n != nullptr && i < capacity; n = n->next, ++i) {
            out[i] = n->entry.guid;
        }
    }
    return api::kOk;
}

// Changes the list in memory; nothing reaches the file before Flush. An existing region keeps its
// place in the list and takes the new offset, length and flags, while an unknown GUID becomes a
// new entry at the head.
Result RegionTableProxy::SetRegionLocation(const GUID& guid, const RegionTableEntry& entry) {
    if (!IsMiBMultiple(entry.fileOffset) || !IsMiBMultiple(entry.length)) {
        VHDX_FAIL(api::kErrInvalid);
    }
    Node* n = Find(guid);
    if (n != nullptr) {
        n->entry.fileOffset = entry.fileOffset;
        n->entry.length = entry.length;
        n->entry.flags = entry.flags & kRegionEntryRequired;
        return api::kOk;
    }
    // Applies to new regions alone, since the update above returned already. A fuller list could
    // not be written: WriteRegionTableHeader refuses a higher count.
    if (m_count >= kRegionTableMaxEntries) {
        VHDX_FAIL(api::kErrInvalid);
    }
    RegionTableEntry copy = entry;
    // The guid argument decides which region is stored, whatever GUID the entry carries.
    copy.guid = guid;
    Result r = PushFront(copy);
    if (r != api::kOk) {
        VHDX_FAIL(r);
    }
    return api::kOk;
}

// Frees the nodes and resets head, tail and count together, so the list can be filled again at
// once. The next pointer is read before the node is freed, and the manager stays in place.
Result RegionTableProxy::EmptyTable() {
    while (m_pHead != nullptr) {
        Node* next = m_pHead->next;
        m_pMemMgr->Free(m_pHead);
        m_pHead = next;
    }
    m_pTail = nullptr;
    m_count = 0;
    return api::kOk;
}

// Writes the list to the file in an order the checksum depends on. The table area is completed,
// the entries are written, then a header with the right count, and finally the same header with
// the sum over all that. An error stops the sequence where it occurs.
Result RegionTableProxy::Flush() {
    if (m_pManager == nullptr) {
        VHDX_FAIL(api::kErrInvalid);
    }
    Result made = m_pManager->MakeWhole();
    if (made != api::kOk) {
        VHDX_FAIL(made);
    }
    uint32_t i = 0;
    for (Node* n = m_pHead; n != nullptr; n = n->next, ++i) {
        Result r = m_pManager->WriteRegionTableEntry(i, n->entry);
        if (r != api::kOk) {
            VHDX_FAIL(r);
        }
    }
    // The checksum is still zero in this first write. The header has to be in the file already,
    // because its signature and count are covered by the sum that is read back next.
    RegionTableHeader header = {kRegionTableSignature, 0, m_count, 0};
    Result r = m_pManager->WriteRegionTableHeader(header);
    if (r == api::kOk) {
        r = m_pManager->CalculateChecksummOverWholeTable(header.checksum);
    }
    if (r == api::kOk) {
        // Writing the sum does not change it, as its own four bytes were left out of the
        // calculation.
        r = m_pManager->WriteRegionTableHeader(header);
    }
    if (r != api::kOk) {
        VHDX_FAIL(r);
    }
    return api::kOk;
}

Result RegionTableProxy::TraceInfo() {
    if (m_pLog == nullptr) {
        return api::kOk;
    }
    m_pLog->Trace(api::kLogInfo, 4, "Capacity:                     0x%08x", m_count);
    for (Node* n = m_pHead; n != nullptr; n = n->next) {
        m_pLog->Trace(api::kLogInfo, 4, "Region:                       %s",
                      GuidText(n->entry.guid).text);
        m_pLog->Trace(api::kLogInfo, 4, " flags:                       0x%08x", n->entry.flags);
        m_pLog->Trace(api::kLogInfo, 4, " offset:                      0x%016llx",
                      static_cast<unsigned long long>(n->entry.fileOffset));
        m_pLog->Trace(api::kLogInfo, 4, " length:                      0x%08x", n->entry.length);
    }
    return api::kOk;
}

// ---- both region tables --------------------------------------------------------

RegionTableComposite::RegionTableComposite(api::IMemoryManager* mm, api::ILog* log)
    : IRegionTableWrapper(mm, log) {
    // The references let the loop fill the member array itself. An allocation that fails leaves a
    // null pointer, which a constructor cannot report, so the methods below test the pointers
    // before use.
    for (RegionTableProxy*& t : m_pTables) {
        t = api::MemNew<RegionTableProxy>(mm, mm, log);
    }
}

RegionTableComposite::~RegionTableComposite() {
    for (RegionTableProxy* t : m_pTables) {
        delete t;
    }
}

// Prepares both tables from their fixed offsets and stops at the first failure. When an image is
// opened, both must therefore load, and one good table does not stand in for a damaged one.
Result RegionTableComposite::Init(IMultiPartFile* file, bool create) {
    const uint64_t offsets[2] = {kRegionTable1Offset, kRegionTable2Offset};
    for (int i = 0; i < 2; ++i) {
        if (m_pTables[i] == nullptr) {
            VHDX_FAIL(api::kErrInvalid);
        }
        Result r = m_pTables[i]->Init(file, offsets[i], create);
        if (r != api::kOk) {
            VHDX_FAIL(r);
        }
    }
    return api::kOk;
}

// Asks both tables and demands the same answer. A region missing from either one is reported as
// not present, while one with differing entries counts as damage. out is set after the comparison
// has succeeded.
Result RegionTableComposite::GetRegionLocation(const GUID& guid, RegionTableEntry& out) {
    if (m_pTables[0] == nullptr || m_pTables[1] == nullptr) {
        VHDX_FAIL(api::kErrInvalid);
    }
    RegionTableEntry a;
    RegionTableEntry b;
    Result r = m_pTables[0]->GetRegionLocation(guid, a);
    if (r == api::kOk) {
        r = m_pTables[1]->GetRegionLocation(guid, b);
    }
    if (r != api::kOk) {
        return r;  // not present is an answer, not a fault
    }
    // Compares complete entries: GUID, offset, length and flags alike must match.
    if (std::memcmp(&a, &b, sizeof(a)) != 0) {
        VHDX_FAIL(kErrDamaged);
    }
    out = a;
    return api::kOk;
}

// Compares the two tables while listing them, first by number of regions and then GUID by GUID. As
// the comparison goes by position, the tables must list their regions in the same order.
// SetRegionLocation keeps it so by applying the same change to both.
Result RegionTableComposite::GetExistedRegionsTypes(GUID* out, uint32_t capacity, uint32_t& count) {
    if (m_pTables[0] == nullptr || m_pTables[1] == nullptr) {
        VHDX_FAIL(api::kErrInvalid);
    }
    uint32_t a = 0;
    uint32_t b = 0;
    m_pTables[0]->GetExistedRegionsTypes(nullptr, 0, a);
    m_pTables[1]->GetExistedRegionsTypes(nullptr, 0, b);
    if (a != b) {
        VHDX_FAIL(kErrDamaged);
    }
    if (out != nullptr && capacity != 0) {
        // Limits the copy to what fits. With 5 regions and room for 3, three GUIDs are copied and
        // compared, while count still reports 5.
        uint32_t n = a < capacity ? a : capacity;
        auto* other = static_cast<GUID*>(m_pMemMgr->Malloc(sizeof(GUID) * n, 0));
        if (other == nullptr) {
            VHDX_FAIL(api::kErrNoMemory);
        }
        uint32_t ignored = 0;
        m_pTables[0]->GetExistedRegionsTypes(out, n, ignored);
        m_pTables[1]->GetExistedRegionsTypes(other, n, ignored);
        bool same = std::memcmp(out, other, sizeof(GUID) * n) == 0;
        m_pMemMgr->Free(other);
        if (!same) {
            VHDX_FAIL(kErrDamaged);
        }
    }
    count = a;
    return api::kOk;
}

// Applies one change to both tables in turn, which keeps their content and order alike. Both lists
// stay in memory until Flush.
Result RegionTableComposite::SetRegionLocation(const GUID& guid, const RegionTableEntry& entry) {
    for (RegionTableProxy* t : m_pTables) {
        if (t == nullptr) {
            VHDX_FAIL(api::kErrInvalid);
        }
        Result r = t->SetRegionLocation(guid, entry);
        if (r != api::kOk) {
            VHDX_FAIL(r);
        }
    }
    return api::kOk;
}

Result RegionTableComposite::EmptyTable() {
    for (RegionTableProxy* t : m_pTables) {
        if (t == nullptr) {
            VHDX_FAIL(api::kErrInvalid);
        }
        t->EmptyTable();
    }
    return api::kOk;
}

// Finishes the first table, checksum included, before the second one is started.
Result RegionTableComposite::Flush() {
    for (RegionTableProxy* t : m_pTables) {
        if (t == nullptr) {
            VHDX_FAIL(api::kErrInvalid);
        }
        Result r = t->Flush();
        if (r != api::kOk) {
            VHDX_FAIL(r);
        }
    }
    return api::kOk;
}

Result RegionTableComposite::TraceInfo() {
    for (uint32_t i = 0; i < 2; ++i) {
        if (m_pLog != nullptr) {
            m_pLog->Trace(api::kLogInfo, 4, "Region table[0x%x]:", i);
        }
        if (m_pTables[i] == nullptr) {
            if (m_pLog != nullptr) {
                m_pLog->Trace(api::kLogInfo, 4, "UNDEFINED!");
            }
            continue;
        }
        // A table that cannot be traced is reported, and the loop goes on, so the other one still
        // appears in the log.
        if (m_pTables[i]->TraceInfo() != api::kOk) {
            Report(api::kErrInvalid, kSource, __LINE__);
        }
    }
    return api::kOk;
}

// ---- in-memory allocator -------------------------------------------------------

AbstractAllocator::~AbstractAllocator() {
    Clear();
}

// Sets the span that ranges may lie in and refuses one whose end would wrap past 64 bits. That
// makes m_base + m_size in Allocate free of overflow. Ranges already in the list are kept, which
// is why MetadataManager::Init calls Clear first.
Result AbstractAllocator::Init(uint64_t base, uint64_t size) {
    if (size == 0 || base > ~uint64_t{0} - size) {
        VHDX_FAIL(api::kErrInvalid);
    }
    m_base = base;
    m_size = size;
    return api::kOk;
}

// Tells how range B lies relative to range A: 2 for before it, 1 for after it, 0 for an overlap
// and 3 if either is empty. With A at 100 and length 50, a B of length 40 at 60 ends just at A's
// start and gives 2. A B at 150 gives 1, and one at 149 gives 0.
uint32_t AbstractAllocator::CalculateMutualOrientation(uint64_t startA, uint64_t lengthA,
                                                       uint64_t startB, uint64_t lengthB) {
    if (lengthA == 0 || lengthB == 0) {
        return 3;
    }
    // Written so that no sum can wrap: B ends at or before A's start ...
    if (startB <= startA && lengthB <= startA - startB) {
        return 2;
    }
    // ... or starts at or after A's end.
    if (startB >= startA && startB - startA >= lengthA) {
        return 1;
    }
    return 0;
}

// Adds a range at its place by start offset, without testing it. The list must stay sorted because
// Allocate takes the space between neighbours as free. Callers make sure that the range is inside
// the span and overlaps nothing.
Result AbstractAllocator::Insert(uint64_t start, uint64_t length) {
    auto* range = static_cast<Range*>(m_pMemMgr->Malloc(sizeof(Range), 0));
    if (range == nullptr) {
        VHDX_FAIL(api::kErrNoMemory);
    }
    range->start = start;
    range->length = length;
    // Walks along the links rather than the nodes, so inserting at the head, in the middle or at
    // the end is one and the same operation.
    Range** at = &m_pFirst;
    while (*at != nullptr && (*at)->start < start) {
        at = &(*at)->next;
    }
    range->next = *at;
    *at = range;
    return api::kOk;
}

// Claims a fixed range, such as the metadata table or an item found in an opened image. An empty
// range, one reaching outside the span or one that overlaps a claimed range is refused. Neighbours
// that merely touch are accepted.
Result AbstractAllocator::ReserveSubarea(uint64_t start, uint64_t length) {
    // Subtractions in this order cannot wrap, since start and length are bounded first. In a span
    // of 1000 from base 0, a length of 200 is accepted up to start 800 and refused from 801.
    if (m_size == 0 || length == 0 || start < m_base || length > m_size ||
        start - m_base > m_size - length) {
        VHDX_FAIL(api::kErrInvalid);
    }
    for (Range* r = m_pFirst; r != nullptr; r = r->next) {
        if (CalculateMutualOrientation(r->start, r->length, start, length) == 0) {
            VHDX_FAIL(api::kErrInvalid);
        }
    }
    Result res = Insert(start, length);
    if (res != api::kOk) {
        VHDX_FAIL(res);
    }
    return api::kOk;
}

// Takes the first gap that is large enough and claims it. Gaps are sought after each existing
// range, and a gap before the first range is not considered. MetadataManager reserves the table at
// the base, so no such gap arises there. The zero flag has no effect, because only bookkeeping
// happens here.
Result AbstractAllocator::Allocate(uint64_t size, uint64_t& offset, bool /*zero*/) {
    if (m_size == 0 || size == 0) {
        VHDX_FAIL(api::kErrInvalid);
    }
    uint64_t at = 0;
    bool found = false;
    const uint64_t end = m_base + m_size;
    if (m_pFirst == nullptr) {
        found = size <= m_size;
        at = m_base;
    } else {
        for (Range* r = m_pFirst; r != nullptr && !found; r = r->next) {
            uint64_t gapStart = r->start + r->length;
            // The last range is followed by the end of the span. With 0 to 100 and 150 to 200
            // taken out of 1000, a request for 50 gets offset 100, while one for 60 does not fit
            // there and gets 200.
            uint64_t gapEnd = r->next != nullptr ? r->next->start : end;
            if (gapEnd >= gapStart && gapEnd - gapStart >= size) {
                found = true;
                at = gapStart;
            }
        }
    }
    if (!found) {
        VHDX_FAIL(api::kErrInvalid);
    }
    Result r = Insert(at, size);
    if (r != api::kOk) {
        VHDX_FAIL(r);
    }
    offset = at;
    return api::kOk;
}

// Finds the range by its start alone and releases all of it; the size is not used. Ranges are not
// empty and do not overlap, so a start names one range at most. An offset inside a range does not
// match and is an error.
Result AbstractAllocator::Free(uint64_t offset, uint64_t /*size*/) {
    for (Range** at = &m_pFirst; *at != nullptr; at = &(*at)->next) {
        if ((*at)->start == offset) {
            Range* gone = *at;
            *at = gone->next;
            m_pMemMgr->Free(gone);
            return api::kOk;
        }
    }
    VHDX_FAIL(api::kErrInvalid);
}

// Releases the bookkeeping but keeps base and size, so the allocator is ready for new ranges
// without another Init.
void AbstractAllocator::Clear() {
    while (m_pFirst != nullptr) {
        Range* next = m_pFirst->next;
        m_pMemMgr->Free(m_pFirst);
        m_pFirst = next;
    }
}

// ---- space at the end of the file ------------------------------------------------

Result FileAllocator::Init(IMultiPartFile* file, IMultiPartFile* sizeFile) {
    if (file == nullptr) {
        VHDX_FAIL(api::kErrInvalid);
    }
    m_pFile = file;
    // Without a separate file for the size, the data file plays both parts. Allocate grows
    // m_pSizeFile and writes its zeros through m_pFile.
    m_pSizeFile = sizeFile != nullptr ? sizeFile : file;
    return api::kOk;
}

// Hands out space by making the file longer. The old size becomes the offset of the new space: a
// file of 4 MiB asked for 1 MiB returns offset 4 MiB and ends up 5 MiB long. Requests must be
// whole MiB, which keeps the file size a multiple of 1 MiB from one call to the next.
Result FileAllocator::Allocate(uint64_t size, uint64_t& offset, bool zero) {
    if (m_pFile == nullptr || size == 0 || size % kMiB != 0) {
        VHDX_FAIL(api::kErrInvalid);
    }
    uint64_t current = 0;
    Result r = m_pSizeFile->GetSize(&current);
    if (r != api::kOk) {
        VHDX_FAIL(r);
    }
    // A size off the 1 MiB grid would give an offset that a region entry cannot hold. The second
    // test stops the new size from wrapping past 64 bits.
    if (current % kMiB != 0 || current > ~uint64_t{0} - size) {
        VHDX_FAIL(kErrDamaged);
    }
    // The new size is flushed before the offset is handed out, so a caller does not get space
    // whose file size is still pending.
    r = m_pSizeFile->SetSize(current + size);
    if (r == api::kOk) {
        r = m_pSizeFile->Flush(0);
    }
    if (r != api::kOk) {
        VHDX_FAIL(r);
    }
    offset = current;
    if (zero) {
        static const uint8_t kZeros[8192] = {};
        for (uint64_t done = 0; done < size; done += sizeof(kZeros)) {
            // Writes 8192 zeros at a time, so 1 MiB takes 128 writes. The last piece is cut if the
            // size is not a multiple of the buffer.
            uint64_t n = size - done < sizeof(kZeros) ? size - done : sizeof(kZeros);
            r = WriteAll(m_pFile, current + done, kZeros, static_cast<size_t>(n));
            if (r != api::kOk) {
                VHDX_FAIL(r);
            }
        }
    }
    return api::kOk;
}

// Space taken from the end of the file is not given back, and the file keeps its length. The call
// succeeds once Init has been done, so the caller can treat this allocator like the other one.
Result FileAllocator::Free(uint64_t /*offset*/, uint64_t /*size*/) {
    if (m_pFile == nullptr) {
        VHDX_FAIL(api::kErrInvalid);
    }
    return api::kOk;
}

// ---- metadata region --------------------------------------------------------------

bool GetMetadataPropperties(api::IMemoryManager* /*mm*/, const GUID& item,
                            MetadataProperties& props) {
    struct Known {
        const GUID* guid;
        MetadataProperties props;
    };
    // Lists the items this code understands. By the VHDX format, the file parameters and the
    // parent locator describe the file, while the other four describe the virtual disk, hence the
    // differing middle flag. An item missing here cannot be created by WriteMetadata.
    static const Known kKnown[] = {
        {&METADATA_TBL_ENTRY_GUID_FILE_PARAMS, {false, false, true}},
        {&METADATA_TBL_ENTRY_GUID_VDISK_SIZE, {false, true, true}},
        {&METADATA_TBL_ENTRY_GUID_PAGE83_DATA, {false, true, true}},
        {&METADATA_TBL_ENTRY_GUID_LOG_SECT_SIZE, {false, true, true}},
        {&METADATA_TBL_ENTRY_GUID_PHYS_SECT_SIZE, {false, true, true}},
        {&METADATA_TBL_ENTRY_GUID_PARENT_LOCATOR, {false, false, true}},
    };
    for (const Known& k : kKnown) {
        if (GuidEqual(*k.guid, item)) {
            props = k.props;
            return true;
        }
    }
    return false;
}

MetadataManager::MetadataManager(api::IMemoryManager* mm, api::ILog* log)
    : ImBase(mm, log), m_allocator(mm, log) {}

// Tests one host-order entry for its flags and its place in the region; reading and writing
// entries both pass through here. A known item must agree on the user and virtual-disk flags. An
// unknown one is accepted unless marked required, since software that does not know a required
// item must not go on. The end of the item is computed in 64 bits, so a large 32-bit offset plus a
// length cannot wrap round to a small number.
bool MetadataManager::Validate(const MetadataTableEntry& entry) {
    MetadataProperties props = {};
    if (GetMetadataPropperties(m_pMemMgr, entry.itemId, props)) {
        if (((entry.flags & kMetadataFlagUser) != 0) != props.isUser ||
            ((entry.flags & kMetadataFlagVirtualDisk) != 0) != props.isVirtualDisk) {
            return false;
        }
    } else if ((entry.flags & kMetadataFlagRequired) != 0) {
        return false;
    }
    // The item must lie inside the region, after the table.
    return entry.length <= kMetadataMaxItemLength && entry.offset >= kMetadataTableSize &&
           uint64_t{entry.offset} + entry.length <= kMetadataRegionSize;
}

// Binds the manager to the region and rebuilds the allocator from the table, so that free space is
// known before the first write. The table area is reserved first and then each item listed.
// Overlapping items thus make the image count as faulty, because the second reservation is
// refused. If an entry fails, the allocator is cleared.
Result MetadataManager::Init(IMultiPartFile* file, uint64_t regionOffset, bool create) {
    if (file == nullptr || !IsMiBMultiple(regionOffset)) {
        VHDX_FAIL(api::kErrInvalid);
    }
    m_pFile = file;
    m_regionOffset = regionOffset;
    Result r = api::kOk;
    if (create) {
        // A new table starts as a zeroed header with the signature and an entry count of 0. It has
        // to be in the file before the count is read below, which then finds no entries.
        MetadataTableHeader header = {};
        std::memcpy(header.signature, kMetadataSignature, sizeof(header.signature));
        r = SetTableHeader(header);
        if (r != api::kOk) {
            VHDX_FAIL(r);
        }
    }
    // Ranges from an earlier Init would collide with the new reservations.
    m_allocator.Clear();
    r = m_allocator.Init(0, kMetadataRegionSize);
    if (r == api::kOk) {
        r = m_allocator.ReserveSubarea(0, kMetadataTableSize);
    }
    if (r != api::kOk) {
        VHDX_FAIL(r);
    }
    uint16_t count = 0;
    r = GetTableCapacity(count);
    if (r != api::kOk) {
        VHDX_FAIL(r);
    }
    // A known item listed twice would be read from the first entry and
    // written through it, leaving the other one behind.
    for (uint16_t i = 0; i < count; ++i) {
        MetadataTableEntry entry;
        r = ReadTableEntry(i, entry);
        MetadataProperties props = {};
        bool found = false;
        uint16_t first = 0;
        if (r == api::kOk && GetMetadataPropperties(m_pMemMgr, entry.itemId, props)) {
            r = LookupTableEntryByMetadataType(entry.itemId, first, found);
            // The lookup returns the first match. For a known item listed at 1 and 4, the pass for
            // 4 finds 1 and stops. Unknown items are not compared in this way.
            if (r == api::kOk && first != i) {
                r = kErrDamaged;
            }
        }
        if (r == api::kOk) {
            r = m_allocator.ReserveSubarea(entry.offset, entry.length);
        }
        if (r != api::kOk) {
            m_allocator.Clear();
            VHDX_FAIL(r);
        }
    }
    return api::kOk;
}

// Reads the header afresh from the file on each call and tests signature and count. The count must
// stay below kMetadataMaxEntries, because the header takes the first entry-sized slot of the
// table.
Result MetadataManager::GetTableHeader(MetadataTableHeader& out) {
    if (m_pFile == nullptr) {
        VHDX_FAIL(api::kErrInvalid);
    }
    Result r = ReadAll(m_pFile, m_regionOffset, &out, sizeof(out));
    if (r != api::kOk) {
        VHDX_FAIL(r);
    }
    CorrectEndianes(out);
    if (std::memcmp(out.signature, kMetadataSignature, sizeof(out.signature)) != 0 ||
        out.entryCount >= kMetadataMaxEntries) {
        VHDX_FAIL(kErrDamaged);
    }
    return api::kOk;
}

// Applies the same limits as GetTableHeader, so a header that could not be read back is not
// written. The count it carries decides which entries exist, so it is written after the entries it
// takes in.
Result MetadataManager::SetTableHeader(const MetadataTableHeader& header) {
    if (m_pFile == nullptr ||
        std::memcmp(header.signature, kMetadataSignature, sizeof(header.signature)) != 0 ||
        header.entryCount >= kMetadataMaxEntries) {
        VHDX_FAIL(api::kErrInvalid);
    }
    MetadataTableHeader disk = header;
    CorrectEndianes(disk);
    Result r = WriteAll(m_pFile, m_regionOffset, &disk, sizeof(disk));
    if (r != api::kOk) {
        VHDX_FAIL(r);
    }
    return api::kOk;
}

Result MetadataManager::GetTableCapacity(uint16_t& out) {
    MetadataTableHeader header;
    Result r = GetTableHeader(header);
    if (r != api::kOk) {
        VHDX_FAIL(r);
    }
    out = header.entryCount;
    return api::kOk;
}

// Returns an entry that exists by the current count and has passed Validate. Callers can therefore
// use its offset and length for file access without further bounds checks. The count comes from
// the file each time, not from a cached value.
Result MetadataManager::ReadTableEntry(uint16_t index, MetadataTableEntry& out) {
    uint16_t count = 0;
    Result r = GetTableCapacity(count);
    if (r != api::kOk) {
        VHDX_FAIL(r);
    }
    if (index >= count) {
        VHDX_FAIL(api::kErrInvalid);
    }
    uint64_t at = m_regionOffset + sizeof(MetadataTableHeader) + uint64_t{32} * index;
    r = ReadAll(m_pFile, at, &out, sizeof(out));
    if (r != api::kOk) {
        VHDX_FAIL(r);
    }
    CorrectEndianes(out);
    if (!Validate(out)) {
        VHDX_FAIL(kErrDamaged);
    }
    return api::kOk;
}

// Writes a slot in use or the one right behind the last. It does not change the count;
// AppendTableEntry does that for a new slot.
Result MetadataManager::WriteTableEntry(uint16_t index, const MetadataTableEntry& entry) {
    uint16_t count = 0;
    Result r = GetTableCapacity(count);
    if (r != api::kOk) {
        VHDX_FAIL(r);
    }
    // With 3 entries, index 3 is allowed as the place for an append, while 4 would leave a hole.
    // The last test keeps the count after an append below kMetadataMaxEntries, which
    // GetTableHeader insists on.
    if (!Validate(entry) || index > count || index >= kMetadataMaxEntries - 1) {
        VHDX_FAIL(api::kErrInvalid);
    }
    MetadataTableEntry disk = entry;
    CorrectEndianes(disk);
    uint64_t at = m_regionOffset + sizeof(MetadataTableHeader) + uint64_t{32} * index;
    r = WriteAll(m_pFile, at, &disk, sizeof(disk));
    if (r != api::kOk) {
        VHDX_FAIL(r);
    }
    return api::kOk;
}

// Writes the entry first and raises the count second. If the second step fails, the file still
// holds the old count and the new slot is not seen by readers.
Result MetadataManager::AppendTableEntry(const MetadataTableEntry& entry) {
    MetadataTableHeader header;
    Result r = GetTableHeader(header);
    if (r == api::kOk) {
        r = WriteTableEntry(header.entryCount, entry);
    }
    if (r == api::kOk) {
        ++header.entryCount;
        r = SetTableHeader(header);
    }
    if (r != api::kOk) {
        VHDX_FAIL(r);
    }
    return api::kOk;
}

// Searches from the start and returns the first match. An absent item is not an error: the result
// is kOk with found false and index unchanged. An entry that fails its check ends the search, even
// if the wanted item would come later.
Result MetadataManager::LookupTableEntryByMetadataType(const GUID& item, uint16_t& index,
                                                       bool& found) {
    found = false;
    uint16_t count = 0;
    Result r = GetTableCapacity(count);
    if (r != api::kOk) {
        VHDX_FAIL(r);
    }
    for (uint16_t i = 0; i < count; ++i) {
        MetadataTableEntry entry;
        r = ReadTableEntry(i, entry);
        if (r != api::kOk) {
            VHDX_FAIL(r);
        }
        if (GuidEqual(entry.itemId, item)) {
            index = i;
            found = true;
            return api::kOk;
        }
    }
    return api::kOk;
}

// Lets a caller size the buffer for ReadMetadata. An absent item returns kErrNothing without a
// report, as callers may ask for optional items.
Result MetadataManager::GetMetadataLength(const GUID& item, uint32_t& length) {
    uint16_t index = 0;
    bool found = false;
    MetadataTableEntry entry;
    Result r = LookupTableEntryByMetadataType(item, index, found);
    if (r == api::kOk && !found) {
        return api::kErrNothing;
    }
    if (r == api::kOk) {
        r = ReadTableEntry(index, entry);
    }
    if (r != api::kOk) {
        VHDX_FAIL(r);
    }
    length = entry.length;
    return api::kOk;
}

// Copies an item into the caller's buffer as it lies on disk, with no byte-order conversion. A
// buffer smaller than the item is refused, not filled in part. length is set on success alone.
Result MetadataManager::ReadMetadata(const GUID& item, void* buffer, uint32_t capacity,
                                     uint32_t& length) {
    if (buffer == nullptr || capacity == 0) {
        VHDX_FAIL(api::kErrInvalid);
    }
    uint16_t index = 0;
    bool found = false;
    MetadataTableEntry entry;
    Result r = LookupTableEntryByMetadataType(item, index, found);
    if (r == api::kOk && !found) {
        return api::kErrNothing;
    }
    if (r == api::kOk) {
        r = ReadTableEntry(index, entry);
    }
    if (r != api::kOk) {
        VHDX_FAIL(r);
    }
    if (capacity < entry.length) {
        VHDX_FAIL(api::kErrInvalid);
    }
    r = ReadAll(m_pFile, m_regionOffset + entry.offset, buffer, entry.length);
    if (r != api::kOk) {
        VHDX_FAIL(r);
    }
    length = entry.length;
    return api::kOk;
}

// Stores an item, in place if its length is unchanged and otherwise in a newly allocated range.
// New items must be among those known to GetMetadataPropperties, because their flags come from
// there; an existing item may be of another kind. The data is written before the table entry, so
// an entry does not name a range that is still unwritten.
Result MetadataManager::WriteMetadata(const GUID& item, const void* data, size_t length) {
    if (m_pFile == nullptr || data == nullptr || length == 0) {
        VHDX_FAIL(api::kErrInvalid);
    }
    uint16_t index = 0;
    bool found = false;
    Result r = LookupTableEntryByMetadataType(item, index, found);
    MetadataTableEntry entry = {};
    if (r == api::kOk && found) {
        r = ReadTableEntry(index, entry);
    }
    if (r != api::kOk) {
        VHDX_FAIL(r);
    }
    // The entry already describes offset and length correctly, so neither the table nor the
    // allocator needs a change.
    if (found && entry.length == length) {
        r = WriteAll(m_pFile, m_regionOffset + entry.offset, data, length);
        if (r != api::kOk) {
            VHDX_FAIL(r);
        }
        return api::kOk;
    }
    MetadataProperties props = {};
    if (!found && !GetMetadataPropperties(m_pMemMgr, item, props)) {
        VHDX_FAIL(api::kErrInvalid);
    }
    // The old range is given up before the search, so the allocator can count its space and its
    // neighbouring gaps together. The failure path below claims it again.
    if (found) {
        r = m_allocator.Free(entry.offset, entry.length);
        if (r != api::kOk) {
            VHDX_FAIL(r);
        }
    }
    uint64_t offset = 0;
    r = m_allocator.Allocate(length, offset, false);
    bool allocated = r == api::kOk;
    // Table entries hold 32-bit offsets and lengths. Without this test the casts below would cut
    // off the upper part.
    if (r == api::kOk && (offset > 0xFFFFFFFFu || length > 0xFFFFFFFFu)) {
        r = api::kErrInvalid;
    }
    if (r == api::kOk) {
        r = WriteAll(m_pFile, m_regionOffset + offset, data, length);
    }
    if (r == api::kOk) {
        // Starts from the old entry, so an item that exists keeps its GUID and flags. For a new
        // item these are filled in below from the known properties.
        MetadataTableEntry updated = entry;
        updated.offset = static_cast<uint32_t>(offset);
        updated.length = static_cast<uint32_t>(length);
        if (found) {
            r = WriteTableEntry(index, updated);
        } else {
            updated.itemId = item;
            updated.flags = (props.isUser ? kMetadataFlagUser : 0) |
                            (props.isVirtualDisk ? kMetadataFlagVirtualDisk : 0) |
                            (props.isRequired ? kMetadataFlagRequired : 0);
            updated.reserved = 0;
            r = AppendTableEntry(updated);
        }
    }
    if (r != api::kOk) {
        // The table still names the old range: keep the allocator in step.
        if (allocated) {
            m_allocator.Free(offset, length);
        }
        // Comes after the new range has been freed. The two may overlap, and ReserveSubarea would
        // refuse the old range while the new one is still in the list.
        if (found) {
            m_allocator.ReserveSubarea(entry.offset, entry.length);
        }
        VHDX_FAIL(r);
    }
    return api::kOk;
}

// Takes an item out of the table and frees its range; the item's bytes stay in the region. An
// absent item is kOk with removed false, so the caller can tell "nothing to do" from "done". The
// order of the remaining entries is kept.
Result MetadataManager::RemoveMetadata(const GUID& item, bool& removed) {
    removed = false;
    uint16_t index = 0;
    bool found = false;
    Result r = LookupTableEntryByMetadataType(item, index, found);
    if (r != api::kOk) {
        VHDX_FAIL(r);
    }
    if (!found) {
        return api::kOk;
    }
    MetadataTableHeader header;
    MetadataTableEntry gone;
    r = GetTableHeader(header);
    if (r == api::kOk) {
        r = ReadTableEntry(index, gone);
    }
    // Closes the gap by moving later entries down one slot. Removing index 1 of 4 copies entry 2
    // to slot 1 and entry 3 to slot 2. Slot 3 keeps its old bytes, but the lowered count puts it
    // out of use.
    for (uint32_t i = index; r == api::kOk && i + 1u < header.entryCount; ++i) {
        MetadataTableEntry next;
        r = ReadTableEntry(static_cast<uint16_t>(i + 1), next);
        if (r == api::kOk) {
            r = WriteTableEntry(static_cast<uint16_t>(i), next);
        }
    }
    if (r == api::kOk) {
        --header.entryCount;
        r = SetTableHeader(header);
    }
    if (r == api::kOk) {
        // The range is freed after the table has stopped naming it, so a later allocation cannot
        // take space that an entry still points to.
        r = m_allocator.Free(gone.offset, gone.length);
    }
    if (r != api::kOk) {
        VHDX_FAIL(r);
    }
    removed = true;
    return api::kOk;
}

// Prints one item decoded by its kind. m_pLog must not be null here, which TraceInfo makes sure
// of, and the entry must have passed ReadTableEntry, as its length and offset are used unchecked.
// Bad content is reported and ends the output for this item alone.
void MetadataManager::TraceItem(const MetadataTableEntry& entry) {
    // The extra byte keeps the request above zero for an empty item.
    auto* item = static_cast<uint8_t*>(m_pMemMgr->Malloc(entry.length + 1u, 1));
    if (item == nullptr) {
        Report(api::kErrNoMemory, kSource, __LINE__);
        return;
    }
    uint32_t length = entry.length;
    Result r = entry.length != 0 ? ReadAll(m_pFile, m_regionOffset + entry.offset, item, length)
                                 : api::kOk;
    if (r != api::kOk) {
        Report(r, kSource, __LINE__);
        m_pMemMgr->Free(item);
        return;
    }
    const GUID& id = entry.itemId;
    // Reads a little-endian 32-bit value at a byte offset. memcpy avoids an unaligned access; the
    // caller has to check the length first.
    auto u32 = [item](size_t at) {
        uint32_t v = 0;
        std::memcpy(&v, item + at, 4);
        detail::Le(v);
        return v;
    };
    if (GuidEqual(id, METADATA_TBL_ENTRY_GUID_FILE_PARAMS)) {
        uint32_t block = length == 8 ? u32(0) : 0;
        // A block size must be a power of two from 1 MiB to 256 MiB. The last test clears the
        // lowest set bit: 0x200000 leaves 0 and passes, 0x300000 leaves 0x200000 and is refused.
        if (length != 8 || block < 0x100000 || block > 0x10000000 || (block & (block - 1)) != 0) {
            Report(kErrDamaged, kSource, __LINE__);
        } else {
            m_pLog->Trace(api::kLogInfo, 4, "  File parameters metadata:");
            m_pLog->Trace(api::kLogInfo, 4, "  blocksize:                  0x%08x", block);
            m_pLog->Trace(api::kLogInfo, 4, "  flags:                      0x%08x", u32(4));
        }
    } else if (GuidEqual(id, METADATA_TBL_ENTRY_GUID_VDISK_SIZE)) {
        MetadataItemDiskSize size = {};
        if (length == 8) {
            std::memcpy(&size, item, 8);
            CorrectEndianes(size);
        }
        // The upper limit is 64 TiB, the largest virtual disk the format allows. The size must be
        // a multiple of 512, which disks with 4096-byte sectors meet as well.
        if (length != 8 || size.virtualDiskSize > 0x400000000000ull ||
            size.virtualDiskSize % 512 != 0) {
            Report(kErrDamaged, kSource, __LINE__);
        } else {
            m_pLog->Trace(api::kLogInfo, 4, "  Disk size metadata:");
            m_pLog->Trace(api::kLogInfo, 4, "  DiskSize:                   0x%016llx",
                          static_cast<unsigned long long>(size.virtualDiskSize));
        }
    } else if (GuidEqual(id, METADATA_TBL_ENTRY_GUID_LOG_SECT_SIZE) ||
               GuidEqual(id, METADATA_TBL_ENTRY_GUID_PHYS_SECT_SIZE)) {
        bool logical = GuidEqual(id, METADATA_TBL_ENTRY_GUID_LOG_SECT_SIZE);
        // A wrong length turns into sector size 0, so the single test below catches both kinds of
        // error.
        uint32_t sector = length == 4 ? u32(0) : 0;
        if (sector != 512 && sector != 4096) {
            Report(kErrDamaged, kSource, __LINE__);
        } else {
            m_pLog->Trace(
                api::kLogInfo, 4,
                logical ? "  Logical sector size metadata:" : "  Physical sector size metadata:");
            m_pLog->Trace(api::kLogInfo, 4, "  SectorSize:                 0x%08x", sector);
        }
    } else if (GuidEqual(id, METADATA_TBL_ENTRY_GUID_PAGE83_DATA)) {
        if (length != 16) {
            Report(kErrDamaged, kSource, __LINE__);
        } else {
            MetadataItemPage83Data page = {};
            std::memcpy(&page, item, 16);
            CorrectEndianes(page);
            m_pLog->Trace(api::kLogInfo, 4, "  Scsi page 83 metadata:");
            m_pLog->Trace(api::kLogInfo, 4, "  Uuid:                       %s",
                          GuidText(page.pageId).text);
        }
    } else if (GuidEqual(id, METADATA_TBL_ENTRY_GUID_PARENT_LOCATOR)) {
        // Both objects live for this branch alone. The adapter works on the cache through a
        // pointer, so the cache is declared first and destroyed last.
        ParentLocatorCache cache(m_pMemMgr, m_pLog);
        ParentLocatorAdapter adapter(m_pMemMgr, m_pLog);
        const char* self = m_pFile->GetPartPath(0);
        r = cache.Init(item, length);
        if (r == api::kOk) {
            r = adapter.Init(&cache, self != nullptr ? self : "");
        }
        char path[1024] = {};
        uint32_t needed = 0;
        bool tooSmall = false;
        GUID linkage = {};
        if (r == api::kOk) {
            r = adapter.GetParentPath(path, sizeof(path), needed, tooSmall);
        }
        // The adapter reports a path too long for the buffer as a success with tooSmall set. Here
        // that has to become an error, since path was not filled.
        if (r == api::kOk && tooSmall) {
            r = api::kErrInvalid;
        }
        if (r == api::kOk) {
            r = adapter.GetWriteGuid(linkage);
        }
        if (r != api::kOk) {
            Report(r, kSource, __LINE__);
        } else {
            m_pLog->Trace(api::kLogInfo, 4, "  Parent locator metadata:");
            m_pLog->Trace(api::kLogInfo, 4, "  Parent path:                %s", path);
            m_pLog->Trace(api::kLogInfo, 4, "  Modification ID:            %s",
                          GuidText(linkage).text);
        }
    } else {
        // Only the first bytes: a trace line has a bounded length.
        uint32_t shown = length < 256 ? length : 256;
        // Three characters for each of at most 256 bytes, and one for the terminator.
        char hex[256 * 3 + 1] = {};
        uint32_t n = DumpBytes(item, hex, shown, sizeof(hex) - 1);
        hex[n] = '\0';
        m_pLog->Trace(api::kLogInfo, 4, "  Unknown metadata length:    0x%08x", length);
        m_pLog->Trace(api::kLogInfo, 4, "  Unknown metadata bytesRead: 0x%08x", length);
        m_pLog->Trace(api::kLogInfo, 4, "  Unknown metadata:           %s", hex);
    }
    m_pMemMgr->Free(item);
}

// The table header is read before the log is tested, so a damaged table is noticed even without a
// log.
Result MetadataManager::TraceInfo() {
    uint16_t count = 0;
    Result r = GetTableCapacity(count);
    if (r != api::kOk) {
        VHDX_FAIL(r);
    }
    if (m_pLog == nullptr) {
        return api::kOk;
    }
    m_pLog->Trace(api::kLogInfo, 4, "Capacity:                     0x%08x",
                  static_cast<uint32_t>(count));
    for (uint16_t i = 0; i < count; ++i) {
        MetadataTableEntry entry;
        if (ReadTableEntry(i, entry) != api::kOk) {
            continue;  // reported by the read
        }
        m_pLog->Trace(api::kLogInfo, 4, "Item ID:                      %s",
                      GuidText(entry.itemId).text);
        m_pLog->Trace(api::kLogInfo, 4, " Flags:                       0x%08x", entry.flags);
        m_pLog->Trace(api::kLogInfo, 4, " Length:                      0x%08x", entry.length);
        m_pLog->Trace(api::kLogInfo, 4, " Offset:                      0x%08x", entry.offset);
        TraceItem(entry);
    }
    return api::kOk;
}

// ---- parent locator cache ---------------------------------------------------------

ParentLocatorCache::~ParentLocatorCache() {
    CleanupCache();
}

// Compares length and raw bytes, so keys match exactly, case included. The length test also keeps
// "parent_linkage" from matching "parent_linkage2".
ParentLocatorCache::Entry* ParentLocatorCache::Find(const OpaqueData& key) const {
    for (Entry* e = m_pFirst; e != nullptr; e = e->next) {
        if (e->keyLength == key.length && std::memcmp(e->key, key.data, key.length) == 0) {
            return e;
        }
    }
    return nullptr;
}

void ParentLocatorCache::FreeEntry(Entry* entry) {
    m_pMemMgr->Free(entry->key);
    m_pMemMgr->Free(entry->value);
    m_pMemMgr->Free(entry);
}

// Parses a parent locator item into a list of key and value copies, so the item's memory can be
// freed afterwards. Offsets in the entries count from the start of the item. A failure inside the
// entry loop empties the cache, so no partial locator remains. item must not point into memory the
// cache owns, because the old content is freed before it is read.
Result ParentLocatorCache::Init(const void* item, size_t length) {
    if (item == nullptr || length < sizeof(ParentLocatorHeader)) {
        VHDX_FAIL(api::kErrInvalid);
    }
    CleanupCache();
    const auto* bytes = static_cast<const uint8_t*>(item);
    ParentLocatorHeader header;
    std::memcpy(&header, bytes, sizeof(header));
    CorrectEndianes(header);
    m_locatorType = header.locatorType;
    // The size of header and entry table together, computed in 64 bits. With a 20-byte header and
    // 12-byte entries, two pairs need at least 44 bytes.
    const uint64_t table =
        sizeof(ParentLocatorHeader) + uint64_t{sizeof(ParentLocatorEntry)} * header.keyValueCount;
    if (length < table) {
        VHDX_FAIL(kErrDamaged);
    }
    for (uint32_t i = 0; i < header.keyValueCount; ++i) {
        ParentLocatorEntry entry;
        std::memcpy(&entry, bytes + sizeof(ParentLocatorHeader) + sizeof(entry) * i, sizeof(entry));
        CorrectEndianes(entry);
        // Each key and value must end inside the item. The sums are widened first, since a 32-bit
        // offset near its maximum plus a length would wrap and slip past the test.
        if (uint64_t{entry.keyOffset} + entry.keyLength > length ||
            uint64_t{entry.valueOffset} + entry.valueLength > length) {
            CleanupCache();
            VHDX_FAIL(kErrDamaged);
        }
        if (entry.keyLength == 0 || entry.valueLength == 0) {
            CleanupCache();
            VHDX_FAIL(api::kErrInvalid);
        }
        const OpaqueData key = {const_cast<uint8_t*>(bytes + entry.keyOffset), entry.keyLength};
        const OpaqueData value = {const_cast<uint8_t*>(bytes + entry.valueOffset),
                                  entry.valueLength};
        // The cast above serves the type of OpaqueData; the bytes are read here, not changed. A
        // key that appears twice ends up with the later value, because the second call replaces
        // the first.
        Result r = SetLocatorEntryValue(key, value);
        if (r != api::kOk) {
            CleanupCache();
            VHDX_FAIL(r);
        }
    }
    return api::kOk;
}

// Stores a copy of the value under a copy of the key, so the caller keeps ownership of both
// arguments. A known key gets its value replaced in place, and a new one goes to the front of the
// list. Empty keys and values are refused.
Result ParentLocatorCache::SetLocatorEntryValue(const OpaqueData& key, const OpaqueData& value) {
    if (key.data == nullptr || key.length == 0 || value.data == nullptr || value.length == 0) {
        VHDX_FAIL(api::kErrInvalid);
    }
    // Copied before anything in the cache changes. If memory runs out, the old value is still
    // intact, and the new value may even point to the old one.
    auto* valueCopy = static_cast<uint8_t*>(m_pMemMgr->Malloc(value.length, 0));
    if (valueCopy == nullptr) {
        VHDX_FAIL(api::kErrNoMemory);
    }
    std::memcpy(valueCopy, value.data, value.length);
    Entry* e = Find(key);
    if (e != nullptr) {
        m_pMemMgr->Free(e->value);
        e->value = valueCopy;
        e->valueLength = value.length;
        return api::kOk;
    }
    e = static_cast<Entry*>(m_pMemMgr->Malloc(sizeof(Entry), 1));
    uint8_t* keyCopy = static_cast<uint8_t*>(m_pMemMgr->Malloc(key.length, 0));
    if (e == nullptr || keyCopy == nullptr) {
        m_pMemMgr->Free(e);
        m_pMemMgr->Free(keyCopy);
        m_pMemMgr->Free(valueCopy);
        VHDX_FAIL(api::kErrNoMemory);
    }
    std::memcpy(keyCopy, key.data, key.length);
    e->key = keyCopy;
    e->keyLength = key.length;
    e->value = valueCopy;
    e->valueLength = value.length;
    e->next = m_pFirst;
    m_pFirst = e;
    return api::kOk;
}

// Copies a value into the caller's buffer. out.length is the capacity on entry and is not changed,
// so the real length has to come from GetLocatorEntryValueLength. A missing key returns
// kErrNothing without a report.
Result ParentLocatorCache::GetLocatorEntryValue(const OpaqueData& key, OpaqueData& out) const {
    if (key.data == nullptr || key.length == 0 || out.data == nullptr || out.length == 0) {
        VHDX_FAIL(api::kErrInvalid);
    }
    const Entry* e = Find(key);
    if (e == nullptr) {
        return api::kErrNothing;
    }
    if (out.length < e->valueLength) {
        VHDX_FAIL(api::kErrInvalid);
    }
    std::memcpy(out.data, e->value, e->valueLength);
    return api::kOk;
}

Result ParentLocatorCache::GetLocatorEntryValueLength(const OpaqueData& key, size_t& length) const {
    if (key.data == nullptr || key.length == 0) {
        VHDX_FAIL(api::kErrInvalid);
    }
    const Entry* e = Find(key);
    if (e == nullptr) {
        return api::kErrNothing;
    }
    length = e->valueLength;
    return api::kOk;
}

Result ParentLocatorCache::RemoveLocatorEntry(const OpaqueData& key) {
    if (key.data == nullptr || key.length == 0) {
        VHDX_FAIL(api::kErrInvalid);
    }
    // Walking along the links gives the place that has to be changed to unhook the entry, with no
    // special case for the first one.
    for (Entry** at = &m_pFirst; *at != nullptr; at = &(*at)->next) {
        Entry* e = *at;
        if (e->keyLength == key.length && std::memcmp(e->key, key.data, key.length) == 0) {
            *at = e->next;
            FreeEntry(e);
            return api::kOk;
        }
    }
    VHDX_FAIL(api::kErrNothing);
}

// Header, one table entry for each pair, and the bytes of all keys and values. For two pairs of 10
// and 20 bytes and of 8 and 6 bytes this is 20 + 24 + 44 = 88.
Result ParentLocatorCache::GetLengthOfExternalForm(size_t& length) const {
    size_t n = sizeof(ParentLocatorHeader);
    for (const Entry* e = m_pFirst; e != nullptr; e = e->next) {
        n += sizeof(ParentLocatorEntry) + e->keyLength + e->valueLength;
    }
    length = n;
    return api::kOk;
}

// Writes the cache as one locator item: header, entry table, then keys and values packed without
// gaps. The capacity and the limits of the 16-bit and 32-bit fields are tested before the first
// byte is written, so a refused call leaves the buffer as it was. Pairs appear in list order,
// newest first.
Result ParentLocatorCache::Export(void* buffer, size_t capacity, size_t& written) const {
    size_t external = 0;
    GetLengthOfExternalForm(external);
    if (buffer == nullptr || capacity < external) {
        VHDX_FAIL(api::kErrInvalid);
    }
    uint32_t n = 0;
    for (const Entry* e = m_pFirst; e != nullptr; e = e->next) {
        // Lengths are stored in 16 bits; a longer key or value would be cut off by the casts
        // below.
        if (e->keyLength > 0xFFFE || e->valueLength > 0xFFFE) {
            VHDX_FAIL(api::kErrInvalid);
        }
        ++n;
    }
    if (n >= 0xFFFF || external > 0xFFFFFFFFu) {
        VHDX_FAIL(api::kErrInvalid);
    }
    auto* out = static_cast<uint8_t*>(buffer);
    ParentLocatorHeader header = {m_locatorType, 0, static_cast<uint16_t>(n)};
    CorrectEndianes(header);
    std::memcpy(out, &header, sizeof(header));
    // The data begins behind the complete table. For the two pairs of the 88-byte example the
    // first key lies at 44 with its value at 54, the second key at 74 with its value at 82, and
    // the end is 88.
    size_t position = sizeof(ParentLocatorHeader) + sizeof(ParentLocatorEntry) * n;
    uint32_t j = 0;
    for (const Entry* e = m_pFirst; e != nullptr; e = e->next, ++j) {
        ParentLocatorEntry entry = {
            static_cast<uint32_t>(position), static_cast<uint32_t>(position + e->keyLength),
            static_cast<uint16_t>(e->keyLength), static_cast<uint16_t>(e->valueLength)};
        CorrectEndianes(entry);
        std::memcpy(out + sizeof(ParentLocatorHeader) + sizeof(ParentLocatorEntry) * j, &entry,
                    sizeof(entry));
        std::memcpy(out + position, e->key, e->keyLength);
        position += e->keyLength;
        std::memcpy(out + position, e->value, e->valueLength);
        position += e->valueLength;
    }
    written = position;
    return api::kOk;
}

// Also resets the locator type, so an adapter's Init refuses an emptied cache until a type is
// present again.
Result ParentLocatorCache::CleanupCache() {
    while (m_pFirst != nullptr) {
        Entry* next = m_pFirst->next;
        FreeEntry(m_pFirst);
        m_pFirst = next;
    }
    m_locatorType = GUID{};
    return api::kOk;
}

// ---- parent locator adapter --------------------------------------------------------

namespace {

// The keys as UTF-16LE bytes.
template <size_t N>
struct Utf16Key {
    // Spreads ASCII text into UTF-16LE at compile time, a zero after each character. N counts the
    // terminator, which is left out: "parent_linkage" has N = 15 and becomes 28 bytes. The stored
    // keys carry no terminator, and one more pair of bytes here would make the comparison in Find
    // fail.
    constexpr explicit Utf16Key(const char (&text)[N]) {
        for (size_t i = 0; i + 1 < N; ++i) {
            bytes[2 * i] = static_cast<uint8_t>(text[i]);
            bytes[2 * i + 1] = 0;
        }
    }
    uint8_t bytes[2 * (N - 1)] = {};
};

constexpr Utf16Key kKeyLinkage("parent_linkage");
constexpr Utf16Key kKeyLinkage2("parent_linkage2");
constexpr Utf16Key kKeyRelative("relative_path");
constexpr Utf16Key kKeyVolume("volume_path");
constexpr Utf16Key kKeyAbsolute("absolute_win32_path");

template <size_t N>
OpaqueData KeyOf(const Utf16Key<N>& k) {
    // The cast drops const to fit OpaqueData, but the bytes are constants and must not be written
    // through the result. They have static storage, so the pointer stays good for the whole run.
    return {const_cast<uint8_t*>(k.bytes), sizeof(k.bytes)};
}

// The separator the image's own path uses, for the parent's full path.
char SeparatorOf(const char* path) {
    // A path with a backslash and no slash, such as C:\vm\disk.vhdx, gives a backslash. A path
    // with both, or with neither, gives a slash.
    return safe_strchr(path, '\\') != nullptr && safe_strchr(path, '/') == nullptr ? '\\' : '/';
}

}  // namespace

// Indexed by ParentLocatorEntryType, so the order has to follow that enumeration. A swapped pair
// would store values under the wrong key without an error.
const OpaqueData ParentLocatorAdapter::s_cParentLocatorKeys[5] = {
    KeyOf(kKeyLinkage), KeyOf(kKeyLinkage2), KeyOf(kKeyRelative), KeyOf(kKeyVolume),
    KeyOf(kKeyAbsolute)};

bool ParentLocatorAdapter::GetEntryKeyByType(ParentLocatorEntryType type, OpaqueData& key) {
    // The cast to unsigned turns a negative value into a large one, so one comparison covers both
    // ends of the array.
    if (static_cast<uint32_t>(type) > kAbsoluteWin32Path) {
        return false;
    }
    key = s_cParentLocatorKeys[type];
    return true;
}

bool ParentLocatorAdapter::GetEntryTypeByKey(const OpaqueData& key, ParentLocatorEntryType& type) {
    if (key.data == nullptr) {
        return false;
    }
    for (uint32_t i = 0; i <= kAbsoluteWin32Path; ++i) {
        const OpaqueData& k = s_cParentLocatorKeys[i];
        if (k.length == key.length && std::memcmp(k.data, key.data, k.length) == 0) {
            type = static_cast<ParentLocatorEntryType>(i);
            return true;
        }
    }
    return false;
}

// Binds the adapter to a cache whose type is the VHDX parent locator, and keeps a copy of the
// image's path, against which relative parent paths are resolved. The ready flag is cleared first
// and set at the very end, so a failed call cannot leave the path methods enabled.
Result ParentLocatorAdapter::Init(ParentLocatorCache* cache, const char* imagePath) {
    m_ready = false;
    if (cache == nullptr || !GuidEqual(cache->GetLocatorType(), PARENT_LOCATOR_TYPE_VHDX_GUID) ||
        imagePath == nullptr || imagePath[0] == '\0' ||
        !safe_strcpy(m_imagePath, kMaxImagePath, imagePath)) {
        VHDX_FAIL(api::kErrInvalid);
    }
    m_pCache = cache;
    m_ready = true;
    return api::kOk;
}

// Resolves the stored relative path against the image's own path and returns the parent's full
// path as UTF-8. Other path keys are not consulted, so a locator without a relative path gives an
// error. Each step runs while r is still kOk, which lets every buffer be freed at one place. A
// buffer that is too small is not an error: the result is kOk with tooSmall set and needed filled.
Result ParentLocatorAdapter::GetParentPath(char* buffer, uint32_t capacity, uint32_t& needed,
                                           bool& tooSmall) {
    if (!m_ready || m_pCache == nullptr) {
        VHDX_FAIL(api::kErrInvalid);
    }
    const OpaqueData key = s_cParentLocatorKeys[kRelativePath];
    size_t length = 0;
    Result r = m_pCache->GetLocatorEntryValueLength(key, length);
    if (r != api::kOk) {
        VHDX_FAIL(r);
    }
    if (length < 2) {
        VHDX_FAIL(kErrDamaged);
    }
    if (length >= 0x100000000ull) {
        VHDX_FAIL(api::kErrInvalid);
    }
    auto* value = static_cast<uint16_t*>(m_pMemMgr->Malloc(length, 0));
    if (value == nullptr) {
        VHDX_FAIL(api::kErrNoMemory);
    }
    OpaqueData out = {value, length};
    r = m_pCache->GetLocatorEntryValue(key, out);
    // Whole units; an odd last byte is ignored.
    uint32_t units = static_cast<uint32_t>(length / 2);
    // A terminator some writers add is dropped; a zero inside would cut the
    // path short, so it is refused.
    while (r == api::kOk && units > 0 && value[units - 1] == 0) {
        --units;
    }
    for (uint32_t i = 0; r == api::kOk && i < units; ++i) {
        if (value[i] == 0) {
            r = kErrDamaged;
        }
    }
    if (r == api::kOk && units == 0) {
        r = kErrDamaged;
    }
    char* relative = nullptr;
    if (r == api::kOk) {
        bool valid = false;
        // The first pass measures the text and checks that it is valid, the second converts. Both
        // must agree on the length, or the path is refused.
        uint32_t measured = utf162utf8(value, units, nullptr, 0, true, &valid);
        relative = valid && measured != 0
                       ? static_cast<char*>(m_pMemMgr->Malloc(uint64_t{measured} + 1, 1))
                       : nullptr;
        if (!valid || measured == 0) {
            r = kErrDamaged;
        } else if (relative == nullptr) {
            r = api::kErrNoMemory;
        } else if (utf162utf8(value, units, relative, measured, true, nullptr) != measured) {
            r = api::kErrInvalid;
        }
    }
    m_pMemMgr->Free(value);
    char* full = nullptr;
    uint32_t fullLength = 0;
    if (r == api::kOk) {
        const char separator = SeparatorOf(m_imagePath);
        // Measured first, then built, like the conversion above. A length of 0 means that no full
        // path could be formed from the stored text.
        fullLength = relpath2full(relative, m_imagePath, nullptr, 0, true, separator);
        full = fullLength != 0 ? static_cast<char*>(m_pMemMgr->Malloc(uint64_t{fullLength} + 1, 1))
                               : nullptr;
        if (fullLength == 0) {
            r = kErrDamaged;
        } else if (full == nullptr) {
            r = api::kErrNoMemory;
        } else if (relpath2full(relative, m_imagePath, full, fullLength, true, separator) !=
                   fullLength) {
            r = api::kErrInvalid;
        }
    }
    m_pMemMgr->Free(relative);
    if (r == api::kOk) {
        // needed leaves out the terminator, so the caller has to provide needed + 1 bytes. A path
        // of 20 bytes does not fit a capacity of 20, but fits 21.
        needed = fullLength;
        tooSmall = buffer == nullptr || fullLength >= capacity;
        if (!tooSmall) {
            std::memcpy(buffer, full, fullLength);
            buffer[fullLength] = '\0';
        }
    }
    m_pMemMgr->Free(full);
    if (r != api::kOk) {
        VHDX_FAIL(r);
    }
    return api::kOk;
}

// Stores the parent in two forms, relative to the image and as a full path, both as UTF-16LE
// without a terminator. The relative form uses backslashes whatever separator the image's own path
// has. The cache changes in memory; the caller still has to export it and write the item.
Result ParentLocatorAdapter::SetParentPath(const char* parentPath) {
    if (!m_ready || m_pCache == nullptr || parentPath == nullptr || parentPath[0] == '\0') {
        VHDX_FAIL(api::kErrInvalid);
    }
    uint32_t length = fullpath2rel(parentPath, m_imagePath, nullptr, 0, true, '\\');
    if (length == 0) {
        VHDX_FAIL(api::kErrInvalid);
    }
    // Three bytes more than the path: two for the prefix that may go in front and one for a
    // terminator. "base.vhdx" has 9 bytes and becomes ".\base.vhdx" with 11, which fills the 12
    // bytes.
    auto* relative = static_cast<char*>(m_pMemMgr->Malloc(uint64_t{length} + 3, 1));
    if (relative == nullptr) {
        VHDX_FAIL(api::kErrNoMemory);
    }
    // Measured first: whether it needs the prefix.
    if (fullpath2rel(parentPath, m_imagePath, relative, length, true, '\\') != length) {
        m_pMemMgr->Free(relative);
        VHDX_FAIL(api::kErrInvalid);
    }
    Result r = api::kOk;
    uint16_t* units = nullptr;
    uint32_t count = 0;
    // A path in the image's own folder is written ".\\name", as Windows does.
    const bool plain = length < 2 || (relative[0] != '.' && relative[0] != '\\' &&
                                      relative[0] != '/' && relative[1] != ':');
    // Builds the path again at its final place, two bytes further on if the prefix is needed. The
    // first copy served to look at the opening characters. A path such as "..\base.vhdx" begins
    // with a dot and stays as it is.
    if (fullpath2rel(parentPath, m_imagePath, relative + (plain ? 2 : 0), length, true, '\\') !=
        length) {
        r = api::kErrInvalid;
    }
    if (plain) {
        relative[0] = '.';
        relative[1] = '\\';
        length += 2;
    }
    if (r == api::kOk) {
        bool valid = false;
        count = utf82utf16(relative, length, nullptr, 0, true, &valid);
        units = valid && count != 0
                    ? static_cast<uint16_t*>(m_pMemMgr->Malloc(uint64_t{count} * 2, 0))
                    : nullptr;
        if (!valid || count == 0) {
            r = api::kErrInvalid;
        } else if (units == nullptr) {
            r = api::kErrNoMemory;
        } else if (utf82utf16(relative, length, units, count, true, nullptr) != count) {
            r = api::kErrInvalid;
        }
    }
    if (r == api::kOk) {
        r = m_pCache->SetLocatorEntryValue(s_cParentLocatorKeys[kRelativePath],
                                           OpaqueData{units, size_t{count} * 2});
    }
    // The cache has taken its own copy, so this buffer can go.
    m_pMemMgr->Free(units);
    // The same parent by its full path too: some readers find a parent by
    // that key alone.
    if (r == api::kOk) {
        r = StoreFullPath(relative);
    }
    m_pMemMgr->Free(relative);
    if (r != api::kOk) {
        VHDX_FAIL(r);
    }
    return api::kOk;
}

Result ParentLocatorAdapter::StoreFullPath(const char* relative) {
    // A Win32 path: readers take the file name after the last backslash.
    const char separator = '\\';
    // Resolves the relative form just stored, so both keys lead to the same file. Errors are
    // returned without a report here, because SetParentPath reports them.
    const uint32_t length = relpath2full(relative, m_imagePath, nullptr, 0, true, separator);
    if (length == 0) {
        return api::kErrInvalid;
    }
    auto* full = static_cast<char*>(m_pMemMgr->Malloc(uint64_t{length} + 1, 1));
    if (full == nullptr) {
        return api::kErrNoMemory;
    }
    Result r = api::kOk;
    uint16_t* units = nullptr;
    uint32_t count = 0;
    bool valid = false;
    if (relpath2full(relative, m_imagePath, full, length + 1, true, separator) != length) {
        r = api::kErrInvalid;
    } else {
        count = utf82utf16(full, length, nullptr, 0, true, &valid);
        if (!valid || count == 0) {
            r = api::kErrInvalid;
        } else if ((units = static_cast<uint16_t*>(m_pMemMgr->Malloc(uint64_t{count} * 2, 0))) ==
                   nullptr) {
            r = api::kErrNoMemory;
        } else if (utf82utf16(full, length, units, count, true, nullptr) != count) {
            r = api::kErrInvalid;
        }
    }
    if (r == api::kOk) {
        r = m_pCache->SetLocatorEntryValue(s_cParentLocatorKeys[kAbsoluteWin32Path],
                                           OpaqueData{units, size_t{count} * 2});
    }
    m_pMemMgr->Free(units);
    m_pMemMgr->Free(full);
    return r;
}

// Reads the identifier of the parent's data that this image was made for, from the parent_linkage
// key. The second linkage key is not consulted. out is changed just when the text could be parsed.
Result ParentLocatorAdapter::GetWriteGuid(GUID& out) {
    if (m_pCache == nullptr) {
        VHDX_FAIL(api::kErrInvalid);
    }
    const OpaqueData key = s_cParentLocatorKeys[kParentLinkage];
    size_t length = 0;
    Result r = m_pCache->GetLocatorEntryValueLength(key, length);
    if (r != api::kOk) {
        VHDX_FAIL(r);
    }
    auto* value = static_cast<uint8_t*>(m_pMemMgr->Malloc(length, 0));
    if (value == nullptr) {
        VHDX_FAIL(api::kErrNoMemory);
    }
    OpaqueData data = {value, length};
    r = m_pCache->GetLocatorEntryValue(key, data);
    if (r == api::kOk) {
        r = Utf16LeStringToGuid(data, out);
    }
    m_pMemMgr->Free(value);
    if (r != api::kOk) {
        VHDX_FAIL(r);
    }
    return api::kOk;
}

Result ParentLocatorAdapter::SetWriteGuid(const GUID& guid) {
    if (m_pCache == nullptr) {
        VHDX_FAIL(api::kErrInvalid);
    }
    // The null pointer asks GuidToUtf16LeString to allocate the buffer. It belongs to this method,
    // which frees it after the cache has copied the bytes.
    OpaqueData text = {nullptr, 0};
    Result r = GuidToUtf16LeString(guid, text);
    if (r == api::kOk) {
        r = m_pCache->SetLocatorEntryValue(s_cParentLocatorKeys[kParentLinkage], text);
    }
    m_pMemMgr->Free(text.data);
    if (r != api::kOk) {
        VHDX_FAIL(r);
    }
    return api::kOk;
}

// Parses a GUID written in braces as UTF-16LE text. out is set at the very end, so a failed parse
// leaves the caller's value alone.
Result ParentLocatorAdapter::Utf16LeStringToGuid(const OpaqueData& value, GUID& out) {
    if (value.data == nullptr || value.length < 2 || value.length >= 0x100000000ull) {
        VHDX_FAIL(api::kErrInvalid);
    }
    // Only the braces and 36 characters matter; the rest is not looked at.
    uint32_t units = static_cast<uint32_t>(value.length / 2);
    if (units > 38) {
        units = 38;
    }
    // The copy gives the units proper alignment, as the value is a run of bytes from anywhere.
    // Unused places stay zero.
    uint16_t copy[38] = {};
    std::memcpy(copy, value.data, size_t{units} * 2);
    char text[38 * 3 + 1] = {};
    bool valid = false;
    uint32_t n = utf162utf8(copy, units, text, sizeof(text) - 1, true, &valid);
    text[n] = '\0';
    GUID g = {};
    if (!valid || text[0] != '{' || !str2uuid(text + 1, &g)) {
        VHDX_FAIL(api::kErrInvalid);
    }
    out = g;
    return api::kOk;
}

// Writes a GUID as braces around 36 characters, 38 in all, which makes 76 bytes of UTF-16LE
// without a terminator. If out.data is null, a buffer is allocated that the caller must free.
// Otherwise the caller's buffer is used and must hold at least that many bytes.
Result ParentLocatorAdapter::GuidToUtf16LeString(const GUID& guid, OpaqueData& out) {
    char text[40] = {};
    text[0] = '{';
    uint32_t n = uuid2str(&guid, text + 1);
    if (n == 0) {
        VHDX_FAIL(api::kErrInvalid);
    }
    text[n + 1] = '}';
    const uint32_t chars = n + 2;
    const size_t bytes = size_t{chars} * 2;
    if (out.data != nullptr) {
        if (out.length < bytes) {
            VHDX_FAIL(api::kErrInvalid);
        }
    } else {
        out.data = m_pMemMgr->Malloc(bytes, 0);
        if (out.data == nullptr) {
            VHDX_FAIL(api::kErrNoMemory);
        }
        out.length = bytes;
    }
    auto* p = static_cast<uint8_t*>(out.data);
    // The characters are ASCII, so the high byte is zero. Writing byte by byte gives little-endian
    // text on a host of either order and needs no alignment.
    for (uint32_t i = 0; i < chars; ++i) {
        p[2 * i] = static_cast<uint8_t>(text[i]);
        p[2 * i + 1] = 0;
    }
    return api::kOk;
}

}  // namespace imagemgm::VHDX
