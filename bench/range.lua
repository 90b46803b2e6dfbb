-- wrk script: every request asks for 1 MiB at a random offset of the file.
local size = tonumber(os.getenv("BENCH_FILE_SIZE"))
local chunk = 1024 * 1024
math.randomseed(os.time())
request = function()
    local offset = math.random(0, size - chunk)
    return wrk.format("GET", nil, { ["Range"] = "bytes=" .. offset .. "-" .. (offset + chunk - 1) })
end
