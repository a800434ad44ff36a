// Shared pieces of the POSIX object tests: temp trees, shell checks, and
// objects made with one reference held by the test.
#pragma once

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <set>
#include <sstream>
#include <string>

#include "fb/fb_fsobject.h"
#include "fb/fb_unix.h"
#include "testing/tools.h"

namespace fbtest {

using plat::testing::Quote;
using plat::testing::RunShell;
using plat::testing::RunShellStdout;
using plat::testing::TempDir;

inline void Sh(const std::string& command) {
    std::string out;
    ASSERT_EQ(RunShell(command, &out), 0) << command << "\n" << out;
}

inline std::string ShOut(const std::string& command) {
    std::string out;
    EXPECT_EQ(RunShellStdout(command, &out), 0) << command;
    while (!out.empty() && out.back() == '\n') {
        out.pop_back();
    }
    return out;
}

// The lines of a command's output as a set.
inline std::set<std::string> Lines(const std::string& command) {
    std::set<std::string> lines;
    std::istringstream in(ShOut(command));
    for (std::string line; std::getline(in, line);) {
        if (!line.empty()) {
            lines.insert(line);
        }
    }
    return lines;
}

// An object for `path` (a folder when it ends with "/"), held by the test.
inline FB::CSmartPtr<FB::IFileSystemObject> Bind(const std::string& path,
                                                 const std::string& root = std::string()) {
    FB::CSmartPtr<FB::IFileSystemObject> object;
    EXPECT_EQ(FB::CreateUnixFSObject(nullptr, path, root, &object), 0u) << path;
    return object;
}

inline FB::CSmartPtr<FB::IFile> AsFile(FB::IFileSystemObject* object) {
    FB::CSmartPtr<FB::IFile> file;
    EXPECT_EQ(file.QueryFrom(object, FB::IID_IFile), 0u);
    return file;
}

inline FB::CSmartPtr<FB::IDirectory> AsDir(FB::IFileSystemObject* object) {
    FB::CSmartPtr<FB::IDirectory> dir;
    EXPECT_EQ(dir.QueryFrom(object, FB::IID_IDirectory), 0u);
    return dir;
}

inline std::string Sha(const std::string& path) {
    return ShOut("sha256sum < " + Quote(path) + " | cut -d' ' -f1");
}

// Every path below `dir` with its type and, for files, its digest: a tree's
// whole content as one text.
inline std::string TreeDigest(const std::string& dir) {
    return ShOut("cd " + Quote(dir) +
                 " && find . -printf '%y %p %l\\n' | sort && find . -type f -exec sha256sum {} + "
                 "| sort");
}

}  // namespace fbtest
