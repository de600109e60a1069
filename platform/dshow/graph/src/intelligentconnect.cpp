#include "intelligentconnect.h"

#include <initializer_list>
#include <string_view>
#include <utility>
#include <vector>

#include "com/activation.h"
#include "dshow/comptr.h"
#include "com/guid.h"
#include "com/taskmem.h"
#include "dshow/errors.h"
#include "dshow/graphbuild.h"
#include "dshow/mapper.h"
#include "dshow/uuids.h"
#include "pins.h"
#include "win32/text.h"

using tavrimo::com::ComPtr;

namespace tavrimo::dshow {

namespace {

thread_local std::string t_lastError;

// Messages are put together piece by piece into one string sized up front. (A chain of
// "text" + std::string makes GCC 12 at -O3 report a false overlap inside std::string.)
std::string Join(std::initializer_list<std::string_view> parts) {
  size_t size = 0;
  for (std::string_view part : parts) size += part.size();
  std::string text;
  text.reserve(size);
  for (std::string_view part : parts) text.append(part);
  return text;
}

// Filters inside filters inside filters: deeper than this, a chain is taken for a loop of
// filters that keep offering each other's types.
constexpr int kMostDepth = 6;

void FreeType(AM_MEDIA_TYPE *mt) {
  if (!mt) return;
  if (mt->pbFormat) CoTaskMemFree(mt->pbFormat);
  if (mt->pUnk) mt->pUnk->Release();
  CoTaskMemFree(mt);
}

bool IsConnected(IPin *pin) { return PeerOf(pin).Get() != nullptr; }

std::string FilterName(IBaseFilter *filter) {
  FILTER_INFO info{};
  if (!filter || FAILED(filter->QueryFilterInfo(&info))) return "a filter";
  if (info.pGraph) info.pGraph->Release();
  info.achName[MAX_FILTER_NAME - 1] = 0;
  return Join({"'", win32::Utf8FromWide(info.achName), "'"});
}

// "pin 'Video' of 'source'", for the messages.
std::string PinName(IPin *pin) {
  PIN_INFO info{};
  if (FAILED(pin->QueryPinInfo(&info))) return "a pin";
  auto owner = ComPtr<IBaseFilter>::Attach(info.pFilter);
  info.achName[MAX_PIN_NAME - 1] = 0;
  return Join({"pin '", win32::Utf8FromWide(info.achName), "' of ", FilterName(owner.Get())});
}

// The pin's offers, as major type / subtype pairs for the mapper, and a name for the message.
struct Offers {
  std::vector<GUID> pairs;
  std::string name;
};

Offers OffersOf(IPin *pin) {
  Offers offers;
  ComPtr<IEnumMediaTypes> types;
  if (SUCCEEDED(pin->EnumMediaTypes(types.Put())) && types) {
    // A pin with a great many offers is not worth asking the mapper about all of them.
    for (int n = 0; n < 64; ++n) {
      AM_MEDIA_TYPE *mt = nullptr;
      ULONG fetched = 0;
      if (types->Next(1, &mt, &fetched) != S_OK || fetched != 1 || !mt) break;
      offers.pairs.push_back(mt->majortype);
      offers.pairs.push_back(mt->subtype);
      if (offers.name.empty()) offers.name = MediaTypeName(*mt);
      FreeType(mt);
    }
  }
  if (offers.pairs.empty()) {
    // Nothing offered: any filter with an input may take what the pin connects with.
    offers.pairs = {GUID_NULL, GUID_NULL};
    offers.name = "no media type offered";
  }
  return offers;
}

void DisconnectAll(IGraphBuilder *graph, IBaseFilter *filter) {
  for (PIN_DIRECTION dir : {PINDIR_INPUT, PINDIR_OUTPUT})
    for (const ComPtr<IPin> &pin : PinsOf(filter, dir)) {
      ComPtr<IPin> peer;
      if (SUCCEEDED(pin->ConnectedTo(peer.Put())) && peer) graph->Disconnect(peer.Get());
      graph->Disconnect(pin.Get());
    }
}

struct Candidate {
  CLSID clsid{};
  std::wstring name;
};

// The registered filters whose input takes one of the offers, highest merit first. An empty
// list with a reason when there is no mapper to ask.
std::vector<Candidate> CandidatesFor(const Offers &offers, std::string *problem) {
  std::vector<Candidate> found;
  ComPtr<IFilterMapper2> mapper;
  HRESULT hr = CoCreateInstance(CLSID_FilterMapper2, nullptr, CLSCTX_INPROC_SERVER,
                                IID_IFilterMapper2, mapper.PutVoid());
  if (FAILED(hr) || !mapper) {
    *problem = Join({"the filter mapper is not available (", com::ActivationErrorText(), ")"});
    return found;
  }
  ComPtr<IEnumMoniker> monikers;
  hr = mapper->EnumMatchingFilters(monikers.Put(), 0, FALSE, MERIT_DO_NOT_USE + 1, TRUE,
                                   static_cast<DWORD>(offers.pairs.size() / 2), offers.pairs.data(),
                                   nullptr, nullptr, FALSE, FALSE, 0, nullptr, nullptr, nullptr);
  if (FAILED(hr) || !monikers) {
    *problem = "the filter mapper could not be asked";
    return found;
  }
  for (;;) {
    IMoniker *raw = nullptr;
    ULONG fetched = 0;
    if (monikers->Next(1, &raw, &fetched) != S_OK || fetched != 1 || !raw) break;
    auto moniker = ComPtr<IMoniker>::Attach(raw);
    ComPtr<IPropertyBag> bag;
    if (FAILED(moniker->BindToStorage(nullptr, nullptr, IID_IPropertyBag, bag.PutVoid())) || !bag)
      continue;
    Candidate candidate;
    VARIANT var;
    VariantInit(&var);
    bool haveClsid = SUCCEEDED(bag->Read(L"CLSID", &var, nullptr)) && var.vt == VT_BSTR &&
                     var.bstrVal && SUCCEEDED(CLSIDFromString(var.bstrVal, &candidate.clsid));
    VariantClear(&var);
    if (!haveClsid) continue;
    if (SUCCEEDED(bag->Read(L"FriendlyName", &var, nullptr)) && var.vt == VT_BSTR && var.bstrVal)
      candidate.name = var.bstrVal;
    VariantClear(&var);
    if (candidate.name.empty()) candidate.name = com::GuidToWideString(candidate.clsid);
    found.push_back(std::move(candidate));
  }
  return found;
}

HRESULT RenderAt(IGraphBuilder *graph, IPin *out, int depth, std::string *why);

// Every free output of a filter just connected, rendered in turn.
HRESULT RenderOutputs(IGraphBuilder *graph, IBaseFilter *filter, int depth, std::string *why) {
  for (const ComPtr<IPin> &pin : PinsOf(filter, PINDIR_OUTPUT)) {
    if (IsConnected(pin.Get())) continue;
    HRESULT hr = RenderAt(graph, pin.Get(), depth + 1, why);
    if (FAILED(hr)) return hr;
  }
  return S_OK;
}

// Tries the filter's free inputs for `out`; then its outputs must render (rendering) or reach
// `target` (connecting). On failure the filter is left with no connection.
HRESULT TryFilter(IGraphBuilder *graph, IPin *out, IBaseFilter *filter, IPin *target, int depth,
                  bool *tookInput, std::string *why);

// What trying filters for an output found when none served.
struct Attempts {
  bool anyTook = false; // some filter took the stream but could not go on
  std::string inner;    // why the first of those could not
  std::string problem;  // why the last registered filter that failed to be made failed
  bool anyRegistered = false;
};

// Records the outcome of one filter that was tried and did not serve.
void NoteFailure(Attempts *attempts, bool took, std::string reason) {
  if (!took || attempts->anyTook) return;
  attempts->anyTook = true;
  attempts->inner = std::move(reason);
}

// The registered filters that take `offers`, by merit: each is made, added and tried as
// TryFilter does, and taken out of the graph again when it does not serve.
HRESULT TryRegisteredFilters(IGraphBuilder *graph, IPin *out, const Offers &offers, IPin *target,
                             int depth, Attempts *attempts) {
  const std::vector<Candidate> candidates = CandidatesFor(offers, &attempts->problem);
  attempts->anyRegistered = !candidates.empty();
  for (const Candidate &candidate : candidates) {
    ComPtr<IBaseFilter> filter;
    HRESULT hr = CoCreateInstance(candidate.clsid, nullptr, CLSCTX_INPROC_SERVER, IID_IBaseFilter,
                                  filter.PutVoid());
    if (FAILED(hr) || !filter) {
      attempts->problem = Join({"'", win32::Utf8FromWide(candidate.name),
                                "' could not be created: ", com::ActivationErrorText()});
      continue;
    }
    if (FAILED(graph->AddFilter(filter.Get(), candidate.name.c_str()))) continue;
    bool took = false;
    std::string reason;
    hr = TryFilter(graph, out, filter.Get(), target, depth, &took, &reason);
    if (SUCCEEDED(hr)) return S_OK;
    graph->RemoveFilter(filter.Get());
    NoteFailure(attempts, took, std::move(reason));
  }
  return target ? VFW_E_CANNOT_CONNECT : VFW_E_CANNOT_RENDER;
}

HRESULT ConnectVia(IGraphBuilder *graph, IPin *out, IPin *in, int depth, std::string *why) {
  const Offers offers = OffersOf(out);
  Attempts attempts;
  const HRESULT hr = TryRegisteredFilters(graph, out, offers, in, depth, &attempts);
  if (SUCCEEDED(hr)) return hr;
  if (attempts.anyTook)
    *why = attempts.inner;
  else
    *why = Join({"no filter connects ", PinName(out), " (", offers.name, ") to ", PinName(in),
                 attempts.problem.empty() ? "" : ": ", attempts.problem});
  return hr;
}

HRESULT TryFilter(IGraphBuilder *graph, IPin *out, IBaseFilter *filter, IPin *target, int depth,
                  bool *tookInput, std::string *why) {
  for (const ComPtr<IPin> &in : PinsOf(filter, PINDIR_INPUT)) {
    if (IsConnected(in.Get())) continue;
    if (FAILED(graph->ConnectDirect(out, in.Get(), nullptr))) continue;
    *tookInput = true;
    HRESULT hr = E_FAIL;
    if (!target) {
      hr = RenderOutputs(graph, filter, depth, why);
    } else {
      for (const ComPtr<IPin> &next : PinsOf(filter, PINDIR_OUTPUT)) {
        if (IsConnected(next.Get())) continue;
        hr = graph->ConnectDirect(next.Get(), target, nullptr);
        if (FAILED(hr) && depth + 1 < kMostDepth)
          hr = ConnectVia(graph, next.Get(), target, depth + 1, why);
        if (SUCCEEDED(hr)) break;
      }
      if (FAILED(hr) && why->empty())
        *why = Join(
            {FilterName(filter), " takes ", PinName(out), " but cannot feed ", PinName(target)});
    }
    if (SUCCEEDED(hr)) return S_OK;
    DisconnectAll(graph, filter);
  }
  return VFW_E_CANNOT_CONNECT;
}

HRESULT RenderAt(IGraphBuilder *graph, IPin *out, int depth, std::string *why) {
  if (depth >= kMostDepth) {
    *why = Join({"too many filters in a row behind ", PinName(out)});
    return VFW_E_CANNOT_RENDER;
  }
  const ComPtr<IUnknown> ownerIdentity = IdentityOf(OwnerOf(out).Get());

  // The application's own filters come first: a renderer it added is where it wants the
  // stream to go.
  std::vector<ComPtr<IBaseFilter>> members;
  ComPtr<IEnumFilters> filters;
  if (SUCCEEDED(graph->EnumFilters(filters.Put())) && filters) {
    for (;;) {
      IBaseFilter *raw = nullptr;
      ULONG fetched = 0;
      if (filters->Next(1, &raw, &fetched) != S_OK || fetched != 1 || !raw) break;
      members.push_back(ComPtr<IBaseFilter>::Attach(raw));
    }
  }
  Attempts attempts;
  for (const ComPtr<IBaseFilter> &member : members) {
    if (IdentityOf(member.Get()).Get() == ownerIdentity.Get()) continue;
    bool took = false;
    std::string reason;
    if (SUCCEEDED(TryFilter(graph, out, member.Get(), nullptr, depth, &took, &reason))) return S_OK;
    NoteFailure(&attempts, took, std::move(reason));
  }

  const Offers offers = OffersOf(out);
  if (SUCCEEDED(TryRegisteredFilters(graph, out, offers, nullptr, depth, &attempts))) return S_OK;
  if (attempts.anyTook) {
    *why = attempts.inner;
  } else {
    std::string_view cause = attempts.problem;
    if (cause.empty() && !attempts.anyRegistered) cause = "no registered filter accepts it";
    *why = Join({"no filter takes ", PinName(out), " (", offers.name, ")",
                 cause.empty() ? "" : ": ", cause});
  }
  return VFW_E_CANNOT_RENDER;
}

} // namespace

std::string GraphBuildErrorText() { return t_lastError; }

void SetGraphBuildError(std::string text) { t_lastError = std::move(text); }

HRESULT RenderPin(IGraphBuilder *graph, IPin *out) {
  if (!graph || !out) return E_POINTER;
  PIN_DIRECTION dir;
  if (FAILED(out->QueryDirection(&dir)) || dir != PINDIR_OUTPUT) {
    SetGraphBuildError(Join({PinName(out), " is not an output pin"}));
    return VFW_E_INVALID_DIRECTION;
  }
  if (IsConnected(out)) {
    SetGraphBuildError(Join({PinName(out), " is already connected"}));
    return VFW_E_ALREADY_CONNECTED;
  }
  std::string why;
  HRESULT hr = RenderAt(graph, out, 0, &why);
  SetGraphBuildError(SUCCEEDED(hr) ? std::string() : why);
  return hr;
}

HRESULT ConnectThroughFilters(IGraphBuilder *graph, IPin *out, IPin *in, HRESULT direct) {
  if (!graph || !out || !in) return E_POINTER;
  std::string why;
  HRESULT hr = ConnectVia(graph, out, in, 0, &why);
  SetGraphBuildError(SUCCEEDED(hr) ? std::string() : why);
  // With no filter to put in between, the direct attempt's answer says the most.
  return SUCCEEDED(hr) ? hr : direct;
}

} // namespace tavrimo::dshow
