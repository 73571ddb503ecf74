// The manager's wire structures and the limits of its socket, in-process.
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <unistd.h>

#include <tuple>

#include "services/PeerLimits.h"
#include "win32/advapi/scm_protocol.h"

namespace kvscm {
namespace {

using Requests =
    std::tuple<OpenManagerRequest, OpenServiceRequest, CreateServiceRequest, DeleteServiceRequest,
               QueryStatusRequest, ControlRequest, StartRequest, CloseRequest, EnumerateRequest,
               EnumDependentsRequest, QueryConfigRequest, ChangeConfigRequest, DisplayNameRequest,
               KeyNameRequest>;

// The frame payload of a message.
std::string Payload(const Message& message) {
    return Encode(message).substr(kHeaderSize);
}

// Every request type that a client packs is one the daemon accepts; one number more or
// less, or a string too few, and it is refused. This is what keeps the shape table and the
// structures from drifting apart.
TEST(ScmProtocolTest, EveryRequestDecodesAndAnyOtherShapeIsRefused) {
    std::apply(
        [](auto... request) {
            (
                [&] {
                    using T = decltype(request);
                    const Message packed = Pack(T{});
                    SCOPED_TRACE(static_cast<int>(T::kOp));
                    ASSERT_TRUE(DecodeRequest(Payload(packed)).has_value());
                    EXPECT_FALSE(DecodeHostMessage(Payload(packed)).has_value());
                    Message more = packed;
                    more.nums.push_back(7);
                    EXPECT_FALSE(DecodeRequest(Payload(more)).has_value());
                    Message fewer = packed;
                    fewer.nums.pop_back();
                    EXPECT_FALSE(DecodeRequest(Payload(fewer)).has_value());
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

TEST(ScmProtocolTest, TypedFieldsSurviveTheWire) {
    CreateServiceRequest create;
    create.manager = 3;
    create.type = SERVICE_WIN32_SHARE_PROCESS;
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
    page.entries.push_back(EnumEntry{{}, 0, 0, "Two", "Second"});
    const auto pageBack = Unpack<EnumerateReply>(*DecodePayload(Payload(Pack(page))));
    ASSERT_TRUE(pageBack);
    ASSERT_EQ(pageBack->entries.size(), 2u);
    EXPECT_EQ(pageBack->entries[0].pid, 42u);
    EXPECT_EQ(pageBack->entries[0].status.dwCurrentState, static_cast<DWORD>(SERVICE_RUNNING));
    EXPECT_EQ(pageBack->entries[1].displayName, "Second");
    EXPECT_EQ(pageBack->next, 5u);
}

TEST(ScmProtocolTest, AListWhoseCountLiesIsRefused) {
    EnumerateReply page;
    page.entries.resize(2);
    Message message = Pack(page);
    message.nums[4] = 3;  // the list's count: one record more than follows
    EXPECT_FALSE(Unpack<EnumerateReply>(message));
    message.nums[4] = 0xFFFFFFFF;
    EXPECT_FALSE(Unpack<EnumerateReply>(message));
    message.nums[4] = 1;  // fewer: fields left over
    EXPECT_FALSE(Unpack<EnumerateReply>(message));
}

TEST(ScmProtocolTest, AFrameTooLongIsNeitherSentNorAnnounced) {
    StartRequest start;
    start.arguments.assign(9, std::string(32 * 1024, 'x'));  // 288 KiB
    int pair[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);
    EXPECT_FALSE(WriteFrame(pair[0], Pack(start)));
    ::close(pair[0]);
    EXPECT_FALSE(ReadFrame(pair[1]).has_value());  // nothing at all was sent
    ::close(pair[1]);
    std::string header = Encode(Message{}).substr(0, kHeaderSize);
    header[8] = 1;
    header[9] = 0;
    header[10] = 4;  // 0x40001: one byte past kMaxPayload
    EXPECT_FALSE(DecodeHeader(header).has_value());
}

TEST(PeerLimitsTest, OneUserGetsItsShareAndPrivilegedPeersAlwaysGetIn) {
    PeerLimitSettings settings;
    settings.maxPerUser = 3;
    settings.maxUnprivileged = 4;
    ConnectionQuota quota(settings);
    for (int i = 0; i < 3; ++i) {
        EXPECT_TRUE(quota.Acquire(1000, false));
    }
    EXPECT_FALSE(quota.Acquire(1000, false));
    EXPECT_TRUE(quota.Acquire(1001, false));
    EXPECT_FALSE(quota.Acquire(1002, false));  // all unprivileged slots are taken
    for (int i = 0; i < 100; ++i) {
        EXPECT_TRUE(quota.Acquire(0, true));
    }
    quota.Release(1000, false);
    EXPECT_EQ(quota.Held(1000), 2u);
    EXPECT_TRUE(quota.Acquire(1002, false));
}

TEST(PeerLimitsTest, ComplaintsAboutOneUserAreLimitedPerWindowAndCounted) {
    PeerLimitSettings settings;
    settings.complaintsPerWindow = 2;
    settings.complaintWindowMs = 1000;
    ComplaintLimiter limiter(settings);
    const auto t0 = ComplaintLimiter::Clock::now();
    size_t suppressed = 0;
    EXPECT_TRUE(limiter.Allow(65534, suppressed, t0));
    EXPECT_TRUE(limiter.Allow(65534, suppressed, t0));
    for (int i = 0; i < 5; ++i) {
        EXPECT_FALSE(limiter.Allow(65534, suppressed, t0 + std::chrono::milliseconds(10)));
    }
    // Another user has a window of its own.
    EXPECT_TRUE(limiter.Allow(1000, suppressed, t0));
    // The next window lets complaints through again and says how many were held back.
    EXPECT_TRUE(limiter.Allow(65534, suppressed, t0 + std::chrono::milliseconds(1500)));
    EXPECT_EQ(suppressed, 5u);
}

}  // namespace
}  // namespace kvscm
