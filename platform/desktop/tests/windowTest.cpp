/*
 * Tests sending copy-data messages between windows: on one thread, across threads, and to
 * endpoints that are slow, gone or owned by another user. Most tests create a sending window, get
 * the target's registry entry and call sendCopyData(), then check whether the message was
 * delivered and what the handler answered. WindowThread runs a real window on its own loop, while
 * SilentWindow imitates one with a bare socket that can hold back its answers. The tests share the
 * temporary runtime folder and the current registry through the fixture. Those about other users
 * fork a child that gives up root and reports one letter through a pipe.
 */
#include "platform/desktop/window.h"
#include "platform/desktop/wire.h"
#include "platform/loop/loop.h"
#include "tests/support/tempFolder.h"

#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <future>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace velmo::desktop {
namespace {

using test_support::TempRuntimeFolder;

// The size counts the closing NUL, so "hello" makes 6 bytes. The data is a view of the string and
// not a copy: a temporary lasts until the end of the full expression, which covers the
// sendCopyData call it is passed to.
CopyData text(const std::string& s) { return CopyData{1, std::as_bytes(std::span(s.data(), s.size() + 1))}; }

// Drops the closing NUL again. Empty data is handled apart, as size() - 1 would wrap around to a
// huge length.
std::string textOf(const CopyData& m) {
  return std::string(reinterpret_cast<const char*>(m.data.data()), m.data.size() ? m.data.size() - 1 : 0);
}

// A window on a thread of its own that serves it from its loop.
class WindowThread {
public:
  // Returns only when the window exists and its entry is published, so a test can send to it at
  // once.
  explicit WindowThread(std::string title) {
    std::promise<WindowEntry> ready;
    auto f = ready.get_future();
    // Started in the constructor's body, when all members are initialised, including those
    // declared after thread_.
    thread_ = std::thread([this, title, &ready] {
      loop::Loop& l = loop::Loop::forThisThread();
      loop_ = &l;
      Window w("test", title);
      window_ = &w;
      // onMessage is looked up at each message, so a test can set it after construction. It has no
      // lock and must be set before the first message is sent. Without it the answer is 0.
      w.setCopyDataHandler(
          [this](WindowHandle from, const CopyData& m) -> int64_t { return onMessage ? onMessage(from, m) : 0; });
      ready.set_value(*w.registry().entry(w.handle()));
      l.run();
      window_ = nullptr;
      // The loop ends with the thread; quit() must have left it first.
      while (!quitReturned_) std::this_thread::yield();
    });
    entry = f.get();
  }
  // The order matters: quit() ends the loop, the flag then tells the thread that quit() no longer
  // touches it, and only then can join() return. Joining before the flag is set would wait
  // forever.
  ~WindowThread() {
    loop_->quit();
    quitReturned_ = true;
    thread_.join();
  }
  WindowEntry entry;
  std::function<int64_t(WindowHandle, const CopyData&)> onMessage;

private:
  std::thread thread_;
  std::atomic<bool> quitReturned_{false};
  loop::Loop* loop_ = nullptr;
  Window* window_ = nullptr;
};

class WindowTest : public ::testing::Test {
protected:
  // Comes before the registry so that the folder is in place when the registry is taken.
  TempRuntimeFolder rt;
  std::shared_ptr<WindowRegistry> reg = WindowRegistry::current();
};

TEST_F(WindowTest, AWindowOfTheSameThreadIsCalledDirectly) {
  // Both have the same title, so the message must reach b by its handle.
  Window a("test", "chan"), b("test", "chan");
  std::string got;
  WindowHandle from = 0;
  b.setCopyDataHandler([&](WindowHandle f, const CopyData& m) -> int64_t {
    got = textOf(m);
    from = f;
    return 7;
  });
  // No loop is run in this test: the handler has already been called when sendCopyData returns.
  auto r = sendCopyData(*reg, *reg->entry(b.handle()), a.handle(), text("hello"));
  EXPECT_TRUE(r.delivered);
  EXPECT_EQ(r.answer, 7);
  EXPECT_EQ(got, "hello");
  EXPECT_EQ(from, a.handle());
}

TEST_F(WindowTest, AWindowOfAnotherThreadAnswersOverItsEndpoint) {
  WindowThread peer("chan");
  peer.onMessage = [](WindowHandle, const CopyData& m) -> int64_t {
    // Mixes size and dwData so that a loss of either shows: "abc" with its NUL gives 4 * 10 + 1 =
    // 41, the big text 200001 * 10 + 1 = 2000011.
    return static_cast<int64_t>(m.data.size()) * 10 + static_cast<int64_t>(m.dwData);
  };
  Window self("test", "me");
  std::string big(200000, 'x');
  // The big text goes between two small ones, so bytes left over from it would spoil the third
  // answer.
  for (int i = 0; i < 3; ++i) {
    auto r = sendCopyData(*reg, peer.entry, self.handle(), text(i == 1 ? big : "abc"));
    EXPECT_TRUE(r.delivered);
    EXPECT_EQ(r.answer, static_cast<int64_t>((i == 1 ? big.size() : 3) + 1) * 10 + 1);
  }
}

TEST_F(WindowTest, TheSenderServesItsOwnWindowsWhileItWaits) {
  Window self("test", "me");
  std::string nested;
  self.setCopyDataHandler([&](WindowHandle, const CopyData& m) -> int64_t {
    nested = textOf(m);
    return 0;
  });
  auto selfEntry = *reg->entry(self.handle());
  WindowThread peer("chan");
  // Runs on the peer's thread while the test's thread waits in sendCopyData, and sends back to
  // that waiting thread. If the wait did not serve self, each side would wait for the other until
  // the time-out.
  peer.onMessage = [&](WindowHandle from, const CopyData&) -> int64_t {
    EXPECT_EQ(from, self.handle());
    auto r = sendCopyData(*WindowRegistry::current(), selfEntry, peer.entry.handle, text("ALIVE"));
    return r.delivered ? 1 : -1;
  };
  // A timer of the sender's loop must not run inside the wait.
  bool timerRan = false;
  loop::Loop::forThisThread().setTimer(1, [&] { timerRan = true; });
  // Gives the timer time to fall due before the send, so a wait that ran timers would set
  // timerRan.
  usleep(5000);
  auto r = sendCopyData(*reg, peer.entry, self.handle(), text("UALIVE"));
  EXPECT_TRUE(r.delivered);
  EXPECT_EQ(r.answer, 1);
  EXPECT_EQ(nested, "ALIVE");
  EXPECT_FALSE(timerRan);
}

TEST_F(WindowTest, AHandlerExceptionEndsAtTheDelivery) {
  WindowThread peer("chan");
  peer.onMessage = [](WindowHandle, const CopyData&) -> int64_t { throw std::runtime_error("boom"); };
  Window self("test", "me");
  // The second round shows that the peer still serves messages after its handler threw. The sender
  // sees a delivered message with answer 0.
  for (int i = 0; i < 2; ++i) {
    auto r = sendCopyData(*reg, peer.entry, self.handle(), text("x"));
    EXPECT_TRUE(r.delivered);
    EXPECT_EQ(r.answer, 0);
  }
}

TEST_F(WindowTest, AWindowDestroyedByItsOwnHandlerStillAnswers) {
  Window self("test", "me");
  // Called directly on this thread, then over the endpoint from another thread.
  auto local = std::make_unique<Window>("test", "chan");
  // The handler destroys the window that is calling it, and its return value must still reach the
  // sender.
  local->setCopyDataHandler([&](WindowHandle, const CopyData&) -> int64_t {
    local.reset();
    return 5;
  });
  // Copied beforehand, because local is null after the first message.
  auto localEntry = *reg->entry(local->handle());
  auto r = sendCopyData(*reg, localEntry, self.handle(), text("MSG_CLOSE"));
  EXPECT_TRUE(r.delivered);
  EXPECT_EQ(r.answer, 5);
  EXPECT_FALSE(reg->entry(localEntry.handle));
  EXPECT_FALSE(sendCopyData(*reg, localEntry, self.handle(), text("again")).delivered);

  std::promise<WindowEntry> ready;
  std::atomic<bool> closed{false};
  std::thread owner([&] {
    loop::Loop& l = loop::Loop::forThisThread();
    auto w = std::make_unique<Window>("test", "chan");
    w->setCopyDataHandler([&](WindowHandle, const CopyData&) -> int64_t {
      w.reset();
      closed = true;
      return 6;
    });
    ready.set_value(*w->registry().entry(w->handle()));
    // The loop stops as soon as the handler has set closed, so the answer must get out although
    // both the window and its loop are ending. The limit of 5000 keeps a lost message from hanging
    // the join.
    l.runUntil([&] { return closed.load(); }, 5000);
  });
  auto remote = ready.get_future().get();
  r = sendCopyData(*reg, remote, self.handle(), text("MSG_CLOSE"));
  owner.join();
  EXPECT_TRUE(r.delivered);
  EXPECT_EQ(r.answer, 6);
  EXPECT_FALSE(reg->entry(remote.handle));
}

TEST_F(WindowTest, AGoneEndpointIsNotDeliveredAndItsEntryIsRemoved) {
  Window self("test", "me");
  WindowEntry ghost;
  {
    // The end of this scope destroys the peer and its endpoint; the copied entry is all that is
    // left.
    WindowThread peer("chan");
    ghost = peer.entry;
  }
  // The entry written back stands for a process killed before it could remove it.
  reg->publish(ghost);
  auto r = sendCopyData(*reg, ghost, self.handle(), text("x"));
  EXPECT_FALSE(r.delivered);
  // The entry names this process, which is still running, so a check for ended owners would keep
  // it. The failed send has to remove it.
  EXPECT_FALSE(reg->entry(ghost.handle));
}

TEST_F(WindowTest, APooledConnectionClosedByItsPeerIsReplaced) {
  Window self("test", "me");
  auto peer = std::make_unique<WindowThread>("chan");
  ASSERT_TRUE(sendCopyData(*reg, peer->entry, self.handle(), text("x")).delivered);
  // Joins the first peer's thread, so its side of the connection is closed before a window of the
  // same title takes its place.
  peer.reset();
  peer = std::make_unique<WindowThread>("chan");
  EXPECT_TRUE(sendCopyData(*reg, peer->entry, self.handle(), text("x")).delivered);
}

TEST_F(WindowTest, ANotAnsweringWindowTimesOut) {
  ::setenv("VELMO_SEND_TIMEOUT_MS", "200", 1);
  EXPECT_EQ(sendTimeoutMs(), 200u);
  // Declared before the peer, whose thread reads it, so it is destroyed after that thread has been
  // joined.
  std::atomic<bool> release{false};
  WindowThread peer("chan");
  peer.onMessage = [&](WindowHandle, const CopyData&) -> int64_t {
    // Holds the answer back for up to 500 * 10 ms = 5 s, well past the 3000 ms allowed below.
    // Setting release ends it early, so the peer's destructor does not wait out the rest.
    for (int i = 0; i < 500 && !release; ++i) usleep(10000);
    return 1;
  };
  Window self("test", "me");
  auto start = std::chrono::steady_clock::now();
  auto r = sendCopyData(*reg, peer.entry, self.handle(), text("x"));
  auto took = std::chrono::steady_clock::now() - start;
  release = true;
  EXPECT_FALSE(r.delivered);
  // Slightly under the 200 ms set above, to leave room for timer rounding.
  EXPECT_GE(took, std::chrono::milliseconds(190));
  EXPECT_LT(took, std::chrono::milliseconds(3000));
  ::unsetenv("VELMO_SEND_TIMEOUT_MS");
}

// A window whose endpoint takes connections (the system does) but that answers nothing until
// told to; then a thread of its own answers every request with 7.
class SilentWindow {
public:
  // Does by hand what a window needs to be found: an entry, a listening socket at its endpoint
  // path, and last the publishing, so that whoever finds the entry can already connect.
  SilentWindow(WindowRegistry& reg, std::string title) : reg_(reg) {
    entry.handle = WindowRegistry::newHandle();
    entry.pid = ::getpid();
    entry.ownerStart = processStartTime(entry.pid);
    entry.className = "test";
    entry.title = std::move(title);
    listenFd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    const std::string path = reg.endpointPath(entry.handle).string();
    // Copies the closing NUL too; the whole must fit into sun_path, 108 bytes on Linux.
    std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
    EXPECT_EQ(::bind(listenFd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    // The kernel completes connections up to this backlog without an accept, so a sender can
    // connect and write while nobody answers.
    EXPECT_EQ(::listen(listenFd_, 16), 0);
    reg.publish(entry);
  }
  // The thread is stopped and joined before the socket it polls is closed. It is not joinable when
  // startAnswering() was never called.
  ~SilentWindow() {
    stop_ = true;
    if (answerer_.joinable()) answerer_.join();
    ::close(listenFd_);
    reg_.remove(entry.handle);
  }
  void startAnswering() {
    answerer_ = std::thread([this] {
      // Element 0 is the listening socket, the rest are accepted connections.
      std::vector<pollfd> fds{{listenFd_, POLLIN, 0}};
      while (!stop_) {
        // Waits 20 ms at most, so stop_ is noticed soon even when nothing arrives.
        if (::poll(fds.data(), fds.size(), 20) <= 0) continue;
        // Runs backwards so that erasing a connection does not shift those still to be visited.
        // The listening socket comes last, and a connection added there is polled in the next
        // round.
        for (size_t i = fds.size(); i-- > 0;) {
          if (!fds[i].revents) continue;
          if (i == 0) {
            fds.push_back({::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC), POLLIN, 0});
          } else if (answerOne(fds[i].fd)) {
            ++answered_;
          } else {
            ::close(fds[i].fd);
            fds.erase(fds.begin() + i);
          }
        }
      }
      // Starts at 1, as the destructor closes the listening socket.
      for (size_t i = 1; i < fds.size(); ++i) ::close(fds[i].fd);
    });
  }
  int answered() const { return answered_; }
  WindowEntry entry;

private:
  static bool answerOne(int fd) {
    std::array<std::byte, wire::requestHeaderSize> header{};
    // MSG_WAITALL waits for the whole header; a shorter result means that the sender closed or
    // failed, and the caller then drops the connection.
    if (::recv(fd, header.data(), header.size(), MSG_WAITALL) != ssize_t(header.size())) return false;
    auto req = wire::decodeRequest(header);
    if (!req) return false;
    std::vector<std::byte> data(req->cbData);
    if (req->cbData && ::recv(fd, data.data(), data.size(), MSG_WAITALL) != ssize_t(data.size())) return false;
    auto reply = wire::encode(wire::Reply{wire::Status::handled, 7});
    // With MSG_NOSIGNAL a sender that has gone gives an error here, not a SIGPIPE that would end
    // the test process.
    return ::send(fd, reply.data(), reply.size(), MSG_NOSIGNAL) == ssize_t(reply.size());
  }
  WindowRegistry& reg_;
  int listenFd_ = -1;
  std::atomic<bool> stop_{false};
  std::atomic<int> answered_{0};
  std::thread answerer_;
};

// Texts go to every window of the title, as the channel sends them: a silent window costs the
// time-out once, not once a text, and the others are served meanwhile.
TEST_F(WindowTest, ASilentWindowIsNotWaitedOnAgainUntilItAnswers) {
  struct Case {
    const char* what;
    bool answersLater;
  };
  const Case cases[] = {{"never answers", false}, {"answers late", true}};
  ::setenv("VELMO_SEND_TIMEOUT_MS", "400", 1);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Window self("test", "me");
    WindowThread parent("chan");
    std::atomic<int> parentGot{0};
    // Counted on the parent's thread and read on this one, hence atomic.
    parent.onMessage = [&](WindowHandle, const CopyData&) -> int64_t { return ++parentGot; };
    SilentWindow silent(*reg, "chan");
    int silentGot = 0;
    std::vector<std::chrono::milliseconds> took;
    for (int text = 0; text < 6; ++text) {
      const auto start = std::chrono::steady_clock::now();
      for (const auto& w : reg->findAll(nullptr, "chan")) {
        // The literal's two bytes are "x" and its NUL.
        const auto r = sendCopyData(*reg, w, self.handle(), CopyData{1, std::as_bytes(std::span("x", 2))});
        if (w.handle == silent.entry.handle && r.delivered) {
          EXPECT_EQ(r.answer, 7);
          ++silentGot;
        }
      }
      took.push_back(std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start));
      if (text == 2 && c.answersLater) {
        // It answers the text it kept, and then every new one.
        silent.startAnswering();
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        while (silent.answered() == 0 && std::chrono::steady_clock::now() < end)
          std::this_thread::sleep_for(std::chrono::milliseconds(2));
        // Exactly one: the first text went out and timed out, the next two were not sent to the
        // silent window. The late answer travels over the first connection, so the sender must
        // have kept that open.
        ASSERT_EQ(silent.answered(), 1);
      }
    }
    EXPECT_EQ(parentGot, 6);
    EXPECT_GE(took[0], std::chrono::milliseconds(390));  // the first text waits out the time-out
    // Less than the 400 ms time-out, so no later text waited for the silent window again.
    for (size_t i = 1; i < took.size(); ++i) EXPECT_LT(took[i], std::chrono::milliseconds(300)) << "text " << i;
    // Once its late answer is in, it is sent to again.
    EXPECT_EQ(silentGot, c.answersLater ? 3 : 0);
  }
  ::unsetenv("VELMO_SEND_TIMEOUT_MS");
}

TEST(SendTimeout, DefaultsToTenSecondsAndIgnoresBadValues) {
  // "12x" is refused as a whole and not read as 12, and 0 does not mean an immediate time-out.
  for (const char* v : {"", "abc", "0", "12x"}) {
    ::setenv("VELMO_SEND_TIMEOUT_MS", v, 1);
    EXPECT_EQ(sendTimeoutMs(), 10000u) << v;
  }
  ::unsetenv("VELMO_SEND_TIMEOUT_MS");
  EXPECT_EQ(sendTimeoutMs(), 10000u);
}

TEST_F(WindowTest, RefusesAPeerOfAnotherUser) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to run a child as another user";
  Window self("test", "me");
  bool called = false;
  self.setCopyDataHandler([&](WindowHandle, const CopyData&) -> int64_t {
    called = true;
    return 1;
  });
  // The folder keeps other users out; the endpoint is opened for them here, and handed over, so that
  // only the peer check stands between them and the window.
  auto path = reg->endpointPath(self.handle());
  // On Linux, connecting to a socket file needs write permission on it.
  ASSERT_EQ(::chmod(path.c_str(), 0777), 0);
  // O_PATH refers to the socket file without connecting. The child inherits the descriptor and
  // connects through /proc/self/fd, so it needs no access to the private folder.
  int pathFd = ::open(path.c_str(), O_PATH | O_CLOEXEC);
  ASSERT_GE(pathFd, 0);
  int result[2];
  ASSERT_EQ(::pipe2(result, O_CLOEXEC), 0);
  pid_t child = ::fork();
  if (child == 0) {
    char code = 'x';
    // The group goes first: once the uid is given up, the process may no longer change its gid.
    if (::setresgid(65534, 65534, 65534) == 0 && ::setresuid(65534, 65534, 65534) == 0) {
      sockaddr_un addr{};
      addr.sun_family = AF_UNIX;
      std::snprintf(addr.sun_path, sizeof addr.sun_path, "/proc/self/fd/%d", pathFd);
      int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
      if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        code = 'c';
      } else {
        // The closing 2 is the size of the text sent next, "x" with its NUL, so the request is
        // well formed and can be refused only for its sender.
        wire::Request req{WM_COPYDATA, self.handle(), 0, 1, 2};
        auto h = wire::encode(req);
        ssize_t ignored = ::send(fd, h.data(), h.size(), MSG_NOSIGNAL);
        ignored += ::send(fd, "x", 2, MSG_NOSIGNAL);
        (void)ignored;
        std::byte reply[wire::replySize];
        // Closed without an answer: refused.
        code = ::recv(fd, reply, sizeof reply, MSG_WAITALL) <= 0 ? 'r' : 'a';
      }
    }
    ssize_t ignored = ::write(result[1], &code, 1);
    (void)ignored;
    ::_exit(0);
  }
  ::close(result[1]);
  ::close(pathFd);
  char code = 0;
  // The child's connection is served by this thread's loop.
  loop::Loop& l = loop::Loop::forThisThread();
  auto w = l.watch(result[0], loop::readable, [&](uint32_t) {
    // A failed read becomes '?', which ends the wait below and fails the final check.
    if (::read(result[0], &code, 1) != 1) code = '?';
  });
  l.runUntil([&] { return code != 0; }, 5000);
  // Unwatched before the descriptor is closed, so the loop does not keep polling a closed or
  // reused number.
  l.unwatch(w);
  ::close(result[0]);
  ::waitpid(child, nullptr, 0);
  EXPECT_EQ(code, 'r') << "c: could not connect, a: answered, x: could not drop to uid 65534";
  EXPECT_FALSE(called);
}

TEST_F(WindowTest, DoesNotSendToAnEndpointOfAnotherUser) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to run a child as another user";
  Window self("test", "me");
  // The other user's endpoint lives in a folder it can write; an entry of ours points at it.
  test_support::TempFolder other("velmo-other");
  // Lets uid 65534 create its socket in this folder.
  ASSERT_EQ(::chmod(other.path().c_str(), 0777), 0);
  std::string socketPath = other.file("s");
  // The first pipe tells the parent that the child is listening, the second brings the child's
  // verdict.
  int ready[2], verdict[2];
  ASSERT_EQ(::pipe2(ready, O_CLOEXEC), 0);
  ASSERT_EQ(::pipe2(verdict, O_CLOEXEC), 0);
  pid_t child = ::fork();
  if (child == 0) {
    char code = 'x';
    if (::setresgid(65534, 65534, 65534) == 0 && ::setresuid(65534, 65534, 65534) == 0) {
      int l = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
      sockaddr_un addr{};
      addr.sun_family = AF_UNIX;
      std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", socketPath.c_str());
      if (::bind(l, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 && ::listen(l, 4) == 0) {
        ssize_t ignored = ::write(ready[1], "r", 1);
        (void)ignored;
        // Returns only once the sender has connected, so an 'e' means it connected, saw who was
        // there and left.
        int c = ::accept(l, nullptr, nullptr);
        char buf[64];
        // Nothing may reach it: the sender leaves without a byte.
        code = c >= 0 && ::recv(c, buf, sizeof buf, 0) == 0 ? 'e' : 'd';
      }
    }
    ssize_t ignored = ::write(verdict[1], &code, 1);
    (void)ignored;
    ::_exit(0);
  }
  ::close(ready[1]);
  ::close(verdict[1]);
  char r = 0;
  // The parent has closed its own write end, so if the child ends without listening this read
  // returns 0 and the test fails rather than hangs.
  ASSERT_EQ(::read(ready[0], &r, 1), 1);
  WindowEntry foreign;
  foreign.handle = WindowRegistry::newHandle();
  // The child's real pid and start time make the entry look sound, with a living owner, so the
  // send is not stopped by a stale entry.
  foreign.pid = child;
  foreign.ownerStart = processStartTime(child);
  foreign.className = "test";
  foreign.title = "chan";
  // Placed before the entry is published: the endpoint path of the new handle now leads to the
  // other user's socket.
  ASSERT_EQ(::symlink(socketPath.c_str(), reg->endpointPath(foreign.handle).c_str()), 0);
  reg->publish(foreign);
  auto result = sendCopyData(*reg, foreign, self.handle(), text("secret"));
  EXPECT_FALSE(result.delivered);
  char code = 0;
  EXPECT_EQ(::read(verdict[0], &code, 1), 1);
  EXPECT_EQ(code, 'e') << "d: data reached the other user, x: could not drop to uid 65534";
  ::close(ready[0]);
  ::close(verdict[0]);
  ::waitpid(child, nullptr, 0);
}

}  // namespace
}  // namespace velmo::desktop
