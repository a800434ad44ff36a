/*
 * Decides whether an update package may be used, and keeps packages on disk in folders of their
 * own. CheckUpdatePackage reads the file and hands the bytes to CheckUpdatePackageData, which goes
 * gate by gate: expected team, size, CA, CMS form, signer count, signature, key usage, signer's
 * team, content. The first gate that fails ends the check with its reason, and the payload is
 * filled in only after the last. OwnSigningTeam reads a team from the running code's own
 * signature. DeletePackage knows the folders of MovePackageIntoPrivateFolder by their name prefix
 * alone.
 */
#include "security/update_package.h"

#include <fcntl.h>
#include <openssl/bio.h>
#include <openssl/cms.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <memory>

#include "cf/cf_dictionary.h"
#include "cf/cf_string.h"
#include "security/names.h"
#include "security/security.h"

namespace plat::security {

// A const array is local to its source file by default in C++; extern lets this name refer to a
// definition elsewhere.
extern const char kUpdateSigningAuthorityPem[];

namespace {

// A package holds one application: far below this.
constexpr off_t kMaxPackageSize = off_t(4) << 30;
// DeletePackage removes a folder only when its name begins so. After a change here, folders made
// under the old prefix would stay behind.
constexpr char kPrivatePrefix[] = "update-package-";
constexpr char kPackageName[] = "package";

struct BioFree {
    void operator()(BIO* b) const { BIO_free(b); }
};
struct CmsFree {
    void operator()(CMS_ContentInfo* c) const { CMS_ContentInfo_free(c); }
};
struct StoreFree {
    void operator()(X509_STORE* s) const { X509_STORE_free(s); }
};
struct X509Free {
    void operator()(X509* x) const { X509_free(x); }
};
// Frees the stack but not the certificates on it, because CMS_get0_signers only lends them.
struct SignersFree {
    void operator()(STACK_OF(X509) * s) const { sk_X509_free(s); }
};

// Appends the oldest error on OpenSSL's queue, then empties the queue so that a later message does
// not report leftovers.
std::string OpenSslError(const char* what) {
    std::string text = what;
    unsigned long code = ERR_get_error();
    if (code != 0) {
        char buffer[256];
        ERR_error_string_n(code, buffer, sizeof buffer);
        text += ": ";
        text += buffer;
    }
    ERR_clear_error();
    return text;
}

// Builds a new result, so the payload stays empty even if CMS_verify had already written out
// content.
UpdatePackageCheck Refused(std::string error) {
    UpdatePackageCheck check;
    check.error = std::move(error);
    return check;
}

// The certificates of the PEM text in a store of their own. The store
// checks no purpose of its own: the signer's key usage is checked below,
// for code signing rather than for mail.
std::unique_ptr<X509_STORE, StoreFree> StoreOf(std::string_view pem, std::string* error) {
    // BIO_new_mem_buf takes an int and reads a negative length as "up to the zero byte", so the
    // size is bounded before the cast.
    if (pem.size() > size_t(INT_MAX)) {
        *error = "cannot hold the update CA";
        return nullptr;
    }
    std::unique_ptr<X509_STORE, StoreFree> store(X509_STORE_new());
    std::unique_ptr<BIO, BioFree> bio(BIO_new_mem_buf(pem.data(), int(pem.size())));
    if (!store || !bio) {
        *error = "cannot hold the update CA";
        return nullptr;
    }
    int count = 0;
    while (X509* cert = PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr)) {
        // The store takes its own reference when a certificate is added, so this one is dropped on
        // each round.
        std::unique_ptr<X509, X509Free> owned(cert);
        if (X509_STORE_add_cert(store.get(), cert) != 1) {
            *error = OpenSslError("cannot hold the update CA");
            return nullptr;
        }
        ++count;
    }
    // The loop ends with a failed read, even at the plain end of the text, and that leaves an
    // error on the queue.
    ERR_clear_error();
    if (count == 0) {
        *error = "no update CA";
        return nullptr;
    }
    X509_STORE_set_purpose(store.get(), X509_PURPOSE_ANY);
    return store;
}

// The one OU of the subject, as UTF-8; none when there is none or several.
std::optional<std::string> SubjectOU(X509* cert) {
    X509_NAME* subject = X509_get_subject_name(cert);
    const int at = X509_NAME_get_index_by_NID(subject, NID_organizationalUnitName, -1);
    // The second search goes on after the entry already found. Without it, a subject with two OUs
    // would be judged by the first.
    if (at < 0 || X509_NAME_get_index_by_NID(subject, NID_organizationalUnitName, at) >= 0) {
        return std::nullopt;
    }
    ASN1_STRING* value = X509_NAME_ENTRY_get_data(X509_NAME_get_entry(subject, at));
    unsigned char* utf8 = nullptr;
    const int length = ASN1_STRING_to_UTF8(&utf8, value);
    if (length < 0) {
        return std::nullopt;
    }
    // Built from the length, so a value with a zero byte inside cannot pass for the shorter name
    // before it.
    std::string text(reinterpret_cast<char*>(utf8), size_t(length));
    OPENSSL_free(utf8);
    return text;
}

// Short reads go on where they stopped: with 4 of 10 bytes read, the next call asks for 6. An end
// of file before the full size is a failure.
bool ReadWhole(int fd, off_t size, std::string* out) {
    out->resize(size_t(size));
    size_t done = 0;
    while (done < out->size()) {
        const ssize_t n = ::read(fd, out->data() + done, out->size() - done);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            return false;
        }
        done += size_t(n);
    }
    // A file that grew while it was read is not the one that was sized.
    char extra;
    return ::read(fd, &extra, 1) == 0;
}

// "/x/y" gives "/x", "/x" gives "/" and "x" gives ".".
std::string Dirname(const std::string& path) {
    const size_t slash = path.find_last_of('/');
    if (slash == std::string::npos) {
        return ".";
    }
    return slash == 0 ? "/" : path.substr(0, slash);
}

std::string Basename(const std::string& path) {
    const size_t slash = path.find_last_of('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

}  // namespace

std::string_view UpdateSigningAuthority() {
    return kUpdateSigningAuthorityPem;
}

UpdatePackageCheck CheckUpdatePackageData(std::string_view data, std::string_view caPem,
                                          const std::string& team) {
    if (!IsTeamIdentifier(team)) {
        return Refused("no signing team to check the package against");
    }
    if (data.empty() || data.size() > size_t(INT_MAX)) {
        return Refused("the package is empty or too large");
    }
    std::string error;
    auto store = StoreOf(caPem, &error);
    if (!store) {
        return Refused(error);
    }
    // OpenSslError reports the oldest error, so one left by an earlier call would be named as the
    // cause of a failed parse.
    ERR_clear_error();
    std::unique_ptr<BIO, BioFree> in(BIO_new_mem_buf(data.data(), int(data.size())));
    std::unique_ptr<CMS_ContentInfo, CmsFree> cms(in ? d2i_CMS_bio(in.get(), nullptr) : nullptr);
    if (!cms) {
        return Refused(OpenSslError("the package is no signed update package"));
    }
    if (OBJ_obj2nid(CMS_get0_type(cms.get())) != NID_pkcs7_signed) {
        return Refused("the package is no signed update package");
    }
    STACK_OF(CMS_SignerInfo)* signers = CMS_get0_SignerInfos(cms.get());
    // Counts the signer entries in the package; the count after CMS_verify is of the certificates
    // found for them.
    if (signers == nullptr || sk_CMS_SignerInfo_num(signers) != 1) {
        return Refused("the package must have exactly one signer");
    }
    std::unique_ptr<BIO, BioFree> out(BIO_new(BIO_s_mem()));
    if (!out) {
        return Refused("cannot hold the package's content");
    }
    // Binary: the content is taken byte for byte, no line ends rewritten.
    if (CMS_verify(cms.get(), nullptr, store.get(), nullptr, out.get(), CMS_BINARY) != 1) {
        return Refused(OpenSslError("the package's signature does not verify"));
    }
    // May be called only after CMS_verify has succeeded. The certificates belong to cms, which
    // must outlive signer.
    std::unique_ptr<STACK_OF(X509), SignersFree> certs(CMS_get0_signers(cms.get()));
    if (!certs || sk_X509_num(certs.get()) != 1) {
        return Refused("the package must have exactly one signer");
    }
    X509* signer = sk_X509_value(certs.get(), 0);
    // Without the extension X509_get_extended_key_usage returns all bits set, so the flag has to
    // be tested too, or a certificate with no extended key usage would pass.
    if ((X509_get_extension_flags(signer) & EXFLAG_XKUSAGE) == 0 ||
        (X509_get_extended_key_usage(signer) & XKU_CODE_SIGN) == 0) {
        return Refused("the package's signer is not meant for code signing");
    }
    const std::optional<std::string> ou = SubjectOU(signer);
    if (!ou || *ou != team) {
        return Refused("the package is signed by another team than " + team + " (" +
                       (ou ? *ou : std::string("none")) + ")");
    }
    BUF_MEM* content = nullptr;
    BIO_get_mem_ptr(out.get(), &content);
    if (content == nullptr || content->length == 0) {
        return Refused("the package holds nothing");
    }
    UpdatePackageCheck check;
    check.ok = true;
    // Copies the content, because the buffer belongs to out and goes away with it.
    check.payload.assign(content->data, content->length);
    return check;
}

UpdatePackageCheck CheckUpdatePackage(const std::string& path, std::string_view caPem,
                                      const std::string& team) {
    // O_NOFOLLOW refuses a link as the last part of the path, and O_NONBLOCK keeps the open from
    // waiting on a FIFO. The fstat below asks about the open descriptor, so the file measured is
    // the file read.
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
    if (fd < 0) {
        return Refused("cannot open the package: " + std::string(std::strerror(errno)));
    }
    struct stat st;
    std::string data;
    std::string error;
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        error = "the package is no regular file";
    } else if (st.st_size <= 0 || st.st_size > kMaxPackageSize) {
        error = "the package is empty or too large";
    } else if (!ReadWhole(fd, st.st_size, &data)) {
        error = "cannot read the package";
    }
    ::close(fd);
    if (!error.empty()) {
        return Refused(error);
    }
    return CheckUpdatePackageData(data, caPem, team);
}

std::optional<std::string> OwnSigningTeam() {
    SecCodeRef self = nullptr;
    if (SecCodeCopySelf(kSecCSDefaultFlags, &self) != errSecSuccess || self == nullptr) {
        return std::nullopt;
    }
    CFDictionaryRef info = nullptr;
    const OSStatus status = SecCodeCopySigningInformation(self, kSecCSSigningInformation, &info);
    CFRelease(self);
    if (status != errSecSuccess || info == nullptr) {
        return std::nullopt;
    }
    std::optional<std::string> team;
    const void* value = CFDictionaryGetValue(info, kSecCodeInfoTeamIdentifier);
    if (value != nullptr && CFGetTypeID(value) == CFStringGetTypeID()) {
        // The dictionary only lends the value, so it is copied before info is released.
        team = CFStringGetUTF8(static_cast<CFStringRef>(value));
    }
    CFRelease(info);
    if (team && !IsTeamIdentifier(*team)) {
        return std::nullopt;
    }
    return team;
}

std::optional<std::string> MovePackageIntoPrivateFolder(const std::string& package,
                                                        const std::string& parent,
                                                        std::string* error) {
    // mkdtemp replaces the six X in place, so afterwards this string is the folder's real name.
    std::string pattern = parent + "/" + kPrivatePrefix + "XXXXXX";
    // mkdtemp makes it 0700, whatever the umask.
    if (::mkdtemp(pattern.data()) == nullptr) {
        *error = "cannot make a private folder in " + parent + ": " + std::strerror(errno);
        return std::nullopt;
    }
    const std::string target = pattern + "/" + kPackageName;
    struct stat st;
    if (::lstat(package.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
        *error = "the package is no regular file";
        ::rmdir(pattern.c_str());
        return std::nullopt;
    }
    // rename does not cross file systems, so parent has to be on the same one as the package.
    if (::rename(package.c_str(), target.c_str()) != 0) {
        *error = "cannot move the package into " + pattern + ": " + std::strerror(errno);
        ::rmdir(pattern.c_str());
        return std::nullopt;
    }
    return target;
}

// Uses lstat, so a link in place of the folder or the file does not count. A folder mode of 0700 &
// 077 is 0 and passes; 0750 & 077 is 050 and does not.
bool IsInPrivateFolder(const std::string& path) {
    struct stat folder;
    struct stat file;
    if (::lstat(Dirname(path).c_str(), &folder) != 0 || !S_ISDIR(folder.st_mode) ||
        ::lstat(path.c_str(), &file) != 0 || !S_ISREG(file.st_mode)) {
        return false;
    }
    return folder.st_uid == ::geteuid() && (folder.st_mode & 077) == 0 &&
           file.st_uid == ::geteuid();
}

void DeletePackage(const std::string& path) {
    ::unlink(path.c_str());
    const std::string folder = Dirname(path);
    // rmdir takes only an empty folder, so one that still holds something stays even when its name
    // matches.
    if (Basename(folder).rfind(kPrivatePrefix, 0) == 0) {
        ::rmdir(folder.c_str());
    }
}

}  // namespace plat::security
