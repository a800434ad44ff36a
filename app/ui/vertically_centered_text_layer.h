// A text layer that draws its one line centred vertically in its bounds.
#pragma once

#include <memory>

#include "appkit/ca_layer.h"

namespace app {

class VerticallyCenteredTextLayer : public plat::CATextLayer {
public:
    static std::shared_ptr<VerticallyCenteredTextLayer> layer() {
        return std::make_shared<VerticallyCenteredTextLayer>();
    }
    // How far below a plain text layer the text is drawn, for a layer
    // `height` high and a text of `fontSize`.
    static double verticalOffset(double height, double fontSize);

protected:
    void drawInContext(QPainter& context) override;
};

}  // namespace app
