// The registry store, the keys a control registers, and CoCreateInstance's failures.

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <fstream>
#include <sstream>
#include <thread>

#include "platform/com/coCreateInstance.h"
#include "platform/com/connectionPoint.h"
#include "platform/com/controlRegistration.h"
#include "platform/com/tests/comTestSupport.h"
#include "platform/com/tests/testControl.h"

namespace {

using namespace velmo::com;
using namespace velmo::com::testing;
namespace fs = std::filesystem;

// Exercises the registry store on files in a temporary directory, then the registration and object
// creation built on top of it. The store tests write a file, reopen it in a second RegistryStore
// and compare, so they check what reached the disk. The control tests load the built test library,
// call its exports through callExport and look at the registry file those exports changed.
// Creation tests need a TempRegistry to exist first, and then either a registration or a
// hand-written InprocServer32 value, because the class is found through that file.
std::string readFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Looks the export up by name on each call, so the test goes through the built library as a host
// would. A missing export gives E_FAIL, which makes the S_OK assertions of the callers fail
// instead of calling a null pointer.
HRESULT callExport(const char* name) {
  auto fn = reinterpret_cast<DllRegisterServerFn>(libraryExport(VELMO_TEST_CONTROL, name));
  return fn ? fn() : E_FAIL;
}

// VELMO_REGISTRY is taken as the whole file path, while XDG_CONFIG_HOME is only a base to which
// /velmo/registry is added. Environment variables belong to the whole process, so both are unset
// again before later tests run.
TEST(RegistryStore, DefaultPathFollowsTheSettings) {
  setenv("VELMO_REGISTRY", "/x/reg", 1);
  EXPECT_EQ(RegistryStore::defaultPath(), "/x/reg");
  unsetenv("VELMO_REGISTRY");
  setenv("XDG_CONFIG_HOME", "/cfg", 1);
  EXPECT_EQ(RegistryStore::defaultPath(), "/cfg/velmo/registry");
  unsetenv("XDG_CONFIG_HOME");
}

TEST(RegistryStore, ValuesSurviveASaveWithoutRegardToCase) {
  TempRegistry dir;
  RegistryStore store(dir.dir() + "/sub/folder/registry");  // folders are made on save
  // Quotes, a backslash, a newline and a tab must all be escaped in the file. Written raw, the
  // newline would split the value over two lines and the quotes would end it early.
  store.setValue("CLSID\\{A}\\InprocServer32", "", "/lib/with \"quotes\"\\and\nnewline\tand tab");
  store.setValue("CLSID\\{A}\\InprocServer32", "ThreadingModel", "Apartment");
  store.createKey("CLSID\\{A}\\Insertable");
  ASSERT_TRUE(store.save());

  // A fresh store starts without the values set above, so whatever it returns was read from the
  // file.
  RegistryStore again(store.path());
  ASSERT_TRUE(again.load());
  EXPECT_EQ(again.value("clsid\\{a}\\inprocserver32"), "/lib/with \"quotes\"\\and\nnewline\tand tab");
  EXPECT_EQ(again.value("CLSID\\{A}\\InprocServer32", "threadingmodel"), "Apartment");
  EXPECT_TRUE(again.keyExists("CLSID\\{A}\\Insertable"));
  EXPECT_TRUE(again.keyExists("CLSID"));  // keys above exist too
  EXPECT_EQ(again.subKeys("CLSID\\{A}"), (std::vector<std::string>{"InprocServer32", "Insertable"}));
  EXPECT_FALSE(again.value("CLSID\\{A}", "missing"));

  // Deleting takes the whole subtree, InprocServer32 included, but leaves the parent CLSID. The
  // doubled separator in the last check would name an empty key between two backslashes, which is
  // refused with an exception.
  again.deleteTree("clsid\\{A}");
  EXPECT_FALSE(again.keyExists("CLSID\\{A}\\InprocServer32"));
  EXPECT_TRUE(again.keyExists("CLSID"));
  EXPECT_THROW(again.createKey("bad\\\\key"), std::invalid_argument);
}

TEST(RegistryStore, ADamagedFileIsReportedAndNeverReplaced) {
  TempRegistry dir;
  const std::string damaged = "[CLSID\\{A}]\n@=\"unclosed\n";
  std::ofstream(dir.path()) << damaged;
  RegistryStore store(dir.path());
  std::string error;
  EXPECT_FALSE(store.load(&error));
  EXPECT_NE(error.find("line 2"), std::string::npos) << error;
  // An update has to load before it can change anything. If it went on after a failed load, saving
  // would replace the damaged file with just the new K value, and the user's remaining data would
  // be gone.
  EXPECT_EQ(RegistryStore::update(dir.path(), [](RegistryStore& r) { r.setValue("K", "", "v"); }), REGDB_E_READREGDB);
  EXPECT_FALSE(takeErrorText().empty());
  EXPECT_EQ(readFile(dir.path()), damaged);
}

// Eight threads each make ten updates, so 80 values must be there at the end. Each update reads,
// changes and rewrites the file. If two of them started from the same contents, the later save
// would drop the other's value.
TEST(RegistryStore, ConcurrentUpdatesLoseNothingAndLeaveNoTemporaryFiles) {
  TempRegistry dir;
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t)
    threads.emplace_back([&, t] {
      for (int i = 0; i < 10; ++i)
        RegistryStore::update(dir.path(), [&](RegistryStore& r) {
          r.setValue("Key" + std::to_string(t), std::to_string(i), "x");
        });
    });
  for (auto& th : threads) th.join();
  RegistryStore store(dir.path());
  ASSERT_TRUE(store.load());
  for (int t = 0; t < 8; ++t)
    for (int i = 0; i < 10; ++i)
      EXPECT_TRUE(store.value("Key" + std::to_string(t), std::to_string(i))) << t << " " << i;
  // Only the registry and its lock file may remain; any other name is a leftover of a save.
  for (const auto& entry : fs::directory_iterator(dir.dir()))
    EXPECT_TRUE(entry.path().filename() == "registry" || entry.path().filename() == "registry.lock") << entry.path();
}

TEST(ControlRegistration, RegisterWritesTheControlKeysAndUnregisterRemovesThem) {
  TempRegistry registry;
  // An unrelated key put in beforehand shows that unregistering removes the control's own keys and
  // nothing beside them.
  RegistryStore::update(registry.path(), [](RegistryStore& r) { r.setValue("Other\\Key", "", "kept"); });
  ASSERT_EQ(callExport("DllRegisterServer"), S_OK) << takeErrorText();

  RegistryStore store(registry.path());
  ASSERT_TRUE(store.load());
  const std::string key = "CLSID\\" + guidText(CLSID_TestControl);
  // The registered path is the resolved one, so the expected path must be made canonical too. A
  // relative path or a symbolic link would otherwise differ as text.
  const std::string library = fs::canonical(VELMO_TEST_CONTROL).string();
  EXPECT_EQ(store.value(key), "TestControl Control");
  EXPECT_EQ(store.value(key + "\\InprocServer32"), library);
  EXPECT_EQ(store.value(key + "\\InprocServer32", "ThreadingModel"), "Apartment");
  // OLEMISC_SIMPLEFRAME is 0x10000 and OLEMISC_ACTSLIKELABEL is 0x2000. Together they make
  // 0x12000, stored as decimal text.
  EXPECT_EQ(store.value(key + "\\MiscStatus\\1"), "73728");  // 0x12000
  EXPECT_EQ(store.value(key + "\\ToolboxBitmap32"), library + ",1");
  EXPECT_EQ(store.value(key + "\\TypeLib"), guidText(LIBID_TestControlLib));
  EXPECT_EQ(store.value(key + "\\ProgID"), ProgID_TestControl);
  EXPECT_TRUE(store.keyExists(key + "\\Control"));
  EXPECT_TRUE(store.keyExists(key + "\\Implemented Categories\\{7DD95801-9882-11CF-9FA9-00AA006C42C4}"));
  EXPECT_TRUE(store.keyExists(key + "\\Implemented Categories\\{7DD95802-9882-11CF-9FA9-00AA006C42C4}"));
  EXPECT_TRUE(store.keyExists(key + "\\Insertable"));
  EXPECT_EQ(store.value("TypeLib\\" + guidText(LIBID_TestControlLib) + "\\2.0"), "VelmoTestLib");
  EXPECT_EQ(store.value("Interface\\" + guidText(ITestControl::iid)), "ITestControl");
  CLSID clsid;
  ASSERT_EQ(CLSIDFromProgID(ProgID_TestControl, &clsid), S_OK);
  EXPECT_EQ(clsid, CLSID_TestControl);

  ASSERT_EQ(callExport("DllUnregisterServer"), S_OK);
  // The same store object is loaded again, so load must drop the earlier contents; otherwise the
  // removed keys would still be found.
  ASSERT_TRUE(store.load());
  EXPECT_FALSE(store.keyExists(key));
  EXPECT_FALSE(store.keyExists(ProgID_TestControl));
  EXPECT_FALSE(store.keyExists("TypeLib\\" + guidText(LIBID_TestControlLib)));
  EXPECT_FALSE(store.keyExists("Interface\\" + guidText(ITestControl::iid)));
  EXPECT_EQ(store.value("Other\\Key"), "kept");
  EXPECT_EQ(CLSIDFromProgID(ProgID_TestControl, &clsid), CO_E_CLASSSTRING);
}

TEST(CoCreateInstance, FailsClearlyForClassesThatCannotBeMade) {
  TempRegistry registry;
  ComPtr<IUnknown> object;
  // With no entry for the class the lookup itself fails, and the error text must name the CLSID
  // that was asked for.
  EXPECT_EQ(CoCreateInstance(CLSID_TestControl, nullptr, CLSCTX_INPROC_SERVER, IUnknown::iid, object.outVoid()),
            REGDB_E_CLASSNOTREG);
  EXPECT_NE(takeErrorText().find(guidText(CLSID_TestControl)), std::string::npos);

  const std::string key = "CLSID\\" + guidText(CLSID_TestControl) + "\\InprocServer32";
  struct Case {
    std::string library;
    HRESULT hr;
  } cases[] = {
      {registry.dir() + "/missing.so", CO_E_DLLNOTFOUND},
      {"relative/library.so", CO_E_DLLNOTFOUND},  // never searched for
      {VELMO_COM_LIBRARY, CO_E_ERRORINDLL},       // loads, but serves no class
  };
  // Each round overwrites the same InprocServer32 value, so only the library differs between
  // cases. Taking the error text also empties it, so a round can't pass on the text of the one
  // before.
  for (const Case& c : cases) {
    RegistryStore::update(registry.path(), [&](RegistryStore& r) { r.setValue(key, "", c.library); });
    EXPECT_EQ(CoCreateInstance(CLSID_TestControl, nullptr, CLSCTX_INPROC_SERVER, IUnknown::iid, object.outVoid()), c.hr)
        << c.library;
    EXPECT_FALSE(takeErrorText().empty());
    EXPECT_FALSE(object);
  }
}

TEST(CoCreateInstance, RefusesARegistryOthersMayWrite) {
  TempRegistry registry;
  ASSERT_EQ(callExport("DllRegisterServer"), S_OK);
  // Mode 0622 keeps read and write for the owner and adds write for group and others. Anyone able
  // to write this file could choose which library gets loaded, so creation stops with
  // E_ACCESSDENIED.
  ASSERT_EQ(::chmod(registry.path().c_str(), 0622), 0);
  ComPtr<IUnknown> object;
  EXPECT_EQ(CoCreateInstance(CLSID_TestControl, nullptr, CLSCTX_INPROC_SERVER, IUnknown::iid, object.outVoid()),
            E_ACCESSDENIED);
  EXPECT_NE(takeErrorText().find("written by others"), std::string::npos);
  // Nothing but the mode changes before the second attempt, so its success shows that the
  // permissions alone caused the refusal.
  ASSERT_EQ(::chmod(registry.path().c_str(), 0600), 0);
  EXPECT_EQ(CoCreateInstance(CLSID_TestControl, nullptr, CLSCTX_INPROC_SERVER, IUnknown::iid, object.outVoid()),
            S_OK);
}

TEST(CoCreateInstance, AsksTheFactoryForTheInterface) {
  TempRegistry registry;
  ASSERT_EQ(callExport("DllRegisterServer"), S_OK);
  ComPtr<IConnectionPointContainer> container;
  EXPECT_EQ(CoCreateInstance(CLSID_TestControl, nullptr, CLSCTX_INPROC_SERVER, IConnectionPointContainer::iid,
                             container.outVoid()),
            S_OK);
  ComPtr<IClassFactory> factory;
  ASSERT_EQ(CoGetClassObject(CLSID_TestControl, CLSCTX_INPROC_SERVER, nullptr, IClassFactory::iid, factory.outVoid()),
            S_OK);
  ComPtr<IUnknown> object;
  // A non-null outer object asks for aggregation, which this factory declines. The next call
  // passes no outer object but an interface the control lacks, so it gets as far as the interface
  // query and fails there.
  EXPECT_EQ(factory->CreateInstance(container.get(), IUnknown::iid, object.outVoid()), CLASS_E_NOAGGREGATION);
  EXPECT_EQ(factory->CreateInstance(nullptr, guidLiteral("{11111111-2222-3333-4444-555555555555}"), object.outVoid()),
            E_NOINTERFACE);
}

}  // namespace
