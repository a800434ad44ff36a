// What the file-system tests of the ReFS 1.x driver share: images made by
// our formatter, the volume mounted through the facade, vozdfs, the walker.
// Extend by adding; keep what is here.
#pragma once

#include <cstdint>
#include <string>

#include "enginetest/engine_services.h"
#include "enginetest/file_device.h"
#include "enginetest/message_sink.h"
#include "enginetest/mounted_volume.h"
#include "platform/testing/tools.h"
#include "vozd/src/refs/refs.h"
#include "vozd/src/refs/tests/volume_driver.h"

#ifndef VOZDFS_PATH
#define VOZDFS_PATH ""
#endif

namespace refs1_fs_test {

using plat::testing::Quote;

// The framework's type bit of ReFS 1.x.
inline constexpr uint64_t kRefs1TypeBit = 0x4000;

inline std::string Vozdfs() {
    return VOZDFS_PATH;
}

// Formats the image at `path` (made anew, sparse, of `bytes` bytes when
// `bytes` is not 0) with FormatReFs over a file device of `sector`-byte
// sectors; the formatter's messages go to *messages when given.
inline api::Result FormatImage(const std::string& path, uint64_t bytes, uint32_t sector = 512,
                               const std::u16string& label = {},
                               std::vector<std::string>* messages = nullptr) {
    testing_services::EngineServices svc;
    testing_vol::FixedTime clock;
    testing_dev::MessageSink sink;
    testing_dev::FileDevice::Options options;
    options.sector = sector;
    options.size = bytes;
    testing_dev::FileDevice device(path, options);
    const api::Result r =
        VOZD::FormatReFs(svc.mm, &device, svc.strings, &clock, &sink, svc.log, uint16_t(sector),
                         0x10000, VOZD::kNameUtf16, label.empty() ? nullptr : label.data(),
                         uint32_t(label.size()), nullptr, nullptr);
    if (messages != nullptr) {
        *messages = sink.messages;
    }
    return r;
}

// A volume of our formatter mounted through the facade over a file device.
class MountedImage : public testing_vol::MountedVolume {
public:
    explicit MountedImage(const std::string& path, bool readOnly = false)
        : MountedImage(path, Options(readOnly)) {}
    // The facade lets go of the device before the device goes.
    ~MountedImage() override { Unmount(); }

private:
    static testing_dev::FileDevice::Options Options(bool readOnly) {
        testing_dev::FileDevice::Options o;
        o.readOnly = readOnly;
        o.create = false;
        return o;
    }
    MountedImage(const std::string& path, const testing_dev::FileDevice::Options& options)
        : testing_vol::MountedVolume(nullptr, kRefs1TypeBit), m_device(path, options) {
        devices[0] = &m_device;
    }
    testing_dev::FileDevice m_device;
};

}  // namespace refs1_fs_test
