// One open HFS+ B-tree (extents overflow 3, catalog 4, attributes 8): a
// cache of raw nodes in disk order, searches with a path of nodes from the
// root, walks over the leaves, and insertion and deletion of leaf records
// with the splits, rotations and parent-key updates they cause. The tree
// reaches its file through a host: the mounted volume, or a test's device.
#pragma once

#include <cstdint>
#include <map>
#include <vector>

#include "core/api/log.h"
#include "core/api/memory.h"
#include "core/api/message.h"
#include "core/api/result.h"
#include "vozd/api/run_mapper.h"
#include "vozd/src/fs_object.h"
#include "vozd/src/hfs/ondisk.h"

namespace VOZD {

using api::Result;
class CBTreeHfs;

// What the structural check of a tree found, for its caller's repairs.
struct BTCheckOut {
    // 0 nothing, 1 the header copy was corrected (or a rebuild is due), -1
    // a fault the check cannot correct, 2 the header node's height is bad.
    int32_t status = 0;
    bool rebuild = false;
    bool map = false;
    // Free nodes that still hold data, ascending.
    std::vector<uint32_t> unused;
    // One bit per node of the file, set for nodes in use; the node map's
    // bit order (most significant first), so bytes compare directly.
    std::vector<uint8_t> nodeBits;
};

// Called for every leaf record in tree order, key and data in disk order; a
// nonzero code stops the check with it, a nonzero status after the record.
using BTRecordCallback = Result (*)(void* context, const uint8_t* key, const uint8_t* data,
                                    uint16_t size, int32_t* status);

// What a tree needs of its volume.
class IHfsTreeHost {
public:
    // Node bytes of the tree file; a short transfer is an error.
    virtual Result TreeReadWrite(CBTreeHfs* tree, uint64_t offset, void* buffer, uint32_t length,
                                 bool write) = 0;
    // Grows the tree's file to at least `bytes`; the fork descriptor holds
    // the new size afterwards.
    virtual Result TreeResize(CBTreeHfs* tree, uint64_t bytes) = 0;
    // Zero-fills a byte range of the tree file.
    virtual Result TreeFill(CBTreeHfs* tree, uint64_t offset, uint64_t length) = 0;
    // The tree file's fork descriptor in the volume header.
    virtual HfsFork* TreeFork(uint32_t treeId) = 0;
    virtual uint32_t TreeBlockShift() const = 0;
    virtual uint16_t TreeVolumeVersion() const = 0;
    virtual uint32_t TreeTotalBlocks() const = 0;
    // Free blocks of the volume, for the room a reservation may take.
    virtual uint64_t TreeFreeBlocks() const = 0;
    virtual api::IBaseLog* TreeLog() const = 0;

protected:
    ~IHfsTreeHost() = default;
};

struct HfsNode {
    uint32_t number;
    int32_t refs;
    uint8_t* buffer;
    bool dirty;
};

// A view of one record of a node.
struct NodeKey {
    uint32_t offset;  // of the record in the node
    uint32_t size;    // of the record
    uint8_t* record;
    uint32_t keySize;  // key area, pad included; 0 for map records
    uint32_t dataSize;
    uint8_t* data;
};

struct BTHeaderMem {
    uint32_t rootNode;
    uint32_t leafRecords;
    uint32_t firstLeafNode;
    uint32_t lastLeafNode;
    uint32_t totalNodes;
    uint32_t freeNodes;
    uint32_t clumpSize;
    uint32_t attributes;
    uint32_t nodeSize;
    uint16_t treeDepth;
    uint16_t maxKeyLength;
    uint8_t btreeType;
    uint8_t keyCompareType;
};

// A caller's reservation of free nodes.
struct BTReserve {
    int32_t reserved = 0;
    uint32_t used = 0;
    bool owner = false;
};

// The growth step of a tree file: by volume size class from 1 GiB, else
// volume / 128 (at least 8 nodes), rounded down to max(block, node) size.
uint32_t GetHfsClumpSize(uint32_t blockSize, uint32_t nodeSize, uint64_t volumeSize,
                         uint32_t treeId);

// A search path: per height (1 = leaf) the node and the record index.
struct HfsFindData {
    int32_t level = 0;
    uint32_t counter = 0;
    bool valid = false;
    struct Entry {
        HfsNode* node;
        int32_t index;
    } entry[16] = {};
};

// One record to be placed at some level of a tree.
struct InsertKey {
    // Null when key and data are in disk order already (index records
    // built from node bytes).
    const HfsConvert* conv;
    const void* key;
    // The key length to store.
    uint16_t keyLength;
    const void* data;
    uint32_t dataLength;
    // The record re-inserts a parent key, so the level above is told too.
    bool replace;
    bool noLeftRotation;
};

// Search key (host order, first component passed apart) against a node key
// in disk order of `avail` bytes.
using HfsKeyCompare = int (*)(const void* key, uint32_t id, const uint8_t* nodeKey, uint32_t avail);

int CompareExtentKeysPlus(const void* key, uint32_t id, const uint8_t* nodeKey, uint32_t avail);
int CompareCatKeysCaseIns(const void* key, uint32_t id, const uint8_t* nodeKey, uint32_t avail);
int CompareCatKeysCaseBin(const void* key, uint32_t id, const uint8_t* nodeKey, uint32_t avail);
int CompareAttrKeys(const void* key, uint32_t id, const uint8_t* nodeKey, uint32_t avail);

class CBTreeHfs : public UMemBased {
public:
    CBTreeHfs(IHfsTreeHost* host, api::IBaseMemoryManager* mm, uint32_t treeId);
    ~CBTreeHfs();
    CBTreeHfs(const CBTreeHfs&) = delete;
    CBTreeHfs& operator=(const CBTreeHfs&) = delete;

    // Opens the tree of a mounted volume.
    Result Init();
    // Makes a new empty tree (a zero-filled fork; TreeResize grows it).
    Result Create(uint32_t nodeShift, uint8_t compareType, uint64_t initialSize);
    // Writes the header and every dirty node, then drops unreferenced nodes.
    Result Flush();
    Result Clear();
    // Drops the unreferenced clean nodes; writes nothing.
    void DropClean();
    // Drops every node without writing.
    void Dtor();
    // Throws away every change not yet written: the cache is dropped and
    // the header copy read again from node 0.
    Result RestoreModifiedNodes();
    // The same for an abandoned transaction while searches may still hold
    // nodes: held nodes are read again in place, the header copy and the
    // runs come back from the restored fork.
    Result DiscardChanges();
    bool IsDirty() const { return m_headerDirty; }

    // Node cache.
    Result GetINode(uint32_t number, HfsNode** out, bool fresh);
    void PutINode(HfsNode* node);
    void SetDirty(HfsNode* node) { node->dirty = true; }
    void ClearPath(HfsFindData* path);

    // Record access; every offset is checked against the node.
    Result GetKey(const HfsNode* node, uint32_t index, NodeKey* view) const;
    Result GetChildNodeNum(const HfsNode* node, uint32_t index, uint32_t* child) const;
    // Whole-node check: descriptor, offsets in order and inside the node.
    Result CheckNode(const HfsNode* node) const;

    // Search and walk.
    Result ReadLevel(uint32_t height, uint32_t number, HfsFindData* path);
    Result FindEntry(const void* key, uint32_t id, HfsFindData* path, bool* found, void* data,
                     uint32_t* dataLength, void* keyOut, uint32_t* keyLength);
    Result FindRecord(const void* key, uint32_t id, void* data, uint32_t dataSize,
                      uint32_t* dataLength, HfsFindData* path);
    uint64_t GetPos(const HfsFindData* path) const;
    Result SetPos(uint64_t position, void* data, uint32_t dataSize, uint32_t* dataLength,
                  void* keyOut, uint32_t keySize, uint32_t* keyLength, HfsFindData* path);
    Result IncPos(int32_t count, void* data, uint32_t dataSize, uint32_t* dataLength, void* keyOut,
                  uint32_t keySize, uint32_t* keyLength, HfsFindData* path);
    Result LoadBadBlocks(api::CRunMapperT<uint32_t>* runs);

    // Whole-tree check: walks from the root, verifies nodes, keys, links and
    // index keys, counts leaf records, compares the nodes in use with the
    // map and the header. Header corrections stay in the header copy
    // (IsDirty) until the caller flushes; nothing is written.
    Result Check(api::IMessage* sink, BTCheckOut* out, BTRecordCallback callback, void* context,
                 bool progress);
    // The node map's bytes along the map chain.
    Result MapBits(std::vector<uint8_t>* bits);
    // Rewrites the map records from a check's node bitmap.
    Result RepairMap(const std::vector<uint8_t>& bits, api::IMessage* sink);
    // Zero-fills the listed nodes.
    Result EraseUnused(const std::vector<uint32_t>& nodes, api::IMessage* sink);
    // Subfolders of a folder (directory hard links count as folders outside
    // the directory-link folder `dirLinkFolder`).
    Result CountFolderRecords(uint32_t folder, uint32_t dirLinkFolder, uint32_t* count);
    // Positions `path` on record 0 of the first leaf and returns that
    // record (host order) when buffers are given; 0xA000100E when the tree
    // is empty.
    Result GetFirstLeaf(void* data, uint32_t dataSize, uint32_t* dataLength, void* key,
                        uint32_t keySize, uint32_t* keyLength, HfsFindData* path);
    // Every file record (host order) of every node that looks like a leaf,
    // by node number: free nodes too, and without the map.
    using FileRecordCallback = Result (*)(const HfsCatalogFile* file, void* context);
    Result EnumerateFiles(api::IMessage* sink, FileRecordCallback callback, void* context);

    // Space.
    uint32_t CalcMapBits() const;
    Result AllocateNode(HfsNode** out);
    Result FreeNode(uint32_t number);
    Result ExtendBTree(uint32_t nodes, uint64_t size = 0, uint64_t step = 0);
    // Makes sure the tree holds the free nodes an operation may need: the
    // low 16 bits of the request count insertions, the high 16 bits
    // replacements or removals.
    Result ReserveSpace(uint32_t request, BTReserve* reserve);
    // The owner of a reservation ends it.
    void EndReserve(BTReserve* reserve);
    uint32_t ReservedNodes() const { return m_reserved; }

    // Changes.
    Result InsertRecord(const void* key, uint32_t id, const void* data, uint32_t length);
    Result DeleteRecord(const void* key, uint32_t id, bool usePosition);
    Result UpdateKeyAndRecord(const void* key, const void* data, HfsFindData* path);

    const BTHeaderMem& Header() const { return m_hdr; }
    uint32_t Id() const { return m_id; }
    uint32_t NodeShift() const { return m_shift; }
    HfsKeyCompare Comparator() const { return m_compare; }
    const HfsConvert& Convert() const { return m_conv; }
    api::CRunMapperT<uint32_t>* Runs() { return &m_runs; }
    HfsFindData* OwnPath() { return &m_path; }
    uint32_t ChangeCounter() const { return m_changes; }
    uint32_t CachedNodes() const { return uint32_t(m_cache.size()); }
    // The most nodes cached at once since the last reset.
    uint32_t MaxCached() const { return m_maxCached; }
    void ResetMaxCached() { m_maxCached = CachedNodes(); }
    const char* ShortName() const;
    const char* LongName() const;

    // The key length to store for a record: its own for a leaf or with
    // variable-length index keys, else maxKeyLength. Disk-order key, then
    // host-order key.
    static uint32_t GetKeyLength(const BTHeaderMem& hdr, const void* diskKey, bool leaf);
    static uint32_t GetKeyLengthLe(const BTHeaderMem& hdr, const void* hostKey, bool leaf);

private:
    // Where a record went and what the level above must hear of it.
    struct InsertPlace {
        HfsNode* node;
        uint32_t index;
    };
    struct InsertOutcome {
        InsertPlace place[2] = {};
        // The left sibling or the new right node, with one reference.
        HfsNode* other = nullptr;
        // The parent's key of the node must be replaced.
        bool update = false;
        // `other` is a new right node that needs its parent's record.
        bool split = false;
        // The root was split: the new root, with one reference.
        HfsNode* newRoot = nullptr;
    };
    Result ReadINode(HfsNode* node);
    Result WriteINode(HfsNode* node);
    void FreeNodeMemory(HfsNode* node);
    Result Fail(Result code, int line) const;
    Result WriteHeader(HfsNode* node0);
    void ReadHeader(const HfsNode* node0);
    Result MapRecord(HfsNode* node, uint8_t** bits, uint32_t* count);
    uint16_t NumRecords(const HfsNode* node) const;
    uint16_t Offset(const HfsNode* node, uint32_t index) const;
    uint32_t FreeSpace(const HfsNode* node) const;
    uint32_t UsedBytes(const HfsNode* node) const;
    static uint32_t RecordBytes(const InsertKey& rec);
    uint32_t ItemBytes(const HfsNode* node, uint32_t index, const InsertKey* recs, uint32_t count,
                       uint32_t item) const;
    static bool NewFirst(const HfsNode* node, uint32_t count, const InsertOutcome* out);
    // The first key of a node, pad included, into a kMaxIndexRec buffer.
    Result FirstKeyOf(HfsNode* child, uint8_t* key);

    // Node primitives. An index of -1 is the end (insert) or the last
    // record (delete). With `fits` given, a record without room is no
    // error: `fits` comes back false and nothing changes.
    Result _InsertRecord(HfsNode* node, int32_t index, const void* bytes, uint32_t length,
                         NodeKey* out, bool* fits);
    // Key and data as one record; converted to disk order with `conv`,
    // copied as they are without. A nonzero `keyLength` is stored in place
    // of the key's own, the rest of its area zero.
    Result _InsertKeyRecord(HfsNode* node, int32_t index, const void* key, uint32_t keyLength,
                            const void* data, uint32_t dataLength, const HfsConvert* conv,
                            bool* fits);
    Result _DeleteRecord(HfsNode* node, int32_t index);
    // The first record of `node` to the end of `left`; the last record of
    // `node` to the front of `right`.
    Result _RotateRecordLeft(HfsNode* left, HfsNode* node);
    Result _RotateRecordRight(HfsNode* right, HfsNode* node);
    // The balancing moves of an insertion of `count` consecutive records
    // at `index`, by bytes: into the left sibling (`done` false when it
    // cannot take enough, nothing changed), or into a new right node.
    Result _RotateLeft(HfsNode* left, HfsNode* node, uint32_t index, const InsertKey* recs,
                       uint32_t count, InsertOutcome* out, bool* done);
    Result _RotateRight(HfsNode* node, HfsNode* right, uint32_t index, const InsertKey* recs,
                        uint32_t count, InsertOutcome* out);

    // Level operations. InsertNode puts one record, or two that follow one
    // another, into a node, rotating or splitting; InsertLevel does that at
    // one height of the path and settles the levels above; InsertTree
    // builds the record for it; DeleteTree removes the path's record at a
    // height and settles the levels above.
    Result InsertNode(uint32_t height, HfsNode* node, uint32_t index, const InsertKey* recs,
                      uint32_t count, InsertOutcome* out);
    Result InsertLevel(HfsFindData* path, const InsertKey* first, const InsertKey* second,
                       HfsNode* node, uint32_t index, uint32_t height);
    Result InsertTree(const void* key, const void* data, uint32_t length, HfsNode* node,
                      uint32_t index, uint32_t height, bool replace, HfsFindData* path,
                      const HfsConvert* conv);
    Result DeleteTree(uint32_t height, HfsFindData* path);
    // Grows the file until a split at every level and a new root fit.
    Result EnsureFreeNodes();
    bool KeysAscend(const HfsNode* left, const HfsNode* right);
    // Walks the map chain from node 0: calls `visit` with each map node and
    // its record; stops with the first nonzero code of `visit`.
    template <class Visit>
    Result ForEachMapNode(Visit visit);
    // The steps of Check, in order, over the state it passes along; a step
    // that clears `goOn`, or fails, ends the check.
    struct CheckLevel;
    struct TreeCheck;
    uint32_t HostKeyId(const uint8_t* host) const;
    void CheckKeyToHost(TreeCheck& c, const uint8_t* diskKey, uint32_t size, uint8_t* host);
    Result CheckHeaderNode(TreeCheck& c, bool* goOn);
    Result CheckWalk(TreeCheck& c, bool* goOn);
    bool CheckOpenNode(TreeCheck& c, CheckLevel& L);
    bool CheckNodeKeys(TreeCheck& c, CheckLevel& L);
    bool CheckNodePlace(TreeCheck& c, CheckLevel& L);
    bool CheckLeaf(TreeCheck& c, CheckLevel& L);
    bool CheckDescend(TreeCheck& c, CheckLevel& L);
    Result CheckMapChain(TreeCheck& c, bool* goOn);
    Result CheckFreeNodes(TreeCheck& c);
    Result CheckHeaderCopy(TreeCheck& c);
    Result CheckMapBits(TreeCheck& c);

    IHfsTreeHost* m_pHost;
    std::map<uint32_t, HfsNode*> m_cache;
    uint32_t m_maxCached = 0;
    uint32_t m_hits = 0;
    uint32_t m_reads = 0;
    uint32_t m_writes = 0;
    uint32_t m_id;
    uint32_t m_shift = 12;
    api::CRunMapperT<uint32_t> m_runs;
    BTHeaderMem m_hdr = {};
    HfsFindData m_path;
    HfsKeyCompare m_compare = nullptr;
    HfsConvert m_conv;
    uint32_t m_changes = 0;
    size_t m_dropAt = 2048;
    uint32_t m_reserved = 0;
    uint32_t m_reserveUsed = 0;
    bool m_reserveActive = false;
    bool m_headerDirty = false;
};

}  // namespace VOZD
