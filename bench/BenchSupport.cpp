/*
 * Runs each registered benchmark case in a child process and prints comparisons of the results.
 * Registration stores a case's function under its name; when the benchmark library calls the case,
 * RunIsolated starts this program again, ChildMain finds the function by that name, runs it on a
 * TCaseRun and sends the figures back through a pipe as text. The parent gives them to the library
 * as time and counters, and TPairReporter keeps them until Finalize prints the pairs and the
 * growth by size. The child must therefore register its cases before ChildMain runs. The cases
 * also share helpers for files, payloads, environment settings, I/O counts and SQLite.
 */
#include "bench/BenchSupport.h"

#include <fcntl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <stdexcept>

#include "platform/os/Files.h"
#include "platform/os/Paths.h"
#include "platform/rtl/SysUtils.h"

namespace krbench {

// ---- Memory -----------------------------------------------------------------------------

namespace {

// A "Name:   123 kB" line of /proc/self/status, in bytes (0 when absent).
uint64_t StatusBytes(std::string_view name) {
  std::ifstream in("/proc/self/status");
  std::string line;
  // The colon must follow the name directly, so a longer field name with the same start does not
  // match. strtoull skips the blanks and stops at the unit: "VmRSS:  2048 kB" gives 2048 * 1024 =
  // 2097152.
  while (std::getline(in, line))
    if (line.compare(0, name.size(), name) == 0 && line.size() > name.size() &&
        line[name.size()] == ':')
      return std::strtoull(line.c_str() + name.size() + 1, nullptr, 10) * 1024;
  return 0;
}

}  // namespace

uint64_t CurrentRss() {
  return StatusBytes("VmRSS");
}
// The kernel's high-water mark does not fall when memory is freed, so a small case run after a big
// one in the same process would show the big one's peak.
uint64_t PeakRss() {
  return StatusBytes("VmHWM");
}

// ---- Files ------------------------------------------------------------------------------

TBenchFolder::TBenchFolder() {
  const char* root = std::getenv("KR_BENCH_DIR");
  std::string pattern =
      os::IncludeTrailingPathDelimiter(root && *root ? root : os::GetTempPath()) + "krbench_XXXXXX";
  // mkdtemp replaces the six X's in place, so the pattern holds the real folder name afterwards.
  // They must be its last characters, which is why the delimiter is added only below.
  if (!::mkdtemp(pattern.data())) throw std::runtime_error("cannot make a folder: " + pattern);
  path_ = os::IncludeTrailingPathDelimiter(pattern);
}

TBenchFolder::~TBenchFolder() {
  // The error_code form keeps remove_all from throwing a filesystem error out of the destructor; a
  // folder that cannot be removed is left behind silently.
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
}

// The same seed and size give the same bytes in every process. The pointer leads into static
// storage: the caller must not free it, and payloads of different seeds may overlap.
const uint8_t* Payload(uint64_t seed, size_t size) {
  // A window into a fixed random buffer, at an offset that the seed gives.
  constexpr size_t kWindow = 1 << 16;
  static const std::vector<uint8_t> bytes = [] {
    std::vector<uint8_t> b(kWindow * 2);
    std::mt19937_64 rng(42);
    for (uint8_t& x : b) x = static_cast<uint8_t>(rng());
    return b;
  }();
  // The buffer is two windows long, so the largest offset, 65535, plus the largest size, 65536,
  // still ends inside its 131072 bytes. Seed 20 starts at 20 * 4099 % 65536 = 16444.
  if (size > kWindow) throw std::runtime_error("payload too large");
  return bytes.data() + (seed * 4099) % kWindow;
}

uint64_t SizeFromEnv(const char* name, uint64_t defaultValue) {
  const char* text = std::getenv(name);
  if (!text || !*text) return defaultValue;
  std::string digits;
  // Underscores and commas are dropped as digit grouping, so "1_000_000" and "1,000,000" both give
  // 1000000.
  for (const char* p = text; *p; ++p)
    if (*p != '_' && *p != ',') digits += *p;
  char* end = nullptr;
  const uint64_t value = std::strtoull(digits.c_str(), &end, 10);
  // The end pointer must reach the terminator, so "10k" throws instead of counting as 10. Zero
  // throws too; an unset or empty variable has already given the default.
  if (digits.empty() || *end || value == 0)
    throw std::runtime_error(std::string("not a positive number: ") + name + "=" + text);
  return value;
}

std::vector<int64_t> RecordCountsFromEnv(const char* name, int64_t defaultValue) {
  const char* text = std::getenv(name);
  if (!text || !*text) return {defaultValue};
  std::vector<int64_t> counts;
  std::string digits;
  // Closes the number gathered so far. With no digits it does nothing, so several separators in a
  // row are harmless.
  auto take = [&] {
    if (digits.empty()) return;
    char* end = nullptr;
    const unsigned long long value = std::strtoull(digits.c_str(), &end, 10);
    // The largest count accepted is 2147483646, which fits a signed 32-bit number.
    if (*end || value == 0 || value >= 0x7FFFFFFF)
      throw std::runtime_error(std::string("not a count of records: ") + name + "=" + text);
    counts.push_back(static_cast<int64_t>(value));
    digits.clear();
  };
  // Blanks, tabs and plus signs separate counts, while commas and underscores only group digits:
  // "100_000+1,000,000" gives 100000 and 1000000. Order and duplicates are kept.
  for (const char* p = text; *p; ++p) {
    if (*p == ' ' || *p == '+' || *p == '\t')
      take();
    else if (*p != '_' && *p != ',')
      digits += *p;
  }
  // The last number has no separator after it, so it is taken here.
  take();
  if (counts.empty()) throw std::runtime_error(std::string("no count of records: ") + name);
  return counts;
}

// ---- Input and output -------------------------------------------------------------------

namespace {

// Atomic because any thread may sync. Relaxed order is enough, as no other data is published
// through the count.
std::atomic<uint64_t> gSyncCalls{0};

}  // namespace

uint64_t SyncCalls() {
  return gSyncCalls.load(std::memory_order_relaxed);
}

// The kernel's totals run from the start of the process, so a caller needs the difference of two
// readings. rchar and wchar count bytes passed through read and write calls, even when the page
// cache serves them; write_bytes counts what is sent on to storage.
TIoBytes IoBytes() {
  TIoBytes io;
  std::ifstream in("/proc/self/io");
  std::string name;
  double value = 0;
  while (in >> name >> value) {
    if (name == "wchar:") io.written = value;
    if (name == "rchar:") io.read = value;
    if (name == "write_bytes:") io.toDisk = value;
  }
  return io;
}

uint64_t TableFilesBytes(const std::string& folder, std::string_view table) {
  auto lower = [](std::string_view text) {
    std::string s(text);
    // The characters go through unsigned char because tolower is undefined for negative values
    // other than EOF, which a plain char above 127 can be.
    std::transform(s.begin(), s.end(), s.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return s;
  };
  const std::string wanted = lower(table);
  uint64_t bytes = 0;
  for (const auto& entry : std::filesystem::directory_iterator(folder)) {
    if (!entry.is_regular_file()) continue;
    const std::string name = entry.path().filename().string();
    // Only the part before the first dot is compared, without regard to case: for table "Orders",
    // "orders.dat" counts and "orders2.dat" does not. Subfolders are not entered.
    if (lower(name.substr(0, name.find('.'))) == wanted) bytes += entry.file_size();
  }
  return bytes;
}

}  // namespace krbench

// Every sync of this process passes here, the libraries' too: the program's own definitions
// come first in the dynamic linker's search, so SQLite's shared library binds to them.
extern "C" int fsync(int fd) {
  krbench::gSyncCalls.fetch_add(1, std::memory_order_relaxed);
  // The system call is made directly, since calling fsync here would call this function again.
  // syscall returns -1 and sets errno on failure, so callers see the usual results.
  return static_cast<int>(::syscall(SYS_fsync, fd));
}

extern "C" int fdatasync(int fd) {
  krbench::gSyncCalls.fetch_add(1, std::memory_order_relaxed);
  return static_cast<int>(::syscall(SYS_fdatasync, fd));
}

namespace krbench {

// ---- SQLite -----------------------------------------------------------------------------

void SqliteFailed(sqlite3* db, std::string_view what) {
  // sqlite3_errmsg describes the connection's latest call, so this must run before anything else
  // is done with the connection.
  throw std::runtime_error("SQLite: " + std::string(what) + ": " + sqlite3_errmsg(db));
}

TSqliteStatement::TSqliteStatement(sqlite3* db, std::string_view sql) : db_(db) {
  // The length is passed because a string_view need not end in a null. With no tail pointer, only
  // the first statement in the text is compiled and the rest is ignored.
  if (sqlite3_prepare_v2(db, sql.data(), static_cast<int>(sql.size()), &stmt_, nullptr) !=
      SQLITE_OK)
    SqliteFailed(db, sql);
}

TSqliteStatement::~TSqliteStatement() {
  sqlite3_finalize(stmt_);
}

// Parameters are numbered from 1, whereas the columns read by ColumnInt and ColumnBlob are
// numbered from 0.
void TSqliteStatement::BindInt(int index, int64_t value) {
  if (sqlite3_bind_int64(stmt_, index, value) != SQLITE_OK) SqliteFailed(db_, "bind");
}

void TSqliteStatement::BindBlob(int index, const void* data, int size) {
  // SQLITE_STATIC makes SQLite keep the pointer without copying, so the data must stay alive and
  // unchanged until the parameter is bound again or the statement is destroyed. BindText has the
  // same rule, and its size is in bytes.
  if (sqlite3_bind_blob(stmt_, index, data, size, SQLITE_STATIC) != SQLITE_OK)
    SqliteFailed(db_, "bind");
}

void TSqliteStatement::BindText(int index, const char* text, int size) {
  if (sqlite3_bind_text(stmt_, index, text, size, SQLITE_STATIC) != SQLITE_OK)
    SqliteFailed(db_, "bind");
}

void TSqliteStatement::BindDouble(int index, double value) {
  if (sqlite3_bind_double(stmt_, index, value) != SQLITE_OK) SqliteFailed(db_, "bind");
}

bool TSqliteStatement::Step() {
  const int rc = sqlite3_step(stmt_);
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  // This throws, so no path leaves the function without a result.
  SqliteFailed(db_, sqlite3_sql(stmt_));
}

void TSqliteStatement::Reset() {
  // The result is ignored because sqlite3_reset only repeats the error of the last step, which
  // Step has already thrown. Bound values survive a reset, so only those that change need binding
  // again.
  sqlite3_reset(stmt_);
}

int64_t TSqliteStatement::ColumnInt(int index) {
  return sqlite3_column_int64(stmt_, index);
}

const void* TSqliteStatement::ColumnBlob(int index) {
  // The pointer is valid only until the next Step or Reset or the statement's end, and is null for
  // an empty blob or a NULL.
  return sqlite3_column_blob(stmt_, index);
}

TSqliteDb::TSqliteDb(const std::string& path) {
  if (sqlite3_open(path.c_str(), &db_) != SQLITE_OK) {
    // SQLite gives out a handle even when opening fails. The message belongs to it, so it is
    // copied before the close, and the close is needed here because a constructor that throws gets
    // no destructor call.
    const std::string message = sqlite3_errmsg(db_);
    sqlite3_close(db_);
    throw std::runtime_error("SQLite: cannot open " + path + ": " + message);
  }
}

TSqliteDb::~TSqliteDb() {
  // sqlite3_close refuses while prepared statements exist, so every TSqliteStatement on this
  // database must be destroyed first.
  sqlite3_close(db_);
}

void TSqliteDb::Exec(std::string_view sql) {
  char* error = nullptr;
  if (sqlite3_exec(db_, std::string(sql).c_str(), nullptr, nullptr, &error) != SQLITE_OK) {
    // The error text is allocated by SQLite, so it is copied and then freed before the throw.
    const std::string message = error ? error : "";
    sqlite3_free(error);
    throw std::runtime_error("SQLite: " + std::string(sql) + ": " + message);
  }
}

void TSqliteDb::UseDurableRollbackJournal() {
  Exec("PRAGMA journal_mode=DELETE");
  // EXTRA also syncs the folder after the journal is deleted, which is the moment of commit in
  // DELETE mode, so a commit is not undone by a power loss.
  Exec("PRAGMA synchronous=EXTRA");
}

int64_t TSqliteDb::Pragma(std::string_view name) {
  TSqliteStatement pragma(db_, "PRAGMA " + std::string(name));
  if (!pragma.Step()) throw std::runtime_error("SQLite: no value of PRAGMA " + std::string(name));
  return pragma.ColumnInt(0);
}

double TSqliteDb::UsedBytes() {
  // Free pages remain in the file but hold no data: 1000 pages with 200 free at 4096 bytes give
  // 800 * 4096 = 3276800.
  return static_cast<double>(Pragma("page_count") - Pragma("freelist_count")) *
         static_cast<double>(Pragma("page_size"));
}

void TSqliteDb::UseBenchPagesAndCache() {
  // The page size takes effect only while the database is still empty, so this must come before
  // the first table is created.
  Exec("PRAGMA page_size=4096");
  // A negative cache_size is a size in KiB instead of a number of pages, so the cache stays the
  // same whatever the page size.
  Exec("PRAGMA cache_size=-" + std::to_string(kCacheMB * 1024));
}

// ---- Cases in a process of their own ------------------------------------------------------

namespace {

constexpr const char* kChildFdVariable = "KR_BENCH_CHILD_FD";

std::map<std::string, TCaseFunction>& Cases() {
  // Built at the first call, so cases may be registered from static initializers of any source
  // file, in whatever order these run.
  static std::map<std::string, TCaseFunction> cases;
  return cases;
}

int64_t NowNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// Runs this program again as "--kr-child <args...>" and answers the figures the child wrote;
// a child that failed throws with its exit status.
TFigures RunChild(std::vector<std::string> args) {
  int fds[2];
  // Both ends close on exec by default; the child clears the flag for its write end only, so the
  // new program does not inherit the read end.
  if (::pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
  // Now args[2] is the case, args[3] the operations and the case's own arguments start at 4, the
  // positions ChildMain reads.
  args.insert(args.begin(), {"kr_bench", "--kr-child"});
  std::vector<char*> argv;
  // The pointers lead into the strings of args, so args must not change before execv.
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  const std::string fdText = std::to_string(fds[1]);
  // execv returns only on failure. _exit then leaves without running the parent's exit handlers or
  // flushing copies of its buffers, and the parent's message shows the raw status 127 * 256 =
  // 32512.
  const pid_t pid = ::fork();
  if (pid < 0) throw std::runtime_error("fork failed");
  if (pid == 0) {
    // The write end stays open across exec; a new process image has a peak of its own.
    ::fcntl(fds[1], F_SETFD, 0);
    ::setenv(kChildFdVariable, fdText.c_str(), 1);
    ::execv("/proc/self/exe", argv.data());
    ::_exit(127);
  }
  ::close(fds[1]);
  // The parent's own write end has to be closed by now, or read would never report the end.
  // Everything is read before waitpid, because a child blocked on a full pipe would never exit.
  std::string text;
  char buffer[512];
  for (ssize_t n; (n = ::read(fds[0], buffer, sizeof buffer)) != 0;) {
    if (n < 0) {
      if (errno == EINTR) continue;
      // Other read errors end the loop without a throw, so the child is still waited for below.
      break;
    }
    text.append(buffer, static_cast<size_t>(n));
  }
  ::close(fds[0]);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
    throw std::runtime_error("child " + args[2] + " failed (status " + std::to_string(status) +
                             ")");
  // Each line is a name and a number divided by blanks, so a figure's name must not contain white
  // space.
  TFigures figures;
  std::istringstream in(text);
  std::string name;
  double value;
  while (in >> name >> value) figures[name] = value;
  return figures;
}

void WriteToParent(const TFigures& figures) {
  const char* fdText = std::getenv(kChildFdVariable);
  if (!fdText) throw std::runtime_error("not started as a benchmark child");
  std::string text;
  for (const auto& [name, value] : figures)
    text += name + " " + rtl::Format("%.9g", {value}) + "\n";
  const int fd = std::atoi(fdText);
  // write may accept only part of the text, so the loop goes on from the bytes done.
  for (size_t done = 0; done < text.size();) {
    const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) throw std::runtime_error("cannot write to the parent");
    done += static_cast<size_t>(n);
  }
}

void RunIsolated(benchmark::State& state, const std::string& name, int argCount) {
  // The child performs all the iterations the library asks for in one run, so process start and
  // setup are not repeated per iteration.
  const uint64_t operations = static_cast<uint64_t>(state.max_iterations);
  std::vector<std::string> args{name, std::to_string(operations)};
  for (int i = 0; i < argCount; ++i) args.push_back(std::to_string(state.range(i)));
  TFigures f;
  try {
    f = RunChild(std::move(args));
  } catch (const std::exception& e) {
    // After SkipWithError the loop below runs no iteration. The failure stays with this case and
    // the other benchmarks go on.
    state.SkipWithError(e.what());
    for (auto _ : state) {
    }
    return;
  }
  // The library adds up the iteration times, so each gets an equal share: 2 s over 1000 operations
  // sets 0.002 s a thousand times.
  const double perOperation = f["seconds"] / static_cast<double>(operations);
  for (auto _ : state) state.SetIterationTime(perOperation);
  if (f.count("items")) state.SetItemsProcessed(static_cast<int64_t>(f["items"]));
  state.counters["peak_rss_MiB"] = f["peak_rss"] / (1 << 20);
  // The start value is taken before the case runs, so growth leaves out what the program occupies
  // by itself.
  state.counters["rss_growth_MiB"] = (f["peak_rss"] - f["start_rss"]) / (1 << 20);
  for (const auto& [figure, value] : f)
    if (figure != "seconds" && figure != "items" && figure != "peak_rss" && figure != "start_rss")
      state.counters[figure] = value;
}

}  // namespace

void TCaseRun::StartTimer() {
  syncsAtStart_ = SyncCalls();
  ioAtStart_ = IoBytes();
  // The clock is read last here and first in StopTimer, so reading the counters from /proc stays
  // outside the measured time.
  startedAt_ = NowNs();
}

// Covers only the stretch now running, without the stretches already stopped, and leaves the timer
// going.
double TCaseRun::Elapsed() const {
  if (startedAt_ < 0) throw std::runtime_error("the timer was not started");
  return static_cast<double>(NowNs() - startedAt_) * 1e-9;
}

void TCaseRun::StopTimer() {
  if (startedAt_ < 0) throw std::runtime_error("the timer was not started");
  // Times and counters add up over several start and stop pairs, so a case can leave preparation
  // between them out. The -1 marks the timer as stopped, and a second stop in a row throws.
  seconds_ += static_cast<double>(NowNs() - startedAt_) * 1e-9;
  startedAt_ = -1;
  syncs_ += SyncCalls() - syncsAtStart_;
  const TIoBytes io = IoBytes();
  io_.written += io.written - ioAtStart_.written;
  io_.read += io.read - ioAtStart_.read;
  io_.toDisk += io.toDisk - ioAtStart_.toDisk;
}

benchmark::internal::Benchmark* RegisterIsolated(const char* name, TCaseFunction function,
                                                 int argCount) {
  // The child looks the function up here, while the parent only needs the name. Registering a name
  // again replaces its function.
  Cases()[name] = function;
  const std::string caseName = name;
  // The lambda holds copies because the library calls it after this function has returned.
  return benchmark::RegisterBenchmark(name,
                                      [caseName, argCount](benchmark::State& state) {
                                        RunIsolated(state, caseName, argCount);
                                      })
      ->UseManualTime();
}

benchmark::internal::Benchmark* RegisterRecordCase(const char* name, TCaseFunction function,
                                                   const char* countsVariable) {
  // The two arguments are the count and the fill order, so each count is registered twice: two
  // counts make four runs.
  benchmark::internal::Benchmark* b = RegisterIsolated(name, function, 2);
  for (const int64_t count : RecordCountsFromEnv(countsVariable))
    for (const int64_t order : {kRandomIds, kAscendingIds}) b->Args({count, order});
  // With one iteration the child receives 1 as its operations; the amount of work comes from the
  // count argument.
  return b->Iterations(1)->Unit(benchmark::kSecond);
}

int ChildMain(int argc, char** argv) {
  if (argc < 4) throw std::runtime_error("usage: --kr-child <case> <operations> <arg>...");
  const auto found = Cases().find(argv[2]);
  if (found == Cases().end()) throw std::runtime_error(std::string("no case ") + argv[2]);
  // Read before the case allocates anything, as the base for the memory growth.
  const double startRss = static_cast<double>(CurrentRss());
  std::vector<int64_t> args;
  for (int i = 4; i < argc; ++i) args.push_back(std::stoll(argv[i]));
  TCaseRun run(std::move(args), std::stoull(argv[3]));
  found->second(run);
  TFigures figures = run.Figures();
  figures["seconds"] = run.Seconds();
  // Input and output of note only: a case of the processor alone reports none.
  if (run.syncs_ > 0 || run.io_.written + run.io_.read >= kMiB) {
    figures["syncs"] = static_cast<double>(run.syncs_);
    figures["written_MiB"] = run.io_.written / kMiB;
    figures["read_MiB"] = run.io_.read / kMiB;
    figures["disk_written_MiB"] = run.io_.toDisk / kMiB;
    // For example, 250 MiB written for 1000000 records is 262144000 / 1000000, about 262 bytes
    // each. Without a positive "records" figure there is nothing to divide by.
    const auto records = figures.find("records");
    if (records != figures.end() && records->second > 0)
      figures["written_B_per_record"] = run.io_.written / records->second;
  }
  // Taken after the case, so the peak includes work done outside the timer too.
  figures["peak_rss"] = static_cast<double>(PeakRss());
  figures["start_rss"] = startRss;
  WriteToParent(figures);
  return 0;
}

// ---- Report -----------------------------------------------------------------------------

double TPairReporter::TResult::Figure(const std::string& name) const {
  const auto found = counters.find(name);
  // -1 means not reported, as distinct from a real 0; the printing code tests for it.
  return found == counters.end() ? -1 : found->second;
}

void TPairReporter::ReportRuns(const std::vector<Run>& reports) {
  for (const Run& run : reports) {
    if (run.error_occurred || run.iterations == 0) continue;
    const bool median = run.run_type == Run::RT_Aggregate && run.aggregate_name == "median";
    // Of the aggregates only the median is kept; means and deviations are passed over.
    if (run.run_type == Run::RT_Aggregate && !median) continue;
    const auto key = std::make_pair(run.run_name.function_name, run.run_name.args);
    auto [it, added] = results_.try_emplace(key);
    // The reports are printed in the order the benchmarks first appeared, which order_ remembers.
    if (added) order_.push_back(key);
    TResult& r = it->second;
    // Once a median is stored, single runs no longer replace it. Until then each later run
    // overwrites the one before.
    if (r.fromMedian && !median) continue;
    r.fromMedian = median;
    // An aggregate keeps the median of the runs' accumulated times, and their iterations.
    r.seconds = run.real_accumulated_time / static_cast<double>(run.iterations);
    r.counters.clear();
    for (const auto& [name, counter] : run.counters) r.counters[name] = counter.value;
  }
  ConsoleReporter::ReportRuns(reports);
}

namespace {

std::string Duration(double seconds) {
  if (seconds >= 1) return rtl::Format("%.2f s", {seconds});
  if (seconds >= 1e-3) return rtl::Format("%.3f ms", {seconds * 1e3});
  if (seconds >= 1e-6) return rtl::Format("%.3f us", {seconds * 1e6});
  return rtl::Format("%.1f ns", {seconds * 1e9});
}

std::string MiB(double value) {
  return rtl::Format("%.1f MiB", {value});
}

std::string Ratio(double ours, double peer) {
  // Gives "-" when the peer is zero or absent, or ours is absent, so there is no division by zero;
  // 3 against 4 gives "0.75".
  return peer > 0 && ours >= 0 ? rtl::Format("%.2f", {ours / peer}) : std::string("-");
}

// Right-aligned in the width, and always apart from the column before.
std::string Pad(std::string text, size_t width) {
  // A text that fills its column gets one blank and pushes the row to the right: "abc" in width 5
  // gets two blanks, "abcde" gets one.
  text.insert(0, text.size() < width ? width - text.size() : 1, ' ');
  return text;
}

// A figure as printed in the summary: "-" when the case did not report it.
std::string Value(double value, const char* format) {
  return value >= 0 ? rtl::Format(format, {value}) : std::string("-");
}

// The figures printed below a pair, each on a line of its own where either side reports it.
struct TFigureLine {
  const char* counter;
  const char* label;
  const char* format;
};
// The counter names must match those the cases and ChildMain report. A misspelt one reads as -1 on
// both sides, and its line silently disappears.
constexpr TFigureLine kFigureLines[] = {
    {"syncs", "syncs (fsync + fdatasync)", "%.0f"},
    {"written_MiB", "written MiB (write calls)", "%.1f"},
    {"disk_written_MiB", "disk written MiB", "%.1f"},
    {"read_MiB", "read MiB (read calls)", "%.1f"},
    {"written_B_per_record", "written bytes/record", "%.0f"},
    {"file_MiB", "result file MiB", "%.1f"},
    {"source_file_MiB", "source file MiB", "%.1f"},
    {"db_file_MiB", "database file MiB", "%.1f"},
};

// "1000000/1" as its first argument (1000000) and the rest ("/1").
std::pair<double, std::string> CountAndRest(const std::string& args) {
  const size_t slash = args.find('/');
  const std::string first = args.substr(0, slash);
  char* end = nullptr;
  const double count = std::strtod(first.c_str(), &end);
  // Arguments that do not start with a plain number give -1, which makes PrintGrowth leave the
  // benchmark out.
  if (first.empty() || *end) return {-1, args};
  return {count, slash == std::string::npos ? std::string() : args.substr(slash)};
}

}  // namespace

void TPairReporter::PrintPairs(std::ostream& out, std::string_view marker, std::string_view heading,
                               std::string_view oursName, std::string_view peerName) {
  bool headed = false;
  for (const auto& key : order_) {
    const auto& [function, args] = key;
    const size_t at = function.find(marker);
    if (at == std::string::npos) continue;
    // The partner has the name before the marker and the same arguments: "Insert_SQLite" with
    // "1000/1" is set against "Insert" with "1000/1". A peer without such a partner is skipped.
    const auto found = results_.find({function.substr(0, at), args});
    if (found == results_.end()) continue;
    const TResult& ours = found->second;
    const TResult& peer = results_[key];
    // The heading waits for the first pair, so a marker without pairs prints nothing.
    if (!headed) {
      out << "\n"
          << heading << "\n"
          << Pad("pair", 52) << Pad(std::string(oursName), 12) << Pad(std::string(peerName), 12)
          << Pad("ratio", 7) << Pad("peak RSS " + std::string(oursName), 15)
          << Pad(std::string(peerName), 10) << Pad("ratio", 7)
          << Pad("RSS growth " + std::string(oursName), 17) << Pad(std::string(peerName), 10)
          << Pad("ratio", 7) << "\n";
      headed = true;
    }
    const std::string suffix = args.empty() ? "" : "/" + args;
    out << Pad(function.substr(0, at) + suffix + " vs " + function.substr(at + 1), 52)
        << Pad(Duration(ours.seconds), 12) << Pad(Duration(peer.seconds), 12)
        << Pad(Ratio(ours.seconds, peer.seconds), 7);
    const double oursPeak = ours.Figure("peak_rss_MiB"), peerPeak = peer.Figure("peak_rss_MiB");
    const double oursGrowth = ours.Figure("rss_growth_MiB");
    const double peerGrowth = peer.Figure("rss_growth_MiB");
    if (oursPeak >= 0 && peerPeak >= 0)
      out << Pad(MiB(oursPeak), 15) << Pad(MiB(peerPeak), 10) << Pad(Ratio(oursPeak, peerPeak), 7)
          << Pad(MiB(oursGrowth), 17) << Pad(MiB(peerGrowth), 10)
          << Pad(Ratio(oursGrowth, peerGrowth), 7);
    out << "\n";
    const double oursRecords = ours.Figure("records"), peerRecords = peer.Figure("records");
    if (oursRecords > 0 && peerRecords > 0 && ours.seconds > 0 && peer.seconds > 0) {
      // The rate ratio runs opposite to the time ratio: for equal records, 2 s against 4 s gives
      // 0.50 above and 2.00 here.
      const double oursRate = oursRecords / ours.seconds;
      const double peerRate = peerRecords / peer.seconds;
      out << Pad("records/s", 52) << Pad(rtl::Format("%.0f", {oursRate}), 12)
          << Pad(rtl::Format("%.0f", {peerRate}), 12) << Pad(Ratio(oursRate, peerRate), 7)
          << "  (rate ratio: above 1, " << oursName << " is faster)\n";
    }
    for (const TFigureLine& line : kFigureLines) {
      const double o = ours.Figure(line.counter), p = peer.Figure(line.counter);
      if (o < 0 && p < 0) continue;
      // No ratio to a figure that prints as nothing (a few bytes read show as 0.0 MiB).
      const std::string peerText = Value(p, line.format);
      // The printed text decides, not the value: 0.04 prints as "0.0" and so counts as nothing. An
      // absent peer, printed as "-", also parses as 0.
      const bool nothing = std::strtod(peerText.c_str(), nullptr) == 0;
      out << Pad(line.label, 52) << Pad(Value(o, line.format), 12) << Pad(peerText, 12)
          << Pad(nothing ? std::string("-") : Ratio(o, p), 7) << "\n";
    }
  }
}

void TPairReporter::PrintGrowth(std::ostream& out) {
  // Per benchmark and its arguments after the first: the runs by their count of records.
  std::vector<std::pair<std::string, std::string>> groups;
  // The inner map sorts the runs by count, which the search for the base relies on; groups keeps
  // the order of first appearance.
  std::map<std::pair<std::string, std::string>, std::map<double, const TResult*>> runs;
  for (const auto& key : order_) {
    const auto [count, rest] = CountAndRest(key.second);
    if (count <= 0) continue;
    const auto group = std::make_pair(key.first, rest);
    auto [it, added] = runs.try_emplace(group);
    if (added) groups.push_back(group);
    it->second[count] = &results_[key];
  }
  bool headed = false;
  for (const auto& group : groups) {
    const auto& bySize = runs[group];
    // A single size has nothing to be compared with.
    if (bySize.size() < 2) continue;
    // The base: the smallest count of 1,000,000 or more, else the smallest.
    auto base = bySize.lower_bound(1e6);
    // Sizes 100000, 1000000 and 10000000 take 1000000 as the base; 1000 and 10000 take 1000.
    if (base == bySize.end()) base = bySize.begin();
    // Per record where the case reports its records, else per operation.
    auto perRecord = [](const TResult& r) {
      const double records = r.Figure("records");
      // With 1000000 records in 2 s and 10000000 in 25 s, the times are 2 us and 2.5 us per
      // record, a ratio of 1.25.
      return records > 0 ? r.seconds / records : r.seconds;
    };
    const double baseTime = perRecord(*base->second);
    const double baseWritten = base->second->Figure("written_B_per_record");
    if (!headed) {
      out << "\nCost per record by size (ratio to the same at the smallest size of 1,000,000 "
             "or more; near 1: the cost grows linearly)\n"
          << Pad("benchmark", 52) << Pad("records", 10) << Pad("time/record", 13) << Pad("ratio", 7)
          << Pad("written B/record", 18) << Pad("ratio", 7) << "\n";
      headed = true;
    }
    for (const auto& [count, result] : bySize) {
      const double written = result->Figure("written_B_per_record");
      // The star stands for the count, which has a column of its own.
      out << Pad(group.first + "/*" + group.second, 52) << Pad(rtl::Format("%.0f", {count}), 10)
          << Pad(Duration(perRecord(*result)), 13) << Pad(Ratio(perRecord(*result), baseTime), 7)
          << Pad(Value(written, "%.0f"), 18) << Pad(Ratio(written, baseWritten), 7) << "\n";
    }
  }
}

void TPairReporter::Finalize() {
  std::ostream& out = GetOutputStream();
  // The marker picks the peers by name, so a case takes part in a table only if its name ends in a
  // suffix such as "_SQLite" and its partner ran too.
  PrintPairs(out, "_SQLite",
             "Ours against SQLite doing the same work (ratio = ours / SQLite; below 1: ours is "
             "faster or smaller)",
             "ours", "SQLite");
  PrintPairs(out, "_Without",
             "Ours against our own work without a feature (ratio = with / without: what the "
             "feature costs)",
             "with", "without");
  PrintGrowth(out);
  out.flush();
  ConsoleReporter::Finalize();
}

}  // namespace krbench
