// Text views: attributed text laid out in a view, with clickable links and
// text attachments whose cells draw and track the mouse in the text.
//
// A character with the link attribute (a QUrl, or a text that is one) is
// drawn in the link colour, underlined, with a pointing hand over it; a
// click on it asks the delegate, and unless the delegate takes it, opens the
// URL through the workspace. An attachment (NSAttachmentAttributeName over
// one U+FFFC character) takes its cell's size in the line and is drawn by the
// cell, which gets the mouse down over it.
#pragma once

#include <QFont>
#include <QUrl>
#include <functional>
#include <memory>
#include <string>

#include "appkit/ns_attributed_string.h"
#include "appkit/ns_color.h"
#include "appkit/ns_responder.h"
#include "appkit/ns_view.h"

class QTextDocument;

namespace plat {

class NSTextView;

// The cell of a text attachment: it draws in the line and may track clicks.
class NSTextAttachmentCell : public NSObject {
public:
    NSTextAttachmentCell() = default;
    ~NSTextAttachmentCell() override = default;

    virtual void drawWithFrame(NSRect frame, NSView* view);
    virtual NSSize cellSize() const { return {16, 16}; }
    // Where the cell sits against the baseline; y below 0 lowers it.
    virtual NSPoint cellBaselineOffset() const { return {0, 0}; }
    virtual bool wantsToTrackMouse() const { return true; }
    // A mouse down inside the cell's frame; true when the cell handled it.
    virtual bool trackMouse(const NSEvent& event, NSRect cellFrame, NSView* view,
                            bool untilMouseUp);
};

// The value of NSAttachmentAttributeName. It owns its cell.
class NSTextAttachment {
public:
    explicit NSTextAttachment(std::shared_ptr<NSTextAttachmentCell> cell = nullptr)
        : m_cell(std::move(cell)) {}
    NSTextAttachmentCell* attachmentCell() const { return m_cell.get(); }
    void setAttachmentCell(std::shared_ptr<NSTextAttachmentCell> cell) { m_cell = std::move(cell); }
    // An attributed string of one U+FFFC character carrying `attachment`.
    static NSAttributedString attributedStringWithAttachment(
        std::shared_ptr<NSTextAttachment> attachment);

private:
    std::shared_ptr<NSTextAttachmentCell> m_cell;
};
using NSTextAttachmentRef = std::shared_ptr<NSTextAttachment>;

// Every method has a default.
class NSTextViewDelegate {
public:
    virtual ~NSTextViewDelegate() = default;
    // True when the delegate handled the click (the URL is then not opened).
    virtual bool textViewClickedOnLink(NSTextView* /*view*/, const QUrl& /*link*/,
                                       NSUInteger /*index*/) {
        return false;
    }
    // Each edit the user typed.
    virtual void textDidChange(NSTextView* /*view*/) {}
};

class NSTextView : public NSView {
public:
    explicit NSTextView(NSRect frame = {});
    ~NSTextView() override;

    // The text; edit it through textStorage() and call didChangeText, or
    // set it whole.
    NSMutableAttributedString& textStorage() { return m_storage; }
    const NSMutableAttributedString& textStorage() const { return m_storage; }
    void setAttributedString(const NSAttributedString& text);
    std::string string() const;
    void setString(const std::string& text);  // with the view's font and colour
    void didChangeText();

    QFont font() const { return m_font; }
    void setFont(const QFont& font);
    NSColor textColor() const { return m_textColor; }
    void setTextColor(const NSColor& color);
    NSColor backgroundColor() const { return m_backgroundColor; }
    void setBackgroundColor(const NSColor& color);
    bool drawsBackground() const { return m_drawsBackground; }
    void setDrawsBackground(bool draws);
    NSColor linkColor() const { return m_linkColor; }
    void setLinkColor(const NSColor& color);
    bool isEditable() const { return m_editable; }
    void setEditable(bool editable);
    bool isSelectable() const { return m_selectable; }
    void setSelectable(bool selectable);
    NSSize textContainerInset() const { return m_inset; }
    void setTextContainerInset(NSSize inset);

    NSTextViewDelegate* delegate() const { return m_delegate; }
    void setDelegate(NSTextViewDelegate* delegate) { m_delegate = delegate; }

    // The character under a point of the view, or NSNotFound.
    NSUInteger characterIndexForPoint(NSPoint point) const;
    // The frame of the attachment at `index`, in the view's coordinates.
    std::optional<NSRect> frameOfAttachmentAtIndex(NSUInteger index) const;
    // The height the laid-out text needs.
    double usedHeight() const;
    // Opens (or hands to the delegate) the link at `index`; false when none.
    bool clickedOnLink(const QUrl& link, NSUInteger index);

    void drawRect(NSRect dirtyRect) override;
    // While editable and first responder, a caret is drawn at the end of the
    // text; subclasses may draw none.
    virtual void drawInsertionPointInRect(NSRect rect, const NSColor& color, bool turnedOn);
    void setFrameSize(NSSize size) override;
    void mouseDown(const NSEvent& event) override;
    void mouseMoved(const NSEvent& event) override;
    // While editable: typed text goes at the end of the text (with the
    // view's font and colour), Backspace takes the last character, Return
    // starts a paragraph; the "string" key and the delegate are told.
    void keyDown(const NSEvent& event) override;
    bool acceptsFirstResponder() const override { return m_selectable || m_editable; }

    // How a link opens when nobody takes the click: by default through the
    // workspace (null restores that). Tests replace it.
    static void setLinkOpener(std::function<void(const QUrl&)> opener);

private:
    void relayout() const;
    void userEdit(const std::function<void()>& edit);
    QTextDocument& document() const;

    NSMutableAttributedString m_storage;
    QFont m_font;
    NSColor m_textColor = NSColor::controlTextColor();
    NSColor m_backgroundColor = NSColor::whiteColor();
    NSColor m_linkColor = NSColor::linkColor();
    bool m_drawsBackground = true;
    bool m_editable = true;
    bool m_selectable = true;
    NSSize m_inset{0, 0};
    NSTextViewDelegate* m_delegate = nullptr;
    mutable std::unique_ptr<QTextDocument> m_document;
    mutable bool m_dirty = true;
};

}  // namespace plat

Q_DECLARE_METATYPE(plat::NSTextAttachmentRef)
