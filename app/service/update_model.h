// The values the update flow passes around: the update record the
// user-center service delivers, the three-part version number, one offered
// update and the outcome of a check the user started.
//
// Whether an update exists is the service's decision: the application only
// parses the offered version, shows it and matches it against the versions
// the user chose to skip.
#pragma once

#include <compare>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "cf/cf_bundle.h"
#include "cf/cf_error.h"
#include "cf/cf_url.h"
#include "mcom/cf_ref.h"

namespace app {

// The update information as the service's answer carries it: three byte
// strings, in wire order.
struct UpdateInformationRecord {
    std::string version;
    std::string banner;
    std::string download_link;
};

// One answer of the update-information request.
class KaUpdateInformation {
public:
    // None when a field is not UTF-8 text or the link is no absolute URL
    // (checked as strictly as the system's URL-from-string conversion, with
    // nothing escaped or repaired): such an answer reads as no update.
    static std::shared_ptr<KaUpdateInformation> make(const UpdateInformationRecord& record);

    // The offered version as the service wrote it.
    const std::string& version() const { return m_version; }
    // HTML text describing the update.
    const std::string& banner() const { return m_banner; }
    // Where the package is downloaded from; never empty.
    const mcom::CFRef<plat::CFURLRef>& download_link() const { return m_downloadLink; }
    // The link's text, as the service wrote it.
    const std::string& downloadLinkText() const { return m_downloadLinkText; }

private:
    KaUpdateInformation(std::string version, std::string banner, std::string linkText,
                        mcom::CFRef<plat::CFURLRef> link);

    std::string m_version;
    std::string m_banner;
    std::string m_downloadLinkText;
    mcom::CFRef<plat::CFURLRef> m_downloadLink;
};

// A version of three unsigned 64-bit numbers.
struct VUVersion {
    uint64_t major = 0;
    uint64_t minor = 0;
    uint64_t patch = 0;

    // Exactly three "."-separated parts, each an optional "+" or "-" and
    // one or more decimal digits that fit in 64 bits ("-" only on a zero).
    // Nothing is trimmed.
    static std::optional<VUVersion> parse(std::string_view text);

    // The application's own version: the main bundle's CFBundleVersion
    // (not the short version), parsed once; 0.0.0 when it is missing, is
    // no text or does not parse.
    static VUVersion current();
    // The same rule for any bundle (null: 0.0.0).
    static VUVersion ofBundle(plat::CFBundleRef bundle);

    // The numbers in decimal without leading zeros, joined by "."; also the
    // key of a skipped version and the version value of usage events.
    std::string description() const;

    friend bool operator==(const VUVersion&, const VUVersion&) = default;
    friend std::strong_ordering operator<=>(const VUVersion&, const VUVersion&) = default;
};

// One offered update; immutable.
class VUUpdateItem {
public:
    // None when the information's version does not parse.
    static std::shared_ptr<const VUUpdateItem> make(const KaUpdateInformation& information);

    const VUVersion& version() const { return m_version; }
    const std::string& banner() const { return m_banner; }
    const mcom::CFRef<plat::CFURLRef>& downloadURL() const { return m_downloadURL; }
    const std::string& downloadURLText() const { return m_downloadURLText; }

private:
    VUUpdateItem(VUVersion version, std::string banner, std::string urlText,
                 mcom::CFRef<plat::CFURLRef> url);

    VUVersion m_version;
    std::string m_banner;
    std::string m_downloadURLText;
    mcom::CFRef<plat::CFURLRef> m_downloadURL;
};

// The outcome of a check the user started.
class VUUpdateCheckResult {
public:
    struct Found {
        std::shared_ptr<const VUUpdateItem> item;
    };
    struct Error {
        mcom::CFRef<plat::CFErrorRef> error;
    };
    struct NotFound {};

    // Information whose version parses: found; otherwise an error: error;
    // otherwise not found.
    static VUUpdateCheckResult from(const std::shared_ptr<KaUpdateInformation>& information,
                                    const mcom::CFRef<plat::CFErrorRef>& error);

    static VUUpdateCheckResult found(std::shared_ptr<const VUUpdateItem> item);
    static VUUpdateCheckResult failed(mcom::CFRef<plat::CFErrorRef> error);
    static VUUpdateCheckResult notFound();

    bool isFound() const { return std::holds_alternative<Found>(m_value); }
    bool isError() const { return std::holds_alternative<Error>(m_value); }
    bool isNotFound() const { return std::holds_alternative<NotFound>(m_value); }
    // Null unless found.
    std::shared_ptr<const VUUpdateItem> item() const;
    // Empty unless an error.
    mcom::CFRef<plat::CFErrorRef> error() const;

    const std::variant<Found, Error, NotFound>& value() const { return m_value; }

private:
    explicit VUUpdateCheckResult(std::variant<Found, Error, NotFound> value)
        : m_value(std::move(value)) {}

    std::variant<Found, Error, NotFound> m_value;
};

}  // namespace app
