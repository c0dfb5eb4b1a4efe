#pragma once

// One queue per catalog file for the write transactions of this process.
// SQLite makes a writer that finds the file locked sleep and look again,
// up to 100 ms at a time, so a handle that commits in a tight loop (a scan)
// can keep another handle of the same process out for the whole busy
// timeout. Here a free gate goes to whoever asks, which keeps a busy writer
// fast, until a waiter has waited a few milliseconds: from then on the turn
// goes to the waiters in the order they asked. Other processes still meet
// SQLite's own lock and busy timeout.

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <list>
#include <memory>
#include <mutex>

namespace korvalin::state::sqlite {

class WriteGate {
 public:
  // The gate of the file with this device and inode, shared by every
  // connection of the process that has it open.
  static std::shared_ptr<WriteGate> For(dev_t device, ino_t inode);

  // Waits for this caller's turn; false when `timeout` passes first (the
  // caller then holds nothing).
  bool Enter(std::chrono::milliseconds timeout);
  // Hands the turn to the longest waiter.
  void Leave();
  // How many callers wait for their turn now.
  size_t Waiting();

 private:
  // How long a waiter may be overtaken by callers that find the gate free.
  static constexpr std::chrono::milliseconds kPatience{2};

  struct Waiter {
    std::chrono::steady_clock::time_point since;
    bool admitted = false;
  };
  // Whether the longest waiter has been overtaken long enough. Under mu_.
  bool Overdue(std::chrono::steady_clock::time_point now) const;

  std::mutex mu_;
  std::condition_variable cv_;
  bool held_ = false;
  std::list<Waiter*> queue_;
};

}  // namespace korvalin::state::sqlite
