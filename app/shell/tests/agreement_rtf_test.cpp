// The window layer's RTF reader: what documents give, what it refuses, and
// the application's own licence against an independent reader (unrtf).
#include <gtest/gtest.h>

#include <QFont>
#include <random>
#include <string>
#include <vector>

#include "appkit/ns_color.h"
#include "appkit/ns_font.h"
#include "appkit/ns_rtf.h"
#include "testing/tools.h"

namespace {

using plat::NSAttributedStringFromRTF;

std::string TextOf(const std::string& rtf) {
    std::string error;
    auto text = NSAttributedStringFromRTF(rtf, &error);
    EXPECT_TRUE(text) << rtf << ": " << error;
    return text ? text->string().toStdString() : "<refused>";
}

TEST(RtfReader, TextOfEachConstruct) {
    struct Case {
        const char* rtf;
        const char* text;  // UTF-8
    };
    const Case cases[] = {
        {R"({\rtf1 Hello})", "Hello"},
        {R"({\rtf1\ansi Hello\par World\par})", "Hello\nWorld\n"},
        {"{\\rtf1 line one\\line two}", "line one\u2028two"},
        {"{\\rtf1 a\\tab b\tc}", "a\tb\tc"},
        {"{\\rtf1 one\r\ntwo\n}", "onetwo"},  // raw line ends are no text
        {R"({\rtf1 \\ \{ \}})", "\\ { }"},
        {R"({\rtf1 caf\'e9 \'93q\'94 \'80})", "caf\u00e9 \u201cq\u201d \u20ac"},
        {R"({\rtf1 a\u8212\'97b})", "a\u2014b"},        // fallback skipped
        {R"({\rtf1\uc0 a\u8212 b})", "a\u2014b"},       // no fallback
        {R"({\rtf1\uc2 a\u8212 xyb})", "a\u2014b"},     // two fallback chars
        {R"({\rtf1 \u-3 ?})", "\ufffd"},                // negative form
        {R"({\rtf1 \u55357?\u56832?})", "\U0001F600"},  // a surrogate pair
        {R"({\rtf1 x\u55357?y})", "x\ufffdy"},          // a lone half
        {R"({\rtf1 a\~b\-c\_d})", "a\u00a0b\u00adc\u2011d"},
        {R"({\rtf1 \emdash\endash\lquote\rquote\ldblquote\rdblquote\bullet})",
         "\u2014\u2013\u2018\u2019\u201c\u201d\u2022"},
        {R"({\rtf1 a{\*\unknowndest hidden {nested}}b})", "ab"},
        {R"({\rtf1{\info{\title T}{\author A}}{\stylesheet{\s0 Normal;}}x})", "x"},
        {R"({\rtf1 a\madeupword42 b\madeupother c})", "abc"},  // unknown words ignored
        {R"({\rtf1{\fonttbl\f0 Times;\f1 Courier;}{\colortbl;\red1\green2\blue3;}x})", "x"},
        {R"({\rtf1 {\b bold} plain})", "bold plain"},
        {"{\\rtf1 a}\n\n", "a"},  // white space after the document
        {"  {\\rtf1 a}", "a"},
        {R"({\rtf1 a\
b})",
         "a\nb"},  // \ before a line end is a paragraph
    };
    for (const Case& c : cases) {
        EXPECT_EQ(TextOf(c.rtf), c.text) << c.rtf;
    }
}

TEST(RtfReader, HeadersOfCommonEditorsAreSkipped) {
    // As TextEdit writes a document.
    EXPECT_EQ(TextOf("{\\rtf1\\ansi\\ansicpg1252\\cocoartf2639\n"
                     "\\cocoatextscaling0\\cocoaplatform0{\\fonttbl\\f0\\fswiss"
                     "\\fcharset0 Helvetica;}\n"
                     "{\\colortbl;\\red255\\green255\\blue255;}\n"
                     "{\\*\\expandedcolortbl;;}\n"
                     "\\paperw11900\\paperh16840\\margl1440\\margr1440\\vieww11520"
                     "\\viewh8400\\viewkind0\n"
                     "\\pard\\tx566\\tx1133\\pardirnatural\\partightenfactor0\n\n"
                     "\\f0\\fs24 \\cf0 Hello TextEdit}"),
              "Hello TextEdit");
    // As a word processor writes one: fonts of other character sets that no
    // text uses, theme data, style tables, a generator.
    EXPECT_EQ(TextOf("{\\rtf1\\adeflang1025\\ansi\\ansicpg1252\\uc1\\deff31507"
                     "{\\fonttbl{\\f0\\froman\\fcharset0\\fprq2{\\*\\panose "
                     "02020603050405020304}Times New Roman;}"
                     "{\\f3\\fbidi\\froman\\fcharset2\\fprq2 Symbol;}"
                     "{\\f31507\\fbidi\\froman\\fcharset0\\fprq2 Times New Roman;}"
                     "{\\f39\\fbidi\\froman\\fcharset238\\fprq2 Times New Roman CE;}}"
                     "{\\*\\themedata 504b030414000600}{\\stylesheet{\\ql \\snext0 "
                     "Normal;}}{\\*\\generator Writer;}{\\info{\\title t}}"
                     "\\pard\\plain \\f31507\\fs24 Word\\par }"),
              "Word\n");
}

TEST(RtfReader, CharacterAttributesFollowGroupsAndTables) {
    const std::string rtf =
        R"({\rtf1\ansi\deff1{\fonttbl{\f0\froman Times;}{\f1\fswiss Helvetica;}})"
        R"({\colortbl;\red255\green0\blue0;\red0\green0\blue255;})"
        R"(\fs20 n{\b b{\i bi}}{\ul u\ulnone x}{\f0\fs30\cf1 r}\cf2 l\plain p})";
    std::string error;
    auto text = NSAttributedStringFromRTF(rtf, &error);
    ASSERT_TRUE(text) << error;
    ASSERT_EQ(text->string().toStdString(), "nbbiuxrlp");
    auto font = [&](int i) {
        return text->attributeAtIndex(plat::NSFontAttributeName, i).value<QFont>();
    };
    auto color = [&](int i) {
        return text->attributeAtIndex(plat::NSForegroundColorAttributeName, i);
    };
    auto underline = [&](int i) {
        return text->attributeAtIndex(plat::NSUnderlineStyleAttributeName, i).toInt();
    };

    EXPECT_EQ(font(0).family(), "Helvetica") << "\\deff1";
    EXPECT_DOUBLE_EQ(plat::NSFontPointSize(font(0)), 10.0) << "\\fs counts half points";
    EXPECT_FALSE(font(0).bold());
    EXPECT_TRUE(font(1).bold());
    EXPECT_FALSE(font(1).italic());
    EXPECT_TRUE(font(2).bold() && font(2).italic());
    EXPECT_FALSE(font(4).bold()) << "the group restored the state";
    EXPECT_EQ(underline(4), plat::NSUnderlineStyleSingle);
    EXPECT_EQ(underline(5), plat::NSUnderlineStyleNone);
    EXPECT_EQ(font(6).family(), "Times");
    EXPECT_DOUBLE_EQ(plat::NSFontPointSize(font(6)), 15.0);
    ASSERT_TRUE(color(6).canConvert<plat::NSColor>());
    EXPECT_EQ(color(6).value<plat::NSColor>(), plat::NSColor::colorWithRed(1, 0, 0, 1));
    EXPECT_EQ(color(7).value<plat::NSColor>(), plat::NSColor::colorWithRed(0, 0, 1, 1));
    EXPECT_FALSE(color(0).isValid()) << "\\cf0 is the automatic colour";
    EXPECT_FALSE(color(8).isValid()) << "\\plain";
    EXPECT_DOUBLE_EQ(plat::NSFontPointSize(font(8)), 12.0) << "\\plain: the default size";

    // Runs of equal attributes are merged.
    plat::NSRange run;
    text->attributesAtIndex(1, &run);
    EXPECT_EQ(run, plat::NSMakeRange(1, 1));
}

TEST(RtfReader, ParagraphStyleIsThatOfTheParagraphsEnd) {
    // \qc set after the first characters still centres the whole paragraph;
    // \pard goes back to the defaults for the next one.
    const std::string rtf = R"({\rtf1 ab\qc\sb240\sa120 cd\par\pard ef\qr\par})";
    std::string error;
    auto text = NSAttributedStringFromRTF(rtf, &error);
    ASSERT_TRUE(text) << error;
    ASSERT_EQ(text->string().toStdString(), "abcd\nef\n");
    auto style = [&](int i) {
        return text->attributeAtIndex(plat::NSParagraphStyleAttributeName, i)
            .value<plat::NSParagraphStyle>();
    };
    for (int i = 0; i < 5; ++i) {
        EXPECT_EQ(style(i).alignment, plat::NSTextAlignment::center) << i;
        EXPECT_DOUBLE_EQ(style(i).paragraphSpacingBefore, 12.0) << "twips to points";
        EXPECT_DOUBLE_EQ(style(i).paragraphSpacing, 6.0);
    }
    EXPECT_EQ(style(5).alignment, plat::NSTextAlignment::right);
    EXPECT_DOUBLE_EQ(style(5).paragraphSpacingBefore, 0.0);
}

TEST(RtfReader, RefusesWhatItCannotReadFaithfully) {
    struct Case {
        std::string rtf;
        const char* message;  // part of the error
    };
    const std::vector<Case> cases = {
        {"", "not an RTF document"},
        {"Hello", "not an RTF document"},
        {"{\\rtf2 x}", "only RTF version 1"},
        {"{\\rtfx}", "only RTF version 1"},
        {"{\\rtf1 open", "ends inside a group"},
        {"{\\rtf1 {inner}", "ends inside a group"},
        {"{\\rtf1 a}b", "text after the end"},
        {"{\\rtf1 a}}", "text after the end"},
        {"{\\rtf1 a}{\\rtf1 b}", "text after the end"},
        {"{\\rtf1\\ansi\\ansicpg1251 x}", "code page 1251"},
        {"{\\rtf1\\mac x}", "ANSI character set"},
        {"{\\rtf1\\pc x}", "ANSI character set"},
        {"{\\rtf1{\\fonttbl{\\f0\\fcharset2 Symbol;}}\\f0 x}", "character set 2"},
        {"{\\rtf1 {\\pict\\pngblip 89504e47}}", "pictures"},
        {"{\\rtf1 {\\object\\objemb x}}", "embedded objects"},
        {"{\\rtf1 \\bin4 {{{{}", "binary data"},
        {"{\\rtf1 {\\*\\skipped \\bin2 }}}", "binary data"},
        {"{\\rtf1 \\trowd\\cellx100 a\\cell\\row}", "tables"},
        {"{\\rtf1 \\'4", "two hexadecimal digits"},
        {"{\\rtf1 \\'zz}", "two hexadecimal digits"},
        {"{\\rtf1 \\u99999?}", "\\u needs a number"},
        {"{\\rtf1 \\u}", "\\u needs a number"},
        {"{\\rtf1 \\fs0 x}", "font size"},
        {"{\\rtf1 \\b- x}", "'-' but no number"},
        {"{\\rtf1 \\" + std::string(40, 'a') + " x}", "control word too long"},
        {"{\\rtf1 \\b12345678901 x}", "parameter too long"},
        {"{\\rtf1 \\", "ends after a backslash"},
        {"{\\rtf1 " + std::string(500, '{') + std::string(500, '}') + "}", "nested too deeply"},
    };
    for (const Case& c : cases) {
        std::string error;
        auto text = NSAttributedStringFromRTF(c.rtf, &error);
        EXPECT_FALSE(text) << c.rtf.substr(0, 60) << " read as " << text->string().toStdString();
        EXPECT_NE(error.find(c.message), std::string::npos) << c.rtf.substr(0, 60) << ": " << error;
        EXPECT_NE(error.find("at byte "), std::string::npos) << error;
    }
    // Nothing but the answer tells of a refusal.
    EXPECT_FALSE(NSAttributedStringFromRTF("{\\rtf1 ", nullptr));
}

TEST(RtfReader, ErrorNamesTheOffendingByte) {
    std::string error;
    EXPECT_FALSE(NSAttributedStringFromRTF("{\\rtf1 abc \\'g1}", &error));
    EXPECT_NE(error.find("at byte 11"), std::string::npos) << error;
}

TEST(RtfReader, EveryPrefixOfTheLicenceIsReadOrRefusedWithoutHarm) {
    const std::string whole = plat::testing::ReadFile(LICENSE_RTF);
    ASSERT_FALSE(whole.empty());
    ASSERT_TRUE(NSAttributedStringFromRTF(whole));
    std::string error;
    for (std::size_t n = 0; n + 1 < whole.size(); ++n) {
        auto text = NSAttributedStringFromRTF(std::string_view(whole).substr(0, n), &error);
        // Only the closing brace makes a document.
        EXPECT_FALSE(text) << n;
    }
}

TEST(RtfReader, DamagedCopiesOfTheLicenceAreReadOrRefusedWithoutHarm) {
    const std::string whole = plat::testing::ReadFile(LICENSE_RTF);
    ASSERT_FALSE(whole.empty());
    const std::string bytes = "{}\\';* \x80\xff\r\n0-9az";
    std::mt19937 random(112);  // the same damage every run
    for (int round = 0; round < 3000; ++round) {
        std::string damaged = whole;
        const int changes = 1 + static_cast<int>(random() % 4);
        for (int c = 0; c < changes; ++c) {
            const std::size_t at = random() % damaged.size();
            switch (random() % 3) {
                case 0:
                    damaged[at] = bytes[random() % bytes.size()];
                    break;
                case 1:
                    damaged.erase(at, 1 + random() % 8);
                    break;
                default:
                    damaged.insert(at, 1, bytes[random() % bytes.size()]);
                    break;
            }
        }
        std::string error;
        auto text = NSAttributedStringFromRTF(damaged, &error);
        if (!text) {
            EXPECT_EQ(error.rfind("RTF: ", 0), 0u) << error;
        }
    }
}

TEST(RtfReader, AMissingFileIsAnError) {
    std::string error;
    EXPECT_FALSE(plat::NSAttributedStringFromRTFFile("/nonexistent/License.rtf", &error));
    EXPECT_NE(error.find("cannot open /nonexistent/License.rtf"), std::string::npos) << error;
}

// unrtf's text output: its comment header, a dashed line, then the text.
std::string UnrtfText(const std::string& path, std::string* why) {
    std::string out;
    const int status =
        plat::testing::RunShellStdout("unrtf --text " + plat::testing::Quote(path), &out);
    if (status != 0) {
        *why = "unrtf failed: " + out;
        return {};
    }
    const std::string rule = "-----------------\n";
    const std::size_t at = out.find(rule);
    if (at == std::string::npos) {
        *why = "no body in unrtf's output: " + out;
        return {};
    }
    return out.substr(at + rule.size());
}

TEST(RtfReader, TheLicenceReadsAsUnrtfReadsIt) {
    ORV_REQUIRE_TOOL("unrtf");
    std::string why;
    const std::string expected = UnrtfText(LICENSE_RTF, &why);
    ASSERT_FALSE(expected.empty()) << why;
    std::string error;
    auto text = plat::NSAttributedStringFromRTFFile(LICENSE_RTF, &error);
    ASSERT_TRUE(text) << error;
    EXPECT_EQ(text->string().toStdString(), expected);
    // Headings are bold, the body is not.
    EXPECT_TRUE(text->attributeAtIndex(plat::NSFontAttributeName, 0).value<QFont>().bold());
    const auto body = text->string().indexOf("Please read");
    ASSERT_GT(body, 0);
    EXPECT_FALSE(text->attributeAtIndex(plat::NSFontAttributeName, body).value<QFont>().bold());
}

}  // namespace
