// The web views' shared parts over the engine (inside the library only):
// its start-up environment, the off-the-record profiles, the trust in the
// simulated Mac's certificates, and the scripts the views put in pages.
#pragma once

#include <QList>
#include <QSslCertificate>
#include <QString>
#include <optional>
#include <string>
#include <vector>

#include "simmac/json.h"

class QWebEngineProfile;

namespace plat::wk {

// Software rendering, and no sandbox as root; before the engine starts.
void EnsureEngineEnvironment();

// A profile whose cookies, storage and cache live in memory only, whose
// requests keep to ORV_URL_ALLOW_HOSTS when it is set.
QWebEngineProfile* MakeOffTheRecordProfile();

// Whether the chain (leaf first) leads to a certificate of the simulated
// Mac's /Library/Keychains/trusted.pem and names the host.
bool ChainTrusted(const QList<QSslCertificate>& chain, const QString& host);

// The page side of the script messages: window.webkit.messageHandlers with
// the names given, over the page's web channel to `bridgeName`.
QString MessageShimScript(const std::vector<std::string>& names, const QString& bridgeName);
// Brings a page's handler names up to date (run in a live page).
QString UpdateNamesScript(const std::vector<std::string>& names);

// Wraps a script so that it answers a JSON text: {"v": value}, {"u": true}
// for undefined, {"e": message} for a thrown exception, {"x": true} for a
// value JSON cannot hold.
QString EvaluationScript(const std::string& script);

// A JavaScript string literal of the text.
QString JsString(const QString& text);

}  // namespace plat::wk
