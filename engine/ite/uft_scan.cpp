// The volume scan: names by a walk through the directories or by the bulk
// name answers of the drivers, then the information of every object.
#include <algorithm>
#include <cstring>

#include "ite/ite_frame.h"
#include "ite/ufile_tree.h"
#include "itedev/protected_rwblock.h"
#include "vozd/src/facade/vozd.h"
#include "vozd/src/fs_ioctl.h"
#include "vozd/src/fs_object.h"
#include "vozd/src/fs_records.h"

namespace ite {

namespace {

// SCAN_ERROR hands this name to ReportError beside the line number, so the pair tells where in the
// scan an error was raised.
constexpr const char* kUnit = "core/uftscan";
// Size of the buffer for one bulk name answer in ScanNtfsNames and ScanUnixNames. An answer that
// reports a longer length than this is refused there as invalid.
constexpr uint32_t kBatch = 65536;
// Sizes two things at once: the bad cluster list is cut into records of at most this many runs,
// and the stack buffers for retrieval pointers hold this many extents, 8 + 8 * 128 = 1032 bytes.
// Raising it grows several stack frames.
constexpr uint32_t kRunsPerRecord = 128;
// The three names are exactly 12 characters long, and ScanNames passes a literal 12 as their
// length. A name of another length added here needs that number replaced by its real one.
const char* const kSpecialFiles[] = {"PAGEFILE.SYS", "HIBERFIL.SYS", "SWAPFILE.SYS"};

// Fields are copied out byte by byte because driver answers are packed: entries start wherever the
// previous one ended, so a 64-bit field may lie at an odd address where a plain pointer cast would
// be undefined behaviour. The value is taken in the byte order of the machine.
template <class T>
T Get(const uint8_t* p) {
    T v;
    std::memcpy(&v, p, sizeof(v));
    return v;
}

// Counterpart of Get for building requests. It is also used for cluster maps that follow a name of
// arbitrary length and so may not be aligned.
template <class T>
void Put(uint8_t* p, T v) {
    std::memcpy(p, &v, sizeof(v));
}

// Recognises "." and ".." in both name widths: kinds 2 and 4 are compared as 16-bit units, other
// kinds as bytes, and nameLength counts units of that width. ScanDir needs this because taking
// either entry as a child would make a directory its own descendant.
bool IsDotName(const VOZD::FileInfo& fi) {
    const uint8_t k = fi.nameKind;
    if (k == 2 || k == 4) {
        const uint16_t a = Get<uint16_t>(fi.name), b = Get<uint16_t>(fi.name + 2);
        return (fi.nameLength == 1 && a == '.') || (fi.nameLength == 2 && a == '.' && b == '.');
    }
    return (fi.nameLength == 1 && fi.name[0] == '.') ||
           (fi.nameLength == 2 && fi.name[0] == '.' && fi.name[1] == '.');
}

}  // namespace

// This has to be a macro, since __LINE__ must expand at the place of the error. It picks up `log`
// by name, so it works where a member or variable of that name is in scope, and its value is the
// Result to return.
#define SCAN_ERROR(code) ReportError(log, (code), kUnit, __LINE__)

// --- Object information -----------------------------------------------------

Result UFileTree::ApplyBadBlock(uint64_t firstSector, uint64_t sectors) {
    // Bad sectors are kept out of the tree's own protected view only: the
    // device handed in may be the raw disk, which must not be told.
    if (protDevice == nullptr) {
        // Having no protected view is not an error: the sectors are noted in the log and the scan
        // goes on, as the cluster list itself is still kept in the volume record by
        // CollectVolumeInfo.
        if (log != nullptr) {
            log->Trace(16, 6, "BadBlocks 0x%llx+0x%llx not registered: no protected view",
                       static_cast<unsigned long long>(firstSector),
                       static_cast<unsigned long long>(sectors));
        }
        return api::kOk;
    }
    // The request holds the sector count in 32 bits while the caller's count has 64, so a long
    // range is sent in pieces. For 0x100000005 sectors the first request covers 0xFFFFFFFF and the
    // second the remaining 6, starting where the first ended. A count of zero sends nothing.
    while (sectors != 0) {
        const uint32_t n = static_cast<uint32_t>(std::min<uint64_t>(sectors, 0xFFFFFFFFu));
        uint8_t request[20] = {};
        Put<uint32_t>(request, 0);
        Put<uint32_t>(request + 4, 1);
        Put<uint64_t>(request + 8, firstSector);
        Put<uint32_t>(request + 16, n);
        size_t got = 0;
        Result r = protDevice->IoControl(api::RWIOCTL_SET_BADBLOCKS, request, sizeof(request),
                                         nullptr, 0, &got);
        if (r != api::kOk)
            return SCAN_ERROR(r);
        firstSector += n;
        sectors -= n;
    }
    return api::kOk;
}

// Builds the part of the tree that exists before any name is read: the root node, the statistics
// and volume records, and the list of bad clusters. Name scanning hangs its results on this root,
// so ScanFS calls it first. Without a file system the tree still gets its root and both records.
Result UFileTree::CollectVolumeInfo() {
    // The volume record doubles as the mark that this work was done. It is set before the root is
    // read and before the bad cluster query, so a second call repeats neither.
    if (volRec != nullptr)
        return api::kOk;
    if (log != nullptr)
        log->Trace(16, 6, "CollectVolumeInfo");
    nameCount = 0;
    std::memset(&rootInfo, 0, sizeof(rootInfo));
    // The root has no name from which links could be counted, so its link is set by hand.
    // FixParentList takes a parent with zero links as a candidate for having left the tree.
    rootInfo.links = 1;
    std::memset(&rootNode, 0, sizeof(rootNode));
    rootNode.info = &rootInfo;
    // The root is linked while its id is still zero; CollectFileInfo fills in the real id later
    // and does not link it again. FixParentList accordingly asks for id 0 when an NTFS name has
    // the root as its parent.
    if (NameNode::LinkNode(&idRoot, &rootNode) != api::kOk)
        return SCAN_ERROR(api::kErrInvalid);
    rootNodePtr = &rootNode;
    statRec = reinterpret_cast<FAttrTreeStat*>(AllocFAttrBuffer(FATR_TREESTAT, 0));
    auto* vol = reinterpret_cast<FAttrVolume*>(AllocFAttrBuffer(FATR_VOLUME, 0));
    if (statRec == nullptr || vol == nullptr)
        return SCAN_ERROR(api::kErrNoMemory);
    // The root's own information may already save a security descriptor
    // into the volume record.
    vol->secList = nullptr;
    vol->badClusters = nullptr;
    volRec = vol;
    const uint64_t saved = treeFlags;
    // The root is read with the stream flag alone, whatever the caller's flags are. That covers
    // streams, extended attributes, owner and security, but leaves out links, run lists and small
    // data. The saved flags must come back before the name scan, which acts on them.
    treeFlags = kScanStreams;
    if (fs != nullptr && fs->GetRoot() != nullptr)
        CollectFileInfo(fs->GetRoot(), &rootNode);
    treeFlags = saved;
    // Both records join the root's list after its own information. Had they come first, the check
    // in CollectFileInfo for already collected objects would have to look past them on the very
    // first call.
    rootInfo._AddFAttr(&vol->hdr);
    rootInfo._AddFAttr(&statRec->hdr);
    if (fs == nullptr)
        return api::kOk;

    // Bad clusters.
    size_t size = 8196;
    // The first try has room for 1024 runs: 4 bytes of count plus 1024 * 8 bytes of pairs make
    // 8196.
    uint8_t* buf = static_cast<uint8_t*>(mm->Malloc(size, 1u));
    Result r = api::kErrNoMemory;
    size_t got = 0;
    while (buf != nullptr) {
        r = fs->IoControl(VOZD::kIoGetBadBlocks, nullptr, 0, buf, size, &got);
        if (r != api::kErrMoreData)
            break;
        // Even an answer cut short starts with the full number of runs, from which the needed size
        // follows: 5000 runs want 5000 * 8 + 4 = 40004 bytes. If that is no more than the present
        // size, the size is doubled instead, so that the loop cannot repeat with the same buffer.
        size_t want = size_t{Get<uint32_t>(buf)} * 8 + 4;
        if (want <= size)
            want = size * 2;
        mm->Free(buf);
        size = want;
        buf = static_cast<uint8_t*>(mm->Malloc(size, 1u));
    }
    // A file system that cannot list its bad blocks is treated like one that has none. The volume
    // record keeps its null list and the scan continues.
    if (buf == nullptr || r != api::kOk || got < 4) {
        mm->Free(buf);
        return api::kOk;
    }
    // The count in the answer is limited by the bytes really received. With a count of 10 but 44
    // bytes returned, (44 - 4) / 8 gives 5 runs.
    const uint32_t runs = std::min<uint64_t>(Get<uint32_t>(buf), (got - 4) / 8);
    uint32_t clusters = 0, records = 0;
    FAttrDataExt* prev = nullptr;
    r = api::kOk;
    // Long lists are split over several records: 300 runs give records of 128, 128 and 44. The
    // first has the type of a data map and the later ones the type of a continuation.
    for (uint32_t i = 0; i < runs && r == api::kOk; i += kRunsPerRecord) {
        const uint32_t n = std::min(kRunsPerRecord, runs - i);
        auto* rec = reinterpret_cast<FAttrDataExt*>(
            AllocFAttrBuffer(i == 0 ? FATR_DATA_EXT : FATR_EXT_NEXT, 8 * n));
        if (rec == nullptr) {
            r = SCAN_ERROR(api::kErrNoMemory);
            break;
        }
        ++records;
        rec->map.count = n;
        for (uint32_t k = 0; k < n && r == api::kOk; ++k) {
            const uint32_t lcn = Get<uint32_t>(buf + 4 + 8 * size_t{i + k});
            const uint32_t len = Get<uint32_t>(buf + 8 + 8 * size_t{i + k});
            rec->map.runs[k] = {lcn, len};
            clusters += len;
            // Clusters become sectors here. With 8 sectors per cluster and 64 reserved sectors, a
            // run of 2 clusters at cluster 10 is registered as 16 sectors from 10 * 8 + 64 = 144.
            // Both factors are widened first, because the product of two 32-bit values can exceed
            // 32 bits.
            r = ApplyBadBlock(uint64_t{lcn} * sectorsPerCluster + reservedSectors,
                              uint64_t{len} * sectorsPerCluster);
        }
        // These records form a chain of their own, headed by the volume record; they are not added
        // to the root's attribute list. A record is linked even if registering one of its runs
        // failed, and the loop then ends with that error.
        if (prev == nullptr) {
            volRec->badClusters = rec;
        } else {
            prev->hdr.next = &rec->hdr;
        }
        prev = rec;
    }
    mm->Free(buf);
    if (log != nullptr) {
        log->Trace(16, 6, "BadBlocks chains %d clusters %d attr %d", static_cast<int>(runs),
                   static_cast<int>(clusters), static_cast<int>(records));
    }
    return r;
}

// Collects information for objects whose names are already in the tree, opening each by id. ScanFS
// calls it after exclusion, so objects that lost their links are passed over. With
// kScanDelExcluded0 the choice is reversed and the objects without links are the ones visited.
Result UFileTree::CollectInfo(uint64_t scanFlags) {
    if (log != nullptr)
        log->Trace(16, 6, "CollectInfo flags=0x%lx", static_cast<unsigned long>(scanFlags));
    treeFlags = scanFlags;
    Result rootResult = api::kOk;
    if (fs != nullptr && fs->GetRoot() != nullptr) {
        rootResult = CollectFileInfo(fs->GetRoot(), &rootNode);
    }
    const bool dead = (scanFlags & kScanDelExcluded0) != 0;
    uint64_t toVisit = 0;
    // A separate counting walk, because the progress display wants its total before the work
    // starts. Its condition must stay the exact opposite of the skip condition in the second walk,
    // or the steps will not add up to the total.
    ForEachObject([&](NameNode* node) {
        if (node != &rootNode && (dead ? node->info->links == 0 : node->info->links > 0)) {
            ++toVisit;
        }
        return api::kOk;
    });
    if (msg != nullptr)
        msg->NewProgress(258, toVisit, "%s", "Collect file information...");
    uint32_t visited = 0;
    Result r = ForEachObject([&](NameNode* node) {
        if (node == &rootNode || (dead ? node->info->links != 0 : node->info->links == 0)) {
            return api::kOk;
        }
        VOZD::CFSObject* object = nullptr;
        Result e = fs != nullptr ? fs->OpenByID(node->info->id, &object, false) : api::kErrInvalid;
        if (e != api::kOk) {
            if (log != nullptr) {
                log->Trace(2, 0, "ERROR OpenById id=0x%llx rc=0x%x",
                           static_cast<unsigned long long>(node->info->id),
                           static_cast<unsigned>(e));
            }
            // An object that has a name in the tree but can no longer be found is dropped by
            // clearing its links, and the walk goes on. Any other open error ends the collection.
            if (e == api::kErrNotFound) {
                node->info->links = 0;
                return api::kOk;
            }
            return e;
        }
        // The result is not looked at, so one object whose information cannot be read does not
        // stop the others. The same holds for the files read in the second pass of ScanDir.
        CollectFileInfo(object, node);
        // An object opened during the scan gets Flush(true) as its last call and must not be used
        // after it. Directories opened by path go through CloseDir instead.
        object->Flush(true);
        if (msg != nullptr)
            msg->StepIt(1);
        // Cancellation is looked for once per hundred visited objects, so up to 99 more may be
        // read after the user asks to stop.
        if (++visited % 100 == 0 && IsBreak())
            return api::kErrCancelled;
        return api::kOk;
    });
    if (r != api::kOk)
        return r;
    // The root's own result counts only if no other object was visited. On a volume with an
    // unreadable root but readable files, the collection is still reported as successful.
    return visited != 0 ? api::kOk : rootResult;
}

// Fills the node's SFileInfo from the open object and appends its attribute records through
// SNodeParsed, in the order data, fork, streams, extended attributes, owner, security. Walks, bulk
// scans and CollectInfo all use it, and it may be called again for an object seen under another
// name. The object stays open; closing it is the caller's task.
Result UFileTree::CollectFileInfo(VOZD::CFSObject* object, NameNode* node) {
    if (object == nullptr || node == nullptr || node->info == nullptr)
        return api::kErrInvalid;
    SFileInfo* info = node->info;
    // Nothing is collected twice; the root's own records (volume, statistics)
    // come after its first collection.
    for (SRecordHeader* a = info->firstAttr; a != nullptr; a = a->next) {
        if (a->type != FATR_VOLUME && a->type != FATR_TREESTAT)
            return api::kOk;
    }
    // A root that has an id and at least one record of any type is taken as collected. This
    // catches the case the loop above lets pass, where its list holds nothing but the volume and
    // statistics records.
    if (node == &rootNode && rootInfo.id != 0 && rootInfo.firstAttr != nullptr)
        return api::kOk;
    auto* fi = static_cast<VOZD::FileInfo*>(mm->Malloc(sizeof(VOZD::FileInfo), 1u));
    if (fi == nullptr)
        return SCAN_ERROR(api::kErrNoMemory);
    std::memset(fi, 0, sizeof(*fi));
    Result r = object->GetObjectInfo(fi);
    if (r != api::kOk) {
        mm->Free(fi);
        return r;
    }
    // Objects marked kObjKeepId received an invented number in ScanDir and are linked under it.
    // Taking over the id reported by the driver would leave the tree ordered by a value the object
    // no longer has.
    if ((info->flags & kObjKeepId) == 0)
        info->id = fi->objectId;
    info->crtTime = fi->creationTime;
    info->modTime = fi->writeTime;
    info->chgTime = fi->changeTime;
    info->attr = fi->attributes;
    if (log != nullptr) {
        log->Trace(64, 10, "CollectFileInfo Id=0x%llx attr=0x%x",
                   static_cast<unsigned long long>(info->id), info->attr);
    }
    if (!info->IsDir()) {
        info->size = fi->dataSize;
        if (log != nullptr) {
            log->Trace(128, 12, "FileSize 0x%llx", static_cast<unsigned long long>(info->size));
        }
    }
    if ((info->attr & kAttrEncrypted) != 0 && log != nullptr)
        log->Trace(128, 12, "Encrypted");
    SNodeParsed parsed(node, info);
    parsed.Parse();
    // Driver requests that concern an open object carry the pointer itself in their first bytes,
    // with the rest zero. The same pattern is used below and in the other collectors.
    if (fsType == kFsNtfs && (info->attr & kAttrCompressed) != 0) {
        uint8_t in[16] = {};
        std::memcpy(in, &object, sizeof(object));
        uint32_t answer = 0;
        size_t got = 0;
        if (fs->IoControl(VOZD::kIoGetCompression, in, sizeof(in), &answer, sizeof(answer), &got) ==
                api::kOk &&
            answer == 1) {
            info->flags |= kObjSpecialCompressed;
        }
    }
    r = api::kOk;
    // A reparse object has its link recorded instead of its data, and that only if links were
    // asked for. In neither case is it treated as a plain file, so no run list is read for it.
    if ((info->attr & kAttrReparse) != 0) {
        if ((treeFlags & kScanLinks) != 0)
            r = CollectSymLink(object, &parsed);
    } else if (!info->IsDir()) {
        r = CollectFileData(object, &parsed);
    }
    if (r == api::kOk && !info->IsDir() && (supportFlags & 0x800) != 0) {
        r = CollectFork(object, &parsed);
    }
    // kScanStreams governs everything from here on: extended attributes, owner and security are
    // skipped along with the named streams when it is not set.
    if (r != api::kOk || (treeFlags & kScanStreams) == 0) {
        mm->Free(fi);
        return r != api::kOk ? SCAN_ERROR(r) : api::kOk;
    }
    // Encrypted objects are asked for their streams even if the stream attribute is missing.
    // CollectStreams clears that attribute again when it records nothing.
    if ((info->attr & (kAttrStreams | kAttrEncrypted)) != 0)
        r = CollectStreams(object, &parsed);
    if (r == api::kOk && (info->attr & kAttrEa) != 0)
        r = CollectEA(object, &parsed);
    if (r == api::kOk && (info->attr & kAttrUnixOwner) != 0) {
        auto* ugm = reinterpret_cast<FAttrUgm*>(AllocFAttrBuffer(FATR_UGM, 0));
        if (ugm == nullptr) {
            r = api::kErrNoMemory;
        } else {
            ugm->uid = fi->uid;
            ugm->gid = fi->gid;
            ugm->device = fi->device;
            ugm->mode = fi->mode;
            ugm->bsdFlags =
                (info->attr & kAttrBsdFlags) != 0 ? static_cast<uint16_t>(fi->attributes2) : 0;
            parsed.AddFAttr(&ugm->hdr);
        }
    }
    // The owner record above is the last user of this block, so it can be released once, before
    // the error check and before the several returns of the security part.
    mm->Free(fi);
    if (r != api::kOk)
        return SCAN_ERROR(r);
    if (fsType != kFsNtfs)
        return api::kOk;
    // Security descriptor.
    FAttrSecDesc* desc = nullptr;
    // ScanNtfsNames leaves a number from the bulk entry in linkId for the length of this call. If
    // a descriptor is already stored under it, the driver need not be asked again; otherwise, or
    // when linkId is zero, the descriptor is read from the object.
    if (node->linkId != 0)
        desc = GetSecurityDesc(static_cast<uint32_t>(node->linkId));
    if (desc == nullptr) {
        uint8_t in[16] = {};
        std::memcpy(in, &object, sizeof(object));
        size_t got = 0;
        // A missing descriptor, or one shorter than 8 bytes, leaves the object without a security
        // record and is not an error.
        if (fs->IoControl(VOZD::kIoGetSecurityDesc, in, sizeof(in), workBuf, workBufSize, &got) !=
                api::kOk ||
            got < 8) {
            return api::kOk;
        }
        desc = SaveSecurityDesc(workBuf);
        if (desc == nullptr)
            return SCAN_ERROR(api::kErrNoMemory);
    }
    // The object's record is just a pointer to the saved descriptor. Objects found with the same
    // number therefore refer to one stored copy.
    auto* sec = reinterpret_cast<FAttrSecurity*>(AllocFAttrBuffer(FATR_SECURITY, 0));
    if (sec == nullptr)
        return SCAN_ERROR(api::kErrNoMemory);
    sec->desc = desc;
    parsed.AddFAttr(&sec->hdr);
    return api::kOk;
}

// Reads the run list of `object` (request prepared by the caller, its
// starting cluster at `vcnOffset`) into run records added to `parsed`: a
// new record per answer, or for a stream (`stream` set) one record grown.
Result UFileTree::ReadRuns(VOZD::CFSObject* object, const uint8_t* request, size_t requestLength,
                           uint32_t vcnOffset, SNodeParsed* parsed, bool* sparse) {
    (void)object;
    uint8_t in[1024];
    if (requestLength > sizeof(in))
        return api::kErrInvalid;
    // The request is copied because the starting cluster in it changes from round to round, while
    // the caller's bytes are constant.
    std::memcpy(in, request, requestLength);
    uint8_t out[8 + 8 * kRunsPerRecord];
    uint32_t vcn = 0;
    for (;;) {
        // Each round asks for extents from vcn onwards. The answer holds a count, the starting
        // vcn, and then pairs of "next vcn" and lcn. As long as the driver reports more data, the
        // next round starts where the last extent ended.
        Put<uint32_t>(in + vcnOffset, vcn);
        size_t got = 0;
        Result r =
            fs->IoControl(VOZD::kIoGetRetrievalPointers, in, requestLength, out, sizeof(out), &got);
        if (r != api::kOk && r != api::kErrMoreData) {
            // A file system without run lists is accepted: the object gets no run record and the
            // scan continues.
            return r == api::kErrNotSupported ? api::kOk : r;
        }
        const uint32_t count = got >= 8 ? std::min<uint32_t>(Get<uint32_t>(out), (got - 8) / 8) : 0;
        if (count == 0)
            return api::kOk;
        uint32_t start = Get<uint32_t>(out + 4);
        // The record is sized for exactly the extents of this answer. An answer that starts at vcn
        // 0 makes the head record, and a later one makes a continuation.
        auto* rec = reinterpret_cast<FAttrDataExt*>(
            AllocFAttrBuffer(start == 0 ? FATR_DATA_EXT : FATR_EXT_NEXT, 8 * count));
        if (rec == nullptr)
            return api::kErrNoMemory;
        rec->map.count = count;
        uint32_t prevEnd = start;
        for (uint32_t i = 0; i < count; ++i) {
            const uint32_t next = Get<uint32_t>(out + 8 + 8 * i);
            const uint32_t lcn = Get<uint32_t>(out + 12 + 8 * i);
            // A length is the distance between neighbouring vcns. With start 0 and the pairs (16,
            // 1000) and (24, kNoCluster) the runs are 16 clusters at 1000 and a hole of 8. If next
            // lies before prevEnd the subtraction wraps, which is why the order is tested as well
            // as the length.
            const uint32_t len = next - prevEnd;
            if (len == 0 || next < prevEnd || (lcn != kNoCluster && lcn >= totalClusters) ||
                (lcn != kNoCluster && uint64_t{lcn} + len > totalClusters)) {
                if (log != nullptr) {
                    log->Trace(16, 6, "Id=0x%llx data!!! vcn=0x%x lcn=0x%x len=0x%x",
                               static_cast<unsigned long long>(parsed->info->id), prevEnd, lcn,
                               len);
                }
            } else {
                if (log != nullptr) {
                    log->Trace(128, 12, "data vcn=0x%x lcn=0x%x len=0x%x", prevEnd, lcn, len);
                }
                rec->map.runs[i] = {lcn, len};
                // The flag is set when a hole is seen and is not cleared anywhere here, so the
                // caller has to start it as false.
                if (lcn == kNoCluster && sparse != nullptr)
                    *sparse = true;
            }
            prevEnd = next;
        }
        // dataExt refers to the head record alone; the continuations are reached through the
        // attribute list. CollectFileData uses this to tell whether the whole map fitted into one
        // record.
        if (start == 0)
            parsed->dataExt = rec;
        parsed->AddFAttr(&rec->hdr);
        if (r == api::kOk)
            return api::kOk;
        vcn = prevEnd;
    }
}

// Stores a file's content in one of two forms. If the data lies in the file record, or run lists
// were not asked for, the bytes themselves may be copied into a record; otherwise the run list is
// recorded, with room for the bytes added when the file is small.
Result UFileTree::CollectFileData(VOZD::CFSObject* object, SNodeParsed* parsed) {
    SFileInfo* info = parsed->info;
    if (!object->IsFile())
        return api::kOk;
    auto* file = static_cast<VOZD::CFile*>(object);
    const bool inRecord = (info->attr & kAttrInRecord) != 0;
    if (inRecord || (treeFlags & kScanRuns) == 0) {
        if (info->size == 0)
            return api::kOk;
        // Bytes are kept for two separate reasons: the data sits in the file record and such data
        // was requested, or small data was requested and the size is below the limit. In other
        // cases the file has its size in SFileInfo and no data record.
        const bool keep = ((treeFlags & kScanInRecordData) != 0 && inRecord) ||
                          ((treeFlags & kScanKeepSmallData) != 0 && info->size < smallDataLimit);
        if (!keep)
            return api::kOk;
        // A record must fit into one buffer of the tree. Larger data is refused here, before the
        // size is narrowed to 32 bits.
        if (info->size > SBuffers::kRoom - 32)
            return api::kErrNotSupported;
        const uint32_t len = static_cast<uint32_t>(info->size);
        auto* rec = reinterpret_cast<FAttrDataRes*>(AllocFAttrBuffer(FATR_DATA_RES, len));
        if (rec == nullptr)
            return api::kErrNoMemory;
        rec->length = len;
        size_t done = 0;
        Result r = file->Read(0, &done, rec->data, len);
        if (r != api::kOk)
            return r;
        parsed->AddFAttr(&rec->hdr);
        return api::kOk;
    }
    uint64_t size = 0, valid = 0, allocated = 0;
    // The valid length gets a record only if it differs from the file size. It must be added
    // before the run list is read: ValidSize() below depends on it, and the run record has to
    // remain the last one of the object if it is to grow.
    if (file->GetSize(&size, &valid, &allocated) == api::kOk && size != valid) {
        if (log != nullptr) {
            log->Trace(128, 12, "ValidSize 0x%llx 0x%llx", static_cast<unsigned long long>(size),
                       static_cast<unsigned long long>(valid));
        }
        auto* vs = reinterpret_cast<FAttrValidSize*>(AllocFAttrBuffer(FATR_VALID_SIZE, 0));
        if (vs == nullptr)
            return api::kErrNoMemory;
        vs->validSize = valid;
        parsed->validSize = vs;
        parsed->AddFAttr(&vs->hdr);
    }
    uint8_t request[32] = {};
    std::memcpy(request, &object, sizeof(object));
    bool sparse = false;
    // The request has 32 bytes: the object pointer at the start and the starting vcn at byte 28.
    // Bytes 16 to 27 stay zero; CollectStreamRuns uses that area to select a named stream.
    Result r = ReadRuns(object, request, sizeof(request), 28, parsed, &sparse);
    if (sparse)
        info->flags |= kObjSparseRun;
    if (r != api::kOk)
        return r;
    const uint64_t validLength = parsed->ValidSize();
    // Bytes are kept beside the map only if the raw clusters are the data, thus not compressed and
    // not encrypted, and if the map is one record at the tail of the list. Growing a record with
    // others behind it would not be possible in the same way.
    if (parsed->dataExt != nullptr && (treeFlags & kScanKeepSmallData) != 0 && validLength != 0 &&
        validLength <= smallDataLimit && (info->attr & (kAttrCompressed | kAttrEncrypted)) == 0 &&
        parsed->dataExt->hdr.next == nullptr && parsed->tail == &parsed->dataExt->hdr) {
        // Room for the data behind the map; the record is the last one made.
        SRecordHeader* grown =
            ReallocFAttrBuffer(&parsed->dataExt->hdr,
                               static_cast<uint32_t>(8 * parsed->dataExt->map.count + validLength));
        if (grown == nullptr)
            return api::kErrNoMemory;
        if (grown != &parsed->dataExt->hdr) {
            // Relink the moved record in place of the old one.
            SRecordHeader** at = &info->firstAttr;
            while (*at != nullptr && *at != &parsed->dataExt->hdr)
                at = &(*at)->next;
            if (*at != nullptr)
                *at = grown;
            // All three references to the record must follow it when it moves: the link in the
            // object's list, dataExt, and the tail. A stale tail would make the next AddFAttr
            // write into the old place.
            parsed->dataExt = reinterpret_cast<FAttrDataExt*>(grown);
            parsed->tail = grown;
        }
        // This call hands over the cluster, the length and the record to be filled. ScanFS runs
        // SaveAsResident for the same flag once the information has been collected.
        r = NeedSaveAsResident(parsed->dataExt->map.runs[0].lcn, static_cast<uint32_t>(validLength),
                               grown);
    }
    return r;
}

// Records the resource fork as a stream record with the fixed name "RSRC". The fork is a second
// object opened through the driver, so it has its own Flush at the end, and errors in between are
// kept in r rather than returned at once.
Result UFileTree::CollectFork(VOZD::CFSObject* object, SNodeParsed* parsed) {
    uint8_t in[16] = {};
    std::memcpy(in, &object, sizeof(object));
    VOZD::CFSObject* fork = nullptr;
    size_t got = 0;
    // An object without a fork, or a driver that does not know the request, gives no record and no
    // error.
    if (fs->IoControl(VOZD::kIoOpenFork, in, sizeof(in), &fork, sizeof(fork), &got) != api::kOk ||
        fork == nullptr) {
        return api::kOk;
    }
    Result r = api::kOk;
    uint64_t size = 0, valid = 0, allocated = 0;
    if (fork->IsFile())
        static_cast<VOZD::CFile*>(fork)->GetSize(&size, &valid, &allocated);
    if (size != 0 && allocated != 0) {
        if (log != nullptr) {
            log->Trace(128, 12, "Fork size 0x%llx asize=0x%llx",
                       static_cast<unsigned long long>(size),
                       static_cast<unsigned long long>(allocated));
        }
        // One stream record named "RSRC", its map after the name.
        uint8_t req[32] = {};
        std::memcpy(req, &fork, sizeof(fork));
        uint8_t out[8 + 8 * kRunsPerRecord];
        // The runs are gathered on the stack first, because the record is allocated once and its
        // size depends on their number. 4096 runs are 32 full answers and take 32 KiB of stack.
        SClusterRun runs[4096];
        uint32_t count = 0;
        uint32_t vcn = 0;
        for (;;) {
            Put<uint32_t>(req + 28, vcn);
            got = 0;
            Result e = fs->IoControl(VOZD::kIoGetRetrievalPointers, req, sizeof(req), out,
                                     sizeof(out), &got);
            if (e != api::kOk && e != api::kErrMoreData) {
                if (e != api::kErrNotSupported)
                    r = e;
                break;
            }
            const uint32_t n = got >= 8 ? std::min<uint32_t>(Get<uint32_t>(out), (got - 8) / 8) : 0;
            uint32_t prevEnd = Get<uint32_t>(out + 4);
            for (uint32_t i = 0; i < n && count < 4096; ++i) {
                const uint32_t next = Get<uint32_t>(out + 8 + 8 * i);
                const uint32_t lcn = Get<uint32_t>(out + 12 + 8 * i);
                if (log != nullptr) {
                    log->Trace(128, 12, "fork vcn=0x%x lcn=0x%x len=0x%x", prevEnd, lcn,
                               next - prevEnd);
                }
                runs[count++] = {lcn, next - prevEnd};
                prevEnd = next;
            }
            if (e == api::kOk || n == 0)
                break;
            // The array is full and the driver still has more extents. A map that ends early would
            // describe a shorter fork, so the object fails as not supported instead.
            if (count == 4096) {
                r = api::kErrNotSupported;
                break;
            }
            vcn = prevEnd;
        }
        const bool withData =
            (treeFlags & kScanKeepSmallData) != 0 && size <= smallDataLimit && count != 0;
        if (r == api::kOk) {
            // Room for five 16-bit units of name including the terminator, a 4-byte count, the
            // runs, and the bytes when they are kept. Three runs and 500 bytes give 10 + 4 + 24 +
            // 500 = 538.
            const uint32_t payload =
                2 * 5 + 4 + 8 * count + (withData ? static_cast<uint32_t>(size) : 0);
            auto* rec = reinterpret_cast<FAttrStmExt*>(AllocFAttrBuffer(FATR_STM_EXT, payload));
            if (rec == nullptr) {
                r = api::kErrNoMemory;
            } else {
                rec->size = size;
                rec->streamType = 0x80;
                rec->streamFlags = 0;
                rec->nameLen = 5;
                const uint16_t name[5] = {'R', 'S', 'R', 'C', 0};
                std::memcpy(rec->name, name, sizeof(name));
                // The map lies behind the name, so the name and its length are filled in before
                // its place is asked for. Ten bytes of name can leave it off a 4-byte boundary,
                // which is why it is written by copying.
                SClusterMap* map = GetAttrClusterMap(&rec->hdr);
                Put<uint32_t>(reinterpret_cast<uint8_t*>(map), count);
                std::memcpy(reinterpret_cast<uint8_t*>(map) + 4, runs, 8 * size_t{count});
                parsed->AddFAttr(&rec->hdr);
                if (withData) {
                    r = NeedSaveAsResident(runs[0].lcn, static_cast<uint32_t>(size), &rec->hdr);
                }
            }
        }
    }
    fork->Flush(true);
    return r;
}

// Asks the driver for the list of streams and makes one record for each named one, holding either
// its bytes or its run list. The unnamed stream is skipped, since CollectFileData has dealt with
// it.
Result UFileTree::CollectStreams(VOZD::CFSObject* object, SNodeParsed* parsed) {
    uint8_t in[16] = {};
    std::memcpy(in, &object, sizeof(object));
    size_t got = 0;
    Result r = fs->IoControl(VOZD::kIoGetStreams, in, sizeof(in), workBuf, workBufSize, &got);
    if (r == api::kErrMoreData) {
        // More data with a size that already fits would not be cured by growing, and sizes above
        // 0x10000000 bytes are not accepted. After growing, the request is repeated once; a second
        // "more data" is returned as an error.
        if (got <= workBufSize || got > 0x10000000)
            return api::kErrNoMemory;
        if (GrowWorkBuf(static_cast<uint32_t>(got)) != api::kOk)
            return api::kErrNoMemory;
        r = fs->IoControl(VOZD::kIoGetStreams, in, sizeof(in), workBuf, workBufSize, &got);
    }
    if (r == api::kErrNotSupported)
        return api::kOk;
    if (r != api::kOk)
        return r;
    uint32_t recorded = 0;
    size_t at = 0;
    while (at + 48 <= got) {
        // The entry, and the name behind it, point into workBuf. Nothing called in this loop may
        // grow or overwrite that buffer, so CollectStreamRuns receives its answers in a buffer of
        // its own.
        const uint8_t* e = workBuf + at;
        const uint32_t next = Get<uint32_t>(e);
        const uint32_t nameBytes = Get<uint32_t>(e + 4);
        const uint32_t type = Get<uint32_t>(e + 8);
        const uint16_t flags = Get<uint16_t>(e + 12);
        const uint16_t instance = Get<uint16_t>(e + 16);
        const uint64_t validLength = Get<uint64_t>(e + 24);
        const uint64_t size = Get<uint64_t>(e + 32);
        const uint64_t allocated = Get<uint64_t>(e + 40);
        // An entry whose name runs past the answer ends the walk, and the streams recorded so far
        // are kept. The limit of 1024 bytes also guards the request below: 36 + 1024 = 1060 bytes
        // fit into its 1100.
        if (at + 48 + nameBytes > got || nameBytes > 1024)
            break;
        const uint16_t units = static_cast<uint16_t>(nameBytes / 2);
        if ((type == 0x80 || type == 0x100) && units != 0) {
            // With nothing allocated, the content lies in the file record and is copied. The
            // exception is content of 0x4000 bytes or more when there is no device; that goes to
            // the other branch, which makes a record with an empty map.
            if (allocated == 0 && (validLength < 0x4000 || ioDevice != nullptr)) {
                if (validLength > SBuffers::kRoom - 64 - nameBytes)
                    return api::kErrNotSupported;
                const uint32_t len = static_cast<uint32_t>(validLength);
                auto* rec = reinterpret_cast<FAttrStmRes*>(
                    AllocFAttrBuffer(FATR_STM_RES, 2 * (units + 1) + len));
                if (rec == nullptr)
                    return api::kErrNoMemory;
                rec->length = len;
                rec->streamType = type;
                rec->streamFlags = flags;
                // The stored length counts the terminator, so a two-character name has nameLen 3
                // and takes 6 bytes, with the data starting right after them.
                rec->nameLen = static_cast<uint16_t>(units + 1);
                std::memcpy(rec->name, e + 48, nameBytes);
                uint8_t* data = reinterpret_cast<uint8_t*>(rec->name) + 2 * (units + 1);
                if (len != 0) {
                    uint8_t req[1100] = {};
                    std::memcpy(req, &object, sizeof(object));
                    Put<uint64_t>(req + 16, 0);
                    Put<uint32_t>(req + 24, type);
                    Put<uint16_t>(req + 28, static_cast<uint16_t>(nameBytes));
                    // The name follows the selector at byte 36.
                    Put<uint16_t>(req + 30, static_cast<uint16_t>(36 + nameBytes));
                    Put<uint16_t>(req + 32, instance);
                    Put<uint16_t>(req + 34, 1);
                    std::memcpy(req + 36, e + 48, nameBytes);
                    size_t done = 0;
                    r = fs->IoControl(VOZD::kIoReadStream, req, 36 + nameBytes, data, len, &done);
                    if (r != api::kOk)
                        return SCAN_ERROR(r);
                }
                parsed->AddFAttr(&rec->hdr);
                // stream refers to the first stream record of the object. Later ones are found by
                // following the list from there.
                if (parsed->stream == nullptr)
                    parsed->stream = &rec->hdr;
                ++recorded;
            } else {
                // Described by its runs; the map lies after the name. A
                // live volume without a device keeps the map empty for a
                // stream held in the file record.
                FAttrStmExt* rec = nullptr;
                r = CollectStreamRuns(object, e + 48, static_cast<uint16_t>(nameBytes), type, flags,
                                      instance, size, allocated != 0, &rec);
                if (r != api::kOk)
                    return r;
                parsed->AddFAttr(&rec->hdr);
                if (parsed->stream == nullptr)
                    parsed->stream = &rec->hdr;
                ++recorded;
            }
        }
        // An offset of zero marks the last entry. Otherwise it is relative to the current entry,
        // and the loop condition checks that the next 48-byte header still lies inside the answer.
        if (next == 0)
            break;
        at += next;
    }
    if (recorded == 0) {
        if (log != nullptr) {
            log->Trace(128, 12, "Named streams absent Id=0x%llx",
                       static_cast<unsigned long long>(parsed->info->id));
        }
        // The attribute is corrected to match what was recorded, so the object does not announce
        // streams for which it has no record.
        parsed->info->attr &= ~kAttrStreams;
    }
    return api::kOk;
}

// One stream record with the stream's run list: the record grows by each
// answer's extents, then by room for the data when small data is kept.
Result UFileTree::CollectStreamRuns(VOZD::CFSObject* object, const uint8_t* name,
                                    uint16_t nameBytes, uint32_t type, uint16_t flags,
                                    uint16_t instance, uint64_t size, bool withRuns,
                                    FAttrStmExt** made) {
    *made = nullptr;
    const uint32_t units = nameBytes / 2u;
    const uint32_t nameRoom = 2 * (units + 1);
    // The record starts complete, with its name and an empty map of 4 bytes, so it can be handed
    // out as it is when no runs are wanted.
    auto* rec = reinterpret_cast<FAttrStmExt*>(AllocFAttrBuffer(FATR_STM_EXT, nameRoom + 4));
    if (rec == nullptr)
        return api::kErrNoMemory;
    rec->size = size;
    rec->streamType = type;
    rec->streamFlags = flags;
    rec->nameLen = static_cast<uint16_t>(units + 1);
    std::memcpy(rec->name, name, nameBytes);
    rec->name[units] = 0;
    Put<uint32_t>(reinterpret_cast<uint8_t*>(GetAttrClusterMap(&rec->hdr)), 0);
    *made = rec;
    if (!withRuns)
        return api::kOk;
    uint8_t req[32 + 1024] = {};
    if (nameBytes > 1024)
        return api::kErrInvalid;
    // The request begins like the one of CollectFileData, then names the stream: byte length at
    // 16, type at 20, instance at 24, and the name itself from byte 32. The starting vcn stays at
    // byte 28 in both.
    std::memcpy(req, &object, sizeof(object));
    Put<uint16_t>(req + 16, nameBytes);
    Put<uint32_t>(req + 20, type);
    Put<uint16_t>(req + 24, instance);
    req[26] = 1;
    std::memcpy(req + 32, name, nameBytes);
    uint8_t out[8 + 8 * kRunsPerRecord];
    uint32_t count = 0;
    uint32_t vcn = 0;
    bool sparse = false;
    for (;;) {
        Put<uint32_t>(req + 28, vcn);
        size_t got = 0;
        Result r = fs->IoControl(VOZD::kIoGetRetrievalPointers, req, 32 + size_t{nameBytes}, out,
                                 sizeof(out), &got);
        if (r == api::kErrNotSupported)
            break;
        if (r != api::kOk && r != api::kErrMoreData)
            return r;
        const uint32_t n = got >= 8 ? std::min<uint32_t>(Get<uint32_t>(out), (got - 8) / 8) : 0;
        if (n == 0)
            break;
        uint32_t prevEnd = Get<uint32_t>(out + 4);
        // A gap before the answer's first extent is a hole; one going back
        // would make the map overlap itself.
        const uint32_t extra = n + (prevEnd > vcn ? 1u : 0u);
        // An answer that starts before the requested vcn is refused. The total is computed in 64
        // bits and capped at 0x1000000 runs, which keeps the 32-bit size in the next call from
        // wrapping: 8 * 0x1000000 is 128 MiB.
        if (prevEnd < vcn || count + uint64_t{extra} > 0x1000000)
            return api::kErrInvalid;
        // Growing may move the record, so rec, the caller's pointer and the map are all fetched
        // anew after it. No list has to be repaired, unlike in CollectFileData, because the caller
        // adds the record after this method has returned.
        SRecordHeader* grown = ReallocFAttrBuffer(&rec->hdr, nameRoom + 4 + 8 * (count + extra));
        if (grown == nullptr)
            return api::kErrNoMemory;
        rec = reinterpret_cast<FAttrStmExt*>(grown);
        *made = rec;
        SClusterMap* map = GetAttrClusterMap(&rec->hdr);
        // If the driver was asked from vcn 0 and its first extent starts at 16, the map gets a
        // hole of 16 clusters before it. Without that run, all later data would appear 16 clusters
        // too early.
        if (prevEnd > vcn)
            map->runs[count++] = {kNoCluster, prevEnd - vcn};
        for (uint32_t i = 0; i < n; ++i) {
            const uint32_t next = Get<uint32_t>(out + 8 + 8 * i);
            uint32_t lcn = Get<uint32_t>(out + 12 + 8 * i);
            // Vcns must rise strictly. An empty or backward extent makes the map unusable, so the
            // stream is refused rather than stored with a wrapped length.
            if (next <= prevEnd)
                return api::kErrInvalid;
            const uint32_t len = next - prevEnd;
            if (lcn != kNoCluster && uint64_t{lcn} + len > totalClusters) {
                // Never read outside the volume: the range is left a hole.
                if (log != nullptr) {
                    log->Trace(16, 6, "stream!!! vcn=0x%x lcn=0x%x len=0x%x", prevEnd, lcn, len);
                }
                lcn = kNoCluster;
            } else if (log != nullptr) {
                log->Trace(128, 12, "stream vcn=0x%x lcn=0x%x len=0x%x", prevEnd, lcn, len);
            }
            if (lcn == kNoCluster)
                sparse = true;
            map->runs[count++] = {lcn, len};
            prevEnd = next;
        }
        // The count is written after the runs of this answer are in place, so it covers the holes
        // added on the way too.
        map->count = count;
        if (r == api::kOk)
            break;
        vcn = prevEnd;
    }
    // Raw clusters of a compressed or encrypted stream are not its data.
    const bool keepData = (treeFlags & kScanKeepSmallData) != 0 && count != 0 && !sparse &&
                          size != 0 && size <= smallDataLimit && (flags & 0x4001) == 0;
    if (!keepData)
        return api::kOk;
    // The bytes get their room behind the last run. This is the last growth, so the record and the
    // map pointer passed on below remain valid.
    SRecordHeader* grown =
        ReallocFAttrBuffer(&rec->hdr, nameRoom + 4 + 8 * count + static_cast<uint32_t>(size));
    if (grown == nullptr)
        return api::kErrNoMemory;
    rec = reinterpret_cast<FAttrStmExt*>(grown);
    *made = rec;
    return NeedSaveAsResident(GetAttrClusterMap(&rec->hdr)->runs[0].lcn,
                              static_cast<uint32_t>(size), &rec->hdr);
}

// Lists the names of the extended attributes into the front part of workBuf and reads each value
// into the part behind them, then copies the pair into a record. Most failures here leave the
// object with fewer records or none; a shortage of memory is what gets reported.
Result UFileTree::CollectEA(VOZD::CFSObject* object, SNodeParsed* parsed) {
    uint32_t length = 0;
    Result r = object->ListEa(workBuf, workBufSize, &length);
    if (r == api::kErrNotSupported || (r == api::kOk && length == 0)) {
        if (log != nullptr)
            log->Trace(16, 6, ":___EA ???");
        return api::kOk;
    }
    if (r == api::kErrMoreData) {
        // The buffer grows by 64 KiB more than the names need, because the values are read into
        // the same buffer behind them.
        if (length <= workBufSize || GrowWorkBuf(length + 0x10000) != api::kOk) {
            return api::kErrNoMemory;
        }
        r = object->ListEa(workBuf, workBufSize, &length);
    }
    if (r != api::kOk || length == 0 || length > workBufSize)
        return api::kOk;
    // The value area starts at a multiple of 8 beyond the names. For 20 bytes of names, (20 + 8) &
    // ~7 gives 24; for 16 it also gives 24, so at least one byte lies between the two parts.
    const uint32_t valueAt = (length + 8) & ~7u;
    if (valueAt >= workBufSize)
        return api::kOk;
    uint8_t* area = workBuf + valueAt;
    const uint32_t areaSize = workBufSize - valueAt;
    uint32_t pos = 0;
    while (pos < length) {
        const char* name = reinterpret_cast<const char*>(workBuf + pos);
        // Names are separated by zero bytes. The search is limited to the list, so a last name
        // without its terminator ends at the list's end, and the step past it ends the loop.
        const uint32_t nameLen = static_cast<uint32_t>(strnlen(name, length - pos));
        pos += nameLen + 1;
        if (nameLen == 0)
            continue;
        uint32_t valueLen = 0;
        Result e = object->GetEa(name, nameLen, area, areaSize, &valueLen);
        if (e != api::kOk && e != api::kErrMoreData)
            break;
        if (log != nullptr)
            log->Trace(128, 12, ":___EA: %.*s size=0x%x", nameLen, name, valueLen);
        // The link target and the resource fork have collectors of their own, CollectSymLink and
        // CollectFork. Recording them here as well would store the same content twice.
        if ((nameLen == 20 && std::memcmp(name, "com.apple.fs.symlink", 20) == 0) ||
            (nameLen == 22 && std::memcmp(name, "com.apple.ResourceFork", 22) == 0)) {
            continue;
        }
        // An attribute whose name, value and 23 more bytes exceed 262111 is logged and left out,
        // while the others are still collected. The sum is done in 64 bits, since a value length
        // near the top of 32 bits would otherwise wrap and pass.
        if (uint64_t{valueLen} + nameLen + 23 > 262111) {
            if (log != nullptr) {
                log->Trace(2, 0, "Too big EA: %.*s size=%d", nameLen, name,
                           static_cast<int>(valueLen));
            }
            continue;
        }
        auto* rec = reinterpret_cast<FAttrEa*>(AllocFAttrBuffer(FATR_EA, nameLen + 1 + valueLen));
        if (rec == nullptr)
            return api::kErrNoMemory;
        rec->valueLength = valueLen;
        rec->nameLength = static_cast<uint16_t>(nameLen);
        std::memcpy(rec->name, name, nameLen);
        rec->name[nameLen] = 0;
        uint8_t* value = reinterpret_cast<uint8_t*>(rec->name) + nameLen + 1;
        // The value did not fit into the shared area, but its full length is known and the record
        // has been sized for it. It is therefore read a second time, straight into the record; if
        // that fails the record is not added to the object.
        if (e == api::kErrMoreData) {
            uint32_t again = 0;
            if (object->GetEa(name, nameLen, value, valueLen, &again) != api::kOk) {
                continue;
            }
        } else {
            std::memcpy(value, area, valueLen);
        }
        parsed->AddFAttr(&rec->hdr);
        if (parsed->ea == nullptr)
            parsed->ea = rec;
    }
    return api::kOk;
}

// Tries the raw reparse data first and keeps it whole if the driver has any. Otherwise the target
// is read as text through ReadSymLink, and failing that from the content of the file itself.
Result UFileTree::CollectSymLink(VOZD::CFSObject* object, SNodeParsed* parsed) {
    SFileInfo* info = parsed->info;
    size_t got = 0;
    if ((supportFlags & 0x20) != 0) {
        uint8_t in[16] = {};
        std::memcpy(in, &object, sizeof(object));
        if (fs->IoControl(VOZD::kIoGetReparsePoint, in, sizeof(in), workBuf, workBufSize, &got) ==
                api::kOk &&
            got != 0) {
            if (log != nullptr) {
                log->Trace(128, 12, ":___SLink: ReparsePoint read=%x tag=0x%x len=0x%x",
                           static_cast<unsigned>(got), Get<uint32_t>(workBuf),
                           got >= 6 ? Get<uint16_t>(workBuf + 4) : 0u);
            }
            auto* rec = reinterpret_cast<FAttrRPoint*>(
                AllocFAttrBuffer(FATR_RPOINT, static_cast<uint32_t>(got)));
            if (rec == nullptr)
                return api::kErrNoMemory;
            rec->length = static_cast<uint32_t>(got);
            std::memcpy(rec->data, workBuf, got);
            parsed->AddFAttr(&rec->hdr);
            parsed->rpoint = rec;
            return api::kOk;
        }
    }
    uint32_t length = 0;
    // One byte of the buffer is held back for the terminator that is written further down.
    Result r = object->ReadSymLink(workBuf, workBufSize - 1, &length);
    if (r == api::kErrNotSupported && !info->IsDir() && object->IsFile()) {
        // Content too large for the buffer is not taken as a link target; the object loses its
        // reparse attribute and is kept without a link record.
        if (info->size >= workBufSize) {
            info->attr &= ~kAttrReparse;
            return api::kOk;
        }
        size_t done = 0;
        r = static_cast<VOZD::CFile*>(object)->Read(0, &done, workBuf,
                                                    static_cast<size_t>(info->size));
        length = static_cast<uint32_t>(done);
    }
    // If no way of reading a link is supported, the attribute is removed, so the object does not
    // claim to be a link for which no target was recorded.
    if (r == api::kErrNotSupported) {
        info->attr &= ~kAttrReparse;
        return api::kOk;
    }
    if (r != api::kOk) {
        if (log != nullptr)
            log->Trace(16, 6, ":___SLink ???");
        return r;
    }
    // This must come before the terminator is written: a length equal to the buffer size would put
    // the zero one byte past the end.
    if (length >= workBufSize)
        return api::kErrBufferTooSmall;
    workBuf[length] = 0;
    if (log != nullptr) {
        log->Trace(128, 12, ":___SLink[%d]: %s", static_cast<int>(length),
                   reinterpret_cast<char*>(workBuf));
    }
    auto* rec = reinterpret_cast<FAttrSLink*>(AllocFAttrBuffer(FATR_SLINK, length));
    if (rec == nullptr)
        return api::kErrNoMemory;
    rec->length = length;
    std::memcpy(rec->target, workBuf, length + 1);
    parsed->AddFAttr(&rec->hdr);
    parsed->slink = rec;
    return api::kOk;
}

// --- Names --------------------------------------------------------------------

Result UFileTree::EnsureDirList(SFileInfo* info, FAttrFileList** out) {
    // dirList is trusted only if the object is marked as a directory. For any other object its
    // present value is ignored and replaced by a new, empty list.
    FAttrFileList* list = info->IsDir() ? info->dirList : nullptr;
    if (list == nullptr) {
        list = reinterpret_cast<FAttrFileList*>(AllocFAttrBuffer(FATR_DIRLIST, 0));
        if (list == nullptr)
            return api::kErrNoMemory;
        info->dirList = list;
    }
    *out = list;
    return api::kOk;
}

// Makes the name record and its node, and links the node into the name tree. Names of kinds 4, 8
// and 16 are converted to 16-bit units first, so what is stored is either kind 2 or the caller's
// narrow form. With a null list, as in the bulk scans, the name is in no directory until
// FixParentList puts it there.
Result UFileTree::AddNameEntry(FAttrFileList* list, bool isDir, uint64_t parentId, uint64_t id,
                               uint8_t kind, uint32_t length, const void* name, NameNode** out) {
    // One unit more than the 256 offered to the converter, so the terminator fits behind a name of
    // full length.
    uint16_t converted[257];
    if (kind == 4 || kind == 8 || kind == 16) {
        uint64_t done = 0;
        Result r = strMgr != nullptr
                       ? strMgr->Convert(kind, name, length, api::kStrUtf16, converted, 256, &done)
                       : api::kErrInvalid;
        if (r != api::kOk)
            return SCAN_ERROR(r);
        converted[done] = 0;
        name = converted;
        kind = 2;
        length = static_cast<uint32_t>(done);
    }
    // This bounds the 16-bit range of a name and, by that, the size computed from it: at most
    // 65535 * 2 bytes.
    if (length > 0xFFFF)
        return SCAN_ERROR(api::kErrNameTooLong);
    const uint32_t width = kind == 2 ? 2 : 1;
    SFileName* fn = AllocFNameBuffer(length * width);
    if (fn == nullptr)
        return SCAN_ERROR(api::kErrNoMemory);
    fn->FillSFileName(id, kind, length, name, isDir);
    fn->hdr.type = FREC_NAME;
    fn->nameNo = ++nameCount;
    if (list != nullptr) {
        if (list->last != nullptr) {
            list->last->hdr.next = &fn->hdr;
        } else {
            list->first = fn;
        }
        list->last = fn;
    }
    NameNode* node = nodePool.Alloc();
    if (node == nullptr)
        return SCAN_ERROR(api::kErrNoMemory);
    // The parent id must be in place before LinkName, because the name tree is ordered by it.
    // Whoever changes it later has to take the node out and link it again.
    node->parentId = parentId;
    node->fileName = fn;
    NameNode::LinkName(strMgr, &nameRoot, node);
    *out = node;
    return api::kOk;
}

// Enters one found name, for a walk with its parent node or for a bulk scan with a parent id
// alone. Several names may lead to the same object; the node ties a name to that object's shared
// SFileInfo.
Result UFileTree::AddFoundFile(const VOZD::FileInfo* fi, NameNode* parent, uint64_t parentId,
                               NameNode** out) {
    if (parent != nullptr)
        parentId = parent->Id();
    const bool isDir = (fi->attributes & kAttrDirectory) != 0;
    if (log != nullptr) {
        log->Trace(64, 10, "Found %s Id=0x%llx pid=0x%llx attr=0x%x : %.*s", isDir ? "dir" : "file",
                   static_cast<unsigned long long>(fi->objectId),
                   static_cast<unsigned long long>(parentId), fi->attributes,
                   fi->nameKind == 2 ? 0 : static_cast<int>(fi->nameLength),
                   reinterpret_cast<const char*>(fi->name));
    }
    FAttrFileList* list = nullptr;
    if (parent != nullptr && parent->info != nullptr) {
        if (Result r = EnsureDirList(parent->info, &list); r != api::kOk)
            return SCAN_ERROR(r);
    }
    NameNode* node = nullptr;
    Result r = AddNameEntry(list, isDir, parentId, fi->objectId, fi->nameKind, fi->nameLength,
                            fi->name, &node);
    if (r != api::kOk)
        return r;
    if (out != nullptr)
        *out = node;
    // Without an id the name stays in its directory, but it gets no owner and no information.
    // Later walks over the names must therefore expect a null owner.
    if (fi->objectId == 0)
        return api::kOk;
    node->fileName->owner = node;
    SFileInfo* info = CreateFInfo(fi->objectId);
    if (info == nullptr)
        return SCAN_ERROR(api::kErrNoMemory);
    node->info = info;
    if (NameNode::LinkNode(&idRoot, node) != api::kOk)
        return SCAN_ERROR(api::kErrInvalid);
    // A link count of 1 after linking means that this is the object's first name. Further names
    // find the fields filled and must not reset what CollectFileInfo may have stored since.
    if (info->links == 1) {
        info->crtTime = fi->creationTime;
        info->modTime = fi->writeTime;
        info->chgTime = fi->changeTime;
        info->attr = fi->attributes;
        if (!isDir)
            info->size = fi->dataSize;
    }
    return api::kOk;
}

// A plain linear search; a null list counts as empty.
bool UFileTree::IsMetaParent(const MetaParents* list, uint64_t id) const {
    if (list == nullptr)
        return false;
    for (uint32_t i = 0; i < list->count; ++i) {
        if (list->ids[i] == id)
            return true;
    }
    return false;
}

// Appends an id, doubling the block when it is full: 8, 16, 32 and so on, after a 16-byte head.
// The caller's pointer is changed once the new block is ready, so on a failed allocation the old
// list is intact and still has to be freed by the caller.
Result UFileTree::AddMetaParent(MetaParents** list, uint64_t id) {
    MetaParents* l = *list;
    if (l == nullptr || l->count == l->capacity) {
        const uint32_t cap = l == nullptr ? 8 : l->capacity * 2;
        auto* n = static_cast<MetaParents*>(mm->Malloc(16 + 8 * size_t{cap}, 1u));
        if (n == nullptr)
            return api::kErrNoMemory;
        std::memset(n, 0, 16 + 8 * size_t{cap});
        n->capacity = cap;
        if (l != nullptr) {
            n->count = l->count;
            std::memcpy(n->ids, l->ids, 8 * size_t{l->count});
            mm->Free(l);
            if (log != nullptr)
                log->Trace(128, 12, "MetaTotal %d", static_cast<int>(n->count));
        }
        *list = l = n;
    }
    l->ids[l->count++] = id;
    return api::kOk;
}

// Second step of a bulk scan: goes through one buffer of name records and appends each name to the
// list of its directory. It has to wait until all names are read, since a name may be delivered
// before its parent directory. `list` holds the ids of skipped metadata directories, and is null
// for file systems without them.
Result UFileTree::FixParentList(uint8_t* buffer, MetaParents** list) {
    auto* h = SBuffers::Header(buffer);
    uint8_t* p = buffer + SBuffers::kHeaderSize;
    uint8_t* end = p + h->used;
    uint64_t lastPid = ~uint64_t{0};
    SFileInfo* parent = nullptr;
    while (p + sizeof(SRecordHeader) <= end) {
        auto* fn = reinterpret_cast<SFileName*>(p);
        // A record of size zero marks the unused rest of the buffer. Stepping on before looking at
        // the type lets other records in the same buffer be passed over.
        if (fn->hdr.size == 0)
            break;
        p += fn->hdr.size;
        if (fn->hdr.type != FREC_NAME)
            continue;
        SFileInfo* info = fn->GetInfo();
        // Names of objects without links, such as those cleared by the second pass of
        // ScanUnixNames, end up in no directory list.
        if (info == nullptr || info->links == 0) {
            fn->parentId = 0;
            continue;
        }
        const uint64_t pid = fn->parentId;
        // Names from one directory often follow each other, so the last lookup is reused. The
        // starting value ~0 makes the first ordinary name do a real lookup.
        if (pid != lastPid) {
            parent = GetFInfo(pid == 5 && fsType == kFsNtfs ? 0 : pid);
            if (parent == nullptr && pid == rootInfo.id)
                parent = &rootInfo;
            lastPid = pid;
        }
        // Below a metadata directory (one whose names left the tree): the
        // name leaves too, whether or not the parent has a record.
        const bool belowMeta =
            parent != nullptr && parent->links == 0 && list != nullptr && IsMetaParent(*list, pid);
        if (parent == nullptr || belowMeta) {
            if (log != nullptr && parent == nullptr) {
                log->Trace(2, 0, "Lost meta parent pid=0x%llx for id=0x%llx",
                           static_cast<unsigned long long>(pid),
                           static_cast<unsigned long long>(info->id));
            }
            // A name without a known parent is acceptable only below a skipped metadata directory.
            // With a null list, or an id that is not in it, the volume's names contradict each
            // other and the scan fails.
            if (list == nullptr || !IsMetaParent(*list, pid))
                return SCAN_ERROR(api::kErrInconsistent);
            // A directory that leaves the tree goes on the list itself, so that names below it met
            // afterwards are recognised too.
            if (info->IsDir()) {
                if (Result r = AddMetaParent(list, info->id); r != api::kOk)
                    return r;
            }
            info->links = 0;
            fn->parentId = 0;
            continue;
        }
        if (!parent->IsDir())
            return SCAN_ERROR(api::kErrInconsistent);
        FAttrFileList* dl = nullptr;
        if (Result r = EnsureDirList(parent, &dl); r != api::kOk)
            return SCAN_ERROR(r);
        // The record now becomes the last of a directory list, so its link is cleared before the
        // previous last name points to it.
        fn->hdr.next = nullptr;
        if (dl->last != nullptr) {
            dl->last->hdr.next = &fn->hdr;
        } else {
            dl->first = fn;
        }
        dl->last = fn;
        fn->parentId = 0;
        // The name tree orders by parent id: the root's nodes take its id.
        if (fn->owner != nullptr && parent == &rootInfo && fn->owner->parentId != rootInfo.id) {
            NameNode* node = fn->owner;
            // The node is taken out before its key changes and linked again after it. Changing the
            // parent id in place would break the order of the tree, and later searches would miss
            // the node.
            node->nameLinks.remove(&nameRoot);
            node->parentId = rootInfo.id;
            NameNode::LinkName(strMgr, &nameRoot, node);
        }
    }
    return api::kOk;
}

// Last step of a bulk scan: walks down from the root and gives each name its parent name and each
// directory the name by which it was first reached. ScanDir sets these links itself during a walk,
// so this serves the bulk scans, whose directories have lists but no such links yet.
Result UFileTree::FixSubdirLinks(SFileName* parentName, NameNode* node) {
    if (node == nullptr || node->info == nullptr || !node->info->IsDir())
        return api::kOk;
    FAttrFileList* list = node->info->dirList;
    if (list == nullptr)
        return api::kOk;
    for (SFileName* fn = list->first; fn != nullptr; fn = fn->Next()) {
        fn->parentName = parentName;
        SFileInfo* info = fn->GetInfo();
        if (info == nullptr || !info->IsDir())
            continue;
        // An empty directory has no list so far. It gets one here, because linkMe and linkFather
        // are stored in the list.
        if (info->dirList == nullptr) {
            FAttrFileList* sub = nullptr;
            if (Result r = EnsureDirList(info, &sub); r != api::kOk)
                return SCAN_ERROR(r);
            sub->linkMe = fn;
            sub->linkFather = parentName;
        } else if (info->dirList->linkMe == nullptr) {
            info->dirList->linkMe = fn;
            info->dirList->linkFather = parentName;
        } else if (info->dirList->linkMe != fn) {
            continue;  // reached before through another name
        }
        // Directories seen before through another name were skipped above, so a loop of hard links
        // does not lead to endless recursion. The depth of calls equals the depth of the
        // directories.
        if (Result r = FixSubdirLinks(fn, fn->owner); r != api::kOk)
            return r;
    }
    return api::kOk;
}

// Sets parentName throughout the tree after a walk. ScanNames calls it before matching masks,
// since selecting a match also selects the directories above it.
Result UFileTree::LinkParents(SFileName* parentName, SFileInfo* info, bool relink) {
    if (info == nullptr || !info->IsDir() || info->dirList == nullptr)
        return api::kOk;
    for (SFileName* fn = info->dirList->first; fn != nullptr; fn = fn->Next()) {
        // A name that already has a parent is passed over together with everything below it. Names
        // directly under the root get a null parent, so a repeated call looks at those again.
        if (fn->parentName != nullptr)
            continue;
        fn->parentName = parentName;
        // With relink set, the node is also moved in the name tree to its place under the
        // directory's present id, by taking it out, changing the key and linking it again.
        if (relink && fn->owner != nullptr) {
            NameNode* node = fn->owner;
            node->nameLinks.remove(&nameRoot);
            node->parentId = info->id;
            NameNode::LinkName(strMgr, &nameRoot, node);
        }
        if (!fn->IsDir())
            continue;
        SFileInfo* sub = fn->GetInfo();
        // The name was entered as a directory but the object is not one; the mark on the name is
        // corrected so that later passes do not descend there.
        if (sub == nullptr || !sub->IsDir()) {
            fn->nameFlags &= ~kNameDir;
            continue;
        }
        // A directory reached through more than one name is followed once.
        if (sub->dirList != nullptr && sub->dirList->linkMe != nullptr &&
            sub->dirList->linkMe != fn) {
            continue;
        }
        if (Result r = LinkParents(fn, sub, relink); r != api::kOk)
            return r;
    }
    return api::kOk;
}

// OpenDir and OpenFile return different types, so each result passes through a pointer of its own
// type before it is given out as the common base. The pointer is handed over whatever the result
// was, and callers test both.
Result UFileTree::OpenEntry(VOZD::CDir* dir, SFileName* name, bool asDir, VOZD::CFSObject** out) {
    *out = nullptr;
    if (dir == nullptr)
        return api::kErrInvalid;
    if (asDir) {
        VOZD::CDir* d = nullptr;
        Result r = dir->OpenDir(name->Kind(), name->name, name->nameLen, &d);
        *out = d;
        return r;
    }
    VOZD::CFile* f = nullptr;
    Result r = dir->OpenFile(name->Kind(), name->name, name->nameLen, &f);
    *out = f;
    return r;
}

// Walks one directory in two passes: first all its names are read into the tree, then files get
// their information and subdirectories are entered with the same method. pathBuf must hold the
// path of `node`, because a null `dir` is opened by that path. Without `recursive`, subdirectories
// are named but not entered.
Result UFileTree::ScanDir(NameNode* parent, NameNode* node, VOZD::CDir* dir, bool recursive) {
    if (node == nullptr || node->info == nullptr)
        return api::kErrInvalid;
    if (log != nullptr && log->CanTrace(128)) {
        char utf8[512];
        uint64_t done = 0;
        if (strMgr == nullptr ||
            strMgr->Convert(api::kStrUtf16, pathBuf, CurPathLength(), api::kStrUtf8, utf8,
                            sizeof(utf8) - 1, &done) != api::kOk) {
            done = 0;
        }
        utf8[done] = 0;
        log->Trace(128, 12, "ScanDir CurPath %s %s", utf8, recursive ? "" : "'not recursive'");
    }
    SFileName* parentName = parent != nullptr ? parent->fileName : nullptr;
    SFileInfo* info = node->info;
    if (info->IsDir() && info->dirList != nullptr && info->dirList->linkMe != nullptr &&
        node != &rootNode) {
        FAttrFileList* list = info->dirList;
        // The directory was walked before through this same name, so nothing is left to do.
        if (list->linkFather == parentName && list->linkMe == node->fileName)
            return api::kOk;
        // Another name of a directory already walked.
        for (FAttrFileList* l = list; l != nullptr;
             l = reinterpret_cast<FAttrFileList*>(l->hdr.next)) {
            if (l->linkFather == parentName && l->linkMe == node->fileName)
                return api::kOk;
        }
        if (log != nullptr) {
            log->Trace(2, 0, "Subdir hard link id=0x%llx",
                       static_cast<unsigned long long>(info->id));
        }
        // A further name of a walked directory is remembered as an extra, empty list record
        // chained behind the first. The content is not walked again, which also ends loops made of
        // directory links.
        auto* extra = reinterpret_cast<FAttrFileList*>(AllocFAttrBuffer(FATR_DIRLIST, 0));
        if (extra == nullptr)
            return SCAN_ERROR(api::kErrNoMemory);
        extra->linkFather = parentName;
        extra->linkMe = node->fileName;
        FAttrFileList* l = list;
        while (l->hdr.next != nullptr)
            l = reinterpret_cast<FAttrFileList*>(l->hdr.next);
        l->hdr.next = &extra->hdr;
        return api::kOk;
    }
    if (IsBreak())
        return api::kErrCancelled;
    // During ScanFS a directory that cannot be read is marked and skipped, so one bad directory
    // does not end the scan. Cancellation still does. Without the flag, errors are returned.
    const bool skipErrors = (treeFlags & kTreeScanning) != 0;
    // A directory read only in part: later passes must not take its missing
    // names as gone.
    auto markUnread = [&](NameNode* n) {
        // The root has no name record to carry the mark, so it has a flag of its own.
        if (n->fileName != nullptr)
            n->fileName->nameFlags |= kNameUnread;
        else
            unreadRoot = true;
    };
    bool openedHere = false;
    if (dir == nullptr) {
        Result r =
            vozd != nullptr ? vozd->OpenDir(api::kStrUtf16, pathBuf, &dir) : api::kErrInvalid;
        if (r != api::kOk && skipErrors && r != api::kErrCancelled)
            markUnread(node);
        if (r != api::kOk)
            return skipErrors && r != api::kErrCancelled ? api::kOk : SCAN_ERROR(r);
        openedHere = true;
    }
    // From here on, returns go through this function, so that a directory opened by path is closed
    // exactly once and one passed in by the caller is left open. An error from closing is reported
    // only if nothing failed before.
    auto finish = [&](Result r) {
        if (openedHere) {
            Result c = vozd->CloseDir(dir);
            if (c != api::kOk && r == api::kOk)
                r = SCAN_ERROR(c);
        }
        return r;
    };
    // parentName is null for the root and also for directories directly below it, since the root
    // has no name. For these the information is read even if no information flag is set.
    if (parentName == nullptr || (treeFlags & kScanInfoMask) != 0) {
        Result r = CollectFileInfo(dir, node);
        if (r != api::kOk && !(skipErrors && r != api::kErrCancelled))
            return finish(r);
        info = node->info;
    }
    if (!info->IsDir())
        info->attr |= kAttrDirectory;
    FAttrFileList* list = info->dirList;
    if (list == nullptr) {
        if (Result r = EnsureDirList(info, &list); r != api::kOk)
            return finish(SCAN_ERROR(r));
    }
    // From now on the directory counts as walked: a later visit finds linkMe set and takes the
    // branch at the top.
    list->linkFather = parentName;
    list->linkMe = node->fileName;
    // A directory that is a reparse point is kept as a link. Its names belong to the target, which
    // may be elsewhere or even above this directory.
    if ((info->attr & kAttrReparse) != 0)
        return finish(api::kOk);

    VOZD::CEntryNumerator* en = nullptr;
    Result r = dir->StartFind(&en, 25);
    if (r != api::kOk && skipErrors)
        markUnread(node);
    if (r != api::kOk)
        return finish(skipErrors ? api::kOk : SCAN_ERROR(r));
    auto* fi = static_cast<VOZD::FileInfo*>(mm->Malloc(sizeof(VOZD::FileInfo), 1u));
    if (fi == nullptr) {
        en->Destroy();
        return finish(SCAN_ERROR(api::kErrNoMemory));
    }
    Result endCode = api::kOk;
    for (;;) {
        std::memset(fi, 0, sizeof(*fi));
        endCode = dir->FindNext(en, fi);
        if (endCode != api::kOk)
            break;
        const uint32_t secs = SecondsSince(startTime);
        // At most once in 60 seconds a line goes to the log, so a walk through a very large
        // directory can be told from one that hangs.
        if (secs >= lastHeartbeat + 60) {
            lastHeartbeat = secs;
            if (log != nullptr)
                log->Trace(16, 6, "++ ScanDir CurPath");
        }
        const bool isDir = (fi->attributes & kAttrDirectory) != 0;
        if (isDir && IsDotName(*fi))
            continue;
        VOZD::CFSObject* object = nullptr;
        bool synthetic = false;
        // The driver has no usable id for this entry, so a running number is invented. Such a
        // number means nothing to OpenByID, hence the information has to be collected now, while
        // the file can be opened by name.
        if (fi->objectId == 0xFFFFFFFF) {
            fi->objectId = nextSyntheticId++;
            treeFlags |= kTreeInfoWhileWalking;
            synthetic = true;
        } else if (fi->objectId == 0) {
            // With an id of 0 the entry must be opened to learn its real one. If that fails, or
            // the object also reports 0, the entry is left out of the tree.
            treeFlags |= kTreeInfoWhileWalking;
            Result e;
            if (isDir) {
                VOZD::CDir* d = nullptr;
                e = dir->OpenDir(fi->nameKind, fi->name, fi->nameLength, &d);
                object = d;
            } else {
                VOZD::CFile* f = nullptr;
                e = dir->OpenFile(fi->nameKind, fi->name, fi->nameLength, &f);
                object = f;
            }
            if (e != api::kOk || object == nullptr) {
                markUnread(node);
                if (log != nullptr)
                    log->Trace(2, 0, "Skip by open error %x", static_cast<unsigned>(e));
                if (log != nullptr)
                    log->ClearRootError();
                continue;
            }
            fi->objectId = object->GetObjectID();
            if (fi->objectId == 0) {
                object->Flush(true);
                if (log != nullptr)
                    log->Trace(2, 0, "Skip by 0 ID");
                continue;
            }
        }
        NameNode* added = nullptr;
        Result e = AddFoundFile(fi, node, 0, &added);
        if (e == api::kOk && added != nullptr && added->info != nullptr) {
            // The mark keeps CollectFileInfo from replacing the invented id under which the node
            // has just been linked.
            if (synthetic)
                added->info->flags |= kObjKeepId;
            // Files are read at once if the walk is in that mode, reusing the object if it was
            // opened for its id. Directories are left out here because ScanDir collects theirs on
            // entering them.
            if (!isDir && (treeFlags & kTreeInfoWhileWalking) != 0 &&
                (treeFlags & kScanInfoMask) != 0) {
                if (object == nullptr) {
                    VOZD::CFile* f = nullptr;
                    if (dir->OpenFile(fi->nameKind, fi->name, fi->nameLength, &f) == api::kOk) {
                        object = f;
                    }
                }
                if (object != nullptr)
                    e = CollectFileInfo(object, added);
            }
        }
        if (object != nullptr)
            object->Flush(true);
        // A shortage of memory stops the enumeration. Other errors of a single entry are dropped
        // and the next entry is read.
        if (e == api::kErrNoMemory) {
            endCode = e;
            break;
        }
    }
    en->Destroy();
    mm->Free(fi);
    if (endCode == api::kErrNoMemory)
        return finish(SCAN_ERROR(endCode));
    // kErrNotFound is the normal end of an enumeration. Any other code means names may be missing,
    // so the directory is marked as read in part.
    if (endCode != api::kOk && endCode != api::kErrNotFound && skipErrors)
        markUnread(node);
    if (endCode != api::kOk && endCode != api::kErrNotFound && !skipErrors) {
        return finish(SCAN_ERROR(endCode));
    }
    if (IsBreak())
        return finish(api::kErrCancelled);

    // Second pass: information of files named here, then the subdirectories.
    for (SFileName* fn = list->first; fn != nullptr; fn = fn->Next()) {
        NameNode* child = fn->owner;
        if (child == nullptr || child->info == nullptr)
            continue;
        SFileInfo* ci = child->info;
        if (!ci->IsDir()) {
            // Collects what the first pass left open. A file with records was already read through
            // another name, and in the mode that reads during the walk there is nothing to do
            // here.
            if (ci->firstAttr == nullptr && (treeFlags & kScanInfoMask) != 0 &&
                (treeFlags & kTreeInfoWhileWalking) == 0) {
                VOZD::CFSObject* object = nullptr;
                if (OpenEntry(dir, fn, false, &object) == api::kOk && object != nullptr) {
                    CollectFileInfo(object, child);
                    object->Flush(true);
                }
            }
            continue;
        }
        if (!recursive)
            continue;
        VOZD::CFSObject* sub = nullptr;
        Result e = OpenEntry(dir, fn, true, &sub);
        if (e != api::kOk || sub == nullptr) {
            if (skipErrors && e != api::kErrCancelled) {
                fn->nameFlags |= kNameUnread;
                continue;
            }
            return finish(SCAN_ERROR(e != api::kOk ? e : api::kErrNotFound));
        }
        // The path grows by this name for the walk below and is cut again straight after it. The
        // two calls must stay paired, because pathBuf is shared by all levels of the recursion.
        e = AddCurName(fn->Kind(), fn->name, true);
        if (e == api::kOk) {
            e = ScanDir(node, child, static_cast<VOZD::CDir*>(sub), true);
            CutLastName();
        }
        sub->Flush(true);
        // A failure below marks this one name, and the walk goes on with the next. Cancellation
        // and a shortage of memory are passed up.
        if (e != api::kOk && skipErrors && e != api::kErrCancelled && e != api::kErrNoMemory)
            fn->nameFlags |= kNameUnread;
        if (e != api::kOk && !(skipErrors && e != api::kErrCancelled && e != api::kErrNoMemory)) {
            return finish(e);
        }
    }
    return finish(api::kOk);
}

// Reads the directories along one mask path, a component per call, so that a partial scan need not
// walk the whole volume. The component is looked up among names already in the tree, so the
// directory `node` must have been listed before.
Result UFileTree::ScanPath(const uint16_t* path, NameNode* node, VOZD::CDir* dir) {
    if (vozd == nullptr)
        return api::kErrNotMounted;
    if (*path == '/')
        ++path;
    uint32_t n = 0;
    while (path[n] != 0 && path[n] != '/')
        ++n;
    // An empty component ends the path, and one over 255 units cannot be held in `comp`. Neither
    // is an error: the mask simply brings no further names.
    if (n == 0 || n > 255)
        return api::kOk;
    uint16_t comp[256];
    std::memcpy(comp, path, 2 * size_t{n});
    comp[n] = 0;
    NameNode* found = FindNameNode(node, 2, comp, false, true, false);
    if (found == nullptr)
        return api::kOk;
    Result r = AddCurName(2, comp, true);
    if (r != api::kOk)
        return r;
    VOZD::CFSObject* sub = nullptr;
    r = OpenEntry(dir, found->fileName, true, &sub);
    if (r != api::kOk || sub == nullptr) {
        CutLastName();
        return r != api::kOk ? SCAN_ERROR(r) : api::kOk;
    }
    const uint16_t* rest = path + n;
    bool last = *rest == 0 || rest[1] == 0;
    if (!last) {
        for (const uint16_t* q = rest + 1; *q != 0 && *q != '/'; ++q) {
            if (*q == '*' || *q == '?')
                last = true;
        }
    }
    r = ScanDir(node, found, static_cast<VOZD::CDir*>(sub), last);
    if (r == api::kOk && *rest != 0 && rest[1] != 0 && !last) {
        r = ScanPath(rest, found, static_cast<VOZD::CDir*>(sub));
    }
    CutLastName();
    sub->Flush(true);
    return r;
}

// Reads the names of an NTFS volume in the driver's order rather than by directory. Names are
// first entered with their parent's record number; FixParentList then puts them into their
// directories and FixSubdirLinks sets the links between them.
Result UFileTree::ScanNtfsNames() {
    if (log != nullptr)
        log->Trace(16, 6, "ScanNtfsNames");
    FAttrFileList* rootList = nullptr;
    if (Result r = EnsureDirList(&rootInfo, &rootList); r != api::kOk)
        return SCAN_ERROR(r);
    uint8_t info154[100] = {};
    size_t got = 0;
    uint64_t records = 0;
    if (fs->IoControl(VOZD::kIoGetNtfsInfo, nullptr, 0, info154, sizeof(info154), &got) ==
            api::kOk &&
        Get<uint32_t>(info154 + 48) != 0) {
        // The number of records is a total size divided by the size of one record, for instance
        // 268435456 / 1024 = 262144. It serves the log and the progress display; the loop does not
        // depend on it.
        records = Get<uint64_t>(info154 + 56) / Get<uint32_t>(info154 + 48);
        if (log != nullptr)
            log->Trace(8, 4, "MFT_entries %lld", static_cast<long long>(records));
        if (msg != nullptr)
            msg->NewProgress(257, records, "%s", "Scan files...");
    }
    auto* buf = static_cast<uint8_t*>(mm->Malloc(kBatch, 1u));
    MetaParents* meta = nullptr;
    // An entry is added and dropped again, which leaves an allocated, empty list with room for 8
    // ids.
    Result r = buf == nullptr ? api::kErrNoMemory : AddMetaParent(&meta, ~uint64_t{0});
    meta != nullptr ? (void)(meta->count = 0) : (void)0;
    uint64_t metaSize = 0;
    uint8_t cont[8] = {};
    auto* fi = static_cast<VOZD::FileInfo*>(mm->Malloc(sizeof(VOZD::FileInfo), 1u));
    if (fi == nullptr)
        r = api::kErrNoMemory;
    while (r == api::kOk) {
        got = 0;
        r = fs->IoControl(VOZD::kIoGetNtfsNames, cont, sizeof(cont), buf, kBatch, &got);
        if (r != api::kOk)
            break;
        if (got > kBatch || got < 8) {
            r = api::kErrInvalid;
            break;
        }
        // The first 8 bytes of an answer are the position for the next request. They start as
        // zeros and are sent back unchanged.
        std::memcpy(cont, buf, 8);
        size_t at = 8;
        while (at + 60 <= got) {
            const uint8_t* e = buf + at;
            const uint16_t len = Get<uint16_t>(e);
            if (len == 0)
                break;
            const uint16_t nameBytes = Get<uint16_t>(e + 2);
            // An entry has 60 fixed bytes and then its name, so ten characters need a length of at
            // least 80. Wrong lengths end the scan, because the start of the following entry could
            // not be trusted.
            if (len < 60 || at + len > got || 60u + nameBytes > len || nameBytes > 1024) {
                r = api::kErrInvalid;
                break;
            }
            at += len;
            const uint32_t id = Get<uint32_t>(e + 4), pid = Get<uint32_t>(e + 8);
            const uint32_t attr = Get<uint32_t>(e + 12);
            // NTFS keeps its own files in the first records, and these stay out of the tree with
            // all that lies below them. The root, record 5, is skipped as well but not listed as a
            // metadata directory, since ordinary names have it as parent. A child delivered before
            // its metadata directory passes this test and is taken out in FixParentList.
            if (id < 16 || IsMetaParent(meta, pid)) {
                metaSize += Get<uint64_t>(e + 16);
                if (log != nullptr) {
                    log->Trace(16, 6, "Skip meta id=0x%x attr=0x%04x: pid=0x%x", id, attr, pid);
                }
                if ((attr & kAttrDirectory) != 0 && id != 5)
                    r = AddMetaParent(&meta, id);
                if (r != api::kOk)
                    break;
                continue;
            }
            std::memset(fi, 0, sizeof(*fi));
            fi->objectId = id;
            fi->attributes = attr;
            fi->dataSize = (attr & kAttrDirectory) != 0 ? 0 : Get<uint64_t>(e + 16);
            fi->creationTime = Get<uint64_t>(e + 24);
            fi->writeTime = Get<uint64_t>(e + 32);
            fi->changeTime = Get<uint64_t>(e + 40);
            fi->accessTime = Get<uint64_t>(e + 48);
            fi->nameKind = 2;
            fi->nameLength = nameBytes / 2;
            std::memcpy(fi->name, e + 60, nameBytes);
            NameNode* node = nullptr;
            r = AddFoundFile(fi, nullptr, pid == 5 ? rootInfo.id : pid, &node);
            if (r != api::kOk)
                break;
            // The name keeps the parent's plain record number, 5 for the root, because
            // FixParentList reads it from there. The node above received the root's id instead, as
            // the name tree needs it.
            node->fileName->parentId = pid;
            if (node->info != nullptr && node->info->links == 1 &&
                (treeFlags & kScanInfoMask) != 0) {
                // linkId carries a number from the entry to the security part of CollectFileInfo
                // and is set back to zero right after, whether or not the object could be read.
                node->linkId = Get<uint32_t>(e + 56);
                VOZD::CFSObject* object = nullptr;
                r = fs->OpenByID(id, &object, false);
                if (r == api::kOk && object != nullptr) {
                    r = CollectFileInfo(object, node);
                    object->Flush(true);
                }
                node->linkId = 0;
                if (r != api::kOk)
                    break;
            }
        }
        if (r != api::kOk)
            break;
        const uint32_t pos = Get<uint32_t>(cont);
        if (pos == 0xFFFFFFFF)
            break;
        if (msg != nullptr)
            msg->SetPos(pos);
        if (IsBreak())
            r = api::kErrCancelled;
    }
    if (r == api::kOk) {
        if (log != nullptr) {
            log->Trace(8, 4, "~ MetaSize 0x%llx", static_cast<unsigned long long>(metaSize));
            log->Trace(16, 6, "FixParentList");
        }
        // The order matters: directories must have complete lists before FixSubdirLinks walks down
        // through them from the root.
        for (uint32_t i = 0; r == api::kOk && i < nameBufs.Count(); ++i) {
            if (uint8_t* b = nameBufs.GetBuffer(i))
                r = FixParentList(b, &meta);
        }
        if (log != nullptr)
            log->Trace(16, 6, "FixSubdirLinks");
        if (r == api::kOk)
            r = FixSubdirLinks(nullptr, &rootNode);
    }
    mm->Free(fi);
    mm->Free(meta);
    mm->Free(buf);
    return r != api::kOk ? SCAN_ERROR(r) : api::kOk;
}

// Counterpart of ScanNtfsNames for file systems that number inodes, with 64-bit ids and 8-bit
// names. It runs over the volume up to twice: first for the names, then for the dead inodes, whose
// objects lose their links.
Result UFileTree::ScanUnixNames() {
    if (log != nullptr)
        log->Trace(16, 6, "ScanUnixNames");
    FAttrFileList* rootList = nullptr;
    if (Result r = EnsureDirList(&rootInfo, &rootList); r != api::kOk)
        return SCAN_ERROR(r);
    uint8_t counts[48] = {};
    size_t got = 0;
    uint64_t total = 0, dead = 0;
    if (fs->IoControl(VOZD::kIoGetInodesCount, nullptr, 0, counts, sizeof(counts), &got) ==
            api::kOk &&
        got >= 48) {
        // The counters feed the progress total, and the last one tells whether a second pass is
        // needed. If they cannot be read both stay zero and the second pass is left out.
        total = 2 * Get<uint64_t>(counts);
        for (int i = 1; i < 6; ++i)
            total += Get<uint64_t>(counts + 8 * i);
        dead = Get<uint64_t>(counts + 40);
        if (log != nullptr) {
            log->Trace(8, 4, "Inodes=%lld dead=%lld", static_cast<long long>(total),
                       static_cast<long long>(dead));
        }
        if (msg != nullptr)
            msg->NewProgress(257, total, "%s", "Scan files...");
    }
    auto* buf = static_cast<uint8_t*>(mm->Malloc(kBatch, 1u));
    auto* fi = static_cast<VOZD::FileInfo*>(mm->Malloc(sizeof(VOZD::FileInfo), 1u));
    Result r = buf == nullptr || fi == nullptr ? api::kErrNoMemory : api::kOk;
    for (int pass = 0; pass < 2 && r == api::kOk; ++pass) {
        if (pass == 1 && (total == 0 || dead == 0))
            break;
        uint8_t cont[12] = {};
        // This word selects the list of dead inodes. Answers overwrite only the first 8 bytes of
        // the block, so it stays set for all requests of the pass.
        if (pass == 1)
            Put<uint32_t>(cont + 8, 0x10000);
        while (r == api::kOk) {
            got = 0;
            r = fs->IoControl(VOZD::kIoGetInodeNames, cont, sizeof(cont), buf, kBatch, &got);
            if (r != api::kOk)
                break;
            // An answer without its header cannot be continued.
            if (got > kBatch || got < 12) {
                r = api::kErrInvalid;
                break;
            }
            std::memcpy(cont, buf, 8);
            uint64_t added = 0;
            size_t at = 12;
            while (at + 64 <= got) {
                const uint8_t* e = buf + at;
                const uint16_t len = Get<uint16_t>(e);
                if (len == 0)
                    break;
                const uint16_t nameBytes = Get<uint16_t>(e + 2);
                if (len < 64 || at + len > got || 64u + nameBytes > len || nameBytes > 512) {
                    r = api::kErrInvalid;
                    break;
                }
                at += len;
                const uint64_t id = Get<uint64_t>(e + 4), pid = Get<uint64_t>(e + 12);
                // The top byte of the id is ignored in this test: 0x0100000000000005 counts as 5
                // and is skipped like 5 itself.
                if ((id & 0x00FFFFFFFFFFFFFFull) < 16)
                    continue;
                if (pass == 1) {
                    NameNode* node = NameNode::LookupInode(idRoot, id);
                    if (node != nullptr) {
                        node->fileName->parentId = pid;
                        // With its links gone, the object is passed over by FixParentList and so
                        // appears in no directory. Inodes not known from the first pass need no
                        // action.
                        node->info->links = 0;
                    }
                    continue;
                }
                std::memset(fi, 0, sizeof(*fi));
                fi->objectId = id;
                fi->attributes = Get<uint32_t>(e + 20);
                fi->dataSize = Get<uint64_t>(e + 24);
                fi->creationTime = Get<uint64_t>(e + 32);
                fi->writeTime = Get<uint64_t>(e + 40);
                fi->changeTime = Get<uint64_t>(e + 48);
                fi->accessTime = Get<uint64_t>(e + 56);
                fi->nameKind = 1;
                fi->nameLength = nameBytes;
                std::memcpy(fi->name, e + 64, nameBytes);
                NameNode* node = nullptr;
                r = AddFoundFile(fi, nullptr, pid, &node);
                if (r != api::kOk)
                    break;
                node->fileName->parentId = pid;
                // Progress counts objects rather than names, so a further hard link neither steps
                // the display nor has its information read again.
                if (node->info != nullptr && node->info->links == 1) {
                    ++added;
                    if ((treeFlags & kScanInfoMask) != 0) {
                        VOZD::CFSObject* object = nullptr;
                        r = fs->OpenByID(id, &object, false);
                        if (r == api::kOk && object != nullptr) {
                            r = CollectFileInfo(object, node);
                            object->Flush(true);
                        }
                        if (r != api::kOk)
                            break;
                    }
                }
            }
            if (r != api::kOk)
                break;
            if (msg != nullptr && added != 0)
                msg->StepIt(added);
            if (IsBreak())
                r = api::kErrCancelled;
            // A position of all ones says that the driver has nothing more. It is tested after the
            // answer was processed, since the last answer may still hold entries.
            if (Get<uint64_t>(cont) == ~uint64_t{0})
                break;
        }
    }
    if (r == api::kOk) {
        if (log != nullptr)
            log->Trace(16, 6, "FixParentList");
        for (uint32_t i = 0; r == api::kOk && i < nameBufs.Count(); ++i) {
            // There is no list of metadata directories here, so FixParentList treats any name
            // whose parent is unknown as an error.
            if (uint8_t* b = nameBufs.GetBuffer(i))
                r = FixParentList(b, nullptr);
        }
        if (log != nullptr)
            log->Trace(16, 6, "FixSubdirLinks");
        if (r == api::kOk)
            r = FixSubdirLinks(nullptr, &rootNode);
    }
    mm->Free(fi);
    mm->Free(buf);
    return r != api::kOk ? SCAN_ERROR(r) : api::kOk;
}

// Chooses how names are found: bulk answers or a walk, over the whole volume or just along the
// exclude masks. Afterwards the names know their parents in either case, and a partial scan may
// also mark what its masks matched.
Result UFileTree::ScanNames(uint64_t scanFlags, bool fullScanNeeded) {
    // With a device at hand, NTFS and APFS use the bulk answers unless the caller forbids it.
    // Other file systems do so only if the caller asks.
    if ((scanFlags & kScanNoBulk) == 0 && ioDevice != nullptr &&
        (fsType == kFsNtfs || fsType == kFsApfs)) {
        scanFlags |= kScanBulk;
    }
    if ((scanFlags & kScanNoBulk) != 0)
        treeFlags = scanFlags | kTreeScanning;
    SetCurPath(1, "/");
    const bool bulk = (scanFlags & kScanBulk) != 0;
    VOZD::CDir* root = fs != nullptr ? fs->GetRoot() : nullptr;
    Result r = api::kOk;
    // A partial scan is widened to a full one when a mask could match anywhere, because following
    // its path would miss names.
    if ((scanFlags & kScanPartial) == 0 || fullScanNeeded) {
        if ((scanFlags & kScanNameMask) != 0) {
            if (bulk) {
                treeFlags |= scanFlags;
                r = fsType == kFsNtfs ? ScanNtfsNames() : ScanUnixNames();
            } else {
                r = ScanDir(nullptr, &rootNode, root, true);
            }
        } else {
            FAttrFileList* list = nullptr;
            r = EnsureDirList(&rootInfo, &list);
            // No names were asked for, but paging and hibernation files still matter for the
            // bitmap. Those found in the root are entered; a missing one is simply passed over.
            for (const char* name : kSpecialFiles) {
                if (r != api::kOk || root == nullptr)
                    break;
                VOZD::CFile* file = nullptr;
                if (root->OpenFile(api::kStrUtf8, name, 12, &file) != api::kOk || file == nullptr) {
                    continue;
                }
                auto* fi = static_cast<VOZD::FileInfo*>(mm->Malloc(sizeof(VOZD::FileInfo), 1u));
                if (fi == nullptr) {
                    file->Flush(true);
                    r = api::kErrNoMemory;
                    break;
                }
                std::memset(fi, 0, sizeof(*fi));
                fi->objectId = file->GetObjectID();
                file->Flush(true);
                fi->nameKind = api::kStrUtf8;
                fi->nameLength = 12;
                std::memcpy(fi->name, name, 12);
                r = AddFoundFile(fi, &rootNode, 0, nullptr);
                mm->Free(fi);
            }
        }
    } else {
        if (log != nullptr)
            log->Trace(16, 6, "Scan excludes only");
        if (bulk) {
            if (!excludeList.Empty()) {
                treeFlags |= scanFlags;
                r = fsType == kFsNtfs ? ScanNtfsNames() : ScanUnixNames();
            }
        } else {
            // The root is listed first without its subdirectories, because ScanPath looks up the
            // first component of each mask among those names.
            r = ScanDir(nullptr, &rootNode, root, false);
            for (FileMask* m = excludeList.first; r == api::kOk && m != nullptr; m = m->next) {
                r = SetCurPath(1, "/");
                if (r == api::kOk)
                    r = ScanPath(m->path, &rootNode, root);
            }
        }
    }
    // The bulk scans have set the parents in FixSubdirLinks, so this is for the walks.
    if (r == api::kOk && !bulk)
        r = LinkParents(nullptr, &rootInfo, false);
    // Parents are linked now: selecting a match also selects its directories.
    const bool partial = (scanFlags & kScanPartial) != 0 && !fullScanNeeded;
    if (partial && r == api::kOk && (scanFlags & kScanMarkMatches) != 0 && !excludeList.Empty()) {
        // Everything is unselected, then the matches are selected, then whatever is still
        // unselected is excluded. The path goes back to the root before the last step, which
        // starts there.
        r = MarkSubdir(&rootNode, kMarkUnselect, true);
        for (FileMask* m = excludeList.first; r == api::kOk && m != nullptr; m = m->next)
            r = MatchPath(m, false, &UFileTree::s_MarkFile);
        if (r == api::kOk)
            r = SetCurPath(1, "/");
        if (r == api::kOk)
            r = MarkSubdir(&rootNode, kMarkExcludeUnselected, true);
    }
    if (statRec != nullptr)
        statRec->t_scan = SecondsSince(startTime);
    // The clock starts again, so the next time recorded in ScanFS covers the exclusion alone.
    startTime = Now();
    return r != api::kOk ? SCAN_ERROR(r) : api::kOk;
}

// Runs the whole scan in a fixed order: volume records, names, exclusion, object information,
// small data, changes to the volume, and last the bitmap. Exclusion comes before the information
// so that excluded objects need not be opened. Errors up to the names return at once; most later
// ones go through the common end.
Result UFileTree::ScanFS(uint64_t flags, uint8_t kind, const void* excludes,
                         const void* hashPaths) {
    // Bit 0x800 and everything above the low 24 bits are dropped from the caller's flags before
    // anything uses them.
    flags &= ~uint64_t{0x800};
    flags &= 0xFFFFFF;
    const int32_t bias = time != nullptr ? time->GetBias() : 0;
    if (log != nullptr) {
        log->Trace(8, 4, "UFileTree::ScanFS fl=0x%lx", static_cast<unsigned long>(flags));
        log->Trace(8, 4, "TimeBias %d", bias);
    }
    // One minute has 600000000 units of 100 nanoseconds, so a bias of 60 becomes 36000000000, one
    // hour.
    timeBias = int64_t{bias} * 600000000;
    scanStart = startTime = Now();
    if ((flags & kScanWalkInfo) != 0)
        treeFlags |= kTreeInfoWhileWalking;
    if (msg != nullptr)
        msg->PutMessage(1, "%s", "Scan volume...");
    Result r = OpenVozd(nullptr, false);
    if (r != api::kOk)
        return SCAN_ERROR(r);
    if (!IsMultistringEmpty(kind, excludes)) {
        r = AddPathList(kind, excludes, false, &excludeList);
        if (r != api::kOk)
            return SCAN_ERROR(r);
    }
    // A relative mask, or a recursive mask at the top level, needs every name.
    bool fullScanNeeded = false;
    if (const FileMask* m = excludeList.first; m != nullptr) {
        fullScanNeeded = (m->flags & kMaskAbsolute) == 0 || (m->flags & kMaskWholeVolume) != 0;
        for (; m != nullptr && !fullScanNeeded; m = m->next) {
            bool topLevel = true;
            for (uint32_t i = 1; i < m->length; ++i)
                topLevel = topLevel && m->path[i] != '/';
            fullScanNeeded = (topLevel && (m->flags & kMaskRecursive) != 0) ||
                             (m->flags & kMaskWholeVolume) != 0;
        }
    }
    if (fsType == kFsFat12 || fsType == kFsFat16 || fsType == kFsFat32 || fsType == kFsExfat ||
        fsType == kFsHfsPlus || fsType == kFsRefs1 || fsType == kFsRefs3) {
        // For these file systems the information is collected during the walk. The caller's flags
        // are in treeFlags from the start, so the test before CollectInfo further down finds the
        // work done.
        treeFlags = flags | kTreeInfoWhileWalking;
    } else if (fsType == kFsLinuxSwap) {
        // A swap volume has no names or objects to collect, so just the bitmap request is kept.
        flags &= kScanBitmap;
    } else {
        // Here the information flags usually stay out of treeFlags, so the walk collects names
        // alone and CollectInfo follows after the exclusion. When bulk reading is forbidden the
        // flags are set now, and the walk does both.
        treeFlags = (flags & kScanNoBulk) != 0 ? flags : (treeFlags & kTreeInfoWhileWalking);
    }
    treeFlags |= kTreeScanning;
    r = CollectVolumeInfo();
    if (r != api::kOk)
        return SCAN_ERROR(r);
    r = ScanNames(flags, fullScanNeeded);
    if (r != api::kOk)
        return SCAN_ERROR(r);
    // Runs once. It exists so that a failing step can break out to the common end, which logs the
    // times and sets the state.
    do {
        if ((flags & kScanExclude) != 0) {
            excludedNames = 0;
            r = ExcludePathList(false, flags);
            if (r != api::kOk)
                break;
        }
        if ((flags & kScanDelExcluded1) != 0)
            r = DelExcludes(true);
        else if ((flags & kScanDelExcluded0) != 0)
            r = DelExcludes(false);
        if (r != api::kOk)
            break;
        if (statRec != nullptr)
            statRec->t_exclude = SecondsSince(startTime);
        startTime = Now();
        if ((flags & kScanInfoMask) != 0 && (treeFlags & kScanInfoMask) == 0) {
            r = CollectInfo(flags | kTreeScanning);
            if (r != api::kOk)
                break;
        }
        if ((flags & kScanKeepSmallData) != 0) {
            r = SaveAsResident();
            if (r != api::kOk)
                break;
        }
        if (statRec != nullptr)
            statRec->t_info = SecondsSince(startTime);
        startTime = Now();
        if ((flags & kScanBadClusters) != 0 && fs != nullptr) {
            uint8_t answer[12] = {};
            size_t got = 0;
            Result e =
                fs->IoControl(VOZD::kIoGetBadBlocks, nullptr, 0, answer, sizeof(answer), &got);
            // A 12-byte answer is enough to see whether the count is zero, so "more data" is as
            // good as success. CollectVolumeInfo has copied the list into the tree before, so
            // clearing it on the volume does not lose it for this scan.
            if ((e == api::kOk || e == api::kErrMoreData) && Get<uint32_t>(answer) != 0) {
                uint8_t zero[12] = {};
                fs->IoControl(VOZD::kIoSetBadBlocks, zero, sizeof(zero), nullptr, 0, &got);
            }
        }
        if ((flags & kScanResetJournal) != 0 && fs != nullptr) {
            size_t got = 0;
            Result e = fs->IoControl(VOZD::kIoFsResetLog, nullptr, 0, nullptr, 0, &got);
            // A file system without a journal reports "not supported", which is accepted as
            // nothing to reset.
            if (e != api::kOk && e != api::kErrNotSupported) {
                r = e;
                break;
            }
        }
        if (ioDevice != nullptr && !ioDevice->IsReadOnly()) {
            r = FlushAll();
            if (r != api::kOk)
                break;
        }
        if ((flags & kScanBitmap) != 0) {
            if ((flags & kScanRuns) == 0) {
                // The paging files must have run lists if their clusters are to be taken out of
                // the bitmap. Run collection is therefore switched on just for these files, and
                // the former flags are put back afterwards.
                const uint64_t saved = treeFlags;
                treeFlags |= kScanRuns;
                for (const char* name : kSpecialFiles) {
                    NameNode* n = FindNameNode(&rootNode, 1, name, false, false, true);
                    if (n == nullptr || (n->fileName->nameFlags & kNameExcluded) != 0)
                        continue;
                    VOZD::CFile* file = nullptr;
                    VOZD::CDir* root = fs->GetRoot();
                    if (root == nullptr ||
                        root->OpenFile(n->fileName->Kind(), n->fileName->name, n->fileName->nameLen,
                                       &file) != api::kOk ||
                        file == nullptr) {
                        continue;
                    }
                    CollectFileInfo(file, n);
                    file->Flush(true);
                }
                treeFlags = saved;
            }
            // The table is static, so it exists for as long as the bitmap may call back through
            // it, with `this` as the context.
            static const api::bitmap_operations kOps = {&UFileTree::s_RBitmap,
                                                        &UFileTree::s_WBitmap};
            r = bitmap.Init(totalClusters, 0x10000, &kOps, this);
            if (r != api::kOk)
                break;
            if (log != nullptr) {
                log->Trace(8, 4, "Bitmap loaded 0x%x", static_cast<unsigned>(bitmap.Used()));
            }
            // Comes after loading, as it works on the loaded bitmap. The used count is logged
            // before and after, and the difference shows what was taken out.
            r = ExcludeSpecialFiles();
            if (log != nullptr) {
                log->Trace(8, 4, "Bitmap used   0x%x", static_cast<unsigned>(bitmap.Used()));
            }
            if (r != api::kOk)
                break;
        }
        if ((flags & kScanHashes) != 0 && iface != nullptr &&
            iface->QueryInterface(api::kSvcDedupServer) != nullptr) {
            if (!IsMultistringEmpty(kind, hashPaths)) {
                ClearMaskList(&hashPathList);
                r = AddPathList(kind, hashPaths, false, &hashPathList);
                if (r == api::kOk && !hashPathList.Empty()) {
                    r = MarkSubdir(&rootNode, kMarkUnselect, true);
                    for (FileMask* m = hashPathList.first; r == api::kOk && m != nullptr;
                         m = m->next) {
                        r = MarkPath(m, false, &UFileTree::s_MarkHash);
                    }
                    flags |= kScanHashMarked;
                }
                if (r != api::kOk)
                    return SCAN_ERROR(r);
            }
            // Block ids are computed by the dedup pass, not built here.
            r = api::kErrNotSupported;
        }
    } while (false);
    if (log != nullptr) {
        log->Trace(8, 4, "ScanFS Time: t_scan=%d t_exclude=%d t_info=%d total=%d",
                   statRec != nullptr ? static_cast<int>(statRec->t_scan) : 0,
                   statRec != nullptr ? static_cast<int>(statRec->t_exclude) : 0,
                   statRec != nullptr ? static_cast<int>(statRec->t_info) : 0,
                   static_cast<int>(SecondsSince(scanStart)));
    }
    // The state is set on errors as well, so a caller has to look at the returned result and not
    // at the state to know whether the scan succeeded.
    state = (flags & kScanPartial) != 0 ? kTreeScannedPartial : kTreeScanned;
    treeFlags &= ~kTreeScanning;
    return r;
}

}  // namespace ite
