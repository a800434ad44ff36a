// Index files of sector backups for the tests: raw access to their blocks
// through the lent index-file calls, and a writer of the blocks a backup
// leaves, in the order a backup writes them.
#pragma once

#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "core/api/rwblock.h"
#include "ite/index_file.h"
#include "stub1/arc/backup_index_block.h"
#include "stub1/copy/copy_index_files.h"

namespace bkit {

namespace bi = StubBackupInfoIndex;

inline _STUB_FILE_INFO Locator(const std::string& path) {
    _STUB_FILE_INFO l;
    std::memset(&l, 0, sizeof l);
    std::memcpy(l.path, path.data(), std::min(path.size(), sizeof l.path - 1));
    return l;
}

// The index file and its device, opened raw; closed with the object.
class RawIndex {
public:
    RawIndex(const std::string& path, uint32_t mode) {
        _STUB_FILE_INFO l = Locator(path);
        if (ICopyIndexFiles* files = CopyIndexFiles()) {
            result = files->GetFile(nullptr, nullptr, &l, mode, &m_block, &index);
        }
    }
    ~RawIndex() {
        if (index != nullptr) {
            index->Flush();
            index->Destroy();
        }
        if (m_block != nullptr) {
            m_block->Flush(0);
            m_block->Destroy();
        }
    }
    RawIndex(const RawIndex&) = delete;
    RawIndex& operator=(const RawIndex&) = delete;

    uint32_t result = 0x10023;
    api::IIndexFile* index = nullptr;

    bool Append(const void* block, size_t size, bool align = true) {
        uint64_t written = 0;
        if (index == nullptr) {
            return false;
        }
        const api::Result r = index->AppendBlock(block, size, align, &written);
        if (r != api::kOk || written < (align ? size : 1)) {
            std::fprintf(stderr, "append: 0x%x, %llu of %zu\n", unsigned(r),
                         static_cast<unsigned long long>(written), size);
            return false;
        }
        return true;
    }

    bool Append(bi::IBackupInfoBlock& info) {
        uint32_t size = 0;
        const uint8_t* buffer = info.QueryBuffer(&size);
        return Append(buffer, size);
    }

private:
    api::IDeviceRWBlock* m_block = nullptr;
};

using BlockList = std::vector<std::pair<uint32_t, std::vector<uint8_t>>>;

// Every block of the file with its unpacked bytes.
inline BlockList Blocks(const std::string& path) {
    BlockList out;
    RawIndex raw(path, ICopyIndexFiles::kRead);
    if (raw.index == nullptr) {
        return out;
    }
    raw.index->Rewind();
    while (raw.index->FindBlock(ite::kTagAnyBlock, 0, nullptr) == api::kOk) {
        api::BlockHeader h{};
        if (raw.index->GetBlockHeader(&h) == api::kOk && h.Tag == ite::kTagParams) {
            continue;
        }
        std::vector<uint8_t> bytes(64u << 10);
        uint64_t got = 0;
        if (raw.index->ReadBlock(bytes.data(), bytes.size(), &got) != api::kOk) {
            break;
        }
        bytes.resize(size_t(got));
        uint32_t tag;
        std::memcpy(&tag, bytes.data(), 4);
        out.emplace_back(tag, std::move(bytes));
    }
    return out;
}

inline std::vector<uint8_t> FirstBlock(const std::string& path, uint32_t tag) {
    for (auto& [t, bytes] : Blocks(path)) {
        if (t == tag) {
            return bytes;
        }
    }
    return {};
}

// The stored block against ours: equal but for the words the index file
// owns (its stored block size and check words) and the zeros of its
// alignment.
inline bool SameBlock(const std::vector<uint8_t>& stored, const std::vector<uint8_t>& ours) {
    if (stored.size() < ours.size() || ours.size() < 32) {
        return false;
    }
    for (size_t i = 0; i < stored.size(); ++i) {
        const bool owned = (i >= 4 && i < 8) || (i >= 24 && i < 32);
        const uint8_t want = i < ours.size() ? ours[i] : 0;
        if (!owned && stored[i] != want) {
            return false;
        }
    }
    return true;
}

inline std::vector<uint8_t> Bytes(const uint8_t* p, size_t n) {
    return std::vector<uint8_t>(p, p + n);
}

// A "UID:" block and a merge block naming `guid` last.
inline bool WriteHead(api::IIndexFile* index, uint64_t guid, const char* arcPath = "arc.vbf") {
    bi::CBackupIndexBlock b(index);
    return b.WriteBackupUUID() == 0 && b.CreateMergeBlock(1) == 0 &&
           b.AddMergedArchiveEx(arcPath, guid, 0, 0) == 0 && b.WriteMergeBlock() == 0;
}

// A new index file of the given information block.
inline bool WriteIndexWith(const std::string& path, uint64_t guid, bi::IBackupInfoBlock& info) {
    std::remove(path.c_str());
    RawIndex raw(path, ICopyIndexFiles::kWrite);
    if (raw.index == nullptr || !WriteHead(raw.index, guid)) {
        return false;
    }
    return raw.Append(info);
}

// A super block of a chain member: its identifier, generation, parent and
// children index paths.
inline std::unique_ptr<bi::SuperInfoBlockImpl> ChainBlock(uint64_t guid, uint32_t generation,
                                                          const std::string& parent,
                                                          const std::vector<std::string>& kids) {
    auto b = std::make_unique<bi::SuperInfoBlockImpl>();
    b->Initialize(bi::kInfoSize, true);
    b->SetArchiveGuid(uint32_t(guid), uint32_t(guid >> 32));
    b->SetGeneration(generation);
    b->SetArchivePath("arc.vbf");
    if (!parent.empty()) {
        b->SetParentIndexPath(parent.c_str());
    }
    for (const auto& k : kids) {
        b->AddChildIndexFileInfo(k.c_str());
    }
    return b;
}

}  // namespace bkit
