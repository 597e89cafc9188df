/*
 * Runs a worker thread that drains a shared task queue. The thread and the EventLoop object each
 * hold the State through a shared_ptr, so the thread can keep running after the object is gone.
 * Post and PostLast append under the mutex, sealed refuses later posts, and finishing tells the
 * thread to return once the queue is empty.
 */
#include "core/event_loop.h"

#include <exception>

#include "core/log.h"
#include "core/thread_name.h"

namespace quorinth {

EventLoop::EventLoop(std::string name) : state_(std::make_shared<State>()) {
  // The lambda captures its own copy of the shared state rather than this, so a detached thread
  // never reads the destroyed EventLoop.
  thread_ = std::thread([state = state_, name = std::move(name)] { run(state, name); });
  threadID_ = thread_.get_id();
}

EventLoop::~EventLoop() {
  Finish();
}

void EventLoop::Finish(bool mayJoin) {
  {
    std::lock_guard lock(state_->mu);
    state_->sealed = true;
    state_->finishing = true;
    state_->cv.notify_all();
  }
  if (!thread_.joinable()) return;
  // A thread cannot join itself (std::thread reports a deadlock error), so a call from a task
  // detaches instead.
  if (!mayJoin || OnLoopThread()) {
    // The thread holds the state itself: it runs what is left and ends.
    thread_.detach();
  } else {
    thread_.join();
  }
}

bool EventLoop::Post(std::function<void()> task) {
  std::lock_guard lock(state_->mu);
  if (state_->sealed) return false;
  state_->tasks.push_back(std::move(task));
  state_->cv.notify_one();
  return true;
}

bool EventLoop::PostLast(std::function<void()> task) {
  std::lock_guard lock(state_->mu);
  if (state_->sealed) return false;
  state_->tasks.push_back(std::move(task));
  state_->sealed = true;
  state_->cv.notify_one();
  return true;
}

bool EventLoop::OnLoopThread() const {
  return std::this_thread::get_id() == threadID_;
}

void EventLoop::run(const std::shared_ptr<State>& state, const std::string& name) {
  NameCurrentThread(name);
  std::unique_lock lock(state->mu);
  for (;;) {
    state->cv.wait(lock, [&] { return !state->tasks.empty() || state->finishing; });
    // Woken with an empty queue only when finishing is set, so every queued task runs before the
    // thread returns.
    if (state->tasks.empty()) return;
    auto task = std::move(state->tasks.front());
    state->tasks.pop_front();
    // The lock is released while the task runs, so a task may Post to this same loop without
    // deadlocking.
    lock.unlock();
    try {
      task();
    } catch (const std::exception& e) {
      log::Printf("Warning: a task of the {} thread threw: {}", name, e.what());
    } catch (...) {
      log::Printf("Warning: a task of the {} thread threw", name);
    }
    // Destroy the task (and what it captured) before taking the lock again.
    task = nullptr;
    lock.lock();
  }
}

}  // namespace quorinth
