#include "appkit/ns_object.h"

#include <cxxabi.h>

#include <algorithm>
#include <cstdlib>
#include <typeinfo>

namespace plat {

namespace {

std::vector<std::string> SplitKeyPath(const std::string& keyPath) {
    std::vector<std::string> parts;
    size_t start = 0;
    while (true) {
        size_t dot = keyPath.find('.', start);
        parts.push_back(
            keyPath.substr(start, dot == std::string::npos ? std::string::npos : dot - start));
        if (dot == std::string::npos) {
            break;
        }
        start = dot + 1;
    }
    return parts;
}

// Forwards a change seen on a sub-object of a key path to the entry that
// owns it.
class PathForwarder : public NSObject {
public:
    explicit PathForwarder(std::function<void(const NSKeyValueChange&)> onChange)
        : m_onChange(std::move(onChange)) {}
    void observeValueForKeyPath(const std::string&, NSObject*, const NSKeyValueChange& change,
                                void*) override {
        m_onChange(change);
    }

private:
    std::function<void(const NSKeyValueChange&)> m_onChange;
};

// Follows an observable's key path for one binding of its owner.
class BindingLink : public NSObject {
public:
    BindingLink(NSObject* owner, std::string binding)
        : m_owner(owner), m_binding(std::move(binding)) {}
    void observeValueForKeyPath(const std::string&, NSObject*, const NSKeyValueChange& change,
                                void*) override {
        if (m_pushing || change.isPrior) {
            return;
        }
        m_pushing = true;
        m_owner->setValueForKey(change.newValue, m_binding);
        m_pushing = false;
    }
    bool m_pushing = false;

private:
    NSObject* m_owner;
    std::string m_binding;
};

}  // namespace

struct NSObject::Impl {
    struct Key {
        Getter getter;
        Setter setter;
    };
    struct Entry {
        NSObject* observer;
        std::string keyPath;
        std::vector<std::string> parts;
        NSKeyValueObservingOptions options;
        void* context;
        bool alive = true;
        std::vector<QVariant> pendingOld;
        // For a path of several parts: the forwarder attached to the object
        // under the first part.
        std::unique_ptr<PathForwarder> forwarder;
        NSObject* sub = nullptr;
    };
    struct Binding {
        std::unique_ptr<BindingLink> link;
        NSObject* observable;
        std::string keyPath;
    };

    explicit Impl(NSObject* self) : self(self) {}

    NSObject* self;
    std::map<std::string, Key> keys;
    std::map<std::string, std::function<void(NSObject*)>> actions;
    std::vector<std::pair<std::string, std::function<bool(NSObject*)>>> outlets;
    std::vector<std::shared_ptr<Entry>> entries;
    // Objects this one observes, once per registration.
    std::multiset<NSObject*> observing;
    std::map<std::string, Binding> bindings;
    std::map<std::string, int> inSetter;
    bool destroying = false;

    bool InSetter(const std::string& key) const {
        auto it = inSetter.find(key);
        return it != inSetter.end() && it->second > 0;
    }

    static bool Observes(NSObject* observer, NSObject* object) {
        return observer->m_impl->observing.count(object) > 0;
    }

    // Keys whose change `key` is a change of, itself included.
    std::set<std::string> KeysAffectedBy(const std::string& key) {
        std::set<std::string> affected{key};
        bool grew = true;
        while (grew) {
            grew = false;
            for (const auto& entry : entries) {
                const std::string& first = entry->parts.front();
                if (affected.count(first) != 0) {
                    continue;
                }
                std::set<std::string> deps = self->keyPathsForValuesAffectingValueForKey(first);
                for (const auto& dep : deps) {
                    if (affected.count(dep) != 0) {
                        affected.insert(first);
                        grew = true;
                        break;
                    }
                }
            }
        }
        return affected;
    }

    void Attach(const std::shared_ptr<Entry>& entry) {
        if (entry->parts.size() < 2) {
            return;
        }
        NSObject* sub = NSObjectFromVariant(self->valueForKey(entry->parts.front()));
        entry->sub = sub;
        if (sub == nullptr) {
            return;
        }
        std::string rest = entry->keyPath.substr(entry->parts.front().size() + 1);
        if (!entry->forwarder) {
            std::weak_ptr<Entry> weak = entry;
            entry->forwarder =
                std::make_unique<PathForwarder>([this, weak](const NSKeyValueChange& c) {
                    auto e = weak.lock();
                    if (!e || !e->alive) {
                        return;
                    }
                    if (c.isPrior) {
                        Will(e);
                    } else {
                        Did(e, false);
                    }
                });
        }
        sub->addObserver(entry->forwarder.get(), rest,
                         NSKeyValueObservingOptionPrior | NSKeyValueObservingOptionNew, nullptr);
    }

    void Detach(const std::shared_ptr<Entry>& entry) {
        if (entry->forwarder && entry->sub != nullptr &&
            Observes(entry->forwarder.get(), entry->sub)) {
            std::string rest = entry->keyPath.substr(entry->parts.front().size() + 1);
            entry->sub->removeObserver(entry->forwarder.get(), rest);
        }
        entry->sub = nullptr;
    }

    void Will(const std::shared_ptr<Entry>& entry) {
        entry->pendingOld.push_back(self->valueForKeyPath(entry->keyPath));
        if ((entry->options & NSKeyValueObservingOptionPrior) != 0) {
            NSKeyValueChange change;
            change.isPrior = true;
            if ((entry->options & NSKeyValueObservingOptionOld) != 0) {
                change.oldValue = entry->pendingOld.back();
            }
            entry->observer->observeValueForKeyPath(entry->keyPath, self, change, entry->context);
        }
    }

    void Did(const std::shared_ptr<Entry>& entry, bool reattach) {
        QVariant old;
        if (!entry->pendingOld.empty()) {
            old = entry->pendingOld.back();
            entry->pendingOld.pop_back();
        }
        if (reattach) {
            Detach(entry);
            Attach(entry);
        }
        NSKeyValueChange change;
        if ((entry->options & NSKeyValueObservingOptionNew) != 0) {
            change.newValue = self->valueForKeyPath(entry->keyPath);
        }
        if ((entry->options & NSKeyValueObservingOptionOld) != 0) {
            change.oldValue = old;
        }
        entry->observer->observeValueForKeyPath(entry->keyPath, self, change, entry->context);
    }

    void Drop(const std::shared_ptr<Entry>& entry) {
        entry->alive = false;
        Detach(entry);
        entry->forwarder.reset();
        auto& set = entry->observer->m_impl->observing;
        auto it = set.find(self);
        if (it != set.end()) {
            set.erase(it);
        }
    }
};

NSObject::NSObject() : m_impl(std::make_unique<Impl>(this)) {}

NSObject::~NSObject() {
    m_impl->destroying = true;
    m_impl->bindings.clear();
    // Stop observing others.
    while (!m_impl->observing.empty()) {
        NSObject* object = *m_impl->observing.begin();
        auto& entries = object->m_impl->entries;
        bool found = false;
        for (size_t i = 0; i < entries.size(); ++i) {
            if (entries[i]->observer == this) {
                auto entry = entries[i];
                entries.erase(entries.begin() + static_cast<long>(i));
                object->m_impl->Drop(entry);
                found = true;
                break;
            }
        }
        if (!found) {
            m_impl->observing.erase(m_impl->observing.begin());
        }
    }
    // Tell our observers we are gone.
    auto entries = std::move(m_impl->entries);
    m_impl->entries.clear();
    for (auto& entry : entries) {
        m_impl->Drop(entry);
    }
}

std::string NSObject::className() const {
    const char* mangled = typeid(*this).name();
    int status = 0;
    char* demangled = abi::__cxa_demangle(mangled, nullptr, nullptr, &status);
    std::string name = (status == 0 && demangled != nullptr) ? demangled : mangled;
    std::free(demangled);
    // Drop namespaces; template arguments are not expected here.
    size_t colon = name.rfind("::");
    if (colon != std::string::npos) {
        name = name.substr(colon + 2);
    }
    return name;
}

QVariant NSObject::valueForKey(const std::string& key) {
    auto it = m_impl->keys.find(key);
    if (it == m_impl->keys.end() || !it->second.getter) {
        return {};
    }
    return it->second.getter();
}

bool NSObject::setValueForKey(const QVariant& value, const std::string& key) {
    auto it = m_impl->keys.find(key);
    if (it == m_impl->keys.end() || !it->second.setter) {
        return false;
    }
    Setter setter = it->second.setter;
    // A setter that tells observers itself is not told twice: the
    // notifications inside it are the outer pair's.
    willChangeValueForKey(key);
    ++m_impl->inSetter[key];
    setter(value);
    --m_impl->inSetter[key];
    didChangeValueForKey(key);
    return true;
}

QVariant NSObject::valueForKeyPath(const std::string& keyPath) {
    std::vector<std::string> parts = SplitKeyPath(keyPath);
    NSObject* object = this;
    for (size_t i = 0; i + 1 < parts.size(); ++i) {
        object = NSObjectFromVariant(object->valueForKey(parts[i]));
        if (object == nullptr) {
            return {};
        }
    }
    return object->valueForKey(parts.back());
}

bool NSObject::setValueForKeyPath(const QVariant& value, const std::string& keyPath) {
    std::vector<std::string> parts = SplitKeyPath(keyPath);
    NSObject* object = this;
    for (size_t i = 0; i + 1 < parts.size(); ++i) {
        object = NSObjectFromVariant(object->valueForKey(parts[i]));
        if (object == nullptr) {
            return false;
        }
    }
    return object->setValueForKey(value, parts.back());
}

bool NSObject::hasKey(const std::string& key) const {
    return m_impl->keys.count(key) != 0;
}

void NSObject::addObserver(NSObject* observer, const std::string& keyPath,
                           NSKeyValueObservingOptions options, void* context) {
    if (observer == nullptr || keyPath.empty() || m_impl->destroying) {
        return;
    }
    auto entry = std::make_shared<Impl::Entry>();
    entry->observer = observer;
    entry->keyPath = keyPath;
    entry->parts = SplitKeyPath(keyPath);
    entry->options = options;
    entry->context = context;
    m_impl->entries.push_back(entry);
    observer->m_impl->observing.insert(this);
    m_impl->Attach(entry);
    if ((options & NSKeyValueObservingOptionInitial) != 0) {
        NSKeyValueChange change;
        if ((options & NSKeyValueObservingOptionNew) != 0) {
            change.newValue = valueForKeyPath(keyPath);
        }
        observer->observeValueForKeyPath(keyPath, this, change, context);
    }
}

void NSObject::removeObserver(NSObject* observer, const std::string& keyPath, void* context) {
    auto& entries = m_impl->entries;
    for (size_t i = entries.size(); i-- > 0;) {
        auto& e = entries[i];
        if (e->observer == observer && e->keyPath == keyPath &&
            (context == nullptr || e->context == context)) {
            auto entry = e;
            entries.erase(entries.begin() + static_cast<long>(i));
            m_impl->Drop(entry);
            return;
        }
    }
}

void NSObject::observeValueForKeyPath(const std::string&, NSObject*, const NSKeyValueChange&,
                                      void*) {}

void NSObject::willChangeValueForKey(const std::string& key) {
    if (m_impl->entries.empty() || m_impl->InSetter(key)) {
        return;
    }
    std::set<std::string> affected = m_impl->KeysAffectedBy(key);
    auto snapshot = m_impl->entries;
    for (auto& entry : snapshot) {
        if (entry->alive && affected.count(entry->parts.front()) != 0) {
            m_impl->Will(entry);
        }
    }
}

void NSObject::didChangeValueForKey(const std::string& key) {
    if (m_impl->entries.empty() || m_impl->InSetter(key)) {
        return;
    }
    std::set<std::string> affected = m_impl->KeysAffectedBy(key);
    auto snapshot = m_impl->entries;
    for (auto& entry : snapshot) {
        // An observer added between will and did has no old value to pair
        // with; it is told all the same.
        if (entry->alive && affected.count(entry->parts.front()) != 0) {
            m_impl->Did(entry, true);
        }
    }
}

void NSObject::changeValueForKey(const std::string& key, const std::function<void()>& store) {
    willChangeValueForKey(key);
    store();
    didChangeValueForKey(key);
}

std::set<std::string> NSObject::keyPathsForValuesAffectingValueForKey(const std::string&) {
    return {};
}

void NSObject::bind(const std::string& binding, NSObject* observable, const std::string& keyPath) {
    unbind(binding);
    if (observable == nullptr) {
        return;
    }
    Impl::Binding b;
    b.link = std::make_unique<BindingLink>(this, binding);
    b.observable = observable;
    b.keyPath = keyPath;
    BindingLink* link = b.link.get();
    m_impl->bindings[binding] = std::move(b);
    observable->addObserver(
        link, keyPath, NSKeyValueObservingOptionInitial | NSKeyValueObservingOptionNew, nullptr);
}

void NSObject::unbind(const std::string& binding) {
    auto it = m_impl->bindings.find(binding);
    if (it == m_impl->bindings.end()) {
        return;
    }
    Impl::Binding b = std::move(it->second);
    m_impl->bindings.erase(it);
    // The link's destruction ends its observation, if the observable lives.
}

bool NSObject::isBound(const std::string& binding) const {
    return boundObject(binding) != nullptr;
}

NSObject* NSObject::boundObject(const std::string& binding, std::string* keyPath) const {
    auto it = m_impl->bindings.find(binding);
    if (it == m_impl->bindings.end() ||
        !Impl::Observes(it->second.link.get(), it->second.observable)) {
        return nullptr;
    }
    if (keyPath != nullptr) {
        *keyPath = it->second.keyPath;
    }
    return it->second.observable;
}

void NSObject::reverseBoundValue(const std::string& binding, const QVariant& value) {
    auto it = m_impl->bindings.find(binding);
    if (it == m_impl->bindings.end() ||
        !Impl::Observes(it->second.link.get(), it->second.observable)) {
        return;
    }
    BindingLink* link = it->second.link.get();
    link->m_pushing = true;
    it->second.observable->setValueForKeyPath(value, it->second.keyPath);
    link->m_pushing = false;
}

bool NSObject::respondsToSelector(const std::string& selector) const {
    return m_impl->actions.count(selector) != 0;
}

bool NSObject::performSelector(const std::string& selector, NSObject* sender) {
    auto it = m_impl->actions.find(selector);
    if (it == m_impl->actions.end()) {
        return false;
    }
    auto action = it->second;  // the action may redefine itself
    action(sender);
    return true;
}

bool NSObject::setOutlet(const std::string& name, NSObject* object) {
    for (auto& [outlet, setter] : m_impl->outlets) {
        if (outlet == name) {
            return setter(object);
        }
    }
    return false;
}

std::vector<std::string> NSObject::outletNames() const {
    std::vector<std::string> names;
    for (const auto& outlet : m_impl->outlets) {
        names.push_back(outlet.first);
    }
    return names;
}

void NSObject::defineKey(const std::string& key, Getter getter, Setter setter) {
    m_impl->keys[key] = Impl::Key{std::move(getter), std::move(setter)};
}

void NSObject::defineAction(const std::string& selector,
                            std::function<void(NSObject* sender)> action) {
    m_impl->actions[selector] = std::move(action);
}

void NSObject::defineOutlet(const std::string& name, std::function<bool(NSObject*)> setter) {
    for (auto& outlet : m_impl->outlets) {
        if (outlet.first == name) {
            outlet.second = std::move(setter);
            return;
        }
    }
    m_impl->outlets.emplace_back(name, std::move(setter));
}

}  // namespace plat
