// What the engine knows of each act code, and the release of the buffers
// acts hand to their callers.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "entry/name_tables.h"
#include "entry/stub1man.h"
#include "orv/acts.h"
#include "runtime/error_text.h"

namespace {

TEST(ActTable, PredicatesOfTheCodes) {
    int hidden = 0, reinit = 0, readOnly = 0;
    for (int32_t code = -10; code < 2000; ++code) {
        hidden += CStubMan::IsActCodeHidden(code) ? 1 : 0;
        reinit += CStubMan::IsActCodeNeedReInitStub(code) ? 1 : 0;
        readOnly += CStubMan::IsActCodeReadOnly(code) ? 1 : 0;
    }
    EXPECT_EQ(hidden, 2);
    EXPECT_EQ(reinit, 23);
    EXPECT_EQ(readOnly, 21);
    EXPECT_TRUE(CStubMan::IsActCodeHidden(935));
    EXPECT_TRUE(CStubMan::IsActCodeNeedReInitStub(839));
    EXPECT_FALSE(CStubMan::IsActCodeNeedReInitStub(840));

    uint8_t wipe[520] = {};
    for (int i = 0; i < 16; ++i) {
        wipe[488 + i] = uint8_t(i + 1);
    }
    uint8_t id[16] = {};
    EXPECT_TRUE(CStubMan::IsActCodeSuppReport(269, wipe, id));
    EXPECT_EQ(std::memcmp(id, wipe + 488, 16), 0);
    EXPECT_TRUE(CStubMan::IsActCodeSuppReport(269, nullptr, nullptr));
    EXPECT_FALSE(CStubMan::IsActCodeSuppReport(274, wipe, id));
}

TEST(ActTable, WhichActsMayBeCancelled) {
    for (int32_t code :
         {9, 11, 25, 35, 146, 175, 176, 183, 299, 303, 304, 332, 341, 342, 513, 515, 521, 544}) {
        EXPECT_FALSE(CStubMan::IsActCodeBreakEnable(code, nullptr, 0)) << code;
    }
    for (int32_t code : {1, 152, 269, 274, 516, 833, 999}) {
        EXPECT_TRUE(CStubMan::IsActCodeBreakEnable(code, nullptr, 0)) << code;
    }
    uint32_t word = 1;
    EXPECT_FALSE(CStubMan::IsActCodeBreakEnable(334, &word, 4));
    uint64_t wide = 1;
    EXPECT_TRUE(CStubMan::IsActCodeBreakEnable(334, &wide, 8));
    word = 0;
    EXPECT_TRUE(CStubMan::IsActCodeBreakEnable(334, &word, 4));
    // Defragmentation only of a live NTFS partition; none exists here.
    uint8_t defrag[172] = {};
    EXPECT_FALSE(CStubMan::IsActCodeBreakEnable(519, defrag, sizeof defrag));
    EXPECT_FALSE(CStubMan::IsActCodeBreakEnable(519, defrag, 171));
    EXPECT_FALSE(CStubMan::IsActCodeBreakEnable(519, nullptr, 172));
}

TEST(ActTable, LogNames) {
    EXPECT_STREQ(CStubMan::getActCodeLogName(350), "Connect or create virtual drive");
    EXPECT_STREQ(getActCodeComment(350), "Connect virtual drive");
    EXPECT_STREQ(CStubMan::getActCodeLogName(180), getActCodeComment(180));
    EXPECT_STREQ(CStubMan::getActCodeLogName(180), "Search deleted partitions");
    EXPECT_STREQ(CStubMan::getActCodeLogName(1), "Copy disk");
    // The untranslated name has no BEL characters; the act text keeps them
    // apart in the catalogue only.
    EXPECT_STREQ(CStubMan::getActCodeLogName(516), "Format partition");
    EXPECT_STREQ(CStubMan::getActCodeLogName(383), "Create CoreStorage logical volume");
    int named = 0;
    for (int32_t code = 0; code < 1000; ++code) {
        const char* name = CStubMan::getActCodeLogName(code);
        ASSERT_NE(name, nullptr) << code;
        EXPECT_EQ(std::strchr(name, '\a'), nullptr) << code;
        named += *name != '\0' ? 1 : 0;
    }
    EXPECT_EQ(named, 111) << "the 110 act texts and 383";
}

// A buffer handed out with an element array, as act 534 leaves it.
struct HandedOut {
    uint8_t record[40] = {};
    void* array = nullptr;
    explicit HandedOut(uint32_t count) {
        array = std::calloc(count, 732);
        CStubMan::KeepStubActMemory(array, size_t(count) * 732);
        for (uint32_t i = 0; i < count; ++i) {
            void* item = std::malloc(32);
            CStubMan::KeepStubActMemory(item, 32);
            std::memcpy(static_cast<uint8_t*>(array) + 732 * i + 724, &item, 8);
        }
        std::memcpy(record, &array, 8);
        std::memcpy(record + 8, &count, 4);
    }
};

TEST(ActTable, ReleasedBuffersAreOnlyThoseTheEngineHandedOut) {
    HandedOut out(3);
    EXPECT_EQ(CStubMan::FreeStubActMemory(534, out.record), 0u);
    uint64_t pointer = 1;
    uint32_t count = 1;
    std::memcpy(&pointer, out.record, 8);
    std::memcpy(&count, out.record + 8, 4);
    EXPECT_EQ(pointer, 0u);
    EXPECT_EQ(count, 0u);
    // Again with the same record: nothing left to free.
    EXPECT_EQ(CStubMan::FreeStubActMemory(534, out.record), 0u);

    // An address the caller made up is never freed (the sanitizer would
    // catch a free of the stack).
    uint8_t forged[40] = {};
    uint8_t stack[64] = {};
    void* fake = stack;
    std::memcpy(forged, &fake, 8);
    const uint32_t one = 1;
    std::memcpy(forged + 8, &one, 4);
    EXPECT_EQ(CStubMan::FreeStubActMemory(534, forged), 0u);
    std::memcpy(&pointer, forged, 8);
    EXPECT_EQ(pointer, uint64_t(uintptr_t(fake))) << "left as the caller gave it";

    // Act 337's list and its count.
    uint8_t list[20] = {};
    void* buffer = std::malloc(10);
    CStubMan::KeepStubActMemory(buffer, 10);
    std::memcpy(list + 12, &buffer, 8);
    const uint32_t n = 5;
    std::memcpy(list + 8, &n, 4);
    EXPECT_EQ(CStubMan::FreeStubActMemory(337, list), 0u);
    std::memcpy(&count, list + 8, 4);
    EXPECT_EQ(count, 0u);

    EXPECT_EQ(CStubMan::FreeStubActMemory(534, nullptr), 0u);
    _STUB_JOB_QUERY_INFO jobs{};  // a job query is read at its own size
    EXPECT_EQ(CStubMan::FreeStubActMemory(901, &jobs), 0u);
    EXPECT_EQ(CStubMan::FreeStubActMemory(0, list), 0x10093u);
    EXPECT_EQ(CStubMan::FreeStubActMemory(900, list), 0x10093u);
}

}  // namespace
