// The size boxes under the partition bar and the bar's slider cells, in
// process under Qt's offscreen platform: gigabytes written and read exactly
// in two locales, typed values, the stepper at its limits, the free line,
// the preferred size and the parts' places.
#include <gtest/gtest.h>

#include <QApplication>
#include <QImage>
#include <QLineEdit>
#include <QPainter>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "app/shell/lk_resize_controls_view.h"
#include "app/shell/lk_resize_slider.h"
#include "appkit/nib_loader.h"
#include "appkit/ns_font.h"
#include "appkit/ns_help_manager.h"
#include "appkit/ns_stepper.h"
#include "appkit/ns_text_field.h"
#include "appkit/ns_window.h"
#include "testing/tools.h"

namespace app {
namespace {

// Sizes here are decimal gigabytes, held as 64-bit integers. The type matters: 20 * GB does not
// fit 32 bits, and expected byte counts are compared exactly, which doubles could not do near the
// top of the range.
constexpr uint64_t GB = 1000000000;
constexpr uint64_t kMax64 = std::numeric_limits<uint64_t>::max();

TEST(DecimalGigabytes, WrittenExactlyHalfToEvenInTheLocalesForm) {
    struct Case {
        uint64_t bytes;
        const char* en;
        const char* de;
    };
    // Two decimals at most, with trailing zeros and a bare separator left out. 1005000000 bytes is
    // 1.005, a tie between 1.00 and 1.01; the even hundredth is 1.00, written "1". 9995000000 is
    // 9.995, between 9.99 and 10.00, and becomes "10".
    const Case cases[] = {
        {0, "0", "0"},
        {123456789012, "123.46", "123,46"},
        {1000000000000, "1,000", "1.000"},
        {12500000000, "12.5", "12,5"},
        {20 * GB, "20", "20"},
        // Exact ties go to the even hundredth; as a double 2.675 lies just
        // below its tie and would give 2.67.
        {2675000000, "2.68", "2,68"},
        {2665000000, "2.66", "2,66"},
        {2665000001, "2.67", "2,67"},
        {1005000000, "1", "1"},
        // Rounding carries into the whole number and the grouping.
        {999995000000, "1,000", "1.000"},
        {9995000000, "10", "10"},
        {999, "0", "0"},
        {kMax64, "18,446,744,073.71", "18.446.744.073,71"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(formatDecimalGigabytes(c.bytes, "en_US"), c.en) << c.bytes;
        EXPECT_EQ(formatDecimalGigabytes(c.bytes, "de_DE"), c.de) << c.bytes;
    }
    // French groups with U+202F, the bytes e2 80 af in UTF-8. The literal is split because a hex
    // escape takes in all hex digits that follow: "\xaf234" would be read as one escape.
    EXPECT_EQ(formatDecimalGigabytes(1234567000000000, "fr_FR"),
              "1\xe2\x80\xaf"
              "234\xe2\x80\xaf"
              "567");
}

TEST(DecimalGigabytes, UserLocaleComesFromTheEnvironment) {
    plat::testing::ScopedEnv all("LC_ALL", "de_DE.UTF-8");
    EXPECT_EQ(formatDecimalGigabytes(123456789012, ""), "123,46");
    // Asserted before the dereference below, since reading an empty optional is undefined.
    ASSERT_TRUE(parseDecimalGigabytes("12,5", ""));
    EXPECT_EQ(parseDecimalGigabytes("12,5", "")->bytes, 12500000000u);
}

TEST(DecimalGigabytes, ReadExactly) {
    using Kind = ParsedGigabytes::Kind;
    // A text that is no number gives no value at all, while a negative or too large number gives a
    // value with that kind. In those rows the remaining columns are only filler: kind counts when
    // number is true, and bytes and dropped count when kind is also bytes.
    struct Case {
        const char* locale;
        const char* text;
        bool number;
        Kind kind;
        uint64_t bytes;
        bool dropped;
    };
    // Nine decimals reach down to one byte, so a tenth decimal is a fraction of a byte.
    // "18446744073.7095516159" is cut to kMax64 with dropped set, but "18446744073.709551616" is
    // exactly 2^64 and too large. The sign is judged before the cut: "-0.0000000001" is negative
    // although it is less than a byte, while "-0" is plain zero. The bytes e2 88 92 are the
    // typographic minus U+2212.
    const Case cases[] = {
        {"en_US", "12.5", true, Kind::bytes, 12500000000, false},
        {"en_US", " 7 ", true, Kind::bytes, 7 * GB, false},
        {"en_US", "+3", true, Kind::bytes, 3 * GB, false},
        {"en_US", "1,000", true, Kind::bytes, 1000 * GB, false},
        {"en_US", "1,234,567.5", true, Kind::bytes, 1234567500000000, false},
        {"en_US", "12.", true, Kind::bytes, 12 * GB, false},
        {"en_US", ".5", true, Kind::bytes, GB / 2, false},
        {"en_US", "0012.500", true, Kind::bytes, 12500000000, false},
        // Fractions of a byte are dropped, not rounded.
        {"en_US", "1.0000000004", true, Kind::bytes, GB, true},
        {"en_US", "1.0000000009", true, Kind::bytes, GB, true},
        {"en_US", "0.0000000001", true, Kind::bytes, 0, true},
        {"en_US", "-0", true, Kind::bytes, 0, false},
        {"en_US", "-1", true, Kind::negative, 0, false},
        {"en_US", "-0.0000000001", true, Kind::negative, 0, false},
        {"en_US",
         "\xe2\x88\x92"
         "2",
         true, Kind::negative, 0, false},
        // 2^64 bytes and beyond.
        {"en_US", "18446744073.709551615", true, Kind::bytes, kMax64, false},
        {"en_US", "18446744073.7095516159", true, Kind::bytes, kMax64, true},
        {"en_US", "18446744073.709551616", true, Kind::tooLarge, 0, false},
        {"en_US", "20000000000", true, Kind::tooLarge, 0, false},
        {"en_US", "99999999999999999999999999999999", true, Kind::tooLarge, 0, false},
        // No number.
        {"en_US", "", false, Kind::bytes, 0, false},
        {"en_US", "  ", false, Kind::bytes, 0, false},
        {"en_US", "abc", false, Kind::bytes, 0, false},
        {"en_US", "12abc", false, Kind::bytes, 0, false},
        {"en_US", "1.2.3", false, Kind::bytes, 0, false},
        {"en_US", "1e5", false, Kind::bytes, 0, false},
        {"en_US", "-", false, Kind::bytes, 0, false},
        {"en_US", ".", false, Kind::bytes, 0, false},
        {"en_US", "nan", false, Kind::bytes, 0, false},
        {"en_US", "inf", false, Kind::bytes, 0, false},
        {"en_US", "0x10", false, Kind::bytes, 0, false},
        // Grouping only between groups of three.
        {"en_US", "12,5", false, Kind::bytes, 0, false},
        {"en_US", "1,00", false, Kind::bytes, 0, false},
        {"en_US", "1234,567", false, Kind::bytes, 0, false},
        {"en_US", ",123", false, Kind::bytes, 0, false},
        {"en_US", "1,", false, Kind::bytes, 0, false},
        {"en_US", "1,000.5,0", false, Kind::bytes, 0, false},
        {"de_DE", "12,5", true, Kind::bytes, 12500000000, false},
        {"de_DE", "1.000,25", true, Kind::bytes, 1000250000000, false},
        {"de_DE", "1000,25", true, Kind::bytes, 1000250000000, false},
        {"de_DE", "-1", true, Kind::negative, 0, false},
        {"de_DE", "20000000000", true, Kind::tooLarge, 0, false},
        {"de_DE", "1,0000000004", true, Kind::bytes, GB, true},
        // A point typed as in English is no number in German, rather than
        // a size a hundred times too big.
        {"de_DE", "12.5", false, Kind::bytes, 0, false},
        {"de_DE", "12,5,0", false, Kind::bytes, 0, false},
        // Where a space groups, any space does.
        {"fr_FR",
         "1\xe2\x80\xaf"
         "000,5",
         true, Kind::bytes, 1000500000000, false},
        {"fr_FR", "1 000,5", true, Kind::bytes, 1000500000000, false},
        {"fr_FR",
         "1\xc2\xa0"
         "000",
         true, Kind::bytes, 1000 * GB, false},
        {"fr_FR", "1 00", false, Kind::bytes, 0, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.locale) + " \"" + c.text + "\"");
        std::optional<ParsedGigabytes> parsed = parseDecimalGigabytes(c.text, c.locale);
        // An assertion, not an expectation: a mismatch ends the test here, so the value is not
        // read when it is missing. Rows after the failing one do not run.
        ASSERT_EQ(parsed.has_value(), c.number);
        if (!parsed) {
            continue;
        }
        EXPECT_EQ(parsed->kind, c.kind);
        if (c.kind == Kind::bytes) {
            EXPECT_EQ(parsed->bytes, c.bytes);
            EXPECT_EQ(parsed->droppedFraction, c.dropped);
        }
    }
}

TEST(DecimalGigabytes, EveryWrittenSizeReadsBackWithinHalfAHundredth) {
    // Chosen around the rounding step. 4999999 is just under half a hundredth and is written "0";
    // 5000000 is a tie and also goes to the even "0", so it comes back wrong by exactly the
    // permitted 5000000 bytes.
    const uint64_t sizes[] = {0,          1,     4999999, 5000000, 123456789012, 999995000000,
                              kMax64 - 1, kMax64};
    for (const char* locale : {"en_US", "de_DE"}) {
        for (uint64_t bytes : sizes) {
            std::optional<ParsedGigabytes> back =
                parseDecimalGigabytes(formatDecimalGigabytes(bytes, locale), locale);
            ASSERT_TRUE(back) << locale << " " << bytes;
            // kMax64 is written as 18,446,744,073.71, which is 448385 bytes more than kMax64
            // itself. Read back it no longer fits 64 bits, so tooLarge is the right answer for it.
            if (back->kind == ParsedGigabytes::Kind::tooLarge) {
                // Only the top sizes round up to 2^64 bytes.
                EXPECT_GT(bytes, kMax64 - 5000000);
                continue;
            }
            // The smaller is taken from the larger because the difference is unsigned and would
            // wrap below zero.
            const uint64_t diff = back->bytes > bytes ? back->bytes - bytes : bytes - back->bytes;
            EXPECT_LE(diff, 5000000u) << locale << " " << bytes;
        }
    }
}

TEST(NumberFormatterRounding, EachModeOnExactTiesAndBeyond) {
    using Mode = plat::NSNumberFormatter::RoundingMode;
    // One column for each input. The negative one tells floor from down and ceiling from up: floor
    // and ceiling go by direction on the number line, so -0.25 gives -0.3 and -0.2, while down and
    // up go by magnitude. The last column lies beyond the tie, where all three half modes agree on
    // 0.3.
    struct Case {
        Mode mode;
        const char* at25;
        const char* at35;
        const char* atMinus25;
        const char* at251;
    };
    // 0.25, 0.35, -0.25, 0.251 to one decimal.
    const Case cases[] = {
        {Mode::ceiling, "0.3", "0.4", "-0.2", "0.3"},
        {Mode::floor, "0.2", "0.3", "-0.3", "0.2"},
        {Mode::down, "0.2", "0.3", "-0.2", "0.2"},
        {Mode::up, "0.3", "0.4", "-0.3", "0.3"},
        {Mode::halfEven, "0.2", "0.4", "-0.2", "0.3"},
        {Mode::halfDown, "0.2", "0.3", "-0.2", "0.3"},
        {Mode::halfUp, "0.3", "0.4", "-0.3", "0.3"},
    };
    for (const Case& c : cases) {
        plat::NSNumberFormatter f;
        f.localeIdentifier = "en_US";
        f.maximumFractionDigits = 1;
        f.roundingMode = c.mode;
        SCOPED_TRACE(int(c.mode));
        // The decimal is given as minus sign, digits and power of ten, so "25" with -2 is exactly
        // 0.25. As a double, 0.35 would not be an exact tie and the half modes could not be told
        // apart reliably.
        EXPECT_EQ(f.stringFromDecimal({false, "25", -2}), c.at25);
        EXPECT_EQ(f.stringFromDecimal({false, "35", -2}), c.at35);
        EXPECT_EQ(f.stringFromDecimal({true, "25", -2}), c.atMinus25);
        EXPECT_EQ(f.stringFromDecimal({false, "251", -3}), c.at251);
    }
    plat::NSNumberFormatter f;
    f.localeIdentifier = "de_DE";
    f.maximumFractionDigits = 2;
    // With this set the separator stays even when no fraction follows, hence "1.234,". In the next
    // check -0.004 rounds to zero at two decimals, and the result is "0," without its sign.
    f.alwaysShowsDecimalSeparator = true;
    EXPECT_EQ(f.stringFromNumber(1234.0), "1.234,");
    EXPECT_EQ(f.stringFromDecimal({true, "4", -3}), "0,") << "a rounded-off minus goes";
    EXPECT_EQ(f.stringFromNumber(-1234.5678), "-1.234,57");
    ASSERT_TRUE(f.numberFromString("-1.234,5"));
    // An exact comparison is fine here, as -1234.5 has an exact binary form.
    EXPECT_EQ(*f.numberFromString("-1.234,5"), -1234.5);
}

// ---- The view

// A window showing the controls, and what observers heard of "volumeSize".
class ResizeControls : public ::testing::Test, public plat::NSObject {
protected:
    // The limits are set before the size, so that the size is set when its range already holds.
    // The observer comes after all three, so m_heard starts without the changes made here. The
    // help manager is shared by the whole process, so help left by an earlier test is cleared
    // last.
    void SetUp() override {
        m_window = std::make_unique<plat::NSWindow>(plat::NSMakeRect(0, 0, 200, 100));
        auto* content = new plat::NSView(plat::NSMakeRect(0, 0, 200, 100));
        m_window->setContentView(content);
        m_view = new LkResizeControlsView(plat::NSMakeRect(10, 10, 120, 42));
        content->addSubview(m_view);
        m_view->setLocale("en_US");
        m_view->setMinVolumeSize(10 * GB);
        m_view->setMaxVolumeSize(20 * GB);
        m_view->setVolumeSize(15 * GB);
        m_view->addObserver(this, "volumeSize", plat::NSKeyValueObservingOptionNew, nullptr);
        m_window->makeKeyAndOrderFront(nullptr);
        QApplication::processEvents();
        plat::NSHelpManager::sharedHelpManager().clearShownHelp();
    }
    void TearDown() override {
        // Done while the window still stands: once it is reset, m_view can no longer be relied on,
        // and the fixture must not stay registered as an observer after it is gone.
        m_view->removeObserver(this, "volumeSize");
        m_window.reset();
    }
    // The fixture is its own observer and keeps the new sizes in the order heard. An empty m_heard
    // therefore means that no change was announced, which is more than the size merely being the
    // same afterwards.
    void observeValueForKeyPath(const std::string& keyPath, plat::NSObject*,
                                const plat::NSKeyValueChange& change, void*) override {
        if (keyPath == "volumeSize") {
            m_heard.push_back(change.newValue.toULongLong());
        }
    }

    // Typed into the field and committed with Return.
    void type(const std::string& text) {
        QLineEdit* editor = m_view->sizeField()->editor();
        editor->setFocus();
        // Selecting first makes the insertion replace the old text. With an empty string the
        // insertion only deletes the selection, which is how the empty entry is typed.
        editor->selectAll();
        editor->insert(QString::fromStdString(text));
        // The signal is emitted directly instead of sending a key press. QLineEdit holds it back
        // for a real Return if a validator or input mask rejects the text; here any text reaches
        // the view's own check.
        Q_EMIT editor->returnPressed();
    }
    std::vector<std::string> shownHelp() const {
        std::vector<std::string> out;
        for (const auto& shown : plat::NSHelpManager::sharedHelpManager().shownHelp()) {
            out.push_back(shown.text);
        }
        return out;
    }

    plat::testing::TempDir m_machine;
    // Declared after m_machine because members are initialised in declaration order and this one
    // needs the directory's path. Destruction runs the other way, so the variable is dealt with
    // before the directory goes. Each test has a fixture, and so a directory, of its own.
    plat::testing::ScopedEnv m_root{"SIMMAC_ROOT", m_machine.path()};
    std::unique_ptr<plat::NSWindow> m_window;
    LkResizeControlsView* m_view = nullptr;
    std::vector<uint64_t> m_heard;
};

TEST_F(ResizeControls, TypedValuesInBothLocales) {
    struct Case {
        const char* locale;
        const char* typed;
        bool help;
        uint64_t stored;
        const char* shown;
    };
    const uint64_t start = 15 * GB;
    // Two outcomes go with the help: a number outside the limits is stored as the nearer limit,
    // while a text that is no number, negative or too large leaves the size alone. "20.0000000004"
    // gets the help although its whole bytes equal the maximum, because the dropped fraction puts
    // it above. "19.999999999" is in range and kept to the byte, yet the field shows "20".
    const Case cases[] = {
        {"en_US", "12.5", false, 12500000000, "12.5"},
        {"en_US", "25", true, 20 * GB, "20"},
        {"en_US", "5", true, 10 * GB, "10"},
        {"en_US", "10", false, 10 * GB, "10"},
        {"en_US", "20", false, 20 * GB, "20"},
        {"en_US", "10.0000000004", false, 10 * GB, "10"},
        {"en_US", "20.0000000004", true, 20 * GB, "20"},
        {"en_US", "19.999999999", false, 19999999999, "20"},
        {"en_US", "-1", true, start, "15"},
        {"en_US", "letters", true, start, "15"},
        {"en_US", "20000000000", true, start, "15"},
        {"en_US", "", true, start, "15"},
        {"de_DE", "12,5", false, 12500000000, "12,5"},
        {"de_DE", "25", true, 20 * GB, "20"},
        {"de_DE", "5", true, 10 * GB, "10"},
        {"de_DE", "-1", true, start, "15"},
        {"de_DE", "Buchstaben", true, start, "15"},
        {"de_DE", "20000000000", true, start, "15"},
        {"de_DE", "12.5", true, start, "15"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.locale) + " \"" + c.typed + "\"");
        m_view->setLocale(c.locale);
        // Back to the start for each row, so that no row depends on the one before. This may
        // itself announce a change, which is why m_heard is cleared after it.
        m_view->setVolumeSize(start);
        m_heard.clear();
        plat::NSHelpManager::sharedHelpManager().clearShownHelp();
        type(c.typed);
        EXPECT_EQ(m_view->volumeSize(), c.stored);
        EXPECT_EQ(m_view->sizeField()->stringValue(), c.shown);
        EXPECT_EQ(shownHelp(),
                  c.help ? std::vector<std::string>{"Invalid value"} : std::vector<std::string>{});
        // The help is shown, not left on the field.
        EXPECT_EQ(
            plat::NSHelpManager::sharedHelpManager().contextHelpForObject(m_view->sizeField()), "");
        // One announcement of the final value at most: a clamped "25" is heard as 20 GB only,
        // never as 25 GB first.
        EXPECT_EQ(m_heard,
                  c.stored == start ? std::vector<uint64_t>{} : std::vector<uint64_t>{c.stored});
    }
}

TEST_F(ResizeControls, OneChangeTypedInRangeGivesTheStoredValueAgain) {
    // The fixture's minimum of 10 GB would turn the 1 GB typed below into an invalid value.
    m_view->setMinVolumeSize(0);
    type("1.0000000004");
    EXPECT_EQ(m_view->volumeSize(), GB);
    EXPECT_EQ(m_view->sizeField()->stringValue(), "1");
    // The same size again, typed or set by the owner, is no change.
    type("1.00");
    m_view->setVolumeSize(GB);
    EXPECT_EQ(m_heard, std::vector<uint64_t>{GB});
    EXPECT_EQ(m_view->sizeField()->stringValue(), "1") << "the field is rewritten";
}

TEST_F(ResizeControls, ReturnOnTheShownTextKeepsTheExactSize) {
    // A limit that is no round number, as the helper reports them.
    m_view->setMaxVolumeSize(12345678901);
    m_view->setVolumeSize(12345678901);
    m_heard.clear();
    // The field already shows "12.35" for 12345678901 bytes. Taken literally, that text is
    // 12350000000, which is over the maximum and would bring up the help. Text equal to what is
    // shown must keep the stored size.
    type("12.35");
    EXPECT_EQ(m_view->volumeSize(), 12345678901u);
    EXPECT_TRUE(shownHelp().empty()) << "the shown maximum is no invalid value";
    m_view->setVolumeSize(11111111111);
    m_heard.clear();
    // Read as typed, "11.11" would be 11110000000 and lose 1111111 bytes through a mere Return.
    type("11.11");
    EXPECT_EQ(m_view->volumeSize(), 11111111111u);
    EXPECT_TRUE(m_heard.empty());
    // Another text is taken as typed.
    type("11.1");
    EXPECT_EQ(m_view->volumeSize(), 11100000000u);
}

TEST_F(ResizeControls, HelpIsShownAtTheLowerLeftCornerAndRecorded) {
    type("25");
    const auto& shown = plat::NSHelpManager::sharedHelpManager().shownHelp();
    ASSERT_EQ(shown.size(), 1u);
    // The view is 42 high and Qt counts y downwards, so y = 42 is its lower edge.
    const QPoint corner = m_view->widget()->mapToGlobal(QPoint(0, 42));
    EXPECT_EQ(shown[0].screenPoint.x, corner.x());
    EXPECT_EQ(shown[0].screenPoint.y, corner.y());
    EXPECT_EQ(shown[0].viewPath, "sizeField");
    // The same showing is also recorded as a line of text: the word "show", the screen point, the
    // view's path, then a tab before the help text.
    const std::vector<std::string> lines = plat::NSHelpManager::recordedHelp();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0], "show " + std::to_string(corner.x()) + " " + std::to_string(corner.y()) +
                            " sizeField\tInvalid value");
}

TEST_F(ResizeControls, StepperMovesByAGigabyteAndStopsAtBothLimits) {
    plat::NSStepper* stepper = m_view->stepper();
    EXPECT_EQ(stepper->increment(), 1e9);
    EXPECT_FALSE(stepper->valueWraps());
    EXPECT_EQ(stepper->minValue(), 10e9);
    EXPECT_EQ(stepper->maxValue(), 20e9);
    stepper->stepUp();
    EXPECT_EQ(m_view->volumeSize(), 16 * GB);
    EXPECT_EQ(m_view->sizeField()->stringValue(), "16");
    // One byte short of the maximum, so a full step would overshoot by almost a gigabyte. The step
    // is cut to the limit and not refused; the step down from 10 GB + 1 below is its mirror image.
    m_view->setVolumeSize(20 * GB - 1);
    stepper->stepUp();
    EXPECT_EQ(m_view->volumeSize(), 20 * GB) << "held at the maximum";
    m_heard.clear();
    stepper->stepUp();
    EXPECT_EQ(m_view->volumeSize(), 20 * GB);
    EXPECT_TRUE(m_heard.empty()) << "no change at the maximum";
    m_view->setVolumeSize(10 * GB + 1);
    stepper->stepDown();
    EXPECT_EQ(m_view->volumeSize(), 10 * GB) << "held at the minimum";
    m_heard.clear();
    stepper->stepDown();
    EXPECT_EQ(m_view->volumeSize(), 10 * GB);
    EXPECT_TRUE(m_heard.empty());
}

// The sum and difference of unsigned sizes would wrap here: kMax64 plus a gigabyte is 999999999,
// and half a gigabyte less a whole one lands near 2^64. The results must be held at the limits
// instead.
TEST_F(ResizeControls, StepperNeverWrapsAtTheEndsOfTheByteRange) {
    plat::NSStepper* stepper = m_view->stepper();
    m_view->setMinVolumeSize(0);
    m_view->setMaxVolumeSize(kMax64);
    m_view->setVolumeSize(kMax64);
    stepper->stepUp();
    EXPECT_EQ(m_view->volumeSize(), kMax64);
    stepper->stepDown();
    // The stepper's values are doubles, and kMax64 as a double is already 2^64. The exact result
    // shows that the step is taken on the stored integer and not on the stepper's value.
    EXPECT_EQ(m_view->volumeSize(), kMax64 - GB) << "exactly 10^9, where a double is 2048 apart";
    m_view->setVolumeSize(GB / 2);
    stepper->stepDown();
    EXPECT_EQ(m_view->volumeSize(), 0u);
    stepper->stepDown();
    EXPECT_EQ(m_view->volumeSize(), 0u);
    // Limits beyond a double's precision still hold.
    m_view->setMaxVolumeSize(kMax64 - 5);
    m_view->setVolumeSize(kMax64 - 5);
    stepper->stepUp();
    EXPECT_EQ(m_view->volumeSize(), kMax64 - 5);
}

TEST_F(ResizeControls, SizesWrittenByKeyNeverWrap) {
    // As a binding or a screen reader writes them.
    struct Case {
        // The variant's type matters as well as its value. An integer -1 leaves the size as it
        // was, whereas a double of -5e9 is clamped to the minimum. Cast blindly, -1 would be
        // kMax64 and end up at the 20 GB maximum, so the 15 GB expected tells the two apart. NaN
        // has no nearest limit and also changes nothing.
        QVariant written;
        const char* key;
        uint64_t expected;
    };
    const Case cases[] = {
        {QVariant(qulonglong(12 * GB)), "volumeSize", 12 * GB},
        {QVariant(qlonglong(-1)), "volumeSize", 15 * GB},
        {QVariant(-5e9), "volumeSize", 10 * GB},
        {QVariant(1e30), "volumeSize", 20 * GB},
        {QVariant(std::nan("")), "volumeSize", 15 * GB},
        {QVariant(-1.0), "minVolumeSize", 0},
        {QVariant(1e30), "maxVolumeSize", kMax64},
        {QVariant(qlonglong(-7)), "maxVolumeSize", 20 * GB},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.key) + " " + c.written.toString().toStdString());
        // All three are set again for each row, since the rows that write a limit would otherwise
        // change the range of those after them.
        m_view->setMinVolumeSize(10 * GB);
        m_view->setMaxVolumeSize(20 * GB);
        m_view->setVolumeSize(15 * GB);
        m_view->setValueForKey(c.written, c.key);
        EXPECT_EQ(m_view->valueForKey(c.key).toULongLong(), c.expected);
    }
}

TEST_F(ResizeControls, LockedTakesNoInput) {
    // An edit not yet committed goes when the box locks.
    QLineEdit* editor = m_view->sizeField()->editor();
    editor->selectAll();
    // Inserted without Return, so the text is in the editor but volumeSize is still 15 GB. Locking
    // must put the stored size back in the field.
    editor->insert("17");
    m_view->setLocked(true);
    EXPECT_EQ(m_view->sizeField()->stringValue(), "15");
    EXPECT_FALSE(m_view->controlsEnabled());
    EXPECT_FALSE(m_view->stepper()->isEnabled());
    EXPECT_FALSE(m_view->sizeField()->isEnabled());
    // Called directly, past any disabled control on screen, so the lock has to hold in the
    // stepping itself.
    m_view->stepper()->stepUp();
    EXPECT_EQ(m_view->volumeSize(), 15 * GB);
    m_view->setLocked(false);
    EXPECT_TRUE(m_view->controlsEnabled());
    EXPECT_TRUE(m_view->stepper()->isEnabled());
    EXPECT_TRUE(m_view->sizeField()->isEnabled());
    // The stepper follows its binding alone as well.
    m_view->setControlsEnabled(false);
    // controlsEnabled governs the stepper but not the field, while the lock disables both.
    EXPECT_FALSE(m_view->stepper()->isEnabled());
    EXPECT_TRUE(m_view->sizeField()->isEnabled());
}

// The field's frame, one pixel wide all round.
std::vector<QRgb> Rim(QWidget* widget) {
    QImage image(widget->size(), QImage::Format_ARGB32);
    // A fixed background under the widget, so that pixels it leaves unpainted are equal in two
    // pictures and do not count as a difference.
    image.fill(Qt::white);
    widget->render(&image);
    std::vector<QRgb> rim;
    for (int x = 0; x < image.width(); ++x) {
        rim.push_back(image.pixel(x, 0));
        rim.push_back(image.pixel(x, image.height() - 1));
    }
    for (int y = 0; y < image.height(); ++y) {
        rim.push_back(image.pixel(0, y));
        rim.push_back(image.pixel(image.width() - 1, y));
    }
    return rim;
}

TEST_F(ResizeControls, FieldShowsNoFocusRing) {
    QLineEdit* editor = m_view->sizeField()->editor();
    // The baseline has to be taken without focus, and showing the window may have given it to the
    // field. Events are processed after each focus change so that it has arrived before the
    // picture is taken.
    m_window->makeFirstResponder(nullptr);
    QApplication::processEvents();
    ASSERT_FALSE(editor->hasFocus());
    const std::vector<QRgb> unfocused = Rim(editor);
    editor->setFocus();
    QApplication::processEvents();
    ASSERT_TRUE(editor->hasFocus());
    EXPECT_EQ(Rim(editor), unfocused);
    // A field with the default ring does draw one.
    m_view->sizeField()->setFocusRingType(plat::NSFocusRingType::defaultType);
    // Guards the comparison above: if the rim never showed a ring, equal rims would prove nothing.
    EXPECT_NE(Rim(editor), unfocused);
}

TEST_F(ResizeControls, FreeLineKeptWhileUsedExceedsTheSize) {
    m_view->setUsedSize(5 * GB);
    EXPECT_EQ(m_view->freeSizeText()->string().toStdString(), "Free: 10 GB");
    m_view->setVolumeSize(12345678901);
    // 12345678901 less 5 GB is 7345678901 bytes, rounded to 7.35.
    EXPECT_EQ(m_view->freeSizeText()->string().toStdString(), "Free: 7.35 GB");
    // Used space now exceeds the size, and an unsigned difference would wrap to a huge free space.
    // The line keeps its last text until the size catches up; at 13 GB both are equal and nothing
    // is left, written in words.
    m_view->setUsedSize(13 * GB);
    EXPECT_EQ(m_view->freeSizeText()->string().toStdString(), "Free: 7.35 GB");
    m_view->setVolumeSize(13 * GB);
    EXPECT_EQ(m_view->freeSizeText()->string().toStdString(), "Free: Zero bytes");
}

TEST(ResizeControlsSize, PreferredSizeIsTheFreeLinePlusMargins) {
    struct Case {
        std::optional<plat::NSSize> text;
        plat::NSSize preferred;
    };
    // The text gets 12 more in width and 28 more in height, but the result is at least 96 by 42.
    // So 100 by 14 gives 112 by 42, 50 by 10 falls back to the minimum both ways, and 200.5 by 20
    // gives 212.5 by 48.
    const Case cases[] = {
        {std::nullopt, {96, 42}},
        {plat::NSSize{100, 14}, {112, 42}},
        {plat::NSSize{50, 10}, {96, 42}},
        {plat::NSSize{200.5, 20}, {212.5, 48}},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(LkResizeControlsView::preferredSizeForText(c.text), c.preferred);
    }
    LkResizeControlsView view(plat::NSMakeRect(0, 0, 96, 42));
    EXPECT_EQ(view.preferredSize(), (plat::NSSize{96, 42})) << "no free line yet";
    // The maximum is raised first so that the largest size fits, which makes the free line long.
    view.setMaxVolumeSize(kMax64);
    view.setVolumeSize(kMax64);
    const QString line = view.freeSizeText()->string();
    ASSERT_FALSE(line.isEmpty());
    QFontMetricsF metrics(view.freeSizeText()->effectiveFont());
    // Measured with the line's own font, so the expectation holds whichever font the machine
    // supplies.
    EXPECT_EQ(view.preferredSize(), LkResizeControlsView::preferredSizeForText(plat::NSSize{
                                        metrics.horizontalAdvance(line), metrics.height()}));
    EXPECT_EQ(plat::NSFontPointSize(view.freeSizeText()->effectiveFont()), 11);
}

TEST(ResizeControlsSize, PartsKeepTheirDistanceFromTheBottom) {
    LkResizeControlsView view(plat::NSMakeRect(0, 0, 120, 42));
    struct Case {
        double width, height;
    };
    for (Case c : {Case{120, 42}, Case{150, 60}}) {
        SCOPED_TRACE(c.height);
        // The origin of 5, 5 must not show up in the frames below, which are relative to the view.
        view.setFrame(plat::NSMakeRect(5, 5, c.width, c.height));
        const double h = c.height;
        // Views count from the top: a part y above the bottom with height
        // hp starts at h - y - hp.
        EXPECT_EQ(view.freeSizeText()->frame(), QRectF(13, h - 13, c.width - 13, 13));
        // The dot is 8 high and sits 2 above the bottom, so it starts at h - 10: 32 in a view of
        // 42 and 50 in one of 60.
        EXPECT_EQ(view.dot()->frame(), QRectF(0, h - 10, 8, 8));
        EXPECT_EQ(view.gbLabel()->frame(), QRectF(77, h - 39, 19, 15));
        // At a height of 42 this is y = -3: the stepper reaches three above the view's top edge.
        EXPECT_EQ(view.stepper()->frame(), plat::NSMakeRect(59, h - 45, 14, 27));
        // The field has the same frame at both heights, so it keeps its place from the top.
        EXPECT_EQ(view.sizeField()->frame(), plat::NSMakeRect(0, 0, 55, 21));
    }
    // Half of the dot's 8 by 8, which makes it a circle.
    EXPECT_EQ(view.dot()->cornerRadius(), 4);
    EXPECT_EQ(view.gbLabel()->string(), "GB");
}

TEST(ResizeControlsSize, TextLayersFollowTheWindowsScale) {
    plat::NSWindow window(plat::NSMakeRect(0, 0, 200, 100));
    auto* view = new LkResizeControlsView(plat::NSMakeRect(0, 0, 120, 42));
    window.setContentView(view);
    window.makeKeyAndOrderFront(nullptr);
    // Called by hand so that the layers take up the window's scale now, without waiting for a
    // change of screen.
    view->viewDidChangeBackingProperties();
    const double scale = window.backingScaleFactor();
    // Run once more with QT_SCALE_FACTOR=2.
    const char* factor = std::getenv("QT_SCALE_FACTOR");
    EXPECT_EQ(scale, factor ? std::atof(factor) : 1.0);
    for (plat::CATextLayer* text : {view->freeSizeText(), view->gbLabel()}) {
        EXPECT_EQ(text->contentsScale(), scale);
        EXPECT_EQ(text->allowsFontSubpixelQuantization(), scale < 2);
    }
}

// ---- The slider cells

QImage Drawn(plat::NSSlider& slider) {
    QImage image(int(slider.frame().size.width), int(slider.frame().size.height),
                 QImage::Format_ARGB32);
    image.fill(Qt::transparent);
    QPainter painter(&image);
    // Without the flag for the window background, only what the slider paints itself covers the
    // transparent image. The ink count further down depends on this.
    slider.widget()->render(&painter, QPoint(), QRegion(), QWidget::DrawChildren);
    return image;
}

TEST(ResizeSlider, OneInvisibleTickMarkAtNoChange) {
    LkResizeSlider slider(plat::NSMakeRect(0, 0, 300, 24));
    ASSERT_NE(dynamic_cast<LkResizeSliderCell*>(slider.cell()), nullptr);
    slider.setMinValue(-5e9);
    slider.setMaxValue(7e9);
    slider.cell()->setNumberOfTickMarks(1);
    plat::NSSliderCell* cell = slider.cell();
    // With one tick the value is zero, where the middle of the range from -5e9 to 7e9 would be
    // 1e9. Index 3 is beyond the one tick and gives zero as well.
    EXPECT_EQ(cell->tickMarkValueAtIndex(0), 0.0);
    EXPECT_EQ(cell->tickMarkValueAtIndex(3), 0.0);
    EXPECT_EQ(cell->closestTickMarkValueToValue(6e9), 0.0);

    // Only the knob is drawn: the track's far end stays clear, where a
    // plain slider draws its bar and, below it, the tick mark.
    plat::NSSlider plain(plat::NSMakeRect(0, 0, 300, 24));
    plain.setMinValue(-5e9);
    plain.setMaxValue(7e9);
    plain.cell()->setNumberOfTickMarks(3);
    for (plat::NSSlider* s : {static_cast<plat::NSSlider*>(&slider), &plain}) {
        // At the minimum the knob stands at the left end, so the right half of the picture holds
        // nothing but track and ticks.
        s->setDoubleValue(-5e9);
    }
    // The same count as the plain slider, so that both are asked to draw ticks and the difference
    // comes from the cell alone.
    slider.cell()->setNumberOfTickMarks(3);
    const QImage ours = Drawn(slider), theirs = Drawn(plain);
    // Counts pixels that are not fully transparent in the columns from x0 up to, but not
    // including, x1.
    auto inked = [](const QImage& image, int x0, int x1) {
        int count = 0;
        for (int y = 0; y < image.height(); ++y)
            for (int x = x0; x < x1; ++x)
                count += qAlpha(image.pixel(x, y)) != 0;
        return count;
    };
    EXPECT_GT(inked(theirs, 150, 300), 0) << "the plain slider draws its bar";
    EXPECT_EQ(inked(ours, 150, 300), 0);
    EXPECT_GT(inked(ours, 0, 30), 0) << "the knob is drawn";
}

TEST(ResizeSlider, LayoutsMakeLarkspanSliders) {
    registerResizeSliderClasses();
    ASSERT_TRUE(plat::NSNib::isViewClassRegistered("LarkspanSlider"));
    ASSERT_TRUE(plat::NSNib::isViewClassRegistered("LkResizeSlider"));
    // This type is a cell, despite its name. Three ticks over 0 to 10 fall at 0, 5 and 10, so
    // index 1 gives 5, where the resize slider's cell would answer 0.
    LarkspanSlider cell;
    cell.setMinValue(0);
    cell.setMaxValue(10);
    cell.setNumberOfTickMarks(3);
    EXPECT_EQ(cell.tickMarkValueAtIndex(1), 5.0) << "the ticks stay NSSliderCell's";
}

}  // namespace
}  // namespace app
