// Reader of Qt's binary translation catalogues and the list of loaded ones.
#include "qm_reader.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

#include "base/byte_order.h"
#include "base/utf16.h"

namespace {

constexpr uint8_t kMagic[16] = {0x3C, 0xB8, 0x64, 0x18, 0xCA, 0xEF, 0x9C, 0x95,
                                0xCD, 0x21, 0x1C, 0xBF, 0x60, 0xA1, 0xBD, 0xDD};
constexpr uint32_t kMagicSize = sizeof kMagic;
constexpr uint32_t kBlockHeaderSize = 5;  // tag and length

enum BlockTag : uint8_t {
    kTagContexts = 0x2F,
    kTagHashes = 0x42,
    kTagMessages = 0x69,
    kTagNumerusRules = 0x88,
};

enum ItemTag : uint8_t {
    kItemEnd = 1,
    kItemTranslation = 3,
    kItemObsolete = 5,
    kItemSourceText = 6,
    kItemContext = 7,
    kItemComment = 8,
};

constexpr uint32_t kHashEntrySize = 8;

using base::LoadBe16;
using base::LoadBe32;

}  // namespace

std::list<Translator> g_translatorsList;

uint32_t elfHash(const char* text) {
    uint32_t h = 0;
    if (text != nullptr) {
        for (const unsigned char* p = reinterpret_cast<const unsigned char*>(text); *p; ++p) {
            // Each byte shifts the hash by four bits, and whatever reaches the top four bits is
            // folded into bits 4 to 7 and then cleared. For example, 0x12345678 has g = 0x10000000
            // and becomes 0x02345668. Catalogue entries are found by this exact value, so the
            // arithmetic must not change.
            h = (h << 4) + *p;
            const uint32_t g = h & 0xF0000000u;
            h = (h ^ (g >> 24)) & ~g;
        }
    }
    return h == 0 ? 1 : h;
}

void QTranslatorPrivate::clear() {
    // m_buffer is null when the bytes belong to the caller, so the free then does nothing. The
    // blocks point into the buffer and have to be reset along with it.
    std::free(m_buffer);
    m_buffer = nullptr;
    m_bufferLength = 0;
    m_messages = m_hashes = m_contexts = m_numerusRules = Block{};
}

bool QTranslatorPrivate::do_load(const char* path) {
    clear();
    if (path == nullptr) {
        return false;
    }
    FILE* f = std::fopen(path, "rb");
    if (f == nullptr) {
        return false;
    }
    bool ok = false;
    uint8_t* data = nullptr;
    long size = -1;
    if (std::fseek(f, 0, SEEK_END) == 0) {
        size = std::ftell(f);
    }
    uint8_t magic[kMagicSize];
    // The magic is read and compared before anything of the file's size is allocated, so a large
    // file of another kind is turned away cheaply. The upper limit keeps the size within the
    // 32-bit lengths used by parse.
    if (size >= 17 && static_cast<unsigned long>(size) < 0xFFFFFFFFul &&
        std::fseek(f, 0, SEEK_SET) == 0 && std::fread(magic, 1, kMagicSize, f) == kMagicSize &&
        std::memcmp(magic, kMagic, kMagicSize) == 0 && std::fseek(f, 0, SEEK_SET) == 0) {
        const auto length = static_cast<uint32_t>(size);
        data = static_cast<uint8_t*>(std::malloc(length));
        if (data != nullptr && std::fread(data, 1, length, f) == length) {
            ok = parse(data, length);
        }
    }
    std::fclose(f);
    // Ownership passes to m_buffer only after a successful parse. Until then data is freed here,
    // and m_buffer is still null from the first clear, so nothing is freed twice.
    if (!ok) {
        std::free(data);
        clear();
        return false;
    }
    m_buffer = data;
    m_bufferLength = static_cast<uint32_t>(size);
    return true;
}

bool QTranslatorPrivate::do_load(const uint8_t* data, int length) {
    clear();
    // The comparison is signed so that a negative length is refused before it is converted to
    // unsigned. m_buffer stays null on this path, which keeps clear from freeing the caller's
    // bytes.
    if (data == nullptr || length < static_cast<int>(kMagicSize) ||
        std::memcmp(data, kMagic, kMagicSize) != 0) {
        return false;
    }
    if (!parse(data, static_cast<uint32_t>(length))) {
        clear();
        return false;
    }
    return true;
}

bool QTranslatorPrivate::parse(const uint8_t* data, uint32_t length) {
    m_messages = m_hashes = m_contexts = m_numerusRules = Block{};
    if (length > 20) {
        uint32_t pos = kMagicSize;
        // pos never passes length, because each block is checked before it is skipped, so the
        // subtraction cannot wrap. Fewer than five bytes left over at the end are ignored.
        while (length - pos >= kBlockHeaderSize) {
            const uint8_t tag = data[pos];
            const uint32_t blockLength = LoadBe32(data + pos + 1);
            if (tag == 0 || blockLength == 0) {
                break;
            }
            pos += kBlockHeaderSize;
            // One block that overruns the data discards the blocks already recorded too. With
            // length 100, the first payload starts at 21 and may have at most 79 bytes; a stated
            // 80 fails the load.
            if (blockLength > length - pos) {
                m_messages = m_hashes = m_contexts = m_numerusRules = Block{};
                return false;
            }
            const Block block{data + pos, blockLength};
            // Only pointers into data are kept, nothing is copied. If a tag occurs twice, the
            // later block replaces the earlier one.
            switch (tag) {
                case kTagContexts:
                    m_contexts = block;
                    break;
                case kTagHashes:
                    m_hashes = block;
                    break;
                case kTagMessages:
                    m_messages = block;
                    break;
                case kTagNumerusRules:
                    m_numerusRules = block;
                    break;
                default:
                    break;  // blocks this reader has no use for
            }
            pos += blockLength;
        }
    }
    // A lookup needs both the hashes and the messages; contexts and numerus rules are optional.
    if (!m_hashes.present() || !m_messages.present()) {
        m_messages = m_hashes = m_contexts = m_numerusRules = Block{};
        return false;
    }
    return true;
}

// The lookup knows only the empty context; a contexts block that does not list
// it rules the whole catalogue out. Every read stays inside the block.
bool QTranslatorPrivate::inEmptyContext() const {
    const uint8_t* c = m_contexts.data;
    const uint32_t length = m_contexts.length;
    if (length < 2) {
        return false;
    }
    const uint32_t slots = LoadBe16(c);
    if (slots == 0) {
        return false;  // no table to take a hash modulo
    }
    const uint32_t table = 2 + 2 * slots;  // fits in 32 bits: slots < 65536
    if (table > length) {
        return false;
    }
    const uint32_t slot = elfHash("") % slots;
    const uint32_t offset = LoadBe16(c + 2 + 2 * slot);
    if (offset == 0) {
        return false;
    }
    // Slot values count two-byte steps from the end of the slot table. With 3 slots the table
    // takes 8 bytes, so a slot value of 5 starts the chain at 8 + 10 = 18. A slot value of 0 means
    // an empty slot.
    uint32_t pos = table + 2 * offset;
    while (pos < length) {
        // Each chain entry is a length byte followed by that many bytes, and a zero length ends
        // the chain. The empty context is stored as length 1 with a single NUL byte.
        const uint32_t entryLength = c[pos];
        if (entryLength == 0) {
            return false;
        }
        if (entryLength > length - pos - 1) {
            return false;
        }
        if (entryLength == 1 && c[pos + 1] == 0) {
            return true;
        }
        pos += 1 + entryLength;
    }
    return false;
}

// Walks one record. On a match with a translation item, points at the first
// translation's bytes. Any item that does not fit the messages block rejects
// the record.
bool QTranslatorPrivate::recordTranslation(uint32_t offset, const char* text, size_t textLength,
                                           const uint8_t** translation,
                                           uint32_t* translationLength) const {
    const uint8_t* m = m_messages.data;
    const uint32_t end = m_messages.length;
    bool found = false;
    uint32_t pos = offset;
    // Every pass consumes at least the tag byte and pos never exceeds end, so the walk terminates
    // and end - pos cannot wrap.
    for (;;) {
        if (pos >= end) {
            return false;
        }
        const uint8_t tag = m[pos++];
        switch (tag) {
            case kItemEnd:
                return found;
            case kItemObsolete:
                if (end - pos < 4) {
                    return false;
                }
                // This item has a fixed payload of four bytes with no length in front of it.
                pos += 4;
                break;
            case kItemTranslation:
            case kItemSourceText:
            case kItemContext:
            case kItemComment: {
                if (end - pos < 4) {
                    return false;
                }
                const uint32_t itemLength = LoadBe32(m + pos);
                pos += 4;
                if (itemLength > end - pos) {
                    return false;
                }
                const uint8_t* item = m + pos;
                if (tag == kItemTranslation && !found) {
                    *translation = item;
                    *translationLength = itemLength;
                    found = true;
                } else if (tag == kItemSourceText) {
                    // The stored source text may or may not include its final NUL, so one trailing
                    // NUL is dropped before the comparison. A stored "Yes" of 3 or 4 bytes both
                    // match a textLength of 3.
                    uint32_t n = itemLength;
                    if (n > 0 && item[n - 1] == 0) {
                        --n;
                    }
                    // A mismatch rejects the record even if its translation was already seen, as
                    // the items may come in any order. The output pointers may then have been
                    // written, so the caller uses them only when the result is true.
                    if (n != textLength || std::memcmp(item, text, n) != 0) {
                        return false;
                    }
                }
                pos += itemLength;
                break;
            }
            default:
                return false;
        }
    }
}

uint16_t* QTranslatorPrivate::do_translate(const char* text, uint32_t* units) const {
    if (units != nullptr) {
        *units = 0;
    }
    if (text == nullptr) {
        text = "";
    }
    if (!m_hashes.present() || !m_messages.present()) {
        return nullptr;
    }
    if (m_contexts.present() && !inEmptyContext()) {
        return nullptr;
    }
    if (m_hashes.length < kHashEntrySize) {
        return nullptr;
    }
    const uint8_t* h = m_hashes.data;
    // An entry is two big-endian 32-bit numbers, the hash and the offset of its record in the
    // messages block. The binary search relies on the entries being sorted by ascending hash.
    const uint32_t count = m_hashes.length / kHashEntrySize;  // a partial entry is ignored
    const uint32_t hash = elfHash(text);

    uint32_t lo = 0;
    uint32_t hi = count;
    // count is never a valid index, so it doubles as the "not found" value.
    uint32_t at = count;
    while (lo < hi) {
        const uint32_t mid = lo + (hi - lo) / 2;
        const uint32_t midHash = LoadBe32(h + mid * kHashEntrySize);
        if (midHash == hash) {
            at = mid;
            break;
        }
        if (midHash < hash) {
            lo = mid + 1;
        } else {
            hi = mid;
        }
    }
    if (at == count) {
        return nullptr;
    }
    // The search may land anywhere in a run of equal hashes. Stepping back to the first one lets
    // the loop below try every colliding record in file order.
    while (at > 0 && LoadBe32(h + (at - 1) * kHashEntrySize) == hash) {
        --at;
    }

    const size_t textLength = std::strlen(text);
    for (; at < count && LoadBe32(h + at * kHashEntrySize) == hash; ++at) {
        const uint32_t offset = LoadBe32(h + at * kHashEntrySize + 4);
        const uint8_t* bytes = nullptr;
        uint32_t byteLength = 0;
        // An entry with a bad offset or another source text is passed over, since the next entry
        // with the same hash may still be the right one.
        if (offset >= m_messages.length ||
            !recordTranslation(offset, text, textLength, &bytes, &byteLength)) {
            continue;
        }
        // An odd last byte is dropped: 7 bytes give 3 units. A translation of zero bytes gives a
        // non-null array with 0 units, which differs from the null returned when nothing matches.
        const uint32_t n = byteLength / 2;
        auto* result = static_cast<uint16_t*>(std::malloc((size_t(n) + 1) * sizeof(uint16_t)));
        if (result == nullptr) {
            return nullptr;
        }
        for (uint32_t i = 0; i < n; ++i) {
            result[i] = LoadBe16(bytes + 2 * i);
        }
        result[n] = 0;
        if (units != nullptr) {
            *units = n;
        }
        return result;
    }
    return nullptr;
}

bool WideCharToUTF8(const uint16_t* units, int32_t count, char** out) {
    if (out != nullptr) {
        *out = nullptr;
    }
    if (units == nullptr || count <= 0 || out == nullptr) {
        return false;
    }
    const auto n = static_cast<size_t>(count);
    // Three bytes per unit is enough: a single unit needs at most 3 bytes in UTF-8, and a
    // surrogate pair needs 4 for its two units. The extra byte is for the NUL.
    auto* text = static_cast<unsigned char*>(std::malloc(3 * n + 1));
    if (text == nullptr) {
        return false;
    }
    char* p = reinterpret_cast<char*>(text);
    for (size_t i = 0; i < n;) {
        char32_t cp;
        int used = base::DecodeUtf16(units + i, n - i, &cp);
        if (used < 0) {
            used = 1;  // an unpaired surrogate keeps its three bytes
        }
        i += static_cast<size_t>(used);
        // For example, 0x10FEE9 is written as the single byte 0xE9, so the result need not be
        // valid UTF-8. The range starts at 0x10FE01, which leaves out the code point that would
        // map to a zero byte.
        if (cp >= 0x10FE01 && cp <= 0x10FEFF) {
            // These private-use code points carry one raw byte each.
            *p++ = static_cast<char>(cp - 0x10FE00);
        } else {
            p += base::EncodeUtf8(cp, p);
        }
    }
    *p = 0;
    *out = reinterpret_cast<char*>(text);
    return true;
}

int32_t loadQM(const char* path) {
    Translator* record = nullptr;
    try {
        // The record is built inside the list because its catalogue can be neither copied nor
        // moved. It has to be removed again when the load fails.
        record = &g_translatorsList.emplace_front();
    } catch (const std::bad_alloc&) {
        return -1;
    }
    // The handle depends on the path alone, so loading one path twice gives two records with the
    // same handle, and lookup and unload take the newer one first. The hash never uses the top
    // four bits, so a valid handle cannot be mistaken for -1.
    record->handle = elfHash(path);
    if (!record->catalogue.do_load(path)) {
        g_translatorsList.pop_front();
        return -1;
    }
    record->loaded = 1;
    return static_cast<int32_t>(record->handle);
}

int32_t unloadQM(int32_t handle) {
    const auto wanted = static_cast<uint32_t>(handle);
    for (auto it = g_translatorsList.begin(); it != g_translatorsList.end(); ++it) {
        if (it->handle == wanted) {
            // Erasing destroys the record, which frees its buffer. The iterator is invalid
            // afterwards, so the function returns at once.
            g_translatorsList.erase(it);
            return 0;
        }
    }
    return 1;
}

Translator* GetMessageListByHandle(uint32_t handle) {
    for (Translator& t : g_translatorsList) {
        if (t.handle == handle) {
            return &t;
        }
    }
    return nullptr;
}

namespace orvengine::resmsg {

char* translate(const char* text, const uint32_t* handles) {
    if (handles == nullptr) {
        return nullptr;
    }
    for (const uint32_t* h = handles; *h != 0; ++h) {
        // A failed loadQM returns -1, which becomes kNoCatalogue once cast to unsigned; callers
        // can pass such a handle without testing it.
        if (*h == kNoCatalogue) {
            continue;
        }
        const Translator* t = GetMessageListByHandle(*h);
        if (t == nullptr) {
            continue;
        }
        uint32_t count = 0;
        uint16_t* units = t->catalogue.do_translate(text, &count);
        if (units == nullptr) {
            continue;
        }
        char* utf8 = nullptr;
        // A translation longer than the converter's count type cannot be a real one.
        const bool converted =
            count <= 0x7FFFFFFFu && WideCharToUTF8(units, static_cast<int32_t>(count), &utf8);
        // The units are freed whether or not the conversion worked. An empty translation fails the
        // conversion, so the search goes on with the next catalogue.
        std::free(units);
        if (converted) {
            return utf8;
        }
    }
    return nullptr;
}

}  // namespace orvengine::resmsg
