/*
 * Builds the constant table of HTTP routes and hands it out as a span. Four constexpr factories
 * fill the rows, and they differ in what serves the request: Own and Hidden store a function,
 * Generic a shared record handler with an operation, and Mounted a pointer to a member of Mounts.
 * Own and Generic also store the texts and record descriptions for the API document, so a route
 * and its documentation are edited in one row. Nothing here runs at start-up or changes later; the
 * table is a compile-time constant made of literals and addresses of static objects.
 */
#include "routes/route_table.h"

#include "models/records.h"
#include "routes/api/v1/handlers.h"
#include "routes/api/v1/records.h"

namespace orbisca::routes {
namespace {

namespace v1 = api::v1;
using crud::HandlerOf;

// Makes a documented row for a handler written for that one route. The path is given twice because
// the two notations differ: path marks a parameter with a colon, doc_path with braces, as in
// "/namespaces/:namespace/lists" and "/namespaces/{id}/lists". The text arguments share one type,
// so their order alone tells doc_path, tag, summary and description apart, and the compiler
// accepts two that are swapped.
constexpr Route Own(std::string_view method, std::string_view path, bool open, Error (*handler)(http::Context&),
                    std::string_view doc_path, std::string_view tag, std::string_view summary,
                    std::string_view description, Describe body, std::string_view body_name,
                    std::string_view body_description, std::array<Answer, 6> answers, Query query = Query::None) {
  // Fields not assigned below keep the defaults of Route. As kRoutes is constexpr, a field with
  // neither a value from here nor a default would stop the table from compiling.
  Route r;
  r.method = method;
  r.path = path;
  // True puts the route outside the token check. It doesn't mean that no credentials are needed:
  // "/tasks/caldav" is open and adds BasicAuth() to its row.
  r.open = open;
  r.handler = handler;
  r.doc_path = doc_path;
  r.tag = tag;
  r.summary = summary;
  r.description = description;
  // The function that describes the record expected in the request. Rows without a request body,
  // such as GET "/user", pass nullptr here and empty strings for the two body texts.
  r.body = body;
  r.body_name = body_name;
  r.body_description = body_description;
  // Room for six answers. A row may list fewer, and the rest are value-initialized: "/login" gives
  // 200, 400, 404, 412 and 500, which leaves one blank entry at the end. Code that walks the array
  // has to expect such blanks, and a seventh answer doesn't compile until the array grows.
  r.answers = answers;
  // Stays Query::None unless a row says otherwise; GET "/users" passes Query::SearchOnly because
  // it filters by a search text.
  r.query = query;
  return r;
}

// A route of the generic handler; every generic route stands behind the token check.
template <class Kind>
constexpr Route Generic(std::string_view method, std::string_view path, const crud::KindHandler<Kind>& handler, Op op,
                        Words words, std::string_view doc_path, std::string_view tag, std::string_view summary,
                        std::string_view description) {
  // No argument sets open, so these rows rely on the default in Route to stay behind the token
  // check. Changing that default would change the access to all generic routes at once.
  Route r;
  r.method = method;
  r.path = path;
  // Stores an address, not a copy, so the handler must have static storage. The constexpr table
  // enforces this: a pointer to a temporary isn't a constant expression and would fail to compile.
  r.generic = &handler;
  // Kind is deduced from the handler argument, so the described record and the handler that serves
  // it can't drift apart within a row.
  r.kind = &Kind::Describe;
  // Tells the rows that share a handler apart. HandlerOf<models::List> stands behind five of them,
  // from Op::ReadAll to Op::Delete, and the method alone wouldn't do: GET is used for both ReadAll
  // and ReadOne.
  r.op = op;
  // Starts out as the record itself, which fits lists such as GET "/teams". Where the elements of
  // a list have another shape, the row names it with Lists(): "/lists/:list/teams" is handled as
  // models::TeamList but lists models::TeamWithRight.
  r.listing = &Kind::Describe;
  // Unlike Own, this factory takes neither a body description nor a list of answers. A row names
  // further refusals with Also(), for instance 409 where a team or user is added to something.
  r.body_name = words.body_name;
  r.noun = words.noun;
  r.doc_path = doc_path;
  r.tag = tag;
  r.summary = summary;
  r.description = description;
  return r;
}

// A route left out of the document.
constexpr Route Hidden(std::string_view method, std::string_view path, bool open, Error (*handler)(http::Context&)) {
  // Fills in just what is needed to serve the request. The document fields keep their defaults, so
  // a route that is to be documented needs Own instead. "/tokenTest" is made this way and passes
  // kToken, which shows that being hidden and being open are separate choices.
  Route r;
  r.method = method;
  r.path = path;
  r.open = open;
  r.handler = handler;
  return r;
}

// A route left out of the document and served by a handler supplied from above.
constexpr Route Mounted(std::string_view method, std::string_view path, bool open, http::Handler Mounts::*slot) {
  // The handler isn't known when the table is compiled, so the row can't hold it.
  Route r;
  r.method = method;
  r.path = path;
  r.open = open;
  // A pointer to a member says which slot of Mounts to use, not which object. Whoever serves the
  // row needs a Mounts object to get the handler, as in mounts.*route.mounted. The handler and
  // generic fields stay at their defaults, so code that dispatches a row has to look at this field
  // as well.
  r.mounted = slot;
  return r;
}

// Names for the open argument, so that a row doesn't show a bare true or false whose meaning is
// easy to turn round.
constexpr bool kOpen = true;
constexpr bool kToken = false;

// The answers most refusals carry: an error kind's {"code", "message"}, or a {"message"}.
constexpr Describe kError = &models::HTTPErrorRecord::Describe;
// Also used for successes that have nothing but a text to return, such as the 200 of
// "/user/password/reset". The choice is made per route and code, not per code: a 400 is kError for
// "/login" but kMessage for "/user/confirm", so copying a row means checking its answers against
// its handler.
constexpr Describe kMessage = &models::Message::Describe;

// The wording for the generic rows, one constant per kind of record, so the rows of one kind can't
// differ in it. Generic copies both strings into the route.
constexpr Words kListWords{"list", "list"};
constexpr Words kTaskWords{"task", "task"};
// A relation has the same first word as the record it hangs on and differs in the second. That is
// why the pair can't be reduced to one string: kListWords and this one both begin with "list".
constexpr Words kTeamListWords{"list", "team <-> list relation"};
constexpr Words kListUserWords{"list", "user <-> list relation"};
constexpr Words kNamespaceWords{"namespace", "namespace"};
constexpr Words kTeamNamespaceWords{"namespace", "team <-> namespace relation"};
constexpr Words kNamespaceUserWords{"namespace", "user <-> namespace relation"};
constexpr Words kTeamWords{"team", "team"};
// A membership follows the pattern of the shares: its first word is that of the team it belongs
// to.
constexpr Words kTeamMemberWords{"team", "team member"};

// Rows in registration order: the open routes, then those behind the token check.
constexpr Route kRoutes[] = {
    // Open routes.
    Mounted("GET", "/swagger/*", kOpen, &Mounts::viewer),
    Own("POST", "/login", kOpen, &v1::Login, "/login", "user", "Login",
        "Logs a user in and returns a token for the other routes.", &models::UserLogin::Describe, "credentials",
        "The login credentials",
        {{{200, &v1::Token::Describe}, {400, kError}, {404, kError}, {412, kError}, {500, kMessage}}}),
    Own("POST", "/register", kOpen, &v1::RegisterUser, "/register", "user", "Register",
        "Creates a new user account; its e-mail address has to be confirmed before the first login.",
        &models::APIUserPassword::Describe, "credentials", "The user credentials",
        {{{200, &models::User::Describe}, {400, kError}, {500, kMessage}}}),
    Own("POST", "/user/password/token", kOpen, &v1::UserRequestResetPasswordToken, "/user/password/token", "user",
        "Request password reset token", "Mails the user a token with which the password can be reset.",
        &models::PasswordTokenRequest::Describe, "credentials", "The user name of the account",
        {{{200, kMessage}, {400, kMessage}, {404, kError}, {500, kMessage}}}),
    Own("POST", "/user/password/reset", kOpen, &v1::UserResetPassword, "/user/password/reset", "user",
        "Resets a password", "Sets a new password with the token of a password reset mail.",
        &models::PasswordReset::Describe, "credentials", "The reset token and the new password",
        {{{200, kMessage}, {400, kError}, {412, kError}, {500, kMessage}}}),
    Own("POST", "/user/confirm", kOpen, &v1::UserConfirmEmail, "/user/confirm", "user",
        "Confirm the email of a new user", "Confirms the e-mail address with the token of the confirmation mail.",
        &models::EmailConfirm::Describe, "credentials", "The confirmation token",
        {{{200, kMessage}, {400, kMessage}, {412, kError}, {500, kMessage}}}),
    Own("GET", "/tasks/caldav", kOpen, &v1::Caldav, "/tasks/caldav", "task",
        "CalDAV-readable format with all tasks as calendar events.",
        "Returns every task with a due date that the user can reach as an iCalendar feed, one event per "
        "task. Authenticates with the user's name and password over HTTP basic authentication.",
        nullptr, "", "", {{{200, kText}, {401, kText}, {500, kMessage}}})
        .BasicAuth(),

    // Behind the token check.
    Hidden("POST", "/tokenTest", kToken, &v1::CheckToken),
    Own("GET", "/user", kToken, &v1::UserShow, "/user", "user", "Get user information",
        "Returns the current user object.", nullptr, "", "",
        {{{200, &models::User::Describe}, {404, kError}, {500, kMessage}}}),
    Own("POST", "/user/password", kToken, &v1::UserChangePassword, "/user/password", "user", "Change password",
        "Changes the password of the current user.", &v1::UserPassword::Describe, "userPassword",
        "The current and the new password",
        {{{200, kMessage}, {400, kError}, {404, kError}, {412, kError}, {500, kMessage}}}),
    Own("GET", "/users", kToken, &v1::UserList, "/users", "user", "Get users",
        "Lists all users whose user name contains the search text, without their e-mail addresses.", nullptr, "", "",
        {{{200, &models::User::Describe, true}, {500, kMessage}}}, Query::SearchOnly),
    Own("GET", "/namespaces/:namespace/lists", kToken, &v1::GetListsByNamespaceID, "/namespaces/{id}/lists",
        "namespace", "Get all lists in a namespace", "Returns all lists inside of a namespace.", nullptr, "", "",
        {{{200, &models::List::Describe, true}, {403, kMessage}, {404, kMessage}, {500, kMessage}}}),

    // The generic record handler.
    Generic("GET", "/lists", HandlerOf<models::List>, Op::ReadAll, kListWords, "/lists", "list",
            "Get all lists of the user", "Returns all lists the user has access to.")
        .Also({404, kError}),
    Generic("GET", "/lists/:list", HandlerOf<models::List>, Op::ReadOne, kListWords, "/lists/{id}", "list",
            "Gets one list", "Returns a list by its ID."),
    Generic("PUT", "/namespaces/:namespace/lists", HandlerOf<models::List>, Op::Create, kListWords,
            "/namespaces/{namespaceID}/lists", "list", "Creates a new list", "Creates a new list in a namespace."),
    Generic("POST", "/lists/:list", HandlerOf<models::List>, Op::Update, kListWords, "/lists/{id}", "list",
            "Updates a list", "Updates a list. This does not include adding a task (see PUT /lists/{id})."),
    Generic("DELETE", "/lists/:list", HandlerOf<models::List>, Op::Delete, kListWords, "/lists/{id}", "list",
            "Deletes a list", "Deletes a list with all of its tasks."),

    Generic("GET", "/tasks", HandlerOf<models::ListTask>, Op::ReadAll, kTaskWords, "/tasks", "task", "Get tasks",
            "Returns all tasks on any list the user has access to, latest due date first.")
        .Also({404, kError}),
    Generic("PUT", "/lists/:list", HandlerOf<models::ListTask>, Op::Create, kTaskWords, "/lists/{id}", "task",
            "Create a task", "Inserts a task into a list."),
    Generic("POST", "/tasks/:listtask", HandlerOf<models::ListTask>, Op::Update, kTaskWords, "/tasks/{id}", "task",
            "Update a task", "Updates a task. Marking it done is an update as well."),
    Generic("DELETE", "/tasks/:listtask", HandlerOf<models::ListTask>, Op::Delete, kTaskWords, "/tasks/{id}", "task",
            "Delete a task", "Deletes a task from a list."),

    Generic("GET", "/lists/:list/teams", HandlerOf<models::TeamList>, Op::ReadAll, kTeamListWords, "/lists/{id}/teams",
            "sharing", "Get teams on a list", "Returns the teams that have access to a list, with their right.")
        .Lists(&models::TeamWithRight::Describe)
        .Also({403, kError})
        .Also({404, kError}),
    Generic("PUT", "/lists/:list/teams", HandlerOf<models::TeamList>, Op::Create, kTeamListWords, "/lists/{id}/teams",
            "sharing", "Add a team to a list", "Gives a team access to a list.")
        .Also({409, kError}),
    Generic("POST", "/lists/:list/teams/:team", HandlerOf<models::TeamList>, Op::Update, kTeamListWords,
            "/lists/{listID}/teams/{teamID}", "sharing", "Update a team <-> list relation",
            "Changes the right of a team on a list."),
    Generic("DELETE", "/lists/:list/teams/:team", HandlerOf<models::TeamList>, Op::Delete, kTeamListWords,
            "/lists/{listID}/teams/{teamID}", "sharing", "Delete a team from a list",
            "Takes the access to a list away from a team."),

    Generic("GET", "/lists/:list/users", HandlerOf<models::ListUser>, Op::ReadAll, kListUserWords, "/lists/{id}/users",
            "sharing", "Get users on a list", "Returns the users that have access to a list, with their right.")
        .Lists(&models::UserWithRight::Describe)
        .Also({403, kError})
        .Also({404, kError}),
    Generic("PUT", "/lists/:list/users", HandlerOf<models::ListUser>, Op::Create, kListUserWords, "/lists/{id}/users",
            "sharing", "Add a user to a list", "Gives a user access to a list.")
        .Also({409, kError}),
    Generic("POST", "/lists/:list/users/:user", HandlerOf<models::ListUser>, Op::Update, kListUserWords,
            "/lists/{listID}/users/{userID}", "sharing", "Update a user <-> list relation",
            "Changes the right of a user on a list."),
    Generic("DELETE", "/lists/:list/users/:user", HandlerOf<models::ListUser>, Op::Delete, kListUserWords,
            "/lists/{listID}/users/{userID}", "sharing", "Delete a user from a list",
            "Takes the access to a list away from a user."),

    Generic("GET", "/namespaces", HandlerOf<models::Namespace>, Op::ReadAll, kNamespaceWords, "/namespaces",
            "namespace", "Get all namespaces a user has access to",
            "Returns all namespaces the user has access to, with their lists.")
        .Lists(&models::NamespaceWithLists::Describe)
        .Also({404, kError}),
    Generic("GET", "/namespaces/:namespace", HandlerOf<models::Namespace>, Op::ReadOne, kNamespaceWords,
            "/namespaces/{id}", "namespace", "Gets one namespace", "Returns a namespace by its ID."),
    Generic("PUT", "/namespaces", HandlerOf<models::Namespace>, Op::Create, kNamespaceWords, "/namespaces", "namespace",
            "Creates a new namespace", "Creates a new namespace owned by the user."),
    Generic("POST", "/namespaces/:namespace", HandlerOf<models::Namespace>, Op::Update, kNamespaceWords,
            "/namespaces/{id}", "namespace", "Updates a namespace", "Updates a namespace."),
    Generic("DELETE", "/namespaces/:namespace", HandlerOf<models::Namespace>, Op::Delete, kNamespaceWords,
            "/namespaces/{id}", "namespace", "Deletes a namespace", "Deletes a namespace with all of its lists."),

    Generic("GET", "/namespaces/:namespace/teams", HandlerOf<models::TeamNamespace>, Op::ReadAll, kTeamNamespaceWords,
            "/namespaces/{id}/teams", "sharing", "Get teams on a namespace",
            "Returns the teams that have access to a namespace, with their right.")
        .Lists(&models::TeamWithRight::Describe)
        .Also({403, kError})
        .Also({404, kError}),
    Generic("PUT", "/namespaces/:namespace/teams", HandlerOf<models::TeamNamespace>, Op::Create, kTeamNamespaceWords,
            "/namespaces/{id}/teams", "sharing", "Add a team to a namespace", "Gives a team access to a namespace.")
        .Also({409, kError}),
    Generic("POST", "/namespaces/:namespace/teams/:team", HandlerOf<models::TeamNamespace>, Op::Update,
            kTeamNamespaceWords, "/namespaces/{namespaceID}/teams/{teamID}", "sharing",
            "Update a team <-> namespace relation", "Changes the right of a team on a namespace."),
    Generic("DELETE", "/namespaces/:namespace/teams/:team", HandlerOf<models::TeamNamespace>, Op::Delete,
            kTeamNamespaceWords, "/namespaces/{namespaceID}/teams/{teamID}", "sharing",
            "Delete a team from a namespace", "Takes the access to a namespace away from a team."),

    Generic("GET", "/namespaces/:namespace/users", HandlerOf<models::NamespaceUser>, Op::ReadAll, kNamespaceUserWords,
            "/namespaces/{id}/users", "sharing", "Get users on a namespace",
            "Returns the users that have access to a namespace, with their right.")
        .Lists(&models::UserWithRight::Describe)
        .Also({403, kError})
        .Also({404, kError}),
    Generic("PUT", "/namespaces/:namespace/users", HandlerOf<models::NamespaceUser>, Op::Create, kNamespaceUserWords,
            "/namespaces/{id}/users", "sharing", "Add a user to a namespace", "Gives a user access to a namespace.")
        .Also({409, kError}),
    Generic("POST", "/namespaces/:namespace/users/:user", HandlerOf<models::NamespaceUser>, Op::Update,
            kNamespaceUserWords, "/namespaces/{namespaceID}/users/{userID}", "sharing",
            "Update a user <-> namespace relation", "Changes the right of a user on a namespace."),
    Generic("DELETE", "/namespaces/:namespace/users/:user", HandlerOf<models::NamespaceUser>, Op::Delete,
            kNamespaceUserWords, "/namespaces/{namespaceID}/users/{userID}", "sharing",
            "Delete a user from a namespace", "Takes the access to a namespace away from a user."),

    Generic("GET", "/teams", HandlerOf<models::Team>, Op::ReadAll, kTeamWords, "/teams", "team", "Get teams",
            "Returns all teams the user is a member of."),
    Generic("GET", "/teams/:team", HandlerOf<models::Team>, Op::ReadOne, kTeamWords, "/teams/{id}", "team",
            "Gets one team", "Returns a team by its ID, with its members."),
    Generic("PUT", "/teams", HandlerOf<models::Team>, Op::Create, kTeamWords, "/teams", "team", "Creates a new team",
            "Creates a team; its creator becomes its first member and admin."),
    Generic("POST", "/teams/:team", HandlerOf<models::Team>, Op::Update, kTeamWords, "/teams/{id}", "team",
            "Updates a team", "Updates a team."),
    Generic("DELETE", "/teams/:team", HandlerOf<models::Team>, Op::Delete, kTeamWords, "/teams/{id}", "team",
            "Deletes a team", "Deletes a team with its memberships and shares."),

    Generic("PUT", "/teams/:team/members", HandlerOf<models::TeamMember>, Op::Create, kTeamMemberWords,
            "/teams/{id}/members", "team", "Add a user to a team", "Adds a user to a team.")
        .Also({409, kError}),
    Generic("DELETE", "/teams/:team/members/:user", HandlerOf<models::TeamMember>, Op::Delete, kTeamMemberWords,
            "/teams/{id}/members/{userID}", "team", "Remove a user from a team",
            "Removes a user from a team. The last member cannot be removed.")
        .Also({400, kError}),
};

}  // namespace

// The span points at the static array, so nothing is copied and it stays valid for the whole run
// of the program. The array is private to this source, which makes this function the way to reach
// it. The length comes from the array itself, so a new row needs no count to be updated, and
// callers see the rows in the order written above.
std::span<const Route> RouteTable() { return kRoutes; }

}  // namespace orbisca::routes
