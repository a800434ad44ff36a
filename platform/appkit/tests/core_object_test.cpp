// Key-value coding, observation and bindings of NSObject.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "appkit/ns_object.h"

namespace plat {
namespace {

// A model with plain keys, a dependent key and an object-valued key.
class Person : public NSObject {
public:
    // The getters and setters work on the fields directly and notify nobody. Reporting a change is
    // left to setValueForKey or changeValueForKey, so a bare assignment to a field goes unseen by
    // observers.
    Person() {
        defineKey(
            "first", [this] { return QVariant(m_first); },
            [this](const QVariant& v) { m_first = v.toString(); });
        defineKey(
            "last", [this] { return QVariant(m_last); },
            [this](const QVariant& v) { m_last = v.toString(); });
        // Defined without a setter, which makes the key read-only: a write through setValueForKey
        // returns false.
        defineKey("full", [this] { return QVariant(m_first + " " + m_last); });
        // The friend is a plain pointer that is not owned. Whoever destroys the friend has to
        // clear or replace it here.
        defineKey(
            "friend", [this] { return NSObjectToVariant(m_friend); },
            [this](const QVariant& v) { m_friend = NSObjectFromVariant(v); });
        // Reads full through its key instead of the fields, which makes a chain of two levels:
        // label depends on full, and full on first and last.
        defineKey("label",
                  [this] { return QVariant(QString("[") + valueForKey("full").toString() + "]"); });
    }
    // Names only the direct sources of a key. For label that is full alone, and the step from full
    // to first and last is found by asking again.
    std::set<std::string> keyPathsForValuesAffectingValueForKey(const std::string& key) override {
        if (key == "full") {
            return {"first", "last"};
        }
        if (key == "label") {
            return {"full"};
        }
        return {};
    }
    // A typed setter that stores directly and tells observers itself.
    void setFirstDirect(const QString& first) {
        // The assignment is passed in as a function so that the old value can be read before it
        // runs and the new one after. This matters most for computed keys such as full, whose old
        // value is gone once the field is written.
        changeValueForKey("first", [&] { m_first = first; });
    }

    QString m_first = "Ada";
    QString m_last = "Byron";
    NSObject* m_friend = nullptr;
};

// A copy of one notification, kept so that the test can inspect it after the call has returned.
struct Seen {
    std::string keyPath;
    QVariant newValue;
    QVariant oldValue;
    bool prior;
    void* context;
};

// Stores its notifications in order of arrival, so the tests can check counts, order and contents
// afterwards.
class Recorder : public NSObject {
public:
    void observeValueForKeyPath(const std::string& keyPath, NSObject*, const NSKeyValueChange& c,
                                void* context) override {
        seen.push_back({keyPath, c.newValue, c.oldValue, c.isPrior, context});
    }
    std::vector<Seen> seen;
};

// With Prior there are two notifications for one write, one before and one after the change.
// Initial adds one at registration. New and Old decide only which values are filled in.
TEST(ObjectObservation, OptionsDecideWhatTheChangeCarries) {
    struct Case {
        const char* name;
        NSKeyValueObservingOptions options;
        size_t atOnce;     // notifications at registration
        size_t perChange;  // notifications per write
        bool hasNew;
        bool hasOld;
    };
    const Case cases[] = {
        {"none", 0, 0, 1, false, false},
        {"new", NSKeyValueObservingOptionNew, 0, 1, true, false},
        {"old", NSKeyValueObservingOptionOld, 0, 1, false, true},
        {"initial+new", NSKeyValueObservingOptionInitial | NSKeyValueObservingOptionNew, 1, 1, true,
         false},
        {"prior+old", NSKeyValueObservingOptionPrior | NSKeyValueObservingOptionOld, 0, 2, false,
         true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Person p;
        Recorder r;
        // Only the address matters: it is the context handed back with each notification and the
        // one named again at removal.
        int ctx = 0;
        p.addObserver(&r, "first", c.options, &ctx);
        ASSERT_EQ(r.seen.size(), c.atOnce);
        if (c.atOnce == 1) {
            EXPECT_EQ(r.seen[0].newValue.toString(), "Ada");
        }
        ASSERT_TRUE(p.setValueForKey(QString("Grace"), "first"));
        ASSERT_EQ(r.seen.size(), c.atOnce + c.perChange);
        // The last entry is the one sent after the change, whether or not a prior one came before
        // it.
        const Seen& last = r.seen.back();
        EXPECT_FALSE(last.prior);
        EXPECT_EQ(last.context, &ctx);
        // A value that was not asked for arrives as an invalid QVariant, which is how an observer
        // tells it from a real one.
        EXPECT_EQ(last.newValue.isValid(), c.hasNew);
        if (c.hasNew) {
            EXPECT_EQ(last.newValue.toString(), "Grace");
        }
        EXPECT_EQ(last.oldValue.isValid(), c.hasOld);
        if (c.hasOld) {
            EXPECT_EQ(last.oldValue.toString(), "Ada");
        }
        if (c.perChange == 2) {
            // Entries below atOnce come from the registration, so this index is the first one
            // caused by the write. For prior+old that is entry 0, with entry 1 following after the
            // change.
            EXPECT_TRUE(r.seen[c.atOnce].prior);
            EXPECT_EQ(r.seen[c.atOnce].oldValue.toString(), "Ada");
        }
        // After removal a further write must leave the count where it was.
        p.removeObserver(&r, "first", &ctx);
        p.setValueForKey(QString("Hedy"), "first");
        EXPECT_EQ(r.seen.size(), c.atOnce + c.perChange);
    }
}

TEST(ObjectObservation, DependentKeysFollowTheirSources) {
    Person p;
    Recorder r;
    p.addObserver(&r, "full", NSKeyValueObservingOptionNew | NSKeyValueObservingOptionOld, nullptr);
    p.addObserver(&r, "label", NSKeyValueObservingOptionNew, nullptr);
    // One write to first reaches both observed keys, although neither of them was written: full
    // directly, and label by way of full.
    p.setFirstDirect("Grace");
    ASSERT_EQ(r.seen.size(), 2u);
    EXPECT_EQ(r.seen[0].keyPath, "full");
    EXPECT_EQ(r.seen[0].oldValue.toString(), "Ada Byron");
    EXPECT_EQ(r.seen[0].newValue.toString(), "Grace Byron");
    // Dependence carries through a key that itself depends on others.
    EXPECT_EQ(r.seen[1].keyPath, "label");
    EXPECT_EQ(r.seen[1].newValue.toString(), "[Grace Byron]");
    // A write of an unrelated key tells nobody.
    p.setValueForKey(NSObjectToVariant(nullptr), "friend");
    EXPECT_EQ(r.seen.size(), 2u);
}

TEST(ObjectObservation, KeyPathsFollowTheObjectUnderTheirFirstKey) {
    Person root;
    // Held by pointer so that it can be destroyed in the middle of the test, while it is being
    // followed.
    auto a = std::make_unique<Person>();
    Person b;
    a->m_first = "A";
    b.m_first = "B";
    // A direct assignment is enough here, because nobody observes root yet.
    root.m_friend = a.get();
    Recorder r;
    root.addObserver(&r, "friend.first",
                     NSKeyValueObservingOptionNew | NSKeyValueObservingOptionOld, nullptr);
    a->setValueForKey(QString("A2"), "first");
    ASSERT_EQ(r.seen.size(), 1u);
    EXPECT_EQ(r.seen[0].oldValue.toString(), "A");
    EXPECT_EQ(r.seen[0].newValue.toString(), "A2");
    // Replacing the friend re-attaches: the old one is no longer followed.
    root.setValueForKey(NSObjectToVariant(&b), "friend");
    // Replacing the friend counts as a change of friend.first, from the old friend's A2 to the new
    // friend's B, even though neither name was written.
    ASSERT_EQ(r.seen.size(), 2u);
    EXPECT_EQ(r.seen[1].oldValue.toString(), "A2");
    EXPECT_EQ(r.seen[1].newValue.toString(), "B");
    a->setValueForKey(QString("A3"), "first");
    EXPECT_EQ(r.seen.size(), 2u);
    b.setValueForKey(QString("B2"), "first");
    EXPECT_EQ(r.seen.size(), 3u);
    EXPECT_EQ(root.valueForKeyPath("friend.first").toString(), "B2");
    EXPECT_TRUE(root.setValueForKeyPath(QString("B3"), "friend.first"));
    EXPECT_EQ(b.m_first, "B3");
    // A sub-object destroyed while followed is simply dropped.
    root.setValueForKey(NSObjectToVariant(a.get()), "friend");
    a.reset();
    // The pointer still holds the address of the destroyed friend. It is cleared before the
    // removal so that nothing walks the path through freed memory.
    root.m_friend = nullptr;
    root.removeObserver(&r, "friend.first");
}

// Destroys first an observer and then the observed object, without removing any registration by
// hand.
TEST(ObjectObservation, ObserversInRegistrationOrderAndRemovedWithEitherSide) {
    auto p = std::make_unique<Person>();
    std::vector<std::string> order;
    class Named : public NSObject {
    public:
        Named(std::vector<std::string>* order, std::string name) : m_order(order), m_name(name) {}
        void observeValueForKeyPath(const std::string&, NSObject*, const NSKeyValueChange&,
                                    void*) override {
            m_order->push_back(m_name);
        }
        std::vector<std::string>* m_order;
        std::string m_name;
    };
    // On the heap so that it can go away while still registered.
    auto one = std::make_unique<Named>(&order, "one");
    Named two(&order, "two");
    Named three(&order, "three");
    p->addObserver(one.get(), "last", 0, nullptr);
    p->addObserver(&two, "last", 0, nullptr);
    p->addObserver(&three, "last", 0, nullptr);
    p->setValueForKey(QString("X"), "last");
    EXPECT_EQ(order, (std::vector<std::string>{"one", "two", "three"}));
    // An observer gone is never called; the observed object going first
    // leaves the observers unharmed.
    one.reset();
    order.clear();
    p->setValueForKey(QString("Y"), "last");
    EXPECT_EQ(order, (std::vector<std::string>{"two", "three"}));
    p.reset();
    // Removing from nothing and unknown keys are harmless.
    Person q;
    // This object never had observers, so there is no registration to find.
    q.removeObserver(&two, "last");
    EXPECT_FALSE(q.setValueForKey(1, "nosuchkey"));
    EXPECT_FALSE(q.valueForKey("nosuchkey").isValid());
    EXPECT_FALSE(q.setValueForKey(QString("x"), "full"));  // read-only
}

// The key's setter announces the change, and so does setValueForKey around it. The two nested
// announcements must come out as one.
TEST(ObjectObservation, ASetterThatNotifiesItselfIsToldOnce) {
    // A key whose setter is the typed setter with its own will/did-change.
    class Model : public NSObject {
    public:
        Model() {
            defineKey(
                "title", [this] { return QVariant(m_title); },
                [this](const QVariant& v) { setTitle(v.toString()); });
        }
        void setTitle(const QString& title) {
            changeValueForKey("title", [&] { m_title = title; });
        }
        QString m_title = "a";
    };
    Model m;
    Recorder r;
    m.addObserver(&r, "title",
                  NSKeyValueObservingOptionNew | NSKeyValueObservingOptionOld |
                      NSKeyValueObservingOptionPrior,
                  nullptr);
    m.setValueForKey(QString("b"), "title");
    ASSERT_EQ(r.seen.size(), 2u);  // one prior, one after
    EXPECT_EQ(r.seen[1].oldValue.toString(), "a");
    EXPECT_EQ(r.seen[1].newValue.toString(), "b");
    // Called directly, the typed setter still notifies: one prior and one after, which brings the
    // total from 2 to 4.
    m.setTitle("c");
    EXPECT_EQ(r.seen.size(), 4u);
}

// The first observer removes itself during the notification. The second one, registered after it,
// must still be told of that same change and of the next.
TEST(ObjectObservation, RemovingItselfWhileBeingToldIsSafe) {
    Person p;
    class OneShot : public NSObject {
    public:
        explicit OneShot(Person* p) : m_p(p) {}
        void observeValueForKeyPath(const std::string& keyPath, NSObject*, const NSKeyValueChange&,
                                    void*) override {
            ++calls;
            m_p->removeObserver(this, keyPath);
        }
        Person* m_p;
        int calls = 0;
    };
    OneShot a(&p);
    Recorder after;
    p.addObserver(&a, "first", 0, nullptr);
    p.addObserver(&after, "first", 0, nullptr);
    p.setValueForKey(QString("1"), "first");
    p.setValueForKey(QString("2"), "first");
    // One call for the first observer, as it was gone by the second write, against two for the
    // other.
    EXPECT_EQ(a.calls, 1);
    EXPECT_EQ(after.seen.size(), 2u);
}

// Stands for a control with a bound value. The counter separates writes that arrive through the
// key from those the user makes.
class Field : public NSObject {
public:
    Field() {
        defineKey(
            "value", [this] { return value; },
            [this](const QVariant& v) {
                value = v;
                ++sets;
            });
    }
    // Stores the text directly, past the key's setter, and then passes it to the bound model. The
    // counter therefore rises only if the model's change comes back to this field.
    void userTyped(const QString& text) {
        value = text;
        reverseBoundValue("value", text);
    }
    QVariant value;
    int sets = 0;
};

TEST(ObjectBindings, FollowTheModelAndWriteBack) {
    Person model;
    Field field;
    field.bind("value", &model, "first");
    EXPECT_EQ(field.value.toString(), "Ada");  // set at once
    model.setValueForKey(QString("Grace"), "first");
    EXPECT_EQ(field.value.toString(), "Grace");
    // The count before typing. If the write-back echoed, the setter would run again and the count
    // would differ.
    int sets = field.sets;
    field.userTyped("Hedy");
    EXPECT_EQ(model.m_first, "Hedy");
    EXPECT_EQ(field.sets, sets);  // no echo back into the control
    std::string path;
    // Returns the model and writes the bound key path to the second argument.
    EXPECT_EQ(field.boundObject("value", &path), &model);
    EXPECT_EQ(path, "first");
    field.unbind("value");
    // Once unbound, the field keeps its last value, Hedy, while the model moves on.
    model.setValueForKey(QString("Lise"), "first");
    EXPECT_EQ(field.value.toString(), "Hedy");
    EXPECT_FALSE(field.isBound("value"));
}

TEST(ObjectBindings, EndWhenTheModelGoes) {
    auto model = std::make_unique<Person>();
    Field field;
    field.bind("value", model.get(), "first");
    model.reset();
    // The model's destruction ends the binding from the field's side too, without a call to
    // unbind.
    EXPECT_FALSE(field.isBound("value"));
    field.userTyped("nobody hears this");  // no write to a freed model
}

TEST(ObjectBasics, ClassNameActionsAndOutlets) {
    Person p;
    // The name comes without its namespaces, although the class lives in two.
    EXPECT_EQ(p.className(), "Person");
    class Owner : public NSObject {
    public:
        Owner() {
            defineAction("pressed:", [this](NSObject* sender) { last = sender; });
            defineOutlet("person", &person);
        }
        NSObject* last = nullptr;
        Person* person = nullptr;
    };
    Owner o;
    EXPECT_TRUE(o.respondsToSelector("pressed:"));
    EXPECT_FALSE(o.respondsToSelector("other:"));
    EXPECT_TRUE(o.performSelector("pressed:", &p));
    EXPECT_EQ(o.last, &p);
    EXPECT_FALSE(o.performSelector("other:", &p));
    EXPECT_TRUE(o.setOutlet("person", &p));
    EXPECT_EQ(o.person, &p);
    // The outlet is declared as a pointer to Person, so an object of another class is refused and
    // the earlier connection stays in place.
    Field wrongType;
    EXPECT_FALSE(o.setOutlet("person", &wrongType));
    EXPECT_EQ(o.person, &p);
    EXPECT_FALSE(o.setOutlet("nosuch", &p));
    EXPECT_EQ(o.outletNames(), (std::vector<std::string>{"person"}));
}

}  // namespace
}  // namespace plat
