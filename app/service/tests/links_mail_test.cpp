// The support mail's subject and the URL reading it rests on.
#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>

#include "app/service/link_url.h"
#include "app/service/support_links.h"
#include "appkit/ns_bundle.h"
#include "testing/tools.h"

namespace app {
namespace {

// A bundle folder whose Info.plist holds `keys`.
std::unique_ptr<plat::NSBundle> MakeBundle(const plat::testing::TempDir& dir,
                                           const std::string& name,
                                           const std::map<std::string, std::string>& keys) {
    const std::string contents = dir / (name + ".app/Contents");
    plat::testing::RunShell("mkdir -p " + plat::testing::Quote(contents));
    std::string plist =
        "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
        "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" "
        "\"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
        "<plist version=\"1.0\">\n<dict>\n"
        "\t<key>CFBundleIdentifier</key>\n\t<string>com.example." +
        name + "</string>\n";
    for (const auto& [key, value] : keys) {
        plist += "\t<key>" + key + "</key>\n\t<string>" + value + "</string>\n";
    }
    plist += "</dict>\n</plist>\n";
    plat::testing::WriteFile(contents + "/Info.plist", plist);
    return plat::NSBundle::bundleWithPath(dir / (name + ".app"));
}

TEST(MailSubject, NameAndVersionGoFirstInTheSubject) {
    plat::testing::TempDir dir;
    const auto demo = MakeBundle(dir, "Demo",
                                 {{"CFBundleDisplayName", "Demo"},
                                  {"CFBundleName", "DemoName"},
                                  {"CFBundleShortVersionString", "2.1"}});
    const auto named = MakeBundle(dir, "Named", {{"CFBundleName", "Plain"}});
    const auto bare = MakeBundle(dir, "Bare", {});
    const auto amp = MakeBundle(
        dir, "Amp", {{"CFBundleDisplayName", "R&amp;D"}, {"CFBundleShortVersionString", "1.0"}});
    ASSERT_TRUE(demo && named && bare && amp);
    const struct {
        const plat::NSBundle* bundle;
        const char* url;
        const char* result;
    } cases[] = {
        {demo.get(), "mailto:support@example.com", "mailto:support@example.com?subject=Demo%202.1"},
        {demo.get(), "mailto:support@example.com?subject=Help",
         "mailto:support@example.com?subject=Demo%202.1%20Help"},
        {demo.get(), "mailto:support@example.com?subject=Help%20me&cc=a@example.com",
         "mailto:support@example.com?subject=Demo%202.1%20Help%20me&cc=a@example.com"},
        // Only the first subject item changes; the others are kept.
        {demo.get(), "mailto:s@example.com?cc=a@example.com&subject&subject=x",
         "mailto:s@example.com?cc=a@example.com&subject=Demo%202.1%20&subject=x"},
        {demo.get(), "mailto:s@example.com?cc=a@example.com",
         "mailto:s@example.com?cc=a@example.com&subject=Demo%202.1"},
        {demo.get(), "https://example.com/?subject=Help", "https://example.com/?subject=Help"},
        {demo.get(), "MAILTO:s@example.com", "MAILTO:s@example.com"},
        {demo.get(), "mailto:support team@example.com", "mailto:support team@example.com"},
        {demo.get(), "", ""},
        {named.get(), "mailto:s@example.com", "mailto:s@example.com?subject=Plain%20"},
        {bare.get(), "mailto:s@example.com", "mailto:s@example.com?subject=%20"},
        {nullptr, "mailto:s@example.com", "mailto:s@example.com?subject=%20"},
        // A name cannot add items of its own.
        {amp.get(), "mailto:s@example.com", "mailto:s@example.com?subject=R%26D%201.0"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(addingMailSubject(c.url, c.bundle), c.result) << c.url;
    }
}

TEST(LinkURL, ParsesOnlyWhatIsAlreadyAValidAbsoluteURL) {
    const struct {
        const char* text;
        bool valid;
        const char* host;
        int port;  // -1: none
    } cases[] = {
        {"https://Help.Example.com/hc?x=1#top", true, "help.example.com", 443},
        {"http://127.0.0.1:8080", true, "127.0.0.1", 8080},
        {"https://[::1]:8443/", true, "[::1]", 8443},
        {"https://host:/", true, "host", 443},
        {"mailto:a@b.example", true, "", -1},
        {"ftp://host/file", true, "host", -1},
        {"https://a b/", false, "", 0},
        {"https://h/caf\xc3\xa9", false, "", 0},
        {"https://h/%zz", false, "", 0},
        {"https://h/%4", false, "", 0},
        {"https://h:99999/", false, "", 0},
        {"https://h:8a/", false, "", 0},
        {"https://h/#a#b", false, "", 0},
        {"https://a@b@c/", false, "", 0},
        {"//host/path", false, "", 0},
        {"1http://host", false, "", 0},
        {"relative/path", false, "", 0},
        {"", false, "", 0},
    };
    for (const auto& c : cases) {
        const std::optional<LinkURL> url = LinkURL::parse(c.text);
        ASSERT_EQ(url.has_value(), c.valid) << c.text;
        if (url) {
            EXPECT_EQ(url->text(), c.text);
            EXPECT_EQ(url->host(), c.host) << c.text;
            EXPECT_EQ(url->effectivePort(),
                      c.port < 0 ? std::nullopt : std::optional<unsigned>(unsigned(c.port)))
                << c.text;
        }
    }
}

TEST(LinkURL, AnAppendedItemIsEncodedAndGoesBeforeTheFragment) {
    std::optional<LinkURL> url = LinkURL::parse("https://h.example/sso?jwt=a.b#frag");
    ASSERT_TRUE(url);
    url->appendQueryItem("return_to", "https://h.example/x?a=1&b=2 3");
    EXPECT_EQ(url->text(),
              "https://h.example/sso?jwt=a.b&return_to=https%3A%2F%2Fh.example%2Fx%3Fa%3D1%26b%3D2%"
              "203#frag");
    const auto items = url->queryItems();
    ASSERT_TRUE(items);
    ASSERT_EQ(items->size(), 2u);
    EXPECT_EQ(PercentDecode(*(*items)[1].value), "https://h.example/x?a=1&b=2 3");
    EXPECT_EQ(PercentDecode("%zz"), std::nullopt);
}

}  // namespace
}  // namespace app
