// Multipart parsing: the same forms whatever the read sizes, files spilled to
// temporary files that never outlive the form, and clear errors on bad bodies.
#include "http/fd.hpp"
#include "http/multipart.hpp"
#include "support.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/resource.h>

namespace {

namespace fs = std::filesystem;
using http::FormFile;
using http::MultipartForm;
using http::MultipartLimits;
using http::MultipartParser;
using http::Result;
using support::readFile;
using namespace std::string_literals;

// At 200 MiB this exceeds the size of the bodies built here, so with it the shared memory budget
// never pushes a file out of memory; only the per-file limit can.
constexpr std::size_t kBigBudget = 200 * 1024 * 1024;

// Lets a test compare content without caring where it is held. viewOf calls this twice for the
// same file, so readFd has to return the whole spool on each call, not what is left after the last
// one.
std::string contentOf(const FormFile& file) {
    return file.in_memory() ? std::string(file.memory()) : support::readFd(file.spool_fd());
}

// What a form holds, in a shape that compares and prints.
struct FileView {
    std::string name;
    std::string filename;
    std::string content_type;
    std::string content;
    // Where the content ended up is part of the comparison, so a change of slice size may not turn
    // a file in memory into a spooled one.
    bool in_memory;
    bool operator==(const FileView&) const = default;
};

struct FormView {
    // Text values and files are compared as two separate ordered lists; how the two kinds were
    // interleaved in the body is not seen.
    std::vector<std::pair<std::string, std::string>> values;
    std::vector<FileView> files;
    bool operator==(const FormView&) const = default;
};

FormView viewOf(const MultipartForm& form) {
    FormView view{form.values, {}};
    for (const auto& [name, file] : form.files) {
        // The size a file reports is checked against the bytes it really holds. This is an EXPECT
        // because the ASSERT macros return without a value and so can't be used in a function that
        // returns one.
        EXPECT_EQ(file.size(), contentOf(file).size()) << name;
        view.files.push_back(
            {name, file.filename, file.content_type, contentOf(file), file.in_memory()});
    }
    return view;
}

// The body in pieces of `slice` bytes (0: all at once).
Result<MultipartForm> parseSliced(std::string_view body,
                                  std::size_t slice,
                                  const std::string& boundary = "B",
                                  std::size_t budget = kBigBudget,
                                  MultipartLimits limits = {}) {
    MultipartParser parser(boundary, budget, std::move(limits));
    // The step must not be zero or the loop below would never advance. A 20-byte body with slice 7
    // goes in as 7, 7 and 6 bytes, since substr clips the last piece; an empty body is not fed at
    // all and goes straight to finish().
    std::size_t step = slice == 0 ? std::max<std::size_t>(body.size(), 1) : slice;
    for (std::size_t at = 0; at < body.size(); at += step) {
        // The first error ends the parse and is handed on as it is, so callers see the fault
        // itself and not what finish() would say afterwards.
        if (auto r = parser.feed(body.substr(at, step)); !r) {
            return std::unexpected(r.error());
        }
    }
    return parser.finish();
}

// Gives each test a spool directory of its own and fails the test if anything is still in it at
// the end. This only works for limits that start from limits_ or copy its spool_dir.
class MultipartTest : public ::testing::Test {
protected:
    void SetUp() override {
        // mkdtemp replaces the Xs in place, so the string must be writable, and afterwards it
        // holds the real path.
        std::string pattern = (fs::path(::testing::TempDir()) / "multipart-XXXXXX").string();
        ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
        spool_dir_ = pattern;
        limits_.spool_dir = spool_dir_;
    }

    void TearDown() override {
        // Forms and parsers are locals of the test body and are gone by now, so a file still here
        // was left by one of them. A test that stores a file in this directory has to remove it
        // itself.
        EXPECT_TRUE(spoolFiles().empty()) << "temporary files left behind";
        fs::remove_all(spool_dir_);
    }

    std::vector<fs::path> spoolFiles() const {
        // The default-constructed iterator is the end of the range, so this collects the
        // directory's entries into a vector.
        return {fs::directory_iterator(spool_dir_), fs::directory_iterator()};
    }

    fs::path spool_dir_;
    MultipartLimits limits_;
};

// A form as a browser sends it, with a preamble and an epilogue thrown in.
const std::string kBrowserBody =
    "This preamble is ignored.\r\n"
    "--B\r\n"
    "Content-Disposition: form-data; name=\"title\"\r\n"
    "\r\n"
    "Pilot\r\n"
    "--B\r\n"
    "Content-Disposition: form-data; name=\"description\"\r\n"
    "\r\n"
    "Line one\r\nLine two\r\n"
    "--B\r\n"
    "Content-Disposition: form-data; name=\"audio_file\"; "
    "filename=\"pilot.mp3\"\r\n"
    "Content-Type: audio/mpeg\r\n"
    "\r\n"
    "ID3\x00\x01\r\n-binary\r\n"
    "--B\r\n"
    "Content-Disposition: form-data; name=\"image_file\"; filename=\"\"\r\n"
    "Content-Type: application/octet-stream\r\n"
    "\r\n"
    "\r\n"
    "--B\r\n"
    "Content-Disposition: form-data; name=\"published_at\"\r\n"
    "\r\n"
    "\r\n"
    "--B--\r\n"
    "and an epilogue that is ignored too\r\n--B\r\n"s;

TEST_F(MultipartTest, BrowserFormReadsTheSameInAnySliceSize) {
    // The CRLF before a delimiter belongs to the delimiter, so "Pilot" has none while the one
    // inside the description stays. An empty text value is kept, and so is the file field with no
    // file chosen. The audio content gives its length of 14 because a plain literal would end at
    // the zero byte.
    FormView expected{
        {{"title", "Pilot"}, {"description", "Line one\r\nLine two"}, {"published_at", ""}},
        {{"audio_file", "pilot.mp3", "audio/mpeg", std::string("ID3\x00\x01\r\n-binary", 14), true},
         {"image_file", "", "application/octet-stream", "", true}}};
    // Slice 0 feeds the body whole, slice 1 splits it between all its bytes, and the others make
    // cuts fall at changing places inside delimiters and headers.
    for (std::size_t slice : {0, 1, 3, 7, 20}) {
        auto form = parseSliced(kBrowserBody, slice, "B", kBigBudget, limits_);
        // The streamed text, with its call to error(), is evaluated only when the check fails, so
        // error() is not reached on a result that holds a form.
        ASSERT_TRUE(form) << "slice " << slice << ": " << form.error().message;
        EXPECT_EQ(viewOf(*form), expected) << "slice " << slice;
    }
}

TEST_F(MultipartTest, DelimiterSplitAtEveryPointBetweenTwoReads) {
    limits_.max_memory_file_part = 4; // the file spills, so the spool path is covered too
    // The uncut parse is the reference. Its view records that the 14-byte audio file is not in
    // memory, so each cut has to spill it as well.
    auto whole = parseSliced(kBrowserBody, 0, "B", kBigBudget, limits_);
    ASSERT_TRUE(whole) << whole.error().message;
    FormView expected = viewOf(*whole);
    // Both ends are included, so one of the two feeds is empty at cut 0 and at the full length; an
    // empty feed must be accepted. Later cuts fall in the epilogue, where bytes after the closing
    // delimiter must be accepted too.
    for (std::size_t cut = 0; cut <= kBrowserBody.size(); ++cut) {
        MultipartParser parser("B", kBigBudget, limits_);
        std::string_view body(kBrowserBody);
        ASSERT_TRUE(parser.feed(body.substr(0, cut))) << cut;
        ASSERT_TRUE(parser.feed(body.substr(cut))) << cut;
        auto form = parser.finish();
        ASSERT_TRUE(form) << cut << ": " << form.error().message;
        EXPECT_EQ(viewOf(*form), expected) << "cut at " << cut;
    }
}

// The CRLF at the end is already the start of the next delimiter, so parts can be joined directly
// and a caller finishes the body with "--B--". No Content-Type is sent.
std::string filePart(std::string_view name, std::string_view filename, std::string_view content) {
    return "--B\r\nContent-Disposition: form-data; name=\"" + std::string(name) +
           "\"; filename=\"" + std::string(filename) + "\"\r\n\r\n" + std::string(content) + "\r\n";
}

std::string textPart(std::string_view name, std::string_view value) {
    return "--B\r\nContent-Disposition: form-data; name=\"" + std::string(name) + "\"\r\n\r\n" +
           std::string(value) + "\r\n";
}

// Repeats a 20-byte run that holds "\r\n-B" but never "\r\n--B", so with boundary B the content
// comes close to a delimiter again and again without ending its part. The same length gives the
// same bytes, which lets tests rebuild the expected content instead of keeping it.
std::string pattern(std::size_t n) {
    std::string s(n, '\0');
    for (std::size_t i = 0; i < n; ++i) {
        s[i] = static_cast<char>("\r\n-B0123456789abcdef"[i % 20]);
    }
    return s;
}

TEST_F(MultipartTest, LargeFileSpillsToATemporaryFileRemovedWithTheForm) {
    // The content is 5000 bytes, well over this limit, so the file has to leave memory in the
    // middle of its part, after some bytes were already collected.
    limits_.max_memory_file_part = 100;
    std::string content = pattern(5000);
    std::string body = filePart("audio_file", "long.mp3", content) + "--B--";
    for (std::size_t slice : {0, 1, 7, 20}) {
        auto form = parseSliced(body, slice, "B", kBigBudget, limits_);
        ASSERT_TRUE(form) << form.error().message;
        FormFile* file = form->file("audio_file");
        ASSERT_NE(file, nullptr);
        EXPECT_FALSE(file->in_memory());
        // A spooled file has an empty memory() view, not a first portion of the content, so a
        // reader must look at in_memory() before choosing where to read.
        EXPECT_TRUE(file->memory().empty());
        EXPECT_EQ(file->size(), content.size());
        EXPECT_EQ(support::readFd(file->spool_fd()), content);
        // Unnamed: nothing in the directory, whatever becomes of the process.
        EXPECT_TRUE(file->spool_linkable());
        EXPECT_TRUE(spoolFiles().empty());
    }
}

TEST_F(MultipartTest, MemoryBudgetIsSharedAcrossFiles) {
    std::string body = filePart("a", "a.bin", pattern(60)) + filePart("b", "b.bin", pattern(60)) +
                       filePart("c", "c.bin", pattern(40)) + "--B--\r\n";
    for (std::size_t slice : {0, 1, 3}) {
        // The budget of 100 is met exactly: a holds 60, b would make it 120 and moves out, and c
        // brings it to 60 + 40 = 100. Counting b's bytes after it had spilled would push c out as
        // well.
        auto form = parseSliced(body, slice, "B", 100, limits_);
        ASSERT_TRUE(form) << form.error().message;
        // b no longer fits beside a; c still does, since b left memory.
        EXPECT_TRUE(form->file("a")->in_memory());
        EXPECT_FALSE(form->file("b")->in_memory());
        EXPECT_TRUE(form->file("c")->in_memory());
        EXPECT_EQ(contentOf(*form->file("b")), pattern(60));
    }
}

TEST_F(MultipartTest, PartExactlyAtTheLimitStaysInMemory) {
    // The limit is inclusive: 10 bytes stay and 11 do not. The budget of 20 has room for all of a,
    // so a can't be forced out by it.
    limits_.max_memory_file_part = 10;
    std::string body = filePart("a", "a", pattern(10)) + filePart("b", "b", pattern(11)) + "--B--";
    auto form = parseSliced(body, 3, "B", 20, limits_);
    ASSERT_TRUE(form) << form.error().message;
    EXPECT_TRUE(form->file("a")->in_memory());
    EXPECT_FALSE(form->file("b")->in_memory());
}

TEST_F(MultipartTest, ASpoolLinkedIntoPlaceOutlivesTheForm) {
    limits_.max_memory_file_part = 1;
    fs::path kept = spool_dir_ / "stored.bin";
    {
        // The 7 bytes of content exceed both the limit of 1 and the budget of 0, so there is a
        // spool to link. The inner scope destroys the form before the content is read back through
        // its new name.
        auto form = parseSliced(filePart("f", "f.bin", "content") + "--B--", 0, "B", 0, limits_);
        ASSERT_TRUE(form) << form.error().message;
        FormFile* file = form->file("f");
        // What upload storage does on one file system.
        const std::string proc = "/proc/self/fd/" + std::to_string(file->spool_fd());
        // Following the /proc link leads to the open descriptor's file, and linkat gives that
        // unnamed file a name. A hard link can't cross file systems, so the target lies in the
        // spool directory itself.
        ASSERT_EQ(::linkat(AT_FDCWD, proc.c_str(), AT_FDCWD, kept.c_str(), AT_SYMLINK_FOLLOW), 0);
    }
    EXPECT_EQ(readFile(kept), "content");
    // Without this, TearDown would report the stored file as one left behind.
    fs::remove(kept);
}

// Each case names the fault: a budget that leaks across files, a spool that
// outgrows it, a text-only form that keeps a file.
TEST_F(MultipartTest, FileBudgetRefusesTheFormBeyondIt) {
    limits_.max_memory_file_part = 8;
    // This limit counts all file bytes of a form together, wherever they are held, and is separate
    // from the 8 bytes a single file may keep in memory.
    limits_.max_file_bytes = 100;

    struct Case {
        std::string body;
        bool ok;
    };

    // Exactly 100 bytes pass and 101 do not. In the third row 60 and 41 would each fit alone, but
    // together they make 101. In the last one the 500 bytes of text do not count against the
    // files.
    const Case cases[] = {
        {filePart("a", "a", pattern(100)) + "--B--", true},
        {filePart("a", "a", pattern(101)) + "--B--", false},
        {filePart("a", "a", pattern(60)) + filePart("b", "b", pattern(41)) + "--B--", false},
        {textPart("t", pattern(500)) + filePart("a", "a", pattern(50)) + "--B--", true},
    };
    for (const Case& c : cases) {
        for (std::size_t slice : {0, 7}) {
            auto form = parseSliced(c.body, slice, "B", kBigBudget, limits_);
            EXPECT_EQ(form.has_value(), c.ok) << c.body.size() << " bytes, slice " << slice;
            if (!form) {
                // The kind is checked and not only the failure, so that callers can tell a form
                // that is too large from a malformed one.
                EXPECT_EQ(form.error().kind, http::ErrorKind::TooLarge);
            }
        }
    }
}

TEST_F(MultipartTest, ATextOnlyFormDropsItsFilePartsUnread) {
    // The file part still has to be read through to find the delimiter after it, but its content
    // is not kept and no entry is made for it.
    limits_.keep_files = false;
    limits_.max_memory_file_part = 1;
    std::string body =
        textPart("email", "a@b.c") + filePart("f", "f.bin", pattern(100000)) + "--B--";
    auto form = parseSliced(body, 1000, "B", kBigBudget, limits_);
    ASSERT_TRUE(form) << form.error().message;
    ASSERT_NE(form->value("email"), nullptr);
    EXPECT_EQ(*form->value("email"), "a@b.c");
    EXPECT_TRUE(form->files.empty());
}

TEST_F(MultipartTest, TheSharedSpoolBudgetRefusesWhatDoesNotFitAndIsGivenBack) {
    http::SpoolBudget budget(3 * 1024 * 1024);
    // The limits hold only a pointer. Forms give their share back when they are destroyed, so the
    // budget has to be declared before them and outlive them.
    limits_.spool_budget = &budget;
    limits_.max_memory_file_part = 1;
    {
        auto first = parseSliced(
            filePart("a", "a", pattern(1500 * 1024)) + "--B--", 0, "B", kBigBudget, limits_);
        ASSERT_TRUE(first) << first.error().message;
        // At least, not exactly: a reservation may run ahead of the bytes written, so the budget
        // can show more than the file's size.
        EXPECT_GE(budget.used(), 1500U * 1024);
        // The first form is still alive and holds its share. With 1500 KiB taken, another 2048 KiB
        // would make 3548 KiB, over the 3072 KiB of the budget, although this file alone would
        // fit.
        auto second = parseSliced(
            filePart("a", "a", pattern(2 * 1024 * 1024)) + "--B--", 0, "B", kBigBudget, limits_);
        ASSERT_FALSE(second);
        EXPECT_EQ(second.error().kind, http::ErrorKind::NoSpace);
    }
    // Both results are out of scope here, so nothing may remain charged, neither for the form that
    // succeeded nor for the one refused halfway.
    EXPECT_EQ(budget.used(), 0U);
}

// The allowance is asked before the files grow past what it granted, and
// its refusal is the form's, every spool of it gone.
TEST_F(MultipartTest, FilesPastTheirAllowanceFailTheFormWithItsReason) {
    // Stands in for a caller's own rule on how much a form may store. It grants exactly the total
    // it is asked for and never more, so the parser has to come back as the files grow.
    struct Allowance : http::FileAllowance {
        http::Result<std::uint64_t> cover(std::uint64_t total) override {
            // The largest total is noted before the check, so a refused request is recorded too.
            asked = std::max(asked, total);
            if (total > most) {
                return http::Fail(http::ErrorKind::TooLarge, "past the allowance");
            }
            return total;
        }

        std::uint64_t most = 0;
        std::uint64_t asked = 0;
    };

    http::SpoolBudget budget(16 * 1024 * 1024);
    limits_.spool_budget = &budget;
    limits_.max_memory_file_part = 1;
    Allowance allowance;
    // The first file's 200 KiB fit under 300 KiB, and the second would bring the total to 400 KiB,
    // so the refusal comes while one finished spool is already held.
    allowance.most = 300 * 1024;
    limits_.file_allowance = &allowance;
    const std::string two_files =
        filePart("a", "a", pattern(200 * 1024)) + filePart("b", "b", pattern(200 * 1024)) + "--B--";
    auto refused = parseSliced(two_files, 7, "B", kBigBudget, limits_);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message, "past the allowance");
    EXPECT_EQ(refused.error().kind, http::ErrorKind::TooLarge);
    // The budget is empty while the failed result is still in scope: the error holds no spool, and
    // the first file's share went back along with the second's.
    EXPECT_EQ(budget.used(), 0U);

    // The new allowance equals the two files' total exactly. cover() refuses only what is greater,
    // so 400 KiB pass, and the check on asked shows that the parser did not request more than it
    // needed.
    allowance.most = 400 * 1024;
    // The refused run left its own largest total here, which would otherwise hide what the second
    // run asks for.
    allowance.asked = 0;
    auto taken = parseSliced(two_files, 7, "B", kBigBudget, limits_);
    ASSERT_TRUE(taken) << taken.error().message;
    EXPECT_EQ(allowance.asked, 400U * 1024) << "both files count together";
}

// One account holding uploads open takes at most a quarter of the spool
// budget: everybody else's uploads still fit in the rest.
TEST_F(MultipartTest, OneOwnerHoldsAtMostAQuarterOfTheSpoolBudget) {
    constexpr std::uint64_t kMiB = 1024 * 1024;
    http::SpoolBudget budget(16 * kMiB);
    limits_.spool_budget = &budget;
    limits_.max_memory_file_part = 1;
    // The content stays 4096 bytes short of 2 MiB, yet each such form is charged a full 2 MiB, as
    // the totals below show. Reservations go in larger steps than the bytes that arrive.
    const std::string two_mib = filePart("a", "a", pattern(2 * kMiB - 4096)) + "--B--";
    // The owner is set on the shared limits_, but parseSliced takes its limits by value, so forms
    // parsed earlier are not affected when the next call changes it.
    const auto parseAs = [&](std::uint64_t owner) {
        limits_.spool_owner = owner;
        return parseSliced(two_mib, 0, "B", kBigBudget, limits_);
    };
    {
        auto first = parseAs(7);
        auto second = parseAs(7);
        ASSERT_TRUE(first) << first.error().message;
        ASSERT_TRUE(second) << second.error().message;
        EXPECT_EQ(budget.used_by(7), 4 * kMiB);
        // A quarter of 16 MiB is 4 MiB, which the first two forms have used up. The third is
        // refused although 12 MiB of the budget are still free.
        auto third = parseAs(7);
        ASSERT_FALSE(third);
        EXPECT_EQ(third.error().kind, http::ErrorKind::NoSpace);
        EXPECT_EQ(budget.used_by(7), 4 * kMiB) << "a refused spool keeps nothing";

        // Others, and spools charged to nobody, still have the rest.
        auto other = parseAs(8);
        ASSERT_TRUE(other) << other.error().message;
        auto nobody = parseAs(http::SpoolBudget::kNoOwner);
        ASSERT_TRUE(nobody) << nobody.error().message;
        // Owner 7 holds 4 MiB, owner 8 and the unowned spool 2 MiB each; the refused third form
        // adds nothing.
        EXPECT_EQ(budget.used(), 8 * kMiB);
    }
    EXPECT_EQ(budget.used(), 0U);
    EXPECT_EQ(budget.used_by(7), 0U);
    EXPECT_EQ(budget.used_by(8), 0U);
    // Owner 7 was refused a moment ago, so success here means that the per-owner count was lowered
    // as well, not only the total.
    auto again = parseAs(7);
    EXPECT_TRUE(again) << "the share is given back with the forms";
}

// With no cap of its own (the server's: uploads of any size), one account
// still holds at most a quarter of what the disk could take now, so its
// uploads held open leave the other three quarters to everybody else.
TEST(SpoolBudget, WithoutACapOneOwnerHoldsAQuarterOfTheDisksRoom) {
    const std::filesystem::path spool =
        std::filesystem::temp_directory_path() / "echomill-share-test";
    const http::Fd file(::open(spool.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0600));
    ASSERT_GE(file.get(), 0);
    // The open descriptor keeps the file alive without its name, so it disappears when the
    // descriptor closes, even if an assertion ends the test early.
    std::filesystem::remove(spool);
    const int fd = file.get();
    // The descriptor only tells which file system is meant. The result is optional because the
    // room may not be known, so it is checked before its value is used.
    const std::optional<std::uint64_t> room = http::RoomAboveKept(fd);
    ASSERT_TRUE(room);
    // What the disk frees or takes meanwhile moves the share a little.
    const std::uint64_t slack = *room / 100;
    // Slack is a hundredth of the room, so a quarter is about 25 times as much. With practically
    // no room the sizes below would shrink to zero, and a refusal could not show anything.
    ASSERT_GT(*room / 4, 2 * slack) << "a disk this full can't tell the quarter";

    http::SpoolBudget budget(http::SpoolBudget::kDefaultMaxTotal);
    ASSERT_TRUE(budget.reserve(fd, *room / 4 - slack, 7));
    // Nothing is written here, so what is held adds to the room: the share
    // is now a quarter of both, 5/16 of the room.
    auto more = budget.reserve(fd, *room / 16 + 2 * slack, 7);
    // Take a room of 1600, so slack is 16. Owner 7 holds 400 - 16 = 384 and asks for 100 + 32 =
    // 132 more, 516 in all. The share is by then (1600 + 384) / 4 = 496, so the request fails by a
    // margin that small changes on the disk do not close.
    ASSERT_FALSE(more);
    EXPECT_EQ(more.error().kind, http::ErrorKind::NoSpace);
    EXPECT_TRUE(budget.reserve(fd, 2 * slack, 8)) << "another account has room still";
    EXPECT_TRUE(budget.reserve(fd, 2 * slack, http::SpoolBudget::kNoOwner));
    // These are bare reservations with no form behind them to give them back, so the amount and
    // the owner have to be repeated by hand exactly as reserved.
    budget.release(*room / 4 - slack, 7);
    EXPECT_TRUE(budget.reserve(fd, 2 * slack, 7)) << "its share is given back";
    budget.release(2 * slack, 7);

    // One form at a time (the account's oldest still arriving) takes a file
    // of any size the disk can hold; its others are refused meanwhile.
    constexpr std::uint64_t kFirstForm = 1;
    constexpr std::uint64_t kSecondForm = 2;
    // Half the room is twice the usual share, yet the form that is first to hold something for the
    // account may take it. Owner 8 and the unowned spool still hold their 2 * slack each, which is
    // small beside this.
    ASSERT_TRUE(budget.reserve(fd, *room / 2, 7, kFirstForm));
    // Even a small request fails, because the account as a whole is already over its quarter and
    // this form is not the oldest.
    EXPECT_FALSE(budget.reserve(fd, slack, 7, kSecondForm));
    // The privilege lasts while the form arrives: it may go on growing after its first
    // reservation.
    EXPECT_TRUE(budget.reserve(fd, slack, 7, kFirstForm));
    // Two reservations of the same form are returned in one call, so amounts are only summed per
    // owner and form. Once nothing is left, the second form can take the first one's place.
    budget.release(*room / 2 + slack, 7, kFirstForm);
    EXPECT_TRUE(budget.reserve(fd, *room / 2, 7, kSecondForm)) << "the next form is unbounded";
}

TEST(RoomToKeep, IsATwentiethOfTheFileSystemUpTo256MiB) {
    // A twentieth of 20 MiB is 1 MiB. For 1 TiB it would be about 51 GiB, so the cap applies; it
    // is reached at 5 GiB, since 5 GiB / 20 = 256 MiB. A size of zero gives zero.
    EXPECT_EQ(http::RoomToKeep(20 * 1024 * 1024), 1024U * 1024);
    EXPECT_EQ(http::RoomToKeep(1ULL << 40), 256U * 1024 * 1024);
    EXPECT_EQ(http::RoomToKeep(0), 0U);
}

TEST_F(MultipartTest, ParserDestroyedMidwayRemovesItsFiles) {
    limits_.max_memory_file_part = 1;
    {
        // Neither finish() nor a closing delimiter comes, so the parser still owns one completed
        // spool and one that is in progress, and its destructor has to deal with both.
        MultipartParser parser("B", kBigBudget, limits_);
        ASSERT_TRUE(parser.feed(filePart("a", "a", "done") + filePart("b", "b", "half")));
        EXPECT_TRUE(spoolFiles().empty());
    }
    EXPECT_TRUE(spoolFiles().empty());
}

TEST_F(MultipartTest, TextAndFileFieldsMayShareAName) {
    // Text values and files are looked up separately, so a name used for both must not let one
    // hide the other.
    std::string body = textPart("x", "text") + filePart("x", "x.txt", "file") + "--B--";
    auto form = parseSliced(body, 0, "B", kBigBudget, limits_);
    ASSERT_TRUE(form) << form.error().message;
    ASSERT_NE(form->value("x"), nullptr);
    EXPECT_EQ(*form->value("x"), "text");
    ASSERT_NE(form->file("x"), nullptr);
    EXPECT_EQ(form->file("x")->memory(), "file");
    EXPECT_EQ(form->value("missing"), nullptr);
    EXPECT_EQ(form->file("missing"), nullptr);
}

TEST_F(MultipartTest, EmptyFilenameIsRecordedButIsNoFile) {
    std::string body = filePart("f", "", "") + filePart("f", "second.png", "png") +
                       filePart("g", "", "") + "--B--";
    auto form = parseSliced(body, 0, "B", kBigBudget, limits_);
    ASSERT_TRUE(form) << form.error().message;
    // All three parts are recorded, including the two without a file name. file() passes over
    // those: for "f" it gives the second entry, and for "g" it finds nothing although there is a
    // record.
    ASSERT_EQ(form->files.size(), 3U);
    EXPECT_EQ(form->files[0].second.filename, "");
    ASSERT_NE(form->file("f"), nullptr);
    EXPECT_EQ(form->file("f")->filename, "second.png");
    EXPECT_EQ(form->file("g"), nullptr);
}

TEST_F(MultipartTest, ContentThatOnlyLooksLikeADelimiterStaysContent) {
    // Each text starts like a delimiter and then breaks off, or ends where the real one begins.
    // Bytes held back as a possible delimiter have to return to the content in full, and the
    // search must notice a new start inside them: in "\r\r\n" the second carriage return counts.
    const std::string contents[] = {
        "\r\n--",
        "a\r\n--boundar\r\nb",
        "\r\n--boundarx\r\n--bound",
        "\r\r\n-\r\n--\r\n--b\r",
        "--boundary", // not at a line start
        "\r",
        "\r\n",
        "x\r\n--boundar",
    };
    // Content thick with line breaks and near misses, as text files have.
    std::string dense;
    // One round is 33 bytes, so the whole is 13200 bytes and even the 4096-byte slices cut through
    // it. The last near miss differs from the boundary only in the case of one letter, so the
    // comparison must be case-sensitive.
    for (int i = 0; i < 400; ++i) {
        dense += "\r\r\n\r\n-\r\n--\r\n--boundar\r\n--boundarY";
    }
    std::vector<std::string> all(std::begin(contents), std::end(contents));
    all.push_back(dense);
    for (const std::string& content : all) {
        // The part is written out here because filePart() has the boundary B built in.
        std::string body = "--boundary\r\nContent-Disposition: form-data; name=\"f\"; "
                           "filename=\"f\"\r\n\r\n" +
                           content + "\r\n--boundary--";
        for (std::size_t slice : {0, 1, 3, 7, 4096}) {
            auto form = parseSliced(body, slice, "boundary", kBigBudget, limits_);
            ASSERT_TRUE(form) << form.error().message;
            EXPECT_EQ(form->file("f")->memory(), content) << "slice " << slice;
        }
    }
}

TEST_F(MultipartTest, HeaderSyntax) {
    struct Case {
        const char* headers;
        const char* name;
        const char* filename; // nullptr: a text field
        const char* content_type;
    };

    // A backslash before a quote is an escape and goes away, while one before a letter stays. A
    // filename* in UTF-8 wins over a plain filename, with or without a language tag; in another
    // charset it is ignored and the plain name stands. Header names, parameter names and the
    // form-data token ignore case, and a line that starts with a space continues the one before.
    const Case cases[] = {
        {"Content-Disposition: form-data; name=\"f\"; filename=\"a\\\"b.mp3\"",
         "f",
         "a\"b.mp3",
         ""},
        // Old browsers send Windows paths without escaping the backslashes.
        {"Content-Disposition: form-data; name=\"f\"; filename=\"C:\\dir\\a.mp3\"",
         "f",
         "C:\\dir\\a.mp3",
         ""},
        {"content-disposition: FORM-DATA; NAME=f; FileName=a.mp3\r\ncontent-type: audio/mpeg",
         "f",
         "a.mp3",
         "audio/mpeg"},
        {"Content-Disposition: form-data; name=\"f\"; filename=\"fallback.mp3\"; "
         "filename*=UTF-8''%C3%A9t%C3%A9.mp3",
         "f",
         "\xC3\xA9t\xC3\xA9.mp3",
         ""},
        {"Content-Disposition: form-data; name=\"f\"; filename*=utf-8'en'a%20b.mp3",
         "f",
         "a b.mp3",
         ""},
        {"Content-Disposition: form-data; name=\"f\"; filename=\"keep.mp3\"; filename*=latin1''x",
         "f",
         "keep.mp3",
         ""},
        {"Content-Type: text/plain\r\nX-Other: 1\r\nContent-Disposition:form-data;name=\"t\"",
         "t",
         nullptr,
         ""},
        {"Content-Disposition: form-data;\r\n name=\"folded\"", "folded", nullptr, ""},
        {"Content-Disposition: form-data; name=\"a;b=c\"", "a;b=c", nullptr, ""},
        {"Content-Disposition: form-data; name=\"\xE5\x90\x8D\"", "\xE5\x90\x8D", nullptr, ""},
    };
    for (const Case& c : cases) {
        // One-byte slices let each header line, quoted string and escape be interrupted at any
        // point.
        std::string body = "--B\r\n" + std::string(c.headers) + "\r\n\r\nv\r\n--B--";
        auto form = parseSliced(body, 1, "B", kBigBudget, limits_);
        ASSERT_TRUE(form) << c.headers << ": " << form.error().message;
        // Only files have their content_type compared. The row that sends text/plain with a text
        // field lists an empty one, which is not looked at.
        if (c.filename == nullptr) {
            ASSERT_NE(form->value(c.name), nullptr) << c.headers;
            EXPECT_TRUE(form->files.empty()) << c.headers;
        } else {
            ASSERT_NE(form->file(c.name), nullptr) << c.headers;
            EXPECT_EQ(form->file(c.name)->filename, c.filename);
            EXPECT_EQ(form->file(c.name)->content_type, c.content_type);
        }
    }
}

TEST_F(MultipartTest, BareLineFeedsInHeadersAreAccepted) {
    // The delimiter line and the header lines end in a bare line feed, but the delimiter after the
    // value keeps its CRLF: the leniency shown is for the head of a part, not for the end of its
    // content.
    std::string body = "--B\nContent-Disposition: form-data; name=\"t\"\n\nvalue\r\n--B--";
    auto form = parseSliced(body, 1, "B", kBigBudget, limits_);
    ASSERT_TRUE(form) << form.error().message;
    EXPECT_EQ(*form->value("t"), "value");
}

TEST_F(MultipartTest, TransportPaddingAfterDelimiter) {
    // A space and a tab between the boundary and the line end are skipped. The table of malformed
    // bodies shows that this padding has a limit: 300 spaces are refused.
    std::string body = "--B \t\r\nContent-Disposition: form-data; name=\"t\"\r\n\r\nv\r\n--B--";
    auto form = parseSliced(body, 1, "B", kBigBudget, limits_);
    ASSERT_TRUE(form) << form.error().message;
    EXPECT_EQ(*form->value("t"), "v");
}

// Stops where the content begins and, unlike filePart(), adds no line end, so a row can break the
// body off at any point after it.
const std::string kFileHead =
    "--B\r\nContent-Disposition: form-data; name=\"f\"; filename=\"f\"\r\n\r\n";

TEST_F(MultipartTest, MalformedAndTruncatedBodiesFailAndLeaveNoFiles) {
    struct Case {
        std::string body;
        std::string error;
    };

    const std::string content(300, 'x'); // spills, so every failure must clean up
    // What could still become valid counts as cut short, and what can't is malformed: "\r\n--B-"
    // may yet grow into the closing delimiter, while "\r\n--B-x" may not. Several rows put the
    // fault in a second part, so that the first file is already complete when the parse fails.
    const Case cases[] = {
        {"", "multipart: the body ends before its closing delimiter"},
        {"no delimiter anywhere", "multipart: the body ends before its closing delimiter"},
        {kFileHead + content, "multipart: the body ends before its closing delimiter"},
        {kFileHead + content + "\r\n--B", "multipart: the body ends before its closing delimiter"},
        {kFileHead + content + "\r\n--B\r\n",
         "multipart: the body ends before its closing delimiter"},
        {kFileHead + content + "\r\n--B-", "multipart: the body ends before its closing delimiter"},
        {kFileHead + content + "\r\n--B\r\nContent-Disp",
         "multipart: the body ends before its closing delimiter"},
        {kFileHead + content + "\r\n--B-x", "multipart: expected CRLF after boundary"},
        {kFileHead + content + "\r\n--Bx\r\n", "multipart: expected CRLF after boundary"},
        {"--B\rX", "multipart: expected CRLF after boundary"},
        {"--B" + std::string(300, ' ') + "\r\n", "multipart: expected CRLF after boundary"},
        {kFileHead + content + "\r\n--B\r\nX-Other: 1\r\n\r\nv\r\n--B--",
         "multipart: part has no Content-Disposition"},
        {kFileHead + content + "\r\n--B\r\nContent-Disposition: attachment; name=\"a\"\r\n\r\n",
         "multipart: part is not form-data"},
        {kFileHead + content + "\r\n--B\r\nContent-Disposition: form-data; filename=\"a\"\r\n\r\n",
         "multipart: part has no form-data name"},
        {"--B\r\nContent-Disposition: form-data; name=\"unterminated\r\n\r\n--B--",
         "multipart: malformed Content-Disposition"},
        {"--B\r\nContent-Disposition: form-data; name=\"a\"; name=\"b\"\r\n\r\n--B--",
         "multipart: malformed Content-Disposition"},
        {"--B\r\nContent-Disposition: form-data; name\r\n\r\n--B--",
         "multipart: malformed Content-Disposition"},
        {"--B\r\nno colon here\r\n\r\n--B--", "multipart: malformed part header"},
        {"--B\r\n: empty name\r\n\r\n--B--", "multipart: malformed part header"},
        {"--B\r\n folded first\r\n\r\n--B--", "multipart: malformed part header"},
        {"--B\r\nX-A: a\rb\r\n\r\n--B--", "multipart: malformed part header"},
    };
    // The 300 bytes of content exceed this, so the file has gone to its spool before the fault is
    // reached.
    limits_.max_memory_file_part = 100;
    for (const Case& c : cases) {
        for (std::size_t slice : {0, 1, 7}) {
            auto form = parseSliced(c.body, slice, "B", kBigBudget, limits_);
            ASSERT_FALSE(form) << c.body;
            // The message must be the same for each slice size, so the parser may not report a
            // body as cut short merely because a read ended there.
            EXPECT_EQ(form.error().message, c.error) << c.body << " (slice " << slice << ")";
            EXPECT_TRUE(spoolFiles().empty()) << c.body;
        }
    }
}

TEST_F(MultipartTest, ParserLimits) {
    struct Case {
        const char* what;
        MultipartLimits limits;
        std::string body;
        std::string error;
    };

    MultipartLimits two_parts;
    // Text and file parts share this count: one of each is accepted, and a file as the third part
    // is refused.
    two_parts.max_parts = 2;
    MultipartLimits small_header;
    // The long header line below comes to 79 bytes, 38 before the name, 40 for the name and 1 for
    // the closing quote, so it is over the limit.
    small_header.max_part_header_bytes = 64;
    MultipartLimits small_text;
    // The limit is for the text of the whole form, not of one field: 5 + 5 = 10 passes, and 5 + 6
    // = 11 does not.
    small_text.max_text_bytes = 10;
    const std::string long_header = "--B\r\nContent-Disposition: form-data; name=\"" +
                                    std::string(40, 'n') + "\"\r\n\r\nv\r\n--B--";
    // The endless header has no line end and no closing delimiter. It must be refused for its
    // size, since waiting for the end of the line would let the buffered header grow with whatever
    // is sent.
    const Case cases[] = {
        {"parts at the limit",
         two_parts,
         textPart("a", "1") + filePart("b", "b", "2") + "--B--",
         ""},
        {"one part too many",
         two_parts,
         textPart("a", "1") + textPart("b", "2") + filePart("c", "c", "3") + "--B--",
         "multipart: too many parts"},
        {"header block too large", small_header, long_header, "multipart: part header too large"},
        {"endless header line",
         small_header,
         "--B\r\nX-Long: " + std::string(1000, 'h'),
         "multipart: part header too large"},
        {"text at the limit",
         small_text,
         textPart("a", "12345") + textPart("b", "12345") + "--B--",
         ""},
        {"text over the limit across fields",
         small_text,
         textPart("a", "12345") + textPart("b", "123456") + "--B--",
         "multipart: message too large"},
        {"file bytes are not text",
         small_text,
         filePart("f", "f", std::string(100, 'f')) + "--B--",
         ""},
    };
    for (const Case& c : cases) {
        // The limits in the table are shared by the three slice sizes and do not know the test's
        // directory, so a copy is completed here. Without spool_dir_ the check for files left
        // behind would look in the wrong place.
        MultipartLimits limits = c.limits;
        limits.spool_dir = spool_dir_;
        // Low enough for the 100-byte file in the last row to spill, which shows that spooled
        // bytes do not count as text either.
        limits.max_memory_file_part = 10;
        for (std::size_t slice : {0, 1, 7}) {
            auto form = parseSliced(c.body, slice, "B", kBigBudget, limits);
            if (c.error.empty()) {
                EXPECT_TRUE(form) << c.what << ": " << form.error().message;
            } else {
                ASSERT_FALSE(form) << c.what;
                EXPECT_EQ(form.error().message, c.error) << c.what;
            }
        }
        EXPECT_TRUE(spoolFiles().empty()) << c.what;
    }
}

TEST_F(MultipartTest, FeedAfterAnErrorKeepsFailing) {
    MultipartParser parser("B", kBigBudget, limits_);
    // The byte after the boundary already decides the matter, so the error comes from feed()
    // without waiting for the line to end.
    ASSERT_FALSE(parser.feed("--Bx"));
    // These bytes are harmless by themselves. The parser must repeat its first error instead of
    // starting to parse again in the middle of a body, and finish() must not hand out a form.
    auto again = parser.feed("\r\n");
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error().message, "multipart: expected CRLF after boundary");
    EXPECT_FALSE(parser.finish());
}

TEST_F(MultipartTest, SpoolWriteFailureIsAnErrorAndRemovesTheFile) {
    limits_.max_memory_file_part = 10;
    std::string body = filePart("f", "f", pattern(200 * 1024)) + "--B--";
    // A file size limit makes the spool write fail like a full disk would.
    rlimit old{};
    ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &old), 0);
    // By default this signal ends the process when a write passes the size limit. Ignored, it lets
    // the write fail with an error that the parser can report.
    auto old_handler = ::signal(SIGXFSZ, SIG_IGN);
    rlimit tiny = old;
    // Only the soft limit is lowered, as an unprivileged process could not raise the hard one
    // again. With 4096 bytes allowed, the spool can be created and begun, but 200 KiB will not
    // fit.
    tiny.rlim_cur = 4096;
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &tiny), 0);
    // The limit and the handler belong to the whole process, so both are put back before any
    // assertion can leave the test; later tests that write files would fail otherwise.
    auto form = parseSliced(body, 0, "B", kBigBudget, limits_);
    ::setrlimit(RLIMIT_FSIZE, &old);
    ::signal(SIGXFSZ, old_handler);
    ASSERT_FALSE(form);
    EXPECT_TRUE(form.error().message.starts_with("multipart: writing temporary file: "))
        << form.error().message;
}

TEST_F(MultipartTest, MissingSpoolDirectoryIsAnError) {
    limits_.max_memory_file_part = 1;
    // The directory is needed only once a file spills: 3 bytes against a limit of 1 force that,
    // and the failure then comes from creating the file, not from writing it.
    limits_.spool_dir = spool_dir_ / "missing";
    auto form = parseSliced(filePart("f", "f", "abc") + "--B--", 0, "B", kBigBudget, limits_);
    ASSERT_FALSE(form);
    EXPECT_TRUE(form.error().message.starts_with("multipart: creating temporary file: "))
        << form.error().message;
}

TEST(MultipartBoundaryTest, ContentTypes) {
    struct Case {
        const char* content_type;
        const char* boundary; // nullptr: an error
        const char* error;
    };

    const char* not_multipart = "request Content-Type isn't multipart/form-data";
    const char* no_boundary = "no multipart boundary param in Content-Type";
    // An unterminated quote makes the whole header unreadable, so it is reported as the wrong type
    // and not as a missing boundary. A boundary that is empty, ends in a space or holds a control
    // character can be read but not used, and counts as missing.
    const Case cases[] = {
        {"multipart/form-data; boundary=----WebKitFormBoundaryx7Ab",
         "----WebKitFormBoundaryx7Ab",
         ""},
        {"Multipart/Form-Data; BOUNDARY=\"a b:c\"", "a b:c", ""},
        {"multipart/form-data; charset=utf-8; boundary=\"xyz\"", "xyz", ""},
        {"multipart/form-data;boundary=abc;", "abc", ""},
        {"", nullptr, not_multipart},
        {"application/x-www-form-urlencoded", nullptr, not_multipart},
        {"multipart/mixed; boundary=abc", nullptr, not_multipart},
        {"multipart/form-data-x; boundary=abc", nullptr, not_multipart},
        {"multipart/form-data; boundary=\"abc", nullptr, not_multipart},
        {"multipart/form-data", nullptr, no_boundary},
        {"multipart/form-data; charset=utf-8", nullptr, no_boundary},
        {"multipart/form-data; boundary=\"\"", nullptr, no_boundary},
        {"multipart/form-data; boundary=\"ends in space \"", nullptr, no_boundary},
        {"multipart/form-data; boundary=\"bad\rchar\"", nullptr, no_boundary},
    };
    for (const Case& c : cases) {
        auto boundary = http::MultipartBoundary(c.content_type);
        if (c.boundary != nullptr) {
            ASSERT_TRUE(boundary) << c.content_type << ": " << boundary.error().message;
            EXPECT_EQ(*boundary, c.boundary);
        } else {
            ASSERT_FALSE(boundary) << c.content_type;
            EXPECT_EQ(boundary.error().message, c.error) << c.content_type;
        }
    }
    // RFC 2046 allows a boundary of up to 70 characters, so 70 pass and 71 do not.
    EXPECT_TRUE(http::MultipartBoundary("multipart/form-data; boundary=" + std::string(70, 'b')));
    EXPECT_FALSE(http::MultipartBoundary("multipart/form-data; boundary=" + std::string(71, 'b')));
}

// A body that arrives in reads of a fixed size, optionally failing midway.
class StringSource : public http::BodySource {
public:
    StringSource(std::string body, std::size_t step, std::optional<std::size_t> fail_at = {})
        : body_(std::move(body))
        , step_(step)
        , fail_at_(fail_at) {}

    Result<std::size_t> read(std::span<char> buffer) override {
        // The check comes before a read, not within one, so a read that crosses the failing offset
        // still succeeds and the next one fails.
        if (fail_at_ && offset_ >= *fail_at_) {
            return http::Fail("connection reset");
        }
        // The smallest of the buffer, the step and the rest of the body is copied. After the last
        // byte the rest is zero, and a read of 0 bytes is how the source signals the end.
        std::size_t n = std::min({buffer.size(), step_, body_.size() - offset_});
        std::copy_n(body_.data() + offset_, n, buffer.data());
        offset_ += n;
        return n;
    }

private:
    std::string body_;
    std::size_t step_;
    std::optional<std::size_t> fail_at_;
    std::size_t offset_ = 0;
};

TEST_F(MultipartTest, ParseMultipartReadsTheWholeBody) {
    limits_.max_memory_file_part = 1000;
    std::string big = pattern(300 * 1024);
    std::string body =
        textPart("title", "Pilot") + filePart("audio_file", "a.mp3", big) + "--B--\r\n";
    // Steps of 5 bytes cut up delimiters and headers; a step of 1 MiB is larger than the whole
    // body, so there the caller's buffer sets the size of a read.
    for (std::size_t step : {5U, 1000U, 1U << 20}) {
        StringSource source(body, step);
        auto form =
            http::ParseMultipart(source, "multipart/form-data; boundary=B", kBigBudget, limits_);
        ASSERT_TRUE(form) << form.error().message;
        EXPECT_EQ(*form->value("title"), "Pilot");
        EXPECT_EQ(contentOf(*form->file("audio_file")), big);
    }
}

TEST_F(MultipartTest, ParseMultipartErrors) {
    limits_.max_memory_file_part = 10;
    std::string body = filePart("f", "f", pattern(100 * 1024)) + "--B--";
    // The failure comes halfway through a file that has already spilled. With full 4096-byte
    // reads, 13 succeed and reach 53248, past the 51200 given here, and the next one fails.
    // TearDown then checks that no file stayed behind.
    StringSource failing(body, 4096, 50 * 1024);
    auto form =
        http::ParseMultipart(failing, "multipart/form-data; boundary=B", kBigBudget, limits_);
    ASSERT_FALSE(form);
    // The source's own error has to come through unchanged, not turned into the message for a body
    // that was cut short.
    EXPECT_EQ(form.error().message, "connection reset");

    StringSource plain(body, 4096);
    auto wrong_type = http::ParseMultipart(plain, "text/plain", kBigBudget, limits_);
    ASSERT_FALSE(wrong_type);
    EXPECT_EQ(wrong_type.error().message, "request Content-Type isn't multipart/form-data");

    // The last 7 bytes are "\r\n--B--", so exactly the closing delimiter is missing and all of the
    // file's content is there. The source ends normally, and only the parser can notice that the
    // body is incomplete.
    StringSource truncated(body.substr(0, body.size() - 7), 4096);
    auto cut =
        http::ParseMultipart(truncated, "multipart/form-data; boundary=B", kBigBudget, limits_);
    ASSERT_FALSE(cut);
    EXPECT_EQ(cut.error().message, "multipart: the body ends before its closing delimiter");
}

} // namespace
