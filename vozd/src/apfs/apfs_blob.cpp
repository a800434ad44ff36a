/*
 * Reads the key blobs of encrypted volumes by narrowing one byte range step by step, and checks a
 * blob's HMAC. A parser starts with the whole blob as its range. ParseBlobHeader enters the outer
 * sequence and reads its fields; ParseVekBlob or ParseKekBlob then enters the key section where
 * the cursor stopped, so the header has to be parsed first. Entering a section shrinks the range
 * and nothing widens it again, so one parser reads one key section. VerifyBlobHmac works apart
 * from the parser, on the header and the section span it filled in.
 */
#include "vozd/src/apfs/apfs_blob.h"

#include <cstring>

#include "core/api/cipher.h"
#include "hash/api/hash.h"

namespace VOZD::apfs {

namespace {

constexpr const char kSource[] = "voz/vozd/src/apfs/apfs_blob";

Result LogError(api::IBaseLog* log, Result code, int line) {
    if (log != nullptr) {
        log->Error(int32_t(code), kSource, uint64_t(line));
    }
    return code;
}

}  // namespace

CApfsBlobParser::CApfsBlobParser(api::IBaseLog* log, const uint8_t* blob, size_t length)
    : m_pLog(log), m_pBlob(blob), m_pCursor(blob), m_pEnd(blob == nullptr ? blob : blob + length) {}

bool CApfsBlobParser::Fail(uint8_t tag, bool section, int line) {
    m_failedTag = tag;
    if (m_pLog != nullptr) {
        m_pLog->Error(int32_t(api::kErrInconsistent), kSource, uint64_t(line),
                      section ? "Error parsing section header with tag=0x%x"
                              : "Error parsing record with tag=0x%x",
                      unsigned(tag));
    }
    return false;
}

// The bytes 30 82 01 2C give n = 2, a length of 0x12C = 300 and a header of 4 bytes. The tag's
// value is not looked at here; Element compares it before calling.
int64_t CApfsBlobParser::GetBlobEntryLen(const uint8_t* element, size_t* headerLength) const {
    if (element == nullptr || element < m_pBlob || element > m_pEnd) {
        return -1;
    }
    const size_t avail = size_t(m_pEnd - element);
    if (avail < 2) {
        return -1;
    }
    size_t header = 2;
    uint64_t length = element[1];
    if (length >= 0x80) {
        // The long form; 0x80 alone (indefinite) and more than 8 bytes are not DER here.
        const size_t n = length & 0x7F;
        if (n == 0 || n > 8 || avail - 2 < n) {
            return -1;
        }
        length = 0;
        for (size_t i = 0; i < n; ++i) {
            length = length << 8 | element[2 + i];
        }
        header = 2 + n;
    }
    // The header is known to fit in avail by now, so the subtraction cannot wrap, and a length
    // that passes is small enough for the signed result.
    if (length > avail - header) {
        return -1;
    }
    if (headerLength != nullptr) {
        *headerLength = header;
    }
    return int64_t(length);
}

// On failure the cursor and the outputs stay as they were. On success the cursor already stands
// behind the content, so a caller that then rejects the element has to put it back.
bool CApfsBlobParser::Element(uint8_t tag, const uint8_t** content, size_t* length) {
    if (m_pCursor == nullptr || m_pCursor >= m_pEnd || *m_pCursor != tag) {
        return false;
    }
    size_t header = 0;
    const int64_t n = GetBlobEntryLen(m_pCursor, &header);
    if (n < 0) {
        return false;
    }
    *content = m_pCursor + header;
    *length = size_t(n);
    m_pCursor += header + size_t(n);
    return true;
}

bool CApfsBlobParser::ParseSectionHeader(uint8_t tag) {
    const uint8_t* start = m_pCursor;
    const uint8_t* content = nullptr;
    size_t length = 0;
    if (!Element(tag, &content, &length)) {
        return Fail(tag, true, __LINE__);
    }
    m_pSection = start;
    // Element has moved the cursor past the whole section, so it goes back to the first content
    // byte.
    m_pCursor = content;
    m_pEnd = content + length;
    return true;
}

bool CApfsBlobParser::GetUINT64(uint8_t tag, uint64_t* out) {
    const uint8_t* start = m_pCursor;
    const uint8_t* content = nullptr;
    size_t length = 0;
    // Integers take the short length form only; a ninth byte can only be
    // the zero DER puts before a high bit.
    if (!Element(tag, &content, &length) || content - start != 2 || length > 9 ||
        (length == 9 && content[0] != 0)) {
        m_pCursor = start;
        return Fail(tag, false, __LINE__);
    }
    // Content 03 E8 gives 3 * 256 + 232 = 1000, and empty content gives 0. With nine bytes the
    // leading zero is shifted out.
    uint64_t value = 0;
    for (size_t i = 0; i < length; ++i) {
        value = value << 8 | content[i];
    }
    *out = value;
    return true;
}

bool CApfsBlobParser::GetBytes(uint8_t tag, uint8_t* out, size_t length) {
    const uint8_t* start = m_pCursor;
    const uint8_t* content = nullptr;
    size_t found = 0;
    if (!Element(tag, &content, &found) || found != length) {
        m_pCursor = start;
        return Fail(tag, false, __LINE__);
    }
    std::memcpy(out, content, length);
    return true;
}

bool CApfsBlobParser::ParseBlobHeader(apfs_blob_header_t* header) {
    std::memset(header, 0, sizeof(*header));
    // The chain fixes the order of the fields and stops at the first failure; the fields behind it
    // keep the zeros of the memset.
    return ParseSectionHeader(kBlobSequenceTag) && GetUINT64(0x80, &header->version) &&
           GetBytes(0x81, header->hmac, kBlobHmacSize) &&
           GetBytes(0x82, header->salt, kBlobSaltSize);
}

bool CApfsBlobParser::ParseVekBlob(apfs_vek* vek) {
    std::memset(vek, 0, sizeof(*vek));
    if (!ParseSectionHeader(kBlobKeySectionTag)) {
        return false;
    }
    // Recorded before any field is read, while the cursor is still at the content. A tag at offset
    // 50 with a two-byte header and 100 content bytes gives {50, 102, 52, 100}.
    vek->section = {size_t(m_pSection - m_pBlob), size_t(m_pEnd - m_pSection), Offset(),
                    size_t(m_pEnd - m_pCursor)};
    if (!GetUINT64(0x80, &vek->version) || !GetBytes(0x81, vek->uuid, kBlobUuidSize) ||
        !GetBytes(0x82, vek->flagBytes, kBlobFlagsSize) ||
        !GetBytes(0x83, vek->wrapped, kWrappedKeySize)) {
        return false;
    }
    // Built byte by byte, so the host's byte order does not matter: 02 00 00 00 gives 2,
    // kKeyFlagsAes128. The last four flag bytes are kept in flagBytes only.
    vek->flags = uint32_t(vek->flagBytes[0]) | uint32_t(vek->flagBytes[1]) << 8 |
                 uint32_t(vek->flagBytes[2]) << 16 | uint32_t(vek->flagBytes[3]) << 24;
    return true;
}

// Same framing as ParseVekBlob, with the iteration count and the salt behind the wrapped key. The
// flags stay 0 unless every field was parsed.
bool CApfsBlobParser::ParseKekBlob(apfs_kek* kek) {
    std::memset(kek, 0, sizeof(*kek));
    if (!ParseSectionHeader(kBlobKeySectionTag)) {
        return false;
    }
    kek->section = {size_t(m_pSection - m_pBlob), size_t(m_pEnd - m_pSection), Offset(),
                    size_t(m_pEnd - m_pCursor)};
    if (!GetUINT64(0x80, &kek->version) || !GetBytes(0x81, kek->uuid, kBlobUuidSize) ||
        !GetBytes(0x82, kek->flagBytes, kBlobFlagsSize) ||
        !GetBytes(0x83, kek->wrapped, kWrappedKeySize) || !GetUINT64(0x84, &kek->iterations) ||
        !GetBytes(0x85, kek->salt, kKekSaltSize)) {
        return false;
    }
    kek->flags = uint32_t(kek->flagBytes[0]) | uint32_t(kek->flagBytes[1]) << 8 |
                 uint32_t(kek->flagBytes[2]) << 16 | uint32_t(kek->flagBytes[3]) << 24;
    return true;
}

Result VerifyBlobHmac(api::ICipherFactory* factory, api::IBaseLog* log, const uint8_t* blob,
                      size_t length, const apfs_blob_header_t& header,
                      const apfs_blob_span_t& section) {
    // Each test leans on the one before it: a value is subtracted only once it is known to be the
    // smaller, so nothing wraps. The span must have been measured in this same blob.
    if (factory == nullptr || blob == nullptr || section.offset > length ||
        section.length > length - section.offset || section.contentOffset < section.offset ||
        section.contentOffset - section.offset > section.length ||
        section.contentLength > section.length - (section.contentOffset - section.offset)) {
        return LogError(log, api::kErrInvalid, __LINE__);
    }
    uint8_t key[api::kCipherSha256Size];
    api::IHash* hash = nullptr;
    Result rc = factory->CreateHash(api::kCipherHashSha256, &hash);
    if (rc != api::kOk || hash == nullptr) {
        return LogError(log, rc != api::kOk ? rc : api::kErrNotSupported, __LINE__);
    }
    rc = hash->ReInit();
    if (rc == api::kOk) {
        rc = hash->AddData(kBlobHmacPrefix, sizeof(kBlobHmacPrefix));
    }
    if (rc == api::kOk) {
        rc = hash->AddData(header.salt, kBlobSaltSize);
    }
    if (rc == api::kOk) {
        rc = hash->GetHash(key);
    }
    // Destroyed before rc is looked at, so a failed hash step releases it too.
    hash->Destroy();
    if (rc != api::kOk) {
        return LogError(log, rc, __LINE__);
    }
    // Which framing of the section the HMAC covers is not published: its
    // content, or the whole element. Both are taken.
    const uint8_t* spans[2] = {blob + section.contentOffset, blob + section.offset};
    const size_t lengths[2] = {section.contentLength, section.length};
    for (int i = 0; i < 2; ++i) {
        uint8_t mac[api::kCipherSha256Size];
        rc = factory->ComputeHmac(api::kCipherHashSha256, key, sizeof(key), spans[i], lengths[i],
                                  mac);
        // A failed computation ends the check; only a mismatch goes on to the second span.
        if (rc != api::kOk) {
            return LogError(log, rc, __LINE__);
        }
        // Differences are gathered over all 32 bytes with no early exit, so the loop runs equally
        // long wherever the first mismatch lies.
        uint8_t diff = 0;
        for (size_t j = 0; j < kBlobHmacSize; ++j) {
            diff |= uint8_t(mac[j] ^ header.hmac[j]);
        }
        if (diff == 0) {
            return api::kOk;
        }
    }
    if (log != nullptr) {
        log->Error(int32_t(api::kErrInconsistent), kSource, uint64_t(__LINE__),
                   "Key blob HMAC does not match (blob of 0x%zx bytes)", length);
    }
    return api::kErrInconsistent;
}

}  // namespace VOZD::apfs
