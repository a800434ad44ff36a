// The cursor over one ext directory's blocks: name lookup, listing, adding
// and removing entries, for linear directories and for those with a hash
// index. It reaches the directory only through IExtDirStore, so that the
// same code runs over an inode of the driver and over plain blocks.
//
// Index changes keep every name reachable at each block write: new leaves
// and index nodes are appended at the directory's end and written before
// the index block that points to them, so a cut in between leaves at worst
// a name twice or a block the index does not reach, which the checker
// rebuilds.
#pragma once

#include <cstdint>

#include "core/api/log.h"
#include "core/api/memory.h"
#include "core/api/result.h"

namespace VOZD::ExtFS2 {

using api::Result;

// Volume facts the cursor needs.
struct ExtDirVolume {
    uint32_t blockSize = 0;
    bool metadataCsum = false;
    bool dirIndex = false;      // dir_index feature: new indexes may be made
    bool unsignedHash = false;  // s_flags unsigned-hash
    bool fileType = true;       // entries carry the file type
    uint8_t defHashVersion = 1;
    uint32_t hashSeed[4] = {};
};

// The directory's data as whole blocks.
class IExtDirStore {
public:
    virtual Result ReadDirBlock(uint64_t index, uint8_t* buffer) = 0;
    // Writing at the block count appends a block.
    virtual Result WriteDirBlock(uint64_t index, const uint8_t* buffer) = 0;
    virtual uint64_t DirBlockCount() const = 0;
    virtual uint32_t DirInodeNumber() const = 0;
    virtual uint32_t DirChecksumSeed() const = 0;
    // The inode's INDEX flag.
    virtual bool DirIndexed() const = 0;
    virtual void SetDirIndexed() = 0;
    virtual api::IBaseLog* DirLog() const = 0;

protected:
    ~IExtDirStore() = default;
};

struct ExtDirEntry {
    uint32_t inode;
    uint8_t fileType;
    uint8_t nameLength;
    char name[256];
    // Byte position of the entry in the directory.
    uint64_t position;
};

class CExtDirCursor {
public:
    explicit CExtDirCursor(api::IBaseMemoryManager* mm) : m_pMM(mm) {}
    ~CExtDirCursor();
    CExtDirCursor(const CExtDirCursor&) = delete;
    CExtDirCursor& operator=(const CExtDirCursor&) = delete;

    // Binds the cursor to a directory and rewinds it.
    Result Attach(const ExtDirVolume& volume, IExtDirStore* store);

    // Listing: every used entry in block order from the position, "." and
    // ".." included. kErrExists with an entry, kErrNotFound at the end.
    Result Next(ExtDirEntry* entry);
    uint64_t GetPosition() const { return m_position; }
    void SetPosition(uint64_t position) { m_position = position; }

    // kErrExists with the entry, kErrNotFound.
    Result Lookup(const char* name, uint32_t length, ExtDirEntry* entry);
    // kErrExists when the name is there.
    Result Add(const char* name, uint32_t length, uint32_t inode, uint8_t fileType);
    // kErrNotFound when the name is not there; `removed` gets the entry.
    Result Remove(const char* name, uint32_t length, ExtDirEntry* removed);
    // Points ".." of this directory at `parent`.
    Result SetParent(uint32_t parent);
    // The inode ".." names.
    Result GetParent(uint32_t* parent);
    // Writes the first block of a new directory ("." and "..").
    Result InitNewDir(uint32_t self, uint32_t parent);

    // Whether lookups go through a usable hash index.
    bool IsHTree();
    // The hash and minor hash of a name with this directory's version.
    Result HashName(const char* name, uint32_t length, uint32_t* hash, uint32_t* minor) const;

private:
    // A name's place in one block.
    struct Slot {
        uint64_t block;
        uint32_t offset;
        uint32_t prev;  // offset of the entry before, or ~0
    };
    // One collected entry of a block being split or indexed.
    struct Collected {
        uint32_t hash;
        uint32_t minor;
        uint32_t offset;  // of its copy in the collection buffer
    };
    struct Probe {
        uint32_t levels;
        uint32_t rootAt;
        uint32_t rootCount;
        uint32_t nodeAt;
        uint32_t nodeCount;
        uint32_t nodeBlock;
        uint32_t leaf;
    };

    Result LogError(Result code, int line, const char* text = nullptr) const;
    Result Buffers();
    Result Read(uint64_t index, uint8_t* buffer);
    Result WriteLeaf(uint64_t index, uint8_t* buffer);
    Result WriteIndex(uint64_t index, uint8_t* buffer, uint32_t countOffset);
    uint32_t Usable() const;

    // Walks the entries of the block in `m_pBlock` from `offset`: kErrExists
    // at a used entry matching the name (all with a null name), 0 at the
    // block's end, kErrInconsistent on a bad record. `freeAt` (when given
    // and still ~0) receives the first place where `need` bytes fit.
    Result ScanBlock(uint64_t block, uint32_t* offset, const char* name, uint32_t length,
                     uint32_t need, uint32_t* freeAt, uint32_t* prev);
    Result FindLinear(const char* name, uint32_t length, uint32_t need, Slot* found, Slot* free);

    // Index root and nodes.
    Result LoadRoot();
    bool NodeValid(const uint8_t* node) const;
    Result ProbeHash(uint32_t hash, Probe* probe);
    // The next leaf of a lookup of `hash` across a collision; false at none.
    Result NextLeaf(uint32_t hash, Probe* probe, bool* more);
    Result FindHashed(const char* name, uint32_t length, uint32_t need, Slot* found, Slot* free,
                      Probe* probe);
    Result Find(const char* name, uint32_t length, uint32_t need, Slot* found, Slot* free,
                Probe* probe, bool* hashed);

    Result PlaceEntry(const Slot& free, const char* name, uint32_t length, uint32_t inode,
                      uint8_t fileType);
    Result AppendLinear(const char* name, uint32_t length, uint32_t inode, uint8_t fileType);
    Result DeleteAt(const Slot& slot);

    // The used entries of `block` other than "." and "..", sorted.
    Result CollectHashSet(const uint8_t* block, uint32_t* count);
    // Fills `out` with collected entries [from, to) as a leaf.
    void WriteEntries(uint8_t* out, uint32_t from, uint32_t to) const;
    // The split point of the collected entries and whether it cuts a hash.
    uint32_t SplitPoint(uint32_t count, bool* continued) const;
    Result ConvertToHTree();
    Result SplitDirBlock(const Probe& probe);
    Result ConvertToHTree2();
    Result SplitHashTable(const Probe& probe);
    // Inserts (hash, block) after entry `at` of an index block.
    static void InsertDxEntry(uint8_t* index, uint32_t countOffset, uint32_t at, uint32_t hash,
                              uint32_t block);

    api::IBaseMemoryManager* m_pMM;
    ExtDirVolume m_vol;
    IExtDirStore* m_pStore = nullptr;
    uint32_t m_bs = 0;
    uint64_t m_position = 0;

    uint8_t* m_pBlock = nullptr;  // the block scans walk
    uint64_t m_loaded = ~uint64_t{0};
    uint8_t* m_pRoot = nullptr;
    uint8_t* m_pNode = nullptr;
    uint8_t* m_pSpare = nullptr;
    uint8_t* m_pCopies = nullptr;  // collected entry copies, one block's worth
    Collected* m_pSet = nullptr;
    uint32_t m_setCapacity = 0;

    // Index state of the last LoadRoot: 0 linear, 1 indexed, -1 flagged but
    // unusable (lookups then read every block, changes are refused).
    int m_index = 0;
    uint32_t m_hashVersion = 0;
};

}  // namespace VOZD::ExtFS2
