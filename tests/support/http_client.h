// A small HTTP/1.1 client on a plain socket, for the tests that need what a library
// client hides: bytes sent exactly as given (broken request lines, invalid UTF-8 in the
// target, dot segments), keep-alive connections owned by one thread of a load, and a
// record of whether an answer arrived complete.
//
// Header only: the API tests link nothing but the harness.
#pragma once

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <string>
#include <vector>

#include "support/harness.h"

namespace orbisca::testing {

struct Reply : Response {
  bool answered = false;  // a status line came back
  bool complete = false;  // ... and the whole body its framing announced
  std::string error;      // why not, when not
};

class HttpClient {
 public:
  explicit HttpClient(int port, std::chrono::milliseconds timeout = std::chrono::seconds(30))
      : port_(port), timeout_(timeout) {}
  ~HttpClient() { Close(); }
  HttpClient(const HttpClient&) = delete;
  HttpClient& operator=(const HttpClient&) = delete;

  // One request on the kept-alive connection; headers are "Name: value" lines. A
  // connection the server closed while idle is replaced once.
  Reply Send(const std::string& method, const std::string& target, const std::vector<std::string>& headers = {},
             const std::string& body = "") {
    std::string req = method + " " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n";
    for (const auto& h : headers) req += h + "\r\n";
    if (!body.empty() || method == "PUT" || method == "POST")
      req += "Content-Length: " + std::to_string(body.size()) + "\r\n";
    req += "\r\n";
    req += body;
    return Exchange(req, method == "HEAD");
  }

  // Bytes exactly as given, on the connection (made when there is none).
  Reply SendRaw(const std::string& bytes, bool head = false) { return Exchange(bytes, head); }

  // Sends only the first `prefix` bytes, then waits for an answer; for requests whose
  // rest a server must not wait for (a declared body over the limit).
  Reply SendPrefix(const std::string& bytes, size_t prefix) {
    Reply r;
    if (fd_ < 0 && !Connect(&r.error)) return r;
    if (!WriteAll(bytes.data(), std::min(prefix, bytes.size()), &r.error)) {
      Close();
      return r;
    }
    received_ = buf_.size();
    Read(r, false);
    if (!r.complete || ClosesAfter(r)) Close();
    return r;
  }

  // Sends `head`, then `piece` again and again (at most `count` times) until the server
  // answers, then reads the answer: a body that a server refuses part-way.
  Reply SendUntilAnswered(const std::string& head, const std::string& piece, size_t count) {
    Reply r;
    if (fd_ < 0 && !Connect(&r.error)) return r;
    if (!WriteAll(head.data(), head.size(), &r.error)) {
      Close();
      return r;
    }
    for (size_t i = 0; i < count; ++i) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 0) > 0) break;
      std::string ignored;
      if (!WriteAll(piece.data(), piece.size(), &ignored)) break;  // refused: the answer may be there
    }
    received_ = buf_.size();
    Read(r, false);
    Close();
    return r;
  }

  void Close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
    buf_.clear();
  }

  bool connected() const { return fd_ >= 0; }

 private:
  Reply Exchange(const std::string& bytes, bool head) {
    for (int attempt = 0;; ++attempt) {
      Reply r;
      bool reused = fd_ >= 0;
      if (!reused && !Connect(&r.error)) return r;
      if (!WriteAll(bytes.data(), bytes.size(), &r.error)) {
        Close();
        if (reused && attempt == 0) continue;
        return r;
      }
      received_ = buf_.size();
      size_t got = Read(r, head);
      if (!r.answered && got == 0 && reused && attempt == 0) {
        Close();
        continue;
      }
      if (!r.complete || ClosesAfter(r)) Close();
      return r;
    }
  }

  static bool ClosesAfter(const Reply& r) {
    std::string c = r.Header("connection");
    for (auto& ch : c) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    return c.find("close") != std::string::npos;
  }

  bool Connect(std::string* error) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(static_cast<uint16_t>(port_));
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
      *error = std::string("connect: ") + std::strerror(errno);
      Close();
      return false;
    }
    int one = 1;
    setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    return true;
  }

  bool WriteAll(const char* p, size_t n, std::string* error) {
    while (n > 0) {
      ssize_t w = ::send(fd_, p, n, MSG_NOSIGNAL);
      if (w < 0 && errno == EINTR) continue;
      if (w <= 0) {
        *error = std::string("send: ") + std::strerror(errno);
        return false;
      }
      p += w;
      n -= static_cast<size_t>(w);
    }
    return true;
  }

  // More bytes into buf_; false on close, error or time-out.
  bool Fill(std::string* error) {
    pollfd p{fd_, POLLIN, 0};
    int ready = ::poll(&p, 1, static_cast<int>(timeout_.count()));
    if (ready <= 0) {
      *error = ready == 0 ? "time-out" : std::string("poll: ") + std::strerror(errno);
      return false;
    }
    char tmp[16384];
    ssize_t n = ::recv(fd_, tmp, sizeof tmp, 0);
    if (n < 0 && errno == EINTR) return Fill(error);
    if (n <= 0) {
      *error = n == 0 ? "closed" : std::string("recv: ") + std::strerror(errno);
      return false;
    }
    buf_.append(tmp, static_cast<size_t>(n));
    received_ += static_cast<size_t>(n);
    return true;
  }

  // Reads one answer into r; returns the number of bytes that arrived for it.
  size_t Read(Reply& r, bool head) {
    size_t end;
    while ((end = buf_.find("\r\n\r\n")) == std::string::npos) {
      if (!Fill(&r.error)) return received_;
    }
    std::string head_text = buf_.substr(0, end);
    buf_.erase(0, end + 4);
    size_t eol = head_text.find("\r\n");
    std::string status_line = head_text.substr(0, eol);
    if (status_line.rfind("HTTP/1.", 0) != 0 || status_line.size() < 12) {
      r.error = "bad status line: " + status_line;
      return received_;
    }
    r.status = std::strtol(status_line.c_str() + 9, nullptr, 10);
    if (r.status >= 100 && r.status < 200 && r.status != 101) {
      // An interim answer (100 Continue): the final one follows.
      r.status = 0;
      return Read(r, head);
    }
    r.answered = true;
    size_t pos = eol == std::string::npos ? head_text.size() : eol + 2;
    while (pos < head_text.size()) {
      size_t next = head_text.find("\r\n", pos);
      if (next == std::string::npos) next = head_text.size();
      std::string line = head_text.substr(pos, next - pos);
      pos = next + 2;
      size_t colon = line.find(':');
      if (colon == std::string::npos) continue;
      std::string name = line.substr(0, colon);
      for (auto& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      std::string value = line.substr(colon + 1);
      while (!value.empty() && value.front() == ' ') value.erase(value.begin());
      r.headers.emplace(name, value);
    }
    if (head || r.status == 204 || r.status == 304 || r.status == 101) {
      r.complete = true;
      return received_;
    }
    std::string te = r.Header("transfer-encoding");
    if (te.find("chunked") != std::string::npos) {
      while (true) {
        size_t le;
        while ((le = buf_.find("\r\n")) == std::string::npos) {
          if (!Fill(&r.error)) return received_;
        }
        size_t size = std::strtoul(buf_.substr(0, le).c_str(), nullptr, 16);
        while (buf_.size() < le + 2 + size + 2) {
          if (!Fill(&r.error)) return received_;
        }
        r.body.append(buf_, le + 2, size);
        buf_.erase(0, le + 2 + size + 2);
        if (size == 0) break;
      }
      r.complete = true;
      return received_;
    }
    std::string cl = r.Header("content-length");
    if (!cl.empty()) {
      size_t want = std::strtoul(cl.c_str(), nullptr, 10);
      while (buf_.size() < want) {
        if (!Fill(&r.error)) {
          r.body = buf_;
          buf_.clear();
          return received_;
        }
      }
      r.body = buf_.substr(0, want);
      buf_.erase(0, want);
      r.complete = true;
      return received_;
    }
    // Neither: the body ends with the connection.
    std::string ignored;
    while (Fill(&ignored)) {
    }
    r.body = buf_;
    buf_.clear();
    r.complete = ignored == "closed";
    if (!r.complete) r.error = ignored;
    return received_;
  }

  int port_;
  std::chrono::milliseconds timeout_;
  int fd_ = -1;
  std::string buf_;
  size_t received_ = 0;
};

}  // namespace orbisca::testing
