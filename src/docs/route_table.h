// The route table of the "/api/v1" group as data: every route with the handler that
// serves it and what the API document says of it. RegisterRoutes registers exactly
// these rows and the document is generated from them (docs/document.h), so a route
// cannot be added, moved or dropped without the document following.
//
// Header only and free of dependencies, so the route layer can read it without linking
// the document. Constant data: safe from any thread.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string_view>

namespace orbisca::docs {

// The handler of a route. Generic: the generic record handler instance of `kind`.
enum class Endpoint : uint8_t {
  Viewer,
  Login,
  RegisterUser,
  UserRequestResetPasswordToken,
  UserResetPassword,
  UserConfirmEmail,
  Caldav,
  CheckToken,
  UserShow,
  UserChangePassword,
  UserList,
  // Answers GET on "/namespaces/:namespace/lists", while PUT on the same path goes to the generic
  // handler with Record::List and Op::Create. Sharing a path does not mean sharing an endpoint.
  GetListsByNamespaceID,
  // Not enough by itself to find a handler: kind and op of the row must be read with it. It is
  // also the default of Route::endpoint, so a row built without naming an endpoint counts as
  // generic.
  Generic,
};

// The records that travel in bodies, as the document knows them. String is a text body.
enum class Record : uint8_t {
  // The default of kind, body and Answer::record, meaning that no record applies. GET /user has it
  // as body because the request carries none.
  None,
  String,
  APIUserPassword,
  EmailConfirm,
  HTTPError,
  List,
  // Its create route is PUT "/lists/:list", not a path under "/tasks"; the kind, not the path,
  // tells which record a generic row handles.
  ListTask,
  ListUser,
  // The 500 answer of every Own row uses it, whereas other refusals differ by route: 400 is an
  // HTTPError for /login but a Message for /user/confirm.
  Message,
  Namespace,
  NamespaceUser,
  NamespaceWithLists,
  PasswordReset,
  PasswordTokenRequest,
  Team,
  TeamList,
  // Has rows for Create and Delete only, so a membership cannot be updated or listed through a
  // route of its own.
  TeamMember,
  TeamNamespace,
  TeamUser,
  TeamWithRight,
  User,
  UserLogin,
  UserWithRight,
  Token,         // v1
  UserPassword,  // v1
};

// The operation of a generic instance.
enum class Op : uint8_t { None, ReadAll, ReadOne, Create, Update, Delete };

// Query parameters a route documents.
enum class Query : uint8_t { None, Paged, SearchOnly };

// One answer: a status with its body, a single record or a list of them.
struct Answer {
  // Login fills five of the six slots with 200, 400, 404, 412 and 500; the sixth keeps this 0, and
  // a reader stops there.
  int status = 0;  // 0 ends the list
  Record record = Record::None;
  // GET /users gives {200, R::User, true}, an array of users; its {500, R::Message} leaves the
  // flag out and so means one message.
  bool list = false;
};

// One row of the table. The text fields are views that own nothing; the rows point them at string
// literals, which live as long as the program. A row filled from a temporary string would be left
// with dangling views.
struct Route {
  // Method and path together identify a row, not the path alone: "/lists/:list" occurs with GET,
  // POST and DELETE for List and with PUT for ListTask.
  std::string_view method;
  // Parameters are written ":name" here and "{name}" in doc_path, and the names may differ:
  // "/lists/:list/teams/:team" is documented as "/lists/{listID}/teams/{teamID}". Neither is
  // derived from the other here, so a changed path needs both edited.
  std::string_view path;  // below the group prefix, as the router takes it
  // False by default, so a row that does not say otherwise stays behind the token check.
  bool open = false;      // registered before the token check
  Endpoint endpoint = Endpoint::Generic;
  Record kind = Record::None;  // Generic: the record of the instance
  // Not implied by the method: GET is ReadAll on "/teams" and ReadOne on "/teams/:team". PUT
  // creates and POST updates throughout the generic rows.
  Op op = Op::None;            // Generic: which of its five operations

  // The document. An empty doc_path leaves the route out of it.
  std::string_view doc_path;
  // Groups by subject rather than by path: "/lists/:list/teams" carries "sharing", and PUT
  // "/lists/:list" carries "task".
  std::string_view tag;
  std::string_view summary;
  std::string_view description;

  // Own handlers only; the generic ones follow from kind and op (docs/document.cpp).
  Record body = Record::None;
  // Empty together with body_description when body is None, as in GET /user; the rows with a body
  // set all three.
  std::string_view body_name;
  std::string_view body_description;
  // Set by GET /users alone, which documents a search but no paging.
  Query query = Query::None;
  // The braces set every unused slot to status 0. The longest list in the table has five answers,
  // so a terminator remains; six answers would fill the array and leave none, so a loop over it
  // must also stop at the array's end.
  std::array<Answer, 6> answers{};  // the success answer first, then the refusals
};

namespace table {

// Builds the row of a handler with its own Endpoint value. Nothing about such a handler can be
// worked out from kind and op, so the caller spells out body and answers. Being constexpr, it runs
// while kRoutes is compiled, and the table needs no initialisation at run time; code that runs
// during static initialisation can already read it.
constexpr Route Own(std::string_view method, std::string_view path, bool open, Endpoint e,
                    std::string_view doc_path, std::string_view tag, std::string_view summary,
                    std::string_view description, Record body, std::string_view body_name,
                    std::string_view body_description, std::array<Answer, 6> answers,
                    Query query = Query::None) {
  Route r;
  r.method = method;
  r.path = path;
  r.open = open;
  r.endpoint = e;
  r.doc_path = doc_path;
  r.tag = tag;
  r.summary = summary;
  r.description = description;
  r.body = body;
  r.body_name = body_name;
  r.body_description = body_description;
  // A row writes three opening braces for this: one for the std::array, one for the C array inside
  // it and one for the first Answer. Entries the row leaves out are value-initialised and get
  // status 0.
  r.answers = answers;
  r.query = query;
  return r;
}

// Builds the row of a generic record handler. It takes neither body nor answers, as the document
// derives those from kind and op, nor an open flag, which keeps each such route behind the token
// check.
constexpr Route Generic(std::string_view method, std::string_view path, Record kind, Op op,
                        std::string_view doc_path, std::string_view tag, std::string_view summary,
                        std::string_view description) {
  Route r;
  r.method = method;
  r.path = path;
  r.endpoint = Endpoint::Generic;
  // kind and op must fit the method and path, since nothing here checks them against each other.
  // PUT "/namespaces/:namespace/lists" creates a List, so its row gives R::List and Op::Create
  // although the path starts with a namespace.
  r.kind = kind;
  r.op = op;
  r.doc_path = doc_path;
  r.tag = tag;
  r.summary = summary;
  r.description = description;
  return r;
}

constexpr Route Hidden(std::string_view method, std::string_view path, bool open, Endpoint e) {
  Route r;
  r.method = method;
  r.path = path;
  r.open = open;
  // kind and op stay None, so Endpoint::Generic must not be passed here: the row would name no
  // instance.
  r.endpoint = e;
  return r;
}

using R = Record;
// Names for the bare true and false in the open argument of Own and Hidden, so a row shows on
// which side of the token check it lies.
constexpr bool kOpen = true;
constexpr bool kToken = false;

// Rows in registration order: the open routes, then those behind the token check.
inline constexpr Route kRoutes[] = {
    // Open routes.
    Hidden("GET", "/swagger/*", kOpen, Endpoint::Viewer),
    Own("POST", "/login", kOpen, Endpoint::Login, "/login", "user", "Login",
        "Logs a user in and returns a token for the other routes.", R::UserLogin, "credentials",
        "The login credentials",
        {{{200, R::Token}, {400, R::HTTPError}, {404, R::HTTPError}, {412, R::HTTPError}, {500, R::Message}}}),
    Own("POST", "/register", kOpen, Endpoint::RegisterUser, "/register", "user", "Register",
        "Creates a new user account; its e-mail address has to be confirmed before the first login.",
        R::APIUserPassword, "credentials", "The user credentials",
        {{{200, R::User}, {400, R::HTTPError}, {500, R::Message}}}),
    Own("POST", "/user/password/token", kOpen, Endpoint::UserRequestResetPasswordToken,
        "/user/password/token", "user", "Request password reset token",
        "Mails the user a token with which the password can be reset.", R::PasswordTokenRequest,
        "credentials", "The user name of the account",
        {{{200, R::Message}, {400, R::Message}, {404, R::HTTPError}, {500, R::Message}}}),
    Own("POST", "/user/password/reset", kOpen, Endpoint::UserResetPassword, "/user/password/reset", "user",
        "Resets a password", "Sets a new password with the token of a password reset mail.",
        R::PasswordReset, "credentials", "The reset token and the new password",
        {{{200, R::Message}, {400, R::HTTPError}, {412, R::HTTPError}, {500, R::Message}}}),
    Own("POST", "/user/confirm", kOpen, Endpoint::UserConfirmEmail, "/user/confirm", "user",
        "Confirm the email of a new user", "Confirms the e-mail address with the token of the confirmation mail.",
        R::EmailConfirm, "credentials", "The confirmation token",
        {{{200, R::Message}, {400, R::Message}, {412, R::HTTPError}, {500, R::Message}}}),
    Own("GET", "/tasks/caldav", kOpen, Endpoint::Caldav, "/tasks/caldav", "task", "CalDAV-readable format with all tasks as calendar events.",
        "Returns every task with a due date that the user can reach as an iCalendar feed, one event per "
        "task. Authenticates with the user's name and password over HTTP basic authentication.",
        R::None, "", "", {{{200, R::String}, {401, R::String}, {500, R::Message}}}),

    // Behind the token check.
    Hidden("POST", "/tokenTest", kToken, Endpoint::CheckToken),
    Own("GET", "/user", kToken, Endpoint::UserShow, "/user", "user", "Get user information",
        "Returns the current user object.", R::None, "", "",
        {{{200, R::User}, {404, R::HTTPError}, {500, R::Message}}}),
    Own("POST", "/user/password", kToken, Endpoint::UserChangePassword, "/user/password", "user",
        "Change password", "Changes the password of the current user.", R::UserPassword, "userPassword",
        "The current and the new password",
        {{{200, R::Message}, {400, R::HTTPError}, {404, R::HTTPError}, {412, R::HTTPError}, {500, R::Message}}}),
    Own("GET", "/users", kToken, Endpoint::UserList, "/users", "user", "Get users",
        "Lists all users whose user name contains the search text, without their e-mail addresses.", R::None,
        "", "", {{{200, R::User, true}, {500, R::Message}}}, Query::SearchOnly),
    Own("GET", "/namespaces/:namespace/lists", kToken, Endpoint::GetListsByNamespaceID,
        "/namespaces/{id}/lists", "namespace", "Get all lists in a namespace",
        "Returns all lists inside of a namespace.", R::None, "", "",
        {{{200, R::List, true}, {403, R::Message}, {404, R::Message}, {500, R::Message}}}),

    // The generic record handler.
    Generic("GET", "/lists", R::List, Op::ReadAll, "/lists", "list", "Get all lists of the user",
            "Returns all lists the user has access to."),
    Generic("GET", "/lists/:list", R::List, Op::ReadOne, "/lists/{id}", "list", "Gets one list",
            "Returns a list by its ID."),
    Generic("PUT", "/namespaces/:namespace/lists", R::List, Op::Create, "/namespaces/{namespaceID}/lists", "list",
            "Creates a new list", "Creates a new list in a namespace."),
    Generic("POST", "/lists/:list", R::List, Op::Update, "/lists/{id}", "list", "Updates a list",
            "Updates a list. This does not include adding a task (see PUT /lists/{id})."),
    Generic("DELETE", "/lists/:list", R::List, Op::Delete, "/lists/{id}", "list", "Deletes a list",
            "Deletes a list with all of its tasks."),

    Generic("GET", "/tasks", R::ListTask, Op::ReadAll, "/tasks", "task", "Get tasks",
            "Returns all tasks on any list the user has access to, latest due date first."),
    Generic("PUT", "/lists/:list", R::ListTask, Op::Create, "/lists/{id}", "task", "Create a task",
            "Inserts a task into a list."),
    Generic("POST", "/tasks/:listtask", R::ListTask, Op::Update, "/tasks/{id}", "task", "Update a task",
            "Updates a task. Marking it done is an update as well."),
    Generic("DELETE", "/tasks/:listtask", R::ListTask, Op::Delete, "/tasks/{id}", "task", "Delete a task",
            "Deletes a task from a list."),

    Generic("GET", "/lists/:list/teams", R::TeamList, Op::ReadAll, "/lists/{id}/teams", "sharing",
            "Get teams on a list", "Returns the teams that have access to a list, with their right."),
    Generic("PUT", "/lists/:list/teams", R::TeamList, Op::Create, "/lists/{id}/teams", "sharing",
            "Add a team to a list", "Gives a team access to a list."),
    Generic("POST", "/lists/:list/teams/:team", R::TeamList, Op::Update, "/lists/{listID}/teams/{teamID}",
            "sharing", "Update a team <-> list relation", "Changes the right of a team on a list."),
    Generic("DELETE", "/lists/:list/teams/:team", R::TeamList, Op::Delete, "/lists/{listID}/teams/{teamID}",
            "sharing", "Delete a team from a list", "Takes the access to a list away from a team."),

    Generic("GET", "/lists/:list/users", R::ListUser, Op::ReadAll, "/lists/{id}/users", "sharing",
            "Get users on a list", "Returns the users that have access to a list, with their right."),
    Generic("PUT", "/lists/:list/users", R::ListUser, Op::Create, "/lists/{id}/users", "sharing",
            "Add a user to a list", "Gives a user access to a list."),
    Generic("POST", "/lists/:list/users/:user", R::ListUser, Op::Update, "/lists/{listID}/users/{userID}",
            "sharing", "Update a user <-> list relation", "Changes the right of a user on a list."),
    Generic("DELETE", "/lists/:list/users/:user", R::ListUser, Op::Delete, "/lists/{listID}/users/{userID}",
            "sharing", "Delete a user from a list", "Takes the access to a list away from a user."),

    Generic("GET", "/namespaces", R::Namespace, Op::ReadAll, "/namespaces", "namespace",
            "Get all namespaces a user has access to", "Returns all namespaces the user has access to, with their lists."),
    Generic("GET", "/namespaces/:namespace", R::Namespace, Op::ReadOne, "/namespaces/{id}", "namespace",
            "Gets one namespace", "Returns a namespace by its ID."),
    Generic("PUT", "/namespaces", R::Namespace, Op::Create, "/namespaces", "namespace", "Creates a new namespace",
            "Creates a new namespace owned by the user."),
    Generic("POST", "/namespaces/:namespace", R::Namespace, Op::Update, "/namespaces/{id}", "namespace",
            "Updates a namespace", "Updates a namespace."),
    Generic("DELETE", "/namespaces/:namespace", R::Namespace, Op::Delete, "/namespaces/{id}", "namespace",
            "Deletes a namespace", "Deletes a namespace with all of its lists."),

    Generic("GET", "/namespaces/:namespace/teams", R::TeamNamespace, Op::ReadAll, "/namespaces/{id}/teams",
            "sharing", "Get teams on a namespace", "Returns the teams that have access to a namespace, with their right."),
    Generic("PUT", "/namespaces/:namespace/teams", R::TeamNamespace, Op::Create, "/namespaces/{id}/teams",
            "sharing", "Add a team to a namespace", "Gives a team access to a namespace."),
    Generic("POST", "/namespaces/:namespace/teams/:team", R::TeamNamespace, Op::Update,
            "/namespaces/{namespaceID}/teams/{teamID}", "sharing", "Update a team <-> namespace relation",
            "Changes the right of a team on a namespace."),
    Generic("DELETE", "/namespaces/:namespace/teams/:team", R::TeamNamespace, Op::Delete,
            "/namespaces/{namespaceID}/teams/{teamID}", "sharing", "Delete a team from a namespace",
            "Takes the access to a namespace away from a team."),

    Generic("GET", "/namespaces/:namespace/users", R::NamespaceUser, Op::ReadAll, "/namespaces/{id}/users",
            "sharing", "Get users on a namespace", "Returns the users that have access to a namespace, with their right."),
    Generic("PUT", "/namespaces/:namespace/users", R::NamespaceUser, Op::Create, "/namespaces/{id}/users",
            "sharing", "Add a user to a namespace", "Gives a user access to a namespace."),
    Generic("POST", "/namespaces/:namespace/users/:user", R::NamespaceUser, Op::Update,
            "/namespaces/{namespaceID}/users/{userID}", "sharing", "Update a user <-> namespace relation",
            "Changes the right of a user on a namespace."),
    Generic("DELETE", "/namespaces/:namespace/users/:user", R::NamespaceUser, Op::Delete,
            "/namespaces/{namespaceID}/users/{userID}", "sharing", "Delete a user from a namespace",
            "Takes the access to a namespace away from a user."),

    Generic("GET", "/teams", R::Team, Op::ReadAll, "/teams", "team", "Get teams",
            "Returns all teams the user is a member of."),
    Generic("GET", "/teams/:team", R::Team, Op::ReadOne, "/teams/{id}", "team", "Gets one team",
            "Returns a team by its ID, with its members."),
    Generic("PUT", "/teams", R::Team, Op::Create, "/teams", "team", "Creates a new team",
            "Creates a team; its creator becomes its first member and admin."),
    Generic("POST", "/teams/:team", R::Team, Op::Update, "/teams/{id}", "team", "Updates a team",
            "Updates a team."),
    Generic("DELETE", "/teams/:team", R::Team, Op::Delete, "/teams/{id}", "team", "Deletes a team",
            "Deletes a team with its memberships and shares."),

    Generic("PUT", "/teams/:team/members", R::TeamMember, Op::Create, "/teams/{id}/members", "team",
            "Add a user to a team", "Adds a user to a team."),
    Generic("DELETE", "/teams/:team/members/:user", R::TeamMember, Op::Delete, "/teams/{id}/members/{userID}",
            "team", "Remove a user from a team", "Removes a user from a team. The last member cannot be removed."),
};

}  // namespace table

// Every route of the group, in registration order.
constexpr std::span<const Route> RouteTable() { return table::kRoutes; }

}  // namespace orbisca::docs
