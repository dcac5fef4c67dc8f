#pragma once
// The IP stream components: media pipes whose output goes to the network and whose input
// comes from it, in the audio packets of unaVCIDEPackets.h over UDP (or TCP).
//
//   TunavclIPOutStream  the client: connects to host:port and greets the server (cmd_hello)
//   TunavclIPInStream   the server: listens on port, admits up to maxClients clients and
//                       refuses the others (cmd_refused)
//
// Each connection has a packet stack: a thread that numbers the outgoing packets, holds audio
// back until the format went that way, reassembles incoming fragments and hands whole
// packets to the pipe on its own thread. All IP pipes of a process share one socket manager.

#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "media/unaSocks.h"
#include "media/unaVCIDE.h"
#include "media/unaVCIDEPackets.h"

namespace velmo::media {

enum tunavclProtoType { unapt_TCP = 0, unapt_UDP = 1 };
enum tunavclStreamingMode { unasm_VC = 0, unasm_RAW = 1 };
enum unaIpServerConferenceMode { uipscm_oneToMany = 0 };

class unavclInOutIpPipe;

using tunavclTextDataEvent =
    std::function<void(unavclInOutIpPipe* sender, uint32_t connectionId, const std::string& data)>;
using tunavclUserDataEvent =
    std::function<void(unavclInOutIpPipe* sender, uint32_t connectionId, const void* data, uint32_t len)>;
using tunavclPacketEvent =
    std::function<void(unavclInOutIpPipe* sender, uint32_t connectionId, const unavclInOutIPPacket& packet)>;
using tunavclSocketEvent = std::function<void(unavclInOutIpPipe* sender, uint32_t connectionId, unaSocketEvent event,
                                              const void* data, uint32_t len)>;
using tunavclConnectEvent = std::function<void(unavclInOutIpPipe* sender, uint32_t connectionId, bool connected)>;
using tunavclAcceptClient = std::function<void(unavclInOutIpPipe* sender, uint32_t connectionId, bool& accept)>;

// The packet stack of one connection.
class unavclIpPacketsStack : public base::Thread {
public:
  static constexpr uint32_t kStopTimeout = 500;
  static constexpr uint32_t kGreetingRepeatMs = 1000;

  unavclIpPacketsStack(unavclInOutIpPipe* owner, uint32_t connectionId);
  ~unavclIpPacketsStack() override;

  std::atomic<uint32_t> connectionId;
  // Bit 0 (1): received audio is passed on; bit 1 (2): audio is sent.
  std::atomic<uint32_t> options{3};
  bool formatSent() const { return formatSent_.load(); }
  bool formatReceived() const { return formatReceived_.load(); }

  uint16_t nextPacketId();
  // 0 when sent, -1 when audio is held back, else the send's code.
  int sendGated(uint8_t command, const void* data, uint32_t len);
  // Bytes the socket layer received on this connection.
  void receiveData(const void* data, uint32_t len);
  bool queuePacket(IPPacket&& packet);
  // The client side repeats its greeting until the server's arrives.
  void awaitGreeting();
  bool greetingAwaited() const { return greetingAwaited_.load(); }

  // The stack's own lock, held while the pipe sends through it or feeds it.
  bool enterStack(uint32_t timeoutMs) { return useLock_.enter(timeoutMs); }
  void leaveStack() { useLock_.leave(); }

protected:
  bool beforeStart() override;
  void execute() override;

private:
  void promptGreeting();

  unavclInOutIpPipe* owner_;
  std::atomic<bool> formatSent_{false};
  std::atomic<bool> formatReceived_{false};
  std::mutex sendMutex_;  // ids are taken and sent in one order
  uint16_t lastPacketId_ = 0;
  std::mutex feedMutex_;
  unaFragmentReassembler reassembler_;
  std::mutex queueMutex_;
  std::condition_variable queued_;
  std::deque<IPPacket> queue_;
  uint32_t formatCrc_ = 0;  // of the format received on this run (stack thread only)
  std::atomic<bool> greetingAwaited_{false};
  std::atomic<bool> promptDue_{false};
  std::atomic<uint64_t> lastGreeting_{0};
  base::Gate useLock_;
};

using StackPtr = std::shared_ptr<unavclIpPacketsStack>;

// The socket manager of the IP pipes: routes every event to the pipe of its socket thread.
class unaVcIdeSocks : public unaSocks {
public:
  unaVcIdeSocks();
  ~unaVcIdeSocks() override;
  // The process's manager, made by the first pipe; it goes with the last.
  static std::shared_ptr<unaVcIdeSocks> shared();

  void registerPipe(unavclInOutIpPipe* pipe);
  // Waits until no event is being handled by the pipe (unless on that very thread).
  void unregisterPipe(unavclInOutIpPipe* pipe);
  base::Gate& gate() { return gate_; }

  void event(unaSocketEvent ev, uint32_t threadId, uint32_t connectionId, const void* data, uint32_t len) override;

private:
  std::mutex clientsMutex_;
  std::condition_variable dispatchEnded_;
  std::vector<unavclInOutIpPipe*> clients_;
  base::Gate gate_;
};

// Runs the pipe's own follow-up work (a goodbye's disconnect) off the threads that
// received it, so that no thread waits for itself.
class unaIpPipeWorker : public base::Thread {
public:
  unaIpPipeWorker() : base::Thread(base::ThreadPriority::normal, "ip-pipe-worker") {}
  ~unaIpPipeWorker() override { stop(base::infinite); }
  void post(std::function<void()> task);

protected:
  void execute() override;

private:
  std::mutex mutex_;
  std::deque<std::function<void()>> tasks_;
};

class unavclInOutIpPipe : public unavclInOutPipe {
public:
  unavclInOutIpPipe();
  ~unavclInOutIpPipe() override;

  // Published properties.
  std::string port;
  std::atomic<tunavclProtoType> proto{unapt_UDP};
  std::string bindTo = "0.0.0.0";
  std::atomic<tunavclStreamingMode> streamingMode{unasm_VC};
  // On the connection's packet-stack thread, for each whole packet received.
  tunavclTextDataEvent onTextData;
  tunavclUserDataEvent onUserData;
  tunavclPacketEvent onPacketEvent;
  // On the socket thread (connect, accept, disconnect, errors) or its delivery thread (data).
  tunavclSocketEvent onSocketEvent;
  // On the thread that wrote the chunk into the pipe, once it went out.
  tunavclUserDataEvent onDataSent;

  // Counters, cleared by each open.
  std::atomic<uint64_t> packetsReceived{0}, packetsSent{0}, bytesSent{0}, bytesReceived{0};
  std::atomic<uint32_t> checksumErrors{0}, duplicateFragments{0}, outOfSequence{0}, malformedData{0};

  uint32_t socketThreadId() const { return socketThreadId_.load(); }
  // The local port of the pipe's socket (0 while none is bound).
  uint16_t boundPort();
  bool hasReceivedFormat();
  std::vector<uint8_t> receivedFormat();

  // The connection of the pipe's socket thread, acquired (release it with
  // releaseConnection()); nullptr when absent or not acquired within 2,000 ms.
  ConnectionPtr getConnection(uint32_t connectionId);

  // Frames and sends one packet: 0 when every fragment went out, else a WinSock code
  // (10060 when the send gate stayed busy for 150 ms, 10057 without the connection,
  // 10040 for a packet that cannot be sent whole).
  int sendPacket(uint32_t connectionId, uint16_t packetId, uint8_t command, const void* data, uint32_t len);

  // Virtual operations added by the IP pipes, in slot order.
  virtual int sendPacketTo(uint32_t connectionId, uint8_t command, const void* data, uint32_t len) = 0;
  virtual void dispatchSocketEvent(unaSocketEvent ev, uint32_t threadId, uint32_t connectionId, const void* data,
                                   uint32_t len);
  virtual void sendGoodbye() = 0;
  virtual void deliverRawData(const void* data, uint32_t len);
  virtual bool onNewPacket(const IPPacket& packet, uint32_t connectionId);
  virtual uint32_t startIO() = 0;
  virtual bool handleSocketEvent(unaSocketEvent ev, uint32_t threadId, uint32_t connectionId, const void* data,
                                 uint32_t len);

  // Slots of the pipe base.
  uint32_t doWrite(const void* data, uint32_t len, unavclInOutPipe* provider) override;
  uint32_t doRead(void*, uint32_t) override { return 0; }
  uint32_t getAvailableDataLen(int) override { return 0; }
  bool doOpen() override;
  void doClose() override;
  bool isActive() override { return socketThreadId_.load() > 0; }
  bool enter(uint32_t timeoutMs) override;
  void leave() override;
  bool applyFormat(const void* data, uint32_t len, bool restoreActive, unavclInOutPipe* provider) override;

  // Counts what a stack's reassembly found.
  void countReassembly(const unaFragmentReassembler::Counters& delta);
  // The bytes of a TCP stream can no longer be trusted: that connection ends.
  void connectionBroken(uint32_t connectionId);

protected:
  void afterConstruction() override;
  void beforeDestruction() override;
  bool sendFormatPacket(uint32_t connectionId);
  int protocolNumber() const { return proto == unapt_TCP ? IPPROTO_TCP : IPPROTO_UDP; }
  void setConnectionOptions(uint32_t connectionId);
  bool inOwnSocketEvent() const { return dispatchingThread_.load() == std::this_thread::get_id(); }
  void forgetSocketThread() { socketThreadId_ = 0; }
  // Work handed off the current thread.
  void post(std::function<void()> task);

  std::shared_ptr<unaVcIdeSocks> socks_;
  std::atomic<uint32_t> socketThreadId_{0};
  base::Event socketEventSeen_{true, true};

private:
  friend class unaVcIdeSocks;
  std::atomic<std::thread::id> dispatchingThread_{};
  std::atomic<int> dispatches_{0};
  base::Gate sendGate_;
  std::vector<uint8_t> sendBuffer_;
  std::mutex formatMutex_;
  std::vector<uint8_t> ownFormat_;
  std::vector<uint8_t> receivedFormat_;
  bool hasReceivedFormat_ = false;
  void storeReceivedFormat(const std::vector<uint8_t>& record);
  base::Owned<unaIpPipeWorker> worker_;
};

class TunavclIPOutStream : public unavclInOutIpPipe {
public:
  TunavclIPOutStream();
  ~TunavclIPOutStream() override;

  std::string bindToPort = "0";
  std::string host;
  // On the socket thread.
  tunavclConnectEvent onClientConnect;
  tunavclConnectEvent onClientDisconnect;

  uint32_t connectionId() const { return connectionId_.load(); }
  bool connected() const { return connected_.load(); }
  const StackPtr& stack() const { return stack_; }

  int sendPacketTo(uint32_t connectionId, uint8_t command, const void* data, uint32_t len) override;
  void sendGoodbye() override;
  bool onNewPacket(const IPPacket& packet, uint32_t connectionId) override;
  uint32_t startIO() override;
  bool handleSocketEvent(unaSocketEvent ev, uint32_t threadId, uint32_t connectionId, const void* data,
                         uint32_t len) override;
  uint32_t doWrite(const void* data, uint32_t len, unavclInOutPipe* provider) override;
  void doClose() override;

protected:
  void afterConstruction() override;
  void beforeDestruction() override;

private:
  StackPtr stack_;
  std::atomic<uint32_t> connectionId_{0};
  std::atomic<bool> connected_{false};
};

class TunavclIPInStream : public unavclInOutIpPipe {
public:
  TunavclIPInStream();
  ~TunavclIPInStream() override;

  // On the socket thread, as onAcceptClient.
  tunavclConnectEvent onServerNewClient;
  tunavclConnectEvent onServerClientDisconnect;
  unaIpServerConferenceMode confMode = uipscm_oneToMany;
  std::atomic<int32_t> maxClients{1};
  std::atomic<uint32_t> udpTimeout{180000};
  tunavclAcceptClient onAcceptClient;
  // In the packet format, a peer becomes a client only by its greeting: over UDP a datagram
  // from a new address that is no cmd_hello is dropped and counted; over TCP a connection
  // that sends no cmd_hello within helloTimeout ms is closed (0: never).
  std::atomic<uint32_t> helloTimeout{5000};
  std::atomic<uint32_t> strayDatagrams{0};  // cleared by each open

  uint32_t clientCount();
  uint32_t getClientConnId(uint32_t index);
  // 0x80000000 when there is no such client.
  uint32_t getClientOptions(uint32_t index);
  void setClientOptions(uint32_t index, uint32_t bits);
  StackPtr clientStack(uint32_t connectionId);

  int sendPacketTo(uint32_t connectionId, uint8_t command, const void* data, uint32_t len) override;
  void sendGoodbye() override;
  bool onNewPacket(const IPPacket& packet, uint32_t connectionId) override;
  uint32_t startIO() override;
  bool handleSocketEvent(unaSocketEvent ev, uint32_t threadId, uint32_t connectionId, const void* data,
                         uint32_t len) override;
  uint32_t doWrite(const void* data, uint32_t len, unavclInOutPipe* provider) override;

  virtual void doAcceptClient(uint32_t connectionId, bool& accept);
  virtual void onClientConnectEvent(uint32_t connectionId, bool connected);
  // Whether a client that was not accepted is told so (cmd_refused) before it is removed.
  virtual bool tellsRefusal(uint32_t /*connectionId*/) { return true; }

protected:
  void afterConstruction() override;
  void beforeDestruction() override;

private:
  bool addClient(uint32_t connectionId);
  void removeClient(uint32_t connectionId);

  std::mutex stacksMutex_;
  std::vector<StackPtr> stacks_;
};

// A pipe format record from a peer is used only when it is sound: 20 bytes or more, PCM
// (tag 1) with 8 or 16 bits, 1 to 8 channels and 1,000 to 192,000 samples a second; other
// tags need only a channel count of 1 to 8 and a rate in that range.
bool isSoundFormatRecord(const void* data, uint32_t len);

}  // namespace velmo::media
