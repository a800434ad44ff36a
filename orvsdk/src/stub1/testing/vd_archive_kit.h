// Sector archives of a small disk for the virtual-drive tests: one
// partition archive and the disk archive that refers to it, written
// through the archive container.
#pragma once

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "archive/hd_archive.h"
#include "archive/na_api.h"
#include "archive/testing/arc_kit.h"

namespace vdkit {

inline void Put(std::vector<uint8_t>& b, size_t at, uint64_t v, size_t n) {
    for (size_t i = 0; i < n; ++i) {
        b[at + i] = uint8_t(v >> (8 * i));
    }
}

constexpr uint32_t kVarLength = 5200;
constexpr uint32_t kRefRoom = 8192;

inline std::vector<uint8_t> NewHeader(uint8_t kind, uint64_t guid) {
    std::vector<uint8_t> hb(IMGHDR::kFixedSize + kVarLength + kRefRoom, 0);
    auto* h = reinterpret_cast<IMGHDR*>(hb.data());
    h->headerLength = uint32_t(hb.size());
    h->creationTime = 1700000000;
    h->sectorsPerBlock = 4096;
    h->kind = kind;
    h->varLength = kVarLength;
    h->sectorShift = 9;
    h->version = IMGHDR::kVersion;
    Put(hb, 216, guid, 8);
    return hb;
}

// A primary partition of `size` sectors at `start` of the source disk.
inline std::vector<uint8_t> PartitionHeader(uint64_t start, uint64_t size, uint8_t fsType,
                                            uint64_t guid) {
    std::vector<uint8_t> hb = NewHeader(0, guid);
    hb[1244] = fsType;
    Put(hb, 1245, size, 8);
    Put(hb, 1277, start, 8);
    Put(hb, 1325, 512, 4);
    Put(hb, 2328, 1, 8);
    return hb;
}

// An MBR disk of `sectors` sectors with 255 heads and 63 sectors a track.
inline std::vector<uint8_t> DiskHeader(uint64_t sectors, uint64_t guid) {
    std::vector<uint8_t> hb = NewHeader(3, guid);
    Put(hb, 1244, sectors / (255 * 63), 8);
    Put(hb, 1252, 255, 4);
    Put(hb, 1256, 63, 4);
    Put(hb, 1264, 512, 4);
    Put(hb, 1268, sectors, 8);
    std::memcpy(hb.data() + 1310, "Test disk", 9);
    return hb;
}

// `image` (padded to whole 4 KiB units) as an archive at `path` whose
// header names the archives `refs`.
inline uint32_t WriteArchive(const std::string& path, std::vector<uint8_t> header,
                             const std::vector<uint8_t>& image,
                             const std::vector<std::string>& refs = {}) {
    auto* h = reinterpret_cast<IMGHDR*>(header.data());
    for (auto it = refs.rbegin(); it != refs.rend(); ++it) {
        std::vector<uint8_t> r = arckit::Ref(*it);
        r[2] = 6;
        if (naInsertFirstRef(h, arckit::AsRef(r)) == nullptr) {
            return kNaBadParam;
        }
    }
    arckit::Host host;
    std::vector<uint8_t> ref = arckit::Ref(path);
    archprms_ params = arckit::Params(ref, &host);
    CHDArchive arc;
    if (uint32_t rc = arc.CreateArchive(&params, h, nullptr, nullptr)) {
        return rc;
    }
    std::vector<uint8_t> padded = image;
    padded.resize((padded.size() + 4095) / 4096 * 4096, 0);
    if (uint32_t rc = arckit::WriteAll(&arc, padded)) {
        arc.SetErrorFlag();
        return rc;
    }
    return 0;
}

}  // namespace vdkit
