-- PUT "/api/v1/lists/<BENCH_LIST>": creates a task in that list, a new text each time.
dofile(os.getenv("BENCH_WRK_DIR") .. "/report.lua")

local path = "/api/v1/lists/" .. os.getenv("BENCH_LIST")
local headers = {
  ["Authorization"] = "Bearer " .. os.getenv("BENCH_TOKEN"),
  ["Content-Type"] = "application/json",
}
local n = 0

function request()
  n = n + 1
  local body = string.format(
    '{"text":"Benchmark task %d","description":"made by the load test","dueDate":%d}',
    n, 1767225600 + n)
  return wrk.format("PUT", path, headers, body)
end
