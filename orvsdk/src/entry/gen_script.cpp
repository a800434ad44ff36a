// The script generator's file, frame and line writer.
#include "gen_script.h"

#include <sys/stat.h>

#include <cstdarg>
#include <cstring>
#include <ctime>
#include <iterator>

#include "archive/arc_file.h"
#include "base/byte_order.h"
#include "core/api/result_codes.h"
#include "name_tables.h"
#include "stub1/arc/vozd_file.h"
#include "stub1/part.h"
#include "stub1man.h"
#include "zodure/layout_ini.h"
#include "zodure/zodure.h"

namespace {

using Req = _STUB1_GENERATE_SCRIPT;

constexpr int kMsgComment = 441;
constexpr int kMsgHeader = 824;
constexpr int kMsgApplyAll = 825;
constexpr int kMsgShutdown = 826;
constexpr int kMsgCheck = 827;

constexpr const char* kExiting = "// Exiting\r\n// exit(0)\r\n\r\n";
constexpr const char* kCheckErrorRoutine =
    "// Function for checking error\r\ncheck_error:\r\n\tif (errorcode(1) != 0)\r\n\tthen\r\n"
    "\t\tprint \"Some error occurred: \"\r\n\t\tstrerror(errorcode(1))\r\n\t\tprint \"\"\r\n"
    "\t\tprint \"Exiting\"\r\n\t\tprint \"\"\r\n\t\texit(errorcode(1))\r\n\tendif\r\nendcall\r\n"
    "\r\n";

const char* OnOff(bool on) {
    return on ? "on" : "off";
}

// A text of the message library written as it stands: it may hold a "%".
uint32_t PutMessage(CGenScript& s, int id) {
    return s.Write("%s", getMessage(id));
}

}  // namespace

CGenScript::CGenScript(CStubMan* manager, const uint8_t* request, size_t length)
    : m_manager(manager), m_request(request), m_requestLength(request != nullptr ? length : 0) {}

CGenScript::~CGenScript() {
    Close();
}

uint32_t CGenScript::U32(size_t offset) const {
    return m_request != nullptr && offset + 4 <= m_requestLength
               ? base::LoadLe32(m_request + offset)
               : 0;
}

uint32_t CGenScript::Flags() const {
    return U32(Req::kOffFlags);
}

int CGenScript::IsCyclicBackup() const {
    return U32(Req::kOffCyclic) != 0 ? 1 : 0;
}

uint32_t CGenScript::Open() {
    if (m_request == nullptr || m_requestLength < Req::kMinSize) {
        return api::kEngBadParam;
    }
    // The path runs to the end of the record; one without its NUL there
    // names no file.
    const char* path = reinterpret_cast<const char*>(m_request + Req::kOffPath);
    const size_t room = m_requestLength - Req::kOffPath;
    if (std::memchr(path, 0, room) == nullptr || *path == '\0') {
        return api::kEngBadParam;
    }
    Close();
    const uint64_t handle = base::LoadLe64(m_request + Req::kOffPartition);
    CNAFile* file = nullptr;
    if (handle != 0) {
        CBaseObj* obj = m_manager != nullptr ? m_manager->FindStubObj(handle, nullptr) : nullptr;
        if (!CPartition::Valid(obj)) {
            return api::kEngObjNotValid;
        }
        file = CreateOrvVozdFile(static_cast<CPartition*>(obj), 0);
    } else {
        file = CreateArcFile();
    }
    if (file == nullptr) {
        return api::kEngCannotOpen;
    }
    if (file->OpenCreateFile(path, kNaCreate, kNaReadWrite, 0) != 0) {
        delete file;
        return api::kEngCannotOpen;
    }
    // The script carries enciphered passwords; an earlier file of that name
    // keeps its mode through the truncation, so it is set again.
    if (handle == 0 && ::chmod(path, 0600) != 0) {
        delete file;
        return api::kEngCannotOpen;
    }
    m_file = file;
    return 0;
}

uint32_t CGenScript::Close() {
    if (m_file != nullptr) {
        m_file->CloseFile();
        delete m_file;
        m_file = nullptr;
    }
    return 0;
}

uint32_t CGenScript::Write(const char* format, ...) {
    if (m_file == nullptr) {
        return 0;
    }
    char buffer[4096] = {};
    va_list args;
    va_start(args, format);
    int n = utf8vsnprintf(buffer, sizeof buffer, format, args);
    va_end(args);
    size_t length = n < 0 ? std::strlen(buffer) : size_t(n);
    if (length > sizeof buffer - 1) {
        length = sizeof buffer - 1;
    }
    // A path ending in a backslash must not escape the closing quote.
    if (char* quote = static_cast<char*>(memrchr(buffer, '"', length));
        quote != nullptr && quote != buffer && quote[-1] == '\\') {
        quote[-1] = '/';
    }
    if (length != 0 && m_file->WriteFile(buffer, uint32_t(length)) != 0) {
        return api::kEngFileIo;
    }
    return 0;
}

uint32_t CGenScript::PutHeader() {
    if (m_request == nullptr) {
        return api::kEngBadParam;
    }
    char comment[Req::kCommentSize] = {};
    if (m_requestLength >= Req::kOffComment + Req::kCommentSize) {
        std::memcpy(comment, m_request + Req::kOffComment, Req::kCommentSize - 1);
    }
    // A line break in the comment would start a command line.
    if (CheckQuoted(comment) != 0) {
        return api::kEngBadParam;
    }
    const std::time_t now = std::time(nullptr);
    char when[64] = {};
    if (ctime_r(&now, when) == nullptr) {
        std::strcpy(when, "\n");
    }
    uint32_t r = Write(getMessage(kMsgHeader), when);
    if (r == 0 && comment[0] != '\0') {
        r = Write("// %s %s\r\n", getMessage(kMsgComment), comment);
    }
    if (r == 0) {
        r = Write("\r\n");
    }
    if (r == 0 && IsGenerateSettings()) {
        r = DumpSettings();
    }
    if (r == 0) {
        const char* state = OnOff(IsGenerateConfirm() != 0);
        r = Write("// Turn %s confirmation\r\nconfirm %s\r\n\r\n", state, state);
    }
    return r;
}

uint32_t CGenScript::DumpSettings() {
    // What act 7 answers: the engine's current settings record.
    uint32_t loaded = 0;
    const t_Layout__* layout = CStubMan::GetLayout(&loaded);
    if (layout == nullptr) {
        return loaded != 0 ? loaded : api::kEngBadParam;
    }
    const t_Layout__& l = *layout;
    const uint64_t o64 = l.u64(39);
    const uint32_t o32 = l.u32(47);
    char iso[256] = {};
    std::memcpy(iso, l.raw + 1594, sizeof iso - 1);
    if (CheckQuoted(iso) != 0) {
        return api::kEngBadParam;
    }
    auto pick = [](uint32_t v, std::initializer_list<const char*> names, const char* other) {
        return v < names.size() && names.begin()[v] != nullptr ? names.begin()[v] : other;
    };
    struct Line {
        const char* key;
        const char* value;
    };
    const Line before[] = {
        {"surfacetest", OnOff(l.u8(0) != 0)},     {"verify", OnOff(l.u8(1) != 0)},
        {"copyonetoone", OnOff(l.u8(2) != 0)},    {"hddrawprocess", OnOff((o64 >> 14) & 1)},
        {"donothidetarget", OnOff(l.u8(4) != 0)}, {"bigdrives", OnOff(l.u8(5) != 0)},
    };
    const Line after[] = {
        {"nodellabel", OnOff(l.u8(7) != 0)},
        {"enablerestart", pick(l.u8(16), {nullptr, "on", "powerloss"}, "off")},
        {"enablevirtualdb", OnOff(l.u8(17) != 0)},
        {"autoconverttofat32", OnOff(l.u8(24) != 0)},
    };
    const Line tail[] = {
        {"bootcdtype", pick(l.u8(1593), {nullptr, "first", "every"}, "no")},
        {"fixtargetbcd", OnOff((o64 >> 63) & 1)},
        {"sectordiffmethod",
         pick(l.u8(12683), {nullptr, "volume", "files", "hash", "ite"}, "metadata")},
        {"filediffmethod", pick(l.u8(12684), {nullptr, nullptr, "files"}, "metadata")},
        {"calchashpolicy", pick(l.u8(13523), {nullptr, "custom_and_vss", "all"}, "custom")},
        {"process11policy", pick(l.u8(12685), {nullptr, "always", "never"}, "ask")},
        {"hotbackup",
         pick(uint32_t((o64 >> 5) & 7),
              {nullptr, nullptr, nullptr, nullptr, "optional", "lockimpossible", "always"},
              "never")},
    };
    const Line last[] = {
        {"vss2hbswitch", OnOff((o64 >> 12) & 1)},
        {"enablefixtargetefinvram", OnOff((o32 >> 1) & 1)},
        {"livefs", pick((o32 >> 2) & 3, {nullptr, "always", "never"}, "lockimpossible")},
    };
    uint32_t r = Write("// Settings block\r\nsettings\r\n");
    auto lines = [&](const Line* first, size_t count) {
        for (size_t i = 0; r == 0 && i < count; ++i) {
            r = Write("\t%s %s\r\n", first[i].key, first[i].value);
        }
    };
    lines(before, std::size(before));
    if (r == 0) {
        r = Write("\tcompressionlevel %u\r\n", unsigned(l.u8(6)));
    }
    lines(after, std::size(after));
    if (r == 0) {
        r = Write("\tbootcdiso \"%s\"\r\n", iso);
    }
    lines(tail, std::size(tail));
    if (r == 0) {
        r = Write("\ttempdrive %c\r\n", char('C' + (o64 & 0x1F)));
    }
    lines(last, std::size(last));
    if (r == 0) {
        r = Write("endsettings\r\n\r\n");
    }
    return r;
}

uint32_t CGenScript::PutInScript(int32_t code, const void* record, size_t length, int32_t,
                                 int noCheck, int forceApply) {
    m_applyPending = true;
    if (m_request == nullptr) {
        return api::kEngBadParam;
    }
    uint32_t r = 0;
    if (Writer writer = FindWriter(code, IsCyclicBackup() != 0); writer != nullptr) {
        r = writer(*this, code, static_cast<const uint8_t*>(record), record != nullptr ? length : 0,
                   noCheck);
    } else {
        m_applyPending = false;
        r = Write("// This function is not implemented yet: %s\r\n\r\n",
                  getActCodeComment(uint32_t(code)));
    }
    if (r != 0) {
        return r;
    }
    const bool check = noCheck == 0 && IsGenerateCheckError();
    if (check) {
        r = PutMessage(*this, kMsgCheck);
    }
    if (r == 0 && (forceApply != 0 || (m_applyPending && IsGenerateApply()))) {
        r = PutMessage(*this, kMsgApplyAll);
        if (r == 0 && check) {
            r = PutMessage(*this, kMsgCheck);
        }
    }
    return r;
}

uint32_t CGenScript::PutConclusion(int mode) {
    if (m_request == nullptr) {
        return api::kEngBadParam;
    }
    uint32_t r = 0;
    if (mode == 0) {
        const uint32_t f = Flags();
        if (!IsGenerateApply()) {
            r = PutMessage(*this, kMsgApplyAll);
        }
        if (r == 0 && (f & 0x6) == 0x4) {
            r = PutMessage(*this, kMsgCheck);
        }
        if (r == 0 && IsGenerateShutdown()) {
            r = PutMessage(*this, kMsgShutdown);
        }
        if (r == 0) {
            r = Write("%s", kExiting);
        }
        if (r == 0 && IsGenerateCheckError()) {
            r = Write("%s", kCheckErrorRoutine);
        }
        return r;
    }
    r = Write("%s", kExiting);
    if (r == 0) {
        r = Write("%s", kCheckErrorRoutine);
    }
    return r;
}

uint32_t CGenScript::PutString(const char* text, int check) {
    uint32_t r = Write("%s\r\n\r\n", text != nullptr ? text : "");
    if (r == 0 && check != 0) {
        r = PutMessage(*this, kMsgCheck);
    }
    return r;
}

uint32_t CGenScript::CheckQuoted(const char* value) {
    if (value == nullptr) {
        return 0;
    }
    for (const char* p = value; *p != '\0'; ++p) {
        const auto c = static_cast<unsigned char>(*p);
        if (c == '"' || c < 0x20 || c == 0x7F) {
            return kGenScriptBadValue;
        }
    }
    return 0;
}

uint32_t CGenScript::CheckQuoted(std::initializer_list<const char*> values) {
    for (const char* v : values) {
        if (uint32_t r = CheckQuoted(v); r != 0) {
            return r;
        }
    }
    return 0;
}
