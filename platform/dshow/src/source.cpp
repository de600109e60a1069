/*
 * Runs a filter that produces its own data: the filter keeps a list of pins, and an active,
 * connected pin has a worker thread that fills buffers and delivers them downstream. Activating a
 * pin commits the allocator, creates the thread and starts its buffer loop; deactivating stops the
 * loop and joins the thread. Commands travel through a single request slot guarded by
 * m_commandLock, and a caller of CallWorker waits until the worker replies or ends.
 */
#include "dshow/source.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <system_error>

namespace {
// How long a thread whose buffer request failed waits for a command before it asks again:
// the allocator is decommitted while the pin stops, or while a downstream filter that was
// stopped on its own comes back.
constexpr int kBufferRetryMilliseconds = 5;
} // namespace

// ---------------------------------------------------------------------------------------
// CSource

CSource::CSource(LPCTSTR name, LPUNKNOWN outer, CLSID clsid, HRESULT *phr)
    : CBaseFilter(name, outer, &m_cStateLock, clsid, phr) {}

CSource::CSource(LPCTSTR name, LPUNKNOWN outer, CLSID clsid)
    : CBaseFilter(name, outer, &m_cStateLock, clsid) {}

CSource::~CSource() {
  // Each pin removes itself from m_paStreams as it goes.
  while (!m_paStreams.empty()) {
    CSourceStream *pin = m_paStreams.back();
    // The thread calls FillBuffer and the OnThread methods of this pin, so it has to end while the
    // whole object, derived part included, still exists.
    pin->StopThread();
    delete pin;
  }
}

int CSource::GetPinCount() {
  CAutoLock lock(&m_cStateLock);
  return static_cast<int>(m_paStreams.size());
}

CBasePin *CSource::GetPin(int n) {
  CAutoLock lock(&m_cStateLock);
  if (n < 0 || n >= static_cast<int>(m_paStreams.size())) return nullptr;
  return m_paStreams[static_cast<size_t>(n)];
}

HRESULT CSource::AddPin(CSourceStream *pin) {
  if (!pin) return E_POINTER;
  CAutoLock lock(&m_cStateLock);
  m_paStreams.push_back(pin);
  IncrementPinVersion();
  return S_OK;
}

HRESULT CSource::RemovePin(CSourceStream *pin) {
  CAutoLock lock(&m_cStateLock);
  auto found = std::find(m_paStreams.begin(), m_paStreams.end(), pin);
  if (found == m_paStreams.end()) return S_FALSE;
  // Later pins move down: after the first of three goes, the old number 1 becomes 0 and its
  // QueryId text changes from "2" to "1".
  m_paStreams.erase(found);
  IncrementPinVersion();
  return S_OK;
}

int CSource::FindPinNumber(IPin *pin) {
  CAutoLock lock(&m_cStateLock);
  for (size_t i = 0; i < m_paStreams.size(); ++i)
    if (static_cast<IPin *>(m_paStreams[i]) == pin) return static_cast<int>(i);
  return -1;
}

// ---------------------------------------------------------------------------------------
// CSourceStream

CSourceStream::CSourceStream(LPCTSTR objectName, HRESULT *phr, CSource *filter, LPCWSTR pinName)
    : CBaseOutputPin(objectName, filter, filter->pStateLock(), phr, pinName), m_pFilter(filter) {
  HRESULT hr = filter->AddPin(this);
  if (phr && FAILED(hr)) *phr = hr;
}

CSourceStream::~CSourceStream() {
  StopThread();
  m_pFilter->RemovePin(this);
}

HRESULT CSourceStream::GetMediaType(int position, CMediaType *mt) {
  if (!mt) return E_POINTER;
  if (position < 0) return E_INVALIDARG;
  // One type is offered, at position 0. This is a success code, so a caller that lists types has
  // to test for S_OK, not with SUCCEEDED.
  if (position > 0) return VFW_S_NO_MORE_ITEMS;
  return GetMediaType(mt);
}

HRESULT CSourceStream::GetMediaType(CMediaType *) { return E_UNEXPECTED; }

HRESULT CSourceStream::CheckMediaType(const CMediaType *mt) {
  if (!mt) return E_POINTER;
  CMediaType offered;
  if (FAILED(GetMediaType(&offered))) return E_FAIL;
  return offered == *mt ? S_OK : E_FAIL;
}

STDMETHODIMP CSourceStream::QueryId(LPWSTR *id) {
  if (!id) return E_POINTER;
  *id = nullptr;
  const int position = m_pFilter->FindPinNumber(this);
  if (position < 0) return VFW_E_NOT_FOUND;
  wchar_t text[16];
  std::swprintf(text, 16, L"%d", position + 1);
  return AMGetWideString(text, id);
}

HRESULT CSourceStream::Active() {
  CAutoLock lock(m_pFilter->pStateLock());
  if (m_pFilter->IsActive()) return S_FALSE;
  if (!IsConnected()) return S_OK;
  HRESULT hr = CBaseOutputPin::Active();
  if (FAILED(hr)) return hr;
  if (ThreadExists()) StopThread();
  if (!Create()) return E_FAIL;
  hr = Init();
  if (FAILED(hr)) {
    // The thread ended after its OnThreadCreate failed.
    Close();
    return hr;
  }
  return Pause();
}

HRESULT CSourceStream::Inactive() {
  // The lock is held until the thread is joined, so code that runs on the thread, FillBuffer
  // included, must not wait for it.
  CAutoLock lock(m_pFilter->pStateLock());
  if (!IsConnected()) return S_OK;
  // First the allocator: a thread that waits for a buffer comes out at once.
  HRESULT hr = CBaseOutputPin::Inactive();
  StopThread();
  return hr;
}

void CSourceStream::StopThread() {
  if (!ThreadExists()) return;
  if (m_pAllocator) m_pAllocator->Decommit();
  Stop();
  Exit();
  Close();
}

HRESULT CSourceStream::BeginRestart() {
  CAutoLock lock(m_pFilter->pStateLock());
  if (!ThreadExists()) return S_FALSE;
  // The flush comes first so that a Deliver blocked downstream can return and the thread gets to
  // see the stop command. The thread then idles in ThreadProc until EndRestart.
  DeliverBeginFlush();
  // Downstream releases what it holds once flushing, but a filter that keeps buffers
  // anyway must not hold the thread: a decommit ends any wait for a buffer.
  if (m_pAllocator) m_pAllocator->Decommit();
  HRESULT hr = Stop();
  if (m_pAllocator) {
    HRESULT committed = m_pAllocator->Commit();
    if (SUCCEEDED(hr)) hr = committed;
  }
  return hr;
}

HRESULT CSourceStream::EndRestart() {
  CAutoLock lock(m_pFilter->pStateLock());
  if (!ThreadExists()) return S_FALSE;
  // The flush has to end before the thread starts: a refused first Deliver would make it leave the
  // loop at once and wait for another command.
  DeliverEndFlush();
  return Pause();
}

// Stays true after ThreadProc has returned, until Close joins the thread, so it doesn't tell
// whether the thread still runs.
BOOL CSourceStream::ThreadExists() { return m_thread.joinable(); }

bool CSourceStream::Create() {
  {
    std::lock_guard<std::mutex> lock(m_commandLock);
    m_hasRequest = false;
    m_hasReply = false;
    m_threadEnded = false;
  }
  try {
    // An earlier thread must be joined by now: assigning to a std::thread that is still joinable
    // ends the program.
    m_thread = std::thread([this] { ThreadProc(); });
  } catch (const std::system_error &) {
    std::lock_guard<std::mutex> lock(m_commandLock);
    m_threadEnded = true;
    return false;
  }
  return true;
}

void CSourceStream::Close() {
  if (m_thread.joinable()) m_thread.join();
}

// One slot holds the request and the reply, so m_callLock lets in one caller at a time. The worker
// must not call this itself, as it would wait for its own reply.
HRESULT CSourceStream::CallWorker(Command command) {
  std::lock_guard<std::mutex> call(m_callLock);
  std::unique_lock<std::mutex> lock(m_commandLock);
  if (m_threadEnded) return E_UNEXPECTED;
  m_request = command;
  m_hasRequest = true;
  m_hasReply = false;
  m_commandChanged.notify_all();
  m_commandChanged.wait(lock, [this] { return m_hasReply || m_threadEnded; });
  // CMD_EXIT is answered just before the thread marks its end, so both flags can be set here; the
  // reply then counts.
  if (!m_hasReply) return E_UNEXPECTED;
  m_hasReply = false;
  return m_reply;
}

// The request stays pending until Reply clears it, so the same command can be read more than once.
CSourceStream::Command CSourceStream::GetRequest() {
  std::unique_lock<std::mutex> lock(m_commandLock);
  m_commandChanged.wait(lock, [this] { return m_hasRequest; });
  return m_request;
}

BOOL CSourceStream::CheckRequest(Command *command) {
  std::lock_guard<std::mutex> lock(m_commandLock);
  if (!m_hasRequest) return FALSE;
  if (command) *command = m_request;
  return TRUE;
}

void CSourceStream::Reply(HRESULT result) {
  std::lock_guard<std::mutex> lock(m_commandLock);
  m_hasRequest = false;
  m_reply = result;
  m_hasReply = true;
  m_commandChanged.notify_all();
}

void CSourceStream::WaitForRequest(int milliseconds) {
  std::unique_lock<std::mutex> lock(m_commandLock);
  m_commandChanged.wait_for(lock, std::chrono::milliseconds(milliseconds),
                            [this] { return m_hasRequest; });
}

void CSourceStream::ThreadProc() {
  bool created = false;
  bool run = true;
  while (run && !created) {
    Command command = GetRequest();
    if (command == CMD_INIT) {
      HRESULT hr = OnThreadCreate();
      if (FAILED(hr)) {
        // OnThreadDestroy also runs after a failed OnThreadCreate and must cope with a partial
        // setup; created stays false, so it isn't called again below.
        OnThreadDestroy();
        Reply(hr);
        run = false;
      } else {
        Reply(S_OK);
        created = true;
      }
    } else {
      Reply(command == CMD_EXIT ? S_OK : E_UNEXPECTED);
      run = command != CMD_EXIT;
    }
  }
  while (run) {
    Command command = GetRequest();
    switch (command) {
    case CMD_EXIT:
      Reply(S_OK);
      run = false;
      break;
    case CMD_RUN:
    case CMD_PAUSE:
      // The reply goes out before the loop; otherwise the caller would wait until the loop is
      // left.
      Reply(S_OK);
      DoBufferProcessingLoop();
      break;
    case CMD_STOP: Reply(S_OK); break;
    default: Reply(E_NOTIMPL); break;
    }
  }
  if (created) OnThreadDestroy();
  std::lock_guard<std::mutex> lock(m_commandLock);
  m_threadEnded = true;
  m_commandChanged.notify_all();
}

HRESULT CSourceStream::DoBufferProcessingLoop() {
  OnThreadStartPlay();
  Command command;
  do {
    while (!CheckRequest(&command)) {
      IMediaSample *sample = nullptr;
      HRESULT hr = GetDeliveryBuffer(&sample, nullptr, nullptr, 0);
      if (FAILED(hr)) {
        WaitForRequest(kBufferRetryMilliseconds);
        continue;
      }
      hr = FillBuffer(sample);
      if (hr == S_OK) {
        hr = Deliver(sample);
        sample->Release();
        // Downstream is flushing, stopping or failing: nothing more goes out until the
        // next command.
        if (hr != S_OK) return S_OK;
      } else if (hr == S_FALSE) {
        sample->Release();
        DeliverEndOfStream();
        return S_OK;
      } else {
        // Results other than S_OK and S_FALSE land here, even if they are success codes.
        // Downstream gets its end of stream before the graph hears of the abort.
        sample->Release();
        DeliverEndOfStream();
        m_pFilter->NotifyEvent(EC_ERRORABORT, hr, 0);
        return hr;
      }
    }
    if (command == CMD_RUN || command == CMD_PAUSE) {
      Reply(S_OK);
    } else if (command != CMD_STOP) {
      Reply(E_UNEXPECTED);
    }
  } while (command != CMD_STOP);
  // CMD_STOP gets no reply in this loop. It stays pending, and ThreadProc reads it again and
  // answers it, so the caller is released only after the loop has been left.
  return S_FALSE;
}
