// Layouts: Designer ".ui" files named after their controller class. Each
// <widget> becomes a view made by its class name (NSView, the controls, the
// application's views: each class is registered once with its factory),
// with its "geometry" as frame and its other properties set by key
// (setValueForKey). The owner's outlets are filled by object name, and the
// dynamic properties (stdset="0") connect the rest:
//   action = "continuePressed:"     the control's action, the owner as target
//   target = "outletName"           another target than the owner
//   outlet = "a/b"                  (read-only: set from the owner's outlets)
//   bind_<binding> = "keyPath"      binding of the view to the owner's key path
//   keyEquivalent = "\r"            the control's key equivalent
// Designer's own properties "text" (as "title" when the view has that key,
// else the control's string value), "toolTip", "accessibleName", "enabled"
// and "visible" are understood too, and a label's "buddy" (the object name
// of the control it labels) makes the label's text that control's
// accessible name. A QMainWindow's QToolBar with its
// <action>s gives the window an NSToolbar: the items' identifiers are the
// action names, their labels the texts, their actions the "action"
// dynamic properties sent to the owner.
// A top-level QMainWindow/QDialog/QWidget window class gives the NSWindow
// (its title from windowTitle); its central widget or its own children are
// the content view. A layout for a view controller has one top widget: the
// view.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "appkit/ns_object.h"
#include "appkit/ns_view.h"
#include "appkit/ns_window.h"

namespace plat {

class NSNib {
public:
    using ViewFactory = std::function<NSView*()>;
    // Registers a class name for layouts; a later registration replaces an
    // earlier one. The built-in names (NSView, QWidget, QFrame) exist.
    static void registerViewClass(const std::string& className, ViewFactory factory);
    static bool isViewClassRegistered(const std::string& className);

    // Folders searched for "<name>.ui" after the main bundle's resources;
    // also the colon-separated folders of APPKIT_NIB_PATH.
    static void addSearchPath(const std::string& folder);
    // The path of the layout, or empty.
    static std::string pathForNib(const std::string& name);

    struct Result {
        bool ok = false;
        std::string error;                     // set when !ok: missing file, bad XML, unknown class
        std::unique_ptr<NSWindow> window;      // a window layout
        std::unique_ptr<NSView> view;          // a view layout (null for a window layout)
        std::vector<std::string> unconnected;  // owner outlets the layout did not have
        std::vector<std::string> warnings;     // properties nobody took, and the like
        std::string title;                     // the top widget's windowTitle
    };

    // Loads a layout for the owner (which may be null): every object
    // whose name is one of the owner's outlets (NSObject::setOutlet) is
    // connected to it and marked with the outlet name.
    static Result load(const std::string& name, NSObject* owner);
    static Result loadFile(const std::string& path, NSObject* owner);
    static Result loadData(const std::string& xml, NSObject* owner);
};

}  // namespace plat
