// The file-level backup's shared types: the reference-counted object model,
// strings, dates and values.
#pragma once

#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "core/api/result_codes.h"

namespace FB {

// ---------------------------------------------------------------------------
// Identifiers

// 16 bytes in GUID layout: the first three fields little-endian.
struct UUID {
    uint8_t bytes[16];
};

constexpr UUID MakeUUID(uint32_t d1, uint16_t d2, uint16_t d3, uint8_t b0, uint8_t b1, uint8_t b2,
                        uint8_t b3, uint8_t b4, uint8_t b5, uint8_t b6, uint8_t b7) {
    return UUID{{uint8_t(d1), uint8_t(d1 >> 8), uint8_t(d1 >> 16), uint8_t(d1 >> 24), uint8_t(d2),
                 uint8_t(d2 >> 8), uint8_t(d3), uint8_t(d3 >> 8), b0, b1, b2, b3, b4, b5, b6, b7}};
}

constexpr bool operator==(const UUID& a, const UUID& b) {
    for (int i = 0; i < 16; ++i) {
        if (a.bytes[i] != b.bytes[i]) {
            return false;
        }
    }
    return true;
}
constexpr bool operator!=(const UUID& a, const UUID& b) {
    return !(a == b);
}

// The text form "XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX", upper case.
std::string UUIDToText(const UUID& id);

// One address per identifier in the whole program: interface maps point at them.
inline constexpr UUID IID_IInterfaceBase =
    MakeUUID(0x96238B54, 0x04FF, 0x4B8D, 0x81, 0xA7, 0xC1, 0x7D, 0x75, 0x4C, 0x47, 0xE4);
// Defined, but no object answers it.
inline constexpr UUID IID_IBaseInterface =
    MakeUUID(0x875785AF, 0x156A, 0x4330, 0xA9, 0x54, 0x45, 0x35, 0x1B, 0xA4, 0xB8, 0x20);
inline constexpr UUID IID_IPropertyBag =
    MakeUUID(0xFE58C93A, 0x897D, 0x4043, 0xA5, 0xC7, 0xAA, 0xEB, 0x66, 0x8B, 0x3F, 0x7B);
inline constexpr UUID IID_ISerial =
    MakeUUID(0x85BE95E4, 0xD6FB, 0x4FDE, 0xB5, 0x1D, 0xCB, 0x69, 0x28, 0x5C, 0x80, 0x5A);
inline constexpr UUID IID_IMetaInfoParser =
    MakeUUID(0x7965E1C6, 0xBE81, 0x403D, 0x87, 0x42, 0x4B, 0x37, 0xB0, 0x4A, 0xA0, 0xF6);
inline constexpr UUID IID_IProgressSink =
    MakeUUID(0x071F413B, 0xBAF2, 0x423A, 0x97, 0x82, 0xF8, 0x1B, 0x81, 0x6E, 0x14, 0xB5);
inline constexpr UUID IID_IFileBackupEngine =
    MakeUUID(0xA02C770E, 0x48F1, 0x4D39, 0x8D, 0xFF, 0xB7, 0x96, 0xE6, 0xB9, 0x66, 0x60);
inline constexpr UUID IID_IFileBackup =
    MakeUUID(0x4F0D9B6A, 0x1BC2, 0x4384, 0xAA, 0x66, 0xAC, 0x58, 0x86, 0x4C, 0xE2, 0x42);
inline constexpr UUID IID_IInternalFileBackup =
    MakeUUID(0x09808A68, 0x3FF3, 0x4713, 0x91, 0x79, 0xD5, 0x90, 0xF8, 0xCA, 0x6D, 0x8B);
inline constexpr UUID IID_IStorage =
    MakeUUID(0xC41EF0B1, 0x935B, 0x48C4, 0xBD, 0x20, 0xBA, 0x03, 0x88, 0x2E, 0x4F, 0x27);
inline constexpr UUID IID_IVolumeInfoCache =
    MakeUUID(0x686479A4, 0x9E10, 0x4323, 0xBB, 0xB3, 0xFE, 0x85, 0x39, 0xC9, 0x7E, 0xEA);
inline constexpr UUID IID_IBackupStorage =
    MakeUUID(0x6E4ECDC2, 0xA6BB, 0x4D46, 0xB1, 0x61, 0xAE, 0x19, 0xBC, 0x27, 0xDF, 0x29);
inline constexpr UUID IID_IFileSystemEnum =
    MakeUUID(0xB6BB9B3A, 0x1BFB, 0x492B, 0xB6, 0x82, 0x47, 0x61, 0xD4, 0x7C, 0xB7, 0x39);
inline constexpr UUID IID_IFileSystemObject =
    MakeUUID(0x6B717D67, 0x415B, 0x4318, 0xAB, 0xB2, 0xC8, 0x26, 0xAE, 0xD4, 0x13, 0x83);
inline constexpr UUID IID_IFile =
    MakeUUID(0xC834FF66, 0x0460, 0x4168, 0x81, 0x6E, 0x06, 0xC9, 0x08, 0x44, 0xC6, 0xE8);
inline constexpr UUID IID_IDirectory =
    MakeUUID(0x2CD2EA93, 0x9FA8, 0x4274, 0xAC, 0xC6, 0xEC, 0x50, 0x61, 0x72, 0xCB, 0x00);
inline constexpr UUID IID_IErrorInfo =
    MakeUUID(0xEE1A5B04, 0xB03C, 0x4ACA, 0xB6, 0x46, 0xBA, 0x7D, 0xA5, 0x86, 0x6C, 0x41);
inline constexpr UUID IID_ILogEnum =
    MakeUUID(0x8FE2E7B5, 0x95AC, 0x4363, 0xBE, 0xDF, 0xE5, 0xDE, 0x79, 0x38, 0x25, 0x59);
inline constexpr UUID IID_IFIMap =
    MakeUUID(0x3338D37E, 0x0F2B, 0x4C48, 0x8D, 0x8D, 0xC7, 0xC8, 0x5A, 0x07, 0x7B, 0xB5);
// Handed directly to size counting; no object answers it through QueryInterface.
inline constexpr UUID IID_ICancel =
    MakeUUID(0xBBBB15B4, 0x624A, 0x4CEC, 0x84, 0x68, 0x6C, 0x75, 0xAC, 0x03, 0x89, 0x28);

// ---------------------------------------------------------------------------
// Object model

// Slot order: AddRef, Release, QueryInterface; an interface's own operations
// follow. Objects die through Release, never through an interface pointer.
class IBaseInterface {
public:
    virtual void AddRef() = 0;
    // True on the call that brought the count to 0 (the object is gone).
    virtual bool Release() = 0;
    // Null `out` gives kFbInvalidPointer; otherwise *out is cleared first, and
    // an identifier the object lacks gives kFbNotSupported.
    virtual uint32_t QueryInterface(const UUID& iid, void** out) = 0;

protected:
    ~IBaseInterface() = default;
};

class CFBBaseObject;

// One row of a class's interface map; the map ends with a null `iid`.
struct INTERFACE_ENTRY {
    const UUID* iid;
    // The interface's sub-object of the object given as its most derived class.
    IBaseInterface* (*cast)(void* object);
};

template <class Class, class Interface>
IBaseInterface* InterfaceCast(void* object) {
    return static_cast<Interface*>(static_cast<Class*>(object));
}

// Base of every file-backup object: the count (0 after construction) and the
// shared bodies of AddRef, Release and QueryInterface. A class derives from it
// and from its interfaces, and puts FB_BEGIN_INTERFACE_MAP(Class) ...
// FB_END_INTERFACE_MAP() in its public part:
//
//   class CFoo : public CFBBaseObject, public IFoo {
//   public:
//       FB_BEGIN_INTERFACE_MAP(CFoo)
//           FB_INTERFACE_ENTRY(IFoo)
//       FB_END_INTERFACE_MAP()
//       ...
//   };
//
// The map's first row (IID_IInterfaceBase, the object itself) is implied.
// A derived class with a map of its own lists all interfaces again.
class CFBBaseObject : public IBaseInterface {
public:
    CFBBaseObject() = default;
    CFBBaseObject(const CFBBaseObject&) = delete;
    CFBBaseObject& operator=(const CFBBaseObject&) = delete;
    virtual ~CFBBaseObject() = default;

    uint32_t RefCount() const { return m_refCount; }

protected:
    void InternalAddRef() { ++m_refCount; }
    bool InternalRelease();
    // `object` is the object as the class that owns `map`.
    uint32_t InternalQueryInterface(const UUID& iid, void** out, const INTERFACE_ENTRY* map,
                                    void* object);

private:
    uint32_t m_refCount = 0;
};

#define FB_BEGIN_INTERFACE_MAP(Class)                                                          \
    void AddRef() override {                                                                   \
        InternalAddRef();                                                                      \
    }                                                                                          \
    bool Release() override {                                                                  \
        return InternalRelease();                                                              \
    }                                                                                          \
    uint32_t QueryInterface(const ::FB::UUID& iid, void** out) override {                      \
        return InternalQueryInterface(iid, out, GetInterfaceMap(), static_cast<Class*>(this)); \
    }                                                                                          \
    static const ::FB::INTERFACE_ENTRY* GetInterfaceMap() {                                    \
        using FbMapClass = Class;                                                              \
        static const ::FB::INTERFACE_ENTRY map[] = {                                           \
            {&::FB::IID_IInterfaceBase, &::FB::InterfaceCast<FbMapClass, ::FB::CFBBaseObject>},

// An interface `I` answered for the identifier IID_I.
#define FB_INTERFACE_ENTRY(Interface) \
    {&IID_##Interface, &::FB::InterfaceCast<FbMapClass, Interface>},
// An interface answered for another identifier (a derived interface's base).
#define FB_INTERFACE_ENTRY_IID(iidConstant, Interface) \
    {&(iidConstant), &::FB::InterfaceCast<FbMapClass, Interface>},

#define FB_END_INTERFACE_MAP() \
    { nullptr, nullptr }       \
    }                          \
    ;                          \
    return map;                \
    }

// Holds one reference; releases it when destroyed or reassigned.
template <class T>
class CSmartPtr {
public:
    CSmartPtr() = default;
    // Takes a reference of its own on `p`.
    CSmartPtr(T* p) : m_p(p) {
        if (m_p) {
            m_p->AddRef();
        }
    }
    CSmartPtr(const CSmartPtr& other) : CSmartPtr(other.m_p) {}
    CSmartPtr(CSmartPtr&& other) noexcept : m_p(other.m_p) { other.m_p = nullptr; }
    ~CSmartPtr() { Reset(); }
    CSmartPtr& operator=(T* p) {
        if (p) {
            p->AddRef();
        }
        Reset();
        m_p = p;
        return *this;
    }
    CSmartPtr& operator=(const CSmartPtr& other) { return *this = other.m_p; }
    CSmartPtr& operator=(CSmartPtr&& other) noexcept {
        // std::addressof: the holder's own & is the out-pointer form.
        if (this != std::addressof(other)) {
            Reset();
            m_p = other.m_p;
            other.m_p = nullptr;
        }
        return *this;
    }

    // Releases the held reference and sets the holder to null.
    void Reset() {
        T* p = m_p;
        m_p = nullptr;
        if (p) {
            p->Release();
        }
    }
    // Takes over a reference the caller owns (no AddRef).
    void Attach(T* p) {
        Reset();
        m_p = p;
    }
    // Hands the reference to the caller (no Release).
    T* Detach() {
        T* p = m_p;
        m_p = nullptr;
        return p;
    }
    // For out-pointers: releases what is held and gives its address, to be
    // filled with one reference.
    T** operator&() {
        Reset();
        return &m_p;
    }
    void** OutVoid() {
        Reset();
        return reinterpret_cast<void**>(&m_p);
    }
    // Asks `from` for `iid` into this holder.
    template <class U>
    uint32_t QueryFrom(U* from, const UUID& iid) {
        Reset();
        if (!from) {
            return api::kFbInvalidPointer;
        }
        return from->QueryInterface(iid, reinterpret_cast<void**>(&m_p));
    }
    // Copies the held pointer into `out` with a reference for the caller.
    uint32_t CopyTo(T** out) const {
        if (!out) {
            return api::kFbInvalidPointer;
        }
        *out = m_p;
        if (m_p) {
            m_p->AddRef();
        }
        return 0;
    }

    T* get() const { return m_p; }
    T* operator->() const { return m_p; }
    T& operator*() const { return *m_p; }
    operator T*() const { return m_p; }
    explicit operator bool() const { return m_p != nullptr; }

private:
    T* m_p = nullptr;
};

// Makes a new object and hands out its `iid` interface with one reference;
// the object is destroyed when that fails. Usage:
//   IFoo* foo = nullptr; CreateInstance<CFoo>(IID_IFoo, (void**)&foo, args...);
template <class Class, class... Args>
uint32_t CreateInstance(const UUID& iid, void** out, Args&&... args) {
    if (!out) {
        return api::kFbInvalidPointer;
    }
    *out = nullptr;
    Class* object = new (std::nothrow) Class(static_cast<Args&&>(args)...);
    if (!object) {
        return api::kFbNoMemory;
    }
    object->AddRef();
    const uint32_t rc = object->QueryInterface(iid, out);
    object->Release();
    return rc;
}

// ---------------------------------------------------------------------------
// Strings

// Zeroes memory in a way the compiler keeps (buffers that held secrets).
void SecureZero(void* data, size_t length);

// UTF-8 bytes with value semantics; an empty and a missing string are the
// same. Every std::string operation works on the bytes.
class String : public std::string {
public:
    String() = default;
    // From NUL-terminated text in the local multibyte encoding; null is empty.
    String(const char* local);
    // The bytes as they stand (UTF-8).
    String(const std::string& utf8) : std::string(utf8) {}
    String(std::string&& utf8) : std::string(static_cast<std::string&&>(utf8)) {}
    String(const char* utf8, size_t length) : std::string(utf8 ? utf8 : "", utf8 ? length : 0) {}
    String(const String&) = default;
    String(String&&) = default;
    String& operator=(const String&) = default;
    String& operator=(String&&) = default;
    String& operator=(const std::string& utf8) {
        std::string::operator=(utf8);
        return *this;
    }
    // Assigning a C text reads it as UTF-8 (as fromUTF8).
    String& operator=(const char* utf8) {
        std::string::operator=(utf8 ? utf8 : "");
        return *this;
    }

    static String fromLocal8Bit(const char* local);
    static String fromUTF8(const char* utf8);
    // Up to the first zero unit.
    static String fromUTF16(const uint16_t* utf16);
    // Up to the first zero unit, keeping at most `maxBytes` bytes of UTF-8
    // (whole characters only).
    static String fromUTF16(const uint16_t* utf16, size_t maxBytes);

    // printf-style; the output is never cut.
    static String format(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
    static String formatV(const char* fmt, va_list args) __attribute__((format(printf, 1, 0)));

    const char* utf8() const { return c_str(); }

    bool startsWith(char c) const;
    bool endsWith(char c) const;
    // ignoreCase folds ASCII letters only; an empty affix always matches.
    bool startsWith(const String& prefix, bool ignoreCase = false) const;
    bool endsWith(const String& suffix, bool ignoreCase = false) const;
    String lower() const;
    String upper() const;
    // Strips ASCII white space at both ends in place and returns a copy.
    String trim();
    // Zeroes the bytes, then empties the string (texts that held a secret).
    void wipe();

    // The bytes as given, for a C interface: nothing is copied or freed.
    class CUTF8StrBuff {
    public:
        explicit CUTF8StrBuff(const String& s) : m_p(s.c_str()) {}
        explicit CUTF8StrBuff(const String* s) : m_p(s ? s->c_str() : nullptr) {}
        const char* get() const { return m_p; }
        operator const char*() const { return m_p; }

    private:
        const char* m_p;
    };

    // A copy in the local multibyte encoding: in the shared static area
    // (ms_Buffer) when it fits with its terminator, else on the heap. At most
    // one holder of this kind whose copy fits may be alive at a time.
    class CASCIIStrBuff {
    public:
        explicit CASCIIStrBuff(const String& s);
        explicit CASCIIStrBuff(const String* s);
        ~CASCIIStrBuff();
        CASCIIStrBuff(const CASCIIStrBuff&) = delete;
        CASCIIStrBuff& operator=(const CASCIIStrBuff&) = delete;
        const char* get() const { return m_p; }
        operator const char*() const { return m_p; }
        static constexpr size_t kBufferBytes = 1024;

    private:
        void Make(const char* utf8);
        static char ms_Buffer[kBufferBytes];
        char* m_p = nullptr;
    };

    // A NUL-terminated UTF-16 copy, with the same static-area rule (1024 units).
    class CUTF16StrBuff {
    public:
        explicit CUTF16StrBuff(const String& s);
        explicit CUTF16StrBuff(const String* s);
        ~CUTF16StrBuff();
        CUTF16StrBuff(const CUTF16StrBuff&) = delete;
        CUTF16StrBuff& operator=(const CUTF16StrBuff&) = delete;
        const uint16_t* get() const { return m_p; }
        operator const uint16_t*() const { return m_p; }
        static constexpr size_t kBufferUnits = 1024;

    private:
        void Make(const char* utf8);
        static uint16_t ms_Buffer[kBufferUnits];
        uint16_t* m_p = nullptr;
    };
};

using StringList = std::vector<String>;

// ---------------------------------------------------------------------------
// Dates

// 100-nanosecond intervals since 1601-01-01 00:00 UTC.
using DATE = uint64_t;

// 1970-01-01 00:00 UTC as a DATE.
inline constexpr DATE kDateUnixEpoch = 116444736000000000ULL;

// POSIX seconds and nanoseconds as a DATE; times before 1601 give 0.
DATE DateFromUnixTime(int64_t seconds, uint32_t nanoseconds = 0);
// A DATE as POSIX seconds and nanoseconds (either out may be null).
void DateToUnixTime(DATE date, int64_t* seconds, uint32_t* nanoseconds);

// ---------------------------------------------------------------------------
// Values

enum VARENUM : uint32_t {
    VT_EMPTY = 0,
    VT_STRING = 1,
    VT_STRINGLIST = 2,
    // A password: plain in memory, enciphered in every written form.
    VT_CRYPTED_STRING = 3,
    VT_DATE = 4,
    VT_UINT = 5,
    VT_UINT64 = 6,
};

// The binary form of one value, little-endian, no padding: the type, then
// serialized_size() bytes of data.
#pragma pack(push, 1)
struct STREAM_VAR {
    uint32_t type;
    uint8_t data[1];
};
#pragma pack(pop)

struct VARDATA {
    uint64_t number = 0;  // a DATE, a 32-bit number in the low half, or a 64-bit number
    StringList list;
    String text;
    uint32_t type = VT_EMPTY;
};

struct VariantPrivate {
    VARDATA data;
    // Empties the content; the type becomes 0.
    void clear();
};

class Variant {
public:
    Variant();
    Variant(unsigned int value);
    Variant(int value);
    Variant(unsigned long value);
    Variant(unsigned long long value);
    // A DATE: the tag tells it from a 64-bit number.
    static Variant fromDate(DATE value);
    Variant(const String& value);
    Variant(const char* utf8);
    Variant(const StringList& value);
    Variant(const Variant& other);
    Variant(Variant&& other);
    Variant& operator=(const Variant& other);
    Variant& operator=(Variant&& other) noexcept;
    ~Variant();

    bool IsValid() const;
    uint32_t GetType() const;
    // Changes only the tag (a string marked as a password, VT_CRYPTED_STRING).
    void SetType(uint32_t type);

    String ToString() const;
    StringList ToStringList() const;
    DATE ToDate(bool* ok = nullptr) const;
    uint64_t ToUInt64(bool* ok = nullptr) const;
    uint32_t ToUInt(bool* ok = nullptr) const;
    String ToCryptedString() const;
    String ToDecryptedString() const;

    // Data bytes of the binary form, without the 4-byte type.
    uint32_t serialized_size() const;
    // Into a zero-filled area of at least 4 + serialized_size() bytes.
    void serialize(STREAM_VAR* out) const;
    // Reads a value of `length` bytes at most (type included) and returns the
    // bytes it took, 0 when the form does not fit in `length` (the value is
    // then left as it was). A type outside 1..6 reads as empty, taking 4 bytes.
    size_t unserialize(const void* data, size_t length);
    String serialize_to_text() const;
    // True on success; the value is unchanged on failure; null text fails.
    bool unserialize_from_text(const char* text, uint32_t type);

    bool operator==(const Variant& other) const;
    bool operator!=(const Variant& other) const { return !(*this == other); }

private:
    VariantPrivate* m_d;
};

// ---------------------------------------------------------------------------
// The password cipher of enciphered values (VT_CRYPTED_STRING): Blowfish-ECB
// under a 32-byte key, hexadecimal text. It keeps out a casual reader only.

// decrypt false: the enciphered text of `text`; true: the plain text.
String CryptPassword(const String& text, bool decrypt);

inline constexpr size_t kCryptPasswordKeyBytes = 32;
// The key, a process-wide setting that starts as the program's default. Every
// component that reads or writes enciphered values must use the same key.
void SetCryptPasswordKey(const uint8_t key[kCryptPasswordKeyBytes]);
void ResetCryptPasswordKey();
const uint8_t* GetCryptPasswordKey();
const uint8_t* DefaultCryptPasswordKey();

}  // namespace FB
