// Test kit for update packages: certificates issued with openssl (by the
// build's update CA, whose key lies in the build's signing/ folder, or by a
// CA made here), tar.gz payloads and packages signed with openssl cms.
#pragma once

#include <unistd.h>

#include <string>

#include "testing/tools.h"

namespace plat::security::testing {

using ::plat::testing::Quote;
using ::plat::testing::RunShell;

struct Identity {
    std::string cert;
    std::string key;
};

// The build's own: its CA and the package signer.
inline Identity MakerCa(const std::string& signing) {
    return {signing + "/ca.pem", signing + "/ca.key"};
}
inline Identity MakerSigner(const std::string& signing) {
    return {signing + "/update-signing.pem", signing + "/update-signing.key"};
}

inline long NextSerial() {
    static long serial = 1000 + long(::getpid()) * 100;
    return ++serial;
}

// A CA of its own in `dir`/<name>.pem.
inline bool MakeCa(const std::string& dir, const std::string& name, Identity* out,
                   std::string* log) {
    out->cert = dir + "/" + name + ".pem";
    out->key = dir + "/" + name + ".key";
    return RunShell("openssl req -x509 -newkey rsa:2048 -nodes -sha256 -days 30 -keyout " +
                        Quote(out->key) + " -out " + Quote(out->cert) + " -subj " +
                        Quote("/O=Someone Else/CN=" + name) +
                        " -addext basicConstraints=critical,CA:TRUE"
                        " -addext keyUsage=critical,keyCertSign,cRLSign",
                    log) == 0;
}

// A leaf issued by `ca` with subject OU `ou` (none when empty) and the
// extended key usage `eku` (none when empty).
inline bool Issue(const std::string& dir, const std::string& name, const Identity& ca,
                  const std::string& ou, const std::string& eku, Identity* out, std::string* log) {
    out->cert = dir + "/" + name + ".pem";
    out->key = dir + "/" + name + ".key";
    const std::string ext = dir + "/" + name + ".ext";
    std::string extensions =
        "basicConstraints = critical, CA:FALSE\n"
        "keyUsage = critical, digitalSignature\n";
    if (!eku.empty()) {
        extensions += "extendedKeyUsage = " + eku + "\n";
    }
    if (!::plat::testing::WriteFile(ext, extensions)) {
        return false;
    }
    const std::string subject =
        "/O=Veridan Software" + (ou.empty() ? "" : "/OU=" + ou) + "/CN=" + name;
    return RunShell("openssl req -newkey rsa:2048 -nodes -sha256 -keyout " + Quote(out->key) +
                        " -out " + Quote(dir + "/" + name + ".csr") + " -subj " + Quote(subject) +
                        " && openssl x509 -req -sha256 -days 30 -in " +
                        Quote(dir + "/" + name + ".csr") + " -CA " + Quote(ca.cert) + " -CAkey " +
                        Quote(ca.key) + " -set_serial " + std::to_string(NextSerial()) +
                        " -extfile " + Quote(ext) + " -out " + Quote(out->cert),
                    log) == 0;
}

// The file `payload` signed into `out` (attached, binary, DER); `extra`
// goes to openssl cms as it stands.
inline bool SignPackage(const std::string& payload, const Identity& signer, const std::string& out,
                        std::string* log, const std::string& extra = "") {
    return RunShell("openssl cms -sign -binary -nodetach -outform DER -md sha256 -signer " +
                        Quote(signer.cert) + " -inkey " + Quote(signer.key) + " -in " +
                        Quote(payload) + " -out " + Quote(out) + " " + extra,
                    log) == 0;
}

// Flips one byte of the file in the middle of where `needle` (bytes the
// file holds, such as its signed content) lies.
inline bool FlipByteWithin(const std::string& path, const std::string& needle) {
    std::string data = ::plat::testing::ReadFile(path);
    const size_t at = data.find(needle);
    if (needle.empty() || at == std::string::npos) {
        return false;
    }
    data[at + needle.size() / 2] ^= 0x01;
    return ::plat::testing::WriteFile(path, data);
}

}  // namespace plat::security::testing
