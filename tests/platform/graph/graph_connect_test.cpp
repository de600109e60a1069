// Connecting and disconnecting pins through the graph.
#include <functional>

#include "graphfixture.h"

namespace graphtest {
namespace {

// source -> transform -> renderer, each in the graph, nothing connected yet; stranger is a
// filter outside the graph.
struct Chain {
  // The member initialisers run before this body, so the graph and the filters exist when they are
  // added. EXPECT is used because ASSERT returns from the enclosing function, which a constructor
  // does not allow. As graph is declared first it is destroyed last, after the test's own
  // references to the filters are gone.
  Chain() {
    EXPECT_EQ(graph.Add(source, L"S"), S_OK);
    EXPECT_EQ(graph.Add(transform, L"T"), S_OK);
    EXPECT_EQ(graph.Add(renderer, L"R"), S_OK);
  }
  Graph graph;
  // The last two arguments are the numbers of input and output pins: 0 and 1 make a filter with
  // one output and no input.
  ComPtr<FakeFilter> source = FakeFilter::Create("s", nullptr, 0, 1);
  ComPtr<FakeFilter> transform = FakeFilter::Create("t", nullptr, 1, 1);
  ComPtr<FakeFilter> renderer = FakeFilter::Create("r", nullptr, 1, 0);
  ComPtr<FakeFilter> stranger = FakeFilter::Create("x", nullptr, 1, 1);
};

TEST(GraphConnect, ConnectDirectUsesTheGivenTypeOrLetsThePinsAgree) {
  Chain c;
  AM_MEDIA_TYPE mt{};
  mt.majortype = MEDIATYPE_Video;
  mt.subtype = MEDIASUBTYPE_I420;
  // The type is passed in, so the connection has to carry I420 and not what the pins would pick
  // for themselves.
  ASSERT_EQ(c.graph.builder->ConnectDirect(c.source->Out(), c.transform->In(), &mt), S_OK);
  EXPECT_EQ(c.source->Out()->Peer(), c.transform->In());
  EXPECT_EQ(c.transform->In()->Peer(), c.source->Out());
  EXPECT_EQ(c.transform->In()->ConnectedSubtype(), MEDIASUBTYPE_I420);

  // With a null type the two pins agree on one, which for these fakes is PCM. As that differs from
  // I420 above, the check can tell an agreed type from a given one.
  ASSERT_EQ(c.graph.builder->ConnectDirect(c.transform->Out(), c.renderer->In(), nullptr), S_OK);
  EXPECT_EQ(c.renderer->In()->ConnectedSubtype(), MEDIASUBTYPE_PCM);
}

struct RefusalCase {
  // Serves both as the printed value and as the suffix of the test name, so it may hold letters,
  // digits and underscores only.
  const char *what;
  // Makes the graph ready for the case and hands back the two pins to connect.
  std::function<std::pair<IPin *, IPin *>(Chain &)> setUp;
  // The one result that both ConnectDirect and Connect must give for these pins.
  HRESULT expected;
};
// GoogleTest finds this by argument-dependent lookup and shows the case by name instead of dumping
// its bytes.
void PrintTo(const RefusalCase &c, std::ostream *os) { *os << c.what; }

class GraphConnectRefusal : public ::testing::TestWithParam<RefusalCase> {};

// Both ways of connecting run on the same pins, one after the other. The second gives the expected
// code only if the first refusal left nothing behind.
TEST_P(GraphConnectRefusal, LeavesThePinsAsTheyWere) {
  Chain c;
  auto [out, in] = GetParam().setUp(c);
  // Sampled after setUp, since a case may hand back pins that are already connected. The null test
  // comes first for the null_pin case, and the cast requires every case to return pins of the
  // fakes.
  const bool outWasConnected = out && static_cast<FakePin *>(out)->IsConnected();
  const bool inWasConnected = in && static_cast<FakePin *>(in)->IsConnected();
  EXPECT_EQ(c.graph.builder->ConnectDirect(out, in, nullptr), GetParam().expected);
  EXPECT_EQ(c.graph.builder->Connect(out, in), GetParam().expected);
  if (out) {
    EXPECT_EQ(static_cast<FakePin *>(out)->IsConnected(), outWasConnected);
  }
  if (in) {
    EXPECT_EQ(static_cast<FakePin *>(in)->IsConnected(), inWasConnected);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, GraphConnectRefusal,
    ::testing::Values(
        RefusalCase{"null_pin",
                    [](Chain &c) { return std::pair<IPin *, IPin *>(nullptr, c.transform->In()); },
                    E_POINTER},
        RefusalCase{"output_outside_the_graph",
                    [](Chain &c) {
                      // stranger was never added to the graph, so its pins are unknown to it,
                      // although the input on the other side is a valid one.
                      return std::pair<IPin *, IPin *>(c.stranger->Out(), c.transform->In());
                    },
                    VFW_E_NOT_IN_GRAPH},
        RefusalCase{
            "input_outside_the_graph",
            [](Chain &c) { return std::pair<IPin *, IPin *>(c.source->Out(), c.stranger->In()); },
            VFW_E_NOT_IN_GRAPH},
        RefusalCase{
            "pins_swapped",
            [](Chain &c) { return std::pair<IPin *, IPin *>(c.transform->In(), c.source->Out()); },
            VFW_E_INVALID_DIRECTION},
        RefusalCase{
            "two_outputs",
            [](Chain &c) { return std::pair<IPin *, IPin *>(c.source->Out(), c.transform->Out()); },
            VFW_E_INVALID_DIRECTION},
        RefusalCase{"already_connected",
                    [](Chain &c) {
                      // Only the output is taken here, while the renderer's input is still free:
                      // one connected end is enough for the refusal.
                      EXPECT_EQ(c.graph.Connect(c.source->Out(), c.transform->In()), S_OK);
                      return std::pair<IPin *, IPin *>(c.source->Out(), c.renderer->In());
                    },
                    VFW_E_ALREADY_CONNECTED},
        RefusalCase{"onto_itself",
                    [](Chain &c) {
                      // Directions and membership are right. The smallest loop, an output feeding
                      // its own filter, is what gets refused.
                      return std::pair<IPin *, IPin *>(c.transform->Out(), c.transform->In());
                    },
                    VFW_E_CIRCULAR_GRAPH},
        RefusalCase{"closing_a_loop",
                    [](Chain &c) {
                      // The local reference ends with the lambda, and the graph's own reference
                      // then keeps the second filter and its returned pin alive. The links would
                      // run T to T2 and back to T, so the loop shows only when connections are
                      // followed beyond the two filters being joined.
                      auto second = FakeFilter::Create("t2", nullptr, 1, 1);
                      EXPECT_EQ(c.graph.Add(second, L"T2"), S_OK);
                      EXPECT_EQ(c.graph.Connect(c.transform->Out(), second->In()), S_OK);
                      return std::pair<IPin *, IPin *>(second->Out(), c.transform->In());
                    },
                    VFW_E_CIRCULAR_GRAPH},
        RefusalCase{"type_refused",
                    [](Chain &c) {
                      // Set on the input alone: the output would still offer its types, and the
                      // refusal by one side has to end the attempt.
                      c.transform->In()->refuseAll = true;
                      return std::pair<IPin *, IPin *>(c.source->Out(), c.transform->In());
                    },
                    VFW_E_TYPE_NOT_ACCEPTED}),
    [](const auto &info) { return std::string(info.param.what); });

TEST(GraphConnect, ConnectJoinsTwoPinsThatTakeEachOther) {
  Chain c;
  ASSERT_EQ(c.graph.builder->Connect(c.source->Out(), c.transform->In()), S_OK);
  EXPECT_EQ(c.transform->In()->Peer(), c.source->Out());
}

TEST(GraphConnect, DisconnectBreaksOnlyTheGivenSide) {
  Chain c;
  ASSERT_EQ(c.graph.Connect(c.source->Out(), c.transform->In()), S_OK);
  // Disconnect acts on the pin it is given and does not touch the peer. Taking a connection fully
  // apart therefore needs a call for each end, as the next lines show.
  ASSERT_EQ(c.graph.builder->Disconnect(c.transform->In()), S_OK);
  EXPECT_FALSE(c.transform->In()->IsConnected());
  EXPECT_TRUE(c.source->Out()->IsConnected());
  ASSERT_EQ(c.graph.builder->Disconnect(c.source->Out()), S_OK);
  EXPECT_FALSE(c.source->Out()->IsConnected());
  // A pin that is already free gives S_FALSE, which is a success code, so callers testing with
  // FAILED will not see an error.
  EXPECT_EQ(c.graph.builder->Disconnect(c.source->Out()), S_FALSE);
  // This pin is unconnected too, yet the answer is not S_FALSE: belonging to the graph is judged
  // before the state of the connection.
  EXPECT_EQ(c.graph.builder->Disconnect(c.stranger->In()), VFW_E_NOT_IN_GRAPH);
  EXPECT_EQ(c.graph.builder->Disconnect(nullptr), E_POINTER);
}

TEST(GraphConnect, ReconnectNegotiatesTheSameTwoPinsAgain) {
  Chain c;
  AM_MEDIA_TYPE mt{};
  mt.subtype = MEDIASUBTYPE_YUY2;
  ASSERT_EQ(c.graph.builder->ConnectDirect(c.source->Out(), c.transform->In(), &mt), S_OK);
  // Asked from either side.
  for (IPin *pin : {static_cast<IPin *>(c.transform->In()), static_cast<IPin *>(c.source->Out())})
    ASSERT_EQ(c.graph.builder->Reconnect(pin), S_OK);
  // One connection from ConnectDirect and one from each of the two Reconnect calls make 3, so
  // asking from the input or from the output has the same effect.
  EXPECT_EQ(c.transform->In()->Connections(), 3);
  EXPECT_EQ(c.transform->In()->Peer(), c.source->Out());
  // The YUY2 given at first is not remembered. Reconnecting lets the pins agree again, and they
  // settle on PCM.
  EXPECT_EQ(c.transform->In()->ConnectedSubtype(), MEDIASUBTYPE_PCM);
  EXPECT_EQ(c.graph.builder->Reconnect(c.renderer->In()), VFW_E_NOT_CONNECTED);
  EXPECT_EQ(c.graph.builder->Reconnect(nullptr), E_POINTER);
}

// A filter that reconnects its output from inside the connection of its input (as a
// transform does when its new input type changes what it can deliver) gets the reconnection
// once that connection is complete, not in the middle of it.
TEST(GraphConnect, AReconnectionAskedDuringAConnectionFollowsIt) {
  Chain c;
  ASSERT_EQ(c.graph.Connect(c.transform->Out(), c.renderer->In()), S_OK);
  // Stays at -1 if the callback never runs, which the check for 1 below would then report.
  int connectionsDuringTheCall = -1;
  // Runs inside the second Connect below, while source and transform are still being joined. It
  // captures locals by reference, so it must not be called after the test body ends.
  c.transform->In()->onConnected = [&] {
    // The request is accepted with S_OK although nothing has been reconnected yet. The result
    // tells the filter that it was taken, not that it is done.
    EXPECT_EQ(c.graph.builder->Reconnect(c.transform->Out()), S_OK);
    connectionsDuringTheCall = c.renderer->In()->Connections();
  };
  ASSERT_EQ(c.graph.Connect(c.source->Out(), c.transform->In()), S_OK);
  // Still 1, the connection made at the start of the test: the request was put off.
  EXPECT_EQ(connectionsDuringTheCall, 1);
  // By the time Connect returns the postponed reconnection has been carried out, raising the count
  // from 1 to 2.
  EXPECT_EQ(c.renderer->In()->Connections(), 2);
  EXPECT_EQ(c.renderer->In()->Peer(), c.transform->Out());
}

// A filter that asks for its output to be reconnected at every connection it sees would
// keep the graph busy for ever; the graph gives up on it and returns.
TEST(GraphConnect, AFilterThatAlwaysAsksForAReconnectionIsNotFollowedForEver) {
  Chain c;
  ASSERT_EQ(c.graph.Connect(c.transform->Out(), c.renderer->In()), S_OK);
  // Each connection of the renderer asks for another one, a chain with no end of its own. The
  // result is ignored, so the test does not depend on what the graph answers once it stops
  // following.
  c.renderer->In()->onConnected = [&] { c.graph.builder->Reconnect(c.renderer->In()); };
  ASSERT_EQ(c.graph.builder->Reconnect(c.transform->Out()), S_OK);
  // The first connection and the one asked for by the test make 2. More than 2 shows that requests
  // from the callback were followed at least once, without fixing the limit at which the graph
  // gives up.
  EXPECT_GT(c.renderer->In()->Connections(), 2);
  // Giving up must not leave the pins apart: the last reconnection is complete.
  EXPECT_EQ(c.renderer->In()->Peer(), c.transform->Out());
}

TEST(GraphBuilder, RenderUsesTheFreeInputsOfTheGraphFirst) {
  Chain c;
  // Rendering goes on past the first filter: once the source feeds the transform, the transform's
  // output is rendered in turn and reaches the renderer.
  ASSERT_EQ(c.graph.builder->Render(c.source->Out()), S_OK);
  EXPECT_EQ(c.source->Out()->Peer(), c.transform->In());
  EXPECT_EQ(c.transform->Out()->Peer(), c.renderer->In());
}

TEST(GraphBuilder, WhatTheGraphDoesNotBuildSaysSo) {
  Chain c;
  EXPECT_EQ(c.graph.builder->Render(nullptr), E_POINTER);
  EXPECT_EQ(c.graph.builder->RenderFile(nullptr, nullptr), E_POINTER);
  // No source filter is known for a file name: the graph reports it and builds nothing.
  EXPECT_EQ(c.graph.builder->RenderFile(L"missing.mpg", nullptr), E_NOTIMPL);
  EXPECT_EQ(c.source->Out()->Peer(), nullptr);
  // A non-null value that points to no filter and is never dereferenced. It lets the null check
  // below prove that a failed AddSourceFilter clears the caller's pointer.
  IBaseFilter *filter = reinterpret_cast<IBaseFilter *>(&c);
  EXPECT_EQ(c.graph.builder->AddSourceFilter(L"missing.mpg", L"Source", &filter), E_NOTIMPL);
  EXPECT_EQ(filter, nullptr);
  // Zero is accepted, as there is no log to write, while a real handle value such as 3 is answered
  // with E_NOTIMPL.
  EXPECT_EQ(c.graph.builder->SetLogFile(0), S_OK);
  EXPECT_EQ(c.graph.builder->SetLogFile(3), E_NOTIMPL);
  EXPECT_EQ(c.graph.builder->SetDefaultSyncSource(), S_OK);
}

TEST(GraphBuilder, AbortIsSeenUntilTheNextBuild) {
  Chain c;
  EXPECT_EQ(c.graph.builder->ShouldOperationContinue(), S_OK);
  ASSERT_EQ(c.graph.builder->Abort(), S_OK);
  EXPECT_EQ(c.graph.builder->ShouldOperationContinue(), S_FALSE);
  // A pending abort does not make the next build fail. Connect starts by forgetting it, succeeds,
  // and leaves the graph reporting S_OK again.
  ASSERT_EQ(c.graph.builder->Connect(c.source->Out(), c.transform->In()), S_OK);
  EXPECT_EQ(c.graph.builder->ShouldOperationContinue(), S_OK);
}

} // namespace
} // namespace graphtest
