/*
 * Cuts and joins the text of paths without asking the file system. LastComponent and Split first
 * leave out trailing slashes through TrimmedLength and then look for the slash before the last
 * name, while Parent takes the text as it stands. Each operation builds a new FilePath and leaves
 * its operands alone.
 */
#include "mcom/file_path.h"

#include <algorithm>
#include <cstring>

namespace mcom {

namespace {

// Length of the text without its trailing slashes.
size_t TrimmedLength(const std::string& text) {
    size_t n = text.size();
    while (n > 0 && text[n - 1] == '/') {
        --n;
    }
    return n;
}

}  // namespace

FilePath FilePath::Parent() const {
    size_t slash = m_path.rfind('/');
    if (slash == std::string::npos) {
        return FilePath(".");
    }
    if (slash == 0) {
        return FilePath("/");
    }
    return FilePath(m_path.substr(0, slash));
}

FilePath FilePath::LastComponent() const {
    if (m_path.empty()) {
        return FilePath();
    }
    size_t n = TrimmedLength(m_path);
    if (n == 0) {
        return FilePath("/");
    }
    // The search starts at the last kept character, so trailing slashes are not found: for
    // "/a/b//" n is 4, the slash is at 2 and the name is the one character from 3.
    size_t slash = m_path.rfind('/', n - 1);
    size_t start = slash == std::string::npos ? 0 : slash + 1;
    return FilePath(m_path.substr(start, n - start));
}

std::pair<FilePath, FilePath> FilePath::Split() const {
    if (m_path.empty()) {
        return {FilePath("."), FilePath()};
    }
    size_t n = TrimmedLength(m_path);
    if (n == 0) {
        return {FilePath("/"), FilePath("/")};
    }
    size_t slash = m_path.rfind('/', n - 1);
    if (slash == std::string::npos) {
        return {FilePath("./"), FilePath(m_path.substr(0, n))};
    }
    return {FilePath(m_path.substr(0, slash + 1)),
            FilePath(m_path.substr(slash + 1, n - slash - 1))};
}

FilePath FilePath::operator+(const char* suffix) const {
    return FilePath(m_path + (suffix ? suffix : ""));
}

FilePath FilePath::operator/(const std::string& name) const {
    if (!name.empty() && name[0] == '/') {
        return FilePath(name);
    }
    std::string out;
    out.reserve(m_path.size() + 1 + name.size());
    out += m_path;
    out += '/';
    out += name;
    return FilePath(std::move(out));
}

FilePath FilePath::operator/(const char* name) const {
    return *this / std::string(name ? name : "");
}

FilePath FilePath::operator/(const FilePath& name) const {
    return *this / name.m_path;
}

bool operator<(const FilePath& a, const FilePath& b) noexcept {
    size_t n = std::min(a.m_path.size(), b.m_path.size());
    // memcmp is not called for a length of 0; the sizes then decide, so an empty path sorts before
    // a non-empty one.
    int c = n ? std::memcmp(a.m_path.data(), b.m_path.data(), n) : 0;
    return c < 0 || (c == 0 && a.m_path.size() < b.m_path.size());
}

}  // namespace mcom
