#include "store/checkpointer.hpp"

#include <pthread.h>

#include <algorithm>

#include "guardian_core/util/error.hpp"
#include "guardian_core/util/log.hpp"

namespace guardian_core {
namespace {

constexpr std::string_view kCheckpointerTarget = "guardian_core::store";
// A restarting checkpoint waits this long for the readers of the log's end before it settles for what it could
// copy; commits wait for it meanwhile.
constexpr int kCheckpointBusyMs = 1000;
// Each log frame is one page and its header.
constexpr std::int64_t kFrameHeaderBytes = 24;
// A log this many times its bound means commits come faster than the thread can copy them: a commit then waits
// for the log to start over, so that it cannot grow without limit; at most this long, unless a restart begun
// for it is under way, which it waits out (that restart's own wait for readers is bounded).
constexpr int kHardBoundFactor = 4;
constexpr auto kHeldCommitLimit = std::chrono::seconds(1);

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
  ::sqlite3_busy_timeout(connection_.handle(), kCheckpointBusyMs);
  const std::int64_t frame_bytes = page_size(connection_) + kFrameHeaderBytes;
  wake_frames_ = std::max(1, policy_.wake_frames);
  bound_frames_ = static_cast<int>(std::clamp<std::int64_t>(policy_.wal_bound_bytes / frame_bytes, 1, 1 << 30));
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
  if (frames < looked_at_) looked_at_ = 0;  // the log started over
  bool notify = false;
  if (!dirty_) notify = dirty_ = true;
  if (!urged_ && frames - looked_at_ >= wake_frames_) notify = urged_ = true;
  if (notify) wake_.notify_one();
  if (frames / kHardBoundFactor < bound_frames_) return;
  // The writer waits here with the commits' mutex held: no other commit can come, and a restart goes ahead
  // without taking the mutex. One that began on that understanding is waited for to its end.
  const std::uint64_t seen = restarts_;
  writer_waits_ = true;
  urged_ = true;
  wake_.notify_one();
  restarted_.wait_for(lock, kHeldCommitLimit, [&] { return restarts_ != seen; });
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
    // Commits gather for one interval, unless the log grows long first.
    if (!wake_.wait_for(lock, stop, policy_.interval, [&] { return urged_; }) && stop.stop_requested()) break;
    // Past the bound the log starts over from its beginning (restart_log). Below it a passive checkpoint,
    // which waits for nobody, is all.
    const bool restart = frames_ >= bound_frames_;
    const bool writer_waits = writer_waits_;  // then it restarts at once
    dirty_ = false;
    urged_ = false;
    lock.unlock();
    Result result = writer_waits ? Result{} : checkpoint(SQLITE_CHECKPOINT_PASSIVE);
    if (restart && (result.rc == SQLITE_OK || result.rc == SQLITE_BUSY)) result = restart_log();
    lock.lock();
    ++checkpoints_;
    if (result.rc == SQLITE_OK || result.rc == SQLITE_BUSY) looked_at_ = std::max(result.log_frames, 0);
    const bool whole = result.rc == SQLITE_OK && result.copied_frames == result.log_frames;
    if (restart && whole) {
      ++restarts_;
      restarted_.notify_all();
    }
    // What could not be copied yet (a reader still on it, the writer busy) is tried again after the next
    // interval.
    if (!whole) {
      dirty_ = true;
      if (result.rc != SQLITE_OK && result.rc != SQLITE_BUSY) {
        LOG_DEBUG(kCheckpointerTarget, "WAL checkpoint failed", {"error", ::sqlite3_errstr(result.rc)});
      }
      continue;
    }
    cut_idle_log(lock, stop);
  }
}

bool WalCheckpointer::writer_waits() {
  std::lock_guard lock(mutex_);
  return writer_waits_;
}

bool WalCheckpointer::restart_for_waiting_writer() {
  std::lock_guard lock(mutex_);
  restart_for_writer_ = writer_waits_;
  return restart_for_writer_;
}

WalCheckpointer::Result WalCheckpointer::restart_log() {
  // The restart waits for the readers of the log's end and for commits to stop, and copies and syncs what the
  // log holds past the copy before it while commits wait. A second passive copy leaves less of that: only what
  // came while the first one synced.
  if (!writer_waits()) {
    const Result result = checkpoint(SQLITE_CHECKPOINT_PASSIVE);
    if (result.rc != SQLITE_OK && result.rc != SQLITE_BUSY) return result;
  }
  // Commits wait for their mutex, which lets them go the moment the restart is done; they would otherwise meet
  // SQLite's lock and sleep in steps of milliseconds. A writer waiting for the restart inside its commit holds
  // the mutex and keeps the others off by that.
  const bool held = commits_ != nullptr && commits_->lock_first([this] { return restart_for_waiting_writer(); });
  const Result result = checkpoint(SQLITE_CHECKPOINT_RESTART);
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
  ::sqlite3_busy_timeout(connection_.handle(), 0);
  const Result result = checkpoint(SQLITE_CHECKPOINT_TRUNCATE);
  ::sqlite3_busy_timeout(connection_.handle(), kCheckpointBusyMs);
  lock.lock();
  if (result.rc == SQLITE_OK) looked_at_ = 0;
}

}  // namespace guardian_core
