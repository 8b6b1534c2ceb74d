#include "mail/worker.h"

#include <exception>
#include <limits>
#include <mutex>
#include <string>
#include <utility>

#include "config/config.h"
#include "log/log.h"
#include "mail/mail.h"

namespace orbisca::mail {
namespace {

// Process-wide; never destroyed, so that a worker still running at exit finds
// everything in place.
struct Daemon {
  std::mutex mu;
  std::shared_ptr<MailQueue> queue;
  std::unique_ptr<MailWorker> worker;
};

Daemon& TheDaemon() {
  static Daemon* d = new Daemon;
  return *d;
}

void Deliver(SmtpClient& client, const Message& m) {
  Envelope env;
  if (Error e = m.GetEnvelope(&env)) {
    LOG_ERROR("Error when sending mail: %s", e);
    return;
  }
  auto [text, rerr] = m.Render(std::chrono::system_clock::now());
  if (rerr) {
    LOG_ERROR("Error when sending mail: %s", rerr);
    return;
  }
  SmtpClient::Result r = client.Send(env, text);
  if (r.connect) {
    LOG_ERROR("Error during connect to smtp server: %s", r.connect);
  } else if (r.send) {
    LOG_ERROR("Error when sending mail: %s", r.send);
  }
}

}  // namespace

std::chrono::nanoseconds QueueTimeout() {
  const std::chrono::nanoseconds d = config::GetDuration("mailer.queuetimeout");
  const std::string text = config::GetString("mailer.queuetimeout");
  // Each duration unit contains one of these letters or the micro sign in UTF-8. Without any, the
  // value is a bare number that GetDuration returned as a count of nanoseconds: "45" arrives as 45
  // ns and becomes 45 s below.
  if (text.find_first_of("nsuhm") != std::string::npos || text.find("\xC2\xB5") != std::string::npos) return d;
  // Seconds; a count too large for the clock waits as good as for ever.
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max() / 1'000'000'000;
  return std::chrono::seconds(std::min<int64_t>(d.count(), kMax));
}

MailWorker::MailWorker(SmtpSettings settings, std::shared_ptr<MailQueue> queue)
    : settings_(std::move(settings)), queue_(std::move(queue)) {}

MailWorker::~MailWorker() { Stop(); }

void MailWorker::Start() {
  thread_ = std::thread([this] { Run(); });
}

void MailWorker::Stop() {
  // The flag has to be set before the queue is closed: a worker woken by Close then sees it and
  // leaves. A second call, such as the destructor's, finds no joinable thread and does nothing
  // more.
  stop_ = true;
  queue_->Close();
  if (thread_.joinable()) thread_.join();
}

void MailWorker::Run() {
  SmtpClient client(settings_);
  while (!stop_) {
    // Without an open connection the timer has nothing to close, so only a mail
    // can end the wait.
    std::optional<std::chrono::nanoseconds> wait;
    if (client.IsOpen()) wait = QueueTimeout();
    std::optional<Message> m = queue_->Pop(wait);
    if (stop_) break;
    if (m) {
      Deliver(client, *m);
      continue;
    }
    if (client.IsOpen()) {
      if (Error e = client.Close()) LOG_ERROR("Error closing the mail server connection: %s\n", e);
      LOG_INFO("Closed connection to mailserver");
    }
  }
  // Shutting down: the daemon stops quietly whatever the server says.
  (void)client.Close();
}

Error StartMailDaemon() {
  const int64_t length = config::GetInt("mailer.queuelength");
  if (length < 0) {
    return Error(log::Sprintf("Invalid mailer.queuelength %d: the mail queue length must not be negative", {length}));
  }
  Daemon& d = TheDaemon();
  std::lock_guard lock(d.mu);
  if (d.queue) return Error("The mail daemon is already started");
  d.queue = std::make_shared<MailQueue>(static_cast<size_t>(length));
  if (config::GetString("mailer.host").empty()) {
    LOG_WARNING("Mailer seems to be not configured! Please see the config docs for more details.");
    return {};
  }
  d.worker = std::make_unique<MailWorker>(SettingsFromConfig(), d.queue);
  d.worker->Start();
  return {};
}

std::shared_ptr<MailQueue> Queue() {
  Daemon& d = TheDaemon();
  std::lock_guard lock(d.mu);
  return d.queue;
}

// The queue to hand mails to: null while no worker takes them.
std::shared_ptr<MailQueue> WorkerQueue() {
  Daemon& d = TheDaemon();
  std::lock_guard lock(d.mu);
  return d.worker ? d.queue : nullptr;
}

void StopMailDaemonForTest() {
  Daemon& d = TheDaemon();
  std::unique_ptr<MailWorker> worker;
  {
    std::lock_guard lock(d.mu);
    // Moved out under the lock but destroyed after it: the destructor joins the thread, which may
    // be in the middle of a send, and Queue and WorkerQueue should not wait for that.
    worker = std::move(d.worker);
    if (d.queue) d.queue->Close();
    d.queue.reset();
  }
  worker.reset();
}

}  // namespace orbisca::mail
