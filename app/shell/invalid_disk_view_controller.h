// The main window's content when the selected Boot Camp disk's GPT and MBR
// disagree: the explanation with its link, the layout repair, support,
// quitting and a choice of another disk (one with a good layout opens the
// resize screen).
#pragma once

#include <cstddef>
#include <set>
#include <string>

#include "app/lk_disk.h"
#include "app/ui/app_preferences.h"
#include "app/ui/colored_view.h"
#include "appkit/ns_attributed_string.h"
#include "appkit/ns_color.h"
#include "appkit/ns_popup_button.h"
#include "appkit/ns_text_view.h"
#include "appkit/ns_window.h"

namespace app {

class InvalidDiskViewController : public plat::NSViewController,
                                  public InterfaceThemeUpdateObserver {
public:
    InvalidDiskViewController(LkDiskList disks, size_t selectedIndex);
    ~InvalidDiskViewController() override;

    // Outlets (views of the layout, not owned).
    ColoredView* backgroundView() const { return m_backgroundView; }
    plat::NSTextView* referenceTextView() const { return m_referenceTextView; }

    // Observable keys of the layout: "textColor", "disks" (the disks'
    // names), "supportAvailable", "selectedDiskIndex", "disk".
    plat::NSColor textColor() const { return m_textColor; }
    const LkDiskList& disks() const { return m_disks; }
    bool supportAvailable() const { return m_supportAvailable; }
    long selectedDiskIndex() const { return m_selectedDiskIndex; }
    // Stores the index; a disk with a good layout opens the resize screen
    // for it, with the same list.
    virtual void setSelectedDiskIndex(long index);
    // The disk shown; null when the index lies outside the list.
    std::shared_ptr<LkDisk> disk() const;

    std::set<std::string> keyPathsForValuesAffectingValueForKey(const std::string& key) override;
    std::string nibName() const override;
    void viewDidLoad() override;

    // Actions "repairPressed:", "quitPressed:", "supportPressed:".
    virtual void repairPressed(plat::NSObject* sender);
    virtual void quitPressed(plat::NSObject* sender);
    virtual void supportPressed(plat::NSObject* sender);

    // The explanation in `theme`'s colours, its "LEARN_MORE" made a link
    // to the knowledge-base article.
    virtual plat::NSAttributedString invalidLayoutText(const InterfaceTheme& theme) const;

    void interfaceThemeUpdated() override;

private:
    void setTextColor(const plat::NSColor& color);
    void fillDiskChooser();

    ColoredView* m_backgroundView = nullptr;
    plat::NSTextView* m_referenceTextView = nullptr;
    plat::NSPopUpButton* m_diskPopUp = nullptr;
    plat::NSColor m_textColor = plat::NSColor::blackColor();
    LkDiskList m_disks;
    bool m_supportAvailable;
    long m_selectedDiskIndex;
    bool m_observing = false;
};

// The knowledge-base article the explanation links to.
std::string invalidLayoutArticleURL();
// The explanation from its (translated) text: the small system font and
// `theme`'s subCaptionColor, 5 points before each paragraph, the first
// "LEARN_MORE" made the article's link; without one there is no link.
plat::NSAttributedString invalidLayoutText(const InterfaceTheme& theme,
                                           const std::string& templateText);

}  // namespace app
