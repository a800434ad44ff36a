#include "vozd/src/apfs/tests/apfs_decmpfs_encoder.h"

#include <zlib.h>

#include <algorithm>
#include <stdexcept>

namespace apfs_test {

namespace {

constexpr size_t kChunk = 65536;

void Le32(Bytes* out, uint32_t v) {
    for (int i = 0; i < 4; ++i) {
        out->push_back(uint8_t(v >> (8 * i)));
    }
}

void Be32(Bytes* out, uint32_t v) {
    for (int i = 3; i >= 0; --i) {
        out->push_back(uint8_t(v >> (8 * i)));
    }
}

bool IsLzvn(uint32_t type) {
    return type == 7 || type == 8;
}

// One chunk or inline payload in the chosen form.
Bytes Encode(const uint8_t* data, size_t length, uint32_t type, bool stored) {
    if (stored) {
        Bytes out;
        out.push_back(IsLzvn(type) ? 0x06 : 0xFF);
        out.insert(out.end(), data, data + length);
        return out;
    }
    return IsLzvn(type) ? LzvnLiterals(data, length) : ZlibStream(data, length);
}

bool StoredAt(Storage storage, size_t index) {
    return storage == Storage::kStored || (storage == Storage::kAlternate && index % 2 == 1);
}

}  // namespace

Bytes ZlibStream(const uint8_t* data, size_t length) {
    uLongf room = compressBound(uLong(length));
    Bytes out(room);
    if (compress2(out.data(), &room, data, uLong(length), Z_BEST_COMPRESSION) != Z_OK) {
        throw std::runtime_error("zlib compress2 failed");
    }
    out.resize(room);
    return out;
}

Bytes LzvnLiterals(const uint8_t* data, size_t length) {
    Bytes out;
    size_t at = 0;
    while (at < length) {
        // 0xE0 n: 16 + n literals (up to 271); 0xE1..0xEF: 1 to 15.
        const size_t n = std::min<size_t>(length - at, 271);
        if (n >= 16) {
            out.push_back(0xE0);
            out.push_back(uint8_t(n - 16));
        } else {
            out.push_back(uint8_t(0xE0 | n));
        }
        out.insert(out.end(), data + at, data + at + n);
        at += n;
    }
    // End of stream: the opcode and seven bytes of padding.
    out.push_back(0x06);
    out.insert(out.end(), 7, 0);
    return out;
}

Bytes DecmpfsHeader(uint32_t type, uint64_t size) {
    Bytes a;
    Le32(&a, 0x636D7066);
    Le32(&a, type);
    Le32(&a, uint32_t(size));
    Le32(&a, uint32_t(size >> 32));
    return a;
}

Bytes LzvnFork(const std::vector<Bytes>& chunks) {
    Bytes f;
    // End offsets; the first is the table's own size.
    uint32_t at = uint32_t(4 * (chunks.size() + 1));
    Le32(&f, at);
    for (const Bytes& p : chunks) {
        at += uint32_t(p.size());
        Le32(&f, at);
    }
    for (const Bytes& p : chunks) {
        f.insert(f.end(), p.begin(), p.end());
    }
    return f;
}

Bytes ZlibFork(const std::vector<Bytes>& chunks) {
    // The resource: a little-endian chunk table, offsets counted from its
    // first byte, then the chunks.
    Bytes resource;
    Le32(&resource, uint32_t(chunks.size()));
    uint32_t at = uint32_t(4 + 8 * chunks.size());
    for (const Bytes& p : chunks) {
        Le32(&resource, at);
        Le32(&resource, uint32_t(p.size()));
        at += uint32_t(p.size());
    }
    for (const Bytes& p : chunks) {
        resource.insert(resource.end(), p.begin(), p.end());
    }
    // Resource-fork header (big-endian), the data at 0x100 (the resource's
    // length, then the resource), and a map naming one 'cmpf' resource.
    const uint32_t dataOffset = 0x100;
    const uint32_t dataLength = uint32_t(4 + resource.size());
    const uint32_t mapLength = 50;
    Bytes f;
    Be32(&f, dataOffset);
    Be32(&f, dataOffset + dataLength);
    Be32(&f, dataLength);
    Be32(&f, mapLength);
    f.resize(dataOffset, 0);
    Be32(&f, uint32_t(resource.size()));
    f.insert(f.end(), resource.begin(), resource.end());
    const size_t map = f.size();
    f.resize(map + mapLength, 0);
    // Behind the header's place: the type list at 28, the name list at the
    // end, one type 'cmpf' with one reference, id 1, no name.
    const uint8_t lists[] = {0x00, 0x1C, 0x00, 0x32, 0x00, 0x00, 'c',  'm',  'p',  'f',  0x00,
                             0x00, 0x00, 0x0A, 0x00, 0x01, 0xFF, 0xFF, 0x00, 0x00, 0x00, 0x00};
    std::copy(std::begin(lists), std::end(lists), f.begin() + long(map + 24));
    return f;
}

DecmpfsFile EncodeDecmpfs(const Bytes& plain, uint32_t type, Storage storage) {
    DecmpfsFile file;
    file.attribute = DecmpfsHeader(type, plain.size());
    if (type == 3 || type == 7) {
        const Bytes payload = Encode(plain.data(), plain.size(), type, StoredAt(storage, 0));
        file.attribute.insert(file.attribute.end(), payload.begin(), payload.end());
        return file;
    }
    if (type != 4 && type != 8) {
        throw std::invalid_argument("decmpfs type");
    }
    std::vector<Bytes> parts;
    for (size_t i = 0; i * kChunk < plain.size(); ++i) {
        const size_t n = std::min(kChunk, plain.size() - i * kChunk);
        parts.push_back(Encode(plain.data() + i * kChunk, n, type, StoredAt(storage, i)));
    }
    file.fork = type == 8 ? LzvnFork(parts) : ZlibFork(parts);
    return file;
}

}  // namespace apfs_test
