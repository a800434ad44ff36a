// Log channels: a tree of named channels whose records go to the streams
// attached to the root. The root also keeps the first error of an operation.
#pragma once

#include <atomic>
#include <cstdarg>
#include <cstddef>
#include <cstdint>

#include "core/api/log.h"
#include "lock.h"
#include "utc_clock.h"

namespace core {

class TLogStream;

class TLog : public api::ILog {
public:
    enum ErrorKind : uint32_t {
        kKindNone = 0,
        kKindError = 1,
        kKindRootError = 2,
    };

    // The record handed to streams.
    struct t_msg_descr {
        uint32_t type;
        uint32_t errorKind;
        int32_t code;
        uint32_t source;
        const char* rootDescription;  // may be null
        const char* file;             // may be null
        const char* message;          // empty text when there is none
        const char* name;             // the channel's name
        uint64_t line;
        const void* dumpData;  // null when the record carries no dump
        uint64_t dumpLength;
        uint64_t indent;  // in spaces
        uint32_t threadId;
        t_time time;
        const char* currentLine;  // set by the stream while it writes
    };

    // Channel names hold up to this many characters; a longer one is cut to
    // kNameSize - 4 characters followed by "...".
    static constexpr size_t kNameSize = 32;
    // Size of the root error's parameter text, terminator included.
    static constexpr size_t kParamSize = 1024;

    // A root channel; opens the process-wide UTC clock.
    TLog(const char* name, uint32_t mask);
    // A child channel; holds a reference on the parent.
    TLog(TLog* parent, const char* name, uint32_t mask, int32_t indent);

    TLog(const TLog&) = delete;
    TLog& operator=(const TLog&) = delete;

    // api::IBaseLog
    bool CanTrace(uint32_t type) override;
    [[gnu::format(printf, 4, 5)]] int32_t Trace(uint32_t type, int32_t indent, const char* format,
                                                ...) override;
    int32_t Dump(uint32_t type, int32_t indent, const void* data, uint64_t length) override;
    [[gnu::format(printf, 6, 7)]] int32_t Dump(uint32_t type, int32_t indent, const void* data,
                                               uint64_t length, const char* format, ...) override;
    int32_t Error(int32_t code, const char* file, uint64_t line) override;
    [[gnu::format(printf, 5, 6)]] int32_t Error(int32_t code, const char* file, uint64_t line,
                                                const char* format, ...) override;

    // api::ILog
    int32_t RootError(int32_t code, uint32_t source, const char* description, const char* file,
                      uint64_t line) override;
    [[gnu::format(printf, 7, 8)]] int32_t RootError(int32_t code, uint32_t source,
                                                    const char* description, const char* file,
                                                    uint64_t line, const char* format,
                                                    ...) override;
    int32_t GetRootError(int32_t* code, uint32_t* source) override;
    int32_t GetRootDescription(char* buffer, uint32_t size, uint32_t* needed) override;
    int32_t AddRootErrorParam(const char* group, const char* key, const char* value) override;
    int32_t GetRootErrorParams(char* buffer, uint32_t size, uint32_t* length) override;
    void ClearRootError() override;
    uint32_t GetLogMask(bool root) override;
    uint32_t GetIndent() override;
    int32_t CreateLog(const char* name, api::ILog** out) override;
    int32_t CreateLog(const char* name, uint32_t defaultMask, int32_t indent,
                      api::ILog** out) override;
    uint32_t AddRef() override;
    uint32_t Release() override;

    // Streams and trace levels belong to the root; a child passes these on.
    int32_t AddStream(TLogStream* stream);
    void DelStream(TLogStream* stream);
    int32_t SetTraceLevel(const char* pattern, uint32_t mask);
    int32_t RemoveTraceLevel(const char* pattern);
    void ClearDefLvl();

    uint32_t GetTopDefLvl();
    // Base indent plus indent, at least 0.
    uint64_t GetGap(int32_t indent);
    // The mask test; writes the effective type back.
    bool IsValid(uint32_t* type);
    // Formats a prepared record and sends it to the root's streams.
    int32_t Message(t_msg_descr* record, const char* format, ...)
        __attribute__((format(printf, 3, 4)));
    // Sends a record as it is to the root's streams.
    void Out(t_msg_descr* record);

    const char* GetName() const { return m_name; }

    // "abc" matches only "abc"; "abc*" matches "abc" followed by at least
    // one more character.
    static bool MatchPattern(const char* pattern, const char* name);

protected:
    // Reached through Release only.
    virtual ~TLog();

private:
    struct StreamNode {
        StreamNode* next;
        StreamNode* prev;
        TLogStream* stream;
    };
    struct LevelEntry {
        LevelEntry* next;
        uint32_t mask;
        char pattern[1];  // the copy runs on past the struct
    };

    TLog* Root();
    void StoreName(const char* name);
    uint32_t ErrorType() const;  // 0 when the mask lets no error through
    uint32_t DefaultMaskFor(const char* name, uint32_t mask);
    // args is null when there is no format.
    void Emit(t_msg_descr* record, const char* format, va_list* args);
    void RecordRootError(int32_t code, uint32_t source, const char* description, const char* file,
                         uint64_t line, const char* format, va_list* args);
    static void FreeLevels(LevelEntry* entry);
    void WriteError(uint32_t kind, int32_t code, uint32_t source, const char* description,
                    const char* file, uint64_t line, const char* format, va_list* args);

    StreamNode m_streams;  // sentinel; in order of attachment
    LevelEntry* m_levels = nullptr;
    char m_name[kNameSize];
    t_mutex m_lock;  // reference count aside, guards the root error and the table
    uint32_t m_mask;
    uint64_t m_indent;
    TLog* m_parent;
    std::atomic<uint32_t> m_refs{1};

    bool m_rootSet = false;
    int32_t m_rootCode = 0;
    uint32_t m_rootSource = 0;
    char* m_rootDescription = nullptr;
    char* m_rootParams = nullptr;
};

}  // namespace core
