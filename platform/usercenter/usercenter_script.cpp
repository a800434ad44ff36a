#include "usercenter/usercenter_script.h"

#include <charconv>

#include "base/hex.h"
#include "simmac/json.h"
#include "simmac/machine_root.h"

namespace plat::usercenter {

namespace {

void Note(std::string* error, const std::string& what) {
    if (error) {
        if (!error->empty()) {
            *error += "; ";
        }
        *error += what;
    }
}

std::optional<int32_t> RequestId(const std::string& key) {
    int32_t id = 0;
    const auto [end, ec] = std::from_chars(key.data(), key.data() + key.size(), id);
    if (ec != std::errc() || end != key.data() + key.size() || key.empty()) {
        return std::nullopt;
    }
    return id;
}

// A 32-bit pattern written signed, unsigned or as "0x" and up to 8 digits.
std::optional<uint32_t> Word(const json::Value& v) {
    if (v.IsInteger()) {
        const int64_t n = v.AsInteger();
        if (n >= INT32_MIN && n <= int64_t(UINT32_MAX)) {
            return uint32_t(n);
        }
        return std::nullopt;
    }
    if (v.IsString()) {
        const std::string& s = v.AsString();
        if (s.size() < 3 || s.size() > 10 || s[0] != '0' || (s[1] != 'x' && s[1] != 'X')) {
            return std::nullopt;
        }
        uint32_t value = 0;
        if (base::ReadHex(s.c_str() + 2, s.size() - 2, &value) != s.size() - 2) {
            return std::nullopt;
        }
        return value;
    }
    return std::nullopt;
}

std::optional<std::vector<uint8_t>> HexBytes(const std::string& s) {
    if (s.size() % 2 != 0) {
        return std::nullopt;
    }
    std::vector<uint8_t> bytes;
    for (size_t i = 0; i < s.size(); i += 2) {
        const int high = base::HexDigitValue(s[i]);
        const int low = base::HexDigitValue(s[i + 1]);
        if (high < 0 || low < 0) {
            return std::nullopt;
        }
        bytes.push_back(uint8_t(high << 4 | low));
    }
    return bytes;
}

// Calls `take` with each member of the object `name` under its request id.
template <typename Take>
void ForEachId(const json::Value& doc, const char* name, std::string* error, Take take) {
    const json::Value* object = doc.Find(name);
    if (!object || object->IsNull()) {
        return;
    }
    if (!object->IsObject()) {
        Note(error, std::string(name) + " is not an object");
        return;
    }
    for (size_t i = 0; i < object->keys().size(); ++i) {
        const std::string& key = object->keys()[i];
        const auto id = RequestId(key);
        if (!id || !take(*id, object->ValueAt(i))) {
            Note(error, std::string(name) + "." + key + " is not valid");
        }
    }
}

void IdList(const json::Value& doc, const char* name, std::set<int32_t>* out, std::string* error) {
    const json::Value* list = doc.Find(name);
    if (!list || list->IsNull()) {
        return;
    }
    if (!list->IsArray()) {
        Note(error, std::string(name) + " is not an array");
        return;
    }
    for (size_t i = 0; i < list->size(); ++i) {
        const json::Value& v = (*list)[i];
        if (v.IsInteger() && v.AsInteger() >= INT32_MIN && v.AsInteger() <= INT32_MAX) {
            out->insert(int32_t(v.AsInteger()));
        } else {
            Note(error, std::string(name) + "[" + std::to_string(i) + "] is no request id");
        }
    }
}

void Text(const json::Value& doc, const char* name, std::string* out, std::string* error) {
    const json::Value* v = doc.Find(name);
    if (!v || v->IsNull()) {
        return;
    }
    if (v->IsString()) {
        *out = v->AsString();
    } else {
        Note(error, std::string(name) + " is not a text");
    }
}

}  // namespace

Script ParseScript(const std::string& text, std::string* error) {
    Script s;
    std::string why;
    const std::optional<json::Value> doc = json::Parse(text, &why);
    if (!doc || !doc->IsObject()) {
        Note(error, doc ? "the script is not an object" : why);
        return s;
    }
    if (const json::Value* v = doc->Find("signed_in"); v && !v->IsNull()) {
        if (v->IsBool()) {
            s.signedIn = v->AsBool();
        } else {
            Note(error, "signed_in is not a boolean");
        }
    }
    if (const json::Value* v = doc->Find("update"); v && !v->IsNull()) {
        const json::Value* version = v->IsObject() ? v->Find("version") : nullptr;
        const json::Value* banner = v->IsObject() ? v->Find("banner") : nullptr;
        const json::Value* link = v->IsObject() ? v->Find("link") : nullptr;
        if (version && version->IsString() && banner && banner->IsString() && link &&
            link->IsString()) {
            s.update = UpdateOffer{version->AsString(), banner->AsString(), link->AsString()};
        } else {
            Note(error, "update needs the texts version, banner and link");
        }
    }
    Text(*doc, "messaging_token", &s.messagingToken, error);
    Text(*doc, "sso_token", &s.ssoToken, error);
    Text(*doc, "sso_link", &s.ssoLink, error);
    ForEachId(*doc, "status", error, [&](int32_t id, const json::Value& v) {
        const auto word = Word(v);
        if (word) {
            s.status[id] = int32_t(*word);
        }
        return bool(word);
    });
    ForEachId(*doc, "delay_ms", error, [&](int32_t id, const json::Value& v) {
        if (!v.IsInteger() || v.AsInteger() < 0) {
            return false;
        }
        s.delayMs[id] = uint32_t(std::min<int64_t>(v.AsInteger(), kLongestDelayMs));
        return true;
    });
    IdList(*doc, "silent", &s.silent, error);
    IdList(*doc, "exit_on", &s.exitOn, error);
    ForEachId(*doc, "answer_id", error, [&](int32_t id, const json::Value& v) {
        if (!v.IsInteger() || v.AsInteger() < INT32_MIN || v.AsInteger() > INT32_MAX) {
            return false;
        }
        s.answerId[id] = int32_t(v.AsInteger());
        return true;
    });
    ForEachId(*doc, "answer_size", error, [&](int32_t id, const json::Value& v) {
        // Whole words from a bare header up to what any answer could need.
        if (!v.IsInteger() || v.AsInteger() < 24 || v.AsInteger() > 1024 ||
            v.AsInteger() % 4 != 0) {
            return false;
        }
        s.answerSize[id] = uint32_t(v.AsInteger());
        return true;
    });
    ForEachId(*doc, "tag", error, [&](int32_t id, const json::Value& v) {
        const auto word = Word(v);
        if (word) {
            s.tag[id] = *word;
        }
        return bool(word);
    });
    ForEachId(*doc, "region_size", error, [&](int32_t id, const json::Value& v) {
        if (!v.IsInteger() || v.AsInteger() < 0 || v.AsInteger() > int64_t(UINT32_MAX)) {
            return false;
        }
        s.regionSize[id] = uint32_t(v.AsInteger());
        return true;
    });
    ForEachId(*doc, "text_hex", error, [&](int32_t id, const json::Value& v) {
        auto bytes = v.IsString() ? HexBytes(v.AsString()) : std::nullopt;
        if (bytes) {
            s.textBytes[id] = std::move(*bytes);
        }
        return bool(bytes);
    });
    if (const json::Value* v = doc->Find("record_requests"); v && !v->IsNull()) {
        if (v->IsBool()) {
            s.recordRequests = v->AsBool();
        } else {
            Note(error, "record_requests is not a boolean");
        }
    }
    return s;
}

Script LoadScript(std::string* error) {
    std::string why;
    bool missing = false;
    const std::optional<std::string> text =
        json::ReadFile(simmac::RunPath("usercenter.json"), &why, &missing);
    if (!text) {
        if (!missing) {
            Note(error, why);
        }
        return Script{};
    }
    return ParseScript(*text, error);
}

}  // namespace plat::usercenter
