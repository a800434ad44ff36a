// The progress sheet of an update: a status line, a detail line, a bar
// that follows a reporter's progress object, and up to two actions. The
// offer flow shows it during the download and turns it into the "ready to
// install" sheet afterwards. While a progress is shown the bar follows it,
// the status line shows its description when one was set, and the detail
// line its additional description, else for a file the bytes so far and,
// when known, of how many. Main thread only.
//
// The sheet ends from inside its own button and key handling (Cancel,
// Escape), and GenericSheet orders the window out after the end handler
// ran: whoever holds the controller lets it go on a later turn of the main
// queue (as LiveSheets does), never inside the end handler.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "app/ui/generic_sheet.h"
#include "appkit/ns_button.h"
#include "appkit/ns_progress.h"
#include "appkit/ns_progress_indicator.h"
#include "appkit/ns_text_field.h"
#include "appkit/ns_window.h"

namespace app {

class VUUpdateProgressController : public GenericSheet {
public:
    struct Action {
        std::string title;
        std::function<void()> block;
    };

    // From the layout "VUUpdateProgressController".
    VUUpdateProgressController();
    ~VUUpdateProgressController() override;

    // The work shown; none keeps the texts the fields show.
    void setProgressReporter(std::shared_ptr<plat::NSProgressReporting> reporter);
    const std::shared_ptr<plat::NSProgressReporting>& progressReporter() const {
        return m_reporter;
    }
    // None: the button reads "Install" (primary) or "Cancel" (secondary).
    void setPrimaryAction(std::optional<Action> action);
    void setSecondaryAction(std::optional<Action> action);
    const std::optional<Action>& primaryAction() const { return m_primaryAction; }
    const std::optional<Action>& secondaryAction() const { return m_secondaryAction; }

    // Empty, and writes ignored, while the window is not loaded.
    std::string statusText() const;
    void setStatusText(const std::string& text);
    std::string informationText() const;
    void setInformationText(const std::string& text);

    // The primary button: its action's block, if any.
    void performPrimaryAction(plat::NSObject* sender);
    // Escape and the secondary button: cancels the progress when one is
    // shown, else runs the secondary action, else ends the sheet with 0.
    void cancelOperation(plat::NSObject* sender) override;

    // Observable as "progress" and "cancellable".
    plat::NSProgress* progress() const { return m_progress; }
    // The progress's cancellable flag; true without a progress.
    bool cancellable() const;

    void windowDidLoad() override;
    void observeValueForKeyPath(const std::string& keyPath, plat::NSObject* object,
                                const plat::NSKeyValueChange& change, void* context) override;

    plat::NSButton* primaryActionButton() const { return m_primaryButton; }
    plat::NSButton* secondaryActionButton() const { return m_secondaryButton; }
    plat::NSTextField* statusTextField() const { return m_statusField; }
    plat::NSTextField* informationTextField() const { return m_informationField; }
    plat::NSProgressIndicator* progressIndicator() const { return m_indicator; }

private:
    void setProgress(plat::NSProgress* progress);
    // The bar and the texts from the progress shown.
    void showProgress();
    void applyActionTitles();

    std::shared_ptr<plat::NSProgressReporting> m_reporter;
    plat::NSProgress* m_progress = nullptr;
    std::optional<Action> m_primaryAction;
    std::optional<Action> m_secondaryAction;
    plat::NSButton* m_primaryButton = nullptr;
    plat::NSButton* m_secondaryButton = nullptr;
    plat::NSTextField* m_statusField = nullptr;
    plat::NSTextField* m_informationField = nullptr;
    plat::NSProgressIndicator* m_indicator = nullptr;
};

}  // namespace app
