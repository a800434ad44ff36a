// The cipher's block calls: piecewise equals whole, they undo themselves,
// the IV and the key's first 13 bytes shape the stream, and the stream is
// the cipher object's own.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "archive/ve_block.h"
#include "core/mem_mgr.h"
#include "crypto/vesk_cipher.h"

namespace {

using Bytes = std::vector<uint8_t>;

const uint8_t kKey[16] = {'k', 'e', 'y', ' ', 't', 'e', 'x', 't',
                          '1', '2', '3', '4', '5', 'X', 'Y', 'Z'};

Bytes Plain(size_t n) {
    Bytes b(n);
    for (size_t i = 0; i < n; ++i) {
        b[i] = uint8_t(i * 7 + 3);
    }
    return b;
}

TEST(VeBlock, PiecesRoundTripAndKeyUse) {
    const Bytes plain = Plain(1000);
    Bytes whole = plain;
    veEncryptBlock(whole.data(), uint32_t(whole.size()), kKey, 0);
    EXPECT_NE(whole, plain);
    // Pieces at every skip, of lengths that do not keep to the 3-byte steps.
    for (size_t cut : {1u, 2u, 3u, 10u, 511u}) {
        Bytes pieces = plain;
        veEncryptBlock(pieces.data(), uint32_t(cut), kKey, 0);
        veEncryptBlock(pieces.data() + cut, uint32_t(pieces.size() - cut), kKey, cut);
        EXPECT_EQ(pieces, whole) << cut;
    }
    Bytes back = whole;
    veDecryptBlock(back.data(), uint32_t(back.size()), kKey, 0, nullptr);
    EXPECT_EQ(back, plain);
    // A zero IV is the default; another IV gives another stream.
    const uint8_t zero[4] = {};
    const uint8_t iv[4] = {1, 2, 3, 4};
    Bytes z = plain;
    veDecryptBlock(z.data(), uint32_t(z.size()), kKey, 0, zero);
    EXPECT_EQ(z, whole);
    Bytes other = plain;
    veDecryptBlock(other.data(), uint32_t(other.size()), kKey, 0, iv);
    EXPECT_NE(other, whole);
    // Only 13 key bytes count.
    uint8_t longer[16];
    std::memcpy(longer, kKey, 16);
    longer[13] ^= 0xFF;
    longer[15] ^= 0xFF;
    Bytes same = plain;
    veEncryptBlock(same.data(), uint32_t(same.size()), longer, 0);
    EXPECT_EQ(same, whole);
    longer[12] ^= 1;
    Bytes differs = plain;
    veEncryptBlock(differs.data(), uint32_t(differs.size()), longer, 0);
    EXPECT_NE(differs, whole);
    // Null and empty buffers are left alone.
    EXPECT_EQ(veEncryptBlock(nullptr, 10, kKey, 0), 0u);
}

TEST(VeBlock, SameStreamAsTheCipherObject) {
    const Bytes plain = Plain(300);
    Bytes ours = plain;
    veEncryptBlock(ours.data(), uint32_t(ours.size()), kKey, 0);
    auto* mm = new core::TMemMgr(nullptr, 0);
    auto* cipher = api::MemNew<crypto::CVeskCipher>(mm, nullptr, mm);
    ASSERT_NE(cipher, nullptr);
    Bytes theirs = plain;
    ASSERT_EQ(cipher->SetKey(kKey), api::kOk);
    ASSERT_EQ(cipher->SetIV(nullptr), api::kOk);
    ASSERT_EQ(cipher->AddKeystream(theirs.data(), uint32_t(theirs.size())), api::kOk);
    cipher->Destroy();
    mm->Release();
    EXPECT_EQ(ours, theirs);
}

}  // namespace
