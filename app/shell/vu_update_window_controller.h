// The update window: one offered update as a sheet on a parent window, with
// the update's HTML banner in a web view, the offered and the running
// version, and three answers. It reports the answer and does nothing else.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "app/service/update_model.h"
#include "app/ui/generic_sheet.h"
#include "appkit/ns_window.h"
#include "webkit/wk_web_view.h"

namespace app {

// The raw value is the sheet's return code.
enum class VUUpdateWindowResponse { cancel = 0, skip = 1, install = 2 };

// 0, 1 and 2 as their answers; any other code (a sheet the system ended)
// is cancel.
VUUpdateWindowResponse VUUpdateWindowResponseFromReturnCode(plat::NSModalResponse code);

class VUUpdateWindowController : public GenericSheet,
                                 public plat::WKNavigationDelegate,
                                 public plat::WKUIDelegate {
public:
    VUUpdateWindowController();
    ~VUUpdateWindowController() override;

    // Shows the item as a sheet on `parent`; `completion` gets the answer
    // once the sheet ended (and the web view's delegates were cleared). The
    // controller lives until then. Without a parent or a layout nothing is
    // shown and the answer is cancel, at once.
    static void showUpdate(const VUUpdateItem& item, plat::NSWindow* parent,
                           std::function<void(VUUpdateWindowResponse)> completion);

    std::string windowNibName() const override { return "VUUpdateWindowController"; }
    void windowDidLoad() override;

    // Actions "installUpdatePressed:", "skipVersionPressed:" and
    // "cancelOperation:" (also Escape): end the sheet with 2, 1 and 0.
    virtual void installUpdatePressed(plat::NSObject* sender);
    virtual void skipVersionPressed(plat::NSObject* sender);
    void cancelOperation(plat::NSObject* sender) override;

    // Observable keys "updateItemVersion" and "currentVersion".
    const std::optional<std::string>& updateItemVersion() const { return m_updateItemVersion; }
    void setUpdateItemVersion(std::optional<std::string> version);
    const std::optional<std::string>& currentVersion() const { return m_currentVersion; }
    void setCurrentVersion(std::optional<std::string> version);
    const std::optional<VUUpdateItem>& updateItem() const { return m_updateItem; }
    void setUpdateItem(const VUUpdateItem& item) { m_updateItem = item; }

    // Outlet "webView" (a view of the window).
    plat::WKWebView* webView() const { return m_webView; }

    // The web view's delegate calls.
    void didFinishLoadingResource(plat::WKWebView& webView) override;
    void decidePolicyForNavigationAction(
        plat::WKWebView& webView, const plat::WKNavigationAction& action,
        std::function<void(plat::WKNavigationActionPolicy)> decisionHandler) override;
    plat::WKWebView* createWebViewWithConfiguration(
        plat::WKWebView& webView, const plat::WKWebViewConfiguration& configuration,
        const plat::WKNavigationAction& action) override;

    // Gives the web view the banner's size (and the sheet around it).
    void fitWebViewToContent();

private:
    std::optional<VUUpdateItem> m_updateItem;
    std::optional<std::string> m_updateItemVersion;
    std::optional<std::string> m_currentVersion;
    plat::WKWebView* m_webView = nullptr;
    std::shared_ptr<bool> m_alive = std::make_shared<bool>(true);
};

}  // namespace app
