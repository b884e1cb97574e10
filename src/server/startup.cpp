/*
 * Brings the program up and then accepts connections until the process ends. run_program picks the
 * folders, stores them where the handlers and the engine read them, refreshes the samples, loads
 * the logo, and only then binds a port and opens the browser. That order means no request can
 * arrive while the sample folder is being emptied and refilled. A bad port argument or a lack of
 * free ports ends the run with exit code 1.
 */
#include "server/startup.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <system_error>
#include <thread>
#include <vector>

#include "ble/ble_manager.h"
#include "engine/engine.h"
#include "engine/recording_readers.h"
#include "engine/saving.h"
#include "platform/environment.h"
#include "platform/file_path.h"
#include "report/report_logo.h"
#include "server/assets.h"
#include "server/http.h"
#include "server/net.h"
#include "server/system.h"

namespace fs = std::filesystem;

namespace {

constexpr int default_port = 8000;
// Counts the first port too: from 8000 the candidates are 8000 to 8049.
constexpr int ports_tried = 50;
constexpr std::chrono::milliseconds accept_backoff{20};

// The match is case-sensitive, and the shortest name that passes is "Sample .txt", with 11
// characters.
bool is_sample_name(const std::string& name) {
    const std::string prefix = "Sample ", suffix = ".txt";
    return name.size() >= prefix.size() + suffix.size() && name.compare(0, prefix.size(), prefix) == 0 &&
           name.compare(name.size() - suffix.size(), suffix.size(), suffix) == 0;
}

bool same_folder(const std::string& a, const std::string& b) {
    std::error_code ec;
    // This compares the folders themselves, so two spellings or a link to one folder match. It
    // cannot confirm folders that do not exist, and the normalised paths decide then. The answer
    // matters because prepare_data_folder empties the target when the folders differ.
    if (fs::equivalent(file_path(a), file_path(b), ec)) return true;
    return fs::weakly_canonical(file_path(a), ec) == fs::weakly_canonical(file_path(b), ec) && !ec;
}

void write_embedded_sample(const std::string& folder, const char* name) {
    // A name with no built-in copy writes no file.
    const std::string* bytes = embedded_asset(name);
    if (!bytes) return;
    std::ofstream out(file_path(folder + "/" + name), std::ios::binary | std::ios::trunc);
    out.write(bytes->data(), static_cast<std::streamsize>(bytes->size()));
}

}  // namespace

StartupFolders choose_folders(const std::function<const char*(const char*)>& env, const std::string& program_dir,
                              const std::function<bool(const std::string&)>& readable) {
    StartupFolders f;
    // A set ZQW_BASE is taken as given, without testing that it holds a page; the other candidates
    // count only if their web/index.html can be read.
    const char* base_env = env("ZQW_BASE");
    if (base_env) {
        f.base = base_env;
    } else if (readable(program_dir + "/../Resources/web/index.html")) {
        f.base = program_dir + "/../Resources";
    } else if (readable(program_dir + "/web/index.html")) {
        f.base = program_dir;
    } else {
        f.base = ".";
    }
    f.web_root = f.base + "/web";
    // The page may also lie directly in the base folder. If neither place has it, web_root stays
    // at base/web.
    if (!readable(f.web_root + "/index.html") && readable(f.base + "/index.html")) f.web_root = f.base;

    std::string home;
    if (const char* h = env("HOME")) home = h;
    else if (const char* u = env("USERPROFILE")) home = u;
    if (const char* d = env("ZQW_DATA")) f.data_dir = d;
    else if (!home.empty()) f.data_dir = home + "/Documents/ZQW-Live";
    else f.data_dir = ".";
    // Comes last so that ZQW_BASE overrides even ZQW_DATA: with /a and /b set, data_dir is /a.
    // Source and target samples are then the same folder, the in-place case of
    // prepare_data_folder.
    if (base_env) f.data_dir = f.base;
    return f;
}

void prepare_data_folder(const std::string& base, const std::string& data) {
    std::error_code ec;
    // Runs before same_folder below, which can compare real folders only once they exist.
    for (const char* sub : {"/recordings", "/exports", "/sample_data"})
        fs::create_directories(file_path(data + sub), ec);
    // Left by a save, an import, an export or a batch cut short.
    remove_stale_temporaries(data + "/recordings", {".csv"});
    remove_stale_export_temporaries(data + "/exports");

    const std::string source = base + "/sample_data";
    const std::string target = data + "/sample_data";
    // When the resource folder is the data folder, the samples there are the
    // user's own files: keep them rather than delete and re-create them.
    bool in_place = same_folder(source, target);
    bool found = false;
    if (in_place) {
        for (fs::directory_iterator it(file_path(target), ec), end; !ec && it != end; it.increment(ec))
            if (it->is_regular_file(ec) && is_sample_name(path_text(it->path().filename()))) found = true;
    } else {
        // Everything in the data folder's sample_data goes, including files the user put there;
        // recordings and exports are not touched.
        fs::remove_all(file_path(target), ec);
        fs::create_directories(file_path(target), ec);
        if (fs::exists(file_path(source), ec)) {
            for (fs::directory_iterator it(file_path(source), ec), end; !ec && it != end; it.increment(ec)) {
                std::string name = path_text(it->path().filename());
                if (!it->is_regular_file(ec) || !is_sample_name(name)) continue;
                // Kept apart from ec, which the loop condition tests, so one failed copy does not
                // stop the remaining ones.
                std::error_code copy_ec;
                fs::copy_file(it->path(), file_path(target + "/" + name), fs::copy_options::overwrite_existing,
                              copy_ec);
                found = true;
            }
        }
    }
    // The built-in samples step in only when neither branch met a regular file with a sample name.
    if (!found) {
        write_embedded_sample(target, "Sample 1.txt");
        write_embedded_sample(target, "Sample 2.txt");
    }
}

// Walks the segments from marker to marker without decoding the image. The outputs are meaningful
// only when it returns true.
bool jpeg_frame_size(const std::string& bytes, int& width, int& height) {
    const size_t n = bytes.size();
    if (n < 12) return false;
    auto b = [&](size_t i) { return static_cast<unsigned char>(bytes[i]); };
    auto be16 = [&](size_t i) { return (b(i) << 8) | b(i + 1); };
    // Skips the two-byte start-of-image marker.
    size_t i = 2;
    // The furthest byte read below is at i + 8, so this bound keeps each access inside the data.
    while (i + 9 < n) {
        if (b(i) != 0xFF) {
            ++i;
            continue;
        }
        unsigned m = b(i + 1);
        // Codes C0 to CF start a frame, except C4 (Huffman tables), C8 (reserved) and CC
        // (arithmetic coding conditions).
        if (m >= 0xC0 && m <= 0xCF && m != 0xC4 && m != 0xC8 && m != 0xCC) {
            // After the marker come two length bytes and one precision byte, then the height
            // before the width, high byte first: 01 E0 is 1 * 256 + 224 = 480.
            height = be16(i + 5);
            width = be16(i + 7);
            return width != 0 && height != 0;
        }
        int seg = be16(i + 2);
        // The length counts its own two bytes, so a smaller value is malformed. A length of 16 at
        // i = 2 moves on to 2 + 2 + 16 = 20.
        if (seg < 2) return false;
        i += 2 + static_cast<size_t>(seg);
    }
    return false;
}

void load_report_logo(const std::string& web_root) {
    std::string bytes;
    // The second name is tried only when the first cannot be read.
    if (!read_file(web_root + "/report_logo.jpg", bytes)) read_file(web_root + "/report_logo.jpeg", bytes);
    if (bytes.empty())
        if (const std::string* builtin = embedded_asset("report_logo.jpg")) bytes = *builtin;
    int width = 0, height = 0;
    // A web file that has bytes but no frame size ends here too; the built-in logo replaces only
    // an empty result.
    if (!jpeg_frame_size(bytes, width, height)) return;
    set_report_logo(std::vector<uint8_t>(bytes.begin(), bytes.end()), width, height);
    std::printf("  Report logo loaded (%dx%d).\n", width, height);
}

// Writes port only on success, so the caller's default survives a refusal. Signs, spaces and
// trailing letters are refused, while leading zeros pass: "0080" gives 80.
bool parse_port_argument(const char* text, int& port) {
    if (!text || !*text) return false;
    long v = 0;
    for (const char* p = text; *p; ++p) {
        if (*p < '0' || *p > '9') return false;
        v = v * 10 + (*p - '0');
        // Tested after each digit, so v cannot overflow however long the text is: "65536" stops at
        // its last digit.
        if (v > 65535) return false;
    }
    if (v < 1) return false;
    port = static_cast<int>(v);
    return true;
}

int run_program(int argc, char** argv) {
    net::startup();

    int first_port = default_port;
    if (argc > 1 && !parse_port_argument(argv[1], first_port)) {
        std::fprintf(stderr, "Invalid port \"%s\": give a port number from 1 to 65535.\n", argv[1]);
        return 1;
    }

    StartupFolders folders = choose_folders([](const char* name) { return env_text(name); }, exe_dir(),
                                            [](const std::string& path) {
                                                std::string bytes;
                                                return read_file(path, bytes);
                                            });
    // The page handlers build their file names from this global, so it must be set before the
    // first connection is served.
    web_root = folders.web_root;
    Engine& eng = engine();
    eng.data_dir = folders.data_dir;
    eng.ble = createBleManager();

    prepare_data_folder(folders.base, folders.data_dir);
    load_report_logo(web_root);

    net::Socket sock = net::open_listen_socket();
    int port = -1;
    // Stops at the last valid port: starting from 65530, only six ports are tried.
    for (int p = first_port; p < first_port + ports_tried && p <= 65535; ++p) {
        if (net::bind_loopback(sock, p)) {
            port = p;
            break;
        }
    }
    if (port < 0) {
        std::fprintf(stderr, "Could not bind a port.\n");
        return 1;
    }
    // A burst of page loads or clients must wait in the queue, not be refused.
    net::listen_on(sock, net::max_listen_backlog());
    // The port actually bound, which may be higher than the one asked for.
    server_port = port;

    const char* rule = "============================================================\n";
    std::printf("%s", rule);
    std::printf("  Zequavi Live %s is running\n", app_version);
    std::printf("  Open your browser at:  http://127.0.0.1:%d/\n", port);
    std::printf("  Close this window to stop.\n");
    std::printf("%s", rule);
    // The loop below never returns, so a buffered banner might otherwise stay unseen.
    std::fflush(stdout);

    // The socket is already listening, so a browser that connects before the loop starts waits in
    // the queue.
    open_browser(port);

    for (;;) {
        net::Socket conn = net::accept_connection(sock);
        if (conn == net::invalid_socket) {
            // Out of descriptors or memory, accept fails again at once until
            // a connection ends: pause rather than spin a core.
            if (net::accept_lacked_resources()) std::this_thread::sleep_for(accept_backoff);
            continue;
        }
        serve_connection(conn);
    }
}
