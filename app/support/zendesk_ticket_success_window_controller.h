// The sheet over the main window that tells the user the help desk took
// the request: its number, the e-mail the answer goes to, and a link to
// the help centre. It follows the interface theme while shown.
#pragma once

#include <string>

#include "app/ui/app_preferences.h"
#include "app/ui/colored_view.h"
#include "appkit/ns_button.h"
#include "appkit/ns_text_field.h"
#include "appkit/ns_window.h"

namespace app {

class ZendeskTicketSuccessWindowController : public plat::NSWindowController,
                                             public InterfaceThemeUpdateObserver {
public:
    static constexpr char nibName[] = "ZendeskTicketSuccessWindowController";

    // As the layout makes it: the texts empty.
    ZendeskTicketSuccessWindowController();
    ZendeskTicketSuccessWindowController(const std::string& ticketId, const std::string& email);
    ~ZendeskTicketSuccessWindowController() override;

    std::string windowNibName() const override { return nibName; }
    void windowDidLoad() override;

    // Keys "email", "ticketId" (storing it stores "url") and "url".
    const std::string& email() const { return m_email; }
    void setEmail(const std::string& email);
    const std::string& ticketId() const { return m_ticketId; }
    void setTicketId(const std::string& ticketId);
    // The support mail link, else the help-desk site followed by "/hc".
    const std::string& url() const { return m_url; }

    // Actions "close:" and "onLinkPressed:".
    void close(plat::NSObject* sender);
    void onLinkPressed(plat::NSObject* sender);

    void interfaceThemeDidChange();
    void interfaceThemeUpdated() override { interfaceThemeDidChange(); }

    plat::NSTextField* explanationLabel() const { return m_explanationLabel; }
    plat::NSButton* urlButton() const { return m_urlButton; }
    ColoredView* bottomBar() const { return m_bottomBar; }
    ColoredView* contentView() const { return m_contentView; }

    // Shows it as a sheet on `parent`, registered with the theme; it lives
    // until its close. False (and nothing shown) without a parent or when
    // the parent already has a sheet.
    static bool present(const std::string& ticketId, const std::string& email,
                        plat::NSWindow* parent);
    // The sheet shown by present, or null.
    static ZendeskTicketSuccessWindowController* current();

private:
    void defineKeys();
    // Store without telling observers (the key setters are wrapped).
    void storeEmail(const std::string& email);
    void storeTicketId(const std::string& ticketId);
    void showTexts();

    plat::NSTextField* m_explanationLabel = nullptr;
    plat::NSButton* m_urlButton = nullptr;
    ColoredView* m_bottomBar = nullptr;
    ColoredView* m_contentView = nullptr;
    std::string m_email;
    std::string m_ticketId;
    std::string m_url;
};

}  // namespace app
