#pragma once

// A thread that runs posted tasks one at a time, in the order they were posted.
// Whoever posts never waits for a task, and a task may drop the last reference
// to the loop it runs on: the thread then finishes what is queued on its own.

#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

namespace quorinth {

class EventLoop {
 public:
  // `name` names the thread in debuggers and profilers (15 characters at most).
  explicit EventLoop(std::string name = "event-loop");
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
  static void run(const std::shared_ptr<State>& state, const std::string& name);

  std::shared_ptr<State> state_;
  std::thread thread_;
  std::thread::id threadID_;
};

}  // namespace quorinth
