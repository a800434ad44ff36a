// The operation log of a file-level backup, restore or estimate: numbered
// events with their time, severity, error and texts, read back through
// ILogEnum; and FB::Info, a formatted line to a progress sink.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "fb/fb_types.h"

namespace FB {

class IProgressSink;

struct LOG_ENTRY {
    uint32_t event = 0;
    DATE time = 0;
    uint32_t error = 0;
    uint32_t severity = 0;
    String description;
    String errorText;
};

// The callers use 1 to 4; entries without an error are kept only above
// the threshold (2), and those above 3 are never subject to the record
// limit.
enum EVENT_SEVERITY : uint32_t {
    FB_SEVERITY_NONE = 0,
    FB_SEVERITY_DETAIL = 1,
    FB_SEVERITY_INFO = 2,
    FB_SEVERITY_NOTICE = 3,
    FB_SEVERITY_CRITICAL = 4,
};

// One event: its catalogue messages without and with an error, and the
// conversions of their English texts, which a catalogue text must carry to
// be filled with the arguments (see FillCatalogueText).
struct EVENT_DESCRIPTION {
    uint32_t event;
    uint32_t message;
    uint32_t errorMessage;
    const char* conversions;
    const char* errorConversions;
};
extern const EVENT_DESCRIPTION g_eventDescriptions[30];

// One argument of a catalogue message, with its kind, so that a text is
// never filled with a value of another kind than its conversion reads.
struct LogArg {
    enum Kind : uint8_t { kNone, kText, kSigned, kUnsigned, kReal };
    Kind kind = kNone;
    const char* text = nullptr;
    int64_t number = 0;
    double real = 0;

    LogArg() = default;
    LogArg(const char* t) : kind(kText), text(t) {}
    LogArg(const std::string& t) : kind(kText), text(t.c_str()) {}
    LogArg(int v) : kind(kSigned), number(v) {}
    LogArg(long v) : kind(kSigned), number(v) {}
    LogArg(long long v) : kind(kSigned), number(v) {}
    LogArg(unsigned v) : kind(kUnsigned), number(int64_t(v)) {}
    LogArg(unsigned long v) : kind(kUnsigned), number(int64_t(v)) {}
    LogArg(unsigned long long v) : kind(kUnsigned), number(int64_t(v)) {}
    LogArg(double v) : kind(kReal), real(v) {}
};

// The conversions of a printf format, each as its length modifier and
// class (d signed, u unsigned, c, s, f), separated by ","; one that this
// formatter does not fill ("*" widths, positions, "%n", "%p") as written.
String ConversionsOf(const char* text);

// `text` with its conversions filled from `args` in order, as long as each
// is the one `expected` (the English text's conversions) names at its place
// and its argument has the kind it reads; from the first that is not on,
// the rest stays as written. A translated text can so never read an
// argument as something else or read one that was not given.
String FillCatalogueText(const char* text, const char* expected, const LogArg* args, size_t count);

// A text to be logged or shown with any user name and password of a
// location taken out.
String WithoutCredentials(const String& text);

class ILogEnum : public IBaseInterface {
public:
    virtual uint32_t Reset() = 0;
    // Up to `count` entries from the cursor; kFbNoMoreElements when the end
    // came first.
    virtual uint32_t Next(uint32_t count, LOG_ENTRY* entries, uint32_t* delivered) = 0;
};

class CLogEnum : public CFBBaseObject, public ILogEnum {
public:
    CLogEnum() = default;
    explicit CLogEnum(bool disabled) : m_disabled(disabled) {}
    ~CLogEnum() override;

    FB_BEGIN_INTERFACE_MAP(CLogEnum)
    FB_INTERFACE_ENTRY(ILogEnum)
    FB_END_INTERFACE_MAP()

    uint32_t Reset() override;
    uint32_t Next(uint32_t count, LOG_ENTRY* entries, uint32_t* delivered) override;

    void SetMaxRecords(uint32_t maximum) { m_maxRecords = maximum; }

    // Adds an entry for `event`; text arguments are logged with any
    // credentials taken out.
    template <typename... Args>
    void PutLogItem(uint32_t event, uint32_t severity, uint32_t error, const Args&... args) {
        const LogArg list[] = {LogArg(args)..., LogArg()};
        PutLogItemArgs(event, severity, error, list, sizeof...(Args));
    }
    void PutLogItemArgs(uint32_t event, uint32_t severity, uint32_t error, const LogArg* args,
                        size_t count);

    size_t Size() const { return m_entries.size(); }

private:
    std::vector<LOG_ENTRY> m_entries;
    size_t m_cursor = 0;
    int32_t m_threshold = 2;
    uint32_t m_maxRecords = 0xFFFFFF;
    bool m_disabled = false;
};

// A printf-style line to the sink's teletype (level 0); nothing without a
// sink.
void Info(IProgressSink* sink, const char* format, ...) __attribute__((format(printf, 2, 3)));

}  // namespace FB
