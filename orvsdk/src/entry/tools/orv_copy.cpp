// orv_copy: the file-level copy of the engine over one-volume images, for
// developers and the end-to-end tests.
//
//   orv_copy [--journal] [--cut-after N] files SRC DST [--src-dir P] [--dst-dir P]
//            [--exclude M]... [--mask M]... [--update 0-3] [--src-fs] [--dst-fs] [--sync]
//   orv_copy [...] migrate SRC DST AREA [--preheat M]...
//   orv_copy [...] tree-save IMG INDEX [--exclude M]...
//   orv_copy [...] tree-list INDEX [--filter N] [M]...
//   orv_copy [...] index-dump INDEX
//   orv_copy [...] estimate-excludes IMG [--fast] M...
//
// tree-save scans the volume and keeps its tree in a new index file;
// tree-list prints PATH<TAB>ID<TAB>SIZE<TAB>FLAGS (hex) per object of a
// saved tree; index-dump prints TAG<TAB>NUMBER<TAB>BLOCK<TAB>DATA<TAB>PACKED
// per block and fails on a bad checksum; estimate-excludes prints the
// smallest size in sectors the volume has without what the masks match.
//
// --src-fs / --dst-fs hand the volume in mounted instead of as a device;
// --sync synchronises the sub-directories (it implies --dst-fs). --journal
// mounts an NTFS target through the driver's block journal (so it also
// hands the target in mounted). --cut-after N ends the program with 99
// right after the N-th write to any image it opened. Exit 0 done, 1 failed
// (the code on stderr). --stats prints the writes made and their bytes;
// ORV_COPY_LOG=1 prints the engine's log on stderr.
#include "orv_copy_common.h"
#include "orv_copy_dedup_restore.h"
#include "orv_copy_dedup_svc.h"

using namespace orvcopy;

namespace {

int Usage() {
    std::fprintf(stderr,
                 "usage: orv_copy [--journal] [--cut-after N] [--stats] COMMAND ...\n"
                 "  files SRC DST [--src-dir P] [--dst-dir P] [--exclude M]... [--mask M]...\n"
                 "        [--update 0-3] [--src-fs] [--dst-fs] [--sync]\n"
                 "  migrate SRC DST AREA [--preheat M]...\n"
                 "  tree-save IMG INDEX [--exclude M]...\n"
                 "  tree-list INDEX [--filter N] [M]...\n"
                 "  index-dump INDEX\n"
                 "  estimate-excludes IMG [--fast] M...\n"
                 "  volume SRC DST [--sector] [--no-perf] [--check] [--fit] [--metadata]\n"
                 "        [--index I] [--exclude M]...\n"
                 "  convert IMG TYPE [--cluster N] [--temp F] [--exclude M]...\n"
                 "  merge IMG OFFSET SIZE [--folder P] [--temp F]\n"
                 "  split IMG SIZE1 OFFSET2 SIZE2 [--move M]... [--temp F]\n"
                 "  resume IMG [--temp F] [--source SRC]\n"
                 "  estimate-min IMG [--to TYPE] [--cluster N]\n"
                 "  estimate-split IMG --move M...\n"
                 "  sector-diff CUR PREV OUT [--method N] [--prev-index I] [--out-index I]\n"
                 "  file-sync SRC TARGET [--prev-index I] [--target-index I] [--method N]\n"
                 "        [--temp F]\n"
                 "  sync-state IMG [--prev-index I]\n"
                 "  dedup IMG --base F --data D [--target OUT] [--result-index I]\n"
                 "        [--previous-index I] [--no-index] [--level 0-3]\n"
                 "  dedup-files IMG --base F --data D --result-index I [--previous-index I]\n"
                 "        [--force]\n"
                 "  dedup-query INDEX --base F --data D [M]...\n"
                 "  dedup-rebuild --base F --data D [--level N] [DIR]...\n"
                 "  dedup-restore SRC INDEX OUT --base F --data D [--compare-index I] [--fit]\n"
                 "  dedup-read INDEX PATH --base F --data D [--source IMG]\n"
                 "  facet-test IN [OUT]\n"
                 "  disk-extents SRC DST\n"
                 "  increment SRC N DST M [--prev-index I] --index J\n"
                 "        [--method volume|files|hash|ite] [--scratch IMG]\n"
                 "  disk SRC DST [--raw] [--autoresize] [--style source|mbr|gpt] [--file-level]\n"
                 "        [--test-file X]\n"
                 "  partition SRC N DST [--over M] [--start S] [--size Z] [--autoresize] [--raw]\n"
                 "        [--file-level]\n"
                 "  disk-ex SRC DST [--proportional] [--keep-layout] [--selective]\n"
                 "        [--part N[:SECTORS]]... [--exclude M]... [--test-file X]\n"
                 "  disk-limits SRC DST [as disk-ex]\n"
                 "  disk-excludes SRC DST [as disk-ex]\n"
                 "exit: 0 done, 1 failed (code on stderr), 99 after --cut-after's write\n");
    return 1;
}

int Files(const std::vector<std::string>& args, bool journal) {
    std::vector<std::string> positional;
    std::string srcDir, dstDir;
    MultiString excludes, masks;
    uint64_t update = 0;
    bool srcFs = false, dstFs = journal, sync = false;
    for (size_t i = 0; i < args.size(); ++i) {
        const std::string& a = args[i];
        const bool hasValue = i + 1 < args.size();
        if (a == "--src-dir" && hasValue) {
            srcDir = args[++i];
        } else if (a == "--dst-dir" && hasValue) {
            dstDir = args[++i];
        } else if (a == "--exclude" && hasValue) {
            excludes.Add(args[++i]);
        } else if (a == "--mask" && hasValue) {
            masks.Add(args[++i]);
        } else if (a == "--update" && hasValue) {
            if (!ParseNumber(args[++i].c_str(), &update) || update > 3)
                return Usage();
        } else if (a == "--src-fs") {
            srcFs = true;
        } else if (a == "--dst-fs") {
            dstFs = true;
        } else if (a == "--sync") {
            sync = true;
            dstFs = true;
        } else if (!a.empty() && a[0] == '-') {
            return Usage();
        } else {
            positional.push_back(a);
        }
    }
    if (positional.size() != 2)
        return Usage();
    Image source, target;
    if (!source.Open(positional[0], false) || !target.Open(positional[1], true))
        return 1;
    Services services;
    services.status.maskCallback = MaskMissed;
    Mounted sourceVolume(services), targetVolume(services);
    if (srcFs) {
        if (api::Result r = sourceVolume.Mount(source.device, 0); r != api::kOk)
            return Fail(positional[0].c_str(), r);
    }
    if (dstFs) {
        if (api::Result r = targetVolume.Mount(target.device, journal ? kJournalMount : 0);
            r != api::kOk)
            return Fail(positional[1].c_str(), r);
    }
    uint64_t options = update << 8;
    if (sync)
        options |= 0x300;
    const api::Result r = ite::ITE_CopyFiles(
        services.registry, srcFs ? nullptr : source.device, srcFs ? sourceVolume.Fs() : nullptr,
        dstFs ? nullptr : target.device, dstFs ? targetVolume.Fs() : nullptr, nullptr, options, 1,
        excludes.Get(), srcDir.empty() ? nullptr : srcDir.c_str(),
        dstDir.empty() ? nullptr : dstDir.c_str(), masks.Get());
    const api::Result closed = targetVolume.Unmount();
    sourceVolume.Unmount();
    if (r != api::kOk)
        return Fail("files", r);
    if (closed != api::kOk)
        return Fail(positional[1].c_str(), closed);
    if (target.device->Flush(0) != api::kOk)
        return Fail(positional[1].c_str(), api::kErrWrite);
    return 0;
}

int Migrate(const std::vector<std::string>& args) {
    std::vector<std::string> positional;
    MultiString preheat;
    for (size_t i = 0; i < args.size(); ++i) {
        if (args[i] == "--preheat" && i + 1 < args.size())
            preheat.Add(args[++i]);
        else if (!args[i].empty() && args[i][0] == '-')
            return Usage();
        else
            positional.push_back(args[i]);
    }
    uint64_t area = 0;
    if (positional.size() != 3 || !ParseNumber(positional[2].c_str(), &area))
        return Usage();
    Image source, target;
    if (!source.Open(positional[0], false) || !target.Open(positional[1], true))
        return 1;
    Services services;
    services.status.maskCallback = MaskMissed;
    const api::Result r = ite::ITE_MigrateOs(services.registry, source.device, target.device,
                                             nullptr, 0, 1, nullptr, area, preheat.Get());
    if (r != api::kOk)
        return Fail("migrate", r);
    if (target.device->Flush(0) != api::kOk)
        return Fail(positional[1].c_str(), api::kErrWrite);
    return 0;
}

// An index file of the engine over an image of the host.
class Index {
public:
    ~Index() {
        if (file != nullptr)
            file->Destroy();
    }
    api::Result Open(Services& services, api::IDeviceRWBlock* device, int mode) {
        return ite::ITE_GetIndexFile(services.registry, device, mode, &file);
    }
    api::IIndexFile* file = nullptr;
};

int TreeSave(const std::vector<std::string>& args) {
    std::vector<std::string> positional;
    MultiString excludes;
    for (size_t i = 0; i < args.size(); ++i) {
        if (args[i] == "--exclude" && i + 1 < args.size())
            excludes.Add(args[++i]);
        else if (!args[i].empty() && args[i][0] == '-')
            return Usage();
        else
            positional.push_back(args[i]);
    }
    if (positional.size() != 2)
        return Usage();
    Image volume, target;
    if (!volume.Open(positional[0], false) || !target.Open(positional[1], true, true))
        return 1;
    Services services;
    Index index;
    api::Result r = index.Open(services, target.device, ite::kIndexAppend);
    if (r == api::kOk)
        r = ite::ITE_SaveIndexFile(services.registry, volume.device, index.file, 0, 1,
                                   excludes.Get(), nullptr);
    if (r == api::kOk)
        r = index.file->Flush();
    if (r == api::kOk)
        r = target.device->Flush(0);
    return r == api::kOk ? 0 : Fail("tree-save", r);
}

int32_t PrintEntry(uint64_t, const uint16_t* dirPath, const VOZD::FileInfo* info, uint64_t,
                   uint32_t flags, uint32_t*) {
    size_t dirLength = 0;
    while (dirPath != nullptr && dirPath[dirLength] != 0)
        ++dirLength;
    std::string path = Utf8(dirPath, dirLength);
    if (path.empty() || path.back() != '/')
        path += '/';
    if (info->nameKind == 1 || info->nameKind == 8 || info->nameKind == 16) {
        path.append(reinterpret_cast<const char*>(info->name),
                    std::min<size_t>(info->nameLength, sizeof info->name));
    } else {
        uint16_t units[257] = {};
        const size_t count = std::min<size_t>(info->nameLength, 257);
        std::memcpy(units, info->name, count * 2);
        path += Utf8(units, count);
    }
    std::printf("%s\t%llu\t%llu\t0x%x\n", path.c_str(),
                static_cast<unsigned long long>(info->objectId),
                static_cast<unsigned long long>(info->dataSize), flags);
    return 0;
}

int TreeList(const std::vector<std::string>& args) {
    std::vector<std::string> positional;
    uint64_t filter = 0;
    for (size_t i = 0; i < args.size(); ++i) {
        if (args[i] == "--filter" && i + 1 < args.size()) {
            if (!ParseNumber(args[++i].c_str(), &filter) || filter > 0xFFFFFFFFu)
                return Usage();
        } else if (!args[i].empty() && args[i][0] == '-' && args[i] != "-") {
            return Usage();
        } else {
            positional.push_back(args[i]);
        }
    }
    if (positional.empty())
        return Usage();
    MultiString masks;
    for (size_t i = 1; i < positional.size(); ++i)
        masks.Add(positional[i]);
    Image image;
    if (!image.Open(positional[0], false))
        return 1;
    Services services;
    Index index;
    api::Result r = index.Open(services, image.device, ite::kIndexRead);
    if (r == api::kOk)
        r = ite::ITE_EnumFileTree(services.registry, index.file, uint32_t(filter), 0, PrintEntry, 1,
                                  masks.Get());
    std::fflush(stdout);
    return r == api::kOk ? 0 : Fail("tree-list", r);
}

std::string TagText(uint32_t tag) {
    std::string text;
    for (int i = 0; i < 4; ++i) {
        const char c = char((tag >> (8 * i)) & 0xFF);
        text += c >= 0x20 && c < 0x7F ? c : '.';
    }
    return text;
}

int IndexDump(const std::vector<std::string>& args) {
    if (args.size() != 1)
        return Usage();
    Image image;
    if (!image.Open(args[0], false))
        return 1;
    Services services;
    Index index;
    api::Result r = index.Open(services, image.device, ite::kIndexRead);
    if (r == api::kOk)
        r = index.file->Rewind();
    std::vector<uint8_t> buffer;
    const uint64_t end = image.device->GetNumberOfBytes();
    // The reader cannot tell its end from a short read: the file size can.
    while (r == api::kOk && index.file->GetCurPos() < end) {
        uint64_t size = 0;
        r = index.file->FindBlock(ite::kTagAnyBlock, 0, &size);
        if (r != api::kOk)
            break;
        // The stored header and pack header, as they lie in the file.
        const uint64_t at = index.file->GetCurBlkPos();
        uint8_t raw[48] = {};
        const uint64_t rawBytes = std::min<uint64_t>(sizeof raw, end - std::min(at, end));
        if (r = image.device->ReadBytes(at, raw, size_t(rawBytes), 0); r != api::kOk)
            break;
        auto le32 = [&](size_t o) {
            return uint32_t(raw[o]) | uint32_t(raw[o + 1]) << 8 | uint32_t(raw[o + 2]) << 16 |
                   uint32_t(raw[o + 3]) << 24;
        };
        const uint32_t tag = le32(0), stored = le32(4), number = le32(8), data = le32(16);
        const bool packed = rawBytes >= 48 && data >= 16 && raw[32] == (ite::kPackMagic & 0xFF) &&
                            raw[33] == (ite::kPackMagic >> 8) && raw[34] == 16 && raw[35] == 0;
        // Reading checks the block's checksums and unpacks it.
        buffer.assign(size_t(std::max<uint64_t>(size, stored)) + (packed ? le32(36) : 0) + 64, 0);
        uint64_t got = 0;
        if (r = index.file->ReadBlock(buffer.data(), buffer.size(), &got); r != api::kOk)
            break;
        std::printf("%s\t%u\t%u\t%u\t%s\n", TagText(tag).c_str(), number, stored, data,
                    packed ? ("packed " + std::to_string(le32(36))).c_str() : "-");
    }
    std::fflush(stdout);
    return r == api::kOk ? 0 : Fail("index-dump", r);
}

int EstimateExcludes(const std::vector<std::string>& args) {
    std::vector<std::string> positional;
    bool fast = false;
    for (const std::string& a : args) {
        if (a == "--fast")
            fast = true;
        else if (!a.empty() && a[0] == '-')
            return Usage();
        else
            positional.push_back(a);
    }
    if (positional.size() < 2)
        return Usage();
    MultiString masks;
    for (size_t i = 1; i < positional.size(); ++i)
        masks.Add(positional[i]);
    Image image;
    if (!image.Open(positional[0], false))
        return 1;
    Services services;
    uint64_t sectors = 0;
    const api::Result r = ite::ITE_EstimateExcludes(services.registry, image.device, 1, masks.Get(),
                                                    nullptr, fast, &sectors);
    if (r != api::kOk)
        return Fail("estimate-excludes", r);
    std::printf("%llu\n", static_cast<unsigned long long>(sectors));
    return 0;
}

}  // namespace

int Finish(int rc, bool stats) {
    if (stats)
        std::fprintf(stderr, "orv_copy: writes %llu bytes %llu\n",
                     static_cast<unsigned long long>(g_writes),
                     static_cast<unsigned long long>(g_writtenBytes));
    return rc;
}

int main(int argc, char** argv) {
    bool journal = false, stats = false;
    int i = 1;
    for (; i < argc; ++i) {
        const std::string a = argv[i];
        if (a == "--journal") {
            journal = true;
        } else if (a == "--stats") {
            stats = true;
        } else if (a == "--cut-after") {
            if (i + 1 >= argc || !ParseNumber(argv[i + 1], &g_cutAfter) || g_cutAfter == 0)
                return Usage();
            ++i;
        } else {
            break;
        }
    }
    if (i >= argc)
        return Usage();
    const std::string command = argv[i];
    const std::vector<std::string> rest(argv + i + 1, argv + argc);
    if (command == "files")
        return Finish(Files(rest, journal), stats);
    if (command == "migrate")
        return Finish(Migrate(rest), stats);
    if (command == "tree-save")
        return Finish(TreeSave(rest), stats);
    if (command == "tree-list")
        return Finish(TreeList(rest), stats);
    if (command == "index-dump")
        return Finish(IndexDump(rest), stats);
    if (command == "estimate-excludes")
        return Finish(EstimateExcludes(rest), stats);
    if (command == "volume")
        return Finish(CmdVolume(rest), stats);
    if (command == "convert")
        return Finish(CmdConvert(rest), stats);
    if (command == "resume")
        return Finish(CmdResume(rest), stats);
    if (command == "estimate-min")
        return Finish(CmdEstimateMin(rest), stats);
    if (command == "merge")
        return Finish(CmdMerge(rest), stats);
    if (command == "split")
        return Finish(CmdSplit(rest), stats);
    if (command == "estimate-split")
        return Finish(CmdEstimateSplit(rest), stats);
    if (command == "sector-diff")
        return Finish(CmdSectorDiff(rest), stats);
    if (command == "file-sync")
        return Finish(CmdFileSync(rest), stats);
    if (command == "sync-state")
        return Finish(CmdSyncState(rest), stats);
    if (command == "dedup")
        return Finish(CmdDedup(rest), stats);
    if (command == "dedup-files")
        return Finish(CmdDedupFiles(rest), stats);
    if (command == "dedup-query")
        return Finish(CmdDedupQuery(rest), stats);
    if (command == "dedup-rebuild")
        return Finish(CmdDedupRebuild(rest), stats);
    if (command == "dedup-restore")
        return Finish(CmdDedupRestore(rest), stats);
    if (command == "dedup-read")
        return Finish(CmdDedupRead(rest), stats);
    if (command == "facet-test")
        return Finish(CmdFacetTest(rest), stats);
    if (command == "disk-extents")
        return Finish(CmdDiskExtents(rest), stats);
    if (command == "increment")
        return Finish(CmdIncrement(rest), stats);
    if (command == "disk")
        return Finish(CmdDisk(rest), stats);
    if (command == "partition")
        return Finish(CmdPartition(rest), stats);
    if (command == "disk-ex")
        return Finish(CmdDiskEx(rest), stats);
    if (command == "disk-limits")
        return Finish(CmdDiskLimits(rest), stats);
    if (command == "disk-excludes")
        return Finish(CmdDiskExcludes(rest), stats);
    return Usage();
}
