// Checkpoints of the event store's write-ahead log, on a thread of their own. The writer's commits never
// checkpoint themselves (a checkpoint syncs the disk, which takes milliseconds): a commit only tells this thread
// how long the log has grown, and the thread copies the log into the database from a connection of its own.
#pragma once

#include <sqlite3.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <thread>

#include "guardian_core/store/sqlite.hpp"
#include "guardian_core/store/store.hpp"

namespace guardian_core {

class WalCheckpointer {
 public:
  // Opens its own connection to the database at `path` (in WAL mode by now) and starts the thread. `commits`,
  // when given, is the mutex that every commit of the watched writer is made under: the log's restart holds
  // it. Throws sqlite::Error when the connection cannot be opened. REQUIRES: `commits` outlives the thread.
  WalCheckpointer(const std::filesystem::path& path, const CheckpointPolicy& policy, StoreMutex* commits = nullptr);
  WalCheckpointer(const WalCheckpointer&) = delete;
  WalCheckpointer& operator=(const WalCheckpointer&) = delete;
  // Stops the thread and closes the connection.
  ~WalCheckpointer();

  // Stops the thread (a checkpoint under way is finished first).
  void stop();

  // Hooks `writer`'s commits to this checkpointer in place of SQLite's own checkpoint after a commit.
  // REQUIRES: this checkpointer outlives every commit on `writer`.
  void watch(sqlite::Connection& writer);

  // Checkpoints run so far.
  std::uint64_t checkpoints();

 private:
  // The writer's commit hook: `frames` is the length of the log after the commit. Waits for a checkpoint only
  // when the log is far past its bound and nothing holds it there.
  static int on_commit(void* self, sqlite3* db, const char* name, int frames);
  void committed(int frames) noexcept;
  void run(std::stop_token stop);

  struct Result {
    int rc = SQLITE_OK;
    int log_frames = 0;     // the log's length
    int copied_frames = 0;  // how much of it is in the database now
    // The log is in the database to its end.
    bool whole() const { return rc == SQLITE_OK && copied_frames == log_frames; }
  };
  // Never waits: a lock that another connection holds fails it at once with SQLITE_BUSY.
  Result checkpoint(int mode);
  // Copies the whole log and lets the next commit write it from its beginning, holding commits off while the
  // last of it is copied; `writer_waits` when a commit waits for it. A reader on the log fails it (SQLITE_BUSY,
  // or SQLITE_OK with the copy short of the log's end) without any wait.
  Result restart_log(bool writer_waits);
  // Whether the restart goes ahead for a commit that waits for it; that commit then waits for its end.
  bool restart_for_waiting_writer();
  // Takes in what a checkpoint came to; `for_writer` when a commit waited for it. REQUIRES: mutex_.
  // `tried_at` is the log's length at the last commit when the try began.
  void note(const Result& result, int tried_at, bool restarting, bool for_writer);
  // Once the log is copied whole: a log file past its idle length is cut back when no commit comes for an
  // interval. `lock` holds mutex_ and is held again on return.
  void cut_idle_log(std::unique_lock<std::mutex>& lock, std::stop_token stop);

  const CheckpointPolicy policy_;
  const std::filesystem::path wal_path_;
  std::int64_t frame_bytes_ = 0;
  int wake_frames_ = 0;
  int bound_frames_ = 0;
  sqlite::Connection connection_;
  StoreMutex* const commits_;

  std::mutex mutex_;
  std::condition_variable_any wake_;
  std::condition_variable_any restarted_;
  std::uint64_t restarts_ = 0;  // checkpoints that copied the whole log and let it start over
  std::uint64_t checkpoints_ = 0;
  int frames_ = 0;       // the log's length at the last commit
  int looked_at_ = 0;    // the log's length when the last checkpoint ran (0 once it started over)
  int copied_ = 0;       // how much of the log the last checkpoint found copied (0 once it started over)
  std::chrono::steady_clock::time_point last_copied_at_ = std::chrono::steady_clock::now();  // when it grew
  bool dirty_ = false;   // commits since the last complete checkpoint
  bool urged_ = false;   // the log grew by wake_frames_ since the last checkpoint
  bool writer_waits_ = false;        // a commit waits for a restart
  bool restart_for_writer_ = false;  // a restart goes ahead because of that, without the commits' mutex
  // The log could not be copied whole and nothing more of it for a while: another connection's snapshot holds
  // it (a reader, often in another process), or checkpoints fail. Nothing a commit does changes that, so commits
  // do not wait for the log, and the next try comes after `retry_in_`, longer each time it is still so.
  bool held_ = false;
  std::chrono::milliseconds retry_in_{0};
  bool warned_long_log_ = false;  // the log passed its bound while held, and that was logged
  int failure_ = SQLITE_OK;       // the failure last logged, until a checkpoint runs again
  std::jthread thread_;  // last: started once everything above exists
};

}  // namespace guardian_core
