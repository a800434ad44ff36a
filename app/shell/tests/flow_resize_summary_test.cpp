// The resize summary: its lines in order, the highlighted ranges taken from
// the template (so volume names that look like placeholders or brackets
// show as they are), and its colours in both themes.
#include <gtest/gtest.h>

#include <QString>
#include <string>
#include <vector>

#include "app/shell/resize_summary.h"
#include "helper/state_blob.h"

namespace app {
namespace {

using plat::NSMakeRange;
using plat::NSRange;

// Builds the disk the way LkDisk takes it, from the bytes of a raw record. The left volume is the
// macOS side and the right one the Boot Camp side. Fields not set here stay zero because the
// record is value-initialised.
std::shared_ptr<LkDisk> Disk(const std::string& left, uint64_t leftSize, const std::string& right,
                             uint64_t rightSize) {
    lkDiskRecord r{};
    setField(r.leftName, left);
    setField(r.rightName, right);
    setField(r.leftBSDName, "disk0s2");
    setField(r.rightBSDName, "disk0s3");
    r.leftSize = leftSize;
    r.rightSize = rightSize;
    return std::make_shared<LkDisk>(reinterpret_cast<const uint8_t*>(&r));
}

// The ranges of the text whose foreground is `color`.
std::vector<NSRange> RangesIn(const plat::NSAttributedString& text, const plat::NSColor& color) {
    std::vector<NSRange> ranges;
    text.enumerateAttributes(NSMakeRange(0, text.length()),
                             [&](const plat::NSAttributes& a, NSRange range) {
                                 auto it = a.find(plat::NSForegroundColorAttributeName);
                                 // A run with no foreground colour at all has no entry to compare,
                                 // so the end test has to come first. Such a run is left out of
                                 // every colour's list, which the length sum in the summary test
                                 // relies on.
                                 if (it != a.end() && it->value<plat::NSColor>() == color) {
                                     ranges.push_back(range);
                                 }
                             });
    return ranges;
}

// The ranges of each of `parts`, searched in order from `from`.
std::vector<NSRange> Find(const QString& text, const std::vector<QString>& parts, qsizetype from) {
    std::vector<NSRange> ranges;
    for (const QString& part : parts) {
        // Each search starts after the part before it, so the ranges come out in text order and
        // the same words used twice would give two ranges. With "10.74 GB" then "110.74 GB", the
        // second search cannot land on the first match.
        const qsizetype at = text.indexOf(part, from);
        // A missing part records a failure but does not stop the loop. The position is then -1, so
        // the ranges built from there on mean nothing and the first failure is the one to read.
        EXPECT_GE(at, 0) << part.toStdString();
        ranges.push_back(NSMakeRange(static_cast<size_t>(at), static_cast<size_t>(part.size())));
        from = at + part.size();
    }
    return ranges;
}

// The LL on the first factor makes the whole product 64-bit. Multiples such as 10 * kGiB would
// overflow a 32-bit int.
constexpr int64_t kGiB = 1024LL * 1024 * 1024;

// The delta is in bytes and signed from the macOS side: a negative one shrinks the left volume and
// grows the right by the same amount. The two lines are given in display order, so the grown
// volume is in the first line just when delta is above zero.
struct SummaryCase {
    const char* what;
    std::string left;
    std::string right;
    int64_t delta;
    const char* firstLine;
    const char* secondLine;
    std::vector<QString> highlighted;  // in the increase line, in order
};

class ResizeSummaryTest : public ::testing::TestWithParam<SummaryCase> {};

TEST_P(ResizeSummaryTest, LinesInOrderWithTheGrownVolumeHighlighted) {
    const SummaryCase& c = GetParam();
    auto disk = Disk(c.left, 200'000'000'000ULL, c.right, 100'000'000'000ULL);
    const plat::NSMutableAttributedString summary =
        resizeSummary(*disk, c.delta, InterfaceTheme::light());
    // The two-argument form of arg fills both places in one pass, so text that comes in through
    // the first line is not searched again for %2.
    const QString expected =
        QString("And here are the results:\n%1\n%2")
            .arg(QString::fromStdString(c.firstLine), QString::fromStdString(c.secondLine));
    EXPECT_EQ(summary.string().toStdString(), expected.toStdString());

    // The increase line is the first for a grown macOS side, else the second.
    const QString increaseLine = QString::fromStdString(c.delta > 0 ? c.firstLine : c.secondLine);
    const qsizetype lineStart = summary.string().indexOf(increaseLine);
    // Stops here if the line is missing, since -1 would be used below as the place to start
    // searching. The start matters: in the first case "10.74 GB" also stands in the decrease line,
    // and a search from the beginning of the summary would find that one.
    ASSERT_GE(lineStart, 0);
    EXPECT_EQ(RangesIn(summary, resizeSummaryHighlightColor()),
              Find(summary.string(), c.highlighted, lineStart));
    // Everything else is in the text colour, and the text is centred.
    size_t coloured = 0;
    for (const NSRange& r : RangesIn(summary, resizeSummaryTextColor(InterfaceTheme::light()))) {
        coloured += r.length;
    }
    size_t highlighted = 0;
    for (const QString& part : c.highlighted) {
        highlighted += static_cast<size_t>(part.size());
    }
    // The two sums count UTF-16 units, as the summary's length does. A character in a third
    // colour, or with no colour, belongs to neither sum and makes the total fall short.
    EXPECT_EQ(coloured + highlighted, summary.length());
    for (size_t i = 0; i < summary.length(); ++i) {
        const QVariant style = summary.attributeAtIndex(plat::NSParagraphStyleAttributeName, i);
        // Stops at the first position without a paragraph style, because value() on such a variant
        // would return a default style and hide what is missing. The index is printed to show
        // where.
        ASSERT_TRUE(style.canConvert<plat::NSParagraphStyle>()) << i;
        EXPECT_EQ(style.value<plat::NSParagraphStyle>().alignment, plat::NSTextAlignment::center);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ResizeSummaryTest,
    ::testing::Values(
        SummaryCase{"shrunk macOS side by 10 GiB",
                    "Macintosh HD",
                    "BOOTCAMP",
                    -10 * kGiB,
                    "Your Macintosh HD volume is decreased by 10.74 GB and now became 189.26 GB",
                    "Your BOOTCAMP volume is increased by 10.74 GB and now became 110.74 GB",
                    {"increased", "10.74 GB", "110.74 GB"}},
        SummaryCase{"no change: macOS reported as decreased by zero",
                    "Macintosh HD",
                    "BOOTCAMP",
                    0,
                    "Your Macintosh HD volume is decreased by Zero bytes and now became 200 GB",
                    "Your BOOTCAMP volume is increased by Zero bytes and now became 100 GB",
                    {"increased", "Zero bytes", "100 GB"}},
        SummaryCase{"grown macOS side comes first",
                    "Macintosh HD",
                    "BOOTCAMP",
                    5'000'000'000,
                    "Your Macintosh HD volume is increased by 5 GB and now became 205 GB",
                    "Your BOOTCAMP volume is decreased by 5 GB and now became 95 GB",
                    {"increased", "5 GB", "205 GB"}},
        // Names that look like placeholders or brackets stay as they are
        // and carry no highlight of their own.
        SummaryCase{"volumes named like placeholders",
                    "DELTA",
                    "VOL_SIZE",
                    -1'000'000'000,
                    "Your DELTA volume is decreased by 1 GB and now became 199 GB",
                    "Your VOL_SIZE volume is increased by 1 GB and now became 101 GB",
                    {"increased", "1 GB", "101 GB"}},
        SummaryCase{"volume named with brackets",
                    "Macintosh HD",
                    "[x]",
                    -1'000'000'000,
                    "Your Macintosh HD volume is decreased by 1 GB and now became 199 GB",
                    "Your [x] volume is increased by 1 GB and now became 101 GB",
                    {"increased", "1 GB", "101 GB"}},
        SummaryCase{"grown volume named with brackets",
                    "[VOL_NAME]",
                    "BOOTCAMP",
                    2'000'000'000,
                    "Your [VOL_NAME] volume is increased by 2 GB and now became 202 GB",
                    "Your BOOTCAMP volume is decreased by 2 GB and now became 98 GB",
                    {"increased", "2 GB", "202 GB"}},
        SummaryCase{"names outside the 8-bit range",
                    "Système ✓",
                    "Ｗｉｎ😀",
                    -1'000'000'000,
                    "Your Système ✓ volume is decreased by 1 GB and now became 199 GB",
                    "Your Ｗｉｎ😀 volume is increased by 1 GB and now became 101 GB",
                    {"increased", "1 GB", "101 GB"}}),
    [](const ::testing::TestParamInfo<SummaryCase>& info) {
        // Test names may not hold spaces or punctuation, which the descriptions do, so the index
        // is used: case3 is the pair of volumes named like placeholders.
        return "case" + std::to_string(info.index);
    });

TEST(ResizeSummaryColours, TextColourFollowsTheThemeHighlightStays) {
    auto disk = Disk("Macintosh HD", 200'000'000'000ULL, "BOOTCAMP", 100'000'000'000ULL);
    const plat::NSColor blueGrey =
        plat::NSColor::colorWithCalibratedRed(0.258824, 0.313725, 0.364706, 1.0);
    const plat::NSColor highlight =
        plat::NSColor::colorWithCalibratedRed(0.27059, 0.75686, 0.63137, 1.0);
    EXPECT_EQ(resizeSummaryTextColor(InterfaceTheme::light()), blueGrey);
    EXPECT_EQ(resizeSummaryTextColor(InterfaceTheme::dark()), plat::NSColor::whiteColor());
    EXPECT_EQ(resizeSummaryHighlightColor(), highlight);

    const auto light = resizeSummary(*disk, -kGiB, InterfaceTheme::light());
    const auto dark = resizeSummary(*disk, -kGiB, InterfaceTheme::dark());
    EXPECT_EQ(light.string(), dark.string());
    // The title's first character, and the highlights, in each theme.
    EXPECT_EQ(
        light.attributeAtIndex(plat::NSForegroundColorAttributeName, 0).value<plat::NSColor>(),
        blueGrey);
    EXPECT_EQ(dark.attributeAtIndex(plat::NSForegroundColorAttributeName, 0).value<plat::NSColor>(),
              plat::NSColor::whiteColor());
    EXPECT_EQ(RangesIn(light, highlight), RangesIn(dark, highlight));
    // The comparison above would also hold for two empty lists. Three stands for the word
    // "increased", the change and the new size.
    EXPECT_EQ(RangesIn(light, highlight).size(), 3u);
}

// With brackets true, a pair of square brackets marks a highlight and is dropped from the text;
// with false, brackets are ordinary characters. The highlights are ranges in the filled text, not
// in the template.
struct TemplateCase {
    const char* what;
    const char* templateText;
    bool brackets;
    const char* text;
    std::vector<NSRange> highlights;
};

class SummaryTemplateTest : public ::testing::TestWithParam<TemplateCase> {};

// The values are chosen to look like template syntax: the name has brackets round a placeholder
// and the size is itself a placeholder. A second pass over the result would replace or strip them,
// so the expected texts hold only if each value is put in once and left alone.
TEST_P(SummaryTemplateTest, OnePassOverTheTemplate) {
    const TemplateCase& c = GetParam();
    const ResizeSummaryLine line =
        fillResizeSummaryTemplate(QString::fromUtf8(c.templateText), QStringLiteral("[DELTA]"),
                                  QStringLiteral("5 GB"), QStringLiteral("VOL_NAME"), c.brackets);
    EXPECT_EQ(line.text.toStdString(), c.text);
    EXPECT_EQ(line.highlights, c.highlights);
}

// Bracketed placeholders, traced: "[DELTA]" fills 0 to 6, " by " takes four units, "5 GB" starts
// at 11, " to " takes four more and the size starts at 19. In "[a[b]c]" the first opening bracket
// pairs with the first closing one, so "a[b" is highlighted and "c]" stays as text. Empty brackets
// still give a range, of length zero.
INSTANTIATE_TEST_SUITE_P(
    Cases, SummaryTemplateTest,
    ::testing::Values(
        // The values are "[DELTA]" (name), "5 GB" (change), "VOL_NAME" (size).
        TemplateCase{
            "every placeholder", "VOL_NAME DELTA VOL_SIZE", true, "[DELTA] 5 GB VOL_NAME", {}},
        TemplateCase{"bracketed placeholders",
                     "[VOL_NAME] by [DELTA] to [VOL_SIZE]",
                     true,
                     "[DELTA] by 5 GB to VOL_NAME",
                     {NSMakeRange(0, 7), NSMakeRange(11, 4), NSMakeRange(19, 8)}},
        TemplateCase{"brackets kept without highlighting",
                     "[VOL_NAME] by [DELTA]",
                     false,
                     "[[DELTA]] by [5 GB]",
                     {}},
        TemplateCase{"a placeholder missing",
                     "Your VOL_NAME grew by [DELTA]",
                     true,
                     "Your [DELTA] grew by 5 GB",
                     {NSMakeRange(21, 4)}},
        TemplateCase{"no brackets: no highlight",
                     "Your VOL_NAME grew by DELTA",
                     true,
                     "Your [DELTA] grew by 5 GB",
                     {}},
        TemplateCase{"unclosed bracket stays", "a [DELTA", true, "a [5 GB", {}},
        TemplateCase{
            "no bracket across lines", "a [b\nc] [d]", true, "a [b\nc] d", {NSMakeRange(8, 1)}},
        TemplateCase{"shortest bracketed part", "[a[b]c]", true, "a[bc]", {NSMakeRange(0, 3)}},
        TemplateCase{"empty brackets", "x[]y", true, "xy", {NSMakeRange(1, 0)}},
        TemplateCase{"placeholder split by a bracket is none",
                     "VOL_[NAME]",
                     true,
                     "VOL_NAME",
                     {NSMakeRange(4, 4)}},
        TemplateCase{"empty template", "", true, "", {}}),
    [](const ::testing::TestParamInfo<TemplateCase>& info) {
        // The number is the position in the list above, counted from zero: case7 is the shortest
        // bracketed part.
        return "case" + std::to_string(info.index);
    });

}  // namespace
}  // namespace app
