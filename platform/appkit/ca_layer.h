// Layers: a tree of rectangles with colours, borders, corners and text,
// painted by the view that hosts the root after its updateLayer. Geometry is
// in Qt's orientation (y grows downwards), in points; there are no implicit
// animations, so a transaction only batches the redisplay requests.
#pragma once

#include <QColor>
#include <QFont>
#include <QImage>
#include <QPainter>
#include <QRectF>
#include <QString>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

namespace plat {

class CALayer;
using CALayerRef = std::shared_ptr<CALayer>;

class CALayer : public std::enable_shared_from_this<CALayer> {
public:
    CALayer() = default;
    virtual ~CALayer();
    CALayer(const CALayer&) = delete;
    CALayer& operator=(const CALayer&) = delete;

    static CALayerRef layer() { return std::make_shared<CALayer>(); }

    // In the superlayer's coordinates; bounds are (0, 0, width, height).
    // A change of size asks for a new layout of the sublayers.
    QRectF frame() const { return m_frame; }
    virtual void setFrame(const QRectF& frame);
    QRectF bounds() const { return {0, 0, m_frame.width(), m_frame.height()}; }

    std::optional<QColor> backgroundColor() const { return m_backgroundColor; }
    void setBackgroundColor(std::optional<QColor> color);
    std::optional<QColor> borderColor() const { return m_borderColor; }
    void setBorderColor(std::optional<QColor> color);
    double borderWidth() const { return m_borderWidth; }
    void setBorderWidth(double width);
    double cornerRadius() const { return m_cornerRadius; }
    void setCornerRadius(double radius);
    bool isHidden() const { return m_hidden; }
    void setHidden(bool hidden);
    bool masksToBounds() const { return m_masksToBounds; }
    void setMasksToBounds(bool masks);
    // Device pixels per point the contents are drawn for. What the layer
    // draws itself (drawInContext) is rendered at this scale and then drawn
    // at the painter's: a layer at scale 1 on a scale 2 device draws at half
    // the resolution the device has. A contents image keeps its pixels.
    // Scales of 0 or less, or not finite, are refused.
    double contentsScale() const { return m_contentsScale; }
    virtual void setContentsScale(double scale);

    // An image drawn in the bounds, placed by contentsGravity; null draws
    // nothing. Its size in points is its pixel size over contentsScale.
    const QImage& contents() const { return m_contents; }
    void setContents(const QImage& image);
    QString contentsGravity() const { return m_contentsGravity; }
    void setContentsGravity(const QString& gravity);

    // A layer whose alpha, in this layer's coordinates, says how much of
    // this layer and its sublayers shows. It belongs to no superlayer; this
    // layer and the layers that hold it are refused.
    const CALayerRef& mask() const { return m_mask; }
    void setMask(CALayerRef mask);

    // Layout of the sublayers. The base does nothing; render lays out a
    // layer that needs it before it draws.
    virtual void layoutSublayers() {}
    void setNeedsLayout();
    bool needsLayout() const { return m_needsLayout; }
    void layoutIfNeeded();

    const std::vector<CALayerRef>& sublayers() const { return m_sublayers; }
    CALayer* superlayer() const { return m_superlayer; }
    // A layer has one superlayer: adding it elsewhere moves it.
    void addSublayer(const CALayerRef& layer);
    void removeFromSuperlayer();

    // Asks the hosting view (of the root) to repaint; inside a transaction
    // the request waits for the outermost commit.
    void setNeedsDisplay();
    // Set by the view that hosts this layer as its root.
    void setDisplayHandler(std::function<void()> handler) { m_displayHandler = std::move(handler); }

    // Paints this layer and its sublayers; the painter's origin is the
    // superlayer's.
    void render(QPainter& painter);

protected:
    // The layer's own contents, in its bounds, after the background and
    // the contents image and before the sublayers and the border.
    virtual void drawInContext(QPainter& context);

private:
    CALayer* rootLayer();
    void renderOwnContents(QPainter& painter);
    void renderUnmasked(QPainter& painter);
    void drawContentsImage(QPainter& painter) const;

    QRectF m_frame;
    std::optional<QColor> m_backgroundColor;
    std::optional<QColor> m_borderColor;
    double m_borderWidth = 0;
    double m_cornerRadius = 0;
    bool m_hidden = false;
    bool m_masksToBounds = false;
    double m_contentsScale = 1;
    QImage m_contents;
    QString m_contentsGravity = QStringLiteral("resize");
    CALayerRef m_mask;
    bool m_needsLayout = true;
    bool m_rendering = false;
    std::vector<CALayerRef> m_sublayers;
    CALayer* m_superlayer = nullptr;
    std::function<void()> m_displayHandler;
};

inline const QString kCAGravityResize = QStringLiteral("resize");
inline const QString kCAGravityResizeAspect = QStringLiteral("resizeAspect");
inline const QString kCAGravityResizeAspectFill = QStringLiteral("resizeAspectFill");
inline const QString kCAGravityCenter = QStringLiteral("center");
inline const QString kCAGravityTop = QStringLiteral("top");
inline const QString kCAGravityBottom = QStringLiteral("bottom");
inline const QString kCAGravityLeft = QStringLiteral("left");
inline const QString kCAGravityRight = QStringLiteral("right");
inline const QString kCAGravityTopLeft = QStringLiteral("topLeft");
inline const QString kCAGravityTopRight = QStringLiteral("topRight");
inline const QString kCAGravityBottomLeft = QStringLiteral("bottomLeft");
inline const QString kCAGravityBottomRight = QStringLiteral("bottomRight");

inline const QString kCATruncationNone = QStringLiteral("none");
inline const QString kCATruncationStart = QStringLiteral("start");
inline const QString kCATruncationEnd = QStringLiteral("end");
inline const QString kCATruncationMiddle = QStringLiteral("middle");

inline const QString kCAAlignmentNatural = QStringLiteral("natural");
inline const QString kCAAlignmentLeft = QStringLiteral("left");
inline const QString kCAAlignmentRight = QStringLiteral("right");
inline const QString kCAAlignmentCenter = QStringLiteral("center");
inline const QString kCAAlignmentJustified = QStringLiteral("justified");

// One line of text from the top of the bounds, aligned across them.
class CATextLayer : public CALayer {
public:
    static std::shared_ptr<CATextLayer> layer() { return std::make_shared<CATextLayer>(); }

    QString string() const { return m_string; }
    void setString(const QString& text);
    double fontSize() const { return m_fontSize; }
    void setFontSize(double size);
    QFont font() const { return m_font; }
    void setFont(const QFont& font);
    std::optional<QColor> foregroundColor() const { return m_foregroundColor; }
    void setForegroundColor(std::optional<QColor> color);
    QString alignmentMode() const { return m_alignmentMode; }
    void setAlignmentMode(const QString& mode);
    // Allowed: the text's origin is rounded to whole device pixels (as the
    // glyphs of a quantized font are); otherwise it is placed exactly.
    bool allowsFontSubpixelQuantization() const { return m_subpixelQuantization; }
    void setAllowsFontSubpixelQuantization(bool allow);
    // Where a line wider than the bounds is cut and an ellipsis put; none
    // lets it run past the bounds.
    QString truncationMode() const { return m_truncationMode; }
    void setTruncationMode(const QString& mode);

    // The font the text is drawn with: `font` at `fontSize` points.
    QFont effectiveFont() const;
    // The line as it is drawn in the bounds' width, cut as truncationMode says.
    QString displayedString() const;

protected:
    void drawInContext(QPainter& context) override;

private:
    QString m_string;
    double m_fontSize = 36;
    QFont m_font;
    std::optional<QColor> m_foregroundColor = QColor(Qt::white);
    QString m_alignmentMode = kCAAlignmentNatural;
    bool m_subpixelQuantization = false;
    QString m_truncationMode = kCATruncationNone;
};

// Batches redisplay requests of layers changed between begin and commit.
class CATransaction {
public:
    static void begin();
    // Runs the waiting requests when the outermost transaction ends.
    static void commit();
    static bool disableActions();
    static void setDisableActions(bool disable);
    // Whether a transaction is open on this thread.
    static bool isOpen();
};

}  // namespace plat
