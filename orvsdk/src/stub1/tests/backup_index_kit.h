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
#include "stub1/testing/raw_index_kit.h"

namespace bkit {

namespace bi = StubBackupInfoIndex;

using ikit::Locator;

// The index file opened raw, taking a backup's info blocks as they are.
class RawIndex : public ikit::RawIndex {
public:
    using ikit::RawIndex::Append;
    using ikit::RawIndex::RawIndex;

    bool Append(bi::IBackupInfoBlock& info) {
        uint32_t size = 0;
        const uint8_t* buffer = info.QueryBuffer(&size);
        return Append(buffer, size);
    }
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
