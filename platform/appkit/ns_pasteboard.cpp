/*
 * Filters file URLs on their way into the pasteboard and counts each clear or write as a change.
 */
#include "appkit/ns_pasteboard.h"

#include <QUrl>

namespace plat {

bool NSURLIsFileURL(const std::string& url) {
    QUrl parsed(QString::fromStdString(url), QUrl::StrictMode);
    // The path test turns away relative forms: "file:notes.txt" has the file scheme, but its path
    // is "notes.txt".
    return parsed.isValid() && parsed.isLocalFile() && parsed.path().startsWith('/');
}

std::vector<std::string> NSPasteboard::readFileURLs() const {
    return m_fileURLs;
}

void NSPasteboard::clearContents() {
    m_fileURLs.clear();
    ++m_changeCount;
}

bool NSPasteboard::writeFileURLs(const std::vector<std::string>& fileURLs) {
    bool wrote = false;
    for (const std::string& url : fileURLs) {
        if (NSURLIsFileURL(url)) {
            m_fileURLs.push_back(url);
            wrote = true;
        }
    }
    // Counted once per call, even when every text was left out.
    ++m_changeCount;
    return wrote;
}

}  // namespace plat
