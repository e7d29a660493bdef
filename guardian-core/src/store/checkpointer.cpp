#include "store/checkpointer.hpp"

#include <pthread.h>

#include <algorithm>
#include <cstring>
#include <string>

#include <fmt/format.h>

#include "guardian_core/util/error.hpp"
#include "guardian_core/util/log.hpp"

namespace guardian_core {
namespace {

constexpr std::string_view kCheckpointerTarget = "guardian_core::store";
// Each log frame is one page and its header.
constexpr std::int64_t kFrameHeaderBytes = 24;
// A log this many times its bound means commits come faster than the thread can copy them: a commit then waits
// for the log to start over, so that it cannot grow without limit; at most the policy's commit_wait_limit, unless
// a restart begun for it is under way, which it waits out (that restart never waits for a reader). While
// something holds the log, commits do not wait: nothing would come of it.
constexpr int kHardBoundFactor = 4;
// While the log is held, each try that finds it still so waits twice as long for the next one that commits do
// not urge, up to this many intervals.
constexpr int kHeldRetryIntervals = 4;
// A restart that meets a lock is tried again at once this many times (no sleep between, so a few microseconds
// in all): a lock taken and given back within a step of another connection is passed that way, and a reader
// that holds its snapshot costs no more.
constexpr int kRestartRetries = 3;

std::int64_t page_size(sqlite::Connection& connection) {
  auto statement = connection.prepare("PRAGMA page_size");
  return statement.step() ? statement.integer(0) : 4096;
}

}  // namespace

WalCheckpointer::WalCheckpointer(const std::filesystem::path& path, const CheckpointPolicy& policy,
                                 StoreMutex* commits)
    : policy_(policy),
      wal_path_(path.string() + "-wal"),
      connection_(sqlite::Connection::open(path, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX | SQLITE_OPEN_NOFOLLOW)),
      commits_(commits) {
  // A connection takes up the log only once it has read the database: until then a checkpoint on it finds no
  // log to copy.
  connection_.execute_batch("PRAGMA journal_mode;");
  // No busy timeout: a checkpoint that meets another connection's lock (a reader's snapshot, above all one held
  // by another program for as long as it likes) fails at once and is tried again later, instead of waiting for
  // it with commits held off.
  ::sqlite3_busy_timeout(connection_.handle(), 0);
  frame_bytes_ = page_size(connection_) + kFrameHeaderBytes;
  wake_frames_ = std::max(1, policy_.wake_frames);
  bound_frames_ = static_cast<int>(std::clamp<std::int64_t>(policy_.wal_bound_bytes / frame_bytes_, 1, 1 << 30));
  thread_ = std::jthread([this](std::stop_token stop) {
    ::pthread_setname_np(::pthread_self(), "wal-checkpoint");  // at most 15 characters
    run(stop);
  });
}

WalCheckpointer::~WalCheckpointer() { stop(); }

void WalCheckpointer::stop() {
  thread_.request_stop();
  if (thread_.joinable()) thread_.join();
}

void WalCheckpointer::watch(sqlite::Connection& writer) { ::sqlite3_wal_hook(writer.handle(), &on_commit, this); }

std::uint64_t WalCheckpointer::checkpoints() {
  std::lock_guard lock(mutex_);
  return checkpoints_;
}

int WalCheckpointer::on_commit(void* self, sqlite3*, const char*, int frames) {
  static_cast<WalCheckpointer*>(self)->committed(frames);
  return SQLITE_OK;
}

void WalCheckpointer::committed(int frames) noexcept {
  std::unique_lock lock(mutex_);
  frames_ = frames;
  // Woken only when there is news for it: the first commit after a checkpoint, and the log growing by the
  // early-wake length since the last checkpoint; the other commits cost no system call. What it grew by, not its
  // length: a log that cannot start over (checkpoints under way while the commits come, a reader on it) would
  // otherwise be checkpointed after every commit, two syncs each, and the commits would wait on the disk.
  if (frames < looked_at_) looked_at_ = copied_ = 0;  // the log started over
  bool notify = false;
  if (!dirty_) notify = dirty_ = true;
  if (!urged_ && frames - looked_at_ >= wake_frames_) notify = urged_ = true;
  if (notify) wake_.notify_one();
  if (held_ || frames / kHardBoundFactor < bound_frames_) return;
  // The writer waits here with the commits' mutex held: no other commit can come, and a restart goes ahead
  // without taking the mutex. One that began on that understanding is waited for to its end.
  const std::uint64_t seen = restarts_;
  writer_waits_ = true;
  urged_ = true;
  wake_.notify_one();
  restarted_.wait_for(lock, policy_.commit_wait_limit, [&] { return restarts_ != seen || held_; });
  restarted_.wait(lock, [&] { return !restart_for_writer_; });
  writer_waits_ = false;
}

WalCheckpointer::Result WalCheckpointer::checkpoint(int mode) {
  Result result;
  result.rc = ::sqlite3_wal_checkpoint_v2(connection_.handle(), nullptr, mode, &result.log_frames,
                                          &result.copied_frames);
  return result;
}

void WalCheckpointer::run(std::stop_token stop) {
  std::unique_lock lock(mutex_);
  while (!stop.stop_requested()) {
    if (!wake_.wait(lock, stop, [&] { return dirty_; })) break;
    // Commits gather for one interval, unless the log grows long first. While the log is held, the interval
    // grows: commits do not free it.
    wake_.wait_for(lock, stop, held_ ? retry_in_ : policy_.interval, [&] { return urged_; });
    if (stop.stop_requested()) break;
    // Past the bound the log starts over from its beginning (restart_log). Below it a passive checkpoint,
    // which waits for nobody, is all.
    const bool restart = frames_ >= bound_frames_ || writer_waits_;
    const bool writer_waits = writer_waits_;  // then it restarts at once
    const int tried_at = frames_;
    dirty_ = false;
    urged_ = false;
    lock.unlock();
    Result result = writer_waits ? Result{} : checkpoint(SQLITE_CHECKPOINT_PASSIVE);
    if (restart && result.whole()) {
      result = restart_log(writer_waits);
    }
    lock.lock();
    note(result, tried_at, restart, writer_waits);
    // A commit that came during the try judged the log's growth from the look before it; from the look just
    // taken the log may not have grown by the early-wake length, and another try at once would find nothing new.
    if (urged_ && !writer_waits_ && frames_ >= looked_at_ && frames_ - looked_at_ < wake_frames_) urged_ = false;
    ++checkpoints_;
    restarted_.notify_all();
    if (!held_ && result.whole()) cut_idle_log(lock, stop);
  }
}

void WalCheckpointer::note(const Result& result, int tried_at, bool restarting, bool for_writer) {
  const bool whole = result.whole();
  const bool failed = result.rc != SQLITE_OK && result.rc != SQLITE_BUSY;
  if (!failed && result.log_frames >= 0) looked_at_ = result.log_frames;
  const bool copied_more = !failed && result.copied_frames > copied_;
  if (failure_ != SQLITE_OK && (whole || copied_more)) {
    LOG_INFO(kCheckpointerTarget, "WAL checkpoints run again");
    failure_ = SQLITE_OK;
  }
  if (whole) {
    last_copied_at_ = std::chrono::steady_clock::now();
    if (restarting) {
      looked_at_ = 0;
      ++restarts_;
    }
    copied_ = restarting ? 0 : result.copied_frames;
    if (warned_long_log_) {
      LOG_INFO(kCheckpointerTarget, "WAL copied into the database again");
      warned_long_log_ = false;
    }
    held_ = false;
    return;
  }
  // What could not be copied yet (a reader on it, the writer busy) is tried again when the log has grown or
  // after an interval; once a try copies nothing more, the interval grows for as long as that lasts.
  dirty_ = true;
  if (!failed && result.log_frames < 0) {
    // Not run: another connection was checkpointing, or a commit was writing the log's index. The log is looked
    // at again once it has grown by the early-wake length since, or after an interval; the commits that come
    // meanwhile would otherwise each wake the thread for another try.
    looked_at_ = std::max(looked_at_, tried_at);
    return;
  }
  if (!failed) copied_ = result.copied_frames;
  const auto now = std::chrono::steady_clock::now();
  if (copied_more) last_copied_at_ = now;
  // Held by another connection's snapshot: this process's writer and readers hold one for a statement, never for
  // an interval, and while a commit waits for the log the writer holds none.
  const bool pinned = !copied_more && (for_writer || now - last_copied_at_ >= policy_.interval);
  if (failed || pinned) {
    retry_in_ = held_ ? std::min(retry_in_ * 2, policy_.interval * kHeldRetryIntervals) : policy_.interval;
    held_ = true;
  } else {
    held_ = false;
  }
  if (failed) {
    // Logged as a warning once for each cause: the log grows until checkpoints run again.
    if (result.rc != failure_) {
      std::string cause = ::sqlite3_errstr(result.rc);
      if (const int os_error = ::sqlite3_system_errno(connection_.handle()); os_error != 0) {
        cause += fmt::format(" ({})", std::strerror(os_error));
      }
      LOG_WARN(kCheckpointerTarget, "WAL checkpoint failed; the log grows until it can be copied", {"error", cause},
               {"wal_bytes", static_cast<std::int64_t>(frames_) * frame_bytes_});
      failure_ = result.rc;
    } else {
      LOG_DEBUG(kCheckpointerTarget, "WAL checkpoint failed", {"error", ::sqlite3_errstr(result.rc)});
    }
    return;
  }
  const std::int64_t log_bytes = static_cast<std::int64_t>(std::max(frames_, result.log_frames)) * frame_bytes_;
  if (held_ && !warned_long_log_ && log_bytes > policy_.wal_bound_bytes) {
    LOG_WARN(kCheckpointerTarget, "WAL past its bound: a reader's snapshot keeps it from starting over",
             {"wal_bytes", log_bytes}, {"bound_bytes", policy_.wal_bound_bytes});
    warned_long_log_ = true;
  }
}

bool WalCheckpointer::restart_for_waiting_writer() {
  std::lock_guard lock(mutex_);
  restart_for_writer_ = writer_waits_;
  return restart_for_writer_;
}

WalCheckpointer::Result WalCheckpointer::restart_log(bool writer_waits) {
  // The restart copies and syncs what the log holds past the copy before it while commits wait. A second
  // passive copy leaves less of that: only what came while the first one synced. It also finds a reader that
  // came meanwhile, and the restart is then not tried.
  if (!writer_waits) {
    const Result result = checkpoint(SQLITE_CHECKPOINT_PASSIVE);
    if (!result.whole()) return result;
  }
  // Commits wait for their mutex, which lets them go the moment the restart is done; they would otherwise meet
  // SQLite's lock and sleep in steps of milliseconds. A writer waiting for the restart inside its commit holds
  // the mutex and keeps the others off by that. The mutex is held for the copy alone: a reader that keeps the
  // log from starting over fails the restart at once.
  const bool held = commits_ != nullptr && commits_->lock_first([this] { return restart_for_waiting_writer(); });
  Result result = checkpoint(SQLITE_CHECKPOINT_RESTART);
  for (int again = 0; again < kRestartRetries && result.rc == SQLITE_BUSY; ++again) {
    std::this_thread::yield();
    result = checkpoint(SQLITE_CHECKPOINT_RESTART);
  }
  if (held) {
    commits_->unlock();
  } else if (commits_ != nullptr) {
    std::lock_guard lock(mutex_);
    restart_for_writer_ = false;
    restarted_.notify_all();
  }
  return result;
}

void WalCheckpointer::cut_idle_log(std::unique_lock<std::mutex>& lock, std::stop_token stop) {
  std::error_code ec;
  const auto length = std::filesystem::file_size(wal_path_, ec);
  if (ec || static_cast<std::int64_t>(length) <= policy_.idle_log_bytes) return;
  // Any commit within the interval calls the cut off.
  if (wake_.wait_for(lock, stop, policy_.interval, [&] { return dirty_; }) || stop.stop_requested()) return;
  lock.unlock();
  // The cut holds commits off while it runs, so it neither waits for a reader nor lets a commit that comes
  // meanwhile wait long: with no wait allowed, a log still in use is left for the next pause.
  const Result result = checkpoint(SQLITE_CHECKPOINT_TRUNCATE);
  lock.lock();
  if (result.rc == SQLITE_OK) looked_at_ = copied_ = 0;
}

}  // namespace guardian_core
