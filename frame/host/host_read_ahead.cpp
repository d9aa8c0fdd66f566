// Reading a walk's directories ahead (see host_read_ahead.h).
//
// A walk is a generation: the drive root (a descriptor of its own) and the
// directories queued since the program listed the first of them.  Every
// directory of the walk has its place in depth-first order: the list of the
// positions of its ancestors' entries, so that ordering the places orders
// the directories as the walk needs them.  Helpers take the first queued
// place, read the directory beneath the root, and queue its subdirectories
// in turn.  When the program lists a directory, every place before it is
// behind the walk: those readings are dropped.  The window holds the
// readings nearest the walk: when it is full, a directory the walk needs
// sooner than the farthest reading takes that reading's place (which is
// queued again), so that readings far ahead never hold back the near ones.
#include "host_read_ahead.h"

#include <fcntl.h>
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <vector>

#include "host_entry.h"
#include "host_held_dirs.h"
#include "host_name_cache.h"
#include "posix_io.h"

namespace dos_layer::host {

namespace {

using place = std::vector<std::uint32_t>;

// What may be read ahead and not yet taken: entries and directories.
constexpr std::size_t window_entries = 2048;
constexpr std::size_t window_dirs = 64;
constexpr unsigned most_helpers = 4;

enum class job_state { queued, reading, done, taken };

struct job {
  place at;
  std::string rel;
  job_state state = job_state::queued;
  bool dropped = false;  // behind the walk, or of a walk that ended
  int code = 0;
  dir_reading reading;
  struct stat st = {};
  struct timespec read_at = {};
};

struct walk_generation {
  int program_root = -1;  // the drive's descriptor, to tell walks apart
  unique_fd root;         // our own, for the helpers
};

struct read_ahead_state {
  std::mutex lock;
  std::condition_variable helpers_wake;
  std::condition_variable program_wake;
  std::shared_ptr<walk_generation> walk;
  std::map<place, std::shared_ptr<job>> by_place;
  std::unordered_map<std::string, std::shared_ptr<job>> by_rel;
  std::map<place, std::shared_ptr<job>> queued;
  std::map<place, std::shared_ptr<job>> ready;  // read, not yet taken
  std::size_t ready_entries = 0;
  unsigned reading = 0;
  unsigned idle = 0;
  unsigned helpers = 0;  // started
  unsigned takes = 0;    // lists seen in this walk
  bool program_waits = false;
  bool paused = false;
  bool counted = false;
  unsigned wanted = 0;  // helpers the processors allow
};

// Made once and never deleted: the helpers use it until the process ends.
read_ahead_state& ahead = *new read_ahead_state;

unsigned helpers_allowed() {
  cpu_set_t set;
  CPU_ZERO(&set);
  int cpus = sched_getaffinity(0, sizeof set, &set) == 0 ? CPU_COUNT(&set) : 1;
  if (cpus <= 2) return 0;
  return std::min<unsigned>(most_helpers, static_cast<unsigned>(cpus - 1));
}

bool window_full(const read_ahead_state& s) {
  return s.ready_entries >= window_entries || s.ready.size() >= window_dirs;
}

void forget_ready(read_ahead_state& s, job& j) {
  if (j.state != job_state::done) return;
  s.ready_entries -= std::min(s.ready_entries, j.reading.entries.size());
  s.ready.erase(j.at);
}

// Room in the window for reading the directory at `at`: made by queueing
// again the farthest readings, where they lie after it.
bool make_room(read_ahead_state& s, const place& at) {
  while (window_full(s)) {
    auto farthest = std::prev(s.ready.end());
    if (!(at < farthest->first)) return false;
    std::shared_ptr<job> j = farthest->second;
    forget_ready(s, *j);
    j->reading = dir_reading{};
    j->state = job_state::queued;
    s.queued.emplace(j->at, j);
  }
  return true;
}

void drop(read_ahead_state& s, std::shared_ptr<job> j) {
  j->dropped = true;
  forget_ready(s, *j);
  s.queued.erase(j->at);
  s.by_rel.erase(j->rel);
  s.by_place.erase(j->at);
  j->reading = dir_reading{};
}

void end_walk(read_ahead_state& s) {
  for (auto& [at, j] : s.by_place) {
    j->dropped = true;
    j->reading = dir_reading{};
  }
  s.by_place.clear();
  s.by_rel.clear();
  s.queued.clear();
  s.ready.clear();
  s.ready_entries = 0;
  s.walk.reset();
  s.takes = 0;
}

// The jobs for the subdirectories of a directory read at `at`, made
// before the lock is taken.
std::vector<std::shared_ptr<job>> children_of(const place& at,
                                              const std::string& rel,
                                              const dir_reading& reading) {
  std::vector<std::shared_ptr<job>> out;
  for (std::size_t i = 0; i < reading.entries.size(); ++i) {
    const raw_entry& r = reading.entries[i];
    if (r.k != kind::dir) continue;
    auto j = std::make_shared<job>();
    j->at = at;
    j->at.push_back(static_cast<std::uint32_t>(i));
    j->rel = join(rel, reading.name(r));
    out.push_back(std::move(j));
  }
  return out;
}

// Queues those (lock held), but for a directory already known.
void queue_children(read_ahead_state& s,
                    std::vector<std::shared_ptr<job>>& children) {
  unsigned added = 0;
  for (auto& j : children) {
    if (s.by_rel.count(j->rel)) continue;
    s.by_rel.emplace(j->rel, j);
    s.by_place.emplace(j->at, j);
    s.queued.emplace(j->at, j);
    ++added;
  }
  if (added && s.idle && !s.paused) s.helpers_wake.notify_one();
}

// A directory beneath the root, read as the program reads one.
int read_directory(int root, const std::string& rel, dir_reading& out,
                   struct stat& st, struct timespec& read_at) {
  int fd = open_dir_beneath(root, rel, O_RDONLY);
  if (fd < 0) return err_path_not_found;
  unique_fd dir(fd);
  if (fstat(fd, &st) != 0) return err_path_not_found;
  read_at = now();
  if (int code = collect_directory(fd, out)) return code;
  return examine(fd, true, out);
}

bool may_read(read_ahead_state& s) {
  return !s.paused && !s.queued.empty() &&
         make_room(s, s.queued.begin()->first);
}

// A helper: takes the first queued directory while the window has room for
// it, reads it, and queues its subdirectories.
void helper_loop() {
  pthread_setname_np(pthread_self(), "read-ahead");
  read_ahead_state& s = ahead;
  std::unique_lock<std::mutex> hold(s.lock);
  for (;;) {
    while (!may_read(s)) {
      ++s.idle;
      s.helpers_wake.wait(hold);
      --s.idle;
    }
    ++s.reading;
    while (may_read(s)) {
      std::shared_ptr<job> j = s.queued.begin()->second;
      s.queued.erase(s.queued.begin());
      j->state = job_state::reading;
      std::shared_ptr<walk_generation> walk = s.walk;
      hold.unlock();
      dir_reading reading;
      struct stat st = {};
      struct timespec read_at = {};
      int code = 0;
      std::vector<std::shared_ptr<job>> children;
      try {
        code = read_directory(walk->root.get(), j->rel, reading, st, read_at);
        if (code == 0) children = children_of(j->at, j->rel, reading);
      } catch (...) {
        code = err_no_memory;
      }
      hold.lock();
      if (!j->dropped && walk == s.walk) {
        j->code = code;
        j->st = st;
        j->read_at = read_at;
        j->reading = std::move(reading);
        j->state = job_state::done;
        s.ready_entries += j->reading.entries.size();
        s.ready.emplace(j->at, j);
        queue_children(s, children);
      }
      if (s.program_waits) s.program_wake.notify_one();
    }
    --s.reading;
    if (s.reading == 0 && s.paused && s.program_waits)
      s.program_wake.notify_one();
  }
}

void start_helpers(read_ahead_state& s) {
  if (s.helpers >= s.wanted) return;
  // The helpers take no signals: those stay with the program's thread.
  sigset_t all, old;
  sigfillset(&all);
  pthread_sigmask(SIG_SETMASK, &all, &old);
  try {
    for (; s.helpers < s.wanted; ++s.helpers) std::thread(helper_loop).detach();
  } catch (...) {
    // As many helpers as could be had.
    s.wanted = s.helpers;
  }
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
}

// A new walk from the directory the program lists now.
void begin_walk(read_ahead_state& s, int root_fd) {
  end_walk(s);
  int own = fcntl(root_fd, F_DUPFD_CLOEXEC, 0);
  if (own < 0) return;
  s.walk = std::make_shared<walk_generation>();
  s.walk->program_root = root_fd;
  s.walk->root.reset(own);
}

bool same_directory(const struct stat& a, const struct stat& b) {
  return stamp_of(a) == stamp_of(b);
}

}  // namespace

bool read_ahead_take(int root_fd, const std::string& rel, const struct stat& st,
                     dir_reading& out, struct timespec& read_at) {
  read_ahead_state& s = ahead;
  if (!s.counted) {
    s.counted = true;
    s.wanted = helpers_allowed();
  }
  if (s.wanted == 0) return false;
  std::unique_lock<std::mutex> hold(s.lock);
  if (s.paused) {
    s.paused = false;
    if (s.idle && !s.queued.empty()) s.helpers_wake.notify_all();
  }
  auto found = s.walk && s.walk->program_root == root_fd ? s.by_rel.find(rel)
                                                         : s.by_rel.end();
  if (found == s.by_rel.end()) {
    begin_walk(s, root_fd);
    if (!s.walk) return false;
    auto j = std::make_shared<job>();
    j->rel = rel;
    j->state = job_state::taken;
    s.by_rel.emplace(rel, j);
    s.by_place.emplace(j->at, j);
    s.takes = 1;
    return false;
  }
  std::shared_ptr<job> j = found->second;
  if (j->state == job_state::taken) return false;  // listed once more
  if (++s.takes >= 2) start_helpers(s);
  // Every place before this one is behind the walk.
  while (!s.by_place.empty() && s.by_place.begin()->first < j->at)
    drop(s, s.by_place.begin()->second);
  if (j->state == job_state::queued) {
    s.queued.erase(j->at);
    j->state = job_state::taken;
    return false;
  }
  while (j->state == job_state::reading) {
    s.program_waits = true;
    s.program_wake.wait(hold);
    s.program_waits = false;
  }
  if (j->dropped) return false;
  forget_ready(s, *j);
  j->state = job_state::taken;
  bool usable = j->code == 0 && same_directory(j->st, st) &&
                !is_racy(stamp_of(j->st), j->read_at);
  if (usable) {
    out = std::move(j->reading);
    read_at = j->read_at;
  }
  j->reading = dir_reading{};
  // Helpers held back by a full window go on once half of it is taken.
  if (s.idle && !s.queued.empty() && s.ready_entries < window_entries / 2 &&
      s.ready.size() < window_dirs / 2)
    s.helpers_wake.notify_all();
  return usable;
}

void read_ahead_offer(const std::string& rel, const dir_reading& reading) {
  read_ahead_state& s = ahead;
  if (s.wanted == 0) return;
  std::lock_guard<std::mutex> hold(s.lock);
  if (!s.walk) return;
  auto found = s.by_rel.find(rel);
  if (found == s.by_rel.end()) return;
  auto children = children_of(found->second->at, rel, reading);
  queue_children(s, children);
}

void read_ahead_pause() {
  read_ahead_state& s = ahead;
  if (!s.helpers) return;
  std::unique_lock<std::mutex> hold(s.lock);
  s.paused = true;
  while (s.reading) {
    s.program_waits = true;
    s.program_wake.wait(hold);
    s.program_waits = false;
  }
}

void read_ahead_forget(int root_fd) {
  read_ahead_state& s = ahead;
  std::lock_guard<std::mutex> hold(s.lock);
  if (s.walk && s.walk->program_root == root_fd) end_walk(s);
}

}  // namespace dos_layer::host
