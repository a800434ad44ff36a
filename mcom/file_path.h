// The library's path type: the text of a path as the file system receives
// it, with lexical operations only. Nothing here touches the file system,
// resolves links or normalises the text.
#pragma once

#include <string>
#include <utility>

namespace mcom {

class FilePath {
public:
    FilePath() = default;
    FilePath(std::string path) : m_path(std::move(path)) {}
    FilePath(const char* path) : m_path(path ? path : "") {}
    FilePath(const FilePath&) = default;
    FilePath& operator=(const FilePath&) = default;
    // A moved-from path holds the empty text.
    FilePath(FilePath&& other) noexcept : m_path(std::exchange(other.m_path, {})) {}
    FilePath& operator=(FilePath&& other) noexcept {
        m_path = std::exchange(other.m_path, {});
        return *this;
    }

    const std::string& string() const noexcept { return m_path; }
    const char* c_str() const noexcept { return m_path.c_str(); }

    // Everything before the last "/"; "." without one, "/" when it is the
    // first character. A trailing slash counts: the parent of /a/b/ is /a/b.
    FilePath Parent() const;
    // The last name, trailing slashes dropped; "/" for a text of slashes.
    FilePath LastComponent() const;
    // (folder ending in "/", name); folder + name rebuilds the path without
    // its trailing slashes.
    std::pair<FilePath, FilePath> Split() const;

    // The text followed directly by the suffix (an extension, a name suffix).
    FilePath operator+(const char* suffix) const;
    // The name below the path with one "/"; an absolute name replaces it.
    FilePath operator/(const char* name) const;
    FilePath operator/(const std::string& name) const;
    FilePath operator/(const FilePath& name) const;

    friend bool operator==(const FilePath& a, const FilePath& b) noexcept {
        return a.m_path == b.m_path;
    }
    friend bool operator!=(const FilePath& a, const FilePath& b) noexcept { return !(a == b); }
    // Bytes compared as unsigned; a prefix sorts first.
    friend bool operator<(const FilePath& a, const FilePath& b) noexcept;

private:
    std::string m_path;
};

}  // namespace mcom
