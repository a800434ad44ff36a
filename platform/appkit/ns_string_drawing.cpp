/*
 * Lays attributed strings out in a QTextDocument, then measures or paints them.
 * layoutAttributedString does the conversion: each run's attributes become a character and a block
 * format, newlines become blocks, and attachments become custom text objects. Those objects carry
 * their attachment in a format property, from which the handler registered with the document's
 * layout gets the cell to size and draw. Measuring and drawing each build a temporary document, so
 * nothing is kept between calls.
 */
#include "appkit/ns_string_drawing.h"

#include <QAbstractTextDocumentLayout>
#include <QPainter>
#include <QTextBlock>
#include <QTextCursor>
#include <QTextObjectInterface>
#include <cmath>

#include "appkit/ns_text_view.h"
#include "appkit/ns_view.h"

namespace plat {

namespace {

// The type set on an attachment's format must be the one the handler is registered under, or the
// layout would not find the handler. Qt leaves values from UserObject and UserProperty upwards to
// applications.
constexpr int kAttachmentFormat = QTextFormat::UserObject + 17;
constexpr int kAttachmentProperty = QTextFormat::UserProperty + 17;

// Draws attachment cells in the line; one per document, owned by it.
class AttachmentHandler : public QObject, public QTextObjectInterface {
    Q_OBJECT
    Q_INTERFACES(QTextObjectInterface)

public:
    explicit AttachmentHandler(QObject* parent) : QObject(parent) {}

    QSizeF intrinsicSize(QTextDocument*, int, const QTextFormat& format) override {
        // A format without a cell takes no room in the line.
        if (auto* cell = cellOf(format)) {
            NSSize s = cell->cellSize();
            return {s.width, s.height};
        }
        return {0, 0};
    }

    void drawObject(QPainter* painter, const QRectF& rect, QTextDocument*, int,
                    const QTextFormat& format) override {
        auto* cell = cellOf(format);
        if (!cell || !NSGraphicsContext::currentContext())
            return;
        NSPoint offset = cell->cellBaselineOffset();
        // The painter's y grows downwards, so subtracting the offset makes a positive y raise the
        // cell. The cast gives null when the painter's device is not a widget, such as an image.
        cell->drawWithFrame(
            NSMakeRect(rect.x() + offset.x, rect.y() - offset.y, rect.width(), rect.height()),
            NSView::viewForWidget(dynamic_cast<QWidget*>(painter->device())));
    }

    static NSTextAttachmentCell* cellOf(const QTextFormat& format) {
        // A missing property gives a default ref, hence the test before it is used.
        auto ref = format.property(kAttachmentProperty).value<NSTextAttachmentRef>();
        return ref ? ref->attachmentCell() : nullptr;
    }
};

QTextCharFormat charFormat(const NSAttributes& a, const NSTextLayoutDefaults& d) {
    QTextCharFormat f;
    QFont font =
        a.contains(NSFontAttributeName) ? a.value(NSFontAttributeName).value<QFont>() : d.font;
    f.setFont(font);
    // The text colour is settled by rank: the link colour, then the run's own colour, then the
    // default, then black.
    std::optional<NSColor> color = d.color;
    if (a.contains(NSForegroundColorAttributeName))
        color = a.value(NSForegroundColorAttributeName).value<NSColor>();
    f.setForeground(color ? color->qColor() : QColor(Qt::black));
    if (a.value(NSUnderlineStyleAttributeName).toInt() != NSUnderlineStyleNone)
        f.setFontUnderline(true);
    if (a.contains(NSBackgroundColorAttributeName))
        f.setBackground(a.value(NSBackgroundColorAttributeName).value<NSColor>().qColor());
    QVariant link = a.value(NSLinkAttributeName);
    if (link.isValid()) {
        // A string can convert to QUrl too, so the type id is what tells a real URL from text;
        // text is kept as it was written.
        QString href = link.canConvert<QUrl>() && link.typeId() == QMetaType::QUrl
                           ? link.toUrl().toString()
                           : link.toString();
        f.setAnchor(true);
        f.setAnchorHref(href);
        // Comes after the run's own colour and underline in order to override them. Without a link
        // colour the link keeps the run's look but is still an anchor.
        if (d.linkColor) {
            f.setForeground(d.linkColor->qColor());
            f.setFontUnderline(true);
        }
    }
    return f;
}

QTextBlockFormat blockFormat(const NSAttributes& a) {
    QTextBlockFormat b;
    if (!a.contains(NSParagraphStyleAttributeName))
        return b;
    auto style = a.value(NSParagraphStyleAttributeName).value<NSParagraphStyle>();
    b.setTopMargin(style.paragraphSpacingBefore);
    b.setBottomMargin(style.paragraphSpacing);
    switch (style.alignment) {
        case NSTextAlignment::center:
            b.setAlignment(Qt::AlignHCenter);
            break;
        case NSTextAlignment::right:
            b.setAlignment(Qt::AlignRight);
            break;
        case NSTextAlignment::justified:
            b.setAlignment(Qt::AlignJustify);
            break;
        // Alignments without a case of their own are laid out to the left.
        default:
            b.setAlignment(Qt::AlignLeft);
            break;
    }
    // LineDistanceHeight adds the spacing to the line's natural height instead of replacing it.
    if (style.lineSpacing > 0)
        b.setLineHeight(style.lineSpacing, QTextBlockFormat::LineDistanceHeight);
    return b;
}

}  // namespace

void layoutAttributedString(QTextDocument& document, const NSAttributedString& text,
                            const NSTextLayoutDefaults& defaults) {
    document.clear();
    // Qt's default margin would otherwise be added to the measured sizes and shift the drawn text.
    document.setDocumentMargin(0);
    document.setDefaultFont(defaults.font);
    // A document laid out again keeps its first handler, so handlers do not pile up. The document
    // is the handler's parent and deletes it.
    if (!document.findChild<AttachmentHandler*>()) {
        auto* handler = new AttachmentHandler(&document);
        document.documentLayout()->registerHandler(kAttachmentFormat, handler);
    }
    QTextCursor cursor(&document);
    bool firstBlock = true;
    const QString& s = text.string();
    text.enumerateAttributes(NSMakeRange(0, text.length()), [&](const NSAttributes& a, NSRange r) {
        QTextCharFormat f = charFormat(a, defaults);
        QTextBlockFormat b = blockFormat(a);
        // An empty document already has one block, which takes the first run's format; inserting
        // another would leave a blank line on top.
        if (firstBlock) {
            cursor.setBlockFormat(b);
            firstBlock = false;
        }
        auto ref = a.value(NSAttachmentAttributeName).value<NSTextAttachmentRef>();
        qsizetype start = qsizetype(r.location), end = qsizetype(r.end());
        qsizetype chunk = start;
        // Inserts the plain text gathered since chunk. For one run "ab\ncd", the newline at 2
        // flushes "ab", starts a block and moves chunk to 3; the last flush adds "cd".
        auto flush = [&](qsizetype upTo) {
            if (upTo > chunk)
                cursor.insertText(s.mid(chunk, upTo - chunk), f);
        };
        for (qsizetype i = start; i < end; ++i) {
            QChar c = s.at(i);
            if (c == QLatin1Char('\n') || c == QChar::ParagraphSeparator) {
                flush(i);
                cursor.insertBlock(b, f);
                chunk = i + 1;
            } else if (c == QChar::ObjectReplacementCharacter && ref) {
                flush(i);
                QTextCharFormat object = f;
                object.setObjectType(kAttachmentFormat);
                object.setProperty(kAttachmentProperty, QVariant::fromValue(ref));
                cursor.insertText(QString(QChar::ObjectReplacementCharacter), object);
                chunk = i + 1;
            }
        }
        flush(end);
    });
}

NSTextAttachmentCell* attachmentCellAt(const QTextDocument& document, int position) {
    QTextBlock block = document.findBlock(position);
    // A fragment is a stretch of one format, and its end is exclusive. Null means that the
    // position holds no attachment.
    for (auto it = block.begin(); !it.atEnd(); ++it) {
        QTextFragment fragment = it.fragment();
        if (position >= fragment.position() && position < fragment.position() + fragment.length() &&
            fragment.charFormat().objectType() == kAttachmentFormat)
            return AttachmentHandler::cellOf(fragment.charFormat());
    }
    return nullptr;
}

NSSize NSAttributedStringSize(const NSAttributedString& text, double width) {
    QTextDocument document;
    layoutAttributedString(document, text);
    if (width > 0)
        document.setTextWidth(width);
    else
        document.setTextWidth(document.idealWidth());
    // With no width given, lines break only where the text does. The width returned is the one the
    // lines need, which may be less than the width asked for; both sizes round up, so 41.2 becomes
    // 42.
    QSizeF size = document.size();
    return {std::ceil(document.idealWidth()), std::ceil(size.height())};
}

void NSAttributedStringDrawInRect(const NSAttributedString& text, NSRect rect) {
    NSGraphicsContext* context = NSGraphicsContext::currentContext();
    if (!context || !context->painter())
        return;
    QPainter* painter = context->painter();
    QTextDocument document;
    layoutAttributedString(document, text);
    document.setTextWidth(rect.size.width > 0 ? rect.size.width : document.idealWidth());
    painter->save();
    // Moving the origin first lets the clip and the layout both start at 0, 0. IntersectClip keeps
    // a clip the caller has set, and save and restore undo both changes.
    painter->translate(rect.origin.x, rect.origin.y);
    QRectF clip(0, 0, rect.size.width, rect.size.height);
    painter->setClipRect(clip, Qt::IntersectClip);
    QAbstractTextDocumentLayout::PaintContext paint;
    paint.clip = clip;
    paint.palette.setColor(QPalette::Text, Qt::black);
    document.documentLayout()->draw(painter, paint);
    painter->restore();
}

}  // namespace plat

#include "ns_string_drawing.moc"
