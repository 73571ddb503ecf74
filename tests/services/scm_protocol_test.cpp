// The manager's wire structures and the limits of its socket, in-process.
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <unistd.h>

#include <tuple>

#include "services/PeerLimits.h"
#include "services/ServiceConfig.h"
#include "win32/advapi/scm_protocol.h"
#include "win32/advapi/store_broker_protocol.h"

namespace kvscm {
namespace {

using Requests =
    std::tuple<OpenManagerRequest, OpenServiceRequest, CreateServiceRequest, DeleteServiceRequest,
               QueryStatusRequest, ControlRequest, StartRequest, CloseRequest, EnumerateRequest,
               EnumDependentsRequest, QueryConfigRequest, ChangeConfigRequest, DisplayNameRequest,
               KeyNameRequest, TableRequest>;

// The frame payload of a message.
std::string Payload(const Message& message) {
    // Encode puts a header of fixed size in front, while the decoders used below take only what
    // follows it.
    return Encode(message).substr(kHeaderSize);
}

// Every request type that a client packs is one the daemon accepts; one number more or
// less, or a string too few, and it is refused. This is what keeps the shape table and the
// structures from drifting apart.
TEST(ScmProtocolTest, EveryRequestDecodesAndAnyOtherShapeIsRefused) {
    // The tuple's values serve only to carry their types: the fold runs the inner lambda once for
    // each. A failed ASSERT returns from that inner lambda alone, so the remaining types are still
    // checked.
    std::apply(
        [](auto... request) {
            (
                [&] {
                    using T = decltype(request);
                    const Message packed = Pack(T{});
                    // A failure names the type by its operation number, since all of them share
                    // these lines.
                    SCOPED_TRACE(static_cast<int>(T::kOp));
                    ASSERT_TRUE(DecodeRequest(Payload(packed)).has_value());
                    // A client's request must not pass for a message from a service host.
                    EXPECT_FALSE(DecodeHostMessage(Payload(packed)).has_value());
                    Message more = packed;
                    more.nums.push_back(7);
                    EXPECT_FALSE(DecodeRequest(Payload(more)).has_value());
                    Message fewer = packed;
                    // Needs a request with at least one number, since pop_back on an empty vector
                    // is undefined; keep that in mind when a type joins the tuple.
                    fewer.nums.pop_back();
                    EXPECT_FALSE(DecodeRequest(Payload(fewer)).has_value());
                    // A request without strings has none to lose, and clearing them would leave a
                    // valid message.
                    if (!packed.strs.empty()) {
                        Message noString = packed;
                        noString.strs.clear();
                        EXPECT_FALSE(DecodeRequest(Payload(noString)).has_value());
                    }
                }(),
                ...);
        },
        Requests{});
}

// Packs, encodes, decodes and unpacks three messages of growing complexity: a flat request, a
// reply with one list of records, and a reply with several lists.
TEST(ScmProtocolTest, TypedFieldsSurviveTheWire) {
    CreateServiceRequest create;
    create.manager = 3;
    create.type = SERVICE_WIN32_SHARE_PROCESS;
    // The byte 0xC4 is not ASCII and not valid UTF-8 by itself, so the name only survives if
    // strings travel as plain bytes.
    create.name = "Svc\xC4";
    create.imagePath = "/bin/true";
    create.dependencies = {"A", "+Group"};
    const auto back = Unpack<CreateServiceRequest>(*DecodeRequest(Payload(Pack(create))));
    ASSERT_TRUE(back);
    EXPECT_EQ(back->manager, 3u);
    EXPECT_EQ(back->type, static_cast<uint32_t>(SERVICE_WIN32_SHARE_PROCESS));
    EXPECT_EQ(back->name, "Svc\xC4");
    EXPECT_EQ(back->imagePath, "/bin/true");
    EXPECT_EQ(back->dependencies, (std::vector<std::string>{"A", "+Group"}));

    EnumerateReply page;
    page.next = 5;
    page.remaining = 2;
    page.entries.push_back(EnumEntry{
        {SERVICE_WIN32_OWN_PROCESS, SERVICE_RUNNING, 1, 0, 0, 0, 0}, 42, 0, "One", "First"});
    // The second entry is almost empty, so a field too many or too few in the first would show in
    // its names.
    page.entries.push_back(EnumEntry{{}, 0, 0, "Two", "Second"});
    const auto pageBack = Unpack<EnumerateReply>(*DecodePayload(Payload(Pack(page))));
    ASSERT_TRUE(pageBack);
    ASSERT_EQ(pageBack->entries.size(), 2u);
    EXPECT_EQ(pageBack->entries[0].pid, 42u);
    EXPECT_EQ(pageBack->entries[0].status.dwCurrentState, static_cast<DWORD>(SERVICE_RUNNING));
    EXPECT_EQ(pageBack->entries[1].displayName, "Second");
    EXPECT_EQ(pageBack->next, 5u);

    TableReply table;
    table.instance = 9;
    // The low 32 bits of this number are all zero, so losing the high half would give 0. The same
    // holds for cpuMs below.
    table.generation = int64_t{1} << 40;
    table.next = "Two";
    TableRow row;
    row.status.dwCurrentState = SERVICE_RUNNING;
    row.pid = 42;
    row.parts = kRowConfig | kRowUsage;
    row.startType = SERVICE_AUTO_START;
    row.delayed = 1;
    row.cpuMs = int64_t{5} << 33;
    row.name = "One";
    row.account = "nobody";
    // The lists hold two, one and two records, with a filled row before a default one, so a count
    // or a field read from the wrong place shifts what comes after it.
    table.rows = {row, TableRow{}};
    table.usage = {TableUsage{2, 300, 4, "Three"}};
    table.removed = {"Four", "Five"};
    const auto tableBack = Unpack<TableReply>(*DecodePayload(Payload(Pack(table))));
    ASSERT_TRUE(tableBack);
    EXPECT_EQ(tableBack->generation, int64_t{1} << 40);
    EXPECT_EQ(tableBack->next, "Two");
    ASSERT_EQ(tableBack->rows.size(), 2u);
    EXPECT_EQ(tableBack->rows[0].cpuMs, int64_t{5} << 33);
    EXPECT_EQ(tableBack->rows[0].account, "nobody");
    EXPECT_EQ(tableBack->rows[0].delayed, 1u);
    ASSERT_EQ(tableBack->usage.size(), 1u);
    EXPECT_EQ(tableBack->usage[0].memoryKiB, 300u);
    EXPECT_EQ(tableBack->usage[0].name, "Three");
    EXPECT_EQ(tableBack->removed, (std::vector<std::string>{"Four", "Five"}));
}

// A page filled to its budget is one that the other side decodes, whether the bytes or the
// count of numbers ends it; one part more and it would not be.
TEST(ScmProtocolTest, APageFilledToItsBudgetStillDecodes) {
    for (const size_t nameLength : {size_t{3}, kMaxKeyNameLength}) {
        SCOPED_TRACE(nameLength);
        TableReply reply;
        reply.next.assign(kMaxKeyNameLength, 'n');
        // The fixed part of the reply is charged before the rows: 8 numbers and one string, next,
        // here at its greatest length.
        PageBudget page(8, 1, reply.next.size());
        TableRow row;
        row.name.assign(nameLength, 'x');
        row.displayName.assign(nameLength, 'y');
        row.account = "LocalSystem";
        // With names of three bytes a row has 3 + 3 + 11 = 17 bytes of text, the 11 being
        // "LocalSystem".
        const size_t text = row.name.size() + row.displayName.size() + row.account.size();
        // A row is charged as 15 numbers and three strings. These figures must follow TableRow: a
        // field added there but not here makes the budget count too little.
        while (page.Take(15, 3, text)) {
            reply.rows.push_back(row);
        }
        ASSERT_TRUE(DecodePayload(Payload(Pack(reply))).has_value());
        // This is the row that Take turned down. It must break a limit, which shows that the
        // budget does not stop while there is still room.
        reply.rows.push_back(row);
        const Message over = Pack(reply);
        // Either limit will do, since the length of the names decides which one is reached first.
        EXPECT_TRUE(PayloadSize(over) > kMaxPayload || over.nums.size() > kMaxNumbers)
            << reply.rows.size() << " rows";
    }
}

// A registration goes from a create request to the manager's form and back to a query's
// reply with every field in its own place; a change takes exactly the fields it names.
TEST(ScmProtocolTest, ARegistrationKeepsEveryFieldBetweenTheWireAndTheManager) {
    // Every field gets a value of its own, so two that changed places would show.
    CreateServiceRequest create;
    create.type = SERVICE_WIN32_SHARE_PROCESS;
    create.start = SERVICE_AUTO_START;
    create.errorControl = SERVICE_ERROR_SEVERE;
    create.name = "Svc";
    create.displayName = "Display";
    create.imagePath = "/bin/true";
    create.group = "Group";
    create.account = ".\\nobody";
    create.dependencies = {"A", "+Group"};
    ServiceConfig config = ConfigOf(create);
    EXPECT_EQ(config.name, "Svc");
    // The create request above sets no tag, so one is put in by hand to see that it reaches the
    // reply.
    config.tag = 7;
    const ConfigReply reply = ConfigReplyOf(config);
    EXPECT_EQ(reply.type, static_cast<uint32_t>(SERVICE_WIN32_SHARE_PROCESS));
    EXPECT_EQ(reply.start, static_cast<uint32_t>(SERVICE_AUTO_START));
    EXPECT_EQ(reply.errorControl, static_cast<uint32_t>(SERVICE_ERROR_SEVERE));
    EXPECT_EQ(reply.tag, 7u);
    EXPECT_EQ(reply.displayName, "Display");
    EXPECT_EQ(reply.imagePath, "/bin/true");
    EXPECT_EQ(reply.group, "Group");
    EXPECT_EQ(reply.account, ".\\nobody");
    EXPECT_EQ(reply.dependencies, (std::vector<std::string>{"A", "+Group"}));

    // Nothing named: nothing changes.
    EXPECT_EQ(Payload(Pack(ConfigReplyOf(ApplyChange(config, ChangeOf(ChangeConfigRequest{}))))),
              Payload(Pack(reply)));
    ChangeConfigRequest change;
    // The start type needs no bit in the mask: setting the number is enough, and the type, left at
    // its default, stays as it was.
    change.start = SERVICE_DISABLED;
    // The mask names the group and the dependencies, and only these two of the text fields may
    // change.
    change.mask = kChangeGroup | kChangeDependencies;
    change.group = "Other";
    // Filled in without its bit in the mask, so it must be ignored and the old path stay.
    change.imagePath = "/not/named";
    const ConfigReply changed = ConfigReplyOf(ApplyChange(config, ChangeOf(change)));
    EXPECT_EQ(changed.start, static_cast<uint32_t>(SERVICE_DISABLED));
    EXPECT_EQ(changed.type, static_cast<uint32_t>(SERVICE_WIN32_SHARE_PROCESS));
    EXPECT_EQ(changed.group, "Other");
    // The dependencies are named but left empty, which clears the list; without the bit the same
    // empty list would change nothing.
    EXPECT_TRUE(changed.dependencies.empty());
    EXPECT_EQ(changed.imagePath, "/bin/true");
    EXPECT_EQ(changed.displayName, "Display");
}

// Each level of the second configuration changes its own settings and no others.
TEST(ScmProtocolTest, EachConfig2LevelChangesItsOwnSettings) {
    // Values that differ from those in the requests below, so it is plain whether a setting was
    // kept or replaced.
    ServiceConfig config;
    config.description = "Kept";
    config.resetPeriod = 60;
    config.failureActions = {SC_ACTION{SC_ACTION_RESTART, 1000}};
    config.environment = {"KEPT=1"};
    const std::vector<std::string> kept{"KEPT=1"};
    struct Case {
        DWORD level;
        // Matters for the description and the failure actions, where 0 leaves the setting alone.
        // The other levels are changed although their rows have 0 here.
        uint32_t hasValue;
        // Read the rows by place: the second number is the reset period, the third the non-crash
        // flag and the fourth the delayed flag; then come description, actions, preshutdown
        // timeout and environment.
        Config2Reply expected;
    } cases[] = {
        {SERVICE_CONFIG_DESCRIPTION,
         1,
         {0, 60, 0, 0, "New", {{SC_ACTION_RESTART, 1000}}, kDefaultPreshutdownTimeoutMs, kept}},
        {SERVICE_CONFIG_DESCRIPTION,
         0,
         {0, 60, 0, 0, "Kept", {{SC_ACTION_RESTART, 1000}}, kDefaultPreshutdownTimeoutMs, kept}},
        {SERVICE_CONFIG_FAILURE_ACTIONS,
         1,
         {0, 30, 0, 0, "Kept", {{SC_ACTION_NONE, 5}}, kDefaultPreshutdownTimeoutMs, kept}},
        {SERVICE_CONFIG_FAILURE_ACTIONS,
         0,
         {0, 60, 0, 0, "Kept", {{SC_ACTION_RESTART, 1000}}, kDefaultPreshutdownTimeoutMs, kept}},
        {SERVICE_CONFIG_FAILURE_ACTIONS_FLAG,
         0,
         {0, 60, 1, 0, "Kept", {{SC_ACTION_RESTART, 1000}}, kDefaultPreshutdownTimeoutMs, kept}},
        {SERVICE_CONFIG_DELAYED_AUTO_START_INFO,
         0,
         {0, 60, 0, 1, "Kept", {{SC_ACTION_RESTART, 1000}}, kDefaultPreshutdownTimeoutMs, kept}},
        {KV_SERVICE_CONFIG_ENVIRONMENT,
         0,
         {0,
          60,
          0,
          0,
          "Kept",
          {{SC_ACTION_RESTART, 1000}},
          kDefaultPreshutdownTimeoutMs,
          {"A=1", "B=two words"}}},
        {SERVICE_CONFIG_PRESHUTDOWN_INFO,
         0,
         {0, 60, 0, 0, "Kept", {{SC_ACTION_RESTART, 1000}}, 2500, kept}},
    };
    for (const Case& c : cases) {
        // Each request fills in the fields of all levels, so a level that took another's field
        // would be caught. For the description, "New" must arrive while the reset period stays 60
        // and does not become 30.
        ChangeConfig2Request request;
        request.level = c.level;
        request.hasValue = c.hasValue;
        request.description = "New";
        request.resetPeriod = 30;
        request.actions = {FailureAction{SC_ACTION_NONE, 5}};
        request.nonCrash = 1;
        request.delayed = 1;
        request.preshutdownMs = 2500;
        request.environment = {"A=1", "B=two words"};
        // A new change for each case, so that nothing from the level before can leak into this
        // one.
        ConfigChange change;
        ASSERT_EQ(ChangeOf(request, change), static_cast<DWORD>(ERROR_SUCCESS)) << c.level;
        // Comparing the encoded bytes covers all the fields of the reply at once.
        EXPECT_EQ(Payload(Pack(Config2ReplyOf(ApplyChange(config, change)))),
                  Payload(Pack(c.expected)))
            << "level " << c.level << ", value " << c.hasValue;
    }
    ChangeConfig2Request other;
    // No level has this number, so it is refused as a level, before its values could matter.
    other.level = 99;
    ConfigChange change;
    EXPECT_EQ(ChangeOf(other, change), static_cast<DWORD>(ERROR_INVALID_LEVEL));
    // A flag is 0 or 1.
    other.level = SERVICE_CONFIG_DELAYED_AUTO_START_INFO;
    // The level is valid now, so the error is about the value: 3 is refused and not taken as true.
    other.delayed = 3;
    EXPECT_EQ(ChangeOf(other, change), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
}

TEST(ScmProtocolTest, AListWhoseCountLiesIsRefused) {
    EnumerateReply page;
    page.entries.resize(2);
    Message message = Pack(page);
    // The index follows the layout of EnumerateReply; a number added in front of the list moves
    // the count.
    message.nums[4] = 3;  // the list's count: one record more than follows
    EXPECT_FALSE(Unpack<EnumerateReply>(message));
    // A reader that made room by the count before checking it would ask for 4,294,967,295 entries
    // here.
    message.nums[4] = 0xFFFFFFFF;
    EXPECT_FALSE(Unpack<EnumerateReply>(message));
    message.nums[4] = 1;  // fewer: fields left over
    EXPECT_FALSE(Unpack<EnumerateReply>(message));
}

TEST(ScmProtocolTest, AFrameTooLongIsNeitherSentNorAnnounced) {
    StartRequest start;
    // Nine arguments of 32,768 bytes are 294,912 bytes, more than the 262,144 that a payload may
    // have.
    start.arguments.assign(9, std::string(32 * 1024, 'x'));  // 288 KiB
    int pair[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);
    // Nobody reads the other end yet, so a writer that sent part of the frame before checking
    // could block here.
    EXPECT_FALSE(WriteFrame(pair[0], Pack(start)));
    ::close(pair[0]);
    // The writing end is closed, so the read meets the end of the stream at once and does not wait
    // for data.
    EXPECT_FALSE(ReadFrame(pair[1]).has_value());  // nothing at all was sent
    ::close(pair[1]);
    // The header of an empty message is valid, so after the edit only its length can be the reason
    // for a refusal.
    std::string header = Encode(Message{}).substr(0, kHeaderSize);
    // The length is stored from byte 8 with the lowest byte first: 1 + 0 * 256 + 4 * 65536 =
    // 262,145.
    header[8] = 1;
    header[9] = 0;
    header[10] = 4;  // 0x40001: one byte past kMaxPayload
    EXPECT_FALSE(DecodeHeader(header).has_value());
}

// The stores' requests ride the same schema: what a client packs, the manager decodes with
// every field in its place (raw data with NULs, record numbers beyond 32 bits).
TEST(ScmProtocolTest, StoreRequestsKeepEveryFieldOnTheWire) {
    using namespace kvstore;
    // The length is given because the data starts with a NUL; without it the string would be
    // empty.
    const std::string blob("\0\x01\xff\0", 4);
    // Takes a request through encoding and decoding as a client and the manager would; the result
    // is empty if the decoder refuses it.
    const auto back = [](const StoreRequest& request) {
        return DecodeStoreRequest(Payload(EncodeRequest(request)));
    };
    // The event ID has its top bit set and the second string is empty, so a sign error or a
    // dropped empty string would show.
    const auto report =
        back(EventReport{"Src", EVENTLOG_WARNING_TYPE, 3, 0x80001234, {"a", ""}, blob});
    // Checked before std::get, which throws if the variant holds another type.
    ASSERT_TRUE(report && std::holds_alternative<EventReport>(*report));
    const auto& entry = std::get<EventReport>(*report);
    EXPECT_EQ(entry.source, "Src");
    EXPECT_EQ(entry.type, EVENTLOG_WARNING_TYPE);
    EXPECT_EQ(entry.category, 3);
    EXPECT_EQ(entry.eventId, 0x80001234u);
    EXPECT_EQ(entry.strings, (std::vector<std::string>{"a", ""}));
    EXPECT_EQ(entry.data, blob);
    // Sending a report again would log the entry twice, whereas the read below changes nothing and
    // can be repeated.
    EXPECT_FALSE(IsRepeatable(*report));

    // The first number needs both its high and its low half, and the second is negative, so its
    // sign must survive as well.
    const auto read = back(EventRead{(int64_t{1} << 40) + 3, -2, "Src", 7});
    ASSERT_TRUE(read && std::holds_alternative<EventRead>(*read));
    EXPECT_EQ(std::get<EventRead>(*read).afterRecord, (int64_t{1} << 40) + 3);
    EXPECT_EQ(std::get<EventRead>(*read).beforeRecord, -2);
    EXPECT_EQ(std::get<EventRead>(*read).last, 7u);
    EXPECT_TRUE(IsRepeatable(*read));

    // The path is a list with a single name after it, so a wrong count would move "Name" into the
    // path or a key out of it.
    const auto value = back(RegQueryValue{{"Software", "Kvetto"}, "Name"});
    ASSERT_TRUE(value && std::holds_alternative<RegQueryValue>(*value));
    EXPECT_EQ(std::get<RegQueryValue>(*value).path,
              (std::vector<std::string>{"Software", "Kvetto"}));
    EXPECT_EQ(std::get<RegQueryValue>(*value).name, "Name");
    const auto values = back(RegEnumValue{{"Software"}, 9});
    ASSERT_TRUE(values && std::holds_alternative<RegEnumValue>(*values));
    EXPECT_EQ(std::get<RegEnumValue>(*values).index, 9u);
    EXPECT_TRUE(back(RegEnumKey{{"Software"}, 0}).has_value());
    EXPECT_TRUE(back(RegOpenKey{{}}).has_value());  // HKEY_LOCAL_MACHINE itself
}

// What the stores could not take, or a C string would cut short, is refused as it arrives.
TEST(ScmProtocolTest, StoreRequestsWithNamesTheStoresCannotTakeAreRefused) {
    using namespace kvstore;
    // The rows with a length or a depth lie just past a limit. EventReport{} fails because its
    // source is empty.
    const struct {
        const char* what;
        StoreRequest request;
    } refused[] = {
        {"a key name with a backslash", RegOpenKey{{"a\\b"}}},
        {"an empty key name", RegEnumKey{{"Software", ""}, 0}},
        {"a key name of 256 bytes", RegOpenKey{{std::string(256, 'k')}}},
        {"a path 513 keys deep", RegOpenKey{std::vector<std::string>(513, "k")}},
        {"a value name of 16,384 bytes", RegQueryValue{{"k"}, std::string(16384, 'v')}},
        {"a NUL inside a value name", RegQueryValue{{"k"}, std::string("a\0b", 3)}},
        {"a NUL inside a key name", RegOpenKey{{std::string("a\0b", 3)}}},
        {"an entry without a source", EventReport{}},
        {"a NUL inside an entry's text", EventReport{"Src", 0, 0, 1, {std::string("x\0y", 3)}, ""}},
    };
    for (const auto& c : refused) {
        EXPECT_FALSE(DecodeStoreRequest(Payload(EncodeRequest(c.request)))) << c.what;
    }
    // One byte shorter than the key name refused above, which fixes the limit at 255.
    EXPECT_TRUE(DecodeStoreRequest(Payload(EncodeRequest(RegOpenKey{{std::string(255, 'k')}}))));
    // A type beyond 16 bits, as only a forged frame can carry it.
    Message wide = EncodeRequest(EventReport{"Src", 0, 0, 1, {}, ""});
    // Cut to 16 bits, 0x10000 would be 0, the type this valid report already had, so the decoder
    // has to check the range before it narrows the number.
    wide.nums[0] = 0x10000;
    EXPECT_FALSE(DecodeStoreRequest(Payload(wide)));
    // The manager's own requests are not the stores'.
    EXPECT_FALSE(DecodeStoreRequest(Payload(Pack(OpenManagerRequest{}))));
}

// A read's entries come back whole, a refusal is the error alone, and what an entry adds to
// a reply is what EventEntryFootprint says (the budget of a reply counts on it).
TEST(ScmProtocolTest, StoreRepliesComeBackWholeAndEntriesWeighWhatTheFootprintSays) {
    using namespace kvstore;
    EventEntry entry;
    // Needs more than 32 bits: the low half alone would read back as 1.
    entry.recordNumber = (int64_t{1} << 35) + 1;
    entry.timeWritten = 1700000000;
    entry.source = "Source";
    entry.eventType = EVENTLOG_ERROR_TYPE;
    entry.eventId = 7;
    entry.userId = 65534;
    entry.strings = {"one", "", "three"};
    // Five bytes, with a NUL at each end, so data handled as a C string would be lost.
    entry.data = std::string("\0raw\0", 5);
    EventReadReply page;
    page.more = 1;
    // An empty entry after a full one shows that the strings of the first do not run over into the
    // second.
    page.records = {entry, EventEntry{}};
    const auto back = UnpackReply<EventReadReply>(*DecodePayload(Payload(PackReply(page))));
    ASSERT_TRUE(back);
    ASSERT_EQ(back->records.size(), 2u);
    EXPECT_EQ(back->more, 1u);
    EXPECT_EQ(back->records[0].recordNumber, entry.recordNumber);
    EXPECT_EQ(back->records[0].timeWritten, entry.timeWritten);
    EXPECT_EQ(back->records[0].eventType, EVENTLOG_ERROR_TYPE);
    EXPECT_EQ(back->records[0].userId, 65534u);
    EXPECT_EQ(back->records[0].strings, entry.strings);
    EXPECT_EQ(back->records[0].data, entry.data);
    EXPECT_TRUE(back->records[1].strings.empty());

    // The reply is filled with a type, a number, a name and data beside the error, and none of the
    // text may come back.
    const auto refusal = UnpackReply<RegReply>(
        *DecodePayload(Payload(PackReply(RegReply{ERROR_FILE_NOT_FOUND, REG_SZ, 5, "n", "d"}))));
    ASSERT_TRUE(refusal);
    EXPECT_EQ(refusal->error, static_cast<DWORD>(ERROR_FILE_NOT_FOUND));
    EXPECT_TRUE(refusal->name.empty() && refusal->data.empty());

    EventReadReply one;
    one.records = {entry};
    // The same reply with and without its one entry: the difference is what the entry adds. Pack
    // is used for both, so they are built alike.
    const Message empty = Pack(EventReadReply{});
    const Message full = Pack(one);
    // The 8 is the text of the three strings together, 3 + 0 + 5 bytes; the source and the data
    // are passed by their own sizes.
    const EntryFootprint footprint =
        EventEntryFootprint(entry.source.size(), entry.strings.size(), 8, entry.data.size());
    EXPECT_EQ(footprint.bytes, PayloadSize(full) - PayloadSize(empty));
    EXPECT_EQ(footprint.strings, full.strs.size() - empty.strs.size());
}

TEST(PeerLimitsTest, OneUserGetsItsShareAndPrivilegedPeersAlwaysGetIn) {
    // At most three connections for one user, and four for all unprivileged users together.
    PeerLimitSettings settings;
    settings.maxPerUser = 3;
    settings.maxUnprivileged = 4;
    ConnectionQuota quota(settings);
    for (int i = 0; i < 3; ++i) {
        EXPECT_TRUE(quota.Acquire(1000, false));
    }
    // The user's own share is used up although one of the four common slots is still free.
    EXPECT_FALSE(quota.Acquire(1000, false));
    // Takes the fourth slot, which also shows that the refused attempt just before did not use it
    // up.
    EXPECT_TRUE(quota.Acquire(1001, false));
    EXPECT_FALSE(quota.Acquire(1002, false));  // all unprivileged slots are taken
    // A hundred is far past both limits, so privileged connections are held to neither.
    for (int i = 0; i < 100; ++i) {
        EXPECT_TRUE(quota.Acquire(0, true));
    }
    // Leaves user 1000 with two connections and the unprivileged with three, so user 1002 now
    // fits. The privileged ones still held do not count against it.
    quota.Release(1000, false);
    EXPECT_EQ(quota.Held(1000), 2u);
    EXPECT_TRUE(quota.Acquire(1002, false));
}

TEST(PeerLimitsTest, ComplaintsAboutOneUserAreLimitedPerWindowAndCounted) {
    PeerLimitSettings settings;
    settings.complaintsPerWindow = 2;
    settings.complaintWindowMs = 1000;
    ComplaintLimiter limiter(settings);
    // The tests pass the time in, so windows can go by without any sleeping.
    const auto t0 = ComplaintLimiter::Clock::now();
    size_t suppressed = 0;
    EXPECT_TRUE(limiter.Allow(65534, suppressed, t0));
    EXPECT_TRUE(limiter.Allow(65534, suppressed, t0));
    // Both complaints of this window are spent, and 10 ms later it is still the same window of
    // 1000 ms.
    for (int i = 0; i < 5; ++i) {
        EXPECT_FALSE(limiter.Allow(65534, suppressed, t0 + std::chrono::milliseconds(10)));
    }
    // Another user has a window of its own.
    EXPECT_TRUE(limiter.Allow(1000, suppressed, t0));
    // The next window lets complaints through again and says how many were held back.
    EXPECT_TRUE(limiter.Allow(65534, suppressed, t0 + std::chrono::milliseconds(1500)));
    // The five refusals above, counted for this user alone; the complaint about user 1000 in
    // between does not disturb the count.
    EXPECT_EQ(suppressed, 5u);
}

}  // namespace
}  // namespace kvscm
