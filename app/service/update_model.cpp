/*
 * Turns the service's raw update record into checked values in two stages, then sums up the
 * outcome of a check. KaUpdateInformation::make vets the text encoding and the link and converts
 * the link to a URL; VUUpdateItem::make then requires the version to parse, so an unparsable
 * version passes the first stage and is stopped at the second. VUUpdateCheckResult::from runs that
 * second stage and chooses between found, error and not found. Rejected input comes back as a null
 * pointer or an empty optional, with no reason given. The application's own version goes through
 * the same parser.
 */
#include "app/service/update_model.h"

#include <utility>

#include "base/utf16.h"
#include "cf/cf_string.h"
#include "mcom/cf.h"

namespace app {

namespace {

// Decodes one character at a time and skips the bytes it took. A result of zero counts as failure
// too, since the loop would otherwise make no progress. Empty text passes.
bool IsUtf8(std::string_view text) {
    const auto* p = reinterpret_cast<const uint8_t*>(text.data());
    size_t left = text.size();
    while (left > 0) {
        char32_t cp = 0;
        const int n = base::DecodeUtf8(p, left, &cp);
        if (n <= 0) {
            return false;
        }
        p += n;
        left -= size_t(n);
    }
    return true;
}

// A scheme (RFC 3986: a letter, then letters, digits, "+", "-", ".") and
// its ":" lead the text.
bool HasScheme(std::string_view text) {
    if (text.empty() ||
        !((text[0] >= 'a' && text[0] <= 'z') || (text[0] >= 'A' && text[0] <= 'Z'))) {
        return false;
    }
    for (size_t i = 1; i < text.size(); ++i) {
        const char c = text[i];
        if (c == ':') {
            // A bare scheme is not enough: in "https:" the colon is at index 5 and the size is 6,
            // so 6 < 6 fails.
            return i + 1 < text.size();
        }
        const bool schemeChar = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                                (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.';
        if (!schemeChar) {
            return false;
        }
    }
    return false;
}

mcom::CFRef<plat::CFURLRef> MakeURL(const std::string& text) {
    // The whole text, an embedded zero byte included, so that nothing after
    // one is silently dropped.
    auto string = mcom::CFRef<plat::CFStringRef>::Adopt(plat::CFStringCreateWithBytes(
        nullptr, reinterpret_cast<const uint8_t*>(text.data()), plat::CFIndex(text.size()),
        plat::kCFStringEncodingUTF8, false));
    if (!string) {
        return {};
    }
    // The Create functions return a reference the caller must release, so both results are
    // adopted. A text that the conversion refuses gives an empty reference, which make turns into
    // a null result.
    return mcom::CFRef<plat::CFURLRef>::Adopt(
        plat::CFURLCreateWithString(nullptr, string.get(), nullptr));
}

// One part of a version: an optional sign and one or more digits.
std::optional<uint64_t> ParsePart(std::string_view part) {
    bool negative = false;
    if (!part.empty() && (part[0] == '+' || part[0] == '-')) {
        negative = part[0] == '-';
        part.remove_prefix(1);
    }
    // An empty part and a lone sign both end up here with no digits left.
    if (part.empty()) {
        return std::nullopt;
    }
    uint64_t value = 0;
    for (const char c : part) {
        if (c < '0' || c > '9') {
            return std::nullopt;
        }
        const uint64_t digit = uint64_t(c - '0');
        // Tests before multiplying, because unsigned arithmetic would wrap silently. The largest
        // value is 18446744073709551615: with 1844674407370955161 read so far, a next digit 5
        // still fits, while for 6 the limit drops to 1844674407370955160 and the part is refused.
        if (value > (UINT64_MAX - digit) / 10) {
            return std::nullopt;
        }
        value = value * 10 + digit;
    }
    // "-0" is accepted as 0, while "-1" has no unsigned value and is refused.
    if (negative && value != 0) {
        return std::nullopt;
    }
    return value;
}

}  // namespace

KaUpdateInformation::KaUpdateInformation(std::string version, std::string banner,
                                         std::string linkText, mcom::CFRef<plat::CFURLRef> link)
    : m_version(std::move(version)),
      m_banner(std::move(banner)),
      m_downloadLinkText(std::move(linkText)),
      m_downloadLink(std::move(link)) {}

std::shared_ptr<KaUpdateInformation> KaUpdateInformation::make(
    const UpdateInformationRecord& record) {
    if (!IsUtf8(record.version) || !IsUtf8(record.banner) || !IsUtf8(record.download_link)) {
        return nullptr;
    }
    // A relative reference names nothing to download from.
    if (!HasScheme(record.download_link)) {
        return nullptr;
    }
    auto link = MakeURL(record.download_link);
    if (!link) {
        return nullptr;
    }
    // The constructor is private and out of reach of std::make_shared, hence the plain new.
    return std::shared_ptr<KaUpdateInformation>(new KaUpdateInformation(
        record.version, record.banner, record.download_link, std::move(link)));
}

std::optional<VUVersion> VUVersion::parse(std::string_view text) {
    uint64_t parts[3] = {};
    size_t count = 0;
    size_t start = 0;
    for (;;) {
        const size_t dot = text.find('.', start);
        const std::string_view part = text.substr(
            start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
        if (count == 3) {
            return std::nullopt;
        }
        const auto value = ParsePart(part);
        if (!value) {
            return std::nullopt;
        }
        parts[count++] = *value;
        if (dot == std::string_view::npos) {
            break;
        }
        // After a trailing dot start equals the text's size, where substr still yields an empty
        // part. ParsePart then refuses it, as for "1.2.".
        start = dot + 1;
    }
    if (count != 3) {
        return std::nullopt;
    }
    return VUVersion{parts[0], parts[1], parts[2]};
}

VUVersion VUVersion::ofBundle(plat::CFBundleRef bundle) {
    if (!bundle) {
        return {};
    }
    auto key = mcom::MakeString("CFBundleVersion");
    const plat::CFTypeRef value = plat::CFBundleGetValueForInfoDictionaryKey(bundle, key.get());
    // The value is borrowed from the bundle, so it is not released here. A property list can hold
    // a number or another type under this key, so the type test has to come before the cast.
    if (!value || plat::CFGetTypeID(value) != plat::CFStringGetTypeID()) {
        return {};
    }
    const std::string text = mcom::ToString(static_cast<plat::CFStringRef>(value));
    return parse(text).value_or(VUVersion{});
}

VUVersion VUVersion::current() {
    // The local static is initialised once, even when several threads arrive together. A 0.0.0
    // from a failed read is kept as well.
    static const VUVersion version = ofBundle(plat::CFBundleGetMainBundle());
    return version;
}

std::string VUVersion::description() const {
    return std::to_string(major) + "." + std::to_string(minor) + "." + std::to_string(patch);
}

VUUpdateItem::VUUpdateItem(VUVersion version, std::string banner, std::string urlText,
                           mcom::CFRef<plat::CFURLRef> url)
    : m_version(version),
      m_banner(std::move(banner)),
      m_downloadURLText(std::move(urlText)),
      m_downloadURL(std::move(url)) {}

std::shared_ptr<const VUUpdateItem> VUUpdateItem::make(const KaUpdateInformation& information) {
    const auto version = VUVersion::parse(information.version());
    if (!version) {
        return nullptr;
    }
    return std::shared_ptr<const VUUpdateItem>(new VUUpdateItem(*version, information.banner(),
                                                                information.downloadLinkText(),
                                                                information.download_link()));
}

VUUpdateCheckResult VUUpdateCheckResult::from(
    const std::shared_ptr<KaUpdateInformation>& information,
    const mcom::CFRef<plat::CFErrorRef>& error) {
    // Usable information wins even when an error came with it. Information whose version does not
    // parse falls through, so it ends as the error if there is one and as not found otherwise.
    if (information) {
        if (auto item = VUUpdateItem::make(*information)) {
            return found(std::move(item));
        }
    }
    if (error) {
        return failed(error);
    }
    return notFound();
}

VUUpdateCheckResult VUUpdateCheckResult::found(std::shared_ptr<const VUUpdateItem> item) {
    return VUUpdateCheckResult(Found{std::move(item)});
}

VUUpdateCheckResult VUUpdateCheckResult::failed(mcom::CFRef<plat::CFErrorRef> error) {
    return VUUpdateCheckResult(Error{std::move(error)});
}

VUUpdateCheckResult VUUpdateCheckResult::notFound() {
    return VUUpdateCheckResult(NotFound{});
}

std::shared_ptr<const VUUpdateItem> VUUpdateCheckResult::item() const {
    const auto* found = std::get_if<Found>(&m_value);
    return found ? found->item : nullptr;
}

mcom::CFRef<plat::CFErrorRef> VUUpdateCheckResult::error() const {
    const auto* failure = std::get_if<Error>(&m_value);
    return failure ? failure->error : mcom::CFRef<plat::CFErrorRef>();
}

}  // namespace app
