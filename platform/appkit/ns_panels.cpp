#include "appkit/ns_panels.h"

#include <QFileDialog>
#include <QStringList>

namespace plat {

NSSavePanel::NSSavePanel() = default;
NSSavePanel::~NSSavePanel() = default;

std::unique_ptr<NSSavePanel> NSSavePanel::savePanel() {
    return std::make_unique<NSSavePanel>();
}

void NSSavePanel::configure(QFileDialog& dialog) const {
    dialog.setAcceptMode(QFileDialog::AcceptSave);
    dialog.setFileMode(QFileDialog::AnyFile);
    dialog.setOption(QFileDialog::ShowDirsOnly, false);
    dialog.setOption(QFileDialog::ReadOnly, !m_canCreateDirectories);
    if (!m_name.empty())
        dialog.selectFile(QString::fromStdString(m_name));
    if (!m_types.empty()) {
        QStringList patterns;
        for (const auto& t : m_types)
            patterns << QStringLiteral("*.") + QString::fromStdString(t);
        dialog.setNameFilter(patterns.join(' '));
        dialog.setDefaultSuffix(QString::fromStdString(m_types.front()));
    }
}

void NSSavePanel::accepted(QFileDialog& dialog) {
    QStringList files = dialog.selectedFiles();
    m_path = files.isEmpty() ? std::string() : files.front().toStdString();
}

std::unique_ptr<QFileDialog> NSSavePanel::makeDialog(QWidget* parent) {
    auto dialog = std::make_unique<QFileDialog>(parent);
    // Qt's own dialog: the desktop's would reach outside the simulated Mac
    // and cannot be driven by tests.
    dialog->setOption(QFileDialog::DontUseNativeDialog, true);
    if (!m_title.empty())
        dialog->setWindowTitle(QString::fromStdString(m_title));
    if (!m_prompt.empty())
        dialog->setLabelText(QFileDialog::Accept, QString::fromStdString(m_prompt));
    if (!m_message.empty())
        dialog->setLabelText(QFileDialog::LookIn, QString::fromStdString(m_message));
    if (!m_directory.empty())
        dialog->setDirectory(QString::fromStdString(m_directory));
    configure(*dialog);
    return dialog;
}

void NSSavePanel::beginSheetModalForWindow(NSWindow* window,
                                           std::function<void(NSModalResponse)> handler) {
    clearChoice();
    m_dialog = makeDialog(window ? window->widget() : nullptr);
    m_dialog->setWindowModality(window ? Qt::WindowModal : Qt::ApplicationModal);
    QObject::connect(m_dialog.get(), &QDialog::finished, m_dialog.get(),
                     [this, handler = std::move(handler)](int result) {
                         NSModalResponse response = NSModalResponseCancel;
                         if (result == QDialog::Accepted) {
                             accepted(*m_dialog);
                             response = NSModalResponseOK;
                         }
                         // The dialog goes after this slot returns.
                         m_dialog.release()->deleteLater();
                         if (handler)
                             handler(response);
                     });
    m_dialog->open();
}

NSModalResponse NSSavePanel::runModal() {
    clearChoice();
    m_dialog = makeDialog(nullptr);
    int result = m_dialog->exec();
    NSModalResponse response = NSModalResponseCancel;
    if (result == QDialog::Accepted) {
        accepted(*m_dialog);
        response = NSModalResponseOK;
    }
    m_dialog.reset();
    return response;
}

std::unique_ptr<NSOpenPanel> NSOpenPanel::openPanel() {
    return std::make_unique<NSOpenPanel>();
}

void NSOpenPanel::configure(QFileDialog& dialog) const {
    NSSavePanel::configure(dialog);
    dialog.setAcceptMode(QFileDialog::AcceptOpen);
    if (m_directories && !m_files) {
        dialog.setFileMode(QFileDialog::Directory);
        dialog.setOption(QFileDialog::ShowDirsOnly, true);
    } else {
        dialog.setFileMode(m_multiple ? QFileDialog::ExistingFiles : QFileDialog::ExistingFile);
    }
}

void NSOpenPanel::accepted(QFileDialog& dialog) {
    m_paths.clear();
    for (const QString& f : dialog.selectedFiles())
        m_paths.push_back(f.toStdString());
    m_path = m_paths.empty() ? std::string() : m_paths.front();
}

}  // namespace plat
