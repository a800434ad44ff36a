// Reader and writer of "layout.ini", driven by the key table.
#include "zodure/layout_ini.h"

#include <errno.h>
#include <fcntl.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <new>
#include <string>
#include <vector>

#include "core/api/result_codes.h"
#include "zodure/zodure.h"

using layout::Form;
using layout::KeyRow;
using layout::Loc;
using layout::Place;

namespace {

constexpr uint8_t kRetainedEntriesDefault = 4;

uint64_t LoadWord(const t_Layout__& rec, const Loc& at) {
    return base::LoadLeN(rec.raw + at.off, at.size);
}

void StoreWord(t_Layout__& rec, const Loc& at, uint64_t v) {
    base::StoreLeN(rec.raw + at.off, at.size, v);
}

uint64_t Mask(const Loc& at) {
    return at.width >= 64 ? ~uint64_t(0) : (uint64_t(1) << at.width) - 1;
}

// The stored value of a switch, number, word or drive key.
uint64_t GetValue(const t_Layout__& rec, const Loc& at) {
    const uint64_t word = LoadWord(rec, at);
    return at.place == Place::kBits ? (word >> at.bit) & Mask(at) : word;
}

void SetValue(t_Layout__& rec, const Loc& at, uint64_t v) {
    if (at.place == Place::kBits) {
        const uint64_t mask = Mask(at) << at.bit;
        StoreWord(rec, at, (LoadWord(rec, at) & ~mask) | ((v << at.bit) & mask));
    } else {
        StoreWord(rec, at, v);
    }
}

// Clears the whole field so no tail of an earlier text stays behind the NUL.
void SetText(t_Layout__& rec, const KeyRow& row, const char* s, size_t len) {
    len = std::min<size_t>(len, row.maxLen);
    std::memset(rec.raw + row.at.off, 0, row.at.size);
    std::memcpy(rec.raw + row.at.off, s, len);
}

// As atoi: blanks, a sign, leading digits. Overlong numbers saturate as strtol
// does on this platform and then keep their low 32 bits, without overflowing.
int32_t ParseInt(const char* s) {
    while (*s == ' ' || (*s >= '\t' && *s <= '\r')) {
        ++s;
    }
    bool negative = false;
    if (*s == '+' || *s == '-') {
        negative = *s == '-';
        ++s;
    }
    constexpr uint64_t kLimit = uint64_t(INT64_MAX);
    uint64_t v = 0;
    bool saturated = false;
    for (; *s >= '0' && *s <= '9'; ++s) {
        const unsigned d = unsigned(*s - '0');
        if (v > (kLimit - d) / 10) {
            saturated = true;
        } else if (!saturated) {
            v = v * 10 + d;
        }
    }
    int64_t n;
    if (saturated) {
        n = negative ? INT64_MIN : INT64_MAX;
    } else {
        n = negative ? -int64_t(v) : int64_t(v);
    }
    return int32_t(uint32_t(uint64_t(n)));
}

bool IsAsciiLetter(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
}

void Convert(const KeyRow& row, const char* value, t_Layout__& rec) {
    switch (row.form) {
        case Form::kSwitch:
            SetValue(rec, row.at, strncasecmp(value, "on", 2) == 0 ? 1 : 0);
            break;
        case Form::kNumber: {
            uint32_t v = uint32_t(ParseInt(value));
            if (row.at.size == 1) {
                v &= 0xFF;
            }
            if (row.hasZeroAs && v == 0) {
                v = row.zeroAs;
            }
            if (row.hasRange) {
                v = std::clamp(v, row.lo, row.hi);
            }
            SetValue(rec, row.at, v);
            break;
        }
        case Form::kText: {
            size_t len = std::strlen(value);
            if (len == 0 && row.emptyAs != nullptr) {
                // Only a bare empty value; "" stays empty, which is why the
                // writer spells some of these out.
                value = row.emptyAs;
                len = std::strlen(value);
            } else if (len > 0 && value[0] == '"') {
                // The opening quote and the last character, whatever it is.
                value += 1;
                len = len >= 2 ? len - 2 : 0;
            }
            SetText(rec, row, value, len);
            break;
        }
        case Form::kWord: {
            uint8_t v = row.words->readOther;
            for (const layout::WordItem& w : row.words->read) {
                if (strncasecmp(value, w.word, std::strlen(w.word)) == 0) {
                    v = w.value;
                    break;
                }
            }
            SetValue(rec, row.at, v);
            break;
        }
        case Form::kDrive:
            if (value[0] == '\0' || (value[0] == '"' && value[1] == '"')) {
                break;
            }
            if (IsAsciiLetter(value[1])) {
                // C is 0 ... Z is 23, then A is 30 and B is 31, either case.
                SetValue(rec, row.at, (uint8_t(value[1]) + 29) % 32);
            }
            break;
    }
}

void AppendQuoted(std::string& out, const char* s, size_t len) {
    out += '"';
    out.append(s, len);
    out += '"';
}

// The value text of one key as the writer puts it after " = ".
void AppendValue(std::string& out, const KeyRow& row, const t_Layout__& rec) {
    switch (row.form) {
        case Form::kSwitch: {
            uint64_t v = GetValue(rec, row.at);
            if (row.at.place == Place::kInt) {
                v &= 0xFF;  // the 32-bit switches are tested by their low byte only
            }
            out += v != 0 ? "on" : "off";
            break;
        }
        case Form::kNumber: {
            uint64_t v = GetValue(rec, row.at);
            if (row.hasZeroAs && v == 0) {
                v = row.zeroAs;
            }
            out += std::to_string(v);
            break;
        }
        case Form::kText: {
            const char* s = rec.text(row.at.off);
            size_t len = strnlen(s, row.at.size);
            // A line break would end the line early and let the rest of the
            // text pose as another key.
            if (const void* lf = std::memchr(s, '\n', len)) {
                len = size_t(static_cast<const char*>(lf) - s);
            }
            if (len == 0 && row.writeEmptyAs) {
                AppendQuoted(out, row.emptyAs, std::strlen(row.emptyAs));
            } else {
                AppendQuoted(out, s, len);
            }
            break;
        }
        case Form::kWord: {
            const uint64_t v = GetValue(rec, row.at);
            const char* word = row.words->writeOther;
            for (const layout::WordItem& w : row.words->write) {
                if (w.value == v) {
                    word = w.word;
                    break;
                }
            }
            out += word;
            break;
        }
        case Form::kDrive: {
            const KeyRow* gate = layout::FindKey(row.gateKey);
            const uint64_t mode = gate != nullptr ? GetValue(rec, gate->at) : 0;
            if (mode >= row.gateLo && mode <= row.gateHi) {
                const char letter = char(67 + GetValue(rec, row.at));
                AppendQuoted(out, &letter, 1);
            } else {
                out += "\"\"";
            }
            break;
        }
    }
}

size_t ValueMax(const KeyRow& row) {
    return row.form == Form::kText ? std::max<size_t>(layout::kValueMax, row.maxLen + 2u)
                                   : layout::kValueMax;
}

const KeyRow* MatchKey(const char* key, size_t len) {
    for (const KeyRow& row : LAYOUT_INI_KEYS) {
        if (std::strlen(row.text) == len && strncasecmp(row.text, key, len) == 0) {
            return &row;
        }
    }
    return nullptr;
}

bool IsBlank(char c) {
    return c == ' ' || c == '\t';
}

// Cuts text (NUL-terminated at text[size]) into lines and appends one entry
// per line that names a key. Values are ended in place inside text.
void ParseLines(char* text, size_t size, std::vector<__layout_list>& list) {
    char* const end = text + size;
    for (char* line = text; line < end;) {
        char* eol = static_cast<char*>(std::memchr(line, '\n', size_t(end - line)));
        if (eol == nullptr) {
            eol = end;
        }
        char* const next = eol < end ? eol + 1 : end;
        char* eq = static_cast<char*>(std::memchr(line, '=', size_t(eol - line)));
        if (eq != nullptr) {
            // Leading blanks are part of the key, so such a line names none.
            char* keyEnd = eq;
            while (keyEnd > line && IsBlank(keyEnd[-1])) {
                --keyEnd;
            }
            if (const KeyRow* row = MatchKey(line, size_t(keyEnd - line))) {
                char* v = eq + 1;
                while (v < eol && IsBlank(*v)) {
                    ++v;
                }
                char* vEnd = v + std::min(size_t(eol - v), ValueMax(*row));
                while (vEnd > v && (IsBlank(vEnd[-1]) || vEnd[-1] == '\r' || vEnd[-1] == '\n')) {
                    --vEnd;
                }
                *vEnd = '\0';  // at most the line's own LF or the buffer's final NUL
                list.push_back({row->id, v, nullptr});
            }
        }
        line = next;
    }
}

uint32_t ReadWhole(const char* path, std::vector<char>& buf) {
    const int64_t fd = utf8_open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        return kLayoutErrOpen;
    }
    struct stat st;
    if (fstat(int(fd), &st) != 0 || st.st_size < 0) {
        utf8_close(fd);
        return kLayoutErrOpen;
    }
    const size_t size = size_t(st.st_size);
    try {
        buf.assign(size + 1, '\0');
    } catch (const std::bad_alloc&) {
        utf8_close(fd);
        return kLayoutErrMemory;
    } catch (const std::length_error&) {
        utf8_close(fd);
        return kLayoutErrMemory;
    }
    size_t got = 0;
    while (got < size) {
        const int64_t n = utf8_read(fd, buf.data() + got, size - got);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            break;
        }
        got += size_t(n);
    }
    utf8_close(fd);
    if (got < size) {
        return kLayoutErrOpen;
    }
    return 0;  // buf[size] is the NUL that ends the text
}

std::atomic<unsigned> g_tempSerial{0};

bool WriteAll(int64_t fd, const std::string& data) {
    return utf8_write(fd, data.data(), data.size()) == int64_t(data.size());
}

// Makes the rename itself durable; the file is already in place, so a
// failure here is not the caller's concern.
void SyncDirectoryOf(const std::string& path) {
    const size_t slash = path.rfind('/');
    const std::string dir =
        slash == std::string::npos ? std::string(".") : path.substr(0, slash == 0 ? 1 : slash);
    const int64_t fd = utf8_open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd >= 0) {
        (void)fsync(int(fd));
        utf8_close(fd);
    }
}

}  // namespace

void SetLayoutDefaults(t_Layout__* rec) {
    if (rec == nullptr) {
        return;
    }
    std::memset(rec->raw, 0, t_Layout__::kSize);
    for (const KeyRow& row : LAYOUT_INI_KEYS) {
        if (row.at.place == Place::kChars) {
            SetText(*rec, row, row.defText, std::strlen(row.defText));
        } else {
            SetValue(*rec, row.at, row.def);
        }
    }
    rec->set_u8(layout::kOffRetainedEntries, kRetainedEntriesDefault);
}

uint64_t GetLayoutKeyValue(const t_Layout__* rec, int32_t key) {
    const KeyRow* row = layout::FindKey(key);
    if (rec == nullptr || row == nullptr || row->at.place == Place::kChars) {
        return 0;
    }
    return GetValue(*rec, row->at);
}

void SetLayoutKeyValue(t_Layout__* rec, int32_t key, uint64_t value) {
    const KeyRow* row = layout::FindKey(key);
    if (rec != nullptr && row != nullptr && row->at.place != Place::kChars) {
        SetValue(*rec, row->at, value);
    }
}

uint32_t GetFromLayoutList(const __layout_list* list, int32_t key, t_Layout__* rec) {
    if (list == nullptr || rec == nullptr) {
        return kLayoutErrBadParam;
    }
    const KeyRow* row = layout::FindKey(key);
    if (row == nullptr) {
        return 0;
    }
    const char* value = nullptr;
    for (const __layout_list* e = list; e != nullptr; e = e->next) {
        if (e->key == key) {
            value = e->value != nullptr ? e->value : "";  // the last line wins
        }
    }
    if (value != nullptr) {
        Convert(*row, value, *rec);
    }
    return 0;
}

uint32_t LoadLayoutIni(const char* path, t_Layout__* rec) {
    if (rec == nullptr) {
        return kLayoutErrBadParam;
    }
    SetLayoutDefaults(rec);
    if (path == nullptr) {
        return kLayoutErrOpen;
    }
    std::vector<char> text;
    if (const uint32_t rc = ReadWhole(path, text); rc != 0) {
        return rc;
    }
    std::vector<__layout_list> list;
    try {
        ParseLines(text.data(), text.size() - 1, list);
    } catch (const std::bad_alloc&) {
        return kLayoutErrMemory;  // nothing applied: the defaults stay
    }
    if (list.empty()) {
        return kLayoutErrBadParam;
    }
    for (size_t i = 0; i + 1 < list.size(); ++i) {
        list[i].next = &list[i + 1];
    }
    for (const KeyRow& row : LAYOUT_INI_KEYS) {
        if (const uint32_t rc = GetFromLayoutList(list.data(), row.id, rec); rc != 0) {
            return rc;
        }
    }
    return 0;
}

uint32_t LoadLayoutIniEx(const char* dir, t_Layout__* rec) {
    if (dir == nullptr || rec == nullptr || dir[0] == '\0') {
        return kLayoutErrBadParam;
    }
    std::string base;
    try {
        base = dir;
        if (base.back() == '/' || base.back() == '\\') {
            base.pop_back();
        }
        base += '/';
    } catch (const std::bad_alloc&) {
        return kLayoutErrMemory;
    }
    if (LoadLayoutIni((base + "layout.ini").c_str(), rec) == 0) {
        return 0;
    }
    return LoadLayoutIni((base + "../layout.ini").c_str(), rec);
}

// readOnly is accepted for the callers' sake; the file is written either way.
uint32_t SaveLayoutIni(const char* path, const t_Layout__* rec, bool /*readOnly*/) {
    if (path == nullptr || rec == nullptr || path[0] == '\0') {
        return kLayoutErrBadParam;
    }
    std::string content;
    std::string target;
    std::string temp;
    try {
        for (size_t i = layout::kKeyCount; i-- > 0;) {
            const KeyRow& row = LAYOUT_INI_KEYS[i];
            content += row.text;
            content += " = ";
            AppendValue(content, row, *rec);
            content += '\n';
        }
        target = path;
    } catch (const std::bad_alloc&) {
        return kLayoutErrMemory;
    }

    // Written beside the target and renamed over it, so that a failed save
    // leaves the old file whole instead of a truncated one.
    int64_t fd = -1;
    for (int attempt = 0; attempt < 100 && fd < 0; ++attempt) {
        try {
            temp = target + ".tmp." + std::to_string(getpid()) + "." +
                   std::to_string(g_tempSerial.fetch_add(1));
        } catch (const std::bad_alloc&) {
            return kLayoutErrMemory;
        }
        fd = utf8_open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
        if (fd < 0 && errno != EEXIST) {
            return kLayoutErrOpen;
        }
    }
    if (fd < 0) {
        return kLayoutErrOpen;
    }
    // The umask must not widen or narrow the owner-only mode.
    bool ok = fchmod(int(fd), 0600) == 0 && WriteAll(fd, content) && fsync(int(fd)) == 0;
    ok = utf8_close(fd) == 0 && ok;
    ok = ok && utf8_rename(temp.c_str(), target.c_str()) == 0;
    if (!ok) {
        utf8_unlink(temp.c_str());
        return kLayoutErrOpen;
    }
    SyncDirectoryOf(target);
    return 0;
}
