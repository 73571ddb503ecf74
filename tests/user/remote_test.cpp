// Posts between two processes.
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include "win32/win32.h"

extern char** environ;

namespace {

// A running msgpeer with pipes to its standard input and output.
class Peer {
  public:
    explicit Peer(std::initializer_list<const char*> args) {
        int in[2], out[2];
        EXPECT_EQ(::pipe(in), 0);
        EXPECT_EQ(::pipe(out), 0);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, in[0], 0);
        posix_spawn_file_actions_adddup2(&actions, out[1], 1);
        posix_spawn_file_actions_addclose(&actions, in[1]);
        posix_spawn_file_actions_addclose(&actions, out[0]);
        std::vector<char*> argv{const_cast<char*>(MSGPEER_PATH)};
        for (const char* a : args) {
            argv.push_back(const_cast<char*>(a));
        }
        argv.push_back(nullptr);
        EXPECT_EQ(posix_spawn(&pid_, MSGPEER_PATH, &actions, nullptr, argv.data(), environ), 0);
        posix_spawn_file_actions_destroy(&actions);
        ::close(in[0]);
        ::close(out[1]);
        input_ = in[1];
        output_ = ::fdopen(out[0], "r");
        threadId_ = static_cast<DWORD>(std::stoul(ReadLine()));
    }
    ~Peer() {
        CloseInput();
        int status = 0;
        ::waitpid(pid_, &status, 0);
        std::fclose(output_);
    }
    DWORD ThreadId() const { return threadId_; }
    std::string ReadLine() {
        char line[128] = {};
        if (std::fgets(line, sizeof line, output_) == nullptr) {
            return "<eof>";
        }
        std::string s(line);
        if (!s.empty() && s.back() == '\n') {
            s.pop_back();
        }
        return s;
    }
    void CloseInput() {
        if (input_ >= 0) {
            ::close(input_);
            input_ = -1;
        }
    }

  private:
    pid_t pid_ = 0;
    int input_ = -1;
    FILE* output_ = nullptr;
    DWORD threadId_ = 0;
};

TEST(CrossProcess, PostsArriveInTheOrderTheyWereMade) {
    constexpr int kCount = 5000;
    Peer peer({"collect", "5000"});
    for (int i = 0; i < kCount; ++i) {
        ASSERT_TRUE(PostThreadMessageA(peer.ThreadId(), WM_USER + 1, static_cast<WPARAM>(i),
                                       static_cast<LPARAM>(i) * 3))
            << i << ": " << GetLastError();
    }
    EXPECT_EQ(peer.ReadLine(), "ok");
}

TEST(CrossProcess, OnlyApplicationMessagesMayCrossTheProcessBoundary) {
    Peer peer({"collect", "1"});
    for (UINT message : {static_cast<UINT>(WM_QUIT), static_cast<UINT>(WM_USER - 1),
                         static_cast<UINT>(0xC000), static_cast<UINT>(0xC123)}) {
        SetLastError(0);
        EXPECT_FALSE(PostThreadMessageA(peer.ThreadId(), message, 0, 0)) << message;
        EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ACCESS_DENIED)) << message;
    }
    // The edges of the accepted range pass; the peer sees only the first one it expects.
    EXPECT_TRUE(PostThreadMessageA(peer.ThreadId(), WM_USER + 1, 0, 0));
    EXPECT_TRUE(PostThreadMessageA(peer.ThreadId(), 0xBFFF, 0, 0));
    EXPECT_EQ(peer.ReadLine(), "ok");
}

TEST(CrossProcess, UnknownThreadsAndVanishedQueuesAreReported) {
    SetLastError(0);
    EXPECT_FALSE(PostThreadMessageA(0x7FFFFFF0, WM_USER + 1, 0, 0));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_THREAD_ID));
    DWORD gone;
    {
        Peer peer({"hold"});
        gone = peer.ThreadId();
        EXPECT_TRUE(PostThreadMessageA(gone, WM_USER + 1, 0, 0));
    }
    // The process has ended: its queue is gone.
    bool refused = false;
    for (int i = 0; i < 10 && !refused; ++i) {
        refused = !PostThreadMessageA(gone, WM_USER + 1, 0, 0);
    }
    EXPECT_TRUE(refused);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_THREAD_ID));
}

TEST(CrossProcess, AFullQueueIsReportedAtTheNextPost) {
    Peer peer({"hold"});
    int accepted = 0;
    while (accepted < 30000 && PostThreadMessageA(peer.ThreadId(), WM_USER + 1, 0, 0)) {
        ++accepted;
    }
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_NOT_ENOUGH_QUOTA));
    // Streamed posts learn of the full queue one post late, or a few when the listener
    // is behind; never before the quota is reached.
    EXPECT_GE(accepted, 10000);
    EXPECT_LT(accepted, 30000);
}

}  // namespace
