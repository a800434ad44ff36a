// The chat's page and what it is built from: the widget's addresses, the
// page with and without the sign-in section, the messaging token's claims,
// and the ASCII-only aliases of files handed to the widget.
//
// The token comes from the service and ends up inside a script: only a text
// of the token's shape gets in, and it is written as a JSON string.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "simmac/json.h"

namespace app {

// The widget script ("<base>/ekr/snippet.js"), and the same with the key.
std::string widgetScriptURL();
std::string keyedWidgetScriptURL();

// Whether the URL lies on the widget's host: scheme, host and port (after
// defaults) equal to those of the widget base address.
bool isWidgetURL(std::string_view url);

// The page with the "$loginSection" placeholder still in it; made once.
const std::string& chatPageTemplate();
// The sign-in section with the "$jwt" placeholder still in it.
const std::string& chatSignInSectionTemplate();

// Whether the text has the shape of a messaging token (three parts of
// base64url letters, the last possibly empty).
bool isMessagingToken(std::string_view token);

// The page without sign-in (no token), or with the sign-in section for the
// token. None for a token of another shape.
std::optional<std::string> chatPage(const std::optional<std::string>& token);

// The token's payload, when its second part decodes (base64url, padded as
// needed) to a JSON object.
std::optional<plat::json::Value> decodeJWTPayload(std::string_view token);
// A numeric claim of the payload ("exp", "iat"); none when it is missing
// or no number.
std::optional<double> jwtNumericClaim(std::string_view token, std::string_view claim);

// Base64 of the bytes: the standard alphabet, or the URL one ("-", "_").
// No padding either way.
std::string base64NoPadding(std::string_view bytes, bool urlAlphabet);

// The alias name of a file name that is not ASCII: the base name (without
// extension) in unpadded base64url, ".", and the extension. A name that
// would exceed 255 bytes is cut and ends in a hash of the whole base name,
// so that it stays distinct. An extension that is not short ASCII counts
// as part of the base name.
std::string asciiAliasName(std::string_view fileName);

// The private folder that holds the aliases of one chat: made with mkdtemp
// (mode 0700) in the user's temporary folder on first use. Each alias gets a
// folder of its own inside, so that no alias ever replaces another or
// anything else; the destructor removes exactly the links and folders made
// here, and nothing else.
class ChatAliasFolder {
public:
    ChatAliasFolder() = default;
    ~ChatAliasFolder();
    ChatAliasFolder(const ChatAliasFolder&) = delete;
    ChatAliasFolder& operator=(const ChatAliasFolder&) = delete;

    // Empty until the first alias was made (or when it could not be made).
    const std::string& path() const { return m_path; }

    // A symbolic link named `name` that points to `target`; its path, or
    // none on failure.
    std::optional<std::string> makeAlias(const std::string& name, const std::string& target);

private:
    bool ensureFolder();
    std::string m_path;
    std::vector<std::string> m_links;    // made here, removed at the end
    std::vector<std::string> m_folders;  // made here, removed when empty
};

// The file URL itself when its path is ASCII only; else, for an existing
// file, the file URL of an alias in `folder`; else none. Only "file:" URLs
// of the local host are taken.
std::optional<std::string> asciiSafeFileURL(const std::string& fileURL, ChatAliasFolder& folder);

// The path of a local "file:" URL, decoded; none for any other text.
std::optional<std::string> filePathFromURL(std::string_view fileURL);
// The "file://" URL of an absolute path, escaped as a URL needs.
std::string fileURLFromPath(std::string_view path);

}  // namespace app
