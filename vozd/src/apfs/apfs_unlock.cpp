// Unlocking the encrypted volumes of a mount from the container keybag and
// the passwords handed in before the mount.
#include <cstring>

#include "core/api/cipher.h"
#include "vozd/src/apfs/apfs_crypto.h"
#include "vozd/src/apfs/apfs_super.h"
#include "vozd/src/apfs/apfs_volume.h"

namespace VOZD::apfs {

namespace {

constexpr const char kSource[] = "voz/vozd/src/apfs/apfsunlock";

// Hands the code back, so a caller can log and return in one expression; a null log is allowed.
Result LogErr(api::IBaseLog* log, Result code, int line) {
    if (log != nullptr) {
        log->Error(int32_t(code), kSource, uint64_t(line));
    }
    return code;
}

}  // namespace

// A volume with no password or a wrong one is only flagged in outFlags and the mount goes on; any
// other failure ends the loop and is returned.
Result UnlockVolumes(CApfsSuperBlock* super, const PreInitParams& params, uint64_t* outFlags) {
    api::IBaseLog* log = super->GetLog();
    api::IBaseMemoryManager* mm = super->Memory();
    api::ICipherFactory* factory = super->CipherFactory();
    const uint8_t* sb = static_cast<const uint8_t*>(super->SuperBlock());
    const uint64_t first = Le64(sb + kNxKeybagBlock);
    const uint64_t count = Le64(sb + kNxKeybagCount);
    const uint32_t blockSize = super->GetBlockSize();
    // The count is compared with what is left after first, so a huge count cannot wrap the sum.
    // With 1000 blocks and first 990, a count of 10 passes and 11 fails.
    if (count == 0 || count > kMaxKeybagBlocks || first >= super->GetBlocksCount() ||
        count > super->GetBlocksCount() - first) {
        return LogErr(log, api::kErrInconsistent, __LINE__);
    }
    const size_t length = size_t(count) * blockSize;
    uint8_t* keybag = static_cast<uint8_t*>(mm->Malloc(length, 0));
    if (keybag == nullptr) {
        return LogErr(log, api::kErrNoMemory, __LINE__);
    }
    Result rc = super->ReadBlocks(first, keybag, count);
    if (rc == api::kOk) {
        // The shift turns the block number into a 512-byte sector number: with a block shift of
        // 12, block 100 becomes 100 << 3 = 800.
        rc = DecryptWithContainerKey(factory, super->MainSuperBlock() + kNxUuid,
                                     first << (super->GetBlockShift() - 9), keybag,
                                     length / kCryptoUnitSize, log);
    }
    // The check reads the object header, so it has to follow the decryption.
    if (rc == api::kOk) {
        rc = CheckKeyBag(log, keybag, length, kTypeContainerKeybag, super->MountedXid());
        if (rc != api::kOk && log != nullptr) {
            log->Trace(2, 0,
                       "Wrong checksum or checkpoint (0x%llx) or block type (0x%x) in KeyBag block",
                       static_cast<unsigned long long>(ObjectXid(keybag)), Le32(keybag + kObjType));
        }
    }
    for (uint32_t i = 0; rc == api::kOk && i < super->VolumesInUse(); ++i) {
        CApfsVolumeSb* v = super->Volume(i);
        if (!v->IsEncrypted()) {
            continue;
        }
        // Comes before the password is looked at, so an encrypted volume is read-only whether or
        // not it gets unlocked.
        v->SetReadOnly();
        KeybagEntry vek{};
        KeybagEntry unlock{};
        uint32_t at = 0;
        const Result vekFound =
            FindKeybagEntry(keybag, length, v->Uuid(), kKeybagTagVolumeKey, &at, &vek);
        // The second search starts from 0 again, whatever the first one left in this variable.
        at = 0;
        const Result unlockFound =
            FindKeybagEntry(keybag, length, v->Uuid(), kKeybagTagUnlockRecords, &at, &unlock);
        // Passwords are matched to volumes by index; a list that is too short or null counts as no
        // password.
        const char* password = i < params.count && params.strings != nullptr
                                   ? reinterpret_cast<const char*>(params.strings[i])
                                   : nullptr;
        // Tested ahead of the two lookup results, so missing keybag entries are an error only when
        // a password was given.
        if (password == nullptr) {
            if (log != nullptr) {
                log->Trace(16, 6, "Password for volume 0x%x not specified", i);
            }
            if (outFlags != nullptr) {
                *outFlags |= kApfsNoPassword;
            }
            continue;
        }
        if (vekFound != api::kOk || unlockFound != api::kOk) {
            if (log != nullptr) {
                log->Trace(2, 0, "%s not found for volume 0x%x",
                           vekFound == api::kOk ? "Vek blob data" : "Recs bag", i);
            }
            rc = LogErr(log, api::kErrInconsistent, __LINE__);
            break;
        }
        // The lengths cover the entry header as well as the data, since the pointers start at the
        // header.
        rc = v->InitEncryption(vek.entry, size_t(kKeybagEntryHeader) + vek.length, unlock.entry,
                               size_t(kKeybagEntryHeader) + unlock.length, password,
                               std::strlen(password));
        if (rc == api::kErrInvalid) {
            if (log != nullptr) {
                log->Trace(2, 0, "Wrong password for volume 0x%x", i);
            }
            if (outFlags != nullptr) {
                *outFlags |= kApfsWrongPassword;
            }
            // Cleared because the loop condition would otherwise stop before the next volume.
            rc = api::kOk;
            continue;
        }
        if (rc != api::kOk) {
            if (log != nullptr) {
                log->Trace(2, 0, "Can't get encryptions structures for volume 0x%x", i);
            }
            break;
        }
    }
    // The loop leaves by break and not by return, so the decrypted keybag is released here on
    // success and on failure.
    FreeWiped(mm, keybag, length);
    return rc == api::kOk ? rc : LogErr(log, rc, __LINE__);
}

}  // namespace VOZD::apfs
