// The public translation API: catalogue loading, the translation cache, the
// placeholder encoding, product customisation and the language code.
#include "translator.h"

#include <cctype>
#include <cstdlib>
#include <cstring>
#include <new>

#include <strings.h>

#include "qm_reader.h"
#include "zodure/layout_ini.h"
#include "zodure/zodure.h"

namespace orvengine::resmsg {

// A null String stands for a null source as well as for a failed copy, so callers that pass a real
// text test null() to detect lack of memory.
String::String(const char* text) : m_text(text != nullptr ? strdup(text) : nullptr) {}

String& String::operator=(String&& other) noexcept {
    if (this != &other) {
        std::free(m_text);
        m_text = other.m_text;
        other.m_text = nullptr;
    }
    return *this;
}

String::~String() {
    std::free(m_text);
}

// Takes over text without copying it. The text must come from malloc, because the destructor
// releases it with free.
String String::adopt(char* text) {
    String s;
    s.m_text = text;
    return s;
}

void String::reset(const char* text) {
    // The copy is made before the old text is freed, so text may point into the string's own
    // buffer.
    char* copy = text != nullptr ? strdup(text) : nullptr;
    std::free(m_text);
    m_text = copy;
}

char* String::release() {
    char* text = m_text;
    m_text = nullptr;
    return text;
}

// Both replacement lists hold pairs of a plain text and its placeholder. In
// g_StaticStringByArbitaryString a pair holds two copies of the same text instead: plain is
// compared with the caller's text, and replacement supplies a lasting address for the cache.
EncodingList g_TSEncodingReplacements;
EncodingList g_ProductCustomizationReplacements;
EncodingList g_StaticStringByArbitaryString;
TranslationsCollection g_translations;

// Counts the successful loads not yet undone; the catalogues are consulted only while it is above
// 0. The two handles below are -1 when their catalogue failed to load.
int32_t translator_load_counter = 0;
int32_t hZodure = -1;
int32_t hVozd = -1;
bool customStringsLoaded = false;

const char* TranslationsCollection::find(const void* key) const {
    // The key is the address of the source text, not its content. Equal texts at two addresses are
    // two entries, and the items must stay sorted by address for this search.
    const auto k = reinterpret_cast<uintptr_t>(key);
    uint64_t lo = 0;
    uint64_t hi = m_count;
    while (lo < hi) {
        const uint64_t mid = lo + (hi - lo) / 2;
        if (m_items[mid].key == k) {
            return m_items[mid].text;
        }
        if (m_items[mid].key < k) {
            lo = mid + 1;
        } else {
            hi = mid;
        }
    }
    return nullptr;
}

bool TranslationsCollection::grow() {
    const uint64_t capacity = m_capacity + kGrowBy;
    if (capacity > SIZE_MAX / sizeof(Item)) {
        return false;
    }
    // When realloc fails, the old array is still valid and stays in m_items, so no cached text is
    // lost.
    auto* items = static_cast<Item*>(std::realloc(m_items, size_t(capacity) * sizeof(Item)));
    if (items == nullptr) {
        return false;
    }
    m_items = items;
    m_capacity = capacity;
    return true;
}

bool TranslationsCollection::insert(const void* key, String& text) {
    // Room is made before the text is released, so on failure the caller's String still owns it.
    // On success ownership moves to the collection while the text's address stays the same.
    if (m_count == m_capacity && !grow()) {
        return false;
    }
    const auto k = reinterpret_cast<uintptr_t>(key);
    uint64_t lo = 0;
    uint64_t hi = m_count;
    while (lo < hi) {  // first item with a larger key
        const uint64_t mid = lo + (hi - lo) / 2;
        if (m_items[mid].key <= k) {
            lo = mid + 1;
        } else {
            hi = mid;
        }
    }
    // The items from lo on move up by one to keep the order. With keys 10, 20 and 30, inserting 20
    // gives lo = 2, behind the equal key.
    std::memmove(m_items + lo + 1, m_items + lo, size_t(m_count - lo) * sizeof(Item));
    m_items[lo] = Item{k, text.release()};
    ++m_count;
    return true;
}

void TranslationsCollection::clear() {
    for (uint64_t i = 0; i < m_count; ++i) {
        std::free(m_items[i].text);
    }
    std::free(m_items);
    m_items = nullptr;
    m_count = m_capacity = 0;
}

namespace {

bool empty(const String& s) {
    return s.null() || *s.get() == '\0';
}

// Every non-overlapping occurrence of pattern, left to right, replaced; null
// when memory runs out.
char* replaceAll(const char* text, const char* pattern, const char* insert) {
    const size_t textLength = std::strlen(text);
    // pattern must not be empty, or strstr would match at the same place forever.
    // DoUndoStaticReplacements filters out such pairs before calling.
    const size_t patternLength = std::strlen(pattern);
    const size_t insertLength = std::strlen(insert);
    size_t occurrences = 0;
    for (const char* p = std::strstr(text, pattern); p != nullptr;
         p = std::strstr(p + patternLength, pattern)) {
        ++occurrences;
    }
    // Only an insert longer than the pattern can make the text grow, so only then can the length
    // overflow.
    if (insertLength > patternLength &&
        occurrences > (SIZE_MAX - textLength - 1) / (insertLength - patternLength)) {
        return nullptr;
    }
    // For "a&b&c" with "&" replaced by "{_AMP_}", this is 5 - 2 + 14 = 17 bytes, plus the NUL
    // allocated below.
    const size_t length = textLength - occurrences * patternLength + occurrences * insertLength;
    char* result = static_cast<char*>(std::malloc(length + 1));
    if (result == nullptr) {
        return nullptr;
    }
    char* out = result;
    const char* in = text;
    for (const char* p = std::strstr(in, pattern); p != nullptr; p = std::strstr(in, pattern)) {
        std::memcpy(out, in, size_t(p - in));
        out += p - in;
        std::memcpy(out, insert, insertLength);
        out += insertLength;
        in = p + patternLength;
    }
    // Copies what follows the last match together with the NUL; with no match at all, that is the
    // whole text.
    std::strcpy(out, in);
    return result;
}

}  // namespace

// Applies the pairs in list order in both directions, each to the result of the one before.
// Encoding turns "a&b" into "a{_AMP_}b" and decoding turns it back. A null text comes back null,
// so a failed allocation passes through nested calls and needs testing only once.
String DoUndoStaticReplacements(String text, bool encode, const EncodingList& list) {
    for (const EncodingPair& pair : list) {
        if (text.null()) {
            break;
        }
        const String& pattern = encode ? pair.plain : pair.replacement;
        const String& insert = encode ? pair.replacement : pair.plain;
        // A pair with an empty or null side is skipped, so a customisation value that is empty
        // leaves its placeholder in the text.
        if (*text.get() == '\0' || empty(pattern) || empty(insert) ||
            std::strstr(text.get(), pattern.get()) == nullptr) {
            continue;
        }
        text = String::adopt(replaceAll(text.get(), pattern.get(), insert.get()));
    }
    return text;
}

String TSEncode(String text) {
    return DoUndoStaticReplacements(std::move(text), true, g_TSEncodingReplacements);
}

String TSDecode(String text) {
    return DoUndoStaticReplacements(std::move(text), false, g_TSEncodingReplacements);
}

String Customize(String text) {
    return DoUndoStaticReplacements(std::move(text), false, g_ProductCustomizationReplacements);
}

String RemoveA(String text) {
    if (text.null() || *text.get() != '\a') {
        return text;
    }
    const char* p = text.get();
    while (*p == '\a') {
        ++p;
    }
    // Copies the rest before the parameter is destroyed. The result is null when that copy fails,
    // and empty when the text held nothing but BEL characters.
    return String(p);
}

}  // namespace orvengine::resmsg

namespace {

using namespace orvengine::resmsg;

struct Encoding {
    const char* plain;
    const char* placeholder;
};

// "&" must come first so that the braces of later placeholders are never
// encoded again.
constexpr Encoding kEncodings[] = {
    {"&", "{_AMP_}"},   {"'", "{_APS_}"},   {"\"", "{_QUOTE_}"}, {">", "{_GT_}"},
    {"<", "{_LT_}"},    {"<br>", "{_BR_}"}, {"\r", "{_CR_}"},    {"\n", "{_NL_}"},
    {"\a", "{_BELL_}"}, {"\t", "{_TAB_}"},  {"%ll", "%{PLL}"},
};

// LayoutProductCustomizationItems: layout key ids of the customisation texts.
constexpr int32_t kCustomizationKeys[] = {58, 59, 60, 61, 62, 63, 64, 65,
                                          66, 67, 68, 69, 70, 72, 73};
// Their fields are 256-byte texts one after the other from PRODUCT_NAME's,
// key 71 keeping its (unused) slot.
constexpr size_t kCustomizationFieldSize = 256;
// Key 58 gives the first field, key 60 starts 512 bytes after it and key 73 starts 3840 bytes
// after it. The assertion below checks that the last field ends within the record.
constexpr size_t customizationFieldOffset(int32_t key) {
    return layout::kOffProductName + kCustomizationFieldSize * size_t(key - 58);
}
static_assert(customizationFieldOffset(73) + kCustomizationFieldSize <= t_Layout__::kSize);

// Used when the cache cannot take a finished text: the caller's static text
// itself, untranslated, without its leading BEL characters; nothing is cached,
// so a later call tries again.
const char* outOfMemoryText(const char* text) {
    while (*text == '\a') {
        ++text;
    }
    return text;
}

// A text of the form "{" name "}", or null when memory runs out.
char* placeholderFor(const char* name) {
    const size_t n = std::strlen(name);
    // Three extra bytes: two braces and the NUL.
    char* p = static_cast<char*>(std::malloc(n + 3));
    if (p != nullptr) {
        p[0] = '{';
        std::memcpy(p + 1, name, n);
        p[n + 1] = '}';
        p[n + 2] = '\0';
    }
    return p;
}

constexpr struct {
    const char* lang;
    const char* code;
} kLanguages[] = {
    {"en_US", "en"}, {"de_DE", "de"}, {"ru_RU", "ru"}, {"ja_JP", "jp"}, {"fr_FR", "fr"},
    {"es_ES", "sp"}, {"pl_PL", "pl"}, {"zh_CN", "cn"}, {"tr_TR", "tr"}, {"nl_NL", "nl"},
    {"ko_KR", "ko"}, {"pt_BR", "br"}, {"da_DK", "dk"}, {"fi_FI", "fi"}, {"no_NO", "no"},
    {"sv_SE", "se"}, {"pt_PT", "pt"}, {"el_GR", "el"}, {"it_IT", "it"},
};

char g_resLang[8] = "en";
bool g_resLangComputed = false;

}  // namespace

extern "C" {

int32_t LoadTranslator(const char* lang) {
    // While a translator is loaded, a further call only raises the counter; its lang is not looked
    // at.
    if (translator_load_counter > 0) {
        ++translator_load_counter;
        return 1;
    }
    if (lang == nullptr || lang[0] == '\0' || std::strlen(lang) > 2) {
        return 0;
    }
    char messages[] = "./resource/lang/orvengine_??.qm";
    char vozd[] = "./resource/lang/voz_??.qm";
    // A one-letter code's NUL ends the path right behind it.
    char* m = std::strstr(messages, "??");
    char* v = std::strstr(vozd, "??");
    // Both patterns have the same two-character gap, so "de" gives ./resource/lang/orvengine_de.qm
    // and ./resource/lang/voz_de.qm.
    m[0] = v[0] = lang[0];
    m[1] = v[1] = lang[1];
    return LoadTranslatorEx(messages, vozd);
}

int32_t LoadTranslatorEx(const char* messagesQm, const char* vozdQm) {
    hZodure = loadQM(messagesQm);
    hVozd = loadQM(vozdQm);
    // Only the first catalogue is required. If the second one is missing, hVozd stays -1 and the
    // lookup skips it.
    if (hZodure == -1) {
        return 0;
    }
    ++translator_load_counter;
    try {
        for (const Encoding& e : kEncodings) {
            g_TSEncodingReplacements.push_back(
                EncodingPair{String(e.plain), String(e.placeholder)});
        }
    } catch (const std::bad_alloc&) {
        // The catalogue is loaded; texts needing the missing encodings stay English.
    }
    return 1;
}

int32_t UnLoadTranslator(void) {
    int32_t result = 0;
    if (translator_load_counter > 0) {
        --translator_load_counter;
    }
    if (translator_load_counter == 0) {
        if (hZodure != -1 && unloadQM(hZodure) == 0) {
            result = 1;
        }
        if (hVozd != -1) {
            unloadQM(hVozd);
        }
    }
    g_TSEncodingReplacements.clear();
    // Frees the cached texts, so pointers to them returned by earlier calls become invalid. The
    // cache is keyed by addresses, some of them owned by the list cleared next; entries outliving
    // that list could match a new text placed at the same address.
    g_translations.clear();
    g_StaticStringByArbitaryString.clear();
    return result;
}

// A null text gives the empty text.
const char* getTranslationForStaticString(const char* text) {
    if (text == nullptr) {
        return "";
    }
    // The lookup is by address, so text must stay in place with unchanged content for as long as
    // the cache lives. Texts in temporary or reused buffers have to go through getTranslation.
    if (const char* finished = g_translations.find(text)) {
        return finished;
    }
    // Catalogues are searched with the encoded form, so their source texts must contain the
    // placeholders, for example "{_NL_}" for a line break.
    String encoded = TSEncode(String(text));
    if (encoded.null()) {
        return outOfMemoryText(text);
    }
    char* translated = nullptr;
    if (translator_load_counter > 0) {
        // The main catalogue is asked before the second one, and the 0 ends the list. The result
        // is decoded, then customised, and only then stripped of leading BELs, because a BEL may
        // still be written as "{_BELL_}" until it is decoded.
        const uint32_t handles[] = {static_cast<uint32_t>(hZodure), static_cast<uint32_t>(hVozd),
                                    0};
        translated = orvengine::resmsg::translate(encoded.get(), handles);
    }
    String finished = translated != nullptr
                          ? RemoveA(Customize(TSDecode(String::adopt(translated))))
                          : RemoveA(Customize(String(text)));
    if (finished.null()) {
        return outOfMemoryText(text);
    }
    // The pointer is taken first because insert empties finished when it succeeds. When it fails,
    // finished still owns the text and frees it on return, so the caller's text is returned
    // instead.
    const char* result = finished.get();
    if (!g_translations.insert(text, finished)) {
        return outOfMemoryText(text);
    }
    return result;
}

// A null text gives the empty text; when memory runs out the caller's own
// text comes back, untranslated.
const char* getTranslation(const char* text) {
    if (text == nullptr) {
        return "";
    }
    // Compares by content, so the caller's buffer may be temporary. The scan is linear and the
    // list gains one pair for each new text.
    for (const EncodingPair& pair : g_StaticStringByArbitaryString) {
        if (std::strcmp(pair.plain.get(), text) == 0) {
            return getTranslationForStaticString(pair.replacement.get());
        }
    }
    EncodingPair pair{String(text), String(text)};
    if (pair.plain.null() || pair.replacement.null()) {
        return outOfMemoryText(text);
    }
    try {
        g_StaticStringByArbitaryString.push_back(std::move(pair));
    } catch (const std::bad_alloc&) {
        return outOfMemoryText(text);
    }
    // The stored copy, not the caller's pointer, becomes the cache key, so a later call with equal
    // content finds the same finished text.
    return getTranslationForStaticString(g_StaticStringByArbitaryString.back().replacement.get());
}

// A null path, like an empty one, means "./config.ini".
int32_t LoadCustomStrings(const char* settingsPath) {
    if (customStringsLoaded) {
        return 1;
    }
    if (settingsPath == nullptr || settingsPath[0] == '\0') {
        settingsPath = "./config.ini";
    }
    auto* record = new (std::nothrow) t_Layout__{};
    if (record == nullptr) {
        return 0;
    }
    if (LoadLayoutIni(settingsPath, record) != 0) {
        delete record;
        return 0;
    }
    // The pairs are collected in a local list, so a failure halfway leaves the global one
    // untouched.
    EncodingList pairs;
    bool ok = true;
    try {
        for (int32_t key : kCustomizationKeys) {
            const char* name = get_next_layout_item_by_key(key);
            if (name == nullptr || name[0] == '\0') {
                continue;  // "{}" would be no placeholder of ours
            }
            // The field's own bound, whatever the writer left in its last byte.
            const char* field = record->text(customizationFieldOffset(key));
            // Copies at most 255 bytes and adds a NUL, so a field filled to its last byte cannot
            // run into the next one.
            char* value = strndup(field, kCustomizationFieldSize - 1);
            // A value may itself contain placeholders such as "{_NL_}". They are decoded with the
            // encodings that LoadTranslatorEx adds; while that list is empty, the value stays as
            // written. A failed strndup passes through TSDecode as null and is caught by the test
            // below.
            EncodingPair pair{TSDecode(String::adopt(value)), String::adopt(placeholderFor(name))};
            if (pair.plain.null() || pair.replacement.null()) {
                ok = false;
                break;
            }
            pairs.push_back(std::move(pair));
        }
    } catch (const std::bad_alloc&) {
        ok = false;
    }
    delete record;
    if (!ok) {
        return 0;
    }
    // Empty while unloaded, so taking the new list over cannot fail.
    g_ProductCustomizationReplacements = std::move(pairs);
    customStringsLoaded = true;
    return 1;
}

int32_t UnLoadCustomStrings(void) {
    if (!customStringsLoaded) {
        return 0;
    }
    g_ProductCustomizationReplacements.clear();
    customStringsLoaded = false;
    return 1;
}

const char* getResLang(void) {
    // The language is worked out on the first call and kept, so later changes of LANG have no
    // effect.
    if (!g_resLangComputed) {
        g_resLangComputed = true;
        const char* env = std::getenv("LANG");
        // Only the first five characters count: "ja_JP.UTF-8" becomes "ja_JP" and then "jp" from
        // the table. A shorter or missing LANG leaves the default "en".
        if (env != nullptr && std::strlen(env) >= 5) {
            std::memset(g_resLang, 0, sizeof g_resLang);
            std::memcpy(g_resLang, env, 5);
        }
        for (const auto& l : kLanguages) {
            if (strncasecmp(g_resLang, l.lang, 5) == 0) {
                std::memcpy(g_resLang, l.code, 2);
                break;
            }
        }
        g_resLang[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(g_resLang[0])));
        g_resLang[1] = static_cast<char>(std::tolower(static_cast<unsigned char>(g_resLang[1])));
        // Cuts the text to two letters, which also covers a locale that is not in the table:
        // "cs_CZ" becomes "cs".
        g_resLang[2] = '\0';
    }
    return g_resLang;
}

}  // extern "C"
