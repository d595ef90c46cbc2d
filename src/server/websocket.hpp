// The server side of a WebSocket on a connection taken over from the HTTP server.
#pragma once

#include <mutex>
#include <string>

#include "core/value.hpp"
#include "net/conn.hpp"
#include "server/websocket_frame.hpp"

namespace corvane::server {

// Reads from |conn| after first handing out |buffered|, the bytes the HTTP server
// had already read past the request.
class BufferedReader {
 public:
  BufferedReader(net::Conn& conn, std::string buffered) : conn_(conn), buf_(std::move(buffered)) {}
  Result<std::size_t> read(std::span<std::uint8_t> out);
  // Exactly out.size() bytes: endOfInput before the first byte, unexpectedEndOfInput inside.
  Status readFull(std::span<std::uint8_t> out);

 private:
  net::Conn& conn_;
  std::string buf_;
  std::size_t pos_ = 0;
};

// One upgraded connection. Exactly one thread reads (ReadMessage); any thread may
// write; frame writes and Close are serialised by one lock.
class WSConn {
 public:
  struct Message {
    std::uint8_t opcode = 0;
    Bytes payload;
  };

  WSConn(net::ConnPtr conn, std::string buffered);
  ~WSConn();

  // The next data frame (binary, text, continuation or reserved opcode), answering
  // pings with pongs and skipping pongs. A close frame is answered with an empty close
  // frame (unless one has gone out already) and reported as ErrorKind::endOfInput ("EOF").
  Result<Message> ReadMessage();
  // Sends |data| as one binary frame; "connection closed" after Close.
  Status WriteMessage(std::span<const std::uint8_t> data);
  // Hands back a payload that ReadMessage returned, once the caller is done with it,
  // so that the next message is read into its storage instead of a new allocation.
  // Only the reading thread calls it.
  void recyclePayload(Bytes&& payload);
  // Sends an empty close frame (unless one has gone out already) and closes the
  // connection; acts once.
  Status Close();

  net::Conn& conn() { return *conn_; }

  struct Frame {
    std::uint8_t opcode = 0;
    Bytes payload;
  };
  Result<Frame> readFrame();
  Status writeFrame(std::uint8_t opcode, std::span<const std::uint8_t> payload);

 private:
  Status writeFrameLocked(std::uint8_t opcode, std::span<const std::uint8_t> payload);

  net::ConnPtr conn_;
  BufferedReader br_;
  Bytes spare_;  // reading thread only: storage for the next payload
  std::mutex mu_;
  bool closed_ = false;     // GUARDED_BY(mu_)
  bool closeSent_ = false;  // GUARDED_BY(mu_): a connection carries one close frame at most
  std::string sendBuf_;     // GUARDED_BY(mu_): frames are built here, its storage reused
};

}  // namespace corvane::server
