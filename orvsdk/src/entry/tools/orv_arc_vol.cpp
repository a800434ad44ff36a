// orv_arc vol and rmdir: the files of a partition of the simulated Mac,
// through the engine's file-system drivers, as the engine itself reaches
// volumes the system does not mount.
//
//   orv_arc vol ls OBJECT [PATH] [--times] [--all]
//   orv_arc vol cat OBJECT PATH
//   orv_arc vol cp OBJECT SOURCE TARGET
//   orv_arc vol mv OBJECT OLD NEW
//   orv_arc vol rm OBJECT PATH
//   orv_arc vol mkdir OBJECT PATH
//   orv_arc rmdir OBJECT PATH [--rows]
//
// OBJECT is a partition by BSD name (disk0s3). `ls` prints the folder's
// entries (the root by default) as KIND<TAB>SIZE<TAB>NAME, KIND d or f,
// without "." and ".." and without the file system's own hidden system
// files unless --all; --times puts the last write time (UTC,
// "YYYY-MM-DD HH:MM:SS") before the name. `cp` copies within the volume.
// `rmdir` removes the folder with all it holds (the act of the engine that
// does so); --rows also drops the archive directory's rows of the archives
// stored inside it. The volume's root is never removed.
#include "entry/tools/orv_arc_vol.h"

#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <memory>
#include <string>
#include <vector>

#include "archive/na_file.h"
#include "core/api/result_codes.h"
#include "entry/stub1man.h"
#include "entry/tools/orv_arc_machine.h"
#include "orv/acts.h"
#include "runtime/error_text.h"
#include "stub1/arc/vozd_ops.h"
#include "stub1/part.h"

namespace {

using orvarc::Failed;
using orvarc::MachineRun;

// Hidden and system together: the file system's own files ($MFT...).
constexpr uint32_t kAttrHiddenSystem = 0x6;

int Usage(const char* why) {
    std::fprintf(stderr,
                 "orv_arc: %s\n"
                 "usage: orv_arc vol ls OBJECT [PATH] [--times] [--all]\n"
                 "       orv_arc vol cat|rm|mkdir OBJECT PATH\n"
                 "       orv_arc vol cp|mv OBJECT FROM TO\n"
                 "       orv_arc rmdir OBJECT PATH [--rows]\n",
                 why);
    return Failed("arguments", api::kEngBadParam);
}

std::string TimeText(uint64_t filetime) {
    constexpr uint64_t kUnixEpoch = 11644473600ull;
    const uint64_t seconds = filetime / 10000000ull;
    const time_t t = time_t(seconds > kUnixEpoch ? seconds - kUnixEpoch : 0);
    struct tm tm {};
    gmtime_r(&t, &tm);
    char text[32];
    std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", &tm);
    return text;
}

int List(CPartition* part, std::string folder, bool times, bool all) {
    while (folder.size() > 1 && (folder.back() == '/' || folder.back() == '\\')) {
        folder.pop_back();
    }
    const std::string mask = (folder == "/" ? std::string() : folder) + "/*";
    VozdFindRecord record{};
    void* handle = nullptr;
    uint32_t r = FindFirstVozd(part, mask.c_str(), &record, &handle);
    if (r != 0) {
        return Failed(folder.c_str(), r);
    }
    const uint32_t end = MapVozError(int32_t(api::kErrNotFound));
    while (r == 0) {
        const std::string name(
            reinterpret_cast<const char*>(record.name),
            strnlen(reinterpret_cast<const char*>(record.name), sizeof record.name));
        const bool folderEntry = (record.attributes & kVozdAttrDirectory) != 0;
        const bool hidden = (record.attributes & kAttrHiddenSystem) == kAttrHiddenSystem;
        if (name != "." && name != ".." && (all || !hidden)) {
            std::printf("%c\t%" PRIu64 "\t%s%s\n", folderEntry ? 'd' : 'f',
                        folderEntry ? uint64_t{0} : record.size,
                        times ? (TimeText(record.writeTime) + "\t").c_str() : "", name.c_str());
        }
        r = FindNextVozd(mask.c_str(), handle, &record);
    }
    const uint32_t closed = FindCloseVozd(part, handle);
    if (r != end) {
        return Failed(folder.c_str(), r);
    }
    return closed != 0 ? Failed("end of search", closed) : 0;
}

int Cat(CPartition* part, const char* path) {
    std::unique_ptr<CNAFile> file(CreateOrvVozdFile(part, 1));
    if (file == nullptr) {
        return Failed("volume", part->GetLastError());
    }
    if (uint32_t r = file->OpenCreateFile(path, kNaOpenExisting, kNaRead, 0)) {
        return Failed(path, r);
    }
    const uint64_t size = file->GetFileSize();
    if (size == kNaBadSize) {
        return Failed(path, api::kErrRead);
    }
    std::vector<uint8_t> buffer(1 << 20);
    for (uint64_t at = 0; at < size;) {
        const uint32_t n = uint32_t(std::min<uint64_t>(buffer.size(), size - at));
        uint32_t got = 0;
        if (uint32_t r = file->ReadFileEx(buffer.data(), n, at, &got); r != 0 || got == 0) {
            return Failed(path, r != 0 ? r : api::kErrRead);
        }
        if (std::fwrite(buffer.data(), 1, got, stdout) != got) {
            return Failed("standard output", api::kErrWrite);
        }
        at += got;
    }
    file->CloseFile();
    return std::fflush(stdout) == 0 ? 0 : Failed("standard output", api::kErrWrite);
}

// The words of the command line, options apart.
struct Words {
    std::vector<const char*> positional;
    bool times = false;
    bool all = false;
    bool rows = false;
    const char* unknown = nullptr;
};

Words Split(int argc, char** argv) {
    Words w;
    for (int i = 0; i < argc; ++i) {
        const std::string a = argv[i];
        if (a == "--times") {
            w.times = true;
        } else if (a == "--all") {
            w.all = true;
        } else if (a == "--rows") {
            w.rows = true;
        } else if (a.rfind("--", 0) == 0) {
            w.unknown = argv[i];
        } else {
            w.positional.push_back(argv[i]);
        }
    }
    return w;
}

}  // namespace

int OrvArcVol(int argc, char** argv) {
    if (argc < 1) {
        return Usage("vol needs a command");
    }
    const std::string command = argv[0];
    const Words w = Split(argc - 1, argv + 1);
    const size_t n = w.positional.size();
    if (w.unknown != nullptr) {
        return Usage((std::string("unknown option ") + w.unknown).c_str());
    }
    if ((w.times || w.all) && command != "ls") {
        return Usage("--times and --all are options of ls");
    }
    if (w.rows) {
        return Usage("--rows is an option of rmdir");
    }
    const bool two = command == "cp" || command == "mv";
    const bool one = command == "cat" || command == "rm" || command == "mkdir";
    if (command == "ls" ? (n < 1 || n > 2) : two ? n != 3 : one ? n != 2 : true) {
        return Usage(command == "ls" || two || one ? "wrong number of arguments"
                                                   : "unknown vol command");
    }
    MachineRun run;
    if (!run.Start()) {
        return 1;
    }
    CPartition* part = run.Partition(w.positional[0]);
    if (part == nullptr) {
        return 1;
    }
    if (command == "ls") {
        return List(part, n == 2 ? w.positional[1] : "/", w.times, w.all);
    }
    if (command == "cat") {
        return Cat(part, w.positional[1]);
    }
    uint32_t r = 0;
    if (command == "cp") {
        r = CopyFileVozd(part, w.positional[1], w.positional[2]);
    } else if (command == "mv") {
        r = RenameFileVozd(part, w.positional[1], w.positional[2]);
    } else if (command == "rm") {
        r = DeleteFileVozd(part, w.positional[1]);
    } else {
        r = CreateDirVozd(part, w.positional[1]);
    }
    return r != 0 ? Failed(command.c_str(), r) : 0;
}

int OrvArcRmdir(int argc, char** argv) {
    const Words w = Split(argc, argv);
    if (w.unknown != nullptr || w.times || w.all) {
        return Usage("rmdir takes only --rows");
    }
    if (w.positional.size() != 2) {
        return Usage("rmdir needs OBJECT and PATH");
    }
    auto request = std::make_unique<_DELETE_FOLDER>();
    std::memset(static_cast<void*>(request.get()), 0, sizeof *request);
    const std::string path = w.positional[1];
    if (path.size() >= sizeof request->folder.path) {
        return Failed("path", api::kEngBadParam);
    }
    MachineRun run;
    if (!run.Start()) {
        return 1;
    }
    CPartition* part = run.Partition(w.positional[0]);
    if (part == nullptr) {
        return 1;
    }
    request->folder.isVozdPath = 1;
    request->folder.partHandle = part->GetHandle();
    std::memcpy(request->folder.path, path.data(), path.size());
    request->updateArchiveDb = w.rows ? 1 : 0;
    const uint32_t r = stubAct(0, 345, request.get(), sizeof *request);
    return r != 0 ? Failed("rmdir", r) : 0;
}
