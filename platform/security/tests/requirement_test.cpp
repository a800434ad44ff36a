/*
 * Tests the requirement language by itself, on signing facts built in memory rather than read from
 * a signature store. One table parses valid texts and evaluates them against facts for
 * team-signed, ad hoc and Apple code; the other holds texts that have to be refused, with the
 * exact message expected. Both go through RequirementExpr::Parse, which gives a false result and
 * fills the error string on bad syntax, and otherwise an expression whose Matches answers for one
 * set of facts.
 */
#include "security/requirement.h"

#include <gtest/gtest.h>

#include <string>

namespace plat::security {
namespace {

// Sets the generic Apple anchor and trust but leaves anchorApple at its default, which is why
// "anchor apple" alone fails for a team's code. The team goes into both OU and CN, so a
// requirement can pick it out by either.
SigningFacts TeamSigned(const std::string& id, const std::string& team, const char* oid) {
    SigningFacts f;
    f.identifier = id;
    f.anchorAppleGeneric = true;
    f.anchorTrusted = true;
    f.leafSubject["OU"] = team;
    f.leafSubject["CN"] = "Developer ID Application: (" + team + ")";
    f.leafFields.insert(oid);
    return f;
}

// Only the identifier is filled in, so clauses on an anchor or on the leaf certificate find
// nothing to match.
SigningFacts AdHoc(const std::string& id) {
    SigningFacts f;
    f.identifier = id;
    return f;
}

// Both anchor flags are set, because "anchor apple generic" has to hold for Apple's own code too.
// No leaf subject is given, so a clause on a team's OU fails.
SigningFacts Apple(const std::string& id) {
    SigningFacts f;
    f.identifier = id;
    f.anchorApple = true;
    f.anchorAppleGeneric = true;
    f.anchorTrusted = true;
    return f;
}

// The two OIDs differ in their last number only, so a field clause has to compare the whole OID to
// tell maker from devel.
constexpr const char* kDevId = "1.2.840.113635.100.6.1.13";
constexpr const char* kDev = "1.2.840.113635.100.6.1.12";

TEST(Requirement, TheSubsetMatchesAsTheLanguageSays) {
    const SigningFacts maker = TeamSigned("com.veridan-software.installer", "ABCDE12345", kDevId);
    const SigningFacts other = TeamSigned("com.veridan-software.installer", "ZZZZZ99999", kDevId);
    const SigningFacts devel = TeamSigned("com.veridan-software.installer", "ABCDE12345", kDev);
    const SigningFacts adhoc = AdHoc("com.veridan-software.installer");
    const SigningFacts apple = Apple("com.apple.installer");
    // All the clauses have to hold: other fails on the OU, devel on the field, adhoc on the anchor
    // and apple on the leaf subject.
    const std::string team =
        "anchor apple generic and certificate leaf [subject.OU] = \"ABCDE12345\" and "
        "certificate leaf [field.1.2.840.113635.100.6.1.13]";
    const std::string installer =
        "identifier \"com.veridan-software.installer\" and (anchor apple or (anchor apple generic "
        "and anchor trusted and certificate leaf[subject.OU] = \"ABCDE12345\"))";
    struct Case {
        std::string text;
        const SigningFacts* facts;
        bool matches;
    } cases[] = {
        {team, &maker, true},
        {team, &other, false},
        {team, &devel, false},
        {team, &adhoc, false},
        {team, &apple, false},
        {"anchor apple generic  and certificate leaf [subject.OU] = \"ABCDE12345\"", &maker, true},
        {installer, &maker, true},
        {installer, &other, false},
        {installer, &adhoc, false},
        {"identifier \"com.apple.installer\" and (anchor apple or anchor trusted)", &apple, true},
        {"anchor apple", &maker, false},
        {"anchor apple generic", &apple, true},
        {"anchor trusted", &adhoc, false},
        {"identifier com.veridan-software.installer", &adhoc, true},
        {"identifier = \"com.veridan-software.installer\"", &adhoc, true},
        {"identifier \"com.veridan-software.other\"", &adhoc, false},
        {"certificate leaf[field.1.2.840.113635.100.6.1.12] /* exists */", &devel, true},
        {"certificate leaf[field.1.2.840.113635.100.6.1.12] exists", &maker, false},
        {"cert leaf[subject.CN] = \"Developer ID Application: (ABCDE12345)\"", &maker, true},
        {"certificate leaf[subject.OU]", &adhoc, false},
        {"! anchor apple && anchor apple generic", &maker, true},
        {"anchor apple || identifier \"x\"", &maker, false},
        // "and" binds tighter than "or".
        {"anchor apple or anchor trusted and identifier \"x\"", &maker, false},
        {"(anchor apple or anchor trusted) and identifier \"x\"", &maker, false},
        {"anchor apple or anchor trusted and identifier \"com.veridan-software.installer\"", &maker,
         true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        std::string error;
        auto expr = RequirementExpr::Parse(c.text, &error);
        // Ends the test at a text that does not parse, since expr is dereferenced on the next
        // line.
        ASSERT_TRUE(expr) << error;
        EXPECT_EQ(expr->Matches(*c.facts), c.matches);
    }
}

TEST(Requirement, BadSyntaxSaysWhatAndWhere) {
    // Offsets count from 0 and point at the start of the offending token: in identifier "x the
    // word takes 0 to 9 and the space 10, so the open string is reported at 11. With 100
    // parentheses, those at 0 to 63 are accepted and the one at 64 is refused.
    struct Case {
        std::string text;
        std::string error;
    } cases[] = {
        {"", "expected a requirement at the end"},
        {"anchor", "expected 'apple', 'apple generic' or 'trusted' after 'anchor' at the end"},
        {"anchor apple and", "expected a requirement at the end"},
        {"identifier \"x", "unterminated string at offset 11"},
        {"identifier \"x\" /* open", "unterminated comment at offset 15"},
        {"(anchor apple", "expected ')' at the end"},
        {"anchor apple)", "unexpected ')' at offset 12"},
        {"anchor apple generic anchor trusted", "unexpected 'anchor' at offset 21"},
        {"certificate leaf[subject.OU] = ", "expected a string at the end"},
        {"certificate root[subject.OU] = \"x\"",
         "expected 'leaf' (the only certificate known "
         "here) at offset 12"},
        {"certificate leaf[field.1..2]", "bad OID '1..2' at offset 17"},
        {"certificate leaf[issuer.CN] = \"x\"",
         "unknown certificate field 'issuer.CN' at offset 17"},
        {"identifier \"a\" ; anchor apple", "unexpected character ';' at offset 15"},
        {"identifier and", "expected a string at offset 11"},
        {std::string(100, '(') + "anchor apple" + std::string(100, ')'),
         "nesting too deep at "
         "offset 64"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        std::string error;
        EXPECT_FALSE(RequirementExpr::Parse(c.text, &error));
        EXPECT_EQ(error, c.error);
    }
    // A long chain is refused rather than checked at any depth.
    std::string chain = "anchor apple";
    // Gives 2001 clauses without a parenthesis, so the limit on nesting is not what refuses them.
    for (int i = 0; i < 2000; ++i) {
        chain += " or anchor apple";
    }
    std::string error;
    EXPECT_FALSE(RequirementExpr::Parse(chain, &error));
    // Searching backwards from position 0 can match only at the start, so this compares the prefix
    // and leaves the rest of the message open.
    EXPECT_EQ(error.rfind("too many clauses", 0), 0u) << error;
}

}  // namespace
}  // namespace plat::security
