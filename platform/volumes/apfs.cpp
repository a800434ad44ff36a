#include "volumes/apfs.h"

#include <unistd.h>

#include "simmac/disk_table.h"
#include "simmac/machine_root.h"

namespace plat::volumes {

namespace {

bool Fail(std::string* error, const std::string& what) {
    if (error) {
        *error = what;
    }
    return false;
}

bool Text(const json::Value& o, const char* key, std::string* out, const std::string& where,
          std::string* error) {
    const json::Value* v = o.Find(key);
    if (!v) {
        return true;
    }
    if (!v->IsString()) {
        return Fail(error, where + "." + key + " must be a string");
    }
    *out = v->AsString();
    return true;
}

bool Bytes(const json::Value& o, const char* key, uint64_t* out, const std::string& where,
           std::string* error) {
    const json::Value* v = o.Find(key);
    if (!v) {
        return true;
    }
    if (!v->IsInteger() || v->AsInteger() < 0) {
        return Fail(error, where + "." + key + " must be a whole number of bytes");
    }
    *out = uint64_t(v->AsInteger());
    return true;
}

uint64_t PartitionSize(const std::string& bsd_name) {
    auto dev = simmac::ParseBsdName(bsd_name);
    if (!dev || dev->raw) {
        return 0;
    }
    int err = 0;
    auto w = simmac::ResolveDevice(*dev, &err, nullptr);
    return w ? w->length : 0;
}

bool ParseContainer(const json::Value& c, const std::string& where, ApfsContainer* out,
                    std::string* error) {
    if (!c.IsObject()) {
        return Fail(error, where + " must be an object");
    }
    if (!Text(c, "bsd_name", &out->bsd_name, where, error) ||
        !Text(c, "uuid", &out->uuid, where, error) || !Bytes(c, "size", &out->size, where, error) ||
        !Bytes(c, "used", &out->used, where, error) ||
        !Bytes(c, "reserve", &out->reserve, where, error) ||
        !Bytes(c, "reserved", &out->reserved, where, error)) {
        return false;
    }
    if (out->bsd_name.empty()) {
        return Fail(error, where + ".bsd_name is missing");
    }
    if (const json::Value* f = c.Find("fusion")) {
        if (!f->IsBool()) {
            return Fail(error, where + ".fusion must be true or false");
        }
        out->fusion = f->AsBool();
    }
    if (const json::Value* e = c.Find("space_info_error")) {
        if (!e->IsInteger()) {
            return Fail(error, where + ".space_info_error must be an integer");
        }
        out->space_info_error = int32_t(e->AsInteger());
    }
    const json::Value* stores = c.Find("stores");
    if (stores && !stores->IsArray()) {
        return Fail(error, where + ".stores must be an array");
    }
    uint64_t total = 0;
    for (size_t i = 0; stores && i < stores->size(); ++i) {
        const json::Value& s = (*stores)[i];
        std::string at = where + ".stores[" + std::to_string(i) + "]";
        ApfsStore store;
        if (!s.IsObject() || !Text(s, "bsd_name", &store.bsd_name, at, error) ||
            !Text(s, "tier", &store.tier, at, error)) {
            return s.IsObject() ? false : Fail(error, at + " must be an object");
        }
        store.size = PartitionSize(store.bsd_name);
        total += store.size;
        out->stores.push_back(store);
    }
    if (out->size == 0) {
        out->size = total;
    }
    const json::Value* vols = c.Find("volumes");
    if (vols && !vols->IsArray()) {
        return Fail(error, where + ".volumes must be an array");
    }
    for (size_t i = 0; vols && i < vols->size(); ++i) {
        const json::Value& v = (*vols)[i];
        std::string at = where + ".volumes[" + std::to_string(i) + "]";
        ApfsVolume vol;
        if (!v.IsObject()) {
            return Fail(error, at + " must be an object");
        }
        if (!Text(v, "bsd_name", &vol.bsd_name, at, error) ||
            !Text(v, "name", &vol.name, at, error) || !Text(v, "role", &vol.role, at, error)) {
            return false;
        }
        out->volumes.push_back(vol);
    }
    return true;
}

}  // namespace

const ApfsContainer* ApfsMachine::ContainerOfStore(const std::string& bsd_name) const {
    for (auto& c : containers) {
        for (auto& s : c.stores) {
            if (s.bsd_name == bsd_name) {
                return &c;
            }
        }
    }
    return nullptr;
}

const ApfsContainer* ApfsMachine::ContainerOfVolume(const std::string& bsd_name) const {
    for (auto& c : containers) {
        for (auto& v : c.volumes) {
            if (v.bsd_name == bsd_name) {
                return &c;
            }
        }
    }
    return nullptr;
}

const ApfsContainer* ApfsMachine::Container(const std::string& bsd_name) const {
    for (auto& c : containers) {
        if (c.bsd_name == bsd_name) {
            return &c;
        }
    }
    return nullptr;
}

std::optional<ApfsMachine> LoadApfs(std::string* error) {
    ApfsMachine m;
    std::string path = simmac::DisksPath() + "/apfs.json";
    if (::access(path.c_str(), F_OK) != 0) {
        return m;
    }
    auto doc = json::ParseFile(path, error);
    if (!doc) {
        return std::nullopt;
    }
    if (!doc->IsObject()) {
        Fail(error, path + ": the document must be an object");
        return std::nullopt;
    }
    const json::Value* cs = doc->Find("containers");
    if (cs && !cs->IsArray()) {
        Fail(error, path + ": containers must be an array");
        return std::nullopt;
    }
    for (size_t i = 0; cs && i < cs->size(); ++i) {
        ApfsContainer c;
        if (!ParseContainer((*cs)[i], path + ": containers[" + std::to_string(i) + "]", &c,
                            error)) {
            return std::nullopt;
        }
        m.containers.push_back(std::move(c));
    }
    if (const json::Value* l = doc->Find("limits")) {
        if (!l->IsObject()) {
            Fail(error, path + ": limits must be an object");
            return std::nullopt;
        }
        m.limits = *l;
    }
    return m;
}

}  // namespace plat::volumes
