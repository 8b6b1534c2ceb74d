/*
 * Keeps the rows of database reads so that a repeated read can skip the database, either in
 * process memory or in Redis. A lookup builds a key from the current generations of the tables
 * involved plus the statement and leaves it in the ticket; after a miss the caller reads the
 * database and passes the same ticket to the store. A write only replaces a generation, so older
 * entries stop being found without a search for them. In Redis the rows travel as a compact byte
 * string, written and checked by the encoder and decoder at the top.
 */
#include "db/cache.h"

#include <hiredis/hiredis.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <list>
#include <mutex>
#include <set>
#include <unordered_map>
#include <vector>

namespace orbisca::db {

// ---------------------------------------------------------------- row encoding

namespace {

// Least significant byte first, whatever the machine's own order: 258 becomes the bytes 02 01 00
// 00.
void PutU32(std::string& out, uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
}
void PutText(std::string& out, const std::string& s) {
  PutU32(out, static_cast<uint32_t>(s.size()));
  out += s;
}

// A cursor over encoded bytes. Reads answer false instead of passing the end, and pos_ never
// exceeds the size, so the unsigned subtraction `d_.size() - pos_` cannot wrap. After a failed
// read the position may have moved partway (U64 may have taken its low half), so the caller has to
// give up the whole decoding.
class Reader {
 public:
  explicit Reader(std::string_view d) : d_(d) {}
  bool U32(uint32_t& v) {
    if (d_.size() - pos_ < 4) return false;
    v = 0;
    for (int i = 0; i < 4; ++i) v |= static_cast<uint32_t>(static_cast<unsigned char>(d_[pos_ + i])) << (8 * i);
    pos_ += 4;
    return true;
  }
  bool U64(uint64_t& v) {
    uint32_t lo, hi;
    if (!U32(lo) || !U32(hi)) return false;
    v = (static_cast<uint64_t>(hi) << 32) | lo;
    return true;
  }
  bool Byte(unsigned char& b) {
    if (pos_ >= d_.size()) return false;
    b = static_cast<unsigned char>(d_[pos_++]);
    return true;
  }
  bool Text(std::string& s) {
    uint32_t n;
    if (!U32(n) || d_.size() - pos_ < n) return false;
    s.assign(d_.substr(pos_, n));
    pos_ += n;
    return true;
  }
  bool AtEnd() const { return pos_ == d_.size(); }

 private:
  std::string_view d_;
  size_t pos_ = 0;
};

}  // namespace

// Layout: column count, column names, row count, then the cells row by row, each a type byte and
// its payload. No cell count is written per row, so each row must hold exactly as many values as
// there are columns, or DecodeRows loses its place.
std::string EncodeRows(const ResultSet& rows) {
  std::string out;
  PutU32(out, static_cast<uint32_t>(rows.columns.size()));
  for (const auto& c : rows.columns) PutText(out, c);
  PutU32(out, static_cast<uint32_t>(rows.rows.size()));
  for (const auto& row : rows.rows) {
    for (const Value& v : row) {
      // The enumerator's number goes into the stored bytes. Renumbering Value::Type would change
      // the meaning of entries that are already in Redis.
      out.push_back(static_cast<char>(v.type()));
      switch (v.type()) {
        case Value::Type::Null: break;
        case Value::Type::Int: {
          // Through unsigned, a negative number keeps its bit pattern: -1 is written as eight ff
          // bytes, and the cast back in DecodeRows restores it.
          const auto u = static_cast<uint64_t>(v.int_value());
          PutU32(out, static_cast<uint32_t>(u));
          PutU32(out, static_cast<uint32_t>(u >> 32));
          break;
        }
        case Value::Type::Bool: out.push_back(v.bool_value() ? 1 : 0); break;
        case Value::Type::Text: PutText(out, v.text_value()); break;
      }
    }
  }
  return out;
}

std::optional<ResultSet> DecodeRows(std::string_view data) {
  Reader r(data);
  ResultSet rs;
  uint32_t ncols, nrows;
  // A column name takes at least its four length bytes, so a count above the input size cannot be
  // true. Checking before the resize keeps a damaged count from asking for a huge allocation.
  if (!r.U32(ncols) || ncols > data.size()) return std::nullopt;
  rs.columns.resize(ncols);
  for (auto& c : rs.columns)
    if (!r.Text(c)) return std::nullopt;
  if (!r.U32(nrows) || nrows > data.size()) return std::nullopt;
  rs.rows.resize(nrows);
  for (auto& row : rs.rows) {
    row.reserve(ncols);
    for (uint32_t i = 0; i < ncols; ++i) {
      unsigned char tag;
      if (!r.Byte(tag)) return std::nullopt;
      switch (static_cast<Value::Type>(tag)) {
        case Value::Type::Null: row.emplace_back(); break;
        case Value::Type::Int: {
          uint64_t u;
          if (!r.U64(u)) return std::nullopt;
          row.emplace_back(static_cast<int64_t>(u));
          break;
        }
        case Value::Type::Bool: {
          unsigned char b;
          if (!r.Byte(b)) return std::nullopt;
          row.emplace_back(b != 0);
          break;
        }
        case Value::Type::Text: {
          std::string s;
          if (!r.Text(s)) return std::nullopt;
          row.emplace_back(std::move(s));
          break;
        }
        default: return std::nullopt;
      }
    }
  }
  // Bytes left over mean that the counts and the content disagree, so the entry is refused as a
  // whole.
  if (!r.AtEnd()) return std::nullopt;
  return rs;
}

// ---------------------------------------------------------------- memory

namespace {

using Clock = std::chrono::steady_clock;

// "*" is bumped by writes whose tables are unknown and belongs to every key.
constexpr const char* kAllTables = "*";

// lru_ owns the entries, the most recently used first, and index_ finds them by key. Both must
// change together: each index_ iterator has to point at a live list node. Public methods take mu_;
// GenerationsLocked and Sweep expect it to be held.
class MemoryCache : public Cache {
 public:
  explicit MemoryCache(int64_t max_entries)
      : max_(max_entries > 0 ? static_cast<size_t>(max_entries) : 0), last_sweep_(Clock::now()) {}

  bool Lookup(std::span<const std::string> tables, const std::string& statement, Ticket& ticket,
              ResultSet& out) override {
    std::lock_guard lock(mu_);
    const auto now = Clock::now();
    if (now - last_sweep_ >= kSweep) Sweep(now);
    // With "*" at 0 and people at 3 the key starts "0,people=3", then the separator byte and the
    // statement. After a write to people it starts "0,people=4", so the old entry is no longer
    // found and leaves by eviction, expiry or sweep.
    ticket.key = GenerationsLocked(tables) + statement;
    // With a capacity of 0 the ticket stays unusable, so Store returns before it copies any rows.
    ticket.usable = max_ > 0;
    auto it = index_.find(ticket.key);
    if (it == index_.end()) return false;
    if (now - it->second->stored >= kExpiry) {
      lru_.erase(it->second);
      index_.erase(it);
      return false;
    }
    // splice relinks the node without moving the entry, so the iterator held in index_ stays
    // valid.
    lru_.splice(lru_.begin(), lru_, it->second);
    out = *it->second->rows;
    return true;
  }

  void Store(const Ticket& ticket, const ResultSet& rows) override {
    if (!ticket.usable) return;
    // The key dates from the lookup. If a write came in between, the rows land under the old
    // generation, where later lookups do not find them.
    std::lock_guard lock(mu_);
    auto rs = std::make_shared<const ResultSet>(rows);
    // Two threads can miss on the same key and both store; the second refreshes the rows and the
    // time instead of adding a second node.
    if (auto it = index_.find(ticket.key); it != index_.end()) {
      it->second->rows = rs;
      it->second->stored = Clock::now();
      lru_.splice(lru_.begin(), lru_, it->second);
      return;
    }
    lru_.push_front(Entry{ticket.key, rs, Clock::now()});
    index_.emplace(ticket.key, lru_.begin());
    while (lru_.size() > max_) {
      // The index goes first, because the key is read from the node that pop_back destroys.
      index_.erase(lru_.back().key);
      lru_.pop_back();
    }
  }

  void Invalidate(const std::string& table) override {
    std::lock_guard lock(mu_);
    // A table not seen before starts at 0 and becomes 1 here, while GenerationsLocked reads an
    // unseen table as 0. Bumping "*" changes the start of every key.
    ++gens_[table];
  }

 private:
  static constexpr auto kExpiry = std::chrono::seconds(3600);
  static constexpr auto kSweep = std::chrono::seconds(600);

  struct Entry {
    std::string key;
    std::shared_ptr<const ResultSet> rows;
    Clock::time_point stored;
  };

  std::string GenerationsLocked(std::span<const std::string> tables) {
    std::string g = std::to_string(gens_[kAllTables]);
    for (const auto& t : tables) g += "," + t + "=" + std::to_string(gens_[t]);
    g.push_back('\x01');
    return g;
  }

  void Sweep(Clock::time_point now) {
    // The list is ordered by use, not by age: a hit moves an entry forward but leaves its `stored`
    // time alone. The walk therefore cannot stop at the first fresh entry.
    for (auto it = lru_.begin(); it != lru_.end();) {
      if (now - it->stored >= kExpiry) {
        index_.erase(it->key);
        it = lru_.erase(it);
      } else {
        ++it;
      }
    }
    last_sweep_ = now;
  }

  std::mutex mu_;
  const size_t max_;
  std::unordered_map<std::string, uint64_t> gens_;
  std::list<Entry> lru_;
  std::unordered_map<std::string, std::list<Entry>::iterator> index_;
  Clock::time_point last_sweep_;
};

// ---------------------------------------------------------------- redis

std::string Sha256Hex(const std::string& s) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  EVP_Digest(s.data(), s.size(), md, &n, EVP_sha256(), nullptr);
  static const char* hex = "0123456789abcdef";
  std::string out;
  // Two digits per byte, high half first (0xa3 gives "a3"), so the 32 bytes of SHA-256 become 64
  // characters.
  for (unsigned i = 0; i < n; ++i) {
    out.push_back(hex[md[i] >> 4]);
    out.push_back(hex[md[i] & 15]);
  }
  return out;
}

struct ReplyDeleter {
  void operator()(redisReply* r) const { freeReplyObject(r); }
};
using Reply = std::unique_ptr<redisReply, ReplyDeleter>;

// A generation never used before: 128 random bits. A counter would start again at a
// value that entries still alive were made with once its key was evicted or lost.
bool FreshGeneration(std::string& out) {
  unsigned char b[16];
  // Without random bytes there is no usable generation; Lookup then bypasses the cache and Bump
  // reports failure.
  if (RAND_bytes(b, sizeof b) != 1) return false;
  static const char* hex = "0123456789abcdef";
  out.clear();
  for (unsigned char x : b) {
    out.push_back(hex[x >> 4]);
    out.push_back(hex[x & 15]);
  }
  return true;
}

// Uses the reply's length, so zero bytes survive. The caller must have made sure that the reply
// carries a string.
std::string Text(const redisReply* r) { return std::string(r->str, r->len); }

// Keys under the prefix:
//   gen:<table>  the table's generation, without expiry (one per table)
//   q:<hash>     an entry: rows of one read under the generations it saw, expiring
//   idx:<table>  the entries whose reads involve the table (sorted by store time), so
//                that a write can delete them; "idx:*" holds every entry
class RedisCache : public Cache {
 public:
  RedisCache(std::string host, std::string password, std::string prefix, RedisCacheLimits limits)
      : password_(std::move(password)), prefix_(std::move(prefix)), limits_(limits) {
    // Redis refuses an expiry of 0, and the trimming in Store counts on a bound of at least 1.
    if (limits_.ttl_seconds < 1) limits_.ttl_seconds = 1;
    if (limits_.max_entries < 1) limits_.max_entries = 1;
    port_ = 6379;
    host_ = host;
    // "redis1:6380" gives redis1 and 6380; ":6380" leaves the host empty, which becomes localhost
    // below.
    if (size_t c = host.rfind(':'); c != std::string::npos) {
      host_ = host.substr(0, c);
      try {
        port_ = std::stoi(host.substr(c + 1));
      } catch (const std::exception&) {
        port_ = 0;  // connecting fails, and the cache is bypassed
      }
    }
    if (host_.empty()) host_ = "localhost";
  }
  ~RedisCache() override {
    for (redisContext* c : idle_) redisFree(c);
  }

  bool Lookup(std::span<const std::string> tables, const std::string& statement, Ticket& ticket,
              ResultSet& out) override {
    // Stays false until all generations are known, so that after any early return Store does
    // nothing.
    ticket.usable = false;
    Conn c(this);
    // Writes that could not be recorded earlier must get their new generations first; otherwise
    // this read could hit an entry made before them.
    if (!c.ok() || !FlushPending(c)) return false;

    std::vector<std::string> names{kAllTables};
    names.insert(names.end(), tables.begin(), tables.end());
    std::vector<std::string> args{"MGET"};
    // args[0] is the command name, so the key of names[i] is args[i + 1] from here on.
    for (const auto& t : names) args.push_back(GenKey(t));
    Reply gens = c.Command(args);
    if (!gens || gens->type != REDIS_REPLY_ARRAY || gens->elements != names.size()) return false;
    std::vector<std::string> values(names.size());
    std::vector<std::vector<std::string>> create;
    std::vector<size_t> missing;
    for (size_t i = 0; i < names.size(); ++i) {
      const redisReply* e = gens->element[i];
      if (e->type == REDIS_REPLY_STRING) {
        values[i] = Text(e);
        continue;
      }
      // Never written, or evicted: a fresh generation, or the one another process just set.
      std::string fresh;
      if (!FreshGeneration(fresh)) return false;
      // NX lets only the first of several processes set the generation, and the GET behind it
      // returns the winner's value, so all of them build the same key.
      create.push_back({"SET", args[i + 1], fresh, "NX"});
      create.push_back({"GET", args[i + 1]});
      missing.push_back(i);
    }
    if (!create.empty()) {
      auto replies = c.Pipeline(create);
      if (replies.size() != create.size()) return false;
      for (size_t j = 0; j < missing.size(); ++j) {
        // Each missing name has two replies, SET then GET: the second one (j = 1) finds its GET at
        // index 3. A SET that lost the race answers nil, which is no error here.
        const redisReply* got = replies[2 * j + 1].get();
        if (got->type != REDIS_REPLY_STRING) return false;
        values[missing[j]] = Text(got);
      }
    }
    std::string seen;
    for (size_t i = 0; i < names.size(); ++i) seen += args[i + 1] + "=" + values[i] + ",";
    ticket.key = EntryKey(Sha256Hex(seen + '\x01' + statement));
    // The list includes "*", so Store also enters the key in the index of all entries.
    ticket.tables = std::move(names);
    // Set before the entry is read: a missing or undecodable entry is a miss whose rows Store may
    // write over it.
    ticket.usable = true;

    Reply got = c.Command({"GET", ticket.key});
    if (!got || got->type != REDIS_REPLY_STRING) return false;
    auto rows = DecodeRows(std::string_view(got->str, got->len));
    if (!rows) return false;
    out = std::move(*rows);
    return true;
  }

  void Store(const Ticket& ticket, const ResultSet& rows) override {
    if (!ticket.usable) return;
    Conn c(this);
    if (!c.ok()) return;
    // The indexes hold the bare hash; EntryKey puts the prefix back when an entry is deleted.
    const std::string member = ticket.key.substr(EntryKey("").size());
    const std::string ttl = std::to_string(limits_.ttl_seconds);
    const int64_t now_ms =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
            .count();
    // "(" excludes the bound itself. With a lifetime of 300 s and now at 1000000 ms, names with
    // scores below 700000 go.
    const std::string expired = "(" + std::to_string(now_ms - limits_.ttl_seconds * 1000);
    // The last rank to drop, counted from the end. A bound of 10000 gives -10001: of 10002 names,
    // ranks 0 to 1 are dropped, and with 10000 or fewer the range is empty.
    const std::string over = std::to_string(-(limits_.max_entries + 1));
    // One transaction: the entry, and in each index its name, with the names of expired
    // entries and of the oldest beyond the bound taken out.
    std::vector<std::vector<std::string>> cmds{{"MULTI"}, {"SET", ticket.key, EncodeRows(rows), "EX", ttl}};
    for (const auto& t : ticket.tables) {
      const std::string idx = IndexKey(t);
      cmds.push_back({"ZADD", idx, std::to_string(now_ms), member});
      cmds.push_back({"ZREMRANGEBYSCORE", idx, "-inf", expired});
      // Must come before the removal by rank, since its reply is the only record of which entries
      // lose their names.
      cmds.push_back({"ZRANGE", idx, "0", over});
      cmds.push_back({"ZREMRANGEBYRANK", idx, "0", over});
      // Renewed at each store, so the index lasts as long as the newest entry it names and
      // disappears once reads of the table stop.
      cmds.push_back({"EXPIRE", idx, ttl});
    }
    cmds.push_back({"EXEC"});
    auto replies = c.Pipeline(cmds);
    if (replies.size() != cmds.size() || replies.back()->type != REDIS_REPLY_ARRAY) return;
    // The oldest entries beyond the bound go now, not at their expiry.
    const redisReply* done = replies.back().get();
    std::vector<std::string> drop{"DEL"};
    // The EXEC reply holds the SET's result at 0, then five results per table. ZRANGE is the third
    // of each five, hence 3, 8, 13 and so on.
    for (size_t i = 3; i < done->elements; i += 5) {
      const redisReply* trimmed = done->element[i];
      if (trimmed->type != REDIS_REPLY_ARRAY) continue;
      for (size_t k = 0; k < trimmed->elements; ++k) drop.push_back(EntryKey(Text(trimmed->element[k])));
    }
    // DEL without a key is an error. If this call fails, the entries still go at their own expiry.
    if (drop.size() > 1) c.Command(drop);
  }

  void Invalidate(const std::string& table) override {
    {
      // The inner block returns the connection to the pool before pending_mu_ is taken. As
      // pending_ is a set, several failed writes to one table need only one new generation later.
      Conn c(this);
      if (c.ok() && FlushPending(c) && Bump(c, table)) return;
    }
    // Redis is away: remember the write, and read past the cache until it is recorded.
    std::lock_guard lock(pending_mu_);
    pending_.insert(table);
  }

 private:
  // A pooled connection for one operation; dropped when a command failed.
  class Conn {
   public:
    explicit Conn(RedisCache* cache) : cache_(cache), c_(cache->Acquire()) {}
    ~Conn() {
      if (c_) cache_->Release(c_, broken_);
    }
    bool ok() const { return c_ != nullptr && !broken_; }
    Reply Command(const std::vector<std::string>& args) {
      auto replies = Pipeline({args});
      if (replies.empty() || replies[0]->type == REDIS_REPLY_ERROR) return nullptr;
      return std::move(replies[0]);
    }
    // The commands sent at once, their replies (errors among them) read in order;
    // nothing when the connection failed.
    std::vector<Reply> Pipeline(const std::vector<std::vector<std::string>>& cmds) {
      // Callers rely on getting either one reply per command or none at all, and compare sizes
      // before indexing.
      std::vector<Reply> replies;
      if (!ok()) return replies;
      for (const auto& args : cmds) {
        std::vector<const char*> argv;
        std::vector<size_t> lens;
        for (const auto& a : args) {
          argv.push_back(a.data());
          lens.push_back(a.size());
        }
        if (redisAppendCommandArgv(c_, static_cast<int>(argv.size()), argv.data(), lens.data()) != REDIS_OK) {
          // Part of the batch may already sit in the output buffer, so the connection cannot serve
          // another operation.
          broken_ = true;
          return {};
        }
      }
      for (size_t i = 0; i < cmds.size(); ++i) {
        void* r = nullptr;
        if (redisGetReply(c_, &r) != REDIS_OK || !r) {
          freeReplyObject(r);
          // Replies may still be outstanding, and the next user would take them for its own.
          // Marking the connection broken makes Release close it.
          broken_ = true;
          return {};
        }
        replies.emplace_back(static_cast<redisReply*>(r));
      }
      return replies;
    }

   private:
    RedisCache* cache_;
    redisContext* c_;
    bool broken_ = false;
  };

  // Gives the table a new generation and deletes the entries made under the old one.
  // False when the new generation could not be set.
  bool Bump(Conn& c, const std::string& table) {
    std::string fresh;
    if (!FreshGeneration(fresh)) return false;
    const std::string idx = IndexKey(table);
    // As one transaction, no Store can add a name between the listing and the removal of the
    // index, which would leave that entry out of the deletion.
    auto replies =
        c.Pipeline({{"MULTI"}, {"SET", GenKey(table), fresh}, {"ZRANGE", idx, "0", "-1"}, {"DEL", idx}, {"EXEC"}});
    if (replies.size() != 5) return false;
    const redisReply* done = replies[4].get();
    if (done->type != REDIS_REPLY_ARRAY || done->elements != 3 || done->element[0]->type != REDIS_REPLY_STATUS)
      return false;
    // The entries are unreachable already; deleting them only frees their room.
    const redisReply* entries = done->element[1];
    // The new generation is set by now, so the write counts as recorded even when the index cannot
    // be listed.
    if (entries->type != REDIS_REPLY_ARRAY) return true;
    // Bounds the size of one DEL: 2500 entries go as 1000, 1000 and 500.
    constexpr size_t kChunk = 1000;
    for (size_t i = 0; i < entries->elements; i += kChunk) {
      std::vector<std::string> drop{"DEL"};
      for (size_t k = i; k < std::min(entries->elements, i + kChunk); ++k)
        drop.push_back(EntryKey(Text(entries->element[k])));
      c.Command(drop);
    }
    return true;
  }

  bool FlushPending(Conn& c) {
    // Held across the Redis calls, so other lookups wait here until the outstanding writes are
    // recorded or an attempt has failed.
    std::lock_guard lock(pending_mu_);
    while (!pending_.empty()) {
      if (!Bump(c, *pending_.begin())) return false;
      // Erased only after the generation was set; on failure this table and the remaining ones
      // stay for the next attempt.
      pending_.erase(pending_.begin());
    }
    return true;
  }

  std::string GenKey(const std::string& table) const { return prefix_ + "gen:" + table; }
  std::string IndexKey(const std::string& table) const { return prefix_ + "idx:" + table; }
  std::string EntryKey(const std::string& hash) const { return prefix_ + "q:" + hash; }

  redisContext* Acquire() {
    {
      std::lock_guard lock(mu_);
      if (!idle_.empty()) {
        redisContext* c = idle_.back();
        idle_.pop_back();
        return c;
      }
    }
    // One second, for connecting and then for each send or receive, which limits how long an
    // unresponsive Redis can hold up a database operation.
    const timeval timeout{1, 0};
    redisContext* c = redisConnectWithTimeout(host_.c_str(), port_, timeout);
    if (!c) return nullptr;
    if (c->err || redisSetTimeout(c, timeout) != REDIS_OK) {
      redisFree(c);
      return nullptr;
    }
    Reply r;
    if (!password_.empty()) {
      // %b takes a pointer and a length, so spaces or zero bytes in the password do not split or
      // shorten it.
      r.reset(static_cast<redisReply*>(redisCommand(c, "AUTH %b", password_.data(), password_.size())));
    } else {
      r.reset(static_cast<redisReply*>(redisCommand(c, "PING")));
    }
    // Also catches a server that demands a password when none is configured: it answers PING with
    // an error.
    if (!r || c->err || r->type == REDIS_REPLY_ERROR) {
      redisFree(c);
      return nullptr;
    }
    return c;
  }

  void Release(redisContext* c, bool broken) {
    if (!broken) {
      std::lock_guard lock(mu_);
      if (idle_.size() < kMaxIdle) {
        idle_.push_back(c);
        return;
      }
    }
    redisFree(c);
  }

  // Limits the idle connections, not the open ones: if ten operations end together, eight
  // connections are kept and two closed.
  static constexpr size_t kMaxIdle = 8;

  std::string host_;
  int port_;
  std::string password_;
  std::string prefix_;
  RedisCacheLimits limits_;
  // Guards idle_ only; connecting happens outside it, so a slow connect does not block threads
  // that can reuse an idle connection.
  std::mutex mu_;
  std::vector<redisContext*> idle_;
  std::mutex pending_mu_;
  std::set<std::string> pending_;
};

}  // namespace

std::shared_ptr<Cache> MakeMemoryCache(int64_t max_entries) { return std::make_shared<MemoryCache>(max_entries); }

std::shared_ptr<Cache> MakeRedisCache(std::string host, std::string password, std::string prefix,
                                      RedisCacheLimits limits) {
  // Nothing is contacted here; the first operation opens a connection, so an unreachable Redis
  // does not show at this point.
  return std::make_shared<RedisCache>(std::move(host), std::move(password), std::move(prefix), limits);
}

}  // namespace orbisca::db
