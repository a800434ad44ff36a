// What the tests of stored job records share: an engine manager without
// disks, a data folder of their own for the local key, custom lists, and
// the act records the converters take, filled field by field.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "entry/job/job_keys.h"
#include "entry/job/job_supp_stored.h"
#include "entry/stub1man.h"
#include "orv/acts.h"
#include "stub1/model_root.h"
#include "testing/tools.h"

namespace stored_testing {

inline void Put32(uint8_t* p, size_t off, uint32_t v) {
    orv::StoreLe(p + off, v);
}
inline void Put16(uint8_t* p, size_t off, uint16_t v) {
    orv::StoreLe(p + off, v);
}
inline void Put64(uint8_t* p, size_t off, uint64_t v) {
    orv::StoreLe(p + off, v);
}
inline uint32_t U32(const uint8_t* p, size_t off) {
    return orv::LoadLe<uint32_t>(p + off);
}
inline uint16_t U16(const uint8_t* p, size_t off) {
    return orv::LoadLe<uint16_t>(p + off);
}
inline uint64_t U64(const uint8_t* p, size_t off) {
    return orv::LoadLe<uint64_t>(p + off);
}
inline void Text(uint8_t* p, size_t off, const std::string& s) {
    std::memcpy(p + off, s.c_str(), s.size() + 1);
}
inline std::string TextAt(const uint8_t* p, size_t off, size_t size) {
    return std::string(reinterpret_cast<const char*>(p + off),
                       strnlen(reinterpret_cast<const char*>(p + off), size));
}
// Whether `needle` occurs anywhere in the bytes.
inline bool Holds(const std::vector<uint8_t>& bytes, const std::string& needle) {
    return std::search(bytes.begin(), bytes.end(), needle.begin(), needle.end()) != bytes.end();
}

// A writer's record as a vector; the record itself goes.
inline std::vector<uint8_t> Take(uint8_t* stored) {
    std::vector<uint8_t> v;
    if (stored != nullptr) {
        v.assign(stored, stored + U32(stored, 0));
        Stub_JobSupp_JdbOp_FreeJob(stored);
    }
    return v;
}

// A reader's act record freed at the end of the scope.
struct InfoDeleter {
    void operator()(void* p) const { std::free(p); }
};
template <class T = uint8_t>
using Info = std::unique_ptr<T, InfoDeleter>;

class StoredTest : public ::testing::Test {
protected:
    void SetUp() override {
        _STUB_INIT_PARAMS params{};
        std::snprintf(params.dataDirectory, sizeof params.dataDirectory, "%s",
                      m_dir.path().c_str());
        CModelRoot::KeepStubInitParams(&params);
        job_keys::ForgetLocalKey();
        uint32_t r = 1;
        m_man = std::make_unique<CStubMan>(0x40, &r);
        ASSERT_EQ(r, 0u);
    }
    void TearDown() override {
        m_man.reset();
        CStubMan::ClearCustomLists();
        job_keys::ForgetLocalKey();
        CModelRoot::FreeStubInitParams();
    }
    // A custom list of the entries ("a", "b" → "a\0b\0\0").
    uint64_t List(std::initializer_list<const char*> entries) {
        std::string text;
        for (const char* e : entries) {
            text += e;
            text += '\0';
        }
        text += '\0';
        uint32_t r = 0;
        const uint32_t id = m_man->CreateCustomList(text.data(), uint32_t(text.size()), &r);
        EXPECT_NE(id, 0u) << r;
        return id;
    }
    // A list's bytes, or "<none>".
    std::string ListOf(uint64_t id) {
        uint32_t n = 0;
        const void* d = m_man->GetCustomListData(id, &n);
        return d == nullptr ? "<none>" : std::string(static_cast<const char*>(d), n);
    }

    plat::testing::TempDir m_dir;
    std::unique_ptr<CStubMan> m_man;
    const char* m_key = "0f1e2d3c-4b5a-6978-8796-a5b4c3d2e1f0";
};

// A location with a path and, when given, the credentials of kind 1.
inline void Location(uint8_t* p, const std::string& path, const std::string& user = "",
                     const std::string& password = "") {
    std::memset(p, 0, sizeof(_STUB_FILE_INFO));
    Text(p, offsetof(_STUB_FILE_INFO, path), path);
    if (!user.empty() || !password.empty()) {
        const size_t c = offsetof(_STUB_FILE_INFO, netCredentials);
        p[c] = kNetCredentialsSmb;
        Text(p, c + 1, user);
        Text(p, c + 278, password);
    }
}
inline std::string LocUser(const uint8_t* p) {
    return TextAt(p, offsetof(_STUB_FILE_INFO, netCredentials) + 1, 277);
}
inline std::string LocPassword(const uint8_t* p) {
    return TextAt(p, offsetof(_STUB_FILE_INFO, netCredentials) + 278, 33);
}

// A partition identifier no model holds.
inline void SomeId(uint8_t* p, uint32_t number) {
    std::memset(p, 0, sizeof(ObjID_tag));
    Put32(p, 0, 6);
    Put32(p, 4, 0x80 + number);
    Put32(p, 8, number);
    Put64(p, offsetof(ObjID_tag, start64), 2048 * (number + 1));
}

}  // namespace stored_testing
