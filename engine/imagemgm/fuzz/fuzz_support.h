// What the image manager's fuzz harnesses share: the engine's providers made
// once per process, scratch and seed files, the flag that writes the seeds
// and exits, and the steps most harnesses take over an image.
#pragma once

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "arc/compress_factory.h"
#include "base/byte_order.h"
#include "core/log_channel.h"
#include "core/mem_mgr.h"
#include "core/registry.h"
#include "crypto/crypt_factory.h"
#include "enginetest/posix_file_io.h"
#include "hash/api/hash.h"
#include "hash/hash_factory.h"
#include "imagemgm/base/imutil.h"
#include "imagemgm/image_disk.h"

namespace imagemgm_fuzz {

struct Providers {
    api::IMemoryManager* mm;
    api::ILog* log;
    api::IInterface* registry;  // holds the hash factory
    api::ICompressFactory* compress;
    api::ICryptFactory* crypt;
    api::IHashFactory* hashes;
};

// Never released: the fuzzer runs until the process ends.
inline Providers& SharedProviders() {
    static Providers s = [] {
        Providers v{};
        auto* mm = new core::TMemMgr(static_cast<api::IBaseLog*>(nullptr), 0);
        v.mm = mm;
        v.log = new core::TLog("fuzz", 0);
        v.registry = api::UInterface::Create(mm);
        arc::CreateCompressFactory(v.log, v.mm, &v.compress);
        crypto::CreateCryptFactory(v.log, v.mm, &v.crypt);
        hash::CreateHashFactory(v.log, v.mm, &v.hashes);
        v.registry->SaveInterface(api::kSvcHashFactory, v.hashes);
        return v;
    }();
    return s;
}

// Writes `prefix` (when not negative) and then the bytes.
inline bool WriteSeedFile(const std::string& path, const void* data, size_t size, int prefix = -1) {
    FILE* f = std::fopen(path.c_str(), "wb");
    if (f == nullptr) {
        std::perror(path.c_str());
        return false;
    }
    bool ok = prefix < 0 || std::fputc(prefix, f) != EOF;
    ok = std::fwrite(data, 1, size, f) == size && ok;
    return std::fclose(f) == 0 && ok;
}

// With "FLAG=DIR" among the arguments (FLAG ends in '='): writes the seeds
// into DIR and exits.
inline void SeedsOnRequest(int argc, char** argv, const char* flag,
                           void (*write)(const std::string& dir)) {
    const size_t n = std::strlen(flag);
    for (int i = 1; i < argc; ++i) {
        if (std::strncmp(argv[i], flag, n) == 0) {
            write(argv[i] + n);
            std::exit(0);
        }
    }
}

// The image services with every provider of SharedProviders and `files`.
inline imagemgm::ImageParam FullParam(api::IFileIo* files) {
    Providers& p = SharedProviders();
    return {p.mm, p.log, files, p.compress, p.crypt, p.registry};
}

// "$TMPDIR/orv_STEM_PID" and `suffix` ("/tmp" without TMPDIR): a name of
// this process's own, so that parallel fuzzers do not share files.
inline std::string ScratchPath(const char* stem, const char* suffix = "") {
    const char* tmp = std::getenv("TMPDIR");
    return std::string(tmp != nullptr ? tmp : "/tmp") + "/orv_" + stem + "_" +
           std::to_string(::getpid()) + suffix;
}

// A harness's file service and the one file every input is written to.
struct ScratchFile {
    testing_fileio::PosixFileIo* files;
    std::string path;
};

inline ScratchFile MakeScratchFile(const char* stem, const char* suffix) {
    return {new testing_fileio::PosixFileIo, ScratchPath(stem, suffix)};
}

// Makes the folder `path` (one already there will do); aborts when it
// cannot, as every later step would fail unseen.
inline const std::string& MakeScratchDir(const std::string& path) {
    if (::mkdir(path.c_str(), 0700) != 0 && errno != EEXIST) {
        std::perror(path.c_str());
        std::abort();
    }
    return path;
}

// The whole file; empty when it cannot be read.
inline std::vector<uint8_t> ReadWholeFile(const std::string& path) {
    std::vector<uint8_t> bytes;
    FILE* f = std::fopen(path.c_str(), "rb");
    if (f == nullptr) {
        return bytes;
    }
    uint8_t buffer[65536];
    size_t n = 0;
    while ((n = std::fread(buffer, 1, sizeof buffer, f)) != 0) {
        bytes.insert(bytes.end(), buffer, buffer + n);
    }
    std::fclose(f);
    return bytes;
}

// DIR/seed0, DIR/seed1, ...; exits with 1 when one cannot be written or is
// empty (a seed that failed to be made).
inline void WriteSeedFiles(const std::string& dir, const std::vector<std::vector<uint8_t>>& seeds) {
    for (size_t i = 0; i < seeds.size(); ++i) {
        if (seeds[i].empty() ||
            !WriteSeedFile(dir + "/seed" + std::to_string(i), seeds[i].data(), seeds[i].size())) {
            std::exit(1);
        }
    }
}

// The disk, or null when the open fails; a failed open that leaves a disk
// behind traps.
inline imagemgm::ImageDisk* OpenOrTrap(imagemgm::ImageParam* param, uint32_t format,
                                       const std::string& path, uint32_t flags,
                                       const char* key = nullptr, uint32_t keyLength = 0) {
    imagemgm::ImageDisk* disk = nullptr;
    if (imagemgm::OpenImageDisk(param, format, path.c_str(), flags, key, keyLength, &disk) ==
        api::kOk) {
        return disk;
    }
    if (disk != nullptr) {
        __builtin_trap();
    }
    return nullptr;
}

// Bounded work per input: reads of 64 KiB at most at `places` offsets
// spread over the disk's `bytes`.
inline void ReadSpread(imagemgm::ImageDisk* disk, uint64_t bytes, uint64_t places) {
    std::vector<uint8_t> buffer(64 * 1024);
    const uint64_t step = bytes / places + 1;
    for (uint64_t at = 0; at < bytes; at += step) {
        size_t done = 0;
        const size_t n =
            static_cast<size_t>(bytes - at < buffer.size() ? bytes - at : buffer.size());
        disk->ReadBytes(at, buffer.data(), n, done, 0);
    }
}

// On a disk of 1 KiB to 64 MiB: 1 KiB written `skew` bytes past the middle
// sector, and the last sector.
inline void WriteMiddleAndEnd(imagemgm::ImageDisk* disk, uint64_t bytes, uint64_t skew = 0) {
    if (bytes < 1024 || bytes > (64u << 20)) {
        return;
    }
    std::vector<uint8_t> data(1024, 0x77);
    size_t done = 0;
    disk->WriteBytes((bytes / 2 & ~uint64_t{511}) + skew, data.data(), 1024, done, 0);
    disk->WriteBytes(bytes - 512, data.data(), 512, done, 0);
}

// The reads of ReadSpread and the writes of WriteMiddleAndEnd over a disk
// of 512-byte sectors, which is then closed.
inline void ReadWriteClose(imagemgm::ImageDisk* disk, uint64_t places) {
    imagemgm::ImageInfo info;
    disk->GetInfo(&info);
    const uint64_t bytes = info.size * 512;
    ReadSpread(disk, bytes, places);
    WriteMiddleAndEnd(disk, bytes);
    disk->Close();
}

// Stamps fresh checksums on the file's leading record (its allocated length
// at offset 4), so that the input reaches what the checksums guard. A null
// hash is FastCrc32.
inline void RenewLeadingChecksums(api::IHash* crc, std::vector<uint8_t>* file) {
    if (file->size() < 32) {
        return;
    }
    const uint32_t allocated = base::LoadLe32(file->data() + 4);
    if (allocated >= 32 && allocated <= file->size()) {
        imagemgm::CalcBlockCrc(crc, file->data(), allocated, true);
    }
}

}  // namespace imagemgm_fuzz
