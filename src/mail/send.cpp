#include <filesystem>
#include <string>

#include "config/config.h"
#include "log/log.h"
#include "mail/mail.h"
#include "mail/message.h"
#include "mail/queue.h"
#include "mail/template.h"
#include "mail/worker.h"
#include "utils/random.h"

namespace orbisca::mail {

void SendMail(const Opts& opts) {
  // Without a worker nothing would ever take the mail: drop it rather than let
  // the queue fill up and block requests.
  std::shared_ptr<MailQueue> q = WorkerQueue();
  if (!q) return;
  if (!q->Push(Compose(opts), kHandOffWait)) {
    LOG_ERROR("Error when queueing mail to %s: the mail queue is full, the mail is dropped", opts.To);
  }
}

Error SendMailWithTemplate(const std::string& to, const std::string& subject, const std::string& template_name,
                           TemplateData& data) {
  const std::filesystem::path dir = std::filesystem::path(config::GetString("service.rootpath")) / "templates" / "mail";
  TemplateSet set;
  if (Error e = TemplateSet::Load(dir, &set)) {
    FRAMEWORK_LOG_ERROR("Template: " + e.Text());
    return {};
  }
  auto [letters, rerr] = utils::MakeRandomString(13);
  if (rerr) return rerr;
  const std::string boundary = "np" + letters;
  data["Boundary"] = boundary;
  data["FrontendURL"] = config::GetString("service.frontendurl");

  Opts opts;
  if (Error e = set.Fill(template_name + ".html.tmpl", data, &opts.HTMLMessage)) {
    FRAMEWORK_LOG_ERROR("Template: " + e.Text());
    return {};
  }
  if (Error e = set.Fill(template_name + ".plain.tmpl", data, &opts.Message)) {
    FRAMEWORK_LOG_ERROR("Template: " + e.Text());
    return {};
  }
  opts.To = to;
  opts.Subject = subject;
  opts.ContentType = ContentTypeMultipart;
  opts.Boundary = boundary;
  SendMail(opts);
  return {};
}

}  // namespace orbisca::mail
