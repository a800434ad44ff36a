// A connection-string factory over test services and a temporary folder.
#pragma once

#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "enginetest/engine_services.h"
#include "rwmgm/rwblock_manager.h"
#include "testing/sample_machine.h"

namespace testing_rwmgm {

inline bool FileExists(const std::string& path) {
    struct stat st;
    return ::stat(path.c_str(), &st) == 0;
}

inline std::vector<uint8_t> ReadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), {});
}

// `length` bytes at `offset` of a file.
inline std::vector<uint8_t> ReadFile(const std::string& path, uint64_t offset, size_t length) {
    std::vector<uint8_t> bytes(length);
    std::ifstream in(path, std::ios::binary);
    in.seekg(static_cast<std::streamoff>(offset));
    in.read(reinterpret_cast<char*>(bytes.data()), static_cast<std::streamsize>(length));
    bytes.resize(static_cast<size_t>(in.gcount()));
    return bytes;
}

inline void WriteFile(const std::string& path, const std::vector<uint8_t>& bytes) {
    std::ofstream(path, std::ios::binary)
        .write(reinterpret_cast<const char*>(bytes.data()),
               static_cast<std::streamsize>(bytes.size()));
}

// Names in a folder, "." and ".." left out.
inline std::vector<std::string> List(const std::string& dir) {
    std::vector<std::string> names;
    if (DIR* d = ::opendir(dir.c_str())) {
        while (dirent* e = ::readdir(d)) {
            std::string n = e->d_name;
            if (n != "." && n != "..") {
                names.push_back(n);
            }
        }
        ::closedir(d);
    }
    return names;
}

class FactoryTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_EQ(rwmgm::CreateRWBlockManager(m_env.registry, &m_factory), api::kOk);
    }
    void TearDown() override {
        if (m_factory != nullptr) {
            m_factory->Destroy();
        }
    }
    api::Result Make(uint32_t options, const std::string& text, api::IDeviceRWBlock** out) {
        *out = reinterpret_cast<api::IDeviceRWBlock*>(16);  // must be cleared on failure
        return m_factory->CreateRWBlock(options, text.c_str(), m_env.registry, out);
    }

    plat::testing::TempDir m_dir;
    testing_services::EngineServices m_env;
    rwmgm::IRWBlockManager* m_factory = nullptr;
};

}  // namespace testing_rwmgm
