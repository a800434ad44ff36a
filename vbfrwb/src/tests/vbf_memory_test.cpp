// Every allocation of the readers and writers failing in turn: the call
// answers 0x2001A (or gets by without it), and nothing it allocated is
// left behind.
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "testing/tools.h"
#include "vbfrwb/src/tests/vbf_kit.h"
#include "vbfrwb/src/vbfarc.h"
#include "vbfrwb/src/vbfexp.h"
#include "vbfrwb/src/vbfhdr.h"
#include "vbfrwb/src/vbflnk.h"

namespace {

using vbftest::FailingMemory;
using vbftest::MemFile;

// Runs `body` with the n-th allocation failing, for every n until a run
// allocates fewer times; `body` answers its result code.
// `alsoOk` is one more code the call may answer.
void Sweep(const char* what, const std::function<uint32_t(api::IMemoryManager*)>& body,
           uint32_t alsoOk = 0) {
    // A new FailingMemory for each n starts the allocation count afresh, so InUse() covers only
    // the run just made. Whatever `body` keeps outside, such as a MemFile or a path, carries over
    // from run to run.
    for (int64_t n = 0;; ++n) {
        FailingMemory mem;
        mem.failAt = n;
        const uint32_t rc = body(mem.get());
        // This check stands before the exit test so that the last run, where nothing failed, is
        // checked for leftovers as well.
        EXPECT_EQ(mem.InUse(), 0u) << what << ": memory left behind, allocation " << n;
        // The failure was not reached, so this run had all its memory: it must succeed, and larger
        // n would only repeat it.
        if (!mem.failed) {
            EXPECT_EQ(rc, 0u) << what;
            break;
        }
        // 0 is allowed because a call may get by without the memory it was refused.
        EXPECT_TRUE(rc == 0 || rc == 0x2001Au || rc == 0x210A6u || (alsoOk != 0 && rc == alsoOk))
            << what << ": allocation " << n << " answered 0x" << std::hex << rc;
        // Ends the sweep if a body reaches a failing allocation however large n grows. ASSERT
        // leaves Sweep only, so the calling test goes on.
        ASSERT_LT(n, 1000) << what;
    }
}

// The sweeps depend on their order: the last run of a writing sweep had no failure, so it leaves a
// whole file that the reading sweep after it opens.
TEST(VbfMemory, DataAndListFiles) {
    MemFile data;
    Sweep("data file write", [&](api::IMemoryManager* mm) {
        // Drops what a run with a failed allocation wrote, so every run starts on an empty file.
        data.bytes.clear();
        VBF::VbfDataFile* w = nullptr;
        uint32_t rc = VBF::CreateDataFile(mm, nullptr, &data, &w);
        // The tag doubles as the length: tag 1 stores "a", tag 3 stores "abc".
        for (uint32_t tag = 1; rc == 0 && tag < 4; ++tag) {
            VBF::VbfTagData d{tag, "abcdef", tag};
            rc = w->AddData(&d);
        }
        if (rc == 0) {
            rc = w->Finalize();
        }
        // Runs after a failed AddData or Finalize too; otherwise the writer itself would count as
        // memory left behind.
        if (w != nullptr) {
            w->Destroy();
        }
        return rc;
    });
    Sweep("data file read", [&](api::IMemoryManager* mm) {
        VBF::VbfDataFile* r = nullptr;
        uint32_t rc = VBF::OpenDataFile(mm, nullptr, &data, &r);
        while (rc == 0 && !r->IsEOF()) {
            rc = r->LoadNext();
        }
        if (r != nullptr) {
            r->Destroy();
        }
        return rc;
    });
    MemFile list;
    Sweep("list save", [&](api::IMemoryManager* mm) {
        VBF::VrdDataFile df(mm, nullptr, nullptr);
        uint32_t rc = df.Init();
        for (uint32_t tag = 1; rc == 0 && tag < 4; ++tag) {
            rc = df.GetList()->Add(tag, 3, "xyz");
        }
        return rc == 0 ? df.Save(&list) : rc;
    });
    // `df` is a local, so its destructor has run by the time Sweep looks at InUse().
    Sweep("list load", [&](api::IMemoryManager* mm) {
        VBF::VrdDataFile df(mm, nullptr, nullptr);
        return df.Open(&list);
    });
}

TEST(VbfMemory, Links) {
    plat::testing::TempDir tmp;
    vbftest::Log log;
    core::HostFileIo io;
    const std::string link = tmp / "l.lnk";
    Sweep("link create", [&](api::IMemoryManager* mm) {
        return VBF::CreateVbfLink(mm, &log, &io, link.c_str(), "/t/a.tpl", "/t/a.vbf");
    });
    // Opens the file that the last, unfailing run of the create sweep left at the same path.
    Sweep("link open", [&](api::IMemoryManager* mm) {
        VBF::VbfLink* l = nullptr;
        const uint32_t rc = VBF::OpenVbfLink(mm, &log, &io, link.c_str(), &l);
        if (l != nullptr) {
            l->Destroy();
        }
        return rc;
    });
}

TEST(VbfMemory, ArchiveParts) {
    plat::testing::TempDir tmp;
    vbftest::Log log;
    core::HostFileIo io;
    std::string img(4u << 20, '\0');
    // 1024 pages of 4096 bytes, each zero but for a first byte that counts pages modulo 256: page
    // 1 gets 1, page 256 gets 0 again.
    for (size_t i = 0; i < img.size(); i += 4096) {
        img[i] = char(i >> 12);
    }
    ASSERT_TRUE(plat::testing::WriteFile(tmp / "img", img));
    std::string out;
    ASSERT_EQ(plat::testing::RunShell(plat::testing::Quote(ORV_ARC_TOOL) + " create " +
                                          plat::testing::Quote(tmp / "img") + " " +
                                          plat::testing::Quote(tmp / "a.vbf") + " 2>&1",
                                      &out),
              0)
        << out;
    const std::string path = tmp / "a.vbf";
    Sweep(
        "part open",
        [&](api::IMemoryManager* mm) {
            uint32_t count = 0;
            VBF::VbfPart** parts = nullptr;
            uint32_t rc = VBF::OpenVbfArcArray(mm, &log, &io, path.c_str(), 1, nullptr, nullptr,
                                               nullptr, &count, &parts);
            // `count` starts at 0, so an open that fails without setting it skips this loop. After
            // a failed GetFileInfo the remaining parts are still destroyed, only no longer asked.
            for (uint32_t i = 0; i < count; ++i) {
                VBF::VbfFileInfo info{};
                if (rc == 0) {
                    rc = parts[i]->GetFileInfo(0, &info);
                }
                parts[i]->Destroy();
            }
            // The array is a block of its own from `mm`, freed after the parts it points to.
            mm->Free(parts);
            return rc;
        },
        // The library answers a volume file it could not open so.
        0x20023u);
}

}  // namespace
