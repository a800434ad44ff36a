// The sheet through which the user saves the helper's diagnostic archive:
// a save panel for the place, the helper's logs saved there, the archive
// shown in the Finder, or a message when none could be made.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "app/ui/generic_sheet.h"
#include "appkit/ns_panels.h"
#include "cf/cf_date.h"

namespace app {

class SaveLogsController : public GenericSheet {
public:
    // Saves the helper's logs to a macOS path and calls back on the main
    // queue with none or what failed.
    using Saver = std::function<void(const std::string& macPath,
                                     std::function<void(std::optional<std::string> error)>)>;

    // From the layout "SaveLogsController", its window loaded.
    static std::shared_ptr<SaveLogsController> make();

    SaveLogsController();
    ~SaveLogsController() override;

    // Observable keys "inProgress", "showError", "errorMessage" and
    // "supportAvailable" (true inside the macOS installer environment).
    bool inProgress() const { return m_inProgress; }
    void setInProgress(bool value);
    bool showError() const { return m_showError; }
    void setShowError(bool value);
    std::string errorMessage() const { return m_errorMessage; }
    void setErrorMessage(const std::string& value);
    bool supportAvailable() const { return m_supportAvailable; }
    void setSupportAvailable(bool value);

    // Actions "contactSupportPressed:" and "saveLogsPressed:"; "close:"
    // cancels.
    virtual void contactSupportPressed(plat::NSObject* sender);
    virtual void saveLogsPressed(plat::NSObject* sender);
    // After the save to the host path `path`: the Finder shows it and the
    // sheet closes, or the error shows and the sheet stays.
    virtual void finishSave(const std::string& path, const std::optional<std::string>& error);

    // The main window's saveHelperLogs unless replaced (tests).
    void setSaver(Saver saver) { m_saver = std::move(saver); }
    // The panel while it is shown, else null.
    plat::NSSavePanel* savePanel() const { return m_panel.get(); }

    // "larkspan_x.<yyyy-MM-dd-HH-mm-ss>.tar.gz" at `date`, in the process's
    // time zone (UTC when asked).
    static std::string proposedFileName(plat::CFAbsoluteTime date, bool utc = false);
    // The host path of the user's Desktop folder.
    static std::string desktopFolder();

private:
    bool m_inProgress = false;
    bool m_showError = false;
    std::string m_errorMessage;
    bool m_supportAvailable = false;
    Saver m_saver;
    std::unique_ptr<plat::NSSavePanel> m_panel;
    std::shared_ptr<int> m_alive = std::make_shared<int>(0);
};

}  // namespace app
