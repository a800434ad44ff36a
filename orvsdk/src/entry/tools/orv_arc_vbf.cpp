// orv_arc vbf: the disk a set of archives makes (a disk archive and the
// partition archives it refers to, or a link to them) written out sector by
// sector, with the template it was placed by saved on request.
//
//   orv_arc vbf ARCHIVE|LINK OUT [--template FILE] [--export FILE]
//                                [--password TEXT] [--cut-after N]
//
// OUT and the exported template appear only once they are complete: both
// are written under a temporary name and renamed at the end. --cut-after
// ends the process (status 99) right after its N-th file write.
#include "entry/tools/orv_arc_vbf.h"

#include <fcntl.h>
#include <unistd.h>

#include <cinttypes>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "archive/arc_errors.h"
#include "archive/na_lib.h"
#include "core/host_file_io.h"
#include "core/mem_mgr.h"
#include "runtime/error_text.h"
#include "vbfrwb/src/vbfarc.h"
#include "vbfrwb/src/vbflnk.h"
#include "vbfrwb/src/vbfrwb.h"

namespace {

// Keeps nothing: the command reports its failure itself.
class QuietLog final : public api::ILog {
public:
    bool CanTrace(uint32_t) override { return false; }
    int32_t Trace(uint32_t, int32_t, const char*, ...) override { return 0; }
    int32_t Dump(uint32_t, int32_t, const void*, uint64_t) override { return 0; }
    int32_t Dump(uint32_t, int32_t, const void*, uint64_t, const char*, ...) override { return 0; }
    int32_t Error(int32_t, const char*, uint64_t) override { return 0; }
    int32_t Error(int32_t, const char*, uint64_t, const char*, ...) override { return 0; }
    int32_t RootError(int32_t, uint32_t, const char*, const char*, uint64_t) override { return 0; }
    int32_t RootError(int32_t, uint32_t, const char*, const char*, uint64_t, const char*,
                      ...) override {
        return 0;
    }
    int32_t GetRootError(int32_t*, uint32_t*) override { return 0; }
    int32_t GetRootDescription(char*, uint32_t, uint32_t*) override { return 0; }
    int32_t AddRootErrorParam(const char*, const char*, const char*) override { return 0; }
    int32_t GetRootErrorParams(char*, uint32_t, uint32_t*) override { return 0; }
    void ClearRootError() override {}
    uint32_t GetLogMask(bool) override { return 0; }
    uint32_t GetIndent() override { return 0; }
    int32_t CreateLog(const char*, api::ILog**) override { return -1; }
    int32_t CreateLog(const char*, uint32_t, int32_t, api::ILog**) override { return -1; }
    uint32_t AddRef() override { return 1; }
    uint32_t Release() override { return 1; }
};

int Fail(uint32_t code, const char* what = nullptr) {
    const char* text = naGetErrorDescriptionNonLocalized(code);
    if (*text == '\0' && code >> 16 == 0x0002) {
        text = GetCommonErrorDescriptionNonLocalized(0xC0000 | (code & 0xFFFF));
    }
    if (what != nullptr) {
        std::fprintf(stderr, "orv_arc: %s\n", what);
    }
    std::fprintf(stderr, "orv_arc: 0x%X %s\n", code, text);
    return 1;
}

int Usage(const char* why) {
    std::fprintf(stderr,
                 "orv_arc: %s\n"
                 "usage: orv_arc vbf ARCHIVE|LINK OUT [--template FILE] [--export FILE]"
                 " [--password TEXT] [--cut-after N]\n",
                 why);
    return Fail(kNaBadParam);
}

bool AllZero(const uint8_t* p, size_t n) {
    for (size_t i = 0; i < n; ++i) {
        if (p[i] != 0) {
            return false;
        }
    }
    return true;
}

// Every sector of the block into `path`; zero runs are left as holes.
uint32_t WriteDisk(VBF::VbfRWBlock* block, api::IFileIo* io, const std::string& path) {
    api::IFile* f = nullptr;
    if (io->OpenCreate(path.c_str(), "", api::kFileCreate | api::kFileRead | api::kFileWrite, &f) !=
        0) {
        return kNaOpenFailed;
    }
    const uint64_t total = block->GetNumberOfBytes();
    const uint64_t step = uint64_t{block->GetSectorSize()} * 2048;
    std::vector<uint8_t> buf(static_cast<size_t>(step));
    uint32_t rc = f->SetSize(0) == 0 ? 0u : kNaIoFailed;
    for (uint64_t at = 0; at < total && rc == 0; at += step) {
        const size_t n = size_t(std::min(step, total - at));
        rc = block->ReadBytes(at, buf.data(), n, 0);
        if (rc == 0 && !AllZero(buf.data(), n) && f->WriteBytes(at, buf.data(), n) != 0) {
            rc = kNaIoFailed;
        }
    }
    if (rc == 0 && (f->SetSize(total) != 0 || f->Flush(0) != 0)) {
        rc = kNaIoFailed;
    }
    f->Close();
    return rc;
}

uint32_t ExportTemplate(VBF::VbfRWBlock* block, api::IFileIo* io, const std::string& path) {
    api::IFile* f = nullptr;
    if (io->OpenCreate(path.c_str(), "", api::kFileCreate | api::kFileRead | api::kFileWrite, &f) !=
        0) {
        return kNaOpenFailed;
    }
    uint32_t rc = block->Export(f);
    if (rc == 0 && f->Flush(0) != 0) {
        rc = kNaIoFailed;
    }
    f->Close();
    return rc;
}

// Renames what was written, or removes it.
uint32_t Publish(uint32_t rc, const std::string& tmp, const std::string& path) {
    if (rc == 0 && ::rename(tmp.c_str(), path.c_str()) != 0) {
        rc = kNaIoFailed;
    }
    if (rc != 0) {
        ::unlink(tmp.c_str());
    }
    return rc;
}

}  // namespace

int OrvArcVbf(int argc, char** argv) {
    std::vector<std::string> positional;
    uint64_t cutAfter = 0;
    std::string templatePath;
    std::string exportPath;
    bool hasPassword = false;
    std::string password;
    for (int i = 0; i < argc; ++i) {
        const std::string a = argv[i];
        if (a == "--template" || a == "--export" || a == "--password" || a == "--cut-after") {
            if (i + 1 >= argc) {
                return Usage("option without its value");
            }
            const std::string v = argv[++i];
            if (a == "--cut-after") {
                char* end = nullptr;
                cutAfter = std::strtoull(v.c_str(), &end, 10);
                if (v.empty() || *end != '\0' || cutAfter == 0) {
                    return Usage("--cut-after takes a number of writes above 0");
                }
            } else if (a == "--template") {
                templatePath = v;
            } else if (a == "--export") {
                exportPath = v;
            } else {
                hasPassword = true;
                password = v;
            }
        } else if (a.size() >= 2 && a.compare(0, 2, "--") == 0) {
            return Usage("unknown option for this command");
        } else {
            positional.push_back(a);
        }
    }
    if (positional.size() != 2) {
        return Usage("vbf takes ARCHIVE|LINK OUT");
    }
    if (hasPassword && (password.empty() || password.size() >= VBF::kPasswordBytes)) {
        return Usage("--password takes 1 to 13 bytes");
    }
    uint8_t key[VBF::kPasswordBytes] = {};
    std::memcpy(key, password.data(), password.size());

    auto* mm = new core::TMemMgr(nullptr, 0);
    QuietLog log;
    core::HostFileIoOptions options;
    options.createParents = false;
    uint64_t writes = 0;
    if (cutAfter != 0) {
        options.afterWrite = [&writes, cutAfter](uint64_t, size_t) {
            if (++writes == cutAfter) {
                std::fflush(stdout);
                ::_exit(99);
            }
        };
    }
    core::HostFileIo io(options);
    std::string archive = positional[0];
    const std::string& out = positional[1];

    // A link names the archive and the template saved for it.
    VBF::VbfLink* link = nullptr;
    uint32_t rc = VBF::OpenVbfLink(mm, &log, &io, archive.c_str(), &link);
    if (rc == 0) {
        if (link->GetArcPath() == nullptr) {
            link->Destroy();
            mm->Release();
            return Fail(kNaBadParam, "the link names no archive");
        }
        archive = link->GetArcPath();
        if (templatePath.empty() && link->GetExportPath() != nullptr) {
            templatePath = link->GetExportPath();
        }
        link->Destroy();
    } else if (rc != kNaUnsupported) {
        mm->Release();
        return Fail(rc, archive.c_str());
    }

    api::IFile* tmpl = nullptr;
    if (!templatePath.empty() &&
        io.OpenCreate(templatePath.c_str(), "", api::kFileOpenExisting | api::kFileRead, &tmpl) !=
            0) {
        mm->Release();
        return Fail(kNaOpenFailed, templatePath.c_str());
    }
    VBF::VbfRWBlock* block = nullptr;
    rc = VBF::OpenVbf(mm, &log, &io, archive.c_str(), tmpl, 0, hasPassword ? key : nullptr, nullptr,
                      nullptr, &block, nullptr);
    if (tmpl != nullptr) {
        tmpl->Close();
    }
    if (rc == 0) {
        const std::string tmp = out + ".orv_arc-part";
        rc = Publish(WriteDisk(block, &io, tmp), tmp, out);
    }
    if (rc == 0 && !exportPath.empty()) {
        const std::string tmp = exportPath + ".orv_arc-part";
        rc = Publish(ExportTemplate(block, &io, tmp), tmp, exportPath);
    }
    if (rc == 0) {
        std::printf("sectors: %" PRIu64 "\nsector size: %u\nparts: %u\n",
                    block->GetNumberOfBytes() / block->GetSectorSize(), block->GetSectorSize(),
                    block->GetNumberOfParts());
        for (uint32_t i = 0; i < block->GetNumberOfParts(); ++i) {
            VBF::VbfArcLayout e{};
            block->GetPartLayout(i, &e);
            std::printf("part: %s %" PRIu64 " %" PRIu64 "\n",
                        e.part != nullptr ? e.part->GetName() : "?", e.start, e.size);
        }
    }
    if (block != nullptr) {
        block->Destroy();
    }
    mm->Release();
    return rc != 0 ? Fail(rc) : 0;
}
