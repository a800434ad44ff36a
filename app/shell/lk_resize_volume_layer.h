// One segment of the partition bar: a rounded bar whose background is the
// partition's free space, its used space from the left end, a lighter
// threshold area after that, the partition's icon at the left end and its
// name over the bar. The bar sets the frame, widths, title, icon and scale.
#pragma once

#include <memory>
#include <string>

#include "appkit/ca_layer.h"

namespace app {

class LkResizeVolumeLayer : public plat::CALayer {
public:
    // Use make(): layers live in shared pointers.
    LkResizeVolumeLayer();
    static std::shared_ptr<LkResizeVolumeLayer> make();

    // The colours of the look (opaque).
    static QColor freeColor();
    static QColor usedColor();
    static QColor thresholdColor();

    // The used part follows at the next layout, which a change of the
    // width asks for even when the frame stays as it is.
    double usedWidth() const { return m_usedWidth; }
    void setUsedWidth(double width);

    // Empty when the title layer holds no text.
    std::string title() const;
    void setTitle(const std::string& title);

    // Places the threshold area at (usedWidth, 0, width, frame height).
    void setThresholdWidth(double width);

    const std::shared_ptr<plat::CALayer>& iconLayer() const { return m_iconLayer; }
    const std::shared_ptr<plat::CALayer>& volumeMask() const { return m_volumeMask; }
    const std::shared_ptr<plat::CALayer>& usedSublayer() const { return m_usedSublayer; }
    const std::shared_ptr<plat::CATextLayer>& titleLayer() const { return m_titleLayer; }
    const std::shared_ptr<plat::CALayer>& thresholdArea() const { return m_thresholdArea; }

    // The mask follows the bounds.
    void setFrame(const QRectF& frame) override;
    // The title follows, quantized only below scale 2.
    void setContentsScale(double scale) override;
    void layoutSublayers() override;

private:
    double m_usedWidth = 0;
    std::shared_ptr<plat::CALayer> m_iconLayer;
    std::shared_ptr<plat::CALayer> m_volumeMask;
    std::shared_ptr<plat::CALayer> m_usedSublayer;
    std::shared_ptr<plat::CATextLayer> m_titleLayer;
    std::shared_ptr<plat::CALayer> m_thresholdArea;
};

}  // namespace app
