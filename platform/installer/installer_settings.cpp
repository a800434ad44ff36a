#include "installer/installer_settings.h"

#include "simmac/json.h"
#include "simmac/machine_root.h"

namespace plat::installer {

namespace {
// A limit past an hour is a mistake in the file, not a wish to wait.
constexpr int64_t kLongestStartLimitMs = 3600 * 1000;
}  // namespace

Settings LoadSettings(std::string* error) {
    Settings s;
    std::string why;
    bool missing = false;
    const std::optional<std::string> text =
        json::ReadFile(simmac::RunPath("installer.json"), &why, &missing);
    std::optional<json::Value> doc;
    if (text) {
        doc = json::Parse(*text, &why);
    } else if (missing) {
        return s;
    }
    if (!doc || !doc->IsObject()) {
        if (error) {
            *error = doc ? "run/installer.json is not an object" : "run/installer.json: " + why;
        }
        return s;
    }
    if (const json::Value* v = doc->Find("version"); v && v->IsInteger() && v->AsInteger() >= 0) {
        s.version = uint64_t(v->AsInteger());
    }
    if (const json::Value* v = doc->Find("identify"); v && v->IsString()) {
        s.answerIdentify = v->AsString() != "ignore";
    }
    if (const json::Value* v = doc->Find("answer_code"); v && v->IsInteger()) {
        // Written signed or as the unsigned 32-bit pattern (0xFACE0001 as
        // 4207804417); other values do not fit a code.
        const int64_t code = v->AsInteger();
        if (code >= INT32_MIN && code <= int64_t(UINT32_MAX)) {
            s.answerCode = int32_t(uint32_t(code));
        }
    }
    if (const json::Value* v = doc->Find("helper_start_limit_ms"); v && v->IsInteger()) {
        const int64_t ms = v->AsInteger();
        if (ms >= 0) {
            s.helperStartLimitMs = uint32_t(ms > kLongestStartLimitMs ? kLongestStartLimitMs : ms);
        }
    }
    return s;
}

}  // namespace plat::installer
