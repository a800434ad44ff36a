// HFS+ names and the catalog's lookups: keys from names, records by name
// and by identifier, the root folder and the private folders of hard
// links, and the translation of catalog records into FileInfo.
#include <algorithm>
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

const uint8_t cjk_encoding[16] = {126, 1, 3, 1, 2, 1, 3, 1, 25, 1, 3, 1, 2, 1, 3, 1};
constexpr uint32_t kJapanese = 1;
constexpr uint32_t kKorean = 2;
constexpr uint32_t kTraditional = 4;
constexpr uint32_t kSimplified = 8;

}  // namespace

// --- names -------------------------------------------------------------------

uint16_t HfsFoldUnit(uint16_t c) {
    if (c < 0x100) {
        return gLatinCaseFold[c];
    }
    const uint16_t page = gLowerCaseTable[c >> 8];
    return page == 0 ? c : gLowerCaseTable[page + (c & 0xFF)];
}

int CompareHfsNamesIns(const uint16_t* a, uint32_t alen, const void* diskName, uint32_t blen) {
    const auto* b = static_cast<const uint8_t*>(diskName);
    uint32_t i = 0;
    uint32_t j = 0;
    for (;;) {
        uint16_t c1 = 0;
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
        if (c1 == 0) {
            return 0;
        }
    }
}

int CompareHfsNamesBin(const uint16_t* a, uint32_t alen, const void* diskName, uint32_t blen) {
    const auto* b = static_cast<const uint8_t*>(diskName);
    const uint32_t n = std::min(alen, blen);
    for (uint32_t i = 0; i < n; ++i) {
        const uint16_t c = base::LoadBe16(b + 2 * i);
        if (a[i] != c) {
            return int(a[i]) - int(c);
        }
    }
    return int(alen) - int(blen);
}

bool UnicodeToHfs(const uint16_t* source, uint32_t length, uint16_t* target, uint32_t* outLength,
                  uint32_t capacity) {
    uint32_t count = 0;
    auto put = [&](uint16_t c) {
        if (c == 0) {
            c = 0x2400;
        } else if (c == ':') {
            c = '/';
        }
        if (count < capacity) {
            target[count] = c;
        }
        ++count;
    };
    for (uint32_t i = 0; i < length; ++i) {
        const uint16_t c = source[i];
        uint16_t parts[8];
        uint32_t n = 0;
        if (c >= 0xC0 && UnicodeNormalization::UnicodeDecomposeable(c)) {
            if (c >= 0xAC00 && c <= 0xD7A3) {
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
    if (count < capacity) {
        target[count] = 0;
    }
    return count <= capacity;
}

namespace {

// Sorts the marks target[end - run, end) by combining class, stably.
void SortMarks(uint16_t* target, uint32_t end, uint32_t run) {
    if (run < 2) {
        return;
    }
    uint16_t* first = target + end - run;
    for (uint32_t i = 1; i < run; ++i) {
        const uint16_t c = first[i];
        const uint8_t k = UnicodeNormalization::GetCombiningClass(c);
        uint32_t j = i;
        while (j > 0 && UnicodeNormalization::GetCombiningClass(first[j - 1]) > k) {
            first[j] = first[j - 1];
            --j;
        }
        first[j] = c;
    }
}

}  // namespace

bool HfsToUnicode(const uint16_t* source, uint32_t length, uint16_t* target, uint32_t* outLength,
                  uint32_t capacity) {
    uint32_t count = 0;
    uint32_t run = 0;
    for (uint32_t i = 0; i < length && source[i] != 0; ++i) {
        uint16_t c = source[i];
        if (count > 0 && count <= capacity && c >= 0x300 &&
            UnicodeNormalization::UnicodeCombinable(c)) {
            const uint16_t last = target[count - 1];
            const uint16_t composed = (c <= 0x309A || (c >= 0x1161 && c <= 0x11C2))
                                          ? UnicodeNormalization::UnicodeCombine(last, c)
                                          : 0;
            if (composed != 0) {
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
            SortMarks(target, std::min(count, capacity), std::min(run, std::min(count, capacity)));
            run = 0;
        }
        if (count < capacity) {
            target[count] = c;
        }
        ++count;
    }
    SortMarks(target, std::min(count, capacity), std::min(run, std::min(count, capacity)));
    if (outLength != nullptr) {
        *outLength = count;
    }
    return count <= capacity;
}

uint32_t HfsCjkRepertoire(uint16_t c) {
    if (c < 0x4E00 || c > 0x9FAF) {
        return 0;
    }
    const uint32_t k = c - 0x4E00u;
    return (cjk_bitmap[k / 2] >> ((k & 1) * 4)) & 0xF;
}

uint32_t PickHfsEncoding(const uint16_t* name, uint32_t length, uint32_t defaultEncoding,
                         uint32_t* cjk, bool accentsTakeDefault) {
    if (length == 0) {
        return 0;
    }
    uint32_t guess = 0;
    uint32_t set = 0;
    auto addJapanese = [&]() {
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
            if (cjk != nullptr) {
                *cjk = kKorean;
            }
            return 3;
        } else if (c >= 0x3105 && c <= 0x3129) {
            const uint32_t chinese = kTraditional | kSimplified;
            if (set == 0) {
                set = chinese;
            } else if ((set & chinese) != 0) {
                set &= chinese;
            }
        } else if (c >= 0xFF01 && c <= 0xFFE6) {
            if (set == 0) {
                set = kJapanese | kKorean | kTraditional | kSimplified;
            }
        } else if (c >= 0x0300 && c <= 0x0329 && accentsTakeDefault) {
            guess = defaultEncoding;
        } else if (c >= 0x0384 && c <= 0x03CE) {
            guess = 6;
        } else if (c >= 0x0401 && c <= 0x0491) {
            guess = 7;
        } else if (c >= 0x05B0 && c <= 0x05EA) {
            return 5;
        } else if (c >= 0x060C && c <= 0x06D5) {
            return 4;
        } else if (c >= 0x0E00 && c <= 0x0E5B) {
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
    if (set == 0) {
        return guess;
    }
    if ((set & (set - 1)) == 0) {
        if (cjk != nullptr) {
            *cjk = set;
        }
        return cjk_encoding[set];
    }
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
    if (cjk != nullptr && (*cjk & set) != 0) {
        return cjk_encoding[*cjk & 0xF];
    }
    if (cjk != nullptr) {
        *cjk = 0;
    }
    return cjk_encoding[set];
}

// --- catalog lookups ---------------------------------------------------------

namespace {

// "HFS+ Private Data" behind four NUL units, and the directory-link folder.
const uint16_t kMetadataFolder[21] = {0,   0,   0,   0,   'H', 'F', 'S', '+', ' ', 'P', 'r',
                                      'i', 'v', 'a', 't', 'e', ' ', 'D', 'a', 't', 'a'};
const uint16_t kDirMetadataFolder[29] = {'.', 'H', 'F', 'S', '+', ' ', 'P', 'r', 'i', 'v',
                                         'a', 't', 'e', ' ', 'D', 'i', 'r', 'e', 'c', 't',
                                         'o', 'r', 'y', ' ', 'D', 'a', 't', 'a', '\r'};

bool SameUnits(const uint16_t* a, uint32_t n, const uint16_t* b, uint32_t m) {
    return n == m && std::memcmp(a, b, n * 2) == 0;
}

uint32_t Decimal(uint32_t v, uint16_t* out) {
    char digits[12];
    uint32_t n = 0;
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
        static const uint16_t kPrivate[17] = {'H', 'F', 'S', '+', ' ', 'P', 'r', 'i', 'v',
                                              'a', 't', 'e', ' ', 'D', 'a', 't', 'a'};
        uint32_t out = 0;
        if (parent == kHfsRootFolderID && SameUnits(units, n, kPrivate, 17)) {
            std::memcpy(key->nodeName.unicode, kMetadataFolder, sizeof(kMetadataFolder));
            out = 21;
        } else if (parent == kHfsRootFolderID && SameUnits(units, n, kDirMetadataFolder, 29)) {
            std::memcpy(key->nodeName.unicode, kDirMetadataFolder, sizeof(kDirMetadataFolder));
            out = 29;
        } else if (!UnicodeToHfs(units, n, key->nodeName.unicode, &out, 255)) {
            return api::kErrNameTooLong;
        }
        key->nodeName.length = uint16_t(out);
    }
    key->keyLength = uint16_t(6 + 2 * key->nodeName.length);
    return api::kOk;
}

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
    m_pCatalog->ClearPath(&path);
    if (r != api::kOk) {
        return r;
    }
    if (!((rec->recordType == kHfsFileRecord && got == 248) ||
          (rec->recordType == kHfsFolderRecord && got == 88))) {
        return LogError(api::kErrInconsistent, __LINE__, kSource);
    }
    if (keyOut != nullptr && keyOut != key) {
        std::memcpy(keyOut, key, sizeof(*keyOut));
    }
    return api::kOk;
}

Result CFileSystemHfs::ReadLinkEntry(uint32_t number, int linkKind, HfsCatalogRec* rec,
                                     HfsCatalogKey* key) {
    const uint32_t parent = linkKind == 0 ? m_dirLinkFolderId : m_fileLinkFolderId;
    if (parent == 0) {
        return api::kErrNotFound;
    }
    HfsCatalogKey k = {};
    k.parentID = parent;
    const char* prefix = linkKind == 0 ? "dir_" : linkKind == 1 ? "iNode" : "temp";
    uint32_t n = 0;
    for (; prefix[n] != 0; ++n) {
        k.nodeName.unicode[n] = uint16_t(prefix[n]);
    }
    n += Decimal(number, k.nodeName.unicode + n);
    k.nodeName.length = uint16_t(n);
    k.keyLength = uint16_t(6 + 2 * n);
    Result r = ReadCatEntry(parent, &k, 0, nullptr, 0, rec, key);
    if (r != api::kOk) {
        return r;
    }
    const uint16_t want = linkKind == 0 ? kHfsFolderRecord : kHfsFileRecord;
    return rec->recordType == want ? api::kOk : api::kErrNotFound;
}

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
    if ((m_scratchRec.recordType != kHfsFolderThread &&
         m_scratchRec.recordType != kHfsFileThread) ||
        got < 10) {
        return api::kErrNotFound;
    }
    HfsCatalogKey k = {};
    k.parentID = m_scratchRec.thread.parentID;
    const uint32_t n =
        std::min<uint32_t>({m_scratchRec.thread.nodeName.length, 255, (got - 10) / 2});
    std::memcpy(k.nodeName.unicode, m_scratchRec.thread.nodeName.unicode, n * 2);
    k.nodeName.length = uint16_t(n);
    k.keyLength = uint16_t(6 + 2 * n);
    r = ReadCatEntry(k.parentID, &k, 0, nullptr, 0, rec, key);
    m_pCatalog->Clear();
    return r;
}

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
    m_rootCreateDate = root.folder.createDate;
    if (m_pRoot == nullptr) {
        CDirHfs* dir = nullptr;
        r = OpenDirEx(nullptr, &root, &key, &dir);
        if (r != api::kOk) {
            return r;
        }
        m_pRoot = dir;
    }
    const uint32_t capacity = std::max<uint32_t>(m_vh.blockSize / 2, 256);
    m_pMM->Free(m_pLabel);
    m_pLabel = static_cast<uint16_t*>(m_pMM->Malloc((capacity + 1) * 2, api::kMallocZero));
    if (m_pLabel == nullptr) {
        return api::kErrNoMemory;
    }
    uint32_t length = 0;
    HfsToUnicode(key.nodeName.unicode, n, m_pLabel, &length, capacity);
    m_labelLength = std::min(length, capacity);
    m_pLabel[m_labelLength] = 0;
    Trace(8, 4, "Label   : %s", U2A(m_pLabel, m_labelLength, nullptr));
    return api::kOk;
}

Result CFileSystemHfs::InitPrivateDirs() {
    static const uint16_t kPrivate[17] = {'H', 'F', 'S', '+', ' ', 'P', 'r', 'i', 'v',
                                          'a', 't', 'e', ' ', 'D', 'a', 't', 'a'};
    CDirHfs* root = static_cast<CDirHfs*>(m_pRoot);
    for (int i = 0; i < 2; ++i) {
        CDirHfs** slot = i == 0 ? &m_pFileLinkDir : &m_pDirLinkDir;
        if (*slot != nullptr) {
            continue;
        }
        HfsCatalogRec rec;
        HfsCatalogKey key;
        Result r =
            i == 0 ? ReadCatEntry(kHfsRootFolderID, nullptr, kNameUtf16, kPrivate, 17, &rec, &key)
                   : ReadCatEntry(kHfsRootFolderID, nullptr, kNameUtf16, kDirMetadataFolder, 29,
                                  &rec, &key);
        if (r == api::kErrNotFound || (r == api::kOk && rec.recordType != kHfsFolderRecord)) {
            // Made by the first hard link on a writable mount.
            continue;
        }
        if (r != api::kOk) {
            return LogError(r, __LINE__, kSource);
        }
        CDirHfs* dir = nullptr;
        r = OpenDirEx(root, &rec, &key, &dir);
        if (r != api::kOk) {
            return LogError(r, __LINE__, kSource);
        }
        // It stays open for the volume's lifetime, outside the tree of
        // open objects.
        dir->Detach();
        *slot = dir;
        if (i == 0) {
            m_fileLinkFolderId = rec.folder.folderID;
            m_fileLinkFolderDate = rec.folder.createDate;
        } else {
            m_dirLinkFolderId = rec.folder.folderID;
        }
    }
    Trace(8, 4, "FileLinkFolderId %x, DirLinkFolderId %x", m_fileLinkFolderId, m_dirLinkFolderId);
    return api::kOk;
}

Result CFileSystemHfs::InitCatRoot() {
    Result r = InitPrivateDirs();
    if (r != api::kOk && !m_readOnly) {
        Trace(2, 0, "Failed to open/create private system directories. Use volume for read-only");
        m_readOnly = true;
    }
    // Orphans are removed by writable mounts only.
    return api::kOk;
}

bool CFileSystemHfs::IsHiddenInRoot(uint32_t id) const {
    return id < kHfsFirstUserID ||
           (id != 0 && (id == m_fileLinkFolderId || id == m_dirLinkFolderId ||
                        id == m_journalFileId || id == m_journalInfoFileId));
}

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
            if (ReadLinkEntry(f.bsdInfo.special, 1, &target, nullptr) == api::kOk) {
                src = &target;
                linked = true;
                linkId = f.bsdInfo.special;
            }
        } else if ((f.flags & kHfsHasLinkChain) != 0 && f.fileType == kHfsDirLinkType &&
                   f.fileCreator == kHfsDirLinkCreator && parent != m_fileLinkFolderId) {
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
        if (id != 0 && id == m_fileLinkFolderId) {
            const char* text = "HFS+ Private Data";
            for (length = 0; text[length] != 0; ++length) {
                name[length] = uint16_t(text[length]);
            }
        } else if (id != 0 && id == m_dirLinkFolderId) {
            std::memcpy(name, kDirMetadataFolder, sizeof(kDirMetadataFolder));
            length = 29;
        } else {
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
    info->objectId = linked ? linkId : ownId;
    info->links = uint16_t(bsd.special);
    if (info->links == 0) {
        info->links = 1;
    }
    attributes |= 0x20000000;
    if (!folder) {
        const HfsFork& fork = (flags & 2) != 0 ? src->file.resourceFork : src->file.dataFork;
        info->allocatedSize = uint64_t(fork.totalBlocks) << m_blockShift;
        info->dataSize = fork.logicalSize;
        info->driverValue64[0] = fork.logicalSize;
        if ((src->file.flags & kHfsFileLocked) != 0) {
            attributes |= 1;
        }
    }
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
    const uint32_t* dates = folder ? &src->folder.createDate : &src->file.createDate;
    info->creationTime = HfsTimeToFileTime(dates[0]);
    info->writeTime = HfsTimeToFileTime(dates[1]);
    info->changeTime = HfsTimeToFileTime(dates[2]);
    info->accessTime = HfsTimeToFileTime(dates[3]);
    info->altNameLength = 0;
    info->nameKind = kNameUtf16;
    return true;
}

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
            if (folders == nullptr && files == nullptr) {
                break;
            }
        }
    }
    m_pCatalog->ClearPath(&path);
    return r == api::kErrNotFound ? api::kOk : r;
}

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

}  // namespace VOZD
