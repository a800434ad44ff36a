// The partition bar of the resize screen: one Boot Camp disk as two
// segments side by side (macOS left, Windows right) with a divider the user
// drags or moves by keyboard, and a size box under each side. The bar holds
// one value, `delta`, the signed number of bytes the left side grows by;
// the right side changes by the opposite amount.
//
// The screen binds and sets "disk", observes "delta" and "canResize", locks
// the bar while it is busy and recolours the boxes' unit labels. The bar
// never talks to the helper.
//
// A disk record whose limits contradict each other (not leftSizeMin <=
// leftSize <= leftSizeMax, or leftSizeMax - leftSize > rightSize) is drawn
// without a divider, with its sizes as recorded and its boxes locked, and
// `canResize` answers false: no size computed from such limits reaches a
// layout or a request.
//
// Coordinates: the views of this window layer grow downwards from the top
// edge, so YLayout's distances are measured from the top; on screen the bar
// looks as it would in an unflipped view with the same distances from its
// top edge.
#pragma once

#include <QMetaType>
#include <QVariant>
#include <cstdint>
#include <memory>
#include <set>
#include <string>

#include "app/lk_disk.h"
#include "appkit/ns_accessibility.h"
#include "appkit/ns_color.h"
#include "appkit/ns_view.h"

Q_DECLARE_METATYPE(std::shared_ptr<app::LkDisk>)

namespace app {

class LkResizeControlsView;
class LkResizeSlider;
class LkResizeVolumeLayer;

// Disks travel through key-value coding and bindings ("disk") as a
// shared_ptr inside the QVariant; an empty or foreign value is no disk.
QVariant lkDiskToVariant(std::shared_ptr<LkDisk> disk);
std::shared_ptr<LkDisk> lkDiskFromVariant(const QVariant& value);

class LkResizeView : public plat::NSView {
public:
    // The bar's vertical geometry in points, from the top edge of its
    // bounds: the segments span volumeTop..volumeBottom, the divider's
    // slider sliderTop..sliderBottom (the same for every height: the bar
    // hangs from its top edge).
    struct YLayout {
        static constexpr double volumeHeight = 28;
        static constexpr double sliderHeight = 26;
        double volumeTop = 36;
        double volumeBottom = 64;
        double sliderTop = 24;
        double sliderBottom = 50;
        explicit YLayout(plat::NSRect bounds);
    };

    explicit LkResizeView(plat::NSRect frame = {});
    ~LkResizeView() override;

    // Registers the class name "LkResizeView" for layouts (again is fine).
    static void registerForLayouts();

    // Observable "disk"; bindable. Every new disk (or none) starts again
    // from delta 0.
    std::shared_ptr<LkDisk> disk() const { return m_disk; }
    void setDisk(std::shared_ptr<LkDisk> disk);

    // Observable "delta". Stored without a bound check; the same value
    // again is no change (nothing is told).
    int64_t delta() const { return m_delta; }
    void setDelta(int64_t delta);

    // Observable, depending on "delta" and "disk"; 0 without a disk. A delta
    // set from outside beyond the side's size gives 0, never a wrapped size.
    uint64_t leftSize() const;
    uint64_t rightSize() const;
    // The typed size of a side, bounded by the disk's limits, becomes the
    // delta; nothing without a disk or for an inconsistent record.
    void setLeftSize(uint64_t size);
    void setRightSize(uint64_t size);

    // Observable "canResize": a disk is shown and its record is consistent.
    bool canResize() const;

    // The slider's action: its value truncated toward zero becomes delta.
    void sliderAction(plat::NSObject* sender);
    // While locked neither the divider nor the boxes take input.
    void setLocked(bool locked);
    bool isLocked() const { return m_locked; }
    // The size boxes' unit labels.
    void setLabelColor(const plat::NSColor& color);

    bool wantsUpdateLayer() const override { return true; }
    void updateLayer() override;
    void setFrame(plat::NSRect frame) override;
    void setFrameSize(plat::NSSize size) override;
    void viewDidChangeBackingProperties() override;
    // Places the size boxes at their preferred sizes.
    void layoutControls();

    LkResizeVolumeLayer* leftVolumeLayer() const { return m_leftVolumeLayer.get(); }
    LkResizeVolumeLayer* rightVolumeLayer() const { return m_rightVolumeLayer.get(); }
    LkResizeControlsView* leftVolumeControls() const { return m_leftVolumeControls; }
    LkResizeControlsView* rightVolumeControls() const { return m_rightVolumeControls; }
    LkResizeSlider* slider() const { return m_slider; }

    // Writes of "delta", "leftSize" and "rightSize" by key tell observers
    // only of a change.
    bool setValueForKey(const QVariant& value, const std::string& key) override;
    void observeValueForKeyPath(const std::string& keyPath, plat::NSObject* object,
                                const plat::NSKeyValueChange& change, void* context) override;
    std::set<std::string> keyPathsForValuesAffectingValueForKey(const std::string& key) override;

private:
    friend class LkResizeDivider;

    void setupView();
    void configureForDisk(const LkDisk& disk);
    // The lock of the boxes and the slider from isLocked and the record.
    void applyLock();
    void storeDelta(int64_t delta);
    bool recordIsConsistent() const;
    // The left side's smallest and largest size the divider reaches.
    uint64_t leftLimit(bool largest) const;
    void layoutRecordAsIs(plat::NSRect bounds, const YLayout& y);
    void fitLayer();

    std::shared_ptr<LkDisk> m_disk;
    std::shared_ptr<LkResizeVolumeLayer> m_leftVolumeLayer;
    std::shared_ptr<LkResizeVolumeLayer> m_rightVolumeLayer;
    LkResizeControlsView* m_leftVolumeControls = nullptr;   // subview
    LkResizeControlsView* m_rightVolumeControls = nullptr;  // subview
    int64_t m_leftVolumeSizeKVO = 0;
    int64_t m_rightVolumeSizeKVO = 0;
    bool m_locked = false;
    int64_t m_delta = 0;
    LkResizeSlider* m_slider = nullptr;  // subview; its knob is the divider
};

}  // namespace app
