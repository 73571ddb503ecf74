#include "services/Log.h"

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <map>
#include <mutex>
#include <thread>

namespace kvscm {

namespace {

// Lines past this many waiting are counted, not kept: a flood cannot grow the manager.
constexpr size_t kMaxWaiting = 4096;

class Logger {
  public:
    struct Line {
        WORD type;
        std::string text;
        DWORD eventId = 0;
        std::string service;  // the entry's data: the service it is about
        std::string source;   // a service's own output; otherwise the manager's sources
        uid_t uid = 0;        // whose doing the entry is: the manager, or a host's account
    };
    void Add(Line line) {
        std::lock_guard lock(mutex_);
        if (!started_) {
            started_ = true;
            std::thread(&Logger::Run, this).detach();
        }
        if (waiting_.size() >= kMaxWaiting) {
            ++dropped_;
            return;
        }
        waiting_.push_back(std::move(line));
        ++added_;
        changed_.notify_all();
    }
    void Flush() {
        std::unique_lock lock(mutex_);
        const uint64_t target = added_;
        changed_.wait(lock, [&] { return written_ >= target; });
    }
    std::atomic<bool> toStderr{false};

  private:
    void Run() {
        const HANDLE source = RegisterEventSourceA(nullptr, "kvetto-scm");
        const HANDLE serviceSource = RegisterEventSourceA(nullptr, kServiceEventSource);
        std::unique_lock lock(mutex_);
        for (;;) {
            changed_.wait(lock, [&] { return !waiting_.empty() || dropped_ > 0; });
            std::deque<Line> lines;
            lines.swap(waiting_);
            const uint64_t dropped = dropped_;
            dropped_ = 0;
            lock.unlock();
            if (dropped > 0) {
                lines.push_back({EVENTLOG_WARNING_TYPE,
                                 std::to_string(dropped) + " log lines were dropped",
                                 0,
                                 {},
                                 {},
                                 0});
            }
            for (const Line& line : lines) {
                const HANDLE to = !line.source.empty()   ? HostSource(line.source)
                                  : line.service.empty() ? source
                                                         : serviceSource;
                if (to != nullptr) {
                    LPCSTR strings[] = {line.text.c_str()};
                    ReportEventA(
                        to, line.type, 0, line.eventId, nullptr, 1,
                        static_cast<DWORD>(line.service.size()), strings,
                        line.service.empty() ? nullptr : const_cast<char*>(line.service.data()));
                }
                if (toStderr) {
                    std::fprintf(stderr, "%s: %s\n",
                                 line.source.empty() ? "kvetto-scm" : line.source.c_str(),
                                 line.text.c_str());
                }
            }
            lock.lock();
            written_ += lines.size() - (dropped > 0 ? 1 : 0);
            changed_.notify_all();
        }
    }

    // The sources of the services' own output, registered once each (by the log's thread).
    HANDLE HostSource(const std::string& name) {
        HANDLE& handle = hostSources_[name];
        if (handle == nullptr) {
            handle = RegisterEventSourceA(nullptr, name.c_str());
        }
        return handle;
    }

    std::map<std::string, HANDLE> hostSources_;
    std::mutex mutex_;
    std::condition_variable changed_;
    std::deque<Line> waiting_;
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
    TheLogger().Add({type, text, 0, {}, {}, 0});
}

void LogServiceEvent(WORD type, DWORD eventId, const std::string& service,
                     const std::string& text) {
    TheLogger().Add({type, text, eventId, service, {}, 0});
}

void LogHostOutput(const std::string& service, uid_t uid, const std::string& line) {
    TheLogger().Add({EVENTLOG_INFORMATION_TYPE, line, 0, service, service, uid});
}

void FlushLog() {
    TheLogger().Flush();
}

}  // namespace kvscm
