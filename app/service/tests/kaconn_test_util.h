// The asynchronous requests run to their completion (the main queue served
// meanwhile), and what the completion received as one comparable value.
#pragma once

#include <chrono>
#include <cstdint>
#include <cstring>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "app/service/ka_server_connection.h"
#include "cf/cf_error.h"
#include "cf/cf_string.h"
#include "dispatch/dispatch.h"

namespace app::kaconn_test {

inline std::string Utf8(plat::CFStringRef s) {
    if (!s) {
        return "";
    }
    std::vector<char> buffer(size_t(plat::CFStringGetMaximumSizeForEncoding(
                                 plat::CFStringGetLength(s), plat::kCFStringEncodingUTF8)) +
                             1);
    plat::CFStringGetCString(s, buffer.data(), plat::CFIndex(buffer.size()),
                             plat::kCFStringEncodingUTF8);
    return buffer.data();
}

struct Outcome {
    enum Kind { kText, kUpdate, kError, kNeither, kNoCompletion } kind = kNoCompletion;
    std::string text;  // kText: the value; kUpdate: "update"
    std::string domain;
    int64_t code = 0;

    static Outcome Text(std::string t) { return {kText, std::move(t), "", 0}; }
    static Outcome Error(std::string d, int64_t c) { return {kError, "", std::move(d), c}; }
    static Outcome Neither() { return {kNeither, "", "", 0}; }
    static Outcome Update() { return {kUpdate, "update", "", 0}; }

    bool operator==(const Outcome& o) const {
        return kind == o.kind && text == o.text && domain == o.domain && code == o.code;
    }
};

inline std::ostream& operator<<(std::ostream& out, const Outcome& o) {
    static const char* const kinds[] = {"text", "update", "error", "neither", "no completion"};
    return out << kinds[o.kind] << " \"" << o.text << "\" " << o.domain << " " << o.code;
}

inline Outcome FromError(const KaError& error) {
    return Outcome::Error(Utf8(plat::CFErrorGetDomain(error.get())),
                          int64_t(plat::CFErrorGetCode(error.get())));
}

// Runs `start` and serves the main queue until its completion has run.
template <class Start>
Outcome RunText(Start start) {
    std::optional<Outcome> got;
    start([&got](std::optional<std::string> text, KaError error) {
        if (error && text) {
            got = Outcome::Error("both a value and an error", 0);
        } else if (error) {
            got = FromError(error);
        } else if (text) {
            got = Outcome::Text(*text);
        } else {
            got = Outcome::Neither();
        }
    });
    plat::dispatch::RunMainQueueUntil([&] { return got.has_value(); }, std::chrono::seconds(30));
    return got.value_or(Outcome{});
}

inline Outcome SsoToken(KaServerConnection& c) {
    return RunText([&](auto done) { c.getZendeskSsoToken(done); });
}
inline Outcome SsoLink(KaServerConnection& c) {
    return RunText([&](auto done) { c.getZendeskSsoLink(done); });
}
inline Outcome MessagingToken(KaServerConnection& c, const std::string& key) {
    return RunText([&](auto done) { c.getZendeskMessagingToken(key, done); });
}

inline Outcome UpdateInformation(KaServerConnection& c, bool showUnpublished,
                                 const std::string& locale,
                                 std::shared_ptr<KaUpdateInformation>* value = nullptr) {
    std::optional<Outcome> got;
    c.getUpdateInformation(showUnpublished, locale,
                           [&](std::shared_ptr<KaUpdateInformation> info, KaError error) {
                               if (error && info) {
                                   got = Outcome::Error("both a value and an error", 0);
                               } else if (error) {
                                   got = FromError(error);
                               } else if (info) {
                                   got = Outcome::Update();
                               } else {
                                   got = Outcome::Neither();
                               }
                               if (value) {
                                   *value = info;
                               }
                           });
    plat::dispatch::RunMainQueueUntil([&] { return got.has_value(); }, std::chrono::seconds(30));
    return got.value_or(Outcome{});
}

inline uint32_t Word(const std::vector<uint8_t>& bytes, size_t offset) {
    uint32_t v = 0;
    if (offset + 4 <= bytes.size()) {
        std::memcpy(&v, bytes.data() + offset, 4);
    }
    return v;
}

}  // namespace app::kaconn_test
