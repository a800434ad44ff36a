/*
 * Opens a backup's index file as a block device with a compressed, enciphered container over it,
 * and appends or searches little-endian blocks of set layout in that container. IF_GetFile builds
 * on IF_GetRWBlock, and IF_GetSrcPart chains IF_GetFile, IF_FindPartBlock and a lookup in the disk
 * model. Both searches rewind and then walk forward through NextBlock, so they move the index's
 * read position. The container key is derived at each open from g_indexKeyMaterial, which is
 * shared by the whole process, so a change to it reaches only later opens.
 */
#include "fsfile/if_stub.h"

#include <cstring>
#include <new>

#include "base/byte_order.h"
#include "enginedev/orvrwblk.h"
#include "hash/md5.h"
#include "ite/index_file.h"
#include "runtime/error_text.h"
#include "runtime/services.h"
#include "stub1/model_root.h"
#include "stub1/part.h"

namespace IF_Stub {

namespace {

// Every backup's index file is keyed with the digest of this one value, so
// the key protects nothing: anyone can derive it. It must stay the same
// wherever index files are written and read.
constexpr uint8_t kDefaultIndexKeyMaterial[8] = {'O', 'R', 'V', 'I', 'D', 'X', '0', '1'};
// The material now in use, changed through IF_SetIndexKeyMaterial; the constant above stays
// untouched so that the default can be restored.
uint8_t g_indexKeyMaterial[8] = {'O', 'R', 'V', 'I', 'D', 'X', '0', '1'};

// Index files of file backups: LZ4 at its default level, AES-256 in counter
// mode under a 16-byte password.
constexpr uint32_t kIndexCompression = 2;
constexpr uint32_t kIndexCompressionLevel = 0;
constexpr uint32_t kIndexCipher = 4;

// Information offsets copied into a partition block.
constexpr size_t kInfoId = _PARTITION_INFO::kOffSelf + offsetof(_OBJ_REF, id);
constexpr size_t kInfoPartWord = 1162;
constexpr size_t kInfoLongLength = 417;

// Container calls answer with api::Result codes while this namespace promises engine codes, so
// container results pass through here before they are returned. For example, kErrWrite from an
// append becomes kEngWrite.
uint32_t Mapped(uint32_t r) {
    return MapVozError(int32_t(r));
}

// Writes just these four fields and leaves the gaps between them alone, so the caller must pass a
// zeroed block. bodySize is the block size less 32: 5238 for a partition block, 268 for a
// signature block.
void PutHead(uint8_t* block, uint32_t tag, uint32_t version, uint32_t bodySize) {
    base::StoreLe32(block + kOffTag, tag);
    base::StoreLe32(block + kOffOne, 1);
    base::StoreLe32(block + kOffBodySize, bodySize);
    base::StoreLe32(block + kOffVersion, version);
}

// Fills the whole 176-byte record: 156 bytes of identifier, then start, length and sector size.
void FillLocator(const _PARTITION_INFO& info, IF_PartLocator* loc) {
    std::memcpy(&loc->id, info.raw + kInfoId, sizeof loc->id);
    loc->start = info.u64(_PARTITION_INFO::kOffNewStart);
    // The flag decides which of two length fields is valid. Flags 0x411 contain 0x400 and select
    // the one at offset 417; flags 0x11 select kOffSize.
    const bool longLength = (info.u64(_PARTITION_INFO::kOffPartFlags) & kPartFlagLongLength) != 0;
    loc->length = info.u64(longLength ? kInfoLongLength : _PARTITION_INFO::kOffSize);
    loc->sectorSize = info.u32(_PARTITION_INFO::kOffSectorSize);
}

// Reads the next block with the tag into a zeroed buffer; false when there
// is none or it cannot be read. `got` is the bytes read.
bool NextBlock(api::IIndexFile* index, uint32_t tag, uint8_t* buffer, uint32_t size,
               uint32_t* got) {
    uint64_t blockSize = 0;
    if (index->FindBlock(tag, 0, &blockSize) != 0) {
        return false;
    }
    // The callers reuse one buffer across blocks, so clearing it keeps a short block from showing
    // the previous block's bytes. A block that ends before its version field then reads as an
    // older version.
    std::memset(buffer, 0, size);
    uint64_t read = 0;
    const bool ok = index->ReadBlock(buffer, size, &read) == 0;
    *got = uint32_t(read);
    return ok;
}

}  // namespace

uint32_t IF_GetRWBlock(CPartition* partition, const char* path, CPartition* host,
                       const RWBlockCredentials* credentials, api::IDeviceRWBlock** out,
                       bool writable, bool createIfMissing, bool createNew) {
    if (path == nullptr || out == nullptr) {
        return api::kEngBadParam;
    }
    *out = nullptr;
    if (path[0] == '\0') {
        // The index file beside the archive that backs a virtual-disk
        // partition. The disk model has no archive-backed partitions yet, so
        // no partition can name one.
        return partition == nullptr ? api::kEngCannotOpen : api::kEngIndexNoContainer;
    }
    auto* block = new (std::nothrow) CFileRWBlock();
    if (block == nullptr) {
        return api::kEngNoMemory;
    }
    // Create takes the opposite sense of two flags: "open existing" is !createNew and "read-only"
    // is !writable.
    uint32_t r =
        block->Create(path, host, credentials, !createNew, !writable, createIfMissing, false);
    // *out was cleared above and is set only on success, so a caller never receives the destroyed
    // device.
    if (r != 0) {
        block->Destroy();
        return r;
    }
    *out = block;
    return 0;
}

uint32_t IF_GetFile(CModelRoot* manager, CPartition* partition, const _STUB_FILE_INFO* locator,
                    uint32_t mode, api::IDeviceRWBlock** block, api::IIndexFile** index) {
    if (locator == nullptr || block == nullptr || index == nullptr) {
        return api::kEngBadParam;
    }
    *block = nullptr;
    *index = nullptr;
    // The host stays null for an ordinary path; only a locator marked isVozdPath is resolved to a
    // partition of the disk model, and a failed lookup ends the open before anything is created.
    CPartition* host = nullptr;
    if (locator->isVozdPath) {
        uint32_t error = 0;
        ObjID_tag id = locator->partID;
        host = GetStubObj<CPartition>(manager, locator->partHandle, &id, &error, 0, nullptr);
        if (error != 0) {
            return error;
        }
    }
    char path[kStubPathSize];
    // The locator's text fields are fixed arrays that may be filled to the last byte, so each is
    // copied and its final byte forced to NUL before it is used as a C string.
    std::memcpy(path, locator->path, sizeof path);
    path[sizeof path - 1] = '\0';
    const _NetCredentials& net = locator->netCredentials;
    char user[sizeof net.smb.smbUser];
    char password[sizeof net.smb.smbPassword];
    RWBlockCredentials credentials{};
    const bool smb = net.kind == kNetCredentialsSmb;
    if (smb) {
        std::memcpy(user, net.smb.smbUser, sizeof user);
        std::memcpy(password, net.smb.smbPassword, sizeof password);
        user[sizeof user - 1] = '\0';
        password[sizeof password - 1] = '\0';
        credentials.kind = 1;
        credentials.user = user;
        credentials.password = password;
    }
    // IF_READ opens read-only and creates nothing, IF_WRITE opens for writing and creates a
    // missing file, and another value, say 2, opens for writing but needs the file to exist.
    // createNew is false throughout, so an existing file is kept.
    uint32_t r = IF_GetRWBlock(partition, path, host, smb ? &credentials : nullptr, block,
                               mode != IF_READ, mode == IF_WRITE, false);
    // Wiped before the result is looked at, so that every return below leaves no password on the
    // stack. explicit_bzero is used because a plain memset of a dying buffer may be optimised
    // away.
    explicit_bzero(password, sizeof password);
    if (r != 0) {
        return r;
    }
    if (*block == nullptr) {
        return api::kEngCannotOpen;
    }
    uint8_t key[hash::MD5::kDigestSize];
    // MD5 turns the 8 bytes of material into 16, the password length the container is given.
    hash::MD5 md5;
    md5.add(g_indexKeyMaterial, sizeof g_indexKeyMaterial);
    md5.getHash(key);
    const ite::IndexFileParams params{kIndexCompression, kIndexCompressionLevel, kIndexCipher,
                                      sizeof key, key};
    const int indexMode = mode == IF_READ    ? ite::kIndexRead
                          : mode == IF_WRITE ? ite::kIndexAppend
                                             : ite::kIndexReadWrite;
    r = ite::ITE_GetIndexFileEx(static_cast<api::IInterface*>(VOZD_GetInterface(0)), *block,
                                indexMode, &params, index);
    // The index file keeps its own copy of the password.
    explicit_bzero(key, sizeof key);
    // The index file works on the block device, so it is destroyed first. On success the caller
    // owns both and must release them in the same order.
    if (r != 0) {
        // Nothing is handed out with a failure.
        if (*index != nullptr) {
            (*index)->Destroy();
            *index = nullptr;
        }
        (*block)->Destroy();
        *block = nullptr;
        return Mapped(r);
    }
    return 0;
}

uint32_t IF_WritePart(api::IIndexFile* index, CPartition* partition, const IF_PartLocator* source,
                      uint32_t arcId1, uint32_t arcId2) {
    if (index == nullptr || partition == nullptr) {
        return api::kEngBadParam;
    }
    auto* info = new (std::nothrow) _PARTITION_INFO{};
    auto* block = new (std::nothrow) uint8_t[kPartBlockSize]{};
    // Starts as the out-of-memory code, so if either allocation fails both steps below are skipped
    // and control falls to the shared deletes, which accept null.
    uint32_t r = api::kEngNoMemory;
    if (info != nullptr && block != nullptr) {
        // The record must be read before the block is built, since nearly every field below comes
        // from it. A GetInfo failure is returned as it is and nothing is appended.
        r = partition->GetInfo(info, 0, 0, 0);
    }
    if (r == 0) {
        PutHead(block, kTagPart, kPartVersion, kBlockBodySize);
        block[kOffFsType] = info->u8(_PARTITION_INFO::kOffFSType);
        block[kOffMbrType] = info->u8(_PARTITION_INFO::kOffPartMbrType);
        base::StoreLe64(block + kOffPartFlags, info->u64(_PARTITION_INFO::kOffPartFlags));
        base::StoreLe32(block + kOffPartWord, info->u32(kInfoPartWord));
        IF_PartLocator own;
        FillLocator(*info, &own);
        std::memcpy(block + kOffLocator, &own, sizeof own);
        // Half an identifier counts as none: with 7 and 0 both words stay zero, and the block can
        // then be found only by its first sector.
        if (arcId1 != 0 && arcId2 != 0) {
            base::StoreLe32(block + kOffArcId1, arcId1);
            base::StoreLe32(block + kOffArcId2, arcId2);
        }
        // The source locator fills bytes 742 to 917. Without a given source it repeats the
        // partition's own, so a later search still gets a usable locator.
        std::memcpy(block + kOffSrcLocator, source != nullptr ? source : &own, sizeof own);
        r = Mapped(index->AppendBlock(block, kPartBlockSize, false, nullptr));
    }
    delete info;
    delete[] block;
    return r;
}

uint32_t IF_SaveLoadIndexSign(bool save, api::IIndexFile* index, uint64_t value) {
    if (index == nullptr) {
        return api::kEngBadParam;
    }
    // Answered before the container is touched: a zero value writes no block, moves no read
    // position and counts as found.
    if (value == 0) {
        return 0;
    }
    uint8_t block[kSignBlockSize] = {};
    if (save) {
        // The data size is the block's own: the partition block's would make
        // the container read past these 300 bytes.
        PutHead(block, kTagSign, kSignVersion, kSignBodySize);
        base::StoreLe64(block + kOffSignValue, value);
        return Mapped(index->AppendBlock(block, kSignBlockSize, false, nullptr));
    }
    bool oldSeen = false;
    index->Rewind();
    uint32_t got = 0;
    while (NextBlock(index, kTagSign, block, sizeof block, &got)) {
        // Older blocks are passed over even if they hold the value; they are only remembered, to
        // choose the error code at the end.
        if (base::LoadLe32(block + kOffVersion) < kSignVersion) {
            oldSeen = true;
            continue;
        }
        // A block too short to hold a value carries none.
        if (got >= kOffSignValue + 8 && base::LoadLe64(block + kOffSignValue) == value) {
            return 0;
        }
    }
    // An older block matters only when no current one matched: it turns "not found" into "wrong
    // version".
    return oldSeen ? api::kEngIndexVersion : api::kEngIndexBlockNotFound;
}

uint32_t IF_FindPartBlock(api::IIndexFile* index, uint32_t arcId1, uint32_t arcId2, uint64_t start,
                          IF_PartLocator* source) {
    if (index == nullptr) {
        return api::kEngBadParam;
    }
    auto* block = new (std::nothrow) uint8_t[kPartBlockSize];
    if (block == nullptr) {
        return api::kEngNoMemory;
    }
    // The two search keys are exclusive. With both words non-zero `start` is ignored, and there is
    // no falling back to it when the identifier is not found.
    const bool byId = arcId1 != 0 && arcId2 != 0;
    bool oldSeen = false;
    uint32_t r = 0;
    bool found = false;
    index->Rewind();
    uint32_t got = 0;
    while (!found && NextBlock(index, kTagPart, block, kPartBlockSize, &got)) {
        if (base::LoadLe32(block + kOffVersion) < kPartVersion) {
            oldSeen = true;
            continue;
        }
        // Only a whole block carries a source locator.
        if (got < kOffSrcLocator + sizeof(IF_PartLocator)) {
            continue;
        }
        // The first match in file order wins. The start compared is the partition's own, at offset
        // 330 (174 + 156), not that of the source locator at 742.
        found = byId ? base::LoadLe32(block + kOffArcId1) == arcId1 &&
                           base::LoadLe32(block + kOffArcId2) == arcId2
                     : base::LoadLe64(block + kOffLocatorStart) == start;
    }
    // `source` is written only on a match and otherwise keeps what the caller had in it.
    if (found) {
        if (source != nullptr) {
            std::memcpy(source, block + kOffSrcLocator, sizeof *source);
        }
    } else {
        r = oldSeen ? api::kEngIndexVersion : api::kEngIndexBlockNotFound;
    }
    delete[] block;
    return r;
}

uint32_t IF_GetSrcPart(CModelRoot* manager, CPartition** source, CPartition* partition,
                       const IF_IncRequest* request) {
    if (request == nullptr || partition == nullptr || (request->flags & kIncHasFile) == 0) {
        return api::kEngBadParam;
    }
    // Archive identifiers belong to archive-backed partitions, which the
    // disk model does not have yet: the search goes by first sector.
    const uint32_t arcId1 = 0;
    const uint32_t arcId2 = 0;
    api::IDeviceRWBlock* block = nullptr;
    api::IIndexFile* index = nullptr;
    // On failure IF_GetFile has already released both objects, so returning directly leaks
    // nothing.
    uint32_t r = IF_GetFile(manager, partition, &request->file, IF_READ, &block, &index);
    if (r != 0) {
        return r;
    }
    IF_PartLocator found{};
    r = IF_FindPartBlock(index, arcId1, arcId2, partition->GetStart(), &found);
    // The stored identifier is resolved against the current disk model, and the lookup reports its
    // error through r, so a block can be found and the call still fail. With a null `source` only
    // the block's presence is tested.
    if (r == 0 && source != nullptr) {
        *source = GetStubObj<CPartition>(manager, 0, &found.id, &r, 0, nullptr);
    }
    // Reached whether or not the search succeeded; the index goes before the device beneath it.
    index->Destroy();
    block->Destroy();
    return r;
}

// A non-null pointer must lead to at least 8 readable bytes, as no length is passed. Index files
// already open keep the key they were opened with.
void IF_SetIndexKeyMaterial(const uint8_t* material) {
    std::memcpy(g_indexKeyMaterial, material != nullptr ? material : kDefaultIndexKeyMaterial,
                sizeof g_indexKeyMaterial);
}

// Points at the live buffer, not a copy, so its contents change with the next
// IF_SetIndexKeyMaterial.
const uint8_t* IF_GetIndexKeyMaterial() {
    return g_indexKeyMaterial;
}

}  // namespace IF_Stub
