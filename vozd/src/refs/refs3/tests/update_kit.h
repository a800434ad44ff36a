// A B+ table of name keys on the kit's volume, changed against a std::map,
// tree-updated, dropped and opened again from its root reference; and a
// reader of the tree as the device holds it that checks every page and
// every child reference's checksums against the child's bytes.
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <set>
#include <vector>

#include "vozd/src/refs/refs3/refs3_bptree.h"
#include "vozd/src/refs/refs3/refs3_cursor.h"
#include "vozd/src/refs/refs3/refs3_index.h"
#include "vozd/src/refs/refs3/refs3_page.h"
#include "vozd/src/refs/refs3/refs3_root.h"
#include "vozd/src/refs/refs3/refs3_trctx.h"
#include "vozd/src/refs/refs3/refs3_writeplan.h"
#include "vozd/src/refs/refs3/tests/bptree_kit.h"

namespace update_test {

using Model = std::map<uint64_t, std::vector<uint8_t>>;

// Name keys: `pad` letters then eight hex digits of the number, so that
// name order is number order; a long pad leaves few rows to a bucket.
inline std::vector<uint8_t> NameKey(uint32_t pad, uint64_t n) {
    std::vector<uint8_t> key;
    for (uint32_t i = 0; i < pad; ++i) {
        key.push_back('k');
        key.push_back(0);
    }
    for (int shift = 28; shift >= 0; shift -= 4) {
        key.push_back(uint8_t("0123456789abcdef"[(n >> shift) & 0xF]));
        key.push_back(0);
    }
    return key;
}

inline uint64_t NumberOfKey(const uint8_t* key, uint32_t length) {
    uint64_t n = 0;
    for (uint32_t i = length >= 16 ? length - 16 : 0; i + 1 < length; i += 2) {
        const char c = char(key[i]);
        n = (n << 4) | uint64_t(c <= '9' ? c - '0' : c - 'a' + 10);
    }
    return n;
}

inline std::vector<uint8_t> ValueOf(uint64_t key, uint32_t length, uint32_t salt) {
    std::vector<uint8_t> v(length);
    for (uint32_t i = 0; i < length; ++i) {
        v[i] = uint8_t(key * 13 + i * 5 + salt * 3);
    }
    return v;
}

// What a walk of the device found.
struct DiskTree {
    Model rows;
    uint32_t pages = 0;
    uint8_t height = 0;
    std::set<uint64_t> clusters;  // every cluster of every page
    bool ok = true;
};

class NameTable {
public:
    NameTable(uint32_t clusterSize, uint32_t pad,
              refs3_test::Backing backing = refs3_test::Backing::Memory, uint64_t clusters = 0)
        : kit(clusterSize, backing, clusters != 0 ? clusters : (clusterSize == 4096 ? 8192 : 1024)),
          pad(pad) {
        options.keyType = 5;
        options.maxRowSize = 12000;
    }

    bool Start() { return kit.ok() && kit.Create(options) == api::kOk && Commit() == api::kOk; }
    VOZD::CmsBPlusTable* table() { return kit.table; }
    VOZD::CmsTrCtx* ctx() { return kit.ctx; }

    api::Result Insert(uint64_t n, const std::vector<uint8_t>& value) {
        const auto key = NameKey(pad, n);
        VOZD::CmsRow row(key.data(), uint32_t(key.size()), value.data(), uint32_t(value.size()));
        return table()->AddToIndex(ctx(), &row, 50, 0, nullptr, nullptr, nullptr, 0);
    }
    api::Result Update(uint64_t n, const std::vector<uint8_t>& value) {
        const auto key = NameKey(pad, n);
        VOZD::CmsRow row(key.data(), uint32_t(key.size()), value.data(), uint32_t(value.size()));
        return table()->UpdateInIndex(ctx(), &row);
    }
    api::Result Delete(uint64_t n) {
        const auto key = NameKey(pad, n);
        VOZD::CmsKey k{uint32_t(key.size()), key.data()};
        return table()->DeleteFromIndex(ctx(), &k, 0);
    }
    api::Result Commit() { return kit.Commit(); }
    api::Result Abort() { return kit.Abort(); }

    // The tree update of the table's bound set, outside a checkpoint.
    api::Result UpdateTree(bool* written = nullptr) {
        bool wrote = false;
        const api::Result st =
            table()->UpdateTree(ctx(), nullptr, VOZD::kRefs3UpdateDurable, nullptr, &wrote);
        if (written != nullptr) {
            *written = wrote;
        }
        return st;
    }

    // The root reference the checkpoint record or object table would keep.
    std::vector<uint8_t> Reference() {
        const VOZD::LcnWithChecksum* record = kit.composite->GetObjectRecord();
        const auto* bytes = reinterpret_cast<const uint8_t*>(record);
        return std::vector<uint8_t>(bytes, bytes + record->TotalLength());
    }

    // Drops every in-memory state of the table and opens it again from the
    // reference: every page is read from the device through its parent.
    api::Result Reopen(const std::vector<uint8_t>& reference) {
        return kit.Open(options, reference);
    }

    std::vector<std::pair<uint64_t, std::vector<uint8_t>>> Scan() {
        std::vector<refs3_test::RowBytes> found;
        const api::Result st =
            refs3_test::ScanRows(ctx(), table(), NameKey(pad, 0), VOZD::kRefs3EnumForward, &found);
        if (st != api::kOk) {
            ADD_FAILURE() << "enumerate " << std::hex << st;
        }
        std::vector<std::pair<uint64_t, std::vector<uint8_t>>> rows;
        for (const refs3_test::RowBytes& r : found) {
            rows.emplace_back(NumberOfKey(r.key.data(), uint32_t(r.key.size())), r.value);
        }
        return rows;
    }

    void ExpectRows(const Model& model, const char* where) {
        const auto rows = Scan();
        ASSERT_EQ(rows.size(), model.size()) << where;
        size_t i = 0;
        for (const auto& [k, v] : model) {
            ASSERT_EQ(rows[i].first, k) << where;
            ASSERT_EQ(rows[i].second, v) << where << " key " << k;
            ++i;
        }
    }

    // The page at a tuple as the device holds it (or the raw image, which
    // a device that keeps writes until a flush has not reached yet).
    std::vector<uint8_t> DevicePage(const VOZD::LcnTuple& tuple, bool rawImage) {
        std::vector<uint8_t> page;
        const uint32_t clusterSize = kit.vol.options.clusterSize;
        for (uint32_t i = 0; i < kit.ClustersPerPage(); ++i) {
            const uint64_t at = tuple.Lcn[i] * clusterSize;
            if (rawImage) {
                if (at + clusterSize > kit.vol.image.size()) {
                    return {};
                }
                page.insert(page.end(), kit.vol.image.begin() + long(at),
                            kit.vol.image.begin() + long(at + clusterSize));
            } else {
                auto part = kit.vol.ReadBytes(at, clusterSize);
                page.insert(page.end(), part.begin(), part.end());
            }
        }
        return page;
    }

    // Walks the tree from a root reference: every page passes the page
    // check, every reference's blob equals the checksums of the page it
    // names, every bucket its bounds check; leaf rows come out in order.
    DiskTree WalkDevice(const std::vector<uint8_t>& reference, bool rawImage = false) {
        DiskTree tree;
        const auto* ref = reinterpret_cast<const VOZD::LcnWithChecksum*>(reference.data());
        Walk(ref, ref->Tuple, true, 0, rawImage, &tree);
        return tree;
    }

    refs3_test::BPlusKit kit;
    refs3_test::TableOptions options;
    uint32_t pad;

private:
    void Walk(const VOZD::LcnWithChecksum* ref, const VOZD::LcnTuple& rootTuple, bool root,
              uint32_t wantLevel, bool rawImage, DiskTree* tree) {
        using namespace VOZD;
        std::vector<uint8_t> page = DevicePage(ref->Tuple, rawImage);
        if (page.size() != kit.PageSize()) {
            ADD_FAILURE() << "page outside the device";
            tree->ok = false;
            return;
        }
        ++tree->pages;
        for (uint32_t i = 0; i < 4 && ref->Tuple.Lcn[i] != 0; ++i) {
            tree->clusters.insert(ref->Tuple.Lcn[i]);
        }
        if (CheckPageBytes(page.data(), uint32_t(page.size()), ref->Tuple,
                           kit.vol.fs->GetVolumeSignature(), &rootTuple) != api::kOk) {
            ADD_FAILURE() << "page check at " << ref->Tuple.Lcn[0];
            tree->ok = false;
            return;
        }
        // The reference holds the checksums of exactly these bytes.
        const std::vector<uint8_t> blob =
            kit.vol.PageBlob(page.data(), uint32_t(page.size()), ref->Blob.ChecksumType);
        if (blob.empty() || blob.size() != sizeof(SmsChecksumBlob) + ref->Blob.ChecksumLength ||
            std::memcmp(blob.data(), &ref->Blob, blob.size()) != 0) {
            ADD_FAILURE() << "reference checksums differ at " << ref->Tuple.Lcn[0];
            tree->ok = false;
            return;
        }
        uint8_t* body = page.data() + kRefs3PageHeaderSize;
        uint8_t* end = page.data() + page.size();
        SmsIndexHeader* header = nullptr;
        if (root) {
            SmsIndexRoot* r = FindIndexRootInBucket(body, end, 0);
            if (r == nullptr) {
                ADD_FAILURE() << "no root";
                tree->ok = false;
                return;
            }
            header = r->Header();
            tree->height = header->Level;
        } else {
            uint32_t offset = 0;
            std::memcpy(&offset, body, 4);
            header = reinterpret_cast<SmsIndexHeader*>(body + offset);
            if (header->Level != wantLevel) {
                ADD_FAILURE() << "level " << int(header->Level) << " wanted " << wantLevel;
                tree->ok = false;
                return;
            }
        }
        if (header->CheckBucket(uint32_t(end - header->Base())) != api::kOk) {
            ADD_FAILURE() << "bucket check";
            tree->ok = false;
            return;
        }
        for (uint32_t i = 0; i < header->KeyCount && tree->ok; ++i) {
            const SmsIndexEntry* e = header->EntryAt(i);
            if (header->Level == 0) {
                const uint64_t n = NumberOfKey(e->KeyBytes(), e->KeyLen());
                if (!tree->rows.empty() && tree->rows.rbegin()->first >= n) {
                    ADD_FAILURE() << "leaf rows out of order";
                    tree->ok = false;
                    return;
                }
                tree->rows[n] = std::vector<uint8_t>(e->DataBytes(), e->DataBytes() + e->DataLen());
                continue;
            }
            std::vector<uint8_t> child(e->DataBytes(), e->DataBytes() + e->DataLen());
            Walk(reinterpret_cast<const LcnWithChecksum*>(child.data()), rootTuple, false,
                 header->Level - 1u, rawImage, tree);
        }
    }
};

}  // namespace update_test
