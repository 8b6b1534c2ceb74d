// GET /tasks/caldav: the user's dated tasks as an iCalendar feed, behind HTTP basic
// authentication instead of the bearer token, since calendar programs only speak that.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "caldav/basic_auth.h"
#include "caldav/ical.h"
#include "models/listings.h"
#include "models/records.h"
#include "models/user.h"
#include "routes/api/v1/handlers.h"
#include "routes/crud/handler.h"
#include "utils/password_work.h"

namespace orbisca::routes::api::v1 {

namespace {

constexpr int64_t kEventSeconds = 3600;

// Every refusal looks the same, so a client cannot tell an unknown name from a wrong
// password or an unconfirmed account.
Error Unauthorized(Context& c) {
  c.SetHeader("WWW-Authenticate", "Basic realm=\"Orbisca cal\"");
  return c.String(401, "Unauthorized.");
}

}  // namespace

Error Caldav(Context& c) {
  std::optional<caldav::BasicCredentials> creds = caldav::ParseBasicAuth(c.Header("Authorization"));
  models::UserLogin login;
  if (creds) {
    login.Username = creds->username;
    login.Password = creds->password;
  }
  // Asked even without credentials: with an empty name it refuses before any read.
  auto [user, err] = models::CheckUserCredentials(login);
  // Busy is no refusal: a calendar program asked again for the password would be wrong.
  if (err.As<utils::PasswordWorkBusy>()) return crud::HandleHTTPError(err, &c);
  if (!creds || err) return Unauthorized(c);

  auto [tasks, terr] = models::GetTasksByUser("", user, -1);
  if (terr) return crud::HandleHTTPError(terr, &c);

  std::vector<caldav::Event> events;
  for (const models::ListTask& t : tasks) {
    if (t.DueDateUnix == 0) continue;
    caldav::Event e;
    e.Summary = t.Text;
    e.Description = t.Description;
    e.TimestampUnix = t.Updated;
    e.StartUnix = t.DueDateUnix;
    // A due date at the end of the range keeps its end there instead of wrapping round.
    e.EndUnix = t.DueDateUnix > INT64_MAX - kEventSeconds ? INT64_MAX : t.DueDateUnix + kEventSeconds;
    if (t.ReminderUnix != 0) e.Alarms.push_back(caldav::Alarm{t.ReminderUnix, ""});
    events.push_back(std::move(e));
  }

  caldav::Config config{"Orbisca Calendar for " + user.Username, "Orbisca Todo App"};
  return c.String(200, caldav::ParseEvents(config, events));
}

}  // namespace orbisca::routes::api::v1
