// Toolbar changes after the window shows the toolbar.
#include <QWidget>
#include <utility>

#include "appkit/ns_window.h"

namespace plat {

void NSToolbar::removeItemAtIndex(size_t index) {
    if (index >= m_items.size()) {
        return;
    }
    std::unique_ptr<NSToolbarItem> item = std::move(m_items[index]);
    m_items.erase(m_items.begin() + static_cast<long>(index));
    if (NSView* view = item->view(); view != nullptr && view->widget() != nullptr) {
        view->widget()->hide();
        view->widget()->setParent(nullptr);
    }
    if (item->itemIdentifier() == m_selected) {
        m_selected.clear();
    }
    // The window's row is made from the items: it is made again without
    // this one before the item goes, so no button of the row names it.
    if (NSWindow* window = m_window; window != nullptr && window->toolbar() == this) {
        window->setToolbar(this);
    }
}

}  // namespace plat
