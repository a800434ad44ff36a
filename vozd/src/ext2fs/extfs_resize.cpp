#include "vozd/src/ext2fs/extfs_resize.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "vozd/src/ext2fs/ext_tools.h"

namespace VOZD::ExtFS {

namespace {

constexpr const char kSource[] = "voz/vozd/src/ext2fs/extfs_resize";
// The undo record saves old contents in chunks of this size: one block per
// read and write of its own more than doubled the resizer's time.
constexpr const char kUndoChunkOption[] = "?tdb_data_size=65536";

Result LogErr(api::IBaseLog* log, Result code, int line) {
    if (log != nullptr) {
        log->Error(int32_t(code), kSource, uint64_t(line));
    }
    return code;
}

uint16_t Le16(const uint8_t* p) {
    return uint16_t(p[0] | p[1] << 8);
}
uint32_t Le32(const uint8_t* p) {
    return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

void Put(api::IMessage* sink, const char* text) {
    if (sink != nullptr) {
        sink->PutMessage(api::kMsgInfo, "%s", text);
    }
}

const char* PassText(int pass) {
    switch (pass) {
        case 1:
            return "Extending the inode table...";
        case 2:
            return "Relocating blocks...";
        case 3:
            return "Scanning inode table...";
        case 4:
            return "Updating inode references...";
        case 5:
            return "Moving inode table...";
        default:
            return "...";
    }
}

}  // namespace

Result ReadExtGeometry(api::IDeviceRWBlock* device, ExtGeometry* g) {
    if (device == nullptr || g == nullptr) {
        return api::kErrInvalid;
    }
    uint8_t sb[1024];
    if (device->GetNumberOfBytes() < 2048) {
        return api::kErrNotRecognised;
    }
    const Result r = device->ReadBytes(1024, sb, sizeof sb, 0);
    if (r != api::kOk) {
        return r;
    }
    if (Le16(sb + 56) != 0xEF53 || Le32(sb + 24) > 6 || Le32(sb + 32) == 0) {
        return api::kErrNotRecognised;
    }
    *g = {};
    g->blockSize = 1024u << Le32(sb + 24);
    g->blocks = Le32(sb + 4);
    g->firstDataBlock = Le32(sb + 20);
    g->blocksPerGroup = Le32(sb + 32);
    g->state = Le16(sb + 58);
    g->mountTime = Le32(sb + 0x2C);
    g->lastCheck = Le32(sb + 0x40);
    g->compat = Le32(sb + 0x5C);
    g->incompat = Le32(sb + 0x60);
    g->roCompat = Le32(sb + 0x64);
    g->reservedGdtBlocks = Le16(sb + 0xCE);
    g->descSize = Le16(sb + 0xFE);
    g->firstMetaBg = Le32(sb + 0x104);
    g->logGroupsPerFlex = sb[0x174];
    if ((g->incompat & EXT4_FEATURE_INCOMPAT_64BIT) != 0) {
        g->blocks |= uint64_t(Le32(sb + 0x150)) << 32;
    }
    return api::kOk;
}

Result GetLastUsedBlock(ext2_filsys fs, uint32_t* count, api::IBaseLog* log) {
    if (count == nullptr || fs == nullptr) {
        return LogErr(log, api::kErrInvalid, __LINE__);
    }
    // A loaded map holds allocations not yet on the disk: reading it again
    // would drop them.
    const errcode_t e = fs->block_map != nullptr ? 0 : ext2fs_read_block_bitmap(fs);
    if (e != 0) {
        return LogErr(log, e == ENOSPC ? api::kErrFormatLimit : api::kErrInconsistent, __LINE__);
    }
    const blk64_t total = ext2fs_blocks_count(fs->super);
    const blk64_t first = fs->super->s_first_data_block;
    uint64_t result = 1;
    for (blk64_t b = total; b-- > 1;) {
        // Block 0 of a 1024-byte-block volume lies before the bitmap.
        if (b < first) {
            break;
        }
        if (ext2fs_test_block_bitmap2(fs->block_map, b)) {
            result = b + 1;
            break;
        }
    }
    *count = uint32_t(result);
    if (log != nullptr) {
        log->Trace(1, 0, "GetLastUsedBlock 0x%x", unsigned(result - 1));
    }
    return api::kOk;
}

Result GetMinimumBlocks(api::IDeviceRWBlock* device, uint64_t* blocks, api::IBaseLog* log) {
    if (device == nullptr || blocks == nullptr) {
        return LogErr(log, api::kErrInvalid, __LINE__);
    }
    const std::string program = FindTool("resize2fs");
    std::string name;
    if (program.empty() || !ToolDeviceName(device, ToolUse::kReads, &name)) {
        return LogErr(log, api::kErrNotSupported, __LINE__);
    }
    if (device->Flush(0) != api::kOk) {
        return LogErr(log, api::kErrWrite, __LINE__);
    }
    bool found = false;
    uint64_t value = 0;
    const ToolRun run = RunTool({program, "-P", name}, -1, {}, [&](const std::string& line) {
        unsigned long long v = 0;
        if (std::sscanf(line.c_str(), "Estimated minimum size of the filesystem: %llu", &v) == 1) {
            value = v;
            found = true;
        }
        return false;
    });
    if (run.startError != 0) {
        return LogErr(log, api::kErrNotSupported, __LINE__);
    }
    if (!run.exited || run.exitCode != 0 || !found) {
        return LogErr(log, api::kErrInconsistent, __LINE__);
    }
    *blocks = value;
    return api::kOk;
}

uint64_t GetExtendLimit(const ExtGeometry& g) {
    if (g.logGroupsPerFlex == 0) {
        return 0xFFFFFFFFull;
    }
    if ((g.incompat & EXT2_FEATURE_INCOMPAT_META_BG) != 0) {
        // Growth goes into meta groups past the first: the descriptors
        // kept in the reserved room are those below it.
        return uint64_t(g.firstMetaBg) * g.blocksPerGroup + g.firstDataBlock;
    }
    const uint32_t descSize =
        (g.incompat & EXT4_FEATURE_INCOMPAT_64BIT) != 0 && g.descSize != 0 ? g.descSize : 32;
    const uint64_t perBlock = g.blockSize / descSize;
    const uint64_t groups = (g.blocks - g.firstDataBlock + g.blocksPerGroup - 1) / g.blocksPerGroup;
    const uint64_t descBlocks = (groups + perBlock - 1) / perBlock;
    const uint64_t limit =
        (g.reservedGdtBlocks + descBlocks) * perBlock * g.blocksPerGroup + g.firstDataBlock;
    return limit < 0xFFFFFFFFull ? limit : 0xFFFFFFFFull;
}

const char* ResizeRefusal(const ExtGeometry& g) {
    if ((g.incompat & EXT4_FEATURE_INCOMPAT_FLEX_BG) != 0 &&
        (g.compat & EXT2_FEATURE_COMPAT_RESIZE_INODE) == 0) {
        return "ERROR init resize for unsupported combination FLEX_BG and RESIZE_INODE";
    }
    if ((g.incompat & EXT3_FEATURE_INCOMPAT_JOURNAL_DEV) != 0) {
        return "ERROR init resize for unsupported feature";
    }
    return nullptr;
}

namespace {

std::string RecordFolder() {
    const char* dir = std::getenv("ORV_EXT_RESIZE_DIR");
    return dir != nullptr && *dir != 0 ? dir : "/var/tmp/orv-ext-resize";
}

// The volume's key: its host object (by its canonical path) and window,
// which stay when the names of loop devices or of the engine's devices
// change between runs.
uint64_t VolumeKey(const std::string& hostPath, uint64_t offset, uint64_t length) {
    char* real = ::realpath(hostPath.c_str(), nullptr);
    std::string key = real != nullptr ? real : hostPath;
    std::free(real);
    key += ":" + std::to_string(offset) + ":" + std::to_string(length);
    uint64_t hash = 0xcbf29ce484222325ull;
    for (unsigned char c : key) {
        hash = (hash ^ c) * 0x100000001b3ull;
    }
    return hash;
}

// Where the volume alone is copied when nothing else can hand it over.
std::string CopyPath(const HostObject& host) {
    char name[64];
    std::snprintf(name, sizeof name, "/ext-volume-%016" PRIx64 ".img",
                  VolumeKey(host.path, host.offset, host.length));
    return RecordFolder() + name;
}

}  // namespace

std::string ResizeRecordPath(const std::string& hostPath, uint64_t offset, uint64_t length) {
    char name[64];
    std::snprintf(name, sizeof name, "/ext-undo-%016" PRIx64 ".e2undo",
                  VolumeKey(hostPath, offset, length));
    return RecordFolder() + name;
}

namespace {

bool Exists(const std::string& path) {
    struct stat st;
    return ::stat(path.c_str(), &st) == 0;
}

// The record is written and played back onto the disk with root's rights, so
// nobody else may plant or swap one: its folder (made on first use) and the
// record itself must be ours and writable by us alone.
bool PrivateRecordPlace(const std::string& record) {
    const size_t slash = record.rfind('/');
    const std::string folder = slash == std::string::npos ? "." : record.substr(0, slash);
    if (!folder.empty() && ::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) {
        return false;
    }
    const auto ours = [](const struct stat& st) {
        return st.st_uid == ::geteuid() && (st.st_mode & 022) == 0;
    };
    struct stat st;
    if (::lstat(folder.empty() ? "/" : folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) ||
        !ours(st)) {
        return false;
    }
    if (::lstat(record.c_str(), &st) != 0) {
        return errno == ENOENT;
    }
    return S_ISREG(st.st_mode) && st.st_nlink == 1 && ours(st);
}

}  // namespace

Result UndoFromRecord(const std::string& name, const std::string& path, uint64_t offset,
                      const std::string& record, api::IMessage* sink, api::IBaseLog* log) {
    if (!PrivateRecordPlace(record)) {
        Put(sink, "ERROR the restart record's folder or file can be changed by other users");
        return LogErr(log, api::kErrAccessDenied, __LINE__);
    }
    if (!Exists(record)) {
        return api::kOk;
    }
    const std::string undo = FindTool("e2undo");
    const std::string fsck = FindTool("e2fsck");
    if (undo.empty() || fsck.empty()) {
        return LogErr(log, api::kErrNotSupported, __LINE__);
    }
    // The record names its device; e2undo's own match of the superblock
    // fails when the cut came between the superblock's write and the
    // record's, so a refusal is retried with the match left out.
    // e2undo takes the offset as an option of its own.
    std::vector<std::string> argv = {undo};
    if (offset != 0) {
        argv.insert(argv.end(), {"-o", std::to_string(offset)});
    }
    argv.insert(argv.end(), {record, path});
    ToolRun run = RunTool(argv, -1, {});
    if (!(run.exited && run.exitCode == 0)) {
        argv.insert(argv.begin() + 1, "-f");
        run = RunTool(argv, -1, {});
    }
    if (run.exited && run.exitCode == 0) {
        ::unlink(record.c_str());
        Put(sink, "An interrupted change of the volume was undone");
        return api::kOk;
    }
    // A record cut before its header was whole: the program writes the
    // volume only after that, so the volume is as it was.
    if (run.output.find("Not an undo file") != std::string::npos ||
        run.output.find("Corrupt undo file header") != std::string::npos) {
        ::unlink(record.c_str());
        return api::kOk;
    }
    // Anything else: the volume is taken as it is only when it checks clean.
    const ToolRun check = RunTool({fsck, "-fn", name}, -1, {});
    if (check.exited && check.exitCode == 0) {
        ::unlink(record.c_str());
        return api::kOk;
    }
    if (log != nullptr) {
        log->Trace(1, 0, "e2undo %s: %s", record.c_str(), run.output.c_str());
    }
    Put(sink, "ERROR an interrupted change of the volume could not be undone; its record is kept");
    return LogErr(log, api::kErrInconsistent, __LINE__);
}

Result FinishInterruptedResize(api::IDeviceRWBlock* device, api::IMessage* sink,
                               api::IBaseLog* log) {
    HostObject host;
    if (device == nullptr || !ReadHostObject(device, &host)) {
        return LogErr(log, api::kErrNotSupported, __LINE__);
    }
    const std::string record = ResizeRecordPath(host.path, host.offset, host.length);
    if (!Exists(record)) {
        return api::kOk;
    }
    if (device->Flush(0) != api::kOk) {
        return LogErr(log, api::kErrWrite, __LINE__);
    }
    // A copy the resizer worked on is of no use any more.
    ::unlink(CopyPath(host).c_str());
    return UndoFromRecord(host.ToolName(), host.path, host.offset, record, sink, log);
}

bool resize_progress_func(api::IMessage* sink, int pass, uint64_t current, uint64_t maximum) {
    if (sink == nullptr || maximum == 0) {
        return false;
    }
    if (current == 0) {
        sink->NewProgress(0, maximum, "%s", "");
        sink->PutMessage(api::kMsgInfo, "%s", PassText(pass));
        return false;
    }
    bool stop = false;
    if (sink->IsBreak(true)) {
        stop = sink->MessageBox(4,
                                "If you break the operation file system may be inconsistancy.\n"
                                "Do you really want to break the operation?") == 6;
    }
    sink->SetPos(current);
    return stop;
}

Result _resize_fs(api::IDeviceRWBlock* device, uint64_t blocks, uint32_t, api::IMessage* sink,
                  api::IBaseLog* log) {
    ExtGeometry g;
    Result r = ReadExtGeometry(device, &g);
    if (r != api::kOk) {
        return LogErr(log, r, __LINE__);
    }
    if (const char* why = ResizeRefusal(g)) {
        Put(sink, why);
        return LogErr(log, api::kErrInconsistent, __LINE__);
    }
    if (blocks == 0 || blocks > 0xFFFFFFFFull ||
        blocks > device->GetNumberOfBytes() / g.blockSize) {
        return LogErr(log, api::kErrInvalid, __LINE__);
    }
    if (device->IsReadOnly()) {
        return LogErr(log, api::kErrReadOnly, __LINE__);
    }
    const std::string fsck = FindTool("e2fsck");
    const std::string resizer = FindTool("resize2fs");
    HostObject host;
    if (fsck.empty() || resizer.empty() || !ReadHostObject(device, &host)) {
        Put(sink, "ERROR the resizer cannot be run over this volume");
        return LogErr(log, api::kErrNotSupported, __LINE__);
    }
    if (device->Flush(0) != api::kOk) {
        return LogErr(log, api::kErrWrite, __LINE__);
    }
    const std::string name = host.ToolName();
    // A resize cut before its end is undone before anything else.
    const std::string record = ResizeRecordPath(host.path, host.offset, host.length);
    if (Exists(record)) {
        ::unlink(CopyPath(host).c_str());
        r = UndoFromRecord(name, host.path, host.offset, record, sink, log);
        if (r != api::kOk) {
            return r;
        }
        // The volume is the one from before the cut now: judged afresh.
        r = ReadExtGeometry(device, &g);
        if (r != api::kOk) {
            return LogErr(log, r, __LINE__);
        }
    } else if (!PrivateRecordPlace(record)) {
        Put(sink, "ERROR the restart record's folder or file can be changed by other users");
        return LogErr(log, api::kErrAccessDenied, __LINE__);
    }
    // Only a volume e2fsck finds clean is resized: a repair is the user's
    // decision, never a side effect of a resize. The resizer then wants the
    // check stamped on a volume mounted since its last one, which the preen
    // pass does (it finds nothing left to change).
    const bool stamped = g.lastCheck >= g.mountTime && (g.state & 3) == 1;
    for (const char* mode : {"-n", "-p"}) {
        if (stamped && std::strcmp(mode, "-p") == 0) {
            break;
        }
        const ToolRun check = RunTool({fsck, "-f", mode, name}, -1, {});
        if (check.startError != 0) {
            return LogErr(log, api::kErrNotSupported, __LINE__);
        }
        if (!check.exited || check.exitCode != 0) {
            Put(sink, "ERROR the file system has errors: check and repair it first");
            if (log != nullptr) {
                log->Trace(1, 0, "Resize precheck %s exit=%d: %s", mode, check.exitCode,
                           check.output.c_str());
            }
            return LogErr(log, api::kErrInconsistent, __LINE__);
        }
    }

    // The resizer gets the volume alone, never the host object with an
    // offset: it would set an image file's size to the volume's.
    VolumeAlone alone;
    std::string why;
    if (!alone.Open(host, CopyPath(host), &why)) {
        Put(sink, ("ERROR " + why).c_str());
        return LogErr(log, api::kErrWrite, __LINE__);
    }
    if (log != nullptr) {
        log->Trace(1, 0, "Resize over %s", alone.Name().c_str());
    }
    int pass = 0;
    uint64_t maximum = 0;
    bool breakAsked = false;
    const ToolRun run = RunTool(
        {resizer, "-p", "-z", record, alone.Name() + kUndoChunkOption, std::to_string(blocks)}, -1,
        {}, [&](const std::string& line) {
            int p = 0;
            unsigned long long m = 0;
            if (std::sscanf(line.c_str(), "Begin pass %d (max = %llu)", &p, &m) == 2) {
                pass = p;
                maximum = m;
                resize_progress_func(sink, pass, 0, maximum);
            } else if (maximum != 0 && line.find('X') != std::string::npos) {
                if (resize_progress_func(sink, pass, maximum, maximum)) {
                    breakAsked = true;
                }
            }
            return false;
        });
    if (log != nullptr) {
        log->Trace(1, 0, "Resize to 0x%" PRIx64 " exit=%d", blocks, run.exitCode);
    }
    if (breakAsked) {
        Put(sink, "The resize could not be stopped safely and was completed.");
    }
    if (run.startError != 0) {
        ::unlink(record.c_str());
        return LogErr(log, api::kErrNotSupported, __LINE__);
    }
    const bool resized = run.exited && run.exitCode == 0;
    const bool viaCopy = alone.IsCopy();
    if (resized && viaCopy) {
        // The copy's changes go into the window under the record: a cut
        // while they do is undone as a cut resize is.
        if (!alone.WriteBack(host, blocks * g.blockSize, &why)) {
            Put(sink, ("ERROR " + why).c_str());
            const Result undone = UndoFromRecord(name, host.path, host.offset, record, sink, log);
            return undone != api::kOk ? undone : LogErr(log, api::kErrWrite, __LINE__);
        }
    }
    alone.Close();
    if (resized) {
        ::unlink(record.c_str());
    } else if (viaCopy) {
        // Only the copy was changed.
        ::unlink(record.c_str());
    } else {
        // The old volume back (or the record kept for the next try).
        const Result undone = UndoFromRecord(name, host.path, host.offset, record, sink, log);
        if (undone != api::kOk) {
            return undone;
        }
    }
    if (!resized) {
        if (run.output.find("smaller than minimum") != std::string::npos ||
            run.output.find("No space left") != std::string::npos) {
            Put(sink, "ERROR the files do not fit into the new size");
            return LogErr(log, api::kErrFormatLimit, __LINE__);
        }
        if (run.output.find("Resize inode is corrupt") != std::string::npos) {
            // resize2fs 1.47 misreads the resize inode through its undo
            // record on 1 KiB-block volumes with flexible groups; without
            // the record a cut could not be undone, so the volume stays.
            Put(sink, "ERROR the resizer cannot keep its restart record on this volume");
            return LogErr(log, api::kErrNotSupported, __LINE__);
        }
        Put(sink, "ERROR the resize failed");
        if (log != nullptr) {
            log->Trace(1, 0, "resize2fs: %s", run.output.c_str());
        }
        return LogErr(log, api::kErrInconsistent, __LINE__);
    }
    return api::kOk;
}

}  // namespace VOZD::ExtFS
