// Helpers of the view tests: images of views, pixels, a window to put them in.
#pragma once

#include <QApplication>
#include <QImage>
#include <QWidget>
#include <memory>

#include "appkit/ns_view.h"
#include "appkit/ns_window.h"
#include "testing/test_machine.h"

namespace app::testing {

// The view painted alone, on transparent pixels.
inline QImage grab(plat::NSView& view) {
    QWidget* w = view.widget();
    QImage image(w->size(), QImage::Format_ARGB32_Premultiplied);
    image.fill(Qt::transparent);
    w->render(&image, QPoint(), QRegion(), QWidget::DrawChildren);
    return image;
}

inline QColor at(const QImage& image, int x, int y) {
    return image.pixelColor(x, y);
}

inline bool near(const QColor& a, const QColor& b, int tolerance = 2) {
    return std::abs(a.red() - b.red()) <= tolerance &&
           std::abs(a.green() - b.green()) <= tolerance &&
           std::abs(a.blue() - b.blue()) <= tolerance &&
           std::abs(a.alpha() - b.alpha()) <= tolerance;
}

// A shown window holding `view` (the window takes it) at (10, 10).
struct Shown {
    explicit Shown(plat::NSView* view, plat::NSSize size = {300, 200}) {
        window = std::make_unique<plat::NSWindow>(plat::NSMakeRect(0, 0, size.width, size.height));
        auto* content = new plat::NSView(plat::NSMakeRect(0, 0, size.width, size.height));
        window->setContentView(content);
        plat::NSRect f = view->frame();
        content->addSubview(view);
        view->setFrame(plat::NSMakeRect(10, 10, f.size.width, f.size.height));
        window->makeKeyAndOrderFront(nullptr);
        QApplication::processEvents();
    }
    std::unique_ptr<plat::NSWindow> window;
};

// The position of a point of `view` in its window's top-level widget.
inline QPoint inWindow(plat::NSView& view, double x, double y) {
    return view.widget()->mapTo(view.widget()->window(), QPoint(int(x), int(y)));
}

}  // namespace app::testing
