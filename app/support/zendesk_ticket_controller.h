// The support request form ("Send Feedback"): the description, the e-mail
// of an anonymous user, the attachments with the diagnostic logs archive
// collected as the form opens, and the send with its outcome. All of it on
// the main thread; the model's callbacks come back to it.
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <string>

#include "app/ui/app_preferences.h"
#include "appkit/ns_button.h"
#include "appkit/ns_collection_view.h"
#include "appkit/ns_image_view.h"
#include "appkit/ns_panels.h"
#include "appkit/ns_progress_indicator.h"
#include "appkit/ns_table_view.h"
#include "appkit/ns_text_field.h"
#include "appkit/ns_text_view.h"
#include "appkit/ns_window.h"

namespace app {

class ZendeskTicketModel;

// The height of the attachment list: (min(n, 4) + 1) × 20 points for n
// attachments, less when the window (of frame height windowHeight, the
// list's current height included) would pass the visible screen; 0 for
// none.
double attachmentsListHeight(size_t count, double windowHeight, double visibleScreenHeight);

class ZendeskTicketController : public plat::NSViewController,
                                public plat::NSTableViewDataSource,
                                public plat::NSTableViewDelegate,
                                public plat::NSTextViewDelegate,
                                public plat::NSTextFieldDelegate,
                                public InterfaceThemeUpdateObserver {
public:
    // The height of the form without the attachment list.
    static constexpr double fixedContentHeight = 375;

    explicit ZendeskTicketController(std::shared_ptr<ZendeskTicketModel> model);
    ~ZendeskTicketController() override;

    void loadView() override;
    void viewDidLoad() override;
    // In its window the form sizes the window's content to itself.
    void viewDidAppear() override { layoutInterface(); }

    virtual void buildInterface();
    virtual void updateControls();
    virtual void onRemoveAttachmentPressed(plat::NSObject* sender);
    virtual void onAttachFilePressed(plat::NSObject* sender);
    virtual void sendFeedbackPressed(plat::NSObject* sender);
    virtual void cancelPressed(plat::NSObject* sender);
    virtual void updateAttachmentsLayout();
    virtual void prepareForClose();
    virtual void closeWindow();
    // The theme's colours on the form's background and its bottom bar.
    void interfaceThemeDidChange();
    void interfaceThemeUpdated() override { interfaceThemeDidChange(); }

    plat::NSTableView* attachmentsTable() const { return m_attachmentsTable; }
    plat::NSTextView* textView() const { return m_textView; }
    plat::NSButton* sendFeedbackButton() const { return m_sendFeedbackButton; }
    plat::NSButton* attachFileButton() const { return m_attachFileButton; }
    plat::NSProgressIndicator* progressBar() const { return m_progressBar; }
    plat::NSTextField* userEmailInput() const { return m_userEmailInput; }
    plat::NSView* bottomBar() const { return m_bottomBar; }
    plat::NSProgressIndicator* logsCollectionIndicator() const { return m_logsCollectionIndicator; }
    // The attachment list's height (its constraint's constant).
    double attachmentsHeight() const { return m_attachmentsHeight; }
    bool closed() const { return m_closed; }
    const std::shared_ptr<ZendeskTicketModel>& model() const { return m_model; }
    // The labels of a signed-in form (null when anonymous).
    plat::NSTextField* nameLabel() const { return m_nameLabel; }
    plat::NSTextField* emailLabel() const { return m_emailLabel; }
    // The alert on the form's window, while it is shown.
    plat::NSAlert* alert() const { return m_alert.get(); }
    // The file panel while it is shown (tests choose in it).
    plat::NSOpenPanel* openPanel() const { return m_openPanel.get(); }

    // Table.
    long numberOfRowsInTableView(plat::NSTableView* tableView) override;
    plat::NSView* viewForTableColumn(plat::NSTableView* tableView, const std::string& column,
                                     long row) override;
    // Edits.
    void textDidChange(plat::NSTextView* view) override;
    void controlTextDidChange(plat::NSTextField* field) override;

    // Places the controls in the root view's bounds (its resize runs it).
    void layoutInterface();

private:
    void showAlert(const std::string& informativeText);
    void showSuccess(const std::string& identifier);

    std::shared_ptr<ZendeskTicketModel> m_model;
    plat::NSTableView* m_attachmentsTable = nullptr;
    plat::NSTextView* m_textView = nullptr;
    plat::NSButton* m_sendFeedbackButton = nullptr;
    plat::NSButton* m_attachFileButton = nullptr;
    plat::NSProgressIndicator* m_progressBar = nullptr;
    plat::NSTextField* m_userEmailInput = nullptr;
    plat::NSView* m_bottomBar = nullptr;
    plat::NSProgressIndicator* m_logsCollectionIndicator = nullptr;
    double m_attachmentsHeight = 0;
    bool m_closed = false;

    plat::NSButton* m_cancelButton = nullptr;
    plat::NSTextField* m_titleLabel = nullptr;
    plat::NSScrollView* m_descriptionScroll = nullptr;
    plat::NSScrollView* m_attachmentsScroll = nullptr;
    plat::NSImageView* m_userIcon = nullptr;
    plat::NSTextField* m_emailLabel = nullptr;
    plat::NSTextField* m_nameLabel = nullptr;
    plat::NSTextField* m_descriptionLabel = nullptr;
    std::unique_ptr<plat::NSAlert> m_alert;
    std::unique_ptr<plat::NSOpenPanel> m_openPanel;
    // Handed weakly to the model's callbacks: gone once the form is.
    std::shared_ptr<ZendeskTicketController*> m_self;
};

}  // namespace app
