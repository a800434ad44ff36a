// The key blobs of encrypted volumes: a header with the blob's HMAC and
// salt, then a key section holding one wrapped key (the volume key, or a
// key-encryption key with its PBKDF2 salt and iteration count). They are
// written in a strict subset of DER: a tag byte, a length (one byte below
// 0x80, else 0x80 + n and n big-endian bytes), the content.
#pragma once

#include <cstddef>
#include <cstdint>

#include "core/api/log.h"
#include "core/api/result.h"

namespace api {
class ICipherFactory;
}

namespace VOZD::apfs {

using Result = api::Result;

inline constexpr uint8_t kBlobSequenceTag = 0x30;
inline constexpr uint8_t kBlobKeySectionTag = 0xA3;
inline constexpr size_t kBlobHmacSize = 32;
inline constexpr size_t kBlobSaltSize = 8;
inline constexpr size_t kBlobUuidSize = 16;
inline constexpr size_t kBlobFlagsSize = 8;
inline constexpr size_t kWrappedKeySize = 40;
inline constexpr size_t kKekSaltSize = 16;

// Flags words of the key sections (the first four flag bytes).
inline constexpr uint32_t kKeyFlagsNone = 0;
inline constexpr uint32_t kKeyFlagsAes128 = 2;  // a 128-bit key (migrated from CoreStorage)
inline constexpr uint32_t kKeyFlagsHardware = 16;

struct apfs_blob_header_t {
    uint64_t version;
    uint8_t hmac[kBlobHmacSize];
    uint8_t salt[kBlobSaltSize];
};

// Where a key section lies in its blob: the bytes the HMAC covers.
struct apfs_blob_span_t {
    size_t offset;  // of the section's tag
    size_t length;  // tag, length and content
    size_t contentOffset;
    size_t contentLength;
};

struct apfs_vek {
    uint64_t version;
    uint8_t uuid[kBlobUuidSize];
    uint8_t flagBytes[kBlobFlagsSize];
    uint32_t flags;  // the first four flag bytes, little-endian
    uint8_t wrapped[kWrappedKeySize];
    apfs_blob_span_t section;
};

struct apfs_kek {
    uint64_t version;
    uint8_t uuid[kBlobUuidSize];
    uint8_t flagBytes[kBlobFlagsSize];
    uint32_t flags;
    uint8_t wrapped[kWrappedKeySize];
    uint64_t iterations;
    uint8_t salt[kKekSaltSize];
    apfs_blob_span_t section;
};

// Reads one blob front to back. Every element must lie inside the section
// holding it; a failure is logged (the tag expected, never the bytes) and
// the parse stops there.
class CApfsBlobParser {
public:
    CApfsBlobParser(api::IBaseLog* log, const uint8_t* blob, size_t length);

    bool ParseBlobHeader(apfs_blob_header_t* header);
    // The key sections that follow the header.
    bool ParseVekBlob(apfs_vek* vek);
    bool ParseKekBlob(apfs_kek* kek);

    // Enters the section `tag` at the cursor: its content becomes the range
    // the next elements must lie in.
    bool ParseSectionHeader(uint8_t tag);
    // An unsigned integer of at most 64 bits, big-endian.
    bool GetUINT64(uint8_t tag, uint64_t* out);
    // Bytes of exactly `length`.
    bool GetBytes(uint8_t tag, uint8_t* out, size_t length);
    // The content length of the element at `element`, or -1 when its header
    // is malformed or its content runs past the current range.
    int64_t GetBlobEntryLen(const uint8_t* element, size_t* headerLength) const;

    size_t Offset() const { return size_t(m_pCursor - m_pBlob); }
    // The tag of the element the parse stopped at; 0 while none failed.
    uint8_t FailedTag() const { return m_failedTag; }

private:
    bool Fail(uint8_t tag, bool section, int line);
    // The next element, which must carry `tag`, within the current range.
    bool Element(uint8_t tag, const uint8_t** content, size_t* length);

    api::IBaseLog* m_pLog;
    const uint8_t* m_pBlob;
    const uint8_t* m_pCursor;
    const uint8_t* m_pEnd;
    const uint8_t* m_pSection = nullptr;  // the tag of the last section entered
    uint8_t m_failedTag = 0;
};

// The HMAC key of a blob is SHA-256 over this prefix and the header's salt.
inline constexpr uint8_t kBlobHmacPrefix[6] = {0x01, 0x16, 0x20, 0x17, 0x15, 0x05};

// Checks the blob's HMAC-SHA-256 over its key section; kErrInconsistent when
// it does not match. The key comes from the blob itself, so this finds
// damage, not forgery.
Result VerifyBlobHmac(api::ICipherFactory* factory, api::IBaseLog* log, const uint8_t* blob,
                      size_t length, const apfs_blob_header_t& header,
                      const apfs_blob_span_t& section);

}  // namespace VOZD::apfs
