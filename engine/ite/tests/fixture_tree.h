// Small file trees built by hand, and an index file kept in memory, for the
// tests of saved trees and tree queries.
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "ite/index_file.h"
#include "ite/ufile_tree.h"
#include "vozd/src/fs_records.h"

namespace fixture {

using namespace ite;

// One object of a fixture: ids ascend in the order of the table; a second
// entry with an id already made is a hard link.
struct Obj {
    // NUL-terminated 8-bit text. Add copies it with its terminator into the name array of a
    // FileInfo, so it has to fit there.
    const char* name;
    uint64_t id;
    uint64_t parent;  // 5 is the root
    bool dir;
    uint64_t size;
    // Zero asks for the default write time, 2000 plus the id.
    uint64_t modTime;
};

inline constexpr uint64_t kRootId = 5;

// Feeds one object through AddFoundFile, the way a scan reports a file. The parent is looked up
// first, so a table must list a directory before its contents. A failed expectation is recorded
// but does not stop the caller, and the returned node may then be null.
inline NameNode* Add(UFileTree* tree, const Obj& o) {
    VOZD::FileInfo fi{};
    fi.objectId = o.id;
    // The three times come from the id, so they differ within a record and between objects: id 10
    // gives 1010, 2010 and 3010.
    fi.creationTime = 1000 + o.id;
    fi.writeTime = o.modTime != 0 ? o.modTime : 2000 + o.id;
    fi.changeTime = 3000 + o.id;
    fi.attributes = o.dir ? kAttrDirectory : 0x20;
    fi.dataSize = o.size;
    fi.nameKind = 1;
    fi.nameLength = static_cast<uint16_t>(std::strlen(o.name));
    std::memcpy(fi.name, o.name, fi.nameLength + 1);
    NameNode* parent = tree->GetNameNode(o.parent);
    EXPECT_NE(parent, nullptr) << o.name;
    NameNode* node = nullptr;
    EXPECT_EQ(tree->AddFoundFile(&fi, parent, o.parent, &node), api::kOk) << o.name;
    return node;
}

// A scanned-looking tree: root id 5, the objects, parents linked.
inline void Build(UFileTree* tree, const std::vector<Obj>& objs, uint64_t fsType = kFsNtfs) {
    // The state and geometry below are assigned after this call, so they hold whatever it stored.
    // A failed assertion returns from Build alone; the calling test goes on.
    ASSERT_EQ(tree->CollectVolumeInfo(), api::kOk);
    tree->rootInfo.id = kRootId;
    tree->rootInfo.attr = kAttrDirectory;
    tree->state = kTreeScanned;
    tree->fsType = fsType;
    tree->sectorSize = 512;
    tree->clusterSize = 4096;
    // These values must agree with each other: 4096 / 512 = 8 sectors in a cluster, and 1000
    // clusters make 8000 sectors.
    tree->sectorsPerCluster = 8;
    tree->reservedSectors = 0;
    tree->totalSectors = 8 * 1000;
    tree->totalClusters = 1000;
    for (const Obj& o : objs)
        Add(tree, o);
    // Runs once all objects are in, starting from the root record filled in above.
    ASSERT_EQ(tree->LinkParents(nullptr, &tree->rootInfo, false), api::kOk);
}

// Gives a file a data record with the runs.
inline FAttrDataExt* AddRuns(UFileTree* tree, uint64_t id,
                             const std::vector<std::pair<uint32_t, uint32_t>>& runs,
                             uint16_t type = FATR_DATA_EXT) {
    // A run takes 8 bytes, a 32-bit start and a 32-bit length, so three runs ask for 24 bytes of
    // payload.
    auto* rec = reinterpret_cast<FAttrDataExt*>(
        tree->AllocFAttrBuffer(type, static_cast<uint32_t>(8 * runs.size())));
    EXPECT_NE(rec, nullptr);
    rec->map.count = static_cast<uint32_t>(runs.size());
    for (size_t i = 0; i < runs.size(); ++i) {
        SClusterRun run{runs[i].first, runs[i].second};
        // The runs follow the 4-byte count directly: run 0 goes to offset 4 of the map, run 2 to
        // offset 20.
        std::memcpy(reinterpret_cast<uint8_t*>(&rec->map) + 4 + 8 * i, &run, sizeof(run));
    }
    // The record is attached after its runs are complete. The object must already be in the tree,
    // so Build or Add comes first.
    tree->GetFInfo(id)->_AddFAttr(&rec->hdr);
    return rec;
}

// nameLen counts characters, not bytes. For a UTF-16 name the first byte of each pair is kept, so
// plain ASCII comes out right and other characters are cut down to one byte.
inline std::string NameOf(const SFileName* fn) {
    std::string s;
    const uint8_t* p = reinterpret_cast<const uint8_t*>(fn) + offsetof(SFileName, name);
    for (uint32_t i = 0; i < fn->nameLen; ++i)
        s += fn->IsUtf16() ? char(p[2 * i]) : char(p[i]);
    return s;
}

// Path -> the object's record, walked through the directory lists.
inline void Walk(const SFileInfo* dir, const std::string& path,
                 std::map<std::string, const SFileName*>* out, int depth = 0) {
    // Bounds the recursion if directory lists ever form a loop. The assertion leaves this level
    // only, and the outer levels continue.
    ASSERT_LT(depth, 64);
    for (SFileName* fn = dir->GetFirstFile(); fn != nullptr; fn = fn->Next()) {
        // With an empty starting path, a file "b" in directory "a" gets the key "/a/b". A second
        // entry with the same path replaces the first in the map.
        const std::string p = path + "/" + NameOf(fn);
        (*out)[p] = fn;
        SFileInfo* info = fn->GetInfo();
        // A directory reachable by several names is entered through the name its list points back
        // to, so its contents appear under one path. Without such a back link it is entered from
        // any of its names.
        if (info != nullptr && info->IsDir() && info->GetDirList() != nullptr &&
            (info->dirList->linkMe == nullptr || info->dirList->linkMe == fn))
            Walk(info, p, out, depth + 1);
    }
}

// The container's read and append rules over blocks kept in memory; no
// packing and no checksums.
class MemIndexFile final : public api::IIndexFile {
public:
    // A position in this class is an index into this vector, not a byte offset, so GetCurPos,
    // SetCurPos and GetCurBlkPos count blocks.
    std::vector<std::vector<uint8_t>> blocks;

    void Destroy() override {}
    api::Result Flush() override { return api::kOk; }
    uint64_t GetCurPos() override { return m_next; }
    api::Result Rewind() override {
        m_next = 0;
        m_state = -1;
        return api::kOk;
    }
    // Searches forward from the next position. Blocks with another tag do not use up skip: skip 1
    // over tags A, B, A stops on the second A. The block found stays current and unread, so a
    // following ReadBlock returns it. Running out of blocks gives kErrRead.
    api::Result FindBlock(uint32_t tag, uint32_t skip, uint64_t* size) override {
        for (;;) {
            if (m_next >= blocks.size())
                return api::kErrRead;
            m_cur = m_next++;
            m_state = 0;
            const api::BlockHeader* h = Head(m_cur);
            if (tag == 0xFFFFFFFF || h->Tag == tag) {
                if (skip == 0) {
                    if (size != nullptr)
                        *size = h->BlockSize;
                    return api::kOk;
                }
                --skip;
            }
        }
    }
    api::Result GetBlockHeader(api::BlockHeader* out) override {
        if (m_cur >= blocks.size())
            return api::kErrRead;
        *out = *Head(m_cur);
        return api::kOk;
    }
    // Returns the block FindBlock stopped on, or else moves to the next one. The end is reported
    // as kOk with zero bytes. The buffer must hold at least the 32 header bytes, which are copied
    // before the size is compared.
    api::Result ReadBlock(void* buffer, uint64_t size, uint64_t* got) override {
        *got = 0;
        if (m_state != 0) {
            if (m_next >= blocks.size())
                return api::kOk;
            m_cur = m_next++;
            m_state = 0;
        }
        const std::vector<uint8_t>& b = blocks[m_cur];
        std::memcpy(buffer, b.data(), 32);
        const uint32_t blockSize = Head(m_cur)->BlockSize;
        // The state stays 0 here, so the caller can take the needed size from the header and read
        // the same block again.
        if (size < blockSize) {
            *got = 32;
            return api::kErrBufferTooSmall;
        }
        // A test may put a BlockSize into the header that is larger than the stored vector; the
        // copy stops at the bytes that exist.
        const size_t n = std::min<size_t>(blockSize, b.size());
        std::memcpy(buffer, b.data(), n);
        m_state = 1;
        *got = n;
        return api::kOk;
    }
    // Rounds the length up to 16 bytes and, if aligned, pads until the total of all blocks is a
    // multiple of 16384. With 48 bytes stored, a length of 100 becomes 112, or 16336 when aligned.
    // Size and checksum words are set in the stored copy; the caller's block is unchanged.
    api::Result AppendBlock(const void* block, uint64_t length, bool align,
                            uint64_t* written) override {
        uint64_t at = 0;
        for (const auto& b : blocks)
            at += b.size();
        uint64_t n = (length + 15) & ~uint64_t{15};
        if (align)
            n = ((at + n + 16383) & ~uint64_t{16383}) - at;
        std::vector<uint8_t> b(n, 0);
        std::memcpy(b.data(), block, length);
        auto* h = reinterpret_cast<api::BlockHeader*>(b.data());
        h->BlockSize = static_cast<uint32_t>(n);
        h->HeaderCrc = h->DataCrc = 0;
        blocks.push_back(std::move(b));
        *written = n;
        return api::kOk;
    }
    api::Result ChangeBlock(void*, uint64_t, uint64_t*) override { return api::kErrNotSupported; }
    uint64_t GetCurBlkPos() override { return m_cur; }
    api::Result SetCurPos(uint64_t position) override {
        m_next = position;
        m_state = -1;
        return api::kOk;
    }
    api::Result RewindStart() override { return Rewind(); }

    api::BlockHeader* Head(size_t i) {
        return reinterpret_cast<api::BlockHeader*>(blocks[i].data());
    }
    // The position of the n-th block with the tag (from 0), or -1.
    int Find(const char* tag, int n = 0) {
        // n goes down on a tag match only, since the comparison is evaluated first; n = 1
        // therefore gives the second match. The read position is not touched.
        for (size_t i = 0; i < blocks.size(); ++i)
            if (std::memcmp(blocks[i].data(), tag, 4) == 0 && n-- == 0)
                return static_cast<int>(i);
        return -1;
    }
    std::vector<std::string> Tags() const {
        std::vector<std::string> t;
        for (const auto& b : blocks)
            t.emplace_back(reinterpret_cast<const char*>(b.data()), 4);
        return t;
    }

private:
    size_t m_next = 0;
    size_t m_cur = 0;
    // -1 after a seek, 0 when the block at m_cur has been found but not read, 1 once it has been
    // read. ReadBlock moves on unless this is 0.
    int m_state = -1;
};

// A device that grows with what is written to it, for index files.
class GrowDevice final : public api::IDeviceRWBlock {
public:
    bool IsReadOnly() const override { return false; }
    uint32_t GetSectorSize() const override { return 512; }
    uint64_t GetNumberOfBytes() const override { return bytes.size(); }
    api::Result DiscardRange(const uint64_t&, const uint64_t&) override {
        return api::kErrNotSupported;
    }
    api::Result ReadBytes(const uint64_t& offset, void* buffer, size_t length, uint32_t) override {
        // Comparing with the remainder avoids overflow in offset + length. With 1000 bytes held,
        // 20 bytes at 990 are refused because 10 remain.
        if (offset > bytes.size() || length > bytes.size() - offset)
            return api::kErrRead;
        std::memcpy(buffer, bytes.data() + offset, length);
        return api::kOk;
    }
    api::Result WriteBytes(const uint64_t& offset, const void* buffer, size_t length,
                           uint32_t) override {
        // A gap before the offset is filled with zeros by the resize.
        if (offset + length > bytes.size())
            bytes.resize(offset + length);
        std::memcpy(bytes.data() + offset, buffer, length);
        return api::kOk;
    }
    api::Result Flush(uint32_t) override { return api::kOk; }
    api::Result IoControl(size_t, const void*, size_t, void*, size_t, size_t*) override {
        return api::kErrNotSupported;
    }
    api::Result Close() override { return api::kOk; }
    void Destroy() override {}

    std::vector<uint8_t> bytes;
};

}  // namespace fixture
