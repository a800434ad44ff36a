/*
 * Runs the link command: makes the given paths absolute, has VBF::CreateVbfLink write the link
 * through a host file service and turns its code into a message and a status of 0 or 1. For
 * cutAfter other than 0, the file service counts its writes and stops the process part-way,
 * leaving the files as they were at that moment.
 */
#include "entry/tools/orv_arc_link.h"

#include <unistd.h>

#include <cstdio>
#include <string>

#include "archive/arc_errors.h"
#include "archive/na_lib.h"
#include "core/host_file_io.h"
#include "core/log_channel.h"
#include "core/mem_mgr.h"
#include "runtime/error_text.h"
#include "vbfrwb/src/vbflnk.h"

namespace {

int LinkFail(uint32_t code) {
    const char* text = naGetErrorDescriptionNonLocalized(code);
    // Codes of group 2 without a text here are looked up in the common table: 0x00020005 becomes
    // 0xC0005.
    if (*text == '\0' && code >> 16 == 0x0002) {
        text = GetCommonErrorDescriptionNonLocalized(0xC0000 | (code & 0xFFFF));
    }
    std::fprintf(stderr, "orv_arc: 0x%X %s\n", code, text);
    return 1;
}

// The links record full paths; relative ones are taken from the current
// folder.
std::string Absolute(const char* path) {
    if (path[0] == '/') {
        return path;
    }
    char cwd[4096];
    if (::getcwd(cwd, sizeof cwd) == nullptr) {
        return path;
    }
    std::string p = path;
    // Repeated prefixes go too: ././a in /w gives /w/a, while ../a is kept as /w/../a.
    while (p.rfind("./", 0) == 0) {
        p.erase(0, 2);
    }
    return std::string(cwd) + "/" + p;
}

}  // namespace

int OrvArcLink(int argc, char** argv, uint64_t cutAfter) {
    if (argc != 2 && argc != 3) {
        std::fprintf(stderr,
                     "orv_arc: link takes LINK ARCHIVE [TEMPLATE]\n"
                     "usage: orv_arc link LINK ARCHIVE [TEMPLATE]\n");
        return LinkFail(kNaBadParam);
    }
    const std::string link = Absolute(argv[0]);
    const std::string archive = Absolute(argv[1]);
    const std::string tmpl = argc == 3 ? Absolute(argv[2]) : std::string();
    auto* mm = new core::TMemMgr(static_cast<api::IBaseLog*>(nullptr), 0);
    auto* log = new core::TLog("orv_arc", 0);
    core::HostFileIoOptions options;
    uint64_t writes = 0;
    if (cutAfter != 0) {
        options.afterWrite = [&writes, cutAfter](uint64_t, size_t) {
            if (++writes == cutAfter) {
                // _exit runs no destructors and flushes no stdio buffers, hence the flush of
                // stdout first.
                std::fflush(stdout);
                ::_exit(99);
            }
        };
    }
    core::HostFileIo io(options);
    const uint32_t rc = VBF::CreateVbfLink(mm, log, &io, link.c_str(),
                                           argc == 3 ? tmpl.c_str() : nullptr, archive.c_str());
    log->Release();
    mm->Release();
    return rc != 0 ? LinkFail(rc) : 0;
}
