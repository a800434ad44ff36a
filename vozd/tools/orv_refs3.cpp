// orv_refs sums 3 and parity 3: the ReFS 3.x checksum families.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "vozd/src/refs/refs3/refs3_checksum.h"
#include "vozd/tools/orv_refs.h"

namespace orv_refs {

namespace {

using VOZD::CmsChecksumCore;
using VOZD::SmsChecksumFamilyId;
using VOZD::SmsChecksumGeometry;

// Appends to `out`, so callers pass an empty vector. An empty file is a success with no bytes;
// after a read error the bytes already read stay in `out`.
bool ReadWhole(const char* path, std::vector<uint8_t>* out) {
    FILE* f = std::fopen(path, "rb");
    if (f == nullptr) {
        return false;
    }
    uint8_t buffer[65536];
    size_t n = 0;
    while ((n = std::fread(buffer, 1, sizeof(buffer), f)) != 0) {
        out->insert(out->end(), buffer, buffer + n);
    }
    // fread returns 0 both at the end of the file and on an error; ferror tells them apart and has
    // to be asked before fclose.
    const bool ok = std::ferror(f) == 0;
    std::fclose(f);
    return ok;
}

// The match is exact and case-sensitive; `out` is left alone when no name fits.
bool FamilyOf(const char* name, SmsChecksumFamilyId* out) {
    struct Name {
        const char* text;
        SmsChecksumFamilyId id;
    };
    static const Name kNames[] = {
        {"m32", VOZD::kRefs3FamilyM32},
        {"s32", VOZD::kRefs3FamilyS32},
        {"s64", VOZD::kRefs3FamilyS64},
        {"m64", VOZD::kRefs3FamilyM64},
    };
    for (const Name& n : kNames) {
        if (std::strcmp(name, n.text) == 0) {
            *out = n.id;
            return true;
        }
    }
    return false;
}

bool ParseU32(const char* text, uint32_t* out) {
    char* end = nullptr;
    const unsigned long long v = std::strtoull(text, &end, 0);
    // Base 0 takes decimal, 0x and leading-zero octal, so 4096, 0x1000 and 010000 are the same
    // number. The '-' test is needed because strtoull accepts a sign and wraps the value; an
    // overflow gives the largest 64-bit number, which the range test refuses.
    if (end == text || *end != '\0' || v > UINT32_MAX || text[0] == '-') {
        return false;
    }
    *out = uint32_t(v);
    return true;
}

int SumsUsage() {
    std::fprintf(stderr, "usage: orv_refs sums 3 m32|s32|s64|m64 FILE [--cluster 4096|65536]\n");
    return 2;
}

int ParityUsage() {
    std::fprintf(stderr, "usage: orv_refs parity 3 m32|s64 POSITION FILE\n");
    return 2;
}

}  // namespace

// The generate column of the family over the file: one entry per chunk, the
// short tail included, in hexadecimal, one a line.
int Sums3(int argc, char** argv) {
    SmsChecksumFamilyId family{};
    // The count starts at the version word: 3 words are "3", the family and FILE, and 5 add
    // --cluster with its value. Testing argc first keeps the argv reads in range.
    if ((argc != 3 && argc != 5) || std::strcmp(argv[0], "3") != 0 || !FamilyOf(argv[1], &family)) {
        return SumsUsage();
    }
    uint32_t cluster = VOZD::kRefs3SmallClusterSize;
    if (argc == 5 && (std::strcmp(argv[3], "--cluster") != 0 || !ParseU32(argv[4], &cluster))) {
        return SumsUsage();
    }
    SmsChecksumGeometry g{};
    if (!VOZD::Refs3ChecksumGeometryForCluster(cluster, &g)) {
        std::fprintf(stderr, "orv_refs: cluster size %s is not 4096 or 65536\n", argv[4]);
        return 2;
    }
    std::vector<uint8_t> data;
    if (!ReadWhole(argv[2], &data)) {
        std::fprintf(stderr, "orv_refs: cannot read %s\n", argv[2]);
        return 2;
    }
    // Generate takes the length in 32 bits, and the cast below would silently drop the high bits
    // of a larger size.
    if (data.size() > UINT32_MAX) {
        std::fprintf(stderr, "orv_refs: %s is 4 GiB or more\n", argv[2]);
        return 2;
    }
    const uint32_t shift = CmsChecksumCore::ChunkShift(family, g);
    const uint32_t width = 1u << CmsChecksumCore::EntryShift(family);
    // Rounds up so that a short tail gets its own entry: with a shift of 12, 4097 bytes make (4097
    // + 4095) >> 12 = 2 chunks, and an empty file makes 0.
    const uint64_t chunks = (uint64_t{data.size()} + (uint64_t{1} << shift) - 1) >> shift;
    std::vector<uint8_t> entries(size_t(chunks * width) + 8, 0);
    const api::Result status =
        CmsChecksumCore::Generate(family, g, data.data(), uint32_t(data.size()), 0, entries.data());
    // An engine error is printed on stdout in place of the column, with exit status 1; usage and
    // file errors go to stderr with 2.
    if (status != api::kOk) {
        std::printf("%08x\n", unsigned(status));
        return 1;
    }
    for (uint64_t i = 0; i < chunks; ++i) {
        uint64_t value = 0;
        // `value` starts at zero, so a 4-byte entry fills its low half on a little-endian host and
        // the high half stays clear.
        std::memcpy(&value, entries.data() + i * width, width);
        if (width == 8) {
            std::printf("%016llx\n", static_cast<unsigned long long>(value));
        } else {
            std::printf("%08x\n", unsigned(value));
        }
    }
    return 0;
}

// The file's little-endian entries merged at POSITION into a zero parity
// block through the family's merge column; the sixteen words, one a line.
int Parity3(int argc, char** argv) {
    SmsChecksumFamilyId family{};
    uint32_t position = 0;
    // FamilyOf knows four names, but this command goes on with m32 and s64 alone, which is why the
    // width below is either 4 or 8.
    if (argc != 4 || std::strcmp(argv[0], "3") != 0 || !FamilyOf(argv[1], &family) ||
        (family != VOZD::kRefs3FamilyM32 && family != VOZD::kRefs3FamilyS64) ||
        !ParseU32(argv[2], &position)) {
        return ParityUsage();
    }
    std::vector<uint8_t> data;
    if (!ReadWhole(argv[3], &data)) {
        std::fprintf(stderr, "orv_refs: cannot read %s\n", argv[3]);
        return 2;
    }
    const uint32_t width = family == VOZD::kRefs3FamilyM32 ? 4 : 8;
    // An empty file passes this test: the merge loop then does not run and the parity words are
    // printed as zeros.
    if (data.size() % width != 0) {
        std::fprintf(stderr, "orv_refs: %s is not a whole number of %u-byte entries\n", argv[3],
                     width);
        return 2;
    }
    SmsChecksumGeometry g{};
    // This command has no --cluster option, so the small-cluster geometry is the one used.
    VOZD::Refs3ChecksumGeometryForCluster(VOZD::kRefs3SmallClusterSize, &g);
    const uint32_t shift = CmsChecksumCore::ChunkShift(family, g);
    uint64_t parity[VOZD::kRefs3ParityWords] = {};
    // The merge takes a data length in 32 bits: feed it in batches, each at
    // the position its first entry has.
    const uint64_t count = data.size() / width;
    // A full batch covers exactly 2^31 bytes of data, which fits in 32 bits. With a shift of 12
    // that is 2^19 = 524288 entries, and 524288 << 12 = 2147483648.
    const uint64_t batch = uint64_t{1} << (31 - shift);
    for (uint64_t first = 0; first < count; first += batch) {
        const uint64_t n = count - first < batch ? count - first : batch;
        const api::Result status =
            CmsChecksumCore::Merge(family, g, 0, data.data() + first * width, uint32_t(n << shift),
                                   uint32_t(position + first), parity);
        if (status != api::kOk) {
            std::printf("%08x\n", unsigned(status));
            return 1;
        }
    }
    for (uint32_t j = 0; j < VOZD::kRefs3ParityWords; ++j) {
        // In the 4-byte case the words lie packed two to an array element, so they are read by
        // byte offset and fill just the first half of `parity`.
        if (width == 4) {
            uint32_t word = 0;
            std::memcpy(&word, reinterpret_cast<const uint8_t*>(parity) + j * 4, 4);
            std::printf("%08x\n", unsigned(word));
        } else {
            std::printf("%016llx\n", static_cast<unsigned long long>(parity[j]));
        }
    }
    return 0;
}

}  // namespace orv_refs
