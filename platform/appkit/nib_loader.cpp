/*
 * Builds a window or a single view from a Designer layout and wires it to an owner object. A name
 * becomes a path, the file's text is parsed into a tree of Nodes, and Builder makes the views from
 * that tree. Connection is a separate pass after creation, so that outlets, targets and buddies
 * can refer to views anywhere in the layout. Class factories and search folders are shared by the
 * whole process. What stops a load is reported as the result's error, while a property that cannot
 * be applied only adds a warning.
 */
#include "appkit/nib_loader.h"

#include <QFile>
#include <QFileInfo>
#include <QRectF>
#include <QXmlStreamReader>
#include <cstdlib>
#include <map>

#include "cf/cf.h"

namespace plat {

namespace {

// A static inside a function is made on first use, so a class can be registered from another
// source's global initializer whatever order those run in. The three names entered here all give a
// plain NSView.
std::map<std::string, NSNib::ViewFactory>& Registry() {
    static std::map<std::string, NSNib::ViewFactory> registry = [] {
        std::map<std::string, NSNib::ViewFactory> r;
        for (const char* name : {"NSView", "QWidget", "QFrame"}) {
            r[name] = [] { return new NSView(); };
        }
        return r;
    }();
    return registry;
}

std::vector<std::string>& SearchPaths() {
    static std::vector<std::string> paths;
    return paths;
}

struct Property {
    std::string name;
    bool dynamic = false;
    QVariant value;
};

// Children hold widgets and actions alike, told apart by element. Builder keeps pointers to Nodes,
// so a tree must stay unchanged and in place while it is being built.
struct Node {
    std::string element;  // "widget" or "action"
    std::string className;
    std::string name;
    std::vector<Property> properties;
    std::vector<Node> children;
    std::vector<std::string> addActions;
};

// Reads one property value element (the reader stands on its start).
QVariant ReadValue(QXmlStreamReader& xml) {
    // Each branch has to read its element to the end, as the caller goes on with the next sibling
    // from there.
    const QString type = xml.name().toString();
    if (type == "string" || type == "cstring" || type == "enum" || type == "set") {
        return QVariant(xml.readElementText());
    }
    if (type == "bool") {
        return QVariant(xml.readElementText().trimmed() == "true");
    }
    if (type == "number") {
        // Text that is no number reads as 0, here and for doubles.
        return QVariant(xml.readElementText().trimmed().toLongLong());
    }
    if (type == "double" || type == "float") {
        return QVariant(xml.readElementText().trimmed().toDouble());
    }
    if (type == "rect" || type == "size" || type == "point") {
        // A part the file leaves out reads as 0, because looking it up in the map creates it.
        std::map<QString, double> parts;
        while (xml.readNextStartElement()) {
            parts[xml.name().toString()] = xml.readElementText().trimmed().toDouble();
        }
        if (type == "rect") {
            return QVariant(QRectF(parts["x"], parts["y"], parts["width"], parts["height"]));
        }
        if (type == "size") {
            return QVariant(QSizeF(parts["width"], parts["height"]));
        }
        return QVariant(QPointF(parts["x"], parts["y"]));
    }
    if (type == "color") {
        // Alpha is an attribute while the other three are child elements, all from 0 to 255.
        // Without the attribute the colour is opaque; a red of 51 becomes 0.2.
        double alpha = xml.attributes().hasAttribute("alpha")
                           ? xml.attributes().value("alpha").toDouble()
                           : 255.0;
        std::map<QString, double> parts;
        while (xml.readNextStartElement()) {
            parts[xml.name().toString()] = xml.readElementText().trimmed().toDouble();
        }
        return QVariant::fromValue(NSColor::colorWithRed(
            parts["red"] / 255.0, parts["green"] / 255.0, parts["blue"] / 255.0, alpha / 255.0));
    }
    // An unknown type gives an invalid value, but the property is still recorded under its name.
    xml.skipCurrentElement();
    return {};
}

// Deeper than any window's layout: a file nested further is refused rather
// than followed down the stack.
constexpr int kMaxDepth = 64;

// Expects the reader on the node's start element and leaves it at the matching end. On false the
// node may be half filled and the reader holds the error, which loadData turns into the message.
bool ReadNode(QXmlStreamReader& xml, Node* node, int depth = 0) {
    // The top widget has depth 0, so 64 is still read and 65 refused. Layouts and items count as
    // levels too: a widget inside an item of a layout lies three deeper than the widget around it.
    if (depth > kMaxDepth) {
        xml.raiseError("nested more than 64 levels deep");
        return false;
    }
    node->element = xml.name().toString().toStdString();
    node->className = xml.attributes().value("class").toString().toStdString();
    node->name = xml.attributes().value("name").toString().toStdString();
    while (xml.readNextStartElement()) {
        const QString tag = xml.name().toString();
        if (tag == "property") {
            Property p;
            p.name = xml.attributes().value("name").toString().toStdString();
            p.dynamic = xml.attributes().value("stdset") == QLatin1String("0");
            // Reads to the property's end; of several value elements the last one counts.
            while (xml.readNextStartElement()) {
                p.value = ReadValue(xml);
            }
            node->properties.push_back(std::move(p));
        } else if (tag == "widget" || tag == "action") {
            Node child;
            if (!ReadNode(xml, &child, depth + 1)) {
                return false;
            }
            node->children.push_back(std::move(child));
        } else if (tag == "layout" || tag == "item") {
            // Widgets inside layouts are children all the same; the layout
            // itself is not kept (frames come from "geometry").
            Node holder;
            // The holder takes the layout's own properties and is then dropped. As an item inside
            // a layout goes the same way, widgets climb through any number of them to the nearest
            // widget.
            if (!ReadNode(xml, &holder, depth + 1)) {
                return false;
            }
            for (auto& child : holder.children) {
                node->children.push_back(std::move(child));
            }
        } else if (tag == "addaction") {
            // The order of these entries is kept and becomes the order of the toolbar's items.
            node->addActions.push_back(xml.attributes().value("name").toString().toStdString());
            xml.skipCurrentElement();
        } else {
            // Without the skip the loop would step into this element and take its end for the end
            // of the node.
            xml.skipCurrentElement();
        }
    }
    // The loop also stops on a parse error, so its end alone does not mean that the node is
    // complete.
    return !xml.hasError();
}

// The first property of that name wins. The pointer is into the node and lives as long as it does.
const Property* FindProperty(const Node& node, const std::string& name) {
    for (const auto& p : node.properties) {
        if (p.name == name) {
            return &p;
        }
    }
    return nullptr;
}

// An invalid value gives an empty string.
std::string TextOf(const QVariant& v) {
    return v.toString().toStdString();
}

bool IsWindowClass(const std::string& c) {
    return c == "QMainWindow" || c == "QDialog" || c == "NSWindow" || c == "NSPanel";
}

// Serves one layout. Make creates views and notes them in m_made, Connect then goes over that
// list. The pointers noted there own nothing: the views belong to their superviews, and the
// topmost to the unique_ptr in Build.
class Builder {
public:
    explicit Builder(NSObject* owner) : m_owner(owner) {}

    NSNib::Result Build(const Node& top) {
        NSNib::Result result;
        if (const Property* title = FindProperty(top, "windowTitle")) {
            result.title = TextOf(title->value);
        }
        // Owns the tree while it grows, so each early return frees the views made so far.
        std::unique_ptr<NSView> content;
        std::unique_ptr<NSToolbar> toolbar;
        if (IsWindowClass(top.className)) {
            QRectF g;
            if (const Property* geometry = FindProperty(top, "geometry")) {
                g = geometry->value.toRectF();
            }
            // The content view starts at the origin and only the window takes the position: a
            // geometry of (100, 80, 400, 300) gives content (0, 0, 400, 300) in a window at (100,
            // 80). Without a geometry all four are 0.
            content.reset(new NSView(NSMakeRect(0, 0, g.width(), g.height())));
            // Collected before any widget is handled, since a toolbar may name actions that stand
            // after it in the file.
            std::map<std::string, const Node*> actions;
            for (const auto& child : top.children) {
                if (child.element == "action") {
                    actions[child.name] = &child;
                }
            }
            for (const auto& child : top.children) {
                if (child.element != "widget") {
                    continue;
                }
                if (child.className == "QToolBar") {
                    // A later toolbar replaces an earlier one, as the window takes only one.
                    toolbar = MakeToolbar(child, actions);
                } else if (child.className == "QMenuBar" || child.className == "QStatusBar") {
                    continue;
                } else if (top.className == "QMainWindow" &&
                           (child.name == "centralwidget" || child.name == "centralWidget")) {
                    // The central widget's children fill the content view.
                    for (const auto& grandchild : child.children) {
                        // The central widget gets no view of its own: its properties are dropped,
                        // and its name can serve neither as an outlet nor as a target.
                        if (grandchild.element == "widget" &&
                            !AddChild(content.get(), grandchild)) {
                            result.error = m_error;
                            return result;
                        }
                    }
                    if (!m_error.empty()) {
                        result.error = m_error;
                        return result;
                    }
                } else if (!AddChild(content.get(), child)) {
                    result.error = m_error;
                    return result;
                }
            }
            if (!Connect()) {
                result.error = m_error;
                return result;
            }
            // Made only after the views are built and connected, so a layout refused before this
            // point never brings up a window.
            result.window =
                std::make_unique<NSWindow>(NSMakeRect(g.x(), g.y(), g.width(), g.height()));
            result.window->setTitle(result.title);
            result.window->setContentView(content.release());
            if (toolbar) {
                result.window->adoptToolbar(std::move(toolbar));
            }
        } else {
            // Any other top class is built as a view itself, so its name and properties are
            // applied like those of its children.
            NSView* view = Make(top);
            if (view == nullptr) {
                result.error = m_error;
                return result;
            }
            content.reset(view);
            if (!Connect()) {
                result.error = m_error;
                return result;
            }
            result.view = std::move(content);
        }
        // Outlets the owner lists but no view filled. They are reported to the caller and do not
        // make the load fail.
        for (const std::string& outlet :
             m_owner != nullptr ? m_owner->outletNames() : std::vector<std::string>()) {
            if (m_connected.count(outlet) == 0) {
                result.unconnected.push_back(outlet);
            }
        }
        // Runs once outlets and properties are set. Make notes a view before its children, so a
        // superview wakes before its subviews, and the owner comes last and finds them all awake.
        for (auto& [view, node] : m_made) {
            view->awakeFromNib();
        }
        if (m_owner != nullptr) {
            m_owner->awakeFromNib();
        }
        result.warnings = m_warnings;
        result.ok = true;
        return result;
    }

private:
    bool AddChild(NSView* parent, const Node& node) {
        // Actions are children too but make no view, so passing over them counts as success.
        if (node.element != "widget") {
            return true;
        }
        NSView* view = Make(node);
        if (view == nullptr) {
            return false;
        }
        parent->addSubview(view);
        return true;
    }

    // Returns a view that the caller has to take over, or null with m_error set. A failure
    // anywhere below undoes the whole subtree, and each caller passes the null on until Build
    // stops.
    NSView* Make(const Node& node) {
        auto& registry = Registry();
        auto it = registry.find(node.className);
        if (it == registry.end()) {
            m_error = "unknown class " + node.className + " (object " + node.name + ")";
            return nullptr;
        }
        NSView* view = it->second();
        if (view == nullptr) {
            m_error = "class " + node.className + " made nothing";
            return nullptr;
        }
        view->setIdentifier(node.name);
        m_made.emplace_back(view, &node);
        if (!node.name.empty()) {
            // Of several views with the same name, the last one made is the one that targets and
            // buddies find.
            m_byName[node.name] = view;
        }
        for (const auto& child : node.children) {
            if (!AddChild(view, child)) {
                // Entries under this view go before the delete, because the test asks each listed
                // view for its ancestors. The failed child never became a subview and has already
                // cleaned up after itself. The names can all be dropped, as no connecting follows
                // a failure.
                m_made.erase(
                    std::remove_if(m_made.begin(), m_made.end(),
                                   [view](auto& e) { return e.first->isDescendantOf(view); }),
                    m_made.end());
                m_byName.clear();
                delete view;
                return nullptr;
            }
        }
        return view;
    }

    // Properties, outlets, actions and bindings, once every object exists.
    bool Connect() {
        // Outlets are matched by the view's name and set before any property, so an owner reached
        // through a binding already has them. Names the owner does not accept are simply left out.
        for (auto& [view, node] : m_made) {
            if (m_owner != nullptr && !node->name.empty() && m_owner->setOutlet(node->name, view)) {
                view->setOutletName(node->name);
                m_connected.insert(node->name);
            }
        }
        // Follows the order of creation, then that of the file, so a superview has its frame
        // before its subviews get theirs.
        for (auto& [view, node] : m_made) {
            for (const auto& p : node->properties) {
                Apply(view, *node, p);
            }
        }
        // A label names the control it labels (Designer's "buddy"), once
        // both have their texts.
        for (auto& [label, name] : m_buddies) {
            auto it = m_byName.find(name);
            if (it == m_byName.end()) {
                m_warnings.push_back(label->identifier() + ": no buddy " + name);
                continue;
            }
            // Controls with a title give that, others their string value.
            QVariant text = label->valueForKey("title");
            if (!text.isValid()) {
                text = label->valueForKey("stringValue");
            }
            // Comes after the properties, so a buddy's text replaces an accessibleName set on the
            // same control.
            it->second->setAccessibilityLabel(TextOf(text));
        }
        return true;
    }

    // Names with a meaning of their own are tested first; whatever is left is set as a key of the
    // view. A problem here adds a warning and the load goes on.
    void Apply(NSView* view, const Node& node, const Property& p) {
        auto* control = dynamic_cast<NSControl*>(view);
        if (p.name == "geometry") {
            QRectF r = p.value.toRectF();
            view->setFrame(NSMakeRect(r.x(), r.y(), r.width(), r.height()));
        } else if (p.name == "objectName" || p.name == "windowTitle" || p.name == "outlet") {
            // Taken elsewhere.
        } else if (p.name == "action") {
            if (control == nullptr) {
                m_warnings.push_back(node.name + ": an action on a view that is no control");
                return;
            }
            control->setAction(TextOf(p.value));
            // The owner is only the default. A target property holds whichever comes first: set
            // earlier it is kept here, set later it replaces the owner.
            if (control->target() == nullptr) {
                control->setTarget(m_owner);
            }
        } else if (p.name == "target") {
            // Every view exists by now, so the target may stand later in the file. The warning
            // below also covers a view that is no control.
            auto it = m_byName.find(TextOf(p.value));
            if (control != nullptr && it != m_byName.end()) {
                control->setTarget(it->second);
            } else {
                m_warnings.push_back(node.name + ": no target " + TextOf(p.value));
            }
        } else if (p.name.rfind("bind_", 0) == 0) {
            if (m_owner == nullptr) {
                m_warnings.push_back(node.name + ": a binding without owner");
                return;
            }
            // The prefix has five characters: bind_enabled with the value isReady binds enabled to
            // the owner's isReady.
            view->bind(p.name.substr(5), m_owner, TextOf(p.value));
        } else if (p.name == "keyEquivalent" && control != nullptr) {
            // Designer holds plain text, so a backslash followed by r, or the word return, stands
            // for the carriage return, and likewise for escape. Other text is passed on unchanged.
            std::string key = TextOf(p.value);
            if (key == "\\r" || key == "return") {
                key = "\r";
            } else if (key == "\\e" || key == "escape") {
                key = "\x1b";
            }
            control->setKeyEquivalent(key);
        } else if (p.name == "buddy") {
            // Only noted here, as the label's text or the buddy's own properties may not have been
            // applied yet.
            m_buddies.emplace_back(view, TextOf(p.value));
        } else if (p.name == "toolTip") {
            view->setToolTip(TextOf(p.value));
        } else if (p.name == "accessibleName") {
            view->setAccessibilityLabel(TextOf(p.value));
        } else if (p.name == "visible") {
            view->setHidden(!p.value.toBool());
        } else if (p.name == "text" && !view->hasKey("text")) {
            // For a class without a text key, Designer's text goes to the title if there is one,
            // else to the control's string value.
            if (view->hasKey("title")) {
                view->setValueForKey(p.value, "title");
            } else if (control != nullptr) {
                control->setStringValue(TextOf(p.value));
            } else {
                m_warnings.push_back(node.name + ": no key text");
            }
        } else if (!view->setValueForKey(p.value, p.name)) {
            m_warnings.push_back(node.name + ": no key " + p.name);
        }
    }

    // Items follow the order of the addaction entries, while their label and action come from the
    // action element of the same name. The owner is the target of each item that has an action.
    std::unique_ptr<NSToolbar> MakeToolbar(const Node& node,
                                           const std::map<std::string, const Node*>& actions) {
        auto toolbar = std::make_unique<NSToolbar>(node.name);
        for (const std::string& name : node.addActions) {
            auto it = actions.find(name);
            if (it == actions.end()) {
                continue;  // separators and the like
            }
            auto item = std::make_unique<NSToolbarItem>(name);
            if (const Property* text = FindProperty(*it->second, "text")) {
                item->setLabel(TextOf(text->value));
            }
            if (const Property* action = FindProperty(*it->second, "action")) {
                item->setAction(TextOf(action->value));
                item->setTarget(m_owner);
            }
            toolbar->appendItem(std::move(item));
        }
        return toolbar;
    }

    NSObject* m_owner;
    std::string m_error;
    std::vector<std::string> m_warnings;
    // In order of creation, which Connect and the awakening rely on.
    std::vector<std::pair<NSView*, const Node*>> m_made;
    std::map<std::string, NSView*> m_byName;
    std::set<std::string> m_connected;
    std::vector<std::pair<NSView*, std::string>> m_buddies;
};

}  // namespace

void NSNib::registerViewClass(const std::string& className, ViewFactory factory) {
    // Registering a name again replaces its factory, also for the names present from the start.
    Registry()[className] = std::move(factory);
}

bool NSNib::isViewClassRegistered(const std::string& className) {
    return Registry().count(className) != 0;
}

void NSNib::addSearchPath(const std::string& folder) {
    SearchPaths().push_back(folder);
}

std::string NSNib::pathForNib(const std::string& name) {
    // Only a bare name is accepted, so the file lies directly in one of the folders. The test for
    // two dots is a plain search and refuses a..b as well. The result is empty both for a refused
    // name and for one that is not found.
    if (name.empty() || name.find('/') != std::string::npos ||
        name.find("..") != std::string::npos) {
        return {};
    }
    // The order decides which of several files with the same name is used: the bundle's resources,
    // then the added folders, then those from APPKIT_NIB_PATH.
    std::vector<std::string> folders;
    if (CFBundleRef bundle = CFBundleGetMainBundle()) {
        if (CFURLRef url = CFBundleCopyResourcesDirectoryURL(bundle)) {
            char path[4096];
            if (CFURLGetFileSystemRepresentation(url, true, reinterpret_cast<uint8_t*>(path),
                                                 sizeof path)) {
                folders.emplace_back(path);
            }
            // Core Foundation's Copy functions hand over a reference that must be released; the
            // bundle comes from a Get function and is left alone.
            CFRelease(url);
        }
    }
    for (const auto& folder : SearchPaths()) {
        folders.push_back(folder);
    }
    if (const char* env = std::getenv("APPKIT_NIB_PATH")) {
        std::string all = env;
        size_t start = 0;
        // Start may equal the size after a trailing colon; the part is then empty and skipped. For
        // /a::/b the parts are /a, an empty one and /b, and finding no further colon ends the
        // loop.
        while (start <= all.size()) {
            size_t colon = all.find(':', start);
            std::string part =
                all.substr(start, colon == std::string::npos ? std::string::npos : colon - start);
            if (!part.empty()) {
                folders.push_back(part);
            }
            if (colon == std::string::npos) {
                break;
            }
            start = colon + 1;
        }
    }
    for (const auto& folder : folders) {
        std::string candidate = folder + "/" + name + ".ui";
        // A folder that happens to have this name is passed over and the search goes on.
        if (QFileInfo(QString::fromStdString(candidate)).isFile()) {
            return candidate;
        }
    }
    return {};
}

NSNib::Result NSNib::load(const std::string& name, NSObject* owner) {
    std::string path = pathForNib(name);
    if (path.empty()) {
        Result r;
        r.error = "no layout " + name + ".ui";
        return r;
    }
    return loadFile(path, owner);
}

NSNib::Result NSNib::loadFile(const std::string& path, NSObject* owner) {
    QFile file(QString::fromStdString(path));
    if (!file.open(QIODevice::ReadOnly)) {
        Result r;
        r.error = "cannot read " + path;
        return r;
    }
    return loadData(file.readAll().toStdString(), owner);
}

// Only the first widget directly under the ui element is built; its other children are skipped.
// The tree is a local that outlives the Builder, so the pointers held there stay valid, and the
// result keeps none of them.
NSNib::Result NSNib::loadData(const std::string& data, NSObject* owner) {
    Result result;
    QXmlStreamReader xml(QByteArray::fromStdString(data));
    if (!xml.readNextStartElement() || xml.name() != QLatin1String("ui")) {
        result.error = "not a Designer layout";
        return result;
    }
    Node top;
    bool found = false;
    while (xml.readNextStartElement()) {
        if (xml.name() == QLatin1String("widget") && !found) {
            if (!ReadNode(xml, &top)) {
                break;
            }
            found = true;
        } else {
            xml.skipCurrentElement();
        }
    }
    // Tested before the missing widget, so that a broken file is reported with the parser's
    // message. It also catches errors that come after a widget that was read in full.
    if (xml.hasError()) {
        result.error = "bad layout: " + xml.errorString().toStdString();
        return result;
    }
    if (!found) {
        result.error = "the layout has no widget";
        return result;
    }
    return Builder(owner).Build(top);
}

}  // namespace plat
