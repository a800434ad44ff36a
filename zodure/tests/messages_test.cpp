// Message lookup over the generated tables.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <utility>
#include <vector>

#include "tables.h"
#include "zodure/zodure.h"

namespace {

TEST(Messages, TableShape) {
    // Each size counts the closing -1 row, so the usable rows are one fewer: 2797 messages, 71
    // script errors and 57 attribute names.
    EXPECT_EQ(ResMessagesSize, 2798u);
    EXPECT_EQ(ScriptErrorsSize, 72u);
    EXPECT_EQ(SmartAttrNamesSize, 58u);
    EXPECT_EQ(DosMenuItemsSize, 182u);

    // Sorted by unsigned id, terminated by -1, and exactly the documented ranges.
    const std::vector<std::pair<int, int>> ranges = {
        {1, 54},      {57, 498},    {501, 718},   {721, 809},   {811, 1017}, {1020, 1144},
        {1147, 1167}, {1170, 1208}, {1211, 2663}, {2666, 2745}, {2748, 2816}};
    // The row counter runs on across the ranges while the id jumps at each gap, so row 54 must
    // hold id 57. The ranges add up to 2797 ids, which leaves just the -1 row at index 2797.
    uint32_t row = 0;
    for (const auto& [first, last] : ranges) {
        for (int id = first; id <= last; ++id, ++row) {
            // Fatal on purpose of the walk: one row missing or added shifts those behind it, and
            // each later comparison would fail as well.
            ASSERT_EQ(ResMessages[row].id, id);
            ASSERT_NE(ResMessages[row].text, nullptr);
        }
    }
    EXPECT_EQ(row, ResMessagesSize - 1);
    EXPECT_EQ(ResMessages[row].id, -1);
    EXPECT_STREQ(ResMessages[row].text, "");

    for (uint32_t i = 0; i + 1 < ScriptErrorsSize; ++i) {
        EXPECT_EQ(ScriptErrors[i].id, static_cast<int32_t>(i));
        const size_t n = std::strlen(ScriptErrors[i].text);
        // The check for a last character reads text[n - 1], so an empty text has to stop the test
        // first.
        ASSERT_GT(n, 0u);
        EXPECT_EQ(ScriptErrors[i].text[n - 1], '\n') << "script error " << i;
    }
    // Ids are compared as unsigned, the order in which -1 is the largest value; the loop stops
    // before that last row, which is checked on its own.
    for (uint32_t i = 1; i + 1 < SmartAttrNamesSize; ++i) {
        EXPECT_LT(static_cast<uint32_t>(SmartAttrNames[i - 1].id),
                  static_cast<uint32_t>(SmartAttrNames[i].id));
    }
    EXPECT_EQ(SmartAttrNames[SmartAttrNamesSize - 1].id, -1);
}

TEST(Messages, EmptyRows) {
    // These ids lie inside the range 2666 to 2745, so their rows exist and hold an empty text. A
    // caller sees the same answer as for an id in a gap.
    for (int id :
         {2672, 2674, 2676, 2677, 2691, 2694, 2703, 2706, 2709, 2711, 2713, 2715, 2719, 2721}) {
        EXPECT_STREQ(getMessage(id), "") << id;
    }
}

TEST(Messages, LookupByIdGivesEmptyTextForGaps) {
    // The list covers gaps between ranges, both sides of the table, and -1, which is the id of the
    // closing row and so finds that row's empty text.
    for (int32_t id : {55, 56, 499, 810, 2746, 0, -1, 2817, 0x7FFFFFFF}) {
        const char* text = getMessage(id);
        ASSERT_NE(text, nullptr);
        EXPECT_STREQ(text, "") << id;
    }
}

TEST(Messages, TellingRows) {
    EXPECT_STREQ(getMessage(1),
                 "This is the extended partition! All logical partitions inside it will be "
                 "deleted!");
    EXPECT_STREQ(getMessage(2816), "Merge virtual drive...");
    EXPECT_STREQ(getMessage(7),
                 "You will have more than one partition marked as active.\n"
                 "It might render your system unbootable.");
    EXPECT_STREQ(getMessage(2666), "Unknown event: #%d.");
    EXPECT_STREQ(getMessage(983), "    Total deduplication blocks backuped  = %llu");
    EXPECT_STREQ(getMessage(1035), "No more memory. Cannot allocate memory in %s:%d.\n");
    EXPECT_STREQ(getMessage(825), "// Apply all scheduled operations\r\napply all\r\n\r\n");
}

TEST(Messages, LeadingBellsNeverReachTheCaller) {
    // Ids 11 and 1060 read the same once the bell is gone, so the returned text alone does not
    // tell which row it came from.
    EXPECT_STREQ(getMessage(5), "You will have no accessible partitions.");
    EXPECT_STREQ(getMessage(11), "New partition will be hidden.");
    EXPECT_STREQ(getMessage(1060), "New partition will be hidden.");
    // The stored rows keep them, which is what keeps them apart in catalogues.
    EXPECT_EQ(ResMessages[10].id, 11);
    EXPECT_EQ(ResMessages[10].text[0], '\a');
    // The closing row takes part too: its text is empty, so index 0 reads the terminating NUL.
    for (uint32_t i = 0; i < ResMessagesSize; ++i) {
        EXPECT_NE(getMessage(ResMessages[i].id)[0], '\a') << ResMessages[i].id;
    }
}

TEST(Messages, SamePointerForTheSameRow) {
    const char* a = getMessage(501);
    // EXPECT_EQ on two char pointers compares addresses, not characters, so a fresh copy per call
    // would fail here.
    EXPECT_EQ(a, getMessage(501));
    EXPECT_EQ(getSmartAttrName(9), getSmartAttrName(9));
}

TEST(Messages, CustomisationPlaceholdersStayWithoutCustomisation) {
    EXPECT_STREQ(getMessage(57), "{PRODUCT_NAME}");
    EXPECT_STREQ(getMessage(61), "{VENDOR_NAME}");
    EXPECT_STREQ(getMessage(72), "{COPYRIGHT_STRING}");
    EXPECT_STREQ(getMessage(1217), "{VENDOR_NAME} {PRODUCT_NAME}");
}

TEST(Messages, ScriptErrorsAndSmartNames) {
    EXPECT_STREQ(getScriptError(0), "Recursive comments not supported. Ignored.\n");
    EXPECT_STREQ(getScriptError(26), "Division by zero.\n");
    // The doubled percent signs are part of the stored text, which is a printf format; the lookup
    // returns it unformatted.
    EXPECT_STREQ(getScriptError(63),
                 "Erase verify accuracy should be in range 0%% - 100%%. Given value is changed to "
                 "%d%%.\n");
    // Script error ids run from 0 to 70, so 71 is the first one past the end. Misses give an empty
    // text here, while an unknown attribute gets a readable name.
    EXPECT_STREQ(getScriptError(71), "");
    EXPECT_STREQ(getScriptError(-1), "");

    EXPECT_STREQ(getSmartAttrName(1), "Raw read error rate");
    EXPECT_STREQ(getSmartAttrName(194), "HDA temperature");
    EXPECT_STREQ(getSmartAttrName(250), "Read error retry rate");
    EXPECT_STREQ(getSmartAttrName(13), "Soft read error rate");
    EXPECT_STREQ(getSmartAttrName(201), "Soft read error rate");
    EXPECT_STREQ(getSmartAttrName(191), getSmartAttrName(221));
    EXPECT_STREQ(getSmartAttrName(0), "Unknown attribute");
    EXPECT_STREQ(getSmartAttrName(251), "Unknown attribute");
}

TEST(Messages, DosMenu) {
    // The text of a menu row can be the marker value 2 instead of an address. It has to be
    // compared as a pointer, since EXPECT_STREQ would read memory at address 2.
    EXPECT_EQ(getDosMenuItemText(10), reinterpret_cast<const char*>(2));
    EXPECT_EQ(getDosMenuItemText(180), nullptr);
    EXPECT_STREQ(getDosMenuItemText(0), "&General");
    EXPECT_EQ(getDosMenuItemID(0), 10);
    EXPECT_EQ(getDosMenuItemID(181), -1);
    // Items are addressed by row, and this call turns an id into its row: id 0 sits in row 10, id
    // 210 in row 20. An unknown id gives 0xFFFFFFFF.
    EXPECT_EQ(getDosMenuItemByID(0), 10u);
    EXPECT_EQ(getDosMenuItemByID(210), 20u);
    EXPECT_EQ(getDosMenuItemByID(999), 0xFFFFFFFFu);
    EXPECT_STREQ(getDosMenuItemText(getDosMenuItemByID(16)), "Settings...\tF4");
    EXPECT_STREQ(getDosMenuItemText(getDosMenuItemByID(22)), "Disk Map on Top\tCtrl-PgUp");
    // Past the table: answered, not read beyond it.
    EXPECT_EQ(getDosMenuItemText(5000), nullptr);

    // Every menu group ends with an end-of-menu row before the table's end.
    int titles = 0;
    // Rows 0 to 9 are counted and the marker in row 10 ends the loop. A null text does not end it,
    // and null is also what rows past the table give.
    for (uint32_t i = 0; getDosMenuItemText(i) != reinterpret_cast<const char*>(2); ++i) {
        ++titles;
    }
    EXPECT_EQ(titles, 10);
}

}  // namespace
