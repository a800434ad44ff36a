// Visual-effect views: a translucent material behind other views. Without
// a compositor to blur what lies behind, the material is a flat colour
// chosen by the view's effective appearance (dark or light).
#pragma once

#include "appkit/ns_view.h"

namespace plat {

enum class NSVisualEffectMaterial { appearanceBased = 0, sidebar = 7, windowBackground = 12 };
enum class NSVisualEffectBlendingMode { behindWindow = 0, withinWindow = 1 };
enum class NSVisualEffectState { followsWindowActiveState = 0, active = 1, inactive = 2 };

class NSVisualEffectView : public NSView {
public:
    explicit NSVisualEffectView(NSRect frame = {});
    ~NSVisualEffectView() override;

    NSVisualEffectMaterial material() const { return m_material; }
    void setMaterial(NSVisualEffectMaterial material);
    NSVisualEffectBlendingMode blendingMode() const { return m_blending; }
    void setBlendingMode(NSVisualEffectBlendingMode mode) { m_blending = mode; }
    NSVisualEffectState state() const { return m_state; }
    void setState(NSVisualEffectState state) { m_state = state; }

    // The colour the material is drawn with under the effective appearance.
    NSColor materialColor() const;
    void drawRect(NSRect dirtyRect) override;
    bool allowsVibrancy() const override { return true; }

private:
    NSVisualEffectMaterial m_material = NSVisualEffectMaterial::appearanceBased;
    NSVisualEffectBlendingMode m_blending = NSVisualEffectBlendingMode::behindWindow;
    NSVisualEffectState m_state = NSVisualEffectState::followsWindowActiveState;
};

}  // namespace plat
