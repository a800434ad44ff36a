// Descriptors of file records on a mounted volume: a new descriptor stored
// and named by the record's standard information, shared between records,
// the narrow default of a record without a stored one, what new objects
// inherit, read-only volumes and pairs that name no row.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <vector>

#include "core/api/result_codes.h"
#include "vozd/src/refs/refs3/refs3_fs.h"
#include "vozd/src/refs/refs3/refs3_record.h"
#include "vozd/src/refs/refs3/refs3_security.h"
#include "vozd/src/refs/refs3/refs3_table.h"
#include "vozd/src/refs/refs3/refs3_trctx.h"
#include "vozd/src/refs/refs3/tests/refs3_started_kit.h"
#include "vozd/src/refs/refs3/tests/security_kit.h"

namespace {

using namespace VOZD;
using security_test::Mounted;

uint64_t Packed(const RefsSecurity& pair) {
    return uint64_t{pair.SecurityHash} | uint64_t{pair.SecurityIndex} << 32;
}

uint64_t PackedOf(const uint8_t* descriptor, uint32_t length, uint32_t id = 1) {
    return Packed(RefsSecurity{RefsSecurityHash(descriptor, length), id});
}

std::vector<uint8_t> Bytes(const RefsSecurityShared* e) {
    return e == nullptr
               ? std::vector<uint8_t>()
               : std::vector<uint8_t>(e->Descriptor(), e->Descriptor() + e->DescriptorLength());
}

std::vector<uint8_t> Bytes(const uint8_t* d, uint32_t length) {
    return std::vector<uint8_t>(d, d + length);
}

// A descriptor of the store's own choosing: the bytes are not read.
const std::vector<uint8_t> kOther = {1, 0, 4, 0x80, 9, 8, 7, 6, 5, 4, 3, 2, 1, 0, 0, 0};

class SecurityRecord : public ::testing::TestWithParam<uint32_t> {
protected:
    void SetUp() override {
        refs3_test::StartedOptions o;
        o.clusterSize = GetParam();
        v = std::make_unique<refs3_test::StartedVolume>(o);
        security_test::MakeNewVolume(*v, security_test::kNewVolumeFlags);
        // The first mount makes the root and the system files.
        Mounted first(*v, false);
        ASSERT_EQ(first.status, api::kOk) << v->services.Lines();
    }
    size_t RowCount(CFileSystemRefs* fs) {
        std::vector<refs3_test::RowBytes> rows;
        EXPECT_EQ(refs3_test::ScanRows(fs->GetVolumeContext(), fs->GetSecurityTable(),
                                       std::vector<uint8_t>(8, 0), kRefs3EnumForward, &rows),
                  api::kOk);
        return rows.size();
    }
    uint64_t StoredPair(CFileSystemRefs* fs, CFileReFsRecord* record) {
        RefsStdInfo info{};
        EXPECT_EQ(record->RefsGetStandardInfo(fs->GetVolumeContext(), &info), api::kOk);
        return info.SecurityId;
    }

    std::unique_ptr<refs3_test::StartedVolume> v;
};

TEST_P(SecurityRecord, ANewDescriptorIsStoredNamedAndShared) {
    {
        Mounted m(*v, false);
        ASSERT_EQ(m.status, api::kOk) << v->services.Lines();
        CFileSystemRefs* fs = m.fs;
        CmsTrCtx* ctx = fs->GetVolumeContext();
        CFileReFsRecord* root = fs->GetRootRecord();
        CFileReFsRecord* meta = fs->GetMetadataRecord();
        RefsSecurityShared* before = root->SharedSecurity();
        ASSERT_NE(before, nullptr);
        const uint32_t beforeCount = before->RefCount;
        RefsSecurity pair{};
        ASSERT_EQ(fs->RefsModifySecurity(ctx, root, kOther.data(), uint32_t(kOther.size()), &pair),
                  api::kOk)
            << v->services.Lines();
        EXPECT_EQ(Packed(pair), PackedOf(kOther.data(), uint32_t(kOther.size())));
        EXPECT_EQ(root->SecurityId, Packed(pair));
        EXPECT_EQ(StoredPair(fs, root), Packed(pair));
        EXPECT_NE(root->ChangeBits & kRefs3RecordSecurityChanged, 0u);
        EXPECT_EQ(before->RefCount, beforeCount - 1);  // the root's reference went
        // The second record shares the entry and the row.
        ASSERT_EQ(
            fs->RefsModifySecurity(ctx, meta, kOther.data(), uint32_t(kOther.size()), nullptr),
            api::kOk);
        EXPECT_EQ(root->SharedSecurity(), meta->SharedSecurity());
        EXPECT_EQ(root->SharedSecurity()->RefCount, 3u);  // two records and the slot
        EXPECT_EQ(RowCount(fs), 3u);
    }
    // After a new mount both name the stored descriptor.
    Mounted m(*v, true);
    ASSERT_EQ(m.status, api::kOk) << v->services.Lines();
    for (CFileReFsRecord* r : {m.fs->GetRootRecord(), m.fs->GetMetadataRecord()}) {
        EXPECT_EQ(r->SecurityId, PackedOf(kOther.data(), uint32_t(kOther.size())));
        EXPECT_EQ(Bytes(r->SharedSecurity()), kOther);
    }
    EXPECT_EQ(m.fs->GetRootRecord()->SharedSecurity(), m.fs->GetMetadataRecord()->SharedSecurity());
}

TEST_P(SecurityRecord, NewObjectsInheritTheirParentsDescriptor) {
    Mounted m(*v, false);
    ASSERT_EQ(m.status, api::kOk) << v->services.Lines();
    CFileSystemRefs* fs = m.fs;
    CmsTrCtx* ctx = fs->GetVolumeContext();
    CFileReFsRecord* root = fs->GetRootRecord();
    // A stored descriptor is handed on as it is: never s_FileSecurity's
    // Everyone full control.
    for (int i = 0; i < 2; ++i) {
        RefsSecurityShared* entry = nullptr;
        ASSERT_EQ(fs->RefsInheritSecurity(ctx, root, &entry), api::kOk) << v->services.Lines();
        ASSERT_EQ(entry, root->SharedSecurity());
        EXPECT_EQ(Packed(entry->Security), PackedOf(s_LeSecurityDef, kLeSecurityDefLength));
        EXPECT_NE(Bytes(entry), Bytes(s_FileSecurity, kFileSecurityLength));
        fs->RemoveReferenceSharedSecurityUnsafe(&entry);
    }
    // A parent whose pair has id 0 has the narrow default; the child's
    // pair must name a row, so the default is stored (here it is already).
    CFileReFsRecord* meta = fs->GetMetadataRecord();
    fs->RemoveReferenceSharedSecurityUnsafe(&meta->SharedSecurity());
    meta->SecurityId = 0;
    RefsSecurityShared* entry = nullptr;
    ASSERT_EQ(fs->RefsInheritSecurity(ctx, meta, &entry), api::kOk);
    EXPECT_EQ(Bytes(entry), Bytes(s_LeSecurityDef2, kLeSecurityDef2Length));
    EXPECT_EQ(Packed(entry->Security), PackedOf(s_LeSecurityDef2, kLeSecurityDef2Length));
    fs->RemoveReferenceSharedSecurityUnsafe(&entry);
    EXPECT_EQ(RowCount(fs), 2u);
}

TEST_P(SecurityRecord, PairsWithoutARowAreDamage) {
    Mounted m(*v, false);
    ASSERT_EQ(m.status, api::kOk) << v->services.Lines();
    CFileSystemRefs* fs = m.fs;
    CmsTrCtx* ctx = fs->GetVolumeContext();
    CFileReFsRecord* meta = fs->GetMetadataRecord();
    fs->RemoveReferenceSharedSecurityUnsafe(&meta->SharedSecurity());
    // The pair names id 4 of a hash that has one row.
    meta->SecurityId = PackedOf(s_LeSecurityDef2, kLeSecurityDef2Length, 4);
    EXPECT_EQ(fs->RefsLoadSecurityDescriptor(ctx, meta), api::kErrInconsistent);
    EXPECT_EQ(meta->SharedSecurity(), nullptr);
    RefsSecurityShared* entry = nullptr;
    EXPECT_EQ(fs->RefsInheritSecurity(ctx, meta, &entry), api::kErrInconsistent);
    EXPECT_EQ(entry, nullptr);
    // A new descriptor still replaces the unreadable one.
    ASSERT_EQ(fs->RefsModifySecurity(ctx, meta, s_LeSecurityDef2, kLeSecurityDef2Length, nullptr),
              api::kOk);
    EXPECT_EQ(meta->SecurityId, PackedOf(s_LeSecurityDef2, kLeSecurityDef2Length));
    EXPECT_EQ(StoredPair(fs, meta), meta->SecurityId);
    // Without the table a stored pair is damage as well, never a default.
    fs->RemoveReferenceSharedSecurityUnsafe(&meta->SharedSecurity());
    fs->ReleaseSecurity();
    EXPECT_EQ(fs->RefsLoadSecurityDescriptor(ctx, meta), api::kErrInconsistent);
    EXPECT_EQ(meta->SharedSecurity(), nullptr);
}

TEST_P(SecurityRecord, ReadOnlyVolumesRefuseChanges) {
    const int64_t writes = v->device->writes;
    Mounted m(*v, true);
    ASSERT_EQ(m.status, api::kOk) << v->services.Lines();
    CFileSystemRefs* fs = m.fs;
    CmsTrCtx* ctx = fs->GetVolumeContext();
    CFileReFsRecord* root = fs->GetRootRecord();
    const uint64_t before = root->SecurityId;
    RefsSecurityShared* const entryBefore = root->SharedSecurity();
    EXPECT_EQ(fs->RefsModifySecurity(ctx, root, kOther.data(), uint32_t(kOther.size()), nullptr),
              api::kErrReadOnly);
    EXPECT_EQ(root->SecurityId, before);
    EXPECT_EQ(root->SharedSecurity(), entryBefore);
    RefsSecurityShared* entry = nullptr;
    EXPECT_EQ(fs->RefsInheritSecurity(ctx, root, &entry), api::kErrReadOnly);
    EXPECT_EQ(entry, nullptr);
    EXPECT_EQ(RowCount(fs), 2u);
    EXPECT_EQ(v->device->writes, writes);
}

INSTANTIATE_TEST_SUITE_P(Clusters, SecurityRecord, ::testing::Values(4096u, 65536u));

}  // namespace
