// The exFAT block cache (FAT and directories), FAT entries and chains, run
// maps, the free-space search, transfers and zeroing.
#include <algorithm>
#include <cstring>

#include "core/api/result_codes.h"
#include "vozd/src/exfat/exfat_fs.h"

namespace VOZD {

namespace {

// These bits select the kind of message passed to the log's Trace, one bit per kind, so they must
// stay distinct powers of two.
constexpr uint32_t kMaskError = 2;
constexpr uint32_t kMaskFlush = 4;
constexpr uint32_t kMaskDirty = 8;
constexpr uint32_t kMaskAlloc = 16;
constexpr uint32_t kMaskAllocated = 32;
// FAT values from here up end a chain when a chain of unknown length is walked. StoreRun writes
// kExFatFatEnd as its terminator, but the readers accept the whole range up to 0xFFFFFFFF.
constexpr uint32_t kChainEnd = 0xFFFFFFF8;

// Takes the root out of a tree splayed on its key.
void RemoveRoot(exFatBuf** tree) {
    // The caller must have splayed the node to the root first. Only the links change here; the
    // tree's count and the node's memory are left to the caller, as in DropFatBlock.
    exFatBuf* root = *tree;
    if (root->left == nullptr) {
        *tree = root->right;
    } else {
        exFatBuf* left = root->left;
        // Splaying on the removed key brings the left subtree's largest to
        // its root, which then has no right child.
        splay_splay<unsigned int>(&left, root->key);
        left->right = root->right;
        *tree = left;
    }
    root->left = root->right = nullptr;
}

// Frees the data block but tries to keep the small header: an empty spare slot takes it for the
// next GetBuffer miss, which saves one allocation. With a null `spare`, or a slot already filled,
// the header is freed too. The node must already be out of its tree.
void FreeHeader(api::IBaseMemoryManager* mm, exFatBuf* header, exFatBuf** spare) {
    mm->Free(header->Data());
    // A header kept as spare must not hold a pointer to the freed block or an old changed mark in
    // bit 0.
    header->data = 0;
    if (spare != nullptr && *spare == nullptr)
        *spare = header;
    else
        mm->Free(header);
}

}  // namespace

// Top-down splay: walks once from the root towards `key` and makes the last node reached the new
// root. The result is true only when that node has exactly this key. On a miss the root is the
// next smaller or next larger key, which is what GetBuffer relies on to insert without a second
// search. An empty tree gives false and stays empty.
template <class K>
bool splay_splay(exFatBuf** tree, K key) {
    exFatBuf* t = *tree;
    if (t == nullptr)
        return false;
    // The stack node collects both side trees during the walk: its right link holds the nodes
    // smaller than `key`, its left link the larger ones. `l` and `r` mark where the next node is
    // hung on.
    exFatBuf head{};
    exFatBuf* l = &head;
    exFatBuf* r = &head;
    for (;;) {
        if (key < t->key) {
            if (t->left == nullptr)
                break;
            // Two steps in the same direction get a rotation before the link. This roughly halves
            // the depth of a long path and keeps repeated lookups cheap, even after MakeVine has
            // left the tree as a list.
            if (key < t->left->key) {
                exFatBuf* y = t->left;  // rotate right
                t->left = y->right;
                y->right = t;
                t = y;
                if (t->left == nullptr)
                    break;
            }
            r->left = t;  // link right
            r = t;
            t = t->left;
        } else if (key > t->key) {
            if (t->right == nullptr)
                break;
            if (key > t->right->key) {
                exFatBuf* y = t->right;  // rotate left
                t->right = y->left;
                y->left = t;
                t = y;
                if (t->right == nullptr)
                    break;
            }
            l->right = t;  // link left
            l = t;
            t = t->right;
        } else {
            break;
        }
    }
    // Puts the three parts together. The children of the final node go to the inner ends of the
    // side trees first, and only then does the node take both side trees as its children; the
    // other order would lose its old subtrees.
    l->right = t->left;
    r->left = t->right;
    t->left = head.right;
    t->right = head.left;
    *tree = t;
    return t->key == key;
}

// The template body stays in this .cpp, so other sources link against this instance. A further key
// type would need its own line here.
template bool splay_splay<unsigned int>(exFatBuf** tree, unsigned int key);

// Turns a tree into a right-linked list in key order (rotations only, so
// it stays a valid search tree) and returns its head.
static exFatBuf* MakeVine(exFatBuf** tree) {
    // The stack node stands in as the parent of the root, so a rotation at the very top needs no
    // special case.
    exFatBuf head{};
    head.right = *tree;
    exFatBuf* tail = &head;
    exFatBuf* rest = head.right;
    while (rest != nullptr) {
        if (rest->left == nullptr) {
            // A node without a left child is the smallest one left, so it is final in the list and
            // the walk moves on to its right.
            tail = rest;
            rest = rest->right;
        } else {
            // Rotates the left child above its parent and looks at it again. With root 5 and
            // children 3 and 8, 3 moves up first, then 5 follows on its right, then 8, giving 3,
            // 5, 8. Nothing is allocated and there is no recursion, so a deep tree costs no stack.
            exFatBuf* y = rest->left;
            rest->left = y->right;
            y->right = rest;
            rest = y;
            tail->right = y;
        }
    }
    *tree = head.right;
    return head.right;
}

// Carries the settings and results of one walk over a cache. FlushTree, FreeTree, FlushFsMeta and
// WriteFatBlock fill it with different switches and share FlushOne through it.
struct FlushContext {
    CFileSystemExFat* fs;
    bool release;  // free every block after the walk
    bool write;    // false: changed blocks are dropped unwritten
    // Makes FlushOne clip each write to the FAT's own byte range. It must be set for blocks of
    // m_fatCache and for no other cache.
    bool isFat;
    // Counts the blocks whose changed mark was cleared, including those that were not written.
    // FlushFsMeta uses it to decide whether the device needs a flush.
    size_t handled;
    // Holds the first write error of the walk; later ones are reported but do not replace it.
    Result result;
};

// Clears the changed mark of one block and writes it (not in read-only
// state); a write error is reported and kept, and the walk goes on.
static void FlushOne(FlushContext* ctx, exFatBuf* node) {
    if (!node->IsChanged())
        return;
    // The changed mark lives in bit 0 of the data pointer, which is free because allocated blocks
    // are aligned. It is cleared before the checks below, so a block that is dropped unwritten
    // also counts as unchanged afterwards.
    node->data &= ~uintptr_t{1};
    ++ctx->handled;
    CFileSystemExFat* fs = ctx->fs;
    if (!ctx->write || fs->IsReadOnly() || fs->GetDevice() == nullptr)
        return;
    const uint64_t sector = fs->m_sectorSize != 0 ? fs->m_sectorSize : 512;
    uint64_t from = node->offset / sector * sector;
    uint64_t to = node->offset + fs->m_blockSize;
    if (ctx->isFat) {
        // A block may reach past the FAT: only the FAT's sectors are ours.
        from = std::max(from, fs->m_fatStart);
        // Example with 4096-byte blocks: a FAT at 0x10200 with 0x1000 bytes ends at 0x11200. Its
        // first block spans 0x10000 to 0x11000 and is written from 0x10200; its second is written
        // only up to 0x11200. The sectors outside may have been changed on the device since the
        // block was read.
        to = std::min(to, fs->m_fatStart + fs->m_fatBytes);
    }
    if (to <= from)
        return;
    const uint8_t* data = node->Data() + (from - node->offset);
    const Result r = fs->GetDevice()->WriteBytes(from, data, size_t(to - from), 0);
    if (r != api::kOk) {
        fs->Report(r, __LINE__);
        if (ctx->result == api::kOk)
            ctx->result = r;
    }
}

// Visits a cache in key order: changed blocks are written (FlushOne); with
// release every block is freed and the tree left empty.
static void splay_foreach_helper_ex(TreeRoot* tree, FlushContext* ctx) {
    api::IBaseMemoryManager* mm = ctx->fs->MemMgr();
    exFatBuf* next = nullptr;
    for (exFatBuf* node = MakeVine(&tree->root); node != nullptr; node = next) {
        // Taken before the node is handled, because with release the node is freed below.
        // MakeVine's right links already give the key order, so blocks go out in ascending order.
        next = node->right;
        FlushOne(ctx, node);
        if (ctx->release) {
            mm->Free(node->Data());
            mm->Free(node);
        }
    }
    // Without release the tree keeps the list shape, which is still a valid search tree. With
    // release the root would point at freed memory, so it is cleared here together with the count.
    if (ctx->release) {
        tree->root = nullptr;
        tree->count = 0;
    }
}

// Returns the code it was given, so a caller can log an error and return it in one statement.
// Without a log it only passes the code through.
Result CFileSystemExFat::Report(Result code, int line) const {
    if (m_pLog != nullptr)
        m_pLog->Error(code, __FILE__, uint64_t(line));
    return code;
}

// Looks up a cache block and reads it from the device on a miss. `key` names the block and
// `offset` is the byte's place on the device. A hit compares only the key, so the caller must
// always pair the same key with the same block. `byte` gets the address inside the block and
// `left` the bytes from there to the block's end. Both pointers stay valid only while the block
// stays in the cache.
Result CFileSystemExFat::GetBuffer(uint64_t offset, uint32_t key, uint32_t flags, uint8_t** byte,
                                   uint32_t* left, TreeRoot* tree, exFatBuf** spare,
                                   exFatBuf** header) {
    if (byte != nullptr)
        *byte = nullptr;
    if (header != nullptr)
        *header = nullptr;
    if (tree == nullptr || m_blockSize == 0)
        return api::kErrInvalid;
    const uint64_t blockOffset = offset / m_blockSize * m_blockSize;
    exFatBuf* node = nullptr;
    // The splay is done even on a miss, because it leaves a neighbour of `key` at the root for the
    // insertion below.
    if (splay_splay<unsigned int>(&tree->root, key)) {
        node = tree->root;
        ++tree->hits;
        // A caller asking for a new block wants zeros whatever the cache held, so a hit is cleared
        // as well.
        if ((flags & kExFatBufNew) != 0)
            std::memset(node->Data(), 0, m_blockSize);
    } else {
        // A header kept by FreeHeader is used up before a new one is allocated. The slot is
        // emptied at once, so the failure paths below can free the header without leaving a stale
        // spare.
        if (spare != nullptr && *spare != nullptr) {
            node = *spare;
            *spare = nullptr;
        } else {
            node = static_cast<exFatBuf*>(m_pMemMgr->Malloc(sizeof(exFatBuf), 0));
            if (node == nullptr)
                return Report(api::kErrNoMemory, __LINE__);
        }
        auto* data = static_cast<uint8_t*>(m_pMemMgr->Malloc(m_blockSize, 0));
        if (data == nullptr) {
            m_pMemMgr->Free(node);
            return Report(api::kErrNoMemory, __LINE__);
        }
        if ((flags & kExFatBufNew) != 0) {
            std::memset(data, 0, m_blockSize);
        } else {
            const Result r = m_pDevice != nullptr
                                 ? m_pDevice->ReadBytes(blockOffset, data, m_blockSize, 0)
                                 : api::kErrInvalid;
            // The node is not in the tree yet, so a failed read leaves the cache as it was, apart
            // from the order the splay gave it.
            if (r != api::kOk) {
                m_pMemMgr->Free(data);
                m_pMemMgr->Free(node);
                return Report(r, __LINE__);
            }
        }
        node->key = key;
        node->offset = blockOffset;
        node->data = reinterpret_cast<uintptr_t>(data);
        // The root is the nearest neighbour of the new key, so the tree splits there. If the new
        // key is smaller, the root and its right side go right and the root's left subtree goes
        // left; otherwise the mirror image.
        exFatBuf* root = tree->root;
        if (root == nullptr) {
            node->left = node->right = nullptr;
        } else if (key < root->key) {
            node->left = root->left;
            node->right = root;
            root->left = nullptr;
        } else {
            node->right = root->right;
            node->left = root;
            root->right = nullptr;
        }
        tree->root = node;
        if (++tree->count > tree->max)
            tree->max = tree->count;
    }
    // A new block counts as changed even if the caller never writes to it, since its zeros differ
    // from what may be on the device.
    if ((flags & (kExFatBufNew | kExFatBufChange)) != 0) {
        node->data |= 1;
        m_metaChanged = true;
    }
    // Relies on `offset` lying in the block that `key` names. With 4096-byte blocks and an offset
    // of 0x11200, the block starts at 0x11000, `within` is 0x200 and `left` becomes 0xE00.
    const uint32_t within = uint32_t(offset - node->offset);
    if (byte != nullptr)
        *byte = node->Data() + within;
    if (left != nullptr)
        *left = m_blockSize - within;
    if (header != nullptr)
        *header = node;
    return api::kOk;
}

// For callers that got a block without kExFatBufChange and altered it later. The change reaches
// the device only with the next flush of the cache that holds the block.
void CFileSystemExFat::eBufSetDirty(exFatBuf* header) {
    if (header == nullptr)
        return;
    header->data |= 1;
    m_metaChanged = true;
}

// Writes the changed blocks of one cache and, with `release`, frees all of them. After a release
// no header or byte pointer from GetBuffer on this tree may be used. A null tree counts as
// success.
Result CFileSystemExFat::FlushTree(TreeRoot* tree, bool release) {
    if (tree == nullptr)
        return api::kOk;
    FlushContext ctx{this, release, true, tree == &m_fatCache, 0, api::kOk};
    splay_foreach_helper_ex(tree, &ctx);
    return ctx.result;
}

// Empties a cache without writing: changed blocks are lost, so whoever needs them must call
// FlushTree first. The spare header belongs to no tree and is freed separately.
void CFileSystemExFat::FreeTree(TreeRoot* tree, exFatBuf** spare) {
    if (tree != nullptr) {
        FlushContext ctx{this, true, false, false, 0, api::kOk};
        splay_foreach_helper_ex(tree, &ctx);
    }
    if (spare != nullptr && *spare != nullptr) {
        m_pMemMgr->Free(*spare);
        *spare = nullptr;
    }
}

// ---- FAT entries ----------------------------------------------------------

namespace {

// The cache key and device offset of FAT entry `index`: blocks are keyed by
// their place on the device, counted from the block holding the FAT's
// start, so a FAT that does not start on a block boundary still maps one
// key to one block.
struct FatPlace {
    uint64_t offset;
    uint32_t key;
};

}  // namespace

static FatPlace FatEntryPlace(const CFileSystemExFat* fs, uint32_t index) {
    const uint64_t offset = fs->m_fatStart + uint64_t(index) * 4;
    // Example with a block shift of 12 and the FAT at 0x10200: entry 0x37F lies at 0x10FFC and
    // gets key 0, entry 0x380 lies at 0x11000 and gets key 1. Dividing the index alone would put
    // both under key 0, although they sit in different blocks.
    const uint32_t key =
        uint32_t((offset >> fs->m_blockShift) - (fs->m_fatStart >> fs->m_blockShift));
    return {offset, key};
}

// Heap clusters are numbered from 2, so the last valid index is the cluster count plus 1; entries
// 0 and 1 pass as well. The second test keeps the entry's four bytes inside the FAT. Both work in
// 64 bits, so a large index cannot wrap.
static bool FatIndexInRange(const CFileSystemExFat* fs, uint32_t index) {
    return uint64_t(index) < uint64_t(fs->m_clusterCount) + 2 &&
           uint64_t(index) * 4 + 4 <= fs->m_fatBytes;
}

// Drops one block of the FAT cache that nothing changed.
static void DropFatBlock(CFileSystemExFat* fs, exFatBuf* header) {
    if (header == nullptr || header->IsChanged())
        return;
    // Brings the block to the root, as RemoveRoot needs, and makes sure that the node found under
    // this key is the one passed in before it is taken out.
    if (!splay_splay<unsigned int>(&fs->m_fatCache.root, header->key) ||
        fs->m_fatCache.root != header)
        return;
    RemoveRoot(&fs->m_fatCache.root);
    --fs->m_fatCache.count;
    FreeHeader(fs->MemMgr(), header, &fs->m_spare);
}

// Ends a series of GetFAT calls that share a hint. The block is dropped if unchanged, so reading
// long chains does not fill memory with FAT blocks. A changed block stays cached until it is
// flushed.
void CFileSystemExFat::ReleaseFatHint(exFatBuf** hint) {
    if (hint == nullptr || *hint == nullptr)
        return;
    DropFatBlock(this, *hint);
    *hint = nullptr;
}

// Reads one FAT entry. With `hint` the block stays cached between calls, and following entries in
// the same block need no lookup; the caller must end with ReleaseFatHint. Without it the block is
// dropped after the read unless it was changed. Values that end a chain or lie outside the heap
// are returned as they are, for the caller to judge.
Result CFileSystemExFat::GetFAT(uint32_t cluster, uint32_t* value, exFatBuf** hint) {
    if (!FatIndexInRange(this, cluster)) {
        if (m_pLog != nullptr)
            m_pLog->Trace(kMaskError, 0, "GetFAT out of range (%x of %x)", cluster,
                          uint32_t(m_clusterCount + 2));
        return api::kErrInvalid;
    }
    const FatPlace place = FatEntryPlace(this, cluster);
    exFatBuf* header = nullptr;
    uint8_t* byte = nullptr;
    if (hint != nullptr && *hint != nullptr && (*hint)->key == place.key) {
        header = *hint;
        byte = header->Data() + (place.offset - header->offset);
    } else {
        // The chain has moved to another block. The old one is let go before the new one is
        // fetched, so a walk holds at most one unchanged block of its own.
        if (hint != nullptr)
            ReleaseFatHint(hint);
        const Result r =
            GetBuffer(place.offset, place.key, 0, &byte, nullptr, &m_fatCache, &m_spare, &header);
        if (r != api::kOk)
            return Report(r, __LINE__);
    }
    uint32_t v;
    std::memcpy(&v, byte, 4);
    if (value != nullptr)
        *value = v;
    // An entry that points to itself would make a walk loop for ever, so it is treated as damage.
    // The hint is given up before the volume is marked, because the caller could otherwise be left
    // with a freed header.
    if (v == cluster) {
        DropFatBlock(this, header);
        if (hint != nullptr)
            *hint = nullptr;
        // Marking dirty writes the boot region, which may flush the cache.
        MarkFsError();
        return Report(api::kErrInconsistent, __LINE__);
    }
    if (hint != nullptr)
        *hint = header;
    else
        DropFatBlock(this, header);
    return api::kOk;
}

// Changes one FAT entry in the cache only; the device sees it at the next flush. The value may not
// equal the cluster, since GetFAT reports such an entry as damage, and entries 0 and 1 belong to
// no cluster. `old` gets the previous value, for a caller that has to undo the change.
Result CFileSystemExFat::SetFAT(uint32_t cluster, uint32_t value, uint32_t* old) {
    if (value == cluster || cluster < 2 || !FatIndexInRange(this, cluster))
        return Report(api::kErrInvalid, __LINE__);
    if (IsReadOnly())
        return api::kErrReadOnly;
    const FatPlace place = FatEntryPlace(this, cluster);
    uint8_t* byte = nullptr;
    const Result r = GetBuffer(place.offset, place.key, kExFatBufChange, &byte, nullptr,
                               &m_fatCache, &m_spare, nullptr);
    if (r != api::kOk)
        return Report(r, __LINE__);
    if (old != nullptr)
        std::memcpy(old, byte, 4);
    std::memcpy(byte, &value, 4);
    return api::kOk;
}

// Writes one changed FAT block at once and drops it (unordered mounts).
static Result WriteFatBlock(CFileSystemExFat* fs, exFatBuf* header) {
    if (header == nullptr)
        return api::kOk;
    // The order matters: FlushOne clears the changed mark, and DropFatBlock refuses blocks that
    // still carry it.
    FlushContext ctx{fs, false, true, true, 0, api::kOk};
    FlushOne(&ctx, header);
    DropFatBlock(fs, header);
    return ctx.result;
}

// Writes the FAT chain for the mapped clusters from `firstVcn` up to `endVcn` or the end of the
// map. Example: VCN 0 to 2 map to clusters 10 to 12, VCN 3 to cluster 20, and the call is (3, 4).
// It starts at VCN 2, sets entry 12 to 20, then entry 20 to the end mark. A call with (3, 3) only
// ends the chain at cluster 12.
Result CFileSystemExFat::StoreRun(uint32_t firstVcn, uint32_t endVcn, CRunMapperT<uint32_t>* map) {
    if (map == nullptr || map->Count() == 0)
        return Report(api::kErrInvalid, __LINE__);
    if (IsReadOnly())
        return api::kErrReadOnly;
    const bool ordered = (m_mountFlags & kExFatMountOrdered) != 0;
    uint64_t index = 0;
    uint32_t vcn = 0;
    uint32_t phys = 0, length = 0;
    // Starts one cluster early, because the entry of the old last cluster still holds the end mark
    // and has to point to the first new one. If there is no earlier cluster, the walk starts at
    // the map's first run.
    if (firstVcn >= 1 && map->LookupEntry(firstVcn - 1, &phys, &length, &index)) {
        vcn = firstVcn - 1;
    } else {
        map->GetEntry(0, &vcn, &phys, &length);
        index = 0;
    }
    exFatBuf* current = nullptr;
    Result result = api::kOk;
    for (;;) {
        if (phys == CRunMapperT<uint32_t>::kHole || length == 0 || !IsValidCluster(phys) ||
            !IsValidCluster(phys + length - 1)) {
            MarkFsError();
            result = Report(api::kErrInconsistent, __LINE__);
            break;
        }
        bool last = false;
        uint32_t next;
        // The successor is found in three ways: none at the requested end, the next cluster inside
        // a run, or the start of the next run. A next run that does not continue at the following
        // VCN also ends the chain.
        if (vcn + 1 == endVcn) {
            last = true;
        } else if (length > 1) {
            next = phys + 1;
        } else {
            uint32_t nv, np, nl;
            if (!map->GetEntry(index + 1, &nv, &np, &nl) || nv != vcn + 1) {
                last = true;
            } else {
                next = np;
            }
        }
        const uint32_t value = last ? kExFatFatEnd : next;
        const FatPlace place = FatEntryPlace(this, phys);
        // Unordered mounts write each FAT block as soon as the chain leaves it, so it need not
        // stay cached. Ordered mounts keep the changed blocks until the cache is flushed.
        if (current != nullptr && current->key != place.key && !ordered) {
            const Result w = WriteFatBlock(this, current);
            current = nullptr;
            if (w != api::kOk) {
                result = w;
                break;
            }
        }
        if (value == phys) {
            MarkFsError();
            result = Report(api::kErrInconsistent, __LINE__);
            break;
        }
        uint8_t* byte = nullptr;
        const Result r = GetBuffer(place.offset, place.key, kExFatBufChange, &byte, nullptr,
                                   &m_fatCache, &m_spare, &current);
        if (r != api::kOk) {
            result = Report(r, __LINE__);
            break;
        }
        std::memcpy(byte, &value, 4);
        if (last)
            break;
        ++vcn;
        // Steps within the run while clusters remain in it, then takes the next one. That entry
        // exists, because `last` would have been set above otherwise.
        if (length > 1) {
            ++phys;
            --length;
        } else {
            ++index;
            map->GetEntry(index, nullptr, &phys, &length);
        }
    }
    if (current != nullptr && !ordered) {
        const Result w = WriteFatBlock(this, current);
        if (result == api::kOk)
            result = w;
    }
    return result;
}

// Follows a FAT chain and adds each cluster to the map, numbering from VCN 0. A `count` of
// 0xFFFFFFFF means up to the end mark; any other count must be met in full, and an end mark met
// too early is reported as damage. On failure the clusters found so far stay in the map, and
// `loaded` tells how many there are.
Result CFileSystemExFat::LoadRun(uint32_t firstCluster, uint32_t count, CRunMapperT<uint32_t>* map,
                                 uint32_t* loaded) {
    if (loaded != nullptr)
        *loaded = 0;
    if (map == nullptr)
        return api::kErrInvalid;
    if (count == 0)
        return api::kOk;
    const bool whole = count == 0xFFFFFFFF;
    exFatBuf* hint = nullptr;
    Result result = api::kOk;
    uint32_t cluster = firstCluster;
    uint32_t added = 0;
    for (uint32_t vcn = 0;; ++vcn) {
        // A chain longer than the heap runs in a circle.
        if (!IsValidCluster(cluster) || vcn >= m_clusterCount) {
            ReleaseFatHint(&hint);
            MarkFsError();
            result = Report(api::kErrInconsistent, __LINE__);
            break;
        }
        if (!map->AddEntry(vcn, cluster, 1)) {
            result = Report(api::kErrNoMemory, __LINE__);
            break;
        }
        ++added;
        // The entry of the last wanted cluster is not read, so what it holds does not matter for a
        // known count.
        if (vcn + 1 == count)
            break;
        uint32_t next = 0;
        const Result r = GetFAT(cluster, &next, &hint);
        if (r != api::kOk) {
            result = Report(r, __LINE__);
            break;
        }
        if (whole && next >= kChainEnd)
            break;
        cluster = next;
    }
    ReleaseFatHint(&hint);
    if (loaded != nullptr)
        *loaded = added;
    return result;
}

// Fills an empty map from a stream entry's size and first cluster. A map that already has runs is
// taken as loaded and left alone, and a stream of size 0 has no clusters to map.
Result CFileSystemExFat::LoadRuns(const exFatDirEntry* stream, CRunMapperT<uint32_t>* map) {
    if (stream == nullptr || map == nullptr)
        return api::kErrInvalid;
    const uint64_t size = stream->stream.DataLength;
    if (size == 0 || map->Count() != 0)
        return api::kOk;
    // Rounds up without overflow: with 32768-byte clusters, a size of 65536 gives 2 clusters and
    // 65537 gives 3. A size of 0 would wrap here, which is why it is handled above.
    const uint64_t clusters = (size - 1) / m_clusterSize + 1;
    const uint32_t first = stream->stream.FirstCluster;
    if (clusters > m_clusterCount) {
        MarkFsError();
        return Report(api::kErrInconsistent, __LINE__);
    }
    // The flag says that the clusters are contiguous and the FAT holds no chain for them, so one
    // run is built without reading the FAT. The last test uses 64 bits because the 32-bit cast
    // before it could wrap to a valid number.
    if ((stream->stream.GeneralSecondaryFlags & kExFatNoFatChain) != 0) {
        if (!IsValidCluster(first) || !IsValidCluster(uint32_t(first + clusters - 1)) ||
            uint64_t(first) + clusters - 1 > uint64_t(m_clusterCount) + 1) {
            MarkFsError();
            return Report(api::kErrInconsistent, __LINE__);
        }
        if (!map->AddEntry(0, first, uint32_t(clusters)))
            return Report(api::kErrNoMemory, __LINE__);
        return api::kOk;
    }
    return LoadRun(first, uint32_t(clusters), map, nullptr);
}

// Counts the clusters of a chain, stopping at `maxCount`; 0 sets no limit, since the count is
// already 1 at the first test. `last` gets the last cluster reached, and both outputs are filled
// as far as the walk came even when it fails.
Result CFileSystemExFat::QueryLengthOfChain(uint32_t firstCluster, uint32_t maxCount,
                                            uint32_t* count, uint32_t* last) {
    if (count != nullptr)
        *count = 0;
    if (!IsValidCluster(firstCluster)) {
        MarkFsError();
        return Report(api::kErrInconsistent, __LINE__);
    }
    exFatBuf* hint = nullptr;
    Result result = api::kOk;
    uint32_t cluster = firstCluster;
    uint32_t n = 0;
    for (;;) {
        ++n;
        if (last != nullptr)
            *last = cluster;
        if (n == maxCount)
            break;
        uint32_t next = 0;
        result = GetFAT(cluster, &next, &hint);
        if (result != api::kOk)
            break;
        if (next >= kChainEnd)
            break;
        // A chain that goes on after as many steps as the heap has clusters must run in a circle.
        // The hint is released before the volume is marked, because marking may flush the FAT
        // cache and free the block.
        if (!IsValidCluster(next) || n >= m_clusterCount) {
            ReleaseFatHint(&hint);
            MarkFsError();
            result = Report(api::kErrInconsistent, __LINE__);
            break;
        }
        cluster = next;
    }
    ReleaseFatHint(&hint);
    if (count != nullptr)
        *count = n;
    return result;
}

// ---- allocation -----------------------------------------------------------

Result CFileSystemExFat::LookForFreeSpace(uint32_t hint, uint32_t count, uint32_t* first,
                                          uint32_t* length, uint32_t flags) {
    if (first != nullptr)
        *first = 0;
    if (length != nullptr)
        *length = 0;
    if (m_bitmap == nullptr || count == 0)
        return Report(api::kErrInvalid, __LINE__);
    if (IsReadOnly())
        return api::kErrReadOnly;
    uint64_t start = 0;
    uint64_t alignment = 1;
    // Cluster numbers start at 2 and bits at 0, hence the offset. Without a hint, requests of at
    // least 1 MiB are aligned to erase blocks; with 32 KiB clusters that means 32 clusters or
    // more. A hint wins over alignment, so that a file can continue right behind its last cluster.
    if (hint != 0) {
        start = hint >= 2 ? hint - 2 : 0;
    } else if (m_clustersPerEraseBlock >= 2 && count >= (0x100000u >> m_clusterShift)) {
        alignment = m_clustersPerEraseBlock;
    }
    if (start >= m_clusterCount)
        start = 0;
    uint64_t bit = 0;
    const uint64_t findFlags = api::kFindMarkUsed | ((flags & 1) != 0 ? api::kFindExact : 0);
    const uint64_t found = m_bitmap->FindFree(count, start, nullptr, &alignment, findFlags, &bit);
    // The search has already marked what it found, so a piece too short for an exact request must
    // be given back, or it would stay used without an owner.
    if (found == 0 || ((flags & 1) != 0 && found < count)) {
        if (found != 0)
            m_bitmap->MarkAsFree(bit, found);
        if (m_pLog != nullptr)
            m_pLog->Trace(kMaskAlloc, 0, "Can not allocate %x cluster(s), free %zx, flags %x",
                          count, size_t(m_bitmap->GetZeros()), flags);
        return api::kErrFormatLimit;
    }
    const uint32_t firstCluster = uint32_t(bit + 2);
    const uint32_t got = uint32_t(found);
    if (m_pLog != nullptr)
        m_pLog->Trace(kMaskAllocated, 0, "Allocated [%x,%x)", firstCluster, firstCluster + got);
    if ((flags & 2) != 0) {
        const Result r =
            m_pDevice->WriteBytes(ClusterOffset(firstCluster), nullptr,
                                  size_t(uint64_t(got) << m_clusterShift), api::kRwZero);
        if (r != api::kOk) {
            m_bitmap->MarkAsFree(bit, found);
            return Report(r, __LINE__);
        }
    }
    m_metaChanged = true;
    if (first != nullptr)
        *first = firstCluster;
    if (length != nullptr)
        *length = got;
    return api::kOk;
}

// Clears the bitmap bits of the clusters mapped at and after `firstVcn`.
static void FreeMappedFrom(CFileSystemExFat* fs, CRunMapperT<uint32_t>* map, uint32_t firstVcn,
                           bool discard) {
    uint64_t index = 0;
    // When `firstVcn` is not mapped, the index still tells where to go on, and only an index past
    // the last run means that there is nothing to free.
    if (!map->LookupIndex(firstVcn, &index) && index >= map->Count())
        return;
    for (; index < map->Count(); ++index) {
        uint32_t virt, phys, length;
        map->GetEntry(index, &virt, &phys, &length);
        if (phys == CRunMapperT<uint32_t>::kHole || length == 0)
            continue;
        // The run starts before `firstVcn`, so its head is kept. Example: VCN 10 maps to cluster
        // 100 for 8 clusters and `firstVcn` is 13; 3 are skipped, and clusters 103 to 107 are
        // freed as bits 101 to 105.
        if (virt < firstVcn) {
            const uint32_t skip = firstVcn - virt;
            if (skip >= length)
                continue;
            phys += skip;
            length -= skip;
        }
        // Only clusters of the heap have bits.
        if (!fs->IsValidCluster(phys) || !fs->IsValidCluster(phys + length - 1))
            continue;
        fs->Bitmap()->MarkAsFree(phys - 2, length);
        if (discard)
            fs->DiscardClusters(phys, length);
    }
}

// Maps at least `count` new clusters from `firstVcn` on, in as many pieces as the free space
// requires. On failure everything mapped from `firstVcn` on is freed and cut from the map, so the
// caller must pass a VCN with nothing mapped at or after it. `first` may already be set when a
// later piece fails.
Result CFileSystemExFat::AllocateClusters(uint32_t firstVcn, uint32_t hint, uint32_t count,
                                          uint32_t extra, CRunMapperT<uint32_t>* map,
                                          uint32_t* first) {
    if (map == nullptr || m_bitmap == nullptr)
        return Report(api::kErrInvalid, __LINE__);
    if (IsReadOnly())
        return api::kErrReadOnly;
    if (count == 0)
        return api::kOk;
    const uint64_t free = m_bitmap->GetZeros();
    if (free < count) {
        if (m_pLog != nullptr)
            m_pLog->Trace(kMaskAlloc, 0, "Failed to allocate %x, free %zx", count, size_t(free));
        return api::kErrFormatLimit;
    }
    uint32_t vcn = firstVcn;
    uint32_t remaining = count;
    bool firstPiece = true;
    for (;;) {
        // `extra` is a wish and not a demand. Example: count 10 and extra 6 ask for 16; a piece of
        // 4 leaves 6, so the next search asks for 12, and a piece of 7 then ends the loop with 11
        // clusters mapped.
        const uint64_t want = std::min<uint64_t>(uint64_t(extra) + remaining, 0xFFFFFFFFu);
        uint32_t cluster = 0, length = 0;
        const Result r = LookForFreeSpace(hint, uint32_t(want), &cluster, &length, 0);
        if (r != api::kOk) {
            Report(r, __LINE__);
            // The bits must be freed before the map is cut, because the map is the only record of
            // which clusters were taken.
            FreeMappedFrom(this, map, firstVcn, false);
            map->Truncate(firstVcn);
            return r;
        }
        if (!map->AddEntry(vcn, cluster, length)) {
            // This piece did not get into the map, so the rollback below cannot see it and it is
            // freed by hand.
            m_bitmap->MarkAsFree(cluster - 2, length);
            FreeMappedFrom(this, map, firstVcn, false);
            map->Truncate(firstVcn);
            return Report(api::kErrNoMemory, __LINE__);
        }
        if (firstPiece && first != nullptr)
            *first = cluster;
        firstPiece = false;
        if (length >= remaining)
            break;
        remaining -= length;
        vcn += length;
        // The hint was meant for the first piece only; the other pieces are searched from the
        // start of the heap.
        hint = 0;
    }
    return api::kOk;
}

// Frees the clusters mapped from `firstVcn` on and cuts the map there. The FAT is not touched: on
// exFAT the bitmap decides which clusters are free, so the caller ends the remaining chain itself,
// for example with StoreRun. `dir` is given when the clusters belong to a directory with its own
// block cache.
void CFileSystemExFat::DeAllocateClusters(CRunMapperT<uint32_t>* map, uint32_t firstVcn,
                                          bool discard, CDirExFat* dir) {
    if (map == nullptr || m_bitmap == nullptr || IsReadOnly())
        return;
    FreeMappedFrom(this, map, firstVcn, discard);
    if (dir != nullptr && m_blockShift != 0) {
        // The directory's blocks over the freed clusters go unwritten.
        const uint64_t fromKey = (uint64_t(firstVcn) << m_clusterShift) >> m_blockShift;
        TreeRoot* tree = &dir->m_cache;
        exFatBuf** link = &tree->root;
        // The list from MakeVine is in key order, so one cut at `link` separates the kept blocks
        // from the dropped ones, and the kept part is still a valid tree.
        for (exFatBuf* node = MakeVine(&tree->root); node != nullptr && node->key < fromKey;
             node = node->right)
            link = &node->right;
        exFatBuf* drop = *link;
        *link = nullptr;
        while (drop != nullptr) {
            exFatBuf* next = drop->right;
            FreeHeader(m_pMemMgr, drop, nullptr);
            --tree->count;
            drop = next;
        }
        if (dir->m_spare != nullptr) {
            m_pMemMgr->Free(dir->m_spare);
            dir->m_spare = nullptr;
        }
    }
    map->Truncate(firstVcn);
    m_metaChanged = true;
}

// Frees the clusters of a stream straight from its directory entry, without a map. It is limited
// by the size in the entry and does not look for the end mark. If the chain breaks midway, the
// clusters passed up to there stay freed and the error is returned.
Result CFileSystemExFat::DeAllocateChain(const exFatDirEntry* stream) {
    if (stream == nullptr || m_bitmap == nullptr)
        return api::kErrInvalid;
    const uint64_t size = stream->stream.DataLength;
    if (size == 0)
        return api::kOk;
    if (IsReadOnly())
        return api::kErrReadOnly;
    const uint8_t flags = stream->stream.GeneralSecondaryFlags;
    // Without this flag the entry cannot own clusters, so a size other than 0 contradicts it and
    // its first cluster must not be used.
    if ((flags & kExFatAllocationPossible) == 0) {
        MarkFsError();
        return Report(api::kErrInconsistent, __LINE__);
    }
    const uint64_t clusters = (size - 1) / m_clusterSize + 1;
    uint32_t cluster = stream->stream.FirstCluster;
    if (clusters > m_clusterCount) {
        MarkFsError();
        return Report(api::kErrInconsistent, __LINE__);
    }
    const uint32_t n = uint32_t(clusters);
    m_metaChanged = true;
    if ((flags & kExFatNoFatChain) != 0) {
        if (!IsValidCluster(cluster) || uint64_t(cluster) + n - 1 > uint64_t(m_clusterCount) + 1) {
            MarkFsError();
            return Report(api::kErrInconsistent, __LINE__);
        }
        m_bitmap->MarkAsFree(cluster - 2, n);
        DiscardClusters(cluster, n);
        return api::kOk;
    }
    uint32_t runStart = 0, runLength = 0;
    // Frees the run collected so far with one bitmap call and one discard. The chain 5, 6, 7, 20
    // gives two runs: 5 to 7 when 20 arrives, and 20 after the loop. A run length of 0 makes a
    // second call harmless.
    auto close = [&]() {
        if (runLength != 0) {
            m_bitmap->MarkAsFree(runStart - 2, runLength);
            DiscardClusters(runStart, runLength);
        }
        runLength = 0;
    };
    exFatBuf* hint = nullptr;
    Result result = api::kOk;
    for (uint32_t i = 0; i < n; ++i) {
        if (!IsValidCluster(cluster)) {
            close();
            ReleaseFatHint(&hint);
            MarkFsError();
            result = Report(api::kErrInconsistent, __LINE__);
            break;
        }
        if (runLength != 0 && cluster == runStart + runLength) {
            ++runLength;
        } else {
            close();
            runStart = cluster;
            runLength = 1;
        }
        // The entry after the last cluster is not needed, so `n` clusters take `n - 1` FAT reads.
        if (i + 1 == n)
            break;
        uint32_t next = 0;
        const Result r = GetFAT(cluster, &next, &hint);
        if (r != api::kOk) {
            close();
            result = Report(r, __LINE__);
            break;
        }
        cluster = next;
    }
    close();
    ReleaseFatHint(&hint);
    return result;
}

// Tells the device that the clusters hold no data any more. This is only a hint, so errors are not
// passed on, and a device that does not support it is not asked again.
void CFileSystemExFat::DiscardClusters(uint32_t first, uint32_t count) {
    if ((m_state & (kNoDiscard | kReadOnly)) != 0 || m_pDevice == nullptr || count == 0)
        return;
    const Result r =
        m_pDevice->DiscardRange(ClusterOffset(first), uint64_t(count) << m_clusterShift);
    if (r == api::kErrNotSupported)
        m_state |= kNoDiscard;
}

// ---- transfers ------------------------------------------------------------

Result CFileSystemExFat::ReadWriteRun(CRunMapperT<uint32_t>* map, void* reserved, uint64_t offset,
                                      uint64_t count, void* buffer, RW_CMD cmd, uint64_t* done) {
    (void)reserved;
    if (done != nullptr)
        *done = 0;
    if (count == 0)
        return api::kOk;
    if (map == nullptr || m_pDevice == nullptr)
        return Report(api::kErrInvalid, __LINE__);
    if (cmd == RW_WRITE && IsReadOnly())
        return api::kErrReadOnly;
    const uint64_t mask = uint64_t(m_clusterSize) - 1;
    if ((offset >> m_clusterShift) > 0xFFFFFFFFu)
        return Report(api::kErrInvalid, __LINE__);
    uint32_t vcn = uint32_t(offset >> m_clusterShift);
    uint32_t phys = 0, length = 0;
    uint64_t index = 0;
    uint32_t virt = 0;
    // Gives the cluster that `vcn` maps to and the rest of its run, not the run's start. That is
    // why `vcn + length` below is the VCN where the next run has to begin.
    if (!map->LookupEntry(vcn, &phys, &length, &index, &virt))
        return Report(api::kErrInvalid, __LINE__);
    uint64_t within = offset & mask;
    auto* bytes = static_cast<uint8_t*>(buffer);
    for (;;) {
        if (phys == CRunMapperT<uint32_t>::kHole || length == 0 || !IsValidCluster(phys) ||
            !IsValidCluster(phys + length - 1)) {
            MarkFsError();
            return Report(api::kErrInconsistent, __LINE__);
        }
        // Only the first run can start inside a cluster. With 32 KiB clusters, an offset of 0x9000
        // gives VCN 1 and `within` 0x1000; if 2 clusters are left in the run, 0xF000 bytes are
        // available.
        const uint64_t avail = (uint64_t(length) << m_clusterShift) - within;
        const uint64_t n = std::min(avail, count);
        const uint64_t at = ClusterOffset(phys) + within;
        Result r;
        if (cmd == RW_WRITE)
            r = m_pDevice->WriteBytes(at, bytes, size_t(n), bytes == nullptr ? api::kRwZero : 0);
        else
            r = m_pDevice->ReadBytes(at, bytes, size_t(n), 0);
        if (r != api::kOk)
            return Report(r, __LINE__);
        if (bytes != nullptr)
            bytes += n;
        count -= n;
        if (done != nullptr)
            *done += n;
        if (count == 0)
            return api::kOk;
        const uint32_t end = vcn + length;
        uint32_t nextVirt;
        if (!map->GetEntry(++index, &nextVirt, &phys, &length) || length == 0 || nextVirt != end) {
            MarkFsError();
            return Report(api::kErrInconsistent, __LINE__);
        }
        vcn = nextVirt;
        within = 0;
    }
}

Result CFileSystemExFat::ReadWriteClusters(uint32_t first, uint32_t count, void* buffer,
                                           RW_CMD cmd) {
    if (count == 0)
        return api::kOk;
    // Both ends are checked, and the last test catches a count so large that the sum wraps round
    // to a small, valid cluster number.
    if (!IsValidCluster(first) || !IsValidCluster(first + count - 1) || first + count - 1 < first) {
        MarkFsError();
        return Report(api::kErrInconsistent, __LINE__);
    }
    // Turns the cluster number into a sector: the heap starts at m_clusterHeapOffset, which is in
    // sectors, and cluster 2 is its first cluster.
    const uint64_t sector = m_clusterHeapOffset + (uint64_t(first - 2) << m_sectorsPerClusterShift);
    const uint64_t sectors = uint64_t(count) << m_sectorsPerClusterShift;
    if (sectors > 0xFFFFFFFFu)
        return Report(api::kErrInvalid, __LINE__);
    return ReadWriteSectors(sector, uint32_t(sectors), buffer, cmd, 0);
}

Result CFileSystemExFat::ReadWriteSectors(uint64_t first, uint32_t count, void* buffer, RW_CMD cmd,
                                          uint32_t writeFlags) {
    if (count == 0)
        return api::kOk;
    if (m_pDevice == nullptr)
        return Report(api::kErrInvalid, __LINE__);
    const uint64_t at = first * m_sectorSize;
    const size_t bytes = size_t(uint64_t(count) * m_sectorSize);
    Result r;
    if (cmd == RW_WRITE) {
        // A write on a read-only volume is skipped and counts as success here, whereas
        // ReadWriteRun returns kErrReadOnly. A caller that must know has to check beforehand.
        if (IsReadOnly())
            return api::kOk;
        r = m_pDevice->WriteBytes(at, buffer, bytes,
                                  writeFlags | (buffer == nullptr ? api::kRwZero : 0));
    } else {
        if (buffer == nullptr)
            return Report(api::kErrInvalid, __LINE__);
        r = m_pDevice->ReadBytes(at, buffer, bytes, 0);
    }
    return r != api::kOk ? Report(r, __LINE__) : api::kOk;
}

// Works in two ways. Without a map it zeroes the one cluster `firstCluster` and ignores `offset`.
// With a map it zeroes from `offset` to the end of the last mapped run, which may lie beyond the
// size of the file, and ignores `firstCluster`.
Result CFileSystemExFat::Zero(CRunMapperT<uint32_t>* map, uint64_t offset, uint32_t firstCluster) {
    if (m_pDevice == nullptr)
        return Report(api::kErrInvalid, __LINE__);
    if (IsReadOnly())
        return api::kErrReadOnly;
    if (map == nullptr) {
        if (!IsValidCluster(firstCluster)) {
            MarkFsError();
            return Report(api::kErrInconsistent, __LINE__);
        }
        const Result r = m_pDevice->WriteBytes(ClusterOffset(firstCluster), nullptr, m_clusterSize,
                                               api::kRwZero);
        return r != api::kOk ? Report(r, __LINE__) : api::kOk;
    }
    if ((offset >> m_clusterShift) > 0xFFFFFFFFu)
        return Report(api::kErrInvalid, __LINE__);
    uint64_t index = 0;
    uint32_t phys = 0, length = 0;
    if (!map->LookupEntry(uint32_t(offset >> m_clusterShift), &phys, &length, &index))
        return Report(api::kErrInvalid, __LINE__);
    uint64_t within = offset & (uint64_t(m_clusterSize) - 1);
    for (;;) {
        // Holes have no clusters on the device, so they are passed over, unlike in ReadWriteRun,
        // where a hole is an error.
        if (phys != CRunMapperT<uint32_t>::kHole && length != 0) {
            if (!IsValidCluster(phys) || !IsValidCluster(phys + length - 1)) {
                MarkFsError();
                return Report(api::kErrInconsistent, __LINE__);
            }
            const uint64_t n = (uint64_t(length) << m_clusterShift) - within;
            const Result r = m_pDevice->WriteBytes(ClusterOffset(phys) + within, nullptr, size_t(n),
                                                   api::kRwZero);
            if (r != api::kOk)
                return Report(r, __LINE__);
        }
        // Later runs are zeroed from their first byte.
        within = 0;
        if (!map->GetEntry(++index, nullptr, &phys, &length))
            return api::kOk;
    }
}

// ---- volume state ---------------------------------------------------------

void CFileSystemExFat::MarkFsError() {
    if ((m_state & kDirty) != 0)
        return;
    // The flag is kept in memory even when the volume cannot be written; the kDirty state below
    // then stays unset.
    m_volumeFlags |= kExFatVolumeDirty;
    if (IsReadOnly() || m_pDevice == nullptr || m_pDevice->IsReadOnly())
        return;
    // Set before the boot region is written, so a further error during that write returns at the
    // top and does not start a second update.
    m_state |= kDirty;
    if (m_pLog != nullptr)
        m_pLog->Trace(kMaskDirty, 0, "Mark fs dirty");
    UpdateBootFlags();
}

// Writes the FAT first and the bitmap after it. A failure in one part does not stop the other, and
// the first error is returned. All FAT blocks are freed on the way, so no header from m_fatCache
// survives this call.
Result CFileSystemExFat::FlushFsMeta() {
    Result result = api::kOk;
    if (m_fatCache.count != 0) {
        if (m_pLog != nullptr)
            m_pLog->Trace(kMaskFlush, 0, "Write FAT");
        FlushContext ctx{this, true, true, true, 0, api::kOk};
        splay_foreach_helper_ex(&m_fatCache, &ctx);
        result = ctx.result;
        // The device is flushed only if the walk found changed FAT blocks; an empty or unchanged
        // cache costs nothing.
        if (ctx.handled != 0 && !IsReadOnly() && m_pDevice != nullptr) {
            const Result r = m_pDevice->Flush(kExFatWriteThrough);
            if (r != api::kOk && result == api::kOk)
                result = Report(r, __LINE__);
        }
    }
    if (m_bitmap != nullptr && m_bitmap->IsDirty() && !IsReadOnly()) {
        static const api::bitmap_operations ops = {exFatRwBitmapRead, exFatRwBitmapWrite};
        // The bitmap object calls the two functions below for its transfers, with this volume as
        // their context.
        const int32_t r = m_bitmap->Write(&ops, this);
        if (r != 0 && result == api::kOk)
            result = Report(r, __LINE__);
    }
    return result;
}

// Reads a piece of the allocation bitmap through the runs of the bitmap's own clusters; `offset`
// counts bytes from the bitmap's start.
int32_t exFatRwBitmapRead(void* context, uint64_t& offset, size_t count, void* dst) {
    auto* fs = static_cast<CFileSystemExFat*>(context);
    if (fs == nullptr || fs->m_bitmapRuns == nullptr)
        return api::kErrInvalid;
    const Result r =
        fs->ReadWriteRun(fs->m_bitmapRuns, nullptr, offset, count, dst, RW_READ, nullptr);
    // The device's copy lacks the sieve marks, because exFatRwBitmapWrite keeps them out, so the
    // data read passes through MaskSieveMarks as well, with true here where the write passes
    // false.
    if (r == api::kOk && fs->HasSieveMarks())
        fs->MaskSieveMarks(offset, count, static_cast<uint8_t*>(dst), true);
    return r;
}

int32_t exFatRwBitmapWrite(void* context, uint64_t& offset, size_t count, const void* src) {
    auto* fs = static_cast<CFileSystemExFat*>(context);
    if (fs == nullptr || fs->m_bitmapRuns == nullptr)
        return api::kErrInvalid;
    if (fs->IsReadOnly())
        return api::kErrReadOnly;
    if (fs->HasSieveMarks()) {
        // Clusters a sieve took without a file stay marked in memory only.
        auto* copy = static_cast<uint8_t*>(fs->MemMgr()->Malloc(count, 0u));
        if (copy == nullptr)
            return api::kErrNoMemory;
        // The masking works on a copy, since `src` is the caller's constant data and must keep the
        // marks.
        std::memcpy(copy, src, count);
        fs->MaskSieveMarks(offset, count, copy, false);
        const Result r =
            fs->ReadWriteRun(fs->m_bitmapRuns, nullptr, offset, count, copy, RW_WRITE, nullptr);
        fs->MemMgr()->Free(copy);
        return r;
    }
    // The cast is needed because ReadWriteRun has one buffer parameter for both directions; with
    // RW_WRITE it only hands the buffer to WriteBytes.
    return fs->ReadWriteRun(fs->m_bitmapRuns, nullptr, offset, count, const_cast<void*>(src),
                            RW_WRITE, nullptr);
}

}  // namespace VOZD
