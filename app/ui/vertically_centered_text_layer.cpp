#include "app/ui/vertically_centered_text_layer.h"

namespace app {

double VerticallyCenteredTextLayer::verticalOffset(double height, double fontSize) {
    return (height - fontSize) * 0.5 - fontSize / 10;
}

void VerticallyCenteredTextLayer::drawInContext(QPainter& context) {
    const double offset = verticalOffset(bounds().height(), fontSize());
    context.save();
    // Layers here grow downwards, so moving the text towards the bottom
    // edge is a positive translation.
    context.translate(0, offset);
    plat::CATextLayer::drawInContext(context);
    context.restore();
}

}  // namespace app
