// A writer of VHDX log entries for tests, made apart from the image code so
// that the two can check each other: its own entry layout, its own CRC-32C
// (the hash library's) and plain POSIX file calls on the image file.
//
// Use: read the log region of an image (LogRegionOf), build entries,
// write them at positions of the region (WriteEntry, which wraps at the
// region's end and can tear an entry), then name the entries' log GUID in
// the current header (SetLogGuid). The image then carries a pending log
// that any reader must replay before it trusts the file.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "hash/crc32.h"

namespace vhdx_log_writer {

inline constexpr uint32_t kSector = 4096;

using Guid = std::array<uint8_t, 16>;

// A data descriptor when `data` holds a sector (4096 bytes), else a zero
// descriptor over [fileOffset, fileOffset + zeroLength).
struct Descriptor {
    uint64_t fileOffset = 0;
    uint64_t zeroLength = 0;
    std::string data;
};

struct Entry {
    uint64_t sequence = 1;
    uint32_t tail = 0;  // position of the sequence's first entry in the region
    Guid logGuid{};
    uint64_t flushedFileOffset = 0;
    uint64_t lastFileOffset = 0;
    std::vector<Descriptor> descriptors;
};

struct LogRegion {
    uint64_t offset = 0;  // in the file
    uint32_t length = 0;
};

namespace detail {

inline void Put32(std::string& s, size_t at, uint32_t v) {
    for (size_t i = 0; i < 4; ++i) {
        s[at + i] = static_cast<char>(v >> (8 * i));
    }
}
inline void Put64(std::string& s, size_t at, uint64_t v) {
    for (size_t i = 0; i < 8; ++i) {
        s[at + i] = static_cast<char>(v >> (8 * i));
    }
}
inline uint64_t Get(const std::string& s, size_t at, size_t n) {
    uint64_t v = 0;
    for (size_t i = n; i-- > 0;) {
        v = v << 8 | static_cast<uint8_t>(s[at + i]);
    }
    return v;
}
inline uint32_t Crc(const std::string& s) {
    return hash::Crc32c(0, s.data(), s.size());
}

inline bool ReadAt(const std::string& path, uint64_t at, size_t n, std::string* out) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        return false;
    }
    out->assign(n, '\0');
    const ssize_t got = ::pread(fd, out->data(), n, static_cast<off_t>(at));
    ::close(fd);
    return got == static_cast<ssize_t>(n);
}
inline bool WriteAt(const std::string& path, uint64_t at, const char* data, size_t n) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
    if (fd < 0) {
        return false;
    }
    const ssize_t put = ::pwrite(fd, data, n, static_cast<off_t>(at));
    ::close(fd);
    return put == static_cast<ssize_t>(n);
}

// The valid header with the larger sequence number: its slot (0 or 1) and
// bytes; -1 when neither is valid.
inline int CurrentHeader(const std::string& path, std::string* bytes) {
    int best = -1;
    uint64_t bestSequence = 0;
    for (int slot = 0; slot < 2; ++slot) {
        std::string h;
        if (!ReadAt(path, (slot + 1) * 0x10000u, kSector, &h) || h.compare(0, 4, "head") != 0) {
            continue;
        }
        std::string zeroed = h;
        Put32(zeroed, 4, 0);
        if (Crc(zeroed) != Get(h, 4, 4)) {
            continue;
        }
        const uint64_t sequence = Get(h, 8, 8);
        if (best < 0 || sequence > bestSequence) {
            best = slot;
            bestSequence = sequence;
            *bytes = h;
        }
    }
    return best;
}

}  // namespace detail

// The entry's bytes: header, descriptors padded to a sector, one data
// sector per data descriptor, the checksum over all of it.
inline std::string BuildEntry(const Entry& e) {
    using detail::Put32;
    using detail::Put64;
    const size_t n = e.descriptors.size();
    size_t dataCount = 0;
    for (const Descriptor& d : e.descriptors) {
        dataCount += d.data.empty() ? 0 : 1;
    }
    const size_t headerBytes = (64 + 32 * n + kSector - 1) / kSector * kSector;
    std::string s(headerBytes + kSector * dataCount, '\0');
    s.replace(0, 4, "loge");
    Put32(s, 8, static_cast<uint32_t>(s.size()));
    Put32(s, 12, e.tail);
    Put64(s, 16, e.sequence);
    Put32(s, 24, static_cast<uint32_t>(n));
    std::memcpy(s.data() + 32, e.logGuid.data(), 16);
    Put64(s, 48, e.flushedFileOffset);
    Put64(s, 56, e.lastFileOffset);
    size_t sector = headerBytes;
    for (size_t i = 0; i < n; ++i) {
        const Descriptor& d = e.descriptors[i];
        const size_t at = 64 + 32 * i;
        if (d.data.empty()) {
            s.replace(at, 4, "zero");
            Put64(s, at + 8, d.zeroLength);
        } else {
            s.replace(at, 4, "desc");
            s.replace(at + 4, 4, d.data, 4092, 4);
            s.replace(at + 8, 8, d.data, 0, 8);
            s.replace(sector, 4, "data");
            Put32(s, sector + 4, static_cast<uint32_t>(e.sequence >> 32));
            s.replace(sector + 8, 4084, d.data, 8, 4084);
            Put32(s, sector + 4092, static_cast<uint32_t>(e.sequence));
            sector += kSector;
        }
        Put64(s, at + 16, d.fileOffset);
        Put64(s, at + 24, e.sequence);
    }
    Put32(s, 4, detail::Crc(s));
    return s;
}

// The log region the current header names; false without a valid header.
inline bool LogRegionOf(const std::string& path, LogRegion* out) {
    std::string h;
    if (detail::CurrentHeader(path, &h) < 0) {
        return false;
    }
    out->length = static_cast<uint32_t>(detail::Get(h, 68, 4));
    out->offset = detail::Get(h, 72, 8);
    return true;
}

// Writes the entry at `position` of the region, going on at the region's
// start when it reaches the end; only its first `keep` bytes when keep is
// smaller than the entry (a write torn by a crash). Returns the position
// after the whole entry, or ~0u when the file cannot be written.
inline uint32_t WriteEntry(const std::string& path, const LogRegion& region, uint32_t position,
                           const Entry& e, size_t keep = ~size_t{0}) {
    const std::string bytes = BuildEntry(e);
    const size_t n = keep < bytes.size() ? keep : bytes.size();
    size_t done = 0;
    uint32_t at = position;
    while (done < n) {
        const size_t room = region.length - at;
        const size_t piece = n - done < room ? n - done : room;
        if (!detail::WriteAt(path, region.offset + at, bytes.data() + done, piece)) {
            return ~0u;
        }
        done += piece;
        at = static_cast<uint32_t>((at + piece) % region.length);
    }
    return static_cast<uint32_t>((position + bytes.size()) % region.length);
}

// Writes the current header again with `logGuid`, into the other slot with
// the sequence number one higher, so that it becomes current.
inline bool SetLogGuid(const std::string& path, const Guid& logGuid) {
    std::string h;
    const int slot = detail::CurrentHeader(path, &h);
    if (slot < 0) {
        return false;
    }
    detail::Put64(h, 8, detail::Get(h, 8, 8) + 1);
    std::memcpy(h.data() + 48, logGuid.data(), 16);
    detail::Put32(h, 4, 0);
    detail::Put32(h, 4, detail::Crc(h));
    return detail::WriteAt(path, (2 - slot) * 0x10000u, h.data(), h.size());
}

// The log GUID of the current header (all zeros when there is none).
inline Guid CurrentLogGuid(const std::string& path) {
    Guid g{};
    std::string h;
    if (detail::CurrentHeader(path, &h) >= 0) {
        std::memcpy(g.data(), h.data() + 48, 16);
    }
    return g;
}

}  // namespace vhdx_log_writer
