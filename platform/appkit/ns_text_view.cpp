/*
 * Keeps an attributed string as the master copy of the text and lays it out on demand into a
 * cached QTextDocument, which serves measuring, hit testing and painting. Setters that affect the
 * layout mark the cache dirty, and the next call to document() rebuilds it. Typed keys edit the
 * string at its end, then inform the binding and the delegate. Mouse points have the inset taken
 * off before they reach the document, and a click is offered to an attachment cell before a link.
 */
#include "appkit/ns_text_view.h"

#include <QAbstractTextDocumentLayout>
#include <QTextBlock>
#include <QTextDocument>
#include <QTextLayout>
#include <QWidget>

#include "appkit/ns_accessibility.h"
#include "appkit/ns_font.h"
#include "appkit/ns_string_drawing.h"
#include "appkit/ns_window.h"
#include "appkit/ns_workspace.h"

namespace plat {

namespace {

// Returns a reference to one function shared by all text views, so that setLinkOpener can assign
// to it.
std::function<void(const QUrl&)>& linkOpener() {
    // Recorded by the workspace of the simulated Mac, never given to a browser.
    static std::function<void(const QUrl&)> opener = [](const QUrl& url) {
        NSWorkspace::sharedWorkspace().openURL(url.toString().toStdString());
    };
    return opener;
}

}  // namespace

void NSTextAttachmentCell::drawWithFrame(NSRect frame, NSView*) {
    // A one-pixel outline covers one pixel more than the rectangle's size, so a 16 by 16 frame is
    // drawn as 15 by 15 to stay inside it.
    if (auto* context = NSGraphicsContext::currentContext(); context && context->painter())
        context->painter()->drawRect(
            QRectF(frame.origin.x, frame.origin.y, frame.size.width - 1, frame.size.height - 1));
}

// Declining here lets mouseDown go on to look for a link under the same point.
bool NSTextAttachmentCell::trackMouse(const NSEvent&, NSRect, NSView*, bool) {
    return false;
}

NSAttributedString NSTextAttachment::attributedStringWithAttachment(
    std::shared_ptr<NSTextAttachment> attachment) {
    // The variant holds the shared pointer itself, so the string shares ownership of the
    // attachment. Readers must ask for the same NSTextAttachmentRef type, or they get a null
    // pointer.
    return NSAttributedString(QString(QChar::ObjectReplacementCharacter),
                              {{NSAttachmentAttributeName, QVariant::fromValue(attachment)}});
}

NSTextView::NSTextView(NSRect frame) : NSView(frame), m_font(NSFontSystemFontOfSize(13)) {
    // Without tracking, Qt sends moves only while a button is held, and mouseMoved could not
    // update the cursor over links.
    widget()->setMouseTracking(true);
    widget()->setFocusPolicy(Qt::ClickFocus);
    setAccessibilityRole(this, NSAccessibilityRole::textArea);
    defineKey(
        "string", [this] { return QVariant(m_storage.string()); },
        [this](const QVariant& v) { setString(v.toString().toStdString()); });
}

// Defined where QTextDocument is a complete type: the header only forward-declares it, and
// destroying the unique_ptr needs the full definition.
NSTextView::~NSTextView() = default;

// Creates the document on first use and brings it up to date before handing it out. Lines and
// positions taken from it go stale with the next text or size change.
QTextDocument& NSTextView::document() const {
    if (!m_document)
        m_document = std::make_unique<QTextDocument>();
    relayout();
    return *m_document;
}

// Needs m_document to exist, which document() ensures before calling.
void NSTextView::relayout() const {
    if (!m_dirty)
        return;
    m_dirty = false;
    NSTextLayoutDefaults defaults{m_font, m_textColor, m_linkColor};
    layoutAttributedString(*m_document, m_storage, defaults);
    // Both side insets come off the wrap width: a frame 200 wide with an inset of 10 wraps at 180.
    // The floor of 1 keeps narrow frames from going negative, since Qt reads -1 as no wrapping.
    m_document->setTextWidth(std::max(1.0, frame().size.width - 2 * m_inset.width));
}

// Only marks the layout stale, so several changes in a row cost one rebuild. After a direct edit
// of textStorage() without this call, the old layout stays in use.
void NSTextView::didChangeText() {
    m_dirty = true;
    widget()->setAccessibleName(m_storage.string());
    setNeedsDisplay(true);
}

void NSTextView::setAttributedString(const NSAttributedString& text) {
    m_storage = NSMutableAttributedString(text);
    didChangeText();
}

std::string NSTextView::string() const {
    return m_storage.string().toStdString();
}

void NSTextView::setString(const std::string& text) {
    setAttributedString(
        NSAttributedString(QString::fromStdString(text),
                           {{NSFontAttributeName, m_font},
                            {NSForegroundColorAttributeName, QVariant::fromValue(m_textColor)}}));
}

void NSTextView::setFont(const QFont& font) {
    m_font = font;
    didChangeText();
}
void NSTextView::setTextColor(const NSColor& color) {
    m_textColor = color;
    didChangeText();
}
void NSTextView::setBackgroundColor(const NSColor& color) {
    m_backgroundColor = color;
    // The background has no part in the layout, so a repaint is enough.
    setNeedsDisplay(true);
}
void NSTextView::setDrawsBackground(bool draws) {
    m_drawsBackground = draws;
    setNeedsDisplay(true);
}
void NSTextView::setLinkColor(const NSColor& color) {
    m_linkColor = color;
    didChangeText();
}
void NSTextView::setEditable(bool editable) {
    m_editable = editable;
    setNeedsDisplay(true);
}
void NSTextView::setSelectable(bool selectable) {
    m_selectable = selectable;
}
void NSTextView::setTextContainerInset(NSSize inset) {
    m_inset = inset;
    didChangeText();
}

void NSTextView::setFrameSize(NSSize size) {
    NSView::setFrameSize(size);
    // The wrap width comes from the frame, so the layout is stale although the text is the same.
    m_dirty = true;
}

double NSTextView::usedHeight() const {
    // The inset counts above and below: text 40 high with an inset of 5 needs 50.
    return document().size().height() + 2 * m_inset.height;
}

NSUInteger NSTextView::characterIndexForPoint(NSPoint point) const {
    QTextDocument& doc = document();
    int position = doc.documentLayout()->hitTest(
        QPointF(point.x - m_inset.width, point.y - m_inset.height), Qt::ExactHit);
    // Qt gives -1 when no text lies exactly under the point. The document also has a position
    // after the last character: with 5 characters, 0 to 4 pass and 5 becomes NSNotFound.
    if (position < 0 || NSUInteger(position) >= m_storage.length())
        return NSNotFound;
    return NSUInteger(position);
}

std::optional<NSRect> NSTextView::frameOfAttachmentAtIndex(NSUInteger index) const {
    if (index >= m_storage.length())
        return std::nullopt;
    auto ref =
        m_storage.attributeAtIndex(NSAttachmentAttributeName, index).value<NSTextAttachmentRef>();
    // mouseDown relies on this check: a returned frame means that the attachment and its cell both
    // exist.
    if (!ref || !ref->attachmentCell())
        return std::nullopt;
    QTextDocument& doc = document();
    QTextBlock block = doc.findBlock(int(index));
    QTextLayout* layout = block.layout();
    if (!layout)
        return std::nullopt;
    // A layout counts from the start of its own paragraph: index 12 in a block that begins at 10
    // is offset 2.
    const int rel = int(index) - block.position();
    QTextLine line = layout->lineForTextPosition(rel);
    if (!line.isValid())
        return std::nullopt;
    NSTextAttachmentCell* cell = ref->attachmentCell();
    NSSize size = cell->cellSize();
    NSPoint offset = cell->cellBaselineOffset();
    QPointF origin = layout->position();
    double x = origin.x() + line.cursorToX(rel) + offset.x;
    // The cell's bottom rests on the baseline, and y grows downwards. For a line at 20 with ascent
    // 16, a cell 16 high and an offset of -4 give 20 + 16 - 16 + 4 = 24, four below the baseline
    // position.
    double y = origin.y() + line.y() + line.ascent() - size.height - offset.y;
    return NSMakeRect(x + m_inset.width, y + m_inset.height, size.width, size.height);
}

bool NSTextView::clickedOnLink(const QUrl& link, NSUInteger index) {
    // The delegate is a raw pointer the view does not own, so it must be reset through setDelegate
    // before it dies.
    if (m_delegate && m_delegate->textViewClickedOnLink(this, link, index))
        return true;
    if (linkOpener())
        linkOpener()(link);
    return true;
}

void NSTextView::setLinkOpener(std::function<void(const QUrl&)> opener) {
    if (!opener) {
        opener = [](const QUrl& url) {
            NSWorkspace::sharedWorkspace().openURL(url.toString().toStdString());
        };
    }
    linkOpener() = std::move(opener);
}

void NSTextView::drawRect(NSRect dirtyRect) {
    NSGraphicsContext* context = NSGraphicsContext::currentContext();
    if (!context || !context->painter())
        return;
    QPainter* painter = context->painter();
    if (m_drawsBackground) {
        m_backgroundColor.setFill();
        NSRectFill(dirtyRect);
    }
    QTextDocument& doc = document();
    painter->save();
    painter->translate(m_inset.width, m_inset.height);
    QAbstractTextDocumentLayout::PaintContext paint;
    // The clip is in document coordinates: with an inset of 10, a dirty rectangle starting at 30
    // starts at 20 here.
    paint.clip = QRectF(dirtyRect.origin.x - m_inset.width, dirtyRect.origin.y - m_inset.height,
                        dirtyRect.size.width, dirtyRect.size.height);
    doc.documentLayout()->draw(painter, paint);
    // The shift must be undone before the caret is drawn, because the caret's coordinates already
    // include the inset.
    painter->restore();

    NSWindow* w = window();
    if (m_editable && w && w->firstResponder() == this) {
        QTextBlock last = doc.lastBlock();
        double x = m_inset.width, y = m_inset.height, h = 16;
        if (QTextLayout* layout = last.layout(); layout && layout->lineCount() > 0) {
            QTextLine line = layout->lineAt(layout->lineCount() - 1);
            // A block's length counts its paragraph separator: "abc" has length 4, so offset 3 is
            // the place after the "c". An empty paragraph gives 0.
            x += layout->position().x() + line.cursorToX(last.length() - 1);
            y += layout->position().y() + line.y();
            h = line.height();
        }
        drawInsertionPointInRect(NSMakeRect(x, y, 1, h), m_textColor, true);
    }
}

void NSTextView::drawInsertionPointInRect(NSRect rect, const NSColor& color, bool turnedOn) {
    if (!turnedOn)
        return;
    color.setFill();
    NSRectFill(rect);
}

void NSTextView::mouseDown(const NSEvent& event) {
    NSPoint point = convertPointFromView(event.locationInWindow, nullptr);
    if (NSWindow* w = window(); w && acceptsFirstResponder())
        w->makeFirstResponder(this);
    NSUInteger index = characterIndexForPoint(point);
    // An attachment is hit by its frame, which may reach below the line.
    for (NSUInteger i : {index, index == 0 || index == NSNotFound ? NSNotFound : index - 1}) {
        if (i == NSNotFound)
            continue;
        auto cellFrame = frameOfAttachmentAtIndex(i);
        // The frame decides, so trying the preceding index as well cannot pick an attachment that
        // the point is outside of.
        if (cellFrame && NSPointInRect(point, *cellFrame)) {
            auto ref = m_storage.attributeAtIndex(NSAttachmentAttributeName, i)
                           .value<NSTextAttachmentRef>();
            NSTextAttachmentCell* cell = ref->attachmentCell();
            if (cell->wantsToTrackMouse() && cell->trackMouse(event, *cellFrame, this, true))
                return;
        }
    }
    // The anchor under the point itself, not the nearest caret position.
    QString href = document().documentLayout()->anchorAt(
        QPointF(point.x - m_inset.width, point.y - m_inset.height));
    if (!href.isEmpty())
        clickedOnLink(QUrl(href), index);
}

// The order matters: the layout is marked stale and the bound value updated before the delegate
// runs, so its callback sees the new text. Setting the text from code does not come through here.
void NSTextView::userEdit(const std::function<void()>& edit) {
    changeValueForKey("string", edit);
    didChangeText();
    reverseBoundValue("value", m_storage.string());
    if (m_delegate)
        m_delegate->textDidChange(this);
}

void NSTextView::keyDown(const NSEvent& event) {
    if (!m_editable) {
        NSView::keyDown(event);
        return;
    }
    // An empty range at the end makes the replacement below an append.
    const NSRange end = NSMakeRange(m_storage.length(), 0);
    if (event.keyCode == Qt::Key_Backspace) {
        if (m_storage.length() == 0)
            return;
        // A surrogate pair goes as one character.
        NSUInteger n =
            m_storage.length() >= 2 &&
                    m_storage.string().at(qsizetype(m_storage.length() - 1)).isLowSurrogate()
                ? 2
                : 1;
        // With "a" followed by a surrogate pair the length is 3 and n is 2, so units 1 and 2 go
        // and "a" stays.
        userEdit([&] {
            m_storage.replaceCharactersInRange(NSMakeRange(m_storage.length() - n, n), QString());
        });
        return;
    }
    QString text = event.keyCode == Qt::Key_Return || event.keyCode == Qt::Key_Enter
                       ? QStringLiteral("\n")
                       : QString::fromStdString(event.characters);
    // The empty test must come first, as at(0) needs a character. Control characters such as Tab
    // or Escape go to the base class instead of into the text; the newline made for Return is the
    // exception.
    if (text.isEmpty() || (text.size() == 1 && text.at(0).isNonCharacter()) ||
        (text.at(0).category() == QChar::Other_Control && text != QStringLiteral("\n"))) {
        NSView::keyDown(event);
        return;
    }
    userEdit([&] {
        m_storage.replaceCharactersInRange(
            end, NSAttributedString(
                     text, {{NSFontAttributeName, m_font},
                            {NSForegroundColorAttributeName, QVariant::fromValue(m_textColor)}}));
    });
}

void NSTextView::mouseMoved(const NSEvent& event) {
    NSPoint point = convertPointFromView(event.locationInWindow, nullptr);
    bool onLink = !document()
                       .documentLayout()
                       ->anchorAt(QPointF(point.x - m_inset.width, point.y - m_inset.height))
                       .isEmpty();
    widget()->setCursor(onLink ? Qt::PointingHandCursor : Qt::IBeamCursor);
}

}  // namespace plat
