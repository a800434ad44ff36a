// Test kit of the NTFS check: raw patches of mkntfs images (boot sector,
// records, attributes), a check object prepared on an image the way the
// check mounts it, and a runner of the system-file passes with the
// check's status rule.
#pragma once

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "enginetest/engine_services.h"
#include "testing/sha256.h"
#include "testing/tools.h"
#include "vozd/src/facade/fs_dispatch.h"
#include "vozd/src/ntfs/chkntfs.h"
#include "vozd/src/ntfs/frecord.h"
#include "vozd/src/ntfs/tests/ntfs_testkit.h"

namespace chk_kit {

using api::Result;
using plat::testing::Quote;
using plat::testing::RunShell;
using plat::testing::RunShellStdout;

class FixedTime final : public api::ITime {
public:
    int64_t Time() override { return 133000000000000000; }
    int32_t GetBias() override { return 0; }
    void Destroy() override {}
};

inline std::string ReadAt(const std::string& path, uint64_t offset, size_t length) {
    std::string s(length, '\0');
    const int fd = ::open(path.c_str(), O_RDONLY);
    if (fd < 0)
        return "";
    const ssize_t n = ::pread(fd, s.data(), length, off_t(offset));
    ::close(fd);
    s.resize(n > 0 ? size_t(n) : 0);
    return s;
}

inline bool WriteAt(const std::string& path, uint64_t offset, const std::string& bytes) {
    const int fd = ::open(path.c_str(), O_WRONLY);
    if (fd < 0)
        return false;
    const ssize_t n = ::pwrite(fd, bytes.data(), bytes.size(), off_t(offset));
    ::close(fd);
    return n == ssize_t(bytes.size());
}

inline uint64_t Le(const std::string& s, size_t at, int bytes) {
    uint64_t v = 0;
    for (int i = bytes - 1; i >= 0; --i)
        v = v << 8 | uint8_t(s[at + i]);
    return v;
}

inline void PutLe(std::string& s, size_t at, int bytes, uint64_t v) {
    for (int i = 0; i < bytes; ++i, v >>= 8)
        s[at + i] = char(uint8_t(v));
}

// Geometry from sector 0 (or the copy at the end when sector 0 is gone).
struct Geometry {
    uint32_t sector = 512, cluster = 4096, record = 1024;
    uint64_t mftLcn = 0, mirrLcn = 0, totalSectors = 0;
    uint64_t RecordOffset(uint32_t n) const { return mftLcn * cluster + uint64_t{n} * record; }
};

inline Geometry ReadGeometry(const std::string& image) {
    std::string b = ReadAt(image, 0, 512);
    Geometry g;
    g.sector = uint32_t(Le(b, 11, 2));
    g.cluster = g.sector * uint8_t(b[13]);
    g.totalSectors = Le(b, 0x28, 8);
    g.mftLcn = Le(b, 0x30, 8);
    g.mirrLcn = Le(b, 0x38, 8);
    const int8_t cpr = int8_t(b[0x40]);
    g.record = cpr > 0 ? uint32_t(cpr) * g.cluster : 1u << (-cpr);
    return g;
}

// One MFT record of the image as it lies on disk (update sequence in
// place); patches must keep clear of the last two bytes of each 512.
struct RawRecord {
    std::string image;
    uint64_t offset = 0;
    std::string bytes;

    RawRecord(const std::string& path, const Geometry& g, uint32_t number)
        : image(path), offset(g.RecordOffset(number)), bytes(ReadAt(path, offset, g.record)) {}
    bool Save() const { return WriteAt(image, offset, bytes); }

    // Offset of the first attribute of `type` (and `name`, ASCII), or 0.
    size_t Find(uint32_t type, const char* name = nullptr) const {
        size_t at = Le(bytes, 20, 2);
        while (at + 16 <= bytes.size()) {
            const uint32_t t = uint32_t(Le(bytes, at, 4));
            const uint32_t len = uint32_t(Le(bytes, at + 4, 4));
            if (t == 0xFFFFFFFF || len == 0)
                return 0;
            if (t == type) {
                const uint8_t nl = uint8_t(bytes[at + 9]);
                const size_t no = Le(bytes, at + 10, 2);
                std::string n;
                for (uint8_t i = 0; i < nl; ++i)
                    n += bytes[at + no + 2 * i];
                if ((name == nullptr && nl == 0) || (name != nullptr && n == name))
                    return at;
            }
            at += len;
        }
        return 0;
    }
    size_t Value(size_t attr) const { return attr + Le(bytes, attr + 20, 2); }
};

// The record number whose first $FILE_NAME is `name` among records 16..64.
inline uint32_t FindRecordByName(const std::string& image, const Geometry& g,
                                 const std::string& name) {
    for (uint32_t n = 16; n < 64; ++n) {
        RawRecord r(image, g, n);
        if (r.bytes.compare(0, 4, "FILE") != 0)
            continue;
        const size_t fn = r.Find(0x30);
        if (fn == 0)
            continue;
        const size_t v = r.Value(fn);
        std::string s;
        for (uint8_t i = 0; i < uint8_t(r.bytes[v + 64]); ++i)
            s += r.bytes[v + 66 + 2 * i];
        if (s == name)
            return n;
    }
    return 0;
}

// A check prepared on an image as the check mounts it, before its passes.
struct Prepared {
    Prepared(testing_services::EngineServices& env, const std::string& image, bool fix,
             uint64_t options = 0)
        : dev(image, 512, false) {
        check = new (env.mm) VOZD::CCheckNtfs(env.mm, env.strings, &time, nullptr);
        VOZD::OptCheck o{};
        o.options = options;
        o.fix = fix ? 1 : 0;
        result = dev.ok() ? check->PrepareCheck(&sink, &dev, &o) : api::kErrFailed;
    }
    ~Prepared() {
        if (check != nullptr)
            check->Destroy();
    }
    Prepared(const Prepared&) = delete;
    Prepared& operator=(const Prepared&) = delete;

    ntfs_test::FileDevice dev;
    ntfs_test::ScriptedMessage sink;
    FixedTime time;
    VOZD::CCheckNtfs* check = nullptr;
    Result result = api::kErrFailed;
};

// $ObjId's own checks with $Extend as the check holds it.
inline Result ObjIdPass(VOZD::CCheckNtfs* c, bool* changed) {
    Result r = api::kOk;
    if (c->ScratchRecord != nullptr)
        c->ScratchRecord->Release();
    c->ScratchRecord = c->CreateFileMFTRecord(11);
    if (c->ScratchRecord == nullptr)
        return api::kErrNoMemory;
    if (c->ScratchRecord->Image() == nullptr && (r = c->ScratchRecord->Init(11)) != api::kOk)
        return r;
    if ((r = c->ScratchRecord->InitIndex()) != api::kOk)
        return r;
    if ((r = c->LoadExtend(c->ScratchRecord)) != api::kOk)
        return r;
    return c->VerifyExtendedFile(&c->m_ObjIdRecord, nullptr, changed);
}

using Pass = std::function<Result(VOZD::CCheckNtfs*, bool*)>;

// The system-file passes that need nothing of the passes still to come.
inline std::vector<Pass> SystemPasses() {
    return {
        [](VOZD::CCheckNtfs* c, bool* ch) { return c->VerifyMetaFiles(ch); },
        ObjIdPass,
        [](VOZD::CCheckNtfs* c, bool* ch) { return c->VerifyMftMirr(ch); },
        [](VOZD::CCheckNtfs* c, bool* ch) { return c->VerifyBoot(ch); },
        [](VOZD::CCheckNtfs* c, bool* ch) { return c->VerifyUpcase(ch); },
        [](VOZD::CCheckNtfs* c, bool* ch) { return c->VerifyLogFile(false, ch); },
        [](VOZD::CCheckNtfs* c, bool* ch) { return c->VerifyBadClus(ch); },
    };
}

// The passes under the check's rule (a finding stops a check without fix
// with status 2; with fix it is status 3), then its closing writes.
inline Result RunPasses(VOZD::CCheckNtfs* c, const std::vector<Pass>& passes) {
    for (const Pass& p : passes) {
        bool changed = false;
        const Result r = p(c, &changed);
        if (r != api::kOk)
            return r;
        if (changed) {
            if (c->bFix == 0) {
                c->Info.Status = VOZD::kCheckErrorsLeft;
                return api::kOk;
            }
            c->Info.Status = VOZD::kCheckRepaired;
        }
    }
    Result r = c->CheckUpdateBoot();
    if (r == api::kOk && c->bFix != 0) {
        r = c->Flush(false);
        if (r == api::kOk)
            r = c->UpdateMFTCopy();
    }
    if (r == api::kOk && c->Info.Status == VOZD::kCheckNotSupported)
        c->Info.Status = c->LogUnrecovered ? VOZD::kCheckErrorsLeft : VOZD::kCheckClean;
    return r;
}

// The whole check on an image, with or without fix (the device cut after
// `writeLimit` writes): its answer, status, free clusters, writes and
// every message, one a line.
struct CheckRun {
    Result result = api::kErrFailed;
    uint32_t status = ~0u;
    uint64_t freeClusters = 0;
    uint64_t writes = 0;  // asked for, refused ones too
    std::string text;
    bool said(const std::string& t) const { return text.find(t) != std::string::npos; }
};

inline CheckRun CheckImage(const std::string& img, bool fix, uint64_t writeLimit = ~uint64_t{0}) {
    testing_services::EngineServices env;
    ntfs_test::FileDevice dev(img);
    dev.writeLimit = writeLimit;
    ntfs_test::ScriptedMessage sink;
    FixedTime time;
    VOZD::CHKDSK_INFO info{};
    VOZD::OptCheck o{};
    o.fix = fix ? 1 : 0;
    CheckRun out;
    out.result = VOZD::CheckNtfs(env.mm, &dev, env.strings, &time, &sink, nullptr, &o, &info);
    out.status = info.Status;
    out.freeClusters = info.FreeClusters;
    out.writes = dev.writeCalls;
    for (const auto& m : sink.messages)
        out.text += m.second + "\n";
    return out;
}

// ntfs-3g's verdicts on an image.
inline bool ResizeInfoClean(const std::string& image, std::string* out) {
    const int rc = RunShellStdout("ntfsresize -f --info " + Quote(image) + " 2>&1", out);
    return rc == 0 && out->find("inconsistent") == std::string::npos;
}
inline bool FixDryClean(const std::string& image, std::string* out) {
    return RunShellStdout("ntfsfix -n " + Quote(image) + " 2>&1", out) == 0;
}
inline std::string CatSha(const std::string& image, const std::string& path) {
    std::string out;
    if (RunShellStdout("ntfscat " + Quote(image) + " " + Quote(path) + " | sha256sum", &out) != 0)
        return "";
    return out.substr(0, 64);
}

}  // namespace chk_kit
