/*
 * Decodes LZFSE streams made of raw and LZVN blocks; compression is refused. Decompress checks its
 * arguments, allocates a DecoderState and passes it to Decode, which reads a four-byte magic per
 * block until the end marker. Raw blocks are copied there, while LZVN payloads go to DecodeLzvn,
 * whose stop reason Decode turns into a result code. The source and target positions in the state
 * carry progress from block to block and finally supply the produced count.
 */
#include "vozd/src/codecs/lzfse_compression.h"

#include <algorithm>
#include <cstring>

namespace VOZD {

namespace {

// The magics are compared as little-endian words, so the first character sits in the lowest byte:
// 0x62 is the b.
constexpr uint32_t kMagicEnd = 0x24787662;   // "bvx$"
constexpr uint32_t kMagicRaw = 0x2D787662;   // "bvx-"
constexpr uint32_t kMagicLzvn = 0x6E787662;  // "bvxn"
constexpr size_t kRawHeader = 8;
// Magic, decoded size and payload size, four bytes each; a raw block has only the magic and one
// count.
constexpr size_t kLzvnHeader = 12;
constexpr size_t kLzvnEndBytes = 8;  // opcode 0x06 and seven bytes of padding

// Assembles the value from single bytes, so p needs no alignment, but four bytes must be readable.
uint32_t Le32(const uint8_t* p) {
    return uint32_t{p[0]} | uint32_t{p[1]} << 8 | uint32_t{p[2]} << 16 | uint32_t{p[3]} << 24;
}

enum class LzvnStop {
    kEndOfStream,
    kOutputFull,  // an instruction would write past the output limit
    kInputEnded,  // an instruction runs past the payload
    kCorrupt,     // undefined opcode, or a distance of 0 or before the target
};

// Decodes one LZVN payload into dst[pos..limit). Distances may reach back
// into what earlier blocks wrote, never before dst itself. `used` and `pos`
// tell how far the decoder got.
LzvnStop DecodeLzvn(const uint8_t* in, size_t inLength, size_t* used, uint8_t* dst, size_t* pos,
                    size_t limit) {
    size_t ip = 0;
    size_t op = *pos;
    // Starts at zero for each payload, so an instruction that reuses the previous distance before
    // any match has set one is rejected as corrupt.
    size_t prevDistance = 0;
    LzvnStop stop;
    for (;;) {
        if (ip >= inLength) {
            stop = LzvnStop::kInputEnded;
            break;
        }
        const uint8_t c = in[ip];
        const size_t left = inLength - ip;
        size_t opBytes = 1;
        size_t literals = 0;
        size_t match = 0;
        size_t distance = prevDistance;
        if (c >= 0xF0) {  // match with the previous distance
            if (c == 0xF0) {
                opBytes = 2;
                // When the length byte is missing, 0 is only a placeholder: the input check after
                // the decoding branches stops the loop before it is used. With a length byte of 5
                // the match is 21 bytes.
                match = left >= 2 ? size_t{in[ip + 1]} + 16 : 0;
            } else {
                match = c & 0x0F;
            }
        } else if (c >= 0xE0) {  // literals only
            if (c == 0xE0) {
                opBytes = 2;
                literals = left >= 2 ? size_t{in[ip + 1]} + 16 : 0;
            } else {
                literals = c & 0x0F;
            }
        } else if ((c >= 0xD0 && c < 0xE0) || (c >= 0x70 && c < 0x80)) {
            stop = LzvnStop::kCorrupt;
            break;
        } else if (c >= 0xA0 && c < 0xC0) {  // medium distance
            opBytes = 3;
            if (left >= 3) {
                literals = (c >> 3) & 3;
                // The match length is split: its high three bits are in the opcode and its low two
                // in the next byte. Bytes A9 06 01 give 1 literal, a match of (1 << 2 | 2) + 3 = 9
                // and a distance of (1 << 6) + 1 = 65.
                match = ((size_t{c} & 7) << 2 | (in[ip + 1] & 3)) + 3;
                distance = size_t{in[ip + 2]} << 6 | in[ip + 1] >> 2;
            }
        } else if ((c & 7) == 7) {  // large distance
            opBytes = 3;
            literals = c >> 6;
            match = ((c >> 3) & 7) + 3;
            if (left >= 3) {
                distance = size_t{in[ip + 1]} | size_t{in[ip + 2]} << 8;
            }
        } else if ((c & 7) == 6) {
            if (c == 0x06) {
                if (left < kLzvnEndBytes) {
                    stop = LzvnStop::kInputEnded;
                    break;
                }
                ip += kLzvnEndBytes;
                stop = LzvnStop::kEndOfStream;
                break;
            }
            if (c == 0x0E || c == 0x16) {  // no operation
                ++ip;
                continue;
            }
            // What is left below 0x40 here, 0x1E to 0x3E, is undefined. From 0x46 on, the top two
            // bits give at least one literal: 0x46 means 1 literal and a match of 3.
            if (c < 0x40) {
                stop = LzvnStop::kCorrupt;
                break;
            }
            literals = c >> 6;  // previous distance
            match = ((c >> 3) & 7) + 3;
        } else {  // small distance
            opBytes = 2;
            literals = c >> 6;
            match = ((c >> 3) & 7) + 3;
            if (left >= 2) {
                // Eleven bits of distance: 49 10 gives 1 literal, a match of 4 and a distance of
                // 0x110 = 272.
                distance = (size_t{c} & 7) << 8 | in[ip + 1];
            }
        }
        // The one input check for all opcode forms. Checking the opcode bytes first keeps the
        // subtraction from wrapping, and it also catches the branches above that skipped a read
        // because left was too small.
        if (left < opBytes || left - opBytes < literals) {
            stop = LzvnStop::kInputEnded;
            break;
        }
        if (literals > limit - op) {
            stop = LzvnStop::kOutputFull;
            break;
        }
        if (match != 0 && (distance == 0 || distance > op)) {
            stop = LzvnStop::kCorrupt;
            break;
        }
        // Cannot wrap, because the literals were already found to fit. Both lengths are checked
        // before anything is written, so an instruction is carried out whole or not at all.
        if (match > limit - op - literals) {
            stop = LzvnStop::kOutputFull;
            break;
        }
        // The positions move only after all checks, so on an error `used` and `pos` stand at the
        // start of the failing instruction.
        ip += opBytes;
        if (literals != 0) {
            std::memcpy(dst + op, in + ip, literals);
            ip += literals;
            op += literals;
        }
        if (match != 0) {
            // The source may overlap what is being written.
            const uint8_t* from = dst + op - distance;
            if (distance >= match) {
                std::memcpy(dst + op, from, match);
            } else {
                // With a distance shorter than the match, the copy has to read bytes it has just
                // written: distance 1 and length 4 repeat one byte four times. Neither memcpy nor
                // memmove would do that.
                for (size_t i = 0; i < match; ++i) {
                    dst[op + i] = from[i];
                }
            }
            op += match;
            prevDistance = distance;
        }
    }
    *used = ip;
    *pos = op;
    return stop;
}

}  // namespace

// The object comes from the given memory manager; the caller ends its life with Destroy.
CLzfseCompression* CLzfseCompression::Create(api::IBaseMemoryManager* mm, api::IBaseLog* log) {
    return new (mm) CLzfseCompression(mm, log);
}

int32_t CLzfseCompression::SetCompressLevel(uint32_t) {
    return static_cast<int32_t>(api::kErrNotSupported);
}

uint32_t CLzfseCompression::Compress(const void*, size_t, void*, size_t, size_t*) {
    return api::kErrNotSupported;
}

api::Result CLzfseCompression::Decode(DecoderState* s) {
    for (;;) {
        const size_t srcLeft = s->srcLength - s->srcPos;
        // Only the end marker finishes a stream successfully, so running out of input before it is
        // an error, even after complete blocks.
        if (srcLeft < 4) {
            return api::kErrInvalid;
        }
        const uint8_t* block = s->src + s->srcPos;
        switch (Le32(block)) {
            case kMagicEnd:
                s->srcPos += 4;
                return api::kOk;
            case kMagicRaw: {
                if (srcLeft < kRawHeader) {
                    return api::kErrInvalid;
                }
                const size_t count = Le32(block + 4);
                s->srcPos += kRawHeader;
                // Copies what both sides allow. With a count of 100, 60 source bytes left and room
                // for 80, it copies 60 and returns kErrMoreData, keeping the partial output.
                const size_t copy =
                    std::min({count, s->srcLength - s->srcPos, s->dstCapacity - s->dstPos});
                // Either pointer may be null when its length is zero, and memcpy must not be given
                // a null pointer even for zero bytes.
                if (copy != 0) {
                    std::memcpy(s->dst + s->dstPos, s->src + s->srcPos, copy);
                }
                s->srcPos += copy;
                s->dstPos += copy;
                if (copy < count) {
                    return api::kErrMoreData;
                }
                break;
            }
            case kMagicLzvn: {
                if (srcLeft < kLzvnHeader) {
                    return api::kErrInvalid;
                }
                const size_t raw = Le32(block + 4);
                const size_t payload = Le32(block + 8);
                s->srcPos += kLzvnHeader;
                if (payload == 0) {
                    return api::kErrInvalid;
                }
                if (payload > s->srcLength - s->srcPos) {
                    return api::kErrMoreData;
                }
                const size_t room = s->dstCapacity - s->dstPos;
                const size_t start = s->dstPos;
                size_t used = 0;
                size_t pos = start;
                // The limit is the smaller of the stated decoded size and the room left, so a
                // block can exceed neither.
                const LzvnStop stop = DecodeLzvn(s->src + s->srcPos, payload, &used, s->dst, &pos,
                                                 start + std::min(raw, room));
                // The end opcode must be the last thing in the payload and the output must match
                // the header exactly. A block stating 100 bytes but yielding 90 is invalid, and
                // the positions in the state move only on success.
                if (stop == LzvnStop::kEndOfStream && used == payload && pos - start == raw) {
                    s->srcPos += payload;
                    s->dstPos = pos;
                    break;
                }
                // The block wants more than the target has left.
                if (stop == LzvnStop::kOutputFull && raw > room) {
                    return api::kErrBufferTooSmall;
                }
                return api::kErrInvalid;
            }
            default:
                // Including the entropy-coded block kinds.
                return api::kErrFailed;
        }
    }
}

uint32_t CLzfseCompression::Decompress(const void* source, size_t sourceLength, void* target,
                                       size_t capacity, size_t* produced) {
    if ((source == nullptr && sourceLength != 0) || (target == nullptr && capacity != 0)) {
        return api::kErrInvalid;
    }
    // The zeroed allocation is what starts srcPos and dstPos at 0; they are not set below.
    auto* state = static_cast<DecoderState*>(m_pMM->Malloc(sizeof(DecoderState), api::kMallocZero));
    if (state == nullptr) {
        if (produced != nullptr) {
            *produced = 0;
        }
        return api::kErrNoMemory;
    }
    state->src = static_cast<const uint8_t*>(source);
    state->srcLength = sourceLength;
    state->dst = static_cast<uint8_t*>(target);
    state->dstCapacity = capacity;
    const api::Result rc = Decode(state);
    // kErrMoreData still reports the bytes decoded so far. Other errors report 0, even though the
    // target may already have been partly written.
    if (produced != nullptr) {
        *produced = rc == api::kOk || rc == api::kErrMoreData ? state->dstPos : 0;
    }
    m_pMM->Free(state);
    return rc;
}

void CLzfseCompression::Destroy() {
    delete this;
}

}  // namespace VOZD
