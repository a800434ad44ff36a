// The layers around the disk model as a test sets them: one function per
// call, each left null taken from `real` when that has the concern, else
// absent as a model without that layer sees it. A concern is present when
// `real` has it or any of its functions is set.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

#include "core/api/message.h"
#include "core/api/result_codes.h"
#include "macxio/model_layers.h"
#include "macxio/model_restart.h"
#include "stub1/model_root.h"

// One object stands for all the layer interfaces it inherits. A concern method hands out this
// object under its interface, and the interface's methods then pick their source on each call: the
// test's function, else the real layer, else a fixed answer. The functions are plain pointers, so
// a lambda set here must capture nothing and has to share state through statics or globals.
struct FakeLayers final : IModelLayers,
                          IDiskLayer,
                          IVolumeLocks,
                          ISystemVolumes,
                          ICoreStorageQueries,
                          IModelDevices,
                          IProgressSinks,
                          IBreakPoll,
                          IRestartSavers {
    // Not owned, so it must outlive its use here. It must not point at this object, or the
    // forwarding calls would recurse without end.
    IModelLayers* real = nullptr;

    // Setting one function makes its whole concern present, so the model may then call the rest of
    // that concern too. With only osDrive set and no real layer, Disks() is non-null, SysRead
    // gives 0x80 and DriveName leaves its buffer alone.
    int (*lockFullDisk)(uint32_t diskNumber, int unmount) = nullptr;
    void (*unlockFullDisk)(uint32_t diskNumber, int mountBack) = nullptr;
    uint8_t (*setBreakEnable)(uint8_t value) = nullptr;
    uint32_t (*osDrive)() = nullptr;
    void (*driveName)(uint32_t diskNumber, char* buffer, size_t size) = nullptr;
    uint32_t (*sysRead)(uint16_t device, uint64_t start, uint32_t count, uint32_t sectorSize,
                        void* buffer) = nullptr;

    uint32_t (*lockForWrite)(const char* device, int force, void** handle) = nullptr;
    void (*unlock)(void* handle) = nullptr;
    int (*isFsMountable)(uint32_t code) = nullptr;
    uint32_t (*dismount)(const char* mountPath) = nullptr;
    void (*partName)(uint16_t device, uint32_t unused, char* out, size_t length) = nullptr;
    void (*partMount)(uint16_t device, uint32_t unused, char* out, size_t length) = nullptr;
    uint32_t (*setLabel)(uint16_t device, const char* label) = nullptr;
    uint32_t (*mount)(uint16_t device, const uint8_t* serial, uint32_t serialLength, uint32_t kind,
                      const char* path, uint32_t flags, uint32_t options) = nullptr;
    uint32_t (*sysDrive)(uint32_t disk, uint64_t firstSector) = nullptr;

    uint32_t (*checkHfs)(uint16_t device, LayerPercentFn percent, LayerMessageFn message,
                         void* context) = nullptr;
    uint32_t (*checkApfs)(uint16_t device, LayerPercentFn percent, LayerMessageFn message,
                          void* context) = nullptr;
    uint32_t (*resizeHfs)(const char* mountPath, uint64_t bytes, LayerPercentFn percent,
                          void* context) = nullptr;
    uint32_t (*resizeCoreStorage)(const char* lv, const char* pv, uint32_t diskNumber,
                                  uint64_t bytes, LayerPercentFn percent, LayerMessageFn message,
                                  void* context) = nullptr;
    uint32_t (*resizeApfs)(const char* store, uint64_t bytes, uint64_t* resultBytes,
                           LayerPercentFn percent, LayerMessageFn message, void* context) = nullptr;

    uint32_t (*coreStorageKind)(const char* device) = nullptr;
    const char* (*coreStorageGroupName)(const char* device, char* out, size_t size) = nullptr;
    const char* (*coreStorageGroupUuid)(const char* device, char* out, size_t size) = nullptr;
    const char* (*coreStorageVolumeName)(const char* device, char* out, size_t size) = nullptr;
    const char* (*coreStorageVolumeUuid)(const char* device, char* out, size_t size) = nullptr;
    int32_t (*coreStorageMinimum)(const char* lv, const char* pv, uint64_t* minimum) = nullptr;

    api::IDeviceRWBlock* (*createFileBlock)(const char* name, CPartition* part,
                                            uint32_t* error) = nullptr;
    api::IDeviceRWBlock* (*createCachedBlock)(api::IDeviceRWBlock* device) = nullptr;
    uint32_t (*openDiskBlock)(uint32_t index, api::IDeviceRWBlock** out) = nullptr;

    api::IMessage* (*createSink)(int16_t count, bool subBar, _RWStat* statistics) = nullptr;
    void (*sinkPercent)(void* sink, uint32_t percent) = nullptr;
    void (*sinkMessage)(void* sink, const char* text) = nullptr;

    uint8_t (*checkBreak)() = nullptr;
    // Takes nothing and returns a function pointer; the function pointed to takes an int and
    // returns a uint32_t.
    uint32_t (*(*callerBreakFunction)())(int) = nullptr;
    uint8_t (*takeBreakFlags)() = nullptr;

    // The model tests' kit lies below the restart record: a test that moves
    // under protection sets the record's own maker here.
    std::unique_ptr<IModelRestartSaver> (*createRestartSaver)() = nullptr;
    // The record of a redistribution that has not ended, kept here (never in
    // a file) for the fixture's life; storeFails makes its store fail.
    bool redistributionKept = false;
    // Counts only while redistributionKept is true: clearing resets that flag and leaves these
    // values in place.
    RedistributionRecord redistribution;
    bool storeFails = false;

    // --- the concerns
    IDiskLayer* Disks() override {
        // The list has to name each function of the interface. One left out would not make the
        // concern present when it is the only one set.
        return Has(RealDisks(), lockFullDisk, unlockFullDisk, setBreakEnable, osDrive, driveName,
                   sysRead);
    }
    IVolumeLocks* Volumes() override {
        return Has(RealVolumes(), lockForWrite, unlock, isFsMountable, dismount, partName,
                   partMount, setLabel, mount, sysDrive);
    }
    ISystemVolumes* SystemVolumes() override {
        return Has(RealSystem(), checkHfs, checkApfs, resizeHfs, resizeCoreStorage, resizeApfs);
    }
    ICoreStorageQueries* CoreStorage() override {
        return Has(RealCoreStorage(), coreStorageKind, coreStorageGroupName, coreStorageGroupUuid,
                   coreStorageVolumeName, coreStorageVolumeUuid, coreStorageMinimum);
    }
    IModelDevices* Devices() override {
        return Has(RealDevices(), createFileBlock, createCachedBlock, openDiskBlock);
    }
    IProgressSinks* Sinks() override {
        return Has(RealSinks(), createSink, sinkPercent, sinkMessage);
    }
    IBreakPoll* Breaks() override {
        return Has(RealBreaks(), checkBreak, callerBreakFunction, takeBreakFlags);
    }
    IRestartSavers* RestartSavers() override {
        // Only createRestartSaver is tested. Setting redistributionKept or storeFails alone does
        // not make this concern present, so a test that uses them also needs createRestartSaver or
        // a real layer that has restart savers.
        return Has(RealRestartSavers(), createRestartSaver);
    }

    // --- IDiskLayer
    int LockFullDisk(uint32_t n, int unmount) override {
        // A function that is set has the final word: its result is returned even when it is 0, and
        // the real layer is not asked.
        return lockFullDisk  ? lockFullDisk(n, unmount)
               : RealDisks() ? RealDisks()->LockFullDisk(n, unmount)
                             : 0;
    }
    void UnlockFullDisk(uint32_t n, int mountBack) override {
        if (unlockFullDisk) {
            unlockFullDisk(n, mountBack);
        } else if (RealDisks()) {
            RealDisks()->UnlockFullDisk(n, mountBack);
        }
    }
    uint8_t SetBreakEnable(uint8_t value) override {
        return setBreakEnable ? setBreakEnable(value)
               : RealDisks()  ? RealDisks()->SetBreakEnable(value)
                              : 0;
    }
    uint32_t OsDrive() override {
        return osDrive ? osDrive() : RealDisks() ? RealDisks()->OsDrive() : 0;
    }
    void DriveName(uint32_t n, char* buffer, size_t size) override {
        // With neither source the buffer keeps what the caller had in it, so a caller that reads
        // it afterwards must have filled it first.
        if (driveName) {
            driveName(n, buffer, size);
        } else if (RealDisks()) {
            RealDisks()->DriveName(n, buffer, size);
        }
    }
    uint32_t SysRead(uint16_t device, uint64_t start, uint32_t count, uint32_t sectorSize,
                     void* buffer) override {
        // Without a source the result is 0x80 and the buffer is not written.
        return sysRead       ? sysRead(device, start, count, sectorSize, buffer)
               : RealDisks() ? RealDisks()->SysRead(device, start, count, sectorSize, buffer)
                             : 0x80;
    }

    // --- IVolumeLocks
    uint32_t LockForWrite(const char* device, int force, void** handle) override {
        // Without a source the result is kErrNotSupported and *handle is not written, so the
        // result has to be looked at before the handle is used.
        return lockForWrite    ? lockForWrite(device, force, handle)
               : RealVolumes() ? RealVolumes()->LockForWrite(device, force, handle)
                               : uint32_t(api::kErrNotSupported);
    }
    void Unlock(void* handle) override {
        if (unlock) {
            unlock(handle);
        } else if (RealVolumes()) {
            RealVolumes()->Unlock(handle);
        }
    }
    int IsFsMountable(uint32_t code) override {
        return isFsMountable   ? isFsMountable(code)
               : RealVolumes() ? RealVolumes()->IsFsMountable(code)
                               : 0;
    }
    uint32_t Dismount(const char* path) override {
        // The fixed answers differ from call to call: here it is 1, while LockFullDisk and
        // IsFsMountable give 0. A test that leaves a function null should look up the value it
        // will get.
        return dismount ? dismount(path) : RealVolumes() ? RealVolumes()->Dismount(path) : 1;
    }
    void PartName(uint16_t device, uint32_t unused, char* out, size_t length) override {
        if (partName) {
            partName(device, unused, out, length);
        } else if (RealVolumes()) {
            RealVolumes()->PartName(device, unused, out, length);
        }
    }
    void PartMount(uint16_t device, uint32_t unused, char* out, size_t length) override {
        // As with PartName, no source means that out is left as the caller passed it, not emptied.
        if (partMount) {
            partMount(device, unused, out, length);
        } else if (RealVolumes()) {
            RealVolumes()->PartMount(device, unused, out, length);
        }
    }
    uint32_t SetLabel(uint16_t device, const char* label) override {
        return setLabel        ? setLabel(device, label)
               : RealVolumes() ? RealVolumes()->SetLabel(device, label)
                               : 1;
    }
    uint32_t Mount(uint16_t device, const uint8_t* serial, uint32_t serialLength, uint32_t kind,
                   const char* path, uint32_t flags, uint32_t options) override {
        // The arguments are handed on unchanged, so the test's function sees the same serial and
        // path pointers the model passed. These stay the caller's.
        return mount ? mount(device, serial, serialLength, kind, path, flags, options)
               : RealVolumes()
                   ? RealVolumes()->Mount(device, serial, serialLength, kind, path, flags, options)
                   : uint32_t(kBioErrCannotMount);
    }
    uint32_t SysDrive(uint32_t disk, uint64_t first) override {
        // Without a source the result is 256, not 0, so a test that expects 0 must set sysDrive.
        return sysDrive        ? sysDrive(disk, first)
               : RealVolumes() ? RealVolumes()->SysDrive(disk, first)
                               : 256;
    }

    // --- ISystemVolumes
    uint32_t CheckHfs(uint16_t device, LayerPercentFn percent, LayerMessageFn message,
                      void* context) override {
        // The percent and message callbacks go to the chosen source together with their context.
        // Without a source neither is called, and the result is kNone.
        return checkHfs       ? checkHfs(device, percent, message, context)
               : RealSystem() ? RealSystem()->CheckHfs(device, percent, message, context)
                              : kNone;
    }
    uint32_t CheckApfs(uint16_t device, LayerPercentFn percent, LayerMessageFn message,
                       void* context) override {
        return checkApfs      ? checkApfs(device, percent, message, context)
               : RealSystem() ? RealSystem()->CheckApfs(device, percent, message, context)
                              : kNone;
    }
    uint32_t ResizeHfs(const char* path, uint64_t bytes, LayerPercentFn percent,
                       void* context) override {
        return resizeHfs      ? resizeHfs(path, bytes, percent, context)
               : RealSystem() ? RealSystem()->ResizeHfs(path, bytes, percent, context)
                              : kNone;
    }
    uint32_t ResizeCoreStorage(const char* lv, const char* pv, uint32_t n, uint64_t bytes,
                               LayerPercentFn percent, LayerMessageFn message,
                               void* context) override {
        return resizeCoreStorage ? resizeCoreStorage(lv, pv, n, bytes, percent, message, context)
               : RealSystem()
                   ? RealSystem()->ResizeCoreStorage(lv, pv, n, bytes, percent, message, context)
                   : kNone;
    }
    uint32_t ResizeApfs(const char* store, uint64_t bytes, uint64_t* result, LayerPercentFn percent,
                        LayerMessageFn message, void* context) override {
        // *result is written by the chosen source, if at all; the kNone answer leaves it as it
        // was.
        return resizeApfs ? resizeApfs(store, bytes, result, percent, message, context)
               : RealSystem()
                   ? RealSystem()->ResizeApfs(store, bytes, result, percent, message, context)
                   : kNone;
    }

    // --- ICoreStorageQueries
    uint32_t Kind(const char* device) override {
        return coreStorageKind     ? coreStorageKind(device)
               : RealCoreStorage() ? RealCoreStorage()->Kind(device)
                                   : 0;
    }
    const char* GroupName(const char* d, char* out, size_t size) override {
        // The four text queries share Text, which takes the test's function and the interface
        // method to fall back on. The two must name the same query: their types are alike for all
        // four, so the compiler would not notice a mix-up.
        return Text(coreStorageGroupName, &ICoreStorageQueries::GroupName, d, out, size);
    }
    const char* GroupUuid(const char* d, char* out, size_t size) override {
        return Text(coreStorageGroupUuid, &ICoreStorageQueries::GroupUuid, d, out, size);
    }
    const char* VolumeName(const char* d, char* out, size_t size) override {
        return Text(coreStorageVolumeName, &ICoreStorageQueries::VolumeName, d, out, size);
    }
    const char* VolumeUuid(const char* d, char* out, size_t size) override {
        return Text(coreStorageVolumeUuid, &ICoreStorageQueries::VolumeUuid, d, out, size);
    }
    int32_t Minimum(const char* lv, const char* pv, uint64_t* minimum) override {
        // Without a source the result is -1 and *minimum keeps its value.
        return coreStorageMinimum  ? coreStorageMinimum(lv, pv, minimum)
               : RealCoreStorage() ? RealCoreStorage()->Minimum(lv, pv, minimum)
                                   : -1;
    }

    // --- IModelDevices
    api::IDeviceRWBlock* CreateFileBlock(const char* name, CPartition* part,
                                         uint32_t* error) override {
        // Without a source the result is null and *error is not written, so only the null pointer
        // tells the caller that there is no block.
        return createFileBlock ? createFileBlock(name, part, error)
               : RealDevices() ? RealDevices()->CreateFileBlock(name, part, error)
                               : nullptr;
    }
    api::IDeviceRWBlock* CreateCachedBlock(api::IDeviceRWBlock* device) override {
        // Without a source the result is null, not the device that was passed in, so the caller
        // cannot take it as a plain pass-through.
        return createCachedBlock ? createCachedBlock(device)
               : RealDevices()   ? RealDevices()->CreateCachedBlock(device)
                                 : nullptr;
    }
    uint32_t OpenDiskBlock(uint32_t index, api::IDeviceRWBlock** out) override {
        // Without a source the result is 0x47 and *out is not written.
        return openDiskBlock   ? openDiskBlock(index, out)
               : RealDevices() ? RealDevices()->OpenDiskBlock(index, out)
                               : 0x47;
    }

    // --- IProgressSinks
    api::IMessage* CreateSink(int16_t count, bool subBar, _RWStat* statistics) override {
        // The three sink functions fall back separately. If a test sets createSink but not
        // sinkPercent or sinkMessage, a sink made by the test reaches the real layer's Percent and
        // Message, so set all three when the test's sink is of its own kind.
        return createSink    ? createSink(count, subBar, statistics)
               : RealSinks() ? RealSinks()->CreateSink(count, subBar, statistics)
                             : nullptr;
    }
    void Percent(api::IMessage* sink, uint32_t percent) override {
        if (sinkPercent) {
            sinkPercent(sink, percent);
        } else if (RealSinks()) {
            RealSinks()->Percent(sink, percent);
        }
    }
    void Message(api::IMessage* sink, const char* text) override {
        if (sinkMessage) {
            sinkMessage(sink, text);
        } else if (RealSinks()) {
            RealSinks()->Message(sink, text);
        }
    }

    // --- IBreakPoll
    uint8_t CheckBreak() override {
        return checkBreak ? checkBreak() : RealBreaks() ? RealBreaks()->CheckBreak() : 0;
    }
    BreakFunction CallerBreakFunction() override {
        // The set function is called to obtain the pointer; the function it points to is not run
        // here.
        return callerBreakFunction ? callerBreakFunction()
               : RealBreaks()      ? RealBreaks()->CallerBreakFunction()
                                   : nullptr;
    }
    uint8_t TakeBreakFlags() override {
        return takeBreakFlags ? takeBreakFlags()
               : RealBreaks() ? RealBreaks()->TakeBreakFlags()
                              : 0;
    }

    // --- IRestartSavers
    std::unique_ptr<IModelRestartSaver> Create() override {
        // A null from the test's maker is passed on, with no second try at the real layer. The
        // saver belongs to the caller through the unique_ptr.
        if (createRestartSaver) {
            return createRestartSaver();
        }
        return RealRestartSavers() ? RealRestartSavers()->Create() : nullptr;
    }
    bool LoadRedistribution(RedistributionRecord* record) override {
        // A null record only asks whether one is kept. When none is kept, the caller's record is
        // not changed. The real layer is not asked in either case.
        if (redistributionKept && record != nullptr) {
            *record = redistribution;
        }
        return redistributionKept;
    }
    uint32_t StoreRedistribution(const RedistributionRecord& record) override {
        // Returns before anything changes, so a record stored earlier can still be loaded after
        // the failure.
        if (storeFails) {
            return api::kEngWrite;
        }
        redistribution = record;
        redistributionKept = true;
        return 0;
    }
    uint32_t ClearRedistribution() override {
        // Succeeds even when nothing was kept, and storeFails has no effect on it.
        redistributionKept = false;
        return 0;
    }

private:
    // The shared answer of the HFS, APFS and CoreStorage operations when neither the test nor the
    // real layer provides them.
    static constexpr uint32_t kNone = uint32_t(api::kEngNotSupported);

    // These helpers ask real again at each use and keep nothing, so real can be changed between
    // calls. A fallback asks twice, once to test and once to call, and relies on getting a
    // non-null pointer both times.
    IDiskLayer* RealDisks() { return real ? real->Disks() : nullptr; }
    IVolumeLocks* RealVolumes() { return real ? real->Volumes() : nullptr; }
    ISystemVolumes* RealSystem() { return real ? real->SystemVolumes() : nullptr; }
    ICoreStorageQueries* RealCoreStorage() { return real ? real->CoreStorage() : nullptr; }
    IModelDevices* RealDevices() { return real ? real->Devices() : nullptr; }
    IProgressSinks* RealSinks() { return real ? real->Sinks() : nullptr; }
    IBreakPoll* RealBreaks() { return real ? real->Breaks() : nullptr; }
    IRestartSavers* RealRestartSavers() { return real ? real->RestartSavers() : nullptr; }

    template <class I, class... F>
    I* Has(I* realOne, F... set) {
        // realOne is only tested for null. The pointer handed out is this object's, so calls still
        // pass through the forwarding methods, and a function set later takes effect even for a
        // caller that already holds the interface. With no real concern and all functions null,
        // the fold gives false and the concern is absent.
        const bool any = realOne != nullptr || ((set != nullptr) || ...);
        return any ? static_cast<I*>(this) : nullptr;
    }
    using Query = const char* (ICoreStorageQueries::*)(const char*, char*, size_t);
    const char* Text(const char* (*set)(const char*, char*, size_t), Query query, const char* d,
                     char* out, size_t size) {
        if (set) {
            return set(d, out, size);
        }
        // The call through the member pointer is virtual, so it reaches the real layer's own
        // version. Without a source the caller's buffer comes back with its contents unchanged, so
        // a caller that reads the result must have put valid text there first.
        return RealCoreStorage() ? (RealCoreStorage()->*query)(d, out, size) : out;
    }
};

// The one set the tests' managers are built on.
inline FakeLayers& TestLayers() {
    // Built at the first call and shared by all the files that include this header, because the
    // function is inline. WrapEngineLayers relies on that when it compares addresses. What one
    // test sets stays until it is cleared or the set is replaced.
    static FakeLayers layers;
    return layers;
}

// Puts the test set, emptied, over the layers the running engine's manager
// was built on.
inline void WrapEngineLayers() {
    CModelRoot* man = CModelRoot::FirstRoot();
    // Wrapping a second time would make real point at the set itself, and the fallbacks would
    // recurse without end. The early return also means that a repeated call does not empty the
    // set: functions set since the first call stay.
    if (man == nullptr || &man->Layers() == &TestLayers()) {
        return;
    }
    // The order matters. Emptying the set also clears real, so real is filled in afterwards, and
    // the manager is switched last, when the set can already forward to the layers it replaces.
    // Those layers must stay alive, since the set keeps only their address.
    TestLayers() = FakeLayers{};
    TestLayers().real = &man->Layers();
    man->SetLayers(&TestLayers());
}
