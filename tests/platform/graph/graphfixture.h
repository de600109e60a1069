// A graph with its three faces, and the small helpers the graph tests share.
#pragma once

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "dshow/comptr.h"
#include "dshow/errors.h"
#include "dshow/graph.h"
#include "fakefilter.h"

namespace graphtest {

using tavrimo::com::ComPtr;

struct Graph {
  Graph() {
    EXPECT_EQ(tavrimo::dshow::CreateFilterGraph(builder.Put()), S_OK);
    EXPECT_EQ(builder.As(IID_IMediaControl, control), S_OK);
    EXPECT_EQ(builder.As(IID_IMediaEvent, events), S_OK);
  }
  HRESULT Add(const ComPtr<FakeFilter> &filter, const wchar_t *name) {
    return builder->AddFilter(filter.Get(), name);
  }
  HRESULT Connect(FakePin *out, FakePin *in) { return builder->ConnectDirect(out, in, nullptr); }
  OAFilterState State() {
    OAFilterState state = -1;
    EXPECT_TRUE(SUCCEEDED(control->GetState(0, &state)));
    return state;
  }
  // Every event queued now, in order.
  std::vector<LONG> Drain() {
    std::vector<LONG> codes;
    LONG code;
    LONG_PTR p1, p2;
    while (events->GetEvent(&code, &p1, &p2, 0) == S_OK) codes.push_back(code);
    return codes;
  }

  ComPtr<IGraphBuilder> builder;
  ComPtr<IMediaControl> control;
  ComPtr<IMediaEvent> events;
};

} // namespace graphtest
