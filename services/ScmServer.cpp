/*
 * Answers service control requests on a Unix socket, one detached thread per connection. Run waits
 * for connections and Accept admits them by peer credentials, spare descriptors and quota; Serve
 * then loops over the connection, taking a frame from RequestReader, answering it through
 * ServeStoreRequest or Session::Handle, and writing one reply. A Session belongs to its thread and
 * needs no lock for its handle table, while the ServiceManager, the quota and the complaint
 * limiter are shared by the connections. A client first opens a manager handle, opens or creates
 * services through it, and each later request is checked against the rights fixed when its handle
 * was opened. Listen must succeed before Run is called, and Stop makes Run return.
 */
#include "services/ScmServer.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <map>
#include <optional>
#include <set>
#include <thread>

#include "services/StoreBroker.h"
#include "win32/advapi/scm_protocol.h"
#include "win32/advapi/store_broker_protocol.h"
#include "win32/kernel/unix_socket.h"
#include "win32/service_state.h"

namespace kvscm {

namespace {

// Manager and service handles count together towards this limit. OpenManager, OpenService and
// Create test it before they add a handle, so a connection that holds 4096 gets
// ERROR_NOT_ENOUGH_QUOTA until it closes one.
constexpr size_t kMaxHandlesPerClient = 4096;
// Descriptors that connections of unprivileged peers never take.
constexpr rlim_t kDescriptorReserve = 32;

// What a peer without privileges may do: look, nothing more.
constexpr DWORD kManagerRead =
    SC_MANAGER_CONNECT | SC_MANAGER_ENUMERATE_SERVICE | SC_MANAGER_QUERY_LOCK_STATUS | READ_CONTROL;
// Used twice: as the meaning of GENERIC_READ on a service and, in Grant, as the ceiling for
// unprivileged peers. A right added here therefore becomes available to whoever can connect, and
// QueryTable's tests of what a caller may read follow it too.
constexpr DWORD kServiceRead =
    SERVICE_QUERY_CONFIG | SERVICE_QUERY_STATUS | SERVICE_ENUMERATE_DEPENDENTS | READ_CONTROL;

// Generic rights as the specific rights of a manager or a service.
DWORD MapGeneric(DWORD access, bool manager) {
    // Specific bits pass through untouched and the generic ones are replaced, so a request may mix
    // both. GENERIC_READ | SERVICE_START on a service becomes kServiceRead | SERVICE_START. The
    // generic bits must go, since Grant compares the result with masks of specific rights and
    // would refuse a bit left over.
    DWORD mapped = access & ~(GENERIC_READ | GENERIC_WRITE | GENERIC_EXECUTE | GENERIC_ALL);
    if ((access & GENERIC_READ) != 0) {
        mapped |= manager ? kManagerRead : kServiceRead;
    }
    if ((access & GENERIC_WRITE) != 0) {
        mapped |= manager ? (SC_MANAGER_CREATE_SERVICE | SC_MANAGER_MODIFY_BOOT_CONFIG)
                          : SERVICE_CHANGE_CONFIG;
    }
    // On either kind of object this includes rights outside the read-only masks (SC_MANAGER_LOCK,
    // SERVICE_START and others), so an unprivileged peer that asks for GENERIC_EXECUTE is refused
    // as a whole rather than given the part it may have.
    if ((access & GENERIC_EXECUTE) != 0) {
        mapped |= manager ? (SC_MANAGER_CONNECT | SC_MANAGER_LOCK)
                          : (SERVICE_START | SERVICE_STOP | SERVICE_PAUSE_CONTINUE |
                             SERVICE_INTERROGATE | SERVICE_USER_DEFINED_CONTROL);
    }
    if ((access & GENERIC_ALL) != 0) {
        mapped |= manager ? SC_MANAGER_ALL_ACCESS : SERVICE_ALL_ACCESS;
    }
    return mapped;
}

// One entry of a session's handle table. A manager handle has `manager` set and a null `service`;
// a service handle has the reverse. `access` holds the mapped rights granted at opening, and later
// requests are measured against it, not against the peer's privilege.
struct ClientHandle {
    bool manager = false;
    DWORD access = 0;
    std::shared_ptr<Service> service;
};

// The state of one connection: its handles and whether its peer is privileged. Each handler
// follows the same pattern: look up the handle with the right the call needs, validate the
// arguments, call the manager, pack the reply. The order of these checks decides which error a
// caller sees when several apply.
class Session {
  public:
    Session(ServiceManager& manager, bool privileged)
        : manager_(manager), privileged_(privileged) {}
    // A client may vanish without closing anything, so the manager's handle counts are given back
    // here. Close erases the entries it releases, which keeps a handle from being released a
    // second time. Manager handles have no service and nothing to give back.
    ~Session() {
        for (auto& [id, handle] : handles_) {
            if (handle.service) {
                manager_.ReleaseHandle(handle.service);
            }
        }
    }
    // A copy would hold the same handles and release each of them again in its destructor.
    Session(const Session&) = delete;
    Session& operator=(const Session&) = delete;

    // The reply to a request that DecodeRequest accepted.
    Message Handle(const Message& request);
    // Serve asks this before each read: a connection without handles is held to the idle timeout,
    // one with handles may stay silent as long as it likes.
    bool HoldsHandles() const { return !handles_.empty(); }
    // A shutdown was granted: the manager ends once its reply is sent.
    bool EndsManager() const { return endsManager_; }

  private:
    // Also the plain success reply: handlers with nothing but a status to return pass
    // ERROR_SUCCESS or the manager's own result through it.
    static Message Error(DWORD error) { return Pack(ErrorReply{error}); }
    // Grants the rights asked for, or refuses with ERROR_ACCESS_DENIED.
    bool Grant(DWORD requested, bool manager, DWORD& granted) const {
        // `granted` is written even when the answer is no, so callers must look at the result
        // first. A request for no rights succeeds: a service handle then has none, while a manager
        // handle still has SC_MANAGER_CONNECT, added below as its minimum.
        granted = MapGeneric(requested, manager);
        if (manager) {
            granted |= SC_MANAGER_CONNECT;
        }
        const DWORD allowed = privileged_ ? (manager ? SC_MANAGER_ALL_ACCESS : SERVICE_ALL_ACCESS)
                                          : (manager ? kManagerRead : kServiceRead);
        // All or nothing: one right beyond the ceiling refuses the whole request. An unprivileged
        // peer that asks for SERVICE_QUERY_STATUS | SERVICE_STOP leaves SERVICE_STOP over after
        // the mask and gets no handle.
        return (granted & ~allowed) == 0;
    }
    uint32_t AddHandle(ClientHandle handle) {
        // Ids count up from 1 within the connection and mean nothing in another one. A closed id
        // is not handed out again while the counter has not wrapped, so a stale id is reported as
        // invalid instead of reaching another service.
        const uint32_t id = nextId_++;
        if (handle.service) {
            // The manager is told of each service handle once here, and once more through
            // ReleaseHandle when Close or the destructor drops it. The two must stay paired.
            manager_.AddHandle(handle.service);
        }
        handles_.emplace(id, std::move(handle));
        return id;
    }
    // The handle of a request with the right it needs; null with `error` set otherwise.
    const ClientHandle* Find(uint32_t id, bool manager, DWORD right, DWORD& error) const {
        const auto it = handles_.find(id);
        // An id of the wrong kind is treated like an unknown one, so a service handle passed where
        // a manager is wanted gives ERROR_INVALID_HANDLE, not ERROR_ACCESS_DENIED.
        if (it == handles_.end() || it->second.manager != manager) {
            error = ERROR_INVALID_HANDLE;
            return nullptr;
        }
        // All bits of `right` must be present, not just one of them. A `right` of 0 passes for any
        // handle of the proper kind, which Control and Enumerate use to check the handle before
        // they judge the arguments.
        if ((it->second.access & right) != right) {
            error = ERROR_ACCESS_DENIED;
            return nullptr;
        }
        // Points into the map: good until that entry is erased. Adding other handles does not move
        // it, as std::map keeps its nodes in place.
        return &it->second;
    }

    Message OpenManager(const OpenManagerRequest& request);
    Message OpenService(const OpenServiceRequest& request);
    Message Create(const CreateServiceRequest& request);
    Message Delete(const DeleteServiceRequest& request);
    Message QueryStatus(const QueryStatusRequest& request);
    Message Control(const ControlRequest& request);
    Message Start(const StartRequest& request);
    Message Close(const CloseRequest& request);
    Message Enumerate(const EnumerateRequest& request);
    Message EnumDependents(const EnumDependentsRequest& request);
    Message QueryConfig(const QueryConfigRequest& request);
    Message ChangeConfig(const ChangeConfigRequest& request);
    Message DisplayName(const DisplayNameRequest& request);
    Message KeyName(const KeyNameRequest& request);
    Message QueryConfig2(const QueryConfig2Request& request);
    Message ChangeConfig2(const ChangeConfig2Request& request);
    Message ShutdownManager(const ShutdownManagerRequest& request);
    Message QueryUsage(const QueryUsageRequest& request);
    Message QueryTable(const TableRequest& request);

    // Shared by the sessions of all connections, and must outlive them.
    ServiceManager& manager_;
    bool privileged_;
    std::map<uint32_t, ClientHandle> handles_;
    uint32_t nextId_ = 1;
    bool endsManager_ = false;
};

// The right a handle needs before `code` may be sent to its service. `valid` tells whether a
// client may send the code at all; when it is false the returned right has no meaning and Control
// ignores it. Code 200 needs SERVICE_USER_DEFINED_CONTROL, whereas SERVICE_CONTROL_SHUTDOWN comes
// back invalid.
DWORD ControlRight(DWORD code, bool& valid) {
    valid = true;
    switch (code) {
        case SERVICE_CONTROL_STOP:
            return SERVICE_STOP;
        case SERVICE_CONTROL_PAUSE:
        case SERVICE_CONTROL_CONTINUE:
        case SERVICE_CONTROL_PARAMCHANGE:
        case SERVICE_CONTROL_NETBINDADD:
        case SERVICE_CONTROL_NETBINDREMOVE:
        case SERVICE_CONTROL_NETBINDENABLE:
        case SERVICE_CONTROL_NETBINDDISABLE:
            return SERVICE_PAUSE_CONTINUE;
        case SERVICE_CONTROL_INTERROGATE:
            return SERVICE_INTERROGATE;
        default:
            // Shutdown and preshutdown are the manager's own controls; 128 to 255 are the
            // service's.
            valid = code >= 128 && code <= 255;
            return SERVICE_USER_DEFINED_CONTROL;
    }
}

// The state filter of an enumeration: SERVICE_ACTIVE, SERVICE_INACTIVE or both.
bool ValidStateFilter(DWORD state) {
    // Stricter than the type filter: with SERVICE_ACTIVE as 1 and SERVICE_INACTIVE as 2, the
    // values 1, 2 and 3 pass, 0 and anything with a further bit do not.
    return state != 0 && (state & ~static_cast<DWORD>(SERVICE_STATE_ALL)) == 0;
}

// An enumeration asks for drivers, programs or both.
bool ValidTypeFilter(DWORD type) {
    // Further bits are tolerated here as long as at least one driver or program bit is set.
    return (type & static_cast<DWORD>(SERVICE_WIN32 | SERVICE_DRIVER)) != 0;
}

// The page of `all` that begins at `resume`: as many entries as one reply frame holds
// (in bytes, and in numbers: short names make a page of many entries), with the count and
// the text size of those after it.
EnumerateReply Page(const std::vector<EnumEntry>& all, uint32_t resume) {
    EnumerateReply reply;
    // The reply's own numbers and the list's count; each entry 9 numbers and 2 strings.
    PageBudget page(5, 0, 0);
    // `resume` comes from the client and may lie past the end, for instance after services were
    // deleted. It is cut to the size of the list, which gives an empty page with `next` and
    // `remaining` at 0 instead of a read out of bounds.
    size_t i = std::min<size_t>(resume, all.size());
    for (; i < all.size() && page.Take(9, 2, all[i].name.size() + all[i].displayName.size()); ++i) {
        reply.entries.push_back(all[i]);
    }
    // The index to resume at, with 0 meaning that the list is finished. If 250 entries are asked
    // for from 0 and 100 fit, `next` is 100 and `remaining` is 150; asked again from 100 with the
    // other 150 fitting, `next` is 0.
    reply.next = i < all.size() ? static_cast<uint32_t>(i) : 0;
    reply.remaining = static_cast<uint32_t>(all.size() - i);
    size_t text = 0;
    for (; i < all.size(); ++i) {
        // Each string counts with a terminating null, so that a caller can work out the buffer the
        // rest would need. Names of 4 and 10 characters add 5 + 11 = 16.
        text += all[i].name.size() + 1 + all[i].displayName.size() + 1;
    }
    reply.remainingText = static_cast<uint32_t>(std::min<size_t>(text, UINT32_MAX));
    return reply;
}

Message Session::OpenManager(const OpenManagerRequest& request) {
    DWORD granted = 0;
    if (!Grant(request.access, true, granted)) {
        return Error(ERROR_ACCESS_DENIED);
    }
    if (handles_.size() >= kMaxHandlesPerClient) {
        return Error(ERROR_NOT_ENOUGH_QUOTA);
    }
    return Pack(HandleReply{ERROR_SUCCESS, AddHandle(ClientHandle{true, granted, nullptr})});
}

Message Session::OpenService(const OpenServiceRequest& request) {
    DWORD error = ERROR_SUCCESS;
    if (!Find(request.manager, true, SC_MANAGER_CONNECT, error)) {
        return Error(error);
    }
    DWORD granted = 0;
    if (!Grant(request.access, false, granted)) {
        return Error(ERROR_ACCESS_DENIED);
    }
    if (handles_.size() >= kMaxHandlesPerClient) {
        return Error(ERROR_NOT_ENOUGH_QUOTA);
    }
    // The handle limit was tested before this lookup, so a full session gets the quota error
    // whether or not the service exists.
    const auto service = manager_.Find(request.name);
    if (!service) {
        // The lookup gives just null; the reason is worked out afterwards. An empty name or one
        // above kMaxKeyNameLength could not be a key name and is reported as invalid, any other as
        // not existing.
        return Error(request.name.empty() || request.name.size() > kMaxKeyNameLength
                         ? ERROR_INVALID_NAME
                         : ERROR_SERVICE_DOES_NOT_EXIST);
    }
    return Pack(HandleReply{ERROR_SUCCESS, AddHandle(ClientHandle{false, granted, service})});
}

Message Session::Create(const CreateServiceRequest& request) {
    DWORD error = ERROR_SUCCESS;
    // Tested before the manager is called: otherwise a service could be registered and its creator
    // then get an error instead of a handle. The rights are settled ahead of the creation for the
    // same reason.
    if (handles_.size() >= kMaxHandlesPerClient) {
        return Error(ERROR_NOT_ENOUGH_QUOTA);
    }
    if (!Find(request.manager, true, SC_MANAGER_CREATE_SERVICE, error)) {
        return Error(error);
    }
    DWORD granted = 0;
    if (!Grant(request.access, false, granted)) {
        return Error(ERROR_ACCESS_DENIED);
    }
    std::shared_ptr<Service> service;
    error = manager_.Create(ConfigOf(request), request.wantTag != 0, service);
    if (error != ERROR_SUCCESS) {
        return Error(error);
    }
    const DWORD tag = service->config.tag;
    return Pack(
        CreateServiceReply{ERROR_SUCCESS, AddHandle(ClientHandle{false, granted, service}), tag});
}

Message Session::Delete(const DeleteServiceRequest& request) {
    DWORD error = ERROR_SUCCESS;
    const ClientHandle* handle = Find(request.handle, false, DELETE, error);
    // The handle stays in the table after a successful delete. The client still has to close it,
    // or the destructor does so when the connection ends.
    return Error(handle ? manager_.Delete(handle->service) : error);
}

Message Session::QueryStatus(const QueryStatusRequest& request) {
    DWORD error = ERROR_SUCCESS;
    const ClientHandle* handle = Find(request.handle, false, SERVICE_QUERY_STATUS, error);
    if (!handle) {
        return Error(error);
    }
    StatusReply reply;
    DWORD pid = 0;
    reply.status = manager_.Status(handle->service, &pid);
    reply.pid = pid;
    return Pack(reply);
}

Message Session::Control(const ControlRequest& request) {
    bool valid = false;
    const DWORD right = ControlRight(request.code, valid);
    DWORD error = ERROR_SUCCESS;
    // For a code that no client may send, the handle is looked up with no right required. A bad
    // handle is thus still reported first, and a good one gives ERROR_INVALID_PARAMETER whatever
    // its rights, rather than a misleading ERROR_ACCESS_DENIED.
    const ClientHandle* handle = Find(request.service, false, valid ? right : 0, error);
    if (!handle) {
        return Error(error);
    }
    if (!valid) {
        return Error(ERROR_INVALID_PARAMETER);
    }
    const StatusResult result = manager_.Control(handle->service, request.code);
    // The status travels even when the control failed, with a flag that says whether it is
    // meaningful; the client needs both to tell a refused control from one that reached the
    // service.
    return Pack(ControlReply{result.error, result.hasStatus ? 1u : 0u, result.status});
}

Message Session::Start(const StartRequest& request) {
    DWORD error = ERROR_SUCCESS;
    const ClientHandle* handle = Find(request.service, false, SERVICE_START, error);
    return Error(handle ? manager_.Start(handle->service, request.arguments) : error);
}

Message Session::Close(const CloseRequest& request) {
    const auto it = handles_.find(request.handle);
    if (it == handles_.end()) {
        return Error(ERROR_INVALID_HANDLE);
    }
    // Closing needs no right and takes either kind of handle. The release comes before the erase,
    // because the erase destroys the entry's pointer to the service.
    if (it->second.service) {
        manager_.ReleaseHandle(it->second.service);
    }
    handles_.erase(it);
    return Error(ERROR_SUCCESS);
}

Message Session::Enumerate(const EnumerateRequest& request) {
    // As on Windows: the handle, then the filters, and only then the right to enumerate.
    DWORD error = ERROR_SUCCESS;
    if (!Find(request.manager, true, 0, error)) {
        return Error(error);
    }
    if (!ValidTypeFilter(request.type) || !ValidStateFilter(request.state)) {
        return Error(ERROR_INVALID_PARAMETER);
    }
    if (!Find(request.manager, true, SC_MANAGER_ENUMERATE_SERVICE, error)) {
        return Error(error);
    }
    // Folded once outside the loop; each service's group is folded the same way below, so groups
    // match without regard to case.
    const std::string group = kvwin32::FoldName(request.group);
    std::vector<EnumEntry> all;
    for (const auto& entry : manager_.Enumerate(request.type, request.state)) {
        if (request.byGroup != 0) {
            const auto service = manager_.Find(entry.name);
            // The list is a snapshot, and a service in it may be gone by the time it is looked up
            // again. Such an entry is skipped, as its group can no longer be read.
            if (!service || kvwin32::FoldName(manager_.Config(service).group) != group) {
                continue;
            }
        }
        all.push_back(EnumEntry{entry.status, 0, 0, entry.name, entry.displayName});
    }
    // Paging comes after the group filter, so `resume`, `remaining` and `remainingText` count
    // matching services alone. The filtered list is built afresh for each page.
    EnumerateReply page = Page(all, request.resume);
    // The process of each service on the page (and only on it: the others may come later).
    for (EnumEntry& entry : page.entries) {
        if (const auto service = manager_.Find(entry.name)) {
            DWORD pid = 0;
            manager_.Status(service, &pid);
            entry.pid = pid;
        }
    }
    return Pack(page);
}

Message Session::EnumDependents(const EnumDependentsRequest& request) {
    DWORD error = ERROR_SUCCESS;
    const ClientHandle* handle = Find(request.service, false, SERVICE_ENUMERATE_DEPENDENTS, error);
    if (!handle) {
        return Error(error);
    }
    if (!ValidStateFilter(request.state)) {
        return Error(ERROR_INVALID_PARAMETER);
    }
    std::vector<EnumEntry> all;
    for (const auto& dependent : manager_.Dependents(handle->service, request.state)) {
        all.push_back(EnumEntry{dependent.status, 0, 0, dependent.name, dependent.displayName});
    }
    // Entries of dependents keep 0 where Enumerate fills in the process id.
    return Pack(Page(all, request.resume));
}

Message Session::QueryConfig(const QueryConfigRequest& request) {
    DWORD error = ERROR_SUCCESS;
    const ClientHandle* handle = Find(request.handle, false, SERVICE_QUERY_CONFIG, error);
    if (!handle) {
        return Error(error);
    }
    return Pack(ConfigReplyOf(manager_.Config(handle->service)));
}

Message Session::ChangeConfig(const ChangeConfigRequest& request) {
    DWORD error = ERROR_SUCCESS;
    const ClientHandle* handle = Find(request.service, false, SERVICE_CHANGE_CONFIG, error);
    if (!handle) {
        return Error(error);
    }
    const ConfigChange change = ChangeOf(request);
    // Each part of a change fits the request limit, but together with what it keeps the
    // registration could outgrow the frame that QueryServiceConfigA brings it in.
    const ServiceConfig candidate = ApplyChange(manager_.Config(handle->service), change);
    // Encode gives the whole frame, while kMaxPayload limits what follows the header, hence the
    // subtraction.
    if (Encode(Pack(ConfigReplyOf(candidate))).size() - kHeaderSize > kMaxPayload) {
        return Error(ERROR_INVALID_PARAMETER);
    }
    DWORD tag = 0;
    error = manager_.ChangeConfig(handle->service, change, tag);
    if (error != ERROR_SUCCESS) {
        return Error(error);
    }
    return Pack(ChangeConfigReply{ERROR_SUCCESS, tag});
}

Message Session::DisplayName(const DisplayNameRequest& request) {
    DWORD error = ERROR_SUCCESS;
    if (!Find(request.manager, true, SC_MANAGER_CONNECT, error)) {
        return Error(error);
    }
    const auto service = manager_.Find(request.name);
    if (!service) {
        return Error(ERROR_SERVICE_DOES_NOT_EXIST);
    }
    return Pack(DisplayNameReply{ERROR_SUCCESS, manager_.Config(service).displayName});
}

Message Session::KeyName(const KeyNameRequest& request) {
    DWORD error = ERROR_SUCCESS;
    if (!Find(request.manager, true, SC_MANAGER_CONNECT, error)) {
        return Error(error);
    }
    // Display names are unique among services, without regard to case.
    const std::string wanted = kvwin32::FoldName(request.displayName);
    // There is no lookup by display name here, so the whole list of services is walked, drivers
    // and inactive ones included.
    for (const auto& entry : manager_.Enumerate(SERVICE_TYPE_ALL, SERVICE_STATE_ALL)) {
        if (kvwin32::FoldName(entry.displayName) == wanted) {
            return Pack(KeyNameReply{ERROR_SUCCESS, entry.name});
        }
    }
    return Error(ERROR_SERVICE_DOES_NOT_EXIST);
}

bool ValidConfig2Level(DWORD level) {
    return level == SERVICE_CONFIG_DESCRIPTION || level == SERVICE_CONFIG_FAILURE_ACTIONS ||
           level == SERVICE_CONFIG_FAILURE_ACTIONS_FLAG ||
           level == SERVICE_CONFIG_DELAYED_AUTO_START_INFO ||
           level == SERVICE_CONFIG_PRESHUTDOWN_INFO || level == KV_SERVICE_CONFIG_ENVIRONMENT;
}

Message Session::QueryConfig2(const QueryConfig2Request& request) {
    DWORD error = ERROR_SUCCESS;
    const ClientHandle* handle = Find(request.service, false, SERVICE_QUERY_CONFIG, error);
    if (!handle) {
        return Error(error);
    }
    if (!ValidConfig2Level(request.level)) {
        return Error(ERROR_INVALID_LEVEL);
    }
    // The level is checked but does not shape the reply: the same set of values is sent for each
    // valid level, and picking the wanted one is left to the receiver.
    return Pack(Config2ReplyOf(manager_.Config(handle->service)));
}

Message Session::ChangeConfig2(const ChangeConfig2Request& request) {
    DWORD error = ERROR_SUCCESS;
    const ClientHandle* handle = Find(request.service, false, SERVICE_CHANGE_CONFIG, error);
    if (!handle) {
        return Error(error);
    }
    ConfigChange change;
    if ((error = ChangeOf(request, change)) != ERROR_SUCCESS) {
        return Error(error);
    }
    // Whoever makes the manager restart a service must be allowed to start it.
    const auto& actions = change.failureActions;
    // `actions` is empty when the request does not touch the failure actions, and then there is
    // nothing to check. One restart among several actions is enough to require the right.
    const bool restarts =
        actions && std::any_of(actions->begin(), actions->end(), [](const SC_ACTION& action) {
            return action.Type == SC_ACTION_RESTART;
        });
    // Measured on this handle's rights, not on the peer's privilege. A handle opened with
    // SERVICE_CHANGE_CONFIG alone can change a description, but storing a restart action through
    // it is refused; it has to be opened with SERVICE_START as well.
    if (restarts && (handle->access & SERVICE_START) == 0) {
        return Error(ERROR_ACCESS_DENIED);
    }
    DWORD tag = 0;
    return Error(manager_.ChangeConfig(handle->service, change, tag));
}

// What a reply carries of what a service's processes cost.
void PutUsage(const ProcessUsage& usage, uint32_t& processes, uint32_t& memoryKiB, int64_t& cpuMs) {
    processes = usage.processes;
    // Divided before it is narrowed, then capped at UINT32_MAX so that a huge figure does not wrap
    // to a small one. 3,145,728 bytes become 3072 KiB. The CPU time is cut down to whole
    // milliseconds in the same way: 2,500,999 microseconds give 2500.
    memoryKiB = static_cast<uint32_t>(std::min<uint64_t>(usage.memoryBytes / 1024, UINT32_MAX));
    cpuMs = static_cast<int64_t>(usage.cpuMicroseconds / 1000);
}

Message Session::QueryUsage(const QueryUsageRequest& request) {
    DWORD error = ERROR_SUCCESS;
    const ClientHandle* handle = Find(request.handle, false, SERVICE_QUERY_STATUS, error);
    if (!handle) {
        return Error(error);
    }
    ProcessUsage usage;
    error = manager_.Usage(handle->service, usage);
    if (error != ERROR_SUCCESS) {
        return Error(error);
    }
    UsageReply reply;
    PutUsage(usage, reply.processes, reply.memoryKiB, reply.cpuMs);
    return Pack(reply);
}

// Answers one page of the service table as changes since a generation the caller already knows.
// Items come in three kinds: removed (name alone), changed (a full row) and unchanged (usage
// figures alone). The page is first laid out within the byte budget, with room reserved for usage,
// and the usage is read afterwards for the services that made it onto the page.
Message Session::QueryTable(const TableRequest& request) {
    DWORD error = ERROR_SUCCESS;
    if (!Find(request.manager, true, SC_MANAGER_ENUMERATE_SERVICE, error)) {
        return Error(error);
    }
    // Each part of a row is given to a caller who could have read it with a service handle
    // of the rights that its own call needs.
    DWORD granted = 0;
    // Grant is used purely as a question here: nothing is opened, and the rights it writes to
    // `granted` are not used.
    const bool mayQueryConfig = Grant(SERVICE_QUERY_CONFIG, false, granted);
    const bool mayQueryStatus = Grant(SERVICE_QUERY_STATUS, false, granted);
    const ServiceManager::Table table = manager_.TableAfter(
        request.instance, static_cast<uint64_t>(request.since), kvwin32::FoldName(request.after));
    TableReply reply;
    reply.instance = table.instance;
    reply.generation = static_cast<int64_t>(table.generation);
    reply.full = table.full ? 1 : 0;
    // The reply's own numbers and counts, and `next`, at most a name long.
    PageBudget page(8, 1, kMaxKeyNameLength);
    // Run parallel to reply.rows and reply.usage: index i in one belongs to index i in the other.
    // Whatever is added to a reply list must be added to its partner too, or figures end up with
    // the wrong service.
    std::vector<std::shared_ptr<Service>> rowServices;
    std::vector<std::shared_ptr<Service>> usageServices;
    size_t taken = 0;
    for (const ServiceManager::TableItem& item : table.items) {
        if (!item.service) {
            if (!page.Take(0, 1, item.name.size())) {
                break;
            }
            reply.removed.push_back(item.name);
        } else if (item.changed) {
            const size_t names = item.name.size() + item.displayName.size();
            // An account too long to share a page with anything goes without its
            // registration's part rather than stop the table there.
            bool withConfig = mayQueryConfig;
            if (!page.Take(15, 3, names + (withConfig ? item.account.size() : 0))) {
                // The smaller size is tried just for the first item of a page. Later ones end the
                // page instead, and get their chance at the head of the next, where the account
                // may fit. Giving up the account at the head is what lets the table move on.
                if (taken > 0 || !withConfig || !page.Take(15, 3, names)) {
                    break;
                }
                withConfig = false;
            }
            TableRow row;
            row.status = item.status;
            row.pid = item.pid;
            row.name = item.name;
            row.displayName = item.displayName;
            if (withConfig) {
                // Tells the receiver that the three fields below are filled in. Without this bit
                // their values are defaults and not the service's configuration.
                row.parts |= kRowConfig;
                row.startType = item.startType;
                row.delayed = item.delayed ? 1 : 0;
                row.account = item.account;
            }
            reply.rows.push_back(std::move(row));
            rowServices.push_back(item.service);
        } else if (mayQueryStatus) {
            if (!page.Take(4, 1, item.name.size())) {
                break;
            }
            // The zeros hold the place, so that the budget covers the record before its figures
            // are known. They are overwritten below or the record is dropped.
            reply.usage.push_back(TableUsage{0, 0, 0, item.name});
            usageServices.push_back(item.service);
        }
        // Counts items dealt with, not items written: an unchanged service whose usage the caller
        // may not see adds nothing to the reply but still moves the position forward.
        ++taken;
    }
    // The position is a name rather than an index, so it still holds when services come and go
    // between pages. With 10 items of which 6 were taken, `next` is the name of the sixth, to be
    // sent back as `after`. It stays empty when everything fitted.
    if (taken < table.items.size() && taken > 0) {
        reply.next = table.items[taken - 1].name;
    }
    // What the running services cost, read without the manager's lock; a service that
    // stopped meanwhile has none.
    ProcessUsage usage;
    for (size_t i = 0; i < reply.rows.size(); ++i) {
        TableRow& row = reply.rows[i];
        // The row's status is from the snapshot, so an active service may have stopped since.
        // Usage then reports an error and the row goes out without kRowUsage, its other parts
        // unaffected.
        if (mayQueryStatus && kvwin32::IsActive(row.status) &&
            manager_.Usage(rowServices[i], usage) == ERROR_SUCCESS) {
            row.parts |= kRowUsage;
            PutUsage(usage, row.processes, row.memoryKiB, row.cpuMs);
        }
    }
    std::vector<TableUsage> figures;
    for (size_t i = 0; i < reply.usage.size(); ++i) {
        TableUsage& record = reply.usage[i];
        // Records whose figures could not be read are left out, so that a receiver does not take
        // the placeholder zeros for a measurement. Survivors go to a second list because erasing
        // in place would shift the indexes shared with usageServices.
        if (manager_.Usage(usageServices[i], usage) == ERROR_SUCCESS) {
            PutUsage(usage, record.processes, record.memoryKiB, record.cpuMs);
            figures.push_back(std::move(record));
        }
    }
    reply.usage = std::move(figures);
    return Pack(reply);
}

Message Session::ShutdownManager(const ShutdownManagerRequest& request) {
    DWORD error = ERROR_SUCCESS;
    // Requires a handle opened with the full set of manager rights; one opened for less is refused
    // even if its peer is privileged.
    if (!Find(request.handle, true, SC_MANAGER_ALL_ACCESS, error)) {
        return Error(error);
    }
    if (!privileged_) {
        return Error(ERROR_ACCESS_DENIED);  // the rights above already say so; to be sure
    }
    // The services stop (shutdown control first) before the answer, so that the caller
    // learns when they have; the process then ends the way SIGTERM ends it.
    manager_.Shutdown();
    // Just a mark. Serve reads it after the reply has been written, since ending the process here
    // would cut the caller off from its answer.
    endsManager_ = true;
    return Error(ERROR_SUCCESS);
}

// Calls `handler` with the request unpacked as T. DecodeRequest has checked the shape, so
// the unpacking cannot fail.
template <typename T, typename Handler>
Message Dispatch(const Message& request, Handler handler) {
    // The fallback keeps a mismatch between the two decoders an error reply instead of a read of
    // an empty optional.
    const auto typed = Unpack<T>(request);
    return typed ? handler(*typed) : Pack(ErrorReply{ERROR_INVALID_PARAMETER});
}

Message Session::Handle(const Message& request) {
    // Maps each operation to its request type and handler. A new operation needs a case here;
    // until it has one, its requests are answered with ERROR_INVALID_FUNCTION and the connection
    // goes on.
    switch (request.op) {
        case Op::kOpenManager:
            return Dispatch<OpenManagerRequest>(request, [&](auto& r) { return OpenManager(r); });
        case Op::kOpenService:
            return Dispatch<OpenServiceRequest>(request, [&](auto& r) { return OpenService(r); });
        case Op::kCreateService:
            return Dispatch<CreateServiceRequest>(request, [&](auto& r) { return Create(r); });
        case Op::kDeleteService:
            return Dispatch<DeleteServiceRequest>(request, [&](auto& r) { return Delete(r); });
        case Op::kQueryStatus:
            return Dispatch<QueryStatusRequest>(request, [&](auto& r) { return QueryStatus(r); });
        case Op::kControl:
            return Dispatch<ControlRequest>(request, [&](auto& r) { return Control(r); });
        case Op::kStart:
            return Dispatch<StartRequest>(request, [&](auto& r) { return Start(r); });
        case Op::kClose:
            return Dispatch<CloseRequest>(request, [&](auto& r) { return Close(r); });
        case Op::kEnumerate:
            return Dispatch<EnumerateRequest>(request, [&](auto& r) { return Enumerate(r); });
        case Op::kKeyName:
            return Dispatch<KeyNameRequest>(request, [&](auto& r) { return KeyName(r); });
        case Op::kEnumDependents:
            return Dispatch<EnumDependentsRequest>(request,
                                                   [&](auto& r) { return EnumDependents(r); });
        case Op::kQueryConfig:
            return Dispatch<QueryConfigRequest>(request, [&](auto& r) { return QueryConfig(r); });
        case Op::kChangeConfig:
            return Dispatch<ChangeConfigRequest>(request, [&](auto& r) { return ChangeConfig(r); });
        case Op::kDisplayName:
            return Dispatch<DisplayNameRequest>(request, [&](auto& r) { return DisplayName(r); });
        case Op::kQueryConfig2:
            return Dispatch<QueryConfig2Request>(request, [&](auto& r) { return QueryConfig2(r); });
        case Op::kChangeConfig2:
            return Dispatch<ChangeConfig2Request>(request,
                                                  [&](auto& r) { return ChangeConfig2(r); });
        case Op::kQueryUsage:
            return Dispatch<QueryUsageRequest>(request, [&](auto& r) { return QueryUsage(r); });
        case Op::kQueryTable:
            return Dispatch<TableRequest>(request, [&](auto& r) { return QueryTable(r); });
        case Op::kShutdownManager:
            return Dispatch<ShutdownManagerRequest>(request,
                                                    [&](auto& r) { return ShutdownManager(r); });
        default:
            return Error(ERROR_INVALID_FUNCTION);
    }
}

// ---- Reading requests ---------------------------------------------------------------------

enum class ReadResult { kRequest, kTooLong, kClosed, kMalformed, kTimedOut };

// Reads one request frame from a client within the limits: a connection that holds no
// handle may wait at most the idle timeout for its next frame, and a frame, once begun,
// must be whole within the idle timeout, however slowly its bytes trickle in. A frame
// longer than kMaxRequestPayload is read and dropped as it arrives (kTooLong), never kept.
class RequestReader {
  public:
    using Clock = std::chrono::steady_clock;

    // Borrows the descriptor; Serve closes it. One reader serves the whole connection, one Read
    // after another.
    RequestReader(int fd, int idleTimeoutMs) : fd_(fd), idleTimeout_(idleTimeoutMs) {}

    ReadResult Read(bool idleAllowed, std::string& payload) {
        payload.clear();
        char header[kHeaderSize];
        size_t got = 0;
        // The wait for a frame to begin is kept apart from the wait for its remainder. It ends
        // with the first bytes, perhaps fewer than a header, and `got` remembers how many came. No
        // deadline is set when the session holds handles.
        const ReadResult first =
            Receive(header, kHeaderSize,
                    idleAllowed ? std::nullopt : std::optional(Clock::now() + idleTimeout_), got);
        if (first != ReadResult::kRequest) {
            return first;  // closed between frames, or idle too long
        }
        // One deadline for the rest of header and payload together, started once the first bytes
        // are in, so a long idle spell before the frame does not count. With a timeout of 30
        // seconds, a peer that sends a byte every 10 still has to finish within 30.
        const auto deadline = Clock::now() + idleTimeout_;
        while (got < kHeaderSize) {
            const ReadResult r = Receive(header + got, kHeaderSize - got, deadline, got);
            if (r != ReadResult::kRequest) {
                return Cut(r);
            }
        }
        const auto length = DecodeHeader(std::string_view(header, kHeaderSize));
        if (!length) {
            return ReadResult::kMalformed;
        }
        // A frame that is too long is still read to its end in pieces of at most 16 KiB. The
        // stream then stands at the next header and the connection can go on; the announced length
        // does not decide how much memory is used.
        const bool keep = *length <= kMaxRequestPayload;
        char chunk[16384];
        size_t done = 0;
        while (done < *length) {
            size_t n = 0;
            const ReadResult r =
                Receive(chunk, std::min(sizeof chunk, *length - done), deadline, n);
            if (r != ReadResult::kRequest) {
                return Cut(r);
            }
            if (keep) {
                payload.append(chunk, n);
            }
            done += n;
        }
        return keep ? ReadResult::kRequest : ReadResult::kTooLong;
    }

  private:
    // A frame cut off is malformed; a timeout stays a timeout.
    static ReadResult Cut(ReadResult r) {
        // A close is ordinary between frames but not inside one, where it means lost data and is
        // worth a complaint. Serve ends timeouts quietly, so they keep their own result.
        return r == ReadResult::kTimedOut ? r : ReadResult::kMalformed;
    }

    // Receives some bytes into `buffer` before `deadline` (none: wait as long as it takes),
    // adding their count to `got`.
    ReadResult Receive(char* buffer, size_t size, std::optional<Clock::time_point> deadline,
                       size_t& got) {
        for (;;) {
            int timeoutMs = -1;
            if (deadline) {
                // Computed anew on each turn, so interruptions do not extend the wait. Rounded up
                // because poll counts whole milliseconds: with 0.3 ms left, rounding down would
                // give 0 and report a timeout early.
                const auto left =
                    std::chrono::ceil<std::chrono::milliseconds>(*deadline - Clock::now());
                if (left.count() <= 0) {
                    return ReadResult::kTimedOut;
                }
                timeoutMs = static_cast<int>(left.count());
            }
            pollfd p{fd_, POLLIN, 0};
            const int ready = ::poll(&p, 1, timeoutMs);
            if (ready < 0 && errno == EINTR) {
                continue;
            }
            if (ready == 0) {
                return ReadResult::kTimedOut;
            }
            const ssize_t n = ::recv(fd_, buffer, size, 0);
            // Being reported readable is no promise that bytes are there, so these errors go back
            // to poll, still under the same deadline. A result of 0, the peer's orderly end, and
            // other errors both count as closed.
            if (n < 0 && (errno == EINTR || errno == EAGAIN)) {
                continue;
            }
            if (n <= 0) {
                return ReadResult::kClosed;
            }
            got += static_cast<size_t>(n);
            return ReadResult::kRequest;
        }
    }

    int fd_;
    std::chrono::milliseconds idleTimeout_;
};

// Whether, with `fd` the descriptor a connection just got, enough descriptors remain for
// root's work (the stores, the channels of hosts it launches). A new descriptor is the
// lowest free one, so every descriptor below it is in use.
bool DescriptorsToSpare(int fd) {
    // With a limit of 1024, descriptor 991 passes (991 + 32 = 1023) and 992 is refused. An unknown
    // or unlimited limit counts as enough.
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) {
        return true;
    }
    return static_cast<rlim_t>(fd) + kDescriptorReserve < limit.rlim_cur;
}

}  // namespace

// `quota_` and `complaints_` are built from the member `limits_`, so the class must go on
// declaring `limits_` ahead of them: members are initialised in the order of declaration, not of
// this list.
ScmServer::ScmServer(ServiceManager& manager, uid_t ownerUid, PeerLimitSettings limits)
    : manager_(manager),
      ownerUid_(ownerUid),
      limits_(limits),
      quota_(limits_),
      complaints_(limits_) {}

bool ScmServer::Listen(const std::string& path, std::string& error) {
    ::unlink(path.c_str());
    // A socket file left by an earlier run would make the bind fail, which is why the path was
    // unlinked first.
    listenFd_ = kvwin32::ListenUnix(path, SOCK_STREAM, 128);
    if (listenFd_ < 0) {
        error = "cannot listen on " + path + ": " + std::strerror(errno);
        return false;
    }
    // Anyone may connect: what a peer may do is decided by its credentials.
    ::chmod(path.c_str(), 0666);
    // Held in reserve for the moment the descriptors run out: AcceptAtDescriptorLimit closes it to
    // be able to accept one more connection. A failure to open it does not fail Listen, as that
    // method copes with having no spare.
    spareFd_ = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    return true;
}

// Logs a warning about a peer unless its uid has complained too often already. Each uid is limited
// separately, so a noisy one does not silence warnings about others, and the next line that does
// get through says how many were left out.
void ScmServer::Complain(uid_t uid, const std::string& text) {
    size_t suppressed = 0;
    if (!complaints_.Allow(uid, suppressed)) {
        return;
    }
    std::string line = text;
    if (suppressed > 0) {
        line += " (" + std::to_string(suppressed) + " more complaints about uid " +
                std::to_string(uid) + " were not logged)";
    }
    // Charged to the peer's uid rather than logged as the manager's own event, since the peer is
    // what caused the entry.
    LogEventCharged(uid, EVENTLOG_WARNING_TYPE, line);
}

void ScmServer::Run() {
    for (;;) {
        pollfd p{listenFd_, POLLIN, 0};
        if (::poll(&p, 1, -1) < 0 && errno != EINTR) {
            return;
        }
        // Stop shuts the listening socket down, which wakes this poll with POLLHUP. If the
        // shutdown falls between poll and accept, accept fails and Accept returns false, so either
        // path ends the loop.
        if ((p.revents & (POLLERR | POLLHUP | POLLNVAL)) != 0) {
            return;  // shut down
        }
        if (!Accept()) {
            return;  // shut down
        }
    }
}

// Takes one connection and either hands it to a thread of its own or closes it. True means keep
// listening, also after a refusal; false means that the listening socket is finished.
bool ScmServer::Accept() {
    const int fd = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
        const int error = errno;
        if (error == EMFILE || error == ENFILE) {
            AcceptAtDescriptorLimit();
        } else if (error == ENOBUFS || error == ENOMEM) {
            // The connection stays queued while the kernel is short of memory, so poll would
            // report it at once again. The pause keeps the loop from spinning.
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        // Any other failure than these means the socket was shut down.
        return error == EINTR || error == ECONNABORTED || error == EAGAIN || error == EMFILE ||
               error == ENFILE || error == ENOBUFS || error == ENOMEM || error == EPROTO;
    }
    ucred credentials{};
    socklen_t length = sizeof credentials;
    if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &credentials, &length) != 0) {
        ::close(fd);
        return true;
    }
    // Root and the configured owner have full rights. The credentials come from the kernel and not
    // from anything the peer sends, and they are settled once for the life of the connection.
    const bool privileged = credentials.uid == 0 || credentials.uid == ownerUid_;
    if (!privileged && !DescriptorsToSpare(fd)) {
        Complain(credentials.uid, "Few descriptors left; connection of process " +
                                      std::to_string(credentials.pid) + " (uid " +
                                      std::to_string(credentials.uid) + ") refused");
        ::close(fd);
        return true;
    }
    // From here on the connection holds a place in the quota. It is given back exactly once: by
    // Serve when it ends, or below if no thread could be started. Both must pass the same
    // `privileged` value as here.
    if (!quota_.Acquire(credentials.uid, privileged)) {
        Complain(credentials.uid, "Too many connections from uid " +
                                      std::to_string(credentials.uid) + "; connection of process " +
                                      std::to_string(credentials.pid) + " refused");
        ::close(fd);
        return true;
    }
    // A peer that does not read its replies is dropped instead of holding a thread.
    timeval timeout{limits_.sendTimeoutMs / 1000, (limits_.sendTimeoutMs % 1000) * 1000};
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof timeout);
    try {
        // Detached, so nothing waits for these threads; the server and its manager must outlive
        // them. Once started, the thread owns the descriptor and the place in the quota.
        std::thread(&ScmServer::Serve, this, fd, credentials.uid, credentials.pid, privileged)
            .detach();
    } catch (const std::system_error&) {
        quota_.Release(credentials.uid, privileged);
        ::close(fd);
        Complain(credentials.uid, "No thread for a connection of process " +
                                      std::to_string(credentials.pid) + "; refused");
    }
    return true;
}

// Called when accept had no descriptor to give. The waiting connection would keep poll ready and
// the loop spinning, so the spare is closed to make room for accepting it. A privileged peer is
// then served, which keeps the manager reachable for its administrator, and another is closed,
// which at least clears the queue.
void ScmServer::AcceptAtDescriptorLimit() {
    if (spareFd_ < 0) {
        // No spare to give up: wait for descriptors to come free instead of spinning.
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        spareFd_ = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
        return;
    }
    ::close(spareFd_);
    // Marked as gone at once, so that the number, which the accept below may well reuse for the
    // connection, is not mistaken for the spare.
    spareFd_ = -1;
    const int fd = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd >= 0) {
        ucred credentials{};
        socklen_t length = sizeof credentials;
        // Credentials that cannot be read count as unprivileged, so the connection is closed.
        const bool privileged =
            ::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &credentials, &length) == 0 &&
            (credentials.uid == 0 || credentials.uid == ownerUid_);
        if (privileged && quota_.Acquire(credentials.uid, true)) {
            // The spare is taken back when descriptors come free again.
            try {
                std::thread(&ScmServer::Serve, this, fd, credentials.uid, credentials.pid, true)
                    .detach();
            } catch (const std::system_error&) {
                quota_.Release(credentials.uid, true);
                ::close(fd);
            }
        } else {
            ::close(fd);
            Complain(credentials.uid, "Out of descriptors; connection of process " +
                                          std::to_string(credentials.pid) + " (uid " +
                                          std::to_string(credentials.uid) + ") refused");
        }
    }
    // Succeeds when the connection was closed again. When it was kept, its descriptor took the
    // freed place and this may fail, leaving -1; the next call then pauses and tries again.
    spareFd_ = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
}

// Ends the accepting alone: Run returns, while connections already being served go on in their
// threads.
void ScmServer::Stop() {
    ::shutdown(listenFd_, SHUT_RDWR);
}

// The body of a connection's thread. It ends when the peer closes, stays idle too long, breaks the
// framing or stops reading its replies, and all of these leave through the same cleanup at the
// end.
void ScmServer::Serve(int fd, uid_t uid, pid_t pid, bool privileged) {
    const std::string peer =
        "process " + std::to_string(pid) + " (uid " + std::to_string(uid) + ")";
    {
        // The inner block ends the session before the descriptor is closed and the quota released,
        // so a new connection let in by the freed place does not find this one's service handles
        // still counted.
        Session session(manager_, privileged);
        RequestReader reader(fd, limits_.idleTimeoutMs);
        std::string payload;
        for (;;) {
            const ReadResult result = reader.Read(session.HoldsHandles(), payload);
            if (result == ReadResult::kClosed) {
                break;
            }
            if (result == ReadResult::kTimedOut) {
                break;  // idle without a handle, or stalled inside a frame
            }
            if (result == ReadResult::kMalformed) {
                // After a broken frame there is no telling where the next one begins, so the
                // connection cannot go on. The same is done below for a payload that does not
                // decode.
                Complain(uid,
                         "Malformed or truncated request from " + peer + "; connection closed");
                break;
            }
            if (result == ReadResult::kTooLong) {
                // Refused before anything looked at it: the peer may go on.
                if (!WriteFrame(fd, Pack(ErrorReply{ERROR_INVALID_PARAMETER}))) {
                    break;
                }
                continue;
            }
            // Tested ahead of DecodeRequest, as these payloads belong to a different protocol.
            // They are judged by uid and pid instead of session handles, so a peer that sends
            // nothing else stays under the idle timeout.
            if (kvstore::IsStoreRequest(payload)) {  // registry reads, event log
                if (!WriteFrame(fd, ServeStoreRequest(payload, uid, pid))) {
                    break;
                }
                continue;
            }
            const auto request = DecodeRequest(payload);
            if (!request) {
                Complain(uid, "Invalid request from " + peer + "; connection closed");
                break;
            }
            // Also fails once the send timeout set in Accept runs out, which is how a peer that
            // stops reading loses its thread.
            if (!WriteFrame(fd, session.Handle(*request))) {
                break;
            }
            if (session.EndsManager()) {
                LogEvent(EVENTLOG_INFORMATION_TYPE, "Shutdown asked for by " + peer);
                ::kill(::getpid(), SIGTERM);  // the daemon's one way to end
                break;
            }
        }
    }
    ::close(fd);
    // Comes last, when the descriptor is closed, so the quota does not admit a successor while
    // this connection still takes up resources.
    quota_.Release(uid, privileged);
}

}  // namespace kvscm
