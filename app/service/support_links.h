// The ways to reach the maker's support: pages of the help-desk site
// (through the user-center service's sign-on link when the user is signed
// in), the support mail, and the zip archive for help-desk attachments.
//
// The sites and the mail address are settings: the main bundle's
// Info.plist keys "HelpDeskSite", "SupportMailAddress" and
// "KnowledgeBaseSite", each overridden by the user default of the same
// name (an empty text turns it off); a program whose bundle lacks a key
// gets the maker's value. Every opener hands its final address to the workspace. The sign-on
// link is a credential: it is handed to the workspace or the URL session
// and never written to a log.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace plat {
class NSBundle;
}

namespace app {

class KaServerConnection;

// The help-desk site: an https address of scheme, host and port only; a
// trailing slash is dropped. Empty when the setting is off or is no such
// address.
std::string helpDeskSite();
// The support team's mail address as set (empty when off).
std::string supportMailAddress();
// The knowledge-base site, an https address without trailing slash; empty
// when the setting is off or no https address.
std::string knowledgeBaseSite();
// The help-desk site followed by "/hc/en-us"; empty without a site.
std::string helpCenterHome();

// Whether the address lies on the help-desk site: its scheme, host and
// port (after defaults) are the site's. A text match is not enough
// ("https://help.example.com.evil.tld" is another site).
bool isHelpDeskURL(const std::string& url);

// Opens the help centre (openHelpCenter).
void openSupport();
// Opens the address; one on the help-desk site goes through the sign-on
// link while the user is signed in. Main thread.
void openSupportURL(const std::string& url);
// The help centre through the sign-on link when signed in, otherwise the
// support fallback. Main thread.
void openHelpCenter();
// The support mail link with the application's subject, or the help-centre
// home when that link makes no URL.
void openSupportFallback();

// For a "mailto" URL, the same URL whose "subject" item starts with the
// bundle's name and version ("Demo 2.1", then a space and the old subject
// when there was one); any other URL unchanged. The label is the bundle's
// CFBundleDisplayName (else CFBundleName) and CFBundleShortVersionString,
// read from the main bundle when none is given.
std::string addingMailSubject(const std::string& url);
std::string addingMailSubject(const std::string& url, const plat::NSBundle* bundle);

namespace Zendesk {

// "mailto:" and the support mail address; empty when there is no address.
std::string supportMailLink();
// The support mail link with the subject through openSupportURL, or the
// help centre when that link makes no URL.
void openSupportMail();

// The messaging widget's settings, "WidgetBaseURL", "WidgetKey" and
// "MessagingKeyId", read as the sites are. The base is an https address of
// scheme, host and port only (empty when set otherwise); the key is a
// lower-case UUID text and the key id "app_" and 24 lower-case hex digits,
// each empty when set in another form (both end up in the chat's page or
// requests).
std::string widgetBaseURL();
std::string widgetKey();
std::string messagingKeyId();

using ZipCompletion = std::function<void(std::optional<std::string>)>;
// Packs the regular files (host paths, or file: URLs of them) into one zip
// archive at `destination` on a user-initiated global queue; the
// completion runs on that queue with the destination, or with none on any
// failure: a listed item that is no regular file, two with the same name,
// an existing destination, or a failed write. The files are staged in a
// private folder of the user's temporary folder that is removed
// afterwards; nothing is left at the destination after a failure.
void zipFiles(const std::string& destination, const std::vector<std::string>& files,
              ZipCompletion completion);

// Asks the service for the sign-on link and loads it once with a GET of
// the shared URL session (time-out 60 s); the completion gets true when
// the load went through (whatever the status), false when no link could
// be had (on the main queue) or the load failed (on the session's queue).
void followSignOnLink(std::function<void(bool)> completion);

}  // namespace Zendesk

// The connection the openers ask: KaServerConnection::shared() unless one
// is set here (null: the shared one again). Main thread.
void setSupportConnection(KaServerConnection* connection);

}  // namespace app
