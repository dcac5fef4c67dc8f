#pragma once
// The media pipe: the base of every audio component. A pipe has an active state, consumers
// (pipes it writes its output to) and providers (pipes that write to it), kept symmetrical;
// a format record it can hand down the chain; and events for every chunk that leaves it.
// Activating the head of a chain activates the chain (autoActivate), the format reaches the
// consumers before the provider opens, and every produced chunk is written into each active
// consumer.
//
// Pipes are components: create them with base::makeShared<T>() (or base::make<T>()). The
// links hold pipes weakly, so a pipe that goes away is simply no longer written to.

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/base/component.h"
#include "platform/base/event.h"
#include "platform/base/gate.h"
#include "platform/base/thread.h"

namespace velmo::media {

class unavclInOutPipe;

using unavclPipeDataEvent = std::function<void(unavclInOutPipe* sender, void* data, uint32_t len)>;
using unavclPipeBeforeFormatChangeEvent =
    std::function<void(unavclInOutPipe* sender, unavclInOutPipe* provider, const void* newFormat, uint32_t len,
                       bool& allowFormatChange)>;
using unavclPipeAfterFormatChangeEvent =
    std::function<void(unavclInOutPipe* sender, unavclInOutPipe* provider, const void* newFormat, uint32_t len)>;

// Queues chunks written into a pipe and writes them on its own thread.
class unaDataProxyThread : public base::Thread {
public:
  static constexpr size_t kSlots = 40;  // one stays free: 39 chunks are held at most

  explicit unaDataProxyThread(unavclInOutPipe* pipe);
  ~unaDataProxyThread() override;
  // Bytes taken (len), or 0 when shutting down or the ring is full.
  uint32_t putData(const void* data, uint32_t len, unavclInOutPipe* provider);
  void shutDown();

protected:
  bool beforeStart() override;
  void execute() override;

private:
  struct Slot {
    uint32_t size = 0;
    unavclInOutPipe* provider = nullptr;
    std::vector<uint8_t> buffer;
  };
  unavclInOutPipe* pipe_;
  Slot slots_[kSlots];
  std::atomic<uint32_t> writeIndex_{0};
  std::atomic<uint32_t> readIndex_{0};
  std::atomic<bool> shuttingDown_{false};
  std::mutex putMutex_;  // a pipe may have several providers on several threads
  base::Event dataEvent_;
  bool dumpInputAtStart_ = false;
};

class unavclInOutPipe : public base::Component, public std::enable_shared_from_this<unavclInOutPipe> {
public:
  static constexpr uint32_t kListLockTimeout = 300;
  static constexpr uint32_t kActivateTimeout = 3000;
  static constexpr uint32_t kConsumerActivateTimeout = 10000;

  unavclInOutPipe();
  ~unavclInOutPipe() override;

  // Published properties.
  bool active();
  void setActive(bool value);
  unavclInOutPipe* consumer();
  void setConsumer(unavclInOutPipe* value);
  std::string dumpInput;
  std::string dumpOutput;
  std::atomic<bool> isFormatProvider{false};
  std::atomic<bool> autoActivate{true};
  std::atomic<bool> enableDataProxy{false};
  // Called on the thread the chunk leaves on: the device's or codec's stream-device thread, a
  // packet stack's thread for received audio, the proxy thread with enableDataProxy, else the
  // thread that wrote into the pipe. A handler posts to the loop thread what a form must show.
  unavclPipeDataEvent onDataAvailable;
  unavclPipeDataEvent onDataDSP;
  // On the thread that hands the format on: the one activating the chain, or a packet stack's
  // when a format packet arrives.
  unavclPipeAfterFormatChangeEvent onFormatChangeAfter;
  unavclPipeBeforeFormatChangeEvent onFormatChangeBefore;

  bool enableDataProcessing() const { return enableDataProcessing_.load(); }
  // The published setter (through the virtual operation).
  void setEnableDataProcessingProperty(bool value) { setEnableDataProcessing(value); }

  bool open();
  // timeout 0 means 3,000 ms.
  bool close(uint32_t timeoutMs = 0);
  // Returns the value of active at its end.
  bool doSetActive(bool activate, uint32_t timeoutMs);

  uint32_t write(const void* data, uint32_t len, unavclInOutPipe* provider = nullptr);

  uint32_t consumerCount();
  unavclInOutPipe* consumerAt(uint32_t index);
  int indexOfConsumer(unavclInOutPipe* pipe);
  int indexOfProvider(unavclInOutPipe* pipe);

  bool sendFormat(bool restoreActive);
  bool propagateFormat(const void* data, uint32_t len, unavclInOutPipe* provider, bool restoreActive);
  bool activateConsumers(bool activate, uint32_t timeoutMs);
  void doDataDSP(void* data, uint32_t len);
  void doDataAvailable(void* data, uint32_t len);

  uint64_t inBytes() const { return inBytes_.load(); }
  uint64_t outBytes() const { return outBytes_.load(); }

  // While loading, active only stores its value; loaded() applies a stored true.
  void beginLoading() { loading_ = true; }
  virtual void loaded();
  bool isLoading() const { return loading_.load(); }

  // Virtual operations, in slot order.
  virtual uint32_t doWrite(const void* data, uint32_t len, unavclInOutPipe* provider) = 0;
  virtual uint32_t doRead(void* data, uint32_t len) = 0;
  virtual uint32_t getAvailableDataLen(int index) = 0;
  virtual bool doOpen();
  virtual void doClose();
  virtual bool isActive() = 0;
  virtual bool enter(uint32_t timeoutMs) = 0;
  virtual void leave() = 0;
  virtual bool onNewData(void* data, uint32_t len, unavclInOutPipe* provider);
  virtual bool applyFormat(const void* data, uint32_t len, bool restoreActive, unavclInOutPipe* provider);
  // The format record handed to consumers (empty: none).
  virtual std::vector<uint8_t> getFormatExchangeData();
  virtual uint64_t getPosition();
  virtual bool addProvider(unavclInOutPipe* pipe);
  virtual void removeProvider(unavclInOutPipe* pipe);
  virtual bool addConsumer(unavclInOutPipe* pipe, bool forceNewFormat = true);
  virtual void removeConsumer(unavclInOutPipe* pipe);
  virtual void setEnableDataProcessing(bool value);

  // Appends a chunk to the dump file of the input (the proxy thread writes it too).
  void dumpInputChunk(const void* data, uint32_t len);
  bool dumpInputOn() const { return dumpInputOn_.load(); }

protected:
  void afterConstruction() override;
  void beforeDestruction() override;

private:
  struct Link {
    unavclInOutPipe* raw;
    std::weak_ptr<unavclInOutPipe> weak;
    bool shared;
  };
  // The pipe of a link for use now; empty when it went away.
  static std::shared_ptr<unavclInOutPipe> hold(const Link& l);
  static Link linkTo(unavclInOutPipe* pipe);
  std::vector<Link> snapshot(std::vector<Link>& list, base::Gate& gate, bool* locked);
  static int indexIn(const std::vector<Link>& list, unavclInOutPipe* pipe);
  void appendDump(const std::string& file, const void* data, size_t len);
  void appendMarker(const std::string& file, const char* what);

  std::atomic<bool> storedActive_{false};
  std::atomic<bool> loading_{false};
  std::atomic<int> activationFlag_{0};
  std::atomic<bool> enableDataProcessing_{true};
  std::atomic<bool> dumpOutputOn_{false};
  std::atomic<bool> dumpInputOn_{false};
  std::atomic<uint64_t> inBytes_{0};
  std::atomic<uint64_t> outBytes_{0};
  std::atomic<uint32_t> lastFormatCrc_{0};
  base::Gate consumersGate_;
  std::vector<Link> consumers_;
  base::Gate providersGate_;
  std::vector<Link> providers_;
  base::Gate activationGate_;
  base::Owned<unaDataProxyThread> proxyThread_;
  std::mutex dumpMutex_;
};

}  // namespace velmo::media
