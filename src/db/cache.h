// Row caches: results of reads keyed by the generations of the tables they read, the
// statement and its arguments. A write gives its table a new generation, so no later
// read finds an entry made before it. With Redis the generations live in Redis, so
// server processes sharing one Redis invalidate each other's reads.
//
// A cache never fails an operation: on any cache error the engine uses the database.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "db/value.h"

namespace orbisca::db {

class Cache {
 public:
  virtual ~Cache() = default;

  // A read in progress: the key bound to the generations seen at lookup time.
  struct Ticket {
    bool usable = false;  // false: bypass the cache for this read
    std::string key;
    std::vector<std::string> tables;  // whose writes drop the entry (Redis)
  };
  // Looks the read up; fills `out` and answers true on a hit.
  virtual bool Lookup(std::span<const std::string> tables, const std::string& statement, Ticket& ticket,
                      ResultSet& out) = 0;
  // Stores the rows that a missed lookup read from the database.
  virtual void Store(const Ticket& ticket, const ResultSet& rows) = 0;
  // A write to `table` happened.
  virtual void Invalidate(const std::string& table) = 0;
};

// LRU of at most max_entries results, each expiring 3600 s after it was stored;
// expired entries are swept every 600 s.
std::shared_ptr<Cache> MakeMemoryCache(int64_t max_entries);

struct RedisCacheLimits {
  // Entries are only ever read under the generations they were made with, so the expiry
  // does not decide freshness: it bounds how long unreachable entries (user rows with
  // their password hashes among them) stay in Redis, at the cost of one database read
  // per entry and expiry for reads that stay valid longer.
  int64_t ttl_seconds = 300;
  // Entries of one table kept at most (the oldest are dropped first); also the bound of
  // all entries together.
  int64_t max_entries = 10000;
};

// Redis at host ("host:port", port 6379 when missing). Each new connection is
// authenticated with password when it is not empty, else tested with PING.
// Every key starts with prefix. A write deletes the entries of its table at once;
// generations are random values, so one that Redis evicted or lost comes back as a
// value no entry was ever made with.
std::shared_ptr<Cache> MakeRedisCache(std::string host, std::string password,
                                      std::string prefix = "orbisca:", RedisCacheLimits limits = {});

// Encoding of result rows in cache entries.
std::string EncodeRows(const ResultSet& rows);
std::optional<ResultSet> DecodeRows(std::string_view data);

}  // namespace orbisca::db
