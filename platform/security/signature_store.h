// The signature store: one JSON record a signed code, named by the SHA-256
// of the code's main executable, in a folder outside every simulated
// machine:
//   <store>/<sha256 hex>.json
//   { "identifier": "com.example.tool",
//     "team": "ABCDE12345",                    absent for ad hoc
//     "certificate": { "anchor": "apple generic",   absent for ad hoc
//                      "subject": { "OU": "ABCDE12345", "CN": "..." },
//                      "fields": [ "1.2.840.113635.100.6.1.13" ] },
//     "time": 1767000000.25,                   signing time, UNIX seconds
//     "bundle": true,
//     "resources": { "Info.plist": "<sha256 hex>", ... } }   bundles only
// Resources are every file under a bundle's Contents/ but the main
// executable, by their path relative to Contents/; a symbolic link is
// sealed as "link:" and its target.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "security/requirement.h"
#include "security/security.h"

namespace plat::security {

// SIMMAC_SIGNATURES when set and not empty, else the build's own store.
std::string StorePath();

// The SHA-256 in hex of what the descriptor or file holds; nothing with
// errno set when it cannot be read.
std::optional<std::string> Sha256OfFd(int fd);
std::optional<std::string> Sha256OfFile(const std::string& path);

struct Certificate {
    std::string anchor;  // "apple", "apple generic"
    std::map<std::string, std::string> subject;
    std::vector<std::string> fields;
};

struct Record {
    std::string identifier;
    std::string team;                        // empty for ad hoc
    std::optional<Certificate> certificate;  // none for ad hoc
    double time = 0;                         // UNIX seconds
    bool bundle = false;
    std::map<std::string, std::string> resources;
};

// The record of an executable's hash. errSecCSUnsigned when there is none;
// errSecCSSignatureUnsupported for one that cannot be read as a record.
OSStatus FindRecord(const std::string& executable_hash, Record* record);
// Writes the record (aside, then renamed); false with `error`.
bool WriteRecord(const std::string& executable_hash, const Record& record, std::string* error);

SigningFacts FactsOf(const Record& record);

// What a code is on disk, by host paths.
struct CodeLayout {
    std::string path;        // the bundle's folder, or the executable
    std::string executable;  // the main executable
    bool bundle = false;
};

// A bundle (a folder with Contents/Info.plist naming its executable in
// Contents/MacOS/) or an executable; the main executable of a bundle stands
// for the bundle. errSecCSStaticCodeNotFound when nothing is there,
// errSecCSBadBundleFormat for a folder that is no bundle.
OSStatus ResolveLayout(const std::string& host_path, CodeLayout* layout);

// The hashes of a bundle's resources; errSecCSSignatureNotVerifiable when a
// file cannot be read.
OSStatus HashResources(const CodeLayout& layout, std::map<std::string, std::string>* out);

// The host path a static code path names (see security.h), and the path
// handed out for a host path.
std::string HostPathOf(const std::string& path);
std::string OutwardPathOf(const std::string& host_path);

}  // namespace plat::security
