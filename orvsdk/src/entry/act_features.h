// The act catalogue: every act the engine knows by name, with a default and a
// current feature word. The settings file carries the changed low halves of
// the current words ("code:value," pairs); a caller gets the catalogue itself
// through act 536 and uses it through these interfaces, whose virtual
// operations keep the order below.
#pragma once

#include <cstdint>

// Feature word bits.
inline constexpr uint32_t kActFeatureMailLogged = 0x1;   // recorded by the XML action log
inline constexpr uint32_t kActFeatureVirtual = 0x10000;  // applies the virtual step
inline constexpr uint32_t kActFeatureInformational = 0x20000;
inline constexpr uint32_t kActFeatureChanges = 0x40000;  // changes disks, archives, boot data
inline constexpr uint32_t kActFeatureMaintenance =
    0x80000;  // archive upkeep, scripts, boot manager
// The part of the current word that callers and the settings may change.
inline constexpr uint32_t kActFeatureSettable = 0xFFFF;

class ActFeatures {
public:
    virtual int code() = 0;
    virtual uint32_t features() = 0;
    virtual uint32_t defaultFeatures() = 0;
    // Only the low 16 bits are taken.
    virtual void setFeatures(uint32_t features) = 0;
    virtual const char* name() = 0;
    // The translated act text, or "actcode %x (name unknown)" in a buffer
    // all items share (each call overwrites it).
    virtual const char* description() = 0;
    virtual bool isVirtual() = 0;
    virtual bool isInformational() = 0;
    virtual bool isMailLogged() = 0;
    virtual ~ActFeatures() = default;
};

class ActsFeatures {
public:
    virtual uint32_t count() = 0;
    virtual uint32_t size() = 0;
    virtual ActsFeatures& add(int code, const char* name, uint32_t features) = 0;
    // The first item of that code; the placeholder item (code -1) for none.
    virtual ActFeatures* operator[](int code) = 0;
    virtual ActFeatures* getByIndex(uint32_t index) = 0;
    virtual void loadFromString(const char* text) = 0;
    // "code:value," for each item whose current word differs from its
    // default; released by the caller with free(). Null when memory is
    // short.
    virtual char* saveToString() = 0;
    virtual ~ActsFeatures() = default;
};

class ActFeaturesImpl final : public ActFeatures {
public:
    // `name` is a static text, not copied.
    ActFeaturesImpl(int code, const char* name, uint32_t features)
        : m_code(code), m_name(name), m_default(features), m_current(features) {}

    int code() override { return m_code; }
    uint32_t features() override { return m_current; }
    uint32_t defaultFeatures() override { return m_default; }
    void setFeatures(uint32_t features) override;
    const char* name() override { return m_name; }
    const char* description() override;
    bool isVirtual() override { return (m_current & kActFeatureVirtual) != 0; }
    bool isInformational() override { return (m_current & kActFeatureInformational) != 0; }
    bool isMailLogged() override { return (m_current & kActFeatureMailLogged) != 0; }

private:
    int m_code;
    const char* m_name;
    uint32_t m_default;
    uint32_t m_current;
};

class ActsFeaturesImpl final : public ActsFeatures {
public:
    static constexpr uint32_t kCapacity = 512;

    // The placeholder item at index 0 and the engine's acts after it.
    ActsFeaturesImpl();
    ~ActsFeaturesImpl() override;
    ActsFeaturesImpl(const ActsFeaturesImpl&) = delete;
    ActsFeaturesImpl& operator=(const ActsFeaturesImpl&) = delete;

    uint32_t count() override { return m_count; }
    uint32_t size() override { return kCapacity; }
    // A full catalogue takes nothing more.
    ActsFeaturesImpl& add(int code, const char* name, uint32_t features) override;
    ActFeatures* operator[](int code) override;
    ActFeatures* getByIndex(uint32_t index) override;
    // "code:value" pairs: a value is cut to its low 16 bits, an unknown code
    // is skipped, and the first pair that does not parse ends the text.
    void loadFromString(const char* text) override;
    char* saveToString() override;
    // The first item of that code, or null.
    ActFeaturesImpl* item(int code);

private:
    uint32_t m_count = 0;
    ActFeaturesImpl* m_items[kCapacity] = {};
};

// The process-wide catalogue: built by the first call with existing false;
// with existing true never built (null before that).
ActsFeaturesImpl* getActsFeatures(bool existing);
// Destroys the catalogue and forgets it.
void freeActsFeatures();
