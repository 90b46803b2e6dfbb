#include "handler/import/runner.hpp"

#include "handler/audio_facts.hpp"
#include "handler/files.hpp"
#include "handler/image_size.hpp"
#include "handler/import/feed_reader.hpp"
#include "handler/import/plan.hpp"
#include "handler/import/source.hpp"
#include "handler/log.hpp"
#include "handler/render.hpp"

#include <algorithm>
#include <utility>

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

namespace handler::import {

namespace fs = std::filesystem;

namespace {

// A file whose size was not told is asked about again every time it grew by this.
constexpr std::int64_t kCheckEvery = 8 << 20;

// A cover or an episode image is never larger than this.
constexpr std::uint64_t kMaxImageBytes = 10'485'760;

// Why one attempt at a file failed, and whether another could do better.
struct Failure {
    std::string reason;
    bool permanent = false;
    bool stopped = false; // cancelled or the server stopping: not a failure of the file
};

// The file's name as its URL ends: "https://host/shows/ep1.mp3?x=1" gives "ep1.mp3".
std::string nameInURL(std::string_view url, std::string_view fallback) {
    url = url.substr(0, url.find_first_of("?#"));
    const std::size_t slash = url.rfind('/');
    std::string_view name = slash == std::string_view::npos ? url : url.substr(slash + 1);
    // The scheme and host alone ("https://host") name no file.
    if (name.empty() || url.find('/', url.find("//") + 2) == std::string_view::npos) {
        return std::string(fallback);
    }
    const std::string cleaned = sanitizeFilename(name);
    return cleaned.empty() || cleaned == "." ? std::string(fallback) : cleaned;
}

Failure fetchFailure(const fetch::Error& error) {
    using Kind = fetch::Error::Kind;
    switch (error.kind) {
    case Kind::Refused:
    case Kind::TooLarge:
        return Failure{.reason = FetchFailure(error), .permanent = true};
    case Kind::Stopped:
        return Failure{.reason = error.message, .stopped = true};
    default:
        return Failure{.reason = FetchFailure(error)};
    }
}

// Beside a partial file: the origin's validator of what it holds.
fs::path tagPath(const fs::path& partial) {
    fs::path tag = partial;
    tag += ".tag";
    return tag;
}

void writeSmallFile(const fs::path& path, std::string_view text) {
    const UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, kFileMode));
    if (fd.valid()) {
        (void)WriteAll(fd.get(), text);
    }
}

std::string readSmallFile(const fs::path& path) {
    const UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    std::string text(4096, '\0');
    const ssize_t got = fd.valid() ? ::read(fd.get(), text.data(), text.size()) : -1;
    text.resize(got > 0 ? static_cast<std::size_t>(got) : 0);
    return text;
}

// The partial file and what is kept beside it.
void removePartial(const fs::path& partial) {
    ::unlink(partial.c_str());
    ::unlink(tagPath(partial).c_str());
}

std::int64_t fileSize(int fd) {
    struct stat st{};
    return ::fstat(fd, &st) == 0 ? static_cast<std::int64_t>(st.st_size) : 0;
}

} // namespace

std::optional<std::string>
QuotaRefusal(const UploadQuota* quota, std::int64_t user_id, std::uint64_t bytes) {
    if (quota == nullptr || !quota->Limit()) {
        return std::nullopt;
    }
    // Files an import holds are not in the rows until their episodes are:
    // the caller asks with all of its file, and uploads' holds count too.
    Result<std::uint64_t> room = quota->Room(user_id);
    if (!room) {
        return "the storage in use could not be read: " + room.error().message;
    }
    if (bytes > *room) {
        return OverQuotaMessage(*room, *quota->Limit());
    }
    return std::nullopt;
}

struct ImportRunner::Running {
    std::atomic<bool> cancelled{false};
    const std::chrono::steady_clock::time_point started = std::chrono::steady_clock::now();
    std::mutex mutex; // guards the two below
    std::int64_t received_this_run = 0;
    std::map<std::int64_t, std::int64_t> in_flight;
};

namespace {

// Items whose files are in, written to the database a batch at a time: a
// commit holds the one connection from every other request for as long as
// the disk takes, and an import of many small files would otherwise commit
// several times a second.
class Completions {
public:
    Completions(store::Store& store, const MediaStore& media, std::int64_t user_id)
        : store_(store)
        , media_(media)
        , user_id_(user_id) {}

    Completions(const Completions&) = delete;
    Completions& operator=(const Completions&) = delete;

    ~Completions() { Flush(); }

    void Add(store::CompletedImport done) {
        const std::lock_guard lock(mutex_);
        waiting_.push_back(std::move(done));
        if (waiting_.size() >= kBatch || std::chrono::steady_clock::now() - last_ >= kEvery) {
            flushLocked();
        }
    }

    void Flush() {
        const std::lock_guard lock(mutex_);
        flushLocked();
    }

private:
    static constexpr std::size_t kBatch = 32;
    static constexpr std::chrono::seconds kEvery{1};

    void flushLocked() {
        last_ = std::chrono::steady_clock::now();
        if (waiting_.empty()) {
            return;
        }
        // Files whose rows could not be written go; their items stay waiting
        // and are fetched again by the next run.
        if (auto written = store_.CompleteImportItems(user_id_, waiting_); !written) {
            LogLine("import: could not store " + std::to_string(waiting_.size()) +
                    " episodes: " + written.error().message);
            for (const store::CompletedImport& done : waiting_) {
                media_.Remove(done.AudioPath);
                media_.Remove(done.ImagePath);
            }
        }
        waiting_.clear();
    }

    store::Store& store_;
    const MediaStore& media_;
    const std::int64_t user_id_;
    std::mutex mutex_;
    std::vector<store::CompletedImport> waiting_;
    std::chrono::steady_clock::time_point last_ = std::chrono::steady_clock::now();
};

// One job's run: the stored rows, the source, and what the runner lends it.
struct JobRun {
    store::Store& store;
    const MediaStore& media;
    const fs::path& partial_dir;
    const ImportSettings& settings;
    const ImportSource& source;
    const store::ImportJob& job;
    const std::function<bool()> halted; // cancelled or stopping
    const std::function<void(std::chrono::milliseconds)> pause;
    const std::function<void(std::int64_t, std::int64_t, std::int64_t)> progress;
    Completions& completions;
};

struct FileWanted {
    std::string url;
    fs::path partial;
    std::uint64_t max_bytes = UINT64_MAX;
    std::optional<std::int64_t> expected; // the size its origin gave before
    store::ImportItem* item = nullptr;    // audio: its resume state is kept there
};

// One attempt: fetches the rest of the file into its partial copy.
std::expected<void, Failure> fetchOnce(const JobRun& run, FileWanted& wanted) {
    const UniqueFd fd(::open(wanted.partial.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, kFileMode));
    if (!fd.valid()) {
        return std::unexpected(Failure{.reason = OsError("open", wanted.partial.filename(), errno),
                                       .permanent = true});
    }
    // Images are small: only audio resumes.
    if (wanted.item == nullptr && ::ftruncate(fd.get(), 0) != 0) {
        return std::unexpected(Failure{.reason = "could not start the file", .permanent = true});
    }
    const std::int64_t offset = fileSize(fd.get());
    std::int64_t size = offset;
    std::optional<std::int64_t> total = wanted.expected;
    std::optional<Failure> refused;
    std::int64_t checked_at = -1; // where the room was last asked about
    std::string if_range;
    if (wanted.item != nullptr) {
        if_range = !wanted.item->Validator.empty() ? wanted.item->Validator
                                                   : readSmallFile(tagPath(wanted.partial));
    }
    const fetch::Request request{.url = wanted.url,
                                 .offset = offset,
                                 .if_range = if_range,
                                 .compressed = false,
                                 .max_bytes = wanted.max_bytes,
                                 .cancelled = run.halted};
    const std::int64_t item_id = wanted.item != nullptr ? wanted.item->ID : 0;
    const fetch::Sink sink{
        .head =
            [&](const fetch::Head& head) {
                const bool resumed = head.status == 206 && head.offset == offset;
                if (!resumed) {
                    // The whole file again (or a range we did not ask for): start over.
                    if (head.status == 206 && head.offset != 0) {
                        refused = Failure{.reason = "the origin sent another range than asked"};
                        return false;
                    }
                    if (::ftruncate(fd.get(), 0) != 0) {
                        refused = Failure{.reason = "could not start the file", .permanent = true};
                        return false;
                    }
                    size = 0;
                }
                if (::lseek(fd.get(), size, SEEK_SET) < 0) {
                    refused = Failure{.reason = "could not write the file", .permanent = true};
                    return false;
                }
                if (head.total) {
                    total = head.total;
                }
                const std::int64_t still = total ? std::max<std::int64_t>(*total - size, 0) : 0;
                if (auto over = QuotaRefusal(run.settings.quota,
                                             run.job.UserID,
                                             static_cast<std::uint64_t>(total.value_or(size)))) {
                    refused = Failure{.reason = *over, .permanent = true};
                    return false;
                }
                if (!DiskReserve(run.media.Root()).Ensure(static_cast<std::uint64_t>(still))) {
                    refused = Failure{.reason = std::string(kNoSpaceMessage)};
                    return false;
                }
                if (wanted.item != nullptr) {
                    wanted.item->Total = total;
                    wanted.item->Validator = head.validator;
                    // Kept beside the partial file, so a restart resumes
                    // against the same version: a commit per file here held
                    // the database from other clients' requests.
                    writeSmallFile(tagPath(wanted.partial), head.validator);
                }
                return true;
            },
        .data =
            [&](std::string_view piece) {
                // An answer without a length is asked about as it grows.
                checked_at = checked_at < 0 ? size : checked_at;
                if (size - checked_at >= kCheckEvery) {
                    checked_at = size;
                    if (auto over = QuotaRefusal(run.settings.quota,
                                                 run.job.UserID,
                                                 static_cast<std::uint64_t>(size + kCheckEvery))) {
                        refused = Failure{.reason = *over, .permanent = true};
                        return false;
                    }
                    if (!DiskReserve(run.media.Root())
                             .Ensure(static_cast<std::uint64_t>(kCheckEvery))) {
                        refused = Failure{.reason = std::string(kNoSpaceMessage)};
                        return false;
                    }
                }
                if (auto written = WriteAll(fd.get(), piece); !written) {
                    refused =
                        Failure{.reason = written.error().no_space() ? std::string(kNoSpaceMessage)
                                                                     : written.error().message};
                    return false;
                }
                size += static_cast<std::int64_t>(piece.size());
                if (item_id != 0) {
                    run.progress(item_id, size, static_cast<std::int64_t>(piece.size()));
                }
                return true;
            }};
    auto fetched = run.source.ReadFile(request, sink);
    if (refused) {
        return std::unexpected(*std::move(refused));
    }
    if (!fetched) {
        if (fetched.error().status == 416 && offset > 0) {
            // What we hold is not a start of the file as it is now.
            (void)::ftruncate(fd.get(), 0);
        }
        if (wanted.item != nullptr) {
            wanted.item->Received = fileSize(fd.get());
        }
        return std::unexpected(fetchFailure(fetched.error()));
    }
    if (::fsync(fd.get()) != 0) {
        return std::unexpected(Failure{.reason = "could not write the file"});
    }
    size = fileSize(fd.get());
    if (wanted.item != nullptr) {
        wanted.item->Received = size;
    }
    if (total && size != *total) {
        return std::unexpected(
            Failure{.reason = fmt::format("received {} of {} bytes", size, *total)});
    }
    return {};
}

// Attempts until one works, the failure can't change, or the tries are spent.
std::expected<void, Failure> fetchWithRetries(const JobRun& run, FileWanted& wanted) {
    for (int attempt = 0;; ++attempt) {
        auto done = fetchOnce(run, wanted);
        if (done || done.error().stopped || done.error().permanent ||
            attempt >= run.settings.retries) {
            return done;
        }
        if (wanted.item != nullptr) {
            wanted.item->Attempts = attempt + 1;
            wanted.item->Reason = done.error().reason;
            (void)run.store.UpdateImportItem(*wanted.item);
        }
        run.pause(run.settings.backoff * (1 << attempt));
        if (run.halted()) {
            return std::unexpected(Failure{.reason = "stopped", .stopped = true});
        }
    }
}

// An image into the media store: its upload path, or why not.
std::expected<std::string, Failure>
fetchImage(const JobRun& run, const std::string& url, const std::string& partial_name) {
    FileWanted wanted{.url = url,
                      .partial = run.partial_dir / partial_name,
                      .max_bytes = kMaxImageBytes,
                      .expected = std::nullopt,
                      .item = nullptr};
    auto fetched = fetchWithRetries(run, wanted);
    if (!fetched) {
        ::unlink(wanted.partial.c_str());
        return std::unexpected(fetched.error());
    }
    auto probed = ProbeImageFile(wanted.partial);
    if (!probed) {
        ::unlink(wanted.partial.c_str());
        return std::unexpected(
            Failure{.reason = NotImageMessage(probed.error()), .permanent = true});
    }
    std::string name = nameInURL(url, "image");
    auto placed = run.media.PlaceFile(wanted.partial, "images", name);
    if (!placed) {
        ::unlink(wanted.partial.c_str());
        return std::unexpected(Failure{.reason = placed.error().message});
    }
    // The name's extension is what the bytes are.
    if (auto renamed = run.media.ChangeExtension(*placed, probed->extension)) {
        return *renamed;
    }
    return *placed;
}

void failItem(const JobRun& run, store::ImportItem& item, const Failure& failure) {
    item.State = "failed";
    item.Reason = failure.reason;
    (void)run.store.UpdateImportItem(item);
    removePartial(run.partial_dir / (std::to_string(item.ID) + ".part"));
}

void runItem(const JobRun& run, store::ImportItem item) {
    std::string image_path;
    std::string image_note;
    if (!item.ImageURL.empty()) {
        auto image = fetchImage(run, item.ImageURL, std::to_string(item.ID) + ".image");
        if (!image && image.error().stopped) {
            return;
        }
        if (image) {
            image_path = *std::move(image);
        } else {
            image_note = "image not imported: " + image.error().reason;
        }
    }
    std::string audio_path;
    store::AudioFacts facts;
    if (!item.AudioURL.empty()) {
        FileWanted wanted{.url = item.AudioURL,
                          .partial = run.partial_dir / (std::to_string(item.ID) + ".part"),
                          .max_bytes = UINT64_MAX,
                          // Only the origin's word: feeds often give lengths that are not.
                          .expected = item.Total,
                          .item = &item};
        auto fetched = fetchWithRetries(run, wanted);
        // Measured and refused the way uploads are.
        std::expected<AudioFormat, MediaRefusal> format = std::unexpected(MediaRefusal{});
        if (fetched) {
            format = ProbeAudioFile(wanted.partial);
            if (!format) {
                fetched = std::unexpected(
                    Failure{.reason = NotAudioMessage(format.error()), .permanent = true});
            }
        }
        if (!fetched) {
            if (!image_path.empty()) {
                run.media.Remove(image_path);
            }
            if (!fetched.error().stopped) {
                failItem(run, item, fetched.error());
            }
            return;
        }
        auto placed =
            run.media.PlaceFile(wanted.partial, "audio", nameInURL(item.AudioURL, "episode"));
        removePartial(wanted.partial); // the tag beside it; the file has its name now
        if (!placed) {
            failItem(run, item, Failure{.reason = placed.error().message});
            return;
        }
        StoredAudio stored = ReadStoredAudio(run.media, *std::move(placed), *format);
        audio_path = std::move(stored.upload_path);
        facts = std::move(stored.facts);
        if (!facts.Duration) {
            facts.Duration = item.Duration;
        }
    }
    item.Reason = image_note;
    run.completions.Add(store::CompletedImport{.Item = std::move(item),
                                               .AudioPath = std::move(audio_path),
                                               .ImagePath = std::move(image_path),
                                               .Audio = std::move(facts)});
}

// The feed read, checked and turned into items; false when the job ended here.
bool readFeed(const JobRun& run, const store::User& user) {
    auto fed = run.source.ReadFeed(run.settings.max_feed_bytes);
    auto show = fed ? ReadFeed(fed->document, fed->base_url) : std::unexpected(fed.error());
    if (!show) {
        (void)run.store.SetImportJobState(run.job.ID, "failed", show.error().message);
        return false;
    }
    if (auto refusal = LockRefusal(*show, user.Email)) {
        (void)run.store.SetImportJobState(run.job.ID, "failed", *refusal);
        return false;
    }
    auto count = run.store.CountEpisodes(user.ID);
    auto known = run.store.KnownGUIDs(user.ID);
    if (!count || !known) {
        return false; // the database is away: the next start tries again
    }
    const FilledSettings filled = FillSettings(*show, user, *count > 0);
    (void)run.store.UpdatePodcastDetails(user.ID, filled.Details);
    std::string cover = user.PodcastImage;
    if (cover.empty() && !show->ImageURL.empty()) {
        if (auto fetched =
                fetchImage(run, show->ImageURL, fmt::format("job{}.cover", run.job.ID))) {
            cover = *std::move(fetched);
        }
    }
    (void)run.store.UpdateUserPodcast(
        user.ID, filled.Title, user.PodcastSlug, cover, filled.Author);
    if (*count == 0 && !show->PodcastGUID.empty()) {
        (void)run.store.ReplacePodcastGUID(user.ID, show->PodcastGUID);
    }
    std::vector<store::ImportItem> items = NewItems(*show, *known);
    if (items.empty()) {
        (void)run.store.SetImportJobState(
            run.job.ID, "finished", "No new episodes: every item of the feed is here already.");
        return false;
    }
    auto started = run.store.StartImportItems(run.job.ID, items);
    return started && *started;
}

} // namespace

ImportRunner::ImportRunner(store::Store& store, fs::path upload_root, ImportSettings settings)
    : store_(store)
    , media_(upload_root)
    , partial_dir_(upload_root / ".imports")
    , settings_(std::move(settings))
    , client_(settings_.fetch) {}

ImportRunner::~ImportRunner() {
    Stop();
}

void ImportRunner::Start() {
    auto unfinished = store_.UnfinishedImportJobs();
    // A server that has no import to run starts no thread for one; the
    // first import starts them. One that can't tell starts them.
    if (!unfinished || !unfinished->empty()) {
        startSlots();
    }
}

void ImportRunner::startSlots() {
    const std::lock_guard lock(slots_mutex_);
    if (!slots_.empty() || stopped_) {
        return;
    }
    for (int i = 0; i < settings_.max_jobs; ++i) {
        slots_.emplace_back([this] { slotLoop(); });
    }
}

void ImportRunner::Stop() {
    {
        const std::lock_guard lock(mutex_);
        stopping_ = true;
        for (auto& [id, running] : running_) {
            running->cancelled = true;
        }
    }
    wake_.notify_all();
    const std::lock_guard lock(slots_mutex_);
    stopped_ = true;
    for (std::thread& slot : slots_) {
        if (slot.joinable()) {
            slot.join();
        }
    }
    slots_.clear();
}

void ImportRunner::Wake() {
    startSlots();
    {
        const std::lock_guard lock(mutex_);
        ++wakes_;
    }
    wake_.notify_all();
}

void ImportRunner::Cancel(std::int64_t job_id) {
    {
        const std::lock_guard lock(mutex_);
        if (auto found = running_.find(job_id); found != running_.end()) {
            found->second->cancelled = true;
        }
    }
    wake_.notify_all();
}

std::optional<LiveProgress> ImportRunner::Live(std::int64_t job_id) const {
    std::shared_ptr<Running> running;
    {
        const std::lock_guard lock(mutex_);
        auto found = running_.find(job_id);
        if (found == running_.end()) {
            return std::nullopt;
        }
        running = found->second;
    }
    const std::lock_guard lock(running->mutex);
    return LiveProgress{.received_this_run = running->received_this_run,
                        .elapsed = std::chrono::steady_clock::now() - running->started,
                        .in_flight = running->in_flight};
}

std::optional<store::ImportJob> ImportRunner::claim() {
    std::unique_lock lock(mutex_);
    while (!stopping_) {
        const std::uint64_t seen = wakes_;
        if (auto jobs = store_.UnfinishedImportJobs()) {
            for (const store::ImportJob& job : *jobs) {
                auto rest = resting_.find(job.ID);
                if (rest != resting_.end() && rest->second > std::chrono::steady_clock::now()) {
                    continue;
                }
                if (!running_.contains(job.ID)) {
                    resting_.erase(job.ID);
                    running_.emplace(job.ID, std::make_shared<Running>());
                    return job;
                }
            }
        }
        // Woken by a new job; a database that was away is asked again soon.
        wake_.wait_for(lock, std::chrono::seconds(5), [&] { return stopping_ || wakes_ != seen; });
    }
    return std::nullopt;
}

void ImportRunner::release(std::int64_t job_id) {
    // A job that ran and is still unfinished met a database that was away
    // (or the server is stopping): it rests before it is taken up again,
    // rather than asking its origin over and over.
    auto after = store_.GetImportJob(job_id);
    const bool unfinished = !after || after->State == "queued" || after->State == "running";
    {
        const std::lock_guard lock(mutex_);
        running_.erase(job_id);
        if (unfinished) {
            resting_[job_id] = std::chrono::steady_clock::now() + kRest;
        }
        ++wakes_;
    }
    wake_.notify_all();
}

void ImportRunner::slotLoop() {
    while (std::optional<store::ImportJob> job = claim()) {
        std::shared_ptr<Running> running;
        {
            const std::lock_guard lock(mutex_);
            running = running_.at(job->ID);
        }
        runJob(*job, *running);
        release(job->ID);
    }
}

void ImportRunner::runJob(const store::ImportJob& job, Running& running) {
    auto halted = [this, &running] {
        if (running.cancelled) {
            return true;
        }
        const std::lock_guard lock(mutex_);
        return stopping_;
    };
    auto pause = [this, &running](std::chrono::milliseconds wait) {
        std::unique_lock lock(mutex_);
        wake_.wait_for(lock, wait, [&] { return stopping_ || running.cancelled.load(); });
    };
    auto progress = [&running](std::int64_t item_id, std::int64_t held, std::int64_t added) {
        const std::lock_guard lock(running.mutex);
        running.received_this_run += added;
        running.in_flight[item_id] = held;
    };
    auto user = store_.GetUser(job.UserID);
    if (!user) {
        if (user.error().not_found()) {
            (void)store_.SetImportJobState(job.ID, "failed", "the account is gone");
        }
        return;
    }
    // An export archive will be another kind, read from a local copy.
    if (job.SourceKind != "feed") {
        (void)store_.SetImportJobState(job.ID, "failed", "this server cannot read that source");
        return;
    }
    const std::unique_ptr<ImportSource> source = WebSource(client_, job.Source);
    Completions completions(store_, media_, job.UserID);
    const JobRun run{.store = store_,
                     .media = media_,
                     .partial_dir = partial_dir_,
                     .settings = settings_,
                     .source = *source,
                     .job = job,
                     .halted = halted,
                     .pause = pause,
                     .progress = progress,
                     .completions = completions};
    auto items = store_.ImportItems(job.ID);
    // Made by the first import, as the upload tree is by the first upload.
    if (!items || !MakeDirs(partial_dir_)) {
        return;
    }
    if (items->empty()) {
        if (!readFeed(run, *user)) {
            return;
        }
        items = store_.ImportItems(job.ID);
        if (!items) {
            return;
        }
    }
    std::vector<store::ImportItem> waiting;
    std::ranges::copy_if(*items, std::back_inserter(waiting), [](const store::ImportItem& item) {
        return item.State == "waiting";
    });
    std::atomic<std::size_t> next{0};
    std::vector<std::thread> workers;
    for (int i = 0; i < settings_.files_per_job; ++i) {
        workers.emplace_back([&] {
            for (std::size_t at = next++; at < waiting.size() && !halted(); at = next++) {
                runItem(run, waiting[at]);
                const std::lock_guard lock(running.mutex);
                running.in_flight.erase(waiting[at].ID);
            }
        });
    }
    for (std::thread& worker : workers) {
        worker.join();
    }
    completions.Flush();
    if (running.cancelled) {
        for (const store::ImportItem& item : waiting) {
            removePartial(partial_dir_ / (std::to_string(item.ID) + ".part"));
        }
        return;
    }
    if (halted()) {
        return; // the server is stopping: the next start goes on from here
    }
    auto after = store_.ImportItems(job.ID);
    if (!after) {
        return;
    }
    const auto failed = std::ranges::count_if(
        *after, [](const store::ImportItem& item) { return item.State == "failed"; });
    (void)store_.SetImportJobState(
        job.ID,
        "finished",
        failed == 0 ? std::string() : fmt::format("{} of {} items failed", failed, after->size()));
}

} // namespace handler::import
