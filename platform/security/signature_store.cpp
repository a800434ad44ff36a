/*
 * Keeps signature records as JSON files named by the SHA-256 of an executable, and works out from
 * the file system what such a record is compared with. ResolveLayout turns a host path into a
 * bundle or a lone executable, Sha256OfFile gives the key that FindRecord and WriteRecord take,
 * and HashResources builds a map of the same shape as the record's resources. FactsOf turns a
 * loaded record into what a requirement is matched against. Nothing is cached between calls: the
 * store's path and the files are read anew each time.
 */
#include "security/signature_store.h"

#include <dirent.h>
#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>

#include "cf/cf.h"
#include "cf/cf_plist.h"
#include "simmac/json.h"
#include "simmac/machine_root.h"

#ifndef PLAT_SECURITY_DEFAULT_STORE
#error "PLAT_SECURITY_DEFAULT_STORE must name the build's signature store"
#endif

namespace plat::security {

namespace {

// Two lowercase digits a byte, high half first: 0xAF gives "af", and a 32-byte digest gives the 64
// characters IsHash asks for.
std::string Hex(const unsigned char* bytes, size_t n) {
    static const char kDigits[] = "0123456789abcdef";
    std::string out;
    out.reserve(2 * n);
    for (size_t i = 0; i < n; ++i) {
        out += kDigits[bytes[i] >> 4];
        out += kDigits[bytes[i] & 15];
    }
    return out;
}

// The hash becomes a file name in the store, so this check also keeps slashes and dots out of the
// path. Uppercase digits are refused, which leaves one name per digest.
bool IsHash(const std::string& s) {
    return s.size() == 64 && s.find_first_not_of("0123456789abcdef") == std::string::npos;
}

std::string RecordPath(const std::string& hash) {
    return StorePath() + "/" + hash + ".json";
}

bool IsDir(const std::string& p) {
    struct stat st;
    return ::stat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool IsFile(const std::string& p) {
    struct stat st;
    return ::stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// Works on the text alone: "/a/b" gives "/a", "/a" gives "/", and "a" gives ".". A trailing slash
// would count as an empty last component, so callers strip it first.
std::string Parent(const std::string& p) {
    const size_t slash = p.find_last_of('/');
    if (slash == std::string::npos) {
        return ".";
    }
    return slash == 0 ? "/" : p.substr(0, slash);
}

std::string Leaf(const std::string& p) {
    const size_t slash = p.find_last_of('/');
    return slash == std::string::npos ? p : p.substr(slash + 1);
}

// CFBundleExecutable of a bundle's Info.plist; empty when there is none.
std::string BundleExecutableName(const std::string& bundle) {
    CFPropertyListRef list =
        CFPropertyListCreateFromFile((bundle + "/Contents/Info.plist").c_str(), nullptr);
    std::string name;
    if (list && CFGetTypeID(list) == CFDictionaryGetTypeID()) {
        // The value is borrowed from the dictionary, so it is copied into name before the list is
        // released, and it gets no release of its own.
        const void* value =
            CFDictionaryGetValue(static_cast<CFDictionaryRef>(list), CFSTR("CFBundleExecutable"));
        if (value && CFGetTypeID(value) == CFStringGetTypeID()) {
            if (const char* p =
                    CFStringGetCStringPtr(static_cast<CFStringRef>(value), kCFStringEncodingUTF8)) {
                name = p;
            }
        }
    }
    if (list) {
        CFRelease(list);
    }
    // The name is one path component.
    if (name == "." || name == ".." || name.find('/') != std::string::npos) {
        name.clear();
    }
    return name;
}

// Every entry under `dir` (relative to `base`), not following links.
OSStatus Walk(const std::string& dir, const std::string& relative, const std::string& skip,
              std::map<std::string, std::string>* out, int depth) {
    // The starting folder has depth 0, so folders nested more than 64 below it make the walk fail
    // instead of recursing on.
    if (depth > 64) {
        return errSecCSSignatureNotVerifiable;
    }
    DIR* d = ::opendir(dir.c_str());
    if (!d) {
        return errSecCSSignatureNotVerifiable;
    }
    std::unique_ptr<DIR, int (*)(DIR*)> closer(d, ::closedir);
    OSStatus status = errSecSuccess;
    while (dirent* e = ::readdir(d)) {
        const std::string name = e->d_name;
        if (name == "." || name == "..") {
            continue;
        }
        const std::string path = dir + "/" + name;
        const std::string rel = relative.empty() ? name : relative + "/" + name;
        struct stat st;
        // lstat looks at the link itself, so a link to a folder is recorded as a link and not
        // entered; a loop of links cannot trap the walk.
        if (::lstat(path.c_str(), &st) != 0) {
            return errSecCSSignatureNotVerifiable;
        }
        if (S_ISDIR(st.st_mode)) {
            status = Walk(path, rel, skip, out, depth + 1);
        } else if (S_ISLNK(st.st_mode)) {
            char target[4096];
            const ssize_t n = ::readlink(path.c_str(), target, sizeof target);
            // readlink adds no terminating zero and cuts long targets silently. A completely
            // filled buffer may be such a cut, so it counts as a failure.
            if (n < 0 || size_t(n) >= sizeof target) {
                return errSecCSSignatureNotVerifiable;
            }
            (*out)[rel] = "link:" + std::string(target, size_t(n));
        } else if (S_ISREG(st.st_mode)) {
            // The comparison is on text, so skip must be spelled exactly as this walk builds its
            // paths. The main executable needs no entry because its hash is the record's key.
            if (path == skip) {
                continue;
            }
            auto hash = Sha256OfFile(path);
            if (!hash) {
                return errSecCSSignatureNotVerifiable;
            }
            (*out)[rel] = *hash;
        } else {
            // Devices, sockets and pipes are nothing a bundle may hold.
            (*out)[rel] = "special";
        }
        if (status != errSecSuccess) {
            return status;
        }
    }
    return errSecSuccess;
}

std::string MachineRoot() {
    return simmac::Root() + "/root";
}

// The slash after the prefix matters: "/m/root2" begins with "/m/root" but is not below it. A path
// is not below itself either.
bool Below(const std::string& path, const std::string& dir) {
    return path.size() > dir.size() && path.compare(0, dir.size(), dir) == 0 &&
           path[dir.size()] == '/';
}

}  // namespace

std::string StorePath() {
    const char* env = std::getenv("SIMMAC_SIGNATURES");
    // An empty variable counts as unset, and the build's own store is used.
    std::string path = env && *env ? env : PLAT_SECURITY_DEFAULT_STORE;
    while (path.size() > 1 && path.back() == '/') {
        path.pop_back();
    }
    return path;
}

// Reads from the descriptor's current position to the end and leaves it there, so a caller wanting
// the whole file must pass it at offset 0. The descriptor stays open.
std::optional<std::string> Sha256OfFd(int fd) {
    std::unique_ptr<EVP_MD_CTX, void (*)(EVP_MD_CTX*)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
    if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr) != 1) {
        errno = ENOMEM;
        return std::nullopt;
    }
    std::vector<unsigned char> buf(1 << 20);
    for (;;) {
        const ssize_t n = ::read(fd, buf.data(), buf.size());
        // A signal that interrupts the read is no failure; the same read is tried again.
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n < 0) {
            return std::nullopt;
        }
        if (n == 0) {
            break;
        }
        EVP_DigestUpdate(ctx.get(), buf.data(), size_t(n));
    }
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned size = 0;
    if (EVP_DigestFinal_ex(ctx.get(), digest, &size) != 1) {
        errno = EIO;
        return std::nullopt;
    }
    return Hex(digest, size);
}

std::optional<std::string> Sha256OfFile(const std::string& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        return std::nullopt;
    }
    auto hash = Sha256OfFd(fd);
    // close may overwrite errno, and the caller should see why the hash failed.
    const int saved = errno;
    ::close(fd);
    errno = saved;
    return hash;
}

// The status tells the failures apart: no record means unsigned, one that cannot be read is not
// verifiable, and one with bad content is unsupported. record is written only on success.
OSStatus FindRecord(const std::string& hash, Record* record) {
    if (!IsHash(hash)) {
        return errSecCSUnsigned;
    }
    std::string error;
    bool missing = false;
    auto text = json::ReadFile(RecordPath(hash), &error, &missing);
    if (!text) {
        return missing ? errSecCSUnsigned : errSecCSSignatureNotVerifiable;
    }
    auto doc = json::Parse(*text, &error);
    if (!doc || !doc->IsObject()) {
        return errSecCSSignatureUnsupported;
    }
    const json::Value* id = doc->Find("identifier");
    if (!id || !id->IsString() || id->AsString().empty()) {
        return errSecCSSignatureUnsupported;
    }
    Record r;
    r.identifier = id->AsString();
    // From here on, an optional member of the wrong type is treated as absent, except for the
    // entries of resources.
    if (const json::Value* team = doc->Find("team"); team && team->IsString()) {
        r.team = team->AsString();
    }
    if (const json::Value* cert = doc->Find("certificate"); cert && cert->IsObject()) {
        Certificate c;
        if (const json::Value* a = cert->Find("anchor"); a && a->IsString()) {
            c.anchor = a->AsString();
        }
        if (const json::Value* s = cert->Find("subject"); s && s->IsObject()) {
            for (size_t i = 0; i < s->keys().size(); ++i) {
                if (s->ValueAt(i).IsString()) {
                    c.subject[s->keys()[i]] = s->ValueAt(i).AsString();
                }
            }
        }
        if (const json::Value* f = cert->Find("fields"); f && f->IsArray()) {
            for (size_t i = 0; i < f->size(); ++i) {
                if ((*f)[i].IsString()) {
                    c.fields.push_back((*f)[i].AsString());
                }
            }
        }
        r.certificate = std::move(c);
    }
    if (const json::Value* t = doc->Find("time"); t && t->IsNumber()) {
        r.time = t->AsDouble();
    }
    if (const json::Value* b = doc->Find("bundle"); b && b->IsBool()) {
        r.bundle = b->AsBool();
    }
    if (const json::Value* res = doc->Find("resources"); res && res->IsObject()) {
        for (size_t i = 0; i < res->keys().size(); ++i) {
            // Skipping a bad entry would change the set of files the bundle is compared with, so
            // the whole record is refused.
            if (!res->ValueAt(i).IsString()) {
                return errSecCSSignatureUnsupported;
            }
            r.resources[res->keys()[i]] = res->ValueAt(i).AsString();
        }
    }
    *record = std::move(r);
    return errSecSuccess;
}

// Writes the members FindRecord reads. An empty team and a missing certificate are left out, and
// both read back as absent. Resources are stored for bundles alone.
bool WriteRecord(const std::string& hash, const Record& r, std::string* error) {
    if (!IsHash(hash)) {
        *error = "not a SHA-256: " + hash;
        return false;
    }
    json::Value doc = json::Value::Object();
    doc.Set("identifier", json::Value::String(r.identifier));
    if (!r.team.empty()) {
        doc.Set("team", json::Value::String(r.team));
    }
    if (r.certificate) {
        json::Value cert = json::Value::Object();
        cert.Set("anchor", json::Value::String(r.certificate->anchor));
        json::Value subject = json::Value::Object();
        for (const auto& [k, v] : r.certificate->subject) {
            subject.Set(k, json::Value::String(v));
        }
        cert.Set("subject", std::move(subject));
        json::Value fields = json::Value::Array();
        for (const auto& f : r.certificate->fields) {
            fields.Append(json::Value::String(f));
        }
        cert.Set("fields", std::move(fields));
        doc.Set("certificate", std::move(cert));
    }
    doc.Set("time", json::Value::Double(r.time));
    doc.Set("bundle", json::Value::Bool(r.bundle));
    if (r.bundle) {
        json::Value res = json::Value::Object();
        for (const auto& [k, v] : r.resources) {
            res.Set(k, json::Value::String(v));
        }
        doc.Set("resources", std::move(res));
    }
    const std::string store = StorePath();
    std::error_code made;
    std::filesystem::create_directories(store, made);
    // create_directories returns false for a folder that already exists, so the error code and the
    // folder itself are checked instead.
    if (made || !IsDir(store)) {
        *error = store + ": cannot make the store";
        return false;
    }
    const std::string path = RecordPath(hash);
    // The record is written beside its final place and then renamed, so a reader finds the old
    // record or the whole new one, never half of one. The process number keeps two writing
    // processes off each other's file.
    const std::string aside = path + ".tmp." + std::to_string(::getpid());
    const std::string text = json::Write(doc) + "\n";
    FILE* f = std::fopen(aside.c_str(), "we");
    bool ok = f && std::fwrite(text.data(), 1, text.size(), f) == text.size();
    if (f) {
        // Buffered data may reach the disk only at fclose, so its result counts too. It stands
        // first in the expression so that the file is closed even after a failed write.
        ok = std::fclose(f) == 0 && ok;
    }
    if (!ok || ::rename(aside.c_str(), path.c_str()) != 0) {
        ::unlink(aside.c_str());
        *error = path + ": cannot write the record";
        return false;
    }
    return true;
}

// Without a certificate all anchors stay false and the leaf maps empty, so such code can satisfy
// identifier clauses but no anchor or certificate clause.
SigningFacts FactsOf(const Record& r) {
    SigningFacts f;
    f.identifier = r.identifier;
    if (r.certificate) {
        // The anchor "apple" sets all three flags, "apple generic" sets the last two, and other
        // text sets none.
        f.anchorApple = r.certificate->anchor == "apple";
        f.anchorAppleGeneric = f.anchorApple || r.certificate->anchor == "apple generic";
        // Every certificate the store knows chains to an anchor the system
        // trusts.
        f.anchorTrusted = f.anchorAppleGeneric;
        f.leafSubject = r.certificate->subject;
        f.leafFields.insert(r.certificate->fields.begin(), r.certificate->fields.end());
    }
    return f;
}

// layout is written only on success. A folder must be a complete bundle, while a file may stand
// alone.
OSStatus ResolveLayout(const std::string& host_path, CodeLayout* layout) {
    std::string path = host_path;
    // Parent, Leaf and the later path comparisons need a path without trailing slashes; a lone "/"
    // is kept.
    while (path.size() > 1 && path.back() == '/') {
        path.pop_back();
    }
    struct stat st;
    if (path.empty() || ::stat(path.c_str(), &st) != 0) {
        return errSecCSStaticCodeNotFound;
    }
    CodeLayout out;
    if (S_ISDIR(st.st_mode)) {
        const std::string name = BundleExecutableName(path);
        const std::string exe = path + "/Contents/MacOS/" + name;
        if (name.empty() || !IsFile(exe)) {
            return errSecCSBadBundleFormat;
        }
        out.path = path;
        out.executable = exe;
        out.bundle = true;
    } else if (S_ISREG(st.st_mode)) {
        out.path = path;
        out.executable = path;
        // B/Contents/MacOS/N where B's Info.plist names N is the bundle B.
        const std::string macos = Parent(path);
        const std::string contents = Parent(macos);
        const std::string bundle = Parent(contents);
        // Another program in the same MacOS folder, not named by the Info.plist, fails this test
        // and stays a lone executable.
        if (Leaf(macos) == "MacOS" && Leaf(contents) == "Contents" && IsDir(bundle) &&
            BundleExecutableName(bundle) == Leaf(path)) {
            out.path = bundle;
            // Rebuilt from the bundle's path so that it matches the spelling Walk produces. For
            // "Contents/MacOS/N" the bundle is "." and this gives "./Contents/MacOS/N"; the
            // original text would not be skipped.
            out.executable = bundle + "/Contents/MacOS/" + Leaf(path);
            out.bundle = true;
        }
    } else {
        return errSecCSBadObjectFormat;
    }
    *layout = std::move(out);
    return errSecSuccess;
}

// Keys are relative to Contents, such as "Info.plist". A failed walk can leave the map partly
// filled, so the status must be checked before the map is used.
OSStatus HashResources(const CodeLayout& layout, std::map<std::string, std::string>* out) {
    out->clear();
    if (!layout.bundle) {
        return errSecSuccess;
    }
    return Walk(layout.path + "/Contents", "", layout.executable, out, 0);
}

std::string HostPathOf(const std::string& path) {
    std::string p = path;
    while (p.size() > 1 && p.back() == '/') {
        p.pop_back();
    }
    const std::string root = MachineRoot();
    // A relative path, or one already at or below the machine's root, is taken as a host path;
    // mapping the latter again would put the root in front twice.
    if (p.empty() || p.front() != '/' || p == root || Below(p, root)) {
        return p;
    }
    const std::string mapped = simmac::HostPath(p);
    struct stat st;
    // When the path exists in both places, the machine's wins. lstat lets a link count even if its
    // target is missing.
    if (::lstat(mapped.c_str(), &st) == 0) {
        return mapped;
    }
    return p;
}

// With the root at "/m/root", "/m/root/Applications/X.app" becomes "/Applications/X.app". The cut
// keeps the slash after the root, so the result is absolute.
std::string OutwardPathOf(const std::string& host_path) {
    const std::string root = MachineRoot();
    if (host_path == root) {
        return "/";
    }
    if (Below(host_path, root)) {
        return host_path.substr(root.size());
    }
    return host_path;
}

}  // namespace plat::security
