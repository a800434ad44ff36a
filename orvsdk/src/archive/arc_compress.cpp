#include "archive/arc_compress.h"

#include <cstring>

namespace arc {

uint32_t RleEncode(const uint8_t* in, uint32_t n, uint8_t* out) {
    uint32_t o = 0;
    uint32_t i = 0;
    while (i < n) {
        uint8_t b = in[i];
        uint32_t run = 1;
        while (run < 255 && i + run < n && in[i + run] == b) {
            ++run;
        }
        uint32_t token = run >= 2 ? 3 : 1;
        if (o + token >= n) {
            return 0;
        }
        out[o++] = b;
        if (run >= 2) {
            out[o++] = b;
            out[o++] = uint8_t(run);
        }
        i += run;
    }
    return o;
}

bool RleDecode(const uint8_t* in, uint32_t n, uint8_t* out, uint32_t capacity, uint32_t* length) {
    uint32_t o = 0;
    uint32_t i = 0;
    while (i < n) {
        uint8_t b = in[i];
        if (i + 1 < n && in[i + 1] == b) {
            if (i + 2 >= n) {
                return false;  // a run pair without its length
            }
            uint32_t run = in[i + 2];
            // Writers never make shorter runs; such a token is damage.
            if (run < 2 || run > capacity - o) {
                return false;
            }
            std::memset(out + o, b, run);
            o += run;
            i += 3;
        } else {
            if (o >= capacity) {
                return false;
            }
            out[o++] = b;
            ++i;
        }
    }
    *length = o;
    return true;
}

namespace {

// Every hash-table entry starts at this string, so that a table entry
// always points at bytes both sides have.
constexpr uint8_t kStart18[18] = {'1', '2', '3', '4', '5', '6', '7', '8', '9',
                                  '0', '1', '2', '3', '4', '5', '6', '7', '8'};
constexpr uint32_t kTableSize = 4096;
constexpr uint32_t kMinMatch = 3;
constexpr uint32_t kMaxMatch = 18;
constexpr uint32_t kGroup = 16;

inline uint32_t Hash(const uint8_t* p) {
    return ((40543u * ((((uint32_t(p[0]) << 4) ^ p[1]) << 4) ^ p[2])) >> 4) & 0xFFF;
}

const uint8_t** Table(void* work) {
    auto at = reinterpret_cast<uintptr_t>(work);
    at = (at + 15) & ~uintptr_t{15};
    auto** table = reinterpret_cast<const uint8_t**>(at);
    for (uint32_t i = 0; i < kTableSize; ++i) {
        table[i] = kStart18;
    }
    return table;
}

// Literals wait until the two bytes after them are known, then enter the
// table; both sides do this in the same order so their tables agree.
struct Pending {
    const uint8_t* pos[4];
    uint32_t count = 0;

    void Add(const uint8_t* p) { pos[count++] = p; }
    void Settle(const uint8_t** table, const uint8_t* end) {
        uint32_t kept = 0;
        for (uint32_t k = 0; k < count; ++k) {
            if (pos[k] + kMinMatch <= end) {
                table[Hash(pos[k])] = pos[k];
            } else {
                pos[kept++] = pos[k];
            }
        }
        count = kept;
    }
};

void PutWord32(uint8_t* p, uint32_t v) {
    for (int i = 0; i < 4; ++i) {
        p[i] = uint8_t(v >> (8 * i));
    }
}

}  // namespace

uint32_t Lzrw3Encode(void* work, const uint8_t* in, uint32_t n, uint8_t* out) {
    const uint8_t** table = Table(work);
    const uint8_t* p = in;
    const uint8_t* end = in + n;
    uint8_t* o = out + 4;
    uint8_t* limit = out + 4 + n;  // past it the stored copy is shorter
    uint8_t* control = nullptr;
    uint32_t bits = 0;
    uint32_t items = kGroup;
    Pending pending;
    bool stored = false;
    while (p < end) {
        if (items == kGroup) {
            if (control != nullptr) {
                control[0] = uint8_t(bits);
                control[1] = uint8_t(bits >> 8);
            }
            if (o + 2 > limit) {
                stored = true;
                break;
            }
            control = o;
            o += 2;
            bits = 0;
            items = 0;
        }
        uint32_t len = 0;
        uint32_t h = 0;
        if (uint32_t(end - p) >= kMinMatch) {
            h = Hash(p);
            const uint8_t* q = table[h];
            uint32_t most = uint32_t(end - p) < kMaxMatch ? uint32_t(end - p) : kMaxMatch;
            while (len < most && q[len] == p[len]) {
                ++len;
            }
        }
        if (len >= kMinMatch) {
            if (o + 2 > limit) {
                stored = true;
                break;
            }
            o[0] = uint8_t(((h >> 4) & 0xF0) | (len - kMinMatch));
            o[1] = uint8_t(h);
            o += 2;
            bits |= 1u << items;
            table[h] = p;
            p += len;
        } else {
            if (o + 1 > limit) {
                stored = true;
                break;
            }
            *o++ = *p;
            pending.Add(p);
            ++p;
        }
        ++items;
        pending.Settle(table, p);
    }
    if (!stored) {
        if (control != nullptr) {
            control[0] = uint8_t(bits);
            control[1] = uint8_t(bits >> 8);
        }
        PutWord32(out, 0);
        return uint32_t(o - out);
    }
    PutWord32(out, 1);
    std::memcpy(out + 4, in, n);
    return n + 4;
}

bool Lzrw3Decode(const uint8_t* in, uint32_t n, uint8_t* out, uint32_t capacity, uint32_t* length) {
    if (n < 4) {
        return false;
    }
    uint32_t flag =
        uint32_t(in[0]) | uint32_t(in[1]) << 8 | uint32_t(in[2]) << 16 | uint32_t(in[3]) << 24;
    const uint8_t* s = in + 4;
    const uint8_t* send = in + n;
    if (flag == 1) {
        if (n - 4 > capacity) {
            return false;
        }
        std::memcpy(out, s, n - 4);
        *length = n - 4;
        return true;
    }
    if (flag != 0) {
        return false;
    }
    // The decoder's table lives on its own stack: only the encoder needs the
    // archive's working memory, and a hostile stream cannot touch it.
    alignas(16) uint8_t work[kLzrw3WorkSize];
    const uint8_t** table = Table(work);
    uint8_t* p = out;
    uint8_t* pend = out + capacity;
    Pending pending;
    while (s < send) {
        if (send - s < 2) {
            return false;
        }
        uint32_t bits = uint32_t(s[0]) | uint32_t(s[1]) << 8;
        s += 2;
        for (uint32_t item = 0; item < kGroup && s < send; ++item) {
            if ((bits >> item & 1) != 0) {
                if (send - s < 2) {
                    return false;
                }
                uint32_t h = (uint32_t(s[0] & 0xF0) << 4) | s[1];
                uint32_t len = (s[0] & 0x0F) + kMinMatch;
                s += 2;
                if (len > uint32_t(pend - p)) {
                    return false;
                }
                const uint8_t* q = table[h];
                // Byte by byte: a copy may overlap the bytes it makes.
                for (uint32_t k = 0; k < len; ++k) {
                    p[k] = q[k];
                }
                table[h] = p;
                p += len;
            } else {
                if (p >= pend) {
                    return false;
                }
                *p = *s++;
                pending.Add(p);
                ++p;
            }
            pending.Settle(table, p);
        }
    }
    *length = uint32_t(p - out);
    return true;
}

}  // namespace arc
