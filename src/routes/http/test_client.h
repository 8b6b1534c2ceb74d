// A raw-socket HTTP/1.1 client for the tests: it sends bytes as given and reads
// answers framed by Content-Length, so the tests see exactly what the server wrote.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "routes/http/context.h"

namespace orbisca::routes::http::testing {

// Read sets status last, so an answer cut off in its body still shows its headers but keeps status
// 0.
struct Answer {
  int status = 0;  // 0: no answer (connection closed or timed out)
  HeaderList headers;
  std::string body;
  // Returns the first match; an absent header and one with an empty value both give an empty
  // string.
  std::string Header(std::string_view name) const {
    for (const auto& [k, v] : headers) {
      if (HeaderNameEqual(k, name)) return v;
    }
    return {};
  }
  std::vector<std::string> All(std::string_view name) const {
    std::vector<std::string> out;
    for (const auto& [k, v] : headers) {
      if (HeaderNameEqual(k, name)) out.push_back(v);
    }
    return out;
  }
};

class Client {
 public:
  // The time-out is split into seconds and microseconds: 1500 ms becomes 1 s and 500000 us. It
  // bounds a single recv, not a whole answer.
  explicit Client(uint16_t port, int timeout_ms = 10000) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    timeval tv{timeout_ms / 1000, (timeout_ms % 1000) * 1000};
    setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    int one = 1;
    setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  }
  ~Client() {
    if (fd_ >= 0) ::close(fd_);
  }
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  bool connected() const { return connected_; }

  bool Send(std::string_view bytes) {
    while (!bytes.empty()) {
      // MSG_NOSIGNAL turns a write to a closed connection into an error return; SIGPIPE would end
      // the test process.
      ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (n <= 0) return false;
      bytes.remove_prefix(static_cast<size_t>(n));
    }
    return true;
  }

  // One answer; a HEAD answer or one without a body allowed has none.
  Answer Read(bool head = false) {
    Answer a;
    size_t end;
    while ((end = buf_.find("\r\n\r\n")) == std::string::npos) {
      if (!Fill()) return a;
    }
    std::string head_text = buf_.substr(0, end);
    // Drops the head and its blank line but keeps what came after: the body, and perhaps the start
    // of the next answer.
    buf_.erase(0, end + 4);
    size_t line_end = head_text.find("\r\n");
    std::string status_line = head_text.substr(0, line_end);
    // "HTTP/1.1 200" is 12 characters long, with the code at offsets 9 to 11.
    if (status_line.size() < 12) return a;
    int status = std::stoi(status_line.substr(9, 3));
    size_t pos = line_end == std::string::npos ? head_text.size() : line_end + 2;
    while (pos < head_text.size()) {
      size_t e = head_text.find("\r\n", pos);
      if (e == std::string::npos) e = head_text.size();
      std::string line = head_text.substr(pos, e - pos);
      size_t colon = line.find(':');
      std::string value = line.substr(colon + 1);
      while (!value.empty() && value.front() == ' ') value.erase(0, 1);
      a.headers.emplace_back(line.substr(0, colon), value);
      pos = e + 2;
    }
    size_t length = 0;
    for (const auto& [k, v] : a.headers) {
      if (HeaderNameEqual(k, "Content-Length")) length = std::stoul(v);
    }
    // These answers carry no body even when they state a Content-Length, as a HEAD answer may;
    // waiting for one would run into the time-out.
    if (head || status == 204 || status == 304 || status / 100 == 1) length = 0;
    while (buf_.size() < length) {
      if (!Fill()) return a;
    }
    a.body = buf_.substr(0, length);
    buf_.erase(0, length);
    a.status = status;
    return a;
  }

  Answer Do(std::string_view method, std::string_view target, HeaderList headers = {}, std::string_view body = {}) {
    std::string req = std::string(method) + " " + std::string(target) + " HTTP/1.1\r\nHost: test\r\n";
    for (const auto& [k, v] : headers) req += k + ": " + v + "\r\n";
    // POST and PUT send "Content-Length: 0" for an empty body, so the server needn't guess whether
    // one follows.
    if (!body.empty() || method == "POST" || method == "PUT")
      req += "Content-Length: " + std::to_string(body.size()) + "\r\n";
    req += "\r\n";
    req += body;
    if (!Send(req)) return {};
    return Read(method == "HEAD");
  }

  // True when the server closed the connection (end of stream) within the time-out.
  bool Closed() {
    // Unread bytes count as not closed. After that, recv gives 0 at end of stream and -1 on a
    // time-out, so a silent open connection yields false.
    if (!buf_.empty()) return false;
    char c;
    return ::recv(fd_, &c, 1, 0) == 0;
  }

 private:
  bool Fill() {
    char tmp[16384];
    ssize_t n = ::recv(fd_, tmp, sizeof tmp, 0);
    if (n <= 0) return false;
    buf_.append(tmp, static_cast<size_t>(n));
    return true;
  }

  int fd_ = -1;
  bool connected_ = false;
  // Bytes received but not yet handed out; it outlives a Read, so answers sent back to back are
  // split correctly.
  std::string buf_;
};

}  // namespace orbisca::routes::http::testing
