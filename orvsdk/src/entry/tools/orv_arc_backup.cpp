// orv_arc backup, restore, verify, predict and delete over the machine that
// SIMMAC_ROOT names: the engine is started on it with its data folder in
// the machine's run folder, the partition is found by its BSD name and the
// disk model's archive operations do the work.
#include "entry/tools/orv_arc_backup.h"
#include "entry/tools/orv_arc_disk.h"
#include "entry/tools/orv_arc_machine.h"

#include <limits.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "archive/imgref.h"
#include "entry/stub1man.h"
#include "entry/stub_entry.h"
#include "orv/acts.h"
#include "runtime/error_text.h"
#include "stub1/arc/arc.h"
#include "stub1/arc/arc_names.h"
#include "stub1/arc/arc_validate.h"
#include "stub1/base_obj.h"
#include "stub1/comp.h"
#include "stub1/disk.h"
#include "stub1/part.h"

namespace {

using orvarc::Absolute;
using orvarc::Failed;
using orvarc::MachineRun;
using orvarc::RefFree;

constexpr size_t kMaxPassword = 13;
constexpr uint32_t kBackupSplitAlone = 0x400;

int Usage(const char* text) {
    std::fprintf(stderr,
                 "orv_arc: %s\n"
                 "usage: orv_arc backup OBJECT ARCHIVE [--raw] [--level N] [--split BYTES]\n"
                 "                      [--password TEXT] [--base ARCHIVE] [--exclude MASK]...\n"
                 "       orv_arc restore ARCHIVE OBJECT [--fs-copy] [--password TEXT]\n"
                 "       orv_arc verify ARCHIVE [--password TEXT]\n"
                 "       orv_arc predict OBJECT [--level N]\n"
                 "       orv_arc delete ARCHIVE [--password TEXT]\n",
                 text);
    return 2;
}

bool Number(const char* text, uint64_t* out) {
    if (text == nullptr || *text < '0' || *text > '9') {
        return false;
    }
    errno = 0;
    char* end = nullptr;
    const unsigned long long v = std::strtoull(text, &end, 0);
    if (errno != 0 || end == nullptr || *end != '\0') {
        return false;
    }
    *out = v;
    return true;
}

// An archive object over a file named on the command line; not opened.
class ArchiveFile {
public:
    ArchiveFile(CModelRoot* manager, const std::string& path, const std::string& password)
        : m_path(Absolute(path)) {
        m_archive = std::make_unique<CNewArchive>(manager);
        std::unique_ptr<imgref_, RefFree> ref(CreateEmptyRef3("", m_path.c_str(), 0, 0, nullptr));
        m_result = ref == nullptr
                       ? api::kEngNoMemory
                       : m_archive->Create(nullptr, ref.get(),
                                           password.empty() ? nullptr : password.c_str(), nullptr);
    }
    ~ArchiveFile() {
        if (m_archive) {
            m_archive->Close(1);
        }
    }
    uint32_t Result() const { return m_result; }
    CNewArchive* Get() const { return m_archive.get(); }
    const std::string& Path() const { return m_path; }

private:
    std::string m_path;
    std::unique_ptr<CNewArchive> m_archive;
    uint32_t m_result = 0;
};

// The backup record: flags, level, split size, password, the archive path
// and the exclude masks behind it.
std::vector<uint8_t> BackupRecord(const std::string& archive, bool raw, uint32_t level,
                                  uint64_t splitBytes, const std::string& password,
                                  const std::vector<std::string>& excludes) {
    std::vector<uint8_t> record(_BACKUP_INFO::kOffArchive + archive.size() + 1, 0);
    std::memcpy(record.data() + _BACKUP_INFO::kOffArchive, archive.c_str(), archive.size() + 1);
    uint32_t excludeAt = 0, excludeLength = 0;
    if (!excludes.empty()) {
        excludeAt = uint32_t(record.size());
        for (const std::string& mask : excludes) {
            record.insert(record.end(), mask.begin(), mask.end());
            record.push_back(0);
        }
        record.push_back(0);
        excludeLength = uint32_t(record.size() - excludeAt);
    }
    auto put32 = [&record](size_t at, uint32_t v) { std::memcpy(&record[at], &v, 4); };
    put32(_BACKUP_INFO::kOffRecordLength, uint32_t(record.size()));
    // Split volumes are named by the archive, beside the first, without
    // asking.
    put32(_BACKUP_INFO::kOffBackupFlags,
          (raw ? kBackupSectorBySector : 0) | (splitBytes != 0 ? kBackupSplitAlone : 0));
    put32(_BACKUP_INFO::kOffCompressionLevel, level);
    const uint64_t mib = splitBytes / 1048576;
    put32(_BACKUP_INFO::kOffSplitSize, splitBytes == 0 ? 0xFFFFFFFF : uint32_t(mib));
    std::memcpy(&record[_BACKUP_INFO::kOffPassword], password.c_str(), password.size());
    put32(_BACKUP_INFO::kOffExcludeOffset, excludeAt);
    put32(_BACKUP_INFO::kOffExcludeOffset + 4, excludeLength);
    return record;
}

bool FileExists(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0;
}

// The companion files of an archive path that a backup writes.
std::vector<std::string> Companions(const std::string& path) {
    return {ArcReplaceExtension(path, ".vfm"), ArcReplaceExtension(path, ".vfi")};
}

}  // namespace

int OrvArcBackup(int argc, char** argv) {
    if (argc > 0 && OrvArcIsDiskObject(argv[0])) {
        return OrvArcDiskBackup(argc, argv);
    }
    std::vector<std::string> positional, excludes;
    bool raw = false;
    uint64_t level = 6, split = 0;
    std::string password, base;
    for (int i = 0; i < argc; ++i) {
        const std::string a = argv[i];
        const bool value = i + 1 < argc;
        if (a == "--raw") {
            raw = true;
        } else if (a == "--level" && value) {
            if (!Number(argv[++i], &level) || level > 10) {
                return Usage("--level takes 0 to 10");
            }
        } else if (a == "--split" && value) {
            if (!Number(argv[++i], &split) || split < (3u << 20)) {
                return Usage("--split takes a size in bytes of 3 MiB or more");
            }
        } else if (a == "--password" && value) {
            password = argv[++i];
            if (password.empty() || password.size() > kMaxPassword) {
                return Usage("--password takes 1 to 13 characters");
            }
        } else if (a == "--base" && value) {
            base = argv[++i];
        } else if (a == "--exclude" && value) {
            excludes.emplace_back(argv[++i]);
        } else if (!a.empty() && a[0] == '-') {
            return Usage("unknown option");
        } else {
            positional.push_back(a);
        }
    }
    if (positional.size() != 2) {
        return Usage("backup takes OBJECT ARCHIVE");
    }
    const std::string target = Absolute(positional[1]);
    if (!base.empty() && Absolute(base) == target) {
        return Usage("the increment and its base are one file");
    }
    MachineRun run;
    if (!run.Start()) {
        return 1;
    }
    CPartition* part = run.Partition(positional[0]);
    if (part == nullptr) {
        return 1;
    }
    // A single-volume archive is written beside its name and takes it only
    // when whole, so that an interrupted backup leaves the archive that was
    // there before.
    const bool replace = split == 0;
    const std::string written = replace ? target + ".partial" : target;
    if (replace) {
        for (const std::string& p : Companions(written)) {
            ::unlink(p.c_str());
        }
        ::unlink(written.c_str());
    }
    const std::vector<uint8_t> record =
        BackupRecord(written, raw, uint32_t(level), split, password, excludes);
    ArchiveFile archive(run.Manager(), written, password);
    if (archive.Result() != 0) {
        return Failed("archive", archive.Result());
    }
    uint32_t r = archive.Get()->SetBackupInfo(reinterpret_cast<const _BACKUP_INFO*>(record.data()));
    if (r != 0) {
        return Failed("backup record", r);
    }
    std::unique_ptr<ArchiveFile> baseArchive;
    if (!base.empty()) {
        baseArchive = std::make_unique<ArchiveFile>(run.Manager(), base, password);
        if (baseArchive->Result() != 0) {
            return Failed("base archive", baseArchive->Result());
        }
    }
    r = part->Vbf_ArcBackupObj(archive.Get(), baseArchive ? baseArchive->Get() : nullptr, nullptr,
                               0, 100);
    archive.Get()->Close(1);
    // The last volume's end is written by the close.
    if (r == 0) {
        r = archive.Get()->GetCloseError();
    }
    if (r != 0) {
        ::unlink(written.c_str());
        return Failed("backup", r);
    }
    if (replace) {
        for (size_t i = 0; i < 2; ++i) {
            const std::string from = Companions(written)[i];
            const std::string to = Companions(target)[i];
            if (FileExists(from) && std::rename(from.c_str(), to.c_str()) != 0) {
                std::fprintf(stderr, "orv_arc: cannot rename %s\n", from.c_str());
                return 1;
            }
        }
        if (std::rename(written.c_str(), target.c_str()) != 0) {
            std::fprintf(stderr, "orv_arc: cannot rename %s\n", written.c_str());
            return 1;
        }
        // The directory's row names the archive by the name it took.
        std::unique_ptr<imgref_, RefFree> ref(CreateEmptyRef3("", target.c_str(), 0, 0, nullptr));
        IArchiveRows* rows = ArchiveRows();
        if (ref != nullptr && rows != nullptr && archive.Get()->GetImageGUID() != 0) {
            archive.Get()->SetArchiveRef(ref.get());
            void* transaction = rows->BeginRows();
            r = rows->RecordArchive(archive.Get(), part, archive.Get()->GetImageGUID(), 0, 0);
            rows->EndRows(transaction, r == 0);
            if (r != 0) {
                return Failed("archive directory", r);
            }
        }
    }
    std::printf("%s: backed up into %s\n", positional[0].c_str(), target.c_str());
    return 0;
}

int OrvArcRestore(int argc, char** argv) {
    if (argc > 1 && OrvArcIsDiskObject(argv[1])) {
        return OrvArcDiskRestore(argc, argv);
    }
    std::vector<std::string> positional;
    bool fsCopy = false;
    std::string password;
    for (int i = 0; i < argc; ++i) {
        const std::string a = argv[i];
        if (a == "--fs-copy") {
            fsCopy = true;
        } else if (a == "--password" && i + 1 < argc) {
            password = argv[++i];
        } else if (!a.empty() && a[0] == '-') {
            return Usage("unknown option");
        } else {
            positional.push_back(a);
        }
    }
    if (positional.size() != 2) {
        return Usage("restore takes ARCHIVE OBJECT");
    }
    if (!FileExists(positional[0])) {
        std::fprintf(stderr, "orv_arc: %s: no such archive\n", positional[0].c_str());
        return 1;
    }
    MachineRun run;
    if (!run.Start()) {
        return 1;
    }
    CPartition* part = run.Partition(positional[1]);
    if (part == nullptr) {
        return 1;
    }
    ArchiveFile archive(run.Manager(), positional[0], password);
    if (archive.Result() != 0) {
        return Failed("archive", archive.Result());
    }
    uint32_t r = archive.Get()->Open(0, 0);
    if (r != 0) {
        return Failed("open", r);
    }
    if (!archive.Get()->IsArcPart()) {
        std::fprintf(stderr, "orv_arc: %s: not a partition archive\n", positional[0].c_str());
        return 1;
    }
    r = part->Vbf_ArcRestore(archive.Get(), fsCopy ? 1 : 0, 0, 0, 100);
    archive.Get()->Close(1);
    if (r != 0) {
        return Failed("restore", r);
    }
    std::printf("%s: restored from %s\n", positional[1].c_str(), archive.Path().c_str());
    return 0;
}

int OrvArcVerify(int argc, char** argv) {
    std::string path, password;
    for (int i = 0; i < argc; ++i) {
        const std::string a = argv[i];
        if (a == "--password" && i + 1 < argc) {
            password = argv[++i];
        } else if (!a.empty() && a[0] == '-') {
            return Usage("unknown option");
        } else if (path.empty()) {
            path = a;
        } else {
            return Usage("verify takes one ARCHIVE");
        }
    }
    if (path.empty()) {
        return Usage("verify takes ARCHIVE");
    }
    if (!FileExists(path)) {
        std::fprintf(stderr, "orv_arc: %s: no such archive\n", path.c_str());
        return 1;
    }
    MachineRun run;
    if (!run.Start()) {
        return 1;
    }
    ArchiveFile archive(run.Manager(), path, password);
    if (archive.Result() != 0) {
        return Failed("archive", archive.Result());
    }
    uint32_t r = archive.Get()->Open(0, 0);
    if (r == 0) {
        r = archive.Get()->CheckIntegrity();
    }
    if (r != 0) {
        return Failed("verify", r);
    }
    std::printf("%s: verified\n", archive.Path().c_str());
    return 0;
}

int OrvArcPredict(int argc, char** argv) {
    std::string object;
    uint64_t level = 6;
    for (int i = 0; i < argc; ++i) {
        const std::string a = argv[i];
        if (a == "--level" && i + 1 < argc) {
            if (!Number(argv[++i], &level) || level > 10) {
                return Usage("--level takes 0 to 10");
            }
        } else if (!a.empty() && a[0] == '-') {
            return Usage("unknown option");
        } else if (object.empty()) {
            object = a;
        } else {
            return Usage("predict takes one OBJECT");
        }
    }
    if (object.empty()) {
        return Usage("predict takes OBJECT");
    }
    MachineRun run;
    if (!run.Start()) {
        return 1;
    }
    CPartition* part = run.Partition(object);
    if (part == nullptr) {
        return 1;
    }
    const uint64_t bytes =
        part->Vbf_ArcPredictBackupObjSizeBytes(uint8_t(level), part->Vbf_GetPredictType(), nullptr);
    std::printf("%" PRIu64 "\n", bytes);
    return 0;
}

int OrvArcDelete(int argc, char** argv) {
    std::string path, password;
    for (int i = 0; i < argc; ++i) {
        const std::string a = argv[i];
        if (a == "--password" && i + 1 < argc) {
            password = argv[++i];
        } else if (!a.empty() && a[0] == '-') {
            return Usage("unknown option");
        } else if (path.empty()) {
            path = a;
        } else {
            return Usage("delete takes one ARCHIVE");
        }
    }
    if (path.empty()) {
        return Usage("delete takes ARCHIVE");
    }
    if (!FileExists(path)) {
        std::fprintf(stderr, "orv_arc: %s: no such archive\n", path.c_str());
        return 1;
    }
    MachineRun run;
    if (!run.Start()) {
        return 1;
    }
    ArchiveFile archive(run.Manager(), path, password);
    if (archive.Result() != 0) {
        return Failed("archive", archive.Result());
    }
    uint32_t r = archive.Get()->Open(0, 0);
    if (r == 0) {
        r = archive.Get()->DeleteArchive(0);
    }
    if (r != 0) {
        return Failed("delete", r);
    }
    std::printf("%s: deleted\n", archive.Path().c_str());
    return 0;
}
