// The root object: key-value coding, key-value observation and bindings,
// and actions by selector name.
//
// Values travel as QVariant: bools, numbers, strings (QString), NSColor, and
// objects as NSObject* (QVariant::fromValue<plat::NSObject*>). A class makes a
// key reachable by defining it with a getter and, for a writable key, a
// setter; setValueForKey wraps the setter in will/did-change, so observers
// are told of every write made by key. A typed setter that stores without
// going through setValueForKey calls willChangeValueForKey and
// didChangeValueForKey itself (or changeValueForKey).
//
// Observation: an observer is told of changes of a key path ("a.b" follows
// the object under "a"; a new object under "a" re-attaches to it). A key's
// dependent keys come from keyPathsForValuesAffectingValueForKey: a change
// of any of them is a change of the key. Observers are told in the order they
// registered. Either side's destruction ends its observations, so neither
// is ever called after it is gone.
//
// Ownership is plain C++: the library never deletes an object it is handed
// unless a comment says it takes it. Main thread only.
#pragma once

#include <QMetaType>
#include <QVariant>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

namespace plat {

class NSObject;

using NSKeyValueObservingOptions = unsigned;
inline constexpr NSKeyValueObservingOptions NSKeyValueObservingOptionNew = 0x01;
inline constexpr NSKeyValueObservingOptions NSKeyValueObservingOptionOld = 0x02;
inline constexpr NSKeyValueObservingOptions NSKeyValueObservingOptionInitial = 0x04;
inline constexpr NSKeyValueObservingOptions NSKeyValueObservingOptionPrior = 0x08;

enum class NSKeyValueChangeKind { setting = 1 };

// The change dictionary: the new and old values are there only when the
// options asked for them (newValue is invalid otherwise). A prior
// notification (option Prior) has isPrior true and no new value.
struct NSKeyValueChange {
    NSKeyValueChangeKind kind = NSKeyValueChangeKind::setting;
    QVariant newValue;
    QVariant oldValue;
    bool isPrior = false;
};

// Binding names and options.
inline constexpr const char* NSValueBinding = "value";
inline constexpr const char* NSEnabledBinding = "enabled";
inline constexpr const char* NSHiddenBinding = "hidden";
inline constexpr const char* NSTextColorBinding = "textColor";

class NSObject {
public:
    NSObject();
    virtual ~NSObject();
    NSObject(const NSObject&) = delete;
    NSObject& operator=(const NSObject&) = delete;

    // The class's own name without namespace ("GenericSheet").
    std::string className() const;

    // Key-value coding. An unknown key reads as an invalid QVariant and
    // writing it does nothing (and answers false).
    virtual QVariant valueForKey(const std::string& key);
    virtual bool setValueForKey(const QVariant& value, const std::string& key);
    QVariant valueForKeyPath(const std::string& keyPath);
    bool setValueForKeyPath(const QVariant& value, const std::string& keyPath);
    bool hasKey(const std::string& key) const;

    // Key-value observation. The same (observer, key path, context) may be
    // added more than once; each addition is one registration, and
    // removeObserver takes off the newest matching one. A null context
    // given to removeObserver matches any context.
    void addObserver(NSObject* observer, const std::string& keyPath,
                     NSKeyValueObservingOptions options, void* context);
    void removeObserver(NSObject* observer, const std::string& keyPath, void* context = nullptr);
    virtual void observeValueForKeyPath(const std::string& keyPath, NSObject* object,
                                        const NSKeyValueChange& change, void* context);
    void willChangeValueForKey(const std::string& key);
    void didChangeValueForKey(const std::string& key);
    // will-change, `store`, did-change.
    void changeValueForKey(const std::string& key, const std::function<void()>& store);
    // The keys whose change is a change of `key` (AppKit's
    // keyPathsForValuesAffecting<Key>); key paths of one component only.
    virtual std::set<std::string> keyPathsForValuesAffectingValueForKey(const std::string& key);

    // Bindings: the binding (a key of this object, "value" by default)
    // follows `keyPath` of `observable` from now on (set at once), and a
    // control's own edits go back through reverseBoundValue. Binding again
    // replaces the earlier binding of that name. unbind ends it; so does
    // either side's destruction.
    void bind(const std::string& binding, NSObject* observable, const std::string& keyPath);
    void unbind(const std::string& binding);
    bool isBound(const std::string& binding) const;
    // The bound object and key path of a binding, or null.
    NSObject* boundObject(const std::string& binding, std::string* keyPath = nullptr) const;

    // Actions by selector name ("continuePressed:"): the sender is the
    // control (or null).
    bool respondsToSelector(const std::string& selector) const;
    // False when the object has no such action.
    bool performSelector(const std::string& selector, NSObject* sender);

    // Called by the layout loader once every object of the layout is made
    // and connected (on the views and on the owner).
    virtual void awakeFromNib() {}

    // Outlets, filled by the layout loader by object name. False when the
    // object has no outlet of that name (or the object is not of its type).
    bool setOutlet(const std::string& name, NSObject* object);
    std::vector<std::string> outletNames() const;

protected:
    using Getter = std::function<QVariant()>;
    using Setter = std::function<void(const QVariant&)>;
    // A null setter makes a read-only key.
    void defineKey(const std::string& key, Getter getter, Setter setter = nullptr);
    void defineAction(const std::string& selector, std::function<void(NSObject* sender)> action);
    // The setter answers false for an object of the wrong type.
    void defineOutlet(const std::string& name, std::function<bool(NSObject*)> setter);
    template <class T>
    void defineOutlet(const std::string& name, T** slot) {
        defineOutlet(name, [slot](NSObject* object) {
            T* typed = dynamic_cast<T*>(object);
            if (object != nullptr && typed == nullptr) {
                return false;
            }
            *slot = typed;
            return true;
        });
    }
    // A control calls this when the user changes a bound value: the value is
    // written to the bound object's key path (not back into this object).
    void reverseBoundValue(const std::string& binding, const QVariant& value);

private:
    struct Impl;
    friend struct Impl;
    std::unique_ptr<Impl> m_impl;
};

}  // namespace plat

Q_DECLARE_METATYPE(plat::NSObject*)

namespace plat {

// Objects inside values, always as NSObject* so that key paths can follow
// them.
inline QVariant NSObjectToVariant(NSObject* object) {
    return QVariant::fromValue(object);
}
inline NSObject* NSObjectFromVariant(const QVariant& value) {
    return value.canConvert<NSObject*>() ? value.value<NSObject*>() : nullptr;
}

}  // namespace plat
