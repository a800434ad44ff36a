// The partition bar's geometry: the disk's sizes in bytes turned into x
// positions in points for one bar width and one delta. Plain values,
// recomputed on every update of the bar.
#pragma once

#include <cstdint>

#include "appkit/ns_geometry.h"

namespace app {

class LkDisk;

// The sizes the bar is drawn from, in bytes. init clamps them so that
// leftSizeMin <= leftSize <= leftSizeMax, leftUsed <= leftSize and
// rightUsed <= rightSize always hold.
struct InputPartitionsLayout {
    uint64_t leftSize = 0;
    uint64_t leftSizeMin = 0;
    uint64_t leftSizeMax = 0;
    uint64_t leftUsed = 0;
    uint64_t rightSize = 0;
    uint64_t rightUsed = 0;

    static InputPartitionsLayout init(uint64_t leftSize, uint64_t leftSizeMin, uint64_t leftSizeMax,
                                      uint64_t leftUsed, uint64_t rightSize, uint64_t rightUsed);
    static InputPartitionsLayout init(const LkDisk& disk);

    // Whether a divider can be drawn: the left side grows by no more than
    // the right side has (leftSizeMax - leftSize <= rightSize) and the left
    // side is not empty at both limits.
    bool isDrawable() const;
};

// Whether a disk record can be resized as it stands: leftSizeMin <= leftSize
// <= leftSizeMax, leftSizeMax - leftSize <= rightSize (no unsigned wrap), and
// a left side that is not 0 at both limits. A record failing it is drawn
// without a divider and never reaches a layout's divider or a request.
bool lkResizeRecordIsConsistent(uint64_t leftSize, uint64_t leftSizeMin, uint64_t leftSizeMax,
                                uint64_t rightSize);
bool lkResizeRecordIsConsistent(const LkDisk& disk);

// A horizontal bar geometry, in points from the bar's left edge.
class LkResizeHorizontalLayout {
public:
    virtual ~LkResizeHorizontalLayout() = default;

    virtual double leftVolumeLeading() const = 0;
    virtual double leftUsedWidth() const = 0;
    // The divider at the left side's minimum size.
    virtual double sliderLeading() const = 0;
    // The divider for the current delta.
    virtual double knobPosition() const = 0;
    // The divider at the left side's maximum size.
    virtual double sliderTrailing() const = 0;
    virtual double rightUsedWidth() const = 0;
    virtual double rightVolumeTrailing() const = 0;

    // One point of gap on each side of the divider.
    double leftVolumeTrailing() const { return knobPosition() - 1; }
    double rightVolumeLeading() const { return knobPosition() + 1; }
    double leftVolumeWidth() const { return knobPosition() - 1 - leftVolumeLeading(); }
    double rightVolumeWidth() const { return rightVolumeTrailing() - (knobPosition() + 1); }
    double sliderWidth() const { return sliderTrailing() - sliderLeading(); }
};

struct LkResizeBasicHorizontalLayout : LkResizeHorizontalLayout {
    // Not clamped: a delta outside the slider's range puts the divider
    // outside [sliderLeading, sliderTrailing].
    LkResizeBasicHorizontalLayout(const InputPartitionsLayout& input, int64_t delta,
                                  plat::NSRect bounds);

    double leftVolumeLeading() const override { return m_leftVolumeLeading; }
    double leftUsedWidth() const override { return m_leftUsedWidth; }
    double sliderLeading() const override { return m_sliderLeading; }
    double knobPosition() const override { return m_knobPosition; }
    double sliderTrailing() const override { return m_sliderTrailing; }
    double rightUsedWidth() const override { return m_rightUsedWidth; }
    double rightVolumeTrailing() const override { return m_rightVolumeTrailing; }

    // The threshold areas drawn after the used parts: on the left up to the
    // divider at the minimum size, on the right the right side's width at
    // the left maximum less its used part.
    double leftThresholdWidth() const {
        return m_sliderLeading - m_leftVolumeLeading - m_leftUsedWidth;
    }
    double rightThresholdWidth() const {
        return m_rightVolumeTrailing - m_sliderTrailing - m_rightUsedWidth;
    }

private:
    double m_leftVolumeLeading = 0;
    double m_leftUsedWidth = 0;
    double m_sliderLeading = 0;
    double m_knobPosition = 0;
    double m_sliderTrailing = 0;
    double m_rightUsedWidth = 0;
    double m_rightVolumeTrailing = 0;
};

}  // namespace app
