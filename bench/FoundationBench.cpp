// Throughput of the foundation's per-value paths: the typed value writer, the string hash
// and Format.
#include <benchmark/benchmark.h>

#include <string>

#include "engine/foundation/krllStreams.h"
#include "engine/foundation/krllUtils.h"
#include "platform/rtl/SysUtils.h"

namespace {

void BM_WriterIntegersAndStrings(benchmark::State& state) {
  const std::string text(40, 'x');
  for (auto _ : state) {
    kr::TkrMemoryStream stream;
    {
      kr::TkrWriter writer(stream);
      for (int i = 0; i < 1000; ++i) {
        writer.WriteInteger(i * 1000);
        writer.WriteString(text);
      }
    }
    benchmark::DoNotOptimize(stream.Size());
  }
  state.SetItemsProcessed(state.iterations() * 2000);
}
BENCHMARK(BM_WriterIntegersAndStrings);

void BM_StringHash(benchmark::State& state) {
  const std::string key(static_cast<size_t>(state.range(0)), 'k');
  for (auto _ : state) benchmark::DoNotOptimize(kr::krStringHash(key.data(), key.size()));
  state.SetBytesProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_StringHash)->Arg(16)->Arg(256);

void BM_FormatMessage(benchmark::State& state) {
  for (auto _ : state)
    benchmark::DoNotOptimize(rtl::Format("%s [$%x/%d]", {"Table does not exist.", 10024, 10024}));
}
BENCHMARK(BM_FormatMessage);

void BM_FormatFloat(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(rtl::Format("%.2f", {1234.5678}));
}
BENCHMARK(BM_FormatFloat);

}  // namespace
