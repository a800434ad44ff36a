/*
 * Runs e2fsck over an ext volume and turns what it prints and its exit code into messages, a
 * result and a summary. CheckExt first makes sure that the volume is ext, from the primary
 * superblock or a backup, then finds the program and a name for the device, and flushes the
 * engine's writes. While the child runs, a CheckRun object takes its progress and output lines and
 * remembers a break by the user. A repair is bracketed by the undo record: an old one is applied
 * before the run, and the new one is deleted or applied after it. The summary's figures come from
 * the superblock read again at the end and from the statistics in the child's output.
 */
#include "vozd/src/ext2fs/extfschk.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "vozd/src/ext2fs/ext_tools.h"
#include "vozd/src/ext2fs/extfs_resize.h"

namespace VOZD::ExtFS {

namespace {

constexpr const char kSource[] = "voz/vozd/src/ext2fs/extfschk";
// The same number goes to e2fsck after -C and to RunTool, which reads the progress lines from it;
// the two must agree.
constexpr int kProgressFd = 3;

Result LogErr(api::IBaseLog* log, Result code, int line) {
    if (log != nullptr) {
        log->Error(int32_t(code), kSource, uint64_t(line));
    }
    return code;
}

void Trace(api::IBaseLog* log, const char* text) {
    if (log != nullptr) {
        log->Trace(1, 0, "%s", text);
    }
}

// Builds the value byte by byte, so neither the alignment of p nor the byte order of the host
// matters.
uint32_t Le32(const uint8_t* p) {
    return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

// What the summary takes from the superblock.
struct SuperFacts {
    // While this is false the other fields are zero and say nothing about the volume.
    bool ext = false;
    uint64_t blocks = 0, freeBlocks = 0;
    uint32_t blockSize = 0;
};

SuperFacts ReadSuper(api::IDeviceRWBlock* device) {
    SuperFacts facts;
    uint8_t sb[1024];
    // The superblock takes bytes 1024 to 2047, so a device under 2048 bytes cannot hold one.
    if (device->GetNumberOfBytes() < 2048 ||
        device->ReadBytes(1024, sb, sizeof sb, 0) != api::kOk) {
        return facts;
    }
    // Checks the magic and bounds the block size exponent: 6 gives 1024 << 6 = 65536 bytes. The
    // bound also keeps the shift below in range when the field is garbage.
    if ((sb[56] | sb[57] << 8) != 0xEF53 || Le32(sb + 24) > 6) {
        return facts;
    }
    facts.ext = true;
    facts.blockSize = 1024u << Le32(sb + 24);
    facts.blocks = Le32(sb + 4);
    facts.freeBlocks = Le32(sb + 12);
    const bool wide = (Le32(sb + 0x60) & 0x80) != 0;  // 64bit
    // The high halves count only with the 64bit feature; without it those bytes do not belong to
    // the counts and are left out.
    if (wide) {
        facts.blocks |= uint64_t(Le32(sb + 0x150)) << 32;
        facts.freeBlocks |= uint64_t(Le32(sb + 0x158)) << 32;
    }
    return facts;
}

// A damaged primary superblock leaves the first backup (group 1) to say
// that the volume is ext: e2fsck then works from it.
bool HasBackupSuper(api::IDeviceRWBlock* device, uint64_t* block = nullptr,
                    uint32_t* size = nullptr) {
    for (uint32_t blockSize : {1024u, 2048u, 4096u}) {
        // A group has as many blocks as one bitmap block has bits, 8 per byte. Volumes with
        // 1024-byte blocks start at block 1, which moves group 1 by one. The candidates are blocks
        // 8193, 16384 and 32768; the last one, with 4096-byte blocks, lies at byte 134217728.
        const uint64_t number = uint64_t(blockSize) * 8 + (blockSize == 1024 ? 1 : 0);
        const uint64_t at = number * blockSize;
        uint8_t sb[1024];
        if (at + sizeof sb > device->GetNumberOfBytes() ||
            device->ReadBytes(at, sb, sizeof sb, 0) != api::kOk) {
            continue;
        }
        // The copy must name the block size it was looked for with. Otherwise a match by chance
        // would hand e2fsck a wrong pair for -b and -B.
        if ((sb[56] | sb[57] << 8) == 0xEF53 && Le32(sb + 24) < 3 &&
            (1024u << Le32(sb + 24)) == blockSize) {
            // Both outputs are set together, so a caller that passes block must pass size too.
            if (block != nullptr) {
                *block = number;
                *size = blockSize;
            }
            return true;
        }
    }
    return false;
}

// A number at the start of a line (after blanks) followed by `what`.
bool CountBefore(const std::string& line, const char* what, uint64_t* value) {
    size_t i = 0;
    while (i < line.size() && line[i] == ' ') {
        ++i;
    }
    const size_t digits = i;
    uint64_t v = 0;
    while (i < line.size() && line[i] >= '0' && line[i] <= '9') {
        v = v * 10 + uint64_t(line[i] - '0');
        ++i;
    }
    // There must be a digit, and a blank right after the number: "12 regular files" passes, "12/64
    // files" does not.
    if (i == digits || i >= line.size() || line[i] != ' ') {
        return false;
    }
    // Compares only the length of `what`, so "regular file" also matches the plural and "director"
    // matches both "directory" and "directories".
    if (line.compare(i + 1, std::strlen(what), what) != 0) {
        return false;
    }
    *value = v;
    return true;
}

// Carries the state of one run between the two line callbacks of RunTool. Their return value is
// the request to stop the child, and cancelled() tells CheckExt afterwards whether it was made.
// The sink is borrowed and may be null, in which case no break is ever seen.
class CheckRun {
public:
    CheckRun(api::IMessage* sink) : m_sink(sink) {}

    // One "PASS CURRENT MAX" line of e2fsck -C; true asks to stop.
    bool Progress(const std::string& line) {
        if (m_sink == nullptr) {
            return false;
        }
        unsigned pass = 0;
        unsigned long long current = 0, maximum = 0;
        // Lines that do not hold three numbers, or name pass 0, move no bar but still reach the
        // break test.
        if (std::sscanf(line.c_str(), "%u %llu %llu", &pass, &current, &maximum) == 3 &&
            pass != 0) {
            // The range is opened once per pass, with the maximum of that pass's first line; the
            // following lines just move the position.
            if (pass != m_pass) {
                m_pass = pass;
                m_sink->NewProgress(0, uint64_t(maximum), "Check step %d", int(pass));
            }
            m_sink->SetPos(uint64_t(current));
        }
        return Break();
    }
    // One line of e2fsck's findings.
    bool Output(const std::string& line) {
        if (m_sink != nullptr && !line.empty()) {
            m_sink->PutMessage(api::kMsgInfo, "%s", line.c_str());
        }
        return Break();
    }
    bool cancelled() const { return m_cancelled; }

private:
    bool Break() {
        // A break is kept once seen: the sink is not asked again, and later lines go on returning
        // true until the child has ended.
        if (m_sink != nullptr && !m_cancelled && m_sink->IsBreak(false)) {
            m_cancelled = true;
        }
        return m_cancelled;
    }
    api::IMessage* m_sink;
    unsigned m_pass = 0;
    bool m_cancelled = false;
};

void Put(api::IMessage* sink, const char* text) {
    if (sink != nullptr) {
        sink->PutMessage(api::kMsgInfo, "%s", text);
    }
}

}  // namespace

// The exit code is a set of bits, so the order of the tests decides. A bit outside 1, 2 and 4 wins
// over all: 12 (8 and 4) is kCheckNotSupported. Then 4 wins over the repair bits: 5 is
// kCheckErrorsLeft, while 1, 2 and 3 are kCheckRepaired.
uint32_t CheckStatusOfExit(int exitCode) {
    if (exitCode < 0 || (exitCode & ~7) != 0) {
        return kCheckNotSupported;  // 8 operational error, 16 usage, 32 cancelled, 128 library
    }
    if ((exitCode & 4) != 0) {
        return kCheckErrorsLeft;
    }
    if ((exitCode & 3) != 0) {
        return kCheckRepaired;
    }
    return kCheckClean;
}

// Goes through the text line by line, the last one with or without a line end. Counts that are not
// found keep the caller's values. A missing bad block line does not make the result false, but
// files and directories must both be there.
bool ParseCheckCounts(const std::string& output, CheckCounts* counts) {
    bool files = false, dirs = false;
    size_t start = 0;
    while (start < output.size()) {
        size_t end = output.find('\n', start);
        if (end == std::string::npos) {
            end = output.size();
        }
        const std::string line = output.substr(start, end - start);
        uint64_t v = 0;
        if (CountBefore(line, "regular file", &v)) {
            counts->files = v;
            files = true;
        } else if (CountBefore(line, "director", &v)) {
            counts->directories = v;
            dirs = true;
        } else if (CountBefore(line, "bad block", &v)) {
            counts->badBlocks = v;
        }
        start = end + 1;
    }
    return files && dirs;
}

Result CheckExt(api::IBaseMemoryManager*, api::IDeviceRWBlock* device, api::IBaseStringManager*,
                api::ITime*, api::IMessage* sink, api::IBaseLog* log, const OptCheck* options,
                CHKDSK_INFO* info) {
    if (device == nullptr) {
        return LogErr(log, api::kErrInvalid, __LINE__);
    }
    Trace(log, "Check ExtFS");
    CHKDSK_INFO local = {};
    CHKDSK_INFO& summary = info != nullptr ? *info : local;
    summary = {};
    // Set before the first test that can fail, so the early returns below leave the summary saying
    // that nothing was checked.
    summary.Status = kCheckNotSupported;

    uint64_t backup = 0;
    uint32_t backupSize = 0;
    // The backup is looked for only when the primary is not recognised; its place is then needed
    // for the repair's arguments.
    const bool primary = ReadSuper(device).ext;
    if (!primary && !HasBackupSuper(device, &backup, &backupSize)) {
        return LogErr(log, api::kErrNotRecognised, __LINE__);
    }
    const std::string program = FindTool("e2fsck");
    std::string name;
    if (program.empty()) {
        Put(sink, "ERROR the checker e2fsck is not installed");
        return LogErr(log, api::kErrNotSupported, __LINE__);
    }
    // On a read-only device a repair request becomes a plain check and not an error.
    const bool fix = options != nullptr && options->fix != 0 && !device->IsReadOnly();
    std::string path;
    uint64_t offset = 0;
    if (!ToolDeviceName(device, fix ? ToolUse::kWrites : ToolUse::kReads, &name, &offset, &path)) {
        Put(sink, "ERROR the volume cannot be handed to the checker");
        return LogErr(log, api::kErrNotSupported, __LINE__);
    }
    // What the engine wrote must be on the disk before the checker reads it.
    if (device->Flush(0) != api::kOk) {
        return LogErr(log, api::kErrWrite, __LINE__);
    }

    // A repair keeps the blocks it overwrites in the device's restart record;
    // one left by a cut repair or resize is undone first.
    const std::string record = ResizeRecordPath(path, offset, device->GetNumberOfBytes());
    if (fix) {
        // Must come before the run: the new undo file goes to the same path, and the check should
        // see the volume as it was before the cut.
        const Result undone = UndoFromRecord(name, path, offset, record, sink, log);
        if (undone != api::kOk) {
            return undone;
        }
    }
    CheckRun run(sink);
    // -f checks even a volume marked clean; -y answers yes to each repair, -n answers no and
    // leaves the volume unwritten. -v prints the statistics that ParseCheckCounts looks for.
    std::vector<std::string> argv = {program, fix ? "-fy" : "-fn", "-v", "-C",
                                     std::to_string(kProgressFd)};
    if (fix) {
        // With its undo record e2fsck does not look for the backup itself.
        if (!primary) {
            argv.insert(argv.end(),
                        {"-b", std::to_string(backup), "-B", std::to_string(backupSize)});
        }
        argv.insert(argv.end(), {"-z", record});
    }
    argv.push_back(name);
    const ToolRun child = RunTool(
        argv, kProgressFd, [&](const std::string& l) { return run.Progress(l); },
        [&](const std::string& l) { return run.Output(l); });
    if (log != nullptr) {
        log->Trace(1, 0, "Check ExtFS e2fsck exit=%d signal=%d", child.exitCode, child.signal);
    }
    if (fix) {
        // A repair that ran to its end (all repaired or errors left) stands;
        // one cut or stopped on the way is undone.
        if (child.exited && (child.exitCode & ~7) == 0 && !run.cancelled()) {
            ::unlink(record.c_str());
        } else {
            // Also reached when the child never started. A failed undo is returned at once, ahead
            // of the cancel and start errors below, because the volume's state matters more to the
            // caller.
            const Result undone = UndoFromRecord(name, path, offset, record, sink, log);
            if (undone != api::kOk) {
                return undone;
            }
        }
    }
    if (child.startError != 0) {
        Put(sink, "ERROR the checker could not be started");
        return LogErr(log, api::kErrNotSupported, __LINE__);
    }
    // Two ways to the same result: the user's break through the sink, or e2fsck reporting with bit
    // 32 that it was cancelled.
    if (run.cancelled() || (child.exited && (child.exitCode & 32) != 0)) {
        Put(sink, "ERROR Check canceled");
        return LogErr(log, api::kErrCancelled, __LINE__);
    }
    // Bit 8 stands for any operational error, so the text of the output is needed to tell
    // unsupported features from the rest.
    if (child.exited && (child.exitCode & 8) != 0 &&
        child.output.find("unsupported feature") != std::string::npos) {
        // Nothing was checked: never reported as a success.
        summary.Status = kCheckUnsupportedFeatures;
        if (sink != nullptr) {
            sink->MessageBox(0, "The file system has unsupported features and can not be checked.");
        }
        return LogErr(log, api::kErrNotSupported, __LINE__);
    }
    // Covers a child that did not exit by itself and the exit codes outside 0 to 7; the status
    // stays kCheckNotSupported.
    if (!child.exited || CheckStatusOfExit(child.exitCode) == kCheckNotSupported) {
        Put(sink, "ERROR the check could not run to its end");
        return LogErr(log, api::kErrBadData, __LINE__);
    }
    summary.Status = CheckStatusOfExit(child.exitCode);
    if (summary.Status == kCheckErrorsLeft) {
        Put(sink, "ERROR filesystem still has errors");
    } else if (summary.Status == kCheckRepaired) {
        Put(sink, "FILE SYSTEM WAS MODIFIED");
    }
    // Read again after the run, as a repair may have changed the counts. If the primary superblock
    // is still not recognised, as after a plain check that worked from a backup, the three figures
    // are 0.
    const SuperFacts facts = ReadSuper(device);
    summary.TotalClusters = facts.blocks;
    summary.FreeClusters = facts.freeBlocks;
    summary.BytesPerCluster = facts.blockSize;
    CheckCounts counts;
    // Without the statistics the check still succeeds, with these four fields left at zero.
    if (ParseCheckCounts(child.output, &counts)) {
        summary.Files = counts.files;
        summary.RecordsChecked = counts.files;
        summary.Directories = counts.directories;
        summary.BadClusters = counts.badBlocks;
    }
    Put(sink, "Check finished");
    return api::kOk;
}

}  // namespace VOZD::ExtFS
