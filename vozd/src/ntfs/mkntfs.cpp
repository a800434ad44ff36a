// The NTFS format parameters and the smallest volume for given content.
#include <algorithm>

#include "vozd/src/ntfs/fmtntfs.h"

namespace VOZD {

namespace {

constexpr uint64_t kMiB = 1ull << 20;
// Just over 19 MiB: the smallest volume the parameters accept.
constexpr uint64_t kTooSmall = 0x13FFFFF;

bool IsPow2(uint64_t v) {
    return v != 0 && (v & (v - 1)) == 0;
}

uint32_t Bits(uint64_t v) {
    uint32_t n = 0;
    while (v != 0) {
        ++n;
        v >>= 1;
    }
    return n;
}

uint64_t RoundUp(uint64_t v, uint64_t m) {
    return (v + m - 1) / m * m;
}

}  // namespace

bool GetNtfsFormatParameters(const uint64_t& sectors, uint16_t sectorSize, api::IMessage* sink,
                             t_FormatParams* params) {
    if (params == nullptr)
        return false;
    // A power of two first: any other size has no log2 and no cluster rule.
    if (sectorSize < 512 || !IsPow2(sectorSize)) {
        if (sink != nullptr)
            sink->PutMessage(1, "Unsupported sector size %u.", uint32_t(sectorSize));
        return false;
    }
    const unsigned __int128 bytes = static_cast<unsigned __int128>(sectors) * sectorSize;
    const unsigned __int128 rounded = bytes + 0xFFFFF;
    if (rounded <= kTooSmall) {
        if (sink != nullptr)
            sink->PutMessage(1, "Volume too small to be formatted as NTFS.");
        return false;
    }
    params->minClusterSize = sectorSize;
    params->maxClusterSize = 0x10000;
    uint32_t def = 65536;
    if (rounded < (static_cast<unsigned __int128>(1) << 44))
        def = 4096;
    else if (rounded < (static_cast<unsigned __int128>(1) << 45))
        def = 8192;
    else if (rounded < (static_cast<unsigned __int128>(1) << 46))
        def = 16384;
    else if (rounded < (static_cast<unsigned __int128>(1) << 47))
        def = 32768;
    def = std::max<uint32_t>(def, sectorSize);
    const uint32_t g = std::max<uint32_t>(32, Bits(sectors));
    const uint32_t shift = Bits(sectorSize) - 1;
    if (shift + g - 32 > 16)
        return false;
    params->minClusterSize = uint32_t(sectorSize) << (g - 32);
    params->defaultClusterSize = std::max(def, params->minClusterSize);
    return true;
}

// What the formatter allocates at a size, beside the records it starts
// with: $Boot, the first records and their mirror, $AttrDef, $Secure with
// its mirror half, $UpCase, the index blocks and the transaction files.
static uint64_t FixedSystemBytes(uint32_t sector, uint32_t cluster) {
    const uint64_t c = cluster;
    const uint64_t record = std::max<uint32_t>(1024, sector);
    uint64_t total = RoundUp(std::max<uint64_t>(8192, c), c);        // $Boot
    total += RoundUp(256 * record, c) + RoundUp(4 * record, c) + c;  // $MFT, mirror, bitmap
    total += RoundUp(kNtfsAttrDefSize, c) + RoundUp(0x80000, c) + RoundUp(0x20000, c);
    total += 3 * RoundUp(std::max<uint32_t>(4096, sector), c);
    total += RoundUp(0x100000, c) + RoundUp(0x10000, c) + 2 * RoundUp(0x300000, c);
    return total;
}

Result GetNtfsMinSize(uint16_t sectorSize, uint32_t clusterSize, uint32_t dataClusters,
                      uint64_t files, uint64_t directories, uint64_t* sectors) {
    if (sectors == nullptr || sectorSize < 512 || !IsPow2(sectorSize))
        return api::kErrInvalid;
    if (clusterSize == 0)
        clusterSize = 4096;
    if (!IsPow2(clusterSize) || clusterSize > 0x10000)
        return api::kErrInvalid;
    clusterSize = std::max<uint32_t>(clusterSize, sectorSize);
    using u128 = unsigned __int128;
    const u128 n = u128(files) + directories;
    const u128 x =
        n * 256 + n * std::max<uint32_t>(1024, sectorSize) + u128(dataClusters) * clusterSize;
    u128 reserve = u128(8 * kMiB) * (1 + (x + 10 * kMiB) / (u128(1) << 37));
    reserve = std::min<u128>(reserve, 512 * kMiB);
    u128 size = x + reserve + 10 * kMiB;

    // The volume must also hold what the formatter puts there at that size:
    // from 3 GiB on its $LogFile grows with the volume, and the cluster
    // bitmap does always. Room for the records' growth: 1/128 of the
    // content. Iterate to the fixed point (the log grows in 4 MiB steps).
    const u128 fixed = FixedSystemBytes(sectorSize, clusterSize) + x / 128;
    for (int i = 0; i < 8; ++i) {
        const uint64_t bytes = size > u128(~uint64_t{0}) ? ~uint64_t{0} : uint64_t(size);
        const u128 log = NtfsDefaultLogSize(bytes);
        const u128 bitmap = RoundUp(uint64_t(size / clusterSize / 8 + 8), clusterSize);
        const u128 need = x + reserve + fixed + log + bitmap;
        if (need <= size)
            break;
        size = need;
    }
    // And never below what the format parameters accept.
    size = std::max<u128>(size, u128(kTooSmall + 1 - 0x100000) + sectorSize);
    const u128 result = (size + sectorSize - 1) / sectorSize;
    if (result > u128(~uint64_t{0}))
        return api::kErrInvalid;
    *sectors = uint64_t(result);
    return api::kOk;
}

}  // namespace VOZD
