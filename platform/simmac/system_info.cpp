/*
 * Parses system.json into a SystemInfo and keeps the list of loaded kexts. Parsing goes through
 * Reader objects, one for the document and one for each nested object read by fields, which
 * together keep only the first fault. The kext list has two sources: the "loaded" member of
 * run/kexts.json when there is one, else the list in system.json. SetKextLoaded starts from
 * whichever applies and writes the result to the run state, so system.json is never changed.
 */
#include "simmac/system_info.h"

#include <algorithm>
#include <cstdio>

#include "simmac/machine_root.h"
#include "simmac/run_state.h"

namespace plat::simmac {

namespace {

// Reads typed members of one JSON object and reports the first fault with
// the dotted key, e.g. "battery.charge_percent must be an integer".
class Reader {
public:
    // Keeps a reference to the object, not a copy, so the object must outlive the reader.
    Reader(const json::Value& obj, std::string prefix, std::string* error)
        : m_obj(obj), m_prefix(std::move(prefix)), m_error(error) {}

    bool ok() const { return m_ok; }
    // Where a nested reader reports: nowhere once this one has failed, so the
    // first fault is the one kept.
    std::string* Sink() const { return m_ok ? m_error : nullptr; }

    // Null means that there is nothing to use, not that something is wrong: an absent optional
    // member leaves the reader ok. A member of the wrong type is a fault even when it is optional.
    const json::Value* Get(const char* key, json::Type type, bool required) {
        const json::Value* v = m_obj.Find(key);
        if (!v) {
            if (required) {
                Fail(std::string(key) + " is missing");
            }
            return nullptr;
        }
        if (v->type() != type) {
            Fail(std::string(key) + " must be " + json::TypeName(type));
            return nullptr;
        }
        return v;
    }

    // As in Bool and Integer, `out` is left alone when the member is absent or faulty, so the
    // default in SystemInfo stands.
    void String(const char* key, std::string* out, bool required = false) {
        if (auto v = Get(key, json::Type::kString, required)) {
            *out = v->AsString();
        }
    }

    void Bool(const char* key, bool* out) {
        if (auto v = Get(key, json::Type::kBool, false)) {
            *out = v->AsBool();
        }
    }

    template <class T>
    void Integer(const char* key, T* out, int64_t lo, int64_t hi, bool required = false) {
        auto v = Get(key, json::Type::kNumber, required);
        if (!v) {
            return;
        }
        // The range is tested on the 64-bit value before the cast to T, so callers must pass
        // bounds that T can hold. With 0 to 100, a charge_percent of 101 is a fault and is not
        // clamped.
        if (!v->IsInteger() || v->AsInteger() < lo || v->AsInteger() > hi) {
            Fail(std::string(key) + " must be an integer from " + std::to_string(lo) + " to " +
                 std::to_string(hi));
            return;
        }
        *out = T(v->AsInteger());
    }

    void Fail(const std::string& what) {
        // A later fault leaves the first message in place. The state turns bad even with no place
        // to report to, which is the case for a nested reader whose Sink() was null.
        if (m_ok && m_error) {
            *m_error = m_prefix + what;
        }
        m_ok = false;
    }

    // Turns a nested reader's failure into this one's.
    void Merge(const Reader& inner) {
        // Only the state needs carrying over; the inner reader has already written its message
        // through Sink().
        if (!inner.ok()) {
            m_ok = false;
        }
    }

private:
    const json::Value& m_obj;
    std::string m_prefix;
    std::string* m_error;
    bool m_ok = true;
};

// Takes two or three numbers: "13.6.9" gives 13, 6, 9 and "14.4" gives 14, 4, 0, while "14" is
// refused. The outputs are set only on success.
bool ParseVersion(const std::string& text, int* major, int* minor, int* patch) {
    int parts[3] = {0, 0, 0};
    int n = 0;
    size_t i = 0;
    while (n < 3) {
        size_t start = i;
        long v = 0;
        // At most six digits are taken for a part, which keeps the value well inside an int. A
        // seventh digit is then found where a dot or the end must be, and the text is refused.
        while (i < text.size() && text[i] >= '0' && text[i] <= '9' && i - start < 6) {
            v = v * 10 + (text[i] - '0');
            ++i;
        }
        if (i == start) {
            return false;
        }
        parts[n++] = int(v);
        if (i == text.size()) {
            break;
        }
        if (text[i] != '.') {
            return false;
        }
        ++i;
    }
    if (i != text.size() || n < 2) {
        return false;
    }
    *major = parts[0];
    *minor = parts[1];
    *patch = parts[2];
    return true;
}

// Writes to `error` without a null check, so callers must pass a real string. After a failure
// `out` may hold the strings before the faulty one.
bool StringList(const json::Value& v, const std::string& what, std::vector<std::string>* out,
                std::string* error) {
    if (!v.IsArray()) {
        *error = what + " must be an array of strings";
        return false;
    }
    out->clear();
    for (size_t i = 0; i < v.size(); ++i) {
        if (!v[i].IsString()) {
            *error = what + " must be an array of strings";
            return false;
        }
        out->push_back(v[i].AsString());
    }
    return true;
}

}  // namespace

std::optional<SystemInfo> ParseSystemInfo(const json::Value& doc, const std::string& name,
                                          std::string* error) {
    // From here on `error` can be written through whether or not the caller wants the message.
    std::string scratch;
    if (!error) {
        error = &scratch;
    }
    if (!doc.IsObject()) {
        *error = name + ": the document must be an object";
        return std::nullopt;
    }
    SystemInfo info;
    Reader top(doc, name + ": ", error);

    if (auto os = top.Get("os", json::Type::kObject, true)) {
        Reader r(*os, name + ": os.", top.Sink());
        r.String("name", &info.os_name);
        r.String("version", &info.os_version, true);
        r.String("build", &info.os_build);
        top.Merge(r);
        // A missing or mistyped version has already been reported, so its text is not parsed.
        if (top.ok() &&
            !ParseVersion(info.os_version, &info.os_major, &info.os_minor, &info.os_patch)) {
            top.Fail("os.version must look like \"13.6.9\" or \"14.4\"");
        }
    }
    top.String("model", &info.model);
    top.String("cpu_brand", &info.cpu_brand);
    top.Bool("translated", &info.translated);
    if (auto sip = top.Get("sip", json::Type::kObject, true)) {
        Reader r(*sip, name + ": sip.", top.Sink());
        // The upper bound is the full 32-bit range, which fits in the signed 64-bit integers that
        // the check uses.
        r.Integer("csr_active_config", &info.csr_active_config, 0, 0xFFFFFFFF, true);
        top.Merge(r);
    }
    top.String("root_volume", &info.root_volume, true);
    top.Bool("t2_controller", &info.t2_controller);
    if (auto bat = top.Get("battery", json::Type::kObject, false)) {
        Reader r(*bat, name + ": battery.", top.Sink());
        r.Bool("present", &info.battery.present);
        r.String("power_source", &info.battery.power_source);
        r.Integer("charge_percent", &info.battery.charge_percent, 0, 100);
        r.Bool("charging", &info.battery.charging);
        top.Merge(r);
    }
    if (auto kexts = top.Get("kexts", json::Type::kObject, false)) {
        if (auto loaded = kexts->Find("loaded")) {
            // StringList reports straight to `error`, past the reader, so it runs only while no
            // fault has been kept that it would overwrite.
            if (top.ok() &&
                !StringList(*loaded, name + ": kexts.loaded", &info.kexts_loaded, error)) {
                return std::nullopt;
            }
        }
    }
    // Faults found by the readers are answered only here; until then parsing goes on, and the
    // partly filled info is dropped.
    if (!top.ok()) {
        return std::nullopt;
    }
    // The whole document goes along so that callers can reach members that have no field here, as
    // PrivacyDenies does with "privacy".
    info.document = doc;
    return info;
}

std::optional<SystemInfo> LoadSystemInfo(std::string* error) {
    std::string path = Root() + "/system.json";
    auto doc = json::ParseFile(path, error);
    if (!doc) {
        return std::nullopt;
    }
    // The path serves as the document's name, so messages begin with the file at fault.
    return ParseSystemInfo(*doc, path, error);
}

std::optional<std::vector<std::string>> KextListOf(const json::Value& state, std::string* error) {
    std::string scratch;
    if (!error) {
        error = &scratch;
    }
    // The member's presence decides, not its contents: an empty "loaded" array means that no kexts
    // are loaded and does not fall back to system.json.
    if (const json::Value* loaded = state.IsObject() ? state.Find("loaded") : nullptr) {
        std::vector<std::string> out;
        if (!StringList(*loaded, RunPath("kexts.json") + ": loaded", &out, error)) {
            return std::nullopt;
        }
        return out;
    }
    auto info = LoadSystemInfo(error);
    if (!info) {
        return std::nullopt;
    }
    return info->kexts_loaded;
}

// Replaces the whole list in the caller's document; storing it is up to the caller, here
// UpdateRunState.
void SetKextList(json::Value& state, const std::vector<std::string>& loaded) {
    json::Value arr = json::Value::Array();
    for (const auto& id : loaded) {
        arr.Append(json::Value::String(id));
    }
    state.Set("loaded", std::move(arr));
}

std::optional<std::vector<std::string>> LoadedKexts(std::string* error) {
    // Without a kexts.json this gives an empty object, which leads KextListOf to the list in
    // system.json.
    auto state = LoadRunState("kexts.json", error);
    if (!state) {
        return std::nullopt;
    }
    return KextListOf(*state, error);
}

bool SetKextLoaded(const std::string& bundle_id, bool loaded, std::string* error) {
    std::string scratch;
    if (!error) {
        error = &scratch;
    }
    // Needed because UpdateRunState answers true when the callback declines to write, which would
    // hide a list that could not be read.
    bool ok = true;
    // Under the state's lock, changing only "loaded": the other members
    // (scripted answers) are kept.
    const bool written = UpdateRunState(
        "kexts.json",
        [&](json::Value& state) {
            // Read from the state passed in, so that the list is the one under the lock. On the
            // first change it comes from system.json, and the write below then fixes it in the run
            // state.
            auto list = KextListOf(state, error);
            if (!list) {
                ok = false;
                return false;
            }
            auto it = std::find(list->begin(), list->end(), bundle_id);
            // Loading a kext that is already listed, or unloading one that is not, leaves the list
            // as it was and still succeeds.
            if (loaded && it == list->end()) {
                list->push_back(bundle_id);
            } else if (!loaded && it != list->end()) {
                list->erase(it);
            }
            SetKextList(state, *list);
            return true;
        },
        error);
    return written && ok;
}

}  // namespace plat::simmac
