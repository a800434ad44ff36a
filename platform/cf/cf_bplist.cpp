// The layout: "bplist00", the objects, a table of their offsets and a
// 32-byte trailer (offset size, reference size, object count, top object,
// table offset). Objects start with a marker byte: type in the high four
// bits, a count or size in the low four (15: the count follows as an
// integer object). Containers hold references, indexes into the offset table.
#include "cf/cf_bplist.h"

#include <cstring>
#include <map>

#include "cf/cf.h"
#include "cf/cf_object.h"
#include "cf/cf_plist.h"

namespace plat::cf {

namespace {

constexpr std::string_view kMagic = "bplist00";
constexpr size_t kTrailerSize = 32;

class BinaryReader {
public:
    explicit BinaryReader(std::string_view b) : m_b(b) {}
    ~BinaryReader() {
        for (CFTypeRef v : m_done) {
            CFRelease(v);
        }
    }

    CFTypeRef Document(std::string* error) {
        CFTypeRef v = Trailer() ? Object(m_top, 0) : nullptr;
        if (!v) {
            *error = "binary property list: " + (m_error.empty() ? "damaged" : m_error);
        }
        return v;
    }

private:
    bool Fail(const char* why) {
        if (m_error.empty()) {
            m_error = why;
        }
        return false;
    }

    // A big-endian unsigned number of `size` bytes at `pos`, below `limit`.
    bool Read(uint64_t pos, unsigned size, uint64_t limit, uint64_t* out) {
        if (pos > limit || size > limit - pos) {
            return Fail("a value past its end");
        }
        uint64_t v = 0;
        for (unsigned i = 0; i < size; ++i) {
            v = v << 8 | uint8_t(m_b[size_t(pos + i)]);
        }
        *out = v;
        return true;
    }

    bool Trailer() {
        if (m_b.size() < kMagic.size() + 1 + kTrailerSize) {
            return Fail("too short");
        }
        uint64_t at = m_b.size() - kTrailerSize;
        m_offsetSize = uint8_t(m_b[size_t(at + 6)]);
        m_refSize = uint8_t(m_b[size_t(at + 7)]);
        Read(at + 8, 8, m_b.size(), &m_count);
        Read(at + 16, 8, m_b.size(), &m_top);
        Read(at + 24, 8, m_b.size(), &m_table);
        if (m_offsetSize < 1 || m_offsetSize > 8 || m_refSize < 1 || m_refSize > 8) {
            return Fail("bad trailer sizes");
        }
        if (m_count == 0 || m_top >= m_count) {
            return Fail("bad object count");
        }
        if (m_table < kMagic.size() + 1 || m_table > at ||
            m_count > (at - m_table) / m_offsetSize) {
            return Fail("the offset table lies outside the file");
        }
        m_done.assign(size_t(m_count), nullptr);
        m_state.assign(size_t(m_count), 0);
        return true;
    }

    // The object of a reference; a new reference to it.
    CFTypeRef Object(uint64_t index, int depth) {
        if (index >= m_count) {
            Fail("a reference to no object");
            return nullptr;
        }
        size_t i = size_t(index);
        if (m_state[i] == 2) {
            return CFRetain(m_done[i]);
        }
        if (m_state[i] == 1) {
            Fail("an object that contains itself");
            return nullptr;
        }
        if (depth >= kPropertyListMaxDepth) {
            Fail("nesting too deep");
            return nullptr;
        }
        uint64_t offset = 0;
        if (!Read(m_table + index * m_offsetSize, m_offsetSize, m_b.size() - kTrailerSize,
                  &offset)) {
            return nullptr;
        }
        if (offset < kMagic.size() || offset >= m_table) {
            Fail("an object offset outside the objects");
            return nullptr;
        }
        m_state[i] = 1;
        CFTypeRef v = Parse(offset, depth);
        if (!v) {
            return nullptr;
        }
        m_state[i] = 2;
        m_done[i] = CFRetain(v);
        return v;
    }

    // The count of an object with low bits `info`, and where its contents
    // start.
    bool Count(uint64_t off, unsigned info, uint64_t* count, uint64_t* start) {
        if (info < 15) {
            *count = info;
            *start = off + 1;
            return true;
        }
        uint64_t marker = 0;
        if (!Read(off + 1, 1, m_table, &marker)) {
            return false;
        }
        if ((marker >> 4) != 1 || (marker & 15) > 3) {
            return Fail("a bad count");
        }
        unsigned size = 1u << (marker & 15);
        *start = off + 2 + size;
        return Read(off + 2, size, m_table, count);
    }

    // True when `count` items of `size` bytes fit between `start` and the
    // offset table.
    bool Fits(uint64_t start, uint64_t count, uint64_t size) {
        if (start > m_table || count > (m_table - start) / size) {
            return Fail("a count past the end");
        }
        return true;
    }

    CFTypeRef Parse(uint64_t off, int depth) {
        uint8_t marker = uint8_t(m_b[size_t(off)]);
        unsigned type = marker >> 4;
        unsigned info = marker & 15;
        switch (type) {
            case 0x0:
                if (marker == 0x08 || marker == 0x09) {
                    return marker == 0x09 ? kCFBooleanTrue : kCFBooleanFalse;
                }
                Fail("a null or fill object");
                return nullptr;
            case 0x1:
                return Integer(off, info);
            case 0x2: {
                uint64_t bits = 0;
                if (info == 2 && Read(off + 1, 4, m_table, &bits)) {
                    float f;
                    uint32_t b32 = uint32_t(bits);
                    std::memcpy(&f, &b32, 4);
                    return CFNumberCreate(nullptr, kCFNumberFloat32Type, &f);
                }
                if (info == 3 && Read(off + 1, 8, m_table, &bits)) {
                    double d;
                    std::memcpy(&d, &bits, 8);
                    return CFNumberCreate(nullptr, kCFNumberFloat64Type, &d);
                }
                Fail("a bad real");
                return nullptr;
            }
            case 0x3: {
                uint64_t bits = 0;
                if (marker != 0x33 || !Read(off + 1, 8, m_table, &bits)) {
                    Fail("a bad date");
                    return nullptr;
                }
                double d;
                std::memcpy(&d, &bits, 8);
                return CFDateCreate(nullptr, d);
            }
            case 0x4:
            case 0x5:
            case 0x6: {
                uint64_t count = 0, start = 0;
                if (!Count(off, info, &count, &start) || !Fits(start, count, type == 0x6 ? 2 : 1)) {
                    return nullptr;
                }
                auto* p = reinterpret_cast<const uint8_t*>(m_b.data() + start);
                CFIndex n = CFIndex(count);
                if (type == 0x4) {
                    return CFDataCreate(nullptr, p, n);
                }
                CFStringRef s =
                    type == 0x5
                        ? CFStringCreateWithBytes(nullptr, p, n, kCFStringEncodingISOLatin1, false)
                        : CFStringCreateWithBytes(nullptr, p, n * 2, kCFStringEncodingUTF16BE,
                                                  false);
                if (!s) {
                    Fail("a bad string");
                }
                return s;
            }
            case 0xA:
                return Array(off, info, depth);
            case 0xD:
                return Dict(off, info, depth);
            default:
                Fail("an object of an unknown type");
                return nullptr;
        }
    }

    CFTypeRef Integer(uint64_t off, unsigned info) {
        if (info > 4) {
            Fail("a bad integer");
            return nullptr;
        }
        unsigned size = 1u << info;
        uint64_t high = 0, low = 0;
        if (size == 16) {
            // Only what fits 64 bits: the high half is all zeros, or all ones
            // for a negative value.
            if (!Read(off + 1, 8, m_table, &high) || !Read(off + 9, 8, m_table, &low)) {
                return nullptr;
            }
            if (!(high == 0 || (high == ~0ull && (low >> 63)))) {
                Fail("an integer past 64 bits");
                return nullptr;
            }
        } else if (!Read(off + 1, size, m_table, &low)) {
            return nullptr;
        }
        int64_t v = int64_t(low);
        return CFNumberCreate(nullptr, kCFNumberSInt64Type, &v);
    }

    CFTypeRef Array(uint64_t off, unsigned info, int depth) {
        uint64_t count = 0, start = 0;
        if (!Count(off, info, &count, &start) || !Fits(start, count, m_refSize)) {
            return nullptr;
        }
        CFMutableArrayRef a = CFArrayCreateMutable(nullptr, 0, &kCFTypeArrayCallBacks);
        for (uint64_t i = 0; i < count; ++i) {
            uint64_t ref = 0;
            CFTypeRef v = nullptr;
            if (Read(start + i * m_refSize, m_refSize, m_table, &ref)) {
                v = Object(ref, depth + 1);
            }
            if (!v) {
                CFRelease(a);
                return nullptr;
            }
            CFArrayAppendValue(a, v);
            CFRelease(v);
        }
        return a;
    }

    CFTypeRef Dict(uint64_t off, unsigned info, int depth) {
        uint64_t count = 0, start = 0;
        if (!Count(off, info, &count, &start) || !Fits(start, count, 2ull * m_refSize)) {
            return nullptr;
        }
        CFMutableDictionaryRef d = CFDictionaryCreateMutable(
            nullptr, 0, &kCFTypeDictionaryKeyCallBacks, &kCFTypeDictionaryValueCallBacks);
        for (uint64_t i = 0; i < count; ++i) {
            uint64_t kref = 0, vref = 0;
            CFTypeRef k = nullptr, v = nullptr;
            if (Read(start + i * m_refSize, m_refSize, m_table, &kref) &&
                Read(start + (count + i) * m_refSize, m_refSize, m_table, &vref)) {
                k = Object(kref, depth + 1);
            }
            if (k && CFGetTypeID(k) != CFStringGetTypeID()) {
                Fail("a dictionary key that is not a string");
            } else if (k && CFDictionaryContainsKey(d, k)) {
                Fail("a key twice");
            } else if (k) {
                v = Object(vref, depth + 1);
            }
            if (!v) {
                CFRelease(k);
                CFRelease(d);
                return nullptr;
            }
            CFDictionarySetValue(d, k, v);
            CFRelease(k);
            CFRelease(v);
        }
        return d;
    }

    std::string_view m_b;
    unsigned m_offsetSize = 0;
    unsigned m_refSize = 0;
    uint64_t m_count = 0;
    uint64_t m_top = 0;
    uint64_t m_table = 0;
    std::vector<CFTypeRef> m_done;  // each read object, retained
    std::vector<uint8_t> m_state;   // 0 not read, 1 being read, 2 read
    std::string m_error;
};

void PutBig(std::vector<uint8_t>* out, uint64_t v, unsigned size) {
    for (unsigned i = size; i-- > 0;) {
        out->push_back(uint8_t(v >> (8 * i)));
    }
}

// The smallest integer object of a non-negative value.
void PutInteger(std::vector<uint8_t>* out, int64_t v) {
    unsigned log2 = 3;
    if (v >= 0 && v <= 0xFF) {
        log2 = 0;
    } else if (v >= 0 && v <= 0xFFFF) {
        log2 = 1;
    } else if (v >= 0 && v <= 0xFFFFFFFFll) {
        log2 = 2;
    }
    out->push_back(uint8_t(0x10 | log2));
    PutBig(out, uint64_t(v), 1u << log2);
}

void PutHeader(std::vector<uint8_t>* out, unsigned type, uint64_t count) {
    if (count < 15) {
        out->push_back(uint8_t(type << 4 | count));
    } else {
        out->push_back(uint8_t(type << 4 | 15));
        PutInteger(out, int64_t(count));
    }
}

class BinaryWriter {
public:
    bool Write(CFTypeRef list, std::vector<uint8_t>* out, std::string* error) {
        size_t top = 0;
        if (!Flatten(list, 0, &top)) {
            *error = m_error;
            return false;
        }
        size_t n = m_nodes.size();
        unsigned refSize = n <= 0xFF ? 1 : n <= 0xFFFF ? 2 : 4;
        out->assign(kMagic.begin(), kMagic.end());
        std::vector<uint64_t> offsets;
        offsets.reserve(n);
        for (const Node& node : m_nodes) {
            offsets.push_back(out->size());
            if (!node.container) {
                out->insert(out->end(), node.leaf.begin(), node.leaf.end());
                continue;
            }
            size_t count = node.marker == 0xD ? node.children.size() / 2 : node.children.size();
            PutHeader(out, node.marker, count);
            for (size_t child : node.children) {
                PutBig(out, child, refSize);
            }
        }
        uint64_t table = out->size();
        unsigned offsetSize = table <= 0xFF ? 1 : table <= 0xFFFF ? 2 : table <= 0xFFFFFFFF ? 4 : 8;
        for (uint64_t o : offsets) {
            PutBig(out, o, offsetSize);
        }
        out->insert(out->end(), 6, 0);
        out->push_back(uint8_t(offsetSize));
        out->push_back(uint8_t(refSize));
        PutBig(out, n, 8);
        PutBig(out, top, 8);
        PutBig(out, table, 8);
        return true;
    }

private:
    struct Node {
        bool container = false;
        unsigned marker = 0;
        std::vector<uint8_t> leaf;
        std::vector<size_t> children;
    };

    bool Flatten(CFTypeRef v, int depth, size_t* index) {
        if (depth >= kPropertyListMaxDepth) {
            m_error = "nesting too deep";
            return false;
        }
        CFTypeID t = CFGetTypeID(v);
        if (t == CFArrayGetTypeID() || t == CFDictionaryGetTypeID()) {
            *index = m_nodes.size();
            m_nodes.emplace_back();
            m_nodes[*index].container = true;
            std::vector<size_t> children;
            if (t == CFArrayGetTypeID()) {
                m_nodes[*index].marker = 0xA;
                for (const cf::Object* item : static_cast<CFArrayRef>(v)->items()) {
                    size_t child = 0;
                    if (!Flatten(item, depth + 1, &child)) {
                        return false;
                    }
                    children.push_back(child);
                }
            } else {
                m_nodes[*index].marker = 0xD;
                auto d = static_cast<CFDictionaryRef>(v);
                for (const cf::Object* key : d->keys()) {
                    size_t child = 0;
                    if (key->kind() != Kind::kString) {
                        m_error = "a dictionary key that is not a string";
                        return false;
                    }
                    if (!Flatten(key, depth + 1, &child)) {
                        return false;
                    }
                    children.push_back(child);
                }
                for (const cf::Object* value : d->values()) {
                    size_t child = 0;
                    if (!Flatten(value, depth + 1, &child)) {
                        return false;
                    }
                    children.push_back(child);
                }
            }
            m_nodes[*index].children = std::move(children);
            return true;
        }
        std::vector<uint8_t> leaf;
        if (!Leaf(v, &leaf)) {
            m_error = "not a property-list value";
            return false;
        }
        auto it = m_leaves.find(leaf);
        if (it != m_leaves.end()) {
            *index = it->second;
            return true;
        }
        *index = m_nodes.size();
        m_leaves.emplace(leaf, *index);
        m_nodes.emplace_back();
        m_nodes[*index].leaf = std::move(leaf);
        return true;
    }

    static bool Leaf(CFTypeRef v, std::vector<uint8_t>* out) {
        const cf::Object* o = AsObject(v);
        if (!o) {
            return false;
        }
        switch (o->kind()) {
            case Kind::kBoolean:
                out->push_back(static_cast<const cf::Boolean*>(o)->value() ? 0x09 : 0x08);
                return true;
            case Kind::kNumber: {
                auto* n = static_cast<const Number*>(o);
                if (!n->is_float()) {
                    PutInteger(out, n->integer());
                } else if (n->stored_type() == kCFNumberFloat32Type) {
                    float f = float(n->real());
                    uint32_t bits;
                    std::memcpy(&bits, &f, 4);
                    out->push_back(0x22);
                    PutBig(out, bits, 4);
                } else {
                    double d = n->real();
                    uint64_t bits;
                    std::memcpy(&bits, &d, 8);
                    out->push_back(0x23);
                    PutBig(out, bits, 8);
                }
                return true;
            }
            case Kind::kDate: {
                double d = static_cast<const Date*>(o)->time();
                uint64_t bits;
                std::memcpy(&bits, &d, 8);
                out->push_back(0x33);
                PutBig(out, bits, 8);
                return true;
            }
            case Kind::kData: {
                auto* d = static_cast<const Data*>(o);
                PutHeader(out, 0x4, d->size());
                out->insert(out->end(), d->data(), d->data() + d->size());
                return true;
            }
            case Kind::kString: {
                const std::u16string& u = static_cast<const String*>(o)->utf16();
                bool ascii = true;
                for (char16_t c : u) {
                    ascii = ascii && c < 0x80;
                }
                PutHeader(out, ascii ? 0x5 : 0x6, u.size());
                for (char16_t c : u) {
                    if (!ascii) {
                        out->push_back(uint8_t(c >> 8));
                    }
                    out->push_back(uint8_t(c));
                }
                return true;
            }
            default:
                return false;
        }
    }

    std::vector<Node> m_nodes;
    std::map<std::vector<uint8_t>, size_t> m_leaves;
    std::string m_error;
};

}  // namespace

bool IsBinaryPropertyList(std::string_view bytes) {
    return bytes.substr(0, kMagic.size()) == kMagic;
}

CFTypeRef ReadBinaryPropertyList(std::string_view bytes, std::string* error) {
    return BinaryReader(bytes).Document(error);
}

bool WriteBinaryPropertyList(CFTypeRef list, std::vector<uint8_t>* out, std::string* error) {
    return BinaryWriter().Write(list, out, error);
}

}  // namespace plat::cf
