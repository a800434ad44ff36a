// Version numbers, the update record and the outcome of a user's check.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "app/service/update_model.h"
#include "cf/cf_error.h"
#include "cf/cf_string.h"
#include "mcom/cf.h"
#include "testing/tools.h"

namespace app {
namespace {

TEST(VUVersion, ParsesThreeOptionallySignedDecimalParts) {
    const struct {
        const char* text;
        std::optional<VUVersion> version;
    } cases[] = {
        {"1.2.3", VUVersion{1, 2, 3}},
        {"01.002.3", VUVersion{1, 2, 3}},
        {"+1.2.3", VUVersion{1, 2, 3}},
        {"-0.1.2", VUVersion{0, 1, 2}},
        {"1.-0.+7", VUVersion{1, 0, 7}},
        {"0.0.0", VUVersion{0, 0, 0}},
        {"18446744073709551615.0.18446744073709551615", VUVersion{UINT64_MAX, 0, UINT64_MAX}},
        {"1.2", std::nullopt},
        {"1.2.3.4", std::nullopt},
        {"1..3", std::nullopt},
        {".1.2", std::nullopt},
        {"1.2.", std::nullopt},
        {"1.2.x", std::nullopt},
        {"1.2.3a", std::nullopt},
        {" 1.2.3", std::nullopt},
        {"1.2.3 ", std::nullopt},
        {"1. 2.3", std::nullopt},
        {"-1.2.3", std::nullopt},
        {"1.+.3", std::nullopt},
        {"1.2.+-3", std::nullopt},
        {"18446744073709551616.0.0", std::nullopt},
        {"1.2.99999999999999999999", std::nullopt},
        {"", std::nullopt},
        {"..", std::nullopt},
        {"1.2.0x3", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(VUVersion::parse(c.text), c.version);
    }
    // A zero byte is a character like any other, not an end.
    EXPECT_FALSE(VUVersion::parse(std::string_view("1.2.3\0", 6)));
}

TEST(VUVersion, DescribesWithoutLeadingZerosAndOrdersPartByPart) {
    EXPECT_EQ(VUVersion::parse("01.010.003")->description(), "1.10.3");
    EXPECT_EQ(VUVersion{}.description(), "0.0.0");
    EXPECT_EQ((VUVersion{UINT64_MAX, 0, 1}).description(), "18446744073709551615.0.1");

    const VUVersion a = *VUVersion::parse("1.10.0");
    const VUVersion b = *VUVersion::parse("1.9.9");
    EXPECT_GT(a, b);
    EXPECT_LT(*VUVersion::parse("1.99.99"), *VUVersion::parse("2.0.0"));
    EXPECT_LT(*VUVersion::parse("1.2.3"), *VUVersion::parse("1.2.4"));
    EXPECT_GE(a, a);
    EXPECT_LE(b, b);
    EXPECT_EQ(*VUVersion::parse("+1.02.3"), *VUVersion::parse("1.2.3"));
    EXPECT_NE(a, b);
}

class BundleVersion : public ::testing::Test {
protected:
    // A bundle whose Info.plist holds `entry` (raw plist XML) under
    // CFBundleVersion, or no such key when empty.
    mcom::CFRef<plat::CFBundleRef> Bundle(const std::string& entry) {
        const std::string path = m_dir / ("B" + std::to_string(m_count++) + ".app");
        std::filesystem::create_directories(path + "/Contents");
        std::ofstream(path + "/Contents/Info.plist")
            << R"(<?xml version="1.0" encoding="UTF-8"?>
<!DOCTYPE plist PUBLIC "-//Apple//DTD PLIST 1.0//EN" "http://www.apple.com/DTDs/PropertyList-1.0.dtd">
<plist version="1.0"><dict><key>CFBundleShortVersionString</key><string>7.7.7</string>)"
            << (entry.empty() ? "" : "<key>CFBundleVersion</key>" + entry) << "</dict></plist>\n";
        auto url = mcom::MakeURL(path, true);
        return mcom::MakeBundle(url.get());
    }

    plat::testing::TempDir m_dir;
    int m_count = 0;
};

TEST_F(BundleVersion, ReadsCFBundleVersionAndFallsBackToZero) {
    const struct {
        const char* entry;
        VUVersion version;
    } cases[] = {
        {"<string>3.1.4</string>", {3, 1, 4}},
        {"<string>1234</string>", {0, 0, 0}},
        {"<string>1.2</string>", {0, 0, 0}},
        {"<integer>5</integer>", {0, 0, 0}},
        {"", {0, 0, 0}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.entry);
        auto bundle = Bundle(c.entry);
        ASSERT_TRUE(bundle);
        EXPECT_EQ(VUVersion::ofBundle(bundle.get()), c.version);
    }
    EXPECT_EQ(VUVersion::ofBundle(nullptr), VUVersion{});
    // The test program is no bundle with a version: the same rule gives 0.0.0,
    // and the value stays what it was first.
    EXPECT_EQ(VUVersion::current(), VUVersion::ofBundle(plat::CFBundleGetMainBundle()));
    EXPECT_EQ(VUVersion::current(), VUVersion::current());
}

UpdateInformationRecord Record(std::string version, std::string link) {
    return UpdateInformationRecord{std::move(version), "<p>What is new</p>", std::move(link)};
}

TEST(KaUpdateInformation, KeepsTheRecordWhenTheLinkIsAnAbsoluteURL) {
    const auto info =
        KaUpdateInformation::make(Record("2.0.1", "https://127.0.0.1:8443/pkg/u.pkg?a=1"));
    ASSERT_TRUE(info);
    EXPECT_EQ(info->version(), "2.0.1");
    EXPECT_EQ(info->banner(), "<p>What is new</p>");
    EXPECT_EQ(info->downloadLinkText(), "https://127.0.0.1:8443/pkg/u.pkg?a=1");
    ASSERT_TRUE(info->download_link());
    EXPECT_EQ(mcom::ToString(plat::CFURLGetString(info->download_link().get())),
              "https://127.0.0.1:8443/pkg/u.pkg?a=1");
    // The version is the service's text, parsed or not.
    EXPECT_TRUE(KaUpdateInformation::make(Record("soon", "https://127.0.0.1/u.pkg")));
}

TEST(KaUpdateInformation, ABadDownloadLinkGivesNoInformation) {
    for (const auto& link : {
             std::string(""),
             std::string("u.pkg"),
             std::string("/pkg/u.pkg"),
             std::string("https://127.0.0.1/a b.pkg"),
             std::string("https://127.0.0.1/%zz"),
             std::string("https://127.0.0.1/\xc3\xa9.pkg"),
             std::string("https://127.0.0.1/u.pkg\0.exe", 28),
             std::string("https://127.0.0.1/a#b#c"),
             std::string("https:"),
             std::string("1https://127.0.0.1/"),
         }) {
        SCOPED_TRACE(link);
        EXPECT_FALSE(KaUpdateInformation::make(Record("1.2.3", link)));
    }
    // Text that is no UTF-8 in another field is no answer either.
    EXPECT_FALSE(KaUpdateInformation::make(Record("1.2.\xff", "https://127.0.0.1/u.pkg")));
    EXPECT_FALSE(KaUpdateInformation::make(
        UpdateInformationRecord{"1.2.3", "\xc3\x28", "https://127.0.0.1/u.pkg"}));
}

mcom::CFRef<plat::CFErrorRef> SomeError() {
    auto domain = mcom::MakeString("KaConnectionError");
    return mcom::CFRef<plat::CFErrorRef>::Adopt(
        plat::CFErrorCreate(nullptr, domain.get(), 1001, nullptr));
}

TEST(VUUpdateCheckResult, FoundOnlyForAParsableVersionThenErrorThenNotFound) {
    const auto good = KaUpdateInformation::make(Record("1.10.0", "https://127.0.0.1/u.pkg"));
    const auto unparsable = KaUpdateInformation::make(Record("1.10", "https://127.0.0.1/u.pkg"));
    ASSERT_TRUE(good && unparsable);

    const auto item = VUUpdateItem::make(*good);
    ASSERT_TRUE(item);
    EXPECT_EQ(item->version(), (VUVersion{1, 10, 0}));
    EXPECT_EQ(item->banner(), "<p>What is new</p>");
    EXPECT_EQ(item->downloadURLText(), "https://127.0.0.1/u.pkg");
    EXPECT_EQ(item->downloadURL().get(), good->download_link().get());
    EXPECT_FALSE(VUUpdateItem::make(*unparsable));

    const auto error = SomeError();
    const VUUpdateCheckResult found = VUUpdateCheckResult::from(good, error);
    ASSERT_TRUE(found.isFound());
    EXPECT_EQ(found.item()->version().description(), "1.10.0");
    EXPECT_FALSE(found.error());

    for (const auto& info : {unparsable, std::shared_ptr<KaUpdateInformation>()}) {
        const VUUpdateCheckResult failed = VUUpdateCheckResult::from(info, error);
        EXPECT_TRUE(failed.isError());
        EXPECT_EQ(failed.error().get(), error.get());
        EXPECT_FALSE(failed.item());
        EXPECT_TRUE(VUUpdateCheckResult::from(info, {}).isNotFound());
    }
}

}  // namespace
}  // namespace app
