// File records on a started volume: directories and files made through
// their records, loaded again from the rows they wrote after a new start,
// shared through the volume's record tree, and moved between directories.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "vozd/src/refs/refs3/refs3_bptree.h"
#include "vozd/src/refs/refs3/refs3_fs.h"
#include "vozd/src/refs/refs3/refs3_record.h"
#include "vozd/src/refs/refs3/refs3_schema.h"
#include "vozd/src/refs/refs3/refs3_stream.h"
#include "vozd/src/refs/refs3/refs3_table.h"
#include "vozd/src/refs/refs3/refs3_trctx.h"
#include "vozd/src/refs/refs3/tests/refs3_started_kit.h"

namespace {

using namespace VOZD;

std::u16string U(const char* text) {
    std::u16string s;
    for (; *text != 0; ++text) {
        s.push_back(char16_t(static_cast<unsigned char>(*text)));
    }
    return s;
}

const uint16_t* Units(const std::u16string& s) {
    return reinterpret_cast<const uint16_t*>(s.data());
}

class RecordStarted : public ::testing::TestWithParam<uint32_t> {
protected:
    void SetUp() override {
        refs3_test::StartedOptions options;
        options.clusterSize = GetParam();
        v = std::make_unique<refs3_test::StartedVolume>(options);
        ASSERT_TRUE(v->ok());
        ASSERT_EQ(v->Create(), api::kOk) << v->services.Lines();
        ASSERT_EQ(v->Shutdown(), api::kOk);
        Mount(false);
    }
    // A start, and the volume's own table kinds as the file system's
    // start registers them.
    void Mount(bool readOnly) {
        ASSERT_EQ(v->Mount(readOnly), api::kOk) << v->services.Lines();
        v->fs->GetSchemaTable()->InitializeRefsSchemas(v->ctx);
    }
    void TearDown() override {
        if (v != nullptr && v->fs != nullptr) {
            // What a failed step left held goes first, children before
            // their parents.
            const bool clean = held.empty();
            if (!clean) {
                v->ctx->Abort();
            }
            while (!held.empty()) {
                Drop(held.back());
            }
            if (clean) {
                EXPECT_EQ(v->fs->GetOpenRecordCount(), 0u);
            }
            v->Shutdown();
        }
    }

    CFileReFsRecord* Hold(CFileReFsRecord* r) {
        if (r != nullptr) {
            held.push_back(r);
        }
        return r;
    }
    // A holder lets go as the framework's close does: a flush first, so
    // that no changed page of the record's tables outlives them.
    int32_t Drop(CFileReFsRecord* r) {
        for (size_t i = held.size(); i-- > 0;) {
            if (held[i] == r) {
                held.erase(held.begin() + long(i));
                if (r->RefCount() == 1 && !r->IsUnlinked()) {
                    EXPECT_EQ(r->Flush(v->ctx, 0), api::kOk) << v->services.Lines();
                }
                return r->Release();
            }
        }
        ADD_FAILURE() << "not held";
        return -1;
    }
    std::vector<CFileReFsRecord*> held;

    // A directory record: made (existing false) or opened.
    CFileReFsRecord* Directory(uint64_t high, const char* name, bool existing) {
        CFileReFsRecord* dir = Hold(v->fs->CreateFileReFsRecord(SmsBigIdentifier{0, high}));
        EXPECT_NE(dir, nullptr);
        const std::u16string n = U(name);
        EXPECT_EQ(dir->Create(0, Units(n), uint32_t(n.size())), api::kOk);
        api::Result st = dir->Init(v->ctx, Units(n), uint32_t(n.size()), nullptr, existing, false,
                                   nullptr, false);
        EXPECT_EQ(st, api::kOk) << v->services.Lines();
        if (!existing && st == api::kOk) {
            EXPECT_EQ(dir->CreateIndex(v->ctx), api::kOk);
        }
        EXPECT_EQ(v->ctx->Commit(), api::kOk);
        return dir;
    }

    // A file record in `dir` with number `number`: made with a data stream,
    // its file-id row and the directory's next number, or opened.
    CFileReFsRecord* File(CFileReFsRecord* dir, uint64_t number, const char* name, bool existing) {
        CFileReFsRecord* file =
            Hold(v->fs->CreateFileReFsRecord(SmsBigIdentifier{number, dir->Id().High}));
        EXPECT_NE(file, nullptr);
        const std::u16string n = U(name);
        if (existing) {
            EXPECT_EQ(file->Init2(v->ctx, Units(n), uint32_t(n.size()), dir), api::kOk)
                << v->services.Lines();
            return file;
        }
        EXPECT_EQ(file->Create(0, Units(n), uint32_t(n.size())), api::kOk);
        EXPECT_EQ(file->Init(v->ctx, Units(n), uint32_t(n.size()), dir->DirectoryTable(), false,
                             true, dir, false),
                  api::kOk)
            << v->services.Lines();
        CmsStream* stream = nullptr;
        const CmsKey key = CFileReFsRecord::s_DataStreamKey.Key();
        EXPECT_EQ(file->RecordTable()->MsCreateStream(&stream, v->ctx, &key, number,
                                                      kRefs3StreamCreate, 0),
                  api::kOk)
            << v->services.Lines();
        file->LinkStream(stream, true);
        // The stream's row, then its index in it.
        EXPECT_EQ(file->RefsInsertStreamAttribute(v->ctx, 0), api::kOk) << v->services.Lines();
        EXPECT_EQ(stream->InitializeEmptyStream(v->ctx), api::kOk) << v->services.Lines();
        EXPECT_EQ(dir->RefsCreateFileId2(v->ctx, file->NameKey(), nullptr, number), api::kOk);
        if (dir->NextFileNumber <= number) {
            dir->NextFileNumber = number + 1;
        }
        EXPECT_EQ(v->ctx->Commit(), api::kOk);
        return file;
    }

    // The file-id row of `number` in dir: kind, name units or target.
    bool FileIdRow(CFileReFsRecord* dir, uint64_t number, Refs3FileIdView* view,
                   std::vector<uint8_t>* copy) {
        SmsLookupStack* stack = nullptr;
        if (v->ctx->PopLookupStack(&stack) != api::kOk) {
            return false;
        }
        CmsRow row;
        const api::Result st =
            dir->RefsFindFileId(v->ctx, SmsBigIdentifier{number, 0}, stack, &row);
        bool ok = st == api::kOk;
        if (ok) {
            copy->assign(row.Value, row.Value + row.ValueLength);
        }
        v->ctx->CleanupLookupStack(stack);
        v->ctx->PushLookupStack(stack);
        return ok && Refs3ParseFileIdRow(copy->data(), uint32_t(copy->size()), view);
    }

    std::unique_ptr<refs3_test::StartedVolume> v;
};

TEST_P(RecordStarted, RecordsComeBackFromTheirRowsAfterANewStart) {
    const uint64_t stamp = 0x01D0000000001234;
    std::vector<uint8_t> data(3 * GetParam() + 100);
    for (size_t i = 0; i < data.size(); ++i) {
        data[i] = uint8_t(i * 7 + 1);
    }
    {
        CFileReFsRecord* dir = Directory(0x800, "d", false);
        EXPECT_TRUE(dir->IsDirectory());
        EXPECT_EQ(dir->NextFileNumber, 1u);
        CFileReFsRecord* file = File(dir, 1, "file.bin", false);
        file->Size = data.size();
        file->AllocatedSize = 4 * uint64_t{GetParam()};
        file->MarkDirty();
        file->CreationTime = stamp;
        file->Attributes |= kRefs3AttrHidden;
        ASSERT_EQ(file->RefsUpdateStandardInformation(v->ctx), api::kOk);
        EXPECT_FALSE(file->IsDirty());
        ASSERT_EQ(dir->RefsUpdateStandardInformation(v->ctx), api::kOk);
        ASSERT_EQ(v->ctx->Commit(), api::kOk);
        EXPECT_EQ(file->Parent(), dir);
        Drop(file);
        Drop(dir);
    }
    ASSERT_EQ(v->Shutdown(), api::kOk) << v->services.Lines();
    Mount(true);

    CFileReFsRecord* dir = Directory(0x800, "d", true);
    EXPECT_EQ(dir->Attributes & kRefs3AttrDirectoryIndex, kRefs3AttrDirectoryIndex);
    EXPECT_EQ(dir->LinkCount, 1);
    // The entry row decodes to the file's identifier and sizes.
    {
        const std::u16string n = U("file.bin");
        std::vector<uint8_t> key(4 + n.size() * 2);
        const uint16_t head[2] = {kRefs3KeyName, kRefs3NameFile};
        std::memcpy(key.data(), head, 4);
        std::memcpy(key.data() + 4, n.data(), n.size() * 2);
        SmsLookupStack* stack = nullptr;
        ASSERT_EQ(v->ctx->PopLookupStack(&stack), api::kOk);
        CmsRow row;
        const CmsKey probe{uint32_t(key.size()), key.data()};
        ASSERT_EQ(dir->DirectoryTable()->PinRow(v->ctx, &probe, kRefs3FullKeyLookupFlags, &row,
                                                stack, nullptr),
                  api::kOk);
        RefsComposeEntry* entry = nullptr;
        uint32_t size = 0;
        EXPECT_EQ(dir->ReallocateAndCopyIndexEntryIntoBuffer(v->ctx, row, &entry, &size), api::kOk);
        v->ctx->CleanupLookupStack(stack);
        v->ctx->PushLookupStack(stack);
        ASSERT_NE(entry, nullptr);
        EXPECT_GE(size, kRefs3ComposeEntryFixed + n.size() * 2 + kRefs3ComposeEntrySpare);
        EXPECT_EQ(entry->IdLow, 1u);
        EXPECT_EQ(entry->IdHigh, 0x800u);
        EXPECT_EQ(entry->Size, data.size());
        EXPECT_EQ(entry->CreationTime, stamp);
        EXPECT_EQ(entry->NameBytes, n.size() * 2);
        EXPECT_EQ(std::memcmp(entry->Name, n.data(), n.size() * 2), 0);
        dir->MemoryManager()->Free(entry);
    }
    Refs3FileIdView view{};
    std::vector<uint8_t> copy;
    ASSERT_TRUE(FileIdRow(dir, 1, &view, &copy));
    EXPECT_EQ(view.Kind, kRefs3FileIdName);
    EXPECT_EQ(view.Units, 8u);

    CFileReFsRecord* file = File(dir, 1, "file.bin", true);
    EXPECT_EQ(file->CreationTime, stamp);
    EXPECT_EQ(file->Attributes & kRefs3AttrHidden, kRefs3AttrHidden);
    EXPECT_EQ(file->CurrentFileNumber, 1u);
    EXPECT_EQ(file->HomeDirectory, 0u);
    ASSERT_NE(file->DataStream(), nullptr);
    EXPECT_EQ(file->StreamCount(), 1u);
    FileInfo info{};
    ASSERT_EQ(file->GetObjectInfo(v->ctx, &info), api::kOk);
    EXPECT_EQ(info.objectId, (SmsBigIdentifier{1, 0x800}).Pack());
    EXPECT_EQ(info.dataSize, file->DataStream()->FileSize());
    EXPECT_EQ(info.creationTime, stamp);
    EXPECT_EQ(info.links, 1);
    EXPECT_EQ(info.attributes & 0x4000000u, 0x4000000u);
    EXPECT_EQ(info.attributes & kRefs3AttrDirectory, 0u);
    // Nothing to flush on a read-only start writes nothing.
    const int64_t writes = v->device->writes;
    EXPECT_EQ(file->Flush(v->ctx, 0), api::kOk);
    EXPECT_EQ(v->device->writes, writes);
    Drop(file);
    Drop(dir);
}

TEST_P(RecordStarted, OpenersShareOneRecord) {
    CFileReFsRecord* dir = Directory(0x800, "d", false);
    CFileReFsRecord* again = Hold(v->fs->CreateFileReFsRecord(SmsBigIdentifier{0, 0x800}));
    EXPECT_EQ(again, dir);
    EXPECT_EQ(dir->RefCount(), 2);
    CFileReFsRecord* file = File(dir, 1, "a", false);
    // The child holds its parent.
    EXPECT_EQ(dir->RefCount(), 3);
    EXPECT_EQ(v->fs->GetOpenRecordCount(), 2u);
    // Ids close to each other stay apart in the tree.
    std::vector<CFileReFsRecord*> records;
    for (uint64_t lo = 2; lo < 40; ++lo) {
        records.push_back(Hold(v->fs->CreateFileReFsRecord(SmsBigIdentifier{lo, 0x800})));
        records.push_back(Hold(v->fs->CreateFileReFsRecord(SmsBigIdentifier{lo, 0x801})));
    }
    EXPECT_EQ(v->fs->GetOpenRecordCount(), 2u + records.size());
    for (uint64_t lo = 2; lo < 40; ++lo) {
        EXPECT_EQ(v->fs->FindFileReFsRecord(SmsBigIdentifier{lo, 0x801}),
                  records[(lo - 2) * 2 + 1]);
    }
    EXPECT_EQ(v->fs->FindFileReFsRecord(SmsBigIdentifier{1, 0x800}), file);
    for (CFileReFsRecord* r : records) {
        EXPECT_EQ(Drop(r), 0);
    }
    EXPECT_EQ(Drop(file), 0);
    EXPECT_EQ(dir->RefCount(), 2);
    EXPECT_EQ(Drop(again), 1);
    EXPECT_EQ(v->fs->FindFileReFsRecord(SmsBigIdentifier{0, 0x800}), dir);
    EXPECT_EQ(Drop(dir), 0);
    EXPECT_EQ(v->fs->FindFileReFsRecord(SmsBigIdentifier{0, 0x800}), nullptr);
}

TEST_P(RecordStarted, AMovedFileKeepsItsIdentifierAndComesHome) {
    CFileReFsRecord* home = Directory(0x800, "home", false);
    CFileReFsRecord* second = Directory(0x801, "second", false);
    CFileReFsRecord* third = Directory(0x802, "third", false);
    second->NextFileNumber = 5;
    third->NextFileNumber = 9;
    CFileReFsRecord* file = File(home, 1, "f", false);
    const std::u16string moved = U("moved");

    struct Step {
        CFileReFsRecord* target;
        uint64_t current, homeNumber, homeDirectory;
        // The owning directory's row under the home number.
        uint16_t ownerKind;
        SmsBigIdentifier forward;
    };
    const Step steps[] = {
        {second, 5, 1, 0x800, kRefs3FileIdForward, {5, 0x801}},
        {third, 9, 1, 0x800, kRefs3FileIdForward, {9, 0x802}},
        {home, 1, 0, 0, kRefs3FileIdName, {}},
    };
    CFileReFsRecord* from = home;
    uint64_t fromNumber = 1;
    for (const Step& s : steps) {
        ASSERT_EQ(file->RefsMoveFile(v->ctx, s.target, home, Units(moved), uint32_t(moved.size())),
                  api::kOk)
            << v->services.Lines();
        ASSERT_EQ(v->ctx->Commit(), api::kOk);
        EXPECT_EQ(file->Id(), (SmsBigIdentifier{1, 0x800}));
        EXPECT_EQ(file->Parent(), s.target);
        EXPECT_EQ(file->CurrentFileNumber, s.current);
        EXPECT_EQ(file->HomeFileNumber, s.homeNumber);
        EXPECT_EQ(file->HomeDirectory, s.homeDirectory);
        RefsStdInfo info{};
        ASSERT_EQ(file->RefsGetStandardInfo(v->ctx, &info), api::kOk);
        EXPECT_EQ(info.FileNumber, s.current);
        EXPECT_EQ(info.HomeFileNumber, s.homeNumber);
        EXPECT_EQ(info.HomeDirectory, s.homeDirectory);
        Refs3FileIdView view{};
        std::vector<uint8_t> copy;
        ASSERT_TRUE(FileIdRow(home, 1, &view, &copy));
        EXPECT_EQ(view.Kind, s.ownerKind);
        if (s.ownerKind == kRefs3FileIdForward) {
            EXPECT_EQ(view.Target, s.forward);
        }
        if (s.target != home) {
            ASSERT_TRUE(FileIdRow(s.target, s.current, &view, &copy));
            EXPECT_EQ(view.Kind, kRefs3FileIdName);
            EXPECT_EQ(view.Units, moved.size());
            EXPECT_EQ(s.target->NextFileNumber, s.current + 1);
        }
        // The directory left behind keeps no row for the guest.
        if (from != home) {
            EXPECT_FALSE(FileIdRow(from, fromNumber, &view, &copy));
        }
        from = s.target;
        fromNumber = s.current;
    }
    // The entry key follows the name.
    EXPECT_EQ(file->NameKey()->Units(), moved.size());
    Drop(file);
    Drop(third);
    Drop(second);
    Drop(home);
}

TEST_P(RecordStarted, NamedStreamsAndLinksOfAPlainFileAreEmpty) {
    CFileReFsRecord* dir = Directory(0x800, "d", false);
    CFileReFsRecord* file = File(dir, 1, "plain", false);
    uint32_t length = 99;
    uint32_t count = 99;
    uint8_t kind = 0;
    EXPECT_EQ(file->ListStreams(nullptr, 0, &length, &count, &kind), api::kOk);
    EXPECT_EQ(length, 0u);
    EXPECT_EQ(count, 0u);
    EXPECT_EQ(kind, 2);
    char target[64];
    uint32_t got = 99;
    EXPECT_EQ(file->ReadSymLink(target, sizeof(target), &got), api::kOk);
    EXPECT_EQ(got, 0u);
    EXPECT_EQ(target[0], 0);
    uint32_t done = 0;
    uint8_t buffer[8];
    EXPECT_EQ(file->ReadStream(1, "s", 1, 0, buffer, sizeof(buffer), &done), api::kNtNotFound);
    std::vector<uint16_t> longName(598, 'x');
    EXPECT_EQ(file->ReadStream(2, longName.data(), 598 * 2, 0, buffer, 8, &done),
              api::kErrNameTooLong);
    EXPECT_EQ(file->WriteStream(1, "s", 1), api::kErrNotSupported);
    EXPECT_EQ(file->RemoveStream(1, "", 0), api::kErrInvalid);
    Drop(file);
    Drop(dir);
}

INSTANTIATE_TEST_SUITE_P(Clusters, RecordStarted, ::testing::Values(4096u, 65536u));

}  // namespace
