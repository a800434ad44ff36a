// Power cut after every write of a run that creates and writes a file and
// deletes another at its last reference: the next start works, the
// directory opens, and the deleted file is either whole or gone.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "enginetest/cut_device.h"
#include "vozd/src/refs/tests/record_kit.h"

namespace {

using namespace VOZD;
using record_test::Units;
using record_test::Volume;

// The same size and seed give the same bytes, so the test can compare contents read back later
// with the vector it wrote from. The arithmetic is unsigned and wraps by design.
std::vector<uint8_t> Pattern(size_t n, uint32_t seed) {
    std::vector<uint8_t> out(n);
    uint32_t x = seed * 2654435761u + 7;
    for (size_t i = 0; i < n; ++i) {
        x = x * 1103515245u + 12345u;
        out[i] = uint8_t(x >> 16);
    }
    return out;
}

// The directory of an id from disk; null (status in *status) when it fails.
CFileReFsRecord1* OpenDirectory(Volume& v, uint64_t id, Result* status) {
    // The two reads share one transaction, and the second is tried only if the first worked.
    // Whatever happens, the transaction is ended here by Commit or Abort, so the caller's next
    // call starts with none left open.
    CFileReFsRecord1* dir = CFileReFsRecord1::Make(v.volume, SmsBigIdentifier1{id, 0});
    *status = dir->InitFromDisk(v.Ctx(), true, false, nullptr);
    if (*status == api::kOk) {
        *status = dir->RefsUpdateFcbInfoFromDisk(v.Ctx());
    }
    if (*status == api::kOk) {
        *status = v.Ctx()->Commit(false);
    } else {
        v.Ctx()->Abort();
    }
    if (*status != api::kOk) {
        // On failure the reference from Make is dropped here; on success it passes to the caller,
        // who has to call Release.
        dir->Release();
        return nullptr;
    }
    return dir;
}

// Same contract as OpenDirectory for result, status and reference. The file's id is the
// directory's High with the file number as Low, so the caller must know the number: here 1 for
// "kept" and 2 for "added".
CFileReFsRecord1* OpenFile(Volume& v, CFileReFsRecord1* dir, uint64_t number, const char* name,
                           Result* status) {
    const std::vector<uint16_t> units = Units(name);
    CFileReFsRecord1* file =
        CFileReFsRecord1::Make(v.volume, SmsBigIdentifier1{dir->Id().High, number});
    *status = file->Init2(v.Ctx(), units.data(), uint32_t(units.size()), dir);
    if (*status == api::kOk) {
        *status = v.Ctx()->Commit(false);
    } else {
        v.Ctx()->Abort();
    }
    if (*status != api::kOk) {
        file->Release();
        return nullptr;
    }
    return file;
}

// A new file as the directory code makes one, every failure tolerated.
Result NewFile(Volume& v, CFileReFsRecord1* dir, const char* name, CFileReFsRecord1** out) {
    *out = nullptr;
    CmsTrCtx1* ctx = v.Ctx();
    const std::vector<uint16_t> units = Units(name);
    // The number is only read here. The counter in memory moves on after the first commit, so a
    // failed creation does not use up a number.
    const SmsBigIdentifier1 id{dir->Id().High, dir->NextFileNumber};
    RefsNameKey1* key =
        Refs1MakeNameKey(v.services.mm, kRefs1NameFile, units.data(), uint32_t(units.size()));
    const CmsKey tableKey = key->Key();
    CmsBPlusTable1* table = nullptr;
    Result status = v.volume->CreateDurableChildTable(&table, ctx, dir->DirectoryTable(), &tableKey,
                                                      false, false);
    if (status == api::kOk) {
        status = dir->RefsCreateFileId(ctx, key, nullptr, id);
    }
    // Freed on success and on failure alike, before the first return; neither the key nor
    // tableKey, which was made from it, is used afterwards.
    Refs1FreeNameKey(v.services.mm, key);
    if (status == api::kOk) {
        // The next free number is written in the same transaction as the new id, so both are
        // committed together or not at all.
        const uint64_t next = id.Low + 1;
        status = dir->FileTable()->UpdateDataWithRoot(ctx, &next, 8, kRefs1StdInfoNextFileNumber);
    }
    if (status == api::kOk) {
        status = ctx->Commit(false);
    }
    if (status != api::kOk) {
        ctx->Abort();
        // The file object does not exist yet, so the table has to be released here. It is null
        // when creating the table was the step that failed.
        if (table != nullptr) {
            table->Release();
        }
        return status;
    }
    ++dir->NextFileNumber;
    CFileReFsRecord1* file = CFileReFsRecord1::Make(v.volume, id);
    file->Create(0, units.data(), uint32_t(units.size()));
    file->SetParent(dir);
    // From here on the failure path releases the file alone and no longer the table.
    file->SetFileTable(table);
    status = file->InitFromDisk(ctx, false, true, dir->DirectoryTable());
    CmsStream1* stream = nullptr;
    if (status == api::kOk) {
        status = table->MsCreateStream(&stream, ctx, &CFileReFsRecord1::s_DataStream, id.Low,
                                       kRefs1StreamCreateNew | kRefs1StreamCreateRowExists, 0);
    }
    if (status == api::kOk) {
        file->LinkStream(stream);
        status = file->RefsInitializeFcbAndStdInfo(ctx, false, false, 0);
    }
    if (status == api::kOk) {
        status = file->RefsInsertStreamAttribute(ctx, 0);
    }
    if (status == api::kOk) {
        // Stream, file information and attribute form a second transaction. A cut can therefore
        // fall between the two commits, when the id is already recorded but the stream is not.
        stream->InitializeEmptyStream(ctx);
        status = ctx->Commit(false);
    }
    if (status != api::kOk) {
        ctx->Abort();
        file->Release();
        return status;
    }
    *out = file;
    return api::kOk;
}

// The run that the cut interrupts; the first failure ends it.
Result Scenario(Volume& v, const std::vector<uint8_t>& data) {
    Result status = api::kOk;
    CFileReFsRecord1* root = OpenDirectory(v, kRefs1RootDirectory, &status);
    if (root == nullptr) {
        return status;
    }
    CFileReFsRecord1* added = nullptr;
    status = NewFile(v, root, "added", &added);
    if (status == api::kOk) {
        uint64_t written = 0;
        status = added->Write(v.Ctx(), 0, data.data(), data.size(), &written);
        // The comma expression aborts the transaction and then yields the old status, so the
        // write's error is what the caller sees. The same form is used for the later steps.
        status = status == api::kOk ? v.Ctx()->Commit(false) : (v.Ctx()->Abort(), status);
    }
    if (status == api::kOk) {
        status = added->Flush(v.Ctx(), 0);
    }
    if (added != nullptr) {
        added->Release();
    }
    CFileReFsRecord1* keep = nullptr;
    if (status == api::kOk) {
        keep = OpenFile(v, root, 1, "kept", &status);
    }
    if (keep != nullptr) {
        // The mark is set before the flush, and the flush is handed the file's whole reference
        // count, which makes this the deletion at the last reference.
        keep->MarkDeleted();
        status = keep->Flush(v.Ctx(), keep->RefCount());
        status = status == api::kOk ? v.Ctx()->Commit(false) : (v.Ctx()->Abort(), status);
        keep->Release();
    }
    if (status == api::kOk) {
        status = root->FlushIndex(v.Ctx(), 3);
        status = status == api::kOk ? v.Ctx()->Commit(false) : (v.Ctx()->Abort(), status);
    }
    // Reached on success and failure alike once the root is open, so an interrupted run does not
    // keep a reference when the volume goes down.
    root->Release();
    for (int i = 0; i < 2 && status == api::kOk; ++i) {
        // The checkpoints are part of the run, so their writes are among those a cut can hit.
        status = v.volume->Checkpoint(v.Ctx(), 1, nullptr, 0);
    }
    return status;
}

// A base image holding one file is built once. Then, for k = 0, 1, 2 and so on, the run gets a new
// copy of it and may make k writes before the cut, and the resulting image is opened again and
// checked. The first k that lets the whole run through ends the loop.
TEST(Refs1RecordCut, CreateWriteAndDeleteSurviveACutAfterAnyWrite) {
    const std::vector<uint8_t> kept = Pattern(90000, 1);
    const std::vector<uint8_t> added = Pattern(150000, 2);
    std::vector<uint8_t> base;
    {
        Volume v;
        ASSERT_NE(v.volume, nullptr);
        CFileReFsRecord1* root = v.NewDirectory(kRefs1RootDirectory);
        CFileReFsRecord1* file = v.NewFile(root, "kept");
        uint64_t written = 0;
        ASSERT_EQ(file->Write(v.Ctx(), 0, kept.data(), kept.size(), &written), api::kOk);
        ASSERT_EQ(v.Ctx()->Commit(false), api::kOk);
        ASSERT_EQ(file->Flush(v.Ctx(), 0), api::kOk);
        file->Release();
        ASSERT_EQ(root->FlushIndex(v.Ctx(), 3), api::kOk);
        ASSERT_EQ(v.Ctx()->Commit(false), api::kOk);
        root->Release();
        v.Close();
        // Taken after Close, so the image also holds what closing the volume wrote.
        base = v.device.bytes;
    }
    bool completed = false;
    int cuts = 0;
    for (int64_t k = 0; k < 4000 && !completed; ++k) {
        SCOPED_TRACE("cut after write " + std::to_string(k));
        std::vector<uint8_t> image = base;
        {
            testing_dev::CutDevice cut(&image);
            Volume v(false);
            // The target has to be set before TryOpen, so that the volume's reads and writes go
            // through the device that cuts.
            v.target = &cut;
            // The start is not swept here: the cut counts the run's writes.
            ASSERT_EQ(v.TryOpen(nullptr), api::kOk) << v.services.Lines();
            // Counted from the writes that opening has already made: if those were 12 and k is 3,
            // the limit is 15 and the fourth write of the run is the first to be lost.
            cut.allowed = cut.writes + k;
            const Result status = Scenario(v, added);
            // The shutdown after a whole run is the engine's, not swept here.
            completed = !cut.Cut();
            cut.allowed = INT64_MAX;
            // After the cut nothing reaches the device any more: the volume
            // goes down with its writes suppressed, letting go of all it holds.
            if (cut.Cut() && v.volume != nullptr) {
                v.volume->SetVolumeFlags(kRefs1WritesSuppressed);
            }
            v.CloseQuietly();
            if (completed) {
                // Success is demanded only of an uncut run. After a cut the status is left
                // unjudged, and what counts is the state found at the next start.
                EXPECT_EQ(status, api::kOk) << v.services.Lines();
            } else {
                ++cuts;
            }
        }
        testing_dev::CutDevice plain(&image);
        Volume after(false);
        after.target = &plain;
        // The volume and the cutting device of the run are gone by now; only the image is left, as
        // after a real restart.
        ASSERT_EQ(after.TryOpen(nullptr), api::kOk) << after.services.Lines();
        Result status = api::kOk;
        CFileReFsRecord1* root = OpenDirectory(after, kRefs1RootDirectory, &status);
        ASSERT_NE(root, nullptr) << "the directory did not open: " << status;
        // Null is an accepted result here, as the file may already be gone. If it does open, its
        // content must be complete.
        CFileReFsRecord1* file = OpenFile(after, root, 1, "kept", &status);
        if (file != nullptr) {
            // Ten bytes more than the file should have, so that a file that came back too long
            // fails the comparison just like one that is too short.
            std::vector<uint8_t> read(kept.size() + 10);
            uint64_t got = 0;
            EXPECT_EQ(file->Read(after.Ctx(), 0, read.data(), read.size(), &got), api::kOk);
            after.Ctx()->Commit(false);
            read.resize(got);
            EXPECT_EQ(read, kept) << "the kept file is neither whole nor gone";
            file->Release();
        }
        if (completed) {
            // The pointer is not cleared by the Release above, so it still tells whether the file
            // could be opened.
            EXPECT_EQ(file, nullptr) << "the file deleted at its last reference is still there";
            CFileReFsRecord1* made = OpenFile(after, root, 2, "added", &status);
            ASSERT_NE(made, nullptr) << status;
            std::vector<uint8_t> read(added.size());
            uint64_t got = 0;
            EXPECT_EQ(made->Read(after.Ctx(), 0, read.data(), read.size(), &got), api::kOk);
            after.Ctx()->Commit(false);
            EXPECT_EQ(read, added);
            made->Release();
        }
        root->Release();
        EXPECT_EQ(after.CloseQuietly(), api::kOk);
    }
    // Fails if even the largest k did not let the run finish, in which case the later writes would
    // not have been tested.
    EXPECT_TRUE(completed);
    // Each cut run counts once, so this asks for at least six different cut points and catches a
    // run that hardly writes anything.
    EXPECT_GT(cuts, 5);
}

}  // namespace
