// What the image manager's fuzz harnesses share: the engine's providers made
// once per process, seed files, and the flag that writes the seeds and exits.
#pragma once

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "arc/compress_factory.h"
#include "core/log_channel.h"
#include "core/mem_mgr.h"
#include "core/registry.h"
#include "crypto/crypt_factory.h"
#include "hash/hash_factory.h"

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

}  // namespace imagemgm_fuzz
