#pragma once

// Delete jobs: large deletions that a phone queues and then follows. A job
// is accepted at once (202), reserves every file it deletes or keeps, and
// runs later in the background, one job at a time in acceptance order, by
// replaying the bulk and duplicate-copy deletions in-process, so every check
// those make applies to queued work too. Jobs live in memory only.

#include <condition_variable>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "internal/base/clock.h"
#include "internal/httpx/httpx.h"
#include "internal/serve/admin_facts.h"

namespace korvalin::serve {

class Deletions;
class ServerImpl;

// The job table of one server and the worker that executes its jobs.
// Thread-safe. Close waits for every accepted job; the table must be closed
// before the catalog is.
class DeleteJobs {
 public:
  DeleteJobs(ServerImpl& server, Deletions& deletions, base::Clock& clock);
  ~DeleteJobs();
  DeleteJobs(const DeleteJobs&) = delete;
  DeleteJobs& operator=(const DeleteJobs&) = delete;

  // /v1/delete-jobs and everything below it.
  void Handle(httpx::ResponseWriter& w, httpx::Request& r);
  // Every job of every scope, unfinished first, then newer first.
  std::vector<AdminDeleteJob> AdminList();
  // Refuses new jobs and waits until every accepted one has run to its end.
  void Close();

 private:
  struct Job;
  class Control;

  void HandleCreate(httpx::ResponseWriter& w, httpx::Request& r);
  void HandleCancel(httpx::ResponseWriter& w, httpx::Request& r);
  void HandleRead(httpx::ResponseWriter& w, httpx::Request& r);
  void HandleList(httpx::ResponseWriter& w, httpx::Request& r);
  std::string ScopeIdentity(const httpx::Request& r) const;
  // The summaries of the jobs `keep` accepts, sorted; under mu_.
  template <typename Keep>
  std::vector<AdminDeleteJob> SummariesLocked(Keep&& keep) const;

  void Work();
  void Execute(const std::shared_ptr<Job>& job);
  // Replays one deletion endpoint for the job and adds its outcome.
  void Replay(const std::shared_ptr<Job>& job, std::string_view path, std::string body,
              const std::vector<std::string>& targets,
              void (Deletions::*handler)(httpx::ResponseWriter&, httpx::Request&));

  ServerImpl& server_;
  Deletions& deletions_;
  base::Clock& clock_;

  // The job lock: after the deletion lock, before the reservations' own.
  mutable std::mutex mu_;
  std::map<std::string, std::shared_ptr<Job>> jobs_;  // guarded by mu_; by scope ":" id
  std::deque<std::shared_ptr<Job>> queue_;            // guarded by mu_; acceptance order
  int unfinished_ = 0;                                // guarded by mu_
  bool closing_ = false;                              // guarded by mu_
  std::condition_variable wake_;
  std::thread worker_;  // started with the first job; joined by Close
};

}  // namespace korvalin::serve
