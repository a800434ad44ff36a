// What the image format tests share: the services handed to the entry
// points, patterns, reads and writes through a disk, file digests, orvimg
// runs and the loop of a write cut after each of its file writes.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <string>

#include "enginetest/engine_services.h"
#include "imagemgm/image_disk.h"
#include "testing/tools.h"

namespace imtest {

inline constexpr uint64_t kMiB = 1 << 20;

inline imagemgm::ImageParam ParamOf(testing_services::EngineServices& env,
                                    api::ICompressFactory* compress = nullptr,
                                    api::ICryptFactory* crypt = nullptr,
                                    api::IInterface* registry = nullptr) {
    return {env.mm, env.log, &env.files, compress, crypt, registry};
}

// Bytes from a fixed generator, so that each seed names its data.
inline std::string Pattern(size_t n, uint32_t seed) {
    std::string s(n, '\0');
    for (size_t i = 0; i < n; ++i) {
        seed = seed * 1103515245 + 12345;
        s[i] = static_cast<char>(seed >> 16);
    }
    return s;
}

inline uint32_t Le32(const std::string& s, size_t at) {
    uint32_t v = 0;
    for (int i = 3; i >= 0; --i) {
        v = v << 8 | static_cast<uint8_t>(s[at + static_cast<size_t>(i)]);
    }
    return v;
}

inline void SetLe32(std::string& s, size_t at, uint32_t v) {
    for (size_t i = 0; i < 4; ++i) {
        s[at + i] = static_cast<char>(v >> (8 * i));
    }
}

// Reads through the disk; without `result` a failed read fails the test.
inline std::string Read(imagemgm::ImageDisk* disk, uint64_t offset, size_t length,
                        api::Result* result = nullptr) {
    std::string s(length, '\0');
    size_t done = 0;
    const api::Result r = disk->ReadBytes(offset, s.data(), length, done, 0);
    if (result != nullptr) {
        *result = r;
    } else {
        EXPECT_EQ(r, api::kOk);
    }
    return s;
}

inline api::Result TryWrite(imagemgm::ImageDisk* disk, uint64_t offset, const std::string& data) {
    size_t done = 0;
    return disk->WriteBytes(offset, data.data(), data.size(), done, 0);
}

// A write that must land whole.
inline void Write(imagemgm::ImageDisk* disk, uint64_t offset, const std::string& data) {
    size_t done = 0;
    ASSERT_EQ(disk->WriteBytes(offset, data.data(), data.size(), done, 0), api::kOk);
    ASSERT_EQ(done, data.size());
}

// The SHA-256 of a file in hex, to show a refused file was left untouched.
inline std::string Sha(const std::string& path) {
    std::string out;
    plat::testing::RunShell("sha256sum " + plat::testing::Quote(path), &out);
    return out.substr(0, 64);
}

// Fails unless every 512-byte sector of `got` is `before`'s or `after`'s.
inline void ExpectSectorsOldOrNew(const std::string& got, const std::string& before,
                                  const std::string& after, const std::string& what) {
    for (size_t s = 0; s < got.size(); s += 512) {
        ASSERT_TRUE(got.compare(s, 512, before, s, 512) == 0 ||
                    got.compare(s, 512, after, s, 512) == 0)
            << what << " sector " << s / 512;
    }
}

#ifdef ORVIMG_PATH
inline int Orvimg(const std::string& args, std::string* out = nullptr) {
    return plat::testing::RunShell(plat::testing::Quote(ORVIMG_PATH) + " " + args + " 2>&1", out);
}

// A write by orvimg cut after its k-th file write, for k = 1, 2, ... until
// the write finishes or `maxCuts` is reached.
struct CutSweep {
    std::string fresh;      // shell command laying a new copy of the image to cut
    std::string image;      // the copy orvimg writes and reads
    uint64_t at = 0;        // where the data goes
    std::string dataFile;   // what is written
    std::string readBytes;  // how much to read back, as orvimg takes it ("6M")
    std::string readFile;   // where the read lands
    std::string before;     // the disk before the write
    std::string after;      // and after it
    int maxCuts = 0;
};

// Each result must read whole, every sector old or new; `more` then judges
// it further (k, whether the write finished, what was read). Sets
// `finished` to the k that finished the write, 0 when none did.
inline void RunCutSweep(const CutSweep& c, int* finished,
                        const std::function<void(int, bool, const std::string&)>& more = {}) {
    using plat::testing::Quote;
    using plat::testing::RunShell;
    *finished = 0;
    std::string out;
    for (int k = 1; k < c.maxCuts && *finished == 0; ++k) {
        ASSERT_EQ(RunShell(c.fresh), 0) << k;
        const int rc = Orvimg("--cut-after " + std::to_string(k) + " write " + Quote(c.image) +
                                  " " + std::to_string(c.at) + " " + Quote(c.dataFile),
                              &out);
        ASSERT_TRUE(rc == 99 || rc == 0) << k << " " << out;
        if (rc == 0) {
            *finished = k;
        }
        ASSERT_EQ(RunShell(Quote(ORVIMG_PATH) + " read " + Quote(c.image) + " 0 " + c.readBytes +
                           " > " + Quote(c.readFile)),
                  0)
            << "cut after " << k;
        const std::string got = plat::testing::ReadFile(c.readFile);
        ASSERT_EQ(got.size(), c.before.size()) << k;
        ExpectSectorsOldOrNew(got, c.before, c.after, "cut after " + std::to_string(k));
        if (::testing::Test::HasFatalFailure()) {
            return;
        }
        if (more) {
            more(k, rc == 0, got);
            if (::testing::Test::HasFatalFailure()) {
                return;
            }
        }
    }
}
// The sweep the VDI and VMDK tests share: a 6 MiB image of `format` in
// `dir`, made by orvimg with 1 MiB of data at 0, then 1.5 MiB written from
// 4 KiB into its third MiB, where nothing is stored yet.
inline void SweepOfSixMiB(const std::string& format, const std::string& dir, int maxCuts,
                          CutSweep* c) {
    using plat::testing::Quote;
    const std::string base = dir + "/base." + format;
    c->image = dir + "/cut." + format;
    c->fresh = "cp " + Quote(base) + " " + Quote(c->image);
    c->dataFile = dir + "/b.bin";
    c->readBytes = "6M";
    c->readFile = dir + "/r.raw";
    c->at = 2 * kMiB + 4096;
    c->maxCuts = maxCuts;
    std::string out;
    ASSERT_EQ(Orvimg("create " + format + " " + Quote(base) + " 6M", &out), 0) << out;
    ASSERT_TRUE(plat::testing::WriteFile(dir + "/a.bin", Pattern(kMiB, 10)));
    ASSERT_EQ(Orvimg("write " + Quote(base) + " 0 " + Quote(dir + "/a.bin"), &out), 0) << out;
    const std::string blob = Pattern(kMiB + kMiB / 2, 11);
    ASSERT_TRUE(plat::testing::WriteFile(c->dataFile, blob));
    c->before.assign(6 * kMiB, '\0');
    c->before.replace(0, kMiB, Pattern(kMiB, 10));
    c->after = c->before;
    c->after.replace(c->at, blob.size(), blob);
}
#endif

}  // namespace imtest
