/*
 * Routes session reads and writes either through a WebSocket's frames or directly to the byte
 * stream, depending on whether ws_ is set. On the direct path, answers gather in pending_ while
 * unread input remains, and the reading calls push them out before they could block. On the
 * WebSocket path, buffering is left to the WebSocket object.
 */
#include "listener/transport.h"

#include "bolt/message.h"

namespace qdb::listener {

const char* transport_name(TransportKind kind) {
  switch (kind) {
    case TransportKind::Bolt:
      return "bolt";
    case TransportKind::WebSocket:
      return "websocket";
    case TransportKind::BoltTls:
      return "bolt+tls";
    case TransportKind::WebSocketTls:
      return "websocket+tls";
  }
  return "bolt";
}

void Transport::buffer_output(std::string_view bytes) {
  if (ws_ != nullptr) {
    ws_->buffer_output(bytes);
  } else {
    pending_.append(bytes);
  }
}

IoResult<> Transport::read_exact(void* buf, std::size_t n) {
  if (ws_ != nullptr) return ws_->read_frame(buf, n);
  // A peer still waiting for the held answer may send nothing more, so reading first could leave
  // both sides waiting. With n bytes already buffered, the read needs nothing from the peer.
  if (!pending_.empty() && stream_.buffered() < n) {
    if (auto w = flush_held(); !w) return w;
  }
  return stream_.read_exact(buf, n);
}

IoResult<> Transport::await_input() {
  if (stream_.buffered() > 0) return {};
  if (auto w = flush_held(); !w) return w;
  return stream_.await_input();
}

IoResult<> Transport::flush_held() {
  if (ws_ != nullptr || pending_.empty()) return {};
  // Empty bytes skip the holding branch of send_bytes, so this call really writes.
  return send_bytes({});
}

IoResult<> Transport::send_bytes(std::string_view bytes) {
  if (ws_ != nullptr) {
    ws_->buffer_output(bytes);
    return ws_->flush_pending();
  }
  if (!bytes.empty() && stream_.buffered() > 0 && pending_.size() + bytes.size() <= kMaxHeldOutput) {
    pending_.append(bytes);
    return {};
  }
  if (!pending_.empty()) {
    // Taken out first: a failed write drops it, like the message.
    std::string out = std::move(pending_);
    pending_.clear();
    out.append(bytes);
    if (auto w = stream_.write_all(out); !w) return w;
  } else if (auto w = stream_.write_all(bytes); !w) {
    return w;
  }
  return stream_.flush();
}

IoResult<> Transport::send_message(const bolt::BoltValue& message) {
  std::string chunks;
  bolt::write_chunked_message(message, chunks);
  return send_bytes(chunks);
}

}  // namespace qdb::listener
