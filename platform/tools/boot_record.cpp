#include "tools/boot_record.h"

#include <sys/stat.h>

#include "simmac/machine_root.h"
#include "simmac/run_state.h"
#include "volumes/volumes.h"

namespace plat::tools {

using json::Value;

bool WriteBootRecord(const BootRecord& r, std::string* error) {
    return simmac::UpdateRunState(
        "boot.json",
        [&](Value& doc) {
            doc = Value::Object();
            doc.Set("folder", Value::String(r.folder));
            doc.Set("device", Value::String(r.device));
            doc.Set("volume", Value::String(r.volume));
            doc.Set("bootefi", Value::Bool(r.bootefi));
            doc.Set("setBoot", Value::Bool(r.set_boot));
            doc.Set("nextonly", Value::Bool(r.nextonly));
            doc.Set("label", Value::String(r.label));
            doc.Set("by", Value::String(r.by));
            return true;
        },
        error);
}

std::optional<BootRecord> ReadBootRecord(std::string* error) {
    if (!simmac::HasRunState("boot.json")) {
        return std::nullopt;
    }
    auto doc = simmac::LoadRunState("boot.json", error);
    if (!doc) {
        return std::nullopt;
    }
    auto text = [&](const char* key) {
        auto v = simmac::Member(*doc, key, json::Type::kString);
        return v ? v->AsString() : std::string();
    };
    auto flag = [&](const char* key) {
        auto v = simmac::Member(*doc, key, json::Type::kBool);
        return v && v->AsBool();
    };
    BootRecord r;
    r.folder = text("folder");
    r.device = text("device");
    r.volume = text("volume");
    r.bootefi = flag("bootefi");
    r.set_boot = flag("setBoot");
    r.nextonly = flag("nextonly");
    r.label = text("label");
    r.by = text("by");
    return r;
}

std::optional<std::string> VolumeOfFolder(const std::string& mac_path) {
    if (mac_path.empty() || mac_path[0] != '/') {
        return std::nullopt;
    }
    // Lexically resolved first, so that ".." cannot leave the volume unseen.
    auto path = volumes::MacPathOfHostPath(simmac::HostPath(mac_path));
    if (!path) {
        return std::nullopt;
    }
    auto mount = volumes::MountHolding(*path);
    if (!mount) {
        return std::nullopt;
    }
    if (mount->path != "/") {
        // The volume's own files live in its image, not below root/.
        return mount->bsd_name;
    }
    struct stat st;
    if (::stat(simmac::HostPath(*path).c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
        return mount->bsd_name;
    }
    return std::nullopt;
}

}  // namespace plat::tools
