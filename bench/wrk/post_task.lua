-- POST "/api/v1/tasks/<id>": updates a task picked at random among the ids
-- BENCH_FIRST_TASK..BENCH_LAST_TASK of list BENCH_LIST, marking it done or not.
dofile(os.getenv("BENCH_WRK_DIR") .. "/report.lua")

local first = tonumber(os.getenv("BENCH_FIRST_TASK"))
local last = tonumber(os.getenv("BENCH_LAST_TASK"))
local list = tonumber(os.getenv("BENCH_LIST"))
local headers = {
  ["Authorization"] = "Bearer " .. os.getenv("BENCH_TOKEN"),
  ["Content-Type"] = "application/json",
}
local n = 0

-- Each thread draws its own sequence.
local threads = 0
function setup(thread)
  threads = threads + 1
  thread:set("seed", threads)
end

function init(args)
  math.randomseed(os.time() * 100 + (seed or 0))
end

function request()
  n = n + 1
  local id = math.random(first, last)
  local body = string.format(
    '{"text":"Updated task %d","listID":%d,"done":%s}', id, list, (n % 2 == 0) and "true" or "false")
  return wrk.format("POST", "/api/v1/tasks/" .. id, headers, body)
end
