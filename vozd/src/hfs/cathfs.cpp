// HFS+ names and the catalog: keys from names, records by name and by
// identifier, the root folder and the private folders of hard links, the
// translation of catalog records into FileInfo, identifiers, creation with
// hard-link chains, rename, unlink and the removal of orphans.
#include <algorithm>
#include <cstdio>
#include <cstring>

#include "base/byte_order.h"
#include "core/unicode.h"
#include "vozd/src/hfs/hfs_fs.h"
#include "vozd/src/hfs/hfsnames.h"
#include "vozd/src/unicode_string.h"

namespace VOZD {

#include "vozd/src/hfs/hfs_name_tables.inc"

namespace {

constexpr const char kSource[] = "cathfs";
using core::UnicodeNormalization;

// Indexed by a set of the four repertoire bits below, so it must keep 16 entries. A set with
// several bits yields the entry of its lowest one: 12 (traditional and simplified) gives 2, as 4
// alone does, and 9 gives 1, as 1 does.
const uint8_t cjk_encoding[16] = {126, 1, 3, 1, 2, 1, 3, 1, 25, 1, 3, 1, 2, 1, 3, 1};
// Single bits, so that evidence from several characters can be narrowed with AND. The order of the
// bits must match the index of cjk_encoding and the four-bit entries of cjk_bitmap.
constexpr uint32_t kJapanese = 1;
constexpr uint32_t kKorean = 2;
constexpr uint32_t kTraditional = 4;
constexpr uint32_t kSimplified = 8;

}  // namespace

// --- names -------------------------------------------------------------------

uint16_t HfsFoldUnit(uint16_t c) {
    // Units below 0x100 have a flat table of their own. A result of 0 tells the case-insensitive
    // comparison to skip the unit altogether.
    if (c < 0x100) {
        return gLatinCaseFold[c];
    }
    // The first 256 entries hold, per high byte, the index at which the folded units of that page
    // start; 0 marks a page that folds to itself. For c = 0x0412, entry 4 gives the start and 0x12
    // is added to it.
    const uint16_t page = gLowerCaseTable[c >> 8];
    return page == 0 ? c : gLowerCaseTable[page + (c & 0xFF)];
}

// Case-insensitive order of a name in host byte order against a big-endian name from disk; both
// lengths count units. It answers -1, 0 or 1. Lengths are not compared first, because units that
// fold to 0 are skipped and names of different length can still be equal.
int CompareHfsNamesIns(const uint16_t* a, uint32_t alen, const void* diskName, uint32_t blen) {
    const auto* b = static_cast<const uint8_t*>(diskName);
    uint32_t i = 0;
    uint32_t j = 0;
    for (;;) {
        uint16_t c1 = 0;
        // Runs on past units that fold to 0. It leaves c1 at 0 only when the name is used up, so 0
        // doubles as the end mark and lets a name sort before its own extensions.
        while (c1 == 0 && i < alen) {
            c1 = HfsFoldUnit(a[i++]);
        }
        uint16_t c2 = 0;
        while (c2 == 0 && j < blen) {
            c2 = HfsFoldUnit(base::LoadBe16(b + 2 * j++));
        }
        if (c1 != c2) {
            return c1 < c2 ? -1 : 1;
        }
        // Equal and zero means that both names ended in the same round.
        if (c1 == 0) {
            return 0;
        }
    }
}

// Exact order of the units, without folding or skipping. Only the sign of the answer has a
// meaning, since its size is a difference of units or of lengths.
int CompareHfsNamesBin(const uint16_t* a, uint32_t alen, const void* diskName, uint32_t blen) {
    const auto* b = static_cast<const uint8_t*>(diskName);
    const uint32_t n = std::min(alen, blen);
    for (uint32_t i = 0; i < n; ++i) {
        const uint16_t c = base::LoadBe16(b + 2 * i);
        if (a[i] != c) {
            return int(a[i]) - int(c);
        }
    }
    // The common part is equal, so the shorter name sorts first: lengths 2 and 3 give -1.
    return int(alen) - int(blen);
}

// Turns a name into its stored form: decomposed, with NUL and ':' replaced. At most `capacity`
// units are written, but outLength receives the full count, so after a false answer it tells how
// many units the name needs. HfsToUnicode is the way back.
bool UnicodeToHfs(const uint16_t* source, uint32_t length, uint16_t* target, uint32_t* outLength,
                  uint32_t capacity) {
    uint32_t count = 0;
    auto put = [&](uint16_t c) {
        if (c == 0) {
            // A zero unit would end the name for HfsToUnicode, so it is stored as 0x2400 and
            // turned back there. The swap of ':' and '/' is undone in the same place.
            c = 0x2400;
        } else if (c == ':') {
            c = '/';
        }
        if (count < capacity) {
            target[count] = c;
        }
        // Counts units that found no room too; the return value and outLength depend on that.
        ++count;
    };
    for (uint32_t i = 0; i < length; ++i) {
        const uint16_t c = source[i];
        uint16_t parts[8];
        uint32_t n = 0;
        if (c >= 0xC0 && UnicodeNormalization::UnicodeDecomposeable(c)) {
            if (c >= 0xAC00 && c <= 0xD7A3) {
                // Hangul syllables are split by arithmetic instead of a table: 588 is 21 vowels
                // times 28 trailing forms, and remainder 0 means no trailing consonant. For
                // 0xAC01, s is 1 and the parts are 0x1100, 0x1161 and 0x11A8.
                const uint32_t s = c - 0xAC00u;
                parts[n++] = uint16_t(0x1100 + s / 588);
                parts[n++] = uint16_t(0x1161 + (s % 588) / 28);
                if (s % 28 != 0) {
                    parts[n++] = uint16_t(0x11A7 + s % 28);
                }
            } else {
                n = UnicodeNormalization::UnicodeRecursiveDecompose(c, parts);
            }
        }
        // Either the unit has no decomposition or none was found for it; it is stored as one unit.
        if (n == 0) {
            put(c);
        } else {
            for (uint32_t k = 0; k < n; ++k) {
                put(parts[k]);
            }
        }
    }
    if (outLength != nullptr) {
        *outLength = count;
    }
    // The terminator is written only when there is room. A name that fills the capacity exactly
    // succeeds without one, so callers must go by outLength.
    if (count < capacity) {
        target[count] = 0;
    }
    return count <= capacity;
}

namespace {

// Sorts the marks target[end - run, end) by combining class, stably.
void SortMarks(uint16_t* target, uint32_t end, uint32_t run) {
    // A lone mark is already in order. This also keeps the pointer below from being formed for an
    // empty run.
    if (run < 2) {
        return;
    }
    uint16_t* first = target + end - run;
    for (uint32_t i = 1; i < run; ++i) {
        const uint16_t c = first[i];
        const uint8_t k = UnicodeNormalization::GetCombiningClass(c);
        uint32_t j = i;
        // The strict comparison keeps marks of equal class in their order, which matters because
        // such marks apply in sequence. Classes 230, 220, 230 become 220, 230, 230 with the two
        // 230 marks unswapped.
        while (j > 0 && UnicodeNormalization::GetCombiningClass(first[j - 1]) > k) {
            first[j] = first[j - 1];
            --j;
        }
        first[j] = c;
    }
}

}  // namespace

// Turns a stored name into composed form and undoes the replacements of UnicodeToHfs. It stops at
// the first zero unit, so a stored name that begins with NUL units comes out empty; that is why
// the file-link folder's name is handled apart by its callers. As in the other direction,
// outLength is the full count even when the target is too small.
bool HfsToUnicode(const uint16_t* source, uint32_t length, uint16_t* target, uint32_t* outLength,
                  uint32_t capacity) {
    uint32_t count = 0;
    // Number of combining marks at the end of the output that have not been sorted yet.
    uint32_t run = 0;
    for (uint32_t i = 0; i < length && source[i] != 0; ++i) {
        uint16_t c = source[i];
        // Composition needs the previous unit to be really stored, hence the check of count
        // against capacity: past the capacity target[count - 1] would lie outside the buffer.
        if (count > 0 && count <= capacity && c >= 0x300 &&
            UnicodeNormalization::UnicodeCombinable(c)) {
            const uint16_t last = target[count - 1];
            // Tries to merge the unit with the one written just before it, for marks up to 0x309A
            // and for Hangul vowels and trailing consonants. For example 0x65 followed by 0x301
            // becomes 0xE9.
            const uint16_t composed = (c <= 0x309A || (c >= 0x1161 && c <= 0x11C2))
                                          ? UnicodeNormalization::UnicodeCombine(last, c)
                                          : 0;
            if (composed != 0) {
                // The merged unit takes the place of the last one, so the output steps back by
                // one. If a pending mark was replaced, the run shrinks with it.
                --count;
                if (run > 0) {
                    --run;
                }
                c = composed;
            }
        }
        if (c == 0x2400) {
            c = 0;
        } else if (c == '/') {
            c = ':';
        }
        if (c >= 0x300 && UnicodeNormalization::UnicodeCombinable(c)) {
            ++run;
        } else {
            // A unit that is not a mark closes the run before it, which can now be sorted. Both
            // arguments are clamped because units beyond the capacity were counted but not stored.
            SortMarks(target, std::min(count, capacity), std::min(run, std::min(count, capacity)));
            run = 0;
        }
        if (count < capacity) {
            target[count] = c;
        }
        ++count;
    }
    // Marks at the very end have no following unit to trigger the sort.
    SortMarks(target, std::min(count, capacity), std::min(run, std::min(count, capacity)));
    if (outLength != nullptr) {
        *outLength = count;
    }
    return count <= capacity;
}

uint32_t HfsCjkRepertoire(uint16_t c) {
    // Outside this range of ideographs the bitmap has no entries, so the check also guards the
    // index.
    if (c < 0x4E00 || c > 0x9FAF) {
        return 0;
    }
    const uint32_t k = c - 0x4E00u;
    // Two characters share a byte, the even one in the low half. For c = 0x4E03, k is 3, so the
    // answer is the high half of byte 1.
    return (cjk_bitmap[k / 2] >> ((k & 1) * 4)) & 0xF;
}

// Guesses the text encoding number of a name from the characters it holds. Ideographs and kana
// gather in `set` as possible repertoires, other scripts in `guess`; a non-empty `set` wins at the
// end. `cjk` carries the last clear repertoire from one name to the next, so that an ambiguous
// name can follow its predecessors.
uint32_t PickHfsEncoding(const uint16_t* name, uint32_t length, uint32_t defaultEncoding,
                         uint32_t* cjk, bool accentsTakeDefault) {
    if (length == 0) {
        return 0;
    }
    uint32_t guess = 0;
    uint32_t set = 0;
    auto addJapanese = [&]() {
        // Kana settle on Japanese unless earlier characters have already ruled it out;
        // contradicting evidence is ignored instead of emptying the set.
        if (set == 0 || (set & kJapanese) != 0) {
            set = kJapanese;
        }
    };
    for (uint32_t i = 0; i < length; ++i) {
        const uint16_t c = name[i];
        if (c < 0x80) {
            continue;
        }
        if (c >= 0x4E00 && c <= 0x9FAF) {
            // Each ideograph narrows the candidates to the repertoires that contain it. With set 5
            // and bits 12 the set becomes 4; with no bit in common it stays as it was, so it can't
            // fall back to empty.
            const uint32_t bits = HfsCjkRepertoire(c);
            if (bits != 0) {
                if (set == 0) {
                    set = bits;
                } else if ((set & bits) != 0) {
                    set &= bits;
                }
            }
        } else if (c >= 0x3041 && c <= 0x30FE) {
            addJapanese();
        } else if ((c >= 0xF900 && c <= 0xFA0B) || (c >= 0x1100 && c <= 0x11F9) ||
                   (c >= 0x3131 && c <= 0x318E)) {
            // Hangul decides at once, whatever came before, and is remembered for later names.
            if (cjk != nullptr) {
                *cjk = kKorean;
            }
            return 3;
        } else if (c >= 0x3105 && c <= 0x3129) {
            // Bopomofo speaks for either form of Chinese and narrows an existing set in the same
            // way as ideographs do.
            const uint32_t chinese = kTraditional | kSimplified;
            if (set == 0) {
                set = chinese;
            } else if ((set & chinese) != 0) {
                set &= chinese;
            }
        } else if (c >= 0xFF01 && c <= 0xFFE6) {
            // Full-width forms fit all four repertoires, so they can open a set but don't narrow
            // one.
            if (set == 0) {
                set = kJapanese | kKorean | kTraditional | kSimplified;
            }
        } else if (c >= 0x0300 && c <= 0x0329 && accentsTakeDefault) {
            guess = defaultEncoding;
        } else if (c >= 0x0384 && c <= 0x03CE) {
            // Greek and Cyrillic letters only set a guess, which a later letter of the other
            // script replaces. Hebrew, Arabic and Thai letters below return at once, even when a
            // set of repertoires has been gathered.
            guess = 6;
        } else if (c >= 0x0401 && c <= 0x0491) {
            guess = 7;
        } else if (c >= 0x05B0 && c <= 0x05EA) {
            return 5;
        } else if (c >= 0x060C && c <= 0x06D5) {
            return 4;
        } else if (c >= 0x0E00 && c <= 0x0E5B) {
            // Punctuation and symbols count only while nothing better is known: 126 is the
            // fallback for unplaced characters and may still give way to a more exact guess.
            return 21;
        } else if (guess == 0 || guess == 126) {
            if (c == 0x2010 || c == 0x2014 || c == 0x2015 || c == 0x2016) {
                addJapanese();
                guess = 1;
            } else if (defaultEncoding == 1 && (c == 0xA2 || c == 0xA3 || c == 0xAC)) {
                guess = 1;
            } else if (c == 0x2122 &&
                       (defaultEncoding == 1 || defaultEncoding == 2 || defaultEncoding == 3 ||
                        defaultEncoding == 6 || defaultEncoding == 21 || defaultEncoding == 25)) {
                guess = defaultEncoding;
            } else if (c > 0x2122 && guess == 0) {
                guess = 126;
            }
        }
    }
    // Without CJK characters the guess stands; it is still 0 for a name of plain ASCII.
    if (set == 0) {
        return guess;
    }
    // True when exactly one bit is left, since set - 1 flips the lowest bit and those under it.
    // The repertoire is then certain and is kept for later names.
    if ((set & (set - 1)) == 0) {
        if (cjk != nullptr) {
            *cjk = set;
        }
        return cjk_encoding[set];
    }
    // Several repertoires fit, so the volume's default decides if it is among them. The two
    // Chinese defaults accept the other form when their own is ruled out.
    switch (defaultEncoding) {
        case 1:
            if ((set & kJapanese) != 0) {
                return 1;
            }
            break;
        case 2:
            if ((set & kTraditional) != 0) {
                return 2;
            }
            if ((set & kSimplified) != 0) {
                return 25;
            }
            break;
        case 3:
            if ((set & kKorean) != 0) {
                return 3;
            }
            break;
        case 25:
            if ((set & kSimplified) != 0) {
                return 25;
            }
            if ((set & kTraditional) != 0) {
                return 2;
            }
            break;
        default:
            break;
    }
    // Next comes the repertoire that settled an earlier name, provided this name allows it.
    if (cjk != nullptr && (*cjk & set) != 0) {
        return cjk_encoding[*cjk & 0xF];
    }
    // The earlier choice doesn't fit this name and is forgotten. The table then takes the lowest
    // bit: set 12 gives 2.
    if (cjk != nullptr) {
        *cjk = 0;
    }
    return cjk_encoding[set];
}

// --- catalog lookups ---------------------------------------------------------

namespace {

// The file-link folder as users name it: without its four NUL units.
const char16_t* const kPrivateName = HFSPLUSMETADATAFOLDER + 4;
constexpr uint32_t kPrivateNameLength = kHfsMetadataFolderLength - 4;

// Lengths are in units. They are compared first, so memcmp doesn't read past the shorter name.
bool SameUnits(const uint16_t* a, uint32_t n, const void* b, uint32_t m) {
    return n == m && std::memcmp(a, b, n * 2) == 0;
}

uint32_t Decimal(uint32_t v, uint16_t* out) {
    char digits[12];
    uint32_t n = 0;
    // The digits come out lowest first and are reversed below. The loop runs at least once, so 0
    // gives one digit; a 32-bit value needs at most ten. No terminator is written, the caller uses
    // the returned count.
    do {
        digits[n++] = char('0' + v % 10);
        v /= 10;
    } while (v != 0);
    for (uint32_t i = 0; i < n; ++i) {
        out[i] = uint16_t(digits[n - 1 - i]);
    }
    return n;
}

}  // namespace

// Builds a catalog key from a parent identifier and a name of any kind. An empty name gives the
// short key under which thread records are stored. The limit of 255 units applies after
// decomposition, so a name with many accented letters can be refused although it looked short
// enough.
Result CFileSystemHfs::MakeKey(uint32_t parent, uint8_t kind, const void* name, uint32_t length,
                               HfsCatalogKey* key) {
    std::memset(key, 0, sizeof(*key));
    key->parentID = parent;
    if (length != 0) {
        CUnicodeString text(m_pMM);
        Result r = text.Init(kind, name, length, m_pStrMan, true);
        if (r != api::kOk) {
            return r;
        }
        const uint16_t* units = text.Buffer();
        const uint32_t n = text.Length();
        uint32_t out = 0;
        // The names of the two private folders are copied as stored and bypass UnicodeToHfs, which
        // would turn the leading NUL units into 0x2400 and miss the folder. This holds only
        // directly under the root; elsewhere the same text is an ordinary name.
        if (parent == kHfsRootFolderID && SameUnits(units, n, kPrivateName, kPrivateNameLength)) {
            std::memcpy(key->nodeName.unicode, HFSPLUSMETADATAFOLDER, 2 * kHfsMetadataFolderLength);
            out = kHfsMetadataFolderLength;
        } else if (parent == kHfsRootFolderID &&
                   SameUnits(units, n, HFSPLUS_DIR_METADATA_FOLDER, kHfsDirMetadataFolderLength)) {
            std::memcpy(key->nodeName.unicode, HFSPLUS_DIR_METADATA_FOLDER,
                        2 * kHfsDirMetadataFolderLength);
            out = kHfsDirMetadataFolderLength;
        } else if (!UnicodeToHfs(units, n, key->nodeName.unicode, &out, 255)) {
            return api::kErrNameTooLong;
        }
        key->nodeName.length = uint16_t(out);
    }
    // Counts the parent identifier (4 bytes), the name length (2) and the units, but not the
    // length field itself: three units give 12.
    key->keyLength = uint16_t(6 + 2 * key->nodeName.length);
    return api::kOk;
}

// Reads the file or folder record of one entry. With `key` given, the parent, kind and name
// arguments are not looked at; without it a key is built from them. A missing entry answers
// whatever FindRecord reports, which callers test against kErrNotFound.
Result CFileSystemHfs::ReadCatEntry(uint32_t parent, const HfsCatalogKey* key, uint8_t kind,
                                    const void* name, uint32_t length, HfsCatalogRec* rec,
                                    HfsCatalogKey* keyOut) {
    HfsCatalogKey local;
    if (key == nullptr) {
        Result r = MakeKey(parent, kind, name, length, &local);
        if (r != api::kOk) {
            return r;
        }
        key = &local;
    }
    uint32_t got = 0;
    HfsFindData path;
    Result r = m_pCatalog->FindRecord(key, key->parentID, rec, sizeof(*rec), &got, &path);
    // The path is released before the result is looked at, so the early return below doesn't leave
    // it held.
    m_pCatalog->ClearPath(&path);
    if (r != api::kOk) {
        return r;
    }
    // Type and size must agree, since callers read the whole structure afterwards. A thread record
    // found under the key is an inconsistency here, not an answer.
    if (!((rec->recordType == kHfsFileRecord && got == 248) ||
          (rec->recordType == kHfsFolderRecord && got == 88))) {
        return LogError(api::kErrInconsistent, __LINE__, kSource);
    }
    if (keyOut != nullptr && keyOut != key) {
        std::memcpy(keyOut, key, sizeof(*keyOut));
    }
    return api::kOk;
}

// Builds the key of an entry in the private folders: a prefix chosen by linkKind (0 directory
// target, 1 file target, 2 entry waiting for deletion) and the number in decimal. A four-unit
// prefix and number 25 give six units and a key length of 18. Another linkKind leaves the name
// empty.
void CFileSystemHfs::CreateIndirectNodeName(uint32_t number, uint32_t parent, int linkKind,
                                            HfsCatalogKey* key) {
    std::memset(key, 0, sizeof(*key));
    key->parentID = parent;
    const char* prefix = linkKind == 0   ? HFS_DIRINODE_PREFIX
                         : linkKind == 1 ? HFS_INODE_PREFIX
                         : linkKind == 2 ? HFS_DELETE_PREFIX
                                         : nullptr;
    uint32_t n = 0;
    if (prefix != nullptr) {
        for (; prefix[n] != 0; ++n) {
            key->nodeName.unicode[n] = uint16_t(prefix[n]);
        }
        n += Decimal(number, key->nodeName.unicode + n);
    }
    key->nodeName.length = uint16_t(n);
    key->keyLength = uint16_t(6 + 2 * n);
}

// Finds what a hard link stands for by the number the link carries. Kind 0 is looked up in the
// directory-link folder, the others in the file-link folder.
Result CFileSystemHfs::ReadLinkEntry(uint32_t number, int linkKind, HfsCatalogRec* rec,
                                     HfsCatalogKey* key) {
    const uint32_t parent = linkKind == 0 ? m_dirLinkFolderId : m_fileLinkFolderId;
    // The folder identifier stays 0 until InitPrivateDirs has found or made the folder; then no
    // link can be resolved.
    if (parent == 0) {
        return api::kErrNotFound;
    }
    HfsCatalogKey k;
    CreateIndirectNodeName(number, parent, linkKind, &k);
    Result r = ReadCatEntry(parent, &k, 0, nullptr, 0, rec, key);
    if (r != api::kOk) {
        return r;
    }
    // The name alone is not enough: a directory link must lead to a folder record and a file link
    // to a file record.
    const uint16_t want = linkKind == 0 ? kHfsFolderRecord : kHfsFileRecord;
    return rec->recordType == want ? api::kOk : api::kErrNotFound;
}

// Goes from an identifier to its entry in two lookups: the thread record stored under the
// identifier holds the parent and name, and these form the key of the real record. The thread is
// read into the shared m_scratchRec, so its contents last only until the next call.
Result CFileSystemHfs::GetCatalogRecById(uint32_t id, HfsCatalogRec* rec, HfsCatalogKey* key) {
    HfsCatalogKey thread = {};
    thread.keyLength = 6;
    thread.parentID = id;
    uint32_t got = 0;
    HfsFindData path;
    Result r =
        m_pCatalog->FindRecord(&thread, id, &m_scratchRec, sizeof(m_scratchRec), &got, &path);
    m_pCatalog->ClearPath(&path);
    if (r != api::kOk) {
        return r;
    }
    // The fixed part of a thread record takes 10 bytes; with less the parent and name length below
    // would not be valid.
    if ((m_scratchRec.recordType != kHfsFolderThread &&
         m_scratchRec.recordType != kHfsFileThread) ||
        got < 10) {
        return api::kErrNotFound;
    }
    HfsCatalogKey k = {};
    k.parentID = m_scratchRec.thread.parentID;
    // The stored length is limited by the bytes actually read. A record of 16 bytes yields at most
    // (16 - 10) / 2 = 3 units, whatever it claims.
    const uint32_t n =
        std::min<uint32_t>({m_scratchRec.thread.nodeName.length, 255, (got - 10) / 2});
    std::memcpy(k.nodeName.unicode, m_scratchRec.thread.nodeName.unicode, n * 2);
    k.nodeName.length = uint16_t(n);
    k.keyLength = uint16_t(6 + 2 * n);
    r = ReadCatEntry(k.parentID, &k, 0, nullptr, 0, rec, key);
    // Only clean nodes go: a change in progress stays in the cache.
    m_pCatalog->DropClean();
    return r;
}

// Checks the root folder by its thread and its own record, opens it and takes the volume label
// from its name. It has to run before InitPrivateDirs, which uses m_pRoot as the parent. A catalog
// whose root doesn't fit answers kErrNotRecognised.
Result CFileSystemHfs::OpenCatRoot() {
    HfsCatalogKey thread = {};
    thread.keyLength = 6;
    thread.parentID = kHfsRootFolderID;
    HfsCatalogRec rec;
    uint32_t got = 0;
    HfsFindData path;
    Result r = m_pCatalog->FindRecord(&thread, kHfsRootFolderID, &rec, sizeof(rec), &got, &path);
    m_pCatalog->ClearPath(&path);
    if (r != api::kOk) {
        return r;
    }
    // Unlike other folders the root must have a name, hence more than the 10 fixed bytes.
    if (got <= 10 || rec.recordType != kHfsFolderThread) {
        return api::kErrNotRecognised;
    }
    HfsCatalogKey key = {};
    key.parentID = kHfsRootParentID;
    const uint32_t n = std::min<uint32_t>({rec.thread.nodeName.length, 255, (got - 10) / 2});
    std::memcpy(key.nodeName.unicode, rec.thread.nodeName.unicode, n * 2);
    key.nodeName.length = uint16_t(n);
    key.keyLength = uint16_t(6 + 2 * n);
    HfsCatalogRec root;
    r = m_pCatalog->FindRecord(&key, kHfsRootParentID, &root, sizeof(root), &got, &path);
    m_pCatalog->ClearPath(&path);
    if (r != api::kOk) {
        return r;
    }
    if (got < 88 || root.recordType != kHfsFolderRecord ||
        root.folder.folderID != kHfsRootFolderID) {
        return api::kErrNotRecognised;
    }
    // CreateNode stamps this date on the private folders.
    m_rootCreateDate = root.folder.createDate;
    // On a repeated call the open root is kept and just the label is read anew.
    if (m_pRoot == nullptr) {
        CDirHfs* dir = nullptr;
        r = OpenDirEx(nullptr, &root, &key, &dir);
        if (r != api::kOk) {
            return r;
        }
        m_pRoot = dir;
    }
    // Room for half a block of units, at least 256, and one more for the terminator. With blocks
    // of 4096 bytes that is 2048 units.
    const uint32_t capacity = std::max<uint32_t>(m_vh.blockSize / 2, 256);
    m_pMM->Free(m_pLabel);
    m_pLabel = static_cast<uint16_t*>(m_pMM->Malloc((capacity + 1) * 2, api::kMallocZero));
    if (m_pLabel == nullptr) {
        return api::kErrNoMemory;
    }
    uint32_t length = 0;
    HfsToUnicode(key.nodeName.unicode, n, m_pLabel, &length, capacity);
    // HfsToUnicode reports the full length even when it had to cut, so the value is limited before
    // it serves as an index.
    m_labelLength = std::min(length, capacity);
    m_pLabel[m_labelLength] = 0;
    Trace(8, 4, "Label   : %s", U2A(m_pLabel, m_labelLength, nullptr));
    return api::kOk;
}

// Opens the two private folders of hard links, the one for files first, and creates those that are
// missing on a writable volume. A slot already filled is skipped, so calling it again does no
// harm.
Result CFileSystemHfs::InitPrivateDirs() {
    CDirHfs* root = static_cast<CDirHfs*>(m_pRoot);
    for (int i = 0; i < 2; ++i) {
        CDirHfs** slot = i == 0 ? &m_pFileLinkDir : &m_pDirLinkDir;
        if (*slot != nullptr) {
            continue;
        }
        HfsCatalogRec rec;
        HfsCatalogKey key;
        Result r = i == 0 ? ReadCatEntry(kHfsRootFolderID, nullptr, kNameUtf16, kPrivateName,
                                         kPrivateNameLength, &rec, &key)
                          : ReadCatEntry(kHfsRootFolderID, nullptr, kNameUtf16,
                                         HFSPLUS_DIR_METADATA_FOLDER, kHfsDirMetadataFolderLength,
                                         &rec, &key);
        if (r == api::kOk && rec.recordType != kHfsFolderRecord) {
            return LogError(api::kErrInconsistent, __LINE__, kSource);
        }
        CDirHfs* dir = nullptr;
        if (r == api::kErrNotFound) {
            // A volume that can't be written goes without the folder. Its slot stays null and its
            // identifier 0, which the other methods check before they use it.
            if (m_readOnly || m_pDevice->IsReadOnly()) {
                continue;
            }
            CFSObject* made = nullptr;
            r = i == 0 ? CreateNode(root, kNameUtf16, kPrivateName, kPrivateNameLength, 0x4000, 0,
                                    0, nullptr, &made, nullptr, 0)
                       : CreateNode(root, kNameUtf16, HFSPLUS_DIR_METADATA_FOLDER,
                                    kHfsDirMetadataFolderLength, 0x4200, 0, 0, nullptr, &made,
                                    nullptr, 0);
            if (r != api::kOk) {
                return LogError(r, __LINE__, kSource);
            }
            dir = static_cast<CDirHfs*>(made);
            // The identifier and date below are taken from `rec`, so the record of a new folder is
            // copied into it; on the other path the lookup has filled it.
            std::memcpy(&rec, &dir->Record()->m_rec, sizeof(dir->Record()->m_rec));
        } else if (r != api::kOk) {
            return LogError(r, __LINE__, kSource);
        } else {
            r = OpenDirEx(root, &rec, &key, &dir);
            if (r != api::kOk) {
                return LogError(r, __LINE__, kSource);
            }
        }
        // It stays open for the volume's lifetime, outside the tree of
        // open objects.
        dir->Detach();
        *slot = dir;
        if (i == 0) {
            m_fileLinkFolderId = rec.folder.folderID;
            // Link entries get this creation date in CreateNode and MakeFileLink, so it must be
            // known before the first link is made.
            m_fileLinkFolderDate = rec.folder.createDate;
        } else {
            m_dirLinkFolderId = rec.folder.folderID;
        }
    }
    Trace(8, 4, "FileLinkFolderId %x, DirLinkFolderId %x", m_fileLinkFolderId, m_dirLinkFolderId);
    return api::kOk;
}

// Prepares the private folders and clears leftovers of deleted files. A failure doesn't stop the
// mount: the volume is switched to read-only instead and the answer is still kOk.
Result CFileSystemHfs::InitCatRoot() {
    Result r = InitPrivateDirs();
    if (r != api::kOk && !m_readOnly && !m_pDevice->IsReadOnly()) {
        Trace(2, 0, "Failed to open/create private system directories. Use volume for read-only");
        m_readOnly = true;
    }
    if (m_readOnly || m_pDevice->IsReadOnly()) {
        return api::kOk;
    }
    // Runs after InitPrivateDirs because orphans lie in the file-link folder and are removed
    // through its open object.
    RemoveOrphans();
    Flush(true);
    return api::kOk;
}

// Tells which root entries belong to the file system itself. Identifiers below the first user one
// are covered at once, including 0, so the members that are still 0 can't hide a user's file.
bool CFileSystemHfs::IsHiddenInRoot(uint32_t id) const {
    return id < kHfsFirstUserID ||
           (id != 0 && (id == m_fileLinkFolderId || id == m_dirLinkFolderId ||
                        id == m_journalFileId || id == m_journalInfoFileId));
}

// Fills the information record from a catalog record and returns false for a record that is
// neither file nor folder. For a hard link the name comes from the link and nearly everything else
// from its target, found through ReadLinkEntry. Bit 0 of `flags` asks for the name, bit 1 for the
// sizes of the resource fork instead of the data fork.
bool CFileSystemHfs::TranslateCatalogToFileInfo(const HfsCatalogRec* rec, const HfsCatalogKey* key,
                                                uint32_t parent, uint32_t flags, FileInfo* info) {
    std::memset(info, 0, sizeof(*info));
    uint32_t attributes = 0xC000000;
    const HfsCatalogRec* src = rec;
    HfsCatalogRec target;
    bool linked = false;
    uint32_t linkId = 0;
    if (rec->recordType == kHfsFileRecord) {
        const HfsCatalogFile& f = rec->file;
        if (f.fileType == kHfsSymLinkType && f.fileCreator == kHfsSymLinkCreator) {
            attributes = 0xC000400;
        } else if (f.fileType == kHfsHardLinkType && f.fileCreator == kHfsPlusCreator) {
            // If the target can't be read, `src` stays on the link record itself, so a broken link
            // is still shown with its own data.
            if (ReadLinkEntry(f.bsdInfo.special, 1, &target, nullptr) == api::kOk) {
                src = &target;
                linked = true;
                linkId = f.bsdInfo.special;
            }
        } else if ((f.flags & kHfsHasLinkChain) != 0 && f.fileType == kHfsDirLinkType &&
                   f.fileCreator == kHfsDirLinkCreator && parent != m_fileLinkFolderId) {
            // Set before the target is read: a directory link keeps the directory bit even when
            // its target is missing.
            attributes = 0xC000010;
            if (ReadLinkEntry(f.bsdInfo.special, 0, &target, nullptr) == api::kOk) {
                src = &target;
                linked = true;
                linkId = f.bsdInfo.special;
            }
        }
    } else if (rec->recordType != kHfsFolderRecord) {
        return false;
    }
    if (src->recordType == kHfsFolderRecord) {
        const HfsCatalogFolder& d = src->folder;
        attributes = 0xC400010;
        info->driverValue32[0] = d.valence;
        if ((d.flags & kHfsHasFolderCount) != 0) {
            attributes |= 0x1000000;
            info->driverValue32[1] = d.folderCount;
        }
        const uint32_t id = d.folderID;
        if (id != 0 && (id == m_fileLinkFolderId || id == m_dirLinkFolderId)) {
            attributes |= 0x6;
        }
    }
    if ((flags & 1) != 0 && key != nullptr) {
        const uint32_t id = src->recordType == kHfsFolderRecord ? src->folder.folderID : 0;
        auto* name = reinterpret_cast<uint16_t*>(info->name);
        uint32_t length = 0;
        // The private folders are recognised by identifier and given the names MakeKey accepts, so
        // a listed name can be used to open the folder again.
        if (id != 0 && id == m_fileLinkFolderId) {
            std::memcpy(name, kPrivateName, 2 * kPrivateNameLength);
            length = kPrivateNameLength;
        } else if (id != 0 && id == m_dirLinkFolderId) {
            std::memcpy(name, HFSPLUS_DIR_METADATA_FOLDER, 2 * kHfsDirMetadataFolderLength);
            length = kHfsDirMetadataFolderLength;
        } else {
            // The name field has 514 bytes: 256 units of two bytes and the zero unit written
            // below.
            HfsToUnicode(key->nodeName.unicode, std::min<uint32_t>(key->nodeName.length, 255), name,
                         &length, 256);
            length = std::min<uint32_t>(length, 256);
        }
        name[length] = 0;
        info->nameLength = uint16_t(length);
    }
    const bool folder = src->recordType == kHfsFolderRecord;
    const HfsBSDInfo& bsd = folder ? src->folder.bsdInfo : src->file.bsdInfo;
    const uint32_t ownId =
        rec->recordType == kHfsFolderRecord ? rec->folder.folderID : rec->file.fileID;
    // A link reports the number of its target, not its own file identifier. Several links to one
    // file thus share an objectId, and callers can tell that they are the same object.
    info->objectId = linked ? linkId : ownId;
    info->links = uint16_t(bsd.special);
    // A record that carries no link count is shown with one link.
    if (info->links == 0) {
        info->links = 1;
    }
    attributes |= 0x20000000;
    if (!folder) {
        const HfsFork& fork = (flags & 2) != 0 ? src->file.resourceFork : src->file.dataFork;
        // Widened before the shift, since large forks exceed 32 bits. Three blocks with a shift of
        // 12 make 12288 bytes.
        info->allocatedSize = uint64_t(fork.totalBlocks) << m_blockShift;
        info->dataSize = fork.logicalSize;
        info->driverValue64[0] = fork.logicalSize;
        if ((src->file.flags & kHfsFileLocked) != 0) {
            attributes |= 1;
        }
    }
    // 0x92 is octal 222, the write permission of owner, group and others. With none of them set
    // the entry is shown as read-only, as a locked file is.
    if ((bsd.fileMode & 0x92) == 0) {
        attributes |= 1;
    }
    attributes |= 0x80000000;
    info->attributes = attributes;
    info->attributes2 = uint32_t(bsd.adminFlags) << 16 | bsd.ownerFlags;
    info->uid = bsd.ownerID;
    info->gid = bsd.groupID;
    info->mode = bsd.fileMode;
    info->device = bsd.special;
    // Reads the dates as an array, which relies on the four fields lying one after another:
    // creation, content change, attribute change, access.
    const uint32_t* dates = folder ? &src->folder.createDate : &src->file.createDate;
    info->creationTime = HfsTimeToFileTime(dates[0]);
    info->writeTime = HfsTimeToFileTime(dates[1]);
    info->changeTime = HfsTimeToFileTime(dates[2]);
    info->accessTime = HfsTimeToFileTime(dates[3]);
    info->altNameLength = 0;
    info->nameKind = kNameUtf16;
    return true;
}

// Counts the entries directly inside a folder, or just finds out whether there are any. The thread
// record has an empty name and so sorts before the folder's entries; from there the walk steps
// through the leaves until the parent identifier changes. Each output may be null.
Result CFileSystemHfs::GetSubDirAndFilesCount(uint32_t folder, bool* empty, uint64_t* folders,
                                              uint64_t* files) {
    if (empty != nullptr) {
        *empty = true;
    }
    if (folders != nullptr) {
        *folders = 0;
    }
    if (files != nullptr) {
        *files = 0;
    }
    HfsCatalogKey thread = {};
    thread.keyLength = 6;
    thread.parentID = folder;
    HfsFindData path;
    HfsCatalogRec rec;
    uint32_t got = 0;
    Result r = m_pCatalog->FindRecord(&thread, folder, &rec, sizeof(rec), &got, &path);
    if (r == api::kOk && rec.recordType == kHfsFolderThread) {
        for (;;) {
            HfsCatalogKey key;
            uint32_t keyLength = 0;
            r = m_pCatalog->IncPos(1, &rec, sizeof(rec), &got, &key, sizeof(key), &keyLength,
                                   &path);
            if (r != api::kOk) {
                break;
            }
            if (key.parentID != folder) {
                break;
            }
            // 516 is 6 plus 255 units of two bytes, the longest key a name can give.
            if (key.keyLength < 6 || key.keyLength > 516 || key.nodeName.length > 255) {
                r = LogError(api::kErrInconsistent, __LINE__, kSource);
                break;
            }
            if (rec.recordType == kHfsFolderRecord) {
                if (folders != nullptr) {
                    ++*folders;
                }
            } else if (rec.recordType == kHfsFileRecord) {
                if (files != nullptr) {
                    ++*files;
                }
            } else {
                break;
            }
            if (empty != nullptr) {
                *empty = false;
            }
            // When just emptiness is asked for, the first entry settles it.
            if (folders == nullptr && files == nullptr) {
                break;
            }
        }
    }
    m_pCatalog->ClearPath(&path);
    // Reaching the end of the tree ends the walk normally. A folder without a thread record
    // likewise answers kOk with nothing counted.
    return r == api::kErrNotFound ? api::kOk : r;
}

// Writes the label in the wanted name kind, cut to capacity - 1 units and terminated. The capacity
// counts units, not bytes. A failed conversion gives an empty label, still with kOk.
Result CFileSystemHfs::GetLabel(uint8_t kind, void* target, uint32_t capacity) {
    const uint32_t unit = NameUnitSize(kind);
    if (unit == 0 || target == nullptr || capacity == 0) {
        return api::kErrInvalid;
    }
    uint64_t n = 0;
    if (m_labelLength != 0 && m_pStrMan != nullptr) {
        if (m_pStrMan->Convert(kNameUtf16, m_pLabel, m_labelLength, kind, target, capacity - 1,
                               &n) != 0) {
            n = 0;
        }
    }
    n = std::min<uint64_t>(n, capacity - 1);
    if (unit == 1) {
        static_cast<uint8_t*>(target)[n] = 0;
    } else {
        static_cast<uint16_t*>(target)[n] = 0;
    }
    return api::kOk;
}

// --- identifiers and records --------------------------------------------------

namespace {

// A file link is an ordinary file record marked by its type and creator codes.
bool IsFileLinkRec(const HfsCatalogRec& rec) {
    return rec.recordType == kHfsFileRecord && rec.file.fileType == kHfsHardLinkType &&
           rec.file.fileCreator == kHfsPlusCreator;
}

// A directory link is stored as a file record too, but needs the chain flag besides its codes.
// RecordSize and RecordId therefore treat it as a file.
bool IsDirLinkRec(const HfsCatalogRec& rec) {
    return rec.recordType == kHfsFileRecord && (rec.file.flags & kHfsHasLinkChain) != 0 &&
           rec.file.fileType == kHfsDirLinkType && rec.file.fileCreator == kHfsDirLinkCreator;
}

uint32_t RecordSize(const HfsCatalogRec& rec) {
    return rec.recordType == kHfsFileRecord ? 248 : 88;
}

// For a link this is the identifier of the link entry; the target has its own.
uint32_t RecordId(const HfsCatalogRec& rec) {
    return rec.recordType == kHfsFolderRecord ? rec.folder.folderID : rec.file.fileID;
}

// The engine's form of a key's name.
uint32_t EngineName(const HfsCatalogKey& key, uint16_t* out) {
    // Writes at most 256 units and no terminator. The callers pass arrays of 260 and use the
    // returned count.
    uint32_t length = 0;
    HfsToUnicode(key.nodeName.unicode, std::min<uint32_t>(key.nodeName.length, 255), out, &length,
                 256);
    return std::min<uint32_t>(length, 256);
}

// A thread record is the way back from an identifier to its entry: it repeats the parent and name
// of `key`. Just the used part is stored, so three units give a size of 16. Rename has to replace
// it whenever either changes.
void ThreadFor(const HfsCatalogKey& key, bool folder, HfsCatalogThread* thread, uint32_t* size) {
    std::memset(thread, 0, sizeof(*thread));
    thread->recordType = folder ? kHfsFolderThread : kHfsFileThread;
    thread->parentID = key.parentID;
    thread->nodeName.length = key.nodeName.length;
    std::memcpy(thread->nodeName.unicode, key.nodeName.unicode, key.nodeName.length * 2u);
    *size = 10 + 2u * key.nodeName.length;
}

}  // namespace

// Hands out the next free identifier from the counter in the volume header. A candidate counts as
// taken when a thread record exists under it.
Result CFileSystemHfs::GetNewId(uint32_t* id) {
    uint32_t tries = 0;
    bool traced = false;
    for (;;) {
        uint32_t candidate = m_vh.nextCatalogID;
        // The counter has wrapped or was never set above the reserved range. The header remembers
        // that identifiers are being reused, which changes how collisions are treated below.
        if (candidate < kHfsFirstUserID) {
            Trace(2, 0, "Ids overlapped");
            m_vh.attributes |= kHfsVolIdsReused;
            m_headerChanged |= kHdrAttributes;
            candidate = kHfsFirstUserID;
        }
        HfsCatalogKey thread = {};
        thread.keyLength = 6;
        thread.parentID = candidate;
        HfsFindData path;
        bool found = false;
        Result r = m_pCatalog->FindEntry(&thread, candidate, &path, &found, nullptr, nullptr,
                                         nullptr, nullptr);
        m_pCatalog->ClearPath(&path);
        if (r != api::kOk) {
            return LogError(r, __LINE__, kSource);
        }
        uint32_t next = candidate + 1;
        // Catches the overflow of the addition: 0xFFFFFFFF + 1 is 0, and counting goes on from the
        // first user identifier.
        if (next < kHfsFirstUserID) {
            Trace(2, 0, "Ids overlapped");
            m_vh.attributes |= kHfsVolIdsReused;
            next = kHfsFirstUserID;
        }
        // Stored on a collision as well; the next round reads it back, and without this it would
        // test the same candidate again.
        m_vh.nextCatalogID = next;
        m_headerChanged |= kHdrAttributes;
        if (!found) {
            *id = candidate;
            return api::kOk;
        }
        // After a wrap, used identifiers are expected and the search simply goes on. Without one
        // the counter should point past all of them, so 256 collisions in a row are taken as
        // damage.
        if ((m_vh.attributes & kHfsVolIdsReused) == 0) {
            if (!traced) {
                Trace(2, 0, "Minor inconsistency found: r=%x is already in use", candidate);
                traced = true;
            }
            if (++tries >= 256) {
                return LogError(api::kErrExists, __LINE__, kSource);
            }
        }
    }
}

// Writes a changed record over the stored one. The entry must exist with the same type and size,
// because the record is replaced in place; this method can't rename or turn a file into a folder.
Result CFileSystemHfs::UpdateCatEntry(uint32_t parent, const HfsCatalogKey* key, uint8_t kind,
                                      const void* name, uint32_t length, const HfsCatalogRec* rec) {
    HfsCatalogKey local;
    if (key == nullptr) {
        Result r = MakeKey(parent, kind, name, length, &local);
        if (r != api::kOk) {
            return r;
        }
        key = &local;
    }
    HfsCatalogRec stored;
    uint32_t got = sizeof(stored);
    HfsFindData path;
    bool found = false;
    Result r =
        m_pCatalog->FindEntry(key, key->parentID, &path, &found, &stored, &got, nullptr, nullptr);
    if (r == api::kOk && !found) {
        r = api::kErrNotFound;
    }
    if (r != api::kOk) {
        m_pCatalog->ClearPath(&path);
        Trace(2, 0, "Failed to read %x: \"%.*s\"", key->parentID, 255,
              U2A(key->nodeName.unicode, key->nodeName.length, nullptr));
        return r;
    }
    const uint32_t size = RecordSize(*rec);
    if (stored.recordType != rec->recordType || got != size) {
        m_pCatalog->ClearPath(&path);
        return LogError(api::kErrInconsistent, __LINE__, kSource);
    }
    // An unchanged record costs no transaction and dirties no node.
    if (std::memcmp(&stored, rec, size) == 0) {
        m_pCatalog->ClearPath(&path);
        return api::kOk;
    }
    StartTransaction();
    // Uses the path that FindEntry left, so that must not be cleared earlier. The null key leaves
    // the stored key as it is.
    r = m_pCatalog->UpdateKeyAndRecord(nullptr, rec, &path);
    m_pCatalog->ClearPath(&path);
    if (r != api::kOk) {
        LogError(r, __LINE__, kSource);
    }
    return FinishTransaction(r);
}

// Notes in the volume header that an encoding is in use. The map has 64 bits, so the higher
// numbers 152 and 140 have places of their own at 48 and 49; others above 63, such as 126, are not
// recorded.
Result CFileSystemHfs::SetEncodingBit(uint32_t encoding) {
    uint32_t bit = 64;
    if (encoding == 152) {
        bit = 48;
    } else if (encoding == 140) {
        bit = 49;
    } else if (encoding <= 63) {
        bit = encoding;
    }
    if (bit < 64 && (m_vh.encodingsBitmap & (uint64_t{1} << bit)) == 0) {
        m_vh.encodingsBitmap |= uint64_t{1} << bit;
        m_headerChanged |= kHdrAttributes;
    }
    return api::kOk;
}

// Rename and Unlink refuse these identifiers: the reserved ones, the private folders and the
// journal's files.
bool CFileSystemHfs::IsProtectedId(uint32_t id) const {
    return id < kHfsFirstUserID ||
           (id != 0 && (id == m_fileLinkFolderId || id == m_dirLinkFolderId ||
                        id == m_journalInfoFileId || id == m_journalFileId));
}

// --- creation -------------------------------------------------------------------

Result CFileSystemHfs::ChainNeighbour(uint32_t id, bool setPrev, uint32_t value,
                                      CFileHfsRecord* owner) {
    // In link entries ownerID holds the previous link of the chain and groupID the next one.
    // Identifier 0 marks an end of the chain, so there is no neighbour to change and callers need
    // not test for it.
    if (id == 0) {
        return api::kOk;
    }
    CHfsRecord* loaded = owner != nullptr ? owner->FindLink(id) : nullptr;
    // A link loaded in memory is changed there and marked. Writing to the catalog alone would be
    // undone when the loaded copy is flushed later.
    if (loaded != nullptr) {
        uint32_t& field =
            setPrev ? loaded->m_rec.file.bsdInfo.ownerID : loaded->m_rec.file.bsdInfo.groupID;
        Trace(16, 6, "%x(mem): new %s link %x instead of %x", id, setPrev ? "prev" : "next", value,
              field);
        field = value;
        loaded->m_changed = true;
        if (owner != nullptr) {
            owner->MarkChanged();
        }
        return api::kOk;
    }
    HfsCatalogRec rec;
    HfsCatalogKey key;
    Result r = GetCatalogRecById(id, &rec, &key);
    if (r != api::kOk) {
        return LogError(r, __LINE__, kSource);
    }
    // Without the chain flag the two fields would be a real owner and group and must not be
    // overwritten.
    if (rec.recordType != kHfsFileRecord || (rec.file.flags & kHfsHasLinkChain) == 0) {
        return LogError(api::kErrInconsistent, __LINE__, kSource);
    }
    uint32_t& field = setPrev ? rec.file.bsdInfo.ownerID : rec.file.bsdInfo.groupID;
    Trace(16, 6, "%x: new %s link %x instead of %x", id, setPrev ? "prev" : "next", value, field);
    field = value;
    return UpdateCatEntry(key.parentID, &key, 0, nullptr, 0, &rec);
}

// Turns a plain file into the target of a chain. The file moves to the file-link folder under a
// numbered name, a new entry under the old name becomes the first link, and the open object is
// made to stand for that link. It runs inside CreateNode's transaction; CreateNode then sets the
// link count.
Result CFileSystemHfs::MakeFileLink(CFileHfs* file, uint32_t newId, uint32_t* number,
                                    uint32_t* firstLink) {
    CFileHfsRecord* target = file->Record();
    // The target's name in the file-link folder.
    uint32_t n = target->Id();
    // The file's own identifier is tried first as the number. If that name is taken, numbers come
    // from m_nextTarget, which keeps counting over later calls.
    for (uint32_t tries = 0;; ++tries) {
        HfsCatalogRec probe;
        HfsCatalogKey key;
        Result r = ReadLinkEntry(n, 1, &probe, &key);
        if (r == api::kErrNotFound) {
            break;
        }
        // kErrInconsistent means that something unexpected lies under that name, so the number is
        // as good as taken.
        if (r != api::kOk && r != api::kErrInconsistent) {
            return LogError(r, __LINE__, kSource);
        }
        if (m_nextTarget == 0) {
            // The seed grows by one every 2^22 units of 100 ns, about 0.42 s, and is at least 100,
            // which keeps it from being 0 and seeded again.
            m_nextTarget = uint32_t(
                ((uint64_t(m_pTime != nullptr ? m_pTime->Time() : 0) >> 22) & 0x3FFFFFFF) + 100);
        }
        n = m_nextTarget++;
        if (tries > 1024) {
            return LogError(api::kErrExists, __LINE__, kSource);
        }
    }
    HfsCatalogKey inode;
    CreateIndirectNodeName(n, m_fileLinkFolderId, 1, &inode);
    if (inode.nodeName.length >= 17) {
        return LogError(api::kErrInvalid, __LINE__, kSource);
    }
    // The file's parent directory, opened by identifier when it is not.
    const uint32_t parentId = target->m_pKey->parentID;
    CDirHfs* parent = static_cast<CDirHfs*>(file->GetParent());
    CFSObject* opened = nullptr;
    // The open object may have no parent or hang under another folder than its catalog entry does;
    // both steps below need the folder that really holds the entry.
    if (parent == nullptr || parent->FolderId() != parentId) {
        Result r = OpenByID(parentId, &opened, false);
        if (r != api::kOk) {
            return LogError(r, __LINE__, kSource);
        }
        if (!opened->IsDir()) {
            opened->Destroy();
            return LogError(api::kErrInvalid, __LINE__, kSource);
        }
        parent = static_cast<CDirHfs*>(opened);
    }
    uint16_t oldName[260];
    // Taken before Rename, which gives the record its new key; afterwards the old name could no
    // longer be read from it. The same goes for openParent, as Rename moves the object in the
    // tree.
    const uint32_t oldLength = EngineName(*target->m_pKey, oldName);
    CDir* openParent = file->GetParent();
    Result r = Rename(parent, kNameUtf16, oldName, oldLength, file, m_pFileLinkDir,
                      inode.nodeName.unicode, inode.nodeName.length, false);
    CFileHfs* plain = nullptr;
    if (r == api::kOk) {
        CFSObject* made = nullptr;
        const HfsBSDInfo& bsd = target->m_rec.file.bsdInfo;
        // Has to follow Rename, because CreateNode refuses a name that still exists. With no link
        // target passed it makes a plain file and doesn't come back here.
        r = CreateNode(parent, kNameUtf16, oldName, oldLength, bsd.fileMode, bsd.ownerID,
                       bsd.groupID, nullptr, &made, nullptr, 0);
        plain = static_cast<CFileHfs*>(made);
    }
    if (r == api::kOk) {
        // The plain file becomes the first link of the chain.
        CFileHfsRecord* link = plain->Record();
        HfsCatalogFile& f = link->m_rec.file;
        f.fileType = kHfsHardLinkType;
        f.fileCreator = kHfsPlusCreator;
        f.createDate = m_fileLinkFolderDate;
        f.bsdInfo.special = n;
        f.finderFlags |= 0x0100;
        f.flags |= kHfsHasLinkChain;
        // Start of the chain: no previous link, and the entry CreateNode is about to insert as
        // `newId` comes next.
        f.bsdInfo.ownerID = 0;
        f.bsdInfo.groupID = newId;
        link->MarkChanged();
        // Written out now, since the object that holds the changes is destroyed right after.
        r = link->Flush(false);
        *firstLink = link->Id();
    }
    if (plain != nullptr) {
        // The record of the new file is not kept open.
        plain->Detach();
        plain->Destroy();
    }
    if (r == api::kOk) {
        // The open object now stands for the first link, back in its folder.
        HfsCatalogFile& t = target->m_rec.file;
        t.flags |= kHfsHasLinkChain;
        // In a target record reserved1 holds the identifier of the first link; Unlink and
        // CreateNode find the chain through it.
        t.reserved1 = *firstLink;
        t.attributeModDate = NowHfs();
        target->MarkChanged();
        file->Detach();
        if (openParent != nullptr) {
            static_cast<CDir*>(openParent)->Relink(file);
            file->SetName(kNameUtf16, oldName, oldLength);
        }
        // The object keeps the target's record but answers for the link entry, in the folder where
        // it was opened.
        file->m_ownId = *firstLink;
        file->m_linkParent = parentId;
        *number = n;
    }
    if (opened != nullptr) {
        opened->Destroy();
    }
    return r == api::kOk ? r : LogError(r, __LINE__, kSource);
}

// Creates a file, folder, symbolic link, device entry or, with `linkTo`, a hard link. Checks that
// need no change come first; then, in one transaction, come the identifier, the link chain, the
// thread record, the entry and the parent's counters. `out` is set to null on entry and receives
// the object only on success.
Result CFileSystemHfs::CreateNode(CDirHfs* parent, uint8_t kind, const void* name, uint32_t length,
                                  uint16_t mode, uint32_t owner, uint32_t group, CFileHfs* linkTo,
                                  CFSObject** out, const void* data, uint32_t dataLength) {
    if (out != nullptr) {
        *out = nullptr;
    }
    if (m_readOnly) {
        return api::kErrReadOnly;
    }
    if (parent == nullptr || parent->Record() == nullptr || !parent->Record()->IsFolder()) {
        return LogError(api::kErrInvalid, __LINE__, kSource);
    }
    const uint32_t parentId = parent->FolderId();
    HfsCatalogKey key;
    Result r = MakeKey(parentId, kind, name, length, &key);
    if (r != api::kOk) {
        return r;
    }
    {
        HfsCatalogRec existing;
        r = ReadCatEntry(parentId, &key, 0, nullptr, 0, &existing, nullptr);
        if (r == api::kOk) {
            return api::kErrExists;
        }
        if (r != api::kErrNotFound) {
            return LogError(r, __LINE__, kSource);
        }
    }
    // The mode's type bits alone decide between folder and file.
    const bool folder = (mode & kModeTypeMask) == kModeDir;
    const bool inRoot = parentId == kHfsRootFolderID;
    const bool fileLinkFolder =
        inRoot && SameUnits(key.nodeName.unicode, key.nodeName.length, HFSPLUSMETADATAFOLDER,
                            kHfsMetadataFolderLength);
    const bool dirLinkFolder =
        inRoot && SameUnits(key.nodeName.unicode, key.nodeName.length, HFSPLUS_DIR_METADATA_FOLDER,
                            kHfsDirMetadataFolderLength);
    const uint32_t date = fileLinkFolder || dirLinkFolder ? m_rootCreateDate : NowHfs();
    StartTransaction();
    BTReserve reserve;
    uint32_t id = 0;
    uint32_t number = 0;
    uint32_t prevLink = 0;
    uint32_t nextLink = 0;
    CFileHfsRecord* target = nullptr;
    CFSObject* object = nullptr;
    // After StartTransaction every early exit goes through here, so that the object, the reserve
    // and the transaction are all closed. FinishTransaction receives the error code.
    auto fail = [&](Result code, int line) {
        if (object != nullptr) {
            object->Destroy();
            if (out != nullptr) {
                *out = nullptr;
            }
        }
        m_pCatalog->EndReserve(&reserve);
        LogError(code, line, kSource);
        return FinishTransaction(code);
    };
    // Taken before the link work, because the neighbours in the chain must already name the new
    // entry.
    r = GetNewId(&id);
    if (r != api::kOk) {
        return fail(r, __LINE__);
    }
    if (linkTo != nullptr) {
        target = linkTo->Record();
        const uint16_t tmode = target->IsFolder() ? kModeDir : target->m_rec.file.bsdInfo.fileMode;
        // The mask drops bit 0x4000, so one test matches both character (0x2000) and block devices
        // (0x6000).
        if ((tmode & 0xB000) == 0x2000) {
            Trace(2, 0, "Can't create hardlink for blocks and character devices");
            return fail(api::kErrNotSupported, __LINE__);
        }
        if (target->IsFolder() || (tmode & kModeTypeMask) == kModeDir) {
            Trace(2, 0, "Can't create hardlink for directory: not implemented");
            return fail(api::kErrNotSupported, __LINE__);
        }
        HfsCatalogFile& t = target->m_rec.file;
        // A chain exists only if the flag is set and the first link is known; otherwise the file
        // counts as having a single name.
        const bool linked = (t.flags & kHfsHasLinkChain) != 0 && t.reserved1 != 0;
        const uint32_t links = linked ? t.bsdInfo.special : 1;
        if (links >= 0x7FFF) {
            Trace(2, 0, "Can't create hardlink for file: too many links (%u)", links);
            return fail(api::kErrTooManyLinks, __LINE__);
        }
        if (m_fileLinkFolderId == 0 || m_pFileLinkDir == nullptr) {
            return fail(api::kErrInvalid, __LINE__);
        }
        r = m_pCatalog->ReserveSpace(0x10006, &reserve);
        if (r != api::kOk) {
            return fail(r, __LINE__);
        }
        if (!linked) {
            uint32_t first = 0;
            r = MakeFileLink(linkTo, id, &number, &first);
            if (r != api::kOk) {
                return fail(r, __LINE__);
            }
            prevLink = first;
            nextLink = 0;
            // The old name and the new one.
            t.bsdInfo.special = 2;
        } else {
            // The new link heads the chain.
            const uint32_t head = t.reserved1;
            HfsCatalogRec first;
            HfsCatalogKey firstKey;
            CHfsRecord* loaded = target->FindLink(head);
            if (loaded != nullptr) {
                // The head link carries the target's number. The loaded copy is preferred, as it
                // may be newer than the one in the catalog.
                number = loaded->m_rec.file.bsdInfo.special;
            } else {
                r = GetCatalogRecById(head, &first, &firstKey);
                if (r != api::kOk) {
                    return fail(r, __LINE__);
                }
                number = first.file.bsdInfo.special;
            }
            // For a chain 40, 35 and new identifier 50, link 40 gets 50 as its previous link, the
            // target's first link becomes 50, and the new entry has previous 0 and next 40.
            r = ChainNeighbour(head, true, id, target);
            if (r != api::kOk) {
                return fail(r, __LINE__);
            }
            prevLink = 0;
            nextLink = head;
            t.reserved1 = id;
            t.bsdInfo.special = links + 1;
        }
        target->MarkChanged();
        r = target->Flush(false);
        if (r != api::kOk) {
            return fail(r, __LINE__);
        }
    } else {
        r = m_pCatalog->ReserveSpace(2, &reserve);
        if (r != api::kOk) {
            return fail(r, __LINE__);
        }
    }
    uint16_t units[260];
    const uint32_t unitCount = EngineName(key, units);
    // m_cjkSet is passed in and updated, so names with ambiguous ideographs follow the names
    // handled before them.
    const uint32_t encoding =
        PickHfsEncoding(units, unitCount, m_defaultEncoding, &m_cjkSet, false);
    SetEncodingBit(encoding);
    HfsCatalogKey threadKey = {};
    threadKey.keyLength = 6;
    threadKey.parentID = id;
    HfsCatalogThread thread;
    uint32_t threadSize = 0;
    ThreadFor(key, folder, &thread, &threadSize);
    // The thread goes in before the entry. If inserting the entry then fails, the thread is
    // deleted again, so that no identifier leads to a name that doesn't exist.
    r = m_pCatalog->InsertRecord(&threadKey, id, &thread, threadSize);
    if (r != api::kOk) {
        return fail(r, __LINE__);
    }
    Trace(16, 6, "Create%s \"%s\": in dir r=%x, r=%x, m=%o", folder ? "Dir" : "File",
          U2A(units, unitCount, nullptr), parentId, id, unsigned(mode));
    const HfsCatalogFolder& p = parent->Record()->m_rec.folder;
    HfsCatalogRec rec;
    std::memset(&rec, 0, sizeof(rec));
    if (folder) {
        HfsCatalogFolder& d = rec.folder;
        d.recordType = kHfsFolderRecord;
        // A new folder keeps a count of its subfolders only if its parent does.
        d.flags = (p.flags & kHfsHasFolderCount) != 0 ? kHfsHasFolderCount : 0;
        d.folderID = id;
        d.createDate = d.contentModDate = d.attributeModDate = d.accessDate = date;
        d.textEncoding = encoding;
        d.bsdInfo.adminFlags = p.bsdInfo.adminFlags;
        d.bsdInfo.ownerFlags = dirLinkFolder ? 2 : p.bsdInfo.ownerFlags;
        d.bsdInfo.ownerID = owner;
        d.bsdInfo.groupID = group;
        d.bsdInfo.fileMode = mode;
        d.bsdInfo.special = 1;
        if (fileLinkFolder || dirLinkFolder) {
            d.userInfo[4] = 0x5000;
        }
    } else {
        HfsCatalogFile& f = rec.file;
        f.recordType = kHfsFileRecord;
        f.flags = 0x0002;
        f.fileID = id;
        f.createDate = f.contentModDate = f.attributeModDate = f.accessDate = date;
        f.textEncoding = encoding;
        f.bsdInfo.adminFlags = p.bsdInfo.adminFlags;
        f.bsdInfo.ownerFlags = p.bsdInfo.ownerFlags;
        f.bsdInfo.fileMode = mode;
        f.bsdInfo.special = 1;
        if (target != nullptr) {
            f.fileType = kHfsHardLinkType;
            f.fileCreator = kHfsPlusCreator;
            f.createDate = m_fileLinkFolderDate;
            f.bsdInfo.special = number;
            // In a link these two fields are the neighbours in the chain, not an owner and group;
            // those stay with the target.
            f.bsdInfo.ownerID = prevLink;
            f.bsdInfo.groupID = nextLink;
            f.bsdInfo.fileMode = target->m_rec.file.bsdInfo.fileMode;
            f.finderFlags |= 0x0100;
            f.flags |= kHfsHasLinkChain;
        } else {
            f.bsdInfo.ownerID = owner;
            f.bsdInfo.groupID = group;
            // For character and block devices the first four bytes of `data` are the device
            // number, and `special` holds it in place of the link count.
            if ((mode & 0xB000) == 0x2000 && data != nullptr && dataLength >= 4) {
                std::memcpy(&f.bsdInfo.special, data, 4);
            }
            if ((mode & kModeTypeMask) == kModeSymLink) {
                f.fileType = kHfsSymLinkType;
                f.fileCreator = kHfsSymLinkCreator;
            }
        }
    }
    r = m_pCatalog->InsertRecord(&key, parentId, &rec, RecordSize(rec));
    if (r != api::kOk) {
        if (m_pCatalog->DeleteRecord(&threadKey, id, false) != api::kOk) {
            Trace(2, 0, " Failed to delete thread record");
        }
        return fail(r, __LINE__);
    }
    if (folder) {
        ++m_vh.folderCount;
    } else {
        ++m_vh.fileCount;
    }
    m_headerChanged |= kHdrAttributes;
    // The text of a symbolic link is stored as file data, so the new file has to be opened for
    // writing even if the caller didn't ask for the object.
    const bool symlink =
        !folder && target == nullptr && (mode & kModeTypeMask) == kModeSymLink && data != nullptr;
    if (out != nullptr || symlink) {
        if (folder) {
            CDirHfs* dir = nullptr;
            r = OpenDirEx(parent, &rec, &key, &dir);
            object = dir;
        } else {
            CFileHfs* file = nullptr;
            r = OpenFileEx(parent, &rec, &key, &file);
            object = file;
        }
        if (r != api::kOk) {
            // Nothing was opened, so fail must not try to destroy it.
            object = nullptr;
            return fail(r, __LINE__);
        }
        if (symlink) {
            size_t done = 0;
            r = static_cast<CFileHfs*>(object)->Write(0, &done, data, dataLength);
            // A partly written link text would point somewhere else, so a short write counts as a
            // failure.
            if (r == api::kOk && done != dataLength) {
                r = api::kErrWrite;
            }
            if (r != api::kOk) {
                return fail(r, __LINE__);
            }
        }
    }
    CFileHfsRecord* dirRec = parent->Record();
    HfsCatalogFolder& pd = dirRec->m_rec.folder;
    // `valence` counts the entries of the folder, folderCount just the subfolders and only where
    // the flag says that it is kept.
    ++pd.valence;
    if (folder && (pd.flags & kHfsHasFolderCount) != 0) {
        ++pd.folderCount;
    }
    pd.contentModDate = pd.attributeModDate = date;
    dirRec->MarkChanged();
    r = dirRec->Flush(false);
    if (r != api::kOk) {
        return fail(r, __LINE__);
    }
    if (target != nullptr) {
        CHfsRecord* link = nullptr;
        // Loads the new link into the target's record, where FindLink will look for it when the
        // chain changes again.
        r = target->LoadLink(id, &link);
        if (r != api::kOk) {
            return fail(r, __LINE__);
        }
    }
    m_pCatalog->EndReserve(&reserve);
    r = FinishTransaction(api::kOk);
    if (r != api::kOk) {
        if (object != nullptr) {
            object->Destroy();
        }
        return LogError(r, __LINE__, kSource);
    }
    if (out != nullptr) {
        *out = object;
    } else if (object != nullptr) {
        object->Flush(true);
    }
    return api::kOk;
}

// --- rename and unlink ------------------------------------------------------------

Result CFileSystemHfs::Rename(CDirHfs* source, uint8_t kind, const void* name, uint32_t length,
                              CFSObject* open, CDirHfs* target, const void* newName,
                              uint32_t newLength, bool volumeName) {
    // Rename moves an entry, renames it, or does both, and keeps its identifier. The old and new
    // names share one `kind`. With `volumeName` the root folder's own entry is renamed, which is
    // how a volume gets a new label.
    if (m_readOnly) {
        return api::kErrReadOnly;
    }
    if (source == nullptr || target == nullptr) {
        return LogError(api::kErrInvalid, __LINE__, kSource);
    }
    // The root's entry lies under the identifier above the root, which no directory object stands
    // for.
    const uint32_t srcParent = volumeName ? kHfsRootParentID : source->FolderId();
    const uint32_t dstParent = volumeName ? kHfsRootParentID : target->FolderId();
    HfsCatalogKey newKey;
    Result r = MakeKey(dstParent, kind, newName, newLength, &newKey);
    if (r != api::kOk) {
        return r;
    }
    HfsCatalogRec rec;
    HfsCatalogKey oldKey;
    r = ReadCatEntry(srcParent, nullptr, kind, name, length, &rec, &oldKey);
    if (r != api::kOk) {
        return r == api::kErrNotFound ? r : LogError(r, __LINE__, kSource);
    }
    const uint32_t id = RecordId(rec);
    // The root has a reserved identifier, so a change of the volume name must pass by this check.
    if (!volumeName && IsProtectedId(id)) {
        return api::kErrWrite;
    }
    // Same place and same stored units: there is nothing to write.
    if (srcParent == dstParent && oldKey.nodeName.length == newKey.nodeName.length &&
        std::memcmp(oldKey.nodeName.unicode, newKey.nodeName.unicode,
                    oldKey.nodeName.length * 2u) == 0) {
        return api::kOk;
    }
    {
        HfsCatalogRec existing;
        r = ReadCatEntry(dstParent, &newKey, 0, nullptr, 0, &existing, nullptr);
        if (r == api::kOk) {
            return api::kErrExists;
        }
        if (r != api::kErrNotFound) {
            return LogError(r, __LINE__, kSource);
        }
    }
    const bool folder = rec.recordType == kHfsFolderRecord;
    // A folder never moves into its own subtree.
    if (folder && srcParent != dstParent && !volumeName) {
        // Climbs from the new parent to the root by thread records. Moving folder 30 into 42,
        // whose parent is 30, meets 30 on the second step and is refused. The limit on hops ends
        // the climb if damaged threads form a circle.
        uint32_t at = dstParent;
        for (uint32_t hops = 0; at > kHfsRootFolderID; ++hops) {
            if (at == id || hops > 65536) {
                return LogError(api::kErrInvalid, __LINE__, kSource);
            }
            HfsCatalogKey t = {};
            t.keyLength = 6;
            t.parentID = at;
            HfsCatalogRec thread;
            uint32_t got = 0;
            HfsFindData path;
            r = m_pCatalog->FindRecord(&t, at, &thread, sizeof(thread), &got, &path);
            m_pCatalog->ClearPath(&path);
            if (r != api::kOk || thread.recordType != kHfsFolderThread) {
                return LogError(api::kErrInconsistent, __LINE__, kSource);
            }
            at = thread.thread.parentID;
        }
    }
    const bool nameChanged = oldKey.nodeName.length != newKey.nodeName.length ||
                             std::memcmp(oldKey.nodeName.unicode, newKey.nodeName.unicode,
                                         oldKey.nodeName.length * 2u) != 0;
    uint16_t oldUnits[260];
    uint16_t newUnits[260];
    const uint32_t oldCount = EngineName(oldKey, oldUnits);
    const uint32_t newCount = EngineName(newKey, newUnits);
    if (srcParent != dstParent && !nameChanged) {
        Trace(16, 6, "Move r=%x, \"%s\" from dir 0x%x to dir 0x%x", id,
              U2A(oldUnits, oldCount, nullptr), srcParent, dstParent);
    } else if (srcParent == dstParent) {
        Trace(16, 6, "Rename r=%x, \"%s\" in dir rec 0x%x", id, U2A(oldUnits, oldCount, nullptr),
              srcParent);
        Trace(16, 6, " to \"%s\"", U2A(newUnits, newCount, nullptr));
    } else {
        Trace(16, 6, "Move and Rename r=%x, \"%s\" from dir rec 0x%x to dir rec 0x%x", id,
              U2A(oldUnits, oldCount, nullptr), srcParent, dstParent);
        Trace(16, 6, " and rename to \"%s\"", U2A(newUnits, newCount, nullptr));
    }
    if (nameChanged) {
        SetEncodingBit(PickHfsEncoding(newUnits, newCount, m_defaultEncoding, &m_cjkSet, false));
    }
    // The in-memory holder of the entry: its record, or its link record.
    CFileHfsRecord* record = nullptr;
    CHfsRecord* link = nullptr;
    bool own = false;
    // Gives the record held in memory for the entry, or its link record if the entry is a link.
    // `own` tells that this call must release it.
    r = HoldEntryRecord(open, &oldKey, &rec, &record, &link, &own);
    if (r != api::kOk) {
        return LogError(r, __LINE__, kSource);
    }
    if (link != nullptr) {
        Trace(16, 6, "Rename link lid=%x", link->Id());
    }
    StartTransaction();
    BTReserve reserve;
    // Each exit after StartTransaction passes through here. The reserve ends before the record is
    // released and the transaction closed.
    auto finish = [&](Result code) {
        m_pCatalog->EndReserve(&reserve);
        if (own) {
            ReleaseRecord(record);
        }
        return FinishTransaction(code);
    };
    r = m_pCatalog->ReserveSpace(srcParent == dstParent ? 0x10002 : 0x20002, &reserve);
    if (r != api::kOk) {
        return finish(LogError(r, __LINE__, kSource));
    }
    // The stored entry, with what its holder has not written yet.
    HfsCatalogRec current = rec;
    // The copy in memory may hold changes not yet in the catalog; inserting the stored one would
    // lose them.
    if (link != nullptr) {
        std::memcpy(&current, &link->m_rec, RecordSize(rec));
    } else {
        std::memcpy(&current, &record->m_rec, RecordSize(rec));
    }
    // The new entry goes in before the old one is deleted, so a failed insertion leaves the old
    // name in place.
    r = m_pCatalog->InsertRecord(&newKey, dstParent, &current, RecordSize(current));
    if (r != api::kOk) {
        return finish(LogError(r, __LINE__, kSource));
    }
    const uint32_t ownId = RecordId(rec);
    r = m_pCatalog->DeleteRecord(&oldKey, srcParent, false);
    if (r == api::kOk) {
        // The thread repeats the parent and name and its size depends on the name's length, so it
        // is deleted and inserted anew. For a link it is the link's own thread, not that of the
        // target.
        r = DeleteThread(ownId);
    }
    if (r == api::kOk) {
        HfsCatalogKey threadKey = {};
        threadKey.keyLength = 6;
        threadKey.parentID = ownId;
        HfsCatalogThread thread;
        uint32_t size = 0;
        ThreadFor(newKey, folder, &thread, &size);
        r = m_pCatalog->InsertRecord(&threadKey, ownId, &thread, size);
    }
    if (r != api::kOk) {
        Trace(2, 0, " Failed to rename");
        return finish(LogError(r, __LINE__, kSource));
    }
    if (link != nullptr) {
        // What is in memory now equals what was inserted. The new key must be set too, or the next
        // flush would look for the entry under its old name.
        std::memcpy(&link->m_rec, &current, RecordSize(current));
        link->m_changed = false;
        r = link->SetKey(&newKey);
    } else {
        r = record->SetKey(&newKey);
        if (record->m_changed) {
            // What was inserted is what it holds.
            record->m_changed = false;
        }
    }
    if (r != api::kOk) {
        return finish(r);
    }
    if (srcParent != dstParent && !volumeName) {
        CFileHfsRecord* from = source->Record();
        CFileHfsRecord* to = target->Record();
        if (from->m_rec.folder.valence != 0) {
            --from->m_rec.folder.valence;
        }
        // Just the two parents change: the number of entries in the volume stays the same, so the
        // header counters are left alone.
        ++to->m_rec.folder.valence;
        if (folder) {
            if ((from->m_rec.folder.flags & kHfsHasFolderCount) != 0 &&
                from->m_rec.folder.folderCount != 0) {
                --from->m_rec.folder.folderCount;
            }
            if ((to->m_rec.folder.flags & kHfsHasFolderCount) != 0) {
                ++to->m_rec.folder.folderCount;
            }
        }
        to->MarkChanged();
        from->MarkChanged();
        r = to->Flush(false);
        if (r == api::kOk) {
            r = from->Flush(false);
        }
        if (r != api::kOk) {
            return finish(LogError(r, __LINE__, kSource));
        }
    }
    if (open != nullptr) {
        // The open object follows its entry in the tree of open objects, and its name is updated
        // to match.
        if (target != source) {
            target->Relink(open);
        }
        if (nameChanged) {
            CUnicodeString text(m_pMM);
            r = text.Init(kind, newName, newLength, m_pStrMan, true);
            if (r == api::kOk) {
                r = open->SetName(kNameUtf16, text.Buffer(), text.Length());
            }
            if (r != api::kOk) {
                return finish(LogError(r, __LINE__, kSource));
            }
        }
    }
    return finish(api::kOk);
}

Result CFileSystemHfs::DeleteThread(uint32_t id) {
    HfsCatalogKey thread = {};
    thread.keyLength = 6;
    thread.parentID = id;
    Result r = m_pCatalog->DeleteRecord(&thread, id, false);
    return r == api::kOk ? r : LogError(r, __LINE__, kSource);
}

// Looks at the first entry after the folder's thread record. It answers false only if that is a
// file or folder record with a valid key under the same parent.
bool CFileSystemHfs::IsDirEmpty(uint32_t folder) {
    HfsCatalogKey thread = {};
    thread.keyLength = 6;
    thread.parentID = folder;
    HfsCatalogRec rec;
    uint32_t got = 0;
    HfsFindData path;
    bool empty = true;
    Result r = m_pCatalog->FindRecord(&thread, folder, &rec, sizeof(rec), &got, &path);
    if (r == api::kOk && rec.recordType == kHfsFolderThread) {
        HfsCatalogKey key;
        uint32_t keyLength = 0;
        r = m_pCatalog->IncPos(1, &rec, sizeof(rec), &got, &key, sizeof(key), &keyLength, &path);
        if (r == api::kOk &&
            (rec.recordType == kHfsFileRecord || rec.recordType == kHfsFolderRecord) &&
            key.keyLength >= 6 && key.keyLength <= 516 && key.parentID == folder) {
            empty = false;
        }
    }
    m_pCatalog->ClearPath(&path);
    return empty;
}

Result CFileSystemHfs::RewriteFirstLinkAttr(uint32_t folder, uint32_t removed, uint32_t next) {
    // The target of directory links keeps the identifier of its first link as decimal text in an
    // attribute; for files the record's reserved1 does this. If `removed` is the first link,
    // `next` takes its place.
    if (m_pAttributes == nullptr) {
        return LogError(api::kErrInconsistent, __LINE__, kSource);
    }
    HfsAttrKey key = {};
    key.fileID = folder;
    for (uint32_t i = 0; FIRST_LINK_XATTR_NAME[i] != 0; ++i) {
        key.name[i] = uint16_t(FIRST_LINK_XATTR_NAME[i]);
        key.nameLength = uint16_t(i + 1);
    }
    // The fixed part of an attribute key counts 12 bytes, followed by two for each unit of the
    // name.
    key.keyLength = uint16_t(12 + 2 * key.nameLength);
    uint8_t rec[sizeof(m_attrRec)] = {};
    uint32_t got = sizeof(rec);
    HfsFindData path;
    bool found = false;
    Result r = m_pAttributes->FindEntry(&key, folder, &path, &found, rec, &got, nullptr, nullptr);
    m_pAttributes->ClearPath(&path);
    uint32_t type = 0;
    uint32_t size = 0;
    std::memcpy(&type, rec, 4);
    std::memcpy(&size, rec + 12, 4);
    // Accepts only a value stored inline: a 16-byte header and at least one byte of data that lies
    // within the bytes read.
    if (r != api::kOk || !found || type != 0x10 || got < 17 || size == 0 || size > got - 16) {
        return r != api::kOk ? LogError(r, __LINE__, kSource) : api::kErrNotFound;
    }
    uint32_t stored = 0;
    for (uint32_t i = 0; i < size && rec[16 + i] >= '0' && rec[16 + i] <= '9'; ++i) {
        stored = stored * 10 + (rec[16 + i] - '0');
    }
    // The removed link was not the first, so the attribute stays right.
    if (stored != removed) {
        return api::kOk;
    }
    char text[16];
    const int n = std::snprintf(text, sizeof(text), "%u", next);
    HfsAttrInline value = {};
    value.recordType = 0x10;
    // The terminating zero is part of the value. For next = 57 the size is 3 and the whole record
    // takes 19 bytes.
    value.attrSize = uint32_t(n + 1);
    std::memcpy(value.data, text, size_t(n) + 1);
    StartTransaction();
    // The number of digits may change and with it the record's size, hence delete and insert
    // instead of an update in place.
    r = m_pAttributes->DeleteRecord(&key, folder, false);
    if (r == api::kOk) {
        r = m_pAttributes->InsertRecord(&key, folder, &value, 16 + value.attrSize);
    }
    return FinishTransaction(r);
}

// Removes one name. A plain file or empty folder goes at once if nobody else holds it; otherwise
// it is parked in the file-link folder until it is closed. Removing a link lowers the target's
// count and closes the gap in the chain, and with the last link the target goes the same two ways.
Result CFileSystemHfs::Unlink(CDirHfs* dir, uint8_t kind, const void* name, uint32_t length,
                              CFSObject* open) {
    if (m_readOnly) {
        return api::kErrReadOnly;
    }
    const uint32_t folderId = dir->FolderId();
    HfsCatalogRec rec;
    HfsCatalogKey key;
    Result r = ReadCatEntry(folderId, nullptr, kind, name, length, &rec, &key);
    if (r != api::kOk) {
        return r == api::kErrNotFound ? r : LogError(r, __LINE__, kSource);
    }
    const uint32_t entryId = RecordId(rec);
    Trace(16, 6, "  Id to unlink %x\\%x", folderId, entryId);
    // `entryId` belongs to the entry, which for a link differs from the identifier of the target's
    // record.
    if (IsProtectedId(entryId)) {
        return api::kErrReadOnly;
    }
    const bool isLink = IsFileLinkRec(rec) || IsDirLinkRec(rec);
    CFileHfsRecord* record = nullptr;
    CHfsRecord* link = nullptr;
    bool own = false;
    r = HoldEntryRecord(open, &key, &rec, &record, &link, &own);
    if (r != api::kOk) {
        return LogError(r, __LINE__, kSource);
    }
    auto release = [&]() {
        if (own) {
            ReleaseRecord(record);
            own = false;
        }
    };
    // Describes the target's record. A directory link is a file entry whose record is a folder, so
    // this can differ from folderEntry further down, which serves the counters of the entry.
    const bool folder = record->IsFolder();
    const uint32_t targetLinks = folder ? record->m_rec.folder.bsdInfo.special & 0xFFFF
                                        : record->m_rec.file.bsdInfo.special & 0xFFFF;
    // Entries would be left without a parent. A link may go, since the folder remains reachable by
    // its other names or is dealt with below.
    if (folder && !isLink && targetLinks < 2 && !IsDirEmpty(record->Id())) {
        Trace(2, 0, "Can't delete not empty directory");
        release();
        return api::kErrDirNotEmpty;
    }
    // True when no open object was passed and the record is held just once; then nothing else can
    // still read the file.
    const bool sole = open == nullptr && record->m_nOpen == 1;
    if (sole && !isLink && !folder) {
        // The blocks go while the entry still names them.
        r = TruncateToZero(reinterpret_cast<HfsCatalogRec*>(&record->m_rec), record->m_pKey);
        // The cached runs and valid lengths must not go on naming blocks that have been freed.
        record->m_dataRuns.Truncate(0);
        record->m_rsrcRuns.Truncate(0);
        record->m_validData[0] = record->m_validData[1] = 0;
        if (r != api::kOk) {
            release();
            return LogError(r, __LINE__, kSource);
        }
    }
    StartTransaction();
    BTReserve reserve;
    auto finish = [&](Result code) {
        m_pCatalog->EndReserve(&reserve);
        release();
        return FinishTransaction(code);
    };
    if (!isLink && !sole) {
        // Open elsewhere: parked until its last holder closes it.
        if (m_fileLinkFolderId == 0 || m_pFileLinkDir == nullptr) {
            return finish(LogError(api::kErrInvalid, __LINE__, kSource));
        }
        r = m_pCatalog->ReserveSpace(0x10002, &reserve);
        HfsCatalogKey temp;
        CreateIndirectNodeName(record->Id(), m_fileLinkFolderId, 2, &temp);
        if (r == api::kOk) {
            // Rename adjusts both parents' counters and rewrites the thread. If the volume is not
            // closed properly, RemoveOrphans finds the entry by its temporary name at the next
            // mount.
            r = Rename(dir, kind, name, length, open, m_pFileLinkDir, temp.nodeName.unicode,
                       temp.nodeName.length, false);
        }
        if (r != api::kOk) {
            return finish(LogError(r, __LINE__, kSource));
        }
        record->m_deleteOnClose = true;
        record->m_unlinkOnClose = true;
        r = record->Flush(false);
        if (r == api::kOk && open != nullptr) {
            open->Detach();
        }
        return finish(r);
    }
    r = m_pCatalog->ReserveSpace(isLink ? 0x20000 : 0x10000, &reserve);
    if (r == api::kOk) {
        r = m_pCatalog->DeleteRecord(&key, folderId, false);
    }
    if (r != api::kOk) {
        return finish(LogError(r, __LINE__, kSource));
    }
    CFileHfsRecord* dirRec = dir->Record();
    HfsCatalogFolder& d = dirRec->m_rec.folder;
    // Counters are kept from going below 0, which in an unsigned field would become a huge number.
    if (d.valence != 0) {
        --d.valence;
    }
    const bool folderEntry = rec.recordType == kHfsFolderRecord;
    if (folderEntry && (d.flags & kHfsHasFolderCount) != 0 && d.folderCount != 0) {
        --d.folderCount;
    }
    dirRec->MarkChanged();
    r = dirRec->Flush(false);
    if (r == api::kOk) {
        // The thread goes with its entry. For a link it is the link's thread; the target's stays
        // until the target is removed.
        r = DeleteThread(entryId);
    }
    if (r != api::kOk) {
        return finish(LogError(r, __LINE__, kSource));
    }
    uint32_t& headerCount = folderEntry ? m_vh.folderCount : m_vh.fileCount;
    if (headerCount != 0) {
        --headerCount;
    }
    m_headerChanged |= kHdrAttributes;
    uint32_t& special =
        folder ? record->m_rec.folder.bsdInfo.special : record->m_rec.file.bsdInfo.special;
    uint32_t links = 0;
    if (isLink) {
        // The count of the target after this link is gone. A count already at 0 stays there and
        // leads to deletion below.
        links = special > 0 ? special - 1 : 0;
        special = links;
    } else {
        special = 0;
    }
    record->MarkChanged();
    Trace(16, 6, "Unlink in dir r=%x, r=%x, c=%d, l=%u \"%s\"%s", folderId, entryId,
          record->m_nOpen, links, U2A(key.nodeName.unicode, key.nodeName.length, nullptr),
          links == 0 ? " => DeleteOnClose" : "");
    if (links == 0) {
        record->m_deleteOnClose = true;
        if (open != nullptr) {
            open->Detach();
        }
    }
    if (isLink && links != 0) {
        // Read from the link entry itself, where these fields hold the neighbours. They are needed
        // after the entry is deleted, and `rec` still has them.
        const uint32_t prev = rec.file.bsdInfo.ownerID;
        const uint32_t next = rec.file.bsdInfo.groupID;
        if ((rec.file.flags & kHfsHasLinkChain) == 0) {
            Trace(16, 6, "simple unlink");
        } else {
            if (IsDirLinkRec(rec)) {
                r = RewriteFirstLinkAttr(record->Id(), entryId, next);
            } else if (record->m_rec.file.reserved1 == entryId) {
                Trace(16, 6, "%x: new first file link %x instead of %x", record->Id(), next,
                      entryId);
                record->m_rec.file.reserved1 = next;
            }
            if (r == api::kOk) {
                // Joins the neighbours. Removing 40 from 50, 40, 35 makes 50 the previous link of
                // 35 and 35 the next link of 50. At either end the missing neighbour is 0 and the
                // call does nothing.
                r = ChainNeighbour(next, true, prev, record);
            }
            if (r == api::kOk) {
                r = ChainNeighbour(prev, false, next, record);
            }
        }
        if (r != api::kOk) {
            return finish(LogError(r, __LINE__, kSource));
        }
    } else if (!isLink) {
        Trace(16, 6, "simple unlink");
    }
    // The removed link's record is no longer loaded.
    if (link != nullptr) {
        // Walks the list by the address of each pointer, so removing the first element needs no
        // special case. The destructor is called by hand because the memory goes back to m_pMM.
        for (CHfsRecord** at = &record->m_pLinks; *at != nullptr; at = &(*at)->m_pNextLink) {
            if (*at == link) {
                *at = link->m_pNextLink;
                link->~CHfsRecord();
                m_pMM->Free(link);
                break;
            }
        }
        link = nullptr;
    }
    // The last name is gone, but the target still has its own entry in a private folder. It is
    // deleted here, or renamed for later removal while someone holds it.
    if (isLink && links == 0) {
        const uint32_t privateId = folder ? m_dirLinkFolderId : m_fileLinkFolderId;
        CDirHfs* privateDir = folder ? m_pDirLinkDir : m_pFileLinkDir;
        if (privateDir != nullptr) {
            uint16_t units[260];
            const uint32_t count = EngineName(*record->m_pKey, units);
            Trace(16, 6, " Unlink base %s record %x,\"%s\"", folder ? "dir" : "file", record->Id(),
                  U2A(units, count, nullptr));
            if (!sole) {
                HfsCatalogKey temp;
                // Folders too are parked in the file-link folder, since that is where
                // RemoveOrphans searches.
                CreateIndirectNodeName(record->Id(), m_fileLinkFolderId, 2, &temp);
                if (m_pFileLinkDir == nullptr || temp.nodeName.length >= 16) {
                    return finish(LogError(api::kErrInvalid, __LINE__, kSource));
                }
                r = Rename(privateDir, kNameUtf16, units, count, nullptr, m_pFileLinkDir,
                           temp.nodeName.unicode, temp.nodeName.length, false);
                if (r != api::kOk) {
                    return finish(LogError(r, __LINE__, kSource));
                }
                record->m_unlinkOnClose = true;
                record->m_deleteOnClose = true;
            } else {
                if (!folder) {
                    // The blocks are freed while the record still lists them; once the entry is
                    // deleted nothing would name them.
                    r = TruncateToZero(reinterpret_cast<HfsCatalogRec*>(&record->m_rec),
                                       record->m_pKey);
                    record->m_dataRuns.Truncate(0);
                    record->m_rsrcRuns.Truncate(0);
                }
                if (r == api::kOk) {
                    r = m_pCatalog->DeleteRecord(record->m_pKey, privateId, false);
                }
                if (r == api::kOk) {
                    CFileHfsRecord* pr = privateDir->Record();
                    if (pr->m_rec.folder.valence != 0) {
                        --pr->m_rec.folder.valence;
                    }
                    if (folder && (pr->m_rec.folder.flags & kHfsHasFolderCount) != 0 &&
                        pr->m_rec.folder.folderCount != 0) {
                        --pr->m_rec.folder.folderCount;
                    }
                    pr->MarkChanged();
                    r = pr->Flush(false);
                }
                if (r == api::kOk) {
                    r = DeleteThread(record->Id());
                }
                if (r != api::kOk) {
                    return finish(LogError(r, __LINE__, kSource));
                }
                // A second decrement: the link entry was counted above, and the target's entry
                // counts on its own.
                uint32_t& count2 = folder ? m_vh.folderCount : m_vh.fileCount;
                if (count2 != 0) {
                    --count2;
                }
            }
        }
    }
    r = record->Flush(sole);
    if (r != api::kOk) {
        return finish(LogError(r, __LINE__, kSource));
    }
    if (open != nullptr && !sole) {
        open->Detach();
    }
    return finish(api::kOk);
}

// Removes an entry that waits for deletion from the file-link folder, with its thread and its
// share of the counters. It frees no blocks, so forks and attributes have to be emptied before the
// call.
Result CFileSystemHfs::UnlinkOrphan(CFileHfsRecord* rec, const HfsCatalogKey* key) {
    if (m_pFileLinkDir == nullptr) {
        return LogError(api::kErrInvalid, __LINE__, kSource);
    }
    StartTransaction();
    BTReserve reserve;
    Result r = m_pCatalog->ReserveSpace(0x10000, &reserve);
    if (r == api::kOk) {
        r = m_pCatalog->DeleteRecord(key, m_fileLinkFolderId, false);
    }
    const bool folder = rec->IsFolder();
    if (r == api::kOk) {
        CFileHfsRecord* fr = m_pFileLinkDir->Record();
        if (fr->m_rec.folder.valence != 0) {
            --fr->m_rec.folder.valence;
        }
        if (folder && (fr->m_rec.folder.flags & kHfsHasFolderCount) != 0 &&
            fr->m_rec.folder.folderCount != 0) {
            --fr->m_rec.folder.folderCount;
        }
        fr->MarkChanged();
        r = fr->Flush(false);
    }
    if (r == api::kOk) {
        r = DeleteThread(rec->Id());
    }
    if (r == api::kOk) {
        const uint32_t links =
            folder ? rec->m_rec.folder.bsdInfo.special : rec->m_rec.file.bsdInfo.special;
        Trace(16, 6, "Unlink r=%x, l=%u \"%s\"%s", rec->Id(), links,
              U2A(key->nodeName.unicode, key->nodeName.length, nullptr),
              links == 0 ? " => DeleteOnClose" : "");
        uint32_t& count = folder ? m_vh.folderCount : m_vh.fileCount;
        if (count != 0) {
            --count;
        }
        m_headerChanged |= kHdrAttributes;
    }
    m_pCatalog->EndReserve(&reserve);
    if (r != api::kOk) {
        LogError(r, __LINE__, kSource);
    }
    return FinishTransaction(r);
}

Result CFileSystemHfs::FreeAttrRecordBlocks(const uint8_t* record, uint32_t length) {
    uint32_t type = 0;
    std::memcpy(&type, record, 4);
    const uint8_t* extents = nullptr;
    // Only two kinds of attribute record name blocks, each with eight extents of 8 bytes. Type
    // 0x20 has them at offset 24 (24 + 64 = 88), type 0x30 at offset 8 (8 + 64 = 72). Other
    // records, such as inline values, have nothing to free.
    if (type == 0x20 && length >= 88) {
        extents = record + 24;
    } else if (type == 0x30 && length >= 72) {
        extents = record + 8;
    } else {
        return api::kOk;
    }
    for (int i = 0; i < 8; ++i) {
        HfsExtent x;
        std::memcpy(&x, extents + 8 * i, sizeof(x));
        if (x.blockCount == 0) {
            break;
        }
        // Added in 64 bits so that a damaged extent can't wrap around and pass. Extents before it
        // have been freed by then.
        if (uint64_t(x.startBlock) + x.blockCount > m_vh.totalBlocks) {
            return LogError(api::kErrInconsistent, __LINE__, kSource);
        }
        Result r = FreeBlocks(x.startBlock, x.blockCount);
        if (r != api::kOk) {
            return r;
        }
    }
    return api::kOk;
}

// Deletes the attributes of one file or folder. Every round searches anew from the shortest key of
// the identifier, because a deletion may move records and make an old position useless. `count`
// may be null.
Result CFileSystemHfs::DeleteAllExtAttr(uint32_t id, uint32_t* count) {
    if (count != nullptr) {
        *count = 0;
    }
    if (m_pAttributes == nullptr) {
        return LogError(api::kErrInconsistent, __LINE__, kSource);
    }
    StartTransaction();
    Result r = api::kOk;
    for (uint32_t guard = 0; r == api::kOk; ++guard) {
        HfsAttrKey key = {};
        key.keyLength = 12;
        key.fileID = id;
        uint8_t rec[sizeof(m_attrRec)] = {};
        uint32_t got = sizeof(rec);
        HfsAttrKey found = {};
        uint32_t keyLength = sizeof(found);
        HfsFindData path;
        bool hit = false;
        r = m_pAttributes->FindEntry(&key, id, &path, &hit, rec, &got, &found, &keyLength);
        // The key with an empty name normally matches nothing, and the search ends where it would
        // stand. IncPos with step 0 reads the record at that place, the first one of this
        // identifier.
        if (r == api::kOk && !hit) {
            got = sizeof(rec);
            r = m_pAttributes->IncPos(0, rec, sizeof(rec), &got, &found, sizeof(found), &keyLength,
                                      &path);
        }
        m_pAttributes->ClearPath(&path);
        // The end of the tree or a record of another identifier means that there are none left.
        if (r == api::kErrNotFound || (r == api::kOk && found.fileID != id)) {
            r = api::kOk;
            break;
        }
        if (r != api::kOk) {
            break;
        }
        if (guard > m_pAttributes->Header().leafRecords) {
            r = LogError(api::kErrInconsistent, __LINE__, kSource);
            break;
        }
        if (count != nullptr) {
            ++*count;
        }
        // The record goes last, as its extents are the only note of the blocks to free.
        r = FreeAttrRecordBlocks(rec, got);
        if (r == api::kOk) {
            r = m_pAttributes->DeleteRecord(&found, id, false);
        }
    }
    if (r != api::kOk) {
        LogError(r, __LINE__, kSource);
    }
    return FinishTransaction(r);
}

// --- orphans ---------------------------------------------------------------------

void CFileSystemHfs::RemoveOrphans() {
    // Runs once per mount, and only where entries can be deleted. It finishes what Unlink had to
    // put off because the file was still open when the volume went away.
    if (m_fileLinkFolderId == 0 || (m_volumeFlags & kHfsFlagOrphansDone) != 0 || m_readOnly) {
        return;
    }
    HfsCatalogKey key;
    CreateIndirectNodeName(0, m_fileLinkFolderId, 2, &key);
    // Cuts the name to the bare prefix, which sorts before every name that continues it. The key
    // length follows: 6 plus four units of two bytes.
    key.nodeName.length = 4;
    key.keyLength = 6 + 8;
    uint32_t files = 0;
    uint32_t folders = 0;
    for (uint32_t steps = 0;; ++steps) {
        if (steps >= 1048576) {
            Trace(2, 0, "Break possible inifinite loop at %u", steps);
            break;
        }
        HfsCatalogRec rec;
        HfsCatalogKey at;
        uint32_t got = sizeof(rec);
        uint32_t keyLength = sizeof(at);
        HfsFindData path;
        bool hit = false;
        Result r =
            m_pCatalog->FindEntry(&key, key.parentID, &path, &hit, &rec, &got, &at, &keyLength);
        if (r == api::kOk) {
            got = sizeof(rec);
            // `key` is the entry handled last. If it is still there, one step leads to the next;
            // if it was deleted, the position already is the next one and no step is taken.
            r = m_pCatalog->IncPos(hit ? 1 : 0, &rec, sizeof(rec), &got, &at, sizeof(at),
                                   &keyLength, &path);
        }
        m_pCatalog->ClearPath(&path);
        if (r != api::kOk || at.parentID != m_fileLinkFolderId) {
            break;
        }
        // Advances the search even when the entry is skipped below; otherwise the loop would read
        // it again.
        key = at;
        // A number must follow the prefix, so an entry with just the four letters is left alone.
        // Others in the folder, such as link targets, are passed over until the parent identifier
        // changes.
        const bool orphan =
            (rec.recordType == kHfsFileRecord || rec.recordType == kHfsFolderRecord) &&
            at.nodeName.length > 4 && at.nodeName.unicode[0] == 't' &&
            at.nodeName.unicode[1] == 'e' && at.nodeName.unicode[2] == 'm' &&
            at.nodeName.unicode[3] == 'p';
        if (!orphan) {
            continue;
        }
        CFileHfsRecord* record = nullptr;
        r = LoadRecord(&at, &rec, &record, nullptr);
        if (r != api::kOk) {
            LogError(r, __LINE__, kSource);
            break;
        }
        if (m_pAttributes != nullptr) {
            // Attributes and blocks go before the entry. If one of these steps fails, the entry
            // remains and the next mount can try again.
            r = DeleteAllExtAttr(record->Id(), nullptr);
        }
        if (r == api::kOk && !record->IsFolder()) {
            ++files;
            r = TruncateToZero(reinterpret_cast<HfsCatalogRec*>(&record->m_rec), record->m_pKey);
        } else if (r == api::kOk) {
            ++folders;
        }
        if (r == api::kOk) {
            r = UnlinkOrphan(record, &at);
        }
        // Released on success and failure alike, before the error ends the loop.
        ReleaseRecord(record);
        if (r != api::kOk) {
            LogError(r, __LINE__, kSource);
            break;
        }
    }
    if (files != 0 || folders != 0) {
        Trace(16, 6, "Removed %u orphaned / unlinked files and %u directories", files, folders);
    }
    // Set even if the loop stopped on an error, so there is no second attempt during this mount.
    m_volumeFlags |= kHfsFlagOrphansDone;
}
}  // namespace VOZD
