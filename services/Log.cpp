/*
 * Queues log entries in memory and lets one background thread write them to the event log and, if
 * switched on, to standard error. The logging functions at the end fill in a Line and pass it to
 * one process-wide Logger; host events first need a token from their service's bucket. One mutex
 * guards the queue, the buckets and the counters, and the thread lets go of it while it writes, so
 * a slow store does not hold up callers. FlushLog waits until the written count reaches the added
 * count it saw.
 */
#include "services/Log.h"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <map>
#include <mutex>
#include <thread>

#include "win32/eventlog.h"

namespace kvscm {

namespace {

// Lines past this many waiting are counted, not kept: a flood cannot grow the manager. The
// count is written as an entry of its own.
constexpr size_t kMaxWaiting = 4096;

using Clock = std::chrono::steady_clock;

class Logger {
  public:
    struct Line {
        WORD type;
        std::string text;
        DWORD eventId = 0;
        std::string service;  // the service the entry is about, stored as its data
        uid_t charge = 0;
        std::string source;  // another source than the service event source
    };
    void Add(Line line) {
        std::lock_guard lock(mutex_);
        Enqueue(std::move(line));
    }
    // A host's line: admitted while its service's rate allows, else counted.
    void AddLimited(Line line) {
        std::lock_guard lock(mutex_);
        // A service without an entry gets a full bucket here. Of eleven lines at once, ten pass
        // and the eleventh is only counted.
        Limit& limit = limits_[line.service];
        Refill(limit);
        if (limit.tokens < 1) {
            ++limit.suppressed;
            limit.charge = line.charge;
            return;
        }
        limit.tokens -= 1;
        Enqueue(std::move(line));
    }
    void Flush() {
        std::unique_lock lock(mutex_);
        // Lines queued after this point do not lengthen the wait. Dropped and held-back lines
        // never enter added_, so they are not waited for.
        const uint64_t target = added_;
        changed_.wait(lock, [&] { return written_ >= target; });
    }
    std::atomic<bool> toStderr{false};

  private:
    struct Limit {
        double tokens = kHostBurst;
        Clock::time_point at = Clock::now();
        uint64_t suppressed = 0;
        uid_t charge = 0;
    };

    void Enqueue(Line line) {
        // The thread starts with the first line, and the flag is set under the mutex, so there is
        // only one. It blocks in Run until the caller releases the lock.
        if (!started_) {
            started_ = true;
            std::thread(&Logger::Run, this).detach();
        }
        if (waiting_.size() >= kMaxWaiting) {
            // Not counted in added_: written_ grows only by lines taken from the queue, so Flush
            // would otherwise wait forever.
            ++dropped_;
            return;
        }
        waiting_.push_back(std::move(line));
        ++added_;
        // The writer and Flush callers wait on the same condition; waking just one could pick a
        // Flush caller and leave the line until the writer's timeout.
        changed_.notify_all();
    }

    static void Refill(Limit& limit) {
        const auto now = Clock::now();
        const std::chrono::duration<double> elapsed = now - limit.at;
        // One token comes back per six seconds: 3 s after the bucket ran empty it holds 0.5, and
        // after 60 s it is full at 10.
        limit.tokens = std::min<double>(kHostBurst,
                                        limit.tokens + elapsed.count() / kHostEntryIntervalSeconds);
        limit.at = now;
    }

    // The counts of coalesced state changes whose services may log again: one entry each.
    void CoalesceDue(std::deque<Line>& lines) {
        for (auto it = limits_.begin(); it != limits_.end();) {
            Limit& limit = it->second;
            Refill(limit);
            if (limit.suppressed > 0 && limit.tokens >= 1) {
                // The summary spends a token too, so it counts against the service's rate.
                limit.tokens -= 1;
                lines.push_back({EVENTLOG_WARNING_TYPE,
                                 std::to_string(limit.suppressed) + " further state changes of " +
                                     it->first + " were not logged",
                                 kEventStateChange,
                                 it->first,
                                 limit.charge,
                                 {}});
                limit.suppressed = 0;
            }
            // A service at rest with its burst back needs no entry here.
            it = limit.suppressed == 0 && limit.tokens >= kHostBurst ? limits_.erase(it) : ++it;
        }
    }

    void Run() {
        std::unique_lock lock(mutex_);
        for (;;) {
            // Coalesced counts and the count of dropped lines wait at most a second.
            changed_.wait_for(lock, std::chrono::seconds(1), [&] { return !waiting_.empty(); });
            std::deque<Line> lines;
            lines.swap(waiting_);
            // Taken before CoalesceDue adds its summaries: those were never in added_, and
            // counting them would let Flush return early.
            const uint64_t counted = lines.size();
            CoalesceDue(lines);
            const uint64_t dropped = dropped_;
            dropped_ = 0;
            lock.unlock();
            if (dropped > 0) {
                lines.push_back({EVENTLOG_WARNING_TYPE,
                                 std::to_string(dropped) + " log lines were dropped",
                                 0,
                                 {},
                                 0,
                                 {}});
            }
            uint64_t refused = 0;
            for (size_t i = 0; i < lines.size(); ++i) {
                const Line& line = lines[i];
                // An explicit source wins; otherwise an entry without a service gets the manager's
                // own source and one with a service the service manager's. The conditional gives a
                // temporary string, which the reference keeps alive for this pass.
                const std::string& source = !line.source.empty() ? line.source
                                            : line.service.empty()
                                                ? std::string(kvwin32::kManagerOwnSource)
                                                : std::string(kServiceEventSource);
                const DWORD error =
                    kvwin32::AppendEventAs(::geteuid(), ::getpid(), line.charge, source, line.type,
                                           0, line.eventId, {line.text}, line.service);
                // The drop count, if there is one, is the last entry. If it said 7 and is refused,
                // 7 goes back into dropped_, not 1.
                if (error != ERROR_SUCCESS) {
                    // The count itself comes again with the next one.
                    refused += dropped > 0 && i + 1 == lines.size() ? dropped : 1;
                }
                if (toStderr) {
                    std::fprintf(stderr, "%s: %s\n",
                                 line.source.empty()
                                     ? kvwin32::kManagerOwnSource
                                     : kvwin32::EscapeControlCharacters(line.source).c_str(),
                                 kvwin32::EscapeControlCharacters(line.text).c_str());
                }
            }
            lock.lock();
            // What the store refused (a user's share past the reserve) is counted as well.
            dropped_ += refused;
            // Raised only after the batch was tried, and for refused lines too, so Flush returns
            // even when the store turns entries down.
            written_ += counted;
            changed_.notify_all();
        }
    }

    std::mutex mutex_;
    std::condition_variable changed_;
    std::deque<Line> waiting_;
    std::map<std::string, Limit> limits_;
    uint64_t added_ = 0;
    uint64_t written_ = 0;
    uint64_t dropped_ = 0;
    bool started_ = false;
};

Logger& TheLogger() {
    static Logger* logger = new Logger;  // the thread outlives static destructors
    return *logger;
}

}  // namespace

void SetLogToStderr(bool enabled) {
    TheLogger().toStderr = enabled;
}

void LogEvent(WORD type, const std::string& text) {
    TheLogger().Add({type, text, 0, {}, 0, {}});
}

void LogEventAbout(WORD type, const std::string& service, const std::string& text) {
    TheLogger().Add({type, text, 0, service, 0, kvwin32::kManagerOwnSource});
}

void LogEventCharged(uid_t charge, WORD type, const std::string& text) {
    TheLogger().Add({type, text, 0, {}, charge, {}});
}

void LogServiceEvent(WORD type, DWORD eventId, const std::string& service,
                     const std::string& text) {
    TheLogger().Add({type, text, eventId, service, 0, {}});
}

void LogHostEvent(uid_t charge, WORD type, DWORD eventId, const std::string& service,
                  const std::string& text) {
    TheLogger().AddLimited({type, text, eventId, service, charge, {}});
}

// The service field stays empty, so the entry has no service data; the name appears only as its
// source.
void LogEntryCharged(uid_t charge, const std::string& source, WORD type, DWORD eventId,
                     const std::string& text) {
    TheLogger().Add({type, text, eventId, {}, charge, source});
}

void LogHostOutput(const std::string& service, uid_t uid, const std::string& line) {
    LogEntryCharged(uid, service, EVENTLOG_INFORMATION_TYPE, 0, line);
}

void FlushLog() {
    TheLogger().Flush();
}

}  // namespace kvscm
