// What the user-center stand-in answers: run/usercenter.json of the
// simulated Mac, read anew for every request.
//
//   {"signed_in": true,
//    "update": {"version": "1.2.3", "banner": "<p>..</p>", "link": "https://.."} or null,
//    "messaging_token": "..", "sso_token": "..", "sso_link": "https://..",
//    "status":   {"221": 2147483654},   a failure answer with that status
//    "delay_ms": {"211": 500},          answered that much later
//    "silent":   [219],                 never answered (the reply right is held)
//    "exit_on":  [220],                 the service ends on receiving it, unanswered
//    "answer_id":   {"211": 312},       the answer carries another id
//    "answer_size": {"211": 40},        the answer has another size: a whole
//                                       number of words from 24 to 1024; a
//                                       complex answer below 44 bytes carries
//                                       no descriptor
//    "tag":         {"219": 7},         the service answer's tag word
//    "region_size": {"211": 6},         the answer's region cut to that many bytes
//    "text_hex":    {"220": "c328"},    the text answer's bytes, in hex
//    "record_requests": true}           each request's bytes, as received
//                                       (region addresses cleared), and its
//                                       regions' bytes go to a line of
//                                       run/usercenter-requests.jsonl
//
// Ids are request ids, written as decimal keys. A status is written signed,
// as its unsigned 32-bit pattern, or as a "0x..." text. A missing file
// answers signed out, no update, empty texts.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace plat::usercenter {

struct UpdateOffer {
    std::string version;
    std::string banner;
    std::string link;
};

struct Script {
    bool signedIn = false;
    std::optional<UpdateOffer> update;
    std::string messagingToken;
    std::string ssoToken;
    std::string ssoLink;
    std::map<int32_t, int32_t> status;
    std::map<int32_t, uint32_t> delayMs;
    std::set<int32_t> silent;
    std::set<int32_t> exitOn;
    std::map<int32_t, int32_t> answerId;
    std::map<int32_t, uint32_t> answerSize;
    std::map<int32_t, uint32_t> tag;
    std::map<int32_t, uint32_t> regionSize;
    std::map<int32_t, std::vector<uint8_t>> textBytes;
    bool recordRequests = false;
};

// The longest delay taken from the file: longer is a mistake, not a wish.
inline constexpr uint32_t kLongestDelayMs = 600 * 1000;

// The script of run/usercenter.json. A file that cannot be read or parsed
// gives the defaults and `error`; a member of the wrong form is skipped and
// named in `error`.
Script LoadScript(std::string* error);

// The same from a document's text (for the tests).
Script ParseScript(const std::string& text, std::string* error);

}  // namespace plat::usercenter
