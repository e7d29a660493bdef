#include "store/checkpointer.hpp"

#include <pthread.h>

#include <algorithm>

#include "guardian_core/util/error.hpp"
#include "guardian_core/util/log.hpp"

namespace guardian_core {
namespace {

constexpr std::string_view kCheckpointerTarget = "guardian_core::store";
// A restarting checkpoint waits this long for the writer and the readers before it settles for what it could
// copy; the writer waits for it meanwhile (its busy timeout is longer).
constexpr int kCheckpointBusyMs = 1000;
// Each log frame is one page and its header.
constexpr std::int64_t kFrameHeaderBytes = 24;
// A log this many times its bound means commits come faster than the thread can copy them: a commit then waits
// (at most this long) for the log to start over, so that it cannot grow without limit.
constexpr int kHardBoundFactor = 4;
constexpr auto kHeldCommitLimit = std::chrono::seconds(1);

std::int64_t page_size(sqlite::Connection& connection) {
  auto statement = connection.prepare("PRAGMA page_size");
  return statement.step() ? statement.integer(0) : 4096;
}

}  // namespace

WalCheckpointer::WalCheckpointer(const std::filesystem::path& path, const CheckpointPolicy& policy)
    : policy_(policy),
      wal_path_(path.string() + "-wal"),
      connection_(sqlite::Connection::open(path, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX | SQLITE_OPEN_NOFOLLOW)) {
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

WalCheckpointer::~WalCheckpointer() {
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
  const std::uint64_t seen = restarts_;
  restarted_.wait_for(lock, kHeldCommitLimit, [&] { return restarts_ != seen; });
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
    // Past the bound the log restarts from its beginning: that waits for the readers of its end, and holds new
    // commits off meanwhile. A passive checkpoint, which waits for nobody, copies the log first, so the restart
    // holds them off only while it copies and syncs what came since. Below the bound that first checkpoint is
    // the only one.
    const bool restart = frames_ >= bound_frames_;
    dirty_ = false;
    urged_ = false;
    lock.unlock();
    Result result = checkpoint(SQLITE_CHECKPOINT_PASSIVE);
    if (restart && (result.rc == SQLITE_OK || result.rc == SQLITE_BUSY)) {
      result = checkpoint(SQLITE_CHECKPOINT_RESTART);
    }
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
