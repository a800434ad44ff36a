// The .qm catalogue reader: hand-built catalogues for the format's corners,
// catalogues written by Qt's own lrelease, and damaged ones.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "qm_reader.h"
#include "testing/tools.h"

namespace {

using Bytes = std::vector<uint8_t>;

// The 16 bytes a catalogue must begin with; the first block follows at offset 16, which is where
// the walks below start.
constexpr uint8_t kMagic[16] = {0x3C, 0xB8, 0x64, 0x18, 0xCA, 0xEF, 0x9C, 0x95,
                                0xCD, 0x21, 0x1C, 0xBF, 0x60, 0xA1, 0xBD, 0xDD};
constexpr const char* kLrelease = "/usr/lib/qt6/bin/lrelease";

// Numbers in a catalogue are stored high byte first whatever the machine, so the bytes are shifted
// out by hand: 0x20AC becomes 20 AC.
void put16(Bytes& b, uint16_t v) {
    b.push_back(uint8_t(v >> 8));
    b.push_back(uint8_t(v));
}

void put32(Bytes& b, uint32_t v) {
    // The shift count is signed because the loop ends when it drops from 0 to -8; an unsigned one
    // would wrap and never be below zero.
    for (int s = 24; s >= 0; s -= 8)
        b.push_back(uint8_t(v >> s));
}

// Overwrites four bytes in place without growing the buffer, so at + 4 must not exceed its size.
// Used to falsify length fields.
void set32(Bytes& b, size_t at, uint32_t v) {
    for (int i = 0; i < 4; ++i)
        b[at + i] = uint8_t(v >> (24 - 8 * i));
}

uint32_t get32(const Bytes& b, size_t at) {
    // The bytes are widened before shifting: a byte of 0x80 or more, promoted to int and shifted
    // by 24, would not fit a signed 32-bit value.
    return uint32_t(b[at]) << 24 | uint32_t(b[at + 1]) << 16 | uint32_t(b[at + 2]) << 8 | b[at + 3];
}

Bytes cat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const Bytes& p : parts)
        out.insert(out.end(), p.begin(), p.end());
    return out;
}

// One layout serves both levels of the format: a tag byte, a four-byte length, then that many
// bytes. Items inside a record and the top-level blocks are both built here, so an item with n
// bytes of payload takes n + 5.
Bytes lengthItem(uint8_t tag, const Bytes& payload) {
    Bytes b{tag};
    put32(b, uint32_t(payload.size()));
    b.insert(b.end(), payload.begin(), payload.end());
    return b;
}

Bytes bytesOf(std::string_view s) {
    return Bytes(s.begin(), s.end());
}

// The length counts bytes, not UTF-16 units: u"Hallo" has 5 units, so its item carries length 10
// and takes 15 bytes.
Bytes tr(std::u16string_view s) {
    Bytes payload;
    for (char16_t u : s)
        put16(payload, uint16_t(u));
    return lengthItem(3, payload);
}
Bytes src(std::string_view s) {
    return lengthItem(6, bytesOf(s));
}
Bytes ctx(std::string_view s) {
    return lengthItem(7, bytesOf(s));
}
Bytes cmt(std::string_view s) {
    return lengthItem(8, bytesOf(s));
}
// Tag 5 with the four bytes that belong to it. The damage test below cuts these short to see that
// the reader notices.
Bytes obsolete() {
    return Bytes{5, 0, 0, 0, 0};
}
// The tag that closes a record; it has neither length nor payload. A record without it is not
// translated, as DamagedRecordsAreUntranslatable shows.
const Bytes kEnd{1};

Bytes block(uint8_t tag, const Bytes& content) {
    return lengthItem(tag, content);
}

// Builds a catalogue: records are laid out in the order given, the hashes
// block is sorted by hash keeping that order for equal hashes.
class QmBuilder {
public:
    // The hash covers the source text alone, as a lookup computes it. The copy into a string
    // supplies the terminating NUL that elfHash needs and a string_view does not promise.
    QmBuilder& message(std::string_view source, std::u16string_view translation) {
        return record(elfHash(std::string(source).c_str()),
                      cat({tr(translation), src(source), kEnd}));
    }
    QmBuilder& record(uint32_t hash, Bytes bytes) {
        // The entry must be added before the bytes are appended, because the current size is the
        // offset of the new record. With "Hello" and "Hallo" as the first record (15 + 10 + 1
        // bytes), the next one starts at 26.
        m_entries.push_back({hash, uint32_t(m_messages.size())});
        m_messages.insert(m_messages.end(), bytes.begin(), bytes.end());
        return *this;
    }
    // A hash entry pointing anywhere, for damaged catalogues.
    QmBuilder& entry(uint32_t hash, uint32_t offset) {
        m_entries.push_back({hash, offset});
        return *this;
    }
    // Raw bytes placed right after the magic, ahead of the hashes block. Repeated calls append,
    // and nothing checks that they form whole blocks, which lets tests put in fragments.
    QmBuilder& before(Bytes b) {
        m_before.insert(m_before.end(), b.begin(), b.end());
        return *this;
    }
    // Raw bytes placed behind the messages block. A hashes or messages block put here would take
    // the place of the builder's own, since the reader keeps the last block of a tag.
    QmBuilder& after(Bytes b) {
        m_after.insert(m_after.end(), b.begin(), b.end());
        return *this;
    }
    QmBuilder& withoutHashes() {
        m_hashes = false;
        return *this;
    }
    QmBuilder& withoutMessages() {
        m_messagesBlock = false;
        return *this;
    }

    Bytes bytes() const {
        // Sorting works on a copy, so the builder stays unchanged and can go on being filled.
        auto sorted = m_entries;
        // The sort has to be stable: records with equal hashes are tried in the order of their
        // entries, and a test relies on the first match winning.
        std::stable_sort(sorted.begin(), sorted.end(),
                         [](const Entry& a, const Entry& b) { return a.hash < b.hash; });
        Bytes hashes;
        for (const Entry& e : sorted) {
            // An entry is eight bytes: the hash, then the record's offset counted from the start
            // of the messages block's content.
            put32(hashes, e.hash);
            put32(hashes, e.offset);
        }
        Bytes out(std::begin(kMagic), std::end(kMagic));
        out.insert(out.end(), m_before.begin(), m_before.end());
        if (m_hashes)
            out = cat({out, block(0x42, hashes)});
        if (m_messagesBlock)
            out = cat({out, block(0x69, m_messages)});
        out.insert(out.end(), m_after.begin(), m_after.end());
        return Bytes(out);  // exactly its size, as in cat()
    }

private:
    struct Entry {
        uint32_t hash;
        uint32_t offset;
    };
    // Kept in the order of the calls; sorted only while the catalogue is written out.
    std::vector<Entry> m_entries;
    Bytes m_messages;
    Bytes m_before;
    Bytes m_after;
    bool m_hashes = true;
    bool m_messagesBlock = true;
};

// Contexts block: a table of `slots` offsets, then entries (each a length byte
// and its bytes) laid out as given; chains names the slot each chain starts at.
Bytes contextsBlock(uint16_t slots, const std::vector<std::pair<uint16_t, Bytes>>& chains) {
    // Two bytes per slot, all zero at first, so a slot that no chain claims reads as empty.
    Bytes table(2u * slots, 0);
    Bytes entries{0, 0};  // offset 0 means an empty slot, so entries start at 1
    for (const auto& [slot, chain] : chains) {
        // Offsets count pairs of bytes from the start of the entries. The two leading bytes make
        // the first chain's offset 1.
        const uint16_t offset = uint16_t(entries.size() / 2);
        table[2u * slot] = uint8_t(offset >> 8);
        table[2u * slot + 1] = uint8_t(offset);
        entries.insert(entries.end(), chain.begin(), chain.end());
        // A chain can only start at an even position. After a first chain of 7 bytes the entries
        // hold 9, are padded to 10, and the next chain gets offset 5.
        if (entries.size() % 2)
            entries.push_back(0);
    }
    Bytes content;
    put16(content, slots);
    return block(0x2F, cat({content, table, entries}));
}

// The first translation as UTF-8, "" for an empty one, nothing when none.
std::optional<std::string> lookup(const QTranslatorPrivate& q, const char* text) {
    // A value no test expects, so a count of 0 must have been written by do_translate and is not
    // left over from here.
    uint32_t n = 99;
    uint16_t* units = q.do_translate(text, &n);
    if (units == nullptr) {
        EXPECT_EQ(n, 0u);
        return std::nullopt;
    }
    // The unit behind the counted ones must be a zero that the count leaves out.
    EXPECT_EQ(units[n], 0) << "units not terminated";
    char* utf8 = nullptr;
    // WideCharToUTF8 reports false for a count of 0, so an empty translation takes the branch
    // below and comes back as an empty string, distinct from no translation at all.
    const bool ok = WideCharToUTF8(units, int32_t(n), &utf8);
    std::free(units);
    if (!ok)
        return std::string();
    std::string s(utf8);
    std::free(utf8);
    return s;
}

std::optional<std::string> lookupIn(const Bytes& catalogue, const char* text) {
    QTranslatorPrivate q;
    // Loading must succeed, so this helper does not suit catalogues that ought to be refused;
    // those are loaded by hand in the tests.
    EXPECT_TRUE(q.do_load(catalogue.data(), int(catalogue.size())));
    return lookup(q, text);
}

// A folder of the test's own, removed at the end.
class TempDir {
public:
    // The ASSERT macros return from the function, which a constructor does not allow, so a failure
    // is only recorded here.
    TempDir() { EXPECT_FALSE(m_dir.path().empty()); }
    std::string file(const std::string& name) const { return m_dir / name; }

private:
    plat::testing::TempDir m_dir;
};

void writeFile(const std::string& path, const Bytes& b) {
    // Truncating matters when a path is written again: a shorter catalogue would otherwise keep
    // the tail of the longer one. The stream closes on return, so the file is complete before a
    // test loads it.
    std::ofstream f(path, std::ios::binary | std::ios::trunc);
    f.write(reinterpret_cast<const char*>(b.data()), std::streamsize(b.size()));
}

// A file that cannot be opened gives an empty result, which the callers of compile() treat as a
// failure.
Bytes readFile(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(f), {});
}

// Unloads what a test loaded so that the list is left as found.
struct ListGuard {
    std::vector<int32_t> handles;
    ~ListGuard() {
        for (int32_t h : handles)
            unloadQM(h);
    }
};

// --- .ts files for lrelease ---

struct TsMessage {
    std::string context;
    std::string source;
    std::vector<std::string> translations;  // more than one: a numerus message
    std::string comment;
};

std::string xmlEscape(const std::string& s) {
    std::string out;
    // Each character is looked at once, so an ampersand produced here is not escaped again, while
    // one already in the text is: "&lt;" becomes "&amp;lt;".
    for (char c : s) {
        switch (c) {
            case '&':
                out += "&amp;";
                break;
            case '<':
                out += "&lt;";
                break;
            case '>':
                out += "&gt;";
                break;
            default:
                out += c;
        }
    }
    return out;
}

std::string tsFile(const std::vector<TsMessage>& messages) {
    // Collects each context name once, in order of first use, so that messages of the same context
    // end up in a single element even if the list mixes them.
    std::vector<std::string> contexts;
    for (const TsMessage& m : messages) {
        if (std::find(contexts.begin(), contexts.end(), m.context) == contexts.end()) {
            contexts.push_back(m.context);
        }
    }
    std::ostringstream ts;
    ts << "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<!DOCTYPE TS>\n"
          "<TS version=\"2.1\" language=\"de_DE\">\n";
    for (const std::string& c : contexts) {
        ts << "<context>\n<name>" << xmlEscape(c) << "</name>\n";
        for (const TsMessage& m : messages) {
            if (m.context != c)
                continue;
            // Two or more translations make a plural message. The language is set to German above,
            // which has two forms, matching "%n Datei" and "%n Dateien".
            const bool numerus = m.translations.size() > 1;
            ts << (numerus ? "<message numerus=\"yes\">\n" : "<message>\n");
            ts << "<source>" << xmlEscape(m.source) << "</source>\n";
            if (!m.comment.empty())
                ts << "<comment>" << xmlEscape(m.comment) << "</comment>\n";
            ts << "<translation>";
            if (numerus) {
                for (const std::string& t : m.translations) {
                    ts << "<numerusform>" << xmlEscape(t) << "</numerusform>";
                }
            } else {
                ts << xmlEscape(m.translations.at(0));
            }
            ts << "</translation>\n</message>\n";
        }
        ts << "</context>\n";
    }
    ts << "</TS>\n";
    return ts.str();
}

// Compiles messages with lrelease; an empty result when it fails.
Bytes compile(const TempDir& dir, const std::vector<TsMessage>& messages, bool compress = false) {
    const std::string ts = dir.file("in.ts");
    const std::string qm = dir.file("out.qm");
    // The temporary stream is destroyed at the end of this statement, so the .ts file is flushed
    // and closed before lrelease reads it.
    std::ofstream(ts) << tsFile(messages);
    // A test may compile twice in the same folder; with the earlier output gone, old bytes cannot
    // pass for a new result.
    std::remove(qm.c_str());
    const std::string cmd = std::string(kLrelease) + " -silent " + (compress ? "-compress " : "") +
                            "'" + ts + "' -qm '" + qm + "' >/dev/null 2>&1";
    if (std::system(cmd.c_str()) != 0)
        return {};
    return readFile(qm);
}

// Tags of the top-level blocks, in file order.
std::vector<uint8_t> blockTags(const Bytes& qm) {
    std::vector<uint8_t> tags;
    // Steps from header to header: a tag byte and a four-byte length, then the content. With a
    // hashes block of 8 bytes at 16, the next header is at 29.
    for (size_t pos = 16; pos + 5 <= qm.size();) {
        tags.push_back(qm[pos]);
        pos += 5 + get32(qm, pos + 1);
    }
    return tags;
}

// The hashes block's entries (hash values only).
std::set<uint32_t> hashValues(const Bytes& qm) {
    std::set<uint32_t> hashes;
    for (size_t pos = 16; pos + 5 <= qm.size();) {
        const uint32_t length = get32(qm, pos + 1);
        if (qm[pos] == 0x42) {
            // Each entry is eight bytes and only its first four, the hash, are taken. The bound is
            // the block's own length, so this expects an intact catalogue. Equal hashes collapse
            // into one element of the set.
            for (size_t e = pos + 5; e + 8 <= pos + 5 + length; e += 8)
                hashes.insert(get32(qm, e));
        }
        pos += 5 + length;
    }
    return hashes;
}

// The two "Close" messages differ only in context and so share a hash, which leaves the order of
// the records to decide the answer. "Smile" contains a character outside the 16-bit range, stored
// as a surrogate pair.
const std::vector<TsMessage> kQtMessages = {
    {"", "Hello", {"Hallo"}, ""},
    {"", "Cut {_AMP_} paste", {"Ausschneiden {_AMP_} einfügen"}, ""},
    {"", "%n file(s)", {"%n Datei", "%n Dateien"}, ""},
    {"", "Smile", {"Lächeln 😀"}, ""},
    {"", "Close", {"Schliessen"}, ""},
    {"", "Open", {"Öffnen"}, "menu"},
    {"", "Emptied", {""}, ""},
    {"Other", "World", {"Welt"}, ""},
    {"Other", "Close", {"Zumachen"}, ""},
};

// What the reader makes of kQtMessages: the empty-context "Close" comes first
// in lrelease's hashes block; an entry with a comment is hashed over source and
// comment, so a source-text lookup misses it; a finished but empty translation
// is written with length 0xFFFFFFFF, which no block can hold.
const std::vector<std::pair<const char*, std::optional<std::string>>> kQtExpected = {
    {"Hello", "Hallo"},
    {"Cut {_AMP_} paste", "Ausschneiden {_AMP_} einf\xC3\xBCgen"},
    {"%n file(s)", "%n Datei"},
    {"Smile",
     "L\xC3\xA4"
     "cheln \xF0\x9F\x98\x80"},
    {"Close", "Schliessen"},
    {"World", "Welt"},
    {"Open", std::nullopt},
    {"Emptied", std::nullopt},
    {"Not in the catalogue", std::nullopt},
};

// --- damage ---

void lookupAll(const QTranslatorPrivate& q,
               const std::vector<std::pair<const char*, std::optional<std::string>>>& texts) {
    for (const auto& t : texts)
        lookup(q, t.first);
}

// Every cut of a good catalogue is refused or, when it loads, translates each
// text correctly or not at all; the buffer and the file forms agree.
void checkCuts(const Bytes& good,
               const std::vector<std::pair<const char*, std::optional<std::string>>>& texts,
               const TempDir& dir) {
    // Counts refused cuts, so that the check at the end fails if every truncated catalogue were
    // accepted.
    int refused = 0;
    // Starts with an empty buffer and ends with the whole catalogue, which is the one length that
    // is required to load.
    for (size_t n = 0; n <= good.size(); ++n) {
        SCOPED_TRACE("cut at " + std::to_string(n));
        const Bytes cut(good.begin(), good.begin() + std::ptrdiff_t(n));  // exact size for ASan
        QTranslatorPrivate fromBuffer;
        const bool loaded = fromBuffer.do_load(cut.data(), int(cut.size()));
        const std::string path = dir.file("cut.qm");
        writeFile(path, cut);
        QTranslatorPrivate fromFile;
        EXPECT_EQ(fromFile.do_load(path.c_str()), loaded);
        if (n == good.size()) {
            EXPECT_TRUE(loaded);
        }
        refused += !loaded;
        for (const auto& [text, expected] : texts) {
            const auto got = lookup(fromBuffer, text);
            // A refused catalogue must translate nothing, and a text without a translation must
            // not gain one from a cut. For the rest a miss is allowed, but a hit has to be the
            // right text.
            if (!loaded || !expected) {
                EXPECT_FALSE(got) << text;
            } else if (got) {
                EXPECT_EQ(*got, *expected) << text;
            }
            // Compares the optionals themselves, so both forms must miss together or give the same
            // text.
            EXPECT_EQ(lookup(fromFile, text), got) << text;
        }
    }
    EXPECT_GT(refused, 0);
}

// Flipped bytes and lengths overwritten with huge values load or not, but
// never read out of bounds (the sanitizers watch).
void checkMutations(const Bytes& good,
                    const std::vector<std::pair<const char*, std::optional<std::string>>>& texts) {
    // Lookups run only when the damaged bytes were accepted. No text is compared, since a changed
    // byte may rightly alter a translation; the texts serve as keys that lead into the damaged
    // parts.
    auto probe = [&](const Bytes& bad) {
        QTranslatorPrivate q;
        if (q.do_load(bad.data(), int(bad.size())))
            lookupAll(q, texts);
    };
    // Every byte in turn is inverted and set to 0, 1 and 0x80, which also hits tags, the chain
    // lengths of a contexts block and the high bytes of offsets.
    for (size_t i = 0; i < good.size(); ++i) {
        for (uint8_t v : {uint8_t(good[i] ^ 0xFF), uint8_t(0), uint8_t(1), uint8_t(0x80)}) {
            Bytes bad = good;
            bad[i] = v;
            probe(bad);
        }
    }
    // Each offset is tried, not only multiples of four, because length fields follow one-byte tags
    // and texts of any size. Starting at 16 leaves the magic intact, without which the catalogue
    // would be refused at once.
    for (size_t i = 16; i + 4 <= good.size(); ++i) {
        // The values sit at the edges of signed and unsigned 32-bit numbers and at 16-bit halves;
        // the catalogue's own size is a length that looks plausible but runs past the end from any
        // position inside.
        for (uint32_t v : {0xFFFFFFFFu, 0x7FFFFFFFu, 0x80000000u, 0x0000FFFFu, 0xFFFFu << 16,
                           uint32_t(good.size())}) {
            Bytes bad = good;
            set32(bad, i, v);
            probe(bad);
        }
    }
}

}  // namespace

// ---------------------------------------------------------------------------

TEST(QmHash, ElfHash) {
    // An empty text hashes to 1, not 0, and a null pointer counts as empty. Contexts are found
    // through the same value.
    EXPECT_EQ(elfHash(""), 1u);
    EXPECT_EQ(elfHash(nullptr), 1u);
    EXPECT_EQ(elfHash("A"), 0x41u);
    EXPECT_EQ(elfHash("AQ"), elfHash("BA"));  // 0x41 * 16 + 0x51 == 0x42 * 16 + 0x41
    // Enough bytes to push bits past the top many times over; the result must still have its upper
    // four bits clear.
    const std::string longText(300, '\xFF');
    EXPECT_EQ(elfHash(longText.c_str()) & 0xF0000000u, 0u);
}

TEST(QmLoad, RefusesUnusableCatalogues) {
    const Bytes magic(std::begin(kMagic), std::end(kMagic));
    const Bytes good = QmBuilder().message("Hello", u"Hallo").bytes();
    Bytes wrongMagic = good;
    wrongMagic[3] ^= 1;
    // The messages block claims one byte more than the file holds.
    Bytes overlong = good;
    // The first block's length is at 17, behind its tag at 16. One message gives a hashes block of
    // 8 bytes, so the messages header is at 16 + 5 + 8 = 29.
    const size_t messagesHeader = 16 + 5 + get32(good, 17);
    ASSERT_EQ(overlong[messagesHeader], 0x69);
    // With the file 60 bytes long, 26 remain behind the header at 29, and the block now claims 27.
    set32(overlong, messagesHeader + 1, uint32_t(good.size() - messagesHeader - 5 + 1));

    const struct {
        const char* name;
        Bytes bytes;
    } cases[] = {
        {"empty file", {}},
        {"magic only (16 bytes)", magic},
        {"17 bytes", cat({magic, {0x42}})},
        {"20 bytes", cat({magic, {0x42, 0, 0, 0}})},
        {"wrong magic", wrongMagic},
        {"no hashes block", QmBuilder().message("Hello", u"Hallo").withoutHashes().bytes()},
        {"no messages block", QmBuilder().message("Hello", u"Hallo").withoutMessages().bytes()},
        {"block longer than the rest", overlong},
        // A tag of 0 ends the parse before the messages block.
        {"tag 0 before the messages block",
         cat({magic, block(0x42, Bytes(8, 0)), {0, 0, 0, 0, 9}, block(0x69, Bytes{1, 2, 3})})},
    };
    TempDir dir;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const Bytes& bytes = c.bytes;
        QTranslatorPrivate fromBuffer;
        EXPECT_FALSE(fromBuffer.do_load(bytes.data(), int(bytes.size())));
        // A refused load must leave nothing behind that a lookup could use.
        EXPECT_FALSE(lookup(fromBuffer, "Hello"));
        const std::string path = dir.file("bad.qm");
        writeFile(path, bytes);
        QTranslatorPrivate fromFile;
        EXPECT_FALSE(fromFile.do_load(path.c_str()));
        // loadQM has to report -1 and must not leave a record for a catalogue it could not load.
        const size_t before = g_translatorsList.size();
        EXPECT_EQ(loadQM(path.c_str()), -1);
        EXPECT_EQ(g_translatorsList.size(), before);
    }
    QTranslatorPrivate q;
    EXPECT_FALSE(q.do_load(dir.file("missing.qm").c_str()));
    EXPECT_FALSE(q.do_load(static_cast<const char*>(nullptr)));
    // Bad arguments are refused as well: a negative size, and a null buffer with a positive size.
    EXPECT_FALSE(q.do_load(good.data(), -1));
    EXPECT_FALSE(q.do_load(nullptr, 100));
}

TEST(QmLoad, SkipsUnknownBlocksAndKeepsTheLastOfATag) {
    // Three tags the translation does not depend on. The reader has to step over them by their
    // length to reach the blocks it needs.
    const Bytes unknown = cat({block(0x96, bytesOf("deps")), block(0xA7, bytesOf("de_DE"))});
    const Bytes rules = block(0x88, Bytes{1, 1});
    const struct {
        const char* name;
        Bytes bytes;
    } cases[] = {
        {"unknown tags before", QmBuilder().message("Hello", u"Hallo").before(unknown).bytes()},
        {"unknown tags and rules after",
         QmBuilder().message("Hello", u"Hallo").after(cat({unknown, rules})).bytes()},
        // A useless hashes block first; the later one replaces it.
        {"later block replaces",
         QmBuilder().message("Hello", u"Hallo").before(block(0x42, Bytes(8, 0xEE))).bytes()},
        // Tag 0, or a zero length, ends the parse; what follows is never read.
        {"tag 0 ends", QmBuilder().message("Hello", u"Hallo").after({0, 0xFF, 0xFF, 0xFF}).bytes()},
        {"length 0 ends",
         QmBuilder().message("Hello", u"Hallo").after({0x42, 0, 0, 0, 0, 0xFF}).bytes()},
        {"fewer than five bytes left",
         QmBuilder().message("Hello", u"Hallo").after({0x42, 0xFF}).bytes()},
    };
    TempDir dir;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(lookupIn(c.bytes, "Hello"), "Hallo");
        const std::string path = dir.file("good.qm");
        writeFile(path, c.bytes);
        QTranslatorPrivate q;
        ASSERT_TRUE(q.do_load(path.c_str()));
        EXPECT_EQ(lookup(q, "Hello"), "Hallo");
        // After clear() the object behaves like one that never loaded: the same text now misses.
        q.clear();
        EXPECT_FALSE(lookup(q, "Hello"));
    }
}

TEST(QmTranslate, MatchesTheSourceTextAlone) {
    const uint32_t h = elfHash("Hello");
    // Items may come in any order, and context, comment and the tag 5 field are passed over. Of
    // two translations in a record the first counts.
    const Bytes qm =
        QmBuilder()
            .record(h, cat({ctx("Some context"), cmt("a comment"), obsolete(), tr(u"Hallo"),
                            src("Hello"), kEnd}))
            .record(elfHash("Nul"),
                    cat({tr(u"Null"), lengthItem(6, Bytes{'N', 'u', 'l', 0}), kEnd}))
            .record(elfHash(""), cat({tr(u"leer"), src(""), kEnd}))
            .record(elfHash("Two"), cat({tr(u"zwei"), tr(u"second"), src("Two"), kEnd}))
            .record(elfHash("Late"), cat({src("Late"), tr(u"spät"), kEnd}))
            .bytes();
    QTranslatorPrivate q;
    ASSERT_TRUE(q.do_load(qm.data(), int(qm.size())));
    EXPECT_EQ(lookup(q, "Hello"), "Hallo");
    EXPECT_EQ(lookup(q, "Nul"), "Null");  // stored with a trailing NUL
    EXPECT_EQ(lookup(q, ""), "leer");
    EXPECT_EQ(lookup(q, nullptr), "leer");
    EXPECT_EQ(lookup(q, "Two"), "zwei");
    EXPECT_EQ(lookup(q, "Late"), "sp\xC3\xA4t");
    EXPECT_FALSE(lookup(q, "Hell"));
    EXPECT_FALSE(lookup(q, "Hello!"));
    EXPECT_FALSE(lookup(q, "Missing"));
}

TEST(QmTranslate, TriesEqualHashesInOrder) {
    // Both texts hash to 0x461, so only the source stored in each record can tell them apart.
    const uint32_t h = elfHash("AQ");
    ASSERT_EQ(h, elfHash("BA"));
    QmBuilder b;
    // Two neighbours below and eight above: the search by halves lands
    // inside the run, past its first entries, so it has to step back.
    for (const char* t : {"a", "b", "ww", "xx", "xxx", "yy", "yyy", "zz", "zzz", "zzzz"}) {
        // A neighbour with the same hash would join the run and upset the layout: 2 entries below,
        // 6 equal, 8 above.
        ASSERT_TRUE(elfHash(t) < h || elfHash(t) > h) << t;
        b.message(t, u"other");
    }
    // An entry that cannot be used costs only itself. A lookup of "BA" passes the bad offset, the
    // record for "AQ", the unknown tag and the record without translation before it reaches "first
    // BA".
    b.entry(h, 0x7FFFFFF0)  // offset beyond the block
        .record(h, cat({tr(u"first AQ"), src("AQ"), kEnd}))
        .record(h, cat({tr(u"unknown item"), Bytes{0x09}, kEnd}))  // tag the reader does not know
        .record(h, cat({src("BA"), kEnd}))                         // no translation
        .record(h, cat({tr(u"first BA"), src("BA"), kEnd}))
        .record(h, cat({tr(u"second BA"), src("BA"), kEnd}));
    const Bytes qm = b.bytes();
    QTranslatorPrivate q;
    ASSERT_TRUE(q.do_load(qm.data(), int(qm.size())));
    EXPECT_EQ(lookup(q, "AQ"), "first AQ");
    EXPECT_EQ(lookup(q, "BA"), "first BA");
    EXPECT_EQ(lookup(q, "a"), "other");
    EXPECT_EQ(lookup(q, "zzzz"), "other");
}

TEST(QmTranslate, DamagedRecordsAreUntranslatable) {
    const uint32_t h = elfHash("Text");
    auto single = [&](Bytes record) { return QmBuilder().record(h, std::move(record)).bytes(); };
    Bytes hugeTranslation{3};
    put32(hugeTranslation, 0xFFFFFFFF);  // what lrelease writes for an empty translation
    Bytes hugeSource{6};
    // A length with the top bit set, which would be negative if taken as a signed number.
    put32(hugeSource, 0x80000000);
    const struct {
        const char* name;
        Bytes bytes;
    } cases[] = {
        {"translation length beyond the block", single(cat({hugeTranslation, src("Text"), kEnd}))},
        {"source length beyond the block", single(cat({tr(u"x"), hugeSource, kEnd}))},
        {"length cut off", single(cat({tr(u"x"), Bytes{6, 0, 0}}))},
        {"obsolete field cut off", single(cat({tr(u"x"), src("Text"), Bytes{5, 0, 0}}))},
        {"no end item", single(cat({tr(u"x"), src("Text")}))},
        {"hashes block shorter than an entry",
         cat({Bytes(std::begin(kMagic), std::end(kMagic)), block(0x42, Bytes{0, 0, 0, 1}),
              block(0x69, cat({tr(u"x"), src("Text"), kEnd}))})},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        QTranslatorPrivate q;
        // These catalogues load: the block lengths are right, and damage inside a record shows
        // only when a lookup reads it.
        ASSERT_TRUE(q.do_load(c.bytes.data(), int(c.bytes.size())));
        EXPECT_FALSE(lookup(q, "Text"));
    }
    // An entry pointing just past the only record (7 + 10 + 1 bytes), at the
    // end of the messages block.
    const Bytes qm = QmBuilder().message("Other", u"y").entry(h, 18).bytes();
    EXPECT_FALSE(lookupIn(qm, "Text"));
    // The stray entry must not spoil its neighbour; the intact record still translates.
    EXPECT_EQ(lookupIn(qm, "Other"), "y");
}

TEST(QmTranslate, ContextsBlockMustListTheEmptyContext) {
    // The accepted form is length 1 followed by a NUL byte. Length 0 closes a chain, so it cannot
    // stand for a context.
    const Bytes emptyContext{1, 0};
    const Bytes other = cat({{5}, bytesOf("Other")});
    const struct {
        const char* name;
        Bytes contexts;
        bool translates;
    } cases[] = {
        {"one slot holding the empty context", contextsBlock(1, {{0, emptyContext}}), true},
        {"slot 1 of many, found behind another",
         contextsBlock(151, {{1, cat({other, emptyContext, {0}})}}), true},
        {"empty context written with length 0", contextsBlock(151, {{1, Bytes{0, 0}}}), false},
        {"only other contexts", contextsBlock(151, {{1, cat({other, {0}})}, {0, emptyContext}}),
         false},
        {"empty slot", contextsBlock(151, {{63, cat({other, {0}})}}), false},
        {"chain running off the block", contextsBlock(3, {{1, other}}), false},
        {"entry longer than the block", contextsBlock(3, {{1, Bytes{0x7F, 0}}}), false},
        {"no slots", block(0x2F, Bytes{0, 0, 0, 0}), false},
        {"table larger than the block", block(0x2F, Bytes{0xFF, 0xFF, 0, 1}), false},
        {"one byte", block(0x2F, Bytes{1}), false},
        // A one-byte entry whose byte would lie behind the block (the file's end).
        {"entry cut at the block's end", block(0x2F, Bytes{0, 1, 0, 1, 0, 0, 1}), false},
        {"offset beyond the block", block(0x2F, Bytes{0, 2, 0, 0, 0x7F, 0xFF, 1, 0}), false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The catalogue itself is good and loads in every case; the contexts block alone decides
        // whether the lookup may answer.
        const Bytes qm = QmBuilder().message("Hello", u"Hallo").after(c.contexts).bytes();
        if (c.translates) {
            EXPECT_EQ(lookupIn(qm, "Hello"), "Hallo");
        } else {
            EXPECT_FALSE(lookupIn(qm, "Hello"));
        }
    }
}

TEST(QmTranslate, UnitsInMachineOrder) {
    Bytes odd{3};
    // Five bytes hold two units and a spare byte. The expected count is 2, and the 0x99 must not
    // show up in the result.
    put32(odd, 5);  // an odd length: the last byte is dropped
    odd.insert(odd.end(), {0x00, 0x41, 0x20, 0xAC, 0x99});
    const Bytes qm = QmBuilder()
                         .record(elfHash("Odd"), cat({odd, src("Odd"), kEnd}))
                         .record(elfHash("Empty"), cat({tr(u""), src("Empty"), kEnd}))
                         .bytes();
    QTranslatorPrivate q;
    ASSERT_TRUE(q.do_load(qm.data(), int(qm.size())));
    uint32_t n = 0;
    uint16_t* units = q.do_translate("Odd", &n);
    ASSERT_NE(units, nullptr);
    EXPECT_EQ(n, 2u);
    // Stored as 00 41 20 AC, the units have to come back as plain numbers on this machine,
    // whatever its byte order.
    EXPECT_EQ(units[0], 0x0041);
    EXPECT_EQ(units[1], 0x20AC);
    EXPECT_EQ(units[2], 0);
    std::free(units);
    units = q.do_translate("Empty", &n);
    // An empty translation gives a buffer with only the closing zero, not a null pointer. The
    // caller can thus tell it from a missing one, and has to free it too.
    ASSERT_NE(units, nullptr);
    EXPECT_EQ(n, 0u);
    EXPECT_EQ(units[0], 0);
    std::free(units);
}

TEST(QmUtf8, WideCharToUTF8) {
    // Besides the usual one- to four-byte forms, lone surrogates are encoded as three bytes each.
    // U+10FE01 to U+10FEFF are special: such a pair gives one raw byte, its low eight bits. For
    // DBFF DE41, 0x10000 + 0x3FF * 0x400 + 0x241 is 0x10FE41, hence 0x41, "A". The results need
    // not be valid UTF-8.
    const struct {
        std::vector<uint16_t> units;
        std::string utf8;
    } cases[] = {
        {{0x41, 0x7F}, "A\x7F"},
        {{0x80, 0x7FF}, "\xC2\x80\xDF\xBF"},
        {{0x800, 0x20AC, 0xFFFF}, "\xE0\xA0\x80\xE2\x82\xAC\xEF\xBF\xBF"},
        {{0xD83D, 0xDE00}, "\xF0\x9F\x98\x80"},  // a pair: one 4-byte form
        {{0xD800, 0xDC00}, "\xF0\x90\x80\x80"},
        {{0xDBFF, 0xDFFF}, "\xF4\x8F\xBF\xBF"},
        {{0xD83D}, "\xED\xA0\xBD"},  // unpaired high at the end
        {{0xD83D, 0x41},
         "\xED\xA0\xBD"
         "A"},                                           // high without its low
        {{0xDE00, 0xD83D}, "\xED\xB8\x80\xED\xA0\xBD"},  // low before high
        {{0xDBFF, 0xDE41}, "A"},                         // U+10FE41 carries one byte
        {{0xDBFF, 0xDE01, 0xDBFF, 0xDEFF}, "\x01\xFF"},
        {{0xDBFF, 0xDE00}, "\xF4\x8F\xB8\x80"},  // U+10FE00: just outside
        {{0xDBFF, 0xDF00}, "\xF4\x8F\xBC\x80"},  // U+10FF00: just outside
    };
    for (const auto& c : cases) {
        char* out = nullptr;
        ASSERT_TRUE(WideCharToUTF8(c.units.data(), int32_t(c.units.size()), &out));
        EXPECT_EQ(std::string(out), c.utf8);
        std::free(out);
    }
    // The pair must lie within the count.
    const uint16_t pair[] = {0xD83D, 0xDE00};
    char* out = nullptr;
    // With a count of 1 the low half is out of reach even though it follows in memory, so the high
    // half is encoded alone.
    ASSERT_TRUE(WideCharToUTF8(pair, 1, &out));
    EXPECT_STREQ(out, "\xED\xA0\xBD");
    std::free(out);
    // Starts as a non-null value, so the null seen afterwards must have been stored by the failing
    // call.
    out = reinterpret_cast<char*>(1);
    EXPECT_FALSE(WideCharToUTF8(pair, 0, &out));
    EXPECT_EQ(out, nullptr);
    EXPECT_FALSE(WideCharToUTF8(pair, -1, &out));
    EXPECT_FALSE(WideCharToUTF8(nullptr, 2, &out));
}

TEST(QmList, LoadUnloadAndHandles) {
    TempDir dir;
    ListGuard guard;
    const std::string path = dir.file("cat.qm");
    writeFile(path, QmBuilder().message("Hello", u"old").bytes());
    const int32_t h = loadQM(path.c_str());
    ASSERT_NE(h, -1);
    // The handle is the hash of the path, not a running number, so loading a path again cannot
    // give a new one.
    EXPECT_EQ(uint32_t(h), elfHash(path.c_str()));
    writeFile(path, QmBuilder().message("Hello", u"new").bytes());
    ASSERT_EQ(loadQM(path.c_str()), h);  // same path, same handle, a second record
    guard.handles = {h, h};

    ASSERT_NE(GetMessageListByHandle(uint32_t(h)), nullptr);
    // A new record goes to the front and the search takes the first match, so the latest load
    // hides the earlier one.
    EXPECT_EQ(GetMessageListByHandle(uint32_t(h)), &g_translatorsList.front());
    EXPECT_EQ(GetMessageListByHandle(uint32_t(h))->loaded, 1);
    EXPECT_EQ(lookup(GetMessageListByHandle(uint32_t(h))->catalogue, "Hello"), "new");
    // Removes one record, the one in front, which brings the older catalogue back into view. The
    // record is looked up anew after each unload, since the earlier pointer referred to the
    // removed one.
    EXPECT_EQ(unloadQM(h), 0);
    EXPECT_EQ(lookup(GetMessageListByHandle(uint32_t(h))->catalogue, "Hello"), "old");
    EXPECT_EQ(unloadQM(h), 0);
    EXPECT_EQ(GetMessageListByHandle(uint32_t(h)), nullptr);
    // No record is left under this handle, and the call says so with 1 instead of 0.
    EXPECT_EQ(unloadQM(h), 1);
    // Both records are already gone, so the guard has nothing left to do.
    guard.handles.clear();

    EXPECT_EQ(loadQM(dir.file("missing.qm").c_str()), -1);
    EXPECT_EQ(loadQM(nullptr), -1);
    EXPECT_EQ(GetMessageListByHandle(kNoCatalogue), nullptr);
}

TEST(QmList, TranslateAsksTheCataloguesInOrder) {
    TempDir dir;
    ListGuard guard;
    const std::string first = dir.file("first.qm");
    const std::string second = dir.file("second.qm");
    // "X" is present here but empty, "Y" is absent, and "Only first" is in both files with
    // different texts, so each lookup below shows which catalogue answered.
    writeFile(first, QmBuilder().message("X", u"").message("Only first", u"eins").bytes());
    writeFile(
        second,
        QmBuilder().message("X", u"x2").message("Y", u"y2").message("Only first", u"zwei").bytes());
    const uint32_t h1 = uint32_t(loadQM(first.c_str()));
    const uint32_t h2 = uint32_t(loadQM(second.c_str()));
    // Filled before the assertions, so that a failure there still unloads what was loaded.
    guard.handles = {int32_t(h1), int32_t(h2)};
    ASSERT_NE(h1, kNoCatalogue);
    ASSERT_NE(h2, kNoCatalogue);

    auto translated = [](const char* text,
                         std::vector<uint32_t> handles) -> std::optional<std::string> {
        // The handles are taken by value because translate needs a plain pointer to them; the
        // array must end with 0. The returned text belongs to the caller and is freed here after
        // copying.
        char* t = orvengine::resmsg::translate(text, handles.data());
        if (t == nullptr)
            return std::nullopt;
        std::string s(t);
        std::free(t);
        return s;
    };
    EXPECT_EQ(translated("X", {h1, h2, 0}), "x2");  // an empty translation asks the next
    EXPECT_EQ(translated("Y", {h1, h2, 0}), "y2");
    EXPECT_EQ(translated("Only first", {h1, h2, 0}), "eins");
    EXPECT_EQ(translated("Only first", {h2, h1, 0}), "zwei");
    // A handle that matches no loaded catalogue is passed over and the search goes on with the
    // next.
    EXPECT_EQ(translated("Only first", {kNoCatalogue, 0x1234567, h2, 0}), "zwei");
    EXPECT_EQ(translated("Only first", {0, h1, 0}), std::nullopt);  // 0 ends the list
    // With no catalogue left to ask, an empty translation ends as no translation.
    EXPECT_EQ(translated("X", {h1, 0}), std::nullopt);
    EXPECT_EQ(translated("Missing", {h1, h2, 0}), std::nullopt);
    EXPECT_EQ(orvengine::resmsg::translate("X", nullptr), nullptr);
}

TEST(QmLrelease, ReadsWhatQtWrites) {
    ORV_REQUIRE_TOOL(kLrelease);
    TempDir dir;
    const Bytes qm = compile(dir, kQtMessages);
    ASSERT_FALSE(qm.empty()) << "lrelease failed";
    // Confirms that the magic used for the hand-built catalogues is the one lrelease writes.
    ASSERT_TRUE(std::equal(std::begin(kMagic), std::end(kMagic), qm.begin()));
    const auto tags = blockTags(qm);
    EXPECT_NE(std::find(tags.begin(), tags.end(), 0x42), tags.end());
    EXPECT_NE(std::find(tags.begin(), tags.end(), 0x69), tags.end());
    EXPECT_EQ(std::find(tags.begin(), tags.end(), 0x2F), tags.end())
        << "contexts only when compressing";
    // Hashes cover the source text, and the comment when there is one.
    const auto hashes = hashValues(qm);
    EXPECT_TRUE(hashes.count(elfHash("Hello")));
    // Source and comment are joined without a separator, so "Open" with the comment "menu" is
    // filed under "Openmenu".
    EXPECT_TRUE(hashes.count(elfHash("Openmenu")));
    EXPECT_FALSE(hashes.count(elfHash("Open")));

    QTranslatorPrivate fromBuffer;
    ASSERT_TRUE(fromBuffer.do_load(qm.data(), int(qm.size())));
    // The name has to match the one compile() writes to, since the file is read again from there.
    const std::string path = dir.file("out.qm");
    QTranslatorPrivate fromFile;
    ASSERT_TRUE(fromFile.do_load(path.c_str()));
    for (const auto& [text, expected] : kQtExpected) {
        EXPECT_EQ(lookup(fromBuffer, text), expected) << text;
        EXPECT_EQ(lookup(fromFile, text), expected) << text;
    }
}

// lrelease -compress adds a contexts block in which the empty context is an
// entry of length 0; the reader only accepts the one-byte NUL form, so such a
// catalogue translates nothing.
TEST(QmLrelease, CompressedCatalogueTranslatesNothing) {
    ORV_REQUIRE_TOOL(kLrelease);
    TempDir dir;
    const Bytes qm = compile(dir, kQtMessages, true);
    ASSERT_FALSE(qm.empty()) << "lrelease failed";
    const auto tags = blockTags(qm);
    ASSERT_NE(std::find(tags.begin(), tags.end(), 0x2F), tags.end());
    QTranslatorPrivate q;
    // Loading still succeeds; it is the contexts block that turns every lookup away.
    ASSERT_TRUE(q.do_load(qm.data(), int(qm.size())));
    for (const auto& [text, expected] : kQtExpected)
        EXPECT_FALSE(lookup(q, text)) << text;
}

TEST(QmDamage, CutAndCorruptedQtCatalogues) {
    ORV_REQUIRE_TOOL(kLrelease);
    TempDir dir;
    const Bytes qm = compile(dir, kQtMessages);
    ASSERT_FALSE(qm.empty()) << "lrelease failed";
    checkCuts(qm, kQtExpected, dir);
    checkMutations(qm, kQtExpected);
    const Bytes compressed = compile(dir, kQtMessages, true);
    ASSERT_FALSE(compressed.empty()) << "lrelease failed";
    // The expected texts serve only as lookup keys here, so it does not matter that this catalogue
    // translates none of them.
    checkMutations(compressed, kQtExpected);
}

TEST(QmDamage, CutAndCorruptedHandBuiltCatalogue) {
    TempDir dir;
    const uint32_t h = elfHash("AQ");
    // Needs no outside tool and brings in what the plain lrelease output lacks: equal hashes, a
    // source with a trailing NUL, a second translation, and a contexts block. With 3 slots the
    // empty context belongs in slot 1, here behind an entry for "x".
    const Bytes qm =
        QmBuilder()
            .message("Hello", u"Hallo")
            .record(h, cat({ctx("c"), cmt("n"), obsolete(), tr(u"aq"), src("AQ"), kEnd}))
            .record(h, cat({tr(u"ba"), tr(u"2nd"), lengthItem(6, Bytes{'B', 'A', 0}), kEnd}))
            .message("Smile", u"\xD83D\xDE00")
            .after(contextsBlock(3, {{1, cat({{1}, bytesOf("x"), {1, 0}, {0}})}}))
            .bytes();
    const std::vector<std::pair<const char*, std::optional<std::string>>> texts = {
        {"Hello", "Hallo"},
        {"AQ", "aq"},
        {"BA", "ba"},
        {"Smile", "\xF0\x9F\x98\x80"},
        {"None", std::nullopt}};
    // The undamaged catalogue has to give these answers first, or the comparisons after each cut
    // would mean nothing.
    for (const auto& [text, expected] : texts)
        ASSERT_EQ(lookupIn(qm, text), expected) << text;
    // The contexts block comes last, so a cut exactly in front of it still loads, and without that
    // block the texts are translated as before.
    checkCuts(qm, texts, dir);
    checkMutations(qm, texts);
}
