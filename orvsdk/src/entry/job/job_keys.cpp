#include "entry/job/job_keys.h"

#include <fcntl.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <mutex>

#include "core/api/result_codes.h"
#include "crypto/engine_blowfish.h"
#include "crypto/md5_digest.h"
#include "crypto/os_random.h"
#include "runtime/log_api.h"
#include "stub1/model_root.h"

namespace {

constexpr uint8_t kIv[8] = {0x9e, 0x03, 0xd7, 0xb5, 0xa1, 0xc8, 0x42, 0x6f};
constexpr size_t kLocalKeySize = 32;
constexpr const char* kLocalKeyName = "jobs_secrets.key";

thread_local int t_legacyDepth = 0;

// The local key as read from its file, for the folder it was read from.
struct LocalKeyCache {
    std::mutex lock;
    std::string path;
    uint8_t key[kLocalKeySize] = {};
    bool valid = false;
    dev_t device = 0;
    ino_t inode = 0;
};

LocalKeyCache& Cache() {
    static LocalKeyCache cache;
    return cache;
}

bool WriteAll(int fd, const uint8_t* data, size_t length) {
    while (length > 0) {
        ssize_t n = write(fd, data, length);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            return false;
        }
        data += n;
        length -= static_cast<size_t>(n);
    }
    return true;
}

bool ReadAll(int fd, uint8_t* data, size_t length) {
    while (length > 0) {
        ssize_t n = read(fd, data, length);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            return false;
        }
        data += n;
        length -= static_cast<size_t>(n);
    }
    return true;
}

enum class LoadResult { kOk, kAbsent, kBad };

// Reads the key file, refusing links, other owners, group or other access
// and any size but the key's.
LoadResult LoadKeyFile(const std::string& path, uint8_t* key) {
    int fd = open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
        return errno == ENOENT ? LoadResult::kAbsent : LoadResult::kBad;
    }
    struct stat st {};
    bool ok = fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == geteuid() &&
              (st.st_mode & 077) == 0 && st.st_size == static_cast<off_t>(kLocalKeySize);
    uint8_t extra = 0;
    ok = ok && ReadAll(fd, key, kLocalKeySize) && read(fd, &extra, 1) == 0;
    close(fd);
    if (!ok) {
        crypto::Wipe(key, kLocalKeySize);
        return LoadResult::kBad;
    }
    return LoadResult::kOk;
}

void SyncFolder(const std::string& path) {
    std::string folder = path.substr(0, path.find_last_of('/') + 1);
    if (folder.empty()) {
        folder = ".";
    }
    int fd = open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd >= 0) {
        fsync(fd);
        close(fd);
    }
}

// Writes a new key (or the given one) whole into a private temporary file
// and links it into place, so that a concurrent or cut start never sees a
// partial key; a key another process linked first wins.
bool CreateKeyFile(const std::string& path, const uint8_t* given) {
    uint8_t key[kLocalKeySize];
    if (given != nullptr) {
        std::memcpy(key, given, sizeof(key));
    } else if (RAND_bytes(key, sizeof(key)) != 1) {
        return false;
    }
    uint8_t salt[8];
    if (RAND_bytes(salt, sizeof(salt)) != 1) {
        crypto::Wipe(key, sizeof(key));
        return false;
    }
    char suffix[40];
    std::snprintf(suffix, sizeof(suffix), ".%ld.%02x%02x%02x%02x%02x%02x%02x%02x",
                  static_cast<long>(getpid()), salt[0], salt[1], salt[2], salt[3], salt[4], salt[5],
                  salt[6], salt[7]);
    const std::string temp = path + suffix;
    int fd = open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) {
        crypto::Wipe(key, sizeof(key));
        return false;
    }
    bool ok = fchmod(fd, 0600) == 0 && WriteAll(fd, key, sizeof(key)) && fsync(fd) == 0;
    ok = close(fd) == 0 && ok;
    crypto::Wipe(key, sizeof(key));
    if (ok && link(temp.c_str(), path.c_str()) != 0 && errno != EEXIST) {
        ok = false;
    }
    unlink(temp.c_str());
    if (ok) {
        SyncFolder(path);
    }
    return ok;
}

// Copies the local key of the current data folder into `out`. The key read
// before is used while its file stays where it was; a file that went away
// is written again from it, so that records already under it stay
// readable; a file put in its place is read.
uint32_t GetLocalKey(uint8_t* out) {
    LocalKeyCache& cache = Cache();
    std::lock_guard<std::mutex> hold(cache.lock);
    const std::string path = job_keys::LocalKeyPath();
    bool reuse = false;
    if (cache.valid && cache.path == path) {
        struct stat st {};
        if (lstat(path.c_str(), &st) == 0) {
            reuse = st.st_dev == cache.device && st.st_ino == cache.inode;
        } else if (errno == ENOENT && CreateKeyFile(path, cache.key)) {
            reuse = false;
        }
    }
    if (!reuse) {
        const bool had = cache.valid && cache.path == path;
        uint8_t before[kLocalKeySize];
        std::memcpy(before, cache.key, sizeof(before));
        cache.valid = false;
        LoadResult r = LoadKeyFile(path, cache.key);
        if (r == LoadResult::kAbsent) {
            if (!CreateKeyFile(path, had ? before : nullptr)) {
                crypto::Wipe(before, sizeof(before));
                return ORV_ERROR(kJdbErrCannotOpen);
            }
            r = LoadKeyFile(path, cache.key);
        }
        crypto::Wipe(before, sizeof(before));
        struct stat st {};
        if (r != LoadResult::kOk || lstat(path.c_str(), &st) != 0) {
            return ORV_ERROR(kJdbErrCannotOpen);
        }
        cache.path = path;
        cache.device = st.st_dev;
        cache.inode = st.st_ino;
        cache.valid = true;
    }
    std::memcpy(out, cache.key, kLocalKeySize);
    return 0;
}

uint32_t Chained(CBlowfish& cipher, bool encrypt, uint8_t* data, uint64_t length) {
    // The IV carries the chaining value from one call to the next.
    constexpr uint64_t kChunk = uint64_t{1} << 30;
    while (length > 0) {
        const uint32_t n = static_cast<uint32_t>(length < kChunk ? length : kChunk);
        uint32_t r = encrypt ? cipher.Encrypt(data, n) : cipher.Decrypt(data, n);
        if (r != CBlockEncryption::kOk) {
            return r;
        }
        data += n;
        length -= n;
    }
    return 0;
}

}  // namespace

namespace Stub_JobSupp {

uint32_t Stub_JobSupp_EncyptDecryptBuf(bool encrypt, void* data, uint64_t length,
                                       const char* keyText) {
    if (data == nullptr || keyText == nullptr) {
        return 0;
    }
    const uint64_t whole = length & ~uint64_t{7};
    if (whole == 0) {
        return 0;
    }
    auto* bytes = static_cast<uint8_t*>(data);
    // An empty secret is kept as zeros, never enciphered: exports and
    // writers without a key leave such fields, and a reader must not turn
    // them into noise.
    uint8_t any = 0;
    for (uint64_t i = 0; i < whole; ++i) {
        any |= bytes[i];
    }
    if (any == 0) {
        return 0;
    }
    const size_t textLength = std::strlen(keyText);

    uint8_t key[EVP_MAX_MD_SIZE] = {};
    uint8_t keyLength = 0;
    if (JobLegacyKeyScope::Active()) {
        CMd5 md5;
        md5.AddBuff(keyText, static_cast<uint32_t>(textLength));
        md5.GetHash(key);
        keyLength = 16;
    } else {
        uint8_t local[kLocalKeySize];
        uint32_t r = GetLocalKey(local);
        if (r != 0) {
            crypto::Wipe(bytes, length);
            return r;
        }
        unsigned int macLength = 0;
        const bool ok = HMAC(EVP_sha256(), local, sizeof(local),
                             reinterpret_cast<const unsigned char*>(keyText), textLength, key,
                             &macLength) != nullptr &&
                        macLength == 32;
        crypto::Wipe(local, sizeof(local));
        if (!ok) {
            crypto::Wipe(bytes, length);
            return ORV_ERROR(kJdbErrCannotOpen);
        }
        keyLength = 32;
    }

    CBlowfish cipher(keyLength);
    cipher.SetKey(key);
    crypto::Wipe(key, sizeof(key));
    cipher.SetMode(CBlockEncryption::kModeChained);
    cipher.SetIV(kIv);

    std::unique_ptr<uint8_t[]> work(new (std::nothrow) uint8_t[whole + 1]);
    if (!work) {
        crypto::Wipe(bytes, length);
        return ORV_ERROR(api::kEngNoMemory);
    }
    uint32_t r = 0;
    if (encrypt) {
        for (uint64_t i = 0; i < whole; ++i) {
            work[i] = bytes[whole - 1 - i];
        }
        r = Chained(cipher, true, work.get(), whole);
        if (r == 0) {
            std::memcpy(bytes, work.get(), whole);
        }
    } else {
        std::memcpy(work.get(), bytes, whole);
        r = Chained(cipher, false, work.get(), whole);
        if (r == 0) {
            for (uint64_t i = 0; i < whole; ++i) {
                bytes[i] = work[whole - 1 - i];
            }
        }
    }
    crypto::Wipe(work.get(), whole + 1);
    if (r != 0) {
        crypto::Wipe(bytes, length);
        return ORV_ERROR(api::kEngBadParam);
    }
    return 0;
}

}  // namespace Stub_JobSupp

JobLegacyKeyScope::JobLegacyKeyScope() {
    ++t_legacyDepth;
}

JobLegacyKeyScope::~JobLegacyKeyScope() {
    --t_legacyDepth;
}

bool JobLegacyKeyScope::Active() {
    return t_legacyDepth > 0;
}

JobRecordKeyScope::JobRecordKeyScope(job_keys::JobCtrl which, const void* ctrl, size_t length) {
    if (!job_keys::IsLocalKeyed(which, ctrl, length)) {
        m_legacy.emplace();
    }
}

namespace job_keys {

namespace {

struct Mark {
    size_t offset;
    uint8_t bit;
};

// The byte and bit of each record's mark; the data record's u16 flags are
// little-endian, so bit 12 lies in its second byte.
Mark MarkOf(JobCtrl which) {
    switch (which) {
        case JobCtrl::kData:
            return {kDataCtrlFlagsOffset + 1, static_cast<uint8_t>(kDataCtrlLocalKey >> 8)};
        case JobCtrl::kUnc:
            return {kUncCtrlMarkOffset, kUncCtrlLocalKey};
        case JobCtrl::kZuv:
            return {kZuvCtrlMarkOffset, kZuvCtrlLocalKey};
        case JobCtrl::kHistory:
            return {kHistoryCtrlMarkOffset, kHistoryCtrlLocalKey};
    }
    return {SIZE_MAX, 0};
}

}  // namespace

bool IsLocalKeyed(JobCtrl which, const void* ctrl, size_t length) {
    const Mark m = MarkOf(which);
    if (ctrl == nullptr || m.offset >= length) {
        return false;
    }
    return (static_cast<const uint8_t*>(ctrl)[m.offset] & m.bit) != 0;
}

void MarkLocalKeyed(JobCtrl which, void* ctrl, size_t length, bool on) {
    const Mark m = MarkOf(which);
    if (ctrl == nullptr || m.offset >= length) {
        return;
    }
    uint8_t& b = static_cast<uint8_t*>(ctrl)[m.offset];
    b = on ? static_cast<uint8_t>(b | m.bit) : static_cast<uint8_t>(b & ~m.bit);
}

std::string LocalKeyPath() {
    std::string folder = CModelRoot::DataFolder();
    if (!folder.empty() && folder.back() != '/') {
        folder += '/';
    }
    return folder + kLocalKeyName;
}

uint32_t EnsureLocalKey() {
    uint8_t key[kLocalKeySize];
    uint32_t r = GetLocalKey(key);
    crypto::Wipe(key, sizeof(key));
    return r;
}

void ForgetLocalKey() {
    LocalKeyCache& cache = Cache();
    std::lock_guard<std::mutex> hold(cache.lock);
    crypto::Wipe(cache.key, sizeof(cache.key));
    cache.valid = false;
    cache.path.clear();
}

bool SecretEquals(const void* a, const void* b, size_t length) {
    if (length == 0) {
        return true;
    }
    if (a == nullptr || b == nullptr) {
        return false;
    }
    return CRYPTO_memcmp(a, b, length) == 0;
}

bool SecretTextEquals(const char* stored, size_t fieldSize, const char* given) {
    if (stored == nullptr || given == nullptr || fieldSize == 0) {
        return false;
    }
    const size_t givenLength = strnlen(given, fieldSize);
    const bool fits = givenLength < fieldSize;
    std::unique_ptr<uint8_t[]> padded(new uint8_t[fieldSize]());
    std::memcpy(padded.get(), given, fits ? givenLength : 0);
    // The stored text ends at its first NUL; what lies past it in the field
    // does not count. No branch depends on the bytes.
    uint8_t diff = 0;
    uint8_t ended = 0;
    for (size_t i = 0; i < fieldSize; ++i) {
        const uint8_t s = static_cast<uint8_t>(static_cast<uint8_t>(stored[i]) & ~ended);
        diff |= static_cast<uint8_t>(s ^ padded[i]);
        ended |= static_cast<uint8_t>((static_cast<unsigned>(s) - 1u) >> 8);
    }
    crypto::Wipe(padded.get(), fieldSize);
    return fits && diff == 0;
}

std::string ScrubPathForLog(const char* path) {
    if (path == nullptr) {
        return std::string();
    }
    std::string text = path;
    // The user part of an authority: "scheme://user:pass@host" or
    // "//user:pass@server".
    size_t authority = std::string::npos;
    const size_t scheme = text.find("://");
    if (scheme != std::string::npos) {
        authority = scheme + 3;
    } else if (text.size() >= 2 && (text[0] == '/' || text[0] == '\\') &&
               (text[1] == '/' || text[1] == '\\')) {
        authority = 2;
    }
    if (authority != std::string::npos) {
        size_t end = text.find_first_of("/\\?", authority);
        if (end == std::string::npos) {
            end = text.size();
        }
        const size_t at = text.rfind('@', end == 0 ? 0 : end - 1);
        if (at != std::string::npos && at >= authority && at < end) {
            text.replace(authority, at - authority, "***");
        }
    }
    // Secret parameters: "??apw=", and the SFTP "prv=" and "pas=".
    for (const char* name : {"apw=", "prv=", "pas="}) {
        size_t from = 0;
        while ((from = text.find(name, from)) != std::string::npos) {
            const bool parameter = from > 0 && std::strchr("?;&,", text[from - 1]) != nullptr;
            const size_t value = from + std::strlen(name);
            if (!parameter) {
                from = value;
                continue;
            }
            size_t end = text.find_first_of("?;&,", value);
            if (end == std::string::npos) {
                end = text.size();
            }
            text.replace(value, end - value, "***");
            from = value + 3;
        }
    }
    return text;
}

}  // namespace job_keys
