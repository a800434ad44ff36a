// One attachment of the support request form: the file's icon, its name
// with its size, and a button that removes it.
#pragma once

#include <memory>
#include <string>

#include "appkit/ns_button.h"
#include "appkit/ns_image_view.h"
#include "appkit/ns_table_view.h"
#include "appkit/ns_text_field.h"

namespace app {

class ZendeskAttachmentCell : public plat::NSTableCellView {
public:
    // The identifier the form reuses cells by.
    static constexpr char reuseIdentifier[] = "AttachmentCell";

    explicit ZendeskAttachmentCell(plat::NSRect frame);
    ~ZendeskAttachmentCell() override;

    plat::NSButton* removeAttachmentButton() const { return m_removeAttachmentButton; }
    plat::NSImageView* fileIcon() const { return m_fileIcon; }
    plat::NSTextField* fileNameLabel() const { return m_fileNameLabel; }

    // Shows the file (a path or a file: URL) with its icon; the remove
    // button sends onRemoveAttachmentPressed: to `target`.
    void fill(const std::string& file, std::shared_ptr<plat::NSImage> icon, plat::NSObject* target);
    // The file's last path component, then " (" + its size + ")" when the
    // size can be read.
    static std::string labelText(const std::string& file);

    void setFrameSize(plat::NSSize size) override;

private:
    void layoutControls();

    plat::NSButton* m_removeAttachmentButton = nullptr;
    plat::NSImageView* m_fileIcon = nullptr;
    plat::NSTextField* m_fileNameLabel = nullptr;
};

}  // namespace app
