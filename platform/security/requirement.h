// Code requirements: the parsed form of a requirement text and what it is
// checked against.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>

namespace plat::security {

// What a signature says of its code, as the requirement language sees it.
struct SigningFacts {
    std::string identifier;
    bool anchorApple = false;         // Apple's own code
    bool anchorAppleGeneric = false;  // a certificate Apple issued
    bool anchorTrusted = false;
    std::map<std::string, std::string> leafSubject;  // "OU" -> value
    std::set<std::string> leafFields;                // extension OIDs
};

class RequirementNode;

class RequirementExpr {
public:
    // The parsed text, or nothing with `error` (what, and at which offset).
    static std::optional<RequirementExpr> Parse(const std::string& text, std::string* error);

    bool Matches(const SigningFacts& facts) const;

private:
    std::shared_ptr<const RequirementNode> m_root;
};

}  // namespace plat::security
