-- GET of BENCH_PATH (default "/"), with the bearer token BENCH_TOKEN when set.
dofile(os.getenv("BENCH_WRK_DIR") .. "/report.lua")

wrk.method = "GET"
wrk.path = os.getenv("BENCH_PATH") or "/"
local token = os.getenv("BENCH_TOKEN")
if token and token ~= "" then
  wrk.headers["Authorization"] = "Bearer " .. token
end
