/*
 * Moves audio chunks along a graph of linked pipes and carries activation and format records down
 * the same links. A chunk enters through write, goes to doWrite directly or by way of the proxy
 * thread's ring, and leaves through onNewData, which writes it into the active consumers.
 * doSetActive sends the format first, then opens or closes this pipe, then does the same for its
 * consumers. Link lists are copied under their gate and walked without it, since neighbours call
 * back into this pipe. Both ends of a link are added and removed by mutual calls that stop once
 * each side finds nothing left to do.
 */
#include "media/unaVCIDE.h"

#include <fcntl.h>
#include <locale.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <ctime>
#include <thread>

#include "platform/base/log.h"
#include "media/unaVCIDEPackets.h"
#include "platform/base/clock.h"

namespace velmo::media {
namespace {

// The pipe this thread is activating or closing right now, innermost first when calls nest through
// consumers. doSetActive compares it with itself to tell its own re-entry from another thread's
// work.
thread_local const unavclInOutPipe* activatingPipe = nullptr;

// Whitespace alone gives an empty string, which doOpen takes as no dump wanted. For " a.raw " b is
// 1 and e is 5, so 5 characters are kept.
std::string trimmed(const std::string& s) {
  size_t b = s.find_first_not_of(" \t\r\n");
  if (b == std::string::npos) return {};
  size_t e = s.find_last_not_of(" \t\r\n");
  return s.substr(b, e - b + 1);
}

bool isRegularFile(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// The date in the user's short form and the time without seconds.
std::string dateTimeText() {
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  ::localtime_r(&now, &tm);
  // The empty name picks the locale from the process environment. That fails when the named locale
  // is not installed, hence the second try with "C".
  locale_t loc = ::newlocale(LC_TIME_MASK, "", static_cast<locale_t>(0));
  if (loc == static_cast<locale_t>(0)) loc = ::newlocale(LC_TIME_MASK, "C", static_cast<locale_t>(0));
  char date[64] = {}, time[32] = {};
  ::strftime_l(date, sizeof date, "%x", &tm, loc);
  ::strftime_l(time, sizeof time, "%H:%M", &tm, loc);
  ::freelocale(loc);
  return std::string(date) + " " + time;
}

}  // namespace

// ---- data proxy ----

unaDataProxyThread::unaDataProxyThread(unavclInOutPipe* pipe)
    : base::Thread(base::ThreadPriority::timeCritical, "pipe-proxy"), pipe_(pipe) {}

unaDataProxyThread::~unaDataProxyThread() {
  shuttingDown_ = true;
  stop(base::infinite);
}

// The flag goes up before the stop because putData starts a stopped thread again; with the flag
// set it refuses the chunk instead.
void unaDataProxyThread::shutDown() {
  shuttingDown_ = true;
  stop(base::infinite);
}

bool unaDataProxyThread::beforeStart() {
  // Chunks left from the last run are not written.
  writeIndex_ = 0;
  readIndex_ = 0;
  return true;
}

// Copies the chunk, so the caller may reuse its buffer at once. The thread is started lazily by
// the first chunk, and again by the first one after doClose stopped it.
uint32_t unaDataProxyThread::putData(const void* data, uint32_t len, unavclInOutPipe* provider) {
  if (shuttingDown_ || len == 0 || data == nullptr) return 0;
  std::lock_guard hold(putMutex_);
  if (!isRunning() && !start(10000)) return 0;
  // Both indices name the slot last used, so the next one is filled. With 40 slots, a writeIndex_
  // of 39 wraps to 0; if readIndex_ is also 0 the ring is full.
  const uint32_t next = writeIndex_ + 1 >= kSlots ? 0 : writeIndex_ + 1;
  if (next == readIndex_.load(std::memory_order_acquire)) return 0;  // full: dropped, not counted
  Slot& slot = slots_[next];
  slot.size = len;
  slot.provider = provider;
  // Slot buffers only grow and are reused, so slot.size, not the buffer's size, tells how much of
  // it is valid.
  if (slot.buffer.size() < len) slot.buffer.resize(len);
  std::copy_n(static_cast<const uint8_t*>(data), len, slot.buffer.data());
  // Published only after the slot is filled: the release pairs with the acquire in execute, so the
  // reader sees the whole chunk.
  writeIndex_.store(next, std::memory_order_release);
  dataEvent_.set();
  return len;
}

void unaDataProxyThread::execute() {
  // Read once per run: a change of the dump setting reaches queued chunks only when the thread is
  // started again.
  dumpInputAtStart_ = pipe_->dumpInputOn();
  while (!shouldStop()) {
    if (readIndex_.load() == writeIndex_.load(std::memory_order_acquire)) {
      // The wait is bounded so that a stop request is noticed within about 50 ms even when no
      // chunk comes.
      dataEvent_.wait(50);
      continue;
    }
    while (!shouldStop() && readIndex_.load() != writeIndex_.load(std::memory_order_acquire)) {
      const uint32_t next = readIndex_ + 1 >= kSlots ? 0 : readIndex_ + 1;
      // Advanced before the chunk is used. The slot named by readIndex_ is the one putData refuses
      // to fill, so the chunk being written cannot be overwritten meanwhile.
      readIndex_.store(next, std::memory_order_release);
      Slot& slot = slots_[next];
      try {
        pipe_->doWrite(slot.buffer.data(), slot.size, slot.provider);
        if (dumpInputAtStart_) pipe_->dumpInputChunk(slot.buffer.data(), slot.size);
      } catch (...) {
        // An exception costs this one chunk; the loop goes on with the next.
        log::errorOnce("velmo media", "a chunk was dropped: " + log::describeCurrentException());
      }
    }
  }
}

// ---- pipe ----

unavclInOutPipe::unavclInOutPipe() = default;
unavclInOutPipe::~unavclInOutPipe() = default;

void unavclInOutPipe::afterConstruction() {
  base::Component::afterConstruction();
  autoActivate = true;
  enableDataProcessing_ = true;
  // Made for every pipe but not started here; putData starts it when enableDataProxy is first
  // used.
  proxyThread_ = base::make<unaDataProxyThread>(this);
}

void unavclInOutPipe::beforeDestruction() {
  base::Component::beforeDestruction();
  close(0);
  bool locked = false;
  // Walks a copy, because removeConsumer on the neighbour calls back into removeProvider here and
  // erases from the list itself.
  for (const Link& l : snapshot(providers_, providersGate_, &locked))
    if (auto p = hold(l)) p->removeConsumer(this);
  for (const Link& l : snapshot(consumers_, consumersGate_, &locked))
    if (auto c = hold(l)) c->removeProvider(this);
  {
    base::GateHold h(providersGate_);
    providers_.clear();
  }
  {
    base::GateHold h(consumersGate_);
    consumers_.clear();
  }
  if (proxyThread_) proxyThread_->shutDown();
  proxyThread_.reset();
}

std::shared_ptr<unavclInOutPipe> unavclInOutPipe::hold(const Link& l) {
  // A pipe not owned by a shared_ptr gets a pointer that owns nothing yet tests as true. Its owner
  // must keep it alive for as long as it is linked.
  if (!l.shared) return std::shared_ptr<unavclInOutPipe>(std::shared_ptr<unavclInOutPipe>{}, l.raw);
  return l.weak.lock();
}

unavclInOutPipe::Link unavclInOutPipe::linkTo(unavclInOutPipe* pipe) {
  Link l{pipe, pipe->weak_from_this(), false};
  // Recorded now because an expired weak pointer alone could not later tell a pipe that was never
  // shared from one that has gone.
  l.shared = !l.weak.expired();
  return l;
}

// Waits up to 300 ms for the gate. An empty result with *locked false means the gate was not had,
// not that the list is empty.
std::vector<unavclInOutPipe::Link> unavclInOutPipe::snapshot(std::vector<Link>& list, base::Gate& gate,
                                                             bool* locked) {
  base::GateHold h(gate, kListLockTimeout);
  *locked = h.held();
  if (!h) return {};
  return list;
}

int unavclInOutPipe::indexIn(const std::vector<Link>& list, unavclInOutPipe* pipe) {
  for (size_t i = 0; i < list.size(); ++i)
    if (list[i].raw == pipe) return static_cast<int>(i);
  return -1;
}

bool unavclInOutPipe::active() {
  if (loading_) return storedActive_;
  return isActive();
}

void unavclInOutPipe::setActive(bool value) { doSetActive(value, kActivateTimeout); }

bool unavclInOutPipe::open() {
  setActive(true);
  return active();
}

// Returns the active state, so false means the pipe is closed.
bool unavclInOutPipe::close(uint32_t timeoutMs) {
  doSetActive(false, timeoutMs == 0 ? kActivateTimeout : timeoutMs);
  return active();
}

void unavclInOutPipe::loaded() {
  // Must be cleared first; otherwise setActive would only store the value again.
  loading_ = false;
  if (storedActive_) setActive(true);
}

// Runs one activation or closing of this pipe at a time. A caller that cannot get its turn within
// timeoutMs changes nothing and gets the current state back.
bool unavclInOutPipe::doSetActive(bool activate, uint32_t timeoutMs) {
  if (loading_) {
    storedActive_ = activate;
    return activate;
  }
  const int marker = activate ? 1 : -1;
  const uint64_t mark = base::timeMark();
  for (;;) {
    int expected = 0;
    if (activationFlag_.compare_exchange_strong(expected, marker)) {
      if (activationGate_.enter(timeoutMs)) break;
      // The flag was won but the gate was not, so it is given back; left set, it would block later
      // calls.
      activationFlag_ = 0;
    } else if (activatingPipe == this) {
      // Asked again from inside this pipe's own activation: the running one decides.
      return active();
    } else {
      // Another thread (de)activates this pipe: wait for it to end, then do ours.
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    if (base::timeElapsed(mark) > timeoutMs) return active();
  }
  const unavclInOutPipe* outer = activatingPipe;
  activatingPipe = this;
  try {
    // Before doOpen, so that consumers know the format by the time this pipe can produce data.
    if (activate) sendFormat(true);
    if (active() != activate) {
      try {
        if (activate) {
          doOpen();
        } else {
          doClose();
        }
      } catch (...) {
        log::error("velmo media", std::string(activate ? "opening" : "closing") +
                                      " a pipe failed: " + log::describeCurrentException());
      }
    }
    // Reached even when this pipe was already in the wanted state or its doOpen threw, so
    // consumers are brought to the requested state regardless.
    activateConsumers(activate, timeoutMs);
  } catch (...) {
    log::error("velmo media",
               std::string(activate ? "opening" : "closing") + " a chain failed: " + log::describeCurrentException());
  }
  // Restores the provider's entry when this call was nested in its activation, so the provider
  // still recognises its own re-entry.
  activatingPipe = outer;
  activationFlag_ = 0;
  activationGate_.leave();
  return active();
}

unavclInOutPipe* unavclInOutPipe::consumer() {
  base::GateHold h(consumersGate_, kListLockTimeout);
  if (!h || consumers_.empty()) return nullptr;
  // The raw pointer does not keep the pipe alive once the gate is left; the caller has to see to
  // that.
  return consumers_.front().raw;
}

// Replaces only the first consumer; others stay linked, and the new one is appended behind them.
// Null just removes the first.
void unavclInOutPipe::setConsumer(unavclInOutPipe* value) {
  base::GateHold h(consumersGate_, kListLockTimeout);
  if (!h) return;
  unavclInOutPipe* first = consumers_.empty() ? nullptr : consumers_.front().raw;
  if (first == value) return;
  if (first != nullptr) removeConsumer(first);
  if (value != nullptr) addConsumer(value, true);
}

// Returns and counts what was accepted. Through the proxy that means queued, not yet written, and
// the input dump is then left to the proxy thread.
uint32_t unavclInOutPipe::write(const void* data, uint32_t len, unavclInOutPipe* provider) {
  if (data == nullptr || len == 0) return 0;
  uint32_t result;
  if (!enableDataProxy) {
    result = doWrite(data, len, provider);
    if (dumpInputOn_) dumpInputChunk(data, len);
  } else {
    result = proxyThread_ ? proxyThread_->putData(data, len, provider) : 0;
  }
  if (result > 0) inBytes_ += result;
  return result;
}

bool unavclInOutPipe::onNewData(void* data, uint32_t len, unavclInOutPipe* provider) {
  if (data == nullptr || len == 0) return false;
  // Runs first and may change the samples in place, so consumers, the output dump and
  // onDataAvailable all get the processed chunk.
  doDataDSP(data, len);
  bool locked = false;
  for (const Link& l : snapshot(consumers_, consumersGate_, &locked)) {
    auto c = hold(l);
    if (c && c->active()) c->write(data, len, provider);
  }
  if (dumpOutputOn_) appendDump(dumpOutput, data, len);
  // Counted once per chunk, however many consumers took it.
  outBytes_ += len;
  doDataAvailable(data, len);
  return true;
}

void unavclInOutPipe::doDataDSP(void* data, uint32_t len) {
  if (onDataDSP) onDataDSP(this, data, len);
}

void unavclInOutPipe::doDataAvailable(void* data, uint32_t len) {
  if (onDataAvailable) onDataAvailable(this, data, len);
}

uint32_t unavclInOutPipe::consumerCount() {
  base::GateHold h(consumersGate_, kListLockTimeout);
  return h ? static_cast<uint32_t>(consumers_.size()) : 0;
}

unavclInOutPipe* unavclInOutPipe::consumerAt(uint32_t index) {
  base::GateHold h(consumersGate_, kListLockTimeout);
  return (h && index < consumers_.size()) ? consumers_[index].raw : nullptr;
}

int unavclInOutPipe::indexOfConsumer(unavclInOutPipe* pipe) {
  base::GateHold h(consumersGate_, kListLockTimeout);
  return h ? indexIn(consumers_, pipe) : -1;
}

int unavclInOutPipe::indexOfProvider(unavclInOutPipe* pipe) {
  base::GateHold h(providersGate_, kListLockTimeout);
  return h ? indexIn(providers_, pipe) : -1;
}

bool unavclInOutPipe::addConsumer(unavclInOutPipe* pipe, bool forceNewFormat) {
  if (pipe == nullptr) return false;
  base::GateHold h(consumersGate_, kListLockTimeout);
  if (!h) return false;
  const bool added = indexIn(consumers_, pipe) < 0;
  // Linked before the peer is told: addProvider asks indexOfConsumer back while this gate is still
  // held, finds the entry and ends the mutual calls. This relies on the gate letting its holder
  // enter again.
  if (added) consumers_.push_back(linkTo(pipe));
  if (pipe->indexOfProvider(this) < 0) pipe->addProvider(this);
  if (added) {
    // Forgets the last checksum so that sendFormat hands the record out again; otherwise an
    // unchanged format would never reach the new consumer.
    if (forceNewFormat) lastFormatCrc_ = 0;
    const bool on = active();
    sendFormat(on);
    // Brings all consumers to this pipe's state, so one that was active is closed when linked to
    // an inactive provider.
    activateConsumers(on, kConsumerActivateTimeout);
  }
  return true;
}

bool unavclInOutPipe::addProvider(unavclInOutPipe* pipe) {
  if (pipe == nullptr) return false;
  base::GateHold h(providersGate_, kListLockTimeout);
  if (!h) return false;
  if (indexIn(providers_, pipe) < 0) providers_.push_back(linkTo(pipe));
  if (pipe->indexOfConsumer(this) < 0) pipe->addConsumer(this, true);
  return true;
}

void unavclInOutPipe::removeConsumer(unavclInOutPipe* pipe) {
  if (pipe == nullptr) return;
  {
    base::GateHold h(consumersGate_, kListLockTimeout);
    if (!h) return;
    int i = indexIn(consumers_, pipe);
    if (i >= 0) consumers_.erase(consumers_.begin() + i);
  }
  // Called after the gate is left and the entry erased, so the peer's call back finds nothing and
  // the recursion ends.
  if (pipe->indexOfProvider(this) >= 0) pipe->removeProvider(this);
}

void unavclInOutPipe::removeProvider(unavclInOutPipe* pipe) {
  if (pipe == nullptr) return;
  {
    base::GateHold h(providersGate_, kListLockTimeout);
    if (!h) return;
    int i = indexIn(providers_, pipe);
    if (i >= 0) providers_.erase(providers_.begin() + i);
  }
  if (pipe->indexOfConsumer(this) >= 0) pipe->removeConsumer(this);
}

bool unavclInOutPipe::activateConsumers(bool activate, uint32_t timeoutMs) {
  // With autoActivate off, consumers keep their state and have to be opened and closed on their
  // own.
  if (!autoActivate) return true;
  bool locked = false;
  for (const Link& l : snapshot(consumers_, consumersGate_, &locked))
    if (auto c = hold(l)) c->doSetActive(activate, timeoutMs);
  return true;
}

// Sends the record only when its checksum differs from the last one sent, so reopening a pipe with
// the same format does not disturb its consumers. The result tells whether this pipe provides
// formats, not whether anyone accepted one.
bool unavclInOutPipe::sendFormat(bool restoreActive) {
  if (!isFormatProvider || consumerCount() == 0) return isFormatProvider;
  std::vector<uint8_t> record = getFormatExchangeData();
  if (record.empty()) return isFormatProvider;
  const uint32_t crc = crc32(record.data(), record.size());
  if (crc != lastFormatCrc_.exchange(crc))
    propagateFormat(record.data(), static_cast<uint32_t>(record.size()), this, restoreActive);
  return true;
}

bool unavclInOutPipe::propagateFormat(const void* data, uint32_t len, unavclInOutPipe* provider, bool restoreActive) {
  // A pipe that is no format provider ends the hand-over here, and that counts as success.
  if (!isFormatProvider) return true;
  bool locked = false;
  std::vector<Link> list = snapshot(consumers_, consumersGate_, &locked);
  if (!locked || list.empty()) return false;
  bool result = true;
  for (const Link& l : list)
    if (auto c = hold(l)) result = c->applyFormat(data, len, restoreActive, provider) && result;
  return result;
}

// The before handler can veto the format, which also keeps it from everything further down. The
// after handler runs even when a consumer below refused.
bool unavclInOutPipe::applyFormat(const void* data, uint32_t len, bool restoreActive, unavclInOutPipe* provider) {
  bool allow = true;
  if (onFormatChangeBefore) onFormatChangeBefore(this, provider, data, len, allow);
  if (!allow) return false;
  const bool result = propagateFormat(data, len, provider, restoreActive);
  if (onFormatChangeAfter) onFormatChangeAfter(this, provider, data, len);
  return result;
}

std::vector<uint8_t> unavclInOutPipe::getFormatExchangeData() { return {}; }

uint64_t unavclInOutPipe::getPosition() { return 0; }

void unavclInOutPipe::setEnableDataProcessing(bool value) { enableDataProcessing_ = value; }

bool unavclInOutPipe::doOpen() {
  inBytes_ = 0;
  outBytes_ = 0;
  dumpOutputOn_ = !trimmed(dumpOutput).empty();
  dumpInputOn_ = !trimmed(dumpInput).empty();
  // Appending the marker also creates the file, which the isRegularFile check below depends on.
  if (dumpOutputOn_) appendMarker(dumpOutput, "Started");
  if (dumpInputOn_) appendMarker(dumpInput, "Started");
  // A file that could not be made is not used.
  dumpOutputOn_ = dumpOutputOn_ && isRegularFile(dumpOutput);
  dumpInputOn_ = dumpInputOn_ && isRegularFile(dumpInput);
  return true;
}

void unavclInOutPipe::doClose() {
  // Stopped ahead of the markers, so that queued chunks are not dumped after "Stopped".
  if (proxyThread_) proxyThread_->stop(base::defaultStopWait);
  if (dumpOutputOn_) appendMarker(dumpOutput, "Stopped");
  if (dumpInputOn_) appendMarker(dumpInput, "Stopped");
}

void unavclInOutPipe::dumpInputChunk(const void* data, uint32_t len) { appendDump(dumpInput, data, len); }

void unavclInOutPipe::appendDump(const std::string& file, const void* data, size_t len) {
  // Producer and proxy threads may both dump; the lock keeps each chunk in one piece.
  std::lock_guard hold(dumpMutex_);
  const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (fd < 0) return;
  const auto* p = static_cast<const uint8_t*>(data);
  while (len > 0) {
    ssize_t n = ::write(fd, p, len);
    // A short write is continued in the next round; an error drops the rest of the chunk without a
    // report.
    if (n <= 0) break;
    p += n;
    len -= static_cast<size_t>(n);
  }
  ::close(fd);
}

void unavclInOutPipe::appendMarker(const std::string& file, const char* what) {
  const std::string text = std::string("\r\n--- Log ") + what + ": " + dateTimeText() + " ---\r\n";
  appendDump(file, text.data(), text.size());
}

}  // namespace velmo::media
