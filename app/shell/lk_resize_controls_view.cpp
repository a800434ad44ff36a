/*
 * Keeps one byte count and shows it as gigabyte text, a stepper position and a free-space line.
 * Typed text is parsed and limited in sizeFieldDidChange, while the stepper writes through its
 * binding into takeBoundVolumeSize; both paths end in setVolumeSize, which notifies observers and
 * redraws the texts. Conversion between text and bytes works on decimal digits, so no size is
 * rounded by a double on the way. The limits are applied by those two input paths, not by
 * setVolumeSize itself.
 */
#include "app/shell/lk_resize_controls_view.h"

#include <QFontMetricsF>
#include <algorithm>
#include <cstdint>
#include <limits>

#include "appkit/ns_bundle.h"
#include "appkit/ns_font.h"
#include "appkit/ns_help_manager.h"
#include "appkit/ns_stepper.h"
#include "appkit/ns_text_field.h"
#include "appkit/ns_window.h"

namespace app {

namespace {

constexpr uint64_t kGigabyte = 1000000000;

// Used for writing and for reading, so both follow the same separators. Half-even rounding turns
// 1125000000 bytes, which is 1.125, into 1.12.
plat::NSNumberFormatter GigabyteFormatter(const std::string& locale) {
    plat::NSNumberFormatter f;
    f.minimumFractionDigits = 0;
    f.maximumFractionDigits = 2;
    f.alwaysShowsDecimalSeparator = false;
    f.roundingMode = plat::NSNumberFormatter::RoundingMode::halfEven;
    f.localeIdentifier = locale;
    return f;
}

// The byte count becomes the digits and -9 the power of ten, so 1500000000 stands for exactly 1.5.
plat::NSDecimal Gigabytes(uint64_t bytes) {
    return plat::NSDecimal{false, std::to_string(bytes), -9};
}

QColor Calibrated(int r, int g, int b) {
    return plat::NSColor::colorWithCalibratedRed(r / 255.0, g / 255.0, b / 255.0, 1).qColor();
}

// The parts' places as the layout gives them, measured from the bottom of
// the view; views here count from the top.
QRectF FromBottom(double x, double y, double width, double height, double viewHeight) {
    // A part 15 high and 24 above the bottom of a view 42 high gets y = 42 - 24 - 15 = 3.
    return QRectF(x, viewHeight - y - height, width, height);
}

// A byte count written by key: whole numbers as they are (none below 0),
// doubles saturated into the 64-bit range (none for NaN).
std::optional<uint64_t> ByteCount(const QVariant& value) {
    const int type = value.typeId();
    if (type == QMetaType::Double || type == QMetaType::Float) {
        const double d = value.toDouble();
        // Only NaN differs from itself.
        if (d != d) {
            return std::nullopt;
        }
        // The largest 64-bit count has no exact double and would round up to 2^64, so the test
        // uses 2^64 itself. Converting a double that large to uint64_t would be undefined, hence
        // the saturation first.
        constexpr double kTwoTo64 = 18446744073709551616.0;
        return d <= 0 ? 0 : d >= kTwoTo64 ? std::numeric_limits<uint64_t>::max() : uint64_t(d);
    }
    bool ok = false;
    // Unsigned types are read apart because counts from 2^63 up do not fit the signed read below.
    if (type == QMetaType::ULongLong || type == QMetaType::UInt || type == QMetaType::ULong) {
        const qulonglong u = value.toULongLong(&ok);
        return ok ? std::optional<uint64_t>(u) : std::nullopt;
    }
    const qlonglong s = value.toLongLong(&ok);
    return ok && s >= 0 ? std::optional<uint64_t>(uint64_t(s)) : std::nullopt;
}

}  // namespace

std::string formatDecimalGigabytes(uint64_t bytes, const std::string& locale) {
    return GigabyteFormatter(locale).stringFromDecimal(Gigabytes(bytes));
}

std::optional<ParsedGigabytes> parseDecimalGigabytes(const std::string& text,
                                                     const std::string& locale) {
    std::optional<plat::NSDecimal> number = GigabyteFormatter(locale).decimalFromString(text);
    if (!number) {
        return std::nullopt;
    }
    ParsedGigabytes out;
    if (number->negative) {
        out.kind = ParsedGigabytes::Kind::negative;
        return out;
    }
    // digits × 10^(exponent + 9) bytes; the exponent is never above 0.
    const std::string& digits = number->digits;
    // "1.5" has digits "15" and exponent -1, so shift is 8 and eight zeros are appended:
    // 1500000000.
    const int64_t shift = int64_t(number->exponent) + 9;
    std::string whole;
    if (shift >= 0) {
        whole = digits == "0" ? "0" : digits + std::string(size_t(shift), '0');
    } else {
        const size_t dropped = size_t(-shift);
        // "0.0000000015" has digits "15" and exponent -10, so one digit is dropped: 1 byte remains
        // and droppedFraction is set. When no digit is left over, the whole part is "0".
        whole = digits.size() > dropped ? digits.substr(0, digits.size() - dropped) : "0";
        // The digits carry no trailing zeros, so any dropped one is a fraction.
        out.droppedFraction = digits != "0";
    }
    // Leading zeros would spoil the comparison by length that follows.
    size_t first = whole.find_first_not_of('0');
    whole = first == std::string::npos ? "0" : whole.substr(first);
    static const std::string kMax = std::to_string(std::numeric_limits<uint64_t>::max());
    // More digits means a larger number, and with equal length the order of the strings is the
    // order of the numbers. This runs before the conversion, so the loop below cannot overflow.
    if (whole.size() > kMax.size() || (whole.size() == kMax.size() && whole > kMax)) {
        out.kind = ParsedGigabytes::Kind::tooLarge;
        out.droppedFraction = false;
        return out;
    }
    uint64_t bytes = 0;
    for (char c : whole) {
        bytes = bytes * 10 + uint64_t(c - '0');
    }
    out.bytes = bytes;
    return out;
}

LkResizeControlsView::LkResizeControlsView(plat::NSRect frame) : plat::NSView(frame) {
    setWantsLayer(true);
    setLayer(plat::CALayer::layer());

    m_sizeFieldFormatter = GigabyteFormatter(m_locale);
    m_sizeField = new plat::NSTextField(plat::NSMakeRect(0, 0, 55, 21));
    m_sizeField->setOutletName("sizeField");
    m_sizeField->setFocusRingType(plat::NSFocusRingType::none);
    m_sizeField->setTarget(this);
    m_sizeField->setAction("sizeFieldDidChange:");
    addSubview(m_sizeField);

    m_stepper = new plat::NSStepper(plat::NSMakeRect(59, 0, 14, 27));
    m_stepper->setOutletName("stepper");
    // The bound value is in bytes, so one click has to move it by 10^9.
    m_stepper->setIncrement(double(kGigabyte));
    m_stepper->setValueWraps(false);
    addSubview(m_stepper);

    m_freeSizeLayer = plat::CATextLayer::layer();
    m_freeSizeLayer->setFont(plat::NSFontSystemFontOfSize(11));
    m_freeSizeLayer->setFontSize(11);
    m_freeSizeLayer->setForegroundColor(Calibrated(111, 117, 124));

    m_dotLayer = plat::CALayer::layer();
    m_dotLayer->setBackgroundColor(Calibrated(179, 188, 199));
    m_dotLayer->setCornerRadius(4);

    m_gbLayer = plat::CATextLayer::layer();
    m_gbLayer->setString(QString::fromStdString(plat::NSLocalizedString("GB")));
    m_gbLayer->setFont(plat::NSFontSystemFontOfSize(13));
    m_gbLayer->setFontSize(13);
    m_gbLayer->setForegroundColor(m_gbLabelColor.qColor());
    m_gbLayer->setContentsGravity(plat::kCAGravityBottomLeft);

    layer()->addSublayer(m_freeSizeLayer);
    layer()->addSublayer(m_dotLayer);
    layer()->addSublayer(m_gbLayer);

    defineKey(
        "volumeSize", [this] { return QVariant(qulonglong(m_volumeSize)); },
        [this](const QVariant& v) { takeBoundVolumeSize(v); });
    defineKey(
        "minVolumeSize", [this] { return QVariant(qulonglong(m_minVolumeSize)); },
        [this](const QVariant& v) {
            // A value that is no byte count is ignored and the old limit stays.
            if (std::optional<uint64_t> bytes = ByteCount(v)) {
                setMinVolumeSize(*bytes);
            }
        });
    defineKey(
        "maxVolumeSize", [this] { return QVariant(qulonglong(m_maxVolumeSize)); },
        [this](const QVariant& v) {
            if (std::optional<uint64_t> bytes = ByteCount(v)) {
                setMaxVolumeSize(*bytes);
            }
        });
    defineKey(
        "controlsEnabled", [this] { return QVariant(m_controlsEnabled); },
        [this](const QVariant& v) { setControlsEnabled(v.toBool()); });
    defineAction("sizeFieldDidChange:",
                 [this](plat::NSObject* sender) { sizeFieldDidChange(sender); });

    // The bindings refer to keys by name, so they follow the defineKey calls above.
    m_stepper->bind("minValue", this, "minVolumeSize");
    m_stepper->bind("maxValue", this, "maxVolumeSize");
    m_stepper->bind(plat::NSValueBinding, this, "volumeSize");
    m_stepper->bind(plat::NSEnabledBinding, this, "controlsEnabled");

    showVolumeSize();
    layoutParts();
}

LkResizeControlsView::~LkResizeControlsView() {
    // The bindings reach into this object, so they are undone while its members still exist; the
    // base class destructor runs only after those are gone.
    m_stepper->unbind(plat::NSValueBinding);
    m_stepper->unbind("minValue");
    m_stepper->unbind("maxValue");
    m_stepper->unbind(plat::NSEnabledBinding);
}

bool LkResizeControlsView::setValueForKey(const QVariant& value, const std::string& key) {
    // The stepper writes back what it shows; only a change is one.
    if (key == "volumeSize") {
        takeBoundVolumeSize(value);
        return true;
    }
    return plat::NSView::setValueForKey(value, key);
}

void LkResizeControlsView::takeBoundVolumeSize(const QVariant& value) {
    std::optional<uint64_t> bytes = ByteCount(value);
    if (!bytes) {
        return;
    }
    // The stepper counts in doubles: a double above 2^53 may overshoot a
    // limit, so its writes are held to them.
    const int type = value.typeId();
    // Whole-number writes are not clamped. As a double, a maximum of 9007199254740995 becomes
    // 9007199254740996, and the clamp brings it back. std::clamp requires the lower limit not to
    // exceed the upper one, hence the second condition.
    if ((type == QMetaType::Double || type == QMetaType::Float) &&
        m_minVolumeSize <= m_maxVolumeSize) {
        bytes = std::clamp(*bytes, m_minVolumeSize, m_maxVolumeSize);
    }
    setVolumeSize(*bytes);
}

void LkResizeControlsView::setVolumeSize(uint64_t bytes) {
    // Skipping equal values keeps a write-back of the same count from notifying the observers
    // again.
    if (bytes != m_volumeSize) {
        changeValueForKey("volumeSize", [&] { m_volumeSize = bytes; });
    }
    // Runs for an unchanged size too: if the size is already at the maximum and a larger one is
    // typed, the field still has to go back to the maximum's text. Both calls read m_volumeSize,
    // so they come after the assignment.
    updateFreeSizeText();
    showVolumeSize();
}

void LkResizeControlsView::setMinVolumeSize(uint64_t bytes) {
    // Moving a limit does not move the current size; the limits take effect on the next input.
    if (bytes != m_minVolumeSize) {
        changeValueForKey("minVolumeSize", [&] { m_minVolumeSize = bytes; });
    }
}

void LkResizeControlsView::setMaxVolumeSize(uint64_t bytes) {
    if (bytes != m_maxVolumeSize) {
        changeValueForKey("maxVolumeSize", [&] { m_maxVolumeSize = bytes; });
    }
}

void LkResizeControlsView::setControlsEnabled(bool enabled) {
    if (enabled != m_controlsEnabled) {
        changeValueForKey("controlsEnabled", [&] { m_controlsEnabled = enabled; });
    }
}

void LkResizeControlsView::setUsedSize(uint64_t bytes) {
    m_usedSize = bytes;
    updateFreeSizeText();
}

void LkResizeControlsView::setGbLabelColor(const plat::NSColor& color) {
    m_gbLabelColor = color;
    m_gbLayer->setForegroundColor(color.qColor());
}

void LkResizeControlsView::setLocked(bool locked) {
    // This reaches the stepper through its binding; the field has no binding and is switched
    // directly.
    setControlsEnabled(!locked);
    m_sizeField->setEnabled(!locked);
    // A text typed but not committed would stay there, looking like the
    // size, while the box is locked and after.
    if (locked) {
        showVolumeSize();
    }
}

void LkResizeControlsView::setLocale(const std::string& locale) {
    m_locale = locale;
    // The formatter and m_locale must change together, since one writes the field's text and the
    // other is used to parse it.
    m_sizeFieldFormatter = GigabyteFormatter(locale);
    showVolumeSize();
}

void LkResizeControlsView::showVolumeSize() {
    // Replaces whatever is in the field, including text not yet committed.
    m_sizeField->setStringValue(m_sizeFieldFormatter.stringFromDecimal(Gigabytes(m_volumeSize)));
}

void LkResizeControlsView::updateFreeSizeText() {
    // The unsigned subtraction below would wrap, so the previous text is kept while the used space
    // exceeds the size.
    if (m_volumeSize < m_usedSize) {
        return;
    }
    const uint64_t free = m_volumeSize - m_usedSize;
    // The formatter is given a signed count, so free space of 2^63 bytes or more is capped at the
    // signed maximum.
    const int64_t shown = free > uint64_t(std::numeric_limits<int64_t>::max())
                              ? std::numeric_limits<int64_t>::max()
                              : int64_t(free);
    std::string text = plat::NSLocalizedString("Free: %@");
    const std::string amount = m_byteCountFormatter.stringFromByteCount(shown);
    // The amount goes where the translation puts the placeholder; a translation without one is
    // shown as it is.
    if (size_t at = text.find("%@"); at != std::string::npos) {
        text.replace(at, 2, amount);
    }
    m_freeSizeLayer->setString(QString::fromStdString(text));
}

plat::NSSize LkResizeControlsView::preferredSizeForText(std::optional<plat::NSSize> textSize) {
    if (!textSize) {
        return {96, 42};
    }
    // A text of 100 by 13 gives 112 by 42: the width grows by 12, while 13 + 28 = 41 falls below
    // the minimum height.
    return {std::max(96.0, textSize->width + 12), std::max(42.0, textSize->height + 28)};
}

plat::NSSize LkResizeControlsView::preferredSize() const {
    const QString text = m_freeSizeLayer->string();
    if (text.isEmpty()) {
        return preferredSizeForText(std::nullopt);
    }
    QFontMetricsF metrics(m_freeSizeLayer->effectiveFont());
    return preferredSizeForText(plat::NSSize{metrics.horizontalAdvance(text), metrics.height()});
}

// Compares texts, not sizes: "1.12" matches a size of 1125000000 although it would parse to
// 1120000000.
bool LkResizeControlsView::fieldShowsVolumeSize() const {
    return m_sizeField->stringValue() ==
           m_sizeFieldFormatter.stringFromDecimal(Gigabytes(m_volumeSize));
}

bool LkResizeControlsView::validateSizeField() {
    // The size as shown, rounded to hundredths, is the size itself.
    if (fieldShowsVolumeSize()) {
        return true;
    }
    std::optional<ParsedGigabytes> parsed =
        parseDecimalGigabytes(m_sizeField->stringValue(), m_locale);
    bool valid = parsed && parsed->kind == ParsedGigabytes::Kind::bytes;
    if (valid) {
        // Compared exactly: a fraction of a byte above the maximum is above it.
        const bool below = parsed->bytes < m_minVolumeSize;
        // With a maximum of 2000000000, "2.0000000001" parses to exactly that count but with a
        // dropped fraction, so it is refused. The lower limit needs no such test: dropping a
        // fraction cannot bring a number at or above a whole limit below it.
        const bool above = parsed->bytes > m_maxVolumeSize ||
                           (parsed->bytes == m_maxVolumeSize && parsed->droppedFraction);
        valid = !below && !above;
    }
    if (!valid) {
        showInvalidValueHelp();
    }
    return valid;
}

void LkResizeControlsView::sizeFieldDidChange(plat::NSObject*) {
    // Return on the shown text is no edit: taking the rounded text would
    // move the size by up to half a hundredth of a gigabyte, and past a
    // limit that is no round number.
    if (fieldShowsVolumeSize()) {
        return;
    }
    // Called for the help it shows; the result is not needed, because the code below settles every
    // case. With limits of 10 and 50 gigabytes, "60" shows the help and then becomes 50, while
    // unreadable, negative or too large text brings the old size back.
    validateSizeField();
    std::optional<ParsedGigabytes> parsed =
        parseDecimalGigabytes(m_sizeField->stringValue(), m_locale);
    if (!parsed || parsed->kind != ParsedGigabytes::Kind::bytes) {
        showVolumeSize();
        return;
    }
    uint64_t bytes = parsed->bytes;
    if (bytes <= m_minVolumeSize) {
        bytes = m_minVolumeSize;
    } else if (bytes >= m_maxVolumeSize) {
        bytes = m_maxVolumeSize;
    }
    setVolumeSize(bytes);
}

void LkResizeControlsView::showInvalidValueHelp() {
    plat::NSHelpManager& help = plat::NSHelpManager::sharedHelpManager();
    help.setContextHelp(plat::NSLocalizedString("Invalid value"), m_sizeField);
    // At the lower-left corner of the controls, on the screen.
    const QPoint corner = widget()->mapToGlobal(QPoint(0, int(bounds().size.height)));
    help.showContextHelpForObject(m_sizeField,
                                  plat::NSPoint{double(corner.x()), double(corner.y())});
    // The help is attached just for this one showing, so it does not stay on the field once the
    // input is corrected.
    help.removeContextHelpForObject(m_sizeField);
}

void LkResizeControlsView::layoutParts() {
    const plat::NSRect b = bounds();
    const double h = b.size.height;
    layer()->setFrame(QRectF(0, 0, b.size.width, h));
    // The line starts at 13 to clear the dot, which is 8 wide. A view narrower than 13 gets a
    // width of 0 instead of a negative one.
    m_freeSizeLayer->setFrame(FromBottom(13, 0, std::max(0.0, b.size.width - 13), 13, h));
    m_sizeField->setFrameOrigin(plat::NSPoint{0, 0});
    m_dotLayer->setFrame(FromBottom(0, 2, 8, 8, h));
    const QRectF stepper = FromBottom(59, 18, 14, 27, h);
    m_stepper->setFrame(
        plat::NSMakeRect(stepper.x(), stepper.y(), stepper.width(), stepper.height()));
    m_gbLayer->setFrame(FromBottom(77, 24, 19, 15, h));
    setNeedsDisplay(true);
}

void LkResizeControlsView::setFrame(plat::NSRect frame) {
    plat::NSView::setFrame(frame);
    // layoutParts reads bounds(), so it has to follow the base class call.
    layoutParts();
}

void LkResizeControlsView::setFrameSize(plat::NSSize size) {
    plat::NSView::setFrameSize(size);
    // The parts are made after the base class sizes the view.
    if (m_sizeField != nullptr) {
        layoutParts();
    }
}

void LkResizeControlsView::viewDidChangeBackingProperties() {
    plat::NSWindow* w = window();
    // Without a window there is no scale to read; viewDidMoveToWindow calls this again once the
    // view has one.
    if (w == nullptr) {
        return;
    }
    const double scale = w->backingScaleFactor();
    for (plat::CATextLayer* text : {m_freeSizeLayer.get(), m_gbLayer.get()}) {
        text->setContentsScale(scale);
        // Subpixel quantization is allowed only below a scale of 2.
        text->setAllowsFontSubpixelQuantization(scale < 2);
    }
}

void LkResizeControlsView::viewDidMoveToWindow() {
    viewDidChangeBackingProperties();
}

}  // namespace app
