/*
 * Initializes GStreamer once per process and turns GError values into strings. Initialize runs its
 * setup under call_once and stores any failure, so every later caller gets that same error without
 * a retry.
 */
#include "rtc/gst_common.h"

#include <mutex>
#include <optional>

#include <fmt/format.h>

#include "rtc/playout_delay.h"

namespace quorinth::rtc::gst {

Status Initialize() {
  static std::once_flag once;
  static std::optional<Error> failure;
  std::call_once(once, [] {
    GError* error = nullptr;
    if (!gst_init_check(nullptr, nullptr, &error)) {
      failure = Error("could not initialise GStreamer: " + TakeError(error));
      return;
    }
    // Each factory is looked up only to prove that it exists, then released.
    for (const char* name :
         {"webrtcbin", "appsrc", "rtph264pay", "rtpopuspay", "rtpbin", "nicesrc", "dtlssrtpenc", "sctpenc"}) {
      GstElementFactory* factory = gst_element_factory_find(name);
      if (!factory) {
        failure = Errorf("the GStreamer element \"{}\" is missing", name);
        return;
      }
      gst_object_unref(factory);
    }
    // The playout-delay extension is registered only when GStreamer started and every element was
    // found.
    RegisterPlayoutDelayExtension();
  });
  if (failure) return Fail(*failure);
  return {};
}

std::string TakeError(GError* error, std::string_view fallback) {
  if (!error) return std::string(fallback);
  // A GError with a null message yields the fallback; the error is freed either way.
  std::string message = error->message ? error->message : std::string(fallback);
  g_error_free(error);
  return message;
}

}  // namespace quorinth::rtc::gst
