// A shared, counted cache of inodes held beside a libext2fs volume handle,
// and the run-based block mapping and file transfers built over the library.
// Every inode our objects touch lives in the cache; the library's own inode
// reads see the cached bytes and its inode writes are copied into the
// entries, so both views stay in step.
#pragma once

#include <ext2fs/ext2fs.h>

#include <cstddef>
#include <cstdint>

#include "core/api/log.h"

namespace VOZD::ExtFS {

// One cached inode. The inode bytes (the on-disk inode size) follow.
struct InodeEntry {
    uint32_t refs;
    uint8_t dirty;
    // Its last name was removed here: the last release deletes it. An
    // inode read from disk with no links is never deleted a second time.
    uint8_t unlinked;
    // The library file open on this inode, kept in step when we write the
    // entry; null when none.
    ext2_file_t file;
    // The bytes as stored, inode size of them.
    uint8_t* bytes;

    ext2_inode* inode() { return reinterpret_cast<ext2_inode*>(bytes); }
};

class InodeCache {
public:
    // Makes the cache of `fs` (kept in fs->priv_data) and binds the
    // library's inode hooks to it; null when memory runs out.
    static InodeCache* alloc(ext2_filsys fs, api::IBaseLog* log);
    // The cache of a volume handle, null when it has none.
    static InodeCache* Of(ext2_filsys fs);

    // The entry with one more reference, read on a miss; null for an
    // inode number out of range, a failed read or no memory.
    InodeEntry* handler(ext2_ino_t ino);
    // Drops one reference; at the last one an unlinked inode is deleted
    // (blocks, attribute block, bitmaps) and a dirty entry written. A
    // failed write keeps the entry and its reference.
    errcode_t release(ext2_ino_t ino);
    // Writes a cached inode and clears its dirty flag.
    errcode_t flush(ext2_ino_t ino);
    void setDirty(ext2_ino_t ino);
    // An entry for a freshly allocated inode: zeroed, dirty, its times the
    // volume's current time.
    InodeEntry* newInode(ext2_ino_t ino);
    // Frees every entry without writing it, then the cache.
    void free();

    InodeEntry* find(ext2_ino_t ino) const;
    uint32_t inodeSize() const { return m_inodeSize; }
    uint32_t count() const { return m_count; }
    ext2_filsys volume() const { return m_fs; }

private:
    struct Slot {
        ext2_ino_t ino;
        InodeEntry* entry;
    };

    InodeCache() = default;
    int addNode(ext2_ino_t ino);
    void removeSlot(int index);
    int indexOf(ext2_ino_t ino) const;
    errcode_t readInode(ext2_ino_t ino, void* destination);
    errcode_t writeInode(ext2_ino_t ino, const void* source, bool fresh);
    errcode_t deleteInode(ext2_ino_t ino, InodeEntry* entry);

    static errcode_t ReadHook(ext2_filsys fs, ext2_ino_t ino, ext2_inode* inode);
    static errcode_t WriteHook(ext2_filsys fs, ext2_ino_t ino, ext2_inode* inode);

    uint32_t m_users = 1;
    api::IBaseLog* m_log = nullptr;
    ext2_filsys m_fs = nullptr;
    uint32_t m_inodeSize = 128;
    Slot* m_table = nullptr;
    uint32_t m_capacity = 0;
    uint32_t m_count = 0;
    bool m_writing = false;  // our own write is under way
};

// A counted reference to one cached inode.
struct inode_ptr {
    ext2_filsys fs = nullptr;
    InodeEntry* entry = nullptr;
    ext2_ino_t ino = 0;

    ext2_inode* get() const { return entry != nullptr ? entry->inode() : nullptr; }
    // Takes a reference to `number`; false when it cannot be cached.
    bool take(ext2_filsys volume, ext2_ino_t number);
    // Gives the reference back (0 when none was held).
    errcode_t reset();
};

// The physical block of logical block `lblk` (0 for a hole) and how many
// following logical blocks, at most `count`, continue the same state. With
// allocate, a hole is filled first (goal as the library's allocator takes
// it) and *allocated is set.
errcode_t ext2fs_inode_iterate(ext2_filsys fs, ext2_ino_t ino, ext2_inode* inode,
                               ext2_extent_handle_t handle, bool allocate, blk64_t lblk,
                               blk64_t count, blk64_t goal, blk64_t* pblk, blk64_t* run,
                               bool* allocated);

// Reads at the file position by runs; holes read as zeros; the position
// advances. *got tells what was read even when an error is returned.
errcode_t ext2fs_file_read_ex(ext2_file_t file, void* buffer, uint64_t count, uint64_t* got);
// Writes at the file position, allocating; the size is not changed here.
errcode_t ext2fs_file_write_ex(ext2_file_t file, const void* data, uint64_t count,
                               uint64_t* written);

// Loads the bitmaps when needed; copies (blocks + 7) / 8 bytes of the block
// bitmap into `destination` when given (groups never initialised read as
// free) and reports its first and last bit. False when it cannot be loaded.
bool get_block_bitmap(ext2_filsys fs, uint8_t* destination, uint64_t* firstBit, uint64_t* lastBit);

}  // namespace VOZD::ExtFS
