// The benchmark program: the start-up list, then either the benchmarks (with the summary of
// each pair against SQLite) or, when started as "--kr-child <mode> ...", one child's work.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <exception>
#include <iostream>

#include "app/repair/repairUnits.h"
#include "bench/BenchSupport.h"
#include "engine/server/krsrServerDeferredKeys.h"
#include "engine/server/krsrServerTransaction.h"

int main(int argc, char** argv) {
  // The start-up list opens the window layer; benchmarks run without a display.
  setenv("QT_QPA_PLATFORM", "offscreen", 0);
  // The program's whole start-up list: the client components, the engine and the window.
  rtl::InitializeUnits(qx::RepairUnits());
  // KR_BENCH_DEFER_KEYS=0: a copy puts every batch's keys into every index at once, as
  // before keys were held back; KR_BENCH_DEFERRED_KEYS_MB: the memory held-back keys may take.
  if (const char* defer = std::getenv("KR_BENCH_DEFER_KEYS"))
    kr::TkrServerTransaction::DeferIndexKeys = std::strcmp(defer, "0") != 0;
  if (const char* limit = std::getenv("KR_BENCH_DEFERRED_KEYS_MB"))
    kr::TkrServerTransaction::DeferredKeysLimit = static_cast<size_t>(std::atoll(limit)) << 20;
  // KR_BENCH_HOLD_UNIQUE=0: a unique index's keys go in by each batch of a copy.
  if (const char* hold = std::getenv("KR_BENCH_HOLD_UNIQUE"))
    kr::TkrDeferredTableKeys::HoldUniqueKeys = std::strcmp(hold, "0") != 0;
  int code = 0;
  if (argc >= 3 && std::strcmp(argv[1], "--kr-child") == 0) {
    try {
      code = krbench::ChildMain(argc, argv);
    } catch (const std::exception& e) {
      std::cerr << "kr_bench child " << argv[2] << ": " << e.what() << "\n";
      code = 1;
    }
  } else {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    krbench::TPairReporter reporter(::isatty(STDOUT_FILENO)
                                        ? benchmark::ConsoleReporter::OO_ColorTabular
                                        : benchmark::ConsoleReporter::OO_Tabular);
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
  }
  rtl::FinalizeUnits();
  return code;
}
