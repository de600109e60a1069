// tavrimo-regsvr as a user runs it: registering and unregistering modules, listing filters, and
// a clear line with the right exit status for every failure; registrations at the same time as
// each other and as decodes looking for the filters.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <grp.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <streams.h>

#include "dshow/comptr.h"
#include "dshow/mapper.h"
#include "platform/registry/TempRegistry.h"

namespace {

using tavrimo::com::ComPtr;
using tavrimo::com::MakeGuid;
using tavrimo::test::KeyExists;
using tavrimo::test::TempRegistry;

// The decoders Transform.ax registers.
constexpr CLSID kVideoDecoder = MakeGuid("{EE164541-D509-490F-9FD7-9ACE9B967411}");
constexpr CLSID kAudioDecoder = MakeGuid("{EFA575BB-3486-410A-8A7E-459C9C55D540}");

// How a run of the tool is started, beyond its arguments.
struct RunSetup {
  std::string registry;      // another registry file than the test's
  rlim_t openFiles = 0;      // a limit on open files
  bool unprivileged = false; // run as a user who cannot write what is not theirs
};

// The status stays -1 unless the tool exits by itself, so a run killed by a signal matches none of
// the statuses the tests expect.
struct ToolRun {
  int status = -1;
  std::string out, err;
};

// A path that cannot be opened reads as an empty string.
std::string Slurp(const std::string &path) {
  std::ifstream in(path);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// With a null buffer, realpath allocates the result, which is freed here once copied. A path it
// cannot resolve comes back unchanged.
std::string RealPath(const char *path) {
  char *resolved = realpath(path, nullptr);
  std::string result = resolved ? resolved : path;
  free(resolved);
  return result;
}

class RegsvrTest : public ::testing::Test {
protected:
  // Starts the tool; Wait collects it.
  pid_t Start(std::vector<std::string> args, int slot, const RunSetup &setup = {}) {
    const std::string out = registry.Folder() + "/out" + std::to_string(slot);
    const std::string err = registry.Folder() + "/err" + std::to_string(slot);
    args.insert(args.begin(), TAVRIMO_REGSVR);
    pid_t child = fork();
    if (child == 0) {
      if (!directory.empty() && chdir(directory.c_str()) != 0) _exit(126);
      int o = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      int e = open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      dup2(o, 1);
      dup2(e, 2);
      close(o);
      close(e);
      if (!setup.registry.empty()) setenv("TAVRIMO_REGISTRY", setup.registry.c_str(), 1);
      if (setup.unprivileged && geteuid() == 0 &&
          (setgroups(0, nullptr) != 0 || setgid(65534) != 0 || setuid(65534) != 0))
        _exit(126);
      if (setup.openFiles) {
        const rlimit limit{setup.openFiles, setup.openFiles};
        if (setrlimit(RLIMIT_NOFILE, &limit) != 0) _exit(126);
      }
      std::vector<char *> argv;
      for (auto &arg : args) argv.push_back(arg.data());
      argv.push_back(nullptr);
      execv(argv[0], argv.data());
      _exit(127);
    }
    return child;
  }
  ToolRun Wait(pid_t child, int slot) {
    ToolRun run;
    int status = 0;
    if (waitpid(child, &status, 0) == child && WIFEXITED(status)) run.status = WEXITSTATUS(status);
    run.out = Slurp(registry.Folder() + "/out" + std::to_string(slot));
    run.err = Slurp(registry.Folder() + "/err" + std::to_string(slot));
    return run;
  }
  ToolRun Tool(std::vector<std::string> args, const RunSetup &setup = {}) {
    return Wait(Start(std::move(args), 0, setup), 0);
  }
  // Waits for a run as long as `seconds`; nothing when it is still running then (it is killed).
  std::optional<ToolRun> WaitAtMost(pid_t child, int slot, int seconds) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    int status = 0;
    while (waitpid(child, &status, WNOHANG) == 0) {
      if (std::chrono::steady_clock::now() > deadline) {
        kill(child, SIGKILL);
        waitpid(child, &status, 0);
        return std::nullopt;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    ToolRun run;
    if (WIFEXITED(status)) run.status = WEXITSTATUS(status);
    run.out = Slurp(registry.Folder() + "/out" + std::to_string(slot));
    run.err = Slurp(registry.Folder() + "/err" + std::to_string(slot));
    return run;
  }

  // Counts line ends, so a last line without one is not counted: "a\nb" gives 1.
  static int Lines(const std::string &text) {
    return static_cast<int>(std::count(text.begin(), text.end(), '\n'));
  }

  TempRegistry registry;
  // Links are resolved here because the tests compare this text with the path the tool prints and
  // registers.
  const std::string module = RealPath(TAVRIMO_MODULE);
  // Where the tool runs; empty: where the test runs.
  std::string directory;
};

TEST_F(RegsvrTest, SaysItsVersionWithoutAModule) {
  const ToolRun run = Tool({"--version"});
  EXPECT_EQ(run.status, 0) << run.err;
  // Searching backwards from position 0 can match only at the start, so this asks whether the
  // output begins with the name.
  EXPECT_EQ(run.out.rfind("tavrimo-regsvr ", 0), 0u) << run.out;
  EXPECT_EQ(Lines(run.out), 1);
}

TEST_F(RegsvrTest, RegistersListsAndUnregistersTheModule) {
  ToolRun run = Tool({module});
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_NE(run.out.find("DllRegisterServer in " + module + " succeeded"), std::string::npos)
      << run.out;
  EXPECT_EQ(run.err, "");

  run = Tool({"--list"});
  ASSERT_EQ(run.status, 0) << run.err;
  for (const char *line : {"Tavrimo MPEG2 Video decoder  {EE164541-D509-490F-9FD7-9ACE9B967411}",
                           "Tavrimo MPEG2 Audio decoder  {EFA575BB-3486-410A-8A7E-459C9C55D540}"}) {
    const size_t at = run.out.find(line);
    ASSERT_NE(at, std::string::npos) << run.out;
    // Cuts the text from the filter's name to the end of its line, so that the number and the path
    // must stand beside this filter and not beside the other one.
    const std::string rest = run.out.substr(at, run.out.find('\n', at) - at);
    EXPECT_NE(rest.find("0x00800000"), std::string::npos) << rest;
    EXPECT_NE(rest.find(module), std::string::npos) << rest;
  }
  // The two filters and one further line.
  EXPECT_EQ(Lines(run.out), 3) << run.out;

  run = Tool({"-s", module});
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.out, "");
  EXPECT_EQ(Lines(Tool({"--list"}).out), 3) << "registering again added a registration";

  run = Tool({"-u", module});
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_NE(run.out.find("DllUnregisterServer in " + module + " succeeded"), std::string::npos);
  run = Tool({"--list"});
  EXPECT_EQ(run.status, 0);
  EXPECT_NE(run.out.find("No filters are registered in " + registry.Path()), std::string::npos)
      << run.out;
  // Nothing is left to remove by now, and that still counts as success.
  EXPECT_EQ(Tool({"-u", "-s", module}).status, 0) << "a second unregistration";
}

// An installed program finds the module from any directory only if the registry holds the
// path that the loader takes from anywhere: absolute, with links resolved.
TEST_F(RegsvrTest, ARelativePathIsRegisteredAsTheAbsoluteOne) {
  // Splits at the last slash: "/a/b/m.ax" gives the folder "/a/b" and the name "m.ax".
  const std::string folder = module.substr(0, module.rfind('/'));
  const std::string name = module.substr(folder.size() + 1);
  directory = folder;
  ToolRun run = Tool({"-s", name});
  ASSERT_EQ(run.status, 0) << run.err;
  std::string text = registry.Text();
  EXPECT_NE(text.find("\"" + module + "\""), std::string::npos) << text;
  // The quotes make this match a whole value only; the bare name would also be found at the end of
  // the absolute path.
  EXPECT_EQ(text.find("\"" + name + "\""), std::string::npos) << text;

  // Through a link and a detour, from the registry's folder: the same module, the same path.
  std::filesystem::create_directory(registry.Folder() + "/links");
  std::filesystem::create_symlink(module, registry.Folder() + "/links/" + name);
  directory = registry.Folder();
  run = Tool({"-s", "links/../links/" + name});
  ASSERT_EQ(run.status, 0) << run.err;
  // The whole registry text is compared, so even an extra entry beside the right one fails.
  EXPECT_EQ(registry.Text(), text) << "the link was registered as a module of its own";

  directory = "/";
  run = Tool({"--list"});
  ASSERT_EQ(run.status, 0) << run.err;
  for (const char *filter : {"Tavrimo MPEG2 Video decoder", "Tavrimo MPEG2 Audio decoder"}) {
    const size_t at = run.out.find(filter);
    ASSERT_NE(at, std::string::npos) << run.out;
    EXPECT_NE(run.out.substr(at, run.out.find('\n', at) - at).find(module), std::string::npos)
        << run.out;
  }

  // Unregistered by a relative name too.
  directory = folder;
  run = Tool({"-u", "-s", name});
  ASSERT_EQ(run.status, 0) << run.err;
  // The directory applies to every later Start, so it is emptied to list from the test's own
  // directory again.
  directory.clear();
  EXPECT_NE(Tool({"--list"}).out.find("No filters are registered"), std::string::npos);
}

TEST_F(RegsvrTest, AModuleThatDoesNotMarkItselfIsNeverRun) {
  ToolRun run = Tool({TAVRIMO_SERVER_UNMARKED});
  EXPECT_EQ(run.status, 3);
  EXPECT_NE(run.err.find("OLESelfRegister"), std::string::npos) << run.err;
  EXPECT_EQ(Lines(run.err), 1);
  // Creating this key is the first thing the test module's DllRegisterServer does, so its absence
  // shows that the function did not run. The text must match kClassKey in TestServerModule.cpp.
  EXPECT_FALSE(KeyExists(HKEY_CLASSES_ROOT, L"CLSID\\{6B1D2C3E-0000-4A5B-8C7D-000000000001}"))
      << "its DllRegisterServer ran";

  // Nor a file that is no module at all, nor one that is not there.
  const std::string text = registry.Folder() + "/notes.txt";
  // The temporary stream closes at the end of the statement, so the text is written before the
  // tool starts.
  std::ofstream(text) << "hello";
  run = Tool({text});
  EXPECT_EQ(run.status, 3);
  EXPECT_NE(run.err.find(text), std::string::npos) << run.err;
  // A module cut short: its section table lies past the end of the file.
  const std::string cut = registry.Folder() + "/cut.ax";
  {
    std::ifstream whole(module, std::ios::binary);
    std::string head(8192, '\0');
    whole.read(head.data(), static_cast<std::streamsize>(head.size()));
    std::ofstream(cut, std::ios::binary) << head;
  }
  run = Tool({cut});
  EXPECT_EQ(run.status, 3);
  EXPECT_NE(run.err.find(cut), std::string::npos) << run.err;
  run = Tool({registry.Folder() + "/missing.ax"});
  EXPECT_EQ(run.status, 3);
  EXPECT_NE(run.err.find("missing.ax"), std::string::npos) << run.err;
}

TEST_F(RegsvrTest, AFailingOrIncompleteModuleGivesItsOwnStatus) {
  ToolRun run = Tool({TAVRIMO_SERVER_FAILING});
  EXPECT_EQ(run.status, 5);
  EXPECT_NE(run.err.find("DllRegisterServer"), std::string::npos) << run.err;
  // The E_FAIL that the module returns, as the tool prints it.
  EXPECT_NE(run.err.find("0x80004005"), std::string::npos) << run.err;
  EXPECT_EQ(run.out, "");
  // This build exports no DllUnregisterServer; a missing function gives 4, while one that ran and
  // failed gave 5 above.
  run = Tool({"-u", TAVRIMO_SERVER_FAILING});
  EXPECT_EQ(run.status, 4);
  EXPECT_NE(run.err.find("DllUnregisterServer"), std::string::npos) << run.err;
}

TEST_F(RegsvrTest, ADamagedRegistryIsNamedAndKept) {
  // The text breaks off inside an open array, so it cannot be parsed as JSON.
  registry.Write("{\"format\": \"tavrimo-registry\", \"version\": 1, \"HKEY_CLASSES_ROOT\": [");
  const std::string before = registry.Text();
  ToolRun run = Tool({module});
  EXPECT_EQ(run.status, 5);
  EXPECT_NE(run.err.find(registry.Path()), std::string::npos) << run.err;
  EXPECT_NE(run.err.find("damaged"), std::string::npos) << run.err;
  // And what to do about it.
  EXPECT_NE(run.err.find("delete it and register the modules again"), std::string::npos) << run.err;
  run = Tool({"--list"});
  EXPECT_EQ(run.status, 5);
  EXPECT_NE(run.err.find(registry.Path()), std::string::npos) << run.err;
  // Neither the failed registration nor the listing may rewrite the damaged file.
  EXPECT_EQ(registry.Text(), before);
}

TEST_F(RegsvrTest, BadArgumentsAreExplained) {
  struct Case {
    std::vector<std::string> args;
    const char *mentions;
  };
  const Case cases[] = {
      {{}, "no module"},
      {{"--list", module}, "--list"},
      {{"--bogus"}, "bogus"},
      {{"a.ax", "b.ax"}, "b.ax"},
  };
  for (const auto &c : cases) {
    ToolRun run = Tool(c.args);
    EXPECT_EQ(run.status, 1) << run.err;
    EXPECT_NE(run.err.find(c.mentions), std::string::npos) << run.err;
    EXPECT_EQ(Lines(run.err), 1) << run.err;
  }
  ToolRun help = Tool({"--help"});
  EXPECT_EQ(help.status, 0);
  for (const char *option : {"-u", "-s", "--list", "MODULE", "TAVRIMO_REGISTRY", "Exit status"})
    EXPECT_NE(help.out.find(option), std::string::npos) << option;
}

// Both tools are started before either is waited for, so their writes can overlap. If one
// overwrote the other's changes, a filter line or one of the twenty values would be missing.
// Several rounds give such a loss more chances to show.
TEST_F(RegsvrTest, ModulesRegisteredAtTheSameTimeAllLand) {
  for (int round = 0; round < 3; ++round) {
    pid_t first = Start({"-s", module}, 1);
    pid_t second = Start({"-s", TAVRIMO_SERVER_MARKED}, 2);
    ToolRun a = Wait(first, 1), b = Wait(second, 2);
    ASSERT_EQ(a.status, 0) << a.err;
    ASSERT_EQ(b.status, 0) << b.err;
    ToolRun list = Tool({"--list"});
    // Still three lines: the marked module adds a class key with values but no filter.
    EXPECT_EQ(Lines(list.out), 3) << list.out;
    HKEY key = nullptr;
    ASSERT_EQ(RegOpenKeyExW(HKEY_CLASSES_ROOT, L"CLSID\\{6B1D2C3E-0000-4A5B-8C7D-000000000001}", 0,
                            KEY_READ, &key),
              ERROR_SUCCESS);
    for (int i = 0; i < 20; ++i) {
      // The size is both input and output of the query, so it is set afresh for each value.
      DWORD value = 0, size = sizeof value;
      EXPECT_EQ(RegQueryValueExW(key, (L"Value" + std::to_wstring(i)).c_str(), nullptr, nullptr,
                                 reinterpret_cast<BYTE *>(&value), &size),
                ERROR_SUCCESS);
      EXPECT_EQ(value, static_cast<DWORD>(i));
    }
    RegCloseKey(key);
    // Both modules are removed so that entries left from this round cannot satisfy the checks of
    // the next.
    ASSERT_EQ(Tool({"-u", "-s", TAVRIMO_SERVER_MARKED}).status, 0);
    ASSERT_EQ(Tool({"-u", "-s", module}).status, 0);
  }
}

// What one look finds of the module's two decoders, the way a decode looks for them: the
// filters the mapper lists, then each class object by its class id.
struct Look {
  int listed = 0;     // of the two, how many the mapper lists
  int created = 0;    // how many class objects COM gives
  std::string oddity; // a failure other than "not registered"
};

Look LookForDecoders() {
  Look look;
  ComPtr<IFilterMapper2> mapper;
  if (FAILED(tavrimo::dshow::CreateFilterMapper(mapper.Put()))) return {0, 0, "no mapper"};
  ComPtr<IEnumMoniker> filters;
  if (FAILED(mapper->EnumMatchingFilters(filters.Put(), 0, FALSE, 0, FALSE, 0, nullptr, nullptr,
                                         nullptr, FALSE, FALSE, 0, nullptr, nullptr, nullptr)))
    return {0, 0, "the mapper could not list: " + tavrimo::com::RegistryProblem()};
  ComPtr<IMoniker> moniker;
  while (filters->Next(1, moniker.Put(), nullptr) == S_OK) {
    ComPtr<IPropertyBag> bag;
    VARIANT value;
    VariantInit(&value);
    if (SUCCEEDED(moniker->BindToStorage(nullptr, nullptr, IID_IPropertyBag, bag.PutVoid())) &&
        SUCCEEDED(bag->Read(L"CLSID", &value, nullptr))) {
      CLSID clsid{};
      if (SUCCEEDED(CLSIDFromString(value.bstrVal, &clsid)) &&
          (clsid == kVideoDecoder || clsid == kAudioDecoder))
        ++look.listed;
    }
    VariantClear(&value);
  }
  for (const CLSID &clsid : {kVideoDecoder, kAudioDecoder}) {
    ComPtr<IClassFactory> factory;
    const HRESULT hr = CoGetClassObject(clsid, CLSCTX_INPROC_SERVER, nullptr, IID_IClassFactory,
                                        factory.PutVoid());
    const std::string why = tavrimo::com::ActivationErrorText();
    if (hr == S_OK)
      ++look.created;
    else if (hr != REGDB_E_CLASSNOTREG || why.find("is not registered") == std::string::npos)
      look.oddity = why;
  }
  return look;
}

// True while the child runs; an ended child is left to be collected.
bool StillRunning(pid_t child) {
  siginfo_t info{};
  return waitid(P_PID, static_cast<id_t>(child), &info, WEXITED | WNOHANG | WNOWAIT) == 0 &&
         info.si_pid == 0;
}

struct Concurrent {
  const char *what;
  int registering, unregistering; // runs started at once, in turn
  bool registeredBefore;
};

// Registrations at the same time as each other, and as unregistrations, with a reader looking
// for the decoders throughout: every run succeeds, the reader never finds half a registration,
// and the registry ends as one run alone leaves it.
TEST_F(RegsvrTest, RegistrationsAtTheSameTimeAreEachWholeAndAllSucceed) {
  // One registration alone, and one unregistration after it, for the end to be compared with.
  const std::string clean = registry.Folder() + "/clean.json";
  ASSERT_EQ(Tool({"-s", module}, {clean}).status, 0);
  const std::string registered = Slurp(clean);
  ASSERT_EQ(Tool({"-u", "-s", module}, {clean}).status, 0);
  const std::string unregistered = Slurp(clean);
  ASSERT_EQ(CoInitialize(nullptr), S_OK);

  const Concurrent cases[] = {
      {"eight registrations of one module into an empty registry", 8, 0, false},
      {"eight registrations over a registration", 8, 0, true},
      {"registrations and unregistrations", 4, 4, true},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    std::filesystem::remove(registry.Path());
    if (c.registeredBefore) {
      ASSERT_EQ(Tool({"-s", module}).status, 0);
    }
    const bool onlyRegistering = c.unregistering == 0;
    std::vector<pid_t> runs;
    for (int i = 0; i < c.registering + c.unregistering; ++i) {
      const bool unregister = i % 2 == 1 && i / 2 < c.unregistering;
      runs.push_back(Start(unregister ? std::vector<std::string>{"-u", "-s", module}
                                      : std::vector<std::string>{"-s", module},
                           i + 1));
    }
    // The reader looks until every run has ended.
    int looks = 0, halves = 0, lost = 0;
    bool seenWhole = false;
    std::string oddity;
    for (bool running = true; running;) {
      running = false;
      for (pid_t run : runs) running = running || StillRunning(run);
      const Look look = LookForDecoders();
      ++looks;
      if (!look.oddity.empty()) oddity = look.oddity;
      if (look.listed == 1) ++halves;
      if (onlyRegistering) {
        // Registered once, the decoders stay registered: a registration never takes them away.
        if (seenWhole && (look.listed != 2 || look.created != 2)) ++lost;
        seenWhole = seenWhole || (look.listed == 2 && look.created == 2);
      }
    }
    for (size_t i = 0; i < runs.size(); ++i) {
      const ToolRun run = Wait(runs[i], static_cast<int>(i) + 1);
      EXPECT_EQ(run.status, 0) << "run " << i << ": " << run.err;
    }
    EXPECT_EQ(halves, 0) << "of " << looks << " looks, " << halves
                         << " found one decoder listed without the other";
    EXPECT_EQ(lost, 0) << "of " << looks << " looks, " << lost
                       << " found the decoders gone after they had been registered";
    EXPECT_EQ(oddity, "") << "a look failed otherwise than on a class not registered";
    const std::string end = registry.Text();
    if (onlyRegistering)
      EXPECT_EQ(end, registered) << "the registry is not one registration";
    else
      EXPECT_TRUE(end == registered || end == unregistered)
          << "the registry is neither one registration nor one unregistration:\n"
          << end;
  }
  CoFreeUnusedLibraries();
  CoUninitialize();
}

struct NotAFile {
  const char *what;
  std::string path;
  const char *says;
};

// A FIFO would block the run for ever, a folder or a device would be read as a module that
// is not one: each is refused at once, saying what it is.
TEST_F(RegsvrTest, WhatIsNotAFileIsRefusedAtOnceSayingWhatItIs) {
  const std::string fifo = registry.Folder() + "/pipe.ax";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  const std::string socketPath = registry.Folder() + "/socket.ax";
  const int listening = socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::snprintf(address.sun_path, sizeof address.sun_path, "%s", socketPath.c_str());
  ASSERT_EQ(bind(listening, reinterpret_cast<sockaddr *>(&address), sizeof address), 0);
  const std::string folder = registry.Folder() + "/folder.ax";
  std::filesystem::create_directory(folder);
  const std::string link = registry.Folder() + "/link.ax";
  std::filesystem::create_symlink(fifo, link);

  const NotAFile cases[] = {
      {"a FIFO", fifo, "is a named pipe"},
      {"a link to a FIFO", link, "is a named pipe"},
      {"a folder", folder, "is a folder"},
      {"a character device", "/dev/null", "is a character device"},
      {"a socket", socketPath, "is a socket"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    for (bool unregister : {false, true}) {
      std::vector<std::string> args{c.path};
      if (unregister) args.insert(args.begin(), "-u");
      const std::optional<ToolRun> run = WaitAtMost(Start(args, 0), 0, 30);
      ASSERT_TRUE(run) << "the run was still waiting after 30 seconds";
      EXPECT_EQ(run->status, 3);
      EXPECT_NE(run->err.find(c.says), std::string::npos) << run->err;
      EXPECT_NE(run->err.find(c.path.substr(c.path.rfind('/'))), std::string::npos) << run->err;
      EXPECT_EQ(Lines(run->err), 1) << run->err;
    }
  }
  close(listening);
  EXPECT_FALSE(std::filesystem::exists(registry.Path())) << "the registry was written";
}

struct UnwritableFolder {
  const char *what;
  bool registeredBefore; // the file and its lock are there; the folder is made read-only after
  std::vector<std::string> args;
};

// A folder the user may not write in is the cause, and the line says so first, without
// advice meant for a damaged file; the registry is left as it was.
TEST_F(RegsvrTest, AFolderThatCannotBeWrittenIsSaidToBeTheCause) {
  // The run is made as a user who cannot write in a folder that is not theirs.
  ASSERT_EQ(chmod(registry.Folder().c_str(), 0755), 0);
  const std::string folder = registry.Folder() + "/read-only";
  const std::string file = folder + "/registry.json";
  const UnwritableFolder cases[] = {
      {"a new registry", false, {module}},
      {"a change to a registry that is there", true, {"-u", module}},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    std::filesystem::remove_all(folder);
    std::filesystem::create_directory(folder);
    if (c.registeredBefore) {
      ASSERT_EQ(Tool({"-s", module}, {file}).status, 0);
    }
    for (const auto &entry : std::filesystem::directory_iterator(folder))
      chmod(entry.path().c_str(), 0666);
    ASSERT_EQ(chmod(folder.c_str(), 0555), 0);
    const std::string before = Slurp(file);
    const ToolRun run = Tool(c.args, {file, 0, true});
    if (run.status == 3) GTEST_SKIP() << "the module cannot be read by another user: " << run.err;
    EXPECT_EQ(run.status, 5) << run.err;
    EXPECT_EQ(run.err.rfind("tavrimo-regsvr: the folder " + folder + " cannot be written", 0), 0u)
        << run.err;
    EXPECT_EQ(run.err.find("repair"), std::string::npos) << run.err;
    EXPECT_EQ(run.err.find("damaged"), std::string::npos) << run.err;
    EXPECT_EQ(Lines(run.err), 1) << run.err;
    EXPECT_EQ(Slurp(file), before);
    ASSERT_EQ(chmod(folder.c_str(), 0755), 0);
  }
}

// Out of file descriptors, the run says so before anything else: never that a file is damaged
// or a module missing.
TEST_F(RegsvrTest, TooManyOpenFilesIsSaidToBeTheCause) {
#if defined(__SANITIZE_ADDRESS__)
  // Their checks open descriptors of their own (a pipe to probe memory) and report a fault
  // where there is none once those run out.
  GTEST_SKIP() << "the sanitizers need the file descriptors this test takes away";
#endif
  int ranOut = 0;
  bool succeeded = false;
  for (rlim_t limit = 4; limit <= 32 && !succeeded; ++limit) {
    SCOPED_TRACE("at most " + std::to_string(limit) + " open files");
    const ToolRun run = Tool({"-s", module}, {"", limit});
    succeeded = run.status == 0;
    // Below some limit the dynamic loader gives up before the program runs at all.
    if (succeeded || run.err.rfind("tavrimo-regsvr: ", 0) != 0) continue;
    ++ranOut;
    EXPECT_EQ(run.err.rfind("tavrimo-regsvr: too many open files", 0), 0u) << run.err;
    EXPECT_EQ(run.err.find("repair"), std::string::npos) << run.err;
    EXPECT_EQ(Lines(run.err), 1) << run.err;
    EXPECT_FALSE(std::filesystem::exists(registry.Path())) << "a failed run wrote the registry";
  }
  EXPECT_TRUE(succeeded) << "no limit up to 32 open files let the registration run";
  EXPECT_GT(ranOut, 0) << "no limit made the program itself run out of files";
}

} // namespace
