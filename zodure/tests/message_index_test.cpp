/*
 * Checks GetMessageByIndexNonLocalized on small hand-made tables whose last row has id -1 and
 * holds the text given for an id that is not found. The short tables are searched with the sorted
 * flag set and clear, and both must agree: the flag may change how a row is found, not which text
 * comes back. Ids are passed unsigned, so 0xFFFFFFFF lands on the -1 row. A null table or a count
 * of 0 gives a null pointer instead of a text.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "zodure/message_index.h"

namespace {

const MessageRow kSorted[] = {
    {1, "one"}, {5, "five"}, {9, "nine"}, {12, "twelve"}, {20, "twenty"}, {-1, "unknown"},
};
// The count takes in the -1 row, so it is 6 here for five real ids.
constexpr uint32_t kSortedCount = sizeof kSorted / sizeof kSorted[0];

TEST(MessageIndex, SortedTableHitsAndMisses) {
    const struct {
        uint32_t id;
        const char* text;
    } cases[] = {
        {1, "one"},     {20, "twenty"},  {9, "nine"},
        {5, "five"},    {12, "twelve"},  {0, "unknown"},
        {7, "unknown"}, {21, "unknown"}, {0xFFFFFFFFu, "unknown"},
    };
    for (const auto& c : cases) {
        for (int sorted : {1, 0}) {
            SCOPED_TRACE(std::to_string(c.id) + (sorted ? " sorted" : " scanned"));
            EXPECT_STREQ(GetMessageByIndexNonLocalized(kSorted, kSortedCount, c.id, sorted),
                         c.text);
        }
    }
}

// Every row of a longer table is found by the search, and every gap misses.
TEST(MessageIndex, EveryRowOfALongTable) {
    std::vector<std::string> texts;
    std::vector<MessageRow> rows;
    for (int32_t i = 0; i < 57; ++i) {
        // The texts are complete before any pointer to them is taken: a growing vector moves its
        // strings, which would leave earlier c_str() results dangling.
        texts.push_back("m" + std::to_string(3 * i + 2));
    }
    for (int32_t i = 0; i < 57; ++i) {
        rows.push_back({3 * i + 2, texts[size_t(i)].c_str()});
    }
    rows.push_back({-1, "end"});
    const uint32_t count = uint32_t(rows.size());
    // Ids run 2, 5, 8 up to 170, so id + 1 falls into a gap each time, and 171 lies past the last
    // real row.
    for (int32_t i = 0; i < 57; ++i) {
        const uint32_t id = uint32_t(3 * i + 2);
        EXPECT_STREQ(GetMessageByIndexNonLocalized(rows.data(), count, id, 1),
                     rows[size_t(i)].text);
        EXPECT_STREQ(GetMessageByIndexNonLocalized(rows.data(), count, id + 1, 1), "end");
    }
}

TEST(MessageIndex, UnsortedTableMarkedSortedStillFindsItsRow) {
    // The order 9, 1, 20, 5 breaks what a plain search by halves relies on, yet the flag must not
    // cost a row.
    const MessageRow rows[] = {{9, "nine"}, {1, "one"}, {20, "twenty"}, {5, "five"}, {-1, "none"}};
    for (int sorted : {1, 0}) {
        EXPECT_STREQ(GetMessageByIndexNonLocalized(rows, 5, 1, sorted), "one");
        EXPECT_STREQ(GetMessageByIndexNonLocalized(rows, 5, 20, sorted), "twenty");
        EXPECT_STREQ(GetMessageByIndexNonLocalized(rows, 5, 5, sorted), "five");
        EXPECT_STREQ(GetMessageByIndexNonLocalized(rows, 5, 9, sorted), "nine");
        EXPECT_STREQ(GetMessageByIndexNonLocalized(rows, 5, 2, sorted), "none");
    }
}

TEST(MessageIndex, TinyAndMissingTables) {
    const MessageRow one[] = {{-1, "only"}};
    const MessageRow two[] = {{7, "seven"}, {-1, "none"}};
    for (int sorted : {1, 0}) {
        EXPECT_STREQ(GetMessageByIndexNonLocalized(one, 1, 7, sorted), "only");
        EXPECT_STREQ(GetMessageByIndexNonLocalized(one, 1, 0xFFFFFFFFu, sorted), "only");
        EXPECT_STREQ(GetMessageByIndexNonLocalized(two, 2, 7, sorted), "seven");
        EXPECT_STREQ(GetMessageByIndexNonLocalized(two, 2, 8, sorted), "none");
        EXPECT_STREQ(GetMessageByIndexNonLocalized(two, 2, 0xFFFFFFFFu, sorted), "none");
    }
    EXPECT_EQ(GetMessageByIndexNonLocalized(nullptr, 3, 1, 1), nullptr);
    EXPECT_EQ(GetMessageByIndexNonLocalized(two, 0, 7, 1), nullptr);
}

}  // namespace
