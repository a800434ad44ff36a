// The keep-or-erase question before bootable media is made on a disk with
// room to spare: erase the whole disk, keep its data and add a recovery
// partition beside it, or cancel.
#pragma once

#include <cstdint>
#include <functional>

#include "app/ui/generic_sheet.h"
#include "appkit/ns_window.h"

namespace app {

enum class RecoveryTypeChoice : uint8_t {
    erase = 0,   // the whole disk becomes the media
    append = 1,  // the disk keeps its data and gains a recovery partition
    cancel = 2,
    keep = append,
};

class RecoveryTypeController : public GenericSheet {
public:
    // From the layout "RecoveryTypeController", its window loaded at once.
    RecoveryTypeController();
    ~RecoveryTypeController() override;

    // Stays cancel unless Erase or Keep was pressed; read once the sheet
    // ended.
    RecoveryTypeChoice choiceResult() const { return m_choiceResult; }

    // Actions "erasePressed:", "keepPressed:", "cancelPressed:": each
    // records its choice and closes the sheet.
    void erasePressed(plat::NSObject* sender);
    void keepPressed(plat::NSObject* sender);
    void cancelPressed(plat::NSObject* sender);

    // A new sheet on `window`; `ended` gets the choice however the sheet
    // ended (Escape or closing it give cancel). False when nothing could
    // be shown; `ended` then never runs.
    static bool show(plat::NSWindow* window, std::function<void(RecoveryTypeChoice)> ended);

private:
    void choose(RecoveryTypeChoice choice);

    RecoveryTypeChoice m_choiceResult = RecoveryTypeChoice::cancel;
    bool m_chosen = false;
};

}  // namespace app
