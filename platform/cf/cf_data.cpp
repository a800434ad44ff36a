#include <cstring>

#include "cf/cf_data.h"
#include "cf/cf_object.h"

namespace plat {

namespace {
const cf::Data* Get(CFDataRef d) {
    return cf::As<cf::Data>(d, cf::Kind::kData);
}
}  // namespace

CFTypeID CFDataGetTypeID() {
    return CFTypeID(cf::Kind::kData);
}

CFDataRef CFDataCreate(CFAllocatorRef, const uint8_t* bytes, CFIndex length) {
    if (length < 0 || (!bytes && length > 0)) {
        return nullptr;
    }
    return new cf::Data(std::vector<uint8_t>(bytes, bytes + length));
}

CFDataRef CFDataCreateWithBytesNoCopy(CFAllocatorRef, const uint8_t* bytes, CFIndex length,
                                      CFAllocatorRef bytesDeallocator) {
    if (length < 0 || (!bytes && length > 0)) {
        return nullptr;
    }
    if (!bytes) {
        return new cf::Data(std::vector<uint8_t>());
    }
    return new cf::Data(bytes, size_t(length), bytesDeallocator);
}

CFMutableDataRef CFDataCreateMutable(CFAllocatorRef, CFIndex) {
    return new cf::Data(std::vector<uint8_t>());
}

void CFDataAppendBytes(CFMutableDataRef data, const uint8_t* bytes, CFIndex length) {
    if (data && data->kind() == cf::Kind::kData && bytes && length > 0) {
        data->Append(bytes, size_t(length));
    }
}

CFIndex CFDataGetLength(CFDataRef data) {
    const cf::Data* d = Get(data);
    return d ? CFIndex(d->size()) : 0;
}

const uint8_t* CFDataGetBytePtr(CFDataRef data) {
    const cf::Data* d = Get(data);
    return d ? d->data() : nullptr;
}

void CFDataGetBytes(CFDataRef data, CFRange range, uint8_t* out) {
    const cf::Data* d = Get(data);
    if (!d || !out || range.location < 0 || range.length < 0 ||
        size_t(range.location) > d->size() ||
        size_t(range.length) > d->size() - size_t(range.location)) {
        return;
    }
    if (range.length > 0) {
        std::memcpy(out, d->data() + range.location, size_t(range.length));
    }
}

}  // namespace plat
