-- POST "/api/v1/login" as BENCH_USER with a wrong password, again and again. Besides the
-- RESULT line of report.lua, prints "STATUSES <status>=<count>..." over all threads.
dofile(os.getenv("BENCH_WRK_DIR") .. "/report.lua")
local report = done

wrk.method = "POST"
wrk.path = "/api/v1/login"
wrk.headers["Content-Type"] = "application/json"
wrk.body = string.format('{"username":"%s","password":"not-the-password"}', os.getenv("BENCH_USER"))

local threads = {}
function setup(thread)
  table.insert(threads, thread)
end

-- Per thread; read back by done() through thread:get.
statuses = {}
function response(status, headers, body)
  statuses[status] = (statuses[status] or 0) + 1
end

function done(summary, latency, requests)
  report(summary, latency, requests)
  local total, keys = {}, {}
  for _, t in ipairs(threads) do
    for status, n in pairs(t:get("statuses")) do
      if not total[status] then table.insert(keys, status) end
      total[status] = (total[status] or 0) + n
    end
  end
  table.sort(keys)
  local parts = {}
  for _, status in ipairs(keys) do table.insert(parts, status .. "=" .. total[status]) end
  io.write("STATUSES " .. table.concat(parts, " ") .. "\n")
end
