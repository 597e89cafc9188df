/*
 * Wraps one webrtcbin data channel so that its GStreamer signals reach user handlers. Each
 * signal's user data is a heap copy of a weak pointer to the state, so a signal that arrives after
 * the state is gone does nothing. Open and close work is posted to the connection's event thread
 * through post_, while messages are delivered directly on the GStreamer thread under deliverMu_.
 * Flags under mu_ make sure open and close each reach the user at most once. Messages that arrive
 * before a handler is set wait in early_ until SetOnMessage replays them.
 */
#include "rtc/data_channel.h"

#include <cstring>

#include "core/log.h"
#include "rtc/gst_common.h"

namespace quorinth::rtc {
namespace {

using Weak = std::weak_ptr<ChannelState>;

// If the handler throws, the exception is logged and dropped, so it never reaches the event loop
// or GStreamer.
void runHandler(const std::function<void()>& handler, std::string_view what) {
  if (!handler) return;
  try {
    handler();
  } catch (...) {
    log::Printf("Warning: the data channel's {} handler threw", what);
  }
}

}  // namespace

ChannelState::ChannelState(GstWebRTCDataChannel* channel, Post post)
    : channel_(GST_WEBRTC_DATA_CHANNEL(g_object_ref(channel))), post_(std::move(post)) {
  gchar* label = nullptr;
  // g_object_get hands back a newly allocated copy of the label, which is freed here. If the label
  // is null, label_ stays empty.
  g_object_get(channel_, "label", &label, nullptr);
  if (label) {
    label_ = label;
    g_free(label);
  }
}

ChannelState::~ChannelState() {
  // Disconnecting frees each weak-pointer copy that gst::Connect allocated. It happens before our
  // reference is dropped, while channel_ is still valid.
  disconnect();
  g_object_unref(channel_);
}

void ChannelState::Connect() {
  // weak_from_this is empty unless a shared_ptr already owns this object, and then no callback
  // could ever lock it. So Connect must run after the object is made shared.
  const Weak self = weak_from_this();
  std::lock_guard lock(mu_);
  signals_.push_back(gst::Connect(channel_, "on-open", G_CALLBACK(&ChannelState::onOpen), self));
  signals_.push_back(gst::Connect(channel_, "on-close", G_CALLBACK(&ChannelState::onClose), self));
  signals_.push_back(gst::Connect(channel_, "on-message-string", G_CALLBACK(&ChannelState::onString), self));
  signals_.push_back(gst::Connect(channel_, "on-message-data", G_CALLBACK(&ChannelState::onData), self));
}

void ChannelState::disconnect() {
  std::vector<gulong> ids;
  {
    std::lock_guard lock(mu_);
    // Swapping under the lock lets the disconnects run outside mu_. A second call finds the list
    // empty, so each id is disconnected only once.
    ids.swap(signals_);
  }
  for (const gulong id : ids) g_signal_handler_disconnect(channel_, id);
}

void ChannelState::onOpen(GstWebRTCDataChannel*, gpointer data) {
  auto self = static_cast<Weak*>(data)->lock();
  if (!self) return;
  std::function<void()> handler;
  {
    std::lock_guard lock(self->mu_);
    // opened_ is recorded even when no handler is set yet, so a later SetOnOpen can fire at once.
    self->opened_ = true;
    // An open that arrives after the close, or after open was already delivered, is not passed on.
    if (!self->onOpen_ || self->openDelivered_ || self->closed_) return;
    self->openDelivered_ = true;
    handler = self->onOpen_;
  }
  self->post_([handler] { runHandler(handler, "open"); });
}

void ChannelState::onClose(GstWebRTCDataChannel*, gpointer data) {
  auto self = static_cast<Weak*>(data)->lock();
  if (!self) return;
  std::function<void()> byPeer;
  {
    std::lock_guard lock(self->mu_);
    self->closed_ = true;
    byPeer = self->onClosedByPeer_;
  }
  // The task holds a strong reference, so the state outlives the signal until the task runs. The
  // user's OnClose runs before the connection's peer hook.
  self->post_([self, byPeer] {
    self->deliverClose();
    if (byPeer) byPeer();
  });
}

void ChannelState::onString(GstWebRTCDataChannel*, gchar* text, gpointer data) {
  auto self = static_cast<Weak*>(data)->lock();
  if (!self) return;
  // The text counts up to its first NUL. Null text gives an empty message.
  const std::size_t size = text ? std::strlen(text) : 0;
  self->deliver(std::span(reinterpret_cast<const std::uint8_t*>(text), size), true);
}

void ChannelState::onData(GstWebRTCDataChannel*, GBytes* bytes, gpointer data) {
  auto self = static_cast<Weak*>(data)->lock();
  if (!self) return;
  gsize size = 0;
  const auto* p = bytes ? static_cast<const std::uint8_t*>(g_bytes_get_data(bytes, &size)) : nullptr;
  self->deliver(std::span(p, p ? size : 0), false);
}

void ChannelState::deliver(std::span<const std::uint8_t> data, bool isString) {
  // Marks the user's message handler as running on a GStreamer thread.
  const gst::OnStreamingThread marker;
  std::lock_guard lock(deliverMu_);
  if (!onMessage_) {
    // The bytes are copied because the span points into GStreamer memory that is only valid during
    // this callback.
    early_.emplace_back(std::vector<std::uint8_t>(data.begin(), data.end()), isString);
    return;
  }
  try {
    onMessage_(data, isString);
  } catch (...) {
    log::Print("Warning: the data channel's message handler threw");
  }
}

// Replay runs under deliverMu_, so a concurrent deliver waits and buffered messages keep their
// order ahead of new ones. Setting a null handler makes later messages buffer again.
void ChannelState::SetOnMessage(std::function<void(std::span<const std::uint8_t>, bool)> handler) {
  std::lock_guard lock(deliverMu_);
  onMessage_ = std::move(handler);
  if (!onMessage_) return;
  while (!early_.empty()) {
    auto [bytes, isString] = std::move(early_.front());
    early_.pop_front();
    try {
      onMessage_(bytes, isString);
    } catch (...) {
      log::Print("Warning: the data channel's message handler threw");
    }
  }
}

void ChannelState::SetOnOpen(std::function<void()> handler) {
  std::function<void()> now;
  {
    std::lock_guard lock(mu_);
    onOpen_ = std::move(handler);
    if (!onOpen_ || openDelivered_ || closed_) return;
    // Reads ready-state in case the channel opened before the on-open signal was hooked up.
    if (!opened_) {
      GstWebRTCDataChannelState state = GST_WEBRTC_DATA_CHANNEL_STATE_CONNECTING;
      g_object_get(channel_, "ready-state", &state, nullptr);
      opened_ = state == GST_WEBRTC_DATA_CHANNEL_STATE_OPEN;
    }
    if (!opened_) return;
    openDelivered_ = true;
    now = onOpen_;
  }
  // This runs synchronously on the caller's thread, not on the event thread.
  runHandler(now, "open");
}

void ChannelState::SetOnClose(std::function<void()> handler) {
  std::lock_guard lock(mu_);
  onClose_ = std::move(handler);
}

void ChannelState::deliverClose() {
  std::function<void()> handler;
  {
    std::lock_guard lock(mu_);
    // Setting closed_ here as well makes Send refuse after CloseFromConnection, even if no peer
    // close came.
    closed_ = true;
    if (closeDelivered_) return;
    closeDelivered_ = true;
    handler = onClose_;
  }
  runHandler(handler, "close");
}

void ChannelState::CloseFromConnection() {
  {
    std::lock_guard lock(mu_);
    // Clearing the peer hook means an already posted onClose task will not report this as a close
    // by the peer.
    onClosedByPeer_ = nullptr;
  }
  disconnect();
  deliverClose();
}

Status ChannelState::Send(std::span<const std::uint8_t> data) {
  {
    std::lock_guard lock(mu_);
    if (closed_) return Fail(kClosed, Errorf("data channel \"{}\" is closed", label_).Message());
  }
  // g_bytes_new copies the caller's span; the buffer is released after the send call returns.
  GBytes* bytes = g_bytes_new(data.data(), data.size());
  GError* error = nullptr;
  const gboolean sent = gst_webrtc_data_channel_send_data_full(channel_, bytes, &error);
  g_bytes_unref(bytes);
  if (!sent) return Fail(Errorf("could not send on data channel \"{}\": {}", label_, gst::TakeError(error)));
  return {};
}

}  // namespace quorinth::rtc
