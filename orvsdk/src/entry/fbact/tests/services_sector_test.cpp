// A sector archive of the simulated Mac's NTFS volume, made by orv_arc
// backup, read through the sector-archive storage over the services the
// entry registers: every manifest file of the volume reads back with its
// SHA-256, and the archive is given back when the storage closes.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <cstring>
#include <filesystem>
#include <string>

#include "entry/fbact/fb_services.h"
#include "entry/stub_entry.h"
#include "fb/fb_bag.h"
#include "fb/fb_engine.h"
#include "fb/fb_sector_storage.h"
#include "fb/fb_services.h"
#include "orv/acts.h"
#include "orv_arc_mac_fixture.h"
#include "testing/tools.h"

namespace {

using plat::testing::RunShell;

const std::string kTool = ORV_ARC_TOOL;

// Builds on the sample machine of the base fixture: the tool writes ntfs.vbf from disk0s3, then
// the engine starts in this process on the same machine and the entry's services are registered
// for the storage to use.
class SectorArchiveSource : public orvarctest::SampleMacTest {
protected:
    std::vector<const char*> ExtraTools() const override { return {}; }

    void SetUp() override {
        orvarctest::SampleMacTest::SetUp();
        // A fatal failure or a skip in the base SetUp only returns from that function, so it has
        // to be tested for here before going on.
        if (HasFatalFailure() || IsSkipped()) {
            return;
        }
        std::string out;
        ASSERT_EQ(RunTool(kTool, "backup disk0s3 ntfs.vbf", &out, "", ""), 0) << out;
        ::setenv("SIMMAC_ROOT", m_mac.c_str(), 1);
        // SIMMAC_ROOT is set before stubInit, so the engine finds the simulated machine from its
        // first step.
        const std::string data = m_mac + "/run/orv_fb";
        std::filesystem::create_directories(data);
        _STUB_INIT_PARAMS params{};
        // Copies the path without its terminating zero, which the zeroed record supplies; the path
        // must therefore be shorter than the field.
        std::memcpy(params.dataDirectory, data.c_str(), data.size());
        ASSERT_EQ(stubInit(kStubInitIgnoreSIP | kStubInitNoRestartWork, &params), 0u);
        // Set only once stubInit has succeeded, since TearDown also runs after a failed or skipped
        // SetUp and must not stop an engine that never started.
        m_started = true;
        RegisterFBServices();
    }

    void TearDown() override {
        // Undoes SetUp in reverse: the services are withdrawn while the engine behind them still
        // runs.
        FB::FBSetEngineServices(nullptr);
        if (m_started) {
            stubDone();
        }
        ::unsetenv("SIMMAC_ROOT");
    }

    // The whole data of a file bound through the storage.
    static bool ReadAll(FB::IStorage* storage, const std::string& path, std::string* data) {
        // False means the path could not be bound, is not a file or did not open, and *data is
        // then untouched. A read error merely ends the loop; the callers find missing bytes
        // through the hash.
        FB::CSmartPtr<FB::IFileSystemObject> object;
        if (storage->BindToFSObject(FB::String(path), &object) != 0) {
            return false;
        }
        FB::CSmartPtr<FB::IFile> file;
        if (file.QueryFrom(object.get(), FB::IID_IFile) != 0 ||
            file->Open(FB::kAccessRead, 0) != 0) {
            return false;
        }
        data->clear();
        for (;;) {
            char buffer[65536];
            // Goes in as the buffer's size and comes back as the bytes read, so it is set anew on
            // each turn. With full reads a 70000-byte file gives 65536, then 4464, then 0, which
            // ends the loop.
            uint32_t length = sizeof buffer;
            const uint32_t rc = file->Read(buffer, &length, FB::kCurrentPosition);
            // Appended before the code is looked at, so bytes delivered along with a nonzero code
            // are kept.
            data->append(buffer, length);
            if (rc != 0 || length == 0) {
                break;
            }
        }
        file->Close();
        return true;
    }

    bool m_started = false;
};

TEST_F(SectorArchiveSource, ManifestFilesReadBackFromTheArchive) {
    // Without this check an empty manifest would let the loop below pass without reading a single
    // file.
    ASSERT_FALSE(m_files["disk0s3"].empty());
    FB::CSmartPtr<FB::IPropertyBag> bag;
    ASSERT_EQ(FB::CreatePropertyBag(&bag), 0u);
    FB::CSmartPtr<FB::CSectorArcStorage> storage(new FB::CSectorArcStorage());
    ASSERT_EQ(storage->Open(FB::String(Here("ntfs.vbf")), 0, 0, bag, nullptr, nullptr), 0u);
    EXPECT_NE(storage->GetArchiveHandle(), 0u);
    // The archived volume's whole size when nothing narrows the set.
    const orvarctest::Volume& volume = m_volumes.at("disk0s3");
    // The volume's size is counted in 512-byte sectors and the property in bytes: 2048 sectors
    // would read as 1048576. Open writes the property into the bag it was given.
    EXPECT_EQ(bag->ReadUInt64(FB::FB_PROPERTY_TOTAL_SIZE), volume.size * 512);

    for (const orvarctest::ManifestFile& f : m_files["disk0s3"]) {
        SCOPED_TRACE(f.path);
        std::string data;
        ASSERT_TRUE(ReadAll(storage.get(), f.path, &data));
        const std::string copy = Here("read.bin");
        ASSERT_TRUE(plat::testing::WriteFile(copy, data));
        EXPECT_EQ(orvarctest::ShaOfOutput("cat " + plat::testing::Quote(copy)), f.sha);
    }
    FB::CSmartPtr<FB::IDirectory> root;
    // The root directory is still referenced when the storage closes, and Close has to succeed all
    // the same.
    EXPECT_EQ(storage->GetRoot(&root), 0u);
    EXPECT_TRUE(root);
    EXPECT_EQ(storage->Close(), 0u);
    EXPECT_EQ(storage->GetArchiveHandle(), 0u);
    std::string data;
    // This path was read successfully in the loop above, so the failure now comes from the closed
    // storage.
    EXPECT_FALSE(ReadAll(storage.get(), m_files["disk0s3"].front().path, &data));
}

// A restore run through the engine with the sector archive as its source:
// the volume's files come back into a POSIX folder.
TEST_F(SectorArchiveSource, RestoredFromTheArchiveThroughTheEngine) {
    const std::string target = Here("restored");
    ASSERT_EQ(RunShell("mkdir -p " + plat::testing::Quote(target)), 0);
    plat::testing::ScopedEnv logs("ORV_FB_LOG_DIR", m_dir.path());
    FB::CSmartPtr<FB::IFileBackupEngine> engine;
    ASSERT_EQ(FB::GetEngineInstance(&engine), 0u);
    FB::CSmartPtr<FB::IPropertyBag> settings;
    ASSERT_EQ(engine->GetSettings(&settings), 0u);
    // The settings have to be in place before Open. The archive flag marks the source as a sector
    // archive rather than a file-level backup.
    settings->Write(FB::FB_PROPERTY_ARCHIVE_PATH, FB::Variant(Here("ntfs.vbf")));
    settings->Write(FB::FB_PROPERTY_ARCHIVE_IS_SECTOR, FB::Variant(1u));
    settings->Write(FB::FB_PROPERTY_RESTORE_ROOT, FB::Variant(target));
    FB::CSmartPtr<FB::IFileBackup> backup;
    ASSERT_EQ(engine->Open(FB::String(Here("ntfs.vbf")), FB::kEngineAccessRun, &backup), 0u);
    EXPECT_EQ(backup->Restore(), 0u);
    // The backup is released before its engine, and both before the restored files are looked at.
    backup.Reset();
    engine.Reset();
    std::string listing;
    RunShell("cd " + plat::testing::Quote(target) + " && find . | head -20", &listing);
    ASSERT_FALSE(m_files["disk0s3"].empty());
    for (const orvarctest::ManifestFile& f : m_files["disk0s3"]) {
        SCOPED_TRACE(f.path);
        std::string found;
        // Matches on the end of the path, because the restore may put the volume's tree in folders
        // of its own below the target.
        RunShell("cd " + plat::testing::Quote(target) + " && find . -type f -path " +
                     plat::testing::Quote("*" + f.path) + " | head -1",
                 &found);
        ASSERT_FALSE(found.empty()) << listing;
        // Drops the newline that head prints after the path; the check above makes sure there is a
        // character to drop.
        found.pop_back();
        EXPECT_EQ(orvarctest::ShaOfOutput("cat " + plat::testing::Quote(target + "/" + found)),
                  f.sha);
    }
}

TEST_F(SectorArchiveSource, ADamagedArchiveOpensNothing) {
    const std::string bad = Here("bad.vbf");
    // Random bytes stand in for an archive: the file exists and can be read, so the refusal is due
    // to its content.
    ASSERT_EQ(RunShell("head -c 65536 /dev/urandom > " + plat::testing::Quote(bad)), 0);
    FB::CSmartPtr<FB::IPropertyBag> bag;
    ASSERT_EQ(FB::CreatePropertyBag(&bag), 0u);
    FB::CSmartPtr<FB::CSectorArcStorage> storage(new FB::CSectorArcStorage());
    EXPECT_EQ(storage->Open(FB::String(bad), 0, 0, bag, nullptr, nullptr), api::kFbCannotOpenFile);
    EXPECT_FALSE(storage->IsOpen());
}

}  // namespace
