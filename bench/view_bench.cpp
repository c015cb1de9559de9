// What a frame of the LEDs costs the views on the kernel's loop: the plain line, the VCD
// changes, the terminal picture, and handing an event to the web view's queue.
#include <benchmark/benchmark.h>

#include <sstream>

#include "host/view/plain_view.h"
#include "host/view/terminal_render.h"
#include "host/view/vcd_writer.h"
#include "host/view/web_view.h"

namespace {

using zemra::view::LedChange;
using zemra::view::ViewEvent;

std::vector<std::string> Locators() {
  std::vector<std::string> names;
  for (int i = 1; i <= 6; ++i)
    names.push_back("PRM:/r1/c1/c2/c3/l" + std::to_string(i) + "-LED2:l" + std::to_string(i));
  return names;
}

// Six LED events of one frame; frames alternate so that every LED changes.
void FeedFrame(zemra::view::ViewSink& sink, uint64_t frame) {
  for (int led = 0; led < 6; ++led) {
    sink.OnEvent(ViewEvent{
        frame * 512000000,
        LedChange{led, "", static_cast<int32_t>((frame + static_cast<uint64_t>(led)) % 2)}});
  }
}

void BM_PlainViewFrame(benchmark::State& state) {
  std::ostringstream out;
  zemra::view::PlainView view(out, Locators());
  uint64_t frame = 0;
  for (auto _ : state) {
    FeedFrame(view, frame++);
    view.Flush();
    if (out.tellp() > (1 << 20)) out.str("");
  }
}
BENCHMARK(BM_PlainViewFrame);

void BM_VcdWriterFrame(benchmark::State& state) {
  std::ostringstream out;
  zemra::view::VcdWriter writer(out, Locators(), zemra::view::VcdHeader{"d", "v"});
  uint64_t frame = 0;
  for (auto _ : state) {
    FeedFrame(writer, frame++);
    if (out.tellp() > (1 << 20)) out.str("");
  }
}
BENCHMARK(BM_VcdWriterFrame);

void BM_TerminalRenderFrame(benchmark::State& state) {
  zemra::view::ViewState view(Locators());
  for (int i = 0; i < 200; ++i)
    view.Apply(
        ViewEvent{0, zemra::view::ConsoleLine{"lampPulser", "a console line of some length"}});
  for (auto _ : state) {
    benchmark::DoNotOptimize(zemra::view::RenderTerminalFrame(view, 100, 40, true));
  }
}
BENCHMARK(BM_TerminalRenderFrame);

void BM_WebViewEnqueueFrame(benchmark::State& state) {
  zemra::view::WebView view(Locators());
  zemra::Status started = view.Start(0);
  if (!started.ok()) {
    state.SkipWithError(started.error().message.c_str());
    return;
  }
  uint64_t frame = 0;
  for (auto _ : state) FeedFrame(view, frame++);
  view.Finish(frame * 512000000);
}
BENCHMARK(BM_WebViewEnqueueFrame);

}  // namespace
