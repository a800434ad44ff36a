// Text fields over a QLineEdit: editable one-line fields, and labels (not
// editable) that the field draws itself, wrapped when asked. A label is a
// static text named by its text for screen readers; a field is Qt's
// editable text.
#pragma once

#include <QFont>
#include <memory>
#include <string>

#include "appkit/ns_attributed_string.h"
#include "appkit/ns_color.h"
#include "appkit/ns_view.h"

class QLineEdit;
class QTextDocument;

namespace plat {

class NSTextField;

// Whether a focused control shows a ring around itself.
enum class NSFocusRingType { defaultType = 0, none = 1, exterior = 2 };

// Every method has an empty default.
class NSTextFieldDelegate {
public:
    virtual ~NSTextFieldDelegate() = default;
    // Each edit of the text by the user.
    virtual void controlTextDidChange(NSTextField* /*field*/) {}
    // Return or the field losing focus after an edit.
    virtual void controlTextDidEndEditing(NSTextField* /*field*/) {}
};

class NSTextField : public NSControl {
public:
    explicit NSTextField(NSRect frame = {});
    ~NSTextField() override;

    static std::unique_ptr<NSTextField> labelWithString(const std::string& text);
    static std::unique_ptr<NSTextField> wrappingLabelWithString(const std::string& text);
    static std::unique_ptr<NSTextField> textFieldWithString(const std::string& text);

    QVariant objectValue() const override;
    void setObjectValue(const QVariant& value) override;
    NSAttributedString attributedStringValue() const;
    void setAttributedStringValue(const NSAttributedString& value);
    std::string placeholderString() const { return m_placeholder; }
    void setPlaceholderString(const std::string& text);

    bool isEditable() const { return m_editable; }
    void setEditable(bool editable);
    bool isSelectable() const { return m_selectable; }
    void setSelectable(bool selectable);
    bool isBordered() const { return m_bordered; }
    void setBordered(bool bordered);
    bool drawsBackground() const { return m_drawsBackground; }
    void setDrawsBackground(bool draws);
    NSColor backgroundColor() const { return m_backgroundColor; }
    void setBackgroundColor(const NSColor& color);
    NSColor textColor() const { return m_textColor; }
    // An attributed value keeps its other attributes (attachments too) and
    // takes the colour over the whole of its text.
    void setTextColor(const NSColor& color);
    QFont font() const { return m_font; }
    void setFont(const QFont& font);
    // None: the focused field looks as it does unfocused.
    NSFocusRingType focusRingType() const { return m_focusRingType; }
    void setFocusRingType(NSFocusRingType type);
    NSTextAlignment alignment() const { return m_alignment; }
    void setAlignment(NSTextAlignment alignment);
    // Labels wrap at word boundaries when set (wrappingLabelWithString).
    bool wraps() const { return m_wraps; }
    void setWraps(bool wraps);
    // When set, a label's text attachments get the mouse (their cells track
    // it), as AppKit gives them to a field that edits text attributes.
    bool allowsEditingTextAttributes() const { return m_allowsEditingTextAttributes; }
    void setAllowsEditingTextAttributes(bool allows) { m_allowsEditingTextAttributes = allows; }
    // The frame of the label's attachment at `index`, in the view's
    // coordinates; none for another character or an editable field.
    std::optional<NSRect> frameOfAttachmentAtIndex(NSUInteger index) const;
    void setEnabled(bool enabled) override;
    void mouseDown(const NSEvent& event) override;

    NSTextFieldDelegate* delegate() const { return m_delegate; }
    void setDelegate(NSTextFieldDelegate* delegate) { m_delegate = delegate; }

    // The height the text needs at `width` (the frame's width for 0).
    double heightForWidth(double width) const;
    void sizeToFit();

    bool acceptsFirstResponder() const override { return m_editable && isEnabled(); }

    // The field's widget.
    QLineEdit* editor() const { return m_editor; }
    // Draws the label (the field when not editable).
    void paintLabel(QPainter& painter) const;
    // The label's paint: paintLabel inside a drawing context.
    void paintLabelInContext(QPainter& painter);
    void drawRect(NSRect dirtyRect) override;
    // The text colour drawn: the default one follows a dark appearance.
    NSColor effectiveTextColor() const;
    // Gives the editor the field's colours under the current appearance.
    void applyEditorColours();

private:
    void syncEditor();
    void userEdited(const QString& text);
    NSAttributedString displayedText() const;
    // The label laid out as paintLabel draws it.
    void layoutLabel(QTextDocument& document) const;

    std::string m_text;
    std::optional<NSAttributedString> m_attributed;
    std::string m_placeholder;
    bool m_editable = true;
    bool m_selectable = true;
    bool m_bordered = true;
    bool m_drawsBackground = true;
    bool m_wraps = false;
    bool m_allowsEditingTextAttributes = false;
    NSColor m_backgroundColor = NSColor::whiteColor();
    NSColor m_textColor = NSColor::controlTextColor();
    QFont m_font;
    NSTextAlignment m_alignment = NSTextAlignment::natural;
    NSFocusRingType m_focusRingType = NSFocusRingType::defaultType;
    NSTextFieldDelegate* m_delegate = nullptr;
    QLineEdit* m_editor;  // the view's widget
};

}  // namespace plat
