// orv_arc chain and deps over the acts a caller of the engine uses: the
// archive is opened with act 278, its parents come from act 279, its
// children from act 280 (direct ones, then the whole chain, each asked
// for its length first), the kind and place of each from act 306, and the
// dependences from act 337.
//
// chain prints, one line each, tab-separated:
//   archive KIND PATH       the archive named
//   parent  KIND PATH       each parent up to the base, nearest first
//   child   KIND START PATH each direct child
//   part    DISK START PATH each partition archive of the chain, as act 280
//                           orders them
// deps prints "VALUE<TAB>KIND" for each dependence entry.
#include "entry/tools/orv_arc_chain.h"

#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "archive/imgref.h"
#include "entry/arc/arc_handles.h"
#include "entry/stub1man.h"
#include "entry/tools/orv_arc_machine.h"
#include "orv/acts.h"
#include "stub1/arc/arc.h"

namespace {

using orvarc::Absolute;
using orvarc::Failed;
using orvarc::kMaxPassword;
using orvarc::MachineRun;

int Usage(const char* text) {
    std::fprintf(stderr,
                 "orv_arc: %s\n"
                 "usage: orv_arc chain ARCHIVE [--password TEXT]\n"
                 "       orv_arc deps ARCHIVE [--password TEXT]\n",
                 text);
    return 2;
}

const char* Parse(int argc, char** argv, std::string* archive, std::string* password) {
    for (int i = 0; i < argc; ++i) {
        const std::string a = argv[i];
        if (a == "--password" && i + 1 < argc) {
            *password = argv[++i];
        } else if (!a.empty() && a[0] == '-') {
            return "unknown option";
        } else if (archive->empty()) {
            *archive = a;
        } else {
            return "one archive only";
        }
    }
    if (archive->empty()) {
        return "no archive";
    }
    if (password->size() > kMaxPassword) {
        return "password longer than the archive key takes";
    }
    return nullptr;
}

uint32_t Act(int32_t code, std::vector<uint8_t>* record) {
    return CStubMan::m_pMan->ActCodes(code, record->data(), record->size());
}

uint64_t Get64(const std::vector<uint8_t>& r, size_t off) {
    uint64_t v = 0;
    std::memcpy(&v, r.data() + off, 8);
    return v;
}
uint32_t Get32(const std::vector<uint8_t>& r, size_t off) {
    uint32_t v = 0;
    std::memcpy(&v, r.data() + off, 4);
    return v;
}

// Act 278 over the archive file; its handle, 0 after a message.
uint64_t Open(const std::string& path, const std::string& password) {
    using H = _GET_ARC_HANDLE_INFO;
    std::vector<uint8_t> r(std::max<size_t>(H::kSize, H::kOffNames + path.size() + 2), 0);
    const uint32_t length = uint32_t(r.size());
    std::memcpy(r.data(), &length, 4);
    std::memcpy(r.data() + H::kOffPassword, password.data(), password.size());
    std::memcpy(r.data() + H::kOffNames + 1, path.data(), path.size());
    if (const uint32_t rc = Act(278, &r); rc != 0) {
        Failed(path.c_str(), rc);
        return 0;
    }
    return Get64(r, H::kOffHandle);
}

struct Info {
    uint32_t kind = 0;
    uint32_t disk = 0;
    uint64_t start = 0;
    std::string path;
};

Info Describe(uint64_t handle) {
    Info out;
    std::vector<uint8_t> r(_GET_ARCHIVE_INFO::kSize, 0);
    std::memcpy(r.data(), &handle, 8);
    if (Act(306, &r) == 0) {
        out.kind = Get32(r, _GET_ARCHIVE_INFO::kOffArchiveType);
        out.disk = Get32(r, _GET_ARCHIVE_INFO::kOffObjectInfo + _PARTITION_INFO::kOffDiskIndex);
        out.start = Get64(r, _GET_ARCHIVE_INFO::kOffPartStart);
    }
    if (CArchive* a = ArcFromHandle(handle)) {
        const char* name = imgRef_GetFileName(a->GetArchiveRef());
        out.path = name != nullptr ? name : "";
    }
    return out;
}

const char* KindName(uint32_t kind) {
    static const char* const kNames[] = {"complex", "partition", "extended",
                                         "disk",    "mbr",       "first-track"};
    return kind < std::size(kNames) ? kNames[kind] : "unknown";
}

// Act 280 asked for its length first, then for the handles.
uint32_t Children(uint64_t handle, uint8_t mode, std::vector<uint64_t>* out) {
    using C = _ARC_CHILDREN_INFO;
    std::vector<uint8_t> r(C::kSize, 0);
    r[C::kOffMode] = mode;
    std::memcpy(r.data() + C::kOffArchive, &handle, 8);
    uint32_t rc = Act(280, &r);
    if (rc == api::kEngNoMemory) {
        r.resize(Get32(r, C::kOffNeeded), 0);
        rc = Act(280, &r);
    }
    if (rc != 0) {
        return rc;
    }
    const uint32_t count = Get32(r, C::kOffCount);
    for (uint32_t i = 0; i < count; ++i) {
        out->push_back(Get64(r, C::kOffChildren + 8 * size_t(i)));
    }
    return 0;
}

}  // namespace

int OrvArcChain(int argc, char** argv) {
    std::string archive;
    std::string password;
    if (const char* why = Parse(argc, argv, &archive, &password)) {
        return Usage(why);
    }
    archive = Absolute(archive);
    MachineRun run;
    if (!run.Start()) {
        return 1;
    }
    const uint64_t handle = Open(archive, password);
    if (handle == 0) {
        return 1;
    }
    const Info self = Describe(handle);
    std::printf("archive\t%s\t%s\n", KindName(self.kind), self.path.c_str());
    // Each parent once: a chain that comes back to itself ends there.
    std::vector<uint64_t> seen{handle};
    for (uint64_t at = handle;;) {
        std::vector<uint8_t> r(_ARC_PARENT_INFO::kSize, 0);
        std::memcpy(r.data(), &at, 8);
        if (const uint32_t rc = Act(279, &r); rc != 0) {
            return Failed("parent", rc);
        }
        at = Get64(r, _ARC_PARENT_INFO::kOffParent);
        if (at == 0 || std::find(seen.begin(), seen.end(), at) != seen.end()) {
            break;
        }
        seen.push_back(at);
        const Info p = Describe(at);
        std::printf("parent\t%s\t%s\n", KindName(p.kind), p.path.c_str());
    }
    std::vector<uint64_t> direct;
    if (const uint32_t rc = Children(handle, 0, &direct); rc != 0) {
        return Failed("children", rc);
    }
    for (uint64_t h : direct) {
        const Info c = Describe(h);
        std::printf("child\t%s\t%" PRIu64 "\t%s\n", KindName(c.kind), c.start, c.path.c_str());
    }
    std::vector<uint64_t> parts;
    if (const uint32_t rc = Children(handle, 1, &parts); rc != 0) {
        return Failed("chain", rc);
    }
    for (uint64_t h : parts) {
        const Info c = Describe(h);
        std::printf("part\t%u\t%" PRIu64 "\t%s\n", c.disk, c.start, c.path.c_str());
    }
    return 0;
}

int OrvArcDeps(int argc, char** argv) {
    using D = _ARC_PART_DEPENDENCES_INFO;
    std::string archive;
    std::string password;
    if (const char* why = Parse(argc, argv, &archive, &password)) {
        return Usage(why);
    }
    archive = Absolute(archive);
    MachineRun run;
    if (!run.Start()) {
        return 1;
    }
    const uint64_t handle = Open(archive, password);
    if (handle == 0) {
        return 1;
    }
    std::vector<uint8_t> r(D::kSize, 0);
    std::memcpy(r.data(), &handle, 8);
    if (const uint32_t rc = Act(337, &r); rc != 0) {
        return Failed("dependences", rc);
    }
    const uint32_t count = Get32(r, D::kOffCount);
    const auto* entries = reinterpret_cast<const uint8_t*>(uintptr_t(Get64(r, D::kOffEntries)));
    for (uint32_t i = 0; entries != nullptr && i < count; ++i) {
        uint64_t value = 0;
        std::memcpy(&value, entries + D::kEntrySize * i, 8);
        std::printf("%" PRIu64 "\t%u\n", value, unsigned(entries[D::kEntrySize * i + 8]));
    }
    CStubMan::FreeStubActMemory(337, r.data());
    return 0;
}
