#pragma once

// Small helpers shared by the webrtcbin implementation files. GStreamer stays
// inside this folder: rtc.h never includes this header.

#include <gst/gst.h>

#include <memory>
#include <string>

#include "core/error.h"

namespace quorinth::rtc::gst {

// gst_init once per process, and a check that the elements we build exist.
Status Initialize();

struct ObjectUnref {
  void operator()(gpointer object) const {
    if (object) g_object_unref(object);
  }
};
// An owned GObject reference.
template <typename T>
using Ref = std::unique_ptr<T, ObjectUnref>;

struct CapsUnref {
  void operator()(GstCaps* caps) const {
    if (caps) gst_caps_unref(caps);
  }
};
using CapsRef = std::unique_ptr<GstCaps, CapsUnref>;

struct PromiseUnref {
  void operator()(GstPromise* promise) const {
    if (promise) gst_promise_unref(promise);
  }
};
using PromiseRef = std::unique_ptr<GstPromise, PromiseUnref>;

// A GError's message (freed here), or `fallback` for none.
std::string TakeError(GError* error, std::string_view fallback = "unknown error");

// Connects a handler whose user data is a heap copy of `data`, freed when the
// handler is disconnected or the instance goes away.
template <typename Data>
gulong Connect(gpointer instance, const char* signal, GCallback callback, Data data) {
  return g_signal_connect_data(
      instance, signal, callback, new Data(std::move(data)),
      [](gpointer p, GClosure*) { delete static_cast<Data*>(p); }, GConnectFlags{});
}

}  // namespace quorinth::rtc::gst

namespace quorinth::rtc::gst {

// Marks user code running on a GStreamer thread (data-channel messages,
// key-frame requests). A connection destroyed there must not wait for its
// pipeline to stop: that would wait for the very thread it runs on.
class OnStreamingThread {
 public:
  OnStreamingThread() { ++depth_; }
  ~OnStreamingThread() { --depth_; }
  OnStreamingThread(const OnStreamingThread&) = delete;
  OnStreamingThread& operator=(const OnStreamingThread&) = delete;
  static bool Active() { return depth_ > 0; }

 private:
  static inline thread_local int depth_ = 0;
};

}  // namespace quorinth::rtc::gst
