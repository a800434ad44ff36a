// The pooled list: pools per element type, node reuse, the list operations
// the directory relies on.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "arcdir_test_support.h"

namespace {

using namespace arcdir_test;

template <class T>
std::vector<std::string> Texts(const list<T>& l) {
    std::vector<std::string> out;
    for (const auto& f : l) {
        out.push_back(f.asString());
    }
    return out;
}

class ArcdirList : public ListsFixture {};

TEST_F(ArcdirList, PoolsLiveWhileAListOfTheTypeLives) {
    EXPECT_EQ(list<CTableField>::node_size(), 528u);
    EXPECT_EQ(list<CTableRow>::node_size(), 9240u);
    EXPECT_EQ(list<CTableField>::buffer_size(), 7u);
    EXPECT_EQ(list<CTableRow>::buffer_size(), 1u);
    EXPECT_EQ(list<ARC_GUID>::buffer_size(), 170u);
    {
        FieldList one;
        EXPECT_EQ(list<CTableField>::pools_allocated(), 1u) << "the sentinel takes a node";
    }
    EXPECT_EQ(list<CTableField>::pools_allocated(), 0u);
    {
        FieldList eight;
        for (int i = 0; i < 8; ++i) {
            eight << CTableField(Description, std::to_string(i).c_str());
        }
        EXPECT_EQ(list<CTableField>::pools_allocated(), 2u);
        // A node given back is what the next insert of any list takes.
        eight.pop_front();
        FieldList other;
        EXPECT_EQ(list<CTableField>::pools_allocated(), 2u);
        // 14 nodes: 9 were handed out, one came back and went to the new
        // sentinel; five more fit before a third pool.
        for (int i = 0; i < 5; ++i) {
            other << CTableField(Description, "x");
        }
        EXPECT_EQ(list<CTableField>::pools_allocated(), 2u);
        other << CTableField(Description, "z");
        EXPECT_EQ(list<CTableField>::pools_allocated(), 3u);
    }
    EXPECT_EQ(list<CTableField>::pools_allocated(), 0u);
}

TEST_F(ArcdirList, UniqueCopyAssignAndTransfer) {
    FieldList l;
    for (const char* t : {"A", "a", "B", "A"}) {
        l << CTableField(Description, t);
    }
    l.unique();
    EXPECT_EQ(Texts(l), (std::vector<std::string>{"A", "B", "A"}));

    FieldList copy(l);
    EXPECT_EQ(Texts(copy), Texts(l));
    FieldList longer;
    for (const char* t : {"1", "2", "3", "4"}) {
        longer << CTableField(Description, t);
    }
    longer = l;
    EXPECT_EQ(Texts(longer), Texts(l));
    FieldList shorter(CTableField(Description, "only"));
    shorter = longer;
    EXPECT_EQ(Texts(shorter), Texts(l));

    FieldList to;
    to.transfer(to.end(), l, l.begin(), l.end());
    EXPECT_TRUE(l.empty());
    EXPECT_EQ(to.size(), 3u);
    EXPECT_EQ(Texts(to), (std::vector<std::string>{"A", "B", "A"}));
    to.erase(to.begin());
    to.pop_back();
    EXPECT_EQ(Texts(to), (std::vector<std::string>{"B"}));
}

TEST_F(ArcdirList, ACopyInANewNodeChecksTheColumn) {
    CTableField plain(Size, "12");
    FieldList l;
    l << plain;
    CTableField raw(Size);
    raw = plain;  // a plain copy keeps the text
    EXPECT_STREQ(raw.asString(), "12");
    EXPECT_STREQ(l.front().asString(), "12");
}

}  // namespace
