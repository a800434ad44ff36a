// Helpers of the configuration writers' tests: the engine's services with a
// real temporary folder, a file service and a memory manager that fail on
// request, xmllint and libxml2 as the readers of what was written, and the
// byte-for-byte comparison with the golden files under vm/tests/golden.
#pragma once

#include <gtest/gtest.h>
#include <libxml/parser.h>
#include <libxml/tree.h>
#include <libxml/xpath.h>

#include <cstdint>
#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "core/api/file_io.h"
#include "core/api/memory.h"
#include "enginetest/engine_services.h"
#include "testing/tools.h"
#include "vm/src/base/vmbase.h"

namespace vm_test {

using plat::testing::Quote;
using plat::testing::ReadFile;
using plat::testing::RunShell;
using plat::testing::RunShellStdout;
using plat::testing::TempDir;
using plat::testing::WriteFile;

// The log (lines captured), a memory manager that checks nothing is left
// allocated, and the host file service.
using Services = testing_services::EngineServices;

// A file whose calls can be made to fail: after `writeLimit` bytes written
// every write fails, SetSize or Close fail when told to.
class FailingFile final : public api::IFile {
public:
    struct Plan {
        uint64_t writeLimit = UINT64_MAX;
        bool failSetSize = false;
        bool failClose = false;
    };
    FailingFile(api::IFile* inner, Plan plan, int* closes)
        : m_inner(inner), m_plan(plan), m_closes(closes) {}

    api::Result Close() override {
        ++*m_closes;
        api::Result r = m_inner->Close();
        bool failClose = m_plan.failClose;
        delete this;
        return failClose ? api::kErrWrite : r;
    }
    api::Result GetSize(uint64_t* size) override { return m_inner->GetSize(size); }
    api::Result SetSize(const uint64_t& size) override {
        return m_plan.failSetSize ? api::kErrWrite : m_inner->SetSize(size);
    }
    using api::IFile::ReadBytes;
    api::Result ReadBytes(const uint64_t& offset, void* buffer, size_t length, size_t* done,
                          uint32_t flags) override {
        return m_inner->ReadBytes(offset, buffer, length, done, flags);
    }
    using api::IFile::WriteBytes;
    api::Result WriteBytes(const uint64_t& offset, const void* data, size_t length, size_t* done,
                           uint32_t flags) override {
        if (m_written + length > m_plan.writeLimit) {
            return api::kErrWrite;
        }
        m_written += length;
        return m_inner->WriteBytes(offset, data, length, done, flags);
    }
    api::Result Flush(uint32_t flags) override { return m_inner->Flush(flags); }
    api::Result GetTimes(uint64_t* c, uint64_t* m, uint64_t* a) override {
        return m_inner->GetTimes(c, m, a);
    }
    api::Result GetFileInfo(api::FileInfo* info) override { return m_inner->GetFileInfo(info); }

private:
    ~FailingFile() = default;
    api::IFile* m_inner;
    Plan m_plan;
    int* m_closes;
    uint64_t m_written = 0;
};

// The host file service with failures on request; it counts what it opens
// and closes.
class FailingFileIo final : public api::IFileIo {
public:
    explicit FailingFileIo(api::IFileIo* inner) : m_inner(inner) {}

    bool failOpen = false;
    bool failRename = false;
    FailingFile::Plan plan;
    int opens = 0;
    int closes = 0;
    std::vector<std::string> opened;

    api::Result AddNetConnection(const char*, const char*, const char*, uint32_t*) override {
        return api::kErrInvalid;
    }
    api::Result RemoveNetConnection(uint32_t, bool) override { return api::kErrInvalid; }
    api::Result OpenCreate(const char* path, const char* parameters, uint32_t flags,
                           api::IFile** out) override {
        if (failOpen) {
            return api::kErrCannotOpen;
        }
        api::IFile* file = nullptr;
        api::Result r = m_inner->OpenCreate(path, parameters, flags, &file);
        if (r != api::kOk) {
            return r;
        }
        ++opens;
        opened.emplace_back(path);
        *out = new FailingFile(file, plan, &closes);
        return api::kOk;
    }
    api::Result Exists(const char* path, int* exists) override {
        return m_inner->Exists(path, exists);
    }
    api::Result Delete(const char* path) override { return m_inner->Delete(path); }
    api::Result MkDir(const char* path) override { return m_inner->MkDir(path); }
    api::Result Rename(const char* from, const char* to) override {
        return failRename ? api::kErrWrite : m_inner->Rename(from, to);
    }
    api::Result FindFirst(const char*, void**, api::FileInfo*) override { return api::kErrInvalid; }
    api::Result FindNext(void*, api::FileInfo*) override { return api::kErrInvalid; }
    api::Result FindClose(void*) override { return api::kErrInvalid; }
    api::Result GetFileInfo(const char* path, api::FileInfo* info) override {
        return m_inner->GetFileInfo(path, info);
    }
    api::Result GetVolumeInfo(const char* path, api::VolumeInfo* info) override {
        return m_inner->GetVolumeInfo(path, info);
    }
    void Destroy() override {}
    const char* GetPurePath(const char* path) override { return m_inner->GetPurePath(path); }
    api::Result SetParameters(const char* text) override { return m_inner->SetParameters(text); }

private:
    api::IFileIo* m_inner;
};

// A memory manager over another whose `failAt`-th Malloc (from 1) and every
// later one while `failAll` return null.
class FailingMemory final : public api::IMemoryManager {
public:
    explicit FailingMemory(api::IMemoryManager* inner) : m_inner(inner) {}

    uint64_t failAt = 0;
    bool failAll = false;
    uint64_t mallocs = 0;

    void* Memset(void* dst, int value, size_t count) override {
        return m_inner->Memset(dst, value, count);
    }
    void* Memcpy(void* dst, const void* src, size_t count) override {
        return m_inner->Memcpy(dst, src, count);
    }
    int Memcmp(const void* a, const void* b, size_t count) override {
        return m_inner->Memcmp(a, b, count);
    }
    void* Memmove(void* dst, const void* src, size_t count) override {
        return m_inner->Memmove(dst, src, count);
    }
    void* Malloc(size_t size, uint32_t flags) override {
        ++mallocs;
        if (failAt != 0 && (mallocs == failAt || (failAll && mallocs > failAt))) {
            return nullptr;
        }
        return m_inner->Malloc(size, flags);
    }
    void Free(void* block) override { m_inner->Free(block); }
    void* Malloc(size_t size, const char*, int, uint32_t flags) override {
        return Malloc(size, flags);
    }
    void Destroy() override {}
    uint32_t AddRef() override { return 1; }
    uint32_t Release() override { return 1; }
    int32_t Check() override { return m_inner->Check(); }
    int32_t GetStat(MemStat* out) override { return m_inner->GetStat(out); }
    int32_t CreateMemoryManager(uint32_t, api::IMemoryManager**) override { return -1; }
    int32_t CreateMemoryManager(uint32_t, uint64_t, api::ILimitedMManager**) override { return -1; }

private:
    api::IMemoryManager* m_inner;
};

struct ToolRun {
    int status;
    std::string output;
};

// xmllint --noout over the file: status 0 and no output for a well-formed
// document in the encoding it declares.
inline ToolRun XmlLint(const std::string& path) {
    ToolRun run;
    run.status = RunShell("xmllint --noout " + Quote(path), &run.output);
    return run;
}

#define VM_EXPECT_XMLLINT(path)                                       \
    do {                                                              \
        ORV_REQUIRE_TOOL("xmllint");                                  \
        ::vm_test::ToolRun lint_ = ::vm_test::XmlLint(path);          \
        EXPECT_EQ(lint_.status, 0) << (path) << ": " << lint_.output; \
        EXPECT_EQ(lint_.output, "") << (path);                        \
    } while (0)

// The string value of an XPath expression over the file, read by libxml2
// (entities decoded, the encoding taken from the declaration and the mark).
// Empty with *ok false when the file does not parse.
inline std::string XPathText(const std::string& path, const std::string& expression,
                             bool* ok = nullptr) {
    if (ok != nullptr) {
        *ok = false;
    }
    xmlDocPtr doc = xmlReadFile(path.c_str(), nullptr,
                                XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING);
    if (doc == nullptr) {
        return "";
    }
    std::string text;
    xmlXPathContextPtr context = xmlXPathNewContext(doc);
    std::string wrapped = "string(" + expression + ")";
    xmlXPathObjectPtr value =
        context != nullptr
            ? xmlXPathEvalExpression(reinterpret_cast<const xmlChar*>(wrapped.c_str()), context)
            : nullptr;
    if (value != nullptr && value->type == XPATH_STRING && value->stringval != nullptr) {
        text = reinterpret_cast<const char*>(value->stringval);
        if (ok != nullptr) {
            *ok = true;
        }
    }
    xmlXPathFreeObject(value);
    xmlXPathFreeContext(context);
    xmlFreeDoc(doc);
    return text;
}

// The string values of the nodes an XPath expression selects, in document
// order; *ok false when the file does not parse.
inline std::vector<std::string> XPathStrings(const std::string& path, const std::string& expression,
                                             bool* ok = nullptr) {
    std::vector<std::string> values;
    if (ok != nullptr) {
        *ok = false;
    }
    xmlDocPtr doc = xmlReadFile(path.c_str(), nullptr,
                                XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING);
    if (doc == nullptr) {
        return values;
    }
    xmlXPathContextPtr context = xmlXPathNewContext(doc);
    xmlXPathObjectPtr set =
        context != nullptr
            ? xmlXPathEvalExpression(reinterpret_cast<const xmlChar*>(expression.c_str()), context)
            : nullptr;
    if (set != nullptr && set->type == XPATH_NODESET) {
        if (ok != nullptr) {
            *ok = true;
        }
        for (int i = 0; set->nodesetval != nullptr && i < set->nodesetval->nodeNr; ++i) {
            xmlChar* text = xmlNodeGetContent(set->nodesetval->nodeTab[i]);
            values.emplace_back(text != nullptr ? reinterpret_cast<const char*>(text) : "");
            xmlFree(text);
        }
    }
    xmlXPathFreeObject(set);
    xmlXPathFreeContext(context);
    xmlFreeDoc(doc);
    return values;
}

// The number of nodes an XPath expression selects, -1 when the file does
// not parse.
inline int XPathCount(const std::string& path, const std::string& expression) {
    bool ok = false;
    std::string n = XPathText(path, "count(" + expression + ")", &ok);
    return ok ? std::stoi(n) : -1;
}

inline std::string GoldenPath(const std::string& name) {
    return std::string(ORV_TEST_SRCDIR) + "/tests/golden/" + name;
}

// Compares the bytes with the golden file; on a difference names its first
// offset and leaves the bytes in $TMPDIR for a look.
inline void ExpectGolden(const std::string& actual, const std::string& name) {
    std::string expected = ReadFile(GoldenPath(name));
    ASSERT_FALSE(expected.empty()) << "no golden file " << GoldenPath(name);
    if (actual == expected) {
        return;
    }
    size_t at = 0;
    while (at < actual.size() && at < expected.size() && actual[at] == expected[at]) {
        ++at;
    }
    const char* tmp = std::getenv("TMPDIR");
    std::string dump = std::string(tmp != nullptr ? tmp : "/tmp") + "/" + name + ".actual";
    plat::testing::WriteFile(dump, actual);
    ADD_FAILURE() << name << ": differs from offset " << at << " (sizes " << actual.size()
                  << " and " << expected.size() << "); the bytes written are in " << dump;
}

// UTF-16LE bytes (after a mark FF FE, which is dropped) as UTF-8, for
// readable comparisons.
inline std::string Utf16LeToUtf8(const std::string& bytes) {
    size_t start =
        bytes.size() >= 2 && uint8_t(bytes[0]) == 0xFF && uint8_t(bytes[1]) == 0xFE ? 2 : 0;
    std::vector<uint16_t> units;
    for (size_t i = start; i + 1 < bytes.size(); i += 2) {
        units.push_back(uint16_t(uint8_t(bytes[i]) | (uint8_t(bytes[i + 1]) << 8)));
    }
    units.push_back(0);
    uint32_t n = VM::UTF16ToUTF8(units.data(), uint32_t(units.size()), nullptr, 0, 0);
    std::string text(n, '\0');
    VM::UTF16ToUTF8(units.data(), uint32_t(units.size()), text.data(), n, 0);
    return text;
}

// Keeps what a write pass writes, so its bytes can be counted.
class RecordingFile final : public api::IFile {
public:
    api::Result Close() override { return 0; }
    api::Result GetSize(uint64_t* size) override {
        *size = data.size();
        return 0;
    }
    api::Result SetSize(const uint64_t& size) override {
        data.resize(size);
        return 0;
    }
    using api::IFile::ReadBytes;
    api::Result ReadBytes(const uint64_t&, void*, size_t, size_t*, uint32_t) override {
        return api::kErrInvalid;
    }
    using api::IFile::WriteBytes;
    api::Result WriteBytes(const uint64_t& offset, const void* bytes, size_t length, size_t* done,
                           uint32_t) override {
        if (data.size() < offset + length) {
            data.resize(offset + length);
        }
        data.replace(offset, length, static_cast<const char*>(bytes), length);
        written += length;
        if (done != nullptr) {
            *done = length;
        }
        return 0;
    }
    api::Result Flush(uint32_t) override { return 0; }
    api::Result GetTimes(uint64_t*, uint64_t*, uint64_t*) override { return api::kErrInvalid; }
    api::Result GetFileInfo(api::FileInfo*) override { return api::kErrInvalid; }

    std::string data;
    uint64_t written = 0;
};

// Lets `budget` more allocations through, then refuses every one.
inline void Allow(vm_test::FailingMemory& memory, uint64_t budget) {
    memory.failAt = memory.mallocs + budget + 1;
    memory.failAll = true;
}

inline void AllowAll(vm_test::FailingMemory& memory) {
    memory.failAt = 0;
}

// The file read as `key = "value"` lines with the `|xx` codes decoded;
// false when a line has any other form or a key comes twice.
inline bool ParseVmx(const std::string& text, std::map<std::string, std::string>* keys,
                     std::string* why) {
    size_t at = 0;
    while (at < text.size()) {
        const size_t end = text.find("\r\n", at);
        if (end == std::string::npos) {
            *why = "no CR LF after byte " + std::to_string(at);
            return false;
        }
        const std::string line = text.substr(at, end - at);
        at = end + 2;
        const size_t eq = line.find(" = \"");
        if (eq == std::string::npos || eq == 0 || line.back() != '"' || line.size() < eq + 5) {
            *why = "not a key = \"value\" line: " + line;
            return false;
        }
        const std::string key = line.substr(0, eq);
        const std::string raw = line.substr(eq + 4, line.size() - eq - 5);
        if (key.find_first_of(" \"=|\r\n") != std::string::npos) {
            *why = "bad key: " + key;
            return false;
        }
        std::string value;
        for (size_t i = 0; i < raw.size(); ++i) {
            const auto c = static_cast<unsigned char>(raw[i]);
            if (c == '"' || c < 0x20 || c == 0x7F) {
                *why = "raw quote or control character in: " + line;
                return false;
            }
            if (c == '|') {
                if (i + 2 >= raw.size()) {
                    *why = "short |xx in: " + line;
                    return false;
                }
                value += static_cast<char>(std::stoi(raw.substr(i + 1, 2), nullptr, 16));
                i += 2;
                continue;
            }
            value += static_cast<char>(c);
        }
        if (!keys->emplace(key, value).second) {
            *why = "key twice: " + key;
            return false;
        }
    }
    return true;
}

// Replaces every occurrence of `from` by `to`.
inline std::string ReplaceAll(std::string text, const std::string& from, const std::string& to) {
    for (size_t at = text.find(from); at != std::string::npos;
         at = text.find(from, at + to.size())) {
        text.replace(at, from.size(), to);
    }
    return text;
}

// An element path that ignores namespaces: "a/b" becomes
// "/*[local-name()='a']/*[local-name()='b']".
inline std::string Local(const std::string& steps) {
    std::string out;
    size_t start = 0;
    while (start <= steps.size()) {
        size_t end = steps.find('/', start);
        if (end == std::string::npos) {
            end = steps.size();
        }
        std::string step = steps.substr(start, end - start);
        if (!step.empty() && step[0] == '@') {
            out += "/" + step;
        } else {
            size_t bracket = step.find('[');
            std::string name = step.substr(0, bracket);
            std::string rest = bracket == std::string::npos ? "" : step.substr(bracket);
            out += "/*[local-name()='" + name + "']" + rest;
        }
        start = end + 1;
    }
    return out;
}

// xmllint's verdict on a file: empty when it is well-formed.
inline std::string XmlProblems(const std::string& path) {
    ToolRun run = XmlLint(path);
    return run.status == 0 && run.output.empty()
               ? std::string()
               : "xmllint " + std::to_string(run.status) + ": " + run.output;
}

inline std::string GoldenText(const std::string& name) {
    return ReadFile(GoldenPath(name));
}

// A device record of `type` with the image path and flags given.
inline VM::DeviceInfo Device(uint32_t type, const char* path = nullptr, uint8_t flags = 0) {
    VM::DeviceInfo info{};
    info.type = type;
    info.path = path;
    info.flags = flags;
    return info;
}

// Saves into `folder`, where the file must be `fileName`; its bytes must be
// what the size pass counts and xmllint must take it. Gives the file's path
// in *saved and its text.
inline std::string SaveChecked(VM::VMConfig* config, const std::string& folder,
                               const std::string& fileName, std::string* saved) {
    char path[1024] = {};
    EXPECT_EQ(config->Save(folder.c_str(), path, 1023), 0u);
    *saved = path;
    EXPECT_EQ(*saved, folder + "/" + fileName);
    std::string text = ReadFile(*saved);
    uint64_t counted = 0;
    EXPECT_EQ(static_cast<VM::VMConfigBase*>(config)->InternalCalcSize(counted), 0u);
    EXPECT_EQ(counted, text.size());
    if (plat::testing::HaveTool("xmllint")) {
        EXPECT_EQ(XmlProblems(*saved), "");
    } else if (plat::testing::ToolsRequired()) {
        ADD_FAILURE() << "xmllint is not installed (ORV_REQUIRE_TOOLS=1)";
    }
    return text;
}

}  // namespace vm_test
