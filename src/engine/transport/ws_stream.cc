#include "engine/transport/ws_stream.h"

#include <openssl/evp.h>
#include <openssl/rand.h>

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <cstring>

#include "engine/transport/async_signal.h"
#include "engine/transport/byte_queue.h"

namespace orv::engine {
namespace {

enum Opcode : std::uint8_t { kContinuation = 0, kText = 1, kBinary = 2, kClose = 8, kPing = 9, kPong = 10 };

constexpr std::size_t kMaxHead = 16384;        // the server's 101 answer
constexpr std::size_t kMaxFramePayload = 65536;  // per frame we send
constexpr std::size_t kReadChunk = 65536;        // read from the stream beneath at once
constexpr std::uint64_t kDirectRead = 16384;     // a payload this large skips our buffer

std::string base64(const unsigned char* p, std::size_t n) {
  std::string out(4 * ((n + 2) / 3) + 1, '\0');
  int len = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), p, static_cast<int>(n));
  out.resize(static_cast<std::size_t>(len));
  return out;
}

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// The value of header `name` (lower case) in a response head, trimmed.
std::string headerValue(std::string_view head, std::string_view name) {
  for (std::size_t at = head.find("\r\n"); at != std::string_view::npos && at + 2 < head.size();) {
    std::size_t end = head.find("\r\n", at + 2);
    std::string_view line = head.substr(at + 2, end - at - 2);
    auto colon = line.find(':');
    if (colon != std::string_view::npos && lower(line.substr(0, colon)) == name) {
      std::string_view v = line.substr(colon + 1);
      while (!v.empty() && (v.front() == ' ' || v.front() == '\t')) v.remove_prefix(1);
      while (!v.empty() && (v.back() == ' ' || v.back() == '\t')) v.remove_suffix(1);
      return std::string(v);
    }
    at = end;
  }
  return {};
}

// XORs `n` bytes with the frame's 4-byte key, eight at a time.
void mask(char* p, std::size_t n, const unsigned char key[4]) {
  std::uint32_t k32;
  std::memcpy(&k32, key, 4);
  std::uint64_t k64 = (std::uint64_t{k32} << 32) | k32;
  std::size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    std::uint64_t w;
    std::memcpy(&w, p + i, 8);
    w ^= k64;
    std::memcpy(p + i, &w, 8);
  }
  for (; i < n; ++i) p[i] = static_cast<char>(p[i] ^ key[i % 4]);
}

// Appends one masked client frame.
void appendFrame(std::string& out, std::uint8_t opcode, const char* payload, std::size_t n) {
  out.push_back(static_cast<char>(0x80 | opcode));
  if (n < 126) {
    out.push_back(static_cast<char>(0x80 | n));
  } else if (n <= 0xffff) {
    out.push_back(static_cast<char>(0x80 | 126));
    out.push_back(static_cast<char>(n >> 8));
    out.push_back(static_cast<char>(n & 0xff));
  } else {
    out.push_back(static_cast<char>(0x80 | 127));
    for (int shift = 56; shift >= 0; shift -= 8) out.push_back(static_cast<char>((std::uint64_t{n} >> shift) & 0xff));
  }
  unsigned char key[4];
  RAND_bytes(key, 4);
  out.append(reinterpret_cast<char*>(key), 4);
  std::size_t at = out.size();
  out.append(payload, n);
  mask(out.data() + at, n, key);
}

std::error_code protocolError() { return asio::error::make_error_code(asio::error::invalid_argument); }

class WsStream : public Stream {
 public:
  WsStream(StreamPtr inner, ByteQueue in, const asio::any_io_executor& ex)
      : inner_(std::move(inner)), in_(std::move(in)), gate_(ex) {}

  // Returns the payload of every frame already at hand (servers send one
  // frame per write of theirs, often small), so the relay writes one large
  // piece instead of one per frame.
  asio::awaitable<IoResult> ReadSome(asio::mutable_buffer buf) override {
    auto* out = static_cast<char*>(buf.data());
    std::size_t n = 0;
    for (;;) {
      while (n < buf.size() && !ended_) {
        if (payloadLeft_ > 0) {
          if (in_.empty()) break;
          std::size_t k = static_cast<std::size_t>(std::min<std::uint64_t>({buf.size() - n, payloadLeft_, in_.size()}));
          std::memcpy(out + n, in_.data(), k);
          in_.consume(k);
          payloadLeft_ -= k;
          n += k;
          continue;
        }
        Frame f = nextFrame();
        if (f.kind == Frame::kNeedMore) break;
        if (f.kind == Frame::kBroken) co_return IoResult{protocolError(), n};
        if (f.kind == Frame::kControl) {
          if (auto ec = co_await control(f.opcode, f.payload)) co_return IoResult{ec, n};
        }
      }
      if (n > 0) co_return IoResult{{}, n};
      if (ended_) co_return IoResult{asio::error::eof, 0};
      if (payloadLeft_ >= kDirectRead && in_.empty()) {
        // Straight into the caller's buffer: no copy for the bulk of a large frame.
        std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(buf.size(), payloadLeft_));
        IoResult r = co_await inner_->ReadSome(asio::buffer(out, want));
        payloadLeft_ -= r.n;
        co_return r;
      }
      IoResult r = co_await inner_->ReadSome(in_.space(kReadChunk));
      if (r.ec) co_return r;
      in_.commit(r.n);
    }
  }

  asio::awaitable<std::error_code> Write(asio::const_buffer buf) override {
    const char* p = static_cast<const char*>(buf.data());
    for (std::size_t left = buf.size(); left > 0;) {
      std::size_t n = std::min(left, kMaxFramePayload);
      out_.clear();
      appendFrame(out_, kBinary, p, n);
      if (auto ec = co_await send(out_)) co_return ec;
      p += n;
      left -= n;
    }
    co_return std::error_code{};
  }

  // WebSocket has no half close: a close frame would end the server's
  // answer too. The server learns of the end when the stream closes.
  asio::awaitable<void> ShutdownWrite() override { co_return; }
  void Close() override { inner_->Close(); }
  void Abort() override { inner_->Abort(); }

 private:
  struct Frame {
    enum Kind { kNeedMore, kData, kControl, kBroken } kind = kNeedMore;
    std::uint8_t opcode = 0;
    std::string payload;  // a control frame's
  };

  // Takes the next frame's header from what is at hand (and a control
  // frame's payload too); a data frame's payload is then payloadLeft_.
  Frame nextFrame() {
    auto v = in_.view();
    if (v.size() < 2) return {};
    auto b0 = static_cast<std::uint8_t>(v[0]);
    auto b1 = static_cast<std::uint8_t>(v[1]);
    std::size_t headLen = 2;
    std::uint64_t len = b1 & 0x7f;
    if (len == 126) headLen += 2;
    if (len == 127) headLen += 8;
    // No extension was agreed, and servers send unmasked frames.
    if ((b0 & 0x70) != 0 || (b1 & 0x80) != 0) return {Frame::kBroken};
    if (v.size() < headLen) return {};
    if (headLen > 2) {
      len = 0;
      for (std::size_t i = 2; i < headLen; ++i) len = (len << 8) | static_cast<std::uint8_t>(v[i]);
    }
    std::uint8_t opcode = b0 & 0x0f;
    if (opcode == kContinuation || opcode == kBinary || opcode == kText) {
      in_.consume(headLen);
      payloadLeft_ = len;
      return {Frame::kData};
    }
    if (len > 125 || opcode < kClose || opcode > kPong) return {Frame::kBroken};
    if (v.size() < headLen + len) return {};
    Frame f{Frame::kControl, opcode, std::string(v.substr(headLen, len))};
    in_.consume(headLen + len);
    return f;
  }

  asio::awaitable<std::error_code> control(std::uint8_t opcode, const std::string& payload) {
    if (opcode == kPing) {
      std::string pong;
      appendFrame(pong, kPong, payload.data(), payload.size());
      co_return co_await send(pong);
    }
    if (opcode == kClose) {
      ended_ = true;
      std::string close;
      appendFrame(close, kClose, payload.data(), std::min<std::size_t>(payload.size(), 2));
      co_await send(close);  // the answer the protocol asks for; the end stands whatever it meets
    }
    co_return std::error_code{};
  }

  asio::awaitable<std::error_code> send(const std::string& bytes) {
    co_await gate_.Enter();
    std::error_code ec = co_await inner_->Write(asio::buffer(bytes));
    gate_.Leave();
    co_return ec;
  }

  StreamPtr inner_;
  ByteQueue in_;                    // read, not yet taken (frame headers, payload)
  std::uint64_t payloadLeft_ = 0;  // of the data frame being read
  bool ended_ = false;             // the server's close frame came
  std::string out_;                // the frame being written
  WriteGate gate_;                 // a pong or close answer and a Write never interleave
};

}  // namespace

std::string WsAcceptFor(const std::string& key) {
  std::string text = key + "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  EVP_Digest(text.data(), text.size(), digest, &n, EVP_sha1(), nullptr);
  return base64(digest, n);
}

asio::awaitable<Result<StreamPtr>> WsConnect(StreamPtr inner, const WsRequest& request) {
  unsigned char nonce[16];
  RAND_bytes(nonce, sizeof nonce);
  std::string key = base64(nonce, sizeof nonce);
  std::string head = "GET " + request.path + " HTTP/1.1\r\nHost: " + request.host +
                     "\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Key: " + key +
                     "\r\nSec-WebSocket-Version: 13\r\n";
  for (const auto& [name, value] : request.headers) head += name + ": " + value + "\r\n";
  head += "\r\n";
  if (auto ec = co_await inner->Write(asio::buffer(head))) co_return Error::New("websocket upgrade: " + ec.message());
  ByteQueue in;
  std::size_t end = std::string_view::npos;
  while ((end = in.view().find("\r\n\r\n")) == std::string_view::npos) {
    if (in.size() > kMaxHead) co_return Error::New("websocket upgrade: the answer's head is too long");
    IoResult r = co_await inner->ReadSome(in.space(4096));
    if (r.ec) {
      co_return Error::New("websocket upgrade: " +
                           (r.ec == asio::error::eof ? std::string("the server closed the connection") : r.ec.message()));
    }
    in.commit(r.n);
  }
  std::string answer(in.view().substr(0, end + 2));
  in.consume(end + 4);
  std::string status = answer.substr(0, answer.find("\r\n"));
  if (status.rfind("HTTP/1.1 101", 0) != 0) co_return Error::New("websocket upgrade: the server answered \"" + status + "\"");
  if (headerValue(answer, "sec-websocket-accept") != WsAcceptFor(key)) {
    co_return Error::New("websocket upgrade: the server's Sec-WebSocket-Accept does not match");
  }
  auto ex = co_await asio::this_coro::executor;
  co_return StreamPtr(std::make_unique<WsStream>(std::move(inner), std::move(in), ex));
}

}  // namespace orv::engine
