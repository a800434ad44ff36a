/*
 * Tests the parts of ImDisk that formats share: splitting requests over extents, refusing reentry,
 * keeping extent slots, finding allocation runs and opening parent chains. FakeExtent holds its
 * bytes in memory and records the calls it gets; FakeDisk fills in the format's hooks and opens
 * parents from a map of names to parent names instead of files. The tests call the public methods
 * of the base class and then look at what reached the fakes. Disks and extents are made with
 * MemNew and ended by the disk's Close, which takes extents and parents along.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "enginetest/engine_services.h"
#include "imagemgm/base/imdisk.h"

namespace {

using testing_services::EngineServices;

// FakeExtent keeps a pointer to a FakeDisk and FakeDisk makes FakeExtents, so one must be declared
// early. For the same reason FakeExtent::ReadBytes is defined below FakeDisk, whose methods it
// calls.
class FakeDisk;

// An extent over bytes in memory; with a block size, `allocated` holds one
// flag per block.
class FakeExtent final : public imagemgm::ImExtent {
public:
    FakeExtent(api::IMemoryManager* mm, uint32_t sectors, uint32_t blockSize = 0)
        : imagemgm::ImExtent(mm, nullptr), bytes(sectors * 512u), blockSize(blockSize) {
        if (blockSize != 0) {
            // Rounds up, so that a partly filled last block has a flag too: 8 sectors in blocks of
            // 4 give (8 + 3) / 4 = 2 flags. Without a block size the list stays empty.
            allocated.assign((sectors + blockSize - 1) / blockSize, false);
        }
    }

    // The extent deletes itself, so it must come from the heap, must sit in one slot only, and
    // pointers to it are dead once its disk has closed.
    api::Result Close(bool) override {
        delete this;
        return api::kOk;
    }
    api::Result ReadBytes(uint64_t offset, void* buffer, size_t length, size_t& done,
                          uint32_t) override;
    // Mask and count are recorded before the range check, so refused writes count as well. The
    // flags are ignored and the buffer is copied as it is, so a zeroing write works here only if
    // the disk passes real zeros.
    api::Result WriteBytes(uint64_t offset, const void* buffer, size_t length, uint32_t mask,
                           size_t& done, uint32_t) override {
        lastMask = mask;
        ++writes;
        if (offset + length > bytes.size()) {
            return api::kErrInvalid;
        }
        std::memcpy(bytes.data() + offset, buffer, length);
        done = length;
        return api::kOk;
    }
    api::Result GetBlockAllocRange(uint64_t block, uint32_t sectorInBlock, uint32_t* run,
                                   bool* state) override {
        // An extent without blocks has no flags and so refuses every query.
        if (block >= allocated.size()) {
            return api::kErrInvalid;
        }
        // Reports within one block, as a format's extent does.
        *run = blockSize - sectorInBlock;
        *state = allocated[block];
        return api::kOk;
    }
    uint64_t GetCapacity() override { return bytes.size() / 512; }
    uint32_t GetBlockSize() override { return blockSize; }
    imagemgm::IMultiPartFile* GetFile() override { return nullptr; }
    void TraceInfo() override {}

    std::vector<uint8_t> bytes;
    uint32_t blockSize;
    std::vector<bool> allocated;
    uint32_t lastMask = 0;
    int reads = 0;
    int writes = 0;
    FakeDisk* reenter = nullptr;  // read or write the disk from inside a read
    api::Result reentered = api::kOk;
};

// A disk of fake extents. As a "file" it has a name and the parent names it
// lists; its parents are opened from `world`.
class FakeDisk final : public imagemgm::ImDisk {
public:
    FakeDisk(const imagemgm::ImageParam& param, std::string name,
             std::map<std::string, std::vector<std::string>>* world = nullptr)
        : imagemgm::ImDisk(param), name(std::move(name)), world(world) {}

    // ReallocateExtents grows the list and updates m_extentCount, so the new slot is the last one.
    // If it fails, the extent is not taken over.
    api::Result Add(FakeExtent* extent) {
        api::Result r = ReallocateExtents(m_extentCount + 1);
        if (r == api::kOk) {
            m_ppExtents[m_extentCount - 1] = extent;
        }
        return r;
    }
    FakeExtent* Extent(uint32_t i) { return static_cast<FakeExtent*>(GetExtent(i)); }
    api::Result Parent(const char* path) { return AddParentPath(path); }
    api::Result Realloc(uint32_t n) { return ReallocateExtents(n); }
    // Overwrites the pointer without closing the extent that was there; the caller must keep or
    // move it.
    void SetSlot(uint32_t i, FakeExtent* e) { m_ppExtents[i] = e; }
    bool Busy() const { return m_busy; }
    // The chain opens as it would after OpenInternal.
    api::Result OpenChain(uint32_t flags) {
        // Needs world to be set, unlike the disks that never open a chain. For a name not in the
        // map, operator[] adds an empty list, which means no parents.
        for (const std::string& p : (*world)[name]) {
            AddParentPath(p.c_str());
        }
        // The cast only supplies a file pointer that is not null; this class's OpenInternal
        // ignores it.
        return Open(reinterpret_cast<imagemgm::IMultiPartFile*>(this), flags, nullptr, 0);
    }

    uint64_t GetExtentSize(uint32_t index) override {
        // A null slot counts as 0 sectors, which lets GetSize pass over it.
        ImExtentPtr e = GetExtent(index);
        return e != nullptr ? e->GetCapacity() : 0;
    }
    uint32_t GetVendor() override { return 0x40; }
    void GetFormatInfo(imagemgm::FormatInfo*, bool) override {}
    void GetGeometry(uint64_t& c, uint32_t& h, uint32_t& s) override { c = h = s = 0; }
    uint32_t GetSectorSize() override { return 512; }
    uint32_t GetNumberOfFiles() override { return 1; }
    const char* GetFilePath(uint32_t i) override { return i == 0 ? name.c_str() : nullptr; }

    std::string name;
    std::map<std::string, std::vector<std::string>>* world;
    std::vector<std::string>* opened = nullptr;  // paths the chain opened
    int finalized = 0;
    bool refuseParents = false;

protected:
    using ImExtentPtr = imagemgm::ImExtent*;
    api::Result CloseInternal(bool) override { return api::kOk; }
    api::Result OpenInternal(imagemgm::IMultiPartFile*, uint32_t, const void*, uint32_t) override {
        return api::kOk;
    }
    api::Result CreateInternal(const char*, uint32_t, const void*, uint32_t, ImDisk*, const char*,
                               imagemgm::ImageCreationInfo*) override {
        return api::kOk;
    }
    api::Result FinalizeWrite() override {
        ++finalized;
        return api::kOk;
    }
    void TraceFormatInfo() override {}
    void TraceFormatExtentInfo(uint32_t) override {}
    api::Result OpenParentImage(const char* path, uint32_t flags, const void*, uint32_t,
                                ImageDisk** out) override {
        EXPECT_NE(flags & imagemgm::kOpenNoParents, 0u) << "each level opens alone";
        EXPECT_NE(flags & imagemgm::kOpenReadOnly, 0u);
        // Looks up with count, since operator[] would add the missing name and make it exist from
        // then on.
        if (world->count(path) == 0) {
            return api::kErrNotFound;
        }
        // Recorded after the lookup, so a candidate that does not exist never shows up in the
        // list.
        if (opened != nullptr) {
            opened->push_back(path);
        }
        // The new parent shares world and the opened list, so all levels record into one vector.
        // It gets its parent paths but opens none of them; following the chain is left to the
        // caller.
        auto* parent = api::MemNew<FakeDisk>(m_pMemMgr, m_param, path, world);
        parent->opened = opened;
        parent->Add(api::MemNew<FakeExtent>(m_pMemMgr, m_pMemMgr, 8));
        for (const std::string& p : (*world)[path]) {
            parent->Parent(p.c_str());
        }
        *out = parent;
        return api::kOk;
    }
    api::Result AcceptParent(ImageDisk*) override {
        return refuseParents ? imagemgm::kErrDamaged : api::kOk;
    }

private:
    // A private destructor keeps tests from deleting a disk or putting it on the stack, so Close
    // is the way to end one.
    ~FakeDisk() override = default;
};

api::Result FakeExtent::ReadBytes(uint64_t offset, void* buffer, size_t length, size_t& done,
                                  uint32_t) {
    ++reads;
    // Calls back into the disk while its own read is still running. Both the read and the write
    // must be refused with the same code, and the refused read must not clear the busy flag of the
    // running one. The outer read then goes on as usual.
    if (reenter != nullptr) {
        uint8_t b[1];
        size_t d = 0;
        reentered = reenter->ReadBytes(0, b, 1, d, 0);
        EXPECT_TRUE(reenter->Busy()) << "the running read keeps the flag";
        api::Result w = reenter->WriteBytes(0, b, 1, d, 0);
        EXPECT_EQ(w, reentered);
    }
    if (offset + length > bytes.size()) {
        return api::kErrInvalid;
    }
    std::memcpy(buffer, bytes.data() + offset, length);
    done = length;
    return api::kOk;
}

class ImDiskTest : public ::testing::Test {
protected:
    imagemgm::ImageParam Param() {
        return {m_env.mm, m_env.log, &m_env.files, nullptr, nullptr, nullptr};
    }
    // Extents of 3, 5 and 2 sectors, each byte holding its extent's number
    // in the high nibble.
    FakeDisk* ThreeExtents() {
        auto* disk = api::MemNew<FakeDisk>(m_env.mm, Param(), "three");
        uint32_t sizes[] = {3, 5, 2};
        for (uint32_t i = 0; i < 3; ++i) {
            auto* e = api::MemNew<FakeExtent>(m_env.mm, m_env.mm, sizes[i]);
            for (size_t b = 0; b < e->bytes.size(); ++b) {
                // For example, byte 20 of the second extent is 0x24: extent number 2, and 20 & 0xF
                // = 4. The high nibble shows at once when a request went to the wrong extent.
                e->bytes[b] = static_cast<uint8_t>((i + 1) << 4 | (b & 0xF));
            }
            EXPECT_EQ(disk->Add(e), api::kOk);
        }
        return disk;
    }

    EngineServices m_env;
};

TEST_F(ImDiskTest, RequestsSplitOverExtents) {
    FakeDisk* disk = ThreeExtents();
    EXPECT_EQ(disk->GetSize(), 10u);
    std::vector<uint8_t> expect;
    for (uint32_t i = 0; i < 3; ++i) {
        expect.insert(expect.end(), disk->Extent(i)->bytes.begin(), disk->Extent(i)->bytes.end());
    }
    // The seams lie at 3 * 512 = 1536 and 8 * 512 = 4096. {1535, 2} takes one byte on either side
    // of the first, {4095, 1025} the last byte before the second and the whole third extent, and
    // {1536, 2560} exactly the middle extent.
    struct Case {
        uint64_t offset;
        size_t length;
    } cases[] = {
        {0, 5120}, {100, 1}, {1535, 2}, {1000, 3000}, {4095, 1025}, {5119, 1}, {1536, 2560},
    };
    for (const Case& c : cases) {
        std::vector<uint8_t> got(c.length, 0xCC);
        size_t done = 0;
        ASSERT_EQ(disk->ReadBytes(c.offset, got.data(), c.length, done, 0), api::kOk) << c.offset;
        EXPECT_EQ(done, c.length);
        EXPECT_TRUE(std::equal(got.begin(), got.end(), expect.begin() + c.offset)) << c.offset;
    }
    // A write across all three lands in each, with mask 7, and finishes once.
    std::vector<uint8_t> data(4000, 0x5A);
    size_t done = 0;
    // Bytes 1000 to 4999 cover the end of the first extent, the whole second and the first 904
    // bytes of the third. The checks below look at the bytes just inside and just outside both
    // ends.
    ASSERT_EQ(disk->WriteBytes(1000, data.data(), data.size(), done, 0), api::kOk);
    EXPECT_EQ(done, data.size());
    EXPECT_EQ(disk->finalized, 1);
    for (uint32_t i = 0; i < 3; ++i) {
        EXPECT_EQ(disk->Extent(i)->writes, 1) << i;
        EXPECT_EQ(disk->Extent(i)->lastMask, 7u) << i;
    }
    EXPECT_EQ(disk->Extent(0)->bytes[999], expect[999]);
    EXPECT_EQ(disk->Extent(0)->bytes[1000], 0x5A);
    EXPECT_EQ(disk->Extent(2)->bytes[4999 - 4096], 0x5A);
    EXPECT_EQ(disk->Extent(2)->bytes[5000 - 4096], expect[5000]);

    // Ends and bad arguments.
    uint8_t b[2];
    int reads = disk->Extent(0)->reads;
    EXPECT_EQ(disk->ReadBytes(0, b, 0, done, 0), api::kOk);
    // done still held 4000 from the write, so the empty read must have reset it.
    EXPECT_EQ(done, 0u);
    EXPECT_EQ(disk->Extent(0)->reads, reads) << "length 0 touches no extent";
    EXPECT_EQ(disk->ReadBytes(5120, b, 1, done, 0), api::kErrInvalid) << "starts at the end";
    // The byte at 5119 is delivered before the request fails, so an error does not mean that
    // nothing was read.
    EXPECT_EQ(disk->ReadBytes(5119, b, 2, done, 0), api::kErrInvalid) << "runs past it";
    EXPECT_EQ(done, 1u) << "what the extents gave";
    // The offset is 2^64 - 2, and adding the length wraps to 0, which a plain check of the end
    // against the size would accept.
    EXPECT_EQ(disk->ReadBytes(~uint64_t{0} - 1, b, 2, done, 0), api::kErrInvalid);
    // The flag 0x80000000 and a buffer exclude each other: the flag with a buffer is refused, and
    // so is a null buffer without the flag. The write of 10 zeros at 1530 then puts 6 into the
    // first extent and 4 into the second.
    EXPECT_EQ(disk->WriteBytes(0, b, 1, done, 0x80000000), api::kErrInvalid)
        << "zeros take no buffer";
    EXPECT_EQ(disk->WriteBytes(0, nullptr, 1, done, 0), api::kErrInvalid);
    ASSERT_EQ(disk->WriteBytes(1530, nullptr, 10, done, 0x80000000), api::kOk);
    EXPECT_EQ(disk->Extent(0)->bytes[1535], 0);
    EXPECT_EQ(disk->Extent(1)->bytes[3], 0);
    EXPECT_EQ(disk->Extent(1)->bytes[4], 0x5A) << "the earlier write";
    EXPECT_EQ(disk->Close(), api::kOk);
}

TEST_F(ImDiskTest, ReenteredRequestsAreRefusedWhileOneRuns) {
    FakeDisk* disk = ThreeExtents();
    disk->Extent(1)->reenter = disk;
    std::vector<uint8_t> got(2048);
    size_t done = 0;
    // The range 1024 to 3071 starts in the first extent and runs into the second, so the reentry
    // comes in the middle of a split request, which must still succeed.
    ASSERT_EQ(disk->ReadBytes(1024, got.data(), got.size(), done, 0), api::kOk);
    EXPECT_EQ(disk->Extent(1)->reentered, imagemgm::kErrBusy);
    EXPECT_FALSE(disk->Busy()) << "cleared when the read ended";
    disk->Extent(1)->reenter = nullptr;
    EXPECT_EQ(disk->ReadBytes(2048, got.data(), 10, done, 0), api::kOk);
    EXPECT_EQ(disk->Close(), api::kOk);
}

TEST_F(ImDiskTest, ExtentSlotsKeepTheirIndex) {
    FakeDisk* disk = ThreeExtents();
    FakeExtent* second = disk->Extent(1);
    // Shrinking is refused while a slot to be cut still holds an extent. Growing keeps the
    // existing pointers at their index and adds null slots at the end.
    EXPECT_EQ(disk->Realloc(2), api::kErrInvalid) << "would drop the third";
    ASSERT_EQ(disk->Realloc(5), api::kOk);
    EXPECT_EQ(disk->Extent(1), second);
    EXPECT_EQ(disk->Extent(4), nullptr);
    EXPECT_EQ(disk->GetSize(), 10u) << "null slots count nothing";
    // A null slot in the middle is stepped over by reads.
    disk->SetSlot(4, disk->Extent(2));
    // The third extent was first copied to slot 4, so clearing slot 2 loses nothing and leaves it
    // in one slot, to be closed once.
    disk->SetSlot(2, nullptr);
    std::vector<uint8_t> got(5120);
    size_t done = 0;
    ASSERT_EQ(disk->ReadBytes(0, got.data(), got.size(), done, 0), api::kOk);
    // 0x30 is the first byte of extent number 3. The null slot takes up no space, so that extent
    // still starts at byte 4096.
    EXPECT_EQ(got[4096], 0x30);
    // Starts with ones, so the zeros for the null slot and for index 9, past the last slot, must
    // have been written by the call.
    imagemgm::ImageExtentInfo info = {1, 1};
    disk->GetExtentInfo(2, &info);
    EXPECT_EQ(info.size, 0u);
    disk->GetExtentInfo(9, &info);
    EXPECT_EQ(info.size, 0u);
    disk->GetExtentInfo(1, &info);
    EXPECT_EQ(info.size, 5u);
    EXPECT_EQ(disk->Close(), api::kOk);
}

TEST_F(ImDiskTest, AllocationRunsAndTheParentsSay) {
    // Child: two extents with 4-sector blocks; parent: one flat extent.
    auto* child = api::MemNew<FakeDisk>(m_env.mm, Param(), "child");
    auto* e0 = api::MemNew<FakeExtent>(m_env.mm, m_env.mm, 8, 4);
    auto* e1 = api::MemNew<FakeExtent>(m_env.mm, m_env.mm, 8, 4);
    // In the child, sectors 0-3 and 12-15 are in use and 4-11 are free.
    e0->allocated = {true, false};
    e1->allocated = {false, true};
    child->Add(e0);
    child->Add(e1);
    auto* parent = api::MemNew<FakeDisk>(m_env.mm, Param(), "parent");
    auto* p0 = api::MemNew<FakeExtent>(m_env.mm, m_env.mm, 16, 2);
    // In the parent, in blocks of 2, sectors 6-13 are in use and 0-5 and 14-15 are free. With
    // depth 1 a sector counts as allocated if child or parent has it: from 6, the parent gives
    // 6-11 and the child 12-15, so the run is 10 long although the parent has 14-15 free.
    p0->allocated = {false, false, false, true, true, true, true, false};
    parent->Add(p0);
    child->SetParent(parent);

    struct Case {
        uint64_t sector, count;
        uint32_t depth;
        uint64_t length;
        bool allocated;
    } cases[] = {
        {0, 16, 0, 4, true},   // the first block
        {1, 16, 0, 3, true},   // from inside it
        {4, 16, 0, 8, false},  // two unallocated blocks across the extent seam
        {4, 2, 0, 2, false},   // cut at the count
        {12, 16, 0, 4, true},  // to the end
        {4, 16, 1, 2, false},  // the parent has sectors 4-5 free ...
        {6, 16, 1, 10, true},  // ... and 6-11 used, then the child's own block
        {15, 16, 0, 1, true},  // the last sector
        {3, 0, 0, 0, false},   // nothing asked
    };
    for (const Case& c : cases) {
        uint64_t length = 99;
        // Starts as the opposite of the expected answer, like the 99 above, so that an output left
        // unset fails.
        bool allocated = !c.allocated;
        ASSERT_EQ(child->GetAllocRange(c.sector, c.count, c.depth, &length, &allocated), api::kOk)
            << c.sector << "/" << c.depth;
        EXPECT_EQ(length, c.length) << c.sector << "/" << c.depth;
        EXPECT_EQ(allocated, c.allocated) << c.sector << "/" << c.depth;
    }
    // Sector 16 is one past the last.
    EXPECT_EQ(child->GetAllocRange(16, 1, 0, nullptr, nullptr), api::kErrInvalid);
    EXPECT_EQ(child->Close(), api::kOk) << "closes the parent too";
}

TEST_F(ImDiskTest, ParentChainsOpenToTheirEndButNeverInACircle) {
    std::map<std::string, std::vector<std::string>> world;
    std::vector<std::string> opened;
    // The first candidate of b does not exist; the second does.
    world["top"] = {"a"};
    world["a"] = {"b"};
    world["b"] = {"missing", "c"};
    world["c"] = {};
    auto* top = api::MemNew<FakeDisk>(m_env.mm, Param(), "top", &world);
    top->opened = &opened;
    ASSERT_EQ(top->OpenChain(0), api::kOk);
    // "missing" was tried for b and failed, which did not end the search: the next candidate was
    // opened.
    EXPECT_EQ(opened, (std::vector<std::string>{"a", "b", "c"}));
    imagemgm::ImageDisk* d = top;
    int levels = 0;
    // Walks up from top through a, b and c; the last image has a null parent.
    while ((d = d->GetParent()) != nullptr) {
        ++levels;
    }
    EXPECT_EQ(levels, 3);
    EXPECT_EQ(top->Close(), api::kOk);

    // kOpenNoParents leaves the chain to the caller.
    opened.clear();
    top = api::MemNew<FakeDisk>(m_env.mm, Param(), "top", &world);
    top->opened = &opened;
    ASSERT_EQ(top->OpenChain(imagemgm::kOpenNoParents), api::kOk);
    EXPECT_TRUE(opened.empty());
    EXPECT_EQ(top->GetParent(), nullptr);
    EXPECT_EQ(top->Close(), api::kOk);

    // A loop back to an image already in the chain, or to the image itself.
    for (const char* back : {"top", "a"}) {
        // c now names an image that is already in the chain. a, b and c open as before, then the
        // name is refused before OpenParentImage can record it.
        world["c"] = {back};
        opened.clear();
        top = api::MemNew<FakeDisk>(m_env.mm, Param(), "top", &world);
        top->opened = &opened;
        EXPECT_EQ(top->OpenChain(0), imagemgm::kErrNoParent) << back;
        EXPECT_EQ(opened.size(), 3u) << back << ": nothing opened twice";
        EXPECT_TRUE(m_env.Logged("Parent chain loops back to")) << back;
        // A disk whose chain failed to open must still be closed.
        EXPECT_EQ(top->Close(), api::kOk);
    }

    // A chain longer than the cap stops there.
    world.clear();
    // Each image names the next one, and there are more of them than the cap allows, so the chain
    // can only end by the depth check.
    const uint32_t n = imagemgm::kMaxParentDepth + 5;
    for (uint32_t i = 0; i < n; ++i) {
        world["l" + std::to_string(i)] = {"l" + std::to_string(i + 1)};
    }
    opened.clear();
    top = api::MemNew<FakeDisk>(m_env.mm, Param(), "l0", &world);
    top->opened = &opened;
    EXPECT_EQ(top->OpenChain(0), imagemgm::kErrNoParent);
    // l0 is the image itself and does not count: the parents opened are l1 up to l plus the cap.
    EXPECT_EQ(opened.size(), imagemgm::kMaxParentDepth);
    EXPECT_TRUE(m_env.Logged("Parent chain deeper than"));
    EXPECT_EQ(top->Close(), api::kOk);
}

TEST_F(ImDiskTest, ParentPathsAreFilesAndParentsAreChecked) {
    std::map<std::string, std::vector<std::string>> world;
    world["top"] = {"/dev/null"};
    // The map knows the device, so the fake would open it if asked. An empty opened list therefore
    // proves that the path was refused before OpenParentImage.
    world["/dev/null"] = {};
    std::vector<std::string> opened;
    auto* top = api::MemNew<FakeDisk>(m_env.mm, Param(), "top", &world);
    top->opened = &opened;
    EXPECT_EQ(top->OpenChain(0), imagemgm::kErrNoParent);
    EXPECT_TRUE(opened.empty()) << "a device is never opened as a parent";
    EXPECT_TRUE(m_env.Logged("Parent is not a regular file"));
    EXPECT_EQ(top->Close(), api::kOk);

    // A parent the format refuses says why.
    world["top"] = {"a"};
    world["a"] = {};
    top = api::MemNew<FakeDisk>(m_env.mm, Param(), "top", &world);
    top->refuseParents = true;
    // The code from AcceptParent reaches the caller instead of the general kErrNoParent.
    EXPECT_EQ(top->OpenChain(0), imagemgm::kErrDamaged);
    EXPECT_EQ(top->Close(), api::kOk);

    // Paths are listed once, in order; an image without any opens alone.
    top = api::MemNew<FakeDisk>(m_env.mm, Param(), "x", &world);
    EXPECT_EQ(top->Parent("p1"), api::kOk);
    EXPECT_EQ(top->Parent("p2"), api::kOk);
    // Adding a path again succeeds but changes nothing, so two paths remain and p2 keeps index 1.
    EXPECT_EQ(top->Parent("p1"), api::kOk);
    EXPECT_EQ(top->Parent(nullptr), api::kErrInvalid);
    EXPECT_EQ(top->GetNumberOfParentPaths(), 2u);
    EXPECT_STREQ(top->GetParentPath(1), "p2");
    EXPECT_EQ(top->GetParentPath(2), nullptr);
    // A junk pointer, so that the null seen afterwards must come from OpenParent. Neither p1 nor
    // p2 is in the map, and so no candidate can open.
    imagemgm::ImageDisk* parent = reinterpret_cast<imagemgm::ImageDisk*>(1);
    EXPECT_EQ(
        top->OpenParent(imagemgm::kOpenReadOnly | imagemgm::kOpenNoParents, &parent, nullptr, 0),
        imagemgm::kErrNoParent)
        << "no candidate opens";
    EXPECT_EQ(parent, nullptr);
    EXPECT_EQ(top->Close(), api::kOk);
    top = api::MemNew<FakeDisk>(m_env.mm, Param(), "y", &world);
    // An image that lists no parent paths is complete by itself, so this is success with a null
    // parent and not kErrNoParent.
    EXPECT_EQ(top->OpenParent(0, &parent, nullptr, 0), api::kOk);
    EXPECT_EQ(parent, nullptr);
    EXPECT_EQ(top->Close(), api::kOk);
}

}  // namespace
