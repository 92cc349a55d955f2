/*
 * Tests Zemora's message and trace sinks. It checks the catalogue text that MakeMessage builds and
 * which of the structured and text sinks ShowMessage reaches. It checks that ShowMessage waits for
 * its sink to return while other sinks can still be replaced, and that traces from many threads
 * all arrive. It also checks the stderr output used when no sink is set. The Sinks fixture clears
 * all three sinks after each test, so a lambda that captures a test's locals by reference is never
 * called after that test ends.
 */
#include "zemora/sinks.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "child_process.h"

namespace {

using corvane_test::ChildResult;
using corvane_test::RunChild;

using namespace std::chrono_literals;

class Sinks : public ::testing::Test {
 protected:
  void TearDown() override {
    Zemora::SetMessageSink({});
    Zemora::SetStructuredMessageSink({});
    Zemora::SetTraceSink({});
  }
};

// Messages with ids: the text is the catalogue's words with the arguments filled in once.
TEST(Messages, TextIsTheSourceWithItsArgumentsFilledIn) {
  struct Case {
    Zemora::MessageId id;
    std::vector<std::wstring> args;
    std::wstring text;
  };
  const Case cases[] = {
      {Zemora::MessageId::XmodemCancelled, {L"4"}, L"发送异常，COM4终止了本次传输活动!"},
      {Zemora::MessageId::RateFailed, {L"3", L"921600"}, L"uart port 3 set rate 921600 failed!"},
      {Zemora::MessageId::Progress, {L"app", L"45"}, L"app 45%"},
      {Zemora::MessageId::Erasing, {L"dsp"}, L"dsp 擦写中..."},
      // An argument that spells a placeholder stays as it is.
      {Zemora::MessageId::PackageReadFailed, {L"%2%1"}, L"读取 %2%1 文件失败"},
      // A missing argument leaves its placeholder.
      {Zemora::MessageId::RateFailed, {L"3"}, L"uart port 3 set rate %2 failed!"},
      {Zemora::MessageId::Done, {}, L"下载完成"},
  };
  for (const Case& c : cases) {
    // The message keeps its id and argument list alongside the filled-in text.
    const Zemora::Message message = Zemora::MakeMessage(c.id, c.args);
    EXPECT_EQ(message.text, c.text);
    EXPECT_EQ(message.id, c.id);
    EXPECT_EQ(message.args, c.args);
  }
  const Zemora::Message nested = Zemora::MakeMessage(
      Zemora::MessageId::ResultRemoveBoard, {}, {Zemora::MakeMessage(Zemora::MessageId::Silence)});
  EXPECT_EQ(nested.text, L"通信超时，请取下设备");
  // Every id has its own words (None has none).
  for (int id = 1; id < static_cast<int>(Zemora::MessageId::Count_); ++id) {
    // Count_ lies past the last id, so the loop stops before it.
    EXPECT_NE(std::wstring(Zemora::MessageSource(static_cast<Zemora::MessageId>(id))), L"") << id;
  }
  EXPECT_EQ(std::wstring(Zemora::MessageSource(Zemora::MessageId::None)), L"");
}

TEST_F(Sinks, StructuredSinkGetsIdsAndATextSinkGetsTheText) {
  std::vector<Zemora::Message> structured;
  std::vector<std::wstring> texts;
  Zemora::SetStructuredMessageSink(
      [&](const Zemora::Message& text, const Zemora::Message& title, Zemora::MessageIcon) {
        structured.push_back(text);
        structured.push_back(title);
      });
  const Zemora::Message message = Zemora::MakeMessage(Zemora::MessageId::LineLost);
  Zemora::ShowMessage(message, Zemora::MakeMessage(Zemora::MessageId::TitleNotice));
  // A plain text reaches the structured sink as a message without an id.
  Zemora::ShowMessage(L"plain", L"t");
  // Two calls, each giving a text and a title, make four entries.
  ASSERT_EQ(structured.size(), 4u);
  EXPECT_EQ(structured[0], message);
  EXPECT_EQ(structured[1].id, Zemora::MessageId::TitleNotice);
  EXPECT_EQ(structured[2].id, Zemora::MessageId::None);
  EXPECT_EQ(structured[2].text, L"plain");
  EXPECT_EQ(structured[3].text, L"t");

  // A text sink takes precedence and gets the message's text.
  Zemora::SetMessageSink([&](const std::wstring& text, const std::wstring& title,
                             Zemora::MessageIcon) { texts.push_back(text + L"|" + title); });
  Zemora::ShowMessage(message, Zemora::MakeMessage(Zemora::MessageId::TitleNotice));
  EXPECT_EQ(texts, std::vector<std::wstring>{L"串口连接中断|提示"});
  // With a text sink set, the structured sink is not called, so its count stays at four.
  EXPECT_EQ(structured.size(), 4u);
}

TEST_F(Sinks, MessageReachesTheInstalledSinkAndBlocksUntilAnswered) {
  std::mutex lock;
  std::condition_variable changed;
  bool shown = false;
  bool answered = false;
  std::wstring seenText;
  std::wstring seenTitle;
  Zemora::MessageIcon seenIcon = Zemora::MessageIcon::None;
  Zemora::SetMessageSink(
      [&](const std::wstring& text, const std::wstring& title, Zemora::MessageIcon icon) {
        // The sink records under the lock; wait then releases it, so the main thread can see shown
        // and later set answered, and ShowMessage cannot return before this wait ends.
        std::unique_lock<std::mutex> guard(lock);
        seenText = text;
        seenTitle = title;
        seenIcon = icon;
        shown = true;
        changed.notify_all();
        changed.wait(guard, [&] { return answered; });
      });

  // ShowMessage runs on its own thread because it blocks inside the sink until answered.
  auto caller = std::async(std::launch::async, [] {
    Zemora::ShowMessage(L"\u4E0B\u8F7D\u5B8C\u6210", L"COM3", Zemora::MessageIcon::Error);
  });
  {
    std::unique_lock<std::mutex> guard(lock);
    // The 10-second bound stops a sink that never runs from hanging the test.
    ASSERT_TRUE(changed.wait_for(guard, 10s, [&] { return shown; }));
  }
  // Still waiting for the operator.
  EXPECT_EQ(caller.wait_for(20ms), std::future_status::timeout);
  // Another thread may replace the sink while a message is open: no dead-lock.
  Zemora::SetTraceSink([](const std::string&) {});
  {
    // answered is set under the lock, so the sink's wait predicate cannot miss it.
    std::lock_guard<std::mutex> guard(lock);
    answered = true;
  }
  changed.notify_all();
  // The future becomes ready only after the sink returns and ShowMessage finishes.
  EXPECT_EQ(caller.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(seenText, L"\u4E0B\u8F7D\u5B8C\u6210");
  EXPECT_EQ(seenTitle, L"COM3");
  EXPECT_EQ(seenIcon, Zemora::MessageIcon::Error);
}

TEST_F(Sinks, TracesFromManyThreadsAllArrive) {
  std::mutex lock;
  std::vector<std::string> lines;
  Zemora::SetTraceSink([&](const std::string& text) {
    // The sink is called from four threads at once, so it guards the vector itself.
    std::lock_guard<std::mutex> guard(lock);
    lines.push_back(text);
  });
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([t] {
      for (int i = 0; i < 100; ++i) Zemora::EmitTrace(std::to_string(t) + ":" + std::to_string(i));
    });
  }
  for (auto& thread : threads) thread.join();
  // Four threads of 100 traces each; none lost or doubled.
  EXPECT_EQ(lines.size(), 400u);
}

// Runs `body` with stderr sent to a temporary file and returns what was written there.
template <typename Body>
std::string CaptureStderr(Body body) {
  // Flushes first, so text buffered earlier goes to the real stderr and not into the capture.
  std::fflush(stderr);
  FILE* capture = std::tmpfile();
  // A copy of descriptor 2 lets the real stderr be put back afterwards.
  const int saved = dup(2);
  // Points descriptor 2 at the temporary file, so everything written to stderr lands there.
  dup2(fileno(capture), 2);
  body();
  // Flushes again, so the body's buffered output reaches the file before descriptor 2 is restored.
  std::fflush(stderr);
  dup2(saved, 2);
  close(saved);
  // Reading starts from the beginning of what was written.
  std::rewind(capture);
  std::string text;
  char buffer[256];
  for (size_t n; (n = std::fread(buffer, 1, sizeof buffer, capture)) > 0;) text.append(buffer, n);
  std::fclose(capture);
  return text;
}

TEST_F(Sinks, EmptySinkRestoresTheDefaultMessageSink) {
  int calls = 0;
  Zemora::SetMessageSink(
      [&](const std::wstring&, const std::wstring&, Zemora::MessageIcon) { ++calls; });
  Zemora::ShowMessage(L"one", L"t");
  Zemora::SetMessageSink({});
  const std::string err = CaptureStderr([] { Zemora::ShowMessage(L"\u4E0B\u8F7D", L"Burn"); });
  EXPECT_EQ(calls, 1);
  // The default sink writes "[title] text" and a newline, in UTF-8.
  EXPECT_EQ(err, "[Burn] \xE4\xB8\x8B\xE8\xBD\xBD\n");
}

TEST(DefaultTraceSink, WritesToStderrOnlyWhenEnabled) {
  struct Case {
    const char* setting;
    std::string expected;
  };
  // Of these four settings only "1" produces output; unset, "0" and empty stay silent.
  const Case cases[] = {{nullptr, ""}, {"0", ""}, {"", ""}, {"1", "trace line\n"}};
  for (const Case& c : cases) {
    std::vector<std::string> environment;
    if (c.setting) environment.push_back(std::string("ZEMORA_TRACE=") + c.setting);
    // Each case runs the probe in a fresh process with only its own environment, and the "trace"
    // argument makes it emit one line.
    const ChildResult run = RunChild(PATH_PROBE, {"trace"}, environment);
    ASSERT_EQ(run.status, 0);
    EXPECT_EQ(run.err, c.expected) << (c.setting ? c.setting : "unset");
  }
}

}  // namespace
