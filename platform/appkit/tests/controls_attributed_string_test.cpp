#include <gtest/gtest.h>

#include <stdexcept>
#include "appkit/ns_attributed_string.h"

using namespace plat;

namespace {

// "name=value" per run, joined by "|": the run structure as one string.
std::string runs(const NSAttributedString& s) {
    std::string out;
    s.enumerateAttributes(NSMakeRange(0, s.length()), [&](const NSAttributes& a, NSRange r) {
        if (!out.empty())
            out += "|";
        out += s.string().mid(qsizetype(r.location), qsizetype(r.length)).toStdString() + ":";
        for (auto it = a.begin(); it != a.end(); ++it)
            out += it.key().toStdString() + "=" + it.value().toString().toStdString() + ";";
    });
    return out;
}

}  // namespace

TEST(AttributedString, EditsKeepRunsSplitAndMerged) {
    NSMutableAttributedString s(QStringLiteral("hello world"), {{"k", 1}});
    s.addAttribute("b", true, NSMakeRange(6, 5));
    EXPECT_EQ(runs(s), "hello :k=1;|world:b=true;k=1;");

    NSRange eff;
    EXPECT_EQ(s.attributesAtIndex(7, &eff).value("b").toBool(), true);
    EXPECT_EQ(eff, NSMakeRange(6, 5));
    // One key's range spans runs that differ in other keys.
    EXPECT_EQ(s.attributeAtIndex("k", 2, &eff).toInt(), 1);
    EXPECT_EQ(eff, NSMakeRange(0, 11));

    // Removing the only difference merges the runs again.
    s.removeAttribute("b", NSMakeRange(0, 11));
    EXPECT_EQ(s, NSAttributedString(QStringLiteral("hello world"), {{"k", 1}}));

    // A plain replacement inherits the first replaced character's attributes.
    s.addAttribute("b", true, NSMakeRange(6, 5));
    s.replaceCharactersInRange(NSMakeRange(6, 5), QStringLiteral("there"));
    EXPECT_EQ(runs(s), "hello :k=1;|there:b=true;k=1;");
    // An insertion at the end takes the last character's.
    s.replaceCharactersInRange(NSMakeRange(11, 0), QStringLiteral("!"));
    EXPECT_EQ(runs(s), "hello :k=1;|there!:b=true;k=1;");
}

TEST(AttributedString, AttributedReplacementCarriesOnlyItsOwnAttributes) {
    NSMutableAttributedString s(QStringLiteral("see LINK here"), {{"color", "red"}, {"font", "f"}});
    s.replaceCharactersInRange(NSMakeRange(4, 4),
                               NSAttributedString(QStringLiteral("the page"), {{"link", "u"}}));
    EXPECT_EQ(runs(s), "see :color=red;font=f;|the page:link=u;| here:color=red;font=f;");
    EXPECT_EQ(s.string(), "see the page here");

    // Replacing a string with (a copy of) itself.
    s.replaceCharactersInRange(NSMakeRange(0, s.length()), s);
    EXPECT_EQ(s.string(), "see the page here");

    NSAttributedString sub = s.attributedSubstringFromRange(NSMakeRange(2, 4));
    EXPECT_EQ(runs(sub), "e :color=red;font=f;|th:link=u;");
}

TEST(AttributedString, SurrogatePairsCountAsTwoUnits) {
    NSMutableAttributedString s(
        QString::fromUtf8("a\xF0\x9F\x98\x80"
                          "b"));
    EXPECT_EQ(s.length(), 4u);
    s.addAttribute("x", 1, NSMakeRange(1, 2));
    EXPECT_EQ(s.attributeAtIndex("x", 2).toInt(), 1);
    EXPECT_FALSE(s.attributeAtIndex("x", 3).isValid());
}

TEST(AttributedString, RangesOutsideTheTextAreRefused) {
    NSMutableAttributedString s(QStringLiteral("abc"));
    EXPECT_THROW(s.addAttribute("x", 1, NSMakeRange(2, 2)), std::out_of_range);
    EXPECT_THROW(s.replaceCharactersInRange(NSMakeRange(4, 0), QStringLiteral("d")),
                 std::out_of_range);
    // A length that wraps around when added to the location.
    EXPECT_THROW(s.removeAttribute("x", NSMakeRange(1, NSNotFound)), std::out_of_range);
    EXPECT_THROW(s.attributesAtIndex(3), std::out_of_range);
    EXPECT_EQ(s.string(), "abc");
    NSMutableAttributedString empty;
    EXPECT_THROW(empty.attributesAtIndex(0), std::out_of_range);
    empty.appendAttributedString(s);
    EXPECT_EQ(empty, s);
}
