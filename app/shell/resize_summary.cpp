/*
 * Builds the coloured, centred text that reports a finished resize. resizeSummary works out which
 * volume shrank and which grew, has fillResizeSummaryTemplate put names and sizes into two
 * localised sentences, and joins them under a title. The template step also returns the ranges
 * that stood in brackets, and these get the highlight colour before the pieces are joined. Sizes
 * are computed in 128 bits and clamped before they are formatted.
 */
#include "app/shell/resize_summary.h"

#include <limits>
#include <string>

#include "appkit/ns_bundle.h"
#include "appkit/ns_font.h"
#include "appkit/ns_formatters.h"

namespace app {
namespace {

using plat::NSAttributes;
using plat::NSMutableAttributedString;
using plat::NSRange;

const QString kVolumeName = QStringLiteral("VOL_NAME");
const QString kDelta = QStringLiteral("DELTA");
const QString kVolumeSize = QStringLiteral("VOL_SIZE");

QString Localized(const char* key) {
    return QString::fromStdString(plat::NSLocalizedString(key));
}

QString FormatBytes(int64_t bytes) {
    // Decimal style counts in thousands, so 50,000,000,000 bytes read as 50 GB.
    return QString::fromStdString(plat::NSByteCountFormatter::stringFromByteCount(
        bytes, plat::NSByteCountFormatter::CountStyle::Decimal));
}

// Sizes in bytes as the formatter takes them: a sum that leaves the
// signed range is held at its end rather than wrapping.
int64_t Clamp(__int128 value) {
    if (value > std::numeric_limits<int64_t>::max()) {
        return std::numeric_limits<int64_t>::max();
    }
    // A volume cannot have a negative size: 20 GB less 30 GB is shown as zero.
    if (value < 0) {
        return 0;
    }
    return static_cast<int64_t>(value);
}

// Appends `templateText` from `from` up to `to` with the placeholders
// replaced (a placeholder counts only when it ends by `to`); answers `to`.
qsizetype Fill(const QString& templateText, qsizetype from, qsizetype to, const QString& name,
               const QString& delta, const QString& size, QString& out) {
    qsizetype i = from;
    while (i < to) {
        // Near the end mid() gives a shorter string, which cannot equal the placeholder, so there
        // is no reading past the text. The second test refuses a placeholder that would run over
        // `to`, for instance across a closing bracket.
        if (templateText.mid(i, kVolumeName.size()) == kVolumeName &&
            i + kVolumeName.size() <= to) {
            // The value goes straight to the output and i moves on in the template, so a volume
            // that is itself named DELTA stays as it is.
            out += name;
            i += kVolumeName.size();
        } else if (templateText.mid(i, kVolumeSize.size()) == kVolumeSize &&
                   i + kVolumeSize.size() <= to) {
            out += size;
            i += kVolumeSize.size();
        } else if (templateText.mid(i, kDelta.size()) == kDelta && i + kDelta.size() <= to) {
            out += delta;
            i += kDelta.size();
        } else {
            out += templateText[i];
            ++i;
        }
    }
    return i;
}

NSAttributes BaseAttributes(const plat::NSColor& color) {
    NSAttributes attributes;
    attributes.insert(plat::NSFontAttributeName, plat::NSFontSystemFontOfSize(11));
    attributes.insert(plat::NSForegroundColorAttributeName, QVariant::fromValue(color));
    return attributes;
}

}  // namespace

ResizeSummaryLine fillResizeSummaryTemplate(const QString& templateText, const QString& volumeName,
                                            const QString& delta, const QString& volumeSize,
                                            bool highlightBrackets) {
    ResizeSummaryLine line;
    const qsizetype length = templateText.size();
    qsizetype i = 0;
    // Take "is [DELTA] now" with a delta of "5 GB". The first turn copies "is " up to the bracket
    // at 3, the second fills 4 to 9, lists the range at 3 with length 4 and goes on at 10, and the
    // third copies " now".
    while (i < length) {
        if (highlightBrackets && templateText[i] == u'[') {
            // The shortest bracketed part on this line, as "\[.*?\]" finds it.
            qsizetype close = -1;
            for (qsizetype j = i + 1; j < length && templateText[j] != u'\n'; ++j) {
                if (templateText[j] == u']') {
                    close = j;
                    break;
                }
            }
            if (close >= 0) {
                // Ranges are measured in the output, not in the template, because the values
                // filled in before may be longer or shorter than their placeholders.
                const qsizetype start = line.text.size();
                Fill(templateText, i + 1, close, volumeName, delta, volumeSize, line.text);
                line.highlights.push_back(
                    plat::NSMakeRange(static_cast<plat::NSUInteger>(start),
                                      static_cast<plat::NSUInteger>(line.text.size() - start)));
                i = close + 1;
                continue;
            }
        }
        // Up to the next bracket (or the end), placeholders replaced.
        qsizetype next = highlightBrackets ? templateText.indexOf(u'[', i + 1) : -1;
        if (next < 0) {
            next = length;
        }
        i = Fill(templateText, i, next, volumeName, delta, volumeSize, line.text);
    }
    return line;
}

plat::NSColor resizeSummaryTextColor(const InterfaceTheme& theme) {
    if (theme.isLightTheme()) {
        // About 66, 80 and 93 out of 255, a dark blue grey for light backgrounds.
        return plat::NSColor::colorWithCalibratedRed(0.258824, 0.313725, 0.364706, 1.0);
    }
    return plat::NSColor::whiteColor();
}

plat::NSColor resizeSummaryHighlightColor() {
    // About 69, 193 and 161 out of 255, a green used in both themes.
    return plat::NSColor::colorWithCalibratedRed(0.27059, 0.75686, 0.63137, 1.0);
}

void centreText(NSMutableAttributedString& text) {
    if (text.length() == 0) {
        return;
    }
    // The new styles are collected first and applied after the walk, so the text does not change
    // while its attributes are being enumerated.
    std::vector<std::pair<NSRange, plat::NSParagraphStyle>> styles;
    text.enumerateAttributes(
        plat::NSMakeRange(0, text.length()), [&](const NSAttributes& attributes, NSRange range) {
            // A run without a paragraph style starts from the default one, and any other run keeps
            // its indents and spacing.
            plat::NSParagraphStyle style;
            auto it = attributes.find(plat::NSParagraphStyleAttributeName);
            if (it != attributes.end() && it->canConvert<plat::NSParagraphStyle>()) {
                style = it->value<plat::NSParagraphStyle>();
            }
            style.alignment = plat::NSTextAlignment::center;
            styles.emplace_back(range, style);
        });
    for (const auto& [range, style] : styles) {
        text.addAttribute(plat::NSParagraphStyleAttributeName, QVariant::fromValue(style), range);
    }
}

NSMutableAttributedString resizeSummary(const LkDisk& disk, int64_t delta,
                                        const InterfaceTheme& theme) {
    const plat::NSColor textColor = resizeSummaryTextColor(theme);
    const NSAttributes base = BaseAttributes(textColor);

    const QString leftName = QString::fromStdString(disk.leftName().value_or(std::string()));
    const QString rightName = QString::fromStdString(disk.rightName().value_or(std::string()));
    // In 128 bits the lowest int64_t can be negated and the sums cannot overflow; Clamp brings the
    // results back into range.
    const __int128 c = delta;
    const __int128 left = static_cast<__int128>(disk.leftSize()) + c;
    const __int128 right = static_cast<__int128>(disk.rightSize()) - c;
    const QString change = FormatBytes(Clamp(c < 0 ? -c : c));

    QString shrunkName;
    QString grownName;
    int64_t shrunkSize = 0;
    int64_t grownSize = 0;
    // A negative delta takes from the left volume: with 500 GB and 200 GB, a delta of -50 GB gives
    // 450 GB on the left, which shrank, and 250 GB on the right, which grew. Zero takes this
    // branch too.
    if (delta <= 0) {
        shrunkName = leftName;
        shrunkSize = Clamp(left);
        grownName = rightName;
        grownSize = Clamp(right);
    } else {
        shrunkName = rightName;
        shrunkSize = Clamp(right);
        grownName = leftName;
        grownSize = Clamp(left);
    }

    const ResizeSummaryLine decrease = fillResizeSummaryTemplate(
        QStringLiteral("\n") +
            Localized("Your VOL_NAME volume is decreased by DELTA and now became VOL_SIZE"),
        shrunkName, change, FormatBytes(shrunkSize), false);
    // The newline is joined on after the lookup, so the key stays the bare sentence, and before
    // the filling, so the highlight ranges already count it.
    const ResizeSummaryLine increase = fillResizeSummaryTemplate(
        QStringLiteral("\n") +
            Localized("Your VOL_NAME volume is [increased] by [DELTA] and now became [VOL_SIZE]"),
        grownName, change, FormatBytes(grownSize), true);

    NSMutableAttributedString decreaseText(decrease.text, base);
    NSMutableAttributedString increaseText(increase.text, base);
    for (const NSRange& range : increase.highlights) {
        // A bracketed part can come out empty, for example around the name of a volume that has
        // none, and there is nothing to colour then.
        if (range.length > 0) {
            increaseText.addAttribute(plat::NSForegroundColorAttributeName,
                                      QVariant::fromValue(resizeSummaryHighlightColor()), range);
        }
    }

    NSMutableAttributedString summary(Localized("And here are the results:"), base);
    // Either way the left volume's line comes first: it is the decrease for a delta of zero or
    // less and the increase otherwise.
    if (delta <= 0) {
        summary.appendAttributedString(decreaseText);
        summary.appendAttributedString(increaseText);
    } else {
        summary.appendAttributedString(increaseText);
        summary.appendAttributedString(decreaseText);
    }
    // Done last, so that the title and both lines are covered in one call.
    centreText(summary);
    return summary;
}

}  // namespace app
