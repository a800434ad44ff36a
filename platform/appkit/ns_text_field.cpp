/*
 * Shows one text value either through a QLineEdit or as a label painted from a QTextDocument. The
 * field's members hold the state: setters store a value and push what the widget mirrors through
 * syncEditor, while typing comes back through userEdited. When the field isn't editable, the
 * widget hands its painting, and the clicks meant for attachments, to the field through its owner
 * pointer. Measuring, painting and hit testing start from displayedText, and the last two also
 * share layoutLabel, so that they agree on where things are.
 */
#include "appkit/ns_text_field.h"

#include <QAbstractTextDocumentLayout>
#include <QLineEdit>
#include <QMouseEvent>
#include <QPainter>
#include <QProxyStyle>
#include <QStyleOption>
#include <QTextBlock>
#include <QTextDocument>
#include <QTextLayout>

#include "appkit/ns_accessibility.h"
#include "appkit/ns_control_appearance.h"
#include "appkit/ns_font.h"
#include "appkit/ns_string_drawing.h"
#include "appkit/ns_text_view.h"
#include "appkit/ns_window.h"

namespace plat {

namespace {

// A line edit that draws the label itself while the field is not editable.
class TextFieldWidget : public QLineEdit {
public:
    // Null until the field's constructor sets it and again once its destructor clears it; the
    // widget then acts as a plain QLineEdit.
    NSTextField* owner = nullptr;

protected:
    void paintEvent(QPaintEvent* event) override {
        if (owner && !owner->isEditable()) {
            QPainter painter(this);
            owner->paintLabelInContext(painter);
            return;
        }
        if (owner)
            owner->applyEditorColours();
        QLineEdit::paintEvent(event);
    }
    // A label's attachments may take the click (allowsEditingTextAttributes).
    void mousePressEvent(QMouseEvent* event) override {
        if (owner && !owner->isEditable() && owner->allowsEditingTextAttributes() &&
            event->button() == Qt::LeftButton) {
            NSEvent e;
            e.type = NSEventType::leftMouseDown;
            e.clickCount = 1;
            e.window = owner->window();
            // The event carries a point relative to the window's content view: a press at (200,
            // 130) in the Qt window, with the content view at (0, 30), is sent as (200, 100). The
            // field's mouseDown converts it back to its own coordinates.
            QPointF inWindow = mapTo(window(), event->position());
            if (e.window != nullptr && e.window->contentView() != nullptr)
                inWindow -=
                    QPointF(e.window->contentView()->widget()->mapTo(window(), QPoint(0, 0)));
            e.locationInWindow = NSMakePoint(inWindow.x(), inWindow.y());
            owner->mouseDown(e);
            return;
        }
        QLineEdit::mousePressEvent(event);
    }
};

// Draws the field's frame and panel as unfocused ones.
class NoFocusRingStyle : public QProxyStyle {
public:
    void drawPrimitive(PrimitiveElement element, const QStyleOption* option, QPainter* painter,
                       const QWidget* widget) const override {
        if ((element == PE_FrameLineEdit || element == PE_PanelLineEdit ||
             element == PE_FrameFocusRect) &&
            option != nullptr && (option->state & State_HasFocus)) {
            // The focus rectangle exists only to show focus, so it is left out altogether; the
            // frame and panel still have to be drawn.
            if (element == PE_FrameFocusRect)
                return;
            // Copied as the type it is (options have no virtual destructor).
            if (auto* frame = qstyleoption_cast<const QStyleOptionFrame*>(option)) {
                QStyleOptionFrame copy(*frame);
                copy.state &= ~State_HasFocus;
                QProxyStyle::drawPrimitive(element, &copy, painter, widget);
            } else {
                QStyleOption copy(*option);
                copy.state &= ~State_HasFocus;
                QProxyStyle::drawPrimitive(element, &copy, painter, widget);
            }
            return;
        }
        QProxyStyle::drawPrimitive(element, option, painter, widget);
    }
};

Qt::Alignment qtAlignment(NSTextAlignment a) {
    switch (a) {
        case NSTextAlignment::center:
            return Qt::AlignHCenter;
        case NSTextAlignment::right:
            return Qt::AlignRight;
        default:
            return Qt::AlignLeft;
    }
}

}  // namespace

NSTextField::NSTextField(NSRect frame)
    : NSControl(frame, new TextFieldWidget), m_font(NSFontSystemFontOfSize(13)) {
    m_editor = static_cast<QLineEdit*>(widget());
    static_cast<TextFieldWidget*>(m_editor)->owner = this;
    // textEdited fires for typing but not for setText, so syncEditor can write the text without
    // coming back into userEdited.
    QObject::connect(m_editor, &QLineEdit::textEdited,
                     [this](const QString& text) { userEdited(text); });
    QObject::connect(m_editor, &QLineEdit::editingFinished, [this] {
        if (m_delegate)
            m_delegate->controlTextDidEndEditing(this);
    });
    QObject::connect(m_editor, &QLineEdit::returnPressed, [this] { sendAction(); });
    // For layouts.
    defineKey(
        "editable", [this] { return QVariant(m_editable); },
        [this](const QVariant& v) { setEditable(v.toBool()); });
    defineKey(
        "bordered", [this] { return QVariant(m_bordered); },
        [this](const QVariant& v) { setBordered(v.toBool()); });
    defineKey(
        "drawsBackground", [this] { return QVariant(m_drawsBackground); },
        [this](const QVariant& v) { setDrawsBackground(v.toBool()); });
    defineKey(
        "wraps", [this] { return QVariant(m_wraps); },
        [this](const QVariant& v) { setWraps(v.toBool()); });
    defineKey(
        "placeholderString", [this] { return QVariant(QString::fromStdString(m_placeholder)); },
        [this](const QVariant& v) { setPlaceholderString(v.toString().toStdString()); });
    defineKey(
        "textColor", [this] { return QVariant::fromValue(m_textColor); },
        [this](const QVariant& v) {
            if (v.canConvert<NSColor>())
                setTextColor(v.value<NSColor>());
        });
    syncEditor();
}

NSTextField::~NSTextField() {
    // The widget goes with the view; its signals must not reach a half-gone field.
    QObject::disconnect(m_editor, nullptr, nullptr, nullptr);
    // The widget outlives this destructor, and a paint or a press arriving after it must not call
    // into the field.
    static_cast<TextFieldWidget*>(m_editor)->owner = nullptr;
}

std::unique_ptr<NSTextField> NSTextField::labelWithString(const std::string& text) {
    auto field = std::make_unique<NSTextField>();
    field->setEditable(false);
    field->setSelectable(false);
    field->setBordered(false);
    field->setDrawsBackground(false);
    field->setStringValue(text);
    field->sizeToFit();
    return field;
}

// Sized before wrapping is turned on, so the label starts wide enough for its unwrapped text and
// wraps once it is given a narrower frame.
std::unique_ptr<NSTextField> NSTextField::wrappingLabelWithString(const std::string& text) {
    auto field = labelWithString(text);
    field->setWraps(true);
    return field;
}

std::unique_ptr<NSTextField> NSTextField::textFieldWithString(const std::string& text) {
    auto field = std::make_unique<NSTextField>();
    field->setStringValue(text);
    return field;
}

// Pushes the members to the widget in one go, because some settings depend on several of them:
// editable and enabled together decide the focus policy.
void NSTextField::syncEditor() {
    m_editor->setReadOnly(!m_editable);
    m_editor->setFocusPolicy(m_editable && isEnabled() ? Qt::StrongFocus : Qt::NoFocus);
    m_editor->setFrame(m_bordered);
    m_editor->setFont(m_font);
    m_editor->setAlignment(qtAlignment(m_alignment) | Qt::AlignVCenter);
    m_editor->setPlaceholderText(QString::fromStdString(m_placeholder));
    applyEditorColours();
    // setText moves the cursor to the end and drops the undo history, so an unchanged text is left
    // alone.
    if (m_editor->text().toStdString() != m_text)
        m_editor->setText(QString::fromStdString(m_text));
    setAccessibilityRole(this,
                         m_editable ? NSAccessibilityRole::none : NSAccessibilityRole::staticText);
    if (!m_editable)
        setAccessibilityLabel(m_text);
    m_editor->update();
}

// The default is recognised by its value, so a field explicitly given controlTextColor follows the
// dark appearance too.
NSColor NSTextField::effectiveTextColor() const {
    // The default colours follow a dark appearance; chosen ones stay.
    if (m_textColor == NSColor::controlTextColor() && effectiveAppearance().isDark())
        return NSColor::fromQColor(controlPaletteForView(this).color(QPalette::Text));
    return m_textColor;
}

// Runs at each paint of an editable field as well as from syncEditor, so a switch of appearance is
// picked up by the next paint.
void NSTextField::applyEditorColours() {
    QPalette palette = m_editor->palette();
    QColor text = effectiveTextColor().qColor();
    QColor base = QColor(Qt::transparent);
    if (m_drawsBackground) {
        base = m_backgroundColor == NSColor::whiteColor() && effectiveAppearance().isDark()
                   ? controlPaletteForView(this).color(QPalette::Base)
                   : m_backgroundColor.qColor();
    }
    if (palette.color(QPalette::Text) == text && palette.color(QPalette::Base) == base)
        return;  // setting it again would ask for another paint
    palette.setColor(QPalette::Text, text);
    palette.setColor(QPalette::Base, base);
    m_editor->setPalette(palette);
}

// The widget already shows the text, so no sync is needed. An attributed value is dropped, as its
// characters no longer match. The delegate comes last, so that it finds the field's value changed
// and the bound value written.
void NSTextField::userEdited(const QString& text) {
    willChangeValueForKey("value");
    m_text = text.toStdString();
    m_attributed.reset();
    didChangeValueForKey("value");
    reverseBoundValue("value", text);
    if (m_delegate)
        m_delegate->controlTextDidChange(this);
}

QVariant NSTextField::objectValue() const {
    return QString::fromStdString(m_text);
}

void NSTextField::setObjectValue(const QVariant& value) {
    std::string text = value.toString().toStdString();
    // The same text still counts as a change while an attributed value is set, because the plain
    // value has to replace its attributes.
    if (text == m_text && !m_attributed)
        return;
    willChangeValueForKey("value");
    m_text = text;
    m_attributed.reset();
    didChangeValueForKey("value");
    syncEditor();
}

NSAttributedString NSTextField::attributedStringValue() const {
    if (m_attributed)
        return *m_attributed;
    return NSAttributedString(QString::fromStdString(m_text),
                              {{NSFontAttributeName, m_font},
                               {NSForegroundColorAttributeName, QVariant::fromValue(m_textColor)}});
}

// m_text is kept as the plain form of the attributed value, so objectValue, the editor and the
// accessibility label work the same for both.
void NSTextField::setAttributedStringValue(const NSAttributedString& value) {
    willChangeValueForKey("value");
    m_text = value.string().toStdString();
    m_attributed = value;
    didChangeValueForKey("value");
    syncEditor();
}

void NSTextField::setPlaceholderString(const std::string& text) {
    m_placeholder = text;
    syncEditor();
}
void NSTextField::setEditable(bool editable) {
    m_editable = editable;
    syncEditor();
}
void NSTextField::setSelectable(bool selectable) {
    m_selectable = selectable;
}
void NSTextField::setBordered(bool bordered) {
    m_bordered = bordered;
    syncEditor();
}
void NSTextField::setDrawsBackground(bool draws) {
    m_drawsBackground = draws;
    syncEditor();
}
void NSTextField::setBackgroundColor(const NSColor& color) {
    m_backgroundColor = color;
    syncEditor();
}
void NSTextField::setTextColor(const NSColor& color) {
    m_textColor = color;
    // An attributed value keeps its attachments and other attributes: the
    // colour goes over the whole of it.
    if (m_attributed && m_attributed->length() > 0) {
        NSMutableAttributedString recoloured(*m_attributed);
        recoloured.addAttribute(NSForegroundColorAttributeName, QVariant::fromValue(color),
                                NSMakeRange(0, recoloured.length()));
        m_attributed = recoloured;
    } else {
        // There are no characters to colour, so the field goes back to its plain text, which takes
        // m_textColor.
        m_attributed.reset();
    }
    syncEditor();
}
void NSTextField::setFont(const QFont& font) {
    m_font = font;
    syncEditor();
}
void NSTextField::setAlignment(NSTextAlignment alignment) {
    m_alignment = alignment;
    syncEditor();
}
// Only the label's layout and measuring read this, so a repaint is enough. The frame keeps its
// size until sizeToFit is called.
void NSTextField::setWraps(bool wraps) {
    m_wraps = wraps;
    m_editor->update();
}
void NSTextField::setFocusRingType(NSFocusRingType type) {
    if (type == m_focusRingType)
        return;
    m_focusRingType = type;
    if (type == NSFocusRingType::none) {
        // The widget owns its style (and gives it up with it).
        auto* style = new NoFocusRingStyle;
        style->setParent(m_editor);
        m_editor->setStyle(style);
    } else {
        // Fetched before the reset, after which style() no longer returns it. The parent test
        // tells the field's private style from the shared one, which must not be deleted, as when
        // going from defaultType to exterior.
        QStyle* own = m_editor->style();
        m_editor->setStyle(nullptr);
        if (own != nullptr && own->parent() == m_editor)
            own->deleteLater();
    }
    m_editor->update();
}

void NSTextField::setEnabled(bool enabled) {
    NSControl::setEnabled(enabled);
    syncEditor();
}

// The field's alignment goes over the whole text, in place of any paragraph style an attributed
// value brought with it.
NSAttributedString NSTextField::displayedText() const {
    NSMutableAttributedString text(attributedStringValue());
    NSParagraphStyle style;
    style.alignment = m_alignment;
    text.addAttribute(NSParagraphStyleAttributeName, QVariant::fromValue(style),
                      NSMakeRange(0, text.length()));
    return text;
}

// A width of 0 or less means the frame's. Without wrapping the width has no effect, and the text
// is measured on one line per paragraph.
double NSTextField::heightForWidth(double width) const {
    if (width <= 0)
        width = frame().size.width;
    return NSAttributedStringSize(displayedText(), m_wraps ? width : 0).height;
}

void NSTextField::sizeToFit() {
    NSSize size = NSAttributedStringSize(displayedText(), m_wraps ? frame().size.width : 0);
    // Leaves room for the frame: a bordered text of 50 by 16 becomes 58 by 22, and the view 60 by
    // 22. A wrapping field keeps its width and changes only its height, unless it has no width
    // yet.
    if (m_editable || m_bordered)
        size = {size.width + 8, size.height + 6};
    setFrameSize(
        {m_wraps && frame().size.width > 0 ? frame().size.width : size.width + 2, size.height});
}

void NSTextField::layoutLabel(QTextDocument& document) const {
    NSAttributedString text = displayedText();
    QColor colour =
        isEnabled() ? m_textColor.qColor() : NSColor::disabledControlTextColor().qColor();
    layoutAttributedString(document, text, {m_font, NSColor::fromQColor(colour), std::nullopt});
    const double width = m_editor->width();
    // Without wrapping, the layout is as wide as the larger of editor and text, so a long text is
    // clipped rather than broken. In an editor 100 wide, a centred text of 140 gets 140, and one
    // of 60 gets 100, which leaves the space to centre it in.
    document.setTextWidth(m_wraps ? width : std::max(width, document.idealWidth()));
    if (!m_wraps && m_alignment == NSTextAlignment::natural)
        document.setTextWidth(document.idealWidth() + 1);
}

std::optional<NSRect> NSTextField::frameOfAttachmentAtIndex(NSUInteger index) const {
    if (m_editable || !m_attributed || index >= m_attributed->length())
        return std::nullopt;
    auto ref = m_attributed->attributeAtIndex(NSAttachmentAttributeName, index)
                   .value<NSTextAttachmentRef>();
    if (!ref || !ref->attachmentCell())
        return std::nullopt;
    // Laid out afresh as paintLabel does, so that the frame matches what is drawn. The tests above
    // come first, so ordinary characters don't cost a layout.
    QTextDocument document;
    layoutLabel(document);
    QTextBlock block = document.findBlock(int(index));
    QTextLayout* layout = block.layout();
    if (!layout)
        return std::nullopt;
    // Positions in a layout count from the start of its block: index 12 in a block starting at 10
    // is 2.
    const int rel = int(index) - block.position();
    QTextLine line = layout->lineForTextPosition(rel);
    if (!line.isValid())
        return std::nullopt;
    NSTextAttachmentCell* cell = ref->attachmentCell();
    const NSSize size = cell->cellSize();
    const NSPoint offset = cell->cellBaselineOffset();
    const QPointF origin = layout->position();
    const double x = origin.x() + line.cursorToX(rel) + offset.x;
    // line.y() plus the ascent is the baseline, and the cell's bottom sits offset.y above it. With
    // the line at 0, an ascent of 12, a height of 10 and an offset of -2, the top is 12 - 10 + 2 =
    // 4.
    const double y = origin.y() + line.y() + line.ascent() - size.height - offset.y;
    return NSMakeRect(x, y, size.width, size.height);
}

// Offers the press to the attachment under it. If its cell doesn't want the mouse, or its tracking
// returns false, the search goes on and may end in the control's own handling.
void NSTextField::mouseDown(const NSEvent& event) {
    if (m_allowsEditingTextAttributes && !m_editable && m_attributed && isEnabled()) {
        const NSPoint point = convertPointFromView(event.locationInWindow, nullptr);
        for (NSUInteger i = 0; i < m_attributed->length(); ++i) {
            auto frame = frameOfAttachmentAtIndex(i);
            if (!frame || !NSPointInRect(point, *frame))
                continue;
            auto ref = m_attributed->attributeAtIndex(NSAttachmentAttributeName, i)
                           .value<NSTextAttachmentRef>();
            // Needs no null test: a frame is given only for a character whose attachment has a
            // cell.
            NSTextAttachmentCell* cell = ref->attachmentCell();
            if (cell->wantsToTrackMouse() && cell->trackMouse(event, *frame, this, true))
                return;
        }
    }
    NSControl::mouseDown(event);
}

void NSTextField::paintLabelInContext(QPainter& painter) {
    paintWithPainter(&painter, bounds());
}

void NSTextField::drawRect(NSRect /*dirtyRect*/) {
    if (QPainter* painter = currentPainter(); painter != nullptr && !m_editable)
        paintLabel(*painter);
}

void NSTextField::paintLabel(QPainter& painter) const {
    if (m_drawsBackground)
        painter.fillRect(m_editor->rect(), m_backgroundColor.qColor());
    QTextDocument document;
    layoutLabel(document);
    painter.save();
    // The layout can be larger than the widget, so it is clipped; save and restore keep that clip
    // off the caller's painter.
    painter.setClipRect(m_editor->rect());
    QAbstractTextDocumentLayout::PaintContext paint;
    document.documentLayout()->draw(&painter, paint);
    painter.restore();
}

}  // namespace plat
