#include "app/shell/lk_resize_layout.h"

#include <algorithm>
#include <cmath>

#include "app/lk_disk.h"

namespace app {

namespace {

// Byte arithmetic with room for sums and signed differences of two 64-bit
// counts and a delta, so nothing wraps before it becomes points.
using Wide = __int128;

constexpr double kMargin = 20;
// The two margins and the one-point gaps beside the divider.
constexpr double kChrome = 42;

}  // namespace

InputPartitionsLayout InputPartitionsLayout::init(uint64_t leftSize, uint64_t leftSizeMin,
                                                  uint64_t leftSizeMax, uint64_t leftUsed,
                                                  uint64_t rightSize, uint64_t rightUsed) {
    InputPartitionsLayout in;
    in.leftSize = leftSize;
    in.leftSizeMin = std::min(leftSizeMin, leftSize);
    in.leftSizeMax = std::max(leftSizeMax, leftSize);
    in.leftUsed = std::min(leftUsed, leftSize);
    in.rightSize = rightSize;
    in.rightUsed = std::min(rightUsed, rightSize);
    return in;
}

InputPartitionsLayout InputPartitionsLayout::init(const LkDisk& disk) {
    return init(disk.leftSize(), disk.leftSizeMin(), disk.leftSizeMax(), disk.leftUsed(),
                disk.rightSize(), disk.rightUsed());
}

bool InputPartitionsLayout::isDrawable() const {
    return lkResizeRecordIsConsistent(leftSize, leftSizeMin, leftSizeMax, rightSize);
}

bool lkResizeRecordIsConsistent(uint64_t leftSize, uint64_t leftSizeMin, uint64_t leftSizeMax,
                                uint64_t rightSize) {
    if (leftSizeMin > leftSize || leftSize > leftSizeMax)
        return false;
    if (leftSizeMax == 0)
        return false;
    // leftSize <= leftSizeMax here, so the difference does not wrap.
    return leftSizeMax - leftSize <= rightSize;
}

bool lkResizeRecordIsConsistent(const LkDisk& disk) {
    return lkResizeRecordIsConsistent(disk.leftSize(), disk.leftSizeMin(), disk.leftSizeMax(),
                                      disk.rightSize());
}

LkResizeBasicHorizontalLayout::LkResizeBasicHorizontalLayout(const InputPartitionsLayout& input,
                                                             int64_t delta, plat::NSRect bounds) {
    const double width = bounds.size.width;
    const Wide left = input.leftSize;
    const Wide min = input.leftSizeMin;
    const Wide max = input.leftSizeMax;
    const Wide right = input.rightSize;
    const Wide total = left + right;

    m_leftVolumeLeading = kMargin;
    m_rightVolumeTrailing = width - kMargin;

    // Bytes to points as bytes * span / total rather than bytes / scale:
    // whole results (the usual case for round sizes) stay exact. A bar too
    // narrow for its chrome still gets finite positions.
    const double span = std::max(width - kChrome, 1.0);
    auto points = [&](Wide bytes) {
        const double b = static_cast<double>(bytes);
        return total == 0 ? b : b * span / static_cast<double>(total);
    };

    // An empty range would put the divider nowhere; give it one byte.
    Wide m = min;
    if (min == max)
        m = max >= 2 ? max - 1 : 1;
    const Wide position = left - m + delta;
    const Wide range = max - m;

    m_sliderLeading = std::round(points(min) + kMargin);
    // The right side's size when the left one is at its maximum.
    m_sliderTrailing = std::round((width - kMargin) - points(right - (max - left)));
    const double travel = m_sliderTrailing - m_sliderLeading;
    const double along =
        range > 0 ? travel * static_cast<double>(position) / static_cast<double>(range) : 0.0;
    m_knobPosition = std::round(along + m_sliderLeading);

    m_leftUsedWidth = std::min(std::ceil(points(input.leftUsed)), m_knobPosition - 21);
    m_rightUsedWidth =
        std::min(std::floor(points(input.rightUsed)), (width - kMargin) - 1 - m_knobPosition);
}

}  // namespace app
