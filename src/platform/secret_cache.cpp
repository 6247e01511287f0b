/*
 * Answers lookups from a map of entry states and leaves the blocking store calls to one worker
 * thread. A lookup or a write changes the map at once and queues a job; the worker runs the jobs
 * in queue order, posts an answer for each and calls wake_. poll() then folds the answers back
 * into the map, so an entry stays Pending until poll() runs. The map needs no lock because the
 * worker never touches it; the queue, the answers, the running count and the stop flag are shared
 * under mutex_.
 */
#include "platform/secret_cache.h"

#include "util/thread_name.h"

namespace qdb::app {

SecretCache::SecretCache(std::shared_ptr<SecretStore> store, std::function<void()> wake)
    : store_(std::move(store)), wake_(std::move(wake)) {
  // Started in the body, when the members that run() uses are already built.
  thread_ = std::jthread([this] { run(); });
}

SecretCache::~SecretCache() {
  {
    std::lock_guard lock(mutex_);
    // Set under the lock, so the worker cannot test the flag, miss the notification and then sleep
    // for good.
    stop_ = true;
  }
  work_.notify_all();
  if (thread_.joinable()) thread_.join();
}

SecretCache::Lookup SecretCache::get(const std::string& entry) { return lookup(entry, Op::Get); }

SecretCache::Lookup SecretCache::read_password(const std::string& entry) { return lookup(entry, Op::ReadPassword); }

SecretCache::Lookup SecretCache::lookup(const std::string& name, Op read_op) {
  using K = Lookup::Kind;
  Entry& e = entries_[name];
  switch (e.state) {
    case State::Found: return {K::Found, e.text};
    case State::Missing:
      // Missing settles a plain get, but read_password falls through and queues a job that creates
      // the password.
      if (read_op == Op::Get) return {K::Missing, {}};
      break;  // read_password creates it
    // Hands the failure text out once. This call starts no read; the next lookup finds Unknown and
    // queues one.
    case State::Failed: {
      Lookup out{K::Failed, std::move(e.text)};
      e.state = State::Unknown;
      e.text.clear();
      return out;
    }
    // A read is already on its way, so asking in every frame adds no further jobs.
    case State::Pending: return {K::Pending, {}};
    case State::Unknown: break;
  }
  e.state = State::Pending;
  enqueue(Job{read_op, name, {}, {}, e.generation, nullptr});
  return {K::Pending, {}};
}

void SecretCache::set(const std::string& name, std::string password, std::string failure_prefix) {
  Entry& e = entries_[name];
  e.state = State::Found;
  e.text = password;
  // Makes reads queued earlier stale: a read queued at generation 0 no longer matches once this
  // write has made it 1, so its old value cannot replace the new password.
  ++e.generation;
  enqueue(Job{Op::Set, name, std::move(password), std::move(failure_prefix), e.generation, nullptr});
}

void SecretCache::delete_(const std::string& name) {
  Entry& e = entries_[name];
  e.state = State::Missing;
  e.text.clear();
  ++e.generation;
  enqueue(Job{Op::Delete, name, {}, "Could not remove the password from the keyring: ", e.generation, nullptr});
}

void SecretCache::run_task(const std::vector<std::string>& touched, std::function<void(SecretStore&)> task) {
  for (const auto& name : touched) {
    Entry& e = entries_[name];
    e.state = State::Unknown;
    e.text.clear();
    ++e.generation;  // reads queued before the task are stale
  }
  // The empty name and generation 0 are never looked at, because poll() skips Task answers.
  enqueue(Job{Op::Task, {}, {}, {}, 0, std::move(task)});
}

std::vector<std::string> SecretCache::poll() {
  std::vector<Answer> answers;
  {
    std::lock_guard lock(mutex_);
    answers.swap(answers_);
  }
  std::vector<std::string> failures;
  for (auto& a : answers) {
    // Skipped before the map is indexed, which would otherwise create an entry with an empty name.
    if (a.job.op == Op::Task) continue;
    Entry& e = entries_[a.job.entry];
    const bool current = a.job.generation == e.generation;
    switch (a.job.op) {
      case Op::Get:
      case Op::ReadPassword:
        // A write issued after this read was queued decides the entry.
        if (!current) break;
        if (!a.result) {
          e.state = State::Failed;
          e.text = std::move(a.result.error());
        } else if (*a.result) {
          e.state = State::Found;
          e.text = std::move(**a.result);
        } else {
          e.state = State::Missing;
          e.text.clear();
        }
        break;
      case Op::Task: break;
      case Op::Set:
      case Op::Delete:
        if (a.result) break;
        // Reported even when a later write has replaced this one; only the reset below depends on
        // the generation.
        failures.push_back(a.job.failure_log + a.result.error());
        // What the store holds is unknown now: read it again when asked.
        if (current) {
          e.state = State::Unknown;
          e.text.clear();
        }
        break;
    }
  }
  return failures;
}

bool SecretCache::idle() const {
  std::lock_guard lock(mutex_);
  // A job taken off the queue still counts through running_ until its answer is posted.
  return queue_.empty() && running_ == 0;
}

void SecretCache::enqueue(Job job) {
  {
    std::lock_guard lock(mutex_);
    queue_.push_back(std::move(job));
  }
  work_.notify_one();
}

void SecretCache::run() {
  name_this_thread("qdbcorvane-keyring");
  for (;;) {
    Job job;
    {
      std::unique_lock lock(mutex_);
      work_.wait(lock, [&] { return stop_ || !queue_.empty(); });
      // On shutdown the reads left are dropped (nobody will look), but the
      // writes are carried out: a password the user saved must reach the
      // store.
      if (stop_) {
        std::erase_if(queue_, [](const Job& j) { return j.op == Op::Get || j.op == Op::ReadPassword; });
        if (queue_.empty()) return;
      }
      job = std::move(queue_.front());
      queue_.pop_front();
      ++running_;
    }
    // Starts as success without a value, which is what a Set, Delete or Task that succeeds leaves.
    Fallible<std::optional<std::string>> result = std::optional<std::string>{};
    switch (job.op) {
      case Op::Get: result = store_->get(job.entry); break;
      case Op::ReadPassword: {
        auto pw = app::read_password(*store_, job.entry);
        if (pw) {
          result = std::optional<std::string>(std::move(*pw));
        } else {
          result = std::unexpected(std::move(pw.error()));
        }
        break;
      }
      case Op::Set:
        if (auto ok = store_->set(job.entry, job.password); !ok) result = std::unexpected(std::move(ok.error()));
        break;
      case Op::Delete:
        if (auto ok = store_->delete_(job.entry); !ok) result = std::unexpected(std::move(ok.error()));
        break;
      case Op::Task: job.task(*store_); break;
    }
    // poll() needs neither the task nor the password; the task's captures are destroyed here, on
    // this thread and outside the lock.
    job.task = nullptr;
    job.password.clear();
    {
      std::lock_guard lock(mutex_);
      answers_.push_back(Answer{std::move(job), std::move(result)});
      --running_;
    }
    // Called after the answer is posted and the lock released, so a poll() it brings about finds
    // the answer.
    if (wake_) wake_();
  }
}

}  // namespace qdb::app
