// Shared pieces of the Windows test programs: PASS/FAIL reporting, readable HRESULTs and GUIDs,
// a small COM pointer and a watchdog. The programs run inside Wine's DirectShow, where a wait
// that never ends is a real possibility, so every program arms the watchdog first.
#pragma once

#include <windows.h>
#include <objbase.h>
#include <strmif.h>
#include <vfwmsgs.h>

#include <cstdarg>
#include <cstdio>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

namespace wintest {

// ---- Reporting -----------------------------------------------------------------------------

inline int &FailureCount() {
  // A static local of an inline function is a single object across all translation units, so
  // checks made in different source files share one total.
  static int count = 0;
  return count;
}

inline int &PassCount() {
  static int count = 0;
  return count;
}

// The caller owns args and must end it. Flushing after each line keeps the output complete when
// the watchdog later terminates the process, which does not flush stdio buffers.
inline void VPrintLine(const char *prefix, const char *format, va_list args) {
  std::fputs(prefix, stdout);
  std::vfprintf(stdout, format, args);
  std::fputc('\n', stdout);
  std::fflush(stdout);
}

// One line per check; the return value lets a caller skip what depends on a failed check.
inline bool Check(bool ok, const char *format, ...) {
  va_list args;
  va_start(args, format);
  VPrintLine(ok ? "PASS: " : "FAIL: ", format, args);
  va_end(args);
  // The conditional picks one of the two counter references, and the increment applies to that
  // counter itself.
  ++(ok ? PassCount() : FailureCount());
  return ok;
}

// For context only: it touches neither counter and so cannot change the exit code.
inline void Info(const char *format, ...) {
  va_list args;
  va_start(args, format);
  VPrintLine("  info: ", format, args);
  va_end(args);
}

// The result is meant as the process exit code: 0 when no check failed, else 1. The watchdog ends
// the process with 3, so a hang can be told from a failure.
inline int Finish(const char *program) {
  std::printf("%s: %d passed, %d failed\n", program, PassCount(), FailureCount());
  std::fflush(stdout);
  return FailureCount() == 0 ? 0 : 1;
}

// ---- Text ------------------------------------------------------------------------------------

inline std::string Narrow(const wchar_t *text) {
  if (text == nullptr) return "(null)";
  // The length -1 makes the API count the terminator as well: for "abc" it asks for 4 bytes, and
  // the final resize trims the string back to 3. A failed conversion gives an empty string.
  const int size = WideCharToMultiByte(CP_UTF8, 0, text, -1, nullptr, 0, nullptr, nullptr);
  if (size <= 0) return std::string();
  std::string out(static_cast<size_t>(size), '\0');
  WideCharToMultiByte(CP_UTF8, 0, text, -1, &out[0], size, nullptr, nullptr);
  out.resize(static_cast<size_t>(size - 1));
  return out;
}

inline std::wstring Widen(const char *text) {
  // Two passes as in Narrow, the first to measure and the second to convert; here the sizes are in
  // wide characters.
  const int size = MultiByteToWideChar(CP_UTF8, 0, text, -1, nullptr, 0);
  if (size <= 0) return std::wstring();
  std::wstring out(static_cast<size_t>(size), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, text, -1, &out[0], size);
  out.resize(static_cast<size_t>(size - 1));
  return out;
}

inline std::string GuidText(REFGUID guid) {
  // A GUID in braces takes 38 characters and a terminator, so 64 leaves room to spare.
  wchar_t text[64] = {};
  StringFromGUID2(guid, text, 64);
  return Narrow(text);
}

inline std::wstring GuidWide(REFGUID guid) {
  wchar_t text[64] = {};
  StringFromGUID2(guid, text, 64);
  return text;
}

// The symbolic name where it is one a graph commonly returns, always with the number.
inline std::string Hr(HRESULT hr) {
  struct Known {
    HRESULT hr;
    const char *name;
  };
  static const Known known[] = {
      {S_OK, "S_OK"},
      {S_FALSE, "S_FALSE"},
      {E_FAIL, "E_FAIL"},
      {E_NOTIMPL, "E_NOTIMPL"},
      {E_NOINTERFACE, "E_NOINTERFACE"},
      {E_POINTER, "E_POINTER"},
      {E_INVALIDARG, "E_INVALIDARG"},
      {E_OUTOFMEMORY, "E_OUTOFMEMORY"},
      {E_ABORT, "E_ABORT"},
      {E_UNEXPECTED, "E_UNEXPECTED"},
      {REGDB_E_CLASSNOTREG, "REGDB_E_CLASSNOTREG"},
      {CLASS_E_CLASSNOTAVAILABLE, "CLASS_E_CLASSNOTAVAILABLE"},
      {CO_E_DLLNOTFOUND, "CO_E_DLLNOTFOUND"},
      {CO_E_ERRORINDLL, "CO_E_ERRORINDLL"},
      {HRESULT_FROM_WIN32(ERROR_MOD_NOT_FOUND), "HRESULT_FROM_WIN32(ERROR_MOD_NOT_FOUND)"},
      {HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND), "HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND)"},
      {VFW_S_NO_MORE_ITEMS, "VFW_S_NO_MORE_ITEMS"},
      {VFW_S_STATE_INTERMEDIATE, "VFW_S_STATE_INTERMEDIATE"},
      {VFW_S_PARTIAL_RENDER, "VFW_S_PARTIAL_RENDER"},
      {VFW_S_CANT_CUE, "VFW_S_CANT_CUE"},
      {VFW_E_NOT_CONNECTED, "VFW_E_NOT_CONNECTED"},
      {VFW_E_ALREADY_CONNECTED, "VFW_E_ALREADY_CONNECTED"},
      {VFW_E_CANNOT_CONNECT, "VFW_E_CANNOT_CONNECT"},
      {VFW_E_CANNOT_RENDER, "VFW_E_CANNOT_RENDER"},
      {VFW_E_NO_ACCEPTABLE_TYPES, "VFW_E_NO_ACCEPTABLE_TYPES"},
      {VFW_E_INVALID_DIRECTION, "VFW_E_INVALID_DIRECTION"},
      {VFW_E_TYPE_NOT_ACCEPTED, "VFW_E_TYPE_NOT_ACCEPTED"},
      {VFW_E_NOT_STOPPED, "VFW_E_NOT_STOPPED"},
      {VFW_E_WRONG_STATE, "VFW_E_WRONG_STATE"},
      {VFW_E_NO_ALLOCATOR, "VFW_E_NO_ALLOCATOR"},
      {VFW_E_NOT_COMMITTED, "VFW_E_NOT_COMMITTED"},
      {VFW_E_SIZENOTSET, "VFW_E_SIZENOTSET"},
      {VFW_E_BUFFER_OVERFLOW, "VFW_E_BUFFER_OVERFLOW"},
      {VFW_E_BADALIGN, "VFW_E_BADALIGN"},
      {VFW_E_RUNTIME_ERROR, "VFW_E_RUNTIME_ERROR"},
      {VFW_E_INVALIDMEDIATYPE, "VFW_E_INVALIDMEDIATYPE"},
      {VFW_E_INVALIDSUBTYPE, "VFW_E_INVALIDSUBTYPE"},
      {VFW_E_NOT_FOUND, "VFW_E_NOT_FOUND"},
      {VFW_E_UNKNOWN_FILE_TYPE, "VFW_E_UNKNOWN_FILE_TYPE"},
      {VFW_E_UNSUPPORTED_STREAM, "VFW_E_UNSUPPORTED_STREAM"},
      {VFW_E_NO_CLOCK, "VFW_E_NO_CLOCK"},
      {VFW_E_TIMEOUT, "VFW_E_TIMEOUT"},
      {VFW_E_SAMPLE_TIME_NOT_SET, "VFW_E_SAMPLE_TIME_NOT_SET"},
      {VFW_E_NOT_PAUSED, "VFW_E_NOT_PAUSED"},
      {VFW_E_NOT_RUNNING, "VFW_E_NOT_RUNNING"},
      {VFW_E_STATE_CHANGED, "VFW_E_STATE_CHANGED"},
      {VFW_E_NO_TRANSPORT, "VFW_E_NO_TRANSPORT"},
      {VFW_E_ENUM_OUT_OF_SYNC, "VFW_E_ENUM_OUT_OF_SYNC"},
      {VFW_E_NEED_OWNER, "VFW_E_NEED_OWNER"},
  };
  // A linear search by exact value; codes not in the table fall through to the bare number.
  for (const Known &k : known) {
    if (k.hr == hr) {
      char text[96];
      // HRESULT is signed, so it is cast to unsigned long to match %lX. The longest name in the
      // table has 40 characters, and with the number the text stays well within 96.
      std::snprintf(text, sizeof text, "%s (0x%08lX)", k.name, static_cast<unsigned long>(hr));
      return text;
    }
  }
  char text[32];
  std::snprintf(text, sizeof text, "0x%08lX", static_cast<unsigned long>(hr));
  return text;
}

// ---- Files ---------------------------------------------------------------------------------

// The whole file; empty when it cannot be read.
inline std::vector<uint8_t> ReadWholeFile(const std::wstring &path) {
  std::vector<uint8_t> data;
  FILE *f = _wfopen(path.c_str(), L"rb");
  if (f == nullptr) return data;
  uint8_t buf[65536];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) data.insert(data.end(), buf, buf + n);
  std::fclose(f);
  return data;
}

// ---- COM -------------------------------------------------------------------------------------

template <class T>
class Ptr {
public:
  Ptr() = default;
  // Each non-empty Ptr owns one reference, so a copy has to add its own.
  Ptr(const Ptr &other) : p_(other.p_) {
    if (p_) p_->AddRef();
  }
  Ptr &operator=(const Ptr &other) {
    if (other.p_) other.p_->AddRef();
    Reset();
    p_ = other.p_;
    return *this;
  }
  ~Ptr() { Reset(); }

  // The member is cleared before Release, so code that runs during the release and comes back to
  // this Ptr finds it empty and does not release twice.
  void Reset() {
    if (p_) {
      T *p = p_;
      p_ = nullptr;
      p->Release();
    }
  }
  // For functions that return an interface through a pointer argument, which hand over a reference
  // the Ptr then owns. The old one is released first, since overwriting it would leak it; the Ptr
  // is therefore empty if the call stores nothing.
  T **Out() {
    Reset();
    return &p_;
  }
  void **OutVoid() { return reinterpret_cast<void **>(Out()); }
  // Lends the pointer without adding a reference, so it is good just as long as something still
  // holds the object.
  T *Get() const { return p_; }
  T *operator->() const { return p_; }
  explicit operator bool() const { return p_ != nullptr; }

  template <class U>
  HRESULT As(Ptr<U> &other) const {
    return As(other, __uuidof(U));
  }
  // For the interfaces whose header declares no uuid for __uuidof.
  template <class U>
  HRESULT As(Ptr<U> &other, REFIID iid) const {
    // An empty source returns early and leaves other as it was; otherwise OutVoid releases what
    // other held, even if the query then fails.
    if (!p_) return E_POINTER;
    return p_->QueryInterface(iid, other.OutVoid());
  }

private:
  T *p_ = nullptr;
};

// IUnknown for a COM object of a test's own that implements interface I: QueryInterface
// answers I for IUnknown and for every id Implements names. The count deletes the object at
// zero, unless it is one that outlives every holder (a callback the test keeps), when the count
// only has to be right.
template <class I>
class TestObject : public I {
public:
  virtual ~TestObject() = default;
  STDMETHODIMP QueryInterface(REFIID riid, void **ppv) override {
    if (ppv == nullptr) return E_POINTER;
    if (IsEqualGUID(riid, IID_IUnknown) || Implements(riid)) {
      *ppv = static_cast<I *>(this);
      AddRef();
      return S_OK;
    }
    *ppv = nullptr;
    return E_NOINTERFACE;
  }
  STDMETHODIMP_(ULONG) AddRef() override {
    return static_cast<ULONG>(InterlockedIncrement(&refs_));
  }
  STDMETHODIMP_(ULONG) Release() override {
    const LONG left = InterlockedDecrement(&refs_);
    if (left == 0 && deletes_) delete this;
    return static_cast<ULONG>(left);
  }
  LONG References() const { return refs_; }

protected:
  explicit TestObject(bool deletes) : deletes_(deletes) {}
  virtual bool Implements(REFIID riid) const = 0;

private:
  LONG refs_ = 1;
  const bool deletes_;
};

// Declare it before any Ptr in the same block: locals are destroyed in reverse order, and
// interfaces must be released before COM is shut down on the thread.
class ComScope {
public:
  explicit ComScope(DWORD model) : hr_(CoInitializeEx(nullptr, model)) {}
  ~ComScope() {
    // S_FALSE, meaning COM was already initialised on this thread, is a success too and needs its
    // own CoUninitialize. A failure such as RPC_E_CHANGED_MODE must not be balanced.
    if (SUCCEEDED(hr_)) CoUninitialize();
  }
  // A copy would call CoUninitialize a second time for one initialisation.
  ComScope(const ComScope &) = delete;
  ComScope &operator=(const ComScope &) = delete;
  HRESULT Result() const { return hr_; }

private:
  HRESULT hr_;
};

// Releases what the structure owns but not the structure, so it suits one on the stack. Clearing
// the fields makes a second call do nothing.
inline void FreeMediaTypeContents(AM_MEDIA_TYPE &mt) {
  if (mt.cbFormat != 0 && mt.pbFormat != nullptr) CoTaskMemFree(mt.pbFormat);
  mt.cbFormat = 0;
  mt.pbFormat = nullptr;
  if (mt.pUnk != nullptr) {
    mt.pUnk->Release();
    mt.pUnk = nullptr;
  }
}

// For a structure that was itself allocated with CoTaskMemAlloc, as media type enumerators return
// it. The contents go first, while the block can still be read.
inline void DeleteMediaTypeBlock(AM_MEDIA_TYPE *mt) {
  if (mt == nullptr) return;
  FreeMediaTypeContents(*mt);
  CoTaskMemFree(mt);
}

// ---- Watchdog --------------------------------------------------------------------------------

struct WatchdogArgs {
  DWORD milliseconds;
  // Only the pointer is kept, so the text must live as long as the process; a string literal does.
  const char *program;
};

inline DWORD WINAPI WatchdogThread(LPVOID param) {
  const auto *args = static_cast<const WatchdogArgs *>(param);
  Sleep(args->milliseconds);
  std::printf("FAIL: %s did not finish within %lu ms; the process is ended here\n", args->program,
              static_cast<unsigned long>(args->milliseconds));
  std::fflush(stdout);
  // Not ExitProcess: that would run the static destructors and the DLL detach handlers, and a
  // process stuck in a graph call may well be stuck in one of those too.
  TerminateProcess(GetCurrentProcess(), 3);
  return 0;
}

inline void StartWatchdog(DWORD milliseconds, const char *program) {
  // Static because the thread reads it long after this function has returned. A second call would
  // overwrite the values the first thread uses, so arm the watchdog once per process.
  static WatchdogArgs args;
  args.milliseconds = milliseconds;
  args.program = program;
  HANDLE thread = CreateThread(nullptr, 0, WatchdogThread, &args, 0, nullptr);
  // Closing the handle does not stop the thread. Nothing cancels it: it disappears when the
  // process exits in time.
  if (thread != nullptr) CloseHandle(thread);
}

} // namespace wintest
