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

CFMutableDataRef CFDataCreateMutable(CFAllocatorRef, CFIndex) {
    return new cf::Data(std::vector<uint8_t>());
}

void CFDataAppendBytes(CFMutableDataRef data, const uint8_t* bytes, CFIndex length) {
    if (data && data->kind() == cf::Kind::kData && bytes && length > 0) {
        data->bytes().insert(data->bytes().end(), bytes, bytes + length);
    }
}

CFIndex CFDataGetLength(CFDataRef data) {
    const cf::Data* d = Get(data);
    return d ? CFIndex(d->bytes().size()) : 0;
}

const uint8_t* CFDataGetBytePtr(CFDataRef data) {
    const cf::Data* d = Get(data);
    return d ? d->bytes().data() : nullptr;
}

void CFDataGetBytes(CFDataRef data, CFRange range, uint8_t* out) {
    const cf::Data* d = Get(data);
    if (!d || !out || range.location < 0 || range.length < 0 ||
        size_t(range.location) > d->bytes().size() ||
        size_t(range.length) > d->bytes().size() - size_t(range.location)) {
        return;
    }
    std::memcpy(out, d->bytes().data() + range.location, size_t(range.length));
}

}  // namespace plat
