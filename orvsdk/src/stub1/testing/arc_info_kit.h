// Sector archives made in a temporary folder for the archive object's
// information, children, check and map tests: a header of a chosen kind
// with a chosen variable area, data blocks of marked sectors, and the
// archive object that opens them.
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "archive/hd_archive.h"
#include "archive/testing/arc_support.h"
#include "runtime/engine_state.h"
#include "stub1/arc/arc.h"

namespace arcinfo {

inline constexpr uint32_t kSpb = 64;  // sectors per block
inline constexpr uint32_t kSpu = 8;   // sectors per unit

// The byte every sector of a block at `start` holds.
inline uint8_t Mark(uint64_t start) {
    return uint8_t(start * 37 + 11) | 1;
}

struct Made {
    ARCHIV_GUID guid = 0;
    uint32_t parts = 1;
};

struct Spec {
    uint8_t kind = 0;
    std::vector<uint8_t> var = std::vector<uint8_t>(16, 0);
    std::vector<uint64_t> starts = {0, 64, 1024};
    uint32_t options = 0;
    uint8_t archFlags = 0;
    uint32_t partLimit = archprms_::kNoPartLimit;
    std::string comment = "test archive";
    // Reference records put in the header's reference area, in order.
    std::vector<std::vector<uint8_t>> refs;
};

// A reference of `kind` naming `path`.
inline std::vector<uint8_t> RefTo(const std::string& path, uint8_t kind) {
    auto r = arctest::MakeRef(path);
    r[2] = kind;
    return r;
}

// Writes the archive at `path`.
inline Made MakeArchive(const std::string& path, const Spec& spec) {
    auto header = arctest::MakeHeader(4096 + uint32_t(spec.var.size()), uint32_t(spec.var.size()),
                                      16, kSpb, spec.options);
    auto* h = reinterpret_cast<IMGHDR*>(header.data());
    h->kind = spec.kind;
    h->archFlags = spec.archFlags;
    std::memset(h->comment, 0, sizeof h->comment);
    std::memcpy(h->comment, spec.comment.data(), std::min(spec.comment.size(), sizeof h->comment));
    std::memcpy(header.data() + IMGHDR::kFixedSize, spec.var.data(), spec.var.size());
    size_t at = IMGHDR::kFixedSize + spec.var.size();
    for (const auto& r : spec.refs) {
        std::memcpy(header.data() + at, r.data(), r.size());
        at += r.size();
    }
    h->refCount = uint8_t(spec.refs.size());
    auto ref = arctest::MakeRef(path, 2300);
    arctest::Volumes volumes;
    volumes.stem = path.substr(0, path.rfind('.'));
    archprms_ p = arctest::MakeParams(reinterpret_cast<imgref_*>(ref.data()), &volumes);
    p.partLimit = spec.partLimit;
    CHDArchive arc;
    EXPECT_EQ(arc.CreateArchive(&p, h, nullptr, nullptr), 0u);
    for (uint64_t s : spec.starts) {
        std::vector<uint8_t> data(size_t(8) * kSpu * 512, Mark(s));
        imgblk_ b{};
        b.flags = imgblk_::kFlagStart64;
        b.start = s;
        b.units = 8;
        b.sectorsPerUnit = kSpu;
        uint32_t units = 0;
        EXPECT_EQ(arc.SequenceWriteBlock(&b, nullptr, data.data(), &units), 0u);
    }
    return Made{arc.GetImageGUID(), uint32_t(volumes.parts.size() + 1)};
}

// An archive object for the file, not opened yet.
inline std::unique_ptr<CNewArchive> ArchiveOf(const std::string& path,
                                              CModelRoot* manager = nullptr) {
    auto a = std::make_unique<CNewArchive>(manager);
    auto ref = arctest::MakeRef(path, 2300);
    EXPECT_EQ(a->Create(nullptr, reinterpret_cast<imgref_*>(ref.data()), nullptr, nullptr), 0u);
    return a;
}

// Answers every question of the caller's callback with a fixed value while
// it lives, and counts them.
class Answers {
public:
    explicit Answers(int32_t answer) : m_saved(CritAns) {
        s_answer = answer;
        s_asked.clear();
        CritAns = &Answer;
    }
    ~Answers() { CritAns = m_saved; }
    Answers(const Answers&) = delete;
    Answers& operator=(const Answers&) = delete;
    static const std::vector<int32_t>& Asked() { return s_asked; }

private:
    static int32_t Answer(int32_t question, int32_t*) {
        s_asked.push_back(question);
        return s_answer;
    }
    CritAnsProc m_saved;
    static inline int32_t s_answer = 0;
    static inline std::vector<int32_t> s_asked;
};

}  // namespace arcinfo
