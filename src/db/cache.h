// Row caches: results of reads keyed by the generations of the tables they read, the
// statement and its arguments. A write bumps its table's generation, so no later read
// finds an entry made before it. With Redis the generations live in Redis, so server
// processes sharing one Redis invalidate each other's reads.
//
// A cache never fails an operation: on any cache error the engine uses the database.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>

#include "db/value.h"

namespace orbisca::db {

class Cache {
 public:
  virtual ~Cache() = default;

  // A read in progress: the key bound to the generations seen at lookup time.
  struct Ticket {
    bool usable = false;  // false: bypass the cache for this read
    std::string key;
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

// Redis at host ("host:port", port 6379 when missing). Each new connection is
// authenticated with password when it is not empty, else tested with PING.
// Every key starts with prefix.
std::shared_ptr<Cache> MakeRedisCache(std::string host, std::string password, std::string prefix = "orbisca:");

// Encoding of result rows in cache entries.
std::string EncodeRows(const ResultSet& rows);
std::optional<ResultSet> DecodeRows(std::string_view data);

}  // namespace orbisca::db
