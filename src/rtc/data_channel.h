#pragma once

#include <gst/gst.h>
#include <gst/webrtc/webrtc.h>

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <vector>

#include "rtc/rtc.h"

namespace quorinth::rtc {

// The largest message a peer may send us on a data channel, as the answer
// states it (a=max-message-size). webrtcbin 1.22's SCTP hands a longer message
// up in pieces once 64 KiB of it have arrived (usrsctp's partial delivery,
// which its data channels take for whole messages), so this is all we can
// take whole, well below what the session's handlers accept.
inline constexpr std::size_t kMaxMessageSize = std::size_t{64} * 1024;

// The state behind one data channel, shared by the user's handle and the peer
// connection; GStreamer's signals hold it weakly.
class ChannelState : public std::enable_shared_from_this<ChannelState> {
 public:
  // Queues a task on the connection's event thread; false once it takes no more.
  using Post = std::function<bool(std::function<void()>)>;

  ChannelState(GstWebRTCDataChannel* channel, Post post);  // takes a reference
  ~ChannelState();
  ChannelState(const ChannelState&) = delete;
  ChannelState& operator=(const ChannelState&) = delete;

  // Hooks up GStreamer's signals; call once, before anything is announced.
  void Connect();
  // The connection is closing: disconnects from GStreamer, refuses sends and
  // runs OnClose unless it already ran. Call on the event thread.
  void CloseFromConnection();

  [[nodiscard]] const std::string& label() const { return label_; }
  [[nodiscard]] bool closed() {
    std::lock_guard lock(mu_);
    return closed_;
  }
  // The connection's own watch: runs on the event thread once the peer has
  // closed the channel (not when the connection closes it).
  void SetOnClosedByPeer(std::function<void()> handler) {
    std::lock_guard lock(mu_);
    onClosedByPeer_ = std::move(handler);
  }
  void SetOnOpen(std::function<void()> handler);
  void SetOnMessage(std::function<void(std::span<const std::uint8_t>, bool)> handler);
  void SetOnClose(std::function<void()> handler);
  Status Send(std::span<const std::uint8_t> data);

 private:
  static void onOpen(GstWebRTCDataChannel*, gpointer data);
  static void onClose(GstWebRTCDataChannel*, gpointer data);
  static void onString(GstWebRTCDataChannel*, gchar* text, gpointer data);
  static void onData(GstWebRTCDataChannel*, GBytes* bytes, gpointer data);

  void deliver(std::span<const std::uint8_t> data, bool isString);
  void deliverClose();
  void disconnect();

  GstWebRTCDataChannel* channel_;  // our reference
  const Post post_;
  std::string label_;

  std::mutex mu_;
  std::vector<gulong> signals_;
  bool opened_ = false;
  bool openDelivered_ = false;
  bool closed_ = false;
  bool closeDelivered_ = false;
  std::function<void()> onOpen_;
  std::function<void()> onClose_;
  std::function<void()> onClosedByPeer_;

  // Messages run one at a time in arrival order; ones that arrive before a
  // handler is installed wait for it.
  std::mutex deliverMu_;
  std::function<void(std::span<const std::uint8_t>, bool)> onMessage_;
  std::deque<std::pair<std::vector<std::uint8_t>, bool>> early_;
};

class GstDataChannel final : public DataChannel {
 public:
  explicit GstDataChannel(std::shared_ptr<ChannelState> state) : state_(std::move(state)) {}
  [[nodiscard]] std::string Label() const override { return state_->label(); }
  void OnOpen(std::function<void()> handler) override { state_->SetOnOpen(std::move(handler)); }
  void OnMessage(std::function<void(std::span<const std::uint8_t> data, bool isString)> handler) override {
    state_->SetOnMessage(std::move(handler));
  }
  void OnClose(std::function<void()> handler) override { state_->SetOnClose(std::move(handler)); }
  Status Send(std::span<const std::uint8_t> data) override { return state_->Send(data); }
  using DataChannel::Send;

 private:
  std::shared_ptr<ChannelState> state_;
};

}  // namespace quorinth::rtc
