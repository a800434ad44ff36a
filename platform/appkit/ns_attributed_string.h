// Attributed strings: a text (UTF-16 units, as NSString counts them) with
// runs of attributes over it. Attribute values are QVariants: a QFont, an
// NSColor, a QUrl for links, an NSParagraphStyle, an int for the underline,
// an NSTextAttachmentRef for attachments.
#pragma once

#include <QColor>
#include <QFont>
#include <QMap>
#include <QString>
#include <QUrl>
#include <QVariant>
#include <cstddef>
#include <functional>
#include <vector>

namespace plat {

using NSUInteger = std::size_t;
inline constexpr NSUInteger NSNotFound = static_cast<NSUInteger>(-1);

struct NSRange {
    NSUInteger location = 0;
    NSUInteger length = 0;
    NSUInteger end() const { return location + length; }
    bool operator==(const NSRange&) const = default;
};
inline NSRange NSMakeRange(NSUInteger location, NSUInteger length) {
    return {location, length};
}

using NSAttributedStringKey = QString;
extern const NSAttributedStringKey NSFontAttributeName;
extern const NSAttributedStringKey NSForegroundColorAttributeName;
extern const NSAttributedStringKey NSBackgroundColorAttributeName;
extern const NSAttributedStringKey NSParagraphStyleAttributeName;
extern const NSAttributedStringKey NSLinkAttributeName;
extern const NSAttributedStringKey NSUnderlineStyleAttributeName;
extern const NSAttributedStringKey NSAttachmentAttributeName;

inline constexpr int NSUnderlineStyleNone = 0;
inline constexpr int NSUnderlineStyleSingle = 1;

enum class NSTextAlignment { left, right, center, justified, natural };
enum class NSLineBreakMode { byWordWrapping, byCharWrapping, byClipping, byTruncatingTail };

// A value: copy the default style and change what the text needs.
struct NSParagraphStyle {
    NSTextAlignment alignment = NSTextAlignment::natural;
    NSLineBreakMode lineBreakMode = NSLineBreakMode::byWordWrapping;
    double paragraphSpacingBefore = 0;
    double paragraphSpacing = 0;
    double lineSpacing = 0;
    static NSParagraphStyle defaultParagraphStyle() { return {}; }
    bool operator==(const NSParagraphStyle&) const = default;
};

using NSAttributes = QMap<NSAttributedStringKey, QVariant>;

class NSAttributedString {
public:
    NSAttributedString() = default;
    explicit NSAttributedString(const QString& text, const NSAttributes& attributes = {});
    virtual ~NSAttributedString() = default;

    const QString& string() const { return m_text; }
    NSUInteger length() const { return static_cast<NSUInteger>(m_text.size()); }

    // The attributes at `index` (< length); `effective` gets the longest
    // range around it with the same attributes.
    NSAttributes attributesAtIndex(NSUInteger index, NSRange* effective = nullptr) const;
    QVariant attributeAtIndex(const NSAttributedStringKey& key, NSUInteger index,
                              NSRange* effective = nullptr) const;
    // Calls `visit` for each run of equal attributes inside `range`, in order.
    void enumerateAttributes(NSRange range,
                             const std::function<void(const NSAttributes&, NSRange)>& visit) const;
    NSAttributedString attributedSubstringFromRange(NSRange range) const;

    bool operator==(const NSAttributedString& other) const;

protected:
    struct Run {
        NSUInteger length;
        NSAttributes attributes;
    };
    friend class NSMutableAttributedString;
    // Splits runs so that a run begins at `index`; the position of that run.
    std::size_t splitAt(NSUInteger index);
    void mergeRuns();
    // Clamps a range to the text; throws std::out_of_range outside it.
    NSRange checked(NSRange range) const;

    QString m_text;
    std::vector<Run> m_runs;  // lengths add up to m_text's; no empty runs
};

class NSMutableAttributedString : public NSAttributedString {
public:
    using NSAttributedString::NSAttributedString;
    NSMutableAttributedString(const NSAttributedString& other)  // NOLINT: a mutable copy
        : NSAttributedString(other) {}

    // The replacement takes the attributes of the first replaced character
    // (else of the one before the range; else none).
    void replaceCharactersInRange(NSRange range, const QString& text);
    void replaceCharactersInRange(NSRange range, const NSAttributedString& text);
    void appendAttributedString(const NSAttributedString& text);
    void addAttribute(const NSAttributedStringKey& key, const QVariant& value, NSRange range);
    void addAttributes(const NSAttributes& attributes, NSRange range);
    void removeAttribute(const NSAttributedStringKey& key, NSRange range);
    void setAttributes(const NSAttributes& attributes, NSRange range);
};

}  // namespace plat

Q_DECLARE_METATYPE(plat::NSParagraphStyle)
