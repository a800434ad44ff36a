#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <climits>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "optical/cd_frame.h"
#include "optical/optical.h"
#include "simmac/json.h"
#include "simmac/machine_root.h"

namespace plat::optical {

namespace {

namespace json = plat::json;

enum Status { kBlank = 0, kAppendable = 1, kClosed = 2 };

struct Kind {
    const char* name;
    uint16_t profile;
    bool cd;
    bool bd;
    bool pressed;
    bool erasable;      // blanked (CD-RW)
    bool overwritable;  // formatted, then written anywhere
    int64_t capacity;
};

constexpr Kind kKindTable[] = {
    {"cd-r", 0x09, true, false, false, false, false, 359849},
    {"cd-rw", 0x0A, true, false, false, true, false, 359849},
    {"dvd-r", 0x11, false, false, false, false, false, 2298496},
    {"dvd+r", 0x1B, false, false, false, false, false, 2295104},
    {"dvd+rw", 0x1A, false, false, false, false, true, 2295104},
    {"dvd-ram", 0x12, false, false, false, false, true, 2236704},
    {"bd-r", 0x41, false, true, false, false, false, 12219392},
    {"cd-rom", 0x08, true, false, true, false, false, 0},
    {"dvd-rom", 0x10, false, false, true, false, false, 0},
};

// DVD+R, DVD+RW, DVD-RAM and BD media are written without the write
// parameters page: a drive keeps what it is sent and writes 2048-byte
// blocks whatever the page says.
bool UsesWriteParameters(const Kind* k) {
    const std::string name = k->name;
    return name == "cd-r" || name == "cd-rw" || name == "dvd-r";
}

const Kind* FindKind(const std::string& name) {
    for (const Kind& k : kKindTable) {
        if (name == k.name) {
            return &k;
        }
    }
    return nullptr;
}

struct Track {
    int number = 1;
    int session = 1;
    int start = 0;
    int length = 0;  // blocks from start (written, reserved or planned)
    int pregap = 0;  // blocks before start that belong to the track
    bool audio = false;
    bool raw = false;  // its blocks live in the .bin
    bool open = false;
    bool reserved = false;
    int written = 0;  // of an open track
};

struct State {
    Status status = kBlank;
    bool formatted = false;
    bool trayOpen = false;
    int sessions = 0;  // closed sessions
    int nwa = 0;       // next writable address of the invisible track
    int binStart = INT_MIN;
    std::vector<Track> tracks;
    std::vector<uint8_t> cue;  // the open session's cue sheet
    uint8_t page5[52] = {};
};

// A refusal: check condition with this sense.
struct Sense {
    uint8_t key;
    uint8_t asc;
    uint8_t ascq;
};

constexpr Sense kNoMedium{0x02, 0x3A, 0x00};
constexpr Sense kTrayOpen{0x02, 0x3A, 0x02};
constexpr Sense kBadOpcode{0x05, 0x20, 0x00};
constexpr Sense kBadField{0x05, 0x24, 0x00};
constexpr Sense kBadParameter{0x05, 0x26, 0x00};
constexpr Sense kOutOfRange{0x05, 0x21, 0x00};
constexpr Sense kBadWriteAddress{0x05, 0x21, 0x02};
constexpr Sense kSequence{0x05, 0x2C, 0x00};
constexpr Sense kIllegalMode{0x05, 0x64, 0x00};
constexpr Sense kIncompatible{0x05, 0x30, 0x05};
constexpr Sense kNotFormatted{0x05, 0x30, 0x10};
constexpr Sense kUnformattedCapacity{0x03, 0x30, 0x10};
constexpr Sense kNotCd{0x05, 0x30, 0x02};
constexpr Sense kProtected{0x07, 0x27, 0x00};
constexpr Sense kShortData{0x05, 0x1A, 0x00};

uint32_t BE(const uint8_t* p, int n) {
    uint32_t v = 0;
    for (int i = 0; i < n; ++i) {
        v = v << 8 | p[i];
    }
    return v;
}

void PutBE(uint8_t* p, uint32_t v, int n) {
    for (int i = n - 1; i >= 0; --i) {
        p[i] = static_cast<uint8_t>(v);
        v >>= 8;
    }
}

std::string Hex(const uint8_t* p, size_t n) {
    static const char* digits = "0123456789abcdef";
    std::string s;
    for (size_t i = 0; i < n; ++i) {
        s += digits[p[i] >> 4];
        s += digits[p[i] & 15];
    }
    return s;
}

std::vector<uint8_t> Unhex(const std::string& s) {
    std::vector<uint8_t> out;
    auto nibble = [](char c) -> int {
        if (c >= '0' && c <= '9')
            return c - '0';
        if (c >= 'a' && c <= 'f')
            return c - 'a' + 10;
        if (c >= 'A' && c <= 'F')
            return c - 'A' + 10;
        return -1;
    };
    for (size_t i = 0; i + 1 < s.size(); i += 2) {
        const int a = nibble(s[i]);
        const int b = nibble(s[i + 1]);
        if (a < 0 || b < 0) {
            return {};
        }
        out.push_back(static_cast<uint8_t>(a << 4 | b));
    }
    return out;
}

int64_t FileSize(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 ? static_cast<int64_t>(st.st_size) : -1;
}

bool ReadAt(const std::string& path, int64_t offset, uint8_t* out, size_t size) {
    std::memset(out, 0, size);
    if (offset < 0) {
        return true;
    }
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        return errno == ENOENT;
    }
    size_t done = 0;
    while (done < size) {
        const ssize_t n = ::pread(fd, out + done, size - done, offset + static_cast<off_t>(done));
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            break;  // beyond the end reads as zeros
        }
        done += static_cast<size_t>(n);
    }
    ::close(fd);
    return true;
}

std::atomic<int> g_writesLeft{-1};

bool WriteAt(const std::string& path, int64_t offset, const uint8_t* data, size_t size) {
    if (g_writesLeft.load() == 0) {
        return false;
    }
    if (g_writesLeft.load() > 0) {
        --g_writesLeft;
    }
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0644);
    if (fd < 0) {
        return false;
    }
    size_t done = 0;
    while (done < size) {
        const ssize_t n = ::pwrite(fd, data + done, size - done, offset + static_cast<off_t>(done));
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            ::close(fd);
            return false;
        }
        done += static_cast<size_t>(n);
    }
    return ::close(fd) == 0;
}

bool WriteWhole(const std::string& path, const std::string& text) {
    const std::string aside = path + ".new";
    ::unlink(aside.c_str());
    if (!WriteAt(aside, 0, reinterpret_cast<const uint8_t*>(text.data()), text.size())) {
        ::unlink(aside.c_str());
        return false;
    }
    return ::rename(aside.c_str(), path.c_str()) == 0;
}

std::string Time(int blocks) {
    char text[16];
    std::snprintf(text, sizeof text, "%02d:%02d:%02d", blocks / 4500, blocks % 4500 / 75,
                  blocks % 75);
    return text;
}

// --- The cue of a pressed disc --------------------------------------------

bool ParseTime(const std::string& t, int* blocks) {
    int m = 0;
    int s = 0;
    int f = 0;
    if (std::sscanf(t.c_str(), "%d:%d:%d", &m, &s, &f) != 3 || m < 0 || s < 0 || s > 59 || f < 0 ||
        f > 74) {
        return false;
    }
    *blocks = m * 4500 + s * 75 + f;
    return true;
}

// Tracks of a one-file cue (MODE1/2352 and AUDIO), addresses from the
// file's first block; the program area starts 150 blocks into the file
// when track 1 has its index 0 there, else at 0.
bool ParseCue(const std::string& text, int64_t binBlocks, std::vector<Track>* tracks,
              int* binStart) {
    std::vector<Track> out;
    std::vector<int> index0;
    size_t pos = 0;
    while (pos < text.size()) {
        size_t end = text.find('\n', pos);
        if (end == std::string::npos) {
            end = text.size();
        }
        std::string line = text.substr(pos, end - pos);
        pos = end + 1;
        char word[32] = {};
        char a[64] = {};
        char b[64] = {};
        const int got = std::sscanf(line.c_str(), " %31s %63s %63s", word, a, b);
        if (got < 1) {
            continue;
        }
        const std::string w = word;
        if (w == "TRACK" && got == 3) {
            Track t;
            t.number = std::atoi(a);
            const std::string mode = b;
            if (mode == "AUDIO") {
                t.audio = true;
            } else if (mode != "MODE1/2352") {
                return false;
            }
            if (t.number < 1 || t.number > 99 ||
                (!out.empty() && t.number != out.back().number + 1)) {
                return false;
            }
            t.raw = true;
            t.start = -1;
            out.push_back(t);
            index0.push_back(-1);
        } else if (w == "INDEX" && got == 3 && !out.empty()) {
            int at = 0;
            if (!ParseTime(b, &at)) {
                return false;
            }
            const int n = std::atoi(a);
            if (n == 0) {
                index0.back() = at;
            } else if (n == 1) {
                out.back().start = at;
            }
        }
    }
    if (out.empty()) {
        return false;
    }
    const int shift = index0[0] == 0 && out[0].start == 150 ? -150 : 0;
    for (size_t i = 0; i < out.size(); ++i) {
        if (out[i].start < 0) {
            return false;
        }
        const int next = i + 1 < out.size()
                             ? (index0[i + 1] >= 0 ? index0[i + 1] : out[i + 1].start)
                             : static_cast<int>(binBlocks);
        if (next <= out[i].start) {
            return false;
        }
        out[i].pregap = index0[i] >= 0 ? out[i].start - index0[i] : 0;
        out[i].length = next - out[i].start;
        out[i].start += shift;
    }
    *binStart = shift;
    *tracks = out;
    return true;
}

// --- One drive ---------------------------------------------------------------

class Drive {
public:
    explicit Drive(std::string base) : m_base(std::move(base)) {}

    bool LoadDescription(std::string* error);
    int Execute(const uint8_t* cdb, unsigned cdbLength, uint8_t* sense, unsigned senseLength,
                void* data, unsigned dataLength, uint8_t* initiator, uint8_t* target,
                int direction);

private:
    // Answers: a reply for the host, or a refusal.
    using Reply = std::vector<uint8_t>;

    bool LoadState();
    bool SaveState();
    void InitialState();

    std::optional<Sense> Dispatch(const uint8_t* cdb, const uint8_t* out, unsigned outLength,
                                  Reply* reply);
    std::optional<Sense> MediumReady() const;

    std::optional<Sense> Inquiry(Reply* r);
    std::optional<Sense> ModeSense(const uint8_t* cdb, Reply* r);
    std::optional<Sense> ModeSelect(const uint8_t* data, unsigned length);
    std::optional<Sense> SynchronizeCache();
    std::optional<Sense> Configuration(const uint8_t* cdb, Reply* r);
    std::optional<Sense> Capacity(Reply* r);
    std::optional<Sense> FormatCapacities(Reply* r);
    std::optional<Sense> Read(int lba, unsigned blocks, Reply* r);
    std::optional<Sense> ReadCd(const uint8_t* cdb, Reply* r);
    std::optional<Sense> Toc(const uint8_t* cdb, Reply* r);
    std::optional<Sense> DiscInformation(Reply* r);
    std::optional<Sense> TrackInformation(const uint8_t* cdb, Reply* r);
    std::optional<Sense> Performance(const uint8_t* cdb, Reply* r);
    std::optional<Sense> DvdStructure(const uint8_t* cdb, Reply* r);
    std::optional<Sense> Write(int lba, unsigned blocks, const uint8_t* data, unsigned length);
    std::optional<Sense> Reserve(unsigned blocks);
    std::optional<Sense> CueSheet(const uint8_t* data, unsigned length);
    std::optional<Sense> Close(const uint8_t* cdb);
    std::optional<Sense> CloseTracks(const uint8_t* cdb);
    std::optional<Sense> Blank();
    std::optional<Sense> Format(const uint8_t* data, unsigned length);
    std::optional<Sense> StartStop(const uint8_t* cdb);

    bool Writes(const Kind* k) const;
    int Capacity() const;
    const Track* TrackAt(int lba) const;  // pre-gap included
    int LastTrackNumber() const;
    bool SessionOpenTracks() const;
    int LastRecorded() const;  // one past the last recorded block
    // The invisible track's room: whether one may start there.
    bool InvisibleTrack() const;
    void RawBlock(int lba, uint8_t out[kRawBlock]) const;
    void SubBlock(int lba, uint8_t out[kSubBlock]) const;
    void UserBlock(int lba, uint8_t out[kUserBlock]) const;
    int BlockSize(int lba, int* subBytes, bool* rawData) const;
    void WriteCueFile() const;

    std::string File(const char* suffix) const { return m_base + suffix; }

    std::string m_base;
    std::string m_vendor = "SIMMAC";
    std::string m_product = "OPTICAL BURNER";
    std::string m_revision = "1.00";
    std::vector<const Kind*> m_writes;
    const Kind* m_kind = nullptr;
    int64_t m_capacity = 0;
    State m_state;
    uint8_t m_lastSense[3] = {};
};

bool Drive::LoadDescription(std::string* error) {
    auto doc = json::ParseFile(File(".json"), error);
    if (!doc || !doc->IsObject()) {
        return false;
    }
    auto text = [&](const char* key, std::string* out) {
        if (const json::Value* v = doc->Find(key); v && v->IsString()) {
            *out = v->AsString();
        }
    };
    text("vendor", &m_vendor);
    text("product", &m_product);
    text("revision", &m_revision);
    if (const json::Value* w = doc->Find("writes"); w && w->IsArray()) {
        for (size_t i = 0; i < w->size(); ++i) {
            if (const Kind* k = FindKind((*w)[i].AsString()); k && !k->pressed) {
                m_writes.push_back(k);
            }
        }
    }
    if (const json::Value* m = doc->Find("medium"); m && m->IsString() && !m->AsString().empty()) {
        m_kind = FindKind(m->AsString());
        if (m_kind == nullptr) {
            *error = "unknown medium " + m->AsString();
            return false;
        }
    }
    m_capacity = m_kind ? m_kind->capacity : 0;
    if (const json::Value* c = doc->Find("capacity");
        c && c->IsInteger() && m_kind && !m_kind->pressed) {
        m_capacity = std::clamp<int64_t>(c->AsInteger(), 1, 12219392 * 2);
    }
    return true;
}

void Drive::InitialState() {
    m_state = State{};
    uint8_t* p = m_state.page5;
    p[0] = 0x05;
    p[1] = 0x32;
    p[2] = 0x41;  // buffer underrun free, track at once
    p[3] = 0x04;  // data track
    p[4] = 0x08;  // mode 1
    p[14] = 0;
    p[15] = 150;
    if (m_kind == nullptr || !m_kind->pressed) {
        return;
    }
    m_state.status = kClosed;
    m_state.sessions = 1;
    const int64_t iso = FileSize(File(".iso"));
    const int64_t bin = FileSize(File(".bin"));
    if (m_kind->cd && bin > 0) {
        std::string error;
        auto cue = json::ReadFile(File(".cue"), &error);
        int start = 0;
        std::vector<Track> tracks;
        if (cue && ParseCue(*cue, bin / static_cast<int64_t>(kRawBlock), &tracks, &start)) {
            m_state.tracks = tracks;
            m_state.binStart = start;
        }
        return;
    }
    if (iso > 0) {
        Track t;
        t.length = static_cast<int>(iso / static_cast<int64_t>(kUserBlock));
        m_state.tracks.push_back(t);
    }
}

bool Drive::LoadState() {
    std::string error;
    bool missing = false;
    auto text = json::ReadFile(File(".state.json"), &error, &missing);
    InitialState();
    if (missing) {
        return true;
    }
    if (!text) {
        return false;
    }
    auto doc = json::Parse(*text, &error);
    if (!doc || !doc->IsObject()) {
        return false;
    }
    auto integer = [&](const json::Value& o, const char* key, int fallback) {
        const json::Value* v = o.Find(key);
        return v && v->IsInteger() ? static_cast<int>(v->AsInteger()) : fallback;
    };
    auto flag = [&](const json::Value& o, const char* key) {
        const json::Value* v = o.Find(key);
        return v && v->AsBool();
    };
    const json::Value* status = doc->Find("status");
    const std::string s = status ? status->AsString() : "blank";
    m_state.status = s == "closed" ? kClosed : s == "appendable" ? kAppendable : kBlank;
    m_state.formatted = flag(*doc, "formatted");
    m_state.trayOpen = flag(*doc, "tray_open");
    m_state.sessions = integer(*doc, "sessions", 0);
    m_state.nwa = integer(*doc, "next_writable", 0);
    m_state.binStart = integer(*doc, "bin_start", INT_MIN);
    m_state.tracks.clear();
    if (const json::Value* list = doc->Find("tracks"); list && list->IsArray()) {
        for (size_t i = 0; i < list->size() && i < 99; ++i) {
            const json::Value& o = (*list)[i];
            Track t;
            t.number = integer(o, "number", static_cast<int>(i) + 1);
            t.session = integer(o, "session", 1);
            t.start = integer(o, "start", 0);
            t.length = std::max(0, integer(o, "length", 0));
            t.pregap = std::max(0, integer(o, "pregap", 0));
            t.written = std::max(0, integer(o, "written", 0));
            t.audio = flag(o, "audio");
            t.raw = flag(o, "raw");
            t.open = flag(o, "open");
            t.reserved = flag(o, "reserved");
            m_state.tracks.push_back(t);
        }
    }
    if (const json::Value* cue = doc->Find("cue_sheet"); cue && cue->IsString()) {
        m_state.cue = Unhex(cue->AsString());
    }
    if (const json::Value* page = doc->Find("write_parameters"); page && page->IsString()) {
        auto bytes = Unhex(page->AsString());
        if (bytes.size() == sizeof m_state.page5) {
            std::memcpy(m_state.page5, bytes.data(), bytes.size());
        }
    }
    return true;
}

bool Drive::SaveState() {
    json::Value doc = json::Value::Object();
    const char* names[] = {"blank", "appendable", "closed"};
    doc.Set("status", json::Value::String(names[m_state.status]));
    doc.Set("formatted", json::Value::Bool(m_state.formatted));
    doc.Set("tray_open", json::Value::Bool(m_state.trayOpen));
    doc.Set("sessions", json::Value::Integer(m_state.sessions));
    doc.Set("next_writable", json::Value::Integer(m_state.nwa));
    if (m_state.binStart != INT_MIN) {
        doc.Set("bin_start", json::Value::Integer(m_state.binStart));
    }
    json::Value list = json::Value::Array();
    for (const Track& t : m_state.tracks) {
        json::Value o = json::Value::Object();
        o.Set("number", json::Value::Integer(t.number));
        o.Set("session", json::Value::Integer(t.session));
        o.Set("start", json::Value::Integer(t.start));
        o.Set("length", json::Value::Integer(t.length));
        o.Set("pregap", json::Value::Integer(t.pregap));
        o.Set("audio", json::Value::Bool(t.audio));
        o.Set("raw", json::Value::Bool(t.raw));
        o.Set("open", json::Value::Bool(t.open));
        o.Set("reserved", json::Value::Bool(t.reserved));
        o.Set("written", json::Value::Integer(t.written));
        list.Append(std::move(o));
    }
    doc.Set("tracks", std::move(list));
    doc.Set("cue_sheet", json::Value::String(Hex(m_state.cue.data(), m_state.cue.size())));
    doc.Set("write_parameters", json::Value::String(Hex(m_state.page5, sizeof m_state.page5)));
    return WriteWhole(File(".state.json"), json::Write(doc));
}

bool Drive::Writes(const Kind* k) const {
    return std::find(m_writes.begin(), m_writes.end(), k) != m_writes.end();
}

int Drive::Capacity() const {
    return static_cast<int>(m_capacity);
}

const Track* Drive::TrackAt(int lba) const {
    for (const Track& t : m_state.tracks) {
        if (lba >= t.start - t.pregap && lba < t.start + t.length) {
            return &t;
        }
    }
    return nullptr;
}

int Drive::LastTrackNumber() const {
    return m_state.tracks.empty() ? 0 : m_state.tracks.back().number;
}

bool Drive::SessionOpenTracks() const {
    for (const Track& t : m_state.tracks) {
        if (t.session > m_state.sessions) {
            return true;
        }
    }
    return false;
}

int Drive::LastRecorded() const {
    int end = 0;
    for (const Track& t : m_state.tracks) {
        end = std::max(end, t.start + (t.open ? t.written : t.length));
    }
    return end;
}

bool Drive::InvisibleTrack() const {
    if (m_kind->pressed || m_kind->overwritable || m_state.status == kClosed) {
        return false;
    }
    for (const Track& t : m_state.tracks) {
        if (t.open) {
            return false;
        }
    }
    return m_state.nwa < Capacity() && LastTrackNumber() < 99;
}

std::optional<Sense> Drive::MediumReady() const {
    if (m_state.trayOpen) {
        return kTrayOpen;
    }
    if (m_kind == nullptr) {
        return kNoMedium;
    }
    return std::nullopt;
}

// --- Blocks ------------------------------------------------------------------

void Drive::UserBlock(int lba, uint8_t out[kUserBlock]) const {
    const Track* t = TrackAt(lba);
    if (t && t->raw && m_state.binStart != INT_MIN) {
        uint8_t raw[kRawBlock];
        ReadAt(File(".bin"), static_cast<int64_t>(lba - m_state.binStart) * kRawBlock, raw,
               sizeof raw);
        std::memcpy(out, raw + 16, kUserBlock);
        return;
    }
    ReadAt(File(".iso"), static_cast<int64_t>(lba) * kUserBlock, out, kUserBlock);
}

void Drive::RawBlock(int lba, uint8_t out[kRawBlock]) const {
    const Track* t = TrackAt(lba);
    if (t && t->raw && m_state.binStart != INT_MIN && lba >= m_state.binStart) {
        ReadAt(File(".bin"), static_cast<int64_t>(lba - m_state.binStart) * kRawBlock, out,
               kRawBlock);
        return;
    }
    if (t && t->audio) {
        std::memset(out, 0, kRawBlock);
        return;
    }
    uint8_t user[kUserBlock] = {};
    if (lba >= 0) {
        UserBlock(lba, user);
    }
    MakeMode1(out, lba, user);
}

void Drive::SubBlock(int lba, uint8_t out[kSubBlock]) const {
    const Track* t = TrackAt(lba);
    if (t && t->raw && m_state.binStart != INT_MIN && lba >= m_state.binStart &&
        FileSize(File(".sub")) >= static_cast<int64_t>(lba - m_state.binStart + 1) * 96) {
        ReadAt(File(".sub"), static_cast<int64_t>(lba - m_state.binStart) * kSubBlock, out,
               kSubBlock);
        return;
    }
    uint8_t q[12];
    if (t) {
        MakeQ(q, t->audio ? 0x0 : 0x4, t->number, lba < t->start ? 0 : 1, lba - t->start, lba);
    } else {
        const int leadOut = LastRecorded();
        MakeQ(q, 0x4, 0xAA, 1, lba - leadOut, lba);
    }
    InterleavePW(out, q, t && lba < t->start);
}

// The bytes one block takes in a write, from the cue sheet in session at
// once and from the write parameters otherwise; 0 for a block the drive
// makes itself, -1 for a form it does not take.
int Drive::BlockSize(int lba, int* subBytes, bool* rawData) const {
    *subBytes = 0;
    *rawData = false;
    if (!UsesWriteParameters(m_kind)) {
        return 2048;
    }
    if (!m_kind->cd) {
        return (m_state.page5[4] & 0x0F) == 8 && (m_state.page5[2] & 0x0F) != 3 ? 2048 : -1;
    }
    const int writeType = m_state.page5[2] & 0x0F;
    if (writeType == 2) {
        int form = -1;
        int control = 0;
        for (size_t i = 0; i + 8 <= m_state.cue.size(); i += 8) {
            const uint8_t* e = &m_state.cue[i];
            if (e[1] == 0 || e[1] == 0xAA) {
                continue;
            }
            if (MsfToAddress(e[5], e[6], e[7]) <= lba) {
                form = e[3];
                control = e[0] >> 4;
            }
        }
        if (form < 0) {
            return -1;
        }
        *subBytes = (form & 0xC0) ? 96 : 0;
        switch (form & 0x3F) {
            case 0x00:
            case 0x11:
                *rawData = (control & 0x4) != 0;
                return 2352;
            case 0x01:
            case 0x14:
                return 0;
            case 0x10:
                return 2048;
            default:
                return -1;
        }
    }
    switch (m_state.page5[4] & 0x0F) {
        case 0:
            *rawData = (m_state.page5[3] & 0x04) != 0;
            return 2352;
        case 2:
        case 3:
            *rawData = (m_state.page5[3] & 0x04) != 0;
            *subBytes = 96;
            return 2352;
        case 8:
        case 10:
            return 2048;
        default:
            return -1;
    }
}

// --- Commands ----------------------------------------------------------------

std::optional<Sense> Drive::Inquiry(Reply* r) {
    r->assign(96, 0);
    uint8_t* p = r->data();
    p[0] = 0x05;
    p[1] = 0x80;
    p[2] = 0x05;
    p[3] = 0x02;
    p[4] = 91;
    auto field = [](uint8_t* at, const std::string& s, size_t n) {
        std::memset(at, ' ', n);
        std::memcpy(at, s.data(), std::min(n, s.size()));
    };
    field(p + 8, m_vendor, 8);
    field(p + 16, m_product, 16);
    field(p + 32, m_revision, 4);
    return std::nullopt;
}

std::optional<Sense> Drive::ModeSense(const uint8_t* cdb, Reply* r) {
    const int page = cdb[2] & 0x3F;
    if ((cdb[2] >> 6) == 3) {
        return Sense{0x05, 0x39, 0x00};
    }
    std::vector<uint8_t> body;
    if (page == 0x2A) {
        body.assign(32, 0);
        body[0] = 0x2A;
        body[1] = 30;
        body[2] = 0x3F;
        uint8_t w = 0x04;
        for (const Kind* k : m_writes) {
            const std::string n = k->name;
            w |= n == "cd-r"      ? 0x01
                 : n == "cd-rw"   ? 0x02
                 : n == "dvd-r"   ? 0x10
                 : n == "dvd-ram" ? 0x20
                                  : 0;
        }
        body[3] = w;
        body[4] = 0x80 | 0x20 | 0x10 | 0x01;  // underrun free, multi-session, mode 2 form 2, audio
        body[5] = 0x0F;                       // CD-DA, accurate, R-W, deinterleaved
        body[6] = 0x29;                       // tray, eject, lock
        PutBE(&body[8], 7056, 2);
        PutBE(&body[10], 256, 2);
        PutBE(&body[12], 4096, 2);
        PutBE(&body[14], 7056, 2);
        PutBE(&body[18], 7056, 2);
        PutBE(&body[20], 7056, 2);
        PutBE(&body[28], 7056, 2);
    } else if (page == 0x05) {
        body.assign(m_state.page5, m_state.page5 + sizeof m_state.page5);
    } else if (page == 0x01) {
        body.assign(12, 0);
        body[0] = 0x01;
        body[1] = 10;
        body[3] = 1;
    } else {
        return kBadField;
    }
    r->assign(8, 0);
    r->insert(r->end(), body.begin(), body.end());
    PutBE(r->data(), static_cast<uint32_t>(r->size() - 2), 2);
    return std::nullopt;
}

std::optional<Sense> Drive::ModeSelect(const uint8_t* data, unsigned length) {
    if (length < 10) {
        return kBadParameter;
    }
    const unsigned at = 8 + BE(data + 6, 2);
    if (at + 2 > length) {
        return kBadParameter;
    }
    const uint8_t* page = data + at;
    const unsigned size = std::min<unsigned>(length - at, page[1] + 2u);
    if ((page[0] & 0x3F) == 0x01) {
        return std::nullopt;
    }
    if ((page[0] & 0x3F) != 0x05 || size < 5) {
        return kBadParameter;
    }
    const int writeType = page[2] & 0x0F;
    const int blockType = page[4] & 0x0F;
    if (writeType > 2) {
        return kBadParameter;
    }
    if (m_kind && UsesWriteParameters(m_kind) && !m_kind->cd &&
        (blockType != 8 || writeType == 3)) {
        return kBadParameter;
    }
    uint8_t copy[sizeof m_state.page5];
    std::memcpy(copy, m_state.page5, sizeof copy);
    std::memcpy(copy + 2, page + 2, std::min<size_t>(size, sizeof copy) - 2);
    std::memcpy(m_state.page5, copy, sizeof copy);
    return SaveState() ? std::nullopt : std::optional<Sense>(Sense{0x03, 0x0C, 0x00});
}

std::optional<Sense> Drive::Configuration(const uint8_t* cdb, Reply* r) {
    const int type = cdb[1] & 0x03;
    const unsigned first = BE(cdb + 2, 2);
    struct Feature {
        unsigned code;
        bool current;
        std::vector<uint8_t> data;
    };
    std::vector<Feature> features;
    const uint16_t profile = (m_kind && !m_state.trayOpen) ? m_kind->profile : 0;
    {
        Feature list{0x0000, true, {}};
        std::vector<const Kind*> kinds = m_writes;
        kinds.push_back(FindKind("cd-rom"));
        kinds.push_back(FindKind("dvd-rom"));
        std::sort(kinds.begin(), kinds.end(),
                  [](const Kind* a, const Kind* b) { return a->profile > b->profile; });
        for (const Kind* k : kinds) {
            list.data.push_back(static_cast<uint8_t>(k->profile >> 8));
            list.data.push_back(static_cast<uint8_t>(k->profile));
            list.data.push_back(k->profile == profile ? 1 : 0);
            list.data.push_back(0);
        }
        features.push_back(list);
    }
    features.push_back({0x0001, true, {0, 0, 0, 2, 0, 0, 0, 0}});
    auto writes = [this](const char* name) { return Writes(FindKind(name)); };
    auto current = [&](const char* name) { return m_kind && profile && m_kind == FindKind(name); };
    if (writes("dvd+rw")) {
        features.push_back({0x002A, current("dvd+rw"), {0x01, 0, 0, 0}});
    }
    if (writes("dvd+r")) {
        features.push_back({0x002B, current("dvd+r"), {0x01, 0, 0, 0}});
    }
    if (writes("cd-r") || writes("cd-rw")) {
        const bool cd = current("cd-r") || current("cd-rw");
        features.push_back({0x002D, cd, {0x46, 0, 0, 0}});
        features.push_back({0x002E, cd, {0x7F, 0, 0, 0}});
    }
    if (writes("dvd-r")) {
        features.push_back({0x002F, current("dvd-r"), {0x44, 0, 0, 0}});
    }
    if (writes("cd-rw")) {
        features.push_back({0x0037, current("cd-rw"), {0, 0x03, 0, 0}});
    }
    if (writes("bd-r")) {
        std::vector<uint8_t> d(24, 0);
        d[4] = 0x02;  // BD-R SRM
        features.push_back({0x0041, current("bd-r"), d});
    }
    r->assign(8, 0);
    for (const Feature& f : features) {
        const bool take = type == 2 ? f.code == first : f.code >= first && (type == 0 || f.current);
        if (!take) {
            continue;
        }
        r->push_back(static_cast<uint8_t>(f.code >> 8));
        r->push_back(static_cast<uint8_t>(f.code));
        r->push_back(static_cast<uint8_t>(0x02 | (f.current ? 1 : 0)));
        r->push_back(static_cast<uint8_t>(f.data.size()));
        r->insert(r->end(), f.data.begin(), f.data.end());
    }
    PutBE(r->data(), static_cast<uint32_t>(r->size() - 4), 4);
    PutBE(r->data() + 6, profile, 2);
    return std::nullopt;
}

std::optional<Sense> Drive::Capacity(Reply* r) {
    if (auto s = MediumReady()) {
        return s;
    }
    r->assign(8, 0);
    uint32_t last = 0;
    if (m_kind->overwritable) {
        if (!m_state.formatted) {
            if (std::string(m_kind->name) == "dvd-ram") {
                return kUnformattedCapacity;
            }
        } else {
            last = static_cast<uint32_t>(Capacity() - 1);
        }
    } else {
        const int end = LastRecorded();
        last = end > 0 ? static_cast<uint32_t>(end - 1) : 0;
    }
    PutBE(r->data(), last, 4);
    PutBE(r->data() + 4, 2048, 4);
    return std::nullopt;
}

std::optional<Sense> Drive::FormatCapacities(Reply* r) {
    r->assign(12, 0);
    uint8_t* p = r->data();
    if (MediumReady()) {
        p[3] = 8;
        PutBE(p + 4, 0xFFFFFFFFu, 4);
        p[8] = 0x03;
        PutBE(p + 9, 2048, 3);
        return std::nullopt;
    }
    p[3] = 8;
    const bool formatted = !m_kind->overwritable || m_state.formatted;
    PutBE(p + 4, static_cast<uint32_t>(m_kind->pressed ? LastRecorded() : Capacity()), 4);
    p[8] = formatted ? 0x02 : 0x01;
    PutBE(p + 9, 2048, 3);
    if (m_kind->overwritable) {
        uint8_t d[8] = {};
        PutBE(d, static_cast<uint32_t>(Capacity()), 4);
        d[4] = std::string(m_kind->name) == "dvd+rw" ? static_cast<uint8_t>(0x26 << 2) : 0;
        r->insert(r->end(), d, d + 8);
        p = r->data();
        p[3] = 16;
    }
    return std::nullopt;
}

std::optional<Sense> Drive::Read(int lba, unsigned blocks, Reply* r) {
    if (auto s = MediumReady()) {
        return s;
    }
    const int64_t end = static_cast<int64_t>(lba) + blocks;
    if (lba < 0) {
        return kOutOfRange;
    }
    if (m_kind->overwritable) {
        if (!m_state.formatted) {
            return kNotFormatted;
        }
        if (end > Capacity()) {
            return kOutOfRange;
        }
    } else {
        for (int64_t a = lba; a < end; ++a) {
            const Track* t = TrackAt(static_cast<int>(a));
            if (t == nullptr || a < t->start ||
                a >= t->start + (t->open ? t->written : t->length)) {
                return kOutOfRange;
            }
            if (t->audio) {
                return kIllegalMode;
            }
        }
    }
    r->resize(static_cast<size_t>(blocks) * kUserBlock);
    for (unsigned i = 0; i < blocks; ++i) {
        UserBlock(lba + static_cast<int>(i), r->data() + static_cast<size_t>(i) * kUserBlock);
    }
    return std::nullopt;
}

std::optional<Sense> Drive::ReadCd(const uint8_t* cdb, Reply* r) {
    if (auto s = MediumReady()) {
        return s;
    }
    if (!m_kind->cd) {
        return kBadField;
    }
    const int type = (cdb[1] >> 2) & 0x07;
    const int lba = static_cast<int>(BE(cdb + 2, 4));
    const unsigned blocks = BE(cdb + 6, 3);
    const uint8_t flags = cdb[9];
    const int sub = cdb[10] & 0x07;
    if (sub == 3 || sub > 4 || type > 2 || blocks > 1024) {
        return kBadField;
    }
    for (unsigned i = 0; i < blocks; ++i) {
        const int a = lba + static_cast<int>(i);
        const Track* t = TrackAt(a);
        const int recorded = t ? (t->open ? t->written : t->length) : 0;
        if (t == nullptr || a >= t->start + recorded) {
            return kOutOfRange;
        }
        if ((type == 1 && !t->audio) || (type == 2 && t->audio)) {
            return kIllegalMode;
        }
    }
    for (unsigned i = 0; i < blocks; ++i) {
        const int a = lba + static_cast<int>(i);
        const Track* t = TrackAt(a);
        uint8_t raw[kRawBlock];
        RawBlock(a, raw);
        if (t->audio) {
            if (flags & 0xF8) {
                r->insert(r->end(), raw, raw + kRawBlock);
            }
        } else {
            if (flags & 0x80) {
                r->insert(r->end(), raw, raw + 12);
            }
            if (((flags >> 5) & 3) == 1 || ((flags >> 5) & 3) == 3) {
                r->insert(r->end(), raw + 12, raw + 16);
            }
            if (flags & 0x10) {
                r->insert(r->end(), raw + 16, raw + 2064);
            }
            if (flags & 0x08) {
                r->insert(r->end(), raw + 2064, raw + kRawBlock);
            }
        }
        const int c2 = (flags >> 1) & 3;
        if (c2 == 1) {
            r->insert(r->end(), 294, 0);
        } else if (c2 == 2) {
            r->insert(r->end(), 296, 0);
        }
        if (sub != 0) {
            uint8_t pw[kSubBlock];
            SubBlock(a, pw);
            if (sub == 1) {
                r->insert(r->end(), pw, pw + kSubBlock);
            } else if (sub == 2) {
                uint8_t q[16] = {};
                ExtractQ(pw, q);
                r->insert(r->end(), q, q + 16);
            } else {
                uint8_t rw[kSubBlock] = {};
                r->insert(r->end(), rw, rw + kSubBlock);
            }
        }
    }
    return std::nullopt;
}

std::optional<Sense> Drive::Toc(const uint8_t* cdb, Reply* r) {
    if (auto s = MediumReady()) {
        return s;
    }
    const bool msf = cdb[1] & 0x02;
    const int format = cdb[2] & 0x0F;
    const int from = cdb[6];
    std::vector<const Track*> done;
    for (const Track& t : m_state.tracks) {
        if (m_kind->overwritable || t.session <= m_state.sessions) {
            done.push_back(&t);
        }
    }
    Track whole;
    whole.length = Capacity();
    if (m_kind->overwritable && m_state.formatted && done.empty()) {
        done.push_back(&whole);
    }
    auto address = [msf](uint8_t* p, int lba) {
        if (msf) {
            uint8_t m[3];
            AddressToMsf(lba, m);
            p[0] = 0;
            p[1] = m[0];
            p[2] = m[1];
            p[3] = m[2];
        } else {
            PutBE(p, static_cast<uint32_t>(lba), 4);
        }
    };
    auto control = [](const Track* t) {
        return static_cast<uint8_t>(0x10 | (t->audio ? 0x0 : 0x4));
    };
    auto sessionEnd = [&](int session) {
        int end = 0;
        for (const Track* t : done) {
            if (t->session == session) {
                end = t->start + t->length;
            }
        }
        return end;
    };
    if (format == 3 || format == 5) {
        r->assign(4, 0);
        r->at(1) = 2;
        return std::nullopt;
    }
    if (format == 4) {
        if (!m_kind->cd || m_kind->pressed) {
            return kBadField;
        }
        r->assign(28, 0);
        uint8_t* p = r->data();
        p[1] = 26;
        p[4] = 0x80 | 0x50;
        p[5] = 0x40;  // unrestricted use
        p[6] = 0x80 | (m_kind->erasable ? 0x40 : 0);
        p[8] = 97;
        p[9] = 27;
        p[10] = 0;
        uint8_t m[3];
        AddressToMsf(Capacity(), m);
        p[12] = m[0];
        p[13] = m[1];
        p[14] = m[2];
        return std::nullopt;
    }
    if (done.empty()) {
        return kBadField;
    }
    if (format == 0) {
        r->assign(4, 0);
        r->at(2) = static_cast<uint8_t>(done.front()->number);
        r->at(3) = static_cast<uint8_t>(done.back()->number);
        if (from > done.back()->number && from != 0xAA) {
            return kBadField;
        }
        for (const Track* t : done) {
            if (t->number < from || from == 0xAA) {
                continue;
            }
            uint8_t d[8] = {0, control(t), static_cast<uint8_t>(t->number), 0};
            address(d + 4, t->start);
            r->insert(r->end(), d, d + 8);
        }
        uint8_t d[8] = {0, control(done.back()), 0xAA, 0};
        address(d + 4, sessionEnd(done.back()->session));
        r->insert(r->end(), d, d + 8);
    } else if (format == 1) {
        const int last = done.back()->session;
        const Track* first = nullptr;
        for (const Track* t : done) {
            if (t->session == last) {
                first = t;
                break;
            }
        }
        r->assign(12, 0);
        r->at(2) = 1;
        r->at(3) = static_cast<uint8_t>(last);
        r->at(5) = control(first);
        r->at(6) = static_cast<uint8_t>(first->number);
        address(r->data() + 8, first->start);
    } else if (format == 2) {
        r->assign(4, 0);
        r->at(2) = 1;
        r->at(3) = static_cast<uint8_t>(done.back()->session);
        auto point = [&](int session, uint8_t ctl, uint8_t pt, int pmin, int psec, int pframe) {
            uint8_t d[11] = {static_cast<uint8_t>(session),
                             ctl,
                             0,
                             pt,
                             0,
                             0,
                             0,
                             0,
                             static_cast<uint8_t>(pmin),
                             static_cast<uint8_t>(psec),
                             static_cast<uint8_t>(pframe)};
            r->insert(r->end(), d, d + 11);
        };
        for (int s = 1; s <= done.back()->session; ++s) {
            const Track* first = nullptr;
            const Track* last = nullptr;
            for (const Track* t : done) {
                if (t->session == s) {
                    first = first ? first : t;
                    last = t;
                }
            }
            if (!first) {
                continue;
            }
            uint8_t m[3];
            point(s, control(first), 0xA0, first->number, 0x00, 0);
            point(s, control(last), 0xA1, last->number, 0, 0);
            AddressToMsf(sessionEnd(s), m);
            point(s, control(last), 0xA2, m[0], m[1], m[2]);
            for (const Track* t : done) {
                if (t->session == s) {
                    AddressToMsf(t->start, m);
                    point(s, control(t), static_cast<uint8_t>(t->number), m[0], m[1], m[2]);
                }
            }
            if (s == done.back()->session && m_state.status == kAppendable) {
                uint8_t next[3];
                AddressToMsf(m_state.nwa, next);
                uint8_t end[3];
                AddressToMsf(Capacity(), end);
                uint8_t d[11] = {static_cast<uint8_t>(s),
                                 0x54,
                                 0,
                                 0xB0,
                                 next[0],
                                 next[1],
                                 next[2],
                                 1,
                                 end[0],
                                 end[1],
                                 end[2]};
                r->insert(r->end(), d, d + 11);
            }
        }
    } else {
        return kBadField;
    }
    PutBE(r->data(), static_cast<uint32_t>(r->size() - 2), 2);
    return std::nullopt;
}

std::optional<Sense> Drive::DiscInformation(Reply* r) {
    if (auto s = MediumReady()) {
        return s;
    }
    r->assign(34, 0);
    uint8_t* p = r->data();
    p[1] = 32;
    int status = m_state.status;
    int last = status == kBlank ? 0 : status == kClosed ? 3 : (SessionOpenTracks() ? 1 : 0);
    if (m_kind->overwritable) {
        status = m_state.formatted ? kClosed : kBlank;
        last = m_state.formatted ? 3 : 0;
    }
    const bool erasable = m_kind->erasable || m_kind->overwritable;
    p[2] = static_cast<uint8_t>((erasable ? 0x10 : 0) | last << 2 | status);
    p[3] = 1;
    int sessions = m_state.sessions + (m_state.status == kClosed ? 0 : 1);
    int firstInLast = LastTrackNumber() + 1;
    int lastInLast = LastTrackNumber() + 1;
    for (const Track& t : m_state.tracks) {
        if (t.session == sessions) {
            firstInLast = std::min(firstInLast, t.number);
        }
    }
    if (m_state.status == kClosed || !InvisibleTrack()) {
        lastInLast = std::max(1, LastTrackNumber());
        firstInLast = std::min(firstInLast, lastInLast);
    }
    if (m_kind->overwritable) {
        sessions = 1;
        firstInLast = lastInLast = 1;
    }
    p[4] = static_cast<uint8_t>(sessions);
    p[5] = static_cast<uint8_t>(firstInLast);
    p[6] = static_cast<uint8_t>(lastInLast);
    p[7] = 0x20 | (m_kind->overwritable && m_state.formatted ? 0x03 : 0);
    p[8] = 0x00;
    if (m_kind->cd && !m_kind->pressed && m_state.status != kClosed) {
        p[17] = 97;
        p[18] = 27;
        p[19] = 0;
        uint8_t m[3];
        AddressToMsf(Capacity(), m);
        p[21] = m[0];
        p[22] = m[1];
        p[23] = m[2];
    } else {
        std::memset(p + 16, 0xFF, 8);
    }
    return std::nullopt;
}

std::optional<Sense> Drive::TrackInformation(const uint8_t* cdb, Reply* r) {
    if (auto s = MediumReady()) {
        return s;
    }
    const int type = cdb[1] & 0x03;
    const uint32_t number = BE(cdb + 2, 4);
    r->assign(48, 0);
    uint8_t* p = r->data();
    p[1] = 46;
    if (m_kind->overwritable) {
        if (!(type == 1 && (number == 1 || number == 0xFF)) &&
            !(type == 0 && number < static_cast<uint32_t>(Capacity()))) {
            return kBadField;
        }
        p[2] = 1;
        p[3] = 1;
        p[5] = 0x04;
        p[6] = 0x01;
        p[7] = m_state.formatted ? 0x01 : 0;
        PutBE(p + 16, m_state.formatted ? static_cast<uint32_t>(Capacity()) : 0, 4);
        PutBE(p + 24, m_state.formatted ? static_cast<uint32_t>(Capacity()) : 0, 4);
        return std::nullopt;
    }
    const Track* t = nullptr;
    if (type == 1) {
        for (const Track& x : m_state.tracks) {
            if (static_cast<uint32_t>(x.number) == number) {
                t = &x;
            }
        }
        if (number == 0xFF) {
            for (const Track& x : m_state.tracks) {
                if (x.open) {
                    t = &x;
                }
            }
        }
        if (t == nullptr &&
            !((number == 0xFF || number == static_cast<uint32_t>(LastTrackNumber() + 1)) &&
              InvisibleTrack())) {
            if (number == 0xFF && !m_state.tracks.empty()) {
                t = &m_state.tracks.back();
            } else {
                return kBadField;
            }
        }
    } else if (type == 0) {
        t = TrackAt(static_cast<int>(number));
        if (t == nullptr && !(static_cast<int>(number) >= m_state.nwa && InvisibleTrack())) {
            return kBadField;
        }
    } else if (type == 2) {
        for (const Track& x : m_state.tracks) {
            if (static_cast<uint32_t>(x.session) == number) {
                t = &x;
                break;
            }
        }
        if (t == nullptr &&
            !(number == static_cast<uint32_t>(m_state.sessions + 1) && InvisibleTrack())) {
            return kBadField;
        }
    } else {
        return kBadField;
    }
    const uint8_t packet = m_kind->cd ? 0 : 0x10;
    if (t == nullptr) {
        const int free = Capacity() - m_state.nwa;
        p[2] = static_cast<uint8_t>(LastTrackNumber() + 1);
        p[3] = static_cast<uint8_t>(m_state.sessions + 1);
        p[5] = 0x04;
        p[6] = 0x40 | 0x0F;
        p[7] = 0x01;
        PutBE(p + 8, static_cast<uint32_t>(m_state.nwa), 4);
        PutBE(p + 12, static_cast<uint32_t>(m_state.nwa), 4);
        PutBE(p + 16, static_cast<uint32_t>(free), 4);
        PutBE(p + 20, packet, 4);
        PutBE(p + 24, static_cast<uint32_t>(free), 4);
        return std::nullopt;
    }
    p[2] = static_cast<uint8_t>(t->number);
    p[3] = static_cast<uint8_t>(t->session);
    p[5] = t->audio ? 0x00 : 0x04;
    p[6] = static_cast<uint8_t>((t->reserved ? 0x80 : 0) | (t->open && t->written == 0 ? 0x40 : 0) |
                                (t->audio ? 0x00 : 0x01));
    PutBE(p + 8, static_cast<uint32_t>(t->start), 4);
    PutBE(p + 20, packet, 4);
    if (t->open) {
        const int end = t->reserved || m_kind->cd ? t->start + t->length : Capacity();
        const int nwa = t->start + t->written;
        p[7] = 0x01 | (t->written ? 0x02 : 0);
        PutBE(p + 12, static_cast<uint32_t>(nwa), 4);
        PutBE(p + 16, static_cast<uint32_t>(std::max(0, end - nwa)), 4);
        PutBE(p + 24, static_cast<uint32_t>(end - t->start), 4);
        PutBE(p + 28, static_cast<uint32_t>(std::max(t->start, nwa - 1)), 4);
    } else {
        p[7] = 0x02;
        PutBE(p + 24, static_cast<uint32_t>(t->length), 4);
        PutBE(p + 28, static_cast<uint32_t>(t->start + t->length - 1), 4);
    }
    return std::nullopt;
}

std::optional<Sense> Drive::Performance(const uint8_t* cdb, Reply* r) {
    const int type = cdb[10];
    const unsigned count = std::max<unsigned>(1, BE(cdb + 8, 2));
    const bool write = cdb[1] & 0x04;
    const uint32_t speed = m_kind == nullptr ? 7056
                           : m_kind->cd      ? 7056
                           : m_kind->bd      ? 35968
                                             : 22160;
    const uint32_t end = m_kind ? static_cast<uint32_t>(std::max(1, Capacity()) - 1) : 0;
    r->assign(8, 0);
    if (type == 0) {
        r->at(4) = write ? 0x02 : 0;
        uint8_t d[16] = {};
        PutBE(d + 4, speed, 4);
        PutBE(d + 8, end, 4);
        PutBE(d + 12, speed, 4);
        r->insert(r->end(), d, d + 16);
    } else if (type == 3) {
        for (unsigned i = 0; i < std::min(count, 2u); ++i) {
            uint8_t d[16] = {};
            PutBE(d + 4, end, 4);
            PutBE(d + 8, speed, 4);
            PutBE(d + 12, speed >> i, 4);
            r->insert(r->end(), d, d + 16);
        }
    } else {
        return kBadField;
    }
    PutBE(r->data(), static_cast<uint32_t>(r->size() - 4), 4);
    return std::nullopt;
}

std::optional<Sense> Drive::DvdStructure(const uint8_t* cdb, Reply* r) {
    if (auto s = MediumReady()) {
        return s;
    }
    if (m_kind->cd) {
        return kNotCd;
    }
    const int format = cdb[7];
    if (format == 0x00) {
        r->assign(4 + 2048, 0);
        uint8_t* p = r->data();
        PutBE(p, 2050, 2);
        p[4] = static_cast<uint8_t>((m_kind->profile == 0x1B   ? 0xA
                                     : m_kind->profile == 0x1A ? 0x9
                                                               : 0x0)
                                        << 4 |
                                    0x02);
        p[5] = 0x02;
        p[6] = 0x01;
        PutBE(p + 8, 0x030000, 4);
        PutBE(p + 12, static_cast<uint32_t>(0x030000 + Capacity() - 1), 4);
    } else if (format == 0x01) {
        r->assign(8, 0);
        PutBE(r->data(), 6, 2);
    } else {
        return kBadField;
    }
    return std::nullopt;
}

std::optional<Sense> Drive::Write(int lba, unsigned blocks, const uint8_t* data, unsigned length) {
    if (auto s = MediumReady()) {
        return s;
    }
    if (m_kind->pressed) {
        return kProtected;
    }
    if (!Writes(m_kind)) {
        return kIncompatible;
    }
    if (blocks == 0) {
        return std::nullopt;
    }
    const int64_t end = static_cast<int64_t>(lba) + blocks;
    // A cue sheet whose lead-in entry takes the sub-channel from the host
    // (data form 0x41) lets the host send the lead-in, 96 bytes a block, up
    // to the first track's pre-gap; the drive records its own lead-in.
    if (m_kind->cd && (m_state.page5[2] & 0x0F) == 2 && m_state.cue.size() >= 8 &&
        m_state.cue[1] == 0 && m_state.cue[3] == 0x41 && lba < m_state.nwa &&
        m_state.status != kClosed) {
        if (lba < MsfToAddress(97, 27, 0) || end > m_state.nwa) {
            return kBadWriteAddress;
        }
        if (length < static_cast<size_t>(blocks) * kSubBlock) {
            return kShortData;
        }
        return std::nullopt;
    }
    // The layout of the blocks and whether the data holds them.
    std::vector<int> sizes(blocks);
    std::vector<int> subs(blocks);
    std::vector<char> rawData(blocks);
    size_t need = 0;
    for (unsigned i = 0; i < blocks; ++i) {
        int sub = 0;
        bool raw = false;
        const int size = BlockSize(lba + static_cast<int>(i), &sub, &raw);
        if (size < 0) {
            return m_kind->cd ? kIllegalMode : kBadField;
        }
        sizes[i] = size;
        subs[i] = sub;
        rawData[i] = raw;
        need += static_cast<size_t>(size + sub);
    }
    if (length < need) {
        return kShortData;
    }
    Track* target = nullptr;
    const bool sao = m_kind->cd && (m_state.page5[2] & 0x0F) == 2;
    if (m_kind->overwritable) {
        if (!m_state.formatted) {
            return kNotFormatted;
        }
        if (lba < 0 || end > Capacity()) {
            return kOutOfRange;
        }
    } else {
        if (m_state.status == kClosed) {
            return kBadWriteAddress;
        }
        for (Track& t : m_state.tracks) {
            if (t.open) {
                target = &t;
            }
        }
        if (sao) {
            if (m_state.cue.empty() || target == nullptr) {
                return kSequence;
            }
        }
        int nwa = m_state.nwa;
        int limit = Capacity();
        if (sao) {
            // The write pointer runs through the planned tracks, pre-gaps
            // included, up to the lead-out.
            limit = m_state.tracks.back().start + m_state.tracks.back().length;
        } else if (target) {
            nwa = target->start + target->written;
            if (target->reserved) {
                limit = target->start + target->length;
            }
        }
        // A test write records nothing and leaves the write pointer where
        // it was, so the host's next blocks follow the simulated ones.
        const bool simulated = (m_state.page5[2] & 0x10) != 0;
        if ((simulated ? lba < nwa : lba != nwa) ||
            (!sao && target == nullptr && !InvisibleTrack())) {
            return kBadWriteAddress;
        }
        if (end > limit) {
            return kOutOfRange;
        }
    }
    for (unsigned i = 0; i < blocks; ++i) {
        // Raw blocks go after the first one the .bin holds.
        if (sizes[i] == 2352 && m_state.binStart != INT_MIN && lba < m_state.binStart) {
            return kBadWriteAddress;
        }
    }
    if (m_state.page5[2] & 0x10) {
        return std::nullopt;  // a test write records nothing
    }
    // Write the blocks.
    const uint8_t* at = data;
    for (unsigned i = 0; i < blocks; ++i) {
        const int a = lba + static_cast<int>(i);
        if (sizes[i] == 2048) {
            if (a >= 0 &&
                !WriteAt(File(".iso"), static_cast<int64_t>(a) * kUserBlock, at, kUserBlock)) {
                return Sense{0x03, 0x0C, 0x00};
            }
        } else if (sizes[i] == 2352) {
            uint8_t block[kRawBlock];
            std::memcpy(block, at, kRawBlock);
            if (rawData[i]) {
                Scramble(block);
                if (a >= 0 && block[15] == 1 && HasSync(block) &&
                    !WriteAt(File(".iso"), static_cast<int64_t>(a) * kUserBlock, block + 16,
                             kUserBlock)) {
                    return Sense{0x03, 0x0C, 0x00};
                }
            }
            if (m_state.binStart == INT_MIN) {
                m_state.binStart = a;
            }
            if (a < m_state.binStart ||
                !WriteAt(File(".bin"), static_cast<int64_t>(a - m_state.binStart) * kRawBlock,
                         block, kRawBlock)) {
                return Sense{0x03, 0x0C, 0x00};
            }
            if (subs[i] &&
                !WriteAt(File(".sub"), static_cast<int64_t>(a - m_state.binStart) * kSubBlock,
                         at + kRawBlock, kSubBlock)) {
                return Sense{0x03, 0x0C, 0x00};
            }
        }
        at += sizes[i] + subs[i];
    }
    // Account for them.
    if (m_kind->overwritable) {
        return SaveState() ? std::nullopt : std::optional<Sense>(Sense{0x03, 0x0C, 0x00});
    }
    if (target == nullptr) {
        Track t;
        t.number = LastTrackNumber() + 1;
        t.session = m_state.sessions + 1;
        t.start = lba;
        t.open = true;
        t.audio = m_kind->cd && !(m_state.page5[3] & 0x04);
        t.raw = t.audio || (m_kind->cd && sizes[0] == 2352);
        t.length = Capacity() - lba;
        m_state.tracks.push_back(t);
        target = &m_state.tracks.back();
        m_state.status = kAppendable;
    }
    if (sao) {
        m_state.nwa = static_cast<int>(end);
        for (Track& t : m_state.tracks) {
            if (t.open) {
                t.written = std::clamp(static_cast<int>(end) - t.start, t.written, t.length);
            }
        }
    } else {
        target->written += static_cast<int>(blocks);
        if (!target->reserved) {
            m_state.nwa = target->start + target->written;
        }
    }
    m_state.status = kAppendable;
    return SaveState() ? std::nullopt : std::optional<Sense>(Sense{0x03, 0x0C, 0x00});
}

std::optional<Sense> Drive::Reserve(unsigned blocks) {
    if (auto s = MediumReady()) {
        return s;
    }
    if (m_kind->pressed) {
        return kProtected;
    }
    if (m_kind->overwritable || !InvisibleTrack() || !Writes(m_kind)) {
        return kSequence;
    }
    if (blocks == 0 || static_cast<int64_t>(m_state.nwa) + blocks > Capacity()) {
        return kOutOfRange;
    }
    if (m_state.page5[2] & 0x10) {
        return std::nullopt;  // a test write reserves nothing
    }
    Track t;
    t.number = LastTrackNumber() + 1;
    t.session = m_state.sessions + 1;
    t.start = m_state.nwa;
    t.length = static_cast<int>(blocks);
    t.open = true;
    t.reserved = true;
    t.audio = m_kind->cd && !(m_state.page5[3] & 0x04);
    m_state.tracks.push_back(t);
    m_state.status = kAppendable;
    m_state.nwa = t.start + t.length;
    return SaveState() ? std::nullopt : std::optional<Sense>(Sense{0x03, 0x0C, 0x00});
}

void Drive::WriteCueFile() const {
    std::string text = "FILE \"" + m_base.substr(m_base.rfind('/') + 1) + ".bin\" BINARY\n";
    for (const Track& t : m_state.tracks) {
        if (!t.raw || m_state.binStart == INT_MIN) {
            continue;
        }
        char line[64];
        std::snprintf(line, sizeof line, "  TRACK %02d %s\n", t.number,
                      t.audio ? "AUDIO" : "MODE1/2352");
        text += line;
        if (t.pregap) {
            text += "    INDEX 00 " + Time(t.start - t.pregap - m_state.binStart) + "\n";
        }
        text += "    INDEX 01 " + Time(t.start - m_state.binStart) + "\n";
    }
    WriteWhole(File(".cue"), text);
}

std::optional<Sense> Drive::CueSheet(const uint8_t* data, unsigned length) {
    if (auto s = MediumReady()) {
        return s;
    }
    if (!m_kind->cd) {
        return kBadField;
    }
    if (m_kind->pressed) {
        return kProtected;
    }
    if (!Writes(m_kind)) {
        return kIncompatible;
    }
    if ((m_state.page5[2] & 0x0F) != 2 || !InvisibleTrack()) {
        return kSequence;
    }
    if (length % 8 != 0 || length < 24 || length > 203 * 8) {
        return kBadParameter;
    }
    std::vector<Track> tracks;
    int leadOut = INT_MIN;
    int previous = INT_MIN;
    bool raw = false;
    for (unsigned i = 0; i < length; i += 8) {
        const uint8_t* e = data + i;
        if (e[6] > 59 || e[7] > 74) {
            return kBadParameter;
        }
        const int a = MsfToAddress(e[5], e[6], e[7]);
        const int tno = e[1];
        if (tno == 0) {
            if (i != 0) {
                return kBadParameter;
            }
            continue;
        }
        if (a < previous || leadOut != INT_MIN) {
            return kBadParameter;
        }
        previous = a;
        if (tno == 0xAA) {
            leadOut = a;
            continue;
        }
        if (tno > 99) {
            return kBadParameter;
        }
        const int main = e[3] & 0x3F;
        if (main != 0x00 && main != 0x01 && main != 0x10 && main != 0x11 && main != 0x14) {
            return kBadParameter;
        }
        if (tracks.empty() || tracks.back().number != tno) {
            if (tno != (tracks.empty() ? LastTrackNumber() + 1 : tracks.back().number + 1)) {
                return kBadParameter;
            }
            Track t;
            t.number = tno;
            t.session = m_state.sessions + 1;
            t.start = a;
            t.audio = !(e[0] & 0x40);
            t.raw = t.audio || main == 0x00 || main == 0x11;
            t.open = true;
            tracks.push_back(t);
        }
        if (e[2] == 0) {
            tracks.back().start = a;
        } else if (e[2] == 1) {
            tracks.back().pregap = a - tracks.back().start + tracks.back().pregap;
            tracks.back().start = a;
        }
        raw = raw || tracks.back().raw;
    }
    if (tracks.empty() || leadOut == INT_MIN) {
        return kBadParameter;
    }
    for (size_t i = 0; i < tracks.size(); ++i) {
        const int next =
            i + 1 < tracks.size() ? tracks[i + 1].start - tracks[i + 1].pregap : leadOut;
        tracks[i].length = next - tracks[i].start;
        if (tracks[i].length <= 0) {
            return kBadParameter;
        }
    }
    const int first = tracks.front().start - tracks.front().pregap;
    const int wanted = m_state.nwa - 150;
    if (first < wanted) {
        return kBadWriteAddress;
    }
    if (leadOut > Capacity()) {
        return kOutOfRange;
    }
    for (const Track& t : tracks) {
        m_state.tracks.push_back(t);
    }
    m_state.cue.assign(data, data + length);
    m_state.nwa = first;
    if (raw && m_state.binStart == INT_MIN) {
        m_state.binStart = first;
    }
    m_state.status = kAppendable;
    if (!SaveState()) {
        return Sense{0x03, 0x0C, 0x00};
    }
    if (raw) {
        WriteCueFile();
    }
    return std::nullopt;
}

std::optional<Sense> Drive::CloseTracks(const uint8_t* cdb) {
    if (auto s = MediumReady()) {
        return s;
    }
    if (m_kind->pressed) {
        return kProtected;
    }
    if (m_kind->overwritable) {
        return std::nullopt;
    }
    const int function = cdb[2] & 0x07;
    // A track written at once keeps what it reserved or planned; one
    // written track at a time ends where its writing stopped.
    bool any = false;
    const bool planned = !m_state.cue.empty();
    for (Track& t : m_state.tracks) {
        if (!t.open) {
            continue;
        }
        any = true;
        if (!t.reserved && !planned) {
            t.length = t.written;
        }
        if (t.length > 0) {
            t.open = false;
            m_state.nwa = std::max(m_state.nwa, t.start + t.length);
        }
    }
    m_state.tracks.erase(std::remove_if(m_state.tracks.begin(), m_state.tracks.end(),
                                        [](const Track& t) { return t.open && t.length == 0; }),
                         m_state.tracks.end());
    if (function == 1) {
        return SaveState() ? std::nullopt : std::optional<Sense>(Sense{0x03, 0x0C, 0x00});
    }
    if (!SessionOpenTracks()) {
        if (!any && m_state.status == kBlank) {
            return kSequence;
        }
        if (function == 5 || function == 6) {
            m_state.status = kClosed;
        }
        return SaveState() ? std::nullopt : std::optional<Sense>(Sense{0x03, 0x0C, 0x00});
    }
    m_state.sessions += 1;
    m_state.cue.clear();
    bool next = (m_state.page5[3] >> 6) == 3;
    if (!m_kind->cd && std::string(m_kind->name) != "dvd-r") {
        next = function == 2 || function == 3;
    }
    const int end = LastRecorded();
    if (m_kind->cd) {
        m_state.nwa = end + (m_state.sessions == 1 ? 6750 : 2250) + 4500 + 150;
    } else {
        const int unit = m_kind->bd ? 32 : 16;
        m_state.nwa = (end + unit - 1) / unit * unit;
    }
    m_state.status = next && m_state.nwa < Capacity() ? kAppendable : kClosed;
    return SaveState() ? std::nullopt : std::optional<Sense>(Sense{0x03, 0x0C, 0x00});
}

// A session written at once ends when the host has written up to the lead-out
// its cue sheet planned: the drive writes the lead-out and closes the session
// as the write parameters ask, with no close command.
std::optional<Sense> Drive::SynchronizeCache() {
    if (auto s = MediumReady()) {
        return s;
    }
    if (!m_kind->cd || m_kind->pressed || (m_state.page5[2] & 0x0F) != 2 || m_state.cue.empty() ||
        m_state.tracks.empty() || !m_state.tracks.back().open) {
        return std::nullopt;
    }
    if (m_state.page5[2] & 0x10) {
        // A simulated session at once ends with nothing on the disc: the
        // planned tracks go again.
        int first = INT_MAX;
        for (const Track& t : m_state.tracks) {
            if (t.open) {
                first = std::min(first, t.start - t.pregap);
            }
        }
        m_state.tracks.erase(std::remove_if(m_state.tracks.begin(), m_state.tracks.end(),
                                            [](const Track& t) { return t.open; }),
                             m_state.tracks.end());
        m_state.cue.clear();
        m_state.nwa = first + 150;
        bool raw = false;
        for (const Track& t : m_state.tracks) {
            raw = raw || t.raw;
        }
        if (!raw) {
            m_state.binStart = INT_MIN;
            ::unlink(File(".cue").c_str());
        } else {
            WriteCueFile();
        }
        m_state.status = m_state.tracks.empty() ? kBlank : kAppendable;
        return SaveState() ? std::nullopt : std::optional<Sense>(Sense{0x03, 0x0C, 0x00});
    }
    const Track& last = m_state.tracks.back();
    if (m_state.nwa < last.start + last.length) {
        return std::nullopt;
    }
    const uint8_t close[10] = {0x5B, 0, 2};
    return Close(close);
}

std::optional<Sense> Drive::Close(const uint8_t* cdb) {
    auto refusal = CloseTracks(cdb);
    // Tracks written raw one at a time have no cue sheet: their cue is
    // made as they close.
    if (!refusal && m_state.binStart != INT_MIN && m_state.cue.empty()) {
        WriteCueFile();
    }
    return refusal;
}

std::optional<Sense> Drive::Blank() {
    if (auto s = MediumReady()) {
        return s;
    }
    if (!m_kind->erasable || !Writes(m_kind)) {
        return kBadField;
    }
    // The state first: should the files outlive a failure, no track
    // claims their bytes.
    const bool tray = m_state.trayOpen;
    InitialState();
    m_state.trayOpen = tray;
    if (!SaveState()) {
        return Sense{0x03, 0x0C, 0x00};
    }
    for (const char* suffix : {".iso", ".bin", ".sub", ".cue"}) {
        ::unlink(File(suffix).c_str());
    }
    return std::nullopt;
}

std::optional<Sense> Drive::Format(const uint8_t* data, unsigned length) {
    if (auto s = MediumReady()) {
        return s;
    }
    if (!m_kind->overwritable || !Writes(m_kind)) {
        return kBadField;
    }
    if (length < 12) {
        return kBadParameter;
    }
    const int type = data[8] >> 2;
    if (type != 0x26 && type != 0x00) {
        return kBadParameter;
    }
    m_state.formatted = true;
    m_state.status = kClosed;
    if (!SaveState()) {
        return Sense{0x03, 0x0C, 0x00};
    }
    ::unlink(File(".iso").c_str());
    return std::nullopt;
}

std::optional<Sense> Drive::StartStop(const uint8_t* cdb) {
    const bool loadEject = cdb[4] & 0x02;
    const bool start = cdb[4] & 0x01;
    if (!loadEject) {
        return std::nullopt;
    }
    m_state.trayOpen = !start;
    return SaveState() ? std::nullopt : std::optional<Sense>(Sense{0x03, 0x0C, 0x00});
}

std::optional<Sense> Drive::Dispatch(const uint8_t* c, const uint8_t* out, unsigned outLength,
                                     Reply* r) {
    switch (c[0]) {
        case 0x00:
            return MediumReady();
        case 0x03:
            r->assign(18, 0);
            (*r)[0] = 0x70;
            (*r)[2] = m_lastSense[0];
            (*r)[7] = 10;
            (*r)[12] = m_lastSense[1];
            (*r)[13] = m_lastSense[2];
            std::memset(m_lastSense, 0, sizeof m_lastSense);
            return std::nullopt;
        case 0x12:
            return Inquiry(r);
        case 0x1B:
            return StartStop(c);
        case 0x35:
            return SynchronizeCache();
        case 0x1E:
        case 0x54:
        case 0xB6:
        case 0xBB:
            return std::nullopt;
        case 0x04:
            return Format(out, outLength);
        case 0x23:
            return FormatCapacities(r);
        case 0x25:
            return Capacity(r);
        case 0x28:
            return Read(static_cast<int>(BE(c + 2, 4)), BE(c + 7, 2), r);
        case 0xA8:
            // Transfers are bounded as READ(10) bounds them.
            return BE(c + 6, 4) > 0xFFFF ? std::optional<Sense>(kBadField)
                                         : Read(static_cast<int>(BE(c + 2, 4)), BE(c + 6, 4), r);
        case 0x2A:
            return Write(static_cast<int>(BE(c + 2, 4)), BE(c + 7, 2), out, outLength);
        case 0xAA:
            return BE(c + 6, 4) > 0xFFFF
                       ? std::optional<Sense>(kBadField)
                       : Write(static_cast<int>(BE(c + 2, 4)), BE(c + 6, 4), out, outLength);
        case 0x43:
            return Toc(c, r);
        case 0x46:
            return Configuration(c, r);
        case 0x51:
            return DiscInformation(r);
        case 0x52:
            return TrackInformation(c, r);
        case 0x53:
            return Reserve(BE(c + 5, 4));
        case 0x55:
            return ModeSelect(out, std::min(outLength, BE(c + 7, 2)));
        case 0x5A:
            return ModeSense(c, r);
        case 0x5B:
            return Close(c);
        case 0x5C:
            r->assign(12, 0);
            (*r)[1] = 10;
            PutBE(r->data() + 4, 4 << 20, 4);
            PutBE(r->data() + 8, 4 << 20, 4);
            return std::nullopt;
        case 0x5D:
            return CueSheet(out, std::min(outLength, BE(c + 6, 3)));
        case 0xA1:
            return Blank();
        case 0xAC:
            return Performance(c, r);
        case 0xAD:
            return DvdStructure(c, r);
        case 0xBE:
            return ReadCd(c, r);
        default:
            return kBadOpcode;
    }
}

int Drive::Execute(const uint8_t* cdb, unsigned cdbLength, uint8_t* sense, unsigned senseLength,
                   void* data, unsigned dataLength, uint8_t* initiator, uint8_t* target,
                   int direction) {
    *initiator = 0;
    *target = 0;
    std::optional<Sense> refusal;
    Reply reply;
    const unsigned want = cdb[0] < 0x20 ? 6 : cdb[0] < 0xA0 ? 10 : 12;
    // One command at a time over all processes that share the drive: each
    // reads the state, changes it and writes it back.
    const int lock = ::open(File(".lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0644);
    if (lock >= 0) {
        while (::flock(lock, LOCK_EX) != 0 && errno == EINTR) {
        }
    }
    struct Unlock {
        int fd;
        ~Unlock() {
            if (fd >= 0) {
                ::close(fd);
            }
        }
    } unlock{lock};
    // The tray may have been changed by insert-disc since the last command.
    std::string error;
    Drive fresh(m_base);
    if (fresh.LoadDescription(&error)) {
        m_vendor = fresh.m_vendor;
        m_product = fresh.m_product;
        m_revision = fresh.m_revision;
        m_writes = fresh.m_writes;
        m_kind = fresh.m_kind;
        m_capacity = fresh.m_capacity;
    }
    if (cdbLength != want) {
        refusal = kBadOpcode;
    } else if (!LoadState()) {
        refusal = Sense{0x03, 0x31, 0x00};
    } else {
        const uint8_t* out = direction == 1 ? static_cast<const uint8_t*>(data) : nullptr;
        refusal = Dispatch(cdb, out, out ? dataLength : 0, &reply);
    }
    if (refusal) {
        *target = 2;
        m_lastSense[0] = refusal->key;
        m_lastSense[1] = refusal->asc;
        m_lastSense[2] = refusal->ascq;
        if (sense && senseLength) {
            uint8_t s[18] = {
                0x70, 0, refusal->key, 0, 0, 0, 0, 10, 0, 0, 0, 0, refusal->asc, refusal->ascq};
            std::memset(sense, 0, senseLength);
            std::memcpy(sense, s, std::min<unsigned>(senseLength, sizeof s));
        }
        return 5;
    }
    if (direction == 0 && data && dataLength) {
        // Within the host's buffer and the allocation length the command gave.
        unsigned allocation = dataLength;
        switch (cdb[0]) {
            case 0x03:
            case 0x12:
                allocation = cdb[4];
                break;
            case 0x23:
            case 0x43:
            case 0x46:
            case 0x51:
            case 0x52:
            case 0x5A:
            case 0x5C:
                allocation = BE(cdb + 7, 2);
                break;
            case 0xAC:
                allocation = dataLength;
                break;
            case 0xAD:
                allocation = BE(cdb + 8, 2);
                break;
            default:
                break;
        }
        const size_t n = std::min<size_t>({reply.size(), dataLength, allocation});
        if (n) {
            std::memcpy(data, reply.data(), n);
        }
        if (n < dataLength) {
            std::memset(static_cast<uint8_t*>(data) + n, 0, dataLength - n);
        }
    }
    return 0;
}

std::mutex g_lock;
std::map<int, std::unique_ptr<Drive>> g_drives;
int g_nextHandle = 1;

}  // namespace

void FailFileWritesAfter(int writes) {
    g_writesLeft.store(writes);
}

std::string DrivesFolder() {
    return plat::simmac::Root() + "/optical";
}

int OpenDrive(int number, int* handle) {
    if (number < 0 || number > 40 || handle == nullptr) {
        return 2;
    }
    const std::string base = DrivesFolder() + "/drive" + std::to_string(number + 1);
    struct stat st {};
    if (::stat((base + ".json").c_str(), &st) != 0) {
        return 2;
    }
    auto drive = std::make_unique<Drive>(base);
    std::string error;
    if (!drive->LoadDescription(&error)) {
        return 22;
    }
    std::lock_guard<std::mutex> hold(g_lock);
    *handle = g_nextHandle++;
    g_drives[*handle] = std::move(drive);
    return 0;
}

void CloseDrive(int handle) {
    std::lock_guard<std::mutex> hold(g_lock);
    g_drives.erase(handle);
}

int ExecuteCommand(int handle, const uint8_t* cdb, unsigned cdbLength, uint8_t* sense,
                   unsigned senseLength, void* data, unsigned dataLength, uint8_t* initiator,
                   uint8_t* target, int direction) {
    uint8_t ignored = 0;
    initiator = initiator ? initiator : &ignored;
    target = target ? target : &ignored;
    std::lock_guard<std::mutex> hold(g_lock);
    auto it = g_drives.find(handle);
    if (it == g_drives.end() || cdb == nullptr || cdbLength == 0) {
        *initiator = 1;
        *target = 0;
        return 22;
    }
    return it->second->Execute(cdb, cdbLength, sense, senseLength, data, dataLength, initiator,
                               target, direction);
}

}  // namespace plat::optical
