// Save and open panels over Qt's own (not the desktop's) file dialog, as
// sheets on a window or application-modal. Paths are host paths; callers
// that show macOS paths map them through the simulated Mac first.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "appkit/ns_window.h"

class QFileDialog;

namespace plat {

class NSSavePanel : public NSObject {
public:
    NSSavePanel();
    ~NSSavePanel() override;
    static std::unique_ptr<NSSavePanel> savePanel();

    std::string title() const { return m_title; }
    void setTitle(const std::string& title) { m_title = title; }
    std::string message() const { return m_message; }
    void setMessage(const std::string& message) { m_message = message; }
    std::string prompt() const { return m_prompt; }
    void setPrompt(const std::string& prompt) { m_prompt = prompt; }
    std::string directory() const { return m_directory; }
    void setDirectory(const std::string& directory) { m_directory = directory; }
    std::string nameFieldStringValue() const { return m_name; }
    void setNameFieldStringValue(const std::string& name) { m_name = name; }
    // File name extensions without the dot; empty allows any.
    std::vector<std::string> allowedFileTypes() const { return m_types; }
    void setAllowedFileTypes(const std::vector<std::string>& types) { m_types = types; }
    bool canCreateDirectories() const { return m_canCreateDirectories; }
    void setCanCreateDirectories(bool can) { m_canCreateDirectories = can; }

    // The chosen path once the panel ended with OK, else empty.
    std::string path() const { return m_path; }

    // Shows the panel as a sheet; the handler gets NSModalResponseOK or
    // NSModalResponseCancel.
    void beginSheetModalForWindow(NSWindow* window, std::function<void(NSModalResponse)> handler);
    NSModalResponse runModal();

    // The dialog while the panel is shown (tests drive it), else null.
    QFileDialog* dialog() const { return m_dialog.get(); }

protected:
    virtual void configure(QFileDialog& dialog) const;
    virtual void accepted(QFileDialog& dialog);
    // Forgets the last choice when the panel shows again.
    virtual void clearChoice() { m_path.clear(); }
    std::string m_path;

private:
    std::unique_ptr<QFileDialog> makeDialog(QWidget* parent);

    std::string m_title;
    std::string m_message;
    std::string m_prompt;
    std::string m_directory;
    std::string m_name;
    std::vector<std::string> m_types;
    bool m_canCreateDirectories = true;
    std::unique_ptr<QFileDialog> m_dialog;
};

class NSOpenPanel : public NSSavePanel {
public:
    static std::unique_ptr<NSOpenPanel> openPanel();

    bool canChooseFiles() const { return m_files; }
    void setCanChooseFiles(bool can) { m_files = can; }
    bool canChooseDirectories() const { return m_directories; }
    void setCanChooseDirectories(bool can) { m_directories = can; }
    bool allowsMultipleSelection() const { return m_multiple; }
    void setAllowsMultipleSelection(bool multiple) { m_multiple = multiple; }
    // Every chosen path once the panel ended with OK.
    std::vector<std::string> paths() const { return m_paths; }

protected:
    void configure(QFileDialog& dialog) const override;
    void accepted(QFileDialog& dialog) override;
    void clearChoice() override {
        NSSavePanel::clearChoice();
        m_paths.clear();
    }

private:
    bool m_files = true;
    bool m_directories = false;
    bool m_multiple = false;
    std::vector<std::string> m_paths;
};

}  // namespace plat
