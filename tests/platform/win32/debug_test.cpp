// The debugger output: captured by a sink, echoed to standard error only when asked.
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "win32/debug.h"

namespace win32test {
namespace {

using tavrimo::win32::SetDebugSink;

// Collects what is sent while it lives, and puts the previous sink back.
class Capture {
public:
  // The sink captures this, so the object must keep its address while it is installed. The members
  // are already constructed when the body runs, so a text that arrives at once finds a usable lock
  // and vector.
  Capture() {
    previous_ = SetDebugSink([this](const std::string &text) {
      // Texts can arrive on several threads at once, and the vector needs the lock for that.
      std::lock_guard<std::mutex> guard(lock_);
      texts_.push_back(text);
    });
  }
  // The body runs before the members are destroyed, so the sink is gone before its lock and vector
  // are. Nested captures must end in reverse order, because each one restores the sink it found.
  ~Capture() { SetDebugSink(std::move(previous_)); }
  // Returns a copy, so the caller can walk it without holding the lock.
  std::vector<std::string> Texts() {
    std::lock_guard<std::mutex> guard(lock_);
    return texts_;
  }

private:
  tavrimo::win32::DebugSink previous_;
  std::mutex lock_;
  std::vector<std::string> texts_;
};

// Runs `body` with TAVRIMO_DEBUG set or unset and answers what reached standard error.
template <typename F>
std::string StandardErrorOf(bool debug, F body) {
  const char *was = std::getenv("TAVRIMO_DEBUG");
  // Copied before the environment changes, because setenv and unsetenv may invalidate what getenv
  // returned. Afterwards the old pointer is only tested for null.
  std::string saved = was ? was : "";
  if (debug)
    setenv("TAVRIMO_DEBUG", "1", 1);
  else
    unsetenv("TAVRIMO_DEBUG");
  testing::internal::CaptureStderr();
  body();
  std::string out = testing::internal::GetCapturedStderr();
  if (was)
    setenv("TAVRIMO_DEBUG", saved.c_str(), 1);
  else
    unsetenv("TAVRIMO_DEBUG");
  return out;
}

TEST(DebugOutput, TheSinkReceivesEachTextAsSent) {
  Capture capture;
  OutputDebugStringA("skip\n");
  OutputDebugStringA("");
  OutputDebugStringA(nullptr); // nothing to send
  OutputDebugStringA("the sample is not parsed, skip it\n");
  EXPECT_EQ(capture.Texts(),
            (std::vector<std::string>{"skip\n", "", "the sample is not parsed, skip it\n"}));
}

TEST(DebugOutput, SinksNestAndComeOff) {
  std::vector<std::string> outer;
  // Keeps whatever sink was in place before, so that it can be put back below.
  auto none = SetDebugSink([&](const std::string &t) { outer.push_back(t); });
  {
    Capture inner;
    OutputDebugStringA("inner\n");
    EXPECT_EQ(inner.Texts(), std::vector<std::string>{"inner\n"});
  }
  OutputDebugStringA("outer\n");
  EXPECT_EQ(outer, std::vector<std::string>{"outer\n"});
  auto removed = SetDebugSink(std::move(none));
  // A non-empty result means the outer sink was installed again when the inner capture ended.
  EXPECT_TRUE(static_cast<bool>(removed));
  OutputDebugStringA("after\n");
  EXPECT_EQ(outer.size(), 1u);
}

TEST(DebugOutput, StandardErrorOnlyWhenTheSwitchIsSet) {
  Capture capture;
  EXPECT_EQ(StandardErrorOf(false, [] { OutputDebugStringA("quiet\n"); }), "");
  EXPECT_EQ(StandardErrorOf(true, [] { OutputDebugStringA("loud\n"); }), "loud\n");
  // The sink gets the text either way.
  EXPECT_EQ(capture.Texts(), (std::vector<std::string>{"quiet\n", "loud\n"}));
}

TEST(DebugOutput, TextsFromManyThreadsArriveWhole) {
  Capture capture;
  constexpr int kThreads = 4, kEach = 200;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([t] {
      // One-digit thread numbers keep the texts equally long and put the digit at index 7, right
      // after "thread ".
      const std::string text = "thread " + std::to_string(t) + " says hello\n";
      for (int i = 0; i < kEach; ++i) OutputDebugStringA(text.c_str());
    });
  for (auto &t : threads) t.join();
  std::vector<int> counts(kThreads, 0);
  for (const std::string &text : capture.Texts()) {
    // A torn or merged text would have another length; stopping here also protects the indexing
    // below.
    ASSERT_EQ(text.size(), std::string("thread 0 says hello\n").size()) << text;
    ++counts[text[7] - '0'];
  }
  for (int c : counts) EXPECT_EQ(c, kEach);
}

} // namespace
} // namespace win32test
