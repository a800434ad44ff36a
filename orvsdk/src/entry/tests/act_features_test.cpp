// The act catalogue: its contents and feature words, the settings text it
// loads and saves, and the process-wide object.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "entry/act_features.h"

namespace {

// Checks the catalogue through lookups by code and by index, and through the text that carries its
// overrides from one run to the next. An act's 32-bit word has a high half that setFeatures leaves
// alone and a low half that can be overridden; only low halves that differ from the default are
// saved, as "code:value," pairs. Most tests build a catalogue of their own, so changes in one do
// not reach another, while the last works on the shared object and frees it before and after.
// Saved releases the text with free, since the caller owns what saveToString returns.
std::string Saved(ActsFeaturesImpl& catalogue) {
    char* text = catalogue.saveToString();
    EXPECT_NE(text, nullptr);
    std::string s = text != nullptr ? text : "";
    std::free(text);
    return s;
}

TEST(ActFeatures, StartWordsByFamily) {
    ActsFeaturesImpl catalogue;
    struct Case {
        int code;
        uint32_t features;
    };
    // Bit 0 is the mail-logged flag: acts 1 and 544 share the high half 0x4, and only act 1 has
    // the bit set.
    const Case cases[] = {
        {1, 0x40001},   {181, 0x40001}, {544, 0x40000}, {11, 0x40000},  {273, 0xC0001},
        {770, 0xC0001}, {318, 0xC0000}, {547, 0xC0000}, {312, 0xA0000}, {262, 0x10000},
        {298, 0x10000}, {17, 0x20000},  {536, 0x20000}, {840, 0x40001}, {848, 0x20000},
    };
    for (const Case& c : cases) {
        ActFeaturesImpl* item = catalogue.item(c.code);
        ASSERT_NE(item, nullptr) << c.code;
        EXPECT_EQ(item->features(), c.features) << c.code;
        EXPECT_EQ(item->defaultFeatures(), c.features) << c.code;
    }
    EXPECT_TRUE(catalogue.item(262)->isVirtual());
    EXPECT_TRUE(catalogue.item(17)->isInformational());
    EXPECT_TRUE(catalogue.item(1)->isMailLogged());
    EXPECT_FALSE(catalogue.item(544)->isMailLogged());
}

TEST(ActFeatures, ContentsAndLookups) {
    ActsFeaturesImpl catalogue;
    EXPECT_EQ(catalogue.size(), 512u);
    // The placeholder and the engine's 162 acts, in the catalogue's order.
    EXPECT_EQ(catalogue.count(), 163u);
    EXPECT_EQ(catalogue.getByIndex(0)->code(), -1);
    EXPECT_STREQ(catalogue.getByIndex(0)->name(), "");
    EXPECT_EQ(catalogue.getByIndex(1)->code(), 382);
    EXPECT_STREQ(catalogue.getByIndex(1)->name(), "buildPcHandle");
    EXPECT_EQ(catalogue.getByIndex(162)->code(), 872);
    EXPECT_EQ(catalogue.getByIndex(163), nullptr);
    EXPECT_STREQ(catalogue.item(145)->name(), "deletPartition");
    // For an unknown code the index operator falls back to the placeholder, so its result can be
    // dereferenced, while item answers null and must be checked.
    EXPECT_EQ(catalogue[999]->code(), -1);
    EXPECT_EQ(catalogue.item(999), nullptr);
    EXPECT_EQ(catalogue[174]->code(), 174);

    // Only the low half of a word changes.
    ActFeatures* apply = catalogue[262];
    // The high half 0x1 stays and the low half becomes 0xFFFF, which gives 0x1FFFF; the default
    // word is kept apart and does not move.
    apply->setFeatures(0xFFFFFFFF);
    EXPECT_EQ(apply->features(), 0x1FFFFu);
    EXPECT_EQ(apply->defaultFeatures(), 0x10000u);
}

TEST(ActFeatures, DescriptionsAndCapacity) {
    ActsFeaturesImpl catalogue;
    std::string copy = catalogue.item(1)->description();
    EXPECT_FALSE(copy.empty());
    EXPECT_EQ(copy.find("name unknown"), std::string::npos);
    catalogue.add(2047, "later", 0);
    EXPECT_STREQ(catalogue.item(2047)->description(), "actcode 7ff (name unknown)");
    // Code 3000 is added again and again, and each duplicate takes a slot; if duplicates were
    // merged, this loop would not end.
    while (catalogue.count() < catalogue.size()) {
        catalogue.add(3000, "filler", 0);
    }
    // With all 512 slots taken, a further add is dropped without an error.
    catalogue.add(4000, "one too many", 0);
    EXPECT_EQ(catalogue.count(), 512u);
    EXPECT_EQ(catalogue.item(4000), nullptr);
}

TEST(ActFeatures, LoadAndSaveTexts) {
    struct Case {
        const char* load;
        const char* saved;
    };
    // An unknown code is skipped and later pairs still load, but a pair that does not parse ends
    // the load: "1:0,,145:0" keeps only act 1. A single character after the value is passed over
    // whatever it is, so "1:x145:0" reads 0 for act 1 and goes on at 145.
    const Case cases[] = {
        {"", ""},
        {"1:0,145:0", "1:0,145:0,"},
        {"262:1", "262:1,"},
        {"999:1,1:0", "1:0,"},
        {"1 : 0", ""},
        {" \t1:0", "1:0,"},
        {"145:65536", "145:0,"},  // cut to the low 16 bits
        {"1:65537", ""},          // the low half equals the default
        {"1:x145:0", "1:0,145:0,"},
        {"1:", ""},
        {"1:0,,145:0", "1:0,"},
        {"1:0;145:0", "1:0,145:0,"},
        {"x1:0", ""},
        {"99999999999999999999:0,1:0", "1:0,"},
    };
    for (const Case& c : cases) {
        ActsFeaturesImpl catalogue;
        catalogue.loadFromString(c.load);
        EXPECT_EQ(Saved(catalogue), c.saved) << '"' << c.load << '"';
    }
    ActsFeaturesImpl catalogue;
    catalogue.loadFromString("1:0,145:0");
    EXPECT_FALSE(catalogue.item(1)->isMailLogged());
    EXPECT_EQ(catalogue.item(1)->features(), 0x40000u);
    // A load adds to the overrides already there, and a null text changes nothing, so all three
    // are saved at the end.
    catalogue.loadFromString("262:1");
    EXPECT_EQ(catalogue.item(262)->features(), 0x10001u);
    EXPECT_TRUE(catalogue.item(262)->isVirtual());
    catalogue.loadFromString(nullptr);
    EXPECT_EQ(Saved(catalogue), "1:0,145:0,262:1,");
}

// A saved text longer than the first pairs loads whole: no override is lost
// between a save and the next start.
TEST(ActFeatures, LongTextsLoadWhole) {
    ActsFeaturesImpl saving;
    // Index 0 is the placeholder, which is no act to override.
    for (uint32_t i = 1; i < saving.count(); ++i) {
        ActFeatures* item = saving.getByIndex(i);
        // Flipping bit 0 makes each low half differ from its default, so every act gets a pair in
        // the text.
        item->setFeatures(item->features() ^ 1);
    }
    const std::string text = Saved(saving);
    ASSERT_GT(text.size(), 900u);
    ActsFeaturesImpl loading;
    loading.loadFromString(text.c_str());
    EXPECT_EQ(Saved(loading), text);
    // Act 872 is last in the catalogue, so its flipped bit shows that the end of the text was
    // read.
    EXPECT_EQ(loading.item(872)->features(), 0x20001u);
}

TEST(ActFeatures, ProcessWideCatalogue) {
    // The object outlives a single test, so it is dropped first to start from none.
    freeActsFeatures();
    // With true the call only looks and answers null when nothing is built; with false it builds
    // on first use.
    EXPECT_EQ(getActsFeatures(true), nullptr);
    ActsFeaturesImpl* built = getActsFeatures(false);
    ASSERT_NE(built, nullptr);
    EXPECT_EQ(getActsFeatures(true), built);
    EXPECT_EQ(getActsFeatures(false), built);
    freeActsFeatures();
    EXPECT_EQ(getActsFeatures(true), nullptr);
}

}  // namespace
