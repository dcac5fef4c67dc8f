#include "media/unaVCIDEIP.h"

#include "platform/base/log.h"
#include "platform/base/clock.h"

namespace velmo::media {

unavclIpPacketsStack::unavclIpPacketsStack(unavclInOutIpPipe* owner, uint32_t connId)
    : base::Thread(base::ThreadPriority::timeCritical, "ip-packets"),
      connectionId(connId),
      owner_(owner),
      reassembler_(owner->proto == unapt_TCP) {}

unavclIpPacketsStack::~unavclIpPacketsStack() {
  // Wait for a sender or feeder inside before the thread and the slots go.
  if (useLock_.enter(1000)) useLock_.leave();
  stop(base::infinite);
}

bool unavclIpPacketsStack::beforeStart() {
  {
    std::lock_guard hold(sendMutex_);
    lastPacketId_ = 0;
  }
  {
    std::lock_guard hold(feedMutex_);
    reassembler_ = unaFragmentReassembler(owner_->proto == unapt_TCP);
  }
  {
    std::lock_guard hold(queueMutex_);
    queue_.clear();
  }
  formatSent_ = false;
  formatReceived_ = false;
  formatCrc_ = 0;
  promptDue_ = false;
  greetingAwaited_ = false;
  lastGreeting_ = 0;
  return true;
}

uint16_t unavclIpPacketsStack::nextPacketId() {
  std::lock_guard hold(sendMutex_);
  return ++lastPacketId_;
}

int unavclIpPacketsStack::sendGated(uint8_t command, const void* data, uint32_t len) {
  const bool raw = owner_->streamingMode == unasm_RAW;
  // Raw streams exchange no format, so nothing is held back for one.
  if (raw) formatSent_ = true;
  if (isAudioCommand(command) && !(formatSent_ && (options & 2))) return -1;
  int result;
  {
    // The id is taken and the packet sent in one step, so ids leave in order.
    std::lock_guard hold(sendMutex_);
    const uint16_t id = ++lastPacketId_;
    result = owner_->sendPacket(connectionId, id, command, data, len);
  }
  if (!formatSent_ && isFormatCommand(command)) formatSent_ = result == 0;
  return result;
}

void unavclIpPacketsStack::receiveData(const void* data, uint32_t len) {
  if (status() == base::ThreadStatus::starting) {
    for (int i = 0; i < 10 && status() == base::ThreadStatus::starting; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  if (owner_->streamingMode == unasm_RAW) {
    owner_->deliverRawData(data, len);
    return;
  }
  if (!isRunning()) return;
  bool ok;
  unaFragmentReassembler::Counters before, after;
  {
    std::lock_guard hold(feedMutex_);
    before = reassembler_.counters();
    ok = reassembler_.feed(static_cast<const uint8_t*>(data), len,
                           [this](IPPacket&& p) { queuePacket(std::move(p)); });
    after = reassembler_.counters();
  }
  owner_->countReassembly({after.outOfSequence - before.outOfSequence, after.duplicates - before.duplicates,
                           after.checksumErrors - before.checksumErrors, after.malformed - before.malformed});
  if (!ok) owner_->connectionBroken(connectionId);
}

bool unavclIpPacketsStack::queuePacket(IPPacket&& packet) {
  if (!isRunning()) return false;
  {
    std::lock_guard hold(queueMutex_);
    queue_.push_back(std::move(packet));
  }
  queued_.notify_one();
  return true;
}

void unavclIpPacketsStack::awaitGreeting() {
  lastGreeting_ = base::timeMark();
  greetingAwaited_ = true;
}

void unavclIpPacketsStack::promptGreeting() {
  // At most once a second: the peer answers a hello with its format.
  const uint64_t last = lastGreeting_.load();
  if (last != 0 && base::timeElapsed(last) < kGreetingRepeatMs) return;
  lastGreeting_ = base::timeMark();
  sendGated(cmd_hello, nullptr, 0);
}

void unavclIpPacketsStack::execute() {
  while (!shouldStop()) {
    {
      std::unique_lock lock(queueMutex_);
      queued_.wait_for(lock, std::chrono::milliseconds(100), [this] { return !queue_.empty() || shouldStop(); });
    }
    for (;;) {
      if (shouldStop()) break;
      IPPacket* p = nullptr;
      {
        std::lock_guard hold(queueMutex_);
        if (queue_.empty()) break;
        p = &queue_.front();  // stays queued while it is handled
      }
      const uint8_t cmd = p->header.command;
      bool handled = true;
      if (isFormatCommand(cmd)) {
        // An empty or unsound record is no format: it opens no audio gate. The same record
        // again (the answer to a repeated greeting) changes nothing and is not handed on.
        if (!p->data.empty() && isSoundFormatRecord(p->data.data(), static_cast<uint32_t>(p->data.size()))) {
          const uint32_t crc = crc32(p->data.data(), p->data.size());
          if (formatReceived_ && crc == formatCrc_) {
            handled = false;
          } else {
            formatCrc_ = crc;
            formatReceived_ = true;
            promptDue_ = false;
          }
        }
      } else if (isAudioCommand(cmd)) {
        handled = formatReceived_ && (options & 1);
        // Audio without a format: the peer's format was lost; a hello asks for it again.
        if (!formatReceived_) promptDue_ = true;
      } else if (cmd == cmd_hello) {
        greetingAwaited_ = false;
      }
      try {
        if (handled) owner_->onNewPacket(*p, connectionId);
      } catch (...) {
        log::errorOnce("velmo media", "a packet was dropped: " + log::describeCurrentException());
      }
      if (shouldStop()) break;
      std::lock_guard hold(queueMutex_);
      queue_.pop_front();
    }
    if ((greetingAwaited_ || promptDue_) && !shouldStop()) promptGreeting();
  }
}

}  // namespace velmo::media
