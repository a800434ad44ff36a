/*
 * Exercises makeLinkedText and the view that shows its result. linkRuns flattens an attributed
 * string into plain text, so a wrong split, link or replacement shows up in a single comparison,
 * while the other attributes are read at chosen indexes. The product name is checked through a
 * separate program, whose printed runs are compared as a whole. The last test recolours a linked
 * text in a FocuslessTextView, then draws two empty views to images and counts pixels to tell
 * whether a caret is there.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <memory>

#include "app/ui/focusless_text_view.h"
#include "app/ui/linked_text.h"
#include "appkit/ns_font.h"
#include "views_kit.h"

namespace app {
namespace {

using plat::NSAttributes;
using plat::NSMakeRect;

const plat::NSColor kGrey = plat::NSColor::colorWithRed(0.3, 0.3, 0.3, 1);

// "text|link" per run, a run without a link shown as "text".
std::string linkRuns(const plat::NSAttributedString& s) {
    std::string out;
    s.enumerateAttributes(
        plat::NSMakeRange(0, s.length()), [&](const NSAttributes& a, plat::NSRange r) {
            // Testing the output rather than a counter keeps the slash off the first run, and a
            // string without runs gives an empty result.
            if (!out.empty())
                out += "/";
            // Ranges count the QString's UTF-16 units, so the piece is cut out before the
            // conversion to UTF-8; cutting the converted text would go wrong after a non-ASCII
            // character.
            out += s.string().mid(qsizetype(r.location), qsizetype(r.length)).toStdString();
            if (a.contains(plat::NSLinkAttributeName))
                out += "|" + a.value(plat::NSLinkAttributeName).toUrl().toString().toStdString();
        });
    return out;
}

TEST(MakeLinkedText, PlaceholdersAndTheProductName) {
    struct Case {
        const char* name;
        std::string templateText;
        std::map<std::string, AttributedLink> links;
        std::string expected;
    };
    // In "name before links" the link's own text keeps PRODUCT_NAME: the name is replaced in the
    // template, not in what a link puts in. In "two links" the map yields HERE_URL before
    // LEARN_MORE, the reverse of their order in the text, so the result must not depend on which
    // is replaced first.
    const Case cases[] = {
        {"plain", "No links here.", {}, "No links here."},
        {"first occurrence only",
         "See HERE and HERE.",
         {{"HERE", {"the page", "https://example.com/a"}}},
         "See /the page|https://example.com/a/ and HERE."},
        {"missing placeholder",
         "Nothing to replace.",
         {{"LEARN_MORE", {"Learn more", "https://example.com/l"}}},
         "Nothing to replace."},
        {"name before links",
         "PRODUCT_NAME needs LEARN_MORE",
         {{"LEARN_MORE", {"PRODUCT_NAME help", "https://example.com/h"}}},
         "ProductName needs /PRODUCT_NAME help|https://example.com/h"},
        {"two links",
         "A LEARN_MORE B HERE_URL",
         {{"HERE_URL", {"here", "https://example.com/2"}},
          {"LEARN_MORE", {"more", "https://example.com/1"}}},
         "A /more|https://example.com/1/ B /here|https://example.com/2"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        plat::NSMutableAttributedString text = makeLinkedText(c.templateText, c.links, kGrey);
        EXPECT_EQ(linkRuns(text), c.expected);
    }
}

TEST(MakeLinkedText, BaseAttributesAndBareLinks) {
    plat::NSMutableAttributedString text =
        makeLinkedText("Read LINK now.", {{"LINK", {"this", "https://example.com/x"}}}, kGrey);
    NSAttributes base = text.attributesAtIndex(0);
    EXPECT_EQ(base.value(plat::NSForegroundColorAttributeName).value<plat::NSColor>(), kGrey);
    QFont font = base.value(plat::NSFontAttributeName).value<QFont>();
    EXPECT_EQ(plat::NSFontPointSize(font), 13);
    auto style = base.value(plat::NSParagraphStyleAttributeName).value<plat::NSParagraphStyle>();
    EXPECT_EQ(style.paragraphSpacingBefore, 5);

    // "Read LINK now." has become "Read this now.", so the link covers indexes 5 to 8 and 9 is the
    // space behind it. A colour or paragraph style carried over from the base would make the count
    // larger than two.
    NSAttributes link = text.attributesAtIndex(5);
    EXPECT_EQ(link.size(), 2) << "exactly the font and the link";
    EXPECT_EQ(link.value(plat::NSFontAttributeName).value<QFont>(), font);
    EXPECT_EQ(link.value(plat::NSLinkAttributeName).toUrl(), QUrl("https://example.com/x"));
    EXPECT_EQ(text.attributesAtIndex(9), base) << "the words after the link";
}

// The product's name comes from the main bundle's catalogue; a key the
// catalogue leaves untranslated shows as it stands.
TEST(MakeLinkedText, ProductNameFromTheMainBundle) {
    // The macro has to be a string literal, as it is joined with the quotes around it; those keep
    // a path with spaces in one piece for the shell. The pointer closes the pipe on every way out,
    // and a null from popen never reaches pclose.
    std::unique_ptr<FILE, int (*)(FILE*)> pipe(popen("'" VIEWS_LINKED_TEXT_PROBE "'", "r"), pclose);
    ASSERT_TRUE(pipe);
    std::string out;
    char buffer[256];
    while (size_t n = fread(buffer, 1, sizeof buffer, pipe.get()))
        out.append(buffer, n);
    EXPECT_EQ(out,
              "Learn more about Larkspan X: Larkspan X needs \n"
              "PRODUCT_NAME help|https://example.com/help\n"
              ".\n");
}

TEST(FocuslessTextView, ColourChangesKeepLinksAndNoCaretIsDrawn) {
    auto* view = new FocuslessTextView(NSMakeRect(0, 0, 200, 40));
    view->setAttributedString(
        makeLinkedText("Go LINK.", {{"LINK", {"there", "https://example.com/t"}}}, kGrey));
    const plat::NSColor red = plat::NSColor::colorWithRed(1, 0, 0, 1);
    view->applyTextColor(red);
    const auto& text = view->textStorage();
    EXPECT_EQ(text.attributeAtIndex(plat::NSForegroundColorAttributeName, 0).value<plat::NSColor>(),
              red);
    // "Go LINK." reads "Go there." by now, so index 4 lies inside the link. That run starts
    // without a colour of its own and must gain one while keeping its link and font.
    EXPECT_EQ(text.attributeAtIndex(plat::NSForegroundColorAttributeName, 4).value<plat::NSColor>(),
              red);
    EXPECT_EQ(text.attributeAtIndex(plat::NSLinkAttributeName, 4).toUrl(),
              QUrl("https://example.com/t"));
    EXPECT_TRUE(text.attributeAtIndex(plat::NSFontAttributeName, 4).isValid());

    // Editable and focused, a plain text view shows a caret; this one none.
    auto* plain = new plat::NSTextView(NSMakeRect(0, 0, 60, 30));
    auto* focusless = new FocuslessTextView(NSMakeRect(0, 0, 60, 30));
    // The cast gives both list elements the same type, without which the loop's list cannot be
    // deduced.
    for (plat::NSTextView* v : {plain, static_cast<plat::NSTextView*>(focusless)}) {
        v->setString("");
        v->setEditable(true);
    }
    // Each view gets its own window, since a window has one first responder and both views must
    // hold that place at once.
    testing::Shown a(plain), b(focusless);
    a.window->makeFirstResponder(plain);
    b.window->makeFirstResponder(focusless);
    // Counts pixels that are not exactly white. With the text empty, a caret is what remains to be
    // counted.
    auto ink = [](const QImage& image) {
        int n = 0;
        for (int y = 0; y < image.height(); ++y)
            for (int x = 0; x < image.width(); ++x)
                if (image.pixelColor(x, y) != QColor(Qt::white))
                    ++n;
        return n;
    };
    // The plain view is the control: unless its caret is seen, a count of zero for the other view
    // would prove nothing.
    EXPECT_GT(ink(testing::grab(*plain)), 0);
    EXPECT_EQ(ink(testing::grab(*focusless)), 0);
    delete view;
}

}  // namespace
}  // namespace app
