-- wrk script for bench/statistics_on_off.sh: BENCH_KIND=range asks for 1 MiB
-- at a random offset of a BENCH_FILE_SIZE-byte file, BENCH_KIND=probe for the
-- two bytes players probe with. The -H fields (the User-Agent) are kept.
local kind = os.getenv("BENCH_KIND")
local size = tonumber(os.getenv("BENCH_FILE_SIZE"))
local chunk = 1024 * 1024
math.randomseed(os.time())
request = function()
    local headers = {}
    for name, value in pairs(wrk.headers) do
        headers[name] = value
    end
    if kind == "probe" then
        headers["Range"] = "bytes=0-1"
    else
        local offset = math.random(0, size - chunk)
        headers["Range"] = "bytes=" .. offset .. "-" .. (offset + chunk - 1)
    end
    return wrk.format("GET", nil, headers)
end
