// The FTP, SFTP and root-folder objects: paths parsed and kept, every
// remote operation a failure, credentials kept out of what is shown, and
// not one connection attempted.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <vector>

#include "fb/fb_bag.h"
#include "fb/fb_fimap.h"
#include "fb/fb_mask.h"
#include "fb/fb_remote.h"
#include "fb/fb_storage.h"

namespace FB {
namespace {

template <class T>
CSmartPtr<T> Make() {
    return CSmartPtr<T>(new T(nullptr));
}

// Every remote class through its IFileSystemObject face.
std::vector<CSmartPtr<IFileSystemObject>> AllRemote() {
    std::vector<CSmartPtr<IFileSystemObject>> all;
    all.push_back(static_cast<IFile*>(Make<CFtpFile>().get()));
    all.push_back(static_cast<IDirectory*>(Make<CFtpDir>().get()));
    all.push_back(static_cast<IFile*>(Make<CSFtpFile>().get()));
    all.push_back(static_cast<IDirectory*>(Make<CSFtpDir>().get()));
    return all;
}

TEST(RemoteObjects, SettingAPathKeepsItAndFailsForWantOfAConnection) {
    struct Case {
        int object;  // 0 FTP file, 1 FTP folder, 2 SFTP file, 3 SFTP folder
        const char* path;
        uint32_t result;
        bool kept;
    };
    const Case cases[] = {
        {0, "ftp://user:pw@host:21/dir/file.txt", api::kFbInvalidPointer, true},
        {0, "ftp://host/file", api::kFbInvalidPointer, true},
        {1, "ftp://user:pw@host/dir/", api::kFbInvalidPointer, true},
        {2, "sftp://user:pw@host:22/d/f?prv=*KEY*pas=*pp", api::kFbInvalidPointer, true},
        {3, "sftp://host/d/", api::kFbInvalidPointer, true},
        // Not this object's kind: refused, the previous path stays.
        {0, "/tmp/local", api::kFbBadPath, false},
        {0, "sftp://host/f", api::kFbBadPath, false},
        {1, "C:\\dir\\", api::kFbBadPath, false},
        {2, "ftp://host/f", api::kFbBadPath, false},
        {3, "", api::kFbBadPath, false},
    };
    const char* const before[] = {"ftp://h/old", "ftp://h/old/", "sftp://h/old", "sftp://h/old/"};
    for (const Case& c : cases) {
        CSmartPtr<IFileSystemObject> object = AllRemote()[c.object];
        ASSERT_EQ(object->SetPath(before[c.object], nullptr), api::kFbInvalidPointer);
        EXPECT_EQ(object->SetPath(c.path, nullptr), c.result) << c.path;
        const std::string path = object->GetPath();
        if (c.kept) {
            EXPECT_EQ(path, c.path);
        } else {
            EXPECT_EQ(path, before[c.object]) << c.path;
        }
        EXPECT_FALSE(object->Exists());
    }
}

TEST(RemoteObjects, TheStoredFtpPathCarriesItsScheme) {
    CSmartPtr<CFtpFile> file = Make<CFtpFile>();
    EXPECT_EQ(file->SetPath("ftp://h/a/b.txt", nullptr), api::kFbInvalidPointer);
    EXPECT_EQ(std::string(file->GetPath()).rfind("ftp://", 0), 0u);
}

TEST(RemoteObjects, CredentialsStayOutOfPublicPathsErrorsAndRecords) {
    const char* const paths[] = {
        "ftp://someone:SECRET@host:2121/dir/f", "ftp://someone:SECRET@host/dir/",
        "sftp://someone:SECRET@host/d/f?prv=*SECRET*pas=*SECRET", "sftp://someone:SECRET@host/d/"};
    std::vector<CSmartPtr<IFileSystemObject>> all = AllRemote();
    for (size_t i = 0; i < all.size(); ++i) {
        IFileSystemObject* object = all[i];
        object->SetPath(paths[i], nullptr);
        EXPECT_EQ(std::string(object->GetPublicPath()).find("SECRET"), std::string::npos)
            << paths[i];
        CSmartPtr<IErrorInfo> error;
        ASSERT_EQ(error.QueryFrom(object, IID_IErrorInfo), 0u);
        EXPECT_EQ(error->GetErrCode(), api::kFbInvalidPointer);
        EXPECT_EQ(std::string(error->GetErrDescription()).find("SECRET"), std::string::npos);
        EXPECT_NE(std::string(error->GetErrDescription()).find("host"), std::string::npos);
        FILE_INFO info;
        info.path = "ignored";
        if (i % 2 == 0) {
            // A file's record names it by its public path.
            ASSERT_EQ(object->GetInfo(&info), 0u);
            EXPECT_EQ(std::string(info.path).find("SECRET"), std::string::npos);
        }
    }
}

TEST(RemoteObjects, FileOperationsFailWithoutAnOpenFile) {
    for (int sftp = 0; sftp < 2; ++sftp) {
        CSmartPtr<IFile> file;
        if (sftp) {
            file = static_cast<IFile*>(Make<CSFtpFile>().get());
            file->SetPath("sftp://h/f", nullptr);
        } else {
            file = static_cast<IFile*>(Make<CFtpFile>().get());
            file->SetPath("ftp://h/f", nullptr);
        }
        EXPECT_EQ(file->Create(0, kCreateReplace), api::kFbUnexpected);
        EXPECT_EQ(file->Open(kAccessRead, 0), api::kFbUnexpected);
        EXPECT_EQ(file->Delete(), api::kFbUnexpected);
        EXPECT_EQ(file->Close(), api::kFbCannotOpenFile);
        EXPECT_EQ(file->Close(), api::kFbCannotOpenFile);
        char buffer[8];
        uint32_t length = sizeof buffer;
        EXPECT_EQ(file->Read(buffer, &length, kCurrentPosition), api::kFbCannotOpenFile);
        EXPECT_EQ(length, 0u);
        length = sizeof buffer;
        EXPECT_EQ(file->Write(buffer, &length, kCurrentPosition), api::kFbCannotOpenFile);
        EXPECT_EQ(length, 0u);
        uint64_t value = 7;
        EXPECT_EQ(file->GetPosition(&value), api::kFbCannotOpenFile);
        EXPECT_EQ(file->SetPosition(0), api::kFbCannotOpenFile);
        EXPECT_EQ(file->GetSize(&value), api::kFbCannotOpenFile);
        EXPECT_EQ(file->GetMaxSize(&value), api::kFbCannotOpenFile);
        EXPECT_EQ(file->Flush(), api::kFbNotImplemented);
        uint32_t count = 5;
        EXPECT_EQ(file->LogicalRead(buffer, sizeof buffer, &count), api::kFbNotImplemented);
        EXPECT_EQ(count, 0u);
        FILE_INFO info;
        EXPECT_EQ(file->SetInfo(&info, false), api::kFbNotImplemented);
        VOLUME_INFO volume;
        EXPECT_EQ(file->GetVolumeInfo(&volume), api::kFbNotImplemented);
        CSmartPtr<IFileSystemEnum> list;
        EXPECT_EQ(file->NewEnum(0, nullptr), api::kFbInvalidPointer);
        EXPECT_EQ(file->NewEnum(0, &list), api::kFbNotImplemented);
        EXPECT_FALSE(list);
        // Wrong stamp and null are refused before anything is cached.
        info.size = 3;
        EXPECT_EQ(file->GetInfo(&info), api::kFbInvalidArg);
        EXPECT_EQ(file->GetInfo(nullptr), api::kFbInvalidPointer);
    }
}

TEST(RemoteObjects, FolderOperationsNeedTheConnection) {
    for (int sftp = 0; sftp < 2; ++sftp) {
        CSmartPtr<IDirectory> dir;
        if (sftp) {
            dir = static_cast<IDirectory*>(Make<CSFtpDir>().get());
        } else {
            dir = static_cast<IDirectory*>(Make<CFtpDir>().get());
        }
        EXPECT_EQ(dir->MakeDir(""), api::kFbUnexpected);
        EXPECT_EQ(dir->MakeDir("sub"), api::kFbUnexpected);
        EXPECT_EQ(dir->Delete("sub"), api::kFbUnexpected);
        // A folder takes the caller's record as what it knows.
        FILE_INFO given;
        given.dataSize = 99;
        EXPECT_EQ(dir->GetInfo(&given), 0u);
        EXPECT_EQ(dir->GetInfo(nullptr), api::kFbInvalidPointer);
        CSmartPtr<IFileSystemEnum> list;
        EXPECT_EQ(dir->NewEnum(0, &list), api::kFbNotImplemented);
    }
}

TEST(RemoteObjects, InterfacesAnswered) {
    CSmartPtr<CFtpFile> file = Make<CFtpFile>();
    CSmartPtr<CSFtpDir> dir = Make<CSFtpDir>();
    CSmartPtr<IBaseInterface> any;
    EXPECT_EQ(file->QueryInterface(IID_IFile, any.OutVoid()), 0u);
    EXPECT_EQ(file->QueryInterface(IID_IFileSystemObject, any.OutVoid()), 0u);
    EXPECT_EQ(file->QueryInterface(IID_IErrorInfo, any.OutVoid()), 0u);
    EXPECT_EQ(file->QueryInterface(IID_IInterfaceBase, any.OutVoid()), 0u);
    EXPECT_EQ(file->QueryInterface(IID_IDirectory, any.OutVoid()), api::kFbNotSupported);
    EXPECT_FALSE(any);
    EXPECT_EQ(file->QueryInterface(IID_IFile, nullptr), api::kFbInvalidPointer);
    EXPECT_EQ(dir->QueryInterface(IID_IDirectory, any.OutVoid()), 0u);
    EXPECT_EQ(dir->QueryInterface(IID_IErrorInfo, any.OutVoid()), 0u);
    EXPECT_EQ(dir->QueryInterface(IID_IFile, any.OutVoid()), api::kFbNotSupported);
    CSmartPtr<CRootDir> root(new CRootDir(nullptr));
    EXPECT_EQ(root->QueryInterface(IID_IDirectory, any.OutVoid()), 0u);
    EXPECT_EQ(root->QueryInterface(IID_IErrorInfo, any.OutVoid()), api::kFbNotSupported);
}

TEST(RemoteObjects, MasksDecideTheExcludedFlag) {
    auto mask = [](uint8_t include, const char* patterns) {
        CSmartPtr<CComplexMask> m(new CComplexMask(include, 0));
        m->SetMask("ftp://h/d/", patterns);
        return m;
    };
    struct Case {
        const char* include;  // null: no include mask
        const char* exclude;  // null: no exclude mask
        const char* path;
        bool passes;
    };
    const Case cases[] = {
        // Either mask missing: every path passes.
        {"*.txt", nullptr, "ftp://h/d/a.doc", true},
        {nullptr, "*.doc", "ftp://h/d/a.doc", true},
        // An include mask with patterns decides alone.
        {"*.txt", "*.txt", "ftp://h/d/a.txt", true},
        {"*.txt", "", "ftp://h/d/a.doc", false},
        // An include mask without patterns leaves it to the exclude mask.
        {"", "*.tmp", "ftp://h/d/a.tmp", false},
        {"", "*.tmp", "ftp://h/d/a.txt", true},
    };
    for (const Case& c : cases) {
        CSmartPtr<CFtpFile> file = Make<CFtpFile>();
        file->SetPath(c.path, nullptr);
        CSmartPtr<CComplexMask> in = c.include ? mask(1, c.include) : CSmartPtr<CComplexMask>();
        CSmartPtr<CComplexMask> ex = c.exclude ? mask(0, c.exclude) : CSmartPtr<CComplexMask>();
        EXPECT_EQ(file->SetMasks(in, ex), 0u);
        EXPECT_EQ(file->TestMask(), c.passes) << c.path << " " << (c.include ? c.include : "-");
        EXPECT_EQ((file->GetFlags() & kObjExcluded) != 0, !c.passes);
    }
}

TEST(RemoteObjects, EmbeddedInformationSetsTheLoadedFlag) {
    CSmartPtr<CSFtpFile> file = Make<CSFtpFile>();
    EXPECT_EQ(file->GetFlags() & kObjInfoLoaded, 0u);
    FILE_INFO info;
    EXPECT_EQ(file->EmbedFileInfo(&info), 0u);
    EXPECT_NE(file->GetFlags() & kObjInfoLoaded, 0u);
    // A new path drops what was known.
    file->SetPath("sftp://h/other", nullptr);
    EXPECT_EQ(file->GetFlags() & kObjInfoLoaded, 0u);
    EXPECT_EQ(file->EmbedFileInfo(nullptr), api::kFbInvalidPointer);
}

TEST(RemoteObjects, EverySftpCodeIsUnexpected) {
    for (uint32_t code : {0u, 1u, 4u, 0xFFFFFFFFu, uint32_t(api::kFbFtpConnect)}) {
        EXPECT_EQ(SFTPErrorToFBError(code), api::kFbUnexpected);
    }
}

TEST(RemoteObjects, TheFactoryHandsOutNothingForARemotePath) {
    struct Case {
        const char* path;
        uint32_t result;
    };
    const Case cases[] = {
        {"ftp://u:pw@127.0.0.1:2121/x/", api::kFbInvalidPointer},
        {"ftp://127.0.0.1/x/f.vfi", api::kFbInvalidPointer},
        {"sftp://h/x/?prv=*a/b*", api::kFbInvalidPointer},
        {"sftp://h/x/f", api::kFbInvalidPointer},
        {"/tmp/x/", api::kFbBadPath},
        {"", api::kFbBadPath},
    };
    for (const Case& c : cases) {
        IFileSystemObject* out = reinterpret_cast<IFileSystemObject*>(0x1);
        EXPECT_EQ(CreateRemoteFSObject(nullptr, c.path, nullptr, &out), c.result) << c.path;
        EXPECT_EQ(out, nullptr);
    }
    EXPECT_EQ(CreateRemoteFSObject(nullptr, "ftp://h/", nullptr, nullptr), api::kFbInvalidPointer);
}

// A listening socket on the loopback: after every operation of every remote
// object aimed at it, no connection may be waiting.
TEST(RemoteObjects, NothingIsSentToTheHost) {
    const int listener = ::socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_GE(listener, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(::listen(listener, 8), 0);
    socklen_t length = sizeof address;
    ASSERT_EQ(::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length), 0);
    const std::string port = std::to_string(ntohs(address.sin_port));
    ::fcntl(listener, F_SETFL, O_NONBLOCK);

    const std::string host = "u:pw@127.0.0.1:" + port;
    const std::string paths[] = {"ftp://" + host + "/x/f", "ftp://" + host + "/x/",
                                 "sftp://" + host + "/x/f", "sftp://" + host + "/x/"};
    std::vector<CSmartPtr<IFileSystemObject>> all = AllRemote();
    for (size_t i = 0; i < all.size(); ++i) {
        IFileSystemObject* object = all[i];
        object->SetPath(paths[i], nullptr);
        object->Exists();
        CSmartPtr<IFile> file;
        if (file.QueryFrom(object, IID_IFile) == 0) {
            file->Create(0, kCreateReplace);
            file->Open(kAccessRead, 0);
            file->Delete();
        }
        CSmartPtr<IDirectory> dir;
        if (dir.QueryFrom(object, IID_IDirectory) == 0) {
            dir->MakeDir("");
            dir->Delete("");
        }
        IFileSystemObject* made = nullptr;
        CreateRemoteFSObject(nullptr, paths[i], nullptr, &made);
    }
    const int accepted = ::accept(listener, nullptr, nullptr);
    const int error = errno;
    EXPECT_LT(accepted, 0);
    EXPECT_TRUE(error == EAGAIN || error == EWOULDBLOCK) << error;
    if (accepted >= 0) {
        ::close(accepted);
    }
    ::close(listener);
}

TEST(RootDir, AnswersOfTheRootFolder) {
    CSmartPtr<CRootDir> root(new CRootDir(nullptr));
    EXPECT_EQ(root->SetPath("anything at all", nullptr), 0u);
    EXPECT_EQ(root->GetPath(), "");
    EXPECT_EQ(root->GetPublicPath(), "");
    EXPECT_TRUE(root->Exists());
    FILE_INFO info;
    EXPECT_EQ(root->GetInfo(&info), api::kFbNotSupported);
    VOLUME_INFO volume;
    EXPECT_EQ(root->GetVolumeInfo(&volume), api::kFbNotSupported);
    EXPECT_EQ(root->SetMasks(nullptr, nullptr), api::kFbNotSupported);
    EXPECT_EQ(root->SetInfo(&info, true), 0u);
    EXPECT_EQ(root->MakeDir("x"), 0u);
    EXPECT_EQ(root->Delete("x"), 0u);
    EXPECT_TRUE(root->TestMask());
    EXPECT_EQ(root->GetFlags(), 0u);
    CSmartPtr<IFileSystemEnum> list;
    EXPECT_EQ(root->NewEnum(0, nullptr), api::kFbInvalidPointer);
    EXPECT_EQ(root->NewEnum(0, &list), api::kFbUnexpected);
}

TEST(RootDir, ListsWhatTheStorageListsAtItsRoot) {
    CSmartPtr<IFIMap> map = new CFIMap3();
    CSmartPtr<CMetaStorage> storage = new CMetaStorage();
    ASSERT_EQ(storage->Open("/tmp/", 0, 0, nullptr, map, nullptr), 0u);
    FILE_INFO info;
    info.path = info.pathInVolume = "/a/b";
    ASSERT_EQ(storage->AddMetaInfo(&info, false, 0), 0u);

    CSmartPtr<IFileSystemObject> object;
    ASSERT_EQ(CreateRootDir(static_cast<IStorage*>(storage.get()), &object), 0u);
    CSmartPtr<IDirectory> root;
    ASSERT_EQ(root.QueryFrom(object.get(), IID_IDirectory), 0u);
    CSmartPtr<IFileSystemEnum> list;
    ASSERT_EQ(root->NewEnum(0, &list), 0u);
    CSmartPtr<IFileSystemObject> child;
    ASSERT_EQ(list->GetNext(&child), 0u);
    EXPECT_EQ(child->GetPath(), "/");
    EXPECT_EQ(list->GetNext(&child), api::kFbNoMoreElements);

    // A storage opened with settings lists nothing logically, and says so.
    CSmartPtr<CMetaStorage> withBag = new CMetaStorage();
    CSmartPtr<IPropertyBag> bag;
    ASSERT_EQ(CreatePropertyBag(&bag), 0u);
    ASSERT_EQ(withBag->Open("/tmp/", 0, 0, bag, map, nullptr), 0u);
    CSmartPtr<IFileSystemObject> other;
    ASSERT_EQ(CreateRootDir(static_cast<IStorage*>(withBag.get()), &other), 0u);
    ASSERT_EQ(root.QueryFrom(other.get(), IID_IDirectory), 0u);
    EXPECT_EQ(root->NewEnum(0, &list), kFbNoEnumeration);
}

}  // namespace
}  // namespace FB
