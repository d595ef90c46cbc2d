/*
 * Serves the server side of an HTTP/2 exchange carrying the RSD handshake. serveRsd checks the
 * client preface, sends its settings, then reads frames: it acknowledges SETTINGS, passes DATA on
 * streams 1 and 3 to a per-connection Session and ignores every other frame. Session gathers each
 * stream's bytes, decodes XPC messages and answers once, on stream 1 when a modern step-2 message
 * came first and on stream 3 otherwise, or refuses with RST_STREAM or GOAWAY as the config says.
 * RsdSimServer runs serveRsd on a thread per accepted loopback connection and keeps everything
 * shared under one mutex.
 */
#include "rsd_sim.hpp"

#include <algorithm>

#include "rsd/h2_connection.hpp"
#include "rsd/rsd_handshake.hpp"
#include "rsd/xpc.hpp"

namespace corvane::testing {

using namespace corvane::rsd;

namespace {

// State of one connection: buf1 and buf3 hold bytes not yet decoded for streams 1 and 3, and once
// answered is set, later messages are only reported.
struct Session {
  net::Conn& conn;
  const RsdSimConfig& cfg;
  std::function<void(const RsdSimReceived&)> onReceived;
  Bytes buf1, buf3;
  bool sawModernStep2 = false;
  bool answered = false;

  // Encodes |body| (null: a message without body) and cuts it into DATA frames of splitData bytes;
  // a 100-byte message with splitData 40 goes out as 40, 40 and 20 bytes. No frame carries a flag.
  Status send(std::uint32_t stream, std::uint32_t flags, const Dict* body) {
    auto enc = xpcEncode(flags, body, 0);
    if (!enc) return enc.error();
    std::size_t step = cfg.splitData ? cfg.splitData : enc->size();
    for (std::size_t off = 0; off < enc->size(); off += step) {
      std::size_t n = std::min(step, enc->size() - off);
      if (auto s =
              h2WriteFrame(conn, kH2Data, 0, stream, std::span<const std::uint8_t>(enc->data() + off, n));
          !s) {
        return s;
      }
    }
    return {};
  }

  Status answer(std::uint32_t stream) {
    // Set before the silent check, so a silent endpoint also ignores every later message.
    answered = true;
    if (cfg.silent) return {};
    for (const auto& d : cfg.before) {
      if (auto s = send(stream, kXpcFlagsAlwaysSet, &d); !s) return s;
    }
    for (int i = 0; i < cfg.emptyBefore; ++i) {
      if (auto s = send(stream, kXpcFlagsAlwaysSet, nullptr); !s) return s;
    }
    Dict body{{"MessageType", Value("Handshake")}, {"MessagingProtocolVersion", Value(std::uint64_t{5})}};
    if (cfg.sendProperties) {
      body["Properties"] =
          Value(Dict{{"UniqueDeviceID", Value(cfg.udid)}, {"ProductVersion", Value("17.4")}});
    }
    if (cfg.sendServices) body["Services"] = Value(cfg.services);
    return send(stream, kXpcFlagsAlwaysSet, &body);
  }

  Status refuse(std::uint32_t stream, RsdModernAnswer how) {
    if (how == RsdModernAnswer::goaway) {
      // Last stream ID 0 in the first four bytes, error code 1 in the next four.
      const std::uint8_t payload[8] = {0, 0, 0, 0, 0, 0, 0, 0x1};  // last stream 0, PROTOCOL_ERROR
      return h2WriteFrame(conn, kH2Goaway, 0, 0, payload);
    }
    const std::uint8_t code[4] = {0, 0, 0, 0x7};  // REFUSED_STREAM
    return h2WriteFrame(conn, kH2RstStream, 0, stream, code);
  }

  // A refused modern start leaves answered false. A later reply-channel message on stream 3 then
  // gets nothing, because sawModernStep2 is set and modern is not handshake.
  Status onMessage(std::uint32_t stream, const XpcMessage& m) {
    if (onReceived) onReceived({stream, m.flags, m.body.has_value()});
    if (answered) return {};
    if (stream == 1 && m.flags == kXpcFlagsModernStep2) {
      sawModernStep2 = true;
      if (cfg.modern != RsdModernAnswer::handshake) return refuse(1, cfg.modern);
    }
    if (stream == 3 && m.flags == kXpcFlagsReplyChannel) {
      if (sawModernStep2) {
        if (cfg.modern == RsdModernAnswer::handshake) return answer(1);
        return {};
      }
      if (cfg.refuseLegacy) return refuse(3, RsdModernAnswer::resetStream);
      return answer(3);
    }
    return {};
  }

  Status onData(std::uint32_t stream, const Bytes& payload) {
    if (stream != 1 && stream != 3) return {};
    Bytes& buf = stream == 1 ? buf1 : buf3;
    buf.insert(buf.end(), payload.begin(), payload.end());
    // Decodes every whole message in the buffer and returns once only part of one is left, keeping
    // it for the next DATA frame. The consumed bytes are erased before onMessage runs.
    for (;;) {
      auto d = xpcDecodeBytes(buf);
      if (!d) return Error::wrap("rsd sim: decoding client message", d.error());
      if (!d->message) return {};
      buf.erase(buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(d->consumed));
      if (auto s = onMessage(stream, *d->message); !s) return s;
    }
  }
};

}  // namespace

// {"svc": 123} becomes {"svc": {"Port": "123", "Properties": {"UsesRemoteXPC": true}}}.
Dict rsdServices(const std::map<std::string, int>& ports) {
  Dict d;
  for (const auto& [name, port] : ports) {
    d[name] = Value(Dict{{"Port", Value(std::to_string(port))},
                         {"Properties", Value(Dict{{"UsesRemoteXPC", Value(true)}})}});
  }
  return d;
}

Status serveRsd(net::Conn& conn, const RsdSimConfig& config,
                std::function<void(const RsdSimReceived&)> onReceived) {
  std::uint8_t preface[24];
  if (auto s = net::readFull(conn, preface); !s) return Error::wrap("rsd sim: reading preface", s.error());
  if (std::string_view(reinterpret_cast<char*>(preface), 24) != kH2Preface) {
    return Error("rsd sim: bad connection preface", ErrorKind::protocol);
  }
  // SETTINGS_MAX_CONCURRENT_STREAMS 100 and SETTINGS_INITIAL_WINDOW_SIZE 1 MiB.
  const H2Setting settings[] = {{0x3, 100}, {0x4, 1048576}};
  if (auto s = h2WriteSettings(conn, settings); !s)
    return Error::wrap("rsd sim: writing settings", s.error());
  Session sess{conn, config, std::move(onReceived), {}, {}, false, false};
  for (;;) {
    auto f = h2ReadFrame(conn);
    if (!f) {
      // End of input, a closed socket or a reset all mean the client went away, so serving ends
      // without error.
      if (f.error().is(ErrorKind::endOfInput) || f.error().is(ErrorKind::closed) ||
          f.error().is(ErrorKind::reset)) {
        return {};
      }
      return Error::wrap("rsd sim", f.error());
    }
    switch (f->type) {
      case kH2Settings:
        if (!(f->flags & kH2FlagAck)) {
          if (auto s = h2WriteFrame(conn, kH2Settings, kH2FlagAck, 0, {}); !s) return {};
        }
        break;
      case kH2Data:
        if (auto s = sess.onData(f->streamID, f->payload); !s) {
          // A client that went away while we answered is not the endpoint's failure.
          if (s.error().is(ErrorKind::reset) || s.error().is(ErrorKind::closed)) return {};
          return s;
        }
        break;
      default:
        break;
    }
  }
}

// When listening fails, the error is kept, port stays 0 and no acceptor thread starts, and the
// destructor copes with both.
RsdSimServer::RsdSimServer(RsdSimConfig config) : config_(std::move(config)) {
  auto l = net::listenTCP("127.0.0.1", 0);
  if (!l) {
    firstError_ = l.error();
    return;
  }
  listener_ = std::move(*l);
  port_ = listener_->port();
  acceptor_ = std::thread([this] { acceptLoop(); });
}

void RsdSimServer::acceptLoop() {
  for (;;) {
    auto c = listener_->accept();
    if (!c) return;  // closed
    std::shared_ptr<net::Conn> conn(std::move(*c));
    std::lock_guard lock(mu_);
    // The slot index, the connection and the thread are added under one lock, so received() lists
    // connections in accept order and each callback writes only to its own slot.
    std::size_t index = received_.size();
    received_.emplace_back();
    conns_.push_back(conn);
    servers_.emplace_back([this, conn, index] {
      auto s = serveRsd(*conn, config_, [this, index](const RsdSimReceived& r) {
        std::lock_guard lock(mu_);
        received_[index].push_back(r);
      });
      conn->close();
      std::lock_guard lock(mu_);
      // Only the first error from any connection is kept.
      if (!s && !firstError_) firstError_ = s.error();
    });
  }
}

RsdSimServer::~RsdSimServer() {
  // Closing the listener makes accept fail, so acceptLoop returns. After the join no thread can be
  // added, and closing every connection ends each serveRsd. The joins run outside the lock because
  // the server threads take mu_.
  if (listener_) listener_->close();
  if (acceptor_.joinable()) acceptor_.join();
  std::vector<std::thread> servers;
  {
    std::lock_guard lock(mu_);
    for (auto& c : conns_) c->close();
    servers.swap(servers_);
  }
  for (auto& t : servers) t.join();
}

// Counts every connection accepted so far, finished ones included.
int RsdSimServer::connections() const {
  std::lock_guard lock(mu_);
  return static_cast<int>(received_.size());
}

std::vector<std::vector<RsdSimReceived>> RsdSimServer::received() const {
  std::lock_guard lock(mu_);
  return received_;
}

std::optional<Error> RsdSimServer::firstError() const {
  std::lock_guard lock(mu_);
  return firstError_;
}

}  // namespace corvane::testing
