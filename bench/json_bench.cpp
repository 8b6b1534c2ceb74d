// Writing a listing of 50 tasks, each with its creator: the shape of the task listing.
#include <benchmark/benchmark.h>

#include "routes/codec/json_writer.h"
#include "routes/codec/test_records.h"

namespace {

using orbisca::routes::codec::testing::TTask;

// Every value is fixed or derived from the index, so each run serialises identical data and
// timings stay comparable.
std::vector<TTask> Tasks() {
  std::vector<TTask> tasks(50);
  for (size_t i = 0; i < tasks.size(); ++i) {
    TTask& t = tasks[i];
    t.ID = static_cast<int64_t>(1000 + i);
    t.Text = "Buy milk & bread <urgent> #" + std::to_string(i);
    t.Description = "Remember the oat milk, the one in the blue carton. Überall günstiger.";
    t.Done = i % 3 == 0;
    // Due dates lie one hour apart: task 0 gets 1735689600, task 2 gets 1735696800.
    t.DueDateUnix = 1735689600 + static_cast<int64_t>(i) * 3600;
    // Odd tasks carry 0, even ones a time 3600 seconds before task 0's due date.
    t.ReminderUnix = i % 2 ? 0 : 1735686000;
    t.ListID = 42;
    t.Created = 1735000000;
    t.Updated = 1735000500;
    t.CreatedBy.ID = 7;
    t.CreatedBy.Username = "someone";
    t.CreatedBy.Email = "someone@example.com";
    t.CreatedBy.Created = 1730000000;
    t.CreatedBy.Updated = 1730000000;
  }
  return tasks;
}

void BM_TaskListing(benchmark::State& state) {
  // Built before the timed loop, so only the writing is measured.
  const std::vector<TTask> tasks = Tasks();
  const bool pretty = state.range(0) != 0;
  size_t bytes = 0;
  for (auto _ : state) {
    // A new string per iteration, so its allocation counts towards the time.
    std::string out = orbisca::routes::codec::ToJSON(tasks, pretty);
    bytes += out.size();
    benchmark::DoNotOptimize(out);
  }
  state.SetBytesProcessed(static_cast<int64_t>(bytes));
}
BENCHMARK(BM_TaskListing)->Arg(0)->Arg(1)->ArgName("pretty");

// String escaping alone: plain ASCII, ASCII with characters to escape, and mostly non-ASCII.
void BM_JSONString(benchmark::State& state) {
  static const std::string kTexts[] = {
      "Remember the oat milk, the one in the blue carton, and pick up the parcel at the post office.",
      "Buy milk & bread <urgent> \"now\"\n\tthen the rest & more <b>bold</b> \\ done",
      "Überall günstiger: Käse, Brötchen — 牛奶和面包 — молоко и хлеб 🍵 ünd ßo weiter",
  };
  // The index is unchecked: registered arguments must stay within 0 to 2.
  const std::string& text = kTexts[state.range(0)];
  std::string out;
  for (auto _ : state) {
    // Without this the output would grow with every iteration; clearing typically keeps the
    // capacity, so later rounds rarely allocate.
    out.clear();
    orbisca::routes::codec::AppendJSONString(out, text);
    benchmark::DoNotOptimize(out.data());
  }
  // Throughput here counts UTF-8 input bytes, whereas the listing benchmark counts output bytes.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_JSONString)->Arg(0)->Arg(1)->Arg(2)->ArgName("text");

}  // namespace

BENCHMARK_MAIN();
