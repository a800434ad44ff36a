// Sector archives for the tests: reference records, a header to create
// from, and an archive callback that makes local part files, names further
// parts STEM.001, STEM.002… and answers signature mismatches as told.
#pragma once

#include <cstdint>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "archive/arc_file.h"
#include "archive/hd_archive.h"

namespace arctest {

// A reference record naming `path`, in a zeroed buffer of at least `room`
// bytes whose length field says the record's own length.
inline std::vector<uint8_t> MakeRef(const std::string& path, size_t room = 0) {
    size_t len = sizeof(imgref_) + 1 + path.size() + 1 + 1;
    len = (len + 3) & ~size_t{3};
    std::vector<uint8_t> buf(len > room ? len : room, 0);
    auto* ref = reinterpret_cast<imgref_*>(buf.data());
    ref->length = uint16_t(len);
    ref->media = kRefMediaFile;
    std::memcpy(buf.data() + sizeof(imgref_) + 1, path.data(), path.size());
    return buf;
}

// A header of `length` bytes with a variable area of `var` bytes (filled
// with a pattern) and a reserved tail of `tail` bytes.
inline std::vector<uint8_t> MakeHeader(uint32_t length = 4096, uint32_t var = 600,
                                       uint32_t tail = 16, uint32_t sectorsPerBlock = 4096,
                                       uint32_t options = 0) {
    std::vector<uint8_t> buf(length, 0);
    auto* h = reinterpret_cast<IMGHDR*>(buf.data());
    h->headerLength = length;
    h->varLength = var;
    h->tailLength = tail;
    h->sectorsPerBlock = sectorsPerBlock;
    h->creationTime = 1700000000;
    h->kind = 0;
    h->optionFlags = options;
    std::strncpy(h->comment, "test archive", sizeof(h->comment) - 1);
    for (uint32_t i = 0; i < var; ++i) {
        buf[IMGHDR::kFixedSize + i] = uint8_t(i * 7 + 1);
    }
    return buf;
}

// The archive callback's side of a test.
struct Volumes {
    std::string stem;  // further parts are stem + ".001", ".002"…
    uint32_t nextPart = 0;
    uint32_t signatureAnswer = 0;
    uint32_t signatureCalls = 0;
    uint32_t createFailsWith = 0;  // code 4 answers this when not 0
    uint32_t findAnswer = 1;       // codes 2 and 13: 1 gives up, 0 tries again
    std::vector<uint32_t> codes;   // every code asked, in order
    std::vector<std::string> parts;

    static uint32_t Callback(uint32_t code, void* arg, void* context, void* result, void* extra) {
        (void)extra;
        code &= 0xFF;
        if (code == kArcCbBeforeWrite || code == kArcCbAfterRead) {
            return 0;  // the context is a percentage there
        }
        auto* self = static_cast<Volumes*>(context);
        self->codes.push_back(code);
        switch (code) {
            case kArcCbCreateFile:
                if (self->createFailsWith != 0) {
                    return self->createFailsWith;
                }
                *static_cast<CNAFile**>(result) = CreateArcFile();
                return 0;
            case kArcCbFindPart:
            case kArcCbFindBase:
                return self->findAnswer;
            case kArcCbBadSignature:
                ++self->signatureCalls;
                return self->signatureAnswer;
            case kArcCbNextPart:
            case kArcCbNewMedia: {
                auto* ref = static_cast<imgref_*>(arg);
                char name[32];
                std::snprintf(name, sizeof(name), ".%03u", ++self->nextPart);
                std::string path = self->stem + name;
                self->parts.push_back(path);
                auto fresh = MakeRef(path);
                if (fresh.size() > ref->length) {
                    return kNaBadParam;
                }
                const uint16_t room = ref->length;
                std::memset(ref, 0, room);
                std::memcpy(ref, fresh.data(), fresh.size());
                return 0;
            }
            default:
                return 0;
        }
    }
};

inline archprms_ MakeParams(imgref_* ref, Volumes* volumes, uint8_t level = 0,
                            const char* key = nullptr) {
    archprms_ p{};
    p.ref = ref;
    p.partLimit = archprms_::kNoPartLimit;
    p.level = level;
    p.callback = &Volumes::Callback;
    p.callbackContext = volumes;
    if (key != nullptr) {
        std::strncpy(reinterpret_cast<char*>(p.key), key, sizeof(p.key) - 1);
    }
    return p;
}

inline std::vector<uint8_t> ReadAll(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), {});
}

inline bool WriteAll(const std::string& path, const std::vector<uint8_t>& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
    return bool(out);
}

}  // namespace arctest
