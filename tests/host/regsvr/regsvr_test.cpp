// tavrimo-regsvr as a user runs it: registering and unregistering modules, listing filters, and
// a clear line with the right exit status for every failure.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "platform/registry/TempRegistry.h"

namespace {

using tavrimo::test::KeyExists;
using tavrimo::test::TempRegistry;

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
  pid_t Start(std::vector<std::string> args, int slot) {
    // The slot number keeps the output files of two runs apart while both are alive; a later run
    // in the same slot replaces them.
    const std::string out = registry.Folder() + "/out" + std::to_string(slot);
    const std::string err = registry.Folder() + "/err" + std::to_string(slot);
    // The tool's path goes in front, since argv[0] is also what execv runs.
    args.insert(args.begin(), TAVRIMO_REGSVR);
    pid_t child = fork();
    if (child == 0) {
      // The directory changes in the child only, after the fork, so the test process stays where
      // it is. 126 and 127 mark a child that never became the tool, apart from the statuses
      // expected of the tool itself.
      if (!directory.empty() && chdir(directory.c_str()) != 0) _exit(126);
      int o = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      int e = open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      dup2(o, 1);
      dup2(e, 2);
      std::vector<char *> argv;
      // These pointers lead into the strings of args, which must stay unmodified until execv; the
      // null at the end tells execv where the list stops.
      for (auto &arg : args) argv.push_back(arg.data());
      argv.push_back(nullptr);
      execv(argv[0], argv.data());
      // Reached only when execv fails. _exit leaves without running the exit handlers or flushing
      // the stdio buffers copied from the test process.
      _exit(127);
    }
    return child;
  }
  ToolRun Wait(pid_t child, int slot) {
    ToolRun run;
    int status = 0;
    // The output is read only after the child has ended, so both files are complete by then.
    if (waitpid(child, &status, 0) == child && WIFEXITED(status)) run.status = WEXITSTATUS(status);
    run.out = Slurp(registry.Folder() + "/out" + std::to_string(slot));
    run.err = Slurp(registry.Folder() + "/err" + std::to_string(slot));
    return run;
  }
  // Runs the tool to its end in slot 0. Tests that overlap runs call Start and Wait themselves,
  // with other slots.
  ToolRun Tool(std::vector<std::string> args) { return Wait(Start(std::move(args), 0), 0); }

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

} // namespace
