/*
 * Serves the import page and the actions on it. A GET shows the user's latest job with its items,
 * combining what the store has recorded with the runner's live byte counts. A POST stores a new
 * job and wakes the runner, while retry and cancel share onLatestJob, which finds the job to act
 * on. Successful actions and refused input end in a redirect to the page, with any message carried
 * in its query; store failures are answered with ServeUnavailable instead.
 */
#include "handler/import/page.hpp"

#include "fetch/client.hpp"
#include "handler/failure.hpp"
#include "handler/render.hpp"
#include "handler/session.hpp"
#include "handler/settings.hpp"

#include <cctype>
#include <cmath>
#include <utility>

#include <fmt/format.h>

namespace handler::import {

namespace {

constexpr std::string_view kImportPage = "/import";

// The two states in which a job still has work ahead. They block a new import and are the only
// ones that can be cancelled.
bool unfinished(const store::ImportJob& job) {
    return job.State == "queued" || job.State == "running";
}

// A running job without items is still reading its feed, as the list is what the feed yields. A
// state not named here is reported as a failure.
std::string jobStateText(const store::ImportJob& job, bool has_items) {
    if (job.State == "queued") {
        return "Waiting for its turn: at most two imports run at once on this server.";
    }
    if (job.State == "running") {
        return has_items ? "Fetching the episodes' files." : "Reading the feed.";
    }
    if (job.State == "finished") {
        return "Finished.";
    }
    if (job.State == "cancelled") {
        return "Cancelled. Episodes imported before stay.";
    }
    return "The feed could not be imported.";
}

std::string itemStateText(const store::ImportItem& item) {
    if (item.State == "done") {
        return "Imported";
    }
    if (item.State == "failed") {
        return "Failed";
    }
    if (item.State == "cancelled") {
        return "Cancelled";
    }
    // Attempts above zero on a waiting item means it was tried before. The 3 is plain text here;
    // no limit is checked.
    return item.Attempts > 0 ? fmt::format("Waiting to retry ({} of 3)", item.Attempts) : "Waiting";
}

// The bytes held for one item. While it is being fetched, the runner's live count replaces the
// stored one; for items not in flight, or without live progress, the stored count is used.
std::int64_t heldBytes(const store::ImportItem& item, const std::optional<LiveProgress>& live) {
    if (live && item.State == "waiting") {
        if (auto found = live->in_flight.find(item.ID); found != live->in_flight.end()) {
            return found->second;
        }
    }
    return item.Received;
}

std::string itemDetail(const store::ImportItem& item, const std::optional<LiveProgress>& live) {
    if (item.State == "failed") {
        return item.Reason;
    }
    if (item.AudioURL.empty()) {
        return "no audio in the feed";
    }
    const std::int64_t held = heldBytes(item, live);
    // Total is preferred, and AudioLength stands in while it is unset. With neither, only the
    // bytes held are shown.
    const std::optional<std::int64_t> total = item.Total ? item.Total : item.AudioLength;
    std::string detail = total ? FormatSize(held) + " of " + FormatSize(*total) : FormatSize(held);
    // An item that has not failed can carry a reason too, and it is then shown after the sizes.
    if (!item.Reason.empty()) {
        detail += " · " + item.Reason;
    }
    return detail;
}

// The signed-in user's latest import, nothing when there is none.
store::Result<std::optional<store::ImportJob>> latestJob(store::Store& store,
                                                         std::int64_t user_id) {
    auto job = store.LatestImportJob(user_id);
    if (!job) {
        // Having no job is an ordinary answer, so it becomes an empty optional. Callers can then
        // treat every error as the store being unavailable.
        if (job.error().not_found()) {
            return std::nullopt;
        }
        return std::unexpected(std::move(job.error()));
    }
    return *std::move(job);
}

// Ends an action with a 303, which makes the browser load the page with GET, so that reloading it
// does not send the form again.
void back(http::ResponseWriter& w, const http::Request& r, std::string_view error = {}) {
    if (error.empty()) {
        http::redirect(w, r, kImportPage, 303);
        return;
    }
    std::string target(kImportPage);
    target += "?error=";
    for (const char c : error) {
        const auto byte = static_cast<unsigned char>(c);
        // Everything but letters, digits and three marks is escaped, because a space, "&" or "#"
        // would break or cut short the query. "Give the" becomes "Give%20the".
        if (std::isalnum(byte) != 0 || c == '-' || c == '.' || c == '_') {
            target.push_back(c);
        } else {
            target += fmt::format("%{:02X}", byte);
        }
    }
    http::redirect(w, r, target, 303);
}

} // namespace

// Builds the line in up to three parts: episodes, bytes and time left. One item done with 10 MB
// and one waiting with 5 of 30 MB give episode 1 of 2 and 15 of 40 MB.
std::string ProgressLine(const std::vector<store::ImportItem>& items,
                         const std::optional<LiveProgress>& live) {
    if (items.empty()) {
        return {};
    }
    std::size_t finished = 0;
    std::int64_t held = 0;
    std::int64_t expected = 0;
    bool sizes_known = true;
    for (const store::ImportItem& item : items) {
        // Failed and cancelled items count as finished too, since nothing more will happen to them
        // in this state.
        if (item.State != "waiting") {
            ++finished;
        }
        // Counted among the episodes above, but there is nothing to download.
        if (item.AudioURL.empty()) {
            continue;
        }
        const std::int64_t bytes = heldBytes(item, live);
        held += bytes;
        if (item.State == "done") {
            // A done item expects exactly what it holds, whatever size was announced, so it adds
            // nothing to the remainder.
            expected += bytes;
        } else if (item.State == "waiting") {
            const std::optional<std::int64_t> total = item.Total ? item.Total : item.AudioLength;
            // One waiting item of unknown size is enough to drop the time estimate, as the
            // remainder would be too small.
            sizes_known = sizes_known && total.has_value();
            expected += total.value_or(bytes);
        }
    }
    std::string line = fmt::format("episode {} of {}", finished, items.size());
    if (expected > 0) {
        line += " · " + FormatSize(held) + " of " + FormatSize(expected);
    }
    const double seconds = live ? std::chrono::duration<double>(live->elapsed).count() : 0;
    // Received bytes above zero keep the rate from being zero, and a full second keeps a brief
    // first burst from giving a wild figure.
    if (live && sizes_known && live->received_this_run > 0 && seconds >= 1 && expected > held) {
        // Divides only this run's bytes by its time, because held also includes bytes from the
        // store. With 25 MB left, 10 MB in 100 seconds gives 250 seconds, rounded up to 5 minutes.
        const double rate = static_cast<double>(live->received_this_run) / seconds;
        const double left = static_cast<double>(expected - held) / rate;
        line += left < 60 ? std::string(" · less than a minute left")
                          : fmt::format(" · about {} min left", std::lround(std::ceil(left / 60)));
    }
    return line;
}

void ImportHandler::ServeImport(http::ResponseWriter& w, http::Request& r) {
    if (r.method == "POST") {
        start(w, r);
        return;
    }
    if (r.method != "GET" && r.method != "HEAD") {
        http::error(w, "method not allowed", 405);
        return;
    }
    servePage(w, r);
}

void ImportHandler::servePage(http::ResponseWriter& w, http::Request& r) {
    const std::int64_t user_id = UserIDFromContext(r);
    auto user = store_.GetUser(user_id);
    // A failed user lookup is passed on as the job's error, so the one check below covers both and
    // user can be used after it.
    auto job = user ? latestJob(store_, user_id) : std::unexpected(user.error());
    if (!job) {
        ServeUnavailable(w, job.error());
        return;
    }
    PageData data;
    data.set("PodcastTitle", user->PodcastTitle.empty() ? "Echomill" : user->PodcastTitle);
    data.set("Error", r.query_value("error"));
    data.set("HasJob", job->has_value());
    if (*job) {
        const store::ImportJob& shown = **job;
        auto items = store_.ImportItems(shown.ID);
        if (!items) {
            ServeUnavailable(w, items.error());
            return;
        }
        // Taken once, so that the progress line and the rows are worked out from the same counts.
        const std::optional<LiveProgress> live = runner_.Live(shown.ID);
        data.set("Source", shown.Source);
        data.set("FeedURL", shown.Source);
        data.set("Running", unfinished(shown));
        data.set("StateText", jobStateText(shown, !items->empty()));
        data.set("Message", shown.Message);
        data.set("Progress", ProgressLine(*items, live));
        bool has_failed = false;
        PageData list(PageData::type::list);
        for (const store::ImportItem& item : *items) {
            has_failed = has_failed || item.State == "failed";
            PageData row;
            row.set("GUID", item.GUID);
            // The guid stands in so that a row without a title can still be told apart.
            row.set("Title", item.Title.empty() ? item.GUID : item.Title);
            row.set("State", item.State);
            row.set("StateText", itemStateText(item));
            row.set("Detail", itemDetail(item, live));
            list.push_back(row);
        }
        data.set("HasFailed", has_failed);
        data.set("HasItems", !items->empty());
        data.set("Items", list);
    }
    templates_.Render(w, "import", data);
}

void ImportHandler::start(http::ResponseWriter& w, http::Request& r) {
    const std::int64_t user_id = UserIDFromContext(r);
    // Trimmed because a pasted address often brings spaces along, which would also make a blank
    // field look filled.
    const std::string url(TrimSpace(r.form_value("feed_url")));
    if (url.empty()) {
        back(w, r, "Give the feed's URL.");
        return;
    }
    if (!fetch::WebScheme(url)) {
        back(w, r, "Only http and https feed URLs can be imported.");
        return;
    }
    auto job = latestJob(store_, user_id);
    if (!job) {
        ServeUnavailable(w, job.error());
        return;
    }
    // One import at a time for each user: the page and its actions only know the latest job, so a
    // second would put the first out of reach.
    if (*job && unfinished(**job)) {
        back(w, r, "An import is running already: wait for it to finish, or cancel it.");
        return;
    }
    if (auto created = store_.CreateImportJob(user_id, "feed", url); !created) {
        ServeUnavailable(w, created.error());
        return;
    }
    // Only after the job is stored, so that the runner finds it when it looks.
    runner_.Wake();
    back(w, r);
}

// The common frame of retry and cancel: POST only, then act on the signed-in user's own latest
// job. The job comes from the session's user and not from the request, so a form cannot name
// another one.
void ImportHandler::onLatestJob(
    http::ResponseWriter& w,
    http::Request& r,
    const std::function<store::Result<void>(const store::ImportJob&)>& act) {
    if (r.method != "POST") {
        http::error(w, "method not allowed", 405);
        return;
    }
    auto job = latestJob(store_, UserIDFromContext(r));
    if (!job) {
        ServeUnavailable(w, job.error());
        return;
    }
    // With no job there is nothing to act on, and the user just returns to the page.
    if (*job) {
        if (auto done = act(**job); !done) {
            ServeUnavailable(w, done.error());
            return;
        }
    }
    back(w, r);
}

// Sets no condition on the job's state here. The runner is woken only when the store has accepted
// the retry.
void ImportHandler::ServeRetry(http::ResponseWriter& w, http::Request& r) {
    onLatestJob(w, r, [this](const store::ImportJob& job) -> store::Result<void> {
        if (auto retried = store_.RetryFailedImportItems(job.ID); !retried) {
            return std::unexpected(std::move(retried.error()));
        }
        runner_.Wake();
        return {};
    });
}

void ImportHandler::ServeCancel(http::ResponseWriter& w, http::Request& r) {
    onLatestJob(w, r, [this](const store::ImportJob& job) -> store::Result<void> {
        // A job may end between the page being shown and the button being pressed; cancelling it
        // then does nothing and is no error.
        if (!unfinished(job)) {
            return {};
        }
        // The store is told first. If that fails, the runner is not touched and the import goes
        // on, in agreement with what is recorded.
        if (auto cancelled = store_.CancelImportJob(job.ID); !cancelled) {
            return cancelled;
        }
        runner_.Cancel(job.ID);
        return {};
    });
}

} // namespace handler::import
