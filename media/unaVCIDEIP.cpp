/*
 * Carries audio, format records, text and user data between media pipes and a UDP or TCP socket,
 * as a client with one connection or a server with several. A process-wide manager routes socket
 * events to the pipe that owns the socket thread; received bytes enter a connection's packet
 * stack, which hands whole packets to onNewPacket(). Outgoing data goes through sendPacketTo() and
 * a stack to sendPacket(), which fragments it. Both sides greet first, then exchange formats. Work
 * that would make a thread wait for itself goes to a worker. Teardown order matters: stacks stop
 * before the worker, and the worker before event routing ends.
 */
#include "media/unaVCIDEIP.h"

#include <algorithm>
#include <cstring>

#include "platform/base/log.h"
#include "platform/base/clock.h"

namespace velmo::media {

namespace ws = velmo::winsock;

namespace {

// Reads byte by byte, so neither alignment nor the host's byte order matters: 80 BB 00 00 gives
// 0x80 + 0xBB00 = 48000. The top byte is widened first because a promoted int would shift a value
// of 0x80 or more into its sign bit.
uint32_t le32(const uint8_t* p) { return p[0] | (p[1] << 8) | (p[2] << 16) | (uint32_t(p[3]) << 24); }

}  // namespace

bool isSoundFormatRecord(const void* data, uint32_t len) {
  // Checked before the four reads below, which touch bytes 0 to 15.
  if (data == nullptr || len < 20) return false;
  const auto* p = static_cast<const uint8_t*>(data);
  const uint32_t tag = le32(p), rate = le32(p + 4), bits = le32(p + 8), channels = le32(p + 12);
  if (channels < 1 || channels > 8 || rate < 1000 || rate > 192000) return false;
  // The bit depth is judged for tag 1 alone: tag 1 with 24 bits fails, while tag 3 with 32 bits
  // passes on its rate and channels.
  return tag != 1 || bits == 8 || bits == 16;
}

// ---- worker ----

void unaIpPipeWorker::post(std::function<void()> task) {
  {
    std::lock_guard hold(mutex_);
    tasks_.push_back(std::move(task));
  }
  // The task is queued before the thread starts, so a fresh thread finds it on its first pass. The
  // lock is already released here, as execute() takes the same mutex.
  if (!isRunning()) start(base::defaultStartWait);
  wakeUp();
}

// Runs tasks one at a time in the order they were posted. The stop flag is read between tasks, so
// a running task is finished but those still queued at that point are not run.
void unaIpPipeWorker::execute() {
  while (!shouldStop()) {
    std::function<void()> task;
    {
      // Held only to take the task out: a task that posts further work locks this mutex again,
      // which would deadlock if it were still held.
      std::lock_guard hold(mutex_);
      if (!tasks_.empty()) {
        task = std::move(tasks_.front());
        tasks_.pop_front();
      }
    }
    if (!task) {
      sleep(100);
      continue;
    }
    try {
      task();
    } catch (...) {
      log::errorOnce("velmo media", "a socket task failed: " + log::describeCurrentException());
    }
  }
}

// ---- socket manager of the pipes ----

unaVcIdeSocks::unaVcIdeSocks() = default;
// Closing happens in this body, not in the base destructor, because event() still resolves to this
// class here and the client list and its mutex still exist.
unaVcIdeSocks::~unaVcIdeSocks() { closeAll(true, true); }

std::shared_ptr<unaVcIdeSocks> unaVcIdeSocks::shared() {
  static std::mutex lock;
  // A weak reference, so the manager lives only as long as some pipe holds it. lock() tests and
  // takes a reference in one step, and the static mutex keeps two first pipes from each making a
  // manager.
  static std::weak_ptr<unaVcIdeSocks> instance;
  std::lock_guard hold(lock);
  auto s = instance.lock();
  if (!s) {
    s = std::make_shared<unaVcIdeSocks>();
    instance = s;
  }
  return s;
}

void unaVcIdeSocks::registerPipe(unavclInOutIpPipe* pipe) {
  std::lock_guard hold(clientsMutex_);
  clients_.push_back(pipe);
}

void unaVcIdeSocks::unregisterPipe(unavclInOutIpPipe* pipe) {
  std::unique_lock lock(clientsMutex_);
  // Erased before the wait, so event() can't pick this pipe again and its dispatch count can only
  // fall. A caller inside its own event accounts for one dispatch that can't end until it returns,
  // hence the exception for a count of 1.
  std::erase(clients_, pipe);
  // An event being handled by the pipe ends before the pipe goes (one on this very thread
  // is the caller itself).
  dispatchEnded_.wait(lock, [&] {
    return pipe->dispatches_.load() == 0 ||
           (pipe->dispatches_.load() == 1 && pipe->dispatchingThread_.load() == std::this_thread::get_id());
  });
}

// Finds the pipe by socket thread id and runs its handler without the client lock, so handlers may
// register or unregister pipes and other pipes' events go on meanwhile.
void unaVcIdeSocks::event(unaSocketEvent ev, uint32_t threadId, uint32_t connectionId, const void* data,
                          uint32_t len) {
  unavclInOutIpPipe* pipe = nullptr;
  {
    std::lock_guard hold(clientsMutex_);
    for (unavclInOutIpPipe* p : clients_) {
      if (p->socketThreadId_.load() == threadId) {
        pipe = p;
        break;
      }
    }
    // No pipe claims this thread id, for instance because its pipe has closed and cleared the id;
    // the event is dropped.
    if (pipe == nullptr) return;
    // Counted under the same lock as the lookup. Otherwise unregisterPipe() could run in between,
    // see a count of 0 and let the pipe be destroyed before its handler starts.
    ++pipe->dispatches_;
  }
  try {
    pipe->dispatchSocketEvent(ev, threadId, connectionId, data, len);
  } catch (...) {
    log::errorOnce("velmo media", "a socket event was dropped: " + log::describeCurrentException());
  }
  {
    // Lowered under the lock so that a waiter between testing the count and going to sleep can't
    // miss the notification. The pipe may be gone once this block ends and must not be touched
    // after it.
    std::lock_guard hold(clientsMutex_);
    --pipe->dispatches_;
  }
  dispatchEnded_.notify_all();
}

// ---- the IP pipe ----

unavclInOutIpPipe::unavclInOutIpPipe() = default;
unavclInOutIpPipe::~unavclInOutIpPipe() = default;

void unavclInOutIpPipe::afterConstruction() {
  unavclInOutPipe::afterConstruction();
  streamingMode = unasm_VC;
  socks_ = unaVcIdeSocks::shared();
  socks_->registerPipe(this);
  proto = unapt_UDP;
  bindTo = "0.0.0.0";
  worker_ = base::make<unaIpPipeWorker>();
}

void unavclInOutIpPipe::beforeDestruction() {
  unavclInOutPipe::beforeDestruction();
  // The worker goes first, since its tasks use this pipe. Unregistering then waits out running
  // socket events, and events raised by closing the thread afterwards no longer find the pipe.
  worker_.reset();
  socks_->unregisterPipe(this);
  if (const uint32_t id = socketThreadId_.exchange(0)) socks_->closeThread(id);
  {
    base::GateHold h(sendGate_, 800);
    sendBuffer_.clear();
  }
  std::lock_guard hold(formatMutex_);
  ownFormat_.clear();
  receivedFormat_.clear();
}

void unavclInOutIpPipe::post(std::function<void()> task) {
  // Once beforeDestruction() has freed the worker, further tasks are dropped silently.
  if (worker_) worker_->post(std::move(task));
}

uint16_t unavclInOutIpPipe::boundPort() {
  const uint32_t id = socketThreadId_.load();
  unaSocksThread* t = id ? socks_->thread(id) : nullptr;
  return t ? t->boundPort() : 0;
}

bool unavclInOutIpPipe::hasReceivedFormat() {
  std::lock_guard hold(formatMutex_);
  return hasReceivedFormat_;
}

std::vector<uint8_t> unavclInOutIpPipe::receivedFormat() {
  std::lock_guard hold(formatMutex_);
  return receivedFormat_;
}

ConnectionPtr unavclInOutIpPipe::getConnection(uint32_t connectionId) {
  const uint32_t id = socketThreadId_.load();
  return id ? socks_->findConnection(id, connectionId, true, 2000) : nullptr;
}

// This is the manager's gate, shared by the IP pipes of the process, not one per pipe: holding it
// for one pipe also affects callers entering through another.
bool unavclInOutIpPipe::enter(uint32_t timeoutMs) { return socks_->gate().enter(timeoutMs); }
void unavclInOutIpPipe::leave() { socks_->gate().leave(); }

// Expects the increase since the last call, not running totals, which would be added again each
// time.
void unavclInOutIpPipe::countReassembly(const unaFragmentReassembler::Counters& d) {
  outOfSequence += d.outOfSequence;
  duplicateFragments += d.duplicates;
  checksumErrors += d.checksumErrors;
  malformedData += d.malformed;
}

void unavclInOutIpPipe::connectionBroken(uint32_t connectionId) {
  const uint32_t id = socketThreadId_.load();
  if (id != 0) socks_->removeConnection(id, connectionId);
}

int unavclInOutIpPipe::sendPacket(uint32_t connectionId, uint16_t packetId, uint8_t command, const void* data,
                                  uint32_t len) {
  // One packet at a time: the fragments are built in sendBuffer_, which all connections of this
  // pipe share.
  base::GateHold gate(sendGate_, 150);
  if (!gate) return ws::WSAETIMEDOUT;
  const uint32_t threadId = socketThreadId_.load();
  if (threadId == 0) return ws::WSAENOTCONN;
  int result;
  bool complete;
  // Raw mode sends the caller's bytes as they are; the command and packet id are not transmitted.
  if (streamingMode == unasm_RAW) {
    result = socks_->socksSend(threadId, connectionId, data, static_cast<int>(len), 50, true);
    complete = result == 0;
  } else {
    size_t limit = unaWSA::maxUdpDatagram();
    if (limit == 0) limit = ws::kMaxUdpDatagram;
    const FragmentSendResult r = sendFragments(
        command, packetId, data, len, limit, sendBuffer_,
        [&](const uint8_t* fragment, size_t size) {
          return socks_->socksSend(threadId, connectionId, fragment, static_cast<int>(size), 50, true);
        },
        [&] { return isActive(); });
    complete = r.complete;
    // A send cut short without a code of its own, as when the pipe goes inactive between
    // fragments, is reported as not connected. A result of 0 therefore means the whole packet went
    // out.
    result = r.code != 0 ? r.code : (complete ? 0 : ws::WSAENOTCONN);
  }
  if (complete) {
    // Only what went out is counted.
    ++packetsSent;
    // Payload only; fragment and packet headers are not included.
    bytesSent += len;
    // Called for any command, not just audio, and with the send gate still held: a slow handler
    // makes senders on other threads run into their 150 ms limit.
    if (onDataSent) onDataSent(this, connectionId, data, len);
  }
  return result;
}

void unavclInOutIpPipe::setConnectionOptions(uint32_t connectionId) {
  AcquiredConnection c(getConnection(connectionId));
  // The connection is null when it is absent or could not be acquired in time; its options are
  // then left as they are.
  if (c && c->socket() && c->socket()->isDatagram()) c->socket()->setSendBufferSize(0);
}

// Creates the socket thread, stores its id and only then activates it. An open pipe returns early
// with its counters untouched.
bool unavclInOutIpPipe::doOpen() {
  unavclInOutPipe::doOpen();
  if (isActive()) return true;
  packetsReceived = packetsSent = bytesSent = bytesReceived = 0;
  checksumErrors = duplicateFragments = outOfSequence = malformedData = 0;
  // Stays unset until the new thread's first event, which doClose() waits for. Both failure paths
  // set it again, or a later close would wait the full 20 seconds for an event that can't come.
  socketEventSeen_.reset();
  uint32_t id = socketThreadId_.load();
  if (id == 0) {
    id = startIO();
    // Must be stored before activate(): event() finds the pipe by this id, and the first events
    // would be dropped without it.
    socketThreadId_ = id;
  }
  if (id == 0) {
    socketEventSeen_.set();
    return false;
  }
  if (!socks_->activate(id)) {
    // A thread that did not start leaves the pipe inactive, not half open.
    socketThreadId_ = 0;
    socks_->closeThread(id);
    socketEventSeen_.set();
    return false;
  }
  return true;
}

void unavclInOutIpPipe::doClose() {
  // Asked from inside this pipe's own socket event: that event's handling ends the thread.
  if (inOwnSocketEvent()) return;
  socketEventSeen_.wait(20000);
  const uint32_t id = socketThreadId_.load();
  if (id != 0) {
    // Sent while the thread id is still set, because sendPacket() refuses to send without one.
    sendGoodbye();
    // At most seven close attempts with six pauses between them. Each pause takes up to 100 +
    // 1,200 ms, so the pauses add up to about 7.8 seconds at worst.
    for (int tries = 0; !socks_->closeThread(id) && tries < 6; ++tries) {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      socketEventSeen_.wait(1200);
    }
    // The thread was told to end; whatever it still reports is no longer ours.
    socketThreadId_ = 0;
  }
  unavclInOutPipe::doClose();
}

void unavclInOutIpPipe::dispatchSocketEvent(unaSocketEvent ev, uint32_t threadId, uint32_t connectionId,
                                            const void* data, uint32_t len) {
  // Marks this thread as handling the pipe's event, which inOwnSocketEvent() tests. The previous
  // value is kept and put back at the end, so an event raised from within a handler does not erase
  // the outer one's mark.
  const std::thread::id outer = dispatchingThread_.exchange(std::this_thread::get_id());
  socketEventSeen_.set();
  try {
    // The application sees the event before the pipe acts on it. An exception here skips the
    // pipe's own handling as well, is logged, and the thread mark is still restored.
    if (onSocketEvent) onSocketEvent(this, connectionId, ev, data, len);
    if (ev == unaseThreadStartupError) {
      close();
      // On this thread doClose() returns at once without clearing the id, so it is cleared here to
      // make the pipe inactive.
      socketThreadId_ = 0;
    }
    handleSocketEvent(ev, threadId, connectionId, data, len);
  } catch (...) {
    log::errorOnce("velmo media", "a socket event handler failed: " + log::describeCurrentException());
  }
  dispatchingThread_ = outer;
}

bool unavclInOutIpPipe::handleSocketEvent(unaSocketEvent, uint32_t, uint32_t, const void*, uint32_t) { return true; }

void unavclInOutIpPipe::deliverRawData(const void* data, uint32_t len) {
  onNewData(const_cast<void*>(data), len, nullptr);
}

void unavclInOutIpPipe::storeReceivedFormat(const std::vector<uint8_t>& record) {
  std::lock_guard hold(formatMutex_);
  receivedFormat_ = record;
  // Not cleared by a close or a new open, so the last format received stays available across
  // sessions.
  hasReceivedFormat_ = true;
}

// Returns false only when a format record is rejected or could not be applied; unknown commands
// and empty format packets pass as true. Counting and onPacketEvent come first, so a rejected
// packet is still counted and reported.
bool unavclInOutIpPipe::onNewPacket(const IPPacket& packet, uint32_t connectionId) {
  ++packetsReceived;
  bytesReceived += packet.header.dataSize + kPacketHeaderSize;
  if (onPacketEvent) onPacketEvent(this, connectionId, packet.header);
  bool result = true;
  const uint8_t cmd = packet.header.command;
  const uint32_t size = static_cast<uint32_t>(packet.data.size());
  if (isFormatCommand(cmd)) {
    if (size > 0) {
      // A record from the network is used only when it makes sense.
      if (!isSoundFormatRecord(packet.data.data(), size)) return false;
      storeReceivedFormat(packet.data);
      std::vector<uint8_t> record = receivedFormat();
      // Naming this pipe as the provider selects the base branch of applyFormat(): a format from
      // the network goes on to the consumers and is not sent back to the peer.
      result = applyFormat(record.data(), size, true, this);
      activateConsumers(active(), 100);
    }
  } else if (isAudioCommand(cmd)) {
    onNewData(const_cast<uint8_t*>(packet.data.data()), size, this);
  } else if (cmd == cmd_text) {
    if (onTextData && size > 0) onTextData(this, connectionId, std::string(packet.data.begin(), packet.data.end()));
  } else if (cmd == cmd_userData) {
    if (onUserData) onUserData(this, connectionId, packet.data.data(), size);
  }
  return result;
}

// Serves two directions. With this pipe as provider the format came from the network; with any
// other it describes audio to be sent, and is stored and announced to the peers unless
// onFormatChangeBefore vetoes it.
bool unavclInOutIpPipe::applyFormat(const void* data, uint32_t len, bool restoreActive, unavclInOutPipe* provider) {
  if (provider == this) return unavclInOutPipe::applyFormat(data, len, restoreActive, provider);
  bool allow = true;
  if (onFormatChangeBefore) onFormatChangeBefore(this, provider, data, len, allow);
  if (!allow) return false;
  {
    std::lock_guard hold(formatMutex_);
    const auto* p = static_cast<const uint8_t*>(data);
    ownFormat_.assign(p, p + len);
  }
  // Outside the lock above, because sendFormatPacket() takes formatMutex_ itself. Id 0 addresses
  // every client of a server; a client ignores it. While the pipe is inactive the stored format
  // waits for the greeting, which triggers its sending.
  if (active()) sendFormatPacket(0);
  if (onFormatChangeAfter) onFormatChangeAfter(this, provider, data, len);
  return true;
}

bool unavclInOutIpPipe::sendFormatPacket(uint32_t connectionId) {
  std::vector<uint8_t> record;
  {
    // Copied so that the lock is not held during a send that may block. Without a format nothing
    // is sent and the result is false.
    std::lock_guard hold(formatMutex_);
    record = ownFormat_;
  }
  if (record.empty()) return false;
  return sendPacketTo(connectionId, cmd_format, record.data(), static_cast<uint32_t>(record.size())) == 0;
}

uint32_t unavclInOutIpPipe::doWrite(const void*, uint32_t, unavclInOutPipe*) { return 0; }

// ---- client ----

TunavclIPOutStream::TunavclIPOutStream() = default;
TunavclIPOutStream::~TunavclIPOutStream() = default;

void TunavclIPOutStream::afterConstruction() {
  unavclInOutIpPipe::afterConstruction();
  // One stack serves the client for its whole life; it starts with id 0 and is given the real
  // connection id at each connect.
  stack_ = base::makeShared<unavclIpPacketsStack>(this, 0u);
}

void TunavclIPOutStream::beforeDestruction() {
  // The stack hands follow-up work (a goodbye's disconnect) to the worker, which the base
  // frees: it ends first.
  if (stack_) stack_->stop(unavclIpPacketsStack::kStopTimeout);
  unavclInOutIpPipe::beforeDestruction();
  // Released only after the base has waited out running socket events, since their handling uses
  // the stack.
  stack_.reset();
}

uint32_t TunavclIPOutStream::startIO() {
  connectionId_ = 0;
  return socks_->createConnection(host, port, bindToPort, bindTo, false, protocolNumber(), nullptr);
}

// The connection id is ignored, as a client has a single connection and a single stack.
int TunavclIPOutStream::sendPacketTo(uint32_t, uint8_t command, const void* data, uint32_t len) {
  return stack_->sendGated(command, data, len);
}

void TunavclIPOutStream::sendGoodbye() {
  if (connected_) sendPacketTo(connectionId_, cmd_bye, nullptr, 0);
}

void TunavclIPOutStream::doClose() {
  if (!inOwnSocketEvent() && isActive()) {
    socketEventSeen_.wait(20000);
    sendGoodbye();
    // Cleared after the goodbye so that the base's doClose(), which calls sendGoodbye() again,
    // does not send a second one. Writes from other threads also return 0 from here on.
    connected_ = false;
  }
  unavclInOutIpPipe::doClose();
}

uint32_t TunavclIPOutStream::doWrite(const void* data, uint32_t len, unavclInOutPipe*) {
  if (!connected_) return 0;
  // All or nothing: the full length when sent, 0 on an error or when the stack holds the audio
  // back.
  return sendPacketTo(connectionId_, cmd_audio, data, len) == 0 ? len : 0;
}

bool TunavclIPOutStream::handleSocketEvent(unaSocketEvent ev, uint32_t, uint32_t connectionId, const void* data,
                                           uint32_t len) {
  switch (ev) {
    case unaseClientConnect:
      connectionId_ = connectionId;
      connected_ = true;
      setConnectionOptions(connectionId);
      // The stack gets its id and its thread before the application is told and the greeting goes
      // out, since both may send through it.
      stack_->connectionId = connectionId;
      stack_->start(base::defaultStartWait);
      if (onClientConnect) onClientConnect(this, connectionId, true);
      sendPacketTo(connectionId, cmd_hello, nullptr, 0);
      // A lost greeting is sent again until the server's arrives.
      if (streamingMode == unasm_VC) stack_->awaitGreeting();
      break;
    case unaseClientData: stack_->receiveData(data, len); break;
    case unaseClientDisconnect:
      if (onClientDisconnect) onClientDisconnect(this, connectionId, false);
      stack_->stop(unavclIpPacketsStack::kStopTimeout);
      stack_->connectionId = 0;
      // When doClose() began the disconnect, connected_ is already false and the pipe is not
      // closed a second time.
      if (connected_) doSetActive(false, 100);
      connected_ = false;
      // doClose() leaves the id alone on the socket thread, so it is cleared here to end the
      // pipe's active state.
      forgetSocketThread();
      break;
    default: break;
  }
  return true;
}

bool TunavclIPOutStream::onNewPacket(const IPPacket& packet, uint32_t connectionId) {
  const uint8_t cmd = packet.header.command;
  const bool result = unavclInOutIpPipe::onNewPacket(packet, connectionId);
  if (cmd == cmd_hello) {
    // The server's greeting is answered with the format alone. Another cmd_hello would make the
    // server greet again, and the exchange would not end.
    sendFormatPacket(connectionId);
  } else if (cmd == cmd_bye || cmd == cmd_refused) {
    // Not on the stack thread: the close stops the stack and waits for the socket thread.
    post([this, connectionId] {
      doSetActive(false, 100);
      const uint32_t id = socketThreadId_.load();
      if (id != 0) socks_->removeConnection(id, connectionId);
      connected_ = false;
    });
  }
  return result;
}

// ---- server ----

TunavclIPInStream::TunavclIPInStream() = default;
TunavclIPInStream::~TunavclIPInStream() = default;

void TunavclIPInStream::afterConstruction() {
  unavclInOutIpPipe::afterConstruction();
  isFormatProvider = true;
  maxClients = 1;
  udpTimeout = 180000;
}

void TunavclIPInStream::beforeDestruction() {
  // The clients' stacks post to the worker, which the base frees: they end first.
  std::vector<StackPtr> stacks;
  {
    std::lock_guard hold(stacksMutex_);
    // Taken out under the lock but stopped outside it: a stack's thread may need stacksMutex_ in
    // sendPacketTo(), and stopping it while holding the mutex would keep it waiting.
    stacks.swap(stacks_);
  }
  for (const StackPtr& s : stacks) s->stop(unavclIpPacketsStack::kStopTimeout);
  unavclInOutIpPipe::beforeDestruction();
}

uint32_t TunavclIPInStream::startIO() {
  strayDatagrams = 0;
  const uint32_t id = socks_->createServer(port, protocolNumber(), bindTo, udpTimeout, 3, false);
  // Raw peers send no greeting, so the admission rule applies to the packet format only. It is
  // installed before doOpen() activates the thread. UDP peers are judged by their first datagram,
  // TCP ones by a time limit that confirmConnection() answers in onNewPacket().
  if (id != 0 && streamingMode == unasm_VC) {
    unaSocksPeerAdmission admission;
    if (proto == unapt_UDP) {
      admission.greeting = [this](const uint8_t* data, size_t len) {
        if (isHelloDatagram(data, len)) return true;
        ++strayDatagrams;
        return false;
      };
    } else {
      admission.confirmTimeoutMs = helloTimeout;
    }
    socks_->setServerAdmission(id, std::move(admission));
  }
  return id;
}

uint32_t TunavclIPInStream::clientCount() {
  std::lock_guard hold(stacksMutex_);
  return static_cast<uint32_t>(stacks_.size());
}

uint32_t TunavclIPInStream::getClientConnId(uint32_t index) {
  std::lock_guard hold(stacksMutex_);
  // The index is a position that shifts when an earlier client leaves: with ids 5 and 9, index 0
  // gives 5, and after 5 is removed it gives 9.
  return index < stacks_.size() ? stacks_[index]->connectionId.load() : 0;
}

uint32_t TunavclIPInStream::getClientOptions(uint32_t index) {
  std::lock_guard hold(stacksMutex_);
  return index < stacks_.size() ? stacks_[index]->options.load() : 0x80000000u;
}

void TunavclIPInStream::setClientOptions(uint32_t index, uint32_t bits) {
  std::lock_guard hold(stacksMutex_);
  if (index < stacks_.size()) stacks_[index]->options = bits;
}

StackPtr TunavclIPInStream::clientStack(uint32_t connectionId) {
  std::lock_guard hold(stacksMutex_);
  for (const auto& s : stacks_)
    if (s->connectionId == connectionId) return s;
  return nullptr;
}

int TunavclIPInStream::sendPacketTo(uint32_t connectionId, uint8_t command, const void* data, uint32_t len) {
  // A stack's own thread (its client's greeting and format) takes no reference to it: were
  // the client removed meanwhile, that reference would be the last and free the stack on
  // the thread its destructor joins. A stack lives until its thread has ended.
  std::vector<StackPtr> held;
  std::vector<unavclIpPacketsStack*> targets;
  {
    // Held only while choosing the targets. The sends follow without it, so a slow client does not
    // block connects, removals or lookups.
    std::lock_guard hold(stacksMutex_);
    for (const auto& s : stacks_) {
      if (connectionId != 0 && s->connectionId != connectionId) continue;
      targets.push_back(s.get());
      if (!s->isCurrent()) held.push_back(s);
      if (connectionId != 0) break;
    }
  }
  // Stays -1 when no client matches or each matching stack is busy for 50 ms; a busy stack is
  // skipped without changing the result.
  int result = -1;
  bool anySent = false;
  for (unavclIpPacketsStack* s : targets) {
    if (!s->enterStack(50)) continue;
    const int r = s->sendGated(command, data, len);
    s->leaveStack();
    // Results of 10060, 0 and -1 from three clients give 0, because one took the packet. With no
    // success the last code is returned, here -1.
    anySent = anySent || r == 0;
    result = r;
  }
  // Sent to all: a success when some client took it.
  return anySent ? 0 : result;
}

void TunavclIPInStream::sendGoodbye() { sendPacketTo(0, cmd_bye, nullptr, 0); }

uint32_t TunavclIPInStream::doWrite(const void* data, uint32_t len, unavclInOutPipe*) {
  return sendPacketTo(0, cmd_audio, data, len) == 0 ? len : 0;
}

void TunavclIPInStream::doAcceptClient(uint32_t connectionId, bool& accept) {
  if (onAcceptClient) onAcceptClient(this, connectionId, accept);
}

void TunavclIPInStream::onClientConnectEvent(uint32_t connectionId, bool connected) {
  if (connected) {
    if (onServerNewClient) onServerNewClient(this, connectionId, true);
  } else if (onServerClientDisconnect) {
    onServerClientDisconnect(this, connectionId, false);
  }
}

// Returns true for a connection that already has a stack, without making another, and false when
// the server is full.
bool TunavclIPInStream::addClient(uint32_t connectionId) {
  StackPtr created;
  {
    std::lock_guard hold(stacksMutex_);
    for (const auto& s : stacks_)
      if (s->connectionId == connectionId) return true;
    // Checked again under the lock, so the limit holds even if onAcceptClient set accept to true.
    // With maxClients 1 and one stack, 1 >= 1 refuses; 0 refuses everyone and a negative value
    // means no limit.
    if (maxClients >= 0 && stacks_.size() >= static_cast<size_t>(maxClients)) return false;
    created = base::makeShared<unavclIpPacketsStack>(this, connectionId);
    // Listed before its thread starts, so that replies sent from that thread find the stack in
    // sendPacketTo().
    stacks_.push_back(created);
  }
  created->start(base::defaultStartWait);
  return true;
}

void TunavclIPInStream::removeClient(uint32_t connectionId) {
  StackPtr removed;
  {
    std::lock_guard hold(stacksMutex_);
    auto it = std::find_if(stacks_.begin(), stacks_.end(),
                           [&](const StackPtr& s) { return s->connectionId == connectionId; });
    if (it == stacks_.end()) return;
    // The reference moves out so that the stack is released after the lock: its destructor joins a
    // thread that may itself be waiting for stacksMutex_. A sender still holding a reference
    // delays that release.
    removed = *it;
    stacks_.erase(it);
  }
  removed.reset();  // stops its thread; never on that thread (see onNewPacket)
}

bool TunavclIPInStream::handleSocketEvent(unaSocketEvent ev, uint32_t, uint32_t connectionId, const void* data,
                                          uint32_t len) {
  switch (ev) {
    case unaseServerStop: forgetSocketThread(); break;
    case unaseServerConnect: {
      setConnectionOptions(connectionId);
      // Only a first opinion, which the accept handler may change either way; addClient() has the
      // last word.
      bool accept = maxClients < 0 || clientCount() < static_cast<uint32_t>(maxClients.load());
      doAcceptClient(connectionId, accept);
      if (accept) accept = addClient(connectionId);
      if (!accept) {
        // Sent directly with a fixed packet id, because a refused peer has no stack to number its
        // packets. It has to precede the removal, which takes the connection away.
        if (tellsRefusal(connectionId)) sendPacket(connectionId, 1, cmd_refused, nullptr, 0);
        socks_->removeConnection(socketThreadId_.load(), connectionId);
      } else {
        // Reported once the stack exists, so the handler can already send to the new client.
        onClientConnectEvent(connectionId, true);
      }
      break;
    }
    case unaseServerData:
      if (data != nullptr && len > 0) {
        // Fed without the stack's send lock: a slow send must not make a TCP delivery miss its
        // turn (the stack is kept alive by its reference, the reassembly has its own lock).
        if (StackPtr s = clientStack(connectionId)) s->receiveData(data, len);
      }
      break;
    case unaseServerDisconnect:
      // The application is told while the client's stack is still listed, so its options can still
      // be read; the stack goes afterwards.
      onClientConnectEvent(connectionId, false);
      removeClient(connectionId);
      break;
    default: break;
  }
  return true;
}

bool TunavclIPInStream::onNewPacket(const IPPacket& packet, uint32_t connectionId) {
  const uint8_t cmd = packet.header.command;
  const bool result = unavclInOutIpPipe::onNewPacket(packet, connectionId);
  if (!result) return result;
  if (cmd == cmd_hello) {
    // Tells the socket layer that this peer has greeted, which a TCP connection must do within
    // helloTimeout.
    if (const uint32_t id = socketThreadId_.load(); id != 0) socks_->confirmConnection(id, connectionId);
    // Each greeting is answered, repeated ones too: a client that missed the first reply asks
    // again, and would go on doing so without an answer. The format follows if one has been set.
    sendPacketTo(connectionId, cmd_hello, nullptr, 0);
    sendFormatPacket(connectionId);
  } else if (cmd == cmd_bye) {
    // The removal frees this client's stack: never on the stack's own thread.
    post([this, connectionId] {
      const uint32_t id = socketThreadId_.load();
      if (id != 0) socks_->removeConnection(id, connectionId);
    });
  }
  return result;
}

}  // namespace velmo::media
