// Test support for sector archives beyond arc_support.h: reference records
// with index names, media and GUID suffixes, an archive callback that also
// answers for moved parts and bases, free space and cut devices, a device
// that stops taking writes after the k-th one, and block writing and
// reading helpers.
#pragma once

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "archive/arc_file.h"
#include "archive/hd_archive.h"
#include "archive/local_file.h"
#include "archive/rwbuf.h"
#include "archive/testing/arc_support.h"

namespace arckit {

// A reference record naming `path`, with an index name and room behind
// them (the GUID suffix goes at the record's end when `guid` is set).
inline std::vector<uint8_t> Ref(const std::string& path, const std::string& index = "",
                                size_t room = 64, uint8_t media = kRefMediaFile,
                                uint64_t guid = 0) {
    std::vector<uint8_t> b(imgref_::kOffTexts + 1 + path.size() + 1 + index.size() + 1 + room, 0);
    if (guid != 0) {
        b.resize(b.size() + imgref_::kGuidSuffixBack);
    }
    std::memcpy(b.data() + imgref_::kOffTexts + 1, path.c_str(), path.size());
    std::memcpy(b.data() + imgref_::kOffTexts + 2 + path.size(), index.c_str(), index.size());
    if (guid != 0) {
        std::snprintf(reinterpret_cast<char*>(b.data() + b.size() - imgref_::kGuidSuffixBack), 35,
                      "?LGUID=0x%08x&HGUID=0x%08x", unsigned(guid), unsigned(guid >> 32));
    }
    b[0] = uint8_t(b.size());
    b[1] = uint8_t(b.size() >> 8);
    b[3] = media;
    return b;
}

inline imgref_* AsRef(std::vector<uint8_t>& b) {
    return reinterpret_cast<imgref_*>(b.data());
}

// Every write of every file made with the same cut stops reaching the
// device after the first `after`; the rest fail.
struct Cut {
    uint64_t after = ~uint64_t{0};
    uint64_t writes = 0;
    bool Take() { return writes++ < after; }
};

class CutLinFile : public CLinFile {
public:
    Cut* cut = nullptr;
    uint32_t WriteFile(const void* b, uint32_t n) override {
        return cut->Take() ? CLinFile::WriteFile(b, n) : kNaFail;
    }
    uint32_t WriteFileEx(const void* b, uint32_t n, uint64_t o) override {
        return cut->Take() ? CLinFile::WriteFileEx(b, n, o) : kNaFail;
    }
    uint32_t WriteFileEx(const void* b, uint32_t n, uint64_t o, uint32_t* c) override {
        return cut->Take() ? CLinFile::WriteFileEx(b, n, o, c) : kNaFail;
    }
    uint32_t SetFileSize(uint64_t size) override {
        return cut->Take() ? CLinFile::SetFileSize(size) : kNaFail;
    }
};

// Files opened while it lives have no write-back window, so that a Cut
// counts the container's own writes.
struct NoWriteWindow {
    uint8_t old = CNAFile::m_FileWriteCacheSizeMB;
    NoWriteWindow() { CNAFile::m_FileWriteCacheSizeMB = 0; }
    ~NoWriteWindow() { CNAFile::m_FileWriteCacheSizeMB = old; }
    NoWriteWindow(const NoWriteWindow&) = delete;
    NoWriteWindow& operator=(const NoWriteWindow&) = delete;
};

// A local file whose deletions fail with a fixed errno value.
class DeleteFailsFile : public rwbuf<CLinFile> {
public:
    uint32_t error = 0;
    uint32_t DeleteFile(const char*) override { return error; }
};

// The archive callback's side: file objects, part names, answers.
struct Host {
    Cut* cut = nullptr;  // null: plain local files
    // Further parts: STEM.001, STEM.002... in `partFolder` (empty: the
    // folder the current part is in).
    std::string partFolder;
    uint32_t findPartAnswer = 1;  // code 2: 1 gives up
    uint32_t findBaseAnswer = 1;  // code 13
    std::function<void(imgref_*)> onFindBase;
    std::function<void(imgref_*)> onFindPart;
    uint64_t freeBytes = ~uint64_t{0};  // code 11, once `freeAnswers` are used up
    std::vector<uint64_t> freeAnswers;
    uint32_t signatureAnswer = 0;
    std::map<uint32_t, int> calls;
    std::vector<std::string> started;  // code 7, in order

    static uint32_t Callback(uint32_t code, void* arg, void* context, void* result, void* extra) {
        if (arctest::IsProgress(code)) {
            return 0;
        }
        return static_cast<Host*>(context)->On(code & 0xFF, arg, result, extra);
    }

    uint32_t On(uint32_t code, void* arg, void* result, void*) {
        ++calls[code];
        auto* ref = static_cast<imgref_*>(arg);
        switch (code) {
            case kArcCbNextPart:
            case kArcCbNewMedia:
                return NamePart(ref);
            case kArcCbFindPart:
                if (onFindPart) {
                    onFindPart(ref);
                }
                return findPartAnswer;
            case kArcCbCreateFile:
            case kArcCbCreateMediaFile: {
                CNAFile* f = nullptr;
                if (cut != nullptr) {
                    auto* c = new rwbuf<CutLinFile>();
                    c->cut = cut;
                    f = c;
                } else if (deleteError != 0) {
                    auto* d = new DeleteFailsFile();
                    d->error = deleteError;
                    f = d;
                } else {
                    f = CreateArcFile();
                }
                *static_cast<CNAFile**>(result) = f;
                return 0;
            }
            case kArcCbBadSignature:
                return signatureAnswer;
            case kArcCbPartStarted:
                started.push_back(imgRef_GetFileName(ref));
                return 0;
            case kArcCbFreeSpace: {
                uint64_t n = freeBytes;
                if (!freeAnswers.empty()) {
                    n = freeAnswers.front();
                    freeAnswers.erase(freeAnswers.begin());
                }
                static_cast<arcfreespace_*>(arg)->freeBytes = n;
                return 0;
            }
            case kArcCbFindBase:
                if (onFindBase) {
                    onFindBase(ref);
                }
                return findBaseAnswer;
            default:
                return 0;
        }
    }

    // STEM.00n beside the current part (or in partFolder), written over
    // the copy the container hands over: the leading text is kept empty.
    bool sameName = false;     // code 0 leaves the name as it is
    uint32_t deleteError = 0;  // files made fail their deletions with this

    uint32_t NamePart(imgref_* ref) {
        if (sameName) {
            return 0;
        }
        std::string name = imgRef_GetFileName(ref);
        const size_t slash = name.rfind('/');
        std::string folder = partFolder.empty() ? name.substr(0, slash + 1) : partFolder + "/";
        std::string base = name.substr(slash + 1);
        const size_t dot = base.rfind('.');
        std::string stem = base.substr(0, dot);
        int n = 1;
        if (dot != std::string::npos && base.size() - dot == 4 && isdigit(base[dot + 1])) {
            n = std::atoi(base.c_str() + dot + 1) + 1;
        }
        char ext[8];
        std::snprintf(ext, sizeof ext, ".%03d", n);
        const std::string next = folder + stem + ext;
        const size_t at = imgref_::kOffTexts + 1;
        if (at + next.size() + 2 > ref->length) {
            return kNaBadParam;
        }
        auto* p = reinterpret_cast<char*>(ref);
        std::memset(p + imgref_::kOffTexts, 0, ref->length - imgref_::kOffTexts);
        std::memcpy(p + at, next.c_str(), next.size());
        // An index name after it, which the container must not carry on.
        std::memcpy(p + at + next.size() + 1, "index.vfi", 9);
        return 0;
    }
};

// Parameters for an archive at `ref` driven by `host`.
inline archprms_ Params(std::vector<uint8_t>& ref, Host* host, uint8_t level = 0,
                        uint32_t partLimit = archprms_::kNoPartLimit) {
    archprms_ p{};
    p.ref = AsRef(ref);
    p.partLimit = partLimit;
    p.level = level;
    p.callback = &Host::Callback;
    p.callbackContext = host;
    return p;
}

// A header of `length` bytes: 512-byte sectors, 2 MiB blocks by default,
// a variable area of 16 bytes and no reserved tail.
inline std::vector<uint8_t> Header(uint32_t sectorsPerBlock = 4096, uint32_t length = 4096) {
    return arctest::MakeHeader(length, 16, 0, sectorsPerBlock);
}

inline const IMGHDR* AsHeader(const std::vector<uint8_t>& b) {
    return reinterpret_cast<const IMGHDR*>(b.data());
}

// A data block header for `units` units of `spu` sectors at `start`.
inline imgblk_ Block(uint64_t start, uint32_t units, uint32_t spu = 8) {
    imgblk_ h{};
    h.flags = imgblk_::kFlagStart64;
    h.start = start;
    h.units = units;
    h.sectorsPerUnit = spu;
    return h;
}

// Random, text-like and zero sectors, repeatable from the seed.
inline std::vector<uint8_t> Bytes(size_t n, uint32_t seed) {
    std::vector<uint8_t> b(n);
    std::mt19937 g(seed);
    for (auto& x : b) {
        x = uint8_t(g());
    }
    return b;
}

// Every data block of an archive read in order, laid out by sector into
// `image` (sectors absent from every block stay as they are). The result
// of the last read: 0x210A3 at a clean end.
inline uint32_t ReadAll(CHDArchive* arc, std::vector<uint8_t>* image, uint32_t* blocks = nullptr) {
    std::vector<uint8_t> buffer(2u << 20);
    uint32_t n = 0;
    for (;;) {
        imgblk_ h{};
        uint8_t* bitmap = nullptr;
        uint32_t units = 0;
        const uint32_t r = arc->SequenceReadBlock(&h, &bitmap, buffer.data(), &units);
        if (r != 0) {
            if (blocks != nullptr) {
                *blocks = n;
            }
            return r;
        }
        ++n;
        const uint64_t unit = uint64_t(h.SectorsPerUnit()) * 512;
        for (uint32_t u = 0; u < h.units; ++u) {
            if (bitmap != nullptr && (bitmap[u / 8] >> (u % 8) & 1) == 0) {
                continue;
            }
            const uint64_t at = h.Start() * 512 + u * unit;
            if (at + unit > image->size()) {
                image->resize(at + unit);
            }
            std::memcpy(image->data() + at, buffer.data() + u * unit, unit);
        }
    }
}

// Writes `image` as blocks of `blockBytes` (whole units of 8 sectors).
inline uint32_t WriteAll(CHDArchive* arc, const std::vector<uint8_t>& image,
                         uint32_t blockBytes = 2u << 20) {
    for (size_t at = 0; at < image.size(); at += blockBytes) {
        const size_t n = std::min<size_t>(blockBytes, image.size() - at);
        imgblk_ h = Block(at / 512, uint32_t(n / 4096));
        uint32_t units = 0;
        if (uint32_t r = arc->SequenceWriteBlock(&h, nullptr, image.data() + at, &units)) {
            return r;
        }
    }
    return 0;
}

}  // namespace arckit
