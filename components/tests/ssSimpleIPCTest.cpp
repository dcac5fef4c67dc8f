#include "components/ssSimpleIPC.h"
#include "platform/desktop/windowRegistry.h"
#include "platform/loop/loop.h"
#include "tests/support/tempFolder.h"

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <functional>
#include <optional>
#include <spawn.h>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

extern char** environ;

namespace velmo::components {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Runs the loop of this thread (so its channel windows are served) until done() or the deadline.
bool serveUntil(const std::function<bool()>& done, std::chrono::milliseconds limit = 5000ms) {
  // The limit is cut to 32 bits for runUntil. The result tells whether done() held; waitFor
  // ignores it and looks at its own found value.
  return loop::Loop::forThisThread().runUntil(done, static_cast<uint32_t>(limit.count()));
}

// A helper process on a channel, driven through its stdin and stdout.
class Peer {
public:
  // The helper built beside the tests.
  static std::string helper() { return (fs::read_symlink("/proc/self/exe").parent_path() / "ssipc_peer").string(); }

  // Starts the program with pipes as its stdin and stdout. The vectors and the program name are
  // taken by value because argv needs writable characters that live until the spawn.
  explicit Peer(std::vector<std::string> args, std::vector<int> keepFds = {}, std::string program = helper()) {
    int in[2], out[2];
    // Close-on-exec keeps the parent's pipe ends out of this child and later ones. A child holding
    // a copy of its own stdin's write end would never see end of file there. The copies made on 0
    // and 1 do not carry the flag.
    EXPECT_EQ(::pipe2(in, O_CLOEXEC), 0);
    EXPECT_EQ(::pipe2(out, O_CLOEXEC), 0);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, in[0], 0);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    for (int fd : keepFds) posix_spawn_file_actions_adddup2(&fa, fd, fd);  // clears close-on-exec
    std::vector<char*> argv{program.data()};
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    // posix_spawnp looks up a bare name such as "python3" in PATH and uses a name with a slash,
    // such as the helper's, as a path.
    EXPECT_EQ(::posix_spawnp(&pid_, program.c_str(), &fa, nullptr, argv.data(), environ), 0);
    posix_spawn_file_actions_destroy(&fa);
    ::close(in[0]);
    ::close(out[1]);
    toPeer_ = in[1];
    fromPeer_ = out[0];
    ::fcntl(fromPeer_, F_SETFL, O_NONBLOCK);
    // The callback holds this, so a Peer must stay at its address while watched. The descriptor
    // has to be non-blocking, because pull() reads until nothing is left and would otherwise stop
    // the loop.
    watch_ = loop::Loop::forThisThread().watch(fromPeer_, loop::readable, [this](uint32_t) { pull(); });
  }
  ~Peer() {
    // The watch goes before the descriptor is closed, so that the loop never watches a closed or
    // reused number.
    loop::Loop::forThisThread().unwatch(watch_);
    ::close(toPeer_);
    ::close(fromPeer_);
    kill();
  }
  // SIGKILL also ends a helper that hangs. waitpid returns only once the process is gone and
  // leaves no zombie; the -1 then makes the destructor's call after an explicit kill() do nothing.
  void kill() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
      pid_ = -1;
    }
  }
  void send(const std::string& command) {
    std::string line = command + "\n";
    // A command is one line, and a short write counts as a failure instead of being continued.
    ASSERT_EQ(::write(toPeer_, line.data(), line.size()), static_cast<ssize_t>(line.size()));
  }
  // The next line of output that starts with prefix (lines before it are kept in seen()).
  std::optional<std::string> waitFor(const std::string& prefix, std::chrono::milliseconds limit = 5000ms) {
    std::optional<std::string> found;
    serveUntil(
        [&] {
          // Once a line is found, a further call of the predicate must not take a second one.
          // next_ moves past the match, so lines skipped before it are not looked at by later
          // waits either. An empty prefix matches the next line, whatever it says.
          if (found) return true;
          for (size_t i = next_; i < lines_.size(); ++i)
            if (lines_[i].rfind(prefix, 0) == 0) {
              found = lines_[i];
              next_ = i + 1;
              return true;
            }
          return false;
        },
        limit);
    return found;
  }
  const std::vector<std::string>& seen() const { return lines_; }
  // The texts it reported so far.
  std::vector<std::string> got() {
    std::vector<std::string> out;
    // The text starts after the four characters of "GOT ", so a line with nothing behind them
    // yields an empty text.
    for (auto& l : lines_)
      if (l.rfind("GOT ", 0) == 0) out.push_back(l.substr(4));
    return out;
  }
  pid_t pid() const { return pid_; }

private:
  void pull() {
    char buf[4096];
    ssize_t n;
    while ((n = ::read(fromPeer_, buf, sizeof buf)) > 0) partial_.append(buf, n);
    for (size_t nl; (nl = partial_.find('\n')) != std::string::npos;) {
      lines_.push_back(partial_.substr(0, nl));
      partial_.erase(0, nl + 1);
    }
  }
  pid_t pid_ = -1;
  int toPeer_ = -1, fromPeer_ = -1;
  loop::WatchId watch_ = 0;
  std::string partial_;
  std::vector<std::string> lines_;
  // Index in lines_ of the first line that waitFor has not passed yet.
  size_t next_ = 0;
};

class ChannelTest : public ::testing::Test {
public:
  void SetUp() override {
    ASSERT_FALSE(runtime_.path().empty());
    ::unsetenv("VELMO_SEND_TIMEOUT_MS");
  }
  // A component of this program that records its texts.
  std::unique_ptr<TssSimpleIPC> join(const std::string& name, std::vector<std::string>* texts) {
    auto ipc = std::make_unique<TssSimpleIPC>();
    ipc->setIPCName(name);
    ipc->OnTextMsgRecieved = [texts](TssSimpleIPC&, std::string t) { texts->push_back(std::move(t)); };
    return ipc;
  }
  std::unique_ptr<Peer> peer(std::vector<std::string> args, std::vector<int> keep = {}) {
    auto p = std::make_unique<Peer>(std::move(args), std::move(keep));
    EXPECT_TRUE(p->waitFor("READY"));
    return p;
  }
  test_support::TempRuntimeFolder runtime_{"velmo-ipc"};
};

// run gets the fixture as an argument, which is why join, peer and root_ are public.
struct ChannelCase {
  const char* name;
  std::function<void(ChannelTest&)> run;
};

class ChannelCases : public ChannelTest, public ::testing::WithParamInterface<ChannelCase> {};

void PrintTo(const ChannelCase& c, std::ostream* os) { *os << c.name; }

TEST_P(ChannelCases, Holds) { GetParam().run(*this); }

const ChannelCase cases[] = {
    {"OnlyTheSender",
     [](ChannelTest& t) {
       std::vector<std::string> texts;
       auto ipc = t.join("chan", &texts);
       // A sender does not get its own text, and with nobody else on the channel SendText returns
       // false.
       EXPECT_FALSE(ipc->SendText("hello"));
       EXPECT_TRUE(texts.empty());
     }},
    {"TwoInstancesInOneProgram",
     [](ChannelTest& t) {
       // Both on the default name, as the viewer's ssIPC and an ipcparent without field 12.
       std::vector<std::string> a, b;
       auto first = t.join(TssSimpleIPC::defaultIPCName, &a);
       auto second = t.join(TssSimpleIPC::defaultIPCName, &b);
       EXPECT_TRUE(first->SendText("from first"));
       // Handled before SendText returned.
       EXPECT_EQ(b, std::vector<std::string>{"from first"});
       EXPECT_TRUE(second->SendText("from second"));
       EXPECT_EQ(a, std::vector<std::string>{"from second"});
       EXPECT_EQ(b.size(), 1u);
     }},
    {"AThrowingHandlerInTheSameProgram",
     [](ChannelTest& t) {
       std::vector<std::string> a, b;
       auto first = t.join("chan", &a);
       auto second = t.join("chan", &b);
       // The exception must not come out of the sender's SendText. The text still counts as
       // delivered, because the handler was reached and did not call AnswerNotDone.
       second->OnTextMsgRecieved = [](TssSimpleIPC&, std::string) { throw std::runtime_error("handler failed"); };
       bool sent = false;
       EXPECT_NO_THROW(sent = first->SendText("x"));
       EXPECT_TRUE(sent);
     }},
    {"ATextAnsweredNotDoneIsNotCounted",
     [](ChannelTest& t) {
       std::vector<std::string> a, b;
       auto first = t.join("chan", &a);
       auto second = t.join("chan", &b);
       bool pongTaken = false;
       // With "nested", this handler refuses the text and then sends "back"; the first component
       // answers that with "pong", which arrives here while the outer call is still running.
       // "pong" is not refused, so pongTaken becomes true, yet the outer send still returns false.
       second->OnTextMsgRecieved = [&](TssSimpleIPC& self, std::string text) {
         b.push_back(text);
         if (text != "pong") self.AnswerNotDone();
         if (text == "nested") self.SendText("back");
       };
       first->OnTextMsgRecieved = [&](TssSimpleIPC& self, std::string text) {
         a.push_back(text);
         if (text == "back") pongTaken = self.SendText("pong");
       };
       EXPECT_FALSE(first->SendText("x"));
       EXPECT_EQ(b, std::vector<std::string>{"x"});
       // A text that reaches the same component inside its handler answers for itself and
       // leaves the outer answer as it was.
       EXPECT_FALSE(first->SendText("nested"));
       EXPECT_TRUE(pongTaken);
       EXPECT_EQ(b, (std::vector<std::string>{"x", "nested", "pong"}));
       // Across processes the answer comes back the same way; one window that acted is enough.
       auto refusing = t.peer({"--name", "chan", "--not-done"});
       // Without this the second component would also get "y". The refusing peer has to be the
       // sole receiver for the false result to be its answer.
       second.reset();
       EXPECT_FALSE(first->SendText("y"));
       EXPECT_TRUE(refusing->waitFor("GOT "));
       auto taking = t.peer({"--name", "chan"});
       EXPECT_TRUE(first->SendText("z"));
     }},
    {"APeerGetsTheTextAndEmptyTexts",
     [](ChannelTest& t) {
       std::vector<std::string> texts;
       auto ipc = t.join("chan", &texts);
       auto p = t.peer({"--name", "chan"});
       EXPECT_TRUE(ipc->SendText("CONNECTED,1,2"));
       EXPECT_TRUE(ipc->SendText(""));
       EXPECT_TRUE(p->waitFor("GOT "));
       EXPECT_TRUE(p->waitFor("GOT"));
       EXPECT_EQ(p->got(), (std::vector<std::string>{"CONNECTED,1,2", ""}));
       p->send("SEND back");
       // The wait also serves this thread's channel window, so "back" is handled here before the
       // peer reports its send.
       EXPECT_EQ(p->waitFor("SENT"), "SENT 1");
       EXPECT_EQ(texts, std::vector<std::string>{"back"});
     }},
    {"ANameInOtherCaseIsTheSameChannel",
     [](ChannelTest& t) {
       std::vector<std::string> texts;
       auto ipc = t.join("other", &texts);
       auto p = t.peer({"--name", "abc"});
       // The peer is on "abc" while this component is still on "other", so "lost" reaches nobody
       // and got() later holds "found" alone.
       EXPECT_FALSE(ipc->SendText("lost"));
       ipc->setIPCName("ABC");
       EXPECT_EQ(ipc->IPCName(), "ABC");
       EXPECT_TRUE(ipc->SendText("found"));
       EXPECT_TRUE(p->waitFor("GOT "));
       EXPECT_EQ(p->got(), std::vector<std::string>{"found"});
     }},
    {"AnAnswerFromInsideTheHandlerArrivesNested",
     [](ChannelTest& t) {
       std::vector<std::string> texts;
       auto ipc = t.join("guid", &texts);
       auto p = t.peer({"--name", "guid", "--answer", "UALIVE=ALIVE"});
       EXPECT_TRUE(ipc->SendText("UALIVE"));
       // Handled inside our own send, before it returned.
       EXPECT_EQ(texts, std::vector<std::string>{"ALIVE"});
       // The peer's own send from inside its handler was counted too, although this side was still
       // waiting in SendText at that moment.
       EXPECT_EQ(p->waitFor("ANSWERED"), "ANSWERED 1");
     }},
    {"TwoPeersSendingToEachOtherAtOnce",
     [](ChannelTest& t) {
       std::vector<std::string> texts;
       auto ipc = t.join("both", &texts);
       auto p = t.peer({"--name", "both"});
       const int n = 300;
       p->send("SENDN " + std::to_string(n) + " from peer");
       int ok = 0;
       // Both sides send while the other is sending, so each must take incoming texts during its
       // own wait or the two would block each other. Each true result adds 1 to ok, so one lost
       // answer would show as 299.
       for (int i = 0; i < n; ++i) ok += ipc->SendText("from us");
       EXPECT_EQ(ok, n);
       // Serves whatever the peer still has to send after our 300 texts are through; the count of
       // texts is complete only then.
       EXPECT_EQ(p->waitFor("SENTN"), "SENTN " + std::to_string(n));
       EXPECT_EQ(texts.size(), static_cast<size_t>(n));
       EXPECT_EQ(p->got().size(), static_cast<size_t>(n));
     }},
    {"AKilledPeerIsNotCountedAndItsEntryGoes",
     [](ChannelTest& t) {
       std::vector<std::string> texts;
       auto ipc = t.join("chan", &texts);
       auto p = t.peer({"--name", "chan"});
       EXPECT_TRUE(ipc->SendText("first"));
       // kill() returns after the process has been reaped, so the next send meets a dead peer and
       // not a dying one.
       p->kill();
       EXPECT_FALSE(ipc->SendText("second"));
       auto reg = desktop::WindowRegistry::current();
       // The one entry left is the sender's own window.
       EXPECT_EQ(reg->findAll(nullptr, "chan", false).size(), 1u);
     }},
    {"AHungPeerTimesOut",
     [](ChannelTest& t) {
       ::setenv("VELMO_SEND_TIMEOUT_MS", "300", 1);
       std::vector<std::string> texts;
       auto ipc = t.join("chan", &texts);
       auto hung = t.peer({"--name", "chan", "--hang"});
       auto start = std::chrono::steady_clock::now();
       EXPECT_FALSE(ipc->SendText("anyone?"));
       auto took = std::chrono::steady_clock::now() - start;
       // The send has to wait for the 300 ms set above, with 10 ms of slack. The upper bound is
       // wide enough for a slow machine.
       EXPECT_GE(took, 290ms);
       EXPECT_LT(took, 3000ms);
       // A live peer on the same channel still counts.
       auto live = t.peer({"--name", "chan"});
       EXPECT_TRUE(ipc->SendText("anyone?"));
     }},
    {"AThrowingHandlerEndsAtTheDelivery",
     [](ChannelTest& t) {
       std::vector<std::string> texts;
       auto ipc = t.join("chan", &texts);
       auto p = t.peer({"--name", "chan", "--throw"});
       EXPECT_TRUE(ipc->SendText("one"));
       // A second success shows that the peer survived its handler's first exception; the SEND
       // after it shows that it can still send as well.
       EXPECT_TRUE(ipc->SendText("two"));
       p->send("SEND alive");
       EXPECT_EQ(p->waitFor("SENT"), "SENT 1");
     }},
    {"APeerOfAnotherUserIsRefused",
     [](ChannelTest& t) {
       // The skip and the ASSERT macros return from this lambda only. That ends the case, because
       // the test body does nothing after run.
       if (::geteuid() != 0) GTEST_SKIP() << "needs root to start a peer as another user";
       std::vector<std::string> texts;
       auto ipc = t.join("chan", &texts);
       // Its own runtime folder would be another; so that the peer check alone stands in its way, the
       // endpoint is opened for it and handed over.
       auto path = desktop::WindowRegistry::current()->endpointPath(ipc->windowHandle());
       ASSERT_EQ(::chmod(path.c_str(), 0777), 0);
       // O_PATH gives a descriptor that names the endpoint without opening it for reading or
       // writing. It is passed to the child under the same number, and the argument joins that
       // number and the window handle with a colon.
       int fd = ::open(path.c_str(), O_PATH | O_CLOEXEC);
       ASSERT_GE(fd, 0);
       Peer intruder({"--intrude", std::to_string(fd) + ":" + std::to_string(ipc->windowHandle())}, {fd});
       ::close(fd);
       // The empty prefix takes the first line of any kind, so an unexpected verdict shows up in
       // the comparison instead of as a timeout.
       auto verdict = intruder.waitFor("");
       EXPECT_EQ(verdict, "REFUSED");
       EXPECT_TRUE(texts.empty());
     }},
    {"RecordsAsTheyComeOffTheWire",
     [](ChannelTest& t) {
       std::vector<std::string> texts;
       std::vector<std::vector<uint8_t>> bins;
       auto ipc = t.join("chan", &texts);
       ipc->OnBinMsgRecieved = [&](TssSimpleIPC&, const void* data, int32_t size) {
         auto* b = static_cast<const uint8_t*>(data);
         bins.emplace_back(b, b + size);
       };
       auto path = desktop::WindowRegistry::current()->endpointPath(ipc->windowHandle());
       std::string script = std::string(VELMO_TEST_SOURCE_DIR) + "/tests/support/ssipcRaw.py";
       Peer raw({script, path.string(), std::to_string(ipc->windowHandle())}, {}, "python3");
       std::vector<std::string> replies;
       // Six replies and the closing line are expected. The loop stops at the first missing line,
       // so a stalled script costs one time limit and not seven.
       for (int i = 0; i < 7; ++i) {
         auto l = raw.waitFor("");
         if (!l) break;
         replies.push_back(*l);
       }
       EXPECT_EQ(replies, (std::vector<std::string>{"REPLY 1 0", "REPLY 1 0", "REPLY 1 0", "REPLY 1 0", "REPLY 1 0",
                                                    "REPLY 2 0", "CLOSED"}));
       // The handlers ran while the loop above waited for the replies, so both lists are complete
       // here.
       EXPECT_EQ(texts, (std::vector<std::string>{"two", "", "ab", "xy"}));
       EXPECT_EQ(bins, (std::vector<std::vector<uint8_t>>{{1, 2, 3}}));
     }},
};

INSTANTIATE_TEST_SUITE_P(Channel, ChannelCases, ::testing::ValuesIn(cases),
                         [](const auto& p) { return std::string(p.param.name); });

TEST_F(ChannelTest, AssigningTheSameNameKeepsTheWindowAndCreationFailsClearly) {
  std::vector<std::string> texts;
  auto ipc = join("abc", &texts);
  auto reg = desktop::WindowRegistry::current();
  auto entryFile = reg->endpointPath(ipc->windowHandle()).replace_extension(".w");
  auto before = fs::last_write_time(entryFile);
  ipc->setIPCName("abc");
  EXPECT_EQ(fs::last_write_time(entryFile), before);
  ipc->setIPCName("ABC");
  EXPECT_EQ(reg->entry(ipc->windowHandle())->title, "ABC");

  ASSERT_EQ(::chmod((fs::path(runtime_.path()) / "velmo").c_str(), 0755), 0);
  try {
    TssSimpleIPC refused;
    ADD_FAILURE() << "created in a folder open to others";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "DataCopyIPC object create failed");
  }
}

}  // namespace
}  // namespace velmo::components
