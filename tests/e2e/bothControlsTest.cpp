// Both control libraries loaded into one process, as a host that embeds a server and a client
// does: each layer with process or thread state is there once, so a window made through one
// control's desktop layer is the other's window too.
//
// The test links neither the desktop layer nor the others below the component layer: it reaches
// each control's own view of a layer through the control's handle (dlsym searches the library
// and what it needs), by the layer calls' linker names.

#include <dlfcn.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>

#include "client_control/ZOLVelmoClientLib_TLB.h"
#include "platform/com/classFactory.h"
#include "platform/desktop/window.h"
#include "platform/loop/loop.h"
#include "server_control/ZOLVelmoServerLib_TLB.h"
#include "tests/support/tempFolder.h"

namespace {

using namespace velmo;
namespace fs = std::filesystem;

// A call of a layer, by its linker name, and the library that must hold it.
struct LayerCall {
  const char* library;
  const char* symbol;
};

const LayerCall kLayerCalls[] = {
    {"libvelmo_base.so", "_ZN5velmo4base5clockEv"},
    {"libvelmo_loop.so", "_ZN5velmo4loop4Loop13forThisThreadEv"},
    {"libvelmo_process.so", "_ZN5velmo7process12ChildProcess4reapEb"},
    {"libvelmo_xml.so", "_ZN5velmo3xml11XmlDocument4readESt17basic_string_viewIcSt11char_traitsIcEE"},
    {"libvelmo_image.so", "_ZN5velmo5image12bitsPerPixelENS0_11PixelFormatE"},
    {"libvelmo_com.so", "_ZN5velmo3com16CoCreateInstanceERKNS0_4GUIDEPNS0_8IUnknownEjS3_PPv"},
    {"libvelmo_desktop.so", "_ZN5velmo7desktop14WindowRegistry9newHandleEv"},
    {"libvelmo_net.so", "_ZN5velmo3net12ClientSocket4openEv"},
    {"libvelmo_presenter.so", "_ZN5velmo5forms12setPresenterESt10shared_ptrINS0_9PresenterEE"},
    {"libvelmo_forms.so", "_ZN5velmo5forms9showModalERNS0_4FormENS0_11ModalResultE"},
    {"libvelmo_avifile.so", "_ZN5velmo7avifile18CompressorRegistry9installedEv"},
    {"libvelmo_wave.so", "_ZN5velmo4wave10deviceInfoENS0_9DirectionEi"},
    {"libvelmo_capture.so", "_ZN5velmo7capture14activeBackendsEv"},
    {"libvelmo_components.so", "_ZN5velmo10components12TAviWriter_210releaseAllEv"},
};

// The desktop layer's calls the test makes through each control's view of it.
using CurrentRegistry = std::shared_ptr<desktop::WindowRegistry> (*)();
using FindWindow = std::optional<desktop::WindowEntry> (*)(const char*, const char*);
using SendCopyData = desktop::SendResult (*)(desktop::WindowRegistry&, const desktop::WindowEntry&,
                                             desktop::WindowHandle, const desktop::CopyData&);

struct DesktopView {
  CurrentRegistry currentRegistry = nullptr;
  FindWindow findWindow = nullptr;
  SendCopyData sendCopyData = nullptr;
};

std::string fileOf(void* address) {
  Dl_info info{};
  if (address == nullptr || dladdr(address, &info) == 0 || info.dli_fname == nullptr) return {};
  return fs::path(info.dli_fname).filename().string();
}

class BothControls : public ::testing::Test {
protected:
  void SetUp() override {
    folders.emplace("velmo-both-controls");
    setenv("VELMO_SEND_TIMEOUT_MS", "3000", 1);  // a missed window fails in 3 s, not 10
    server = dlopen(VELMO_SERVER_LIBRARY, RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(server, nullptr) << dlerror();
    client = dlopen(VELMO_CLIENT_LIBRARY, RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(client, nullptr) << dlerror();
  }
  void TearDown() override {
    serverControl.reset();
    clientControl.reset();
    loop.runFor(20);
    folders.reset();
  }

  static com::ComPtr<com::IDispatch> create(void* library, const com::CLSID& clsid) {
    using GetClassObject = com::HRESULT (*)(const com::CLSID&, const com::IID&, void**);
    auto get = reinterpret_cast<GetClassObject>(dlsym(library, "DllGetClassObject"));
    com::ComPtr<com::IClassFactory> factory;
    com::ComPtr<com::IDispatch> made;
    if (get == nullptr || get(clsid, com::IClassFactory::iid, factory.outVoid()) != com::S_OK) return made;
    factory->CreateInstance(nullptr, com::IID_IDispatch, made.outVoid());
    return made;
  }
  static DesktopView desktopOf(void* library) {
    return {reinterpret_cast<CurrentRegistry>(dlsym(library, "_ZN5velmo7desktop14WindowRegistry7currentEv")),
            reinterpret_cast<FindWindow>(dlsym(library, "_ZN5velmo7desktop10findWindowEPKcS2_")),
            reinterpret_cast<SendCopyData>(dlsym(
                library,
                "_ZN5velmo7desktop12sendCopyDataERNS0_14WindowRegistryERKNS0_11WindowEntryEmRKNS0_8CopyDataE"))};
  }

  std::optional<test_support::PrivateFolders> folders;
  void* server = nullptr;
  void* client = nullptr;
  com::ComPtr<com::IDispatch> serverControl;
  com::ComPtr<com::IDispatch> clientControl;
  loop::Loop& loop = loop::Loop::forThisThread();
};

TEST_F(BothControls, ReachEveryLayerInItsOwnLibraryOnly) {
  for (const LayerCall& call : kLayerCalls) {
    SCOPED_TRACE(call.library);
    void* viaServer = dlsym(server, call.symbol);
    void* viaClient = dlsym(client, call.symbol);
    ASSERT_TRUE(viaServer != nullptr || viaClient != nullptr) << "neither control reaches " << call.symbol;
    if (viaServer != nullptr) {
      EXPECT_EQ(fileOf(viaServer), call.library);
    }
    if (viaClient != nullptr) {
      EXPECT_EQ(fileOf(viaClient), call.library);
    }
    if (viaServer != nullptr && viaClient != nullptr) {
      EXPECT_EQ(viaServer, viaClient);
    }
  }
}

TEST_F(BothControls, FindAndReachEachOthersChannelWindow) {
  // Each control opens its text channel window when it is made: the server's on the default
  // channel, the client's on a channel named after the instance.
  serverControl = create(server, server_control::CLASS_ZOLVelmoServer);
  ASSERT_TRUE(serverControl);
  clientControl = create(client, client_control::CLASS_ZOLVelmoClient);
  ASSERT_TRUE(clientControl);

  const DesktopView viaServer = desktopOf(server), viaClient = desktopOf(client);
  ASSERT_TRUE(viaServer.currentRegistry && viaServer.findWindow && viaServer.sendCopyData);
  ASSERT_TRUE(viaClient.currentRegistry && viaClient.findWindow && viaClient.sendCopyData);

  const auto serverChannel = viaClient.findWindow("ssSimpleIPC_CommWnd", "ssSimpleIPC_IPCName");
  ASSERT_TRUE(serverChannel) << "the client's view misses the server's channel window";
  const auto clientChannel = viaServer.findWindow("ssSimpleIPC_CommWnd", nullptr);  // the newest
  ASSERT_TRUE(clientChannel);
  EXPECT_NE(clientChannel->title, "ssSimpleIPC_IPCName") << "the server's view misses the client's channel window";
  EXPECT_NE(clientChannel->handle, serverChannel->handle);
  EXPECT_EQ(serverChannel->pid, getpid());
  EXPECT_EQ(clientChannel->pid, getpid());

  // A text sent through the client's view to the server's window, both on this thread, is
  // delivered at once: the desktop layer knows the window as one of this thread's.
  const std::string text = "PING";
  const desktop::CopyData record{1, std::as_bytes(std::span(text.c_str(), text.size() + 1))};
  auto registry = viaClient.currentRegistry();
  ASSERT_TRUE(registry);
  EXPECT_EQ(registry, viaServer.currentRegistry());
  EXPECT_TRUE(viaClient.sendCopyData(*registry, *serverChannel, clientChannel->handle, record).delivered);
}

}  // namespace
