// The credential cipher of stored job records and the local key behind it.
//
// Secrets of stored records (share and account credentials, schedule
// accounts, archive passwords) are enciphered with Blowfish-CBC over the
// first length & ~7 bytes, taken in reverse order, with a fixed IV; the
// tail stays as it is. The key of a record is HMAC-SHA-256 of its GUID
// text under a random 32-byte key kept in a 0600 file of the data folder,
// made at first use. Records written before that key existed (older or
// foreign files) are keyed by the MD5 of the GUID text alone; their readers
// select that key with JobLegacyKeyScope.
//
// Which key a record is under is told by a flag bit of its control record
// (constants below). The rule every reader follows:
//   - bit set: read as is;
//   - bit clear: read inside a JobLegacyKeyScope (JobRecordKeyScope picks
//     it from the control record), then, outside any open list or
//     statement of the same database, store the record again (stored form
//     rebuilt without the scope) with the bit set in its control record, in
//     the same update. Writers always set the bit. Shares and accounts:
//     Stub_JobSupp_RekeyJobItem and Stub_JobSupp_RekeyLegacyItems
//     (job_supp_items.h) do it.
//   - exports carry no secret, so their records may keep either state; an
//     import sets the bit only on records it re-enciphered.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

namespace Stub_JobSupp {

// Enciphers (encrypt set) or deciphers `length` bytes of `data` in place
// under the key of `keyText`; lengths below 8, null data or key text and
// a span of zeros (an empty secret) change nothing (0). A failure to reach
// the local key zeroes the data, so that no secret is stored or handed out
// in the clear, and is returned (0x11164 when the key file cannot be made
// or read).
uint32_t Stub_JobSupp_EncyptDecryptBuf(bool encrypt, void* data, uint64_t length,
                                       const char* keyText);

}  // namespace Stub_JobSupp

// While one lives on this thread the cipher uses the old key (MD5 of the
// key text), for reading records whose control record lacks the local-key
// bit. Nests.
class JobLegacyKeyScope {
public:
    JobLegacyKeyScope();
    ~JobLegacyKeyScope();
    JobLegacyKeyScope(const JobLegacyKeyScope&) = delete;
    JobLegacyKeyScope& operator=(const JobLegacyKeyScope&) = delete;

    static bool Active();
};

namespace job_keys {
enum class JobCtrl : uint8_t;
}  // namespace job_keys

// The key for reading one record, chosen by its control record: the old
// key while the record lacks the local-key bit, for the life of the
// object.
class JobRecordKeyScope {
public:
    JobRecordKeyScope(job_keys::JobCtrl which, const void* ctrl, size_t length);
    JobRecordKeyScope(const JobRecordKeyScope&) = delete;
    JobRecordKeyScope& operator=(const JobRecordKeyScope&) = delete;

    // Whether the record is under the old key.
    bool Legacy() const { return m_legacy.has_value(); }

private:
    std::optional<JobLegacyKeyScope> m_legacy;
};

namespace job_keys {

// The control records that carry the local-key bit.
enum class JobCtrl : uint8_t {
    kData,     // _JOB_DATA_CONTROL_INFO, 2327 bytes: u16 flags at 600, bit 12
    kUnc,      // _JOB_UNC_CONTROL_INFO, 1112 bytes: byte 88 (reserved), bit 0
    kZuv,      // _JOB_ZUV_CONTROL_INFO, 1032 bytes: byte 8 (reserved), bit 0
    kHistory,  // _JOB_HISTORY_CONTROL_INFO, 176 bytes: byte 68 (reserved), bit 0
};

inline constexpr size_t kDataCtrlFlagsOffset = 600;
inline constexpr uint16_t kDataCtrlLocalKey = 1u << 12;
inline constexpr size_t kUncCtrlMarkOffset = 88;
inline constexpr uint8_t kUncCtrlLocalKey = 0x01;
inline constexpr size_t kZuvCtrlMarkOffset = 8;
inline constexpr uint8_t kZuvCtrlLocalKey = 0x01;
inline constexpr size_t kHistoryCtrlMarkOffset = 68;
inline constexpr uint8_t kHistoryCtrlLocalKey = 0x01;

// Whether the control record (`length` bytes) says its secrets are under
// the local key; false for a null or short record.
bool IsLocalKeyed(JobCtrl which, const void* ctrl, size_t length);
// Sets or clears the bit; nothing for a null or short record.
void MarkLocalKeyed(JobCtrl which, void* ctrl, size_t length, bool on);

// The local key file's path: the data folder's "jobs_secrets.key".
std::string LocalKeyPath();
// Makes the local key when it does not exist yet and checks it: 0, or
// 0x11164 when the file cannot be made, is a link, is not a 0600 regular
// file of 32 bytes owned by this user, or cannot be read.
uint32_t EnsureLocalKey();
// Forgets the key read into this process (the next use reads the file
// again); for a data folder that changes, as tests do.
void ForgetLocalKey();

// Compares two secrets in time that depends only on `length`.
bool SecretEquals(const void* a, const void* b, size_t length);
// Whether `given` (a NUL-terminated text) is the text held in the
// `fieldSize`-byte field `stored`; constant time over the field. A text
// that does not fit the field (with its terminator) never matches.
bool SecretTextEquals(const char* stored, size_t fieldSize, const char* given);

// A path fit for a log: user and password parts ("user:password@" of a
// URL-like or "//user:password@server" path, "??apw=..." and the SFTP
// "prv=", "pas=" parameters) replaced by "***".
std::string ScrubPathForLog(const char* path);

}  // namespace job_keys
