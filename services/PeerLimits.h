// What one local user may take of the manager's socket. The manager serves every user of
// the machine; an unprivileged user must not be able to fill its connection slots, its
// memory or its log. Privileged peers (root and the owner of the platform root) are never
// refused a connection.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <map>
#include <mutex>
#include <string>

namespace kvscm {

struct PeerLimitSettings {
    size_t maxPerUser = 32;           // connections of one unprivileged uid
    size_t maxUnprivileged = 512;     // connections of all unprivileged uids together
    int idleTimeoutMs = 10000;        // a connection without a handle, or inside a frame
    int sendTimeoutMs = 10000;        // a peer that does not read its replies
    size_t complaintsPerWindow = 10;  // log entries about one uid's misbehaviour...
    int complaintWindowMs = 60000;    // ...per this long
};

// Counts the open connections by uid.
class ConnectionQuota {
  public:
    explicit ConnectionQuota(const PeerLimitSettings& settings) : settings_(settings) {}

    // Takes a slot for a new connection of `uid`; false when the user (or all unprivileged
    // users together) already hold as many as they may.
    bool Acquire(uid_t uid, bool privileged);
    void Release(uid_t uid, bool privileged);
    size_t Held(uid_t uid);

  private:
    const PeerLimitSettings& settings_;
    std::mutex mutex_;
    std::map<uid_t, size_t> byUid_;
    size_t unprivileged_ = 0;
};

// Lets through at most settings.complaintsPerWindow complaints about one uid in each window;
// the first complaint of a new window says how many of the last one were held back.
class ComplaintLimiter {
  public:
    using Clock = std::chrono::steady_clock;
    explicit ComplaintLimiter(const PeerLimitSettings& settings) : settings_(settings) {}

    // Whether to log the complaint now; `suppressed` is set to the number held back since
    // the last complaint that was let through.
    bool Allow(uid_t uid, size_t& suppressed, Clock::time_point now = Clock::now());

  private:
    struct Window {
        Clock::time_point start;
        size_t logged = 0;
        size_t suppressed = 0;
    };
    const PeerLimitSettings& settings_;
    std::mutex mutex_;
    std::map<uid_t, Window> windows_;
};

}  // namespace kvscm
