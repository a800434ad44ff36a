// Power cuts during directory changes: a move, a rename, a new directory and
// unlinks are made and written out once while every device write is
// recorded; then, for every k, the image before the changes with only the
// first k of those writes is opened. It holds the state before the changes
// or the state after them, with every file's data intact.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <string>
#include <vector>

#include "vozd/src/refs/tests/dir_kit.h"

namespace dir_test {
namespace {

using Tree = std::map<std::u16string, std::string>;

// A device over bytes in memory that keeps every write it lets through.
class RecordingDevice final : public api::IDeviceRWBlock {
public:
    explicit RecordingDevice(std::vector<uint8_t> image) : m_image(std::move(image)) {}
    bool IsReadOnly() const override { return false; }
    uint32_t GetSectorSize() const override { return 512; }
    uint64_t GetNumberOfBytes() const override { return m_image.size(); }
    api::Result DiscardRange(const uint64_t&, const uint64_t&) override { return api::kOk; }
    api::Result ReadBytes(const uint64_t& offset, void* buffer, size_t length, uint32_t) override {
        if (buffer == nullptr || offset > m_image.size() || length > m_image.size() - offset) {
            return api::kErrRead;
        }
        std::memcpy(buffer, m_image.data() + offset, length);
        return api::kOk;
    }
    api::Result WriteBytes(const uint64_t& offset, const void* buffer, size_t length,
                           uint32_t flags) override {
        if (offset > m_image.size() || length > m_image.size() - offset) {
            return api::kErrWrite;
        }
        std::vector<uint8_t> data(length, 0);
        if (buffer != nullptr && (flags & 0x80000000u) == 0) {
            std::memcpy(data.data(), buffer, length);
        }
        std::memcpy(m_image.data() + offset, data.data(), length);
        writes.emplace_back(offset, std::move(data));
        return api::kOk;
    }
    api::Result Flush(uint32_t) override { return api::kOk; }
    api::Result IoControl(size_t, const void*, size_t, void*, size_t, size_t*) override {
        return api::kErrNotSupported;
    }
    api::Result Close() override { return api::kOk; }
    void Destroy() override {}

    std::vector<std::pair<uint64_t, std::vector<uint8_t>>> writes;

private:
    std::vector<uint8_t> m_image;
};  // path -> data ("/" for a directory)

// Every object below dir, files with their data.
void Collect(DirVolume& v, CDir* dir, const std::u16string& prefix, Tree* out) {
    for (const FileInfo& info : v.List(dir)) {
        const std::u16string path = prefix + NameOf(info);
        if ((info.attributes & kAttrDirectory) != 0) {
            (*out)[path] = "/";
            CDir* sub = v.OpenDir(dir, NameOf(info));
            ASSERT_NE(sub, nullptr) << v.services.Lines();
            Collect(v, sub, path + u"/", out);
            EXPECT_EQ(sub->Flush(true), api::kOk);
        } else {
            CFile* file = v.OpenFile(dir, NameOf(info));
            ASSERT_NE(file, nullptr) << v.services.Lines();
            (*out)[path] = v.ReadAll(file);
            EXPECT_EQ(file->Flush(true), api::kOk);
        }
    }
}

// The changes: a file moves to another directory under a new name, a
// directory is renamed, a directory is made, an empty directory and a file
// are unlinked.
void Change(DirVolume& v) {
    CDir* a = v.OpenDir(v.root, U("a"), nullptr);
    CDir* b = v.OpenDir(v.root, U("b"), nullptr);
    if (a == nullptr || b == nullptr) {
        return;
    }
    CFile* f = v.OpenFile(a, U("f"), nullptr);
    if (f != nullptr) {
        a->Rename(kNameUtf16, u"f", 1, f, b, u"g", 1);
        f->Flush(true);
    }
    CDir* old = v.OpenDir(v.root, U("old"), nullptr);
    if (old != nullptr) {
        v.root->Rename(kNameUtf16, u"old", 3, old, v.root, u"renamed", 7);
        old->Flush(true);
    }
    CFSObject* made = nullptr;
    if (v.Create(b, U("made"), 040755, &made) == api::kOk) {
        made->Flush(true);
    }
    v.root->Unlink(kNameUtf16, u"empty", 5, nullptr);
    a->Unlink(kNameUtf16, u"doomed", 6, nullptr);
    a->Flush(true);
    b->Flush(true);
}

TEST(DirCut, EveryCutLeavesTheStateBeforeOrAfterTheChanges) {
    // The volume before the changes.
    testing_dev::MemDevice base(size_t{4096} * kRefs1BlockSize, 512);
    {
        DirVolume v(&base, true);
        ASSERT_NE(v.volume, nullptr);
        CDir* a = v.NewDir(v.root, U("a"));
        CDir* b = v.NewDir(v.root, U("b"));
        CDir* old = v.NewDir(v.root, U("old"));
        CDir* empty = v.NewDir(v.root, U("empty"));
        ASSERT_NE(a, nullptr);
        ASSERT_NE(b, nullptr);
        ASSERT_NE(old, nullptr);
        ASSERT_NE(empty, nullptr);
        CFile* f = v.NewFile(a, U("f"), std::string(100000, 'f'));
        CFile* doomed = v.NewFile(a, U("doomed"), "gone soon");
        CFile* keep = v.NewFile(old, U("keep"), "kept");
        for (CFSObject* object :
             {static_cast<CFSObject*>(f), static_cast<CFSObject*>(doomed),
              static_cast<CFSObject*>(keep), static_cast<CFSObject*>(a), static_cast<CFSObject*>(b),
              static_cast<CFSObject*>(old), static_cast<CFSObject*>(empty)}) {
            ASSERT_EQ(object->Flush(true), api::kOk);
        }
    }
    const std::vector<uint8_t> before = base.bytes;
    Tree stateBefore;
    Tree stateAfter;
    {
        testing_dev::MemDevice copy(0, 512);
        copy.bytes = before;
        DirVolume v(&copy, false);
        ASSERT_NE(v.volume, nullptr);
        Collect(v, v.root, u"", &stateBefore);
        Change(v);
        Collect(v, v.root, u"", &stateAfter);
    }
    ASSERT_NE(stateBefore, stateAfter);
    ASSERT_EQ(stateAfter.count(U("b/g")), 1u);
    EXPECT_EQ(stateAfter[U("b/g")], std::string(100000, 'f'));
    EXPECT_EQ(stateAfter.count(U("empty")), 0u);

    // The changes once more, every write recorded.
    std::vector<std::pair<uint64_t, std::vector<uint8_t>>> writes;
    {
        RecordingDevice recorder(before);
        {
            DirVolume v(&recorder, false);
            ASSERT_NE(v.volume, nullptr);
            Change(v);
        }
        writes = std::move(recorder.writes);
    }
    ASSERT_FALSE(writes.empty());
    uint32_t sawBefore = 0;
    uint32_t sawAfter = 0;
    std::vector<uint8_t> image = before;
    for (size_t k = 0; k <= writes.size(); ++k) {
        if (k > 0) {
            const auto& write = writes[k - 1];
            std::memcpy(image.data() + write.first, write.second.data(), write.second.size());
        }
        std::vector<uint8_t> copy = image;
        testing_dev::CutDevice plain(&copy);
        DirVolume after(&plain, false);
        ASSERT_NE(after.volume, nullptr) << "cut after " << k << " writes";
        Tree state;
        Collect(after, after.root, u"", &state);
        const bool isBefore = state == stateBefore;
        const bool isAfter = state == stateAfter;
        EXPECT_TRUE(isBefore || isAfter) << "cut after " << k << " writes";
        EXPECT_EQ(after.volume->DamageCount(), 0u) << "cut after " << k << " writes";
        sawBefore += isBefore ? 1 : 0;
        sawAfter += isAfter ? 1 : 0;
        if (k == writes.size()) {
            EXPECT_TRUE(isAfter);
        }
    }
    EXPECT_GT(sawBefore, 0u);
    EXPECT_GT(sawAfter, 0u);
}

}  // namespace
}  // namespace dir_test
