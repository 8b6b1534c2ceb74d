// Test support (header only, not part of the library): a real SMTP server on
// loopback (tests/smtp_sink.py, on aiosmtpd), certificates made with openssl, and
// capture of both loggers.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "log/log.h"

namespace orbisca::mail::testing {

// Gives the mail tests a live SMTP server process to talk to and a view of what the two loggers
// write. SmtpSink turns its options into command-line flags, forks the Python script and waits for
// a port file in its own temporary directory. The script's results come back as files there, which
// Transcript, Count and Mails read afresh on each call. Since server and worker run beside the
// test, waiting goes through Eventually rather than through signals between them. LogCapture
// redirects process-wide log outputs for its lifetime, so a thread that logs should be finished
// before it is destroyed.
inline std::string ReadFile(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

inline void WriteFile(const std::filesystem::path& p, const std::string& text) {
  std::ofstream out(p, std::ios::binary);
  out << text;
}

// Polls until pred holds or the time is up; says whether it held.
inline bool Eventually(const std::function<bool()>& pred, std::chrono::milliseconds limit = std::chrono::seconds(20)) {
  const auto end = std::chrono::steady_clock::now() + limit;
  // The predicate is tested before the clock, so it runs at least once even with a limit of zero.
  // A slow predicate can overrun the limit, as the time is looked at only between calls.
  while (!pred()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

class TempDir {
 public:
  TempDir() {
    // mkdtemp replaces the six X in place, hence the writable string; path_ is set only once the
    // directory exists.
    std::string tmpl = (std::filesystem::temp_directory_path() / "orbisca-mail-XXXXXX").string();
    if (!mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
    path_ = tmpl;
  }
  ~TempDir() {
    // The error_code overload keeps a failed removal from throwing out of the destructor; the
    // directory is then simply left behind.
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

// Runs a command and says whether it exited with 0.
inline bool Run(const std::vector<std::string>& argv, const std::filesystem::path& log) {
  pid_t pid = fork();
  if (pid == 0) {
    // Appending keeps the output of earlier commands that used the same log. If the log can't be
    // opened, the command still runs, with the output it inherited.
    int fd = open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    if (fd >= 0) {
      dup2(fd, 1);
      dup2(fd, 2);
    }
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    // execv does no PATH search, so argv[0] must be a full path. The pointers refer to the strings
    // in argv, which outlive the call.
    execv(args[0], args.data());
    // Reached only when execv failed. _exit skips the exit handlers and stdio buffers copied from
    // the parent, and the non-zero status makes Run return false.
    _exit(127);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  // A command killed by a signal has no exit status and counts as failed too.
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// A self-signed certificate whose subject alternative names are `san`
// ("DNS:localhost"); it also serves as its own CA file.
struct Certificate {
  // Paths of the two files, not their contents.
  std::string cert, key;
};
inline Certificate MakeCertificate(const std::filesystem::path& dir, const std::string& name, const std::string& san) {
  Certificate c{(dir / (name + ".crt")).string(), (dir / (name + ".key")).string()};
  // The key is written unencrypted (-nodes), so no passphrase is ever asked for, and CA:TRUE lets
  // a client name the same file as its trust root. Both file names come from `name`, so a second
  // certificate in one directory needs another name.
  if (!Run({"/usr/bin/openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", c.key, "-out", c.cert,
            "-days", "2", "-subj", "/CN=" + name, "-addext", "subjectAltName=" + san, "-addext",
            "basicConstraints=critical,CA:TRUE"},
           dir / "openssl.log")) {
    throw std::runtime_error("openssl failed: " + ReadFile(dir / "openssl.log"));
  }
  return c;
}

struct SinkOptions {
  std::string host = "127.0.0.1";
  std::optional<Certificate> tls{};  // offered by STARTTLS, or from the first byte
  bool implicit_tls = false;
  std::string auth{};  // mechanisms offered, "PLAIN,LOGIN,CRAM-MD5"; empty: no AUTH
  // Optional, because a delay of 0 is a real value and is still passed on; for the two counts
  // below, 0 means that the flag is left out.
  std::optional<double> drop_after_data{};
  int drop_at_mail = 0;
  int stall_at_mail = 0;
  bool trickle = false;
};

// The sink's account.
inline constexpr const char* kSinkUser = "mailuser";
inline constexpr const char* kSinkPassword = "mailsecret";

class SmtpSink {
 public:
  explicit SmtpSink(const SinkOptions& o = {}) {
    std::vector<std::string> argv = {
        "/usr/bin/python3", ORBISCA_SOURCE_DIR "/tests/smtp_sink.py", "--dir", dir_.path().string(), "--host", o.host};
    if (o.tls) argv.insert(argv.end(), {"--cert", o.tls->cert, "--key", o.tls->key});
    if (o.implicit_tls) argv.push_back("--implicit-tls");
    if (!o.auth.empty()) argv.insert(argv.end(), {"--auth", o.auth});
    if (o.drop_after_data) argv.insert(argv.end(), {"--drop-after-data", std::to_string(*o.drop_after_data)});
    if (o.drop_at_mail) argv.insert(argv.end(), {"--drop-at-mail", std::to_string(o.drop_at_mail)});
    if (o.stall_at_mail) argv.insert(argv.end(), {"--stall-at-mail", std::to_string(o.stall_at_mail)});
    if (o.trickle) argv.push_back("--trickle");
    int fds[2];
    // Close-on-exec matters for the write end: if the child kept a copy across execv, its standard
    // input would never reach end of file and it could not be told to stop. The copy that dup2
    // puts on descriptor 0 does not carry the flag, so it survives.
    if (pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
    const std::string err = (dir_.path() / "sink.err").string();
    pid_ = fork();
    if (pid_ == 0) {
      dup2(fds[0], 0);  // end of file on it tells the sink to stop
      int fd = open(err.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
      if (fd >= 0) {
        dup2(fd, 1);
        dup2(fd, 2);
      }
      std::vector<char*> args;
      for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
      args.push_back(nullptr);
      execv(args[0], args.data());
      _exit(127);
    }
    close(fds[0]);
    // Held open for as long as the sink should run; the destructor closes it to ask for the stop.
    stdin_ = fds[1];
    // The port file is the sign that the server is up. If it does not appear within the 20 seconds
    // of Eventually, the exception carries what the script printed.
    if (!Eventually([&] { return std::filesystem::exists(dir_.path() / "port"); })) {
      throw std::runtime_error("SMTP sink did not start: " + ReadFile(err));
    }
    port_ = std::stoi(ReadFile(dir_.path() / "port"));
  }

  ~SmtpSink() {
    close(stdin_);
    int status;
    // 250 rounds of 20 ms give the process about 5 seconds to end by itself before it is killed.
    // Both ways reap it, and dir_ is removed only after this body, when the process no longer
    // writes there.
    for (int i = 0; i < 250; ++i) {
      if (waitpid(pid_, &status, WNOHANG) == pid_) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    kill(pid_, SIGKILL);
    waitpid(pid_, &status, 0);
  }

  int port() const { return port_; }
  const std::filesystem::path& dir() const { return dir_.path(); }

  // Lines "<connection> <EVENT>" in order.
  std::vector<std::string> Transcript() const {
    std::vector<std::string> lines;
    // A log that does not exist yet reads as empty text, which gives no lines.
    std::istringstream in(ReadFile(dir_.path() / "transcript.log"));
    for (std::string l; std::getline(in, l);) lines.push_back(l);
    return lines;
  }
  // The events of every line that contains `word`.
  int Count(const std::string& word) const {
    int n = 0;
    // The leading space ties the match to the start of the event and keeps it off the connection
    // number: "QUIT" matches "1 QUIT". It is a prefix match, and a line counts once.
    for (const auto& l : Transcript()) n += l.find(" " + word) != std::string::npos;
    return n;
  }
  int Connections() const { return Count("CONNECT"); }

  std::vector<nlohmann::json> Mails() const {
    std::vector<nlohmann::json> out;
    // Mails are numbered from 1 and the first missing number ends the list.
    for (int i = 1;; ++i) {
      auto p = dir_.path() / ("mail-" + std::to_string(i) + ".json");
      if (!std::filesystem::exists(p)) break;
      out.push_back(nlohmann::json::parse(ReadFile(p)));
    }
    return out;
  }
  bool WaitForMails(size_t n) {
    // More mails than asked for also satisfy this, so a test that needs an exact number must check
    // it separately.
    return Eventually([&] { return Mails().size() >= n; });
  }

 private:
  TempDir dir_;
  pid_t pid_ = -1;
  int stdin_ = -1;
  int port_ = 0;
};

// Collects the lines of the application log and of the framework logger.
class LogCapture {
 public:
  LogCapture() {
    log::SetOutput([this](std::string_view l) { Add(app_, l); });
    log::SetFrameworkOutput([this](std::string_view l) { Add(framework_, l); }, false);
  }
  ~LogCapture() {
    // Replaces the callbacks that hold `this` before the mutex and the vectors go away.
    log::SetOutput({});
    log::SetFrameworkOutput({}, false);
  }
  std::vector<std::string> App() const { return Get(app_); }
  std::vector<std::string> Framework() const { return Get(framework_); }
  int AppCount(const std::string& text) const {
    int n = 0;
    // Counts lines, not occurrences: a line holding the text twice adds one.
    for (const auto& l : App()) n += l.find(text) != std::string::npos;
    return n;
  }
  bool WaitForApp(const std::string& text, int times = 1) {
    return Eventually([&] { return AppCount(text) >= times; });
  }

 private:
  void Add(std::vector<std::string>& v, std::string_view l) {
    std::lock_guard lock(mu_);
    // Copies the text, since the view need not outlive the callback.
    v.emplace_back(l);
  }
  std::vector<std::string> Get(const std::vector<std::string>& v) const {
    std::lock_guard lock(mu_);
    // Returns a copy made under the lock, so a test can walk the lines while other threads go on
    // logging.
    return v;
  }
  // One mutex guards both vectors; mutable, so that the const getters can lock it.
  mutable std::mutex mu_;
  std::vector<std::string> app_, framework_;
};

}  // namespace orbisca::mail::testing
