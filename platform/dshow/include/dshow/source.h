// CSource and CSourceStream: a source filter whose output pins each deliver from a thread of
// their own.
//
// A source derives its filter from CSource and each pin from CSourceStream, whose
// constructor adds the pin to the filter. The pin's thread starts when the filter leaves
// Stopped (Active) and ends when it returns there (Inactive). While streaming, the thread
// loops: a buffer from the allocator (GetDeliveryBuffer), FillBuffer, Deliver. FillBuffer
// answers S_OK to deliver the buffer, S_FALSE at the end of the data (end of stream is
// delivered and the thread waits for the next command), or an error (end of stream is
// delivered and the graph gets EC_ERRORABORT with that error).
//
// Stopping never waits on the thread for ever: Inactive first decommits the allocator, which
// makes a GetDeliveryBuffer that waits fail at once. A thread inside Deliver comes back once
// the downstream filter is stopped, which the graph does first (downstream before upstream).
// FillBuffer runs on the pin's thread and must not take the filter lock: state changes hold
// it while they wait for the thread.
//
// A seek while streaming: BeginRestart on each pin (the flush goes downstream and the loop
// stops), reposition, then EndRestart on each pin (the flush ends and the loop starts again
// with OnThreadStartPlay, the place to send DeliverNewSegment).
#pragma once

#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include "dshow/filter.h"

class CSourceStream;

class CSource : public CBaseFilter {
public:
  CSource(LPCTSTR name, LPUNKNOWN outer, CLSID clsid, HRESULT *phr);
  CSource(LPCTSTR name, LPUNKNOWN outer, CLSID clsid);
  // Deletes the pins. The filter must be stopped before its last release (the graph does
  // this); a pin thread still running is stopped here as a last resort.
  ~CSource() override;

  int GetPinCount() override;
  CBasePin *GetPin(int n) override;

  // Pins come in the order they were made; each CSourceStream adds and removes itself.
  HRESULT AddPin(CSourceStream *pin);
  HRESULT RemovePin(CSourceStream *pin);
  // The pin's index, or -1.
  int FindPinNumber(IPin *pin);

  CCritSec *pStateLock() { return &m_cStateLock; }

protected:
  CCritSec m_cStateLock; // the filter lock
  std::vector<CSourceStream *> m_paStreams;
};

class CSourceStream : public CBaseOutputPin {
public:
  CSourceStream(LPCTSTR objectName, HRESULT *phr, CSource *filter, LPCWSTR pinName);
  ~CSourceStream() override;

  // Commits the allocator and starts the thread, which begins delivering at once.
  HRESULT Active() override;
  // Decommits the allocator, then stops the thread and waits for it to end.
  HRESULT Inactive() override;

  // One type: GetMediaType(CMediaType *) at position 0, nothing after.
  HRESULT GetMediaType(int position, CMediaType *mt) override;
  virtual HRESULT GetMediaType(CMediaType *mt);
  // Accepts exactly the type GetMediaType(CMediaType *) gives (E_FAIL otherwise).
  HRESULT CheckMediaType(const CMediaType *mt) override;
  // "1", "2", ...: the pin's position in the filter, counted from one.
  STDMETHODIMP QueryId(LPWSTR *id) override;

  // For a seek while streaming (S_FALSE when the pin has no thread): sends BeginFlush
  // downstream, so that a Deliver held there returns; breaks a wait for a buffer; stops the
  // loop and waits until the thread is idle.
  HRESULT BeginRestart();
  // Sends EndFlush downstream and starts the loop again (OnThreadStartPlay first).
  HRESULT EndRestart();

  BOOL ThreadExists();
  using CBaseOutputPin::Run; // the pin's Run(start), beside the thread command below

protected:
  // On the pin's thread.
  virtual HRESULT FillBuffer(IMediaSample *sample) = 0;
  virtual HRESULT OnThreadCreate() { return S_OK; }
  virtual HRESULT OnThreadDestroy() { return S_OK; }
  // Each time the loop starts: after Active and after EndRestart.
  virtual HRESULT OnThreadStartPlay() { return S_OK; }
  // Returns S_OK when the data ended or downstream refused a sample, S_FALSE on CMD_STOP,
  // or FillBuffer's error.
  virtual HRESULT DoBufferProcessingLoop();

  // The commands the thread answers; each call waits for the thread's reply.
  enum Command { CMD_INIT, CMD_PAUSE, CMD_RUN, CMD_STOP, CMD_EXIT };
  HRESULT Init() { return CallWorker(CMD_INIT); }
  HRESULT Exit() { return CallWorker(CMD_EXIT); }
  HRESULT Run() { return CallWorker(CMD_RUN); }
  HRESULT Pause() { return CallWorker(CMD_PAUSE); }
  HRESULT Stop() { return CallWorker(CMD_STOP); }

  // On the thread: waits for the next command (it stays pending until Reply).
  Command GetRequest();
  // On the thread: TRUE (and the command) when one is pending.
  BOOL CheckRequest(Command *command);
  void Reply(HRESULT result);

  CSource *m_pFilter; // the filter, as a source

private:
  bool Create();
  void Close();
  HRESULT CallWorker(Command command);
  void ThreadProc();
  // Waits up to the given time for a command to arrive.
  void WaitForRequest(int milliseconds);
  void StopThread();

  friend class CSource;

  std::thread m_thread;
  std::mutex m_callLock; // one caller of CallWorker at a time
  std::mutex m_commandLock;
  std::condition_variable m_commandChanged;
  bool m_hasRequest = false;
  Command m_request = CMD_INIT;
  bool m_hasReply = false;
  HRESULT m_reply = S_OK;
  bool m_threadEnded = true;
};
