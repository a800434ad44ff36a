/*
 * Turns a log record into text lines and hands each one to a subclass. Out with one argument
 * builds a head from time, type letter, thread, channel name and gap, and sends the message, then
 * the root description, then the dump. WriteLines and WriteDump cut these into lines, and
 * WriteLine joins head and piece and calls the two-argument Out. During that call
 * record->currentLine holds the piece without its head, so a subclass can use either form.
 * TLogStreamCallback does so, under its own lock.
 */
#include "log_stream.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "core/api/log.h"

namespace core {

namespace {

// Head, gap and error part are each formatted into a buffer of this size.
constexpr size_t kPartSize = 1024;
// Names shorter than this are padded with spaces, so that texts of channels with short names start
// in the same column.
constexpr size_t kNameGap = 10;

}  // namespace

// Only the low byte is compared, so higher bits of the type do not change the letter.
char TLogStream::TypeLetter(uint32_t type) {
    switch (type & 0xFF) {
        case api::kLogError:
            return 'E';
        case api::kLogWarning:
            return 'W';
        case api::kLogMessage:
            return 'M';
        case api::kLogInfo:
            return 'I';
        case api::kLogTrace:
            return 'T';
        case api::kLogDebug1:
            return '1';
        case api::kLogDebug2:
            return '2';
        case api::kLogDebug3:
            return '3';
        default:
            return 'D';
    }
}

const char* TLogStream::SourcePrefix(uint32_t source) {
    switch (source) {
        case api::kErrSrcEngine:
            return "KZN:";
        case api::kErrSrcOs:
            return "OS:";
        case api::kErrSrcEsx:
            return "ESX:";
        default:
            return "Unknown:";
    }
}

void TLogStream::Out(TLog::t_msg_descr* record) {
    if (record == nullptr || (m_mask & record->type) == 0) {
        return;
    }
    const char* name = record->name != nullptr ? record->name : "";

    char errorPart[kPartSize] = "";
    if (record->errorKind == TLog::kKindError || record->errorKind == TLog::kKindRootError) {
        bool root = record->errorKind == TLog::kKindRootError;
        std::snprintf(errorPart, sizeof(errorPart), "%s=%#x(%u)%s, %s:%llu, ",
                      root ? "RootError" : "Error", static_cast<unsigned>(record->code),
                      static_cast<unsigned>(record->code), root ? SourcePrefix(record->source) : "",
                      record->file != nullptr ? record->file : "",
                      static_cast<unsigned long long>(record->line));
    }

    size_t nameLength = std::strlen(name);
    uint64_t gapLength = (nameLength < kNameGap ? kNameGap - nameLength : 0);
    // A four-letter name with indent 4 gets 6 + 4 = 10 spaces. The test subtracts instead of
    // adding, so a huge indent cannot wrap; the cap of 1023 leaves room for the terminator.
    gapLength =
        record->indent > kPartSize - 1 - gapLength ? kPartSize - 1 : gapLength + record->indent;
    char gap[kPartSize];
    std::memset(gap, ' ', gapLength);
    gap[gapLength] = '\0';

    const t_time& t = record->time;
    char timeText[64];
    std::snprintf(timeText, sizeof(timeText), "%04d-%02d-%02d %02d:%02d:%02d.%03d,", t.year,
                  t.month, t.day, t.hour, t.minute, t.second, t.milliseconds);

    char letter[2] = {TypeLetter(record->type), '\0'};
    char head[kPartSize];
    // The head is cut to what its buffer holds.
    auto headLength = [&head](int n) {
        // snprintf returns the length the full text would have had. A result of 1500 must become
        // 1023 here, or WriteLine would copy from beyond the end of head.
        return n < 0                                   ? 0
               : static_cast<size_t>(n) < sizeof(head) ? static_cast<size_t>(n)
                                                       : sizeof(head) - 1;
    };
    size_t n = headLength(std::snprintf(head, sizeof(head), "%s%s,%6u,%s,%s%s", timeText, letter,
                                        record->threadId, name, gap, errorPart));
    // Called even for an empty message, because the head alone carries the error part.
    WriteLines(record, head, n, record->message != nullptr ? record->message : "");

    if (record->rootDescription != nullptr && record->rootDescription[0] != '\0') {
        // The description gets its own head, with the source prefix where the error part stood.
        n = headLength(std::snprintf(head, sizeof(head), "%s%s,%6u,%s,%s%s", timeText, letter,
                                     record->threadId, name, gap, SourcePrefix(record->source)));
        WriteLines(record, head, n, record->rootDescription);
    }

    if (record->dumpData != nullptr && record->dumpLength != 0) {
        n = headLength(std::snprintf(head, sizeof(head), "%s%s,%6u,%s,%s", timeText, letter,
                                     record->threadId, name, gap));
        WriteDump(record, head, n);
    }
}

// Empty text still gives one line with just the head. A CR LF pair counts as two cuts, so "a\r\nb"
// gives "a", an empty line and "b", while a break at the very end adds no further line.
void TLogStream::WriteLines(TLog::t_msg_descr* record, const char* head, size_t headLength,
                            const char* text) {
    if (text[0] == '\0') {
        WriteLine(record, head, headLength, text, 0);
        return;
    }
    const char* piece = text;
    for (const char* p = text; *p != '\0'; ++p) {
        if (*p == '\r' || *p == '\n') {
            WriteLine(record, head, headLength, piece, static_cast<size_t>(p - piece));
            piece = p + 1;
        }
    }
    if (*piece != '\0') {
        WriteLine(record, head, headLength, piece, std::strlen(piece));
    }
}

// Text that cannot get its block is dropped, and the record's remaining lines are still tried.
// With a head of 40 and a piece of 5, the line takes 47 bytes with LF and terminator, and the bare
// copy 6 more.
void TLogStream::WriteLine(TLog::t_msg_descr* record, const char* head, size_t headLength,
                           const char* piece, size_t length) {
    // One block: the line with its LF, then the bare piece for currentLine.
    size_t lineSize = headLength + length + 2;
    char* block = static_cast<char*>(std::malloc(lineSize + length + 1));
    if (block == nullptr) {
        return;
    }
    std::memcpy(block, head, headLength);
    std::memcpy(block + headLength, piece, length);
    block[headLength + length] = '\n';
    block[headLength + length + 1] = '\0';
    char* bare = block + lineSize;
    std::memcpy(bare, piece, length);
    bare[length] = '\0';

    record->currentLine = bare;
    Out(record, block);
    // Both strings live in block, so a subclass that wants to keep one must copy it during the
    // call. Clearing the pointer keeps the record from referring to freed memory.
    record->currentLine = nullptr;
    std::free(block);
}

// Each line shows up to 16 bytes as offset, hex and characters. The widest needs 19 + 48 + 2 + 16
// characters and a terminator, 86 in all, which fits text.
void TLogStream::WriteDump(TLog::t_msg_descr* record, const char* head, size_t headLength) {
    const auto* data = static_cast<const unsigned char*>(record->dumpData);
    for (uint64_t offset = 0; offset < record->dumpLength; offset += 16) {
        uint64_t left = record->dumpLength - offset;
        unsigned count = left < 16 ? static_cast<unsigned>(left) : 16;
        char text[128];
        // 64-bit offsets: a dump past 4 GiB must not restart at 0.
        int n =
            std::snprintf(text, sizeof(text), "%#06llx:", static_cast<unsigned long long>(offset));
        size_t pos = n > 0 ? static_cast<size_t>(n) : 0;
        for (unsigned i = 0; i < 16; ++i) {
            if (i < count) {
                std::snprintf(text + pos, sizeof(text) - pos, " %02x", data[offset + i]);
            } else {
                // Three blanks and a terminator stand in for a missing byte, which keeps the
                // character column aligned on a short last line.
                std::memcpy(text + pos, "   ", 4);
            }
            pos += 3;
        }
        text[pos++] = ' ';
        text[pos++] = ' ';
        for (unsigned i = 0; i < count; ++i) {
            unsigned char c = data[offset + i];
            // Control bytes become dots, so the text holds no line break and can skip WriteLines.
            text[pos++] = c >= 0x20 && c <= 0x7E ? static_cast<char>(c) : '.';
        }
        text[pos] = '\0';
        WriteLine(record, head, headLength, text, pos);
    }
}

TLogStreamCallback::TLogStreamCallback(void* context, TraceCallback trace, ErrorCallback error)
    : TLogStream(0xFFFFFFFF), m_context(context), m_trace(trace), m_error(error) {
    MutexInit(&m_lock);
}

TLogStreamCallback::~TLogStreamCallback() {
    MutexDestroy(&m_lock);
}

// The lock is held while the callback runs, so a slow callback delays other threads that log to
// this stream. A null callback drops its lines.
void TLogStreamCallback::Out(TLog::t_msg_descr* record, const char* line) {
    MutexScope hold(&m_lock);
    // The whole type is compared, so an error type combined with other bits goes to the trace
    // callback.
    if (record->type == api::kLogError) {
        if (m_error != nullptr) {
            m_error(m_context, record->code, record->file, static_cast<uint32_t>(record->line),
                    line);
        }
    } else if (m_trace != nullptr) {
        m_trace(m_context, record->type, record->currentLine);
    }
}

}  // namespace core
