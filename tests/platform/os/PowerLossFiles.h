// A disk that loses power: the file layer's observer keeps, for one folder or several, what
// a power loss would leave of every change made there.
//
// A file's data and size survive once the file was synced (fdatasync); the names created,
// deleted and renamed in a folder survive once that folder was synced. Of the changes not
// synced an arbitrary subset survives, chosen by a seed: names each by chance (applied in
// order, a change that no longer applies is dropped), writes each lost, whole or torn at
// 512-byte sectors (a torn write keeps some of its sectors and grows the file to its end,
// as a file system that wrote the size but not every sector would). The folder's files as
// they are when the observer is made count as synced. The folders watched lie on one
// device; a rename between two of them is a deletion in one and a creation in the other.
//
// The observer answers the layer's syncs itself: the disk is not synced while it is
// installed. A cut stops the recording after a number of changes, as if the power went
// at that moment; what the program does afterwards is not recorded.
#pragma once

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <limits>
#include <map>
#include <mutex>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "platform/os/Files.h"

namespace ostest {

inline constexpr uint32_t kSectorSize = 512;

// A folder's files by name.
using TFolderImage = std::map<std::string, std::vector<uint8_t>>;

enum class TDiskOp { Create, Write, Truncate, Delete, Rename, DataSync, FolderSync };

// One recorded change or sync: the file's name in the folder (a write or a sync of a file
// no longer named carries the name it had), the range written or the size set.
struct TDiskEvent {
  TDiskOp op;
  std::string name;
  uint64_t offset = 0;
  uint64_t size = 0;
  size_t folder = 0;  // its place among the folders watched
};

class TPowerLossFiles final : public os::IFileObserver {
 public:
  // Observes the folder's changes until destroyed.
  explicit TPowerLossFiles(const std::string& folder)
      : TPowerLossFiles(std::vector<std::string>{folder}) {}
  // Observes the changes of every folder given (on one device).
  explicit TPowerLossFiles(const std::vector<std::string>& folders) {
    for (const std::string& folder : folders) {
      TFolder& watched = folders_.emplace_back();
      watched.path = Normalize(folder);
      struct stat st;
      if (::stat(watched.path.c_str(), &st) != 0)
        throw std::runtime_error("no folder " + watched.path);
      if (folders_.size() > 1 && static_cast<uint64_t>(st.st_dev) != device_)
        throw std::runtime_error("folders on two devices");
      device_ = static_cast<uint64_t>(st.st_dev);
      for (const auto& [name, content] : ReadFolder(watched.path)) {
        struct stat fst;
        if (::stat((watched.path + "/" + name).c_str(), &fst) != 0) continue;
        const uint64_t id = NewFile(static_cast<uint64_t>(fst.st_ino));
        files_[id].durable = content;
        files_[id].folder = folders_.size() - 1;
        watched.names[name] = watched.durableNames[name] = id;
      }
    }
    previous_ = os::FileObserver();
    os::SetFileObserver(this);
  }
  ~TPowerLossFiles() override { os::SetFileObserver(previous_); }
  TPowerLossFiles(const TPowerLossFiles&) = delete;
  TPowerLossFiles& operator=(const TPowerLossFiles&) = delete;

  // Records no change after the first count.
  void CutAfter(size_t count) {
    std::lock_guard lock(lock_);
    cut_ = count;
  }
  std::vector<TDiskEvent> Events() const {
    std::lock_guard lock(lock_);
    return events_;
  }
  size_t Count(TDiskOp op) const {
    std::lock_guard lock(lock_);
    size_t n = 0;
    for (const TDiskEvent& e : events_) n += e.op == op;
    return n;
  }

  // What the folder (the first one watched, or the one at its place) holds after a power
  // loss now: every synced change and the subset of the others that seed chooses (0: none,
  // 1: all, else at random). The folders are independent: each is drawn by the seed alone.
  TFolderImage AfterPowerLoss(uint32_t seed, size_t folder = 0) const {
    std::lock_guard lock(lock_);
    std::mt19937 random(seed);
    auto chance = [&](uint32_t outcomes) -> uint32_t {
      return seed == 0 ? 0 : seed == 1 ? outcomes - 1 : static_cast<uint32_t>(random() % outcomes);
    };
    const TFolder& watched = folders_.at(folder);
    std::map<std::string, uint64_t> names = watched.durableNames;
    for (const TNameChange& c : watched.pendingNames) {
      if (chance(2) == 0) continue;
      switch (c.op) {
        case TDiskOp::Create:
          names[c.name] = c.file;
          break;
        case TDiskOp::Delete:
          if (names.count(c.name) && names[c.name] == c.file) names.erase(c.name);
          break;
        case TDiskOp::Rename:
          if (names.count(c.name) && names[c.name] == c.file) {
            names.erase(c.name);
            names[c.to] = c.file;
          }
          break;
        default:
          break;
      }
    }
    std::map<uint64_t, std::vector<uint8_t>> contents;
    TFolderImage image;
    for (const auto& [name, id] : names) {
      auto at = contents.find(id);
      if (at == contents.end()) {
        const TFile& f = files_.at(id);
        std::vector<uint8_t> content = f.durable;
        for (const TChange& c : f.pending) {
          // Truncations survive or not; writes are lost (0), whole (2) or torn (1).
          const uint32_t outcome = chance(c.truncate ? 2 : 3);
          if (c.truncate) {
            if (outcome != 0) content.resize(c.offset);
          } else if (outcome == 2) {
            Apply(content, c, 0, c.count);
          } else if (outcome == 1) {
            if (content.size() < c.offset + c.count) content.resize(c.offset + c.count);
            for (uint64_t from = c.offset; from < c.offset + c.count;) {
              const uint64_t to =
                  std::min<uint64_t>(c.offset + c.count, (from / kSectorSize + 1) * kSectorSize);
              if (random() % 2) Apply(content, c, from - c.offset, to - from);
              from = to;
            }
          }
        }
        at = contents.emplace(id, std::move(content)).first;
      }
      image[name] = at->second;
    }
    return image;
  }

  // The outcomes of power losses now for seeds 0 to count - 1: none of the unsynced
  // changes, all of them, then random subsets.
  std::vector<TFolderImage> AfterPowerLosses(uint32_t count) const {
    std::vector<TFolderImage> images;
    for (uint32_t seed = 0; seed < count; ++seed) images.push_back(AfterPowerLoss(seed));
    return images;
  }

  // The regular files of a folder.
  static TFolderImage ReadFolder(const std::string& folder) {
    TFolderImage image;
    for (const auto& e : std::filesystem::directory_iterator(folder)) {
      if (!e.is_regular_file()) continue;
      std::vector<uint8_t> content(e.file_size());
      const int fd = ::open(e.path().c_str(), O_RDONLY | O_CLOEXEC);
      if (fd < 0) throw std::runtime_error("cannot read " + e.path().string());
      size_t done = 0;
      while (done < content.size()) {
        const ssize_t n =
            ::pread(fd, content.data() + done, content.size() - done, static_cast<off_t>(done));
        if (n <= 0) break;
        done += static_cast<size_t>(n);
      }
      ::close(fd);
      content.resize(done);
      image[e.path().filename().string()] = std::move(content);
    }
    return image;
  }

  // Replaces every regular file of the folder by the image's files, unobserved.
  static void WriteFolder(const std::string& folder, const TFolderImage& image) {
    for (const auto& e : std::filesystem::directory_iterator(folder))
      if (e.is_regular_file()) std::filesystem::remove(e.path());
    for (const auto& [name, content] : image) {
      const std::string path = Normalize(folder) + "/" + name;
      const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
      if (fd < 0) throw std::runtime_error("cannot write " + path);
      size_t done = 0;
      while (done < content.size()) {
        const ssize_t n = ::write(fd, content.data() + done, content.size() - done);
        if (n <= 0) break;
        done += static_cast<size_t>(n);
      }
      ::close(fd);
    }
  }

  // ---- os::IFileObserver

  void Created(const std::string& osPath, os::TFileIdentity file) override {
    std::lock_guard lock(lock_);
    std::string name;
    TFolder* in = Recording() ? InFolder(osPath, name) : nullptr;
    if (!in || file.device != device_) return;
    const uint64_t id = NewFile(file.inode);
    files_[id].name = name;
    files_[id].folder = Place(*in);
    in->names[name] = id;
    in->pendingNames.push_back({TDiskOp::Create, name, {}, id});
    events_.push_back({TDiskOp::Create, name, 0, 0, Place(*in)});
  }
  void Written(os::TFileIdentity file, uint64_t offset, const void* data, uint32_t count) override {
    std::lock_guard lock(lock_);
    TFile* f = Recording() ? Find(file) : nullptr;
    if (!f) return;
    TChange c{false, offset, count, {}};
    if (data)
      c.data.assign(static_cast<const uint8_t*>(data), static_cast<const uint8_t*>(data) + count);
    f->pending.push_back(std::move(c));
    events_.push_back({TDiskOp::Write, f->name, offset, count, f->folder});
  }
  void Truncated(os::TFileIdentity file, uint64_t size) override {
    std::lock_guard lock(lock_);
    TFile* f = Recording() ? Find(file) : nullptr;
    if (!f) return;
    f->pending.push_back(TChange{true, size, 0, {}});
    events_.push_back({TDiskOp::Truncate, f->name, 0, size, f->folder});
  }
  void Deleted(const std::string& osPath) override {
    std::lock_guard lock(lock_);
    std::string name;
    TFolder* in = Recording() ? InFolder(osPath, name) : nullptr;
    if (!in || !in->names.count(name)) return;
    in->pendingNames.push_back({TDiskOp::Delete, name, {}, in->names[name]});
    Unname(*in, name);
    events_.push_back({TDiskOp::Delete, name, 0, 0, Place(*in)});
  }
  void Renamed(const std::string& fromOsPath, const std::string& toOsPath) override {
    std::lock_guard lock(lock_);
    std::string from, to;
    if (!Recording()) return;
    TFolder* fromIn = InFolder(fromOsPath, from);
    if (fromIn && !fromIn->names.count(from)) fromIn = nullptr;
    TFolder* toIn = InFolder(toOsPath, to);
    if (fromIn && fromIn == toIn) {
      const uint64_t id = fromIn->names[from];
      fromIn->pendingNames.push_back({TDiskOp::Rename, from, to, id});
      fromIn->names.erase(from);
      fromIn->names[to] = id;
      files_[id].name = to;
      events_.push_back({TDiskOp::Rename, from, 0, 0, Place(*fromIn)});
      return;
    }
    if (fromIn) {
      fromIn->pendingNames.push_back({TDiskOp::Delete, from, {}, fromIn->names[from]});
      Unname(*fromIn, from);
      events_.push_back({TDiskOp::Delete, from, 0, 0, Place(*fromIn)});
    }
    if (toIn) {
      // A file from elsewhere: its content arrives unsynced.
      struct stat st;
      if (::stat(toOsPath.c_str(), &st) != 0) return;
      const uint64_t id = NewFile(static_cast<uint64_t>(st.st_ino));
      files_[id].name = to;
      files_[id].folder = Place(*toIn);
      const std::vector<uint8_t> content = ReadFile(toOsPath);
      files_[id].pending.push_back(
          TChange{false, 0, static_cast<uint32_t>(content.size()), content});
      toIn->names[to] = id;
      toIn->pendingNames.push_back({TDiskOp::Create, to, {}, id});
      events_.push_back({TDiskOp::Create, to, 0, 0, Place(*toIn)});
    }
  }
  bool DataSynced(os::TFileIdentity file) override {
    std::lock_guard lock(lock_);
    if (file.device != device_ || !liveFiles_.count(file.inode)) return true;
    TFile* f = Recording() ? Find(file) : nullptr;
    if (!f) return false;
    for (const TChange& c : f->pending) {
      if (c.truncate)
        f->durable.resize(c.offset);
      else
        Apply(f->durable, c, 0, c.count);
    }
    f->pending.clear();
    events_.push_back({TDiskOp::DataSync, f->name, 0, 0, f->folder});
    return false;
  }
  bool FolderSynced(const std::string& osFolder) override {
    std::lock_guard lock(lock_);
    const std::string path = Normalize(osFolder);
    for (TFolder& watched : folders_) {
      if (watched.path != path) continue;
      if (!Recording()) return false;
      watched.durableNames = watched.names;
      watched.pendingNames.clear();
      events_.push_back({TDiskOp::FolderSync, {}, 0, 0, Place(watched)});
      return false;
    }
    return true;
  }

 private:
  struct TChange {
    bool truncate;
    uint64_t offset;  // the size set by a truncation
    uint32_t count;
    std::vector<uint8_t> data;  // empty for zeros
  };
  struct TFile {
    std::string name;
    size_t folder = 0;
    std::vector<uint8_t> durable;
    std::vector<TChange> pending;
  };
  struct TNameChange {
    TDiskOp op;
    std::string name;
    std::string to;
    uint64_t file;
  };
  // A folder watched: its names now, as synced, and the changes since.
  struct TFolder {
    std::string path;
    std::map<std::string, uint64_t> names;
    std::map<std::string, uint64_t> durableNames;
    std::vector<TNameChange> pendingNames;
  };

  static std::string Normalize(const std::string& path) {
    std::string p = std::filesystem::absolute(path).lexically_normal().string();
    while (p.size() > 1 && p.back() == '/') p.pop_back();
    return p;
  }
  static std::vector<uint8_t> ReadFile(const std::string& path) {
    const std::filesystem::path p(path);
    return ReadFolder(p.parent_path().string())[p.filename().string()];
  }
  // Bytes [from, from + count) of the change, relative to its offset.
  static void Apply(std::vector<uint8_t>& content, const TChange& c, uint64_t from,
                    uint64_t count) {
    const uint64_t end = c.offset + from + count;
    if (content.size() < end) content.resize(end);
    if (c.data.empty())
      std::memset(content.data() + c.offset + from, 0, count);
    else
      std::memcpy(content.data() + c.offset + from, c.data.data() + from, count);
  }

  bool Recording() const { return events_.size() < cut_; }
  // The folder watched that holds the path, and the name there; null when none.
  TFolder* InFolder(const std::string& osPath, std::string& name) {
    const std::string p = Normalize(osPath);
    const size_t slash = p.rfind('/');
    if (slash == std::string::npos) return nullptr;
    for (TFolder& watched : folders_) {
      if (p.compare(0, slash, watched.path) != 0 || watched.path.size() != slash) continue;
      name = p.substr(slash + 1);
      return &watched;
    }
    return nullptr;
  }
  size_t Place(const TFolder& watched) const {
    return static_cast<size_t>(&watched - folders_.data());
  }
  uint64_t NewFile(uint64_t inode) {
    const uint64_t id = ++lastId_;
    liveFiles_[inode] = id;
    files_[id] = TFile{};
    return id;
  }
  // The name goes; a file left without a name is no longer followed (its inode number may
  // come back for another file).
  void Unname(TFolder& in, const std::string& name) {
    const uint64_t id = in.names[name];
    in.names.erase(name);
    for (const TFolder& watched : folders_)
      for (const auto& [other, otherId] : watched.names)
        if (otherId == id) return;
    std::erase_if(liveFiles_, [&](const auto& entry) { return entry.second == id; });
  }
  TFile* Find(os::TFileIdentity file) {
    if (file.device != device_) return nullptr;
    auto at = liveFiles_.find(file.inode);
    if (at == liveFiles_.end()) return nullptr;
    TFile& f = files_[at->second];
    if (f.name.empty())
      for (const TFolder& watched : folders_)
        for (const auto& [name, id] : watched.names)
          if (id == at->second) {
            f.name = name;
            f.folder = Place(watched);
          }
    return &f;
  }

  mutable std::mutex lock_;
  std::vector<TFolder> folders_;
  uint64_t device_ = 0;
  uint64_t lastId_ = 0;
  // Open or named files by inode number, and every file ever seen by its own number.
  std::map<uint64_t, uint64_t> liveFiles_;
  std::map<uint64_t, TFile> files_;
  std::vector<TDiskEvent> events_;
  size_t cut_ = std::numeric_limits<size_t>::max();
  os::IFileObserver* previous_ = nullptr;
};

}  // namespace ostest
