/*
 * Runs a self-registering module's register or unregister entry point, or prints a table of the
 * filters that the filter mapper enumerates. The command line is parsed first and then leads to
 * one of those two paths, which report to the streams they are given and return an exit status.
 * Both paths hold a COM scope for as long as they use modules or interfaces. A module is checked
 * as a file and by its version resource before it is loaded, and its entry point runs inside a
 * registry transaction. The listing instead reads filters and module paths under one registry
 * snapshot.
 */
#include "ServerRegistration.h"

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <iomanip>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include <CLI/CLI.hpp>
#include <objbase.h>

#include "dshow/comptr.h"
#include "dshow/mapper.h"
#include "dshow/uuids.h"
#include "win32/text.h"
#include "win32/version.h"

namespace {

using tavrimo::com::ComPtr;

// The cast is there because %X takes an unsigned value. The text is always ten characters, so
// E_FAIL becomes "0x80004005", which fits the buffer and the ten-wide merit column of the listing.
std::string Hex(HRESULT hr) {
  char text[16];
  std::snprintf(text, sizeof text, "0x%08X", static_cast<unsigned>(hr));
  return text;
}

std::string Describe(HRESULT hr) {
  // E_ACCESSDENIED and HRESULT_FROM_WIN32(ERROR_ACCESS_DENIED) are the same value, 0x80070005. The
  // map keeps the first of two equal keys, so the wording of both entries has to agree.
  static const std::map<HRESULT, const char *> known = {
      {E_FAIL, "unspecified failure"},
      {E_OUTOFMEMORY, "out of memory"},
      {E_INVALIDARG, "invalid argument"},
      {E_POINTER, "invalid pointer"},
      {E_NOINTERFACE, "interface not supported"},
      {E_ACCESSDENIED, "access denied"},
      {REGDB_E_CLASSNOTREG, "class not registered"},
      {REGDB_E_READREGDB, "cannot read the registry"},
      {REGDB_E_WRITEREGDB, "cannot write the registry"},
      {CO_E_NOTINITIALIZED, "COM is not initialised"},
      {CO_E_DLLNOTFOUND, "module not found"},
      {CO_E_ERRORINDLL, "the module cannot be used"},
      {SELFREG_E_CLASS, "a class could not be registered"},
      {HRESULT_FROM_WIN32(ERROR_REGISTRY_CORRUPT), "the registry file is damaged"},
      {HRESULT_FROM_WIN32(ERROR_CANTWRITE), "cannot write the registry file"},
      {HRESULT_FROM_WIN32(ERROR_CANTREAD), "cannot read the registry file"},
      {HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND), "not found"},
      {HRESULT_FROM_WIN32(ERROR_ACCESS_DENIED), "access denied"},
      {HRESULT_FROM_WIN32(ERROR_KEY_DELETED), "a key was deleted while in use"},
      {HRESULT_FROM_WIN32(ERROR_LOCK_VIOLATION), "the registry is locked by another program"},
      {HRESULT_FROM_WIN32(ERROR_TRANSACTIONAL_CONFLICT),
       "the registry was replaced by another program meanwhile"},
  };
  // A code that is not in the table is still reported, as its bare number.
  std::string text = Hex(hr);
  if (auto it = known.find(hr); it != known.end()) text += std::string(" (") + it->second + ")";
  return text;
}

// The registry's own account of what is wrong with it, with what to do about a damaged file.
std::string RegistryDetail() {
  const std::string problem = tavrimo::com::RegistryProblem();
  // The advice hangs on the wording of RegistryProblem's message: if " is damaged: " changes
  // there, it must change here too. Other texts pass through as they are, including the empty one,
  // which callers take to mean that the registry has nothing to report.
  if (problem.find(" is damaged: ") == std::string::npos) return problem;
  return problem + " (repair that file, or delete it and register the modules again)";
}

// A path the loader takes as it is: absolute, with links resolved, so that the module records
// itself under the same path that COM will load.
bool AbsolutePath(const std::string &given, std::string &path) {
  // With a null second argument realpath allocates the result, which is freed below once copied.
  // On failure errno is left for the caller, whose message reads it.
  char *resolved = realpath(given.c_str(), nullptr);
  if (!resolved) return false;
  path = resolved;
  std::free(resolved);
  return true;
}

// A module is a file that can be read. What is not one is refused before it is opened (a FIFO
// would keep the run waiting for a writer); a file that cannot be opened says why first.
bool IsReadableFile(const std::string &given, const std::string &path, std::string &why) {
  if (const std::string kind = tavrimo::com::SpecialFileKind(path); !kind.empty()) {
    why = given + " is " + kind + ", not a module file";
    return false;
  }
  // The file is opened only to learn whether it can be, and closed again at once. O_NONBLOCK keeps
  // the open from waiting if the path has become a FIFO since the check above.
  const int file = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (file < 0) {
    why = tavrimo::com::FileErrorCause(errno) + ": cannot open the module " + path;
    return false;
  }
  close(file);
  return true;
}

// Ties COM's initialisation to a scope. Declare it before any interface pointer or module use, so
// that it is destroyed after them and COM is still up when they are released.
class ComScope {
public:
  ComScope() : hr_(CoInitialize(nullptr)) {}
  ~ComScope() {
    // S_FALSE, a repeated initialisation of the thread, counts as success and needs its
    // CoUninitialize as well. A failed call must not be balanced, or it would undo somebody else's
    // initialisation.
    if (SUCCEEDED(hr_)) CoUninitialize();
  }
  HRESULT Result() const { return hr_; }

private:
  HRESULT hr_;
};

// The module's entry point, run as one transaction of the registry: what it writes lands all
// at once when it succeeds, and nothing of it when it fails. A transaction that another
// program's write cut across (one that did not take the registry's lock) is run again, so that
// neither's work is lost.
HRESULT RunEntryPoint(HRESULT (*entry)(), bool &registryFailed) {
  // The entry point may therefore run up to three times in one call, each time in a new
  // transaction. Only a commit conflict leads to another attempt; every other outcome returns from
  // the loop.
  constexpr int kAttempts = 3;
  HRESULT hr = E_FAIL;
  for (int attempt = 0; attempt < kAttempts; ++attempt) {
    tavrimo::com::RegistryTransaction transaction;
    // registryFailed tells the caller whose failure it is: true when the transaction could not be
    // opened or committed, false when the entry point itself returned an error. The caller words
    // its message by it.
    registryFailed = transaction.Status() != ERROR_SUCCESS;
    if (registryFailed) return HRESULT_FROM_WIN32(transaction.Status());
    hr = entry();
    if (FAILED(hr)) return hr; // rolled back
    const LSTATUS committed = transaction.Commit();
    registryFailed = committed != ERROR_SUCCESS;
    // A successful commit also leaves here, since HRESULT_FROM_WIN32(ERROR_SUCCESS) is S_OK. A
    // success code such as S_FALSE from the entry point is thus returned as S_OK.
    if (committed != ERROR_TRANSACTIONAL_CONFLICT) return HRESULT_FROM_WIN32(committed);
  }
  return HRESULT_FROM_WIN32(ERROR_TRANSACTIONAL_CONFLICT);
}

// Goes from the cheapest check to the module's own code: path, readable file, version resource,
// COM, load, entry point, call. The first step that fails writes its message and decides the exit
// status. Messages about a missing or special file use the path as given, later ones the resolved
// path.
int Register(const std::string &given, bool unregister, bool silent, std::ostream &out,
             std::ostream &err) {
  const char *entryName = unregister ? "DllUnregisterServer" : "DllRegisterServer";
  std::string path, why;
  if (!AbsolutePath(given, path)) {
    // A missing file needs no further reason; any other cause is added, such as "Permission
    // denied" for a directory that may not be searched.
    err << "tavrimo-regsvr: cannot find the module " << given
        << (errno == ENOENT ? "" : std::string(": ") + std::strerror(errno)) << "\n";
    return RegistrationLoadFailed;
  }
  if (!IsReadableFile(given, path, why)) {
    err << "tavrimo-regsvr: " << why << "\n";
    return RegistrationLoadFailed;
  }
  // Read from the file, before any of the module's code runs.
  std::map<std::string, std::string> version;
  if (!tavrimo::win32::ReadVersionResource(path, version, why)) {
    err << "tavrimo-regsvr: " << why << "; only a module that marks itself \"OLESelfRegister\" "
        << "is registered\n";
    return RegistrationLoadFailed;
  }
  // Only the presence of the name counts, not its value. This has to come before LoadLibraryA,
  // because loading already runs the module's initialisers.
  if (!version.count("OLESelfRegister")) {
    err << "tavrimo-regsvr: " << path << " does not mark itself \"OLESelfRegister\" in its "
        << "version resource; it is not a self-registering module\n";
    return RegistrationLoadFailed;
  }

  // Lives until the function returns, so COM is still initialised while the entry point runs and
  // when FreeLibrary unloads the module.
  ComScope com;
  if (FAILED(com.Result())) {
    err << "tavrimo-regsvr: COM cannot be initialised: " << Describe(com.Result()) << "\n";
    return RegistrationComFailed;
  }
  // The module registers its filters through the mapper, a class of this process.
  tavrimo::dshow::RegisterFilterMapperClass();
  HMODULE module = LoadLibraryA(path.c_str());
  if (!module) {
    // Out of files the cause comes first: the module itself may be sound.
    if (GetLastError() == ERROR_TOO_MANY_OPEN_FILES)
      err << "tavrimo-regsvr: " << tavrimo::com::LoaderErrorText() << "; " << path
          << " cannot be loaded\n";
    else
      err << "tavrimo-regsvr: cannot load " << path << ": " << tavrimo::com::LoaderErrorText()
          << "\n";
    return RegistrationLoadFailed;
  }
  using EntryPoint = HRESULT (*)();
  auto entry = reinterpret_cast<EntryPoint>(GetProcAddress(module, entryName));
  if (!entry) {
    FreeLibrary(module);
    err << "tavrimo-regsvr: " << path << " has no entry point " << entryName << "\n";
    return RegistrationNoEntryPoint;
  }
  bool registryFailed = false;
  const HRESULT hr = RunEntryPoint(entry, registryFailed);
  // The entry point's result is a plain number, so nothing below needs the module any more.
  FreeLibrary(module);
  if (FAILED(hr)) {
    // The registry's cause first, when it has one: the module itself may be sound.
    const std::string detail = RegistryDetail();
    err << "tavrimo-regsvr: ";
    if (!detail.empty()) err << detail << "; ";
    err << entryName << " in " << path << (registryFailed ? " was not applied: " : " failed: ")
        << Describe(hr) << "\n";
    return RegistrationCallFailed;
  }
  if (!silent) out << entryName << " in " << path << " succeeded.\n";
  return RegistrationSucceeded;
}

std::wstring ReadBagString(IPropertyBag *bag, LPCWSTR name) {
  VARIANT value;
  VariantInit(&value);
  std::wstring text;
  // A missing property, or one that is not a string, gives an empty text, so the filter still gets
  // its row.
  if (SUCCEEDED(bag->Read(name, &value, nullptr)) && value.vt == VT_BSTR && value.bstrVal)
    text = value.bstrVal;
  // Frees the string that Read allocated; the text was copied out before.
  VariantClear(&value);
  return text;
}

DWORD ReadBagMerit(IPropertyBag *bag) {
  VARIANT value;
  VariantInit(&value);
  DWORD merit = 0;
  // VT_I4 and VT_UI4 share the same four bytes of the union, so reading ulVal serves both. A merit
  // that is missing or of another type is shown as 0.
  if (SUCCEEDED(bag->Read(L"Merit", &value, nullptr)) && (value.vt == VT_UI4 || value.vt == VT_I4))
    merit = value.ulVal;
  VariantClear(&value);
  return merit;
}

// Looks up the default value of the class's InprocServer32 key. A missing key, a value that is not
// REG_SZ and a failed read all give the same placeholder, so one incomplete registration does not
// stop the listing.
std::string ModuleOf(const std::wstring &clsid) {
  HKEY key = nullptr;
  const std::wstring path = L"CLSID\\" + clsid + L"\\InprocServer32";
  if (RegOpenKeyExW(HKEY_CLASSES_ROOT, path.c_str(), 0, KEY_READ, &key) != ERROR_SUCCESS)
    return "(no module registered)";
  DWORD type = 0, size = 0;
  std::string module = "(no module registered)";
  if (RegQueryValueExW(key, nullptr, nullptr, &type, nullptr, &size) == ERROR_SUCCESS &&
      type == REG_SZ) {
    // The first query gave the size in bytes. The buffer holds that many characters and one more,
    // so a value of 5 characters gets room for 6, and the last is set to zero after the read in
    // case the stored string has no terminator.
    std::vector<WCHAR> buffer(size / sizeof(WCHAR) + 1, L'\0');
    DWORD bytes = static_cast<DWORD>(buffer.size() * sizeof(WCHAR));
    if (RegQueryValueExW(key, nullptr, nullptr, &type, reinterpret_cast<BYTE *>(buffer.data()),
                         &bytes) == ERROR_SUCCESS) {
      buffer.back() = L'\0';
      module = tavrimo::win32::Utf8FromWide(buffer.data());
    }
  }
  RegCloseKey(key);
  return module;
}

int List(std::ostream &out, std::ostream &err) {
  ComScope com;
  if (FAILED(com.Result())) {
    err << "tavrimo-regsvr: COM cannot be initialised: " << Describe(com.Result()) << "\n";
    return RegistrationComFailed;
  }
  tavrimo::dshow::RegisterFilterMapperClass();
  ComPtr<IFilterMapper2> mapper;
  HRESULT hr = CoCreateInstance(CLSID_FilterMapper2, nullptr, CLSCTX_INPROC_SERVER,
                                IID_IFilterMapper2, mapper.PutVoid());
  if (FAILED(hr)) {
    err << "tavrimo-regsvr: the filter mapper cannot be created: " << Describe(hr) << "\n";
    return RegistrationComFailed;
  }
  // The filters and their modules from one version of the file, whatever is registered
  // meanwhile.
  const tavrimo::com::RegistrySnapshot snapshot;
  ComPtr<IEnumMoniker> filters;
  // Merit 0 and no media type, medium or category leave the search unrestricted, so filters of the
  // lowest merit are listed too.
  hr = mapper->EnumMatchingFilters(filters.Put(), 0, FALSE, 0, FALSE, 0, nullptr, nullptr, nullptr,
                                   FALSE, FALSE, 0, nullptr, nullptr, nullptr);
  // The mapper reads the registry as it goes; a damaged file shows here.
  const std::string problem = tavrimo::com::RegistryProblem();
  if (FAILED(hr) || !problem.empty()) {
    err << "tavrimo-regsvr: "
        << (problem.empty() ? "cannot list the filters: " + Describe(hr)
                            : RegistryDetail() + "; the filters cannot be listed")
        << "\n";
    return RegistrationCallFailed;
  }

  struct Row {
    std::string name, clsid, merit, module;
  };
  std::vector<Row> rows;
  ComPtr<IMoniker> moniker;
  while (filters->Next(1, moniker.Put(), nullptr) == S_OK) {
    ComPtr<IPropertyBag> bag;
    // A filter whose properties cannot be opened is left out, and the rest are still listed.
    if (FAILED(moniker->BindToStorage(nullptr, nullptr, IID_IPropertyBag, bag.PutVoid()))) continue;
    const std::wstring clsid = ReadBagString(bag.Get(), L"CLSID");
    rows.push_back({tavrimo::win32::Utf8FromWide(ReadBagString(bag.Get(), L"FriendlyName")),
                    tavrimo::win32::Utf8FromWide(clsid),
                    Hex(static_cast<HRESULT>(ReadBagMerit(bag.Get()))), ModuleOf(clsid)});
  }
  if (rows.empty()) {
    out << "No filters are registered in " << tavrimo::com::RegistryPath() << ".\n";
    return RegistrationSucceeded;
  }
  // Starts at the length of the heading "NAME", so that the column is never narrower than its
  // title.
  size_t nameWidth = 4;
  for (const auto &row : rows) nameWidth = std::max(nameWidth, row.name.size());
  auto line = [&](const std::string &name, const std::string &clsid, const std::string &merit,
                  const std::string &module) {
    // 38 is the length of a class id in braces, and 10 that of the text Hex makes.
    out << std::left << std::setw(static_cast<int>(nameWidth)) << name << "  " << std::setw(38)
        << clsid << "  " << std::setw(10) << merit << "  " << module << "\n";
  };
  line("NAME", "CLASS ID", "MERIT", "MODULE");
  for (const auto &row : rows) line(row.name, row.clsid, row.merit, row.module);
  return RegistrationSucceeded;
}

} // namespace

int RunServerRegistration(int argc, char **argv, std::ostream &out, std::ostream &err) {
  CLI::App app{"Registers or unregisters a filter module, as regsvr32 does, or lists the "
               "filters the filter mapper holds. The registry is the file named by "
               "TAVRIMO_REGISTRY, else $XDG_DATA_HOME/tavrimo/registry.json, else "
               "~/.local/share/tavrimo/registry.json.\n\nExit status: 0 done, 1 bad arguments, "
               "2 COM failed, 3 the module cannot be found, read or loaded, 4 it lacks the entry "
               "point, 5 the entry point failed.",
               "tavrimo-regsvr"};
  bool unregister = false, silent = false, list = false, version = false;
  std::string module;
  app.add_flag("-u,--unregister", unregister, "Unregister the module (DllUnregisterServer)");
  app.add_flag("-s,--silent", silent, "Print nothing on success; failures are still reported");
  auto *listOption =
      app.add_flag("--list", list, "List the registered filters: name, class id, merit, module");
  auto *moduleOption = app.add_option("MODULE", module, "The module file, e.g. Transform.ax");
  // Either combination is then a parse error and ends as bad arguments. --silent is not excluded,
  // but has no effect on a listing.
  listOption->excludes(moduleOption);
  listOption->excludes("-u");
  app.add_flag("--version", version, "Print the version and exit");
  try {
    // --version works without a module.
    for (int i = 1; i < argc; ++i)
      if (std::string(argv[i]) == "--version") {
        out << "tavrimo-regsvr " << TAVRIMO_VERSION
            << " (Tavrimo Transform's module registration)\n";
        return RegistrationSucceeded;
      }
    // CallForHelp derives from ParseError, so its handler has to stay first; otherwise --help
    // would be reported as bad arguments.
    app.parse(argc, argv);
  } catch (const CLI::CallForHelp &) {
    out << app.help();
    return RegistrationSucceeded;
  } catch (const CLI::ParseError &e) {
    err << "tavrimo-regsvr: " << e.what() << " (see --help)\n";
    return RegistrationBadArguments;
  }
  if (list) return List(out, err);
  // MODULE is not marked as required in the parser because --list runs without it, so its absence
  // is caught here.
  if (module.empty()) {
    err << "tavrimo-regsvr: no module given (see --help)\n";
    return RegistrationBadArguments;
  }
  return Register(module, unregister, silent, out, err);
}
