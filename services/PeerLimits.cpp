/*
 * Limits by uid how many connections local peers hold and how often complaints about them are
 * logged. Each class keeps its own table under its own mutex. Release must get the same uid and
 * privileged flag as the Acquire that succeeded, since the flag decides whether the shared total
 * moves.
 */
#include "services/PeerLimits.h"

namespace kvscm {

bool ConnectionQuota::Acquire(uid_t uid, bool privileged) {
    std::lock_guard lock(mutex_);
    if (!privileged) {
        // The lookup inserts a zero entry for a new uid; a refusal on the shared total takes it
        // out again.
        if (byUid_[uid] >= settings_.maxPerUser || unprivileged_ >= settings_.maxUnprivileged) {
            if (byUid_[uid] == 0) {
                byUid_.erase(uid);
            }
            return false;
        }
        ++unprivileged_;
    }
    ++byUid_[uid];
    return true;
}

void ConnectionQuota::Release(uid_t uid, bool privileged) {
    std::lock_guard lock(mutex_);
    const auto it = byUid_.find(uid);
    if (it == byUid_.end()) {
        return;
    }
    if (--it->second == 0) {
        byUid_.erase(it);
    }
    if (!privileged) {
        --unprivileged_;
    }
}

size_t ConnectionQuota::Held(uid_t uid) {
    std::lock_guard lock(mutex_);
    const auto it = byUid_.find(uid);
    return it == byUid_.end() ? 0 : it->second;
}

bool ComplaintLimiter::Allow(uid_t uid, size_t& suppressed, Clock::time_point now) {
    std::lock_guard lock(mutex_);
    suppressed = 0;
    Window& window = windows_[uid];
    // A window opens with a user's first complaint. With 10 logged and 5 held back, the next one
    // after 60 s reports 5 and starts a new window.
    if (window.logged == 0 && window.suppressed == 0) {
        window.start = now;
    } else if (now - window.start >= std::chrono::milliseconds(settings_.complaintWindowMs)) {
        suppressed = window.suppressed;
        window = Window{now, 0, 0};
    }
    if (window.logged >= settings_.complaintsPerWindow) {
        ++window.suppressed;
        return false;
    }
    ++window.logged;
    // Windows of users that have gone quiet are dropped, so the table stays as small as
    // the set of users who complained lately.
    if (windows_.size() > 1024) {
        for (auto it = windows_.begin(); it != windows_.end();) {
            // Windows with held-back complaints stay, so their count can still be reported.
            const bool stale =
                now - it->second.start >= std::chrono::milliseconds(settings_.complaintWindowMs) &&
                it->second.suppressed == 0;
            it = stale && it->first != uid ? windows_.erase(it) : std::next(it);
        }
    }
    return true;
}

}  // namespace kvscm
