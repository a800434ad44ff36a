/*
 * Exchanges dragged files for their ASCII-named forms on the pasteboard itself, because the
 * inherited drop reads the files from there.
 */
#include "app/support/drop_web_view.h"

#include <string>
#include <vector>

namespace app {

DropWebView::DropWebView(plat::NSRect frame,
                         std::shared_ptr<plat::WKWebViewConfiguration> configuration,
                         std::shared_ptr<ChatAliasFolder> aliases)
    : plat::WKWebView(frame, std::move(configuration)),
      m_aliases(aliases ? std::move(aliases) : std::make_shared<ChatAliasFolder>()) {}

bool DropWebView::performDragOperation(plat::NSDraggingInfo& info) {
    plat::NSPasteboard& pasteboard = info.draggingPasteboard();
    const std::vector<std::string> dragged = pasteboard.readFileURLs();
    if (!dragged.empty()) {
        std::vector<std::string> safe;
        for (const std::string& url : dragged) {
            if (std::optional<std::string> alias = asciiSafeFileURL(url, *m_aliases)) {
                safe.push_back(*alias);
            }
        }
        // Clearing removes everything that was dragged, so it happens only when there is something
        // to put back. If one of three files has no safe form, the other two are written.
        if (!safe.empty()) {
            pasteboard.clearContents();
            pasteboard.writeFileURLs(safe);
        }
    }
    return plat::WKWebView::performDragOperation(info);
}

}  // namespace app
