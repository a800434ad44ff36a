// A drive that answers from the fuzzer: once the drive is found, every
// command the layer sends takes its reply (or a check condition) from the
// input, while the table of contents, the medium, track reads, the
// descriptors of a track, its volume identifier and the import of its tree
// run over it. Each must return a status and never crash, loop or read or
// write past a buffer, whatever lengths and counts the replies claim.
//
// Built twice: as a libFuzzer target (ORV_LIBFUZZER) and as a test that
// runs a fixed budget of inputs from a fixed seed (ORV_FUZZ_SEED and
// ORV_FUZZ_ROUNDS change them).
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <vector>

#include "cdb/src/ccdb_device.h"
#include "cdb/src/cdb.h"
#include "cdb/src/os_wrap_private.h"

#ifndef ORV_LIBFUZZER
#include <gtest/gtest.h>

#include <random>
#endif

namespace {

std::mutex g_lock;
const uint8_t* g_input = nullptr;
size_t g_left = 0;
bool g_fuzzing = false;

uint8_t Next() {
    if (g_left == 0) {
        return 0;
    }
    --g_left;
    return *g_input++;
}

void PutBE16(unsigned char* p, unsigned v) {
    p[0] = static_cast<unsigned char>(v >> 8);
    p[1] = static_cast<unsigned char>(v);
}

// A plain MMC burner while the core finds its drives.
void Identity(const unsigned char* cdb, unsigned char* out, unsigned int length) {
    unsigned char r[256] = {};
    switch (cdb[0]) {
        case 0x12:
            r[0] = 5;
            std::memcpy(r + 8, "FUZZ    ", 8);
            std::memcpy(r + 16, "DRIVE           ", 16);
            std::memcpy(r + 32, "1.00", 4);
            break;
        case 0x5A:
            PutBE16(r, 6 + 30);
            r[8] = 0x2A;
            r[9] = 28;
            r[10] = 0x3F;
            r[11] = 0x37;
            break;
        default:
            break;
    }
    if (out != nullptr) {
        std::memcpy(out, r, length < sizeof r ? length : sizeof r);
    }
}

int Create(_CDB_DEVICE_HANDLE* device, int number) {
    if (number != 0) {
        return 2;
    }
    device->descriptor = 0;
    return 0;
}

int Destroy(_CDB_DEVICE_HANDLE* device) {
    device->descriptor = -1;
    return 0;
}

int Execute(_CDB_DEVICE_HANDLE*, const unsigned char* cdb, unsigned int, unsigned char* sense,
            unsigned int senseLength, void* data, unsigned int dataLength, unsigned char* initiator,
            unsigned char* target, int direction) {
    std::lock_guard<std::mutex> hold(g_lock);
    auto* out = static_cast<unsigned char*>(data);
    if (!g_fuzzing) {
        if (direction == 0) {
            Identity(cdb, out, dataLength);
        }
        return 0;
    }
    const uint8_t how = Next();
    if ((how & 0x0F) == 0x0F) {
        // A check condition with the input's sense.
        *initiator = 0;
        *target = 2;
        if (sense != nullptr && senseLength >= 14) {
            std::memset(sense, 0, senseLength);
            sense[0] = 0x70;
            sense[2] = Next() & 0x0F;
            sense[7] = 10;
            sense[12] = Next();
            sense[13] = Next();
        }
        return 5;
    }
    if (direction == 0 && out != nullptr) {
        // The reply: as many bytes as the input gives, up to the buffer; a
        // real drive leaves the rest of the buffer as it was.
        // A reply longer than the buffer is cut; the input moves on by all
        // of it, so that the next command gets the next reply.
        size_t n = size_t{Next()} << 8;
        n |= Next();
        if ((how & 0x80) != 0) {
            n = dataLength;
        }
        if (n > g_left) {
            n = g_left;
        }
        std::memcpy(out, g_input, n < dataLength ? n : dataLength);
        g_input += n;
        g_left -= n;
    }
    return 0;
}

const OsWrap_DevicePassThrough kPassThrough = {Create, nullptr, Destroy, Execute};

int Quiet(const char*) {
    return 0;
}

void NoSleep(unsigned int) {}

void Started() {
    static const bool started = [] {
        OsWrap_SetDevicePassThrough(&kPassThrough);
        Ccdb_Device::SetSleepFunction(NoSleep);
        if (cdbInit(16, 1, Quiet) != 0) {
            std::abort();
        }
        unsigned char list[4] = {};
        unsigned char count = 4;
        if (cdbGetDrives(list, &count) != 0 || count != 1) {
            std::abort();
        }
        return true;
    }();
    (void)started;
}

// The replies from here on; an empty feed answers zeros.
void Feed(const uint8_t* data, size_t size) {
    std::lock_guard<std::mutex> hold(g_lock);
    g_input = data;
    g_left = size;
    g_fuzzing = true;
}

// The input: two 16-bit lengths, then the replies of the medium query, of
// the table of contents with the track reads, and of the inspection.
void RunOne(const uint8_t* data, size_t size) {
    Started();
    size_t parts[3] = {};
    if (size >= 4) {
        parts[0] = size_t{data[0]} << 8 | data[1];
        parts[1] = size_t{data[2]} << 8 | data[3];
        data += 4;
        size -= 4;
    }
    parts[0] = parts[0] < size ? parts[0] : size;
    parts[1] = parts[1] < size - parts[0] ? parts[1] : size - parts[0];
    parts[2] = size - parts[0] - parts[1];

    Feed(data, parts[0]);
    _CDB_MEDIA_INFO media;
    cdbGetMediaInfo(1, &media);
    Feed(data + parts[0], parts[1]);
    _CDB_TOC_INFO toc;
    if (cdbGetTOCInfo(1, &toc) == 0) {
        const unsigned int tracks = toc.trackCount < 3 ? toc.trackCount : 3;
        for (unsigned int t = 1; t <= tracks; ++t) {
            for (int mode : {4, 8}) {
                // Exactly the room the call is told of, so that a write past
                // it is caught.
                unsigned int count = 3;
                int start = 0;
                std::vector<unsigned char> buffer(size_t{count} * 2352);
                cdbReadTrack(1, static_cast<int>(t), &toc, buffer.data(), &start, &count, mode);
                if (count > 3) {
                    std::abort();
                }
            }
        }
    }
    Feed(data + parts[0] + parts[1], parts[2]);
    int flags[4];
    cdbGetTrackInfo(1, 1, &flags[0], &flags[1], &flags[2], &flags[3]);
    unsigned short label[33];
    cdbGetVolumeIdentifier(1, 0, label, 32);
    _CDB_ISO9660_DATE_TIME date{127, 1, 1, 12, 0, 0, 0};
    uint64_t fs = 0;
    if (cdbCreateISO9660FileSystem(1, &date, &fs) == 0) {
        cdbImportTrack(fs, 1, 1, 0);
        // A later session, seen from block 0 with its own descriptors.
        cdbImportTrack(fs, 1, 2, 1);
        if (cdbBuildImage(fs) != 0) {
            std::abort();
        }
        cdbDestroyFileSystem(&fs);
    }
    std::lock_guard<std::mutex> hold(g_lock);
    g_fuzzing = false;
    g_input = nullptr;
    g_left = 0;
}

}  // namespace

#ifdef ORV_LIBFUZZER
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    RunOne(data, size);
    return 0;
}
#else
namespace {

uint32_t EnvNumber(const char* name, uint32_t fallback) {
    const char* v = std::getenv(name);
    return v != nullptr && v[0] != '\0' ? uint32_t(std::strtoul(v, nullptr, 0)) : fallback;
}

// Replies that make the worst cases: lengths in the headers far beyond the
// buffer, track counts above 100, first track above the last, addresses at
// the ends of the range.
std::vector<uint8_t> Reply(std::mt19937& rng) {
    std::vector<uint8_t> r;
    if (rng() % 5 == 0) {
        r = {0x0F, static_cast<uint8_t>(rng()), static_cast<uint8_t>(rng()),
             static_cast<uint8_t>(rng())};
        return r;
    }
    std::vector<uint8_t> body(rng() % 2 == 0 ? 8 + rng() % 64 : 64 + rng() % 2400);
    r = {0x01, static_cast<uint8_t>(body.size() >> 8), static_cast<uint8_t>(body.size())};
    for (auto& b : body) {
        b = static_cast<uint8_t>(rng() % 3 == 0 ? rng() : 0);
    }
    switch (rng() % 6) {
        case 0:  // a header length of 65535
            body[0] = 0xFF;
            body[1] = 0xFF;
            break;
        case 1:  // a TOC: tracks 1 to 255
            body[2] = 1;
            body[3] = 0xFF;
            break;
        case 2:  // the last track before the first
            body[2] = 9;
            body[3] = 2;
            break;
        case 3: {  // descriptors with extreme addresses
            static const uint32_t kValues[] = {0, 1, 0x7FFFFFFF, 0xFFFFFFFF, 0x80000000, 16};
            for (size_t at = 8; at + 4 <= body.size() && at < 64; at += 8) {
                const uint32_t v = kValues[rng() % 6];
                for (int i = 0; i < 4; ++i) {
                    body[at + i] = static_cast<uint8_t>(v >> (24 - 8 * i));
                }
            }
            break;
        }
        case 4:  // "CD001" descriptors at random
            if (body.size() < 8) {
                break;
            }
            body[1] = 'C';
            body[2] = 'D';
            body[3] = '0';
            body[4] = '0';
            body[5] = '1';
            body[0] = static_cast<uint8_t>(rng() % 3);
            break;
        default:
            break;
    }
    r.insert(r.end(), body.begin(), body.end());
    return r;
}

std::vector<uint8_t> Framed(const std::vector<uint8_t>& body) {
    std::vector<uint8_t> r = {0x01, static_cast<uint8_t>(body.size() >> 8),
                              static_cast<uint8_t>(body.size())};
    r.insert(r.end(), body.begin(), body.end());
    return r;
}

// A full table of contents: 11-byte descriptors of points 1 to 100 and the
// lead-out (A2), with start times, counts and lengths that may not agree.
std::vector<uint8_t> Toc(std::mt19937& rng) {
    const unsigned int count = rng() % 4 == 0 ? 90 + rng() % 30 : 1 + rng() % 4;
    std::vector<uint8_t> body(4 + 11 * (count + 1));
    const unsigned int claimed = rng() % 4 == 0 ? 0xFFFF : body.size() - 2;
    body[0] = static_cast<uint8_t>(claimed >> 8);
    body[1] = static_cast<uint8_t>(claimed);
    body[2] = 1;
    body[3] = static_cast<uint8_t>(1 + rng() % 2);
    unsigned int minute = 0;
    for (unsigned int n = 0; n <= count; ++n) {
        uint8_t* d = body.data() + 4 + 11 * n;
        d[0] = static_cast<uint8_t>(1 + rng() % 2);
        d[1] = static_cast<uint8_t>(rng() % 2 == 0 ? 0x14 : 0x10 | (rng() & 0x0F));
        d[3] = n == count ? 0xA2 : static_cast<uint8_t>(rng() % 8 == 0 ? rng() : n + 1);
        minute += rng() % 3;
        d[8] = static_cast<uint8_t>(rng() % 16 == 0 ? rng() : minute);
        d[9] = static_cast<uint8_t>(rng() % 62);
        d[10] = static_cast<uint8_t>(rng() % 76);
    }
    return Framed(body);
}

// A block of blocks 16 to 20: mostly descriptors, their identifiers, root
// records and sizes random.
std::vector<uint8_t> Descriptor(std::mt19937& rng) {
    std::vector<uint8_t> body(2048);
    for (auto& b : body) {
        b = static_cast<uint8_t>(rng() % 4 == 0 ? rng() : 0);
    }
    static const char* const kIds[] = {"CD001", "BEA01", "NSR02", "TEA01"};
    std::memcpy(body.data() + 1, kIds[rng() % 4], 5);
    body[0] = static_cast<uint8_t>(rng() % 4 == 0 ? 255 : rng() % 3);
    body[156] = 34;
    body[156 + 25] = 2;
    body[156 + 32] = 1;
    return Framed(body);
}

// What the core asks before a table of contents: test unit ready, the
// medium's profile, test unit ready again; then the table.
void TocSequence(std::mt19937& rng, std::vector<uint8_t>* part) {
    for (int i = 0; i < 3; ++i) {
        const std::vector<uint8_t> r = rng() % 6 == 0 ? Reply(rng) : Framed({});
        part->insert(part->end(), r.begin(), r.end());
    }
    const std::vector<uint8_t> toc = Toc(rng);
    part->insert(part->end(), toc.begin(), toc.end());
}

TEST(CdbDriveFuzz, FixedBudget) {
    std::mt19937 rng(EnvNumber("ORV_FUZZ_SEED", 1));
    const uint32_t rounds = EnvNumber("ORV_FUZZ_ROUNDS", 1500);
    for (uint32_t i = 0; i < rounds; ++i) {
        std::vector<uint8_t> parts[3];
        for (int p = 0; p < 3; ++p) {
            std::vector<uint8_t>& part = parts[p];
            if (p == 1 || (p == 2 && rng() % 4 != 0)) {
                TocSequence(rng, &part);
            }
            const unsigned int replies = 2 + rng() % 24;
            for (unsigned int k = 0; k < replies; ++k) {
                const std::vector<uint8_t> r =
                    p == 2 && rng() % 2 == 0 ? Descriptor(rng) : Reply(rng);
                part.insert(part.end(), r.begin(), r.end());
            }
        }
        // Lengths beyond 16 bits only shift the split: still an input.
        std::vector<uint8_t> input = {
            static_cast<uint8_t>(parts[0].size() >> 8), static_cast<uint8_t>(parts[0].size()),
            static_cast<uint8_t>(parts[1].size() >> 8), static_cast<uint8_t>(parts[1].size())};
        for (const auto& part : parts) {
            input.insert(input.end(), part.begin(), part.end());
        }
        RunOne(input.data(), input.size());
    }
    cdbDone();
    OsWrap_SetDevicePassThrough(nullptr);
    Ccdb_Device::SetSleepFunction(nullptr);
}

}  // namespace
#endif
