-- wrk script for bench/host_scale.sh. HOST_SCALE_KIND=feeds polls the feed of
-- a show picked at random from "/rss/show-1" to "/rss/show-N" (N =
-- HOST_SCALE_POLL), asking for gzip with a directory's or an app's
-- User-Agent, as pollers do. HOST_SCALE_KIND=listeners fetches episodes of
-- shows at random, "/uploads/audio/seed-S-E.mp3" for S up to HOST_SCALE_SHOWS
-- and E up to HOST_SCALE_EPISODES, with podcast apps' User-Agents: a probe of
-- the first two bytes, a 1 MiB range, or the whole file, as players do.
-- The closing line gives requests/s, the 99th percentile (ms) and the errors.
local kind = os.getenv("HOST_SCALE_KIND")
local poll = tonumber(os.getenv("HOST_SCALE_POLL"))
local shows = tonumber(os.getenv("HOST_SCALE_SHOWS"))
local episodes = tonumber(os.getenv("HOST_SCALE_EPISODES"))
local pollers = {
    "iTunes/12.12 (Macintosh; OS X 13.0) AppleWebKit/615.1",
    "Overcast/1.0 Podcast Sync (+http://overcast.fm/)",
    "PodcastAddict/v5 (+https://podcastaddict.com/; Android podcast app)",
    "AntennaPod/3.2.0",
    "Pocket Casts",
}
local players = {
    "AntennaPod/3.2.0",
    "PodcastAddict/v5 (+https://podcastaddict.com/; Android podcast app)",
    "AppleCoreMedia/1.0.0.20A362 (iPhone; U; CPU OS 16_0 like Mac OS X; en_us)",
    "Overcast/3.0 (+http://overcast.fm/; iOS podcast app)",
    "Spotify/8.8.0 iOS/16.0 (iPhone14,5)",
    "PocketCasts/1.0 (Pocket Casts Feed Parser; +http://pocketcasts.com/)",
}
local threads = 0

function setup(thread)
    threads = threads + 1
    thread:set("id", threads)
end

-- Each thread its own sequence: seeded alike, they would ask for the same shows.
function init()
    math.randomseed(os.time() * 1000 + id)
end

local function feed()
    local headers = {
        ["Accept-Encoding"] = "gzip",
        ["User-Agent"] = pollers[math.random(#pollers)],
    }
    return wrk.format("GET", "/rss/show-" .. math.random(poll), headers)
end

local function episode()
    local path = "/uploads/audio/seed-" .. math.random(shows) .. "-" .. math.random(episodes) .. ".mp3"
    local headers = { ["User-Agent"] = players[math.random(#players)] }
    local pick = math.random(4)
    if pick == 1 then
        headers["Range"] = "bytes=0-1"
    elseif pick == 2 then
        local offset = math.random(0, 1024 * 1024)
        headers["Range"] = "bytes=" .. offset .. "-" .. (offset + 1024 * 1024 - 1)
    end
    return wrk.format("GET", path, headers)
end

request = kind == "listeners" and episode or feed

function done(summary, latency)
    local e = summary.errors
    io.write(string.format("HOST_SCALE %.1f %.3f %d\n",
        summary.requests / (summary.duration / 1e6), latency:percentile(99) / 1000,
        e.connect + e.read + e.write + e.status + e.timeout))
end
