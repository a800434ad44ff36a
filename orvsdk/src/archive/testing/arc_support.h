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

// Progress (codes 9 and 10) comes with a percentage in place of the
// callback's context.
inline bool IsProgress(uint32_t code) {
    return (code & 0xFF) == kArcCbBeforeWrite || (code & 0xFF) == kArcCbAfterRead;
}

// A local file whose changes (writes and creates) fail once a shared
// budget is spent, as a device cut after its k-th write; reads pass.
class CutFile final : public CNAFile {
public:
    CutFile(CNAFile* inner, int64_t* budget) : m_inner(inner), m_budget(budget) {}
    ~CutFile() override { delete m_inner; }

    uint32_t OpenCreateFile(const char* path, uint32_t mode, uint32_t access,
                            uint32_t word) override {
        if (mode == kNaCreate && !Spend()) {
            return kNaFail;
        }
        return m_inner->OpenCreateFile(path, mode, access, word);
    }
    uint32_t CloseFile() override { return m_inner->CloseFile(); }
    uint32_t ReadFile(void* b, uint32_t n) override { return m_inner->ReadFile(b, n); }
    uint32_t ReadFileEx(void* b, uint32_t n, uint64_t o) override {
        return m_inner->ReadFileEx(b, n, o);
    }
    uint32_t ReadFileEx(void* b, uint32_t n, uint64_t o, uint32_t* c) override {
        return m_inner->ReadFileEx(b, n, o, c);
    }
    uint32_t WriteFile(const void* b, uint32_t n) override {
        return Spend() ? m_inner->WriteFile(b, n) : kNaFail;
    }
    uint32_t WriteFileEx(const void* b, uint32_t n, uint64_t o) override {
        return Spend() ? m_inner->WriteFileEx(b, n, o) : kNaFail;
    }
    uint32_t WriteFileEx(const void* b, uint32_t n, uint64_t o, uint32_t* c) override {
        return Spend() ? m_inner->WriteFileEx(b, n, o, c) : kNaFail;
    }
    uint64_t GetFilePointer() override { return m_inner->GetFilePointer(); }
    uint32_t SetFilePointer(uint64_t o) override { return m_inner->SetFilePointer(o); }
    uint64_t GetFileSize() override { return m_inner->GetFileSize(); }
    uint32_t SetFileSize(uint64_t n) override {
        return Spend() ? m_inner->SetFileSize(n) : kNaFail;
    }
    uint64_t GetMaxFileSize() override { return m_inner->GetMaxFileSize(); }
    uint32_t InternalMakeDir(const char* path, int isFilePath) override {
        return m_inner->InternalMakeDir(path, isFilePath);
    }
    uint32_t DeleteFile(const char* path) override { return m_inner->DeleteFile(path); }
    uint32_t Flush() override { return m_inner->Flush(); }
    uint64_t GetMediaFreeSpace(const char* path) override {
        return m_inner->GetMediaFreeSpace(path);
    }

private:
    bool Spend() {
        if (*m_budget == 0) {
            return false;
        }
        if (*m_budget > 0) {
            --*m_budget;
        }
        return true;
    }

    CNAFile* m_inner;
    int64_t* m_budget;
};

// The archive callback's side of a test.
struct Volumes {
    std::string stem;  // further parts are stem + ".001", ".002"…
    uint32_t nextPart = 0;
    uint32_t signatureAnswer = 0;
    uint32_t signatureCalls = 0;
    uint32_t createFailsWith = 0;  // code 4 answers this when not 0
    uint32_t findAnswer = 1;       // codes 2 and 13: 1 gives up, 0 tries again
    int64_t writesLeft = -1;       // >= 0: part files cut after that many changes
    uint32_t newMediaTries = 3;    // code 12 answered that often, then cancelled
    uint32_t newMediaAsked = 0;
    std::vector<uint32_t> codes;  // every code asked, in order
    std::vector<std::string> parts;

    static uint32_t Callback(uint32_t code, void* arg, void* context, void* result, void* extra) {
        (void)extra;
        if (IsProgress(code)) {
            return 0;
        }
        code &= 0xFF;
        auto* self = static_cast<Volumes*>(context);
        self->codes.push_back(code);
        switch (code) {
            case kArcCbCreateFile:
                if (self->createFailsWith != 0) {
                    return self->createFailsWith;
                }
                if (self->writesLeft >= 0) {
                    *static_cast<CNAFile**>(result) =
                        new CutFile(CreateArcFile(), &self->writesLeft);
                } else {
                    *static_cast<CNAFile**>(result) = CreateArcFile();
                }
                return 0;
            case kArcCbFindPart:
            case kArcCbFindBase:
                return self->findAnswer;
            case kArcCbBadSignature:
                ++self->signatureCalls;
                return self->signatureAnswer;
            case kArcCbNewMedia:
                // Asked again after a part could not be made: a user gives
                // up after a few tries.
                if (++self->newMediaAsked > self->newMediaTries) {
                    return kNaCancelled;
                }
                [[fallthrough]];
            case kArcCbNextPart: {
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
