// The in-memory logger: blocks, the ring, bookmarks, collect and dump.
#include "entry/mem_logger.h"
#include "entry/mail_logger.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstring>
#include <string>
#include <vector>

#include "stub_entry_fixture.h"

namespace {

using Logger::CLoggerBlockImpl;
using Logger::CMemLoggerImpl;

constexpr uint64_t kBlock = CLoggerBlockImpl::kCapacity;

// Text whose every byte tells its position, so a misplaced block shows.
std::string Pattern(size_t n, size_t seed = 0) {
    std::string s(n, ' ');
    for (size_t i = 0; i < n; ++i) {
        s[i] = static_cast<char>('A' + (i + seed) % 26);
    }
    return s;
}

std::string CollectAll(CMemLoggerImpl& log, uint32_t from = 0, uint32_t to = 0xFFFFFFFF,
                       uint64_t* needed = nullptr) {
    uint64_t size = 0;
    const uint32_t measured = log.collect(nullptr, 0, &size, from, to);
    EXPECT_EQ(measured, size > 1 ? 0x1001Au : 0u);
    std::vector<char> out(size);
    EXPECT_EQ(log.collect(out.data(), out.size(), needed, from, to), 0u);
    return std::string(out.data());
}

std::vector<uint64_t> Counts(CMemLoggerImpl& log) {
    std::vector<uint64_t> counts;
    for (uint32_t i = 0, at = log.firstIndex(); i < log.count(); ++i, at = log.nextIndex(at)) {
        counts.push_back(log.block(at).count());
    }
    return counts;
}

TEST(LoggerBlock, AddClearAndIdentifiers) {
    CLoggerBlockImpl block;
    const uint32_t first = block.id();
    EXPECT_EQ(first, CLoggerBlockImpl::lastUsedId);
    EXPECT_TRUE(block.add(nullptr));
    EXPECT_TRUE(block.add(""));
    EXPECT_TRUE(block.add("abc", 3));
    EXPECT_TRUE(block.add(std::string(kBlock - 3, 'x').c_str()));
    EXPECT_EQ(block.count(), kBlock);
    EXPECT_FALSE(block.add("y", 1)) << "full";
    EXPECT_EQ(std::strlen(block.text()), kBlock) << "always NUL-terminated";
    const uint32_t next = block.clear();
    EXPECT_GT(next, first);
    EXPECT_EQ(block.id(), next);
    EXPECT_EQ(block.count(), 0u);
    EXPECT_STREQ(block.text(), "");
}

TEST(MemLogger, TextSpreadsOverBlocks) {
    CMemLoggerImpl log;
    EXPECT_EQ(log.size(), 1024u);
    EXPECT_EQ(log.count(), 0u);
    const std::string text = Pattern(10000);
    log.add(text.c_str(), static_cast<int64_t>(text.size()), false);
    EXPECT_EQ(Counts(log), (std::vector<uint64_t>{4096, 4096, 1808}));
    uint64_t needed = 0;
    EXPECT_EQ(CollectAll(log, 0, 0xFFFFFFFF, &needed), text);
    EXPECT_EQ(needed, 10001u);

    // The text ends at a NUL inside the given length; non-positive lengths
    // and a null text add nothing.
    CMemLoggerImpl cut;
    cut.add("abc\0def", 7, false);
    cut.add("zzz", 0, false);
    cut.add("zzz", -5, false);
    cut.add(nullptr, 5, false);
    EXPECT_EQ(CollectAll(cut), "abc");
}

TEST(MemLogger, NewBlockFlag) {
    CMemLoggerImpl log;
    log.add("one", true);  // the current block is empty: no block is wasted
    EXPECT_EQ(Counts(log), (std::vector<uint64_t>{3}));
    log.add("two", true);
    log.add(nullptr, true);  // only starts a block
    log.add("", true);       // the new block is still empty
    log.add("three", false);
    EXPECT_EQ(Counts(log), (std::vector<uint64_t>{3, 3, 5}));
    EXPECT_EQ(CollectAll(log), "onetwothree");
}

TEST(MemLogger, WrapKeepsTheLatestBlocksOldestFirst) {
    CMemLoggerImpl log;
    const std::string chunk = Pattern(kBlock);
    // 1030 full blocks, each starting with its number.
    for (int i = 0; i < 1030; ++i) {
        char head[16];
        std::snprintf(head, sizeof head, "%07d|", i);
        std::string block = head + chunk.substr(8);
        log.add(block.c_str(), static_cast<int64_t>(block.size()), true);
    }
    EXPECT_EQ(log.count(), 1024u);
    const std::string all = CollectAll(log);
    ASSERT_EQ(all.size(), 1024 * kBlock);
    for (int i = 0; i < 1024; ++i) {
        char head[16];
        std::snprintf(head, sizeof head, "%07d", i + 6);
        ASSERT_EQ(all.substr(i * kBlock, 7), head) << i;
    }
}

TEST(MemLogger, BookmarksAndClearToId) {
    CMemLoggerImpl log;
    log.add("old text", false);
    const uint32_t mark = log.currentBlock()->id();
    log.add("new text", true);
    log.add(" and more", false);
    EXPECT_EQ(CollectAll(log, mark + 1), "new text and more");
    EXPECT_EQ(CollectAll(log, 0, mark), "old text");

    log.clearToId(0);
    EXPECT_EQ(log.count(), 2u) << "below the oldest: nothing freed";
    log.clearToId(mark + 1);
    EXPECT_EQ(CollectAll(log), "new text and more");
    log.clearToId(0xFFFFFFFF);
    EXPECT_EQ(log.count(), 0u);
    uint64_t needed = 7;
    char buf[10];
    EXPECT_EQ(log.collect(buf, sizeof buf, &needed, 0, 0xFFFFFFFF), 0u);
    EXPECT_EQ(needed, 1u);
    EXPECT_STREQ(buf, "");
}

TEST(MemLogger, IdentifiersGrowAcrossAClear) {
    // After clear the ring restarts at 0; blocks past the cleared ones
    // must not carry identifiers below those before them.
    CMemLoggerImpl log;
    for (int i = 0; i < 3; ++i) {
        log.add("x", true);
    }
    log.clear();
    EXPECT_EQ(log.count(), 0u);
    std::vector<uint32_t> ids;
    for (int i = 0; i < 6; ++i) {
        log.add("y", true);
        ids.push_back(log.currentBlock()->id());
    }
    for (size_t i = 1; i < ids.size(); ++i) {
        EXPECT_GT(ids[i], ids[i - 1]) << i;
    }
    EXPECT_EQ(CollectAll(log, ids[3]), "yyy");
}

TEST(MemLogger, CollectIntoSmallBuffersAndBadArguments) {
    CMemLoggerImpl log;
    const std::string text = Pattern(200);
    log.add(text.c_str(), false);
    char dest[100];
    std::memset(dest, 0x55, sizeof dest);
    uint64_t needed = 0;
    EXPECT_EQ(log.collect(dest, sizeof dest, &needed, 0, 0xFFFFFFFF), 0x1001Au);
    EXPECT_EQ(needed, 201u);
    EXPECT_EQ(std::string(dest), text.substr(0, 99));

    // Measuring copies nothing.
    needed = 0;
    EXPECT_EQ(log.collect(nullptr, 0, &needed, 0, 0xFFFFFFFF), 0x1001Au);
    EXPECT_EQ(needed, 201u);

    EXPECT_EQ(log.collect(nullptr, 10, &needed, 0, 0xFFFFFFFF), 0x10060u);
    EXPECT_EQ(log.collect(nullptr, 0, nullptr, 0, 0xFFFFFFFF), 0x10060u);
    // A range past every block.
    needed = 0;
    EXPECT_EQ(log.collect(dest, sizeof dest, &needed, 0xFFFFFFF0, 0xFFFFFFFF), 0u);
    EXPECT_EQ(needed, 1u);

    // Blocks after one that did not fit still count.
    CMemLoggerImpl three;
    three.add("aaaa", true);
    three.add("bbbb", true);
    three.add("cccc", true);
    char six[6];
    EXPECT_EQ(three.collect(six, sizeof six, &needed, 0, 0xFFFFFFFF), 0x1001Au);
    EXPECT_EQ(needed, 13u);
    EXPECT_STREQ(six, "aaaab");
}

TEST(MemLogger, PrintfCutsAt4095Bytes) {
    CMemLoggerImpl log;
    log.printf("%s=%d;", "x", 42);
    const std::string big(5000, 'q');
    log.printf("%s", big.c_str());
    const std::string all = CollectAll(log);
    EXPECT_EQ(all.substr(0, 5), "x=42;");
    EXPECT_EQ(all.size(), 5u + 4095u);
}

class MemLoggerDump : public StubEntry {};

TEST_F(MemLoggerDump, WholeRingIntoTheLogsFolderOwnerOnly) {
    if (!AddDisk()) {
        GTEST_SKIP() << m_why;
    }
    ASSERT_EQ(stubInit(kStubInitIgnoreSIP, m_params), 0u);
    const std::string path = CMemLoggerImpl::DumpPath();
    EXPECT_EQ(path, m_work / "data/logger.txt");
    // An older, wider file is emptied and narrowed.
    plat::testing::WriteFile(path, std::string(9000, 'z'));
    ::chmod(path.c_str(), 0644);
    CMemLoggerImpl log;
    const std::string text = Pattern(3 * kBlock + 10);
    log.add(text.c_str(), false);
    log.add("tail", true);
    log.dump();
    EXPECT_EQ(Slurp(path), text + "tail");
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
}

}  // namespace

namespace {

TEST_F(MemLoggerDump, TheEngineKeepsAnXmlLogFromStartToDone) {
    if (!AddDisk()) {
        GTEST_SKIP() << m_why;
    }
    ASSERT_EQ(stubInit(kStubInitIgnoreSIP, m_params), 0u);
    uint64_t pointer = 0;
    ASSERT_EQ(stubAct(0, 535, &pointer, sizeof pointer), 0u);
    auto* log = reinterpret_cast<Logger::CMailLogger*>(uintptr_t(pointer));
    ASSERT_NE(log, nullptr);
    const std::string path = m_work / "data/maillog.xml";
    EXPECT_EQ(std::string(log->location()), path);
    uint32_t bm = 0;
    stubAct(0, 770, &bm, sizeof bm);
    ASSERT_EQ(stubDone(), 0u);
    const std::string text = Slurp(path);
    EXPECT_EQ(text.rfind("<maillog>\n", 0), 0u) << text;
    EXPECT_NE(text.find("code=\"0x302\""), std::string::npos) << text;
    EXPECT_NE(text.find("</maillog>\n"), std::string::npos);
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    if (!plat::testing::HaveTool("xmllint")) {
        ORV_TOOL_MISSING("xmllint (libxml2-utils) is not installed");
    }
    std::string out;
    EXPECT_EQ(plat::testing::RunShell("xmllint --noout " + plat::testing::Quote(path), &out), 0)
        << out;
}

}  // namespace
