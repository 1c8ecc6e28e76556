// Throughput of the foundation's per-value paths, each beside SQLite doing the same work in
// a child process of its own: the typed value writer (SQLite: its string builder taking the
// same integers and strings), Format of an error message and of a float (sqlite3_mprintf);
// and the string hash, which SQLite does not offer, alone.
#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include <stdexcept>
#include <string>

#include "bench/BenchSupport.h"
#include "engine/foundation/krllStreams.h"
#include "engine/foundation/krllUtils.h"
#include "platform/rtl/SysUtils.h"

namespace {

// Operations timed per case, and values written per writer operation.
constexpr uint64_t kFormats = 1000000;
constexpr uint64_t kStreams = 20000;
constexpr int kValuesPerStream = 1000;

const std::string& Text40() {
  static const std::string text(40, 'x');
  return text;
}

void Writer(krbench::TCaseRun& run) {
  run.StartTimer();
  for (uint64_t i = 0; i < run.Operations(); ++i) {
    kr::TkrMemoryStream stream;
    {
      kr::TkrWriter writer(stream);
      for (int v = 0; v < kValuesPerStream; ++v) {
        writer.WriteInteger(v * 1000);
        writer.WriteString(Text40());
      }
    }
    benchmark::DoNotOptimize(stream.Size());
  }
  run.StopTimer();
  run.SetItems(static_cast<double>(run.Operations()) * kValuesPerStream * 2);
}

// The same bytes a writer makes for each pair: the integer's four bytes, then the string's
// length byte and characters.
void WriterSqlite(krbench::TCaseRun& run) {
  const std::string& text = Text40();
  run.StartTimer();
  for (uint64_t i = 0; i < run.Operations(); ++i) {
    sqlite3_str* s = sqlite3_str_new(nullptr);
    for (int v = 0; v < kValuesPerStream; ++v) {
      const int32_t value = v * 1000;
      sqlite3_str_append(s, reinterpret_cast<const char*>(&value), 4);
      const char length = static_cast<char>(text.size());
      sqlite3_str_append(s, &length, 1);
      sqlite3_str_append(s, text.data(), static_cast<int>(text.size()));
    }
    benchmark::DoNotOptimize(sqlite3_str_length(s));
    sqlite3_free(sqlite3_str_finish(s));
  }
  run.StopTimer();
  run.SetItems(static_cast<double>(run.Operations()) * kValuesPerStream * 2);
}

void FormatMessage(krbench::TCaseRun& run) {
  krbench::TimeEach(run, [](uint64_t) {
    benchmark::DoNotOptimize(rtl::Format("%s [$%x/%d]", {"Table does not exist.", 10024, 10024}));
  });
}

void FormatMessageSqlite(krbench::TCaseRun& run) {
  krbench::TimeEach(run, [](uint64_t) {
    char* text = sqlite3_mprintf("%s [$%X/%d]", "Table does not exist.", 10024, 10024);
    benchmark::DoNotOptimize(text);
    sqlite3_free(text);
  });
}

void FormatFloat(krbench::TCaseRun& run) {
  krbench::TimeEach(run,
                    [](uint64_t) { benchmark::DoNotOptimize(rtl::Format("%.2f", {1234.5678})); });
}

void FormatFloatSqlite(krbench::TCaseRun& run) {
  krbench::TimeEach(run, [](uint64_t) {
    char* text = sqlite3_mprintf("%.2f", 1234.5678);
    benchmark::DoNotOptimize(text);
    sqlite3_free(text);
  });
}

[[maybe_unused]] auto* const kWriter =
    krbench::RegisterIsolated("BM_WriterIntegersAndStrings", Writer, 0) -> Iterations(kStreams);
[[maybe_unused]] auto* const kWriterSqlite =
    krbench::RegisterIsolated("BM_WriterIntegersAndStrings_SQLiteStr", WriterSqlite, 0)
        -> Iterations(kStreams);
[[maybe_unused]] auto* const kFormatMessage =
    krbench::RegisterIsolated("BM_FormatMessage", FormatMessage, 0) -> Iterations(kFormats);
[[maybe_unused]] auto* const kFormatMessageSqlite =
    krbench::RegisterIsolated("BM_FormatMessage_SQLiteMprintf", FormatMessageSqlite, 0)
        -> Iterations(kFormats);
[[maybe_unused]] auto* const kFormatFloat =
    krbench::RegisterIsolated("BM_FormatFloat", FormatFloat, 0) -> Iterations(kFormats);
[[maybe_unused]] auto* const kFormatFloatSqlite =
    krbench::RegisterIsolated("BM_FormatFloat_SQLiteMprintf", FormatFloatSqlite, 0)
        -> Iterations(kFormats);

void BM_StringHash(benchmark::State& state) {
  const std::string key(static_cast<size_t>(state.range(0)), 'k');
  for (auto _ : state) benchmark::DoNotOptimize(kr::krStringHash(key.data(), key.size()));
  state.SetBytesProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_StringHash)->Arg(16)->Arg(256);

}  // namespace
