// A transform filter with no codec behind it: it copies each input sample into the output
// buffer and records every call the base classes make of it, with the locks held at the time.
#pragma once

#include <deque>
#include <mutex>
#include <string>
#include <vector>

#include <streams.h>

#include "dshow/comptr.h"

namespace dshowtest {

struct Call {
  std::string name;
  bool filterLock;  // m_csFilter held by the calling thread
  bool receiveLock; // m_csReceive held by the calling thread
};

class PassThroughFilter : public CTransformFilter {
public:
  static tavrimo::com::ComPtr<PassThroughFilter> Create();

  // The input major type it takes (MEDIATYPE_Stream unless set) and the output types it
  // offers in order; CheckTransform takes any output type of the offered subtypes.
  void SetInputMajorType(const GUID &type);
  void SetOutputTypes(std::vector<CMediaType> types);
  // What DecideBufferSize asks for at least (2 buffers of 64 bytes unless set).
  void SetOutputBuffers(LONG count, LONG size);
  // The answers of the next Transform calls, in order; S_OK once they are used up.
  void QueueTransformResults(std::vector<HRESULT> results);
  void SetAlterQualityResult(HRESULT hr);
  void SetStartStreamingResult(HRESULT hr);
  // Transform keeps a reference to every input sample until StopStreaming or EndFlush, as
  // a filter with a queue of its own does; the upstream allocator runs dry.
  void HoldInput(bool hold);

  std::vector<Call> Calls();
  std::vector<std::string> CallNames();
  void ClearCalls();
  // The properties DecideBufferSize was handed, and what the allocator granted.
  ALLOCATOR_PROPERTIES RequestedProperties();
  ALLOCATOR_PROPERTIES GrantedProperties();
  std::vector<Quality> QualityMessages();
  bool GetMediaTypeGotEmptyTypes();
  // What the input pin's CheckStreaming answered while StopStreaming ran.
  HRESULT InputStateAtStopStreaming();

  // The base class's InitializeOutputSample, for a test to look at the buffer it seeds.
  HRESULT OutputSampleFor(IMediaSample *in, IMediaSample **out);
  CTransformInputPin *InputPin();
  CTransformOutputPin *OutputPin();
  IPin *In();
  IPin *Out();

  HRESULT Transform(IMediaSample *in, IMediaSample *out) override;
  HRESULT CheckInputType(const CMediaType *mtIn) override;
  HRESULT CheckTransform(const CMediaType *mtIn, const CMediaType *mtOut) override;
  HRESULT DecideBufferSize(IMemAllocator *allocator, ALLOCATOR_PROPERTIES *props) override;
  HRESULT GetMediaType(int position, CMediaType *mt) override;
  HRESULT StartStreaming() override;
  HRESULT StopStreaming() override;
  HRESULT AlterQuality(Quality q) override;
  HRESULT SetMediaType(PIN_DIRECTION direction, const CMediaType *mt) override;
  HRESULT CheckConnect(PIN_DIRECTION direction, IPin *pin) override;
  HRESULT BreakConnect(PIN_DIRECTION direction) override;
  HRESULT CompleteConnect(PIN_DIRECTION direction, IPin *receivePin) override;
  HRESULT Receive(IMediaSample *sample) override;
  HRESULT EndOfStream() override;
  HRESULT BeginFlush() override;
  HRESULT EndFlush() override;
  HRESULT NewSegment(REFERENCE_TIME start, REFERENCE_TIME stop, double rate) override;

private:
  PassThroughFilter();
  void Record(std::string name);
  void ReleaseHeldInput();

  std::mutex m_lock;
  std::vector<Call> m_calls;
  GUID m_inputMajor = MEDIATYPE_Stream;
  std::vector<CMediaType> m_outputs;
  LONG m_bufferCount = 2;
  LONG m_bufferSize = 64;
  std::deque<HRESULT> m_transformResults;
  HRESULT m_alterQuality = S_FALSE;
  HRESULT m_startStreaming = S_OK;
  bool m_holdInput = false;
  std::vector<IMediaSample *> m_heldInput; // referenced
  ALLOCATOR_PROPERTIES m_requested{};
  ALLOCATOR_PROPERTIES m_granted{};
  std::vector<Quality> m_quality;
  bool m_emptyTypesOnly = true;
  HRESULT m_inputAtStop = S_OK;
};

} // namespace dshowtest
