// Helpers of the control tests: a shown window, a model object with keys,
// an action target.
#pragma once

#include <QApplication>
#include <QTest>
#include <memory>

#include "appkit/ns_view.h"
#include "appkit/ns_window.h"

namespace plat::testing {

// A shown window holding `view` (the window takes it) at (10, 10).
struct Shown {
    explicit Shown(NSView* view, NSSize size = {400, 300}) {
        window = std::make_unique<NSWindow>(NSMakeRect(0, 0, size.width, size.height));
        auto* content = new NSView(NSMakeRect(0, 0, size.width, size.height));
        window->setContentView(content);
        NSRect f = view->frame();
        content->addSubview(view);
        view->setFrame(NSMakeRect(10, 10, f.size.width, f.size.height));
        window->makeKeyAndOrderFront(nullptr);
        QApplication::processEvents();
    }
    std::unique_ptr<NSWindow> window;
};

// A model with one writable key "value" and an action counting its calls.
class Model : public NSObject {
public:
    QVariant value;
    int actions = 0;
    NSObject* lastSender = nullptr;
    Model() {
        defineKey(
            "value", [this] { return value; }, [this](const QVariant& v) { value = v; });
        defineAction("changed:", [this](NSObject* sender) {
            ++actions;
            lastSender = sender;
        });
    }
};

// Mouse events queued for a tracking loop the next press starts.
inline void postMouse(QWidget* widget, QEvent::Type type, QPoint pos, Qt::MouseButtons held) {
    QPointF global = widget->mapToGlobal(QPointF(pos));
    QCoreApplication::postEvent(
        widget, new QMouseEvent(type, QPointF(pos), global,
                                type == QEvent::MouseMove ? Qt::NoButton : Qt::LeftButton, held,
                                Qt::NoModifier));
}

}  // namespace plat::testing
