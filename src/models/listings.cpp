#include "models/listings.h"

#include <algorithm>
#include <optional>
#include <unordered_map>
#include <utility>
#include <vector>

#include "db/paging.h"
#include "db/query.h"
#include "models/user.h"

namespace orbisca::models {
namespace {

// The shares that lead a user to a namespace, as joins of "namespaces" (no aliases).
db::Query& JoinNamespaceShares(db::Query& q) {
  return q.Join("LEFT", "team_namespaces", "namespaces.id = team_namespaces.namespace_id")
      .Join("LEFT", "team_members", "team_members.team_id = team_namespaces.team_id")
      .Join("LEFT", "users_namespace", "users_namespace.namespace_id = namespaces.id");
}

db::Query& WhereReachesNamespace(db::Query& q, int64_t user_id) {
  return q.Where("team_members.user_id = ?", user_id)
      .Or("namespaces.owner_id = ?", user_id)
      .Or("users_namespace.user_id = ?", user_id);
}

}  // namespace

Result<std::vector<List>> getRawListsForUser(const std::string& search, const User& user, int64_t page) {
  auto [account, err] = GetUserByID(user.ID);
  if (err) return {{}, err};
  const int64_t id = account.ID;

  return db::Query()
      .Select("l.*")
      .Table("list", "l")
      .Join("INNER", "namespaces", "n", "l.namespace_id = n.id")
      .Join("LEFT", "team_namespaces", "tn", "tn.namespace_id = n.id")
      .Join("LEFT", "team_members", "tm", "tm.team_id = tn.team_id")
      .Join("LEFT", "team_list", "tl", "l.id = tl.list_id")
      .Join("LEFT", "team_members", "tm2", "tm2.team_id = tl.team_id")
      .Join("LEFT", "users_list", "ul", "ul.list_id = l.id")
      .Join("LEFT", "users_namespace", "un", "un.namespace_id = l.namespace_id")
      .Where("tm.user_id = ?", id)
      .Or("tm2.user_id = ?", id)
      .Or("l.owner_id = ?", id)
      .Or("ul.user_id = ?", id)
      .Or("un.user_id = ?", id)
      .Or("n.owner_id = ?", id)
      .And("l.title LIKE ?", db::SearchPattern(search))
      // One row per list however many shares lead to it, so that a page counts lists.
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
  // takes its tasks in the order the query returned them.
  std::unordered_map<int64_t, const User*> owner_by_id;
  for (const User& u : owners) owner_by_id.emplace(u.ID, &u);
  std::unordered_map<int64_t, std::vector<const ListTask*>> tasks_by_list;
  for (const ListTask& t : tasks) tasks_by_list[t.ListID].push_back(&t);

  for (List& l : lists) {
    if (auto o = owner_by_id.find(l.OwnerID); o != owner_by_id.end()) l.Owner = *o->second;
    auto t = tasks_by_list.find(l.ID);
    if (t == tasks_by_list.end()) continue;
    if (!l.Tasks) l.Tasks.emplace();
    for (const ListTask* task : t->second) l.Tasks->push_back(*task);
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
  nq.Select("namespaces.*").Table("namespaces");
  JoinNamespaceShares(nq);
  WhereReachesNamespace(nq, id)
      .And("namespaces.name LIKE ?", db::SearchPattern(search))
      .GroupBy("namespaces.id")
      .Page(page);
  auto [namespaces, nerr] = nq.Find<NamespaceWithLists>();
  if (nerr) return {Listing(), nerr};

  // The owners of every namespace the user reaches, with no search and no page.
  db::Query oq;
  oq.Select("users.*").Table("namespaces");
  JoinNamespaceShares(oq).Join("INNER", "users", "users.id = namespaces.owner_id");
  WhereReachesNamespace(oq, id).GroupBy("users.id");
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
  std::unordered_map<int64_t, std::vector<const List*>> lists_by_namespace;
  for (const List& l : lists) lists_by_namespace[l.NamespaceID].push_back(&l);

  for (NamespaceWithLists& n : namespaces) {
    if (auto o = owner_by_id.find(n.Namespace.OwnerID); o != owner_by_id.end()) n.Namespace.Owner = *o->second;
    auto l = lists_by_namespace.find(n.Namespace.ID);
    if (l == lists_by_namespace.end()) continue;
    if (!n.Lists) n.Lists.emplace();
    for (const List* list : l->second) n.Lists->push_back(*list);
  }
  // Unlike the lists and tasks, an empty namespace listing is an empty array.
  return {Listing::Of(std::optional<std::vector<NamespaceWithLists>>(std::move(namespaces))), {}};
}

}  // namespace orbisca::models
