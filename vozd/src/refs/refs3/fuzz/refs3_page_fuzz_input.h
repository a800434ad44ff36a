// One input of the ReFS 3.x metadata page harness, shared by the libFuzzer
// harness and the regression test that replays what it found.
//
// At start-up the harness lays out a B+ table of height 2 (a root, three
// inner buckets, nine leaves of 64-bit keys) as pages of a volume of 4 KiB
// or 64 KiB clusters, each parent holding the tuple and CRC-64 of its
// children. An input patches bytes of those pages (headers, index roots,
// bucket headers, key slots, entries, child references, blobs, keys) and
// may seal them again (every child's checksum recomputed in its parent,
// the root's in the root reference) so that crafted content gets past the
// checksums. Every page is then checked (CheckPage), the table opened over
// the patched root, every key and a few absent ones looked up, the last row
// asked for, and the table enumerated in both directions.
//
// Rules: nothing reads past the device and nothing is written to it; no
// read asks the allocator for clusters; every status is one the engine
// answers with (no stray values); an enumeration ends; an input that
// patched nothing finds every row with its value; the teardown gives every
// byte back.
//
// Input (refs3_fuzz_common.h): the records' targets are page indexes
// wrapped to the tree, their offsets wrap to the page.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <new>
#include <vector>

#include "core/api/memory.h"
#include "core/api/rwblock.h"
#include "core/mem_mgr.h"
#include "vozd/src/refs/refs3/fuzz/refs3_fuzz_common.h"
#include "vozd/src/refs/refs3/refs3_alloc.h"
#include "vozd/src/refs/refs3/refs3_bptree.h"
#include "vozd/src/refs/refs3/refs3_checksum.h"
#include "vozd/src/refs/refs3/refs3_container.h"
#include "vozd/src/refs/refs3/refs3_cursor.h"
#include "vozd/src/refs/refs3/refs3_fs.h"
#include "vozd/src/refs/refs3/refs3_index.h"
#include "vozd/src/refs/refs3/refs3_page.h"
#include "vozd/src/refs/refs3/refs3_root.h"
#include "vozd/src/refs/refs3/refs3_table.h"
#include "vozd/src/refs/refs3/refs3_trctx.h"
#include "vozd/src/refs/refs3/tests/bread_bucket_builder.h"

namespace refs3_page_fuzz {

using namespace VOZD;
using bread_test::Bytes;

constexpr uint32_t kVolumeSignature = 0x5A0D1E55;
constexpr uint32_t kSchemaId = 0x1F4;
constexpr uint32_t kMostRecords = 64;
constexpr uint32_t kMostSteps = 100000;
constexpr uint64_t kKeysPerLeaf = 6;
constexpr uint32_t kInnerBuckets = 3;
constexpr uint32_t kLeavesPerInner = 3;
constexpr uint64_t kFirstCluster = 64;

inline Bytes ValueOf(uint64_t key) {
    Bytes v(8 + key % 11, uint8_t(key * 3));
    std::memcpy(v.data(), &key, 8);
    return v;
}

// One page of the tree: where it lies, its bytes, and where its parent (or
// the root reference, for the root) keeps its 8-byte checksum.
struct TreePage {
    LcnTuple tuple;
    Bytes bytes;
    int parent;         // -1 for the root
    size_t checksumAt;  // in the parent's bytes, or in the root reference
};

struct Tree {
    uint32_t clusterSize = 0;
    uint32_t pageSize = 0;
    uint32_t clustersPerPage = 0;
    uint64_t clusters = 0;
    std::vector<TreePage> pages;  // children before their parents; the root last
    Bytes rootReference;          // LcnWithChecksum of the root
    std::vector<uint64_t> keys;
    bool ok = false;
};

inline SmsChecksumGeometry GeometryOf(uint32_t clusterSize) {
    SmsChecksumGeometry g{};
    Refs3ChecksumGeometryForCluster(clusterSize, &g);
    return g;
}

inline uint64_t PageChecksum(const Tree& tree, const Bytes& page) {
    uint64_t entry = 0;
    CmsChecksumCore::Generate(kRefs3FamilyM64, GeometryOf(tree.clusterSize), page.data(),
                              tree.pageSize, 0, &entry);
    return entry;
}

// The tuple and blob (one 64-bit entry) of a page.
inline Bytes ReferenceOf(const Tree& tree, const LcnTuple& tuple, const Bytes& page) {
    Bytes r(LcnWithChecksum::kHeadSize + 8, 0);
    std::memcpy(r.data(), tuple.Lcn, 32);
    r[0x22] = kRefs3Checksum64;
    r[0x23] = kRefs3BlobHeader;
    bread_test::Put32(r, 0x24, 8);
    bread_test::Put64(r, 0x28, PageChecksum(tree, page));
    return r;
}

inline LcnTuple NextTuple(Tree& tree, uint32_t index) {
    LcnTuple t{};
    const uint64_t first = kFirstCluster + uint64_t{index} * tree.clustersPerPage;
    for (uint32_t i = 0; i < tree.clustersPerPage; ++i) {
        // Odd pages lie backwards: tuples need not be contiguous runs.
        t.Lcn[i] = (index & 1) != 0 ? first + tree.clustersPerPage - 1 - i : first + i;
    }
    return t;
}

inline size_t Find(const Bytes& haystack, const void* needle, size_t length) {
    for (size_t at = 0; at + length <= haystack.size(); ++at) {
        if (std::memcmp(haystack.data() + at, needle, length) == 0) {
            return at;
        }
    }
    return SIZE_MAX;
}

inline Tree MakeTree(uint32_t clusterSize) {
    using namespace bread_test;
    Tree tree;
    tree.clusterSize = clusterSize;
    tree.pageSize = clusterSize == kRefs3LargeClusterSize ? clusterSize : 16384;
    tree.clustersPerPage = tree.pageSize / clusterSize;
    tree.clusters = clusterSize == kRefs3LargeClusterSize ? 256 : 2048;
    uint32_t index = 0;
    uint64_t nextKey = 10;
    std::vector<Bytes> innerEntries;
    std::vector<size_t> innerPages;
    for (uint32_t i = 0; i < kInnerBuckets; ++i) {
        std::vector<Bytes> entries;
        std::vector<size_t> children;
        for (uint32_t l = 0; l < kLeavesPerInner; ++l) {
            std::vector<Bytes> rows;
            std::vector<uint32_t> order;
            for (uint64_t k = 0; k < kKeysPerLeaf; ++k) {
                const uint64_t key = nextKey;
                nextKey += 10;
                tree.keys.push_back(key);
                rows.push_back(NormalEntry(Key64(key), ValueOf(key)));
                order.push_back(uint32_t(k));
            }
            const LcnTuple tuple = NextTuple(tree, index++);
            const Bytes bucket = Bucket(tree.pageSize - 88, 0, 0, rows, order);
            Bytes page = Page(tree.pageSize, tuple.Lcn, kVolumeSignature, ChildBody(bucket));
            const bool last = l + 1 == kLeavesPerInner;
            const Bytes ref = ReferenceOf(tree, tuple, page);
            entries.push_back(last ? NormalEntry(Bytes{}, ref, kRefs3EntryEnd)
                                   : NormalEntry(Key64(tree.keys.back()), ref));
            tree.pages.push_back(TreePage{tuple, std::move(page), -1, 0});
            children.push_back(tree.pages.size() - 1);
        }
        std::vector<uint32_t> order;
        for (uint32_t e = 0; e < entries.size(); ++e) {
            order.push_back(e);
        }
        const LcnTuple tuple = NextTuple(tree, index++);
        const Bytes bucket = Bucket(tree.pageSize - 88, 1, kRefs3BucketInner, entries, order);
        Bytes page = Page(tree.pageSize, tuple.Lcn, kVolumeSignature, ChildBody(bucket));
        const bool last = i + 1 == kInnerBuckets;
        const Bytes ref = ReferenceOf(tree, tuple, page);
        innerEntries.push_back(last ? NormalEntry(Bytes{}, ref, kRefs3EntryEnd)
                                    : NormalEntry(Key64(tree.keys.back()), ref));
        tree.pages.push_back(TreePage{tuple, std::move(page), -1, 0});
        const size_t self = tree.pages.size() - 1;
        for (size_t c : children) {
            tree.pages[c].parent = int(self);
        }
        innerPages.push_back(self);
    }
    std::vector<uint32_t> order;
    for (uint32_t e = 0; e < innerEntries.size(); ++e) {
        order.push_back(e);
    }
    const uint32_t rootLength = 40;
    const Bytes bucket =
        Bucket(tree.pageSize - 80 - rootLength, 2, kRefs3BucketInner, innerEntries, order);
    const Bytes body =
        RootBody(0, kRefs3RootLast, kSchemaId, kSchemaId, kRefs3Checksum64, 0, 0, bucket);
    const LcnTuple rootTuple = NextTuple(tree, index++);
    Bytes root = Page(tree.pageSize, rootTuple.Lcn, kVolumeSignature, body);
    tree.rootReference = ReferenceOf(tree, rootTuple, root);
    tree.pages.push_back(TreePage{rootTuple, std::move(root), -1, 0x28});
    const size_t rootIndex = tree.pages.size() - 1;
    for (size_t p : innerPages) {
        tree.pages[p].parent = int(rootIndex);
    }
    // Where each parent keeps its child's checksum: behind the child's tuple.
    for (TreePage& page : tree.pages) {
        if (page.parent < 0) {
            continue;
        }
        const size_t at = Find(tree.pages[size_t(page.parent)].bytes, page.tuple.Lcn, 32);
        if (at == SIZE_MAX) {
            return tree;
        }
        page.checksumAt = at + 0x28;
    }
    tree.ok = true;
    return tree;
}

// Sealing: children first, each checksum put where its parent keeps it.
inline void Seal(const Tree& tree, std::vector<TreePage>* pages, Bytes* rootReference) {
    for (TreePage& page : *pages) {
        const uint64_t sum = PageChecksum(tree, page.bytes);
        Bytes& holder = page.parent < 0 ? *rootReference : (*pages)[size_t(page.parent)].bytes;
        if (page.checksumAt + 8 <= holder.size()) {
            std::memcpy(holder.data() + page.checksumAt, &sum, 8);
        }
    }
}

// The device: the tree's pages where their tuples say, zeros elsewhere.
// Read-only; a read past the end or any write is counted.
class PageDevice final : public api::IDeviceRWBlock {
public:
    PageDevice(const Tree& tree, const std::vector<TreePage>& pages)
        : m_tree(tree), m_pages(pages) {}

    bool IsReadOnly() const override { return true; }
    uint32_t GetSectorSize() const override { return 512; }
    uint64_t GetNumberOfBytes() const override { return m_tree.clusters * m_tree.clusterSize; }
    api::Result DiscardRange(const uint64_t&, const uint64_t&) override {
        ++writes;
        return api::kErrReadOnly;
    }
    api::Result ReadBytes(const uint64_t& offset, void* buffer, size_t length, uint32_t) override {
        const uint64_t bytes = GetNumberOfBytes();
        if (offset > bytes || length > bytes - offset) {
            ++pastEnd;
            return api::kErrRead;
        }
        if (buffer == nullptr) {
            return api::kOk;
        }
        refs3_fuzz_common::CopyOutClusters(offset, length, static_cast<uint8_t*>(buffer),
                                           m_tree.clusterSize,
                                           [this](uint64_t cluster) { return Cluster(cluster); });
        return api::kOk;
    }
    api::Result WriteBytes(const uint64_t&, const void*, size_t, uint32_t) override {
        ++writes;
        return api::kErrReadOnly;
    }
    api::Result Flush(uint32_t) override { return api::kOk; }
    api::Result IoControl(size_t, const void*, size_t, void*, size_t, size_t*) override {
        return api::kErrNotSupported;
    }
    api::Result Close() override { return api::kOk; }
    // The device is owned by the input's run, not destroyed through here.
    void Destroy() override {}

    uint32_t pastEnd = 0;
    uint32_t writes = 0;

private:
    const uint8_t* Cluster(uint64_t cluster) const {
        for (const TreePage& p : m_pages) {
            for (uint32_t i = 0; i < m_tree.clustersPerPage; ++i) {
                if (p.tuple.Lcn[i] == cluster) {
                    return p.bytes.data() + size_t(i) * m_tree.clusterSize;
                }
            }
        }
        return nullptr;
    }

    const Tree& m_tree;
    const std::vector<TreePage>& m_pages;
};

// Reading needs no allocation: every request is counted and refused.
class NoAllocator final : public CmsAllocatorBase {
public:
    NoAllocator(api::IBaseMemoryManager* mm, uint64_t clusters, uint32_t clustersPerPage)
        : CmsAllocatorBase(mm, nullptr, false, false, clusters, clustersPerPage) {}
    Result AllocateLcns(CmsTrCtx*, RANGE runs[kRefs3MaxAllocationRuns], const RANGE&, uint32_t,
                        TIER_MEDIA_TYPE, uint64_t*) override {
        ++requests;
        for (uint32_t i = 0; i < kRefs3MaxAllocationRuns; ++i) {
            runs[i] = RANGE{0, 0};
        }
        return api::kNtDiskFull;
    }
    Result FreeLcns(CmsTrCtx*, const RANGE*, uint32_t, uint32_t, SmsCheckpointContext*,
                    SmsQuickIndex*) override {
        ++requests;
        return api::kNtDiskFull;
    }
    uint32_t requests = 0;
    Result IsAnyAllocated(CmsTrCtx*, const RANGE&, bool* answer, uint32_t, uint32_t) override {
        if (answer != nullptr) {
            *answer = true;
        }
        return api::kOk;
    }
};

// The statuses a lookup may answer with on a damaged table (a page that
// fails its checksum or its check is read as kErrInconsistent, a transfer
// the volume refuses as kErrInvalid).
inline bool Expected(Result status) {
    switch (status) {
        case api::kErrInconsistent:
        case api::kErrInvalid:
        case api::kNtDiskFull:  // a refused allocation: the allocator rule names it
        case api::kOk:
        case api::kNtNotFound:
        case api::kNtNoMoreMatches:
        case api::kNtCorruptTable:
        case api::kNtFileCorrupt:
        case api::kNtChecksumError:
        case api::kNtDiskCorrupt:
        case api::kNtInvalidParameter:
        case api::kNtNotSupported:
        case api::kErrNoMemory:
            return true;
        default:
            return false;
    }
}

// The 80-byte schema record tables are made with (head then the property
// definition): 64-bit keys.
struct Schema {
    alignas(8) uint8_t bytes[80] = {};
    Schema() {
        const uint32_t length = 80;
        const uint32_t offset = 24;
        std::memcpy(bytes, &length, 4);
        std::memcpy(bytes + 4, &offset, 4);
        auto* d = reinterpret_cast<SmsPropertyDef*>(bytes + 24);
        d->DefinitionLength = 56;
        d->KeyType = 1;
        d->RootCheckId = kSchemaId;
        d->SchemaId = kSchemaId;
        d->MaxRowSize = 0x1000;
    }
    const SmsSchemaAndProperty* Get() const {
        return reinterpret_cast<const SmsSchemaAndProperty*>(bytes);
    }
};

struct Run {
    // Off: only memory safety, the device, termination and the teardown
    // are held to (a run that looks past known faults).
    bool strict = true;
    const char* broken = nullptr;
    // Rules of the answers the engine gives.
    void Answer(const char* why, Result status) {
        if (strict) {
            Break(why, status);
        }
    }
    void Break(const char* why) {
        if (broken == nullptr) {
            broken = why;
        }
    }
    // The same with the status that broke it.
    void Break(const char* why, Result status) {
        if (broken == nullptr) {
            std::snprintf(m_text, sizeof(m_text), "%s: 0x%08x", why, unsigned(status));
            broken = m_text;
        }
    }

private:
    char m_text[160] = {};
};

using refs3_fuzz_common::BytesInUse;

inline void Lookups(Run* run, CmsTrCtx* ctx, CmsBPlusTable* table, api::IBaseMemoryManager* mm,
                    const Tree& tree, bool pristine) {
    CmsRowWithBuffer out(mm);
    // One key of each leaf (each lookup reads and verifies a page per
    // level) and keys around them; the enumerations see every row.
    std::vector<uint64_t> probes;
    for (size_t i = 0; i < tree.keys.size(); i += kKeysPerLeaf) {
        probes.push_back(tree.keys[i + (i / kKeysPerLeaf) % kKeysPerLeaf]);
    }
    probes.push_back(0);
    probes.push_back(15);
    probes.push_back(~uint64_t{0});
    for (uint64_t key : probes) {
        const Bytes k = bread_test::Key64(key);
        const CmsKey ck{8, k.data()};
        const Result st = table->FindInIndex(ctx, &ck, &out, 0, nullptr);
        if (!Expected(st)) {
            run->Answer("a lookup answered a status the engine does not use", st);
        }
        const bool present = key % 10 == 0 && key != 0 && key <= tree.keys.back();
        if (pristine && run->strict) {
            if (present != (st == api::kOk)) {
                run->Break("an unpatched table lost or invented a row");
            } else if (present) {
                const Bytes v = ValueOf(key);
                if (out.Row.ValueLength != v.size() ||
                    std::memcmp(out.Row.Value, v.data(), v.size()) != 0) {
                    run->Break("an unpatched table answered another value");
                }
            }
        }
    }
    const Result last = table->FindLastInIndex(ctx, &out);
    if (!Expected(last)) {
        run->Answer("the last row answered a status the engine does not use", last);
    }
    // Whole enumerations both ways, and both ways from keys inside the tree
    // (between two rows of one leaf, and below every row of a leaf).
    struct Walk {
        bool forward;
        uint64_t from;
    };
    const Walk walks[] = {
        {true, 0}, {false, ~uint64_t{0}}, {true, 275}, {false, 275}, {false, 305},
    };
    for (const Walk& w : walks) {
        CmsMatchAllCursor* cursor = nullptr;
        if (ctx->PopCursor(&cursor) != api::kOk || cursor == nullptr) {
            run->Break("no cursor for the enumeration");
            continue;
        }
        const Bytes k = bread_test::Key64(w.from);
        CmsRow start(k.data(), 8, nullptr, 0);
        cursor->ReInit(table, &start);
        uint32_t flags = w.forward ? kRefs3EnumForward : kRefs3EnumBackward;
        uint32_t steps = 0;
        std::vector<uint64_t> got;
        for (; steps < kMostSteps; ++steps) {
            const Result st = table->Enumerate(ctx, cursor, flags, &out, 0);
            if (st != api::kOk) {
                if (!Expected(st)) {
                    run->Answer("an enumeration answered a status the engine does not use", st);
                }
                break;
            }
            uint64_t key = 0;
            if (out.Row.Key.Data != nullptr && out.Row.Key.Length >= 8) {
                std::memcpy(&key, out.Row.Key.Data, 8);
            }
            got.push_back(key);
            flags |= kRefs3EnumStep;
        }
        if (steps == kMostSteps) {
            run->Break("an enumeration does not end");
        }
        if (pristine && run->strict) {
            std::vector<uint64_t> want;
            for (uint64_t key : tree.keys) {
                if (w.forward ? key >= w.from : key <= w.from) {
                    want.push_back(key);
                }
            }
            if (!w.forward) {
                std::reverse(want.begin(), want.end());
            }
            if (got != want) {
                run->Break("an unpatched table enumerated other rows");
            }
        }
        ctx->PushCursor(cursor);
    }
}

// Runs one input; null when every rule held, else the rule broken.
inline const char* RunInput(const Tree& tree, core::TMemMgr* mm, const uint8_t* data, size_t size,
                            bool strict = true) {
    if (!tree.ok) {
        return "the tree could not be made";
    }
    Run run;
    run.strict = strict;
    std::vector<TreePage> pages = tree.pages;
    Bytes rootReference = tree.rootReference;
    const bool seal = refs3_fuzz_common::Flag(data, size, refs3_fuzz_common::kSeal);
    refs3_fuzz_common::ForEachPatch(
        data, size, kMostRecords, [&](const refs3_fuzz_common::PatchRecord& record) {
            TreePage& page = pages[record.target % pages.size()];
            const size_t offset = record.offset % tree.pageSize;
            // Cut at the page's end; the next record starts behind the cut.
            const size_t length = std::min<size_t>(record.length, tree.pageSize - offset);
            std::memcpy(page.bytes.data() + offset, record.bytes, length);
            return length;
        });
    if (seal) {
        Seal(tree, &pages, &rootReference);
    }
    bool pristine = rootReference == tree.rootReference;
    for (size_t i = 0; pristine && i < pages.size(); ++i) {
        pristine = pages[i].bytes == tree.pages[i].bytes;
    }

    const uint64_t before = BytesInUse(mm);
    {
        PageDevice device(tree, pages);
        CFileSystemRefs* fs = CFileSystemRefs::Create(mm, nullptr, nullptr, nullptr);
        if (fs == nullptr ||
            fs->InitFromDevice(&device, tree.clusterSize, kVolumeSignature) != api::kOk) {
            if (fs != nullptr) {
                fs->Destroy();
            }
            return "the volume could not be made";
        }
        auto* allocator = new (static_cast<api::IBaseMemoryManager*>(mm))
            NoAllocator(mm, fs->GetClusterCount(), fs->GetClustersPerMetadataPage());
        auto* container = new (static_cast<api::IBaseMemoryManager*>(mm))
            CmsVolumeContainer(mm, fs, fs->GetRegionGranularity(), 0, false);
        auto* ctx = new (std::nothrow) CmsTrCtx(fs, mm, nullptr);
        if (allocator == nullptr || container == nullptr || ctx == nullptr ||
            ctx->Init() != api::kOk) {
            run.Break("the engine could not be set up");
        } else {
            fs->SetAllocators(allocator, allocator, allocator);
            fs->SetVolumeContainer(container);
            fs->SetVolumeContext(ctx);
            const Schema schema;
            CmsCowRootComposite* composite = nullptr;
            const auto* reference = reinterpret_cast<const LcnWithChecksum*>(rootReference.data());
            Result st = CmsCowRootComposite::Create(fs, reference, reference->Tuple,
                                                    tree.clustersPerPage, &composite);
            CmsBPlusTable* table = nullptr;
            if (st == api::kOk) {
                table = new (static_cast<api::IBaseMemoryManager*>(mm))
                    CmsBPlusTable(nullptr, composite, schema.Get(), false, 0, nullptr, nullptr);
                st = table != nullptr ? api::kOk : api::kErrNoMemory;
            }
            if (table != nullptr) {
                // Every page as read, against the table's page check.
                for (TreePage& p : pages) {
                    SmsPage page{};
                    page.Tuple = p.tuple;
                    page.Buffer = p.bytes.data();
                    page.PageClusters = tree.clustersPerPage;
                    page.Table = table;
                    const Result check = table->CheckPage(ctx, &page);
                    if (check != api::kOk && check != api::kNtChecksumError &&
                        check != api::kNtCorruptTable && check != api::kNtFileCorrupt) {
                        run.Answer("the page check answered a status the engine does not use",
                                   check);
                    }
                }
                st = table->CreateIndex(ctx, allocator, nullptr, true, 0, nullptr, false, nullptr);
                if (!Expected(st)) {
                    run.Answer("opening the table answered a status the engine does not use", st);
                } else if (st == api::kOk) {
                    Lookups(&run, ctx, table, mm, tree, pristine);
                } else if (pristine && run.strict) {
                    run.Break("an unpatched table could not be opened");
                }
            } else if (pristine && run.strict) {
                run.Break("an unpatched root could not be held");
            }
            if (table != nullptr) {
                table->Release();
            }
            if (composite != nullptr) {
                composite->Release();
            }
        }
        if (ctx != nullptr) {
            ctx->Release();
            fs->SetVolumeContext(nullptr);
            delete ctx;
        }
        fs->SetAllocators(nullptr, nullptr, nullptr);
        fs->SetVolumeContainer(nullptr);
        if (container != nullptr) {
            container->Destroy();
        }
        if (allocator != nullptr) {
            // Reading a damaged tree must not make or free pages.
            if (allocator->requests != 0 && run.strict) {
                run.Break("a read asked the allocator for clusters");
            }
            allocator->Release();
        }
        fs->Destroy();
        if (device.pastEnd != 0) {
            run.Break("a read went past the device");
        }
        if (device.writes != 0) {
            run.Break("the device was written");
        }
    }
    if (BytesInUse(mm) != before) {
        run.Break("memory was left allocated");
    }
    return run.broken;
}

}  // namespace refs3_page_fuzz
