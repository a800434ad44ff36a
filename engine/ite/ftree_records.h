// Records of a file tree: file names, object records, attribute records,
// the two record stores they are carved from, the object pool and the name
// nodes with their name tree and id tree. The index file writes the stores
// buffer by buffer as they lie in memory, pointers turned into record
// indexes, so the byte layouts below are a stored format.
#pragma once

#include <cstddef>
#include <cstdint>

#include "core/api/log.h"
#include "core/api/memory.h"
#include "core/api/result.h"
#include "core/api/string.h"
#include "vozd/api/rb_tree.h"

namespace ite {

static_assert(sizeof(void*) == 8, "records keep pointers in 64-bit slots");

using Result = api::Result;

struct NameNode;
struct SFileInfo;
struct SFileName;

// Record types.
enum FRecordType : uint16_t {
    FREC_NAME = 0x7245,
    FATR_DATA_RES = 0x7246,
    FATR_DATA_EXT = 0x7247,
    FATR_EXT_NEXT = 0x7248,
    FATR_RESERVED = 0x7249,  // never made, passed over by every reader
    FATR_EA = 0x724a,
    FATR_STM_RES = 0x724b,
    FATR_STM_EXT = 0x724c,
    FATR_SLINK = 0x724d,
    FATR_UGM = 0x724e,
    FATR_DIRLIST = 0x724f,
    FATR_RPOINT = 0x7250,
    FATR_VALID_SIZE = 0x7251,
    FATR_SECDESC = 0x7252,
    FATR_SECURITY = 0x7253,
    FATR_VOLUME = 0x7254,
    FATR_OBJECTID = 0x7255,
    FATR_BLOCKID = 0x7256,
    FATR_TREESTAT = 0x7257,
};

inline constexpr uint32_t kNoCluster = 0xFFFFFFFF;

// Name flags.
inline constexpr uint16_t kNameUtf16 = 0x01;
inline constexpr uint16_t kNameDir = 0x02;
inline constexpr uint16_t kNameExcluded = 0x04;
inline constexpr uint16_t kNameBadChars = 0x10;

// Object attributes as the file-system library reports them.
inline constexpr uint32_t kAttrReadOnly = 0x1;
inline constexpr uint32_t kAttrSystem = 0x4;
inline constexpr uint32_t kAttrDirectory = 0x10;
inline constexpr uint32_t kAttrSparse = 0x200;
inline constexpr uint32_t kAttrReparse = 0x400;
inline constexpr uint32_t kAttrCompressed = 0x800;
inline constexpr uint32_t kAttrEncrypted = 0x4000;
inline constexpr uint32_t kAttrUnixOwner = 0x8000000;
inline constexpr uint32_t kAttrStreams = 0x10000000;
inline constexpr uint32_t kAttrEa = 0x20000000;
inline constexpr uint32_t kAttrInRecord = 0x40000000;
inline constexpr uint32_t kAttrBsdFlags = 0x80000000;

// Object flags.
inline constexpr uint16_t kObjSparseRun = 0x1;
inline constexpr uint16_t kObjSpecialCompressed = 0x2;
inline constexpr uint16_t kObjDeduped = 0x8;
inline constexpr uint16_t kObjNoData = 0x10;
inline constexpr uint16_t kObjSelected = 0x100;
inline constexpr uint16_t kObjKeepId = 0x800;

struct SRecordHeader {
    uint16_t type;
    uint16_t reserved;
    uint32_t size;  // whole record, a multiple of 8
    SRecordHeader* next;

    SRecordHeader* GetNext() const { return next; }
    void SetNext(SRecordHeader* record) { next = record; }
};
static_assert(sizeof(SRecordHeader) == 16);

#pragma pack(push, 1)
struct SClusterRun {
    uint32_t lcn;  // kNoCluster: sparse
    uint32_t length;
};
// A run list inside a record; in a stream record it may lie on a 2-byte
// boundary, hence packed.
struct SClusterMap {
    uint32_t count;
    SClusterRun runs[1];
};
#pragma pack(pop)
static_assert(sizeof(SClusterRun) == 8);

struct FAttrDataRes {
    SRecordHeader hdr;
    uint32_t length;
    uint8_t data[4];
};
static_assert(offsetof(FAttrDataRes, data) == 20);

struct FAttrDataExt {
    SRecordHeader hdr;
    SClusterMap map;
};
static_assert(offsetof(FAttrDataExt, map) == 16);

struct FAttrEa {
    SRecordHeader hdr;
    uint32_t valueLength;
    uint16_t nameLength;  // bytes, without the terminator
    char name[2];         // then one 0 byte, then the value
};
static_assert(offsetof(FAttrEa, name) == 22);

#pragma pack(push, 1)
struct FAttrStmRes {
    SRecordHeader hdr;
    uint32_t length;
    uint32_t streamType;
    uint16_t streamFlags;
    uint16_t nameLen;  // UTF-16 units with the terminator
    uint16_t name[1];  // then the data
};
struct FAttrStmExt {
    SRecordHeader hdr;
    uint64_t size;
    uint32_t streamType;
    uint16_t streamFlags;
    uint16_t nameLen;  // UTF-16 units with the terminator
    uint16_t name[1];  // then the cluster map
};
#pragma pack(pop)
static_assert(offsetof(FAttrStmRes, name) == 28);
static_assert(offsetof(FAttrStmExt, name) == 32);

struct FAttrSLink {
    SRecordHeader hdr;
    uint32_t length;
    char target[4];
};
static_assert(offsetof(FAttrSLink, target) == 20);

struct FAttrUgm {
    SRecordHeader hdr;
    uint32_t uid;
    uint32_t gid;
    uint32_t device;
    uint16_t mode;
    uint16_t bsdFlags;
};
static_assert(sizeof(FAttrUgm) == 32);

struct FAttrFileList {
    SRecordHeader hdr;
    SFileName* first;
    SFileName* last;
    SFileName* linkFather;
    SFileName* linkMe;
};
static_assert(sizeof(FAttrFileList) == 48);

struct FAttrRPoint {
    SRecordHeader hdr;
    uint32_t length;
    uint8_t data[4];
};

struct FAttrValidSize {
    SRecordHeader hdr;
    uint64_t validSize;
};
static_assert(sizeof(FAttrValidSize) == 24);

struct FAttrSecDesc {
    SRecordHeader hdr;
    uint32_t id;
    uint32_t length;
    uint8_t bytes[8];
};
static_assert(offsetof(FAttrSecDesc, bytes) == 24);

struct FAttrSecurity {
    SRecordHeader hdr;
    FAttrSecDesc* desc;
};
static_assert(sizeof(FAttrSecurity) == 24);

struct FAttrVolume {
    SRecordHeader hdr;
    FAttrSecDesc* secList;
    FAttrDataExt* badClusters;
};
static_assert(sizeof(FAttrVolume) == 32);

struct FAttrBlockId {
    SRecordHeader hdr;
    uint32_t count;  // block ids in the record
};
static_assert(offsetof(FAttrBlockId, count) == 16);

struct FAttrTreeStat {
    SRecordHeader hdr;
    uint32_t t_scan;
    uint32_t t_exclude;
    uint32_t t_info;
    uint32_t t_create;
    uint32_t t_saveMeta;
    uint32_t t_dedup;
    uint32_t t_copy1;
    uint32_t t_copy2;
};
static_assert(sizeof(FAttrTreeStat) == 48);

// Minimum size of a record type (16 for a value outside the table).
uint32_t GetAttrRecordSize(uint16_t type);
// Size of a record of `type` with `payload` extra bytes.
inline uint32_t AttrRecordSize(uint16_t type, uint32_t payload) {
    return (payload + GetAttrRecordSize(type) + 7) & ~7u;
}
inline uint32_t NameRecordSize(uint32_t nameBytes) {
    return (nameBytes + 49) & ~7u;
}
// The cluster map of a run record, or null for any other record.
SClusterMap* GetAttrClusterMap(SRecordHeader* record);

// Calls fn(lcn, length) for every allocated run of every record with a
// cluster map from `from` on, or with `dataOnly` only of the data records
// that continue `from`; the first non-zero answer ends the walk.
template <class Fn>
api::Result ForEachAllocatedRun(SRecordHeader* from, bool dataOnly, Fn&& fn) {
    for (SRecordHeader* r = from; r != nullptr; r = r->next) {
        if (dataOnly && r != from && r->type != FATR_EXT_NEXT)
            break;
        SClusterMap* map = GetAttrClusterMap(r);
        if (map == nullptr)
            continue;
        for (uint32_t i = 0; i < map->count; ++i) {
            const SClusterRun run = map->runs[i];
            if (run.lcn == kNoCluster || run.length == 0)
                continue;
            if (api::Result e = fn(run.lcn, run.length); e != api::kOk)
                return e;
        }
    }
    return api::kOk;
}
// Bytes a record holds after its cluster map (0 without a map).
uint64_t RoomBehindMap(SRecordHeader* record);

// A name's comparison key: 0-terminated UTF-16, at most 255 units.
inline constexpr uint32_t kKeyUnits = 256;
void GenCmpName(api::IBaseStringManager* sm, uint8_t kind, uint32_t length, const void* name,
                bool caseSensitive, uint16_t* out);
// Sign of (a - b).
int CmpKeys(const uint16_t* a, const uint16_t* b);
uint32_t CalcNameHash(const uint16_t* name);

struct SFileName {
    SRecordHeader hdr;
    union {
        SFileName* parentName;
        uint64_t parentId;  // while a bulk scan runs
    };
    union {
        NameNode* owner;
        uint64_t ownerId;  // until the name is linked
    };
    uint32_t nameNo;
    uint16_t nameLen;  // characters, without the terminator
    uint16_t nameFlags;
    uint8_t name[8];

    bool IsUtf16() const { return (nameFlags & kNameUtf16) != 0; }
    bool IsDir() const { return (nameFlags & kNameDir) != 0; }
    uint8_t Kind() const { return IsUtf16() ? 2 : 1; }
    SFileName* Next() const { return reinterpret_cast<SFileName*>(hdr.next); }
    SFileInfo* GetInfo() const;
    uint64_t GetId() const;
    void FillSFileName(uint64_t ownerOrId, uint8_t kind, uint32_t length, const void* text,
                       bool isDir);
    // The name, with *?/:<>|"\ replaced by '#' into `buffer` when `fix` and
    // the name holds one of them.
    const void* GetFixedName(bool fix, void* buffer, uint32_t bufferLength) const;
    // 1 when the key sorts after the name, -1 before, 0 equal.
    int CmpEntry(api::IBaseStringManager* sm, const uint16_t* key, bool caseSensitive) const;
};
static_assert(offsetof(SFileName, parentName) == 16);
static_assert(offsetof(SFileName, owner) == 24);
static_assert(offsetof(SFileName, nameNo) == 32);
static_assert(offsetof(SFileName, nameLen) == 36);
static_assert(offsetof(SFileName, nameFlags) == 38);
static_assert(offsetof(SFileName, name) == 40);

struct SFileInfo {
    uint64_t id;
    union {
        uint64_t size;
        FAttrFileList* dirList;
    };
    SRecordHeader* firstAttr;
    uint64_t crtTime;
    uint64_t modTime;
    uint64_t chgTime;
    uint32_t attr;
    uint16_t links;
    uint16_t flags;

    bool IsDir() const { return (attr & kAttrDirectory) != 0; }
    SRecordHeader* GetFirstAttr() const { return firstAttr; }
    FAttrFileList* GetDirList() const { return IsDir() ? dirList : nullptr; }
    void SetDirList(FAttrFileList* list) { dirList = list; }
    SFileName* GetFirstFile() const {
        FAttrFileList* list = GetDirList();
        return list != nullptr ? list->first : nullptr;
    }
    Result _AddFAttr(SRecordHeader* record);
};
static_assert(sizeof(SFileInfo) == 56);
static_assert(offsetof(SFileInfo, attr) == 48);
static_assert(offsetof(SFileInfo, links) == 52);
static_assert(offsetof(SFileInfo, flags) == 54);

struct NameNode {
    api::rb_node nameLinks;
    uint64_t parentId;
    SFileName* fileName;
    NameNode* sameName;
    SFileInfo* info;
    api::rb_node idLinks;
    uint64_t linkId;

    uint64_t Id() const { return info != nullptr ? info->id : 0; }

    static NameNode* LookupName(api::IBaseStringManager* sm, api::rb_node* root, uint64_t parentId,
                                uint8_t kind, const void* name, bool caseSensitive, bool wantDir,
                                bool wantFile);
    static NameNode* LookupInode(api::rb_node* root, uint64_t id);
    static Result LinkName(api::IBaseStringManager* sm, api::rb_node** root, NameNode* node);
    static Result LinkNode(api::rb_node** root, NameNode* node);
    static NameNode* FromName(api::rb_node* n) {
        return n != nullptr ? reinterpret_cast<NameNode*>(reinterpret_cast<uint8_t*>(n) -
                                                          offsetof(NameNode, nameLinks))
                            : nullptr;
    }
    static NameNode* FromId(api::rb_node* n) {
        return n != nullptr ? reinterpret_cast<NameNode*>(reinterpret_cast<uint8_t*>(n) -
                                                          offsetof(NameNode, idLinks))
                            : nullptr;
    }
};
static_assert(sizeof(NameNode) == 88);

// A short-lived view of one object's attribute chain.
struct SNodeParsed {
    NameNode* node = nullptr;
    SFileInfo* info = nullptr;
    SRecordHeader* tail = nullptr;
    FAttrValidSize* validSize = nullptr;
    FAttrDataRes* dataRes = nullptr;
    FAttrDataExt* dataExt = nullptr;
    SRecordHeader* stream = nullptr;
    FAttrEa* ea = nullptr;
    FAttrUgm* ugm = nullptr;
    FAttrSLink* slink = nullptr;
    FAttrRPoint* rpoint = nullptr;
    FAttrSecDesc* secDesc = nullptr;
    SRecordHeader* objectId = nullptr;
    FAttrBlockId* blockId = nullptr;
    uint32_t cacheVcn = 0;
    uint32_t cacheRun = 0;
    SRecordHeader* cacheRec = nullptr;
    SClusterMap* cacheMap = nullptr;

    SNodeParsed() = default;
    explicit SNodeParsed(SFileInfo* object) : info(object) {}
    SNodeParsed(NameNode* n, SFileInfo* object) : node(n), info(object) {}

    Result Parse();
    Result ParseFull();
    Result AddFAttr(SRecordHeader* record);
    Result Vcn2Lcn(uint32_t vcn, uint32_t* lcn, uint32_t* length);
    uint64_t ValidSize() const;
    uint64_t ValidClusters(uint64_t clusterSize) const;
};

// A growing set of 256 KiB buffers that records are carved from.
class SBuffers {
public:
    static constexpr uint32_t kBufferSize = 0x40000;
    static constexpr uint32_t kHeaderSize = 32;
    static constexpr uint32_t kRoom = kBufferSize - kHeaderSize;

    struct BufferHeader {
        uint32_t tag;
        uint32_t size;
        uint32_t number;
        uint32_t zero;
        uint32_t used;
        uint8_t reserved[12];
    };
    static_assert(sizeof(BufferHeader) == kHeaderSize);
    struct Entry {
        uint8_t* buffer;
        uint64_t reserved[2];
    };
    static_assert(sizeof(Entry) == 24);

    SBuffers() = default;
    SBuffers(const SBuffers&) = delete;
    SBuffers& operator=(const SBuffers&) = delete;
    ~SBuffers();
    void Init(api::IBaseMemoryManager* mm, api::ILog* log) {
        m_mm = mm;
        m_log = log;
    }

    // Zeroed bytes, or null (no memory, or more than a buffer holds).
    void* AllocBuffer(uint32_t bytes);
    void* ReallocBuffer(void* record, uint32_t oldSize, uint32_t newSize);
    Result NewBufferElement(bool withBuffer);
    Result CreateBuffer(uint32_t index, uint32_t length, const void* bytes);
    uint8_t* GetBuffer(uint32_t index) const {
        return index < m_count ? m_entries[index].buffer : nullptr;
    }
    uint64_t GetIndex(const void* pointer);
    void* GetPointer(uint64_t index) const;
    uint32_t Count() const { return m_count; }
    static BufferHeader* Header(uint8_t* buffer) { return reinterpret_cast<BufferHeader*>(buffer); }

private:
    int FindHolder(const void* pointer, uint32_t size) const;

    api::IBaseMemoryManager* m_mm = nullptr;
    api::ILog* m_log = nullptr;
    Entry* m_entries = nullptr;
    uint32_t m_count = 0;
    uint32_t m_capacity = 0;
    uint32_t m_lastHit = 0;
};

// Object records, in blocks of 4,680.
class SFInfoList {
public:
    static constexpr uint32_t kBlockSize = 0x3FFE0;
    static constexpr uint32_t kPerBlock = 4680;
    struct Block {
        uint32_t size;
        uint32_t number;
        uint32_t recordSize;
        uint32_t pad;
        Block* prev;
        uint64_t reserved;
        SFileInfo records[kPerBlock];
    };
    static_assert(sizeof(Block) == kBlockSize);

    SFInfoList() = default;
    SFInfoList(const SFInfoList&) = delete;
    SFInfoList& operator=(const SFInfoList&) = delete;
    ~SFInfoList();
    void Init(api::IBaseMemoryManager* mm) { m_mm = mm; }

    SFileInfo* CreateFInfo(uint64_t id);
    // Exact hit, or the neighbour where the search ended; ascending ids only.
    SFileInfo* FindFInfo(uint64_t id) const;
    uint64_t Count() const { return m_count; }
    // The record made `index`-th, or null.
    SFileInfo* At(uint64_t index) const {
        return index < m_count ? &m_dir[index / kPerBlock]->records[index % kPerBlock] : nullptr;
    }
    uint32_t Blocks() const { return m_blocks; }

private:
    api::IBaseMemoryManager* m_mm = nullptr;
    uint64_t m_count = 0;
    uint32_t m_blocks = 0;
    Block* m_newest = nullptr;
    Block** m_dir = nullptr;
};

// Name nodes, in blocks of 1,024, freed together.
class CNodePool {
public:
    static constexpr uint32_t kPerBlock = 1024;
    CNodePool() = default;
    CNodePool(const CNodePool&) = delete;
    CNodePool& operator=(const CNodePool&) = delete;
    ~CNodePool() { Clear(); }
    void Init(api::IBaseMemoryManager* mm) { m_mm = mm; }
    // A cleared node, or null.
    NameNode* Alloc();
    void Clear();

private:
    struct Block {
        Block* next;
        Block* prev;
        NameNode nodes[kPerBlock];
    };
    api::IBaseMemoryManager* m_mm = nullptr;
    Block* m_head = nullptr;
    uint32_t m_used = kPerBlock;
};

// True for a null pointer, kind 0, or an empty first character.
bool IsMultistringEmpty(uint8_t kind, const void* text);
void PrintFileTime(uint64_t time, api::ILog* log);

}  // namespace ite
