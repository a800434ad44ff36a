// A small ISO 9660 image with a Joliet tree, made byte by byte, for the
// import tests and the import fuzzer: both trees hold the file A (5 bytes)
// in the root and the file B.TXT (3000 bytes) in the folder SUB.
//
//   16 primary descriptor, 17 supplementary (Joliet), 18 terminator
//   20 root, 21 SUB                      (ISO 9660 tree)
//   23 root, 24 sub                      (Joliet tree)
//   26 data of A, 27-28 data of B.TXT
#pragma once

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

namespace isofix {

constexpr uint32_t kBlock = 2048;
constexpr uint32_t kBlocks = 29;
constexpr uint32_t kIsoRoot = 20, kIsoSub = 21, kJolietRoot = 23, kJolietSub = 24;
constexpr uint32_t kDataA = 26, kDataB = 27;
constexpr uint32_t kSizeA = 5, kSizeB = 3000;

inline void Both32(uint8_t* p, uint32_t v) {
    for (int i = 0; i < 4; ++i) {
        p[i] = uint8_t(v >> (8 * i));
        p[7 - i] = uint8_t(v >> (8 * i));
    }
}
inline void Both16(uint8_t* p, uint32_t v) {
    p[0] = uint8_t(v);
    p[1] = uint8_t(v >> 8);
    p[2] = uint8_t(v >> 8);
    p[3] = uint8_t(v);
}

// One directory record; the identifier is taken as raw bytes.
inline std::string Record(const std::string& id, uint32_t extent, uint32_t length, bool directory) {
    const size_t size = 33 + id.size() + (id.size() % 2 == 0 ? 1 : 0);
    std::string r(size, '\0');
    auto* p = reinterpret_cast<uint8_t*>(r.data());
    p[0] = uint8_t(size);
    Both32(p + 2, extent);
    Both32(p + 10, length);
    p[18] = 126;  // 2026-05-04 03:02:01
    p[19] = 5;
    p[20] = 4;
    p[21] = 3;
    p[22] = 2;
    p[23] = 1;
    p[25] = directory ? 2 : 0;
    Both16(p + 28, 1);
    p[32] = uint8_t(id.size());
    std::memcpy(p + 33, id.data(), id.size());
    return r;
}

// Big-endian UCS-2 of an ASCII text.
inline std::string Ucs2(const std::string& text) {
    std::string out;
    for (char c : text) {
        out += '\0';
        out += c;
    }
    return out;
}

class Image {
public:
    Image() : m_bytes(size_t{kBlocks} * kBlock, 0) {
        Descriptor(16, 1, kIsoRoot);
        Descriptor(17, 2, kJolietRoot);
        uint8_t* t = At(18);
        t[0] = 255;
        std::memcpy(t + 1, "CD001", 5);
        t[6] = 1;
        Directory(kIsoRoot, kIsoRoot,
                  {Record("A;1", kDataA, kSizeA, false), Record("SUB", kIsoSub, kBlock, true)});
        Directory(kIsoSub, kIsoRoot, {Record("B.TXT;1", kDataB, kSizeB, false)});
        Directory(kJolietRoot, kJolietRoot,
                  {Record(Ucs2("a"), kDataA, kSizeA, false),
                   Record(Ucs2("sub"), kJolietSub, kBlock, true)});
        Directory(kJolietSub, kJolietRoot, {Record(Ucs2("b.txt;1"), kDataB, kSizeB, false)});
        for (uint32_t i = 0; i < kSizeA; ++i) {
            At(kDataA)[i] = uint8_t('a' + i);
        }
        for (uint32_t i = 0; i < kSizeB; ++i) {
            At(kDataB)[i] = uint8_t(i * 7 + 1);
        }
    }

    uint8_t* At(uint32_t block, uint32_t offset = 0) {
        return m_bytes.data() + size_t{block} * kBlock + offset;
    }
    std::vector<uint8_t>& bytes() { return m_bytes; }
    std::string str() const { return std::string(m_bytes.begin(), m_bytes.end()); }

    // Byte offset, inside the block, of the n-th record of a directory
    // block (0 is ".").
    uint32_t RecordOffset(uint32_t block, int n) {
        uint32_t at = 0;
        for (int i = 0; i < n; ++i) {
            at += At(block)[at];
        }
        return at;
    }

    // The directory's records: ".", "..", then the given ones.
    void Directory(uint32_t block, uint32_t parent, const std::vector<std::string>& records) {
        std::memset(At(block), 0, kBlock);
        std::string all = Record(std::string(1, '\0'), block, kBlock, true) +
                          Record(std::string(1, '\1'), parent, kBlock, true);
        for (const std::string& r : records) {
            all += r;
        }
        std::memcpy(At(block), all.data(), all.size());
    }

private:
    void Descriptor(uint32_t block, uint8_t type, uint32_t root) {
        uint8_t* d = At(block);
        d[0] = type;
        std::memcpy(d + 1, "CD001", 5);
        d[6] = 1;
        std::memset(d + 8, ' ', 32);
        if (type == 2) {
            const std::string id = Ucs2("JOLIETVOL");
            std::memset(d + 40, 0, 32);
            std::memcpy(d + 40, id.data(), id.size());
            std::memcpy(d + 88, "%/E", 3);
        } else {
            std::memset(d + 40, ' ', 32);
            std::memcpy(d + 40, "FIXTURE", 7);
        }
        Both32(d + 80, kBlocks);
        Both16(d + 120, 1);
        Both16(d + 124, 1);
        Both16(d + 128, kBlock);
        const std::string r = Record(std::string(1, '\0'), root, kBlock, true);
        std::memcpy(d + 156, r.data(), r.size());
        d[881] = 1;
    }

    std::vector<uint8_t> m_bytes;
};

}  // namespace isofix
