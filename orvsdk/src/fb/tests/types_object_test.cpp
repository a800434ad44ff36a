// The object model: counts, interface maps, holders.
#include <gtest/gtest.h>

#include "fb/fb_types.h"

namespace {

using namespace FB;

// Identifiers made up for these tests; they only have to differ from each other and from the real
// ones.
inline constexpr UUID IID_ITestA =
    MakeUUID(0x11111111, 0x2222, 0x3333, 0x44, 0x44, 0x55, 0x55, 0x55, 0x55, 0x55, 0x55);
inline constexpr UUID IID_ITestB =
    MakeUUID(0x66666666, 0x7777, 0x8888, 0x99, 0x99, 0xAA, 0xAA, 0xAA, 0xAA, 0xAA, 0xAA);

class ITestA : public IBaseInterface {
public:
    virtual int Which() = 0;
};
class ITestB : public IBaseInterface {
public:
    virtual int Value() = 0;
};

// Counts destructor runs, the only way to see an object's end from outside. It is shared by the
// tests, so each one that reads it sets it to 0 first.
int g_destroyed = 0;

// Implements two unrelated interfaces, so a query from one to the other has to move the pointer to
// a different base. Interfaces missing from the map, such as IFile, must be refused.
class CTest : public CFBBaseObject, public ITestA, public ITestB {
public:
    FB_BEGIN_INTERFACE_MAP(CTest)
    FB_INTERFACE_ENTRY(ITestA)
    FB_INTERFACE_ENTRY(ITestB)
    FB_END_INTERFACE_MAP()

    explicit CTest(int value = 7) : m_value(value) {}
    ~CTest() override { ++g_destroyed; }
    int Which() override { return 1; }
    int Value() override { return m_value; }

private:
    int m_value;
};

TEST(TypesObject, IdentifiersAreTheTableValues) {
    EXPECT_EQ(UUIDToText(IID_IInterfaceBase), "96238B54-04FF-4B8D-81A7-C17D754C47E4");
    EXPECT_EQ(UUIDToText(IID_IFile), "C834FF66-0460-4168-816E-06C90844C6E8");
    EXPECT_EQ(UUIDToText(IID_IDirectory), "2CD2EA93-9FA8-4274-ACC6-EC506172CB00");
    EXPECT_EQ(UUIDToText(IID_ICancel), "BBBB15B4-624A-4CEC-8468-6C75AC038928");
    // The first three fields are stored little-endian.
    EXPECT_EQ(IID_IInterfaceBase.bytes[0], 0x54);
    // The text begins 96238B54-04FF, so byte 0 is 54, byte 3 is 96 and byte 4 is FF. The last
    // eight bytes keep the order of the text, which puts 81 at byte 8.
    EXPECT_EQ(IID_IInterfaceBase.bytes[3], 0x96);
    EXPECT_EQ(IID_IInterfaceBase.bytes[4], 0xFF);
    EXPECT_EQ(IID_IInterfaceBase.bytes[8], 0x81);
    // Two equal identifiers would make QueryInterface answer with the wrong interface. A new
    // identifier is only checked once it is added to this list.
    const UUID* all[] = {&IID_IInterfaceBase,
                         &IID_IBaseInterface,
                         &IID_IPropertyBag,
                         &IID_ISerial,
                         &IID_IMetaInfoParser,
                         &IID_IProgressSink,
                         &IID_IFileBackupEngine,
                         &IID_IFileBackup,
                         &IID_IInternalFileBackup,
                         &IID_IStorage,
                         &IID_IVolumeInfoCache,
                         &IID_IBackupStorage,
                         &IID_IFileSystemEnum,
                         &IID_IFileSystemObject,
                         &IID_IFile,
                         &IID_IDirectory,
                         &IID_IErrorInfo,
                         &IID_ILogEnum,
                         &IID_IFIMap,
                         &IID_ICancel};
    for (size_t i = 0; i < std::size(all); ++i) {
        // Starting at i + 1 compares each pair once and never an entry with itself; 20 entries
        // give 190 pairs.
        for (size_t j = i + 1; j < std::size(all); ++j) {
            EXPECT_NE(*all[i], *all[j]) << i << " " << j;
        }
    }
}

TEST(TypesObject, QueryInterfaceAndCounts) {
    g_destroyed = 0;
    ITestA* a = nullptr;
    // The 42 is passed on to the constructor. The new object comes back with one reference, which
    // belongs to a.
    ASSERT_EQ(CreateInstance<CTest>(IID_ITestA, reinterpret_cast<void**>(&a), 42), 0u);
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(a->Which(), 1);

    // The base identifier gives the object itself, with one more reference.
    void* base = nullptr;
    ASSERT_EQ(a->QueryInterface(IID_IInterfaceBase, &base), 0u);
    // CTest contains IBaseInterface more than once, so a direct cast down from it would be
    // ambiguous. The way through CFBBaseObject names the base that the identifier stands for.
    CTest* object =
        static_cast<CTest*>(static_cast<CFBBaseObject*>(static_cast<IBaseInterface*>(base)));
    EXPECT_EQ(object->RefCount(), 2u);

    // A call through another interface reaches the same object.
    ITestB* b = nullptr;
    ASSERT_EQ(a->QueryInterface(IID_ITestB, reinterpret_cast<void**>(&b)), 0u);
    EXPECT_EQ(b->Value(), 42);
    EXPECT_EQ(object->RefCount(), 3u);
    // Same object, different addresses: each interface is its own base subobject, so these
    // pointers can't be compared to test identity.
    EXPECT_NE(static_cast<void*>(b), static_cast<void*>(a));

    // Unknown and second-base identifiers are refused and clear the out-pointer.
    void* none = reinterpret_cast<void*>(1);
    // The out-pointer was set to a non-null value first, so the null seen afterwards must come
    // from the failed call.
    EXPECT_EQ(a->QueryInterface(IID_IBaseInterface, &none), api::kFbNotSupported);
    EXPECT_EQ(none, nullptr);
    none = reinterpret_cast<void*>(1);
    EXPECT_EQ(b->QueryInterface(IID_IFile, &none), api::kFbNotSupported);
    EXPECT_EQ(none, nullptr);
    EXPECT_EQ(a->QueryInterface(IID_ITestB, nullptr), api::kFbInvalidPointer);
    // Still a, base and b: none of the failed queries kept a reference.
    EXPECT_EQ(object->RefCount(), 3u);

    // Release is true exactly on the call that brings the count to 0.
    EXPECT_FALSE(static_cast<IBaseInterface*>(base)->Release());
    EXPECT_FALSE(b->Release());
    EXPECT_EQ(g_destroyed, 0);
    // The third and last reference. The call destroys the object, so a, b, base and object all
    // dangle from here on.
    EXPECT_TRUE(a->Release());
    EXPECT_EQ(g_destroyed, 1);
}

TEST(TypesObject, SmartPointerHoldsOneReference) {
    g_destroyed = 0;
    {
        CSmartPtr<ITestA> a;
        ASSERT_EQ(CreateInstance<CTest>(IID_ITestA, a.OutVoid()), 0u);
        CSmartPtr<ITestB> b;
        // The query adds a reference for b, making two.
        ASSERT_EQ(b.QueryFrom(a.get(), IID_ITestB), 0u);
        EXPECT_EQ(b->Value(), 7);
        CSmartPtr<ITestB> c = b;  // copy adds one
        // The copy into c made three; the move takes over c's reference and the count stays at
        // three.
        CSmartPtr<ITestB> d = std::move(c);
        EXPECT_FALSE(c);
        // Move assignment hands the reference over; onto itself it keeps it.
        CSmartPtr<ITestB> m;
        m = std::move(d);
        EXPECT_FALSE(d);
        EXPECT_EQ(m->Value(), 7);
        CSmartPtr<ITestB>& same = m;
        // The alias makes source and target one holder. An assignment that released its target
        // first and then took from the source would lose the reference here.
        m = std::move(same);
        EXPECT_EQ(m->Value(), 7);
        d = std::move(m);
        ITestA* out = nullptr;
        // CopyTo adds a reference for the raw pointer, the fourth, which the caller must release;
        // the Release below brings the count back to three and so returns false.
        ASSERT_EQ(a.CopyTo(&out), 0u);
        EXPECT_FALSE(out->Release());
        b = nullptr;
        // After b and d let go, only a still holds the object.
        d.Reset();
        EXPECT_EQ(g_destroyed, 0);
        // Reassigning releases the old object.
        a = nullptr;
        EXPECT_EQ(g_destroyed, 1);
        CSmartPtr<ITestB> e;
        // A bare nullptr carries no type to deduce from, so the template argument is written out.
        EXPECT_EQ(e.QueryFrom<ITestA>(nullptr, IID_ITestB), api::kFbInvalidPointer);
        EXPECT_EQ(e.CopyTo(nullptr), api::kFbInvalidPointer);
    }
    // Still 1: the holders were already empty when the block ended, so their destructors released
    // nothing twice.
    EXPECT_EQ(g_destroyed, 1);
    // A failing factory leaves nothing behind.
    void* out = reinterpret_cast<void*>(1);
    // The object is constructed before its map is asked, so refusing IID_IFile also has to destroy
    // it; that is the second count in g_destroyed.
    EXPECT_EQ(CreateInstance<CTest>(IID_IFile, &out), api::kFbNotSupported);
    EXPECT_EQ(out, nullptr);
    EXPECT_EQ(g_destroyed, 2);
    EXPECT_EQ(CreateInstance<CTest>(IID_ITestA, nullptr), api::kFbInvalidPointer);
}

}  // namespace
