// kavo mcp on real streams: a thread for each tool call, one timer thread for the progress of
// them all, and stop signals that wait for the line being written.
#include "mcp.h"

#include <pthread.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <list>
#include <memory>
#include <new>
#include <optional>
#include <string_view>
#include <utility>

#include "line_reader.h"
#include "mcp_session.h"
#include "platform.h"
#include "stop_safe_output.h"
#include "text.h"
#include "thread_safety.h"

namespace kavo::mcp {
namespace {

// Writes to the descriptor the stop signals guard.
class FdSink final : public LineSink {
 public:
  explicit FdSink(StopSafeOutput& out) : out_(out) {}
  // The fd has no userspace buffer, so a whole write is the flush.
  void write(std::string_view lines) override { out_.write(lines); }

 private:
  StopSafeOutput& out_;
};

// A tool call's thread. Most of its time is spent waiting for the app; its deepest work is
// reading or writing a value at the nesting limit, which needs well under a tenth of this stack
// in an optimised build and about two thirds of it under AddressSanitizer. Stacks this size (the
// default for any secondary thread on macOS, against 8 MiB on Linux) are cheaper to make and
// are kept for reuse by the C library: a burst of a thousand calls costs about 15 % less CPU.
constexpr std::size_t kThreadStackSize = std::size_t{512} * 1024;

// False when the system refuses another thread.
bool start_thread(pthread_t& thread, void* (*run)(void*), void* arg) {
  pthread_attr_t attr;
  if (pthread_attr_init(&attr) != 0) return false;
  static_cast<void>(pthread_attr_setstacksize(&attr, kThreadStackSize));
  const int created = pthread_create(&thread, &attr, run, arg);
  pthread_attr_destroy(&attr);
  return created == 0;
}

struct Worker {
  Worker(std::atomic<std::size_t>& ended_count, std::atomic<std::size_t>& running_count,
         platform::WakePipe& last_end)
      : ended(ended_count), running(running_count), last_ended(last_end) {}
  std::shared_ptr<ToolCall> call;
  std::atomic<std::size_t>& ended;    // the runner's count of calls that ended since its last walk
  std::atomic<std::size_t>& running;  // the runner's count of calls not yet ended
  platform::WakePipe& last_ended;     // the runner's wake for the end of its last running call
  std::atomic<bool> finished{false};
  pthread_t thread{};
};

void* run_worker(void* arg) {
  auto& worker = *static_cast<Worker*>(arg);
  run_tool_call(*worker.call);
  worker.finished.store(true, std::memory_order_release);
  worker.ended.fetch_add(1, std::memory_order_release);
  if (worker.running.fetch_sub(1, std::memory_order_acq_rel) == 1) worker.last_ended.wake();
  return nullptr;
}

// Wakes the session when progress falls due. One thread serves every call, started with the first
// call that asks for progress; it sleeps while none does.
class Ticker {
 public:
  Ticker() = default;
  Ticker(const Ticker&) = delete;
  Ticker& operator=(const Ticker&) = delete;
  ~Ticker() { stop(); }

  // Before the first wake_at: the thread reads it without a lock.
  void serve(Session& session) { session_ = &session; }

  void wake_at(Clock::time_point when) EXCLUDES(mu_) {
    MutexLock lock(mu_);
    if (due_ && *due_ <= when) return;
    due_ = when;
    // Without a thread there is no progress, and the calls still run.
    if (!started_) started_ = start_thread(thread_, run, this);
    cv_.notify_one();
  }

  void stop() EXCLUDES(mu_) {
    bool started = false;
    pthread_t thread{};
    {
      MutexLock lock(mu_);
      stopping_ = true;
      cv_.notify_one();
      started = std::exchange(started_, false);
      thread = thread_;
    }
    if (started) pthread_join(thread, nullptr);
  }

 private:
  static void* run(void* arg) {
    static_cast<Ticker*>(arg)->loop();
    return nullptr;
  }

  void loop() EXCLUDES(mu_) {
    MutexLock lock(mu_);
    while (!stopping_) {
      if (!due_) {
        lock.wait(cv_);
        continue;
      }
      if (Clock::now() < *due_) {
        lock.wait_until(cv_, *due_);
        continue;
      }
      due_.reset();
      lock.unlock();
      std::optional<Clock::time_point> next;
      try {
        next = session_->tick(Clock::now());
      } catch (const std::bad_alloc&) {
        // Progress is worth less than the calls it tells of: try again in a moment.
        next = Clock::now() + std::chrono::seconds(1);
      }
      lock.lock();
      if (next && (!due_ || *next < *due_)) due_ = next;
    }
  }

  Session* session_ = nullptr;
  Mutex mu_;
  std::condition_variable cv_;
  std::optional<Clock::time_point> due_ GUARDED_BY(mu_);
  bool stopping_ GUARDED_BY(mu_) = false;
  bool started_ GUARDED_BY(mu_) = false;
  pthread_t thread_ GUARDED_BY(mu_){};
};

class ThreadRunner final : public CallRunner {
 public:
  ThreadRunner() = default;
  ThreadRunner(const ThreadRunner&) = delete;
  ThreadRunner& operator=(const ThreadRunner&) = delete;

  bool start(const std::shared_ptr<ToolCall>& call) override {
    owner_.check();
    join_ended();
    Worker& worker = workers_.emplace_back(ended_, running_, last_ended_);
    worker.call = call;
    running_.fetch_add(1, std::memory_order_relaxed);
    if (start_thread(worker.thread, run_worker, &worker)) return true;
    running_.fetch_sub(1, std::memory_order_relaxed);
    workers_.pop_back();
    return false;
  }
  Clock::time_point now() override { return Clock::now(); }
  void wake_at(Clock::time_point when) override { ticker_.wake_at(when); }

  Ticker& ticker() { return ticker_; }

  // Whether no call runs now. Any thread.
  bool idle() const { return running_.load(std::memory_order_acquire) == 0; }

  // Waits for input on fd or for the last running call to end: true for input.
  bool wait_for_input(int fd) { return last_ended_.wait_for_input(fd); }

  // Joins the threads of the calls that ended since the last look. Only when some ended: during
  // a burst of slow calls nothing ends, and walking the whole list for every new call would cost
  // time quadratic in the burst.
  void join_ended() {
    owner_.check();
    if (ended_.exchange(0, std::memory_order_acquire) == 0) return;
    std::erase_if(workers_, [](const Worker& worker) {
      if (!worker.finished.load(std::memory_order_acquire)) return false;
      pthread_join(worker.thread, nullptr);  // its last step is done, so this returns at once
      return true;
    });
  }

  // Leaves the calls still running to themselves: their threads are detached (those that ended
  // are joined), for a process that ends without waiting for them.
  void let_go() {
    owner_.check();
    for (const Worker& worker : workers_) {
      if (worker.finished.load(std::memory_order_acquire)) {
        pthread_join(worker.thread, nullptr);
      } else {
        pthread_detach(worker.thread);
      }
    }
  }

  // Waits for every running call; their answers are still written, their progress too.
  void drain() {
    owner_.check();
    for (const Worker& worker : workers_) pthread_join(worker.thread, nullptr);
    workers_.clear();
  }

 private:
  // The thread that reads the input, which starts the calls and waits for them.
  OwnerThread owner_;
  // Calls not yet seen to end, in the order they started.
  std::list<Worker> workers_ GUARDED_BY(owner_);
  // Calls that ended since workers_ was last walked.
  std::atomic<std::size_t> ended_{0};
  // Calls started and not yet ended.
  std::atomic<std::size_t> running_{0};
  platform::WakePipe last_ended_;
  Ticker ticker_;
};

// How long kavo waits with nothing to read and no call running before it hands memory back.
constexpr int kQuietMilliseconds = 250;

// Waits for a quiet moment, kQuietMilliseconds with nothing to read and no call running: false
// when input comes first.
bool wait_for_quiet(int in_fd, const ThreadRunner& runner) {
  for (;;) {
    if (platform::input_within(in_fd, kQuietMilliseconds)) return false;
    if (runner.idle()) return true;
  }
}

}  // namespace

std::optional<std::chrono::seconds> parse_max_call_seconds(std::string_view text) {
  if (text.empty()) return std::nullopt;
  std::chrono::seconds::rep seconds = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    seconds = seconds * 10 + (c - '0');
    if (seconds > kLongestMaxCall.count()) return std::nullopt;
  }
  const std::chrono::seconds value{seconds};
  if (value < kShortestMaxCall || value > kLongestMaxCall) return std::nullopt;
  return value;
}

int serve_mcp(int in_fd, int out_fd, const ApiCall& api,
              std::optional<std::chrono::seconds> max_call) {
  // Hosts stop kavo mcp with SIGINT or SIGTERM. One that comes while a line is being written
  // waits until the line is out (the host may be behind reading), so the host's output ends
  // with whole lines only.
  StopSafeOutput output({SIGINT, SIGTERM}, out_fd, {});
  FdSink sink(output);
  ThreadRunner runner;
  Session session(sink, api, runner, max_call);
  runner.ticker().serve(session);
  {
    LineReader reader(in_fd);
    // What a large line or call, or a burst of calls, took goes back to the system once, at the
    // next quiet moment: a host that sends large calls one after another keeps the memory
    // meanwhile, instead of every call faulting it in afresh (a call just over the size of a
    // large line cost four times the CPU of one just under), and one that stops gets it back a
    // moment later.
    bool let_go_of_large = false;
    for (;;) {
      // A call can end with a large answer while nothing more comes in: a read loop waiting only
      // for input would keep that memory until the host's next line. Once this wait is over,
      // either input has come or no call runs, so none can end unseen before the read.
      while (reader.drained() && !runner.idle() && !runner.wait_for_input(in_fd)) {
      }
      if (session.memory_let_go()) let_go_of_large = true;
      if (let_go_of_large && reader.drained() && wait_for_quiet(in_fd, runner)) {
        // Until they are joined, the threads of ended calls keep their stacks, and the session
        // the calls themselves: after a burst, a thousand of each.
        runner.join_ended();
        session.forget_ended_calls();
        platform::give_back_free_memory();
        let_go_of_large = false;
      }
      const std::optional<std::string_view> line = reader.next();
      if (!line) break;
      if (reader.lost()) {
        session.answer_lost_line();
        platform::give_back_free_memory();  // the memory the line had taken by then
        continue;
      }
      // A line that is not UTF-8 ends the input like a read error does.
      if (!text::is_valid_utf8(*line)) break;
      session.handle_line(*line);
      if (line->size() >= Session::kLargeLine) {
        // Its values were let go with the message; a call's go when it is answered.
        reader.let_go();
        let_go_of_large = true;
      }
    }
  }
  if (session.wait_for_open_requests()) {
    // Calls nobody can collect any more still run, on threads that use the session, the sink and
    // the settings until they end, minutes from now perhaps: kavo ends here, without running the
    // destructors of what they use. Every line was written straight to the descriptor.
    runner.ticker().stop();
    runner.let_go();
    platform::end_process_now(0);
  }
  runner.drain();
  runner.ticker().stop();
  return 0;
}

}  // namespace kavo::mcp
