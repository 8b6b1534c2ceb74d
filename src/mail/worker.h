// The mail worker: takes mails off a queue and sends them over one SMTP
// connection, which it closes after mailer.queuetimeout without a mail.
#pragma once

#include <atomic>
#include <chrono>
#include <memory>
#include <thread>

#include "mail/queue.h"
#include "mail/smtp.h"

namespace orbisca::mail {

// mailer.queuetimeout: a plain number counts seconds; a value written with units
// ("90s", "500ms") is taken as that duration.
std::chrono::nanoseconds QueueTimeout();

class MailWorker {
 public:
  MailWorker(SmtpSettings settings, std::shared_ptr<MailQueue> queue);
  ~MailWorker();  // Stop

  void Start();
  // Ends the thread and closes an open connection. The process-wide worker is
  // never stopped; this serves tests.
  void Stop();

 private:
  void Run();

  const SmtpSettings settings_;
  const std::shared_ptr<MailQueue> queue_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// The process-wide queue while a worker takes mails off it, else null.
std::shared_ptr<MailQueue> WorkerQueue();

// Stops the worker that StartMailDaemon started and forgets the queue, so that a
// test may start the daemon again.
void StopMailDaemonForTest();

}  // namespace orbisca::mail
