/*
 * Checks the byte count, number and date formatters and the observable NSProgress. The formatter
 * tests are mostly tables of inputs and exact texts, while the time zone test compares with the
 * system's date command. The progress tests attach a Watcher, change the object and compare the
 * recorded reports, so they fix the order and number of notifications as well as the final state.
 * Each observer is removed before its test ends, because the Watcher is destroyed before the
 * progress that was given its address.
 */
#include "appkit/ns_formatters.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "appkit/ns_progress.h"
#include "testing/tools.h"

namespace plat {
namespace {

TEST(ByteCountFormatter, DecimalUnitsWithTheirRounding) {
    struct Case {
        int64_t bytes;
        const char* text;
    };
    // kB shows no fraction, MB at most one digit and GB two: 1499 is 1.499 and gives 1 kB,
    // 123'456'789 gives 123.5 MB, 12'345'678'901 gives 12.35 GB. Trailing zeros are dropped, so
    // 2'000'000 is 2 MB and not 2.0 MB.
    const Case cases[] = {
        {0, "Zero bytes"},
        {1, "1 byte"},
        {999, "999 bytes"},
        {1000, "1 kB"},
        {1499, "1 kB"},
        {1501, "2 kB"},
        {999'499, "999 kB"},
        {999'999, "1 MB"},  // rounds up into the next unit
        {1'500'000, "1.5 MB"},
        {2'000'000, "2 MB"},
        {123'456'789, "123.5 MB"},
        {1'000'000'000, "1 GB"},
        {12'345'678'901, "12.35 GB"},
        {500'107'862'016, "500.11 GB"},
        {-1'500'000, "-1.5 MB"},
        {INT64_MAX, "9.22 EB"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(NSByteCountFormatter::stringFromByteCount(
                      c.bytes, NSByteCountFormatter::CountStyle::Decimal),
                  c.text)
            << c.bytes;
    }
    NSByteCountFormatter plain;
    plain.allowsNonnumericFormatting = false;
    EXPECT_EQ(plain.stringFromByteCount(0), "0 bytes");
    NSByteCountFormatter binary;
    binary.countStyle = NSByteCountFormatter::CountStyle::Binary;
    // Units are 1024 here but are still written kB: 1536 / 1024 = 1.5 rounds to 2. 1000 stays
    // below the first unit, and its digits are not grouped.
    EXPECT_EQ(binary.stringFromByteCount(1536), "2 kB");
    EXPECT_EQ(binary.stringFromByteCount(1000), "1000 bytes");
}

TEST(NumberFormatter, DecimalStyle) {
    NSNumberFormatter f;
    EXPECT_EQ(f.stringFromNumber(0), "0");
    // Negative zero must not show a sign.
    EXPECT_EQ(f.stringFromNumber(-0.0), "0");
    EXPECT_EQ(f.stringFromNumber(1234567.891), "1,234,567.891");
    // By default at most three fraction digits are kept, with rounding: .5678 becomes .568. None
    // are added, so 100 stays "100".
    EXPECT_EQ(f.stringFromNumber(1234.5678), "1,234.568");
    EXPECT_EQ(f.stringFromNumber(-999.5), "-999.5");
    EXPECT_EQ(f.stringFromNumber(100), "100");
    f.minimumFractionDigits = 2;
    f.maximumFractionDigits = 2;
    f.usesGroupingSeparator = false;
    // The minimum of two digits pads 1234.5 to 1234.50.
    EXPECT_EQ(f.stringFromNumber(1234.5), "1234.50");
    f.maximumFractionDigits = 1000;  // taken as the most a double holds
    EXPECT_EQ(f.stringFromNumber(0.25), "0.25");
}

// Seconds since 2001 for a Unix time.
double Absolute(int64_t unixSeconds) {
    // The constant is the number of seconds from 1970 to 2001, 978307200, so that Unix time gives
    // 0 and earlier ones are negative.
    return double(unixSeconds) - kCFAbsoluteTimeIntervalSince1970;
}

TEST(DateFormatter, FieldsAgreeWithTheDateTool) {
    ORV_REQUIRE_TOOL("date");
    // The process's zone, as the formatter's default.
    testing::ScopedEnv tz("TZ", "America/New_York");
    ::tzset();
    // Created after TZ is set and tzset has run, so that its default zone is New York.
    NSDateFormatter f;
    f.dateFormat = "yyyy-MM-dd-HH-mm-ss";
    // The times lie near day and year changes, where a wrong zone shows in the date too: 0 is
    // 19:00 on 1969-12-31 in New York, and the last, midnight UTC opening 2100, is still 2099
    // there.
    for (int64_t t : {0LL, 951782400LL, 1798675199LL, 1798718400LL, 4102444800LL}) {
        std::string expected;
        ASSERT_EQ(testing::RunShellStdout("date -d @" + std::to_string(t) + " +%Y-%m-%d-%H-%M-%S",
                                          &expected),
                  0);
        // The tool ends its output with a newline, which the formatter does not write.
        while (!expected.empty() && expected.back() == '\n') {
            expected.pop_back();
        }
        EXPECT_EQ(f.stringFromDate(Absolute(t)), expected) << t;
    }
    ::unsetenv("TZ");
    ::tzset();
}

TEST(DateFormatter, WeekYearTwelveHourClockAndLiterals) {
    struct Case {
        int64_t unixSeconds;  // UTC
        const char* format;
        const char* text;
    };
    // YYYY is the year of the week while yyyy is the calendar year, so the first row pairs 2027
    // with December 27. In hh midnight is 12, and 13:00 is 1 PM. Two quotes give one apostrophe,
    // inside quoted text or outside it. An unknown field empties the whole result, not just its
    // own part.
    const Case cases[] = {
        // 2026-12-27 is a Sunday: from there to 2 January the week is 2027's.
        {1798329600, "YYYY-MM-dd-hh-mm-ss", "2027-12-27-12-00-00"},
        {1798329600, "yyyy-MM-dd-HH-mm-ss", "2026-12-27-00-00-00"},
        {1798329599, "YYYY yyyy", "2026 2026"},  // Saturday 26th, 23:59:59
        {1798761600 + 13 * 3600, "YYYY h a EEE MMM d", "2027 1 PM Fri Jan 1"},
        {1798761600, "'at' HH:mm 'o''clock' ''", "at 00:00 o'clock '"},
        {1798761600, "yy.M.d SSS", "27.1.1 000"},
        {1798761600, "yyyy-QQ", ""},  // a field it does not know
    };
    NSDateFormatter f;
    // Fixes the zone, so the table does not depend on where the test runs.
    f.utc = true;
    for (const Case& c : cases) {
        f.dateFormat = c.format;
        EXPECT_EQ(f.stringFromDate(Absolute(c.unixSeconds)), c.text) << c.format;
    }
    f.dateFormat = "yyyy";
    // A date beyond any calendar range and one that is not a number give an empty text.
    EXPECT_EQ(f.stringFromDate(1e300), "");
    EXPECT_EQ(f.stringFromDate(std::nan("")), "");
}

// Records each report as "key=value" in order of arrival. A value with no text form, such as a
// null one, leaves nothing after the equals sign.
class Watcher : public NSObject {
public:
    void observeValueForKeyPath(const std::string& keyPath, NSObject*,
                                const NSKeyValueChange& change, void*) override {
        seen.push_back(keyPath + "=" + change.newValue.toString().toStdString());
    }
    std::vector<std::string> seen;
};

TEST(Progress, FractionFollowsBothCountsUnclamped) {
    NSProgress p(100);
    Watcher w;
    p.addObserver(&w, "fractionCompleted", NSKeyValueObservingOptionNew, nullptr);
    p.setCompletedUnitCount(50);
    p.setCompletedUnitCount(150);
    p.setTotalUnitCount(300);
    // 50/100, then 150/100, then 150/300: a change of either count is reported, and going past the
    // total is not cut to 1. Adding the observer reports nothing, as only new values were asked
    // for.
    EXPECT_EQ(w.seen, (std::vector<std::string>{"fractionCompleted=0.5", "fractionCompleted=1.5",
                                                "fractionCompleted=0.5"}));
    EXPECT_EQ(p.localizedDescription(), "50% completed");
    EXPECT_FALSE(p.isFinished());
    p.setTotalUnitCount(0);
    // A total of zero gives 0 instead of dividing 150 by it.
    EXPECT_EQ(p.fractionCompleted(), 0.0);
    // Writing by key name reaches the same count as the setter.
    EXPECT_TRUE(p.setValueForKey(QVariant(qlonglong(7)), "completedUnitCount"));
    EXPECT_EQ(p.completedUnitCount(), 7);
    p.removeObserver(&w, "fractionCompleted");
}

// Cancelling runs the handler once, whichever thread cancels and whether
// the handler came before or after; observers hear of it on the thread
// that made the progress.
TEST(Progress, CancelRunsTheHandlerOnceAndIsObserved) {
    NSProgress p(10);
    Watcher w;
    p.addObserver(&w, "cancelled", NSKeyValueObservingOptionNew, nullptr);
    // Atomic because the handler may run on another thread that cancels.
    std::atomic<int> calls{0};
    p.setCancellationHandler([&] { ++calls; });
    EXPECT_FALSE(p.isCancellable());
    p.cancel();  // a hint for the user interface only: cancel still works
    std::thread([&] { p.cancel(); }).join();
    p.cancel();
    EXPECT_TRUE(p.isCancelled());
    EXPECT_EQ(calls.load(), 1);
    EXPECT_EQ(w.seen.front(), "cancelled=true");

    int late = 0;
    // The progress is already cancelled, so the new handler runs inside this call; no loop is run
    // before the check.
    p.setCancellationHandler([&] { ++late; });
    EXPECT_EQ(late, 1);
    p.removeObserver(&w, "cancelled");
}

TEST(Progress, DescriptionsAreSetOrDefaultAndObservable) {
    NSProgress p(200);
    Watcher w;
    p.addObserver(&w, "localizedDescription", NSKeyValueObservingOptionNew, nullptr);
    p.addObserver(&w, "localizedAdditionalDescription", NSKeyValueObservingOptionNew, nullptr);
    p.setCompletedUnitCount(50);
    // The default text does not count as a description that was set.
    EXPECT_FALSE(p.hasLocalizedDescription());
    p.setLocalizedDescription("Installing Update");
    p.setCompletedUnitCount(100);
    EXPECT_EQ(p.localizedDescription(), "Installing Update");
    p.setLocalizedDescription(std::nullopt);
    EXPECT_EQ(p.localizedDescription(), "50% completed");
    EXPECT_EQ(p.localizedAdditionalDescription(), std::nullopt);
    p.setLocalizedAdditionalDescription("Copying");
    p.setLocalizedAdditionalDescription(std::nullopt);
    EXPECT_EQ(p.localizedAdditionalDescription(), std::nullopt);
    // 50 of 200 gives 25%. The move to 100 is reported even though the set text hides it, hence
    // the repeated line; clearing the text brings back the default, now 50%. The additional
    // description has no default, so clearing it reports an empty value.
    EXPECT_EQ(w.seen, (std::vector<std::string>{
                          "localizedDescription=25% completed",
                          "localizedDescription=Installing Update",
                          "localizedDescription=Installing Update",
                          "localizedDescription=50% completed",
                          "localizedAdditionalDescription=Copying",
                          "localizedAdditionalDescription=",
                      }));
    p.removeObserver(&w, "localizedDescription");
    p.removeObserver(&w, "localizedAdditionalDescription");
}

TEST(Progress, IndeterminateWithoutAKnownAmount) {
    struct Case {
        int64_t total, completed;
        bool indeterminate;
    };
    // A negative count on either side makes the progress indeterminate, and so do two zeros. Work
    // done against a total of zero does not, nor does going past the total.
    for (const Case& c :
         {Case{0, 0, true}, Case{-1, 0, true}, Case{-1, 500, true}, Case{100, -1, true},
          Case{100, 0, false}, Case{0, 5, false}, Case{100, 150, false}}) {
        NSProgress p(c.total);
        p.setCompletedUnitCount(c.completed);
        EXPECT_EQ(p.isIndeterminate(), c.indeterminate) << c.total << " " << c.completed;
    }
    NSProgress p(0);
    Watcher w;
    p.addObserver(&w, "indeterminate", NSKeyValueObservingOptionNew, nullptr);
    p.setTotalUnitCount(1000);
    // With nothing completed, 0 to 1000 changes the state from true to false, which gives one
    // report.
    EXPECT_EQ(w.seen, (std::vector<std::string>{"indeterminate=false"}));
    p.removeObserver(&w, "indeterminate");
}

TEST(Progress, KindAndUserInformation) {
    NSProgress p;
    Watcher w;
    // No options are passed, so only the number of reports matters below, not their values.
    p.addObserver(&w, "userInfo", 0, nullptr);
    p.setKind(NSProgressKindFile);
    p.setUserInfoObject(NSProgressFileOperationKindKey, NSProgressFileOperationKindDownloading);
    p.setUserInfoObject("url", "file:///tmp/a");
    p.setUserInfoObject("url", "file:///tmp/b");
    EXPECT_EQ(p.kind(), "NSProgressKindFile");
    EXPECT_EQ(p.userInfoObject("url"), std::optional<std::string>("file:///tmp/b"));
    EXPECT_EQ(p.valueForKey("userInfo").toMap().value("url").toString(), "file:///tmp/b");
    p.removeUserInfoObject("url");
    p.removeUserInfoObject("url");
    EXPECT_EQ(p.userInfoObject("url"), std::nullopt);
    // What remains is the file operation entry; "url" is gone and the kind is held apart from this
    // map.
    EXPECT_EQ(p.userInfo().size(), 1u);
    // Four matches the three sets and the one removal that found an entry; removing "url" again is
    // silent.
    EXPECT_EQ(w.seen.size(), 4u);
    p.removeObserver(&w, "userInfo");
}

}  // namespace
}  // namespace plat
