// The inode cache beside a libext2fs volume handle and the run routines.
// Inodes are read and written through the library (so that inode checksums
// are verified and kept); the library's hooks serve it our cached bytes and
// copy its own writes into our entries.
#include "vozd/src/ext2fs/ext_icache.h"

#include <cstdlib>
#include <cstring>
#include <ctime>
#include <new>
#include <vector>

namespace VOZD::ExtFS {

namespace {

constexpr uint32_t kCacheMagic = 0x45584943;  // tells our cache in priv_data

// Sits in fs->priv_data, a field the library leaves to its user. The magic lets Of check that the
// pointer there is ours before it follows it. InodeCache::free releases the holder with std::free,
// so it must come from calloc.
struct CacheHolder {
    uint32_t magic;
    InodeCache* cache;
};

// A non-zero fs->now replaces the system clock, so every stamp made here follows the time set on
// the handle. The value is cut to 32 bits to fit the inode's time fields.
uint32_t NowOf(ext2_filsys fs) {
    return fs->now != 0 ? uint32_t(fs->now) : uint32_t(::time(nullptr));
}

// One block holds the struct and, right behind it, the inode bytes, so a single std::free releases
// both. calloc leaves the flags and the file pointer zero; the one reference belongs to the
// caller.
InodeEntry* NewEntry(uint32_t size) {
    auto* e = static_cast<InodeEntry*>(std::calloc(1, sizeof(InodeEntry) + size));
    if (e != nullptr) {
        e->bytes = reinterpret_cast<uint8_t*>(e + 1);
        e->refs = 1;
    }
    return e;
}

// A symbolic link that keeps its target in data blocks.
bool SlowSymlink(ext2_filsys fs, const ext2_inode* inode) {
    // With an attribute block, i_blocks is non-zero even for a link stored in the inode, so the
    // size must decide. i_block holds 60 bytes, so a longer target cannot fit there. A 5-byte
    // target kept inline would put its last byte into i_block[1]; a zero there therefore means
    // block numbers.
    if (ext2fs_file_acl_block(fs, inode) != 0) {
        return EXT2_I_SIZE(inode) >= 60 || (EXT2_I_SIZE(inode) > 4 && inode->i_block[1] == 0);
    }
    // Without an attribute block, whatever blocks are counted can only belong to the target.
    return inode->i_blocks != 0;
}

}  // namespace

InodeCache* InodeCache::alloc(ext2_filsys fs, api::IBaseLog* log) {
    if (fs == nullptr || fs->super == nullptr) {
        return nullptr;
    }
    auto* holder = static_cast<CacheHolder*>(std::calloc(1, sizeof(CacheHolder)));
    auto* cache = new (std::nothrow) InodeCache();
    // Either allocation may have failed alone; free and delete both accept null, so one path
    // cleans up for both. The handle has not been touched yet.
    if (holder == nullptr || cache == nullptr) {
        std::free(holder);
        delete cache;
        return nullptr;
    }
    cache->m_log = log;
    cache->m_fs = fs;
    // Revision 0 volumes have a fixed inode size of 128 bytes; later ones give it in the
    // superblock. This size fixes the length of every entry and of each full read and write.
    cache->m_inodeSize = fs->super->s_rev_level != 0 ? EXT2_INODE_SIZE(fs->super) : 128;
    holder->magic = kCacheMagic;
    holder->cache = cache;
    // The hooks receive only the volume handle and find the cache through this pointer, so the
    // holder is filled and stored before they are bound.
    fs->priv_data = holder;
    fs->read_inode = ReadHook;
    fs->write_inode = WriteHook;
    if (log != nullptr) {
        log->Trace(api::kLogTrace, 4, "InodeCache::alloc isize=%u", cache->m_inodeSize);
    }
    return cache;
}

InodeCache* InodeCache::Of(ext2_filsys fs) {
    if (fs == nullptr || fs->priv_data == nullptr) {
        return nullptr;
    }
    auto* holder = static_cast<CacheHolder*>(fs->priv_data);
    return holder->magic == kCacheMagic ? holder->cache : nullptr;
}

// A linear scan in no particular order. The index holds only until the next removeSlot, which may
// move another inode into it.
int InodeCache::indexOf(ext2_ino_t ino) const {
    for (uint32_t i = 0; i < m_count; ++i) {
        if (m_table[i].ino == ino) {
            return int(i);
        }
    }
    return -1;
}

InodeEntry* InodeCache::find(ext2_ino_t ino) const {
    const int i = indexOf(ino);
    return i < 0 ? nullptr : m_table[i].entry;
}

// Appends a slot with a null entry and returns its index, or -1 with the old table intact when
// memory runs out. Duplicates are not checked: callers look the number up first, and must then set
// the entry themselves. The table grows by 8 slots, so the ninth inode moves it and pointers to
// slots do not survive; pointers to entries do.
int InodeCache::addNode(ext2_ino_t ino) {
    if (m_count == m_capacity) {
        auto* grown = static_cast<Slot*>(std::calloc(m_capacity + 8, sizeof(Slot)));
        if (grown == nullptr) {
            return -1;
        }
        if (m_count != 0) {
            std::memcpy(grown, m_table, m_count * sizeof(Slot));
        }
        std::free(m_table);
        m_table = grown;
        m_capacity += 8;
    }
    m_table[m_count].ino = ino;
    m_table[m_count].entry = nullptr;
    return int(m_count++);
}

// Moves the last slot into the gap, so the order of the table changes. With slots A, B, C,
// removing index 0 leaves C, B. The entry itself is not freed here.
void InodeCache::removeSlot(int index) {
    m_table[index] = m_table[m_count - 1];
    --m_count;
}

errcode_t InodeCache::readInode(ext2_ino_t ino, void* destination) {
    if (m_fs->magic != EXT2_ET_MAGIC_EXT2FS_FILSYS) {
        return EXT2_ET_MAGIC_EXT2FS_FILSYS;
    }
    // Asks for the full inode size, so that the fields past the first 128 bytes are loaded too.
    // The destination must have room for m_inodeSize bytes.
    return ext2fs_read_inode_full(m_fs, ino, static_cast<ext2_inode*>(destination),
                                  int(m_inodeSize));
}

errcode_t InodeCache::writeInode(ext2_ino_t ino, const void* source, bool fresh) {
    if (m_fs->magic != EXT2_ET_MAGIC_EXT2FS_FILSYS) {
        return EXT2_ET_MAGIC_EXT2FS_FILSYS;
    }
    if ((m_fs->flags & EXT2_FLAG_RW) == 0) {
        return EXT2_ET_RO_FILSYS;
    }
    // Inode numbers start at 1, so s_inodes_count itself is still a valid number.
    if (ino == 0 || ino > m_fs->super->s_inodes_count) {
        return EXT2_ET_BAD_INODE_NUM;
    }
    (void)fresh;
    // WriteHook runs inside this call and stands aside while the flag is set. Otherwise it would
    // copy the entry onto itself and clear its dirty flag before the write is known to have
    // succeeded.
    m_writing = true;
    const errcode_t rc = ext2fs_write_inode_full(
        m_fs, ino, static_cast<ext2_inode*>(const_cast<void*>(source)), int(m_inodeSize));
    m_writing = false;
    return rc;
}

InodeEntry* InodeCache::handler(ext2_ino_t ino) {
    if (ino == 0 || ino > m_fs->super->s_inodes_count) {
        if (m_log != nullptr) {
            m_log->Trace(api::kLogError, 4, "assertion InodeCache::handler=%d out of limits",
                         int(ino));
        }
        return nullptr;
    }
    // A hit returns the same entry to each holder, so a change made through one is seen by all.
    // Each successful call needs its own release.
    if (InodeEntry* hit = find(ino)) {
        ++hit->refs;
        return hit;
    }
    InodeEntry* e = NewEntry(m_inodeSize);
    if (e == nullptr) {
        return nullptr;
    }
    // Read before the slot exists, so the library's read hook does not
    // serve the empty entry back.
    if (readInode(ino, e->bytes) != 0) {
        std::free(e);
        return nullptr;
    }
    const int slot = addNode(ino);
    if (slot < 0) {
        std::free(e);
        return nullptr;
    }
    m_table[slot].entry = e;
    return e;
}

// Does not read the disk, as the old contents are to be discarded. An inode already cached keeps
// its entry, with one more reference, because other holders may have pointers to it; its bytes are
// then cleared in place.
InodeEntry* InodeCache::newInode(ext2_ino_t ino) {
    if (ino == 0 || ino > m_fs->super->s_inodes_count) {
        return nullptr;
    }
    InodeEntry* e = find(ino);
    if (e != nullptr) {
        ++e->refs;
    } else {
        e = NewEntry(m_inodeSize);
        if (e == nullptr) {
            return nullptr;
        }
        const int slot = addNode(ino);
        if (slot < 0) {
            std::free(e);
            return nullptr;
        }
        m_table[slot].entry = e;
    }
    std::memset(e->bytes, 0, m_inodeSize);
    e->dirty = 1;
    ext2_inode* inode = e->inode();
    const uint32_t now = NowOf(m_fs);
    inode->i_atime = inode->i_ctime = inode->i_mtime = now;
    // Only inodes larger than 128 bytes have an extra area, and i_extra_isize tells how much of it
    // is in use.
    if (m_inodeSize > EXT2_GOOD_OLD_INODE_SIZE) {
        auto* large = reinterpret_cast<ext2_inode_large*>(e->bytes);
        const uint32_t extra = sizeof(ext2_inode_large) - EXT2_GOOD_OLD_INODE_SIZE;
        // Takes the smaller of the room on disk and the fields the library's struct knows. With
        // 256-byte inodes and a struct of 160 bytes, 128 bytes are available, 32 are known, and 32
        // is stored.
        large->i_extra_isize = uint16_t(m_inodeSize - EXT2_GOOD_OLD_INODE_SIZE >= extra
                                            ? extra
                                            : m_inodeSize - EXT2_GOOD_OLD_INODE_SIZE);
        // i_crtime lies in the extra area and counts as present only when i_extra_isize reaches
        // past it.
        if (large->i_extra_isize >= 28) {
            large->i_crtime = now;
        }
    }
    return e;
}

// Writes whether or not the entry is dirty and leaves the references alone. After a failed write
// the dirty flag stays as it was, so a later release can try again.
errcode_t InodeCache::flush(ext2_ino_t ino) {
    InodeEntry* e = find(ino);
    if (e == nullptr) {
        return EXT2_ET_BAD_INODE_NUM;
    }
    const errcode_t rc = writeInode(ino, e->bytes, false);
    if (rc == 0) {
        e->dirty = 0;
        // An open library file works on its own copy: keep it in step.
        if (e->file != nullptr) {
            // WriteHook does this for the library's own writes, but it is held off while
            // writeInode runs, so the copy is made here. The library file holds just the first 128
            // bytes.
            std::memcpy(ext2fs_file_get_inode(e->file), e->bytes, EXT2_GOOD_OLD_INODE_SIZE);
        }
    }
    return rc;
}

void InodeCache::setDirty(ext2_ino_t ino) {
    if (InodeEntry* e = find(ino)) {
        e->dirty = 1;
    }
}

// Frees what the inode owns and leaves the final inode in the entry, marked dirty; release then
// writes it. A failure returns early with unlinked still set, so the next release enters here
// again.
errcode_t InodeCache::deleteInode(ext2_ino_t ino, InodeEntry* e) {
    if ((m_fs->flags & EXT2_FLAG_RW) == 0) {
        return EXT2_ET_RO_FILSYS;
    }
    ext2_inode* inode = e->inode();
    // Freeing blocks and the inode changes both bitmaps, so they must be loaded before the first
    // change.
    errcode_t rc = ext2fs_read_bitmaps(m_fs);
    if (rc != 0) {
        return rc;
    }
    const uint16_t type = inode->i_mode & 0xF000;
    const bool isDir = LINUX_S_ISDIR(inode->i_mode);
    // A deletion time that is already set is kept, for instance when an earlier attempt failed
    // halfway.
    if (inode->i_dtime == 0) {
        inode->i_dtime = NowOf(m_fs);
    }
    // Short links and device nodes keep other data in i_block. Punching them would take that data
    // for block numbers and free blocks of other files.
    if ((isDir || type == LINUX_S_IFREG || (type == LINUX_S_IFLNK && SlowSymlink(m_fs, inode))) &&
        ext2fs_inode_has_valid_blocks2(m_fs, inode)) {
        // The library writes the inode at the end; its hook copies the
        // result into this entry.
        rc = ext2fs_punch(m_fs, ino, inode, nullptr, 0, ~0ULL);
        if (rc != 0) {
            return rc;
        }
    }
    // Several inodes may share one attribute block, so only its count is lowered. From 3 it goes
    // to 2 and the block stays; from 1 it goes to 0 and the block is freed.
    if (const blk64_t ea = ext2fs_file_acl_block(m_fs, inode); ea != 0) {
        __u32 left = 0;
        rc = ext2fs_adjust_ea_refcount3(m_fs, ea, nullptr, -1, &left, ino);
        if (rc != 0) {
            return rc;
        }
        if (left == 0) {
            ext2fs_block_alloc_stats2(m_fs, ea, -1);
        }
        // Cleared so that the inode written later no longer points at a block it has given up.
        ext2fs_file_acl_block_set(m_fs, inode, 0);
    }
    // Marks the inode free; the last argument also lowers the group's directory count when a
    // directory goes.
    ext2fs_inode_alloc_stats2(m_fs, ino, -1, isDir ? 1 : 0);
    // If the write in release then fails, the entry stays cached; with this flag down, a repeated
    // release only writes and does not free the same things twice.
    e->unlinked = 0;
    e->dirty = 1;
    return 0;
}

errcode_t InodeCache::release(ext2_ino_t ino) {
    const int index = ino > m_fs->super->s_inodes_count ? -1 : indexOf(ino);
    if (index < 0) {
        if (m_log != nullptr) {
            m_log->Trace(api::kLogError, 4, "assertion InodeCache::release ------ Bad Inode id=%u",
                         unsigned(ino));
        }
        return EXT2_ET_BAD_INODE_NUM;
    }
    InodeEntry* e = m_table[index].entry;
    // Other holders remain, so nothing is written; a dirty entry waits for the last release or a
    // flush.
    if (e->refs > 1) {
        --e->refs;
        return 0;
    }
    // All three must hold: the name was removed through this cache, no links are left, and the
    // number is not in the reserved range, whose inodes are never deleted here.
    if (e->unlinked != 0 && e->inode()->i_links_count == 0 &&
        ino >= EXT2_FIRST_INODE(m_fs->super)) {
        if (const errcode_t rc = deleteInode(ino, e); rc != 0) {
            return rc;
        }
    }
    // Comes after deleteInode on purpose: that sets dirty, so the deletion time and the emptied
    // map reach the disk through this write.
    if (e->dirty != 0) {
        const errcode_t rc = writeInode(ino, e->bytes, false);
        if (rc != 0) {
            return rc;
        }
    }
    std::free(e);
    // The index is looked up again by number; indexOf does not follow the entry pointer, so having
    // just freed the entry does no harm.
    removeSlot(indexOf(ino));
    return 0;
}

// Dirty entries are lost here, so holders must release or flush first. The volume handle must
// still be open, since the hooks are unbound through it.
void InodeCache::free() {
    if (--m_users != 0) {
        return;
    }
    for (uint32_t i = 0; i < m_count; ++i) {
        std::free(m_table[i].entry);
    }
    std::free(m_table);
    // Unbinds only when the handle still carries this very cache. Without this the library would
    // go on calling hooks that look for freed memory.
    if (InodeCache::Of(m_fs) == this) {
        std::free(m_fs->priv_data);
        m_fs->priv_data = nullptr;
        m_fs->read_inode = nullptr;
        m_fs->write_inode = nullptr;
    }
    delete this;
}

errcode_t InodeCache::ReadHook(ext2_filsys fs, ext2_ino_t ino, ext2_inode* inode) {
    InodeCache* cache = Of(fs);
    InodeEntry* e = cache != nullptr ? cache->find(ino) : nullptr;
    if (e == nullptr) {
        // Tells the library to carry on and read the inode from the device itself.
        return EXT2_ET_CALLBACK_NOTHANDLED;
    }
    // Only the classic 128 bytes are copied, the size of ext2_inode, since the library's buffer
    // may be no larger. memmove allows for the library passing the entry's own bytes.
    std::memmove(inode, e->bytes, EXT2_GOOD_OLD_INODE_SIZE);
    return 0;
}

errcode_t InodeCache::WriteHook(ext2_filsys fs, ext2_ino_t ino, ext2_inode* inode) {
    InodeCache* cache = Of(fs);
    if (cache != nullptr && !cache->m_writing) {
        if (InodeEntry* e = cache->find(ino)) {
            // The library writes the whole inode itself; what it wrote is
            // now the entry's state.
            std::memmove(e->bytes, inode, EXT2_GOOD_OLD_INODE_SIZE);
            e->dirty = 0;
            // When the library writes from the open file's own inode, that copy is already current
            // and is left alone.
            if (e->file != nullptr && ext2fs_file_get_inode(e->file) != inode) {
                std::memmove(ext2fs_file_get_inode(e->file), inode, EXT2_GOOD_OLD_INODE_SIZE);
            }
        }
    }
    // Returned in every case: the hook only observes, and the library must still do the write.
    return EXT2_ET_CALLBACK_NOTHANDLED;
}

bool inode_ptr::take(ext2_filsys volume, ext2_ino_t number) {
    // The old reference goes back before the new one is taken, so taking the same inode again may
    // write it out and read it afresh.
    if (entry != nullptr) {
        reset();
    }
    InodeCache* cache = InodeCache::Of(volume);
    InodeEntry* e = cache != nullptr ? cache->handler(number) : nullptr;
    if (e == nullptr) {
        return false;
    }
    fs = volume;
    entry = e;
    ino = number;
    return true;
}

// The struct has no destructor, so its holder must call this. When release fails the entry is kept
// and the call can be repeated.
errcode_t inode_ptr::reset() {
    if (entry == nullptr) {
        return 0;
    }
    InodeCache* cache = InodeCache::Of(fs);
    // A handle without a cache means the entries are already gone, so the pointer is just
    // forgotten.
    const errcode_t rc = cache != nullptr ? cache->release(ino) : 0;
    if (rc == 0) {
        entry = nullptr;
        ino = 0;
    }
    return rc;
}

namespace {

// Runs of an extent-mapped inode.
errcode_t ExtentRun(ext2_filsys fs, ext2_ino_t ino, ext2_inode* inode, ext2_extent_handle_t given,
                    blk64_t lblk, blk64_t count, blk64_t* pblk, blk64_t* run) {
    // A handle passed in stays the caller's, though its position moves; one opened here is freed
    // at the end on every path.
    ext2_extent_handle_t handle = given;
    errcode_t rc = 0;
    if (handle == nullptr) {
        rc = ext2fs_extent_open2(fs, ino, inode, &handle);
        if (rc != 0) {
            return rc;
        }
    }
    ext2fs_extent extent{};
    rc = ext2fs_extent_goto(handle, lblk);
    if (rc == 0) {
        rc = ext2fs_extent_get(handle, EXT2_EXTENT_CURRENT, &extent);
    }
    // An extent may start before the wanted block. With an extent of 50 blocks at logical 100 and
    // physical 5000, block 120 with count 100 gives physical 5020 and a run of 30.
    if (rc == 0 && extent.e_lblk <= lblk && lblk < extent.e_lblk + extent.e_len) {
        const blk64_t left = extent.e_lblk + extent.e_len - lblk;
        *run = left < count ? left : count;
        // Allocated but never written: reads as zeros, like a hole.
        *pblk = (extent.e_flags & EXT2_EXTENT_FLAGS_UNINIT) != 0
                    ? 0
                    : extent.e_pblk + (lblk - extent.e_lblk);
    } else if (rc == 0 || rc == EXT2_ET_EXTENT_NOT_FOUND) {
        // A hole: up to the next leaf extent that starts after the block.
        rc = 0;
        // Stays at the maximum when no extent follows, so the run becomes the full count. For
        // block 10 with the next extent at 16, the gap is 6.
        blk64_t next = ~0ULL;
        errcode_t it = ext2fs_extent_get(handle, EXT2_EXTENT_ROOT, &extent);
        while (it == 0) {
            // The walk starts at the root, whose first entry may be an index node rather than
            // data, hence the leaf test.
            if ((extent.e_flags & EXT2_EXTENT_FLAGS_LEAF) != 0 && extent.e_lblk > lblk) {
                next = extent.e_lblk;
                break;
            }
            it = ext2fs_extent_get(handle, EXT2_EXTENT_NEXT_LEAF, &extent);
        }
        const blk64_t gap = next - lblk;
        *run = gap < count ? gap : count;
        *pblk = 0;
    }
    if (given == nullptr) {
        ext2fs_extent_free(handle);
    }
    return rc;
}

// Runs of a block-mapped inode, one library lookup per block.
errcode_t MappedRun(ext2_filsys fs, ext2_ino_t ino, ext2_inode* inode, blk64_t lblk, blk64_t count,
                    blk64_t* pblk, blk64_t* run) {
    blk64_t first = 0;
    errcode_t rc = ext2fs_bmap2(fs, ino, inode, nullptr, 0, lblk, nullptr, &first);
    if (rc != 0) {
        return rc;
    }
    // The first block is already looked up, so the run is at least 1; the caller has refused a
    // count of 0.
    blk64_t n = 1;
    while (n < count) {
        blk64_t next = 0;
        rc = ext2fs_bmap2(fs, ino, inode, nullptr, 0, lblk + n, nullptr, &next);
        // An error after the first block only ends the run. The blocks found so far are good, and
        // a call starting at the failing block reports the error itself.
        if (rc != 0) {
            break;
        }
        // A hole goes on while lookups give 0; a mapped run goes on while blocks are adjacent.
        // Blocks 200, 201, 202, 310 make a run of 3.
        if (first == 0 ? next != 0 : next != first + n) {
            break;
        }
        ++n;
    }
    *pblk = first;
    *run = n;
    return 0;
}

}  // namespace

errcode_t ext2fs_inode_iterate(ext2_filsys fs, ext2_ino_t ino, ext2_inode* inode,
                               ext2_extent_handle_t handle, bool allocate, blk64_t lblk,
                               blk64_t count, blk64_t goal, blk64_t* pblk, blk64_t* run,
                               bool* allocated) {
    *pblk = 0;
    *run = 0;
    if (allocated != nullptr) {
        *allocated = false;
    }
    if (fs == nullptr || inode == nullptr || count == 0) {
        return EXT2_ET_INVALID_ARGUMENT;
    }
    if (allocate) {
        if ((fs->flags & EXT2_FLAG_RW) == 0) {
            return EXT2_ET_RO_FILSYS;
        }
        if (errcode_t rc = ext2fs_read_bitmaps(fs); rc != 0) {
            return rc;
        }
    }
    // A given extent handle settles the question even without looking at the inode flag.
    const bool extents = handle != nullptr || (inode->i_flags & EXT4_EXTENTS_FL) != 0;
    errcode_t rc = extents ? ExtentRun(fs, ino, inode, handle, lblk, count, pblk, run)
                           : MappedRun(fs, ino, inode, lblk, count, pblk, run);
    // Blocks that are already mapped are returned as they are, with *allocated left false; only a
    // zero block goes on to be filled.
    if (rc != 0 || !allocate || *pblk != 0) {
        return rc;
    }
    // Fill the hole block by block while the allocator keeps the blocks
    // contiguous; the library updates the map, the block count and writes
    // the inode (its hook brings that into our entry).
    const blk64_t want = *run;
    blk64_t first = 0, n = 0;
    (void)goal;
    while (n < want) {
        blk64_t phys = 0;
        int retFlags = 0;
        rc = ext2fs_bmap2(fs, ino, inode, nullptr, BMAP_ALLOC | BMAP_ZERO, lblk + n, &retFlags,
                          &phys);
        // Running out of space after some blocks still gives a shorter run as a success; the error
        // is returned only when not even one block was obtained.
        if (rc != 0 || phys == 0) {
            break;
        }
        if (n == 0) {
            first = phys;
        } else if (phys != first + n) {
            // Mapped, but not part of this run: the next call finds it.
            break;
        }
        ++n;
        // One call fills at most 256 blocks, so callers must loop on *run rather than expect the
        // full count.
        if (n >= 256) {
            break;
        }
    }
    if (n == 0) {
        return rc != 0 ? rc : EXT2_ET_BLOCK_ALLOC_FAIL;
    }
    *pblk = first;
    *run = n;
    if (allocated != nullptr) {
        *allocated = true;
    }
    // Stamped after the library's inode writes and only in the caller's copy; marking the entry
    // dirty is left to the caller.
    inode->i_mtime = NowOf(fs);
    return 0;
}

errcode_t ext2fs_file_read_ex(ext2_file_t file, void* buffer, uint64_t count, uint64_t* got) {
    *got = 0;
    if (file == nullptr) {
        return EXT2_ET_MAGIC_EXT2_FILE;
    }
    ext2_filsys fs = ext2fs_file_get_fs(file);
    ext2_inode* inode = ext2fs_file_get_inode(file);
    const ext2_ino_t ino = ext2fs_file_get_inode_num(file);
    // Data the library still buffers must be on the device first.
    errcode_t rc = ext2fs_file_flush(file);
    if (rc != 0) {
        return rc;
    }
    __u64 pos = 0;
    ext2fs_file_llseek(file, 0, EXT2_SEEK_CUR, &pos);
    const uint64_t size = EXT2_I_SIZE(inode);
    // At or past the end this is a success with *got at 0, not an error.
    if (pos >= size) {
        return 0;
    }
    if ((inode->i_flags & EXT4_INLINE_DATA_FL) != 0) {
        // Inline data: the library reads it from the inode.
        unsigned int n = 0;
        const uint64_t want = count < size - pos ? count : size - pos;
        rc = ext2fs_file_read(file, buffer, unsigned(want), &n);
        *got = n;
        return rc;
    }
    const uint64_t bs = fs->blocksize;
    std::vector<uint8_t> scratch;
    auto* out = static_cast<uint8_t*>(buffer);
    // Each pass handles a partial first block, a stretch of whole blocks or a partial last block.
    // With 4096-byte blocks, position 5000 and count 10000 in a larger file, the steps are 3192,
    // 4096 and 2712.
    while (*got < count && pos < size) {
        const uint64_t inBlock = pos % bs;
        uint64_t left = count - *got;
        if (left > size - pos) {
            left = size - pos;
        }
        uint64_t step = inBlock != 0 ? bs - inBlock : (left >= bs ? left / bs * bs : left);
        // Needed when the read begins and ends inside one block: at offset 904 with 100 bytes
        // left, the step is 100 and not 3192.
        if (step > left) {
            step = left;
        }
        blk64_t pblk = 0, run = 0;
        const blk64_t lblk = pos / bs;
        const blk64_t blocks = (inBlock + step + bs - 1) / bs;
        rc = ext2fs_inode_iterate(fs, ino, inode, nullptr, false, lblk, blocks, 0, &pblk, &run,
                                  nullptr);
        if (rc != 0) {
            break;
        }
        // The mapping ended early. This happens only for whole-block stretches, where inBlock is
        // 0: a run of 3 out of 8 blocks cuts the step to 12288 bytes at a block size of 4096.
        if (run < blocks) {
            step = run * bs - inBlock;
        }
        if (pblk == 0) {
            std::memset(out + *got, 0, step);
        } else if (inBlock == 0 && step % bs == 0) {
            // Whole blocks go straight into the caller's buffer; a positive count means blocks to
            // the library, a negative one bytes.
            rc = io_channel_read_blk64(fs->io, pblk, int(step / bs), out + *got);
        } else {
            if (scratch.empty()) {
                scratch.resize(bs);
            }
            rc = io_channel_read_blk64(fs->io, pblk, 1, scratch.data());
            if (rc == 0) {
                std::memcpy(out + *got, scratch.data() + inBlock, step);
            }
        }
        if (rc != 0) {
            break;
        }
        pos += step;
        *got += step;
    }
    // The device reads above bypass the library's file position, so it is set here, also after an
    // error, to match *got.
    ext2fs_file_llseek(file, pos, EXT2_SEEK_SET, nullptr);
    return rc;
}

errcode_t ext2fs_file_write_ex(ext2_file_t file, const void* data, uint64_t count,
                               uint64_t* written) {
    *written = 0;
    if (file == nullptr) {
        return EXT2_ET_MAGIC_EXT2_FILE;
    }
    // The library's writer allocates, maps (extents or indirect blocks),
    // zeroes what a partial block does not cover and keeps the checksums.
    const auto* in = static_cast<const uint8_t*>(data);
    while (*written < count) {
        const uint64_t left = count - *written;
        // The library takes an unsigned int length, so large writes go in pieces of at most 1 GiB;
        // 2.5 GiB takes three calls when each is written in full.
        const unsigned chunk = left > (1u << 30) ? (1u << 30) : unsigned(left);
        unsigned int n = 0;
        const errcode_t rc = ext2fs_file_write(file, in + *written, chunk, &n);
        *written += n;
        if (rc != 0) {
            return rc;
        }
        // No progress without an error would loop forever, so callers must compare *written with
        // count.
        if (n == 0) {
            break;
        }
    }
    // Pushes out the block the library still buffers, so that a write error shows up here and not
    // at close.
    return ext2fs_file_flush(file);
}

bool get_block_bitmap(ext2_filsys fs, uint8_t* destination, uint64_t* firstBit, uint64_t* lastBit) {
    // Reading a loaded map again would drop allocations not yet written.
    if (fs == nullptr || (fs->block_map == nullptr && ext2fs_read_block_bitmap(fs) != 0) ||
        fs->block_map == nullptr) {
        return false;
    }
    const blk64_t first = ext2fs_get_block_bitmap_start2(fs->block_map);
    const blk64_t last = ext2fs_get_block_bitmap_end2(fs->block_map);
    if (firstBit != nullptr) {
        *firstBit = first;
    }
    if (lastBit != nullptr) {
        *lastBit = last;
    }
    if (destination != nullptr) {
        // The destination must hold one bit for every block of the volume. Bit 0 stands for block
        // `first`, not block 0: with 8193 blocks and a first block of 1, 1025 bytes are cleared
        // and 8192 bits copied.
        const blk64_t total = ext2fs_blocks_count(fs->super);
        std::memset(destination, 0, size_t((total + 7) / 8));
        // Groups never initialised come out of the library with their own
        // metadata marked: that is the truth of the disk, so it is kept.
        if (total > first && ext2fs_get_block_bitmap_range2(
                                 fs->block_map, first, size_t(total - first), destination) != 0) {
            return false;
        }
    }
    return true;
}

}  // namespace VOZD::ExtFS
