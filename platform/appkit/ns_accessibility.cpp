/*
 * Ties self-drawn views to Qt's accessibility through two dynamic properties on the view's widget,
 * one holding the role as an int and one the range as an untyped pointer. setAccessibilityRole
 * writes both and installs a factory; when Qt asks for a widget's interface, the factory looks for
 * the role and answers with a ViewAccessible, or with null to leave the widget to Qt.
 * ViewAccessible keeps no copy of role or range, so it reports whatever the properties and the
 * view say when it is asked. The two post functions send change events, and do so only while
 * accessibility is active.
 */
#include "appkit/ns_accessibility.h"

#include <QAccessible>
#include <QAccessibleWidget>
#include <QWidget>

#include "appkit/ns_button.h"

namespace plat {

namespace {

constexpr const char* kRoleProperty = "appkitRole";
constexpr const char* kRangeProperty = "appkitRange";

QAccessible::Role qtRole(NSAccessibilityRole role) {
    switch (role) {
        case NSAccessibilityRole::button:
            return QAccessible::Button;
        case NSAccessibilityRole::checkBox:
            return QAccessible::CheckBox;
        case NSAccessibilityRole::radioButton:
            return QAccessible::RadioButton;
        case NSAccessibilityRole::staticText:
            return QAccessible::StaticText;
        case NSAccessibilityRole::textArea:
            return QAccessible::EditableText;
        case NSAccessibilityRole::slider:
            return QAccessible::Slider;
        case NSAccessibilityRole::spinButton:
            return QAccessible::SpinBox;
        case NSAccessibilityRole::popUpButton:
            return QAccessible::ComboBox;
        case NSAccessibilityRole::progressIndicator:
            return QAccessible::ProgressBar;
        case NSAccessibilityRole::list:
            return QAccessible::List;
        case NSAccessibilityRole::listItem:
            return QAccessible::ListItem;
        case NSAccessibilityRole::group:
            return QAccessible::Grouping;
        case NSAccessibilityRole::none:
            break;
    }
    // Reached for none and for an int that matches no enumerator.
    return QAccessible::Client;
}

NSAccessibilityRange* rangeOf(const QWidget* widget) {
    // The stored void* was made from an NSAccessibilityRange*, so it must be cast back to that
    // type and not to a view class, whose address can differ under multiple inheritance. An unset
    // property yields null, which callers take as "no range".
    return static_cast<NSAccessibilityRange*>(widget->property(kRangeProperty).value<void*>());
}

// The interface of a self-drawn control: role and states from its view,
// the value of its range, and a press or toggle action for buttons.
class ViewAccessible : public QAccessibleWidget, public QAccessibleValueInterface {
public:
    explicit ViewAccessible(QWidget* widget) : QAccessibleWidget(widget) {}

    // Read each time: a button may become a check box after it is made.
    NSAccessibilityRole viewRole() const {
        return static_cast<NSAccessibilityRole>(widget()->property(kRoleProperty).toInt());
    }
    QAccessible::Role role() const override { return qtRole(viewRole()); }

    void* interface_cast(QAccessible::InterfaceType type) override {
        // The value interface is offered only while a range is set. The cast comes before the
        // conversion to void* because this second base lies at another address than the object
        // itself.
        if (type == QAccessible::ValueInterface && rangeOf(widget()))
            return static_cast<QAccessibleValueInterface*>(this);
        return QAccessibleWidget::interface_cast(type);
    }

    QAccessible::State state() const override {
        QAccessible::State s = QAccessibleWidget::state();
        NSView* view = NSView::viewForWidget(widget());
        if (!view)
            return s;
        s.focusable = view->acceptsFirstResponder() || s.focusable;
        // A control's own enabled flag replaces what Qt reported; a view that is no NSControl
        // keeps Qt's value.
        if (auto* control = dynamic_cast<NSControl*>(view))
            s.disabled = !control->isEnabled();
        if (viewRole() == NSAccessibilityRole::checkBox ||
            viewRole() == NSAccessibilityRole::radioButton) {
            s.checkable = true;
            if (auto* button = dynamic_cast<NSButton*>(view)) {
                // On and mixed exclude each other: a mixed button reports checked false and
                // checkStateMixed true.
                s.checked = button->state() == NSControlStateValueOn;
                s.checkStateMixed = button->state() == NSControlStateValueMixed;
            }
        }
        if (viewRole() == NSAccessibilityRole::staticText ||
            viewRole() == NSAccessibilityRole::progressIndicator)
            s.readOnly = true;
        return s;
    }

    QString text(QAccessible::Text t) const override {
        QString value = QAccessibleWidget::text(t);
        // Text that Qt already supplies wins. Otherwise the range value is printed with 17
        // significant digits, enough to read back the same double: 0.5 gives "0.5", 0.1 gives
        // "0.10000000000000001".
        if (t == QAccessible::Value && value.isEmpty()) {
            if (auto* range = rangeOf(widget()))
                return QString::number(range->accessibilityValue(), 'g', 17);
        }
        return value;
    }

    QStringList actionNames() const override {
        switch (viewRole()) {
            case NSAccessibilityRole::button:
            case NSAccessibilityRole::popUpButton:
                return {pressAction()};
            case NSAccessibilityRole::checkBox:
            case NSAccessibilityRole::radioButton:
                return {toggleAction(), pressAction()};
            default:
                return QAccessibleWidget::actionNames();
        }
    }

    void doAction(const QString& name) override {
        if (name == pressAction() || name == toggleAction()) {
            NSView* view = NSView::viewForWidget(widget());
            // A control takes the same performClick path as other presses. The return stands
            // outside the enabled test, so a press on a disabled control is swallowed and does not
            // reach Qt's default action.
            if (auto* control = dynamic_cast<NSControl*>(view)) {
                if (control->isEnabled())
                    control->performClick(nullptr);
                return;
            }
            if (auto* pressable = dynamic_cast<NSAccessibilityPressable*>(view)) {
                pressable->accessibilityPerformPress();
                return;
            }
        }
        QAccessibleWidget::doAction(name);
    }

    QVariant currentValue() const override {
        auto* range = rangeOf(widget());
        // An invalid QVariant stands for "no value": a client may still ask after the range has
        // been cleared.
        return range ? QVariant(range->accessibilityValue()) : QVariant();
    }
    void setCurrentValue(const QVariant& value) override {
        // A variant whose type has no conversion to double is dropped. The limits are not applied
        // here; the range receives the number as it came.
        if (auto* range = rangeOf(widget()); range && value.canConvert<double>())
            range->setAccessibilityValue(value.toDouble());
    }
    QVariant maximumValue() const override {
        auto* range = rangeOf(widget());
        return range ? QVariant(range->accessibilityMaxValue()) : QVariant();
    }
    QVariant minimumValue() const override {
        auto* range = rangeOf(widget());
        return range ? QVariant(range->accessibilityMinValue()) : QVariant();
    }
    QVariant minimumStepSize() const override {
        auto* range = rangeOf(widget());
        return range ? QVariant(range->accessibilityStep()) : QVariant();
    }
};

// Qt asks for every object, also for classes private to other Qt
// libraries (the web engine's items), whose type information the
// sanitizer's dynamic type check cannot see.
__attribute__((no_sanitize("vptr"))) QAccessibleInterface* viewFactory(const QString&,
                                                                       QObject* object) {
    // isWidgetType reads a flag kept by QObject, so the static_cast needs no dynamic type
    // information.
    auto* widget =
        object != nullptr && object->isWidgetType() ? static_cast<QWidget*>(object) : nullptr;
    if (!widget)
        return nullptr;
    // Null for a widget without a role lets Qt go on to its own interfaces, which is how ordinary
    // Qt widgets pass through here.
    QVariant role = widget->property(kRoleProperty);
    if (!role.isValid())
        return nullptr;
    auto r = static_cast<NSAccessibilityRole>(role.toInt());
    if (r == NSAccessibilityRole::none)
        return nullptr;
    return new ViewAccessible(widget);
}

}  // namespace

void setAccessibilityRole(NSView* view, NSAccessibilityRole role, NSAccessibilityRange* range) {
    // The initializer of a function-local static runs once, so later calls do not install the
    // factory again.
    static const bool installed = [] {
        QAccessible::installFactory(&viewFactory);
        return true;
    }();
    (void)installed;
    QWidget* widget = view->widget();
    QVariant before = widget->property(kRoleProperty);
    bool wasOwn = before.isValid() && before.toInt() != int(NSAccessibilityRole::none);
    bool isOwn = role != NSAccessibilityRole::none;
    // Must be stored before the query below, since that query may call viewFactory, which reads
    // it.
    widget->setProperty(kRoleProperty, static_cast<int>(role));
    // Qt keeps the interface it made first: when the kind of interface
    // changes (Qt's own or ours), the next query must make it anew.
    if (wasOwn != isOwn && (before.isValid() || isOwn)) {
        // On a widget that had no role, the query returns either Qt's cached interface, which does
        // not match and is deleted, or a ViewAccessible made just now, which is kept. Going from
        // button to checkBox skips this block, because the same object simply reports the new
        // role.
        if (QAccessibleInterface* cached = QAccessible::queryAccessibleInterface(widget);
            cached && (dynamic_cast<ViewAccessible*>(cached) != nullptr) != isOwn)
            QAccessible::deleteAccessibleInterface(QAccessible::uniqueId(cached));
    }
    // Written on every call, so changing the role without passing the range again clears it. The
    // pointer is not owned.
    widget->setProperty(kRangeProperty, QVariant::fromValue(static_cast<void*>(range)));
}

NSAccessibilityRole accessibilityRole(const NSView* view) {
    QVariant role = view->widget()->property(kRoleProperty);
    // A widget never given a role and one set to none look the same to the caller.
    return role.isValid() ? static_cast<NSAccessibilityRole>(role.toInt())
                          : NSAccessibilityRole::none;
}

void postAccessibilityValueChanged(NSView* view) {
    if (!QAccessible::isActive())
        return;
    QWidget* widget = view->widget();
    if (auto* range = rangeOf(widget)) {
        QAccessibleValueChangeEvent event(widget, range->accessibilityValue());
        QAccessible::updateAccessibility(&event);
    }
}

void postAccessibilityStateChanged(NSView* view) {
    if (!QAccessible::isActive())
        return;
    // These bits name which states may have changed, not their new values; clients read those
    // through state(). Setting both lets one call serve a toggle as well as enabling or disabling.
    QAccessible::State changed;
    changed.checked = true;
    changed.disabled = true;
    QAccessibleStateChangeEvent event(view->widget(), changed);
    QAccessible::updateAccessibility(&event);
}

}  // namespace plat
