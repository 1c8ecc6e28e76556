// What the storage benchmarks share: the resident set, folders for their files, SQLite to
// compare with, cases run in a child process so that each one's peak memory is its own, and
// the summary of each pair (ours and SQLite's twin) with its ratios.
#pragma once

#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace krbench {

// ---- Memory -----------------------------------------------------------------------------

// The resident set now and its peak (VmRSS, VmHWM of /proc/self/status), in bytes.
uint64_t CurrentRss();
uint64_t PeakRss();

// ---- Files ------------------------------------------------------------------------------

// A new empty folder under $KR_BENCH_DIR (else the temporary folder), removed with what it
// holds when the object goes.
class TBenchFolder {
 public:
  TBenchFolder();
  ~TBenchFolder();
  TBenchFolder(const TBenchFolder&) = delete;
  TBenchFolder& operator=(const TBenchFolder&) = delete;
  // With a trailing separator.
  const std::string& Path() const { return path_; }
  std::string File(std::string_view name) const { return path_ + std::string(name); }

 private:
  std::string path_;
};

// The benchmarks' pseudo-random payload: 'size' bytes that differ with 'seed'.
const uint8_t* Payload(uint64_t seed, size_t size);

// A size from the environment variable, else the default (grouping underscores allowed).
uint64_t SizeFromEnv(const char* name, uint64_t defaultValue);

// The numbers of records a case runs at: the environment variable's list of sizes separated
// by spaces or '+' (commas and underscores group digits: "100,000 1_000_000+4000000"), else
// the default alone. Each must be at least 1 and below 2^31 - 1.
std::vector<int64_t> RecordCountsFromEnv(const char* name, int64_t defaultValue = 1000000);

// How the rows of a source table are stored (the second argument of the record pairs): IDs in
// a fixed random order, or ascending as an auto-increment table fills.
enum TFillOrder : int64_t { kRandomIds = 0, kAscendingIds = 1 };

// ---- Input and output -------------------------------------------------------------------

// Bytes in a MiB, for the figures in MiB.
inline constexpr double kMiB = 1 << 20;

// The fsync and fdatasync calls of this process so far, SQLite's included (this program
// defines both functions, so the dynamic linker binds every library's calls to them).
uint64_t SyncCalls();

// The bytes this process has passed to write and read calls (/proc/self/io "wchar",
// "rchar") and those it has caused to be sent to the storage ("write_bytes": pages it
// dirtied, written back now or later, temporary files included).
struct TIoBytes {
  double written = 0, read = 0, toDisk = 0;
};
TIoBytes IoBytes();

// The sizes of the regular files in the folder whose name, up to its first dot, is the
// table's name (case ignored): every file of a table.
uint64_t TableFilesBytes(const std::string& folder, std::string_view table);

// ---- SQLite -----------------------------------------------------------------------------

// Throws SQLite's message for what failed.
[[noreturn]] void SqliteFailed(sqlite3* db, std::string_view what);

// The cache budget of every cache in the benchmarks, ours and SQLite's, in MB.
inline constexpr uint32_t kCacheMB = 256;
// The temporary storage of a bench cache, in MB: ten times the cache, as the server sizes it
// when the disk has room.
inline constexpr uint32_t kTempStorageMB = 10 * kCacheMB;

// One prepared statement; Step answers whether a row came, and a failure throws.
class TSqliteStatement {
 public:
  TSqliteStatement(sqlite3* db, std::string_view sql);
  ~TSqliteStatement();
  TSqliteStatement(const TSqliteStatement&) = delete;
  TSqliteStatement& operator=(const TSqliteStatement&) = delete;
  void BindInt(int index, int64_t value);
  // The bytes must stay valid until the statement is stepped and reset.
  void BindBlob(int index, const void* data, int size);
  void BindText(int index, const char* text, int size);
  void BindDouble(int index, double value);
  bool Step();
  void Reset();
  int64_t ColumnInt(int index);
  const void* ColumnBlob(int index);
  sqlite3_stmt* Handle() const { return stmt_; }

 private:
  sqlite3* db_;
  sqlite3_stmt* stmt_ = nullptr;
};

// A connection to a database file (or ":memory:"); Exec runs statements and throws on a
// failure.
class TSqliteDb {
 public:
  explicit TSqliteDb(const std::string& path);
  ~TSqliteDb();
  TSqliteDb(const TSqliteDb&) = delete;
  TSqliteDb& operator=(const TSqliteDb&) = delete;
  sqlite3* Handle() const { return db_; }
  void Exec(std::string_view sql);
  // 4096-byte pages and the benchmarks' cache budget (kCacheMB), as our tables have.
  void UseBenchPagesAndCache();
  // The value of a pragma answering one integer ("page_count", "freelist_count", ...).
  int64_t Pragma(std::string_view name);
  // The bytes of the pages in use: (page_count - freelist_count) * page_size.
  double UsedBytes();
  // The rollback journal with its deletion synced (journal_mode=DELETE, synchronous=EXTRA):
  // as durable as our commits.
  void UseDurableRollbackJournal();

 private:
  sqlite3* db_ = nullptr;
};

// The largest round blob size whose row of a table (id INTEGER PRIMARY KEY, data BLOB) is
// stored whole in one 4096-byte page, as each of our rows is one 4096-byte block: each row
// is one page, with no overflow page.
inline constexpr int kSqliteRowBlob = 4050;

// ---- Cases in a process of their own ------------------------------------------------------

// What a child reports: named figures.
using TFigures = std::map<std::string, double>;

// One run of a case in its child process: the arguments, the number of operations to time,
// the timer and what the case reports besides its time.
class TCaseRun {
 public:
  TCaseRun(std::vector<int64_t> args, uint64_t operations)
      : args_(std::move(args)), operations_(operations) {}
  // The i-th argument (0 when the case has fewer).
  int64_t Arg(size_t i = 0) const { return i < args_.size() ? args_[i] : 0; }
  // The second argument of the record pairs.
  TFillOrder Order() const { return static_cast<TFillOrder>(Arg(1)); }
  uint64_t Operations() const { return operations_; }
  // Only what lies between StartTimer and StopTimer is timed (a wall clock). The timed spans
  // also count the syncs and bytes of input and output (figures "syncs", "written_MiB",
  // "read_MiB", "disk_written_MiB" and, with a "records" figure, "written_B_per_record").
  void StartTimer();
  void StopTimer();
  double Seconds() const { return seconds_; }
  // Seconds since StartTimer while the timer runs (a split of the timed span).
  double Elapsed() const;
  // Items done by all the operations (for items_per_second).
  void SetItems(double items) { figures_["items"] = items; }
  // A counter of the benchmark.
  void SetFigure(const std::string& name, double value) { figures_[name] = value; }
  const TFigures& Figures() const { return figures_; }

 private:
  std::vector<int64_t> args_;
  uint64_t operations_;
  double seconds_ = 0;
  int64_t startedAt_ = -1;
  uint64_t syncsAtStart_ = 0;
  TIoBytes ioAtStart_;
  uint64_t syncs_ = 0;
  TIoBytes io_;
  TFigures figures_;

  friend int ChildMain(int argc, char** argv);
};

using TCaseFunction = void (*)(TCaseRun& run);

// Times body(i) for every operation i of the run, one item each.
template <class F>
void TimeEach(TCaseRun& run, F&& body) {
  run.StartTimer();
  for (uint64_t i = 0; i < run.Operations(); ++i) body(i);
  run.StopTimer();
  run.SetItems(static_cast<double>(run.Operations()));
}

// Registers the benchmark 'name' whose every run starts this program again as a child that
// prepares the case and times as many operations as the run has iterations, so that the
// peak resident set (peak_rss_MiB, and rss_growth_MiB above the child's resident set before
// the case) is the case's own: the block cache keeps its image memory for the life of a
// process. Times are the child's wall clock (manual time); the CPU column means nothing.
// The case takes the first argCount arguments of each run (none: Arg() answers 0).
benchmark::internal::Benchmark* RegisterIsolated(const char* name, TCaseFunction function,
                                                 int argCount = 1);

// Registers a case of the record pairs (RegisterIsolated with the arguments {records, order})
// at every count of records the environment variable lists (RecordCountsFromEnv), each with
// both fill orders; a run of one iteration timed in seconds unless the caller sets otherwise.
benchmark::internal::Benchmark* RegisterRecordCase(const char* name, TCaseFunction function,
                                                   const char* countsVariable);

// The child side: "--kr-child <name> <operations> <arg>..." runs the case and hands its
// figures to the parent; answers the exit code.
int ChildMain(int argc, char** argv);

// ---- Report -----------------------------------------------------------------------------

// The console reporter that also prints, at the end, each pair of a benchmark BM_X (ours)
// with its twins BM_X_SQLite... of the same arguments: both times per iteration, their
// ratio (ours / SQLite; below 1 means ours is faster) and, where both report them, both
// peaks of the resident set and its growths, with their ratios; below each pair, the figures
// either side reports (rate, syncs, bytes written and read, file sizes) with theirs. Then
// the same for each BM_X with its twins BM_X_Without... (ours doing the same work without
// a feature: the ratio is what the feature costs). Then, for every benchmark run at several
// counts of records (its first argument), the time and the bytes written per record at each
// count relative to those at the smallest count of 1,000,000 or more (else the smallest):
// how its cost grows with the size.
class TPairReporter : public benchmark::ConsoleReporter {
 public:
  using benchmark::ConsoleReporter::ConsoleReporter;
  void ReportRuns(const std::vector<Run>& reports) override;
  void Finalize() override;

 private:
  struct TResult {
    double seconds = 0;  // real (or manual) time per iteration
    std::map<std::string, double> counters;
    bool fromMedian = false;
    // The counter, or -1 when the case did not report it.
    double Figure(const std::string& name) const;
  };
  // Each pair of BM_X with its twin BM_X<marker>..., under the heading, the sides named so.
  void PrintPairs(std::ostream& out, std::string_view marker, std::string_view heading,
                  std::string_view oursName, std::string_view peerName);
  void PrintGrowth(std::ostream& out);
  // By function name, then arguments, in the order they ran.
  std::vector<std::pair<std::string, std::string>> order_;
  std::map<std::pair<std::string, std::string>, TResult> results_;
};

}  // namespace krbench
