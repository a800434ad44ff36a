// Layers: a tree of rectangles with colours, borders, corners and text,
// painted by the view that hosts the root after its updateLayer. Geometry is
// in Qt's orientation (y grows downwards), in points; there are no implicit
// animations, so a transaction only batches the redisplay requests.
#pragma once

#include <QColor>
#include <QFont>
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
    QRectF frame() const { return m_frame; }
    void setFrame(const QRectF& frame);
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
    // Device pixels per point the contents are drawn for.
    double contentsScale() const { return m_contentsScale; }
    void setContentsScale(double scale);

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
    // before the sublayers and the border.
    virtual void drawInContext(QPainter& context);

private:
    CALayer* rootLayer();

    QRectF m_frame;
    std::optional<QColor> m_backgroundColor;
    std::optional<QColor> m_borderColor;
    double m_borderWidth = 0;
    double m_cornerRadius = 0;
    bool m_hidden = false;
    bool m_masksToBounds = false;
    double m_contentsScale = 1;
    std::vector<CALayerRef> m_sublayers;
    CALayer* m_superlayer = nullptr;
    std::function<void()> m_displayHandler;
};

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
    bool allowsFontSubpixelQuantization() const { return m_subpixelQuantization; }
    void setAllowsFontSubpixelQuantization(bool allow);

    // The font the text is drawn with: `font` at `fontSize` points.
    QFont effectiveFont() const;

protected:
    void drawInContext(QPainter& context) override;

private:
    QString m_string;
    double m_fontSize = 36;
    QFont m_font;
    std::optional<QColor> m_foregroundColor = QColor(Qt::white);
    QString m_alignmentMode = kCAAlignmentNatural;
    bool m_subpixelQuantization = false;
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
