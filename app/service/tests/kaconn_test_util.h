// The asynchronous requests run to their completion (the main queue served
// meanwhile), and what the completion received as one comparable value.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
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

// The files below `dir` that hold any of `secrets`, as "path: secret".
// `skip` names paths relative to `dir` that are left out: files, or
// folders with all below them (the simulated disks are raw images).
inline std::vector<std::string> FilesHolding(const std::string& dir,
                                             const std::vector<std::string>& secrets,
                                             const std::vector<std::string>& skip = {"disks"}) {
    std::vector<std::string> found;
    namespace fs = std::filesystem;
    std::error_code ec;
    for (fs::recursive_directory_iterator
             it(dir, fs::directory_options::skip_permission_denied, ec),
         end;
         it != end; it.increment(ec)) {
        if (ec) {
            break;
        }
        const std::string relative = fs::relative(it->path(), dir, ec).string();
        if (std::find(skip.begin(), skip.end(), relative) != skip.end()) {
            if (it->is_directory()) {
                it.disable_recursion_pending();
            }
            continue;
        }
        if (it->is_symlink() || !it->is_regular_file()) {
            continue;
        }
        std::ifstream in(it->path(), std::ios::binary);
        const std::string text((std::istreambuf_iterator<char>(in)),
                               std::istreambuf_iterator<char>());
        for (const std::string& secret : secrets) {
            if (text.find(secret) != std::string::npos) {
                found.push_back(relative + ": " + secret);
            }
        }
    }
    return found;
}

}  // namespace app::kaconn_test
