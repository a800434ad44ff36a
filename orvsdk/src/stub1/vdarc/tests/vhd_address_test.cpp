// Address texts: object addresses measured as long as they are written,
// network paths with their credentials there and back, ESX disks there and
// back.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "stub1/base_obj.h"
#include "stub1/testing/test_root.h"
#include "stub1/vhd/drive_address.h"

namespace {

std::string Written(const ObjID_tag* id, const char* path, const _NetCredentials* creds) {
    size_t length = 0;
    EXPECT_EQ(CreateAddressFromObjID(id, path, nullptr, &length, creds), 0u);
    std::string buffer(length + 1, '\x7f');
    size_t again = 0;
    EXPECT_EQ(CreateAddressFromObjID(id, path, buffer.data(), &again, creds), 0u);
    EXPECT_EQ(again, length);
    EXPECT_EQ(buffer[length], '\0') << "the measured length is the written one";
    return buffer.substr(0, length);
}

_NetCredentials Credentials(const char* user, const char* password) {
    _NetCredentials c{};
    auto* raw = reinterpret_cast<uint8_t*>(&c);
    raw[0] = 1;
    std::strcpy(reinterpret_cast<char*>(raw + 1), user);
    std::strcpy(reinterpret_cast<char*>(raw + 278), password);
    return c;
}

// The parser needs an engine.
class DriveAddressEngine : public ::testing::Test {
protected:
    void SetUp() override {
        SetLayoutDefaults(&CModelRoot::m_Layout);
        CModelRoot::m_Layout.set_u64(layout::kOffOptions64,
                                     uint64_t{1} << layout::kLoadedMarkerBit);
        CModelRoot::m_Layout.set_u8(layout::kOffLogsWriteMode, 1);  // no log files
        m_root = std::make_unique<TestModelRoot>();
        ASSERT_EQ(m_root->GetLastError(), 0u);
    }
    std::unique_ptr<TestModelRoot> m_root;
};

TEST(DriveAddressTexts, ObjectAndPlainAddresses) {
    ObjID_tag id{};
    id.kind = kObjBasicVolume;
    id.mbrSignature = 0x1234;
    id.start64 = 2048;
    id.flags = kObjIdStart64;
    EXPECT_EQ(Written(&id, "/img/a.vhd", nullptr), "vozd://diskmbrid4660/partstart2048/img/a.vhd");
    ObjID_tag plain{};
    plain.kind = kObjBasicVolume;
    plain.diskNumber = 3;
    plain.partNumber = 2;
    plain.flags = kObjIdPrimary;
    EXPECT_EQ(Written(&plain, "\\x\\y", nullptr), "vozd://hard3/primary2/x/y");
    plain.flags = 0;
    EXPECT_EQ(Written(&plain, "/z", nullptr), "vozd://hard3/logical2/z");
    ObjID_tag gpt{};
    gpt.diskGuid[0] = 1;
    gpt.diskGuid[12] = 2;
    gpt.start32 = 63;
    EXPECT_EQ(Written(&gpt, "/f", nullptr), "vozd://diskgptguid1.0.0.2/partstart63/f");
    // Plain paths: backslashes become slashes, a leading pair stays.
    EXPECT_EQ(Written(nullptr, "C:\\dir\\f.vhd", nullptr), "C:/dir/f.vhd");
    EXPECT_EQ(Written(nullptr, "\\\\srv\\share", nullptr), "\\\\srv/share");
    size_t length = 0;
    EXPECT_EQ(CreateAddressFromObjID(&id, nullptr, nullptr, &length, nullptr), 0x10060u);
}

TEST_F(DriveAddressEngine, EsxParametersRoundTrip) {
    _ESX_PARAMS esx{};
    std::strcpy(esx.server, "esx.example");
    esx.port = 8443;
    esx.credentialKind = 1;
    std::strcpy(esx.userOrCookie, "root");
    std::strcpy(esx.passwordOrUser, "p;w=d");
    std::strcpy(esx.vmxSpec, "vm-12");
    size_t length = 0;
    ASSERT_EQ(CreateAddressFromESX(&esx, nullptr, &length, 0), 0u);
    std::string text(length + 1, '\0');
    ASSERT_EQ(CreateAddressFromESX(&esx, text.data(), &length, 0), 0u);
    text.resize(length);
    EXPECT_EQ(text.rfind("esx://", 0), 0u) << text;
    EXPECT_NE(text.find("path=;"), std::string::npos) << "an empty path is still written";
    size_t connection = 0;
    ASSERT_EQ(CreateAddressFromESX(&esx, nullptr, &connection, 1), 0u);
    std::string form(connection + 1, '\0');
    ASSERT_EQ(CreateAddressFromESX(&esx, form.data(), &connection, 1), 0u);
    EXPECT_EQ(form.rfind("devtype=vddk;", 0), 0u) << form;
    EXPECT_NE(form.find("moref"), std::string::npos) << form;
    EXPECT_EQ(text.find("moref"), std::string::npos) << text;

    _VIRTUAL_DRIVE_LOCATOR locator{};
    ASSERT_EQ(CreateDriveLocatorFromAddress(text.c_str(), &locator), 0u);
    EXPECT_EQ(locator.u32(_VIRTUAL_DRIVE_LOCATOR::kOffType), 2u);
    _ESX_PARAMS back{};
    std::memcpy(&back, locator.raw + 4, sizeof back);
    EXPECT_EQ(back.port, 8443);
    EXPECT_STREQ(back.server, "esx.example");
    EXPECT_STREQ(back.passwordOrUser, "p;w=d") << "the escapes hold";
    EXPECT_STREQ(back.vmxSpec, "vm-12");
    EXPECT_EQ(CreateAddressFromESX(nullptr, nullptr, &length, 0), 0x10060u);
}

TEST_F(DriveAddressEngine, NetworkPathCredentialsRoundTrip) {
    const _NetCredentials creds = Credentials("dom\\usr", "secret");
    const std::string text = Written(nullptr, "//srv/share/f", &creds);
    EXPECT_EQ(text, "smb://dom\\usr:secret?\\\\srv/share/f");
    // Without credentials the share alone.
    EXPECT_EQ(Written(nullptr, "//srv/share/f", nullptr), "\\\\srv/share/f");

    ObjID_tag id{};
    const char* rest = nullptr;
    _NetCredentials* parsed = nullptr;
    ASSERT_EQ(CreateObjIDFromAddress(text.c_str(), &id, &rest, &parsed), 0u);
    ASSERT_NE(parsed, nullptr);
    const auto* raw = reinterpret_cast<const uint8_t*>(parsed);
    EXPECT_EQ(raw[0], 1);
    EXPECT_STREQ(reinterpret_cast<const char*>(raw + 1), "dom\\usr");
    EXPECT_STREQ(reinterpret_cast<const char*>(raw + 278), "secret");
    EXPECT_STREQ(rest, "\\\\srv/share/f");
    std::free(parsed);

    _VIRTUAL_DRIVE_LOCATOR locator{};
    ASSERT_EQ(CreateDriveLocatorFromAddress(text.c_str(), &locator), 0u);
    _STUB_FILE_INFO file;
    std::memcpy(&file, locator.raw + _VIRTUAL_DRIVE_LOCATOR::kOffFile, sizeof file);
    EXPECT_EQ(file.isVozdPath, 0);
    EXPECT_STREQ(file.path, "\\\\srv/share/f");
    EXPECT_EQ(std::memcmp(&file.netCredentials, &creds, sizeof creds), 0);
    // Without ":" there are no credentials, and the rest follows "smb://".
    ASSERT_EQ(CreateObjIDFromAddress("smb://srv/x", &id, &rest, &parsed), 0u);
    EXPECT_EQ(parsed, nullptr);
    EXPECT_STREQ(rest, "srv/x");
}

}  // namespace
