/*
 * Lets a caller's writer fill a temporary file and then renames that file over an index file. The
 * order is question, temporary file, writer, flush, rename, folder flush; a failure of the writer,
 * the flush or the rename skips what follows and ends in one cleanup branch. The only state kept
 * between calls is one process-wide hook, run after the flush and after the rename, while writers
 * report their own steps through the same function.
 */
#include "vdarccore_index.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "core/api/result_codes.h"
#include "runtime/engine_state.h"
#include "runtime/log_api.h"
#include "vdarcsuppop_log.h"
#include "zodure/zodure.h"

namespace VD_Arc {

namespace {

IndexFileStepHook& Hook() {
    static IndexFileStepHook hook;
    return hook;
}

// "/a/b" gives "/a", "/b" gives "/" and a bare "b" gives ".", so the result can be opened as a
// directory in each case.
std::string FolderOf(const std::string& path) {
    const size_t slash = path.find_last_of('/');
    if (slash == std::string::npos) {
        return ".";
    }
    return slash == 0 ? "/" : path.substr(0, slash);
}

bool Exists(const char* path) {
    struct stat st;
    return ::lstat(path, &st) == 0;
}

bool SyncPath(const std::string& path, int flags) {
    const int fd = ::open(path.c_str(), flags | O_CLOEXEC);
    if (fd < 0) {
        return false;
    }
    // fsync works on the file rather than on this descriptor, so a read-only open also flushes
    // what the writer wrote through its own. The close comes first in the return so that it runs
    // even after a failed fsync.
    const bool ok = ::fsync(fd) == 0;
    return ::close(fd) == 0 && ok;
}

constexpr int32_t kQuestionYesNo = 273;
constexpr int32_t kMessageReplaceIndex = 1203;
constexpr uint32_t kReplaceOptions = 0x9000000;

}  // namespace

void VD_Arc_SetIndexFileStepHook(IndexFileStepHook hook) {
    Hook() = std::move(hook);
}

void VD_Arc_IndexFileStep() {
    if (Hook()) {
        Hook()();
    }
}

std::string VD_Arc_NewIndexFilePath(const char* path) {
    const std::string p = path != nullptr ? path : "";
    const size_t slash = p.find_last_of('/');
    const std::string name = slash == std::string::npos ? p : p.substr(slash + 1);
    const std::string folder = slash == std::string::npos ? std::string() : p.substr(0, slash + 1);
    return folder + "." + name + ".new";
}

uint32_t VD_Arc_ReplaceIndexFile(const char* path, const IndexFileWriter& write, bool askReplace,
                                 CLogFile* log) {
    if (path == nullptr || *path == 0 || !write) {
        return ORV_ERROR(api::kEngBadParam);
    }
    const std::string shown = VD_ArcSuppOp::VD_ArcSuppOp_LogSafePath(path);
    if (askReplace && Exists(path)) {
        _CRIT_MESSAGE question{getMessage(kMessageReplaceIndex), kReplaceOptions};
        const int32_t answer =
            CritAns != nullptr ? CritAns(kQuestionYesNo, reinterpret_cast<int32_t*>(&question)) : 0;
        // Without a CritAns handler the answer is 0 too, so an existing file is then kept.
        if (answer == 0) {
            return ORV_ERROR(kBioErrAborted);
        }
    }
    // The name stays in the target's folder because rename cannot cross file systems: "/a/b" is
    // written as "/a/.b.new".
    const std::string temp = VD_Arc_NewIndexFilePath(path);
    // A file left by an earlier cut goes first; a link there is not followed.
    ::unlink(temp.c_str());
    const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd < 0) {
        const uint32_t r = ORV_ERROR(api::kEngCannotOpen);
        VD_LOG_FAILED(log, r, "Replace index file '%s'", shown.c_str());
        return r;
    }
    ::close(fd);
    uint32_t r = write(temp.c_str());
    if (r == 0) {
        if (!SyncPath(temp, O_RDONLY)) {
            r = ORV_ERROR(api::kEngFileIo);
        } else {
            VD_Arc_IndexFileStep();
        }
    }
    if (r == 0) {
        if (utf8_rename(temp.c_str(), path) != 0) {
            r = ORV_ERROR(api::kEngFileIo);
        } else {
            VD_Arc_IndexFileStep();
            // The rename itself reaches the disk with its folder.
            SyncPath(FolderOf(path), O_RDONLY | O_DIRECTORY);
        }
    }
    // r is still 0 once the rename has succeeded, so this branch only removes a file that never
    // took the target's place.
    if (r != 0) {
        ::unlink(temp.c_str());
        VD_LOG_FAILED(log, r, "Replace index file '%s'", shown.c_str());
        return r;
    }
    VD_ArcSuppOp::VD_ArcSuppOp_LogOk(log, "Replace index file '%s'", shown.c_str());
    return 0;
}

}  // namespace VD_Arc
