// The translation API: loading and counting, the placeholder encoding, the
// cache, BEL stripping, customisation and the language code. Catalogues are
// hand-built or compiled by Qt's lrelease at test time.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "qm_reader.h"
#include "tables.h"
#include "testing/tools.h"
#include "translator.h"
#include "zodure/zodure.h"

using orvengine::resmsg::EncodingList;
using orvengine::resmsg::EncodingPair;
using orvengine::resmsg::hVozd;
using orvengine::resmsg::hZodure;
using orvengine::resmsg::String;
using orvengine::resmsg::translator_load_counter;

namespace {

using Bytes = std::vector<uint8_t>;
// An absolute path, so the search path plays no part. AgreesWithQt hands it to ORV_REQUIRE_TOOL
// before it builds any input and later runs it through a shell.
constexpr const char* kLrelease = "/usr/lib/qt6/bin/lrelease";

// --- catalogues ---

void put32(Bytes& b, uint32_t v) {
    // Most significant byte first, as the catalogue format wants its numbers: 0x00000102 is
    // appended as 00 00 01 02. The shift count is signed so that the loop can end at -8.
    for (int s = 24; s >= 0; s -= 8)
        b.push_back(uint8_t(v >> s));
}

// UTF-8 to UTF-16 big-endian, for the translations of hand-built catalogues.
Bytes utf16be(const std::string& s) {
    // The input must be complete, well-formed UTF-8: the lead byte alone decides how many bytes
    // are read, and continuation bytes are taken without a check against the end of the string.
    Bytes out;
    for (size_t i = 0; i < s.size();) {
        const auto c = static_cast<unsigned char>(s[i]);
        // The lead byte gives the sequence length and its low bits start the code point; each
        // further byte adds six bits. "ü" is C3 BC: n is 2, C3 & 1F is 3, and 3 << 6 | 3C gives
        // U+00FC, written as 00 FC.
        const int n = c < 0x80 ? 1 : c < 0xE0 ? 2 : c < 0xF0 ? 3 : 4;
        uint32_t cp = n == 1 ? c : n == 2 ? c & 0x1F : n == 3 ? c & 0x0F : c & 0x07;
        for (int k = 1; k < n; ++k)
            cp = cp << 6 | (static_cast<unsigned char>(s[i + k]) & 0x3F);
        i += size_t(n);
        auto unit = [&](uint32_t u) {
            out.push_back(uint8_t(u >> 8));
            out.push_back(uint8_t(u));
        };
        if (cp >= 0x10000) {
            // Code points above U+FFFF need a surrogate pair. U+1F600 less 0x10000 is 0xF600; its
            // upper bits (0x3D) give D83D and its low ten bits (0x200) give DE00.
            unit(0xD800 + ((cp - 0x10000) >> 10));
            unit(0xDC00 + ((cp - 0x10000) & 0x3FF));
        } else {
            unit(cp);
        }
    }
    return out;
}

// A catalogue of (source, translation) pairs in the form Qt writes.
Bytes makeQm(const std::vector<std::pair<std::string, std::string>>& messages) {
    // One row of the hash table: the hash of the source text and the place where its record
    // starts, counted from the beginning of the record block rather than of the file.
    struct Entry {
        uint32_t hash;
        uint32_t offset;
    };
    std::vector<Entry> entries;
    Bytes records;
    for (const auto& [source, translation] : messages) {
        // The offset is taken before the record is appended, so it points at the record's first
        // byte. "Hello"/"Hallo" makes a record of 26 bytes (1+4+10 for the translation, 1+4+5 for
        // the source, 1 to end it), so the next message gets offset 26.
        entries.push_back({elfHash(source.c_str()), uint32_t(records.size())});
        const Bytes t = utf16be(translation);
        records.push_back(3);
        // Lengths count bytes, not characters: "Hallo" has length 10 in UTF-16, while the source
        // stays in UTF-8 and "Hello" has length 5.
        put32(records, uint32_t(t.size()));
        records.insert(records.end(), t.begin(), t.end());
        records.push_back(6);
        put32(records, uint32_t(source.size()));
        records.insert(records.end(), source.begin(), source.end());
        records.push_back(1);
    }
    // Qt's format keeps the hash table in ascending order so that a reader can search it by
    // bisection. Only the table is sorted; the records stay in message order because the offsets
    // lead to them. The stable sort leaves messages with equal hashes in the order given.
    std::stable_sort(entries.begin(), entries.end(),
                     [](const Entry& a, const Entry& b) { return a.hash < b.hash; });
    Bytes qm{0x3C, 0xB8, 0x64, 0x18, 0xCA, 0xEF, 0x9C, 0x95,
             0xCD, 0x21, 0x1C, 0xBF, 0x60, 0xA1, 0xBD, 0xDD};
    qm.push_back(0x42);
    // Each row is two 32-bit numbers, so the block length is eight times the row count: 96 bytes
    // for twelve messages.
    put32(qm, uint32_t(entries.size() * 8));
    for (const Entry& e : entries) {
        put32(qm, e.hash);
        put32(qm, e.offset);
    }
    qm.push_back(0x69);
    put32(qm, uint32_t(records.size()));
    qm.insert(qm.end(), records.begin(), records.end());
    return qm;
}

// The message catalogue: keys and translations in the encoded form.
const std::vector<std::pair<std::string, std::string>> kMessages = {
    {"Hello", "Hallo"},
    {"Cut & paste", "unencoded key"},
    {"Cut {_AMP_} paste", "Ausschneiden {_AMP_} einfügen"},
    {"Total %{PLL}u blocks", "Gesamt %{PLL}u Blöcke"},
    {"Say {_QUOTE_}hi{_QUOTE_}{_NL_}", "Sag {_APS_}hallo{_APS_}{_NL_}"},
    {"Line{_LT_}br{_GT_}break", "Zeile{_LT_}br{_GT_}Umbruch"},
    {"{_LT_}b{_GT_}Bold{_CR_}{_TAB_}", "{_LT_}b{_GT_}Fett{_CR_}{_TAB_}"},
    {"{_BELL_}{_BELL_}Settings...", "{_BELL_}{_BELL_}Einstellungen..."},
    {"{_BELL_}Settings...", "Optionen..."},
    {"Bell{_BELL_}inside", "Glocke{_BELL_}innen"},
    {"About {PRODUCT_NAME}", "Über {PRODUCT_NAME}"},
    {"Blank", ""},
};
// The file-system catalogue, asked second.
const std::vector<std::pair<std::string, std::string>> kVozd = {
    {"Volume", "Datenträger"},
    {"Hello", "from the second catalogue"},
    {"Blank", "Leer"},
};

// --- files, folders, state ---

// A folder of the test's own, removed at the end.
class TempDir {
public:
    // A fatal assertion can't be used in a constructor, so a folder that could not be made is
    // reported here without stopping the test.
    TempDir() { EXPECT_FALSE(m_dir.path().empty()); }
    const std::string& path() const { return m_dir.path(); }
    std::string file(const std::string& name) const { return m_dir / name; }

private:
    plat::testing::TempDir m_dir;
};

// Creates missing parent folders, so tests can name paths such as resource/lang/... directly, and
// truncates, so one path can be rewritten in a loop. The stream closes on return, which puts the
// bytes in place before a loader opens the file.
void writeFile(const std::string& path, const Bytes& b) {
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    std::ofstream f(path, std::ios::binary | std::ios::trunc);
    f.write(reinterpret_cast<const char*>(b.data()), std::streamsize(b.size()));
}

void writeText(const std::string& path, const std::string& text) {
    writeFile(path, Bytes(text.begin(), text.end()));
}

// Changes the working directory for one scope, for the calls that look up relative paths. The
// directory belongs to the whole process, so it must be put back. As a local of the test it goes
// before the fixture's folder is removed, and the process is not left standing in a deleted
// folder.
class CwdGuard {
public:
    explicit CwdGuard(const std::string& dir) : m_saved(std::filesystem::current_path()) {
        std::filesystem::current_path(dir);
    }
    ~CwdGuard() { std::filesystem::current_path(m_saved); }

private:
    std::filesystem::path m_saved;
};

// Leaves the process-wide state as at start: no loads in force, empty lists
// and cache, no customisation.
void resetTranslator() {
    // Each UnLoadTranslator takes back one load, so nested loads need as many calls as the counter
    // shows.
    while (translator_load_counter > 0)
        UnLoadTranslator();
    // One more call with the counter at zero is not idle: it empties the cache of texts looked up
    // without a load and drops a second catalogue kept by a failed LoadTranslatorEx.
    UnLoadTranslator();
    // The tests take -1 to mean that no catalogue is loaded, so stale handle numbers are cleared
    // as well.
    hZodure = hVozd = -1;
    UnLoadCustomStrings();
}

// Resets on both sides, so a test depends neither on its place in the run nor on what an earlier
// one left behind. TearDown runs while m_dir still exists, so catalogues are unloaded before their
// files are removed.
class TranslatorTest : public testing::Test {
protected:
    void SetUp() override { resetTranslator(); }
    void TearDown() override { resetTranslator(); }

    // Both catalogues written and loaded with LoadTranslatorEx.
    void loadCatalogues() {
        // A failed ASSERT leaves only this helper, not the test that called it; the lookups that
        // follow would then fail too, since they would answer in English.
        writeFile(m_dir.file("m.qm"), makeQm(kMessages));
        writeFile(m_dir.file("v.qm"), makeQm(kVozd));
        ASSERT_EQ(LoadTranslatorEx(m_dir.file("m.qm").c_str(), m_dir.file("v.qm").c_str()), 1);
    }

    // googletest builds a new fixture object for each test, so no test sees files written by
    // another.
    TempDir m_dir;
};

// Suites over the same clean-state fixture.
using TranslatLoad = TranslatorTest;
using TranslatEncoding = TranslatorTest;
using TranslatBel = TranslatorTest;
using TranslatCache = TranslatorTest;
using TranslatNull = TranslatorTest;
using TranslatLrelease = TranslatorTest;
using TranslatDamage = TranslatorTest;
using TranslatCustom = TranslatorTest;

// Runs check in a forked child (state computed once per process stays
// there); the child reports failures on stderr and in its exit code.
template <class Check>
void inChild(Check check) {
    // The child starts with the parent's state at this point, including loaded catalogues and
    // files already written, and gives back only its exit code. std::exit does not unwind the
    // stack or destroy the fixture, so the child leaves the shared temporary folder to the parent.
    EXPECT_EXIT(std::exit(check() ? 0 : 1), testing::ExitedWithCode(0), "");
}

// Used inside inChild instead of the EXPECT macros, whose failures would be recorded in the child
// and lost with it. Callers join the results with &=, which does not short-circuit, so later
// checks still run and print after a failure. A null answer counts as a mismatch and is not passed
// to strcmp.
bool same(const char* got, const char* want, const char* what) {
    if (got != nullptr && std::strcmp(got, want) == 0)
        return true;
    std::fprintf(stderr, "%s: got \"%s\", want \"%s\"\n", what, got ? got : "(null)", want);
    return false;
}

// The overload for return codes and counters, with the same contract as the one for texts.
bool same(int got, int want, const char* what) {
    if (got == want)
        return true;
    std::fprintf(stderr, "%s: got %d, want %d\n", what, got, want);
    return false;
}

// The placeholder encodings as the catalogues expect them, in their order.
const std::pair<const char*, const char*> kEncodings[] = {
    {"&", "{_AMP_}"},   {"'", "{_APS_}"},   {"\"", "{_QUOTE_}"}, {">", "{_GT_}"},
    {"<", "{_LT_}"},    {"<br>", "{_BR_}"}, {"\r", "{_CR_}"},    {"\n", "{_NL_}"},
    {"\a", "{_BELL_}"}, {"\t", "{_TAB_}"},  {"%ll", "%{PLL}"},
};

// Turns a plain text into the key form used in catalogues, independently of TSEncode, so the
// lrelease test can build keys from built-in messages. Order matters: "<" and ">" are replaced
// before "<br>" is tried, so "<br>" becomes "{_LT_}br{_GT_}".
std::string encodeForCatalogue(std::string s) {
    for (const auto& [plain, placeholder] : kEncodings) {
        // The search goes on behind the placeholder just inserted. For "&&" the first replacement
        // gives "{_AMP_}&", the next search starts at index 7 and finds the second ampersand
        // there.
        for (size_t at = s.find(plain); at != std::string::npos;
             at = s.find(plain, at + std::strlen(placeholder))) {
            s.replace(at, std::strlen(plain), placeholder);
        }
    }
    return s;
}

// Gives the form in which lookups return a text, for building expected values. The loop also ends
// on the terminating zero, so a text made only of BELs gives an empty string.
std::string withoutLeadingBels(const char* s) {
    while (*s == '\a')
        ++s;
    return s;
}

}  // namespace

// ---------------------------------------------------------------------------

TEST_F(TranslatLoad, ByLanguageCode) {
    writeFile(m_dir.file("resource/lang/orvengine_de.qm"), makeQm(kMessages));
    writeFile(m_dir.file("resource/lang/voz_de.qm"), makeQm(kVozd));
    // Written without the .qm ending on purpose: this is the name that the one-letter code at the
    // end of the test must find.
    writeFile(m_dir.file("resource/lang/orvengine_x"), makeQm(kMessages));
    // LoadTranslator finds resource/lang relative to the working directory.
    CwdGuard cwd(m_dir.path());
    // None of these has a catalogue here, and a failed load must leave the counter alone. The cast
    // gives the braced list one element type, which a bare nullptr would not allow.
    for (const char* code : {static_cast<const char*>(nullptr), "", "deu", "fr"}) {
        EXPECT_EQ(LoadTranslator(code), 0) << (code ? code : "(null)");
        EXPECT_EQ(translator_load_counter, 0);
    }
    ASSERT_EQ(LoadTranslator("de"), 1);
    EXPECT_EQ(translator_load_counter, 1);
    EXPECT_STREQ(getTranslationForStaticString("Hello"), "Hallo");
    EXPECT_STREQ(getTranslationForStaticString("Volume"), "Datenträger");
    // Needed before the next load: while one is in force, LoadTranslator only counts and returns
    // 1, so the file for "x" would not be read.
    resetTranslator();
    // A one-letter code ends the file name right behind the letter.
    EXPECT_EQ(LoadTranslator("x"), 1);
    EXPECT_STREQ(getTranslationForStaticString("Hello"), "Hallo");
}

TEST_F(TranslatLoad, NestsByCounting) {
    writeFile(m_dir.file("resource/lang/orvengine_de.qm"), makeQm(kMessages));
    writeFile(m_dir.file("resource/lang/voz_de.qm"), makeQm(kVozd));
    CwdGuard cwd(m_dir.path());
    // A named array gives the lookups below one fixed address. The cache goes by address, so
    // asking for the same array again is what shows whether an entry was kept or dropped.
    static const char kEarly[] = "Hello";
    EXPECT_STREQ(getTranslationForStaticString(kEarly), "Hello");  // cached untranslated
    ASSERT_EQ(LoadTranslator("de"), 1);
    EXPECT_STREQ(getTranslationForStaticString(kEarly), "Hello");  // keeps its form
    std::filesystem::remove_all(m_dir.file("resource"));
    EXPECT_EQ(LoadTranslator("de"), 1);  // only counted: the files are gone
    // No catalogue has this name. The 1 says only that a load is in force and the counter went up.
    EXPECT_EQ(LoadTranslator("anything"), 1);
    EXPECT_EQ(translator_load_counter, 3);
    EXPECT_STREQ(getTranslationForStaticString("Cut & paste"), "Ausschneiden & einfügen");

    // Returns 0 as long as loads remain, here going from 3 to 2 and then to 1; only the call that
    // reaches zero returns 1.
    EXPECT_EQ(UnLoadTranslator(), 0);
    EXPECT_EQ(UnLoadTranslator(), 0);
    EXPECT_EQ(translator_load_counter, 1);
    // Catalogues stay loaded, but the cache and the encodings were emptied.
    EXPECT_STREQ(getTranslationForStaticString(kEarly), "Hallo");
    // With the encodings gone the text is looked up as it stands, so it meets the plain "Cut &
    // paste" key instead of the "Cut {_AMP_} paste" one that answered before.
    EXPECT_STREQ(getTranslationForStaticString("Cut & paste"), "unencoded key");
    EXPECT_TRUE(orvengine::resmsg::g_TSEncodingReplacements.empty());

    EXPECT_EQ(UnLoadTranslator(), 1);
    EXPECT_EQ(translator_load_counter, 0);
    EXPECT_STREQ(getTranslationForStaticString(kEarly), "Hello");
    // The last unload drops the lists themselves: whatever numbers the handles hold now, no list
    // is found through them.
    EXPECT_EQ(GetMessageListByHandle(uint32_t(hZodure)), nullptr);
    EXPECT_EQ(GetMessageListByHandle(uint32_t(hVozd)), nullptr);
    EXPECT_EQ(UnLoadTranslator(), 0);
}

TEST_F(TranslatLoad, ExNeedsTheMessageCatalogue) {
    writeFile(m_dir.file("v.qm"), makeQm(kVozd));
    writeFile(m_dir.file("m.qm"), makeQm(kMessages));
    // The two catalogues are loaded independently, but only the first decides the result. The
    // second is read even though the first is missing.
    EXPECT_EQ(LoadTranslatorEx(m_dir.file("missing.qm").c_str(), m_dir.file("v.qm").c_str()), 0);
    EXPECT_EQ(translator_load_counter, 0);
    EXPECT_EQ(hZodure, -1);
    EXPECT_NE(hVozd, -1);  // loaded and kept, but nothing is translated without a load in force
    EXPECT_STREQ(getTranslationForStaticString("Volume"), "Volume");
    UnLoadTranslator();  // unloads the second catalogue again
    EXPECT_EQ(LoadTranslatorEx(nullptr, nullptr), 0);
    EXPECT_EQ(translator_load_counter, 0);

    // The reverse case: a missing second catalogue is no failure, and its texts simply stay
    // English.
    ASSERT_EQ(LoadTranslatorEx(m_dir.file("m.qm").c_str(), m_dir.file("missing.qm").c_str()), 1);
    EXPECT_EQ(translator_load_counter, 1);
    EXPECT_EQ(hVozd, -1);
    EXPECT_STREQ(getTranslationForStaticString("Hello"), "Hallo");
    EXPECT_STREQ(getTranslationForStaticString("Volume"), "Volume");
}

TEST_F(TranslatLoad, CataloguesAskedInOrder) {
    // "Hello" is in both catalogues with different translations, so its answer shows which is
    // asked first; "Volume" is only in the second.
    loadCatalogues();
    EXPECT_STREQ(getTranslationForStaticString("Hello"), "Hallo");
    EXPECT_STREQ(getTranslationForStaticString("Volume"), "Datenträger");
    EXPECT_STREQ(getTranslationForStaticString("Blank"), "Leer");  // empty in the first
    EXPECT_STREQ(getTranslationForStaticString("Not translated"), "Not translated");
}

TEST_F(TranslatEncoding, Placeholders) {
    // Without a load there are no encodings: texts pass unchanged.
    EXPECT_STREQ(orvengine::resmsg::TSEncode(String("a&b")).get(), "a&b");
    // The load fills the encoding list, so the same function that passed "a&b" through above now
    // replaces characters.
    loadCatalogues();
    const struct {
        const char* plain;
        const char* encoded;
    } filters[] = {
        {"a&b'c\"d", "a{_AMP_}b{_APS_}c{_QUOTE_}d"},
        {"x<br>y", "x{_LT_}br{_GT_}y"},  // "<" and ">" go first
        {"\r\n\a\t", "{_CR_}{_NL_}{_BELL_}{_TAB_}"},
        {"%llu %lld %llx", "%{PLL}u %{PLL}d %{PLL}x"},
        {"&amp;", "{_AMP_}amp;"},
        {"", ""},
    };
    // Each row is checked in both directions, so encoding must lose nothing for these texts. In
    // "&amp;" only the ampersand is replaced; the rest is ordinary text.
    for (const auto& f : filters) {
        EXPECT_STREQ(orvengine::resmsg::TSEncode(String(f.plain)).get(), f.encoded) << f.plain;
        EXPECT_STREQ(orvengine::resmsg::TSDecode(String(f.encoded)).get(), f.plain) << f.encoded;
    }
    // Encoding does not produce {_BR_}, because "<" and ">" are already gone when "<br>" is tried,
    // but a catalogue may contain it, so decoding has to know it.
    EXPECT_STREQ(orvengine::resmsg::TSDecode(String("a{_BR_}b")).get(), "a<br>b");
    // A null String stays null and is kept apart from an empty one, which the table above covers.
    EXPECT_TRUE(orvengine::resmsg::TSEncode(String()).null());

    // Whole lookups: the English text is encoded, searched for in that form, and the translation
    // found is decoded. "Say \"hi\"\n" comes back with apostrophes because its translation holds
    // {_APS_}, not because of the source.
    const struct {
        const char* english;
        const char* expected;
    } lookups[] = {
        {"Cut & paste", "Ausschneiden & einfügen"},
        {"Total %llu blocks", "Gesamt %llu Blöcke"},
        {"Say \"hi\"\n", "Sag 'hallo'\n"},
        {"Line<br>break", "Zeile<br>Umbruch"},
        {"<b>Bold\r\t", "<b>Fett\r\t"},
        // A placeholder written out is looked up like the character itself.
        {"Cut {_AMP_} paste", "Ausschneiden & einfügen"},
    };
    for (const auto& l : lookups) {
        EXPECT_STREQ(getTranslationForStaticString(l.english), l.expected) << l.english;
    }
}

TEST(TranslatReplacements, WalkOverAList) {
    // The list is passed in as an argument and no global state is touched, so this test needs no
    // fixture.
    EncodingList list;
    list.push_back(EncodingPair{String("aa"), String("X")});
    list.push_back(EncodingPair{String("X"), String("Y")});  // works on the result of the first
    list.push_back(EncodingPair{String(""), String("never")});
    list.push_back(EncodingPair{String("b"), String("")});
    const struct {
        const char* in;
        const char* encoded;
    } cases[] = {
        {"aaaaa", "YYa"},  // left to right, no overlap
        {"abab", "abab"},  // empty patterns and empty insertions change nothing
        {"", ""},
    };
    // "aaaaa" becomes "XXa" with the first pair, the last "a" having no partner, and "YYa" with
    // the second. In "abab" the pair from "b" to nothing is skipped; otherwise the result would be
    // "aa".
    for (const auto& c : cases) {
        EXPECT_STREQ(orvengine::resmsg::DoUndoStaticReplacements(String(c.in), true, list).get(),
                     c.encoded)
            << c.in;
    }
    // Undoing walks the list in the same order, not backwards. The first pair looks for "X" and
    // finds none, then the second turns "Y" into "X", giving "XaX". A backward walk would go on to
    // "aaaaa", so undoing is not a full inverse for chained pairs.
    EXPECT_STREQ(orvengine::resmsg::DoUndoStaticReplacements(String("YaY"), false, list).get(),
                 "XaX");
    EXPECT_TRUE(orvengine::resmsg::DoUndoStaticReplacements(String(), true, list).null());
}

TEST_F(TranslatBel, LeadingBelsStripped) {
    const struct {
        const char* text;
        const char* expected;
    } cases[] = {
        {"\a\a\aThree bells", "Three bells"},
        {"Inner\abell", "Inner\abell"},
        {"\aLead\aand inner", "Lead\aand inner"},
        {"\a\a", ""},
    };
    for (const auto& c : cases)
        EXPECT_STREQ(getTranslationForStaticString(c.text), c.expected);
    resetTranslator();
    loadCatalogues();
    // Equal words behind different numbers of BELs are separate catalogue entries.
    EXPECT_STREQ(getTranslationForStaticString("\a\aSettings..."), "Einstellungen...");
    // One BEL less finds the other entry, so the BELs are part of the key and are stripped only
    // from the answer.
    EXPECT_STREQ(getTranslationForStaticString("\aSettings..."), "Optionen...");
    EXPECT_STREQ(getTranslationForStaticString("Bell\ainside"), "Glocke\ainnen");
    // No entry has three BELs. The lookup does not retry with fewer, and the English text is
    // returned, still without its BELs.
    EXPECT_STREQ(getTranslationForStaticString("\a\a\aSettings..."), "Settings...");
}

TEST_F(TranslatCache, ByAddress) {
    // The array outlives the test, so its address can't be taken by another text while the cache
    // holds it.
    static const char kText[] = "Hello";
    const char* first = getTranslationForStaticString(kText);
    EXPECT_EQ(getTranslationForStaticString(kText), first);
    EXPECT_NE(first, kText);  // a finished copy

    // getTranslation keys equal texts by contents, so storage can be reused.
    char a[] = "Arbitrary text";
    // Same contents at a different address, which getTranslationForStaticString would treat as a
    // separate text.
    char b[] = "Arbitrary text";
    const char* fromA = getTranslation(a);
    EXPECT_EQ(getTranslation(b), fromA);
    // Both texts are 14 characters long, so the new one fits the array. The earlier answer must
    // not change, since it is a copy that does not point into a.
    std::strcpy(a, "Changed text!!");
    EXPECT_STREQ(fromA, "Arbitrary text");
    EXPECT_STRNE(getTranslation(a), fromA);

    // More texts than one growth step, asked in shuffled order, at addresses
    // inside one array: every one keeps its own finished text and pointer.
    constexpr size_t kCount = 700;
    // Room for "t", five digits and the terminating zero, seven bytes in all, so entries lie close
    // together but do not overlap.
    constexpr size_t kWidth = 8;
    static char texts[kCount * kWidth];
    std::vector<size_t> order(kCount);
    for (size_t i = 0; i < kCount; ++i) {
        std::snprintf(texts + i * kWidth, kWidth, "t%05zu", i);
        order[i] = i;
    }
    // Shuffled so that new addresses fall between existing ones and not always behind the last.
    // The fixed seed makes a failure repeatable.
    std::shuffle(order.begin(), order.end(), std::mt19937(42));
    std::vector<const char*> got(kCount);
    for (size_t i : order)
        got[i] = getTranslationForStaticString(texts + i * kWidth);
    // Storage grows in steps of 256 entries, so 700 texts force it to grow more than once.
    EXPECT_EQ(orvengine::resmsg::g_translations.capacity() % 256, 0u);
    // At least, not exactly: the lookups above left entries of their own.
    EXPECT_GE(orvengine::resmsg::g_translations.count(), kCount);
    // A different order for the second pass, so a pointer can't be right merely because the
    // questions come in the same sequence. Growth in between must not have moved or replaced
    // earlier answers.
    std::shuffle(order.begin(), order.end(), std::mt19937(7));
    for (size_t i : order) {
        ASSERT_EQ(getTranslationForStaticString(texts + i * kWidth), got[i]) << i;
        ASSERT_STREQ(got[i], texts + i * kWidth) << i;
    }
    // The tail of a text is another address, so another entry.
    EXPECT_STREQ(getTranslationForStaticString(texts + 2), "0000");
}

// A null text is answered with an empty string, not with null, both before and after a load, so
// callers can use the result directly. Unloading with nothing loaded returns 0.
TEST_F(TranslatNull, SafeAnswers) {
    EXPECT_STREQ(getTranslationForStaticString(nullptr), "");
    EXPECT_STREQ(getTranslation(nullptr), "");
    EXPECT_EQ(LoadTranslator(nullptr), 0);
    EXPECT_EQ(LoadTranslatorEx(nullptr, nullptr), 0);
    EXPECT_EQ(UnLoadTranslator(), 0);
    EXPECT_EQ(UnLoadCustomStrings(), 0);
    loadCatalogues();
    EXPECT_STREQ(getTranslationForStaticString(nullptr), "");
    EXPECT_STREQ(getTranslation(nullptr), "");
}

// Qt's own writer: a .ts compiled by lrelease, loaded through the public API.
TEST_F(TranslatLrelease, AgreesWithQt) {
    ORV_REQUIRE_TOOL(kLrelease);
    const char* row1 = GetMessageByIndexNonLocalized(ResMessages, ResMessagesSize, 1, 1);
    const char* row2816 = GetMessageByIndexNonLocalized(ResMessages, ResMessagesSize, 2816, 1);
    // Both rows are turned into std::string below, which must not be built from a null pointer, so
    // the test stops here if either is missing.
    ASSERT_NE(row1, nullptr);
    ASSERT_NE(row2816, nullptr);

    struct Ts {
        std::string context, source, comment;
        std::vector<std::string> translations;
    };
    // The built-in rows are encoded before use because lookups search in the encoded form. The
    // added " (de)" tells a translation from the English text, which would otherwise read the
    // same.
    const std::vector<Ts> messages = {
        {"", "Hello", "", {"Hallo"}},
        {"", "Cut {_AMP_} paste", "", {"Ausschneiden {_AMP_} einfügen"}},
        {"", "Total %{PLL}u blocks", "", {"Gesamt %{PLL}u Blöcke"}},
        {"", "Say {_QUOTE_}hi{_QUOTE_}", "", {"Sag {_QUOTE_}hallo{_QUOTE_}"}},
        {"", "%n file(s)", "", {"%n Datei", "%n Dateien"}},
        {"", "{_BELL_}{_BELL_}{_BELL_}Ready", "", {"{_BELL_}{_BELL_}{_BELL_}Bereit"}},
        {"", "{_BELL_}Ready", "", {"Fertig"}},
        {"", "Open", "menu", {"Öffnen"}},
        {"", encodeForCatalogue(row1), "", {encodeForCatalogue(row1) + " (de)"}},
        {"", encodeForCatalogue(row2816), "", {encodeForCatalogue(row2816) + " (de)"}},
        {"Other", "World", "", {"Welt"}},
    };
    // Escapes character by character, so the ampersand of an entity just written is not escaped
    // again: "<b>" becomes "&lt;b&gt;".
    auto xml = [](const std::string& s) {
        std::string out;
        for (char c : s)
            out += c == '&' ? "&amp;" : c == '<' ? "&lt;" : c == '>' ? "&gt;" : std::string(1, c);
        return out;
    };
    std::ostringstream ts;
    ts << "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<!DOCTYPE TS>\n<TS version=\"2.1\" "
          "language=\"de_DE\">\n";
    for (const char* context : {"", "Other"}) {
        ts << "<context><name>" << context << "</name>\n";
        for (const Ts& m : messages) {
            if (m.context != context)
                continue;
            // More than one translation means plural forms, which the .ts format marks on the
            // message and wraps one by one.
            const bool numerus = m.translations.size() > 1;
            ts << (numerus ? "<message numerus=\"yes\">" : "<message>") << "<source>"
               << xml(m.source) << "</source>";
            if (!m.comment.empty())
                ts << "<comment>" << xml(m.comment) << "</comment>";
            ts << "<translation>";
            for (const std::string& t : m.translations) {
                ts << (numerus ? "<numerusform>" + xml(t) + "</numerusform>" : xml(t));
            }
            ts << "</translation></message>\n";
        }
        ts << "</context>\n";
    }
    ts << "</TS>\n";
    writeText(m_dir.file("messages.ts"), ts.str());
    writeText(m_dir.file("vozd.ts"),
              "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<!DOCTYPE TS>\n<TS version=\"2.1\">"
              "<context><name></name><message><source>Volume</source>"
              "<translation>Datenträger</translation></message></context></TS>\n");
    // Paths are in single quotes for the shell and the tool's output is dropped, so only the exit
    // status tells whether a catalogue was written.
    for (const char* name : {"messages", "vozd"}) {
        const std::string cmd = std::string(kLrelease) + " -silent '" + m_dir.file(name) +
                                ".ts' -qm '" + m_dir.file(name) + ".qm' >/dev/null 2>&1";
        ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;
    }
    ASSERT_EQ(LoadTranslatorEx(m_dir.file("messages.qm").c_str(), m_dir.file("vozd.qm").c_str()),
              1);

    const struct {
        const char* english;
        const char* expected;
    } cases[] = {
        {"Hello", "Hallo"},
        {"Cut & paste", "Ausschneiden & einfügen"},
        {"Total %llu blocks", "Gesamt %llu Blöcke"},
        {"Say \"hi\"", "Sag \"hallo\""},
        {"%n file(s)", "%n Datei"},  // the first form
        {"\a\a\aReady", "Bereit"},
        {"\aReady", "Fertig"},
        {"World", "Welt"},  // no contexts block: the context is never compared
        {"Open", "Open"},   // hashed with its comment, so out of reach
        {"Volume", "Datenträger"},
        {"Unknown", "Unknown"},
    };
    for (const auto& c : cases) {
        EXPECT_STREQ(getTranslationForStaticString(c.english), c.expected) << c.english;
        // This buffer may have the same address in each round while its text changes. Only
        // getTranslation, which keys by contents, may be given it; a cache by address could return
        // the previous round's text.
        char copy[64];
        std::snprintf(copy, sizeof copy, "%s", c.english);
        EXPECT_STREQ(getTranslation(copy), c.expected) << c.english;
    }
    EXPECT_EQ(getMessage(1), getMessage(1));
    // Built-in texts may start with BELs. They belong to the key but are gone from the answer, so
    // the expected text drops them too.
    EXPECT_EQ(std::string(getMessage(1)), withoutLeadingBels(row1) + " (de)");
    EXPECT_EQ(std::string(getMessage(2816)), withoutLeadingBels(row2816) + " (de)");
}

// Cut catalogues are refused or translate correctly; the English texts are
// served either way.
TEST_F(TranslatDamage, CutCatalogueServesEnglish) {
    const std::vector<std::pair<std::string, std::string>> messages = {
        {"Hello", "Hallo"}, {"Cut {_AMP_} paste", "Ausschneiden"}, {"Volume", "Datenträger"}};
    const Bytes good = makeQm(messages);
    const struct {
        const char* english;
        const char* translated;
    } texts[] = {{"Hello", "Hallo"}, {"Cut & paste", "Ausschneiden"}, {"Volume", "Datenträger"}};
    const std::string path = m_dir.file("cut.qm");
    // The range includes both ends: 0 gives an empty file, and the full size is the one round that
    // has to load, which proves that the refusals come from the cut.
    for (size_t n = 0; n <= good.size(); ++n) {
        SCOPED_TRACE("cut at " + std::to_string(n));
        writeFile(path, Bytes(good.begin(), good.begin() + std::ptrdiff_t(n)));
        const int32_t loaded = LoadTranslatorEx(path.c_str(), m_dir.file("missing.qm").c_str());
        EXPECT_EQ(loaded, n == good.size() ? 1 : 0);  // any cut leaves a block short
        for (const auto& t : texts) {
            const char* got = getTranslationForStaticString(t.english);
            EXPECT_STREQ(got, loaded ? t.translated : t.english);
        }
        // The same addresses are asked for in the next round, so without this the cache would
        // answer for the new file.
        resetTranslator();
    }
    // Fields overwritten with huge values: loaded or not, every lookup answers
    // with a text (damage inside a translation garbles only that one).
    for (size_t at = 16; at + 4 <= good.size(); ++at) {
        Bytes bad = good;
        for (int i = 0; i < 4; ++i)
            bad[at + size_t(i)] = 0xFF;
        writeFile(path, bad);
        // The result is ignored on purpose, since some of these files may still load. The check is
        // only that each lookup returns a text.
        LoadTranslatorEx(path.c_str(), nullptr);
        for (const auto& t : texts) {
            const char* got = getTranslationForStaticString(t.english);
            ASSERT_NE(got, nullptr) << "at " << at;
        }
        resetTranslator();
    }
}

// The customisation is loaded once per process: each case runs in a child.
TEST_F(TranslatCustom, FromSettingsFile) {
    const std::string settings = m_dir.file("settings.ini");
    // Three forms of a line: a quoted value with a space in it, a name without a value, and a bare
    // value with tabs around the equals sign.
    writeText(settings, "PRODUCT_NAME = \"My Product\"\nVENDOR_NAME =\nSHORT_NAME\t=\tShort\n");
    inChild([&] {
        // Looked up before the customisation is loaded, so its unreplaced form is in the cache;
        // the later checks follow this one address.
        static const char kBefore[] = "Before {PRODUCT_NAME}";
        bool ok = same(getTranslationForStaticString(kBefore), kBefore, "before loading");
        ok &= same(LoadCustomStrings(settings.c_str()), 1, "load");
        ok &= same(getTranslationForStaticString("Welcome to {PRODUCT_NAME}"),
                   "Welcome to My Product", "product name");
        ok &= same(getTranslationForStaticString("{VENDOR_NAME} tools"), "{VENDOR_NAME} tools",
                   "empty value keeps the placeholder");
        // SHORTEST_NAME is absent from the file and gets the reader's default, while VENDOR_NAME
        // is present but empty and keeps its placeholder. The two cases are not the same.
        ok &= same(getTranslationForStaticString("{SHORT_NAME}/{SHORTEST_NAME}"),
                   "Short/Disk Utility", "value and the reader's default");
        ok &= same(getTranslationForStaticString("\a{PRODUCT_NAME}!"), "My Product!", "with BEL");
        ok &= same(getTranslationForStaticString(kBefore), kBefore, "cached form kept");
        // Returns 1 although the path does not exist: with a customisation loaded, the call reads
        // nothing.
        ok &= same(LoadCustomStrings("/nonexistent/other.ini"), 1, "second load");
        UnLoadTranslator();  // empties the cache
        ok &= same(getTranslationForStaticString(kBefore), "Before My Product", "after emptying");
        ok &= same(UnLoadCustomStrings(), 1, "unload");
        ok &= same(UnLoadCustomStrings(), 0, "second unload");
        // A text not asked for before, because one already cached would still show the old product
        // name.
        ok &= same(getTranslationForStaticString("{PRODUCT_NAME}?"), "{PRODUCT_NAME}?", "unloaded");
        return ok;
    });
}

TEST_F(TranslatCustom, DefaultPath) {
    writeText(m_dir.file("config.ini"), "PRODUCT_NAME = \"From Config\"\n");
    inChild([&] {
        // Makes ./config.ini the file written above. The guard ends with the lambda, before the
        // child exits.
        CwdGuard cwd(m_dir.path());
        // A config.ini lies in the working directory, but a named file that is missing is a
        // failure and does not fall back to it. The failure also leaves later loads possible.
        bool ok = same(LoadCustomStrings("/nonexistent/settings.ini"), 0, "missing file");
        ok &= same(getTranslationForStaticString("A {PRODUCT_NAME}"), "A {PRODUCT_NAME}",
                   "nothing loaded");
        ok &= same(LoadCustomStrings(""), 1, "empty path reads ./config.ini");
        ok &= same(getTranslationForStaticString("B {PRODUCT_NAME}"), "B From Config", "value");
        // Without this the next call would find a customisation loaded and return 1 without
        // showing that a null path is read. The texts start with A, B and C so that no lookup is
        // answered from the cache.
        UnLoadCustomStrings();
        ok &= same(LoadCustomStrings(nullptr), 1, "null path reads ./config.ini");
        ok &= same(getTranslationForStaticString("C {PRODUCT_NAME}"), "C From Config", "value");
        return ok;
    });
}

TEST_F(TranslatCustom, CustomisedTranslation) {
    writeText(m_dir.file("settings.ini"), "PRODUCT_NAME = \"A {_AMP_} B\"\n");
    // Loaded in the parent and inherited by the child; only the customisation is loaded there.
    loadCatalogues();
    inChild([&] {
        bool ok = same(LoadCustomStrings(m_dir.file("settings.ini").c_str()), 1, "load");
        // The value is decoded like a translation, then put into one.
        ok &= same(getTranslationForStaticString("About {PRODUCT_NAME}"), "Über A & B",
                   "translated and customised");
        return ok;
    });
}

TEST(TranslatLanguage, CodeFromLang) {
    // Usually the first two characters in lower case, so "C.UTF-8" gives "c." and "POSIX" gives
    // "po". Some languages have codes of their own (ja gives "jp"), and for es and pt the country
    // counts: es_ES gives "sp" but es_MX "es". A bare "de", an empty value and an unset variable
    // all give "en".
    const struct {
        const char* lang;  // null: unset
        const char* code;
    } cases[] = {
        {"es_ES.UTF-8", "sp"}, {"es_MX.UTF-8", "es"}, {"C.UTF-8", "c."}, {"de", "en"},
        {nullptr, "en"},       {"de_DE", "de"},       {"DE_de", "de"},   {"ja_JP.eucJP", "jp"},
        {"pt_BR.UTF-8", "br"}, {"pt_PT", "pt"},       {"sv_SE", "se"},   {"zh_CN.GB2312", "cn"},
        {"da_DK", "dk"},       {"en_GB.UTF-8", "en"}, {"POSIX", "po"},   {"", "en"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.lang ? c.lang : "(unset)");
        // The code is worked out once per process, so each row needs a fresh child; in one process
        // the first row would answer for them all.
        inChild([&] {
            if (c.lang != nullptr) {
                setenv("LANG", c.lang, 1);
            } else {
                unsetenv("LANG");
            }
            const char* code = getResLang();
            bool ok = same(code, c.code, "code");
            // A later change of LANG must have no effect, which shows that the first answer is
            // kept.
            setenv("LANG", "ru_RU.UTF-8", 1);
            ok &= same(getResLang(), c.code, "computed once");
            // Compares pointers, not texts: callers may hold on to the result, since repeated
            // calls return the same storage.
            ok &= code == getResLang();
            return ok;
        });
    }
}
