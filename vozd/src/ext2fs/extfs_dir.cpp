// Directories, files and directory cursors over libext2fs. Every inode an
// object touches is held in the inode cache; library failures come back
// through ConvertExtfsError.
#include "vozd/src/ext2fs/extfs_dir.h"

#include <ext2fs/ext3_extents.h>

#include <algorithm>
#include <cstring>
#include <new>

#include "vozd/src/ext2fs/ext_io.h"
#include "vozd/src/ext2fs/extfs.h"

namespace VOZD::ExtFS {

namespace {

// The name under which failures from these objects go to the log. Fail passes it along with the
// place of the failure.
constexpr const char* kSource = "voz/vozd/src/ext2fs/extfs_dir";

// Logs a failure and hands the same code back, so a caller can write it straight into a return
// statement. Success is not logged, and a null volume or a volume without a log is accepted.
Result Fail(CExtFileSystem* fs, Result code, int line) {
    if (code != api::kOk && fs != nullptr && fs->GetLog() != nullptr) {
        fs->GetLog()->Error(int32_t(code), kSource, uint64_t(line));
    }
    return code;
}

// Any nonzero library code that passes through here also calls NoteFailure, so the volume stays
// marked not clean at close, even if the failing call was a read. Outcomes that are a normal
// answer, such as a name not found in Lookup, go through ConvertExtfsError directly so that they
// do not leave that mark.
Result Lib(CExtFileSystem* fs, errcode_t rc, int line) {
    if (rc != 0) {
        fs->NoteFailure();
    }
    return Fail(fs, ConvertExtfsError(rc), line);
}

// The directory-entry type of a mode; -1 for a mode that has none.
int EntryType(uint16_t mode) {
    // The top four bits of the mode hold the object type. Create and Rename use the -1 answer to
    // refuse a mode before anything on disk changes, since the new directory entry must carry one
    // of these types.
    switch (mode & 0xF000) {
        case LINUX_S_IFDIR:
            return EXT2_FT_DIR;
        case LINUX_S_IFREG:
            return EXT2_FT_REG_FILE;
        case LINUX_S_IFCHR:
            return EXT2_FT_CHRDEV;
        case LINUX_S_IFBLK:
            return EXT2_FT_BLKDEV;
        case LINUX_S_IFIFO:
            return EXT2_FT_FIFO;
        case LINUX_S_IFSOCK:
            return EXT2_FT_SOCK;
        case LINUX_S_IFLNK:
            return EXT2_FT_SYMLINK;
        default:
            return -1;
    }
}

// UTF-8 to UTF-16 with every byte that starts no valid character read as
// U+FFFD; returns the units written (at most `room`).
uint32_t LenientUtf16(const char* text, uint32_t length, uint8_t* out, uint32_t room) {
    const auto* p = reinterpret_cast<const uint8_t*>(text);
    uint32_t n = 0;
    // Writes one unit, low byte first, and drops it when the room is used up. Room is counted in
    // 16-bit units, so `out` needs twice that many bytes.
    auto put = [&](uint32_t unit) {
        if (n < room) {
            out[n * 2] = uint8_t(unit);
            out[n * 2 + 1] = uint8_t(unit >> 8);
            ++n;
        }
    };
    for (uint32_t i = 0; i < length && n < room;) {
        const uint8_t b = p[i];
        // The lead byte tells how many continuation bytes follow. A stray continuation byte such
        // as 0x80 matches none of the patterns and gets 4, which marks it as invalid below.
        uint32_t need = b < 0x80             ? 0
                        : (b & 0xE0) == 0xC0 ? 1
                        : (b & 0xF0) == 0xE0 ? 2
                        : (b & 0xF8) == 0xF0 ? 3
                                             : 4;
        uint32_t c = need == 0 ? b : need == 1 ? (b & 0x1F) : need == 2 ? (b & 0x0F) : (b & 0x07);
        // The length test keeps the loop from reading past the name when a sequence is cut off at
        // its end. For the bytes C3 A9 the lead gives 3, and (3 << 6) | 0x29 gives 0xE9.
        bool ok = need < 4 && i + need < length;
        for (uint32_t k = 1; ok && k <= need; ++k) {
            ok = (p[i + k] & 0xC0) == 0x80;
            c = (c << 6) | (p[i + k] & 0x3F);
        }
        // The smallest value that needs each sequence length; anything lower is an overlong form.
        // The test of `ok` comes first, so a `need` of 4 never indexes this table. After a bad
        // byte the scan moves one byte on, so C0 80 yields two U+FFFD.
        static constexpr uint32_t kLeast[] = {0, 0x80, 0x800, 0x10000};
        if (!ok || c < kLeast[need] || c > 0x10FFFF || (c >= 0xD800 && c < 0xE000)) {
            put(0xFFFD);
            ++i;
            continue;
        }
        if (c >= 0x10000) {
            // A character above U+FFFF takes two units, and half a pair must not be left at the
            // end, so the text stops before it when just one unit is free. U+1F600 becomes D83D
            // DE00.
            if (n + 2 > room) {
                break;
            }
            put(0xD800 + ((c - 0x10000) >> 10));
            put(0xDC00 + ((c - 0x10000) & 0x3FF));
        } else {
            put(c);
        }
        i += need + 1;
    }
    return n;
}

bool IsDot(const char* name, uint32_t length) {
    return (length == 1 && name[0] == '.') || (length == 2 && name[0] == '.' && name[1] == '.');
}

// An empty extent tree in the block slots.
void InitExtentHeader(ext2_inode* inode) {
    // The flag and the header belong together: with the flag set, the library reads the slots as
    // an extent tree, and zeroed slots without the magic value would not pass as one.
    inode->i_flags |= EXT4_EXTENTS_FL;
    std::memset(inode->i_block, 0, sizeof inode->i_block);
    ext3_extent_header header{};
    header.eh_magic = EXT3_EXT_MAGIC;
    header.eh_entries = 0;
    // The slots are 60 bytes and the header and each extent take 12, so (60 - 12) / 12 gives 4
    // extents before the tree has to grow a level.
    header.eh_max = uint16_t((sizeof inode->i_block - sizeof header) / sizeof(ext3_extent));
    header.eh_depth = 0;
    std::memcpy(inode->i_block, &header, sizeof header);
}

// The count is 16 bits wide, so the sum is made in an int and stops at 0; otherwise taking one
// from 0 would store 65535. There is no upper stop here: callers that add a link compare with
// EXT2_LINK_MAX first.
void SetLinks(ext2_inode* inode, int delta) {
    const int now = inode->i_links_count;
    const int next = now + delta;
    inode->i_links_count = uint16_t(next < 0 ? 0 : next);
}

}  // namespace

// --- cursor ------------------------------------------------------------------

Result CExtEntryNumerator::Init(CExtFileSystem* fs, ext2_ino_t dir, uint32_t options) {
    m_fs = fs;
    m_options = options;
    m_buffer = static_cast<uint8_t*>(m_pMM->Malloc(fs->BlockSize(), 0));
    if (m_buffer == nullptr) {
        return api::kErrNoMemory;
    }
    if (!m_dir.take(fs->Volume(), dir)) {
        return api::kErrNoMemory;
    }
    return api::kOk;
}

void CExtEntryNumerator::Destroy() {
    if (m_buffer != nullptr) {
        m_pMM->Free(m_buffer);
    }
    m_dir.reset();
    delete this;
}

// Moves the cursor to a byte position in the directory. The position need not be the start of an
// entry, because the next scan walks from the start of the block. The loaded block is kept and
// used again if the position lies in it.
void CExtEntryNumerator::SetPosition(uint64_t position) {
    m_position = position;
    m_fresh = true;
}

// Unlike SetPosition this also forgets the loaded block, so the listing starts again from what the
// directory holds now and not from the old buffer.
void CExtEntryNumerator::Reset() {
    m_position = 0;
    m_fresh = true;
    m_block = -1;
}

// Makes the buffer hold the block of the current position, and reads only when that block is not
// loaded yet. kErrNotFound means the end of the directory. With 4096-byte blocks and a size of
// 8192, position 8192 gives index 2, which starts at the size, so the listing is over.
Result CExtEntryNumerator::ReadDirBlock() {
    ext2_filsys fs = m_fs->Volume();
    const uint64_t bs = fs->blocksize;
    const uint64_t size = EXT2_I_SIZE(m_dir.get());
    for (;;) {
        const int64_t index = int64_t(m_position / bs);
        if (uint64_t(index) * bs >= size) {
            return api::kErrNotFound;
        }
        if (index == m_block) {
            return api::kOk;
        }
        blk64_t pblk = 0;
        errcode_t rc =
            ext2fs_bmap2(fs, m_dir.ino, m_dir.get(), nullptr, 0, blk64_t(index), nullptr, &pblk);
        if (rc != 0) {
            return ConvertExtfsError(rc);
        }
        if (pblk == 0) {
            // A hole holds no entries.
            m_position = uint64_t(index + 1) * bs;
            // The position now stands at the start of the next block, so the scan must begin there
            // and not after the last entry of an earlier block. A position of 5000 in a hole moves
            // on to 8192 with 4096-byte blocks.
            m_fresh = true;
            continue;
        }
        rc = ext2fs_read_dir_block4(fs, pblk, m_buffer, 0, m_dir.ino);
        if (rc != 0) {
            // The failed read may have overwritten part of the buffer. With no block recorded, a
            // later call reads again instead of trusting those bytes.
            m_block = -1;
            return ConvertExtfsError(rc);
        }
        m_block = index;
        return api::kOk;
    }
}

// Returns the next live entry of the loaded block; ReadDirBlock must have succeeded just before.
// kOk with `found` still false means the block is used up and the caller should load the next one.
// The returned name points into the cursor's buffer without a terminator, and lasts only until
// another block is read.
Result CExtEntryNumerator::ScanDirBlock(bool* found, ext2_ino_t* ino, uint8_t* type,
                                        const char** name, uint32_t* nameLength) {
    ext2_filsys fs = m_fs->Volume();
    const uint32_t bs = fs->blocksize;
    *found = false;
    uint32_t at;
    uint32_t floor = 0;
    if (m_fresh) {
        m_fresh = false;
        at = 0;
        // Entries can only be found by following record lengths from the start of the block, so a
        // fresh scan starts at 0 and skips those below this offset. Position 5000 with 4096-byte
        // blocks gives 904, and the first live entry at or after 904 is returned.
        floor = uint32_t(m_position % bs);
    } else {
        at = m_lastOffset + m_lastLength;
    }
    while (at + 8 <= bs) {
        auto* entry = reinterpret_cast<ext2_dir_entry*>(m_buffer + at);
        unsigned int recLength = 0;
        if (ext2fs_get_rec_len(fs, entry, &recLength) != 0) {
            return api::kErrInconsistent;
        }
        const uint32_t nameLen = uint32_t(ext2fs_dirent_name_len(entry));
        // A record must be a multiple of 4, hold its 8-byte header and its name, and end inside
        // the block. A 5-byte name needs 13 bytes, so a length of 12 is refused and 16 is the
        // least that passes. The lower bound also keeps a zero length from looping here forever.
        if (recLength % 4 != 0 || recLength < 8 || at + recLength > bs || recLength < nameLen + 8) {
            return api::kErrInconsistent;
        }
        // An inode number of 0 marks an unused record, which still has to be stepped over by its
        // length. The type byte is given out only when the volume has the filetype feature, and
        // reads as unknown otherwise.
        if (entry->inode != 0 && at >= floor) {
            *found = true;
            *ino = entry->inode;
            *type = ext2fs_has_feature_filetype(fs->super) ? uint8_t(ext2fs_dirent_file_type(entry))
                                                           : uint8_t(EXT2_FT_UNKNOWN);
            *name = entry->name;
            *nameLength = nameLen;
            m_lastOffset = at;
            m_lastLength = recLength;
            // The position is that of the entry being returned, not the one after it. Going back
            // to it with SetPosition yields this entry again, while a plain next call goes on from
            // the saved offset and length.
            m_position = uint64_t(m_block) * bs + at;
            return api::kOk;
        }
        at += recLength;
    }
    m_position = uint64_t(m_block + 1) * bs;
    m_fresh = true;
    return api::kOk;
}

// --- directory ---------------------------------------------------------------

Result CExtDir::Init(CExtFileSystem* fs, uint64_t ino, CDir* parent, uint8_t kind, const void* name,
                     uint32_t length) {
    // Inode numbers are 32 bits in the library. Without this test the cast below would turn
    // 0x100000002 into 2 and open the root directory instead. It comes before m_fs is set, which
    // is why Destroy has to accept a null m_fs.
    if (ino > 0xFFFFFFFFULL) {
        return api::kErrInvalid;
    }
    m_fs = fs;
    if (!m_inode.take(fs->Volume(), ext2_ino_t(ino))) {
        return api::kErrNoMemory;
    }
    fs->Touch();
    return CFSObject::Init(parent, kind, name, kDirectory, length, 0, nullptr, 0);
}

void CExtDir::Destroy() {
    // The remembered names hold plain pointers to this directory, so they have to be told before
    // it is deleted. A later lookup by inode number would otherwise reach freed memory.
    if (m_fs != nullptr) {
        m_fs->LookupInfoCloseDir(GetObjectID());
    }
    m_inode.reset();
    Dtor();
    Detach();
    delete this;
}

uint64_t CExtDir::GetParentID(uint32_t index) const {
    // One parent is reported, the directory the object hangs under, and only for index 0. Without
    // a parent, and for other indexes, the answer is 0xFFFFFFFF.
    return index == 0 && m_pParent != nullptr ? m_pParent->GetObjectID() : 0xFFFFFFFFu;
}

Result CExtDir::Flush(bool close) {
    // Nothing is written here, because the operations that change a directory flush its inode
    // themselves. With `close` the object is deleted, so the caller must not use the pointer
    // afterwards.
    if (close) {
        Destroy();
    }
    return api::kOk;
}

Result CExtDir::GetObjectInfo(FileInfo* info) {
    return m_fs->GetObjectInfo(m_inode.ino, info, m_nameKind, m_pName, m_nameLength);
}

Result CExtDir::SetObjectInfo(const FileInfo* info, uint32_t mask) {
    return m_fs->SetObjectInfo(m_inode.ino, info, mask);
}

Result CExtDir::ListEa(void* buffer, uint32_t size, uint32_t* length) {
    return m_fs->ListEa(m_inode.ino, buffer, size, length);
}

Result CExtDir::GetEa(const char* name, uint32_t nameLength, void* buffer, uint32_t size,
                      uint32_t* length) {
    return m_fs->GetEa(m_inode.ino, name, nameLength, buffer, size, length);
}

Result CExtDir::SetEa(const char*, uint32_t, const void*, uint32_t, uint32_t) {
    return api::kErrNotSupported;
}

// Turns a name in any supported encoding into the UTF-8 bytes stored on disk and ends it with a
// NUL. `out` must hold kMaxNameBytes + 1 bytes, since the conversion may fill kMaxNameBytes and
// the NUL goes behind them. Empty names are refused with the same code as names that are too long.
Result CExtDir::ToBytes(uint8_t kind, const void* name, uint32_t length, char* out,
                        uint32_t* outLength) const {
    if (name == nullptr || length == 0) {
        return api::kErrNameTooLong;
    }
    uint64_t produced = 0;
    const Result r = m_fs->GetStringManager()->Convert(kind, name, length, kNameUtf8, out,
                                                       kMaxNameBytes, &produced);
    if (r != api::kOk) {
        return r == api::kErrBufferTooSmall ? api::kErrNameTooLong : r;
    }
    if (produced == 0) {
        return api::kErrNameTooLong;
    }
    // A name holds neither a separator nor a NUL on ext.
    for (uint64_t i = 0; i < produced; ++i) {
        if (out[i] == '/' || out[i] == '\0') {
            return api::kErrBadValue;
        }
    }
    out[produced] = '\0';
    *outLength = uint32_t(produced);
    return api::kOk;
}

// Most operations on names go through here. With `follow` set, a link is resolved and `ino` is
// that of its target; without it the link itself is returned, which create, unlink and rename need
// so that they act on the name and not on what it points to.
Result CExtDir::Lookup(uint8_t kind, const void* name, uint32_t length, bool follow,
                       ext2_ino_t* ino) {
    char bytes[kMaxNameBytes + 1];
    uint32_t n = 0;
    Result r = ToBytes(kind, name, length, bytes, &n);
    if (r != api::kOk) {
        return r;
    }
    m_fs->Touch();
    ext2_filsys fs = m_fs->Volume();
    ext2_ino_t found = 0;
    errcode_t rc = ext2fs_lookup(fs, m_inode.ino, bytes, int(n), nullptr, &found);
    if (rc != 0) {
        // A missing name is an ordinary answer for callers such as Create, which depends on
        // kErrNotFound. It is therefore neither logged nor counted as a failure of the volume.
        return ConvertExtfsError(rc);
    }
    if (follow) {
        inode_ptr ref;
        if (!ref.take(fs, found)) {
            return api::kErrNoMemory;
        }
        const bool link = LINUX_S_ISLNK(ref.get()->i_mode);
        // The mode is all that is needed, so the hold on the inode is given up before the library
        // walks the link. A relative target is resolved from this directory and an absolute one
        // from the root inode.
        ref.reset();
        if (link) {
            ext2_ino_t target = 0;
            rc = ext2fs_follow_link(fs, EXT2_ROOT_INO, m_inode.ino, found, &target);
            if (rc != 0) {
                return ConvertExtfsError(rc);
            }
            found = target;
        }
    }
    *ino = found;
    // After a followed link the record ties the target's inode to the name of the link in this
    // directory, since that is the name it was found by.
    m_fs->SaveLookupInfo(found, this, bytes, n);
    return api::kOk;
}

// Returns the object already open under the same inode and name, or makes a new one below this
// directory. Both must match: a file with two names gets one object for each name, and these then
// share the inode's cache entry. Two openers of the same name get the same pointer.
Result CExtDir::OpenChild(uint64_t ino, uint8_t kind, const void* name, uint32_t length,
                          CFSObject** out) {
    inode_ptr ref;
    if (!ref.take(m_fs->Volume(), ext2_ino_t(ino))) {
        return Fail(m_fs, api::kErrNoMemory, __LINE__);
    }
    const bool dir = LINUX_S_ISDIR(ref.get()->i_mode);
    ref.reset();
    api::IBaseStringManager* sm = m_fs->GetStringManager();
    for (CFSObject* o = dir ? FirstOpenDir() : FirstOpenFile(); o != nullptr; o = NextOpen(o)) {
        if (o->GetObjectID() == ino &&
            ((length == 0 && o->GetNameLength() == 0) ||
             (length != 0 && o->CompareName(sm, kind, name, length) == api::kOk))) {
            *out = o;
            return api::kOk;
        }
    }
    Result r;
    if (dir) {
        auto* child = new (m_pMM) CExtDir(m_pMM);
        if (child == nullptr) {
            return Fail(m_fs, api::kErrNoMemory, __LINE__);
        }
        r = child->Init(m_fs, ino, this, kind, name, length);
        if (r != api::kOk) {
            // A half-built object is taken down with Destroy and not with a plain delete, because
            // Init may already have taken the inode or joined the parent. The same holds for the
            // file branch below.
            child->Destroy();
            return Fail(m_fs, r, __LINE__);
        }
        *out = child;
    } else {
        auto* child = new (m_pMM) CExtFile(m_pMM);
        if (child == nullptr) {
            return Fail(m_fs, api::kErrNoMemory, __LINE__);
        }
        r = child->Init(m_fs, ino, this, kind, name, length);
        if (r != api::kOk) {
            child->Destroy();
            return Fail(m_fs, r, __LINE__);
        }
        *out = child;
    }
    return api::kOk;
}

Result CExtDir::Open(uint8_t kind, const void* name, uint32_t length, CFSObject** out,
                     FileInfo* info) {
    ext2_ino_t ino = 0;
    // Links are followed, so the object opened through a link is the target's, though it carries
    // the name of the link.
    Result r = Lookup(kind, name, length, true, &ino);
    if (r != api::kOk) {
        return r;
    }
    CFSObject* object = nullptr;
    r = OpenChild(ino, kind, name, length, &object);
    if (r != api::kOk) {
        return r;
    }
    if (out != nullptr) {
        *out = object;
    }
    return info != nullptr ? m_fs->GetObjectInfo(ino, info, kind, name, length) : api::kOk;
}

// Looks a name up and reads the mode of what it found, so that the callers can test the kind of
// object before they build one. The inode is held just for the read.
Result CExtDir::LookupMode(uint8_t kind, const void* name, uint32_t length, bool follow,
                           ext2_ino_t* ino, uint16_t* mode) {
    const Result r = Lookup(kind, name, length, follow, ino);
    if (r != api::kOk) {
        return r;
    }
    inode_ptr ref;
    if (!ref.take(m_fs->Volume(), *ino)) {
        return api::kErrNoMemory;
    }
    *mode = ref.get()->i_mode;
    ref.reset();
    return api::kOk;
}

Result CExtDir::OpenDir(uint8_t kind, const void* name, uint32_t length, CDir** out) {
    ext2_ino_t ino = 0;
    uint16_t mode = 0;
    Result r = LookupMode(kind, name, length, true, &ino, &mode);
    if (r != api::kOk) {
        return r;
    }
    const bool dir = LINUX_S_ISDIR(mode);
    // The kind is tested before OpenChild, which picks the class from the mode. That is what makes
    // the cast to CDir below valid; OpenFile does the same the other way round.
    if (!dir) {
        return api::kErrBadObjectKind;
    }
    CFSObject* object = nullptr;
    r = OpenChild(ino, kind, name, length, &object);
    if (r == api::kOk && out != nullptr) {
        *out = static_cast<CDir*>(object);
    }
    return r;
}

Result CExtDir::OpenFile(uint8_t kind, const void* name, uint32_t length, CFile** out) {
    ext2_ino_t ino = 0;
    uint16_t mode = 0;
    Result r = LookupMode(kind, name, length, true, &ino, &mode);
    if (r != api::kOk) {
        return r;
    }
    const bool dir = LINUX_S_ISDIR(mode);
    if (dir) {
        return api::kErrBadObjectKind;
    }
    CFSObject* object = nullptr;
    r = OpenChild(ino, kind, name, length, &object);
    if (r == api::kOk && out != nullptr) {
        *out = static_cast<CFile*>(object);
    }
    return r;
}

// The id is set to 0 on failure, which is no valid inode number on ext, so a caller can't mistake
// an old value for an answer.
Result CExtDir::GetFSObjID(uint8_t kind, const void* name, uint32_t length, uint64_t* id,
                           bool followLink) {
    ext2_ino_t ino = 0;
    const Result r = Lookup(kind, name, length, followLink, &ino);
    if (id != nullptr) {
        *id = r == api::kOk ? ino : 0;
    }
    return r;
}

Result CExtDir::GetFileInfo(uint8_t kind, const void* name, uint32_t length, FileInfo* info) {
    ext2_ino_t ino = 0;
    const Result r = Lookup(kind, name, length, true, &ino);
    return r != api::kOk ? r : m_fs->GetObjectInfo(ino, info, kind, name, length);
}

Result CExtDir::SetFileInfo(uint8_t kind, const void* name, uint32_t length, const FileInfo* info,
                            uint32_t mask) {
    ext2_ino_t ino = 0;
    const Result r = Lookup(kind, name, length, true, &ino);
    return r != api::kOk ? r : m_fs->SetObjectInfo(ino, info, mask);
}

// Adds a directory entry and does not touch the link count of `ino`; the callers keep that count
// in step. The library's link call does not grow a full directory, so the directory gets one more
// block and the call is tried again, once.
errcode_t CExtDir::LinkEntry(ext2_ino_t dir, const char* name, ext2_ino_t ino, int type) {
    ext2_filsys fs = m_fs->Volume();
    errcode_t rc = ext2fs_link(fs, dir, name, ino, type);
    if (rc == EXT2_ET_DIR_NO_SPACE) {
        rc = ext2fs_expand_dir(fs, dir);
        if (rc == 0) {
            rc = ext2fs_link(fs, dir, name, ino, type);
        }
    }
    return rc;
}

// Makes a file, directory, link or special file in this directory. The checks run first, then
// BeginWrite, so a refused call leaves the volume unmarked. `inout` is both ways: for a link mode
// without data it carries the existing object in, otherwise it receives the new one, and a null
// `inout` means the new object is not opened.
Result CExtDir::Create(uint8_t kind, const void* name, uint32_t length, uint16_t mode, uint32_t uid,
                       uint32_t gid, const void* data, uint32_t dataLength, CFSObject** inout) {
    const uint16_t type = mode & 0xF000;
    if (type == LINUX_S_IFLNK && data == nullptr) {
        // A link mode without a target: another name for *inout.
        return inout != nullptr ? Link(*inout, kind, name, length) : api::kErrInvalid;
    }
    if (inout != nullptr) {
        *inout = nullptr;
    }
    char bytes[kMaxNameBytes + 1];
    uint32_t n = 0;
    Result r = ToBytes(kind, name, length, bytes, &n);
    if (r != api::kOk) {
        return Fail(m_fs, r, __LINE__);
    }
    // "." and ".." exist in any directory, so asking to create them gets the same answer as a name
    // already taken.
    if (IsDot(bytes, n)) {
        return Fail(m_fs, api::kErrExists, __LINE__);
    }
    if (EntryType(mode) < 0) {
        return Fail(m_fs, api::kErrInvalid, __LINE__);
    }
    ext2_ino_t existing = 0;
    // The lookup does not follow links, so a dangling link still counts as an existing name.
    // Errors other than not found stop the call, since the name might be there after all.
    r = Lookup(kind, name, length, false, &existing);
    if (r == api::kOk) {
        return api::kErrExists;
    }
    if (r != api::kErrNotFound) {
        return Fail(m_fs, r, __LINE__);
    }
    if (m_fs->ReadOnly()) {
        return Fail(m_fs, api::kErrReadOnly, __LINE__);
    }
    ext2_filsys fs = m_fs->Volume();
    if (type == LINUX_S_IFLNK && dataLength >= fs->blocksize) {
        // A target must fit one block.
        return Fail(m_fs, api::kErrInvalid, __LINE__);
    }
    if (const Result w = m_fs->BeginWrite(); w != api::kOk) {
        return w;
    }
    m_fs->Touch();
    // The umask clears permission bits and leaves the type alone: 0777 with a umask of 022 becomes
    // 0755. CreateDir and CreateFile have applied it already, and a second pass changes nothing.
    const uint16_t finalMode = uint16_t(type | (mode & 07777 & ~m_fs->Umask()));
    // The search for a free inode works on the inode bitmap in memory, so the bitmaps have to be
    // loaded first. The search does not mark the inode it finds; that happens in the mkdir call or
    // in the statistics update further down.
    errcode_t rc = ext2fs_read_bitmaps(fs);
    ext2_ino_t ino = 0;
    if (rc == 0) {
        rc = ext2fs_new_inode(fs, m_inode.ino, finalMode, nullptr, &ino);
    }
    if (rc != 0) {
        return Lib(m_fs, rc, __LINE__);
    }
    InodeCache* cache = InodeCache::Of(fs);
    r = api::kOk;
    if (type == LINUX_S_IFDIR) {
        // The library writes the new directory, its first block, the entry
        // and the parent's link count (expanding the parent when full).
        rc = ext2fs_mkdir(fs, m_inode.ino, ino, bytes);
        if (rc != 0) {
            return Lib(m_fs, rc, __LINE__);
        }
        inode_ptr ref;
        if (!ref.take(fs, ino)) {
            return Fail(m_fs, api::kErrNoMemory, __LINE__);
        }
        // The mkdir call takes neither a mode nor an owner, so both are set here afterwards. Owner
        // numbers are split into two 16-bit halves: 70000 is stored as 4464 in the low field and 1
        // in the high one.
        ext2_inode* in = ref.get();
        in->i_mode = finalMode;
        in->i_uid = uint16_t(uid);
        in->osd2.linux2.l_i_uid_high = uint16_t(uid >> 16);
        in->i_gid = uint16_t(gid);
        in->osd2.linux2.l_i_gid_high = uint16_t(gid >> 16);
        cache->setDirty(ino);
        rc = cache->flush(ino);
        if (rc == 0 && inout != nullptr) {
            r = OpenChild(ino, kind, name, length, inout);
        }
        const errcode_t rrc = ref.reset();
        if (rc != 0 || rrc != 0) {
            return Lib(m_fs, rc != 0 ? rc : rrc, __LINE__);
        }
        return r;
    }
    InodeEntry* entry = cache->newInode(ino);
    if (entry == nullptr) {
        return Fail(m_fs, api::kErrNoMemory, __LINE__);
    }
    // The entry from newInode is put into the holder by hand, because there is nothing on disk yet
    // for take to read. From here on ref.reset() gives it back on each path.
    inode_ptr ref;
    ref.fs = fs;
    ref.entry = entry;
    ref.ino = ino;
    ext2_inode* in = entry->inode();
    in->i_mode = finalMode;
    in->i_uid = uint16_t(uid);
    in->osd2.linux2.l_i_uid_high = uint16_t(uid >> 16);
    in->i_gid = uint16_t(gid);
    in->osd2.linux2.l_i_gid_high = uint16_t(gid >> 16);
    in->i_links_count = 1;
    // The slots hold 60 bytes. A target of up to 59 bytes is kept in the inode itself, while one
    // of 60 bytes or more goes to a data block. The slots of a short link must not get an extent
    // header, because they hold the text.
    const bool slowLink = type == LINUX_S_IFLNK && dataLength >= sizeof in->i_block;
    if ((type == LINUX_S_IFREG || slowLink) && ext2fs_has_feature_extents(fs->super)) {
        InitExtentHeader(in);
    }
    if (type == LINUX_S_IFLNK) {
        in->i_size = dataLength;
        if (!slowLink) {
            std::memcpy(in->i_block, data, dataLength);
        }
    }
    // Marks the inode as used in the bitmap and lowers the free counts. The directory branch
    // returned earlier because the library's mkdir does this itself.
    ext2fs_inode_alloc_stats2(fs, ino, +1, 0);
    // The inode reaches the disk before any name points at it.
    rc = cache->flush(ino);
    if (rc == 0 && slowLink) {
        ext2_file_t file = nullptr;
        rc = ext2fs_file_open2(fs, ino, in, EXT2_FILE_WRITE, &file);
        if (rc == 0) {
            uint64_t written = 0;
            rc = ext2fs_file_write_ex(file, data, dataLength, &written);
            // A write that stops short without an error would leave a link with a cut target, so
            // it is turned into a failure and goes the same way back as the others.
            if (rc == 0 && written != dataLength) {
                rc = EXT2_ET_SHORT_WRITE;
            }
            // The file is closed even after a failed write, and the first error is kept.
            const errcode_t crc = ext2fs_file_close(file);
            if (rc == 0) {
                rc = crc;
            }
        }
    }
    if (rc == 0) {
        rc = LinkEntry(m_inode.ino, bytes, ino, EntryType(finalMode));
    }
    if (rc != 0) {
        // Nothing names it: the release gives the inode and its blocks back.
        in->i_links_count = 0;
        // The unlinked mark tells the release that the inode has no name left. Its result is not
        // looked at, so that the error which caused all this is the one reported.
        entry->unlinked = 1;
        entry->dirty = 1;
        ref.reset();
        return Lib(m_fs, rc, __LINE__);
    }
    r = api::kOk;
    if (inout != nullptr) {
        r = OpenChild(ino, kind, name, length, inout);
    }
    const errcode_t rrc = ref.reset();
    if (r == api::kOk && rrc != 0) {
        r = Lib(m_fs, rrc, __LINE__);
    }
    return r;
}

Result CExtDir::CreateDir(uint8_t kind, const void* name, uint32_t length, CDir** out) {
    CFSObject* object = nullptr;
    const Result r = Create(kind, name, length, uint16_t(LINUX_S_IFDIR | (0666 & ~m_fs->Umask())),
                            0, 0, nullptr, 0, out != nullptr ? &object : nullptr);
    if (r == api::kOk && out != nullptr) {
        *out = static_cast<CDir*>(object);
    }
    return r;
}

Result CExtDir::CreateFile(uint8_t kind, const void* name, uint32_t length, CFile** out) {
    CFSObject* object = nullptr;
    const Result r = Create(kind, name, length, uint16_t(LINUX_S_IFREG | (0666 & ~m_fs->Umask())),
                            0, 0, nullptr, 0, out != nullptr ? &object : nullptr);
    if (r == api::kOk && out != nullptr) {
        *out = static_cast<CFile*>(object);
    }
    return r;
}

Result CExtDir::CreateSymLink(uint8_t kind, const void* name, uint32_t length, const void* target,
                              uint32_t targetLength, uint64_t* id) {
    if (target == nullptr) {
        return api::kErrInvalid;
    }
    // The object is opened only when the caller wants the id. It is then closed at once, and
    // Flush(true) deletes it, so the id has to be read first.
    CFSObject* object = nullptr;
    const Result r = Create(kind, name, length, 0xA1ED, 0, 0, target, targetLength,
                            id != nullptr ? &object : nullptr);
    if (r == api::kOk && id != nullptr && object != nullptr) {
        *id = object->GetObjectID();
        object->Flush(true);
    }
    return r;
}

Result CExtDir::ReadSymLink(uint8_t, const void*, uint32_t, void*, uint32_t, uint32_t*) {
    return api::kErrNotSupported;
}

Result CExtDir::CheckSymLink(uint8_t kind, const void* name, uint32_t length) {
    ext2_ino_t ino = 0;
    uint16_t mode = 0;
    // The name itself must be a link, so it is looked up without following. The second step then
    // walks to the target, and its result says whether the link leads anywhere.
    Result r = LookupMode(kind, name, length, false, &ino, &mode);
    if (r != api::kOk) {
        return r;
    }
    const bool link = LINUX_S_ISLNK(mode);
    if (!link) {
        return api::kErrNotFound;
    }
    ext2_ino_t target = 0;
    return ConvertExtfsError(
        ext2fs_follow_link(m_fs->Volume(), EXT2_ROOT_INO, m_inode.ino, ino, &target));
}

namespace {

// State of one walk over a directory, used in two ways: Unlink leaves newParent at 0 to learn
// whether the directory has content, and Rename sets it to have the ".." entry rewritten.
struct DirScan {
    bool content = false;
    ext2_ino_t dotdot = 0;
    ext2_ino_t newParent = 0;  // rewrite ".." to this when set
};

// Without newParent the walk stops at the first entry other than "." and "..", as one is enough to
// call the directory not empty. With newParent such entries are passed over until ".." is found.
int ScanEntry(ext2_ino_t, int entryKind, ext2_dir_entry* dirent, int, int, char*, void* p) {
    auto* scan = static_cast<DirScan*>(p);
    const int n = ext2fs_dirent_name_len(dirent);
    if (dirent->inode == 0 || entryKind == DIRENT_DELETED_FILE) {
        return 0;
    }
    const bool dot = n == 1 && dirent->name[0] == '.';
    const bool dotdot = n == 2 && dirent->name[0] == '.' && dirent->name[1] == '.';
    if (dotdot) {
        scan->dotdot = dirent->inode;
        if (scan->newParent != 0) {
            dirent->inode = scan->newParent;
            // The changed flag makes the iterator write the block back, and the abort flag ends
            // the walk, since a directory has one ".." entry.
            return DIRENT_CHANGED | DIRENT_ABORT;
        }
        return 0;
    }
    if (!dot) {
        scan->content = true;
        return scan->newParent != 0 ? 0 : DIRENT_ABORT;
    }
    return 0;
}

}  // namespace

// Removes one name. The inode and its blocks go when no name is left and the last holder lets go
// of it, so a file that is still open remains usable. Links are not followed, and a directory must
// be empty.
Result CExtDir::Unlink(uint8_t kind, const void* name, uint32_t length, CFSObject* open) {
    if (m_fs->ReadOnly()) {
        return Fail(m_fs, api::kErrReadOnly, __LINE__);
    }
    char bytes[kMaxNameBytes + 1];
    uint32_t n = 0;
    Result r = ToBytes(kind, name, length, bytes, &n);
    if (r != api::kOk) {
        return r;
    }
    ext2_ino_t ino = 0;
    r = Lookup(kind, name, length, false, &ino);
    if (r != api::kOk) {
        return r;
    }
    if (ino == EXT2_ROOT_INO || ino == m_inode.ino || IsDot(bytes, n)) {
        return Fail(m_fs, api::kErrNotFound, __LINE__);
    }
    ext2_filsys fs = m_fs->Volume();
    InodeCache* cache = InodeCache::Of(fs);
    inode_ptr ref;
    if (!ref.take(fs, ino)) {
        return Fail(m_fs, api::kErrNoMemory, __LINE__);
    }
    ext2_inode* in = ref.get();
    const bool dir = LINUX_S_ISDIR(in->i_mode);
    if (dir) {
        DirScan scan;
        const errcode_t rc = ext2fs_dir_iterate2(fs, ino, 0, nullptr, ScanEntry, &scan);
        if (rc != 0) {
            ref.reset();
            return Lib(m_fs, rc, __LINE__);
        }
        if (scan.content) {
            ref.reset();
            return api::kErrDirNotEmpty;
        }
    }
    if (const Result w = m_fs->BeginWrite(); w != api::kOk) {
        ref.reset();
        return w;
    }
    m_fs->Touch();
    // The name goes first: a cut here leaves a link count too high, which a
    // check mends, never a name pointing at a freed inode.
    errcode_t rc = ext2fs_unlink(fs, m_inode.ino, bytes, ino, 0);
    if (rc != 0) {
        ref.reset();
        return Lib(m_fs, rc, __LINE__);
    }
    // An empty directory counts two links, its name and its own ".", and both go together, so the
    // count drops straight to 0. A file with three names goes to 2 and stays.
    if (dir) {
        in->i_links_count = 0;
    } else {
        SetLinks(in, -1);
    }
    in->i_ctime = uint32_t(fs->now);
    if (in->i_links_count == 0) {
        ref.entry->unlinked = 1;
        // An open object of it can no longer be found by name.
        if (open != nullptr && open->GetObjectID() == ino) {
            open->Detach();
        }
        for (CFSObject* o = dir ? FirstOpenDir() : FirstOpenFile(); o != nullptr;) {
            // The next object is fetched before Detach, which takes the current one out of the
            // list being walked.
            CFSObject* next = NextOpen(o);
            if (o->GetObjectID() == ino) {
                o->Detach();
            }
            o = next;
        }
    }
    cache->setDirty(ino);
    rc = cache->flush(ino);
    if (rc == 0 && dir) {
        ext2_inode* self = m_inode.get();
        // The ".." entry of the removed directory counted as a link to this one, so a count of 3
        // becomes 2. A count of 1 is left as it is: on ext4 it stands for a directory with too
        // many subdirectories to count.
        if (self->i_links_count > 2) {
            SetLinks(self, -1);
        }
        cache->setDirty(m_inode.ino);
        rc = cache->flush(m_inode.ino);
    }
    const errcode_t rrc = ref.reset();
    if (rc == 0) {
        rc = rrc;
    }
    return Lib(m_fs, rc, __LINE__);
}

// Gives an open object one more name in this directory. The object must be open on this volume,
// and only regular files and device nodes are accepted, so a directory can't end up with two
// parents.
Result CExtDir::Link(CFSObject* existing, uint8_t kind, const void* name, uint32_t length) {
    if (existing == nullptr || !m_fs->IsOpenObject(existing)) {
        return api::kErrInvalid;
    }
    if (m_fs->ReadOnly()) {
        return Fail(m_fs, api::kErrReadOnly, __LINE__);
    }
    char bytes[kMaxNameBytes + 1];
    uint32_t n = 0;
    Result r = ToBytes(kind, name, length, bytes, &n);
    if (r != api::kOk) {
        return r;
    }
    ext2_ino_t found = 0;
    r = Lookup(kind, name, length, false, &found);
    if (r == api::kOk || IsDot(bytes, n)) {
        return api::kErrExists;
    }
    if (r != api::kErrNotFound) {
        return r;
    }
    ext2_filsys fs = m_fs->Volume();
    const ext2_ino_t ino = ext2_ino_t(existing->GetObjectID());
    inode_ptr ref;
    if (!ref.take(fs, ino)) {
        return Fail(m_fs, api::kErrNoMemory, __LINE__);
    }
    ext2_inode* in = ref.get();
    const uint16_t type = in->i_mode & 0xF000;
    if (type != LINUX_S_IFREG && type != LINUX_S_IFCHR && type != LINUX_S_IFBLK) {
        ref.reset();
        return api::kErrNotSupported;
    }
    if (in->i_links_count >= EXT2_LINK_MAX) {
        ref.reset();
        return Fail(m_fs, api::kErrInvalid, __LINE__);
    }
    if (const Result w = m_fs->BeginWrite(); w != api::kOk) {
        ref.reset();
        return w;
    }
    m_fs->Touch();
    // The count goes up before the new name exists: a cut leaves it too high.
    SetLinks(in, +1);
    in->i_ctime = uint32_t(fs->now);
    InodeCache* cache = InodeCache::Of(fs);
    cache->setDirty(ino);
    errcode_t rc = cache->flush(ino);
    if (rc == 0) {
        rc = LinkEntry(m_inode.ino, bytes, ino, EntryType(in->i_mode));
        if (rc != 0) {
            // The entry was not made, so the count that was raised in advance is taken back. The
            // result of this flush is dropped in favour of the error from LinkEntry.
            SetLinks(in, -1);
            cache->setDirty(ino);
            cache->flush(ino);
        }
    }
    const errcode_t rrc = ref.reset();
    if (rc == 0) {
        rc = rrc;
    }
    return Lib(m_fs, rc, __LINE__);
}

// Gives an entry a new name here or in `newDir`; a null `newDir` means this directory. An existing
// target name is never replaced but answered with kErrExists, which also covers a rename to the
// same name. `open` is the caller's open object of the entry, if there is one, and is updated at
// the end.
Result CExtDir::Rename(uint8_t kind, const void* oldName, uint32_t oldLength, CFSObject* open,
                       CDir* newDir, const void* newName, uint32_t newLength) {
    if (m_fs->ReadOnly()) {
        return Fail(m_fs, api::kErrReadOnly, __LINE__);
    }
    if (newDir != nullptr && (!m_fs->IsOpenObject(newDir) || !newDir->IsDir())) {
        return api::kErrInvalid;
    }
    auto* target = newDir != nullptr ? static_cast<CExtDir*>(newDir) : this;
    char oldBytes[kMaxNameBytes + 1], newBytes[kMaxNameBytes + 1];
    uint32_t oldN = 0, newN = 0;
    Result r = ToBytes(kind, oldName, oldLength, oldBytes, &oldN);
    if (r == api::kOk) {
        r = ToBytes(kind, newName, newLength, newBytes, &newN);
    }
    if (r != api::kOk) {
        return r;
    }
    if (IsDot(oldBytes, oldN) || IsDot(newBytes, newN)) {
        return api::kErrInvalid;
    }
    ext2_ino_t clash = 0;
    r = target->Lookup(kind, newName, newLength, false, &clash);
    if (r == api::kOk) {
        return api::kErrExists;
    }
    if (r != api::kErrNotFound) {
        return r;
    }
    ext2_ino_t ino = 0;
    r = Lookup(kind, oldName, oldLength, false, &ino);
    if (r != api::kOk) {
        return r;
    }
    ext2_filsys fs = m_fs->Volume();
    inode_ptr ref;
    if (!ref.take(fs, ino)) {
        return Fail(m_fs, api::kErrNoMemory, __LINE__);
    }
    const int type = EntryType(ref.get()->i_mode);
    const bool dir = type == EXT2_FT_DIR;
    if (type < 0) {
        ref.reset();
        return Fail(m_fs, api::kErrInvalid, __LINE__);
    }
    // Within one directory neither the ".." entry nor the link counts of the parents change, so
    // the steps for those are tied to this flag.
    const bool moves = target->Ino() != m_inode.ino;
    if (dir && moves) {
        // A directory never goes below itself.
        for (ext2_ino_t at = target->Ino(); at != EXT2_ROOT_INO;) {
            // The walk climbs from the new parent towards the root. For a move of /a into /a/b it
            // starts at b, goes up to a, meets the inode being moved and refuses. Otherwise the
            // subtree would be cut off from the root.
            if (at == ino) {
                ref.reset();
                return Fail(m_fs, api::kErrInvalid, __LINE__);
            }
            ext2_ino_t up = 0;
            const errcode_t rc = ext2fs_lookup(fs, at, "..", 2, nullptr, &up);
            if (rc != 0 || up == at) {
                break;
            }
            at = up;
        }
    }
    if (const Result w = m_fs->BeginWrite(); w != api::kOk) {
        ref.reset();
        return w;
    }
    m_fs->Touch();
    // The new name first, then the old one goes: a cut leaves two names,
    // never none.
    errcode_t rc = LinkEntry(target->Ino(), newBytes, ino, type);
    if (rc == 0) {
        // The entry is removed by name and inode together. The file's own link count is left
        // alone, because one name came and one went.
        rc = ext2fs_unlink(fs, m_inode.ino, oldBytes, ino, 0);
    }
    InodeCache* cache = InodeCache::Of(fs);
    if (rc == 0 && dir && moves) {
        DirScan scan;
        // The moved directory still names its old parent in "..". Once that is rewritten, the old
        // parent has one link less and the new one has one more, and each is flushed on its own.
        scan.newParent = target->Ino();
        rc = ext2fs_dir_iterate2(fs, ino, 0, nullptr, ScanEntry, &scan);
        if (rc == 0) {
            ext2_inode* from = m_inode.get();
            if (from->i_links_count > 2) {
                SetLinks(from, -1);
            }
            cache->setDirty(m_inode.ino);
            rc = cache->flush(m_inode.ino);
        }
        if (rc == 0) {
            ext2_inode* to = target->m_inode.get();
            // A count of 1 again means uncounted and stays so, and a count at the limit is not
            // raised, as it would pass EXT2_LINK_MAX.
            if (to->i_links_count > 1 && to->i_links_count < EXT2_LINK_MAX) {
                SetLinks(to, +1);
            }
            cache->setDirty(target->Ino());
            rc = cache->flush(target->Ino());
        }
    }
    if (rc == 0) {
        ref.get()->i_ctime = uint32_t(fs->now);
        cache->setDirty(ino);
        rc = cache->flush(ino);
    }
    ref.reset();
    // The open object is moved only after the disk has been changed without error, so that its
    // name and parent agree with the volume. `open` is ignored when it belongs to a different
    // inode.
    if (rc == 0 && open != nullptr && open->GetObjectID() == ino) {
        open->SetName(kind, newName, newLength);
        if (target != this) {
            target->Relink(open);
        }
    }
    return Lib(m_fs, rc, __LINE__);
}

Result CExtDir::StartFind(CEntryNumerator** out, uint32_t options) {
    if (out == nullptr) {
        return api::kErrInvalid;
    }
    *out = nullptr;
    auto* cursor = new (m_pMM) CExtEntryNumerator(m_pMM);
    if (cursor == nullptr) {
        return Fail(m_fs, api::kErrNoMemory, __LINE__);
    }
    const Result r = cursor->Init(m_fs, m_inode.ino, options);
    if (r != api::kOk) {
        cursor->Destroy();
        return Fail(m_fs, r, __LINE__);
    }
    *out = cursor;
    return api::kOk;
}

// Returns the next entry as a FileInfo. `numerator` must come from StartFind of this class, since
// it is cast without a check. Blocks without live entries are passed over, and kErrNotFound is the
// normal end of the listing and is not logged.
Result CExtDir::FindNext(CEntryNumerator* numerator, FileInfo* info) {
    if (numerator == nullptr || info == nullptr) {
        return api::kErrInvalid;
    }
    auto* cursor = static_cast<CExtEntryNumerator*>(numerator);
    bool found = false;
    ext2_ino_t ino = 0;
    uint8_t type = 0;
    const char* name = nullptr;
    uint32_t nameLength = 0;
    while (!found) {
        Result r = cursor->ReadDirBlock();
        if (r == api::kOk) {
            r = cursor->ScanDirBlock(&found, &ino, &type, &name, &nameLength);
        }
        if (r != api::kOk) {
            return r == api::kErrNotFound ? r : Fail(m_fs, r, __LINE__);
        }
    }
    Result r = api::kOk;
    // When the caller needs just the type, the entry's own type byte answers without reading an
    // inode. A volume without the filetype feature has no such byte, so there the full query is
    // used.
    if ((cursor->m_options & kFindTypeOnly) != 0 &&
        ext2fs_has_feature_filetype(m_fs->Volume()->super)) {
        std::memset(info, 0, sizeof *info);
        info->objectId = ino;
        info->attributes = type == EXT2_FT_SYMLINK ? kAttrSymLink
                           : type == EXT2_FT_DIR   ? kAttrDirectory
                                                   : 0;
    } else {
        r = m_fs->GetObjectInfo(ino, info, 0, nullptr, 0);
        if (r != api::kOk && m_fs->GetLog() != nullptr) {
            m_fs->GetLog()->Trace(api::kLogError, 4,
                                  "assert CExtDir::FindNext GetObjectInfo err=%x", unsigned(r));
        }
        // An inode that can't be read still gets its id and, below, its name in `info`, while the
        // error is returned. The cursor has already passed the entry, so the caller can go on with
        // the next one.
        if (r != api::kOk) {
            std::memset(info, 0, sizeof *info);
            info->objectId = ino;
        }
    }
    uint64_t units = 0;
    // A name on ext has at most 255 bytes and UTF-8 never yields more units than it has bytes, so
    // 255 units are enough. With the closing zero unit that makes 512 bytes in info->name.
    const Result c = m_fs->GetStringManager()->Convert(kNameUtf8, name, nameLength, kNameUtf16,
                                                       info->name, 255, &units);
    if (c != api::kOk) {
        // Names on ext are bytes, not always UTF-8: one bad name must not
        // end the listing.
        units = LenientUtf16(name, nameLength, info->name, 255);
    }
    info->nameKind = kNameUtf16;
    info->nameLength = uint16_t(units);
    std::memset(info->name + info->nameLength * 2, 0, 2);
    return r;
}

// --- file --------------------------------------------------------------------

Result CExtFile::Init(CExtFileSystem* fs, uint64_t ino, CDir* parent, uint8_t kind,
                      const void* name, uint32_t length) {
    m_fs = fs;
    m_ino = ext2_ino_t(ino);
    fs->Touch();
    Result r = CFSObject::Init(parent, kind, name, kFileObject, length, 0, nullptr, 0);
    if (r != api::kOk) {
        return r;
    }
    if (!m_inode.take(fs->Volume(), m_ino)) {
        return api::kErrNoMemory;
    }
    // The file is opened for writing whenever the volume allows it, because the handle serves
    // reads and writes alike. On a read-only volume it is opened without the write flag.
    const errcode_t rc = ext2fs_file_open2(fs->Volume(), m_ino, m_inode.get(),
                                           fs->ReadOnly() ? 0 : EXT2_FILE_WRITE, &m_file);
    if (rc != 0) {
        m_file = nullptr;
        return ConvertExtfsError(rc);
    }
    // The cache entry remembers the library file opened last on this inode. Refresh uses that to
    // tell which handles have to copy the inode again.
    m_inode.entry->file = m_file;
    return api::kOk;
}

// Closes without reporting errors. A caller that has to know about a lost write uses Flush(true),
// which does the same steps with their results and then comes here with little left to do.
void CExtFile::Destroy() {
    if (m_file != nullptr) {
        ext2fs_file_close(m_file);
        // The cache entry is cleared only if it still names this file, since a later open of the
        // same inode may have put its own there.
        if (m_inode.entry != nullptr && m_inode.entry->file == m_file) {
            m_inode.entry->file = nullptr;
        }
        m_file = nullptr;
    }
    m_inode.reset();
    Detach();
    delete this;
}

void CExtFile::Refresh() {
    // Another library file on the same inode (a second name) may have
    // changed it; every change of the library reaches the cache entry.
    if (m_file != nullptr && m_inode.entry != nullptr && m_inode.entry->file != m_file) {
        std::memcpy(ext2fs_file_get_inode(m_file), m_inode.entry->bytes, EXT2_GOOD_OLD_INODE_SIZE);
    }
}

uint64_t CExtFile::GetParentID(uint32_t index) const {
    return index == 0 && m_pParent != nullptr ? m_pParent->GetObjectID() : 0xFFFFFFFFu;
}

// Writes in order: the library's buffered block, the cached inode if dirty, then with `close` the
// file and the hold on the inode. The first error stops the remaining steps and is returned, but
// with `close` the object is deleted either way.
Result CExtFile::Flush(bool close) {
    errcode_t rc = m_file != nullptr ? ext2fs_file_flush(m_file) : 0;
    if (rc == 0 && m_inode.entry != nullptr && m_inode.entry->dirty != 0) {
        rc = InodeCache::Of(m_fs->Volume())->flush(m_ino);
    }
    if (rc == 0 && close && m_file != nullptr) {
        rc = ext2fs_file_close(m_file);
        if (m_inode.entry->file == m_file) {
            m_inode.entry->file = nullptr;
        }
        m_file = nullptr;
    }
    if (rc == 0 && close) {
        // The last reference of an unlinked file frees it here.
        rc = m_inode.reset();
    }
    const Result r = Lib(m_fs, rc, __LINE__);
    if (close) {
        Destroy();
    }
    return r;
}

Result CExtFile::GetObjectInfo(FileInfo* info) {
    if (m_file != nullptr) {
        // Pushes out what the library file still buffers first, because the query below goes by
        // inode number and does not know this handle.
        ext2fs_file_flush(m_file);
    }
    return m_fs->GetObjectInfo(m_ino, info, m_nameKind, m_pName, m_nameLength);
}

Result CExtFile::SetObjectInfo(const FileInfo* info, uint32_t mask) {
    Result r = m_fs->SetObjectInfo(m_ino, info, mask);
    // The size goes through SetSize on the open file, so that the handle's own copy of the inode
    // follows the change.
    if (r == api::kOk && (mask & kSetDataSize) != 0) {
        r = SetSize(info->dataSize, nullptr, nullptr);
    }
    return r;
}

Result CExtFile::ListEa(void* buffer, uint32_t size, uint32_t* length) {
    return m_fs->ListEa(m_ino, buffer, size, length);
}

Result CExtFile::GetEa(const char* name, uint32_t nameLength, void* buffer, uint32_t size,
                       uint32_t* length) {
    return m_fs->GetEa(m_ino, name, nameLength, buffer, size, length);
}

Result CExtFile::SetEa(const char*, uint32_t, const void*, uint32_t, uint32_t) {
    return api::kErrNotSupported;
}

// Copies the link target without adding a NUL. `length` is 0 when the call is refused, including
// the case of a buffer that is too small, which gives kErrMoreData.
Result CExtFile::ReadSymLink(void* buffer, uint32_t size, uint32_t* length) {
    Refresh();
    if (length != nullptr) {
        *length = 0;
    }
    ext2_inode* in = ext2fs_file_get_inode(m_file);
    if (!LINUX_S_ISLNK(in->i_mode)) {
        return api::kErrNotFound;
    }
    const uint64_t target = EXT2_I_SIZE(in);
    if (buffer == nullptr || size < target) {
        return api::kErrMoreData;
    }
    // A short target sits in the inode's block slots and is copied from there. The size comes from
    // the disk, so it is compared with the 60 bytes of the slots before the copy.
    if (ext2fs_is_fast_symlink(in)) {
        if (target > sizeof in->i_block) {
            return api::kErrInconsistent;
        }
        std::memcpy(buffer, in->i_block, target);
        if (length != nullptr) {
            *length = uint32_t(target);
        }
        return api::kOk;
    }
    uint64_t got = 0;
    errcode_t rc = ext2fs_file_llseek(m_file, 0, EXT2_SEEK_SET, nullptr);
    if (rc == 0) {
        rc = ext2fs_file_read_ex(m_file, buffer, target, &got);
    }
    if (length != nullptr) {
        *length = uint32_t(got);
    }
    return Lib(m_fs, rc, __LINE__);
}

// The allocated size is the file size rounded up to 512 bytes, not a count of blocks in use: 1000
// gives (1000 + 511) / 512 * 512 = 1024, also for a file with holes.
Result CExtFile::GetSize(uint64_t* size, uint64_t* validSize, uint64_t* allocatedSize) {
    Refresh();
    __u64 s = 0;
    ext2fs_file_get_lsize(m_file, &s);
    if (size != nullptr) {
        *size = s;
    }
    if (validSize != nullptr) {
        *validSize = s;
    }
    if (allocatedSize != nullptr) {
        *allocatedSize = (s + 511) / 512 * 512;
    }
    return api::kOk;
}

Result CExtFile::SetSize(uint64_t size, const uint64_t*, uint64_t* allocatedSize) {
    Refresh();
    if (m_fs->ReadOnly()) {
        return Fail(m_fs, api::kErrReadOnly, __LINE__);
    }
    if (const Result w = m_fs->BeginWrite(); w != api::kOk) {
        return w;
    }
    m_fs->Touch();
    const errcode_t rc = ext2fs_file_set_size2(m_file, size);
    if (allocatedSize != nullptr) {
        *allocatedSize = (size + 511) / 512 * 512;
    }
    return Lib(m_fs, rc, __LINE__);
}

// Reads from a byte offset and keeps no position of its own between calls. `done` gets the bytes
// really read, also after an error, and may be less than `length` at the end of the file.
Result CExtFile::Read(uint64_t offset, size_t* done, void* buffer, size_t length) {
    Refresh();
    if (done != nullptr) {
        *done = 0;
    }
    if (buffer == nullptr && length != 0) {
        return api::kErrInvalid;
    }
    m_fs->Touch();
    uint64_t got = 0;
    errcode_t rc = ext2fs_file_llseek(m_file, offset, EXT2_SEEK_SET, nullptr);
    if (rc == 0) {
        rc = ext2fs_file_read_ex(m_file, buffer, length, &got);
    }
    if (done != nullptr) {
        *done = size_t(got);
    }
    return Lib(m_fs, rc, __LINE__);
}

// Writes at a byte offset. `done` is set even when the write fails midway, so the caller can see
// how much got through.
Result CExtFile::Write(uint64_t offset, size_t* done, const void* buffer, size_t length) {
    Refresh();
    if (done != nullptr) {
        *done = 0;
    }
    if (m_fs->ReadOnly()) {
        return Fail(m_fs, api::kErrReadOnly, __LINE__);
    }
    if (buffer == nullptr && length != 0) {
        return api::kErrInvalid;
    }
    if (const Result w = m_fs->BeginWrite(); w != api::kOk) {
        return w;
    }
    m_fs->Touch();
    uint64_t written = 0;
    errcode_t rc = ext2fs_file_llseek(m_file, offset, EXT2_SEEK_SET, nullptr);
    if (rc == 0) {
        rc = ext2fs_file_write_ex(m_file, buffer, length, &written);
    }
    if (done != nullptr) {
        *done = size_t(written);
    }
    __u64 size = 0;
    ext2fs_file_get_lsize(m_file, &size);
    // Makes sure the size covers the bytes just written: with a size of 120, 50 bytes written at
    // offset 100 need 150. It also runs after a partial write, and an error from the write itself
    // takes precedence over one from here.
    if (written != 0 && offset + written > size) {
        const errcode_t src = ext2fs_file_set_size2(m_file, offset + written);
        if (rc == 0) {
            rc = src;
        }
    }
    return Lib(m_fs, rc, __LINE__);
}

// Tells where the range starts on the device and how far that run goes. Bit 0 of `flags` asks for
// missing blocks to be allocated, which makes the call a change of the volume and is refused when
// it is read-only.
Result CExtFile::GetMap(uint64_t offset, uint64_t count, uint32_t flags, MapInfo* map) {
    Refresh();
    const bool allocate = (flags & 1) != 0;
    if (allocate && m_fs->ReadOnly()) {
        return Fail(m_fs, api::kErrReadOnly, __LINE__);
    }
    if (map == nullptr) {
        return api::kErrInvalid;
    }
    if (allocate) {
        if (const Result w = m_fs->BeginWrite(); w != api::kOk) {
            return w;
        }
    }
    m_fs->Touch();
    std::memset(map, 0, sizeof *map);
    ext2_filsys fs = m_fs->Volume();
    const uint64_t bs = fs->blocksize;
    const blk64_t first = offset / bs;
    // Counts the blocks the range touches, including a partly covered first one. With 4096-byte
    // blocks, offset 5000 and count 4000 give (4000 + 4095 + 904) / 4096 = 2, blocks 1 and 2. An
    // empty range at a block boundary gives 0 and is refused.
    const blk64_t blocks = (count + bs - 1 + offset % bs) / bs;
    if (blocks == 0) {
        return api::kErrInvalid;
    }
    // The library file may still hold a changed block in its buffer. It is written out before the
    // block map is walked, so that the map reflects it.
    errcode_t rc = ext2fs_file_flush(m_file);
    blk64_t pblk = 0, run = 0;
    bool allocated = false;
    if (rc == 0) {
        rc = ext2fs_inode_iterate(fs, m_ino, ext2fs_file_get_inode(m_file), nullptr, allocate,
                                  first, blocks, 0, &pblk, &run, &allocated);
    }
    if (rc != 0) {
        return Lib(m_fs, rc, __LINE__);
    }
    // Block 0 is never file data, so the library uses it for a hole, and that is passed on as
    // kMapHole. The offset is that of the block's start, without the part of `offset` inside the
    // block, and the length is in whole blocks too.
    map->deviceOffset = pblk != 0 ? pblk * bs : kMapHole;
    map->length = run * bs;
    if (allocated) {
        map->flags |= 1;
    }
    return api::kOk;
}

// Allocates the blocks of a range run by run. Unless bit 0 of `flags` is set, the file also grows
// to the end of the range when it is shorter. `map` is only cleared and carries no result.
Result CExtFile::Allocate(uint64_t offset, uint64_t count, uint32_t flags, MapInfo* map) {
    Refresh();
    if (map != nullptr) {
        std::memset(map, 0, sizeof *map);
    }
    if (const Result w = m_fs->BeginWrite(); w != api::kOk) {
        return w;
    }
    m_fs->Touch();
    ext2_filsys fs = m_fs->Volume();
    const uint64_t bs = fs->blocksize;
    blk64_t at = offset / bs;
    // One past the last block, with the same rounding as in GetMap: offset 5000 and count 4000
    // give blocks 1 up to, but not including, 3 at 4096 bytes each.
    const blk64_t end = at + (count + bs - 1 + offset % bs) / bs;
    errcode_t rc = ext2fs_file_flush(m_file);
    while (rc == 0 && at < end) {
        blk64_t pblk = 0, run = 0;
        bool allocated = false;
        rc = ext2fs_inode_iterate(fs, m_ino, ext2fs_file_get_inode(m_file), nullptr, true, at,
                                  end - at, 0, &pblk, &run, &allocated);
        // An empty run would leave `at` where it is and repeat the loop forever, so it counts as a
        // failed allocation.
        if (rc == 0 && run == 0) {
            rc = EXT2_ET_BLOCK_ALLOC_FAIL;
        }
        at += run;
    }
    if (rc != 0) {
        return Lib(m_fs, rc, __LINE__);
    }
    __u64 size = 0;
    ext2fs_file_get_lsize(m_file, &size);
    if ((flags & 1) == 0 && size < offset + count) {
        return SetSize(offset + count, nullptr, nullptr);
    }
    return api::kOk;
}

}  // namespace VOZD::ExtFS
