#include "services/ServiceConfig.h"

#include <cstring>

namespace kvscm {

namespace {

constexpr const char* kServicesKey = "SYSTEM\\CurrentControlSet\\Services";

class Key {
  public:
    ~Key() {
        if (key_ != nullptr) {
            RegCloseKey(key_);
        }
    }
    HKEY* Out() { return &key_; }
    HKEY Get() const { return key_; }

  private:
    HKEY key_ = nullptr;
};

LSTATUS SetString(HKEY key, const char* name, DWORD type, const std::string& value) {
    return RegSetValueExA(key, name, 0, type, reinterpret_cast<const BYTE*>(value.c_str()),
                          static_cast<DWORD>(value.size() + 1));
}

LSTATUS SetDword(HKEY key, const char* name, DWORD value) {
    return RegSetValueExA(key, name, 0, REG_DWORD, reinterpret_cast<const BYTE*>(&value),
                          sizeof value);
}

LSTATUS SetMulti(HKEY key, const char* name, const std::vector<std::string>& values) {
    std::string data;
    for (const std::string& v : values) {
        data += v;
        data.push_back('\0');
    }
    data.push_back('\0');
    return RegSetValueExA(key, name, 0, REG_MULTI_SZ, reinterpret_cast<const BYTE*>(data.data()),
                          static_cast<DWORD>(data.size()));
}

bool Query(HKEY key, const char* name, DWORD& type, std::string& data) {
    DWORD size = 0;
    if (RegQueryValueExA(key, name, nullptr, &type, nullptr, &size) != ERROR_SUCCESS) {
        return false;
    }
    data.assign(size, '\0');
    if (RegQueryValueExA(key, name, nullptr, &type, reinterpret_cast<BYTE*>(data.data()), &size) !=
        ERROR_SUCCESS) {
        return false;
    }
    data.resize(size);
    return true;
}

bool GetString(HKEY key, const char* name, std::string& out) {
    DWORD type = 0;
    if (!Query(key, name, type, out) || (type != REG_SZ && type != REG_EXPAND_SZ)) {
        return false;
    }
    out.resize(std::strlen(out.c_str()));
    return true;
}

bool GetDword(HKEY key, const char* name, DWORD& out) {
    DWORD type = 0;
    std::string data;
    if (!Query(key, name, type, data) || type != REG_DWORD || data.size() != sizeof out) {
        return false;
    }
    std::memcpy(&out, data.data(), sizeof out);
    return true;
}

std::vector<std::string> GetMulti(HKEY key, const char* name) {
    std::vector<std::string> out;
    DWORD type = 0;
    std::string data;
    if (!Query(key, name, type, data) || type != REG_MULTI_SZ) {
        return out;
    }
    size_t pos = 0;
    while (pos < data.size() && data[pos] != '\0') {
        const size_t end = data.find('\0', pos);
        out.push_back(data.substr(pos, end == std::string::npos ? std::string::npos : end - pos));
        if (end == std::string::npos) {
            break;
        }
        pos = end + 1;
    }
    return out;
}

}  // namespace

DWORD SaveConfig(const ServiceConfig& config) {
    Key key;
    const std::string path = std::string(kServicesKey) + "\\" + config.name;
    LSTATUS rc =
        RegCreateKeyExA(HKEY_LOCAL_MACHINE, path.c_str(), 0, nullptr, REG_OPTION_NON_VOLATILE,
                        KEY_ALL_ACCESS, nullptr, key.Out(), nullptr);
    if (rc != ERROR_SUCCESS) {
        return static_cast<DWORD>(rc);
    }
    std::vector<std::string> services;
    std::vector<std::string> groups;
    for (const std::string& d : config.dependencies) {
        if (!d.empty() && d[0] == SC_GROUP_IDENTIFIERA) {
            groups.push_back(d.substr(1));
        } else {
            services.push_back(d);
        }
    }
    const HKEY k = key.Get();
    for (LSTATUS r :
         {SetDword(k, "Type", config.type), SetDword(k, "Start", config.startType),
          SetDword(k, "ErrorControl", config.errorControl),
          SetString(k, "ImagePath", REG_EXPAND_SZ, config.imagePath),
          SetString(k, "DisplayName", REG_SZ, config.displayName),
          SetString(k, "Group", REG_SZ, config.group), SetDword(k, "Tag", config.tag),
          SetMulti(k, "DependOnService", services), SetMulti(k, "DependOnGroup", groups),
          SetString(k, "ObjectName", REG_SZ, config.account)}) {
        if (r != ERROR_SUCCESS) {
            return static_cast<DWORD>(r);
        }
    }
    return ERROR_SUCCESS;
}

DWORD RemoveConfig(const std::string& name) {
    const std::string path = std::string(kServicesKey) + "\\" + name;
    // Subkeys first: the registry deletes only keys without children.
    Key key;
    if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, path.c_str(), 0, KEY_ALL_ACCESS, key.Out()) ==
        ERROR_SUCCESS) {
        char child[256];
        DWORD size = sizeof child;
        while (RegEnumKeyExA(key.Get(), 0, child, &size, nullptr, nullptr, nullptr, nullptr) ==
               ERROR_SUCCESS) {
            if (RegDeleteKeyA(key.Get(), child) != ERROR_SUCCESS) {
                break;
            }
            size = sizeof child;
        }
    }
    const LSTATUS rc = RegDeleteKeyA(HKEY_LOCAL_MACHINE, path.c_str());
    return rc == ERROR_FILE_NOT_FOUND ? ERROR_SUCCESS : static_cast<DWORD>(rc);
}

std::vector<ServiceConfig> LoadConfigs() {
    std::vector<ServiceConfig> out;
    Key services;
    if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, kServicesKey, 0, KEY_READ, services.Out()) !=
        ERROR_SUCCESS) {
        return out;
    }
    for (DWORD index = 0;; ++index) {
        char name[512];
        DWORD size = sizeof name;
        if (RegEnumKeyExA(services.Get(), index, name, &size, nullptr, nullptr, nullptr, nullptr) !=
            ERROR_SUCCESS) {
            break;
        }
        Key key;
        if (RegOpenKeyExA(services.Get(), name, 0, KEY_READ, key.Out()) != ERROR_SUCCESS) {
            continue;
        }
        ServiceConfig config;
        config.name = name;
        if (!GetString(key.Get(), "ImagePath", config.imagePath) ||
            !GetDword(key.Get(), "Type", config.type)) {
            continue;
        }
        GetDword(key.Get(), "Start", config.startType);
        GetDword(key.Get(), "ErrorControl", config.errorControl);
        GetDword(key.Get(), "Tag", config.tag);
        GetString(key.Get(), "Group", config.group);
        GetString(key.Get(), "ObjectName", config.account);
        if (!GetString(key.Get(), "DisplayName", config.displayName)) {
            config.displayName = config.name;
        }
        config.dependencies = GetMulti(key.Get(), "DependOnService");
        for (const std::string& g : GetMulti(key.Get(), "DependOnGroup")) {
            config.dependencies.push_back(std::string(1, SC_GROUP_IDENTIFIERA) + g);
        }
        out.push_back(std::move(config));
    }
    return out;
}

}  // namespace kvscm
