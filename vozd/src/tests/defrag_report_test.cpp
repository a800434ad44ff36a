/*
 * Exercises the ordered list of fragmented files and the flat byte report built from it. The
 * fixture owns one list through its head pointer: a position, found by search or picked by hand,
 * goes to UpdateDefragList, which links a new node after it and may drop the last one. The fixture
 * then fills in the counts that the next search compares. Reports are checked byte for byte
 * against entries laid out by a separate helper, and a memory manager that refuses requests shows
 * that a failed call leaves the list as it was.
 */
#include "vozd/src/defrag_report.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "enginetest/engine_services.h"

namespace {

using VOZD::GetDefragReport;
using VOZD::GetInsertDefragListPos;
using VOZD::UpdateDefragList;
using VOZD::VOZD_FILE_FRAGMENTS2;

// Forwards to a real manager and refuses allocations once `left` runs out.
class FailingMm : public api::IBaseMemoryManager {
public:
    explicit FailingMm(api::IBaseMemoryManager* inner) : m_inner(inner) {}
    void* Memset(void* d, int v, size_t n) override { return m_inner->Memset(d, v, n); }
    void* Memcpy(void* d, const void* s, size_t n) override { return m_inner->Memcpy(d, s, n); }
    int Memcmp(const void* a, const void* b, size_t n) override { return m_inner->Memcmp(a, b, n); }
    void* Memmove(void* d, const void* s, size_t n) override { return m_inner->Memmove(d, s, n); }
    // The four-argument overload calls this one, so both draw on the same budget. With `left` at
    // 2, two requests pass and the third gets null.
    void* Malloc(size_t size, uint32_t flags) override {
        if (left == 0) {
            return nullptr;
        }
        --left;
        return m_inner->Malloc(size, flags);
    }
    void Free(void* block) override { m_inner->Free(block); }
    void* Malloc(size_t size, const char*, int, uint32_t flags) override {
        return Malloc(size, flags);
    }
    // Does nothing, since the object lives on a test's stack and the inner manager is only
    // borrowed.
    void Destroy() override {}

    // Starts at 0, so unless a test raises it the very first request is refused.
    int left = 0;

private:
    api::IBaseMemoryManager* m_inner;
};

struct File {
    uint32_t fragments;
    uint64_t size;
    std::string name;
};

class DefragList : public ::testing::Test {
protected:
    // Also runs when an ASSERT leaves the test body early, and before m_env is destroyed, so the
    // manager is still there to take the nodes back. A test that frees the list itself must set
    // m_head to null first.
    ~DefragList() override { VOZD::FreeDefragReportList(m_head, m_env.mm); }

    // Appends in the given order, whatever the ordering rule says.
    void Build(const std::vector<File>& files) {
        // Null puts the first file at the head; each later one goes after the node just returned.
        // The head is expected to be empty on entry, or the files would land in front of the old
        // nodes.
        VOZD_FILE_FRAGMENTS2* last = nullptr;
        for (const File& f : files) {
            last = Add(last, f);
        }
    }
    // UpdateDefragList receives only the name, so the two sort keys are written afterwards. They
    // must be set before the next position search, which compares them.
    VOZD_FILE_FRAGMENTS2* Add(VOZD_FILE_FRAGMENTS2* pos, const File& f, bool dropLast = false) {
        VOZD_FILE_FRAGMENTS2* node = UpdateDefragList(
            &m_head, pos, f.name.data(), static_cast<uint32_t>(f.name.size()), m_env.mm, dropLast);
        // Null means the node was refused; the tests check for that themselves.
        if (node != nullptr) {
            node->fragments = f.fragments;
            node->size = f.size;
        }
        return node;
    }
    std::vector<File> Contents() const {
        std::vector<File> out;
        for (const VOZD_FILE_FRAGMENTS2* n = m_head; n != nullptr; n = n->next) {
            // Ties the terminator to the stored length: a missing zero byte or a wrong length
            // shows up each time a test lists the contents.
            EXPECT_EQ(std::strlen(n->name), n->nameLength);
            out.push_back({n->fragments, n->size, std::string(n->name, n->nameLength)});
        }
        return out;
    }
    // Index 0 is the head. An index past the end gives null, not a fault.
    VOZD_FILE_FRAGMENTS2* Node(int index) const {
        VOZD_FILE_FRAGMENTS2* n = m_head;
        for (int i = 0; i < index && n != nullptr; ++i) {
            n = n->next;
        }
        return n;
    }
    // A space follows each name, so an empty name still shows as one extra space.
    static std::string Names(const std::vector<File>& files) {
        std::string s;
        for (const File& f : files) {
            s += f.name + " ";
        }
        return s;
    }

    testing_services::EngineServices m_env{false};
    VOZD_FILE_FRAGMENTS2* m_head = nullptr;
};

// The node a new file goes after: -1 for the head.
TEST_F(DefragList, InsertPosition) {
    // Already in list order: more fragments first, then more bytes. A file with 5 fragments and 60
    // bytes belongs after b (900 bytes) and before c (50 bytes), hence index 1 in the first case.
    const std::vector<File> three = {{10, 100, "a"}, {5, 900, "b"}, {5, 50, "c"}};
    struct Case {
        const char* what;
        uint32_t fragments;
        uint64_t size;
        int after;
    };
    const Case cases[] = {
        {"between the two of 5 fragments", 5, 60, 1},
        {"more fragments than any", 11, 1, -1},
        {"ties go after the equal node", 10, 100, 0},
        {"same fragments, more bytes", 10, 101, -1},
        {"ties the last", 5, 50, 2},
        {"fewest fragments", 1, 1 << 30, 2},
        // Fewer fragments than the head however many bytes: the head stays
        // first, so a full list drops the least fragmented files.
        {"fewer fragments, most bytes", 5, 1000, 0},
        {"fewer fragments than the head", 9, 1 << 20, 0},
    };
    Build(three);
    for (const Case& c : cases) {
        EXPECT_EQ(GetInsertDefragListPos(m_head, c.size, c.fragments),
                  c.after < 0 ? nullptr : Node(c.after))
            << c.what;
    }
    EXPECT_EQ(GetInsertDefragListPos(nullptr, 1, 1), nullptr) << "empty list";
}

// The defragmenter's use: a list of at most `kCap` files, fed many files,
// keeps the most fragmented (by bytes among equals, earlier first on ties),
// in order; its nodes hold their names and nothing leaks.
TEST_F(DefragList, BoundedListKeepsTheMostFragmented) {
    constexpr size_t kCap = 16;
    // A fixed seed repeats the same files on each run. With 12 fragment counts and 6 sizes there
    // are only 72 different keys for 600 files, so ties are frequent and the tie rule is really
    // put to work.
    std::mt19937 rng(125);
    std::vector<File> fed;
    size_t count = 0;
    for (int i = 0; i < 600; ++i) {
        File f{static_cast<uint32_t>(rng() % 12), rng() % 6 * 1000,
               "/dir/file" + std::to_string(i)};
        fed.push_back(f);
        VOZD_FILE_FRAGMENTS2* pos = GetInsertDefragListPos(m_head, f.size, f.fragments);
        // Taken before the insert, because the same value decides whether this call has to drop a
        // node.
        const bool full = count == kCap;
        VOZD_FILE_FRAGMENTS2* node = Add(pos, f, full);
        // Node() walks the list after the call. If the file went in, the position it followed has
        // an index of at most 14 and cannot equal index 15; if it was refused, the list is
        // unchanged and the position is still the last node.
        if (full) {
            // Null exactly when the file would come last of a full list.
            EXPECT_EQ(node == nullptr, pos == Node(kCap - 1)) << f.name;
        } else {
            ASSERT_NE(node, nullptr);
            ++count;
        }
        ASSERT_EQ(Contents().size(), count);
    }
    // Stable, so files with equal keys stay in feeding order, just as the list puts a tie after
    // its equal. An unstable sort could order them differently and fail the name comparison.
    std::stable_sort(fed.begin(), fed.end(), [](const File& a, const File& b) {
        return a.fragments != b.fragments ? a.fragments > b.fragments : a.size > b.size;
    });
    fed.resize(kCap);
    EXPECT_EQ(Names(Contents()), Names(fed));
}

TEST_F(DefragList, UpdateLinksAndDrops) {
    Build({{9, 9, "a"}, {8, 8, "b"}, {7, 7, "c"}});
    // Put in just before the last node, which is dropped.
    ASSERT_NE(Add(Node(1), {8, 1, "n1"}, true), nullptr);
    EXPECT_EQ(Names(Contents()), "a b n1 ");
    // At the head.
    ASSERT_NE(Add(nullptr, {10, 1, "n2"}, true), nullptr);
    EXPECT_EQ(Names(Contents()), "n2 a b ");
    // Without dropping the list grows.
    ASSERT_NE(Add(Node(2), {1, 1, "n3"}, false), nullptr);
    EXPECT_EQ(Names(Contents()), "n2 a b n3 ");
    // An empty name is stored as its zero byte.
    ASSERT_NE(Add(Node(0), {1, 1, ""}, false), nullptr);
    // Node(0) is n2 with 10 fragments, yet the new entry with 1 fragment sits right behind it,
    // ahead of a. UpdateDefragList links where it is told; keeping the order is up to whoever
    // picks the position.
    EXPECT_EQ(Node(1)->nameLength, 0u);
    EXPECT_EQ(Node(1)->name[0], 0);

    // Refused, the list unchanged: dropping the last would drop the new node;
    // a position from another list.
    const std::string before = Names(Contents());
    // The list now holds five nodes, so Node(4) is the last one, n3.
    EXPECT_EQ(Add(Node(4), {1, 1, "x"}, true), nullptr);
    VOZD_FILE_FRAGMENTS2* other = nullptr;
    VOZD_FILE_FRAGMENTS2* stray = UpdateDefragList(&other, nullptr, "s", 1, m_env.mm, false);
    ASSERT_NE(stray, nullptr);
    EXPECT_EQ(Add(stray, {1, 1, "x"}, false), nullptr);
    // The stray node hangs on its own head, which the fixture's destructor does not know, and it
    // had to stay alive while it was used as a position.
    VOZD::FreeDefragReportList(other, m_env.mm);
    EXPECT_EQ(UpdateDefragList(&m_head, nullptr, nullptr, 3, m_env.mm, false), nullptr);
    EXPECT_EQ(Names(Contents()), before);
}

TEST_F(DefragList, SingleNodeAndEmptyListWithDrop) {
    VOZD_FILE_FRAGMENTS2* node = Add(nullptr, {1, 1, "x"}, true);
    EXPECT_EQ(node, nullptr) << "the only node would be dropped at once";
    EXPECT_EQ(m_head, nullptr);
    // With one node present the same call succeeds: b goes in front, so the node dropped from the
    // end is a.
    Build({{1, 1, "a"}});
    ASSERT_NE(Add(nullptr, {2, 2, "b"}, true), nullptr);
    EXPECT_EQ(Names(Contents()), "b ");
}

TEST_F(DefragList, OutOfMemoryLeavesTheListUnchanged) {
    Build({{9, 9, "a"}, {8, 8, "b"}, {7, 7, "c"}});
    FailingMm failing(m_env.mm);
    // With drop set, the last node may go only after the allocation has succeeded; otherwise c
    // would be missing here.
    for (bool drop : {false, true}) {
        EXPECT_EQ(UpdateDefragList(&m_head, Node(0), "x", 1, &failing, drop), nullptr);
        EXPECT_EQ(Names(Contents()), "a b c ");
    }
    // Any nonzero start value will do; it shows that the failing call writes 0.
    uint32_t bytes = 77;
    EXPECT_EQ(GetDefragReport(m_head, &failing, &bytes), nullptr);
    EXPECT_EQ(bytes, 0u);
}

// Little-endian entry as the report lays it out, built independently.
std::vector<uint8_t> Entry(uint32_t fragments, uint64_t size, const std::string& name) {
    // 18 bytes of fixed fields plus the name's terminating zero make 19; adding 7 and dividing
    // rounds up to a multiple of 8. A 5-byte name gives 31 / 8 * 8 = 24, a 6-byte name 32.
    const size_t length = (19 + name.size() + 7) / 8 * 8;
    // The zero fill supplies the terminator and the padding, which are never written below.
    std::vector<uint8_t> e(length, 0);
    for (int i = 0; i < 4; ++i) {
        e[i] = static_cast<uint8_t>(length >> (8 * i));
        e[4 + i] = static_cast<uint8_t>(fragments >> (8 * i));
    }
    for (int i = 0; i < 8; ++i) {
        e[8 + i] = static_cast<uint8_t>(size >> (8 * i));
    }
    e[16] = static_cast<uint8_t>(name.size());
    e[17] = static_cast<uint8_t>(name.size() >> 8);
    std::memcpy(e.data() + 18, name.data(), name.size());
    return e;
}

TEST_F(DefragList, ReportLayout) {
    uint32_t bytes = 0;
    uint8_t* report = GetDefragReport(nullptr, m_env.mm, &bytes);
    ASSERT_NE(report, nullptr);
    // An empty list still yields 160 leading bytes and 4 closing ones, all zero.
    EXPECT_EQ(bytes, 164u);
    EXPECT_EQ(std::vector<uint8_t>(report, report + 164), std::vector<uint8_t>(164, 0));
    m_env.mm->Free(report);

    // Each byte of the first entry's numbers differs from its neighbours, so a swapped byte order
    // cannot go unnoticed. The entries take 32, 24, 32 and 24 bytes, for a report of 160 + 112 + 4
    // = 276.
    const std::vector<File> files = {{0x01020304, 0x1122334455667788ull, "/a/bcde"},
                                     {7, 4096, "12345"},
                                     {3, 0, "123456"},
                                     {1, 1, ""}};
    Build(files);
    std::vector<uint8_t> expected(160, 0);
    for (const File& f : files) {
        const auto e = Entry(f.fragments, f.size, f.name);
        expected.insert(expected.end(), e.begin(), e.end());
    }
    expected.insert(expected.end(), 4, 0);
    report = GetDefragReport(m_head, m_env.mm, &bytes);
    ASSERT_NE(report, nullptr);
    ASSERT_EQ(bytes, expected.size());
    EXPECT_EQ(std::vector<uint8_t>(report, report + bytes), expected);
    m_env.mm->Free(report);
    // The size pointer is optional; the report must come out the same without it.
    report = GetDefragReport(m_head, m_env.mm, nullptr);
    ASSERT_NE(report, nullptr);
    EXPECT_EQ(std::vector<uint8_t>(report, report + expected.size()), expected);
    m_env.mm->Free(report);
}

TEST_F(DefragList, EntryLengths) {
    // 19 + name length rounded up to 8.
    const std::pair<uint32_t, uint32_t> cases[] = {{0, 24},  {4, 24},  {5, 24},  {6, 32},
                                                   {13, 32}, {14, 40}, {21, 40}, {255, 280}};
    for (const auto& [nameLength, entry] : cases) {
        Build({{1, 1, std::string(nameLength, 'n')}});
        uint32_t bytes = 0;
        uint8_t* report = GetDefragReport(m_head, m_env.mm, &bytes);
        ASSERT_NE(report, nullptr);
        EXPECT_EQ(bytes, 164 + entry) << nameLength;
        uint32_t stored = 0;
        std::memcpy(&stored, report + 160, 4);
        EXPECT_EQ(stored, entry) << nameLength;
        m_env.mm->Free(report);
        VOZD::FreeDefragReportList(m_head, m_env.mm);
        // Lets the next Build start from an empty list and keeps the destructor from freeing the
        // nodes again.
        m_head = nullptr;
    }
}

// A path longer than the 16-bit length field is cut, never inside a UTF-8
// sequence, and the entries after it stay in step.
TEST_F(DefragList, LongNameIsCut) {
    // The name has 65636 bytes. Cutting it at the field's limit of 65535 would keep C3 and lose
    // A9, so the cut has to fall one byte earlier, at 65534.
    std::string name(65534, 'p');
    name += "\xC3\xA9";  // bytes 65534 and 65535
    name += std::string(100, 'q');
    Build({{2, 2, name}, {1, 1, "next"}});
    uint32_t bytes = 0;
    uint8_t* report = GetDefragReport(m_head, m_env.mm, &bytes);
    ASSERT_NE(report, nullptr);
    // 19 + 7 = 26, the same rounding as in Entry: 65560 is already a multiple of 8.
    const uint32_t first = (65534 + 26) & ~7u;
    EXPECT_EQ(bytes, 160 + first + 24 + 4);
    const uint8_t* e = report + 160;
    EXPECT_EQ(e[16] | e[17] << 8, 65534);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(e + 18), 65534), name.substr(0, 65534));
    EXPECT_EQ(e[18 + 65534], 0);
    const auto next = Entry(1, 1, "next");
    EXPECT_EQ(std::vector<uint8_t>(e + first, e + first + 24), next);
    m_env.mm->Free(report);
}

}  // namespace
