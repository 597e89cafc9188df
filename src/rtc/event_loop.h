#pragma once

// The one thread of a peer connection that runs its handlers: GStreamer's
// callbacks only post here, so handlers run one at a time, in the order the
// events happened, and never on a thread GStreamer may want to join.

#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

namespace quorinth::rtc {

class EventLoop {
 public:
  EventLoop();
  // Finish().
  ~EventLoop();
  EventLoop(const EventLoop&) = delete;
  EventLoop& operator=(const EventLoop&) = delete;

  // Queues a task; false (and dropped) once the loop is sealed.
  bool Post(std::function<void()> task);
  // Queues a last task and refuses every later one, in one step.
  bool PostLast(std::function<void()> task);
  [[nodiscard]] bool OnLoopThread() const;
  // Refuses new tasks, runs what is queued and ends the thread: joins it, or
  // lets it end on its own when called from one of its own tasks or when
  // joining is not allowed. Calling it again does nothing.
  void Finish(bool mayJoin = true);

 private:
  struct State {
    std::mutex mu;
    std::condition_variable cv;
    std::deque<std::function<void()>> tasks;
    bool sealed = false;
    bool finishing = false;
  };
  static void run(const std::shared_ptr<State>& state);

  std::shared_ptr<State> state_;
  std::thread thread_;
  std::thread::id threadID_;
};

}  // namespace quorinth::rtc
