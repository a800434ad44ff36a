// Test kit of the NTFS write tests: volumes mounted through the exported
// calls, files copied in with ntfscp, and what ntfs-3g's tools say about
// the result.
#pragma once

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "testing/tools.h"
#include "vozd/src/facade/vozd.h"
#include "vozd/src/manager/vozd_api.h"
#include "vozd/src/ntfs/tests/ntfs_testkit.h"

namespace ntfs_write_kit {

using namespace VOZD;
using ntfs_test::FileDevice;
using plat::testing::Quote;
using plat::testing::RunShell;
using plat::testing::RunShellStdout;

// A size of a long test, which an environment variable may raise (the
// full sizes are for runs by hand: CI keeps the defaults).
inline size_t Scale(const char* variable, size_t fallback) {
    // An unset variable, text that does not begin with a number and a plain 0 all end in the
    // fallback, so a run cannot ask for size 0.
    const char* v = std::getenv(variable);
    const size_t n = v != nullptr ? size_t(std::strtoull(v, nullptr, 10)) : 0;
    return n != 0 ? n : fallback;
}

// Callback for VOZDInit that answers with all 64 bits set, whatever device it is given.
inline uint64_t AllTypes(api::IDeviceRWBlock*) {
    return ~uint64_t{0};
}

// The C++ standard fixes the sequence of mt19937, so the same size and seed give the same bytes
// everywhere. The tests rely on this: they build the expected content again from the seed instead
// of keeping it. With one seed, a shorter string is a prefix of a longer one.
inline std::string Random(size_t n, uint32_t seed) {
    std::mt19937 rng(seed);
    std::string s(n, '\0');
    for (char& c : s)
        c = char(rng());
    return s;
}

// The data passes through a source file beside the image, which is removed whether or not ntfscp
// worked. The name becomes part of that file's path, so it must not contain a slash.
inline bool CopyIn(const std::string& image, const std::string& name, const std::string& data) {
    const std::string src = image + "." + name + ".src";
    const bool ok =
        plat::testing::WriteFile(src, data) &&
        RunShell("ntfscp -f " + Quote(image) + " " + Quote(src) + " " + Quote(name)) == 0;
    ::unlink(src.c_str());
    return ok;
}

// Takes the first `key` at or after `from` and returns the word behind it: "Data size:   20000
// (x)" gives "20000". A missing key or a bare line end gives an empty string, on which std::stoull
// throws.
inline std::string Field(const std::string& text, size_t from, const std::string& key) {
    const size_t at = text.find(key, from);
    if (at == std::string::npos)
        return "";
    const size_t v = text.find_first_not_of(" \t", at + key.size());
    const size_t end = text.find_first_of(" \n", v);
    return text.substr(v, end - v);
}

// The unnamed $DATA as ntfsinfo shows it.
struct ToolData {
    bool found = false;
    bool resident = false;
    // For a resident stream `allocated` stays 0; InfoData does not look it up.
    uint64_t size = 0, allocated = 0;
    bool list = false;              // the file has an $ATTRIBUTE_LIST
    std::vector<uint32_t> holders;  // records holding $DATA segments
};

// Sizes and form come from the first $DATA segment printed; later segments of the same file only
// add their record to `holders`. If ntfsinfo fails, `found` stays false and the other fields mean
// nothing.
inline ToolData InfoData(const std::string& image, uint32_t inode) {
    ToolData d;
    std::string out;
    if (RunShellStdout(
            "ntfsinfo -v -i " + std::to_string(inode) + " " + Quote(image) + " 2>/dev/null",
            &out) != 0)
        return d;
    d.list = out.find("Dumping attribute $ATTRIBUTE_LIST") != std::string::npos;
    size_t at = 0;
    const std::string tag = "Dumping attribute $DATA (0x80) from mft record ";
    while ((at = out.find(tag, at)) != std::string::npos) {
        const uint32_t holder = uint32_t(std::stoul(out.substr(at + tag.size())));
        d.holders.push_back(holder);
        if (!d.found) {
            d.found = true;
            d.resident = Field(out, at, "Resident:") == "Yes";
            // Base 0 accepts both decimal and 0x numbers.
            d.size = std::stoull(Field(out, at, "Data size:"), nullptr, 0);
            if (!d.resident)
                d.allocated = std::stoull(Field(out, at, "Allocated size:"), nullptr, 0);
        }
        // Without this step the search would find the same segment for ever.
        at += tag.size();
    }
    return d;
}

// The size the directory entry of a root file reports.
inline uint64_t ListedSize(const std::string& image, const std::string& name) {
    std::string out;
    RunShellStdout("ntfsls -l -f " + Quote(image) + " 2>/dev/null", &out);
    size_t pos = 0;
    while (pos < out.size()) {
        size_t end = out.find('\n', pos);
        if (end == std::string::npos)
            end = out.size();
        const std::string line = out.substr(pos, end - pos);
        // The name has to end the line and follow a space, so "id" does not match the line of
        // "mid". The size is the number the line begins with.
        if (line.size() > name.size() &&
            line.compare(line.size() - name.size(), name.size(), name) == 0 &&
            line[line.size() - name.size() - 1] == ' ')
            return std::stoull(line);
        pos = end + 1;
    }
    // No line matched: all ones, which equals no model's size.
    return ~uint64_t{0};
}

// A failing ntfscat is reported as a test failure, yet what it printed is still returned, so the
// caller's comparison runs too.
inline std::string ToolCat(const std::string& image, const std::string& name) {
    std::string out;
    EXPECT_EQ(
        0, RunShellStdout("ntfscat -f " + Quote(image) + " " + Quote(name) + " 2>/dev/null", &out))
        << name;
    return out;
}

// Both tools only look (-n, --info), so the check leaves the image as it was and may run between
// the steps of a test.
inline void ExpectToolsClean(const std::string& image) {
    std::string out;
    EXPECT_EQ(0, RunShell("ntfsfix -n " + Quote(image), &out)) << out;
    EXPECT_EQ(0, RunShell("ntfsresize -f --info " + Quote(image), &out)) << out;
}

// A volume mounted through the exported calls.
struct ApiVolume {
    // The exported calls work on state of the whole process, and the constructor ends whatever was
    // initialised before. So one ApiVolume must be gone before the next is made. Tests check
    // `result` first: `volume` is null when mounting failed.
    explicit ApiVolume(const std::string& image, bool readOnly = false)
        : dev(image, 512, readOnly) {
        VOZDDone(true);
        result = VOZDInit(AllTypes);
        if (result == api::kOk)
            result = VOZDOpenVolume(&dev, &volume);
    }
    ~ApiVolume() { Close(); }
    // May be called by hand and again by the destructor: the null pointer keeps the volume from
    // being closed twice.
    void Close() {
        if (volume != nullptr)
            VOZDCloseVolume(volume);
        volume = nullptr;
        VOZDDone(true);
    }
    Result Flush() { return volume->FlushAll(); }
    // Writes `data` at `offset` of an existing file; the first failure.
    Result Write(const std::string& path, uint64_t offset, const std::string& data,
                 size_t* written = nullptr) {
        CVOZDFile* f = VOZDOpenFile(&dev, path.c_str(), "r+b");
        if (f == nullptr)
            return VOZDGetLastError();
        // The first failure wins: a failed seek skips the write, and the result of closing counts
        // only when all before it worked. `written` is set after a failed write as well, but not
        // when the file could not be opened.
        Result r = VOZDSetFilePointer(f, int64_t(offset), kVozdSeekAbsolute);
        size_t done = 0;
        if (r == api::kOk)
            r = VOZDWriteFile(f, data.data(), data.size(), &done);
        if (written != nullptr)
            *written = done;
        const Result c = VOZDCloseFile(f);
        return r != api::kOk ? r : c;
    }
    Result Truncate(const std::string& path, uint64_t size) {
        CVOZDFile* f = VOZDOpenFile(&dev, path.c_str(), "r+b");
        if (f == nullptr)
            return VOZDGetLastError();
        // The end of file is put where the file pointer stands, so this grows a file as well as it
        // shrinks one.
        Result r = VOZDSetFilePointer(f, int64_t(size), kVozdSeekAbsolute);
        if (r == api::kOk)
            r = VOZDSetEOF(f);
        const Result c = VOZDCloseFile(f);
        return r != api::kOk ? r : c;
    }
    Result Read(const std::string& path, std::string* out) {
        out->clear();
        CVOZDFile* f = VOZDOpenFile(&dev, path.c_str(), "rb");
        if (f == nullptr)
            return VOZDGetLastError();
        std::vector<char> buf(1 << 16);
        size_t done = 0;
        Result r;
        // Success with 0 bytes is the end of the file. After an error `out` keeps the blocks read
        // before it.
        while ((r = VOZDReadFile(f, buf.data(), buf.size(), &done)) == api::kOk && done != 0)
            out->append(buf.data(), done);
        VOZDCloseFile(f);
        return r;
    }
    FileDevice dev;
    CVOZD* volume = nullptr;
    Result result = api::kErrFailed;
};

// Does to the model what a write does to a file: a gap behind the old end is filled with zeros.
// Two bytes at offset 8 of a 5-byte model give 10 bytes, with zeros at 5 to 7.
inline void Apply(std::string& model, uint64_t offset, const std::string& data) {
    if (model.size() < offset + data.size())
        model.resize(offset + data.size(), '\0');
    model.replace(offset, data.size(), data);
}

}  // namespace ntfs_write_kit
