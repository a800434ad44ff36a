/*
 * Images are found by trying a list of PNG paths in order and taking the first that decodes, with
 * a figure painted in code as the last resort for one name. The view holds a shared image and
 * reaches it by name through its "image" key. Setting the image also renews the accessibility
 * label and asks for a redraw, and drawing then fits the image's size in points into the view's
 * bounds.
 */
#include "appkit/ns_image_view.h"

#include <QPainter>
#include <QPainterPath>
#include <algorithm>
#include <vector>

#include "appkit/ns_bundle.h"

namespace plat {

namespace {

// Folders are kept in the order they were added, which is the order imageNamed tries them in.
std::vector<std::string>& SearchPaths() {
    static std::vector<std::string> paths;
    return paths;
}

// A 64-pixel figure: head and shoulders on a grey disc.
QImage StandardUserImage() {
    QImage image(64, 64, QImage::Format_ARGB32_Premultiplied);
    image.fill(Qt::transparent);
    QPainter painter(&image);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setPen(Qt::NoPen);
    painter.setBrush(QColor(160, 160, 166));
    painter.drawEllipse(QRectF(0, 0, 64, 64));
    painter.setBrush(QColor(250, 250, 250));
    painter.drawEllipse(QRectF(22, 12, 20, 20));
    QPainterPath shoulders;
    // This ellipse reaches down to y = 72, past the 64-pixel image, so it is cut to the disc's
    // outline before it is drawn.
    shoulders.addEllipse(QRectF(12, 36, 40, 36));
    QPainterPath disc;
    disc.addEllipse(QRectF(0, 0, 64, 64));
    painter.drawPath(shoulders.intersected(disc));
    painter.end();
    image.setDotsPerMeterX(2 * 3780);
    image.setDotsPerMeterY(2 * 3780);
    return image;
}

}  // namespace

void NSImage::addSearchPath(const std::string& folder) {
    SearchPaths().push_back(folder);
}

std::shared_ptr<NSImage> NSImage::imageNamed(const std::string& name) {
    if (name.empty() || name.find('/') != std::string::npos) {
        return nullptr;
    }
    std::vector<std::string> candidates;
    if (NSBundle* bundle = NSBundle::mainBundle()) {
        std::string path = bundle->pathForResource(name, "png");
        if (!path.empty()) {
            candidates.push_back(path);
        }
    }
    for (const std::string& folder : SearchPaths()) {
        candidates.push_back(folder + "/" + name + ".png");
    }
    // A file that is missing or does not decode just passes the turn to the next candidate, so a
    // broken bundle resource can still be replaced by one from a search folder.
    for (const std::string& path : candidates) {
        QImage image(QString::fromStdString(path));
        if (!image.isNull()) {
            return std::shared_ptr<NSImage>(new NSImage(name, std::move(image)));
        }
    }
    if (name == NSImageNameUser) {
        return std::shared_ptr<NSImage>(new NSImage(name, StandardUserImage()));
    }
    return nullptr;
}

std::shared_ptr<NSImage> NSImage::imageWithContentsOfFile(const std::string& path) {
    QImage image(QString::fromStdString(path));
    if (image.isNull()) {
        return nullptr;
    }
    // Without a slash find_last_of gives npos, and adding 1 wraps it to 0, so the whole path is
    // the name. Only the last extension goes: "icons/a.b.png" becomes "a.b", while ".png" keeps
    // its leading dot.
    std::string name = path.substr(path.find_last_of('/') + 1);
    if (size_t dot = name.rfind('.'); dot != std::string::npos && dot > 0) {
        name.resize(dot);
    }
    return std::shared_ptr<NSImage>(new NSImage(name, std::move(image)));
}

NSSize NSImage::size() const {
    // Points: an image made for a double-density screen says so in its DPI.
    const double ratio = std::max(1.0, m_image.devicePixelRatio());
    // With a ratio of 2, an image 64 pixels wide measures 32 points.
    return {m_image.width() / ratio, m_image.height() / ratio};
}

NSImageView::NSImageView(NSRect frame) : NSView(frame) {
    // A layout names the image; the view reads it from the bundle.
    defineKey(
        "image",
        [this] { return QVariant(QString::fromStdString(m_image ? m_image->name() : "")); },
        [this](const QVariant& v) { setImage(NSImage::imageNamed(v.toString().toStdString())); });
}

NSImageView::~NSImageView() = default;

void NSImageView::setImage(std::shared_ptr<NSImage> image) {
    m_image = std::move(image);
    setAccessibilityLabel(m_image ? m_image->name() : "");
    setNeedsDisplay();
}

void NSImageView::drawRect(NSRect /*dirtyRect*/) {
    QPainter* painter = currentPainter();
    if (!m_image || painter == nullptr) {
        return;
    }
    const NSSize natural = m_image->size();
    const NSRect box = bounds();
    // Empty sizes stop here, before the divisions below.
    if (natural.width <= 0 || natural.height <= 0 || box.size.width <= 0 || box.size.height <= 0) {
        return;
    }
    // The 1.0 is what prevents enlarging. A 200 by 100 image in a 100 by 100 box gets min(1, 0.5,
    // 1) = 0.5, so it is drawn 100 by 50 at (0, 25).
    const double scale =
        std::min({1.0, box.size.width / natural.width, box.size.height / natural.height});
    const double w = natural.width * scale;
    const double h = natural.height * scale;
    const QRectF target((box.size.width - w) / 2, (box.size.height - h) / 2, w, h);
    painter->setRenderHint(QPainter::SmoothPixmapTransform);
    painter->drawImage(target, m_image->qImage());
}

}  // namespace plat
