// The disk archive's blocks in the index file of a whole-disk backup: the
// merge block that lists the child archives and, last, the disk archive,
// and the disk archive's information block.
#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "archive/imgref.h"
#include "core/api/result_codes.h"
#include "ite/index_file.h"
#include "runtime/error_text.h"
#include "runtime/log_api.h"
#include "stub1/act_records.h"
#include "stub1/arc/arc.h"
#include "stub1/arc/backup_index_block.h"
#include "stub1/disk.h"

namespace {

namespace bi = StubBackupInfoIndex;

// The backup record's count of the partitions backed up together.
constexpr size_t kOffObjectCount = 1620;
// The disk archive stands for no single partition.
constexpr uint32_t kNoPartNumber = 0xFFFFFFFF;

uint64_t Load64(const uint8_t* p) {
    uint64_t v;
    std::memcpy(&v, p, sizeof v);
    return v;
}

struct Entry {
    ARCHIV_GUID archive;
    std::string path;
    uint32_t part;
};

// The entries of every merge block of the file that name `parent` as
// their base. Each child of the disk appends its own merge block to the
// index file; the disk's block must list them all.
std::vector<Entry> ChildEntries(api::IIndexFile* index, ARCHIV_GUID parent) {
    std::vector<Entry> out;
    if (index == nullptr || parent == 0 || index->Rewind() != api::kOk) {
        return out;
    }
    std::vector<uint8_t> block;
    while (index->FindBlock(bi::kTagMerge, 0, nullptr) == api::kOk) {
        api::BlockHeader h{};
        if (index->GetBlockHeader(&h) != api::kOk || h.BlockSize < bi::kMergeOffEntries ||
            h.BlockSize > (64u << 20)) {
            continue;
        }
        block.assign(h.BlockSize, 0);
        uint64_t got = 0;
        if (index->ReadBlock(block.data(), block.size(), &got) != api::kOk ||
            got < bi::kMergeOffEntries) {
            continue;
        }
        uint32_t version = 0;
        uint32_t count = 0;
        std::memcpy(&version, block.data() + 32, 4);
        std::memcpy(&count, block.data() + bi::kMergeOffCount, 4);
        if (version != bi::kMergeVersion) {
            continue;
        }
        // A count the block cannot hold is followed only as far as it does.
        const uint64_t room =
            (std::min<uint64_t>(got, block.size()) - bi::kMergeOffEntries) / bi::kMergeEntrySize;
        for (uint64_t i = 0; i < std::min<uint64_t>(count, room); ++i) {
            const uint8_t* e = block.data() + bi::kMergeOffEntries + i * bi::kMergeEntrySize;
            if (Load64(e + bi::kEntryOffBase) != parent || Load64(e) == 0) {
                continue;
            }
            const char* path = reinterpret_cast<const char*>(e + bi::kEntryOffPath);
            uint32_t part = 0;
            std::memcpy(&part, e + bi::kEntryOffPart, 4);
            out.push_back({Load64(e), std::string(path, strnlen(path, bi::kEntryPathSize)), part});
        }
    }
    return out;
}

// Whether the loaded merge block lists the archive already.
bool Listed(const bi::CBackupIndexBlock& b, ARCHIV_GUID archive) {
    const uint8_t* m = b.MergeBlock();
    if (m == nullptr || b.GetMergedNumber() < 0) {
        return false;
    }
    const int count = b.GetMergedNumber() + 1;
    for (int i = 0; i < count; ++i) {
        if (Load64(m + bi::kMergeOffEntries + size_t(i) * bi::kMergeEntrySize) == archive) {
            return true;
        }
    }
    return false;
}

}  // namespace

uint32_t CDisk::Vbf_DiskFillBackupIndexBlock(CArchive* archive) {
    if (archive == nullptr) {
        return api::kEngBadParam;
    }
    const imgref_* ref = archive->GetArchiveRef();
    // Media written once and streams cannot take an index file beside the
    // archive.
    if (archive->IsBurnToCD() ||
        (ref != nullptr && (imgRef_IsFileNameFtp(ref) != 0 || imgRef_IsFileNameSFtp(ref) != 0 ||
                            imgRef_IsFileNamePipe(ref) != 0))) {
        return api::kEngNotImplemented;
    }
    const _BACKUP_INFO* record = archive->GetBackupInfo();
    CModelRoot* manager = archive->GetStubMan();
    if (manager == nullptr || record == nullptr) {
        return api::kEngBadParam;
    }
    const IMGHDR* header = archive->GetHeader();
    const ARCHIV_GUID guid = header != nullptr ? header->guid : 0;
    const uint32_t low = uint32_t(guid);
    const uint32_t high = uint32_t(guid >> 32);

    _STUB_FILE_INFO locator;
    std::memcpy(&locator, record->raw + _BACKUP_INFO::kOffTargetIndex, sizeof locator);
    locator.path[sizeof locator.path - 1] = '\0';
    if (locator.path[0] == '\0') {
        return api::kEngBadParam;
    }
    // The index file sits where the archive's credentials reach.
    if (const _NetCredentials* net = archive->GetNetCredentials();
        net != nullptr && net->kind != 0) {
        std::memcpy(&locator.netCredentials, net, sizeof locator.netCredentials);
    }
    const char* path = archive->GetArchiveName();
    if (path == nullptr) {
        path = "";
    }
    // The children wrote the file before; a disk backup without children
    // makes it.
    bi::CBackupIndexBlock blocks(manager, &locator);
    uint32_t rc = blocks.Open(2);
    if (rc != 0) {
        rc = blocks.Open(1);
    }
    if (rc == 0) {
        rc = blocks.WriteBackupUUID();
    }
    std::vector<Entry> children;
    if (rc == 0) {
        children = ChildEntries(blocks.IndexFile(), guid);
        rc = blocks.CreateMergeBlock(record->u32(kOffObjectCount));
    }
    for (size_t i = 0; rc == 0 && i < children.size(); ++i) {
        if (!Listed(blocks, children[i].archive)) {
            rc = blocks.AddMergedArchiveEx(children[i].path.c_str(), children[i].archive, guid,
                                           children[i].part);
        }
    }
    if (rc == 0) {
        rc = blocks.AddMergedArchiveEx(path, guid, 0, kNoPartNumber);
    }
    if (rc == 0) {
        rc = blocks.WriteMergeBlock();
    }
    if (rc == 0) {
        rc = blocks.InitArchive(low, high, low, high, locator.path, path, bi::kTypeDisk);
    }
    if (rc == 0) {
        rc = blocks.Save();
    }
    // What stays in the file's buffers is not written yet.
    if (rc == 0) {
        if (const api::Result f = blocks.IndexFile()->Flush(); f != api::kOk) {
            rc = MapVozError(int32_t(f));
        }
    }
    blocks.Close();
    std::memset(&locator.netCredentials, 0, sizeof locator.netCredentials);
    return rc;
}
