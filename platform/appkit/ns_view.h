// NSView over a QWidget, the base of every view and control, and NSControl
// (target, action, value) with the drawing calls a view's drawRect uses.
//
// A view owns its QWidget. A plain view's widget forwards Qt's paint, mouse,
// key and resize events to drawRect and the responder methods; a control
// built on a Qt widget of its own (a QPushButton, QLineEdit, ...) passes it
// to the protected constructor and handles its events itself. A view owns
// its subviews: destroying it destroys them. A subview's widget is a child
// of its superview's widget, so Qt paints and clips it there.
//
// Accessibility: the widget's accessible description is the outlet path
// (the outlet names of the enclosing views and the view's own, joined by
// "/") followed by a space and the action when the view has one; a view
// carrying a description of its own (setAccessibilityDescription, as a
// screen's content view carries its controller's class name) keeps it.
#pragma once

#include <QPainter>
#include <QPainterPath>
#include <QPointer>
#include <QWidget>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "appkit/ns_color.h"
#include "appkit/ns_geometry.h"
#include "appkit/ns_responder.h"

namespace plat {

class CALayer;
class NSViewController;
class NSWindow;

enum class NSWindowOrderingMode { below = -1, out = 0, above = 1 };

enum class NSCompositingOperation { clear = 0, copy = 1, sourceOver = 2 };

class NSView : public NSResponder {
public:
    explicit NSView(NSRect frame = {});
    ~NSView() override;

    // The Qt widget the view draws into; never null.
    QWidget* widget() const { return m_widget.data(); }
    // The view whose widget this is, or null.
    static NSView* viewForWidget(const QWidget* widget);

    // Geometry, in the superview's coordinates (frame) and the view's own
    // (bounds: origin 0, the frame's size).
    NSRect frame() const;
    NSRect bounds() const;
    virtual void setFrame(NSRect frame);
    virtual void setFrameSize(NSSize size);
    void setFrameOrigin(NSPoint origin);
    // Points from another view of the same window (null: the window's
    // content coordinates) into this view.
    NSPoint convertPointFromView(NSPoint point, const NSView* view) const;
    NSPoint convertPointToView(NSPoint point, const NSView* view) const;

    // The tree. addSubview takes the view (from its old superview if any);
    // place below or above `relativeTo` (null: all others).
    void addSubview(NSView* view);
    void addSubview(NSView* view, NSWindowOrderingMode place, NSView* relativeTo);
    // Gives the view back to the caller, who then owns it.
    void removeFromSuperview();
    NSView* superview() const { return m_superview; }
    const std::vector<NSView*>& subviews() const { return m_subviews; }
    NSWindow* window() const;
    bool isDescendantOf(const NSView* view) const;
    // The view controller whose view this is, if any.
    NSViewController* viewController() const { return m_viewController; }

    bool isHidden() const;
    void setHidden(bool hidden);

    // Display: setNeedsDisplay schedules a repaint (drawRect, or with
    // wantsUpdateLayer updateLayer and the layer tree).
    void setNeedsDisplay(bool needed = true);
    void setNeedsDisplayInRect(NSRect rect);
    void display();
    virtual void drawRect(NSRect dirtyRect);
    virtual bool isOpaque() const { return false; }

    // Layers. wantsLayer only records the wish (every view has a backing
    // widget anyway); a view with a layer paints its layer tree over
    // whatever drawRect drew.
    bool wantsLayer() const { return m_wantsLayer; }
    void setWantsLayer(bool wants);
    CALayer* layer() const { return m_layer.get(); }
    void setLayer(std::shared_ptr<CALayer> layer);
    virtual bool wantsUpdateLayer() const { return false; }
    virtual void updateLayer() {}
    // Called when the window's backing scale changes or the view moves to
    // another window.
    virtual void viewDidChangeBackingProperties() {}
    virtual void viewDidMoveToWindow() {}
    virtual void viewDidMoveToSuperview() {}
    // Paints a layer tree (ca_layer.cpp sets it; null paints nothing).
    using LayerTreePainter = void (*)(CALayer* root, QPainter* painter);
    static void setLayerTreePainter(LayerTreePainter painter);

    // Appearance: the view's own, or null for inherited; the effective one
    // walks superviews, then the window, then Aqua.
    virtual NSAppearance appearance() const { return m_appearance; }
    void setAppearance(const NSAppearance& appearance);
    virtual NSAppearance effectiveAppearance() const;
    virtual bool allowsVibrancy() const { return false; }

    // The name Designer layouts and outlets use (the object name).
    const std::string& identifier() const { return m_identifier; }
    void setIdentifier(const std::string& identifier);
    // The outlet name this view is connected under, empty when none.
    const std::string& outletName() const { return m_outletName; }
    void setOutletName(const std::string& name);
    // The outlet path of the enclosing views and this one, joined by "/".
    std::string outletPath() const;
    // The action shown after the outlet path; NSControl sets it.
    virtual std::string accessibilityAction() const { return {}; }
    void setAccessibilityLabel(const std::string& label);
    // An explicit description replaces the outlet path (content views of
    // screens and sheets carry their controller's class name).
    void setAccessibilityDescription(const std::string& description);
    std::string accessibilityDescription() const;
    // Rewrites the accessible descriptions of this view and its subviews.
    void updateAccessibility();

    // Tooltip text (context help).
    void setToolTip(const std::string& text);

    bool acceptsFirstResponder() const override { return false; }

protected:
    // For a control with a Qt widget of its own; the view takes it.
    NSView(NSRect frame, QWidget* widget);
    // The painter of the drawRect in progress (also reachable through
    // NSGraphicsContext::currentContext()).
    QPainter* currentPainter() const;
    // For a control whose own widget paints: drawRect (and the layer tree)
    // with `painter` as the current drawing context, as a plain view's
    // widget runs them, so that cells drawn inside (text attachments) can
    // draw.
    void paintWithPainter(QPainter* painter, NSRect dirty) { paintFromQt(painter, dirty); }

private:
    friend class NSViewController;
    friend class NSWindow;
    friend class ViewHostWidget;
    void attachWidget(QWidget* widget);
    void setWindow(NSWindow* window);
    void paintFromQt(QPainter* painter, NSRect dirty);
    void updateNextResponder();
    void windowChanged();

    QPointer<QWidget> m_widget;
    NSRect m_frame;
    bool m_hidden = false;
    NSView* m_superview = nullptr;
    std::vector<NSView*> m_subviews;
    NSWindow* m_window = nullptr;  // for the content view; others ask the superview
    NSViewController* m_viewController = nullptr;
    std::shared_ptr<CALayer> m_layer;
    bool m_wantsLayer = false;
    NSAppearance m_appearance;
    std::string m_identifier;
    std::string m_outletName;
    std::optional<std::string> m_description;
};

// A view with a target and an action, enabled or not, and a value. The
// action is sent to the target, or along the responder chain from the
// window's first responder when the target is null.
class NSControl : public NSView {
public:
    explicit NSControl(NSRect frame = {});
    ~NSControl() override;

    NSObject* target() const { return m_target; }
    void setTarget(NSObject* target) { m_target = target; }
    const std::string& action() const { return m_action; }
    void setAction(const std::string& selector);
    std::string accessibilityAction() const override { return m_action; }
    // Sends the action; false when nobody answered it.
    bool sendAction();
    bool sendAction(const std::string& selector, NSObject* target);
    // As a click: highlights, sends the action (when enabled).
    virtual void performClick(NSObject* sender);

    virtual bool isEnabled() const;
    virtual void setEnabled(bool enabled);

    // Values; the default control keeps one QVariant behind all of them.
    virtual QVariant objectValue() const { return m_value; }
    virtual void setObjectValue(const QVariant& value);
    std::string stringValue() const;
    void setStringValue(const std::string& value);
    double doubleValue() const;
    void setDoubleValue(double value);
    int intValue() const;
    void setIntValue(int value);

    // The key equivalent ("\r" for Return, "\x1b" for Escape) the window
    // uses to find the control for a key.
    const std::string& keyEquivalent() const { return m_keyEquivalent; }
    void setKeyEquivalent(const std::string& key) { m_keyEquivalent = key; }

    bool acceptsFirstResponder() const override { return isEnabled(); }

protected:
    NSControl(NSRect frame, QWidget* widget);

private:
    void defineControlKeys();

    NSObject* m_target = nullptr;
    std::string m_action;
    std::string m_keyEquivalent;
    QVariant m_value;
};

// The drawing context of the drawRect in progress.
class NSGraphicsContext {
public:
    // Null outside drawing.
    static NSGraphicsContext* currentContext();
    QPainter* painter() const { return m_painter; }
    void saveGraphicsState();
    void restoreGraphicsState();
    // Set by NSColor::set/setFill/setStroke.
    const NSColor& fillColor() const { return m_fill; }
    const NSColor& strokeColor() const { return m_stroke; }

private:
    friend class NSView;
    friend class NSColor;
    explicit NSGraphicsContext(QPainter* painter) : m_painter(painter) {}
    QPainter* m_painter;
    NSColor m_fill = NSColor::blackColor();
    NSColor m_stroke = NSColor::blackColor();
};

// Fills with the current fill colour of the current context.
void NSRectFill(NSRect rect);
void NSRectFillUsingOperation(NSRect rect, NSCompositingOperation operation);

class NSBezierPath {
public:
    NSBezierPath();
    static NSBezierPath bezierPathWithRect(NSRect rect);
    static NSBezierPath bezierPathWithRoundedRect(NSRect rect, CGFloat xRadius, CGFloat yRadius);
    void moveToPoint(NSPoint point);
    void lineToPoint(NSPoint point);
    void curveToPoint(NSPoint end, NSPoint control1, NSPoint control2);
    void closePath();
    void setLineWidth(CGFloat width) { m_lineWidth = width; }
    // With the current context's fill or stroke colour.
    void fill() const;
    void stroke() const;
    bool containsPoint(NSPoint point) const;
    NSRect bounds() const;

private:
    QPainterPath m_path;
    CGFloat m_lineWidth = 1;
};

}  // namespace plat
