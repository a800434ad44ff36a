// Internals of the translation API: text holders, the placeholder and
// customisation lists, the translation cache and the filters between them.
// Not exported; the C entry points are declared in zodure/zodure.h.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace orvengine::resmsg {

// Owns one NUL-terminated text allocated with the C library. A null holder
// stands for "no text", which is also what an allocation failure yields.
class String {
public:
    String() = default;
    explicit String(const char* text);
    String(const String&) = delete;
    String& operator=(const String&) = delete;
    String(String&& other) noexcept : m_text(other.m_text) { other.m_text = nullptr; }
    String& operator=(String&& other) noexcept;
    ~String();

    // Takes over a malloc'ed text.
    static String adopt(char* text);
    void reset(const char* text);
    const char* get() const { return m_text; }
    char* release();
    bool null() const { return m_text == nullptr; }

private:
    char* m_text = nullptr;
};

// A plain text and its placeholder (or a customisation value and "{KEY}").
struct EncodingPair {
    String plain;
    String replacement;
};

using EncodingList = std::vector<EncodingPair>;

extern EncodingList g_TSEncodingReplacements;
extern EncodingList g_ProductCustomizationReplacements;
// (text, private copy): the copy's address keys the cache for getTranslation.
extern EncodingList g_StaticStringByArbitaryString;

// Finished texts by the address of their source text, sorted by address.
class TranslationsCollection {
public:
    struct Item {
        uintptr_t key;
        char* text;  // owned
    };
    static constexpr uint64_t kGrowBy = 256;

    TranslationsCollection() = default;
    TranslationsCollection(const TranslationsCollection&) = delete;
    TranslationsCollection& operator=(const TranslationsCollection&) = delete;
    ~TranslationsCollection() { clear(); }

    const char* find(const void* key) const;
    // Inserts behind any item with an equal key; false (and the text stays
    // with the caller) when the array cannot grow.
    bool insert(const void* key, String& text);
    void clear();

    uint64_t count() const { return m_count; }
    uint64_t capacity() const { return m_capacity; }

private:
    bool grow();

    Item* m_items = nullptr;
    uint64_t m_count = 0;
    uint64_t m_capacity = 0;
};

extern TranslationsCollection g_translations;

extern int32_t translator_load_counter;
extern int32_t hZodure;
extern int32_t hVozd;
extern bool customStringsLoaded;

// Replaces, pair by pair in list order, every occurrence of the plain text by
// its placeholder (encode) or the placeholder by the plain text (decode).
String DoUndoStaticReplacements(String text, bool encode, const EncodingList& list);
String TSEncode(String text);
String TSDecode(String text);
String Customize(String text);
// Drops all leading BEL characters.
String RemoveA(String text);

}  // namespace orvengine::resmsg
