// The loader and COM activation with a probe module that logs its static construction and
// destruction and every DllMain notification.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "ProbeClass.h"
#include "dshow/comptr.h"
#include "support/filters/FakeUnknown.h"
#include "platform/registry/TempRegistry.h"
#include "platform/registry/Watchdog.h"
#include "win32/text.h"

namespace {

using tavrimo::com::ComPtr;
using tavrimo::test::TempRegistry;

// Given a null buffer, realpath allocates the result with malloc, so it is copied into a string
// before it is freed. When the path cannot be resolved it returns null; the path then comes back
// unchanged, and free does nothing with null.
std::string RealPath(const char *path) {
  char *resolved = realpath(path, nullptr);
  std::string result = resolved ? resolved : path;
  free(resolved);
  return result;
}

// With links resolved, as the loader reports module paths.
const std::string kProbe = RealPath(TAVRIMO_PROBE_MODULE);

// Makes `path` the default value of the class's InprocServer32 key, which is where activation
// looks for the module. A second call for the same class replaces the path, and the loop over bad
// servers relies on that. It returns void because gtest's ASSERT macros leave the function without
// a value.
void RegisterServer(REFCLSID clsid, const std::string &path) {
  const std::wstring key = L"CLSID\\" + tavrimo::com::GuidToWideString(clsid) + L"\\InprocServer32";
  HKEY server = nullptr;
  ASSERT_EQ(RegCreateKeyExW(HKEY_CLASSES_ROOT, key.c_str(), 0, nullptr, 0, KEY_WRITE, nullptr,
                            &server, nullptr),
            ERROR_SUCCESS);
  const std::wstring wide = tavrimo::win32::WideFromUtf8(path);
  // The null name selects the key's default value. The size is in bytes and takes in the
  // terminating zero: a path of 10 characters is stored as 11 * sizeof(WCHAR) bytes.
  ASSERT_EQ(RegSetValueExW(server, nullptr, 0, REG_SZ, reinterpret_cast<const BYTE *>(wide.c_str()),
                           static_cast<DWORD>((wide.size() + 1) * sizeof(WCHAR))),
            ERROR_SUCCESS);
  RegCloseKey(server);
}

// Gives each test a registry folder of its own, a probe log inside it and an initialised COM
// thread. `registry` is a member, so the folder exists before SetUp places the log there and
// outlasts TearDown, during which the probe may still write its last events.
class ActivationTest : public ::testing::Test {
protected:
  void SetUp() override {
    log = registry.Folder() + "/probe.log";
    setenv("TAVRIMO_PROBE_LOG", log.c_str(), 1);
    // A value inherited from the environment that started the tests would make the probe refuse
    // its attach.
    unsetenv("TAVRIMO_PROBE_REFUSE");
    // S_OK, not S_FALSE: this is the thread's first initialisation, so the test before it left
    // none open.
    ASSERT_EQ(CoInitialize(nullptr), S_OK);
  }
  void TearDown() override {
    // Comes first, because the last uninitialise unloads modules that are no longer used. A probe
    // still mapped after it is held by something the test did not release. The log variable is
    // unset afterwards, so that a detach at this point still reaches the test's log.
    CoUninitialize();
    unsetenv("TAVRIMO_PROBE_LOG");
    EXPECT_FALSE(tavrimo::com::IsModuleMapped(kProbe)) << "a test left the probe loaded";
  }
  // Reads the whole log afresh on each call. The probe appends a line and closes the file for each
  // event, so what has happened so far is complete on disk. With no log file the list is empty,
  // which other tests take as proof that the probe did not run.
  std::vector<std::string> Events() const {
    std::vector<std::string> events;
    std::ifstream in(log);
    for (std::string line; std::getline(in, line);) events.push_back(line);
    return events;
  }
  using Events_t = std::vector<std::string>;

  TempRegistry registry;
  std::string log;
};

// Follows one module through its life: the first activation loads it, two objects hold it in turn,
// and CoFreeUnusedLibraries drops it once the probe's own count is back at zero. The probe's log
// and the loader's observer are checked against each other.
TEST_F(ActivationTest, AModuleLoadsAttachesAndLeavesWhenItsLastObjectIsGone) {
  RegisterServer(CLSID_Probe, kProbe);
  std::vector<std::pair<HMODULE, DWORD>> notified;
  // The observer sees the same notifications from the loader's side. It refers to `notified` in
  // this frame, so the previous observer is put back at the end of the test.
  auto previous = tavrimo::com::SetLoaderObserver([&](HMODULE module, DWORD reason, BOOL result) {
    EXPECT_TRUE(result);
    notified.emplace_back(module, reason);
  });

  ComPtr<IUnknown> object;
  ASSERT_EQ(
      CoCreateInstance(CLSID_Probe, nullptr, CLSCTX_INPROC_SERVER, IID_IUnknown, object.PutVoid()),
      S_OK)
      << tavrimo::com::ActivationErrorText();
  EXPECT_TRUE(tavrimo::com::IsComModuleLoaded(kProbe));
  // Static constructors run while the library is being opened, before the loader can call its
  // DllMain, hence this order.
  EXPECT_EQ(Events(), (Events_t{"construct", "attach"}));

  // A second object comes from the module already loaded.
  ComPtr<IUnknown> second;
  ASSERT_EQ(CoCreateInstance(CLSID_Probe, nullptr, CLSCTX_ALL, IID_IUnknown, second.PutVoid()),
            S_OK);
  // Still two events: the second activation neither opened the module again nor sent it another
  // attach.
  EXPECT_EQ(Events().size(), 2u);

  // While objects live the module stays.
  CoFreeUnusedLibraries();
  EXPECT_TRUE(tavrimo::com::IsModuleMapped(kProbe));
  // The probe's object count falls from 2 to 1, so its DllCanUnloadNow still answers S_FALSE and
  // the module has to stay.
  object.Reset();
  CoFreeUnusedLibraries();
  EXPECT_TRUE(tavrimo::com::IsModuleMapped(kProbe));

  // The count reaches 0, but releasing the object does not unload the module by itself; the call
  // that follows asks DllCanUnloadNow and closes it.
  second.Reset();
  CoFreeUnusedLibraries();
  EXPECT_FALSE(tavrimo::com::IsComModuleLoaded(kProbe));
  EXPECT_FALSE(tavrimo::com::IsModuleMapped(kProbe));
  // Detach before the static objects go, and no thread notifications at all.
  EXPECT_EQ(Events(), (Events_t{"construct", "attach", "detach", "destruct"}));
  // One attach and one detach, both for the same handle: the second activation and the two earlier
  // calls that freed nothing sent no notification.
  ASSERT_EQ(notified.size(), 2u);
  EXPECT_EQ(notified[0].second, static_cast<DWORD>(DLL_PROCESS_ATTACH));
  EXPECT_EQ(notified[1].second, static_cast<DWORD>(DLL_PROCESS_DETACH));
  EXPECT_EQ(notified[0].first, notified[1].first);
  tavrimo::com::SetLoaderObserver(previous);
}

// Unloads without any call to CoFreeUnusedLibraries: ending COM on its last initialised thread has
// to do the same work.
TEST_F(ActivationTest, TheLastUninitialiseUnloadsWhatIsUnused) {
  RegisterServer(CLSID_Probe, kProbe);
  {
    ComPtr<IUnknown> object;
    ASSERT_EQ(CoCreateInstance(CLSID_Probe, nullptr, CLSCTX_INPROC_SERVER, IID_IUnknown,
                               object.PutVoid()),
              S_OK);
  }
  // The object went at the end of the block above, yet the module is still mapped, so the
  // unloading seen next is the work of CoUninitialize.
  EXPECT_TRUE(tavrimo::com::IsModuleMapped(kProbe));
  CoUninitialize();
  EXPECT_FALSE(tavrimo::com::IsModuleMapped(kProbe));
  // TearDown calls CoUninitialize once more, so the initialisation ended above has to be replaced.
  ASSERT_EQ(CoInitialize(nullptr), S_OK);
}

// No object is made here. The probe's factory counts its references in `locks`, and while that is
// not zero DllCanUnloadNow answers S_FALSE.
TEST_F(ActivationTest, TheClassObjectKeepsTheModuleWhileItIsHeld) {
  RegisterServer(CLSID_Probe, kProbe);
  ComPtr<IClassFactory> factory;
  ASSERT_EQ(CoGetClassObject(CLSID_Probe, CLSCTX_INPROC_SERVER, nullptr, IID_IClassFactory,
                             factory.PutVoid()),
            S_OK);
  CoFreeUnusedLibraries();
  EXPECT_TRUE(tavrimo::com::IsModuleMapped(kProbe));
  factory.Reset();
  CoFreeUnusedLibraries();
  EXPECT_FALSE(tavrimo::com::IsModuleMapped(kProbe));
}

// One row of the table below: a label for the trace, the path to register, the result expected
// from activation and a piece of the error text. The results tell a path that leads to no module
// (CO_E_DLLNOTFOUND) from something that was found but cannot serve (CO_E_ERRORINDLL).
struct BadServer {
  const char *what;
  std::string path;
  HRESULT expected;
  const char *says = ""; // in the activation error
};

TEST_F(ActivationTest, OnlyTheModuleTheRegistryNamesIsLoaded) {
  const std::string notAModule = registry.Folder() + "/text.ax";
  // The temporary stream closes at the end of the statement, so the text is in the file before
  // anything tries to load it.
  std::ofstream(notAModule) << "not a module";
  // Opening a FIFO would wait for a writer for ever; a folder or a device is no module either.
  const std::string fifo = registry.Folder() + "/fifo.ax";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  const std::string folder = registry.Folder() + "/folder.ax";
  std::filesystem::create_directory(folder);
  const BadServer cases[] = {
      {"a bare name the loader would search for", "libtavrimo_probe.ax", CO_E_DLLNOTFOUND},
      {"a relative path", "./" + std::string("probe.ax"), CO_E_DLLNOTFOUND},
      {"a missing file", registry.Folder() + "/missing.ax", CO_E_DLLNOTFOUND},
      {"a file that is no module", notAModule, CO_E_ERRORINDLL},
      {"a library without DllGetClassObject", TAVRIMO_PLAIN_LIBRARY, CO_E_ERRORINDLL},
      {"a FIFO", fifo, CO_E_ERRORINDLL, "is a named pipe"},
      {"a folder", folder, CO_E_ERRORINDLL, "is a folder"},
      {"a device", "/dev/zero", CO_E_ERRORINDLL, "is a character device"},
  };
  for (const auto &bad : cases) {
    SCOPED_TRACE(bad.what);
    RegisterServer(CLSID_Probe, bad.path);
    ComPtr<IUnknown> object;
    {
      // The inner block ends the watchdog right after the activation, so its 30 seconds cover that
      // one call and not the checks that follow.
      tavrimo::test::Watchdog watchdog(std::string("activation from ") + bad.what, 30);
      EXPECT_EQ(CoCreateInstance(CLSID_Probe, nullptr, CLSCTX_INPROC_SERVER, IID_IUnknown,
                                 object.PutVoid()),
                bad.expected);
    }
    EXPECT_FALSE(object);
    const std::string why = tavrimo::com::ActivationErrorText();
    EXPECT_FALSE(why.empty());
    EXPECT_NE(why.find(bad.says), std::string::npos) << why;
    // The log stays empty through all the rows: a bare name, for instance, must not lead to a
    // probe found on a search path.
    EXPECT_TRUE(Events().empty()) << "the probe ran";
  }
  // This library could be opened and was refused for lacking the entry point, so it must not stay
  // on the list of loaded modules.
  EXPECT_FALSE(tavrimo::com::IsComModuleLoaded(TAVRIMO_PLAIN_LIBRARY));

  // The loader itself refuses them too, at once.
  for (const std::string &path : {fifo, folder}) {
    tavrimo::test::Watchdog watchdog("loading " + path, 30);
    // The error code is read straight after the load, before another call can replace it.
    EXPECT_EQ(LoadLibraryA(path.c_str()), nullptr);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_BAD_EXE_FORMAT));
    EXPECT_NE(tavrimo::com::LoaderErrorText().find(path), std::string::npos);
  }
}

TEST_F(ActivationTest, UnknownClassesAndWrongContextsAreRefused) {
  ComPtr<IUnknown> object;
  // Nothing is registered yet. The same request with a server registered but a context without the
  // in-process bit gets the same answer below.
  EXPECT_EQ(
      CoCreateInstance(CLSID_Probe, nullptr, CLSCTX_INPROC_SERVER, IID_IUnknown, object.PutVoid()),
      REGDB_E_CLASSNOTREG);
  RegisterServer(CLSID_Probe, kProbe);
  EXPECT_EQ(
      CoCreateInstance(CLSID_Probe, nullptr, CLSCTX_LOCAL_SERVER, IID_IUnknown, object.PutVoid()),
      REGDB_E_CLASSNOTREG);
  // This one does load the probe. Its factory makes an object, the object knows IUnknown and
  // nothing else, and the factory's Release then deletes it, so the failed call leaves no live
  // object behind.
  EXPECT_EQ(CoCreateInstance(CLSID_Probe, nullptr, CLSCTX_INPROC_SERVER, IID_IClassFactory,
                             object.PutVoid()),
            E_NOINTERFACE);
  EXPECT_EQ(CoCreateInstance(CLSID_Probe, nullptr, CLSCTX_INPROC_SERVER, IID_IUnknown, nullptr),
            E_POINTER);
  CoFreeUnusedLibraries();
}

// A registry that cannot be read must not look like a class that is not registered: the result is
// REGDB_E_READREGDB, and the error text names the file to mend.
TEST_F(ActivationTest, ADamagedRegistryIsNamedInTheError) {
  registry.Write("{ broken");
  ComPtr<IUnknown> object;
  EXPECT_EQ(
      CoCreateInstance(CLSID_Probe, nullptr, CLSCTX_INPROC_SERVER, IID_IUnknown, object.PutVoid()),
      REGDB_E_READREGDB);
  EXPECT_NE(tavrimo::com::ActivationErrorText().find(registry.Path()), std::string::npos)
      << tavrimo::com::ActivationErrorText();
}

TEST_F(ActivationTest, COMMustBeInitialisedOnTheCallingThread) {
  RegisterServer(CLSID_Probe, kProbe);
  HRESULT other = S_OK;
  // SetUp initialised the test's own thread, in a single-threaded apartment. That does not extend
  // to this new thread, which never initialises COM.
  std::thread([&] {
    IUnknown *object = nullptr;
    other = CoCreateInstance(CLSID_Probe, nullptr, CLSCTX_INPROC_SERVER, IID_IUnknown,
                             reinterpret_cast<void **>(&object));
  }).join();
  EXPECT_EQ(other, CO_E_NOTINITIALIZED);

  // A thread in the multithreaded apartment makes COM usable everywhere.
  EXPECT_EQ(CoInitializeEx(nullptr, COINIT_MULTITHREADED), RPC_E_CHANGED_MODE);
  EXPECT_EQ(CoInitialize(nullptr), S_FALSE);
  CoUninitialize();
  // The outer thread holds the multithreaded apartment open while the inner one, which initialises
  // nothing, activates the class. The inner join has to come before CoUninitialize, or the
  // apartment could end during the activation.
  std::thread([&] {
    EXPECT_EQ(CoInitializeEx(nullptr, COINIT_MULTITHREADED), S_OK);
    std::thread([&] {
      ComPtr<IUnknown> object;
      other = CoCreateInstance(CLSID_Probe, nullptr, CLSCTX_INPROC_SERVER, IID_IUnknown,
                               object.PutVoid());
    }).join();
    CoUninitialize();
  }).join();
  EXPECT_EQ(other, S_OK);
  CoFreeUnusedLibraries();
}

TEST_F(ActivationTest, ASystemClassComesBeforeTheRegistry) {
  // Answers with E_ABORT, which the probe does not return, so that result shows which of the two
  // factories was asked.
  struct Factory final
      : tavrimo::testfilters::FakeUnknown<IClassFactory, &IID_IClassFactory, &IID_IUnknown> {
    STDMETHODIMP CreateInstance(IUnknown *, REFIID, void **ppv) override {
      ++created;
      *ppv = nullptr;
      return E_ABORT;
    }
    STDMETHODIMP LockServer(BOOL) override { return S_OK; }
    int created = 0;
  } factory;
  RegisterServer(CLSID_Probe, kProbe);
  ASSERT_EQ(tavrimo::com::RegisterSystemClass(CLSID_Probe, &factory), S_OK);
  // The registration holds one reference. The revocation below has to give it back, since the
  // factory lives on this test's stack.
  EXPECT_EQ(factory.References(), 1u);
  EXPECT_EQ(tavrimo::com::RegisterSystemClass(CLSID_Probe, &factory), E_INVALIDARG);
  IUnknown *object = nullptr;
  EXPECT_EQ(CoCreateInstance(CLSID_Probe, nullptr, CLSCTX_INPROC_SERVER, IID_IUnknown,
                             reinterpret_cast<void **>(&object)),
            E_ABORT);
  EXPECT_EQ(factory.created, 1);
  EXPECT_TRUE(Events().empty());
  ASSERT_EQ(tavrimo::com::RevokeSystemClass(CLSID_Probe), S_OK);
  EXPECT_EQ(factory.References(), 0u);
  EXPECT_EQ(tavrimo::com::RevokeSystemClass(CLSID_Probe), E_INVALIDARG);
}

// A class made by a function: COM's own class object asks the function for the interface and
// refuses aggregation, and the class goes again when it is revoked.
TEST_F(ActivationTest, ASystemClassMadeByAFunction) {
  // Static, because a lambda that converts to a plain function pointer cannot capture a local
  // variable. It is set to zero again for runs that repeat the test in one process.
  static int made = 0;
  made = 0;
  const auto create = [](REFIID riid, void **ppv) -> HRESULT {
    ++made;
    *ppv = nullptr;
    // Two different failures, so that the result shows whether the interface asked for reached the
    // function unchanged.
    return riid == IID_IUnknown ? E_ABORT : E_NOINTERFACE;
  };
  ASSERT_EQ(tavrimo::com::RegisterSystemClass(CLSID_Probe, +create), S_OK);
  EXPECT_EQ(tavrimo::com::RegisterSystemClass(CLSID_Probe, +create), E_INVALIDARG);
  // The class is still registered here, yet the answer is E_POINTER and not E_INVALIDARG: the
  // creator is checked before the duplicate.
  EXPECT_EQ(tavrimo::com::RegisterSystemClass(CLSID_Probe, tavrimo::com::SystemObjectCreator{}),
            E_POINTER);
  void *object = nullptr;
  EXPECT_EQ(CoCreateInstance(CLSID_Probe, nullptr, CLSCTX_INPROC_SERVER, IID_IUnknown, &object),
            E_ABORT);
  EXPECT_EQ(
      CoCreateInstance(CLSID_Probe, nullptr, CLSCTX_INPROC_SERVER, IID_IClassFactory, &object),
      E_NOINTERFACE);
  EXPECT_EQ(made, 2);
  IUnknown *outer = reinterpret_cast<IUnknown *>(&made); // never called: aggregation is refused
  EXPECT_EQ(CoCreateInstance(CLSID_Probe, outer, CLSCTX_INPROC_SERVER, IID_IUnknown, &object),
            CLASS_E_NOAGGREGATION);
  // Still 2: aggregation was refused without asking the function.
  EXPECT_EQ(made, 2);
  EXPECT_EQ(object, nullptr);
  ASSERT_EQ(tavrimo::com::RevokeSystemClass(CLSID_Probe), S_OK);
  EXPECT_EQ(CoCreateInstance(CLSID_Probe, nullptr, CLSCTX_INPROC_SERVER, IID_IUnknown, &object),
            REGDB_E_CLASSNOTREG);
}

TEST_F(ActivationTest, LoadingCountsAndARefusedAttachClosesTheModuleAgain) {
  HMODULE first = LoadLibraryA(kProbe.c_str());
  ASSERT_NE(first, nullptr) << tavrimo::com::LoaderErrorText();
  // The second load returns the same handle and raises its count to 2. The first FreeLibrary
  // leaves 1, so the log shows no detach; the second reaches 0 and unloads the module, after which
  // the handle is no longer valid.
  EXPECT_EQ(LoadLibraryA(kProbe.c_str()), first);
  EXPECT_NE(GetProcAddress(first, "DllGetClassObject"), nullptr);
  EXPECT_EQ(GetProcAddress(first, "NoSuchEntry"), nullptr);
  char path[4096];
  ASSERT_GT(GetModuleFileNameA(first, path, sizeof path), 0u);
  EXPECT_EQ(std::string(path), kProbe);
  EXPECT_TRUE(FreeLibrary(first));
  EXPECT_EQ(Events(), (Events_t{"construct", "attach"}));
  EXPECT_TRUE(FreeLibrary(first));
  EXPECT_EQ(Events(), (Events_t{"construct", "attach", "detach", "destruct"}));
  EXPECT_FALSE(FreeLibrary(first));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));

  // Starts an empty log for the refused attach, so that the four events expected below all come
  // from that load.
  std::filesystem::remove(log);
  setenv("TAVRIMO_PROBE_REFUSE", "1", 1);
  EXPECT_EQ(LoadLibraryA(kProbe.c_str()), nullptr);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_DLL_INIT_FAILED));
  // DllMain answered FALSE to the attach, and the module is still told to detach before it is
  // closed and its statics go.
  EXPECT_EQ(Events(), (Events_t{"construct", "attach", "detach", "destruct"}));
  unsetenv("TAVRIMO_PROBE_REFUSE");

  EXPECT_EQ(LoadLibraryA((registry.Folder() + "/missing.ax").c_str()), nullptr);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_MOD_NOT_FOUND));
  EXPECT_FALSE(tavrimo::com::LoaderErrorText().empty());
}

// Out of file descriptors the loader says so first: the module itself is sound.
TEST(LoaderLimitTest, NoFreeFileDescriptorIsTheCauseGiven) {
  TempRegistry registry;
  const std::string report = registry.Folder() + "/report";
  // The limit and the exhausted descriptors affect a whole process, so they are confined to a
  // child. Its exit code carries the verdict: 0 as expected, 1 for another outcome, 2 when the
  // limit could not be set.
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    const rlimit limit{64, 64};
    if (setrlimit(RLIMIT_NOFILE, &limit) != 0) _exit(2);
    std::vector<int> taken;
    // Opens until open fails, which leaves no descriptor for the loader.
    for (int fd; (fd = open("/dev/null", O_RDONLY)) >= 0;) taken.push_back(fd);
    const bool refused = LoadLibraryA(kProbe.c_str()) == nullptr;
    const DWORD error = GetLastError();
    // Given back before anything else runs: the sanitizers' own checks need descriptors too.
    for (int fd : taken) close(fd);
    std::ofstream(report) << tavrimo::com::LoaderErrorText() << std::flush;
    // _exit runs no destructors, so the child's copy of `registry` does not remove the folder that
    // holds the report the parent reads next.
    _exit(refused && error == ERROR_TOO_MANY_OPEN_FILES ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  std::ifstream in(report);
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << text;
  // Searching backwards from position 0 can match at the start only, so this asks whether the text
  // begins with the phrase. The 64 is the limit the child set.
  EXPECT_EQ(text.rfind("too many open files (this process may have 64", 0), 0u) << text;
}

TEST(LoaderExitTest, AModuleStillLoadedAtExitIsToldBeforeItsStaticsGo) {
  TempRegistry registry;
  const std::string log = registry.Folder() + "/exit.log";
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    setenv("TAVRIMO_PROBE_LOG", log.c_str(), 1);
    unsetenv("TAVRIMO_PROBE_REFUSE");
    // std::exit and not _exit, because the exit handlers and static destructors are what is
    // tested. It does not unwind local objects, so the child's `registry` leaves the folder, and
    // the log in it, to the parent.
    std::exit(LoadLibraryA(kProbe.c_str()) ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  std::ifstream in(log);
  std::vector<std::string> events;
  for (std::string line; std::getline(in, line);) events.push_back(line);
  // "detach at exit" is what the probe logs when DllMain's `reserved` argument is not null, which
  // tells the end of the process from a FreeLibrary.
  EXPECT_EQ(events,
            (std::vector<std::string>{"construct", "attach", "detach at exit", "destruct"}));
}

} // namespace
