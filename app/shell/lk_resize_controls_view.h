// The size box under each side of the partition bar: the side's size in
// decimal gigabytes (a field and a stepper of 10^9 bytes), the unit and the
// free space left on the volume. Sizes are held in bytes; the bar sets the
// limits and turns the size into its delta.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "appkit/ca_layer.h"
#include "appkit/ns_color.h"
#include "appkit/ns_formatters.h"
#include "appkit/ns_view.h"

namespace plat {
class NSStepper;
class NSTextField;
}  // namespace plat

namespace app {

// `bytes` in decimal gigabytes with at most two decimals, rounded half to
// even on the exact byte count (never through a double), with the grouping
// and separators of `locale` ("en_US", "de_DE"; empty: the user's).
std::string formatDecimalGigabytes(uint64_t bytes, const std::string& locale);

// A typed number of gigabytes, read exactly.
struct ParsedGigabytes {
    enum class Kind {
        bytes,     // a size; `bytes` holds it
        negative,  // below zero
        tooLarge,  // 2^64 bytes or more
    };
    Kind kind = Kind::bytes;
    // The number × 10^9, fractions of a byte dropped.
    uint64_t bytes = 0;
    // Whether a fraction of a byte was dropped.
    bool droppedFraction = false;
};

// None when the text holds no number in the locale's form (letters, two
// decimal separators, misplaced grouping, an empty text).
std::optional<ParsedGigabytes> parseDecimalGigabytes(const std::string& text,
                                                     const std::string& locale);

class LkResizeControlsView : public plat::NSView {
public:
    explicit LkResizeControlsView(plat::NSRect frame);
    ~LkResizeControlsView() override;

    // The side's size (observable "volumeSize"): setting it updates the
    // free line and shows it in the field. Observers hear of a change only;
    // the same value again just shows it anew.
    uint64_t volumeSize() const { return m_volumeSize; }
    void setVolumeSize(uint64_t bytes);
    // The limits and the stepper's enabling (observable; the stepper
    // follows them through its bindings).
    uint64_t minVolumeSize() const { return m_minVolumeSize; }
    void setMinVolumeSize(uint64_t bytes);
    uint64_t maxVolumeSize() const { return m_maxVolumeSize; }
    void setMaxVolumeSize(uint64_t bytes);
    bool controlsEnabled() const { return m_controlsEnabled; }
    void setControlsEnabled(bool enabled);
    // Space used on the volume (not observable).
    uint64_t usedSize() const { return m_usedSize; }
    void setUsedSize(uint64_t bytes);

    plat::NSColor gbLabelColor() const { return m_gbLabelColor; }
    void setGbLabelColor(const plat::NSColor& color);
    // Locked: neither the field nor the stepper takes input.
    void setLocked(bool locked);

    // What the controls need: the free line's text plus 12 by 28, at least
    // 96 by 42.
    plat::NSSize preferredSize() const;
    // The same for a free line of `textSize` (none: no text).
    static plat::NSSize preferredSizeForText(std::optional<plat::NSSize> textSize);
    plat::NSSize intrinsicContentSize() const { return {96, 42}; }

    // The field's action: a committed text. The size's own text committed
    // unchanged keeps the exact size.
    void sizeFieldDidChange(plat::NSObject* sender);
    // False (and the invalid-value help shown) when the field's text is no
    // size within the limits (the size's own text always is one).
    bool validateSizeField();
    void showInvalidValueHelp();
    void updateFreeSizeText();
    void layoutParts();

    // The stepper's write-back of "volumeSize" counts only when it changes.
    bool setValueForKey(const QVariant& value, const std::string& key) override;

    void setFrame(plat::NSRect frame) override;
    void setFrameSize(plat::NSSize size) override;
    void viewDidChangeBackingProperties() override;
    void viewDidMoveToWindow() override;

    plat::NSTextField* sizeField() const { return m_sizeField; }
    plat::NSStepper* stepper() const { return m_stepper; }
    plat::CATextLayer* freeSizeText() const { return m_freeSizeLayer.get(); }
    plat::CATextLayer* gbLabel() const { return m_gbLayer.get(); }
    plat::CALayer* dot() const { return m_dotLayer.get(); }

    // The locale the gigabytes are written in (empty: the user's).
    const std::string& locale() const { return m_locale; }
    void setLocale(const std::string& locale);

private:
    void showVolumeSize();
    bool fieldShowsVolumeSize() const;
    void takeBoundVolumeSize(const QVariant& value);

    plat::NSTextField* m_sizeField = nullptr;  // a subview
    plat::NSNumberFormatter m_sizeFieldFormatter;
    plat::NSStepper* m_stepper = nullptr;  // a subview
    std::shared_ptr<plat::CATextLayer> m_freeSizeLayer;
    plat::NSByteCountFormatter m_byteCountFormatter;
    std::shared_ptr<plat::CALayer> m_dotLayer;
    std::shared_ptr<plat::CATextLayer> m_gbLayer;
    uint64_t m_volumeSize = 0;
    uint64_t m_minVolumeSize = 0;
    uint64_t m_maxVolumeSize = 0;
    bool m_controlsEnabled = true;
    uint64_t m_usedSize = 0;
    plat::NSColor m_gbLabelColor = plat::NSColor::controlTextColor();
    std::string m_locale;
};

}  // namespace app
