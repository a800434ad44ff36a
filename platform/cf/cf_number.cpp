#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>

#include "cf/cf_number.h"
#include "cf/cf_object.h"

namespace plat {

namespace {

using cf::Kind;
using cf::Number;

// The stored kind and byte size of a C type name; 0 for an unknown type.
CFNumberType Canonical(CFNumberType t) {
    switch (t) {
        case kCFNumberSInt8Type:
        case kCFNumberCharType:
            return kCFNumberSInt8Type;
        case kCFNumberSInt16Type:
        case kCFNumberShortType:
            return kCFNumberSInt16Type;
        case kCFNumberSInt32Type:
        case kCFNumberIntType:
            return kCFNumberSInt32Type;
        case kCFNumberSInt64Type:
        case kCFNumberLongType:
        case kCFNumberLongLongType:
        case kCFNumberCFIndexType:
        case kCFNumberNSIntegerType:
            return kCFNumberSInt64Type;
        case kCFNumberFloat32Type:
        case kCFNumberFloatType:
            return kCFNumberFloat32Type;
        case kCFNumberFloat64Type:
        case kCFNumberDoubleType:
        case kCFNumberCGFloatType:
            return kCFNumberFloat64Type;
    }
    return CFNumberType(0);
}

size_t ByteSize(CFNumberType canonical) {
    switch (canonical) {
        case kCFNumberSInt8Type:
            return 1;
        case kCFNumberSInt16Type:
            return 2;
        case kCFNumberSInt32Type:
        case kCFNumberFloat32Type:
            return 4;
        default:
            return 8;
    }
}

const Number* Get(CFNumberRef n) {
    return cf::As<Number>(n, Kind::kNumber);
}

template <class T>
bool StoreInt(int64_t v, void* out) {
    T t = T(v);
    if (v < int64_t(std::numeric_limits<T>::min()) || v > int64_t(std::numeric_limits<T>::max())) {
        t = v < 0 ? std::numeric_limits<T>::min() : std::numeric_limits<T>::max();
        std::memcpy(out, &t, sizeof t);
        return false;
    }
    std::memcpy(out, &t, sizeof t);
    return true;
}

}  // namespace

CFTypeID CFNumberGetTypeID() {
    return CFTypeID(Kind::kNumber);
}

CFNumberRef CFNumberCreate(CFAllocatorRef, CFNumberType type, const void* value) {
    CFNumberType c = Canonical(type);
    if (!c || !value) {
        return nullptr;
    }
    switch (c) {
        case kCFNumberSInt8Type: {
            int8_t v;
            std::memcpy(&v, value, 1);
            return new Number(c, false, v, 0);
        }
        case kCFNumberSInt16Type: {
            int16_t v;
            std::memcpy(&v, value, 2);
            return new Number(c, false, v, 0);
        }
        case kCFNumberSInt32Type: {
            int32_t v;
            std::memcpy(&v, value, 4);
            return new Number(c, false, v, 0);
        }
        case kCFNumberSInt64Type: {
            int64_t v;
            std::memcpy(&v, value, 8);
            return new Number(c, false, v, 0);
        }
        case kCFNumberFloat32Type: {
            float v;
            std::memcpy(&v, value, 4);
            return new Number(c, true, 0, v);
        }
        default: {
            double v;
            std::memcpy(&v, value, 8);
            return new Number(c, true, 0, v);
        }
    }
}

CFNumberType CFNumberGetType(CFNumberRef n) {
    const Number* num = Get(n);
    return num ? CFNumberType(num->stored_type()) : CFNumberType(0);
}

CFIndex CFNumberGetByteSize(CFNumberRef n) {
    const Number* num = Get(n);
    return num ? CFIndex(ByteSize(CFNumberType(num->stored_type()))) : 0;
}

Boolean CFNumberIsFloatType(CFNumberRef n) {
    const Number* num = Get(n);
    return num && num->is_float();
}

Boolean CFNumberGetValue(CFNumberRef n, CFNumberType type, void* out) {
    const Number* num = Get(n);
    CFNumberType c = Canonical(type);
    if (!num || !c || !out) {
        return false;
    }
    if (c == kCFNumberFloat32Type || c == kCFNumberFloat64Type) {
        double d = num->is_float() ? num->real() : double(num->integer());
        bool exact = num->is_float() || int64_t(d) == num->integer() || d >= 9223372036854775808.0;
        if (c == kCFNumberFloat32Type) {
            float f = float(d);
            std::memcpy(out, &f, sizeof f);
            return exact && (std::isnan(d) || double(f) == d);
        }
        std::memcpy(out, &d, sizeof d);
        return exact;
    }
    int64_t v;
    bool exact = true;
    if (num->is_float()) {
        double d = num->real();
        if (std::isnan(d)) {
            v = 0;
            exact = false;
        } else if (d >= 9223372036854775808.0) {
            v = INT64_MAX;
            exact = false;
        } else if (d < -9223372036854775808.0) {
            v = INT64_MIN;
            exact = false;
        } else {
            v = int64_t(d);
            exact = double(v) == d;
        }
    } else {
        v = num->integer();
    }
    bool fits;
    switch (c) {
        case kCFNumberSInt8Type:
            fits = StoreInt<int8_t>(v, out);
            break;
        case kCFNumberSInt16Type:
            fits = StoreInt<int16_t>(v, out);
            break;
        case kCFNumberSInt32Type:
            fits = StoreInt<int32_t>(v, out);
            break;
        default:
            fits = StoreInt<int64_t>(v, out);
    }
    return exact && fits;
}

CFComparisonResult CFNumberCompare(CFNumberRef a, CFNumberRef b, void*) {
    const Number* x = Get(a);
    const Number* y = Get(b);
    if (!x || !y) {
        return kCFCompareEqualTo;
    }
    if (!x->is_float() && !y->is_float()) {
        return x->integer() < y->integer()   ? kCFCompareLessThan
               : x->integer() > y->integer() ? kCFCompareGreaterThan
                                             : kCFCompareEqualTo;
    }
    double p = x->is_float() ? x->real() : double(x->integer());
    double q = y->is_float() ? y->real() : double(y->integer());
    return p < q ? kCFCompareLessThan : p > q ? kCFCompareGreaterThan : kCFCompareEqualTo;
}

namespace {
const cf::Boolean g_true(true);
const cf::Boolean g_false(false);
}  // namespace

const CFBooleanRef kCFBooleanTrue = &g_true;
const CFBooleanRef kCFBooleanFalse = &g_false;

CFTypeID CFBooleanGetTypeID() {
    return CFTypeID(Kind::kBoolean);
}

Boolean CFBooleanGetValue(CFBooleanRef b) {
    auto* v = cf::As<cf::Boolean>(b, Kind::kBoolean);
    return v && v->value();
}

}  // namespace plat
