// Volumes for the tests of the objects over library-mounted volumes: an
// image file made by the Debian tools, opened as a block device that the
// meta storage gets for one volume path, and helpers that bind, list and
// read through the objects.
#pragma once

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <set>
#include <sstream>
#include <string>

#include "enginetest/file_device.h"
#include "fb/fb_fsobject.h"
#include "fb/fb_storage.h"
#include "fb/fb_vozd.h"
#include "testing/tools.h"
#include "vozd/src/manager/vozd_api.h"

namespace vozdtest {

using FB::CSmartPtr;
using FB::String;
using plat::testing::Quote;
using plat::testing::RunShell;
using plat::testing::RunShellStdout;
using plat::testing::TempDir;

inline constexpr char kVolume[] = "voz://disk0.part1.partlog1.primaryyes";

inline std::string Sh(const std::string& command) {
    std::string out;
    const int rc = RunShell(command, &out);
    EXPECT_EQ(rc, 0) << command << "\n" << out;
    return out;
}

inline std::string ShOut(const std::string& command) {
    std::string out;
    EXPECT_EQ(RunShellStdout(command, &out), 0) << command;
    return out;
}

inline std::string Random(size_t n, unsigned seed) {
    std::string s(n, '\0');
    uint32_t x = seed * 2654435761u + 1;
    for (char& c : s) {
        x = x * 1664525u + 1013904223u;
        c = char(x >> 24);
    }
    return s;
}

// The device the storage's block source hands out for kVolume.
inline testing_dev::FileDevice*& CurrentDevice() {
    static testing_dev::FileDevice* device = nullptr;
    return device;
}

inline api::IDeviceRWBlock* SourceBlock(const String& volumePath, uint32_t, bool, bool) {
    return volumePath == kVolume ? CurrentDevice() : nullptr;
}

inline void ReleaseBlock(api::IDeviceRWBlock* block) {
    // Flushes and unmounts whatever the library still holds of it.
    VOZDInformRWBlockDestroy(block);
}

// An image opened as the device of kVolume with a meta storage over it;
// everything is flushed and given back when it goes.
class Volume {
public:
    explicit Volume(const std::string& image)
        : device(image, testing_dev::FileDevice::Options{512, false, false, false}) {
        CurrentDevice() = &device;
        FB::g_RWBlockCache.SetSource(&SourceBlock, &ReleaseBlock);
        storage = new FB::CMetaStorage();
    }
    ~Volume() {
        storage.Reset();
        FB::g_RWBlockCache._ClearCache();
        VOZDInformRWBlockDestroy(&device);
        FB::g_RWBlockCache.SetSource(nullptr, nullptr);
        CurrentDevice() = nullptr;
    }
    Volume(const Volume&) = delete;
    Volume& operator=(const Volume&) = delete;

    // The object of kVolume + `path`, bound through the storage.
    CSmartPtr<FB::IFileSystemObject> Bind(const std::string& path, uint32_t expect = 0) {
        CSmartPtr<FB::IFileSystemObject> object;
        EXPECT_EQ(storage->BindToFSObject(String(kVolume) + path, &object), expect) << path;
        return object;
    }

    testing_dev::FileDevice device;
    CSmartPtr<FB::CMetaStorage> storage;
};

inline CSmartPtr<FB::IFile> AsFile(FB::IFileSystemObject* object) {
    CSmartPtr<FB::IFile> file;
    EXPECT_EQ(file.QueryFrom(object, FB::IID_IFile), 0u);
    return file;
}

inline CSmartPtr<FB::IDirectory> AsDir(FB::IFileSystemObject* object) {
    CSmartPtr<FB::IDirectory> dir;
    EXPECT_EQ(dir.QueryFrom(object, FB::IID_IDirectory), 0u);
    return dir;
}

// The whole content of an open file, read at the current position.
inline uint32_t ReadAll(FB::IFile* file, std::string* out) {
    out->clear();
    char buffer[7000];
    for (;;) {
        uint32_t n = sizeof buffer;
        const uint32_t r = file->Read(buffer, &n, FB::kCurrentPosition);
        if (r != 0) {
            return r;
        }
        if (n == 0) {
            return 0;
        }
        out->append(buffer, n);
    }
}

// The paths inside the volume of everything listed below `folder`
// (folders with "/"), walked without recursion.
inline std::set<std::string> Walk(Volume& volume, const std::string& folder) {
    std::set<std::string> seen;
    std::vector<CSmartPtr<FB::IFileSystemObject>> pending{volume.Bind(folder)};
    const size_t prefix = std::string(kVolume).size();
    while (!pending.empty()) {
        CSmartPtr<FB::IFileSystemObject> dir = pending.back();
        pending.pop_back();
        CSmartPtr<FB::IFileSystemEnum> list;
        EXPECT_EQ(dir->NewEnum(0, &list), 0u);
        if (!list) {
            break;
        }
        for (int guard = 0; guard < 10000; ++guard) {
            CSmartPtr<FB::IFileSystemObject> item;
            const uint32_t r = list->GetNext(&item);
            if (r == api::kFbNoMoreElements) {
                break;
            }
            EXPECT_EQ(r, 0u);
            if (r != 0) {
                break;
            }
            const std::string path = item->GetPath().substr(prefix);
            seen.insert(path);
            if (path.back() == '/') {
                pending.push_back(item);
            }
        }
    }
    return seen;
}

}  // namespace vozdtest
