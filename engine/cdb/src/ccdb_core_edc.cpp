// The error detection and correction bytes of raw CD data blocks: the EDC
// (a CRC-32 taken least significant bit first) and the P and Q parity of
// the Reed-Solomon product code over GF(2^8), as ECMA-130 lays them out.
// The core makes them for the raw blocks it invents, so that none of them
// reads back as damaged.
#include <cstdint>
#include <cstring>

#include "cdb/src/ccdb_core.h"

namespace {

struct Tables {
    uint32_t edc[256];
    uint8_t exp[512];
    uint8_t log[256];
};

// EDC polynomial x^32 + x^31 + x^16 + x^15 + x^4 + x^3 + x + 1, reflected;
// the field of x^8 + x^4 + x^3 + x^2 + 1.
constexpr Tables MakeTables() {
    Tables t{};
    for (uint32_t i = 0; i < 256; ++i) {
        uint32_t v = i;
        for (int bit = 0; bit < 8; ++bit) {
            v = (v & 1) ? (v >> 1) ^ 0xD8018001u : v >> 1;
        }
        t.edc[i] = v;
    }
    unsigned int x = 1;
    for (int i = 0; i < 255; ++i) {
        t.exp[i] = static_cast<uint8_t>(x);
        t.exp[i + 255] = static_cast<uint8_t>(x);
        t.log[x] = static_cast<uint8_t>(i);
        x <<= 1;
        if (x & 0x100) {
            x ^= 0x11D;
        }
    }
    return t;
}

constexpr Tables kTables = MakeTables();

uint32_t Edc(const unsigned char* data, size_t size) {
    uint32_t crc = 0;
    for (size_t i = 0; i < size; ++i) {
        crc = (crc >> 8) ^ kTables.edc[(crc ^ data[i]) & 0xFF];
    }
    return crc;
}

void PutLE32(unsigned char* p, uint32_t v) {
    for (int i = 0; i < 4; ++i) {
        p[i] = static_cast<unsigned char>(v >> (8 * i));
    }
}

uint8_t MulAlpha(uint8_t v, int power) {
    return v == 0 ? 0 : kTables.exp[kTables.log[v] + power % 255];
}

uint8_t Div(uint8_t v, uint8_t by) {
    return v == 0 ? 0 : kTables.exp[kTables.log[v] + 255 - kTables.log[by]];
}

// The two parity symbols of a code word whose data symbols carry the
// weights alpha^(count+1) down to alpha^2 and whose parity symbols carry
// alpha^1 and alpha^0: both syndromes come out zero.
struct Parity {
    uint8_t sum = 0;       // sum of the data symbols
    uint8_t weighted = 0;  // sum of the weighted data symbols
    void Add(uint8_t v, int weight) {
        sum ^= v;
        weighted ^= MulAlpha(v, weight);
    }
    void Solve(uint8_t* first, uint8_t* second) const {
        const uint8_t onePlusAlpha = static_cast<uint8_t>(1 ^ kTables.exp[1]);
        const uint8_t a = Div(static_cast<uint8_t>(sum ^ weighted), onePlusAlpha);
        *first = a;
        *second = static_cast<uint8_t>(sum ^ a);
    }
};

// P over 43 columns of 24 words, then Q over 26 diagonals of 43 words (P
// included), in both byte planes of the 16-bit words from byte 12 on.
void FillParity(unsigned char* block) {
    unsigned char* words = block + 12;
    for (int plane = 0; plane < 2; ++plane) {
        for (int column = 0; column < 43; ++column) {
            Parity p;
            for (int row = 0; row < 24; ++row) {
                p.Add(words[2 * (43 * row + column) + plane], 25 - row);
            }
            p.Solve(&words[2 * (43 * 24 + column) + plane], &words[2 * (43 * 25 + column) + plane]);
        }
        for (int diagonal = 0; diagonal < 26; ++diagonal) {
            Parity q;
            for (int step = 0; step < 43; ++step) {
                q.Add(words[2 * ((44 * step + 43 * diagonal) % 1118) + plane], 44 - step);
            }
            q.Solve(&words[2 * (1118 + diagonal) + plane], &words[2 * (1144 + diagonal) + plane]);
        }
    }
}

}  // namespace

void Ccdb_Core::EncodeEdcEcc(unsigned char* block) {
    switch (block[15]) {
        case 1:
            PutLE32(block + 2064, Edc(block, 2064));
            std::memset(block + 2068, 0, 8);
            FillParity(block);
            break;
        case 2:
            if (block[18] & 0x20) {
                // Form 2: an EDC over the sub-header and data, no parity.
                PutLE32(block + 2348, Edc(block + 16, 2332));
            } else {
                // Form 1: the parity is taken with the header as zeros.
                PutLE32(block + 2072, Edc(block + 16, 2056));
                unsigned char header[4];
                std::memcpy(header, block + 12, 4);
                std::memset(block + 12, 0, 4);
                FillParity(block);
                std::memcpy(block + 12, header, 4);
            }
            break;
        default:
            break;
    }
}
