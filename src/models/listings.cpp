#include "models/listings.h"

#include <algorithm>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "db/paging.h"
#include "db/query.h"
#include "models/user.h"

namespace orbisca::models {
namespace {

// The namespaces a user reaches by a share or by owning them, as one condition on the
// columns of "namespaces" (no aliases) whose three "?" take the user's ID. Each
// alternative is a lookup by index: joining every share table and testing an OR across
// the joined rows finds the same namespaces, but reads every namespace with all of its
// shares, whoever asks.
constexpr std::string_view kReachesNamespace =
    "namespaces.id IN (SELECT team_namespaces.namespace_id FROM team_namespaces INNER JOIN team_members "
    "ON team_members.team_id = team_namespaces.team_id WHERE team_members.user_id = ?) "
    "OR namespaces.owner_id = ? "
    "OR namespaces.id IN (SELECT users_namespace.namespace_id FROM users_namespace "
    "WHERE users_namespace.user_id = ?)";

}  // namespace

Result<std::vector<List>> getRawListsForUser(const std::string& search, const User& user, int64_t page) {
  auto [account, err] = GetUserByID(user.ID);
  if (err) return {{}, err};
  const int64_t id = account.ID;

  // Each way to reach a list is a set of identifiers found by index, so the cost follows
  // the user's own lists and shares. Joining every share table and testing an OR across
  // the joined rows finds the same lists, but reads every list of every user first.
  // The INNER join keeps lists whose namespace is gone out; grouping by "l.id" gives the
  // order of the rows and makes a page count lists.
  return db::Query()
      .Select("l.*")
      .Table("list", "l")
      .Join("INNER", "namespaces", "n", "l.namespace_id = n.id")
      .Where("l.namespace_id IN (SELECT tn.namespace_id FROM team_namespaces AS tn INNER JOIN team_members AS tm "
             "ON tm.team_id = tn.team_id WHERE tm.user_id = ?)",
             id)
      .Or("l.id IN (SELECT tl.list_id FROM team_list AS tl INNER JOIN team_members AS tm2 "
          "ON tm2.team_id = tl.team_id WHERE tm2.user_id = ?)",
          id)
      .Or("l.owner_id = ?", id)
      .Or("l.id IN (SELECT ul.list_id FROM users_list AS ul WHERE ul.user_id = ?)", id)
      .Or("l.namespace_id IN (SELECT un.namespace_id FROM users_namespace AS un WHERE un.user_id = ?)", id)
      .Or("l.namespace_id IN (SELECT n2.id FROM namespaces AS n2 WHERE n2.owner_id = ?)", id)
      .And("l.title LIKE ?", db::SearchPattern(search))
      .GroupBy("l.id")
      .Page(page)
      .Find<List>();
}

Error AddListDetails(std::vector<List>& lists) {
  std::vector<int64_t> list_ids, owner_ids;
  list_ids.reserve(lists.size());
  owner_ids.reserve(lists.size());
  for (const List& l : lists) {
    list_ids.push_back(l.ID);
    owner_ids.push_back(l.OwnerID);
  }

  auto [tasks, err] = db::Query().In(&ListTask::ListID, list_ids).Find<ListTask>();
  if (err) return err;
  auto [owners, owners_err] = db::Query().In(&User::ID, owner_ids).Find<User>();
  if (owners_err) return owners_err;

  // Joined in memory by identifier; the first loaded owner of an id wins, and each list
  // takes its tasks in the order the query returned them. A task goes to the lists of
  // its ListID: copied while another list of that id is still to come, moved into the last.
  std::unordered_map<int64_t, const User*> owner_by_id;
  for (const User& u : owners) owner_by_id.emplace(u.ID, &u);
  struct ListTasks {
    std::vector<ListTask*> tasks;
    size_t lists_left = 0;
  };
  std::unordered_map<int64_t, ListTasks> tasks_by_list;
  tasks_by_list.reserve(lists.size());
  for (const List& l : lists) ++tasks_by_list[l.ID].lists_left;
  for (ListTask& t : tasks)
    if (auto it = tasks_by_list.find(t.ListID); it != tasks_by_list.end()) it->second.tasks.push_back(&t);

  for (List& l : lists) {
    if (auto o = owner_by_id.find(l.OwnerID); o != owner_by_id.end()) l.Owner = *o->second;
    ListTasks& t = tasks_by_list.find(l.ID)->second;
    const bool last = --t.lists_left == 0;
    if (t.tasks.empty()) continue;
    if (!l.Tasks) l.Tasks.emplace();
    l.Tasks->reserve(l.Tasks->size() + t.tasks.size());
    for (ListTask* task : t.tasks) {
      if (last) {
        l.Tasks->push_back(std::move(*task));
      } else {
        l.Tasks->push_back(*task);
      }
    }
  }
  return {};
}

Result<std::vector<ListTask>> GetTasksByUser(const std::string& search, const User& user, int64_t page) {
  // The page applies to the lists; the search text only to the task texts.
  auto [lists, err] = getRawListsForUser("", user, page);
  if (err) return {{}, err};
  std::vector<int64_t> ids;
  ids.reserve(lists.size());
  for (const List& l : lists) ids.push_back(l.ID);

  auto [tasks, terr] =
      db::Query().In(&ListTask::ListID, ids).And("text LIKE ?", db::SearchPattern(search)).Find<ListTask>();
  if (terr) return {{}, terr};
  // Sorting keys and positions, then moving each task once, costs a fraction of
  // swapping whole tasks.
  std::vector<std::pair<int64_t, size_t>> order(tasks.size());
  for (size_t i = 0; i < tasks.size(); ++i) order[i] = {tasks[i].DueDateUnix, i};
  std::sort(order.begin(), order.end(), [](const auto& a, const auto& b) { return a.first > b.first; });
  std::vector<ListTask> sorted;
  sorted.reserve(tasks.size());
  for (const auto& [due, i] : order) sorted.push_back(std::move(tasks[i]));
  return {std::move(sorted), {}};
}

Result<Listing> List::ReadAll(const std::string& search, const User& actor, int64_t page) {
  auto [lists, err] = getRawListsForUser(search, actor, page);
  if (err) return {Listing(), err};
  if (Error e = AddListDetails(lists)) return {Listing(), e};
  // An empty listing is answered as null.
  std::optional<std::vector<List>> rows;
  if (!lists.empty()) rows = std::move(lists);
  return {Listing::Of(std::move(rows)), {}};
}

Result<Listing> ListTask::ReadAll(const std::string& search, const User& actor, int64_t page) {
  auto [tasks, err] = GetTasksByUser(search, actor, page);
  if (err) return {Listing(), err};
  std::optional<std::vector<ListTask>> rows;
  if (!tasks.empty()) rows = std::move(tasks);
  return {Listing::Of(std::move(rows)), {}};
}

// The acting user's account is not loaded here: his ID from the token is used as it is.
Result<Listing> Namespace::ReadAll(const std::string& search, const User& actor, int64_t page) {
  const int64_t id = actor.ID;

  db::Query nq;
  nq.Select("namespaces.*")
      .Table("namespaces")
      .Where(kReachesNamespace, id, id, id)
      .And("namespaces.name LIKE ?", db::SearchPattern(search))
      .GroupBy("namespaces.id")
      .Page(page);
  auto [namespaces, nerr] = nq.Find<NamespaceWithLists>();
  if (nerr) return {Listing(), nerr};

  // The owners of every namespace the user reaches, with no search and no page.
  static const std::string owners_of_reached =
      "users.id IN (SELECT namespaces.owner_id FROM namespaces WHERE " + std::string(kReachesNamespace) + ")";
  db::Query oq;
  oq.Select("users.*").Table("users").Where(owners_of_reached, id, id, id).GroupBy("users.id");
  auto [owners, oerr] = oq.Find<User>();
  if (oerr) return {Listing(), oerr};

  std::vector<int64_t> namespace_ids;
  namespace_ids.reserve(namespaces.size());
  for (const NamespaceWithLists& n : namespaces) namespace_ids.push_back(n.Namespace.ID);
  auto [lists, err] = db::Query().In(&List::NamespaceID, namespace_ids).Find<List>();
  if (err) return {Listing(), err};
  if (Error derr = AddListDetails(lists)) return {Listing(), derr};

  std::unordered_map<int64_t, const User*> owner_by_id;
  for (const User& u : owners) owner_by_id.emplace(u.ID, &u);
  // Grouped by "namespaces.id", each namespace comes once: its lists are moved into it.
  std::unordered_map<int64_t, std::vector<List*>> lists_by_namespace;
  for (List& l : lists) lists_by_namespace[l.NamespaceID].push_back(&l);

  for (NamespaceWithLists& n : namespaces) {
    if (auto o = owner_by_id.find(n.Namespace.OwnerID); o != owner_by_id.end()) n.Namespace.Owner = *o->second;
    auto l = lists_by_namespace.find(n.Namespace.ID);
    if (l == lists_by_namespace.end()) continue;
    if (!n.Lists) n.Lists.emplace();
    n.Lists->reserve(l->second.size());
    for (List* list : l->second) n.Lists->push_back(std::move(*list));
  }
  // Unlike the lists and tasks, an empty namespace listing is an empty array.
  return {Listing::Of(std::optional<std::vector<NamespaceWithLists>>(std::move(namespaces))), {}};
}

}  // namespace orbisca::models
