/*
 * Keeps service registrations as registry keys under HKEY_LOCAL_MACHINE, one key per service, and
 * turns them back into ServiceConfig objects. Changes are built as a list of RegistryEdit entries
 * and handed to RegApplyEdits in one call, whose error code becomes the method's result. On the
 * way back, Load reads the subkeys, and a Reader checks the type and shape of each value before a
 * config is filled, completed with defaults and validated. The encoders and the Reader's methods
 * are pairs, so a change to the byte form of one needs the same change in the other. Nothing here
 * takes a lock; callers have to order changes among themselves, as the manager does with
 * `storeMutex_`.
 */
#include "services/ServiceStore.h"

#include <cstring>
#include <map>
#include <optional>

#include "win32/advapi/registry_edits.h"

namespace kvscm {

namespace {

using kvwin32::RegistryEdit;

constexpr const char* kServicesKey = "SYSTEM\\CurrentControlSet\\Services";

std::string KeyPath(const std::string& name) {
    return std::string(kServicesKey) + "\\" + name;
}

// `data` holds the value's raw bytes as they will be stored, terminators included. Nothing here
// checks them against `type`, so callers pair each type with its encoder: REG_DWORD with Dword,
// REG_SZ and REG_EXPAND_SZ with Sz, REG_MULTI_SZ with MultiSz.
RegistryEdit SetValue(const std::string& path, const char* name, DWORD type, std::string data) {
    RegistryEdit edit;
    edit.kind = RegistryEdit::Kind::kSetValue;
    edit.path = path;
    edit.name = name;
    edit.type = type;
    edit.data = std::move(data);
    return edit;
}

// Copies the four bytes in the machine's own order; Reader::Dword copies them back the same way.
std::string Dword(DWORD value) {
    return std::string(reinterpret_cast<const char*>(&value), sizeof value);
}

// The NUL is added as a counted character, since appending the literal "\0" would add nothing.
// Reader::String refuses a value without it.
std::string Sz(const std::string& text) {
    return text + std::string(1, '\0');
}

// FailureActions as Windows keeps it: the SERVICE_FAILURE_ACTIONS structure in its 32-bit
// form (reset period, two string pointers stored as 0, count, actions pointer stored as 0),
// then the actions, each a type and a delay.
std::string FailureActionsBlob(DWORD resetPeriod, const std::vector<SC_ACTION>& actions) {
    // The header is five DWORDs and each action adds two, so two actions give 9 DWORDs, 36 bytes.
    // Reader::FailureActions checks exactly this sum.
    std::string data = Dword(resetPeriod) + Dword(0) + Dword(0) +
                       Dword(static_cast<DWORD>(actions.size())) + Dword(0);
    for (const SC_ACTION& action : actions) {
        data += Dword(static_cast<DWORD>(action.Type)) + Dword(action.Delay);
    }
    return data;
}

// {"a", "b"} becomes a, NUL, b, NUL, NUL: five bytes. An empty list becomes a single NUL, which
// Multi reads back as no strings. An empty string inside the list would look like the end of the
// list, and Multi refuses such a value.
std::string MultiSz(const std::vector<std::string>& values) {
    std::string data;
    for (const std::string& v : values) {
        data += v;
        data.push_back('\0');
    }
    data.push_back('\0');
    return data;
}

// Reads one registration's values with their types checked. `Problem` says what is wrong
// when a call gives false.
class Reader {
  public:
    // Keeps pointers into `values`, so that vector must outlive the Reader and stay unchanged.
    // Names are folded here and again in Find, so both sides of a lookup have the same form.
    explicit Reader(const std::vector<kvwin32::RegistryValue>& values) {
        for (const auto& value : values) {
            values_[kvwin32::FoldName(value.name)] = &value;
        }
    }

    // A string value: REG_SZ or REG_EXPAND_SZ, ending in its only NUL.
    bool String(const char* name, bool required, std::string& out) {
        const kvwin32::RegistryValue* value = Find(name);
        if (value == nullptr) {
            return Missing(name, required);
        }
        const std::string& d = value->data;
        // The empty check comes first because back() needs at least one character. The first NUL
        // must also be the last byte, which rules out embedded ones; a lone NUL passes and gives
        // an empty string.
        if ((value->type != REG_SZ && value->type != REG_EXPAND_SZ) || d.empty() ||
            d.back() != '\0' || d.find('\0') != d.size() - 1) {
            return Wrong(name);
        }
        out.assign(d, 0, d.size() - 1);
        return true;
    }
    // An optional value that is absent gives true and leaves `out` as it was, so the caller's
    // initial value serves as the default. A value that is present in the wrong form fails even
    // when it is optional.
    bool Dword(const char* name, bool required, DWORD& out) {
        const kvwin32::RegistryValue* value = Find(name);
        if (value == nullptr) {
            return Missing(name, required);
        }
        if (value->type != REG_DWORD || value->data.size() != sizeof out) {
            return Wrong(name);
        }
        std::memcpy(&out, value->data.data(), sizeof out);
        return true;
    }
    // A REG_MULTI_SZ: non-empty strings, each with its NUL, and a final NUL.
    bool Multi(const char* name, std::vector<std::string>& out) {
        const kvwin32::RegistryValue* value = Find(name);
        if (value == nullptr) {
            return true;
        }
        const std::string& d = value->data;
        if (value->type != REG_MULTI_SZ || d.empty() || d.back() != '\0') {
            return Wrong(name);
        }
        // The loop stops before the last byte, the list's final NUL. For a, NUL, b, NUL, NUL (size
        // 5) it takes a at 0 and b at 2, then ends with `pos` at 4. As the last byte is known to
        // be a NUL, find always succeeds here.
        size_t pos = 0;
        while (pos < d.size() - 1) {
            const size_t end = d.find('\0', pos);
            // A NUL right at `pos` means an empty string before the end of the list.
            if (end == pos) {
                return Wrong(name);
            }
            out.push_back(d.substr(pos, end - pos));
            pos = end + 1;
        }
        return true;
    }
    bool FailureActions(const char* name, DWORD& resetPeriod, std::vector<SC_ACTION>& out) {
        const kvwin32::RegistryValue* value = Find(name);
        if (value == nullptr) {
            return true;
        }
        const std::string& d = value->data;
        // Copies the DWORD out, as the string's bytes need not be aligned for one. It checks no
        // bounds: the caller must know that `index` lies within the data.
        auto at = [&](size_t index) {
            DWORD v = 0;
            std::memcpy(&v, d.data() + index * sizeof v, sizeof v);
            return v;
        };
        constexpr size_t kHeader = 5;
        // The order matters: at(3), the action count, may be read only once the data is known to
        // hold the whole header. The count is widened to size_t before doubling, because in 32
        // bits a count of 0x80000000 would double to 0 and match a bare header. With a count of 2,
        // the data must be 5 + 4 = 9 DWORDs.
        if (value->type != REG_BINARY || d.size() % sizeof(DWORD) != 0 ||
            d.size() < kHeader * sizeof(DWORD) ||
            d.size() / sizeof(DWORD) != kHeader + 2 * size_t{at(3)}) {
            return Wrong(name);
        }
        resetPeriod = at(0);
        for (size_t i = 0; i < at(3); ++i) {
            out.push_back(SC_ACTION{static_cast<SC_ACTION_TYPE>(at(kHeader + 2 * i)),
                                    at(kHeader + 2 * i + 1)});
        }
        return true;
    }
    bool Present(const char* name) const { return Find(name) != nullptr; }
    const std::string& Problem() const { return problem_; }

  private:
    const kvwin32::RegistryValue* Find(const char* name) const {
        const auto it = values_.find(kvwin32::FoldName(name));
        return it == values_.end() ? nullptr : it->second;
    }
    // Gives the result for an absent value: failure with a message if it is required, otherwise
    // success with the message untouched.
    bool Missing(const char* name, bool required) {
        if (required) {
            problem_ = std::string("its ") + name + " value is missing";
        }
        return !required;
    }
    bool Wrong(const char* name) {
        problem_ = std::string("its ") + name + " value has the wrong type or form";
        return false;
    }

    std::map<std::string, const kvwin32::RegistryValue*> values_;
    std::string problem_;
};

}  // namespace

DWORD RegistryStore::Save(const ServiceConfig& config, bool replace) {
    const std::string path = KeyPath(config.name);
    std::vector<std::string> services;
    std::vector<std::string> groups;
    // Group dependencies carry a leading SC_GROUP_IDENTIFIERA in the config but are stored without
    // it in a value of their own. Load puts the character back and appends groups after services,
    // so a mixed order does not survive: a group listed before a service comes back after it.
    for (const std::string& d : config.dependencies) {
        if (!d.empty() && d[0] == SC_GROUP_IDENTIFIERA) {
            groups.push_back(d.substr(1));
        } else {
            services.push_back(d);
        }
    }
    auto deleteValue = [&](const char* name) {
        RegistryEdit edit;
        edit.kind = RegistryEdit::Kind::kDeleteValue;
        edit.path = path;
        edit.name = name;
        return edit;
    };
    std::vector<RegistryEdit> edits;
    // The clearing edit goes in ahead of the values, so that it removes what the key held before
    // and not what is being written.
    if (replace) {
        RegistryEdit clear;
        clear.kind = RegistryEdit::Kind::kDeleteTree;
        clear.path = path;
        edits.push_back(clear);
    }
    // Optional values that are empty are deleted rather than skipped, so that without `replace` an
    // older one does not linger. Deleting DeleteFlag means that saving also takes back an earlier
    // MarkForDelete. A reset period without actions still needs FailureActions, stored as the bare
    // 20-byte header.
    edits.insert(
        edits.end(),
        {
            SetValue(path, "Type", REG_DWORD, Dword(config.type)),
            SetValue(path, "Start", REG_DWORD, Dword(config.startType)),
            SetValue(path, "ErrorControl", REG_DWORD, Dword(config.errorControl)),
            SetValue(path, "ImagePath", REG_EXPAND_SZ, Sz(config.imagePath)),
            SetValue(path, "DisplayName", REG_SZ, Sz(config.displayName)),
            SetValue(path, "Group", REG_SZ, Sz(config.group)),
            SetValue(path, "Tag", REG_DWORD, Dword(config.tag)),
            SetValue(path, "DependOnService", REG_MULTI_SZ, MultiSz(services)),
            SetValue(path, "DependOnGroup", REG_MULTI_SZ, MultiSz(groups)),
            SetValue(path, "ObjectName", REG_SZ, Sz(config.account)),
            deleteValue("DeleteFlag"),
            config.description.empty()
                ? deleteValue("Description")
                : SetValue(path, "Description", REG_SZ, Sz(config.description)),
            config.failureActions.empty() && config.resetPeriod == 0
                ? deleteValue("FailureActions")
                : SetValue(path, "FailureActions", REG_BINARY,
                           FailureActionsBlob(config.resetPeriod, config.failureActions)),
            SetValue(path, "FailureActionsOnNonCrashFailures", REG_DWORD,
                     Dword(config.actionsOnNonCrash ? 1 : 0)),
            SetValue(path, "DelayedAutostart", REG_DWORD, Dword(config.delayedAutoStart ? 1 : 0)),
            SetValue(path, "PreshutdownTimeout", REG_DWORD, Dword(config.preshutdownTimeoutMs)),
            config.environment.empty()
                ? deleteValue("Environment")
                : SetValue(path, "Environment", REG_MULTI_SZ, MultiSz(config.environment)),
        });
    return static_cast<DWORD>(kvwin32::RegApplyEdits(HKEY_LOCAL_MACHINE, edits));
}

// Sets only the flag and leaves the rest of the registration in place. If the key is still there
// at the next Load, that call removes it.
DWORD RegistryStore::MarkForDelete(const std::string& name) {
    return static_cast<DWORD>(kvwin32::RegApplyEdits(
        HKEY_LOCAL_MACHINE, {SetValue(KeyPath(name), "DeleteFlag", REG_DWORD, Dword(1))}));
}

DWORD RegistryStore::Remove(const std::string& name) {
    return RemoveAll({name});
}

// Puts all the names into one edit list, so a single error code answers for the whole batch and
// does not tell which name failed.
DWORD RegistryStore::RemoveAll(const std::vector<std::string>& names) {
    std::vector<RegistryEdit> edits;
    for (const std::string& name : names) {
        RegistryEdit remove;
        remove.kind = RegistryEdit::Kind::kDeleteTree;
        remove.path = KeyPath(name);
        edits.push_back(std::move(remove));
    }
    return static_cast<DWORD>(kvwin32::RegApplyEdits(HKEY_LOCAL_MACHINE, edits));
}

LoadedConfigs RegistryStore::Load() {
    LoadedConfigs out;
    std::vector<kvwin32::RegistrySubkey> keys;
    const LSTATUS error = kvwin32::RegReadSubkeys(HKEY_LOCAL_MACHINE, kServicesKey, keys);
    if (error != ERROR_SUCCESS) {
        // `refused` carries messages for the log, so a failure to read the whole key is reported
        // there too, with no configs.
        out.refused.push_back("Cannot read the registrations: error " + std::to_string(error));
        return out;
    }
    for (const kvwin32::RegistrySubkey& key : keys) {
        const std::string& name = key.name;
        Reader reader(key.values);
        // One of the two values is enough to count as a service. A key with only a valid Type is
        // therefore not skipped silently but refused below, with "its Start value is missing".
        if (!reader.Present("ImagePath") && !reader.Present("Type")) {
            continue;  // not a service
        }
        DWORD deleteFlag = 0;
        // An absent flag reads as 0. The removal works on the registry while the loop runs over
        // `keys`, a local list, so it does not disturb the iteration.
        if (reader.Dword("DeleteFlag", false, deleteFlag) && deleteFlag != 0) {
            const DWORD error = Remove(name);
            out.refused.push_back("The " + name + " service was marked for deletion" +
                                  (error == ERROR_SUCCESS ? std::string(" and is now removed")
                                                          : "; removing it failed with error " +
                                                                std::to_string(error)));
            continue;
        }
        ServiceConfig config;
        config.name = name;
        std::vector<std::string> groups;
        DWORD nonCrash = 0;
        DWORD delayed = 0;
        // The chain stops at the first value that fails, so Problem() names that one. Values that
        // are optional and absent leave the config's own defaults standing.
        const bool read =
            reader.Dword("Type", true, config.type) &&
            reader.Dword("Start", true, config.startType) &&
            reader.Dword("ErrorControl", true, config.errorControl) &&
            reader.String("ImagePath", true, config.imagePath) &&
            reader.String("ObjectName", true, config.account) &&
            reader.String("DisplayName", false, config.displayName) &&
            reader.String("Group", false, config.group) && reader.Dword("Tag", false, config.tag) &&
            reader.Multi("DependOnService", config.dependencies) &&
            reader.Multi("DependOnGroup", groups) &&
            reader.String("Description", false, config.description) &&
            reader.FailureActions("FailureActions", config.resetPeriod, config.failureActions) &&
            reader.Dword("FailureActionsOnNonCrashFailures", false, nonCrash) &&
            reader.Dword("DelayedAutostart", false, delayed) &&
            reader.Dword("PreshutdownTimeout", false, config.preshutdownTimeoutMs) &&
            reader.Multi("Environment", config.environment);
        if (!read) {
            out.refused.push_back("The registration of the " + name +
                                  " service is incomplete or damaged (" + reader.Problem() +
                                  "); the service is left out");
            continue;
        }
        config.actionsOnNonCrash = nonCrash != 0;
        config.delayedAutoStart = delayed != 0;
        for (const std::string& g : groups) {
            config.dependencies.push_back(std::string(1, SC_GROUP_IDENTIFIERA) + g);
        }
        // Defaults go in before validation, so that the rules are applied to the completed config
        // and not to the gaps that optional values leave.
        FillDefaults(config);
        const DWORD error = ValidateConfig(config, false);
        if (error != ERROR_SUCCESS) {
            out.refused.push_back("The registration of the " + name +
                                  " service breaks the rules of a registration (error " +
                                  std::to_string(error) + "); the service is left out");
            continue;
        }
        out.configs.push_back(std::move(config));
    }
    return out;
}

}  // namespace kvscm
