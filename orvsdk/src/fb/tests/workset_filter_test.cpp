// Constraint lines: their three parts, how the parts pair with the paths,
// and the filter's cursor.
#include <gtest/gtest.h>

#include "fb/fb_bag.h"
#include "fb/fb_filter.h"

using FB::CFBFilter;
using FB::CSmartPtr;
using FB::IPropertyBag;
using FB::String;
using FB::StringList;
using FB::Variant;

namespace {

CSmartPtr<IPropertyBag> BagWith(const StringList& lines) {
    CSmartPtr<IPropertyBag> bag;
    EXPECT_EQ(FB::CreatePropertyBag(&bag), 0u);
    bag->Write(FB::FB_PROPERTY_WORKINGSET_CONSTRAINTS, Variant(lines));
    return bag;
}

struct Constraint {
    std::string path, include, exclude;
    bool operator==(const Constraint& o) const {
        return path == o.path && include == o.include && exclude == o.exclude;
    }
};

std::ostream& operator<<(std::ostream& out, const Constraint& c) {
    return out << "{" << c.path << " | " << c.include << " | " << c.exclude << "}";
}

std::vector<Constraint> Drain(CFBFilter& filter) {
    std::vector<Constraint> out;
    String path, include, exclude;
    while (filter.GetNextConstraint(path, include, exclude)) {
        out.push_back({path, include, exclude});
    }
    return out;
}

}  // namespace

TEST(WorksetFilter, LinePartsTable) {
    struct Case {
        const char* line;
        Constraint expected;
        size_t includes, excludes;  // entries the line adds to each list
    } cases[] = {
        {"C:/Data/<I>*.doc;reports/*.xls</I><E>*.tmp</E>",
         {"C:/Data/", "*.doc;reports/*.xls", "*.tmp"},
         1,
         1},
        {"C:/x/<E>*.bak</E>", {"C:/x/", "", "*.bak"}, 0, 1},
        {"  /srv/www/  ", {"/srv/www/", "", ""}, 0, 0},
        {"/a/<I></I>", {"/a/", "", ""}, 1, 0},
        {"/a/<I>  *.txt , *.h </I>", {"/a/", "*.txt , *.h", ""}, 1, 0},
        // A missing closing tag runs to the end of the line.
        {"/a/<I>*.txt", {"/a/", "*.txt", ""}, 1, 0},
        {"/a/<E>tmp/", {"/a/", "", "tmp/"}, 0, 1},
        // Tags in the other order: the path still ends at the first tag.
        {"/a/<E>*.o</E><I>*.c</I>", {"/a/", "*.c", "*.o"}, 1, 1},
        // Short lines have no tags.
        {" x", {"x", "", ""}, 0, 0},
        {"<I>*.txt</I>", {"", "*.txt", ""}, 1, 0},
    };
    for (const Case& c : cases) {
        CFBFilter filter;
        filter.internalParseConstraints(c.line);
        EXPECT_EQ(filter.Paths().size(), 1u) << c.line;
        EXPECT_EQ(filter.Includes().size(), c.includes) << c.line;
        EXPECT_EQ(filter.Excludes().size(), c.excludes) << c.line;
        EXPECT_EQ(Drain(filter), std::vector<Constraint>{c.expected}) << c.line;
    }
}

// The lists are separate, yet each path gets its own line's masks: a line
// without masks never borrows those of a later line.
TEST(WorksetFilter, MasksStayWithTheirLine) {
    CFBFilter filter;
    ASSERT_EQ(filter.ParseConstraints(
                  BagWith({"/a/", "/b/<I>*.txt</I>", "", "   ", "/c/<E>*.o</E>", "/d/"})),
              0u);
    EXPECT_FALSE(filter.ConstraintsIsEmpty());
    EXPECT_EQ(Drain(filter),
              (std::vector<Constraint>{
                  {"/a/", "", ""}, {"/b/", "*.txt", ""}, {"/c/", "", "*.o"}, {"/d/", "", ""}}));

    // A second parse appends; Reset rewinds.
    ASSERT_EQ(filter.ParseConstraints(BagWith({"/e/<I>x</I><E>y</E>"})), 0u);
    filter.ResetConstraints();
    const std::vector<Constraint> all = Drain(filter);
    ASSERT_EQ(all.size(), 5u);
    EXPECT_EQ(all.front(), (Constraint{"/a/", "", ""}));
    EXPECT_EQ(all.back(), (Constraint{"/e/", "x", "y"}));
}

TEST(WorksetFilter, EmptyBagsAndTheEndOfTheList) {
    CFBFilter filter;
    EXPECT_EQ(filter.ParseConstraints(nullptr), api::kFbInvalidPointer);
    CSmartPtr<IPropertyBag> bag;
    ASSERT_EQ(FB::CreatePropertyBag(&bag), 0u);
    EXPECT_EQ(filter.ParseConstraints(bag), 0u);
    EXPECT_TRUE(filter.ConstraintsIsEmpty());
    // Only blank lines: still no constraint.
    EXPECT_EQ(filter.ParseConstraints(BagWith({"", " \t"})), 0u);
    EXPECT_TRUE(filter.ConstraintsIsEmpty());

    // A single text instead of a list is one line.
    bag->Write(FB::FB_PROPERTY_WORKINGSET_CONSTRAINTS, Variant("/one/<I>*.c</I>"));
    ASSERT_EQ(filter.ParseConstraints(bag), 0u);
    String path = "keep-p", include = "keep-i", exclude = "keep-e";
    ASSERT_TRUE(filter.GetNextConstraint(path, include, exclude));
    EXPECT_EQ(path, "/one/");
    EXPECT_EQ(include, "*.c");
    EXPECT_EQ(exclude, "");
    // After the last path the outputs stay as they were.
    path = "keep-p";
    include = "keep-i";
    exclude = "keep-e";
    EXPECT_FALSE(filter.GetNextConstraint(path, include, exclude));
    EXPECT_EQ(path, "keep-p");
    EXPECT_EQ(include, "keep-i");
    EXPECT_EQ(exclude, "keep-e");

    // No environment names are expanded.
    EXPECT_EQ(CFBFilter::internalSubstEnvironment("$HOME/%TEMP%/${x}"), "$HOME/%TEMP%/${x}");
}
