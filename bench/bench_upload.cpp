// The order upload on a 1 GB order (300 JPEG-sized files and 5,000 small
// ones), each step beside an outside tool doing the same work in the same
// run: the archive against `zip -1 -r -q` and `7z a -tzip -mx=1`, split_file
// against `split -b 104857600`, the chunk upload against curl posting the
// same chunk files to the same stand-in, then the stage times of the whole
// upload_order_from_folder. Every measured step runs in a child process of
// its own, so its wall time and peak resident memory (wait4) are its alone.
// Disk use stays under about 5 GB; everything is removed at the end.
//   bench_upload [big files=300] [small files=5000]
#include <QCoreApplication>
#include <QElapsedTimer>
#include <QTemporaryDir>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include "core/file_ops.h"
#include "core/http.h"
#include "core/lab_server_fixture.h"
#include "core/uploader.h"

namespace fs = std::filesystem;
namespace up = core::uploader;
using core::Json;

namespace {

// Builds two synthetic orders and takes them through a chain in which each step feeds the next:
// create_order_zip makes order.zip, split_file cuts it into part files, our code and curl post
// those parts, and the whole send then starts afresh from the order folder. run_tool and run_ours
// wrap their work for measure(), which returns a Run; require() ends the program at a failed one,
// so the ratios compare finished work. Since measured work happens in child processes, its results
// reach main as files and exit codes, not as variables. Intermediate files are deleted once
// nothing later reads them.
int BIG_FILES = 300;                      // set from the command line, then fixed
// A multiple of 8, which fill() relies on to cover the whole buffer with 64-bit words.
constexpr std::size_t BIG_SIZE = 3300000; // a camera JPEG
int SMALL_FILES = 5000;
constexpr std::size_t SMALL_SIZE = 6000;

// Outcome of one measured child. A default Run counts as failed until measure() replaces it.
struct Run {
    double seconds = 0;
    // In KiB, the unit in which Linux reports ru_maxrss; the printing code divides by 1024 for
    // MiB.
    long peak_kib = 0;
    bool ok = false;
};

// Runs `child` in a forked process (it must end with _exit).
Run measure(const std::function<void()>& child)
{
    // Earlier writes are flushed first, so their write-back lands on no one.
    ::sync();
    // Text still buffered at the fork would be copied into the child and printed a second time
    // when the child flushes its own stdout.
    std::fflush(stdout);
    // Started before the fork, so the time covers creating the process, any exec and the exit as
    // well as the work.
    QElapsedTimer timer;
    timer.start();
    const pid_t pid = ::fork();
    if (pid == 0) {
        child();
        ::_exit(0);
    }
    int status = 0;
    struct rusage usage {};
    ::wait4(pid, &status, 0, &usage);
    // A child killed by a signal fails just as one with a nonzero exit code does. For a child that
    // starts further processes, ru_maxrss is the largest single one among those waited for, not
    // their sum.
    return {timer.nsecsElapsed() / 1e9, usage.ru_maxrss, WIFEXITED(status) && WEXITSTATUS(status) == 0};
}

Run run_tool(const std::vector<std::string>& args, const fs::path& cwd)
{
    // The directory change and the redirection happen in the child, so the parent keeps its own
    // working directory and stdout. Exit code 127 follows the shell's convention for a command
    // that could not be run. Stderr stays connected, so a tool's complaints remain visible.
    return measure([&] {
        if (::chdir(cwd.c_str()) != 0)
            ::_exit(127);
        const int null = ::open("/dev/null", O_WRONLY);
        ::dup2(null, STDOUT_FILENO);
        std::vector<char*> argv;
        for (const std::string& a : args)
            argv.push_back(const_cast<char*>(a.c_str()));
        // execvp finds the end of the arguments by this null pointer; the strings behind the
        // others live in args, which outlives the call.
        argv.push_back(nullptr);
        ::execvp(argv[0], argv.data());
        ::_exit(127);
    });
}

Run run_ours(const std::function<void()>& work)
{
    // Exceptions are turned into exit code 1 here, since the parent can see only the exit status.
    // Leaving by _exit skips the destructors of objects copied from the parent, above all the
    // QTemporaryDir in main, which would delete the working folder while the parent still needs
    // it.
    return measure([&] {
        try {
            work();
        } catch (const std::exception& e) {
            std::fprintf(stderr, "bench_upload: %s\n", e.what());
            std::fflush(stderr);
            ::_exit(1);
        }
        // _exit does not flush stdio buffers, so anything the work printed has to be written out
        // first.
        std::fflush(stdout);
        ::_exit(0);
    });
}

// Fills the buffer with xorshift output, which deflate can hardly shrink, much like real JPEG
// data. The state carries over from call to call, so successive files differ; it must not be zero,
// because zero would stay zero for ever.
void fill(std::string& buffer, std::uint64_t& state)
{
    auto* words = reinterpret_cast<std::uint64_t*>(buffer.data());
    for (std::size_t i = 0; i < buffer.size() / 8; ++i) {
        state ^= state << 13;
        state ^= state >> 7;
        state ^= state << 17;
        words[i] = state;
    }
}

// The order folder: photo prints (the big files) and a big upload (the small
// ones, text-like so that they compress), with their manifest.
std::uint64_t make_order(const fs::path& order, int big, int small)
{
    // A fixed seed gives the same bytes on every run. Both orders start from it, so the big files
    // of the quarter order equal the first ones of the full order.
    std::uint64_t state = 0x9E3779B97F4A7C15ull;
    std::uint64_t bytes = 0;
    const fs::path photos = order / "photo_001" / "10x15 фото";
    const fs::path pupils = order / "big_order_001" / "10x15";
    fs::create_directories(photos);
    fs::create_directories(pupils);
    std::string buffer(BIG_SIZE, '\0');
    Json files = Json::array();
    for (int i = 0; i < big; ++i) {
        fill(buffer, state);
        const std::string name = "IMG_" + std::to_string(1000 + i) + ".jpg";
        core::files::write_file_in_place(photos / name, buffer);
        // Copies cycle through 1, 2, 3 and average two a file, which the manifest's quantity of
        // big * 2 matches: 300 files make 600 prints.
        files.push_back({{"name", name}, {"copies", 1 + i % 3}});
        bytes += buffer.size();
    }
    std::string text;
    for (int i = 0; i < small; ++i) {
        text.clear();
        while (text.size() < SMALL_SIZE)
            text += "pupil " + std::to_string(i) + " frame " + std::to_string(text.size() * 7 % 1013) + " 10x15; ";
        // The loop overshoots by part of a phrase; cutting back makes every small file exactly
        // SMALL_SIZE bytes long.
        text.resize(SMALL_SIZE);
        // Names count 25 files to a group: i = 57 gives 57 / 25 = 2 and 57 % 25 = 7, hence
        // "3.8_IMG_57.jpg".
        core::files::write_file_in_place(pupils / (std::to_string(1 + i / 25) + "." + std::to_string(1 + i % 25) +
                                                   "_IMG_" + std::to_string(i) + ".jpg"),
                                         text);
        bytes += text.size();
    }
    core::write_json_atomic(order / "manifest.json", Json{{"items", Json::array({{{"type", "photo"},
                                                                                  {"batch_folder", "photo_001"},
                                                                                  {"folder_name", "10x15 фото"},
                                                                                  {"format", "10x15"},
                                                                                  {"material", "none"},
                                                                                  {"paper_type", "fuji_glossy"},
                                                                                  {"quantity", big * 2},
                                                                                  {"total_price", big * 60},
                                                                                  {"files", files}},
                                                                                 {{"type", "photo"},
                                                                                  {"batch_folder", "big_order_001"},
                                                                                  {"folder_name", "10x15"},
                                                                                  {"format", "10x15"},
                                                                                  {"package_index", "1.1"},
                                                                                  {"material", "none"},
                                                                                  {"paper_type", "fuji_glossy"},
                                                                                  {"quantity", 25},
                                                                                  {"total_price", 750}}})},
                                                          {"price_total", big * 60 + 750}});
    // Counts the image files only; the manifest is left out of the total.
    return bytes;
}

// Reads every regular file once and discards the bytes, so that the page cache holds the order and
// the first archiver is not charged for disk reads the later ones are spared. A file that does not
// open is passed over.
void warm(const fs::path& folder)
{
    std::string buffer(1 << 20, '\0');
    for (const auto& entry : fs::recursive_directory_iterator(folder)) {
        if (!entry.is_regular_file())
            continue;
        std::FILE* f = std::fopen(entry.path().c_str(), "rb");
        while (f && std::fread(buffer.data(), 1, buffer.size(), f) > 0) {
        }
        if (f)
            std::fclose(f);
    }
}

double mib(std::uint64_t bytes)
{
    return static_cast<double>(bytes) / (1024.0 * 1024.0);
}

// Removes a file or a whole tree. Errors are dropped and a path that does not exist is no error,
// so callers need not check first.
void remove_path(const fs::path& path)
{
    std::error_code ec;
    fs::remove_all(path, ec);
}

// Yields 0 when the size cannot be read, instead of throwing.
std::uint64_t size_of(const fs::path& path)
{
    std::error_code ec;
    const auto size = fs::file_size(path, ec);
    return ec ? 0 : static_cast<std::uint64_t>(size);
}

// Prints our run above the tool's. The ratio divides our time by theirs, so above 1 means we are
// slower: 3.0 s against 2.0 s prints 1.50.
void line(const char* what, const Run& ours, const char* tool, const Run& theirs)
{
    std::printf("  %-28s %7.2f s  %7.1f MiB peak%s\n", what, ours.seconds, ours.peak_kib / 1024.0,
                ours.ok ? "" : "  FAILED");
    std::printf("  %-28s %7.2f s  %7.1f MiB peak%s   ratio ours/%s %.2f\n", tool, theirs.seconds,
                theirs.peak_kib / 1024.0, theirs.ok ? "" : "  FAILED", tool, ours.seconds / theirs.seconds);
}

// A side that failed makes every figure meaningless: the run ends here.
void require(const Run& run, const char* what)
{
    if (run.ok)
        return;
    std::printf("FAILED: %s\n", what);
    std::fflush(stdout);
    std::exit(1);
}

// The chunk as the program sends it: its multipart frame around its bytes.
void write_framed(const fs::path& chunk, const std::string& upload_id, std::size_t index, const fs::path& target,
                  std::string& boundary)
{
    // Handed back to the caller because the Content-Type header of the request must name the same
    // boundary that separates the parts in the body.
    boundary = up::_new_boundary();
    const up::ChunkFrame frame =
        up::_chunk_frame(boundary, upload_id, static_cast<std::int64_t>(index), chunk.filename().string());
    std::FILE* out = std::fopen(target.c_str(), "wb");
    std::FILE* in = std::fopen(chunk.c_str(), "rb");
    // The && chain stops at the first failure, so neither stream is used unless both opened.
    bool ok = out && in && std::fwrite(frame.preamble.data(), 1, frame.preamble.size(), out) == frame.preamble.size();
    std::string buffer(1 << 20, '\0');
    while (ok) {
        const std::size_t got = std::fread(buffer.data(), 1, buffer.size(), in);
        if (got == 0)
            break;
        ok = std::fwrite(buffer.data(), 1, got, out) == got;
    }
    ok = ok && std::fwrite(frame.epilogue.data(), 1, frame.epilogue.size(), out) == frame.epilogue.size();
    if (in)
        std::fclose(in);
    // Closing writes out what stdio still buffers, so a full disk may show only here; its result
    // counts as much as that of the writes.
    if (out && std::fclose(out) != 0)
        ok = false;
    if (!ok) {
        std::printf("FAILED: could not write %s\n", target.c_str());
        std::exit(1);
    }
}

// Asks the shell through "command -v", which exits with 0 if the program is found. The name goes
// into the command line as it is, so pass plain program names.
bool have(const char* program)
{
    return std::system((std::string("command -v ") + program + " >/dev/null 2>&1").c_str()) == 0;
}

} // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    // At least four of each, because the quarter order divides the counts by 4 and must keep one
    // file of each kind. An argument that is not a number reads as 0 and becomes 4 too.
    if (argc > 1)
        BIG_FILES = std::max(4, std::atoi(argv[1]));
    if (argc > 2)
        SMALL_FILES = std::max(4, std::atoi(argv[2]));
    // Deletes the working folder when main returns.
    QTemporaryDir tmp;
    const fs::path work = fs::path(tmp.path().toStdString());
    const fs::path order = work / "order_001";
    // Lies under a parent of its own, so both orders can carry the folder name order_001.
    const fs::path quarter = work / "quarter" / "order_001";

    std::printf("bench_upload: %u cores; the ZIP layer deflates 1 MiB blocks on the cores less one and writes "
                "them in order\n",
                std::thread::hardware_concurrency());
    const std::uint64_t order_bytes = make_order(order, BIG_FILES, SMALL_FILES);
    const std::uint64_t quarter_bytes = make_order(quarter, BIG_FILES / 4, SMALL_FILES / 4);
    warm(order);
    std::printf("order: %d files of %.1f MB and %d of %.1f KB, %.0f MiB\n\n", BIG_FILES, BIG_SIZE / 1e6, SMALL_FILES,
                SMALL_SIZE / 1e3, mib(order_bytes));

    // ---- the archive ----------------------------------------------------------
    // Named as the upload's init announces it: the stand-in checks each chunk's name.
    const fs::path ours_zip = work / "order.zip";
    // The child writes order.zip to disk, where the parent and the splitting steps find it.
    const Run ours = run_ours([&] { up::create_order_zip(order, ours_zip); });
    require(ours, "create_order_zip");
    // Taken now and kept, because the archive is deleted after the split while its size is still
    // printed later.
    const std::uint64_t ours_size = size_of(ours_zip);
    const Run small = run_ours([&] { up::create_order_zip(quarter, work / "quarter.zip"); });
    require(small, "create_order_zip of the quarter order");
    remove_path(work / "quarter.zip");
    remove_path(work / "quarter");
    // Run from the parent folder with a relative name, so the entries begin with order_001 rather
    // than with the temporary path.
    const Run zip = run_tool({"zip", "-1", "-r", "-q", (work / "zip.zip").string(), "order_001"}, work);
    require(zip, "zip -1");
    const std::uint64_t zip_size = size_of(work / "zip.zip");
    remove_path(work / "zip.zip");
    // gzip -1 of every file on its own, as many processes at a time as there
    // are cores: what the machine's deflate does per file over all cores.
    const unsigned cores = std::max(1u, std::thread::hardware_concurrency());
    // The null-separated list keeps the space in "10x15 фото" from breaking a path in two. Each
    // gzip takes up to 16 files, so the default order's 5,301 files, manifest included, need 332
    // processes. The peak reported is that of the largest process, not of all running together.
    const Run gzip = run_tool(
        {"sh", "-c",
         "find order_001 -type f -print0 | xargs -0 -P " + std::to_string(cores) + " -n 16 gzip -1 -c > /dev/null"},
        work);
    require(gzip, "gzip -1 on every core");
    std::printf("archive (%.0f MiB):\n", mib(order_bytes));
    line("create_order_zip", ours, "zip -1", zip);
    // This quotient is the other way round from line(): gzip's time over ours, so higher is
    // better. 9 s for gzip and 10 s for us gives 0.90, just the goal, which is printed but not
    // enforced.
    std::printf("  %-28s %7.2f s  %7.1f MiB peak   throughput ours/gzip %.2f (goal >= 0.9)\n", "gzip -1 on all cores",
                gzip.seconds, gzip.peak_kib / 1024.0, gzip.seconds / ours.seconds);
    Run seven;
    if (have("7z")) {
        seven =
            run_tool({"7z", "a", "-tzip", "-mx=1", "-bso0", "-bsp0", (work / "7z.zip").string(), "order_001"}, work);
        require(seven, "7z a");
        std::printf("  %-28s %7.2f s  %7.1f MiB peak%s   ratio ours/7z %.2f\n", "7z a -tzip -mx=1", seven.seconds,
                    seven.peak_kib / 1024.0, seven.ok ? "" : "  FAILED", ours.seconds / seven.seconds);
        std::printf("  archive sizes: ours %.1f MiB, zip %.1f MiB, 7z %.1f MiB\n", mib(ours_size), mib(zip_size),
                    mib(size_of(work / "7z.zip")));
        remove_path(work / "7z.zip");
    } else {
        std::printf("  7z: not installed (apt-get install p7zip-full), skipped\n");
        std::printf("  archive sizes: ours %.1f MiB, zip %.1f MiB\n", mib(ours_size), mib(zip_size));
    }
    // Two peaks close together, for orders about four times apart in size, show that memory does
    // not grow with the order.
    std::printf("  memory flat in the order's size: peak %.1f MiB for %.0f MiB, %.1f MiB for %.0f MiB\n\n",
                ours.peak_kib / 1024.0, mib(order_bytes), small.peak_kib / 1024.0, mib(quarter_bytes));

    // ---- splitting ------------------------------------------------------------
    const fs::path split_dir = work / "split";
    fs::create_directories(split_dir);
    // 104857600 is 100 * 1048576, that is 100 MiB. The pieces land in split_dir, the working
    // directory, and go before our own split writes its parts.
    const Run theirs_split = run_tool({"split", "-b", "104857600", ours_zip.string(), "x"}, split_dir);
    require(theirs_split, "split -b");
    remove_path(split_dir);
    const Run ours_split = run_ours([&] { up::split_file(ours_zip, up::CHUNK_SIZE); });
    require(ours_split, "split_file");
    std::printf("split into 100 MiB chunks (%.0f MiB):\n", mib(ours_size));
    line("split_file", ours_split, "split -b", theirs_split);
    std::vector<fs::path> chunks;
    // split_file ran in a child, so whatever it returned is lost here; the parts are found again
    // by name. Counting starts at order.zip.part0000 and stops at the first number with no file,
    // which also puts them in index order.
    for (int i = 0;; ++i) {
        char suffix[32];
        std::snprintf(suffix, sizeof suffix, ".part%04d", i);
        fs::path chunk = ours_zip;
        chunk += suffix;
        if (!fs::exists(chunk))
            break;
        chunks.push_back(chunk);
    }
    // From here on ours_zip serves only as a name, for the init request.
    remove_path(ours_zip);
    std::printf("\n");

    // ---- the chunk upload -----------------------------------------------------
    LabServerFixture lab;
    if (!lab.start()) {
        std::fprintf(stderr, "bench_upload: %s\n", lab.error());
        return 1;
    }
    lab.install();
    const std::string client_id = lab.register_account();
    // Opens a new upload and returns its id. Each round calls it in the parent before the clock
    // starts, so neither side's time includes it.
    auto init = [&] {
        return core::http::post_json(lab.base_url() + "/api/upload/init",
                                     Json{{"client_id", client_id},
                                          {"filename", ours_zip.filename().string()},
                                          {"total_chunks", chunks.size()}})["upload_id"]
            .get<std::string>();
    };
    // Clears what a round left under uploads, except .incoming, so the next round does not start
    // among its leftovers.
    auto forget_uploads = [&] {
        for (const auto& entry : fs::directory_iterator(lab.state_dir() / "uploads"))
            if (entry.path().filename() != ".incoming")
                remove_path(entry.path());
    };
    // Two rounds in alternating order; the faster of each side counts.
    auto ours_round = [&] {
        const std::string id = init();
        // The id was fetched in the parent and reaches the child through the fork. Chunks go one
        // after another, as they do on curl's side.
        const Run run = run_ours([&] {
            for (std::size_t i = 0; i < chunks.size(); ++i)
                up::_api_post_chunk(id, static_cast<std::int64_t>(i), chunks[i]);
        });
        require(run, "_api_post_chunk");
        forget_uploads();
        lab.reset();
        return run;
    };
    // curl sends the very bytes the program sends: the chunk in its multipart
    // frame (written beforehand, untimed), streamed from the file as the
    // program streams it (-T, not read into memory first), the same head,
    // answers checked.
    auto curl_round = [&] {
        const std::string id = init();
        std::vector<std::string> commands;
        std::vector<fs::path> framed;
        for (std::size_t i = 0; i < chunks.size(); ++i) {
            framed.push_back(work / ("framed" + std::to_string(i)));
            std::string boundary;
            write_framed(chunks[i], id, i, framed.back(), boundary);
            // The empty Expect, Accept and User-Agent headers stop curl from adding its own. -T
            // alone would send a PUT, hence -X POST, and --fail turns an HTTP error status into a
            // nonzero exit code. The boundary is the one write_framed put into this file.
            commands.push_back("curl -sS --fail -o /dev/null -H 'Expect:' -H 'Accept:' -H 'User-Agent:' "
                               "-H 'Content-Type: multipart/form-data; boundary=" +
                               boundary + "' --cacert '" + lab.ca_file().string() + "' -X POST -T '" +
                               framed.back().string() + "' " + lab.base_url() + "/api/upload/chunk");
        }
        // One curl process per chunk, in order; the first to fail ends the child with 1. The
        // shells and curls are waited for inside the child, so their memory counts towards its
        // peak.
        const Run run = measure([&] {
            for (const std::string& command : commands)
                if (std::system(command.c_str()) != 0)
                    ::_exit(1);
            ::_exit(0);
        });
        require(run, "curl posting the chunks");
        // The framed copies take as much disk as the chunks themselves, so they go before the next
        // round.
        for (const fs::path& file : framed)
            remove_path(file);
        forget_uploads();
        lab.reset();
        return run;
    };
    auto faster = [](const Run& x, const Run& y) { return x.seconds <= y.seconds ? x : y; };
    // The order curl, ours, ours, curl gives both sides the same average position, so a steady
    // drift of the machine favours neither.
    const Run curl_first = curl_round();
    const Run ours_first = ours_round();
    const Run ours_second = ours_round();
    const Run curl_second = curl_round();
    const Run ours_upload = faster(ours_first, ours_second);
    const Run curl_upload = faster(curl_first, curl_second);
    std::printf("chunk upload (%zu chunks, %.0f MiB, same stand-in, faster of two rounds):\n", chunks.size(),
                mib(ours_size));
    line("_api_post_chunk", ours_upload, "curl -T", curl_upload);
    for (const fs::path& chunk : chunks)
        remove_path(chunk);
    std::printf("\n");

    // ---- the whole send ---------------------------------------------------------
    const fs::path stages = work / "stages.txt";
    // The stage times are measured inside the child, whose memory the parent cannot see, so they
    // come back through stages.txt.
    const Run whole = run_ours([&] {
        using Clock = std::chrono::steady_clock;
        const auto start = Clock::now();
        std::map<std::string, double> ends;
        up::upload_order_from_folder(order, client_id, "Студия Север", Json::object(),
                                     [&](const std::string& stage, std::int64_t, std::int64_t) {
                                         // Each call overwrites the stage's earlier entry, so what
                                         // remains is the time of its last report, counted from
                                         // the start of the send.
                                         ends[stage] = std::chrono::duration<double>(Clock::now() - start).count();
                                     });
        std::FILE* f = std::fopen(stages.c_str(), "w");
        std::fprintf(f, "%.2f %.2f %.2f %.2f\n", ends["archive"], ends["split"], ends["upload"], ends["finish"]);
        std::fclose(f);
    });
    require(whole, "upload_order_from_folder");
    double a = 0, s = 0, u = 0, f = 0;
    if (std::FILE* in = std::fopen(stages.c_str(), "r")) {
        // Anything short of four numbers resets them all, so that a partly read line is not
        // printed as real times.
        if (std::fscanf(in, "%lf %lf %lf %lf", &a, &s, &u, &f) != 4)
            a = s = u = f = 0;
        std::fclose(in);
    }
    // The file holds times since the start, so each stage's length is its end less the end before:
    // ends of 10, 12, 20 and 23 s print as 10, 2, 8 and 3 s.
    std::printf("upload_order_from_folder (%.0f MiB)%s: archive %.2f s, split %.2f s, upload %.2f s (init and "
                "%zu chunks), finish %.2f s (the stand-in joins and checks the archive); %.2f s in all, %.1f MiB "
                "peak\n",
                mib(order_bytes), whole.ok ? "" : " FAILED", a, s - a, u - s, chunks.size(), f - u, whole.seconds,
                whole.peak_kib / 1024.0);
    remove_path(lab.state_dir() / "orders");
    lab.stop();
    remove_path(order);
    return 0;
}
